// SQLiteStore against plain SQLite in the same run, on file databases in the
// WAL journal:
//   - persist_ir of a 10,000-record batch (entity reads, payload JSON, side
//     rows, record links, one transaction) beside plain inserts of the same
//     batch's ir_records rows (payload JSON made beforehand) in one
//     transaction with one prepared statement;
//   - load_ir of a 100,000-record namespace (rows decoded into records)
//     beside a plain select of the same payload texts, and beside a select
//     that also parses each payload as JSON.
// Prints persist_ir / plain insert and load_ir / plain select.
//
// bench/compare_storage.py runs this and reports the ratios.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.hpp"
#include "bench/store_corpus.hpp"
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::bench::make_batch;
using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Value;

// Also the size of the parts load_db writes, so kLoad must stay a multiple of it: 100000 / 10000
// gives 10 parts. With 30000 here the integer division would give 3 parts, 90,000 records, and the
// size check in BM_load_ir would fail.
constexpr int kBatch = 10000;
constexpr int kLoad = 100000;
constexpr const char* kLoadNs = "bench.load";

// The process id in the name keeps two runs at the same time out of each other's files. main
// removes the whole directory at the end.
fs::path temp_dir() {
  const char* base = std::getenv("VESK_TEST_TMP");
  return fs::path(base ? base : fs::temp_directory_path().string()) / ("vesk-bench-storage-" + std::to_string(::getpid()));
}

// Gives a path with no database behind it. The -wal and -shm files go too, since a leftover
// journal does not belong to a new database of the same name. Removing a file that does not exist
// is no error, so the first call works the same way.
std::string temp_db(const char* name) {
  fs::create_directories(temp_dir());
  const fs::path path = temp_dir() / name;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  return path.string();
}

// Call it once the connections to the file are gone; the benchmarks keep theirs in an inner block
// that ends before this call.
void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
}

// Plain SQLite: a connection configured as the store's, on a file with the
// same ir_records table and indexes.
struct Plain {
  sqlite3* db = nullptr;
  // Pass create as false for a file that SQLiteStore has already set up, as load.db and the entity
  // databases are; the table and indexes are then left as they stand.
  explicit Plain(const std::string& path, bool create) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // A statement that meets another connection's lock waits up to 5 seconds for it. entity_write
    // needs two connections open on one file.
    sqlite3_busy_timeout(db, 5000);
    exec("pragma journal_mode=WAL");
    if (create) {
      exec("create table if not exists ir_records (id text primary key, kind text not null, ns text not null, "
           "scope text not null, status text not null, conf real not null, t0 text, t1 text, created_at text not null, "
           "updated_at text not null, payload_json text not null)");
      exec("create index if not exists idx_ir_records_kind on ir_records (kind)");
      exec("create index if not exists idx_ir_records_ns_scope on ir_records (ns, scope)");
    }
  }
  // sqlite3_close_v2 puts off the real close while a prepared statement is still open, so the
  // users of this struct finalize theirs first.
  ~Plain() { sqlite3_close_v2(db); }
  void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

// One ir_records row as text ready to bind. rows_of fills it by position, so the field order here
// and the braces there must change together. t0 and t1 have no field because the insert binds null
// for both.
struct Row {
  std::string id, kind, ns, scope, status, created_at, updated_at, payload;
  double conf;
};

// Reads ns, scope, created_at and updated_at through a dereference, so each record must have them
// set. The payload JSON is made here, in the caller's paused time, which leaves only SQLite's own
// work in the plain insert figure.
std::vector<Row> rows_of(const IRBatch& b) {
  std::vector<Row> out;
  out.reserve(b.records.size());
  for (const MIRLRecord& r : b.records) {
    out.push_back({r.id, std::string(vesk::mirl::kind_value(r.kind)), *r.ns, *r.scope,
                   std::string(vesk::mirl::status_value(r.status)), *r.created_at, *r.updated_at,
                   vesk::py::canonical_json(r.to_dict()), r.conf});
  }
  return out;
}

// The library may call this function several times while it settles on an iteration count. Each
// call starts from an empty file, which then grows by one batch per round.
void BM_persist_ir(benchmark::State& state) {
  const std::string path = temp_db("persist.db");
  {
    vesk::storage::SQLiteStore store(path);
    int n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // Rounds use p0, p1, p2 and so on, the same sequence as BM_plain_insert, so the two
      // benchmarks ask for the same batches in the same order.
      IRBatch b = make_batch("p" + std::to_string(n++), kBatch);
      state.ResumeTiming();
      auto report = store.persist_ir(b);
      benchmark::DoNotOptimize(report);
    }
  }
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_persist_ir)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_plain_insert(benchmark::State& state) {
  const std::string path = temp_db("plain.db");
  {
    Plain plain(path, true);
    sqlite3_stmt* stmt = nullptr;
    // Prepared once for all rounds, so the timed part holds no SQL parsing for the inserts.
    sqlite3_prepare_v2(plain.db,
                       "insert or replace into ir_records (id, kind, ns, scope, status, conf, t0, t1, created_at, "
                       "updated_at, payload_json) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &stmt, nullptr);
    int n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      const std::vector<Row> rows = rows_of(make_batch("p" + std::to_string(n++), kBatch));
      state.ResumeTiming();
      // One transaction around the batch, as persist_ir has. Without it each of the 10,000 inserts
      // would be a commit of its own and the comparison would measure commits.
      plain.exec("BEGIN");
      for (const Row& r : rows) {
        // SQLITE_STATIC makes SQLite use the caller's bytes without a copy. That holds because
        // rows outlives each step, and all eleven parameters are bound again before the next one.
        sqlite3_bind_text(stmt, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, r.kind.data(), static_cast<int>(r.kind.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, r.ns.data(), static_cast<int>(r.ns.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 4, r.scope.data(), static_cast<int>(r.scope.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 5, r.status.data(), static_cast<int>(r.status.size()), SQLITE_STATIC);
        sqlite3_bind_double(stmt, 6, r.conf);
        sqlite3_bind_null(stmt, 7);
        sqlite3_bind_null(stmt, 8);
        sqlite3_bind_text(stmt, 9, r.created_at.data(), static_cast<int>(r.created_at.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 10, r.updated_at.data(), static_cast<int>(r.updated_at.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 11, r.payload.data(), static_cast<int>(r.payload.size()), SQLITE_STATIC);
        sqlite3_step(stmt);
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(stmt);
      }
      plain.exec("COMMIT");
    }
    // Comes before plain goes out of scope, so that its destructor can close the connection at
    // once and the file can be deleted.
    sqlite3_finalize(stmt);
  }
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_plain_insert)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The 100,000-record namespace, written once for the three load benchmarks.
const std::string& load_db() {
  // The static initializer runs on the first call only. The callers call load_db before their
  // timing loop, so the cost of writing the records stays out of the figures. The store is
  // destroyed when the lambda returns, before a benchmark opens the file.
  static const std::string path = [] {
    const std::string p = temp_db("load.db");
    vesk::storage::SQLiteStore store(p);
    for (int part = 0; part < kLoad / kBatch; ++part) {
      IRBatch b = make_batch("l" + std::to_string(part), kBatch, kLoadNs);
      store.persist_ir(b);
    }
    return p;
  }();
  return path;
}

void BM_load_ir(benchmark::State& state) {
  vesk::storage::SQLiteStore store(load_db());
  for (auto _ : state) {
    IRBatch b = store.load_ir(std::nullopt, std::string(kLoadNs));
    // A short or overfull result would make the time per record and the printed ratios
    // meaningless, so it is reported as an error.
    if (b.records.size() != static_cast<std::size_t>(kLoad)) state.SkipWithError("the namespace must hold 100,000 records");
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations() * kLoad);
}
BENCHMARK(BM_load_ir)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The callback runs inside the timed loop, so whatever it does with the payloads counts towards
// the result. That is how the two select benchmarks differ while sharing the query and the
// copying.
template <class Use>
void plain_select(benchmark::State& state, Use use) {
  Plain plain(load_db(), false);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(plain.db, "select payload_json from ir_records where 1=1 and ns = ?", -1, &stmt, nullptr);
  for (auto _ : state) {
    std::vector<std::string> payloads;
    sqlite3_bind_text(stmt, 1, kLoadNs, -1, SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The column pointer is valid only until the next step, so the text is copied out here.
      payloads.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    // Ends the read and rewinds the statement, so the next round selects the namespace again from
    // its first row.
    sqlite3_reset(stmt);
    use(payloads);
    benchmark::DoNotOptimize(payloads);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * kLoad);
}

void BM_plain_select(benchmark::State& state) {
  plain_select(state, [](std::vector<std::string>&) {});
}
BENCHMARK(BM_plain_select)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_plain_select_json(benchmark::State& state) {
  plain_select(state, [](std::vector<std::string>& payloads) {
    for (const std::string& p : payloads) benchmark::DoNotOptimize(vesk::py::json_loads(p));
  });
}
BENCHMARK(BM_plain_select_json)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One entity written into a namespace of 20,000 stored entities right after
// another connection's commit, beside the same write with no other writer:
// the labels come from the entity label index either way, so the two should
// cost alike.
constexpr int kEntities = 20000;

// Returns with both connections closed. The marker table is created here so that the other
// connection's commits in entity_write only have to write a row.
std::string seeded_entities(const char* name) {
  const std::string path = temp_db(name);
  vesk::storage::SQLiteStore store(path);
  IRBatch b;
  for (int i = 0; i < kEntities; ++i) {
    MIRLRecord r;
    r.id = "ent:seed:" + std::to_string(i);
    r.kind = RecordKind::ENT;
    r.ns = "bench.ent";
    r.created_at = r.updated_at = vesk::bench::kStoreCorpusTime;
    r.attrs = {{"entity_type", "person"}, {"label", "Person " + std::to_string(i)}};
    b.records.push_back(std::move(r));
  }
  store.persist_ir(b);
  Plain(path, false).exec("create table if not exists bench_marker (x integer primary key)");
  return path;
}

// The two variants run the same code on separate files; the stale flag decides only whether
// another connection commits before each write.
void entity_write(benchmark::State& state, bool stale) {
  const std::string path = seeded_entities(stale ? "ent-stale.db" : "ent-kept.db");
  {
    vesk::storage::SQLiteStore store(path);
    Plain other(path, false);
    int n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // Always replaces the row with key 1, so the marker table stays at one row while each round
      // still brings a new commit. It runs while the timer is paused, so only its effect on the
      // store is measured.
      if (stale) other.exec("insert or replace into bench_marker values (1)");
      MIRLRecord r;
      r.id = "ent:new:" + std::to_string(n);
      r.kind = RecordKind::ENT;
      r.ns = "bench.ent";
      r.created_at = r.updated_at = vesk::bench::kStoreCorpusTime;
      // The id above used n before this increment, so both carry the same number: ent:new:0 goes
      // with Newcomer 0. Each round adds a new entity and does not overwrite an earlier one.
      r.attrs = {{"entity_type", "person"}, {"label", "Newcomer " + std::to_string(n++)}};
      IRBatch b;
      b.records.push_back(std::move(r));
      state.ResumeTiming();
      benchmark::DoNotOptimize(store.persist_ir(b));
    }
  }
  remove_db(path);
}
void BM_entity_write_stale_labels(benchmark::State& state) { entity_write(state, true); }
void BM_entity_write_kept_labels(benchmark::State& state) { entity_write(state, false); }
BENCHMARK(BM_entity_write_stale_labels)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_entity_write_kept_labels)->Unit(benchmark::kMillisecond)->MinTime(1.0);

using vesk::bench::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints nothing when either benchmark has no time, for example because a filter left it out, or
  // when the peer's time is zero. Times of 30 and 12 print as 2.50x. The target is only printed:
  // missing it does not change the exit code.
  auto ratio = [&](const char* ours, const char* peer, const char* label, double target) {
    const auto a = reporter.function_times.find(ours), b = reporter.function_times.find(peer);
    if (a == reporter.function_times.end() || b == reporter.function_times.end() || b->second <= 0) return;
    std::printf("%s: %.2fx (target: within %gx)\n", label, a->second / b->second, target);
  };
  ratio("BM_persist_ir", "BM_plain_insert", "persist_ir / plain insert, 10,000-record batch", 3);
  ratio("BM_load_ir", "BM_plain_select", "load_ir / plain select, 100,000-record namespace", 2);
  ratio("BM_load_ir", "BM_plain_select_json", "load_ir / plain select with JSON parse", 2);
  ratio("BM_entity_write_stale_labels", "BM_entity_write_kept_labels",
        "one-entity write after another connection's commit / alone, 20,000 stored entities", 1.5);
  std::error_code ec;
  // With an error code passed in, a failed cleanup does not throw. This is also where load.db
  // goes, since the load benchmarks share it and none of them deletes it.
  fs::remove_all(temp_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
