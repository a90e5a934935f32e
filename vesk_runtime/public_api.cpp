// Payload checks, derivations and the three operations of the public memory API.
#include "vesk_runtime/public_api.hpp"

#include <cmath>

#include "vesk_runtime/answer_context/conversation.hpp"
#include "vesk_runtime/answer_context/count_records.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::public_api {

namespace m = vesk::mirl;
namespace vp = vesk::py;
using vp::PublicAPIInputError;

namespace {

std::string named(std::string_view name, std::string_view rest) {
  std::string out(name);
  out += rest;
  return out;
}

// Plain ASCII ranges, independent of the locale. The bytes of a multi-byte UTF-8 character fall
// outside all three, so an accented letter is refused like any other foreign character.
bool is_ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The full match of "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$" (the text is trimmed,
// so no trailing line feed can reach it).
bool dimension_matches(std::string_view s) noexcept {
  // The size is in bytes, which equals characters for a text that passes, since every accepted
  // character is one ASCII byte. The 128 is the pattern's one leading character plus up to 127
  // more.
  if (s.empty() || s.size() > 128 || !is_ascii_alnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The text rule shared by `text` and `query`.
std::string bounded_text(const Value& value, std::string_view name, std::int64_t bound) {
  // Null passes this test on purpose: a missing key arrives as null and should be answered with
  // "is required" below, not with a complaint about its type.
  if (!value.is_null() && !value.is_string()) throw PublicAPIInputError(named(name, " must be a string"));
  std::string trimmed = value.is_null() ? std::string() : vp::strip(value.get_ref<const std::string&>());
  if (trimmed.empty()) throw PublicAPIInputError(named(name, " is required"));
  // Lone surrogates (which JSON escapes and the host's strings can carry)
  // have no UTF-8 form; such a text could be neither stored nor sent back.
  if (!vp::utf8::valid(trimmed, false))
    throw PublicAPIInputError(named(name, " must not contain unpaired surrogates"));
  // The bound counts code points of the trimmed text, so surrounding white space costs nothing and
  // a character of several bytes counts once.
  if (static_cast<std::int64_t>(vp::cp_len(trimmed)) > bound) {
    throw PublicAPIInputError(named(name, " exceeds " + std::to_string(bound) + " characters"));
  }
  return trimmed;
}

// The pointer reaches into the payload itself, so it is good only while the payload lives
// unchanged. A payload that is not a map gives nullptr, just as a missing key does.
const Value* payload_get(const Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Merges a missing key with an explicit null, for the validators that treat the two alike.
Value payload_value(const Value& payload, std::string_view key) {
  const Value* v = payload_get(payload, key);
  return v ? *v : Value(nullptr);
}

// Keeps a missing key (nullopt) apart from an explicit null (a held null value). _validate_count
// depends on this: the first takes the default, the second is refused.
std::optional<Value> payload_optional(const Value& payload, std::string_view key) {
  const Value* v = payload_get(payload, key);
  if (!v) return std::nullopt;
  return *v;
}

Value nullable(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// The five keys every recall and context answer starts with.
Value answer_head(const PublicMemoryQuery& request) {
  Value out = Value::object();
  out["api_version"] = std::string(PUBLIC_API_VERSION);
  out["query"] = request.query;
  out["namespace"] = request.ns;
  out["scope"] = request.scope;
  out["session_id"] = nullable(request.session_id);
  return out;
}

// The limit serves twice, as the search budget and as the cap on entries. Candidates without text
// and repeated texts are dropped after the search and no second search fills the gaps, so a limit
// of 5 may well return 3 entries.
Value search_memories(MemoryRuntime& runtime, const PublicMemoryQuery& request) {
  const m::SearchResult result =
      runtime.search_memory(request.query, request.internal_namespace(), request.scope, request.limit);
  return _public_memories(result.candidates, request.limit);
}

}  // namespace

std::string PublicMemoryQuery::internal_namespace() const { return _internal_namespace(ns, session_id); }

std::string validate_memory_text(const Value& value) { return bounded_text(value, "text", MAX_MEMORY_TEXT_CHARS); }

// A blank agent_id counts as not given, unlike a blank namespace, which is refused. The length is
// tested before the characters so that an overlong id gets the message about its length.
std::optional<std::string> validate_agent_id(const Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw PublicAPIInputError("agent_id must be a string");
  std::string trimmed = vp::strip(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  if (vp::cp_len(trimmed) > 128) throw PublicAPIInputError("agent_id must be at most 128 characters");
  if (!dimension_matches(trimmed)) {
    throw PublicAPIInputError("agent_id must use letters, numbers, dots, underscores, or hyphens");
  }
  return trimmed;
}

// The default replaces null only; a string of nothing but spaces is an error, not a request for
// the default. The checks run from general to specific so that each kind of mistake gets its own
// message, and the pattern match at the end catches what is left.
std::string _validate_dimension(const Value& value, std::string_view name, std::string_view default_value) {
  const Value given = value.is_null() ? Value(std::string(default_value)) : value;
  if (!given.is_string()) throw PublicAPIInputError(named(name, " must be a string"));
  std::string trimmed = vp::strip(given.get_ref<const std::string&>());
  if (trimmed.empty()) throw PublicAPIInputError(named(name, " must be non-empty"));
  if (vp::cp_len(trimmed) > 128) throw PublicAPIInputError(named(name, " must be at most 128 characters"));
  // Reading the first byte relies on the emptiness check above. dimension_matches would refuse
  // "-abc" too, but with the less exact message.
  if (!is_ascii_alnum(trimmed[0])) throw PublicAPIInputError(named(name, " must start with a letter or number"));
  if (!dimension_matches(trimmed)) {
    throw PublicAPIInputError(named(name, " must use letters, numbers, dots, underscores, or hyphens"));
  }
  return trimmed;
}

std::optional<std::string> _validate_optional_dimension(const Value& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw PublicAPIInputError(named(name, " must be a string"));
  std::string trimmed = vp::strip(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The trimmed text is a non-null string here, so the default argument is never used. Going
  // through _validate_dimension keeps the rules and messages the same as for a required dimension.
  return _validate_dimension(Value(trimmed), name, trimmed);
}

std::string _validate_scope(const Value& value) {
  const Value given = value.is_null() ? Value(std::string(DEFAULT_SCOPE)) : value;
  if (!given.is_string()) throw PublicAPIInputError("scope must be a string");
  std::string trimmed = vp::strip(given.get_ref<const std::string&>());
  // The message is built from the same list of scopes that callers may choose from, so a new scope
  // shows up in it without a change here.
  if (!m::is_valid_scope(trimmed)) {
    std::string message = "scope must be one of: ";
    bool first = true;
    for (std::string_view s : m::VALID_SCOPES) {  // already in ascending code-point order
      if (!first) message += ", ";
      message += s;
      first = false;
    }
    throw PublicAPIInputError(message);
  }
  return trimmed;
}

// Accepts integers, finite floats and integer texts. Floats are cut toward zero before the range
// test: with a bound of 50, 5.9 gives 5 and 50.9 gives 50, while 0.5 becomes 0 and is out of
// range.
std::int64_t _validate_count(const std::optional<Value>& value, std::string_view name, std::int64_t default_value,
                             std::int64_t upper_bound) {
  const std::string not_integer = named(name, " must be an integer");
  const std::string out_of_range = named(name, " must be between 1 and " + std::to_string(upper_bound));
  // The default is returned without a range check, so a caller has to pass one that lies within
  // its own bound.
  if (!value) return default_value;
  const Value& v = *value;
  // true and false are refused as non-integers instead of being read as 1 and 0.
  if (v.is_boolean()) throw PublicAPIInputError(not_integer);
  // An integer literal beyond 64 bits is an integer far past the bound.
  if (vp::is_big_int(v)) throw PublicAPIInputError(out_of_range);
  std::int64_t n = 0;
  switch (v.type()) {
    case Value::value_t::number_integer: n = v.get<std::int64_t>(); break;
    case Value::value_t::number_unsigned: throw PublicAPIInputError(out_of_range);  // beyond int64: far past the bound
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // NaN is no integer; an infinite count is refused the same way rather
      // than escaping as the host's OverflowError.
      if (!std::isfinite(d)) throw PublicAPIInputError(not_integer);
      const double t = std::trunc(d);
      // The range is tested while the value is still a double, because converting a double that
      // does not fit int64 is undefined behaviour. A count such as 1e300 stops here and never
      // reaches the cast.
      if (t < 1.0 || t > static_cast<double>(upper_bound)) throw PublicAPIInputError(out_of_range);
      n = static_cast<std::int64_t>(t);
      break;
    }
    case Value::value_t::string:
      try {
        n = vp::parse_int(v.get_ref<const std::string&>());
      } catch (const vp::OverflowError&) {
        throw PublicAPIInputError(out_of_range);  // a literal beyond 64 bits is far past the bound
      } catch (const vp::ValueError&) {
        throw PublicAPIInputError(not_integer);
      }
      break;
    default: throw PublicAPIInputError(not_integer);  // null, list, map
  }
  // The range test for integers and parsed texts; a float has already passed the same bounds.
  if (n < 1 || n > upper_bound) throw PublicAPIInputError(out_of_range);
  return n;
}

// The first failing field decides the message, so with several bad fields the order of these lines
// is what a caller sees. Only the limit is read through payload_optional, which makes a missing
// limit 5 but refuses a null one.
PublicMemoryQuery parse_memory_query(const Value& payload) {
  PublicMemoryQuery q;
  q.query = bounded_text(payload_value(payload, "query"), "query", MAX_QUERY_CHARS);
  q.ns = _validate_dimension(payload_value(payload, "namespace"), "namespace", DEFAULT_NAMESPACE);
  q.scope = _validate_scope(payload_value(payload, "scope"));
  q.session_id = _validate_optional_dimension(payload_value(payload, "session_id"), "session_id");
  q.limit = _validate_count(payload_optional(payload, "limit"), "limit", 5, MAX_RECALL_LIMIT);
  return q;
}

// "default" without a session gives "sdk.default"; with one it gives "sdk.default.session-" and 16
// hex digits. The digest keeps the session part at a fixed length and the raw id out of the name.
// remember and the searches both build their namespace here, so a changed format would have later
// requests ask for names under which the earlier memories were not stored.
std::string _internal_namespace(std::string_view ns, const std::optional<std::string>& session_id) {
  std::string out = "sdk.";
  out += ns;
  if (session_id && !session_id->empty()) {
    out += ".session-";
    out += vp::sha256_hex(*session_id).substr(0, 16);
  }
  return out;
}

std::string _opaque_memory_id(std::string_view record_id) {
  std::string material = "vesk-public-memory-v1";
  // The NUL is added with push_back because inside a literal appended as a C string it would end
  // the text. The id depends on nothing but this material, so a record shows the same id in every
  // answer, and changing the label would change every id callers hold.
  material.push_back('\0');
  material += record_id;
  return "mem_" + vp::sha256_hex(material).substr(0, 24);
}

std::string _record_text(const m::MIRLRecord& record) {
  if (!record.attrs.is_object()) return {};
  for (std::string_view key : TEXT_KEYS) {
    auto it = record.attrs.find(key);
    // A value of another type does not end the search; the next key gets its turn, as it does
    // after a blank text.
    if (it == record.attrs.end() || !it->is_string()) continue;
    std::string trimmed = vp::strip(it->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    if (vp::cp_len(trimmed) > MAX_SHOWN_TEXT_CHARS) {
      // Cut by code points, so no multi-byte character is split. The text is not trimmed again
      // after the cut.
      return vp::cp_slice(trimmed, 0, static_cast<long long>(MAX_SHOWN_TEXT_CHARS));
    }
    return trimmed;
  }
  return {};
}

std::string _candidate_text(const m::SearchCandidate& candidate) {
  std::string text = _record_text(candidate.record);
  if (!text.empty()) return text;
  // Evidence is consulted only when the record has no text of its own. The entry built from it
  // still carries the candidate record's id, score and creation time.
  for (const auto& evidence : candidate.evidence) {
    text = _record_text(evidence);
    if (!text.empty()) return text;
  }
  return {};
}

// Candidates are taken in the order given and not sorted here. Of several with the same text the
// first is kept, with its id and score. Texts are compared after trimming and cutting, so two long
// ones that differ only beyond the 4000th character count as the same.
Value _public_memories(const std::vector<m::SearchCandidate>& candidates, std::int64_t limit) {
  Value out = Value::array();
  std::vector<std::string> seen;  // a handful of entries: a linear scan is the cheapest set
  for (const auto& candidate : candidates) {
    // Counts entries written, not candidates seen, so skipped candidates do not use up the limit.
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    std::string text = _candidate_text(candidate);
    if (text.empty()) continue;
    bool duplicate = false;
    for (const auto& s : seen) duplicate = duplicate || s == text;
    if (duplicate) continue;
    // This copy has to be made before the text is moved into the entry below.
    seen.push_back(text);
    Value entry = Value::object();
    entry["id"] = _opaque_memory_id(candidate.record.id);
    entry["text"] = std::move(text);
    entry["score"] = vp::py_round(candidate.score, 6);
    entry["created_at"] = nullable(candidate.record.created_at);
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// The memory texts, each after `mark`, one a line, within max_chars.
std::string pack_lines(const Value& memories, std::int64_t max_chars, std::string_view mark) {
  std::string out;
  // Characters written so far, line feeds included. With max_chars 10, mark "- " and texts "abc"
  // and "defgh", the first line uses 5, one goes to the separator and 4 remain, so the second is
  // cut to "- de" and the total is exactly 10.
  std::int64_t used = 0;
  bool any = false;
  for (const auto& entry : memories) {
    std::string line = std::string(mark) + entry["text"].get<std::string>();
    const std::int64_t separator = any ? 1 : 0;
    // The line feed is charged before the text, so a line is started only if at least one
    // character fits after it.
    const std::int64_t remaining = max_chars - used - separator;
    if (remaining <= 0) break;
    std::int64_t length = static_cast<std::int64_t>(vp::cp_len(line));
    if (length > remaining) {
      line = vp::rstrip(vp::cp_slice(line, 0, remaining));
      // Trimming may have shortened the line further, so it is measured again to keep the running
      // total equal to what is written.
      length = static_cast<std::int64_t>(vp::cp_len(line));
    }
    if (any) out.push_back('\n');
    out += line;
    any = true;
    used += separator + length;
    if (used >= max_chars) break;
  }
  return out;
}

}  // namespace

std::string _pack_context(const Value& memories, std::int64_t max_chars) { return pack_lines(memories, max_chars, "- "); }

std::string _answer_context(std::string_view query, const Value& memories, std::int64_t max_chars,
                            const AnswerPolicies& policies) {
  namespace cv = vesk::conversation;
  namespace ec = vesk::event_count_context;
  // max_chars limits the packed memory texts only; what the adapter returns and the count block
  // appended below are not measured against it here.
  std::string out = policies.conversation_adapter == cv::CONVERSATION_ADAPTER_OFF
                        ? _pack_context(memories, max_chars)
                        : cv::adapt_conversation_context(query, pack_lines(memories, max_chars, ""),
                                                         policies.conversation_adapter)
                              .first;
  if (policies.count_context_policy == ec::EVENT_COUNT_POLICY_OFF) return out;
  std::vector<ec::CountEvidence> evidence;
  std::int64_t place = 0;
  // Each entry is read by key without testing that the key exists, so the memories must have the
  // shape _public_memories gives them, with all four keys present.
  for (const auto& entry : memories) {
    ec::CountEvidence item;
    item.record_id = entry["id"].get<std::string>();
    item.text = entry["text"].get<std::string>();
    item.score = entry["score"].is_number() ? entry["score"].get<double>() : 0.0;
    // An unknown creation time is null in the entry and becomes an empty text in the evidence.
    item.created_at = entry["created_at"].is_string() ? entry["created_at"].get<std::string>() : std::string();
    // Places start at 1 and follow the order of the memories.
    item.original_rank = ++place;
    evidence.push_back(std::move(item));
  }
  const auto projection =
      ec::build_count_context_projection(std::string(query), evidence, policies.count_context_policy);
  // Without a projection the context stays as it was, with no trailing blank line.
  if (!projection) return out;
  // The blank line separates the two parts, so it is left out when the block stands alone.
  if (!out.empty()) out += "\n\n";
  out += projection->render();
  return out;
}

Value remember(MemoryRuntime& runtime, const Value& payload) {
  // Comes before validation, so a runtime opened in another process is reported even when the
  // payload is bad as well.
  runtime.check_process();
  const std::string text = validate_memory_text(payload_value(payload, "text"));
  const std::string ns = _validate_dimension(payload_value(payload, "namespace"), "namespace", DEFAULT_NAMESPACE);
  const std::string scope = _validate_scope(payload_value(payload, "scope"));
  const auto session_id = _validate_optional_dimension(payload_value(payload, "session_id"), "session_id");
  const auto agent_id = validate_agent_id(payload_value(payload, "agent_id"));

  // A new id for each call, so storing the same text twice gives two receipts and two source
  // references.
  const std::string receipt_id = "rcpt_" + vp::uuid4_hex();
  m::IRBatch batch =
      runtime.compile_memory(text, "sdk://memory/" + receipt_id, _internal_namespace(ns, session_id), scope, agent_id);
  // An error thrown here leaves the function before the answer is built, so a caller gets a
  // receipt only once persisting has returned.
  runtime.persist_memory(batch);

  Value out = Value::object();
  out["api_version"] = std::string(PUBLIC_API_VERSION);
  out["accepted"] = true;
  out["receipt_id"] = receipt_id;
  // Counts the one text of the request, not the records in the batch.
  out["memory_count"] = 1;
  // The caller's own namespace is returned; the internal one is handed to the runtime and does not
  // appear in the answer.
  out["namespace"] = ns;
  out["scope"] = scope;
  out["session_id"] = nullable(session_id);
  return out;
}

Value recall(MemoryRuntime& runtime, const Value& payload) {
  runtime.check_process();
  const PublicMemoryQuery request = parse_memory_query(payload);
  Value out = answer_head(request);
  // A search that finds nothing gives an empty list, not an error.
  out["memories"] = search_memories(runtime, request);
  return out;
}

Value context(MemoryRuntime& runtime, const Value& payload) {
  runtime.check_process();
  const PublicMemoryQuery request = parse_memory_query(payload);
  // Checked before the search, so a bad max_chars costs no retrieval.
  const std::int64_t max_chars =
      _validate_count(payload_optional(payload, "max_chars"), "max_chars", 8000, MAX_CONTEXT_CHARS);
  Value memories = search_memories(runtime, request);
  Value out = answer_head(request);
  const AnswerPolicies policies = runtime.answer_policies().value_or(AnswerPolicies{});
  out["context"] = _answer_context(request.query, memories, max_chars, policies);
  const AnswerPolicies defaults;
  // The count-context policy is left out of this test: on its own it changes the context text but
  // adds no directive.
  if (policies.conversation_adapter != defaults.conversation_adapter ||
      policies.inference_policy != defaults.inference_policy || policies.temporal_policy != defaults.temporal_policy ||
      policies.answer_contract != defaults.answer_contract) {
    namespace cv = vesk::conversation;
    const bool off = policies.conversation_adapter == cv::CONVERSATION_ADAPTER_OFF;
    // A directive can be due to another policy while the adapter is off, and it still needs an
    // intent. The query is then classified under the V1 adapter, while the directive below is
    // given the policy actually set.
    const auto intent = cv::classify_conversation_intent(
        request.query, off ? cv::CONVERSATION_ADAPTER_V1 : std::string_view(policies.conversation_adapter));
    out["answer_directive"] =
        cv::answer_method_directive(intent, policies.conversation_adapter, policies.inference_policy,
                                    policies.temporal_policy, policies.answer_contract);
  }
  // Moved in last because _answer_context reads the memories above.
  out["memories"] = std::move(memories);
  return out;
}

}  // namespace vesk::public_api
