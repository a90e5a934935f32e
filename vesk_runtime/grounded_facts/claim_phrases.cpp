// Claim phrases: what stands beside the clause of a sentence and belongs to
// its claim, read for the fact validators: the phrases that limit a claim
// (hedges, conditions, bounds) and the comments a fact may leave out, what
// measures and signs a number, and the readings of a sentence ("neither ...
// nor", a clause in the middle of a subject, a noun's "'s").
#include <algorithm>
#include <map>

#include "vesk_runtime/grounded_facts/clause_reading.hpp"
#include "vesk_runtime/grounded_facts/clause_words.hpp"
#include "vesk_runtime/negation.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/apostrophes.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::clause_reading {

namespace py = vesk::py;
using namespace detail;

namespace {

// One token of a text as written: a word (letters of any script with inner
// apostrophes and hyphens), a number (digits with inner points, commas or
// colons before more digits) or one other character that is no white
// space. `low` is the case-folded word with apostrophes made plain.
struct Tok {
  std::size_t start = 0;  // code points
  std::size_t end = 0;
  std::string low;
  bool word = false;
  bool number = false;
  bool capital = false;
};

std::vector<Tok> tokens_of(const std::u32string& s) {
  std::vector<Tok> out;
  std::size_t i = 0;
  while (i < s.size()) {
    Tok t;
    t.start = i;
    if (is_letter(s[i])) {
      std::size_t end = i + 1;
      while (end < s.size() && is_word_tail(s[end])) ++end;
      while (end > i + 1 && (s[end - 1] == U'\'' || s[end - 1] == U'\u2019' || s[end - 1] == U'-')) --end;
      t.word = true;
      t.capital = py::cp_isupper(s[i]);
      i = end;
    } else if (py::cp_isdecimal(s[i])) {
      std::size_t end = i + 1;
      while (end < s.size() && (py::cp_isdecimal(s[end]) || ((s[end] == U'.' || s[end] == U',' || s[end] == U':') &&
                                                             end + 1 < s.size() && py::cp_isdecimal(s[end + 1])))) {
        ++end;
      }
      t.number = true;
      i = end;
    } else if (py::is_space(s[i])) {
      ++i;
      continue;
    } else {
      i += 1;
    }
    t.end = i;
    t.low = py::casefold(py::fold_apostrophes(py::utf8::encode(s.substr(t.start, t.end - t.start))));
    out.push_back(std::move(t));
  }
  return out;
}

bool is_break(const Tok& t) {
  return !t.word && !t.number && (t.low == "," || t.low == ";" || t.low == ":" || t.low == "\u2014" || t.low == "\u2013");
}

bool is_sentence_end(const Tok& t) { return !t.word && !t.number && (t.low == "." || t.low == "!" || t.low == "?"); }

const TokenSet& nominative_words() {
  static const TokenSet words = {"i", "he", "she", "we", "they", "you"};
  return words;
}

bool is_nominative_word(const std::string& w) {
  const TokenSet& words = nominative_words();
  const std::size_t apostrophe = w.find('\'');
  return words.contains(apostrophe == std::string::npos ? w : w.substr(0, apostrophe));
}

bool is_participle(const std::string& w) {
  return py::is_regular_past_participle(w) || py::is_irregular_past_participle(w);
}

const TokenSet& ing_nouns() {
  static const TokenSet nouns = {"morning", "evening",  "wedding",  "meeting", "building", "ceiling", "during",
                                 "nothing", "something", "anything", "everything", "clothing", "pudding", "sibling"};
  return nouns;
}

// A present participle: "-ing" after a stem with a vowel ("permitting",
// "willing"; not "spring" or "thing"), and not one of the nouns in "-ing"
// that name a time, an event or a thing.
bool is_ing_form(const std::string& w) {
  if (w.size() <= 4 || !w.ends_with("ing")) return false;
  const std::string stem = w.substr(0, w.size() - 3);
  if (stem.find_first_of("aeiouy") == std::string::npos) return false;
  const TokenSet& nouns = ing_nouns();
  return !nouns.contains(w);
}

// A word of the qualifier vocabularies (modal, hedge, hearsay) as it
// stands, or as the stem of an adverb made from it ("hopefully" from
// "hope", "possibly" from "possible").
bool is_qualifier_word(const std::string& w) {
  return hedge_equivalents().contains(w) || modality_equivalents().contains(w) ||
         hearsay_and_condition_words().contains(w);
}

const TokenSet& open_stance_adverbs() {
  static const TokenSet open = {"ideally",     "theoretically", "potentially", "conceivably",  "arguably",
                                "optimistically", "realistically", "technically", "officially", "nominally",
                                "provisionally", "tentatively",  "hypothetically", "supposedly", "probably",
                                "possibly",    "likely",        "maybe",       "perhaps",      "presumably",
                                "apparently",  "allegedly",     "reportedly",  "seemingly",    "ostensibly",
                                "hopefully",   "roughly",       "approximately", "plausibly",  "doubtless",
                                "almost",      "nearly",        "barely",      "hardly",       "scarcely",
                                "evidently",   "purportedly",   "rumouredly"};
  return open;
}

// An adverb of stance that leaves the claim open rather than commenting on
// a claim made ("Sadly, I sold the boat." still says the boat was sold): a
// hedge or hearsay adverb, an adverb made from a word of the qualifier
// vocabularies, or an adverb of the ideal, the theoretical, the likely or
// the provisional.
bool is_open_stance_adverb(const std::string& w) {
  const TokenSet& open = open_stance_adverbs();
  if (open.contains(w)) return true;
  if (w.size() > 6 && w.ends_with("fully")) return is_qualifier_word(w.substr(0, w.size() - 5));
  if (w.size() > 4 && w.ends_with("ly")) return is_qualifier_word(w.substr(0, w.size() - 2));
  return false;
}

bool is_sentence_adverb(const Tok& t) { return t.word && is_open_stance_adverb(t.low); }

bool is_superlative(const std::string& w) {
  return (w.size() >= 4 && w.ends_with("est")) || w == "most" || w == "least" || w == "worst";
}

// A stretch of tokens [from, to).
struct Span {
  std::size_t from = 0;
  std::size_t to = 0;
};

// Whether the words of a segment set off by commas limit the claim of the
// clause they stand beside: a sentence adverb ("hopefully") or one of
// frequency ("mostly"), an absolute phrase, a noun with a participle after
// it ("visa permitting", "God willing", "fingers crossed", "all going well"), a
// phrase that opens with a participle ("depending on my knee", "pending the
// visa", "barring delays"), a bound ("at the latest", "at best") or a
// preposition with a bare noun ("in theory", "with luck", "for now"). A
// segment that holds a subject or an auxiliary is a clause, not such a phrase.
bool is_comment_adverb(const std::string& w);

// Whether the sentence outside the segment `seg` has a finite verb of its
// own in a part that no connector opens ("I'll have the car back, touch
// wood", not "I usually, unless I'm late, walk to work").
bool verb_beside(const std::vector<Tok>& t, Span seg) {
  bool opened = false;  // the current comma part opens with a connector
  bool at_start = true;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (k >= seg.from && k < seg.to) continue;
    if (is_break(t[k]) || is_sentence_end(t[k])) {
      at_start = true;
      continue;
    }
    if (at_start) opened = t[k].word && (connectors().contains(t[k].low) || hearsay_and_condition_words().contains(t[k].low));
    at_start = false;
    if (opened || !t[k].word) continue;
    const std::string& w = t[k].low;
    const std::size_t apostrophe = w.find('\'');
    const bool contracted = apostrophe != std::string::npos && apostrophe + 1 < w.size() && w.substr(apostrophe) != "'s";
    // An auxiliary or a contraction that ends its part ("I can, in
    // principle, retire") waits for the verb after the comma.
    const bool dangling = k + 1 == t.size() || is_break(t[k + 1]) || (k + 1 >= seg.from && k + 1 < seg.to);
    if (((auxiliaries().contains(w) && w != "to" && w != "and" && w != "or" && w != "not") || contracted) && !dangling) {
      return true;
    }
    if ((is_verb_form(w) && !auxiliaries().contains(w)) ||
        (k > 0 && w.size() > 3 && w.ends_with("s") && !w.ends_with("ss") && t[k - 1].word)) {
      return true;
    }
    // The word after a subject pronoun, past the adverbs that may stand
    // between them, is the clause's verb in any form ("I pass", "we
    // usually win"); an auxiliary is read above.
    std::size_t p = k;
    while (p > 0 && t[p - 1].word && is_adverb_before_verb(t[p - 1].low) && !(p - 1 >= seg.from && p - 1 < seg.to)) --p;
    if (p > 0 && t[p - 1].word && is_nominative_word(t[p - 1].low) && !(p - 1 >= seg.from && p - 1 < seg.to) &&
        !is_adverb_before_verb(w) && !is_nominative_word(w) && !auxiliaries().contains(w)) {
      return true;
    }
  }
  return false;
}

const TokenSet& part_picking_words() {
  static const TokenSet words = {"mostly",    "mainly",       "largely",   "chiefly", "especially", "particularly",
                                 "primarily", "predominantly", "including", "notably", "namely",     "specifically"};
  return words;
}

// The words that lead a phrase going on with what a clause names, picking
// out a part of it ("mostly jazz", "including Dutch").
bool picks_out_part(const std::string& w) {
  const TokenSet& words = part_picking_words();
  return words.contains(w);
}

const TokenSet& stance_nouns() {
  static const TokenSet words = {"theory",      "principle", "luck",        "fortune",   "hope",       "hopes",
                                 "paper",       "opinion",   "view",        "knowledge", "experience", "estimate",
                                 "guess",       "reckoning", "general",     "scenario",  "likelihood", "probability",
                                 "expectation", "dream",     "dreams",      "imagination", "fantasy",  "case",
                                 "now"};
  return words;
}

// Nouns of theory, luck, hope, opinion, estimate, imagination and case, and
// "now": a phrase that a preposition makes of one ("in theory", "with
// luck", "in my opinion", "in my dreams", "in that case", "for now") holds
// the claim open rather than placing it.
bool is_stance_noun(const std::string& w) {
  const TokenSet& words = stance_nouns();
  return words.contains(w);
}

const TokenSet& bounding_superlatives() {
  static const TokenSet words = {"best", "worst", "latest", "earliest", "soonest", "least", "most"};
  return words;
}

// The superlatives that bound an amount or a time ("at best", "at the
// latest", "in the best case").
bool is_bounding_superlative(const std::string& w) {
  const TokenSet& words = bounding_superlatives();
  return words.contains(w);
}

const TokenSet& non_condition_leads() {
  static const TokenSet not_conditions = {"any", "my", "your", "his", "her", "our", "their"};
  return not_conditions;
}

// Whether a phrase that a preposition leads holds the claim open, a hedge
// or a condition, rather than placing it in a place, a time, a manner or a
// company: its noun is one of theory, luck, hope or opinion ("in theory",
// "with any luck", "in my opinion", "for now"), it bounds ("at best", "in
// the best case"), or an indefinite article leads its noun ("at a push",
// "in a perfect world", "on a good day"). "At work", "for the record", "in
// my spare time", "with my brother's help", "in 2019" and "at 18" place the
// claim and leave it as it is.
bool opens_claim(const std::vector<Tok>& t, Span seg) {
  for (std::size_t k = seg.from + 1; k < seg.to; ++k) {
    // "In any case" is whatever happens and "in my case" is as for me, not a
    // case the claim stands under ("in that case").
    const TokenSet& not_conditions = non_condition_leads();
    if (t[k].low == "case" && not_conditions.contains(t[k - 1].low)) continue;
    if (t[k].word && (is_stance_noun(t[k].low) || is_bounding_superlative(t[k].low))) return true;
  }
  const std::string& lead = t[seg.from + 1].low;
  return seg.to - seg.from >= 3 && (lead == "a" || lead == "an" || lead == "some");
}

const TokenSet& claim_time_leads() {
  static const TokenSet time_leads = {"last", "next", "this", "that", "every", "each", "one", "early", "late"};
  return time_leads;
}

const TokenSet& place_adverbs() {
  static const TokenSet adverbs_of_place = {"back",  "out",   "away",     "home",       "abroad",  "far",
                                            "here",  "there", "upstairs", "downstairs", "indoors", "outdoors",
                                            "overseas", "inside", "outside", "nearby",  "right",   "straight"};
  return adverbs_of_place;
}

bool limits_claim(const std::vector<Tok>& t, Span seg, bool at_edge) {
  const std::size_t n = seg.to - seg.from;
  if (n == 0) return false;
  for (std::size_t k = seg.from; k < seg.to; ++k) {
    if (!t[k].word && !t[k].number) return false;
    // "being" may be the participle of an absolute phrase ("all being well").
    const bool participle = t[k].low == "being" && k > seg.from;
    if (t[k].word && (is_nominative_word(t[k].low) || (auxiliaries().contains(t[k].low) && t[k].low != "to" &&
                                                        t[k].low != "and" && t[k].low != "or" && t[k].low != "not" &&
                                                        !participle))) {
      return false;
    }
  }
  const Tok& first = t[seg.from];
  if (n == 1) return is_sentence_adverb(first) || is_frequency_word(first.low);  // "..., mostly."
  if (!first.word) return false;
  if (first.low == "at" && is_superlative(t[seg.to - 1].low) && n <= 3) return true;
  // A preposition's phrase without a name or a list: a hedge or a
  // condition by what its noun is, wherever it stands.
  if (is_preposition(first.low)) {
    for (std::size_t k = seg.from + 1; k < seg.to; ++k) {
      if (t[k].capital || t[k].low == "and" || is_comment_adverb(t[k].low)) return false;
    }
    return n <= 5 && opens_claim(t, seg);
  }
  if (is_ing_form(first.low)) return !picks_out_part(first.low) || n == 1;
  // An absolute phrase: a noun (or "all") and then a participle, no list.
  // A phrase of time ("last spring", "every morning") is none.
  const TokenSet& time_leads = claim_time_leads();
  if (n > 4 || is_determiner(first.low) || first.number || connectors().contains(first.low) ||
      time_leads.contains(first.low)) {
    return false;
  }
  // A short phrase without a clause that opens or ends the sentence,
  // beside a clause that has its verb, stands beside the whole claim when
  // a bare verb leads it ("touch wood", "knock on wood"); no name, no list,
  // no comment on the claim ("Honestly").
  if (at_edge) {
    bool plain = true;
    for (std::size_t k = seg.from; k < seg.to && plain; ++k) {
      plain = !(t[k].capital && k > 0) && t[k].low != "and" && !is_comment_adverb(t[k].low);
    }
    // An adverb of place or direction is no verb: "back home", "out west"
    // and "over there" place the claim.
    const TokenSet& adverbs_of_place = place_adverbs();
    const bool bare_verb = n <= 3 && !is_participle(first.low) && !is_ing_form(first.low) &&
                           !first.low.ends_with("ly") && !is_adverb_before_verb(first.low) &&
                           !adverbs_of_place.contains(first.low) && !first.low.ends_with("s") && verb_beside(t, seg);
    if (plain && bare_verb) return true;
  }
  // Neither an adverb ("now retired", "recently promoted") nor a word that
  // only tells when or how often leads an absolute phrase: its first word
  // is a noun or "all".
  if (first.low.ends_with("ly") || is_adverb_before_verb(first.low) || first.low == "now") return false;
  // The participle ends the phrase, or only "well" follows it ("all going
  // well"): a participle with words after it is a clause's verb ("Marco
  // sanded the floor").
  std::size_t last = seg.to - 1;
  if (t[last].low == "well" && last > seg.from + 1) --last;
  for (std::size_t k = seg.from; k < seg.to; ++k) {
    if (t[k].low == "and" || t[k].low == "or") return false;
  }
  return is_ing_form(t[last].low) || is_participle(t[last].low);
}

const TokenSet& opening_owners() {
  static const TokenSet owners = {"my", "our", "his", "her", "their", "your", "the", "a", "an"};
  return owners;
}

const TokenSet& opening_objects() {
  static const TokenSet objects = {"me", "him", "us", "them", "you", "it"};
  return objects;
}

// Where the subject of a sentence that opens with a phrase and no comma
// begins ("In theory I ...", "Fingers crossed my back ...", "With luck Bram
// ..."): at its first subject pronoun, or at a determiner or a name that
// no preposition or determiner governs; 0 when the sentence opens with its
// subject, a comma or a connector comes first, or the words before are a
// clause of their own ("Bob told me he ...", "Bob thinks I ...": an object
// pronoun, a clause-taking verb or a verb in "-s" no word governs).
std::size_t subject_after_opening(const std::vector<Tok>& t, std::size_t end) {
  const TokenSet& owners = opening_owners();
  const TokenSet& objects = opening_objects();
  for (std::size_t k = 0; k < end && k <= 6; ++k) {
    if (!t[k].word && !t[k].number) return 0;
    const std::string& w = t[k].low;
    if (is_nominative_word(w)) return k;
    if (connectors().contains(w) || hearsay_and_condition_words().contains(w)) return 0;
    const bool governed = k > 0 && t[k - 1].word && (is_preposition(t[k - 1].low) || is_determiner(t[k - 1].low) ||
                                                     t[k - 1].low == "any" || t[k - 1].low == "some");
    if (k > 0 && !governed && (owners.contains(w) || t[k].capital)) return k;
    const bool third_person = k > 0 && !governed && !is_ing_form(t[k - 1].low) && w.size() > 3 && w.ends_with("s") &&
                              !w.ends_with("ss");  // "Bob thinks", not "Barring delays"
    if (objects.contains(w) || takes_clause(w) || reporting_words().contains(w) || third_person ||
        (auxiliaries().contains(w) && w != "being")) {
      return 0;
    }
  }
  return 0;
}

// The limiting phrases of a text: each segment between commas (or the
// sentence's edges) that limits_claim() reads as one, the phrase before the
// subject read as one set off by a comma ("In theory I finish ...",
// "Weather permitting I sail ..."), a phrase of theory, luck or opinion
// that ends the sentence ("... on Friday in theory"), a sentence adverb
// that opens the sentence before its subject ("Hopefully I'm ..."), and a
// bound "at (the) <superlative>" wherever it stands ("in six weeks at the
// earliest").
std::vector<Span> limiting_phrases(const std::vector<Tok>& t) {
  std::vector<Span> out;
  std::size_t end = t.size();
  while (end > 0 && is_sentence_end(t[end - 1])) --end;
  std::size_t from = 0;
  for (std::size_t k = 0; k <= end; ++k) {
    if (k < end && !is_break(t[k])) continue;
    const Span seg{from, k};
    if (seg.to > seg.from && (seg.from > 0 || seg.to < end) && limits_claim(t, seg, seg.from == 0 || seg.to == end)) {
      out.push_back(seg);
    }
    from = k + 1;
  }
  if (const std::size_t subject = subject_after_opening(t, end); subject > 0 && limits_claim(t, Span{0, subject}, true)) {
    out.push_back(Span{0, subject});
  }
  // A preposition's phrase of theory, luck or opinion after the clause's
  // last word, without a comma ("I finish on Friday in theory").
  const auto covered_end = [&] { return std::any_of(out.begin(), out.end(), [&](const Span& s) { return s.to == end; }); };
  for (std::size_t k = end >= 5 ? end - 5 : 1; k + 1 < end && !covered_end(); ++k) {
    if (k == 0 || !t[k].word || !is_preposition(t[k].low) || !(t[k - 1].word || t[k - 1].number)) continue;
    const Span seg{k, end};
    bool stance = false;
    bool plain = true;
    for (std::size_t j = k + 1; j < end; ++j) {
      plain = plain && t[j].word && !t[j].capital && (!is_preposition(t[j].low) || t[j].low == "of");
      stance = stance || (t[j].word && is_stance_noun(t[j].low));
    }
    if (plain && stance && limits_claim(t, seg, true)) out.push_back(seg);
  }
  // An absolute phrase after the clause's last word, without a comma ("I
  // sail on Sunday weather permitting", "... God willing"): a noun that no
  // subject, verb or "to" stands before, then a participle.
  if (end >= 4 && !covered_end()) {
    const Tok& noun = t[end - 2];
    const Tok& before = t[end - 3];
    const bool after_clause = (before.word || before.number) && !is_nominative_word(before.low) &&
                              !auxiliaries().contains(before.low) && !modality_equivalents().contains(before.low) &&
                              !is_verb_form(before.low) && before.low.find('\'') == std::string::npos;
    const bool noun_like = noun.word && !is_determiner(noun.low) && !is_preposition(noun.low) && !is_verb_form(noun.low) &&
                           !auxiliaries().contains(noun.low) && !noun.low.ends_with("ly") && !is_nominative_word(noun.low) &&
                           !clause_taking_words().contains(noun.low);
    if (after_clause && noun_like && t[end - 1].word && (is_ing_form(t[end - 1].low) || is_participle(t[end - 1].low)) &&
        limits_claim(t, Span{end - 2, end}, true)) {
      out.push_back(Span{end - 2, end});
    }
  }
  // An alternative or an approximation that ends the sentence ("40 years
  // old or thereabouts", "an hour or so", "tea or coffee") after the words
  // it widens.
  if (end >= 3 && t[end - 2].low == "or" && t[end - 1].word && !t[end - 1].capital && (t[end - 3].word || t[end - 3].number) &&
      std::none_of(out.begin(), out.end(), [&](const Span& s) { return s.to == end; })) {
    out.push_back(Span{end - 2, end});
  }
  if (end >= 2 && is_sentence_adverb(t[0]) && t[1].word &&
      std::none_of(out.begin(), out.end(), [](const Span& s) { return s.from == 0; })) {
    out.push_back(Span{0, 1});
  }
  for (std::size_t k = 0; k + 1 < end; ++k) {
    if (t[k].low != "at") continue;
    std::size_t j = k + 1;
    if (t[j].low == "the" && j + 1 < end) ++j;
    if (!is_superlative(t[j].low)) continue;
    if (j + 1 < end && t[j + 1].word) continue;  // "at the best hotel"
    const bool covered = std::any_of(out.begin(), out.end(), [&](const Span& s) { return s.from <= k && j < s.to; });
    if (!covered) out.push_back(Span{k, j + 1});
  }
  return out;
}

const TokenSet& comment_adverbs() {
  static const TokenSet words = {"sadly",      "luckily",      "honestly",      "frankly",     "fortunately",
                                 "unfortunately", "thankfully", "happily",      "surprisingly", "unsurprisingly",
                                 "personally", "seriously",    "basically",     "obviously",   "naturally",
                                 "actually",   "admittedly",   "interestingly", "ironically",  "amazingly",
                                 "oddly",      "strangely",    "funnily",       "regrettably", "annoyingly"};
  return words;
}

// Adverbs set off by commas that comment on the claim made, how the
// speaker feels about it or speaks it ("Sadly, my dog died.", "Honestly, I
// hate jazz."): a fact may leave them out. Other adverbs in "-ly" may tell
// how often, when or how much ("mostly", "recently") and stay with the claim.
bool is_comment_adverb(const std::string& w) {
  const TokenSet& words = comment_adverbs();
  return words.contains(w);
}

std::vector<Span> comment_phrases(const std::vector<Tok>& t) {
  std::vector<Span> out;
  std::size_t end = t.size();
  while (end > 0 && is_sentence_end(t[end - 1])) --end;
  for (std::size_t k = 0; k < end; ++k) {
    const bool alone = (k == 0 || is_break(t[k - 1])) && (k + 1 == end || is_break(t[k + 1])) && (k > 0 || k + 1 < end);
    if (alone && t[k].word && is_comment_adverb(t[k].low)) {
      out.push_back(Span{k, k + 1});
    }
  }
  return out;
}

// Phrases set off by a comma at the end of a sentence that go on with what
// its clause names, led by an adverb that picks out a part of it ("I play
// the violin, mostly jazz", "I read a lot, mainly crime novels", "I speak
// four languages, including Dutch"): no clause of their own, and the claim
// holds without them. A frequency adverb alone ("I work from home,
// mostly.") limits the claim instead.
std::vector<Span> continuation_phrases(const std::vector<Tok>& t) {
  std::vector<Span> out;
  std::size_t end = t.size();
  while (end > 0 && is_sentence_end(t[end - 1])) --end;
  std::size_t comma = end;
  while (comma > 0 && !is_break(t[comma - 1])) --comma;
  if (comma < 2 || comma + 1 >= end || !t[comma].word || !picks_out_part(t[comma].low)) return out;
  for (std::size_t k = comma + 1; k < end; ++k) {
    const std::string& w = t[k].low;
    if (!(t[k].word || t[k].number) || is_nominative_word(w) || auxiliaries().contains(w) || is_verb_form(w) ||
        connectors().contains(w)) {
      return out;
    }
  }
  out.push_back(Span{comma, end});
  return out;
}

const std::map<std::string, TokenSet>& phrase_third_person_forms() {
  static const std::map<std::string, TokenSet> third = {
      {"i", {"she", "he", "they"}},    {"me", {"her", "him", "them"}},        {"my", {"her", "his", "their"}},
      {"mine", {"hers", "his", "theirs"}}, {"myself", {"herself", "himself", "themselves"}}};
  return third;
}

// Whether a word of the evidence and a word of the fact are one up to
// person agreement ("my" and "her", "me" and "him", the speaker's "I").
bool same_phrase_word(const std::string& e, const std::string& f, const TokenSet& speaker_tokens) {
  if (e == f) return true;
  const std::map<std::string, TokenSet>& third = phrase_third_person_forms();
  const auto it = third.find(e);
  if (it == third.end()) return false;
  if (it->second.contains(f) || speaker_tokens.contains(f)) return true;
  return (e == "my" || e == "mine") && f.ends_with("'s") && speaker_tokens.contains(f.substr(0, f.size() - 2));
}

// `s` without the tokens of each span, with the comma that sets it off; the
// white space left is made single and none stays before punctuation.
std::string without_spans(const std::u32string& s, const std::vector<Tok>& t, std::vector<Span> spans) {
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  for (const Span& sp : spans) {
    std::size_t from = t[sp.from].start;
    std::size_t to = t[sp.to - 1].end;
    const bool before = sp.from > 0 && is_break(t[sp.from - 1]);
    const bool after = sp.to < t.size() && is_break(t[sp.to]);
    if (before) from = t[sp.from - 1].start;
    if (after && (!before || sp.to + 1 < t.size())) to = t[sp.to].end;  // "I should, in theory, be"
    cuts.emplace_back(from, to);
  }
  std::sort(cuts.begin(), cuts.end());
  std::u32string kept;
  std::size_t at = 0;
  for (const auto& [from, to] : cuts) {
    if (from > at) kept += s.substr(at, from - at);
    at = std::max(at, to);
  }
  kept += s.substr(std::min(at, s.size()));
  std::u32string out;
  for (char32_t c : kept) {
    if (py::is_space(c) && (out.empty() || py::is_space(out.back()))) continue;
    if ((c == U'.' || c == U',' || c == U'!' || c == U'?' || c == U';') && !out.empty() && py::is_space(out.back())) {
      out.pop_back();
    }
    out.push_back(c);
  }
  while (!out.empty() && py::is_space(out.back())) out.pop_back();
  if (!out.empty() && out.front() >= U'a' && out.front() <= U'z' && std::any_of(spans.begin(), spans.end(), [](const Span& sp) { return sp.from == 0; })) {
    out[0] = static_cast<char32_t>(out[0] - U'a' + U'A');
  }
  return py::utf8::encode(out);
}

// What a number measures and what bounds it, as written around it: the
// unit after it ("pm", "a.m." as "am", "o'clock", "h", "km", "%", "°C",
// "th", a noun: "euros", "nights"), a currency sign before it, the word
// before it that makes it approximate or a bound ("about", "around",
// "over", "roughly", "at least"), and its sign, written as a mark or in words.
struct Measure {
  std::string number;
  std::string unit;
  std::string before;
  // How many signs it is written with, as a mark or in words: one in "-18",
  // "−18", "minus 18", "a loss of 300", "8 degrees below zero", "200 euros
  // overdrawn" and "40 euros short" alike, two in "down by -4%".
  int signs = 0;
};

const TokenSet& unit_pronouns() {
  static const TokenSet pronouns = {"i", "me", "you", "he", "him", "she", "it", "we", "us", "they", "them",
                                    "ive", "im", "id", "ill", "youre", "hes", "shes", "were", "theyre"};
  return pronouns;
}

// Whether the word written after a number is what the number measures or
// counts: a noun or an abbreviation of measure ("euros", "km", "pm",
// "o'clock"), not a word that begins the clause's next part: a pronoun or a
// name ("In 2019 I moved", "In 2019 Yorick moved"), a verb, a determiner, a
// preposition or a connector, a negation, or an adverb of time ("40 last
// week"). `written` holds the word's letters as written.
bool is_unit_word(const std::u32string& written) {
  const std::string w = py::casefold(py::utf8::encode(written));
  if (w == "am") return true;  // after a number "am" is the time of day, never the verb
  const TokenSet& pronouns = unit_pronouns();
  // A name: a capital and then small letters ("Yorick"; not "GB", "Hz").
  const bool name = written.size() >= 3 && py::cp_isupper(written[0]) &&
                    std::any_of(written.begin() + 1, written.end(), [](char32_t c) { return py::cp_islower(c); });
  if (name || pronouns.contains(w) || (is_time_adverb(w) && w != "ago")) return false;
  if (is_verb_form(w) && !is_quantity_word(w)) return false;  // "hundred" is a count
  return !is_preposition(w) && !is_determiner(w) && !connectors().contains(w) && !auxiliaries().contains(w) &&
         !vesk::negation::is_negation_word(w) && w != "and" && w != "or" && w != "to" && w != "of";
}

// The words that give an amount a sign, wherever they stand beside it:
// an adjective or adverb of a sign ("minus 18", "negative 40", "40 euros
// short", "200 euros overdrawn", "down 6%"), a noun of a negative balance
// after "in" or "into" ("in the red", "in the minus", "into debt", "in
// arrears"), and a noun of a loss or a debt before "of" ("a loss of 300").
const TokenSet& sign_adjectives() {
  static const TokenSet words = {"minus", "negative", "short", "overdrawn", "down"};
  return words;
}
const TokenSet& negative_balance_nouns() {
  static const TokenSet words = {"red",     "minus", "negative", "debt",      "debts",
                                 "arrears", "deficit", "hole",   "overdraft", "negatives"};
  return words;
}
const TokenSet& loss_nouns() {
  static const TokenSet words = {"loss", "losses", "deficit", "deficits", "debt", "debts", "shortfall", "overdraft"};
  return words;
}

// Whether the words at t[j] give the amount before them a sign: "below
// zero", "below freezing", a noun of a negative balance after "in" or
// "into" ("in the red", "in the minus", "in debt"), or a sign adjective
// that modifies no noun after it ("40 euros short", "40 euros negative",
// "200 euros overdrawn", "15 dollars short this month"; not "2 short
// films"); "down" only where it ends its clause or stands before a
// preposition ("3 points down at half time"; not "3 miles down the road").
bool sign_after(const std::vector<Tok>& t, std::size_t j) {
  const auto is = [&](std::size_t k, std::string_view w) { return k < t.size() && t[k].word && t[k].low == w; };
  if (is(j, "below") || is(j, "under")) {
    return is(j + 1, "zero") || is(j + 1, "freezing") || is(j + 1, "nought") || (j + 1 < t.size() && t[j + 1].low == "0");
  }
  if (is(j, "in") || is(j, "into")) {
    const std::size_t n = is(j + 1, "the") ? j + 2 : j + 1;
    return n < t.size() && t[n].word && negative_balance_nouns().contains(t[n].low) &&
           (n + 1 == t.size() || !t[n + 1].word || !is_unit_word(py::utf8::decode(t[n + 1].low)));
  }
  if (j >= t.size() || !t[j].word || !sign_adjectives().contains(t[j].low)) return false;
  const bool ends_phrase = j + 1 == t.size() || !t[j + 1].word;
  if (t[j].low == "down") return ends_phrase || is_preposition(t[j + 1].low);
  return ends_phrase || !is_unit_word(py::utf8::decode(t[j + 1].low));
}

// Whether the words that end at t[j] give the amount after them a sign: a
// sign adjective ("minus 18", "negative 40", "down 6%", "short 40 euros";
// not "a short 10 minutes"), one with "by" ("short by 40 euros",
// "overdrawn by", "down by 6%"), a negative balance with "by" ("in the
// red by 50 pounds"), or a noun of a loss or a debt with "of" ("a loss of
// 3,000 euros", "a deficit of", "debts of").
bool sign_before(const std::vector<Tok>& t, std::size_t j) {
  if (!t[j].word) return false;
  const bool determined = j > 0 && t[j - 1].word && is_determiner(t[j - 1].low);
  if (sign_adjectives().contains(t[j].low)) return !determined;
  if (j == 0 || !t[j - 1].word) return false;
  if (t[j].low == "of") return loss_nouns().contains(t[j - 1].low);
  if (t[j].low != "by") return false;
  if (sign_adjectives().contains(t[j - 1].low)) return true;
  const std::size_t in = j >= 3 && t[j - 2].low == "the" ? j - 3 : j - 2;
  return j >= 2 && negative_balance_nouns().contains(t[j - 1].low) && (t[in].low == "in" || t[in].low == "into");
}

const std::u32string& currency_signs() {
  static const std::u32string currency = U"$\u20ac\u00a3\u00a5\u20b9";
  return currency;
}

std::vector<Measure> measures(std::string_view text) {
  const std::u32string s = py::utf8::decode(py::fold_apostrophes(text));
  const std::vector<Tok> t = tokens_of(s);
  const std::u32string& currency = currency_signs();
  const TokenSet& bounds = approximators();
  std::vector<Measure> out;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (!t[k].number) continue;
    Measure m;
    m.number = t[k].low;
    std::size_t p = t[k].end;
    std::size_t unit_end = p;  // where what measures the number ends
    if (p < s.size() && s[p] == U' ') ++p;
    if (p < s.size() && (s[p] == U'%' || s[p] == U'\u2030')) {
      m.unit = py::utf8::encode(std::u32string(1, s[p]));
      unit_end = p + 1;
    } else if (p < s.size() && s[p] == U'\u00b0') {
      std::size_t q = p + 1;
      while (q < s.size() && py::is_space(s[q])) ++q;
      std::size_t r = q;
      while (r < s.size() && is_letter(s[r])) ++r;
      m.unit = "\u00b0" + py::casefold(py::utf8::encode(s.substr(q, r - q)));
      unit_end = r;
    } else if (p < s.size() && is_letter(s[p])) {
      std::size_t q = p;
      std::u32string unit;
      while (q < s.size() && (is_letter(s[q]) || ((s[q] == U'.' || s[q] == U'\'') && q + 1 < s.size() &&
                                                  is_letter(s[q + 1]) && q > p && is_letter(s[q - 1])))) {
        if (is_letter(s[q])) unit.push_back(s[q]);
        ++q;
      }
      // A sign adjective right after the number is its sign, not its unit
      // ("$300 short", "3 short of a full set").
      if (is_unit_word(unit) && !sign_after(t, k + 1)) {
        m.unit = py::casefold(py::utf8::encode(unit));
        unit_end = q;
      }
    }
    std::size_t b = t[k].start;
    // A sign is part of its number: a minus or hyphen right before the
    // digits that joins no word or number before it ("-18", "−18 °C",
    // "at -3", "-€200"; not "2-1" or "under-12"), or words of a sign
    // before it or after its unit.
    const auto sign_at = [&](std::size_t at) {
      return at > 0 && (s[at - 1] == U'-' || s[at - 1] == U'\u2212') &&
             (at == 1 || !(is_letter(s[at - 2]) || py::cp_isdecimal(s[at - 2])));
    };
    std::size_t lead = k;  // the first token of the amount as written, its sign and currency with it
    const auto mark_before_lead = [&] { return lead > 0 && !t[lead - 1].word && !t[lead - 1].number; };
    if (sign_at(b)) {
      ++m.signs;
      if (mark_before_lead()) --lead;
    }
    while (b > 0 && py::is_space(s[b - 1])) --b;
    if (b > 0 && currency.find(s[b - 1]) != std::u32string::npos) {
      m.unit = py::utf8::encode(std::u32string(1, s[b - 1])) + m.unit;
      if (mark_before_lead()) --lead;
      if (sign_at(b - 1)) {
        ++m.signs;
        if (mark_before_lead()) --lead;
      }
    }
    if (lead > 0 && sign_before(t, lead - 1)) ++m.signs;
    std::size_t after = k + 1;
    while (after < t.size() && t[after].start < unit_end) ++after;
    if (sign_after(t, after)) ++m.signs;
    if (k > 0 && t[k - 1].word && (bounds.contains(t[k - 1].low) || (t[k - 1].low.size() > 4 && t[k - 1].low.ends_with("ly")))) {
      m.before = t[k - 1].low;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The past forms of irregular verbs whose bare form differs, to the bare
// form: what "did not" takes when a past is read with do-support.
const std::map<std::string, std::string>& irregular_past_to_bare() {
  static const std::map<std::string, std::string> map = {
      {"ate", "eat"},     {"became", "become"}, {"began", "begin"},   {"bought", "buy"},   {"brought", "bring"},
      {"built", "build"}, {"came", "come"},     {"caught", "catch"},  {"chose", "choose"}, {"did", "do"},
      {"drank", "drink"}, {"drove", "drive"},   {"fell", "fall"},     {"felt", "feel"},    {"flew", "fly"},
      {"forgot", "forget"}, {"found", "find"},  {"gave", "give"},     {"got", "get"},      {"grew", "grow"},
      {"had", "have"},    {"heard", "hear"},    {"held", "hold"},     {"kept", "keep"},    {"knew", "know"},
      {"left", "leave"},  {"lent", "lend"},     {"lost", "lose"},     {"made", "make"},    {"meant", "mean"},
      {"met", "meet"},    {"paid", "pay"},      {"ran", "run"},       {"rang", "ring"},    {"rode", "ride"},
      {"said", "say"},    {"sang", "sing"},     {"sat", "sit"},       {"saw", "see"},      {"sent", "send"},
      {"slept", "sleep"}, {"sold", "sell"},     {"spent", "spend"},   {"spoke", "speak"},  {"stood", "stand"},
      {"swam", "swim"},   {"taught", "teach"},  {"thought", "think"}, {"told", "tell"},    {"took", "take"},
      {"understood", "understand"}, {"was", "be"}, {"went", "go"},   {"were", "be"},      {"woke", "wake"},
      {"won", "win"},     {"wore", "wear"},     {"wrote", "write"},   {"broke", "break"},  {"threw", "throw"}};
  return map;
}

// The bare forms a past in "-ed" may have ("moved": "move", "mov";
// "stopped": "stop"; "studied": "study").
std::vector<std::string> bare_forms_of_regular_past(const std::string& w) {
  std::vector<std::string> out;
  if (w.size() <= 3 || !w.ends_with("ed")) return out;
  const std::string stem = w.substr(0, w.size() - 2);
  if (w.ends_with("ied")) out.push_back(w.substr(0, w.size() - 3) + "y");
  out.push_back(stem);
  out.push_back(w.substr(0, w.size() - 1));
  if (stem.size() >= 2 && stem[stem.size() - 1] == stem[stem.size() - 2]) out.push_back(stem.substr(0, stem.size() - 1));
  return out;
}

std::string text_of(const std::u32string& s, std::size_t from, std::size_t to) {
  return py::utf8::encode(s.substr(from, to - from));
}

std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// "Neither A nor B <verb> ..." as what it says of each: "A did not <verb>
// ...", "B did not <verb> ..." (an auxiliary or modal takes "not" after it;
// a present takes "do not" or "does not").
void neither_readings(const std::u32string& s, const std::vector<Tok>& t, std::vector<std::string>& out) {
  std::size_t neither = t.size();
  std::size_t nor = t.size();
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].low == "neither" && neither == t.size()) neither = k;
    if (t[k].low == "nor" && neither < k) {
      nor = k;
      break;
    }
  }
  if (nor == t.size() || nor == neither + 1) return;
  std::size_t verb = nor + 1;
  while (verb < t.size() && verb < nor + 5 && t[verb].word && !auxiliaries().contains(t[verb].low) &&
         !is_verb_form(t[verb].low) && !irregular_past_to_bare().contains(t[verb].low) &&
         !(verb > nor + 1 && (t[verb].low.ends_with("s") || is_nominative_word(t[verb - 1].low)))) {
    ++verb;
  }
  if (verb >= t.size() || verb == nor + 1 || !t[verb].word) return;
  const std::string& v = t[verb].low;
  const std::string rest = verb + 1 < t.size() ? text_of(s, t[verb + 1].start, s.size()) : std::string(".");
  std::vector<std::string> negated;
  if (auxiliaries().contains(v)) {
    negated.push_back(v + " not " + rest);
  } else if (const auto it = irregular_past_to_bare().find(v); it != irregular_past_to_bare().end()) {
    negated.push_back("did not " + it->second + " " + rest);
  } else if (v.ends_with("ed")) {
    for (const std::string& bare : bare_forms_of_regular_past(v)) negated.push_back("did not " + bare + " " + rest);
  } else {
    negated.push_back("do not " + v + " " + rest);
  }
  const std::string before = neither > 0 ? text_of(s, 0, t[neither].start) : std::string();
  for (const Span subject : {Span{nor + 1, verb}, Span{neither + 1, nor}}) {
    const std::string who = text_of(s, t[subject.from].start, t[subject.to - 1].end);
    for (const std::string& n : negated) out.push_back(before.empty() ? capitalised(who + " " + n) : before + who + " " + n);
  }
}

bool is_relative_word(const std::string& w) { return w == "who" || w == "whom" || w == "which" || w == "whose"; }

// Whether tokens [from, to) are a noun phrase with no verb: what a subject
// before a relative clause or an apposition is ("My sister", "My friend Jo").
// An apposition may hold a participle as an adjective and a phrase after
// its noun ("a retired sailor", "an engineer in Oslo").
bool plain_noun_phrase(const std::vector<Tok>& t, std::size_t from, std::size_t to, bool apposition = false) {
  if (to <= from || to - from > (apposition ? 6 : 5)) return false;
  for (std::size_t k = from; k < to; ++k) {
    const bool inner = apposition && k > from;
    if (!t[k].word || (is_verb_form(t[k].low) && !(inner && k + 1 < to)) || is_nominative_word(t[k].low) ||
        connectors().contains(t[k].low) || (is_preposition(t[k].low) && !inner) || is_relative_word(t[k].low)) {
      return false;
    }
  }
  return true;
}

// Whether tokens [from, to) are a phrase set beside a noun that holds no
// clause of its own: no subject pronoun, no auxiliary, no relative word
// ("aged nine", "now retired", "recently promoted", "a former nurse").
bool describing_phrase(const std::vector<Tok>& t, std::size_t from, std::size_t to) {
  if (to <= from || to - from > 5) return false;
  for (std::size_t k = from; k < to; ++k) {
    if (!(t[k].word || t[k].number) || is_nominative_word(t[k].low) || is_relative_word(t[k].low) ||
        t[k].low == "that" || (auxiliaries().contains(t[k].low) && t[k].low != "to" && t[k].low != "and") ||
        t[k].low.find('\'') != std::string::npos) {
      return false;
    }
  }
  return true;
}

// Whether the word at `k` can be a clause's finite verb: an auxiliary, a
// verb form, or a word in "-s" (not "-ss") written in lower case.
bool may_be_finite_verb(const Tok& t) {
  if (!t.word || t.low == "to" || t.low == "and" || t.low == "or" || t.low == "not") return false;
  if (auxiliaries().contains(t.low) || is_verb_form(t.low)) return true;
  return !t.capital && t.low.size() > 3 && t.low.ends_with("s") && !t.low.ends_with("ss");
}

// A relative clause or an apposition in the middle of a sentence, after its
// subject ("My sister, who lives in Lyon, is a vet.", "My boss, Mr Petit,
// approved my holiday.", "My sister who lives in Lyon is a vet.", "My son,
// aged nine, plays chess.", "My friend, whose dad fishes, taught me."), or
// a name set beside it ("My friend Ahmed lives in Doha.", "Bruno, my
// oldest friend, runs a bakery."): the sentence without it, the clause with
// its subject ("My sister lives in Lyon."), and an apposition that is a name
// in the subject's place ("Mr Petit approved my holiday.") or said of the
// subject ("My uncle is a retired sailor.").
void middle_readings(const std::u32string& s, const std::vector<Tok>& t, std::vector<std::string>& out) {
  std::size_t end = t.size();
  while (end > 0 && is_sentence_end(t[end - 1])) --end;
  const std::string stop = end < t.size() ? text_of(s, t[end].start, s.size()) : std::string(".");
  // Set off by commas.
  std::size_t first = 0;
  while (first < end && t[first].low != ",") ++first;
  std::size_t second = first + 1;
  while (second < end && t[second].low != ",") ++second;
  if (first < end && second < end && second > first + 1 && second + 1 < end && plain_noun_phrase(t, 0, first)) {
    const std::string subject = text_of(s, t[0].start, t[first - 1].end);
    const std::string inner = text_of(s, t[first + 1].start, t[second - 1].end);
    const std::string main = text_of(s, t[second + 1].start, t[end - 1].end);
    const Tok& lead = t[first + 1];
    if (is_relative_word(lead.low) && lead.low != "whose") {
      out.push_back(subject + " " + main + stop);
      out.push_back(subject + " " + text_of(s, t[first + 2].start, t[second - 1].end) + stop);
    } else if (lead.low == "whose") {
      out.push_back(subject + " " + main + stop);
    } else if (plain_noun_phrase(t, first + 1, second, true) && (lead.capital || is_determiner(lead.low))) {
      out.push_back(subject + " " + main + stop);
      if (lead.capital) out.push_back(inner + " " + main + stop);
      // A name first, and what it is to someone after it ("Bruno, my oldest friend, runs").
      if (t[0].capital && !is_determiner(t[0].low) && !lead.capital) {
        out.push_back(capitalised(inner) + " " + main + stop);
        out.push_back(capitalised(inner) + " " + subject + " " + main + stop);  // "My oldest friend Bruno runs"
      }
      out.push_back(subject + " is " + inner + stop);
    } else if (describing_phrase(t, first + 1, second) && may_be_finite_verb(t[second + 1])) {
      out.push_back(subject + " " + main + stop);
    }
    return;
  }
  // A name right after a noun its determiner leads ("My friend Ahmed
  // lives"): the sentence without it, and the name in the subject's place.
  if (end > 3 && t[0].word && is_determiner(t[0].low)) {
    std::size_t name = 1;
    while (name < end && name <= 3 && t[name].word && !t[name].capital && !may_be_finite_verb(t[name]) &&
           !is_preposition(t[name].low) && !is_ing_form(t[name].low) && !connectors().contains(t[name].low) &&
           !is_relative_word(t[name].low)) {
      ++name;
    }
    std::size_t after = name;
    while (after < end && t[after].word && t[after].capital) ++after;
    if (name > 1 && after > name && after < end && may_be_finite_verb(t[after])) {
      const std::string rest = text_of(s, t[after].start, t[end - 1].end) + stop;
      out.push_back(text_of(s, t[0].start, t[name - 1].end) + " " + rest);
      out.push_back(text_of(s, t[name].start, t[after - 1].end) + " " + rest);
      return;
    }
  }
  // A relative clause without commas ("who", "which", "that", "whose",
  // "whom", a participle in "-ing": "My sister living in Lyon speaks
  // French.", or a clause with a subject of its own and no relative word:
  // "The choir I sing in meets on Wednesdays."): it runs from its word to a
  // later word that can be the main clause's verb; each of the first two
  // such words is read as that verb. A relative clause with a subject of
  // its own ("whose dad is a skipper", "whom I met", "I sing in") ends after
  // its own verb, and says nothing of the noun it describes.
  for (std::size_t w = 1; w + 2 < end; ++w) {
    const std::string& r = t[w].low;
    const bool relative = is_relative_word(r) || r == "that";
    const bool participle = is_ing_form(r);
    const bool contact = is_nominative_word(r) && r.find('\'') == std::string::npos && t[0].word && is_determiner(t[0].low);
    if (!(relative || participle || contact) || !plain_noun_phrase(t, 0, w)) continue;
    const std::string subject = text_of(s, t[0].start, t[w - 1].end);
    const std::size_t own = contact ? w : w + 1;  // the relative clause's own subject, if any
    const bool pronoun_subject = own < end && is_nominative_word(t[own].low) && t[own].low.find('\'') == std::string::npos;
    const bool own_subject = r == "whose" || (relative && pronoun_subject) || contact;
    std::size_t from = w + 2;
    if (own_subject) {
      // The clause's own verb: the word after its pronoun, past auxiliaries
      // and adverbs ("I sing in", "I have sung in"), or the first finite verb
      // after "whose" and its noun.
      std::size_t v = own + 1;
      if (r == "whose") {
        while (v < end && !may_be_finite_verb(t[v])) ++v;
      } else {
        while (v + 1 < end && t[v].word && (auxiliaries().contains(t[v].low) || is_adverb_before_verb(t[v].low))) ++v;
      }
      from = v + 1;
    }
    std::size_t readings = 0;
    for (std::size_t k = from; k < end && readings < 2; ++k) {
      if (!may_be_finite_verb(t[k])) continue;
      out.push_back(subject + " " + text_of(s, t[k].start, t[end - 1].end) + stop);
      if (relative && !own_subject && readings == 0) {
        out.push_back(subject + " " + text_of(s, t[w + 1].start, t[k - 1].end) + stop);
      }
      ++readings;
    }
    return;
  }
}

const TokenSet& noun_owners() {
  static const TokenSet owners = {"my", "our", "your", "his", "her", "their", "the", "this", "that"};
  return owners;
}

const TokenSet& noun_places() {
  static const TokenSet places = {"home", "away", "back", "off", "out", "up", "down", "here", "there", "abroad"};
  return places;
}

const TokenSet& noun_leads() {
  static const TokenSet leads = {"a", "an", "the", "my", "your", "his", "her", "our", "their", "this", "that",
                                 "no", "very", "so", "too", "quite", "such", "pretty"};
  return leads;
}

const TokenSet& noun_pronouns() {
  static const TokenSet pronouns = {"it's", "there's", "that's", "here's", "he's", "she's"};
  return pronouns;
}
}  // namespace

std::string spelled_noun_s(std::string_view text, std::string_view ambiguous) {
  const std::u32string s = py::utf8::decode(py::fold_apostrophes(text));
  const std::vector<Tok> t = tokens_of(s);
  const TokenSet& owners = noun_owners();
  const TokenSet& places = noun_places();
  const TokenSet& leads = noun_leads();
  const TokenSet& pronouns = noun_pronouns();
  std::u32string out;
  std::size_t copied = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const std::string& w = t[k].low;
    // A pronoun's "'s" that opens a clause ("It's minus 15", "There's a
    // leak", "It's been a year"): "is", or "has" before "been" or "got".
    if (t[k].word && pronouns.contains(w) && (k == 0 || is_break(t[k - 1]) || connectors().contains(t[k - 1].low))) {
      const std::string next = k + 1 < t.size() ? t[k + 1].low : std::string();
      const bool has = next == "been" || next == "got" || next == "gotten" || (is_participle(next) && ambiguous == "has");
      out += s.substr(copied, t[k].end - 2 - copied);
      out += py::utf8::decode(has ? " has" : " is");
      copied = t[k].end;
      continue;
    }
    if (k == 0) continue;
    if (!t[k].word || w.size() <= 2 || !w.ends_with("'s") || !t[k - 1].word || !owners.contains(t[k - 1].low)) continue;
    // Only a subject: the noun phrase opens the sentence or a clause.
    if (k >= 2 && !is_break(t[k - 2]) && !connectors().contains(t[k - 2].low)) continue;
    std::size_t n = k + 1;
    while (n < t.size() && t[n].word && is_adverb_before_verb(t[n].low)) ++n;
    if (n >= t.size() || !(t[n].word || t[n].number)) continue;
    const std::string& f = t[n].low;
    // A verb later in the clause makes "'s" a possessive ("My sister's
    // wedding is in May", "My brother's car broke down").
    bool verb_later = false;
    for (std::size_t j = n + 1; j < t.size() && !is_break(t[j]) && !is_sentence_end(t[j]); ++j) {
      if (t[j].word && (is_be_form(t[j].low) || auxiliaries().contains(t[j].low) || is_verb_form(t[j].low)) &&
          t[j].low != "to" && t[j].low != "and" && t[j].low != "or" && t[j].low != "not") {
        verb_later = true;
      }
    }
    const bool clause_ends = n + 1 >= t.size() || !t[n + 1].word || is_preposition(t[n + 1].low);
    const bool object_follows = n + 1 < t.size() && (t[n + 1].number || is_determiner(t[n + 1].low) || leads.contains(t[n + 1].low));
    std::string verb;
    if (f == "been" || f == "got" || f == "gotten") {
      verb = "has";
    } else if (t[n].number || leads.contains(f) || is_preposition(f) || places.contains(f)) {
      verb = "is";
    } else if (is_participle(f)) {
      verb = object_follows ? "has" : std::string(ambiguous);
    } else if (is_ing_form(f) && !verb_later) {
      verb = "is";
    } else if (!verb_later && clause_ends && !vesk::negation::is_negation_word(f)) {
      verb = "is";
    }
    if (verb.empty()) continue;
    out += s.substr(copied, t[k].end - 2 - copied);
    out += py::utf8::decode(" " + verb);
    copied = t[k].end;
  }
  out += s.substr(std::min(copied, s.size()));
  return py::utf8::encode(out);
}

std::vector<std::string> evidence_readings(std::string_view evidence) {
  std::vector<std::string> out{std::string(evidence)};
  const auto add = [&](std::string reading) {
    if (std::find(out.begin(), out.end(), reading) == out.end()) out.push_back(std::move(reading));
  };
  {
    const std::u32string s = py::utf8::decode(py::fold_apostrophes(evidence));
    const std::vector<Tok> t = tokens_of(s);
    std::vector<std::string> more;
    neither_readings(s, t, more);
    middle_readings(s, t, more);
    for (std::string& r : more) add(std::move(r));
  }
  const std::size_t written = out.size();
  for (std::size_t i = 0; i < written; ++i) {
    for (const char* verb : {"is", "has"}) add(spelled_noun_s(out[i], verb));
  }
  return out;
}

bool keeps_measures(std::string_view evidence, std::string_view fact) {
  const std::vector<Measure> said = measures(fact);
  const std::vector<Measure> stated = measures(evidence);
  // A sign the fact puts before a number the evidence writes unsigned
  // turns it as much as one it drops.
  for (const Measure& f : said) {
    if (f.signs == 0) continue;
    if (std::none_of(stated.begin(), stated.end(), [&](const Measure& m) { return m.signs == f.signs && m.number == f.number; })) {
      return false;
    }
  }
  for (const Measure& m : stated) {
    const bool kept = std::any_of(said.begin(), said.end(), [&](const Measure& f) {
      if (f.number != m.number || f.signs != m.signs) return false;
      if (!m.before.empty() && f.before != m.before) return false;
      return m.unit.empty() || f.unit == m.unit || (m.unit.size() > 2 && f.unit.size() > 2 && same_word_form(f.unit, m.unit));
    });
    if (!kept) return false;
  }
  return true;
}

std::optional<LimitedPair> without_kept_limits(std::string_view evidence, std::string_view fact,
                                               const TokenSet& speaker_tokens) {
  const std::u32string es = py::utf8::decode(py::fold_apostrophes(evidence));
  const std::u32string fs = py::utf8::decode(py::fold_apostrophes(fact));
  const std::vector<Tok> et = tokens_of(es);
  const std::vector<Tok> ft = tokens_of(fs);
  const std::vector<Span> stated = limiting_phrases(et);
  LimitedPair out{times_of_day_as_words(evidence), times_of_day_as_words(fact)};
  const std::vector<Span> comments = comment_phrases(et);
  const std::vector<Span> asides = continuation_phrases(et);
  if (stated.empty() && comments.empty() && asides.empty()) return out;
  std::vector<Span> in_fact;
  // Where the fact writes the evidence's phrase `sp`, word for word up to
  // person agreement, apart from the phrases already found there.
  const auto found = [&](const Span& sp) -> std::optional<Span> {
    const std::size_t n = sp.to - sp.from;
    for (std::size_t k = 0; k + n <= ft.size(); ++k) {
      bool same = true;
      for (std::size_t j = 0; j < n && same; ++j) same = same_phrase_word(et[sp.from + j].low, ft[k + j].low, speaker_tokens);
      const bool taken = std::any_of(in_fact.begin(), in_fact.end(), [&](const Span& f) { return k < f.to && f.from < k + n; });
      if (same && !taken) return Span{k, k + n};
    }
    return std::nullopt;
  };
  for (const Span& sp : stated) {
    const std::optional<Span> at = found(sp);
    if (!at) return std::nullopt;
    in_fact.push_back(*at);
  }
  // A comment on the claim and a list's continuation may be kept or left out.
  std::vector<Span> cut = stated;
  for (const Span& c : comments) {
    cut.push_back(c);
    for (std::size_t k = 0; k < ft.size(); ++k) {
      if (ft[k].low == et[c.from].low) {
        in_fact.push_back(Span{k, k + 1});
        break;
      }
    }
  }
  for (const Span& a : asides) {
    cut.push_back(a);
    if (const std::optional<Span> at = found(a)) in_fact.push_back(*at);
  }
  out.evidence = times_of_day_as_words(without_spans(es, et, cut));
  out.fact = times_of_day_as_words(without_spans(fs, ft, in_fact));
  return out;
}

std::string times_of_day_as_words(std::string_view text) {
  const std::u32string s = py::utf8::decode(text);
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A number written against its unit ("6pm", "8am", "10km") reads as
    // one written apart from it ("6 pm").
    if (i > 0 && py::cp_isdecimal(s[i - 1]) && is_letter(s[i])) {
      std::size_t j = i;
      while (j > 0 && py::cp_isdecimal(s[j - 1])) --j;
      if (j == 0 || !is_letter(s[j - 1])) out.push_back(U' ');
    }
    // "a.m." and "p.m." after a number, in either case: "am", "pm".
    const bool lead = (s[i] == U'a' || s[i] == U'p' || s[i] == U'A' || s[i] == U'P') && i + 2 < s.size() &&
                      s[i + 1] == U'.' && (s[i + 2] == U'm' || s[i + 2] == U'M');
    std::size_t j = i;
    while (j > 0 && py::is_space(s[j - 1])) --j;
    if (lead && j > 0 && py::cp_isdecimal(s[j - 1]) && (i + 3 == s.size() || !is_letter(s[i + 3]))) {
      out.push_back(s[i]);
      out.push_back(s[i + 2]);
      i += 2;
      // The stop after "m" stays when it ends the sentence.
      if (i + 1 < s.size() && s[i + 1] == U'.' && i + 2 < s.size()) ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return py::utf8::encode(out);
}

namespace {

// The word lists of this file are made at import, each through the function that
// holds it (see vesk_runtime/process/fork_guard.hpp).
[[maybe_unused]] const bool kPhraseWordListsMade = vesk::fork::make_at_import(+[] {
  (void)nominative_words();
  (void)ing_nouns();
  (void)open_stance_adverbs();
  (void)part_picking_words();
  (void)stance_nouns();
  (void)bounding_superlatives();
  (void)non_condition_leads();
  (void)claim_time_leads();
  (void)place_adverbs();
  (void)opening_owners();
  (void)opening_objects();
  (void)comment_adverbs();
  (void)phrase_third_person_forms();
  (void)unit_pronouns();
  (void)sign_adjectives();
  (void)negative_balance_nouns();
  (void)loss_nouns();
  (void)currency_signs();
  (void)irregular_past_to_bare();
  (void)noun_owners();
  (void)noun_places();
  (void)noun_leads();
  (void)noun_pronouns();
});

}  // namespace

}  // namespace vesk::clause_reading
