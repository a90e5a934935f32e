// The HTTP layer shared by vesk's web front ends (the self-hosted memory
// service and the full edition). Everything the front ends rely on is here:
//
//  - a middleware chain (the one added last is outermost) around a router;
//  - path routing, first registered route wins; a route path segment written
//    "{name}" matches any one non-empty segment, read back with path_param;
//    every other segment must match exactly; a path that matches no
//    route answers 404 {"detail": "Not Found"}, a path whose routes do not
//    take the method answers 405 {"detail": "Method Not Allowed"} with Allow;
//  - HTTP errors raised as `HttpError` become {"detail": ...} replies;
//  - the JSON body parameter: parsed only for a JSON content type (or none,
//    unless the request asks for a content type), required to be an object,
//    refused with 422 in the usual validation shape;
//  - an admission step run on the request head before its body is read
//    (`App::admit`): the head checks of the middlewares and the dependencies
//    of the matched route; they may refuse the request at once, and may
//    meter the body's bytes as they arrive;
//  - `serve`: an event-driven transport (Boost.Beast's parser over one
//    Boost.Asio event loop) that reads requests and writes replies in the
//    loop and hands only whole requests to a small pool of workers, with a
//    few more kept for short requests (no large body, a route that does not
//    wait long) and one for health alone, so that a pool full of slow or
//    large work never holds up a health check or a small write; refusals
//    found at admission are answered by the loop itself, waiting for no
//    worker; a request that waits for a worker past the queue timeout is
//    answered 503 instead of run. Every
//    part of a connection is bounded: the head in bytes (431) and time, the
//    body by a deadline that grows with its bytes (408), chunk lines and
//    trailers in bytes (400), a reply being sent by a deadline that grows
//    with its bytes, each peer address by a cap on its connections (503);
//    the reply bytes waiting for slow readers are counted in a shared
//    backlog (`SendBacklog`) that the front end's admission consults.
//    A graceful stop on SIGTERM/SIGINT stops accepting, drains in-flight
//    requests, then returns;
//  - strict framing: a head with a bare CR or LF, a folded line or a control
//    byte, or whose framing two readers could take differently (both
//    Content-Length and Transfer-Encoding, a repeated Content-Length,
//    Transfer-Encoding or Host), or an HTTP/1.1 head without Host, is
//    answered 400, a transfer coding other than chunked 501; after the
//    transport's own refusals the connection is closed and nothing behind
//    them is read as a request;
//  - an absolute-form target ("http://host:port/path") is routed by its path
//    and its authority taken for the Host;
//  - a body that does not arrive whole (a bad chunk, a negative or
//    unparsable Content-Length) is answered 400 and never handled.
//
// Thread safety: an `App` is immutable once serving starts; handlers run on the
// server's worker threads concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::http {

using py::Value;

// Work that held at least this much memory (a body, a reply, or both) is
// large: after it the transport hands freed memory back to the system.
inline constexpr std::int64_t kLargeWorkBytes = 1 << 20;
// A body under this size (or none) is a small one: only such a request may
// run on the workers kept for short requests, or take the share of the
// body budget kept for small requests. A declared length counts from the
// first byte, a chunked body by what it holds.
inline constexpr std::int64_t kSmallBodyBytes = 64 * 1024;

// Which workers may run a request (App::work_kind): health has a worker of
// its own (and may take any other), short work the lane kept for short
// requests (and the pool), long work the pool alone.
enum class WorkKind { health, short_work, long_work };

// Case-insensitive ASCII comparison, as of header names.
bool iequals(std::string_view a, std::string_view b);

// Gives allocations of 1 MiB or more pages of their own, handed back to the
// system when freed, unless MALLOC_MMAP_THRESHOLD_ or an mmap_threshold in
// GLIBC_TUNABLES is set. A setting of the whole process: the server
// programs call it first thing; a server run inside a host process (Python)
// leaves the host's allocator alone.
void fix_mmap_threshold();

// The client end of a streamed reply, handed to the producer of one.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Sends one piece at once, as one chunk; false when the client is gone
  // (nothing more reaches it, and the producer should stop).
  virtual bool write(std::string_view piece) = 0;
  // Whether the client still holds its end of the connection: false once it
  // closed or reset it.
  virtual bool connected() = 0;
};
// Produces a streamed body; runs on a worker after the reply head was handed
// to the transport, and the reply ends when it returns. A write waits while
// the client is far behind.
using ChunkProducer = std::function<void(ChunkSink&)>;

// The reply bytes a transport holds for its clients and has not written yet
// (waiting for slow readers), over every connection of one server: each
// byte it queues for sending (the application's replies and its own
// refusals alike) is counted in until it is written to the socket or
// dropped unsent when its connection closes. The transport owns the count;
// the front end's admission reads it (Request::send_backlog) to keep large
// work out while many bytes wait. Thread-safe.
class SendBacklog {
 public:
  SendBacklog() = default;
  SendBacklog(const SendBacklog&) = delete;
  SendBacklog& operator=(const SendBacklog&) = delete;
  // `n` bytes taken in for sending.
  void queued(std::int64_t n) { unsent_.fetch_add(n); }
  // `n` of them written to the socket.
  void written(std::int64_t n) {
    unsent_.fetch_sub(n);
    written_.fetch_add(n);
  }
  // `n` of them let go unsent: their connection closed first.
  void dropped(std::int64_t n) {
    unsent_.fetch_sub(n);
    dropped_.fetch_add(n);
  }
  // Bytes queued and neither written nor dropped yet.
  std::int64_t unsent() const { return unsent_.load(); }
  // Bytes written to sockets, and bytes dropped unsent, since the start.
  std::int64_t written_total() const { return written_.load(); }
  std::int64_t dropped_total() const { return dropped_.load(); }

 private:
  std::atomic<std::int64_t> unsent_{0}, written_{0}, dropped_{0};
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Ask the transport to close the connection after this reply (the body of
  // the request was left unread).
  bool close_connection = false;
  // When set, the body is not `body` but what this producer writes, sent
  // with chunked transfer coding, each piece flushed as it is written.
  ChunkProducer stream;
  // Kept alive until the transport has taken the reply's bytes into its
  // send backlog (or gives up on it): the budget's charge for the memory
  // the request and its reply hold, so that the bytes are always counted
  // somewhere.
  std::shared_ptr<void> hold;
  // Set when the request held much memory on its way (a large body, or a
  // large reply, even one refused while it was built): the transport hands
  // freed memory back to the system after it.
  bool large_work = false;
};

// One request. Header names compare case-insensitively; the last of several
// headers of one name wins in `header`.
class Request {
 public:
  // Checks one piece of the body as it arrives (its size in bytes); a reply
  // refuses the request there.
  using Meter = std::function<std::optional<Response>(std::int64_t)>;

  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote_addr;  // empty when the peer is unknown
  // When set, a body without a Content-Type is not taken for JSON (a
  // browser sends such bodies cross-site without asking first).
  bool json_requires_content_type = false;
  // The "{name}" segments of the matched route, set by routing.
  std::vector<std::pair<std::string, std::string>> path_params;
  std::string path_param(std::string_view name) const;

  // The body source hands the body to `sink` in pieces; it is read at most once.
  using Sink = std::function<void(std::string_view)>;
  using BodySource = std::function<void(const Sink&)>;
  BodySource body_source;

  // Charges `bytes` more of the memory this request holds (its body, the
  // reply being built) to the budget a middleware keeps, before the memory
  // is taken; raises that budget's refusal when they do not fit. Unset when
  // no budget applies.
  std::function<void(std::int64_t)> charge;

  // The reply bytes held for sending by the transport that admitted this
  // request (none for a request handled directly).
  const SendBacklog* send_backlog = nullptr;
  // Set by admission: the matched route is known to be short (App::mark_short),
  // or is a health route (App::mark_health).
  bool short_work = false;
  bool health_work = false;
  // Whether the client still holds its end of the connection, for a handler
  // whose work is long: false once it closed or reset it (set by the
  // transport; unset for a request handled directly, which has no client to
  // lose). May be asked from the handler's thread at any time.
  std::function<bool()> client_connected;

  std::optional<std::string> header(std::string_view name) const;
  // The whole body (reads the source on first use).
  const std::string& body();
  bool body_consumed() const noexcept { return body_read_; }

  // Admission (see App::admit). Whether it ran for this request: its head
  // checks and its route's dependencies are then not run again.
  bool admitted() const noexcept { return admitted_; }
  // Whether admission answered the request (a head check, a meter or a
  // dependency refused it): its body is not read.
  bool refused() const noexcept { return refused_at_ >= 0 || dependency_failure_ != nullptr; }
  // Adds a meter of the body's pieces (from a head check).
  void add_meter(Meter meter);
  // Runs the meters added in [first, last) on a piece of `bytes`; the first
  // refusal, or none.
  std::optional<Response> run_meters(std::size_t first, std::size_t last, std::int64_t bytes);
  std::size_t meter_count() const noexcept { return meters_.size(); }
  std::size_t hold_count() const noexcept { return holds_.size(); }
  // Lets go of the holds kept from the `first` one on.
  void drop_holds(std::size_t first) {
    if (first < holds_.size()) holds_.resize(first);
  }
  // Runs the meters on a piece of `bytes` that has arrived; false once the
  // request is refused.
  bool meter_body(std::int64_t bytes);
  // Keeps `hold` as long as the request (a count in flight, a charge); for
  // a request that admission did not see, as long as the layer whose head
  // check kept it runs.
  void keep(std::shared_ptr<void> hold) { holds_.push_back(std::move(hold)); }
  // What the layer known by `key` left on this request during admission.
  std::shared_ptr<void>& slot(const void* key);
  // The whole body, received before the request is handled.
  void set_body(std::string body);

 private:
  friend class App;
  bool body_read_ = false;
  std::string body_;
  bool admitted_ = false;
  bool dependencies_ran_ = false;
  int layer_ = -1;       // the layer whose head check runs
  int refused_at_ = -1;  // the layer that refused the request
  std::optional<Response> refusal_;
  std::exception_ptr dependency_failure_;
  std::vector<std::pair<int, Meter>> meters_;
  std::vector<std::shared_ptr<void>> holds_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> slots_;
};

// Whether the transport reads the body of requests of `method` (POST, PUT,
// PATCH); the bodies of other methods are never read, and their connection
// is closed after the reply.
bool reads_body(std::string_view method);

// 503 {"detail": "Service overloaded, retry later"} with Retry-After "1":
// no resource (a worker, a store connection) came free within its wait.
Response overloaded_response();

// JSON reply: the members in their order, compact, UTF-8 (the web stack's JSON response).
Response json_response(int status, const Value& content);
// {"detail": detail}, the form of every HTTP error.
Response detail_response(int status, Value detail,
                         std::vector<std::pair<std::string, std::string>> headers = {});

// A JSON reply written in place, piece by piece: the same bytes as
// json_response of the whole value, without building that value or copying
// the text. Each piece is charged to the request's memory budget
// (Request::charge) before it is added, so a reply that does not fit is
// refused with the budget's refusal while it is being built. Not thread-safe;
// one writer per reply.
class JsonReplyWriter {
 public:
  explicit JsonReplyWriter(Request& request) : request_(request) {}
  JsonReplyWriter(const JsonReplyWriter&) = delete;
  JsonReplyWriter& operator=(const JsonReplyWriter&) = delete;
  // JSON text added as it is (punctuation, a key written as JSON).
  void raw(std::string_view json_text);
  // One value in the reply's JSON form; NaN and infinities are refused with
  // ValueError, as json_response refuses them.
  void value(const Value& v);
  // Room for about `bytes` in all: a guess that saves copies as the text
  // grows; room never written takes no memory and is not charged.
  void expect(std::size_t bytes);
  std::size_t size() const noexcept { return body_.size(); }
  // The finished reply (the writer is empty afterwards).
  Response finish(int status);

 private:
  void add(std::string_view piece);
  Request& request_;
  std::string body_;
  std::int64_t charged_ = 0;
};

// An HTTP error raised by a dependency or handler; answered as {"detail": detail}.
class HttpError : public std::exception {
 public:
  HttpError(int status, Value detail, std::vector<std::pair<std::string, std::string>> headers = {})
      : status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}
  int status() const noexcept { return status_; }
  const Value& detail() const noexcept { return detail_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
  const char* what() const noexcept override { return "HTTPException"; }

 private:
  int status_;
  Value detail_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The request-validation failure (422): a list of error objects with "type",
// "loc", "msg", "input" and optional "ctx".
class RequestValidationError : public std::exception {
 public:
  explicit RequestValidationError(Value errors) : errors_(std::move(errors)) {}
  const Value& errors() const noexcept { return errors_; }
  // The errors, moved out (they may echo a whole request body).
  Value take_errors() noexcept { return std::move(errors_); }
  const char* what() const noexcept override { return "RequestValidationError"; }

 private:
  Value errors_;
};

// The JSON body parameter of a route: the parsed body, required and required
// to be an object. Raises RequestValidationError (422) for a missing, invalid
// or non-object body and HttpError 400 for a body that cannot be decoded.
// Every text of the object (its values, nested ones included, and its
// keys) must be UTF-8, which a lone surrogate escaped in JSON ("\ud800") is
// not: such a text can be neither stored nor sent back as it was given.
Value json_object_body(Request& request);

// The check json_object_body makes of what it read: HttpError 400 "<field>
// must not contain unpaired surrogates", naming the first field of `body`
// that holds such a text ("field names" for a key that is one).
void refuse_unpaired_surrogates(const Value& body);

// Refuses a body field whose value cannot be read as its type with the
// framework's 422 (RequestValidationError): one error of `type` with "loc"
// ["body", `name`], `msg` and the value as `input`.
[[noreturn]] void refuse_body_field(std::string type, std::string_view name, std::string msg, Value input);

// The body field `name`, of value `v` (null when missing), read as an
// integer the way the host's int() reads it: null, blank and the other
// values of no truth give `fallback`; true is 1; a float is truncated; a
// text is parsed; an integer past 64 bits (in a text too) gives the nearer
// end of 64 bits. A text that is no integer, an infinity or NaN, a list or
// an object: refuse_body_field (422 "int_parsing", "finite_number",
// "int_type").
std::int64_t body_integer(const Value& v, std::int64_t fallback, std::string_view name);
// The same as a number, as float() reads it (a text that is none, a list,
// an object: 422 "float_parsing", "float_type").
double body_number(const Value& v, double fallback, std::string_view name);

// For a route that reads nothing of its body: one that is sent must still
// be a JSON object, refused as json_object_body refuses it.
void refuse_unreadable_body(Request& request);

// Whether `path` matches the route path `pattern` ("{name}" segments match
// any one non-empty segment); the matched segments go to `params`.
bool match_route_path(std::string_view pattern, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>* params = nullptr);

// Query parameters as the web stack reads them: "a=1&b=x+y" split at "&"
// (and ";"), "+" as a blank, percent escapes decoded as UTF-8 (bad bytes
// replaced), blank values kept; the last of repeated names wins.
std::optional<std::string> query_param(const Request& request, std::string_view name);

// Validates the query parameters of one route and collects every failure in
// the framework's 422 shape; `finish` raises RequestValidationError when
// anything failed.
class QueryParams {
 public:
  explicit QueryParams(const Request& request) : request_(request) {}
  // An integer parameter with inclusive bounds (absent: `default_value`).
  std::int64_t integer(std::string_view name, std::int64_t default_value,
                       std::optional<std::int64_t> ge = std::nullopt,
                       std::optional<std::int64_t> le = std::nullopt);
  // A text parameter (absent: `default_value`, which may be none).
  std::optional<std::string> text(std::string_view name, std::optional<std::string> default_value = std::nullopt);
  // A text parameter of at most `max_chars` characters; a longer one is a
  // "string_too_long" failure (and gives none).
  std::optional<std::string> text_at_most(std::string_view name, std::size_t max_chars);
  // A required text parameter: absent is a "missing" failure (and gives "").
  std::string required_text(std::string_view name);
  // A boolean parameter: 1/0, true/false, yes/no, on/off, t/f, y/n (any case).
  bool boolean(std::string_view name, bool default_value);
  void finish() const;

 private:
  const Request& request_;
  Value errors_ = Value::array();
};

using Next = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Next&)>;
using Dependency = std::function<void(Request&)>;
using Handler = std::function<Response(Request&)>;
// Turns an error that nothing else answered into a reply.
using ErrorHandler = std::function<Response(Request&, std::exception_ptr)>;
// A middleware's check of a request head, run at admission: a reply refuses
// the request there (the layers inside do not run, the layers outside see
// the reply as this layer's); none admits it. It may add meters and holds.
using HeadCheck = std::function<std::optional<Response>(Request&)>;

// A middleware with its optional head check; either may be empty. A
// request that admission did not see meets the head check here, in the
// layer's place: a refusal answers it, and the meters the check adds are
// run on the body's pieces as the inner layers read them (a piece they
// refuse is not handed on, and the layer answers with the refusal); what it
// keeps (Request::keep) is let go when the layer returns. Then `around`
// runs (none: the inner layers).
struct Layer {
  Middleware around;
  HeadCheck head;
  Response operator()(Request& request, const Next& next) const;
};

struct Route {
  std::vector<std::string> methods;
  std::string path;
  std::vector<Dependency> dependencies;
  Handler handler;
};

// An application: middlewares around a router, plus the handler of
// unexpected errors (outermost). Build it fully, then serve it.
class App {
 public:
  // The middleware added last runs first.
  void add_middleware(Middleware m) { layers_.push_back({std::move(m), {}}); }
  void add_middleware(Layer layer) { layers_.push_back(std::move(layer)); }
  // A check that a request passes or is refused by: run at admission when
  // the transport admits the request, else as a middleware at this place.
  void add_check(HeadCheck check);
  void add_route(Route route) { routes_.push_back(std::move(route)); }
  // Marks the routes of `path` as known to be short: their handlers wait on
  // nothing outside the process and read little, so their requests with a
  // small body may run on the workers kept for short requests.
  void mark_short(std::string_view path) { short_paths_.emplace_back(path); }
  // Marks the routes of `path` as health routes: short, and answered by a
  // worker kept for them, so that no other work (however short) delays them.
  void mark_health(std::string_view path) { health_paths_.emplace_back(path); }
  // Which workers may run an admitted request: health routes their own,
  // routes known to be short with a small body (or none) the lane, all
  // else the pool. A request that admission did not see is long work.
  WorkKind work_kind(const Request& request) const;
  void set_error_handler(ErrorHandler h) { error_handler_ = std::move(h); }
  // Called once when serving ends (after the drain), e.g. to close a runtime.
  void set_on_shutdown(std::function<void()> f) { on_shutdown_ = std::move(f); }

  // Runs one request through the whole pipeline. Never throws. For an
  // admitted request the work admission did is not done again, and a
  // refusal it found is answered in its place; an admitted request that is
  // not short work runs as long work for the store's connection pool (it
  // leaves the connection kept for short work alone).
  Response handle(Request& request) const;
  // Admission of a request whose head has arrived, before its body is read:
  // runs the head checks (outermost first) and then, when the path and
  // method match a route, that route's dependencies. Records the outcome on
  // the request (Request::refused); never throws. Must not wait for anything.
  void admit(Request& request) const;
  const std::vector<Route>& routes() const noexcept { return routes_; }
  void run_on_shutdown() const {
    if (on_shutdown_) on_shutdown_();
  }

  // Objects shared with the handlers that a host may want to reach (the
  // shutdown state for a drain, the runtime).
  std::shared_ptr<void> state;

 private:
  Response route(Request& request) const;
  const Route* find_route(Request& request, const Route** partial) const;
  std::vector<Layer> layers_;
  std::vector<Route> routes_;
  std::vector<std::string> short_paths_, health_paths_;
  ErrorHandler error_handler_;
  std::function<void()> on_shutdown_;
};

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 0;                      // 0: any free port (reported through on_listening)
  std::size_t threads = 0;           // workers for handlers; 0: sized to the cores
  double shutdown_timeout = 30.0;    // seconds to wait for in-flight requests
  // Seconds from the start of a request to the end of its head; a client
  // that trickles its header lines is cut off then.
  double head_timeout = 10.0;
  // Seconds a kept-alive connection may idle before its next head begins
  // (then the head deadline runs as well).
  double keep_alive_timeout = 5.0;
  // Seconds a request body may take once its head has arrived, extended by
  // one second for every `body_min_rate` bytes received; a body that falls
  // behind is answered 408 and its connection closed. 0 or less for the
  // rate: no extension.
  double body_timeout = 10.0;
  double body_min_rate = 16384.0;
  // The send deadline follows recent progress: after a grace of
  // `send_timeout` seconds, a client that took less than `send_min_rate`
  // bytes a second over the last `send_timeout` seconds (bytes taken, not
  // those queued nor those still in the socket's buffer) is cut, whatever
  // it took before, and the reply's memory and its share of the send
  // backlog freed. Only time with bytes waiting to be sent counts. 0 or
  // less for the rate: a reply waits `send_timeout` seconds at most.
  double send_timeout = 10.0;
  double send_min_rate = 16384.0;
  // Open connections one peer address may hold; more are answered 503.
  std::size_t max_connections_per_peer = 128;
  // Seconds a whole request may wait for a worker; one that cannot start
  // within it is answered 503 (overloaded_response) and never runs.
  double queue_timeout = 10.0;
  // Hands memory the allocator holds but no longer uses back to the system
  // after large work (empty: malloc_trim(0)). It runs on a thread of its
  // own, never on a worker, one at a time, with a pause of a quarter second
  // after each run: requests for it meanwhile are folded into the next run.
  std::function<void()> memory_trim;
  bool handle_signals = true;        // stop gracefully on SIGTERM and SIGINT
  // Called once listening, with the bound port.
  std::function<void(int)> on_listening;
  // Called when a stop begins (before accepting ends); the front end flips its
  // shutdown gate here so that requests on open connections get 503.
  std::function<void()> on_stop;
  // Waits until in-flight requests are done or the timeout passes; answers
  // whether the drain completed. Without it the transport's own join is used.
  std::function<bool(double)> wait_drain;
  // Logger for "Received %s, initiating graceful shutdown".
  const py::Logger* logger = nullptr;
};

// A running server; `stop` may be called from any thread.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address of `options`, ahead of `serve`, so that a launcher
  // learns of a port in use before it builds anything. The port accepts
  // connections once `serve` begins, when the application is built (its
  // store open): every connection accepted is answered at once, health
  // included, and until then a client's connection is refused.
  // Raises OSError "could not bind to address HOST:PORT: <reason>" when it
  // cannot be bound (a port in use is never shared). Once bound, later calls
  // do nothing.
  void bind(const ServeOptions& options);
  // Binds (unless `bind` did) and serves until stopped; returns 0 after a
  // completed drain, 1 when in-flight requests outlived the shutdown timeout
  // (they are abandoned and the shutdown hook is not run).
  int serve(const App& app, const ServeOptions& options);
  // Begins a graceful stop (what SIGTERM does).
  void stop();
  // The reply bytes this server holds for its clients (see SendBacklog).
  const SendBacklog& send_backlog() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::http
