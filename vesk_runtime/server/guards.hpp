// The request pipeline pieces that both HTTP front ends share: the shutdown
// state and gate, the request body limit, the per-client rate limiter and its
// client key, the bearer-token guard, the cached readiness probe and the
// readers of their settings. Log lines go to the server logger
// "vesk_runtime.server" and never carry a token or an Authorization value.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/server/free_space.hpp"
#include "vesk_runtime/server/http.hpp"
#include "vesk_runtime/server/memory_api.hpp"

namespace vesk::server {

extern const py::Logger LOGGER;  // "vesk_runtime.server"

// int() of a setting's text (white space, sign, single underscores). A number
// beyond 64 bits saturates; text that is not an integer gives nullopt.
std::optional<std::int64_t> parse_int_setting(std::string_view text);

// ---------------------------------------------------------------------------
// Shutdown state and gate

// Counts the requests in flight and records whether shutdown has begun.
// Thread-safe; every operation takes the lock once, briefly.
class ShutdownState {
 public:
  explicit ShutdownState(bool shutting_down = false, std::int64_t in_flight = 0)
      : shutting_down_(shutting_down), in_flight_(in_flight) {}
  ShutdownState(const ShutdownState&) = delete;
  ShutdownState& operator=(const ShutdownState&) = delete;

  // Admits and counts a request; false (nothing counted) once shutting down.
  bool begin_request();
  // Counts an admitted request out (never below 0).
  void end_request();
  // Refuses every later request; never undone.
  void trigger_shutdown();
  std::pair<bool, std::int64_t> snapshot();
  // Polls every 0.05 s until nothing is in flight (true) or `timeout`
  // seconds have passed (false). Blocks the calling thread.
  bool wait_drain(double timeout);

 private:
  std::mutex mu_;
  bool shutting_down_;
  std::int64_t in_flight_;
};

// The gate: 503 {"status": "shutting_down"} once shutdown has begun; otherwise
// the request is counted in flight while the inner layers handle it (from
// its admission on, when the transport admits it: a body being received
// counts too).
http::Layer shutdown_middleware(std::shared_ptr<ShutdownState> state);

// VESK_SHUTDOWN_TIMEOUT in seconds (default 30.0, at least 1.0, at most
// py::kMaxSettingSeconds).
double shutdown_timeout_from_env();

// The body deadline of a served front end from VESK_API_BODY_TIMEOUT
// (seconds, default 10.0; a value that is not a positive number gives the
// default, one above py::kMaxSettingSeconds that most) and
// VESK_API_BODY_MIN_RATE (bytes per second that extend it, default 16384; 0
// or less: none; not a number: the default).
void body_deadline_from_env(http::ServeOptions& options);
// The waits of a served front end from its environment: the body deadline
// (body_deadline_from_env) and VESK_API_QUEUE_TIMEOUT, the seconds a whole
// request may wait for a worker before it is answered 503 (default 10.0; a
// value that is not a positive number gives the default, one above
// py::kMaxSettingSeconds, the infinity included, that most).
void serve_waits_from_env(http::ServeOptions& options);

// Closes a runtime after serving; a failure is logged ("Error closing store")
// and swallowed.
void cleanup_runtime(MemoryOperations& runtime);

// ---------------------------------------------------------------------------
// Request body limit

// 413 {"detail": "Request body exceeds <max> bytes"}.
http::Response send_body_too_large(std::int64_t max_body_bytes);

// Refuses POST, PUT and PATCH bodies over `max_body_bytes` (0 or less: off),
// first on the declared Content-Length, before any inner layer runs (at
// admission, before the body is read), then by counting the bytes as they
// arrive (or as the inner layers read them). One head check does both.
http::Layer body_size_limit_middleware(std::int64_t max_body_bytes);

// VESK_API_MAX_BODY_BYTES (default 5000000; negative gives 0).
std::int64_t max_body_bytes_from_env();

// The request body and reply bytes held at once by all requests (being
// received, parsed, handled), with a cap: a parsed body takes many times its
// size in memory, so the cap bounds the memory of requests. A share of the
// cap (1/16) is kept for small requests (a body under
// http::kSmallBodyBytes, or none, and at most `small_bytes` held): any other
// may hold only what the rest leaves, so large work never takes the room a
// health check or a small write needs.
// Beside the cap, each peer address has an allowance of its own for tiny
// bodies (a declared length, or a chunked body, of at most `kTinyBodyBytes`:
// an ordinary write), so that whatever other clients hold, from however many
// addresses, a small write always finds room; a tiny body past its
// address's allowance is charged to the cap as any small one. (Such a body
// costs no more than the connection's read buffer already does.)
// Beside it, one slot for a reply larger than what the cap leaves: such a
// reply is built in the slot, past the cap, one at a time; while the slot
// is taken, such a reply is refused, never waited for. And a cap of its own
// on the reply bytes the transport holds for slow readers (`max_unsent`, by
// default the budget's size): past it, requests are admitted only as small
// ones. Thread-safe; nothing here blocks.
class BodyBudget {
 public:
  // `max_unsent` < 0: the cap of unsent reply bytes is `max_bytes`.
  explicit BodyBudget(std::int64_t max_bytes, std::int64_t max_unsent = -1);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;
  // Takes `n` bytes for a request that holds `request_bytes` already; false
  // (nothing taken) when that would pass the cap (or, past small, the cap
  // less the small share). `small_body`: the request's body is a small one
  // (by its declared length, or by what it holds).
  bool reserve(std::int64_t n, std::int64_t request_bytes = 0, bool small_body = true);
  // Takes `n` bytes of a reply being built by the request `owner`. When
  // they do not fit, the request takes the oversize slot, and the bytes its
  // reply charges from then on are held in the slot, beside the cap (they
  // take no room from other requests); false (nothing taken) while another
  // request's reply holds the slot.
  bool reserve_reply(std::int64_t n, std::int64_t request_bytes, const void* owner, bool small_body = true);
  // Takes `n` bytes whatever the cap: memory already in use (a reply built
  // before it could be charged) that later requests must wait for.
  void take(std::int64_t n);
  // Takes `n` bytes of a tiny body from the allowance of the address
  // `peer`; false (nothing taken) when they do not fit in it.
  bool reserve_tiny(const std::string& peer, std::int64_t n);
  // Gives `n` bytes back to the allowance of `peer`.
  void release_tiny(const std::string& peer, std::int64_t n);
  // The largest tiny body, and what one address may hold of them beside
  // the cap.
  static constexpr std::int64_t kTinyBodyBytes = 8 * 1024;
  static constexpr std::int64_t kTinyAllowance = 8 * kTinyBodyBytes;
  // Gives `n` bytes back, and the oversize slot when `owner` holds it.
  void release(std::int64_t n, const void* owner = nullptr);
  // The bytes held, in the cap and in the oversize slot.
  std::int64_t in_flight();
  std::int64_t max_bytes() const noexcept { return max_bytes_; }
  // What a small request holds at most (its body and the reply built as it
  // is charged), the most a request admitted while the send backlog is full
  // may have: 1/64 of the budget.
  std::int64_t small_bytes() const noexcept { return max_bytes_ / 64; }
  // The share of the cap that only small requests may take: 1/16.
  std::int64_t small_share() const noexcept { return max_bytes_ / 16; }
  // Whether the reply bytes `backlog` holds have reached the cap of unsent
  // bytes (none: never). A reply larger than the cap may wait alone; while
  // it does, the backlog is full.
  bool backlog_full(const http::SendBacklog* backlog) const;

 private:
  bool fits(std::int64_t n, std::int64_t request_bytes, bool small_body) const;  // the caller holds mu_
  std::mutex mu_;
  const std::int64_t max_bytes_;
  const std::int64_t max_unsent_;
  std::int64_t in_flight_ = 0;
  const void* oversize_ = nullptr;  // the request whose reply holds the slot
  std::int64_t oversize_bytes_ = 0;  // its reply's bytes charged in the slot
  std::unordered_map<std::string, std::int64_t> tiny_;  // of each address's allowance, what it holds
};

// Charges the body of each request to `budget` as its bytes arrive (a
// declared length is never charged whole ahead of its bytes), and its reply
// as it is built (through Request::charge; a reply built without it is
// charged when it is returned, and never refused then, as its work is
// done), and gives both back when the transport has taken the reply's
// bytes into its send backlog (Response::hold). A reply that does not fit
// is built in the oversize slot, or refused while another holds it. Past
// the cap: 503 with Retry-After, the connection closed; a declared length
// that could never fit beside the share kept for small requests is refused
// so before any inner layer runs. While the transport's send backlog is
// full, a request is admitted only as a small one: a body over
// `small_bytes` is refused at admission (a declared length before any of
// it is read, a chunked body as it arrives), and a reply charged past it
// is refused while it is built, before the handler writes what follows (a
// persisted compile charges its reply before it stores). A budget of 0 or
// less is off.
http::Layer body_budget_middleware(std::shared_ptr<BodyBudget> budget);

// The body budget of a front end whose body limit is `max_body_bytes`:
// room for four bodies at the limit (none when the limit is off).
std::int64_t body_budget_for(std::int64_t max_body_bytes);

// ---------------------------------------------------------------------------
// Rate limiter

// A sliding 60-second window per client key with a cap on tracked keys.
// A key leaves the table only when its window holds none of its requests; a
// new key that finds the table full of keys still inside their windows is
// refused, so a flood of fresh keys cannot reset a limited client's count.
// Keys are kept in the order of their last admitted request, so the keys
// that leave are found at the front: a check costs O(1) amortised, whatever
// the number of keys. The keys of clients that presented the configured
// credential are tracked in a table of their own (with the same cap), so
// that unauthenticated clients filling theirs cannot lock the token holder
// out. Thread-safe. `clock` (seconds, monotonic) may be replaced by tests.
class RateLimiter {
 public:
  explicit RateLimiter(std::int64_t limit_per_minute = 0, std::int64_t max_keys = 10000,
                       std::function<double()> clock = {});
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True admits the request and records it; false refuses it, recording
  // nothing. `authenticated`: the key is that of a client that presented
  // the configured credential.
  bool check(const std::string& key, bool authenticated = false);

  std::int64_t limit_per_minute() const noexcept { return limit_per_minute_; }
  std::int64_t max_keys() const noexcept { return max_keys_; }
  // The tracked keys of both tables with their stamps, least recently
  // admitted first (for inspection).
  std::vector<std::pair<std::string, std::vector<double>>> hits();
  // Drops every tracked key with no stamp at or after `window_start`, under
  // the limiter's lock (check purges the same way before it counts).
  void _purge(double window_start);

 private:
  using Entry = std::pair<std::string, std::deque<double>>;
  // Keys by last admitted stamp, oldest first, with an index by key.
  struct Table {
    std::list<Entry> order;
    std::unordered_map<std::string, std::list<Entry>::iterator> index;
    void purge(double window_start);
  };
  void purge(double window_start);  // the caller holds mu_
  std::int64_t limit_per_minute_;
  std::int64_t max_keys_;
  std::function<double()> clock_;
  std::mutex mu_;
  Table others_, authenticated_;
};

// The rate-limit key of a request. A client that presents the configured
// bearer credential is keyed by the SHA-256 of its Authorization value;
// every other client (no token configured, no header, a wrong header) by its
// peer address, or "local" without one, so that changing the header cannot
// buy a fresh budget.
std::string client_key(std::string_view remote_addr, const std::optional<std::string>& authorization,
                       const std::optional<std::string>& api_token);
// The same key, with whether it is that of the configured credential.
struct ClientIdentity {
  std::string key;
  bool authenticated = false;
};
ClientIdentity client_identity(std::string_view remote_addr, const std::optional<std::string>& authorization,
                               const std::optional<std::string>& api_token);

// VESK_API_RATE_LIMIT_PER_MINUTE, else VESK_API_RATE_LIMIT (default 0: off).
std::int64_t rate_limit_from_env();
// VESK_API_RATE_LIMIT_MAX_KEYS (default 10000, at least 1).
std::int64_t rate_limit_max_keys_from_env();

// ---------------------------------------------------------------------------
// Work known to be short

// Marks on `app` the routes known to be short, listed here and nowhere
// else: health (on the worker kept for it), and the memory routes unless
// `memory_waits_outside` (a part they call waits outside the process, as
// the runtime's parts say). Only these may run on the workers kept for
// short requests; everything else waits for the pool.
void mark_short_routes(http::App& app, bool memory_waits_outside);

// ---------------------------------------------------------------------------
// Failures of the store under load

// Whether a failure says the store is busy for now (a locked database, a
// commit that could not go through, no pooled connection free in time):
// nothing was done and the same request may succeed when retried.
bool is_overload(const std::exception& failure) noexcept;
// 503 {"detail": "Service overloaded, retry later"} with Retry-After "1".
http::Response overloaded_response();
// The answer to a failure that the request itself caused, when it is one:
// 409 {"detail": message} for a write that conflicts with a stored record
// (py::RecordConflictError); nullopt for any other failure.
std::optional<http::Response> caller_failure_response(const std::exception& failure);

// Whether a write was refused for lack of space: the failure itself, or a
// write undone after its vector step was so refused (nothing stored).
// Inline, so that a front end needs only the error layer for it (the MCP
// server's tool errors).
inline bool refused_for_space(const std::exception& failure) noexcept {
  return py::is_out_of_space(failure) || py::undone_because(failure, &py::is_out_of_space);
}
// What a client is told of a write refused for lack of space, on every
// transport (the HTTP editions' 507, the MCP tool's error).
inline constexpr const char* kOutOfSpaceMessage = "Insufficient storage: the disk holding the store is full";

// Where a DiskSpaceState reads the free space; nullopt when unknown.
using FreeSpace = std::function<std::optional<std::uint64_t>()>;
// The free space a write needs: its log frames (a memory's write is some
// hundred pages) and room for the log to grow to its checkpoint.
inline constexpr std::uint64_t kWriteRoom = 4u << 20;

// Whether the disk holding the store is full: set when a write is refused
// for lack of space, cleared by the next write that succeeds or, while it
// is set, by the file system showing room for a write again (read from
// `free_space` at each look: a readiness check that sends no write to a
// service it found degraded sees it recover once space is freed). Health
// reads it without any lock or store connection, so that a service whose
// every write fails says "degraded" although its database still answers.
// Safe across threads.
class DiskSpaceState {
 public:
  explicit DiskSpaceState(FreeSpace free_space = {}) : free_space_(std::move(free_space)) {}
  // True when `failure` is a refusal for lack of space (refused_for_space);
  // the state is then full, and the first such failure is logged.
  bool note_failure(const std::exception& failure) noexcept;
  // A write succeeded: there is space again.
  void note_write() noexcept { full_.store(false, std::memory_order_relaxed); }
  bool full() const noexcept;

 private:
  FreeSpace free_space_;
  mutable std::atomic<bool> full_{false};
};

// 507 {"detail": kOutOfSpaceMessage}:
// nothing was stored, and a retry fails the same way until space is freed,
// so the answer names the cause instead of inviting the retry of a 503.
http::Response out_of_space_response();

// The answer both editions give to a failure they know, or nullopt: a busy
// store's 503, a full disk's 507 (noted in `disk`), and the caller's own
// failures (caller_failure_response).
std::optional<http::Response> known_failure_response(const std::exception& failure, DiskSpaceState& disk);

// ---------------------------------------------------------------------------
// Guard and readiness

// Whether `authorization` is exactly "Bearer " + token (constant time).
bool bearer_matches(const std::optional<std::string>& authorization, const std::string& token);

// The guard dependency: the rate limit (429 "Rate limit exceeded" with
// Retry-After "60"), then the bearer token when one is configured (401
// "Missing or invalid bearer token"). With `log` the refusals are logged with
// the client host.
http::Dependency make_guard(std::shared_ptr<RateLimiter> limiter, std::optional<std::string> api_token,
                            const py::Logger* log);
// The rate limit alone (health routes); logs nothing.
http::Dependency make_rate_limit_only(std::shared_ptr<RateLimiter> limiter,
                                      std::optional<std::string> api_token);

// A readiness probe that may decline to look: `try_check` returns true when
// it found the runtime ready, false when it could not look now without
// waiting (every store connection lent: the store is in use, not down), and
// raises when the runtime cannot serve.
struct ReadinessProbe {
  std::function<bool()> try_check;
};

// The runtime's readiness as health answers it, without ever waiting for
// the runtime: the outcome of the last check, refreshed at most once per
// `ttl_seconds` on a thread of the cache's own, one check at a time. A
// caller that finds the outcome stale asks for a refresh and answers the
// outcome it has; only the very first call waits, for the first outcome. A
// check that raises counts as not ready; a probe that could not look keeps
// the outcome it had (ready, when there was none: the store's connections
// are all in use). `checked_at` is read when a check ends. The lock is held
// only to read or store the outcome, never across a check. Thread-safe.
class ReadinessCache {
 public:
  // `check_ready` raises when the runtime is not ready.
  explicit ReadinessCache(std::function<void()> check_ready, double ttl_seconds = 5.0,
                          std::function<double()> clock = {});
  explicit ReadinessCache(ReadinessProbe probe, double ttl_seconds = 5.0, std::function<double()> clock = {});
  // Waits for a check that is running to end.
  ~ReadinessCache();
  ReadinessCache(const ReadinessCache&) = delete;
  ReadinessCache& operator=(const ReadinessCache&) = delete;
  bool check();
  double ttl_seconds() const noexcept { return ttl_seconds_; }

 private:
  void run();
  ReadinessProbe probe_;
  double ttl_seconds_;
  std::function<double()> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  double checked_at_ = -1.0;
  bool ready_ = false;
  bool wanted_ = false, running_ = false, stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is set
};

}  // namespace vesk::server
