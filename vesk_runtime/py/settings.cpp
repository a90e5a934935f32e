// Yes/no and number settings.
#include "vesk_runtime/py/settings.hpp"

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::py {

bool is_true_word(std::string_view text) {
  // Any other word, including "y" or an empty string, counts as false; " Yes " passes once trimmed
  // and lowercased.
  const std::string v = lower(strip(text));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::optional<double> number_setting(const std::optional<std::string>& text) {
  // Absent, blank and unparsable text all give std::nullopt, so callers can't tell them apart.
  if (!text || strip(*text).empty()) return std::nullopt;
  try {
    return parse_float(*text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

std::optional<double> seconds_setting(const std::optional<std::string>& text) {
  const std::optional<double> v = number_setting(text);
  // NaN alone differs from itself; it would slip past the cap below, since comparisons with it are
  // false.
  if (!v || *v != *v) return std::nullopt;
  // Only the upper end is capped; negative values come back unchanged.
  return *v > kMaxSettingSeconds ? kMaxSettingSeconds : *v;
}

}  // namespace vesk::py
