// Span grounding rules of claim extraction. Character-level rules work on the
// decoded code points, so every offset is a code-point offset; the pattern
// rules go through the shared Python-pattern engine, which reports code-point
// offsets too.
//
// Order of the coherence test (the first failing test refuses):
//   1. window: 0 <= evidence_start <= subject.start, obj.end <= resolved_end <= len
//   2. allowed prefix end, when given, lies in [evidence_start, subject.start]
//   3. no "?" anywhere in the evidence window
//   4. the subject does not start inside a quotation (scanned from offset 0)
//   5. each of subject, relation, object is safe on its own
//   6. only white space between the clause start and the subject
//   7. with the complete-clause rule, only white space and ".!?" after the object
//   8. ordered, gap-free spans: no clause boundary from the subject end to the
//      object start, white-space gaps only, and no quotation mark there
#include "vesk_runtime/nl_extract.hpp"

#include <algorithm>
#include <array>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::nl_extract {
namespace {

namespace py = vesk::py;

// The position of a pair in this table is its identity: opener_index and closer_index both return
// it, and inside_quotes counts the depth of each pair in the slot of that number. The depth array
// takes its size from the table, so a new pair needs no other change there.
constexpr const auto& kPairedQuotes = PAIRED_QUOTES;

// Gives the slot of the pair that `c` opens, or -1. The first pair with that opener wins, so two
// pairs sharing an opener would be counted as one.
int opener_index(char32_t c) {
  for (std::size_t i = 0; i < kPairedQuotes.size(); ++i) {
    if (kPairedQuotes[i].first == c) return static_cast<int>(i);
  }
  return -1;
}

int closer_index(char32_t c) {
  for (std::size_t i = 0; i < kPairedQuotes.size(); ++i) {
    if (kPairedQuotes[i].second == c) return static_cast<int>(i);
  }
  return -1;
}

// The end of the run that starts at `index` with an apostrophe or a backtick:
// an apostrophe stands alone, a backtick takes the backticks that directly
// follow it, up to `bound`.
long long symmetric_run_end(std::u32string_view text, long long index, long long bound) {
  // The character at `index` is read without a check, so `index` must lie inside the text and
  // `bound` must not exceed its length. For "```x" from index 0 the result is 3 with bound 4, but
  // 2 with bound 2.
  long long run_end = index + 1;
  if (text[static_cast<std::size_t>(index)] == U'`') {
    while (run_end < bound && text[static_cast<std::size_t>(run_end)] == U'`') ++run_end;
  }
  return run_end;
}

bool is_terminal_punctuation(char32_t c) { return TERMINAL_PUNCTUATION.find(c) != std::u32string_view::npos; }

// The pattern is compiled on the first call and shared afterwards; C++ makes the initialisation of
// a local static happen once even when several threads arrive together.
const py::Regex& clause_boundary() {
  static const py::Regex re{std::string(CLAUSE_BOUNDARY_PATTERN), py::RE_IGNORECASE};
  return re;
}
// The constant exists for the effect of its initialiser, which runs when the namespace-scope
// objects are set up. Nothing reads its value, hence the attribute.
[[maybe_unused]] const bool kClauseBoundaryMade = vesk::fork::make_at_import<&clause_boundary>();

const py::Regex& unsafe_subject_prefix() {
  static const py::Regex re{std::string(UNSAFE_SUBJECT_PREFIX_PATTERN), py::RE_IGNORECASE};
  return re;
}
[[maybe_unused]] const bool kUnsafeSubjectPrefixMade = vesk::fork::make_at_import<&unsafe_subject_prefix>();

// An empty range gives true, and so does a reversed one, because the loop never runs. Callers must
// therefore compare the offsets themselves where the order matters. `to` must not exceed the size
// of `s`.
bool all_space(std::u32string_view s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!py::is_space(s[i])) return false;
  }
  return true;
}

// s[from:to] for offsets already known to satisfy 0 <= from, to <= size;
// an empty result when from >= to.
std::u32string_view cp_range(std::u32string_view s, long long from, long long to) {
  // Without this test a negative length would turn into a huge unsigned count, and the slice would
  // run on to the end of the text.
  if (from >= to) return {};
  return s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

// The pattern engine takes UTF-8, so the decoded slice is encoded again. Only the presence of a
// match is used, which is why offsets relative to the slice do no harm.
bool has_boundary(std::u32string_view s) {
  return clause_boundary().search(py::utf8::encode(s)).has_value();
}

}  // namespace

// Looks at the two characters just outside [start, end) and is true when both are alphanumeric. In
// "don't" the range 3 to 4 has "n" before it and "t" after it, so the apostrophe belongs to the
// word. In "dogs' bowl" the range 4 to 5 is followed by a blank, so it does not.
bool word_internal_delimiter(std::u32string_view text, long long start, long long end) {
  const long long len = static_cast<long long>(text.size());
  if (start <= 0 || start > len) return false;
  // A mark that touches the end of the text has no right neighbour and never counts as inside a
  // word; the test also keeps the read below within the text.
  if (end < 0 || end >= len) return false;
  return py::cp_isalnum(text[static_cast<std::size_t>(start - 1)]) &&
         py::cp_isalnum(text[static_cast<std::size_t>(end)]);
}

bool word_internal_delimiter(std::string_view text, long long start, long long end) {
  return word_internal_delimiter(py::utf8::decode(text), start, end);
}

// Reports the first quotation mark in [start, end), with the range cut to the text. Neighbours are
// looked up in the whole text, so a mark at the edge of the range is still judged by what really
// stands beside it. "it's" gives false; "the 'old' mill" gives true at offset 4, where a blank
// precedes the mark.
bool has_quote_delimiter(std::u32string_view text, long long start, long long end) {
  const long long len = static_cast<long long>(text.size());
  long long index = start > 0 ? start : 0;
  const long long bound = end < len ? end : len;
  while (index < bound) {
    const char32_t c = text[static_cast<std::size_t>(index)];
    // The curly apostrophe has to be cleared before the pair tables are asked, since the same
    // character can close a quotation. Tested later, "Zoë’s" would count as holding a quote.
    if (c == U'\u2019' && word_internal_delimiter(text, index, index + 1)) {
      ++index;
      continue;
    }
    if (opener_index(c) >= 0 || closer_index(c) >= 0 || c == U'"') return true;
    if (c == U'\'' || c == U'`') {
      // A run of backticks is judged as one mark by the characters around the whole run. If
      // `bound` cuts the run short, the next character is another backtick, which is not
      // alphanumeric, so the run counts as a quote.
      const long long run_end = symmetric_run_end(text, index, bound);
      if (!word_internal_delimiter(text, index, run_end)) return true;
      // Steps to the last character of the run, so that the common increment below lands just past
      // it.
      index = run_end - 1;
    }
    ++index;
  }
  return false;
}

bool has_quote_delimiter(std::string_view text, long long start, long long end) {
  return has_quote_delimiter(py::utf8::decode(text), start, end);
}

bool whitespace_only(std::string_view value) {
  const std::u32string s = py::utf8::decode(value);
  return all_space(s, 0, s.size());
}

// White space and terminal marks may come in any order and number, and an empty value passes too:
// an object that ends the text has nothing after it to object to.
bool terminal_suffix_only(std::string_view value) {
  for (char32_t c : py::utf8::decode(value)) {
    if (!py::is_space(c) && !is_terminal_punctuation(c)) return false;
  }
  return true;
}

// Finds where the words of `value` stand in `source`, ignoring case and the amount of white space
// between them. "pottery class" becomes the body "pottery\s+class", so it also matches across a
// line break. The spans hold the source's own spelling, not that of `value`, come in source order
// and do not overlap, because each search resumes at the end of the last match.
std::vector<GroundedSpan> contiguous_source_spans(std::string_view value, std::string_view source,
                                                  std::string_view field, long long max_matches) {
  std::vector<GroundedSpan> spans;
  const std::string candidate = py::strip(value);
  if (candidate.empty()) return spans;
  std::vector<std::string> parts = py::split_whitespace(candidate);
  // Each word is escaped before the joining, so that "C++" is matched literally while the "\s+"
  // put between the words stays a pattern.
  for (std::string& part : parts) part = py::regex_escape(part);
  const std::string pattern = py::replace(BOUNDARY_TEMPLATE, "{body}", py::join("\\s+", parts));
  const py::Regex re(pattern, py::RE_IGNORECASE);
  long long pos = 0;
  const long long source_len = static_cast<long long>(py::cp_len(source));
  while (pos <= source_len) {
    std::optional<py::Match> m = re.search(source, pos);
    if (!m) break;
    spans.push_back(GroundedSpan{std::string(field), m->group_or_empty(0), m->start(), m->end()});
    // The limit is tested after the span is stored, so the match that reaches it is kept.
    if (static_cast<long long>(spans.size()) >= max_matches) break;
    // A match always holds at least one character of the trimmed value.
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
  }
  return spans;
}

std::optional<GroundedSpan> contiguous_source_span(std::string_view value, std::string_view source,
                                                   std::string_view field) {
  // Only the leftmost occurrence is returned. Required claim parts do not go through here, since
  // for them a later occurrence may be the one that fits.
  std::vector<GroundedSpan> spans = contiguous_source_spans(value, source, field, kMaxSpanMatches);
  if (spans.empty()) return std::nullopt;
  return std::move(spans.front());
}

// Returns the stretch between the last boundary that ends at or before the subject and the first
// that starts at or after the object's end. With boundaries at 10 to 11 and 30 to 31, a subject
// starting at 12 and an object ending at 28, the window is 11 to 30. Boundaries in between move
// neither edge, and with none outside the window is the whole source.
std::pair<long long, long long> clause_window(std::string_view source, long long subject_start,
                                              long long obj_end) {
  const std::vector<py::Match> matches = clause_boundary().finditer(source);
  long long start = 0;
  // The matches come in text order, so the first one ending past the subject's start ends the
  // search and `start` keeps the nearest earlier boundary.
  for (const py::Match& m : matches) {
    if (m.end() > subject_start) break;
    start = m.end();
  }
  long long end = static_cast<long long>(py::cp_len(source));
  for (const py::Match& m : matches) {
    if (m.start() >= obj_end) {
      end = m.start();
      break;
    }
  }
  return {start, end};
}

namespace {

bool inside_quotes(std::u32string_view text, long long offset) {
  const long long len = static_cast<long long>(text.size());
  const long long bound = offset < 0 ? 0 : (offset > len ? len : offset);
  // Each pair has its own depth, so a closer of one kind cannot end a quotation of another, and
  // quotations of the same kind may nest.
  std::array<long long, kPairedQuotes.size()> depths{};
  bool double_open = false;
  bool apostrophe_open = false;
  bool backtick_open = false;
  long long index = 0;
  while (index < bound) {
    const char32_t c = text[static_cast<std::size_t>(index)];
    // Openers are tested first: a character that opens one pair and closes another is counted as
    // an opener.
    if (int o = opener_index(c); o >= 0) {
      ++depths[static_cast<std::size_t>(o)];
    } else if (int k = closer_index(c); k >= 0) {
      // A curly apostrophe within a word leaves the depth alone, so "‘Zoë’s here" is still open
      // after the "s". A closer without an opener is ignored too; a depth below zero would cancel
      // the next real opener.
      const bool apostrophe = c == U'\u2019' && word_internal_delimiter(text, index, index + 1);
      if (!apostrophe && depths[static_cast<std::size_t>(k)] > 0) --depths[static_cast<std::size_t>(k)];
    } else if (c == U'"') {
      // The straight mark looks the same at both ends, so an odd number of them before the offset
      // means that a quotation is open.
      double_open = !double_open;
    } else if (c == U'\'' || c == U'`') {
      // The whole run flips the flag once: "```" opens and the next "```" closes, whatever the
      // number of backticks.
      const long long run_end = symmetric_run_end(text, index, bound);
      if (!word_internal_delimiter(text, index, run_end)) {
        bool& flag = c == U'`' ? backtick_open : apostrophe_open;
        flag = !flag;
      }
      index = run_end;
      continue;
    }
    ++index;
  }
  for (long long d : depths) {
    if (d > 0) return true;
  }
  return double_open || apostrophe_open || backtick_open;
}

}  // namespace

bool inside_direct_speech_quotes(std::string_view text, long long offset) {
  return inside_quotes(py::utf8::decode(text), offset);
}

// Judges the field by its own text alone. A mark at the first or last character therefore has no
// neighbour on one side and refuses the field: "Zoë's" passes, "dogs'" does not.
bool required_field_is_safe(const GroundedSpan& span) {
  if (clause_boundary().search(span.text)) return false;
  const std::u32string text = py::utf8::decode(span.text);
  if (has_quote_delimiter(text, 0, static_cast<long long>(text.size()))) return false;
  // This rule depends on the span's field name, so a subject span must be labelled exactly
  // "subject" or the prefix test is skipped.
  if (span.field == "subject" && unsafe_subject_prefix().search(span.text)) return false;
  return true;
}

namespace {

// An empty span (start equal to end) fits. The offsets are code points, so `len` must be the
// decoded length and not the byte length.
bool span_fits(const GroundedSpan& span, long long len) {
  return span.start >= 0 && span.start <= span.end && span.end <= len;
}

bool coherent(std::u32string_view src, const GroundedSpan& subject, const GroundedSpan& relation,
              const GroundedSpan& obj, long long evidence_start, std::optional<long long> evidence_end,
              bool require_complete_clause, std::optional<long long> allowed_prefix_end) {
  const long long len = static_cast<long long>(src.size());
  // With no evidence end the window runs to the end of the source, which makes everything after
  // the object part of the question mark test.
  const long long resolved_end = evidence_end ? *evidence_end : len;
  if (evidence_start < 0 || resolved_end > len || evidence_start > subject.start || obj.end > resolved_end) {
    return false;
  }
  // Spans with offsets outside the source, or reversed, describe no stretch of
  // it; slicing them would wrap or read past the end.
  if (!span_fits(subject, len) || !span_fits(relation, len) || !span_fits(obj, len)) return false;
  if (allowed_prefix_end && (*allowed_prefix_end < evidence_start || *allowed_prefix_end > subject.start)) {
    return false;
  }
  // The window includes the text after the object, so a closing question mark refuses a claim
  // whose own words hold none.
  for (char32_t c : cp_range(src, evidence_start, resolved_end)) {
    if (c == U'?') return false;
  }
  // The scan begins at offset 0 and not at evidence_start, so a quotation opened in an earlier
  // sentence still counts.
  if (inside_quotes(src, subject.start)) return false;
  if (!required_field_is_safe(subject) || !required_field_is_safe(relation) || !required_field_is_safe(obj)) {
    return false;
  }
  // A given prefix end exempts the text before it from the white space test, but not from the
  // question mark test above, which starts at evidence_start.
  const long long clause_start = allowed_prefix_end ? *allowed_prefix_end : evidence_start;
  const std::u32string_view prefix = cp_range(src, clause_start, subject.start);
  if (!all_space(prefix, 0, prefix.size())) return false;
  // In "Ondrel teaches pottery." the object ends at 22 and only "." follows, so the rule holds.
  // With " daily." after the object it refuses, because the object would leave out part of the
  // clause.
  if (require_complete_clause) {
    for (char32_t c : cp_range(src, obj.end, resolved_end)) {
      if (!py::is_space(c) && !is_terminal_punctuation(c)) return false;
    }
  }
  // These two order tests must come before the gap tests: cp_range gives an empty slice for a
  // reversed range, and an empty slice passes as white space, so overlapping spans would look
  // gap-free.
  if (subject.end > relation.start) return false;
  if (relation.end > obj.start) return false;
  // The stretch takes in both gaps as well as the relation, so it also catches a boundary that
  // lies partly in a gap, which the test of the relation alone cannot see.
  if (has_boundary(cp_range(src, subject.end, obj.start))) return false;
  const std::u32string_view gap1 = cp_range(src, subject.end, relation.start);
  if (!all_space(gap1, 0, gap1.size())) return false;
  const std::u32string_view gap2 = cp_range(src, relation.end, obj.start);
  if (!all_space(gap2, 0, gap2.size())) return false;
  return !has_quote_delimiter(src, subject.end, obj.start);
}

}  // namespace

bool grounded_sro_is_coherent(std::string_view source, const GroundedSpan& subject, const GroundedSpan& relation,
                              const GroundedSpan& obj, long long evidence_start, std::optional<long long> evidence_end,
                              bool require_complete_clause, std::optional<long long> allowed_prefix_end) {
  return coherent(py::utf8::decode(source), subject, relation, obj, evidence_start, evidence_end,
                  require_complete_clause, allowed_prefix_end);
}

namespace {

using TripleSearch = std::optional<SroSpans> (*)(std::u32string_view, const std::vector<GroundedSpan>&,
                                                 const std::vector<GroundedSpan>&, const std::vector<GroundedSpan>&);

// Every ordered triple through the whole coherence test.
std::optional<SroSpans> tightest_exhaustive(std::u32string_view src, const std::vector<GroundedSpan>& subjects,
                                            const std::vector<GroundedSpan>& relations,
                                            const std::vector<GroundedSpan>& objects) {
  std::optional<SroSpans> best;
  long long best_width = 0;
  for (const GroundedSpan& s : subjects) {
    for (const GroundedSpan& r : relations) {
      // Skips a relation that starts before the subject ends; touching spans pass here and are
      // left to the full test.
      if (r.start < s.end) continue;
      for (const GroundedSpan& o : objects) {
        if (o.start < r.end) continue;
        // The arguments make the whole source the evidence: only white space may stand before the
        // subject, while words after the object are allowed.
        if (!coherent(src, s, r, o, 0, std::nullopt, false, std::nullopt)) continue;
        const long long width = o.end - s.start;
        // The narrowest triple wins, measured from the subject's start to the object's end. The
        // comparison is strict, so among equal widths the first one found stays; best_width means
        // nothing until `best` is set.
        if (!best || width < best_width) {
          best = SroSpans{s, r, o};
          best_width = width;
        }
      }
    }
  }
  return best;
}

// The same search with the cheap necessary conditions of the coherence test
// first: a subject with only white space before it, a relation after a
// white-space gap, an object after another. Only triples that pass them meet
// the whole test, so the result is that of the exhaustive loop (the test is
// pure and every condition here is one of its own), while the quote scan and
// the boundary patterns no longer run 128^3 times.
std::optional<SroSpans> tightest_pruned(std::u32string_view src, const std::vector<GroundedSpan>& subjects,
                                        const std::vector<GroundedSpan>& relations,
                                        const std::vector<GroundedSpan>& objects) {
  // The order test comes first because all_space is true for a reversed range and would let
  // overlapping spans through.
  auto gap_is_space = [&](long long from, long long to) {
    return from <= to && all_space(src, static_cast<std::size_t>(from), static_cast<std::size_t>(to));
  };
  std::optional<SroSpans> best;
  long long best_width = 0;
  for (const GroundedSpan& s : subjects) {
    // The full test is called with evidence starting at 0, so a subject with words before it can
    // never pass, and its inner loops are skipped at once.
    if (!gap_is_space(0, s.start)) continue;
    for (const GroundedSpan& r : relations) {
      if (!gap_is_space(s.end, r.start)) continue;
      for (const GroundedSpan& o : objects) {
        if (!gap_is_space(r.end, o.start)) continue;
        if (!coherent(src, s, r, o, 0, std::nullopt, false, std::nullopt)) continue;
        const long long width = o.end - s.start;
        // The loop order and the strict comparison must stay the same as in tightest_exhaustive,
        // or the two could choose different triples of equal width.
        if (!best || width < best_width) {
          best = SroSpans{s, r, o};
          best_width = width;
        }
      }
    }
  }
  return best;
}

// Collects the candidate spans of each part and leaves the choice to `search`. For "Ana met Ana"
// with subject "Ana", relation "met" and object "Ana", both names have the spans 0 to 3 and 8 to
// 11. Only 0 to 3, 4 to 7, 8 to 11 is ordered and gap-free, so the repeated name is resolved by
// position.
std::optional<SroSpans> search_required_spans(const std::optional<std::string>& subject,
                                              const std::optional<std::string>& relation,
                                              const std::optional<std::string>& object, std::string_view source,
                                              TripleSearch search) {
  if (!subject || !relation || !object) return std::nullopt;
  const std::vector<GroundedSpan> subjects = contiguous_source_spans(*subject, source, "subject");
  const std::vector<GroundedSpan> relations = contiguous_source_spans(*relation, source, "relation");
  const std::vector<GroundedSpan> objects = contiguous_source_spans(*object, source, "object");
  if (subjects.empty() || relations.empty() || objects.empty()) return std::nullopt;
  return search(py::utf8::decode(source), subjects, relations, objects);
}

}  // namespace

std::optional<SroSpans> coherent_required_spans(const std::optional<std::string>& subject,
                                                const std::optional<std::string>& relation,
                                                const std::optional<std::string>& object,
                                                std::string_view source) {
  return search_required_spans(subject, relation, object, source, tightest_pruned);
}

std::optional<SroSpans> coherent_required_spans_exhaustive(const std::optional<std::string>& subject,
                                                           const std::optional<std::string>& relation,
                                                           const std::optional<std::string>& object,
                                                           std::string_view source) {
  return search_required_spans(subject, relation, object, source, tightest_exhaustive);
}

// The demands for verbatim, ordered and gap-free parts are enforced again by ground_extraction, so
// wording changed here does not loosen what is accepted. The text is also hashed by
// prompt_fingerprint, so any edit changes the fingerprint.
const std::string_view kSystem =
    "You extract structured facts from ONE sentence. Hard rules: every entity name, claim subject, claim relation "
    "and claim object MUST be a contiguous span of words copied VERBATIM from the sentence. Never invent, rephrase, "
    "or normalize a word. Subject, relation, and object must be ordered and gap-free: do not omit any source word "
    "between them. Put auxiliaries, negation, modality, and intervening adverbs into the relation; put determiners "
    "and modifiers into the object. The relation is the predicate phrase exactly as written. For each claim, "
    "optionally identify when, where, why, how, and then; each optional value must also be copied verbatim. Mark "
    "epistemic_basis as explicit, inferred, or hypothetical. Omit a slot when the sentence does not state it. "
    "Output JSON only.";

const std::string_view kExampleIn = "Ondrel teaches an evening pottery class at the community center.";

// The example must obey the rules it illustrates: its subject, relation and object cover the
// example sentence without a gap, up to the full stop. It must also remain valid JSON, because
// prompt_fingerprint parses it.
const std::string& example_out() {
  static const std::string text =
      R"({"entities": [{"name": "Ondrel", "type": "person"}, {"name": "community center", "type": "place"}], )"
      R"("claims": [{"subject": "Ondrel", "relation": "teaches", "object": "an evening pottery class at the )"
      R"(community center", "where": "community center", "how": "evening pottery class", )"
      R"("epistemic_basis": "explicit"}]})";
  return text;
}
[[maybe_unused]] const bool kExampleOutMade = vesk::fork::make_at_import<&example_out>();

const py::Value& claim_schema() {
  static const py::Value value = [] {
    const char* str = R"({"type": "string"})";
    std::string claim_props;
    for (const char* name : {"subject", "relation", "object", "when", "where", "why", "how", "then"}) {
      // Each entry ends with a comma, which is why "epistemic_basis" has to follow the loop and
      // close the list. The names from "when" to "then" are missing from the claim's "required"
      // list below, so those slots may be left out.
      claim_props += std::string("\"") + name + "\": " + str + ", ";
    }
    return py::json_loads(
        std::string(R"({"type": "object", "properties": {"entities": {"type": "array", "items": {"type": "object", )") +
        R"("properties": {"name": {"type": "string"}, "type": {"type": "string"}}, "required": ["name", "type"]}}, )" +
        R"("claims": {"type": "array", "items": {"type": "object", "properties": {)" + claim_props +
        R"("epistemic_basis": {"type": "string", "enum": ["explicit", "inferred", "hypothetical"]}}, )" +
        R"("required": ["subject", "relation", "object", "epistemic_basis"]}}}, "required": ["entities", "claims"]})");
  }();
  return value;
}
[[maybe_unused]] const bool kClaimSchemaMade = vesk::fork::make_at_import<&claim_schema>();

// Puts the rules first, then the worked example, then the sentence in the same layout, and stops
// after "JSON:" so that the reply continues with the object. The sentence goes in unchanged, so
// that words copied from it can be found in it again.
std::string build_claim_prompt(std::string_view text) {
  std::string out(kSystem);
  out += "\n\nEXAMPLE\nSentence: ";
  out += kExampleIn;
  out += "\nJSON: ";
  out += example_out();
  out += "\n\nNOW\nSentence: ";
  out += text;
  out += "\nJSON:";
  return out;
}

// Hashes the fixed parts of the prompt with both version strings; the sentence to be read is not
// among them. The headings that build_claim_prompt adds, such as "EXAMPLE" and "NOW", are not
// hashed either, so a change to them shows only if kPromptVersion changes too.
std::string prompt_fingerprint() {
  py::Value payload = py::Value::object();
  payload["example_input"] = std::string(kExampleIn);
  // Parsed rather than hashed as text, so blanks between the tokens of the literal do not affect
  // the result.
  payload["example_output"] = py::json_loads(example_out());
  payload["prompt_version"] = std::string(kPromptVersion);
  payload["schema"] = claim_schema();
  payload["schema_version"] = std::string(kSchemaVersion);
  payload["system"] = std::string(kSystem);
  return py::sha256_hex(py::canonical_json(payload));
}

// Lists the filled slots in a fixed order, with the subject as "who" and the object as "what".
// Empty values are dropped like absent ones, and the relation is not part of the list.
std::vector<std::pair<std::string, std::string>> ExtractedClaim::facets() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) out.emplace_back(key, *value);
  };
  add("who", subject);
  add("what", obj);
  add("when", when);
  add("where", where);
  add("why", why);
  add("how", how);
  add("then", then);
  return out;
}

// Accepts the facet names "who" and "what" as well as the span names, so a key from facets() can
// be passed directly. It returns a copy of the first span with that name.
std::optional<GroundedSpan> ExtractedClaim::span_for(std::string_view field) const {
  const std::string_view name = field == "who" ? "subject" : field == "what" ? "object" : field;
  for (const GroundedSpan& span : source_spans) {
    if (span.field == name) return span;
  }
  return std::nullopt;
}

namespace {

// The object items of a reply member; anything but an array gives none.
std::vector<const py::Value*> object_items(const py::Value& raw, const char* member) {
  // The pointers refer into `raw`, so it must outlive them and stay unchanged while they are in
  // use. Items that are not objects are skipped without dropping the rest.
  std::vector<const py::Value*> out;
  const auto it = raw.find(member);
  if (it == raw.end() || !it->is_array()) return out;
  for (const py::Value& item : *it) {
    if (item.is_object()) out.push_back(&item);
  }
  return out;
}

std::optional<std::string> text_member(const py::Value& item, const char* member) {
  const auto it = item.find(member);
  // A value of another type counts as absent and is not converted, so a number given as subject
  // makes the claim fail.
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<GroundedSpan> ground_member(const py::Value& item, const char* member, std::string_view text) {
  const std::optional<std::string> value = text_member(item, member);
  if (!value) return std::nullopt;
  // The member name also becomes the span's field, which is what span_for later looks up.
  return contiguous_source_span(*value, text, member);
}

std::string entity_type_of(const py::Value& item) {
  const auto it = item.find("type");
  if (it == item.end()) return "entity";
  // Unlike the claim parts, the type is not grounded in the text, so a value that is not a string
  // is used in its text form. A blank one falls back to "entity".
  const std::string type = py::strip(it->is_string() ? it->get<std::string>() : py::py_str(*it));
  return type.empty() ? "entity" : type;
}

std::string basis_of(const py::Value& item) {
  const std::optional<std::string> value = text_member(item, "epistemic_basis");
  if (!value) return "unknown";
  const std::string basis = py::lower(py::strip(*value));
  // " Explicit " becomes "explicit", while a word outside the three gives "unknown"; the claim is
  // kept either way.
  return basis == "explicit" || basis == "inferred" || basis == "hypothetical" ? basis : "unknown";
}

}  // namespace

// Turns a model's reply into entities and claims whose words all come from `text`. What cannot be
// found there is dropped, and a reply of the wrong shape gives an empty or smaller result instead
// of an error.
Extraction ground_extraction(const py::Value& raw, std::string_view text) {
  Extraction out;
  if (!raw.is_object()) return out;
  std::vector<std::string> seen_entities;
  for (const py::Value* item : object_items(raw, "entities")) {
    const std::optional<GroundedSpan> span = ground_member(*item, "name", text);
    if (!span) continue;
    // The key is built from the grounded text, so "ondrel" and "ONDREL" in a reply meet at the
    // same source words and count once. The first item also settles the entity's type.
    std::string key = py::lower(span->text);
    if (std::find(seen_entities.begin(), seen_entities.end(), key) != seen_entities.end()) continue;
    seen_entities.push_back(std::move(key));
    out.entities.push_back(ExtractedEntity{span->text, entity_type_of(*item)});
  }
  std::vector<std::array<std::string, 3>> seen_claims;
  for (const py::Value* item : object_items(raw, "claims")) {
    // The three parts are searched together and not one by one, because only their relative
    // position shows which occurrence is meant. A missing part gives no triple, and the claim is
    // dropped.
    const std::optional<SroSpans> sro = coherent_required_spans(
        text_member(*item, "subject"), text_member(*item, "relation"), text_member(*item, "object"), text);
    if (!sro) continue;
    std::array<std::string, 3> key{py::lower(sro->subject.text), py::lower(sro->relation.text),
                                   py::lower(sro->obj.text)};
    // Claims are compared by their three required parts alone, so the facets and basis of a later
    // duplicate are lost with it.
    if (std::find(seen_claims.begin(), seen_claims.end(), key) != seen_claims.end()) continue;
    seen_claims.push_back(std::move(key));
    ExtractedClaim claim;
    claim.subject = sro->subject.text;
    claim.relation = sro->relation.text;
    claim.obj = sro->obj.text;
    claim.source_spans = {sro->subject, sro->relation, sro->obj};
    // Each name serves as the reply's key and as the span's field, and is tied to the member that
    // receives the text.
    const std::pair<const char*, std::optional<std::string> ExtractedClaim::*> facets[] = {
        {"when", &ExtractedClaim::when}, {"where", &ExtractedClaim::where}, {"why", &ExtractedClaim::why},
        {"how", &ExtractedClaim::how},   {"then", &ExtractedClaim::then}};
    for (const auto& [name, member] : facets) {
      // A facet that is not found is left out and the claim stays. It is grounded at its first
      // occurrence anywhere in the text and may overlap the object, as "community center" does in
      // the prompt's example.
      if (std::optional<GroundedSpan> span = ground_member(*item, name, text)) {
        // The text is copied before the next line moves the span away.
        claim.*member = span->text;
        claim.source_spans.push_back(std::move(*span));
      }
    }
    claim.epistemic_basis = basis_of(*item);
    out.claims.push_back(std::move(claim));
  }
  return out;
}

}  // namespace vesk::nl_extract
