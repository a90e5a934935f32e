// The chat request shared by POST /chat and POST /chat/stream: its value
// rules, the checks in the order they refuse, the provider key rule and the
// provider conversation built from the request.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/chat/outbound_guard.hpp"
#include "vesk_runtime/chat/providers.hpp"

namespace vesk::chat {

// What a chat route takes from its surroundings besides the runtime; tests
// replace the resolver, the environment and the limits.
struct ChatSettings {
  Resolver resolve = jspace::system_resolve;
  EnvLookup env = jspace::process_env;
  std::size_t max_reply_bytes = kMaxReplyBytes;
  double provider_timeout = 60.0;
};

// The provider key variables a request may name in "env_key" without
// configuration; VESK_CHAT_ALLOWED_ENV_KEYS (comma-separated) adds more.
inline constexpr const char* kDefaultChatEnvKeys[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"};
std::set<std::string> allowed_chat_env_keys(const EnvLookup& env = jspace::process_env);

// A key read from the server's environment is not sent to a base URL whose
// host is loopback-only (any local process may listen there, on a port and
// path the caller picks); such a call gets the "local" placeholder instead,
// unless this setting holds a true word ("1", "true", "yes", "on").
inline constexpr const char* kLoopbackEnvKeySetting = "VESK_CHAT_ALLOW_LOOPBACK_ENV_KEY";

// VESK_CHAT_PROVIDER_DEADLINE: the longest one provider exchange may take
// as a whole, in seconds; a positive number, else the default of 120. The
// per-wait time-out (60 s) alone lets a provider that trickles bytes hold
// the exchange, and its worker, for as long as it likes.
inline constexpr double kDefaultProviderDeadline = 120.0;
double provider_deadline(const EnvLookup& env = jspace::process_env);

// Absent, null, false, zero, "", [] and {} are blank (not truthy).
bool is_blank(const Value* value);
// The text form of a request value (a string is itself).
std::string text_form(const Value& value);
// A member of the body, null when absent.
const Value* field(const Value& body, const char* key);

// "budget": blank gives 6; a number truncated, true as 1, the text of a
// whole number as that number; clamped to 1..20. Anything else is the
// client's error, refused 422 naming the field (http::body_integer).
std::int64_t chat_budget(const Value* value);

// The kept history messages: of the last 12 entries of an array "history",
// the objects whose "role" is exactly "user" or "assistant" and whose
// "text" (else "content") is set, as {"role", "content"}.
Value history_messages(const Value* history);

// [system, history..., user].
Value chat_messages(const std::string& system_prompt, const Value* history, const std::string& message);

// Whether the base URL's parsed host is localhost, 127.0.0.1 or 0.0.0.0.
bool is_local_base_url(const std::string& base_url);

struct ChatRequest {
  std::string message, model, provider, base_url, env_key, api_key;
  std::vector<std::string> resolve;  // the checked addresses of base_url
  bool loopback_host = false;        // every address of base_url's host is loopback
  bool is_local = false;
  bool server_key = false;  // api_key is the server's own, read from its environment
  bool use_memory = true;
  bool persist_chat = true;
  bool use_jspace = false;
  std::string ns, scope;
};

// Which route's wording the missing-key detail uses.
enum class KeyLabel { chat, stream };

// Reads and checks the request in the routes' order: message, model,
// provider and base_url (the outbound guard), env_key (the allow-list) and
// api_key (the key rule), ns and scope. Refusals are http::HttpError 400.
ChatRequest read_chat_request(const Value& body, const ChatSettings& settings, KeyLabel label);

// `text` with every spelling of `key` replaced by "[redacted]": the key as
// itself, URL-encoded (hex digits in either case, "+" for a space), JSON-
// escaped ("\/" and the other short escapes, or "\u" escapes in either
// case), any mix of these from one character to the next, and split by a
// line break (LF, CRLF or CR, also JSON-escaped or URL-encoded) between any
// two of its characters. Matches are taken leftmost and longest; the work
// is linear in the text for a given key.
std::string redact_key(std::string_view text, std::string_view key);

// redact_key with the request's provider key: a provider (or a redirect
// target it names) may echo the key back in what it answers, and no error
// detail, reply, stored record or log line may carry it. Every road out of
// the chat routes passes through here, before anything is cut to length.
// The placeholder key "local" is no secret and is left as it stands.
std::string without_key(std::string text, const ChatRequest& request);

// without_key for what the turn hands on as content (the reply, and the
// texts stored as memory), when the key is the server's own: a key the
// caller sent is the caller's to see, and is left as it stands there.
std::string without_server_key(std::string text, const ChatRequest& request);

// The provider call of a checked request, with the deadline the
// environment sets.
ProviderCall provider_call(const ChatRequest& request, Value messages, const ChatSettings& settings);

}  // namespace vesk::chat
