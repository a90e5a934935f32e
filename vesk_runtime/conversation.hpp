// The vocabulary of conversation answer context: the names of the four answer
// policies (conversation adapter, inference policy, temporal policy, answer
// contract) and the sets of their allowed values. The retrieval flags accept a
// policy value only when it is a member of its set (exact, case-sensitive).
//
// Constants only; safe to read from any thread.
#pragma once

#include <array>
#include <string_view>

namespace vesk::conversation {

inline constexpr std::string_view CONVERSATION_ADAPTER_OFF = "off";
inline constexpr std::string_view CONVERSATION_ADAPTER_V1 = "conversation/1";
inline constexpr std::string_view CONVERSATION_ADAPTER_V2 = "conversation/2";
inline constexpr std::string_view CONVERSATION_ADAPTER_V3 = "conversation/3";
inline constexpr std::string_view CONVERSATION_ADAPTER_V4 = "conversation/4";

inline constexpr std::string_view INFERENCE_CONTEXT_ONLY = "context-only";
inline constexpr std::string_view INFERENCE_HIGH_CONFIDENCE_V1 = "inference/high-confidence/1";
inline constexpr std::string_view INFERENCE_HIGH_CONFIDENCE_V2 = "inference/high-confidence/2";
inline constexpr std::string_view INFERENCE_HIGH_CONFIDENCE_V3 = "inference/high-confidence/3";

inline constexpr std::string_view TEMPORAL_POLICY_OFF = "off";
inline constexpr std::string_view TEMPORAL_GROUNDING_V1 = "temporal/1";
inline constexpr std::string_view TEMPORAL_GROUNDING_V2 = "temporal/2";

inline constexpr std::string_view ANSWER_CONTRACT_OFF = "off";
inline constexpr std::string_view EXACT_ANSWER_CONTRACT_V1 = "exact-answer/1";

inline constexpr std::array<std::string_view, 5> CONVERSATION_ADAPTERS = {
    CONVERSATION_ADAPTER_OFF, CONVERSATION_ADAPTER_V1, CONVERSATION_ADAPTER_V2, CONVERSATION_ADAPTER_V3,
    CONVERSATION_ADAPTER_V4};
inline constexpr std::array<std::string_view, 4> INFERENCE_POLICIES = {
    INFERENCE_CONTEXT_ONLY, INFERENCE_HIGH_CONFIDENCE_V1, INFERENCE_HIGH_CONFIDENCE_V2, INFERENCE_HIGH_CONFIDENCE_V3};
inline constexpr std::array<std::string_view, 3> TEMPORAL_POLICIES = {TEMPORAL_POLICY_OFF, TEMPORAL_GROUNDING_V1,
                                                                      TEMPORAL_GROUNDING_V2};
inline constexpr std::array<std::string_view, 2> ANSWER_CONTRACTS = {ANSWER_CONTRACT_OFF, EXACT_ANSWER_CONTRACT_V1};

// Exact membership of `value` in one of the sets above.
template <std::size_t N>
constexpr bool is_member(const std::array<std::string_view, N>& set, std::string_view value) noexcept {
  for (std::string_view member : set) {
    if (member == value) return true;
  }
  return false;
}

}  // namespace vesk::conversation
