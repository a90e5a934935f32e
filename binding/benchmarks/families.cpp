// The family registry and the families' shared helpers on host values. A
// family registered from host code is a callable taking the host runtime and
// the family's options by name, as the suite runner routes them; it returns
// its family report as a dict.
#include "binding/benchmarks/benchmarks.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/runtime.hpp"

namespace vesk::binding::benchmarks {
namespace {

namespace b = vesk::benchmarks;
using vesk::py::Value;

// A host callable kept past the interpreter's life is left alone: it is only
// released while the interpreter runs, with the GIL held.
std::shared_ptr<py::object> keep(py::object fn) {
  // The callable sits behind a shared_ptr so that copying the registered runner only changes the
  // pointer's own count. Copying a py::object would change a Python reference count, which needs
  // the GIL. The deleter takes the GIL itself, as the last copy may be dropped on a thread that
  // does not hold it.
  return std::shared_ptr<py::object>(new py::object(std::move(fn)), [](py::object* p) {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    delete p;
  });
}

// The keywords have to fit the runner's signature exactly, since Python rejects an unknown one.
// "persistence" gets tokenizer alone, "retrieval" and "embedding" get fixture_path alone, and
// "surface" gets persist, include_payload, fixture_path and require_fixture. A name not listed
// here gets persist, fixture_path and require_fixture. Needs the GIL.
py::dict family_kwargs(const std::string& family, const b::FamilyCall& call) {
  // An empty path becomes None, which the built-in runners read as "use the default fixture";
  // Path("") would mean the current directory instead.
  py::object path = call.fixture_path.empty()
                        ? py::object(py::none())
                        : py::module_::import("pathlib").attr("Path")(utf8_to_str(call.fixture_path));
  py::dict kw;
  auto put = [&](const char* k, py::object v) { kw[k] = std::move(v); };
  const bool fixture = family != "persistence";
  if (family == "lossless" || family == "readable" || family == "long_context" || family == "agent_tasks" ||
      family == "persistence") {
    put("tokenizer", utf8_to_str(call.tokenizer));
  }
  if (family == "lossless") put("min_token_savings", py::float_(call.min_token_savings));
  if (family != "retrieval" && family != "embedding" && family != "persistence") put("persist", py::bool_(call.persist));
  if (family == "lossless" || family == "readable") put("include_machine_text", py::bool_(call.include_machine_text));
  if (family == "surface") put("include_payload", py::bool_(call.include_machine_text));
  if (fixture) put("fixture_path", path);
  if (fixture && family != "retrieval" && family != "embedding") put("require_fixture", py::bool_(call.require_fixture));
  return kw;
}

// Gives the bare class name and the message, without module or traceback: KeyError('x') becomes
// "KeyError: 'x'", because str() of a KeyError quotes its key.
std::string error_text(py::error_already_set& e) {
  py::object type = e.type();
  return str_to_utf8(type.attr("__name__")) + ": " + str_to_utf8(py::str(e.value()));
}

void bind(py::module_& root) {
  auto mod = submodule(root, "benchmarks");
  mod.def(
      "register_benchmark_family",
      [](py::handle name, py::object runner) {
        // Checked at registration, so a wrong argument fails here and not in the middle of a later
        // suite run.
        if (!PyCallable_Check(runner.ptr())) throw vesk::py::TypeError("benchmark family runner must be callable");
        const std::string family = str_to_utf8(name);
        auto fn = keep(std::move(runner));
        b::register_family(family, [fn, family](vesk::runtime::VeskRuntime& runtime, const b::FamilyCall& call) {
          // run_suite runs the core without the GIL, so it is taken back before the first Python
          // object is touched. Being declared first, it is also released last, after `report` and
          // `host` have dropped their references.
          py::gil_scoped_acquire gil;
          // The reference policy gives Python a view that does not own the runtime; a runner must
          // not keep it beyond the runtime's life.
          py::object host = py::cast(&runtime, py::return_value_policy::reference);
          py::object report = (*fn)(host, **family_kwargs(family, call));
          return from_python(report);
        });
      },
      py::arg("name"), py::arg("runner"),
      "Registers the runner of one benchmark family (a name of BENCHMARK_SUITES); it replaces an earlier one.");
  mod.def("unregister_benchmark_family", [](const std::string& name) { b::unregister_family(name); }, py::arg("name"));
  mod.def(
      "_register_builtin_benchmark_families", [] { b::register_builtin_families(); },
      "Registers the built-in runner of every family again, replacing what was registered under its name.");
  mod.def("registered_benchmark_families", [] {
    py::list out;
    for (const auto& n : b::registered_families()) out.append(utf8_to_str(n));
    return out;
  });
  mod.def("_failed_case", [](const std::string& id, const std::string& text) { return to_python(b::_failed_case(id, text)); },
          py::arg("case_id"), py::arg("error_text"));
  mod.def(
      "_run_case",
      [](const std::string& id, py::object fn) -> py::object {
        try {
          return fn();
        } catch (py::error_already_set& e) {
          // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so
          // they pass through and still stop the run; an ordinary error costs only its own case.
          if (!e.matches(PyExc_Exception)) throw;
          return to_python(b::_failed_case(id, error_text(e)));
        }
      },
      py::arg("case_id"), py::arg("run"),
      "Runs one case; an error of the case becomes its \"FAIL\" record with the error's text.");
  mod.def(
      "_temporary_runtime",
      [](py::handle db_path, py::object embedding_model) {
        // The model and runtime classes are imported when the function is called, so loading this
        // binding does not depend on those modules.
        if (embedding_model.is_none()) embedding_model = py::module_::import("vesk_runtime.models").attr("HashEmbeddingModel")();
        return py::module_::import("vesk_runtime.runtime").attr("VeskRuntime")(
            db_path, py::arg("embedding_model") = embedding_model, py::arg("allow_pgvector_env") = false);
      },
      py::arg("db_path"), py::arg("embedding_model") = py::none(),
      "A runtime on a family's temporary database: the given model or the hash model, the SQLite vector adapter, "
      "never a vector store or an embedding provider from the environment.");
  mod.def("_family_report", [](const std::string& family, py::handle summary, py::handle cases) {
    return to_python(b::_family_report(family, from_python(summary), from_python(cases)));
  }, py::arg("family"), py::arg("summary"), py::arg("cases"));
}

VESK_BINDING("benchmarks", bind);

}  // namespace
}  // namespace vesk::binding::benchmarks
