// The public memory API: the narrow, versioned surface through which callers
// outside the system store memories (`remember`), find them (`recall`) and
// get them packed into one prompt-ready text (`context`).
//
// Everything a request carries is checked here before anything is compiled,
// written or searched, so a refused request changes nothing; every refusal is
// a PublicAPIInputError whose message is the whole answer a caller sees.
// Memories are stored under an internal namespace ("sdk." + the caller's
// namespace, plus a session part) and shown only under opaque "mem_" ids:
// record ids, kinds and internal namespaces never leave this module.
//
// The operations run on the caller's thread, keep no state and take no lock;
// what they share belongs to the runtime they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::public_api {

using vesk::py::Value;

inline constexpr std::string_view PUBLIC_API_VERSION = "v1";
inline constexpr std::string_view DEFAULT_NAMESPACE = "default";
inline constexpr std::string_view DEFAULT_SCOPE = "thread";
inline constexpr std::int64_t MAX_MEMORY_TEXT_CHARS = 100000;
inline constexpr std::int64_t MAX_QUERY_CHARS = 4096;
inline constexpr std::int64_t MAX_CONTEXT_CHARS = 65536;
inline constexpr std::int64_t MAX_RECALL_LIMIT = 50;
inline constexpr std::string_view DIMENSION_PATTERN = "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$";
// The attrs keys read, in this order, for a record's memory text.
inline constexpr std::string_view TEXT_KEYS[] = {"content", "object", "summary", "label", "text"};
// A memory text shown to callers is cut to this many characters.
inline constexpr std::size_t MAX_SHOWN_TEXT_CHARS = 4000;

// The validated request of recall and context. Immutable by convention; the
// binding exposes it as a frozen value type.
struct PublicMemoryQuery {
  std::string query;
  std::string ns;  // the public namespace, without the internal prefix
  std::string scope;
  std::optional<std::string> session_id;
  std::int64_t limit = 5;

  // "sdk." + namespace [+ ".session-" + 16 hex digits of the session id's SHA-256].
  std::string internal_namespace() const;
  friend bool operator==(const PublicMemoryQuery&, const PublicMemoryQuery&) = default;
};

// The answer policies that shape the context text: the retrieval flags of
// the same names. Each holds a member of its policy set.
struct AnswerPolicies {
  std::string conversation_adapter = "off";
  std::string inference_policy = "context-only";
  std::string temporal_policy = "off";
  std::string answer_contract = "off";
  std::string count_context_policy = "off";
  friend bool operator==(const AnswerPolicies&, const AnswerPolicies&) = default;
};

// The runtime operations the public API drives. VeskRuntime implements it;
// the binding wraps a host object of the same shape behind it.
class MemoryRuntime {
 public:
  virtual ~MemoryRuntime() = default;
  // The batch that stores one memory text: compile_nl(text, source_ref=...,
  // ns=..., scope=..., agent_id=...) with every other parameter at its
  // default, its ids then keyed to the namespace and scope
  // (agent_memory::scoped_memory_batch; the binding does the same to a host
  // object's batch), so the same text stored elsewhere never shares its rows.
  virtual vesk::mirl::IRBatch compile_memory(const std::string& text, const std::string& source_ref,
                                             const std::string& ns, const std::string& scope,
                                             const std::optional<std::string>& agent_id) = 0;
  // persist_ir(batch); the report is not read by the public API.
  virtual void persist_memory(vesk::mirl::IRBatch& batch) = 0;
  // search_ir(query=..., ns=..., scope=..., budget=..., lens="general").
  virtual vesk::mirl::SearchResult search_memory(const std::string& query, const std::string& ns,
                                                 const std::string& scope, std::int64_t budget) = 0;
  // The answer policies of `context`; nullopt (a runtime without retrieval
  // flags) leaves every policy at its default.
  virtual std::optional<AnswerPolicies> answer_policies() { return std::nullopt; }
  // Throws vesk::py::RuntimeError when the runtime was opened in another
  // process (a forked child's inherited runtime); every operation calls it
  // before any other work. A runtime with no owner to check does nothing.
  virtual void check_process() {}
};

// ---------------------------------------------------------------------------
// Validators. Each raises PublicAPIInputError with its message and nothing
// else of its own. `value` is the payload's value; a missing key is passed as
// null.

std::string validate_memory_text(const Value& value);
std::optional<std::string> validate_agent_id(const Value& value);
std::string _validate_dimension(const Value& value, std::string_view name, std::string_view default_value);
std::optional<std::string> _validate_optional_dimension(const Value& value, std::string_view name);
std::string _validate_scope(const Value& value);
// The count rule of `limit` and `max_chars`: `value` is nullopt when the key
// is missing (the default applies), null when the payload holds null.
std::int64_t _validate_count(const std::optional<Value>& value, std::string_view name, std::int64_t default_value,
                             std::int64_t upper_bound);
// The whole recall/context request. `payload` must be a map; a value that is
// not one reads as a map without keys.
PublicMemoryQuery parse_memory_query(const Value& payload);

std::string _internal_namespace(std::string_view ns, const std::optional<std::string>& session_id);
// "mem_" + 24 hex digits of SHA-256("vesk-public-memory-v1" NUL record_id).
std::string _opaque_memory_id(std::string_view record_id);

// ---------------------------------------------------------------------------
// Memory entries

// The memory text of a record: the first of TEXT_KEYS whose attrs value is a
// text that is not blank, trimmed and cut to 4000 characters; "" when none.
std::string _record_text(const vesk::mirl::MIRLRecord& record);
// The record's own text, else its evidence records' in order; "" when none.
std::string _candidate_text(const vesk::mirl::SearchCandidate& candidate);
// One entry {"id", "text", "score", "created_at"} per distinct non-empty
// text, best first, at most `limit` entries.
Value _public_memories(const std::vector<vesk::mirl::SearchCandidate>& candidates, std::int64_t limit);
// The context text: "- " + text lines joined by "\n", at most max_chars
// characters, the last line cut (and right-trimmed) to fit.
std::string _pack_context(const Value& memories, std::int64_t max_chars);
// The context text under the answer policies, for the question `query`:
// under a conversation adapter other than "off" the VESK-CONV view of the
// memory texts (packed within max_chars as _pack_context packs them, without
// the list marks the view's numbered rows replace), else _pack_context; for a
// counting question under a count-context policy other than "off", the
// VESK-COUNT block of the memories (ids, texts, scores, creation times and
// places as evidence) follows after a blank line, under its own row and text
// budgets. With every policy at its default this is _pack_context.
std::string _answer_context(std::string_view query, const Value& memories, std::int64_t max_chars,
                            const AnswerPolicies& policies);

// ---------------------------------------------------------------------------
// The operations. Errors of the runtime propagate unchanged.

// {"api_version", "accepted", "receipt_id", "memory_count", "namespace", "scope", "session_id"}
Value remember(MemoryRuntime& runtime, const Value& payload);
// {"api_version", "query", "namespace", "scope", "session_id", "memories"}
Value recall(MemoryRuntime& runtime, const Value& payload);
// recall's keys with "context" before "memories". The context follows the
// runtime's answer policies (_answer_context); when the conversation adapter,
// inference policy, temporal policy or answer contract is not at its default,
// "answer_directive" (the answer-method directive for the query's intent)
// follows "context".
Value context(MemoryRuntime& runtime, const Value& payload);

}  // namespace vesk::public_api
