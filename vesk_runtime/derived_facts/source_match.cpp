// Source match of derived claims: sentence facts, multi-speaker facts and
// grounded subject-relation-object claims.
#include "vesk_runtime/derived_facts/source_match.hpp"

#include <climits>
#include <map>

#include "vesk_runtime/derived_facts/fields.hpp"
#include "vesk_runtime/derived_facts/policies.hpp"
#include "vesk_runtime/derived_facts/turns.hpp"
#include "vesk_runtime/grounded_facts/multi_speaker_facts.hpp"
#include "vesk_runtime/nl_extract.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/grounded_facts/sentence_grounded_facts.hpp"

namespace vesk::derived_facts {
namespace {

using py::Value;

// An offset or bound: any integer, never a boolean. Integers beyond 64 bits
// are clamped, which keeps every comparison with a text length exact.
std::optional<long long> offset_of(const Value& v) {
  if (!py::is_int(v)) return std::nullopt;
  // Beyond 64 bits only the sign matters. A thirty-digit positive number becomes LLONG_MAX, past
  // the end of the text, and a negative one becomes LLONG_MIN, so stands_at refuses both.
  if (py::is_big_int(v)) return py::big_int_digits(v).front() == '-' ? LLONG_MIN : LLONG_MAX;
  // Reading such a value directly as long long would turn 9223372036854775808 into a negative
  // number, so it is clamped before the plain conversion below.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(LLONG_MAX)) return LLONG_MAX;
  return v.get<long long>();
}

// A missing digest or one of another type counts as a mismatch. The comparison is exact, so the
// recorded digest must be spelled just as sha256_hex spells it.
bool digest_matches(const std::string& text, const Value& digest) {
  return digest.is_string() && py::sha256_hex(text) == digest.get<std::string>();
}

// The characters of `source` in [start, end) equal `text`; offsets checked.
bool stands_at(const std::u32string& source, long long start, long long end, const std::string& text) {
  // These tests must come before the slice: they keep the length positive and the start inside the
  // text. An empty range such as 4 to 4 is refused, so empty text never stands anywhere.
  if (start < 0 || end <= start || end > static_cast<long long>(source.size())) return false;
  // The slice is taken in code points and only then encoded, so an accented letter of two bytes
  // still counts as one offset.
  return py::utf8::encode(std::u32string_view(source).substr(start, end - start)) == text;
}

// One given item is enough to ask for the whole check. A context with only a timestamp counts as a
// request, and agreed_prefix_end then refuses it because the speaker is absent.
bool metadata_requested(const SourceContext& context) {
  return context.require_source_metadata || context.source_speaker || context.source_timestamp ||
         !context.source_prefix_end.is_null();
}

// The canonical prefix end of the turn when the caller's speaker, timestamp
// and prefix end all agree with it.
std::optional<long long> agreed_prefix_end(std::string_view source_text, const SourceContext& context) {
  if (!context.source_speaker || !context.source_timestamp) return std::nullopt;
  const auto prefix_end =
      derived_fact_context::canonical_turn_prefix_end(source_text, *context.source_speaker, *context.source_timestamp);
  // The caller's value passes through offset_of, so a null, a boolean or a string yields nothing
  // and is refused, just like a wrong number.
  const auto given = offset_of(context.source_prefix_end);
  if (!prefix_end || !given || *given != *prefix_end) return std::nullopt;
  return prefix_end;
}

// The evidence sentence a sentence or multi-speaker fact cites.
struct CitedSentence {
  // The range is half open and counts code points from the start of the whole turn, not from the
  // body after the prefix.
  long long start = 0;
  long long end = 0;
  std::string text;
  bool metadata = false;               // turn metadata was requested and agrees
  std::optional<long long> prefix_end;  // the agreed body start, with metadata
};

// The checks both sentence-fact matchers share: the cited sentence stands at
// its offsets with its digest, inside the evidence window (a boolean bound
// refuses), and the turn metadata, when requested, agrees with the prefix.
std::optional<CitedSentence> cited_sentence(const mirl::MIRLRecord& record, std::string_view source_text,
                                            const SourceContext& context) {
  const Value& sentence = field(record.ext, "source_sentence");
  // The resolution is required here although its members are read later, in
  // speaker_fact_claim_holds, so both matchers refuse a record without one before any text is
  // compared.
  if (!sentence.is_object() || !field(record.ext, "subject_resolution").is_object()) return std::nullopt;
  const auto start = offset_of(field(sentence, "start"));
  const auto end = offset_of(field(sentence, "end"));
  const Value& text = field(sentence, "text");
  if (!start || !end || !text.is_string()) return std::nullopt;
  CitedSentence cited{*start, *end, text.get<std::string>()};
  if (!stands_at(py::utf8::decode(source_text), *start, *end, cited.text)) return std::nullopt;
  if (!digest_matches(cited.text, field(sentence, "sha256"))) return std::nullopt;

  // offset_of gives the same empty answer for a boolean as for null. Without this test a boolean
  // bound would pass for an absent one whenever bounds are not required.
  if (context.evidence_start.is_boolean() || context.evidence_end.is_boolean()) return std::nullopt;
  const auto window_start = offset_of(context.evidence_start);
  const auto window_end = offset_of(context.evidence_end);
  if (context.require_evidence_bounds && (!window_start || !window_end)) return std::nullopt;
  // The sentence may touch both edges of the window: with a window of 10 to 40, a sentence at 10
  // to 40 passes and one at 9 to 40 is refused.
  if (window_start && window_end && (*start < *window_start || *end > *window_end)) return std::nullopt;

  cited.metadata = metadata_requested(context);
  // When nothing was requested, prefix_end stays empty and the result still holds. The caller must
  // read that as no known prefix, not as a failure.
  if (cited.metadata) {
    cited.prefix_end = agreed_prefix_end(source_text, context);
    if (!cited.prefix_end) return std::nullopt;
  }
  return cited;
}

// The claim tests both sentence-fact matchers end with: predicate, fact
// digest, resolution method and the speaker attribution.
bool speaker_fact_claim_holds(const mirl::MIRLRecord& record, const std::string& fact, const SourceContext& context,
                              bool metadata) {
  const Value& resolution = field(record.ext, "subject_resolution");
  const std::string subject_form = label_form(field(record.attrs, "subject_label"));
  if (field(record.attrs, "predicate") != "sentence_fact") return false;
  if (!digest_matches(fact, field(record.ext, "fact_sha256"))) return false;
  if (field(resolution, "method") != "sentence_fact_to_turn_speaker") return false;
  // The empty test is needed because a missing label and a missing speaker would otherwise agree
  // with each other as two empty forms.
  if (subject_form.empty() || label_form(field(resolution, "speaker")) != subject_form) return false;
  // The speaker may be dereferenced only because metadata is true: cited_sentence has then already
  // refused a context without a speaker. Calling this with metadata set by other means would break
  // that.
  return !metadata || label_form(*context.source_speaker) == subject_form;
}

// Splitting drops white space at both ends as well as between words, so "  Ann   Lee " becomes
// "Ann Lee".
std::string collapse(std::string_view text) { return py::join(" ", py::split_whitespace(text)); }

}  // namespace

std::string label_form(const Value& value) { return collapse(py::casefold(text_form(value))); }

// Lower-casing keeps "straße" and "STRASSE" apart, while label_form makes them equal. The two
// forms must therefore not be mixed in one comparison.
std::string normalized_form(const Value& value) { return collapse(py::lower(text_form(value))); }

bool sentence_grounded_fact_matches_source(const mirl::MIRLRecord& record, std::string_view source_text,
                                           const SourceContext& context) {
  const auto cited = cited_sentence(record, source_text, context);
  if (!cited) return false;
  const Value& fact = field(record.attrs, "object");
  // The type test stands first because get would throw on a fact that is not a string.
  if (!fact.is_string() || !speaker_fact_claim_holds(record, fact.get<std::string>(), context, cited->metadata)) {
    return false;
  }
  // The last test works on the cited sentence alone, so words elsewhere in the turn cannot support
  // the fact.
  return sentence_grounded_facts::sentence_fact_is_safe(fact.get<std::string>(), cited->text,
                                                        text_form(field(record.attrs, "subject_label")));
}

bool multi_speaker_fact_matches_source(const mirl::MIRLRecord& record, std::string_view source_text,
                                       const SourceContext& context) {
  const auto cited = cited_sentence(record, source_text, context);
  if (!cited) return false;
  const Value& fact = field(record.attrs, "object");
  if (!fact.is_string()) return false;
  // Without agreed metadata the body is the whole source and the shift is zero.
  const long long body_start = cited->prefix_end.value_or(0);
  const std::string body = py::cp_slice(source_text, body_start);
  const auto eligible = multi_speaker_facts::declarative_evidence(body);
  std::optional<long long> index;
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    const auto& s = eligible[i];
    // Sentence offsets are relative to the body, while the record counts from the start of the
    // turn. With a prefix end of 12, a body sentence at 5 to 20 matches a citation at 17 to 32.
    // Comparing offsets as well as text picks the right one when a sentence occurs twice.
    if (s.text == cited->text && s.start + body_start == cited->start && s.end + body_start == cited->end) {
      index = static_cast<long long>(i);
      break;
    }
  }
  if (!index) return false;
  const Value& extractor = field(record.ext, "extractor");
  std::string scope = "sentence";
  // A scope that is missing, null or empty leaves the default in place.
  if (extractor.is_object() && py::truthy(field(extractor, "ground_scope"))) {
    scope = text_form(field(extractor, "ground_scope"));
  }
  const Value& resolution = field(record.ext, "subject_resolution");
  std::string speaker;
  // The caller's speaker takes precedence over the one in the record. An empty name counts as
  // absent and falls back to the recorded speaker.
  if (context.source_speaker && !context.source_speaker->empty()) {
    speaker = *context.source_speaker;
  } else {
    speaker = text_form(field(resolution, "speaker"));
  }
  // The index counts within the declarative sentences of the body, so the validator must be given
  // that same body and not the full source text.
  const Value item = {{"fact", fact}, {"evidence_sentence_index", *index}};
  const auto validated = multi_speaker_facts::validate_multi_speaker_fact(item, speaker, body, scope);
  // The validator has already run at this point, so its error for an unknown scope surfaces even
  // when the claim tests would have answered false.
  return speaker_fact_claim_holds(record, fact.get<std::string>(), context, cited->metadata) && validated.has_value();
}

bool grounded_spans_match_source(const mirl::MIRLRecord& record, std::string_view source_text,
                                 const SourceContext& context) {
  // An evidence window is given whole or not at all: a lone bound refuses
  // every record rather than being dropped for some of them.
  const bool start_given = !context.evidence_start.is_null();
  const bool end_given = !context.evidence_end.is_null();
  if (start_given != end_given) return false;
  const Value& policy = field(record.ext, "derived_fact_policy");
  // The two sentence policies branch off before grounded_spans is looked at, so their records need
  // no such member.
  if (policy == kSentenceGroundedClmV1) return sentence_grounded_fact_matches_source(record, source_text, context);
  if (policy == kMultiSpeakerGroundedV1) return multi_speaker_fact_matches_source(record, source_text, context);

  const Value& spans = field(record.ext, "grounded_spans");
  if (!spans.is_array() || spans.empty()) return false;
  const std::u32string source = py::utf8::decode(source_text);
  const long long length = static_cast<long long>(source.size());
  // Both bounds are known to be given or absent together here, so testing the start covers the end
  // too.
  if (context.require_evidence_bounds && !start_given) return false;
  std::optional<long long> window_start, window_end;
  if (start_given || end_given) {
    window_start = offset_of(context.evidence_start);
    window_end = offset_of(context.evidence_end);
    if (!window_start || !window_end) return false;  // a bound that is no integer
    // The window must be a non-empty range inside the turn: for a turn of 50 code points, 0 to 51
    // and 20 to 20 are both refused.
    if (*window_start < 0 || *window_end <= *window_start || *window_end > length) return false;
  }
  if (context.require_evidence_bounds) {
    // Required bounds must coincide with one proposition at both ends. A window that covers two
    // propositions, or part of one, is refused. Both bounds hold values here because of the tests
    // above.
    bool one_proposition = false;
    for (const auto& p : derived_fact_context::segment_propositions(source_text)) {
      one_proposition = one_proposition || (p.start == *window_start && p.end == *window_end);
    }
    if (!one_proposition) return false;
  }

  std::map<std::string, nl_extract::GroundedSpan> required;
  for (const Value& span : spans) {
    if (!span.is_object()) return false;
    const auto start = offset_of(field(span, "start"));
    const auto end = offset_of(field(span, "end"));
    const Value& text = field(span, "text");
    // Each span must stand in the turn, including one whose field is none of the three names
    // below. A single bad extra span refuses the record.
    if (!start || !end || !text.is_string() || !stands_at(source, *start, *end, text.get<std::string>())) return false;
    if (window_start && (*start < *window_start || *end > *window_end)) return false;
    const Value& name = field(span, "field");
    if (name == "subject" || name == "relation" || name == "object") {
      const std::string key = name.get<std::string>();
      // A second span for the same field is refused rather than ignored, since it would leave open
      // which one the claim rests on.
      if (required.count(key)) return false;
      required.emplace(key, nl_extract::GroundedSpan{key, text.get<std::string>(), *start, *end});
    }
  }
  // With only three possible keys and no repeats, a size of three means that each is present,
  // which the at calls below depend on.
  if (required.size() != 3) return false;

  const Value& resolution = field(record.ext, "subject_resolution");
  std::optional<long long> prefix_end;
  // A recorded resolution makes the turn metadata compulsory even when the caller asked for none,
  // because a first-person subject can only be checked against a known speaker.
  if (context.require_source_metadata || !resolution.is_null() || context.source_speaker ||
      context.source_timestamp || !context.source_prefix_end.is_null()) {
    prefix_end = agreed_prefix_end(source_text, context);
    if (!prefix_end) return false;
  }
  const nl_extract::GroundedSpan& subject = required.at("subject");
  const nl_extract::GroundedSpan& relation = required.at("relation");
  const nl_extract::GroundedSpan& object = required.at("object");
  std::optional<long long> allowed_prefix_end;
  // The prefix end is passed on only if it does not lie before the window. With a prefix end of
  // 12, a window starting at 0 or 12 keeps it and one starting at 30 drops it.
  if (prefix_end && (!window_start || *prefix_end >= *window_start)) allowed_prefix_end = prefix_end;
  // Without a window the clause is judged against the whole turn, from 0 to its length.
  if (!nl_extract::grounded_sro_is_coherent(source_text, subject, relation, object, window_start.value_or(0),
                                            window_end.value_or(length), true, allowed_prefix_end)) {
    return false;
  }
  if (normalized_form(relation.text) != normalized_form(field(record.attrs, "predicate"))) return false;
  if (normalized_form(object.text) != normalized_form(field(record.attrs, "object"))) return false;
  const std::string subject_label = normalized_form(field(record.attrs, "subject_label"));
  // With no resolution the subject span must itself name the subject label.
  if (resolution.is_null()) return normalized_form(subject.text) == subject_label;
  if (!resolution.is_object() || field(resolution, "method") != "first_person_to_turn_speaker") return false;
  const Value& surface = field(resolution, "surface");
  // For a resolved subject a chain of equalities must hold. With the span "I", the surface must
  // also be "I", and the recorded speaker, the subject label and the caller's speaker must all
  // come to the same form, such as "ann lee".
  if (!surface.is_string() || !derived_fact_context::is_singular_first_person(surface.get<std::string>())) return false;
  if (normalized_form(surface) != normalized_form(subject.text)) return false;
  if (normalized_form(field(resolution, "speaker")) != subject_label) return false;
  const Value source_speaker = context.source_speaker ? Value(*context.source_speaker) : Value(nullptr);
  return normalized_form(source_speaker) == subject_label;
}

}  // namespace vesk::derived_facts
