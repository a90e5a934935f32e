// Conversation answer context: the question intent, the VESK-CONV view of
// retrieved context and the answer-method directive that tells a model how to
// use it. The policy names and their sets are the retrieval flags' own
// (vesk_runtime/conversation.hpp).
//
// Everything here is a pure function over tables built once at first use;
// any number of threads may call it at once. Failures are ValueError with the
// messages named below.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/conversation.hpp"
#include "vesk_runtime/py/regex.hpp"

namespace vesk::conversation {

// The classification tables, each searched case-insensitively in table
// order: the set table of "off" and "conversation/1", the wider set table of
// the other adapters (the same four patterns, then three more), and the
// inference table of every adapter.
using Table = std::vector<vesk::py::Regex>;
const Table& set_patterns();
const Table& set_patterns_v2();
const Table& inference_patterns();

// The question's intent. The host sees a str enum whose values are the texts
// of conversation_intent_value.
enum class ConversationIntent { DIRECT, SET_COMPLETION, INFERENCE };
// "direct", "set-completion", "inference".
std::string_view conversation_intent_value(ConversationIntent intent) noexcept;

// SET_COMPLETION when a set pattern of the adapter's table finds a match in
// the trimmed question, else INFERENCE when an inference pattern does, else
// DIRECT. The adapters "conversation/2" to "/4" use the wider set table.
// ValueError "unknown conversation adapter <repr>" for an adapter outside
// CONVERSATION_ADAPTERS.
ConversationIntent classify_conversation_intent(std::string_view question,
                                                std::string_view adapter_version = CONVERSATION_ADAPTER_V1);

// An immutable view of one question over its evidence lines.
struct ConversationView {
  std::string version;
  ConversationIntent intent = ConversationIntent::DIRECT;
  std::string question;  // untrimmed; render() trims it
  std::vector<std::string> evidence;

  // The VESK-CONV text: a header, the question row and one numbered
  // EVIDENCE row per line, joined by line feeds. A line break inside any
  // field is written as one blank, so no field can open a row of its own.
  std::string render() const;
  friend bool operator==(const ConversationView&, const ConversationView&) = default;
};

// The distinct, non-blank lines of `context` in order, untrimmed (lines split
// at the host's line boundaries; exact repeats dropped).
std::vector<std::string> _evidence_lines(std::string_view context);

// (the text to hand to the model, the question's intent): the context
// unchanged under "off" (the intent classified as under "conversation/1"),
// else the rendered view. ValueError for a version outside the set.
std::pair<std::string, ConversationIntent> adapt_conversation_context(std::string_view question,
                                                                      std::string_view context,
                                                                      std::string_view version = CONVERSATION_ADAPTER_OFF);

// The instruction text for the given intent and answer policies. ValueError
// "unknown conversation adapter ", "unknown inference policy ", "unknown
// temporal policy " or "unknown answer contract " with the first value that
// is outside its set, in that order.
std::string answer_method_directive(ConversationIntent intent,
                                    std::string_view conversation_adapter = CONVERSATION_ADAPTER_OFF,
                                    std::string_view inference_policy = INFERENCE_CONTEXT_ONLY,
                                    std::string_view temporal_policy = TEMPORAL_POLICY_OFF,
                                    std::string_view answer_contract = ANSWER_CONTRACT_OFF);

}  // namespace vesk::conversation
