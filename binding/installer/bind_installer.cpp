// vesk_runtime.installer: the install layout, launcher shims and PATH
// set-up as host functions. Paths come back as pathlib.Path; the process
// environment is changed through os.environ so Python code sees it.

#include <string>

#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/installer/dev_checkout.hpp"
#include "vesk_runtime/installer/environment.hpp"
#include "vesk_runtime/installer/files.hpp"
#include "vesk_runtime/installer/layout.hpp"
#include "vesk_runtime/installer/path_setup.hpp"
#include "vesk_runtime/installer/process.hpp"
#include "vesk_runtime/installer/shims.hpp"
#include "vesk_runtime/py/paths.hpp"

namespace vesk::binding::installer {
namespace {

namespace inst = vesk::installer;

// Exposes the core installer as Python functions and result classes in vesk_runtime.installer. The
// bound lambdas follow one path: paths, layouts and flags are read into core types, the core
// function runs, often inside translating so that its failures become standard Python exceptions,
// and the result goes back as Python objects. A layout crosses over through layout_to_python and
// layout_from_python, which both walk this table of field names, and the search path functions are
// handed set_env. The two result classes are dataclasses whose builders are registered in bind and
// run when first needed.
constexpr const char* kFields[] = {"repo_root",       "install_root",    "venv_dir",
                                   "bin_dir",         "vesk_entry",      "benchmark_entry",
                                   "dashboard_entry", "persistent_db_path"};

// The folder that holds the folder of the loaded extension file: the
// default repository root.
std::string default_repo_root() {
  // With /src/repo/pkg/ext.so loaded, the first parent is /src/repo/pkg and the second /src/repo.
  // If the file is not known, the current directory stands in.
  const std::string file = extension_file();
  if (file.empty()) return ".";
  std::string dir = vesk::py::path_parent(vesk::py::resolve_path(file));
  return vesk::py::path_parent(dir);
}

py::object to_path(const std::string& s) { return py::module_::import("pathlib").attr("Path")(utf8_to_str(s)); }

// os.fspath takes a str or any os.PathLike object and raises TypeError for the rest, None
// included, so optional paths are tested for None or truth before they come here.
std::string fspath(py::handle v) { return str_to_utf8(py::module_::import("os").attr("fspath")(v)); }

// The result classes, built on first use; never destroyed.
LazyAttr& layout_class() {
  // The object is allocated and never deleted, so no destructor runs at process exit, when the
  // interpreter may be gone already.
  static auto* cls = new LazyAttr();
  return *cls;
}
LazyAttr& dev_result_class() {
  static auto* cls = new LazyAttr();
  return *cls;
}

py::object layout_to_python(const inst::InstallLayout& l) {
  // Same order as kFields, since the loop pairs them by index: values[0] goes under "repo_root",
  // values[7] under "persistent_db_path". A path field added to the layout needs a place in both
  // tables, in layout_from_python and in the count 8.
  const std::string* values[] = {&l.repo_root,       &l.install_root,    &l.venv_dir,
                                 &l.bin_dir,         &l.vesk_entry,      &l.benchmark_entry,
                                 &l.dashboard_entry, &l.persistent_db_path};
  py::dict kw;
  for (int i = 0; i < 8; ++i) kw[kFields[i]] = to_path(*values[i]);
  kw["is_windows"] = py::bool_(l.is_windows);
  return layout_class()(**kw);
}

// Reads by attribute name only, so any object with these nine attributes will do, not just an
// InstallLayout.
inst::InstallLayout layout_from_python(py::handle obj) {
  inst::InstallLayout l;
  std::string* values[] = {&l.repo_root,       &l.install_root,    &l.venv_dir,
                           &l.bin_dir,         &l.vesk_entry,      &l.benchmark_entry,
                           &l.dashboard_entry, &l.persistent_db_path};
  for (int i = 0; i < 8; ++i) *values[i] = fspath(obj.attr(kFields[i]));
  // Truth value as Python sees it, so 0 or None reads as false.
  l.is_windows = py::bool_(obj.attr("is_windows"));
  return l;
}

// Handed to the core as a callback, so it takes the GIL itself; in a thread that already holds it
// the acquire simply nests. Assigning to os.environ also updates the process environment, so child
// processes started later inherit the value too.
void set_env(const std::string& name, const std::string& value) {
  py::gil_scoped_acquire gil;
  py::module_::import("os").attr("environ")[utf8_to_str(name)] = utf8_to_str(value);
}

// Runs `f`, raising the installer's own failures as the host's classes:
// subprocess.CalledProcessError and UnicodeEncodeError.
template <class F>
auto translating(F&& f) -> decltype(f()) {
  // Only these two types are caught; other exceptions pass through unchanged. The GIL must be
  // held, as the handlers build Python objects.
  try {
    return f();
  } catch (const inst::CalledProcessError& e) {
    py::list cmd;
    for (const auto& a : e.argv()) cmd.append(utf8_to_str(a));
    auto text = [](const std::optional<std::string>& s) -> py::object {
      // Decoding with "replace" turns bytes that are not UTF-8 into U+FFFD, so odd program output
      // cannot raise a second error while the first is being built. An absent output becomes None.
      return s ? py::object(py::module_::import("builtins").attr("bytes")(py::bytes(*s)).attr("decode")("utf-8", "replace"))
               : py::none();
    };
    py::object err = py::module_::import("subprocess").attr("CalledProcessError")(e.returncode(), cmd, text(e.output()),
                                                                                    text(e.stderr_text()));
    // error_already_set takes over the error currently set in Python, so the instance has to be
    // set first and thrown after.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
  } catch (const inst::ShimEncodeError& e) {
    // Python reads start and end as character positions in the str, end not included: for "café"
    // they would be 3 and 4.
    py::object err = py::module_::import("builtins").attr("UnicodeEncodeError")(
        "ascii", utf8_to_str(e.text()), e.start(), e.end(), "ordinal not in range(128)");
    PyErr_SetObject(PyExc_UnicodeEncodeError, err.ptr());
    throw py::error_already_set();
  }
}

void bind(py::module_& root) {
  auto m = submodule(root, "installer");
  m.attr("PATH_MARKER_BEGIN") = inst::PATH_MARKER_BEGIN;
  m.attr("PATH_MARKER_END") = inst::PATH_MARKER_END;

  layout_class().define(m, "InstallLayout", []() {
    // The field order is also the order of positional arguments: the kFields names first, then
    // is_windows.
    py::list fields;
    for (const char* f : kFields) fields.append(py::make_tuple(f, py::module_::import("pathlib").attr("Path")));
    fields.append(py::make_tuple("is_windows", py::module_::import("builtins").attr("bool")));
    // frozen together with the default eq=True is what gives the class a __hash__. module sets
    // __module__, by which pickle finds the class again.
    py::object cls = py::module_::import("dataclasses")
                         .attr("make_dataclass")("InstallLayout", fields, py::arg("frozen") = true,
                                                 py::arg("module") = "vesk_runtime.installer");
    cls.attr("__doc__") =
        "One per-user installation: source checkout, installation root, private environment, shim directory, "
        "the three entry programs and the database file. Immutable and hashable.";
    return cls;
  });

  m.def("_is_windows_host", &inst::_is_windows_host, "True when the host operating system is Windows.");
  m.def("current_platform_label", &inst::current_platform_label,
        "\"windows\", \"macos\", else the host system's name in lower case.");
  m.def(
      "detect_layout",
      [](py::object repo_root) {
        std::optional<std::string> root;
        // Only None means that no root was given; an empty str is passed on as a root.
        if (!repo_root.is_none()) root = fspath(repo_root);
        return layout_to_python(inst::detect_layout(root, default_repo_root(), inst::host_inputs()));
      },
      py::arg("repo_root") = py::none(), "The install layout of this host for the checkout `repo_root`.");
  m.def("default_runtime_db_path", &inst::default_runtime_db_path,
        "VESK_DB_PATH when set and non-empty, else \"vesk.db\".");
  m.def(
      "ensure_persistence",
      [](py::object layout) { return to_path(inst::ensure_persistence(layout_from_python(layout))); },
      py::arg("layout"), "Creates the database file's directory and returns the database path.");

  // A true python_executable, else the host interpreter.
  auto interpreter = [](py::object python_executable) {
    // Tested for truth, not for None, so an empty str falls back to sys.executable as well.
    if (py::bool_(python_executable)) return fspath(python_executable);
    return str_to_utf8(py::module_::import("sys").attr("executable"));
  };
  // interpreter is captured by copy because the lambda outlives bind; a reference would dangle by
  // the time Python calls it.
  m.def(
      "ensure_virtualenv",
      [interpreter](py::object layout, py::object python_executable) {
        const auto l = layout_from_python(layout);
        const std::string exe = interpreter(python_executable);
        return to_path(translating([&] { return inst::ensure_virtualenv(l, exe); }));
      },
      py::arg("layout"), py::arg("python_executable") = py::none(),
      "Creates the layout's private environment unless its entry programs exist; returns venv_dir.");
  m.def(
      "install_repo",
      [](py::object layout, py::object upgrade_pip, py::object include_dashboard) {
        const auto l = layout_from_python(layout);
        const bool upgrade = py::bool_(upgrade_pip), dash = py::bool_(include_dashboard);
        translating([&] { inst::install_repo(l, upgrade, dash); });
      },
      py::arg("layout"), py::arg("upgrade_pip") = true, py::arg("include_dashboard") = true,
      "Builds the checkout and installs the extension and its data files into the layout's environment.");
  m.def(
      "run_doctor",
      [](py::object layout) {
        const auto l = layout_from_python(layout);
        const auto r = translating([&] { return inst::run_doctor(l); });
        py::list args;
        // The command list is put together for the caller to read and starts nothing. The return
        // code is fixed at 0, as this point is reached only when run_doctor came back without
        // raising.
        args.append(utf8_to_str(l.vesk_entry));
        args.append("doctor");
        auto text = [](const std::string& s) { return py::bytes(s).attr("decode")("utf-8", "replace"); };
        return py::module_::import("subprocess").attr("CompletedProcess")(args, 0, text(r.out), text(r.err));
      },
      py::arg("layout"), "Runs the installed main program's doctor against the installation's database.");
  m.def(
      "repo_venv_python", [](py::object repo_root) { return to_path(inst::repo_venv_python(fspath(repo_root))); },
      py::arg("repo_root"));
  m.def(
      "ensure_repo_virtualenv",
      [interpreter](py::object repo_root, py::object python_executable) {
        const std::string root = fspath(repo_root);
        const std::string exe = interpreter(python_executable);
        return to_path(translating([&] { return inst::ensure_repo_virtualenv(root, exe); }));
      },
      py::arg("repo_root"), py::arg("python_executable") = py::none(),
      "Creates the checkout's .venv unless its interpreter exists; returns the interpreter path.");

  m.def(
      "latest_history_entry_ids",
      [](py::object repo_root, std::int64_t count) {
        py::list out;
        // A negative count is taken as 0 before the cast; cast directly, -1 would become the
        // largest size_t value and in effect lift the limit.
        for (const auto& id : inst::latest_history_entry_ids(fspath(repo_root), count < 0 ? 0 : static_cast<std::size_t>(count)))
          out.append(utf8_to_str(id));
        return out;
      },
      py::arg("repo_root"), py::arg("count") = 3, "Entry ids of the checkout's history index, in document order.");
  dev_result_class().define(m, "DevInstallResult", []() {
    py::list dev_fields;
    for (const char* f : {"repo_root", "venv_dir", "python_bin"})
      dev_fields.append(py::make_tuple(f, py::module_::import("pathlib").attr("Path")));
    dev_fields.append(py::make_tuple("checks_run", py::module_::import("builtins").attr("tuple")));
    py::object cls = py::module_::import("dataclasses")
                         .attr("make_dataclass")("DevInstallResult", dev_fields, py::arg("frozen") = true,
                                                 py::arg("module") = "vesk_runtime.installer");
    cls.attr("__doc__") = "What install_repo_dev_environment made and ran: checkout, .venv, interpreter, check labels.";
    return cls;
  });
  m.def(
      "install_repo_dev_environment",
      [interpreter](py::object repo_root, py::object upgrade_pip) {
        const std::string root = fspath(repo_root);
        const bool upgrade = py::bool_(upgrade_pip);
        // The caller cannot choose the interpreter here: passing None always leads to the host's
        // sys.executable.
        const std::string exe = interpreter(py::none());
        const auto r = translating([&] { return inst::install_repo_dev_environment(root, upgrade, exe); });
        py::list labels;
        for (const auto& l : r.checks_run) labels.append(utf8_to_str(l));
        // Arguments are positional, in the order of dev_fields; a field moved there has to move
        // here too. The labels become a tuple because a list would make the frozen result
        // unhashable.
        return dev_result_class()(to_path(r.repo_root), to_path(r.venv_dir), to_path(r.python_bin), py::tuple(labels));
      },
      py::arg("repo_root"), py::arg("upgrade_pip") = true,
      "Prepares the checkout's .venv with the build linked in, then runs the repository checks.");
  m.def(
      "run_repo_dev_checks",
      [](py::object repo_root, py::object python_bin) {
        const std::string root = fspath(repo_root);
        // Unlike in ensure_repo_virtualenv, a false python_bin does not become sys.executable: the
        // core is handed an empty string instead.
        const std::string python = py::bool_(python_bin) ? fspath(python_bin) : std::string();
        const auto ran = translating([&] { return inst::run_repo_dev_checks(root, python); });
        py::list labels;
        for (const auto& l : ran) labels.append(utf8_to_str(l));
        return py::tuple(labels);
      },
      py::arg("repo_root"), py::arg("python_bin") = py::none(),
      "Runs the checkout's repository checks in order; returns the labels of those that ran.");

  m.def(
      "render_windows_cmd_shim",
      [](py::object target, py::object repo, py::object hint, py::object db) {
        // The hint is text, not a path, so it skips os.fspath, which the other three go through.
        return inst::render_windows_cmd_shim(fspath(target), fspath(repo), str_to_utf8(hint), fspath(db));
      },
      py::arg("target_executable"), py::arg("repo_root"), py::arg("bootstrap_hint"), py::arg("persistent_db_path"));
  m.def(
      "render_posix_shim",
      [](py::object target, py::object repo, py::object hint, py::object db) {
        return inst::render_posix_shim(fspath(target), fspath(repo), str_to_utf8(hint), fspath(db));
      },
      py::arg("target_executable"), py::arg("repo_root"), py::arg("bootstrap_hint"), py::arg("persistent_db_path"));
  m.def(
      "write_shims",
      [](py::object layout) {
        const auto l = layout_from_python(layout);
        const auto shims = translating([&] { return inst::write_shims(l); });
        return py::make_tuple(to_path(shims[0]), to_path(shims[1]), to_path(shims[2]));
      },
      py::arg("layout"), "Writes the three launcher shims into bin_dir; returns their paths.");

  m.def(
      "path_in_environment",
      [](py::object target, py::object path_value) {
        std::optional<std::string> v;
        // None stays apart from an empty str: the first reaches the core as no value, the second
        // as an empty search path.
        if (!path_value.is_none()) v = str_to_utf8(path_value);
        return inst::path_in_environment(fspath(target), v);
      },
      py::arg("target"), py::arg("path_value") = py::none());
  // Shared by the two functions that return a list of profile files; copied into each lambda, as
  // interpreter is.
  auto paths = [](const std::vector<std::string>& files) {
    py::list out;
    for (const auto& f : files) out.append(to_path(f));
    return out;
  };
  m.def(
      "_ensure_posix_shell_profiles",
      [paths](py::object target) { return paths(inst::_ensure_posix_shell_profiles(fspath(target), set_env)); },
      py::arg("target"));
  m.def(
      "_ensure_windows_user_path",
      [](py::object target) { translating([&] { inst::_ensure_windows_user_path(fspath(target), set_env); }); },
      py::arg("target"));
  m.def("_powershell_single_quoted", [](py::object v) { return inst::_powershell_single_quoted(str_to_utf8(v)); },
        py::arg("value"));
  m.def(
      "ensure_path_access",
      [paths](py::object layout) {
        const auto l = layout_from_python(layout);
        return paths(translating([&] { return inst::ensure_path_access(l, set_env); }));
      },
      py::arg("layout"), "Puts the layout's bin_dir on the user's search path; returns the profiles written.");
}

}  // namespace

VESK_BINDING("installer", bind);

}  // namespace vesk::binding::installer
