// The core's entry vesk_runtime_core_init: it fills the module object that
// the loader (binding/loader/loader.c, the file the interpreter imports as
// `vesk_runtime`) created, on that module's first use. It does no file,
// database, network or subprocess work and starts no thread: it installs the
// exception mapping and the logging bridge, runs every submodule's binder and
// makes what the core makes once (compiled patterns, tables, libraries'
// set-up; see vesk_runtime/process/fork_guard.hpp).
#include <pybind11/pybind11.h>

#include "binding/exceptions.hpp"
#include "binding/logging_bridge.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/process/fork_guard.hpp"

namespace py = pybind11;

namespace {

void fill_module(py::module_& m) {
  m.doc() = "vesk: memory and context runtime for language-model agents";
  // A package, so `import vesk_runtime.<module>` resolves through sys.modules.
  m.attr("__path__") = py::list();
  vesk::binding::install_exception_translation(m);
  vesk::binding::install_logging_bridge();
  // The binders allocate many objects and free few, so a collection during
  // them finds nothing to free; the collector is paused meanwhile and left as
  // it was.
  const int collecting = PyGC_Disable();
  try {
    vesk::binding::run_registrations(m);
  } catch (...) {
    if (collecting) PyGC_Enable();
    throw;
  }
  if (collecting) PyGC_Enable();
}

}  // namespace

// Fills `module` (a new reference is not taken); 0 on success, -1 with the
// Python error set. Called once, under the GIL, by the loader.
extern "C" PYBIND11_EXPORT int vesk_runtime_core_init(PyObject* module) {
  try {
    py::detail::get_internals();
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    // The data files sit beside the file the interpreter imported (the
    // loader), wherever the core itself was found.
    if (PyObject* file = PyDict_GetItemString(PyModule_GetDict(module), "__file__"); file && PyUnicode_Check(file)) {
      vesk::binding::set_extension_file(py::cast<std::string>(py::reinterpret_borrow<py::str>(file)));
    }
    fill_module(m);
    // What is made once is made now, before a thread of the caller can
    // reach it: a child forked while a thread made it would find it half-made.
    vesk::fork::make_registered_now();
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}
