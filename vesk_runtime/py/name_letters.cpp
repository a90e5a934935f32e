#include "vesk_runtime/py/name_letters.hpp"

#include <unicode/uchar.h>

#include "vesk_runtime/py/utf8.hpp"

namespace vesk::py {
namespace {

bool is_initial_beyond_ascii(char32_t cp) noexcept {
  const int8_t c = u_charType(static_cast<UChar32>(cp));
  return cp >= 0x80 && (c == U_UPPERCASE_LETTER || c == U_TITLECASE_LETTER);
}

// The body of a regex class (literal UTF-8, ranges joined by "-") of the code
// points beyond ASCII that `keep` accepts. None of them is class syntax.
template <class P>
std::string class_body(P keep) {
  std::string out;
  char32_t cp = 0x80;
  while (cp <= 0x10FFFF) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || !keep(cp)) {
      ++cp;
      continue;
    }
    char32_t last = cp;
    while (last + 1 <= 0x10FFFF && !(last + 1 >= 0xD800 && last + 1 <= 0xDFFF) && keep(last + 1)) ++last;
    utf8::append(out, cp);
    if (last > cp) {
      if (last > cp + 1) out.push_back('-');
      utf8::append(out, last);
    }
    cp = last + 1;
  }
  return out;
}

const std::string& initial_body() {
  static const std::string body = class_body(is_initial_beyond_ascii);
  return body;
}

const std::string& letter_body() {
  static const std::string body = class_body(is_name_letter_beyond_ascii);
  return body;
}

}  // namespace

bool is_name_initial(char32_t cp) noexcept { return (cp >= U'A' && cp <= U'Z') || is_initial_beyond_ascii(cp); }

bool is_name_letter_beyond_ascii(char32_t cp) noexcept {
  if (cp < 0x80) return false;
  const uint32_t mask = U_MASK(u_charType(static_cast<UChar32>(cp)));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string name_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i, 5) == "[A-Z]") {
      out += "[A-Z" + initial_body() + "]";
      i += 5;
    } else if (pattern.substr(i, 7) == "[A-Za-z" || pattern.substr(i, 4) == "[a-z") {
      out += "[" + letter_body();
      i += 1;
    } else {
      // An escaped character is copied with its backslash, so "\[a-z" stays literal.
      const std::size_t n = pattern[i] == '\\' && i + 1 < pattern.size() ? 2 : 1;
      out.append(pattern.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vesk::py
