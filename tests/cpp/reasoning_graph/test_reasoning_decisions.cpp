// Recorded retrieval decisions and the ledger readers: a decision recorded,
// read back and re-checked against its records after they change; the
// candidate pool and field checks with their messages and order; paged
// reads of verifications and decisions; the run ledger view; the store's
// recorded-retrieval methods (whole-or-nothing, retry on a locked database).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/reasoning_graph/reasoning_graph_fixture.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/reasoning_graph/decisions.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"
#include "vesk_runtime/reasoning_graph/read.hpp"
#include "vesk_runtime/retrieval_policy.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace py = vesk::py;
namespace rg = vesk::reasoning_graph;
namespace rp = vesk::retrieval_policy;
using py::Value;
using vesk::sqlite::Connection;
using vesk::storage::SQLiteStore;

// Builds retrieval recordings that are valid in every part, then records them as they are or
// spoils one part and checks the refusal. Ledger owns a store with one run in it; recording()
// calls pool(), which writes the records to the database and derives ranks, scores and digests
// from them, and fingerprint() ties the pool together. Ledger::record calls the ledger function on
// a store connection and commits, while the retry and rollback tests go through the store's own
// method. Since recording() writes to the database, it has to be called before a test locks it.
// Each test has its own Ledger, so sequence numbers start at 1.
std::string payload_of(const std::string& id, const std::string& text) {
  return "{\"id\":\"" + id + "\",\"text\":\"" + text + "\"}";
}

struct Ledger {
  SQLiteStore store;
  std::string run_id;
  std::string ns = "tests.reasoning";
  std::string scope = "thread";

  // The default is a database in memory. The retry test passes a file path and a pool size of 1
  // instead.
  explicit Ledger(const std::string& path = ":memory:", std::optional<std::int64_t> pool_size = std::nullopt)
      : store(path, pool_size) {
    vesk::workspace::RunRequest run;
    run.ns = ns;
    run.scope = scope;
    run.agent_id = "agent-1";
    // The run id comes back from the store, since the request does not set one.
    run_id = store.create_workspace_run(run)["run_id"].get<std::string>();
  }

  // Passes on whatever the callback returns, which is why callbacks without a result end in
  // "return 0".
  template <class F>
  decltype(auto) db(F&& fn) {
    return store.with_connection(std::forward<F>(fn));
  }

  void put_record(const std::string& id, const std::string& text, const std::string& record_ns,
                  const std::string& record_scope) {
    db([&](Connection& c) {
      // Replaces the row when the id exists, so a later call can change the text, namespace or
      // scope of a recorded record.
      c.execute(
          "insert or replace into ir_records (id, kind, ns, scope, status, conf, t0, t1, created_at, updated_at, "
          "payload_json) values (?, 'CLAIM', ?, ?, 'active', 1.0, null, null, 't', 't', ?)",
          {id, record_ns, record_scope, payload_of(id, text)});
      c.commit();
      return 0;
    });
  }
  void put_record(const std::string& id, const std::string& text = "v1") { put_record(id, text, ns, scope); }

  // A valid pool of n records "r001".., each found by the sql leg at its rank.
  std::vector<rg::ReasoningRetrievalCandidate> pool(int n, int budget) {
    std::vector<rg::ReasoningRetrievalCandidate> out;
    for (int r = 1; r <= n; ++r) {
      char id[16];
      // The zero padding makes the order of the ids as text equal to the rank order, so a tie on
      // score, which puts the smaller id first, would not upset the pool.
      std::snprintf(id, sizeof id, "r%03d", r);
      // Also resets a record of that id to text "v1" in the run's own namespace and scope.
      put_record(id);
      rg::ReasoningRetrievalCandidate c;
      c.record_id = id;
      c.rank = r;
      // The contribution falls with the rank: rank 1 gives 1/61 and rank 2 gives 1/62, so the
      // scores come out in descending order.
      c.score = rp::rank_normalized_contribution(r);
      // The selection has to be the front of the ranking: a budget of 3 selects ranks 1 to 3.
      c.selected = r <= budget;
      Value sources = Value::object();
      // With a single source the sum of contributions equals the score, as the policy check
      // demands.
      sources["sql"] = rp::rank_normalized_contribution(r);
      c.sources = sources;
      // Hashes the same text that put_record stored just above; with another text the recording
      // would be refused as changed.
      c.record_sha256 = py::sha256_hex(payload_of(id, "v1"));
      c.reasons = Value::array({"lexical_score"});
      out.push_back(std::move(c));
    }
    return out;
  }

  // Covers record id, score and sources only. A test that changes one of these in a whole pool has
  // to compute the fingerprint again, while a change to the reasons alone does not alter it.
  static std::string fingerprint(const std::vector<rg::ReasoningRetrievalCandidate>& pool) {
    std::vector<rp::FingerprintCandidate> lines;
    for (const auto& c : pool) {
      rp::SourceContributions sources;
      for (auto it = c.sources.begin(); it != c.sources.end(); ++it) sources.emplace_back(it.key(), it.value().get<double>());
      lines.push_back({c.record_id.get<std::string>(), c.score.get<double>(), sources});
    }
    return rp::candidate_set_fingerprint(lines);
  }

  rg::RetrievalRecording recording(int n = 5, int budget = 3) {
    rg::RetrievalRecording r;
    r.run_id = run_id;
    // The surrounding blanks are deliberate: the stored summary and query digest must be those of
    // the trimmed text.
    r.query = "  Which records mention Ada?  ";
    r.normalized_query = "which records mention ada";
    r.filter_predicate = nullptr;
    r.filter_subject = nullptr;
    r.filter_object_text = nullptr;
    r.leg_limits = Value::object();
    // Only the sql leg is given a limit, so the other two legs must read back as null.
    r.leg_limits["sql"] = 10;
    r.mode = "hybrid";
    r.intent = "hybrid";
    r.budget = budget;
    r.graph_hops = 1;
    r.semantic_graph_seeding = false;
    r.semantic_backend = "vesk";
    r.semantic_adapter = "local-hash";
    r.embedding_model = "hash-embedding";
    r.embedding_dimension = 64;
    r.embedding_revision = nullptr;
    // Kept in a local so that the fingerprint and the recorded candidates come from the same pool.
    const auto candidates = pool(n, budget);
    r.candidate_set_sha256 = fingerprint(candidates);
    // The list holds optionals, which lets a test put an empty slot in it to stand for an item of
    // the wrong type.
    for (const auto& c : candidates) r.candidates.emplace_back(c);
    // The total equals the pool size, so candidates_truncated has to be false.
    r.total_candidates = n;
    r.candidates_truncated = false;
    r.leg_latency_ms = Value::object();
    r.leg_latency_ms["sql"] = 1.5;
    // An integer on purpose: the total must read back as the float 2.0.
    r.total_latency_ms = 2;
    return r;
  }

  Value record(const rg::RetrievalRecording& r) {
    return db([&](Connection& c) {
      Value out = rg::record_reasoning_retrieval(c, r);
      // Reached only when the write did not throw, so a refused recording is never committed here.
      c.commit();
      return out;
    });
  }

  std::int64_t count(const char* table) {
    // The table name is pasted into the statement because SQL cannot bind a name as a parameter;
    // callers pass literals.
    return db([&](Connection& c) { return c.execute(std::string("select count(*) from ") + table).rows[0][0].as_int(); });
  }
};

template <class E>
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    // An exception of the wrong kind is returned as text with its class name, so the caller's
    // comparison fails and shows what was thrown. No test failure is raised here, unlike in the
    // fixture's function of the same name.
    return std::string("wrong kind: ") + vesk::py::exception_class_name(e) + ": " + e.what();
  }
  return "no error";
}

TEST(ReasoningDecisions, RecordedDecisionReadsBackAndTracksItsRecords) {
  Ledger l;
  const Value got = l.record(l.recording(5, 3));
  EXPECT_EQ(got["seq"], 1);
  EXPECT_EQ(got["budget"], 3);
  EXPECT_EQ(got["total_candidates"], 5);
  EXPECT_EQ(got["recorded_candidates"], 5);
  EXPECT_EQ(got["selected_count"], 3);
  EXPECT_EQ(got["candidates_truncated"], false);
  EXPECT_EQ(got["semantic_graph_seeding"], false);
  EXPECT_EQ(got["planner"], "retrieval-planner/1");
  EXPECT_EQ(got["policy"], "reciprocal-rank-fusion/2");
  EXPECT_EQ(got["policy_fingerprint"], rp::FUSION_POLICY_FINGERPRINT());
  EXPECT_EQ(got["query_sha256"], py::sha256_hex("Which records mention Ada?"));
  // The three legs come back in a fixed order, with null for those the caller did not limit.
  EXPECT_EQ(py::compact_json(got["leg_limits"]), R"({"sql":10,"vector":null,"graph":null})");
  EXPECT_EQ(py::compact_json(got["latency_ms"]), R"({"sql":1.5,"vector":null,"graph":null,"total":2.0})");
  EXPECT_EQ(py::compact_json(got["filters"]),
            R"({"ids":[],"kinds":[],"namespace":"tests.reasoning","scope":"thread","predicate":null,)"
            R"("subject":null,"object_text":null})");
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(got["candidates"].size(), 5u);
  std::vector<std::string> keys;
  for (auto it = got["candidates"][0].begin(); it != got["candidates"][0].end(); ++it) keys.push_back(it.key());
  // Compares the keys as a list, so their order counts as well as their names.
  EXPECT_EQ(py::compact_json(Value(keys)),
            R"(["candidate_id","retrieval_id","record_id","record_namespace","record_scope","record_sha256",)"
            R"("record_integrity","rank","score","selected","sources","reason_codes","disposition_reason",)"
            R"("created_at","schema_version"])");
  for (int i = 0; i < 5; ++i) {
    const Value& c = got["candidates"][i];
    EXPECT_EQ(c["rank"], i + 1);
    // With a budget of 3, indexes 0 to 2, which are ranks 1 to 3, are the selected ones.
    EXPECT_EQ(c["selected"], i < 3);
    EXPECT_EQ(c["record_integrity"], "current");
    EXPECT_EQ(c["disposition_reason"], i < 3 ? "selected within budget" : "below ranked cutoff");
  }
  // The decision node is accepted and cites the selected records in rank order.
  const Value decision = l.db([&](Connection& c) { return rg::get_reasoning_node(c, got["decision_node_id"], true); });
  EXPECT_EQ(decision["status"], "accepted");
  EXPECT_EQ(decision["summary"], "Selected 3 of 5 ranked retrieval candidates using reciprocal-rank-fusion/2.");
  EXPECT_EQ(py::compact_json(decision["evidence_record_ids"]), R"(["r001","r002","r003"])");
  // The node starts out open, so the last entry of its history is the change to accepted.
  EXPECT_EQ(decision["state_history"].back()["reason"], "retrieval policy executed");
  const Value question = l.db([&](Connection& c) { return rg::get_reasoning_node(c, got["query_node_id"], true); });
  EXPECT_EQ(question["summary"], "Which records mention Ada?");
  EXPECT_EQ(question["operation"], "retrieval:hybrid");
  EXPECT_EQ(question["status"], "open");

  // One record rewritten, one moved to another scope, one deleted.
  l.put_record("r002", "v2");
  // The text stays "v1", so the digest still matches and only the new scope can explain the
  // changed state.
  l.put_record("r003", "v1", l.ns, "elsewhere");
  l.db([&](Connection& c) {
    c.execute("delete from ir_records where id = 'r004'");
    c.commit();
    return 0;
  });
  const Value again = l.store.reasoning_retrieval(got["retrieval_id"]);
  std::vector<std::string> states;
  for (const Value& c : again["candidates"]) states.push_back(c["record_integrity"].get<std::string>());
  // One entry per rank: r001 untouched, r002 rewritten, r003 moved, r004 deleted and r005
  // untouched.
  EXPECT_EQ(states, (std::vector<std::string>{"current", "content_changed", "boundary_changed", "missing", "current"}));
  // Writing the record back as it was makes it current again.
  l.put_record("r002", "v1");
  // Shows that the state is worked out at each read from the record as it is now, and does not
  // stick once a mismatch was seen.
  EXPECT_EQ(l.store.reasoning_retrieval(got["retrieval_id"])["candidates"][1]["record_integrity"], "current");
  // The stored pool is closed.
  const std::string late = l.db([&](Connection& c) {
    return error_of<py::SqliteIntegrityError>([&] {
      // The row continues the ranking with 6 and carries the right digest for an existing record,
      // so the refusal comes from the closed pool and not from a malformed value.
      c.execute(
          "insert into reasoning_retrieval_candidate (candidate_id, retrieval_id, record_id, record_ns, "
          "record_scope, record_sha256, rank, score, selected, sources_json, reasons_json, disposition_reason, "
          "created_at) values ('x', ?, 'r005', ?, ?, ?, 6, 0.1, 0, '{}', '[]', 'below ranked cutoff', 't')",
          {got["retrieval_id"].get<std::string>(), l.ns, l.scope, py::sha256_hex(payload_of("r005", "v1"))});
    });
  });
  EXPECT_EQ(late, "reasoning retrieval is finalized");
}

TEST(ReasoningDecisions, StoredRowsFollowTheWriteRules) {
  Ledger l;
  rg::RetrievalRecording r = l.recording(2, 2);
  r.leg_latency_ms = Value::object();
  // The latency is handed in under "chroma" but must be reported under "vector".
  r.leg_latency_ms["chroma"] = 7.5;
  r.leg_limits = Value::object();
  r.leg_limits["graph"] = 20;
  // The mode is trimmed and lowered before it is stored.
  r.mode = " Mix ";
  // Sources out of name order are stored sorted; repeated reasons kept.
  auto& first = *r.candidates[0];
  Value sources = Value::object();
  // Inserted before "sql" so that the stored text shows the sorting.
  sources["vector"] = rp::rank_normalized_contribution(2);
  sources["sql"] = rp::rank_normalized_contribution(1);
  first.sources = sources;
  // The score has to be the sum of both contributions, 1/61 + 1/62, or about 0.0325. It stays
  // above the second candidate's 1/62, so the order still holds.
  first.score = rp::fusion_score(rp::SourceContributions{{"vector", 1.0 / 62}, {"sql", 1.0 / 61}});
  first.reasons = Value::array({"token_hits", "token_hits", "matched_id"});
  std::vector<rg::ReasoningRetrievalCandidate> plain;
  for (const auto& c : r.candidates) plain.push_back(*c);
  // The score and sources of the first candidate changed, so the fingerprint made by recording()
  // no longer fits.
  r.candidate_set_sha256 = Ledger::fingerprint(plain);
  const Value got = l.record(r);
  EXPECT_EQ(got["mode"], "mix");
  EXPECT_EQ(got["latency_ms"]["vector"], 7.5);
  // The new limits object replaced the one with sql, so sql is null here and only graph is set.
  EXPECT_EQ(py::compact_json(got["leg_limits"]), R"({"sql":null,"vector":null,"graph":20})");
  // Reads the table itself, since the point is how the text is stored and not how the reader
  // presents it.
  const auto row = l.db([&](Connection& c) {
    return c.execute("select sources_json, reasons_json from reasoning_retrieval_candidate where rank = 1").rows[0];
  });
  EXPECT_EQ(row[0].as_text(), R"({"sql":0.01639344262295082,"vector":0.016129032258064516})");
  EXPECT_EQ(row[1].as_text(), R"(["token_hits","token_hits","matched_id"])");
  // A second decision takes the next number, and both questions hang off the objective when there is one.
  const Value second = l.record(l.recording(0, 1));
  EXPECT_EQ(second["seq"], 2);
  // An empty pool is a valid decision: nothing is selected, although the budget is 1.
  EXPECT_EQ(second["selected_count"], 0);
  EXPECT_EQ(second["candidates"].size(), 0u);
}

// Each case changes a valid recording of 5 candidates (budget 3) and names
// the error kind and message that must decide.
struct Case {
  const char* name;
  // Receives a valid recording and spoils it in place; whatever it leaves alone stays valid.
  std::function<void(rg::RetrievalRecording&)> change;
  // The class name of the exception, so that a KeyError and a ValueError with the same text would
  // still differ.
  const char* kind;
  std::string message;
};

void expect_refused(Ledger& l, const Case& c) {
  // Each case starts from a fresh recording, so changes do not add up. Building it also writes
  // r001 to r005 back in their first form.
  rg::RetrievalRecording r = l.recording(5, 3);
  c.change(r);
  // Stays "none" when nothing is thrown, which then fails the comparison of kinds with an empty
  // message.
  std::string kind = "none", message;
  try {
    l.record(r);
  } catch (const std::exception& e) {
    kind = vesk::py::exception_class_name(e);
    message = e.what();
  }
  EXPECT_EQ(kind, c.kind) << c.name << ": " << message;
  EXPECT_EQ(message, c.message) << c.name;
}

// The index is checked but the optional is not, so a case must not use this on a slot it has
// emptied.
rg::ReasoningRetrievalCandidate& at(rg::RetrievalRecording& r, std::size_t i) { return *r.candidates.at(i); }

TEST(ReasoningDecisions, CandidatePoolChecksInOrder) {
  Ledger l;
  // This record exists, so the case that names it is refused for its namespace and not as missing.
  l.put_record("foreign", "v1", "other.ns", "thread");
  // Several cases break two rules at once to pin which is checked first: "total below pool" also
  // empties a slot, yet the total must be reported. Changes to ids, scores or sources leave the
  // fingerprint stale as well, so their messages show that the candidates are checked before it.
  // Limits are tested from both sides where it matters: a score of 1000001 fails the bound, while
  // 1000000 passes it and fails against the sum of its sources. A source of 1/60 is refused
  // because rank 1 gives 1/61.
  const std::vector<Case> cases = {
      {"129 items", [](rg::RetrievalRecording& r) { r.candidates.resize(129, std::nullopt); r.total_candidates = 200; },
       "ValueError", "reasoning retrieval supports at most 128 candidates"},
      {"total below pool (before item types)",
       [](rg::RetrievalRecording& r) { r.candidates[1] = std::nullopt; r.total_candidates = 2; r.candidates_truncated = false; },
       "ValueError", "total_candidates cannot be smaller than the recorded pool"},
      {"not a candidate (before ranks)", [](rg::RetrievalRecording& r) { r.candidates[1] = std::nullopt; at(r, 0).rank = 7; },
       "TypeError", "retrieval candidates must be ReasoningRetrievalCandidate values"},
      {"ranks out of order", [](rg::RetrievalRecording& r) { at(r, 0).rank = 2; at(r, 1).rank = 1; },
       "ValueError", "retrieval candidate ranks must be contiguous and ordered"},
      {"pool shorter than the selection",
       [](rg::RetrievalRecording& r) { r.candidates.resize(2); r.total_candidates = 10; r.candidates_truncated = true; },
       "ValueError", "recorded candidates must include every selected result"},
      {"selection not the prefix", [](rg::RetrievalRecording& r) { at(r, 2).selected = false; at(r, 3).selected = true; },
       "ValueError", "selected candidates must be the ranked budget prefix"},
      {"rank 1.0 passes the list test, fails the kind test", [](rg::RetrievalRecording& r) { at(r, 0).rank = 1.0; },
       "TypeError", "retrieval candidate rank must be an integer"},
      {"selected 1", [](rg::RetrievalRecording& r) { at(r, 0).selected = 1; },
       "TypeError", "retrieval candidate selected must be a boolean"},
      {"record id not text", [](rg::RetrievalRecording& r) { at(r, 1).record_id = 5; },
       "TypeError", "candidate record_id must be a string"},
      {"record id blank", [](rg::RetrievalRecording& r) { at(r, 1).record_id = "  "; },
       "ValueError", "candidate record_id is required"},
      {"duplicate record", [](rg::RetrievalRecording& r) { at(r, 2).record_id = "r001"; },
       "ValueError", "duplicate retrieval candidate: r001"},
      {"missing record", [](rg::RetrievalRecording& r) { at(r, 1).record_id = "nope"; },
       "KeyError", "retrieval candidate record not found: nope"},
      {"record with surrounding blanks is another id", [](rg::RetrievalRecording& r) { at(r, 1).record_id = " r002"; },
       "KeyError", "retrieval candidate record not found:  r002"},
      {"record of another namespace", [](rg::RetrievalRecording& r) { at(r, 1).record_id = "foreign"; },
       "ValueError", "retrieval candidate crosses namespace or scope: foreign"},
      {"upper-case digest",
       [](rg::RetrievalRecording& r) { at(r, 0).record_sha256 = py::upper(at(r, 0).record_sha256.get<std::string>()); },
       "ValueError", "candidate record_sha256 must be a lowercase SHA-256 digest"},
      {"digest of other content", [](rg::RetrievalRecording& r) { at(r, 0).record_sha256 = py::sha256_hex("other"); },
       "ValueError", "retrieval candidate changed before recording: r001"},
      {"score not numeric", [](rg::RetrievalRecording& r) { at(r, 0).score = true; },
       "TypeError", "retrieval candidate score must be numeric"},
      {"score too large", [](rg::RetrievalRecording& r) { at(r, 0).score = 1000001; },
       "ValueError", "retrieval candidate score must be finite"},
      {"score 1000000 fails the policy sum", [](rg::RetrievalRecording& r) { at(r, 0).score = 1000000; },
       "ValueError", "retrieval candidate score does not match the pinned policy"},
      {"no sources", [](rg::RetrievalRecording& r) { at(r, 0).sources = Value::object(); },
       "ValueError", "retrieval candidates require at least one score source"},
      {"five sources",
       [](rg::RetrievalRecording& r) {
         // The pool already has "sql", which is overwritten, so the four added keys make five
         // sources.
         for (const char* k : {"sql", "vector", "graph", "chroma", "other"}) at(r, 0).sources[k] = 1.0 / 61;
       },
       "ValueError", "retrieval candidate has too many score sources"},
      {"unknown source", [](rg::RetrievalRecording& r) { at(r, 0).sources = Value::object({{"bm25", 1.0 / 61}}); },
       "ValueError", "unsupported retrieval score source: bm25"},
      {"source boolean", [](rg::RetrievalRecording& r) { at(r, 0).sources = Value::object({{"sql", true}}); },
       "TypeError", "retrieval source scores must be numeric"},
      {"source 1/60", [](rg::RetrievalRecording& r) { at(r, 0).sources = Value::object({{"sql", 1.0 / 60}}); },
       "ValueError", "retrieval source contribution is outside the pinned policy"},
      {"score off by 2e-12", [](rg::RetrievalRecording& r) { at(r, 0).score = 1.0 / 61 + 2e-12; },
       "ValueError", "retrieval candidate score does not match the pinned policy"},
      {"33 reasons", [](rg::RetrievalRecording& r) { at(r, 0).reasons = Value::array(); for (int i = 0; i < 33; ++i) at(r, 0).reasons.push_back("token_hits"); },
       "ValueError", "retrieval candidates support at most 32 reasons"},
      {"unknown reason", [](rg::RetrievalRecording& r) { at(r, 4).reasons = Value::array({"token_hits", "vibes"}); },
       "ValueError", "unsupported retrieval reason code: vibes"},
      {"pool against the pinned order",
       [](rg::RetrievalRecording& r) {
         // Equal scores must put the smaller record id first.
         for (int i : {0, 1}) {
           // Both candidates get the score of rank 1 and a matching source, so only the record id
           // can decide their order.
           at(r, i).score = 1.0 / 61;
           at(r, i).sources = Value::object({{"sql", 1.0 / 61}});
         }
         // Now r002 stands at rank 1 and r001 at rank 2, against the rule for ties.
         std::swap(at(r, 0).record_id, at(r, 1).record_id);
         // The digests move along with the ids; otherwise the digest check would refuse the pool
         // before its order was looked at.
         std::swap(at(r, 0).record_sha256, at(r, 1).record_sha256);
       },
       "ValueError", "retrieval candidates do not match the pinned policy order"},
  };
  for (const Case& c : cases) expect_refused(l, c);
  // All cases share one ledger, so a row left behind by one of them would show up here.
  EXPECT_EQ(l.count("reasoning_retrieval"), 0);
  EXPECT_EQ(l.count("reasoning_node"), 0);
}

TEST(ReasoningDecisions, FieldChecksInOrder) {
  Ledger l;
  // The first case has both an unknown run and a budget of 0, and the run must be reported. For
  // several bad entries the order of insertion does not decide: "chroma" is named although "zeta"
  // was put in first, and the sql limit of 0 is reported before the vector limit of 2.5. A mode is
  // trimmed before it is compared, but its message quotes the text as given. A policy is not
  // trimmed, so a trailing blank is enough to refuse it.
  const std::vector<Case> cases = {
      {"missing run before a bad budget", [](rg::RetrievalRecording& r) { r.run_id = "ws:none"; r.budget = 0; },
       "KeyError", "workspace run not found: ws:none"},
      {"blank query", [](rg::RetrievalRecording& r) { r.query = " \t"; }, "ValueError", "retrieval query is required"},
      {"normalized query too long", [](rg::RetrievalRecording& r) { r.normalized_query = std::string(4097, 'x'); },
       "ValueError", "normalized retrieval query exceeds 4096 characters"},
      {"65 filter ids",
       [](rg::RetrievalRecording& r) { for (int i = 0; i < 65; ++i) r.filter_ids.push_back("id" + std::to_string(i)); },
       "ValueError", "retrieval filter list exceeds its bounded plan limit"},
      {"filter ids not iterable", [](rg::RetrievalRecording& r) { r.filter_ids_error = "'int' object is not iterable"; },
       "TypeError", "'int' object is not iterable"},
      {"mode outside the set", [](rg::RetrievalRecording& r) { r.mode = " Structured "; },
       "ValueError", "unsupported retrieval mode:  Structured "},
      {"budget boolean", [](rg::RetrievalRecording& r) { r.budget = true; },
       "TypeError", "reasoning retrieval budget must be an integer"},
      {"budget 65", [](rg::RetrievalRecording& r) { r.budget = 65; }, "ValueError", "reasoning retrieval budget must be between 1 and 64"},
      {"graph hops 4", [](rg::RetrievalRecording& r) { r.graph_hops = 4; },
       "ValueError", "reasoning retrieval graph_hops must be between 0 and 3"},
      {"seeding 1", [](rg::RetrievalRecording& r) { r.semantic_graph_seeding = 1; },
       "TypeError", "semantic_graph_seeding must be a boolean"},
      {"leg chroma", [](rg::RetrievalRecording& r) { r.leg_limits = Value::object({{"zeta", 1}, {"chroma", 1}}); },
       "ValueError", "unsupported retrieval leg: chroma"},
      {"leg limit 10.0", [](rg::RetrievalRecording& r) { r.leg_limits = Value::object({{"sql", 10.0}}); },
       "TypeError", "retrieval leg limits must be integers"},
      {"sql 0 before vector 2.5", [](rg::RetrievalRecording& r) { r.leg_limits = Value::object({{"vector", 2.5}, {"sql", 0}}); },
       "ValueError", "retrieval leg limits must be between 1 and 4096"},
      {"policy with a blank", [](rg::RetrievalRecording& r) { r.policy = "reciprocal-rank-fusion/2 "; },
       "ValueError", "unsupported retrieval policy: reciprocal-rank-fusion/2 "},
      {"backend", [](rg::RetrievalRecording& r) { r.semantic_backend = "faiss"; },
       "ValueError", "semantic backend must be 'vesk' or 'chroma'"},
      {"dimension", [](rg::RetrievalRecording& r) { r.embedding_dimension = 1000001; },
       "ValueError", "embedding_dimension must be between 1 and 1000000"},
      {"total negative", [](rg::RetrievalRecording& r) { r.total_candidates = -1; }, "ValueError", "total_candidates must be non-negative"},
      {"truncated 0", [](rg::RetrievalRecording& r) { r.candidates_truncated = 0; }, "TypeError", "candidates_truncated must be a boolean"},
      {"digest of 63", [](rg::RetrievalRecording& r) { r.candidate_set_sha256 = std::string(63, 'a'); },
       "ValueError", "candidate_set_sha256 must be a lowercase SHA-256 digest"},
      {"truncated while whole", [](rg::RetrievalRecording& r) { r.candidates_truncated = true; },
       "ValueError", "candidates_truncated does not match the recorded pool"},
      {"fingerprint of another pool", [](rg::RetrievalRecording& r) { r.candidate_set_sha256 = py::sha256_hex(""); },
       "ValueError", "candidate_set_sha256 does not match the recorded pool"},
      {"latency source", [](rg::RetrievalRecording& r) { r.leg_latency_ms = Value::object({{"web", 1}}); },
       "ValueError", "unsupported retrieval latency source: web"},
      {"graph latency above a day", [](rg::RetrievalRecording& r) { r.leg_latency_ms = Value::object({{"graph", 86400000.5}}); },
       "ValueError", "graph_latency_ms must be a finite non-negative duration"},
      {"sql latency boolean", [](rg::RetrievalRecording& r) { r.leg_latency_ms = Value::object({{"sql", true}}); },
       "TypeError", "sql_latency_ms must be numeric"},
      {"total latency null", [](rg::RetrievalRecording& r) { r.total_latency_ms = nullptr; }, "ValueError", "total_latency_ms is required"},
  };
  for (const Case& c : cases) expect_refused(l, c);
  EXPECT_EQ(l.count("reasoning_retrieval"), 0);
}

TEST(ReasoningDecisions, TruncatedPoolKeepsTheCallersDigest) {
  Ledger l;
  rg::RetrievalRecording r = l.recording(5, 3);
  // Ten were found and five are recorded, so the flag on the next line has to be true; the two are
  // checked against each other.
  r.total_candidates = 10;
  r.candidates_truncated = true;
  // Well formed but unrelated to the pool. A whole pool would be refused with it; for a truncated
  // one the digest cannot be recomputed from the recorded part, so it is stored as given.
  r.candidate_set_sha256 = std::string(64, 'a');
  const Value got = l.record(r);
  EXPECT_EQ(got["candidates_truncated"], true);
  EXPECT_EQ(got["candidate_set_sha256"], std::string(64, 'a'));
  EXPECT_EQ(got["recorded_candidates"], 5);
}

TEST(ReasoningDecisions, RetrievalListsPageByCursor) {
  Ledger l;
  std::vector<std::string> ids;
  // Each decision uses the same single record, so the four differ in their ids and sequence
  // numbers.
  for (int i = 0; i < 4; ++i) ids.push_back(l.record(l.recording(1, 1))["retrieval_id"].get<std::string>());
  // The cursor is exclusive: after the second decision, a page of two holds the third and the
  // fourth.
  const Value page = l.store.reasoning_retrievals(l.run_id, 2, ids[1]);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["retrieval_id"], ids[2]);
  EXPECT_EQ(page[1]["retrieval_id"], ids[3]);
  // Candidates are left out of lists unless the fourth argument asks for them, as two lines below.
  EXPECT_FALSE(page[0].contains("candidates"));
  EXPECT_EQ(l.store.reasoning_retrievals(l.run_id, 100, nullptr, true)[0]["candidates"].size(), 1u);
  // A cursor at the last decision gives an empty page and not an error; only an unknown cursor is
  // refused, as further down.
  EXPECT_EQ(l.store.reasoning_retrievals(l.run_id, 100, ids[3]).size(), 0u);
  EXPECT_EQ(l.store.reasoning_retrievals(l.run_id, true).size(), 1u);  // a boolean compares as 1
  // A float is accepted as a limit when it is a whole number; 5.5 below lies within the range and
  // is still refused.
  EXPECT_EQ(l.store.reasoning_retrievals(l.run_id, 2.0).size(), 2u);
  const std::string range = "reasoning retrieval limit must be between 1 and 100";
  // Covers one step outside each end, a boolean that compares as 0, and a fraction.
  for (const Value& bad : {Value(0), Value(101), Value(false), Value(5.5)}) {
    EXPECT_EQ(error_of<py::ValueError>([&] { l.store.reasoning_retrievals(l.run_id, bad); }), range) << bad.dump();
  }
  EXPECT_EQ(error_of<py::TypeError>([&] { l.store.reasoning_retrievals(l.run_id, "5"); }),
            "'<=' not supported between instances of 'int' and 'str'");
  // The limit of 0 is wrong as well, so this also pins that the run is looked up first.
  EXPECT_EQ(error_of<py::KeyError>([&] { l.store.reasoning_retrievals("ws:none", 0); }),
            "workspace run not found: ws:none");
  EXPECT_EQ(error_of<py::KeyError>([&] { l.store.reasoning_retrievals(l.run_id, 10, "nope"); }),
            "reasoning retrieval cursor not found: nope");
  EXPECT_EQ(error_of<py::KeyError>([&] { l.store.reasoning_retrieval("nope"); }),
            "reasoning retrieval not found: nope");
}

TEST(ReasoningDecisions, RefusedRecordingLeavesNothingAndTheNextTakesTheNextNumber) {
  Ledger l;
  // One good decision takes number 1, so the last check can tell a skipped number from a reused
  // one.
  l.record(l.recording(1, 1));
  // Counts the five tables a decision writes to; ir_records is left out because recording() writes
  // there itself.
  const auto before = std::vector<std::int64_t>{l.count("reasoning_node"), l.count("reasoning_edge"),
                                                l.count("reasoning_state"), l.count("reasoning_retrieval"),
                                                l.count("reasoning_retrieval_candidate")};
  rg::RetrievalRecording bad = l.recording(3, 1);
  // The added slots are empty, but the size check comes first and refuses the list before looking
  // at them.
  bad.candidates.resize(129, std::nullopt);
  bad.total_candidates = 500;
  EXPECT_THROW(l.store.record_reasoning_retrieval(bad), py::ValueError);
  // A pool against the pinned order.
  rg::RetrievalRecording late = l.recording(2, 2);
  std::swap(late.candidates[0], late.candidates[1]);
  // Renumbers the swapped candidates so that the ranks are contiguous again. What remains wrong is
  // the order of the scores: 1/62 now stands before 1/61.
  late.candidates[0]->rank = 1;
  late.candidates[1]->rank = 2;
  EXPECT_THROW(l.store.record_reasoning_retrieval(late), py::ValueError);
  const auto after = std::vector<std::int64_t>{l.count("reasoning_node"), l.count("reasoning_edge"),
                                               l.count("reasoning_state"), l.count("reasoning_retrieval"),
                                               l.count("reasoning_retrieval_candidate")};
  EXPECT_EQ(before, after);
  // Number 2 shows that neither refusal used up a sequence number.
  EXPECT_EQ(l.store.record_reasoning_retrieval(l.recording(1, 1))["seq"], 2);
}

// A recording that meets a locked database is retried whole; the attempt
// that succeeds writes the one decision, with its own fresh ids.
TEST(ReasoningDecisions, RecordingIsRetriedOnALockedDatabase) {
  // Prepares a path without opening a store. Declared first so that it is destroyed last, after
  // the ledger and the second connection to the file.
  rgtest::FileStore fs(false);
  // With a single pooled connection, the short timeout set below applies to the same connection
  // that later does the write.
  Ledger l(fs.path, 1);
  // Built before the lock is taken, because building it writes the three records.
  const rg::RetrievalRecording r = l.recording(3, 2);
  l.db([](Connection& c) {
    // Twenty milliseconds keep the blocked attempt short, so that it soon fails as locked and
    // reaches the retry.
    c.execute("pragma busy_timeout=20");
    return 0;
  });
  Connection holder = fs.raw();
  std::vector<double> pauses;
  auto policy = vesk::retry::retry_db_operation();
  // Replaces the real pause, so the test does not wait. The function refers to pauses and holder,
  // which must both be alive whenever the store retries.
  policy.sleep = [&](double s) {
    pauses.push_back(s);
    holder.rollback();  // the lock goes away during the first pause
  };
  l.store.set_write_retry(policy);
  // Takes the write lock at once, without waiting for a first write, so the next recording is sure
  // to meet it.
  holder.execute("begin immediate");
  const Value got = l.store.record_reasoning_retrieval(r);
  // Exactly one pause means that the first attempt failed and the second succeeded.
  EXPECT_EQ(pauses, std::vector<double>{0.05});
  // The failed attempt used no number, so the decision still gets the first one.
  EXPECT_EQ(got["seq"], 1);
  EXPECT_EQ(l.count("reasoning_retrieval"), 1);
  EXPECT_EQ(l.count("reasoning_retrieval_candidate"), 3);
  // The question and the decision; the failed attempt left no nodes of its own.
  EXPECT_EQ(l.count("reasoning_node"), 2);
  // Refusals are not retried.
  pauses.clear();
  rg::RetrievalRecording bad = r;
  bad.budget = 0;
  EXPECT_THROW(l.store.record_reasoning_retrieval(bad), py::ValueError);
  // No pause was asked for, so the error went straight to the caller.
  EXPECT_TRUE(pauses.empty());
}

// A failure in the middle of the write (here a test trigger refusing the
// third candidate row, after both nodes, the link, the decision row and two
// candidates were appended) leaves nothing of the decision.
TEST(ReasoningDecisions, FailureInTheMiddleOfTheWriteLeavesNothing) {
  Ledger l;
  l.record(l.recording(1, 1));
  const rg::RetrievalRecording r = l.recording(5, 3);
  // Taken as a function so that the same five tables are counted before and after the failure.
  auto counts = [&] {
    return std::vector<std::int64_t>{l.count("reasoning_node"), l.count("reasoning_edge"), l.count("reasoning_state"),
                                     l.count("reasoning_retrieval"), l.count("reasoning_retrieval_candidate")};
  };
  const auto before = counts();
  l.db([](Connection& c) {
    // In SQLite, raise(abort) undoes only the failing statement and keeps the transaction open.
    // The rows written before it disappear only if the recording rolls them back itself, which is
    // what the counts check. The pool has five candidates, so rank 3 is reached after two were
    // inserted.
    c.execute(
        "create trigger test_refuse_third_candidate before insert on reasoning_retrieval_candidate "
        "when new.rank = 3 begin select raise(abort, 'refused for the test'); end");
    return 0;
  });
  // The trigger's own text comes through, so the write failed at the intended row and not at an
  // earlier check.
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { l.store.record_reasoning_retrieval(r); }), "refused for the test");
  EXPECT_EQ(counts(), before);
  l.db([](Connection& c) {
    c.execute("drop trigger test_refuse_third_candidate");
    return 0;
  });
  // The very same recording succeeds once the trigger is gone, and it takes the number right after
  // the first decision.
  EXPECT_EQ(l.store.record_reasoning_retrieval(r)["seq"], 2);
}

}  // namespace
