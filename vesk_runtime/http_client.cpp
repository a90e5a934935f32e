// libcurl behind vesk::http::post; see http_client.hpp for the policy.
#include "vesk_runtime/http_client.hpp"

#include "vesk_runtime/client_libraries.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>

namespace vesk::http {
namespace {

namespace libs = vesk::client_libraries;

// libcurl's functions, opened on the first request; a library that cannot be
// opened fails the request as a server that cannot be reached would.
const libs::Curl& curl_functions() {
  // Loading is attempted at each call, and an Unavailable failure is rethrown as URLError, so
  // callers handle one error type for both a missing library and an unreachable server.
  try {
    return libs::curl();
  } catch (const libs::Unavailable& e) {
    throw URLError(e.what());
  }
}

// Per-thread pointer to the check installed by the innermost live ScopedInterruptCheck, null
// outside any such scope. perform copies it into the Transfer, so a check set on one thread never
// affects requests made on another.
thread_local std::function<bool()>* t_interrupt_check = nullptr;

// State shared between perform and the three libcurl callbacks, which receive it as their user
// pointer. It lives on perform's stack and is used on the calling thread during easy_perform; the
// callbacks record why they stopped a transfer here, because libcurl's result code alone does not
// say.
struct Transfer {
  std::string body;
  // The largest size_t value, which in practice means no limit until perform sets one.
  std::size_t max_body = static_cast<std::size_t>(-1);
  bool over_limit = false;
  std::string reason;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::steady_clock::time_point last_progress;
  // Starting at -1 makes the first progress report differ from any real count, so that report
  // restarts the idle clock.
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  double idle_limit_s = 0;
  bool stalled = false;
  std::function<bool()>* interrupt_check = nullptr;
  bool interrupted = false;
  const std::function<bool()>* cancelled = nullptr;
  bool was_cancelled = false;
};

// Appends received bytes up to max_body. With max_body 10, 8 bytes held and 5 arriving, room is 2,
// so 3 are kept and the body ends at 11.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The min keeps this unsigned subtraction from wrapping if the body is already longer than the
  // limit.
  const std::size_t room = t->max_body - std::min(t->max_body, t->body.size());
  if (n > room) {
    // Keep one byte past the limit so the caller sees the overflow, then stop the transfer.
    t->body.append(data, room + 1);
    // Returning fewer bytes than were offered makes libcurl end with CURLE_WRITE_ERROR; this flag
    // lets perform tell that deliberate stop from a real failure.
    t->over_limit = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Called by libcurl with one complete header line at a time. Only the last header block survives,
// since each status line clears the fields collected before it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) {
    // End of a header block: a successful answer that declares more body
    // than the caller keeps is stopped before any of the body is read.
    const bool success = t->status_text.size() == 3 && t->status_text[0] == '2';
    for (const auto& [name, value] : t->headers) {
      if (name != "content-length" || !success) continue;
      const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
      // Up to 19 digits always fit in 64 bits, so std::stoull cannot overflow here; a longer
      // number counts as over the limit without being parsed.
      if (digits && (value.size() > 19 || std::stoull(value) > t->max_body)) {
        t->over_limit = true;
        return 0;
      }
    }
  } else if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after "100 Continue", say) starts a new header block.
    t->headers.clear();
    // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving status text "404" and reason
    // "Not Found". A line without a second space leaves the reason empty.
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    t->reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    t->status_text = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, which the "content-length" comparison above relies on. The
    // unsigned char cast matters because std::tolower is undefined for negative values.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t start = colon + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    // Repeated fields are kept as separate entries in arrival order.
    t->headers.emplace_back(std::move(name), line.substr(start));
  }
  return size * count;
}

// A socket-style time-out: the transfer fails when no byte has moved for
// longer than the limit (the connect phase has its own limit).
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  // The interrupt check is asked first, then cancellation, then the idle limit. A nonzero return
  // makes libcurl abort the transfer, and the flag set beforehand tells perform which error to
  // raise.
  if (t->interrupt_check && (*t->interrupt_check)()) {
    t->interrupted = true;
    return 1;
  }
  // Both tests are needed: the pointer may be null, and the function it points to may be empty
  // when the caller gave no cancellation check.
  if (t->cancelled && *t->cancelled && (*t->cancelled)()) {
    t->was_cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // Bytes in either direction count as progress, so a long upload with no answer yet does not trip
  // the idle limit.
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_progress = now;
    return 0;
  }
  if (std::chrono::duration<double>(now - t->last_progress).count() > t->idle_limit_s) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { libs::curl().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { libs::curl().slist_free_all(s); }
};

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(std::function<bool()> check)
    : check_(std::move(check)), previous_(t_interrupt_check) {
  // Scopes nest: the outer check is remembered and restored by the destructor, so they must end in
  // reverse order on the same thread. The pointer refers to this object's own member, so the
  // object must stay in place while installed.
  t_interrupt_check = &check_;
}

ScopedInterruptCheck::~ScopedInterruptCheck() { t_interrupt_check = previous_; }

// The base class gets the bare reason, while message_ holds the full text, for example "HTTP Error
// 404: Not Found".
HTTPError::HTTPError(std::string url, long code, const std::string& reason)
    : URLError(reason), url_(std::move(url)), code_(code),
      message_("HTTP Error " + std::to_string(code) + ": " + reason) {}

std::string reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {

// One request: a POST of *body, or a GET when body is null.
ClientResponse perform(const std::string& url, const std::vector<std::string>& headers, const std::string* body,
                 double timeout_s, const PostOptions& options) {
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(timeout_s > 0) || !std::isfinite(timeout_s)) throw URLError("timed out");
  const libs::Curl& lib = curl_functions();
  std::unique_ptr<CURL, CurlDeleter> curl(lib.easy_init());
  if (!curl) throw URLError("could not start an HTTP transfer");
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const std::string& h : headers) {
    curl_slist* next = lib.slist_append(list.get(), h.c_str());
    if (!next) throw URLError("out of memory");
    // On success the returned list already contains the old nodes, so ownership is released before
    // reset; otherwise reset would free nodes still in use. A failed append leaves the old list
    // owned and freed on unwinding.
    list.release();
    list.reset(next);
  }
  // An empty "Expect:" keeps curl from waiting for "100 Continue" on large bodies.
  curl_slist* next = lib.slist_append(list.get(), "Expect:");
  if (next) {
    list.release();
    list.reset(next);
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve, connect_to;
  for (const std::string& entry : options.resolve) {
    // libcurl's resolve list refuses a bracketed IPv6 host, and such a host
    // is never looked up anyway: its pin becomes a connect-to entry
    // ("[host]:port:[address]:port"), which keeps the connection on the
    // checked address all the same.
    std::string line = entry;
    std::unique_ptr<curl_slist, SlistDeleter>* list_for = &resolve;
    if (!entry.empty() && entry.front() == '[') {
      // For "[::1]:443:[::1]" host_end is 4 and port_end is 9, so the port is "443" and the line
      // becomes "[::1]:443:[::1]:443". Of several comma-separated addresses only the first is
      // kept.
      const auto host_end = entry.find("]:");
      const auto port_end = host_end == std::string::npos ? host_end : entry.find(':', host_end + 2);
      if (port_end != std::string::npos) {
        const std::string port = entry.substr(host_end + 2, port_end - host_end - 2);
        std::string address = entry.substr(port_end + 1);
        address = address.substr(0, address.find(','));
        line = entry.substr(0, port_end) + ":" + address + ":" + port;
        list_for = &connect_to;
      }
    }
    curl_slist* more = lib.slist_append(list_for->get(), line.c_str());
    if (!more) throw URLError("out of memory");
    list_for->release();
    list_for->reset(more);
  }
  Transfer t;
  t.max_body = options.max_body;
  t.idle_limit_s = timeout_s;
  t.interrupt_check = t_interrupt_check;
  t.last_progress = std::chrono::steady_clock::now();
  t.cancelled = &options.cancelled;
  CURL* c = curl.get();
  // The cap of 2.0e9 ms keeps the value inside a 32-bit long, which is what long is on some
  // platforms.
  const long timeout_ms = static_cast<long>(std::min(timeout_s * 1000.0, 2.0e9));
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  if (body) {
    lib.easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so the body must outlive easy_perform. The explicit size
    // below allows zero bytes inside it.
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  // Redirects are not followed; a 3xx answer goes back to the caller with its headers.
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string also overrides proxy settings from environment variables, so the
  // connection goes directly to the host.
  lib.easy_setopt(c, CURLOPT_PROXY, "");
  lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
#if LIBCURL_VERSION_NUM >= 0x075500
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  lib.easy_setopt(c, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
  // Keeps libcurl from using signals for time-outs, which matters in a program with several
  // threads.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // At least 1 ms, because libcurl reads 0 as its own default connect time-out.
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, timeout_ms));
  // A limit on the whole transfer, separate from the idle limit: a server that keeps sending
  // slowly passes on_progress but still ends here. Zero, negative or non-finite means no deadline.
  if (options.deadline_s > 0 && std::isfinite(options.deadline_s))
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(std::min(options.deadline_s * 1000.0, 2.0e9))));
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only when this is 0; without it, idle, interrupt and
  // cancellation checks would not run.
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (resolve) lib.easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (connect_to) lib.easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  lib.easy_setopt(c, CURLOPT_USERAGENT, "vesk");
  const CURLcode rc = lib.easy_perform(c);
  // Tested before the result code, since an abort from on_progress would otherwise appear as a
  // general callback failure.
  if (t.interrupted) throw Interrupted{};
  if (t.was_cancelled) throw TransferCancelled();
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.over_limit)) {
    // A connect time above zero means a connection was made. It separates URLError, for a server
    // never reached, from TimeoutError or ConnectionError, for one lost after connecting.
    curl_off_t connected_at = 0;
    lib.easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_at);
    const bool connected = connected_at > 0;
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
      case CURLE_SEND_ERROR:
        throw URLError(lib.easy_strerror(rc));
      case CURLE_OPERATION_TIMEDOUT:
        if (!connected) throw URLError("timed out");
        throw vesk::py::TimeoutError("timed out");
      case CURLE_ABORTED_BY_CALLBACK:
        if (t.stalled) {
          if (!connected) throw URLError("timed out");
          throw vesk::py::TimeoutError("timed out");
        }
        throw URLError(lib.easy_strerror(rc));
      default:
        if (!connected) throw URLError(lib.easy_strerror(rc));
        throw vesk::py::ConnectionError(std::string("Remote end closed connection: ") + lib.easy_strerror(rc));
    }
  }
  ClientResponse out;
  // HTTP error statuses are not exceptions here: a 404 or 500 is returned like any other answer,
  // and the caller decides what to do with it.
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.body);
  out.reason = std::move(t.reason);
  out.headers = std::move(t.headers);
  // When set, the body is either max_body + 1 bytes long, cut by on_data, or empty, because the
  // declared length alone was too large.
  out.body_over_limit = t.over_limit;
  return out;
}

}  // namespace

ClientResponse post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
              double timeout_s) {
  return perform(url, headers, &body, timeout_s, PostOptions{});
}

ClientResponse post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
              double timeout_s, const PostOptions& options) {
  return perform(url, headers, &body, timeout_s, options);
}

ClientResponse get(const std::string& url, const std::vector<std::string>& headers, double timeout_s) {
  // The null body is what selects GET in perform.
  return perform(url, headers, nullptr, timeout_s, PostOptions{});
}

ClientResponse get(const std::string& url, const std::vector<std::string>& headers, double timeout_s,
                   const PostOptions& options) {
  return perform(url, headers, nullptr, timeout_s, options);
}

}  // namespace vesk::http
