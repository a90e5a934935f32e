// vesk_runtime.public_api: remember, recall and context over a runtime, the
// payload validators, PublicMemoryQuery and PublicAPIInputError.
//
// Payload values are read key by key as the host would see them: a str is a
// text, a bool a bool, an int an integer (beyond 64 bits it stands for a
// number far outside every bound), a float a float, None null; any other
// object reads as a value that is neither text nor a number. The runtime may
// be any object with the runtime's compile_nl, persist_ir and search_ir: its
// methods are called by name, so a VeskRuntime and a test double are alike.
#include <pybind11/stl.h>

#include <climits>

#include "binding/bind_mirl.hpp"
#include "binding/bind_runtime.hpp"
#include "binding/convert.hpp"
#include "binding/exceptions.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/agent_memory.hpp"
#include "vesk_runtime/public_api.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::public_api {
namespace {

namespace m = vesk::mirl;
namespace pa = vesk::public_api;
using vesk::py::Value;

// One payload value, never failing: what the validators need to tell apart.
Value payload_value(py::handle obj) {
  if (obj.is_none()) return nullptr;
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  if (PyLong_Check(obj.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow > 0) return static_cast<std::uint64_t>(ULLONG_MAX);  // read as "far above every bound"
    if (overflow < 0) return static_cast<std::int64_t>(LLONG_MIN);
    return static_cast<std::int64_t>(n);
  }
  if (PyFloat_Check(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  if (PyUnicode_Check(obj.ptr())) return str_to_utf8(obj);
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) return Value::array();
  return Value::object();  // a map or any other object: neither text nor a number
}

// The payload keys the operations read, as a core map. A payload without
// `get` fails as the host would when reading it.
Value read_payload(py::handle payload) {
  static const char* const keys[] = {"text", "namespace", "scope", "session_id", "agent_id",
                                     "query", "limit", "max_chars"};
  Value out = Value::object();
  if (PyDict_Check(payload.ptr())) {
    for (const char* key : keys) {
      PyObject* v = PyDict_GetItemString(payload.ptr(), key);  // borrowed
      if (v) out[key] = payload_value(v);
    }
    return out;
  }
  py::object getter = py::reinterpret_borrow<py::object>(payload).attr("get");
  py::object missing = py::module_::import("builtins").attr("object")();
  for (const char* key : keys) {
    py::object v = getter(key, missing);
    if (!v.is(missing)) out[key] = payload_value(v);
  }
  return out;
}

py::object to_host(const Value& v) { return to_python(v); }

// A host search candidate (its record, score and evidence), read by attribute.
m::SearchCandidate candidate_from_python(py::handle c) {
  m::SearchCandidate candidate;
  candidate.record = mirl::record_from_python(c.attr("record"));
  candidate.score = py::cast<double>(py::float_(c.attr("score")));
  candidate.evidence = mirl::records_from_python(c.attr("evidence"));
  return candidate;
}

// The runtime operations, reached through the host object's own methods.
class HostRuntime : public pa::MemoryRuntime {
 public:
  explicit HostRuntime(py::handle runtime) : runtime_(py::reinterpret_borrow<py::object>(runtime)) {}

  m::IRBatch compile_memory(const std::string& text, const std::string& source_ref, const std::string& ns,
                            const std::string& scope, const std::optional<std::string>& agent_id) override {
    batch_ = runtime_.attr("compile_nl")(
        utf8_to_str(text), py::arg("source_ref") = utf8_to_str(source_ref), py::arg("ns") = utf8_to_str(ns),
        py::arg("scope") = utf8_to_str(scope),
        py::arg("agent_id") = agent_id ? py::object(utf8_to_str(*agent_id)) : py::object(py::none()));
    // The host's compiler gives the text the same ids wherever it compiles
    // it: keyed to the namespace and scope here, as the native runtime keys
    // them, so the same text remembered in two namespaces is two memories.
    m::IRBatch native = mirl::batch_from_python(batch_);
    if (!native.records.empty()) {
      m::IRBatch placed = vesk::agent_memory::scoped_memory_batch(std::move(native), ns, scope);
      batch_ = mirl::batch_to_python(std::move(placed));
    }
    return {};  // the host batch is kept and handed to persist_ir
  }

  void persist_memory(m::IRBatch&) override { runtime_.attr("persist_ir")(batch_); }

  m::SearchResult search_memory(const std::string& query, const std::string& ns, const std::string& scope,
                                std::int64_t budget) override {
    py::object result = runtime_.attr("search_ir")(py::arg("query") = utf8_to_str(query),
                                                   py::arg("ns") = utf8_to_str(ns),
                                                   py::arg("scope") = utf8_to_str(scope),
                                                   py::arg("budget") = budget, py::arg("lens") = "general");
    m::SearchResult out;
    out.query = query;
    for (py::handle c : py::reinterpret_borrow<py::iterable>(result.attr("candidates"))) {
      out.candidates.push_back(candidate_from_python(c));
    }
    return out;
  }

 private:
  py::object runtime_;
  py::object batch_ = py::none();
};

// A public operation on a native runtime, with the GIL released and a failed
// vector indexing raised as the runtime's own method raises it.
template <class F>
Value call_native(vesk::runtime::VeskRuntime& rt, F&& f) {
  try {
    py::gil_scoped_release release;
    return f(rt);
  } catch (const vesk::runtime::VectorRollbackError& e) {
    runtime::raise_rollback(e);
  }
}

// Built on first use; owned for the life of the interpreter.
LazyAttr& query_class() {
  static auto* cls = new LazyAttr();
  return *cls;
}

py::object query_to_python(const pa::PublicMemoryQuery& q) {
  return query_class()(py::arg("query") = utf8_to_str(q.query), py::arg("namespace") = utf8_to_str(q.ns),
                     py::arg("scope") = utf8_to_str(q.scope),
                     py::arg("session_id") = q.session_id ? py::object(utf8_to_str(*q.session_id)) : py::none(),
                     py::arg("limit") = q.limit);
}

std::optional<std::string> optional_session(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return str_to_utf8(obj);
}

py::object optional_text_to_python(const std::optional<std::string>& s) {
  return s ? py::object(utf8_to_str(*s)) : py::object(py::none());
}

void bind(py::module_& root) {
  auto mod = submodule(root, "public_api");
  mod.attr("PublicAPIInputError") = public_api_input_error();
  mod.attr("PUBLIC_API_VERSION") = std::string(pa::PUBLIC_API_VERSION);
  mod.attr("DEFAULT_NAMESPACE") = std::string(pa::DEFAULT_NAMESPACE);
  mod.attr("DEFAULT_SCOPE") = std::string(pa::DEFAULT_SCOPE);
  mod.attr("MAX_MEMORY_TEXT_CHARS") = pa::MAX_MEMORY_TEXT_CHARS;
  mod.attr("MAX_QUERY_CHARS") = pa::MAX_QUERY_CHARS;
  mod.attr("MAX_CONTEXT_CHARS") = pa::MAX_CONTEXT_CHARS;
  mod.attr("MAX_RECALL_LIMIT") = pa::MAX_RECALL_LIMIT;
  lazy_pattern(mod, "_DIMENSION_RE", std::string(pa::DIMENSION_PATTERN));
  py::tuple text_keys(std::size(pa::TEXT_KEYS));
  for (std::size_t i = 0; i < std::size(pa::TEXT_KEYS); ++i) text_keys[i] = std::string(pa::TEXT_KEYS[i]);
  mod.attr("_TEXT_KEYS") = text_keys;

  // PublicMemoryQuery: a frozen dataclass with the computed internal namespace.
  query_class().define(mod, "PublicMemoryQuery", [mod]() {
    py::object dataclasses = py::module_::import("dataclasses");
    py::list fields;
    fields.append(py::make_tuple("query", "str"));
    fields.append(py::make_tuple("namespace", "str"));
    fields.append(py::make_tuple("scope", "str"));
    fields.append(py::make_tuple("session_id", "str | None"));
    fields.append(py::make_tuple("limit", "int"));
    py::object cls = dataclasses.attr("make_dataclass")("PublicMemoryQuery", fields, py::arg("frozen") = true,
                                                       py::arg("module") = mod.attr("__name__"));
    cls.attr("internal_namespace") = py::module_::import("builtins").attr("property")(py::cpp_function(
        [](py::handle self) {
          return pa::_internal_namespace(str_to_utf8(self.attr("namespace")), optional_session(self.attr("session_id")));
        },
        py::name("internal_namespace")));
    return cls;
  });

  mod.def(
      "validate_memory_text", [](py::handle v) { return utf8_to_str(pa::validate_memory_text(payload_value(v))); },
      py::arg("value"), "The trimmed memory text; PublicAPIInputError when it is no text, blank or too long.");
  mod.def(
      "validate_agent_id", [](py::handle v) { return optional_text_to_python(pa::validate_agent_id(payload_value(v))); },
      py::arg("value"), "The trimmed agent id or None; PublicAPIInputError when it is malformed.");
  mod.def(
      "_validate_dimension",
      [](py::handle v, const std::string& name, const std::string& def) {
        return utf8_to_str(pa::_validate_dimension(payload_value(v), name, def));
      },
      py::arg("value"), py::arg("name"), py::arg("default"));
  mod.def(
      "_validate_optional_dimension",
      [](py::handle v, const std::string& name) {
        return optional_text_to_python(pa::_validate_optional_dimension(payload_value(v), name));
      },
      py::arg("value"), py::arg("name"));
  mod.def(
      "_validate_scope", [](py::handle v) { return utf8_to_str(pa::_validate_scope(payload_value(v))); },
      py::arg("value"));
  mod.def(
      "parse_memory_query", [](py::handle payload) { return query_to_python(pa::parse_memory_query(read_payload(payload))); },
      py::arg("payload"), "Validates a recall or context payload and returns its PublicMemoryQuery.");
  mod.def(
      "_internal_namespace",
      [](py::handle ns, py::handle session) {
        return utf8_to_str(pa::_internal_namespace(str_to_utf8(ns), optional_session(session)));
      },
      py::arg("namespace"), py::arg("session_id"));
  mod.def(
      "_opaque_memory_id", [](py::handle id) { return utf8_to_str(pa::_opaque_memory_id(str_to_utf8(id))); },
      py::arg("record_id"));
  mod.def(
      "_candidate_text", [](py::handle candidate) { return utf8_to_str(pa::_candidate_text(candidate_from_python(candidate))); },
      py::arg("candidate"));
  mod.def(
      "_public_memories",
      [](py::handle candidates, std::int64_t limit) {
        std::vector<m::SearchCandidate> list;
        for (py::handle c : py::reinterpret_borrow<py::iterable>(candidates)) list.push_back(candidate_from_python(c));
        return to_host(pa::_public_memories(list, limit));
      },
      py::arg("candidates"), py::kw_only(), py::arg("limit"));
  mod.def(
      "_record_text", [](py::handle record) { return utf8_to_str(pa::_record_text(mirl::record_from_python(record))); },
      py::arg("record"));

  mod.def(
      "remember",
      [](py::handle runtime, py::handle payload) {
        const Value request = read_payload(payload);
        if (auto core = runtime::runtime_from_python(runtime)) {
          return to_host(call_native(*core, [&](pa::MemoryRuntime& rt) { return pa::remember(rt, request); }));
        }
        HostRuntime rt(runtime);
        return to_host(pa::remember(rt, request));
      },
      py::arg("runtime"), py::arg("payload"),
      "Stores one memory text under the caller's namespace, scope and session and returns a receipt.");
  mod.def(
      "recall",
      [](py::handle runtime, py::handle payload) {
        const Value request = read_payload(payload);
        if (auto core = runtime::runtime_from_python(runtime)) {
          return to_host(call_native(*core, [&](pa::MemoryRuntime& rt) { return pa::recall(rt, request); }));
        }
        HostRuntime rt(runtime);
        return to_host(pa::recall(rt, request));
      },
      py::arg("runtime"), py::arg("payload"), "Finds the memories that match a query, best first, under opaque ids.");
  mod.def(
      "context",
      [](py::handle runtime, py::handle payload) {
        const Value request = read_payload(payload);
        if (auto core = runtime::runtime_from_python(runtime)) {
          return to_host(call_native(*core, [&](pa::MemoryRuntime& rt) { return pa::context(rt, request); }));
        }
        HostRuntime rt(runtime);
        return to_host(pa::context(rt, request));
      },
      py::arg("runtime"), py::arg("payload"),
      "Recalls memories and packs them into one context text of at most max_chars characters.");
}

VESK_BINDING("public_api", bind);

}  // namespace
}  // namespace vesk::binding::public_api
