// vesk_runtime.server: the full HTTP edition run from Python (`main`,
// `run_server`, `create_app` over a host's own runtime) and its settings
// readers. The server is the native one of
// vesk-server; serving releases the GIL. The web UI's default directory is
// vesk_runtime_data/webui beside this extension.
#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/exceptions.hpp"
#include "binding/bind_runtime.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/jspace/results.hpp"
#include "vesk_runtime/server/full_app.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/server/launch.hpp"
#include "vesk_runtime/server/webui.hpp"

namespace vesk::binding::server_full {
namespace {

namespace s = vesk::server;

// Gives the web UI a fallback directory derived from the extension's own path: an extension at
// /opt/lib/ext.so yields /opt/lib/vesk_runtime_data/webui. An empty extension path changes
// nothing.
void use_default_webui_dir() {
  const std::string ext = extension_file();
  // A default that is already set wins, so running this again, or after other code has chosen a
  // directory, does not overwrite the choice.
  if (!ext.empty() && s::default_webui_dir().empty())
    s::set_default_webui_dir(vesk::py::path_join(vesk::py::path_parent(ext), "vesk_runtime_data/webui"));
}

// A built application; `serve` blocks until SIGTERM or SIGINT (or `stop`).
struct PyApp {
  s::FullApp built;
  // Shared so that `serve` can hold its own reference while it blocks, and `stop` reaches the same
  // server from another thread. The factories below fill in only `built`, so each application
  // starts with a new server.
  std::shared_ptr<vesk::http::Server> server = std::make_shared<vesk::http::Server>();
};

void bind_full_edition(py::module_& root) {
  py::module_ m = submodule(root, "server");
  use_default_webui_dir();
  m.attr("DEFAULT_PORT") = 8765;
  m.def("_env_truthy", [](const std::string& name) { return s::env_truthy(name.c_str()); }, py::arg("name"));
  m.def("_is_remote_bind", [](const std::string& host) { return s::is_remote_bind(host); }, py::arg("host"));
  m.def("_cors_origins_from_env", &s::cors_origins_from_env);
  m.def(
      "_validate_server_safety",
      [](const std::string& host, long long workers) { s::validate_server_safety(host, workers); },
      py::arg("host"), py::arg("workers"));
  m.def("webui_dir", []() -> py::object {
    const auto dir = s::webui_dir();
    // No directory becomes None rather than an empty path, so a caller can test for it directly.
    if (!dir) return py::none();
    return py::module_::import("pathlib").attr("Path")(*dir);
  });
  py::class_<PyApp>(m, "App")
      .def_property_readonly("title", [](const PyApp&) { return s::kApiTitle; })
      .def_property_readonly("version", [](const PyApp&) { return s::kApiVersion; })
      .def_property_readonly("shutdown_state", [](const PyApp& a) { return a.built.state; })
      .def_property_readonly("routes",
                             [](const PyApp& a) {
                               // Built anew on each read as (methods, path) tuples; changing the
                               // returned list does not alter the application's routes.
                               py::list out;
                               for (const auto& r : a.built.app->routes()) out.append(py::make_tuple(r.methods, r.path));
                               return out;
                             })
      .def(
          "serve",
          [](PyApp& a, const std::string& host, int port, py::object on_listening) {
            // A tokenless application served on loopback answers only
            // requests that name a loopback host, as the launcher's does.
            s::check_host_on_loopback_bind(a.built, host);
            vesk::http::ServeOptions o;
            o.host = host;
            o.port = port;
            // The time-out and wait settings are asked for at each `serve` call, not when the
            // application is created.
            o.shutdown_timeout = s::shutdown_timeout_from_env();
            s::serve_waits_from_env(o);
            o.logger = &s::LOGGER;
            // The callbacks capture the shared state by value, so they keep it alive by themselves
            // and act on the same object that `shutdown_state` exposes.
            auto state = a.built.state;
            o.on_stop = [state] { state->trigger_shutdown(); };
            o.wait_drain = [state](double timeout) { return state->wait_drain(timeout); };
            if (!on_listening.is_none())
              o.on_listening = [on_listening](int bound) {
                // `serve` runs without the GIL, so it must be taken back before the Python
                // callback is called with the bound port.
                py::gil_scoped_acquire gil;
                on_listening(bound);
              };
            auto server = a.server;
            // Declared after `o`, so on leaving the scope the GIL is held again before `o` drops
            // its reference to the Python callback. While it is released, another Python thread
            // can call `stop`.
            py::gil_scoped_release release;
            return server->serve(*a.built.app, o);
          },
          py::arg("host") = "127.0.0.1", py::arg("port") = 8765, py::arg("on_listening") = py::none())
      .def("stop", [](PyApp& a) { a.server->stop(); });
  m.def(
      "create_app",
      [](py::object runtime, std::shared_ptr<s::ShutdownState> shutdown_state,
         std::shared_ptr<vesk::jspace::JLensWorker> jlens_worker) {
        s::FullAppOptions o;
        if (!runtime.is_none()) {
          o.runtime = vesk::binding::runtime::runtime_from_python(runtime);
          // None skips this check and leaves the option at its default; any other object that
          // yields no native runtime is refused with TypeError.
          if (!o.runtime) throw py::type_error("runtime must be a vesk_runtime.runtime.VeskRuntime");
        }
        o.shutdown_state = std::move(shutdown_state);
        o.jlens_worker = std::move(jlens_worker);
        return PyApp{s::create_app(std::move(o))};
      },
      py::arg("runtime") = py::none(), py::arg("shutdown_state") = nullptr, py::arg("jlens_worker") = nullptr);
  m.def("create_app_from_env", [] { return PyApp{s::create_app_from_env()}; });
  m.def(
      "run_server",
      [](const std::string& host, int port, std::optional<std::string> db, bool reload, long long workers) {
        s::LaunchOptions o;
        o.host = host;
        o.port = port;
        o.db = std::move(db);
        o.reload = reload;
        o.workers = workers;
        // The arguments are already C++ values here, so the blocking call needs no Python object.
        // A `db` of None arrives as an empty optional, distinct from an empty string.
        py::gil_scoped_release release;
        s::run_server(o);
      },
      py::arg("host") = "127.0.0.1", py::arg("port") = 8765, py::arg("db") = py::none(),
      py::arg("reload") = false, py::arg("workers") = 1);
  m.def(
      "main",
      [](std::optional<std::vector<std::string>> argv) {
        std::vector<std::string> args;
        if (argv) {
          // An explicit list is used whole, with no program name removed; an empty list means no
          // arguments and does not fall back to sys.argv.
          args = *argv;
        } else {
          auto sys_argv = py::module_::import("sys").attr("argv").cast<std::vector<std::string>>();
          // Drops the program name: ["prog", "--port", "9000"] gives ["--port", "9000"]. The check
          // matters because begin() + 1 is invalid on an empty vector.
          if (!sys_argv.empty()) args.assign(sys_argv.begin() + 1, sys_argv.end());
        }
        int status;
        {
          // The inner scope ends before the status is examined, because raising SystemExit needs
          // the GIL.
          py::gil_scoped_release release;
          status = s::main(args);
        }
        if (status != 0) {
          // A nonzero status becomes the exit code of SystemExit, which a Python caller can catch;
          // status 0 returns None normally.
          PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
          throw py::error_already_set();
        }
      },
      py::arg("argv") = py::none());
}

}  // namespace

VESK_BINDING("server", bind_full_edition);

}  // namespace vesk::binding::server_full
