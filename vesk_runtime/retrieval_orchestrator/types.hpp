// The plan and result types of orchestrated retrieval: the request as the
// planner read it (filters, legs, graph options), what each leg found, the
// fused candidates and the three answers of the orchestrator. These are the
// only values that pass between the planner, the legs, the merger and the
// orchestrator. Construction checks nothing: the planner and the merger
// validate. Dictionary forms are new values with a fixed key order; scores,
// contributions and latencies are rounded to 6 places only there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::retrieval_orchestrator {

using vesk::mirl::MIRLRecord;
using vesk::py::Value;

enum class QueryIntent : std::uint8_t { STRUCTURED, SEMANTIC, HYBRID, GRAPH, MIX };
inline constexpr QueryIntent ALL_QUERY_INTENTS[] = {QueryIntent::STRUCTURED, QueryIntent::SEMANTIC,
                                                   QueryIntent::HYBRID, QueryIntent::GRAPH, QueryIntent::MIX};
// "structured", "semantic", "hybrid", "graph", "mix".
std::string_view intent_value(QueryIntent intent) noexcept;
// Member names: "STRUCTURED", ...
std::string_view intent_name(QueryIntent intent) noexcept;
std::optional<QueryIntent> parse_query_intent(std::string_view value) noexcept;

// Set means neither no value nor the empty text.
inline bool is_set(const std::optional<std::string>& text) noexcept { return text && !text->empty(); }

// The explicit field filters of one request; a record passes when it
// satisfies every set field.
struct QueryFilters {
  std::vector<std::string> ids;
  std::vector<std::string> kinds;  // kind value texts ("CLM"), compared exactly
  std::optional<std::string> namespace_;
  std::optional<std::string> scope;
  std::optional<std::string> predicate;
  std::optional<std::string> subject;
  std::optional<std::string> object_text;

  // Whether the record satisfies every set filter, tested in field order.
  bool matches(const MIRLRecord& record) const;
  // Whether any field is set.
  bool active() const noexcept;
  // "ids", "kinds", "namespace", "scope", "predicate", "subject", "object_text".
  Value to_dict() const;
  friend bool operator==(const QueryFilters&, const QueryFilters&) = default;
};

// The text of a record attribute as the filters compare it: the value's
// str() form, the empty text when the attribute is absent (or attrs is no map).
std::string attribute_text(const MIRLRecord& record, std::string_view key);

struct RetrievalLeg {
  std::string name;
  std::int64_t limit = 0;
  std::string rationale;
  Value to_dict() const;  // "name", "limit", "rationale"
  friend bool operator==(const RetrievalLeg&, const RetrievalLeg&) = default;
};

struct RetrievalPlan {
  std::string query;
  std::string normalized_query;
  QueryIntent intent = QueryIntent::SEMANTIC;
  QueryFilters filters;
  std::vector<RetrievalLeg> legs;
  std::string mode = "hybrid";
  std::int64_t graph_hops = 1;
  bool semantic_graph_seeding = false;
  std::optional<std::string> graph_at;
  bool graph_include_history = false;

  // "query", "normalized_query", "intent", "mode", "graph_hops",
  // "semantic_graph_seeding", "graph_at", "graph_include_history", "filters", "legs".
  Value to_dict() const;
  friend bool operator==(const RetrievalPlan&, const RetrievalPlan&) = default;
};

// One edge the graph leg followed. Immutable once built.
struct GraphPathHop {
  std::string edge_id;
  std::string predicate;
  std::string src_id;
  std::string dst_id;
  std::optional<std::string> source_record_id;
  std::vector<std::string> episode_ids;
  Value to_dict() const;
  friend bool operator==(const GraphPathHop&, const GraphPathHop&) = default;
};
Value path_to_list(const std::vector<GraphPathHop>& path);

struct LegHit {
  std::string leg;
  MIRLRecord record;
  double score = 0.0;
  std::vector<std::string> reasons;
  std::vector<GraphPathHop> path;
  Value to_dict() const;  // "leg", "record", "score", "reasons", "path"
  friend bool operator==(const LegHit&, const LegHit&) = default;
};

struct RetrievalCandidate {
  MIRLRecord record;
  double score = 0.0;
  std::vector<std::pair<std::string, double>> sources;          // insertion order
  std::vector<std::pair<std::string, std::int64_t>> source_ranks;  // insertion order
  std::vector<std::string> reasons;
  std::vector<GraphPathHop> graph_path;
  // "record", "score", "sources" (own order), "source_ranks" (sorted by leg),
  // "reasons", "graph_path".
  Value to_dict() const;
  friend bool operator==(const RetrievalCandidate&, const RetrievalCandidate&) = default;
};
using HybridCandidate = RetrievalCandidate;

struct RetrievalSearchResult {
  std::string query;
  std::string normalized_query;
  QueryIntent intent = QueryIntent::SEMANTIC;
  std::vector<RetrievalCandidate> candidates;
  std::optional<Value> trace;
  Value to_dict() const;  // "query", "normalized_query", "intent", "candidates", "trace"
  friend bool operator==(const RetrievalSearchResult&, const RetrievalSearchResult&) = default;
};
using HybridSearchResult = RetrievalSearchResult;

struct RetrievalDecisionResult {
  RetrievalPlan plan;
  std::vector<RetrievalCandidate> selected;
  std::vector<RetrievalCandidate> rejected;
  std::string policy;
  std::string candidate_set_sha256;
  std::int64_t total_candidates = 0;
  bool candidates_truncated = false;
  std::vector<std::pair<std::string, std::vector<LegHit>>> leg_hits;
  std::vector<std::pair<std::string, double>> leg_latency_ms;  // in the order the legs ran
  double total_latency_ms = 0.0;

  // selected followed by rejected (a new list).
  std::vector<RetrievalCandidate> ranked() const;
  // Nine keys: "plan", "policy", "candidate_set_sha256", "selected", "rejected",
  // "total_candidates", "candidates_truncated", "leg_latency_ms", "total_latency_ms".
  Value to_dict() const;
  friend bool operator==(const RetrievalDecisionResult&, const RetrievalDecisionResult&) = default;
};

struct RAGResult {
  std::string query;
  std::string backend;
  std::vector<std::string> candidate_ids;
  Value candidates = Value::array();  // candidates' dictionary forms
  Value records = Value::array();     // records' dictionary forms
  Value pack = Value::object();
  std::optional<Value> trace;
  Value to_dict() const;  // "query", "backend", "candidate_ids", "candidates", "records", "pack", "trace"
  friend bool operator==(const RAGResult&, const RAGResult&) = default;
};

// round(x, 6) as the dictionary forms write scores.
double round6(double x);

}  // namespace vesk::retrieval_orchestrator
