// SQLiteStore's artifact tables and learning log: ids that collide are drawn
// again instead of replacing a stranger's row, stored JSON forms, the
// decision trail's guards against every way of changing a row, the
// proposal listing's filters before its limit, the checked surface hash,
// and writers in many threads at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace py = vesk::py;
using py::Value;
using vesk::sqlite::Connection;
using vesk::storage::SQLiteStore;

fs::path temp_dir() { return vesk::testing::make_temp_dir("artifacts"); }

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and an empty database, and the exact row counts below depend on that.
class StoreArtifacts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir();
    store = std::make_unique<SQLiteStore>((dir / "s.db").string());
  }
  // The store object itself is destroyed only with the fixture, after this method, so it has to be
  // closed here before its database file is removed.
  void TearDown() override {
    store->close();
    fs::remove_all(dir);
  }
  // Reads the first column of the first row, so the query must return at least one row; "select
  // count(*)" without grouping returns one even for an empty table.
  std::int64_t count(const std::string& sql) {
    return store->with_connection([&](Connection& db) { return db.execute(sql).rows.front()[0].as_int(); });
  }
  fs::path dir;
  std::unique_ptr<SQLiteStore> store;
};

TEST_F(StoreArtifacts, ArtifactIdCollisionDrawsAnotherId) {
  std::vector<std::string> digits{"aaaaaaaaaaaa", "aaaaaaaaaaaa", "bbbbbbbbbbbb"};
  std::size_t next = 0;
  // The lambda refers to locals of this test, so no id may be drawn once the body ends. The at()
  // call throws if the store draws more often than the list allows.
  store->_set_random_hex12([&] { return digits.at(next++); });
  const Value artifact = {{"codec", "zlib"}, {"machine_text", "x"}};
  EXPECT_EQ(store->write_machine_artifact("t", "first", artifact, true), "mx:aaaaaaaaaaaa");
  // The first write used digits[0]. This one draws digits[1], the same twelve letters, finds the
  // id taken and goes on to digits[2], which gives "mx:bbbbbbbbbbbb".
  EXPECT_EQ(store->write_machine_artifact("t", "second", artifact, false), "mx:bbbbbbbbbbbb");
  EXPECT_EQ(store->read_machine_artifact("mx:aaaaaaaaaaaa")["source_id"], "first");
  EXPECT_EQ(store->read_machine_artifact("mx:bbbbbbbbbbbb")["source_id"], "second");
  EXPECT_EQ(count("select count(*) from machine_artifacts"), 2);
}

TEST_F(StoreArtifacts, GeneratedRunIdCollisionDrawsAnotherId) {
  // A report of its own id "bench:aaaaaaaaaaaa" is there first; a report
  // without an id whose random digits collide with it gets new digits.
  const Value named = {{"manifest", {{"run_id", "bench:aaaaaaaaaaaa"}}}, {"summary", {{"status", "PASS"}}}};
  EXPECT_EQ(store->write_benchmark_run(named), "bench:aaaaaaaaaaaa");
  std::vector<std::string> digits{"aaaaaaaaaaaa", "cccccccccccc"};
  std::size_t next = 0;
  store->_set_random_hex12([&] { return digits.at(next++); });
  // With no manifest there is no run_id, so the id is drawn: "aaaaaaaaaaaa" is taken by the named
  // run, and "cccccccccccc" is used. The PASS read back next shows that the named run was left
  // alone.
  EXPECT_EQ(store->write_benchmark_run(Value{{"summary", {{"status", "FAIL"}}}}), "bench:cccccccccccc");
  EXPECT_EQ(store->read_benchmark_run("bench:aaaaaaaaaaaa")["summary"]["status"], "PASS");
  // A given id still replaces its run whole.
  const Value again = {{"manifest", {{"run_id", "bench:aaaaaaaaaaaa"}}}, {"summary", {{"status", "FAIL"}}}};
  EXPECT_EQ(store->write_benchmark_run(again), "bench:aaaaaaaaaaaa");
  EXPECT_EQ(store->read_benchmark_run("bench:aaaaaaaaaaaa")["summary"]["status"], "FAIL");
  // Three writes used two ids, so the replacing write must not have added a third row.
  EXPECT_EQ(count("select count(*) from benchmark_runs"), 2);
}

TEST_F(StoreArtifacts, DecisionTrailRefusesEveryChange) {
  SQLiteStore::ProposalRequest p;
  p.kind = "k";
  p.summary = "s";
  const std::int64_t pid = store->write_improvement_proposal(p);
  const Value trail = store->iter_proposal_decisions(pid);
  // Writing a proposal already records one decision. ASSERT stops the test here if it did not,
  // since trail[0] is read next.
  ASSERT_EQ(trail.size(), 1u);
  const std::string did = std::to_string(trail[0]["decision_id"].get<std::int64_t>());
  // The values reuse the existing decision_id, so each insert below hits a key conflict and would
  // take its replace, update or ignore path if nothing stopped it.
  const std::string values = " (decision_id, proposal_id, ts, status) values (" + did + ", " + std::to_string(pid) +
                             ", 't', 'approved')";
  // The last form, "insert or ignore", would change no row even without a guard, yet it too must
  // raise the error rather than pass in silence.
  for (const std::string& sql :
       {std::string("update proposal_decision set reason = 'x'"), std::string("delete from proposal_decision"),
        "insert or replace into proposal_decision" + values, "replace into proposal_decision" + values,
        "insert into proposal_decision" + values + " on conflict (decision_id) do update set status = 'rejected'",
        "insert or ignore into proposal_decision" + values}) {
    // Each statement runs on a connection of its own and bypasses the store's write methods, so
    // the refusal must come from the database side. ADD_FAILURE does not throw, so the remaining
    // forms are still tried.
    Connection db = store->_connect();
    try {
      db.execute(sql);
      ADD_FAILURE() << "accepted: " << sql;
    } catch (const py::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("proposal_decision is append-only"), std::string::npos) << sql;
    }
  }
  EXPECT_EQ(store->iter_proposal_decisions(pid), trail);
}

TEST_F(StoreArtifacts, ProposalStatusFilterBeforeLimit) {
  SQLiteStore::ProposalRequest p;
  p.kind = "k";
  p.summary = "s";
  std::vector<std::int64_t> approved;
  // Skewed: the approved proposals are the oldest, behind many pending ones.
  for (int i = 0; i < 30; ++i) {
    const std::int64_t id = store->write_improvement_proposal(p);
    // Each approved id goes to the front, so the list ends up newest first, the order in which the
    // listing must return them.
    if (i < 3) {
      store->record_proposal_decision(id, "approved");
      approved.insert(approved.begin(), id);
    }
  }
  // The 27 newest proposals are pending. A limit of 1 applied before the status filter would pick
  // one of those and return nothing; the right answer is the third proposal written.
  const Value one = store->iter_improvement_proposals(std::nullopt, "approved", std::nullopt, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["proposal_id"], approved.front());
  const Value all = store->iter_improvement_proposals(std::nullopt, "approved");
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i]["proposal_id"], approved[i]);
  EXPECT_EQ(store->iter_improvement_proposals(std::nullopt, "approved", std::nullopt, 2).size(), 2u);
  EXPECT_EQ(store->count_improvement_proposals(std::nullopt, "pending"), 27);
}

TEST_F(StoreArtifacts, GivenSurfaceHashMustMatchTheFile) {
  const fs::path file = dir / "surface.png";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store hashes it.
  std::ofstream(file, std::ios::binary) << "png bytes";
  const std::string sha = py::sha256_hex("png bytes");
  const std::string other = py::sha256_hex("other");
  // A well-formed hash of other content comes first, then a string that is no hash at all; both
  // must throw and leave no row behind.
  Value artifact = {{"path", file.string()}, {"surface_sha256", other}};
  EXPECT_THROW(store->write_surface_artifact(artifact), py::ValueError);
  artifact["surface_sha256"] = "not-a-hash";
  EXPECT_THROW(store->write_surface_artifact(artifact), py::ValueError);
  EXPECT_EQ(count("select count(*) from surface_artifacts"), 0);
  artifact["surface_sha256"] = sha;
  const Value row = store->write_surface_artifact(artifact);
  // The id is "hs:" and the first 16 of the hash's 64 hex digits.
  EXPECT_EQ(row["surface_id"], "hs:" + sha.substr(0, 16));
  EXPECT_EQ(row["verification_status"], "PASS");
}

TEST_F(StoreArtifacts, StoredJsonForms) {
  SQLiteStore::RetrievalEventRequest e;
  e.run_id = "r";
  e.query = "q";
  e.source_kind = "s";
  e.candidate_ids = {Value("\xc3\xa9"), Value("b")};
  e.scores = std::vector<Value>{Value(0.5), Value(1e-05)};
  // Keys are given out of order at both levels, b before a and y before x, to show that sorting
  // reaches nested objects.
  e.extra = Value{{"b", Value{{"y", 1}, {"x", 2}}}, {"a", 1}};
  const std::int64_t id = store->write_retrieval_event(e);
  const auto row = store->with_connection([&](Connection& db) {
    return db.execute("select candidate_ids_json, scores_json, extra_json, ranks_json from retrieval_event "
                      "where event_id = ?",
                      {id})
        .rows.front();
  });
  // The two UTF-8 bytes of the accented letter are stored as an ASCII escape, and no space follows
  // the comma.
  EXPECT_EQ(row[0].as_text(), "[\"\\u00e9\",\"b\"]");
  EXPECT_EQ(row[1].as_text(), "[0.5,1e-05]");
  EXPECT_EQ(row[2].as_text(), "{\"a\":1,\"b\":{\"x\":2,\"y\":1}}");
  // Ranks were not set on the request, so the column holds SQL NULL, not a JSON text.
  EXPECT_TRUE(row[3].is_null());

  const Value report = {{"manifest", {{"run_id", "bench:x"}, {"executed_suites", {"lossless", "readable"}}}},
                        {"families", {{"f", {{"cases", {{{"case_id", 1}, {"status", "PASS"}}}}}}}}};
  EXPECT_EQ(store->write_benchmark_run(report), "bench:x");
  const auto run = store->with_connection([&](Connection& db) {
    return db.execute("select executed_suites, status, report_json from benchmark_runs").rows.front();
  });
  // Unlike the retrieval columns, this list is stored with a space after the comma.
  EXPECT_EQ(run[0].as_text(), "[\"lossless\", \"readable\"]");
  // The report has no summary, and its status is stored as FAIL although its only case passed.
  EXPECT_EQ(run[1].as_text(), "FAIL");
  EXPECT_TRUE(py::py_equal(py::json_loads(run[2].as_text()), report));  // keys come back sorted
  // The stored case id joins the family name and the case's own id, so family "f" and the number 1
  // give "f:1".
  EXPECT_EQ(count("select count(*) from benchmark_cases where case_id = 'f:1'"), 1);
}

TEST_F(StoreArtifacts, ConcurrentWritersKeepEveryRow) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  // The outer vectors get their full size before any thread starts, and each thread appends only
  // to its own slot, so they need no lock.
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::vector<std::string>> artifacts(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while earlier threads run.
    threads.emplace_back([&, t] {
      SQLiteStore::RetrievalEventRequest e;
      e.run_id = "run" + std::to_string(t);
      e.query = "q";
      e.source_kind = "s";
      SQLiteStore::ProposalRequest p;
      p.kind = "k";
      p.summary = "s";
      for (int i = 0; i < kEach; ++i) {
        ids[t].push_back(store->write_retrieval_event(e));
        store->write_improvement_proposal(p);
        artifacts[t].push_back(store->write_machine_artifact("t", "c", Value::object(), true));
      }
    });
  }
  for (auto& th : threads) th.join();
  // A set drops duplicates, so its size reaches 4 * 25 = 100 only if no two threads were given the
  // same event id.
  std::set<std::int64_t> unique;
  for (const auto& v : ids) unique.insert(v.begin(), v.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(store->count_retrieval_events(), kThreads * kEach);
  EXPECT_EQ(store->count_retrieval_events("run1"), kEach);
  // One decision per proposal is expected, so 100 rows show that no proposal lost its first
  // decision under contention.
  EXPECT_EQ(count("select count(*) from proposal_decision"), kThreads * kEach);
  EXPECT_EQ(store->count_improvement_proposals(std::nullopt, "pending"), kThreads * kEach);
  EXPECT_EQ(count("select count(*) from machine_artifacts"), kThreads * kEach);
}

}  // namespace
