// Host metrics of the full HTTP edition: processor, memory and disk use as
// percentages, each a record {"value", "source", "error"} whose source says
// whether it is a live reading ("live"), a reading that failed this time
// ("unavailable", with the error's class name only) or not measured
// ("unsupported"). The processor figure is a rate, so the caller keeps the
// previous (idle, total) sample between requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vesk_runtime/py/value.hpp"

namespace vesk::server {

// Where the readings come from; tests point them at fixture files.
struct HostMetricSources {
  std::string proc_stat = "/proc/stat";
  std::string proc_meminfo = "/proc/meminfo";
  // statvfs of a directory: (f_blocks * f_frsize, f_bavail * f_frsize) in
  // bytes. Raises the OSError subclass of a failure. Empty: the real call.
  std::function<std::pair<double, double>(const std::string&)> disk_space;
};

// The previous processor sample, replaced whole by each successful reading.
class CpuSample {
 public:
  std::optional<std::pair<double, double>> load() const;
  void store(std::pair<double, double> sample);

 private:
  // The pair lives behind one pointer so a reader never mixes two samples.
  std::atomic<std::shared_ptr<const std::pair<double, double>>> sample_;
};

py::Value metric_value(double value);
py::Value metric_unavailable(const std::exception& error);
py::Value metric_unsupported();

// The reply of GET /sys-metrics: "cpu", "mem", "disk", "gpu", "net".
// `db_path` is the store's database path. Malformed /proc content (too few
// fields, a field that is not a number) raises ValueError.
py::Value sys_metrics(const HostMetricSources& sources, CpuSample& last_cpu, const std::string& db_path);

}  // namespace vesk::server
