// The knowledge graph's cost, measured in one run on file databases in the
// WAL journal:
//   - SQLiteStore.persist_ir of 10,000-record batches with the graph
//     projection on, beside the same batches persisted with the projection
//     switched off (the projection's own cost as a ratio; target within 1.5x);
//   - the full rebuild of the graph from 100,000 stored records (what a
//     store opening does after a projection-version change), beside
//     persisting the same 100,000 records without the projection.
//
// bench/knowledge_graph/compare_knowledge_graph.py runs this and reports the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_ratio.hpp"
#include "bench/store_corpus.hpp"
#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::bench::make_batch;
using vesk::mirl::IRBatch;
using vesk::storage::SQLiteStore;

constexpr int kBatch = 10000;
constexpr int kRebuild = 100000;

fs::path temp_dir() {
  const char* base = std::getenv("VESK_TEST_TMP");
  return fs::path(base ? base : fs::temp_directory_path().string()) / ("vesk-bench-graph-" + std::to_string(::getpid()));
}

std::string temp_db(const char* name) {
  fs::create_directories(temp_dir());
  const fs::path path = temp_dir() / name;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  return path.string();
}

void persist(benchmark::State& state, bool project) {
  const std::string path = temp_db(project ? "on.db" : "off.db");
  {
    SQLiteStore store(path);
    store._set_graph_projection(project);
    int n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      IRBatch b = make_batch("p" + std::to_string(n++), kBatch);
      state.ResumeTiming();
      auto report = store.persist_ir(b);
      benchmark::DoNotOptimize(report);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_persist_projection_on(benchmark::State& state) { persist(state, true); }
BENCHMARK(BM_persist_projection_on)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_persist_projection_off(benchmark::State& state) { persist(state, false); }
BENCHMARK(BM_persist_projection_off)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Seconds it took to persist the rebuild's 100,000 records without the
// projection (the rebuild's peer), measured while writing its database.
double g_persist_100k = 0;

const std::string& rebuild_db() {
  static const std::string path = [] {
    const std::string p = temp_db("rebuild.db");
    SQLiteStore store(p);
    store._set_graph_projection(false);
    const auto start = std::chrono::steady_clock::now();
    for (int part = 0; part < kRebuild / kBatch; ++part) {
      IRBatch b = make_batch("r" + std::to_string(part), kBatch);
      store.persist_ir(b);
    }
    g_persist_100k = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return p;
  }();
  return path;
}

void BM_rebuild_100k(benchmark::State& state) {
  SQLiteStore store(rebuild_db());
  for (auto _ : state) {
    store.with_connection([&](vesk::sqlite::Connection& db) {
      state.PauseTiming();
      db.execute("insert or replace into knowledge_graph_meta (key, value) values ('projection_version', 'old')");
      db.commit();
      state.ResumeTiming();
      vesk::knowledge_graph::init_knowledge_graph(db);
      db.commit();
    });
  }
  state.SetItemsProcessed(state.iterations() * kRebuild);
}
BENCHMARK(BM_rebuild_100k)->Unit(benchmark::kMillisecond)->Iterations(1);

using vesk::bench::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.function_times;
  const auto on = t.find("BM_persist_projection_on"), off = t.find("BM_persist_projection_off");
  if (on != t.end() && off != t.end() && off->second > 0) {
    std::printf("persist_ir with projection / without, 10,000-record batch: %.2fx (target: within 1.5x)\n",
                on->second / off->second);
  }
  if (const auto rebuild = t.find("BM_rebuild_100k"); rebuild != t.end() && g_persist_100k > 0) {
    const double seconds = rebuild->second * 1e-3;  // reported in milliseconds
    std::printf("full rebuild of 100,000 records: %.1f s, %.2fx persisting them without projection (%.1f s)\n", seconds,
                seconds / g_persist_100k, g_persist_100k);
  }
  std::error_code ec;
  fs::remove_all(temp_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
