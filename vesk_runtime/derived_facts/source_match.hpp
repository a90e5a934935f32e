// Whether a derived sentence-fact claim still matches the turn it came from.
// Pure; any number of threads may call it at once. Offsets count code points.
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

// The comparison form of a label: empty for a missing or false value, else its
// text trimmed, white-space runs collapsed and case-folded.
std::string label_form(const py::Value& value);

// The cited sentence stands at its offsets in `source_text` with its digest,
// lies in the evidence window, the fact has its digest, the subject was
// resolved to the turn speaker, the turn metadata agrees and the fact still
// passes the sentence-fact tests against its evidence sentence. Booleans are
// never offsets: a boolean offset or bound makes the answer false.
bool sentence_grounded_fact_matches_source(const mirl::MIRLRecord& record, std::string_view source_text,
                                           const SourceContext& context = {});

}  // namespace vesk::derived_facts
