// Reasoning sessions: every operation is one call of the runtime's store,
// with the session's run id and agent filled in.
#include "vesk_runtime/sdk/session.hpp"

#include <cstdint>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/sdk/reasoned_retrieval.hpp"

namespace vesk::sdk {

namespace rg = vesk::reasoning_graph;

namespace {

// The fixed words finalize writes.
constexpr const char* kOutcomeKind = "outcome";
// The relation of each link from a supporting node to the outcome; the supporting node is the
// source.
constexpr const char* kSupports = "supports";
// The status the outcome is moved to once its supports are linked.
constexpr const char* kAccepted = "accepted";
constexpr const char* kFinalizedReason = "session outcome finalized";

// A text id is used as it is and any other value in its text form. This serves the run lookup
// alone; run_id_ keeps the value the caller gave.
std::string run_key(const Value& run_id) { return run_id.is_string() ? run_id.get<std::string>() : rg::_text_form(run_id); }

}  // namespace

ReasoningSession::ReasoningSession(std::shared_ptr<vesk::runtime::VeskRuntime> runtime, Value run_id)
    : runtime_(std::move(runtime)), run_id_(std::move(run_id)) {
  // The members are used here because both parameters have been moved from. Namespace, scope and
  // agent are read once, so later changes to the run do not reach an open session.
  const Value found = runtime_->store()->get_workspace_run(run_key(run_id_), /*include_events=*/false);
  const Value& run = found.at("run");
  ns_ = rg::_text_form(run.at("ns"));
  scope_ = rg::_text_form(run.at("scope"));
  agent_id_ = run.contains("agent_id") ? run.at("agent_id") : Value(nullptr);
}

// An agent id that is not text is treated as no agent, so requests carry either a string or null.
Value ReasoningSession::session_agent() const { return agent_id_.is_string() ? agent_id_ : Value(nullptr); }

const Value& ReasoningSession::check_run(const Value& object, const char* message) const {
  const auto it = object.find("run_id");
  // An object without a run id is refused like one from another run. Values are compared with
  // their types, so the text "7" does not match the number 7.
  if (it == object.end() || !(*it == run_id_)) throw vesk::py::ValueError(message);
  return object;
}

Value ReasoningSession::add_node(rg::NodeRequest request) const {
  // The request is this method's own copy. Whatever the caller set for run, agent, node id and
  // creation time is replaced, the last two by null.
  request.run_id = run_id_;
  request.agent_id = session_agent();
  request.node_id = nullptr;
  request.created_at = nullptr;
  return runtime_->store()->add_reasoning_node(request);
}

Value ReasoningSession::link(const Value& src_node_id, const Value& relation, const Value& dst_node_id) const {
  rg::EdgeRequest request;
  request.run_id = run_id_;
  request.src_node_id = src_node_id;
  request.relation = relation;
  request.dst_node_id = dst_node_id;
  request.agent_id = session_agent();
  return runtime_->store()->add_reasoning_edge(request);
}

Value ReasoningSession::transition(const Value& node_id, const Value& status, const Value& reason,
                                   const Value& actor) const {
  // The node is read and checked before the request is built, so a node of another run throws
  // before its status can change.
  check_run(runtime_->store()->reasoning_node(node_id, /*include_history=*/false),
            "reasoning node does not belong to this session");
  rg::TransitionRequest request;
  request.node_id = node_id;
  request.status = status;
  request.reason = reason;
  // Null and empty text both mean that the session's agent acts; any other actor is passed on as
  // given.
  const bool no_actor = actor.is_null() || (actor.is_string() && actor.get_ref<const std::string&>().empty());
  request.actor = no_actor ? session_agent() : actor;
  return runtime_->store()->transition_reasoning_node(request);
}

// Works in four steps: add the outcome node, link each supporting node to it, move it to accepted,
// then read it back. The order matters because the links and the transition need the id that the
// first step returns.
Value ReasoningSession::finalize(const FinalizeRequest& in) const {
  rg::NodeRequest node;
  node.kind = kOutcomeKind;
  node.summary = in.summary;
  node.confidence = in.confidence;
  node.knowledge_refs = in.knowledge_refs;
  node.evidence_record_ids = in.evidence_refs;
  const Value outcome = add_node(std::move(node));
  const Value outcome_id = rg::_text_form(outcome.at("node_id"));
  // The ids as the host iterates them (a text gives its characters).
  for (const Value& support : rg::_iter_items(in.supporting_node_ids, SIZE_MAX)) link(support, kSupports, outcome_id);
  // The null actor makes transition fill in the session's agent. Its run check passes because
  // add_node stored the outcome under this run id.
  transition(outcome_id, kAccepted, kFinalizedReason, nullptr);
  // The value returned by add_node predates the links and the status change, so the node is read
  // again, with its history.
  return runtime_->store()->reasoning_node(outcome_id, /*include_history=*/true);
}

Value ReasoningSession::verify(rg::VerificationRequest request) const {
  // As in add_node, the session's run and agent override the caller's, and the id and creation
  // time are cleared.
  request.run_id = run_id_;
  request.agent_id = session_agent();
  request.verification_id = nullptr;
  request.created_at = nullptr;
  return runtime_->store()->record_reasoning_verification(request);
}

// Unlike finalize, this hands the whole outcome to the store in one call and adds no links or
// transitions itself.
Value ReasoningSession::finalize_verified(rg::OutcomeRequest request) const {
  request.run_id = run_id_;
  request.agent_id = session_agent();
  request.created_at = nullptr;
  return runtime_->store()->finalize_verified_reasoning_outcome(request);
}

Value ReasoningSession::node(const Value& node_id) const {
  Value found = runtime_->store()->reasoning_node(node_id, /*include_history=*/true);
  // Lookup is by node id alone, so a node of another run can be found; the check throws before it
  // is returned. verification and retrieval follow the same pattern.
  check_run(found, "reasoning node does not belong to this session");
  return found;
}

Value ReasoningSession::verification(const Value& verification_id) const {
  Value found = runtime_->store()->reasoning_verification(verification_id);
  check_run(found, "reasoning verification does not belong to this session");
  return found;
}

Value ReasoningSession::verifications(const Value& limit, const Value& after) const {
  // No run check is needed on the result, because the session's run id is itself the key of the
  // query. The same holds for graph and retrievals.
  return runtime_->store()->reasoning_verifications(run_id_, limit, after);
}

Value ReasoningSession::graph() const { return runtime_->store()->reasoning_graph(run_id_); }

Value ReasoningSession::retrieval(const Value& retrieval_id) const {
  Value found = runtime_->store()->reasoning_retrieval(retrieval_id);
  check_run(found, "reasoning retrieval does not belong to this session");
  return found;
}

Value ReasoningSession::retrievals(const Value& limit, const Value& after, bool include_candidates) const {
  return runtime_->store()->reasoning_retrievals(run_id_, limit, after, include_candidates);
}

ReasonedRetrieval ReasoningSession::retrieve(const RetrieveRequest& request) const {
  // An empty environment has neither hook set, so the other overload uses default_orchestrator and
  // default_revision.
  return retrieve(request, RetrievalEnvironment{});
}

}  // namespace vesk::sdk
