// One chat turn sent to an outside chat-completion provider in one of two
// wire protocols (Anthropic Messages, OpenAI-compatible chat completions) as
// one blocking POST, and the reply text taken from the answer.
//
// The client follows no redirect, ignores proxies from the environment,
// connects to the addresses the outbound guard checked (the host name kept
// for TLS and the Host header) and keeps at most `max_reply_bytes` of the
// answer. Nothing is caught: every failure reaches the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::chat {

using py::Value;

inline constexpr const char* kAnthropicVersion = "2023-06-01";
inline constexpr const char* kEmptyReply = "(empty response)";
inline constexpr const char* kDefaultAnthropicBase = "https://api.anthropic.com/v1";
inline constexpr const char* kDefaultOpenAIBase = "https://api.openai.com/v1";
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;

// A provider answer with a status outside 200..299 (a redirect among them,
// whose message is "redirect blocked (SSRF guard): " + the target): the
// HTTP client's HTTPError with the answer's body. str() is
// "HTTP Error CODE: MESSAGE"; `body` is what arrived of the answer's body.
class ProviderHttpError : public py::OSError {
 public:
  ProviderHttpError(std::string url, long code, const std::string& message, std::string body)
      : OSError("HTTP Error " + std::to_string(code) + ": " + message), url_(std::move(url)), code_(code),
        body_(std::move(body)) {}
  long code() const noexcept { return code_; }
  const std::string& url() const noexcept { return url_; }
  const std::string& body() const noexcept { return body_; }

 private:
  std::string url_;
  long code_;
  std::string body_;
};

// The answer body was longer than the cap (a ValueError, like an unreadable answer).
class ProviderReplyTooLarge : public py::ValueError {
  using ValueError::ValueError;
};

struct ProviderCall {
  std::string provider;  // only whether it lower-cases to "anthropic" matters
  std::string base_url;  // already accepted by the outbound guard; empty: the default endpoint
  std::string api_key;
  std::string model;
  Value messages = Value::array();  // [{"role", "content"}, ...]
  long long max_tokens = 1024;
  double timeout = 60.0;   // the connect and each wait for data
  double deadline = 120.0;  // the whole exchange
  // Asked while the exchange runs; true stops it with http::TransferCancelled.
  std::function<bool()> cancelled;
  // Pinned resolution from the outbound guard ("host:port:addr").
  std::vector<std::string> resolve;
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

// Whether the call speaks the Anthropic protocol: the provider lower-cases
// to "anthropic", else the base URL (trailing slashes removed) contains
// "anthropic", case-sensitively.
bool is_anthropic_call(const std::string& provider, const std::string& base_url);

// The request URL and the JSON body text of a call, as sent.
struct ProviderRequest {
  std::string url;
  std::vector<std::string> headers;
  std::string body;
};
ProviderRequest build_provider_request(const ProviderCall& call);

// The reply text of a parsed answer; "(empty response)" for an empty one.
// TypeError for an answer of the wrong shape.
std::string extract_reply(bool anthropic, const Value& answer);

// Makes the call. Raises ProviderHttpError for a status outside 200..299,
// TimeoutError past the deadline, http::TransferCancelled when `cancelled` said so,
// ProviderReplyTooLarge past the cap, the HTTP client's URLError /
// TimeoutError / ConnectionError, UnicodeDecodeError or JSONDecodeError for
// an unreadable answer and TypeError for one of the wrong shape.
std::string call_chat_provider(const ProviderCall& call);

// The class name a failure of the call reports as: "HTTPError" for an error
// answer, "URLError" for a server that cannot be reached, else the error's
// own class name ("TimeoutError", "JSONDecodeError", ...).
std::string error_type_name(const std::exception& e);

}  // namespace vesk::chat
