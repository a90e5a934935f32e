// Python number behaviour of the numbers layer: every expected value below is
// what CPython 3.12 returns for the same expression.
#include "vesk_runtime/py/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::py {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// std::nan is not a constant expression, so this one is initialised at run time while the infinity
// above is constexpr.
const double kNaN = std::nan("");

// Runs f and turns its outcome into a string, so that one EXPECT_EQ checks both the exception type
// and its message. The caller names E and the compiler deduces F. The E handler has to stand
// before the std::exception one: handlers are tried in order, and the general one would otherwise
// take an E that derives from it.
template <class E, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    // The prefix keeps a wrong type from passing even when its message happens to be the expected
    // one, and the failure output still shows that message.
    return std::string("wrong exception: ") + e.what();
  }
  return "no exception";
}

// Same value and same sign of zero (NaN equals NaN here).
::testing::AssertionResult same_double(double got, double want) {
  // A plain == cannot do this job: NaN differs from itself, and 0.0 == -0.0 is true. With got 0.0
  // and want -0.0 the values compare equal but the sign bits are 0 and 1, so the check fails. The
  // sign of a NaN is ignored.
  if (std::isnan(want) ? std::isnan(got) : (got == want && std::signbit(got) == std::signbit(want)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " (signbit " << std::signbit(got) << "), want " << want;
}

TEST(ParseInt, Accepted) {
  struct Case { const char* text; int base; std::int64_t want; };
  // With base 0 the prefix picks the base: "0x1f" is 1*16 + 15 = 31 and "0o17" is 1*8 + 7 = 15. In
  // base 16 the "b" of "0b" is a digit, giving 0*16 + 11 = 11. One underscore may stand between
  // digits or right after a prefix. The last two rows are the ends of the int64_t range, which
  // must still parse; their outer neighbours are tested in LongTexts.
  const Case cases[] = {
      {"  -1_000 ", 10, -1000},
      {"\u0665\u0661", 10, 51},        // Arabic-Indic digits
      {"\u0661_\u0662", 10, 12},
      {"\uff11\uff12", 10, 12},        // fullwidth digits
      {"\u00a05\u3000", 10, 5},        // Unicode blanks around the number
      {"+7\n", 10, 7},
      {"0_7", 10, 7},
      {"07", 10, 7},
      {"0x1f", 0, 31},
      {"0x_1f", 0, 31},
      {"0X_1F", 16, 31},
      {"1f", 16, 31},
      {"0b", 16, 11},                  // a hex number, not a prefix
      {"-0x10", 0, -16},
      {"0b101", 0, 5},
      {"0o17", 0, 15},
      {"00", 0, 0},
      {"0_0", 0, 0},
      {"z", 36, 35},
      {"9223372036854775807", 10, INT64_MAX},
      {"-9223372036854775808", 10, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_int(c.text, c.base), c.want) << c.text << " base " << c.base;
  }
}

TEST(ParseInt, RefusedWithPythonsMessage) {
  struct Case { const char* text; int base; const char* message; };
  // The message quotes the text as Python's repr does: blanks are kept, unprintable characters
  // become escapes such as \x1c, and a text holding a single quote is put in double quotes. In
  // base 0 a decimal number other than zero may not start with 0, so "017" fails here while "00"
  // passes above. The literal "\x1c" "5" is in two pieces because a hex escape would otherwise
  // swallow the 5.
  const Case cases[] = {
      {"1__0", 10, "invalid literal for int() with base 10: '1__0'"},
      {"_1", 10, "invalid literal for int() with base 10: '_1'"},
      {"1_", 10, "invalid literal for int() with base 10: '1_'"},
      {"\x1c" "5", 10, "invalid literal for int() with base 10: '\\x1c5'"},  // not an ASCII blank
      {"+ 1", 10, "invalid literal for int() with base 10: '+ 1'"},
      {"0x1f", 10, "invalid literal for int() with base 10: '0x1f'"},
      {"1\u00a02", 10, "invalid literal for int() with base 10: '1\\xa02'"},
      {"\u00b2", 10, "invalid literal for int() with base 10: '\u00b2'"},  // a digit, not a decimal
      {"", 10, "invalid literal for int() with base 10: ''"},
      {" ", 10, "invalid literal for int() with base 10: ' '"},
      {"1.0", 10, "invalid literal for int() with base 10: '1.0'"},
      {"it's", 10, "invalid literal for int() with base 10: \"it's\""},
      {"017", 0, "invalid literal for int() with base 0: '017'"},
      {"0_17", 0, "invalid literal for int() with base 0: '0_17'"},
      {"0b", 0, "invalid literal for int() with base 0: '0b'"},
      {"0x", 16, "invalid literal for int() with base 16: '0x'"},
      {"12", 2, "invalid literal for int() with base 2: '12'"},
      {"12", 1, "int() base must be >= 2 and <= 36, or 0"},
      {"12", 37, "int() base must be >= 2 and <= 36, or 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<ValueError>([&] { parse_int(c.text, c.base); }), c.message) << c.text;
  }
}

TEST(ParseInt, LongTexts) {
  // The repr in the message is cut to 200 code points.
  const std::string long_text(300, 'x');
  const std::string message = error_of<ValueError>([&] { parse_int(long_text); });
  // The opening quote counts towards the 200, so 199 letters follow it and the closing quote is
  // lost.
  EXPECT_EQ(message, "invalid literal for int() with base 10: '" + std::string(199, 'x'));
  // Python's limit on decimal digits comes before any size limit of ours.
  EXPECT_EQ(error_of<ValueError>([] { parse_int(std::string(4301, '0')); }),
            "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; "
            "use sys.set_int_max_str_digits() to increase the limit");
  // 4299 zeros and the 1 make 4300 digits, exactly the limit. The underscore does not count as a
  // digit, but leading zeros do, although they add nothing to the value.
  EXPECT_EQ(parse_int(std::string(4299, '0') + "_1"), 1);
  // A text that is no number at all is reported as such, even with more digits than the limit. The
  // fixed part of the message is 40 characters long, so substr leaves out the quoted text.
  EXPECT_EQ(error_of<ValueError>([] { parse_int(std::string(4301, '1') + "x"); }).substr(0, 40),
            "invalid literal for int() with base 10: ");
  EXPECT_THROW(parse_int(std::string(4301, '1'), 16), OverflowError);  // no digit limit in base 16
  // These are 2^63 and -2^63 - 1, one step outside the range on either side.
  EXPECT_THROW(parse_int("9223372036854775808"), OverflowError);
  EXPECT_THROW(parse_int("-9223372036854775809"), OverflowError);
  EXPECT_THROW(parse_int("99999999999999999999999999999999999999999"), OverflowError);
}

TEST(ParseFloat, Accepted) {
  struct Case { const char* text; double want; };
  // Too large an exponent gives infinity and too small a one gives zero with the sign kept, so
  // "-1e-999" must be -0.0; neither is an error. 9007199254740993 is 2^53 + 1, midway between the
  // doubles 2^53 and 2^53 + 2, and the even neighbour wins. The last two rows are the smallest
  // normal and the smallest subnormal double.
  const Case cases[] = {
      {"1_0.5", 10.5},
      {"-Infinity", -kInf},
      {"+inF", kInf},
      {"1e5", 100000.0},
      {"1E-5", 1e-05},
      {".5", 0.5},
      {"5.", 5.0},
      {"1_0e1_0", 1e11},
      {"1e999", kInf},
      {"-1e-999", -0.0},
      {"\u0661.\u0662", 1.2},
      {"1.5\u0085", 1.5},
      {" \t+.5e-3\n", 0.0005},
      {"0.1", 0.1},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"4.9406564584124654e-324", 5e-324},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_double(parse_float(c.text), c.want)) << c.text;
  }
  EXPECT_TRUE(std::isnan(parse_float(" nan ")));
  EXPECT_TRUE(std::isnan(parse_float("-NaN")));
}

TEST(ParseFloat, RefusedWithPythonsMessage) {
  // An underscore needs a digit on both sides, which rules out "1_.5", "1._5" and "1e_5". "0x10"
  // and "nan(1)" are forms that C's strtod accepts, so handing the text straight to it would let
  // them through. The last entry is the Arabic decimal separator, which does not stand in for a
  // point even though Arabic digits are read.
  const char* refused[] = {"infinit", ".", "e5", "1e", "1_.5", "1._5", "1e_5", "0x10", ("\x1c" "1.5"),
                           "nan(1)", "1,5", "in_f", "", "  ", "1__0", "+-1", "1.5f", "\u066b"};
  for (const char* text : refused) {
    // The fixed part of the message is 35 characters long; the quoted text after it is checked in
    // full below.
    EXPECT_EQ(error_of<ValueError>([&] { parse_float(text); }).substr(0, 35), "could not convert string to float: ")
        << text;
  }
  EXPECT_EQ(error_of<ValueError>([] { parse_float("1__0"); }), "could not convert string to float: '1__0'");
  EXPECT_EQ(error_of<ValueError>([] { parse_float("it's"); }), "could not convert string to float: \"it's\"");
  // float() quotes the whole text, however long.
  EXPECT_EQ(error_of<ValueError>([] { parse_float(std::string(300, 'x')); }),
            "could not convert string to float: '" + std::string(300, 'x') + "'");
}

TEST(Round, ExactBinaryValueHalfToEven) {
  struct Case { double x; int n; double want; };
  // Rounding looks at the exact binary value, not at the printed digits. 2.675 is stored slightly
  // below the tie and gives 2.67, while 0.45 is stored slightly above it and gives 0.5. True ties
  // go to the even digit: 1250 to hundreds is 1200, 1350 is 1400. 2.5e-323 is really 5 * 4.94e-324
  // = 2.47e-323, so 323 places give 2e-323. A negative number that rounds to zero keeps its sign.
  const Case cases[] = {
      {0.0078125, 6, 0.007812}, {2.675, 2, 2.67},   {0.5, 0, 0.0},      {1.5, 0, 2.0},
      {2.5, 0, 2.0},            {-0.5, 0, -0.0},    {0.285, 2, 0.28},   {0.45, 1, 0.5},
      {4.35, 1, 4.3},           {1234.5, -1, 1230}, {1250, -2, 1200},   {1350, -2, 1400},
      {-1250, -2, -1200},       {1251, -2, 1300},   {5, -1, 0},         {15, -1, 20},
      {25, -1, 20},             {25.000000001, -1, 30}, {9.5, -1, 10},  {4.5, -1, 0},
      {0.05, -1, 0},            {5e300, -301, 1e301}, {5e300, -300, 5e300},
      {8.5e15, -1, 8.5e15},     {0.1, 400, 0.1},    {123.456, -400, 0.0}, {-123.456, -400, -0.0},
      {-0.0001, 2, -0.0},       {0.0, 3, 0.0},      {-0.0, -3, -0.0},   {1e300, 5, 1e300},
      {5e-324, 323, 0.0},       {5e-324, 324, 5e-324}, {2.5e-323, 323, 2e-323},
      {1.0000000000000002, 15, 1.0}, {kInf, -2, kInf}, {-kInf, 3, -kInf},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_double(py_round(c.x, c.n), c.want)) << c.x << " " << c.n;
  }
  EXPECT_TRUE(std::isnan(py_round(kNaN, 2)));
  // The largest double, 1.797...e308, rounds to 2e308 at this place, which no finite double can
  // hold.
  EXPECT_EQ(error_of<OverflowError>([] { py_round(1.7976931348623157e308, -308); }),
            "rounded value too large to represent");
}

TEST(Round, ToInteger) {
  struct Case { double x; std::int64_t want; };
  // 0.49999999999999994 is the largest double below 0.5. Adding 0.5 to it gives exactly 1.0 in
  // floating point, so a floor(x + 0.5) method would return 1 here. -2^63 is exact as a double and
  // still fits.
  const Case cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {0.49999999999999994, 0},
                        {1e18, 1000000000000000000LL}, {-9223372036854775808.0, INT64_MIN}};
  for (const auto& c : cases) {
    EXPECT_EQ(py_round_int(c.x), c.want) << c.x;
  }
  EXPECT_EQ(error_of<ValueError>([] { py_round_int(kNaN); }), "cannot convert float NaN to integer");
  // The message leaves out the sign of the infinity.
  EXPECT_EQ(error_of<OverflowError>([] { py_round_int(-kInf); }), "cannot convert float infinity to integer");
  // This is 2^63, one above INT64_MAX. INT64_MAX itself has no exact double and converts to this
  // same value, so a range check of the form x > INT64_MAX would let it in.
  EXPECT_THROW(py_round_int(9223372036854775808.0), OverflowError);
}

TEST(Format, FixedAndG17AndExp) {
  EXPECT_EQ(format_fixed(2.0005, 3), "2.001");
  // 2.5 and 0.125 are exact in binary, so these are true ties and go to the even digit. 2.0005
  // above is stored a little over its tie and goes up.
  EXPECT_EQ(format_fixed(2.5, 0), "2");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(format_fixed(1, 3), "1.000");
  EXPECT_EQ(format_fixed(-0.0, 3), "-0.000");
  EXPECT_EQ(format_fixed(1e22, 1), "10000000000000000000000.0");
  // 301 digits before the point, the point itself and two decimals make 304 characters.
  EXPECT_EQ(format_fixed(1e300, 2).size(), 304u);
  EXPECT_EQ(format_fixed(kNaN, 2), "nan");
  // C's printf may write "-nan" for a NaN with its sign bit set; the expected text has no sign.
  EXPECT_EQ(format_fixed(-kNaN, 2), "nan");
  EXPECT_EQ(format_fixed(-kInf, 2), "-inf");
  EXPECT_EQ(format_g17(0.1), "0.10000000000000001");
  // The switch to exponent form comes at exponent 17. 1e16 has 17 digits and is written out; 1e17
  // would need 18.
  EXPECT_EQ(format_g17(1e16), "10000000000000000");
  EXPECT_EQ(format_g17(1e17), "1e+17");
  EXPECT_EQ(format_g17(1.0), "1");
  EXPECT_EQ(format_g17(1e-5), "1.0000000000000001e-05");
  EXPECT_EQ(format_g17(-0.0), "-0");
  EXPECT_EQ(format_g17(kInf), "inf");
  // The exponent has at least two digits and grows to three when needed, as in 1e+100 below.
  EXPECT_EQ(format_exp(12345.678, 3), "1.235e+04");
  EXPECT_EQ(format_exp(0.0, 2), "0.00e+00");
  EXPECT_EQ(format_exp(1e100, 1), "1.0e+100");
  EXPECT_EQ(format_exp(kNaN, 3), "nan");
  EXPECT_EQ(format_exp(-kInf, 3), "-inf");
}

TEST(Format, GeneralSpec) {
  struct Case { double x; const char* g; const char* plus_g; };
  // format_g keeps six significant digits and drops trailing zeros. The choice between plain and
  // exponent form is made after rounding: 999999.5 rounds to 1000000, whose exponent 6 is too
  // large for six digits, so it prints as 1e+06. 123456.5 is an exact tie and goes to the even
  // 123456. On the small side 0.0001 is still plain and 1e-5 is not.
  const Case cases[] = {
      {1e-5, "1e-05", "+1e-05"},
      {0.0001, "0.0001", "+0.0001"},
      {123456789.0, "1.23457e+08", "+1.23457e+08"},
      {1.0, "1", "+1"},
      {0.0, "0", "+0"},
      {-0.0, "-0", "-0"},
      {100000.0, "100000", "+100000"},
      {1000000.0, "1e+06", "+1e+06"},
      {123456.5, "123456", "+123456"},
      {999999.5, "1e+06", "+1e+06"},
      {1.5e-7, "1.5e-07", "+1.5e-07"},
      {-2.5, "-2.5", "-2.5"},
      {kNaN, "nan", "+nan"},
      {kInf, "inf", "+inf"},
      {-kInf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_g(c.x), c.g) << c.x;
    // With true a plus sign goes before values without a minus sign, zero and nan included. -0.0
    // keeps its minus.
    EXPECT_EQ(format_g(c.x, true), c.plus_g) << c.x;
  }
}

TEST(Sum, NeumaierAsCPython312) {
  // Plain addition of ten 0.1 gives 0.9999999999999999. The correction term gathers the bits lost
  // at each step and is added at the end.
  EXPECT_EQ(fsum_neumaier(std::vector<double>(10, 0.1)), 1.0);
  EXPECT_EQ(fsum_neumaier({0.1, 0.2, 0.3}), 0.6);
  // Adding 1.0 to 1e100 changes nothing, so the lost 1.0 goes into the correction. The large terms
  // then cancel to 0, and 0 + 1.0 is the result.
  EXPECT_EQ(fsum_neumaier({1e100, 1.0, -1e100}), 1.0);
  EXPECT_EQ(fsum_neumaier({1.0, 1e-16, 1e-16, 1e-16, 1e-16}), 1.0000000000000004);
  // The running sum reaches infinity at the second item, and the correction then works out inf -
  // inf, which is NaN. The correction has to be left out in that case, or the result would be NaN
  // instead of infinity.
  EXPECT_TRUE(same_double(fsum_neumaier({1e308, 1e308, -1e308}), kInf));
  EXPECT_TRUE(same_double(fsum_neumaier({-1e308, -1e308, 1e308}), -kInf));
  EXPECT_TRUE(std::isnan(fsum_neumaier({kInf, -kInf})));
  EXPECT_TRUE(std::isnan(fsum_neumaier({kNaN, 1.0})));
  // The default start is positive zero, and 0.0 + -0.0 is 0.0. The sign survives only with a start
  // of -0.0, as in the next two lines, and only if a zero correction is not added to it.
  EXPECT_TRUE(same_double(fsum_neumaier({-0.0, -0.0}), 0.0));
  EXPECT_TRUE(same_double(fsum_neumaier({-0.0, -0.0}, -0.0), -0.0));
  EXPECT_TRUE(same_double(fsum_neumaier({}, -0.0), -0.0));
  EXPECT_EQ(fsum_neumaier({0.5}, 1.5), 2.0);
}

TEST(IntegerDivision, SignOfDivisor) {
  struct Case { std::int64_t a, b, q, r; };
  // Each row satisfies a = q*b + r, with r zero or of the same sign as b. C++ division cuts
  // towards zero and would give -3 and -1 for -7 and 2; here q is rounded down to -4, so r is -7 -
  // (-8) = 1.
  const Case cases[] = {{7, 2, 3, 1}, {-7, 2, -4, 1}, {7, -2, -4, -1}, {-7, -2, 3, -1}, {0, 5, 0, 0},
                        {6, 3, 2, 0}, {-6, 3, -2, 0}, {INT64_MIN, 1, INT64_MIN, 0}, {INT64_MIN, 7, -1317624576693539402LL, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(floordiv(c.a, c.b), c.q) << c.a << " // " << c.b;
    EXPECT_EQ(pymod(c.a, c.b), c.r) << c.a << " % " << c.b;
  }
  // The quotient would be 2^63, which int64_t cannot hold, and C++ leaves both / and % undefined
  // for this pair. The remainder is still 0, while floordiv has to report the overflow.
  EXPECT_EQ(pymod(INT64_MIN, -1), 0);
  EXPECT_THROW(floordiv(INT64_MIN, -1), OverflowError);
  EXPECT_EQ(error_of<Exception>([] { floordiv(1, 0); }), "integer division or modulo by zero");
  EXPECT_EQ(error_of<Exception>([] { pymod(1, 0); }), "integer modulo by zero");
}

}  // namespace
}  // namespace vesk::py
