// The one vocabulary of negation that every subsystem reads: the words that
// deny ("not", "never", "neither", "cannot", "nobody", the contractions with
// "n't"), the phrases that deny as one ("no longer", "no one", "none of us"),
// every contraction also written without its apostrophe as chat often is,
// and every apostrophe form folded to the plain one first. The answer
// context (which rows deny the counted action) and the fact validators
// (whether a fact keeps, drops or adds a denial) both ask this module, so a
// spelling one of them knows is known to the other.
//
// All functions are pure and safe to call from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::negation {

// The words of `text` as the vocabulary sees them: every apostrophe form
// folded to "'", ASCII letters lower-cased, then every run of letters and
// digits (ASCII, and the letters, marks and digits of any alphabet)
// optionally joined by single apostrophes ("didn't", "dont", "not",
// "Noémie"). Other characters separate words.
std::vector<std::string> words(std::string_view text);

// Whether one word of words() denies: "not", "never", "no", "nor",
// "neither", "cannot", "without", "nobody" (also "noone" and "no-one", as a
// tokenizer that keeps hyphenated words whole sees it) and every "n't"
// contraction
// (don't, doesn't, didn't, isn't, aren't, wasn't, weren't, haven't, hasn't,
// hadn't, can't, won't, couldn't, wouldn't, shouldn't, mustn't, needn't,
// mightn't, shan't, ain't), with or without its apostrophe.
bool is_negation_word(std::string_view word);

// Whether `word` is the determiner "no": it denies the noun after it
// ("no car") rather than a verb, so callers that ask whether an action is
// denied read it only in "no longer".
bool is_bare_no(std::string_view word);

// Whether words[i] is the last word of a phrase that denies as one: "no
// longer", "no one", "none of us", "none of them", "none of you". Its words
// alone are no denial ("none", "longer") or deny a noun ("no"); a caller
// that measures how far a denial reaches counts from the phrase's last word.
bool ends_negation_phrase(const std::vector<std::string>& words, std::size_t i);

// The phrases of ends_negation_phrase(), their words joined by one blank.
const std::vector<std::string>& negation_phrases();

// Whether any word of `text` is a negation word or ends a negation phrase.
bool has_negation(std::string_view text);

// The words an "n't" contraction stands for, the verb as written (letter
// case kept) and then "not": "don't" and "dont" -> "do not", "Didn't" ->
// "Did not", "can't" -> "can not", "won't" -> "will not", "shan't" ->
// "shall not", "ain't" -> "am not"; "cannot" -> "can not". Nothing for any
// other word. Apostrophe forms are folded first.
std::optional<std::string> spelled_out_negation(std::string_view word);

// Whether the negation word words[i] (a word of words()) is cancelled
// rather than denying: the "not" of "not only ... but also" (also "not
// just", "not merely", "not simply": the sentence asserts both parts, and
// a clause cut before its "but" still asserts its own), or either word of
// a double negative, a negation word whose next word is "not" or "never"
// ("didn't not go", "can't not go").
bool is_cancelled_negation(const std::vector<std::string>& words, std::size_t i);

// Whether `text` denies: some negation word of it is not cancelled
// (is_cancelled_negation), or it ends a negation phrase.
bool has_denial(std::string_view text);

// Every negation word, sorted; contractions appear with the plain
// apostrophe and without it ("didn't", "didnt").
const std::vector<std::string>& negation_words();

}  // namespace vesk::negation
