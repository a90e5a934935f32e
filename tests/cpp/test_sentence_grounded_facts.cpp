// Sentence segmentation of chat turns: where sentences are cut, how they are
// trimmed, which segments are dropped, and code-point offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk_runtime/sentence_grounded_facts.hpp"

namespace {

using vesk::sentence_grounded_facts::segment_sentences;
using vesk::sentence_grounded_facts::SentenceSpan;
using Spans = std::vector<SentenceSpan>;

TEST(SegmentSentences, Table) {
  struct Case {
    std::string text;
    Spans expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"!!! ... ", {}},
      {"I like tea. I like coffee.", {{"I like tea.", 0, 11}, {"I like coffee.", 12, 26}}},
      {"Wait...what? No!", {{"Wait...what?", 0, 12}, {"No!", 13, 16}}},
      {"   I paint.  ", {{"I paint.", 3, 11}}},
      {"Hi.\nI am Ann", {{"Hi.", 0, 3}, {"I am Ann", 4, 12}}},
      {"Hi\nI am Ann", {{"Hi\nI am Ann", 0, 11}}},
      {"e.g. this", {{"e.g.", 0, 4}, {"this", 5, 9}}},
      {"He said (fine.) Then I left.", {{"He said (fine.) Then I left.", 0, 28}}},
      {"He said \"fine.\" Then I left.", {{"He said \"fine.\" Then I left.", 0, 28}}},
      {"\u041F\u0440\u0438\u0432\u0435\u0442. I am here.", {{"I am here.", 8, 18}}},
      {"  no punctuation at all  ", {{"no punctuation at all", 2, 23}}},
      {"I like tea. Do I? I said \u2018why?\u2019 to him. We went home. my cat is 3.",
       {{"I like tea.", 0, 11},
        {"Do I?", 12, 17},
        {"I said \u2018why?\u2019 to him.", 18, 39},
        {"We went home.", 40, 53},
        {"my cat is 3.", 54, 66}}},
      // A run only cuts before white space that Python counts as such.
      {"A.\u00A0B.\u200BC.", {{"A.", 0, 2}, {"B.\u200BC.", 3, 8}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segment_sentences(c.text), c.expected) << c.text;
  }
}

}  // namespace
