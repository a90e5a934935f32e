// Summary figures that the families read back from their finished case
// records: rates of true metrics and averages of numeric ones. A record
// without the metric (a case that stopped with an error) counts as false and
// adds no value.
#pragma once

#include <string>
#include <vector>

#include "vesk_runtime/benchmarks/harness.hpp"

namespace vesk::benchmarks::figures {

inline const Value* metric(const Value& record, const std::string& key) {
  auto m = record.find("metrics");
  if (m == record.end() || !m->is_object()) return nullptr;
  auto v = m->find(key);
  return v == m->end() ? nullptr : &*v;
}

// The share of records whose "status" is "PASS".
inline double pass_rate(const Value& records) {
  std::size_t n = 0;
  for (const auto& r : records) n += r.value("status", std::string()) == "PASS";
  return _ratio(static_cast<double>(n), static_cast<double>(records.size()));
}

// The share of records whose metric `key` is true.
inline double true_rate(const Value& records, const std::string& key) {
  std::size_t n = 0;
  for (const auto& r : records) {
    const Value* v = metric(r, key);
    n += v && v->is_boolean() && v->get<bool>();
  }
  return _ratio(static_cast<double>(n), static_cast<double>(records.size()));
}

// The numeric values of metric `key`, in record order.
inline std::vector<double> values(const Value& records, const std::string& key) {
  std::vector<double> out;
  for (const auto& r : records) {
    const Value* v = metric(r, key);
    if (v && v->is_number()) out.push_back(v->get<double>());
  }
  return out;
}

}  // namespace vesk::benchmarks::figures
