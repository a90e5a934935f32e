// The negation vocabulary: one table of denying words and contractions.
#include "vesk_runtime/negation.hpp"

#include <algorithm>
#include <unordered_set>

#include "vesk_runtime/py/apostrophes.hpp"

namespace vesk::negation {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const std::unordered_set<std::string>& vocabulary() {
  static const std::unordered_set<std::string> table = [] {
    std::unordered_set<std::string> t = {"not",     "never",  "no",    "nor",   "neither",
                                         "cannot",  "without", "nobody", "noone", "no-one"};
    // The "n't" contractions by what stands before "n't"; "can't", "won't",
    // "shan't" and "ain't" drop or change letters of their verb.
    for (const char* stem : {"do", "does", "did", "is", "are", "was", "were", "have", "has", "had", "ca", "wo",
                             "could", "would", "should", "must", "need", "might", "sha", "ai"}) {
      const std::string s = stem;
      t.insert(s + "n't");
      t.insert(s + "nt");
    }
    return t;
  }();
  return table;
}

}  // namespace

const std::vector<std::string>& negation_phrases() {
  static const std::vector<std::string> phrases = {"no longer", "no one", "none of us", "none of them",
                                                   "none of you"};
  return phrases;
}

bool ends_negation_phrase(const std::vector<std::string>& words, std::size_t i) {
  if (i >= words.size()) return false;
  for (const std::string& phrase : negation_phrases()) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t blank = phrase.find(' ', start);
      parts.push_back(phrase.substr(start, blank - start));
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
    if (parts.size() > i + 1) continue;
    if (std::equal(parts.begin(), parts.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 1 - parts.size()))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> words(std::string_view text) {
  const std::string folded = vesk::py::fold_apostrophes(text);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < folded.size()) {
    if (!is_ascii_alnum(folded[i])) {
      ++i;
      continue;
    }
    std::string word;
    while (i < folded.size()) {
      if (is_ascii_alnum(folded[i])) {
        const char c = folded[i++];
        word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      } else if (folded[i] == '\'' && i + 1 < folded.size() && is_ascii_alnum(folded[i + 1]) && !word.empty()) {
        word.push_back(folded[i++]);
      } else {
        break;
      }
    }
    out.push_back(std::move(word));
  }
  return out;
}

bool is_negation_word(std::string_view word) { return vocabulary().count(std::string(word)) != 0; }

bool is_bare_no(std::string_view word) { return word == "no"; }

const std::vector<std::string>& negation_words() {
  static const std::vector<std::string> sorted = [] {
    std::vector<std::string> out(vocabulary().begin(), vocabulary().end());
    std::sort(out.begin(), out.end());
    return out;
  }();
  return sorted;
}

bool has_negation(std::string_view text) {
  const std::vector<std::string> all = words(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (is_negation_word(all[i]) || ends_negation_phrase(all, i)) return true;
  }
  return false;
}

}  // namespace vesk::negation
