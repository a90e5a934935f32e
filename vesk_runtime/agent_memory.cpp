// Namespaced document ingest, the memory index and the memory records views.
// See agent_memory.hpp.
#include "vesk_runtime/agent_memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <set>

#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/view_text.hpp"

namespace vesk::agent_memory {

namespace m = vesk::mirl;
namespace p = vesk::py;
using vesk::view_text::fixed_number;
using vesk::view_text::join_texts;
using vesk::view_text::readable_json;

namespace {

// Gives null both for a missing key and for a value that is no map, so callers can chain it
// without a type check. A key that is present with a null value still gives a pointer. The pointer
// aims into `map` and lasts as long as that map is unchanged.
const Value* attr(const Value& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Order, length and duplicates are kept; an id outside the map, such as a reference to a record of
// another batch, passes through unchanged.
std::vector<std::string> rewrite_ids(const std::vector<std::string>& ids, const OrderedTextMap& id_map) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    const std::string* mapped = id_map.find(id);
    out.push_back(mapped != nullptr ? *mapped : id);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Namespaced document ingest

Value IngestReport::to_dict() const {
  Value ids = Value::array();
  for (const auto& id : stored_ids) ids.push_back(id);
  Value out = Value::object();
  out["document"] = document;
  out["stored_ids"] = std::move(ids);
  return out;
}

std::string source_hash(std::string_view text) { return p::sha256_hex(text); }

std::string stable_document_id(std::string_view source_ref, std::string_view text) {
  std::string input(source_ref);
  input += '\n';
  // The hash goes in rather than the text. It has a fixed length of 64 digits, so the join stays
  // unambiguous even when source_ref itself holds line breaks.
  input += source_hash(text);
  return "doc:" + p::sha256_hex(input).substr(0, 16);
}

std::string _document_record_id(std::string_view record_id, std::string_view suffix) {
  const std::size_t colon = record_id.find(':');
  if (colon == std::string_view::npos) return std::string(record_id) + ":" + std::string(suffix);
  return std::string(record_id.substr(0, colon)) + ":" + std::string(suffix) + ":" +
         std::string(record_id.substr(colon + 1));
}

// Each string is looked up once and the result is not looked up again, so a new id that happens to
// equal another old id is not renamed twice. A string that merely contains an id, such as a
// sentence quoting it, stays as it is.
Value _rewrite_refs(const Value& value, const OrderedTextMap& id_map) {
  if (value.is_string()) {
    const std::string* mapped = id_map.find(value.get_ref<const std::string&>());
    return mapped != nullptr ? Value(*mapped) : value;
  }
  if (value.is_array()) {
    Value out = Value::array();
    out.get_ref<Value::array_t&>().reserve(value.size());
    for (const auto& item : value) out.push_back(_rewrite_refs(item, id_map));
    return out;
  }
  if (value.is_object()) {
    Value out = Value::object();
    // Appends to the vector beneath the ordered map, which skips the key search the map makes on
    // each insertion. This is sound because the keys come from one existing object and are
    // therefore unique; member order is kept too.
    auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    members.reserve(value.size());
    for (const auto& [key, item] : value.items()) members.emplace_back(key, _rewrite_refs(item, id_map));
    return out;
  }
  return value;
}

// Works in two passes: the whole id map is built first, then the records are copied and rewritten,
// so a reference to a record later in the batch is renamed as well. Running it on its own output
// inserts a second suffix: "clm:h:0" becomes "clm:s:h:0" with suffix "s", then "clm:t:s:h:0" with
// "t".
IRBatch namespace_ingest_batch(const IRBatch& batch, std::string_view document_id, bool keep_entities) {
  const std::size_t colon = document_id.find(':');
  if (colon == std::string_view::npos) throw p::IndexError("list index out of range");
  const std::string_view suffix = document_id.substr(colon + 1);
  OrderedTextMap id_map;
  for (const auto& r : batch.records) {
    // An entity kept under its own id must stay out of the map, since the map drives both the
    // renaming of records and the rewriting of references to them.
    if (!(keep_entities && r.kind == m::RecordKind::ENT)) id_map.set(r.id, _document_record_id(r.id, suffix));
  }
  IRBatch out;
  out.records.reserve(batch.records.size());
  for (const auto& r : batch.records) {
    // The round trip through the dictionary form gives a copy of its own, so the edits below leave
    // the input batch as it was.
    MIRLRecord copy = MIRLRecord::from_dict(r.to_dict());
    if (const std::string* renamed = id_map.find(r.id)) copy.id = *renamed;
    copy.prov = rewrite_ids(copy.prov, id_map);
    copy.evidence = rewrite_ids(copy.evidence, id_map);
    copy.attrs = _rewrite_refs(copy.attrs, id_map);
    out.records.push_back(std::move(copy));
  }
  return out;
}

// The three parts are hashed as a JSON array so that their borders count: ("a", "bc") and ("ab",
// "c") would be the same text if simply joined, but differ as lists.
std::string namespace_scope_digest(std::string_view base, std::string_view ns, std::string_view scope) {
  Value key = Value::array();
  key.push_back(std::string(base));
  key.push_back(std::string(ns));
  key.push_back(std::string(scope));
  return p::sha256_hex(p::canonical_json(key)).substr(0, 16);
}

std::string scoped_document_id(std::string_view source_ref, std::string_view text, std::string_view ns,
                               std::string_view scope) {
  std::string id = stable_document_id(source_ref, text);
  // Both parts must match. The home namespace with another scope still gets a digest id.
  if (ns == INGEST_HOME_NAMESPACE && scope == INGEST_HOME_SCOPE) return id;
  return "doc:" + namespace_scope_digest(id, ns, scope);
}

IRBatch scoped_memory_batch(IRBatch batch, std::string_view ns, std::string_view scope) {
  if (ns == INGEST_HOME_NAMESPACE && scope == INGEST_HOME_SCOPE) return batch;
  // The base is a constant, so the suffix depends on the pair alone, and different texts stay
  // apart through the ids the batch already has. The "mem:" prefix serves to supply the colon that
  // namespace_ingest_batch looks for and does not reach the record ids. Entities are renamed here
  // too, as keep_entities is left at false.
  return namespace_ingest_batch(batch, "mem:" + namespace_scope_digest("memory", ns, scope));
}

// Undoes _document_record_id for a suffix without a colon: "clm:s:h:0" and "note:s" both give "s".
// An id that was not namespaced gives its second part just the same, so a result does not prove
// that a suffix was added. The view points into the caller's text and must not outlive it.
std::string_view _record_document_suffix(std::string_view record_id) {
  const std::size_t first = record_id.find(':');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = record_id.substr(first + 1);
  return rest.substr(0, rest.find(':'));
}

std::string _read_file_bytes(const std::string& path) {
  // c_str() would end at the null byte, and fopen would then open a different, shorter path.
  if (path.find('\0') != std::string::npos) throw p::ValueError("embedded null byte");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) p::raise_os_error(errno, path);
  struct stat st {};
  // On Linux fopen can open a directory for reading and the failure shows up at the first read, so
  // the directory is detected here. EISDIR is passed outright because errno is not set by this
  // check.
  if (::fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    p::raise_os_error(EISDIR, path);
  }
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    bytes.append(buf, n);
    // A short count means end of file or an error, and ferror below tells which. A file of exactly
    // 65536 bytes takes a second read that returns 0.
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno. If it is 0 despite the failure, EIO is reported
  // instead.
  const int err = errno;
  std::fclose(f);
  if (failed) p::raise_os_error(err == 0 ? EIO : err, path);
  return bytes;
}

std::pair<std::string, std::string> read_path_text(const std::string& path) {
  if (path == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return {std::move(text), "stdin://vesk"};
  }
  std::string bytes = _read_file_bytes(path);
  // Strict decoding, as the host's UTF-8 codec: no surrogates, no invalid bytes.
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  // This loop checks without converting: ASCII bytes are stepped over directly, other sequences go
  // through strict_step, and the bytes are returned as they were read.
  for (const unsigned char* q = begin; q < end;) {
    q = *q < 0x80 ? q + 1 : p::utf8::strict_step(q, end, begin, false);
  }
  return {std::move(bytes), _source_ref_of_path(path)};
}

std::string _source_ref_of_path(const std::string& path) { return p::pure_posix(path); }

// ---------------------------------------------------------------------------
// Memory index

std::string _record_summary(const MIRLRecord& record) {
  // A missing attribute shows as "None" instead of being dropped, so the positions stay fixed:
  // subject "a" and predicate "likes" without an object give "a likes None".
  const auto named = [&](std::initializer_list<const char*> keys) {
    if (!record.attrs.is_object()) throw p::TypeError(m::detail::not_subscriptable(record.attrs));
    std::string out;
    bool first = true;
    for (const char* k : keys) {
      if (!first) out += ' ';
      first = false;
      const Value* v = attr(record.attrs, k);
      out += v == nullptr ? std::string("None") : p::py_str(*v);
    }
    return out;
  };
  switch (record.kind) {
    case m::RecordKind::CLM: return named({"subject", "predicate", "object"});
    case m::RecordKind::REL: return named({"src", "predicate", "dst"});
    case m::RecordKind::STA: return named({"target", "fields"});
    case m::RecordKind::EVT: return named({"actor", "action", "object"});
    // This branch does not need attrs to be a map, unlike the named kinds above.
    default: return p::cp_slice(p::py_repr(record.attrs), 0, 180);
  }
}

// Results stay in the order of `records`; scores are attached but not used for sorting, so the
// caller must pass the records already ranked.
Value compact_memory_index(const std::vector<MIRLRecord>& records, const Value& query, const Value& scores) {
  Value results = Value::array();
  results.get_ref<Value::array_t&>().reserve(records.size());
  for (const auto& r : records) {
    double score = 0.0;
    // With the default null for scores, attr finds nothing and each record keeps 0.0.
    if (const Value* s = attr(scores, r.id)) score = m::detail::as_float(*s);
    // The set merges both lists, drops duplicates and sorts: prov [b, a] with evidence [a, c]
    // gives refs [a, b, c].
    std::set<std::string> refs(r.prov.begin(), r.prov.end());
    refs.insert(r.evidence.begin(), r.evidence.end());
    Value ref_list = Value::array();
    for (const auto& id : refs) ref_list.push_back(id);
    Value item = Value::object();
    item["id"] = r.id;
    item["kind"] = std::string(m::kind_value(r.kind));
    item["score"] = p::py_round(score, 6);
    item["summary"] = _record_summary(r);
    item["refs"] = std::move(ref_list);
    results.push_back(std::move(item));
  }
  Value out = Value::object();
  out["query"] = query;
  out["results"] = std::move(results);
  out["next"] = std::string(MEMORY_INDEX_HINT);
  return out;
}

namespace {

// Tests for presence, not content: a key holding null passes. The reference points into `item`.
const Value& required(const Value& item, const char* key) {
  if (!item.is_object()) throw p::TypeError(m::detail::not_subscriptable(item));
  const Value* v = attr(item, key);
  if (v == nullptr) throw p::KeyError(key);
  return *v;
}

}  // namespace

std::string render_memory_index(const Value& payload) {
  if (!payload.is_object()) throw p::TypeError(m::detail::not_subscriptable(payload));
  std::vector<std::string> lines;
  const Value* query = attr(payload, "query");
  lines.push_back("Memory search: " + (query == nullptr ? std::string("None") : p::py_str(*query)));
  const Value* results = attr(payload, "results");
  // An absent "results" is treated as an empty list, but a present null is refused like any other
  // value that is no list.
  if (results != nullptr && !results->is_array()) {
    throw p::TypeError(std::string("'") + p::type_name(*results) + "' object is not iterable");
  }
  if (results == nullptr || results->empty()) lines.push_back("(none)");
  if (results != nullptr) {
    std::size_t n = 0;
    for (const auto& item : *results) {
      ++n;
      // The three required fields are read before the line is built, so an item lacking several of
      // them is reported by the first missing one in the order id, kind, score.
      const Value& id = required(item, "id");
      const Value& kind = required(item, "kind");
      const Value& score = required(item, "score");
      lines.push_back(std::to_string(n) + ". " + p::py_str(id) + " [" + p::py_str(kind) + "] score=" + fixed_number(score, 3));
      const Value* summary = attr(item, "summary");
      if (summary != nullptr && p::truthy(*summary)) lines.push_back("   " + p::py_str(*summary));
      const Value* refs = attr(item, "refs");
      if (refs != nullptr && refs->is_array() && !refs->empty()) lines.push_back("   refs=" + join_texts(*refs, ", "));
    }
  }
  const Value* next = attr(payload, "next");
  lines.push_back(next == nullptr ? std::string() : p::py_str(*next));
  std::vector<std::string> kept;
  for (auto& line : lines) {
    // The closing hint is the one line that can be empty here, as the others carry fixed text.
    // Dropping it avoids a trailing line break when "next" is absent or "".
    if (!line.empty()) kept.push_back(std::move(line));
  }
  return p::join("\n", kept);
}

// ---------------------------------------------------------------------------
// Memory records and neighbour timeline

Value full_memory_records(const std::vector<MIRLRecord>& records) {
  Value list = Value::array();
  list.get_ref<Value::array_t&>().reserve(records.size());
  for (const auto& r : records) list.push_back(r.to_dict());
  Value out = Value::object();
  out["records"] = std::move(list);
  return out;
}

std::string render_memory_records(const Value& payload) {
  if (!payload.is_object()) throw p::TypeError(m::detail::not_subscriptable(payload));
  const Value* records = attr(payload, "records");
  // The emptiness test comes before the type test, so falsy values that are no list, such as "" or
  // 0, also count as no records; a non-empty map goes on to the TypeError.
  if (records == nullptr || !p::truthy(*records)) return "No records found.";
  if (!records->is_array()) throw p::TypeError(std::string("'") + p::type_name(*records) + "' object is not iterable");
  std::string out;
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (i != 0) out += '\n';
    out += readable_json((*records)[i]);
  }
  return out;
}

Value neighbor_timeline(const IRBatch& batch, const std::vector<std::string>& record_ids) {
  const m::RecordIndex index = batch.by_id();
  std::vector<const MIRLRecord*> selected;
  for (const auto& id : record_ids) {
    // Ids unknown to the batch are skipped here, though "ids" in the result still echoes them. An
    // id asked for twice is selected twice and so appears twice in the timeline.
    if (const MIRLRecord* r = index.find(id)) selected.push_back(r);
  }
  p::ObjectBuilder neighbors;
  for (const MIRLRecord* r : selected) {
    std::set<std::string> found;
    const auto consider = [&](const std::string& id) {
      // Only ids present in the batch count as neighbours, which also filters out plain text in
      // attributes such as "object". Links are followed outwards from the record; records that
      // point to it are not searched for.
      if (index.contains(id)) found.insert(id);
    };
    for (const auto& id : r->prov) consider(id);
    for (const auto& id : r->evidence) consider(id);
    for (const char* key : {"src", "dst", "target", "raw_id", "subject", "object"}) {
      const Value* v = attr(r->attrs, key);
      if (v != nullptr && v->is_string()) consider(v->get_ref<const std::string&>());
    }
    Value list = Value::array();
    for (const auto& id : found) list.push_back(id);
    neighbors.set(r->id, std::move(list));
  }

  // The time of a record: t0 when set and not empty, else created_at.
  const auto time_of = [](const MIRLRecord* r) -> const m::NullableText& {
    // The result can still be unset, when t0 is unset or empty and created_at is unset.
    return (r->t0 && !r->t0->empty()) ? r->t0 : r->created_at;
  };
  bool some_missing = false, some_present = false;
  for (const MIRLRecord* r : selected) (time_of(r) ? some_present : some_missing) = true;
  // A missing time cannot be ordered against a present one. When all the times are missing there
  // is no conflict, and the sort below falls back to the ids.
  if (some_missing && some_present && selected.size() > 1) {
    throw p::TypeError("'<' not supported between instances of 'NoneType' and 'str'");
  }
  std::vector<const MIRLRecord*> ordered = selected;
  std::stable_sort(ordered.begin(), ordered.end(), [&](const MIRLRecord* a, const MIRLRecord* b) {
    const std::string ta = time_of(a).value_or(""), tb = time_of(b).value_or("");
    // Times are compared as text, so the order is chronological only where they share one sortable
    // format. Equal times are ordered by id: records b and a with the same time come out as a, b.
    return ta != tb ? ta < tb : a->id < b->id;
  });

  Value ids = Value::array();
  for (const auto& id : record_ids) ids.push_back(id);
  Value timeline = Value::array();
  for (const MIRLRecord* r : ordered) {
    Value entry = Value::object();
    entry["id"] = r->id;
    entry["kind"] = std::string(m::kind_value(r->kind));
    // This is the display value, not the sort key, so the updated_at values in the timeline need
    // not be ascending.
    entry["updated_at"] = r->updated_at ? Value(*r->updated_at) : Value(nullptr);
    timeline.push_back(std::move(entry));
  }
  Value out = Value::object();
  out["ids"] = std::move(ids);
  out["timeline"] = std::move(timeline);
  out["neighbors"] = neighbors.take();
  return out;
}

}  // namespace vesk::agent_memory
