// Benchmark figures: which values count as numbers, rates, means,
// nearest-rank percentiles, savings and the nDCG ranking score, each rounded
// to 6 decimal places ties to even where the report stores it.
#include <algorithm>
#include <cmath>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;

namespace {

// Turns report values into doubles and computes the benchmark's figures from them. JSON values
// pass through _numeric_metric, which decides what counts as a number: list figures drop the items
// it rejects, while _required_number raises TypeError. Empty lists and non-positive denominators
// give 0.0 instead of an error. kDigits sets the rounding of the ratio, average, percentile and
// nDCG; the savings ratio is returned unrounded.
constexpr int kDigits = 6;

std::vector<double> numeric_items(const Value& values) {
  std::vector<double> out;
  if (!values.is_array()) return out;
  out.reserve(values.size());
  for (const auto& item : values) {
    if (auto n = _numeric_metric(item)) out.push_back(*n);
  }
  return out;
}

}  // namespace

double _required_number(const Value& value) {
  if (auto n = _numeric_metric(value)) return *n;
  throw py::TypeError(std::string("expected a number, not ") + py::type_name(value));
}

const Value& _required(const Value& mapping, const char* key) {
  if (!mapping.is_object()) throw py::TypeError(std::string("expected a mapping to read ") + key + ", not " + py::type_name(mapping));
  auto it = mapping.find(key);
  if (it == mapping.end()) throw py::KeyError(key);
  return *it;
}

std::optional<double> _numeric_metric(const Value& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number_integer()) return value.get<double>();
  if (value.is_number_float()) return value.get<double>();
  // std::stod throws std::out_of_range when the digits exceed the range of a double.
  if (py::is_big_int(value)) return std::stod(std::string(py::big_int_digits(value)));
  return std::nullopt;
}

double _ratio(double numerator, double denominator) {
  if (denominator <= 0) return 0.0;
  return py::py_round(numerator / denominator, kDigits);
}

double _average(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  return py::py_round(py::fsum_neumaier(values) / static_cast<double>(values.size()), kDigits);
}

double _average(const Value& values) { return _average(numeric_items(values)); }

double _percentile(const Value& values, double percentile) {
  std::vector<double> items = numeric_items(values);
  if (items.empty()) return 0.0;
  std::stable_sort(items.begin(), items.end());
  // One stored value is picked, with no interpolation: 5 values at 0.95 give 4 * 0.95 = 3.8, so
  // index 4, the largest.
  const std::int64_t index = py::py_round_int(static_cast<double>(items.size() - 1) * percentile);
  if (index < 0 || static_cast<std::size_t>(index) >= items.size()) throw py::IndexError("list index out of range");
  return py::py_round(items[static_cast<std::size_t>(index)], kDigits);
}

double _savings_ratio(double original, double compressed) {
  if (original <= 0) return 0.0;
  return 1.0 - compressed / original;
}

double _log2(double value) {
  // Written as a negated test so that NaN is refused along with zero and negative values.
  if (!(value > 0)) throw py::ValueError("math domain error");
  return std::log2(value);
}

double _ndcg_at_k(const std::vector<std::string>& ranked_ids, const std::vector<std::string>& expected_ids) {
  if (ranked_ids.empty() || expected_ids.empty()) return 0.0;
  double dcg = 0.0;
  for (std::size_t i = 0; i < ranked_ids.size(); ++i) {
    if (std::find(expected_ids.begin(), expected_ids.end(), ranked_ids[i]) != expected_ids.end()) {
      // The rank is i + 1, so a hit in first place adds 1 / log2(2) = 1. Ranked a, x, b against
      // expected a, b gives 1 + 0.5 = 1.5, over an ideal of 1 + 0.63093, or 0.919721.
      dcg += 1.0 / _log2(static_cast<double>(i + 2));
    }
  }
  // The ideal counts no more hits than the ranking has places. Both lists are non-empty here, so
  // it is at least 1 and the division below never meets zero.
  const std::size_t m = std::min(expected_ids.size(), ranked_ids.size());
  double ideal = 0.0;
  for (std::size_t r = 1; r <= m; ++r) ideal += 1.0 / _log2(static_cast<double>(r + 1));
  return py::py_round(dcg / ideal, kDigits);
}

}  // namespace vesk::benchmarks
