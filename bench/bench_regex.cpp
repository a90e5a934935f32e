// Throughput of Regex::finditer (Python patterns, code-point offsets, a Match
// per hit) over ~1 MB of ASCII prose and ~1 MB of mixed-script prose, with
// three patterns of the kind the system runs: words between Unicode word
// boundaries, a case-insensitive clause splitter, and numbers guarded by
// lookarounds. The peer, measured in the same run, is PCRE2 itself with its
// own Unicode mode (UCP) looping over the same text without building matches.
// bench/compare_regex.py sets the same loops against CPython's re.
//
//   bench_regex --write_corpus=DIR   writes ascii.txt and mixed.txt to DIR and exits.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.hpp"
#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vesk_runtime/py/regex.hpp"

namespace {

const char* const kWords[] = {"memory", "context", "agent", "and", "record", "but", "claim", "that",
                              "source", "while", "window", "budget", "or", "retrieval", "because",
                              "ranking", "which", "summary", "evidence", "token", "Although"};
const char* const kMixed[] = {"caf\xC3\xA9", "na\xC3\xAFve", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                              "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "Stra\xC3\x9F\x65",
                              "\xCE\xB1\xCE\xB2\xCE\xB3", "\xD9\xA3\xD9\xA4", "\xE2\x80\x94"};
const char* const kPunct[] = {" ", " ", " ", ", ", ". ", "; ", "\n", " 1,250.50 ", " 42 "};

std::string corpus(bool mixed) {
  std::mt19937_64 rng(20240611);  // the engine's sequence is fixed by the standard: the same corpus every run
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string s;
  while (s.size() < (1u << 20)) {
    if (mixed && below(3) == 0) {
      s += kMixed[below(std::size(kMixed))];
    } else {
      s += kWords[below(std::size(kWords))];
    }
    s += kPunct[below(std::size(kPunct))];
  }
  return s;
}

const std::string& text(int which) {
  static const std::string ascii = corpus(false), mixed = corpus(true);
  return which == 0 ? ascii : mixed;
}

const char* const kPatterns[] = {
    R"(\b\w+\b)",
    R"((?i)(?:[\r\n\]:,.!?;]+|\b(?:and|but|or|yet|so|while|because|although|that|which)\b))",
    R"((?<!\w)\d+(?:[.,]\d+)*(?!\w))",
};
const char* const kPatternNames[] = {"words", "clauses", "numbers"};
const char* const kTextNames[] = {"ascii", "mixed"};

void BM_vesk_finditer(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  const vesk::py::Regex re(kPatterns[state.range(1)]);
  std::size_t hits = 0;
  for (auto _ : state) {
    auto ms = re.finditer(t);
    hits = ms.size();
    benchmark::DoNotOptimize(ms);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void BM_pcre2_peer(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  const char* p = kPatterns[state.range(1)];
  int err;
  PCRE2_SIZE off;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                   &err, &off, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    PCRE2_SIZE at = 0;
    std::uint32_t opts = 0;
    while (at <= t.size()) {
      int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), at, opts | PCRE2_NO_UTF_CHECK,
                           md, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      ++hits;
      opts = ov[0] == ov[1] ? PCRE2_NOTEMPTY_ATSTART : 0;
      at = ov[1];
    }
    benchmark::DoNotOptimize(hits);
  }
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void args(benchmark::internal::Benchmark* b) {
  for (int t = 0; t < 2; ++t) {
    for (int p = 0; p < 3; ++p) b->Args({t, p});
  }
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_vesk_finditer)->Apply(args);
BENCHMARK(BM_pcre2_peer)->Apply(args);

using vesk::bench::RatioReporter;

bool write_corpus(const std::string& dir) {
  for (int t = 0; t < 2; ++t) {
    const std::string path = dir + "/" + kTextNames[t] + ".txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::fwrite(text(t).data(), 1, text(t).size(), f);
    std::fclose(f);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write_corpus=", 15) == 0) return write_corpus(argv[i] + 15) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  text(0);
  text(1);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int t = 0; t < 2; ++t) {
    for (int p = 0; p < 3; ++p) {
      const std::string suffix = "/" + std::to_string(t) + "/" + std::to_string(p);
      auto v = reporter.times.find("BM_vesk_finditer" + suffix);
      auto q = reporter.times.find("BM_pcre2_peer" + suffix);
      if (v == reporter.times.end() || q == reporter.times.end() || q->second <= 0) continue;
      std::printf("%s %s: finditer / raw PCRE2 loop = %.2f\n", kTextNames[t], kPatternNames[p], v->second / q->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
