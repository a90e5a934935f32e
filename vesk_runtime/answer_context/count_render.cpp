// The two text forms of a count projection: VESK-COUNT/1 (ranked candidate
// rows) and VESK-COUNT/2 (same-event groups with their members).
#include <algorithm>
#include <set>

#include "vesk_runtime/answer_context/count_tables.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::event_count_context {

namespace vp = vesk::py;
using vp::Value;

namespace {

// Writes a count projection as line-based text: one header line of counts, one method line telling
// the reader how to count, then records whose last field is a JSON object. The public entry picks
// the form by policy; the first form lists rows one by one, the second nests them under groups.
// Both walk the ranked rows in the order they already have and fill up to the row limit from the
// front. Header totals are taken from all rows, so a reader can see from them how much the limit
// left out.
constexpr std::string_view kMethodV1 =
    "METHOD|Count distinct qualifying occurrences or items, not message mentions. Merge rows that describe the same "
    "occurrence or item. Do not count planned, hypothetical, negated, or reference-only rows unless another observed "
    "row establishes the occurrence or item. A mixed row contains multiple relevant clauses and requires "
    "clause-level inspection. Preserve separate rows only when the evidence supports separate occurrences or items.";

constexpr std::string_view kMethodV2 =
    "METHOD|Determine which GROUP records qualify from the question and MEMBER evidence, then count qualifying GROUP "
    "records, not MEMBER records. All members of one group describe the same occurrence or item. direct_match and "
    "ordinal_hint_max are prioritization hints, not an answer or durable truth. Inspect MEMBER text when a group is "
    "mixed or supporting dialogue establishes identity. Plans count only when the question asks about plans; "
    "mentions count only when the question asks about mentions.";

// The text of a payload: one line, cut to `limit` code points.
std::string payload_text(std::string_view text, std::int64_t limit) {
  // Flattening comes before the cut, so the limit counts code points of the flattened line.
  // Callers clamp the limit to zero or more first.
  return vp::cp_slice(_one_line(text), 0, limit);
}

// A std::set iterates in sorted order without duplicates, so the same members give the same array
// whatever order they arrived in. An empty set gives an empty array, not a null.
Value string_list(const std::set<std::string>& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

// A row limit of zero or less still yields the header and method lines. A text limit of zero or
// less keeps the records but empties their text.
std::string CountContextProjection::render(std::int64_t max_rows, std::int64_t max_text_chars) const {
  if (policy == EVENT_COUNT_DISTINCT_V2) return _render_v2(max_rows, max_text_chars);
  // The clamp must come before the cast: -1 as a size_t would be huge and would let every row
  // through. With 5 ranked rows and a limit of 3, written is 3 and truncated is true.
  const std::size_t written = std::min<std::size_t>(ranked.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, max_rows)));
  const std::int64_t text_limit = std::max<std::int64_t>(0, max_text_chars);
  std::string out = "VESK-COUNT/1|operation=distinct-occurrence-or-item-count|candidate_count=" +
                    std::to_string(ranked.size()) + "|rendered_candidate_count=" + std::to_string(written) +
                    "|truncated=" + boolean(written < ranked.size());
  out += "\n";
  out += kMethodV1;
  for (std::size_t i = 0; i < written; ++i) {
    const RankedCountEvidence& row = ranked[i];
    Value payload = Value::object();
    payload["group"] = row.group_id;
    payload["overlap"] = row.overlap;
    payload["raw_id"] = row.evidence.record_id;
    payload["speaker"] = row.speaker;
    payload["state"] = row.state;
    payload["text"] = payload_text(row.evidence.text, text_limit);
    payload["timestamp"] = tables::row_time(row);
    out += "\nCANDIDATE|" + std::to_string(i + 1) + "|" + vp::compact_sorted_utf8_json(payload);
  }
  return out;
}

// The row limit is spent on members, not groups. With groups of 3 and 4 members and a limit of 5,
// the first shows 3, the second shows 2 of its 4, and later groups are left out.
std::string CountContextProjection::_render_v2(std::int64_t max_rows, std::int64_t max_text_chars) const {
  // Must stay alive until the text is built, because the Rendered entries point at ids and members
  // inside it.
  const auto groups = _ordered_groups(ranked);
  struct Rendered {
    const std::string* id;
    std::vector<const RankedCountEvidence*> shown;
    std::size_t total;
  };
  std::vector<Rendered> rendered;
  std::int64_t remaining = std::max<std::int64_t>(0, max_rows);
  for (const auto& [id, members] : groups) {
    // Stopping here keeps a group with no shown members out of the list; the representative search
    // below takes the front of a list that must not be empty.
    if (remaining <= 0) break;
    Rendered r{&id, {}, members.size()};
    const std::size_t take = std::min<std::size_t>(members.size(), static_cast<std::size_t>(remaining));
    for (std::size_t i = 0; i < take; ++i) r.shown.push_back(&members[i]);
    remaining -= static_cast<std::int64_t>(take);
    rendered.push_back(std::move(r));
  }
  const std::int64_t text_limit = std::max<std::int64_t>(0, max_text_chars);

  const std::string count_unit = tables::repetition_re().search(question) ? "occurrence" : "item-or-event";
  std::size_t direct_groups = 0;
  // Counts over all groups, shown or not, so the row limit does not change the figure. A group
  // adds one however many of its members are eligible.
  for (const auto& group : groups) {
    direct_groups += std::any_of(group.second.begin(), group.second.end(),
                                 [](const RankedCountEvidence& r) { return r.eligible; });
  }
  std::int64_t ordinal_max = 0;
  for (const auto& row : ranked) ordinal_max = std::max(ordinal_max, row.ordinal);
  std::size_t member_count = 0;
  for (const auto& r : rendered) member_count += r.shown.size();
  const bool truncated = member_count < ranked.size() || rendered.size() < groups.size();

  std::string out = "VESK-COUNT/2|operation=explicit-same-event-grouping|count_unit=" + count_unit +
                    "|candidate_count=" + std::to_string(ranked.size()) +
                    "|event_group_count=" + std::to_string(groups.size()) +
                    "|direct_match_group_count=" + std::to_string(direct_groups) +
                    "|ordinal_hint_max=" + std::to_string(ordinal_max) +
                    "|rendered_group_count=" + std::to_string(rendered.size()) +
                    "|rendered_member_count=" + std::to_string(member_count) + "|truncated=" + boolean(truncated);
  out += "\n";
  out += kMethodV2;

  std::size_t group_index = 0;
  for (const auto& group : rendered) {
    ++group_index;
    // Drawn from the shown members alone, so the representative and its reason always belong to a
    // MEMBER line the reader can see.
    std::vector<const RankedCountEvidence*> eligible;
    for (const auto* m : group.shown) {
      if (m->eligible) eligible.push_back(m);
    }
    // Eligible members take precedence; a group without any falls back to all its shown members,
    // so there is still a text to represent it.
    const auto& pool = eligible.empty() ? group.shown : eligible;
    const RankedCountEvidence* representative = pool.front();
    // Overlap decides first, then score, then the lower original rank. Overlap 2 with score 0.4
    // beats overlap 1 with score 0.9. A full tie keeps the earlier member.
    for (const auto* m : pool) {
      const auto& best = *representative;
      // A raw NaN would differ from every score yet never compare greater, so a NaN row standing
      // first could not be displaced on score. The key makes it the lowest instead.
      const double score = tables::score_key(m->rank_score), best_score = tables::score_key(best.rank_score);
      const bool better = m->overlap != best.overlap ? m->overlap > best.overlap
                          : score != best_score      ? score > best_score
                                                     : m->evidence.original_rank < best.evidence.original_rank;
      if (better) representative = m;
    }
    std::int64_t ordinal = 0;
    Value raw_ids = Value::array();
    std::set<std::string> speakers, states, timestamps;
    for (const auto* m : group.shown) {
      ordinal = std::max(ordinal, m->ordinal);
      // Ids keep the order of the MEMBER lines, while speakers, states and timestamps pass through
      // sets and come out sorted and unique.
      raw_ids.push_back(m->evidence.record_id);
      if (!m->speaker.empty()) speakers.insert(m->speaker);
      states.insert(m->state);
      if (!tables::row_time(*m).empty()) timestamps.insert(tables::row_time(*m));
    }
    Value payload = Value::object();
    payload["direct_match"] = !eligible.empty();
    payload["group"] = *group.id;
    // The full size of the group, not the number shown: 4 members with 2 shown give member_count
    // 4, two raw_ids and members_truncated true.
    payload["member_count"] = static_cast<std::int64_t>(group.total);
    payload["members_truncated"] = group.shown.size() < group.total;
    payload["ordinal"] = ordinal;
    payload["raw_ids"] = std::move(raw_ids);
    payload["reason"] = eligible.empty() ? std::string("support-or-distractor") : representative->eligibility_reason;
    payload["representative"] = payload_text(representative->evidence.text, text_limit);
    payload["speakers"] = string_list(speakers);
    payload["states"] = string_list(states);
    payload["timestamps"] = string_list(timestamps);
    out += "\nGROUP|" + std::to_string(group_index) + "|" + vp::compact_sorted_utf8_json(payload);

    std::size_t member_index = 0;
    for (const auto* m : group.shown) {
      ++member_index;
      Value member = Value::object();
      member["direct_match"] = m->eligible;
      member["raw_id"] = m->evidence.record_id;
      member["speaker"] = m->speaker;
      member["state"] = m->state;
      member["text"] = payload_text(m->evidence.text, text_limit);
      member["timestamp"] = tables::row_time(*m);
      // The label joins both indexes, each counted from 1, so the first member of the second group
      // is "2.1".
      out += "\nMEMBER|" + std::to_string(group_index) + "." + std::to_string(member_index) + "|" +
             vp::compact_sorted_utf8_json(member);
    }
  }
  return out;
}

}  // namespace vesk::event_count_context
