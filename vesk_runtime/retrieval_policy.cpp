// The pinned fusion policy and fingerprints (see retrieval_policy.hpp).
#include "vesk_runtime/retrieval_policy.hpp"

#include <algorithm>
#include <cmath>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"

namespace vesk::retrieval_policy {

namespace {
constexpr const char* kOutsidePolicy = "retrieval source contribution is outside the pinned policy";
}  // namespace

// The digest covers the contract text alone, so a change to FUSION_RANK_CONSTANT or
// FUSION_MAX_LEG_RANK leaves it the same unless the text is edited too.
const std::string& FUSION_POLICY_FINGERPRINT() {
  static const std::string digest = vesk::py::sha256_hex(FUSION_POLICY_CONTRACT);
  return digest;
}
[[maybe_unused]] const bool kFusionPolicyFingerprintMade = vesk::fork::make_at_import<&FUSION_POLICY_FINGERPRINT>();

const std::vector<std::string>& RETRIEVAL_REASON_CODES() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> v = {"matched_id",      "matched_kind",     "matched_namespace", "matched_scope",
                                  "matched_predicate", "matched_subject", "matched_object",   "structured_score",
                                  "lexical_score",   "token_hits",       "semantic_score",    "graph_neighbors",
                                  "graph_hop",       "semantic_seed",    "chroma_score"};
    // The literal above is not in order; is_retrieval_reason_code does a binary search, which
    // needs this sort.
    std::sort(v.begin(), v.end());
    return v;
  }();
  return codes;
}
[[maybe_unused]] const bool kRetrievalReasonCodesMade = vesk::fork::make_at_import<&RETRIEVAL_REASON_CODES>();

bool is_retrieval_reason_code(std::string_view code) noexcept {
  const auto& codes = RETRIEVAL_REASON_CODES();
  return std::binary_search(codes.begin(), codes.end(), code,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

double rank_normalized_contribution(std::int64_t rank) {
  if (rank < 1 || rank > FUSION_MAX_LEG_RANK) {
    throw vesk::py::ValueError("retrieval leg rank must be between 1 and " + std::to_string(FUSION_MAX_LEG_RANK));
  }
  // The cast makes this a floating-point division; rank 1 gives 1/61, the largest contribution,
  // and contribution_rank uses it as its upper bound.
  return 1.0 / static_cast<double>(FUSION_RANK_CONSTANT + rank);
}

// Below a magnitude of 1e-3 the absolute floor of 1e-15 decides, above it the relative term. A NaN
// on either side compares as not close.
bool close_(double left, double right) noexcept {
  return std::fabs(left - right) <= std::max(1e-15, 1e-12 * std::max(std::fabs(left), std::fabs(right)));
}

// Inverts the formula, rounds to a rank, then recomputes that rank's contribution to confirm it.
// For 0.0125, 1/0.0125 - 60 = 20, and 1/80 matches, so the rank is 20.
std::int64_t contribution_rank(double resolved) {
  // NaN fails both comparisons and lands here too.
  if (!(resolved > 0.0 && resolved <= rank_normalized_contribution(1))) throw vesk::py::ValueError(kOutsidePolicy);
  // Round half to even (the default floating-point rounding mode) before any
  // conversion to an integer, so no value overflows.
  const double r = std::nearbyint(1.0 / resolved - static_cast<double>(FUSION_RANK_CONSTANT));
  // A tiny subnormal input makes the reciprocal infinite, so this must come before the integer
  // cast.
  if (!std::isfinite(r) || r < 1.0 || r > static_cast<double>(FUSION_MAX_LEG_RANK)) {
    throw vesk::py::ValueError(kOutsidePolicy);
  }
  const auto rank = static_cast<std::int64_t>(r);
  // Rounding maps in-between values to a rank as well: 0.013 gives 16.92, hence 17, but 1/77 is
  // about 0.012987, so it is refused here.
  if (!close_(resolved, rank_normalized_contribution(rank))) throw vesk::py::ValueError(kOutsidePolicy);
  return rank;
}

double fusion_score(const std::vector<double>& contributions) { return vesk::py::fsum_neumaier(contributions); }

// Leg names play no part in the sum, and a name that occurs twice counts twice.
double fusion_score(const SourceContributions& source_contributions) {
  std::vector<double> values;
  values.reserve(source_contributions.size());
  for (const auto& entry : source_contributions) values.push_back(entry.second);
  return fusion_score(values);
}

// A candidate "r1" scoring 0.5 with sources b=0.25 and a=0.25 becomes "1\tr1\t0.5\ta=0.25,b=0.25".
// No candidates give an empty text, and one without sources ends in a tab.
std::string candidate_set_text(const std::vector<FingerprintCandidate>& candidates) {
  std::string text;
  std::size_t number = 0;
  std::vector<const std::pair<std::string, double>*> sorted;
  for (const auto& candidate : candidates) {
    if (number > 0) text += '\n';
    ++number;
    text += std::to_string(number);
    text += '\t';
    text += candidate.record_id;
    text += '\t';
    text += vesk::py::format_g17(candidate.score);
    text += '\t';
    sorted.clear();
    for (const auto& entry : candidate.sources) sorted.push_back(&entry);
    // Sorting pointers leaves the caller's sources untouched; stability keeps repeated leg names
    // in their given order, so the text stays deterministic.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    bool first = true;
    for (const auto* entry : sorted) {
      if (!first) text += ',';
      first = false;
      text += entry->first;
      text += '=';
      text += vesk::py::format_g17(entry->second);
    }
  }
  return text;
}

std::string candidate_set_fingerprint(const std::vector<FingerprintCandidate>& candidates) {
  return vesk::py::sha256_hex(candidate_set_text(candidates));
}

std::string mirl_record_fingerprint(const vesk::py::Value& record) {
  return vesk::py::sha256_hex(vesk::py::canonical_json(record));
}

}  // namespace vesk::retrieval_policy
