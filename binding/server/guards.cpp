// vesk_runtime.server: the request-pipeline pieces that both HTTP front ends
// share (shutdown state, rate limiter, client key, readiness cache and the
// readers of their settings), for hosts that embed or drain a server.
#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/exceptions.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/server/guards.hpp"

namespace vesk::binding::server_guards {
namespace {

namespace s = vesk::server;

// Gives Python's spelling of a bool, so that the repr below reads like one written in Python.
std::string bool_text(bool b) { return b ? "True" : "False"; }

// Python's logging for the server logger, with the current exception's trace.
void warn_with_trace(const char* message, py::handle error) {
  // logging accepts an exception instance as exc_info and works out the type, value and traceback
  // from it, so no exception has to be pending in Python at this point.
  py::module_::import("logging").attr("getLogger")("vesk_runtime.server").attr("warning")(
      message, py::arg("exc_info") = error);
}

void bind_server(py::module_& root) {
  py::module_ m = submodule(root, "server");
  lazy_attr(m, "LOGGER", []() { return py::module_::import("logging").attr("getLogger")("vesk_runtime.server"); });

  // Each property takes a snapshot of its own, so reading `shutting_down` and then `in_flight` can
  // mix two moments; `snapshot()` returns both from one call. `wait_drain` waits with the GIL
  // released, because the Python threads whose requests it waits for need the GIL to reach
  // `end_request`.
  py::class_<s::ShutdownState, std::shared_ptr<s::ShutdownState>>(m, "ShutdownState")
      .def(py::init([](bool shutting_down, std::int64_t in_flight, py::object) {
             // The `_lock` argument is accepted and dropped; only the flag and the count reach the
             // state.
             return std::make_shared<s::ShutdownState>(shutting_down, in_flight);
           }),
           py::arg("shutting_down") = false, py::arg("in_flight") = 0, py::arg("_lock") = py::none())
      .def_property_readonly("shutting_down", [](s::ShutdownState& st) { return st.snapshot().first; })
      .def_property_readonly("in_flight", [](s::ShutdownState& st) { return st.snapshot().second; })
      .def("begin_request", &s::ShutdownState::begin_request)
      .def("end_request", &s::ShutdownState::end_request)
      .def("trigger_shutdown", &s::ShutdownState::trigger_shutdown)
      .def("snapshot", &s::ShutdownState::snapshot)
      .def("wait_drain", &s::ShutdownState::wait_drain, py::arg("timeout"),
           py::call_guard<py::gil_scoped_release>())
      .def("__eq__",
           [](s::ShutdownState& a, py::object other) -> py::object {
             // NotImplemented lets Python try the other operand and then fall back to identity, so
             // comparing a state with 3 gives False instead of an error. Defining `__eq__` without
             // `__hash__` also makes pybind11 mark the class unhashable.
             if (!py::isinstance<s::ShutdownState>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             // The two snapshots are taken one after the other, so the answer can be out of date
             // if a request begins or ends meanwhile.
             return py::bool_(a.snapshot() == other.cast<s::ShutdownState&>().snapshot());
           })
      .def("__repr__", [](s::ShutdownState& st) {
        // For a running server with two requests this gives "ShutdownState(shutting_down=False,
        // in_flight=2)".
        const auto [down, n] = st.snapshot();
        return "ShutdownState(shutting_down=" + bool_text(down) + ", in_flight=" + std::to_string(n) + ")";
      });

  py::class_<s::RateLimiter, std::shared_ptr<s::RateLimiter>>(m, "RateLimiter")
      .def(py::init([](std::int64_t limit, std::int64_t max_keys) {
             return std::make_shared<s::RateLimiter>(limit, max_keys);
           }),
           py::arg("limit_per_minute") = 0, py::arg("max_keys") = 10000)
      .def_property_readonly("limit_per_minute", &s::RateLimiter::limit_per_minute)
      .def_property_readonly("max_keys", &s::RateLimiter::max_keys)
      .def_property_readonly("hits",
                             [](s::RateLimiter& l) {
                               // The dict is built anew on each read, so adding or deleting keys
                               // in it does not change the limiter.
                               py::dict d;
                               for (auto& [k, stamps] : l.hits()) d[utf8_to_str(k)] = py::cast(stamps);
                               return d;
                             })
      .def("check", &s::RateLimiter::check, py::arg("key"), py::kw_only(), py::arg("authenticated") = false)
      .def("_purge", &s::RateLimiter::_purge, py::arg("window_start"))
      .def("__repr__", [](s::RateLimiter& l) {
        py::dict d;
        for (auto& [k, stamps] : l.hits()) d[utf8_to_str(k)] = py::cast(stamps);
        // With the default arguments and no hits held, the text is
        // "RateLimiter(limit_per_minute=0, max_keys=10000, hits={})".
        return "RateLimiter(limit_per_minute=" + std::to_string(l.limit_per_minute()) +
               ", max_keys=" + std::to_string(l.max_keys()) + ", hits=" + std::string(py::str(py::repr(d))) + ")";
      });

  // The cache checks on a thread of its own, which takes the GIL for the
  // host's check_ready: the cache is let go with the GIL released (its
  // thread may be waiting for it), before the runtime it borrows.
  struct PyReadiness {
    // This is the owning reference behind the bare handle that the cache's callback uses, so it
    // must outlive the cache.
    py::object runtime;
    std::shared_ptr<s::ReadinessCache> cache;
    PyReadiness(py::object r, std::shared_ptr<s::ReadinessCache> c) : runtime(std::move(r)), cache(std::move(c)) {}
    // The factory below returns by value, and a class with its own destructor gets no implicit
    // move. Declaring the move also rules out copies, so no two objects share the teardown.
    PyReadiness(PyReadiness&&) = default;
    ~PyReadiness() {
      // A moved-from object has an empty pointer and nothing to wait for. For the others,
      // `release` ends with the destructor's body, so the GIL is held again when `runtime` drops
      // its reference.
      if (!cache) return;
      py::gil_scoped_release release;
      cache.reset();
    }
  };
  py::class_<PyReadiness>(m, "ReadinessCache")
      .def(py::init([](py::object runtime, double ttl) {
             // The callback captures a handle, not a py::object: a captured object would drop its
             // reference when the cache is destroyed, which happens with the GIL released. Moving
             // `runtime` below leaves the handle valid, since it still points to the same object.
             const py::handle borrowed = runtime;
             auto cache = std::make_shared<s::ReadinessCache>(
                 [borrowed] {
                   // The callback is entered without the GIL, both from the cache's thread and
                   // from `check`, so it has to take it before touching Python.
                   py::gil_scoped_acquire gil;
                   try {
                     // Only an exception reports that the runtime is not ready. The return value
                     // is dropped, so a check_ready that returns False ends here like one that
                     // succeeds.
                     borrowed.attr("check_ready")();
                   } catch (py::error_already_set&) {
                     // The Python error is dropped while the GIL is held and replaced by a plain
                     // C++ exception, so no Python reference travels into code that runs without
                     // the GIL.
                     throw std::runtime_error("not ready");
                   }
                 },
                 ttl);
             return PyReadiness(std::move(runtime), std::move(cache));
           }),
           py::arg("runtime"), py::arg("ttl_seconds") = 5.0)
      .def_readonly("runtime", &PyReadiness::runtime)
      .def_property_readonly("ttl_seconds", [](const PyReadiness& r) { return r.cache->ttl_seconds(); })
      .def("check", [](PyReadiness& r) {
        // Holding the GIL here could deadlock: `check` may wait for the cache's thread, whose
        // callback needs the GIL.
        py::gil_scoped_release release;
        return r.cache->check();
      });

  m.def(
      "_client_key",
      [](py::object request, py::object authorization, py::object api_token) {
        // Stays empty when the request has no `client`, when the client is None, or when its host
        // is missing or None.
        std::string host;
        py::object client = py::getattr(request, "client", py::none());
        if (!client.is_none()) {
          py::object h = py::getattr(client, "host", py::none());
          if (!h.is_none()) host = str_to_utf8(h);
        }
        // None stays absent instead of becoming an empty text, so client_key can tell a missing
        // header or token from an empty one.
        std::optional<std::string> auth, token;
        if (!authorization.is_none()) auth = str_to_utf8(authorization);
        if (!api_token.is_none()) token = str_to_utf8(api_token);
        return s::client_key(host, auth, token);
      },
      py::arg("request"), py::arg("authorization") = py::none(), py::arg("api_token") = py::none(),
      "The rate-limit key: the SHA-256 of the Authorization value for a client presenting the "
      "configured token (api_token), else the client's host, else \"local\".");
  m.def("_shutdown_timeout_from_env", &s::shutdown_timeout_from_env);
  m.def("_max_body_bytes_from_env", &s::max_body_bytes_from_env);
  m.def("_rate_limit_from_env", &s::rate_limit_from_env);
  m.def("_rate_limit_max_keys_from_env", &s::rate_limit_max_keys_from_env);
  m.def(
      "_cleanup_runtime",
      [](py::object runtime) {
        try {
          // The attribute lookups are inside the `try` as well, so a runtime without a `store` is
          // logged like a failed close, and the vector adapter still gets its turn.
          runtime.attr("store").attr("close")();
        } catch (py::error_already_set& e) {
          // KeyboardInterrupt and SystemExit are not subclasses of Exception: they pass through,
          // and the adapter is then not closed.
          if (!e.matches(PyExc_Exception)) throw;
          warn_with_trace("Error closing store", e.value());
        }
        py::object adapter = py::getattr(runtime, "vector_adapter", py::none());
        // The adapter is optional at each step: a missing or None adapter, one without `close`, or
        // a `close` that cannot be called ends the cleanup quietly.
        py::object close = adapter.is_none() ? py::none() : py::getattr(adapter, "close", py::none());
        if (close.is_none() || !PyCallable_Check(close.ptr())) return;
        try {
          close();
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          warn_with_trace("Error closing vector adapter", e.value());
        }
      },
      py::arg("runtime"));
}

}  // namespace

VESK_BINDING("server", bind_server);

}  // namespace vesk::binding::server_guards
