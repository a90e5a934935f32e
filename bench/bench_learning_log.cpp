// The retrieval event log and the benchmark run store beside plain SQLite in
// the same run, on one WAL file:
//   - write_retrieval_event throughput (checks, JSON of five columns, one
//     retried insert and one commit per event), beside a plain insert of the
//     same row already serialised, one commit each;
//   - write_benchmark_run of a report with 200 cases (the run row, the case
//     rows, one commit), beside plain inserts of the same already serialised
//     rows in one transaction.
// Prints rows per second and the ratios store / plain.
//
// Usage: bench_learning_log [events (default 5000)] [reports (default 50)]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_sqlite.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::bench::exec;
using vesk::py::Value;
using vesk::storage::SQLiteStore;

// Seconds on the steady clock, which wall-clock changes do not move. The starting point is
// arbitrary, so only the difference of two calls means anything.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

fs::path temp_dir() {
  // VESK_TEST_TMP picks the disk the databases are written to; without it the system's temporary
  // directory is used. The process id in the name keeps concurrent runs apart.
  const char* base = std::getenv("VESK_TEST_TMP");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                 ("vesk-bench-learning-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Builds the same event for the same i, so the input is equal from run to run. Sixteen run ids
// repeat in turn, while candidate ids do not overlap between events: event 2 holds clm:16 to
// clm:23.
SQLiteStore::RetrievalEventRequest event(int i) {
  SQLiteStore::RetrievalEventRequest e;
  e.run_id = "run:" + std::to_string(i % 16);
  e.query = "what does record " + std::to_string(i) + " say about caf\xc3\xa9 prices";
  e.source_kind = "bench";
  e.ts = "2026-01-01T00:00:00+00:00";
  e.scope = "thread";
  // Both lists are dereferenced in the loop, so they have to exist, empty, before it starts.
  e.ranks.emplace();
  e.scores.emplace();
  for (int k = 0; k < 8; ++k) {
    e.candidate_ids.emplace_back("clm:" + std::to_string(i * 8 + k));
    e.ranks->emplace_back(k + 1);
    // The scores fall with the rank, from 1/61 for the first candidate to 1/68 for the eighth.
    e.scores->emplace_back(1.0 / (61 + k));
  }
  e.reasons = std::vector<Value>{Value("sql:lexical_score"), Value("vector:semantic_score")};
  e.extra = Value{{"policy", "rrf"}, {"budget", 5}};
  return e;
}

sqlite3* open_plain(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The store keeps its own connection to this file, so a lock held there is waited for, up to
  // five seconds, instead of failing the statement at once.
  sqlite3_busy_timeout(db, 5000);
  exec(db, "pragma journal_mode=WAL");
  return db;
}

// The text columns of one event as the store writes them, made before the
// clock starts: the peer only inserts.
std::vector<std::string> event_texts(const SQLiteStore::RetrievalEventRequest& e) {
  // The order is that of the seven placeholders in main's insert: run id, query, candidates,
  // ranks, scores, reasons, extra. A change here needs the same change there.
  return {e.run_id, e.query, vesk::py::compact_json(Value(e.candidate_ids)), vesk::py::compact_json(Value(*e.ranks)),
          vesk::py::compact_json(Value(*e.scores)), vesk::py::compact_json(Value(*e.reasons)),
          vesk::py::canonical_json(e.extra)};
}

Value report(int r, int cases) {
  Value list = Value::array();
  for (int c = 0; c < cases; ++c) {
    list.push_back({{"case_id", "case-" + std::to_string(c)},
                    {"status", c % 7 ? "PASS" : "FAIL"},
                    {"metrics", {{"tokens", c * 13}, {"ratio", 0.25 + c / 1000.0}}},
                    {"trace", {{"steps", {"plan", "run", "check"}}}},
                    {"case_hash", std::string(64, 'a')}});
  }
  // Adding r gives each report its own run id, such as bench:100000000003 for r = 3. The literal
  // does not fit a 32-bit int, so the sum is computed in a wider type.
  return {{"manifest",
           {{"run_id", "bench:" + std::to_string(100000000000 + r)},
            {"requested_suite", "core"},
            {"executed_suites", {"lossless"}},
            {"created_at", "2026-01-01T00:00:00Z"}}},
          {"summary", {{"status", "PASS"}}},
          {"bundle_hash", std::string(64, 'b')},
          {"families", {{"lossless", {{"cases", list}}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int reports = argc > 2 ? std::atoi(argv[2]) : 50;
  constexpr int kCases = 200;
  const fs::path dir = temp_dir();
  const std::string path = (dir / "log.db").string();
  {
    // The store is opened first because nothing here creates the tables that the plain statements
    // name. The enclosing block also ends its life before the directory is removed.
    SQLiteStore store(path);
    std::vector<SQLiteStore::RetrievalEventRequest> requests;
    for (int i = 0; i < events; ++i) requests.push_back(event(i));
    double t0 = 0;

    std::vector<std::vector<std::string>> texts;
    for (const auto& e : requests) texts.push_back(event_texts(e));
    sqlite3* db = open_plain(path);
    sqlite3_stmt* insert = nullptr;
    // The timestamp, scope and source kind are written into the statement with the values event()
    // sets; only the seven texts are bound.
    sqlite3_prepare_v2(db,
                       "insert into retrieval_event (ts, run_id, scope, query, candidate_ids_json, ranks_json, "
                       "scores_json, reasons_json, source_kind, stale_source, schema_version, extra_json) values "
                       "('2026-01-01T00:00:00+00:00', ?, 'thread', ?, ?, ?, ?, ?, 'bench', 0, 1, ?)",
                       -1, &insert, nullptr);
    // Each side runs twice, alternating, and keeps its faster round, so
    // neither alone pays for the first growth of the WAL file.
    double ours = 1e300, plain = 1e300;
    // The second round writes the same events again, so both sides add to one table that keeps
    // growing.
    for (int round = 0; round < 2; ++round) {
      t0 = now_s();
      for (const auto& e : requests) store.write_retrieval_event(e);
      ours = std::min(ours, now_s() - t0);
      t0 = now_s();
      for (const auto& row : texts) {
        // A transaction for each row gives the plain side one commit per event too; a single one
        // around the loop would make it look far faster.
        exec(db, "begin");
        // Parameters count from 1, hence k + 1. SQLITE_TRANSIENT has SQLite copy each text, and
        // that copy is part of the plain time.
        for (int k = 0; k < 7; ++k) sqlite3_bind_text(insert, k + 1, row[k].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        // A statement that has been stepped must be reset before it can take new bindings.
        sqlite3_reset(insert);
        exec(db, "commit");
      }
      plain = std::min(plain, now_s() - t0);
    }
    sqlite3_finalize(insert);
    // A ratio above 1 means the store is slower: 5000 events in 0.50 s against 0.25 s print 10000
    // and 20000 events/s and a ratio of 2.00.
    std::printf("write_retrieval_event: %.0f events/s; plain insert + commit: %.0f events/s; "
                "time ratio store/plain = %.2f\n",
                events / ours, events / plain, ours / plain);

    std::vector<Value> runs;
    // Reports are built before the clock starts, so their construction is not charged to the
    // store. Unlike the events, each side then runs only once.
    for (int r = 0; r < reports; ++r) runs.push_back(report(r, kCases));
    t0 = now_s();
    for (const Value& run : runs) store.write_benchmark_run(run);
    const double ours_runs = now_s() - t0;
    // The peer inserts the same serialised rows under other run ids.
    struct Rows {
      std::string run_id, report_json;
      std::vector<std::string> cases;
    };
    std::vector<Rows> rows;
    for (int r = 0; r < reports; ++r) {
      // Only the run_id column differs; the report text still carries its bench: id. With the same
      // ids, the insert or replace below would overwrite the runs the store has just written.
      Rows out{"plain:" + std::to_string(r), vesk::py::canonical_json(runs[r]), {}};
      for (const Value& c : runs[r]["families"]["lossless"]["cases"]) out.cases.push_back(vesk::py::canonical_json(c));
      rows.push_back(std::move(out));
    }
    sqlite3_stmt* run_insert = nullptr;
    sqlite3_stmt* case_insert = nullptr;
    // No columns are named, so the values depend on the table's column order and count. The
    // placeholders are run id, bundle hash and report text.
    sqlite3_prepare_v2(db,
                       "insert or replace into benchmark_runs values (?, 'core', '[\"lossless\"]', 'PASS', ?, "
                       "'{}', '{}', ?, '2026-01-01T00:00:00Z')",
                       -1, &run_insert, nullptr);
    sqlite3_prepare_v2(db, "insert into benchmark_cases values (?, ?, 'lossless', 'PASS', null, '{}', '{}', ?)", -1,
                       &case_insert, nullptr);
    const std::string bundle(64, 'b');
    t0 = now_s();
    for (const Rows& r : rows) {
      // The run row and its cases share one transaction: 201 inserts for each commit.
      exec(db, "begin");
      sqlite3_bind_text(run_insert, 1, r.run_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(run_insert, 2, bundle.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(run_insert, 3, r.report_json.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(run_insert);
      sqlite3_reset(run_insert);
      for (std::size_t c = 0; c < r.cases.size(); ++c) {
        // The id joins the family name and the case's position, as in lossless:case-0, which keeps
        // it unique within the run.
        const std::string case_id = "lossless:case-" + std::to_string(c);
        sqlite3_bind_text(case_insert, 1, r.run_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(case_insert, 2, case_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(case_insert, 3, r.cases[c].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(case_insert);
        sqlite3_reset(case_insert);
      }
      exec(db, "commit");
    }
    const double plain_runs = now_s() - t0;
    // Statements go before the connection: sqlite3_close refuses to close while any of them is
    // still open.
    sqlite3_finalize(run_insert);
    sqlite3_finalize(case_insert);
    sqlite3_close(db);
    std::printf("write_benchmark_run (%d cases): %.1f runs/s; plain inserts: %.1f runs/s; "
                "time ratio store/plain = %.2f\n",
                kCases, reports / ours_runs, reports / plain_runs, ours_runs / plain_runs);
  }
  // With an error code, remove_all reports a failed clean-up without throwing, so leftover files
  // do not change the exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
