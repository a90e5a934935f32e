// Splits the work over positions [0, n) into contiguous ranges run on a few
// threads at once, for loops whose items are independent (parsing stored
// payloads into records, stored vectors into numbers).
//
// fn(from, to) handles the positions from..to-1. Below `serial_below` items,
// or on one usable core, it runs once on the calling thread. An error
// of a range is raised after every range finished; of several, the one of
// the earliest range, which is the error a single loop would have met first.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace vesk::py {

// A count of cores that usable_cores reports in place of the system's (0:
// the system's): tests take the roads of a process pinned to one core
// without pinning it.
// Set through storage::_set_usable_cores.
inline std::atomic<std::size_t> g_usable_cores_override{0};

// The cores this process may run on: its CPU affinity mask where the system
// reports one (a process pinned to two cores gets two), else the machine's
// count; at least 1.
inline std::size_t usable_cores() noexcept {
  if (const std::size_t forced = g_usable_cores_override.load()) return forced;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

template <class Fn>
void parallel_ranges(std::size_t n, std::size_t serial_below, Fn&& fn) {
  const std::size_t cores = usable_cores();
  const std::size_t ranges = n < serial_below ? 1 : std::min<std::size_t>({cores, 8, n / std::max<std::size_t>(serial_below / 4, 1)});
  if (ranges <= 1) {
    fn(std::size_t{0}, n);
    return;
  }
  const std::size_t per = (n + ranges - 1) / ranges;
  std::vector<std::exception_ptr> errors(ranges);
  std::vector<std::thread> threads;
  threads.reserve(ranges - 1);
  auto run = [&](std::size_t r) {
    try {
      fn(std::min(n, r * per), std::min(n, (r + 1) * per));
    } catch (...) {
      errors[r] = std::current_exception();
    }
  };
  for (std::size_t r = 1; r < ranges; ++r) threads.emplace_back(run, r);
  run(0);
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace vesk::py
