// The retrieval orchestrator (see orchestrator.hpp).
#include "vesk_runtime/retrieval_orchestrator/orchestrator.hpp"

#include <algorithm>
#include <chrono>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/retrieval_orchestrator/merger.hpp"
#include "vesk_runtime/retrieval_policy.hpp"

namespace vesk::retrieval_orchestrator {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is not moved by wall clock changes. The count is in fractional seconds, so
// 0.0025 s becomes 2.5.
double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count() * 1000.0;
}

// The check happens when the leg is reached, so earlier legs of the plan have already run when it
// raises.
template <class T>
T& require(const std::shared_ptr<T>& adapter, const char* leg) {
  if (!adapter) throw vesk::py::RuntimeError(std::string("no adapter for the retrieval leg ") + leg);
  return *adapter;
}

// A plain cast would turn -1 into a huge size; here it becomes 0.
std::size_t clamp_count(std::int64_t n) { return n < 0 ? 0 : static_cast<std::size_t>(n); }

}  // namespace

RetrievalOrchestrator::RetrievalOrchestrator(adapters::SQLAdapterPtr sql_adapter,
                                             adapters::SemanticAdapterPtr semantic_adapter,
                                             adapters::GraphAdapterPtr graph_adapter, std::string semantic_backend)
    : sql_adapter_(std::move(sql_adapter)),
      semantic_adapter_(std::move(semantic_adapter)),
      graph_adapter_(std::move(graph_adapter)),
      semantic_backend_(std::move(semantic_backend)) {}

RetrievalPlan RetrievalOrchestrator::plan(std::string_view query, const planner::PlanOptions& options) const {
  return planner::build_plan(query, options);
}

// Runs the plan's legs in order, collecting hits and timings in result, then ranks all hits
// together. Both search and decide start from this result and differ only in how they cut and
// report it.
ExecutionResult RetrievalOrchestrator::execute(std::string_view query, const planner::PlanOptions& options) const {
  ExecutionResult result;
  result.plan = plan(query, options);
  const RetrievalPlan& p = result.plan;
  // Started after planning, so the total covers the legs and the fusion but not the planning.
  const auto started = Clock::now();
  for (const RetrievalLeg& leg : p.legs) {
    const auto leg_started = Clock::now();
    if (leg.name == "sql") {
      result.leg_hits.emplace_back("sql", require(sql_adapter_, "sql").search(p, leg.limit));
    } else if (leg.name == "vector") {
      result.leg_hits.emplace_back("vector", require(semantic_adapter_, "vector").search(p, leg.limit));
    } else if (leg.name == "graph") {
      std::vector<std::string> seeds;
      // Seeds come from hits already collected, so this relies on the vector leg running before
      // the graph leg, which is the order build_plan gives. In mode "graph" there is no vector leg
      // and the seeds stay empty even when seeding is on.
      if (p.semantic_graph_seeding) {
        for (const auto& [key, hits] : result.leg_hits) {
          if (key != "vector") continue;
          for (const auto& hit : hits) seeds.push_back(hit.record.id);
        }
      }
      result.leg_hits.emplace_back("graph", require(graph_adapter_, "graph").search(p, leg.limit, seeds));
    }
    result.leg_latency_ms.emplace_back(leg.name, elapsed_ms(leg_started));
  }
  // Taken once all legs have run and leg_hits no longer changes. The pointers are needed only
  // during the rank_hits call.
  std::vector<const LegHit*> hits;
  for (const auto& entry : result.leg_hits) {
    for (const auto& hit : entry.second) hits.push_back(&hit);
  }
  result.ranked = merger::rank_hits(hits);
  result.total_latency_ms = elapsed_ms(started);
  return result;
}

// Executes the query, works out the cut positions, writes the trace from the full ranking and only
// then shortens the ranking to the budget.
RetrievalSearchResult RetrievalOrchestrator::search(std::string_view query, const planner::PlanOptions& options,
                                                    bool include_trace) const {
  ExecutionResult run = execute(query, options);
  const std::size_t budget = clamp_count(options.budget);
  const std::size_t total = run.ranked.size();
  const std::size_t selected_end = std::min(budget, total);
  // With budget 5 and 200 candidates, positions 0 to 4 are selected, 5 to 132 are traced as
  // rejected, and the trace is marked truncated because 200 > 133. With 100 candidates the end is
  // 100 and nothing is truncated.
  const std::size_t rejected_end = std::min(total, selected_end + static_cast<std::size_t>(MAX_TRACED_REJECTIONS));

  RetrievalSearchResult result;
  result.query = std::string(query);
  result.normalized_query = run.plan.normalized_query;
  result.intent = run.plan.intent;
  if (include_trace) {
    Value trace = Value::object();
    trace["plan"] = run.plan.to_dict();
    Value legs = Value::object();
    // These are the hits as the legs returned them, before duplicates are merged, so a record can
    // appear under several legs.
    for (const auto& [key, hits] : run.leg_hits) {
      Value list = Value::array();
      for (const auto& hit : hits) list.push_back(hit.to_dict());
      legs[key] = std::move(list);
    }
    trace["legs"] = std::move(legs);
    Value fusion = Value::object();
    fusion["policy"] = std::string(vesk::retrieval_policy::FUSION_POLICY);
    Value normalization = Value::object();
    normalization["method"] = "reciprocal_rank";
    normalization["rank_constant"] = vesk::retrieval_policy::FUSION_RANK_CONSTANT;
    normalization["source_value"] = "1/(rank_constant+rank)";
    fusion["normalization"] = std::move(normalization);
    fusion["tie_breaker"] = "record_id";
    fusion["total_candidates"] = static_cast<std::int64_t>(total);
    Value selected_ids = Value::array(), rejected_ids = Value::array();
    for (std::size_t i = 0; i < selected_end; ++i) selected_ids.push_back(run.ranked[i].record.id);
    for (std::size_t i = selected_end; i < rejected_end; ++i) rejected_ids.push_back(run.ranked[i].record.id);
    fusion["selected_ids"] = std::move(selected_ids);
    fusion["rejected_ids"] = std::move(rejected_ids);
    fusion["candidates_truncated"] = total > rejected_end;
    trace["fusion"] = std::move(fusion);
    Value latency = Value::object();
    Value leg_latency = Value::object();
    for (const auto& [name, ms] : run.leg_latency_ms) leg_latency[name] = ms;
    latency["legs"] = std::move(leg_latency);
    latency["total"] = run.total_latency_ms;
    trace["latency_ms"] = std::move(latency);
    result.trace = std::move(trace);
  }
  // Must follow the trace, which reads ids beyond selected_end. The size never grows here, as
  // selected_end is at most total.
  run.ranked.resize(selected_end);
  result.candidates = std::move(run.ranked);
  return result;
}

// Only the id, fused score and sources enter the fingerprint, in list order; reasons, source ranks
// and graph paths are left out.
std::string ranked_candidates_fingerprint(const std::vector<RetrievalCandidate>& ranked) {
  std::vector<vesk::retrieval_policy::FingerprintCandidate> triples;
  triples.reserve(ranked.size());
  for (const auto& c : ranked) triples.push_back({c.record.id, c.score, c.sources});
  return vesk::retrieval_policy::candidate_set_fingerprint(triples);
}

RetrievalDecisionResult RetrievalOrchestrator::decide(std::string_view query, const planner::PlanOptions& options,
                                                      std::int64_t candidate_trace_limit) const {
  // Together the two checks cap the budget of a decision at 128: a budget of 200 fails here with a
  // limit of 128, and fails the next check with a limit of 200. A budget below 1 can pass both and
  // is then refused by the planner.
  if (candidate_trace_limit < options.budget) {
    throw vesk::py::ValueError("candidate_trace_limit cannot be smaller than budget");
  }
  if (candidate_trace_limit > MAX_TRACED_REJECTIONS) {
    throw vesk::py::ValueError("candidate_trace_limit cannot exceed 128");
  }
  ExecutionResult run = execute(query, options);
  RetrievalDecisionResult result;
  // Computed before the list is shortened and moved from, so it covers candidates that the
  // decision does not return.
  result.candidate_set_sha256 = ranked_candidates_fingerprint(run.ranked);
  const std::size_t total = run.ranked.size();
  // With 12 candidates, a trace limit of 10 and a budget of 5, retained is 10 and selected is 5.
  // The result holds 5 selected and 5 rejected, a total of 12, and is marked truncated.
  const std::size_t retained = std::min(total, clamp_count(candidate_trace_limit));
  const std::size_t selected = std::min(retained, clamp_count(options.budget));
  result.total_candidates = static_cast<std::int64_t>(total);
  result.candidates_truncated = total > retained;
  run.ranked.resize(retained);
  // The order matters: the tail past the trace limit is already gone, the rejected part is moved
  // out, and the resize below then drops the moved-from elements before the rest becomes selected.
  result.rejected.assign(std::make_move_iterator(run.ranked.begin() + static_cast<std::ptrdiff_t>(selected)),
                         std::make_move_iterator(run.ranked.end()));
  run.ranked.resize(selected);
  result.selected = std::move(run.ranked);
  result.plan = std::move(run.plan);
  result.policy = std::string(vesk::retrieval_policy::FUSION_POLICY);
  result.leg_hits = std::move(run.leg_hits);
  result.leg_latency_ms = std::move(run.leg_latency_ms);
  result.total_latency_ms = run.total_latency_ms;
  return result;
}

}  // namespace vesk::retrieval_orchestrator
