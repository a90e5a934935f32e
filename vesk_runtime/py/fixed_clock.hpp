// A fixed reading of the shared clock for the calling thread.
#pragma once

#include <string>

namespace vesk::py {

// While a FixedUtcClock lives, utc_now() on the thread that made it returns
// the given stamp instead of reading the clock; other threads are not
// affected. A benchmark compiles its own records under one so that two runs
// of unchanged code build the same payloads. Instances nest (the innermost
// wins) and must be destroyed on the thread that made them, in reverse order
// of making; they cannot be copied.
class FixedUtcClock {
 public:
  explicit FixedUtcClock(std::string stamp);
  ~FixedUtcClock();
  FixedUtcClock(const FixedUtcClock&) = delete;
  FixedUtcClock& operator=(const FixedUtcClock&) = delete;

 private:
  std::string stamp_;
  const std::string* previous_;
};

}  // namespace vesk::py
