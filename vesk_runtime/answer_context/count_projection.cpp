// Building the count projection: one scored, state-labelled row per
// evidence item, best first, and its stable id.
#include <algorithm>
#include <unordered_map>

#include "vesk_runtime/answer_context/count_tables.hpp"
#include "vesk_runtime/conversation.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::event_count_context {

namespace vp = vesk::py;

namespace {

// Keeps joined fields apart before hashing: without it, "ab" then "c" would give the same material
// as "a" then "bc".
constexpr char kUnitSeparator = '\x1f';

}  // namespace

bool is_count_question(const std::optional<std::string>& question) {
  // An absent question is searched as empty text. The builder dereferences the question once this
  // returns true, so the pattern must not match empty text.
  return tables::count_question_re().search(question ? std::string_view(*question) : std::string_view()).has_value();
}

std::string CountContextProjection::projection_id() const {
  std::string material = policy;
  material.push_back(kUnitSeparator);
  material += question;
  // Record ids go in by rank order, so a reordering changes the id, while a changed score, state
  // or text that leaves the order alone does not.
  for (const auto& row : ranked) {
    material.push_back(kUnitSeparator);
    material += row.evidence.record_id;
  }
  return "vesk-count:" + vp::sha256_hex(material).substr(0, 20);
}

std::optional<CountContextProjection> build_count_context_projection(const std::optional<std::string>& question,
                                                                     const std::vector<CountEvidence>& evidence,
                                                                     std::string_view policy) {
  if (!vesk::conversation::is_member(EVENT_COUNT_POLICIES, policy)) {
    throw vp::ValueError("unknown event count policy " + vp::repr_str(policy));
  }
  if (policy == EVENT_COUNT_POLICY_OFF || !is_count_question(question) || evidence.empty()) return std::nullopt;
  const TermSet question_terms = _content_terms(*question);
  TermSet question_action_terms;
  for (const auto& term : question_terms) {
    if (tables::action_stems().count(term)) question_action_terms.insert(term);
  }

  std::vector<RankedCountEvidence> rows;
  rows.reserve(evidence.size());
  std::int64_t fallback_rank = 0;
  for (const auto& item : evidence) {
    // Advances for items that carry their own rank too, so it stays the 1-based input position: a
    // third item without a rank gets 3.
    ++fallback_rank;
    MemoryParts parts = _split_memory(item.text);
    std::string state = _evidence_state(parts.body, question_terms, question_action_terms);
    // Joining the speaker to the body lets a name in the question count towards both overlap and
    // speaker match.
    const TermSet memory_terms = _content_terms(parts.speaker + " " + parts.body);
    const auto overlap = static_cast<std::int64_t>(tables::shared_count(question_terms, memory_terms));
    const auto speaker_match =
        static_cast<std::int64_t>(tables::shared_count(question_terms, _content_terms(parts.speaker)));
    const std::int64_t original_rank = item.original_rank != 0 ? item.original_rank : fallback_rank;
    // With overlap 3, speaker match 1, state "observed" (4), item score 0.5 and rank 2, the sum is
    // 30 + 8 + 8 + 0.5 - 0.0002 = 46.4998.
    double rank_score = 10.0 * static_cast<double>(overlap) + 8.0 * static_cast<double>(speaker_match);
    // at() throws for a state missing from the table, so a new state from _evidence_state needs an
    // entry there.
    rank_score = rank_score + 2.0 * static_cast<double>(tables::state_priority().at(state));
    rank_score = rank_score + item.score;
    rank_score = rank_score - 0.0001 * static_cast<double>(original_rank);

    // The record id stays out of this material, so items with the same lower-cased speaker, date
    // and term set share a group id even when their word order differs.
    std::string material = vp::lower(parts.speaker);
    material.push_back(kUnitSeparator);
    material += parts.date;
    material.push_back(kUnitSeparator);
    bool first = true;
    for (const auto& term : memory_terms) {  // a std::set: ascending by code point
      if (!first) material.push_back(' ');
      material += term;
      first = false;
    }

    RankedCountEvidence row;
    row.evidence = item;
    // The moves from state and parts must come after the scoring and hashing above, which still
    // read them.
    row.state = std::move(state);
    row.speaker = std::move(parts.speaker);
    row.timestamp = std::move(parts.date);
    row.overlap = overlap;
    row.group_id = vp::sha256_hex(material).substr(0, 12);
    row.rank_score = rank_score;
    rows.push_back(std::move(row));
  }

  // Unlike the score, this ignores the fallback position: a row without a caller rank sorts as
  // 1000000000, behind ordinary ranks.
  auto caller_rank = [](const RankedCountEvidence& r) {
    return r.evidence.original_rank != 0 ? r.evidence.original_rank : std::int64_t{1000000000};
  };
  // Rows tie when their score keys are equal, even if the raw scores differ; rows that also share
  // rank and record id keep input order.
  std::stable_sort(rows.begin(), rows.end(), [&](const RankedCountEvidence& a, const RankedCountEvidence& b) {
    const double x = tables::score_key(a.rank_score), y = tables::score_key(b.rank_score);
    if (x != y) return x > y;
    if (caller_rank(a) != caller_rank(b)) return caller_rank(a) < caller_rank(b);
    return a.evidence.record_id < b.evidence.record_id;
  });
  // Grouping receives the rows already sorted, and the order it returns is the one projection_id()
  // hashes.
  if (policy == EVENT_COUNT_DISTINCT_V2) rows = _group_v2_rows(*question, rows);
  return CountContextProjection{std::string(policy), *question, std::move(rows)};
}

namespace tables {

// The builder doubles these values, so states differ by at most 8 points, less than one
// overlapping term (10).
const std::unordered_map<std::string_view, int>& state_priority() {
  static const std::unordered_map<std::string_view, int> table = {
      {"observed", 4}, {"mixed", 3}, {"mentioned", 3}, {"reference-only", 2}, {"planned", 1}, {"negated", 0}};
  return table;
}
[[maybe_unused]] const bool kStatePriorityMade = vesk::fork::make_at_import<&state_priority>();

// Lookup is exact, so an entry only takes effect in the form _content_terms produces.
const TermSet& action_stems() {
  static const TermSet stems = {"attend", "buy",  "complete", "do",  "enter", "find",        "finish", "get",
                                "go",     "have", "injure",   "join", "make", "meet",        "move",   "own",
                                "participate", "receive", "resume", "see", "take", "visit", "win", "write"};
  return stems;
}
[[maybe_unused]] const bool kActionStemsMade = vesk::fork::make_at_import<&action_stems>();

}  // namespace tables

}  // namespace vesk::event_count_context
