// ConnectionPool: a bounded set of open database connections for one store,
// lent one at a time through a scoped checkout.
//
// The pool knows nothing about the database. It opens connections only
// through the factory it is given and uses exactly three operations of a
// connection: validation ("select 1"), rollback and close, through the
// PooledConnection interface. Connections are reused first in, first out;
// an idle connection returned more than `idle_timeout` seconds ago is closed
// instead of reused (lazily, by the acquisition that meets it); at most
// `pool_size` connections are open at once, lent and idle together.
//
// Thread safety: every public operation may be called from any number of
// threads at once. One mutex guards the count, the closed flag, the idle
// queue and the factory call (so opening connections is serialised per
// pool); validation, rollback, closing and the wait for a free connection
// run without it. A waiting acquisition is woken both when a connection is
// returned and when room for a new connection frees up (a connection closed
// on return, on a failed validation or on expiry), so it never times out
// while a connection could be had.
//
// Of `pool_size` connections (two or more), one is kept for short work: a
// thread inside a LongWork scope (a server's request not known to be short)
// may take all but one for its first connection (a nested checkout, by a
// thread that holds one already, may take any), any other thread (a health
// check, a small write or recall, or a caller outside a server) any, so
// that long reads holding the rest never make short work wait.
//
// Lifetime: the pool is shared (std::shared_ptr); a checkout keeps it alive
// until the connection is returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk_runtime/py/value.hpp"

namespace vesk::pool {

// What the pool needs of a connection.
class PooledConnection {
 public:
  virtual ~PooledConnection() = default;
  // Runs "select 1"; any failure means the connection is unusable.
  virtual void validate() = 0;
  // Discards what the user left uncommitted. A failure of the database
  // library must be raised as vesk::py::SqliteError (or a subclass): the pool
  // then discards the connection instead of passing the failure on.
  virtual void rollback() = 0;
  virtual void close() = 0;
};

using ConnectFactory = std::function<std::unique_ptr<PooledConnection>()>;

// Marks the calling thread, while this lives (and `on`), as running work
// not known to be short: its checkouts leave the connection kept for short
// work alone.
class LongWork {
 public:
  explicit LongWork(bool on = true);
  ~LongWork();
  LongWork(const LongWork&) = delete;
  LongWork& operator=(const LongWork&) = delete;
  // Whether the calling thread is inside such a scope.
  static bool active() noexcept;

 private:
  bool before_;
};

class ConnectionPool;

// The number of connections one thread has taken and not yet returned,
// shared by that thread and its checkouts: a checkout returned on another
// thread still counts down the thread that took it.
using HeldCount = std::shared_ptr<std::atomic<int>>;

// A connection lent for the life of this object. Moving transfers the loan;
// destruction returns the connection (rolled back) to its pool. It may be
// returned on any thread.
class Checkout {
 public:
  Checkout(Checkout&& other) noexcept
      : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), held_(std::move(other.held_)) {}
  Checkout& operator=(Checkout&&) = delete;
  Checkout(const Checkout&) = delete;
  ~Checkout();
  PooledConnection& connection() const noexcept { return *conn_; }
  // Returns the connection now (as destruction would).
  void release();

 private:
  friend class ConnectionPool;
  Checkout(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<PooledConnection> conn, HeldCount held)
      : pool_(std::move(pool)), conn_(std::move(conn)), held_(std::move(held)) {}
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<PooledConnection> conn_;
  HeldCount held_;  // the count of the thread that took the connection
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Validates nothing and opens nothing. A pool_size of 0 or less never opens
  // a connection. `clock` gives the wall-clock time in seconds used to stamp
  // returned connections (default: the system clock); tests may replace it.
  static std::shared_ptr<ConnectionPool> create(ConnectFactory connect_factory, std::int64_t pool_size = 5,
                                                double idle_timeout = 300, double checkout_timeout = 5,
                                                std::function<double()> clock = {});
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // Lends one connection. Fails with vesk::py::RuntimeError at once in a
  // process other than the one that made the pool (a forked child: see
  // fork_guard.hpp), with vesk::py::RuntimeError "ConnectionPool
  // is closed" when the pool is closed, with vesk::py::TimeoutError "Could not
  // acquire connection within 5s (pool_size=5, active=5)" when none could be
  // had within checkout_timeout seconds, or with whatever the factory raises.
  Checkout checkout();
  // Lends a connection only when one can be had now (an idle one, or room
  // to open one), without waiting; nullopt while every connection is lent.
  // Fails as checkout() does for a closed pool or a failing factory.
  std::optional<Checkout> try_checkout();
  // Marks the pool closed and closes every idle connection; lent ones are
  // closed when they come back. Calling it again does no harm. In another
  // process than the pool's it only marks the pool closed (its lock and
  // connections are the parent's).
  void close();
  // {"pool_size", "active_connections", "idle_connections", "closed"}.
  vesk::py::Value stats() const;

  std::int64_t pool_size() const noexcept { return pool_size_; }
  double idle_timeout() const noexcept { return idle_timeout_; }
  double checkout_timeout() const noexcept { return checkout_timeout_; }
  bool closed() const;
  std::int64_t active_count() const;
  // The checkout time-out as the TimeoutError message writes it (by default
  // the number in its shortest form: "5", "0.5"). The binding sets the
  // host's str() of the value it was given.
  void set_checkout_timeout_text(std::string text);

 private:
  ConnectionPool(ConnectFactory f, std::int64_t size, double idle, double checkout, std::function<double()> clock);
  friend class Checkout;

  struct Idle {
    std::unique_ptr<PooledConnection> conn;
    double returned_at;
  };

  // A connection within the checkout time-out; with `wait` false, one that
  // can be had now or none (nullptr).
  std::unique_ptr<PooledConnection> acquire(bool wait = true);
  void release(std::unique_ptr<PooledConnection> conn) noexcept;
  // Closes and uncounts a connection (takes the lock for the count).
  void drop(std::unique_ptr<PooledConnection> conn) noexcept;
  bool room_locked() const noexcept { return active_ < pool_size_; }
  // Whether a checkout may take a connection now: long work all but the
  // one kept for short work, other work any.
  bool may_take_locked(bool long_work) const noexcept {
    const std::int64_t lent = active_ - static_cast<std::int64_t>(idle_.size());
    return !long_work || pool_size_ < 2 || lent < pool_size_ - 1;
  }
  bool queue_full_locked() const noexcept {
    return pool_size_ > 0 && static_cast<std::int64_t>(idle_.size()) >= pool_size_;
  }
  double now() const { return clock_(); }

  ConnectFactory factory_;
  std::int64_t pool_size_;
  double idle_timeout_;
  double checkout_timeout_;
  std::string checkout_timeout_text_;
  std::function<double()> clock_;

  long opened_by_;  // the process that made the pool
  mutable std::mutex lock_;
  // A connection was queued or room freed. On the heap, and left there in a
  // forked child: a parent thread waiting on it at the fork is counted in it
  // for ever, and destroying it would wait for that thread.
  std::condition_variable& available_ = *new std::condition_variable();
  std::deque<Idle> idle_;
  std::int64_t active_ = 0;
  std::atomic<bool> closed_{false};
};

// Validates and closes connections the way the pool does, logging failures
// ("Connection validation failed, will recreate", "Error closing connection").
bool validate_connection(PooledConnection& conn) noexcept;
void close_connection(PooledConnection& conn) noexcept;

}  // namespace vesk::pool
