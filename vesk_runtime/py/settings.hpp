// Settings read from the environment: the one rule for a yes/no word and
// the one rule for a number, which every subsystem that reads a setting
// uses (servers, chat, command lines). What a setting does with an absent
// or unusable value (its default, its bounds) stays with its reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::py {

// Whether a setting's text means yes: "1", "true", "yes" or "on", in any
// letter case, blanks around ignored. Everything else, empty text included,
// means no.
bool is_true_word(std::string_view text);

// A number setting's value as float() reads it (signs, blanks, underscores,
// "inf" and "nan" included); nothing when the setting is unset, blank or
// not a number. NaN and the infinities come back as they are, for the
// reader's bounds to judge.
std::optional<double> number_setting(const std::optional<std::string>& text);

// The longest time a setting may give, in seconds (1e9, about 31 years): a
// deadline that far past any reading of a monotonic clock still fits the
// clock's 64-bit count of nanoseconds (about 292 years).
inline constexpr double kMaxSettingSeconds = 1e9;

// A setting that gives a time in seconds: number_setting's value, with one
// above kMaxSettingSeconds (the infinity included) brought down to it;
// nothing for NaN. The reader judges the lower end and the default.
std::optional<double> seconds_setting(const std::optional<std::string>& text);

}  // namespace vesk::py
