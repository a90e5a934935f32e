// The lossless family: each case's text through the lossless benchmark
// (transform and codec search, restoration, comparison, savings target),
// its machine artifact stored on request, and a record of round-trip,
// savings and gain figures with the benchmark's trace and advice.
#include <algorithm>

#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/benchmarks/families/figures.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/runtime.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;
namespace lx = vesk::lossless;

namespace {

constexpr std::string_view OPERATOR_MEMORY_LINE =
    "VESK preserves exact context while compressing token usage for lossless recovery.";

// float() of a case value: numbers and numeric texts.
double float_of(const Value& v) {
  // Booleans get a branch of their own ahead of the numbers, following Python, where float(True)
  // is 1.0.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return py::parse_float(v.get<std::string>());
  // Null, lists and objects end up here, so a min_token_savings of null is an error and does not
  // fall back to the call's default.
  throw py::TypeError(std::string("float() argument must be a string or a real number, not '") + py::type_name(v) +
                      "'");
}

// Works on the caller's runtime, unlike the long-context and agent-task cases: with persist set
// the artifact goes into that runtime's store and is not removed when the case ends.
Value lossless_case(const Value& config, const FamilyCall& call, vesk::runtime::VeskRuntime& runtime) {
  const std::string text = _resolve_lossless_text(config);
  auto target = config.find("min_token_savings");
  // A target in the case wins over the one for the whole call, so a single run can hold easy and
  // hard texts to different limits.
  const double min_savings = target != config.end() ? float_of(*target) : call.min_token_savings;
  const lx::LosslessBenchmarkResult result =
      lx::benchmark_text_lossless(text, "auto", "auto", min_savings, 4, call.tokenizer);
  const std::string name = config.at("name").get<std::string>();
  const lx::LosslessArtifact& a = result.artifact;

  Value metrics = Value::object();
  metrics["roundtrip_match"] = result.roundtrip_match;
  metrics["meets_target"] = result.meets_target();
  metrics["token_savings_ratio"] = py::py_round(a.token_savings_ratio(), 6);
  metrics["byte_savings_ratio"] = py::py_round(a.byte_savings_ratio(), 6);
  metrics["intelligence_per_token_gain"] = py::py_round(a.intelligence_per_token_gain(), 6);
  metrics["machine_tokens"] = a.machine_tokens;
  metrics["original_tokens"] = a.original_tokens;

  Value record = Value::object();
  record["case_id"] = name;
  record["status"] = result.passed() ? "PASS" : "FAIL";
  record["metrics"] = std::move(metrics);
  // include_machine_text decides only whether the trace shows the machine text; it has no effect
  // on what is stored.
  record["trace"] = result.to_dict(call.include_machine_text, false);
  Value flags = Value::array();
  for (const auto& f : result.flags) flags.push_back(f);
  record["debug_flags"] = std::move(flags);
  record["improvement_loop"] = _lossless_actions(result, name);
  if (call.persist) {
    // The stored artifact always carries its machine text.
    record["artifact_id"] = runtime.store()->write_machine_artifact(
        "benchmark.lossless", name, a.to_dict(true), result.roundtrip_match,
        Value::object({{"family", "lossless"}, {"case", name}}));
  }
  return _stamp_case_hash(record);
}

}  // namespace

Value _default_lossless_cases() {
  // Joins 32 copies with 31 newlines, leaving none at the end. The strong repetition is what gives
  // the transforms and codecs something to save.
  std::string repeat;
  for (int i = 0; i < 32; ++i) {
    if (i) repeat += '\n';
    repeat += OPERATOR_MEMORY_LINE;
  }
  return Value::array({
      Value::object({{"name", "lossless_demo_input"},
                     {"source_file", benchmark_paths().lossless_demo},
                     {"min_token_savings", 0.75}}),
      Value::object({{"name", "operator_memory_repeat"}, {"text", repeat}, {"min_token_savings", 0.3}}),
  });
}

// A source_file wins over text. An empty or null source_file counts as not given, and with neither
// key usable the case runs on an empty string. The file is read when the case runs, so building
// the default list does not touch it.
std::string _resolve_lossless_text(const Value& config) {
  auto source = config.find("source_file");
  if (source != config.end() && py::truthy(*source)) {
    std::string bytes = py::read_file_bytes(py::py_str(*source));
    // Called for its check alone, with the result dropped: bytes that are not valid UTF-8 raise
    // here. The text goes on byte for byte as read, so the round trip is judged against the file's
    // exact content.
    py::utf8::decode_strict(bytes);
    return bytes;
  }
  auto text = config.find("text");
  return text != config.end() ? py::py_str(*text) : std::string();
}

// The three checks are independent, so a case can collect several pieces of advice, each opening
// with its id to stay readable outside its record.
Value _lossless_actions(const lx::LosslessBenchmarkResult& result, const std::string& case_id) {
  Value actions = Value::array();
  if (!result.roundtrip_match) {
    actions.push_back(case_id + ": investigate lossless roundtrip mismatch before trusting machine-language compression.");
  }
  if (!result.meets_target()) {
    actions.push_back(case_id +
                      ": add stronger reversible transforms or codec ordering because token savings target was missed.");
  }
  // rfind with position 0 tests the prefix only: "iteration_2" matches, "last_iteration_2" does
  // not. This advice looks at the flags alone and can appear on a passing case.
  if (std::any_of(result.flags.begin(), result.flags.end(),
                  [](const std::string& f) { return f.rfind("iteration_", 0) == 0; })) {
    actions.push_back(case_id + ": review fluctuation log and promote stable reversible rules from the best candidate search.");
  }
  return actions;
}

Value _run_lossless_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call) {
  const Value configs = _load_fixture_cases(call.fixture_path, _default_lossless_cases(), call.require_fixture);
  Value cases = Value::array();
  for (const auto& config : configs) {
    // As in run_cases, the name is read outside the guarded call, so it must be present and be
    // text.
    cases.push_back(_run_case(config.at("name").get<std::string>(), [&] { return lossless_case(config, call, runtime); }));
  }
  // Collected once for both the average and the minimum below. Cases that stopped with an error
  // have no value here.
  const std::vector<double> savings = figures::values(cases, "token_savings_ratio");
  Value summary = Value::object();
  summary["case_count"] = cases.size();
  summary["pass_rate"] = figures::pass_rate(cases);
  summary["exactness_rate"] = figures::true_rate(cases, "roundtrip_match");
  summary["avg_token_savings"] = _average(savings);
  summary["avg_gain"] = _average(figures::values(cases, "intelligence_per_token_gain"));
  // On an empty list min_element returns end(), which must not be dereferenced; 0.0 is reported in
  // that case.
  summary["worst_case_savings"] = savings.empty() ? 0.0 : *std::min_element(savings.begin(), savings.end());
  return _family_report("lossless", std::move(summary), cases);
}

}  // namespace vesk::benchmarks
