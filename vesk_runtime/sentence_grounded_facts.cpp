// Sentence segmentation. Works on decoded code points so that offsets are
// code-point offsets; the white-space set is Python's (29 code points).
#include "vesk_runtime/sentence_grounded_facts.hpp"

#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::sentence_grounded_facts {
namespace {

namespace py = vesk::py;

bool is_sentence_punctuation(char32_t c) { return c == U'.' || c == U'?' || c == U'!'; }

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// Adds the trimmed segment [from, to) when it holds an ASCII letter or digit
// (where a word "[A-Za-z0-9][A-Za-z0-9'-]*" can start).
void offer(std::u32string_view text, std::size_t from, std::size_t to, std::vector<SentenceSpan>& out) {
  while (from < to && py::is_space(text[from])) ++from;
  while (to > from && py::is_space(text[to - 1])) --to;
  bool has_word = false;
  for (std::size_t i = from; i < to && !has_word; ++i) has_word = is_ascii_alnum(text[i]);
  if (!has_word) return;
  out.push_back(SentenceSpan{py::utf8::encode(text.substr(from, to - from)), static_cast<long long>(from),
                             static_cast<long long>(to)});
}

}  // namespace

std::vector<SentenceSpan> segment_sentences(std::string_view text) {
  const std::u32string s = py::utf8::decode(text);
  std::vector<SentenceSpan> out;
  std::size_t cursor = 0;
  std::size_t index = 0;
  while (index < s.size()) {
    if (!is_sentence_punctuation(s[index])) {
      ++index;
      continue;
    }
    std::size_t run_end = index;
    while (run_end < s.size() && is_sentence_punctuation(s[run_end])) ++run_end;
    if (run_end == s.size() || py::is_space(s[run_end])) {
      offer(s, cursor, run_end, out);
      cursor = run_end;
    }
    index = run_end;
  }
  if (cursor < s.size()) offer(s, cursor, s.size(), out);
  return out;
}

}  // namespace vesk::sentence_grounded_facts
