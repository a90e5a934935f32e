// Maps the core's exception classes to the Python classes the host raises.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::binding {

namespace py = pybind11;

// Installs the translator and creates the system's own exception classes.
void install_exception_translation(py::module_& root);

// The system's own classes (valid after installation). Each is attached to
// its home submodule when that submodule is bound.
py::handle public_api_input_error();   // vesk_runtime.public_api.PublicAPIInputError (ValueError)
py::handle identity_merge_error();     // vesk_runtime.identity_resolution.IdentityMergeError (ValueError)
py::handle jlens_unavailable();        // vesk_runtime.jspace.JLensUnavailable (RuntimeError)
py::handle json_rpc_error();           // vesk_runtime.selfhost_mcp.JsonRpcError (Exception)

// Sets the Python error indicator for the exception currently being handled
// (call inside a catch block); used where a C++ callback must report a failure.
void set_python_error_from_current();

}  // namespace vesk::binding
