// Python number semantics: int() and float() of text, round(), the printf and
// format specifiers, and the compensated float sum of CPython 3.12.
//
// Parsing first reduces the text to ASCII the way CPython does: Unicode
// whitespace becomes a blank and Unicode decimal digits become their ASCII
// digit, so "١٢" parses as 12. Only ASCII blanks are then stripped, which is
// why "\x1c5" is refused while "\xa05" is not.
#include "vesk_runtime/py/numbers.hpp"

#include <unicode/uchar.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::py {
namespace {

// Python's int() refuses decimal strings longer than this (sys.int_info.default_max_str_digits).
constexpr std::size_t kMaxStrDigits = 4300;

bool ascii_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The ASCII form of `text`, or nothing when a code point has no ASCII meaning.
bool to_ascii_form(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const char32_t cp = utf8::next(text, i);
    if (is_space(cp)) {
      out.push_back(' ');
    } else if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      const int d = u_charDigitValue(static_cast<UChar32>(cp));
      if (d < 0 || d > 9) return false;
      out.push_back(static_cast<char>('0' + d));
    } else {
      return false;
    }
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_blank(s.back())) s.remove_suffix(1);
  return s;
}

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

[[noreturn]] void bad_int(std::string_view text, int base) {
  // Python shows at most 200 code points of the repr.
  throw ValueError("invalid literal for int() with base " + std::to_string(base) + ": " +
                   cp_slice(repr_str(text), 0, 200));
}

[[noreturn]] void bad_float(std::string_view text) {
  throw ValueError("could not convert string to float: " + repr_str(text));
}

bool equals_nocase(std::string_view a, std::string_view word) noexcept {
  if (a.size() != word.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[k]) return false;
  }
  return true;
}

// A decimal float literal: digits, an optional point, at least one digit in
// the mantissa, an optional exponent with digits.
bool decimal_literal(std::string_view s) noexcept {
  std::size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && ascii_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}
[[maybe_unused]] const bool kCLocaleMade = vesk::fork::make_at_import<&c_locale>();

// Correctly rounded decimal-to-double of a validated literal (overflow gives
// infinity, underflow zero, as Python's float() does).
double decimal_to_double(const std::string& literal) {
  return strtod_l(literal.c_str(), nullptr, c_locale());
}

std::string printf_double(const char* fmt, int precision, double x) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, fmt, precision, x);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, precision, x);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Python spells the non-finite values without a sign for NaN.
bool non_finite_text(double x, bool plus_sign, std::string& out) {
  if (std::isnan(x)) {
    out = plus_sign ? "+nan" : "nan";
    return true;
  }
  if (std::isinf(x)) {
    out = x < 0 ? "-inf" : (plus_sign ? "+inf" : "inf");
    return true;
  }
  return false;
}

// round(x, -k) for k >= 1: the exact decimal expansion of |x| rounded half to
// even at the 10**k place, read back as a double with the sign of x.
double round_to_tens(double x, int k) {
  // 1100 fractional digits hold the complete expansion of every double.
  const std::string digits = printf_double("%.*f", 1100, std::fabs(x));
  const std::size_t point = digits.find('.');
  const std::string_view integer(digits.data(), point);
  bool sticky = digits.find_first_not_of('0', point + 1) != std::string::npos;
  std::string kept;
  int dropped = 0;
  const std::size_t len = integer.size(), ku = static_cast<std::size_t>(k);
  if (len >= ku) {
    kept.assign(integer.substr(0, len - ku));
    dropped = integer[len - ku] - '0';
    if (integer.find_first_not_of('0', len - ku + 1) != std::string_view::npos) sticky = true;
  } else {
    sticky = sticky || integer.find_first_not_of('0') != std::string_view::npos;
  }
  if (kept.empty()) kept = "0";
  const bool odd = (kept.back() - '0') % 2 == 1;
  if (dropped > 5 || (dropped == 5 && (sticky || odd))) {
    std::size_t p = kept.size();
    while (p > 0 && kept[p - 1] == '9') kept[--p] = '0';
    if (p == 0) kept.insert(kept.begin(), '1');
    else ++kept[p - 1];
  }
  const double rounded = decimal_to_double(kept + "e" + std::to_string(k));
  if (std::isinf(rounded)) throw OverflowError("rounded value too large to represent");
  return std::copysign(rounded, x);
}

}  // namespace

std::int64_t parse_int(std::string_view text, int base) {
  if (base != 0 && (base < 2 || base > 36)) throw ValueError("int() base must be >= 2 and <= 36, or 0");
  std::string ascii;
  if (!to_ascii_form(text, ascii)) bad_int(text, base);
  std::string_view s = trim_ascii(ascii);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int b = base;
  bool only_zero_allowed = false;  // base 0 refuses C-style octal such as "017"
  auto has_prefix = [&s](char lo) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == lo || s[1] == lo - 32);
  };
  if (b == 0) {
    if (has_prefix('x')) b = 16;
    else if (has_prefix('o')) b = 8;
    else if (has_prefix('b')) b = 2;
    else {
      b = 10;
      only_zero_allowed = !s.empty() && s[0] == '0';
    }
  }
  if ((b == 16 && has_prefix('x')) || (b == 8 && has_prefix('o')) || (b == 2 && has_prefix('b'))) {
    s.remove_prefix(2);
    if (!s.empty() && s.front() == '_') s.remove_prefix(1);  // one underscore may follow the prefix
  }
  std::size_t ndigits = 0;
  unsigned __int128 value = 0;
  bool too_big = false;
  bool previous_underscore = true;  // no leading underscore
  for (char c : s) {
    if (c == '_') {
      if (previous_underscore) bad_int(text, base);
      previous_underscore = true;
      continue;
    }
    const int d = digit_value(c);
    if (d >= b) bad_int(text, base);
    previous_underscore = false;
    ++ndigits;
    if (!too_big) {
      value = value * static_cast<unsigned>(b) + static_cast<unsigned>(d);
      if (value > (static_cast<unsigned __int128>(1) << 63)) too_big = true;
    }
  }
  if (ndigits == 0 || previous_underscore) bad_int(text, base);
  if (only_zero_allowed && value != 0) bad_int(text, base);
  if ((b & (b - 1)) != 0 && ndigits > kMaxStrDigits) {
    throw ValueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                     std::to_string(ndigits) + " digits; use sys.set_int_max_str_digits() to increase the limit");
  }
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
  if (too_big || value > limit) throw OverflowError("Python int too large to convert to C long");
  if (negative) return value == (static_cast<unsigned __int128>(1) << 63) ? INT64_MIN : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

Value parse_int_value(std::string_view text) {
  try {
    return parse_int(text, 10);
  } catch (const OverflowError&) {
    // Well-formed (parse_int checked it) but beyond 64 bits: the plain digits.
    std::string ascii;
    to_ascii_form(text, ascii);
    std::string digits;
    for (char c : trim_ascii(ascii)) {
      if (c != '_' && c != '+') digits.push_back(c);
    }
    return int_from_decimal(digits);
  }
}

double parse_float(std::string_view text) {
  std::string ascii;
  if (!to_ascii_form(text, ascii)) bad_float(text);
  std::string_view s = trim_ascii(ascii);
  std::string literal;
  literal.reserve(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '_') {
      // An underscore must sit between two digits.
      if (k == 0 || k + 1 >= s.size() || !ascii_digit(s[k - 1]) || !ascii_digit(s[k + 1])) bad_float(text);
      continue;
    }
    literal.push_back(s[k]);
  }
  std::string_view body = literal;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double value;
  if (equals_nocase(body, "inf") || equals_nocase(body, "infinity")) {
    value = HUGE_VAL;
  } else if (equals_nocase(body, "nan")) {
    value = std::nan("");
  } else if (decimal_literal(body)) {
    value = decimal_to_double(std::string(body));
  } else {
    bad_float(text);
  }
  return negative ? -value : value;
}

double py_round(double x, int ndigits) {
  // Beyond these, every double is already exact (or rounds to zero).
  constexpr int kMaxDigits = 323, kMinDigits = -308;
  if (!std::isfinite(x)) return x;
  if (ndigits > kMaxDigits) return x;
  if (ndigits < kMinDigits) return 0.0 * x;
  if (ndigits < 0) return round_to_tens(x, -ndigits);
  // glibc prints the exact binary value rounded half to even, and strtod reads
  // it back correctly rounded: together they round on the exact value.
  return decimal_to_double(printf_double("%.*f", ndigits, x));
}

std::int64_t py_round_int(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
  const double r = std::nearbyint(x);  // the default rounding mode: half to even
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) {
    throw OverflowError("Python int too large to convert to C long");
  }
  return static_cast<std::int64_t>(r);
}

std::string format_fixed(double x, int precision) {
  std::string out;
  if (non_finite_text(x, false, out)) return out;
  return printf_double("%.*f", precision < 0 ? 0 : precision, x);
}

std::string format_g17(double x) {
  std::string out;
  if (non_finite_text(x, false, out)) return out;
  return printf_double("%.*g", 17, x);
}

std::string format_g(double x, bool plus_sign) {
  std::string out;
  if (non_finite_text(x, plus_sign, out)) return out;
  return printf_double(plus_sign ? "%+.*g" : "%.*g", 6, x);
}

std::string format_exp(double x, int precision) {
  std::string out;
  if (non_finite_text(x, false, out)) return out;
  return printf_double("%.*e", precision < 0 ? 0 : precision, x);
}

double fsum_neumaier(const std::vector<double>& values, double start) {
  double sum = start;
  double compensation = 0.0;
  for (double x : values) {
    const double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x)) {
      compensation += (sum - t) + x;
    } else {
      compensation += (x - t) + sum;
    }
    sum = t;
  }
  // A NaN or infinite compensation comes from an overflowed or infinite sum,
  // which must stay as it is; a zero one must not turn -0.0 into 0.0.
  if (compensation != 0.0 && std::isfinite(compensation)) sum += compensation;
  return sum;
}

std::int64_t floordiv(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  if (a == INT64_MIN && b == -1) throw OverflowError("Python int too large to convert to C long");
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t pymod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer modulo by zero");
  if (b == -1) return 0;
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

}  // namespace vesk::py
