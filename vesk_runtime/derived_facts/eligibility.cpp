// Eligibility of derived claims.
#include "vesk_runtime/derived_facts/eligibility.hpp"

#include <set>

#include "vesk_runtime/derived_facts/fields.hpp"
#include "vesk_runtime/derived_facts/policies.hpp"
#include "vesk_runtime/derived_facts/turns.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::derived_facts {
namespace {

using py::Value;


bool has_text(const Value& v) { return v.is_string() && !py::strip(v.get<std::string>()).empty(); }

// A value that is not a string never matches, so a missing field, which field() reads as null,
// fails here without a separate check.
bool is_text(const Value& v, std::string_view expected) {
  return v.is_string() && v.get<std::string>() == expected;
}

// An offset: an integer, never a boolean.
bool is_offset(const Value& v) { return py::is_int(v); }

// Null gives an empty string and other non-string values give their JSON text, so the number 7
// reads as "7" and a comparison can go ahead whatever type the record stored.
std::string as_text(const Value& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : py::canonical_json(v);
}

// Both sides go through speaker_key, so "Ann  LEE" matches "ann lee". A null speaker becomes the
// empty key, which cannot match, because the caller has already refused a blank subject.
bool same_speaker(const Value& resolution_speaker, const std::string& subject) {
  return speaker_key(as_text(resolution_speaker)) == speaker_key(subject);
}

bool sentence_branch(const Value& ext, const std::string& predicate, const std::string& subject,
                     std::string_view policy) {
  // The two sentence policies differ only in the extraction method they demand, so a record made
  // by one method fails under the other policy.
  const std::string method =
      policy == kMultiSpeakerGroundedV1 ? "multi_speaker_grounded_model" : "sentence_grounded_local_model";
  // Surrounding white space is forgiven but case is not: " sentence_fact " passes and
  // "Sentence_Fact" does not.
  if (py::strip(predicate) != "sentence_fact") return false;
  if (!is_text(field(ext, "extraction_method"), method)) return false;
  const Value& resolution = field(ext, "subject_resolution");
  if (!resolution.is_object() || !is_text(field(resolution, "method"), "sentence_fact_to_turn_speaker")) return false;
  if (!same_speaker(field(resolution, "speaker"), subject)) return false;
  const Value& sentence = field(ext, "source_sentence");
  // Only presence and type are tested. The offsets are not compared with the text, and the hashes
  // are not recomputed.
  return sentence.is_object() && is_offset(field(sentence, "start")) && is_offset(field(sentence, "end")) &&
         field(sentence, "text").is_string() && field(sentence, "sha256").is_string() &&
         field(ext, "fact_sha256").is_string();
}

bool grounded_branch(const Value& ext, const std::string& subject) {
  if (!is_text(field(ext, "extraction_method"), "grounded_local_model")) return false;
  const Value& resolution = field(ext, "subject_resolution");
  if (!resolution.is_object() || !is_text(field(resolution, "method"), "first_person_to_turn_speaker")) return false;
  const Value& surface = field(resolution, "surface");
  // The surface is the wording found in the source, so it must be first person, such as "I", while
  // the claim's own subject must not be.
  if (!surface.is_string() || !derived_fact_context::is_singular_first_person(surface.get<std::string>())) return false;
  if (!same_speaker(field(resolution, "speaker"), subject)) return false;
  const Value& spans = field(ext, "grounded_spans");
  if (!spans.is_array()) return false;
  std::set<std::string> covered;
  for (const Value& span : spans) {
    // A malformed span is passed over rather than refusing the record, so it does harm only when
    // no well-formed span covers the same field.
    if (span.is_object() && is_offset(field(span, "start")) && is_offset(field(span, "end"))) {
      covered.insert(as_text(field(span, "field")));
    }
  }
  // Spans for subject, relation and relation again leave two names in the set and are refused for
  // want of an object. Further field names make no difference.
  return covered.count("subject") && covered.count("relation") && covered.count("object");
}

}  // namespace

std::string speaker_key(std::string_view speaker) { return py::join(" ", py::split_whitespace(py::lower(speaker))); }

bool is_eligible_derived_claim(const mirl::MIRLRecord& record, std::string_view policy) {
  if (record.kind != mirl::RecordKind::CLM) return false;
  if (record.status != mirl::Status::ASSERTED && record.status != mirl::Status::OBSERVED) return false;
  if (record.foreign_status) return false;
  // An absent namespace or scope and an empty one are refused alike.
  if (!record.ns || record.ns->empty() || !record.scope || record.scope->empty()) return false;
  const Value& subject = field(record.attrs, "subject_label");
  const Value& predicate = field(record.attrs, "predicate");
  const Value& object = field(record.attrs, "object");
  if (!has_text(subject) || !has_text(predicate) || !has_text(object)) return false;
  const std::string subject_text = subject.get<std::string>();
  const std::string predicate_text = predicate.get<std::string>();
  if (py::lower(py::strip(predicate_text)) == "content") return false;
  // A subject still in the first person was never resolved to a speaker, so the claim would not
  // say whom it is about.
  if (derived_fact_context::is_singular_first_person(subject_text)) return false;
  if (!is_text(field(record.ext, "derived_fact_policy"), policy)) return false;
  if (!is_text(field(record.ext, "epistemic_basis"), "explicit")) return false;
  // Every policy other than these two falls through to the grounded check; the policy name itself
  // is not validated here.
  if (policy == kSentenceGroundedClmV1 || policy == kMultiSpeakerGroundedV1) {
    return sentence_branch(record.ext, predicate_text, subject_text, policy);
  }
  return grounded_branch(record.ext, subject_text);
}

}  // namespace vesk::derived_facts
