// Module attributes built on first access. Making a dataclass, an enum
// class or a compiled pattern runs Python code, and a submodule holds many of
// them; building them all at import costs more than loading the rest of the
// extension. A lazy attribute is registered with the function that builds
// it; the module's __getattr__ builds it on the first look-up and stores it
// in the module's dict, so every later access (and `from m import Name`,
// pickling and isinstance through the module) sees that same object, and
// the module's __dir__ lists it from the start.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace vesk::py {
class Regex;
}

namespace vesk::binding {

namespace py = pybind11;

// Registers `name` on `mod`, built by `make` on first access. `make` must not
// store the value on the module itself; if two threads build it at once the
// first value stored is the one every caller gets.
void lazy_attr(py::module_& mod, const char* name, std::function<py::object()> make);

// lazy_attr for a class made by the `dataclasses` module: making one runs
// generated code with the module's dict as its globals, which enters
// `__builtins__` there; the module gets it at once, so its dir() is the same
// before and after the class is built.
void lazy_class(py::module_& mod, const char* name, std::function<py::object()> make);

// mod.<name>, built now if it is still pending.
py::object lazy_value(py::handle mod, const char* name);

// Whether `mod` holds `name`, built or pending, without building it.
bool has_attr_unbuilt(py::handle mod, const char* name);

// A lazy class seen from C++: the handle builds the value on first
// use through the module, so C++ code and Python code share one object.
class LazyAttr {
 public:
  void define(py::module_& mod, const char* name, std::function<py::object()> make) {
    mod_ = mod;
    name_ = name;
    lazy_class(mod, name, std::move(make));
  }
  const py::object& get() const {
    if (!value_) value_ = lazy_value(mod_, name_.c_str());
    return value_;
  }
  PyObject* ptr() const { return get().ptr(); }
  operator py::handle() const { return get(); }
  py::object attr(const char* n) const { return get().attr(n); }
  template <class... Args>
  py::object operator()(Args&&... args) const {
    return get()(std::forward<Args>(args)...);
  }

 private:
  py::object mod_;
  std::string name_;
  mutable py::object value_;
};

}  // namespace vesk::binding

namespace vesk::binding {

// A class written in Python, `source` run on first access in a scope of its
// own named after `mod` (as `__name__`), and the class it defines as `name`
// with `__module__` set to the module, as a lazy class of `mod`.
void lazy_python_class(py::module_& mod, const char* name, const char* source);

// re.compile(pattern, flags) as a lazy attribute of `mod`; `pattern` is UTF-8.
void lazy_pattern(py::module_& mod, const char* name, std::string pattern, bool ignorecase = false);

// re.compile(pattern, re.IGNORECASE if asked), made now.
py::object compile_pattern(const std::string& pattern, bool ignorecase = false);

// A native expression as the host's own compiled pattern: its text, its flags.
py::object compile_pattern(const vesk::py::Regex& regex);

}  // namespace vesk::binding
