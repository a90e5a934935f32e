// The word classes of English that the clause reading and the claim phrases
// both read by (clause_reading.cpp defines them). Internal to the module:
// the validators use clause_reading.hpp. Every word is given case-folded
// with its apostrophes made plain.
#pragma once

#include <string>

#include "vesk_runtime/grounded_facts/clause_reading.hpp"

namespace vesk::clause_reading::detail {

// A letter of any script; a letter, an apostrophe (' or ’) or a hyphen,
// which may go on a word.
bool is_letter(char32_t c);
bool is_word_tail(char32_t c);
// Articles, demonstratives and possessives ("the", "this", "my"); the
// prepositions; the forms of "be".
bool is_determiner(const std::string& token);
bool is_preposition(const std::string& token);
bool is_be_form(const std::string& token);
// Verbs and adjectives that take a clause after them (said, believed,
// doubted), and whether a word is one in any of its forms ("reckons").
const TokenSet& clause_taking_words();
bool takes_clause(const std::string& t);
// Sentence adverbs of hearsay and the words that open a condition.
const TokenSet& hearsay_and_condition_words();
// Words that join clauses; auxiliaries and modals.
const TokenSet& connectors();
const TokenSet& auxiliaries();
// A word that can only be a verb of a clause: an auxiliary or modal, a form
// in "-ed", or a past form of an irregular verb.
bool is_verb_form(const std::string& t);
// Words of frequency a phrase before the subject may hold; words of
// frequency and amount (counts, quantifiers, frequency adverbs); adverbs of
// time and the words that lead a phrase of time.
bool is_frequency_word(const std::string& t);
bool is_quantity_word(const std::string& t);
bool is_time_adverb(const std::string& t);
// The words that make a number approximate or a bound ("about", "at least").
const TokenSet& approximators();
// The adverbs that may stand between a subject and its verb ("always",
// "never", "really", a word in "-ly").
bool is_adverb_before_verb(const std::string& w);

}  // namespace vesk::clause_reading::detail
