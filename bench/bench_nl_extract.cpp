// The candidate-triple search of claim grounding at its worst case: each of
// the three model strings occurs the most times the search collects (128) in
// one sentence, in order, so every ordered triple is a candidate. The pruned
// search (cheap prefix and gap tests first) is timed beside the exhaustive
// reference loop in the same run, and the ratio printed. Both must agree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_ratio.hpp"
#include "vesk_runtime/nl_extract.hpp"

namespace {

namespace nx = vesk::nl_extract;

// "Ann Ann ... owns owns ... boats boats ...": n of each word.
std::string skewed_sentence(int n) {
  std::string out;
  for (const char* word : {"Ann", "owns", "boats"}) {
    for (int i = 0; i < n; ++i) out += std::string(word) + " ";
  }
  return out + "today.";
}

void BM_triples_pruned(benchmark::State& state) {
  const std::string source = skewed_sentence(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nx::coherent_required_spans("Ann", "owns", "boats", source));
}

void BM_triples_exhaustive(benchmark::State& state) {
  const std::string source = skewed_sentence(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nx::coherent_required_spans_exhaustive("Ann", "owns", "boats", source));
}

BENCHMARK(BM_triples_pruned)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_triples_exhaustive)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const std::string source = skewed_sentence(128);
  if (nx::coherent_required_spans("Ann", "owns", "boats", source) !=
      nx::coherent_required_spans_exhaustive("Ann", "owns", "boats", source)) {
    std::fprintf(stderr, "pruned and exhaustive searches disagree\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* arg : {"32", "128"}) {
    const auto pruned = reporter.times.find(std::string("BM_triples_pruned/") + arg + "/real_time");
    const auto full = reporter.times.find(std::string("BM_triples_exhaustive/") + arg + "/iterations:1/real_time");
    if (pruned != reporter.times.end() && full != reporter.times.end() && pruned->second > 0) {
      std::printf("worst case, %s occurrences each: exhaustive / pruned = %.1f\n", arg, full->second / pruned->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
