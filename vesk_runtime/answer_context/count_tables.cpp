// The shared tables and patterns of the count projection.
#include "vesk_runtime/answer_context/count_tables.hpp"

#include <cmath>
#include <limits>

#include "vesk_runtime/negation.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/apostrophes.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::event_count_context::tables {

namespace vp = vesk::py;

// Holds the patterns and word lists that the count steps share, with small helpers that cut text
// into tokens and clauses and supply sort keys. Each table is a static inside its accessor, so it
// is built once and can be reached from another file's initialisers whatever their order. A
// constant beside each accessor hands it to the fork guard's make_at_import. The helpers read text
// as given; folding case or apostrophes is up to the caller.
const vp::Regex& count_question_re() {
  static const vp::Regex re(R"(\b(?:how many(?:\s+times)?|number of)\b)", vp::RE_IGNORECASE);
  return re;
}
// Nothing reads the value; the constant exists for the call in its initialiser, hence
// maybe_unused.
[[maybe_unused]] const bool kCountQuestionReMade = vesk::fork::make_at_import<&count_question_re>();

// Apostrophes and hyphens count only between letters or digits: "can't" and "well-known" are
// single tokens, while "dogs'" gives "dogs". Only the straight apostrophe joins, so curly ones
// must be folded beforehand.
const vp::Regex& token_re() {
  static const vp::Regex re(R"([A-Za-z0-9]+(?:['-][A-Za-z0-9]+)*)");
  return re;
}
[[maybe_unused]] const bool kTokenReMade = vesk::fork::make_at_import<&token_re>();

const vp::Regex& name_token_re() {
  static const vp::Regex re(vp::name_pattern(R"([A-Za-z0-9]+(?:['-][A-Za-z0-9]+)*)"));
  return re;
}
[[maybe_unused]] const bool kNameTokenReMade = vesk::fork::make_at_import<&name_token_re>();

const vp::Regex& negated_re() {
  // The words of the shared negation vocabulary, each contraction written
  // with any apostrophe form or none, and its phrases ("no longer", "no
  // one", "none of us"); the determiner "no"
  // alone denies a noun, not an action. "can't wait" is eagerness for a
  // plan, not a denial. Which action a negation denies is for the callers
  // to decide.
  static const vp::Regex re = [] {
    std::string q = "['";
    for (std::string_view form : vp::APOSTROPHE_FORMS) q += std::string(form);
    q += "]";
    std::string pattern = "\\b(?:";
    // Phrases go into the pattern as they are, so a regex metacharacter in the vocabulary would
    // act as one.
    for (const std::string& phrase : vesk::negation::negation_phrases()) pattern += phrase + "|";
    for (const std::string& word : vesk::negation::negation_words()) {
      if (vesk::negation::is_bare_no(word)) continue;
      std::string alternative;
      // Only the apostrophe is rewritten, into the class of all its forms; other characters are
      // copied unescaped.
      for (char c : word) alternative += c == '\'' ? q : std::string(1, c);
      // The lookahead belongs to these words alone: "can't wait" is passed over, "can't go" still
      // matches, and the word boundary lets "can't waitress" match too.
      if (word == "can't" || word == "cant" || word == "cannot") alternative += "(?! wait\\b)";
      pattern += alternative + "|";
    }
    // Drops the trailing "|". Left in, it would add an empty alternative that matches at any word
    // boundary. This relies on at least one alternative having been added.
    pattern.pop_back();
    pattern += ")\\b";
    return vp::Regex(pattern, vp::RE_IGNORECASE);
  }();
  return re;
}
[[maybe_unused]] const bool kNegatedReMade = vesk::fork::make_at_import<&negated_re>();

const vp::Regex& clause_split_re() {
  static const vp::Regex re(R"((?<=[.!?;])\s+|\s+(?:although|but|however|while)\s+)", vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kClauseSplitReMade = vesk::fork::make_at_import<&clause_split_re>();

// Counts "can't wait" as a sign of a plan, the same phrase that negated_re refuses to read as a
// denial; the two should be changed together.
const vp::Regex& plan_intent_re() {
  static const vp::Regex re(
      R"(\b(?:plan(?:s|ned|ning)?|intend(?:s|ed)?|schedule(?:d)?|down for|can't wait|cannot wait|let's|should join|pick a date|does \w+day sound good|gonna|going to|next (?:week|month|year))\b)",
      vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kPlanIntentReMade = vesk::fork::make_at_import<&plan_intent_re>();

// Narrower than count_question_re: "how many trails" is a count question but not one about
// repetition.
const vp::Regex& repetition_re() {
  static const vp::Regex re(R"(\bhow many\s+times\b)", vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kRepetitionReMade = vesk::fork::make_at_import<&repetition_re>();

// The views point at string literals, which live as long as the program. An entry built from a
// temporary string would dangle.
const std::unordered_set<std::string_view>& stopwords() {
  static const std::unordered_set<std::string_view> words = {
      "a",   "an",   "and",  "are",  "as",   "at",    "be",    "been",  "did",  "do",
      "does", "for", "had",  "has",  "have", "her",   "his",   "how",   "in",   "is",
      "it",  "many", "of",   "on",   "or",   "the",   "their", "them",  "they", "times",
      "to",  "was",  "were", "what", "when", "which", "who",   "with"};
  return words;
}
[[maybe_unused]] const bool kStopwordsMade = vesk::fork::make_at_import<&stopwords>();

const std::unordered_set<std::string_view>& generic_terms() {
  static const std::unordered_set<std::string_view> words = {"again", "another", "ever", "many", "more",
                                                              "new",   "number",  "some", "time", "together"};
  return words;
}
[[maybe_unused]] const bool kGenericTermsMade = vesk::fork::make_at_import<&generic_terms>();

// The second policy's stemmer copies these entries over its own, so a change here alters both
// tables and wins where they disagree.
const std::unordered_map<std::string_view, std::string_view>& irregular_stems() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"bought", "buy"}, {"made", "make"}, {"took", "take"},   {"did", "do"},      {"met", "meet"},
      {"went", "go"},    {"found", "find"}, {"owned", "own"},  {"won", "win"},     {"got", "get"},
      {"saw", "see"},    {"wrote", "write"}, {"had", "have"},  {"taken", "take"},  {"written", "write"}};
  return table;
}
[[maybe_unused]] const bool kIrregularStemsMade = vesk::fork::make_at_import<&irregular_stems>();

// Stores accessors rather than the patterns themselves, so building the list does not build them,
// including those defined in other files.
const std::vector<NamedPattern>& published_patterns() {
  static const std::vector<NamedPattern> patterns = {
      {"_COUNT_QUESTION_RE", &count_question_re}, {"_HEADER_RE", &header_re},
      {"_TOKEN_RE", &token_re},                   {"_NEGATED_RE", &negated_re},
      {"_PLANNED_RE", &planned_re},               {"_OBSERVED_RE", &observed_re},
      {"_REFERENCE_LEAD_RE", &reference_lead_re}, {"_CLAUSE_SPLIT_RE", &clause_split_re},
      {"_ITEM_OBJECT_RE", &item_object_re},       {"_PLAN_INTENT_RE", &plan_intent_re},
      {"_MENTION_INTENT_RE", &mention_intent_re}, {"_JOINT_PLAN_RE", &joint_plan_re},
  };
  return patterns;
}
[[maybe_unused]] const bool kPublishedPatternsMade = vesk::fork::make_at_import<&published_patterns>();

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& m : token_re().finditer(text)) out.push_back(m.group_or_empty());
  return out;
}

std::vector<std::string> name_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& m : name_token_re().finditer(text)) out.push_back(m.group_or_empty());
  return out;
}

std::vector<std::string> clauses(std::string_view body) {
  std::vector<std::string> out;
  for (const auto& piece : clause_split_re().split(body)) {
    // A piece is an optional value and must be tested before it is read.
    if (!piece) continue;
    std::string trimmed = vp::strip(*piece);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// Each term of the first set adds 0 or 1: {hike, trail} against {trail, lake} gives 1.
std::size_t shared_count(const TermSet& a, const TermSet& b) {
  std::size_t n = 0;
  for (const auto& t : a) n += b.count(t);
  return n;
}

// NaN and a true negative infinity share a key, so rows with either tie and fall to the next
// criterion.
double score_key(double score) noexcept {
  return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score;
}

// Returns a reference into the row, valid only while the row lives. It is empty when both times
// are, which the group renderer checks for.
const std::string& row_time(const RankedCountEvidence& row) {
  return row.timestamp.empty() ? row.evidence.created_at : row.timestamp;
}

}  // namespace vesk::event_count_context::tables
