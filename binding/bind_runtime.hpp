// The host VeskRuntime class, for binders that take a runtime argument.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vesk_runtime/runtime.hpp"

namespace vesk::binding::runtime {

namespace py = pybind11;

// The core runtime behind a host VeskRuntime, or null for any other object
// (which callers then drive by its methods).
std::shared_ptr<vesk::runtime::VeskRuntime> runtime_from_python(py::handle obj);

// Raises the host RuntimeError of a failed vector indexing, with the error it
// replaced as its __cause__ (carrying the rollback note where there is one).
[[noreturn]] void raise_rollback(const vesk::runtime::VectorRollbackError& error);

}  // namespace vesk::binding::runtime
