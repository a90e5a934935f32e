// Host-side record types: real dataclasses (plain mutable attributes,
// dataclass equality and repr) whose derived properties and methods are
// C++ functions that read the attributes.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace vesk::binding {

namespace py = pybind11;

struct FieldSpec {
  const char* name;
  const char* type;
  // kList: a new empty list for every instance.
  enum { kRequired, kDefault, kList } kind = kRequired;
  py::object default_value = py::object();
};

// dataclasses.make_dataclass(name, fields) in module `m`, with its __doc__,
// set as m.<name>.
py::object make_dataclass(py::module_& m, const char* name, const char* doc, const std::vector<FieldSpec>& specs);

template <class F, class... Extra>
void add_method(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

// A read-only property computed by `f(self)`.
template <class F>
void add_property(py::object& cls, const char* name, F&& f) {
  py::object property = py::module_::import("builtins").attr("property");
  cls.attr(name) = property(py::cpp_function(std::forward<F>(f), py::name(name)));
}

}  // namespace vesk::binding
