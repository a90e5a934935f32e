// Keeps the binders of all submodules and runs them in load order.
#include "binding/registry.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace vesk::binding {
namespace {

// The package imports these modules, depth first, in this order; the rest
// follow in the order given after them.
constexpr std::string_view kLoadOrder[] = {
    "mirl", "runtime", "agent_memory", "benchmarks", "context_views", "dsl", "evals", "lossless",
    "models", "pack", "symbols", "retrieval", "bm25", "temporal", "vector", "holographic",
    "storage", "identity_resolution", "knowledge_graph", "pool", "reasoning_graph",
    "retrieval_policy", "retry", "workspace", "surface_adapters", "nl", "derived_fact_context",
    "multi_speaker_facts", "sentence_grounded_facts", "nl_extract", "reconcile", "transpile",
    "vector_adapters", "verify", "sdk",
    // loaded on first use
    "public_api", "retrieval_orchestrator", "retrieval_orchestrator.types",
    "retrieval_orchestrator.planner", "retrieval_orchestrator.merger",
    "retrieval_orchestrator.orchestrator", "retrieval_orchestrator.adapters", "conversation",
    "event_count_context", "tokenization", "server", "selfhost", "selfhost_mcp", "jspace",
    "installer"};

struct Entry {
  std::string module;
  BindFn fn;
};

std::vector<Entry>& entries() {
  static std::vector<Entry> list;
  return list;
}

// While run_registrations runs, the submodules it makes are held here and
// entered in sys.modules only once every binder has filled its module: a
// thread that imports one of them meanwhile finds none and waits for the
// package's load instead of taking a half-filled module.
struct Unpublished {
  bool holding = false;
  std::vector<std::pair<std::string, py::object>> modules;
};

Unpublished& unpublished() {
  static auto* u = new Unpublished();
  return *u;
}

}  // namespace

int load_order(std::string_view module) {
  auto it = std::find(std::begin(kLoadOrder), std::end(kLoadOrder), module);
  return static_cast<int>(it - std::begin(kLoadOrder));
}

Registration::Registration(std::string_view module, BindFn fn) {
  entries().push_back({std::string(module), fn});
}

py::module_ submodule(py::module_& root, std::string_view dotted) {
  py::module_ parent = root;
  std::string full = py::cast<std::string>(root.attr("__name__"));
  std::size_t start = 0;
  while (start <= dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    std::string part(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    full += "." + part;
    py::module_ child;
    if (py::hasattr(parent, part.c_str()) && py::isinstance<py::module_>(parent.attr(part.c_str()))) {
      child = parent.attr(part.c_str());
    } else {
      child = parent.def_submodule(part.c_str());
      PyObject* modules = PyImport_GetModuleDict();
      if (unpublished().holding) {
        // def_submodule entered it already.
        if (PyDict_DelItemString(modules, full.c_str()) < 0) PyErr_Clear();
        unpublished().modules.emplace_back(full, child);
      } else if (PyDict_SetItemString(modules, full.c_str(), child.ptr()) < 0) {
        throw py::error_already_set();
      }
    }
    parent = child;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parent;
}

void run_registrations(py::module_& root) {
  auto list = entries();
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    return load_order(a.module) < load_order(b.module);
  });
  Unpublished& held = unpublished();
  held.holding = true;
  held.modules.clear();
  try {
    for (const auto& e : list) e.fn(root);
  } catch (...) {
    held.holding = false;
    held.modules.clear();
    throw;
  }
  held.holding = false;
  PyObject* modules = PyImport_GetModuleDict();
  for (const auto& [name, module] : held.modules) {
    if (PyDict_SetItemString(modules, name.c_str(), module.ptr()) < 0) throw py::error_already_set();
  }
  held.modules.clear();
}

namespace {
std::string& recorded_extension_file() {
  static auto* path = new std::string();
  return *path;
}
}  // namespace

void set_extension_file(std::string path) { recorded_extension_file() = std::move(path); }

std::string extension_file() {
  if (!recorded_extension_file().empty()) return recorded_extension_file();
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&extension_file), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

}  // namespace vesk::binding
