// The shared negation vocabulary: which words deny, in every spelling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk_runtime/negation.hpp"

namespace {

namespace neg = vesk::negation;

// The lookup is given single lower-case words and asked about the whole word. Contractions are
// listed with the apostrophe and, for many of them, without it, since typed text often drops it.
TEST(Negation, WordsAndSpellings) {
  for (const char* word : {"not", "never", "no", "nor", "neither", "cannot", "without", "don't", "dont", "doesn't",
                           "doesnt", "didn't", "didnt", "isn't", "isnt", "aren't", "wasn't", "wasnt", "weren't",
                           "haven't", "hasn't", "hadn't", "can't", "cant", "won't", "wont", "couldn't", "wouldn't",
                           "shouldn't", "shouldnt", "mustn't", "mustnt", "needn't", "mightn't", "shan't", "ain't",
                           "aint"}) {
    EXPECT_TRUE(neg::is_negation_word(word)) << word;
  }
  // Near misses. Some merely contain or begin like a denial ("known", "note"), some are one half
  // of a contraction ("can", "isn", "n't"). "cann't" shows that ending in "n't" is not enough, so
  // a lookup by prefix or suffix would fail here.
  for (const char* word : {"nothing", "note", "known", "none", "nope", "longer", "yet", "do", "can", "won", "dent",
                           "ant", "isn", "n't", "cann't"}) {
    EXPECT_FALSE(neg::is_negation_word(word)) << word;
  }
  // "not" passes is_negation_word above and is refused here: the bare test singles out "no" among
  // the words that deny.
  EXPECT_TRUE(neg::is_bare_no("no"));
  EXPECT_FALSE(neg::is_bare_no("not"));
}

// Denials of who acts: one word ("nobody") or a phrase whose words alone
// deny nothing or only a noun ("no one", "none of us").
TEST(Negation, DenialsOfTheActor) {
  for (const char* word : {"nobody", "noone", "no-one"}) EXPECT_TRUE(neg::is_negation_word(word)) << word;
  struct Case {
    std::vector<std::string> words;
    // Index of the word asked about. "none of us" is true at 2, its last word, and false at 1,
    // where the phrase is still open.
    std::size_t at;
    bool ends;
  };
  const std::vector<Case> cases = {
      {{"no", "one", "went"}, 1, true},   {{"none", "of", "us", "went"}, 2, true},
      {{"none", "of", "them"}, 2, true},  {{"none", "of", "you"}, 2, true},
      {{"we", "no", "longer", "go"}, 2, true}, {{"none", "of", "us"}, 1, false},
      {{"none", "of", "it"}, 2, false},   {{"one"}, 0, false},
      {{"no", "one"}, 0, false},          {{"no", "one"}, 5, false},
      {{"i", "had", "none"}, 2, false},   {{"some", "of", "us"}, 2, false},
  };
  // Index 5 in the two words "no one" lies past the end and index 0 has no word before it; both
  // must answer false without reading outside the vector.
  for (const auto& c : cases) EXPECT_EQ(neg::ends_negation_phrase(c.words, c.at), c.ends) << c.words[0] << c.at;
  for (const char* text : {"Nobody went.", "No one came.", "None of us went.", "none of them did"}) {
    EXPECT_TRUE(neg::has_negation(text)) << text;
  }
  for (const char* text : {"I had none.", "Some of us went.", "Everybody went."}) {
    EXPECT_FALSE(neg::has_negation(text)) << text;
  }
}

TEST(Negation, TextWithEveryApostropheForm) {
  for (const char* apostrophe : {"'", "\u2019", "\u2018", "\u02BC", "\uFF07", "`", "\u00B4", "\u2032", "\u02B9"}) {
    const std::string text = std::string("I DIDN") + apostrophe + "T go.";
    EXPECT_TRUE(neg::has_negation(text)) << text;
    // Whatever mark joins them, "DIDN" and "T" come back as one lower-case word with the ASCII
    // apostrophe, and the full stop is gone.
    EXPECT_EQ(neg::words(text), (std::vector<std::string>{"i", "didn't", "go"})) << text;
  }
  EXPECT_FALSE(neg::has_negation("I went, notably, to Nottingham."));
  EXPECT_FALSE(neg::has_negation(""));
  EXPECT_TRUE(neg::has_negation("Neither option."));
  // An apostrophe before the first letter is dropped, one between letters stays, and a hyphen
  // splits its word in two.
  EXPECT_EQ(neg::words("'tis a well-known café, isn't it?"),
            (std::vector<std::string>{"tis", "a", "well", "known", "caf\u00e9", "isn't", "it"}));
  // A letter beyond ASCII goes on with its word: no name is cut into a "no" or a "not".
  for (const char* name : {"No\u00e9mie", "No\u00ebl", "Noe\u0301mie", "Not\u00e1rio", "Nor\u00f0ur", "\u00c9no"}) {
    const std::string text = std::string(name) + " moved to Quito.";
    EXPECT_FALSE(neg::has_negation(text)) << text;
    // Four words: the name, "moved", "to" and "quito". Cutting "Noémie" at its accent would give a
    // fifth.
    EXPECT_EQ(neg::words(text).size(), 4u) << text;
  }
  EXPECT_TRUE(neg::has_negation("No\u00e9mie did not move."));
  EXPECT_TRUE(neg::has_negation("Zo\u00eb won\u2019t go."));
}

}  // namespace
