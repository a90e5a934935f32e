// vesk_runtime.benchmarks: the benchmark harness on host values. Reports,
// gate results and diffs cross as new dicts; paths as pathlib.Path values.
// The fixture layout follows the extension's own file: the repository root
// is the parent of the directory that holds it, symbolic links resolved.
#include <pybind11/stl.h>

#include "binding/benchmarks/benchmarks.hpp"
#include "binding/bind_runtime.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/runtime.hpp"

namespace vesk::binding::benchmarks {

namespace b = vesk::benchmarks;
using vesk::py::Value;

namespace {

// Releases the GIL for the length of f and has it back before the caller sees the result, also
// when f throws. f may use only C++ values, so host arguments are converted before the call and
// the result after it, as in to_python(nogil(...)).
template <class F>
auto nogil(F&& f) {
  py::gil_scoped_release release;
  return f();
}

// Follows Python truth: 0, "" and None are false, a non-empty str is true. The -1 of a failed test
// is turned into the pending Python exception.
bool truth(py::handle obj) {
  const int v = PyObject_IsTrue(obj.ptr());
  if (v < 0) throw py::error_already_set();
  return v == 1;
}

// No conversion through str(): anything but a str is a TypeError that names the argument, so a
// number passed as suite is refused at the boundary. Call sites that want a lenient reading use
// py::str themselves, as for case_id.
std::string text_arg(const char* what, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) throw vesk::py::TypeError(std::string(what) + " must be a string, not " + py_type_name(obj));
  return str_to_utf8(obj);
}

// The core runtime behind a host VeskRuntime (TypeError for anything else).
std::shared_ptr<vesk::runtime::VeskRuntime> core_runtime(py::handle runtime) {
  auto core = vesk::binding::runtime::runtime_from_python(runtime);
  if (!core) throw vesk::py::TypeError("runtime must be a VeskRuntime, not " + py_type_name(runtime));
  return core;
}

// PyFloat_AsDouble returns -1.0 both for the number -1.0 and for a failure, so only a pending
// exception tells them apart. A real -1.0 passes, an int is widened, and a str raises Python's own
// TypeError.
double float_arg(const char* what, py::handle obj) {
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  (void)what;
  return v;
}

// The folder of the data files the benchmarks read (fixtures, the demo
// input, the gold fixtures): vesk_runtime_data/ beside this extension's
// file, resolved.
std::string data_root() {
  const std::string file = extension_file();
  // Links are resolved before the parent is taken: for a link site/ext.so to build/ext.so the data
  // folder is build/vesk_runtime_data, not the one beside the link. With no known extension file
  // the folder is relative to the current directory.
  const std::string dir = file.empty() ? std::string(".") : vesk::py::path_parent(vesk::py::resolve_path(file));
  return vesk::py::path_join(dir, "vesk_runtime_data");
}

py::object path_value(const std::string& p) { return py::module_::import("pathlib").attr("Path")(utf8_to_str(p)); }

// Returns a tuple, so host code cannot alter the published name lists in place.
py::object strings(const std::vector<std::string>& names) {
  py::list out;
  for (const auto& n : names) out.append(utf8_to_str(n));
  return py::tuple(out);
}

// The host's platform line and the presence of the optional packages,
// probed by name without importing them.
std::pair<std::string, Value> host_description() {
  std::string platform = str_to_utf8(py::module_::import("platform").attr("platform")());
  Value deps = Value::object();
  // find_spec returns None for a package that is not installed, and raises ValueError when a
  // loaded module has no spec. Both count as absent, so a strange installation cannot stop a
  // benchmark run.
  py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
  for (const char* name : {"rich", "chromadb", "tiktoken"}) {
    bool present = false;
    try {
      present = !find_spec(name).is_none();
    } catch (py::error_already_set&) {
      present = false;
    }
    deps[name] = present;
  }
  return {platform, deps};
}

}  // namespace

// Decides between file and data for every report argument. str and bytes always count as paths, so
// JSON text handed over as a str is looked up as a file name and not parsed; a dict has no
// __fspath__ and counts as data.
bool is_path_like(py::handle obj) {
  return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || py::hasattr(obj, "__fspath__");
}

std::string fspath(py::handle obj) {
  py::object os = py::module_::import("os");
  py::object fs = os.attr("fspath")(obj);
  if (PyBytes_Check(fs.ptr())) return py::cast<std::string>(fs);
  return py::cast<std::string>(os.attr("fsencode")(fs));
}

// Must run with the GIL held. What it returns is a C++ value, made from the path bytes or the
// converted mapping, so the callers can release the GIL afterwards.
b::ReportSource report_source(py::handle obj) {
  if (is_path_like(obj)) return b::ReportSource::at(fspath(obj));
  return b::ReportSource::of(from_python(obj));
}

// Only None means "not given"; an empty mapping is still a source and reaches the core as one.
std::optional<b::ReportSource> optional_source(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return report_source(obj);
}

// Works in three steps: check and convert each argument, describe the host, then run without the
// GIL. A wrong argument therefore raises before any family has started.
py::object run_suite(py::handle runtime, py::handle suite, py::handle tokenizer, py::handle min_token_savings,
                     py::handle persist, py::handle include_machine_text, py::handle bundle_path, py::handle holdout) {
  auto core = vesk::binding::runtime::runtime_from_python(runtime);
  if (!core) throw vesk::py::TypeError("runtime must be a VeskRuntime, not " + py_type_name(runtime));
  b::SuiteOptions o;
  o.suite = text_arg("suite", suite);
  o.tokenizer = text_arg("tokenizer", tokenizer);
  o.min_token_savings = float_arg("min_token_savings", min_token_savings);
  o.persist = truth(persist);
  o.include_machine_text = truth(include_machine_text);
  // Without a path the field keeps the default of SuiteOptions.
  if (!bundle_path.is_none()) o.bundle_path = fspath(bundle_path);
  o.holdout = truth(holdout);
  // Gathered here and handed over as plain data, because it imports Python modules and so has to
  // happen before the GIL is released.
  auto [platform, deps] = host_description();
  o.platform = platform;
  o.dependencies = deps;
  // Other Python threads can go on during the run. A family registered from host code takes the
  // GIL back inside its own runner, and to_python runs once nogil has returned it.
  return to_python(nogil([&] { return b::run_benchmark_suite(*core, o); }));
}

namespace {

void bind(py::module_& root) {
  // Comes first because the path constants below are read from this layout through `p`. The root
  // handed over is the vesk_runtime_data folder itself.
  b::set_benchmark_paths(b::paths_for_root(data_root()));
  // Done while the module loads, so a suite can run without any registration by the host, and a
  // host runner registered later takes the place of the built-in one.
  b::register_builtin_families();
  const b::BenchmarkPaths& p = b::benchmark_paths();
  auto mod = submodule(root, "benchmarks");
  mod.attr("BENCHMARK_VERSION") = utf8_to_str(std::string(b::BENCHMARK_VERSION));
  mod.attr("BENCHMARK_GATE_VERSION") = utf8_to_str(std::string(b::BENCHMARK_GATE_VERSION));
  mod.attr("BENCHMARK_SUITES") = strings(b::BENCHMARK_SUITES);
  mod.attr("HOLDOUT_BENCHMARK_SUITES") = strings(b::HOLDOUT_BENCHMARK_SUITES);
  // Converted once at load, so each look-up of the attribute yields the same Python object.
  mod.attr("DEFAULT_BENCHMARK_GATE_POLICY") = to_python(b::default_gate_policy());
  // The paths as pathlib.Path values, made on first look-up from the paths
  // the package was imported with.
  const std::pair<const char*, std::string> paths[] = {
      {"BENCHMARK_ROOT", p.benchmark_root},
      {"FIXTURE_ROOT", p.fixture_root},
      {"HOLDOUT_FIXTURE_ROOT", p.holdout_fixture_root},
      {"HOLDOUT_RUN_ROOT", p.holdout_run_root},
      {"LOSSLESS_FIXTURE_PATH", p.lossless_fixture},
      {"READABLE_FIXTURE_PATH", p.readable_fixture},
      {"SURFACE_FIXTURE_PATH", p.surface_fixture},
      {"LONG_CONTEXT_FIXTURE_PATH", p.long_context_fixture},
      {"AGENT_TASK_FIXTURE_PATH", p.agent_task_fixture},
      {"RETRIEVAL_FIXTURE_PATH", p.retrieval_fixture},
      {"LOSSLESS_DEMO_PATH", p.lossless_demo},
  };
  for (const auto& [name, value] : paths) {
    // The init-capture copies the string, as the array is local to bind and gone when the
    // attribute is first looked up; `name` points to a literal and needs no copy. These constants
    // therefore keep the paths set at load, while the family runners read benchmark_paths() anew
    // on every call.
    lazy_attr(mod, name, [value = value]() { return path_value(value); });
  }

  // statistics
  mod.def("_numeric_metric", [](py::handle v) -> py::object {
    // An empty optional means the value does not count as a number and becomes None, which keeps
    // it apart from a metric of 0.0.
    auto n = b::_numeric_metric(from_python(v));
    return n ? py::object(py::float_(*n)) : py::object(py::none());
  }, py::arg("value"));
  mod.def("_ratio", [](double n, double d) { return b::_ratio(n, d); }, py::arg("numerator"), py::arg("denominator"));
  // The iterable is made into a list first, so tuples, sets and generators work as well; a
  // generator is used up by the call.
  mod.def("_average", [](py::handle values) { return b::_average(from_python(py::list(py::reinterpret_borrow<py::iterable>(values)))); },
          py::arg("values"));
  mod.def("_percentile", [](py::handle values, double percentile) {
    return b::_percentile(from_python(py::list(py::reinterpret_borrow<py::iterable>(values))), percentile);
  }, py::arg("values"), py::arg("percentile"));
  mod.def("_savings_ratio", [](double o, double c) { return b::_savings_ratio(o, c); }, py::arg("original"), py::arg("compressed"));
  mod.def("_log2", [](double v) { return b::_log2(v); }, py::arg("value"));
  // Here the pybind11/stl.h conversion builds the vectors, and it refuses a lone str, which would
  // otherwise count as a list of characters.
  mod.def("_ndcg_at_k", [](const std::vector<std::string>& ranked, const std::vector<std::string>& expected) {
    return b::_ndcg_at_k(ranked, expected);
  }, py::arg("ranked_ids"), py::arg("expected_ids"));

  // hashing and references
  mod.def("_hash_payload", [](py::handle payload, const std::string& key) {
    return utf8_to_str(b::_hash_payload(from_python(payload), key));
  }, py::arg("payload"), py::arg("ignore_key"));
  // The stamped case is the return value. Nothing is written back to the argument, so a caller
  // that ignores the result has no stamp.
  mod.def("_stamp_case_hash", [](py::handle c) { return to_python(b::_stamp_case_hash(from_python(c))); }, py::arg("case"));
  mod.def("_case_ref", [](py::handle c) { return to_python(b::_case_ref(from_python(c))); }, py::arg("case"));
  mod.def("_run_ref", [](py::handle p) { return to_python(b::_run_ref(from_python(p))); }, py::arg("payload"));

  // fixtures
  mod.def("_validate_suite_name", [](py::handle s) { return utf8_to_str(b::_validate_suite_name(text_arg("suite", s))); },
          py::arg("suite"));
  // Family and fixture paths leave as pathlib.Path values, and the holdout flag picks which
  // fixture set is meant.
  mod.def("_fixture_for_family", [](py::handle f, py::handle holdout) {
    return path_value(b::_fixture_for_family(text_arg("family", f), truth(holdout)));
  }, py::arg("family"), py::arg("holdout"));
  mod.def("_holdout_fixture_path", [](py::handle p) { return path_value(b::_holdout_fixture_path(fspath(p))); },
          py::arg("public_path"));
  // The fallback is used only when the file is missing and require_exists is false. In the other
  // cases the core is called, and a missing but required file is left for it to deal with.
  mod.def("_load_json_fixture", [](py::handle path, py::object fallback, py::handle require_exists) -> py::object {
    const std::string p = fspath(path);
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as missing.
    // The fallback skips the conversion to a core value and back, so the caller gets the same
    // object, even one that has no core form.
    if (!std::filesystem::exists(p, ec) && !truth(require_exists)) return fallback;  // the fallback object itself
    // The empty array only fills the core's fallback parameter; the host's own fallback has been
    // dealt with above.
    return to_python(b::_load_json_fixture(p, Value::array(), truth(require_exists)));
  }, py::arg("path"), py::arg("fallback"), py::arg("require_exists") = false);
  mod.def("_load_fixture_cases", [](py::handle path, py::object fallback, py::handle require_exists) -> py::object {
    const std::string p = fspath(path);
    std::error_code ec;
    // Same rule as in _load_json_fixture: the host's object is returned untouched when an optional
    // file is missing.
    if (!std::filesystem::exists(p, ec) && !truth(require_exists)) return fallback;
    return to_python(b::_load_fixture_cases(p, Value::array(), truth(require_exists)));
  }, py::arg("path"), py::arg("fallback"), py::arg("require_exists") = false);
  mod.def("_load_benchmark_payload", [](py::handle source) -> py::object {
    // A shallow copy: the caller may add or replace top-level keys without changing the source,
    // but nested dicts and lists are still shared with it.
    if (PyDict_Check(source.ptr())) return py::reinterpret_steal<py::object>(PyDict_Copy(source.ptr()));
    // What is neither dict nor path goes to the core as a converted value, and the core decides
    // about it.
    if (!is_path_like(source)) return to_python(b::_load_benchmark_payload(from_python(source)));
    const std::string path = fspath(source);
    std::error_code ec;
    // Tested here so that the message shows the source as the host wrote it, through str(), and
    // not its file-system bytes.
    if (!std::filesystem::exists(path, ec)) throw vesk::py::ValueError("Benchmark bundle not found: " + str_to_utf8(py::str(source)));
    return to_python(b::_load_benchmark_payload_path(path));
  }, py::arg("source"));
  mod.def("_dataset_manifest", [](py::handle holdout) { return to_python(b::_dataset_manifest(truth(holdout))); },
          py::arg("holdout") = false);

  // stamps
  mod.def("_utc_now", [] { return utf8_to_str(b::_utc_now()); });
  mod.def("_git_sha", [] () -> py::object {
    // Only the look-up runs without the GIL; the str or None is made after nogil has returned.
    auto sha = nogil([] { return b::_git_sha(); });
    return sha ? py::object(utf8_to_str(*sha)) : py::object(py::none());
  });
  mod.def("_cleanup_temp_db", [](py::handle p) { b::_cleanup_temp_db(fspath(p)); }, py::arg("base_path"));

  // advice and summary
  mod.def("_unique_actions", [](py::handle groups) {
    // Both levels become real lists before the conversion, so groups given as tuples or generators
    // work too: (("a",), ["b"]) reaches the core as [["a"], ["b"]].
    py::list all;
    for (py::handle g : py::reinterpret_borrow<py::iterable>(groups)) all.append(py::list(py::reinterpret_borrow<py::iterable>(g)));
    return to_python(b::_unique_actions(from_python(all)));
  }, py::arg("action_groups"));
  mod.def("_aggregate_family_actions", [](py::handle r) { return to_python(b::_aggregate_family_actions(from_python(r))); },
          py::arg("family_reports"));
  mod.def("_build_suite_summary", [](py::handle r) { return to_python(b::_build_suite_summary(from_python(r))); },
          py::arg("family_reports"));

  // checks and comparison
  mod.def("_gate_check", [](py::handle scope, py::handle metric, py::handle actual, py::handle rule, py::handle message) {
    // None leaves the message unset, while "" is passed on as a message that happens to be empty.
    std::optional<std::string> m;
    if (!message.is_none()) m = text_arg("message", message);
    return to_python(b::_gate_check(text_arg("scope", scope), text_arg("metric", metric), from_python(actual),
                                    from_python(rule), m));
  }, py::arg("scope"), py::arg("metric"), py::arg("actual"), py::arg("rule"), py::arg("message") = py::none());
  mod.def("_status_delta", [](py::handle l, py::handle r) { return utf8_to_str(b::_status_delta(from_python(l), from_python(r))); },
          py::arg("left"), py::arg("right"));
  mod.def("_lower_is_better", [](py::handle m) { return b::_lower_is_better(text_arg("metric", m)); }, py::arg("metric"));
  mod.def("_metric_delta", [](py::handle metric, py::handle l, py::handle r) -> py::object {
    // An empty optional becomes None, so "no difference can be given" stays distinct from a
    // difference of zero.
    auto d = b::_metric_delta(text_arg("metric", metric), from_python(l), from_python(r));
    return d ? to_python(*d) : py::object(py::none());
  }, py::arg("metric"), py::arg("left"), py::arg("right"));
  mod.def("_flatten_benchmark_cases", [](py::handle p) { return to_python(b::_flatten_benchmark_cases(from_python(p))); },
          py::arg("payload"));
  mod.def("_diff_case", [](py::handle l, py::handle r, py::handle key, py::handle type) {
    return to_python(b::_diff_case(from_python(l), from_python(r), text_arg("join_key", key), text_arg("join_type", type)));
  }, py::arg("left"), py::arg("right"), py::arg("join_key"), py::arg("join_type"));

  // verification, gate, diff
  mod.def("verify_benchmark_bundle", [](py::handle bundle) {
    // The source is built while the GIL is held; the lambda then refers only to this C++ local,
    // which outlives the call because nogil returns before the function does.
    auto src = report_source(bundle);
    return to_python(nogil([&] { return b::verify_benchmark_bundle(src); }));
  }, py::arg("bundle"));
  mod.def("diff_benchmark_runs", [](py::handle a, py::handle bb) {
    // Each side may be a path or a mapping independently, so a run in memory can be compared with
    // one on disk. The order of the arguments is kept: run_a is the left side.
    auto sa = report_source(a);
    auto sb = report_source(bb);
    return to_python(nogil([&] { return b::diff_benchmark_runs(sa, sb); }));
  }, py::arg("run_a"), py::arg("run_b"));
  mod.def("_load_gate_policy", [](py::handle source) { return to_python(b::_load_gate_policy(optional_source(source))); },
          py::arg("source"));
  mod.def("evaluate_benchmark_gate", [](py::handle bundle, py::handle baseline, py::handle policy) {
    // All three sources are converted before the GIL is released. A baseline or policy of None
    // reaches the core as an empty optional, not as an empty report.
    auto sb = report_source(bundle);
    auto sl = optional_source(baseline);
    auto sp = optional_source(policy);
    return to_python(nogil([&] { return b::evaluate_benchmark_gate(sb, sl, sp); }));
  }, py::arg("bundle"), py::arg("baseline") = py::none(), py::arg("policy") = py::none());

  // renderers
  mod.def("_render_key_metrics", [](py::handle name, py::handle summary) {
    return utf8_to_str(b::_render_key_metrics(text_arg("family_name", name), from_python(summary)));
  }, py::arg("family_name"), py::arg("summary"));
  mod.def("_status_marker", [](py::handle v) { return utf8_to_str(b::_status_marker(from_python(v))); }, py::arg("status_delta"));
  mod.def("render_benchmark_pretty", [](py::handle p) { return utf8_to_str(b::render_benchmark_pretty(from_python(p))); },
          py::arg("payload"));
  mod.def("render_benchmark_verification_pretty",
          [](py::handle p) { return utf8_to_str(b::render_benchmark_verification_pretty(from_python(p))); }, py::arg("payload"));
  mod.def("render_benchmark_gate_pretty", [](py::handle p) { return utf8_to_str(b::render_benchmark_gate_pretty(from_python(p))); },
          py::arg("payload"));
  mod.def("render_benchmark_diff_pretty", [](py::handle p) { return utf8_to_str(b::render_benchmark_diff_pretty(from_python(p))); },
          py::arg("payload"));

  // the suite
  mod.def("_selected_suites", [](py::handle suite, py::handle holdout) {
    py::list out;
    // Shows which families a suite name stands for without running them; the order is that of the
    // core's list.
    for (const auto& n : b::_selected_suites(text_arg("suite", suite), truth(holdout))) out.append(utf8_to_str(n));
    return out;
  }, py::arg("suite"), py::arg("holdout"));
  // The defaults exist only in this Python signature. C++ code that calls run_suite through the
  // header has to pass all eight arguments.
  mod.def("run_benchmark_suite", &run_suite, py::arg("runtime"), py::arg("suite") = "all", py::arg("tokenizer") = "auto",
          py::arg("min_token_savings") = 0.3, py::arg("persist") = false, py::arg("include_machine_text") = false,
          py::arg("bundle_path") = py::none(), py::arg("holdout") = false);
  mod.def("write_holdout_benchmark_bundle", [](py::handle payload, py::handle output_dir) {
    // Unset when the host gives no folder, which leaves the choice to the core. The path returned
    // is the only way the caller learns where the bundle went.
    std::optional<std::string> dir;
    if (!output_dir.is_none()) dir = fspath(output_dir);
    Value v = from_python(payload);
    return path_value(b::write_holdout_benchmark_bundle(v, dir));
  }, py::arg("payload"), py::arg("output_dir") = py::none());

  // the built-in families
  mod.def("_default_lossless_cases", [] { return to_python(b::_default_lossless_cases()); });
  mod.def("_default_readable_cases", [] { return to_python(b::_default_readable_cases()); });
  mod.def("_benchmark_terms", [](py::handle text) {
    py::list out;
    for (const auto& t : b::_benchmark_terms(text_arg("text", text))) out.append(utf8_to_str(t));
    return out;
  }, py::arg("text"));
  mod.def("_expected_query_text", [](py::handle query, py::handle quotes) {
    // source_quotes may be any iterable, while the query has to be a str.
    return utf8_to_str(b::_expected_query_text(text_arg("query", query), from_python(py::list(py::reinterpret_borrow<py::iterable>(quotes)))));
  }, py::arg("query"), py::arg("source_quotes"));
  mod.def("_hit_satisfies_expected", [](py::handle hit, py::handle expected) {
    return b::_hit_satisfies_expected(from_python(hit), text_arg("expected", expected));
  }, py::arg("hit"), py::arg("expected"));
  mod.def("_run_persistence_family", [](py::handle runtime, py::handle tokenizer) {
    auto core = core_runtime(runtime);
    // Only the tokenizer is filled in, just as family_kwargs sends nothing else for "persistence";
    // the other options keep their FamilyCall defaults.
    b::FamilyCall call;
    call.tokenizer = text_arg("tokenizer", tokenizer);
    return to_python(nogil([&] { return b::_run_persistence_family(*core, call); }));
  }, py::arg("runtime"), py::arg("tokenizer"));
  mod.def("_lossless_actions", [](py::handle result, py::handle case_id) {
    // Of the result only what the advice reads: the round trip, the target,
    // the winner's token counts (its savings) and the flags.
    vesk::lossless::LosslessBenchmarkResult r;
    // Read by attribute name, so any object with these attributes will do, not only the bound
    // result class. The fields not set here keep their defaults, so if _lossless_actions comes to
    // read another one, it has to be copied here as well.
    r.roundtrip_match = truth(result.attr("roundtrip_match"));
    r.target_token_savings = float_arg("target_token_savings", result.attr("target_token_savings"));
    const py::object artifact = result.attr("artifact");
    r.artifact.original_tokens = py::cast<std::int64_t>(artifact.attr("original_tokens"));
    // Both counts must be whole numbers that fit 64 bits; the cast raises otherwise.
    r.artifact.machine_tokens = py::cast<std::int64_t>(artifact.attr("machine_tokens"));
    for (py::handle flag : py::reinterpret_borrow<py::iterable>(result.attr("flags"))) r.flags.push_back(text_arg("flag", flag));
    // The id goes through str(), so one that is not a str is accepted.
    return to_python(b::_lossless_actions(r, str_to_utf8(py::str(case_id))));
  }, py::arg("result"), py::arg("case_id"));
  mod.def("_resolve_lossless_text", [](py::handle config) { return utf8_to_str(b::_resolve_lossless_text(from_python(config))); },
          py::arg("config"));
  mod.def("_run_lossless_family", [](py::handle runtime, py::handle tokenizer, py::handle min_token_savings,
                                     py::handle persist, py::handle include_machine_text, py::handle fixture_path,
                                     py::handle require_fixture) {
    auto core = core_runtime(runtime);
    // The one family here that takes every option, min_token_savings included. The keyword names
    // equal those family_kwargs produces for "lossless", so a host runner can pass its own
    // keywords straight on to this function.
    b::FamilyCall call;
    call.tokenizer = text_arg("tokenizer", tokenizer);
    call.min_token_savings = float_arg("min_token_savings", min_token_savings);
    call.persist = truth(persist);
    call.include_machine_text = truth(include_machine_text);
    // Read on each call, so the default follows the layout in use and not the
    // LOSSLESS_FIXTURE_PATH constant kept in the module.
    call.fixture_path = fixture_path.is_none() ? b::benchmark_paths().lossless_fixture : fspath(fixture_path);
    call.require_fixture = truth(require_fixture);
    return to_python(nogil([&] { return b::_run_lossless_family(*core, call); }));
  }, py::arg("runtime"), py::arg("tokenizer"), py::arg("min_token_savings"), py::arg("persist"),
     py::arg("include_machine_text"), py::arg("fixture_path") = py::none(), py::arg("require_fixture") = false);

  // the readable family and its checks
  mod.def("_read_rc1_text_direct", [](py::handle parsed) { return utf8_to_str(b::_read_rc1_text_direct(from_python(parsed))); },
          py::arg("parsed"));
  mod.def("_quote_span_records", [](py::handle text) { return to_python(b::_quote_span_records(text_arg("text", text))); },
          py::arg("text"));
  mod.def("_compressed_quote_records", [](py::handle parsed) { return to_python(b::_compressed_quote_records(from_python(parsed))); },
          py::arg("parsed"));
  mod.def("_readable_query_checks", [](py::handle machine_text, py::handle config, py::handle source_quotes) {
    // Text, config and quotes are all turned into C++ values first, as the checks then run without
    // the GIL.
    const std::string text = text_arg("machine_text", machine_text);
    const Value case_config = from_python(config);
    const Value quotes = from_python(py::list(py::reinterpret_borrow<py::iterable>(source_quotes)));
    return to_python(nogil([&] { return b::_readable_query_checks(text, case_config, quotes); }));
  }, py::arg("machine_text"), py::arg("config"), py::arg("source_quotes"));
  // The flags come in as handles and go through truth(), so a count or a list also serves as a
  // flag. Five values of one type follow each other, so the order of parameters, names and core
  // arguments has to agree.
  mod.def("_readable_flags", [](py::handle direct_text, py::handle rebuild, py::handle quote, py::handle query,
                                py::handle terms) {
    return to_python(b::_readable_flags(truth(direct_text), truth(rebuild), truth(quote), truth(query), truth(terms)));
  }, py::arg("direct_text_match"), py::arg("rebuild_match"), py::arg("direct_quote_match"),
     py::arg("direct_query_exactness"), py::arg("term_coverage"));
  mod.def("_readable_actions", [](py::handle case_id, py::handle direct_text, py::handle rebuild, py::handle quote,
                                  py::handle query, py::handle terms) {
    // Same five flags in the same order as _readable_flags, after the case id; change both
    // together.
    return to_python(b::_readable_actions(str_to_utf8(py::str(case_id)), truth(direct_text), truth(rebuild), truth(quote),
                                          truth(query), truth(terms)));
  }, py::arg("case_id"), py::arg("direct_text_match"), py::arg("rebuild_match"), py::arg("direct_quote_match"),
     py::arg("direct_query_exactness"), py::arg("term_coverage"));
  mod.def("_run_readable_family", [](py::handle runtime, py::handle tokenizer, py::handle persist,
                                     py::handle include_machine_text, py::handle fixture_path, py::handle require_fixture) {
    auto core = core_runtime(runtime);
    // min_token_savings is left at its default, and family_kwargs does not send it for "readable"
    // either.
    b::FamilyCall call;
    call.tokenizer = text_arg("tokenizer", tokenizer);
    call.persist = truth(persist);
    call.include_machine_text = truth(include_machine_text);
    call.fixture_path = fixture_path.is_none() ? b::benchmark_paths().readable_fixture : fspath(fixture_path);
    call.require_fixture = truth(require_fixture);
    // The core runtime and the filled call are locals of this function, so they stay valid for the
    // whole run without the GIL.
    return to_python(nogil([&] { return b::_run_readable_family(*core, call); }));
  }, py::arg("runtime"), py::arg("tokenizer"), py::arg("persist"), py::arg("include_machine_text"),
     py::arg("fixture_path") = py::none(), py::arg("require_fixture") = false);
}

// Adds this file's functions under the name the other benchmark binding files use as well. This
// bind is the one that sets the fixture layout and registers the built-in families, so those two
// steps belong here and not in the others.
VESK_BINDING("benchmarks", bind);

}  // namespace
}  // namespace vesk::binding::benchmarks
