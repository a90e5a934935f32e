#include "vesk_runtime/nl.hpp"

#include "vesk_runtime/extraction/model_road.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <unordered_set>

#include "vesk_runtime/derived_facts/turns.hpp"
#include "vesk_runtime/py/apostrophes.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::nl {

using vesk::mirl::RecordKind;
using vesk::mirl::Status;
using vesk::py::Regex;
namespace text = vesk::py;

namespace {

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& m : word_re().finditer(s)) out.push_back(m.group_or_empty(0));
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// ---- vocabulary -----------------------------------------------------------

const Regex& word_re() {
  static const Regex re(WORD_PATTERN);
  return re;
}
const Regex& proper_noun_run_re() {
  static const Regex re(vesk::py::name_pattern(PROPER_NOUN_RUN_PATTERN));
  return re;
}
const Regex& speaker_re() {
  static const Regex re(vesk::py::name_pattern(SPEAKER_PATTERN));
  return re;
}
const Regex& location_re() {
  static const Regex re(vesk::py::name_pattern(LOCATION_PATTERN), vesk::py::RE_IGNORECASE);
  return re;
}
const Regex& capitalized_entity_re() {
  static const Regex re(vesk::py::name_pattern(CAPITALIZED_ENTITY_PATTERN));
  return re;
}
const std::array<Regex, 3>& date_res() {
  static const std::array<Regex, 3> res = {Regex(DATE_PATTERNS[0]), Regex(DATE_PATTERNS[1]), Regex(DATE_PATTERNS[2])};
  return res;
}
const std::array<Regex, 5>& action_res() {
  static const std::array<Regex, 5> res = {
      Regex(ACTION_PATTERNS[0].pattern, vesk::py::RE_IGNORECASE), Regex(ACTION_PATTERNS[1].pattern, vesk::py::RE_IGNORECASE),
      Regex(ACTION_PATTERNS[2].pattern, vesk::py::RE_IGNORECASE), Regex(ACTION_PATTERNS[3].pattern, vesk::py::RE_IGNORECASE),
      Regex(ACTION_PATTERNS[4].pattern, vesk::py::RE_IGNORECASE)};
  return res;
}

// ---- subject and name heuristics -------------------------------------------

std::set<std::string> content_words(std::string_view s) {
  std::set<std::string> out;
  for (std::string& w : words_of(s)) out.insert(ascii_lower(std::move(w)));
  return out;
}

std::string normalized_label(std::string_view s) {
  std::vector<std::string> words = words_of(s);
  for (std::string& w : words) w = ascii_lower(std::move(w));
  return text::join(" ", words);
}

namespace {

// Words that "'s" follows without owning anything: "it's" is "it is" or "it
// has", "let's" is "let us".
inline constexpr std::array<std::string_view, 14> NOT_OWNERS = {
    "he", "here", "how", "it", "let", "she", "that", "there", "this", "what", "when", "where", "who", "why"};

// The owner a possessive word names: "Zoë's" and "Zoë’s" give "Zoë",
// "O'Brien's" gives "O'Brien", "James'" (a bare apostrophe after s) gives
// "James". Nothing for any other word, "it's" and "let's" among them.
std::optional<std::string> possessive_owner(std::string_view word) {
  std::string_view rest = word;
  const bool with_s = rest.ends_with('s') || rest.ends_with('S');
  if (with_s) rest.remove_suffix(1);
  std::size_t mark = rest.ends_with('\'') ? 1 : 0;
  for (std::string_view form : vesk::py::APOSTROPHE_FORMS)
    if (mark == 0 && rest.ends_with(form)) mark = form.size();
  if (mark == 0) return std::nullopt;
  const std::string_view owner = rest.substr(0, rest.size() - mark);
  // What the mark follows must end in a letter or digit ("Ann-'s" owns nothing).
  const std::string folded = vesk::py::fold_apostrophes(owner);
  if (folded.empty() || folded.back() == '\'' || folded.back() == '-') return std::nullopt;
  if (!with_s && (folded.size() < 2 || (folded.back() != 's' && folded.back() != 'S'))) return std::nullopt;
  if (in_set(NOT_OWNERS, ascii_lower(folded))) return std::nullopt;
  return std::string(owner);
}

}  // namespace

std::string leading_subject(std::string_view proposition) {
  // The subject is a name: its words are those of WORD_PATTERN with the
  // letters of every alphabet, so "Émile met Åsa" gives "Émile", not "mile".
  static const Regex name_word_re(vesk::py::name_pattern(WORD_PATTERN));
  std::vector<std::string> words;
  for (const auto& m : name_word_re.finditer(proposition)) words.push_back(m.group_or_empty(0));
  if (words.empty()) return "";
  std::size_t start = 0;
  if (words.size() > 1 && in_set(LEADING_DETERMINERS, ascii_lower(words[0]))) start = 1;
  // A possessive ends the name it closes, and the subject is its owner, the
  // person the text's proper-noun runs already hold: "Zoë's sister" is Zoë's
  // fact, not a second person "Zoë's".
  std::vector<std::string> label;
  for (std::size_t i = start; i < words.size(); ++i) {
    if (i > start && !vesk::py::is_name_initial(text::utf8::decode(words[i]).front())) break;
    if (std::optional<std::string> owner = possessive_owner(words[i])) {
      label.push_back(std::move(*owner));
      break;
    }
    label.push_back(words[i]);
  }
  return text::join(" ", label);
}

std::vector<std::string> proper_noun_runs(std::string_view s) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& m : proper_noun_run_re().finditer(s)) {
    std::vector<std::string> kept;
    for (std::string& token : text::split_whitespace(m.group_or_empty(0)))
      if (!in_set(NON_ENTITY_CAPS, token)) kept.push_back(std::move(token));
    if (kept.empty()) continue;
    std::string run = text::join(" ", kept);
    if (!seen.insert(text::lower(vesk::py::name_form(run))).second) continue;
    out.push_back(std::move(run));
  }
  return out;
}

// ---- record builders --------------------------------------------------------

std::string source_hash(std::string_view s) { return vesk::py::sha256_hex(s).substr(0, 12); }

Compilation::Compilation(std::string_view raw_text, std::string ns, std::string scope)
    : source_hash_(nl::source_hash(raw_text)),
      raw_id_("raw:" + source_hash_),
      prov_id_("prov:compile:" + source_hash_),
      ns_(std::move(ns)),
      scope_(std::move(scope)) {}

MIRLRecord Compilation::new_record(std::string id, RecordKind kind) const {
  MIRLRecord r = vesk::mirl::make_record(std::move(id), kind);
  r.ns = ns_;
  r.scope = scope_;
  return r;
}

MIRLRecord Compilation::evidenced_record(std::string id, RecordKind kind, double confidence,
                                         std::string_view span_id) const {
  MIRLRecord r = new_record(std::move(id), kind);
  r.conf = confidence;
  r.prov = {prov_id_};
  r.evidence = {std::string(span_id)};
  return r;
}

void Compilation::append(MIRLRecord record) {
  // Only ids an entity id could clash with are kept (entity ids start so).
  if (record.id.starts_with("ent:")) record_ids_.insert(record.id);
  records_.push_back(std::move(record));
}

std::string Compilation::entity_id(std::string_view label, std::string_view entity_type, bool promote_type) {
  // One entity per name in its one form: a decomposed "José" is the composed
  // one, and its slug is the composed one's.
  std::string key = text::lower(vesk::py::name_form(label));
  if (auto it = entity_ids_.find(key); it != entity_ids_.end()) {
    if (promote_type && it->second.position < records_.size()) {
      MIRLRecord& r = records_[it->second.position];
      if (r.attrs.is_object()) r.attrs["entity_type"] = std::string(entity_type);
    }
    return it->second.id;
  }
  // Every byte outside a-z0-9 (UTF-8 continuation bytes included) joins one
  // "_" run, so working on bytes equals working on characters here.
  std::string slug;
  bool pending = false;
  for (char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending && !slug.empty()) slug.push_back('_');
      pending = false;
      slug.push_back(c);
    } else {
      pending = true;
    }
  }
  if (slug.empty()) slug = "entity";
  const std::string base = "ent:" + slug + ":" + source_hash_;
  std::string candidate = base;
  if (record_ids_.count(candidate) != 0) {
    long long& suffix = next_suffix_.try_emplace(base, 2).first->second;
    do {
      candidate = base + ":" + std::to_string(suffix++);
    } while (record_ids_.count(candidate) != 0);
  }
  entity_ids_.emplace(std::move(key), EntitySlot{candidate, records_.size()});
  MIRLRecord r = new_record(candidate, RecordKind::ENT);
  r.prov = {prov_id_};
  r.attrs["entity_type"] = std::string(entity_type);
  r.attrs["label"] = std::string(label);
  append(std::move(r));
  return candidate;
}

void Compilation::add_claim(std::string_view predicate, Value obj, std::string_view subject, std::string_view span_id,
                            double confidence, const ClaimOptions& o) {
  std::string id = o.record_id.empty() ? "clm:" + source_hash_ + ":" + std::to_string(claim_index_) : o.record_id;
  MIRLRecord r = evidenced_record(std::move(id), RecordKind::CLM, confidence, span_id);
  r.attrs["subject"] = std::string(subject);
  r.attrs["predicate"] = std::string(predicate);
  r.attrs["object"] = std::move(obj);
  if (!o.subject_label.empty()) r.attrs["subject_label"] = o.subject_label;
  if (o.facets.is_object() && !o.facets.empty()) r.attrs["facets"] = o.facets;
  if (o.ext_fields.is_object()) r.ext = o.ext_fields;
  if (!o.epistemic_basis.empty()) r.ext["epistemic_basis"] = o.epistemic_basis;
  if (!o.extraction_method.empty()) r.ext["extraction_method"] = o.extraction_method;
  append(std::move(r));
  if (o.record_id.empty()) ++claim_index_;
}

void Compilation::add_relation(std::string_view src, std::string_view predicate, std::string_view dst,
                               std::string_view span_id, double confidence) {
  MIRLRecord r =
      evidenced_record("rel:" + source_hash_ + ":" + std::to_string(rel_index_), RecordKind::REL, confidence, span_id);
  r.attrs["src"] = std::string(src);
  r.attrs["predicate"] = std::string(predicate);
  r.attrs["dst"] = std::string(dst);
  append(std::move(r));
  ++rel_index_;
}

std::vector<std::size_t> proposition_fact_indices(const std::vector<std::pair<long long, long long>>& evidence,
                                                  long long body_start, long long start, long long end) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    const long long a = body_start + evidence[i].first, b = body_start + evidence[i].second;
    if (start <= a && a < b && b <= end) out.push_back(i);
  }
  return out;
}

bool object_mentions_entity(const std::vector<std::set<std::string>>& entity_word_sets,
                            const std::set<std::string>& object_words) {
  for (const auto& words : entity_word_sets) {
    if (words.empty()) continue;
    if (std::includes(object_words.begin(), object_words.end(), words.begin(), words.end())) return true;
  }
  return false;
}

// ---- grounded claim ids and turn metadata -----------------------------------

namespace {
std::string seeded_id(std::string_view source_hash, std::string_view middle, const std::vector<std::string>& parts) {
  return "clm:" + std::string(source_hash) + std::string(middle) +
         vesk::py::sha256_hex(text::join(std::string_view("\0", 1), parts)).substr(0, 12);
}
}  // namespace

std::string derived_claim_record_id(std::string_view source_hash, std::string_view span_id,
                                    std::string_view relation, std::string_view obj, std::string_view epistemic_basis,
                                    std::string_view subject_label) {
  return seeded_id(source_hash, ":derived:",
                   {std::string(span_id), std::string(subject_label), std::string(relation), std::string(obj),
                    std::string(epistemic_basis)});
}

std::string sentence_fact_record_id(std::string_view source_hash, std::string_view span_id, std::string_view fact,
                                    std::string_view subject_label, long long evidence_start, long long evidence_end) {
  return seeded_id(source_hash, ":sentence-derived:",
                   {std::string(span_id), std::string(subject_label), std::string(fact),
                    std::to_string(evidence_start), std::to_string(evidence_end)});
}

std::optional<std::pair<std::string, long long>> validated_turn_metadata(std::string_view raw_text,
                                                                         const std::optional<std::string>& speaker,
                                                                         const std::optional<std::string>& timestamp) {
  if (!speaker || !timestamp) return std::nullopt;
  std::string trimmed = text::strip(*speaker);
  if (trimmed.empty()) return std::nullopt;
  const auto end = vesk::derived_fact_context::canonical_turn_prefix_end(raw_text, *speaker, *timestamp);
  if (!end) return std::nullopt;
  return std::make_pair(std::move(trimmed), *end);
}

namespace {
std::string normal_form(std::string_view value) { return text::join(" ", text::split_whitespace(text::casefold(value))); }
}  // namespace

bool candidate_claim_is_lossless(std::string_view proposition, const CandidateClaim& claim, bool clause_scoped) {
  if (text::lower(text::strip(claim.epistemic_basis)) != "explicit") return false;
  // The first span of each role is the one that must hold; further spans of
  // a role and spans of facets are not read.
  const CandidateSpan* roles[3] = {nullptr, nullptr, nullptr};
  const char* names[3] = {"subject", "relation", "object"};
  for (const CandidateSpan& span : claim.source_spans) {
    if (!span.field) continue;
    for (int i = 0; i < 3; ++i)
      if (roles[i] == nullptr && *span.field == names[i]) roles[i] = &span;
  }
  const long long length = static_cast<long long>(text::cp_len(proposition));
  const std::string* values[3] = {&claim.subject, &claim.relation, &claim.obj};
  vesk::nl_extract::GroundedSpan grounded[3];
  for (int i = 0; i < 3; ++i) {
    const CandidateSpan* span = roles[i];
    if (span == nullptr || !span->start || !span->end) return false;
    const long long start = *span->start, end = *span->end;
    if (start < 0 || end <= start || end > length) return false;
    if (text::cp_slice(proposition, start, end) != span->text) return false;
    grounded[i] = {names[i], span->text, start, end};
  }
  for (int i = 0; i < 3; ++i)
    if (normal_form(roles[i]->text) != normal_form(*values[i])) return false;
  long long window_start = 0, window_end = length;
  if (clause_scoped)
    std::tie(window_start, window_end) =
        vesk::nl_extract::clause_window(proposition, grounded[0].start, grounded[2].end);
  return vesk::nl_extract::grounded_sro_is_coherent(proposition, grounded[0], grounded[1], grounded[2], window_start,
                                                    window_end, true);
}

Value grounded_spans_payload(const std::vector<vesk::nl_extract::GroundedSpan>& spans, long long proposition_start) {
  Value out = Value::array();
  for (const auto& span : spans) {
    Value m = Value::object();
    m["field"] = span.field;
    m["text"] = span.text;
    m["start"] = proposition_start + span.start;
    m["end"] = proposition_start + span.end;
    out.push_back(std::move(m));
  }
  return out;
}

// ---- pattern enrichment -----------------------------------------------------

std::optional<SpeakerMatch> match_speaker(std::string_view raw_text) {
  const auto m = speaker_re().match(raw_text);
  if (!m) return std::nullopt;
  return SpeakerMatch{m->group_or_empty(0), m->group_or_empty(1)};
}

std::vector<SpeakerTurn> speaker_turns(std::string_view raw_text) {
  std::vector<SpeakerTurn> out;
  std::unordered_set<std::string> names;
  long long offset = 0;
  std::size_t line = 0;
  while (line <= raw_text.size()) {
    const std::size_t end = std::min(raw_text.find('\n', line), raw_text.size());
    if (auto m = match_speaker(raw_text.substr(line))) {
      names.insert(text::lower(vesk::py::name_form(m->name)));
      out.push_back(SpeakerTurn{offset, std::move(*m)});
    }
    if (end == raw_text.size()) break;
    offset += static_cast<long long>(text::cp_len(raw_text.substr(line, end - line))) + 1;
    line = end + 1;
  }
  // One speaker or none: the text is read as one speaker's, or as no one's.
  if (names.size() < 2) out.clear();
  return out;
}

namespace {

inline constexpr std::size_t kLongestDateLine = 96;

// The kinds of token a date or time line is made of.
enum class DateToken { kOther, kMark, kNumber, kMonth, kShortWeekday, kDateOrTime };

// Dashes, bullets and ellipses that may stand around a date ("— 8 May —").
bool date_mark(char32_t cp) {
  if (cp < 0x80) return !((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'));
  return cp == 0x2013 || cp == 0x2014 || cp == 0x2015 || cp == 0x2212 || cp == 0x2022 || cp == 0x00B7 ||
         cp == 0x2026;
}

DateToken date_token(std::string_view raw) {
  static constexpr std::array<std::string_view, 7> weekdays = {"monday", "tuesday", "wednesday", "thursday",
                                                               "friday", "saturday", "sunday"};
  static constexpr std::array<std::string_view, 10> short_weekdays = {"mon",  "tue", "tues", "wed",   "thu",
                                                                      "thur", "thurs", "fri", "sat", "sun"};
  static constexpr std::array<std::string_view, 24> months = {
      "january", "february", "march", "april", "may", "june", "july", "august", "september", "october",
      "november", "december", "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec"};
  static constexpr std::array<std::string_view, 9> fillers = {"on", "at", "of", "the", "am", "pm",
                                                              "a.m", "p.m", "utc"};
  static const Regex number(R"(^[0-9]{1,2}(?:st|nd|rd|th)?$|^[0-9]{4}$)");
  static const Regex date_or_time(
      R"(^[0-9]{1,4}[-/.][0-9]{1,2}[-/.][0-9]{1,4}$)"
      R"(|^[0-9]{1,2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?(?:am|pm|a\.m|p\.m)?$)"
      R"(|^[0-9]{1,2}(?:am|pm|a\.m|p\.m)$)"
      R"(|^[0-9]{4}-[0-9]{2}-[0-9]{2}t[0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?(?:z|[+-][0-9]{2}:?[0-9]{2})?$)");
  std::u32string cps = text::utf8::decode(raw);
  std::size_t from = 0, to = cps.size();
  while (from < to && date_mark(cps[from])) ++from;
  while (to > from && date_mark(cps[to - 1])) --to;
  if (from == to) return DateToken::kMark;
  for (std::size_t i = from; i < to; ++i)
    if (cps[i] >= 0x80) return DateToken::kOther;
  const std::string t = ascii_lower(text::utf8::encode(cps.substr(from, to - from)));
  if (in_set(weekdays, t)) return DateToken::kDateOrTime;
  if (in_set(short_weekdays, t)) return DateToken::kShortWeekday;
  if (in_set(months, t)) return DateToken::kMonth;
  if (in_set(fillers, t)) return DateToken::kMark;
  if (t.front() < '0' || t.front() > '9') return DateToken::kOther;
  if (number.search(t)) return DateToken::kNumber;
  if (date_or_time.search(t)) return DateToken::kDateOrTime;
  return DateToken::kOther;
}

bool has_word(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// One line of a text and what it is to the reading line by line.
enum class LineKind { kNoWords, kText, kSpeaker, kHeading };
struct Line {
  std::size_t byte_start;
  long long start;  // code points
  LineKind kind;
};

// The lines of a text, a date or time line marked a heading when a line with
// words that is no heading follows it (with only lines without words, or
// other headings, between).
std::vector<Line> read_lines(std::string_view raw_text, bool speaker_lines) {
  std::vector<Line> lines;
  std::vector<bool> date_line;
  long long offset = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = std::min(raw_text.find('\n', at), raw_text.size());
    const std::string_view line = raw_text.substr(at, end - at);
    LineKind kind = LineKind::kText;
    if (!has_word(line)) kind = LineKind::kNoWords;
    else if (speaker_lines && match_speaker(line)) kind = LineKind::kSpeaker;
    lines.push_back(Line{at, offset, kind});
    date_line.push_back(kind == LineKind::kText && is_date_or_time_line(line));
    if (end == raw_text.size()) break;
    offset += static_cast<long long>(text::cp_len(line)) + 1;
    at = end + 1;
  }
  bool words_follow = false;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (date_line[i]) {
      if (words_follow) lines[i].kind = LineKind::kHeading;
    } else if (lines[i].kind != LineKind::kNoWords) {
      words_follow = true;
    }
  }
  return lines;
}

}  // namespace

bool is_date_or_time_line(std::string_view line) {
  // The longest of them ("Wednesday, 27th of September 2023, 10:42:13 p.m. UTC")
  // is some fifty bytes; a longer line is read as text without looking.
  if (line.size() > kLongestDateLine) return false;
  bool strong = false, month = false, number = false, short_weekday = false, any = false;
  for (const std::string& piece : text::split_whitespace(line)) {
    for (const std::string& token : text::split(piece, ",")) {
      switch (date_token(token)) {
        case DateToken::kOther: return false;
        case DateToken::kMark: continue;
        case DateToken::kNumber: number = true; break;
        case DateToken::kMonth: month = true; break;
        case DateToken::kShortWeekday: short_weekday = true; break;
        case DateToken::kDateOrTime: strong = true; break;
      }
      any = true;
    }
  }
  if (!any) return false;
  return strong || (month && number) || (short_weekday && (month || number));
}

std::vector<LineProposition> line_propositions(std::string_view raw_text, bool speaker_lines) {
  const std::vector<Line> lines = read_lines(raw_text, speaker_lines);
  // Cut before each speaker line and each run of headings; the line with
  // words after a run of headings opens the proposition that they head.
  struct Block {
    std::size_t byte_start;
    long long start;
    long long body = -1;  // the first line after its headings, when it opens with some
  };
  std::vector<Block> blocks{Block{0, 0}};
  bool in_headings = false;
  for (const Line& line : lines) {
    if (line.kind == LineKind::kNoWords) continue;
    if (line.kind == LineKind::kHeading) {
      if (!in_headings) blocks.push_back(Block{line.byte_start, line.start});
      in_headings = true;
      continue;
    }
    if (in_headings) blocks.back().body = line.start;
    else if (line.kind == LineKind::kSpeaker) blocks.push_back(Block{line.byte_start, line.start});
    in_headings = false;
  }
  std::vector<LineProposition> out;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const Block& block = blocks[b];
    const std::size_t byte_end = b + 1 < blocks.size() ? blocks[b + 1].byte_start : raw_text.size();
    const std::string_view part = raw_text.substr(block.byte_start, byte_end - block.byte_start);
    std::vector<vesk::derived_fact_context::Proposition> found =
        vesk::derived_fact_context::segment_propositions(part);
    std::size_t first = 0;
    if (block.body >= 0) {
      // The headings' own sentences ("Monday 8 May 2023.") join the first
      // one that reaches past them.
      while (first < found.size() && block.start + found[first].end <= block.body) ++first;
      // A heading always has a line with words after it, so some sentence reaches past it.
      if (first == found.size()) first = 0;
      if (first > 0) {
        found[first].start = found[0].start;
        found[first].text = text::cp_slice(part, found[0].start, found[first].end);
      }
    }
    for (std::size_t i = first; i < found.size(); ++i) {
      const long long start = block.start + found[i].start, end = block.start + found[i].end;
      const bool headed = i == first && start < block.body && block.body < end;
      out.push_back(LineProposition{std::move(found[i].text), start, end, headed ? block.body : start});
    }
  }
  return out;
}

std::size_t opening_line(std::string_view raw_text) {
  if (!is_date_or_time_line(raw_text.substr(0, raw_text.find('\n')))) return 0;
  const std::vector<Line> lines = read_lines(raw_text, false);
  if (lines.front().kind != LineKind::kHeading) return 0;
  for (const Line& line : lines)
    if (line.kind != LineKind::kHeading && line.kind != LineKind::kNoWords) return line.byte_start;
  return 0;
}

void extract_conversational(std::string_view s, const std::optional<SpeakerMatch>& speaker_match,
                            const ClaimSink& emit) {
  if (speaker_match && text::startswith(s, speaker_match->whole)) emit("person", speaker_match->name, 0.92);

  std::unordered_set<std::string> seen_dates;
  for (const Regex& re : date_res())
    for (const auto& m : re.finditer(s)) {
      std::string value = m.group_or_empty(0);
      if (seen_dates.insert(value).second) emit("date", value, 0.9);
    }

  std::unordered_set<std::string> seen_locations;
  for (const auto& m : location_re().finditer(s)) {
    std::string location = text::strip(m.group_or_empty(1));
    if (text::cp_len(location) > 2 && !in_set(LOCATION_REJECT, text::lower(location)) &&
        seen_locations.insert(location).second)
      emit("location", location, 0.85);
  }

  std::unordered_set<std::string> seen_names;
  for (const auto& m : capitalized_entity_re().finditer(s)) {
    std::string name = text::strip(m.group_or_empty(1));
    const std::string low = text::lower(name);
    if (in_set(STOPWORDS, low) || in_set(ENTITY_REJECT, low)) continue;
    if (seen_names.insert(name).second) emit("mentioned", name, 0.82);
  }

  for (std::size_t i = 0; i < ACTION_PATTERNS.size(); ++i) {
    const auto m = action_res()[i].search(s);
    if (!m) continue;
    std::string obj = text::rstrip_chars(text::rstrip_chars(text::strip(m->group_or_empty(1)), "."), ",");
    if (!obj.empty()) emit(std::string(ACTION_PATTERNS[i].predicate), obj, 0.85);
  }
}

// ---- the compiler -----------------------------------------------------------

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

[[noreturn]] void no_model_extractor() {
  throw vesk::py::RuntimeError("model extractor is not available in this build");
}

}  // namespace

IRBatch compile_nl(std::string_view raw_text, const CompileOptions& options) {
  return compile_nl_with_env(raw_text, options, env_value("VESK_NL_EXTRACTOR"), env_value("VESK_NL_REGEX_ENRICH"));
}

IRBatch compile_nl_with_env(std::string_view raw_text, const CompileOptions& options,
                            const std::optional<std::string>& env_extractor,
                            const std::optional<std::string>& env_regex_enrich) {
  std::shared_ptr<vesk::extraction::ModelExtractor> extractor = options.extractor;
  if (options.extractor_given && !extractor) no_model_extractor();
  if (!extractor && options.allow_env_extractor && env_extractor && !env_extractor->empty()) {
    extractor = vesk::extraction::model_extractor_from_env();
  }
  const bool regex_enrich = env_regex_enrich && !env_regex_enrich->empty();
  const std::string policy = options.derived_fact_policy.value_or("");
  const bool sentence_fact_policy = policy == SENTENCE_GROUNDED_CLM_V1 || policy == MULTI_SPEAKER_GROUNDED_V1;

  const bool multi_speaker = policy == MULTI_SPEAKER_GROUNDED_V1;
  std::optional<std::pair<std::string, long long>> turn;
  if (extractor && !policy.empty()) turn = validated_turn_metadata(raw_text, options.speaker, options.source_timestamp);
  // Under a policy the model is consulted only for a validated turn.
  vesk::extraction::ModelExtractor* rich = (!policy.empty() && !turn) ? nullptr : extractor.get();

  Compilation c(raw_text, options.ns, options.scope);

  MIRLRecord raw = vesk::mirl::make_record(c.raw_id(), RecordKind::RAW);
  raw.ns = c.ns();
  raw.scope = c.scope();
  raw.status = Status::OBSERVED;
  raw.attrs["source_ref"] = options.source_ref;
  raw.attrs["content"] = std::string(raw_text);
  raw.attrs["media_type"] = "text/plain";
  if (turn) {
    Value metadata = Value::object();
    metadata["format"] = "locomo-turn/1";
    metadata["speaker"] = turn->first;
    metadata["timestamp"] = options.source_timestamp.value_or("");
    metadata["prefix_end"] = turn->second;
    raw.ext["source_metadata"] = std::move(metadata);
  }
  c.append(std::move(raw));

  MIRLRecord prov = vesk::mirl::make_record(c.prov_id(), RecordKind::PROV);
  prov.ns = c.ns();
  prov.scope = c.scope();
  prov.status = Status::OBSERVED;
  prov.attrs["entity"] = c.raw_id();
  prov.attrs["activity"] = "compile_nl";
  prov.attrs["agent"] = "system.nl";
  c.append(std::move(prov));

  // A text that opens with a date or a time line names its speaker on the
  // line after it.
  const std::optional<SpeakerMatch> speaker_match = match_speaker(raw_text.substr(opening_line(raw_text)));
  std::optional<std::string> speaker_subject;
  if (speaker_match) speaker_subject = c.entity_id(speaker_match->name, "person");
  // A text of several speakers is read turn by turn: each speaker's entity
  // is made in order of first appearance; each speaker line ends what came
  // before it, and a proposition takes the speaker of the line its own words
  // start on (past any date or time lines heading it).
  const std::vector<SpeakerTurn> turns = speaker_turns(raw_text);
  std::vector<std::string> turn_subjects;
  for (const SpeakerTurn& t : turns) turn_subjects.push_back(c.entity_id(t.speaker.name, "person"));

  for (const std::string& run : proper_noun_runs(raw_text)) c.entity_id(run, "entity");

  const std::optional<std::string> explicit_speaker =
      turn ? std::optional<std::string>(turn->first) : std::nullopt;
  const long long body_start = turn ? turn->second : 0;
  std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact> turn_facts;
  if (multi_speaker && rich && explicit_speaker && !explicit_speaker->empty() && rich->has_sentence_facts()) {
    turn_facts = rich->extract_sentence_facts(text::cp_slice(raw_text, body_start), *explicit_speaker);
  }

  long long span_index = 1;
  std::size_t turn_count = 0;  // the turns begun so far
  for (const LineProposition& p : line_propositions(raw_text, !turns.empty())) {
    const std::string label =
        leading_subject(p.body_start == p.start ? p.text : text::cp_slice(p.text, p.body_start - p.start));
    if (label.empty()) continue;
    const std::string span_id = "span:" + c.source_hash() + ":" + std::to_string(span_index++);
    MIRLRecord span = vesk::mirl::make_record(span_id, RecordKind::SPAN);
    span.ns = c.ns();
    span.scope = c.scope();
    span.status = Status::OBSERVED;
    span.attrs["raw_id"] = c.raw_id();
    span.attrs["start"] = p.start;
    span.attrs["end"] = p.end;
    c.append(std::move(span));

    // Propositions come in text order, so the turn only moves forward.
    while (turn_count < turns.size() && turns[turn_count].start <= p.body_start) ++turn_count;
    std::optional<SpeakerMatch> turn_speaker = speaker_match;
    if (turn_count > 0) {
      turn_speaker = turns[turn_count - 1].speaker;
      speaker_subject = turn_subjects[turn_count - 1];
    }
    const std::string subject = speaker_subject ? *speaker_subject : c.entity_id(label, "entity");
    c.add_claim("content", p.text, subject, span_id);

    vesk::extraction::ModelSpan window{span_id, p.start, p.end, 0, p.text};
    if (turn && p.start <= turn->second && turn->second <= p.end) {
      window.extraction_offset = turn->second - p.start;
      window.extraction_text = text::cp_slice(p.text, window.extraction_offset);
    }
    if (sentence_fact_policy) {
      if (!rich || !explicit_speaker || explicit_speaker->empty()) continue;
      if (multi_speaker) {
        std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact> facts;
        for (const auto& f : turn_facts) {
          if (p.start <= body_start + f.evidence_start && body_start + f.evidence_start < body_start + f.evidence_end &&
              body_start + f.evidence_end <= p.end) {
            facts.push_back(f);
          }
        }
        vesk::extraction::add_sentence_facts(c, *rich, facts, window, body_start, policy, *explicit_speaker, true);
      } else if (rich->has_sentence_facts()) {
        vesk::extraction::add_sentence_facts(c, *rich,
                                             rich->extract_sentence_facts(window.extraction_text, *explicit_speaker),
                                             window, p.start + window.extraction_offset, policy, *explicit_speaker,
                                             false);
      }
      continue;
    }
    if (rich) {
      const std::optional<vesk::nl_extract::Extraction> answer = rich->extract(window.extraction_text);
      if (answer && !answer->claims.empty()) {
        vesk::extraction::add_model_claims(c, *rich, *answer, window, policy, explicit_speaker);
        continue;
      }
    }
    if (!regex_enrich) continue;
    // A speaker line under a date or time line opens the proposition as a
    // speaker line does: the headings go with the speaker's prefix.
    if (turn_speaker && p.body_start != p.start) {
      const std::string headings = text::cp_slice(p.text, 0, p.body_start - p.start);
      if (text::startswith(text::cp_slice(p.text, p.body_start - p.start), turn_speaker->whole))
        turn_speaker->whole = headings + turn_speaker->whole;
    }
    extract_conversational(p.text, turn_speaker, [&](const std::string& predicate, const std::string& obj, double conf) {
      c.add_claim(predicate, obj, subject, span_id, conf);
    });
  }
  return IRBatch{c.take_records()};
}

// ---- symbol suggestion --------------------------------------------------------

std::vector<MIRLRecord> suggest_symbols(const IRBatch& batch, long long min_frequency) {
  std::vector<std::pair<std::string, long long>> counts;
  std::unordered_map<std::string, std::size_t> position;
  for (const MIRLRecord& r : batch.records) {
    if (!r.attrs.is_object()) continue;
    for (const char* key : {"predicate", "entity_type"}) {
      auto it = r.attrs.find(key);
      if (it == r.attrs.end() || !it->is_string()) continue;
      const std::string& value = it->get_ref<const std::string&>();
      if (text::cp_len(value) <= 8) continue;
      auto [pos, fresh] = position.emplace(value, counts.size());
      if (fresh) counts.emplace_back(value, 0);
      ++counts[pos->second].second;
    }
  }
  std::vector<MIRLRecord> out;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto& [value, count] = counts[i];
    if (count < min_frequency) continue;
    const std::string number = std::to_string(i + 1);
    std::string symbol;
    for (const std::string& part : text::split(value, "_"))
      if (!part.empty()) symbol += text::cp_slice(part, 0, 1);
    symbol = text::cp_slice(symbol, 0, 6);
    if (symbol.empty()) symbol = "sym" + number;
    MIRLRecord r = vesk::mirl::make_record("sym:auto:" + number, RecordKind::SYM);
    r.status = Status::INFERRED;
    r.conf = 0.7;
    r.attrs["symbol"] = symbol;
    r.attrs["expansion"] = value;
    r.attrs["frequency"] = count;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vesk::nl
