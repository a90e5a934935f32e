#include "vesk_runtime/py/name_letters.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/apostrophes.hpp"
#include "vesk_runtime/py/text.hpp"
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
[[maybe_unused]] const bool kInitialBodyMade = vesk::fork::make_at_import<&initial_body>();
[[maybe_unused]] const bool kLetterBodyMade = vesk::fork::make_at_import<&letter_body>();

}  // namespace

bool is_name_initial(char32_t cp) noexcept { return (cp >= U'A' && cp <= U'Z') || is_initial_beyond_ascii(cp); }

bool is_name_letter_beyond_ascii(char32_t cp) noexcept {
  if (cp < 0x80) return false;
  // The modifier letters writers put for an apostrophe (U+02BC, U+02B9) are
  // apostrophes in a name: "Zoëʼs" is Zoë's.
  if (cp == U'\u02BC' || cp == U'\u02B9') return false;
  const uint32_t mask = U_MASK(u_charType(static_cast<UChar32>(cp)));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool is_name_particle(std::string_view word) noexcept {
  static constexpr std::string_view kParticles[] = {"de", "del", "della", "der", "den", "da", "das", "dos", "di",
                                                     "du", "van", "von", "le",  "la",  "bin", "ibn", "ter", "ten"};
  for (std::string_view p : kParticles)
    if (word == p) return true;
  return false;
}

std::size_t name_prefix_particle(std::string_view word) noexcept {
  if (!word.starts_with("al-") || word.size() <= 3) return 0;
  std::size_t i = 3;
  return is_name_initial(utf8::next(word, i)) ? 3 : 0;
}

std::string name_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size();) {
    if (!in_class && pattern.substr(i, 5) == "[A-Z]") {
      out += "[A-Z" + initial_body() + "]";
      i += 5;
    } else if (!in_class && (pattern.substr(i, 7) == "[A-Za-z" || pattern.substr(i, 4) == "[a-z")) {
      out += "[" + letter_body();
      i += 1;
      in_class = true;
    } else if (!in_class && pattern[i] == '[') {
      // A "]" first in a class (after "[" or "[^") is a literal.
      std::size_t n = 1;
      if (pattern.substr(i + n, 1) == "^") ++n;
      if (pattern.substr(i + n, 1) == "]") ++n;
      out.append(pattern.substr(i, n));
      i += n;
      in_class = true;
    } else if (in_class && pattern[i] == ']') {
      out.push_back(']');
      ++i;
      in_class = false;
    } else if (in_class && pattern[i] == '\'') {
      out.push_back('\'');
      for (std::string_view form : APOSTROPHE_FORMS) out.append(form);
      ++i;
    } else {
      // An escaped character is copied with its backslash, so "\\[a-z" stays literal.
      const std::size_t n = pattern[i] == '\\' && i + 1 < pattern.size() ? 2 : 1;
      out.append(pattern.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string name_form(std::string_view name) { return normalize("NFC", name); }

std::string name_fold(std::string_view text) {
  // Folding the case of an NFC text can leave it decomposed ("ǰ" folds to
  // "j" and a combining caron): NFC again after the fold, so that the two
  // spellings of one text fold alike. The capital I with a dot ("İlkay")
  // folds to "i" and a combining dot above; a small i has its dot already,
  // so the dot is dropped there and "ilkay" finds "İlkay".
  std::string folded = casefold(normalize("NFC", fold_apostrophes(text)));
  static constexpr std::string_view kDottedI = "i\u0307";
  for (std::size_t at = folded.find(kDottedI); at != std::string::npos; at = folded.find(kDottedI, at + 1))
    folded.erase(at + 1, kDottedI.size() - 1);
  return normalize("NFC", folded);
}

long long offset_as_written(std::string_view text, long long offset) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  // NFC composes within the pieces that start where a character has a
  // boundary before it, so the pieces are normalised one at a time.
  long long written = 0, formed = 0;
  std::size_t i = 0, piece = 0;
  long long piece_written = 0;
  while (formed < offset && i < text.size()) {
    const std::size_t at = i;
    const char32_t cp = utf8::next(text, i);
    if (at > piece && U_SUCCESS(err) && nfc->hasBoundaryBefore(static_cast<UChar32>(cp))) {
      formed += static_cast<long long>(cp_len(normalize("NFC", text.substr(piece, at - piece))));
      written += piece_written;
      piece = at;
      piece_written = 0;
      if (formed >= offset) break;
    }
    ++piece_written;
  }
  if (formed < offset) written += piece_written;
  return written;
}

bool apostrophe_joins_name(std::string_view word, std::size_t at) {
  constexpr std::size_t length = 1;
  if (at == 0 || at + length >= word.size()) return false;
  std::size_t before = at;
  while (before > 0 && (static_cast<unsigned char>(word[before - 1]) & 0xC0) == 0x80) --before;
  if (before == 0) return false;
  --before;
  std::size_t i = before;
  const char32_t prev = utf8::next(word, i);
  i = at + length;
  const char32_t next = utf8::next(word, i);
  const auto letter = [](char32_t cp) { return cp_isalnum(cp) || is_name_letter_beyond_ascii(cp); };
  if (!letter(prev) || !(cp_isalpha(next) || is_name_letter_beyond_ascii(next))) return false;
  // The letters after the apostrophe up to the end of the word.
  std::string tail;
  std::size_t j = at + length;
  while (j < word.size()) {
    std::size_t k = j;
    const char32_t cp = utf8::next(word, k);
    if (!letter(cp)) break;
    utf8::append(tail, cp);
    j = k;
  }
  const std::string low = lower(tail);
  return !(low == "s" || low == "t" || low == "m" || low == "d" || low == "ll" || low == "re" || low == "ve");
}

}  // namespace vesk::py
