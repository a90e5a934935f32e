// Retry policies: waits, the transient test, the log line, callbacks and the
// failures that pass on unchanged.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/storage/retry.hpp"

namespace {

namespace py = vesk::py;
namespace r = vesk::retry;

// Collects what the retry logger writes, already formatted.
class CaptureSink : public py::LogSink {
 public:
  bool enabled(const std::string&, py::LogLevel) override { return true; }
  void emit(const std::string& logger, py::LogLevel level, const std::string& format,
            const std::vector<py::Value>& args) override {
    // The three vectors grow together under one lock, so index i in lines, raw_args and levels
    // speaks of the same log call. The tests read them without the lock, which is fine only
    // because they run the policy on their own thread and look afterwards.
    std::lock_guard<std::mutex> lock(m);
    // The sink is installed for the whole process and gets the lines of other loggers too; counts
    // such as lines.size() == 1 hold only because those are dropped here.
    if (logger != "vesk_runtime.retry") return;
    lines.push_back(py::percent_format(format, args));
    raw_args.push_back(args);
    levels.push_back(level);
    if (events) events->push_back("log");
  }
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::vector<py::Value>> raw_args;
  std::vector<py::LogLevel> levels;
  // Not owned, and null unless a test wants the order of steps. It then points at the fixture's
  // vector, so it must not be used after the fixture is gone.
  std::vector<std::string>* events = nullptr;
};

// Each test gets a fixture of its own, so the recorded lines, waits and events start empty without
// a reset. A test that runs several policies shares them and has to clear what it counts again.
class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    py::set_log_sink(sink);
  }
  // The sink is global state: left in place, it would go on receiving the log lines of later
  // tests.
  void TearDown() override { py::set_log_sink(nullptr); }
  // A policy whose waits are recorded instead of slept.
  r::RetryPolicy recorded(r::RetryPolicy p) {
    // The lambda holds this, so a policy made here must not outlive the fixture. Only the sleep is
    // replaced; the delay passed in is still the one the policy computed, in seconds.
    p.sleep = [this](double s) {
      waits.push_back(s);
      events.push_back("sleep");
    };
    return p;
  }
  std::shared_ptr<CaptureSink> sink;
  std::vector<double> waits;
  std::vector<std::string> events;
};

// Attempts count from 1. Exponential doubles the base each time, linear multiplies it by the
// attempt, fixed repeats it, and the cap cuts the result: with base 1.0 and cap 5.0, attempts 3, 4
// and 5 would give 4, 8 and 16, and so wait 4, 5 and 5.
TEST_F(RetryTest, ComputedWaitsFollowTheBackoffAndTheCap) {
  struct Case {
    const char* backoff;
    double base, cap;
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"exponential", 0.05, 2.0, {0.05, 0.1, 0.2, 0.4}},  // the store preset
      {"exponential", 0.5, 10.0, {0.5, 1.0, 2.0}},        // the network preset
      {"exponential", 0.1, 5.0, {0.1, 0.2}},              // the general defaults
      {"linear", 0.5, 5.0, {0.5, 1.0, 1.5}},
      {"fixed", 0.5, 5.0, {0.5, 0.5, 0.5}},
      {"exponential", 1.0, 5.0, {1, 2, 4, 5, 5}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_DOUBLE_EQ(r::_compute_delay(static_cast<long long>(i + 1), c.backoff, c.base, c.cap), c.waits[i])
          << c.backoff << " attempt " << i + 1;
    }
  }
  try {
    r::_compute_delay(1, "Exponential", 0.1, 5.0);
    FAIL() << "a backoff name is compared exactly";
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown backoff strategy: 'Exponential'");
  }
}

TEST_F(RetryTest, StoreWriteLockedOnceThenSucceeds) {
  int calls = 0;
  const auto policy = recorded(r::retry_db_operation());
  const int result = policy.run("SQLiteStore.persist_ir", [&] {
    if (++calls == 1) throw py::SqliteOperationalError("database is locked");
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(sink->lines.size(), 1u);
  // The first number is the attempt that just failed, not the one about to start, and the second
  // is the limit on all attempts, the first included.
  EXPECT_EQ(sink->lines[0], "retry 1/5 for SQLiteStore.persist_ir: OperationalError (delay=0.050s)");
  EXPECT_EQ(sink->levels[0], py::LogLevel::WARNING);
  // The arguments travel apart from the format, for lazy formatting.
  ASSERT_EQ(sink->raw_args[0].size(), 5u);
  // The arguments stand in the order of the line: attempt, limit, operation, failure kind, delay.
  // Index 2 is therefore the operation's name.
  EXPECT_EQ(sink->raw_args[0][2], "SQLiteStore.persist_ir");
  EXPECT_EQ(waits, std::vector<double>({0.05}));
}

TEST_F(RetryTest, AlwaysLockedGivesUpAfterFiveAttemptsWithTheLastFailure) {
  int calls = 0;
  const auto policy = recorded(r::retry_db_operation());
  try {
    policy.run("SQLiteStore.delete_ir", [&] {
      ++calls;
      throw py::SqliteOperationalError("database is locked (attempt " + std::to_string(calls) + ")");
    });
    FAIL();
  } catch (const py::SqliteOperationalError& e) {
    EXPECT_STREQ(e.what(), "database is locked (attempt 5)");
  }
  // Five attempts have only four gaps: the last failure is passed on with neither a line nor a
  // wait. The number in the message shows that it is the fifth exception that reaches the caller,
  // not the first.
  EXPECT_EQ(calls, 5);
  // Comparing doubles exactly works here because doubling loses no bits. A linear case such as 3 *
  // 0.1 would not equal 0.3 and needs EXPECT_DOUBLE_EQ.
  EXPECT_EQ(waits, std::vector<double>({0.05, 0.1, 0.2, 0.4}));
  ASSERT_EQ(sink->lines.size(), 4u);
  EXPECT_EQ(sink->lines[3], "retry 4/5 for SQLiteStore.delete_ir: OperationalError (delay=0.400s)");
}

TEST_F(RetryTest, TransientTestMatchesLowerCasedMessageAnywhere) {
  struct Case {
    std::string message;
    bool transient;
  };
  const std::vector<Case> cases = {
      {"database is locked", true},
      {"Database Is LOCKED", true},
      {"cannot commit - SQL statements in progress", true},
      {"error: cannot commit transaction", true},
      {"database table is locked: ir_records", true},  // shared-cache lock conflict
      {"database schema is locked: main", true},
      {"no such table: nope", false},
      {"near \"selec\": syntax error", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r::_is_transient_db_error(py::SqliteOperationalError(c.message)), c.transient) << c.message;
  }
  // Only operational failures count, whatever their message.
  EXPECT_FALSE(r::_is_transient_db_error(py::SqliteIntegrityError("database is locked")));
  // The type is tested as well as the text: the same message that counts as transient in an
  // operational error does not in these two.
  EXPECT_FALSE(r::_is_transient_db_error(py::TimeoutError("database is locked")));
}

TEST_F(RetryTest, FailuresThatAreNotRetriedPassAtOnceWithoutALine) {
  const auto policy = recorded(r::retry_db_operation());
  // Runs the operation under the shared policy, swallows whatever comes out and returns how often
  // it was called, so 1 means that no retry took place. The catch-all is needed for the thrown int
  // below.
  auto attempts = [&](auto thrower) {
    int calls = 0;
    try {
      policy.run("op", [&] {
        ++calls;
        thrower();
      });
    } catch (...) {
    }
    return calls;
  };
  EXPECT_EQ(attempts([] { throw py::SqliteOperationalError("no such table: t"); }), 1);
  EXPECT_EQ(attempts([] { throw py::SqliteIntegrityError("UNIQUE constraint failed: t.id"); }), 1);
  EXPECT_EQ(attempts([] { throw py::TimeoutError("Could not acquire connection within 5s"); }), 1);
  EXPECT_EQ(attempts([] { throw py::RuntimeError("ConnectionPool is closed"); }), 1);
  EXPECT_EQ(attempts([] { throw 7; }), 1);  // not even a std::exception
  EXPECT_TRUE(sink->lines.empty());
  EXPECT_TRUE(waits.empty());
}

TEST_F(RetryTest, KindsAndTheGeneralDefaults) {
  auto policy = recorded(r::retry());
  int calls = 0;
  policy.run("op", [&] {
    if (++calls < 3) throw py::ConnectionError("reset");
  });
  EXPECT_EQ(calls, 3);
  // The default limit is three attempts, hence two waits: 0.1 s, then 0.2 s.
  EXPECT_EQ(waits, std::vector<double>({0.1, 0.2}));
  EXPECT_EQ(sink->lines[0], "retry 1/3 for op: ConnectionError (delay=0.100s)");
  // ValueError is not listed.
  calls = 0;
  EXPECT_THROW(policy.run("op", [&] {
    ++calls;
    throw py::ValueError("bad");
  }),
               py::ValueError);
  // A failure of a kind that is not listed ends the run at its first attempt, although two more
  // were allowed.
  EXPECT_EQ(calls, 1);
  // The network preset retries every OSError, a file that is not found included.
  waits.clear();
  calls = 0;
  auto net = recorded(r::retry_network_operation());
  EXPECT_THROW(net.run("fetch", [&] {
    ++calls;
    throw py::FileNotFoundError("No such file or directory", 2);
  }),
               py::FileNotFoundError);
  // This preset allows four attempts, so three waits; 0.5, 1.0 and 2.0 stay below its cap of 10.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(waits, std::vector<double>({0.5, 1.0, 2.0}));
}

TEST_F(RetryTest, OnRetryRunsAfterTheLineAndBeforeTheWait) {
  // The sink now writes into the same vector as the recorded sleep and the callback, which puts
  // all three kinds of step into one sequence.
  sink->events = &events;
  int seen_attempt = 0;
  double seen_delay = 0;
  std::string seen_message;
  // The callback is told the attempt that failed, its exception and the delay about to be waited,
  // not one already spent.
  auto policy = recorded(r::retry_db_operation(5, 0.05, 2.0, [&](int attempt, const std::exception& e, double delay) {
    events.push_back("on_retry");
    seen_attempt = attempt;
    seen_delay = delay;
    seen_message = e.what();
  }));
  int calls = 0;
  policy.run("op", [&] {
    if (++calls == 1) throw py::SqliteOperationalError("database is locked");
  });
  EXPECT_EQ(events, std::vector<std::string>({"log", "on_retry", "sleep"}));
  EXPECT_EQ(seen_attempt, 1);
  EXPECT_DOUBLE_EQ(seen_delay, 0.05);
  EXPECT_EQ(seen_message, "database is locked");
}

TEST_F(RetryTest, CallbackFailuresReplaceTheOperationsFailure) {
  auto policy = recorded(r::retry_db_operation(5, 0.05, 2.0, [](int, const std::exception&, double) {
    throw py::RuntimeError("callback broke");
  }));
  int calls = 0;
  // The failure is transient and would be retried, but the exception thrown by the callback leaves
  // run at once: the operation is not called again and its own error is lost to the caller.
  EXPECT_THROW(policy.run("op", [&] {
    ++calls;
    throw py::SqliteOperationalError("database is locked");
  }),
               py::RuntimeError);
  EXPECT_EQ(calls, 1);

  auto checked = recorded(r::retry());
  // The check runs while a failure is being judged, and its own exception takes the place of the
  // TimeoutError in the same way.
  checked.exception_check = [](const std::exception&) -> bool { throw py::KeyError("check"); };
  EXPECT_THROW(checked.run("op", [] { throw py::TimeoutError("slow"); }), py::KeyError);
}

TEST_F(RetryTest, UnknownBackoffFailsAtTheFirstRetryNotBefore) {
  // The policy is built without an error although no such backoff exists; the name matters only
  // once a delay has to be computed.
  auto policy = recorded(r::retry(3, "sideways"));
  int calls = 0;
  EXPECT_EQ(policy.run("op", [&] { return ++calls; }), 1);  // no failure: the name is never looked at
  calls = 0;
  try {
    policy.run("op", [&] {
      ++calls;
      throw py::TimeoutError("slow");
    });
    FAIL();
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown backoff strategy: 'sideways'");
  }
  // Computing the delay fails after the first attempt and before the sleep, so the ValueError
  // replaces the TimeoutError and no wait is recorded.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(waits.empty());
}

TEST_F(RetryTest, AttemptLimitsOfOneAndZero) {
  int calls = 0;
  // A limit of one means no retry at all, even for a failure that counts as transient.
  auto once = recorded(r::retry_db_operation(1));
  EXPECT_THROW(once.run("op", [&] {
    ++calls;
    throw py::SqliteOperationalError("database is locked");
  }),
               py::SqliteOperationalError);
  EXPECT_EQ(calls, 1);
  auto never = recorded(r::retry_db_operation(0));
  // With a limit of zero the operation is never called and run returns 0 for its int result,
  // without an error. The count still reads 1 from the policy before.
  EXPECT_EQ(never.run("op", [&] { return ++calls; }), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(RetryTest, FailureKindNames) {
  EXPECT_EQ(r::failure_kind_name(py::SqliteOperationalError("x")), "OperationalError");
  EXPECT_EQ(r::failure_kind_name(py::SqliteIntegrityError("x")), "IntegrityError");
  EXPECT_EQ(r::failure_kind_name(py::TimeoutError("x")), "TimeoutError");
  EXPECT_EQ(r::failure_kind_name(py::FileNotFoundError("x")), "FileNotFoundError");
  EXPECT_EQ(r::failure_kind_name(py::JSONDecodeError("Expecting value", 0, 1, 1)), "JSONDecodeError");
  // An exception outside the known kinds gets the general name, while the SQLite kinds above lose
  // their prefix.
  EXPECT_EQ(r::failure_kind_name(std::runtime_error("x")), "Exception");
}

}  // namespace
