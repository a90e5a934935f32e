// The suite runner: suite selection, the family registry it iterates, the
// VESK-BENCH/1 bundle (manifest, summary, families, improvement loop,
// bundle hash), the bundle file, the stored run, and holdout bundle files.
#include <sys/utsname.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/error_text.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/tokenization.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;
namespace fs = std::filesystem;

namespace {

// Function-local statics are built on first use, so a registration made during another source
// file's static initialisation finds the lock and the map ready.
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}

// Hands out the bare map; hold registry_lock() for as long as the reference is in use.
std::map<std::string, FamilyRunner>& registry() {
  static std::map<std::string, FamilyRunner> families;
  return families;
}
// The flag's value does not matter; it exists so that its initialiser runs when the library loads.
[[maybe_unused]] const bool kRegistryMade = vesk::fork::make_at_import<&registry>();

// Returns a copy so the runner is called after the lock is released. The mutex is not recursive,
// so a family that touched the registry while running would otherwise deadlock, and the copy stays
// valid if the name is unregistered meanwhile.
std::optional<FamilyRunner> runner_of(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry_lock());
  auto it = registry().find(name);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

bool in(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Joins system, release and machine, giving for example "Linux-6.1.0-x86_64".
std::string uname_platform() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine;
}

// The family table: which of the run's options reach each family.
FamilyCall call_for(const std::string& family, const SuiteOptions& o) {
  FamilyCall call;
  call.tokenizer = o.tokenizer;
  call.min_token_savings = o.min_token_savings;
  call.persist = o.persist;
  call.include_machine_text = o.include_machine_text;
  // The persistence family has no fixture, and asking _fixture_for_family for one would raise
  // KeyError. For the others the public path is looked up first and then mapped to its holdout
  // counterpart.
  if (family != "persistence") {
    const std::string path = _fixture_for_family(family, false);
    call.fixture_path = o.holdout ? _holdout_fixture_path(path) : path;
  }
  // With holdout set, "lossless" gets its holdout path and must find the file; "retrieval" gets
  // its holdout path too, but the flag stays false.
  call.require_fixture = o.holdout && family != "retrieval" && family != "embedding" && family != "persistence";
  return call;
}

// The run's own arguments, checked before any family runs: a bad one would
// otherwise turn every case of the families that use it into a FAIL record,
// or end the run halfway after earlier families had stored their artifacts.
void check_run_arguments(const SuiteOptions& o) {
  // The counter the families will resolve (a cached encoding): an unknown
  // name is the "Unsupported tokenizer: " error of the token counter.
  vesk::tokenization::resolve_token_counter(o.tokenizer);
}

// A family's answer must be a family report before it joins the bundle:
// verification, the gate and the diff read these members of it.
void check_family_report(const std::string& name, const Value& report) {
  // Always throws, so the code after each check may rely on what was checked, such as iterating
  // over cases.
  auto refuse = [&](const std::string& why) {
    throw py::TypeError("Benchmark family " + name + " did not return a family report: " + why);
  };
  if (!report.is_object()) refuse(std::string("got ") + py::type_name(report));
  auto summary = report.find("summary");
  if (summary == report.end() || !summary->is_object()) refuse("\"summary\" must be a mapping");
  auto cases = report.find("cases");
  if (cases == report.end() || !cases->is_array()) refuse("\"cases\" must be a list");
  for (const auto& c : *cases) {
    if (!c.is_object()) refuse(std::string("a case record is ") + py::type_name(c) + ", not a mapping");
  }
  // Advice is optional, but when present it must be a list.
  auto loop = report.find("improvement_loop");
  if (loop != report.end() && !loop->is_array()) refuse("\"improvement_loop\" must be a list");
}

// The prefix tells holdout runs from public ones by their id alone; the rest is the first 12 hex
// digits of a fresh UUID.
std::string run_id(bool holdout) { return std::string(holdout ? "bench-holdout:" : "bench:") + py::uuid4_hex().substr(0, 12); }

// Searching resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the search would find a match at every step.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// ---- the family registry ------------------------------------------------------

void register_family(const std::string& name, FamilyRunner runner) {
  // Runs before the lock is taken, so a refused name leaves the registry as it was.
  _validate_suite_name(name);
  std::lock_guard<std::mutex> lock(registry_lock());
  registry()[name] = std::move(runner);
}

// Removing a name that is not registered does nothing.
void unregister_family(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry_lock());
  registry().erase(name);
}

std::vector<std::string> registered_families() {
  std::lock_guard<std::mutex> lock(registry_lock());
  std::vector<std::string> out;
  // Walks the suite list rather than the map, whose own order is alphabetical.
  for (const auto& name : BENCHMARK_SUITES) {
    if (registry().count(name)) out.push_back(name);
  }
  return out;
}

// ---- the families' shared helpers --------------------------------------------

Value _failed_case(const std::string& case_id, const std::string& error_text) {
  // Has the members of an ordinary case record, with empty metrics, so the report code can treat
  // it like one. The stamp comes last because the hash covers every other member.
  Value c = Value::object();
  c["case_id"] = case_id;
  c["status"] = "FAIL";
  c["metrics"] = Value::object();
  Value trace = Value::object();
  trace["error"] = error_text;
  c["trace"] = trace;
  c["debug_flags"] = Value::array({"case_error"});
  c["improvement_loop"] = Value::array({case_id + ": fix the error that stopped the case: " + error_text});
  return _stamp_case_hash(c);
}

Value _run_case(const std::string& case_id, const std::function<Value()>& run) {
  // Anything not derived from std::exception passes through and ends the run.
  try {
    return run();
  } catch (const std::exception& e) {
    // The text the host prints for the error: a KeyError shows its key
    // quoted, a file error its errno and the path.
    return _failed_case(case_id, std::string(py::exception_class_name(e)) + ": " + py::exception_str(e));
  }
}

Value _family_report(const std::string& family, Value summary, const Value& cases) {
  Value stamped = Value::array();
  Value groups = Value::array();
  for (const auto& c : cases) {
    // A record that already has a hash is taken as it is and not hashed again, so a family that
    // stamps its own cases must do so after its last change to them.
    Value record = c.is_object() && c.contains("case_hash") ? c : _stamp_case_hash(c);
    auto loop = record.find("improvement_loop");
    // The advice is copied out before the record is moved on the next line, since `loop` points
    // into the record.
    groups.push_back(loop != record.end() ? *loop : Value::array());
    stamped.push_back(std::move(record));
  }
  Value report = Value::object();
  report["family"] = family;
  report["summary"] = std::move(summary);
  report["cases"] = std::move(stamped);
  report["improvement_loop"] = _unique_actions(groups);
  return report;
}

std::shared_ptr<vesk::runtime::VeskRuntime> _temporary_runtime(const std::string& db_path,
                                                               std::shared_ptr<vesk::models::EmbeddingModel> model) {
  vesk::runtime::RuntimeOptions options;
  options.store_path = db_path;
  // A null model selects the hash model here, so the options always carry an explicit one.
  options.embedding_model = model ? std::move(model) : std::make_shared<vesk::models::HashEmbeddingModel>();
  options.allow_pgvector_env = false;
  return std::make_shared<vesk::runtime::VeskRuntime>(options);
}

// ---- selection and the run ----------------------------------------------------

std::vector<std::string> _selected_suites(const std::string& suite, bool holdout) {
  // A public selection checks only the name. A holdout selection also requires the fixture file: a
  // suite named on its own is refused without it, while "all" skips such suites and fails only
  // when none is left.
  if (!holdout) {
    if (suite == "all") return BENCHMARK_SUITES;
    return {_validate_suite_name(suite)};
  }
  if (suite != "all") {
    _validate_suite_name(suite);
    if (!in(HOLDOUT_BENCHMARK_SUITES, suite)) throw py::ValueError("Benchmark suite does not have holdout fixtures: " + suite);
    const std::string path = _fixture_for_family(suite, true);
    if (!file_exists(path)) throw py::ValueError("Holdout fixture not found for " + suite + ": " + path);
    return {suite};
  }
  std::vector<std::string> out;
  for (const auto& name : HOLDOUT_BENCHMARK_SUITES) {
    if (file_exists(_fixture_for_family(name, true))) out.push_back(name);
  }
  if (out.empty()) throw py::ValueError("No holdout fixtures found under " + benchmark_paths().holdout_fixture_root);
  return out;
}

Value run_benchmark_suite(vesk::runtime::VeskRuntime& runtime, const SuiteOptions& o) {
  // Selection, availability and arguments are settled before the first family runs. After that, an
  // error that escapes a family ends the run, with no bundle written and no run stored.
  std::vector<std::string> selected = _selected_suites(o.suite, o.holdout);
  // "all" runs the families that are built; a family named on its own must be.
  if (o.suite == "all") {
    std::vector<std::string> built;
    for (const auto& name : selected) {
      if (runner_of(name)) built.push_back(name);
    }
    selected = std::move(built);
  } else if (!runner_of(selected.front())) {
    throw py::ValueError("Benchmark family is not available: " + selected.front());
  }
  check_run_arguments(o);
  const std::string id = run_id(o.holdout);
  Value families = Value::object();
  for (const auto& name : selected) {
    // Looked up afresh for each family, because the registry may have changed since the selection,
    // even through an earlier family.
    const auto runner = runner_of(name);
    if (!runner) throw py::ValueError("Benchmark family is not available: " + name);
    Value report = (*runner)(runtime, call_for(name, o));
    // Checked before joining the bundle, so the summary and advice builders below see only
    // well-formed reports.
    check_family_report(name, report);
    families[name] = std::move(report);
  }
  Value executed = Value::array();
  for (const auto& name : selected) executed.push_back(name);
  Value manifest = Value::object();
  manifest["version"] = std::string(BENCHMARK_VERSION);
  manifest["run_id"] = id;
  manifest["requested_suite"] = o.suite;
  manifest["executed_suites"] = executed;
  manifest["fixture_scope"] = o.holdout ? "holdout" : "public";
  manifest["publish_only"] = o.holdout;
  // Taken after the families have finished, so it marks the end of the run.
  manifest["created_at"] = _utc_now();
  const auto sha = _git_sha();
  manifest["git_sha"] = sha ? Value(*sha) : Value(nullptr);
  manifest["python"] = "3.12.13";
  manifest["platform"] = o.platform ? *o.platform : uname_platform();
  manifest["db_path"] = runtime.store()->path();
  manifest["tokenizer"] = o.tokenizer;
  // Only the recorded value is rounded: 0.12345678 is stored as 0.123457, while the families were
  // given the full value.
  manifest["min_token_savings"] = py::py_round(o.min_token_savings, 6);
  if (o.dependencies) {
    manifest["dependencies"] = *o.dependencies;
  } else {
    Value deps = Value::object();
    for (const char* name : {"rich", "chromadb", "tiktoken"}) deps[name] = false;
    manifest["dependencies"] = deps;
  }
  manifest["dataset_hashes"] = _dataset_manifest(o.holdout);
  Value report = Value::object();
  report["manifest"] = std::move(manifest);
  report["summary"] = _build_suite_summary(families);
  // Copied, not moved, because the advice on the next line still reads `families`.
  report["families"] = families;
  report["improvement_loop"] = _aggregate_family_actions(families);
  // Must stay the last change to the report: the hash covers every other top-level member, so
  // anything added afterwards would make verification fail.
  report["bundle_hash"] = _hash_payload(report, "bundle_hash");
  if (o.bundle_path) {
    const std::string text = _bundle_file_text(report);
    // Made absolute first, so a bare file name has the working directory as its parent. The
    // directory is not created; when it is missing, the error names the path the caller gave.
    const std::string parent = py::path_parent(py::abspath(*o.bundle_path));
    if (!fs::is_directory(parent)) py::raise_os_error(ENOENT, *o.bundle_path);
    py::write_file_atomic(*o.bundle_path, text, 0600);
  }
  // Stored after the bundle file, so a failed file write leaves no stored run behind.
  if (o.persist) runtime.store()->write_benchmark_run(report);
  return report;
}

std::string _bundle_file_text(const Value& payload) { return py::indent2_json(payload, false, true); }

std::string write_holdout_benchmark_bundle(const Value& payload, const std::optional<std::string>& output_dir) {
  Value manifest = Value::object();
  // A payload without a manifest keeps the empty mapping and is then refused below for its missing
  // scope.
  if (payload.is_object()) {
    auto it = payload.find("manifest");
    if (it != payload.end()) manifest = *it;
  }
  // Looks up the scope only in a mapping; the condition below tests the type again before it reads
  // through the iterator.
  auto scope = manifest.is_object() ? manifest.find("fixture_scope") : manifest.end();
  if (!manifest.is_object() || scope == manifest.end() || *scope != "holdout") {
    throw py::ValueError("write_holdout_benchmark_bundle only accepts holdout benchmark payloads");
  }
  auto rid = manifest.find("run_id");
  // A missing run id is replaced by a new one for the file name only; the payload is written as
  // given.
  std::string run_part = rid != manifest.end() ? py::py_str(*rid) : run_id(true);
  run_part = replace_all(run_part, ":", "_");
  auto created = manifest.find("created_at");
  std::string time_part = created != manifest.end() ? py::py_str(*created) : _utc_now();
  // The file name starts with the time and then the id: "2025-01-01T00:00:00+00:00" becomes
  // "20250101T000000+0000", and "bench-holdout:" followed by its digits becomes "bench-holdout_"
  // with the same digits.
  time_part = replace_all(replace_all(time_part, ":", ""), "-", "");
  const std::string dir = output_dir ? *output_dir : benchmark_paths().holdout_run_root;
  std::error_code ec;
  // Creates missing parent directories too, unlike the bundle path of a run; a directory that
  // already exists is no error.
  fs::create_directories(dir, ec);
  if (ec) py::raise_os_error(ec.value(), dir);
  const std::string path = py::path_join(dir, time_part + "_" + run_part + ".json");
  py::write_file_atomic(path, _bundle_file_text(payload), 0600);
  return path;
}

}  // namespace vesk::benchmarks
