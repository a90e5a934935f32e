// The negation vocabulary: one table of denying words and contractions.
#include "vesk_runtime/negation.hpp"

#include <algorithm>
#include <unordered_set>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/apostrophes.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::negation {

namespace {

// Finds English words that deny in a text and tells whether a denial stands, from one table of
// negations and a short list of phrases. A text is first cut into lower-cased words with plain
// apostrophes, and the lookups by word and by position expect words in that form. The broad test
// accepts a negation anywhere, while the stricter one drops those that a neighbouring word
// cancels. The tables are function-local statics, built once and then only read.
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
      // Each stem gives two spellings: "ca" gives "can't" and "cant", "wo" gives "won't" and
      // "wont".
      t.insert(s + "n't");
      t.insert(s + "nt");
    }
    return t;
  }();
  return table;
}
[[maybe_unused]] const bool kVocabularyMade = vesk::fork::make_at_import<&vocabulary>();

}  // namespace

const std::vector<std::string>& negation_phrases() {
  static const std::vector<std::string> phrases = {"no longer", "no one", "none of us", "none of them",
                                                   "none of you"};
  return phrases;
}
[[maybe_unused]] const bool kNegationPhrasesMade = vesk::fork::make_at_import<&negation_phrases>();

bool ends_negation_phrase(const std::vector<std::string>& words, std::size_t i) {
  if (i >= words.size()) return false;
  for (const std::string& phrase : negation_phrases()) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t blank = phrase.find(' ', start);
      // For the last part `blank` is npos, so the count is huge and substr() stops at the phrase's
      // end.
      parts.push_back(phrase.substr(start, blank - start));
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
    // A phrase longer than the i + 1 words up to here would start before words.begin(). At i = 1
    // "no one" still fits, but "none of us" needs i >= 2.
    if (parts.size() > i + 1) continue;
    // The comparison runs up to and including word i: with i = 4, the three words of "none of us"
    // are matched against words 2, 3 and 4.
    if (std::equal(parts.begin(), parts.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 1 - parts.size()))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> words(std::string_view text) {
  const std::string folded = vesk::py::fold_apostrophes(text);
  // A letter, mark or digit beyond ASCII goes on with the word it stands in,
  // so "Noémie" is one word, never the "no" of "No" and "mie".
  const auto word_at = [&](std::size_t k, std::size_t& next) {
    const auto b = static_cast<unsigned char>(folded[k]);
    if (b < 0x80) {
      next = k + 1;
      return is_ascii_alnum(folded[k]);
    }
    // The decoder moves `next` past the whole code point, so the caller steps over all its bytes
    // whether or not it belongs to a word.
    next = k;
    return vesk::py::is_name_letter_beyond_ascii(vesk::py::utf8::next(folded, next));
  };
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < folded.size()) {
    std::size_t next = 0;
    if (!word_at(i, next)) {
      i = next;
      continue;
    }
    std::string word;
    while (i < folded.size()) {
      std::size_t after = 0;
      if (word_at(i, after)) {
        for (std::size_t k = i; k < after; ++k) {
          const char c = folded[k];
          word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        i = after;
      } else if (folded[i] == '\'' && i + 1 < folded.size() && word_at(i + 1, after) && !word.empty()) {
        // An apostrophe stays only between two word characters: "'don't'" gives "don't", without
        // its outer quotes. Only the mark is taken here; the next turn reads the letter after it.
        word.push_back(folded[i++]);
      } else {
        break;
      }
    }
    out.push_back(std::move(word));
  }
  return out;
}

// The match is exact, so "Not" or a curly apostrophe finds nothing unless the caller has folded
// it, as words() does.
bool is_negation_word(std::string_view word) { return vocabulary().count(std::string(word)) != 0; }

bool is_bare_no(std::string_view word) { return word == "no"; }

const std::vector<std::string>& negation_words() {
  static const std::vector<std::string> sorted = [] {
    std::vector<std::string> out(vocabulary().begin(), vocabulary().end());
    // Byte order puts the apostrophe before letters, so "can't" comes before "cannot" and "cant".
    std::sort(out.begin(), out.end());
    return out;
  }();
  return sorted;
}
[[maybe_unused]] const bool kNegationWordsMade = vesk::fork::make_at_import<&negation_words>();

// Cancelled negations count here too: "not only" is a negation for this test but no denial for
// has_denial().
bool has_negation(std::string_view text) {
  const std::vector<std::string> all = words(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (is_negation_word(all[i]) || ends_negation_phrase(all, i)) return true;
  }
  return false;
}

std::optional<std::string> spelled_out_negation(std::string_view raw) {
  const std::string word = vesk::py::fold_apostrophes(raw);
  std::string lower;
  // Lower-casing changes ASCII letters byte for byte, so an offset found in `lower` also fits
  // `word`.
  for (char c : word) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  // "cannot" ends in neither "n't" nor "nt", so it must be handled before the suffix tests; the
  // slice keeps its case, "Cannot" giving "Can not".
  if (lower == "cannot") return word.substr(0, 3) + " not";
  // This keeps out ordinary words in "nt", such as "want", which the suffix test below would cut
  // to "wa".
  if (!is_negation_word(lower)) return std::nullopt;
  std::size_t cut = 0;
  if (lower.ends_with("n't")) {
    cut = word.size() - 3;
  } else if (lower.ends_with("nt")) {
    cut = word.size() - 2;
  } else {
    return std::nullopt;
  }
  const std::string stem = word.substr(0, cut);
  const std::string low_stem = lower.substr(0, cut);
  // Only the first letter's case carries over to a replaced verb: "CAN'T" gives "Can not", while
  // "DON'T" keeps its own stem and gives "DO not".
  const bool capital = !stem.empty() && stem[0] >= 'A' && stem[0] <= 'Z';
  auto cased = [&](std::string w) {
    if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  };
  if (low_stem == "ca") return cased("can") + " not";
  if (low_stem == "wo") return cased("will") + " not";
  if (low_stem == "sha") return cased("shall") + " not";
  if (low_stem == "ai") return cased("am") + " not";
  return stem + " not";
}

bool is_cancelled_negation(const std::vector<std::string>& all, std::size_t i) {
  if (i >= all.size() || !is_negation_word(all[i])) return false;
  // A "no" cancels no word after it: in "no, never" the "no" counts as cancelled by "never", but
  // "never" itself still denies.
  const auto denies = [&](std::size_t k) { return k < all.size() && all[k] != "no" && is_negation_word(all[k]); };
  // A double negative: the two words undo each other.
  if (denies(i + 1) && (all[i + 1] == "not" || all[i + 1] == "never")) return true;
  if (i > 0 && denies(i - 1) && (all[i] == "not" || all[i] == "never")) return true;
  if (all[i] != "not" || i + 1 >= all.size()) return false;
  // "not only" limits what it stands before rather than denying it, whether
  // or not its "but also" stands in the same clause.
  const std::string& next = all[i + 1];
  return next == "only" || next == "just" || next == "merely" || next == "simply";
}

bool has_denial(std::string_view text) {
  const std::vector<std::string> all = words(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A phrase is never tested for cancelling, so "none of us" denies whatever stands next to it.
    if (ends_negation_phrase(all, i)) return true;
    if (is_negation_word(all[i]) && !is_cancelled_negation(all, i)) return true;
  }
  return false;
}

}  // namespace vesk::negation
