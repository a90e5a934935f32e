// The query planner: validates the retrieval options, reads the inline field
// filters (key:value words) out of the query, removes them to get the
// normalized query, classifies the intent and chooses the legs with their
// limits. Pure; safe from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_runtime/retrieval_orchestrator/types.hpp"

namespace vesk::retrieval_orchestrator::planner {

inline constexpr std::string_view FILTER_PATTERN =
    "\\b(?P<key>id|kind|ns|scope|predicate|subject|object):(?P<value>[^\\s]+)";
inline constexpr std::string_view RETRIEVAL_MODES[] = {"graph", "hybrid", "mix", "vector"};

inline constexpr std::string_view SQL_RATIONALE = "Apply explicit field filters and lexical matching";
inline constexpr std::string_view VECTOR_RATIONALE = "Use embedding similarity for semantic recall";
inline constexpr std::string_view GRAPH_RATIONALE = "Expand through MIRL entity/relation/provenance edges";

// The retrieval options shared by the planner and the orchestrator.
struct PlanOptions {
  std::optional<std::string> scope;
  std::int64_t budget = 5;
  std::string mode = "hybrid";
  std::optional<std::string> namespace_;
  std::int64_t graph_hops = 1;
  bool semantic_graph_seeding = false;
  std::optional<std::string> graph_at;
  bool graph_include_history = false;
};

// Lower-cased, trimmed; the empty result becomes "hybrid". No validation.
std::string normalize_mode(std::string_view mode);

// Builds the plan. Raises ValueError for an unknown mode ("Unsupported
// retrieval mode: <mode>"), a budget below 1, graph_hops outside 0..3, an
// empty or blank graph_at, a filter that conflicts with the boundary and too
// many id or kind filters. (Type checks of the options are the host
// boundary's: the C++ types already rule them out.)
RetrievalPlan build_plan(std::string_view query, const PlanOptions& options = {});

// The steps of build_plan, for tests and for the host surface.
QueryFilters extract_filters(std::string_view query, const std::optional<std::string>& scope = std::nullopt,
                             const std::optional<std::string>& namespace_ = std::nullopt);
std::string strip_filters(std::string_view query);
QueryIntent classify_intent(const QueryFilters& filters, std::string_view normalized_query, std::string_view mode);
std::vector<std::string> split_csv(std::string_view value);

}  // namespace vesk::retrieval_orchestrator::planner
