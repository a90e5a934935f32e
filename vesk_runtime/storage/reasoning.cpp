// SQLiteStore's reasoning-run methods: each writer is one retried attempt of
// checkout, ledger call and commit, so a call is stored whole or not at all
// and a retry never duplicates rows; the readers borrow a connection and
// return the ledger's dictionaries unchanged.
#include "vesk_runtime/reasoning_graph/ledger.hpp"
#include "vesk_runtime/reasoning_graph/read.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace rg = vesk::reasoning_graph;
using sqlite::Connection;

namespace {

// One attempt of a writer: the call on a borrowed connection, then one commit.
template <class F>
Value commit_after(SQLiteStore& store, F&& write) {
  // The commit is reached only when the write returns; an exception from it passes straight out to
  // the retry wrapper with nothing committed here. The result is kept first so that it can be
  // returned after the commit. The write must not commit by itself, or its rows would no longer
  // stand or fall together.
  return store.with_connection([&](Connection& db) {
    Value result = write(db);
    db.commit();
    return result;
  });
}

}  // namespace

Value SQLiteStore::add_reasoning_node(const rg::NodeRequest& request) {
  return write_retry_.run("SQLiteStore.add_reasoning_node", [&] {
    return commit_after(*this, [&](Connection& db) { return rg::add_reasoning_node(db, request); });
  });
}

// Stores a run and its first node, of kind "objective", and returns both as dictionaries, the run
// first. It does the checkout and commit itself because commit_after hands back a single Value,
// not a pair.
std::pair<Value, Value> SQLiteStore::create_reasoning_run(const Value& objective, const std::string& ns,
                                                         const std::string& scope,
                                                         const std::optional<std::string>& agent_id,
                                                         const std::optional<std::string>& model,
                                                         const std::optional<std::string>& provider) {
  return write_retry_.run("SQLiteStore.create_reasoning_run", [&] {
    return with_connection([&](Connection& db) {
      // Both requests are built inside the attempt, so a retry starts from the caller's arguments
      // and not from a run id that an earlier attempt obtained.
      workspace::RunRequest run_request;
      run_request.ns = ns;
      run_request.scope = scope;
      run_request.agent_id = agent_id;
      run_request.model = model;
      run_request.provider = provider;
      // The run insert opens the transaction; the node writer joins it.
      const workspace::WorkspaceRun run = workspace::create_workspace_run(db, run_request);
      rg::NodeRequest node_request;
      // The node needs the id of the run just inserted, which fixes the order of the two writes.
      node_request.run_id = run.run_id;
      node_request.kind = "objective";
      node_request.summary = objective;
      // The run request takes the optional as it is, but the node's field is a Value, so an absent
      // agent becomes an explicit null.
      node_request.agent_id = agent_id ? Value(*agent_id) : Value(nullptr);
      Value node = rg::add_reasoning_node(db, node_request);
      // The only commit, placed after both writes: if the node is refused, the run is not
      // committed without its objective.
      db.commit();
      return std::pair<Value, Value>(run.to_dict(), std::move(node));
    });
  });
}

Value SQLiteStore::add_reasoning_edge(const rg::EdgeRequest& request) {
  return write_retry_.run("SQLiteStore.add_reasoning_edge", [&] {
    return commit_after(*this, [&](Connection& db) { return rg::add_reasoning_edge(db, request); });
  });
}

Value SQLiteStore::transition_reasoning_node(const rg::TransitionRequest& request) {
  return write_retry_.run("SQLiteStore.transition_reasoning_node", [&] {
    return commit_after(*this, [&](Connection& db) { return rg::transition_reasoning_node(db, request); });
  });
}

Value SQLiteStore::record_reasoning_verification(const rg::VerificationRequest& request) {
  // Works on a copy because the request is const. The id and time the caller may have set are
  // replaced by null, so they never reach the ledger; the other fields pass through unchanged. The
  // copy is made once, and each attempt uses it.
  rg::VerificationRequest generated = request;
  generated.verification_id = nullptr;
  generated.created_at = nullptr;
  return write_retry_.run("SQLiteStore.record_reasoning_verification", [&] {
    return commit_after(*this, [&](Connection& db) { return rg::record_reasoning_verification(db, generated); });
  });
}

Value SQLiteStore::finalize_verified_reasoning_outcome(const rg::OutcomeRequest& request) {
  rg::OutcomeRequest now = request;
  // Only the time is cleared here; whatever else the caller put in the request goes to the ledger
  // as given.
  now.created_at = nullptr;
  return write_retry_.run("SQLiteStore.finalize_verified_reasoning_outcome", [&] {
    return commit_after(*this, [&](Connection& db) { return rg::finalize_verified_reasoning_outcome(db, now); });
  });
}

// The readers from here on run outside the retry wrapper and make no commit, so an error goes to
// the caller at the first failure.
Value SQLiteStore::reasoning_node(const Value& node_id, bool include_history) {
  return with_connection([&](Connection& db) { return rg::get_reasoning_node(db, node_id, include_history); });
}

Value SQLiteStore::reasoning_verification(const Value& verification_id) {
  return with_connection([&](Connection& db) { return rg::get_reasoning_verification(db, verification_id); });
}

Value SQLiteStore::reasoning_graph(const Value& run_id) {
  return with_connection([&](Connection& db) { return rg::reasoning_graph(db, run_id); });
}

// limit and after are passed on as untyped Values without a check here, so any rule about their
// form belongs to the ledger's reader.
Value SQLiteStore::reasoning_verifications(const Value& run_id, const Value& limit, const Value& after) {
  return with_connection([&](Connection& db) { return rg::list_reasoning_verifications(db, run_id, limit, after); });
}

}  // namespace vesk::storage
