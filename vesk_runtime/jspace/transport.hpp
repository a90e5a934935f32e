// The guard and the carrier of the remote worker's one HTTP exchange: which
// endpoints may be contacted at all, and the single bounded POST to one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk_runtime/jspace/results.hpp"
#include "vesk_runtime/py/ipaddress.hpp"

namespace vesk::jspace {

using vesk::py::IPAddress;

inline constexpr std::size_t kMaxResponseBytes = 524288;

// Resolves a host name with an optional port into addresses, every family and
// socket type. Throws vesk::py::OSError when the name does not resolve.
using Resolver = std::function<std::vector<IPAddress>(const std::string& host, std::optional<int> port)>;

// The system resolver (getaddrinfo).
std::vector<IPAddress> system_resolve(const std::string& host, std::optional<int> port);

// An endpoint that passed validation: the parsed parts the transport needs
// and the addresses it was validated against, in resolver order without repeats.
struct ValidatedEndpoint {
  std::string scheme;
  std::string hostname;
  std::optional<int> port;
  std::vector<IPAddress> addresses;
};

// The class that bars a non-loopback address from outbound traffic, tested
// in the order private, link-local, reserved, multicast, unspecified; null
// when none applies.
const char* disallowed_class(const IPAddress& a);

// The "host:port:addr,addr" resolve entry that pins a client's connection
// to the validated addresses (the default port of the scheme when none).
std::string pinned_resolve_entry(const ValidatedEndpoint& ep);

// Accepts an absolute http(s) URL without userinfo or fragment whose host
// resolves either only to loopback addresses, or (over https) is allow-listed,
// resolves to exactly the pinned addresses and to none in a disallowed class.
// Throws ValueError with the refusal's message.
ValidatedEndpoint validate_remote_endpoint(const std::string& endpoint, const std::set<std::string>& allowed_hosts,
                                           const std::set<std::string>& pinned_ips,
                                           const Resolver& resolve = system_resolve);

// The integer part of a time-out in seconds, clamped to 1..30.
int clamp_timeout(double seconds);

// Validates the endpoint, then POSTs `body` as compact ASCII JSON in its own
// key order with a bearer token, connecting only to the validated addresses
// (the host name is kept for the Host header and TLS). No redirect is
// followed: a 301/302/303/307/308 with a target throws HTTPError "J-lens
// redirect blocked"; any other status outside 2xx throws HTTPError with the
// server's reason. A response over `max_response_bytes` (declared or read),
// invalid UTF-8 or JSON, or a non-object throws ValueError. Connection and
// time-out failures are the HTTP client's own errors.
Value remote_transport(const std::string& endpoint, const std::string& token, const Value& body, double timeout,
                       const std::set<std::string>& allowed_hosts, const std::set<std::string>& pinned_ips,
                       std::size_t max_response_bytes = kMaxResponseBytes, const Resolver& resolve = system_resolve);

}  // namespace vesk::jspace
