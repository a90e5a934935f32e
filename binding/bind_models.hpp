// Host-side embedding models: the model classes of vesk_runtime.models and
// the wrapper that puts any host object with `name`, `dimension` and
// `embed` behind the core's EmbeddingModel interface, for the binding files
// of modules that hold a model (vector, vector_adapters, runtime).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vesk_runtime/models.hpp"

namespace vesk::binding::models {

namespace py = pybind11;

// A native model as it is, or a host object wrapped by shape (its
// attributes are read and its embed called with the GIL taken, on every use).
vesk::models::ModelPtr model_from_python(py::handle obj);
// The host object behind a model: the wrapped object itself, or the native
// model's own Python object.
py::object model_to_python(const vesk::models::ModelPtr& model);

// A host sequence of numbers as doubles (TypeError for anything else).
std::vector<double> floats_from_python(py::handle obj);
py::list floats_to_python(const std::vector<double>& values);

// Arguments: a str (TypeError "<what> must be a string, not <type>"), None
// or a str, and an int.
std::string text_arg(const char* what, py::handle obj);
std::optional<std::string> optional_text(const char* what, py::handle obj);
std::int64_t int_arg(const char* what, py::handle obj);

// Runs f with the GIL released and returns its result.
template <class F>
auto nogil(F&& f) {
  py::gil_scoped_release release;
  return f();
}

}  // namespace vesk::binding::models
