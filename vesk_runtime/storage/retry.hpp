// Retry of operations that fail in a way that may pass: a database locked by
// another writer, a failed commit, a dropped network connection.
//
// A RetryPolicy is made once (retry(), or the presets retry_db_operation()
// and retry_network_operation()) and applied to an operation with run(): the
// operation is called up to `max_attempts` times; a failure of one of the
// listed kinds that `exception_check` (when given) accepts is followed by a
// warning "retry %d/%d for %s: %s (delay=%.3fs)" on the logger
// "vesk_runtime.retry", the `on_retry` callback and a wait that grows with
// the attempt number (no random part). Any other failure, and the failure of
// the last attempt, passes on unchanged (the same exception object).
//
// Thread safety: a policy holds no changing state; any number of threads may
// run operations through one policy at once, each waiting on its own thread.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::retry {

// Failure kinds a policy can list; each matches its class and the classes
// derived from it (ConnectionError and TimeoutError are kinds of OSError).
enum class FailureKind { SqliteOperationalError, ConnectionError, TimeoutError, OSError };

bool is_kind(const std::exception& failure, FailureKind kind) noexcept;

// The host's class name of a failure, alone: "OperationalError",
// "TimeoutError", "ValueError"; "Exception" for a failure of no known class.
std::string failure_kind_name(const std::exception& failure);

using OnRetry = std::function<void(int attempt, const std::exception& failure, double delay)>;
using ExceptionCheck = std::function<bool(const std::exception& failure)>;
using Sleeper = std::function<void(double seconds)>;

// Messages of transient database failures (matched in the lower-cased message).
inline constexpr std::array<std::string_view, 2> _DB_TRANSIENT_MESSAGES = {"database is locked", "cannot commit"};
// Lock conflicts of a shared-cache (in-memory) database, which SQLite reports
// without waiting; they pass as soon as the other connection's transaction
// ends, so they are transient too.
inline constexpr std::array<std::string_view, 2> _SHARED_CACHE_LOCK_MESSAGES = {"database table is locked",
                                                                                "database schema is locked"};
inline constexpr std::array<FailureKind, 3> _NETWORK_EXCEPTIONS = {
    FailureKind::ConnectionError, FailureKind::TimeoutError, FailureKind::OSError};

struct RetryPolicy {
  int max_attempts = 3;
  std::string backoff = "exponential";  // "exponential", "linear" or "fixed"
  double base_delay = 0.1;
  double max_delay = 5.0;
  std::vector<FailureKind> exceptions = {FailureKind::SqliteOperationalError, FailureKind::ConnectionError,
                                         FailureKind::TimeoutError};
  OnRetry on_retry;
  ExceptionCheck exception_check;
  // How a wait is made; empty: block the calling thread. Tests record waits here.
  Sleeper sleep;

  // Calls `op` under the policy. `qualname` names the operation in the log
  // line ("SQLiteStore.persist_ir"). With max_attempts below 1 the operation
  // is never called and a default value is returned.
  template <class F>
  auto run(std::string_view qualname, F&& op) const -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
      double delay = 0.0;
      try {
        return op();
      } catch (...) {
        delay = after_failure(attempt, qualname, std::current_exception());
      }
      wait(delay);
    }
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_default_constructible_v<R>) {
      return R{};
    } else {
      throw vesk::py::ValueError("max_attempts must be at least 1");
    }
  }

  // One failure of attempt `attempt` (from 1): rethrows it when it is not to
  // be retried; otherwise logs the retry, calls on_retry and returns the wait.
  double after_failure(int attempt, std::string_view qualname, std::exception_ptr failure) const;
  void wait(double seconds) const;
};

RetryPolicy retry(int max_attempts = 3, std::string backoff = "exponential", double base_delay = 0.1,
                  double max_delay = 5.0,
                  std::vector<FailureKind> exceptions = {FailureKind::SqliteOperationalError,
                                                         FailureKind::ConnectionError, FailureKind::TimeoutError},
                  OnRetry on_retry = {}, ExceptionCheck exception_check = {});
// The store's writers: transient SQLite failures only; waits 0.05, 0.1, 0.2, 0.4 s.
RetryPolicy retry_db_operation(int max_attempts = 5, double base_delay = 0.05, double max_delay = 2.0,
                               OnRetry on_retry = {});
// Network calls: every OSError; waits 0.5, 1.0, 2.0 s.
RetryPolicy retry_network_operation(int max_attempts = 4, double base_delay = 0.5, double max_delay = 10.0,
                                    OnRetry on_retry = {});

// The wait after attempt `attempt`: base*2^(attempt-1), base*attempt or base,
// capped at max_delay. Another backoff name raises ValueError "unknown
// backoff strategy: 'x'".
double _compute_delay(long long attempt, std::string_view backoff, double base_delay, double max_delay);

// An SQLite operational failure whose lower-cased message holds one of the
// transient texts.
bool _is_transient_db_error(const std::exception& failure) noexcept;
bool is_transient_db_message(std::string_view message);

// The warning line of one retry.
void log_retry(long long attempt, long long max_attempts, std::string_view qualname, std::string_view kind,
               double delay);

}  // namespace vesk::retry
