// vesk_runtime.sdk: VeskSDK on the host side, and the module's binder.
//
// The SDK opens its runtime through the host VeskRuntime class, so the
// runtime options reach that constructor by name exactly as given (its own
// TypeError for an unknown or repeated name). ingest and knowledge forward
// their options by name to the runtime's ingest_text and the store's
// knowledge_graph; the reasoning runs go through the core SDK.
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_models.hpp"
#include "binding/bind_runtime.hpp"
#include "binding/convert.hpp"
#include "binding/reasoning_graph/ledger.hpp"
#include "binding/registry.hpp"
#include "binding/sdk/sdk.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/sdk/facade.hpp"
#include "vesk_runtime/sdk/reasoned_retrieval.hpp"

namespace vesk::binding::sdk {
namespace {

namespace core = vesk::sdk;
using vesk::binding::models::nogil;
using vesk::py::Value;

struct HostSDK {
  py::object runtime;
  std::shared_ptr<core::VeskSDK> core;
};

// cls(store_path=..., allow_pgvector_env=..., **options), called as the host
// calls it so a repeated name raises the host's own TypeError.
std::atomic<PyObject*> g_open_call{nullptr};

py::object open_runtime(py::handle path, py::handle allow_pgvector_env, const py::kwargs& options) {
  py::handle call = kept_object(g_open_call, [] {
    return py::eval("lambda cls, path, allow, options: cls(store_path=path, allow_pgvector_env=allow, **options)");
  });
  py::object cls = py::module_::import("vesk_runtime.runtime").attr("VeskRuntime");
  return call(cls, path, allow_pgvector_env, options);
}

void bind(py::module_& root) {
  auto mod = submodule(root, "sdk");
  mod.doc() = "The SDK: one object that opens or wraps a runtime, ingests text, queries the knowledge graph and "
              "records reasoning sessions.";
  bind_session(mod);

  auto cls = py::class_<HostSDK>(
      mod, "VeskSDK",
      "Opens a VeskRuntime over a database file, or wraps one the caller holds, and forwards ingest, "
      "knowledge-graph queries and reasoning sessions to it. close() (or leaving a with block) closes the "
      "runtime only when the SDK opened it; a wrapped runtime stays the caller's.");
  cls.def(py::init([](py::object path, py::object runtime, py::object allow_pgvector_env, py::kwargs options) {
            HostSDK self;
            const bool given = !runtime.is_none();
            if (given && !options.empty()) throw vesk::py::ValueError(core::RUNTIME_OPTIONS_WITH_RUNTIME);
            self.runtime = given ? runtime : open_runtime(path, allow_pgvector_env, options);
            auto native = vesk::binding::runtime::runtime_from_python(self.runtime);
            self.core = std::make_shared<core::VeskSDK>(native, /*owns=*/!given);
            return self;
          }),
          py::arg("path") = "vesk.db", py::kw_only(), py::arg("runtime") = py::none(),
          py::arg("allow_pgvector_env") = true);
  cls.def_property_readonly("runtime", [](const HostSDK& self) { return self.runtime; });
  cls.def_property_readonly("_owns_runtime", [](const HostSDK& self) { return self.core->owns_runtime(); });
  cls.def(
      "close", [](HostSDK& self) { nogil([&] { self.core->close(); }); },
      "Closes the runtime when this SDK opened it (again on every call); does nothing for a wrapped runtime.");
  cls.def("__enter__", [](py::object self) { return self; });
  cls.def("__exit__", [](HostSDK& self, py::args) {
    nogil([&] { self.core->close(); });
    return false;
  });
  cls.def(
      "ingest",
      [](HostSDK& self, py::object text, py::kwargs options) {
        return self.runtime.attr("ingest_text")(text, **options);
      },
      py::arg("text"), "The runtime's ingest_text with the options by name; returns its IngestReport.");
  cls.def(
      "knowledge", [](HostSDK& self, py::kwargs query) { return self.runtime.attr("store").attr("knowledge_graph")(**query); },
      "The store's knowledge-graph query with the same arguments by name; returns its result dictionary.");
  cls.def(
      "start_reasoning",
      [](HostSDK& self, py::handle objective, py::handle ns, py::handle scope, py::handle agent_id, py::handle model,
         py::handle provider) {
        const Value text = vesk::binding::reasoning_graph::loose_arg(objective);
        const std::string n = text_arg("ns", ns);
        const std::string sc = text_arg("scope", scope);
        const auto a = optional_text_arg("agent_id", agent_id);
        const auto m = optional_text_arg("model", model);
        const auto p = optional_text_arg("provider", provider);
        core::ReasoningSession s = nogil([&] { return self.core->start_reasoning(text, n, sc, a, m, p); });
        py::object run_id = to_python(s.run_id());
        return session_to_python(self.runtime, run_id, std::move(s));
      },
      py::arg("objective"), py::kw_only(), py::arg("ns") = "local.reasoning", py::arg("scope") = "thread",
      py::arg("agent_id") = py::none(), py::arg("model") = py::none(), py::arg("provider") = py::none(),
      "Creates a reasoning run with its objective node (committed) and returns a ReasoningSession over it.");
  cls.def(
      "reasoning",
      [](HostSDK& self, py::object run_id) {
        const Value id = vesk::binding::reasoning_graph::loose_arg(run_id);
        core::ReasoningSession s = nogil([&] { return self.core->reasoning(id); });
        return session_to_python(self.runtime, run_id, std::move(s));
      },
      py::arg("run_id"), "A ReasoningSession over an existing run (KeyError when no run has that id).");

  // The module's private reason-code table and its lookup, published as the
  // other modules publish their private names. The table is read-only: the
  // lookup reads the core's own copy.
  py::dict codes;
  for (const core::ReasonCodeEntry& entry : core::_REASON_CODE_MAP) {
    codes[utf8_to_str(std::string(entry.signal))] = utf8_to_str(std::string(entry.code));
  }
  // A types.MappingProxyType, made through the C API without importing `types`.
  PyObject* view = PyDictProxy_New(codes.ptr());
  if (view == nullptr) throw py::error_already_set();
  mod.attr("_REASON_CODE_MAP") = py::reinterpret_steal<py::object>(view);
  mod.def(
      "_reason_codes",
      [](py::handle reasons) {
        std::vector<std::string> texts;
        for (py::handle item : py::reinterpret_borrow<py::iterable>(reasons)) texts.push_back(text_arg("reason", item));
        const std::vector<std::string> found = core::_reason_codes(texts);
        py::tuple out(found.size());
        for (std::size_t i = 0; i < found.size(); ++i) out[i] = utf8_to_str(found[i]);
        return out;
      },
      py::arg("reasons"),
      "The reason codes of a candidate's reason texts (\"<leg>:<key>[=<value>]\"), first appearance first, as a "
      "tuple; ValueError for a reason outside the table.");

  mirl::publish_package_names(root);
}

}  // namespace
}  // namespace vesk::binding::sdk

VESK_BINDING("sdk", vesk::binding::sdk::bind);
