// Submodule registration for the extension. Each binding file defines one
// function that fills its submodule and registers it with VESK_BINDING; the
// module entry runs them in the package's load order, so a later module can
// use the classes an earlier one bound.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vesk::binding {

namespace py = pybind11;

using BindFn = void (*)(py::module_& root);

// Position of a module in the package's load order; modules not in the list
// (loaded on first use in the original host) come after, in list order too.
int load_order(std::string_view module);

struct Registration {
  Registration(std::string_view module, BindFn fn);
};

// The submodule `vesk_runtime.<dotted>` ("mirl", "retrieval_orchestrator.types"),
// created on first call, set as an attribute of its parent and entered in
// sys.modules so `import vesk_runtime.<dotted>` works (one made by a binder
// of run_registrations is entered when all binders have run). Idempotent.
py::module_ submodule(py::module_& root, std::string_view dotted);

// Runs every registered binder in load order (called once by the module
// entry), then enters the submodules they made in sys.modules, in the order
// they were made; none are entered when a binder throws.
void run_registrations(py::module_& root);

// The path of the extension file the interpreter imported as `vesk_runtime`
// (the module's __file__ when the core was loaded, else the core's own file
// as the dynamic loader gives it; nothing is read), empty when neither can
// be told. The module's data files sit beside it: the token tables, and the
// folder vesk_runtime_data/ with the data the benchmarks read, laid out there
// alike in a build tree and in an installed copy.
std::string extension_file();

// Records the module's __file__ for extension_file(); called by the core's
// entry before any binder runs.
void set_extension_file(std::string path);

}  // namespace vesk::binding

#define VESK_BINDING_CAT2(a, b) a##b
#define VESK_BINDING_CAT(a, b) VESK_BINDING_CAT2(a, b)
#define VESK_BINDING(module_name, fn) \
  static ::vesk::binding::Registration VESK_BINDING_CAT(vesk_registration_, __LINE__)(module_name, fn)
