// The batch search and context packing that MIRL surfaces use, called with
// the arguments the surface operations fix and every other at its default.
#include "vesk_runtime/holographic_mirl.hpp"

#include "vesk_runtime/pack.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::holographic {

vesk::mirl::SearchResult surface_search(const vesk::mirl::IRBatch&, std::string_view, std::int64_t) {
  throw vesk::py::NotImplementedError("batch search is not available yet");
}

vesk::mirl::Pack surface_pack(const std::vector<vesk::mirl::MIRLRecord>& records, std::int64_t budget) {
  return vesk::pack::pack_records(records, "holographic", budget, "context");
}

}  // namespace vesk::holographic
