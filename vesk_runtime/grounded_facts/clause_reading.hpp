// Clause reading: how the English clauses of a chat sentence and of a fact
// proposed from it are read, for the validators that accept a fact only
// when its sentence states it (sentence_grounded_facts, multi_speaker_facts).
// It reads words and names, the subjects and verbs of clauses in either
// voice, relative clauses and appositions, the words between a subject and
// its verb, hedges, conditions and bounds beside a claim, and what measures
// and signs a number. Each function compares or rewrites texts and nothing
// else: everything is pure and built once on first use, and any number of
// threads may call it at once. clause_reading.cpp reads the words and the
// clauses; claim_phrases.cpp the phrases beside a clause, the measures of
// numbers and the readings of a sentence; clause_words.hpp holds the word
// classes both read by.
//
// Names and words are read with Unicode letters: a capitalised token is an
// upper-case letter of any script followed by letters, apostrophes (' or ’)
// or hyphens, so "Jörgen" and "Jürgen" are two whole, different names.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::clause_reading {

using TokenSet = std::set<std::string>;
using TokenSequence = std::vector<std::string>;

// Capitalised words that are never names; the words left out of content
// sequences (those and 28 more); the relation nouns an evidence sentence may
// hold before the fact's first content word; the words of reported speech.
const std::set<std::string>& non_name_caps();
const std::set<std::string>& content_stopwords();
const std::set<std::string>& droppable_evidence_prefix();
const std::set<std::string>& reporting_words();
// A case-folded word to the class that stands for it: verbs of liking and
// possession in content comparisons, and modal and aspect words.
const std::map<std::string, std::string>& content_equivalents();
const std::map<std::string, std::string>& modality_equivalents();
// The hedges a fact must keep beside the modal and aspect words: words that
// weaken or qualify what the sentence asserts ("almost", "nearly", "think",
// "believe", "guess", "probably", "perhaps", "barely"), each to its class.
const std::map<std::string, std::string>& hedge_equivalents();

// Whether `evidence` states the fact's predicate (the fact's first content
// word other than a negation, or its last name when it has no such word:
// "Oslo" in "Ann is in Oslo.") of someone other than the speaker: before
// that word the evidence holds a name the fact does not hold, or another
// content word ("sister", "dog"), and no first-person subject ("I", "I'm",
// "I've", ...) in reach of it. "My sister Mia
// lives in Oslo." states living in Oslo of Mia, never of the speaker; "My
// friend and I went hiking." states the hiking of the speaker as well.
//
// A first-person subject counts only as a subject: "me" stands for the
// speaker as an object ("Bob told me he lives in Oslo." states living in Oslo
// of "he"), a name or pronoun that opens a clause after the speaker's "I"
// takes the predicate from the speaker ("I think Bob lives in Oslo."), and
// after another person's word of report or belief ("Bob told me",
// "Mia thinks") even an "I" states that person's claim, not the speaker's.
bool predicate_of_another(std::string_view evidence, std::string_view fact);
// Whether a fact puts a participant of its evidence (the speaker, read from
// the evidence's first-person words and from `speaker_tokens` in the fact,
// or a name) on the other side of the predicate: who did what to whom
// turned around ("Bob hired Ann." from "I hired Bob."). A passive ("Bob was
// hired by Ann.") is read with its roles restored.
bool swaps_roles(std::string_view evidence, std::string_view fact, const TokenSet& speaker_tokens);
// Whether a fact says no more and no less than its evidence in the ways a
// bag of words misses: the same modal, aspect and hedge classes
// (qualifier_tokens), no number the evidence does not hold, and no word
// that stands after "from" in one and after "to" in the other.
bool keeps_sense(std::string_view evidence, std::string_view fact);
// `text` with its apostrophe forms folded and every contraction written as
// its words (vesk::py::spelled_out_contraction, vesk::negation::
// spelled_out_negation): "I'll call Bob." -> "I will call Bob.", "I dont
// eat meat." -> "I do not eat meat.". Both texts are read this way before
// their words are compared.
std::string read_contractions(std::string_view text);
// Whether a fact restates the clause of its evidence that it comes from;
// the reason code of a refusal, nothing when it does. The fact's verb is
// found in the evidence; the clause there must have the fact's subject
// (the speaker as "I", "me" or "X and I", a name, a possessor) or tell the
// event in the other voice; every word between that subject and the verb
// stands in the fact in the same order, up to person agreement (am/is,
// have/has, a verb's -s, I/she); what the fact says after its verb stands
// in that clause; a clause-taking verb ("said", "doubt", "dreamed",
// "was told"), a condition ("if") or a hearsay adverb ("apparently") of
// the evidence is kept by the fact; a clause of time or condition ("once
// the winter ends", "whenever I fly", "as soon as I land") is kept whole,
// wherever it stands; and the clause's phrases of frequency and amount
// ("every other Sunday", "four times a week", "most of the novels") are
// the fact's, none dropped, changed or added. A comma ends a clause only
// before a subject with its verb, so a list or an apposition ("Cairo,
// Egypt") stays in its clause, and a relative coordinated with the speaker
// ("my wife and I", "Ann and her wife") is one participant of the subject.
// A fact that opens with a phrase or clause ending at a comma ("Until her
// knee heals, Ann can't play tennis.") is read with it after its own
// clause, the same claim. "no_lexical_support" when the sense is
// not kept, "ungrounded_subject" when no clause of the fact's subject is
// found or the structure cannot be read. `referred_names` are the fact's
// names that the evidence may refer to by a pronoun (a name of the turn
// before the sentence).
std::optional<std::string> clause_refusal(std::string_view evidence, std::string_view fact,
                                          const TokenSet& speaker_tokens, const TokenSet& referred_names = {});
// A fact as the word readers take it once the speaker's label has been
// found in it: the label is matched whole and as given (each of its words in
// its own spelling, or capitalised in the fact, up to case, composed form
// and apostrophe form, a possessive "'s" allowed after it) before any word
// of it is read as grammar, and each occurrence stands as one name
// (`name`) that neither text holds. So "Will is a chemist.", "Rose rose
// early.", "Hanna van der Berg is a midwife." and "O’Neill coaches
// rugby." are read as facts about one named person, not as a modal, a verb,
// particles or a word cut at its apostrophe. `found` is false, and `fact`
// the fact unchanged, when the label does not stand in the fact whole.
struct SpeakerLabelReading {
  std::string fact;
  std::string name;         // case-folded
  TokenSet speaker_tokens;  // the name and its possessive
  bool found = false;
  bool one_word = false;    // the label is a single word
  // A word of the label after its first is written in lower case, as the
  // particles of a surname are ("Pieter de Vries", "Hanna van der Berg").
  bool with_particle = false;
};
SpeakerLabelReading read_speaker_label(std::string_view fact, std::string_view speaker, std::string_view evidence);
// The classes of modality_equivalents() and hedge_equivalents() that the
// words of a text hold, with a "'ll" contraction read as "will".
TokenSet qualifier_tokens(std::string_view text);
// Whether two case-folded words are one word up to a trailing "s" or "es"
// ("eats" and "eat", "watches" and "watch") or "ies" for a final "y"
// ("flies" and "fly").
bool same_word_form(std::string_view a, std::string_view b);
// The token views of a text, each word case-folded. cap_tokens: its
// capitalised tokens; groundable_cap_tokens: those that may name someone or
// something (without non_name_caps(): "The", "My", "I").
TokenSet cap_tokens(std::string_view text);
TokenSet groundable_cap_tokens(std::string_view text);
// The content words in text order, without the stopwords and the
// capitalised tokens, each word mapped to its class (content_equivalents()).
TokenSequence content_sequence(std::string_view text);
// The content words in text order with each name written "@name" and kept,
// the stopwords left out and the other words mapped to their class.
TokenSequence binding_sequence(std::string_view text);
// The classes of modality_equivalents() that the text's words hold.
TokenSet modality_tokens(std::string_view text);
// Whether `candidate` is non-empty and stands in `evidence` as one unbroken run.
bool is_contiguous_subsequence(const TokenSequence& candidate, const TokenSequence& evidence);
// Whether the trimmed text is wrapped in single quotes or backquotes, or
// opens with ">" (a quotation).
bool is_quote_wrapped(std::string_view text);
// The words of a text ("[letter][letter'’-]*"), as written.
std::vector<std::string> alpha_words(std::string_view text);
// The content words of a text (words and plain decimal numbers), as written.
std::vector<std::string> content_words(std::string_view text);

// Phrases that limit what a sentence claims, set off by a comma before,
// inside or after its clause, before the subject without a comma, or
// standing as a bound: a sentence adverb ("hopefully", "ideally"), an
// absolute phrase ("visa permitting", "God willing", "fingers crossed",
// "all going well"), a phrase that opens with a participle ("depending on
// my knee", "pending the visa", "barring delays"), a preposition's phrase
// whose noun is one of theory, luck, hope or opinion ("in theory", "with
// any luck", "in my view"), that bounds ("at best", "at the latest") or
// that an indefinite article leads ("at a push", "in a perfect world"),
// and a bare verb's phrase beside the clause ("touch wood"). A phrase of
// theory or luck or an absolute phrase that ends the sentence without a
// comma, and a last "or ..." ("or thereabouts", "give or take"), are such
// limits too. Each belongs to the claim: when the fact holds every one of
// the evidence's (word for word, up to person agreement), the two texts
// without them; nothing when the fact drops or changes one. A phrase of
// place, time, help or company ("at work", "in my spare time", "with my
// brother's help") leaves the claim as it is, and a comment on the claim
// ("Sadly") or a phrase that ends the sentence and picks out part of what
// its clause names ("mostly jazz") may be kept or left out. Both texts come
// back in the form times_of_day_as_words gives.
struct LimitedPair {
  std::string evidence;
  std::string fact;
};
std::optional<LimitedPair> without_kept_limits(std::string_view evidence, std::string_view fact,
                                               const TokenSet& speaker_tokens);
// Whether the fact keeps, with each number of the evidence, what measures
// or bounds it as written: the unit after it ("6 pm", "10 a.m." and "10 am"
// alike, "8 o'clock", "14h", "40 km", "30%", "39 °C", "25th", "3 weeks"), a
// currency sign before it, and a word before it that makes it approximate or
// a bound ("about 80", "just over 70", "roughly 40", "at least 3"), and its
// sign ("-18", "−18" and "minus 18" alike, and the sign written in words
// before the amount or after its unit: "a loss of 300", "negative 40",
// "short by 40 euros", "8 degrees below zero", "50 pounds in the red", "40
// euros in the minus", "40 euros short", "200 euros overdrawn", "in debt",
// "down 6%"), counted, so that "down by -4%" holds two: a fact that drops a
// sign, or adds one, keeps nothing.
// A unit is a word of measure or count; a pronoun, a name, a verb or a word
// of time after the number is none ("In 2019 I moved", "At 18 Ann left").
bool keeps_measures(std::string_view evidence, std::string_view fact);
// `text` with "a.m." and "p.m." after a number written "am" and "pm", and a
// number written against the unit after it ("6pm", "10km") written apart
// from it ("6 pm", "10 km").
std::string times_of_day_as_words(std::string_view text);
// `text` with each "'s" after a noun that a determiner or possessive leads
// spelled out as the verb it stands for: "has" before "been" or "got" or a
// participle with an object ("My daughter's finished her exams."), "is"
// before a noun phrase, a preposition, an "-ing" form or an adjective that
// ends the clause ("My brother's a chef.", "My dog's sick."), and
// `ambiguous` before a participle alone ("My mum's retired."). A "'s"
// followed later in its clause by a verb is a possessive and stays ("My
// sister's wedding is in May.").
std::string spelled_noun_s(std::string_view text, std::string_view ambiguous);
// The ways a sentence may be read, the sentence as written first: "Neither
// A nor B <verb>" as what it denies of each; a relative clause or an
// apposition in the middle of the subject left out, its clause said of the
// subject, an apposition that is a name in the subject's place; and each of
// these with a noun's "'s" read as "is" and as "has" (spelled_noun_s).
std::vector<std::string> evidence_readings(std::string_view evidence);

}  // namespace vesk::clause_reading
