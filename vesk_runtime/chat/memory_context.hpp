// The evidence-gated memory of a chat turn: of the ranked candidates of a
// memory search, only the records that the knowledge graph's trust rules
// count as assertable in the turn's namespace and scope become memory lines,
// and the chat system prompt wraps them (or a no-memory note).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/runtime.hpp"

namespace vesk::chat {

inline constexpr std::size_t kMemoryLineChars = 400;

// "[" id "] (" KIND ") " and the record's trimmed, non-empty text values
// joined by blanks, cut to 400 code points; nullopt when no text remains.
std::optional<std::string> memory_line(const mirl::MIRLRecord& record);

// The memory block (lines joined by "\n") and the ids behind its lines, in
// candidate order. Asks the store once, also for an empty list; its errors
// pass on unchanged.
std::pair<std::string, std::vector<std::string>> asserted_memory_context(
    runtime::VeskRuntime& runtime, const std::vector<mirl::SearchCandidate>& candidates,
    const std::optional<std::string>& ns, const std::optional<std::string>& scope);

// The memory of one turn: what the search found and what the gate admitted.
struct TurnMemory {
  std::vector<mirl::SearchCandidate> candidates;
  std::string context_text;
  std::vector<std::string> asserted_ids;
};

// Searches the turn's namespace and scope for `query` (lens "general", at
// most `budget` candidates) and gates the candidates into `out`. Errors pass
// on; the candidates stay in `out` when only the gate failed, the block and
// the ids are then left empty.
void gather_turn_memory(runtime::VeskRuntime& runtime, const std::string& query, std::int64_t budget,
                        const std::string& ns, const std::string& scope, TurnMemory& out);

// The system message for a memory block; the no-memory note when the block
// is empty or only white space.
std::string vesk_chat_system_prompt(const std::string& context_text);

}  // namespace vesk::chat
