// The SQLite vector index against FAISS in the same run:
//   - exact top-10 search over 100,000 vectors of 384 dimensions with the
//     matrix cache warm (a whole search: schema check, connection,
//     fingerprint, scan), beside FAISS's flat inner-product index on the
//     same vectors (unit length, so inner product is cosine);
//   - the memory-bandwidth bound: the bytes one query scans divided by the
//     machine's copy bandwidth measured here;
//   - indexing throughput with the feature-hash model (10,000 records), and
//     the proof that re-indexing the unchanged records calls the model zero
//     times.
// Prints vesk / FAISS per query, vesk / bandwidth bound, records per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "vesk_runtime/vector.hpp"

#ifdef VESK_HAVE_FAISS
#include <faiss/IndexFlat.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace v = vesk::vector;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;

constexpr std::size_t kRows = 100000;
constexpr std::size_t kDim = 384;
// The search benchmarks go round these queries in turn, so a result does not hang on a single
// query.
constexpr std::size_t kQueries = 16;
constexpr std::size_t kIndexRecords = 10000;
constexpr const char* kTime = "2025-01-01T00:00:00+00:00";

// Hands out the fixed vectors: "v<i>" for row i, "q<j>" for query j.
struct TableModel : vesk::models::EmbeddingModel {
  const std::vector<double>* rows = nullptr;
  const std::vector<double>* queries = nullptr;
  std::string name() const override { return "bench-table"; }
  std::int64_t dimension() const override { return kDim; }
  std::vector<double> embed(std::string_view text) override {
    // Only a leading q selects the queries; other text is read as a row. For "v5" the index is 5
    // and the result is elements 1920 up to 2304 of rows. Text without a number after its first
    // letter makes std::stoul throw.
    const std::vector<double>& src = text[0] == 'q' ? *queries : *rows;
    const std::size_t i = std::stoul(std::string(text.substr(1)));
    return std::vector<double>(src.begin() + i * kDim, src.begin() + (i + 1) * kDim);
  }
};

// Produces the same vectors as the hash model and counts the calls, which is how the indexing
// benchmarks show whether unchanged records are embedded again.
struct CountingHash : vesk::models::HashEmbeddingModel {
  std::atomic<long> calls{0};
  std::vector<double> embed(std::string_view text) override {
    ++calls;
    return HashEmbeddingModel::embed(text);
  }
};

// Returns n vectors in one flat array, vector i starting at i * kDim. Independent normal values
// scaled to length 1 give directions spread evenly over the sphere, and at length 1 the inner
// product equals the cosine.
std::vector<double> unit_gaussians(vesk::bench::Rng& rng, std::size_t n) {
  std::vector<double> out(n * kDim);
  for (std::size_t i = 0; i < n; ++i) {
    double norm = 0;
    for (std::size_t j = 0; j < kDim; ++j) {
      // The Box-Muller transform turns two uniform draws into one normal value. The lower limit on
      // u1 keeps a draw of 0 from reaching the logarithm, which would give infinity.
      const double u1 = std::max(rng.unit(), 1e-300), u2 = rng.unit();
      const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
      out[i * kDim + j] = g;
      norm += g * g;
    }
    norm = std::sqrt(norm);
    for (std::size_t j = 0; j < kDim; ++j) out[i * kDim + j] /= norm;
  }
  return out;
}

struct World {
  std::string dir;
  std::vector<double> rows, queries;
  std::shared_ptr<TableModel> model = std::make_shared<TableModel>();
  std::unique_ptr<v::SQLiteVectorIndex> index;
  double fill_seconds = 0;
#ifdef VESK_HAVE_FAISS
  std::unique_ptr<faiss::IndexFlatIP> flat;
  std::vector<float> queries32;
#endif
};

World& world() {
  // Built on the first call and then shared by the benchmarks and main. It is never deleted, so
  // the index and the vectors stay valid until the process ends.
  static World* w = [] {
    auto* w = new World;
    const char* base = std::getenv("VESK_TEST_TMP");
    fs::path root = base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string tmpl = (root / "bench-vector-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may change.
    w->dir = ::mkdtemp(tmpl.data());
    vesk::bench::Rng rng(20250101);
    // Rows and queries come from one generator in this order; swapping the two lines would change
    // both sets.
    w->rows = unit_gaussians(rng, kRows);
    w->queries = unit_gaussians(rng, kQueries);
    w->model->rows = &w->rows;
    w->model->queries = &w->queries;
    w->index = std::make_unique<v::SQLiteVectorIndex>(w->dir + "/vectors.db", w->model);
    std::vector<MIRLRecord> records;
    records.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      MIRLRecord r;
      r.id = "raw:" + std::to_string(i);
      r.kind = RecordKind::RAW;
      // The content is the key that TableModel looks up, so record i gets row i as its vector.
      r.attrs = {{"content", "v" + std::to_string(i)}};
      r.updated_at = kTime;
      records.push_back(std::move(r));
    }
    std::fprintf(stderr, "bench_vector: indexing %zu vectors of %zu dimensions\n", kRows, kDim);
    const auto t0 = std::chrono::steady_clock::now();
    w->index->index_records(records);
    w->fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    w->index->search("q0", 10);  // warms the matrix cache
#ifdef VESK_HAVE_FAISS
    w->flat = std::make_unique<faiss::IndexFlatIP>(static_cast<faiss::Index::idx_t>(kDim));
    // FAISS works in single precision, so rows and queries are converted. The flat index keeps its
    // own copy of what is added, which lets rows32 go at the end of the block.
    std::vector<float> rows32(w->rows.begin(), w->rows.end());
    w->flat->add(static_cast<faiss::Index::idx_t>(kRows), rows32.data());
    w->queries32.assign(w->queries.begin(), w->queries.end());
#endif
    return w;
  }();
  return *w;
}

void BM_VeskSearchTop10(benchmark::State& state) {
  // Called before the loop, so that filling the index is not part of the search time.
  World& w = world();
  std::size_t j = 0;
  for (auto _ : state) {
    // Goes through the whole search, including the model's lookup of the query text. The queries
    // come in the order q0 to q15 and then q0 again.
    auto hits = w.index->search("q" + std::to_string(j++ % kQueries), 10);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_VeskSearchTop10)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_VeskScanOnlyTop10(benchmark::State& state) {
  World& w = world();
  std::size_t j = 0;
  for (auto _ : state) {
    const std::size_t q = j++ % kQueries;
    std::vector<double> query(w.queries.begin() + q * kDim, w.queries.begin() + (q + 1) * kDim);
    // Skips the steps around the scan by handing over the query vector directly. It relies on the
    // matrix cache that world() has warmed with its own search.
    auto hits = w.index->_search_cached(query, 10, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_VeskScanOnlyTop10)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#ifdef VESK_HAVE_FAISS
void BM_FaissFlatIPTop10(benchmark::State& state) {
  World& w = world();
  std::vector<float> distances(10);
  std::vector<faiss::Index::idx_t> labels(10);
  std::size_t j = 0;
  for (auto _ : state) {
    const std::size_t q = j++ % kQueries;
    // One query per call, as on the vesk side; a batch of queries would let FAISS share work
    // between them.
    w.flat->search(1, w.queries32.data() + q * kDim, 10, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(BM_FaissFlatIPTop10)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

// Copy bandwidth over a buffer much larger than the caches: bytes read per second.
void BM_CopyBandwidth(benchmark::State& state) {
  // 268,435,456 bytes. main repeats this size to turn the measured time into a bandwidth, so the
  // two must change together.
  const std::size_t bytes = std::size_t(256) << 20;
  std::vector<char> a(bytes, 1), b(bytes, 0);
  for (auto _ : state) {
    // These calls and ClobberMemory make the compiler treat both buffers as used, so it cannot
    // drop a copy whose result nobody reads.
    benchmark::DoNotOptimize(a.data());
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CopyBandwidth)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_HashIndexing(benchmark::State& state) {
  World& w = world();
  std::vector<MIRLRecord> records;
  for (std::size_t i = 0; i < kIndexRecords; ++i) {
    MIRLRecord r;
    r.id = "clm:" + std::to_string(i);
    r.kind = RecordKind::CLM;
    r.attrs = {{"subject", "ent:person" + std::to_string(i % 97)},
               {"predicate", "works_on"},
               {"object", "project number " + std::to_string(i) + " with the team of " + std::to_string(i % 13)}};
    r.updated_at = kTime;
    records.push_back(std::move(r));
  }
  int round = 0;
  long reindex_calls = -1;
  for (auto _ : state) {
    state.PauseTiming();
    // A new file for each round, so that the timed call finds nothing stored and has to embed each
    // record.
    const std::string path = w.dir + "/hash-" + std::to_string(round++) + ".db";
    auto model = std::make_shared<CountingHash>();
    v::SQLiteVectorIndex index(path, model);
    // Done while the timer is paused, so that creating the tables is not counted as indexing.
    index.ensure_schema();
    state.ResumeTiming();
    index.index_records(records);
    state.PauseTiming();
    const long first = model->calls;
    index.index_records(records);
    reindex_calls = model->calls - first;
    // The first pass must call the model once per record, 10,000 times, and the second not at all.
    // Any other count is an error, because the throughput would then describe different work.
    if (first != static_cast<long>(kIndexRecords) || reindex_calls != 0) state.SkipWithError("unexpected embed calls");
    state.ResumeTiming();
  }
  state.counters["reindex_embed_calls"] = static_cast<double>(reindex_calls);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kIndexRecords));
}
BENCHMARK(BM_HashIndexing)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HashReindexUnchanged(benchmark::State& state) {
  World& w = world();
  std::vector<MIRLRecord> records;
  for (std::size_t i = 0; i < kIndexRecords; ++i) {
    MIRLRecord r;
    r.id = "raw:" + std::to_string(i);
    r.kind = RecordKind::RAW;
    r.attrs = {{"content", "note " + std::to_string(i) + " about the release plan"}};
    r.updated_at = kTime;
    records.push_back(std::move(r));
  }
  auto model = std::make_shared<CountingHash>();
  v::SQLiteVectorIndex index(w.dir + "/reindex.db", model);
  // The untimed first pass stores the records. The rounds below then pass the same unchanged ones,
  // and embed_calls adds up the model calls of all those rounds.
  index.index_records(records);
  const long first = model->calls;
  for (auto _ : state) index.index_records(records);
  state.counters["embed_calls"] = static_cast<double>(model->calls - first);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kIndexRecords));
}
BENCHMARK(BM_HashReindexUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.function_times;
  // If a filter left out the benchmarks that use the world, it is built here, because the fill
  // time is printed in any case.
  const World& w = world();
  std::printf("\nvector index filled with %zu x %zu vectors in %.1f s (%.0f records/s, table model)\n", kRows, kDim,
              w.fill_seconds, kRows / w.fill_seconds);
  // In a build without FAISS its benchmark is not registered, so this comparison is not printed.
  if (t.count("BM_VeskSearchTop10") && t.count("BM_FaissFlatIPTop10")) {
    std::printf("exact top-10 per query: vesk search %.2f ms, scan alone %.2f ms, FAISS flat IP %.2f ms: "
                "vesk/FAISS %.2fx (scan alone %.2fx; target within 1.5x)\n",
                t["BM_VeskSearchTop10"], t["BM_VeskScanOnlyTop10"], t["BM_FaissFlatIPTop10"],
                t["BM_VeskSearchTop10"] / t["BM_FaissFlatIPTop10"],
                t["BM_VeskScanOnlyTop10"] / t["BM_FaissFlatIPTop10"]);
  }
  if (t.count("BM_CopyBandwidth")) {
    const double copy_bytes = double(std::size_t(256) << 20);
    // The times are in milliseconds, hence the factor 1e-3. A copy that takes 20 ms gives
    // 268,435,456 / 0.020 / 1e9, about 13.4 GB/s.
    const double gbps = copy_bytes / (t["BM_CopyBandwidth"] * 1e-3) / 1e9;
    // Every row's single-precision unit copy is read once per query; the
    // double rows only for the few candidates near the top ten.
    const double scanned = double(kRows) * kDim * sizeof(float) + double(kRows) * sizeof(double);
    const double bound_ms = scanned / (gbps * 1e9) * 1e3;
    std::printf("memory-bandwidth bound: %.1f MB scanned per query at %.1f GB/s copy = %.2f ms; vesk scan %.2fx "
                "of the bound\n",
                scanned / 1e6, gbps, bound_ms, t["BM_VeskScanOnlyTop10"] / bound_ms);
  }
  // The time is that of one pass over all 10,000 records, so 500 ms would print as 20,000 records
  // per second.
  if (t.count("BM_HashIndexing")) {
    std::printf("hash-model indexing: %.0f records/s (%zu records per call); re-indexing unchanged records: %.0f "
                "records/s with 0 embedding calls\n",
                kIndexRecords / (t["BM_HashIndexing"] * 1e-3), kIndexRecords,
                kIndexRecords / (t["BM_HashReindexUnchanged"] * 1e-3));
  }
  benchmark::Shutdown();
  return 0;
}
