// Text helpers of the record and payload views. See view_text.hpp.
#include "vesk_runtime/view_text.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"

namespace vesk::view_text {

namespace p = vesk::py;

std::string readable_json(const Value& v) {
  p::JsonOptions options;
  options.sort_keys = true;
  return p::json_dumps(v, options);
}

std::string join_texts(const Value& list, const char* sep) {
  std::string out;
  // A flag, not a test for empty output, marks the first item: an empty first text still gets its
  // separator, so "" and "a" joined by "," give ",a".
  bool first = true;
  for (const auto& item : list) {
    if (!item.is_string()) {
      throw p::TypeError(std::string("sequence item: expected str instance, ") + p::type_name(item) + " found");
    }
    if (!first) out += sep;
    first = false;
    out += item.get_ref<const std::string&>();
  }
  return out;
}

std::string fixed_number(const Value& x, int digits) {
  // Taken before the number test so that a bool is formatted: true with two digits gives 1.00.
  if (x.is_boolean()) return p::format_fixed(x.get<bool>() ? 1.0 : 0.0, digits);
  if (p::is_big_int(x)) {
    // Formatted as its float, as Python's int.__format__ does for "f".
    const double d = std::strtod(std::string(p::big_int_digits(x)).c_str(), nullptr);
    // strtod returns infinity for digits beyond the range of a double, such as 1 followed by 400
    // zeros; that raises here instead of being formatted.
    if (std::isinf(d)) throw p::OverflowError("int too large to convert to float");
    return p::format_fixed(d, digits);
  }
  if (!x.is_number()) {
    throw p::TypeError(std::string("unsupported format string passed to ") + p::type_name(x) + ".__format__");
  }
  // Integers pass through double too, so those beyond 2^53 may be rounded: 9007199254740993
  // becomes 9007199254740992.
  return p::format_fixed(x.get<double>(), digits);
}

}  // namespace vesk::view_text
