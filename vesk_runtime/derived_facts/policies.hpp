// Derived-facts policy names, version tags, the local embedding contract and
// the configuration record with its fingerprint. A store configured with an
// enabled policy is pinned to one configuration by its fingerprint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/value.hpp"

namespace vesk::derived_facts {

inline constexpr const char* kDerivedFactsOff = "off";
inline constexpr const char* kGroundedClmV1 = "grounded-clm/1";
inline constexpr const char* kGroundedClmV2 = "grounded-clm/2";
inline constexpr const char* kSentenceGroundedClmV1 = "sentence-grounded-clm/1";
inline constexpr const char* kMultiSpeakerGroundedV1 = "multi-speaker-grounded/1";

inline constexpr const char* kConfigSchema = "vesk-derived-facts-config/1";
inline constexpr const char* kCacheSchema = "vesk-derived-facts-cache/3";
inline constexpr const char* kSpeakerAttributionVersion = "first-person-speaker/3";
inline constexpr const char* kCompilerPolicyVersion = "grounded-clm-compiler/4";
inline constexpr const char* kSplicePolicyVersion = "raw-prefix-floor/2";
inline constexpr const char* kFactRenderVersion = "VESK-FACT/1";
inline constexpr const char* kVectorBackend = "sqlite-local/1";
inline constexpr const char* kDefaultCacheName = ".derived-facts-cache.sqlite3";

inline constexpr const char* kEmbeddingModel = "BAAI/bge-small-en-v1.5";
inline constexpr const char* kEmbeddingRevision = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a";

// The policy groups, each in sorted order.
const std::vector<std::string>& grounded_clm_policies();
const std::vector<std::string>& sentence_grounded_clm_policies();
const std::vector<std::string>& multi_speaker_grounded_policies();
const std::vector<std::string>& derived_facts_policies();  // the five names
bool is_known_policy(std::string_view policy);

// The seven-member embedding contract that enriched stores record.
const py::Value& embedding_config();

// The policy `value` names: trimmed and lower-cased, empty meaning "off".
// Without a value, VESK_DERIVED_FACTS_POLICY decides (unset: "off").
// ValueError("unsupported derived-facts policy '<value>'") outside the five.
std::string resolve_policy(const std::optional<std::string>& value);

// Lower-case hex SHA-256 of the canonical JSON of `payload` (keys sorted at
// every level, no spaces, non-ASCII escaped), so insertion order is irrelevant.
std::string fingerprint(const py::Value& payload);

// The two-member payload of the off baseline.
py::Value off_payload();

// The eleven-member payload of an enabled policy. `cache_identity` is the
// default cache's bare name or the resolved explicit cache path.
py::Value enabled_payload(const std::string& policy, const std::string& cache_identity,
                          const py::Value& extractor_metadata);

struct DerivedFactsConfig {
  std::string policy;
  std::string fingerprint;
  py::Value payload;
  std::optional<std::string> cache_path;

  bool enabled() const { return policy != kDerivedFactsOff && is_known_policy(policy); }
  // {"schema", "fingerprint", "config"} in that order.
  py::Value manifest() const;
};

}  // namespace vesk::derived_facts
