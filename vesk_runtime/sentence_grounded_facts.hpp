// Sentence segmentation of chat turns for first-person sentence facts. The
// segmentation is a pure function of its argument; any number of threads may
// call it at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::sentence_grounded_facts {

// One sentence of a text: its trimmed characters and their code-point offsets
// [start, end) in the segmented text (text equals the text's characters there).
struct SentenceSpan {
  std::string text;
  long long start = 0;
  long long end = 0;

  bool operator==(const SentenceSpan&) const = default;
};

// Cuts `text` after every run of ".", "?" and "!" that is followed by white
// space or ends the text. Each segment is trimmed of white space; segments without
// an ASCII letter or digit are dropped. Spans come in text order and never
// overlap. Raises nothing.
std::vector<SentenceSpan> segment_sentences(std::string_view text);

}  // namespace vesk::sentence_grounded_facts
