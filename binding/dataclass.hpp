// Host-side record types: real dataclasses (plain mutable attributes,
// dataclass equality and repr) whose derived properties and methods are
// C++ functions that read the attributes.
//
// A result class that mirrors a C++ struct is described once, as a
// DataclassTable: its name, its doc and one row per field that says the
// field's dataclass definition and which member of the struct it carries. The
// table makes the class, reads an instance into the struct and builds an
// instance from the struct, all in field order.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::binding {

namespace py = pybind11;

struct DataclassField {
  const char* name;
  const char* type;
  // kList: a new empty list for every instance.
  enum Kind { kRequired, kDefault, kList } kind = kRequired;
  py::object default_value = py::object();
};

// dataclasses.make_dataclass(name, fields, frozen=frozen) in module `m`,
// with its __doc__, set as m.<name>.
py::object make_dataclass(py::module_& m, const char* name, const char* doc,
                          const std::vector<DataclassField>& definitions, bool frozen = false);
// The same class, not set on `m`.
py::object build_dataclass(const py::module_& m, const char* name, const char* doc,
                           const std::vector<DataclassField>& definitions, bool frozen = false);
// The same class as a lazy attribute of `m` (binding/lazy.hpp), handed to
// `decorate` for its methods when it is made.
void lazy_dataclass(py::module_& m, const char* name, const char* doc, std::vector<DataclassField> definitions,
                    bool frozen = false, std::function<void(py::object&)> decorate = {});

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

// ---------------------------------------------------------------------------
// Field values. Each reader takes the attribute's value and the field name
// for its message; a value of the wrong type raises TypeError "field <name>
// must be ..., not <type>" (OverflowError beyond 64 bits).

std::int64_t field_int(py::handle v, const char* name);
// An int or a float, as a double.
double field_float(py::handle v, const char* name);
// The host's truth of the value.
bool field_bool(py::handle v);
// Any bytes-like object; a str is refused.
std::string field_bytes(py::handle v, const char* name);
std::vector<std::string> field_str_list(py::handle v);
py::list str_list_to_python(const std::vector<std::string>& items);

// How one member type crosses: read(value, name) and write(member).
template <class M>
struct FieldCodec;
template <>
struct FieldCodec<std::string> {
  static std::string read(py::handle v, const char*) { return str_to_utf8(v); }
  static py::object write(const std::string& s) { return utf8_to_str(s); }
};
template <>
struct FieldCodec<std::int64_t> {
  static std::int64_t read(py::handle v, const char* name) { return field_int(v, name); }
  static py::object write(std::int64_t x) { return py::int_(x); }
};
template <>
struct FieldCodec<double> {
  static double read(py::handle v, const char* name) { return field_float(v, name); }
  static py::object write(double x) { return py::float_(x); }
};
template <>
struct FieldCodec<bool> {
  static bool read(py::handle v, const char*) { return field_bool(v); }
  static py::object write(bool b) { return py::bool_(b); }
};
template <>
struct FieldCodec<std::vector<std::string>> {
  static std::vector<std::string> read(py::handle v, const char*) { return field_str_list(v); }
  static py::object write(const std::vector<std::string>& items) { return str_list_to_python(items); }
};
// A JSON-shaped field (a dict, or any iterable read as a list when the
// member holds a list): the value layer's conversions.
template <>
struct FieldCodec<vesk::py::Value> {
  static vesk::py::Value read(py::handle v, const char*) { return from_python(v); }
  static py::object write(const vesk::py::Value& v) { return to_python(v); }
};
template <class M>
struct FieldCodec<std::optional<M>> {
  static std::optional<M> read(py::handle v, const char* name) {
    if (v.is_none()) return std::nullopt;
    return FieldCodec<M>::read(v, name);
  }
  static py::object write(const std::optional<M>& v) { return v ? FieldCodec<M>::write(*v) : py::object(py::none()); }
};

// ---------------------------------------------------------------------------

template <class T>
class DataclassTable {
 public:
  struct Field {
    DataclassField definition;
    std::function<void(T&, py::handle)> read;
    std::function<py::object(const T&)> write;
  };

  DataclassTable(const char* name, const char* doc, std::vector<Field> fields)
      : name_(name), doc_(doc), fields_(std::move(fields)) {}
  DataclassTable(const DataclassTable&) = delete;
  DataclassTable& operator=(const DataclassTable&) = delete;

  // Makes the class in `m` (once, at module set-up) and returns it; a frozen
  // class refuses assignment to its fields.
  py::object& define(py::module_& m, bool frozen = false) {
    std::vector<DataclassField> definitions;
    definitions.reserve(fields_.size());
    for (const auto& f : fields_) definitions.push_back(f.definition);
    cls_ = make_dataclass(m, name_, doc_, definitions, frozen);
    return cls_;
  }
  // Registers the class as a lazy attribute of `m`: it is made, and handed
  // to `decorate` for its methods and properties, on first use from Python
  // or from C++.
  void define_lazy(py::module_& m, bool frozen, std::function<void(py::object&)> decorate) {
    lazy_.define(m, name_, [this, m, frozen, decorate = std::move(decorate)]() {
      std::vector<DataclassField> definitions;
      definitions.reserve(fields_.size());
      for (const auto& f : fields_) definitions.push_back(f.definition);
      py::object cls = build_dataclass(m, name_, doc_, definitions, frozen);
      if (decorate) decorate(cls);
      return cls;
    });
  }
  const py::object& cls() const { return cls_ ? cls_ : lazy_.get(); }

  // Every field of `obj` read into a T.
  T from(py::handle obj) const {
    T out{};
    for (const auto& f : fields_) f.read(out, obj);
    return out;
  }
  // Only the named fields read; the others keep T's defaults. For derived
  // properties that need a few counts and must not read the rest.
  T from(py::handle obj, std::initializer_list<const char*> only) const {
    T out{};
    for (const auto& f : fields_) {
      for (const char* name : only) {
        if (std::string_view(name) == f.definition.name) f.read(out, obj);
      }
    }
    return out;
  }

  // A new instance carrying every member of `value`, passed in field order.
  py::object to(const T& value) const {
    py::tuple args(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) args[i] = fields_[i].write(value);
    return cls()(*args);
  }

  py::list to_list(const std::vector<T>& values) const {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = to(values[i]);
    return out;
  }
  std::vector<T> from_list(py::handle seq) const {
    std::vector<T> out;
    for (py::handle item : seq) out.push_back(from(item));
    return out;
  }

 private:
  const char* name_;
  const char* doc_;
  std::vector<Field> fields_;
  py::object cls_;
  LazyAttr lazy_;
};

// A row of a DataclassTable<T> for member `member`, converted by its
// FieldCodec. `type` is the annotation the dataclass shows.
template <class T, class M>
typename DataclassTable<T>::Field field(const char* name, const char* type, M T::*member,
                                        DataclassField::Kind kind = DataclassField::kRequired,
                                        py::object default_value = py::object()) {
  return {DataclassField{name, type, kind, std::move(default_value)},
          [name, member](T& out, py::handle obj) { out.*member = FieldCodec<M>::read(obj.attr(name), name); },
          [member](const T& in) { return FieldCodec<M>::write(in.*member); }};
}

// A bytes field held as std::string.
template <class T>
typename DataclassTable<T>::Field bytes_field(const char* name, std::string T::*member) {
  return {DataclassField{name, "bytes"},
          [name, member](T& out, py::handle obj) { out.*member = field_bytes(obj.attr(name), name); },
          [member](const T& in) -> py::object { return py::bytes(in.*member); }};
}

// A field holding another table's dataclass, or a list of them.
template <class T, class U>
typename DataclassTable<T>::Field nested_field(const char* name, const char* type, U T::*member,
                                               const DataclassTable<U>& table) {
  return {DataclassField{name, type},
          [name, member, &table](T& out, py::handle obj) { out.*member = table.from(obj.attr(name)); },
          [member, &table](const T& in) { return table.to(in.*member); }};
}
template <class T, class U>
typename DataclassTable<T>::Field nested_list_field(const char* name, std::vector<U> T::*member,
                                                    const DataclassTable<U>& table,
                                                    DataclassField::Kind kind = DataclassField::kList) {
  return {DataclassField{name, "list", kind},
          [name, member, &table](T& out, py::handle obj) { out.*member = table.from_list(obj.attr(name)); },
          [member, &table](const T& in) -> py::object { return table.to_list(in.*member); }};
}

}  // namespace vesk::binding
