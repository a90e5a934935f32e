// The workspace log beside plain SQLite in the same run, on one WAL file:
//   - append_workspace_event throughput (each event sanitised, serialised,
//     sequenced and committed on its own) from 1 and from 8 threads, beside
//     plain inserts of an already serialised row, one commit each, with the
//     same threads on connections of their own;
//   - iter_workspace_events page latency (500 events after a random cursor,
//     decoded into event dictionaries) over 1,000,000 stored events, beside a
//     plain select of the same page's rows.
// Prints events per second and the ratios store / plain.
//
// Usage: bench_workspace [events_per_thread (default 2000)] [feed_events (default 1000000)]
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "bench/bench_sqlite.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = vesk::workspace;
using vesk::py::Value;

// Two stages share one database file in a temporary directory: timed appends with 1 and then 8
// threads, followed by timed page reads over a bulk-filled table. In each stage the store runs
// first and the plain SQLite peer second, so they never compete with each other for the file. The
// store creates the runs that both sides write to, and the feed must be committed before its pages
// are read. All times are wall-clock seconds from a monotonic clock.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The process id in the name keeps simultaneous runs in separate directories. VESK_TEST_TMP, when
// set, replaces the system's temporary directory as the parent.
fs::path temp_dir() {
  const char* base = std::getenv("VESK_TEST_TMP");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                 ("vesk-bench-workspace-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Apart from api_key, the keys match those in the ready-made JSON that plain_appends inserts. The
// model name cycles through m-0 to m-6.
Value payload(int i) {
  Value p = Value::object();
  p["tool"] = "search";
  p["status"] = "ok";
  p["provider"] = "local";
  p["model"] = "m-" + std::to_string(i % 7);
  p["api_key"] = "never stored";
  return p;
}

using vesk::bench::exec;

// The caller owns the handle and must finalize its statements before closing it. The timeout lets
// a statement wait up to 5 seconds for another connection's lock before it reports busy.
sqlite3* open_plain(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  exec(db, "pragma journal_mode=WAL");
  return db;
}

// Plain SQLite peer: the next seq and the insert of a serialised row in one
// immediate transaction, one commit per event.
void plain_appends(const std::string& path, const std::string& run_id, int n) {
  sqlite3* db = open_plain(path);
  sqlite3_stmt* next = nullptr;
  sqlite3_stmt* insert = nullptr;
  // For a run with no events max(seq) is null, which coalesce turns into 0, so numbering starts at
  // 1; after three events the next is 4.
  sqlite3_prepare_v2(db, "select coalesce(max(seq), 0) + 1 from workspace_event where run_id = ?", -1, &next, nullptr);
  sqlite3_prepare_v2(db,
                     "insert into workspace_event (run_id, seq, event_type, created_at, ns, scope, agent_id, "
                     "payload_json, schema_version) values (?, ?, 'tool', '2026-01-01T00:00:00+00:00', 'n', 's', "
                     "null, ?, 1)",
                     -1, &insert, nullptr);
  const std::string json = R"({"model":"m-1","provider":"local","status":"ok","tool":"search"})";
  for (int i = 0; i < n; ++i) {
    // Taking the write lock before reading max(seq) keeps other writers from committing between
    // the read and the insert. A deferred transaction would read first and could then be refused
    // the upgrade to writing. The loop tries again when the busy timeout runs out under
    // contention.
    while (sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) {
    }
    sqlite3_bind_text(next, 1, run_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(next);
    const sqlite3_int64 seq = sqlite3_column_int64(next, 0);
    // The value is read before the reset, which discards the current row. The reset is also what
    // allows the statement to be bound again in the next round.
    sqlite3_reset(next);
    sqlite3_bind_text(insert, 1, run_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, seq);
    sqlite3_bind_text(insert, 3, json.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    exec(db, "commit");
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  sqlite3_finalize(next);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// Returns the time from before the first thread starts until the last has joined, so the slowest
// thread decides it. work receives the thread's index from 0; whatever it captured by reference
// stays valid because every thread is joined before the return.
double run_threads(int threads, const std::function<void(int)>& work) {
  const double t0 = now_s();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
  for (auto& th : pool) th.join();
  return now_s() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int feed_events = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const fs::path dir = temp_dir();
  const std::string path = (dir / "ws.db").string();
  {
    // This scope ends before the directory is removed, so the store is destroyed while its files
    // still exist.
    vesk::storage::SQLiteStore store(path, 16);
    for (int threads : {1, 8}) {
      const int total = threads * per_thread;
      // One run per thread, as chat streams do; the 8-thread case contends for the one write lock.
      std::vector<std::string> runs, plain_runs;
      for (int t = 0; t < threads; ++t) {
        runs.push_back(store.create_workspace_run({.ns = "n", .scope = "s"})["run_id"]);
        // The plain inserts get runs of their own, so the two sides never number events in the
        // same run.
        plain_runs.push_back(store.create_workspace_run({.ns = "n", .scope = "s"})["run_id"]);
      }
      const double ours = run_threads(threads, [&](int t) {
        for (int i = 0; i < per_thread; ++i) {
          // All threads share the one store, but each writes only to its own run.
          store.append_workspace_event({.run_id = runs[t], .event_type = "tool", .payload = payload(i)});
        }
      });
      const double plain = run_threads(threads, [&](int t) { plain_appends(path, plain_runs[t], per_thread); });
      // Both sides handle the same total, so the time ratio is the inverse of the throughput
      // ratio: 2,000 events in 2 s against 1 s print as 1000 and 2000 events/s with a ratio of
      // 2.00.
      std::printf("append_workspace_event, %d thread(s): %.0f events/s; plain insert + commit: %.0f events/s; "
                  "time ratio store/plain = %.2f\n",
                  threads, total / ours, total / plain, ours / plain);
    }

    // The feed: fill to feed_events rows in one transaction of plain inserts.
    sqlite3* db = open_plain(path);
    // A plain begin takes no write lock until the first insert, so the store can still create the
    // feed run below on its side. With begin immediate, this connection would block that write.
    exec(db, "begin");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "insert into workspace_event (run_id, seq, event_type, created_at, ns, scope, agent_id, "
                       "payload_json, schema_version) values (?, ?, 'answer_delta', '2026-01-01T00:00:00+00:00', 'n', "
                       "'s', null, ?, 1)",
                       -1, &insert, nullptr);
    const std::string feed_run = store.create_workspace_run({.run_id = "ws:feed", .ns = "n", .scope = "s"})["run_id"];
    for (int i = 1; i <= feed_events; ++i) {
      // For i = 3 this gives {"final":false,"offset":30,"text":"delta text 3"}. The run is new, so
      // i itself serves as seq without a lookup.
      const std::string json = R"({"final":false,"offset":)" + std::to_string(i * 10) + R"(,"text":"delta text )" +
                               std::to_string(i) + R"("})";
      sqlite3_bind_text(insert, 1, feed_run.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, i);
      sqlite3_bind_text(insert, 3, json.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // Until this commit the store's reads cannot see the feed rows.
    exec(db, "commit");
    sqlite3_int64 max_id = 0;
    {
      sqlite3_stmt* q = nullptr;
      sqlite3_prepare_v2(db, "select max(event_id) from workspace_event", -1, &q, nullptr);
      sqlite3_step(q);
      max_id = sqlite3_column_int64(q, 0);
      sqlite3_finalize(q);
    }
    vesk::bench::Rng rng(7);
    constexpr int kPages = 200;
    std::vector<std::int64_t> cursors;
    // The bound leaves 600 ids above each cursor, room for a full page of 500, and needs max_id to
    // be above 600. The fixed seed repeats the same cursors for a table of the same size, and both
    // loops below use this one list.
    for (int i = 0; i < kPages; ++i) cursors.push_back(static_cast<std::int64_t>(rng.below(static_cast<std::size_t>(max_id - 600))));
    std::size_t seen = 0;
    double t0 = now_s();
    // Passing no run makes the page span the whole table, as the plain select does. Full pages
    // would bring seen to 200 * 500 = 100,000.
    for (std::int64_t after : cursors) seen += store.iter_workspace_events(std::nullopt, after, 500).size();
    const double ours = (now_s() - t0) / kPages;
    sqlite3_stmt* page = nullptr;
    sqlite3_prepare_v2(db, "select * from workspace_event where event_id > ? order by event_id limit ?", -1, &page, nullptr);
    // Column 8 is found by position in select *, so a table column added ahead of it would change
    // what is counted.
    std::size_t bytes = 0;
    t0 = now_s();
    for (std::int64_t after : cursors) {
      sqlite3_bind_int64(page, 1, after);
      sqlite3_bind_int64(page, 2, 500);
      while (sqlite3_step(page) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(page, 8));
      sqlite3_reset(page);
    }
    const double plain = (now_s() - t0) / kPages;
    sqlite3_finalize(page);
    sqlite3_close(db);
    std::printf("iter_workspace_events page of 500 over %lld events: %.3f ms; plain select: %.3f ms; "
                "ratio store/plain = %.2f (%zu events, %zu payload bytes)\n",
                static_cast<long long>(max_id), ours * 1e3, plain * 1e3, ours / plain, seen, bytes);
  }
  std::error_code ec;
  // The error_code overload reports a failed clean-up without throwing, so it cannot spoil a
  // finished run.
  fs::remove_all(dir, ec);
  return 0;
}
