#include "binding/dataclass.hpp"

namespace vesk::binding {

py::object make_dataclass(py::module_& m, const char* name, const char* doc, const std::vector<FieldSpec>& specs) {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::list fields;
  for (const auto& f : specs) {
    if (f.kind == FieldSpec::kRequired) {
      fields.append(py::make_tuple(f.name, f.type));
    } else if (f.kind == FieldSpec::kDefault) {
      fields.append(py::make_tuple(f.name, f.type, dataclasses.attr("field")(py::arg("default") = f.default_value)));
    } else {
      py::object list_type = py::module_::import("builtins").attr("list");
      fields.append(py::make_tuple(f.name, f.type, dataclasses.attr("field")(py::arg("default_factory") = list_type)));
    }
  }
  py::object cls = dataclasses.attr("make_dataclass")(name, fields, py::arg("module") = m.attr("__name__"));
  cls.attr("__doc__") = doc;
  m.attr(name) = cls;
  return cls;
}

}  // namespace vesk::binding
