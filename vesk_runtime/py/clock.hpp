// The shared clock and time formatting.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::py {

// UTC now as ISO-8601 to the second with the offset "+00:00"
// ("2025-03-04T05:06:07+00:00"); the fraction is truncated, never rounded.
std::string utc_now();
// The same form for a given Unix time in seconds.
std::string utc_iso_from_unix(std::int64_t seconds);
// time.time() and time.monotonic() in seconds.
double unix_time() noexcept;
double monotonic() noexcept;

}  // namespace vesk::py
