// Whether a stored claim record may serve as a derived fact under a policy.
// Structural only: it reads the record's own fields, never the source text.
// Pure; any number of threads may call it at once.
#pragma once

#include <string>
#include <string_view>

#include "vesk_runtime/mirl/model.hpp"

namespace vesk::derived_facts {

// A speaker compared case-insensitively with white-space runs collapsed:
// lower-cased, split on white space and joined with single blanks.
std::string speaker_key(std::string_view speaker);

// A live claim in a named namespace and scope, compiled under exactly
// `policy`, explicit, its subject resolved to the turn speaker and its
// grounding metadata complete. Offsets must be integers: booleans are refused.
bool is_eligible_derived_claim(const mirl::MIRLRecord& record, std::string_view policy);

}  // namespace vesk::derived_facts
