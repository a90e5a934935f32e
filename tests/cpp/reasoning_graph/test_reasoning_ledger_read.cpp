// Readers of the reasoning ledger over seeded rows: node dictionaries with
// their status history and outcome links, verification dictionaries and
// their pages, and the run ledger view with its truncation flags.
#include <gtest/gtest.h>

#include "tests/cpp/reasoning_graph/reasoning_graph_fixture.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/reasoning_graph/read.hpp"

namespace {

using namespace rgtest;

std::string keys_of(const Value& object) {
  std::string out;
  for (auto it = object.begin(); it != object.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

TEST(ReasoningLedgerRead, NodeReadsItsHistoryAndOutcomeLinks) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  rg::NodeRequest req;
  req.run_id = s.run_id;
  req.kind = "hypothesis";
  req.summary = "It rains";
  const std::string id = rg::add_reasoning_node(db, req)["node_id"].get<std::string>();
  rg::TransitionRequest move;
  move.node_id = id;
  move.status = "supported";
  move.reason = "seen";
  rg::transition_reasoning_node(db, move);
  const Value node = rg::get_reasoning_node(db, id, true);
  EXPECT_EQ(keys_of(node),
            "node_id,run_id,seq,kind,summary,confidence,status,ns,scope,agent_id,operation,knowledge_refs,"
            "evidence_record_ids,created_at,schema_version,verification_ids,state_history");
  EXPECT_EQ(node["status"], "supported");
  ASSERT_EQ(node["state_history"].size(), 2u);
  EXPECT_EQ(keys_of(node["state_history"][0]), "state_id,node_id,seq,status,reason,actor,created_at,schema_version");
  EXPECT_EQ(node["state_history"][0]["reason"], "node created");
  EXPECT_EQ(node["state_history"][1]["seq"], 2);
  EXPECT_EQ(node["knowledge_refs"], Value::array());
  EXPECT_EQ(node["verification_ids"], Value::array());
  const Value brief = rg::get_reasoning_node(db, id, false);
  EXPECT_EQ(brief.size(), 16u);
  EXPECT_FALSE(brief.contains("state_history"));

  // An outcome lists its verifications in link order.
  s.next_seq = 10;  // after the node added through the writer
  s.node(db, "outcome", "reason:outcome");
  s.verification(db, "v1", 1, s.question_id, "test", "t1", "passed");
  s.verification(db, "v2", 2, s.question_id, "test", "t2", "passed");
  s.link(db, "reason:outcome", "v2", 1);
  s.link(db, "reason:outcome", "v1", 2);
  EXPECT_EQ(py::compact_json(rg::get_reasoning_node(db, "reason:outcome", true)["verification_ids"]), R"(["v2","v1"])");
  EXPECT_EQ(error_of<py::KeyError>([&] { rg::get_reasoning_node(db, "reason-state:x", true); }),
            "reasoning node not found: reason-state:x");
}

TEST(ReasoningLedgerRead, VerificationsPageAndNameTheirRetries) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  s.verification(db, "v-d", 1, s.question_id, "test", "suite", "failed");
  s.verification(db, "v-c", 2, s.question_id, "test", "suite", "passed", "v-d");
  s.verification(db, "v-b", 3, s.question_id, "review", "r", "passed");
  s.verification(db, "v-a", 4, s.question_id, "tool", "t", "error");
  db.commit();
  const Value first = rg::get_reasoning_verification(db, "v-d");
  EXPECT_EQ(keys_of(first),
            "verification_id,run_id,seq,subject_node_id,check_kind,check_ref,verdict,summary,retry_of,superseded_by,"
            "created_at,schema_version,ns,scope,result_sha256,result_length,exit_code,duration_ms,knowledge_refs,"
            "evidence_record_ids,agent_id");
  EXPECT_EQ(first["superseded_by"], "v-c");
  EXPECT_EQ(rg::get_reasoning_verification(db, "v-c")["retry_of"], "v-d");
  EXPECT_TRUE(rg::get_reasoning_verification(db, "v-c")["superseded_by"].is_null());

  // Seq order whatever the ids; the cursor is exclusive.
  auto ids = [](const Value& page) {
    std::string out;
    for (const Value& v : page) out += v["verification_id"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(ids(rg::list_reasoning_verifications(db, s.run_id)), "v-d v-c v-b v-a ");
  EXPECT_EQ(ids(rg::list_reasoning_verifications(db, s.run_id, 2, "v-c")), "v-b v-a ");
  EXPECT_EQ(ids(rg::list_reasoning_verifications(db, s.run_id, 1, "v-a")), "");
  EXPECT_EQ(ids(rg::list_reasoning_verifications(db, s.other_run_id, 100)), "");
  EXPECT_EQ(ids(rg::list_reasoning_verifications(db, s.run_id, 100)), "v-d v-c v-b v-a ");

  for (const Value& bad : {Value(true), Value(false), Value(5.0), Value(5.5), Value("5")}) {
    EXPECT_EQ(error_of<py::TypeError>([&] { rg::list_reasoning_verifications(db, s.run_id, bad); }),
              "reasoning verification limit must be an integer")
        << bad.dump();
  }
  for (const Value& bad : {Value(0), Value(101)}) {
    EXPECT_EQ(error_of<py::ValueError>([&] { rg::list_reasoning_verifications(db, s.run_id, bad); }),
              "reasoning verification limit must be between 1 and 100");
  }
  EXPECT_EQ(error_of<py::KeyError>([&] { rg::list_reasoning_verifications(db, "ws:none", true); }),
            "workspace run not found: ws:none");
  EXPECT_EQ(error_of<py::KeyError>([&] { rg::list_reasoning_verifications(db, s.other_run_id, 10, "v-a"); }),
            "reasoning verification cursor not found: v-a");
  EXPECT_EQ(error_of<py::KeyError>([&] { rg::get_reasoning_verification(db, "v-x"); }),
            "reasoning verification not found: v-x");
}

TEST(ReasoningLedgerRead, RunLedgerViewShowsTheWholeRun) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  rg::EdgeRequest edge;
  edge.run_id = s.run_id;
  edge.src_node_id = s.objective_id;
  edge.relation = "decomposes";
  edge.dst_node_id = s.question_id;
  const Value added = rg::add_reasoning_edge(db, edge);
  s.verification(db, "v1", 1, s.question_id, "test", "t", "passed");
  db.commit();
  const Value ledger = rg::reasoning_graph(db, s.run_id);
  EXPECT_EQ(keys_of(ledger),
            "run_id,ns,scope,canonical_truth,automatic_promotion,retrievals,retrievals_truncated,verifications,"
            "verifications_truncated,nodes,edges");
  EXPECT_EQ(ledger["ns"], s.ns);
  EXPECT_EQ(ledger["canonical_truth"], false);
  EXPECT_EQ(ledger["automatic_promotion"], false);
  ASSERT_EQ(ledger["nodes"].size(), 2u);
  EXPECT_EQ(ledger["nodes"][0]["kind"], "objective");
  EXPECT_TRUE(ledger["nodes"][0].contains("state_history"));
  ASSERT_EQ(ledger["edges"].size(), 1u);
  EXPECT_EQ(py::compact_json(ledger["edges"][0]), py::compact_json(added));
  ASSERT_EQ(ledger["verifications"].size(), 1u);
  EXPECT_EQ(keys_of(ledger["verifications"][0]),
            "verification_id,seq,subject_node_id,check_kind,check_ref,verdict,summary,retry_of,superseded_by,"
            "created_at,schema_version");
  EXPECT_EQ(ledger["retrievals_truncated"], false);

  // 100 of each fit; the 101st sets the flag and is left out.
  for (int i = 2; i <= 101; ++i) {
    s.verification(db, "v" + std::to_string(i), i, s.question_id, "test", "t" + std::to_string(i), "passed");
  }
  for (int i = 1; i <= 100; ++i) {
    const std::string d = s.node(db, "decision", "d" + std::to_string(i));
    s.retrieval(db, "r" + std::to_string(i), i, s.question_id, d, 1, 0, 0);
  }
  db.commit();
  Value big = rg::reasoning_graph(db, s.run_id);
  EXPECT_EQ(big["retrievals"].size(), 100u);
  EXPECT_EQ(big["retrievals_truncated"], false);
  EXPECT_FALSE(big["retrievals"][0].contains("candidates"));
  EXPECT_EQ(big["verifications"].size(), 100u);
  EXPECT_EQ(big["verifications_truncated"], true);
  EXPECT_EQ(big["verifications"][99]["verification_id"], "v100");
  s.retrieval(db, "r101", 101, s.question_id, s.node(db, "decision", "d101"), 1, 0, 0);
  db.commit();
  big = rg::reasoning_graph(db, s.run_id);
  EXPECT_EQ(big["retrievals_truncated"], true);
  EXPECT_EQ(big["retrievals"][99]["retrieval_id"], "r100");
  EXPECT_EQ(big["nodes"].size(), 103u);  // nodes are never cut

  const Value empty = rg::reasoning_graph(db, s.other_run_id);
  EXPECT_EQ(empty["nodes"], Value::array());
  EXPECT_EQ(empty["verifications_truncated"], false);
  EXPECT_EQ(error_of<py::KeyError>([&] { rg::reasoning_graph(db, "ws:none"); }), "workspace run not found: ws:none");
}

}  // namespace
