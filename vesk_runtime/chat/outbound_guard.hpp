// The check a chat provider's base URL passes before any traffic: scheme,
// resolution, the chat allowlist and the address classes. The addresses the
// check resolved are handed on as resolve entries, so that the provider call
// connects to exactly what was checked and a name cannot answer a loopback
// address to the check and another address to the connection.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "vesk_runtime/jspace/selection.hpp"
#include "vesk_runtime/jspace/transport.hpp"

namespace vesk::chat {

using jspace::EnvLookup;
using jspace::Resolver;

// The API hosts of eleven hosted chat-model providers, lower case.
const std::set<std::string>& builtin_chat_hosts();

// VESK_CHAT_ALLOWED_HOSTS split at ",", items stripped and lower-cased,
// empty ones dropped. Read at every call.
std::set<std::string> env_chat_allowed_hosts(const EnvLookup& env = jspace::process_env);

// A base URL that may be contacted. `resolve` holds the "host:port:addr,..."
// entries the client must use (empty for an empty base URL, which means the
// provider's built-in endpoint).
// `loopback` is true when every address of the host is a loopback address.
struct CheckedBaseUrl {
  std::string base_url;
  std::vector<std::string> resolve;
  bool loopback = false;
};

// Accepts an empty URL at once; otherwise refuses with http::HttpError 400
// and one of the five details, in the order: scheme, missing host, name that
// does not resolve (or resolves to no address), host neither allowed nor
// loopback-only, first non-loopback address in a disallowed class. A port
// that is not a number in 0..65535 raises the URL reader's ValueError.
CheckedBaseUrl validate_provider_base_url(const std::string& base_url, const Resolver& resolve = jspace::system_resolve,
                                          const EnvLookup& env = jspace::process_env);

}  // namespace vesk::chat
