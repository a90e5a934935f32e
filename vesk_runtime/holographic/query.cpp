// Query and context straight from a surface's payload, without a store: MIRL
// record text through the batch search and packing, VESK-RC/1 documents
// through the readable query.
#include "vesk_runtime/holographic/record_services.hpp"
#include "vesk_runtime/holographic/surface.hpp"
#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::holographic {
namespace {

namespace vp = vesk::py;

// Answers a query, or assembles a context under a budget, from one surface file. query_surface and
// context_surface both start at decode_surface, so a damaged or unreadable surface throws before
// any search starts. The payload format named in the surface header then picks the branch, and a
// format without a branch ends in a ValueError that names it. Hits leave here as JSON-like values
// in one shape, which the context path reads back through their "text" member.
[[noreturn]] void not_queryable(std::string_view format) {
  throw vp::ValueError("Surface query requires MIRL or VESK-RC/1 payloads, got " + std::string(format));
}

// Gives null both for a missing key and for a value that is no object, so lookups can be chained
// without type checks. A key that holds JSON null still gives a pointer. The result points into
// `object`, which must outlive it.
const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// One MIRL hit per search candidate's dictionary form.
Value mirl_hit(const Value& candidate) {
  // Replaces a missing record. It has to outlive `record`, which may point at it until the text is
  // dumped below.
  const Value empty = Value::object();
  const Value* record = member(candidate, "record");
  if (record == nullptr) record = &empty;
  const Value* id = member(*record, "id");
  const Value* kind = member(*record, "kind");
  const Value* score = member(candidate, "score");
  const Value* reasons = member(candidate, "reasons");
  vp::JsonOptions options;
  // Sorted keys keep the hit text the same whatever order the record's members were inserted in.
  options.sort_keys = true;
  Value hit = Value::object();
  hit["record_id"] = id ? *id : Value(nullptr);
  hit["record_type"] = kind ? *kind : Value(nullptr);
  hit["score"] = score ? *score : Value(nullptr);
  hit["text"] = vp::json_dumps(*record, options);
  // A missing, null or empty value becomes an empty array here, while the other members fall back
  // to null.
  hit["reasons"] = reasons && vp::truthy(*reasons) ? *reasons : Value::array();
  return hit;
}

SurfaceQueryResult query_decoded(const SurfacePayload& decoded, std::string_view path, std::string_view query,
                                 std::int64_t limit) {
  SurfaceQueryResult result;
  result.query = std::string(query);
  result.source_path = std::string(path);
  if (decoded.payload_format == "VESK-RC/1") {
    Value readable = vesk::lossless::query_readable_compressed(decoded.text(), query, limit).to_dict();
    result.payload_format = "VESK-RC/1";
    // Without a "hits" member the result keeps the value it was constructed with.
    if (const Value* hits = member(readable, "hits")) result.hits = *hits;
    return result;
  }
  if (decoded.payload_format == "MIRL") {
    vesk::mirl::IRBatch batch = vesk::mirl::IRBatch::from_text(decoded.text());
    Value found = surface_search(batch, query, limit).to_dict();
    result.payload_format = "MIRL";
    if (const Value* candidates = member(found, "candidates")) {
      for (const Value& c : *candidates) result.hits.push_back(mirl_hit(c));
    }
    return result;
  }
  not_queryable(decoded.payload_format);
}

Value context_result(std::string_view path, std::string_view format, std::string_view query, Value context) {
  Value d = Value::object();
  d["format"] = SURFACE_MAGIC;
  d["source_path"] = std::string(path);
  d["payload_format"] = std::string(format);
  d["query"] = std::string(query);
  d["context"] = std::move(context);
  return d;
}

}  // namespace

SurfaceQueryResult query_surface(std::string_view path, std::string_view query, std::int64_t limit) {
  return query_decoded(decode_surface(path), path, query, limit);
}

std::int64_t context_limit(std::int64_t budget) noexcept {
  // One hit per 120 units of budget, held between 1 and 10: a budget of 600 gives 5, 119 gives 0
  // and is raised to 1, and 5000 gives 41 and is cut to 10. Zero and negative budgets also give 1.
  return std::max<std::int64_t>(1, std::min<std::int64_t>(10, vp::floordiv(budget, 120)));
}

Value context_surface(std::string_view path, std::string_view query, std::int64_t budget) {
  SurfacePayload decoded = decode_surface(path);
  const std::int64_t limit = context_limit(budget);
  if (decoded.payload_format == "MIRL") {
    vesk::mirl::IRBatch batch = vesk::mirl::IRBatch::from_text(decoded.text());
    vesk::mirl::SearchResult found = surface_search(batch, query, limit);
    std::vector<vesk::mirl::MIRLRecord> records;
    records.reserve(found.candidates.size());
    // The records are moved out in candidate order, so `found` must not be read for them
    // afterwards.
    for (auto& c : found.candidates) records.push_back(std::move(c.record));
    return context_result(path, "MIRL", query, surface_pack(records, budget).to_dict());
  }
  // Every other format goes through the query, which answers VESK-RC/1 and
  // refuses the rest with its own message.
  SurfaceQueryResult result = query_surface(path, query, limit);
  Value snippets = Value::array();
  // The budget acts here through the hit limit alone: snippets are neither cut nor dropped when
  // this sum passes it.
  std::int64_t token_cost = 0;
  for (const Value& hit : result.hits) {
    const Value* text = member(hit, "text");
    std::string snippet = text == nullptr ? std::string() : vp::rstrip(text->is_string() ? text->get<std::string>()
                                                                                         : vp::py_str(*text));
    // A quarter of the snippet's length, rounded down but at least 1: a length of 10 costs 2, and
    // an empty snippet still costs 1.
    token_cost += std::max<std::int64_t>(1, static_cast<std::int64_t>(vp::cp_len(snippet)) / 4);
    snippets.push_back(std::move(snippet));
  }
  Value context = Value::object();
  context["mode"] = "context";
  context["lens"] = "holographic";
  context["budget"] = budget;
  context["snippets"] = std::move(snippets);
  context["token_cost"] = token_cost;
  return context_result(path, decoded.payload_format, query, std::move(context));
}

}  // namespace vesk::holographic
