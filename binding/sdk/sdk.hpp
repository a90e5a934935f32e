// What the binding files of vesk_runtime.sdk share.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vesk_runtime/sdk/session.hpp"

namespace vesk::binding::sdk {

namespace py = pybind11;

// The host side of a session: the host objects it was made from (the runtime
// and the run id exactly as given) and the core session.
struct HostSession {
  py::object runtime;
  py::object run_id;
  std::shared_ptr<vesk::sdk::ReasoningSession> core;
};

// A host ReasoningSession over `core`, made from the host `runtime` and `run_id`.
py::object session_to_python(py::object runtime, py::object run_id, vesk::sdk::ReasoningSession core);

// Binds ReasoningSession and ReasonedRetrieval into `mod`.
void bind_session(py::module_& mod);

}  // namespace vesk::binding::sdk
