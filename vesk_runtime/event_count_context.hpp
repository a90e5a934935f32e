// The vocabulary of the count projection for counting questions: the policy
// names and the set of allowed values that the retrieval flag
// `count_context_policy` is checked against (exact, case-sensitive).
//
// Constants only; safe to read from any thread.
#pragma once

#include <array>
#include <string_view>

namespace vesk::event_count_context {

inline constexpr std::string_view EVENT_COUNT_POLICY_OFF = "off";
inline constexpr std::string_view EVENT_COUNT_DISTINCT_V1 = "event-count/distinct/1";
inline constexpr std::string_view EVENT_COUNT_DISTINCT_V2 = "event-count/distinct/2";

inline constexpr std::array<std::string_view, 3> EVENT_COUNT_POLICIES = {EVENT_COUNT_POLICY_OFF, EVENT_COUNT_DISTINCT_V1,
                                                                         EVENT_COUNT_DISTINCT_V2};

}  // namespace vesk::event_count_context
