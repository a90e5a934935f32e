// The leg merger: fuses the hits of the legs of one retrieval into one ranked
// candidate list under the pinned reciprocal-rank fusion policy: the best hit
// per leg and record, ranks per leg by (-score, record id), one contribution
// per leg and rank, the compensated fused score, and the final order by
// (-fused score, record id). Pure; changes none of the hits.
#pragma once

#include <cstddef>
#include <vector>

#include "vesk_runtime/retrieval_orchestrator/types.hpp"

namespace vesk::retrieval_orchestrator::merger {

// Scores beyond this magnitude (or not finite) refuse the whole call.
inline constexpr double MAX_LEG_SCORE = 1000000.0;

using HitGroups = std::vector<std::vector<LegHit>>;

// Every candidate, best first. Raises ValueError "retrieval leg scores must be
// finite and bounded" for a bad score, and the rank error of the fusion
// policy for a leg with more than a million distinct records.
std::vector<RetrievalCandidate> rank_hits(const HitGroups& grouped_hits);
// The same over hits given by pointer (no copies), in the order met.
std::vector<RetrievalCandidate> rank_hits(const std::vector<const LegHit*>& hits);
// The first `limit` candidates of rank_hits.
std::vector<RetrievalCandidate> merge_hits(const HitGroups& grouped_hits, std::size_t limit);

// The path key comparison of two hits: hop by hop, each hop by edge id,
// predicate, source, destination, source record id (absent as ""), episode
// ids; a proper prefix is the smaller. Negative, zero or positive.
int compare_path_keys(const LegHit& a, const LegHit& b);

}  // namespace vesk::retrieval_orchestrator::merger
