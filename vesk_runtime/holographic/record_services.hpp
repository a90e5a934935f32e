// The two services a MIRL surface borrows from the record subsystems: the
// in-memory batch search at its default flags and context packing. Kept
// behind this seam so the surface code names each call once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"

namespace vesk::holographic {

// search_batch(batch, query=query, limit=limit) with every other argument at
// its default: no scope or namespace filter, no vector scores, no BM25 index,
// no temporal window, the built-in retrieval flags.
vesk::mirl::SearchResult surface_search(const vesk::mirl::IRBatch& batch, std::string_view query, std::int64_t limit);
// pack_records(records, lens="holographic", budget=budget, mode="context").
vesk::mirl::Pack surface_pack(const std::vector<vesk::mirl::MIRLRecord>& records, std::int64_t budget);

}  // namespace vesk::holographic
