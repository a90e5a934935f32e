// The batch search and context packing that MIRL surfaces use, called with
// the arguments the surface operations fix and every other at its default.
#include "vesk_runtime/holographic/record_services.hpp"

#include "vesk_runtime/pack.hpp"
#include "vesk_runtime/retrieval/search.hpp"

namespace vesk::holographic {

vesk::mirl::SearchResult surface_search(const vesk::mirl::IRBatch& batch, std::string_view query,
                                        std::int64_t limit) {
  vesk::retrieval::SearchRequest request;  // no filters, vector or BM25 scores; built-in flags
  request.limit = limit;
  return vesk::retrieval::search_batch(batch, query, request);
}

vesk::mirl::Pack surface_pack(const std::vector<vesk::mirl::MIRLRecord>& records, std::int64_t budget) {
  return vesk::pack::pack_records(records, "holographic", budget, "context");
}

}  // namespace vesk::holographic
