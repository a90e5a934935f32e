// Plan and result types of orchestrated retrieval (see types.hpp).
#include "vesk_runtime/retrieval_orchestrator/types.hpp"

#include <algorithm>

#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::retrieval_orchestrator {

namespace {

// Starting from an explicit array makes an empty list come out as an empty array rather than null,
// so readers of the dictionary forms can iterate it without a check.
Value text_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Only an absent value becomes null; an empty text stays an empty text. A filter holding "" is
// therefore written as "" although is_set treats it as not set.
Value nullable(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

bool contains(const std::vector<std::string>& items, std::string_view text) {
  return std::find(items.begin(), items.end(), text) != items.end();
}

Value candidates_list(const std::vector<RetrievalCandidate>& candidates) {
  Value out = Value::array();
  for (const auto& c : candidates) out.push_back(c.to_dict());
  return out;
}

}  // namespace

// For example, 0.1234567 becomes 0.123457. The stored value keeps its full precision, so ranking
// should compare the fields and not the dictionary forms, where close scores can coincide.
double round6(double x) { return vesk::py::py_round(x, 6); }

std::string_view intent_value(QueryIntent intent) noexcept {
  switch (intent) {
    case QueryIntent::STRUCTURED: return "structured";
    case QueryIntent::SEMANTIC: return "semantic";
    case QueryIntent::HYBRID: return "hybrid";
    case QueryIntent::GRAPH: return "graph";
    case QueryIntent::MIX: return "mix";
  }
  // Reached only when the enum holds a value outside its enumerators, such as one cast from an
  // integer. The text agrees with the default intent of a plan.
  return "semantic";
}

std::string_view intent_name(QueryIntent intent) noexcept {
  switch (intent) {
    case QueryIntent::STRUCTURED: return "STRUCTURED";
    case QueryIntent::SEMANTIC: return "SEMANTIC";
    case QueryIntent::HYBRID: return "HYBRID";
    case QueryIntent::GRAPH: return "GRAPH";
    case QueryIntent::MIX: return "MIX";
  }
  return "SEMANTIC";
}

// Compares against intent_value, so the match is exact and case-sensitive: "graph" parses, "GRAPH"
// gives nullopt. A new intent must be added to ALL_QUERY_INTENTS as well as to both switches, or
// it can be written but not read back.
std::optional<QueryIntent> parse_query_intent(std::string_view value) noexcept {
  for (QueryIntent intent : ALL_QUERY_INTENTS) {
    if (intent_value(intent) == value) return intent;
  }
  return std::nullopt;
}

// Text is returned as it stands and other types go through py_str, so a stored number can be
// compared with filter text. A key that is present with a null value also takes the py_str path;
// it is not treated as absent.
std::string attribute_text(const MIRLRecord& record, std::string_view key) {
  if (!record.attrs.is_object()) return {};
  auto it = record.attrs.find(key);
  if (it == record.attrs.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return vesk::py::py_str(*it);
}

bool QueryFilters::matches(const MIRLRecord& record) const {
  if (!ids.empty() && !contains(ids, record.id)) return false;
  if (!kinds.empty() && !contains(kinds, vesk::mirl::kind_value(record.kind))) return false;
  // Namespace and scope compare exactly, including case, unlike the attribute filters below. The
  // is_set guard is needed because an empty optional compares unequal to any text, so an unset
  // filter would reject the record.
  if (is_set(namespace_) && record.ns != namespace_) return false;
  if (is_set(scope) && record.scope != scope) return false;
  using vesk::py::lower;
  // Whole-text equality after lower-casing both sides: "Likes" accepts "likes" but not "likes_to".
  // A record without the attribute yields an empty text, which cannot equal a set filter, so it is
  // rejected.
  if (is_set(predicate) && lower(attribute_text(record, "predicate")) != lower(*predicate)) return false;
  if (is_set(subject) && lower(attribute_text(record, "subject")) != lower(*subject)) return false;
  // The object needs only to contain the filter text: "Tea" accepts "green tea".
  if (is_set(object_text) && lower(attribute_text(record, "object")).find(lower(*object_text)) == std::string::npos) {
    return false;
  }
  return true;
}

// Must test the same fields as matches(), with the same idea of set; a field added to only one of
// them would filter while reporting inactive, or the reverse.
bool QueryFilters::active() const noexcept {
  return !ids.empty() || !kinds.empty() || is_set(namespace_) || is_set(scope) || is_set(predicate) ||
         is_set(subject) || is_set(object_text);
}

Value QueryFilters::to_dict() const {
  Value d = Value::object();
  d["ids"] = text_list(ids);
  d["kinds"] = text_list(kinds);
  d["namespace"] = nullable(namespace_);
  d["scope"] = nullable(scope);
  d["predicate"] = nullable(predicate);
  d["subject"] = nullable(subject);
  d["object_text"] = nullable(object_text);
  return d;
}

Value RetrievalLeg::to_dict() const {
  Value d = Value::object();
  d["name"] = name;
  d["limit"] = limit;
  d["rationale"] = rationale;
  return d;
}

Value RetrievalPlan::to_dict() const {
  Value d = Value::object();
  d["query"] = query;
  d["normalized_query"] = normalized_query;
  d["intent"] = std::string(intent_value(intent));
  d["mode"] = mode;
  d["graph_hops"] = graph_hops;
  d["semantic_graph_seeding"] = semantic_graph_seeding;
  d["graph_at"] = nullable(graph_at);
  d["graph_include_history"] = graph_include_history;
  d["filters"] = filters.to_dict();
  Value legs_list = Value::array();
  for (const auto& leg : legs) legs_list.push_back(leg.to_dict());
  d["legs"] = std::move(legs_list);
  return d;
}

Value GraphPathHop::to_dict() const {
  Value d = Value::object();
  d["edge_id"] = edge_id;
  d["predicate"] = predicate;
  d["src_id"] = src_id;
  d["dst_id"] = dst_id;
  d["source_record_id"] = nullable(source_record_id);
  d["episode_ids"] = text_list(episode_ids);
  return d;
}

// Hops keep their order, since the sequence is the path; an empty path gives an empty array.
Value path_to_list(const std::vector<GraphPathHop>& path) {
  Value out = Value::array();
  for (const auto& hop : path) out.push_back(hop.to_dict());
  return out;
}

Value LegHit::to_dict() const {
  Value d = Value::object();
  d["leg"] = leg;
  d["record"] = record.to_dict();
  d["score"] = round6(score);
  d["reasons"] = text_list(reasons);
  d["path"] = path_to_list(path);
  return d;
}

Value RetrievalCandidate::to_dict() const {
  Value d = Value::object();
  d["record"] = record.to_dict();
  d["score"] = round6(score);
  Value src = Value::object();
  // Assignment by key means that a leg listed twice keeps its last contribution; the values are
  // not summed.
  for (const auto& [leg, value] : sources) src[leg] = round6(value);
  d["sources"] = std::move(src);
  // Sorting works on a copy because the member keeps its insertion order. Ranks {semantic: 1,
  // graph: 3} are written as graph 3, then semantic 1. Only names are compared, so the stable sort
  // keeps repeated legs in order and the later rank wins.
  std::vector<std::pair<std::string, std::int64_t>> ranks = source_ranks;
  std::stable_sort(ranks.begin(), ranks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value rank_map = Value::object();
  for (const auto& [leg, rank] : ranks) rank_map[leg] = rank;
  d["source_ranks"] = std::move(rank_map);
  d["reasons"] = text_list(reasons);
  d["graph_path"] = path_to_list(graph_path);
  return d;
}

Value RetrievalSearchResult::to_dict() const {
  Value d = Value::object();
  d["query"] = query;
  d["normalized_query"] = normalized_query;
  d["intent"] = std::string(intent_value(intent));
  d["candidates"] = candidates_list(candidates);
  d["trace"] = trace ? *trace : Value(nullptr);
  return d;
}

// Concatenates without sorting again, so with 5 selected candidates the first rejected one sits at
// index 5, whatever its score.
std::vector<RetrievalCandidate> RetrievalDecisionResult::ranked() const {
  std::vector<RetrievalCandidate> out;
  out.reserve(selected.size() + rejected.size());
  out.insert(out.end(), selected.begin(), selected.end());
  out.insert(out.end(), rejected.begin(), rejected.end());
  return out;
}

// The per-leg hits in leg_hits are left out of this form; code that needs them has to read the
// field.
Value RetrievalDecisionResult::to_dict() const {
  Value d = Value::object();
  d["plan"] = plan.to_dict();
  d["policy"] = policy;
  d["candidate_set_sha256"] = candidate_set_sha256;
  d["selected"] = candidates_list(selected);
  d["rejected"] = candidates_list(rejected);
  d["total_candidates"] = total_candidates;
  d["candidates_truncated"] = candidates_truncated;
  Value latency = Value::object();
  for (const auto& [leg, ms] : leg_latency_ms) latency[leg] = round6(ms);
  d["leg_latency_ms"] = std::move(latency);
  d["total_latency_ms"] = round6(total_latency_ms);
  return d;
}

// Candidates, records and pack are already Values and are copied unchanged, so any rounding or
// conversion has to happen before they are stored here.
Value RAGResult::to_dict() const {
  Value d = Value::object();
  d["query"] = query;
  d["backend"] = backend;
  d["candidate_ids"] = text_list(candidate_ids);
  d["candidates"] = candidates;
  d["records"] = records;
  d["pack"] = pack;
  d["trace"] = trace ? *trace : Value(nullptr);
  return d;
}

}  // namespace vesk::retrieval_orchestrator
