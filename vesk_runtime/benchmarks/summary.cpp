// The suite summary over all families' cases and the report's improvement
// advice merged from the families.
#include <unordered_set>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;

namespace {

// Reduces the cases of all families to one summary object and merges the families' advice lists
// into one. find gives a null pointer for a missing key or a non-object, so each caller chooses
// between skipping, a default and an error. _aggregate_family_actions builds the summary itself
// and reads its exactness rate to decide whether RELEASE_GATE_ACTION heads the list, so a case
// without a status raises KeyError there too.
const Value* find(const Value& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The exactness keys, first present wins; every family's exact-reconstruction
// metric is among them.
constexpr const char* kExactnessKeys[] = {"roundtrip_match", "exact_pack_reversible", "prompt_roundtrip_match"};

}  // namespace

Value _build_suite_summary(const Value& family_reports) {
  std::vector<const Value*> cases;
  std::size_t family_count = 0;
  if (family_reports.is_object()) {
    for (const auto& item : family_reports.items()) {
      ++family_count;
      const Value* list = find(item.value(), "cases");
      if (!list || !list->is_array()) continue;
      for (const auto& c : *list) cases.push_back(&c);
    }
  }
  std::size_t passed = 0;
  Value savings = Value::array();
  std::vector<double> exactness;
  const Value* minimum = nullptr;
  double minimum_value = 0.0;
  for (const Value* c : cases) {
    const Value* status = find(*c, "status");
    // A case without a status is an error, whereas one without metrics still counts as a case but
    // adds nothing to exactness or savings.
    if (!status) throw py::KeyError("status");
    if (status->is_string() && status->get_ref<const std::string&>() == "PASS") ++passed;
    const Value* metrics = find(*c, "metrics");
    if (!metrics) continue;
    for (const char* key : kExactnessKeys) {
      if (const Value* v = find(*metrics, key)) {
        exactness.push_back(py::truthy(*v) ? 1.0 : 0.0);
        break;
      }
    }
    // Any numeric value counts, booleans as 1.0 and 0.0; the minimum is
    // compared by value and reported as stored.
    if (const Value* s = find(*metrics, "token_savings_ratio")) {
      if (const auto value = _numeric_metric(*s)) {
        savings.push_back(*s);
        if (!minimum || *value < minimum_value) {
          // Points into the report, not into savings, whose elements may move as it grows.
          minimum = s;
          minimum_value = *value;
        }
      }
    }
  }
  Value summary = Value::object();
  // An empty suite fails: without the first test, 0 passed of 0 cases would read as PASS.
  summary["status"] = !cases.empty() && passed == cases.size() ? "PASS" : "FAIL";
  summary["family_count"] = family_count;
  summary["case_count"] = cases.size();
  summary["passed_cases"] = passed;
  // With no exactness metric at all the rate is 1.0, which keeps the release gate action out of
  // the merged advice.
  summary["exactness_rate"] = exactness.empty() ? 1.0 : _average(exactness);
  summary["token_savings_p50"] = _percentile(savings, 0.5);
  summary["token_savings_p95"] = _percentile(savings, 0.95);
  summary["token_savings_min"] = minimum ? *minimum : Value(0.0);
  return summary;
}

Value _unique_actions(const Value& action_groups) {
  Value out = Value::array();
  std::unordered_set<std::string> seen;
  if (!action_groups.is_array()) throw py::TypeError("action groups must be a list");
  for (const auto& group : action_groups) {
    if (!group.is_array()) throw py::TypeError(std::string("'") + py::type_name(group) + "' object is not iterable");
    for (const auto& action : group) {
      if (!py::truthy(action)) continue;
      // Strings are compared by their text, other values by their JSON form. The first occurrence
      // sets the place: groups a, b and b, c merge to a, b, c.
      const std::string key = action.is_string() ? action.get<std::string>() : action.dump();
      if (!seen.insert(key).second) continue;
      out.push_back(action);
    }
  }
  return out;
}

Value _aggregate_family_actions(const Value& family_reports) {
  Value groups = Value::array();
  if (family_reports.is_object()) {
    for (const auto& item : family_reports.items()) {
      const Value* loop = find(item.value(), "improvement_loop");
      // A family without advice adds an empty group; an improvement_loop that is not a list raises
      // TypeError in _unique_actions.
      groups.push_back(loop ? *loop : Value::array());
    }
  }
  const Value summary = _build_suite_summary(family_reports);
  Value actions = _unique_actions(groups);
  if (summary.at("exactness_rate").get<double>() < 1.0) actions.insert(actions.begin(), std::string(RELEASE_GATE_ACTION));
  return actions;
}

}  // namespace vesk::benchmarks
