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
    std::unordered_set<std::string> t = {"not", "never", "no", "nor", "neither", "cannot", "without"};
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
  for (const std::string& word : words(text)) {
    if (is_negation_word(word)) return true;
  }
  return false;
}

}  // namespace vesk::negation
