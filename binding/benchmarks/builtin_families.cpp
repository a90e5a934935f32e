// The surface, retrieval, embedding, long-context and agent-task families
// and their case-level helpers on host values. The family runners take the
// host runtime and the options the suite runner routes to them, by name.
#include <pybind11/stl.h>

#include "binding/benchmarks/benchmarks.hpp"
#include "binding/bind_runtime.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::binding::benchmarks {
namespace {

namespace b = vesk::benchmarks;
using vesk::py::Value;

// Python truth rules, not a bool check: [] and None give false, the str "no" gives true.
// PyObject_IsTrue returns -1 with a Python exception set when an object's own __bool__ or __len__
// raises; that must be thrown on at once, or the -1 would be taken for an answer and the exception
// left pending.
bool truth(py::handle obj) {
  const int v = PyObject_IsTrue(obj.ptr());
  if (v < 0) throw py::error_already_set();
  return v == 1;
}

// runtime_from_python signals a foreign object with a null pointer, which becomes a TypeError
// here, so callers can dereference the result unchecked. They hold the shared_ptr for the length
// of the run.
std::shared_ptr<vesk::runtime::VeskRuntime> core_runtime(py::handle runtime) {
  auto core = vesk::binding::runtime::runtime_from_python(runtime);
  if (!core) throw vesk::py::TypeError("runtime must be a VeskRuntime, not " + py_type_name(runtime));
  return core;
}

// The given fixture path, else the family's default in the layout in use
// (read at call time: the layout is set when the module finishes loading).
using PathMember = std::string b::BenchmarkPaths::*;
// None alone selects the default; an empty str is a given path and stays empty. With
// &BenchmarkPaths::surface_fixture as fallback, None yields whatever surface_fixture holds at that
// moment.
std::string fixture_or(py::handle path, PathMember fallback) {
  return path.is_none() ? b::benchmark_paths().*fallback : fspath(path);
}

// The shared tail of the family runners below: the caller fills `call` from host values while it
// holds the GIL, and the family then runs on C++ data only. `family` must therefore not touch
// Python objects unless it takes the GIL back itself.
template <class F>
py::object run_family(py::handle runtime, const b::FamilyCall& call, F&& family) {
  // Resolved before the GIL is released, because it inspects a Python object.
  auto core = core_runtime(runtime);
  // Declared outside the inner block so that it outlives the release: the GIL is back when the
  // block ends, also when the family throws, and to_python needs it to build the dict.
  Value report;
  {
    py::gil_scoped_release release;
    report = family(*core, call);
  }
  return to_python(report);
}

// Takes whatever Python can iterate and raises for the rest; each item must be a str. A lone str
// is iterable too, so "ab" gives the two ids "a" and "b".
std::vector<std::string> strings_from(py::handle obj) {
  std::vector<std::string> out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) out.push_back(text_arg("expected id", item));
  return out;
}

// The one-letter parameters below are tied to their Python names by position alone: the first
// py::arg names the first parameter, and so on. Many neighbours share a type, so a swapped pair
// still compiles and only the results change. Keep the lambda, the py::arg list and the core call
// in the same order.
void bind(py::module_& root) {
  auto mod = submodule(root, "benchmarks");

  // surface
  mod.def("_default_surface_cases", [] { return to_python(b::_default_surface_cases()); });
  // The payload crosses as bytes, since it need not be valid UTF-8; only the format is turned into
  // a str.
  mod.def("_surface_case_payload", [](py::handle config) {
    auto [payload, format] = b::_surface_case_payload(from_python(config));
    return py::make_tuple(py::bytes(payload), utf8_to_str(format));
  }, py::arg("config"));
  mod.def("_surface_query_checks", [](py::handle surface_path, py::handle config, py::handle source_quotes) {
    // None and an empty list differ for the core: None leaves the optional unset, [] sets it to a
    // list without quotes. The py::list step lets a tuple or a generator stand in for a list.
    std::optional<Value> quotes;
    if (!source_quotes.is_none()) quotes = from_python(py::list(py::reinterpret_borrow<py::iterable>(source_quotes)));
    return to_python(b::_surface_query_checks(fspath(surface_path), from_python(config), quotes));
  }, py::arg("surface_path"), py::arg("config"), py::arg("source_quotes") = py::none());
  mod.def("_surface_stored_query_and_repair_checks", [](py::handle surface_store, py::handle artifact,
                                                         py::handle surface_path, py::handle source_sha256,
                                                         py::handle config, py::handle artifact_dir) {
    // Every host argument is converted before the release below, as reading Python objects without
    // the GIL is not allowed. The local shared_ptr holds the store while the checks run.
    auto store = py::cast<std::shared_ptr<vesk::storage::SQLiteStore>>(surface_store);
    const Value payload = from_python(artifact);
    const Value case_config = from_python(config);
    const std::string path = fspath(surface_path), dir = fspath(artifact_dir);
    const std::string sha = text_arg("source_sha256", source_sha256);
    Value out;
    {
      py::gil_scoped_release release;
      out = b::_surface_stored_query_and_repair_checks(*store, payload, path, sha, case_config, dir);
    }
    return to_python(out);
  }, py::arg("surface_store"), py::arg("artifact"), py::arg("surface_path"), py::kw_only(), py::arg("source_sha256"),
     py::arg("config"), py::arg("artifact_dir"));
  // Plain bool parameters are stricter than truth(): pybind11 refuses a str here with a TypeError
  // instead of taking it as true.
  mod.def("_surface_flags", [](bool a, bool c, bool d, bool e, bool f, bool g, bool h, bool i) {
    return to_python(b::_surface_flags(a, c, d, e, f, g, h, i));
  }, py::arg("surface_exact"), py::arg("payload_hash_match"), py::arg("verify_ok"), py::arg("direct_query_exactness"),
     py::arg("stored_lookup"), py::arg("stored_query_exactness"), py::arg("repair_ok"), py::arg("repair_query_exactness"));
  // The name goes through str(), so a case named by the number 7 is reported as "7" and not
  // refused.
  mod.def("_surface_actions", [](py::handle name, bool a, bool c, bool d, bool e, bool f, bool g, bool h, bool i) {
    return to_python(b::_surface_actions(str_to_utf8(py::str(name)), a, c, d, e, f, g, h, i));
  }, py::arg("case_name"), py::arg("surface_exact"), py::arg("payload_hash_match"), py::arg("verify_ok"),
     py::arg("direct_query_exactness"), py::arg("stored_lookup"), py::arg("stored_query_exactness"), py::arg("repair_ok"),
     py::arg("repair_query_exactness"));
  mod.def("_run_surface_family", [](py::handle runtime, py::handle persist, py::handle include_payload, py::handle fixture_path,
                                     py::handle require_fixture) {
    b::FamilyCall call;
    call.persist = truth(persist);
    // The option is called include_payload on the host side but travels in the
    // include_machine_text field; family_kwargs in families.cpp maps it back for a runner written
    // in Python.
    call.include_machine_text = truth(include_payload);
    call.fixture_path = fixture_or(fixture_path, &b::BenchmarkPaths::surface_fixture);
    call.require_fixture = truth(require_fixture);
    return run_family(runtime, call, b::_run_surface_family);
  }, py::arg("runtime"), py::arg("persist"), py::arg("include_payload"), py::arg("fixture_path") = py::none(),
     py::arg("require_fixture") = false);

  // retrieval and embedding
  mod.def("_retrieval_flags", [](py::handle f) { return to_python(b::_retrieval_flags(from_python(f))); }, py::arg("fixture"));
  mod.def("_retrieval_actions", [](py::handle f) { return to_python(b::_retrieval_actions(from_python(f))); }, py::arg("fixture"));
  mod.def("_embedding_actions", [](py::handle top, py::handle expected, double margin) {
    // Stays unset when the host passes None, that is, when there is no top record; any other value
    // must be a str.
    std::optional<std::string> id;
    if (!top.is_none()) id = text_arg("top_record_id", top);
    return to_python(b::_embedding_actions(id, strings_from(expected), margin));
  }, py::arg("top_record_id"), py::arg("expected_ids"), py::arg("margin"));
  // Two functions with one signature, differing in name and runner. The flag is captured by value
  // because the lambda lives on in the module after the loop has ended.
  for (const char* family : {"retrieval", "embedding"}) {
    const bool retrieval = std::string(family) == "retrieval";
    mod.def(retrieval ? "_run_retrieval_family" : "_run_embedding_family", [retrieval](py::handle runtime, py::handle fixture_path) {
      b::FamilyCall call;
      // Both families fall back to the same fixture, so a change of the retrieval default moves
      // the embedding family too.
      call.fixture_path = fixture_or(fixture_path, &b::BenchmarkPaths::retrieval_fixture);
      return run_family(runtime, call, retrieval ? b::_run_retrieval_family : b::_run_embedding_family);
    }, py::arg("runtime"), py::arg("fixture_path") = py::none());
  }

  // long context and agent tasks
  mod.def("_default_long_context_cases", [] { return to_python(b::_default_long_context_cases()); });
  mod.def("_build_long_context_dsl", [](py::handle config) { return utf8_to_str(b::_build_long_context_dsl(from_python(config))); },
          py::arg("config"));
  // Two counts of the same type follow the three flags: prompt_tokens comes first, records_tokens
  // second.
  mod.def("_long_context_flags", [](bool a, bool c, bool d, std::int64_t e, std::int64_t f) {
    return to_python(b::_long_context_flags(a, c, d, e, f));
  }, py::arg("expected_hit"), py::arg("prompt_contains"), py::arg("summary_contains"), py::arg("prompt_tokens"),
     py::arg("records_tokens"));
  mod.def("_long_context_actions", [](bool a, bool c, bool d, std::int64_t e, std::int64_t f) {
    return to_python(b::_long_context_actions(a, c, d, e, f));
  }, py::arg("expected_hit"), py::arg("prompt_contains"), py::arg("summary_contains"), py::arg("prompt_tokens"),
     py::arg("records_tokens"));
  mod.def("_default_agent_task_cases", [] { return to_python(b::_default_agent_task_cases()); });
  mod.def("_agent_task_flags", [](bool a, bool c, bool d, bool e, bool f, std::int64_t g, std::int64_t h) {
    return to_python(b::_agent_task_flags(a, c, d, e, f, g, h));
  }, py::arg("expected_hit"), py::arg("prompt_contains"), py::arg("summary_contains"), py::arg("evidence_contains"),
     py::arg("records_contain"), py::arg("prompt_tokens"), py::arg("records_tokens"));
  mod.def("_agent_task_actions", [](bool a, bool c, bool d, bool e, bool f, std::int64_t g, std::int64_t h, double s) {
    return to_python(b::_agent_task_actions(a, c, d, e, f, g, h, s));
  }, py::arg("expected_hit"), py::arg("prompt_contains"), py::arg("summary_contains"), py::arg("evidence_contains"),
     py::arg("records_contain"), py::arg("prompt_tokens"), py::arg("records_tokens"), py::arg("prompt_lossless_savings"));
  for (const char* family : {"long_context", "agent_tasks"}) {
    const bool long_context = std::string(family) == "long_context";
    // A pointer to the member, not the path itself: the lambda captures which field to read, and
    // fixture_or reads it on each call.
    const PathMember fallback =
        long_context ? &b::BenchmarkPaths::long_context_fixture : &b::BenchmarkPaths::agent_task_fixture;
    mod.def(long_context ? "_run_long_context_family" : "_run_agent_task_family",
            [fallback, long_context](py::handle runtime, py::handle tokenizer, py::handle persist, py::handle fixture_path,
                                     py::handle require_fixture) {
              // These options match what family_kwargs sends for "long_context" and "agent_tasks".
              // Keep the two in step, or a runner called by name gets a keyword it does not know.
              b::FamilyCall call;
              call.tokenizer = text_arg("tokenizer", tokenizer);
              call.persist = truth(persist);
              call.fixture_path = fixture_or(fixture_path, fallback);
              call.require_fixture = truth(require_fixture);
              return run_family(runtime, call, long_context ? b::_run_long_context_family : b::_run_agent_task_family);
            },
            py::arg("runtime"), py::arg("tokenizer"), py::arg("persist"), py::arg("fixture_path") = py::none(),
            py::arg("require_fixture") = false);
  }
}

// The other benchmark binding files register their own bind under this same name, so function
// names have to stay distinct across them: pybind11 adds a second def of a name as an overload and
// does not replace the first.
VESK_BINDING("benchmarks", bind);

}  // namespace
}  // namespace vesk::binding::benchmarks
