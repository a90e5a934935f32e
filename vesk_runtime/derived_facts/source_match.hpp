// Whether a derived claim still matches the turn it came from: the sentence
// facts, the multi-speaker facts and the grounded subject-relation-object
// claims. Pure; any number of threads may call them at once. Offsets count
// code points.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk_runtime/mirl/model.hpp"

namespace vesk::derived_facts {

// What the caller knows about the turn. Evidence bounds are JSON values so
// that a bound of the wrong kind can be told from an absent one.
struct SourceContext {
  py::Value evidence_start = nullptr;
  py::Value evidence_end = nullptr;
  std::optional<std::string> source_speaker;
  std::optional<std::string> source_timestamp;
  py::Value source_prefix_end = nullptr;
  bool require_evidence_bounds = false;
  bool require_source_metadata = false;
};

// The comparison form of a label: the text form (fields.hpp) trimmed, white-space runs
// collapsed and case-folded.
std::string label_form(const py::Value& value);
// The comparison form of grounded spans and attributes: as label_form, but
// lower-cased instead of case-folded (a sharp s stays one letter).
std::string normalized_form(const py::Value& value);

// The cited sentence stands at its offsets in `source_text` with its digest,
// lies in the evidence window, the fact has its digest, the subject was
// resolved to the turn speaker, the turn metadata agrees and the fact still
// passes the sentence-fact tests against its evidence sentence. Booleans are
// never offsets: a boolean offset or bound makes the answer false.
bool sentence_grounded_fact_matches_source(const mirl::MIRLRecord& record, std::string_view source_text,
                                           const SourceContext& context = {});

// The cited sentence stands in the turn as for sentence facts, is one of the
// declarative sentences of the turn body at its recorded offsets, the claim's
// speaker attribution agrees with the turn, and the multi-speaker validator
// accepts the fact against that sentence of the body under the extractor's
// "ground_scope" ("sentence" when missing). The validator's ValueError for an
// unknown scope passes through.
bool multi_speaker_fact_matches_source(const mirl::MIRLRecord& record, std::string_view source_text,
                                       const SourceContext& context = {});

// One evidence bound without the other makes the answer false for every
// record. Otherwise records of the sentence-fact and multi-speaker policies go
// to their own matchers with the context unchanged. Any other record must carry non-empty
// "grounded_spans" that stand verbatim in the turn, inside the evidence
// bounds (both or neither; with require_evidence_bounds exactly one
// proposition), with one span each for subject, relation and object forming a
// coherent complete clause after the turn prefix; relation and object must
// equal the claim's predicate and object, and the subject the subject label or
// a first-person surface resolved to it and to the source speaker.
bool grounded_spans_match_source(const mirl::MIRLRecord& record, std::string_view source_text,
                                 const SourceContext& context = {});

}  // namespace vesk::derived_facts
