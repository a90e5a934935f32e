// A console reporter that also keeps each benchmark's time per iteration, so
// a benchmark's main can print the ratio of vesk against its peer.
#pragma once

#include <benchmark/benchmark.h>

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

}  // namespace vesk::bench
