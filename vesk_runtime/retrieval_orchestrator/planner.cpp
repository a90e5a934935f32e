// The query planner (see planner.hpp).
#include "vesk_runtime/retrieval_orchestrator/planner.hpp"

#include <algorithm>
#include <limits>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::retrieval_orchestrator::planner {

namespace {

using vesk::py::ValueError;

// One compiled pattern serves both extract_filters and strip_filters, so the words read as filters
// are the same words removed from the text.
const vesk::py::Regex& filter_regex() {
  static const vesk::py::Regex regex(FILTER_PATTERN);
  return regex;
}
[[maybe_unused]] const bool kFilterRegexMade = vesk::fork::make_at_import<&filter_regex>();

// An exact comparison, so the mode must have gone through normalize_mode first: "MIX" is not
// found, "mix" is.
bool is_mode(std::string_view mode) {
  return std::find(std::begin(RETRIEVAL_MODES), std::end(RETRIEVAL_MODES), mode) != std::end(RETRIEVAL_MODES);
}

}  // namespace

std::string normalize_mode(std::string_view mode) {
  std::string normalized = vesk::py::strip(vesk::py::lower(mode));
  if (normalized.empty()) normalized = "hybrid";
  return normalized;
}

std::vector<std::string> split_csv(std::string_view value) { return vesk::py::split_stripped(value, ","); }

// Walks the filter words from left to right. Ids and kinds accumulate over repeated words, while
// for the other keys the last word wins. For example, "id:a,b kind:clm id:c" gives the ids a, b, c
// and the kind CLM. The scope and namespace_ arguments form a boundary that the query may repeat
// but not change.
QueryFilters extract_filters(std::string_view query, const std::optional<std::string>& scope,
                             const std::optional<std::string>& namespace_) {
  QueryFilters filters;
  filters.scope = scope;
  filters.namespace_ = namespace_;
  for (const auto& match : filter_regex().finditer(query)) {
    const std::string key = match.group_or_empty("key");
    std::string value = match.group_or_empty("value");
    if (key == "id") {
      for (auto& item : split_csv(value)) filters.ids.push_back(std::move(item));
    } else if (key == "kind") {
      for (auto& item : split_csv(value)) filters.kinds.push_back(vesk::py::upper(item));
    } else if (key == "ns") {
      // The comparison is exact, so with a boundary set the assignment below cannot change it.
      // Without one, the query's own value becomes the filter.
      if (namespace_ && value != *namespace_) throw ValueError("query namespace conflicts with the retrieval boundary");
      filters.namespace_ = std::move(value);
    } else if (key == "scope") {
      if (scope && value != *scope) throw ValueError("query scope conflicts with the retrieval boundary");
      filters.scope = std::move(value);
    } else if (key == "predicate") {
      filters.predicate = std::move(value);
    } else if (key == "subject") {
      filters.subject = std::move(value);
    } else {
      // The pattern admits seven keys and six are handled above, so this branch is "object". A key
      // added to the pattern needs its own branch, or it would land here.
      filters.object_text = std::move(value);
    }
  }
  // Counted over the whole query with duplicates included: 64 ids pass, 65 are refused.
  if (filters.ids.size() > 64) throw ValueError("retrieval supports at most 64 id filters");
  if (filters.kinds.size() > 32) throw ValueError("retrieval supports at most 32 kind filters");
  return filters;
}

// Splitting and joining also collapses the whitespace of the remaining text: "cats  id:7 dogs"
// becomes "cats dogs". A query made only of filters becomes empty, which classify_intent relies
// on.
std::string strip_filters(std::string_view query) {
  return vesk::py::join(" ", vesk::py::split_whitespace(filter_regex().sub(" ", query)));
}

// The graph and mix modes decide before the filters are looked at. In the other modes active
// filters give STRUCTURED when no text is left and HYBRID when some is, so mode "vector" can also
// yield HYBRID.
QueryIntent classify_intent(const QueryFilters& filters, std::string_view normalized_query, std::string_view mode) {
  if (mode == "graph") return QueryIntent::GRAPH;
  if (mode == "mix") return QueryIntent::MIX;
  if (filters.active()) {
    return vesk::py::split_whitespace(normalized_query).empty() ? QueryIntent::STRUCTURED : QueryIntent::HYBRID;
  }
  return QueryIntent::SEMANTIC;
}

RetrievalPlan build_plan(std::string_view query, const PlanOptions& options) {
  const std::string mode = normalize_mode(options.mode);
  if (!is_mode(mode)) throw ValueError("Unsupported retrieval mode: " + mode);
  if (options.budget < 1) throw ValueError("retrieval budget must be positive");
  if (options.graph_hops < 0 || options.graph_hops > 3) throw ValueError("graph_hops must be between 0 and 3");
  if (options.graph_at && vesk::py::strip(*options.graph_at).empty()) {
    throw ValueError("graph_at must be a non-empty timestamp string when provided");
  }
  RetrievalPlan plan;
  plan.filters = extract_filters(query, options.scope, options.namespace_);
  plan.normalized_query = strip_filters(query);
  plan.intent = classify_intent(plan.filters, plan.normalized_query, mode);

  const bool doubled = mode == "hybrid" || mode == "mix";
  // The budget has no upper bound here; doubling saturates instead of overflowing.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t limit = options.budget;
  // The test against half the maximum comes before the multiplication because signed overflow is
  // undefined.
  if (doubled) limit = options.budget > kMax / 2 ? kMax : 2 * options.budget;
  // At least 5 hits are asked of each leg: budget 1 in hybrid mode gives 2, raised to 5, while
  // budget 5 gives 10.
  limit = std::max<std::int64_t>(limit, 5);
  // Hybrid runs sql and vector, mix runs all three, and vector and graph run alone. Graph is
  // pushed last so that the vector hits exist when the orchestrator collects seeds.
  if (doubled) plan.legs.push_back({"sql", limit, std::string(SQL_RATIONALE)});
  if (doubled || mode == "vector") plan.legs.push_back({"vector", limit, std::string(VECTOR_RATIONALE)});
  if (mode == "graph" || mode == "mix") plan.legs.push_back({"graph", limit, std::string(GRAPH_RATIONALE)});

  plan.query = std::string(query);
  plan.mode = mode;
  plan.graph_hops = options.graph_hops;
  plan.semantic_graph_seeding = options.semantic_graph_seeding;
  plan.graph_at = options.graph_at;
  plan.graph_include_history = options.graph_include_history;
  return plan;
}

}  // namespace vesk::retrieval_orchestrator::planner
