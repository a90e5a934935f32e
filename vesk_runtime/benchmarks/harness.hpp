// The benchmark harness: statistics, canonical case and bundle hashes,
// fixture files and the dataset manifest, run stamps, improvement advice,
// gate rule checks, case comparison, the suite summary, the suite runner
// with its family registry, bundle verification, the gate, the run diff and
// the plain-text renderers.
//
// Every operation works on JSON-shaped values (py::Value) and returns new
// values owned by the caller; nothing it is given is changed. Everything
// runs on the caller's thread; the only shared state is the family registry
// (guarded by a lock) and the path layout, set once when the host module
// loads.
//
// Errors are the system's Python-named classes: refusals are ValueError
// with the offending value after ": ", missing keys KeyError, values with
// no JSON form TypeError.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/value.hpp"

namespace vesk::runtime {
class VeskRuntime;
}
namespace vesk::models {
class EmbeddingModel;
}

namespace vesk::benchmarks {

using vesk::py::Value;

// ---- constants -------------------------------------------------------------

inline constexpr std::string_view BENCHMARK_VERSION = "VESK-BENCH/1";
inline constexpr std::string_view BENCHMARK_GATE_VERSION = "VESK-BENCH-GATE/1";
inline constexpr std::string_view BENCHMARK_DIFF_VERSION = "VESK-BENCH-DIFF/1";
// The time stamp of every record a benchmark compiles for itself (its
// `created_at` and `updated_at`, and its packs' `created_at`). Those records
// end up in the payloads the families measure (tokens, savings, surface
// bytes), so a wall-clock stamp would make two runs of unchanged code differ.
inline constexpr std::string_view BENCHMARK_RECORD_TIME = "2025-01-01T00:00:00+00:00";
extern const std::vector<std::string> BENCHMARK_SUITES;          // the eight families in run order
extern const std::vector<std::string> HOLDOUT_BENCHMARK_SUITES;  // all but "persistence"

// Where the fixture files and holdout bundles lie, all absolute.
struct BenchmarkPaths {
  std::string repository_root;
  std::string benchmark_root;        // root/benchmarks
  std::string fixture_root;          // benchmark_root/fixtures
  std::string holdout_fixture_root;  // fixture_root/holdout
  std::string holdout_run_root;      // benchmark_root/runs/holdout
  std::string lossless_fixture;
  std::string readable_fixture;
  std::string surface_fixture;
  std::string long_context_fixture;
  std::string agent_task_fixture;
  std::string retrieval_fixture;     // root/docs/retrieval_gold_fixtures.json
  std::string lossless_demo;         // root/tools/lossless_demo_input.txt
};

// The layout under a repository root (resolved to an absolute path; nothing
// is created or tested for existence).
BenchmarkPaths paths_for_root(std::string_view repository_root);
// The layout in use; the host module sets it once from its own location.
// Before that it is the layout under the current working directory.
const BenchmarkPaths& benchmark_paths();
void set_benchmark_paths(BenchmarkPaths paths);

// The default gate policy (a fresh value on every call; the shared default
// cannot be changed through it).
Value default_gate_policy();

// ---- statistics ------------------------------------------------------------

// A number of the benchmark documents: 1.0/0.0 for booleans, the value of an
// integer or float, nullopt for anything else.
std::optional<double> _numeric_metric(const Value& value);
// A number read from a result the benchmarks built themselves: as
// _numeric_metric, TypeError for anything else.
double _required_number(const Value& value);
// The member `key` of a mapping: KeyError when absent, TypeError when
// `mapping` is not one.
const Value& _required(const Value& mapping, const char* key);
double _ratio(double numerator, double denominator);
double _average(const Value& values);  // an array; non-numeric items skipped
double _average(const std::vector<double>& values);
// Nearest rank with ties to even, no interpolation. IndexError past the end.
double _percentile(const Value& values, double percentile);
double _savings_ratio(double original, double compressed);
double _log2(double value);  // ValueError("math domain error") for value <= 0
double _ndcg_at_k(const std::vector<std::string>& ranked_ids, const std::vector<std::string>& expected_ids);

// ---- hashing and references ------------------------------------------------

// SHA-256 hex of the canonical JSON of `payload` without its top-level
// member `ignore_key`. TypeError when `payload` is not a mapping.
std::string _hash_payload(const Value& payload, std::string_view ignore_key);
Value _stamp_case_hash(const Value& case_record);
Value _case_ref(const Value& case_record);
Value _run_ref(const Value& payload);

// ---- fixtures --------------------------------------------------------------

std::string _validate_suite_name(const std::string& suite);
std::string _fixture_for_family(const std::string& family, bool holdout);  // KeyError for others
std::string _holdout_fixture_path(std::string_view public_path);
// "holdout" for a path under the holdout fixture root, else "public".
std::string _fixture_scope(const std::string& path);
// A holdout gold-fixture file must hold cases of its own: ValueError
// "Benchmark fixture holds no cases: <path>" when `count` is 0 and the path
// lies under the holdout fixture root (a public file may fall back).
void _require_holdout_cases(const std::string& path, std::size_t count);
// The parsed fixture, or `fallback` when no file exists (ValueError with
// require_exists). A leading byte-order mark is skipped.
Value _load_json_fixture(const std::string& path, const Value& fallback, bool require_exists = false);
// The case list of a family's fixture: as _load_json_fixture, and then the
// file must hold an array of objects each with a text "name"; a required
// (holdout) file must hold at least one case.
Value _load_fixture_cases(const std::string& path, const Value& fallback, bool require_exists);
// A report: a mapping copied one level deep, or the JSON file at `path`.
Value _load_benchmark_payload(const Value& source);
Value _load_benchmark_payload_path(const std::string& path);
Value _dataset_manifest(bool holdout = false);

// ---- stamps ----------------------------------------------------------------

std::string _utc_now();
std::optional<std::string> _git_sha();
void _cleanup_temp_db(const std::string& base_path);

// ---- improvement advice ----------------------------------------------------

inline constexpr std::string_view RELEASE_GATE_ACTION =
    "Lossless and exact reconstruction gates must stay at 100% before release.";
Value _unique_actions(const Value& action_groups);  // an array of arrays
Value _aggregate_family_actions(const Value& family_reports);

// ---- summary ---------------------------------------------------------------

Value _build_suite_summary(const Value& family_reports);

// ---- gate rule checks and case comparison ------------------------------------

Value _gate_check(const std::string& scope, const std::string& metric, const Value& actual, const Value& rule,
                  const std::optional<std::string>& message = std::nullopt);
std::string _status_delta(const Value& left, const Value& right);
bool _lower_is_better(std::string_view metric);
std::optional<Value> _metric_delta(const std::string& metric, const Value& left, const Value& right);
Value _flatten_benchmark_cases(const Value& payload);
Value _diff_case(const Value& left, const Value& right, const std::string& join_key, const std::string& join_type);

// ---- verification, gate and diff ---------------------------------------------

// A report source: a mapping, or the path of a JSON file holding one.
struct ReportSource {
  std::optional<Value> mapping;
  std::string path;  // used when mapping is empty
  static ReportSource of(Value v) { return {std::move(v), {}}; }
  static ReportSource at(std::string p) { return {std::nullopt, std::move(p)}; }
};

Value verify_benchmark_bundle(const ReportSource& bundle);
Value diff_benchmark_runs(const ReportSource& run_a, const ReportSource& run_b);
// policy: none (the default), a mapping, or a file path (ReportSource form).
Value _load_gate_policy(const std::optional<ReportSource>& source);
Value evaluate_benchmark_gate(const ReportSource& bundle, const std::optional<ReportSource>& baseline = std::nullopt,
                              const std::optional<ReportSource>& policy = std::nullopt);

// ---- renderers ---------------------------------------------------------------

// Display (plain) and quoted forms of values in rendered texts.
std::string plain_form(const Value& v);
std::string quoted_form(const Value& v);
std::string _render_key_metrics(const std::string& family_name, const Value& summary);
std::string _status_marker(const Value& status_delta);
std::string render_benchmark_pretty(const Value& payload);
std::string render_benchmark_verification_pretty(const Value& payload);
std::string render_benchmark_gate_pretty(const Value& payload);
std::string render_benchmark_diff_pretty(const Value& payload);

// ---- families and the suite runner --------------------------------------------

// What the runner hands a family: the run's options as the family table
// routes them. `fixture_path` is empty for a family without a fixture.
struct FamilyCall {
  std::string tokenizer = "auto";
  double min_token_savings = 0.3;
  bool persist = false;
  bool include_machine_text = false;
  std::string fixture_path;
  bool require_fixture = false;
};

// A family runner returns its family report ("family", "summary", "cases",
// "improvement_loop"), its case records stamped.
using FamilyRunner = std::function<Value(vesk::runtime::VeskRuntime&, const FamilyCall&)>;

// The registry the runner iterates. A name must be one of BENCHMARK_SUITES
// (ValueError otherwise); registering a name again replaces its runner.
void register_family(const std::string& name, FamilyRunner runner);
void unregister_family(const std::string& name);
std::vector<std::string> registered_families();  // in BENCHMARK_SUITES order

// One case of a family, run so that an error of the case becomes a "FAIL"
// record holding the error's text, and the family goes on.
Value _failed_case(const std::string& case_id, const std::string& error_text);
Value _run_case(const std::string& case_id, const std::function<Value()>& run);
// A family report in the common shape: the cases stamped when they are not,
// the family's advice merged from its cases.
Value _family_report(const std::string& family, Value summary, const Value& cases);

// A runtime of its own for a family's temporary database: the given
// embedding model, else the hash model; the SQLite vector adapter. It never
// takes a vector store or an embedding provider from the environment, so a
// benchmark neither writes into a shared store nor calls a paid service.
std::shared_ptr<vesk::runtime::VeskRuntime> _temporary_runtime(
    const std::string& db_path, std::shared_ptr<vesk::models::EmbeddingModel> model = nullptr);

struct SuiteOptions {
  std::string suite = "all";
  std::string tokenizer = "auto";
  double min_token_savings = 0.3;
  bool persist = false;
  bool include_machine_text = false;
  std::optional<std::string> bundle_path;
  bool holdout = false;
  // The host's platform line and the presence of the optional packages
  // ("rich", "chromadb", "tiktoken"); the host module fills them in. Without
  // them the platform comes from uname and every package counts as absent.
  std::optional<std::string> platform;
  std::optional<Value> dependencies;
};

std::vector<std::string> _selected_suites(const std::string& suite, bool holdout);
Value run_benchmark_suite(vesk::runtime::VeskRuntime& runtime, const SuiteOptions& options = {});
// The bundle file text: indent 2, pure ASCII, no final line break.
std::string _bundle_file_text(const Value& payload);
std::string write_holdout_benchmark_bundle(const Value& payload, const std::optional<std::string>& output_dir = std::nullopt);

}  // namespace vesk::benchmarks
