// JSON dialects, float repr, the json.loads-compatible reader and the
// Python equality/truthiness of values. Expected texts are the ones
// CPython 3.12's json module and repr() produce for the same inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/value.hpp"

namespace {

using vesk::py::canonical_json;
using vesk::py::compact_json;
using vesk::py::compact_sorted_utf8_json;
using vesk::py::float_repr;
using vesk::py::indent2_json;
using vesk::py::json_dumps;
using vesk::py::json_loads;
using vesk::py::JsonOptions;
using vesk::py::py_equal;
using vesk::py::python_json;
using vesk::py::truthy;
using vesk::py::type_name;
using vesk::py::Value;

// NaN is unequal to itself, so the tests below check it by its text or with isnan, not with an
// equality check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// float repr

TEST(FloatRepr, MatchesPythonRepr) {
  // The repr is the shortest text that reads back as the same double. Plain notation runs from
  // 0.0001 up to just under 1e16, with ".0" added to whole numbers; outside that the exponent has
  // a sign and at least two digits. So 1e15 is 1000000000000000.0 but 1e16 is 1e+16, and 0.0001
  // stays plain while 0.00009999 becomes 9.999e-05. Negative zero keeps its sign.
  const struct {
    double x;
    const char* repr;
  } cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1e-5, "1e-05"},
      {1e-4, "0.0001"},
      {0.1, "0.1"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {1.5e300, "1.5e+300"},
      {1e22, "1e+22"},
      {1e-7, "1e-07"},
      {123456789.123, "123456789.123"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992.0"},  // not representable: rounds to 2**53
      {12345678901234567.0, "1.2345678901234568e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.00009999, "9.999e-05"},
      {-1.5e-10, "-1.5e-10"},
      {kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.x), c.repr) << c.repr;
}

TEST(FloatRepr, JsonWritersUseBareWords) {
  // Finite numbers are written as by float_repr, but the special values differ: JSON text has NaN
  // and Infinity where the repr has nan and inf.
  EXPECT_EQ(canonical_json(Value::array({kNaN, kInf, -kInf, 1e16, 1e-5})),
            "[NaN,Infinity,-Infinity,1e+16,1e-05]");
  EXPECT_EQ(python_json(Value(1.0)), "1.0");
}

TEST(FloatRepr, NonFiniteRefusedWhenNanIsNotAllowed) {
  JsonOptions o;
  o.allow_nan = false;
  // The messages use the repr spelling, such as nan, and not the NaN that the writer would have
  // put in the text.
  const struct {
    double x;
    const char* message;
  } cases[] = {
      {kNaN, "Out of range float values are not JSON compliant: nan"},
      {kInf, "Out of range float values are not JSON compliant: inf"},
      {-kInf, "Out of range float values are not JSON compliant: -inf"},
  };
  for (const auto& c : cases) {
    try {
      // The number sits in an object inside an array, so the refusal has to work at depth and not
      // just for a bare value.
      json_dumps(Value::array({1, Value::object({{"x", c.x}})}), o);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const vesk::py::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(json_dumps(Value(1.5), o), "1.5");
}

// ---------------------------------------------------------------------------
// Writers

Value sample() {
  // Keys are inserted out of order, at both levels, so that sorted and unsorted dialects give
  // different texts. The strings mix a two-byte letter, a character beyond U+FFFF, U+2028 and DEL,
  // which show how a dialect escapes. The value of "big" is 2^64 - 1, which fits an unsigned but
  // not a signed 64-bit integer, and "num" must keep its minus sign.
  return json_loads(
      "{\"zeta\": [1, 2.5, null, true, false], \"alpha\": {\"\xC3\xA9\": \"caf\xC3\xA9\", \"A\": [], \"b\": {}},"
      " \"\xC3\xA9moji\": \"\xF0\x9F\x98\x80\xE2\x80\xA8\x7F\", \"num\": -0.0, \"big\": 18446744073709551615,"
      " \"tiny\": 1e-05}");
}

TEST(Dialects, EachMatchesItsPythonCall) {
  const Value v = sample();
  // Sorted keys, no blanks, ASCII output. The accented keys come after the plain letters at both
  // levels, and the emoji becomes a surrogate pair. DEL is escaped too, although it is an ASCII
  // character.
  EXPECT_EQ(canonical_json(v),
            "{\"alpha\":{\"A\":[],\"b\":{},\"\\u00e9\":\"caf\\u00e9\"},\"big\":18446744073709551615,"
            "\"num\":-0.0,\"tiny\":1e-05,\"zeta\":[1,2.5,null,true,false],"
            "\"\\u00e9moji\":\"\\ud83d\\ude00\\u2028\\u007f\"}");
  // Insertion order, no blanks, ASCII output.
  EXPECT_EQ(compact_json(v),
            "{\"zeta\":[1,2.5,null,true,false],\"alpha\":{\"\\u00e9\":\"caf\\u00e9\",\"A\":[],\"b\":{}},"
            "\"\\u00e9moji\":\"\\ud83d\\ude00\\u2028\\u007f\",\"num\":-0.0,\"big\":18446744073709551615,"
            "\"tiny\":1e-05}");
  // The same order and spacing as canonical_json but with raw UTF-8, so U+2028 and DEL pass
  // through unescaped. Text hashed or compared in one of these dialects will not match the other.
  EXPECT_EQ(compact_sorted_utf8_json(v),
            "{\"alpha\":{\"A\":[],\"b\":{},\"\xC3\xA9\":\"caf\xC3\xA9\"},\"big\":18446744073709551615,"
            "\"num\":-0.0,\"tiny\":1e-05,\"zeta\":[1,2.5,null,true,false],"
            "\"\xC3\xA9moji\":\"\xF0\x9F\x98\x80\xE2\x80\xA8\x7F\"}");
  // Insertion order with a blank after each comma and colon, the default layout of json.dumps.
  EXPECT_EQ(python_json(v),
            "{\"zeta\": [1, 2.5, null, true, false], \"alpha\": {\"\\u00e9\": \"caf\\u00e9\", \"A\": [], "
            "\"b\": {}}, \"\\u00e9moji\": \"\\ud83d\\ude00\\u2028\\u007f\", \"num\": -0.0, "
            "\"big\": 18446744073709551615, \"tiny\": 1e-05}");
  // Each item goes on its own line, but empty containers stay closed up as [] and {}.
  EXPECT_EQ(indent2_json(v),
            "{\n  \"zeta\": [\n    1,\n    2.5,\n    null,\n    true,\n    false\n  ],\n  \"alpha\": {\n"
            "    \"\\u00e9\": \"caf\\u00e9\",\n    \"A\": [],\n    \"b\": {}\n  },\n"
            "  \"\\u00e9moji\": \"\\ud83d\\ude00\\u2028\\u007f\",\n  \"num\": -0.0,\n"
            "  \"big\": 18446744073709551615,\n  \"tiny\": 1e-05\n}");
  // With the flags true and false the keys come out sorted and the strings as raw UTF-8; without
  // them, as above, insertion order is kept and non-ASCII text is escaped.
  EXPECT_EQ(indent2_json(v, true, false),
            "{\n  \"alpha\": {\n    \"A\": [],\n    \"b\": {},\n    \"\xC3\xA9\": \"caf\xC3\xA9\"\n  },\n"
            "  \"big\": 18446744073709551615,\n  \"num\": -0.0,\n  \"tiny\": 1e-05,\n  \"zeta\": [\n"
            "    1,\n    2.5,\n    null,\n    true,\n    false\n  ],\n"
            "  \"\xC3\xA9moji\": \"\xF0\x9F\x98\x80\xE2\x80\xA8\x7F\"\n}");
}

TEST(Dialects, IndentZeroAndCustomSeparators) {
  const Value v = json_loads("{\"b\":1,\"a\":[1,{\"c\":[]}]}");
  JsonOptions zero;
  // An indent of zero still breaks lines, just without leading blanks, so zero must not be treated
  // like an unset indent.
  zero.indent = 0;
  zero.sort_keys = true;
  EXPECT_EQ(json_dumps(v, zero), "{\n\"a\": [\n1,\n{\n\"c\": []\n}\n],\n\"b\": 1\n}");
  JsonOptions custom;
  custom.indent = 4;
  // The separator is written as given and the line break follows it, so " ," leaves its blank
  // before the comma and none at the end of the line.
  custom.item_separator = " ,";
  custom.key_separator = " = ";
  EXPECT_EQ(json_dumps(v, custom),
            "{\n    \"b\" = 1 ,\n    \"a\" = [\n        1 ,\n        {\n            \"c\" = []\n        }\n"
            "    ]\n}");
  EXPECT_EQ(indent2_json(Value::array()), "[]");
  EXPECT_EQ(indent2_json(Value::object()), "{}");
}

TEST(Dialects, KeysSortByCodePoint) {
  // A, z, é (U+00E9), ü (U+00FC), U+FFFF, U+1F600: code point order, which a
  // UTF-16 comparison would get wrong for the last two.
  Value v = Value::object();
  // The keys go in unsorted. In UTF-16 the last one would start with the unit D83D, which is below
  // FFFF, and would wrongly sort before U+FFFF. Comparing the UTF-8 bytes gives the right order,
  // since EF is below F0.
  v["\xC3\xBC"] = 1;
  v["z"] = 2;
  v["\xC3\xA9"] = 3;
  v["\xF0\x9F\x98\x80"] = 4;
  v["\xEF\xBF\xBF"] = 5;
  v["A"] = 6;
  EXPECT_EQ(compact_sorted_utf8_json(v),
            "{\"A\":6,\"z\":2,\"\xC3\xA9\":3,\"\xC3\xBC\":1,\"\xEF\xBF\xBF\":5,\"\xF0\x9F\x98\x80\":4}");
  EXPECT_EQ(canonical_json(v),
            "{\"A\":6,\"z\":2,\"\\u00e9\":3,\"\\u00fc\":1,\"\\uffff\":5,\"\\ud83d\\ude00\":4}");
  // Sorting applies at every depth; insertion order is kept without it.
  Value nested = json_loads("{\"b\":{\"y\":1,\"x\":2},\"a\":[{\"d\":1,\"c\":2}]}");
  EXPECT_EQ(canonical_json(nested), "{\"a\":[{\"c\":2,\"d\":1}],\"b\":{\"x\":2,\"y\":1}}");
  EXPECT_EQ(compact_json(nested), "{\"b\":{\"y\":1,\"x\":2},\"a\":[{\"d\":1,\"c\":2}]}");
}

TEST(Dialects, StringEscapes) {
  // U+0000..U+001F, quote, backslash, slash, DEL, Latin-1, BMP, astral, and
  // two lone surrogates (kept in the generalized three-byte form).
  static const char kText[] =
      "\x00\x01\x08\x09\x0A\x0B\x0C\x0D\x1F \"\\/\x7F\xC2\x80\xC3\xBF\xC4\x80\xEF\xBF\xBF"
      "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xED\xA0\x80\xED\xBF\xBF";
  // The text starts with a NUL and so needs an explicit length; the -1 drops the literal's own
  // terminator.
  const Value v(std::string(kText, sizeof kText - 1));
  EXPECT_EQ(python_json(v),
            "\"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f \\\"\\\\/\\u007f\\u0080\\u00ff\\u0100\\uffff"
            "\\ud800\\udc00\\udbff\\udfff\\ud800\\udfff\"");
  JsonOptions raw;
  raw.ensure_ascii = false;
  // Without ASCII output, control characters below U+0020, the quote and the backslash are still
  // escaped, while DEL and everything above it are copied, the lone surrogates included.
  EXPECT_EQ(json_dumps(v, raw),
            "\"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f \\\"\\\\/\x7F\xC2\x80\xC3\xBF\xC4\x80\xEF\xBF\xBF"
            "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xED\xA0\x80\xED\xBF\xBF\"");
}

TEST(Dialects, LongStringsEscapeAtEveryOffset) {
  // Escapes placed at every offset of a long run exercise the block scanner's edges.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string s(40, 'a');
    // DEL is escaped in ASCII output alone, so canonical_json is used for it. The quote, set
    // below, is escaped in both forms and is checked through the UTF-8 writer. For at = 0 the
    // expected text is the escape followed by 39 letters.
    s[at] = '\x7f';
    std::string expected = "\"" + std::string(at, 'a') + "\\u007f" + std::string(39 - at, 'a') + "\"";
    EXPECT_EQ(canonical_json(Value(s)), expected) << at;
    s[at] = '"';
    expected = "\"" + std::string(at, 'a') + "\\\"" + std::string(39 - at, 'a') + "\"";
    EXPECT_EQ(compact_sorted_utf8_json(Value(s)), expected) << at;
  }
}

TEST(Dialects, MalformedUtf8InValuesIsWrittenAsReplacementCharacter) {
  // Strings from the reader and the binding are always well-formed; bytes put
  // into a Value by hand may not be, and must not yield malformed output.
  const Value v(std::string("a\xFF" "b\xC3"));
  // FF can never start a character and the final C3 lacks its second byte. Each gives one U+FFFD,
  // and the valid letters around them survive.
  EXPECT_EQ(canonical_json(v), "\"a\\ufffdb\\ufffd\"");
  EXPECT_EQ(compact_sorted_utf8_json(v), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(Dialects, IntegersOfBothWidths) {
  // The extremes of both 64-bit types must keep every digit, so none may pass through a double.
  // The final true must stay a word and not turn into 1.
  const Value v = Value::array({std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::uint64_t>::max(), 0, -1, true});
  EXPECT_EQ(canonical_json(v), "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1,true]");
}

TEST(Dialects, BytesAreNotSerializable) {
  // JSON has no form for bytes. The failure is a TypeError, not a ValueError, and it must come up
  // from inside an object as well.
  const Value v = Value::object({{"a", Value::binary({1, 2})}});
  try {
    canonical_json(v);
    FAIL() << "no error";
  } catch (const vesk::py::TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type bytes is not JSON serializable");
  }
}

TEST(Dialects, DeepValuesAreWrittenWithoutRecursion) {
  Value v = Value::array();
  // Each round wraps the previous value in a new array. With the innermost empty one that makes
  // 200001 arrays at two brackets each, hence the expected size. A writer using one stack frame
  // per level could run out of stack here.
  for (int k = 0; k < 200000; ++k) v = Value::array({std::move(v)});
  const std::string out = canonical_json(v);
  EXPECT_EQ(out.size(), 2u * 200001);
  EXPECT_EQ(out.substr(0, 3), "[[[");
}

// ---------------------------------------------------------------------------
// Reader

TEST(Loads, ScalarsAndNumberKinds) {
  // Without a fraction or exponent the text is an integer, and an integer zero has no sign, so -0
  // gives 0. The float -0.0 below keeps its sign.
  EXPECT_TRUE(json_loads("-0").is_number_integer());
  EXPECT_EQ(json_loads("-0").get<std::int64_t>(), 0);
  // A fraction or an exponent makes a float even when the value is whole.
  EXPECT_TRUE(json_loads("1.0").is_number_float());
  EXPECT_TRUE(json_loads("1e5").is_number_float());
  EXPECT_EQ(json_loads("1E+5").get<double>(), 100000.0);
  EXPECT_TRUE(std::signbit(json_loads("-0.0").get<double>()));
  EXPECT_EQ(json_loads("9223372036854775807").get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json_loads("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // 2^64 - 1 is above the signed maximum and is held as unsigned, whereas 9223372036854775807
  // still counts as a plain integer.
  const Value u = json_loads("18446744073709551615");
  EXPECT_TRUE(u.is_number_unsigned());
  EXPECT_EQ(u.get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(json_loads("9223372036854775807").is_number_integer());
  EXPECT_TRUE(json_loads(" true ").get<bool>());
  EXPECT_TRUE(json_loads("null").is_null());
  EXPECT_TRUE(std::isnan(json_loads("NaN").get<double>()));
  EXPECT_EQ(json_loads("Infinity").get<double>(), kInf);
  EXPECT_EQ(json_loads("-Infinity").get<double>(), -kInf);
  // Out of double range: infinity or (signed) zero, as float() gives.
  const Value r = json_loads("[1e400, -1e400, 1e-400, -1e-400, 0.0000000000001e-320, 1.7976931348623159e308,"
                             " 2.4703282292062327e-324, 2.4703282292062328e-324]");
  EXPECT_EQ(r[0].get<double>(), kInf);
  EXPECT_EQ(r[1].get<double>(), -kInf);
  EXPECT_EQ(r[2].get<double>(), 0.0);
  // Underflow loses the magnitude but not the sign. The check uses signbit because -0.0 == 0.0 is
  // true.
  EXPECT_TRUE(std::signbit(r[3].get<double>()));
  EXPECT_EQ(r[4].get<double>(), 0.0);
  // 1.7976931348623159e308 lies far enough above the largest double to round to infinity, not back
  // down to it.
  EXPECT_EQ(r[5].get<double>(), kInf);
  // The smallest positive double is about 4.94e-324. The first of these two inputs is just under
  // half of it and rounds to zero; the next, one unit higher in the last digit, rounds up to
  // 5e-324.
  EXPECT_EQ(r[6].get<double>(), 0.0);
  EXPECT_EQ(r[7].get<double>(), 5e-324);
  EXPECT_EQ(json_loads("0.1").get<double>(), 0.1);
  // The input is exactly 1 + 2^-53, halfway between 1.0 and the next double, and the tie goes to
  // the even neighbour, 1.0. Deciding this takes all the digits, not just the first 17 or so.
  EXPECT_EQ(json_loads("1.00000000000000011102230246251565404236316680908203125").get<double>(), 1.0);
}

TEST(Loads, IntegersBeyondSixtyFourBitsAreCarriedExactly) {
  // Read as the host reads them, written back digit for digit by every dialect.
  const std::vector<std::string> cases = {"18446744073709551616", "-9223372036854775809",
                                         "123456789012345678901234567890", "-1" + std::string(4299, '7')};
  for (const std::string& digits : cases) {
    const Value v = json_loads(digits);
    // Stops the test on failure, since the digits of a value that is not a big integer cannot
    // sensibly be asked for below.
    ASSERT_TRUE(vesk::py::is_big_int(v)) << digits;
    EXPECT_EQ(vesk::py::big_int_digits(v), digits);
    EXPECT_STREQ(vesk::py::type_name(v), "int");
    EXPECT_TRUE(vesk::py::truthy(v));
    Value object = Value::object();
    object["n"] = v;
    object["list"] = Value::array({v, 1});
    // "n" was inserted first but "list" sorts before it, so this text suits just the two sorting
    // dialects checked next.
    const std::string expected = "{\"list\":[" + digits + ",1],\"n\":" + digits + "}";
    EXPECT_EQ(canonical_json(object), expected);
    EXPECT_EQ(compact_sorted_utf8_json(object), expected);
    EXPECT_EQ(python_json(Value::array({v})), "[" + digits + "]");
    EXPECT_EQ(indent2_json(Value::array({v})), "[\n  " + digits + "\n]");
    EXPECT_TRUE(py_equal(json_loads(canonical_json(object)), object));
  }
  // Leading zeros never reach a value; what fits 64 bits stays an ordinary int.
  EXPECT_TRUE(json_loads("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(json_loads("-9223372036854775808").is_number_integer());
  // Leading zeros are dropped before the size is judged, so 28 digits that amount to -1 give an
  // ordinary integer equal to Value(-1).
  EXPECT_EQ(vesk::py::int_from_decimal("-0000000000000000000000000001"), Value(-1));
  EXPECT_EQ(vesk::py::big_int_digits(vesk::py::int_from_decimal("000018446744073709551616")),
            "18446744073709551616");
  // Equality is exact: against another big integer, and against a float only
  // when the float's value is that integer.
  const Value two70 = json_loads("1180591620717411303424");
  EXPECT_TRUE(py_equal(two70, json_loads("1180591620717411303424")));
  EXPECT_TRUE(py_equal(two70, Value(1180591620717411303424.0)));
  EXPECT_FALSE(py_equal(json_loads("1180591620717411303425"), Value(1180591620717411303424.0)));
  EXPECT_FALSE(py_equal(two70, Value(std::numeric_limits<std::uint64_t>::max())));
  // Python's limit of 4300 digits, raised where Python raises it.
  try {
    // The number is well-formed JSON, but at 4301 digits it is one over the limit. The error must
    // be a plain ValueError, so the JSONDecodeError handler stands first to catch the wrong class
    // before the wider one can take it.
    json_loads("[1, " + std::string(4301, '9') + "]");
    ADD_FAILURE() << "no error";
  } catch (const vesk::py::JSONDecodeError&) {
    ADD_FAILURE() << "wrong class";
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; use "
                 "sys.set_int_max_str_digits() to increase the limit");
  }
  // A syntax error after a big integer is reported as Python reports it.
  EXPECT_THROW(json_loads("99999999999999999999999 x"), vesk::py::JSONDecodeError);
}

TEST(Loads, StringEscapes) {
  const struct {
    const char* text;
    // A std::string, not a C string, because one expected value is a single NUL.
    std::string value;
  } cases[] = {
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u00e9\\u00C9\"", "\xC3\xA9\xC3\x89"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00x\"", "\xF0\x9F\x98\x80x"},
      {"\"\\ud800\"", "\xED\xA0\x80"},
      {"\"\\udc00\\ud800\"", "\xED\xB0\x80\xED\xA0\x80"},
      {"\"\\ud83d\\u0041\"", "\xED\xA0\xBD" "A"},
      {"\"\\ud800\\ud800\\udc00\"", "\xED\xA0\x80\xF0\x90\x80\x80"},
      {"\"\\u0000\"", std::string("\0", 1)},
      {"\"\x7F\xC3\xA9\xF0\x9F\x98\x80\"", "\x7F\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"\xED\xA0\x80\"", "\xED\xA0\x80"},  // a surrogate in raw three-byte form is kept
  };
  for (const auto& c : cases) EXPECT_EQ(json_loads(c.text).get<std::string>(), c.value) << c.text;
}

TEST(Loads, WhitespaceIsOnlyTheFourJsonBlanks) {
  EXPECT_EQ(json_loads(" \t\r\n[ 1 ,\t2\r\n]\n ").size(), 2u);
  // Vertical tab, form feed and no-break space count as blanks in other settings but not in JSON.
  // The literals are split so that the digit 1 does not join the hex escape before it.
  for (const char* text : {"\x0B" "1", "1\x0C", "\xC2\xA0" "1"}) {
    EXPECT_THROW(json_loads(text), vesk::py::JSONDecodeError) << text;
  }
}

TEST(Loads, EmptyContainersAtEveryPlace) {
  struct Case {
    const char* text;
    const char* compact;
  };
  // The last two rows repeat a key: an empty container must fully replace the earlier value, and
  // also the other way round, leaving nothing of the old one.
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"[{}, [], {}]", "[{},[],{}]"},
      {"[[[]], [{}], {\"a\": {}, \"b\": []}]", "[[[]],[{}],{\"a\":{},\"b\":[]}]"},
      {"{\"a\": {}, \"b\": 1, \"a\": []}", "{\"a\":[],\"b\":1}"},
      {"{\"a\": [1], \"a\": {}}", "{\"a\":{}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = json_loads(c.text);
    EXPECT_EQ(compact_json(v), c.compact);
  }
  // Thousands of them in one list, each its own empty value.
  std::string many = "[";
  // Entry 0 is {}, odd entries are [] and even ones {}, so the last, 4999, is an array. The text
  // is already in compact form and must come back unchanged.
  for (int i = 0; i < 5000; ++i) many += i ? (i % 2 ? ",[]" : ",{}") : "{}";
  many += "]";
  const Value v = json_loads(many);
  ASSERT_EQ(v.size(), 5000u);
  EXPECT_TRUE(v[0].is_object() && v[0].empty());
  EXPECT_TRUE(v[4999].is_array() && v[4999].empty());
  EXPECT_EQ(compact_json(v), many);
}

TEST(Loads, RepeatedKeyKeepsFirstPositionAndLastValue) {
  const Value v = json_loads("{\"a\":1,\"b\":2,\"a\":{\"x\":[3]},\"c\":4}");
  // The second "a" replaces the value 1 but keeps the place of the first, ahead of "b".
  EXPECT_EQ(compact_json(v), "{\"a\":{\"x\":[3]},\"b\":2,\"c\":4}");
  // Large objects take the hashed path; the rule is the same.
  std::string text = "{";
  for (int k = 0; k < 100; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  // Both keys already exist, so the size stays 100. k0 and k5 take the new values at places 0 and
  // 5 and nothing after them shifts.
  text += "\"k5\":\"last\",\"k0\":null}";
  const Value big = json_loads(text);
  ASSERT_EQ(big.size(), 100u);
  EXPECT_EQ(big.begin().key(), "k0");
  EXPECT_TRUE(big["k0"].is_null());
  EXPECT_EQ(big["k5"], "last");
  EXPECT_EQ(std::next(big.begin(), 5).key(), "k5");
  EXPECT_EQ(std::next(big.begin(), 99).key(), "k99");
}

TEST(Loads, DecodeErrorsMatchPython) {
  const struct {
    const char* text;
    const char* msg;
    std::size_t pos, lineno, colno;
  } cases[] = {
      {"", "Expecting value", 0, 1, 1},
      {" ", "Expecting value", 1, 1, 2},
      {"   \n\t", "Expecting value", 5, 2, 2},
      {"[1,]", "Expecting value", 3, 1, 4},
      {"[1,,2]", "Expecting value", 3, 1, 4},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes", 7, 1, 8},
      {"{", "Expecting property name enclosed in double quotes", 1, 1, 2},
      {"{\"a\"", "Expecting ':' delimiter", 4, 1, 5},
      {"{\"a\":", "Expecting value", 5, 1, 6},
      {"{\"a\" 1}", "Expecting ':' delimiter", 5, 1, 6},
      {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter", 7, 1, 8},
      {"{\"a\":1, }", "Expecting property name enclosed in double quotes", 8, 1, 9},
      {"{ \"a\" : 1 , \"b\"", "Expecting ':' delimiter", 15, 1, 16},
      {"{1:2}", "Expecting property name enclosed in double quotes", 1, 1, 2},
      {"{'a':1}", "Expecting property name enclosed in double quotes", 1, 1, 2},
      {"{\"a", "Unterminated string starting at", 1, 1, 2},
      {"[1 2]", "Expecting ',' delimiter", 3, 1, 4},
      {"[", "Expecting value", 1, 1, 2},
      {"[1", "Expecting ',' delimiter", 2, 1, 3},
      {"[-]", "Expecting value", 1, 1, 2},
      {"01", "Extra data", 1, 1, 2},
      {"1.", "Extra data", 1, 1, 2},
      {"1e", "Extra data", 1, 1, 2},
      {"1e+", "Extra data", 1, 1, 2},
      {"-", "Expecting value", 0, 1, 1},
      {"-foo", "Expecting value", 0, 1, 1},
      {"-NaN", "Expecting value", 0, 1, 1},
      {"nul", "Expecting value", 0, 1, 1},
      {"tru", "Expecting value", 0, 1, 1},
      {"infinity", "Expecting value", 0, 1, 1},
      {"Infinityx", "Extra data", 8, 1, 9},
      {"'a'", "Expecting value", 0, 1, 1},
      {"[1]x", "Extra data", 3, 1, 4},
      {"[1] x", "Extra data", 4, 1, 5},
      {"\n\n  [1,\n  2,,]", "Expecting value", 12, 4, 5},
      {"\"abc", "Unterminated string starting at", 0, 1, 1},
      {"\"abc\\", "Unterminated string starting at", 0, 1, 1},
      {"\"\\", "Unterminated string starting at", 0, 1, 1},
      {"\"\x7F", "Unterminated string starting at", 0, 1, 1},
      {"\"a\\x\"", "Invalid \\escape", 2, 1, 3},
      {"\"\xC3\xA9\\q\"", "Invalid \\escape", 2, 1, 3},
      {"\"\\u12\"", "Invalid \\uXXXX escape", 2, 1, 3},
      {"\"\\u12g4\"", "Invalid \\uXXXX escape", 2, 1, 3},
      {"\"\\u1234", "Invalid \\uXXXX escape", 2, 1, 3},
      {"\"\\ud800\\u12\"", "Invalid \\uXXXX escape", 8, 1, 9},
      {"\"\\ud800\\u12g4x\"", "Invalid \\uXXXX escape", 8, 1, 9},
      {"\"\\ud800\\x\"", "Invalid \\escape", 7, 1, 8},
      {"\"a\x01" "b\"", "Invalid control character at", 2, 1, 3},
      {"\"a\nb\"", "Invalid control character at", 2, 1, 3},
      {"[1,\n\"ab\x1F\"]", "Invalid control character at", 7, 2, 4},
      // Positions count code points, not bytes.
      {"\"\xF0\x9F\x98\x80\" x", "Extra data", 4, 1, 5},
      {"\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\" 1", "Extra data", 6, 1, 7},
      {"\xEF\xBB\xBF[]", "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0, 1, 1},
      {"\x0B" "1", "Expecting value", 0, 1, 1},
      {"1\x0C", "Extra data", 1, 1, 2},
      {"\xC2\xA0" "1", "Expecting value", 0, 1, 1},
      {"[1,\xC2\xA0" "2]", "Expecting value", 3, 1, 4},
      {"{\"a\":[}", "Expecting value", 6, 1, 7},
      {"[1}", "Expecting ',' delimiter", 2, 1, 3},
      {"{\"a\":1]", "Expecting ',' delimiter", 6, 1, 7},
  };
  for (const auto& c : cases) {
    try {
      json_loads(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const vesk::py::JSONDecodeError& e) {
      EXPECT_EQ(e.msg(), c.msg) << c.text;
      EXPECT_EQ(e.pos(), c.pos) << c.text;
      EXPECT_EQ(e.lineno(), c.lineno) << c.text;
      EXPECT_EQ(e.colno(), c.colno) << c.text;
      EXPECT_EQ(std::string(e.what()), std::string(c.msg) + ": line " + std::to_string(c.lineno) +
                                           " column " + std::to_string(c.colno) + " (char " +
                                           std::to_string(c.pos) + ")");
    }
  }
}

TEST(Loads, MalformedUtf8RaisesUnicodeDecodeError) {
  // Positions here count bytes, unlike those of syntax errors. A sequence with several good bytes
  // is reported as a range, as with E4 B8 at 3-4. If the second byte is not allowed after the
  // first, as 80 after E0, just the first is blamed. The reason tells apart input that ends too
  // early from a wrong byte that follows.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"ab\xFF", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"\"ab\xE4\xB8", "'utf-8' codec can't decode bytes in position 3-4: unexpected end of data"},
      {"\"ab\xE4\xB8x\"", "'utf-8' codec can't decode bytes in position 3-4: invalid continuation byte"},
      {"\"\xE0\x80\x80\"", "'utf-8' codec can't decode byte 0xe0 in position 1: invalid continuation byte"},
      {"\"\xED\xA0\"", "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
      {"\"\xF4\x90\x80\x80\"", "'utf-8' codec can't decode byte 0xf4 in position 1: invalid continuation byte"},
      {"\"\xF0\x80\"", "'utf-8' codec can't decode byte 0xf0 in position 1: invalid continuation byte"},
      {"\"\xC0\xAF\"", "'utf-8' codec can't decode byte 0xc0 in position 1: invalid start byte"},
      {"\"\xC2", "'utf-8' codec can't decode byte 0xc2 in position 1: unexpected end of data"},
      {"\"\xF0\x90\x80", "'utf-8' codec can't decode bytes in position 1-3: unexpected end of data"},
      {"[1, \"\xF0\x90\x80x\"]", "'utf-8' codec can't decode bytes in position 5-7: invalid continuation byte"},
      {"\"\x80\"", "'utf-8' codec can't decode byte 0x80 in position 1: invalid start byte"},
      // The bytes are decoded before parsing: a malformed byte anywhere wins
      // over a syntax error before it, and over trailing data.
      {"[1,] \xFF", "'utf-8' codec can't decode byte 0xff in position 5: invalid start byte"},
      {"{\"a\":1}\xFE", "'utf-8' codec can't decode byte 0xfe in position 7: invalid start byte"},
  };
  for (const auto& c : cases) {
    try {
      json_loads(c.text);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const vesk::py::UnicodeDecodeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Loads, NestingBeyondTheLimitIsAValueError) {
  // Builds n arrays inside each other, with matching closing brackets, so that depth is the one
  // thing that can be wrong with the text.
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The default limit is 1000 levels and is inclusive. The second argument replaces it: depth 3
  // passes with 3 and fails with 2.
  EXPECT_NO_THROW(json_loads(nested(1000)));
  EXPECT_THROW(json_loads(nested(1001)), vesk::py::ValueError);
  EXPECT_THROW(json_loads(nested(3), 2), vesk::py::ValueError);
  EXPECT_NO_THROW(json_loads(nested(3), 3));
  // Far deeper input must fail cleanly, with a raised limit as well.
  EXPECT_THROW(json_loads(std::string(1000000, '[')), vesk::py::ValueError);
  // With the limit raised, 100000 levels must be read and written back without exhausting the
  // stack.
  const Value deep = json_loads(nested(100000), 200000);
  EXPECT_EQ(canonical_json(deep), nested(100000));
  std::string objects;
  for (int k = 0; k < 2000; ++k) objects += "{\"a\":";
  EXPECT_THROW(json_loads(objects), vesk::py::ValueError);
}

TEST(Loads, RoundTripsThroughEveryDialect) {
  // Gathers the values most easily changed on the way: the integer limits, -0.0, the smallest
  // double, NaN and the infinities, empty containers, and a lone surrogate directly before a valid
  // pair, which must not be joined with it.
  const Value v = json_loads(
      "{\"id\":\"rec:1\",\"n\":[0,-1,9223372036854775807,18446744073709551615,1.5,-0.0,1e-05,1e+16,5e-324],"
      "\"s\":\"\\u0000\\u001f\\u007f\\ud800\\ud83d\\ude00\xE2\x80\xA8 \\\"\\\\\",\"e\":[{},[]],"
      "\"f\":[true,false,null,NaN,Infinity,-Infinity],\"\xC3\xA9\":{\"z\":1,\"a\":2}}");
  for (const std::string& text : {canonical_json(v), compact_json(v), compact_sorted_utf8_json(v),
                                  python_json(v), indent2_json(v), indent2_json(v, true, false)}) {
    const Value back = json_loads(text);
    // The two values are compared through their canonical text, because the NaN in "f" would make
    // any direct comparison false.
    EXPECT_EQ(canonical_json(back), canonical_json(v)) << text;
  }
  // NaN makes the value unequal to itself under Python equality; the rest matches.
  Value finite = v;
  // Removing the list that holds NaN from a copy lets the remaining members be compared as values.
  finite.erase("f");
  EXPECT_TRUE(py_equal(json_loads(canonical_json(finite)), finite));
}

TEST(Loads, NoStateCarriesOverBetweenCalls) {
  // A parse that fails halfway leaves nothing behind for the next one.
  EXPECT_THROW(json_loads("[1, {\"a\": [\"x\\u00e9\", 2"), vesk::py::JSONDecodeError);
  // This one fails on the 5000-digit number while the value of a repeated key is being read, with
  // the object half built.
  EXPECT_THROW(json_loads("{\"k\": 1, \"k\": " + std::string(5000, '9') + "}"), vesk::py::ValueError);
  // No key or item of the failed inputs may show up here, and b must still come before a.
  EXPECT_EQ(compact_json(json_loads("{\"b\": [\"\\u00e9\"], \"a\": 1}")), "{\"b\":[\"\\u00e9\"],\"a\":1}");
  EXPECT_EQ(compact_json(json_loads("7")), "7");
}

TEST(Loads, ThreadsParseIndependently) {
  std::vector<std::string> texts;
  for (int t = 0; t < 4; ++t) {
    std::string text = "[";
    for (int k = 0; k < 2000; ++k) {
      // Each text is written just as compact_json would write it, without blanks and with the
      // accented letter escaped. The output can then be compared with the input directly, and the
      // thread's number in "t" shows up any mixing between threads.
      text += (k ? "," : "") + std::string("{\"t\":") + std::to_string(t) + ",\"k\":" + std::to_string(k) +
              ",\"s\":\"\\u00e9" + std::to_string(k) + "\"}";
    }
    texts.push_back(text + "]");
  }
  // Sized before the threads start and not resized while they run. Each thread writes to its own
  // element, so no lock is needed.
  std::vector<std::string> results(texts.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs. The
    // vectors are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) results[t] = compact_json(json_loads(texts[t]));
    });
  }
  // The results may be read only after every thread has ended.
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < texts.size(); ++t) EXPECT_EQ(results[t], texts[t]);
}

// ---------------------------------------------------------------------------
// Python semantics of values

TEST(ValueSemantics, Truthiness) {
  // Zero of any kind, null, false and empty strings or containers are false. Contents do not
  // matter: "0", [0] and an object with an empty key are true because they are not empty. NaN is
  // true because it is not zero.
  const struct {
    const char* text;
    bool truth;
  } cases[] = {
      {"null", false}, {"false", false}, {"true", true},  {"0", false},   {"-0", false},
      {"0.0", false},  {"-0.0", false},  {"0.5", true},   {"NaN", true},  {"-3", true},
      {"18446744073709551615", true},    {"\"\"", false}, {"\"0\"", true}, {"[]", false},
      {"[0]", true},   {"{}", false},    {"{\"\":0}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(json_loads(c.text)), c.truth) << c.text;
}

TEST(ValueSemantics, Equality) {
  // Booleans count as 0 and 1, and integers equal floats of exactly the same value, also inside
  // containers. 9007199254740993 is 2^53 + 1, which no double holds; converting it to a double
  // first would make it equal to 2^53. 18446744073709551615 and -1 have the same 64 bits, so
  // signedness has to be looked at. Lists depend on order, objects do not, and NaN makes any list
  // holding it unequal.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"true", "1", true},
      {"true", "1.0", true},
      {"1", "1.0", true},
      {"false", "0", true},
      {"false", "-0.0", true},
      {"0.0", "-0.0", true},
      {"true", "2", false},
      {"NaN", "NaN", false},
      {"[NaN]", "[NaN]", false},
      {"Infinity", "Infinity", true},
      {"9007199254740993", "9007199254740992.0", false},  // exact int/float comparison
      {"9007199254740992", "9007199254740992.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "-1", false},
      {"9223372036854775807", "9223372036854775808.0", false},
      {"18446744073709551615", "18446744073709551616.0", false},
      {"-9223372036854775808", "-9223372036854775808.0", true},
      {"null", "null", true},
      {"null", "0", false},
      {"null", "false", false},
      {"\"1\"", "1", false},
      {"\"a\"", "\"a\"", true},
      {"[1, 2]", "[true, 2.0]", true},
      {"[1, [2, {\"a\": 3}]]", "[1.0, [2, {\"a\": 3.0}]]", true},
      {"[1, 2]", "[2, 1]", false},
      {"[1]", "[1, 1]", false},
      {"{\"a\": 1, \"b\": 2}", "{\"b\": 2, \"a\": true}", true},
      {"{\"a\": 1}", "{\"a\": 1, \"b\": 2}", false},
      {"{\"a\": 1}", "{\"b\": 1}", false},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    const Value a = json_loads(c.a), b = json_loads(c.b);
    EXPECT_EQ(py_equal(a, b), c.equal) << c.a << " == " << c.b;
    // The operands are swapped as well, because the two sides often hold different kinds of number
    // and the answer must not depend on which is on the left.
    EXPECT_EQ(py_equal(b, a), c.equal) << c.b << " == " << c.a;
  }
}

TEST(ValueSemantics, LargeDictsCompareRegardlessOfOrder) {
  Value a = Value::object(), b = Value::object();
  for (int k = 0; k < 50; ++k) a["k" + std::to_string(k)] = k;
  // Keys go in backwards and the values are floats, so the two objects agree neither in order nor
  // in number type, yet must be equal.
  for (int k = 49; k >= 0; --k) b["k" + std::to_string(k)] = static_cast<double>(k);
  EXPECT_TRUE(py_equal(a, b));
  b["k7"] = 8;
  EXPECT_FALSE(py_equal(a, b));
  // Swapping k7 for another key with the old value 7 keeps both sizes at 50. Matching sizes are
  // therefore not enough; each key has to be looked up.
  b.erase("k7");
  b["other"] = 7;
  EXPECT_FALSE(py_equal(a, b));
}

TEST(ValueSemantics, TypeNames) {
  // Signed and unsigned integers share the name int, so the way a number is stored does not show.
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {"null", "NoneType"}, {"true", "bool"}, {"1", "int"},  {"18446744073709551615", "int"},
      {"1.0", "float"},     {"\"\"", "str"},  {"[]", "list"}, {"{}", "dict"},
  };
  for (const auto& c : cases) EXPECT_STREQ(type_name(json_loads(c.text)), c.name) << c.text;
  // Bytes have no JSON text to load, so this value is built directly.
  EXPECT_STREQ(type_name(Value::binary({})), "bytes");
}

}  // namespace
