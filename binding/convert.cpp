// Host object <-> Value conversion, in one place for the whole binding.
#include "binding/convert.hpp"

#include <cmath>
#include <unordered_set>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding {

using vesk::py::Value;

py::str utf8_to_str(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string str_to_utf8(py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError("expected str, got " + py_type_name(obj));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data) return std::string(data, static_cast<std::size_t>(size));
  // Lone surrogates: encode them in the generalized form.
  PyErr_Clear();
  PyObject* b = PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

std::string py_type_name(py::handle obj) {
  return py::cast<std::string>(py::type::handle_of(obj).attr("__name__"));
}

py::object to_python(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return py::none();
    case Value::value_t::boolean: return py::bool_(v.get<bool>());
    case Value::value_t::number_integer: return py::int_(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
    case Value::value_t::number_float: return py::float_(v.get<double>());
    case Value::value_t::string: return utf8_to_str(v.get_ref<const std::string&>());
    case Value::value_t::array: {
      py::list out(v.size());
      std::size_t i = 0;
      for (const auto& item : v) out[i++] = to_python(item);
      return std::move(out);
    }
    case Value::value_t::object: {
      py::dict out;
      for (auto it = v.begin(); it != v.end(); ++it) out[utf8_to_str(it.key())] = to_python(it.value());
      return std::move(out);
    }
    case Value::value_t::binary:
    case Value::value_t::discarded: break;
  }
  return py::none();
}

namespace {

std::string key_to_string(py::handle key) {
  if (PyUnicode_Check(key.ptr())) return str_to_utf8(key);
  if (key.is_none()) return "null";
  if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
  if (PyLong_Check(key.ptr())) return py::cast<std::string>(py::str(key));
  if (PyFloat_Check(key.ptr())) {
    double d = PyFloat_AS_DOUBLE(key.ptr());
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return py::cast<std::string>(py::repr(key));
  }
  throw vesk::py::TypeError("keys must be str, int, float, bool or None, not " + py_type_name(key));
}

// Deeper nesting than the host's recursion limit would allow is refused
// instead of overflowing the C stack.
constexpr std::size_t kMaxDepth = 1000;

Value convert(py::handle obj, std::unordered_set<PyObject*>& active) {
  PyObject* p = obj.ptr();
  if (p == Py_None) return nullptr;
  if (PyBool_Check(p)) return p == Py_True;
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow == 0) {
      if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
      return static_cast<std::int64_t>(x);
    }
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(p);
      if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
      PyErr_Clear();
    }
    throw vesk::py::OverflowError("int too large to convert");
  }
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  if (PyUnicode_Check(p)) return str_to_utf8(obj);
  const bool is_list = PyList_Check(p) || PyTuple_Check(p);
  const bool is_dict = PyDict_Check(p);
  if (!is_list && !is_dict) {
    throw vesk::py::TypeError("Object of type " + py_type_name(obj) + " is not JSON serializable");
  }
  if (!active.insert(p).second) throw vesk::py::ValueError("Circular reference detected");
  if (active.size() > kMaxDepth) throw vesk::py::RuntimeError("maximum recursion depth exceeded while encoding a JSON object");
  Value out;
  if (is_list) {
    out = Value::array();
    for (py::handle item : obj) out.push_back(convert(item, active));
  } else {
    out = Value::object();
    for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
      out[key_to_string(item.first)] = convert(item.second, active);
    }
  }
  active.erase(p);
  return out;
}

}  // namespace

Value from_python(py::handle obj) {
  std::unordered_set<PyObject*> active;
  return convert(obj, active);
}

std::string text_arg(const char* name, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(name) + " must be a string, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

std::optional<std::string> optional_text_arg(const char* name, py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return text_arg(name, obj);
}

}  // namespace vesk::binding
