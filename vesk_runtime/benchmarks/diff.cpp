// Case comparison and the VESK-BENCH-DIFF/1 run diff: cases paired on equal
// case hashes, then on family and case id; status changes, signed metric
// deltas judged per metric, added and removed cases, and one verdict.
#include <map>
#include <set>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;

namespace {

// Pairs the cases of two benchmark reports and judges what changed from run A to run B.
// diff_benchmark_runs loads and verifies both reports, flattens their families into lists of
// cases, and pairs those first by hash and then by identity. Each pair goes through _diff_case,
// which calls _status_delta and _metric_delta; the summary is then counted from the finished rows.
// The sets of used identities carry the result of each pairing pass to the next step, so the order
// of the passes matters.
Value member_or(const Value& map, const char* key, Value fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

// Hands back a reference to its argument, so a value made on the fly must be stored in a local
// before its result is kept or looped over.
const Value& object_arg(const Value& v, const char* what) {
  if (!v.is_object()) throw py::TypeError(std::string(what) + " must be a mapping, not " + py::type_name(v));
  return v;
}

// The type is tested before the string is read, so a null or missing status simply counts as not
// passed.
bool is_pass(const Value& v) { return v.is_string() && v.get_ref<const std::string&>() == "PASS"; }

Value load(const ReportSource& source) {
  return source.mapping ? _load_benchmark_payload(*source.mapping) : _load_benchmark_payload_path(source.path);
}

}  // namespace

// Equality is settled first, so from there on at most one side is a pass. "changed" is left for
// two different statuses that are both not "PASS"; a pass whose status is missing in the other run
// counts as "regressed".
std::string _status_delta(const Value& left, const Value& right) {
  if (py::py_equal(left, right)) return "unchanged";
  if (!is_pass(left) && is_pass(right)) return "improved";
  if (is_pass(left) && !is_pass(right)) return "regressed";
  return "changed";
}

// The terms match anywhere in the name and in any case, so "Prompt_Tokens" counts as
// lower-is-better. The name alone sets the direction: naming a new metric also decides how its
// changes are judged.
bool _lower_is_better(std::string_view metric) {
  const std::string lowered = py::lower(metric);
  for (const char* term : {"error", "failure", "latency", "cost", "tokens", "bytes", "regression"}) {
    if (lowered.find(term) != std::string::npos) return true;
  }
  return false;
}

// Gives nothing unless both values are numeric. The sign is B minus A.
std::optional<Value> _metric_delta(const std::string& metric, const Value& left, const Value& right) {
  const auto a = _numeric_metric(left), b = _numeric_metric(right);
  if (!a || !b) return std::nullopt;
  const double difference = *b - *a;
  std::string indicator = "gray";
  if (difference != 0) {
    const bool lower = _lower_is_better(metric);
    // Green when the direction of the change agrees with the metric's. Latency from 120 to 100 is
    // -20 with lower better, so green; a score from 0.8 to 0.7 also falls, but higher is better
    // there, so red.
    indicator = (difference < 0) == lower ? "green" : "red";
  }
  Value delta = Value::object();
  delta["metric"] = metric;
  delta["a"] = left;
  delta["b"] = right;
  // Only the reported number is rounded. The indicator comes from the raw difference, so a change
  // of 0.0000001 shows a delta of 0 and is still green or red.
  delta["delta"] = py::py_round(difference, 6);
  delta["indicator"] = indicator;
  return delta;
}

Value _flatten_benchmark_cases(const Value& payload) {
  Value out = Value::array();
  // The fallback covers an absent key only. A report without "families" has no cases, while one
  // that stores null there raises TypeError.
  const Value families = member_or(object_arg(payload, "benchmark report"), "families", Value::object());
  object_arg(families, "benchmark families");
  for (const auto& family : families.items()) {
    const Value cases = member_or(object_arg(family.value(), "family report"), "cases", Value::array());
    if (!cases.is_array()) throw py::TypeError("family cases must be a list");
    for (const auto& c : cases) {
      object_arg(c, "case record");
      auto id = c.find("case_id");
      const std::string case_id = id == c.end() ? "unknown" : py::py_str(*id);
      Value metrics = member_or(c, "metrics", Value::object());
      object_arg(metrics, "case metrics");
      Value flat = Value::object();
      // The family is part of the identity because case ids may repeat across families. Cases
      // without an id share "unknown" within their family.
      flat["identity"] = family.key() + "::" + case_id;
      flat["family"] = family.key();
      flat["case_id"] = case_id;
      flat["case_hash"] = member_or(c, "case_hash", nullptr);
      flat["status"] = member_or(c, "status", nullptr);
      flat["metrics"] = std::move(metrics);
      out.push_back(std::move(flat));
    }
  }
  return out;
}

Value _diff_case(const Value& left, const Value& right, const std::string& join_key, const std::string& join_type) {
  const Value left_metrics = member_or(left, "metrics", Value::object());
  const Value right_metrics = member_or(right, "metrics", Value::object());
  // The ordered set lists the deltas by metric name, whatever order the reports use. A name found
  // in only one run is skipped below, so a metric that appears or vanishes leaves no delta.
  std::set<std::string> names;
  for (const auto& item : left_metrics.items()) names.insert(item.key());
  for (const auto& item : right_metrics.items()) names.insert(item.key());
  Value deltas = Value::array();
  for (const auto& name : names) {
    auto a = left_metrics.find(name), b = right_metrics.find(name);
    if (a == left_metrics.end() || b == right_metrics.end()) continue;
    if (auto d = _metric_delta(name, *a, *b)) deltas.push_back(std::move(*d));
  }
  const Value hash_a = member_or(left, "case_hash", nullptr), hash_b = member_or(right, "case_hash", nullptr);
  const Value status_a = member_or(left, "status", nullptr), status_b = member_or(right, "status", nullptr);
  Value row = Value::object();
  // Family and id are run B's. In a pair joined by hash, run A's may differ, and the row does not
  // show them.
  row["family"] = member_or(right, "family", nullptr);
  row["case_id"] = member_or(right, "case_id", nullptr);
  row["join_key"] = join_key;
  row["join_type"] = join_type;
  row["case_hash_a"] = hash_a;
  row["case_hash_b"] = hash_b;
  row["case_hash_changed"] = !py::py_equal(hash_a, hash_b);
  row["status_a"] = status_a;
  row["status_b"] = status_b;
  row["status_delta"] = _status_delta(status_a, status_b);
  row["metric_deltas"] = std::move(deltas);
  return row;
}

// Rows come out with the hash pairs first, in hash order, then the identity pairs in identity
// order. A verification that does not pass is reported in the result but does not by itself stop
// the comparison.
Value diff_benchmark_runs(const ReportSource& run_a, const ReportSource& run_b) {
  const Value a = load(run_a);
  const Value b = load(run_b);
  const Value verification_a = verify_benchmark_bundle(ReportSource::of(a));
  const Value verification_b = verify_benchmark_bundle(ReportSource::of(b));
  const Value flat_a = _flatten_benchmark_cases(a), flat_b = _flatten_benchmark_cases(b);

  // Hash indexes: a later case of the same hash replaces the earlier one.
  auto hash_index = [](const Value& flat) {
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < flat.size(); ++i) {
      const Value& h = flat[i]["case_hash"];
      // Cases with no usable hash stay out of the index, or unrelated cases would pair on an empty
      // key; they can still pair by identity.
      if (h.is_string() && !h.get_ref<const std::string&>().empty()) index[h.get<std::string>()] = i;
    }
    return index;
  };
  const auto hashes_a = hash_index(flat_a), hashes_b = hash_index(flat_b);
  // Kept apart for each run, since a hash pair may carry two different identities: a renamed case
  // with the same hash uses its old name in A and its new one in B, and so is listed neither as
  // removed nor as added.
  std::set<std::string> used_a, used_b;
  Value rows = Value::array();
  for (const auto& [hash, ia] : hashes_a) {
    auto it = hashes_b.find(hash);
    if (it == hashes_b.end()) continue;
    rows.push_back(_diff_case(flat_a[ia], flat_b[it->second], hash, "case_hash"));
    used_a.insert(flat_a[ia]["identity"].get<std::string>());
    used_b.insert(flat_b[it->second]["identity"].get<std::string>());
  }
  auto identity_index = [](const Value& flat, const std::set<std::string>& used) {
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < flat.size(); ++i) {
      const std::string id = flat[i]["identity"].get<std::string>();
      if (!used.count(id)) index[id] = i;
    }
    return index;
  };
  // Must be built after the hash pass has filled the used sets, or a case already paired by hash
  // could be compared a second time.
  const auto ids_a = identity_index(flat_a, used_a), ids_b = identity_index(flat_b, used_b);
  for (const auto& [identity, ia] : ids_a) {
    auto it = ids_b.find(identity);
    if (it == ids_b.end()) continue;
    rows.push_back(_diff_case(flat_a[ia], flat_b[it->second], identity, "case_id"));
    used_a.insert(identity);
    used_b.insert(identity);
  }
  auto unmatched = [](const Value& flat, const std::set<std::string>& used) {
    Value refs = Value::array();
    for (const auto& c : flat) {
      if (!used.count(c["identity"].get<std::string>())) refs.push_back(_case_ref(c));
    }
    return refs;
  };
  // Read after both passes: what is still unused in B was added, what is still unused in A was
  // removed. Both lists keep their report's order.
  Value added = unmatched(flat_b, used_b), removed = unmatched(flat_a, used_a);

  std::int64_t status_up = 0, status_down = 0, metric_up = 0, metric_down = 0, by_hash = 0, by_id = 0;
  for (const auto& row : rows) {
    const std::string& delta = row["status_delta"].get_ref<const std::string&>();
    // Each comparison adds 0 or 1. A "changed" status and a gray metric enter neither the up nor
    // the down counts.
    status_up += delta == "improved";
    status_down += delta == "regressed";
    by_hash += row["join_type"] == "case_hash";
    by_id += row["join_type"] == "case_id";
    for (const auto& m : row["metric_deltas"]) {
      metric_up += m["indicator"] == "green";
      metric_down += m["indicator"] == "red";
    }
  }
  Value summary = Value::object();
  // One regression outweighs any number of improvements: five green metrics and one red give
  // "REGRESSED". Added and removed cases have no say, so a run that lost cases can still be
  // "UNCHANGED".
  summary["status"] = status_down > 0 || metric_down > 0 ? "REGRESSED"
                      : status_up > 0 || metric_up > 0   ? "IMPROVED"
                                                         : "UNCHANGED";
  summary["cases_a"] = flat_a.size();
  summary["cases_b"] = flat_b.size();
  summary["cases_compared"] = rows.size();
  summary["exact_case_hash_matches"] = by_hash;
  summary["changed_case_matches"] = by_id;
  // The sizes are taken here because the lists are moved into the result further down.
  summary["added_cases"] = added.size();
  summary["removed_cases"] = removed.size();
  summary["status_improvements"] = status_up;
  summary["status_regressions"] = status_down;
  summary["metric_improvements"] = metric_up;
  summary["metric_regressions"] = metric_down;
  summary["bundle_hash_ok_a"] = verification_a["status"] == "PASS";
  summary["bundle_hash_ok_b"] = verification_b["status"] == "PASS";

  Value result = Value::object();
  result["version"] = std::string(BENCHMARK_DIFF_VERSION);
  result["run_a"] = _run_ref(a);
  result["run_b"] = _run_ref(b);
  result["summary"] = std::move(summary);
  result["cases"] = std::move(rows);
  result["added_cases"] = std::move(added);
  result["removed_cases"] = std::move(removed);
  Value verification = Value::object();
  verification["run_a"] = verification_a;
  verification["run_b"] = verification_b;
  result["verification"] = std::move(verification);
  return result;
}

}  // namespace vesk::benchmarks
