// The characters writers use for an apostrophe, folded to the ASCII one, so
// that word lists and patterns written with "'" ("didn't", "can't") meet
// every spelling of them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vesk::py {

// U+2019 (right single quotation mark), U+02BC (modifier letter apostrophe),
// U+2018 (left single quotation mark), U+FF07 (fullwidth apostrophe), the
// backquote, and the marks keyboards put where an apostrophe belongs: U+00B4
// (acute accent), U+2032 (prime) and U+02B9 (modifier letter prime), in UTF-8.
inline constexpr std::array<std::string_view, 8> APOSTROPHE_FORMS = {"\u2019", "\u02BC", "\u2018", "\uFF07",
                                                                     "`",      "\u00B4", "\u2032", "\u02B9"};

// `text` with every form of APOSTROPHE_FORMS replaced by "'"; nothing else
// changes (the forms are whole UTF-8 sequences, so no other character is cut).
inline std::string fold_apostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool folded = false;
    for (std::string_view form : APOSTROPHE_FORMS) {
      if (text.substr(i, form.size()) == form) {
        out.push_back('\'');
        i += form.size();
        folded = true;
        break;
      }
    }
    if (!folded) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace vesk::py
