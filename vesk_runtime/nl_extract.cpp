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

#include <array>

#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::nl_extract {
namespace {

namespace py = vesk::py;

// Opening quotation marks and their closing partners.
constexpr std::array<std::pair<char32_t, char32_t>, 6> kPairedQuotes{{
    {U'\u201C', U'\u201D'},
    {U'\u2018', U'\u2019'},
    {U'\u00AB', U'\u00BB'},
    {U'\u2039', U'\u203A'},
    {U'\u300C', U'\u300D'},
    {U'\u300E', U'\u300F'},
}};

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
  long long run_end = index + 1;
  if (text[static_cast<std::size_t>(index)] == U'`') {
    while (run_end < bound && text[static_cast<std::size_t>(run_end)] == U'`') ++run_end;
  }
  return run_end;
}

bool is_terminal_punctuation(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

const py::Regex& clause_boundary() {
  static const py::Regex re(
      R"((?:[\r\n\]:,.!?;]+|\b(?:and|but|or|yet|so|while|whereas|because|although|though|if|unless|when|whenever|after|before|since|once|until|where|wherever|who|whom|whose|which|that)\b))",
      py::RE_IGNORECASE);
  return re;
}

const py::Regex& unsafe_subject_prefix() {
  static const py::Regex re(
      R"(^\s*(?:hypothetical(?:ly)?|rumou?r|allegedly|reportedly|supposedly|perhaps|maybe|according\s+to|in\s+a\s+dream)\b)",
      py::RE_IGNORECASE);
  return re;
}

bool all_space(std::u32string_view s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!py::is_space(s[i])) return false;
  }
  return true;
}

// s[from:to] for offsets already known to satisfy 0 <= from, to <= size;
// an empty result when from >= to.
std::u32string_view cp_range(std::u32string_view s, long long from, long long to) {
  if (from >= to) return {};
  return s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

bool has_boundary(std::u32string_view s) {
  return clause_boundary().search(py::utf8::encode(s)).has_value();
}

}  // namespace

bool word_internal_delimiter(std::u32string_view text, long long start, long long end) {
  const long long len = static_cast<long long>(text.size());
  if (start <= 0 || start > len) return false;
  if (end < 0 || end >= len) return false;
  return py::cp_isalnum(text[static_cast<std::size_t>(start - 1)]) &&
         py::cp_isalnum(text[static_cast<std::size_t>(end)]);
}

bool word_internal_delimiter(std::string_view text, long long start, long long end) {
  return word_internal_delimiter(py::utf8::decode(text), start, end);
}

bool has_quote_delimiter(std::u32string_view text, long long start, long long end) {
  const long long len = static_cast<long long>(text.size());
  long long index = start > 0 ? start : 0;
  const long long bound = end < len ? end : len;
  while (index < bound) {
    const char32_t c = text[static_cast<std::size_t>(index)];
    if (c == U'\u2019' && word_internal_delimiter(text, index, index + 1)) {
      ++index;
      continue;
    }
    if (opener_index(c) >= 0 || closer_index(c) >= 0 || c == U'"') return true;
    if (c == U'\'' || c == U'`') {
      const long long run_end = symmetric_run_end(text, index, bound);
      if (!word_internal_delimiter(text, index, run_end)) return true;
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

bool terminal_suffix_only(std::string_view value) {
  for (char32_t c : py::utf8::decode(value)) {
    if (!py::is_space(c) && !is_terminal_punctuation(c)) return false;
  }
  return true;
}

std::vector<GroundedSpan> contiguous_source_spans(std::string_view value, std::string_view source,
                                                  std::string_view field, long long max_matches) {
  std::vector<GroundedSpan> spans;
  const std::string candidate = py::strip(value);
  if (candidate.empty()) return spans;
  std::vector<std::string> parts = py::split_whitespace(candidate);
  for (std::string& part : parts) part = py::regex_escape(part);
  const std::string pattern = "(?<!\\w)" + py::join("\\s+", parts) + "(?!\\w)";
  const py::Regex re(pattern, py::RE_IGNORECASE);
  long long pos = 0;
  const long long source_len = static_cast<long long>(py::cp_len(source));
  while (pos <= source_len) {
    std::optional<py::Match> m = re.search(source, pos);
    if (!m) break;
    spans.push_back(GroundedSpan{std::string(field), m->group_or_empty(0), m->start(), m->end()});
    if (static_cast<long long>(spans.size()) >= max_matches) break;
    // A match always holds at least one character of the trimmed value.
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
  }
  return spans;
}

std::optional<GroundedSpan> contiguous_source_span(std::string_view value, std::string_view source,
                                                   std::string_view field) {
  std::vector<GroundedSpan> spans = contiguous_source_spans(value, source, field, kMaxSpanMatches);
  if (spans.empty()) return std::nullopt;
  return std::move(spans.front());
}

std::pair<long long, long long> clause_window(std::string_view source, long long subject_start,
                                              long long obj_end) {
  const std::vector<py::Match> matches = clause_boundary().finditer(source);
  long long start = 0;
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
  std::array<long long, kPairedQuotes.size()> depths{};
  bool double_open = false;
  bool apostrophe_open = false;
  bool backtick_open = false;
  long long index = 0;
  while (index < bound) {
    const char32_t c = text[static_cast<std::size_t>(index)];
    if (int o = opener_index(c); o >= 0) {
      ++depths[static_cast<std::size_t>(o)];
    } else if (int k = closer_index(c); k >= 0) {
      const bool apostrophe = c == U'\u2019' && word_internal_delimiter(text, index, index + 1);
      if (!apostrophe && depths[static_cast<std::size_t>(k)] > 0) --depths[static_cast<std::size_t>(k)];
    } else if (c == U'"') {
      double_open = !double_open;
    } else if (c == U'\'' || c == U'`') {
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

bool required_field_is_safe(const GroundedSpan& span) {
  if (clause_boundary().search(span.text)) return false;
  const std::u32string text = py::utf8::decode(span.text);
  if (has_quote_delimiter(text, 0, static_cast<long long>(text.size()))) return false;
  if (span.field == "subject" && unsafe_subject_prefix().search(span.text)) return false;
  return true;
}

namespace {

bool span_fits(const GroundedSpan& span, long long len) {
  return span.start >= 0 && span.start <= span.end && span.end <= len;
}

bool coherent(std::u32string_view src, const GroundedSpan& subject, const GroundedSpan& relation,
              const GroundedSpan& obj, long long evidence_start, std::optional<long long> evidence_end,
              bool require_complete_clause, std::optional<long long> allowed_prefix_end) {
  const long long len = static_cast<long long>(src.size());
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
  for (char32_t c : cp_range(src, evidence_start, resolved_end)) {
    if (c == U'?') return false;
  }
  if (inside_quotes(src, subject.start)) return false;
  if (!required_field_is_safe(subject) || !required_field_is_safe(relation) || !required_field_is_safe(obj)) {
    return false;
  }
  const long long clause_start = allowed_prefix_end ? *allowed_prefix_end : evidence_start;
  const std::u32string_view prefix = cp_range(src, clause_start, subject.start);
  if (!all_space(prefix, 0, prefix.size())) return false;
  if (require_complete_clause) {
    for (char32_t c : cp_range(src, obj.end, resolved_end)) {
      if (!py::is_space(c) && !is_terminal_punctuation(c)) return false;
    }
  }
  if (subject.end > relation.start) return false;
  if (relation.end > obj.start) return false;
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

std::optional<SroSpans> coherent_required_spans(const std::optional<std::string>& subject,
                                                const std::optional<std::string>& relation,
                                                const std::optional<std::string>& object,
                                                std::string_view source) {
  if (!subject || !relation || !object) return std::nullopt;
  const std::vector<GroundedSpan> subjects = contiguous_source_spans(*subject, source, "subject");
  const std::vector<GroundedSpan> relations = contiguous_source_spans(*relation, source, "relation");
  const std::vector<GroundedSpan> objects = contiguous_source_spans(*object, source, "object");
  if (subjects.empty() || relations.empty() || objects.empty()) return std::nullopt;
  const std::u32string src = py::utf8::decode(source);
  std::optional<SroSpans> best;
  long long best_width = 0;
  for (const GroundedSpan& s : subjects) {
    for (const GroundedSpan& r : relations) {
      if (r.start < s.end) continue;
      for (const GroundedSpan& o : objects) {
        if (o.start < r.end) continue;
        if (!coherent(src, s, r, o, 0, std::nullopt, false, std::nullopt)) continue;
        const long long width = o.end - s.start;
        if (!best || width < best_width) {
          best = SroSpans{s, r, o};
          best_width = width;
        }
      }
    }
  }
  return best;
}

}  // namespace vesk::nl_extract
