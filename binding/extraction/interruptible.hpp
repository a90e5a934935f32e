// Runs core work that waits on the network with the GIL released, while the
// host's signal handlers keep running: the transfer asks about once a second
// (and whenever data moves) whether a handler raised, and stops when one did,
// so Ctrl-C reaches a caller blocked on a model server that never answers.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <utility>

#include "vesk_runtime/http_client.hpp"

namespace vesk::binding::extraction {

namespace py = pybind11;

// f() with the GIL released. The exception a signal handler raised (the
// host's KeyboardInterrupt for SIGINT) is raised here once the transfer has
// stopped. Call with the GIL held.
template <class F>
auto run_interruptible(F&& f) -> decltype(f()) {
  py::object pending;
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  {
    vesk::http::ScopedInterruptCheck check([&pending, &last] {
      // Data can move many times a second; the handlers need asking only a
      // few times a second.
      const auto now = std::chrono::steady_clock::now();
      if (now - last < std::chrono::milliseconds(50)) return false;
      last = now;
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() == 0) return false;
      PyObject* raised = PyErr_GetRaisedException();
      pending = py::reinterpret_steal<py::object>(raised);
      return true;
    });
    py::gil_scoped_release release;
    try {
      return std::forward<F>(f)();
    } catch (const vesk::http::Interrupted&) {
      // Raised below, with the GIL held again.
    }
  }
  if (pending) {
    PyErr_SetRaisedException(pending.release().ptr());
  } else {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  }
  throw py::error_already_set();
}

}  // namespace vesk::binding::extraction
