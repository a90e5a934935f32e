// Clause reading: the English clauses of a chat sentence and of a fact
// proposed from it, read for the fact validators beside this module: words
// and names, the subjects and verbs of clauses in either voice, relative
// clauses, the words between a subject and its verb, the speaker's label
// and contractions. The phrases beside a clause are read in claim_phrases.cpp.
//
// The token scanners work on decoded code points and stand for the patterns
//   capitalised token  \b<upper>[<letter>'’-]+\b
//   word               <letter>[<letter>'’-]*
//   content word       <letter>[<letter>'’-]*|\d+(?:\.\d+)?
// where a letter is a letter of any script, so a name with a non-ASCII
// letter is one whole token and names compare whole.
#include "vesk_runtime/grounded_facts/clause_reading.hpp"

#include <algorithm>
#include <map>

#include "vesk_runtime/grounded_facts/clause_words.hpp"
#include "vesk_runtime/grounded_facts/sentence_grounded_facts.hpp"
#include "vesk_runtime/negation.hpp"
#include "vesk_runtime/nl.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/apostrophes.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::clause_reading {

using namespace detail;

const std::set<std::string>& non_name_caps() {
  static const std::set<std::string> words = {"a",  "an",   "he",  "her",   "his",  "i",  "it",  "its", "my",
                                              "she", "that", "the", "their", "they", "this", "we", "you", "your"};
  return words;
}

const std::set<std::string>& content_stopwords() {
  static const std::set<std::string> words = [] {
    std::set<std::string> out = non_name_caps();
    for (const char* w : {"also", "am",   "are", "as",    "at",     "be",   "because", "been", "being", "by",
                          "currently", "did", "do", "does", "for", "from", "in", "is", "just", "of",
                          "on", "or", "really", "still", "to", "was", "were", "with"}) {
      out.insert(w);
    }
    return out;
  }();
  return words;
}

const std::set<std::string>& droppable_evidence_prefix() {
  static const std::set<std::string> words = {"aunt",   "brother", "colleague", "cousin", "daughter",
                                              "father", "friend",  "husband",   "mother", "partner",
                                              "sister", "son",     "uncle",     "wife"};
  return words;
}

const std::set<std::string>& reporting_words() {
  static const std::set<std::string> words = {
      "according", "believe", "believed", "believes",  "claim",    "claimed",   "claims",
      "explained", "explains", "heard",   "mentioned", "report",   "reported",  "reports",
      "said",      "says",    "stated",   "states",    "told",     "writes",    "wrote"};
  return words;
}

const std::map<std::string, std::string>& content_equivalents() {
  static const std::map<std::string, std::string> map = {
      {"enjoy", "like_present"},      {"enjoys", "like_present"},     {"like", "like_present"},
      {"likes", "like_present"},      {"love", "like_present"},       {"loves", "like_present"},
      {"enjoyed", "like_past"},       {"liked", "like_past"},         {"loved", "like_past"},
      {"enjoying", "like_progressive"}, {"liking", "like_progressive"}, {"loving", "like_progressive"},
      {"has", "possess_present"},     {"have", "possess_present"},    {"own", "possess_present"},
      {"owns", "possess_present"},    {"had", "possess_past"},        {"owned", "possess_past"},
      {"having", "possess_progressive"}, {"owning", "possess_progressive"}};
  return map;
}

const std::map<std::string, std::string>& modality_equivalents() {
  static const std::map<std::string, std::string> map = {
      {"can", "can"},         {"could", "can"},       {"may", "may"},         {"might", "may"},
      {"intend", "plan"},     {"intended", "plan"},   {"intends", "plan"},    {"plan", "plan"},
      {"planned", "plan"},    {"plans", "plan"},      {"began", "start"},     {"begin", "start"},
      {"begins", "start"},    {"start", "start"},     {"started", "start"},   {"starts", "start"},
      {"ceased", "stop"},     {"stopped", "stop"},    {"stops", "stop"},      {"hope", "want"},
      {"hoped", "want"},      {"hopes", "want"},      {"want", "want"},       {"wanted", "want"},
      {"wants", "want"},      {"maybe", "maybe"},     {"possibly", "maybe"},  {"must", "must"},
      {"should", "should"},   {"used", "used"},       {"will", "will"},       {"would", "would"}};
  return map;
}

const std::map<std::string, std::string>& hedge_equivalents() {
  static const std::map<std::string, std::string> map = {
      {"almost", "almost"},     {"nearly", "almost"},     {"barely", "barely"},     {"hardly", "barely"},
      {"scarcely", "barely"},   {"believe", "think"},     {"believed", "think"},    {"believes", "think"},
      {"guess", "think"},       {"guessed", "think"},     {"guesses", "think"},     {"suppose", "think"},
      {"supposed", "think"},    {"supposes", "think"},    {"think", "think"},       {"thinks", "think"},
      {"thought", "think"},     {"likely", "probably"},   {"probably", "probably"}, {"perhaps", "maybe"}};
  return map;
}

namespace {

namespace py = vesk::py;
namespace sgf = vesk::sentence_grounded_facts;

bool is_word_char(char32_t c) { return c == U'_' || py::cp_isalnum(c) || py::is_name_letter_beyond_ascii(c); }

}  // namespace

namespace detail {

bool is_letter(char32_t c) { return py::cp_isalpha(c); }

bool is_word_tail(char32_t c) {
  return is_letter(c) || py::is_name_letter_beyond_ascii(c) || c == U'\'' || c == U'\u2019' || c == U'-';
}

bool is_determiner(const std::string& token) {
  return std::find(vesk::nl::LEADING_DETERMINERS.begin(), vesk::nl::LEADING_DETERMINERS.end(), token) !=
         vesk::nl::LEADING_DETERMINERS.end();
}

namespace {
const TokenSet& preposition_words() {
  static const TokenSet words = {"about", "across", "around", "at",     "behind", "beside", "by",      "for",
                                 "from",  "in",     "inside", "into",   "near",   "of",     "on",      "onto",
                                 "outside", "over", "through", "to",    "toward", "towards", "under",  "via",
                                 "with",  "within", "without"};
  return words;
}
}  // namespace

bool is_preposition(const std::string& token) {
  const TokenSet& words = preposition_words();
  return words.contains(token);
}

namespace {
const TokenSet& be_forms() {
  static const TokenSet words = {"am", "are", "be", "been", "being", "get", "gets", "got", "is", "was", "were"};
  return words;
}
}  // namespace

bool is_be_form(const std::string& token) {
  const TokenSet& words = be_forms();
  return words.contains(token);
}

// Verbs and adjectives that take a clause after them: what follows is that
// verb's content (said, heard, believed, doubted, dreamed, wondered,
// pretended, being told), not a fact.
const TokenSet& clause_taking_words() {
  static const TokenSet words = [] {
    TokenSet out;
    for (const char* w :
         {"say",      "says",      "said",      "saying",    "tell",     "tells",     "told",      "telling",
          "hear",     "hears",     "heard",     "hearing",   "think",    "thinks",    "thought",   "thinking",
          "believe",  "believes",  "believed",  "believing", "doubt",    "doubts",    "doubted",   "doubting",
          "dream",    "dreams",    "dreamed",   "dreamt",    "dreaming", "wonder",    "wonders",   "wondered",
          "wondering", "pretend",  "pretends",  "pretended", "pretending", "imagine", "imagines",  "imagined",
          "imagining", "suppose",  "supposes",  "supposed",  "guess",    "guesses",   "guessed",   "claim",
          "claims",   "claimed",   "feel",      "feels",     "felt",     "fear",      "fears",     "feared",
          "suspect",  "suspects",  "suspected", "assume",    "assumes",  "assumed",   "reckon",    "reckoned",
          "swear",    "swore",     "sworn",     "wish",      "wishes",   "wished",    "hope",      "hopes",
          "hoped",    "hoping",    "know",      "knows",     "knew",     "realize",   "realized",  "realise",
          "realised", "seem",      "seems",     "seemed",    "appear",   "appears",   "appeared",  "mention",
          "mentions", "mentioned", "explain",   "explained", "report",   "reports",   "reported",  "write",
          "writes",   "wrote",     "insist",    "insisted",  "admit",    "admitted",  "deny",      "denied",
          "worry",    "worried",   "expect",    "expects",   "expected", "sure",      "certain",   "convinced",
          "afraid",   "rumoured",  "rumored",   "according", "read",     "learned",   "learnt",    "promise",
          "promised", "bet",       "hint",      "warn",      "predict"}) {
      out.insert(w);
    }
    return out;
  }();
  return words;
}

// Whether a word is a form of a clause-taking verb or adjective: as listed,
// or a listed verb with the "-s", "-es", "-ed" or "-d" of its other forms
// ("reckons", "insists", "swears", "hinted").
bool takes_clause(const std::string& t) {
  const TokenSet& words = clause_taking_words();
  if (words.contains(t)) return true;
  for (const char* tail : {"s", "es", "ed", "d"}) {
    const std::string_view end(tail);
    if (t.size() > end.size() + 2 && t.ends_with(end) && words.contains(t.substr(0, t.size() - end.size()))) {
      return true;
    }
  }
  return false;
}

// Sentence adverbs of hearsay and the words that open a condition.
const TokenSet& hearsay_and_condition_words() {
  static const TokenSet words = {"apparently", "reportedly", "allegedly", "supposedly", "seemingly", "purportedly",
                                 "evidently",  "presumably", "ostensibly", "rumour",    "rumor",     "if",
                                 "unless",     "whether",    "provided",   "providing", "assuming",  "supposing",
                                 "otherwise",  "lest"};
  return words;
}

// Words that join clauses; a subject after one starts a new clause.
const TokenSet& connectors() {
  static const TokenSet words = {"and",  "but",   "or",      "so",    "because", "while", "when",  "whenever",
                                 "if",   "unless", "although", "though", "that",   "then",  "yet",   "whereas",
                                 "since", "once",  "until",   "after", "before",  "as",    "where", "whether"};
  return words;
}

// Auxiliaries and modals: the verb a fact keeps is never one of them.
const TokenSet& auxiliaries() {
  static const TokenSet words = {"am",    "is",    "are",   "was",   "were",  "be",    "been",   "being",
                                 "have",  "has",   "had",   "having", "do",   "does",  "did",    "will",
                                 "would", "shall", "should", "can",   "could", "may",  "might",  "must",
                                 "ought", "not",   "to",    "and",   "or",    "but"};
  return words;
}

namespace {
const TokenSet& irregular_past_forms() {
  static const TokenSet past = {
      "ate",   "awoke", "began", "bit",   "blew",  "bore",  "broke", "came",  "chose", "did",   "drank",
      "drew",  "drove", "fell",  "flew",  "forgave", "forgot", "froze", "gave", "grew",  "hid",   "knew",
      "lay",   "rang",  "rode",  "rose",  "ran",   "sang",  "sank",  "saw",   "shook", "shrank", "spoke",
      "sprang", "stank", "stole", "strode", "swam", "swore", "took",  "tore",  "threw", "went",  "woke",
      "wore",  "wove",  "wrote"};
  return past;
}

const TokenSet& non_verb_auxiliaries() {
  static const TokenSet not_verbs = {"to", "and", "or", "but", "not"};
  return not_verbs;
}
}  // namespace

// A word that can only be a verb of a clause: an auxiliary or modal, a form
// in "-ed", or a past form of an irregular verb ("left", "went", "seen").
bool is_verb_form(const std::string& t) {
  const TokenSet& past = irregular_past_forms();
  const TokenSet& not_verbs = non_verb_auxiliaries();
  return (auxiliaries().contains(t) && !not_verbs.contains(t)) || (t.size() > 3 && t.ends_with("ed")) ||
         py::is_irregular_past_participle(t) || past.contains(t);
}

namespace {
const TokenSet& frequency_words() {
  static const TokenSet words = {"rarely",   "seldom",  "sometimes", "occasionally", "often",     "usually",
                                 "frequently", "generally", "normally", "typically",  "mostly",    "sporadically",
                                 "infrequently", "periodically", "regularly", "constantly", "hardly", "barely",
                                 "scarcely", "while",   "every",     "then",         "again",     "always"};
  return words;
}
}  // namespace

// Words of frequency that a phrase before the subject may hold ("Now and
// then, I ...", "Every so often, I ..."): the fact keeps them.
bool is_frequency_word(const std::string& t) {
  const TokenSet& words = frequency_words();
  return words.contains(t);
}

namespace {
const TokenSet& quantity_words() {
  static const TokenSet words = {
      "one",      "two",        "three",     "four",       "five",       "six",       "seven",     "eight",
      "nine",     "ten",        "eleven",    "twelve",     "thirteen",   "fourteen",  "fifteen",   "sixteen",
      "seventeen", "eighteen",  "nineteen",  "twenty",     "thirty",     "forty",     "fifty",     "sixty",
      "seventy",  "eighty",     "ninety",    "hundred",    "hundreds",   "thousand",  "thousands", "million",
      "millions", "dozen",      "dozens",    "once",       "twice",      "thrice",    "every",     "each",
      "all",      "most",       "many",      "much",       "few",        "fewer",     "several",   "both",
      "half",     "more",       "less",      "least",      "enough",     "plenty",    "lots",      "daily",
      "weekly",   "monthly",    "yearly",    "annually",   "nightly",    "hourly",    "fortnightly", "always",
      "often",    "sometimes",  "usually",   "rarely",     "seldom",     "occasionally", "frequently", "regularly",
      "constantly", "generally", "normally", "typically",  "mostly",     "hardly",    "barely",    "scarcely"};
  return words;
}
}  // namespace

// Words of frequency and amount: counts, quantifiers, frequency adverbs.
bool is_quantity_word(const std::string& t) {
  const TokenSet& words = quantity_words();
  return words.contains(t) || (!t.empty() && py::cp_isdecimal(py::utf8::decode(t).front()));
}

namespace {
const TokenSet& time_adverbs() {
  static const TokenSet words = {"last", "next", "yesterday", "today", "tomorrow", "tonight", "now",
                                 "then", "already", "again", "still", "soon", "later", "earlier", "ago"};
  return words;
}
}  // namespace

// Adverbs of time and the words that lead a phrase of time ("last week",
// "40 next month"): after a number they count nothing.
bool is_time_adverb(const std::string& t) {
  const TokenSet& words = time_adverbs();
  return words.contains(t);
}

// The words that make a number approximate or a bound ("about 40 euros",
// "roughly two hours", "at least 3").
const TokenSet& approximators() {
  static const TokenSet words = {"about", "around", "over", "under", "almost", "than", "least", "most",
                                 "just",  "only",   "some", "circa", "approximately", "nearly", "roughly", "up"};
  return words;
}

namespace {
const TokenSet& adverbs_before_verb() {
  static const TokenSet words = {"already", "also", "always", "even", "ever", "just", "never",
                                 "not",     "once", "only",   "still", "then", "really"};
  return words;
}
}  // namespace

bool is_adverb_before_verb(const std::string& w) {
  const TokenSet& words = adverbs_before_verb();
  return words.contains(w) || (w.size() > 4 && w.ends_with("ly"));
}

}  // namespace detail

namespace {

bool boundary_at(std::u32string_view s, std::size_t k) {
  const bool before = k > 0 && is_word_char(s[k - 1]);
  const bool after = k < s.size() && is_word_char(s[k]);
  return before != after;
}

std::vector<std::string> cap_token_texts(std::string_view text) {
  const std::u32string s = py::utf8::decode(text);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!(py::is_name_initial(s[i]) && (i == 0 || !is_word_char(s[i - 1])))) {
      ++i;
      continue;
    }
    std::size_t run_end = i + 1;
    while (run_end < s.size() && is_word_tail(s[run_end])) ++run_end;
    std::size_t k = run_end;
    while (k >= i + 2 && !boundary_at(s, k)) --k;
    if (k < i + 2) {
      ++i;
      continue;
    }
    out.push_back(py::utf8::encode(s.substr(i, k - i)));
    i = k;
  }
  return out;
}

std::vector<std::string> scan_words(std::string_view text, bool with_numbers) {
  const std::u32string s = py::utf8::decode(text);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = i;
    if (is_letter(s[i])) {
      end = i + 1;
      while (end < s.size() && is_word_tail(s[end])) ++end;
    } else if (with_numbers && py::cp_isdecimal(s[i])) {
      end = i + 1;
      while (end < s.size() && py::cp_isdecimal(s[end])) ++end;
      if (end + 1 < s.size() && s[end] == U'.' && py::cp_isdecimal(s[end + 1])) {
        end += 2;
        while (end < s.size() && py::cp_isdecimal(s[end])) ++end;
      }
    }
    if (end == i) {
      ++i;
      continue;
    }
    out.push_back(py::utf8::encode(s.substr(i, end - i)));
    i = end;
  }
  return out;
}

std::string mapped_content(const std::string& token) {
  const auto it = content_equivalents().find(token);
  return it == content_equivalents().end() ? token : it->second;
}

// The words of a text as the role and sense checks read them: apostrophes
// made plain, content words case-folded in order, with the capitalised
// tokens and the names among them.
struct Reading {
  std::vector<std::string> tokens;
  TokenSet proper;
  TokenSet names;
};

Reading read_words(std::string_view text) {
  const std::string plain = read_contractions(text);
  Reading out;
  for (const std::string& word : content_words(plain)) out.tokens.push_back(py::casefold(word));
  out.proper = cap_tokens(plain);
  out.names = groundable_cap_tokens(plain);
  return out;
}

// A word that may be the predicate a fact and its evidence share: not a
// capitalised token, not a stop word.
bool is_plain_content(const Reading& r, const std::string& token) {
  const std::size_t apostrophe = token.find('\'');
  // A stop word with its verb contracted ("it's", "there's") is none.
  if (apostrophe != std::string::npos && content_stopwords().contains(token.substr(0, apostrophe))) return false;
  return !r.proper.contains(token) && !content_stopwords().contains(token);
}

// The fact's predicate: its first plain content word that is no negation
// (negation is compared on its own), in its content class, and where it
// stands. A fact of names and stop words alone ("Ann is in Oslo.") is
// anchored at its last name, the one its subject (written first) is said of.

std::optional<std::pair<std::string, std::size_t>> fact_anchor(const Reading& fact) {
  std::optional<std::pair<std::string, std::size_t>> last_name;
  for (std::size_t i = 0; i < fact.tokens.size(); ++i) {
    const std::string& token = fact.tokens[i];
    if (auxiliaries().contains(token)) continue;  // "and", "will", "has": no predicate of their own
    // The relative coordinated with the subject ("Gethin and his brother
    // will climb") is part of the subject, not its predicate.
    if (i >= 2 && droppable_evidence_prefix().contains(token) && fact.tokens[i - 2] == "and" &&
        (fact.tokens[i - 1] == "his" || fact.tokens[i - 1] == "her" || fact.tokens[i - 1] == "their")) {
      continue;
    }
    if (is_plain_content(fact, token) && !vesk::negation::has_negation(token)) return std::pair{mapped_content(token), i};
    if (i > 0 && fact.names.contains(token)) last_name = std::pair{token, i};
  }
  return last_name;
}

// Whether an evidence word states the fact's predicate `anchor`.
bool states_anchor(const Reading& evidence, const std::string& token, const std::string& anchor) {
  if (evidence.names.contains(token)) return token == anchor;
  return is_plain_content(evidence, token) && same_word_form(mapped_content(token), anchor);
}

// Where the evidence first states the fact's predicate.
std::optional<std::size_t> evidence_anchor(const Reading& evidence, const std::string& anchor) {
  for (std::size_t i = 0; i < evidence.tokens.size(); ++i) {
    if (states_anchor(evidence, evidence.tokens[i], anchor)) return i;
  }
  return std::nullopt;
}

bool is_speaker_subject(const std::string& token) {
  return token == "i" || token == "i'm" || token == "i've" || token == "i'd" || token == "i'll";
}

bool is_first_person_singular(const std::string& token) {
  return is_speaker_subject(token) || token == "me" || token == "my" || token == "mine" || token == "myself";
}

// Words that begin another subject when they follow the speaker's "I":
// pronouns and the determiners of a noun phrase ("I think my sister ...").
bool opens_subject(const std::string& token) {
  const std::string word = token.substr(0, token.find('\''));  // "he's", "they're"
  return is_determiner(word) || word == "he" || word == "she" || word == "it" || word == "they" || word == "you";
}

bool ends_clause(const std::string& token) {
  return token == "and" || token == "but" || token == "or" || token == "so" || token == "then" || token == "yet";
}

// A word by which someone reports or holds a claim.
bool reports(const std::string& token) {
  if (reporting_words().contains(token)) return true;
  const auto it = hedge_equivalents().find(token);
  return it != hedge_equivalents().end() && it->second == "think";
}

std::string without_possessive(const std::string& token) {
  return token.ends_with("'s") ? token.substr(0, token.size() - 2) : token;
}

// The participant a word names: "@" for the speaker, "@" and the name for a
// named person, nothing for any other word.
std::optional<std::string> participant(const Reading& r, const std::string& token, const TokenSet& speaker_tokens,
                                       bool first_person_is_speaker) {
  if (first_person_is_speaker && is_first_person_singular(token)) return std::string("@");
  const std::string base = without_possessive(token);
  if (speaker_tokens.contains(token) || speaker_tokens.contains(base)) return std::string("@");
  if (r.names.contains(token)) return "@" + base;
  return std::nullopt;
}

const TokenSet& frame_openers() {
  static const TokenSet frames = {"when", "whenever", "once", "if", "unless", "after", "before", "until", "while",
                                  "since", "as"};
  return frames;
}

// Each participant's role by the side of the predicate where it first
// stands: true before (the doer), false after. In a passive ("was hired
// by Bob") the one after "by" is the doer and those before the verb undergo it.
std::map<std::string, bool> participant_roles(const Reading& r, std::size_t anchor, const TokenSet& speaker_tokens,
                                              bool first_person_is_speaker) {
  std::size_t k = anchor;
  while (k > 0 && (vesk::negation::has_negation(r.tokens[k - 1]) || r.tokens[k - 1].ends_with("ly"))) --k;
  const bool passive = k > 0 && is_be_form(r.tokens[k - 1]) &&
                       std::find(r.tokens.begin() + static_cast<std::ptrdiff_t>(anchor), r.tokens.end(), "by") !=
                           r.tokens.end();
  // A clause of time or condition before the predicate ("Whenever I visit
  // Lisbon, I stay ...") has a subject of its own; the participants after
  // that subject are its objects, with no role beside the predicate.
  const TokenSet& frames = frame_openers();
  std::optional<std::size_t> frame_subject;
  std::map<std::string, bool> roles;
  // Participants a preposition or a word of time governs before the
  // predicate ("In my free time I build", "Since 3 May I have"): where or
  // when, whose role is the one they have elsewhere in the sentence, if any.
  std::map<std::string, bool> placed;
  const auto is_number = [](const std::string& w) { return py::cp_isdecimal(py::utf8::decode(w).front()); };
  for (std::size_t i = 0; i < r.tokens.size(); ++i) {
    if (i == anchor) continue;
    if (i < anchor && frames.contains(r.tokens[i])) frame_subject.reset();
    const std::optional<std::string> who = participant(r, r.tokens[i], speaker_tokens, first_person_is_speaker);
    if (!who) continue;
    // The word that governs the participant: the one before it, past a day's number ("since 3 May").
    std::size_t governor = i;
    if (governor >= 2 && is_number(r.tokens[governor - 1]) && r.names.contains(r.tokens[i])) --governor;
    const std::string& before = governor > 0 ? r.tokens[governor - 1] : r.tokens[i];
    // A name after "since", "until" or "after" that a subject follows is
    // the time it opens, not a clause's subject ("Since April I have run").
    const bool timed = governor > 0 && frames.contains(before) && i + 1 < r.tokens.size() &&
                       (is_speaker_subject(r.tokens[i + 1]) || opens_subject(r.tokens[i + 1]));
    // A name standing right before the speaker as subject, not joined to
    // it by "and", is the day, month or feast the clause is set in ("Last
    // March I moved", "Every Tuesday Ann plays"), not a second doer.
    const bool fronted = *who != "@" && i + 1 < r.tokens.size() && r.names.contains(r.tokens[i]) &&
                         (governor == 0 || !ends_clause(before)) &&
                         participant(r, r.tokens[i + 1], speaker_tokens, first_person_is_speaker) == "@";
    if (i < anchor && (timed || fronted || (governor > 0 && before != "by" && is_preposition(before)))) {
      placed.emplace(*who, false);
      continue;
    }
    if (i < anchor && i > 0 && frames.contains(r.tokens[i - 1])) {
      frame_subject = i;
    } else if (i < anchor && frame_subject && is_speaker_subject(r.tokens[i])) {
      frame_subject.reset();  // the main clause's own subject
    } else if (i < anchor && frame_subject) {
      continue;
    }
    bool doer = i < anchor;
    if (passive) doer = i > anchor && r.tokens[i - 1] == "by";
    // A name a preposition governs is where or with whom, never the doer
    // ("I rented a flat in Lisbon.").
    if (governor > 0 && before != "by" && is_preposition(before)) doer = false;
    roles.emplace(*who, doer);
  }
  for (const auto& [who, doer] : placed) roles.emplace(who, doer);
  return roles;
}

const std::map<std::string, std::string>& direction_sides() {
  static const std::map<std::string, std::string> sides = {
      {"from", "f"}, {"out", "f"},  {"to", "t"},     {"into", "t"},   {"onto", "t"},  {"toward", "t"},
      {"towards", "t"}, {"for", "for"}, {"than", "than"}, {"over", "over"}, {"before", "before"},
      {"after", "after"}, {"instead", "instead"}};
  return sides;
}

// The side of a paired preposition or comparison a word stands on: the word
// each marker governs, determiners skipped, the evidence's first person read
// as the speaker, to the marker's side: 'f' after "from" and "out of", 't'
// after "to", "into", "onto" and "toward(s)", and the word after "for",
// "than", "over", "before", "after" and "instead of" under that marker
// ("I left Rome for Paris", "more than Carla"), by first occurrence.
std::map<std::string, std::string> directions(const Reading& r, bool first_person_is_speaker) {
  const std::map<std::string, std::string>& sides = direction_sides();
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < r.tokens.size(); ++i) {
    const auto side = sides.find(r.tokens[i]);
    if (side == sides.end()) continue;
    std::size_t j = i + 1;
    if ((side->first == "out" || side->first == "instead") && (j == r.tokens.size() || r.tokens[j] != "of")) continue;
    if (side->first == "out" || side->first == "instead") ++j;
    // Determiners and a possessor ("my", "Ann's") stand before the word the marker governs.
    while (j < r.tokens.size() &&
           (is_determiner(r.tokens[j]) || (r.tokens[j].ends_with("'s") && j + 1 < r.tokens.size()))) {
      ++j;
    }
    if (j == r.tokens.size()) continue;
    const std::optional<std::string> who = participant(r, r.tokens[j], {}, first_person_is_speaker);
    out.emplace(who && *who == "@" ? *who : without_possessive(r.tokens[j]), side->second);
  }
  return out;
}

// ---- the clause a fact comes from -------------------------------------------
//
// A fact is compared with the clause of its evidence that it restates, read
// from the sentence's structure rather than from a list of the words seen:
// the clause whose subject is the fact's subject (the speaker: "I", "me" in
// a coordination, "X and I"; a name; a possessor), the words between that
// subject and the verb the fact keeps, the clause-taking verb, condition or
// hearsay adverb the clause stands under, and the words after the verb.

bool is_punctuation_token(const std::string& t) { return t == ","; }

const TokenSet& middle_words() {
  static const TokenSet words = {"always", "never", "often",  "seldom",  "sometimes", "ever",  "once",   "twice",
                                 "still",  "already", "just", "even",    "also",      "only",  "soon",   "going",
                                 "about",  "trying",  "planning", "used", "gonna",    "wanna", "gotta",  "again",
                                 "usually", "rarely", "hardly", "barely", "almost",   "nearly", "really"};
  return words;
}

// Words that may stand between a subject and its verb in the first of two
// coordinated verb phrases and reach the second ("I rarely eat meat and drink
// wine"): auxiliaries, negation, adverbs in -ly, the qualifiers and the
// words of frequency, plan and attempt.
bool is_middle_word(const std::string& t) {
  const TokenSet& words = middle_words();
  return auxiliaries().contains(t) || words.contains(t) || vesk::negation::is_negation_word(t) || t.ends_with("ly") ||
         modality_equivalents().contains(t) || hedge_equivalents().contains(t);
}

// The words of a text as the clause reading sees them: contractions spelled
// out, words (letters of any script) and numbers case-folded in order, a ","
// for each comma, semicolon, colon or dash.
struct Clauses {
  std::vector<std::string> tokens;
  TokenSet names;
  TokenSet speaker_tokens;  // the fact's words of the speaker's name
  bool first_person_is_speaker = false;
};

// Walks the words, numbers and clause marks of `s` as the clause reading
// sees them: `word(i, end)` for a word (letters of any script) or a number
// (digits with inner "." or ","), `mark(i)` for a comma, semicolon, colon or
// dash. Either returns false to stop the walk.
template <typename Word, typename Mark>
void walk_clause_tokens(const std::u32string& s, Word&& word, Mark&& mark) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = i;
    if (is_letter(s[i])) {
      end = i + 1;
      while (end < s.size() && is_word_tail(s[end])) ++end;
    } else if (py::cp_isdecimal(s[i])) {
      end = i + 1;
      while (end < s.size() && (py::cp_isdecimal(s[end]) || ((s[end] == U'.' || s[end] == U',') && end + 1 < s.size() &&
                                                             py::cp_isdecimal(s[end + 1])))) {
        ++end;
      }
    } else {
      if (s[i] == U',' || s[i] == U';' || s[i] == U':' || s[i] == U'\u2014' || s[i] == U'\u2013') {
        if (!mark(i)) return;
      }
      ++i;
      continue;
    }
    if (!word(i, end)) return;
    i = end;
  }
}

// The tokens one word of the text gives: "gonna", "wanna" and "gotta" read
// as the two words they stand for.
std::size_t push_clause_word(std::vector<std::string>& tokens, std::string word) {
  const char* first = word == "gonna" ? "going" : word == "wanna" ? "want" : word == "gotta" ? "got" : nullptr;
  if (first) {
    tokens.emplace_back(first);
    tokens.emplace_back("to");
    return 2;
  }
  tokens.push_back(std::move(word));
  return 1;
}

Clauses read_clauses(std::string_view text, const TokenSet& speaker_tokens, bool first_person_is_speaker) {
  const std::string spelled = read_contractions(text);
  Clauses out;
  out.speaker_tokens = speaker_tokens;
  out.first_person_is_speaker = first_person_is_speaker;
  out.names = groundable_cap_tokens(spelled);
  const std::u32string s = py::utf8::decode(spelled);
  walk_clause_tokens(
      s,
      [&](std::size_t i, std::size_t end) {
        push_clause_word(out.tokens, py::casefold(py::utf8::encode(s.substr(i, end - i))));
        return true;
      },
      [&](std::size_t) {
        out.tokens.emplace_back(",");
        return true;
      });
  return out;
}

bool is_function_word(const std::string& t) {
  return connectors().contains(t) || takes_clause(t) || hearsay_and_condition_words().contains(t) ||
         auxiliaries().contains(t) || content_stopwords().contains(t);
}

const TokenSet& participant_pronouns() {
  static const TokenSet pronouns = {"he", "she", "it", "they", "you", "we"};
  return pronouns;
}

const TokenSet& participant_possessives() {
  static const TokenSet possessives = {"his", "her", "its", "their", "your", "our"};
  return possessives;
}

// The participant a token names, as participant() reads it, with possessors
// apart ("@'s" for "my" and the speaker's "Ann's", "@bob's" for "Bob's").
std::optional<std::string> clause_participant(const Clauses& c, const std::string& t) {
  const TokenSet& pronouns = participant_pronouns();
  const TokenSet& possessives = participant_possessives();
  if (c.first_person_is_speaker && (t == "i" || t == "me" || t == "myself")) return std::string("@");
  if (c.first_person_is_speaker && (t == "my" || t == "mine")) return std::string("@'s");
  const bool possessive = t.ends_with("'s") || t.ends_with("s'");
  const std::string base = possessive ? t.substr(0, t.size() - 2) : t;
  if (possessive && (c.speaker_tokens.contains(t) || c.speaker_tokens.contains(base))) return std::string("@'s");
  if (c.speaker_tokens.contains(t)) return std::string("@");
  if (c.names.contains(t) && !is_function_word(t)) return "@" + t;
  if (pronouns.contains(t)) return "@" + t;
  if (possessives.contains(t)) return "@" + t + "'s";
  return std::nullopt;
}

bool is_nominative(const std::string& t) { return t == "i" || t == "he" || t == "she" || t == "we" || t == "they"; }

const TokenSet& opening_time_words() {
  static const TokenSet times = {"since", "until", "till", "after", "before"};
  return times;
}

// Whether tokens [0, j) are a phrase of time, place or manner that opens
// the sentence without a comma ("In 1998 my family ...", "Since 3 May I
// ..."): a preposition or a word of time leads it, and it holds no verb and
// no subject.
bool opening_phrase_before(const Clauses& c, std::size_t j) {
  const TokenSet& times = opening_time_words();
  if (j == 0 || j > 6 || !(is_preposition(c.tokens[0]) || times.contains(c.tokens[0]))) return false;
  for (std::size_t k = 1; k < j; ++k) {
    const std::string& t = c.tokens[k];
    if (is_punctuation_token(t) || is_verb_form(t) || auxiliaries().contains(t) || is_nominative(t) ||
        connectors().contains(t) || takes_clause(t)) {
      return false;
    }
  }
  return true;
}

bool is_noun_phrase_word(const Clauses& c, const std::string& t);

// Whether tokens [0, j) are a noun phrase that a determiner leads and that
// the clause at `j` describes, with no relative word ("The choir Ida sings
// in meets on Wednesdays."), the clause's subject a pronoun or a name.
bool described_before(const Clauses& c, std::size_t j) {
  if (j < 2 || j > 4 || j >= c.tokens.size() || !is_determiner(c.tokens[0])) return false;
  const std::optional<std::string> who = clause_participant(c, c.tokens[j]);
  if (!who || who->ends_with("'s")) return false;
  for (std::size_t k = 1; k < j; ++k) {
    if (!is_noun_phrase_word(c, c.tokens[k])) return false;
  }
  return true;
}

// Whether a subject may begin at tokens[j]: at the start, after a comma, a
// connector, a clause-taking verb, a relation noun ("my sister Mia"), a
// phrase that opens the sentence, or a noun phrase the clause describes.
bool subject_may_start(const Clauses& c, std::size_t j) {
  if (j == 0) return true;
  const std::string& before = c.tokens[j - 1];
  return is_punctuation_token(before) || connectors().contains(before) || takes_clause(before) ||
         droppable_evidence_prefix().contains(before) || opening_phrase_before(c, j) || described_before(c, j);
}

struct ClauseAt {
  std::size_t begin = 0;    // first token of the subject
  std::size_t subject = 0;  // the subject's last token
  TokenSet who;             // the subject's participants
};

// A possessed noun as one participant: the noun of "my wife", "her best
// friend" or "Ann's uncle" ending at `j`, with the possessor's participant
// ("@'s wife" for the speaker's), and where its possessor stands. A
// possessive pronoun coordinated after a participant is that participant's
// ("Ann and her husband": Ann's husband).
struct Possessed {
  std::string who;
  std::size_t first = 0;
};

// A word of a noun phrase: no function word, comma, participant, number or verb form.
bool is_noun_phrase_word(const Clauses& c, const std::string& t) {
  return !t.empty() && !is_function_word(t) && !is_punctuation_token(t) && !clause_participant(c, t) &&
         !py::cp_isdecimal(py::utf8::decode(t).front()) && !is_verb_form(t);
}

std::optional<Possessed> possessed_at(const Clauses& c, std::size_t j) {
  const auto plain = [&](const std::string& t) { return is_noun_phrase_word(c, t); };
  if (!plain(c.tokens[j])) return std::nullopt;
  std::string words = c.tokens[j];
  for (std::size_t k = j; k-- > 0 && j - k <= 3;) {
    const std::string& t = c.tokens[k];
    const std::optional<std::string> who = clause_participant(c, t);
    if (who && who->ends_with("'s")) {
      std::string owner = *who;
      if ((t == "his" || t == "her" || t == "their") && k >= 2 && c.tokens[k - 1] == "and") {
        const std::optional<std::string> partner = clause_participant(c, c.tokens[k - 2]);
        if (partner && !partner->ends_with("'s")) owner = *partner + "'s";
      }
      return Possessed{owner + " " + words, k};
    }
    if (!plain(t)) return std::nullopt;
    words = t + " " + words;
  }
  return std::nullopt;
}

// A noun phrase that an article or another determiner that names no owner
// leads ("a plumber", "the council", "the local garage") ending at `j`, as
// one participant ("@the council"), or a pronoun of no one in particular
// ("someone"), or the "there" of "there is".
const TokenSet& article_words() {
  static const TokenSet words = {"a",     "an",      "the",   "this", "that", "these",
                                 "those", "another", "every", "each", "no",   "some"};
  return words;
}

const TokenSet& indefinite_pronouns() {
  static const TokenSet words = {"someone", "somebody", "everyone", "everybody", "nobody", "anyone", "anybody"};
  return words;
}

bool is_indefinite_pronoun(const std::string& t) {
  const TokenSet& words = indefinite_pronouns();
  return words.contains(t);
}

std::optional<Possessed> determined_at(const Clauses& c, std::size_t j) {
  const std::string& t = c.tokens[j];
  if (is_indefinite_pronoun(t) || (t == "there" && j + 1 < c.tokens.size() && is_be_form(c.tokens[j + 1]))) {
    return Possessed{"@" + t, j};
  }
  const auto plain = [&](const std::string& w) { return is_noun_phrase_word(c, w); };
  if (!plain(t)) return std::nullopt;
  std::string words = t;
  for (std::size_t k = j; k-- > 0 && j - k <= 3;) {
    const std::string& w = c.tokens[k];
    if (article_words().contains(w)) return Possessed{"@" + w + " " + words, k};
    if (!plain(w)) return std::nullopt;
    words = w + " " + words;
  }
  return std::nullopt;
}

// The subject of the verb at `v`: the nearest participant before it that
// can be a subject, with the participants coordinated with it ("Bob and I",
// "my wife and I").
std::optional<ClauseAt> subject_before(const Clauses& c, std::size_t v) {
  for (std::size_t j = v; j-- > 0;) {
    const std::string& t = c.tokens[j];
    std::optional<std::string> who = clause_participant(c, t);
    std::size_t first = j;
    if (who) {
      // A name of several words ("Ann Lee") starts where its first word does.
      while (first > 0 && !who->ends_with("'s") && c.names.contains(c.tokens[first - 1]) &&
             c.names.contains(c.tokens[first]) && !c.tokens[first - 1].ends_with("'s")) {
        --first;
      }
    } else if (const std::optional<Possessed> owned = possessed_at(c, j)) {
      who = owned->who;
      first = owned->first;
    } else if (const std::optional<Possessed> named = determined_at(c, j)) {
      who = named->who;
      first = named->first;
    } else {
      continue;
    }
    if (!(is_nominative(t) || subject_may_start(c, first))) continue;
    ClauseAt out;
    out.begin = first;
    out.subject = j;
    out.who.insert(*who);
    while (out.begin >= 2 && (c.tokens[out.begin - 1] == "and" || c.tokens[out.begin - 1] == ",")) {
      // A name a preposition governs is where or when ("On Sundays, I"), never a subject beside this one.
      if (out.begin >= 3 && is_preposition(c.tokens[out.begin - 3])) break;
      const std::optional<std::string> other = clause_participant(c, c.tokens[out.begin - 2]);
      if (other && !other->ends_with("'s")) {
        out.who.insert(*other);
        out.begin -= 2;
        continue;
      }
      const std::optional<Possessed> owned = possessed_at(c, out.begin - 2);
      if (!owned) break;
      out.who.insert(owned->who);
      out.begin = owned->first;
    }
    return out;
  }
  return std::nullopt;
}

const TokenSet& list_time_words() {
  static const TokenSet time_words = {"yesterday", "today", "tomorrow", "tonight", "ago"};
  return time_words;
}

const TokenSet& list_time_leads() {
  static const TokenSet time_leads = {"last", "next", "this", "every", "each"};
  return time_leads;
}

// Whether the participant at `p` leads a clause of its own: a subject
// pronoun does; a name or a possessor does only before a word that can be
// its verb, so that a list ("Dutch, German and Polish") or an apposition
// ("Cairo, Egypt") goes on with the clause it stands in.
bool leads_clause(const Clauses& c, std::size_t p) {
  const std::string& t = c.tokens[p];
  if (is_nominative(t) || t == "it" || t == "you") return true;
  std::size_t next = p + 1;
  while (next < c.tokens.size() && c.names.contains(c.tokens[next]) && clause_participant(c, c.tokens[next])) ++next;
  // A possessor goes on with its noun ("my old teacher") up to the verb.
  const std::optional<std::string> who = clause_participant(c, t);
  for (std::size_t k = 0; who && who->ends_with("'s") && next < c.tokens.size() && k < 3; ++k, ++next) {
    const std::string& w = c.tokens[next];
    if (is_function_word(w) || is_punctuation_token(w) || is_verb_form(w) || (k > 0 && w.ends_with("s"))) break;
  }
  if (next == c.tokens.size()) return false;
  const std::string& n = c.tokens[next];
  if (is_punctuation_token(n) || n == "and" || n == "or" || content_stopwords().contains(n)) return false;
  // A phrase of time after the last member of a list ("Rome, Paris and
  // Lisbon last year") is no verb: "last", "next", "this" or "every" before
  // a word that is no verb form, or a word that is a time by itself.
  const TokenSet& time_words = list_time_words();
  const TokenSet& time_leads = list_time_leads();
  if (time_words.contains(n) || is_preposition(n) || is_determiner(n)) return false;
  if (time_leads.contains(n) && (next + 1 == c.tokens.size() || !is_verb_form(c.tokens[next + 1]))) return false;
  return true;
}

const TokenSet& clause_joins() {
  static const TokenSet joins = {"and",      "but",    "or",   "so",  "because", "while",   "when", "whenever",
                                 "if",       "unless", "although", "though", "then", "yet", "whereas", "where"};
  return joins;
}

// Where the clause of the verb at `v` ends: at the next subject after a
// comma or a word that joins clauses ("and Lisa moved", "while she
// stayed"). A clause after "that" or after a clause-taking verb is the
// content of this one and belongs to it.
std::size_t clause_end(const Clauses& c, std::size_t v) {
  const TokenSet& joins = clause_joins();
  for (std::size_t p = v + 1; p < c.tokens.size(); ++p) {
    const bool after_a_join = is_punctuation_token(c.tokens[p - 1]) || joins.contains(c.tokens[p - 1]);
    if (clause_participant(c, c.tokens[p]) && after_a_join && leads_clause(c, p)) {
      return p;
    }
  }
  return c.tokens.size();
}

// Whether the participant at `k`, before the subject that begins at
// `begin`, is a subject of its own. A possessor is none ("My sister Mia"),
// nor a name a preposition governs ("In Lisbon, I"), and a capitalised
// first word is one only with a verb after it ("Word is I ..."), not in an
// opening phrase ("Last spring, I ...").
bool subject_in_front(const Clauses& c, std::size_t k, std::size_t begin) {
  const std::string& t = c.tokens[k];
  // The "there" of "there is" holds the place of a subject ("There's a
  // chance I'll ...": the clause after it is what the chance is of).
  if (t.starts_with("there'") || (t == "there" && k + 1 < begin && is_be_form(c.tokens[k + 1]))) return true;
  const std::optional<std::string> who = clause_participant(c, t);
  if (!who || who->ends_with("'s")) return false;
  if (k > 0 && is_preposition(c.tokens[k - 1])) return false;
  if (k > 0 || !c.names.contains(t)) return true;
  for (std::size_t j = 1; j < begin; ++j) {
    const std::string& w = c.tokens[j];
    if (auxiliaries().contains(w) || takes_clause(w) || connectors().contains(w)) return true;
  }
  return false;
}

const TokenSet& embedding_coordinators() {
  static const TokenSet coordinators = {"and", "but", "or", "so", "then", "yet"};
  return coordinators;
}

// Whether the clause whose subject begins at `begin` stands under words
// before it that hold a subject of their own ("I doubt I ...", "When I
// retire, I ...", "Word is I ...") rather than after a coordinator ("...
// and I moved"). A capitalised word alone before the subject ("Yesterday I",
// "Honestly, I") holds none.
bool is_embedded(const Clauses& c, std::size_t begin) {
  const TokenSet& coordinators = embedding_coordinators();
  std::size_t before = begin;
  while (before > 0 && is_punctuation_token(c.tokens[before - 1])) --before;
  if (before == 0 || coordinators.contains(c.tokens[before - 1])) return false;
  for (std::size_t k = 0; k < begin; ++k) {
    if (subject_in_front(c, k, begin)) return true;
  }
  return false;
}

// Where the clause whose subject begins at `begin` starts: after the last
// connector or clause-taking verb before it, and after a comma unless only
// an opening phrase without a subject stands before the comma ("In 2019, I").
std::size_t clause_begin(const Clauses& c, std::size_t begin) {
  for (std::size_t j = begin; j-- > 0;) {
    const std::string& t = c.tokens[j];
    if (connectors().contains(t) || takes_clause(t)) return j + 1;
    if (is_punctuation_token(t)) {
      for (std::size_t k = 0; k < j; ++k) {
        if (subject_in_front(c, k, begin)) return j + 1;
      }
    }
  }
  return 0;
}

const std::map<std::string, TokenSet>& third_person_forms() {
  static const std::map<std::string, TokenSet> third = {
      {"i", {"she", "he", "they"}},        {"me", {"her", "him", "them"}},
      {"my", {"her", "his", "their"}},     {"mine", {"hers", "his", "theirs"}},
      {"myself", {"herself", "himself", "themselves"}}};
  return third;
}

// Person agreement of a first-person word of the evidence with the fact's
// word for the speaker.
bool agrees_in_person(const std::string& e, const std::string& f, const Clauses& fact) {
  const std::map<std::string, TokenSet>& third = third_person_forms();
  const auto it = third.find(e);
  if (it == third.end()) return false;
  if (it->second.contains(f) || fact.speaker_tokens.contains(f)) return true;
  const bool possessive = f.ends_with("'s");
  return (e == "my" || e == "mine") && possessive && fact.speaker_tokens.contains(f.substr(0, f.size() - 2));
}

const std::vector<TokenSet>& agreeing_forms() {
  static const std::vector<TokenSet> classes = {
      {"am", "is", "are"}, {"was", "were"}, {"have", "has"}, {"do", "does"}, {"go", "goes"}};
  return classes;
}

// Whether an evidence word and a fact word are one word up to person
// agreement: am/is/are, was/were, have/has, do/does, a verb's -s or -es, the
// content equivalents ("love" and "like") and the speaker's pronouns.
bool agrees(const std::string& e, const std::string& f, const Clauses& fact) {
  if (e == f) return true;
  const std::vector<TokenSet>& classes = agreeing_forms();
  for (const TokenSet& cls : classes) {
    if (cls.contains(e) && cls.contains(f)) return true;
  }
  if (std::min(e.size(), f.size()) >= 3 && !auxiliaries().contains(e) && !auxiliaries().contains(f) &&
      same_word_form(e, f)) {
    return true;
  }
  if (content_equivalents().contains(e) && mapped_content(e) == mapped_content(f)) return true;
  return agrees_in_person(e, f, fact);
}

// Whether the verb at `v` is passive: a form of "be" or "get" before it and
// a "by" after it.
bool passive_at(const Clauses& c, std::size_t v) {
  std::size_t k = v;
  while (k > 0 && (vesk::negation::is_negation_word(c.tokens[k - 1]) || c.tokens[k - 1].ends_with("ly"))) --k;
  return k > 0 && is_be_form(c.tokens[k - 1]) &&
         std::find(c.tokens.begin() + static_cast<std::ptrdiff_t>(v), c.tokens.end(), "by") != c.tokens.end();
}

std::vector<std::string> slice(const Clauses& c, std::size_t from, std::size_t to) {
  return {c.tokens.begin() + static_cast<std::ptrdiff_t>(from), c.tokens.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The words between a subject and its verb as they reach the verb: in a
// coordination ("I met Bob and moved") the words after the last coordinator,
// after the leading middle words of the first verb phrase.
std::vector<std::string> reaching_middle(std::vector<std::string> mid) {
  std::size_t last = mid.size();
  for (std::size_t k = 0; k < mid.size(); ++k) {
    if (mid[k] == "and" || mid[k] == "or" || mid[k] == "but" || mid[k] == "then") last = k;
  }
  if (last == mid.size()) return mid;
  std::vector<std::string> out;
  for (std::size_t k = 0; k < last && is_middle_word(mid[k]); ++k) out.push_back(mid[k]);
  std::size_t after = last + 1;
  while (after < mid.size() && mid[after] == "then") ++after;
  out.insert(out.end(), mid.begin() + static_cast<std::ptrdiff_t>(after), mid.end());
  return out;
}

std::vector<std::string> without_be_forms(std::vector<std::string> words) {
  std::erase_if(words, [](const std::string& w) { return is_be_form(w); });
  return words;
}

bool same_middle(std::vector<std::string> e, std::vector<std::string> f, const Clauses& fact) {
  // The "do" of emphasis adds nothing ("Ann does eat meat."), and whether
  // the clause is denied is compared by the negation vocabulary on its own
  // ("Ann never eats meat." for "I don't eat meat.").
  const auto support = [](const std::string& w) {
    return w == "do" || w == "does" || vesk::negation::is_negation_word(w);
  };
  std::erase_if(e, support);
  std::erase_if(f, support);
  // "have got" is "have" ("I've got two plots": "Ines has two plots";
  // "I've got to leave": "Ines has to leave").
  const auto have_got = [](std::vector<std::string>& words) {
    for (std::size_t k = 1; k < words.size(); ++k) {
      const std::string& h = words[k - 1];
      if (words[k] == "got" && (h == "have" || h == "has" || h == "had")) words.erase(words.begin() + static_cast<std::ptrdiff_t>(k--));
    }
  };
  have_got(e);
  have_got(f);
  if (e.size() != f.size()) return false;
  for (std::size_t k = 0; k < e.size(); ++k) {
    if (!agrees(e[k], f[k], fact)) return false;
  }
  return true;
}

// A word of the fact after its verb that must stand in the evidence's clause.
bool is_tail_content(const std::string& t) {
  return !is_punctuation_token(t) && !content_stopwords().contains(t) && !auxiliaries().contains(t) &&
         !connectors().contains(t) && !vesk::negation::is_negation_word(t);
}

// ---- frames and amounts ------------------------------------------------------

const TokenSet& determiner_adjectives() {
  static const TokenSet adjectives = {"long",  "short",  "big",    "small",    "little",    "old",
                                      "new",   "young",  "next",   "last",     "first",     "second",
                                      "third", "final",  "early",  "late",     "whole",     "entire",
                                      "coming", "upcoming", "following", "previous", "few", "several"};
  return adjectives;
}

// Whether a clause (a subject and its verb) begins at `k`: a subject
// pronoun, or a noun phrase with a verb form after its first noun ("the
// storm passes", "my daughter turns ten", "Tom left"), not a noun phrase
// alone ("lunch", "the long winter", "Oslo").
bool clause_follows(const Clauses& c, std::size_t k) {
  if (k >= c.tokens.size()) return false;
  const std::string& t = c.tokens[k];
  if (is_nominative(t) || t == "it" || t == "you") return true;
  // The noun a determiner leads stands after the adjectives of time, size
  // and order before it ("the long holidays"), which
  // are never its verb's subject ("the last few days").
  const TokenSet& adjectives = determiner_adjectives();
  std::size_t head = is_determiner(t) ? k + 1 : k;
  while (head > k && head + 1 < c.tokens.size() && head <= k + 2 && adjectives.contains(c.tokens[head])) ++head;
  // A plural noun goes on with its verb in the bare form ("the stitches
  // come out", "my parents arrive").
  const std::string& noun = c.tokens[head];
  if (head > k && head + 1 < c.tokens.size() && noun.size() > 3 && noun.ends_with("s") && !noun.ends_with("ss")) {
    const std::string& w = c.tokens[head + 1];
    if (!is_punctuation_token(w) && !is_function_word(w) && !is_preposition(w) && !is_determiner(w) &&
        !py::cp_isdecimal(py::utf8::decode(w).front())) {
      return true;
    }
  }
  for (std::size_t j = head + 1; j < c.tokens.size() && j <= head + 3; ++j) {
    const std::string& w = c.tokens[j];
    // A verb after a subject pronoun is that pronoun's ("Since March I
    // have ..."), and a month after a day's number is no modal ("since 3 May").
    if (is_punctuation_token(w) || connectors().contains(w) || is_nominative(w)) break;
    if (c.names.contains(w) && py::cp_isdecimal(py::utf8::decode(c.tokens[j - 1]).front())) continue;
    const bool third_person = w.size() > 3 && w.ends_with("s") && !w.ends_with("ss");  // "the rain stops"
    if (is_verb_form(w) || vesk::negation::is_negation_word(w) || third_person) return true;
  }
  return false;
}

const TokenSet& frame_words() {
  static const TokenSet always = {"when",     "whenever",  "once",     "if",        "unless", "whether",
                                  "provided", "providing", "assuming", "supposing", "lest"};
  return always;
}

const TokenSet& frame_words_before_a_clause() {
  static const TokenSet before_a_clause = {"after", "before", "since", "until", "till", "while", "whilst"};
  return before_a_clause;
}

// The length of the words at `p` that open a clause of time or condition
// ("when", "once", "as soon as", "in case", "every time", "after" before a
// clause), or 0.
std::size_t frame_at(const Clauses& c, std::size_t p) {
  const TokenSet& always = frame_words();
  const TokenSet& before_a_clause = frame_words_before_a_clause();
  const auto is = [&](std::size_t k, std::string_view w) { return k < c.tokens.size() && c.tokens[k] == w; };
  const std::string& t = c.tokens[p];
  if ((t == "as" || t == "so") && (is(p + 1, "soon") || is(p + 1, "long")) && is(p + 2, "as")) return 3;
  if (t == "by" && is(p + 1, "the") && is(p + 2, "time")) return 3;
  if (t == "in" && is(p + 1, "case")) return 2;
  if (t == "now" && is(p + 1, "that")) return 2;
  if ((t == "every" || t == "each" || t == "any") && is(p + 1, "time") && clause_follows(c, p + 2)) return 2;
  if (always.contains(t)) return 1;
  return before_a_clause.contains(t) && clause_follows(c, p + 1) ? 1 : 0;
}

using Phrase = std::vector<std::string>;

const TokenSet& habitual_times() {
  static const TokenSet words = {"mondays",  "tuesdays", "wednesdays", "thursdays", "fridays",    "saturdays",
                                 "sundays",  "weekends", "weekdays",   "mornings",  "afternoons", "evenings",
                                 "nights",   "weeknights"};
  return words;
}

// A plural of a day or a part of the day, which tells how often ("on
// Fridays", "at weekends", "in the evenings").
bool habitual_time(const std::string& t) {
  const TokenSet& words = habitual_times();
  return words.contains(t);
}

const TokenSet& limiting_degrees() {
  static const TokenSet words = {"basic", "limited", "partial", "rudimentary", "rusty", "elementary"};
  return words;
}

// Adjectives that limit how far a skill or a thing goes ("basic
// Portuguese", "limited French"): the claim is of that degree only.
bool limited_degree(const std::string& t) {
  const TokenSet& words = limiting_degrees();
  return words.contains(t);
}

// Whether the "both" at `k` pairs the two members of an "and" ("both Dutch
// and Greek", "both my sister and I") rather than counting a noun ("both
// cats"): an "and" follows within the next few words, past at least one,
// before any comma.
bool correlative_both(const Clauses& c, std::size_t k, std::size_t to) {
  if (c.tokens[k] != "both") return false;
  for (std::size_t j = k + 2; j < to && j <= k + 4; ++j) {
    if (is_punctuation_token(c.tokens[j])) return false;
    if (c.tokens[j] == "and") return true;
  }
  return false;
}

const TokenSet& quantity_units() {
  static const TokenSet units = {"few", "couple", "lot", "dozen", "hundred", "thousand", "bit", "little", "handful"};
  return units;
}

const TokenSet& quantity_continuations() {
  static const TokenSet goes_on = {"other", "times", "time", "of"};
  return goes_on;
}

const TokenSet& quantity_rates() {
  static const TokenSet rates = {"a", "an", "per", "each", "every"};
  return rates;
}

// The phrases of frequency and amount in tokens [from, to): a quantity word
// or "a" before a unit ("a few", "a lot"), the words that go on with it
// ("other", "times", "of" and a determiner), the noun it counts, and a rate
// after it ("a week", "per day"): "every other Sunday", "four times a
// week", "most of the novels", "three cups", "daily".
std::vector<Phrase> quantity_phrases(const Clauses& c, std::size_t from, std::size_t to) {
  const TokenSet& units = quantity_units();
  const TokenSet& goes_on = quantity_continuations();
  const TokenSet& rates = quantity_rates();
  const auto noun = [](const std::string& t) {
    return !is_function_word(t) && !is_punctuation_token(t) && !is_quantity_word(t);
  };
  std::vector<Phrase> out;
  std::size_t k = from;
  while (k < to) {
    const std::string& t = c.tokens[k];
    const bool article = (t == "a" || t == "an") && k + 1 < to && units.contains(c.tokens[k + 1]);
    if (habitual_time(t)) {
      out.push_back(Phrase{t});  // "on Fridays", "at weekends"
      ++k;
      continue;
    }
    // "some" and the words of a limited degree ("basic Hungarian") count as
    // any quantity word does, and so does a noun that takes a share of what
    // "of" and a determiner name ("part of the boat", "a share of the van"):
    // without a determiner of its own it is no noun of the clause ("the roof
    // of my house").
    const bool limited = t == "some" || limited_degree(t) || (t == "any" && k + 1 < to && c.tokens[k + 1] == "of");
    const bool share = k + 2 < to && c.tokens[k + 1] == "of" && is_determiner(c.tokens[k + 2]) && noun(t) &&
                       !clause_participant(c, t) &&
                       (k == 0 || c.tokens[k - 1] == "a" || c.tokens[k - 1] == "an" || !is_determiner(c.tokens[k - 1]));
    if ((!article && !limited && !share && !is_quantity_word(t)) || correlative_both(c, k, to)) {
      ++k;
      continue;
    }
    Phrase phrase{t};
    // A bound before a counted word ("about two litres") belongs to it.
    if (k > from && approximators().contains(c.tokens[k - 1]) && is_quantity_word(t)) {
      phrase.insert(phrase.begin(), c.tokens[k - 1]);
    }
    std::size_t j = k + 1;
    while (j < to && (is_quantity_word(c.tokens[j]) || units.contains(c.tokens[j]) || goes_on.contains(c.tokens[j]))) {
      phrase.push_back(c.tokens[j++]);
    }
    // The determiner or the owner of what a share is taken of ("two of my hens", "two of Ida's hens").
    const auto owner = [&](const std::string& w) {
      const std::optional<std::string> who = clause_participant(c, w);
      return is_determiner(w) || (who && who->ends_with("'s"));
    };
    if (phrase.back() == "of" && j < to && owner(c.tokens[j])) phrase.push_back(c.tokens[j++]);
    // The noun counted: no word of time, name, pronoun or verb ("40 last week", "In 2019 Ann").
    if (j < to && noun(c.tokens[j]) && !is_time_adverb(c.tokens[j]) && !clause_participant(c, c.tokens[j]) &&
        !is_verb_form(c.tokens[j])) {
      phrase.push_back(c.tokens[j++]);
    }
    // What the counted noun holds ("three cups of tea") stands before its rate.
    if (j + 1 < to && c.tokens[j] == "of" && noun(c.tokens[j + 1]) && phrase.size() > 1) {
      phrase.push_back(c.tokens[j]);
      phrase.push_back(c.tokens[j + 1]);
      j += 2;
    }
    if (j + 1 < to && rates.contains(c.tokens[j]) && noun(c.tokens[j + 1])) {
      phrase.push_back(c.tokens[j]);
      phrase.push_back(c.tokens[j + 1]);
      j += 2;
    }
    out.push_back(std::move(phrase));
    k = j;
  }
  return out;
}

// Whether two lists of phrases hold the same phrases, in any order, word
// for word up to person agreement.
bool same_phrases(const std::vector<Phrase>& stated, std::vector<Phrase> said, const Clauses& fact) {
  if (stated.size() != said.size()) return false;
  for (const Phrase& q : stated) {
    const auto it = std::find_if(said.begin(), said.end(), [&](const Phrase& f) {
      if (f.size() != q.size()) return false;
      for (std::size_t k = 0; k < q.size(); ++k) {
        if (!agrees(q[k], f[k], fact)) return false;
      }
      return true;
    });
    if (it == said.end()) return false;
    said.erase(it);
  }
  return true;
}

// The fact's verb: its first word after a subject that is no auxiliary,
// connector, stop word, negation or participant; a fact of names and stop
// words alone ("Ann is in Oslo.") is read at its last name.
// Where the noun a possessor at `i` owns ends: at its first relation noun
// ("her aunt", "her best friend"), else before the first word that is no
// plain noun ("her old roommate rented"), else at the word after it.
std::size_t possessed_end(const Clauses& c, std::size_t i) {
  for (std::size_t k = i + 1; k < c.tokens.size() && k <= i + 3; ++k) {
    const std::string& w = c.tokens[k];
    if (droppable_evidence_prefix().contains(w)) return k;
    if (is_function_word(w) || is_punctuation_token(w) || is_verb_form(w) || clause_participant(c, w)) return k - 1;
    // A plural noun goes on with its verb in the bare form ("his kids cycle").
    if (k + 1 < c.tokens.size() && w.size() > 3 && w.ends_with("s") && !w.ends_with("ss")) {
      const std::string& next = c.tokens[k + 1];
      if (!is_function_word(next) && !is_punctuation_token(next) && !is_preposition(next) && !clause_participant(c, next)) {
        return k;
      }
    }
  }
  return i + 1 < c.tokens.size() ? i + 1 : i;
}

const TokenSet& opening_times() {
  static const TokenSet times = {"last",     "next",  "this",     "later", "earlier", "yesterday", "today",
                                 "tomorrow", "tonight", "since", "until", "till",    "after",     "before"};
  return times;
}

// Where a fact's own clause starts: after a phrase or clause it opens with
// ("When the lease ends, Ann will move", "In 2019, Ann opened", "Last
// winter, Ann broke") that ends at a comma before a participant; 0 when it
// opens with its clause.
std::size_t fact_clause_start(const Clauses& fact) {
  if (fact.tokens.empty()) return 0;
  const TokenSet& times = opening_times();
  const std::string& first = fact.tokens[0];
  const bool opening = frame_at(fact, 0) > 0 || is_preposition(first) || is_quantity_word(first) || times.contains(first);
  if (!opening) return 0;
  for (std::size_t i = 1; i + 1 < fact.tokens.size() && i <= 8; ++i) {
    if (is_punctuation_token(fact.tokens[i])) return clause_participant(fact, fact.tokens[i + 1]) ? i + 1 : 0;
  }
  // Without a comma: the opening phrase ends where a participant that no
  // preposition or determiner governs begins ("In 2019 Ann moved").
  for (std::size_t i = 1; i < fact.tokens.size() && i <= 6; ++i) {
    const std::string& before = fact.tokens[i - 1];
    if (!clause_participant(fact, fact.tokens[i]) || is_preposition(before) || is_determiner(before)) continue;
    return opening_phrase_before(fact, i) ? i : 0;
  }
  return 0;
}

// Where the token at `n` of read_clauses() begins in `text`, in code points.
std::size_t clause_token_start(const std::u32string& s, std::size_t n) {
  std::size_t count = 0;
  std::size_t at = s.size();
  std::vector<std::string> scratch;
  walk_clause_tokens(
      s,
      [&](std::size_t i, std::size_t end) {
        scratch.clear();
        const std::size_t tokens = push_clause_word(scratch, py::casefold(py::utf8::encode(s.substr(i, end - i))));
        if (n < count + tokens) {
          at = i;
          return false;
        }
        count += tokens;
        return true;
      },
      [&](std::size_t i) {
        if (count++ == n) {
          at = i;
          return false;
        }
        return true;
      });
  return at;
}

std::optional<std::size_t> fact_verb(const Clauses& fact) {
  std::optional<std::size_t> last_name;
  std::optional<std::size_t> possessed;  // a noun of the subject ("Ann's sister Mia", "her husband")
  std::optional<std::size_t> number;     // the predicate of "Ann is 34." when nothing else is
  // A word that can be the verb after a subject's noun: a verb form, a
  // negation, a verb in "-s", or a word with its object, a participant,
  // after it ("The director cast Ida as Macbeth").
  const auto verb_next = [&](std::size_t k) {
    const std::string& w = fact.tokens[k];
    const bool object_after = k + 1 < fact.tokens.size() && clause_participant(fact, fact.tokens[k + 1]) &&
                              !clause_participant(fact, w) && !is_function_word(w) && !is_punctuation_token(w);
    return is_verb_form(w) || vesk::negation::is_negation_word(w) ||
           (w.size() > 3 && w.ends_with("s") && !w.ends_with("ss")) || object_after;
  };
  for (std::size_t i = 0; i < fact.tokens.size(); ++i) {
    const std::string& t = fact.tokens[i];
    // A subject that an article leads ("A plumber fixed", "The council
    // fined"): its verb comes after its noun.
    if ((i == 0 || is_punctuation_token(fact.tokens[i - 1])) && article_words().contains(t)) {
      std::size_t k = i + 1;
      while (k + 1 < fact.tokens.size() && k < i + 3 && !verb_next(k + 1) && !is_punctuation_token(fact.tokens[k + 1])) {
        ++k;
      }
      if (k + 1 < fact.tokens.size() && verb_next(k + 1)) {
        i = k;
        continue;
      }
    }
    if (const std::optional<std::string> who = clause_participant(fact, t)) {
      if (i > 0 && fact.names.contains(t)) last_name = i;
      if (who->ends_with("'s")) {
        const std::size_t end = possessed_end(fact, i);
        if (end > i && !possessed) possessed = end;
        i = end;
      }
      continue;
    }
    // A number is a time, an age or an amount, never the verb ("Ann had her first child at 30.").
    if (i == 0 || is_punctuation_token(t) || auxiliaries().contains(t) || connectors().contains(t) ||
        content_stopwords().contains(t) || vesk::negation::is_negation_word(t) ||
        py::cp_isdecimal(py::utf8::decode(t).front())) {
      if (i > 0 && !number && py::cp_isdecimal(py::utf8::decode(t).front())) number = i;
      continue;
    }
    return i;
  }
  if (possessed) return possessed;  // "Ann did her homework."
  return last_name ? last_name : number;
}

// A fact read with the phrase or clause it opens with after its own clause
// ("Until her knee heals, Ann can't play tennis." as "Ann can't play tennis
// until her knee heals."): the same claim, which the readers of the
// evidence's clauses compare word for word where it trails.
std::string opening_last(std::string_view fact) {
  const Clauses c = read_clauses(fact, {}, false);
  const std::size_t start = fact_clause_start(c);
  if (start == 0) return std::string(fact);
  // Set off by a comma, or without one, before the clause's subject.
  const bool comma = is_punctuation_token(c.tokens[start - 1]);
  const std::u32string s = py::utf8::decode(comma ? std::string(fact) : read_contractions(fact));
  std::size_t cut = 0;
  while (comma && cut < s.size() && s[cut] != U',' && s[cut] != U';' && s[cut] != U':' && s[cut] != U'\u2014' &&
         s[cut] != U'\u2013') {
    ++cut;
  }
  if (!comma) cut = clause_token_start(s, start);
  if (cut == s.size()) return std::string(fact);
  std::u32string opening = s.substr(0, cut);
  while (!opening.empty() && py::is_space(opening.back())) opening.pop_back();
  std::u32string main = s.substr(comma ? cut + 1 : cut);
  while (!main.empty() && py::is_space(main.front())) main.erase(0, 1);
  std::u32string end;
  while (!main.empty() && (main.back() == U'.' || main.back() == U'!' || py::is_space(main.back()))) {
    if (!py::is_space(main.back())) end.insert(end.begin(), main.back());
    main.pop_back();
  }
  if (!opening.empty() && opening.front() >= U'A' && opening.front() <= U'Z') opening[0] += U'a' - U'A';
  return py::utf8::encode(main + U" " + opening + end);
}

}  // namespace

std::string read_contractions(std::string_view text) {
  const std::string folded = py::fold_apostrophes(text);
  const auto word_byte = [&](std::size_t k) {
    const auto b = static_cast<unsigned char>(folded[k]);
    return b >= 0x80 || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
  };
  const auto word_end = [&](std::size_t k) {
    while (k < folded.size() && (word_byte(k) || (folded[k] == '\'' && k + 1 < folded.size() && word_byte(k + 1)))) ++k;
    return k;
  };
  std::string out;
  std::size_t i = 0;
  while (i < folded.size()) {
    if (!word_byte(i)) {
      out.push_back(folded[i++]);
      continue;
    }
    const std::size_t end = word_end(i);
    const std::string_view word = std::string_view(folded).substr(i, end - i);
    // The verb a contraction stands before, past the adverbs between ("I'd
    // never met", "I'd already sold").
    std::size_t next = end;
    std::string_view following;
    for (;;) {
      while (next < folded.size() && !word_byte(next)) ++next;
      following = std::string_view(folded).substr(next, word_end(next) - next);
      if (following.empty() || !is_adverb_before_verb(py::casefold(following))) break;
      next += following.size();
    }
    if (std::optional<std::string> spelled = vesk::negation::spelled_out_negation(word)) {
      out += *spelled;
    } else if (std::optional<std::string> words = py::spelled_out_contraction(word, following)) {
      out += *words;
    } else {
      out += word;
    }
    i = end;
  }
  return out;
}

namespace {

struct WordAt {
  std::u32string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The words of a decoded text ("<letter>[<letter>'’-]*") with their places.
std::vector<WordAt> words_at(const std::u32string& s) {
  std::vector<WordAt> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_letter(s[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < s.size() && is_word_tail(s[end])) ++end;
    out.push_back(WordAt{s.substr(i, end - i), i, end});
    i = end;
  }
  return out;
}

std::u32string folded_word(std::u32string_view w) {
  return py::utf8::decode(py::casefold(py::utf8::encode(std::u32string(w))));
}

}  // namespace

SpeakerLabelReading read_speaker_label(std::string_view fact, std::string_view speaker, std::string_view evidence) {
  SpeakerLabelReading out;
  out.fact = std::string(fact);
  // Words compare in one apostrophe form and composed; the fact's other
  // characters are kept as written (each apostrophe form is one code
  // point, so the places of the folded text are those of the fact).
  const auto form = [](std::string_view t) { return py::normalize("NFC", py::fold_apostrophes(t)); };
  const std::u32string text = py::utf8::decode(fact);
  const std::vector<WordAt> label = words_at(py::utf8::decode(form(speaker)));
  std::vector<WordAt> words = words_at(py::utf8::decode(py::fold_apostrophes(fact)));
  for (WordAt& w : words) w.text = py::utf8::decode(py::normalize("NFC", py::utf8::encode(w.text)));
  if (label.empty()) return out;
  // Whether fact word k spells label word l; `possessive` when it adds "'s".
  const auto spells = [&](std::size_t k, std::size_t l, bool& possessive) {
    std::u32string_view w = words[k].text;
    possessive = false;
    if (l + 1 == label.size() && w.size() > 2 && w.ends_with(U"'s") && folded_word(w.substr(0, w.size() - 2)) ==
                                                                           folded_word(label[l].text)) {
      possessive = true;
      w = w.substr(0, w.size() - 2);
    }
    if (w == label[l].text) return true;
    return py::cp_isupper(w.front()) && folded_word(w) == folded_word(label[l].text);
  };
  // The name that stands for the speaker: a capitalised word neither text holds.
  const std::string both = py::casefold(fact) + " " + py::casefold(evidence);
  std::string name = "Speaker";
  while (both.find(py::casefold(name)) != std::string::npos) name += "x";
  std::u32string read;
  std::size_t copied = 0;
  for (std::size_t k = 0; k + label.size() <= words.size();) {
    bool whole = true;
    bool possessive = false;
    for (std::size_t l = 0; l < label.size() && whole; ++l) {
      whole = spells(k + l, l, possessive);
      if (whole && l > 0) {
        for (std::size_t p = words[k + l - 1].end; p < words[k + l].start && whole; ++p) whole = py::is_space(text[p]);
      }
    }
    if (!whole) {
      ++k;
      continue;
    }
    const std::size_t last = k + label.size() - 1;
    read += text.substr(copied, words[k].start - copied);
    read += py::utf8::decode(name);
    copied = words[last].end;
    if (possessive) copied -= 2;  // "'s" is two code points in every form
    out.found = true;
    k = last + 1;
  }
  if (!out.found) return out;
  read += text.substr(copied);
  out.fact = py::utf8::encode(read);
  out.name = py::casefold(name);
  out.speaker_tokens = {out.name, out.name + "'s"};
  out.one_word = label.size() == 1;
  out.with_particle = std::any_of(label.begin() + 1, label.end(), [](const WordAt& w) { return py::cp_islower(w.text.front()); });
  return out;
}

std::optional<std::string> clause_refusal(std::string_view evidence_text, std::string_view fact_text,
                                          const TokenSet& speaker_tokens, const TokenSet& referred_names) {
  const Clauses evidence = read_clauses(evidence_text, {}, true);
  const Clauses fact = read_clauses(opening_last(fact_text), speaker_tokens, false);
  const std::string sense = "no_lexical_support";
  const std::string subject = "ungrounded_subject";
  // A clause under a clause-taking verb, a condition or a hearsay adverb is
  // that word's content: the fact keeps the word or says nothing.
  const auto kept = [&](const std::string& e) {
    return std::any_of(fact.tokens.begin(), fact.tokens.end(), [&](const std::string& f) { return agrees(e, f, fact); });
  };
  bool under_another = false;  // the evidence holds a clause the fact keeps the frame of
  for (const std::string& e : evidence.tokens) {
    if (!takes_clause(e) && !hearsay_and_condition_words().contains(e)) continue;
    if (!kept(e)) return sense;
    under_another = true;
  }
  // A clause that times or conditions another ("once the winter ends",
  // "whenever I fly", "as soon as I land", "after the kids left") belongs to
  // the claim wherever it stands: the fact keeps its opening words and every
  // word of it but the pronouns, which agree in person.
  for (std::size_t p = 0; p < evidence.tokens.size(); ++p) {
    const std::size_t length = frame_at(evidence, p);
    if (length == 0) continue;
    under_another = true;
    for (std::size_t k = p; k < evidence.tokens.size(); ++k) {
      const std::string& t = evidence.tokens[k];
      if (k >= p + length && (is_punctuation_token(t) || ends_clause(t))) break;
      const bool pronoun = clause_participant(evidence, t) && !evidence.names.contains(t);
      if (k >= p + length && (!is_tail_content(t) || pronoun)) continue;
      if (!kept(t)) return sense;
    }
    p += length - 1;
  }
  const std::optional<std::size_t> fv = fact_verb(fact);
  if (!fv) return subject;
  const std::optional<ClauseAt> fs = subject_before(fact, *fv);
  if (!fs) return subject;
  const std::vector<std::string> fact_mid = slice(fact, fs->subject + 1, *fv);
  const bool fact_passive = passive_at(fact, *fv);
  const std::string& verb = fact.tokens[*fv];
  const bool verb_is_name = fact.names.contains(verb);
  std::size_t active = 0;
  std::size_t voiced = 0;
  std::optional<std::string> refusal;
  for (std::size_t v = 0; v < evidence.tokens.size(); ++v) {
    const std::string& e = evidence.tokens[v];
    if (verb_is_name ? e != verb : !agrees(e, verb, fact) && !(verb.size() >= 3 && same_word_form(e, verb))) continue;
    const std::optional<ClauseAt> es = subject_before(evidence, v);
    if (!es) continue;
    std::vector<std::string> evidence_mid = reaching_middle(slice(evidence, es->subject + 1, v));
    std::vector<std::string> mid = fact_mid;
    // A name the evidence refers to by a pronoun (a name of the turn before
    // it) is the subject that pronoun stands for.
    const bool covered = std::all_of(fs->who.begin(), fs->who.end(), [&](const std::string& w) {
      if (es->who.contains(w)) return true;
      if (!referred_names.contains(w.substr(1))) return false;
      return std::any_of(es->who.begin(), es->who.end(), [](const std::string& e) {
        return e == "@he" || e == "@she" || e == "@they" || e == "@it";
      });
    });
    if (covered) {
      ++active;
      if (passive_at(evidence, v) != fact_passive) {
        refusal = sense;
        continue;
      }
    } else if (passive_at(evidence, v) != fact_passive) {
      // The same event told in the other voice ("Bob hired me." as "Ann
      // was hired by Bob."): the roles are compared by swaps_roles.
      ++voiced;
      evidence_mid = without_be_forms(std::move(evidence_mid));
      mid = without_be_forms(std::move(mid));
    } else {
      continue;
    }
    if (!same_middle(evidence_mid, mid, fact)) {
      refusal = sense;
      continue;
    }
    // The words the clause stands under, and the words of frequency that
    // open the sentence, stand in the fact too.
    const bool embedded = is_embedded(evidence, es->begin);
    bool frame_kept = true;
    for (std::size_t k = 0; k < es->begin && frame_kept; ++k) {
      const std::string& t = evidence.tokens[k];
      if (clause_participant(evidence, t) && !evidence.names.contains(t)) continue;  // pronouns agree in person
      if ((embedded && is_tail_content(t)) || is_frequency_word(t)) frame_kept = kept(t);
    }
    if (!frame_kept) {
      refusal = sense;
      continue;
    }
    // What the fact says after its verb stands in the same clause of the
    // evidence, not in another clause of the sentence; a fact that keeps
    // the frame a clause stands under may take words from that frame.
    const bool whole = embedded || under_another;
    const std::size_t from = whole ? 0 : clause_begin(evidence, es->begin);
    const std::size_t to = whole ? evidence.tokens.size() : clause_end(evidence, v);
    // Phrases of frequency and amount belong to the claim wherever they
    // stand: the fact holds the clause's phrases, no fewer, no more, none changed.
    std::vector<Phrase> stated = quantity_phrases(evidence, from, es->begin);
    for (Phrase& q : quantity_phrases(evidence, v + 1, to)) stated.push_back(std::move(q));
    std::vector<Phrase> said = quantity_phrases(fact, 0, fs->begin);
    for (Phrase& q : quantity_phrases(fact, *fv + 1, fact.tokens.size())) said.push_back(std::move(q));
    if (!same_phrases(stated, said, fact)) {
      refusal = sense;
      continue;
    }
    for (std::size_t k = *fv + 1; k < fact.tokens.size(); ++k) {
      const std::string& t = fact.tokens[k];
      if (!is_tail_content(t)) continue;
      const std::optional<std::string> who = clause_participant(fact, t);
      if (who && (who->starts_with("@'") || *who == "@" || fs->who.contains(*who))) continue;
      if (who && !fact.names.contains(t)) continue;  // pronouns agree in person, compared above
      bool found = who && es->who.contains(*who);  // the other voice's doer
      for (std::size_t p = from; p < to && !found; ++p) {
        if (p <= es->subject || p >= v) found = agrees(evidence.tokens[p], t, fact);
      }
      if (!found) {
        refusal = sense;
        break;
      }
    }
  }
  if (active == 0 && voiced == 0) return subject;
  return refusal;
}

std::vector<std::string> alpha_words(std::string_view text) { return scan_words(text, false); }
std::vector<std::string> content_words(std::string_view text) { return scan_words(text, true); }

TokenSet cap_tokens(std::string_view text) {
  TokenSet out;
  for (const std::string& t : cap_token_texts(text)) out.insert(py::casefold(t));
  return out;
}

bool predicate_of_another(std::string_view evidence_text, std::string_view fact_text) {
  const Reading evidence = read_words(evidence_text);
  const Reading fact = read_words(opening_last(fact_text));
  const auto anchor = fact_anchor(fact);
  if (!anchor) return false;
  // `another`: someone else is the subject in reach of the predicate.
  // `after_speaker`: an "I" was read, so only a word that opens a clause
  // names another subject. `reported`: another's word of report or belief
  // was read, and what follows is that person's claim.
  bool another = false;
  bool after_speaker = false;
  bool reported = false;
  for (std::size_t i = 0; i < evidence.tokens.size(); ++i) {
    const std::string& token = evidence.tokens[i];
    const std::string& before = i > 0 ? evidence.tokens[i - 1] : token;
    if (states_anchor(evidence, token, anchor->first)) return another;
    if (is_speaker_subject(token)) {
      if (!reported) another = false;
      after_speaker = true;
    } else if (token == "me" && ((i + 1 < evidence.tokens.size() && evidence.tokens[i + 1] == "and") ||
                                 (i > 0 && before == "and"))) {
      // "Me and Omar", "Omar and me": the speaker in a coordinated subject.
      if (!reported) another = false;
      after_speaker = true;
    } else if (token == "me" || token == "myself") {
      continue;
    } else if (evidence.names.contains(token) && !is_function_word(token) && !is_preposition(token) &&
               !(i > 0 && is_preposition(before))) {
      // A capitalised word of grammar that opens the sentence ("In 1998
      // my family ...") names no one, and a name a preposition governs
      // ("In Spain my family ...") is where, not who.
      if (fact.names.contains(token)) return false;  // the fact is about that person
      // "Me and Omar", "I and Omar": a subject beside the speaker's.
      if (i >= 2 && evidence.tokens[i - 1] == "and" &&
          (is_speaker_subject(evidence.tokens[i - 2]) || evidence.tokens[i - 2] == "me")) {
        continue;
      }
      another = true;
    } else if (i >= 2 && before == "and" && is_determiner(token) &&
               (is_speaker_subject(evidence.tokens[i - 2]) || evidence.tokens[i - 2] == "me")) {
      // "Me and my brother", "I and my wife": a relative beside the speaker in one subject.
      continue;
    } else if (after_speaker && opens_subject(token) &&
               (!is_determiner(token) || i == 0 || reports(before) || takes_clause(before) ||
                connectors().contains(before))) {
      // A determiner after the speaker's "I" begins another subject only
      // where a clause can begin ("I think my sister ..."), not in the
      // speaker's own predicate ("I am a nurse", "I did the laundry").
      another = true;
    } else if (after_speaker && ends_clause(token) && !reported) {
      another = false;
    } else if (is_plain_content(evidence, token) && !py::cp_isdecimal(py::utf8::decode(token).front())) {
      // A number is a year, an age or an amount ("In 1998 my family ..."), no subject.
      if (another && reports(token)) reported = true;
      if (!after_speaker) another = true;
    }
  }
  return false;
}

bool swaps_roles(std::string_view evidence_text, std::string_view fact_text, const TokenSet& speaker_tokens) {
  const Reading evidence = read_words(evidence_text);
  const Reading fact = read_words(opening_last(fact_text));
  const auto anchor = fact_anchor(fact);
  if (!anchor) return false;
  const std::optional<std::size_t> at = evidence_anchor(evidence, anchor->first);
  if (!at) return false;
  const std::map<std::string, bool> stated = participant_roles(evidence, *at, {}, true);
  for (const auto& [who, doer] : participant_roles(fact, anchor->second, speaker_tokens, false)) {
    const auto it = stated.find(who);
    if (it != stated.end() && it->second != doer) return true;
  }
  return false;
}

bool keeps_sense(std::string_view evidence_text, std::string_view fact_text) {
  if (qualifier_tokens(evidence_text) != qualifier_tokens(fact_text)) return false;
  if (!sgf::keeps_numbers(fact_text, evidence_text)) return false;  // a number the evidence does not hold
  // A word governed by a marker in one text and standing in the other keeps
  // its side there: "Paris for Rome" from "Rome for Paris" turns it around.
  const Reading evidence = read_words(evidence_text);
  const Reading fact = read_words(fact_text);
  const std::map<std::string, std::string> stated = directions(evidence, true);
  const std::map<std::string, std::string> said = directions(fact, false);
  const auto holds = [](const Reading& r, const std::string& word) {
    return word != "@" && std::find(r.tokens.begin(), r.tokens.end(), word) != r.tokens.end();
  };
  for (const auto& [word, way] : said) {
    const auto it = stated.find(word);
    if (it != stated.end() ? it->second != way : holds(evidence, word)) return false;
  }
  for (const auto& [word, way] : stated) {
    if (!said.contains(word) && holds(fact, word)) return false;
  }
  return true;
}

TokenSet qualifier_tokens(std::string_view text) {
  TokenSet out;
  for (const std::string& token : read_words(text).tokens) {
    for (const auto* table : {&modality_equivalents(), &hedge_equivalents()}) {
      const auto it = table->find(token);
      if (it != table->end()) out.insert(it->second);
    }
    if (token.ends_with("'ll")) out.insert(modality_equivalents().at("will"));
  }
  return out;
}

bool same_word_form(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (a.ends_with("ies") && b.ends_with("y") && a.substr(0, a.size() - 3) == b.substr(0, b.size() - 1)) return true;
  if (!a.starts_with(b)) return false;
  const std::string_view tail = a.substr(b.size());
  return tail.empty() || tail == "s" || tail == "es";
}

TokenSet groundable_cap_tokens(std::string_view text) {
  TokenSet out = cap_tokens(text);
  for (const std::string& word : non_name_caps()) out.erase(word);
  return out;
}

TokenSequence content_sequence(std::string_view text) {
  const TokenSet proper = cap_tokens(text);
  TokenSequence out;
  for (const std::string& word : content_words(text)) {
    const std::string token = py::casefold(word);
    if (content_stopwords().contains(token) || proper.contains(token)) continue;
    out.push_back(mapped_content(token));
  }
  return out;
}

TokenSequence binding_sequence(std::string_view text) {
  const TokenSet proper = groundable_cap_tokens(text);
  TokenSequence out;
  for (const std::string& word : content_words(text)) {
    const std::string token = py::casefold(word);
    if (proper.contains(token)) {
      out.push_back("@" + token);
    } else if (!content_stopwords().contains(token)) {
      out.push_back(mapped_content(token));
    }
  }
  return out;
}

TokenSet modality_tokens(std::string_view text) {
  TokenSet out;
  for (const std::string& word : content_words(text)) {
    const auto it = modality_equivalents().find(py::casefold(word));
    if (it != modality_equivalents().end()) out.insert(it->second);
  }
  return out;
}

bool is_contiguous_subsequence(const TokenSequence& candidate, const TokenSequence& evidence) {
  if (candidate.empty() || evidence.size() < candidate.size()) return false;
  return std::search(evidence.begin(), evidence.end(), candidate.begin(), candidate.end()) != evidence.end();
}

bool is_quote_wrapped(std::string_view text) {
  const std::u32string s = py::utf8::decode(py::strip(text));
  if (s.size() >= 2 && (s.front() == U'\'' || s.front() == U'`') && s.back() == s.front()) return true;
  return !s.empty() && s.front() == U'>';
}

namespace {

// The word lists of this file are made at import, each through the function that
// holds it (see vesk_runtime/process/fork_guard.hpp).
[[maybe_unused]] const bool kWordListsMade = vesk::fork::make_at_import(+[] {
  (void)non_name_caps();
  (void)content_stopwords();
  (void)droppable_evidence_prefix();
  (void)reporting_words();
  (void)content_equivalents();
  (void)modality_equivalents();
  (void)hedge_equivalents();
  (void)preposition_words();
  (void)be_forms();
  (void)clause_taking_words();
  (void)hearsay_and_condition_words();
  (void)connectors();
  (void)auxiliaries();
  (void)irregular_past_forms();
  (void)non_verb_auxiliaries();
  (void)frequency_words();
  (void)quantity_words();
  (void)time_adverbs();
  (void)approximators();
  (void)adverbs_before_verb();
  (void)frame_openers();
  (void)direction_sides();
  (void)middle_words();
  (void)participant_pronouns();
  (void)participant_possessives();
  (void)opening_time_words();
  (void)article_words();
  (void)indefinite_pronouns();
  (void)list_time_words();
  (void)list_time_leads();
  (void)clause_joins();
  (void)embedding_coordinators();
  (void)third_person_forms();
  (void)agreeing_forms();
  (void)determiner_adjectives();
  (void)frame_words();
  (void)frame_words_before_a_clause();
  (void)habitual_times();
  (void)limiting_degrees();
  (void)quantity_units();
  (void)quantity_continuations();
  (void)quantity_rates();
  (void)opening_times();
});

}  // namespace

}  // namespace vesk::clause_reading
