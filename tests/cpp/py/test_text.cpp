// Python str behaviour of the text layer: every expected value below is what
// CPython 3.12 returns for the same call.
#include "vesk_runtime/py/text.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::py {
namespace {

using Strings = std::vector<std::string>;

// Builds a string from code points (lets tests hold lone surrogates).
std::string cps(std::initializer_list<char32_t> points) {
  std::string out;
  for (char32_t cp : points) utf8::append(out, cp);
  return out;
}

TEST(TextWhitespace, ExactlyPythonsTwentyNineCodePoints) {
  const std::vector<char32_t> expected = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
      0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
      0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> found;
  // The scan covers the whole code space, surrogates included, so an extra member fails just as a
  // missing one does. It runs upwards, which means the expected list must stay sorted.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_space(cp)) found.push_back(cp);
  }
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(is_space(0x200B));  // zero width space
  EXPECT_FALSE(is_space(0xFEFF));
  EXPECT_FALSE(is_space(0x180E));  // was a space before Unicode 6.3
}

TEST(TextWhitespace, StringForms) {
  EXPECT_TRUE(isspace(cps({0x1C, 0x1F, 0x3000})));
  // With no character to test the answer is false, whereas isprintable and isascii return true for
  // an empty string.
  EXPECT_FALSE(isspace(""));
  EXPECT_FALSE(isspace(cps({' ', 0x200B})));
}

TEST(TextLines, BreakSet) {
  std::vector<char32_t> found;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_line_break(cp)) found.push_back(cp);
  }
  // U+001F is missing on purpose: it counts as white space above but does not end a line.
  EXPECT_EQ(found, (std::vector<char32_t>{0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x85, 0x2028, 0x2029}));
}

TEST(TextLines, Splitlines) {
  const std::string s = "a\r\nb\u0085c\u2028d";
  // The pair \r\n counts as one break, so no empty line appears between "a" and "b".
  EXPECT_EQ(splitlines(s), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(splitlines(s + "\n", true), (Strings{"a\r\n", "b\u0085", "c\u2028", "d\n"}));
  // A break ends a line instead of separating two, so empty text has no lines while a lone "\n"
  // has one empty line.
  EXPECT_EQ(splitlines(""), Strings{});
  EXPECT_EQ(splitlines("\n"), Strings{""});
  EXPECT_EQ(splitlines("a\r\rb"), (Strings{"a", "", "b"}));
  // The literals are cut in pieces because a hex escape swallows every hex digit after it: "\x1fb"
  // would be read as a single escape.
  EXPECT_EQ(splitlines("a\x1f" "b\x1c" "c\vd\fe"), (Strings{"a\x1f" "b", "c", "d", "e"}));
  EXPECT_EQ(splitlines("x\r", true), Strings{"x\r"});
}

TEST(TextSlices, CodePointLengthAndSlices) {
  const std::string s = "h\u00e9llo\U0001F600";  // 6 code points, 10 bytes
  EXPECT_EQ(cp_len(s), 6u);
  EXPECT_EQ(cp_len(""), 0u);
  struct Case { long long start; std::optional<long long> end; const char* want; };
  const Case cases[] = {
      {0, std::nullopt, "h\u00e9llo\U0001F600"},
      {1, -1, "\u00e9llo"},
      {-3, std::nullopt, "lo\U0001F600"},
      {-1, std::nullopt, "\U0001F600"},
      {4, 2, ""},
      {-100, 100, "h\u00e9llo\U0001F600"},
      {6, std::nullopt, ""},
      {2, -10, ""},
      {0, 2, "h\u00e9"},
  };
  // Negative bounds count from the end, then both are clamped to the text. With 6 code points, {1,
  // -1} becomes 1 to 5 and gives four characters, while {2, -10} has its end clamped to 0, which
  // lies before the start, so the result is empty.
  for (const auto& c : cases) {
    EXPECT_EQ(cp_slice(s, c.start, c.end), c.want) << c.start;
  }
  EXPECT_EQ(cp_slice("abcdef", -4, -1), "cde");
}

TEST(TextStrip, PythonWhitespace) {
  EXPECT_EQ(strip("\x1c a b \u3000\u0085"), "a b");
  EXPECT_EQ(lstrip(" \t a "), "a ");
  EXPECT_EQ(rstrip(" a \n\u2029"), " a");
  EXPECT_EQ(strip("\u200b a"), "\u200b a");  // U+200B is not whitespace
  EXPECT_EQ(strip("   "), "");
  EXPECT_EQ(strip(""), "");
}

TEST(TextStrip, Chars) {
  // The second argument is a set of characters, not a prefix or suffix: the right end loses x, y
  // and x in turn until "i" stops it.
  EXPECT_EQ(strip_chars("xxhixyx", "xy"), "hi");
  EXPECT_EQ(lstrip_chars("xxhixyx", "xy"), "hixyx");
  EXPECT_EQ(rstrip_chars("xxhixyx", "xy"), "xxhi");
  EXPECT_EQ(strip_chars("\u00e9\u00e9a\u00e9", "\u00e9"), "a");
  // An empty set removes nothing; it does not fall back to stripping white space.
  EXPECT_EQ(strip_chars("  a ", ""), "  a ");
  EXPECT_EQ(strip_chars("aaa", "a"), "");
}

TEST(TextSplit, Whitespace) {
  EXPECT_EQ(split_whitespace("  a  b \u3000c\x1c "), (Strings{"a", "b", "c"}));
  // Once the split limit is reached, white space before the remainder is dropped but its inner and
  // trailing spaces stay.
  EXPECT_EQ(split_whitespace("a b  c  ", 1), (Strings{"a", "b  c  "}));
  // A limit of 0 makes no split, yet leading white space still goes.
  EXPECT_EQ(split_whitespace("  a b ", 0), Strings{"a b "});
  EXPECT_EQ(split_whitespace(""), Strings{});
  EXPECT_EQ(split_whitespace(" \t "), Strings{});
  EXPECT_EQ(split_whitespace("a\u200bb c"), (Strings{"a\u200bb", "c"}));
}

TEST(TextSplit, StrippedListSetting) {
  // Items are stripped of Unicode white space; blank items, a trailing
  // separator and an empty setting give no item.
  EXPECT_EQ(split_stripped(" a, ,b ,,\u3000c\u3000,"), (Strings{"a", "b", "c"}));
  // Unlike split, which turns empty text into one empty string, this form yields an empty list.
  EXPECT_EQ(split_stripped(""), Strings{});
  EXPECT_EQ(split_stripped(" , ,"), Strings{});
  EXPECT_EQ(split_stripped("a; b c ;", ";"), (Strings{"a", "b c"}));
  EXPECT_THROW(split_stripped("a", ""), ValueError);
}

TEST(TextSplit, Separator) {
  EXPECT_EQ(split("a,b,,c", ","), (Strings{"a", "b", "", "c"}));
  EXPECT_EQ(split("a,b,c", ",", 1), (Strings{"a", "b,c"}));
  EXPECT_EQ(split("", ","), Strings{""});
  // Matches are taken from the left without overlap: "aa" is found at 0, leaving "" and "a".
  // rsplit searches from the right, finds it at 1 and so leaves "a" and "".
  EXPECT_EQ(split("aaa", "aa"), (Strings{"", "a"}));
  EXPECT_EQ(split("a\u00e9b\u00e9", "\u00e9"), (Strings{"a", "b", ""}));
  // The limit is spent from the right, but the pieces still come back in reading order.
  EXPECT_EQ(rsplit("a,b,c", ",", 1), (Strings{"a,b", "c"}));
  EXPECT_EQ(rsplit("aaa", "aa"), (Strings{"a", ""}));
  EXPECT_EQ(rsplit(",a,", ","), (Strings{"", "a", ""}));
  EXPECT_EQ(rsplit("abc", "abcd"), Strings{"abc"});
  // Catching by hand lets the message be checked as well as the type.
  try {
    split("abc", "");
    FAIL() << "empty separator accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "empty separator");
  }
  EXPECT_THROW(rsplit("abc", ""), ValueError);
}

TEST(TextSearch, ReplaceFindAffixes) {
  EXPECT_EQ(replace("aaa", "a", "b", 2), "bba");
  EXPECT_EQ(replace("aaa", "a", "b", 0), "aaa");
  EXPECT_EQ(replace("aaaa", "aa", "x"), "xx");
  // An empty pattern matches before each code point and once at the end, so three letters receive
  // four insertions.
  EXPECT_EQ(replace("abc", "", "-"), "-a-b-c-");
  // The count stops after two insertions, and the second goes before the whole two-byte letter,
  // never between its bytes.
  EXPECT_EQ(replace("h\u00e9llo", "", "|", 2), "|h|\u00e9llo");
  EXPECT_EQ(replace("", "", "x"), "x");
  // Positions are counted in code points: the match is at 6, although its byte offset is 7.
  EXPECT_EQ(find("h\u00e9llo w\u00f6rld", "w\u00f6"), 6);
  // A start of -2 becomes 4, but the result is still measured from the beginning of the text.
  EXPECT_EQ(find("abcabc", "c", -2), 5);
  // Empty text can be found right at the end, at 3, but a start beyond the end finds nothing.
  EXPECT_EQ(find("abc", "", 3), 3);
  EXPECT_EQ(find("abc", "", 4), -1);
  EXPECT_EQ(find("abc", "a", -100), 0);
  EXPECT_EQ(find("abc", "d"), -1);
  EXPECT_TRUE(startswith("prefix-x", "prefix"));
  EXPECT_FALSE(startswith("pre", "prefix"));
  EXPECT_TRUE(endswith("x.json", ".json"));
  EXPECT_TRUE(endswith("x", ""));
  EXPECT_EQ(join(", ", {"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(join("-", {}), "");
}

TEST(TextCase, FullMappings) {
  struct Case { std::string (*fn)(std::string_view); const char* in; std::string want; };
  const Case cases[] = {
      {lower, "\u0130", "i\u0307"},  // two code points
      {upper, "stra\u00dfe", "STRASSE"},
      {casefold, "\u00df", "ss"},
      {upper, "\ufb01", "FI"},
      {lower, "HeLLo 123", "hello 123"},
      {upper, "hello", "HELLO"},
      // Final sigma: preceded by a cased letter and not followed by one.
      {lower, "\u0391\u03a3", "\u03b1\u03c2"},
      {lower, "\u0391\u03a3 \u03a3", "\u03b1\u03c2 \u03c3"},
      {lower, "a\u03a3.b", "a\u03c3.b"},  // '.' is case-ignorable, so 'b' follows
      {lower, "\u03a3", "\u03c3"},
      {lower, "a\u03a3'", "a\u03c2"  "'"},
      {casefold, "\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},  // casefold has no final form
      {title, "hello wORLD 3rd o'neil", "Hello World 3Rd O'Neil"},
      {title, "\u00dfa", "Ssa"},
      {title, "\u01c6a", "\u01c5a"},
      {title, "\u0149", "\u02bcN"},
      {title, "\u0345", "\u0399"},
      {title, "\u03a3\u0391\u03a3 \u03a3\u0391\u03a3", "\u03a3\u03b1\u03c2 \u03a3\u03b1\u03c2"},
      {capitalize, "\u0391\u03a3", "\u0391\u03c2"},
      {capitalize, "\u01c6A", "\u01c5a"},
      {capitalize, "\ufb01x", "Fix"},
      {capitalize, "hELLO World", "Hello world"},
      {capitalize, "", ""},
  };
  // In the title rows a word starts at any cased letter that follows an uncased character, hence
  // "3Rd" and "O'Neil". Titlecase can also differ from uppercase: U+01C6 becomes U+01C5, and
  // U+00DF becomes "Ss", not "SS".
  for (const auto& c : cases) {
    EXPECT_EQ(c.fn(c.in), c.want) << c.in;
  }
  EXPECT_EQ(cp_len(lower("\u0130")), 2u);
}

TEST(TextCase, SurrogatesAndBadBytesPassThrough) {
  const std::string s = cps({'A', 0xD800, 0x3A3, 0xDC00, 'B'});
  // A surrogate is not a cased letter, so the sigma beside it has none before it and takes the
  // ordinary form, not the final one.
  EXPECT_EQ(lower(s), cps({'a', 0xD800, 0x3C3, 0xDC00, 'b'}));
  EXPECT_EQ(upper(cps({0xDFFF, 0xDF})), cps({0xDFFF, 'S', 'S'}));
  EXPECT_EQ(title(cps({0xD800, 'a'})), cps({0xD800, 'A'}));
  // The byte 0xFF cannot occur in UTF-8, so it is copied unchanged, and the valid two-byte letter
  // after it is still lowered.
  EXPECT_EQ(lower(std::string("\xff\xc3\x89", 3)), std::string("\xff\xc3\xa9", 3));
}

TEST(TextNormalize, Forms) {
  EXPECT_EQ(normalize("NFKC", "\ufb01\u2460\uff21"), "fi1A");
  EXPECT_EQ(normalize("NFD", "\u00e9"), "e\u0301");
  EXPECT_EQ(normalize("NFC", "e\u0301"), "\u00e9");
  EXPECT_EQ(normalize("NFKD", "\ufb03\u00c5"), "ffiA\u030a");
  // Both spellings, the letter with a combining ring and the Angstrom sign U+212B, compose to the
  // same U+00C5.
  EXPECT_EQ(normalize("NFC", "A\u030a\u212b"), "\u00c5\u00c5");
  EXPECT_EQ(normalize("NFKC", "plain ascii"), "plain ascii");
  // The trailing surrogate survives and does not stop the two code points before it from
  // composing.
  EXPECT_EQ(normalize("NFC", cps({'e', 0x301, 0xD800})), cps({0xE9, 0xD800}));
  try {
    // Form names are case-sensitive.
    normalize("nfc", "x");
    FAIL() << "lower-case form accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid normalization form");
  }
}

TEST(TextClasses, PerCodePoint) {
  // alpha, decimal, digit, numeric, alnum, printable, upper, lower
  struct Case { char32_t cp; const char* cat; const char* flags; };
  // Flags read left to right in the order listed above. For U+00B2, "00111100" means digit,
  // numeric, alnum and printable, but not decimal. U+24B6 shows that a character can be upper
  // without being alpha.
  const Case cases[] = {
      {'a', "Ll", "10001101"},    {'5', "Nd", "01111100"},    {0x665, "Nd", "01111100"},
      {0xB2, "No", "00111100"},   {0x2160, "Nl", "00011110"}, {0x4E00, "Lo", "10011100"},
      {0xBD, "No", "00011100"},   {' ', "Zs", "00000100"},    {0x200B, "Cf", "00000000"},
      {0xA0, "Zs", "00000000"},   {0x1C5, "Lt", "10001100"},  {0x2B0, "Lm", "10001101"},
      {0xAA, "Lo", "10001101"},   {0x345, "Mn", "00000101"},  {0x24B6, "So", "00000110"},
      {0x2070, "No", "00111100"}, {0x7F, "Cc", "00000000"},   {0x378, "Cn", "00000000"},
      {0xD800, "Cs", "00000000"}, {0xE000, "Co", "00000000"}, {0x2028, "Zl", "00000000"},
      {0x1F600, "So", "00000100"}, {'Z', "Lu", "10001110"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The order of these calls must match the flag columns, since each result is appended as one
    // character.
    for (bool b : {cp_isalpha(c.cp), cp_isdecimal(c.cp), cp_isdigit(c.cp), cp_isnumeric(c.cp), cp_isalnum(c.cp),
                   cp_isprintable(c.cp), cp_isupper(c.cp), cp_islower(c.cp)})
      got += b ? '1' : '0';
    EXPECT_EQ(got, c.flags) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(category(c.cp), c.cat) << std::hex << static_cast<unsigned>(c.cp);
  }
}

// How many code points each class holds in CPython 3.12 (Unicode 15.0):
// catches a wrong definition or a table from another Unicode version.
TEST(TextClasses, CensusOverAllCodePoints) {
  int alpha = 0, decimal = 0, digit = 0, numeric = 0, alnum = 0, printable = 0, upper_n = 0, lower_n = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    alpha += cp_isalpha(cp);
    decimal += cp_isdecimal(cp);
    digit += cp_isdigit(cp);
    numeric += cp_isnumeric(cp);
    alnum += cp_isalnum(cp);
    printable += cp_isprintable(cp);
    upper_n += cp_isupper(cp);
    lower_n += cp_islower(cp);
  }
  EXPECT_EQ(alpha, 136104);
  EXPECT_EQ(decimal, 680);
  EXPECT_EQ(digit, 808);
  EXPECT_EQ(numeric, 1912);
  // Smaller than alpha plus numeric (138016) because 81 code points are both, U+4E00 among them.
  EXPECT_EQ(alnum, 137935);
  EXPECT_EQ(printable, 148998);
  EXPECT_EQ(upper_n, 1951);
  EXPECT_EQ(lower_n, 2544);
}

TEST(TextClasses, CaseMappingCensus) {
  int lower_changes = 0, long_upper = 0, fold_differs = 0, title_differs = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::string s;
    utf8::append(s, cp);
    const std::string lo = lower(s), up = upper(s);
    lower_changes += lo != s;
    long_upper += cp_len(up) > 1;
    // Compared with the lowercase form, not the input, so only characters that casefold treats
    // differently from lower are counted, such as U+00DF, which lower leaves alone.
    fold_differs += casefold(s) != lo;
    title_differs += title(s) != up;
  }
  EXPECT_EQ(lower_changes, 1433);
  EXPECT_EQ(long_upper, 102);
  EXPECT_EQ(fold_differs, 297);
  EXPECT_EQ(title_differs, 135);
}

TEST(TextClasses, StringForms) {
  EXPECT_FALSE(isalnum(""));
  EXPECT_TRUE(isalnum("abc123\u00bd"));
  EXPECT_FALSE(isalnum("abc 123"));
  EXPECT_TRUE(isalpha("\u00e9t\u00e9"));
  EXPECT_TRUE(isdigit("\u0661\u0662\u00b2"));
  EXPECT_FALSE(isdecimal("\u00b2"));
  EXPECT_TRUE(isdecimal("\u0661\u0662"));
  EXPECT_TRUE(isnumeric("\u4e00\u00bd"));
  EXPECT_TRUE(isprintable(""));
  EXPECT_FALSE(isprintable("a\u200b"));
  EXPECT_FALSE(isprintable("a\nb"));
  EXPECT_TRUE(isprintable("caf\u00e9 \U0001F600"));
  // At least one cased character is needed and the rest may be uncased, so "ABC1" passes while "1"
  // alone fails.
  EXPECT_TRUE(isupper("ABC1"));
  EXPECT_FALSE(isupper("1"));
  EXPECT_FALSE(isupper("\u01c5"));  // titlecase is neither
  EXPECT_FALSE(islower("\u01c5"));
  EXPECT_TRUE(islower("abc \u03c2"));
  EXPECT_FALSE(islower("abC"));
  EXPECT_TRUE(isascii(""));
  EXPECT_TRUE(isascii("\x7f"));
  EXPECT_FALSE(isascii("\u00e9"));
}

TEST(TextRepr, QuotesAndEscapes) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"it's", "\"it's\""},
      {"a\"b'c", "'a\"b\\'c'"},
      {"\"", "'\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("\0\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"\u0085\u00a0\u00ad", "'\\x85\\xa0\\xad'"},
      {"\u200b\u2028\ufeff", "'\\u200b\\u2028\\ufeff'"},
      {"\U000E0001", "'\\U000e0001'"},
      {"\u00e9\U0001F600 \u4e00", "'\u00e9\U0001F600 \u4e00'"},
      {cps({0xDC80}), "'\\udc80'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repr_str(c.in), c.want) << c.in;
  }
}

TEST(TextValues, StrAndRepr) {
  EXPECT_EQ(py_str(Value(nullptr)), "None");
  EXPECT_EQ(py_str(Value(true)), "True");
  EXPECT_EQ(py_str(Value(false)), "False");
  EXPECT_EQ(py_str(Value(-5)), "-5");
  // The largest unsigned 64-bit value, which would come out wrong if it passed through a signed
  // integer.
  EXPECT_EQ(py_str(Value(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(py_str(Value(1.0)), "1.0");
  // Floats switch to exponent form at 1e16, and smaller whole values keep their ".0".
  EXPECT_EQ(py_str(Value(1e16)), "1e+16");
  EXPECT_EQ(py_str(Value("it's")), "it's");
  EXPECT_EQ(py_repr(Value("it's")), "\"it's\"");
  const Value list = Value::parse(R"([1, "a", null, true, 1.5, [], {}])");
  // Items inside a container are written in repr form, so the string gains quotes that py_str
  // alone would not add.
  EXPECT_EQ(py_str(list), "[1, 'a', None, True, 1.5, [], {}]");
  Value obj = Value::object();
  obj["k"] = 1;
  obj["it's"] = Value::array({"x\n"});
  obj["a"] = false;
  // Keys appear in insertion order; sorting would put 'a' first. Each key picks its own quote
  // style.
  EXPECT_EQ(py_str(obj), "{'k': 1, \"it's\": ['x\\n'], 'a': False}");
  EXPECT_EQ(py_repr(obj), py_str(obj));
}

}  // namespace
}  // namespace vesk::py
