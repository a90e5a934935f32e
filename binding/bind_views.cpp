// Conversions shared by the pack, symbols, agent_memory and context_views bindings.
#include "binding/bind_views.hpp"

#include "binding/convert.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::views {

// Converts argument values and text maps between Python and the core for several bindings. The
// argument readers are strict and raise a TypeError that names the argument and the type received,
// while the map reader turns other keys and values into text with str().
std::optional<std::string> optional_text(const char* what, py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(what) + " must be a string or None, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

std::string text_argument(const char* what, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(what) + " must be a string, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

std::int64_t int_argument(const char* what, py::handle obj) {
  // Python's bool is a subclass of int, so without the first test True would pass as 1.
  if (PyBool_Check(obj.ptr()) || !PyLong_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(what) + " must be an integer, not " + py_type_name(obj));
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  // The accepted range is -2**63 to 2**63 - 1. A value beyond either end sets overflow to 1 or -1,
  // so 2**63 raises here.
  if (overflow != 0) throw vesk::py::OverflowError(std::string(what) + " is too large");
  return static_cast<std::int64_t>(v);
}

py::dict text_map_to_python(const vesk::py::OrderedTextMap& map) {
  py::dict out;
  for (const auto& [k, v] : map) out[utf8_to_str(k)] = utf8_to_str(v);
  return out;
}

vesk::py::OrderedTextMap text_map_from_python(py::handle obj) {
  vesk::py::OrderedTextMap out;
  if (obj.is_none()) return out;
  for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
    // Because of str(), the keys 1 and "1" both reach `set` as "1".
    const std::string key = PyUnicode_Check(item.first.ptr()) ? str_to_utf8(item.first) : str_to_utf8(py::str(item.first));
    const std::string value =
        PyUnicode_Check(item.second.ptr()) ? str_to_utf8(item.second) : str_to_utf8(py::str(item.second));
    out.set(key, value);
  }
  return out;
}

}  // namespace vesk::binding::views
