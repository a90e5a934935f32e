// The store's reasoning-run methods: one commit per writer, nothing left by
// a refused call, and the retry of a writer on a locked database.
#include <gtest/gtest.h>

#include "tests/cpp/reasoning_graph/reasoning_graph_fixture.hpp"
#include "vesk_runtime/storage/retry.hpp"

namespace {

using namespace rgtest;

std::int64_t count(const FileStore& fs, const std::string& table) {
  Connection db = fs.raw();
  return db.execute("select count(*) from " + table).rows[0][0].as_int();
}

TEST(ReasoningStore, CreateRunWritesRunAndObjectiveTogether) {
  FileStore fs;
  SQLiteStore& store = *fs.store;
  auto [run, node] = store.create_reasoning_run("  find the bug  ");
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["ns"], "local.reasoning");
  EXPECT_EQ(run["scope"], "thread");
  EXPECT_EQ(run["run_id"].get<std::string>().rfind("ws:", 0), 0u);
  EXPECT_EQ(node["kind"], "objective");
  EXPECT_EQ(node["summary"], "find the bug");
  EXPECT_EQ(node["status"], "open");
  EXPECT_EQ(node["run_id"], run["run_id"]);
  EXPECT_EQ(node["state_history"].size(), 1u);
  EXPECT_EQ(store.reasoning_node(node["node_id"], false).size(), 16u);

  // A blank objective rolls the run back; a blank namespace writes nothing.
  EXPECT_EQ(error_of<py::ValueError>([&] { store.create_reasoning_run("   "); }), "reasoning summary is required");
  EXPECT_EQ(error_of<py::TypeError>([&] { store.create_reasoning_run(5); }), "reasoning summary must be a string");
  EXPECT_EQ(error_of<py::ValueError>([&] { store.create_reasoning_run("x", "  "); }),
            "workspace namespace is required");
  EXPECT_EQ(count(fs, "workspace_run"), 1);
  EXPECT_EQ(count(fs, "reasoning_node"), 1);
}

TEST(ReasoningStore, WritersCommitAndRefusalsLeaveNothing) {
  FileStore fs;
  SQLiteStore& store = *fs.store;
  auto [run, objective] = store.create_reasoning_run("goal", "ns", "sc", std::string("agent-1"));
  const Value run_id = run["run_id"];
  rg::NodeRequest n;
  n.run_id = run_id;
  n.kind = "hypothesis";
  n.summary = "maybe";
  n.node_id = "given-node";
  n.created_at = "given-time";
  const Value h = store.add_reasoning_node(n);
  EXPECT_EQ(h["node_id"], "given-node");
  EXPECT_EQ(h["created_at"], "given-time");
  EXPECT_EQ(h["agent_id"], "agent-1");
  rg::EdgeRequest e;
  e.run_id = run_id;
  e.src_node_id = "given-node";
  e.relation = "tests";
  e.dst_node_id = objective["node_id"];
  EXPECT_EQ(store.add_reasoning_edge(e)["seq"], 1);
  rg::VerificationRequest v;
  v.run_id = run_id;
  v.subject_node_id = "given-node";
  v.check_kind = "test";
  v.check_ref = "unit";
  v.verdict = "passed";
  v.summary = "green";
  v.verification_id = "ignored";
  v.created_at = "ignored";
  const Value first = store.record_reasoning_verification(v);
  const Value second = store.record_reasoning_verification(v);
  // The store offers neither id nor time: both are generated, and differ.
  EXPECT_NE(first["verification_id"], "ignored");
  EXPECT_NE(first["created_at"], "ignored");
  EXPECT_NE(first["verification_id"], second["verification_id"]);
  EXPECT_EQ(store.reasoning_verification(first["verification_id"]), first);
  EXPECT_EQ(error_of<py::KeyError>([&] { store.reasoning_node("missing"); }), "reasoning node not found: missing");

  rg::OutcomeRequest o;
  o.run_id = run_id;
  o.summary = "done";
  o.verification_ids = Value::array({"missing"});
  EXPECT_EQ(error_of<py::KeyError>([&] { store.finalize_verified_reasoning_outcome(o); }),
            "reasoning verification not found: missing");
  EXPECT_EQ(count(fs, "reasoning_node"), 2);
  o.verification_ids = Value::array({first["verification_id"]});
  o.created_at = "ignored";
  const Value outcome = store.finalize_verified_reasoning_outcome(o);
  EXPECT_EQ(outcome["status"], "accepted");
  EXPECT_NE(outcome["created_at"], "ignored");

  rg::TransitionRequest t;
  t.node_id = "given-node";
  t.status = "accepted";
  EXPECT_EQ(store.transition_reasoning_node(t)["seq"], 2);
  EXPECT_EQ(error_of<py::ValueError>([&] { store.transition_reasoning_node(t); }),
            "invalid reasoning status transition: accepted -> accepted");
  EXPECT_EQ(count(fs, "reasoning_state"), 5);  // objective, hypothesis x2, outcome x2
  // Everything above is committed: a plain connection sees it.
  Connection db = fs.raw();
  EXPECT_EQ(db.execute("select count(*) from reasoning_outcome_verification").rows[0][0].as_int(), 1);
}

// A writer meeting a locked database is retried whole: five attempts with
// the pauses 0.05, 0.1, 0.2 and 0.4 s, then the last error; no attempt
// leaves a row. When the lock goes away, the retry keeps the caller's id.
TEST(ReasoningStore, WritersAreRetriedOnALockedDatabase) {
  FileStore fs(false);
  fs.store.emplace(fs.path, 1);
  SQLiteStore& store = *fs.store;
  auto [run, objective] = store.create_reasoning_run("goal");
  store.with_connection([](Connection& db) { db.execute("pragma busy_timeout=20"); });
  std::vector<double> pauses;
  Connection holder = fs.raw();
  auto policy = vesk::retry::retry_db_operation();
  policy.sleep = [&](double s) { pauses.push_back(s); };
  store.set_write_retry(policy);

  rg::NodeRequest n;
  n.run_id = run["run_id"];
  n.kind = "question";
  n.summary = "why";
  n.node_id = "fixed-id";
  holder.execute("begin immediate");
  EXPECT_EQ(error_of<py::SqliteOperationalError>([&] { store.add_reasoning_node(n); }), "database is locked");
  EXPECT_EQ(pauses, (std::vector<double>{0.05, 0.1, 0.2, 0.4}));
  holder.rollback();
  EXPECT_EQ(count(fs, "reasoning_node"), 1);

  // The lock is released during the first pause: the second attempt succeeds.
  pauses.clear();
  policy.sleep = [&](double s) {
    pauses.push_back(s);
    holder.rollback();
  };
  store.set_write_retry(policy);
  holder.execute("begin immediate");
  EXPECT_EQ(store.add_reasoning_node(n)["node_id"], "fixed-id");
  EXPECT_EQ(pauses, std::vector<double>{0.05});
  EXPECT_EQ(count(fs, "reasoning_node"), 2);

  // Refusals are never retried.
  pauses.clear();
  EXPECT_THROW(store.add_reasoning_node(n), py::SqliteIntegrityError);
  EXPECT_TRUE(pauses.empty());
}

}  // namespace
