// Python str semantics over UTF-8 strings: code-point lengths, slices and
// offsets; Python's whitespace set; strip/split/splitlines; full case mapping
// and character classes through ICU (Unicode 15.0, as CPython 3.12); repr()
// of strings and str()/repr() of values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/value.hpp"

namespace vesk::py {

// Python's str.isspace() for one code point (the 29 code points CPython
// treats as whitespace, U+001C..U+001F included).
bool is_space(char32_t cp) noexcept;
// str.splitlines() boundaries for one code point (\n \r \v \f \x1c \x1d \x1e \x85 U+2028 U+2029; \r\n is one break).
bool is_line_break(char32_t cp) noexcept;

std::size_t cp_len(std::string_view s) noexcept;
// s[start:end] with Python slice rules (negative indices count from the end, clamped).
std::string cp_slice(std::string_view s, long long start, std::optional<long long> end = std::nullopt);

std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// strip(chars): removes any of the code points in `chars` from both ends.
std::string strip_chars(std::string_view s, std::string_view chars);
std::string lstrip_chars(std::string_view s, std::string_view chars);
std::string rstrip_chars(std::string_view s, std::string_view chars);

// str.split() with no separator: runs of whitespace, no empty pieces. maxsplit < 0: no limit.
std::vector<std::string> split_whitespace(std::string_view s, long long maxsplit = -1);
// str.split(sep, maxsplit); an empty sep raises ValueError("empty separator").
std::vector<std::string> split(std::string_view s, std::string_view sep, long long maxsplit = -1);
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, long long maxsplit = -1);
// A list setting such as "a, b,,c": split at `sep`, each item stripped, blank items dropped.
std::vector<std::string> split_stripped(std::string_view s, std::string_view sep = ",");
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
std::string join(std::string_view sep, const std::vector<std::string>& parts);
std::string replace(std::string_view s, std::string_view old, std::string_view with, long long count = -1);
bool startswith(std::string_view s, std::string_view prefix) noexcept;
bool endswith(std::string_view s, std::string_view suffix) noexcept;
// str.find in code points (-1 when absent).
long long find(std::string_view s, std::string_view sub, long long start = 0);

// Full case mappings (SpecialCasing included: "İ".lower() is two code points, "ß".upper() is "SS").
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
std::string title(std::string_view s);
std::string capitalize(std::string_view s);
// unicodedata.normalize("NFKC"/"NFC"/"NFD"/"NFKD", s).
std::string normalize(std::string_view form, std::string_view s);

// Character classes with Python's definitions; the string forms are false for "".
bool cp_isalnum(char32_t cp) noexcept;
bool cp_isalpha(char32_t cp) noexcept;
bool cp_isdigit(char32_t cp) noexcept;
bool cp_isdecimal(char32_t cp) noexcept;
bool cp_isnumeric(char32_t cp) noexcept;
bool cp_isprintable(char32_t cp) noexcept;
bool cp_isupper(char32_t cp) noexcept;
bool cp_islower(char32_t cp) noexcept;
bool isalnum(std::string_view s);
bool isalpha(std::string_view s);
bool isdigit(std::string_view s);
bool isdecimal(std::string_view s);
bool isnumeric(std::string_view s);
bool isspace(std::string_view s);
bool isprintable(std::string_view s);  // true for ""
bool isupper(std::string_view s);
bool islower(std::string_view s);
bool isascii(std::string_view s) noexcept;  // true for ""
// unicodedata.category(cp): "Lu", "Nd", "Zs", ...
std::string category(char32_t cp);

// repr(str): picks ' or " as Python does and escapes \\, the quote, \t \n \r,
// other non-printable code points as \xhh, \uhhhh or \Uhhhhhhhh.
std::string repr_str(std::string_view s);
// str(v) and repr(v) of a value as Python prints the equivalent object:
// None, True, 1, 1.0, 'text' inside containers, [1, 'a'], {'k': 1}.
std::string py_str(const Value& v);
std::string py_repr(const Value& v);

}  // namespace vesk::py
