// Text primitives of the count projection: one-line texts, the memory header,
// the first stemmer and its content terms, person names and token runs.
#include <algorithm>

#include "vesk_runtime/answer_context/count_tables.hpp"
#include "vesk_runtime/derived_facts/turns.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/apostrophes.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::event_count_context {

namespace vp = vesk::py;

namespace {

// Cuts a memory line into speaker, timestamp and body, and reduces words and names to keys that
// can be compared. _split_memory flattens whitespace first, lets header_re decide whether there is
// a header at all, and then prefers the split found by turn_prefix_parts to the regex's own
// groups. _content_terms leans on _stem, and _count_name falls back on _normalize_name. The two
// comparisons at the end take their input as given and fold neither case nor accents, so both
// sides must already be in the same form.
bool has_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The header read with the speaker's whole name: the leftmost split of the
// bracket's text into a speaker and a timestamp that reads as a time (the
// turn prefix's ISO and clock forms, or a date such as "2 May 2023"), so
// "[Ann Lee 2 May 2023]" is Ann Lee's. A bracket that holds no digit at all
// holds no time: "[Ann Lee]" is Ann Lee's too, with no timestamp.
std::optional<MemoryParts> turn_prefix_parts(const std::string& one_line) {
  if (one_line.empty() || one_line.front() != '[') return std::nullopt;
  const std::size_t close = one_line.find(']');
  if (close == std::string::npos) return std::nullopt;
  const std::string_view inside = std::string_view(one_line).substr(1, close - 1);
  const std::string body = vp::strip(std::string_view(one_line).substr(close + 1));
  // Going from the left keeps the date whole: in "[Ann Lee 2 May 2023]" the text after "Ann" is no
  // time but the text after "Lee" is, so "May 2023" is never tried alone.
  for (std::size_t blank = inside.find(' '); blank != std::string_view::npos; blank = inside.find(' ', blank + 1)) {
    const std::string_view speaker = inside.substr(0, blank);
    const std::string_view timestamp = inside.substr(blank + 1);
    if (timestamp.empty()) continue;
    if (const auto end = vesk::derived_fact_context::canonical_turn_prefix_end(one_line, speaker, timestamp)) {
      // The end counts code points of the whole line, hence cp_slice here and not a byte substr.
      return MemoryParts{std::string(speaker), std::string(timestamp), vp::strip(vp::cp_slice(one_line, *end))};
    }
    // A digit in the speaker means the split already cuts into the date, as "Ann Lee 2" would, so
    // this looser reading refuses it.
    if (!has_digit(speaker) && _parse_row_time(timestamp)) {
      return MemoryParts{vp::strip(speaker), vp::strip(timestamp), body};
    }
  }
  if (!has_digit(inside) && inside.find(' ') != std::string_view::npos && !vp::strip(inside).empty()) {
    return MemoryParts{vp::strip(inside), "", body};
  }
  return std::nullopt;
}

}  // namespace

std::string _one_line(std::string_view text) { return vp::join(" ", vp::split_whitespace(text)); }

MemoryParts _split_memory(std::string_view text) {
  const std::string one = _one_line(text);
  // The pattern needs a blank inside the bracket, so "[Ann] hi" has no header and stays whole in
  // the body.
  const auto m = tables::header_re().match(one);
  if (!m) return {"", "", one};
  if (auto parts = turn_prefix_parts(one)) return *parts;
  // Reached when the bracket holds a digit but no split reads as a time. The lazy speaker group
  // then takes the first word: "[Ann Lee room x5]" gives "Ann" and "Lee room x5".
  return {vp::strip(m->group_or_empty("speaker")), vp::strip(m->group_or_empty("date")),
          vp::strip(m->group_or_empty("body"))};
}

// Takes off at most one suffix, trying "es" before "s" so that "boxes" gives "box" and not "boxe".
// The minimum lengths count code points and leave short words whole: "thing" and "used" stay as
// they are. The cuts count bytes, which is right because the suffixes are ASCII. The result need
// not be a word: "running" gives "runn" unless the irregular table answers first.
std::string _stem(std::string_view token) {
  const auto& irregular = tables::irregular_stems();
  if (auto it = irregular.find(token); it != irregular.end()) return std::string(it->second);
  const std::size_t n = vp::cp_len(token);
  if (n > 5 && vp::endswith(token, "ing")) return std::string(token.substr(0, token.size() - 3));
  if (n > 4 && vp::endswith(token, "ed")) return std::string(token.substr(0, token.size() - 2));
  if (n > 4 && vp::endswith(token, "es")) return std::string(token.substr(0, token.size() - 2));
  if (n > 3 && vp::endswith(token, "s")) return std::string(token.substr(0, token.size() - 1));
  return std::string(token);
}

TermSet _content_terms(std::string_view text) {
  TermSet out;
  const auto& stop = tables::stopwords();
  for (const auto& token : tables::tokens(vp::lower(text))) {
    if (tables::contains(stop, token)) continue;
    std::string stem = _stem(token);
    // Stemming can turn a token that passed the first test into a stopword, so the stem is tested
    // too.
    if (tables::contains(stop, stem)) continue;
    out.insert(std::move(stem));
  }
  return out;
}

// Drops blanks and punctuation as well, so "Ann Lee" becomes "annlee" and "O'Brien" becomes
// "obrien".
std::string _normalize_name(std::string_view value) {
  // In the name's one form, so a decomposed "José" is the composed one.
  const std::string lowered = vp::lower(vp::name_form(value));
  std::string out;
  std::size_t i = 0;
  while (i < lowered.size()) {
    const char32_t cp = vp::utf8::next(lowered, i);
    // Combining marks stay, so "Zoë" is not read as "Zoe".
    if (vp::cp_isalnum(cp) || vp::is_name_letter_beyond_ascii(cp)) vp::utf8::append(out, cp);
  }
  return out;
}

// Like _normalize_name, but keeps a hyphen or apostrophe that joins two parts of a name:
// "Ann-Marie Lee" becomes "ann-marielee", distinct from "annmarielee".
std::string _count_name(std::string_view value) {
  const std::string lowered = vp::lower(vp::fold_apostrophes(vp::name_form(value)));
  const auto letter = [](char32_t cp) { return vp::cp_isalnum(cp) || vp::is_name_letter_beyond_ascii(cp); };
  std::string out;
  bool joint = false;
  char32_t prev = 0;
  std::size_t i = 0;
  while (i < lowered.size()) {
    const std::size_t at = i;
    const char32_t cp = vp::utf8::next(lowered, i);
    if (letter(cp)) {
      vp::utf8::append(out, cp);
    } else if (cp == '-' && letter(prev) && i < lowered.size()) {
      // The next character is read through a copy of the index, so the main loop still visits it.
      // A leading, trailing or doubled hyphen lacks a letter on one side and is dropped.
      std::size_t k = i;
      if (letter(vp::utf8::next(lowered, k))) {
        out.push_back('-');
        joint = true;
      }
    } else if (cp == '\'' && vp::apostrophe_joins_name(lowered, at)) {
      out.push_back('\'');
      joint = true;
    }
    prev = cp;
  }
  return joint ? out : _normalize_name(value);
}

// True for names at most one edit apart, counted in code points: one letter replaced, added or
// left out. "jon" matches "john", but two swapped letters count as two differences and fail.
bool _names_match(std::string_view left, std::string_view right) {
  if (left == right) return true;
  const std::u32string a = vp::utf8::decode(left);
  const std::u32string b = vp::utf8::decode(right);
  const std::size_t la = a.size(), lb = b.size();
  if ((la > lb ? la - lb : lb - la) > 1) return false;
  if (la == lb) {
    std::size_t differences = 0;
    for (std::size_t i = 0; i < la; ++i) differences += a[i] != b[i];
    return differences <= 1;
  }
  const std::u32string& longer = la > lb ? a : b;
  const std::u32string& shorter = la > lb ? b : a;
  // Leaves out each position of the longer name in turn; for "john" and "jon" it succeeds at i =
  // 2. The lengths differ by exactly one here, so i never passes the end of the shorter name.
  for (std::size_t i = 0; i < longer.size(); ++i) {
    if (longer.compare(0, i, shorter, 0, i) == 0 && longer.compare(i + 1, std::u32string::npos, shorter, i) == 0) {
      return true;
    }
  }
  return false;
}

// The needle must appear as one unbroken run: {"a", "c"} is not found in {"a", "b", "c"}. An empty
// needle is never found.
bool _contains_subsequence(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
  if (needle.empty() || needle.size() > haystack.size()) return false;
  for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(start))) return true;
  }
  return false;
}

namespace tables {

const vp::Regex& header_re() {
  // The speaker may hold no digit, so a bracket that opens with a date does not match. A date
  // followed by a clock time fails the first date form at the missing "]" and is taken by the
  // second.
  static const vp::Regex re(R"(^\[(?P<speaker>[^\]\d]+?)\s+(?P<date>\d{4}-\d{2}-\d{2}|[^\]]+)\]\s*(?P<body>.*)$)",
                            vp::RE_DOTALL);
  return re;
}
[[maybe_unused]] const bool kHeaderReMade = vesk::fork::make_at_import<&header_re>();

}  // namespace tables

}  // namespace vesk::event_count_context
