// Records for the tests of the modules that read records (pack, agent_memory,
// symbols): every default of the record model, fixed times, and the given
// kind, attributes, provenance and evidence.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"

namespace vesk::test {

inline vesk::mirl::MIRLRecord record_of(std::string id, vesk::mirl::RecordKind kind, vesk::mirl::Value attrs,
                                             std::vector<std::string> prov = {}, std::vector<std::string> evidence = {}) {
  vesk::mirl::MIRLRecord r = vesk::mirl::make_record(std::move(id), kind);
  r.created_at = r.updated_at = "2025-01-01T00:00:00+00:00";
  r.attrs = std::move(attrs);
  r.prov = std::move(prov);
  r.evidence = std::move(evidence);
  return r;
}

}  // namespace vesk::test
