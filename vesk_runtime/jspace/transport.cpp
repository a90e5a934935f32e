// Endpoint validation and the bounded POST of the remote J-Space worker.
#include "vesk_runtime/jspace/transport.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>

#include "vesk_runtime/http_client.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/url.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::jspace {
namespace {

// Validates a remote endpoint and sends it one JSON POST with a bounded response.
// remote_transport() first calls validate_remote_endpoint(), which resolves the host and applies
// the rules on scheme, host list, pins and address classes. The addresses it returns go through
// pinned_resolve_entry() into the client's options, so the request goes to what was checked. The
// response then has to pass the checks of status, declared length, received length, UTF-8 and
// JSON, in that order. What refuse() throws is a ValueError, which the worker's capability() turns
// into its reason text.
[[noreturn]] void refuse(const std::string& message) { throw vesk::py::ValueError(message); }

// Brings the entries into the form of the lower-cased URL host, so that set_allowed_hosts() may be
// given any case and surrounding blanks.
std::set<std::string> normalised_hosts(const std::set<std::string>& hosts) {
  std::set<std::string> out;
  for (const std::string& h : hosts) {
    std::string t = vesk::py::lower(vesk::py::strip(h));
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

// Parsing and printing again gives the pins the same str() form as the resolved addresses, so the
// two sets can be compared as text.
std::set<std::string> normalised_pins(const std::set<std::string>& pins) {
  std::set<std::string> out;
  for (const std::string& p : pins) {
    const std::string t = vesk::py::strip(p);
    if (!t.empty()) out.insert(IPAddress::parse(t).str());
  }
  return out;
}

// The name must match exactly, case included, and the first of several equal headers counts. The
// pointer leads into `r` and must not outlive it.
const std::string* header(const vesk::http::ClientResponse& r, const char* name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

// The first class that fits is returned, null when none does. Loopback is left to the caller.
const char* disallowed_class(const IPAddress& a) {
  if (a.is_private()) return "private";
  if (a.is_link_local()) return "link-local";
  if (a.is_reserved()) return "reserved";
  if (a.is_multicast()) return "multicast";
  if (a.is_unspecified()) return "unspecified";
  return nullptr;
}

// The "host:port:addr,addr" entry that pins the client's connection to the
// validated addresses.
std::string pinned_resolve_entry(const ValidatedEndpoint& ep) {
  // The entry needs an explicit port, so a URL without one takes the default of its scheme. An
  // https URL with two addresses A and B gives "host:443:A,B".
  const int port = ep.port.value_or(ep.scheme == "https" ? 443 : 80);
  // A colon separates the parts of the entry, so an IPv6 literal goes into brackets, both as host
  // and, below, as address.
  std::string host = ep.hostname.find(':') != std::string::npos ? "[" + ep.hostname + "]" : ep.hostname;
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < ep.addresses.size(); ++i) {
    if (i) entry += ",";
    const std::string text = ep.addresses[i].str();
    entry += ep.addresses[i].version() == 6 ? "[" + text + "]" : text;
  }
  return entry;
}

std::vector<IPAddress> system_resolve(const std::string& host, std::optional<int> port) {
  addrinfo hints{};
  // No socket type is set, so the list can name one address several times;
  // validate_remote_endpoint() removes the repeats.
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  const std::string service = port ? std::to_string(*port) : std::string();
  const int rc = ::getaddrinfo(host.c_str(), port ? service.c_str() : nullptr, &hints, &list);
  // On failure there is no list to free. validate_remote_endpoint() catches this OSError and
  // reports the host as not resolving.
  if (rc != 0) throw vesk::py::OSError(std::string("[Errno ") + std::to_string(rc) + "] " + ::gai_strerror(rc), rc);
  std::vector<IPAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    // Numeric output needs no reverse lookup. An entry that cannot be printed or parsed is
    // skipped, so the result can be empty without an error.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (auto a = IPAddress::try_parse(text)) out.push_back(*a);
  }
  ::freeaddrinfo(list);
  return out;
}

// The checks of the URL text come first, so a malformed endpoint causes no name lookup. A loopback
// endpoint is excused from HTTPS, the host list and the pins; another one must satisfy all three.
ValidatedEndpoint validate_remote_endpoint(const std::string& endpoint, const std::set<std::string>& allowed_hosts,
                                           const std::set<std::string>& pinned_ips, const Resolver& resolve) {
  const vesk::py::SplitResult url = vesk::py::urlsplit(endpoint);
  const std::optional<std::string> hostname = url.hostname();
  if ((url.scheme != "http" && url.scheme != "https") || !hostname || hostname->empty())
    refuse("remote J-lens endpoint must be an absolute HTTP(S) URL");
  const auto user = url.username();
  const auto password = url.password();
  if ((user && !user->empty()) || (password && !password->empty()) || !url.fragment.empty())
    refuse("remote J-lens endpoint must not contain userinfo or a fragment");
  // Lower-cased for the host list alone; the resolver and the result get the host name as
  // urlsplit() gave it.
  const std::string host = vesk::py::lower(*hostname);
  const std::optional<int> port = url.port();  // ValueError of the URL parser for a bad port

  ValidatedEndpoint out{url.scheme, *hostname, port, {}};
  std::vector<IPAddress> resolved;
  try {
    resolved = resolve(*hostname, port);
  } catch (const vesk::py::OSError&) {
    refuse("remote J-lens endpoint does not resolve: " + *hostname);
  }
  // Drops repeats but keeps the resolver's order, which pinned_resolve_entry() passes on to the
  // client.
  for (const IPAddress& a : resolved)
    if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end()) out.addresses.push_back(a);
  // All addresses must be loopback: a name with one loopback and one public address gets no
  // exemption. all_of() is true for an empty list, so without the first test a name with no
  // address would count as loopback.
  const bool loopback = !out.addresses.empty() && std::all_of(out.addresses.begin(), out.addresses.end(),
                                                              [](const IPAddress& a) { return a.is_loopback(); });
  if (url.scheme != "https" && !loopback) refuse("remote J-lens endpoint must use HTTPS unless it is loopback");
  const std::set<std::string> hosts = normalised_hosts(allowed_hosts);
  if (!loopback && !hosts.contains(host))
    refuse("remote J-lens endpoint host is not in VESK_JSPACE_REMOTE_ALLOWED_HOSTS");
  const std::set<std::string> pins = normalised_pins(pinned_ips);
  std::set<std::string> texts;
  for (const IPAddress& a : out.addresses) texts.insert(a.str());
  // The sets must be equal, not merely overlap: an address without a pin refuses the endpoint, and
  // so does a pin that was not resolved. Since empty pins are refused too, a validated endpoint
  // has at least one address.
  if (!loopback && (pins.empty() || texts != pins))
    refuse("remote J-lens endpoint DNS does not exactly match operator-pinned IPs");
  if (!loopback) {
    for (const IPAddress& a : out.addresses) {
      if (a.is_loopback()) continue;
      // A pin does not override this: a private or link-local address is refused even when the
      // operator listed it.
      if (disallowed_class(a)) refuse("remote J-lens endpoint resolves to a disallowed address: " + a.str());
    }
  }
  return out;
}

int clamp_timeout(double seconds) {
  // NaN and infinity are rejected first, since neither has an integer value.
  if (std::isnan(seconds)) throw vesk::py::ValueError("cannot convert float NaN to integer");
  if (std::isinf(seconds)) throw vesk::py::OverflowError("cannot convert float infinity to integer");
  const double whole = std::trunc(seconds);
  // Clamped as a double before the cast, so a huge value cannot overflow the int. 0.9 gives 1,
  // 12.7 gives 12 and 1e12 gives 30.
  return static_cast<int>(std::clamp(whole, 1.0, 30.0));
}

// Clamps the time-out itself, so a direct caller may pass any finite number of seconds.
Value remote_transport(const std::string& endpoint, const std::string& token, const Value& body, double timeout,
                       const std::set<std::string>& allowed_hosts, const std::set<std::string>& pinned_ips,
                       std::size_t max_response_bytes, const Resolver& resolve) {
  const ValidatedEndpoint ep = validate_remote_endpoint(endpoint, allowed_hosts, pinned_ips, resolve);
  const std::string payload = vesk::py::compact_json(body);
  vesk::http::PostOptions options;
  // Connect to the addresses just validated: a second resolution by the
  // client could answer differently (DNS rebinding) and reach a host that
  // was never checked.
  options.resolve.push_back(pinned_resolve_entry(ep));
  options.max_body = max_response_bytes;
  const vesk::http::ClientResponse r =
      vesk::http::post(endpoint, {"Content-Type: application/json", "Authorization: Bearer " + token, "Connection: close"},
                       payload, clamp_timeout(timeout), options);
  if (r.status < 200 || r.status > 299) {
    // A redirect that names a target gets its own message and is not followed, as its target has
    // not been validated and the request carries the token. Other statuses outside 200 to 299
    // report the server's reason.
    const bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
    if (redirect && (header(r, "location") || header(r, "uri")))
      throw vesk::http::HTTPError(endpoint, r.status, "J-lens redirect blocked");
    throw vesk::http::HTTPError(endpoint, r.status, r.reason);
  }
  // An empty header counts as absent. A declared length over the limit is refused before the body
  // is decoded or parsed.
  if (const std::string* declared = header(r, "content-length"); declared && !declared->empty()) {
    const Value length = vesk::py::parse_int_value(*declared);
    // A big integer does not fit the int64 comparison, so a positive one is over the limit
    // outright. A negative length passes here and leaves the decision to the received size.
    const bool over = vesk::py::is_big_int(length) ? !vesk::py::big_int_digits(length).starts_with("-")
                                                   : length.get<std::int64_t>() > static_cast<std::int64_t>(max_response_bytes);
    if (over) refuse("remote J-lens response exceeds the configured byte limit");
  }
  // The declared length can be absent or wrong, so what was received is measured as well.
  if (r.body_over_limit || r.body.size() > max_response_bytes)
    refuse("remote J-lens response exceeds the configured byte limit");
  // Called for its error alone: the result is dropped, and invalid UTF-8 stops here before the
  // JSON parser sees it.
  vesk::py::utf8::decode_strict(r.body);
  Value parsed = vesk::py::json_loads(r.body);
  // RemoteJLensWorker::analyze() looks its fields up by key, so a list or a bare value must not
  // get through.
  if (!parsed.is_object()) refuse("remote J-lens worker returned a non-object response");
  return parsed;
}

}  // namespace vesk::jspace
