#include "vesk_runtime/holographic_mirl.hpp"

#include "vesk_runtime/py/errors.hpp"

namespace vesk::holographic {

vesk::mirl::SearchResult surface_search(const vesk::mirl::IRBatch&, std::string_view, std::int64_t) {
  throw vesk::py::NotImplementedError("batch search is not available yet");
}

vesk::mirl::Pack surface_pack(const std::vector<vesk::mirl::MIRLRecord>&, std::int64_t) {
  throw vesk::py::NotImplementedError("context packing is not available yet");
}

}  // namespace vesk::holographic
