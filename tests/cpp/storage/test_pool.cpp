// The connection pool with fake connections: reuse, idle expiry, validation,
// the wait for a free connection, closing, and the log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/storage/pool.hpp"

namespace {

namespace py = vesk::py;
using vesk::pool::Checkout;
using vesk::pool::ConnectionPool;
using vesk::pool::PooledConnection;

struct Counters {
  std::atomic<int> opened{0}, validations{0}, rollbacks{0}, closes{0}, lent_now{0}, lent_max{0};
};

class FakeConnection : public PooledConnection {
 public:
  explicit FakeConnection(Counters& c) : c_(c) {}
  void validate() override {
    ++c_.validations;
    if (fail_validate) throw py::SqliteProgrammingError("Cannot operate on a closed database.");
  }
  void rollback() override {
    ++c_.rollbacks;
    if (fail_rollback) throw py::SqliteOperationalError("disk I/O error");
  }
  void close() override {
    ++c_.closes;
    if (fail_close) throw py::SqliteOperationalError("unable to close");
  }
  bool fail_validate = false, fail_rollback = false, fail_close = false;

 private:
  Counters& c_;
};

class LogCapture : public py::LogSink {
 public:
  bool enabled(const std::string&, py::LogLevel) override { return true; }
  void emit(const std::string& logger, py::LogLevel level, const std::string& format,
            const std::vector<py::Value>&) override {
    if (logger != "vesk_runtime.pool") return;
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(level, format);
  }
  std::vector<std::pair<py::LogLevel, std::string>> snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return lines;
  }
  std::mutex m;
  std::vector<std::pair<py::LogLevel, std::string>> lines;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = std::make_shared<LogCapture>();
    py::set_log_sink(logs);
  }
  void TearDown() override { py::set_log_sink(nullptr); }

  std::shared_ptr<ConnectionPool> make(std::int64_t size = 5, double idle = 300, double checkout = 5) {
    return ConnectionPool::create(
        [this] {
          ++counters.opened;
          return std::make_unique<FakeConnection>(counters);
        },
        size, idle, checkout, [this] { return clock.load(); });
  }
  static FakeConnection& fake(const Checkout& c) { return static_cast<FakeConnection&>(c.connection()); }

  Counters counters;
  std::atomic<double> clock{1000.0};
  std::shared_ptr<LogCapture> logs;
};

py::Value stats(std::int64_t size, std::int64_t active, std::int64_t idle, bool closed) {
  py::Value v = py::Value::object();
  v["pool_size"] = size;
  v["active_connections"] = active;
  v["idle_connections"] = idle;
  v["closed"] = closed;
  return v;
}

TEST_F(PoolTest, FirstCheckoutOpensThenReusesAfterOneValidation) {
  auto pool = make();
  EXPECT_EQ(pool->stats(), stats(5, 0, 0, false));
  EXPECT_EQ(counters.opened, 0);  // nothing opened at construction
  const PooledConnection* first = nullptr;
  {
    Checkout c = pool->checkout();
    first = &c.connection();
    EXPECT_EQ(counters.opened, 1);
    EXPECT_EQ(counters.validations, 0);  // a new connection is lent unvalidated
    EXPECT_EQ(pool->stats(), stats(5, 1, 0, false));
  }
  EXPECT_EQ(counters.rollbacks, 1);
  EXPECT_EQ(pool->stats(), stats(5, 1, 1, false));
  {
    Checkout c = pool->checkout();
    EXPECT_EQ(&c.connection(), first);
    EXPECT_EQ(counters.opened, 1);
    EXPECT_EQ(counters.validations, 1);
  }
}

TEST_F(PoolTest, IdleExpiryIsStrictlyLongerThanTheTimeout) {
  auto pool = make(5, 300);
  { Checkout c = pool->checkout(); }
  clock = clock + 300.0;  // exactly the time-out: reused
  { Checkout c = pool->checkout(); }
  EXPECT_EQ(counters.opened, 1);
  clock = clock + 300.5;  // longer: closed and replaced
  {
    Checkout c = pool->checkout();
    EXPECT_EQ(counters.opened, 2);
    EXPECT_EQ(counters.closes, 1);
    EXPECT_EQ(pool->stats()["active_connections"], 1);
  }
  const auto lines = logs->snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::make_pair(py::LogLevel::DEBUG, std::string("Closing idle connection")));
}

TEST_F(PoolTest, ZeroIdleTimeoutReusesOnlyWhileTheClockStands) {
  auto pool = make(5, 0);
  { Checkout c = pool->checkout(); }
  { Checkout c = pool->checkout(); }
  EXPECT_EQ(counters.opened, 1);
  clock = clock + 0.001;
  { Checkout c = pool->checkout(); }
  EXPECT_EQ(counters.opened, 2);
}

TEST_F(PoolTest, ExhaustedPoolTimesOutWithTheCounts) {
  auto pool = make(5, 300, 0);
  std::vector<Checkout> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool->checkout());
  const auto start = std::chrono::steady_clock::now();
  try {
    pool->checkout();
    FAIL();
  } catch (const py::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Could not acquire connection within 0s (pool_size=5, active=5)");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));  // no wait at all

  auto slow = make(2, 300, 0.2);
  std::vector<Checkout> both;
  both.push_back(slow->checkout());
  both.push_back(slow->checkout());
  try {
    slow->checkout();
    FAIL();
  } catch (const py::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Could not acquire connection within 0.2s (pool_size=2, active=2)");
  }
}

TEST_F(PoolTest, TryCheckoutLendsOnlyWhatCanBeHadNowAndNeverWaits) {
  // An idle connection (validated) or room to open one is lent at once;
  // while every connection is lent, nothing, without waiting the checkout
  // time-out; an expired idle one is replaced; a closed pool raises.
  auto pool = make(2, 300, 5);
  {
    auto first = pool->try_checkout();
    ASSERT_TRUE(first);
    EXPECT_EQ(counters.opened, 1);
    auto second = pool->try_checkout();
    ASSERT_TRUE(second);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool->try_checkout());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(pool->active_count(), 2);
  }
  const int validations = counters.validations;
  EXPECT_TRUE(pool->try_checkout());  // an idle one, validated
  EXPECT_EQ(counters.validations, validations + 1);
  EXPECT_EQ(counters.opened, 2);
  clock = clock + 301;  // both idle ones expire: a new one is opened
  EXPECT_TRUE(pool->try_checkout());
  EXPECT_EQ(counters.opened, 3);
  EXPECT_EQ(pool->active_count(), 1);
  pool->close();
  EXPECT_THROW(pool->try_checkout(), py::RuntimeError);
}

TEST_F(PoolTest, NonPositiveSizeNeverOpens) {
  for (std::int64_t size : {0, -3}) {
    auto pool = make(size, 300, 0.05);
    EXPECT_THROW(pool->checkout(), py::TimeoutError);
  }
  EXPECT_EQ(counters.opened, 0);
}

TEST_F(PoolTest, WaiterGetsTheReturnedConnection) {
  auto pool = make(1, 300, 5);
  auto held = std::make_unique<Checkout>(pool->checkout());
  const PooledConnection* lent = &held->connection();
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.reset();
  });
  Checkout got = pool->checkout();
  giver.join();
  EXPECT_EQ(&got.connection(), lent);
  EXPECT_EQ(counters.opened, 1);
  EXPECT_EQ(counters.validations, 1);
}

TEST_F(PoolTest, WaiterIsWokenWhenRoomFreesUp) {
  // The lent connection fails its rollback on return, so it is closed
  // instead of queued: the waiter must open a new one at once rather than
  // sleep until its deadline.
  auto pool = make(1, 300, 3);
  auto held = std::make_unique<Checkout>(pool->checkout());
  fake(*held).fail_rollback = true;
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  Checkout got = pool->checkout();
  const auto waited = std::chrono::steady_clock::now() - start;
  giver.join();
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  EXPECT_EQ(counters.opened, 2);
  EXPECT_EQ(pool->stats(), stats(1, 1, 0, false));
}

TEST_F(PoolTest, FailureInsideTheScopeReturnsTheConnectionRolledBack) {
  auto pool = make();
  EXPECT_THROW(
      {
        Checkout c = pool->checkout();
        throw py::ValueError("inside");
      },
      py::ValueError);
  EXPECT_EQ(counters.rollbacks, 1);
  EXPECT_EQ(pool->stats(), stats(5, 1, 1, false));
}

TEST_F(PoolTest, ConnectionFailingValidationIsReplaced) {
  auto pool = make();
  {
    Checkout c = pool->checkout();
    fake(c).fail_validate = true;  // as if closed behind the pool's back
  }
  Checkout c = pool->checkout();
  EXPECT_EQ(counters.opened, 2);
  EXPECT_EQ(counters.closes, 1);
  EXPECT_EQ(pool->stats()["active_connections"], 1);
  const auto lines = logs->snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::make_pair(py::LogLevel::WARNING, std::string("Connection validation failed, will recreate")));
}

TEST_F(PoolTest, FactoryFailureLeavesTheCount) {
  int calls = 0;
  auto pool = ConnectionPool::create([&]() -> std::unique_ptr<PooledConnection> {
    if (++calls == 1) throw py::SqliteOperationalError("unable to open database file");
    return std::make_unique<FakeConnection>(counters);
  });
  EXPECT_THROW(pool->checkout(), py::SqliteOperationalError);
  EXPECT_EQ(pool->stats()["active_connections"], 0);
  Checkout c = pool->checkout();  // the next acquisition tries again
  EXPECT_EQ(pool->stats()["active_connections"], 1);
}

TEST_F(PoolTest, CloseDrainsIdleAndClosesLentOnReturn) {
  auto pool = make();
  auto a = std::make_unique<Checkout>(pool->checkout());
  auto b = std::make_unique<Checkout>(pool->checkout());
  auto lent = std::make_unique<Checkout>(pool->checkout());
  a.reset();
  b.reset();
  const int rollbacks_before = counters.rollbacks;
  pool->close();
  EXPECT_EQ(pool->stats(), stats(5, 1, 0, true));
  EXPECT_EQ(counters.closes, 2);
  lent.reset();
  EXPECT_EQ(counters.rollbacks, rollbacks_before);  // closed without a rollback
  EXPECT_EQ(counters.closes, 3);
  EXPECT_EQ(pool->stats(), stats(5, 0, 0, true));
  try {
    pool->checkout();
    FAIL();
  } catch (const py::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ConnectionPool is closed");
  }
  EXPECT_NO_THROW(pool->close());
}

TEST_F(PoolTest, UnusableOnReturnAndFailingCloseAreLoggedNotRaised) {
  auto pool = make();
  {
    Checkout c = pool->checkout();
    fake(c).fail_rollback = true;
    fake(c).fail_close = true;
  }
  EXPECT_EQ(pool->stats(), stats(5, 0, 0, false));
  const auto lines = logs->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].second, "Connection unusable on return, discarding");
  EXPECT_EQ(lines[1].second, "Error closing connection");
}

TEST_F(PoolTest, ManyThreadsNeverExceedThePoolSize) {
  // Fake connections track how many are lent at once.
  auto pool = make(3, 300, 10);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          Checkout c = pool->checkout();
          const int now = ++counters.lent_now;
          int prev = counters.lent_max.load();
          while (now > prev && !counters.lent_max.compare_exchange_weak(prev, now)) {
          }
          std::this_thread::yield();
          --counters.lent_now;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(counters.lent_max, 3);
  EXPECT_LE(counters.opened, 3);
  const py::Value s = pool->stats();
  EXPECT_EQ(s["active_connections"], s["idle_connections"]);
}

}  // namespace

TEST_F(PoolTest, LongWorkLeavesTheLastConnectionToShortWork) {
  // Long work (each request on a thread of its own) holds all it may of a
  // pool of three: two. A third first checkout of long work waits and times
  // out; one outside such a scope (short work) takes the connection kept
  // for it at once. A thread that holds a connection may take more (a
  // nested checkout never waits for itself).
  auto pool = make(3, 300, 0.2);
  const auto on_long_thread = [&](auto work) { std::thread([&] { const vesk::pool::LongWork long_work; work(); }).join(); };
  std::vector<std::unique_ptr<Checkout>> long_held;
  for (int i = 0; i < 2; ++i) on_long_thread([&] { long_held.push_back(std::make_unique<Checkout>(pool->checkout())); });
  on_long_thread([&] { EXPECT_THROW(pool->checkout(), py::TimeoutError); });
  const auto start = std::chrono::steady_clock::now();
  {
    Checkout short_one = pool->checkout();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(pool->active_count(), 3);
  }
  on_long_thread([&] { EXPECT_THROW(pool->checkout(), py::TimeoutError); });
  // A long holder that lets go makes room for long work again; holding
  // one, it may nest a second.
  long_held.pop_back();
  on_long_thread([&] {
    Checkout again = pool->checkout();
    Checkout nested = pool->checkout();
    EXPECT_EQ(pool->active_count(), 3);
  });
  // Scopes nest and end: outside them a checkout may take every connection.
  {
    const vesk::pool::LongWork outer;
    { const vesk::pool::LongWork inner(false); EXPECT_TRUE(vesk::pool::LongWork::active()); }
    EXPECT_TRUE(vesk::pool::LongWork::active());
  }
  EXPECT_FALSE(vesk::pool::LongWork::active());
  Checkout a = pool->checkout(), b = pool->checkout();
  EXPECT_EQ(pool->active_count(), 3);
}

TEST_F(PoolTest, NestingFollowsTheCheckoutAcrossThreads) {
  // A connection taken on one thread and returned on another counts down the
  // thread that took it, not the one that returned it.
  using vesk::pool::LongWork;
  {
    // Taken here, returned elsewhere: this thread holds nothing again, so a
    // first checkout of long work leaves the last connection alone.
    auto pool = make(2, 300, 0.2);
    const LongWork long_work;
    std::thread([lease = std::make_unique<Checkout>(pool->checkout())]() mutable { lease.reset(); }).join();
    std::unique_ptr<Checkout> other;
    std::thread([&] {
      const LongWork other_long;
      other = std::make_unique<Checkout>(pool->checkout());
    }).join();
    EXPECT_THROW(pool->checkout(), py::TimeoutError);
  }
  {
    // Taken elsewhere, returned here: this thread still holds its own, so
    // its nested checkout may take the last connection.
    auto pool = make(2, 300, 0.2);
    const LongWork long_work;
    Checkout own = pool->checkout();
    std::unique_ptr<Checkout> foreign;
    std::thread([&] { foreign = std::make_unique<Checkout>(pool->checkout()); }).join();
    foreign.reset();
    EXPECT_NO_THROW({ Checkout nested = pool->checkout(); });
  }
}
