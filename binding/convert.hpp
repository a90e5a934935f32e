// Conversions between host objects and the core's Value. Values cross the
// boundary as real dict/list/str/int/float/bool/None objects.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_runtime/py/value.hpp"

namespace vesk::binding {

namespace py = pybind11;

// A Python object made on first use (with the GIL held) by `make` and kept
// in `slot` for the module's life. An atomic slot rather than a
// function-local static: a child forked while another thread makes the
// object (an import may let go of the GIL midway) finds no guard held; two
// threads that make it at once keep the first.
template <typename Make>
PyObject* kept_object(std::atomic<PyObject*>& slot, Make&& make) {
  if (PyObject* kept = slot.load(std::memory_order_acquire)) return kept;
  PyObject* made = py::object(make()).release().ptr();
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return expected;
}
// kept_object of the attribute `attr` of the module `module`.
inline PyObject* kept_module_attr(std::atomic<PyObject*>& slot, const char* module, const char* attr) {
  return kept_object(slot, [&] { return py::module_::import(module).attr(attr); });
}

// Value -> Python object. Strings decode with "surrogatepass" so lone
// surrogates kept by the JSON reader survive.
py::object to_python(const vesk::py::Value& v);

// Python object -> Value, accepting what json.dumps accepts (dict keys of
// str, int, float, bool or None become strings as json.dumps makes them;
// tuples become lists). Raises TypeError("Object of type X is not JSON
// serializable") for anything else, ValueError("Circular reference detected")
// for self-containing containers. Two keys that are distinct host objects
// but the same JSON text ({1: "a", "1": "b"}) raise the TypeError the host's
// sorted writer raises for that pair ("'<' not supported between instances
// of 'str' and 'int'") rather than dropping a value. Linear in the size.
vesk::py::Value from_python(py::handle obj);

// A mapping argument: converted as from_python converts it, except that any
// collections.abc.Mapping (a mappingproxy, a user's Mapping class), at any
// depth (inside lists too), is read as the dict of its items(), as dict(obj)
// would give it. Anything else is converted as from_python does, for the
// caller to refuse.
vesk::py::Value mapping_from_python(py::handle obj);

// A host int (bool aside) exactly: int64, uint64, or beyond 64 bits its
// decimal digits as a big integer. Raises the host's ValueError for an int
// of more digits than the host writes in decimal.
vesk::py::Value int_value(py::handle obj);

// A dict key as the host's JSON writer writes it (str, int, float, bool or
// None); nullopt for a key of any other type.
std::optional<std::string> json_key_text(py::handle key);

// A host int as a 64-bit integer: the host's own OverflowError beyond the
// range, its TypeError for an object that is no integer.
std::int64_t int64_of(py::handle obj);

// A path argument as os.fsencode gives it (str through the file-system
// encoding with surrogateescape, bytes unchanged, os.PathLike through
// __fspath__); the host's TypeError or ValueError otherwise.
std::string fs_path(py::handle obj);
// The reverse, as os.fsdecode gives it.
py::str fs_path_to_str(const std::string& path);

// A Python str to UTF-8 (surrogatepass). Raises TypeError when obj is not a str.
std::string str_to_utf8(py::handle obj);
py::str utf8_to_str(const std::string& s);
// The same for text that is not held in a std::string.
py::str utf8_view_to_str(std::string_view s);

// A frozenset of str from a range of UTF-8 texts (decoded as utf8_to_str does).
template <class Texts>
py::frozenset frozenset_of_texts(const Texts& texts) {
  py::set out;
  for (const auto& t : texts) out.add(utf8_view_to_str(t));
  return py::frozenset(out);
}

// The Python type name of obj, as type(obj).__name__.
std::string py_type_name(py::handle obj);

// A text argument as UTF-8; anything but a str raises TypeError "<name> must
// be a string, not <type>". The optional form passes None as nullopt.
std::string text_arg(const char* name, py::handle obj);
std::optional<std::string> optional_text_arg(const char* name, py::handle obj);

// A text parameter of a bound function: any Python str, lone surrogates
// included (encoded as str_to_utf8 does, surrogatepass), where a plain
// std::string parameter would refuse such a str as an incompatible argument.
// Anything but a str still does not match the parameter.
struct Text {
  std::string utf8;
  operator const std::string&() const { return utf8; }
  operator std::string_view() const { return utf8; }
};

}  // namespace vesk::binding

namespace pybind11::detail {

template <>
struct type_caster<vesk::binding::Text> {
  PYBIND11_TYPE_CASTER(vesk::binding::Text, const_name("str"));
  bool load(handle src, bool) {
    if (!src || !PyUnicode_Check(src.ptr())) return false;
    value.utf8 = vesk::binding::str_to_utf8(src);
    return true;
  }
  static handle cast(const vesk::binding::Text& text, return_value_policy, handle) {
    return vesk::binding::utf8_to_str(text.utf8).release();
  }
};

}  // namespace pybind11::detail
