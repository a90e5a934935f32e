// The fixture layout, suite names, fixture and report loading, and the
// dataset manifest of hashed fixture files that every report records.
#include <filesystem>
#include <mutex>
#include <optional>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;
namespace fs = std::filesystem;

// Works out where the benchmark inputs live, loads and checks them, and hashes them for the
// record. One stored BenchmarkPaths, reached under paths_lock, feeds the lookups; a holdout path
// is derived from its public one by changing the folder and keeping the file name. The loaders
// test for the file first, then check its bytes as strict UTF-8 and parse them as JSON. Lookups
// use whatever paths are set at that moment, so set_benchmark_paths has to run before the fixtures
// it should affect are asked for.
const std::vector<std::string> BENCHMARK_SUITES = {"lossless",  "readable",     "surface",     "retrieval",
                                                   "embedding", "long_context", "persistence", "agent_tasks"};
// Leaves out "persistence": _fixture_for_family has no file for that family, so there is no public
// path to derive a holdout path from.
const std::vector<std::string> HOLDOUT_BENCHMARK_SUITES = {"lossless",  "readable",     "surface",    "retrieval",
                                                           "embedding", "long_context", "agent_tasks"};

namespace {

// std::mutex has a constexpr constructor, so this static is constant-initialised and can be locked
// even by code that runs before main.
std::mutex& paths_lock() {
  static std::mutex m;
  return m;
}

// The paths in use, read from the working folder the first time they are
// asked for (under paths_lock). A constant-initialised optional, so that no
// guarded static is made on that first use.
std::optional<BenchmarkPaths> g_current_paths;

// Call only with paths_lock held: the emptiness test and the fill are two steps, and two threads
// could otherwise both fill the optional.
BenchmarkPaths& current_paths() {
  if (!g_current_paths) g_current_paths = paths_for_root(".");
  return *g_current_paths;
}

bool exists(const std::string& path) {
  // The error_code overload reports a failed lookup as false instead of throwing, so a path that
  // cannot be examined counts as missing.
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// The file as text: strict UTF-8 (the decoder's ValueError otherwise).
std::string read_utf8(const std::string& path, bool skip_bom) {
  std::string bytes = py::read_file_bytes(path);
  // Drops a leading UTF-8 byte order mark. It is valid UTF-8, so the strict check below would let
  // it through to the JSON parser.
  if (skip_bom && bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  // Called only for its exception; the decoded result is dropped and the original bytes are
  // returned.
  py::utf8::decode_strict(bytes);
  return bytes;
}

}  // namespace

BenchmarkPaths paths_for_root(std::string_view repository_root) {
  BenchmarkPaths p;
  // Resolved first because every other path is joined onto this one.
  p.repository_root = py::resolve_path(repository_root);
  p.benchmark_root = py::path_join(p.repository_root, "benchmarks");
  p.fixture_root = py::path_join(p.benchmark_root, "fixtures");
  p.holdout_fixture_root = py::path_join(p.fixture_root, "holdout");
  p.holdout_run_root = py::path_join(py::path_join(p.benchmark_root, "runs"), "holdout");
  p.lossless_fixture = py::path_join(p.fixture_root, "lossless_cases.json");
  p.readable_fixture = py::path_join(p.fixture_root, "readable_cases.json");
  p.surface_fixture = py::path_join(p.fixture_root, "surface_cases.json");
  p.long_context_fixture = py::path_join(p.fixture_root, "long_context_cases.json");
  p.agent_task_fixture = py::path_join(p.fixture_root, "agent_tasks.json");
  // The retrieval fixture sits under docs and the demo input under tools, so moving fixture_root
  // alone would not move either of them.
  p.retrieval_fixture = py::path_join(py::path_join(p.repository_root, "docs"), "retrieval_gold_fixtures.json");
  p.lossless_demo = py::path_join(py::path_join(p.repository_root, "tools"), "lossless_demo_input.txt");
  return p;
}

const BenchmarkPaths& benchmark_paths() {
  // The lock ends with this call, which lets _fixture_for_family go on to _holdout_fixture_path,
  // where the same non-recursive mutex is taken again.
  std::lock_guard<std::mutex> lock(paths_lock());
  return current_paths();
}

void set_benchmark_paths(BenchmarkPaths paths) {
  std::lock_guard<std::mutex> lock(paths_lock());
  current_paths() = std::move(paths);
}

std::string _validate_suite_name(const std::string& suite) {
  for (const auto& name : BENCHMARK_SUITES) {
    if (name == suite) return suite;
  }
  throw py::ValueError("Unsupported benchmark suite: " + suite);
}

std::string _holdout_fixture_path(std::string_view public_path) {
  // Only the file name survives, so docs/retrieval_gold_fixtures.json maps to
  // benchmarks/fixtures/holdout/retrieval_gold_fixtures.json. Public fixtures therefore need
  // distinct file names even when their folders differ.
  return py::path_join(benchmark_paths().holdout_fixture_root, py::path_name(public_path));
}

// retrieval and embedding share one file. "persistence" passes _validate_suite_name but has no
// branch here, so it ends in the KeyError.
std::string _fixture_for_family(const std::string& family, bool holdout) {
  const BenchmarkPaths& p = benchmark_paths();
  std::string path;
  if (family == "lossless") path = p.lossless_fixture;
  else if (family == "readable") path = p.readable_fixture;
  else if (family == "surface") path = p.surface_fixture;
  else if (family == "retrieval" || family == "embedding") path = p.retrieval_fixture;
  else if (family == "long_context") path = p.long_context_fixture;
  else if (family == "agent_tasks") path = p.agent_task_fixture;
  else throw py::KeyError(family);
  return holdout ? _holdout_fixture_path(path) : path;
}

std::string _fixture_scope(const std::string& path) {
  const std::string& root = benchmark_paths().holdout_fixture_root;
  // The holdout folder itself counts as public; only paths below it are holdout.
  return py::path_is_relative_to(path, root) && path != root ? "holdout" : "public";
}

void _require_holdout_cases(const std::string& path, std::size_t count) {
  // An empty public fixture is let through; the scope is judged from the path, not from a flag
  // given by the caller.
  if (count == 0 && _fixture_scope(path) == "holdout") throw py::ValueError("Benchmark fixture holds no cases: " + path);
}

Value _load_json_fixture(const std::string& path, const Value& fallback, bool require_exists) {
  if (!exists(path)) {
    if (require_exists) throw py::ValueError("Required benchmark fixture is missing: " + path);
    return fallback;
  }
  return py::json_loads(read_utf8(path, true));
}

Value _load_fixture_cases(const std::string& path, const Value& fallback, bool require_exists) {
  // Noted before loading so that a fallback can be told from file content: the fallback is
  // returned as given, without the shape checks below.
  const bool present = exists(path);
  Value cases = _load_json_fixture(path, fallback, require_exists);
  if (!present) return cases;
  if (!cases.is_array()) throw py::ValueError("Benchmark fixture must hold a list of cases: " + path);
  for (const auto& item : cases) {
    const bool named = item.is_object() && item.contains("name") && item.at("name").is_string();
    if (!named) throw py::ValueError("Benchmark fixture case must be an object with a text \"name\": " + path);
  }
  // A holdout run must measure its own cases: an empty holdout file is no
  // reason to fall back on anything.
  if (require_exists && cases.empty()) throw py::ValueError("Benchmark fixture holds no cases: " + path);
  return cases;
}

Value _load_benchmark_payload(const Value& source) {
  if (source.is_object()) return source;  // a one-level copy: values are copied, the caller's map is untouched
  // A string is taken as a path to a report, never as JSON text.
  if (source.is_string()) return _load_benchmark_payload_path(source.get<std::string>());
  throw py::TypeError(std::string("benchmark report must be a mapping or a path, not ") + py::type_name(source));
}

Value _load_benchmark_payload_path(const std::string& path) {
  if (!exists(path)) throw py::ValueError("Benchmark bundle not found: " + path);
  // Unlike fixtures, a report keeps any leading byte order mark in the text handed to the parser.
  return py::json_loads(read_utf8(path, false));
}

Value _dataset_manifest(bool holdout) {
  const BenchmarkPaths& p = benchmark_paths();
  const std::vector<std::string> publics = {p.lossless_fixture,     p.readable_fixture,   p.surface_fixture,
                                            p.long_context_fixture, p.agent_task_fixture, p.retrieval_fixture};
  std::vector<std::string> candidates = publics;
  // Added to candidates but not to publics, so the demo gets no holdout counterpart. That makes 7
  // candidates for a public run and 13 for a holdout run.
  candidates.push_back(p.lossless_demo);
  if (holdout) {
    for (const auto& path : publics) candidates.push_back(_holdout_fixture_path(path));
  }
  Value entries = Value::array();
  for (const auto& path : candidates) {
    // A missing file is left out without an error, so the manifest lists what was on disk, in the
    // fixed candidate order.
    if (!exists(path)) continue;
    Value entry = Value::object();
    entry["path"] = path;
    entry["scope"] = _fixture_scope(path);
    // Hashes the raw bytes, so a change of line endings or an added byte order mark alters the
    // hash even if the parsed cases stay equal.
    entry["sha256"] = py::sha256_hex(py::read_file_bytes(path));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vesk::benchmarks
