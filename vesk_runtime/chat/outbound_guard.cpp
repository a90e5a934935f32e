// The outbound provider guard; see outbound_guard.hpp.
#include "vesk_runtime/chat/outbound_guard.hpp"

#include <algorithm>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/url.hpp"
#include "vesk_runtime/server/http.hpp"

namespace vesk::chat {
namespace {

// Decides whether a chat provider's base URL may be contacted and pins the addresses it resolved
// to. validate_provider_base_url parses the URL, resolves the host once, tests the name against
// the built-in hosts joined with those from the environment, and then tests the addresses. The
// rules it checks itself end in refuse, which throws an HTTP 400 error. One address list feeds the
// loopback test, the class test and the returned resolve entry, so these must not resolve the name
// again.
[[noreturn]] void refuse(const std::string& detail) { throw http::HttpError(400, detail); }

}  // namespace

const std::set<std::string>& builtin_chat_hosts() {
  static const std::set<std::string> hosts = {
      "api.anthropic.com", "api.openai.com",     "api.mistral.ai", "api.groq.com",
      "api.together.xyz",  "api.deepseek.com",   "api.x.ai",       "openrouter.ai",
      "api.fireworks.ai",  "api.cohere.com",     "generativelanguage.googleapis.com"};
  return hosts;
}
[[maybe_unused]] const bool kBuiltinChatHostsMade = vesk::fork::make_at_import<&builtin_chat_hosts>();

std::set<std::string> env_chat_allowed_hosts(const EnvLookup& env) {
  std::set<std::string> out;
  for (const std::string& item : py::split_stripped(env("VESK_CHAT_ALLOWED_HOSTS").value_or(""), ","))
    out.insert(py::lower(item));
  return out;
}

CheckedBaseUrl validate_provider_base_url(const std::string& base_url, const Resolver& resolve, const EnvLookup& env) {
  // `loopback` stays false in this empty result, so read_chat_request does not swap a server key
  // for "local" when the default endpoint is meant.
  if (base_url.empty()) return {};
  const py::SplitResult url = py::urlsplit(base_url);
  if (url.scheme != "http" && url.scheme != "https")
    refuse("base_url scheme must be http or https, got '" + url.scheme + "'");
  const std::optional<std::string> hostname = url.hostname();
  if (!hostname || hostname->empty()) refuse("base_url is missing a host");
  const std::string host = py::lower(*hostname);
  const std::optional<int> port = url.port();  // the URL reader's ValueError passes on

  std::vector<py::IPAddress> ips;
  try {
    ips = resolve(host, port);
  } catch (const py::OSError&) {
    refuse("base_url host does not resolve: " + host);
  }
  // A name with no address at all cannot be connected to as checked.
  if (ips.empty()) refuse("base_url host does not resolve: " + host);

  std::set<std::string> allowed = builtin_chat_hosts();
  allowed.merge(env_chat_allowed_hosts(env));
  // all_of is true for an empty list, so the refusal of an empty `ips` has to come first. One
  // loopback and one public address give false.
  const bool loopback_host =
      std::all_of(ips.begin(), ips.end(), [](const py::IPAddress& a) { return a.is_loopback(); });
  if (!allowed.contains(host) && !loopback_host)
    refuse("base_url host is not in the chat allowlist: " + host +
           ". Add it to VESK_CHAT_ALLOWED_HOSTS to permit a custom provider.");
  // Allowlisted names pass through this loop too: being listed does not exempt a host from the
  // class test.
  for (const py::IPAddress& a : ips) {
    if (a.is_loopback()) continue;
    if (jspace::disallowed_class(a)) refuse("base_url resolves to a disallowed address: " + a.str());
  }

  jspace::ValidatedEndpoint endpoint{url.scheme, host, port, {}};
  // Drops repeats but keeps the resolver's order, so A, B, A becomes A, B.
  for (const py::IPAddress& a : ips)
    if (std::find(endpoint.addresses.begin(), endpoint.addresses.end(), a) == endpoint.addresses.end())
      endpoint.addresses.push_back(a);
  return {base_url, {jspace::pinned_resolve_entry(endpoint)}, loopback_host};
}

}  // namespace vesk::chat
