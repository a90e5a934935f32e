// The module entry PyInit_vesk_runtime. Importing does no file, database,
// network or subprocess work and starts no thread: it installs the exception
// mapping and the logging bridge and runs every submodule's binder.
#include <pybind11/pybind11.h>

#include "binding/exceptions.hpp"
#include "binding/logging_bridge.hpp"
#include "binding/registry.hpp"

namespace py = pybind11;

PYBIND11_MODULE(vesk_runtime, m) {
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
