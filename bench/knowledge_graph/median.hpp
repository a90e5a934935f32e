// The median wall time of a few runs of a piece of work, in milliseconds:
// the graph benches time whole pages and searches on grown stores, where a
// run takes long enough that a few rounds give a steady figure.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace vesk::bench {

template <class F>
double median_ms(F&& f, int rounds = 3) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace vesk::bench
