// The pinned fusion policy of retrieval and the fingerprints that make every
// retrieval decision checkable later: the per-rank contribution 1/(60 + rank),
// its exact inverse, the compensated fused score, the digest of a ranked
// candidate set and the digest of one record's dictionary form.
//
// Everything here is pure and deterministic: the same arguments give the same
// bits in every process, because stored decisions are re-checked against
// these functions. Safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/py/value.hpp"

namespace vesk::retrieval_policy {

inline constexpr std::string_view RETRIEVAL_PLANNER = "retrieval-planner/1";
inline constexpr std::int64_t FUSION_RANK_CONSTANT = 60;
inline constexpr std::int64_t FUSION_MAX_LEG_RANK = 1000000;
inline constexpr std::string_view FUSION_POLICY = "reciprocal-rank-fusion/2";
inline constexpr std::string_view FUSION_POLICY_CONTRACT =
    "dedupe-per-leg=max(raw-score);rank-per-leg=sort(-raw-score,record-id);"
    "source-contribution=1/(60+rank);fused-score=sum(source-contributions);sort(-fused-score,record-id)";
// Lower-case hex SHA-256 of FUSION_POLICY_CONTRACT (computed once, on first use).
const std::string& FUSION_POLICY_FINGERPRINT();
// The closed vocabulary of recorded reason codes, in ascending order.
const std::vector<std::string>& RETRIEVAL_REASON_CODES();
bool is_retrieval_reason_code(std::string_view code) noexcept;

// Leg name -> contribution, in insertion order.
using SourceContributions = std::vector<std::pair<std::string, double>>;

// 1.0 / (60 + rank). Raises ValueError "retrieval leg rank must be between 1
// and 1000000" outside that range (the type check on the host side raises
// TypeError "retrieval leg rank must be an integer").
double rank_normalized_contribution(std::int64_t rank);
// The rank whose pinned contribution `score` is; ValueError "retrieval source
// contribution is outside the pinned policy" for any other value.
std::int64_t contribution_rank(double score);
// |left - right| <= max(1e-15, 1e-12 * max(|left|, |right|)).
bool close_(double left, double right) noexcept;
// Compensated (Neumaier) sum of the values in the order given; 0.0 when empty.
double fusion_score(const SourceContributions& source_contributions);
double fusion_score(const std::vector<double>& contributions);

// One candidate as the fingerprint sees it.
struct FingerprintCandidate {
  std::string record_id;
  double score = 0.0;
  SourceContributions sources;
};
// SHA-256 (lower-case hex) of the tab-separated candidate lines, numbered from
// 1 in the order given, scores and contributions written with %.17g, sources
// sorted by leg name, lines joined by "\n".
std::string candidate_set_fingerprint(const std::vector<FingerprintCandidate>& candidates);
// The text that candidate_set_fingerprint hashes (exposed for tests).
std::string candidate_set_text(const std::vector<FingerprintCandidate>& candidates);
// SHA-256 (lower-case hex) of the canonical JSON of `record`: the same bytes
// the record store writes as payload text.
std::string mirl_record_fingerprint(const vesk::py::Value& record);

}  // namespace vesk::retrieval_policy
