// Cost of the lossless machine text (VESK-LX/1) and the readable document
// (VESK-RC/1) on a corpus of logs, Markdown and source code. Each corpus file
// gets: the full lossless search, one variant per codec (the same algorithm
// as the gzip, bzip2 and xz command lines), the restoration of the search's
// winner, the readable writer, its rebuild and a query. Sizes are reported as
// counters so that bench/compare_lossless.py can set them, and the times,
// against gzip -9, bzip2 -9, xz -9e, zstd -19 and grep -F measured in the
// same run.
//
//   bench_lossless --corpus=DIR   the files of DIR (bench/make_compression_corpus.py);
//                                 without it a small built-in text is used.
// Token counts use the "char4_approx" estimator, so the times are those of
// the compression machinery itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vesk_runtime/lossless/formats.hpp"

namespace {

namespace ll = vesk::lossless;

constexpr const char* kTokenizer = "char4_approx";
// Every line of the built-in log contains this word. With --corpus the number of hits depends on
// the files.
constexpr const char* kQuery = "cache";

struct CorpusFile {
  std::string name;
  std::string text;
};

// Registered benchmarks keep pointers to these elements, so the vector must not grow once
// register_all has run.
std::vector<CorpusFile>& corpus() {
  static std::vector<CorpusFile> files;
  return files;
}

// Binary mode keeps the bytes as they are on disk, so sizes match what other tools see. An empty
// file, or one that cannot be opened, gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void load_corpus(const std::string& dir) {
  if (!dir.empty()) {
    std::vector<std::filesystem::path> paths;
    // Only regular files directly in the directory count; subdirectories are not entered. A
    // directory without such files leaves the corpus empty, with no fall back to the built-in
    // text.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    // Directory iteration has no fixed order; sorting keeps the order of the benchmarks the same
    // between runs.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) corpus().push_back({p.filename().string(), read_file(p)});
    return;
  }
  std::string text;
  // Deterministic lines whose fields repeat with different periods. For i = 100 the second is 40,
  // the key k3 and the size 791900 % 10000 = 1900.
  for (int i = 0; i < 20000; ++i) {
    text += "2024-06-01T10:00:" + std::to_string(i % 60) + "Z INFO [store] cache miss key=k" + std::to_string(i % 97) +
            " size=" + std::to_string((i * 7919) % 10000) + "\n";
  }
  corpus().push_back({"builtin.log", std::move(text)});
}

// Counters are doubles. The original size is stored beside the output size so that a reader of the
// results can form the ratio without the corpus.
void set_sizes(benchmark::State& state, std::size_t original, std::size_t produced) {
  state.counters["original_bytes"] = static_cast<double>(original);
  state.counters["output_bytes"] = static_cast<double>(produced);
}

void BM_lx_search(benchmark::State& state, const CorpusFile* file) {
  // Declared outside the loop because the sizes and the label are taken from the last result after
  // timing ends.
  ll::LosslessArtifact best;
  for (auto _ : state) {
    best = ll::compress_text_lossless(file->text, "auto", "auto", 4, kTokenizer);
    benchmark::DoNotOptimize(best.machine_text.data());
  }
  set_sizes(state, file->text.size(), best.machine_text.size());
  // Reported apart from output_bytes, which is the length of the whole machine text.
  state.counters["compressed_bytes"] = static_cast<double>(best.compressed_bytes);
  state.SetLabel(best.transform + "/" + best.codec);
}

void BM_lx_variant(benchmark::State& state, const CorpusFile* file, const char* codec) {
  ll::LosslessArtifact a;
  for (auto _ : state) {
    // The transform is fixed to identity, so the variants of one file differ only in their codec.
    a = ll::compress_variant(file->text, "identity", codec, kTokenizer);
    benchmark::DoNotOptimize(a.machine_text.data());
  }
  set_sizes(state, file->text.size(), a.machine_text.size());
  state.counters["compressed_bytes"] = static_cast<double>(a.compressed_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->text.size()));
}

void BM_lx_decompress(benchmark::State& state, const CorpusFile* file) {
  // The search runs before the timed loop, so only restoration is measured. The label tells which
  // transform and codec won, since the restoring time depends on them.
  const ll::LosslessArtifact best = ll::compress_text_lossless(file->text, "auto", "auto", 1, kTokenizer);
  for (auto _ : state) {
    std::string text = ll::decompress_text_lossless(best.machine_text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetLabel(best.transform + "/" + best.codec);
  // Throughput counts restored bytes, not compressed ones, so files with different winners can be
  // compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->text.size()));
}

void BM_rc_compress(benchmark::State& state, const CorpusFile* file) {
  ll::ReadableCompressionArtifact doc;
  for (auto _ : state) {
    doc = ll::compress_text_readable(file->text, "bench://corpus", "auto", kTokenizer);
    benchmark::DoNotOptimize(doc.machine_text.data());
  }
  set_sizes(state, file->text.size(), doc.machine_text.size());
  // The writer is asked for "auto"; the label shows the granularity recorded in the artifact.
  state.SetLabel(doc.granularity);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->text.size()));
}

void BM_rc_rebuild(benchmark::State& state, const CorpusFile* file) {
  // The document is made once per call of this function, outside the timed loop. The library may
  // call the function several times while it settles the iteration count, so this set-up can
  // repeat.
  const ll::ReadableCompressionArtifact doc =
      ll::compress_text_readable(file->text, "bench://corpus", "auto", kTokenizer);
  for (auto _ : state) {
    std::string text = ll::decompress_text_readable(doc.machine_text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->text.size()));
}

void BM_rc_query(benchmark::State& state, const CorpusFile* file) {
  const ll::ReadableCompressionArtifact doc =
      ll::compress_text_readable(file->text, "bench://corpus", "auto", kTokenizer);
  // Keeps the hit count of the last query for the counter below; a zero there shows that the query
  // matched nothing.
  std::size_t hits = 0;
  for (auto _ : state) {
    ll::ReadableQueryResult r = ll::query_readable_compressed(doc.machine_text, kQuery, 5);
    hits = r.hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetLabel(kQuery);
}

void register_all() {
  for (const auto& file : corpus()) {
    // Points at the vector's own element, not a copy, because the benchmark runs long after this
    // loop has ended.
    const CorpusFile* f = &file;
    // A fixed count of one stops the library from repeating the search to reach its minimum time.
    // The file name in the benchmark's name lets a filter select one file.
    benchmark::RegisterBenchmark(("BM_lx_search/" + f->name).c_str(), BM_lx_search, f)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(1);
    for (const char* codec : {"zlib", "bz2", "lzma"}) {
      auto* b = benchmark::RegisterBenchmark(("BM_lx_variant/" + std::string(codec) + "/" + f->name).c_str(),
                                             BM_lx_variant, f, codec);
      // lzma runs once, the other two codecs three times. The comparison is by content, as codec
      // is a plain C string.
      b->Unit(benchmark::kMillisecond)->Iterations(std::strcmp(codec, "lzma") == 0 ? 1 : 3);
    }
    benchmark::RegisterBenchmark(("BM_lx_decompress/" + f->name).c_str(), BM_lx_decompress, f)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_rc_compress/" + f->name).c_str(), BM_rc_compress, f)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_rc_rebuild/" + f->name).c_str(), BM_rc_rebuild, f)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_rc_query/" + f->name).c_str(), BM_rc_query, f)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<char*> rest;
  // Starts at 0 so that the program name stays first in rest, where the benchmark library expects
  // it.
  for (int i = 0; i < argc; ++i) {
    // 9 is the length of "--corpus=", so --corpus=logs leaves "logs". An empty value selects the
    // built-in text, and the last of several flags wins.
    if (std::strncmp(argv[i], "--corpus=", 9) == 0) {
      dir = argv[i] + 9;
    } else {
      rest.push_back(argv[i]);
    }
  }
  // Loading comes before registration, which creates benchmarks only for the files already in the
  // corpus.
  load_corpus(dir);
  register_all();
  int rest_argc = static_cast<int>(rest.size());
  // Initialize takes out the flags it knows and lowers rest_argc; whatever remains is reported as
  // unrecognised and ends the program with status 1.
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
