// The one vocabulary of negation that every subsystem reads: the words that
// deny ("not", "never", "neither", "cannot", the contractions with "n't"),
// every contraction also written without its apostrophe as chat often is,
// and every apostrophe form folded to the plain one first. The answer
// context (which rows deny the counted action) and the fact validators
// (whether a fact keeps, drops or adds a denial) both ask this module, so a
// spelling one of them knows is known to the other.
//
// All functions are pure and safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::negation {

// The words of `text` as the vocabulary sees them: every apostrophe form
// folded to "'", ASCII letters lower-cased, then every run of ASCII letters
// and digits optionally joined by single apostrophes ("didn't", "dont",
// "not"). Other characters separate words.
std::vector<std::string> words(std::string_view text);

// Whether one word of words() denies: "not", "never", "no", "nor",
// "neither", "cannot", "without" and every "n't" contraction
// (don't, doesn't, didn't, isn't, aren't, wasn't, weren't, haven't, hasn't,
// hadn't, can't, won't, couldn't, wouldn't, shouldn't, mustn't, needn't,
// mightn't, shan't, ain't), with or without its apostrophe.
bool is_negation_word(std::string_view word);

// Whether `word` is the determiner "no": it denies the noun after it
// ("no car") rather than a verb, so callers that ask whether an action is
// denied read it only in "no longer".
bool is_bare_no(std::string_view word);

// Whether any word of `text` is a negation word.
bool has_negation(std::string_view text);

// Every negation word, sorted; contractions appear with the plain
// apostrophe and without it ("didn't", "didnt").
const std::vector<std::string>& negation_words();

}  // namespace vesk::negation
