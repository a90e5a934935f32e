// Source match of derived sentence facts.
#include "vesk_runtime/derived_facts/source_match.hpp"

#include "vesk_runtime/derived_facts/fields.hpp"
#include "vesk_runtime/derived_facts/turns.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/sentence_grounded_facts.hpp"

namespace vesk::derived_facts {
namespace {

using py::Value;


std::optional<long long> offset_of(const Value& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<long long>();
}

bool digest_matches(const std::string& text, const Value& digest) {
  return digest.is_string() && py::sha256_hex(text) == digest.get<std::string>();
}

}  // namespace

std::string label_form(const Value& value) {
  if (!py::truthy(value)) return "";
  return sentence_grounded_facts::normalized(value.is_string() ? value.get<std::string>() : py::canonical_json(value));
}

bool sentence_grounded_fact_matches_source(const mirl::MIRLRecord& record, std::string_view source_text,
                                           const SourceContext& context) {
  const Value& sentence = field(record.ext, "source_sentence");
  const Value& resolution = field(record.ext, "subject_resolution");
  if (!sentence.is_object() || !resolution.is_object()) return false;
  const auto start = offset_of(field(sentence, "start"));
  const auto end = offset_of(field(sentence, "end"));
  const Value& text = field(sentence, "text");
  if (!start || !end || !text.is_string()) return false;
  const std::u32string source = py::utf8::decode(source_text);
  if (*start < 0 || *end <= *start || *end > static_cast<long long>(source.size())) return false;
  const std::string cited = text.get<std::string>();
  if (py::utf8::encode(std::u32string_view(source).substr(*start, *end - *start)) != cited) return false;
  if (!digest_matches(cited, field(sentence, "sha256"))) return false;

  const bool start_given = !context.evidence_start.is_null();
  const bool end_given = !context.evidence_end.is_null();
  if ((start_given && context.evidence_start.is_boolean()) || (end_given && context.evidence_end.is_boolean())) {
    return false;
  }
  const auto window_start = offset_of(context.evidence_start);
  const auto window_end = offset_of(context.evidence_end);
  if (context.require_evidence_bounds && (!window_start || !window_end)) return false;
  if (window_start && window_end && (*start < *window_start || *end > *window_end)) return false;

  const bool metadata = context.require_source_metadata || context.source_speaker || context.source_timestamp ||
                        !context.source_prefix_end.is_null();
  if (metadata) {
    if (!context.source_speaker || !context.source_timestamp) return false;
    const auto prefix_end =
        derived_fact_context::canonical_turn_prefix_end(source_text, *context.source_speaker, *context.source_timestamp);
    const auto given = context.source_prefix_end.is_boolean() ? std::nullopt : offset_of(context.source_prefix_end);
    if (!prefix_end || !given || *given != *prefix_end) return false;
  }

  const Value& subject = field(record.attrs, "subject_label");
  const std::string subject_form = label_form(subject);
  const Value& fact = field(record.attrs, "object");
  if (field(record.attrs, "predicate") != "sentence_fact") return false;
  if (!fact.is_string() || !digest_matches(fact.get<std::string>(), field(record.ext, "fact_sha256"))) return false;
  if (field(resolution, "method") != "sentence_fact_to_turn_speaker") return false;
  if (subject_form.empty() || label_form(field(resolution, "speaker")) != subject_form) return false;
  if (metadata && label_form(*context.source_speaker) != subject_form) return false;
  const std::string speaker = py::truthy(subject) ? (subject.is_string() ? subject.get<std::string>() : py::canonical_json(subject)) : "";
  return sentence_grounded_facts::sentence_fact_is_safe(fact.get<std::string>(), cited, speaker);
}

}  // namespace vesk::derived_facts
