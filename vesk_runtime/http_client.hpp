// A small HTTP client over libcurl for the system's outgoing requests (the
// HTTP embedding model, the local model server). Its policy is fixed: no redirect is ever followed
// (a 3xx answer comes back as a status like any other, so credentials in the
// request never reach another host), proxies from the environment are not
// used, only http and https are spoken, and a time-out bounds the connect
// and every wait for data, as a socket time-out does. A caller may also
// bound the whole exchange (PostOptions::deadline_s) and stop it from
// outside (PostOptions::cancelled).
//
// Errors follow the host's urllib: URLError for a server that cannot be
// reached (name resolution, refused or reset connection, connect time-out,
// TLS handshake), TimeoutError "timed out" when the answer stalls after the
// request went out, ConnectionError when the connection breaks while the
// answer is read. HTTPError carries an error status and is raised by callers
// that treat such a status as a failure.
//
// Thread safety: post() may be called from any number of threads at once;
// each call uses its own curl handle.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::http {

// urllib.error.URLError: str() is "<urlopen error REASON>".
class URLError : public vesk::py::OSError {
 public:
  explicit URLError(const std::string& reason) : OSError("<urlopen error " + reason + ">"), reason_(reason) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// urllib.error.HTTPError: an answer with an error status. str() is
// "HTTP Error CODE: REASON".
class HTTPError : public URLError {
 public:
  HTTPError(std::string url, long code, const std::string& reason);
  long code() const noexcept { return code_; }
  const std::string& url() const noexcept { return url_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string url_;
  long code_;
  std::string message_;
};

// The standard reason phrase of a status ("Too Many Requests"), or "" for an unknown one.
std::string reason_phrase(long status);

// The transfer was stopped because PostOptions::cancelled answered true.
class TransferCancelled : public std::runtime_error {
 public:
  TransferCancelled() : std::runtime_error("transfer cancelled") {}
};

// Named apart from the server layer's http::Response (same namespace): two
// classes of one name would be one class to the linker.
struct ClientResponse {
  long status = 0;
  std::string body;
  std::string reason;                                         // the status line's reason text
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
  // More than PostOptions::max_body bytes arrived (body holds max_body + 1),
  // or a 2xx answer declared a longer body, which was then not read at all.
  bool body_over_limit = false;
};

struct PostOptions {
  // Pinned resolution: "host:port:address" entries that the connection uses
  // instead of resolving the host itself; the URL, the Host header and TLS
  // verification keep the host name. An IPv6 address host is written in
  // brackets ("[::1]:8080:[::1]").
  std::vector<std::string> resolve;
  // The most body bytes kept: reading stops once one byte more has arrived,
  // or before the body when a 2xx answer's Content-Length says it is longer.
  std::size_t max_body = static_cast<std::size_t>(-1);
  // The longest the whole exchange may take, in seconds (0: no limit beyond
  // the per-wait time-out). Passing it raises TimeoutError "timed out" (a
  // URLError while still connecting), however steadily bytes trickle in.
  double deadline_s = 0;
  // Asked on the transfer's thread at least once a second while it runs;
  // true stops the transfer at once with TransferCancelled.
  std::function<bool()> cancelled;
};

// Raised when an interrupt check (below) asked a transfer to stop. It is not a
// std::exception on purpose: guards that turn ordinary failures into empty
// answers let it pass, as the host's KeyboardInterrupt passes "except Exception".
struct Interrupted {};

// While one lives on a thread, every transfer made on that thread asks
// `check` whenever data moves and about once a second while it waits; an
// answer of true stops the transfer and raises Interrupted. The binding uses
// it to let the host's signal handlers run during a long request. Checks nest:
// the innermost one is asked.
class ScopedInterruptCheck {
 public:
  explicit ScopedInterruptCheck(std::function<bool()> check);
  ~ScopedInterruptCheck();
  ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
  ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

 private:
  std::function<bool()> check_;
  std::function<bool()>* previous_;
};

// Sends one POST of `body` with the given header lines ("Name: value") and
// reads the whole answer. `timeout_s` must be a finite number above 0;
// otherwise the request fails as a server that cannot be reached.
ClientResponse post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
              double timeout_s);
ClientResponse post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
              double timeout_s, const PostOptions& options);

// Sends one GET with the given header lines and reads the whole answer; the
// same policy and errors as post().
ClientResponse get(const std::string& url, const std::vector<std::string>& headers, double timeout_s);
ClientResponse get(const std::string& url, const std::vector<std::string>& headers, double timeout_s,
                   const PostOptions& options);

}  // namespace vesk::http
