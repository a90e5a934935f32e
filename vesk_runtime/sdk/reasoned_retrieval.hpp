// Recorded retrieval in a reasoning session: one orchestrated retrieval in
// the run's namespace and scope whose whole decision (plan, filters, leg
// limits, fusion policy, embedding configuration, latencies and the ranked
// pool of at most 128 candidates, each with the SHA-256 of its record as it
// was read and its reason codes) is written into the run's ledger in one
// store transaction.
//
// Nothing is recorded when any step fails: the arguments are checked before
// an orchestrator is built, the search writes nothing, and the store checks
// the pool again (scores against the pinned policy, record hashes against
// the stored records) inside its immediate transaction, rolling back on a
// refusal. A record changed by another writer between the search and the
// recording fails the recording ("retrieval candidate changed before
// recording: <id>").
//
// Threads: each call builds and drops its own orchestrator and keeps nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/models.hpp"
#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"
#include "vesk_runtime/retrieval_orchestrator/orchestrator.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/sdk/session.hpp"

namespace vesk::sdk {

// The most candidates a recorded decision keeps (the orchestrator's trace limit).
inline constexpr std::int64_t CANDIDATE_TRACE_LIMIT = 128;
inline constexpr std::size_t MAX_RETRIEVAL_QUERY_CHARS = 4096;

// The adapter signals (a whole signal, or the key before "=") and the reason
// code each one records; the 15 codes are RETRIEVAL_REASON_CODES.
struct ReasonCodeEntry {
  std::string_view signal;
  std::string_view code;
};
inline constexpr ReasonCodeEntry _REASON_CODE_MAP[] = {
    {"matched=id", "matched_id"},
    {"matched=kind", "matched_kind"},
    {"matched=ns", "matched_namespace"},
    {"matched=scope", "matched_scope"},
    {"matched=predicate", "matched_predicate"},
    {"matched=subject", "matched_subject"},
    {"matched=object", "matched_object"},
    {"structured", "structured_score"},
    {"lexical", "lexical_score"},
    {"token_hits", "token_hits"},
    {"semantic", "semantic_score"},
    {"graph_neighbors", "graph_neighbors"},
    {"graph_hop", "graph_hop"},
    {"semantic_seed", "semantic_seed"},
    {"chroma", "chroma_score"},
};

// The reason codes of a candidate's reason texts ("<leg>:<key>[=<value>]"),
// in order of first appearance without repeats: the signal after the first
// ":" is looked up whole, then by its key. ValueError "unsupported
// retrieval reason emitted by adapter: <reason>" for a reason neither finds.
std::vector<std::string> _reason_codes(const std::vector<std::string>& reasons);

// The arguments of ReasoningSession::retrieve as the caller gave them (host
// values, so the checks see their true types), with the defaults of the call.
struct RetrieveRequest {
  Value query;
  Value budget = 5;
  Value mode = "mix";
  Value graph_hops = 1;
  Value semantic_graph_seeding = true;
  Value graph_at = nullptr;
  Value graph_include_history = false;
  Value semantic_backend = "vesk";
};

// The checks of a retrieve call, in order, the first failure deciding:
// TypeError "retrieval query must be a string"; ValueError "retrieval query
// exceeds 4096 characters" (counted before trimming); ValueError "retrieval
// query is required"; TypeError / ValueError for the budget ("reasoning
// retrieval budget must be an integer", "... must be between 1 and 64"), the
// hop count ("graph_hops must be an integer", "graph_hops must be between 0
// and 3"), "semantic_graph_seeding must be a boolean", "graph_at must be a
// non-empty timestamp string when provided", "graph_include_history must be
// a boolean" and "semantic_backend must be 'vesk' or 'chroma'". Returns the
// trimmed query.
std::string validate_retrieve(const RetrieveRequest& request);

// What a retrieval takes from its surroundings beyond the runtime. Each hook
// is optional; the defaults serve the core alone.
struct RetrievalEnvironment {
  // The orchestrator for a back end ("vesk" or "chroma"). Default: the SQL,
  // vector and graph legs over the runtime's store and vector back end, and
  // for "chroma" a Chroma leg that cannot open a client here.
  std::function<std::shared_ptr<vesk::retrieval_orchestrator::RetrievalOrchestrator>(
      vesk::runtime::VeskRuntime& runtime, const std::string& semantic_backend)>
      orchestrator;
  // The embedding model's revision (none when it has none). Default: the
  // revision of a local sentence-embedding model, none for any other model.
  std::function<std::optional<std::string>(const vesk::models::ModelPtr& model)> embedding_revision;
};

// The orchestrator a retrieval builds when no hook is given.
std::shared_ptr<vesk::retrieval_orchestrator::RetrievalOrchestrator> default_orchestrator(
    vesk::runtime::VeskRuntime& runtime, const std::string& semantic_backend);

// The ranked pool of a decision as the recording takes it: rank from 1,
// `selected` for the first `selected().size()` ranks, the sources copied,
// the record hashed as the store keeps it, the reasons as codes.
std::vector<reasoning_graph::ReasoningRetrievalCandidate> candidate_pool(
    const vesk::retrieval_orchestrator::RetrievalDecisionResult& decision);

// The result of a session's retrieval: the orchestrator's decision and the
// recorded retrieval exactly as the store returned it (with candidates).
struct ReasonedRetrieval {
  vesk::retrieval_orchestrator::RetrievalDecisionResult result;
  Value reasoning = Value::object();
  // {"retrieval": result.to_dict(), "reasoning": a copy of reasoning}.
  Value to_dict() const;
};

}  // namespace vesk::sdk
