// Derived-facts policies, the embedding contract and configuration fingerprints.
#include "vesk_runtime/derived_facts/policies.hpp"

#include <algorithm>
#include <cstdlib>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::derived_facts {

// The list is a function-local static, built on first use, so derived_facts_policies can call it
// during static initialization whatever the order. The returned reference stays valid until the
// program ends.
const std::vector<std::string>& grounded_clm_policies() {
  static const std::vector<std::string> names = {kGroundedClmV1, kGroundedClmV2};
  return names;
}
[[maybe_unused]] const bool kGroundedClmPoliciesMade = vesk::fork::make_at_import<&grounded_clm_policies>();

const std::vector<std::string>& sentence_grounded_clm_policies() {
  static const std::vector<std::string> names = {kSentenceGroundedClmV1};
  return names;
}
[[maybe_unused]] const bool kSentenceGroundedClmPoliciesMade = vesk::fork::make_at_import<&sentence_grounded_clm_policies>();

const std::vector<std::string>& multi_speaker_grounded_policies() {
  static const std::vector<std::string> names = {kMultiSpeakerGroundedV1};
  return names;
}
[[maybe_unused]] const bool kMultiSpeakerGroundedPoliciesMade = vesk::fork::make_at_import<&multi_speaker_grounded_policies>();

const std::vector<std::string>& derived_facts_policies() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = {kDerivedFactsOff};
    // The full list is put together from the groups, so a policy added to one of them becomes
    // known to is_known_policy without a change here.
    for (const auto* group : {&grounded_clm_policies(), &sentence_grounded_clm_policies(),
                              &multi_speaker_grounded_policies()}) {
      all.insert(all.end(), group->begin(), group->end());
    }
    std::sort(all.begin(), all.end());
    return all;
  }();
  return names;
}
[[maybe_unused]] const bool kDerivedFactsPoliciesMade = vesk::fork::make_at_import<&derived_facts_policies>();

// The match is exact and case-sensitive; resolve_policy trims and lower-cases its input before
// asking.
bool is_known_policy(std::string_view policy) {
  const auto& names = derived_facts_policies();
  return std::find(names.begin(), names.end(), policy) != names.end();
}

// enabled_payload embeds this object, so changing any member changes the fingerprint, and stores
// pinned under the old value are refused.
const py::Value& embedding_config() {
  static const py::Value config = {
      {"provider", "sentence-transformers-local/1"},
      {"model", kEmbeddingModel},
      {"revision", kEmbeddingRevision},
      {"name", std::string("st:") + kEmbeddingModel + "@" + kEmbeddingRevision},
      {"dimension", 384},
      {"normalization", "vesk-model-wrapper/1"},
      {"local_files_only", true},
  };
  return config;
}
[[maybe_unused]] const bool kEmbeddingConfigMade = vesk::fork::make_at_import<&embedding_config>();

std::string resolve_policy(const std::optional<std::string>& value) {
  std::string raw;
  // An explicit value wins even when it is blank: passing "" selects "off" without looking at the
  // environment.
  if (value) {
    raw = *value;
  } else if (const char* env = std::getenv("VESK_DERIVED_FACTS_POLICY")) {
    raw = env;
  } else {
    raw = kDerivedFactsOff;
  }
  std::string normalised = py::lower(py::strip(raw));
  // Blank input from either source means "off", so a variable that is set but empty acts like one
  // that is unset.
  if (normalised.empty()) normalised = kDerivedFactsOff;
  if (!is_known_policy(normalised)) {
    // The message quotes the normalised name, so " FOO " is reported as 'foo'.
    throw py::ValueError("unsupported derived-facts policy " + py::repr_str(normalised));
  }
  return normalised;
}

// Canonical JSON sorts the keys, so two payloads with equal members hash alike in whatever order
// they were built.
std::string fingerprint(const py::Value& payload) { return py::sha256_hex(py::canonical_json(payload)); }

py::Value off_payload() { return {{"schema", kConfigSchema}, {"policy", kDerivedFactsOff}}; }

// The policy is stored as given, without a check. Extractor metadata may still hold a NaN at this
// point; refuse_nan_config catches it before a manifest is written.
py::Value enabled_payload(const std::string& policy, const std::string& cache_identity,
                          const py::Value& extractor_metadata) {
  // The version strings are part of the payload so that raising any one of them gives a new
  // fingerprint, even when the policy and the extractor stay the same.
  return {
      {"schema", kConfigSchema},
      {"policy", policy},
      {"compiler_policy_version", kCompilerPolicyVersion},
      {"speaker_attribution_version", kSpeakerAttributionVersion},
      {"fact_render_version", kFactRenderVersion},
      {"splice_policy_version", kSplicePolicyVersion},
      {"cache_schema", kCacheSchema},
      {"cache_identity", cache_identity},
      {"vector_backend", kVectorBackend},
      {"embedding", embedding_config()},
      {"extractor", extractor_metadata},
  };
}

// These are the same three members that write_or_validate_manifest builds and compares, so a
// change of shape has to be made in both places.
py::Value DerivedFactsConfig::manifest() const {
  return {{"schema", kConfigSchema}, {"fingerprint", fingerprint}, {"config", payload}};
}

}  // namespace vesk::derived_facts
