// vesk_runtime.retry: retry policies for host callables.
//
// `retry(...)` and its presets return a policy; applying it to a function
// gives a wrapper that bears the function's name, qualified name and
// description (functools.wraps) and is a coroutine function when the
// function is one. The wrapper's attempt loop is a few lines of host code,
// because only host code can await and re-raise a failure with its own
// traceback; every decision of the loop (whether a failure is retried, the
// wait, the warning line, the on_retry call) is the policy's
// `_after_failure`, shared with the core's store writers.
#include <pybind11/eval.h>

#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/retry.hpp"

namespace vesk::binding::retry {
namespace {

namespace core = vesk::retry;

// The attempt loops. `policy._after_failure(attempt, exc, func)` returns the
// wait before the next attempt, or None when the failure is to pass on.
constexpr const char* kWrappers = R"PY(
def _wrap(policy, func):
    import functools
    import inspect

    if inspect.iscoroutinefunction(func):
        async def async_wrapper(*args, **kwargs):
            attempt = 1
            while attempt <= policy.max_attempts:
                try:
                    return await func(*args, **kwargs)
                except BaseException as exc:
                    delay = policy._after_failure(attempt, exc, func)
                    if delay is None:
                        raise
                import asyncio
                await asyncio.sleep(delay)
                attempt += 1
            return None

        return functools.wraps(func)(async_wrapper)

    def sync_wrapper(*args, **kwargs):
        attempt = 1
        while attempt <= policy.max_attempts:
            try:
                return func(*args, **kwargs)
            except BaseException as exc:
                delay = policy._after_failure(attempt, exc, func)
                if delay is None:
                    raise
            _sleep(delay)
            attempt += 1
        return None

    return functools.wraps(func)(sync_wrapper)


def _sleep(seconds):
    import time
    time.sleep(seconds)
)PY";

// The settings are kept as the host objects the caller gave, so the read-only attributes hand the
// same objects back. Delays, backoff and max_attempts are not checked when a policy is made; a bad
// one first shows when after_failure uses it.
struct Policy {
  py::object max_attempts, backoff, base_delay, max_delay, exceptions, on_retry, exception_check;
  py::object wrap;  // the host's _wrap
};

// py::float_ applies the host's float(), so an int is accepted as well as a float, and a value
// float() refuses raises the host's own error. The borrow is needed because that conversion takes
// an owning object, not a handle.
double as_double(py::handle v) { return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(v))); }

// Serves both the retry loop, through after_failure, and the module's _compute_delay, so the two
// give the same wait for the same arguments.
double compute_delay(py::handle attempt, py::handle backoff, py::handle base_delay, py::handle max_delay) {
  // A backoff that is not a string gets a ValueError that shows its repr, not a type error. A
  // string goes to the core as it is.
  if (!PyUnicode_Check(backoff.ptr())) {
    throw vesk::py::ValueError("unknown backoff strategy: " + py::cast<std::string>(py::repr(backoff)));
  }
  return core::_compute_delay(int64_of(attempt), str_to_utf8(backoff),
                              as_double(base_delay), as_double(max_delay));
}

// Names the function in the warning line. Callables without either attribute, such as
// functools.partial objects, and those whose attributes are not strings fall back to their repr,
// so a log line can still be written.
std::string qualified_name(py::handle func) {
  for (const char* attr : {"__qualname__", "__name__"}) {
    if (py::hasattr(func, attr)) {
      py::object name = func.attr(attr);
      if (PyUnicode_Check(name.ptr())) return str_to_utf8(name);
    }
  }
  return py::cast<std::string>(py::repr(func));
}

// Called from the wrapper's except block. None makes the wrapper re-raise the failure and a float
// makes it sleep that long. An exception raised in here leaves the loop in place of the failure
// being handled. The wrapper catches BaseException, so KeyboardInterrupt comes through here too
// and passes on unless the policy lists it.
py::object after_failure(const Policy& p, py::handle attempt, py::handle exc, py::handle func) {
  // The C API answers 1, 0 or -1, and -1 means a host exception is already set, for instance when
  // `exceptions` holds something that is not a class. It must be thrown on, not read as a yes.
  const int listed = PyObject_IsInstance(exc.ptr(), p.exceptions.ptr());
  if (listed < 0) throw py::error_already_set();
  if (listed == 0) return py::none();
  // The check sees only failures of the listed kinds, so it need not handle others. It runs before
  // the attempt count is tested, hence also on the last attempt.
  if (!p.exception_check.is_none()) {
    const int accepted = PyObject_IsTrue(p.exception_check(exc).ptr());
    if (accepted < 0) throw py::error_already_set();
    if (accepted == 0) return py::none();
  }
  // With max_attempts 3, attempts 1 and 2 compare false and go on to a wait, while attempt 3
  // compares true and returns None: three calls and two waits. A failure that is passed on is
  // neither logged nor reported to on_retry.
  const int last = PyObject_RichCompareBool(attempt.ptr(), p.max_attempts.ptr(), Py_GE);
  if (last < 0) throw py::error_already_set();
  if (last == 1) return py::none();
  const double delay = compute_delay(attempt, p.backoff, p.base_delay, p.max_delay);
  // Logged before on_retry runs, so the warning line is written even when the callback raises.
  core::log_retry(int64_of(attempt), int64_of(p.max_attempts), qualified_name(func),
                  py::cast<std::string>(py::type::handle_of(exc).attr("__name__")), delay);
  // The callback runs before the wait and its result is ignored. If it raises, there is no further
  // attempt.
  if (!p.on_retry.is_none()) p.on_retry(attempt, exc, delay);
  // A wait of 0.0 is still a float and not None, so the wrapper retries at once instead of
  // re-raising.
  return py::float_(delay);
}

// `exceptions` as isinstance() takes it: a class, or a tuple made of any iterable of classes.
py::object exception_kinds(py::object exceptions) {
  // isinstance() refuses a list, so other iterables become a tuple. Doing it once, when the policy
  // is made, also lets a generator serve every later failure, and makes a non-iterable fail here.
  if (PyType_Check(exceptions.ptr()) || PyTuple_Check(exceptions.ptr())) return exceptions;
  return py::tuple(exceptions);
}

void bind(py::module_& root) {
  auto mod = submodule(root, "retry");
  // This dictionary becomes the globals of the functions in kWrappers. sync_wrapper looks up
  // _sleep in it at each wait, and _wrap keeps it alive after bind returns. None of these helpers
  // becomes an attribute of the module.
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(kWrappers, scope);
  py::object wrap = scope["_wrap"];

  lazy_attr(mod, "LOGGER", []() { return py::module_::import("logging").attr("getLogger")("vesk_runtime.retry"); });
  py::tuple transient(core::_DB_TRANSIENT_MESSAGES.size());
  // py::str reads from data() up to the terminating NUL, so each entry must be a whole
  // NUL-terminated string and not a slice of a longer one.
  for (std::size_t i = 0; i < transient.size(); ++i) transient[i] = py::str(core::_DB_TRANSIENT_MESSAGES[i].data());
  mod.attr("_DB_TRANSIENT_MESSAGES") = transient;
  py::tuple shared_cache(core::_SHARED_CACHE_LOCK_MESSAGES.size());
  for (std::size_t i = 0; i < shared_cache.size(); ++i) {
    shared_cache[i] = py::str(core::_SHARED_CACHE_LOCK_MESSAGES[i].data());
  }
  mod.attr("_SHARED_CACHE_LOCK_MESSAGES") = shared_cache;
  py::module_ builtins = py::module_::import("builtins");
  mod.attr("_NETWORK_EXCEPTIONS") =
      py::make_tuple(builtins.attr("ConnectionError"), builtins.attr("TimeoutError"), builtins.attr("OSError"));

  // No constructor is bound, so host code gets policies from the factories below. __call__ passes
  // the host object itself to _wrap, because the wrapper calls _after_failure on it and so keeps
  // the policy alive as long as the wrapped function.
  py::class_<Policy>(mod, "_RetryPolicy", "A retry policy; applying it to a function gives the retried function.")
      .def_readonly("max_attempts", &Policy::max_attempts)
      .def_readonly("backoff", &Policy::backoff)
      .def_readonly("base_delay", &Policy::base_delay)
      .def_readonly("max_delay", &Policy::max_delay)
      .def_readonly("exceptions", &Policy::exceptions)
      .def_readonly("on_retry", &Policy::on_retry)
      .def_readonly("exception_check", &Policy::exception_check)
      .def("__call__", [](py::object self, py::object func) { return self.cast<Policy&>().wrap(self, func); },
           py::arg("func"))
      .def("_after_failure",
           [](const Policy& p, py::handle attempt, py::handle exc, py::handle func) {
             return after_failure(p, attempt, exc, func);
           });

  // The three factories all build their policies here, so they share one _wrap and one treatment
  // of `exceptions`.
  auto make = [wrap](py::object max_attempts, py::object backoff, py::object base_delay, py::object max_delay,
                     py::object exceptions, py::object on_retry, py::object exception_check) {
    return Policy{max_attempts, backoff, base_delay, max_delay, exception_kinds(exceptions), on_retry, exception_check,
                  wrap};
  };

  // The three names that hold sqlite3.OperationalError are made on first
  // use: importing sqlite3 costs more than the rest of the package's binding.
  auto operational = []() { return py::module_::import("sqlite3").attr("OperationalError"); };
  // The whole function is made lazily because its default for `exceptions` is built together with
  // it and needs the sqlite3 class.
  lazy_attr(mod, "retry", [mod, make, operational]() {
    py::module_ b = py::module_::import("builtins");
    return py::object(py::cpp_function(
        make, py::name("retry"), py::scope(mod), py::arg("max_attempts") = 3, py::arg("backoff") = "exponential",
        py::arg("base_delay") = 0.1, py::arg("max_delay") = 5.0,
        py::arg("exceptions") = py::make_tuple(operational(), b.attr("ConnectionError"), b.attr("TimeoutError")),
        py::arg("on_retry") = py::none(), py::arg("exception_check") = py::none(),
        "A retry policy: up to `max_attempts` calls, waits growing by `backoff` from `base_delay` up to "
        "`max_delay`, for failures of the `exceptions` kinds that `exception_check` (when given) accepts."));
  });
  lazy_attr(mod, "_is_transient_db_error", [mod, operational]() {
    return py::object(py::cpp_function(
        [cls = operational()](py::handle exc) {
          // The class is tested first, so the message is read only for an OperationalError or a
          // subclass of it.
          const int is_operational = PyObject_IsInstance(exc.ptr(), cls.ptr());
          if (is_operational < 0) throw py::error_already_set();
          return is_operational == 1 && core::is_transient_db_message(py::cast<std::string>(py::str(exc)));
        },
        py::name("_is_transient_db_error"), py::scope(mod), py::arg("exc")));
  });
  // Backoff, kinds and check are fixed here and are not parameters. A failure must pass both the
  // class test and the message test in after_failure. The default of 5 attempts leaves four waits,
  // since attempt 5 returns None.
  lazy_attr(mod, "retry_db_operation", [mod, make, operational]() {
    return py::object(py::cpp_function(
        [make, cls = operational(), check = lazy_value(mod, "_is_transient_db_error")](
            py::object max_attempts, py::object base_delay, py::object max_delay, py::object on_retry) {
          return make(max_attempts, py::str("exponential"), base_delay, max_delay, py::make_tuple(cls), on_retry,
                      check);
        },
        py::name("retry_db_operation"), py::scope(mod), py::arg("max_attempts") = 5, py::arg("base_delay") = 0.05,
        py::arg("max_delay") = 2.0, py::arg("on_retry") = py::none(),
        "The store writers' policy: transient sqlite3.OperationalError failures (a locked database, a failed "
        "commit), waits 0.05, 0.1, 0.2 and 0.4 s."));
  });
  mod.def(
      "retry_network_operation",
      [make](py::object max_attempts, py::object base_delay, py::object max_delay, py::object on_retry) {
        py::module_ b = py::module_::import("builtins");
        // There is no exception_check, so each listed kind is retried whatever its message.
        // ConnectionError and TimeoutError are subclasses of OSError, which means that others of
        // its subclasses, such as FileNotFoundError, are retried too. Four attempts leave three
        // waits.
        return make(max_attempts, py::str("exponential"), base_delay, max_delay,
                    py::make_tuple(b.attr("ConnectionError"), b.attr("TimeoutError"), b.attr("OSError")), on_retry,
                    py::none());
      },
      py::arg("max_attempts") = 4, py::arg("base_delay") = 0.5, py::arg("max_delay") = 10.0,
      py::arg("on_retry") = py::none(), "The network policy: every OSError, waits 0.5, 1.0 and 2.0 s.");
  mod.def("_compute_delay", &compute_delay, py::arg("attempt"), py::arg("backoff"), py::arg("base_delay"),
          py::arg("max_delay"), "The wait after attempt `attempt` (from 1), capped at `max_delay`.");
}

}  // namespace

VESK_BINDING("retry", bind);

}  // namespace vesk::binding::retry
