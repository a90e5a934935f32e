// Host metrics from /proc/stat, /proc/meminfo and statvfs. See host_metrics.hpp.
#include "vesk_runtime/server/host_metrics.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::server {

// Turns kernel counters and a statvfs call into one percentage record per metric. sys_metrics
// gathers the records, and a reading that fails with an OSError spoils just its own record, while
// malformed counter text throws out of the whole call. The processor figure needs two readings, so
// cpu_metric compares the new counters with the pair kept in CpuSample and then replaces it. That
// sample is the one state shared between calls.
std::optional<std::pair<double, double>> CpuSample::load() const {
  auto p = sample_.load();
  if (!p) return std::nullopt;
  return *p;
}

void CpuSample::store(std::pair<double, double> sample) {
  sample_.store(std::make_shared<const std::pair<double, double>>(sample));
}

py::Value metric_value(double value) {
  return py::Value::object({{"value", py::py_round(value, 1)}, {"source", "live"}, {"error", nullptr}});
}

py::Value metric_unavailable(const std::exception& error) {
  return py::Value::object(
      {{"value", nullptr}, {"source", "unavailable"}, {"error", py::exception_class_name(error)}});
}

py::Value metric_unsupported() {
  return py::Value::object({{"value", nullptr}, {"source", "unsupported"}, {"error", nullptr}});
}

namespace {

py::Value live_without_reading() {
  return py::Value::object({{"value", nullptr}, {"source", "live"}, {"error", nullptr}});
}

py::Value cpu_metric(const HostMetricSources& sources, CpuSample& last_cpu) {
  std::string text;
  try {
    text = py::read_file_bytes(sources.proc_stat);
  } catch (const py::OSError& e) {
    return metric_unavailable(e);
  }
  // The first line sums all processors. Its fields are the label, then tick counters, with idle at
  // index 4 and iowait at index 5, hence the minimum of six fields.
  const std::string line = text.substr(0, text.find('\n'));
  const auto fields = py::split_whitespace(line);
  if (fields.size() < 6) throw py::IndexError("list index out of range");
  // Time spent waiting for I/O counts as idle, so a disk-bound host does not look busy.
  const double idle = py::parse_float(fields[4]) + py::parse_float(fields[5]);
  double total = 0.0;
  for (std::size_t i = 1; i < fields.size(); ++i) total += py::parse_float(fields[i]);
  const auto previous = last_cpu.load();
  py::Value out = live_without_reading();
  if (previous) {
    const double idle_delta = idle - previous->first;
    const double total_delta = total - previous->second;
    // With (100, 1000) stored and (150, 1200) read, idle grew by 50 of 200 ticks, which gives
    // 75.0. Two readings within one tick have no difference to divide by, so the record stays live
    // with a null value, as on the first call.
    if (total_delta > 0) out = metric_value(100.0 * (1.0 - idle_delta / total_delta));
  }
  // Stored even when no percentage came out, so the next call has a base to measure from.
  last_cpu.store({idle, total});
  return out;
}

py::Value mem_metric(const HostMetricSources& sources) {
  std::int64_t mem_total = 0, mem_avail = 0;
  std::string text;
  try {
    text = py::read_file_bytes(sources.proc_meminfo);
  } catch (const py::OSError& e) {
    return metric_unavailable(e);
  }
  for (const std::string& line : py::split(text, "\n")) {
    auto second_field = [&] {
      const auto f = py::split_whitespace(line);
      if (f.size() < 2) throw py::IndexError("list index out of range");
      return py::parse_int(f[1]);
    };
    // The prefix must start the line. A total of 16000 with 4000 available gives 75.0.
    if (line.rfind("MemTotal:", 0) == 0)
      mem_total = second_field();
    else if (line.rfind("MemAvailable:", 0) == 0)
      mem_avail = second_field();
  }
  if (mem_total > 0)
    return metric_value(100.0 * (1.0 - static_cast<double>(mem_avail) / static_cast<double>(mem_total)));
  // The error is built for its class name and is not thrown.
  return metric_unavailable(py::ValueError("MemTotal missing"));
}

std::pair<double, double> real_disk_space(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) py::raise_os_error(errno, dir);
  // Converted before multiplying, so the product cannot overflow an integer. f_bavail leaves out
  // blocks reserved for the superuser, which therefore count as used.
  return {static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize),
          static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize)};
}

py::Value disk_metric(const HostMetricSources& sources, const std::string& db_path) {
  try {
    // Measures the directory that holds the resolved path, so the database file itself is not what
    // statvfs is asked about.
    const std::string dir = py::path_parent(py::resolve_path(py::expanduser(db_path)));
    const auto [total, free] = sources.disk_space ? sources.disk_space(dir) : real_disk_space(dir);
    if (total > 0) return metric_value(100.0 * (1.0 - free / total));
    return metric_unavailable(py::ValueError("file system reports no blocks"));
  } catch (const py::OSError& e) {
    return metric_unavailable(e);
  }
}

}  // namespace

py::Value sys_metrics(const HostMetricSources& sources, CpuSample& last_cpu, const std::string& db_path) {
  py::Value out = py::Value::object();
  out["cpu"] = cpu_metric(sources, last_cpu);
  out["mem"] = mem_metric(sources);
  out["disk"] = disk_metric(sources, db_path);
  out["gpu"] = metric_unsupported();
  out["net"] = metric_unsupported();
  return out;
}

}  // namespace vesk::server
