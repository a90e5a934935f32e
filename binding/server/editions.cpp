// vesk_runtime.selfhost and vesk_runtime.selfhost_mcp: the self-hosted HTTP
// edition and the MCP stdio server, run from Python.
//
// Both front ends take a host runtime object (a `VeskRuntime`) and reach the
// memory operations through the public memory API module
// `vesk_runtime.public_api` (`remember(runtime, payload)` and friends),
// loaded on the first memory request. The runtime facade for the command
// lines is `vesk_runtime.runtime.VeskRuntime(path)`. Serving releases the GIL;
// each memory call takes it back.
#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/exceptions.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/server/cli_args.hpp"
#include "vesk_runtime/server/mcp.hpp"
#include "vesk_runtime/server/memory_api.hpp"
#include "vesk_runtime/server/selfhost.hpp"

namespace vesk::binding::selfhost {
namespace {

namespace v = vesk::py;

// A failure of host code, with its class name kept for the logs.
class HostError : public v::Exception {
 public:
  HostError(std::string kind, const std::string& message) : v::Exception(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

std::atomic<PyObject*> g_sqlite_operational{nullptr};

// Re-raises the pending Python error as the core's class of the same kind,
// so the front ends' handling (error lines, kinds in messages) applies.
// `input_error` is the memory API's own input-error class, when known.
[[noreturn]] void rethrow_as_core(py::error_already_set& e, py::handle input_error = py::handle()) {
  const std::string message = py::str(e.value());
  auto is = [&](PyObject* cls) { return e.matches(cls); };
  if (is(public_api_input_error().ptr()) || (input_error && is(input_error.ptr())))
    throw v::PublicAPIInputError(message);
  // A busy or full database and a pool time-out keep their kinds, which
  // the front ends answer as overload and lack of space.
  PyObject* const sqlite_operational = kept_module_attr(g_sqlite_operational, "sqlite3", "OperationalError");
  if (is(sqlite_operational)) throw v::SqliteOperationalError(message);
  if (is(PyExc_TimeoutError)) throw v::TimeoutError(message);
  if (is(PyExc_PermissionError)) throw v::PermissionError(message);
  if (is(PyExc_FileNotFoundError)) throw v::FileNotFoundError(message);
  if (is(PyExc_IsADirectoryError)) throw v::IsADirectoryError(message);
  if (is(PyExc_NotADirectoryError)) throw v::NotADirectoryError(message);
  if (is(PyExc_FileExistsError)) throw v::FileExistsError(message);
  if (is(PyExc_OSError)) throw v::OSError(message);
  if (is(PyExc_UnicodeDecodeError)) throw v::UnicodeDecodeError(message);
  if (is(PyExc_ValueError)) throw v::ValueError(message);
  if (is(PyExc_RuntimeError)) throw v::RuntimeError(message);
  if (is(PyExc_TypeError)) throw v::TypeError(message);
  if (is(PyExc_KeyError)) throw v::KeyError(message);
  throw HostError(py::str(py::type::handle_of(e.value()).attr("__name__")), message);
}

// The memory operations of a host runtime, through vesk_runtime.public_api.
class HostMemory : public MemoryOperations {
 public:
  explicit HostMemory(py::object runtime) : runtime_(std::move(runtime)) {}
  ~HostMemory() override {
    py::gil_scoped_acquire gil;
    runtime_ = py::object();
    api_ = py::object();
  }

  v::Value remember(const v::Value& payload) override { return call("remember", payload); }
  v::Value recall(const v::Value& payload) override { return call("recall", payload); }
  v::Value context(const v::Value& payload) override { return call("context", payload); }
  void check_ready() override { method("check_ready"); }
  // The native runtime checks without waiting for a store connection (off
  // the GIL); a host runtime of another kind by its own check_ready.
  bool try_check_ready() override {
    vesk::runtime::VeskRuntime* native = nullptr;
    {
      py::gil_scoped_acquire gil;
      if (py::isinstance<vesk::runtime::VeskRuntime>(runtime_))
        native = &runtime_.cast<vesk::runtime::VeskRuntime&>();
    }
    if (!native) {
      check_ready();
      return true;
    }
    return native->try_check_ready();
  }
  void close() override { method("close"); }
  // The native runtime says what its parts wait on; any other host
  // runtime's cost is unknown, and it may call out.
  bool waits_outside() const override {
    py::gil_scoped_acquire gil;
    if (py::isinstance<vesk::runtime::VeskRuntime>(runtime_))
      return runtime_.cast<const vesk::runtime::VeskRuntime&>().waits_outside();
    return true;
  }
  py::object runtime() const { return runtime_; }

 private:
  v::Value call(const char* name, const v::Value& payload) {
    py::gil_scoped_acquire gil;
    py::object fn, input_error;
    try {
      if (!api_) api_ = py::module_::import("vesk_runtime.public_api");
      fn = api_.attr(name);
      input_error = py::getattr(api_, "PublicAPIInputError", py::none());
    } catch (py::error_already_set& e) {
      throw MemoryApiUnavailable("the public memory API cannot be loaded: " + std::string(py::str(e.value())));
    }
    try {
      return from_python(fn(runtime_, to_python(payload)));
    } catch (py::error_already_set& e) {
      rethrow_as_core(e, input_error.is_none() ? py::handle() : input_error);
    }
  }
  void method(const char* name) {
    py::gil_scoped_acquire gil;
    try {
      runtime_.attr(name)();
    } catch (py::error_already_set& e) {
      rethrow_as_core(e);
    }
  }

  py::object runtime_;
  py::object api_;
};

// Opens `vesk_runtime.runtime.VeskRuntime(path)` for the command lines.
std::shared_ptr<MemoryOperations> open_host_runtime(const std::string& path) {
  py::gil_scoped_acquire gil;
  py::object cls;
  try {
    cls = py::module_::import("vesk_runtime.runtime").attr("VeskRuntime");
  } catch (py::error_already_set&) {
    throw v::RuntimeError("the memory runtime is not available in this build");
  }
  try {
    return std::make_shared<HostMemory>(cls(utf8_to_str(path)));
  } catch (py::error_already_set& e) {
    rethrow_as_core(e);
  }
}

std::vector<std::string> argv_or_sys(const py::object& argv) {
  if (!argv.is_none()) return py::cast<std::vector<std::string>>(argv);
  auto all = py::cast<std::vector<std::string>>(py::module_::import("sys").attr("argv"));
  return {all.begin() + (all.empty() ? 0 : 1), all.end()};
}

// Runs a native command line without the GIL; a status other than 0 ends
// the host program (SystemExit).
void run_command_line(const py::object& argv, int (*main)(const std::vector<std::string>&,
                                                          const std::function<std::shared_ptr<MemoryOperations>(const std::string&)>&)) {
  const auto args = argv_or_sys(argv);
  int status;
  {
    py::gil_scoped_release release;
    status = main(args, open_host_runtime);
  }
  if (status != 0) py::module_::import("sys").attr("exit")(status);
}

// One step of the MCP server over a host runtime: F(memory, text, value),
// the value crossing as a host value both ways.
template <v::Value (*F)(MemoryOperations&, const std::string&, const v::Value&)>
py::object memory_step(py::object runtime, const std::string& text, py::object value) {
  HostMemory memory(std::move(runtime));
  return to_python(F(memory, text, from_python(value)));
}

// The MCP server's line source over a host stream: its byte buffer when it
// has one (lines up to the cap, terminator included), else its own text lines.
struct CappedLines {
  std::function<vesk::selfhost_mcp::LineItem()> next;
  bool binary = false;
};

CappedLines binary_lines(py::object binary, std::int64_t cap) {
  py::object readline = binary.attr("readline");
  auto reader = std::make_shared<vesk::selfhost_mcp::BinaryLineReader>(
      [readline](std::size_t n) { return py::cast<std::string>(py::bytes(readline(n))); }, cap);
  return {[reader] { return reader->next(); }, true};
}

CappedLines capped_lines(py::object stream, std::int64_t cap) {
  if (py::hasattr(stream, "buffer")) return binary_lines(stream.attr("buffer"), cap);
  py::object readline = stream.attr("readline");
  auto reader = std::make_shared<vesk::selfhost_mcp::TextLineReader>(
      [readline]() -> std::optional<std::string> {
        std::string s = str_to_utf8(readline());
        if (s.empty()) return std::nullopt;
        return s;
      },
      cap);
  return {[reader] { return reader->next(); }, false};
}

// The application object handed to Python: serve it, or reach its runtime.
struct PyApp {
  vesk::selfhost::SelfhostApp built;
  std::shared_ptr<HostMemory> memory;
};

void bind_selfhost(py::module_& root) {
  py::module_ m = submodule(root, "selfhost");
  lazy_attr(m, "LOGGER", []() { return py::module_::import("logging").attr("getLogger")("vesk_runtime.selfhost"); });
  m.attr("DEFAULT_DB_PATH") = vesk::selfhost::DEFAULT_DB_PATH;
  py::class_<PyApp>(m, "SelfHostApplication")
      .def_property_readonly("title", [](const PyApp&) { return "VESK Self-Host API"; })
      .def_property_readonly("version", [](const PyApp&) { return "v1"; })
      .def_property_readonly("runtime", [](const PyApp& a) { return a.memory ? a.memory->runtime() : py::none(); })
      .def_property_readonly("shutdown_state", [](const PyApp& a) { return a.built.state; })
      .def(
          "serve",
          [](const PyApp& a, const std::string& host, int port) {
            http::ServeOptions options;
            options.host = host;
            options.port = port;
            options.shutdown_timeout = vesk::server::shutdown_timeout_from_env();
            vesk::server::serve_waits_from_env(options);
            options.logger = &vesk::selfhost::LOGGER;
            auto state = a.built.state;
            options.on_stop = [state] { state->trigger_shutdown(); };
            options.wait_drain = [state](double t) { return state->wait_drain(t); };
            py::gil_scoped_release release;
            http::Server server;
            return server.serve(*a.built.app, options);
          },
          py::arg("host") = "127.0.0.1", py::arg("port") = 8765,
          "Serves until SIGTERM or SIGINT, then drains in-flight requests; returns 0 after a completed drain.");

  m.def(
      "create_selfhost_app",
      [](py::object runtime, py::object api_token, py::object shutdown_state) {
        std::shared_ptr<vesk::server::ShutdownState> state;
        if (!shutdown_state.is_none()) state = shutdown_state.cast<std::shared_ptr<vesk::server::ShutdownState>>();
        std::optional<std::string> token;
        if (!api_token.is_none()) token = str_to_utf8(api_token);
        auto memory = std::make_shared<HostMemory>(runtime);
        return PyApp{vesk::selfhost::create_selfhost_app(memory, token, state), memory};
      },
      py::arg("runtime"), py::kw_only(), py::arg("api_token"), py::arg("shutdown_state") = py::none());
  m.def(
      "create_selfhost_app_from_env",
      [](py::object db_path) {
        std::optional<std::string> path;
        if (!db_path.is_none()) path = str_to_utf8(py::str(db_path));
        std::shared_ptr<HostMemory> memory;
        auto built = vesk::selfhost::create_selfhost_app_from_env(path, [&memory](const std::string& p) {
          auto opened = std::static_pointer_cast<HostMemory>(open_host_runtime(p));
          memory = opened;
          return opened;
        });
        return PyApp{std::move(built), memory};
      },
      py::arg("db_path") = py::none());
  m.def(
      "main", [](py::object argv) { run_command_line(argv, &vesk::selfhost::main); }, py::arg("argv") = py::none());
  m.def(
      "_run_selfhost",
      [](py::object argv) {
        const auto args = argv_or_sys(argv);
        py::gil_scoped_release release;
        vesk::selfhost::run_selfhost(args, open_host_runtime);
      },
      py::arg("argv") = py::none());
  m.def(
      "_port_argument",
      [](const std::string& value) {
        try {
          return vesk::selfhost::port_argument(value);
        } catch (const vesk::cli::ArgumentTypeError& e) {
          PyErr_SetString(py::module_::import("argparse").attr("ArgumentTypeError").ptr(), e.what());
          throw py::error_already_set();
        }
      },
      py::arg("value"));
  m.def("_default_db_path", &vesk::selfhost::default_db_path);
  m.def("_debug_enabled", &vesk::selfhost::debug_enabled);
  m.def("_positive_int_env", &vesk::selfhost::positive_int_env, py::arg("name"), py::kw_only(), py::arg("default"));
  m.def("_read_required_secret", &vesk::selfhost::read_required_secret, py::kw_only(), py::arg("env_name"),
        py::arg("file_env_name"), py::arg("default_file"));
  m.def("_configure_embedding_provider", &vesk::selfhost::configure_embedding_provider);
  m.def("_validate_retrieval_profile", &vesk::selfhost::validate_retrieval_profile);
  m.def(
      "_validate_vector_backend",
      [](int attempts, double delay) {
        py::gil_scoped_release release;
        vesk::selfhost::validate_vector_backend(attempts, delay);
      },
      py::kw_only(), py::arg("attempts") = 3, py::arg("retry_delay_seconds") = 2.0);
}

void bind_selfhost_mcp(py::module_& root) {
  namespace mcp = vesk::selfhost_mcp;
  py::module_ m = submodule(root, "selfhost_mcp");
  m.attr("JsonRpcError") = json_rpc_error();
  m.attr("JSONRPC_PARSE_ERROR") = mcp::JSONRPC_PARSE_ERROR;
  m.attr("JSONRPC_INVALID_REQUEST") = mcp::JSONRPC_INVALID_REQUEST;
  m.attr("JSONRPC_METHOD_NOT_FOUND") = mcp::JSONRPC_METHOD_NOT_FOUND;
  m.attr("JSONRPC_INVALID_PARAMS") = mcp::JSONRPC_INVALID_PARAMS;
  m.attr("JSONRPC_INTERNAL_ERROR") = mcp::JSONRPC_INTERNAL_ERROR;
  m.attr("_DEFAULT_MCP_MAX_LINE_BYTES") = mcp::DEFAULT_MCP_MAX_LINE_BYTES;
  // The line cap is read on first use: a bad VESK_MCP_MAX_LINE_BYTES fails
  // the server (ValueError), not the import of the whole package.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    if (name == "MAX_MCP_LINE_BYTES") return py::int_(mcp::max_mcp_line_bytes());
    throw py::attribute_error("module 'vesk_runtime.selfhost_mcp' has no attribute '" + name + "'");
  });
  m.attr("SUPPORTED_PROTOCOL_VERSIONS") = mcp::SUPPORTED_PROTOCOL_VERSIONS;
  m.attr("DEFAULT_PROTOCOL_VERSION") = mcp::DEFAULT_PROTOCOL_VERSION;
  m.attr("DEFAULT_DB_PATH") = mcp::DEFAULT_DB_PATH;

  m.def(
      "run_selfhost_mcp_server",
      [](py::object runtime, py::object input_stream, py::object output_stream) {
        py::object sys = py::module_::import("sys");
        py::object in = input_stream.is_none() ? sys.attr("stdin") : input_stream;
        py::object out = output_stream.is_none() ? sys.attr("stdout") : output_stream;
        HostMemory memory(runtime);
        const CappedLines lines = capped_lines(in, mcp::max_mcp_line_bytes());
        py::object write = out.attr("write"), flush = out.attr("flush");
        mcp::run_selfhost_mcp_server(memory, lines.next, [&](const std::string& line) {
          write(utf8_to_str(line));
          flush();
        });
      },
      py::arg("runtime"), py::arg("input_stream") = py::none(), py::arg("output_stream") = py::none());
  m.def("_dispatch_mcp_method", &memory_step<&mcp::dispatch_mcp_method>, py::arg("runtime"), py::arg("method"),
        py::arg("params"));
  m.def(
      "_handle_jsonrpc_line",
      [](py::object runtime, const std::string& line) {
        HostMemory memory(runtime);
        py::list out;
        for (const auto& r : mcp::handle_jsonrpc_line(memory, line))
          out.append(r ? to_python(*r) : py::none());
        return out;
      },
      py::arg("runtime"), py::arg("line"));
  m.def(
      "_error_response",
      [](py::object id, int code, const std::string& message, py::object data) {
        std::optional<v::Value> d;
        if (!data.is_none()) d = from_python(data);
        return to_python(mcp::error_response(from_python(id), code, message, d));
      },
      py::arg("request_id"), py::arg("code"), py::arg("message"), py::arg("data") = py::none());
  // The line readers as lazy sequences: each line as text (a byte-mode line
  // decoded strictly as UTF-8), the marker in place of a line over the cap.
  py::object marker = py::module_::import("builtins").attr("object")();
  m.attr("_OVERSIZED_LINE") = marker;
  py::class_<CappedLines> lines_class(m, "_CappedLines");
  lines_class.def("__iter__", [](py::object self) { return self; })
      .def("__next__", [marker](CappedLines& lines) -> py::object {
        mcp::LineItem item = lines.next();
        if (item.kind == mcp::LineItem::Kind::End) throw py::stop_iteration();
        if (item.kind == mcp::LineItem::Kind::Oversized) return marker;
        if (lines.binary) return py::bytes(item.text).attr("decode")("utf-8");
        return utf8_to_str(item.text);
      });
  // An implementation type, not a name of the module; the type object is
  // kept alive here, since the readers hand out its instances.
  lines_class.inc_ref();
  py::delattr(m, "_CappedLines");
  m.def("_read_capped_lines", &capped_lines, py::arg("stream"), py::arg("max_bytes"));
  m.def("_read_capped_binary_lines", &binary_lines, py::arg("binary"), py::arg("max_bytes"));
  m.def("_default_db_path", &mcp::default_db_path);
  m.def("_debug_enabled", &mcp::debug_enabled);
  // The message, tool and output steps of the server loop, one by one.
  m.def(
      "_handle_jsonrpc_message",
      [](py::object runtime, py::object message) -> py::object {
        HostMemory memory(runtime);
        const std::optional<v::Value> response = mcp::handle_jsonrpc_message(memory, from_python(message));
        return response ? to_python(*response) : py::none();
      },
      py::arg("runtime"), py::arg("message"));
  m.def("_call_tool", &memory_step<&mcp::call_tool>, py::arg("runtime"), py::arg("name"), py::arg("arguments"));
  m.def(
      "_write_jsonrpc",
      [](py::object output_stream, py::object payload) {
        output_stream.attr("write")(utf8_to_str(mcp::jsonrpc_line(from_python(payload))));
        output_stream.attr("flush")();
      },
      py::arg("output_stream"), py::arg("payload"));
  m.def(
      "main", [](py::object argv) { run_command_line(argv, &mcp::main); }, py::arg("argv") = py::none());
  m.def(
      "_run_mcp",
      [](py::object argv) {
        const auto args = argv_or_sys(argv);
        py::gil_scoped_release release;
        mcp::run_mcp(args, open_host_runtime);
      },
      py::arg("argv") = py::none());
}

}  // namespace

VESK_BINDING("selfhost", bind_selfhost);
VESK_BINDING("selfhost_mcp", bind_selfhost_mcp);

}  // namespace vesk::binding::selfhost
