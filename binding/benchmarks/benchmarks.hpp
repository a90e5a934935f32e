// Conversions shared by the benchmark module's binding files.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "vesk_runtime/benchmarks/harness.hpp"

namespace vesk::binding::benchmarks {

namespace py = pybind11;

// A report source: a str or os.PathLike names a file; anything else is
// converted as a mapping.
vesk::benchmarks::ReportSource report_source(py::handle obj);
std::optional<vesk::benchmarks::ReportSource> optional_source(py::handle obj);
// os.fspath(obj) as file-system bytes.
std::string fspath(py::handle obj);
bool is_path_like(py::handle obj);

// The suite run with the host's options; `runtime` a host VeskRuntime.
py::object run_suite(py::handle runtime, py::handle suite, py::handle tokenizer, py::handle min_token_savings,
                     py::handle persist, py::handle include_machine_text, py::handle bundle_path, py::handle holdout);

}  // namespace vesk::binding::benchmarks
