// Python number semantics: int() and float() of text, round(), the printf and
// format specifiers the system prints, and CPython 3.12's compensated sum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/value.hpp"

namespace vesk::py {

// int(text[, base]): surrounding whitespace, a sign, underscores between
// digits, base prefixes with base 0. Raises ValueError
// ("invalid literal for int() with base 10: 'x'") or OverflowError when the
// value does not fit 64 bits.
std::int64_t parse_int(std::string_view text, int base = 10);
// int(text) in base 10 with no size limit beyond Python's 4300 digits: the
// int64 value, or a big integer value (see value.hpp) beyond 64 bits.
Value parse_int_value(std::string_view text);
// float(text): whitespace, sign, underscores, "inf", "infinity", "nan"
// (any case). Raises ValueError("could not convert string to float: 'x'").
double parse_float(std::string_view text);

// round(x, ndigits) on the exact binary value, ties to even (round(0.0078125, 6) == 0.007812).
double py_round(double x, int ndigits);
// round(x) to an integer, ties to even. Raises ValueError/OverflowError for NaN/inf as Python does.
std::int64_t py_round_int(double x);

// "%.*f" % x (Python: "nan", "inf", "-inf").
std::string format_fixed(double x, int precision);
// "%.17g" % x.
std::string format_g17(double x);
// format(x, "g") and format(x, "+g") (precision 6).
std::string format_g(double x, bool plus_sign = false);
// format(x, ".Ne") style exponent form where needed by callers.
std::string format_exp(double x, int precision);

// sum(values) as CPython 3.12 computes a float sum (Neumaier compensation).
double fsum_neumaier(const std::vector<double>& values, double start = 0.0);

// Python floor division and modulo for integers (sign of the divisor).
std::int64_t floordiv(std::int64_t a, std::int64_t b);
std::int64_t pymod(std::int64_t a, std::int64_t b);

}  // namespace vesk::py
