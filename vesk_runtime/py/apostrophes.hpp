// The characters writers use for an apostrophe, folded to the ASCII one, so
// that word lists and patterns written with "'" ("didn't", "can't") meet
// every spelling of them.
#pragma once

#include <algorithm>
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

// Whether a lower-case word is the past participle of an irregular verb in
// a form its bare infinitive never takes ("seen", "eaten", "met", "gone"):
// after "'d" it can only follow "had". Forms shared with the infinitive
// ("put", "read", "come", "run") are not among them: "I'd read" stays
// "I would read".
inline bool is_irregular_past_participle(std::string_view word) {
  static constexpr std::array<std::string_view, 151> forms = {
      "arisen",   "awoken",    "been",      "beaten",    "begun",     "bent",      "bitten",    "bled",
      "blown",    "borne",     "born",      "bought",    "bound",     "bred",      "broken",    "brought",
      "built",    "burnt",     "caught",    "chosen",    "clung",     "crept",     "dealt",     "done",
      "drawn",    "dreamt",    "driven",    "drunk",     "dug",       "eaten",     "fallen",    "fed",
      "felt",     "fled",      "flown",     "flung",     "forbidden", "forgiven",  "forgotten", "fought",
      "found",    "frozen",    "given",     "gone",      "gotten",    "got",       "ground",    "grown",
      "had",      "heard",     "held",      "hidden",    "hung",      "kept",      "knelt",     "known",
      "laid",     "learnt",    "led",       "left",      "lent",      "lit",       "lost",      "made",
      "meant",    "met",       "mistaken",  "mown",      "outdone",   "paid",      "proven",    "ridden",
      "risen",    "rung",      "said",      "sat",      "seen",       "sought",    "sewn",      "shaken",    "shone",
      "shot",     "shown",     "shrunk",    "slain",     "slept",     "slid",      "slung",     "sold",
      "sown",     "spat",      "sped",      "spelt",     "spent",     "spilt",     "spoken",    "spun",
      "sprung",   "stolen",    "stood",     "striven",   "struck",    "strung",    "stuck",     "stung",
      "stunk",    "sung",      "sunk",      "swept",     "sworn",     "swollen",   "swum",      "swung",
      "taken",    "taught",    "thought",   "thrown",    "told",      "torn",      "trodden",   "undergone",
      "understood", "undertaken", "upheld", "wept",      "withdrawn", "woken",     "won",       "worn",
      "wound",    "woven",     "written",   "wrung",     "overtaken", "forsaken",  "foregone",  "misled",
      "mislaid",  "outgrown",  "overheard", "overseen",  "overthrown", "rewritten", "withheld", "forgone",
      "befallen", "begotten",  "bidden",    "forborne",  "stridden",  "unwound"};
  return std::find(forms.begin(), forms.end(), word) != forms.end();
}

// Whether a lower-case word reads as a regular past participle: a form in
// "-ed" ("moved", "agreed"), but not a bare verb whose own spelling ends in
// "ed": the "-eed" verbs ("need", "feed", "succeed"), whose participle adds
// another "-ed", save the verbs in "-ee" that only add "d" ("agreed",
// "freed", "guaranteed"), and "shed", "shred", "sled" and "embed".
inline bool is_regular_past_participle(std::string_view word) {
  if (word.size() <= 3 || !word.ends_with("ed")) return false;
  static constexpr std::array<std::string_view, 5> bare = {"shed", "shred", "sled", "embed", "imbed"};
  if (std::find(bare.begin(), bare.end(), word) != bare.end()) return false;
  if (!word.ends_with("eed")) return true;
  static constexpr std::array<std::string_view, 7> in_ee = {"agree", "disagree", "free",  "decree",
                                                            "guarantee", "referee", "emcee"};
  const std::string_view stem = word.substr(0, word.size() - 1);
  return std::find(in_ee.begin(), in_ee.end(), stem) != in_ee.end();
}

// The words a contraction of a pronoun or noun with a verb stands for, for a
// word written with the plain apostrophe: "I'm" -> "I am", "we're" -> "we
// are", "you've" -> "you have", "she'll" -> "she will" and "I'd" -> "I
// would", or "I had" when the next word is a past participle ("been",
// "seen", a regular one in "-ed": "I'd moved", but not "I'd need") or
// "better". Nothing for any
// other word; "'s" (is, has or a possessive) and the "n't" forms
// (vesk_runtime/negation.hpp) are read elsewhere.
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
  const bool perfect = lower == "better" || is_regular_past_participle(lower) || is_irregular_past_participle(lower);
  return head + (perfect ? " had" : " would");
}

}  // namespace vesk::py
