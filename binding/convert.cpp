// Host object <-> Value conversion, in one place for the whole binding.
#include "binding/convert.hpp"

#include <cmath>
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding {

using vesk::py::Value;

py::str utf8_to_str(const std::string& s) { return utf8_view_to_str(s); }

py::str utf8_view_to_str(std::string_view s) {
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

namespace {

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// New reference to the host object of v, built with the C API.
PyObject* to_python_raw(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: Py_RETURN_NONE;
    case Value::value_t::boolean:
      if (v.get<bool>()) Py_RETURN_TRUE;
      Py_RETURN_FALSE;
    case Value::value_t::number_integer: return PyLong_FromLongLong(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case Value::value_t::number_float: return PyFloat_FromDouble(v.get<double>());
    case Value::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    }
    case Value::value_t::array: {
      PyObject* out = PyList_New(static_cast<Py_ssize_t>(v.size()));
      if (!out) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& item : v) {
        PyObject* o = to_python_raw(item);
        if (!o) {
          Py_DECREF(out);
          return nullptr;
        }
        PyList_SET_ITEM(out, i++, o);  // steals o
      }
      return out;
    }
    case Value::value_t::object: {
      PyObject* out = PyDict_New();
      if (!out) return nullptr;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        PyObject* key = PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), "surrogatepass");
        PyObject* value = key ? to_python_raw(it.value()) : nullptr;
        const int rc = value ? PyDict_SetItem(out, key, value) : -1;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (rc < 0) {
          Py_DECREF(out);
          return nullptr;
        }
      }
      return out;
    }
    case Value::value_t::binary:
      if (vesk::py::is_big_int(v)) {
        const std::string digits(vesk::py::big_int_digits(v));
        return PyLong_FromString(digits.c_str(), nullptr, 10);  // nullptr with the error set
      }
      break;
    case Value::value_t::discarded: break;
  }
  Py_RETURN_NONE;
}

}  // namespace

py::object to_python(const Value& v) { return steal(to_python_raw(v)); }

std::int64_t int64_of(py::handle obj) {
  // PyLong_AsLongLong raises the host's own OverflowError (or TypeError for
  // an object without __index__).
  const long long x = PyLong_AsLongLong(obj.ptr());
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::int64_t>(x);
}

std::string fs_path(py::handle obj) {
  // os.fsencode: str through the file-system encoding with surrogateescape,
  // bytes unchanged, path-like objects through __fspath__.
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(obj.ptr(), &raw)) throw py::error_already_set();
  py::object bytes = py::reinterpret_steal<py::object>(raw);
  return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

py::str fs_path_to_str(const std::string& path) {
  PyObject* o = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::optional<std::string> json_key_text(py::handle key) {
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
  return std::nullopt;
}

Value int_value(py::handle obj) {
  PyObject* p = obj.ptr();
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
  // Beyond 64 bits: carried exactly as its decimal digits.
  PyObject* digits = PyObject_Str(p);
  if (digits == nullptr) throw py::error_already_set();
  Py_ssize_t n = 0;
  const char* d = PyUnicode_AsUTF8AndSize(digits, &n);
  if (d == nullptr) {
    Py_DECREF(digits);
    throw py::error_already_set();
  }
  Value big = vesk::py::int_from_decimal(std::string_view(d, static_cast<std::size_t>(n)));
  Py_DECREF(digits);
  return big;
}

namespace {

std::string key_to_string(py::handle key) {
  if (std::optional<std::string> text = json_key_text(key)) return std::move(*text);
  throw vesk::py::TypeError("keys must be str, int, float, bool or None, not " + py_type_name(key));
}

// Deeper nesting than the host's recursion limit would allow is refused
// instead of overflowing the C stack.
constexpr std::size_t kMaxDepth = 1000;

using Members = Value::object_t::Container;

// Two keys that are different host objects but write the same JSON text
// ({1: "a", "1": "b"}) cannot both live in one object. Rather than drop one,
// the conversion fails with the TypeError the host's sorted JSON writer
// raises for the pair (it cannot order a text key beside a number). Only
// dicts holding a key that is not a str can collide: str keys are distinct
// and their UTF-8 forms are too.
void refuse_collisions(PyObject* dict, const Members& members) {
  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto [it, fresh] = seen.emplace(members[i].first, i);
    if (fresh) continue;
    // The host objects of the two keys, in the dict's order.
    Py_ssize_t pos = 0, at = 0;
    PyObject *key = nullptr, *value = nullptr, *earlier = nullptr, *later = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (at == static_cast<Py_ssize_t>(it->second)) earlier = key;
      if (at == static_cast<Py_ssize_t>(i)) later = key;
      ++at;
    }
    throw vesk::py::TypeError("'<' not supported between instances of '" + py_type_name(later) + "' and '" +
                              py_type_name(earlier) + "'");
  }
}

// Whether obj is a collections.abc.Mapping. collections.abc is loaded with
// the interpreter; the class is looked up once and kept for the module's life.
std::atomic<PyObject*> g_mapping_abc{nullptr};

bool is_abc_mapping(PyObject* obj) {
  PyObject* mapping_abc = kept_module_attr(g_mapping_abc, "collections.abc", "Mapping");
  const int is_mapping = PyObject_IsInstance(obj, mapping_abc);
  if (is_mapping < 0) throw py::error_already_set();
  return is_mapping != 0;
}

// A mapping copied into a new dict through its items(), as dict(obj) would.
py::dict dict_copy(py::handle mapping) {
  py::dict copy;
  for (py::handle item : mapping.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    copy[pair[0]] = pair[1];
  }
  return copy;
}

// The open containers: few enough that a scan beats a hash set.
void enter(PyObject* p, std::vector<PyObject*>& active) {
  if (std::find(active.begin(), active.end(), p) != active.end()) {
    throw vesk::py::ValueError("Circular reference detected");
  }
  active.push_back(p);
  if (active.size() > kMaxDepth) throw vesk::py::RuntimeError("maximum recursion depth exceeded while encoding a JSON object");
}

// `any_mapping`: a collections.abc.Mapping that is not a dict (a
// mappingproxy, a caller's Mapping class), at any depth, converts as the
// dict of its items; otherwise only dicts do, as json.dumps has it.
Value convert(py::handle obj, std::vector<PyObject*>& active, bool any_mapping) {
  PyObject* p = obj.ptr();
  if (p == Py_None) return nullptr;
  if (PyBool_Check(p)) return p == Py_True;
  if (PyLong_Check(p)) return int_value(obj);
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  if (PyUnicode_Check(p)) return str_to_utf8(obj);
  const bool is_list = PyList_Check(p) || PyTuple_Check(p);
  const bool is_dict = PyDict_Check(p);
  if (!is_list && !is_dict) {
    if (any_mapping && is_abc_mapping(p)) {
      // The mapping itself stays open while its copy converts, so a mapping
      // that holds itself is caught as a dict that holds itself is.
      enter(p, active);
      Value out = convert(dict_copy(obj), active, any_mapping);
      active.pop_back();
      return out;
    }
    throw vesk::py::TypeError("Object of type " + py_type_name(obj) + " is not JSON serializable");
  }
  enter(p, active);
  Value out;
  if (is_list) {
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    // Read by index: converting an item runs no host code that could resize
    // the list, but the size is re-read each step all the same.
    if (PyList_Check(p)) {
      items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(p)));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) items.push_back(convert(PyList_GET_ITEM(p, i), active, any_mapping));
    } else {
      items.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(p)));
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i) items.push_back(convert(PyTuple_GET_ITEM(p, i), active, any_mapping));
    }
  } else {
    // Members are appended to the object's container directly: host dict
    // keys are already unique, so no per-key search is needed (inserting
    // through operator[] would search linearly for every key).
    out = Value::object();
    auto& members = static_cast<Members&>(out.get_ref<Value::object_t&>());
    members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(p)));
    bool all_text = true;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(p, &pos, &key, &value)) {
      // Held while converted: a key's __str__ is host code.
      py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
      if (!PyUnicode_Check(key)) all_text = false;
      std::string text = key_to_string(k);
      members.emplace_back(std::move(text), convert(v, active, any_mapping));
    }
    if (!all_text) refuse_collisions(p, members);
  }
  active.pop_back();
  return out;
}

}  // namespace

Value from_python(py::handle obj) {
  std::vector<PyObject*> active;
  return convert(obj, active, false);
}

Value mapping_from_python(py::handle obj) {
  std::vector<PyObject*> active;
  return convert(obj, active, true);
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
