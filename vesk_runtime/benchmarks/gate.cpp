// Gate rule checks and the VESK-BENCH-GATE/1 evaluation: bundle integrity,
// summary and family thresholds, required families and, against a
// baseline, the run diff's regression counts. An unmet rule is a "FAIL"
// row, never an error.
#include <filesystem>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;

namespace {

// Turns a benchmark report and a policy into a list of PASS or FAIL rows and one overall status.
// evaluate_benchmark_gate loads both, verifies the bundle, then walks the policy's summary,
// required_families, families and, when a baseline is given, baseline members. Each rule goes
// through _gate_check, which builds one row. Policy members of the wrong kind become failing rows
// by way of malformed_member, while sources that cannot be loaded throw. The overall status is
// counted from the rows at the end, so every check must be added before that.
const Value* find(const Value& map, const std::string& key) {
  // nullptr means the key is absent or the value is no mapping. A key that holds null still gives
  // a pointer, which is how a policy with "summary": null gets a failing row while one without the
  // key gets none. The pointer refers into map and must not outlive it.
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Builds the one-key form that _gate_check reads, such as {"minimum": 0.3}.
Value rule_of(const char* kind, Value bound) {
  Value rule = Value::object();
  rule[kind] = std::move(bound);
  return rule;
}

// Only an absent key gives the empty mapping; a value of another kind comes back unchanged, and
// later find and each_rule calls treat it as having no members.
Value object_or_empty(const Value& map, const char* key) {
  const Value* v = find(map, key);
  return v ? *v : Value::object();
}

// Lets a metric the report lacks still produce a row, with null as its actual value, instead of
// being skipped.
Value value_or_null(const Value& map, const std::string& key) {
  const Value* v = find(map, key);
  return v ? *v : Value(nullptr);
}

// Rules of one table, in the table's order. A rule of another kind than a
// mapping can never pass: it is checked as the unsupported rule it is, and
// its failure text quotes the value as given.
template <class F>
void each_rule(const Value& table, F&& f) {
  // A table of the wrong kind is passed over here because the caller has already added a
  // malformed_member row for it.
  if (!table.is_object()) return;
  for (const auto& item : table.items()) f(item.key(), item.value());
}

// A policy member of the wrong kind would apply none of its rules, and a
// policy that applies nothing must not pass: it becomes one failing check
// that names the member, holding the member as its actual value.
Value malformed_member(const std::string& scope, const std::string& metric, const Value& actual,
                       const std::string& member, const char* kind) {
  // The empty rule matches no known kind, so _gate_check cannot pass it, and the message given
  // here replaces its "unsupported gate rule" text.
  return _gate_check(scope, metric, actual, Value::object(),
                     "gate policy member " + member + " must be " + kind + ", not " + py::type_name(actual));
}

}  // namespace

Value default_gate_policy() {
  // Built once, on the first call; later calls reuse it.
  static const Value policy = [] {
    Value p = Value::object();
    p["version"] = std::string(BENCHMARK_GATE_VERSION);
    Value required = Value::array();
    // Both this list and the family_count minimum, now 8, follow BENCHMARK_SUITES. A new suite
    // becomes required by itself, but its metric thresholds must be added by hand to the families
    // table below.
    for (const auto& name : BENCHMARK_SUITES) required.push_back(name);
    p["required_families"] = required;
    Value summary = Value::object();
    summary["status"] = rule_of("equals", "PASS");
    summary["family_count"] = rule_of("minimum", static_cast<std::int64_t>(BENCHMARK_SUITES.size()));
    summary["case_count"] = rule_of("minimum", 19);
    summary["exactness_rate"] = rule_of("minimum", 1.0);
    p["summary"] = summary;
    // Every number here is a minimum and the bound itself passes: a worst_case_savings of 0.3 is
    // accepted, 0.29 is not.
    const std::vector<std::pair<std::string, std::vector<std::pair<const char*, double>>>> families = {
        {"lossless", {{"pass_rate", 1.0}, {"exactness_rate", 1.0}, {"worst_case_savings", 0.3}}},
        {"readable",
         {{"pass_rate", 1.0},
          {"exactness_rate", 1.0},
          {"direct_text_exact_rate", 1.0},
          {"direct_read_equivalence_rate", 1.0},
          {"direct_query_exactness_rate", 1.0}}},
        {"surface",
         {{"pass_rate", 1.0},
          {"surface_exact_rate", 1.0},
          {"payload_hash_match_rate", 1.0},
          {"direct_query_exactness_rate", 1.0},
          {"stored_lookup_rate", 1.0},
          {"stored_query_exactness_rate", 1.0},
          {"repair_success_rate", 1.0},
          {"repair_query_exactness_rate", 1.0}}},
        {"retrieval",
         {{"pass_rate", 1.0},
          {"hybrid_recall_at_k", 1.0},
          {"machine_hybrid_recall_at_k", 1.0},
          {"exact_pack_reversible_rate", 1.0}}},
        {"embedding", {{"pass_rate", 1.0}, {"top1_rate", 1.0}, {"min_margin", 0.05}}},
        {"long_context",
         {{"pass_rate", 1.0},
          {"hit_rate", 1.0},
          {"prompt_contains_rate", 1.0},
          {"avg_prompt_token_savings_vs_records", 0.1}}},
        {"persistence", {{"pass_rate", 1.0}, {"durability_rate", 1.0}}},
        {"agent_tasks", {{"pass_rate", 1.0}, {"task_success_rate", 1.0}, {"avg_prompt_token_savings_vs_records", 0.1}}},
    };
    Value fam = Value::object();
    for (const auto& [name, rules] : families) {
      Value table = Value::object();
      for (const auto& [metric, minimum] : rules) table[metric] = rule_of("minimum", minimum);
      fam[name] = table;
    }
    p["families"] = fam;
    Value baseline = Value::object();
    // A maximum of 0 means a single regression or removed case against the baseline fails the
    // gate.
    baseline["status_regressions"] = rule_of("maximum", 0);
    baseline["metric_regressions"] = rule_of("maximum", 0);
    baseline["removed_cases"] = rule_of("maximum", 0);
    p["baseline"] = baseline;
    return p;
  }();
  // Parsing the text again gives each caller a separate value, so editing the result cannot change
  // the shared static policy.
  return py::json_loads(py::compact_json(policy));
}
// Nothing here reads the constant; it exists for its initialiser, which is handed
// default_gate_policy.
[[maybe_unused]] const bool kDefaultGatePolicyMade = vesk::fork::make_at_import<&default_gate_policy>();

// Applies the first kind found, in the order equals, minimum, maximum, so a rule holding both
// minimum and maximum is checked against its minimum only. An actual value of 0.28 under
// {"minimum": 0.3} gives a FAIL row with the message "expected >= 0.3".
Value _gate_check(const std::string& scope, const std::string& metric, const Value& actual, const Value& rule,
                  const std::optional<std::string>& message) {
  bool passed = false;
  std::string failure;
  if (const Value* expected = find(rule, "equals")) {
    passed = py::py_equal(actual, *expected);
    failure = "expected " + py::py_repr(*expected);
  } else if (const Value* bound = find(rule, "minimum")) {
    const auto a = _numeric_metric(actual), b = _numeric_metric(*bound);
    // If either side yields no number the check fails, so a missing metric or a non-numeric bound
    // cannot pass.
    passed = a && b && *a >= *b;
    failure = "expected >= " + py::py_repr(*bound);
  } else if (const Value* bound = find(rule, "maximum")) {
    const auto a = _numeric_metric(actual), b = _numeric_metric(*bound);
    passed = a && b && *a <= *b;
    failure = "expected <= " + py::py_repr(*bound);
  } else {
    failure = "unsupported gate rule: " + py::py_repr(rule);
  }
  // The caller's text replaces even the unsupported-rule text; an empty message counts as none.
  if (message && !message->empty()) failure = *message;
  Value row = Value::object();
  row["status"] = passed ? "PASS" : "FAIL";
  row["scope"] = scope;
  row["metric"] = metric;
  row["actual"] = actual;
  row["rule"] = rule;
  // A passing row keeps the message key but leaves it empty, so all rows have the same shape.
  row["message"] = passed ? std::string() : failure;
  return row;
}

Value _load_gate_policy(const std::optional<ReportSource>& source) {
  if (!source) return default_gate_policy();
  // A policy given in memory is copied through JSON text, the same way default_gate_policy copies
  // its own.
  if (source->mapping) return py::json_loads(py::compact_json(*source->mapping));
  std::error_code ec;
  // Tested here, ahead of the shared loader, so that the error speaks of a policy and not of a
  // bundle.
  if (!std::filesystem::exists(source->path, ec)) throw py::ValueError("Benchmark gate policy not found: " + source->path);
  return _load_benchmark_payload_path(source->path);
}

Value evaluate_benchmark_gate(const ReportSource& bundle, const std::optional<ReportSource>& baseline,
                              const std::optional<ReportSource>& policy_source) {
  // Loaded once; verification and the baseline diff below are both handed this value, so the rows
  // and the diff describe the same report even if the file changes meanwhile.
  const Value report = bundle.mapping ? _load_benchmark_payload(*bundle.mapping) : _load_benchmark_payload_path(bundle.path);
  const Value policy = _load_gate_policy(policy_source);
  const Value verification = verify_benchmark_bundle(ReportSource::of(report));
  Value checks = Value::array();
  checks.push_back(_gate_check("bundle", "integrity", verification.at("status"), rule_of("equals", "PASS"),
                               "bundle hash and case hashes must verify"));
  // A policy that is no mapping has no members to apply; passing on the
  // bundle check alone would release anything, so it is one failing check.
  if (!policy.is_object()) {
    checks.push_back(_gate_check("policy", "members", policy, Value::object(),
                                 std::string("gate policy must be a mapping of members, not ") + py::type_name(policy)));
  }
  const Value summary = object_or_empty(report, "summary");
  if (const Value* rules = find(policy, "summary"); rules && !rules->is_object()) {
    checks.push_back(malformed_member("policy", "summary", *rules, "\"summary\"", "a mapping of metric rules"));
  }
  each_rule(object_or_empty(policy, "summary"), [&](const std::string& metric, const Value& rule) {
    checks.push_back(_gate_check("summary", metric, value_or_null(summary, metric), rule));
  });
  const Value families = object_or_empty(report, "families");
  if (const Value* required = find(policy, "required_families"); required && required->is_array()) {
    for (const auto& name : *required) {
      const std::string text = py::py_str(name);
      // Asks only whether the key exists, not what it holds.
      const bool present = families.is_object() && families.contains(text);
      checks.push_back(_gate_check("family." + text, "present", present, rule_of("equals", true),
                                   "required benchmark family is missing: " + text));
    }
  } else if (required) {
    checks.push_back(malformed_member("policy", "required_families", *required, "\"required_families\"",
                                      "a list of family names"));
  }
  if (const Value* table = find(policy, "families"); table && table->is_object()) {
    for (const auto& item : table->items()) {
      const std::string scope = "family." + item.key();
      // A rule table of the wrong kind fails whether or not the family ran.
      if (!item.value().is_object()) {
        checks.push_back(malformed_member(scope, "rules", item.value(), "\"families\" entry " + py::repr_str(item.key()),
                                          "a mapping of metric rules"));
        continue;
      }
      const Value* family = find(families, item.key());
      // A family missing from the run gets no metric rows; its absence is left to the
      // required_families rows.
      if (!family || !py::truthy(*family)) continue;
      const Value family_summary = object_or_empty(*family, "summary");
      each_rule(item.value(), [&](const std::string& metric, const Value& rule) {
        checks.push_back(_gate_check(scope, metric, value_or_null(family_summary, metric), rule));
      });
    }
  } else if (table) {
    checks.push_back(malformed_member("policy", "families", *table, "\"families\"", "a mapping of family rule tables"));
  }
  // Stays null in the result when there is no baseline, and the policy's "baseline" rules are then
  // not applied at all.
  Value baseline_diff = nullptr;
  if (baseline) {
    // The order matters: the baseline is side a and the candidate side b, which is what the _a and
    // _b keys below refer to.
    baseline_diff = diff_benchmark_runs(*baseline, ReportSource::of(report));
    const Value diff_summary = object_or_empty(baseline_diff, "summary");
    const Value ok_a = value_or_null(diff_summary, "bundle_hash_ok_a");
    // Folds two flags into one row: if side a did not verify, its own value is shown, otherwise
    // side b decides. With a true and b false the actual value is false and the row fails.
    const Value actual = py::truthy(ok_a) ? value_or_null(diff_summary, "bundle_hash_ok_b") : ok_a;
    checks.push_back(_gate_check("baseline", "integrity", actual, rule_of("equals", true),
                                 "baseline and candidate bundles must verify before comparing regressions"));
    if (const Value* rules = find(policy, "baseline"); rules && !rules->is_object()) {
      checks.push_back(malformed_member("policy", "baseline", *rules, "\"baseline\"", "a mapping of metric rules"));
    }
    each_rule(object_or_empty(policy, "baseline"), [&](const std::string& metric, const Value& rule) {
      checks.push_back(_gate_check("baseline", metric, value_or_null(diff_summary, metric), rule));
    });
  }
  // With the default policy and all eight families present there are 45 rows: 1 for integrity, 4
  // for summary, 8 for required families and 32 for family metrics. A baseline adds 4 more.
  std::int64_t failed = 0;
  for (const auto& row : checks) {
    if (row.at("status") != "PASS") ++failed;
  }
  Value result = Value::object();
  result["version"] = std::string(BENCHMARK_GATE_VERSION);
  result["status"] = failed ? "FAIL" : "PASS";
  result["run"] = _run_ref(report);
  // Stores the policy as applied, defaults included, so the result shows which thresholds were
  // used.
  result["policy"] = policy;
  result["verification"] = verification;
  result["baseline_diff"] = baseline_diff;
  Value counts = Value::object();
  counts["checks"] = static_cast<std::int64_t>(checks.size());
  counts["passed"] = static_cast<std::int64_t>(checks.size()) - failed;
  counts["failed"] = failed;
  result["summary"] = counts;
  // Moved only after the counts above have read checks.size().
  result["checks"] = std::move(checks);
  return result;
}

}  // namespace vesk::benchmarks
