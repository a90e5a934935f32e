// The shared clock: ISO-8601 UTC timestamps as the host writes
// datetime.now(timezone.utc).replace(microsecond=0).isoformat(), and the
// wall and monotonic clocks in seconds.
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/fixed_clock.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::py {

std::string utc_iso_from_unix(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) raise_os_error(errno ? errno : EOVERFLOW);
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d+00:00", year, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {
// The stamp of the innermost FixedUtcClock of this thread, or nullptr.
thread_local const std::string* fixed_stamp = nullptr;
}  // namespace

FixedUtcClock::FixedUtcClock(std::string stamp) : stamp_(std::move(stamp)), previous_(fixed_stamp) {
  fixed_stamp = &stamp_;
}

FixedUtcClock::~FixedUtcClock() { fixed_stamp = previous_; }

std::string utc_now() {
  if (fixed_stamp) return *fixed_stamp;
  // Whole seconds of CLOCK_REALTIME: the fraction is dropped, never rounded
  // up, so a timestamp never names a second that has not begun.
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Record builders ask many times a second: the text of the second last
  // formatted on this thread is kept.
  thread_local std::int64_t last_second = -1;
  thread_local std::string last_text;
  const auto second = static_cast<std::int64_t>(ts.tv_sec);
  if (second != last_second || last_text.empty()) {
    last_text = utc_iso_from_unix(second);
    last_second = second;
  }
  return last_text;
}

namespace {

// Seconds as the host's time module gives them: the clock is read as integer
// nanoseconds, and the total is divided once, so the double is the nearest
// to the exact reading.
double clock_seconds(clockid_t clock) noexcept {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  if (ts.tv_nsec == 0) return static_cast<double>(ts.tv_sec);
  return static_cast<double>(ns) / 1e9;
}

}  // namespace

double unix_time() noexcept { return clock_seconds(CLOCK_REALTIME); }

double monotonic() noexcept { return clock_seconds(CLOCK_MONOTONIC); }

}  // namespace vesk::py
