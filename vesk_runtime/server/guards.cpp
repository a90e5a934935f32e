// Shutdown gate, body limit, rate limiter, guard and readiness cache of the
// HTTP front ends. See guards.hpp.
#include "vesk_runtime/server/guards.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/settings.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/retry.hpp"

namespace vesk::server {

const py::Logger LOGGER("vesk_runtime.server");

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The value of a setting, or `fallback` when it is unset or empty.
std::string env_or(const char* name, const char* fallback) {
  auto v = env(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

std::function<double()> clock_or_monotonic(std::function<double()> clock) {
  if (clock) return clock;
  return [] { return py::monotonic(); };
}

}  // namespace

std::optional<std::int64_t> parse_int_setting(std::string_view text) {
  try {
    return py::parse_int(text);
  } catch (const py::OverflowError&) {
    const std::string s = py::strip(text);
    return s.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  } catch (const py::ValueError&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------

bool ShutdownState::begin_request() {
  std::lock_guard<std::mutex> lock(mu_);
  if (shutting_down_) return false;
  ++in_flight_;
  return true;
}

void ShutdownState::end_request() {
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_ = std::max<std::int64_t>(0, in_flight_ - 1);
}

void ShutdownState::trigger_shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutting_down_ = true;
}

std::pair<bool, std::int64_t> ShutdownState::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return {shutting_down_, in_flight_};
}

bool ShutdownState::wait_drain(double timeout) {
  const double deadline = py::monotonic() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (in_flight_ == 0) return true;
    }
    const double remaining = deadline - py::monotonic();
    if (!(remaining > 0)) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.05, remaining)));
  }
}

namespace {

http::Response shutting_down_response() {
  py::Value body = py::Value::object();
  body["status"] = "shutting_down";
  return http::json_response(503, body);
}

// Counts a request out when the last holder lets go.
struct InFlight {
  explicit InFlight(std::shared_ptr<ShutdownState> s) : state(std::move(s)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { state->end_request(); }
  std::shared_ptr<ShutdownState> state;
};

}  // namespace

http::Layer shutdown_middleware(std::shared_ptr<ShutdownState> state) {
  // Counted in flight from admission (or from this layer, for a request
  // handled directly) for as long as the request is kept.
  http::HeadCheck head = [state](http::Request& request) -> std::optional<http::Response> {
    if (!state->begin_request()) return shutting_down_response();
    request.keep(std::make_shared<InFlight>(state));
    return std::nullopt;
  };
  return {nullptr, std::move(head)};
}

double shutdown_timeout_from_env() {
  const auto v = py::number_setting(env("VESK_SHUTDOWN_TIMEOUT"));
  if (v && std::isnan(*v)) return 1.0;
  return std::max(1.0, py::seconds_setting(env("VESK_SHUTDOWN_TIMEOUT")).value_or(30.0));
}

namespace {

// A float setting; nullopt when unset, empty or not a number.
std::optional<double> float_setting(const char* name) {
  const auto v = py::number_setting(env(name));
  if (v && std::isnan(*v)) return std::nullopt;
  return v;
}

// A setting in seconds, at most py::kMaxSettingSeconds; nullopt when
// unset, empty or not a number.
std::optional<double> seconds_setting(const char* name) { return py::seconds_setting(env(name)); }

}  // namespace

void body_deadline_from_env(http::ServeOptions& options) {
  const http::ServeOptions defaults;
  const auto timeout = seconds_setting("VESK_API_BODY_TIMEOUT");
  options.body_timeout = timeout && *timeout > 0 ? *timeout : defaults.body_timeout;
  const auto rate = float_setting("VESK_API_BODY_MIN_RATE");
  options.body_min_rate = rate ? std::max(0.0, *rate) : defaults.body_min_rate;
}

void serve_waits_from_env(http::ServeOptions& options) {
  body_deadline_from_env(options);
  const auto wait = seconds_setting("VESK_API_QUEUE_TIMEOUT");
  options.queue_timeout = wait && *wait > 0 ? *wait : http::ServeOptions().queue_timeout;
}

void cleanup_runtime(MemoryOperations& runtime) {
  try {
    runtime.close();
  } catch (const std::exception& e) {
    LOGGER.warning("Error closing store: %s", std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------

http::Response send_body_too_large(std::int64_t max_body_bytes) {
  return http::detail_response(
      413, "Request body exceeds " + std::to_string(max_body_bytes) + " bytes");
}

namespace {

http::Response body_too_large_closing(std::int64_t max_body_bytes) {
  http::Response r = send_body_too_large(max_body_bytes);
  r.close_connection = true;  // the body stays unread
  return r;
}

// Whether the declared Content-Length of `request` passes `max_body_bytes`.
bool declared_too_large(const http::Request& request, std::int64_t max_body_bytes) {
  const auto declared = request.header("content-length");
  if (!declared) return false;
  const bool ascii = std::all_of(declared->begin(), declared->end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return false;
  const auto n = parse_int_setting(*declared);
  return n && *n > max_body_bytes;
}

}  // namespace

http::Layer body_size_limit_middleware(std::int64_t max_body_bytes) {
  http::HeadCheck head = [max_body_bytes](http::Request& request) -> std::optional<http::Response> {
    if (max_body_bytes <= 0 || !http::reads_body(request.method)) return std::nullopt;
    if (declared_too_large(request, max_body_bytes)) return body_too_large_closing(max_body_bytes);
    // The bytes are counted as they arrive; the piece that crosses the
    // limit is not handed on.
    auto received = std::make_shared<std::int64_t>(0);
    request.add_meter([received, max_body_bytes](std::int64_t bytes) -> std::optional<http::Response> {
      *received += bytes;
      if (*received > max_body_bytes) return body_too_large_closing(max_body_bytes);
      return std::nullopt;
    });
    return std::nullopt;
  };
  return {nullptr, std::move(head)};
}

std::int64_t max_body_bytes_from_env() {
  auto n = parse_int_setting(env_or("VESK_API_MAX_BODY_BYTES", "5000000"));
  if (!n) return 5000000;
  return std::max<std::int64_t>(0, *n);
}

BodyBudget::BodyBudget(std::int64_t max_bytes, std::int64_t max_unsent)
    : max_bytes_(max_bytes), max_unsent_(max_unsent < 0 ? max_bytes : max_unsent) {}

bool BodyBudget::fits(std::int64_t n, std::int64_t request_bytes, bool small_body) const {
  // Past small (a body that is not small, or more held than small), a
  // request leaves the share kept for small ones alone.
  const bool small = small_body && request_bytes + n <= small_bytes();
  const std::int64_t cap = small ? max_bytes_ : max_bytes_ - small_share();
  return n <= cap - in_flight_;
}

bool BodyBudget::reserve(std::int64_t n, std::int64_t request_bytes, bool small_body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fits(n, request_bytes, small_body)) return false;
  in_flight_ += n;
  return true;
}

bool BodyBudget::reserve_reply(std::int64_t n, std::int64_t request_bytes, const void* owner, bool small_body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (oversize_ != owner && !fits(n, request_bytes, small_body)) {
    if (oversize_) return false;
    oversize_ = owner;
  }
  // The slot's reply is held beside the cap, never in it, so that it takes
  // no room from the others.
  (oversize_ == owner ? oversize_bytes_ : in_flight_) += n;
  return true;
}

bool BodyBudget::reserve_tiny(const std::string& peer, std::int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  std::int64_t& held = tiny_[peer];
  if (held + n > kTinyAllowance) {
    if (held == 0) tiny_.erase(peer);
    return false;
  }
  held += n;
  return true;
}

void BodyBudget::release_tiny(const std::string& peer, std::int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = tiny_.find(peer);
  if (it == tiny_.end()) return;
  it->second -= n;
  if (it->second <= 0) tiny_.erase(it);
}

void BodyBudget::take(std::int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_ += n;
}

void BodyBudget::release(std::int64_t n, const void* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  if (owner && oversize_ == owner) {
    n -= oversize_bytes_;
    oversize_bytes_ = 0;
    oversize_ = nullptr;
  }
  in_flight_ = std::max<std::int64_t>(0, in_flight_ - n);
}

std::int64_t BodyBudget::in_flight() {
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_ + oversize_bytes_;
}

bool BodyBudget::backlog_full(const http::SendBacklog* backlog) const {
  if (!backlog) return false;
  const std::int64_t n = backlog->unsent();
  return n > 0 && n >= max_unsent_;
}

namespace {

// Raised by a reply's charge when it does not fit.
class BodyBudgetSpent : public std::exception {
 public:
  const char* what() const noexcept override { return "body budget spent"; }
};

// 503 with Retry-After; the connection is closed, as the rest of the body
// may stay unread.
http::Response spent_response() {
  http::Response r = overloaded_response();
  r.close_connection = true;
  return r;
}

// What a request holds of a budget; given back however the request ends,
// once the transport has taken its reply's bytes into its send backlog.
struct BudgetHeld {
  explicit BudgetHeld(std::shared_ptr<BodyBudget> b) : budget(std::move(b)) {}
  BudgetHeld(const BudgetHeld&) = delete;
  BudgetHeld& operator=(const BudgetHeld&) = delete;
  ~BudgetHeld() {
    budget->release(bytes, this);
    if (tiny) budget->release_tiny(peer, tiny);
  }
  std::shared_ptr<BodyBudget> budget;
  std::int64_t bytes = 0;
  // Of the body, the bytes held in the allowance of the peer's address
  // (beside `bytes`, which the cap holds).
  std::string peer;
  std::int64_t tiny = 0;
  std::int64_t reply = 0;  // of `bytes`, charged for the reply
  std::int64_t most = 0;   // the most `bytes` has been
  // Of `bytes`, the body received, and the length the head declared.
  std::int64_t body = 0;
  std::int64_t declared = 0;
  // Admitted while the send backlog was full: body and reply stay small.
  bool small = false;
  void add(std::int64_t n) {
    bytes += n;
    most = std::max(most, bytes);
  }
  // Whether the body is small with `more` bytes of it: a declared length
  // counts from the first byte, a chunked body by what it holds.
  bool small_body(std::int64_t more = 0) const {
    return std::max(declared, body + more) < http::kSmallBodyBytes;
  }
  bool tiny_body(std::int64_t more) const {
    return std::max(declared, body + more) <= std::min(BodyBudget::kTinyBodyBytes, budget->small_bytes());
  }
};

// Whether a request admitted as a small one would pass small with `n` more.
bool past_small(const BudgetHeld& held, std::int64_t n) {
  return held.small && held.bytes + n > held.budget->small_bytes();
}

std::optional<std::int64_t> declared_length(const http::Request& request) {
  if (auto cl = request.header("content-length")) return parse_int_setting(*cl);
  return std::nullopt;
}

// Runs the inner layers for a request whose charges `held` records: a spent
// budget is answered 503; a reply the handler built without charging it is
// charged now (never refused: its work is done); the reply keeps the charge
// until the transport has taken its bytes.
http::Response answer(http::Request& request, const http::Next& next, const std::shared_ptr<BudgetHeld>& held) {
  http::Response r;
  try {
    r = next(request);
  } catch (const BodyBudgetSpent&) {
    r = spent_response();
  }
  const auto size = static_cast<std::int64_t>(r.body.size());
  if (size > held->reply) {
    held->budget->take(size - held->reply);
    held->add(size - held->reply);
    held->reply = size;
  }
  r.large_work = r.large_work || held->most >= http::kLargeWorkBytes;
  r.hold = held;
  return r;
}

}  // namespace

http::Layer body_budget_middleware(std::shared_ptr<BodyBudget> budget) {
  http::HeadCheck head = [budget](http::Request& request) -> std::optional<http::Response> {
    if (!budget || budget->max_bytes() <= 0) return std::nullopt;
    auto held = std::make_shared<BudgetHeld>(budget);
    held->small = budget->backlog_full(request.send_backlog);
    request.slot(budget.get()) = held;
    // A reply is charged as it is built. One that does not fit takes the
    // oversize slot, or is refused when another reply holds it: nothing
    // waits for the slot.
    request.charge = [held](std::int64_t n) {
      if (n <= 0) return;
      if (past_small(*held, n) || !held->budget->reserve_reply(n, held->bytes, held.get(), held->small_body()))
        throw BodyBudgetSpent();
      held->add(n);
      held->reply += n;
    };
    if (!http::reads_body(request.method)) return std::nullopt;
    // A declared length is charged piece by piece as the bytes arrive, not
    // whole at admission; a length that could never fit beside the share
    // kept for small requests (or that passes small while the backlog is
    // full) is refused before any of it is read.
    if (const auto declared = declared_length(request); declared && *declared > 0) {
      held->declared = *declared;
      const bool never = *declared > budget->max_bytes() - budget->small_share() && *declared > budget->small_bytes();
      if (never || past_small(*held, *declared)) return spent_response();
    }
    held->peer = request.remote_addr;
    request.add_meter([held](std::int64_t bytes) -> std::optional<http::Response> {
      // A tiny body takes its address's own allowance first.
      if (held->tiny_body(bytes) && held->budget->reserve_tiny(held->peer, bytes)) {
        held->tiny += bytes;
        held->body += bytes;
        return std::nullopt;
      }
      if (past_small(*held, bytes) || !held->budget->reserve(bytes, held->bytes, held->small_body(bytes)))
        return spent_response();
      held->add(bytes);
      held->body += bytes;
      return std::nullopt;
    });
    return std::nullopt;
  };
  http::Middleware around = [budget](http::Request& request, const http::Next& next) -> http::Response {
    if (!budget || budget->max_bytes() <= 0) return next(request);
    auto held = std::static_pointer_cast<BudgetHeld>(request.slot(budget.get()));
    return held ? answer(request, next, held) : next(request);
  };
  return {std::move(around), std::move(head)};
}

std::int64_t body_budget_for(std::int64_t max_body_bytes) {
  if (max_body_bytes <= 0) return 0;
  constexpr std::int64_t bodies = 4;
  return max_body_bytes > std::numeric_limits<std::int64_t>::max() / bodies ? std::numeric_limits<std::int64_t>::max()
                                                                             : bodies * max_body_bytes;
}

// ---------------------------------------------------------------------------

RateLimiter::RateLimiter(std::int64_t limit_per_minute, std::int64_t max_keys,
                         std::function<double()> clock)
    : limit_per_minute_(limit_per_minute),
      max_keys_(max_keys),
      clock_(clock_or_monotonic(std::move(clock))) {}

void RateLimiter::Table::purge(double window_start) {
  // Keys are ordered by their newest stamp, so the keys whose newest stamp
  // has left the window sit at the front.
  while (!order.empty() && order.front().second.back() < window_start) {
    index.erase(order.front().first);
    order.pop_front();
  }
}

void RateLimiter::purge(double window_start) {
  others_.purge(window_start);
  authenticated_.purge(window_start);
}

void RateLimiter::_purge(double window_start) {
  std::lock_guard<std::mutex> lock(mu_);
  purge(window_start);
}

bool RateLimiter::check(const std::string& key, bool authenticated) {
  if (limit_per_minute_ <= 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  const double now = clock_();
  const double window_start = now - 60.0;
  purge(window_start);  // keys whose newest stamp has left the window are done with
  Table& table = authenticated ? authenticated_ : others_;
  const auto found = table.index.find(key);
  if (found == table.index.end()) {
    // Every tracked key is still inside its window: none may be forgotten.
    if (static_cast<std::int64_t>(table.index.size()) >= max_keys_) return false;
    table.order.emplace_back(key, std::deque<double>{now});
    table.index.emplace(key, std::prev(table.order.end()));
    return true;
  }
  std::deque<double>& stamps = found->second->second;
  while (!stamps.empty() && stamps.front() < window_start) stamps.pop_front();
  if (static_cast<std::int64_t>(stamps.size()) >= limit_per_minute_) return false;
  stamps.push_back(now);
  table.order.splice(table.order.end(), table.order, found->second);
  return true;
}

std::vector<std::pair<std::string, std::vector<double>>> RateLimiter::hits() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, std::vector<double>>> out;
  out.reserve(others_.order.size() + authenticated_.order.size());
  // Each table is in order of its keys' last stamps: merge the two.
  auto a = others_.order.begin(), b = authenticated_.order.begin();
  while (a != others_.order.end() || b != authenticated_.order.end()) {
    const bool take_a = b == authenticated_.order.end() ||
                        (a != others_.order.end() && a->second.back() <= b->second.back());
    const Entry& e = take_a ? *a++ : *b++;
    out.emplace_back(e.first, std::vector<double>(e.second.begin(), e.second.end()));
  }
  return out;
}

bool bearer_matches(const std::optional<std::string>& authorization, const std::string& token) {
  if (!authorization || authorization->empty()) return false;
  const std::string expected = "Bearer " + token;
  return py::compare_digest(*authorization, expected);
}

ClientIdentity client_identity(std::string_view remote_addr, const std::optional<std::string>& authorization,
                               const std::optional<std::string>& api_token) {
  if (api_token && !api_token->empty() && bearer_matches(authorization, *api_token))
    return {py::sha256_hex(*authorization), true};
  if (remote_addr.empty()) return {"local", false};
  return {std::string(remote_addr), false};
}

std::string client_key(std::string_view remote_addr, const std::optional<std::string>& authorization,
                       const std::optional<std::string>& api_token) {
  return client_identity(remote_addr, authorization, api_token).key;
}

std::int64_t rate_limit_from_env() {
  std::string text = "0";
  if (auto v = env("VESK_API_RATE_LIMIT_PER_MINUTE"); v && !v->empty())
    text = *v;
  else if (auto w = env("VESK_API_RATE_LIMIT"); w && !w->empty())
    text = *w;
  auto n = parse_int_setting(text);
  return n ? std::max<std::int64_t>(0, *n) : 0;
}

std::int64_t rate_limit_max_keys_from_env() {
  auto n = parse_int_setting(env_or("VESK_API_RATE_LIMIT_MAX_KEYS", "10000"));
  return n ? std::max<std::int64_t>(1, *n) : 10000;
}

// ---------------------------------------------------------------------------

void mark_short_routes(http::App& app, bool memory_waits_outside) {
  for (const char* path : {"/health", "/v1/health"}) app.mark_health(path);
  if (memory_waits_outside) return;
  for (const char* path : {"/v1/memories", "/v1/memories/recall", "/v1/context"}) app.mark_short(path);
}

// ---------------------------------------------------------------------------

bool is_overload(const std::exception& failure) noexcept {
  return retry::_is_transient_db_error(failure) || retry::is_kind(failure, retry::FailureKind::TimeoutError);
}

http::Response overloaded_response() { return http::overloaded_response(); }

bool DiskSpaceState::note_failure(const std::exception& failure) noexcept {
  if (!refused_for_space(failure)) return false;
  // Said once when the disk is found full, not at every refused write.
  if (!full_.exchange(true, std::memory_order_relaxed)) {
    try {
      LOGGER.error("Writes refused: the disk holding the store is full (%s)", std::string(failure.what()));
    } catch (...) {
    }
  }
  return true;
}

bool DiskSpaceState::full() const noexcept {
  if (!full_.load(std::memory_order_relaxed)) return false;
  if (!free_space_) return true;
  std::optional<std::uint64_t> free;
  try {
    free = free_space_();
  } catch (...) {
  }
  if (!free || *free < kWriteRoom) return true;
  if (full_.exchange(false, std::memory_order_relaxed)) {
    try {
      LOGGER.info("The disk holding the store has room for writes again");
    } catch (...) {
    }
  }
  return false;
}

http::Response out_of_space_response() { return http::detail_response(507, kOutOfSpaceMessage); }

std::optional<http::Response> known_failure_response(const std::exception& failure, DiskSpaceState& disk) {
  if (is_overload(failure) || py::undone_because(failure, &is_overload)) return overloaded_response();
  if (disk.note_failure(failure)) return out_of_space_response();
  return caller_failure_response(failure);
}

// 409 for a write that conflicts with a stored record; 400 with the check's
// report for records that fail the batch check.
std::optional<http::Response> caller_failure_response(const std::exception& failure) {
  if (const auto* conflict = dynamic_cast<const py::RecordConflictError*>(&failure)) {
    return http::detail_response(409, std::string(conflict->what()));
  }
  // Records that fail the batch check: the check's report says why, as the
  // host's ValueError does.
  if (const auto* invalid = dynamic_cast<const py::InvalidRecordsError*>(&failure)) {
    return http::detail_response(400, invalid->report());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

namespace {

std::string client_host(const http::Request& request) {
  return request.remote_addr.empty() ? "unknown" : request.remote_addr;
}

void enforce_rate_limit(RateLimiter& limiter, http::Request& request,
                        const std::optional<std::string>& authorization,
                        const std::optional<std::string>& api_token, const py::Logger* log) {
  const ClientIdentity client = client_identity(request.remote_addr, authorization, api_token);
  if (!limiter.check(client.key, client.authenticated)) {
    if (log) log->warning("Rate limit exceeded for client %s", client_host(request));
    throw http::HttpError(429, "Rate limit exceeded", {{"Retry-After", "60"}});
  }
}

}  // namespace

http::Dependency make_guard(std::shared_ptr<RateLimiter> limiter, std::optional<std::string> api_token,
                            const py::Logger* log) {
  return [limiter, api_token, log](http::Request& request) {
    const auto authorization = request.header("authorization");
    enforce_rate_limit(*limiter, request, authorization, api_token, log);
    if (!api_token || api_token->empty()) return;
    if (bearer_matches(authorization, *api_token)) return;
    if (log) log->warning("Auth failed for client %s", client_host(request));
    throw http::HttpError(401, "Missing or invalid bearer token");
  };
}

http::Dependency make_rate_limit_only(std::shared_ptr<RateLimiter> limiter,
                                      std::optional<std::string> api_token) {
  return [limiter, api_token](http::Request& request) {
    enforce_rate_limit(*limiter, request, request.header("authorization"), api_token, nullptr);
  };
}

ReadinessCache::ReadinessCache(std::function<void()> check_ready, double ttl_seconds,
                               std::function<double()> clock)
    : ReadinessCache(ReadinessProbe{[check_ready = std::move(check_ready)] {
                       check_ready();
                       return true;
                     }},
                     ttl_seconds, std::move(clock)) {}

ReadinessCache::ReadinessCache(ReadinessProbe probe, double ttl_seconds, std::function<double()> clock)
    : probe_(std::move(probe)),
      ttl_seconds_(ttl_seconds),
      clock_(clock_or_monotonic(std::move(clock))),
      thread_([this] { run(); }) {}

ReadinessCache::~ReadinessCache() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool ReadinessCache::check() {
  const double now = clock_();
  std::unique_lock<std::mutex> lock(mu_);
  if (checked_at_ >= 0 && now - checked_at_ < ttl_seconds_) return ready_;
  if (!running_ && !wanted_) {
    wanted_ = true;
    cv_.notify_all();
  }
  if (checked_at_ < 0) cv_.wait(lock, [this] { return checked_at_ >= 0 || stopping_; });
  return ready_;
}

void ReadinessCache::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    running_ = true;
    lock.unlock();
    std::optional<bool> outcome;  // none: the probe could not look
    try {
      if (probe_.try_check()) outcome = true;
    } catch (...) {
      outcome = false;
    }
    const double at = clock_();
    lock.lock();
    running_ = false;
    if (outcome) ready_ = *outcome;
    else if (checked_at_ < 0) ready_ = true;
    checked_at_ = at;
    cv_.notify_all();
  }
}

}  // namespace vesk::server
