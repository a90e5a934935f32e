// Shared pieces of the benchmarks: a console reporter that also keeps each
// benchmark's time per iteration, so a benchmark's main can print the ratio
// of vesk against its peer, and a seeded generator for corpora.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesk::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the full benchmark name (arguments and aggregates included).
  std::map<std::string, double> times;
  // Keyed by the benchmark function's name, plain iteration runs only.
  std::map<std::string, double> function_times;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Iteration) function_times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// splitmix64: a fixed sequence for a given seed, so every run and every peer
// sees the same corpus.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// The p-quantile (0 to 1) of the samples, interpolated linearly between the
// two nearest ranks; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(pos);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace vesk::bench
