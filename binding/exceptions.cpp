// Exception mapping: every vesk::py class becomes the host's class with the
// same message. Most-derived classes are tested first.
#include "binding/exceptions.hpp"

#include "binding/convert.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding {
namespace {

// Turns C++ exceptions into Python ones at the edge of the extension.
// install_exception_translation creates the four classes held in these globals, which are null
// until then, and registers translate with pybind11. translate_one picks the host class for the
// exception itself; translate then attaches a nested one as __cause__. That step goes through
// host_exception and set_python_error_from_current back into translate, so a chain of nested core
// exceptions is followed link by link.
PyObject* g_public_api_input_error = nullptr;
PyObject* g_identity_merge_error = nullptr;
PyObject* g_jlens_unavailable = nullptr;
PyObject* g_json_rpc_error = nullptr;

// PyErr_NewException splits the dotted name at its last dot:
// "vesk_runtime.jspace.JLensUnavailable" becomes class JLensUnavailable with __module__
// "vesk_runtime.jspace". A null result leaves a Python error set, which error_already_set picks up
// and carries on.
PyObject* new_class(const char* dotted, PyObject* base) {
  PyObject* cls = PyErr_NewException(dotted, base, nullptr);
  if (!cls) throw py::error_already_set();
  return cls;  // kept for the life of the process
}

void set_message(PyObject* cls, const std::exception& e) {
  PyErr_SetObject(cls, utf8_to_str(e.what()).ptr());
}

// Builds the instance by calling the class, since OSError fills errno, strerror and filename from
// two or three positional arguments. An error number of 0 counts as none, so only the message is
// passed and errno stays None.
void set_os_error(PyObject* cls, const vesk::py::OSError& e) {
  py::object exc;
  if (e.error_number() != 0) {
    if (e.filename().empty()) {
      exc = py::reinterpret_borrow<py::object>(cls)(e.error_number(), utf8_to_str(e.what()));
    } else {
      exc = py::reinterpret_borrow<py::object>(cls)(e.error_number(), utf8_to_str(e.what()),
                                                    utf8_to_str(e.filename()));
    }
  } else {
    exc = py::reinterpret_borrow<py::object>(cls)(utf8_to_str(e.what()));
  }
  // Calling OSError itself with an error number can give a subclass: number 2 (ENOENT) yields a
  // FileNotFoundError. The error is therefore set with the instance's own type, not with cls.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

void set_sqlite_error(const char* name, const std::exception& e) {
  py::object cls = py::module_::import("sqlite3").attr(name);
  PyErr_SetObject(cls.ptr(), utf8_to_str(e.what()).ptr());
}

void translate(std::exception_ptr p);

// The exception that `p` was raised from with std::throw_with_nested, if any.
std::exception_ptr nested_cause(const std::exception_ptr& p) {
  // std::throw_with_nested throws a type derived from both the given exception and
  // std::nested_exception, so one exception matches an arm of translate_one by its core class and
  // this handler by its second base. Anything else lands in the catch-all and has no cause.
  try {
    std::rethrow_exception(p);
  } catch (const std::nested_exception& n) {
    return n.nested_ptr();
  } catch (...) {
    return nullptr;
  }
}

// The host exception that `cause` becomes, normalised, with its traceback.
py::object host_exception(const std::exception_ptr& cause) {
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    set_python_error_from_current();
  }
  return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
}

// The first matching arm wins, so a derived class such as v::FileNotFoundError has to stand above
// its base v::OSError, and v::Exception comes last. There is no catch-all: an exception of another
// kind leaves this function, which makes pybind11 ask the next translator.
void translate_one(std::exception_ptr p) {
  namespace v = vesk::py;
  try {
    std::rethrow_exception(p);
  } catch (const v::PublicAPIInputError& e) { set_message(g_public_api_input_error, e);
  } catch (const v::IdentityMergeError& e) { set_message(g_identity_merge_error, e);
  } catch (const v::JLensUnavailable& e) { set_message(g_jlens_unavailable, e);
  } catch (const v::JsonRpcError& e) {
    py::object exc = py::reinterpret_borrow<py::object>(g_json_rpc_error)(utf8_to_str(e.message()));
    exc.attr("code") = e.code();
    exc.attr("message") = utf8_to_str(e.message());
    exc.attr("data") = to_python(e.data());
    PyErr_SetObject(g_json_rpc_error, exc.ptr());
  } catch (const v::JSONDecodeError& e) {
    py::object cls = py::module_::import("json").attr("JSONDecodeError");
    // JSONDecodeError(msg, doc, pos) recomputes line and column from doc; build it
    // with the parts we kept instead.
    py::object exc = cls.attr("__new__")(cls);
    // Passing over JSONDecodeError's own __init__ leaves args to be filled by ValueError's, so
    // str(exc) is the core's finished message with nothing worked out afresh.
    py::module_::import("builtins").attr("ValueError").attr("__init__")(exc, utf8_to_str(e.what()));
    exc.attr("msg") = utf8_to_str(e.msg());
    exc.attr("doc") = py::str("");
    exc.attr("pos") = e.pos();
    exc.attr("lineno") = e.lineno();
    exc.attr("colno") = e.colno();
    PyErr_SetObject(cls.ptr(), exc.ptr());
  } catch (const v::UnicodeDecodeError& e) { set_message(PyExc_ValueError, e);
  } catch (const v::ValueError& e) { set_message(PyExc_ValueError, e);
  } catch (const v::TypeError& e) { set_message(PyExc_TypeError, e);
  } catch (const v::IndexError& e) { set_message(PyExc_IndexError, e);
  } catch (const v::KeyError& e) { set_message(PyExc_KeyError, e);
  } catch (const v::NotImplementedError& e) { set_message(PyExc_NotImplementedError, e);
  } catch (const v::RuntimeError& e) { set_message(PyExc_RuntimeError, e);
  } catch (const v::OverflowError& e) { set_message(PyExc_OverflowError, e);
  } catch (const v::ZeroDivisionError& e) { set_message(PyExc_ZeroDivisionError, e);
  } catch (const v::ArithmeticError& e) { set_message(PyExc_ArithmeticError, e);
  } catch (const v::FileNotFoundError& e) { set_os_error(PyExc_FileNotFoundError, e);
  } catch (const v::FileExistsError& e) { set_os_error(PyExc_FileExistsError, e);
  } catch (const v::PermissionError& e) { set_os_error(PyExc_PermissionError, e);
  } catch (const v::IsADirectoryError& e) { set_os_error(PyExc_IsADirectoryError, e);
  } catch (const v::NotADirectoryError& e) { set_os_error(PyExc_NotADirectoryError, e);
  } catch (const v::TimeoutError& e) { set_os_error(PyExc_TimeoutError, e);
  } catch (const v::ConnectionError& e) { set_os_error(PyExc_ConnectionError, e);
  } catch (const v::OSError& e) { set_os_error(PyExc_OSError, e);
  } catch (const v::SqliteIntegrityError& e) { set_sqlite_error("IntegrityError", e);
  } catch (const v::SqliteOperationalError& e) { set_sqlite_error("OperationalError", e);
  } catch (const v::SqliteProgrammingError& e) { set_sqlite_error("ProgrammingError", e);
  } catch (const v::SqliteDatabaseError& e) { set_sqlite_error("DatabaseError", e);
  } catch (const v::SqliteError& e) { set_sqlite_error("Error", e);
  } catch (const v::Exception& e) { set_message(PyExc_Exception, e);
  }
}

// A core exception raised from another (std::throw_with_nested) reaches the
// host with that other one as its __cause__, as "raise ... from error" does.
void translate(std::exception_ptr p) {
  translate_one(p);
  const std::exception_ptr inner = nested_cause(p);
  if (!inner || !PyErr_Occurred()) return;
  // The outer error is taken off the indicator first, as translating the inner one sets the
  // indicator too and would replace it.
  PyObject* outer = PyErr_GetRaisedException();
  py::object cause = host_exception(inner);
  if (cause) PyException_SetCause(outer, cause.release().ptr());  // steals the cause
  PyErr_SetRaisedException(outer);
}

// repr() of a Python exception that host code raised through the core, so
// that messages naming it show the host's own class and arguments.
std::optional<std::string> host_exception_repr(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    py::gil_scoped_acquire gil;
    try {
      return py::cast<std::string>(py::repr(e.value()));
    } catch (py::error_already_set&) {
      return std::nullopt;  // a __repr__ that fails: the core's fallback stands
    }
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void install_exception_translation(py::module_& root) {
  vesk::py::set_foreign_exception_repr(&host_exception_repr);
  g_public_api_input_error = new_class("vesk_runtime.public_api.PublicAPIInputError", PyExc_ValueError);
  g_identity_merge_error = new_class("vesk_runtime.identity_resolution.IdentityMergeError", PyExc_ValueError);
  g_jlens_unavailable = new_class("vesk_runtime.jspace.JLensUnavailable", PyExc_RuntimeError);
  g_json_rpc_error = new_class("vesk_runtime.selfhost_mcp.JsonRpcError", PyExc_Exception);
  // pybind11 asks the translator registered last first, so this one sees core exceptions before
  // the built-in handling of std::exception. It comes after the class creation because set_message
  // needs those classes to exist.
  py::register_exception_translator(&translate);
}

py::handle public_api_input_error() { return g_public_api_input_error; }
py::handle identity_merge_error() { return g_identity_merge_error; }
py::handle jlens_unavailable() { return g_jlens_unavailable; }
py::handle json_rpc_error() { return g_json_rpc_error; }

// The handlers go from special to general: error_already_set and the core's Exception are both
// std::exception too, and the last handler would turn either into a plain RuntimeError. The bare
// throw needs an exception being handled; with none, std::terminate is called.
void set_python_error_from_current() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const vesk::py::Exception&) {
    translate(std::current_exception());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

}  // namespace vesk::binding
