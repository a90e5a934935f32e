// The count projection for counting questions ("how many ...", "number of
// ..."): the records that carry evidence rows from building to rendering,
// the projection's stable id, the count-question test, and every operation
// of the projection (text primitives, evidence states, building, the v2
// intent, row features and same-event grouping, and both renderers). The
// policy names and their set are the retrieval flags' own
// (vesk_runtime/event_count_context.hpp).
//
// All records are immutable values compared field by field; a step that
// changes a row returns a copy. Every function is pure over tables and
// patterns built once at first use; any number of threads may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/event_count_context.hpp"

namespace vesk::event_count_context {

// A set of lower-case terms, ordered by code point.
using TermSet = std::set<std::string>;

// One candidate evidence row as the caller hands it in.
struct CountEvidence {
  std::string record_id;
  std::string text;  // may open with a "[speaker date]" header
  double score = 0.0;
  std::string created_at;
  std::int64_t original_rank = 0;  // 1-based place in the caller's list; 0: none
  friend bool operator==(const CountEvidence&, const CountEvidence&) = default;
};

// One row after classification and scoring.
struct RankedCountEvidence {
  CountEvidence evidence;
  std::string state;
  std::string speaker;
  std::string timestamp;
  std::int64_t overlap = 0;
  std::string group_id;
  double rank_score = 0.0;
  bool eligible = false;
  std::string eligibility_reason = "unclassified";
  std::int64_t ordinal = 0;
  friend bool operator==(const RankedCountEvidence&, const RankedCountEvidence&) = default;
};

struct CountContextProjection {
  std::string policy;
  std::string question;
  std::vector<RankedCountEvidence> ranked;

  // "vesk-count:" + the first 20 hex digits of SHA-256(policy US question
  // {US record_id}) over the rows in order.
  std::string projection_id() const;
  // VESK-COUNT/1, or VESK-COUNT/2 (_render_v2) under EVENT_COUNT_DISTINCT_V2.
  std::string render(std::int64_t max_rows = 48, std::int64_t max_text_chars = 500) const;
  std::string _render_v2(std::int64_t max_rows, std::int64_t max_text_chars) const;
  friend bool operator==(const CountContextProjection&, const CountContextProjection&) = default;
};

// What a v2 counting question asks for.
struct _CountIntent {
  std::string mode;        // "observed", "planned" or "mentioned"
  std::string count_unit;  // "occurrence" or "item-or-event"
  TermSet subject_speakers;
  TermSet action_terms;
  TermSet action_aliases;
  TermSet object_terms;
  std::vector<std::string> object_phrase;
  friend bool operator==(const _CountIntent&, const _CountIntent&) = default;
};

// The v2 judgement of one row.
struct _RowFeatures {
  bool eligible = false;
  std::string reason;
  std::int64_t ordinal = 0;
  bool support = false;
  TermSet anchor_terms;
  friend bool operator==(const _RowFeatures&, const _RowFeatures&) = default;
};

// The speaker, date and body of a memory text.
struct MemoryParts {
  std::string speaker;
  std::string date;
  std::string body;
  friend bool operator==(const MemoryParts&, const MemoryParts&) = default;
};

// ---------------------------------------------------------------------------
// Building

// True when the question holds "how many" or "number of" as words (any case).
bool is_count_question(const std::optional<std::string>& question);

// Nothing under "off", for a question that is no count question, or for no
// evidence; else the ranked projection (grouped under the v2 policy).
// ValueError "unknown event count policy <repr>" for a policy outside the set,
// before anything else.
std::optional<CountContextProjection> build_count_context_projection(const std::optional<std::string>& question,
                                                                     const std::vector<CountEvidence>& evidence,
                                                                     std::string_view policy = EVENT_COUNT_POLICY_OFF);

// ---------------------------------------------------------------------------
// Text primitives

std::string _one_line(std::string_view text);
// The header "[speaker date]" is read with the speaker's whole name where
// the text after it reads as a time: the turn prefix's ISO and clock forms
// ("[Ann Lee 2023-05-01]") and dates such as "2 May 2023" ("[Ann Lee 2 May
// 2023]"). A bracket without any digit holds a speaker alone ("[Ann Lee]":
// speaker "Ann Lee", no date). Any other header is read by the plain header
// pattern (first word the speaker, the rest the date).
MemoryParts _split_memory(std::string_view text);
std::string _stem(std::string_view token);
TermSet _content_terms(std::string_view text);
std::string _normalize_name(std::string_view value);
// The form in which counts compare a speaker's name with another name or a
// question's word: a name with an apostrophe or hyphen joint ("D'Arcy",
// "O'Neil", "Anne-Marie") keeps its joints, folded for case and NFC with every
// apostrophe as "'", so D'Arcy is not Darcy; any other name is its
// _normalize_name form.
std::string _count_name(std::string_view value);
bool _names_match(std::string_view left, std::string_view right);
bool _contains_subsequence(const std::vector<std::string>& haystack, const std::vector<std::string>& needle);

// ---------------------------------------------------------------------------
// Evidence states

std::vector<std::string> _relevant_clauses(std::string_view body, const TermSet& question_terms,
                                           const TermSet& question_action_terms);
std::string _clause_state(std::string_view body);
// The state of a clause read for a question: as above, except that a
// negation counts only when it stands one to three tokens before one of the
// question's terms (stems of _stem), so "I went hiking, which was not easy"
// stays observed. Without terms, the one-argument state.
std::string _clause_state(std::string_view body, const TermSet& question_terms);
std::string _evidence_state(std::string_view body, const TermSet& question_terms = {},
                            const TermSet& question_action_terms = {});

// ---------------------------------------------------------------------------
// v2

std::string _stem_v2(std::string_view token);
TermSet _content_terms_v2(std::string_view text);
bool _target_is_negated(std::string_view clause, const TermSet& action_aliases);
// As above, reading the counted object too: a phrase (the part of the
// clause between commas, semicolons, colons, brackets or dashes) that
// denies an action without naming the object does not undo another phrase
// that reports the action on the object.
bool _target_is_negated(std::string_view clause, const TermSet& action_aliases, const TermSet& object_terms);
using TokenTest = std::function<bool(const std::string&)>;
// Whether a negation of the shared vocabulary (vesk_runtime/negation: "not",
// "never", "neither", "nor", "cannot", "nobody", the "n't" contractions with
// any apostrophe or none, and the phrases "no longer", "no one", "none of
// us") stands one to three tokens before a token that `is_target` accepts
// (tokens lower-cased, apostrophes folded), within one phrase of the clause.
// A negation that ends its phrase also reaches across the break after it:
// past intensifiers and at most one short aside to the first word that
// follows ("I never, ever went", "I did not, as it happens, go"), unless it
// closes an alternative ("Believe it or not, I went"). A phrase denied so
// counts unless
// it names no object (`is_object`) while another, undenied phrase names both
// an action (`is_action`) and an object. "can't wait" is eagerness, not a
// negation. Either of is_action and is_object may be empty (never true).
bool _negation_before(std::string_view clause, const TokenTest& is_target, const TokenTest& is_action,
                      const TokenTest& is_object);
_CountIntent _count_intent(std::string_view question, const std::vector<RankedCountEvidence>& ranked);
_RowFeatures _v2_row_features(const RankedCountEvidence& row, const _CountIntent& intent);
// ValueError when the two member lists differ in length and the walk runs
// past the shorter one.
bool _same_v2_event(const RankedCountEvidence& row, const _RowFeatures& feature,
                    const std::vector<RankedCountEvidence>& members, const std::vector<_RowFeatures>& member_features,
                    const _CountIntent& intent);
// The order in which the grouping places rows (indices into `ranked`): by
// parsed time (rows whose time parses first), then by time text ("9999" for
// a row without one), then by caller rank (none last) and record id.
std::vector<std::size_t> _v2_chronology(const std::vector<RankedCountEvidence>& ranked);
std::vector<RankedCountEvidence> _group_v2_rows(std::string_view question,
                                                const std::vector<RankedCountEvidence>& ranked);
// (group id, members in input order), groups with an eligible row first,
// then by best rank score, then by first appearance.
std::vector<std::pair<std::string, std::vector<RankedCountEvidence>>> _ordered_groups(
    const std::vector<RankedCountEvidence>& ranked);

// The parsed instant of a row time, in microseconds (UTC for a time with an
// offset), for the chronology of the same-event grouping: ISO dates and
// date-times, "1:56 pm on 8 May, 2023" and "8 May 2023". Nothing for any
// other text.
std::optional<std::int64_t> _parse_row_time(std::string_view text);

}  // namespace vesk::event_count_context
