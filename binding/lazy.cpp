/*
 * Delays the building of module attributes, such as Python classes and compiled patterns, until
 * they are first used. lazy_attr files a builder under module and attribute name, and a module's
 * first lazy name also gives it __getattr__ and __dir__ hooks. An access that misses the module
 * dict reaches lazy_getattr, which rejects unknown names itself and passes pending ones to build.
 * That runs the builder, stores the value in the module dict and drops the entry, so later
 * accesses find it directly. The table of pending builders has no lock of its own, so callers must
 * hold the GIL.
 */
#include "binding/lazy.hpp"

#include <pybind11/eval.h>

#include <map>
#include <memory>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/regex.hpp"

namespace vesk::binding {
namespace {

using Pending = std::map<std::string, std::function<py::object()>, std::less<>>;

// Pending builders per module name; never destroyed, like the modules.
std::map<std::string, Pending, std::less<>>& pending_table() {
  // Builders hold references to Python objects. Destroying the table at process exit could release
  // them after the interpreter is gone, so it is left allocated.
  static auto* table = new std::map<std::string, Pending, std::less<>>();
  return *table;
}

std::string module_name(py::handle mod) { return py::cast<std::string>(mod.attr("__name__")); }

py::object build(py::handle mod, const std::string& mod_name, const std::string& name) {
  py::dict dict = py::reinterpret_borrow<py::dict>(PyModule_GetDict(mod.ptr()));
  // Reads the dict directly, since a getattr on the module could come back here through its
  // __getattr__ hook.
  if (PyObject* have = PyDict_GetItemString(dict.ptr(), name.c_str())) return py::reinterpret_borrow<py::object>(have);
  auto& table = pending_table();
  auto mod_it = table.find(mod_name);
  // An empty object means "not pending" and sets no Python error; each caller decides how to
  // report it.
  if (mod_it == table.end()) return py::object();
  auto it = mod_it->second.find(name);
  if (it == mod_it->second.end()) return py::object();
  // A copy: the builder may reach other lazy names of this module.
  std::function<py::object()> make = it->second;
  // If the builder throws, the entry is still in the table, so the next access tries again.
  py::object value = make();
  // The builder may have run Python code that let another thread store the
  // name first; that value stays.
  PyObject* stored = PyDict_SetDefault(dict.ptr(), py::str(name).ptr(), value.ptr());
  if (stored == nullptr) throw py::error_already_set();
  mod_it = table.find(mod_name);
  // Erases by name and not through the earlier iterator, because another thread may have built and
  // removed the same entry meanwhile; erasing an absent name does nothing.
  if (mod_it != table.end()) mod_it->second.erase(name);
  // The stored object may differ from value when another thread won, and returning it gives every
  // caller the same class or pattern. The dict's reference is borrowed, so one is added.
  return py::reinterpret_borrow<py::object>(stored);
}

bool is_pending(const char* mod_name, const char* name) {
  auto& table = pending_table();
  auto it = table.find(std::string_view(mod_name));
  return it != table.end() && it->second.find(std::string_view(name)) != it->second.end();
}

// The module's __getattr__, a plain C function: a name that is not pending
// fails with AttributeError without a C++ exception (hasattr() on the
// package's modules is frequent, at import too); a pending one is built by
// the binding's builder function. `self` is (module name, builder).
PyObject* lazy_getattr(PyObject* self, PyObject* name) {
  PyObject* mod_name = PyTuple_GET_ITEM(self, 0);
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
    return nullptr;
  }
  const char* n = PyUnicode_AsUTF8(name);  // NULL for a name no UTF-8 can carry: never pending
  // Drops the encoding error so that such a name ends in the ordinary AttributeError below.
  if (n == nullptr) PyErr_Clear();
  const char* m = PyUnicode_AsUTF8(mod_name);
  if (m == nullptr) return nullptr;
  if (n == nullptr || !is_pending(m, n)) {
    PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", mod_name, name);
    return nullptr;
  }
  // The builder is a pybind11 function, which turns C++ exceptions into Python ones, so none can
  // unwind through this C callback.
  return PyObject_CallOneArg(PyTuple_GET_ITEM(self, 1), name);
}

// Needs static lifetime, because the function object keeps a pointer to this definition.
PyMethodDef lazy_getattr_def = {"__getattr__", lazy_getattr, METH_O, "Builds a lazily made attribute on first access."};

void install_hooks(py::module_& mod, const std::string& mod_name) {
  py::object m = mod;
  py::cpp_function builder(
      [m, mod_name](const std::string& name) -> py::object {
        py::object v = build(m, mod_name, name);
        if (!v) throw py::attribute_error("module '" + mod_name + "' has no attribute '" + name + "'");
        return v;
      },
      py::name("_build_lazy_attribute"), py::arg("name"));
  // The positions are fixed by lazy_getattr, which reads the name at 0 and the builder at 1.
  py::tuple self = py::make_tuple(py::str(mod_name), builder);
  PyObject* fn = PyCFunction_NewEx(&lazy_getattr_def, self.ptr(), m.attr("__name__").ptr());
  if (fn == nullptr) throw py::error_already_set();
  // Python consults a module's __getattr__ only after normal lookup fails, so built attributes
  // cost nothing extra.
  mod.attr("__getattr__") = py::reinterpret_steal<py::object>(fn);
  mod.attr("__dir__") = py::cpp_function(
      [m, mod_name]() {
        // Converting the key view makes a new list, so the appends below leave the module dict
        // alone.
        py::list names = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr())).attr("keys")();
        py::list out(names);
        auto& table = pending_table();
        if (auto it = table.find(mod_name); it != table.end()) {
          for (const auto& [name, _] : it->second) out.append(py::str(name));
        }
        // Pending names are listed without being built. The set removes a name that is both in the
        // dict and still pending.
        return py::module_::import("builtins").attr("sorted")(py::module_::import("builtins").attr("set")(out));
      },
      py::name("__dir__"));
}

}  // namespace

void lazy_attr(py::module_& mod, const char* name, std::function<py::object()> make) {
  std::string mod_name = module_name(mod);
  auto& table = pending_table();
  // The hooks go in once per module, when its first lazy name arrives.
  auto it = table.find(mod_name);
  if (it == table.end()) {
    it = table.emplace(mod_name, Pending{}).first;
    install_hooks(mod, mod_name);
  }
  // Registering a pending name again replaces its builder. A value already in the module dict
  // still wins, since build looks there first.
  it->second[name] = std::move(make);
}

void lazy_class(py::module_& mod, const char* name, std::function<py::object()> make) {
  // Adds the entry only when absent. Python code run with this dict as its globals finds the
  // builtins through that key.
  if (PyDict_SetDefault(PyModule_GetDict(mod.ptr()), py::str("__builtins__").ptr(), PyEval_GetBuiltins()) == nullptr) {
    throw py::error_already_set();
  }
  lazy_attr(mod, name, std::move(make));
}

// Answers without running a builder, whereas hasattr would trigger the module hook and build the
// attribute.
bool has_attr_unbuilt(py::handle mod, const char* name) {
  if (PyDict_GetItemString(PyModule_GetDict(mod.ptr()), name) != nullptr) return true;
  auto& table = pending_table();
  auto it = table.find(module_name(mod));
  return it != table.end() && it->second.count(name) != 0;
}

py::object lazy_value(py::handle mod, const char* name) {
  py::object v = build(mod, module_name(mod), name);
  // Names neither stored nor pending go through ordinary lookup, which raises the usual
  // AttributeError.
  if (!v) return mod.attr(name);
  return v;
}

}  // namespace vesk::binding

namespace vesk::binding {

py::object compile_pattern(const std::string& pattern, bool ignorecase) {
  py::module_ re = py::module_::import("re");
  if (ignorecase) return re.attr("compile")(py::str(pattern), re.attr("IGNORECASE"));
  return re.attr("compile")(py::str(pattern));
}

py::object compile_pattern(const vesk::py::Regex& regex) {
  // Pairs each flag bit with its name in Python's re, so the numeric value is read from that
  // module and not assumed equal. Ignore-case plus dot-all gives 2 | 16 = 18. Bits without a row
  // here are not passed on.
  static constexpr std::pair<unsigned, const char*> kFlags[] = {
      {vesk::py::RE_IGNORECASE, "IGNORECASE"}, {vesk::py::RE_MULTILINE, "MULTILINE"},
      {vesk::py::RE_DOTALL, "DOTALL"},         {vesk::py::RE_VERBOSE, "VERBOSE"},
      {vesk::py::RE_ASCII, "ASCII"},
  };
  py::module_ re = py::module_::import("re");
  int flags = 0;
  for (const auto& [bit, name] : kFlags) {
    if (regex.flags() & bit) flags |= re.attr(name).cast<int>();
  }
  return re.attr("compile")(py::str(regex.pattern()), flags);
}

void lazy_python_class(py::module_& mod, const char* name, const char* source) {
  py::module_ m = mod;
  // The lambda keeps name and source as bare pointers until the first access, so both must live
  // that long, as string literals do.
  lazy_class(mod, name, [m, name, source]() {
    // The source runs in a dict of its own, so helpers and imports it defines do not appear in the
    // module.
    py::dict scope;
    scope["__name__"] = m.attr("__name__");
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(source, scope);
    // Raises KeyError if the source does not define the requested name.
    py::object cls = scope[name];
    cls.attr("__module__") = m.attr("__name__");
    return cls;
  });
}

void lazy_pattern(py::module_& mod, const char* name, std::string pattern, bool ignorecase) {
  // The pattern is owned by the lambda, so the caller's string may go away. A malformed pattern
  // raises at first access, not at registration.
  lazy_attr(mod, name, [pattern = std::move(pattern), ignorecase]() { return compile_pattern(pattern, ignorecase); });
}

}  // namespace vesk::binding
