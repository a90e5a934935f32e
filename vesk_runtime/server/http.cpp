// The HTTP layer: routing, error replies, the JSON body parameter and the
// cpp-httplib transport with its graceful stop. See http.hpp.
#include "vesk_runtime/server/http.hpp"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>
#include <mutex>
#include <thread>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The JSON response of the web stack: members in their order, "," and ":",
// raw UTF-8; NaN and infinities are refused (the reply then fails as a 500).
const py::JsonOptions& reply_json_options() {
  static const py::JsonOptions o = [] {
    py::JsonOptions x;
    x.ensure_ascii = false;
    x.item_separator = ",";
    x.key_separator = ":";
    x.allow_nan = false;
    return x;
  }();
  return o;
}

std::string render_json(const Value& v) { return py::json_dumps(v, reply_json_options()); }

// Whether a content type names JSON: "application/json" or "application/*+json",
// parameters and case ignored.
bool is_json_content_type(std::string_view value) {
  std::string ct = ascii_lower(py::strip(value.substr(0, value.find(';'))));
  const auto slash = ct.find('/');
  if (slash == std::string::npos || ct.find('/', slash + 1) != std::string::npos) return false;
  const std::string main = ct.substr(0, slash), sub = ct.substr(slash + 1);
  if (main != "application") return false;
  return sub == "json" || (sub.size() > 5 && sub.compare(sub.size() - 5, 5, "+json") == 0);
}

// The refusal of a body that cannot be decoded or was not received whole.
constexpr const char* kBodyUnreadable = "There was an error parsing the body";

Value validation_error(std::string type, Value loc, std::string msg, Value input) {
  Value e = Value::object();
  e["type"] = std::move(type);
  e["loc"] = std::move(loc);
  e["msg"] = std::move(msg);
  e["input"] = std::move(input);
  return e;
}

// Makes `v` echoable in a validation error, as JSON can carry it: NaN and
// the infinities (which the JSON reader accepts) become null. In place, so a
// large body is never copied.
void make_echoable(Value& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    v = nullptr;
  } else if (v.is_structured()) {
    for (Value& item : v) make_echoable(item);
  }
}

// Frees the containers of `v` from the leaves up, leaving it empty. The
// value type's own destructor first moves every item of a nested container
// onto one list that grows as it goes, which for an echoed body of millions
// of items costs several times that body again; this way nothing is moved.
void dispose(Value& v) {
  if (!v.is_structured()) return;
  for (Value& item : v) dispose(item);
  if (v.is_array()) {
    v.get_ref<Value::array_t&>().clear();
  } else {
    v.get_ref<Value::object_t&>().clear();
  }
}

// The list of one validation error.
Value one_error(Value error) {
  Value errors = Value::array();
  errors.push_back(std::move(error));
  return errors;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) found = v;
  return found;
}

const std::string& Request::body() {
  if (!body_read_) {
    body_read_ = true;
    if (body_source) body_source([this](std::string_view piece) { body_.append(piece); });
  }
  return body_;
}

Response json_response(int status, const Value& content) {
  Response r;
  r.status = status;
  r.body = render_json(content);
  return r;
}

Response detail_response(int status, Value detail,
                         std::vector<std::pair<std::string, std::string>> headers) {
  Value body = Value::object();
  body["detail"] = std::move(detail);
  Response r = json_response(status, body);
  dispose(body);  // a validation error may echo a whole body
  r.headers = std::move(headers);
  return r;
}

namespace {
// Replies are charged in steps of this many bytes, not piece by piece.
constexpr std::int64_t kChargeStep = 4096;
}  // namespace

void JsonReplyWriter::add(std::string_view piece) {
  const auto needed = static_cast<std::int64_t>(body_.size() + piece.size());
  if (needed > charged_) {
    const std::int64_t step = (needed - charged_ + kChargeStep - 1) / kChargeStep * kChargeStep;
    if (request_.charge) request_.charge(step);
    charged_ += step;
  }
  body_.append(piece);
}

void JsonReplyWriter::raw(std::string_view json_text) { add(json_text); }

void JsonReplyWriter::value(const Value& v) { add(render_json(v)); }

void JsonReplyWriter::expect(std::size_t bytes) {
  if (bytes > body_.capacity()) body_.reserve(bytes);
}

Response JsonReplyWriter::finish(int status) {
  Response r;
  r.status = status;
  r.body = std::move(body_);
  body_.clear();
  charged_ = 0;
  return r;
}

Value json_object_body(Request& request) {
  const std::string& raw = request.body();
  Value body;  // null: no body
  if (!raw.empty()) {
    const auto ct = request.header("content-type");
    if (ct ? is_json_content_type(*ct) : !request.json_requires_content_type) {
      if (!py::utf8::valid(raw, false))
        throw HttpError(400, kBodyUnreadable);
      try {
        body = py::json_loads(raw);
      } catch (const py::JSONDecodeError& e) {
        Value err = validation_error("json_invalid", Value::array({"body", e.pos()}),
                                     "JSON decode error", Value::object());
        Value ctx = Value::object();
        ctx["error"] = e.msg();
        err["ctx"] = std::move(ctx);
        throw RequestValidationError(one_error(std::move(err)));
      } catch (const py::ValueError&) {
        throw HttpError(400, kBodyUnreadable);
      }
    } else {
      // A body of another type stays text and fails the object check below.
      body = Value(py::utf8::valid(raw, false) ? raw : std::string());
    }
  }
  if (body.is_null())
    throw RequestValidationError(
        one_error(validation_error("missing", Value::array({"body"}), "Field required", nullptr)));
  if (!body.is_object()) {
    make_echoable(body);
    throw RequestValidationError(one_error(validation_error(
        "dict_type", Value::array({"body"}), "Input should be a valid dictionary", std::move(body))));
  }
  return body;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// unquote_plus with errors="replace".
std::string unquote_plus(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  if (py::utf8::valid(bytes, false)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) py::utf8::append(out, py::utf8::next(bytes, i));
  return out;
}

Value query_error(const char* type, std::string_view name, std::string msg, const std::string& input) {
  return validation_error(type, Value::array({"query", std::string(name)}), std::move(msg), input);
}

}  // namespace

std::string Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  return {};
}

bool match_route_path(std::string_view pattern, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>* params) {
  if (pattern.find('{') == std::string_view::npos) return pattern == path;
  std::vector<std::pair<std::string, std::string>> found;
  std::size_t pi = 0, qi = 0;
  while (pi < pattern.size() && qi < path.size()) {
    const std::size_t pe = std::min(pattern.find('/', pi), pattern.size());
    const std::size_t qe = std::min(path.find('/', qi), path.size());
    const std::string_view seg = pattern.substr(pi, pe - pi);
    const std::string_view got = path.substr(qi, qe - qi);
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      if (got.empty()) return false;
      found.emplace_back(std::string(seg.substr(1, seg.size() - 2)), std::string(got));
    } else if (seg != got) {
      return false;
    }
    if ((pe == pattern.size()) != (qe == path.size())) return false;
    pi = pe + 1;
    qi = qe + 1;
  }
  if (pi < pattern.size() || qi < path.size()) return false;
  if (params) *params = std::move(found);
  return true;
}

std::optional<std::string> query_param(const Request& request, std::string_view name) {
  std::optional<std::string> found;
  std::string_view q = request.query;
  std::size_t start = 0;
  while (start <= q.size()) {
    std::size_t end = q.find_first_of("&;", start);
    if (end == std::string_view::npos) end = q.size();
    const std::string_view pair = q.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const std::string key = unquote_plus(pair.substr(0, eq));
      if (key == name) found = eq == std::string_view::npos ? std::string() : unquote_plus(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return found;
}

std::int64_t QueryParams::integer(std::string_view name, std::int64_t default_value,
                                  std::optional<std::int64_t> ge, std::optional<std::int64_t> le) {
  const auto raw = query_param(request_, name);
  if (!raw) return default_value;
  std::int64_t v = 0;
  try {
    v = py::parse_int(*raw);
  } catch (const py::Exception&) {
    errors_.push_back(query_error("int_parsing", name,
                                  "Input should be a valid integer, unable to parse string as an integer", *raw));
    return default_value;
  }
  if (ge && v < *ge) {
    Value e = query_error("greater_than_equal", name, "Input should be greater than or equal to " + std::to_string(*ge), *raw);
    e["ctx"] = Value::object({{"ge", *ge}});
    errors_.push_back(std::move(e));
  } else if (le && v > *le) {
    Value e = query_error("less_than_equal", name, "Input should be less than or equal to " + std::to_string(*le), *raw);
    e["ctx"] = Value::object({{"le", *le}});
    errors_.push_back(std::move(e));
  }
  return v;
}

std::optional<std::string> QueryParams::text(std::string_view name, std::optional<std::string> default_value) {
  auto raw = query_param(request_, name);
  return raw ? raw : default_value;
}

std::string QueryParams::required_text(std::string_view name) {
  auto raw = query_param(request_, name);
  if (raw) return *raw;
  Value e = Value::object();
  e["type"] = "missing";
  e["loc"] = Value::array({"query", std::string(name)});
  e["msg"] = "Field required";
  e["input"] = nullptr;
  errors_.push_back(std::move(e));
  return {};
}

bool QueryParams::boolean(std::string_view name, bool default_value) {
  const auto raw = query_param(request_, name);
  if (!raw) return default_value;
  const std::string v = ascii_lower(*raw);
  if (v == "1" || v == "true" || v == "yes" || v == "on" || v == "t" || v == "y") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off" || v == "f" || v == "n") return false;
  errors_.push_back(query_error("bool_parsing", name, "Input should be a valid boolean, unable to interpret input", *raw));
  return default_value;
}

void QueryParams::finish() const {
  if (!errors_.empty()) throw RequestValidationError(errors_);
}

Response App::route(Request& request) const {
  try {
    const Route* partial = nullptr;
    for (const Route& r : routes_) {
      if (!match_route_path(r.path, request.path, &request.path_params)) continue;
      if (std::find(r.methods.begin(), r.methods.end(), request.method) == r.methods.end()) {
        if (!partial) partial = &r;
        continue;
      }
      for (const Dependency& d : r.dependencies) d(request);
      return r.handler(request);
    }
    if (partial) {
      std::string allow;
      for (const auto& m : partial->methods) allow += (allow.empty() ? "" : ", ") + m;
      throw HttpError(405, "Method Not Allowed", {{"Allow", allow}});
    }
    // A path that differs from a route only by a trailing slash is redirected.
    if (request.path != "/" && !request.path.empty()) {
      std::string other = request.path;
      if (other.back() == '/') {
        while (!other.empty() && other.back() == '/') other.pop_back();
      } else {
        other += '/';
      }
      for (const Route& r : routes_) {
        if (!match_route_path(r.path, other)) continue;
        Response red;
        red.status = 307;
        red.content_type.clear();
        std::string url = "http://" + request.header("host").value_or("") + other;
        if (!request.query.empty()) url += "?" + request.query;
        red.headers.emplace_back("location", url);
        return red;
      }
    }
    throw HttpError(404, "Not Found");
  } catch (const HttpError& e) {
    return detail_response(e.status(), e.detail(), e.headers());
  } catch (RequestValidationError& e) {
    return detail_response(422, e.take_errors());
  }
}

Response App::handle(Request& request) const {
  Next chain = [this](Request& r) { return route(r); };
  for (const Middleware& m : middlewares_) {
    chain = [&m, inner = std::move(chain)](Request& r) { return m(r, inner); };
  }
  try {
    return chain(request);
  } catch (...) {
    if (error_handler_) {
      try {
        return error_handler_(request, std::current_exception());
      } catch (...) {
      }
    }
    return detail_response(500, "Internal server error");
  }
}

// ---------------------------------------------------------------------------
// Transport

namespace {

// The write end of the pipe that wakes the stop watcher; the signal handler
// writes the signal number into it (write is async-signal-safe).
std::atomic<int> g_wake_fd{-1};

extern "C" void on_stop_signal(int sig) {
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

constexpr std::size_t kDiscardAllowance = 1 << 20;

// Methods whose bodies the application reads (through a counting reader);
// the bodies of other methods are never read, so a DELETE with a large
// declared body cannot make the transport buffer it.
bool reads_body(const httplib::Request& req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

// A declared Content-Length must be plain decimal digits; a negative or
// unparsable length leaves the end of the body unknown.
bool content_length_valid(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return true;
  const std::string cl = req.get_header_value("Content-Length");
  return !cl.empty() && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The refusal of a request whose framing is ambiguous, or empty when its
// framing is plain. With both Content-Length and Transfer-Encoding, or a
// repeated one of them, a proxy in front may end the body elsewhere than
// this server does, and the rest would be read as another request; a
// repeated Host leaves open which site was meant.
std::optional<Response> framing_refusal(const httplib::Request& req) {
  const std::size_t lengths = req.headers.count("Content-Length");
  const std::size_t codings = req.headers.count("Transfer-Encoding");
  if (lengths > 1 || codings > 1 || (lengths && codings) || req.headers.count("Host") > 1)
    return detail_response(400, "Invalid HTTP request received.");
  if (codings && !iequals(req.get_header_value("Transfer-Encoding"), "chunked"))
    return detail_response(501, "Not Implemented");
  return std::nullopt;
}

bool has_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string cl = req.get_header_value("Content-Length");
  return !cl.empty() && cl != "0";
}

Request convert(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  const auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.headers.reserve(req.headers.size());
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.remote_addr = req.remote_addr;
  return r;
}

// Closing after the reply is asked for through the request, as a client asks
// for it: the transport then writes one "Connection: close" (and no
// keep-alive terms) and ends the connection.
// Set on the connection's own thread, which runs its handlers.
thread_local bool t_close_asked = false;

void ask_to_close(const httplib::Request& req) {
  // The transport's request object is its own, not a constant one.
  auto& headers = const_cast<httplib::Request&>(req).headers;
  headers.erase("Connection");
  headers.emplace("Connection", "close");
  t_close_asked = true;
}

// The socket of the connection whose request this thread handles; a
// streamed reply polls it to notice a client that went away.
thread_local int t_connection_socket = -1;

// Set when the body of this thread's request was cut off, behind its
// deadline or for the pool's sake; the refusal is then 408, not 400.
thread_local bool t_body_cut = false;

// False once the peer has closed or reset its end: the socket reads as
// ended, or fails. Bytes the client sent meanwhile (a pipelined request)
// leave it connected.
bool peer_connected(int sock) {
  if (sock < 0) return true;
  pollfd p{sock, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return true;
  if (p.revents & (POLLERR | POLLNVAL)) return false;
  char c;
  const ssize_t n = ::recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

class TransportChunkSink : public ChunkSink {
 public:
  TransportChunkSink(httplib::DataSink& sink, int sock) : sink_(sink), sock_(sock) {}
  bool write(std::string_view piece) override {
    if (gone_ || !connected()) return false;
    if (piece.empty()) return true;  // an empty chunk would end the body
    if (!sink_.write(piece.data(), piece.size())) gone_ = true;
    return !gone_;
  }
  bool connected() override {
    if (!gone_ && !peer_connected(sock_)) gone_ = true;
    return !gone_;
  }
  bool gone() const noexcept { return gone_; }

 private:
  httplib::DataSink& sink_;
  int sock_;
  bool gone_ = false;
};

// The hold of the reply this thread's connection is sending; dropped once
// the transport is done with it.
thread_local std::shared_ptr<void> t_reply_hold;

void emit(Response&& out, bool body_left_unread, const httplib::Request& req, httplib::Response& res) {
  t_reply_hold = std::move(out.hold);
  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  if (out.close_connection || body_left_unread) ask_to_close(req);
  if (out.stream) {
    res.set_chunked_content_provider(out.content_type, [producer = out.stream](std::size_t, httplib::DataSink& sink) {
      TransportChunkSink chunks(sink, t_connection_socket);
      try {
        producer(chunks);
      } catch (...) {
        // The head is already out: a producer that fails can only cut the
        // reply short, which the client sees as a body without its end.
        return false;
      }
      if (chunks.gone()) return false;  // the connection is dropped, not ended cleanly
      sink.done();
      return true;
    });
    return;
  }
  // The body moves into the transport: a large reply is never copied.
  res.body = std::move(out.body);
  if (!out.content_type.empty()) {
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", out.content_type);
  }
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A fixed pool of workers that knows how many are free, so that connections
// waiting for a request can give their worker up when few are left.
class CountingPool : public httplib::TaskQueue {
 public:
  explicit CountingPool(std::size_t size) : size_(static_cast<std::int64_t>(size)) {
    for (std::size_t i = 0; i < size; ++i) workers_.emplace_back([this] { run(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(fn));
      ++waiting_;
    }
    ready_.notify_one();
  }
  // Runs what is queued, then ends the workers.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
  }
  // Free workers less the connections queued for one.
  std::int64_t spare() const noexcept { return size_ - busy_.load() - waiting_.load(); }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        --waiting_;
        ++busy_;
      }
      job();
      --busy_;
    }
  }
  const std::int64_t size_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::atomic<std::int64_t> busy_{0}, waiting_{0};
};

// How long a connection waits for a request head before it may be asked to
// give its worker up.
constexpr double kYieldGrace = 0.25;

std::string numeric_host(const sockaddr_storage& addr, socklen_t len, int& port) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  port = std::atoi(serv);
  return host;
}

// How a connection's body reads are bounded: `timeout` seconds once the
// head is in, one more second for every `min_rate` bytes received (the
// settings of ServeOptions).
struct BodyDeadline {
  double timeout;
  double min_rate;
};

// The socket stream of one connection: buffered reads, each bounded by the
// read time-out and, while a request head is awaited, by the head deadline
// and by the pool's need of the worker (or the server's stop); while a body
// is read, by the body deadline and the pool's need of the worker.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(int sock, double read_timeout, double write_timeout, BodyDeadline body,
                std::function<bool()> pool_short, std::function<bool()> stopping)
      : sock_(sock),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        body_(body),
        pool_short_(std::move(pool_short)),
        stopping_(std::move(stopping)) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      remote_ip_ = numeric_host(addr, len, remote_port_);
    len = sizeof addr;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      local_ip_ = numeric_host(addr, len, local_port_);
  }

  bool is_readable() const override { return pos_ < len_ || wait_readable(); }
  bool is_writable() const override {
    pollfd p{sock_, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(write_timeout_ * 1000));
    while (r < 0 && errno == EINTR);
    return r > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
  }
  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ == len_) {
      if (!wait_readable()) return -1;
      ssize_t n;
      do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buffer_ + pos_, n);
    pos_ += n;
    if (in_body_) body_bytes_ += static_cast<double>(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    // A connection cut off while its head was awaited gets no reply.
    if (cut_ || !is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return sock_; }

  const std::string& remote_ip() const noexcept { return remote_ip_; }
  // A request head is awaited from now until `deadline`.
  void await_head(double deadline) {
    head_deadline_ = deadline;
    head_since_ = steady_seconds();
    in_body_ = false;
  }
  // The head is in: what is read from now on is the body, under its deadline.
  void head_received() {
    head_deadline_ = std::numeric_limits<double>::infinity();
    in_body_ = true;
    body_start_ = steady_seconds();
    body_bytes_ = 0.0;
    t_body_cut = false;
  }
  // Whether the head was cut off (by its deadline or for the pool's sake).
  bool cut() const noexcept { return cut_; }

 private:
  double body_deadline() const {
    if (!in_body_) return std::numeric_limits<double>::infinity();
    return body_start_ + body_.timeout + (body_.min_rate > 0 ? body_bytes_ / body_.min_rate : 0.0);
  }

  bool wait_readable() const {
    const double waiting_since = steady_seconds();
    const double read_end = waiting_since + read_timeout_;
    const bool awaiting_head = head_deadline_ != std::numeric_limits<double>::infinity();
    const double body_end = body_deadline();
    for (;;) {
      const double now = steady_seconds();
      const double end = std::min({read_end, head_deadline_, body_end});
      if (now >= head_deadline_) cut_ = true;
      if (now >= body_end) t_body_cut = true;
      if (now >= end) return false;
      // A connection that has waited a while for its head, or for the next
      // bytes of its body, gives its worker up when the pool runs short.
      if (awaiting_head && now - head_since_ >= kYieldGrace && (stopping_() || pool_short_())) {
        cut_ = true;
        return false;
      }
      if (in_body_ && now - waiting_since >= kYieldGrace && pool_short_()) {
        t_body_cut = true;
        return false;
      }
      pollfd p{sock_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::ceil(std::min(end - now, 0.1) * 1000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int sock_;
  double read_timeout_, write_timeout_;
  BodyDeadline body_;
  std::function<bool()> pool_short_, stopping_;
  std::string remote_ip_, local_ip_;
  int remote_port_ = -1, local_port_ = -1;
  char buffer_[4096];
  std::size_t pos_ = 0, len_ = 0;
  double head_deadline_ = std::numeric_limits<double>::infinity();
  double head_since_ = 0.0;
  bool in_body_ = false;
  double body_start_ = 0.0, body_bytes_ = 0.0;
  mutable bool cut_ = false;
};

// Open connections per peer address.
class PeerCounts {
 public:
  bool acquire(const std::string& peer, std::size_t cap) {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t& n = counts_[peer];
    if (n >= cap) {
      if (n == 0) counts_.erase(peer);
      return false;
    }
    ++n;
    return true;
  }
  void release(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = counts_.find(peer);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> counts_;
};

// The transport with the limits on slow and greedy clients: each connection
// runs its keep-alive loop over a GuardedStream, a peer over its connection
// cap is answered 503 at once, and connections waiting for a request give
// their worker up when the pool runs short.
class GuardedServer : public httplib::Server {
 public:
  double head_timeout = 10.0;
  double read_timeout = 5.0;
  double keep_alive_timeout = 5.0;
  BodyDeadline body_deadline{ServeOptions{}.body_timeout, ServeOptions{}.body_min_rate};
  std::size_t max_connections_per_peer = 128;
  std::size_t reserved_workers = 8;
  std::atomic<CountingPool*> pool{nullptr};
  int listen_backlog = 1024;

  // Widens the queue of connections not yet accepted (the transport's own
  // is small, and a burst of connections would wait for SYN retries).
  void widen_backlog() { ::listen(svr_sock_.load(), listen_backlog); }

 private:
  bool pool_short() const {
    const CountingPool* p = pool.load();
    return p && p->spare() < static_cast<std::int64_t>(reserved_workers);
  }

  bool process_and_close_socket(socket_t sock) override {
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    GuardedStream strm(sock, read_timeout, 5.0, body_deadline, [this] { return pool_short(); },
                       [this] { return !is_running(); });
    t_connection_socket = sock;
    const std::string peer = strm.remote_ip();
    if (!peers_.acquire(peer, max_connections_per_peer)) {
      static const std::string body = R"({"detail":"Too many connections"})";
      const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) +
                                "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
      strm.write(reply.data(), reply.size());
    } else {
      std::size_t left = keep_alive_max_count_;
      bool first = true;
      for (; left > 0 && is_running(); --left) {
        // A kept-alive connection may idle for the keep-alive time before
        // its next head begins.
        strm.await_head(steady_seconds() + head_timeout + (first ? 0.0 : keep_alive_timeout));
        first = false;
        bool closed = false;
        t_close_asked = false;
        const bool ok = process_request(strm, left == 1, closed,
                                        [&strm](httplib::Request&) { strm.head_received(); });
        t_reply_hold.reset();  // the reply is sent (or abandoned)
        if (!ok || closed || t_close_asked || strm.cut()) break;
      }
      peers_.release(peer);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  PeerCounts peers_;
};

}  // namespace

struct Server::Impl {
  GuardedServer svr;
  int pipe_fds[2] = {-1, -1};
  std::mutex mu;
};

Server::Server() : impl_(std::make_unique<Impl>()) {
  if (::pipe(impl_->pipe_fds) != 0) py::raise_os_error(errno);
}

Server::~Server() {
  for (int fd : impl_->pipe_fds)
    if (fd >= 0) ::close(fd);
}

void Server::stop() {
  const unsigned char b = 0;
  [[maybe_unused]] ssize_t n = ::write(impl_->pipe_fds[1], &b, 1);
}

int Server::serve(const App& app, const ServeOptions& options) {
  GuardedServer& svr = impl_->svr;
  const std::size_t threads =
      options.threads ? options.threads
                      : std::max<std::size_t>(256, 8 * std::thread::hardware_concurrency());
  svr.new_task_queue = [&svr, threads] {
    auto* pool = new CountingPool(threads);
    svr.pool = pool;
    return pool;
  };
  svr.keep_alive_timeout = 5.0;
  svr.read_timeout = options.read_timeout;
  svr.head_timeout = options.head_timeout;
  svr.body_deadline = {options.body_timeout, options.body_min_rate};
  svr.max_connections_per_peer = options.max_connections_per_peer;
  svr.reserved_workers = std::min(options.reserved_workers, threads > 1 ? threads - 1 : 0);
  svr.set_keep_alive_max_count(1000000);

  // Requests of other methods are answered before httplib's own routing, so
  // every method and path reaches the application's router; a body they
  // carry stays unread and the connection is closed after the reply.
  svr.set_pre_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
    if (auto refusal = framing_refusal(req)) {
      emit(std::move(*refusal), true, req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!content_length_valid(req)) {
      emit(detail_response(400, kBodyUnreadable), true, req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (reads_body(req)) return httplib::Server::HandlerResponse::Unhandled;
    Request r = convert(req);
    emit(app.handle(r), has_body(req), req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_reader = [&app](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    Request r = convert(req);
    bool aborted = false;
    r.body_source = [&reader, &aborted](const Request::Sink& sink) {
      std::exception_ptr failure;
      std::size_t discarded = 0;
      const bool complete = reader([&](const char* data, std::size_t len) {
        if (failure) {
          // After a refusal the rest of a moderately oversized body is read
          // and dropped, so that the client, still sending, gets to read the
          // reply; past the allowance the connection is cut.
          discarded += len;
          return discarded <= kDiscardAllowance;
        }
        try {
          sink(std::string_view(data, len));
          return true;
        } catch (...) {
          failure = std::current_exception();
          return true;
        }
      });
      if (failure) {
        aborted = true;
        std::rethrow_exception(failure);
      }
      // The body ended before its declared length, timed out or had a bad
      // chunk: what arrived is not the body the client meant to send.
      if (!complete) {
        aborted = true;
        if (t_body_cut) throw HttpError(408, "Request Timeout");
        throw HttpError(400, kBodyUnreadable);
      }
    };
    Response out = app.handle(r);
    emit(std::move(out), aborted || (!r.body_consumed() && has_body(req)), req, res);
  };
  svr.Post(".*", with_reader);
  svr.Put(".*", with_reader);
  svr.Patch(".*", with_reader);

  int port = options.port;
  if (port == 0) {
    port = svr.bind_to_any_port(options.host);
    if (port < 0) throw py::OSError("could not bind to " + options.host, EADDRNOTAVAIL);
  } else if (!svr.bind_to_port(options.host, port)) {
    throw py::OSError("could not bind to " + options.host + ":" + std::to_string(port),
                      EADDRINUSE);
  }

  svr.widen_backlog();
  // A client that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction old_term {}, old_int {};
  const int wake_read = impl_->pipe_fds[0];
  if (options.handle_signals) {
    g_wake_fd.store(impl_->pipe_fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &old_term);
    sigaction(SIGINT, &sa, &old_int);
  }

  std::atomic<bool> drained{true};
  std::atomic<bool> listen_done{false};
  std::thread watcher([&] {
    unsigned char sig = 0;
    for (;;) {
      const ssize_t n = ::read(wake_read, &sig, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    if (sig != 0 && options.logger)
      options.logger->info("Received %s, initiating graceful shutdown",
                           sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "signal");
    if (options.on_stop) options.on_stop();
    while (!svr.is_running() && !listen_done)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    svr.stop();
    if (options.wait_drain && !options.wait_drain(options.shutdown_timeout)) {
      drained = false;
      if (options.logger)
        options.logger->warning("Shutdown timeout of %s seconds passed with requests in flight",
                                options.shutdown_timeout);
      // The transport would wait for the stuck requests forever; leave now.
      // Their work is abandoned, which the store's transactions keep consistent.
      std::fflush(nullptr);
      ::_exit(1);
    }
  });

  if (options.on_listening) options.on_listening(port);
  svr.listen_after_bind();
  // listen returns after a stop, or when listening failed: wake the watcher
  // in case nothing did.
  listen_done = true;
  stop();
  watcher.join();
  if (options.handle_signals) {
    g_wake_fd.store(-1);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
  }
  if (!drained) return 1;
  app.run_on_shutdown();
  return 0;
}

}  // namespace vesk::http
