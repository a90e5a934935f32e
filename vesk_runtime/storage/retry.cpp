// Retry policies: the decision after a failure, the waits and the log line.
#include "vesk_runtime/storage/retry.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::retry {

namespace py = vesk::py;

namespace {

const py::Logger kLog("vesk_runtime.retry");

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, which lets this
// be noexcept. It also matches classes derived from T, and that makes the order of tests in
// failure_kind_name matter.
template <class T>
bool is(const std::exception& e) noexcept {
  return dynamic_cast<const T*>(&e) != nullptr;
}

}  // namespace

// The switch has no default, so the final return answers for a value outside the enumerators: it
// matches nothing.
bool is_kind(const std::exception& failure, FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::SqliteOperationalError: return is<py::SqliteOperationalError>(failure);
    case FailureKind::ConnectionError: return is<py::ConnectionError>(failure);
    case FailureKind::TimeoutError: return is<py::TimeoutError>(failure);
    case FailureKind::OSError: return is<py::OSError>(failure);
  }
  return false;
}

// The first match wins. A TimeoutError is also an OSError, so testing OSError earlier would log
// every timeout as "OSError"; a new class belongs above its bases.
std::string failure_kind_name(const std::exception& e) {
  // Most derived classes first.
  if (is<py::PublicAPIInputError>(e)) return "PublicAPIInputError";
  if (is<py::IdentityMergeError>(e)) return "IdentityMergeError";
  if (is<py::JSONDecodeError>(e)) return "JSONDecodeError";
  if (is<py::UnicodeDecodeError>(e)) return "UnicodeDecodeError";
  if (is<py::ValueError>(e)) return "ValueError";
  if (is<py::TypeError>(e)) return "TypeError";
  if (is<py::IndexError>(e)) return "IndexError";
  if (is<py::KeyError>(e)) return "KeyError";
  if (is<py::JLensUnavailable>(e)) return "JLensUnavailable";
  if (is<py::NotImplementedError>(e)) return "NotImplementedError";
  if (is<py::RuntimeError>(e)) return "RuntimeError";
  if (is<py::OverflowError>(e)) return "OverflowError";
  if (is<py::ZeroDivisionError>(e)) return "ZeroDivisionError";
  if (is<py::ArithmeticError>(e)) return "ArithmeticError";
  if (is<py::FileNotFoundError>(e)) return "FileNotFoundError";
  if (is<py::FileExistsError>(e)) return "FileExistsError";
  if (is<py::PermissionError>(e)) return "PermissionError";
  if (is<py::IsADirectoryError>(e)) return "IsADirectoryError";
  if (is<py::NotADirectoryError>(e)) return "NotADirectoryError";
  if (is<py::TimeoutError>(e)) return "TimeoutError";
  if (is<py::ConnectionError>(e)) return "ConnectionError";
  if (is<py::OSError>(e)) return "OSError";
  // The SQLite classes are reported without their "Sqlite" prefix, so the returned text differs
  // from the C++ class name here.
  if (is<py::SqliteIntegrityError>(e)) return "IntegrityError";
  if (is<py::SqliteOperationalError>(e)) return "OperationalError";
  if (is<py::SqliteProgrammingError>(e)) return "ProgrammingError";
  if (is<py::SqliteDatabaseError>(e)) return "DatabaseError";
  if (is<py::SqliteError>(e)) return "Error";
  if (is<py::JsonRpcError>(e)) return "JsonRpcError";
  return "Exception";
}

double _compute_delay(long long attempt, std::string_view backoff, double base_delay, double max_delay) {
  double delay;
  if (backoff == "exponential") {
    // ldexp multiplies by a power of two: base 0.05 at attempt 3 gives 0.05 * 2^2 = 0.2. Limiting
    // the exponent to 4096 keeps the cast to int in range, and any positive base has by then
    // overflowed to infinity, which the cap below turns into max_delay.
    delay = std::ldexp(base_delay, static_cast<int>(std::min<long long>(attempt - 1, 4096)));
  } else if (backoff == "linear") {
    delay = base_delay * static_cast<double>(attempt);
  } else if (backoff == "fixed") {
    delay = base_delay;
  } else {
    // The name is checked only here, not when a policy is built, so an unknown one shows up at the
    // first failure that would be retried.
    throw py::ValueError("unknown backoff strategy: " + py::repr_str(backoff));
  }
  // Written so that a NaN delay fails the comparison and also yields max_delay.
  return delay <= max_delay ? delay : max_delay;
}

bool is_transient_db_message(std::string_view message) {
  const std::string lowered = py::lower(message);
  for (std::string_view text : _DB_TRANSIENT_MESSAGES) {
    if (lowered.find(text) != std::string::npos) return true;
  }
  // These texts need their own list: "database table is locked" does not contain "database is
  // locked", because the match is on an unbroken substring.
  for (std::string_view text : _SHARED_CACHE_LOCK_MESSAGES) {
    if (lowered.find(text) != std::string::npos) return true;
  }
  return false;
}

// Lower-casing the message allocates and can throw, which in a noexcept function would end the
// process. The catch turns that into "not transient", so the original failure is passed on and not
// retried.
bool _is_transient_db_error(const std::exception& failure) noexcept {
  if (!is<py::SqliteOperationalError>(failure)) return false;
  try {
    return is_transient_db_message(failure.what());
  } catch (...) {
    return false;
  }
}

void log_retry(long long attempt, long long max_attempts, std::string_view qualname, std::string_view kind,
               double delay) {
  kLog.warning("retry %d/%d for %s: %s (delay=%.3fs)", attempt, max_attempts, std::string(qualname),
               std::string(kind), delay);
}

// Called by run() from inside its catch block. Each bare throw passes on the caught object itself,
// and the tests come before any logging, so a failure that is not retried leaves no warning and no
// callback. Something thrown that is not a std::exception skips the handler and leaves directly.
double RetryPolicy::after_failure(int attempt, std::string_view qualname, std::exception_ptr failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    bool listed = false;
    // One matching kind is enough; with an empty list nothing is ever retried.
    for (FailureKind kind : exceptions) listed = listed || is_kind(e, kind);
    if (!listed) throw;
    if (exception_check && !exception_check(e)) throw;
    // With max_attempts 5, failures 1 to 4 return a delay and the fifth is rethrown, so there are
    // at most four waits.
    if (attempt >= max_attempts) throw;
    const double delay = _compute_delay(attempt, backoff, base_delay, max_delay);
    log_retry(attempt, max_attempts, qualname, failure_kind_name(e), delay);
    // Runs before the wait and receives the capped delay. An exception from the callback leaves
    // run() and ends the retrying.
    if (on_retry) on_retry(attempt, e, delay);
    return delay;
  }
}

void RetryPolicy::wait(double seconds) const {
  // A custom sleeper gets every delay as it is, zero and negative ones included; the filter below
  // applies only to the blocking sleep.
  if (sleep) {
    sleep(seconds);
    return;
  }
  // Infinity and NaN are skipped because they cannot be converted to the clock's integer ticks.
  if (seconds > 0 && std::isfinite(seconds)) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// The sleeper is not a parameter: the policy comes back with it empty, and a caller who wants
// another wait sets the field afterwards.
RetryPolicy retry(int max_attempts, std::string backoff, double base_delay, double max_delay,
                  std::vector<FailureKind> exceptions, OnRetry on_retry, ExceptionCheck exception_check) {
  RetryPolicy p;
  p.max_attempts = max_attempts;
  p.backoff = std::move(backoff);
  p.base_delay = base_delay;
  p.max_delay = max_delay;
  p.exceptions = std::move(exceptions);
  p.on_retry = std::move(on_retry);
  p.exception_check = std::move(exception_check);
  return p;
}

// Two filters apply: the kind must be an operational error, and its message must be a transient
// one, so "no such table" fails at once. With more attempts than the default the cap matters:
// attempt 7 would wait 0.05 * 64 = 3.2 s and is held to 2.0 s.
RetryPolicy retry_db_operation(int max_attempts, double base_delay, double max_delay, OnRetry on_retry) {
  return retry(max_attempts, "exponential", base_delay, max_delay, {FailureKind::SqliteOperationalError},
               std::move(on_retry), [](const std::exception& e) { return _is_transient_db_error(e); });
}

// No exception_check is given, so the kind alone decides whether a failure is retried.
RetryPolicy retry_network_operation(int max_attempts, double base_delay, double max_delay, OnRetry on_retry) {
  return retry(max_attempts, "exponential", base_delay, max_delay,
               std::vector<FailureKind>(_NETWORK_EXCEPTIONS.begin(), _NETWORK_EXCEPTIONS.end()), std::move(on_retry));
}

}  // namespace vesk::retry
