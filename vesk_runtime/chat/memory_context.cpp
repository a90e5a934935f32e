// Evidence-gated chat memory; see memory_context.hpp.
#include "vesk_runtime/chat/memory_context.hpp"

#include <set>

#include "vesk_runtime/py/text.hpp"

namespace vesk::chat {
namespace {

// Turns a memory search into the text that a chat turn puts before its model. gather_turn_memory
// runs the search and keeps its candidates, then asserted_memory_context asks the store which ids
// may be asserted and renders a line for each admitted record that has text.
// vesk_chat_system_prompt appends that block, or a note that nothing was retrieved, to the fixed
// prompt. The bracketed ids that memory_line writes are what this prompt asks the model to cite,
// so the two formats must change together.
constexpr const char* kBasePrompt =
    "You are the VESK assistant, embedded in the VESK memory runtime. Answer the user using their VESK memory "
    "when it is relevant, and cite record ids in brackets like [clm:1] when you rely on a memory. If the "
    "retrieved memory does not contain the answer, say so briefly and then answer from general knowledge.";
constexpr const char* kMemoryHeading = "\n\n# Retrieved VESK memory\n";
constexpr const char* kNoMemoryNote = "\n\n(No relevant VESK memory was retrieved for this message.)";

}  // namespace

std::optional<std::string> memory_line(const mirl::MIRLRecord& record) {
  std::vector<std::string> texts;
  for (std::string_view value : mirl::iter_textual_fields(record)) {
    std::string t = py::strip(value);
    if (!t.empty()) texts.push_back(std::move(t));
  }
  if (texts.empty()) return std::nullopt;
  const std::string line =
      "[" + record.id + "] (" + std::string(mirl::kind_value(record.kind)) + ") " + py::join(" ", texts);
  // The cut covers the whole line, prefix included: a prefix of 14 code points leaves 386 for the
  // text.
  return py::cp_slice(line, 0, static_cast<long long>(kMemoryLineChars));
}

std::pair<std::string, std::vector<std::string>> asserted_memory_context(
    runtime::VeskRuntime& runtime, const std::vector<mirl::SearchCandidate>& candidates,
    const std::optional<std::string>& ns, const std::optional<std::string>& scope) {
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const mirl::SearchCandidate& c : candidates) ids.push_back(c.record.id);
  const std::vector<std::string> admitted_list = runtime.store()->assertable_record_ids(ids, std::nullopt, ns, scope);
  // Used for membership tests alone. The loop below walks the candidates, so the lines keep the
  // search's order whatever order the store answers in.
  const std::set<std::string> admitted(admitted_list.begin(), admitted_list.end());
  std::vector<std::string> lines, asserted;
  for (const mirl::SearchCandidate& c : candidates) {
    if (!admitted.contains(c.record.id)) continue;
    std::optional<std::string> line = memory_line(c.record);
    // Skipping before both pushes keeps `lines` and `asserted` in step: entry i of one belongs to
    // entry i of the other.
    if (!line) continue;
    lines.push_back(std::move(*line));
    asserted.push_back(c.record.id);
  }
  return {py::join("\n", lines), std::move(asserted)};
}

void gather_turn_memory(runtime::VeskRuntime& runtime, const std::string& query, std::int64_t budget,
                        const std::string& ns, const std::string& scope, TurnMemory& out) {
  runtime::VeskRuntime::SearchOptions options;
  options.lens = "general";
  options.budget = budget;
  options.ns = ns;
  options.scope = scope;
  out.candidates = runtime.search_ir(query, options).candidates;
  auto [text, ids] = asserted_memory_context(runtime, out.candidates, ns, scope);
  out.context_text = std::move(text);
  out.asserted_ids = std::move(ids);
}

std::string vesk_chat_system_prompt(const std::string& context_text) {
  // The stripped copy only decides the branch; a block with text is appended with its white space
  // as it came.
  if (py::strip(context_text).empty()) return std::string(kBasePrompt) + kNoMemoryNote;
  return std::string(kBasePrompt) + kMemoryHeading + context_text;
}

}  // namespace vesk::chat
