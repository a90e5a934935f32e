// Reasoning nodes and edges (writers, checks in order, read-back) and the
// node status machine as a table of (from, to, support) cases.
#include <gtest/gtest.h>

#include "tests/cpp/reasoning_graph/reasoning_graph_fixture.hpp"

namespace {

using namespace rgtest;

// Kind and summary go into the request untouched, so blanks and capitals reach the writer and its
// own normalising is what gets tested. Fields not set here keep the defaults of NodeRequest until
// a test overrides them.
rg::NodeRequest node_req(const std::string& run, const std::string& kind, const std::string& summary = "s") {
  rg::NodeRequest r;
  r.run_id = run;
  r.kind = kind;
  r.summary = summary;
  return r;
}

// The ends are Value rather than string, so a test can pass a plain id or hand over a field read
// from a returned node, such as n["node_id"]. Nothing is trimmed on the way.
rg::EdgeRequest edge_req(const std::string& run, const Value& src, const std::string& rel, const Value& dst) {
  rg::EdgeRequest r;
  r.run_id = run;
  r.src_node_id = src;
  r.relation = rel;
  r.dst_node_id = dst;
  return r;
}

// Runs one transition without committing, so the caller decides with commit or rollback whether
// the new state row stays. The default null reason means "no reason given" and is accepted, unlike
// a blank string, which is refused.
Value move(Connection& db, const std::string& node, const std::string& status, Value reason = nullptr) {
  rg::TransitionRequest r;
  r.node_id = node;
  r.status = status;
  r.reason = std::move(reason);
  return rg::transition_reasoning_node(db, r);
}

// SQL cannot bind a table name as a parameter, so it is joined into the text; pass fixed names
// only.
std::int64_t count(Connection& db, const std::string& table) {
  return db.execute("select count(*) from " + table).rows[0][0].as_int();
}

TEST(ReasoningNodes, AddNodeStoresNormalisedValuesAndReadsBack) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  // The summary is 4100 characters long with its four blanks and the limit is 4096, so it is
  // accepted only because trimming comes before the length check.
  rg::NodeRequest r = node_req(s.run_id, "  PREMISE ", "  " + std::string(4096, 'z') + "  ");
  // The first id loses its leading blank and the blank entry is dropped, which leaves the single
  // id expected below.
  r.knowledge_refs = Value::array({" " + s.knowledge_id, "  "});
  r.confidence = "0.25";
  // An empty agent id counts as not given: the node and its first state row both come back with
  // "agent-run".
  r.agent_id = "";
  const Value node = rg::add_reasoning_node(db, r);
  EXPECT_FALSE(db.in_transaction() == false);  // the writer opened a transaction and left it open
  db.commit();
  EXPECT_EQ(node["kind"], "premise");
  EXPECT_EQ(node["summary"].get<std::string>().size(), 4096u);
  EXPECT_EQ(node["confidence"], 0.25);
  EXPECT_EQ(node["seq"], 3);  // the seeded run already has two nodes
  EXPECT_EQ(node["agent_id"], "agent-run");
  EXPECT_EQ(node["status"], "open");
  EXPECT_EQ(node["knowledge_refs"], Value::array({s.knowledge_id}));
  EXPECT_EQ(node["evidence_record_ids"], Value::array());
  EXPECT_EQ(node["verification_ids"], Value::array());
  EXPECT_EQ(node["operation"], nullptr);
  EXPECT_EQ(node["schema_version"], 1);
  // Creating a node also writes its first state row. Nodes are append-only, so a later status
  // change cannot update the node row and goes into this history as a further row.
  ASSERT_EQ(node["state_history"].size(), 1u);
  EXPECT_EQ(node["state_history"][0]["reason"], "node created");
  EXPECT_EQ(node["state_history"][0]["actor"], "agent-run");
  EXPECT_EQ(node["state_history"][0]["seq"], 1);
  const std::string id = node["node_id"].get<std::string>();
  EXPECT_EQ(id.rfind("reason:", 0), 0u);
  // Seven characters for the prefix "reason:" and 32 for the generated part.
  EXPECT_EQ(id.size(), 7u + 32u);
  std::vector<std::string> keys;
  // The keys are compared in iteration order, so moving a field in the result fails here even when
  // its value is right.
  for (auto it = node.begin(); it != node.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "run_id", "seq", "kind", "summary", "confidence", "status", "ns",
                                            "scope", "agent_id", "operation", "knowledge_refs", "evidence_record_ids",
                                            "created_at", "schema_version", "verification_ids", "state_history"}));
  EXPECT_EQ(db.execute("select knowledge_refs_json from reasoning_node where node_id = ?", {id}).rows[0][0].as_text(),
            "[\"" + s.knowledge_id + "\"]");
  // With false as the last argument the state_history key is left out altogether, not returned
  // empty: 17 keys become 16. The current status is still among them.
  const Value without = rg::get_reasoning_node(db, id, false);
  EXPECT_EQ(without.size(), 16u);
  EXPECT_FALSE(without.contains("state_history"));
}

TEST(ReasoningNodes, GivenIdsAndTimesAreStoredUnchanged) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  rg::NodeRequest r = node_req(s.run_id, "objective");
  r.node_id = "my-node";
  // The time is kept as opaque text and never parsed. The first state row takes the same value, so
  // node and history agree on when the node was created.
  r.created_at = "whenever";
  r.confidence = true;
  const Value node = rg::add_reasoning_node(db, r);
  EXPECT_EQ(node["node_id"], "my-node");
  EXPECT_EQ(node["created_at"], "whenever");
  EXPECT_EQ(node["state_history"][0]["created_at"], "whenever");
  EXPECT_EQ(node["confidence"], 1.0);
  // The same id again is refused by the primary key.
  EXPECT_THROW(rg::add_reasoning_node(db, r), py::SqliteIntegrityError);
  // The first node was not committed either, so this rollback discards it together with the
  // refused second insert.
  db.rollback();
}

TEST(ReasoningNodes, NodeChecksRunInOrder) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  // Takes the request by value and rolls back on both paths. A request that passes therefore
  // leaves no row, and every attempt starts from the seeded state.
  auto fails = [&](rg::NodeRequest r) -> std::string {
    try {
      rg::add_reasoning_node(db, r);
    } catch (const std::exception& e) {
      db.rollback();
      return e.what();
    }
    db.rollback();
    return "passed";
  };
  // The request starts with several invalid fields, and the steps below correct them one at a
  // time. Each message thus shows which check comes first. The kind is quoted as given, with its
  // blanks and capital.
  rg::NodeRequest r = node_req("no-run", " Fact ", "");
  EXPECT_EQ(fails(r), "unsupported reasoning node kind:  Fact ");
  r.kind = "premise";
  EXPECT_EQ(fails(r), "reasoning summary is required");
  r.summary = 5;
  EXPECT_EQ(fails(r), "reasoning summary must be a string");
  r.summary = "ok";
  r.confidence = 1.0000001;
  EXPECT_EQ(fails(r), "confidence must be between 0 and 1");
  // NaN compares false with every number, so a range check written as "below 0 or above 1" would
  // let it through. This case holds the check to a form that refuses it.
  r.confidence = std::nan("");
  EXPECT_EQ(fails(r), "confidence must be between 0 and 1");
  r.confidence = "abc";
  EXPECT_EQ(fails(r), "could not convert string to float: 'abc'");
  // Zero is the lower bound and is allowed, so the next message comes from the operation check.
  r.confidence = 0;
  r.operation = "";
  EXPECT_EQ(fails(r), "operation is required");
  r.operation = std::string(129, 'o');
  EXPECT_EQ(fails(r), "operation exceeds 128 characters");
  // Null means that no operation is given and skips the check, while the empty string above counts
  // as given and is refused.
  r.operation = nullptr;
  r.knowledge_refs = Value::array({"   "});
  // Field checks come before the run lookup: a blank premise fails first.
  EXPECT_EQ(fails(r), "premise nodes require a knowledge or evidence reference");
  r.evidence_record_ids = Value::array({"a", 1});
  EXPECT_EQ(fails(r), "evidence_record_ids values must be strings");
  // The request now passes all field checks, with a stored record as its reference, so the missing
  // run is reported for the first time.
  r.evidence_record_ids = Value::array({s.record_ids[0]});
  EXPECT_EQ(fails(r), "workspace run not found: no-run");
  r.run_id = s.run_id;
  r.knowledge_refs = Value::array({"kg:none"});
  EXPECT_EQ(fails(r), "knowledge node not found: kg:none");
  // One evidence record is enough for a premise; the knowledge list may then be empty.
  r.knowledge_refs = Value::array();
  EXPECT_EQ(fails(r), "passed");
  EXPECT_EQ(count(db, "reasoning_node"), 2);
}

TEST(ReasoningNodes, EdgesNumberPerRunAndRefuseBadEnds) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  rg::EdgeRequest r = edge_req(s.run_id, s.objective_id, " SUPPORTS ", s.question_id);
  const Value edge = rg::add_reasoning_edge(db, r);
  EXPECT_EQ(edge["relation"], "supports");
  EXPECT_EQ(edge["seq"], 1);
  EXPECT_EQ(edge["agent_id"], "agent-run");
  EXPECT_EQ(edge.size(), 9u);
  EXPECT_EQ(edge["edge_id"].get<std::string>().rfind("reason-edge:", 0), 0u);
  // Same triple: the uniqueness rule; reverse and other relations pass.
  EXPECT_THROW(rg::add_reasoning_edge(db, r), py::SqliteIntegrityError);
  // The first edge was never committed, so the rollback removes it as well. The next line adds it
  // again, again as number 1, which is why the two edges after it get 2 and 3.
  db.rollback();
  rg::add_reasoning_edge(db, r);
  EXPECT_EQ(rg::add_reasoning_edge(db, edge_req(s.run_id, s.question_id, "supports", s.objective_id))["seq"], 2);
  EXPECT_EQ(rg::add_reasoning_edge(db, edge_req(s.run_id, s.objective_id, "uses", s.question_id))["seq"], 3);
  db.commit();

  auto fails = [&](rg::EdgeRequest e) -> std::string {
    try {
      rg::add_reasoning_edge(db, e);
    } catch (const std::exception& ex) {
      db.rollback();
      return ex.what();
    }
    db.rollback();
    return "passed";
  };
  // This request has an unknown relation, equal ends, an unknown run and unknown nodes. The calls
  // that follow remove these one by one and so pin the order of the checks: relation,
  // self-reference, run, source node, target node.
  EXPECT_EQ(fails(edge_req("nope", "a", "likes", "a")), "unsupported reasoning relation: likes");
  EXPECT_EQ(fails(edge_req("nope", "a", "uses", "a")), "reasoning edges cannot be self-referential");
  EXPECT_EQ(fails(edge_req("nope", "a", "uses", "b")), "workspace run not found: nope");
  EXPECT_EQ(fails(edge_req(s.run_id, "a", "uses", "b")), "reasoning node not found: a");
  EXPECT_EQ(fails(edge_req(s.run_id, s.objective_id, "uses", "b")), "reasoning node not found: b");
  // End ids are not trimmed. With the extra blank the source differs from the target as text, so
  // it gets past the self-reference check and then fails the lookup.
  EXPECT_EQ(fails(edge_req(s.run_id, " " + s.objective_id, "tests", s.objective_id)),
            "reasoning node not found:  " + s.objective_id);
  {
    rg::NodeRequest other = node_req(s.other_run_id, "question");
    const Value n = rg::add_reasoning_node(db, other);
    // Closes the writer's transaction, so the rollback inside fails undoes no more than the
    // refused edge.
    db.commit();
    EXPECT_EQ(fails(edge_req(s.run_id, s.objective_id, "tests", n["node_id"])),
              "reasoning edges cannot cross runs, namespaces, or scopes");
  }
  EXPECT_EQ(count(db, "reasoning_edge"), 3);
}

// ---------------------------------------------------------------------------
// Status machine

enum class Support { None, SupportsEdge, OpposesEdge, OutgoingSupports, Evidence };

// One row of the table below. Each row gets a new node, so rows do not influence each other and no
// edge triple is used twice.
struct MoveCase {
  std::string kind;
  std::string from;  // reached from "open" by one move (none for "open")
  std::string to;
  // What the node gets before it is moved. An edge counts as support only if its relation is
  // "supports" and it points at the node; an opposing edge or one leaving the node does not help.
  // Evidence means a record id on the node itself.
  Support support;
  std::string expected;  // "" for success, else the message
};

TEST(ReasoningStatus, MovesAlongTheStatusMap) {
  // The rows show two rules together. Accepted and rejected lead only to superseded, and
  // superseded leads nowhere. Decision, inference and outcome nodes also need support to be
  // accepted, while hypothesis, question and objective nodes do not.
  const std::vector<MoveCase> cases = {
      {"hypothesis", "open", "open", Support::None, "invalid reasoning status transition: open -> open"},
      {"hypothesis", "open", "supported", Support::None, ""},
      {"hypothesis", "open", "challenged", Support::None, ""},
      {"hypothesis", "open", "rejected", Support::None, ""},
      {"hypothesis", "open", "superseded", Support::None, ""},
      {"hypothesis", "supported", "open", Support::None, "invalid reasoning status transition: supported -> open"},
      {"hypothesis", "supported", "supported", Support::None,
       "invalid reasoning status transition: supported -> supported"},
      {"hypothesis", "supported", "challenged", Support::None, ""},
      {"hypothesis", "challenged", "supported", Support::None, ""},
      {"hypothesis", "challenged", "accepted", Support::None, ""},
      {"hypothesis", "accepted", "rejected", Support::None, "invalid reasoning status transition: accepted -> rejected"},
      {"hypothesis", "accepted", "superseded", Support::None, ""},
      {"hypothesis", "rejected", "accepted", Support::None, "invalid reasoning status transition: rejected -> accepted"},
      {"hypothesis", "rejected", "superseded", Support::None, ""},
      {"hypothesis", "superseded", "open", Support::None, "invalid reasoning status transition: superseded -> open"},
      {"hypothesis", "superseded", "accepted", Support::None,
       "invalid reasoning status transition: superseded -> accepted"},
      {"premise", "open", "accepted", Support::Evidence, ""},
      {"question", "open", "accepted", Support::None, ""},
      {"objective", "open", "accepted", Support::None, ""},
      {"hypothesis", "open", "accepted", Support::None, ""},
      {"decision", "open", "accepted", Support::None, "accepted decision nodes require explicit support"},
      {"decision", "open", "accepted", Support::OpposesEdge, "accepted decision nodes require explicit support"},
      {"decision", "open", "accepted", Support::SupportsEdge, ""},
      {"decision", "supported", "accepted", Support::None, "accepted decision nodes require explicit support"},
      {"inference", "open", "accepted", Support::OutgoingSupports, "accepted inference nodes require explicit support"},
      {"inference", "open", "accepted", Support::SupportsEdge, ""},
      {"outcome", "open", "accepted", Support::Evidence, ""},
      {"outcome", "open", "accepted", Support::None, "accepted outcome nodes require explicit support"},
      // The status map is consulted before the support rule.
      {"decision", "superseded", "accepted", Support::None,
       "invalid reasoning status transition: superseded -> accepted"},
      {"decision", "open", "rejected", Support::None, ""},
  };
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.from + " -> " + c.to);
    rg::NodeRequest r = node_req(s.run_id, c.kind);
    // The premise row depends on this: a premise without a reference is already refused when it is
    // created, before any move could be tried.
    if (c.support == Support::Evidence) r.evidence_record_ids = Value::array({s.record_ids[0]});
    const std::string id = rg::add_reasoning_node(db, r)["node_id"].get<std::string>();
    if (c.support == Support::SupportsEdge) rg::add_reasoning_edge(db, edge_req(s.run_id, s.objective_id, "supports", id));
    if (c.support == Support::OpposesEdge) rg::add_reasoning_edge(db, edge_req(s.run_id, s.objective_id, "opposes", id));
    if (c.support == Support::OutgoingSupports)
      rg::add_reasoning_edge(db, edge_req(s.run_id, id, "supports", s.objective_id));
    if (c.from != "open") {
      // A decision without support cannot reach accepted, so the setup move itself would throw.
      // FAIL returns from the whole test and names the bad table row instead.
      if (c.from == "accepted" && c.kind == "decision") FAIL() << "case needs support to reach accepted";
      move(db, id, c.from);
    }
    // Commits the node, its edge and the setup move, so that the rollback after a refused move
    // undoes that move alone.
    db.commit();
    // Counted after the setup, so a refused move must leave exactly this number.
    const std::int64_t states = count(db, "reasoning_state");
    try {
      const Value state = move(db, id, c.to);
      db.commit();
      // Reached only if the move went through. A row that expects a message then fails here and
      // prints that message.
      EXPECT_EQ(c.expected, "");
      EXPECT_EQ(state["status"], c.to);
      // Creation wrote state 1. From open the tested move is state 2; for supported -> challenged
      // the setup move took 2, so the tested one is 3.
      EXPECT_EQ(state["seq"], c.from == "open" ? 2 : 3);
      EXPECT_EQ(rg::get_reasoning_node(db, id, true)["status"], c.to);
    } catch (const py::ValueError& e) {
      db.rollback();
      EXPECT_EQ(e.what(), c.expected);
      EXPECT_EQ(count(db, "reasoning_state"), states);  // a failing move leaves no row
    }
  }
}

TEST(ReasoningStatus, NormalisesStatusChecksReasonAndNumbersRows) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  const std::string id = rg::add_reasoning_node(db, node_req(s.run_id, "hypothesis"))["node_id"].get<std::string>();
  db.commit();
  EXPECT_EQ(error_of<py::ValueError>([&] { move(db, id, " Done "); }), "unsupported reasoning status:  Done ");
  db.rollback();
  // Both the node and the status are unknown, and the status is reported: the word is checked
  // before the node is looked up.
  EXPECT_EQ(error_of<py::ValueError>([&] { move(db, "missing", "nonsense"); }), "unsupported reasoning status: nonsense");
  db.rollback();
  EXPECT_EQ(error_of<py::KeyError>([&] { move(db, "missing", "accepted"); }), "reasoning node not found: missing");
  db.rollback();
  EXPECT_EQ(error_of<py::ValueError>([&] { move(db, id, "supported", " \t "); }), "transition reason is required");
  db.rollback();
  EXPECT_EQ(error_of<py::ValueError>([&] { move(db, id, "supported", std::string(2049, 'r')); }),
            "transition reason exceeds 2048 characters");
  db.rollback();
  EXPECT_EQ(error_of<py::TypeError>([&] { move(db, id, "supported", 5); }), "transition reason must be a string");
  db.rollback();
  const Value a = move(db, id, "  SUPPORTED ", "  because  ");
  // Exactly 2048 characters is still allowed. The move builds on the uncommitted one before it, as
  // both run in the same transaction.
  const Value b = move(db, id, "challenged", std::string(2048, 'r'));
  // Filled in by hand because the move helper has no way to pass an actor or a time.
  rg::TransitionRequest r;
  r.node_id = id;
  r.status = "accepted";
  r.actor = "someone";
  r.created_at = "t-given";
  const Value c = rg::transition_reasoning_node(db, r);
  db.commit();
  EXPECT_EQ(a["status"], "supported");
  EXPECT_EQ(a["reason"], "because");
  // A missing actor stays null here; it does not fall back to an agent id as it does when a node
  // is created.
  EXPECT_EQ(a["actor"], nullptr);
  EXPECT_EQ(c["created_at"], "t-given");
  EXPECT_EQ(c["actor"], "someone");
  const Value node = rg::get_reasoning_node(db, id, true);
  ASSERT_EQ(node["state_history"].size(), 4u);
  // The history starts with the creation row, so the three moves sit at positions 1 to 3 with seq
  // 2 to 4. Comparing whole values shows that the transition returns exactly what is read back
  // later.
  EXPECT_EQ(node["state_history"][1], a);
  EXPECT_EQ(node["state_history"][2], b);
  EXPECT_EQ(node["state_history"][3], c);
  EXPECT_EQ(c["seq"], 4);
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state_id", "node_id", "seq", "status", "reason", "actor", "created_at",
                                            "schema_version"}));
}

}  // namespace
