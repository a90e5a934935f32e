// The connection pool: acquisition with idle expiry and validation, return
// with rollback, and the wait for a free connection.
#include "vesk_runtime/storage/pool.hpp"

#include <chrono>
#include <cmath>
#include <vector>

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/process/fork_guard.hpp"

namespace vesk::pool {

namespace py = vesk::py;

namespace {

// Lends and takes back connections while keeping one count, active_, of lent and idle ones
// together. A checkout goes through acquire(), which tries the idle queue, then the factory, then
// waits on the condition variable. Returning a checkout rolls its connection back and either
// queues it and wakes the waiters or closes it. Idle queue, count and factory call are handled
// under lock_, while validation, rollback and closing run outside it. A per-thread flag and held
// count decide whether an acquisition must leave one connection for short work.
const py::Logger kLog("vesk_runtime.pool");

using SteadyClock = std::chrono::steady_clock;

// The shortest decimal form of a number of seconds: "5" for a whole number,
// else the float's repr ("0.5").
std::string seconds_text(double s) {
  // Infinity equals its own floor, so it must be ruled out before the cast; the 1e15 bound keeps
  // the cast within long long.
  if (std::isfinite(s) && s == std::floor(s) && std::fabs(s) < 1e15) {
    return std::to_string(static_cast<long long>(s));
  }
  return py::float_repr(s);
}

using Expired = std::vector<std::unique_ptr<PooledConnection>>;

// Must be called without the pool's lock, since closing may be slow. The entries were already
// taken out of active_ when they left the idle queue, so nothing is uncounted here.
void close_expired(Expired& expired) noexcept {
  for (auto& conn : expired) {
    kLog.debug("Closing idle connection");
    close_connection(*conn);
  }
  expired.clear();
}

}  // namespace

namespace {
thread_local bool t_long_work = false;
// Connections the calling thread holds: one that holds some already may
// take more whatever its work (a nested checkout must not wait for itself).
// Each checkout keeps the count of the thread that took it and counts it
// down when returned, on whatever thread that happens.
thread_local HeldCount t_held;

// The count is made on a thread's first use and shared with its checkouts, so it outlives the
// thread if a checkout does.
const HeldCount& thread_held() {
  if (!t_held) t_held = std::make_shared<std::atomic<int>>(0);
  return t_held;
}
}  // namespace

// Scopes nest by or-ing: LongWork(false) inside a long scope leaves the thread marked long. The
// destructor puts back the saved value, so a scope must end on the thread that began it, inner
// before outer.
LongWork::LongWork(bool on) : before_(t_long_work) { t_long_work = t_long_work || on; }
LongWork::~LongWork() { t_long_work = before_; }
bool LongWork::active() noexcept { return t_long_work; }

bool validate_connection(PooledConnection& conn) noexcept {
  try {
    conn.validate();
    return true;
  } catch (...) {
    kLog.warning("Connection validation failed, will recreate");
    return false;
  }
}

void close_connection(PooledConnection& conn) noexcept {
  try {
    conn.close();
  } catch (...) {
    kLog.warning("Error closing connection");
  }
}

// ---------------------------------------------------------------------------

Checkout::~Checkout() { release(); }

// Moving conn_ out leaves it null, so a second call, or one on a moved-from checkout, returns
// nothing and counts nothing down. pool_ is reset only after the return, because it may be the
// last reference to the pool.
void Checkout::release() {
  if (conn_ && pool_) {
    pool_->release(std::move(conn_));
    if (held_) held_->fetch_sub(1);
  }
  conn_.reset();
  pool_.reset();
  held_.reset();
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(ConnectFactory connect_factory, std::int64_t pool_size,
                                                       double idle_timeout, double checkout_timeout,
                                                       std::function<double()> clock) {
  return std::shared_ptr<ConnectionPool>(
      new ConnectionPool(std::move(connect_factory), pool_size, idle_timeout, checkout_timeout, std::move(clock)));
}

ConnectionPool::ConnectionPool(ConnectFactory f, std::int64_t size, double idle, double checkout,
                               std::function<double()> clock)
    : factory_(std::move(f)),
      pool_size_(size),
      idle_timeout_(idle),
      checkout_timeout_(checkout),
      checkout_timeout_text_(seconds_text(checkout)),
      clock_(clock ? std::move(clock) : std::function<double()>(&py::unix_time)),
      opened_by_(fork::this_process()) {}

ConnectionPool::~ConnectionPool() {
  close();
  if (!fork::foreign(opened_by_)) delete &available_;
}

void ConnectionPool::set_checkout_timeout_text(std::string text) {
  std::lock_guard<std::mutex> lock(lock_);
  checkout_timeout_text_ = std::move(text);
}

bool ConnectionPool::closed() const { return closed_.load(); }

std::int64_t ConnectionPool::active_count() const {
  fork::check_process(opened_by_);
  std::lock_guard<std::mutex> lock(lock_);
  return active_;
}

Checkout ConnectionPool::checkout() {
  fork::check_process(opened_by_);
  if (closed_.load()) throw py::RuntimeError("ConnectionPool is closed");
  auto conn = acquire();
  const HeldCount& held = thread_held();
  // Counted only once acquire() has succeeded, so a time-out or factory failure leaves the
  // thread's count unchanged.
  held->fetch_add(1);
  return Checkout(shared_from_this(), std::move(conn), held);
}

std::optional<Checkout> ConnectionPool::try_checkout() {
  fork::check_process(opened_by_);
  if (closed_.load()) throw py::RuntimeError("ConnectionPool is closed");
  auto conn = acquire(false);
  if (!conn) return std::nullopt;
  const HeldCount& held = thread_held();
  held->fetch_add(1);
  return Checkout(shared_from_this(), std::move(conn), held);
}

std::unique_ptr<PooledConnection> ConnectionPool::acquire(bool wait) {
  // The deadline is fixed once for the whole acquisition. A time-out that is
  // not a number counts as none; an enormous one as no limit.
  const double budget = std::isnan(checkout_timeout_) ? 0.0 : checkout_timeout_;
  // Turning infinity or a huge number of seconds into clock ticks would overflow; 1e9 seconds is
  // 1e18 nanoseconds, which still fits in 64 bits.
  const bool unlimited = budget > 1e9;
  const SteadyClock::time_point deadline =
      unlimited ? SteadyClock::time_point::max()
                : SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                           std::chrono::duration<double>(budget > 0 ? budget : 0.0));
  const bool long_work = LongWork::active() && thread_held()->load() == 0;
  for (;;) {
    Expired expired;
    std::unique_ptr<PooledConnection> candidate;
    bool fresh = false;
    {
      std::unique_lock<std::mutex> lock(lock_);
      const double t = now();
      // With pool_size 5, active_ 5 and one idle, four are lent: long work stops here (4 < 4 is
      // false) and leaves the idle one, while short work takes it.
      while (!idle_.empty() && may_take_locked(long_work)) {
        Idle entry = std::move(idle_.front());
        idle_.pop_front();
        if (t - entry.returned_at > idle_timeout_) {
          expired.push_back(std::move(entry.conn));
          --active_;
          continue;
        }
        candidate = std::move(entry.conn);
        break;
      }
      if (!candidate && room_locked() && may_take_locked(long_work)) {
        try {
          candidate = factory_();
        } catch (...) {
          // active_ has not been raised yet, so a failed open needs no undoing. The lock is
          // dropped first so that the expired connections are closed outside it.
          lock.unlock();
          close_expired(expired);
          throw;
        }
        if (!candidate) throw py::RuntimeError("connection factory returned no connection");
        ++active_;
        fresh = true;
      }
      if (!expired.empty() && !fresh) available_.notify_all();  // room this pass did not use
      bool new_pass = false;
      while (!candidate && !new_pass) {
        if (!wait) {
          lock.unlock();
          close_expired(expired);
          return nullptr;
        }
        // Checked only after the idle queue and the factory were tried, so a time-out of 0 still
        // gets a connection that is available at once.
        if (budget <= 0 || SteadyClock::now() >= deadline) {
          const std::string message = "Could not acquire connection within " + checkout_timeout_text_ +
                                      "s (pool_size=" + std::to_string(pool_size_) +
                                      ", active=" + std::to_string(active_) + ")";
          lock.unlock();
          close_expired(expired);
          throw py::TimeoutError(message);
        }
        if (unlimited) available_.wait(lock);
        else available_.wait_until(lock, deadline);
        // The loop then checks the deadline again, so repeated wake-ups cannot stretch the wait.
        if (!may_take_locked(long_work)) continue;  // what was freed is kept for short work
        if (!idle_.empty()) {
          // A returned connection: taken without looking at its age.
          candidate = std::move(idle_.front().conn);
          idle_.pop_front();
        } else if (room_locked() && !closed_.load()) {
          new_pass = true;  // room freed up: open a connection on a new pass
        }
      }
    }
    close_expired(expired);
    if (!candidate) continue;
    if (fresh) return candidate;
    if (validate_connection(*candidate)) return candidate;
    // Uncounts the dead connection and starts another pass under the same deadline; the room it
    // frees lets that pass open a new one.
    drop(std::move(candidate));
  }
}

// Takes lock_ itself, so it must not be called with the lock held. The connection is closed before
// it is uncounted, so the room is announced only once it is gone.
void ConnectionPool::drop(std::unique_ptr<PooledConnection> conn) noexcept {
  close_connection(*conn);
  conn.reset();
  std::lock_guard<std::mutex> lock(lock_);
  --active_;
  available_.notify_all();
}

void ConnectionPool::release(std::unique_ptr<PooledConnection> conn) noexcept {
  if (closed_.load()) {
    drop(std::move(conn));
    return;
  }
  try {
    conn->rollback();
  } catch (...) {
    // A connection whose rollback fails is never lent again; a failure of
    // any kind discards it so that the count stays right.
    kLog.warning("Connection unusable on return, discarding");
    drop(std::move(conn));
    return;
  }
  bool discard = false;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Checked again because close() may have run during the rollback. It sets the flag and drains
    // the queue under this lock, so nothing can be queued after the drain.
    if (closed_.load()) {
      --active_;
      discard = true;
    } else if (queue_full_locked()) {
      --active_;
      discard = true;
      full = true;
      available_.notify_all();
    } else {
      idle_.push_back(Idle{std::move(conn), now()});
      available_.notify_all();
    }
  }
  if (full) kLog.warning("Pool is full, closing excess connection");
  if (discard) close_connection(*conn);
}

void ConnectionPool::close() {
  // The mutex may have been held by a parent thread at the fork and would then never be unlocked
  // here, so it is not touched.
  if (fork::foreign(opened_by_)) {
    closed_.store(true);
    return;
  }
  Expired drained;
  {
    std::lock_guard<std::mutex> lock(lock_);
    closed_.store(true);
    while (!idle_.empty()) {
      drained.push_back(std::move(idle_.front().conn));
      idle_.pop_front();
      // Only idle connections are uncounted: with five active and two idle, active_ falls to 3 and
      // reaches 0 as the lent ones come back.
      --active_;
    }
  }
  for (auto& conn : drained) close_connection(*conn);
}

py::Value ConnectionPool::stats() const {
  fork::check_process(opened_by_);
  std::lock_guard<std::mutex> lock(lock_);
  py::Value out = py::Value::object();
  out["pool_size"] = pool_size_;
  // Includes the idle ones: 3 active with 1 idle means two are lent.
  out["active_connections"] = active_;
  out["idle_connections"] = static_cast<std::int64_t>(idle_.size());
  out["closed"] = closed_.load();
  return out;
}

}  // namespace vesk::pool
