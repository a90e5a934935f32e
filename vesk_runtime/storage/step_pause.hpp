// Work that a store does in steps, each step its own write transaction (an
// index filled on a first opening, crossings found again after a bulk move),
// leaves the write lock free this long between two steps. A writer waiting
// for the lock sleeps up to 100 ms between its tries (SQLite's busy
// handler), so a shorter gap could let the next step take the lock back
// before any waiting writer tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

namespace vesk::sqlite {

inline constexpr auto kStepPause = std::chrono::milliseconds(120);

// The claim an opener writes before a count it makes in steps: "counting
// <form> <random>-<random> <seconds since the epoch>", so that another
// opener knows the count is taken, by whom, and since when.
inline std::string step_count_claim(std::string_view form) {
  std::random_device random;
  return "counting " + std::string(form) + " " + std::to_string(random()) + "-" + std::to_string(random()) + " " +
         std::to_string(static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace vesk::sqlite
