// Work that a store does in steps, each step its own write transaction (an
// index filled on a first opening, crossings found again after a bulk move),
// leaves the write lock free this long between two steps. A writer waiting
// for the lock sleeps up to 100 ms between its tries (SQLite's busy
// handler), so a shorter gap could let the next step take the lock back
// before any waiting writer tries again.
#pragma once

#include <chrono>

namespace vesk::sqlite {

inline constexpr auto kStepPause = std::chrono::milliseconds(120);

}  // namespace vesk::sqlite
