// Verifications (stored columns, checks in order, retries) and verified
// outcomes (links, edges, acceptance, refusals), and a writer killed in the
// middle of its transaction leaving nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include "tests/cpp/reasoning_graph/reasoning_graph_fixture.hpp"

namespace {

using namespace rgtest;

rg::VerificationRequest check(const Seeded& s, const std::string& subject, const std::string& verdict = "passed",
                              const std::string& ref = "pytest -k x") {
  rg::VerificationRequest r;
  r.run_id = s.run_id;
  r.subject_node_id = subject;
  r.check_kind = "test";
  r.check_ref = ref;
  r.verdict = verdict;
  r.summary = "ran it";
  return r;
}

std::string failure(Connection& db, const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    db.rollback();
    return e.what();
  }
  db.rollback();
  return "passed";
}

std::int64_t count(Connection& db, const std::string& table) {
  return db.execute("select count(*) from " + table).rows[0][0].as_int();
}

TEST(ReasoningVerification, StoresNormalisedRowAndReadsItBack) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  rg::VerificationRequest r = check(s, s.question_id);
  r.check_kind = "  REVIEW ";
  r.verdict = " Passed";
  r.check_ref = "  " + std::string(512, 'c') + "  ";
  r.result = "\u00e9";
  r.exit_code = -3;
  r.duration_ms = 5;
  r.knowledge_refs = Value::array({s.knowledge_id, s.knowledge_id});
  r.agent_id = "";
  const Value v = rg::record_reasoning_verification(db, r);
  db.commit();
  EXPECT_EQ(v["check_kind"], "review");
  EXPECT_EQ(v["verdict"], "passed");
  EXPECT_EQ(v["check_ref"].get<std::string>().size(), 512u);
  EXPECT_EQ(v["result_length"], 2);
  EXPECT_EQ(v["result_sha256"], py::sha256_hex("\u00e9"));
  EXPECT_EQ(v["exit_code"], -3);
  EXPECT_EQ(v["duration_ms"], 5.0);
  EXPECT_TRUE(v["duration_ms"].is_number_float());
  EXPECT_EQ(v["knowledge_refs"], Value::array({s.knowledge_id}));
  EXPECT_EQ(v["agent_id"], "agent-run");
  EXPECT_EQ(v["seq"], 1);
  EXPECT_EQ(v["superseded_by"], nullptr);
  EXPECT_EQ(v.size(), 21u);
  EXPECT_EQ(v["verification_id"].get<std::string>().rfind("reason-verify:", 0), 0u);

  // Empty result: the digest of zero bytes; no result: both null. One numbering per run.
  rg::VerificationRequest empty = check(s, s.objective_id);
  empty.result = "";
  empty.verification_id = "v-given";
  empty.created_at = "t-given";
  const Value e = rg::record_reasoning_verification(db, empty);
  EXPECT_EQ(e["result_sha256"], py::sha256_hex(""));
  EXPECT_EQ(e["result_length"], 0);
  EXPECT_EQ(e["verification_id"], "v-given");
  EXPECT_EQ(e["created_at"], "t-given");
  EXPECT_EQ(e["seq"], 2);
  const Value none = rg::record_reasoning_verification(db, check(s, s.objective_id));
  EXPECT_EQ(none["result_sha256"], nullptr);
  EXPECT_EQ(none["result_length"], nullptr);
  EXPECT_EQ(none["seq"], 3);
  db.commit();
}

TEST(ReasoningVerification, ChecksRunInOrderAndLeaveNoRow) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  const std::string other = [&] {
    rg::NodeRequest n;
    n.run_id = s.other_run_id;
    n.kind = "question";
    n.summary = "elsewhere";
    const std::string id = rg::add_reasoning_node(db, n)["node_id"].get<std::string>();
    db.commit();
    return id;
  }();
  auto fails = [&](const rg::VerificationRequest& r) {
    return failure(db, [&] { rg::record_reasoning_verification(db, r); });
  };
  rg::VerificationRequest r = check(s, s.question_id);
  r.run_id = "no-run";
  EXPECT_EQ(fails(r), "workspace run not found: no-run");
  r = check(s, "no-node");
  EXPECT_EQ(fails(r), "reasoning node not found: no-node");
  r = check(s, other);
  EXPECT_EQ(fails(r), "verification subject does not belong to this session");
  r = check(s, s.question_id);
  r.check_kind = " Lint ";
  EXPECT_EQ(fails(r), "unsupported verification check kind:  Lint ");
  r = check(s, s.question_id, "passed", std::string(513, 'c'));
  EXPECT_EQ(fails(r), "verification check_ref exceeds 512 characters");
  r = check(s, s.question_id, "maybe");
  EXPECT_EQ(fails(r), "unsupported verification verdict: maybe");
  r = check(s, s.question_id);
  r.summary = std::string(2049, 's');
  EXPECT_EQ(fails(r), "verification summary exceeds 2048 characters");
  r = check(s, s.question_id);
  r.result = 5;
  EXPECT_EQ(fails(r), "verification result must be a string");
  r = check(s, s.question_id);
  r.exit_code = true;
  EXPECT_EQ(fails(r), "verification exit_code must be an integer");
  r.exit_code = 1.0;
  EXPECT_EQ(fails(r), "verification exit_code must be an integer");
  r = check(s, s.question_id);
  r.duration_ms = false;
  EXPECT_EQ(fails(r), "verification duration_ms must be numeric");
  r.duration_ms = "5";
  EXPECT_EQ(fails(r), "verification duration_ms must be numeric");
  for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    r.duration_ms = bad;
    EXPECT_EQ(fails(r), "verification duration_ms must be finite and non-negative");
  }
  r.duration_ms = -0.0;
  EXPECT_EQ(fails(r), "passed");
  r = check(s, s.question_id);
  r.evidence_record_ids = Value::array({"rec:none"});
  EXPECT_EQ(fails(r), "evidence record not found: rec:none");
  r.evidence_record_ids = 5;
  EXPECT_EQ(fails(r), "'int' object is not iterable");
  r = check(s, s.question_id);
  r.knowledge_refs = Value::array({1});
  EXPECT_EQ(fails(r), "verification knowledge_refs values must be strings");
  r = check(s, s.question_id);
  r.retry_of = "  missing  ";
  EXPECT_EQ(fails(r), "reasoning verification not found: missing");
  r.retry_of = std::string(129, 'r');
  EXPECT_EQ(fails(r), "verification retry_of exceeds 128 characters");
  EXPECT_EQ(count(db, "reasoning_verification"), 0);
}

TEST(ReasoningVerification, RetriesKeepTheCheckIdentityAndHappenOnce) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  const Value first = rg::record_reasoning_verification(db, check(s, s.question_id, "failed"));
  db.commit();
  const std::string first_id = first["verification_id"].get<std::string>();
  auto retry = [&](rg::VerificationRequest r, const std::string& of) {
    r.retry_of = of;
    return failure(db, [&] { rg::record_reasoning_verification(db, r); });
  };
  EXPECT_EQ(retry(check(s, s.question_id, "passed", "other ref"), first_id),
            "verification retry must use the same subject and check identity");
  EXPECT_EQ(retry(check(s, s.objective_id), first_id), "verification retry must use the same subject and check identity");
  // A kind differing only in case and a reference only in surrounding spaces is the same check.
  rg::VerificationRequest same = check(s, s.question_id, "passed", "  pytest -k x ");
  same.check_kind = "TEST";
  same.retry_of = "  " + first_id + " ";
  const Value second = rg::record_reasoning_verification(db, same);
  db.commit();
  EXPECT_EQ(second["retry_of"], first_id);
  EXPECT_EQ(rg::get_reasoning_verification(db, first_id)["superseded_by"], second["verification_id"]);
  EXPECT_EQ(retry(check(s, s.question_id), first_id), "reasoning verification already has a retry");
  // A retry of the retry passes.
  EXPECT_EQ(retry(check(s, s.question_id), second["verification_id"].get<std::string>()), "passed");
}

// ---------------------------------------------------------------------------
// Verified outcomes

struct OutcomeFixture {
  FileStore fs;
  Seeded s{fs};
  Connection db = fs.raw();
  std::string verify(const std::string& subject, const std::string& verdict = "passed",
                     const std::string& ref = "pytest -k x", const std::string& retry_of = "") {
    rg::VerificationRequest r = check(s, subject, verdict, ref);
    if (!retry_of.empty()) r.retry_of = retry_of;
    const std::string id = rg::record_reasoning_verification(db, r)["verification_id"].get<std::string>();
    db.commit();
    return id;
  }
  rg::OutcomeRequest outcome(Value ids) {
    rg::OutcomeRequest r;
    r.run_id = s.run_id;
    r.summary = "it works";
    r.verification_ids = std::move(ids);
    return r;
  }
  std::string finalize_error(const rg::OutcomeRequest& r) {
    return failure(db, [&] { rg::finalize_verified_reasoning_outcome(db, r); });
  }
};

TEST(ReasoningOutcome, WritesLinksEdgesAndAcceptsInOneCall) {
  OutcomeFixture f;
  const std::string v1 = f.verify(f.s.question_id);
  const std::string v2 = f.verify(f.s.question_id, "passed", "second check");
  const std::string v3 = f.verify(f.s.objective_id, "passed", "third");
  rg::OutcomeRequest r = f.outcome(Value::array({" " + v1, v2, v1, "  ", v3}));
  r.supporting_node_ids = Value::array({f.s.objective_id});
  r.created_at = "t-outcome";
  const Value node = rg::finalize_verified_reasoning_outcome(f.db, r);
  f.db.commit();
  EXPECT_EQ(node["kind"], "outcome");
  EXPECT_EQ(node["status"], "accepted");
  EXPECT_EQ(node["verification_ids"], Value::array({v1, v2, v3}));
  ASSERT_EQ(node["state_history"].size(), 2u);
  EXPECT_EQ(node["state_history"][1]["reason"], "session outcome verified");
  EXPECT_EQ(node["state_history"][1]["actor"], nullptr);  // no agent given: the acceptance has no actor
  EXPECT_EQ(node["state_history"][0]["actor"], "agent-run");
  EXPECT_EQ(node["state_history"][0]["created_at"], "t-outcome");
  EXPECT_EQ(node["state_history"][1]["created_at"], "t-outcome");
  // Supporting ids first, then further subjects; one edge per node.
  std::vector<std::string> sources;
  for (const auto& row : f.db.execute("select src_node_id, relation from reasoning_edge where dst_node_id = ? order by seq",
                                      {node["node_id"].get<std::string>()})
                             .rows) {
    EXPECT_EQ(row[1].as_text(), "supports");
    sources.push_back(row[0].as_text());
  }
  EXPECT_EQ(sources, (std::vector<std::string>{f.s.objective_id, f.s.question_id}));
  EXPECT_EQ(f.db.execute("select seq from reasoning_outcome_verification where verification_id = ?", {v1})
                .rows[0][0]
                .as_int(),
            1);
}

TEST(ReasoningOutcome, RefusesAndLeavesNothing) {
  OutcomeFixture f;
  const std::string passed = f.verify(f.s.question_id);
  const std::string failed = f.verify(f.s.question_id, "failed", "f");
  const std::string retried = f.verify(f.s.objective_id, "passed", "r");
  const std::string retry = f.verify(f.s.objective_id, "passed", "r", retried);
  Value many = Value::array();
  for (int i = 0; i < 64; ++i) many.push_back(passed);
  EXPECT_EQ(f.finalize_error(f.outcome(many)), "passed");
  many.push_back(passed);
  EXPECT_EQ(f.finalize_error(f.outcome(many)), "verified outcomes support at most 64 verifications");
  EXPECT_EQ(f.finalize_error(f.outcome(Value::array({passed, 5}))), "verification_ids values must be strings");
  EXPECT_EQ(f.finalize_error(f.outcome(Value::array({" ", ""}))), "verified outcomes require at least one verification");
  EXPECT_EQ(f.finalize_error(f.outcome(Value::array({"nope"}))), "reasoning verification not found: nope");
  EXPECT_EQ(f.finalize_error(f.outcome(Value::array({failed}))), "verified outcomes require current passed verifications");
  EXPECT_EQ(f.finalize_error(f.outcome(Value::array({retried}))),
            "verified outcomes require current passed verifications");
  EXPECT_EQ(f.finalize_error(f.outcome(Value::array({retry}))), "passed");
  rg::OutcomeRequest other_run = f.outcome(Value::array({passed}));
  other_run.run_id = f.s.other_run_id;
  EXPECT_EQ(f.finalize_error(other_run), "reasoning verification does not belong to this session");
  rg::OutcomeRequest no_run = f.outcome(Value::array({passed}));
  no_run.run_id = "no-run";
  EXPECT_EQ(f.finalize_error(no_run), "reasoning verification does not belong to this session");
  rg::OutcomeRequest bad_support = f.outcome(Value::array({passed}));
  bad_support.supporting_node_ids = Value::array({"reason:none"});
  EXPECT_EQ(f.finalize_error(bad_support), "reasoning node not found: reason:none");
  rg::OutcomeRequest bad_summary = f.outcome(Value::array({passed}));
  bad_summary.summary = " ";
  EXPECT_EQ(f.finalize_error(bad_summary), "reasoning summary is required");
  // Every call was rolled back, the passing ones too: nothing of any remains.
  EXPECT_EQ(f.db.execute("select count(*) from reasoning_node where kind = 'outcome'").rows[0][0].as_int(), 0);
  EXPECT_EQ(count(f.db, "reasoning_outcome_verification"), 0);
  EXPECT_EQ(count(f.db, "reasoning_edge"), 0);
}

// A writer killed between its inserts and its caller's commit leaves no row:
// the child dies inside the outcome writer, after the node and edge inserts.
TEST(ReasoningOutcome, WriterKilledMidTransactionLeavesNothing) {
  OutcomeFixture f;
  const std::string v1 = f.verify(f.s.question_id);
  const std::int64_t nodes = count(f.db, "reasoning_node");
  const std::int64_t states = count(f.db, "reasoning_state");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Connection db(f.fs.path);
    db.execute("pragma foreign_keys=ON");
    sqlite3_create_function(
        db.handle(), "die_now", 0, SQLITE_UTF8, nullptr, [](sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); },
        nullptr, nullptr);
    db.execute("create temp trigger die_midway after insert on main.reasoning_outcome_verification "
               "begin select die_now(); end");
    try {
      rg::OutcomeRequest r = f.outcome(Value::array({v1}));
      rg::finalize_verified_reasoning_outcome(db, r);
      db.commit();
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  Connection db = f.fs.raw();
  EXPECT_EQ(count(db, "reasoning_node"), nodes);
  EXPECT_EQ(count(db, "reasoning_state"), states);
  EXPECT_EQ(count(db, "reasoning_edge"), 0);
  EXPECT_EQ(count(db, "reasoning_outcome_verification"), 0);
  // The database takes the same call afterwards.
  const Value node = rg::finalize_verified_reasoning_outcome(db, f.outcome(Value::array({v1})));
  db.commit();
  EXPECT_EQ(node["status"], "accepted");
}

}  // namespace
