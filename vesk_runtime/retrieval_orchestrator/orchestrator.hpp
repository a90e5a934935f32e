// The retrieval orchestrator: plans a query, runs its legs one after another
// on the calling thread (SQL, semantic, graph, in plan order; the graph leg
// seeded with the semantic hits when the plan asks), fuses the hits under
// the pinned fusion policy and answers with a search result (with an
// optional trace) or a retrieval decision with the fingerprint of the whole
// ranked candidate set.
//
// The orchestrator keeps only its adapters, takes no lock and changes
// nothing after construction; calls from several threads share the adapters
// under their own rules. Errors of the planner, of a leg or of the fusion
// pass through; a failed call returns nothing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/planner.hpp"
#include "vesk_runtime/retrieval_orchestrator/types.hpp"

namespace vesk::retrieval_orchestrator {

// The most rejected candidates a search traces, and the largest candidate
// trace limit of a decision.
inline constexpr std::int64_t MAX_TRACED_REJECTIONS = 128;

// What one leg execution produced.
struct ExecutionResult {
  RetrievalPlan plan;
  std::vector<std::pair<std::string, std::vector<LegHit>>> leg_hits;  // in the order the legs ran
  std::vector<std::pair<std::string, double>> leg_latency_ms;        // by plan leg name
  double total_latency_ms = 0.0;
  std::vector<RetrievalCandidate> ranked;  // every candidate, fused order
};

class RetrievalOrchestrator {
 public:
  // The adapters of the three legs (shared with the caller). A leg whose
  // adapter is null raises RuntimeError when a plan asks for it.
  RetrievalOrchestrator(adapters::SQLAdapterPtr sql_adapter, adapters::SemanticAdapterPtr semantic_adapter,
                        adapters::GraphAdapterPtr graph_adapter, std::string semantic_backend = "vesk");

  const std::string& semantic_backend() const noexcept { return semantic_backend_; }
  const adapters::SQLAdapterPtr& sql_adapter() const noexcept { return sql_adapter_; }
  const adapters::SemanticAdapterPtr& semantic_adapter() const noexcept { return semantic_adapter_; }
  const adapters::GraphAdapterPtr& graph_adapter() const noexcept { return graph_adapter_; }

  // build_plan of the options, unchanged.
  RetrievalPlan plan(std::string_view query, const planner::PlanOptions& options = {}) const;
  // Plans, runs the legs and fuses (see ExecutionResult).
  ExecutionResult execute(std::string_view query, const planner::PlanOptions& options) const;
  // The first `budget` candidates; with include_trace the search trace
  // (plan, legs, fusion, latency_ms) tracing at most 128 rejected candidates.
  RetrievalSearchResult search(std::string_view query, const planner::PlanOptions& options = {},
                               bool include_trace = false) const;
  // The retrieval decision: the first `candidate_trace_limit` candidates split
  // into selected (`budget`) and rejected, and the fingerprint of all of them.
  // ValueError "candidate_trace_limit cannot be smaller than budget" /
  // "candidate_trace_limit cannot exceed 128", checked before planning.
  RetrievalDecisionResult decide(std::string_view query, const planner::PlanOptions& options = {},
                                 std::int64_t candidate_trace_limit = MAX_TRACED_REJECTIONS) const;

 private:
  adapters::SQLAdapterPtr sql_adapter_;
  adapters::SemanticAdapterPtr semantic_adapter_;
  adapters::GraphAdapterPtr graph_adapter_;
  std::string semantic_backend_;
};
using HybridOrchestrator = RetrievalOrchestrator;

// The fingerprint of a ranked candidate list (record id, fused score, sources).
std::string ranked_candidates_fingerprint(const std::vector<RetrievalCandidate>& ranked);

}  // namespace vesk::retrieval_orchestrator
