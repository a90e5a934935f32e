// The characters writers use for an apostrophe, folded to the ASCII one, so
// that word lists and patterns written with "'" ("didn't", "can't") meet
// every spelling of them.
#pragma once

#include <array>
#include <optional>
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

// The words a contraction of a pronoun or noun with a verb stands for, for a
// word written with the plain apostrophe: "I'm" -> "I am", "we're" -> "we
// are", "you've" -> "you have", "she'll" -> "she will" and "I'd" -> "I
// would", or "I had" when the next word is "been", "better" or ends in
// "ed" ("I'd moved"). Nothing for any other word; "'s" (is, has or a
// possessive) and the "n't" forms (vesk_runtime/negation.hpp) are read
// elsewhere.
inline std::optional<std::string> spelled_out_contraction(std::string_view word, std::string_view next = {}) {
  const std::size_t at = word.rfind('\'');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string tail;
  for (char c : word.substr(at + 1)) tail.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  const std::string head(word.substr(0, at));
  if (tail == "m") return head + " am";
  if (tail == "re") return head + " are";
  if (tail == "ve") return head + " have";
  if (tail == "ll") return head + " will";
  if (tail != "d") return std::nullopt;
  std::string lower;
  for (char c : next) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  const bool perfect = lower == "been" || lower == "better" || (lower.size() > 3 && lower.ends_with("ed"));
  return head + (perfect ? " had" : " would");
}

}  // namespace vesk::py
