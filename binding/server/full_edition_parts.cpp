// vesk_runtime.server: the building blocks of the full HTTP edition that a
// host reaches by name: the file-tree browser's settings and walk, the host
// metric records, and the chat pieces (outbound guard, system prompt,
// evidence-gated memory context, turn persistence, provider call).
// Refusals that the server answers as HTTP errors are raised here as
// vesk_runtime.server.HTTPException with `status_code` and `detail`.
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_runtime.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/chat/memory_context.hpp"
#include "vesk_runtime/chat/outbound_guard.hpp"
#include "vesk_runtime/chat/persistence.hpp"
#include "vesk_runtime/chat/providers.hpp"
#include "vesk_runtime/server/file_tree.hpp"
#include "vesk_runtime/server/host_metrics.hpp"
#include "vesk_runtime/server/http.hpp"

namespace vesk::binding::server_parts {
namespace {

namespace s = vesk::server;
namespace c = vesk::chat;

// Set once by bind_parts, which keeps the reference PyErr_NewException returned; the module
// attribute holds a second one. The class therefore stays valid for refusing_as_http even if a
// host deletes or rebinds the module's name.
PyObject* g_http_exception = nullptr;

// Runs `fn`, raising an HTTP refusal as HTTPException(status_code, detail).
template <class F>
auto refusing_as_http(F&& fn) -> decltype(fn()) {
  // The return type follows `fn`, so a void call works as well as one with a result. HttpError
  // alone is caught here; other exceptions pass on unchanged to pybind11's own translation.
  try {
    return fn();
  } catch (const vesk::http::HttpError& e) {
    // Calling the class with two arguments makes `args` the pair (status, detail). A plain
    // Exception subclass has no named fields, so `status_code` and `detail` are set on the
    // instance afterwards.
    py::object exc = py::reinterpret_borrow<py::object>(g_http_exception)(e.status(), utf8_to_str(e.detail()));
    exc.attr("status_code") = e.status();
    exc.attr("detail") = utf8_to_str(e.detail());
    // The order matters: error_already_set takes over the error that is pending in the interpreter
    // at the moment it is constructed, so the exception must be set first.
    PyErr_SetObject(g_http_exception, exc.ptr());
    throw py::error_already_set();
  }
}

// os.fspath passes a str through and asks a path-like object for its path; anything else, such as
// an int, raises TypeError.
std::string fspath(py::handle p) { return py::module_::import("os").attr("fspath")(p).cast<std::string>(); }
py::object as_path(const std::string& p) { return py::module_::import("pathlib").attr("Path")(utf8_to_str(p)); }

// An object that is no runtime becomes a TypeError here, so callers may dereference the result
// without a check. The shared pointer keeps the runtime alive for as long as the caller holds it.
std::shared_ptr<vesk::runtime::VeskRuntime> runtime_of(py::handle runtime) {
  auto rt = runtime::runtime_from_python(runtime);
  if (!rt) throw py::type_error("runtime must be a vesk_runtime.runtime.VeskRuntime");
  return rt;
}

void bind_parts(py::module_& root) {
  py::module_ m = submodule(root, "server");
  g_http_exception = PyErr_NewException("vesk_runtime.server.HTTPException", PyExc_Exception, nullptr);
  m.attr("HTTPException") = py::reinterpret_borrow<py::object>(g_http_exception);

  // File-tree browser.
  py::set skip;
  // The names are gathered in a mutable set and published as a frozenset, so a host cannot add to
  // or remove from the shared value.
  for (const char* n : {".venv", "__pycache__", "build", "dist", "node_modules", "venv"}) skip.add(n);
  m.attr("_TREE_SKIP_NAMES") = py::frozenset(skip);
  m.def("_tree_root", [] { return as_path(s::tree_root()); });
  m.def("_tree_max_depth", &s::tree_max_depth);
  m.def("_tree_max_entries", &s::tree_max_entries);
  m.def(
      "_resolve_tree_path",
      [](py::object root, const std::string& requested) { return as_path(s::resolve_tree_path(fspath(root), requested)); },
      py::arg("root"), py::arg("requested"));
  // `counter` and `truncated` are one-item lists shared by every level.
  m.def(
      "_walk_tree",
      [](py::object start, py::object root, std::int64_t depth, std::int64_t max_depth, std::int64_t max_entries,
         py::list counter, py::list truncated) {
        // The walk counts in this C++ struct rather than in the host's lists: their values are
        // copied in before it and copied back after it. If counter is [5] on entry and the walk
        // leaves walk.counter at 8, the list holds [8] for the host's next call.
        s::TreeWalk walk;
        walk.max_depth = max_depth;
        walk.max_entries = max_entries;
        // The lists must already hold their one item; an empty list raises IndexError here, before
        // anything is walked.
        walk.counter = counter[0].cast<std::int64_t>();
        walk.truncated = truncated[0].cast<bool>();
        vesk::py::Value nodes;
        try {
          nodes = s::walk_tree(fspath(start), fspath(root), depth, walk);
        } catch (...) {
          // A failed walk still reports how far it got. Without this the host's lists would keep
          // the values from before the call, though entries had been counted. The bare `throw`
          // then passes the original exception on.
          counter[0] = walk.counter;
          truncated[0] = walk.truncated;
          throw;
        }
        counter[0] = walk.counter;
        truncated[0] = walk.truncated;
        return to_python(nodes);
      },
      py::arg("start"), py::arg("root"), py::kw_only(), py::arg("depth") = 0, py::arg("max_depth"),
      py::arg("max_entries"), py::arg("counter"), py::arg("truncated"));

  // Host metric records.
  m.def("_metric_value", [](double value) { return to_python(s::metric_value(value)); }, py::arg("value"));
  m.def(
      "_metric_unavailable",
      [](py::handle exc) {
        // Starting from the unsupported record gives both records the same base fields; only
        // `source` and `error` are set here.
        vesk::py::Value record = s::metric_unsupported();
        record["source"] = "unavailable";
        // Only the bare class name goes into the record, not the exception's message: a
        // PermissionError instance gives "PermissionError".
        record["error"] = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__").cast<std::string>();
        return to_python(record);
      },
      py::arg("exc"));
  m.def("_metric_unsupported", [] { return to_python(s::metric_unsupported()); });

  // Chat.
  m.attr("_BUILTIN_CHAT_HOSTS") = frozenset_of_texts(c::builtin_chat_hosts());
  m.def("_env_chat_allowed_hosts", [] { return frozenset_of_texts(c::env_chat_allowed_hosts()); });
  m.def(
      "_validate_provider_base_url",
      [](const std::string& base_url) {
        refusing_as_http([&] { c::validate_provider_base_url(base_url); });
      },
      py::arg("base_url"));
  m.def("_vesk_chat_system_prompt", &c::vesk_chat_system_prompt, py::arg("context_text"));
  m.def(
      "_asserted_memory_context",
      [](py::handle runtime, py::iterable candidates, std::optional<std::string> ns, std::optional<std::string> scope) {
        std::vector<vesk::mirl::SearchCandidate> list;
        for (py::handle cand : candidates) {
          vesk::mirl::SearchCandidate one;
          // Only the `record` attribute of each candidate is read; the other fields of
          // SearchCandidate keep their defaults. The iterable is consumed once, so a generator is
          // used up afterwards.
          one.record = mirl::record_from_python(cand.attr("record"));
          list.push_back(std::move(one));
        }
        // The pointer from runtime_of is a temporary that lives until the end of this full
        // expression, which covers the whole call. Since it is evaluated here, a wrong runtime is
        // refused only after the candidates have been converted.
        auto [text, ids] = c::asserted_memory_context(*runtime_of(runtime), list, ns, scope);
        return py::make_tuple(utf8_to_str(text), ids);
      },
      py::arg("runtime"), py::arg("candidates"), py::kw_only(), py::arg("namespace"), py::arg("scope"));
  m.def(
      "_persist_chat_turn",
      [](py::handle runtime, std::string message, std::string reply, std::string assistant_agent,
         std::string assistant_provider, std::string ns, std::string scope) {
        auto rt = runtime_of(runtime);
        // The six strings are matched to the fields by position and share one type, so swapping
        // two of them would still compile.
        c::ChatTurn turn{std::move(message), std::move(reply), std::move(assistant_agent),
                         std::move(assistant_provider), std::move(ns), std::move(scope)};
        return to_python(c::persist_chat_turn(*rt, turn));
      },
      py::arg("runtime"), py::kw_only(), py::arg("message"), py::arg("reply"), py::arg("assistant_agent"),
      py::arg("assistant_provider") = "", py::arg("ns") = "local.chat", py::arg("scope") = "thread");
  m.def(
      "_call_chat_provider",
      [](std::string provider, std::string base_url, std::string api_key, std::string model, py::handle messages,
         long long max_tokens, double timeout) {
        c::ProviderCall call;
        call.provider = std::move(provider);
        call.base_url = std::move(base_url);
        call.api_key = std::move(api_key);
        call.model = std::move(model);
        // The messages are Python objects and must be converted while the GIL is still held,
        // before the release below.
        call.messages = from_python(messages);
        call.max_tokens = max_tokens;
        call.timeout = timeout;
        // Other Python threads can run while the provider is called. `release` is declared last
        // and so destroyed first: the GIL is held again before `call` is destroyed and before
        // pybind11 converts the result.
        py::gil_scoped_release release;
        return c::call_chat_provider(call);
      },
      py::kw_only(), py::arg("provider"), py::arg("base_url"), py::arg("api_key"), py::arg("model"),
      py::arg("messages"), py::arg("max_tokens") = 1024, py::arg("timeout") = 60.0);
}

}  // namespace

VESK_BINDING("server", bind_parts);

}  // namespace vesk::binding::server_parts
