// The leg merger (see merger.hpp).
#include "vesk_runtime/retrieval_orchestrator/merger.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/ordered_map.hpp"
#include "vesk_runtime/retrieval_policy.hpp"

namespace vesk::retrieval_orchestrator::merger {

namespace {

// Turns the raw hits of several retrieval legs into one candidate list. Hits are first reduced to
// one per leg and record, then ranked inside each leg, and only those ranks, not the raw scores,
// feed the fused score, so legs with different score scales can be combined. three_way and
// compare_hops build the path order that settles equal scores. The overloads of rank_hits and
// merge_hits are thin layers over the one that takes pointers.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// One shared string that compare_hops can bind by reference when a hop has no source record id.
const std::string& empty_text() {
  static const std::string empty;
  return empty;
}
[[maybe_unused]] const bool kEmptyTextMade = vesk::fork::make_at_import<&empty_text>();

int compare_hops(const GraphPathHop& a, const GraphPathHop& b) {
  if (int c = three_way(a.edge_id, b.edge_id)) return c;
  if (int c = three_way(a.predicate, b.predicate)) return c;
  if (int c = three_way(a.src_id, b.src_id)) return c;
  if (int c = three_way(a.dst_id, b.dst_id)) return c;
  const std::string& empty = empty_text();
  if (int c = three_way(a.source_record_id ? *a.source_record_id : empty,
                        b.source_record_id ? *b.source_record_id : empty)) {
    return c;
  }
  return three_way(a.episode_ids, b.episode_ids);  // lexicographic, prefix smaller
}

struct LegState {
  // Record id -> kept hit.
  std::unordered_map<std::string, const LegHit*, vesk::py::TextHash, vesk::py::TextEqual> kept;
};

}  // namespace

// An empty path is smaller than a path with hops: with sizes 0 and 2 the loop is skipped and the
// sizes give -1. Between equal scores, a hit without a path therefore wins over one with a path.
int compare_path_keys(const LegHit& a, const LegHit& b) {
  const std::size_t n = std::min(a.path.size(), b.path.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_hops(a.path[i], b.path[i])) return c;
  }
  return three_way(a.path.size(), b.path.size());
}

std::vector<RetrievalCandidate> rank_hits(const std::vector<const LegHit*>& hits) {
  // Leg name -> kept hits (ordered by name: legs are met in ascending order).
  std::map<std::string, LegState> hits_by_leg;
  // (leg, record id) -> reasons of every hit, in the order met.
  std::map<std::pair<std::string, std::string>, std::vector<const std::string*>> reasons_by_leg_record;

  for (const LegHit* hit : hits) {
    // The finite test is needed beside the bound because NaN compares false with everything, and
    // would also break the ordering used by the sorts below. Exactly 1000000.0 or -1000000.0 still
    // passes.
    if (!std::isfinite(hit->score) || std::fabs(hit->score) > MAX_LEG_SCORE) {
      throw vesk::py::ValueError("retrieval leg scores must be finite and bounded");
    }
    LegState& leg = hits_by_leg[hit->leg];
    auto [it, inserted] = leg.kept.try_emplace(hit->record.id, hit);
    if (!inserted) {
      const LegHit* current = it->second;
      // Higher score wins; equal scores: the smaller path key; otherwise the first met stays.
      if (hit->score > current->score || (hit->score == current->score && compare_path_keys(*hit, *current) < 0)) {
        it->second = hit;
      }
    }
    // Reasons are gathered from losing hits too, so replacing the kept hit loses no explanation.
    auto& reasons = reasons_by_leg_record[{hit->leg, hit->record.id}];
    for (const auto& reason : hit->reasons) reasons.push_back(&reason);
  }

  std::vector<RetrievalCandidate> merged;
  // Holds indexes, not pointers, because merged may reallocate as it grows.
  std::unordered_map<std::string, std::size_t, vesk::py::TextHash, vesk::py::TextEqual> position;
  for (auto& [leg_name, leg] : hits_by_leg) {
    std::vector<const LegHit*> ranked;
    ranked.reserve(leg.kept.size());
    for (const auto& entry : leg.kept) ranked.push_back(entry.second);
    // The kept map has no useful order; the id tie-break makes ranks repeatable. Scores b 0.9, a
    // 0.9, c 0.5 give a rank 1, b rank 2 and c rank 3.
    std::sort(ranked.begin(), ranked.end(), [](const LegHit* a, const LegHit* b) {
      if (a->score != b->score) return a->score > b->score;
      return a->record.id < b->record.id;
    });
    std::int64_t rank = 0;
    for (const LegHit* hit : ranked) {
      ++rank;
      const double contribution = vesk::retrieval_policy::rank_normalized_contribution(rank);
      auto [pos, fresh] = position.try_emplace(hit->record.id, merged.size());
      // The record is taken from the first leg by name that holds it; later legs add only sources,
      // ranks and reasons.
      if (fresh) {
        RetrievalCandidate candidate;
        candidate.record = hit->record;
        candidate.score = 0.0;
        merged.push_back(std::move(candidate));
      }
      RetrievalCandidate& candidate = merged[pos->second];
      candidate.sources.emplace_back(leg_name, contribution);
      candidate.source_ranks.emplace_back(leg_name, rank);
      for (const std::string* reason : reasons_by_leg_record[{leg_name, hit->record.id}]) {
        candidate.reasons.push_back(leg_name + ":" + *reason);
      }
      if (leg_name == "graph" && !hit->path.empty() && candidate.graph_path.empty()) {
        candidate.graph_path = hit->path;
      }
    }
  }

  for (auto& candidate : merged) {
    candidate.score = vesk::retrieval_policy::fusion_score(candidate.sources);
    // Sorting comes first because std::unique drops only neighbouring duplicates.
    std::sort(candidate.reasons.begin(), candidate.reasons.end());
    candidate.reasons.erase(std::unique(candidate.reasons.begin(), candidate.reasons.end()), candidate.reasons.end());
  }
  std::sort(merged.begin(), merged.end(), [](const RetrievalCandidate& a, const RetrievalCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.record.id < b.record.id;
  });
  return merged;
}

std::vector<RetrievalCandidate> rank_hits(const HitGroups& grouped_hits) {
  std::vector<const LegHit*> hits;
  for (const auto& group : grouped_hits) {
    // Group order, then order inside the group, becomes the order met, which settles full ties.
    for (const auto& hit : group) hits.push_back(&hit);
  }
  return rank_hits(hits);
}

std::vector<RetrievalCandidate> merge_hits(const HitGroups& grouped_hits, std::size_t limit) {
  auto ranked = rank_hits(grouped_hits);
  // Cutting after the full ranking leaves scores unaffected by the limit; a limit of 0 gives an
  // empty list.
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

}  // namespace vesk::retrieval_orchestrator::merger
