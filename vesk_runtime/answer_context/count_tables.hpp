// The word tables and regular expressions that several steps of the count
// projection read. Built once at first use, read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/answer_context/count_records.hpp"
#include "vesk_runtime/py/regex.hpp"

namespace vesk::event_count_context::tables {

const vesk::py::Regex& count_question_re();
const vesk::py::Regex& token_re();
// The tokens of token_re with the letters of every alphabet
// (py::name_pattern): how a question is read for the speakers it names, so
// "Zoë" is one word, not "Zo".
const vesk::py::Regex& name_token_re();
// Negations of an action: every word of the shared negation vocabulary but
// the determiner "no", each contraction with any apostrophe form or none,
// and the vocabulary's phrases ("no longer", "no one", "none of us"); "can't
// wait" and "cannot wait" do not match.
const vesk::py::Regex& negated_re();
const vesk::py::Regex& clause_split_re();
const vesk::py::Regex& plan_intent_re();
// "\bhow many\s+times\b", case-insensitive.
const vesk::py::Regex& repetition_re();

// The expressions of evidence states, of the memory header and of the v2
// intent and row features.
const vesk::py::Regex& planned_re();
const vesk::py::Regex& observed_re();
const vesk::py::Regex& reference_lead_re();
const vesk::py::Regex& header_re();
const vesk::py::Regex& item_object_re();
const vesk::py::Regex& mention_intent_re();
const vesk::py::Regex& joint_plan_re();

// Every expression above by the name the host module gives it.
struct NamedPattern {
  std::string_view name;
  const vesk::py::Regex& (*regex)();
};
const std::vector<NamedPattern>& published_patterns();

const std::unordered_set<std::string_view>& stopwords();
const std::unordered_set<std::string_view>& generic_terms();
const std::unordered_map<std::string_view, std::string_view>& irregular_stems();
// Evidence state -> priority in the rank score.
const std::unordered_map<std::string_view, int>& state_priority();
// The stems a question's terms count as actions by.
const TermSet& action_stems();
// Canonical action -> the stems that count as the same action.
const std::map<std::string, TermSet>& action_aliases_table();
// "first" 1 ... "tenth" 10.
const std::unordered_map<std::string_view, std::int64_t>& ordinal_words();

// Every match of the token pattern in `text`, left to right.
std::vector<std::string> tokens(std::string_view text);
std::vector<std::string> name_tokens(std::string_view text);
// The clauses of a body: split at the clause separators, trimmed, empty
// pieces dropped.
std::vector<std::string> clauses(std::string_view body);

// How many members of `a` are also in `b`.
std::size_t shared_count(const TermSet& a, const TermSet& b);
// A row's time: its header date, else its evidence's creation time.
const std::string& row_time(const RankedCountEvidence& row);

// A rank score as a sort key: a NaN score (a caller's NaN) counts as the
// lowest of all, so that orders stay total and rows with it come last.
double score_key(double score) noexcept;

inline bool contains(const std::unordered_set<std::string_view>& set, std::string_view word) {
  return set.count(word) != 0;
}

}  // namespace vesk::event_count_context::tables
