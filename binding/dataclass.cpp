/*
 * Builds host dataclasses from C++ field descriptions and converts attribute values between Python
 * and C++. The building half turns each description into a dataclasses field spec and either sets
 * the finished class on the module at once or registers a lazy attribute that builds it when
 * needed. The converting half serves the field codecs of the dataclass tables, raising the host's
 * own exception type for a value it refuses. These calls touch Python objects, so the GIL must be
 * held.
 */
#include "binding/dataclass.hpp"

#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding {

py::object make_dataclass(py::module_& m, const char* name, const char* doc,
                          const std::vector<DataclassField>& definitions, bool frozen) {
  py::object cls = build_dataclass(m, name, doc, definitions, frozen);
  m.attr(name) = cls;
  return cls;
}

py::object build_dataclass(const py::module_& m, const char* name, const char* doc,
                           const std::vector<DataclassField>& definitions, bool frozen) {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::list fields;
  for (const auto& f : definitions) {
    if (f.kind == DataclassField::kRequired) {
      fields.append(py::make_tuple(f.name, f.type));
    } else if (f.kind == DataclassField::kDefault) {
      // The default goes through dataclasses.field, which refuses an unhashable default such as a
      // list or dict; kList exists for that case, calling list() once per instance so that no two
      // share one.
      fields.append(py::make_tuple(f.name, f.type, dataclasses.attr("field")(py::arg("default") = f.default_value)));
    } else {
      py::object list_type = py::module_::import("builtins").attr("list");
      fields.append(py::make_tuple(f.name, f.type, dataclasses.attr("field")(py::arg("default_factory") = list_type)));
    }
  }
  py::object cls = dataclasses.attr("make_dataclass")(name, fields, py::arg("module") = m.attr("__name__"),
                                                      py::arg("frozen") = frozen);
  cls.attr("__doc__") = doc;
  return cls;
}

void lazy_dataclass(py::module_& m, const char* name, const char* doc, std::vector<DataclassField> definitions,
                    bool frozen, std::function<void(py::object&)> decorate) {
  py::module_ mod = m;
  // The callable may run long after this returns, so it owns the definitions and a module
  // reference. The name and doc are kept as bare pointers and must outlive it; string literals do.
  lazy_class(m, name, [mod, name, doc, definitions = std::move(definitions), frozen, decorate = std::move(decorate)]() {
    py::object cls = build_dataclass(mod, name, doc, definitions, frozen);
    if (decorate) decorate(cls);
    return cls;
  });
}

std::int64_t field_int(py::handle v, const char* name) {
  if (!PyLong_Check(v.ptr())) {
    throw vesk::py::TypeError(std::string("field ") + name + " must be an int, not " + py_type_name(v));
  }
  int overflow = 0;
  // Beyond 64 bits, such as 2**63, this sets overflow and returns -1 without a Python exception,
  // so overflow is tested first. A plain -1 is also a valid value, hence the PyErr_Occurred check.
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow != 0) throw vesk::py::OverflowError(std::string("field ") + name + " is out of range");
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  return x;
}

double field_float(py::handle v, const char* name) {
  if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) {
    throw vesk::py::TypeError(std::string("field ") + name + " must be a real number, not " + py_type_name(v));
  }
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

bool field_bool(py::handle v) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

std::string field_bytes(py::handle v, const char* name) {
  if (PyUnicode_Check(v.ptr())) {
    throw vesk::py::TypeError(std::string(name) + " must be a bytes-like object, not 'str'");
  }
  if (!PyObject_CheckBuffer(v.ptr())) {
    throw vesk::py::TypeError(std::string(name) + " must be a bytes-like object, not '" + py_type_name(v) + "'");
  }
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(v).request();
  return std::string(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize));
}

std::vector<std::string> field_str_list(py::handle v) {
  std::vector<std::string> out;
  for (py::handle item : v) out.push_back(str_to_utf8(item));
  return out;
}

py::list str_list_to_python(const std::vector<std::string>& items) {
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = utf8_to_str(items[i]);
  return out;
}

}  // namespace vesk::binding
