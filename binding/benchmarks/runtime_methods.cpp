// The runtime's benchmark operations: VeskRuntime methods that hand their
// arguments to the harness, the retrieval evaluation or the store's
// benchmark runs and return the result unchanged.
#include "binding/benchmarks/benchmarks.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::benchmarks {
namespace {

// Adds benchmark methods to the existing VeskRuntime class when the binding is loaded. The suite,
// bundle, diff and gate methods go through harness, which imports vesk_runtime.benchmarks and
// looks the function up at the time of the call, so nothing is imported while binding. The run
// storage methods go to the store attribute of the runtime they are called on. The retrieval
// method depends on an optional module and reports its absence itself. Host exceptions from the
// forwarded calls reach the caller as they are.
py::object harness(const char* name) { return py::module_::import("vesk_runtime.benchmarks").attr(name); }

void bind(py::module_& root) {
  // VeskRuntime has to be reachable on the runtime submodule by now; a failed lookup raises here
  // and none of the methods are attached.
  py::object cls = submodule(root, "runtime").attr("VeskRuntime");
  // Sets the function on the class itself. Each one is built with py::is_method(cls), which makes
  // the host bind the instance as the first argument; a plain built-in function set on a class
  // would not receive self.
  auto method = [&](const char* name, py::cpp_function fn) { py::setattr(cls, name, fn); };
  method("run_benchmark_suite",
         py::cpp_function(
             [](py::object self, py::object suite, py::object tokenizer, py::object min_token_savings, py::object persist,
                py::object include_machine_text, py::object bundle_path, py::object holdout) {
               // The runtime goes first by position and the rest by keyword, so the harness may
               // reorder those parameters but not rename them.
               return harness("run_benchmark_suite")(self, py::arg("suite") = suite, py::arg("tokenizer") = tokenizer,
                                                     py::arg("min_token_savings") = min_token_savings,
                                                     py::arg("persist") = persist,
                                                     py::arg("include_machine_text") = include_machine_text,
                                                     py::arg("bundle_path") = bundle_path, py::arg("holdout") = holdout);
             },
             py::name("run_benchmark_suite"), py::is_method(cls), py::arg("suite") = "all", py::arg("tokenizer") = "auto",
             py::arg("min_token_savings") = 0.3, py::arg("persist") = false, py::arg("include_machine_text") = false,
             py::arg("bundle_path") = py::none(), py::arg("holdout") = false,
             "Runs the benchmark suite on this runtime and returns the VESK-BENCH/1 report."));
  method("run_retrieval_benchmark",
         py::cpp_function(
             [](py::object self) {
               // The retrieval evaluation lives in vesk_runtime.evals, looked up when called.
               py::object evals;
               // Only an import failure is absorbed, which leaves evals as a null object for the
               // test below. Any other error raised while the module loads, such as a syntax
               // error, is rethrown.
               try {
                 evals = py::module_::import("vesk_runtime.evals");
               } catch (py::error_already_set& e) {
                 if (!e.matches(PyExc_ImportError)) throw;
               }
               // The null test must come first, because hasattr needs a real object. A module that
               // fails to import and one that lacks the function both end in the same
               // NotImplementedError.
               if (!evals || !py::hasattr(evals, "run_retrieval_benchmark")) {
                 throw vesk::py::NotImplementedError("Retrieval evaluation is not available: run_retrieval_benchmark");
               }
               // The embedding model is read from the runtime at each call, so a model assigned
               // later is the one evaluated.
               return evals.attr("run_retrieval_benchmark")(py::arg("embedding_model") = self.attr("embedding_model"));
             },
             py::name("run_retrieval_benchmark"), py::is_method(cls),
             "Runs the retrieval evaluation on its default fixtures with this runtime's embedding model."));
  // The runtime is accepted but unused, so the result does not depend on which instance makes the
  // call.
  method("verify_benchmark_bundle",
         py::cpp_function([](py::object, py::object bundle) { return harness("verify_benchmark_bundle")(bundle); },
                          py::name("verify_benchmark_bundle"), py::is_method(cls), py::arg("bundle")));
  method("diff_benchmark_runs",
         py::cpp_function([](py::object, py::object a, py::object b) { return harness("diff_benchmark_runs")(a, b); },
                          py::name("diff_benchmark_runs"), py::is_method(cls), py::arg("run_a"), py::arg("run_b")));
  method("evaluate_benchmark_gate",
         py::cpp_function(
             [](py::object, py::object bundle, py::object baseline, py::object policy) {
               // An omitted baseline or policy is passed on explicitly as None, so any default the
               // harness declares for them does not apply.
               return harness("evaluate_benchmark_gate")(bundle, py::arg("baseline") = baseline, py::arg("policy") = policy);
             },
             py::name("evaluate_benchmark_gate"), py::is_method(cls), py::arg("bundle"), py::arg("baseline") = py::none(),
             py::arg("policy") = py::none()));
  method("write_benchmark_run",
         py::cpp_function([](py::object self, py::object report) { return self.attr("store").attr("write_benchmark_run")(report); },
                          py::name("write_benchmark_run"), py::is_method(cls), py::arg("report"),
                          "Stores a VESK-BENCH/1 report in this runtime's store; returns the run id."));
  method("read_benchmark_run",
         py::cpp_function([](py::object self, py::object run_id) { return self.attr("store").attr("read_benchmark_run")(run_id); },
                          py::name("read_benchmark_run"), py::is_method(cls), py::arg("run_id")));
  // The limit is forwarded without a check here; 10 applies only when the caller gives none.
  method("list_benchmark_runs",
         py::cpp_function(
             [](py::object self, py::object limit) {
               return self.attr("store").attr("list_benchmark_runs")(py::arg("limit") = limit);
             },
             py::name("list_benchmark_runs"), py::is_method(cls), py::arg("limit") = 10));
}

VESK_BINDING("benchmarks", bind);

}  // namespace
}  // namespace vesk::binding::benchmarks
