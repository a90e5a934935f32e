// vesk_runtime.jspace: the J-Space workers, their result, the concept
// normalisation, the remote endpoint checks and transport, the workspace
// capabilities document and the selection from the environment.
//
// The host supplies what the core cannot have: the import system (analyzer
// references), the model library probe and loader, and host callables
// (analyzers, model loaders, transports). Host objects held by core
// callbacks live behind shared pointers whose deleter takes the GIL, so
// the core may copy the callbacks while the GIL is released.
#include <pybind11/stl.h>

#include <set>

#include "binding/convert.hpp"
#include "binding/exceptions.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/jspace/disabled.hpp"
#include "vesk_runtime/jspace/local.hpp"
#include "vesk_runtime/jspace/remote.hpp"
#include "vesk_runtime/jspace/results.hpp"
#include "vesk_runtime/jspace/selection.hpp"
#include "vesk_runtime/jspace/transport.hpp"

namespace vesk::binding::jspace {
namespace {

namespace js = vesk::jspace;
using vesk::py::Value;
using namespace pybind11::literals;

using Held = std::shared_ptr<py::object>;

// Moves the reference into a heap-allocated py::object, so copying the resulting shared pointer
// touches only its own counter and never a Python reference count. Only the last copy to go runs
// the deleter, on whatever thread that happens, and dropping a Python reference there needs the
// GIL, hence the acquire before the delete.
Held hold(py::object obj) {
  return Held(new py::object(std::move(obj)), [](py::object* p) {
    py::gil_scoped_acquire gil;
    delete p;
  });
}

// The messages object of the analysis running on this thread, handed to the
// host analyzer unchanged.
thread_local PyObject* g_current_messages = nullptr;

// A concept list as the normaliser reads it: entries that are not dicts keep
// their place as null, keys become their str() form, and values of a kind the
// normaliser never keeps (containers, other objects) are left out so that
// they cannot replace an earlier usable value. Anything but a list becomes a
// value the normaliser refuses.
Value concept_input(py::handle obj) {
  // The refused value is an empty object: a tuple, None or a bare string all end up as {} here,
  // which the normaliser can tell apart from an empty list, since that becomes an empty array.
  if (!py::isinstance<py::list>(obj)) return Value::object();
  py::list list = py::reinterpret_borrow<py::list>(obj);
  Value out = Value::array();
  // Entries past kMaxConcepts are dropped without being read, so a huge host list costs no more
  // than the limit. A list of kMaxConcepts + 5 entries yields kMaxConcepts slots, null ones
  // included.
  const std::size_t n = std::min<std::size_t>(py::len(list), js::kMaxConcepts);
  for (std::size_t i = 0; i < n; ++i) {
    py::handle entry = list[i];
    if (!py::isinstance<py::dict>(entry)) {
      out.push_back(nullptr);
      continue;
    }
    Value record = Value::object();
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(entry)) {
      // Different keys can share one str() form: in {1: "a", "1": [2]} both become "1", and
      // because the list is skipped below, the record keeps "a". With {1: "a", "1": "b"} the later
      // usable value wins.
      const std::string key = str_to_utf8(py::str(k));
      // The order of these tests matters: bool is a subclass of int in Python, so PyLong_Check
      // would also accept True and False and turn them into numbers if it came before the bool
      // test.
      if (v.is_none()) {
        record[key] = nullptr;
      } else if (PyBool_Check(v.ptr())) {
        record[key] = v.ptr() == Py_True;
      } else if (PyLong_Check(v.ptr())) {
        record[key] = int_value(v);
      } else if (PyFloat_Check(v.ptr())) {
        record[key] = PyFloat_AsDouble(v.ptr());
      } else if (PyUnicode_Check(v.ptr())) {
        record[key] = str_to_utf8(v);
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

// An analyzer's or a service's answer: a dict keeps its "concepts" (absent
// stays absent), anything else is the concept list itself.
Value payload_input(py::handle raw) {
  // Both shapes go through concept_input, so a bare list and {"concepts": list} get the same entry
  // limit and value filter. Other keys of a dict answer are not carried over.
  if (!py::isinstance<py::dict>(raw)) return concept_input(raw);
  Value out = Value::object();
  py::dict d = py::reinterpret_borrow<py::dict>(raw);
  if (d.contains("concepts")) out["concepts"] = concept_input(d["concepts"]);
  return out;
}

// Collects any Python iterable into an ordered set, so duplicates collapse and the host's order is
// lost. Pass a collection of strings: a single string is itself iterable and would be split into
// its characters. The GIL must be held, which is why callers build these sets before releasing it.
std::set<std::string> text_set(py::handle obj) {
  std::set<std::string> out;
  for (py::handle item : obj) out.insert(str_to_utf8(item));
  return out;
}

// A frozenset is a detached snapshot: the host cannot change a worker's set through it and has to
// assign a new collection to the property instead.
py::frozenset to_frozenset(const std::set<std::string>& s) {
  py::set out;
  for (const auto& item : s) out.add(utf8_to_str(item));
  return py::frozenset(out);
}

// Keeps the order and number of the records. The tuple is allocated at full length and each slot
// is filled by index, so a conversion that throws abandons the whole tuple.
py::tuple concept_tuple(const std::vector<Value>& records) {
  py::tuple out(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) out[i] = to_python(records[i]);
  return out;
}

// The host view of a result: the fields, with the concepts as a tuple of dicts.
struct PyResult {
  // The texts are kept as UTF-8 and turned into Python strings on each access, while the concepts
  // are already Python objects. Because of that tuple, a PyResult may only be created, copied or
  // destroyed with the GIL held.
  std::string backend, model, revision, model_artifact_hash, lens_artifact_hash;
  py::tuple concepts;
  bool identity_verified;

  py::dict to_dict() const {
    py::dict d;
    d["backend"] = utf8_to_str(backend);
    d["model"] = utf8_to_str(model);
    d["revision"] = utf8_to_str(revision);
    d["model_artifact_hash"] = utf8_to_str(model_artifact_hash);
    d["lens_artifact_hash"] = utf8_to_str(lens_artifact_hash);
    d["identity_verified"] = identity_verified;
    py::list concepts_copy;
    // Each concept is copied through its own copy method, so adding or replacing keys in the
    // returned dict leaves this result unchanged. The copy is shallow for dicts, and a concept
    // handed to the constructor must offer copy for this call to work.
    for (py::handle c : concepts) concepts_copy.append(py::reinterpret_borrow<py::object>(c).attr("copy")());
    d["concepts"] = concepts_copy;
    return d;
  }
};

// Builds Python dicts for the concepts, so it has to run after the GIL has been taken back, as
// run_analyze does.
PyResult from_core(const js::JLensResult& r) {
  return {r.backend(), r.model(), r.revision(), r.model_artifact_hash(), r.lens_artifact_hash(),
          concept_tuple(r.concepts()), r.identity_verified()};
}

// Runs a core worker's analyze with the GIL released; host callbacks take it back.
PyResult run_analyze(js::JLensWorker& w, py::handle messages, const std::string& answer) {
  // Converted while the GIL is still held, because the core reads this copy after the release. The
  // host's own object travels separately through g_current_messages.
  const Value core_messages = from_python(messages);
  // The earlier pointer is saved because a host analyzer may itself call analyze on this thread;
  // the inner call then puts the outer messages back when it ends. The stored pointer is borrowed,
  // kept alive by the caller's argument for the length of this call.
  PyObject* previous = g_current_messages;
  g_current_messages = messages.ptr();
  // The restore sits in a destructor so that it also happens when analyze throws; otherwise a
  // later callback on this thread could find a pointer to messages that no longer exist.
  struct Restore {
    PyObject* p;
    ~Restore() { g_current_messages = p; }
  } restore{previous};
  // The optional lets the result be built inside the block without the GIL and still be there
  // after it, when from_core needs the GIL again.
  std::optional<js::JLensResult> r;
  {
    py::gil_scoped_release release;
    r.emplace(w.analyze(core_messages, answer));
  }
  return from_core(*r);
}

// Same pattern as run_analyze: the core runs without the GIL and the conversion waits until it is
// back. The release and steal pair hands the one reference over without changing its count, and it
// does not check the type, so capability must yield an object value.
py::dict run_capability(js::JLensWorker& w) {
  Value cap;
  {
    py::gil_scoped_release release;
    cap = w.capability();
  }
  return py::reinterpret_steal<py::dict>(to_python(cap).release());
}

// Maps None to an absent value and passes any text on as it is; the form of a hash is not checked
// here. The local worker's analyzer_ref goes through it as well.
std::optional<std::string> optional_hash(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return str_to_utf8(obj);
}

// Gives whole seconds from 1 to 30. int() truncates first, so 2.9 becomes 2 and 0.5 becomes 0 and
// then 1, while the remote worker's default of 120 becomes 30. A value int() refuses raises its
// Python exception.
double timeout_seconds(py::handle obj) {
  // int(timeout) as the host computes it, then the clamp.
  py::int_ whole = py::int_(py::module_::import("builtins").attr("int")(obj));
  // Both bounds are compared as Python integers, which have no size limit. Only a value already
  // between 1 and 30 reaches the cast, so a very large timeout cannot overflow long long.
  if (whole < py::int_(1)) return 1;
  if (whole > py::int_(30)) return 30;
  return static_cast<double>(whole.cast<long long>());
}

// Wraps a host callable as a core transport. The callable receives endpoint, token, body and
// timeout by position and answers with a dict or another object that has a get method; only the
// keys read below pass into the core.
js::Transport host_transport(py::object transport) {
  Held held = hold(std::move(transport));
  return [held](const std::string& endpoint, const std::string& token, const Value& body, int timeout) {
    // Declared before the Python objects of this call, so it is destroyed after them and their
    // references are dropped while the GIL is still held.
    py::gil_scoped_acquire gil;
    py::object response = (*held)(utf8_to_str(endpoint), utf8_to_str(token), to_python(body), timeout);
    py::object get = response.attr("get");
    Value out = Value::object();
    for (const char* key : {"model", "revision", "model_artifact_hash", "lens_artifact_hash"}) {
      py::object v = get(key);
      // Falsy values count as absent: None and "" leave the key out, so the core sees a missing
      // field instead of an empty one. Other values that are not strings take their str() form,
      // for example 7 becomes "7".
      if (!py::bool_(v)) continue;
      out[key] = str_to_utf8(py::isinstance<py::str>(v) ? v : py::str(v));
    }
    py::object concepts = get("concepts");
    // Only None counts as absent here, unlike the text fields above: an empty list is passed on as
    // an empty array.
    if (!concepts.is_none()) out["concepts"] = concept_input(concepts);
    return out;
  };
}

js::LoadedModel unpack_pair(py::object result) {
  // Building a list first accepts any iterable, a generator included, and allows the length to be
  // checked before use. The two errors carry the wording of Python's own unpacking, so a single
  // item reports "expected 2, got 1". The order is model, then tokenizer.
  py::list items = py::list(result);
  if (py::len(items) > 2) throw vesk::py::ValueError("too many values to unpack (expected 2)");
  if (py::len(items) < 2)
    throw vesk::py::ValueError("not enough values to unpack (expected 2, got " + std::to_string(py::len(items)) + ")");
  return {hold(items[0]), hold(items[1])};
}

// A host analyzer called with the six keyword arguments; the messages are
// the host's own object of the running analysis.
js::Analyzer host_analyzer(py::object analyzer) {
  Held held = hold(std::move(analyzer));
  return [held](const js::AnalyzerCall& call) {
    py::gil_scoped_acquire gil;
    // The fallback converts the core's copy for a callback on a thread where no run_analyze is
    // active, since the pointer is thread-local. In that case the analyzer gets an equal value,
    // not the host's own object.
    py::object messages = g_current_messages ? py::reinterpret_borrow<py::object>(g_current_messages)
                                             : to_python(call.messages);
    // The casts rely on both pointers being set and made by hold, as unpack_pair and the library
    // loader do. A LoadedModel filled with another kind of pointer would be read as a py::object
    // all the same.
    py::object raw = (*held)("model"_a = *static_cast<py::object*>(call.loaded.model.get()),
                             "tokenizer"_a = *static_cast<py::object*>(call.loaded.tokenizer.get()),
                             "model_id"_a = utf8_to_str(call.model_id), "revision"_a = utf8_to_str(call.revision),
                             "messages"_a = messages, "answer"_a = utf8_to_str(call.answer));
    return payload_input(raw);
  };
}

// Gathers the callbacks through which the local worker reaches Python. None leaves the analyzer or
// loader hook empty, so the core can test for it, while the resolver and the two library hooks are
// set in every case. Each callback takes the GIL itself because run_analyze calls the core without
// it.
js::LocalHooks local_hooks(py::object analyzer, py::object model_loader) {
  js::LocalHooks h;
  if (!analyzer.is_none()) h.analyzer = host_analyzer(std::move(analyzer));
  if (!model_loader.is_none()) {
    Held held = hold(std::move(model_loader));
    h.model_loader = [held](const std::string& model, const std::string& revision, bool local_only) {
      py::gil_scoped_acquire gil;
      return unpack_pair((*held)("model"_a = utf8_to_str(model), "revision"_a = utf8_to_str(revision),
                                 "local_files_only"_a = local_only));
    };
  }
  h.resolver = [](const std::string& module, const std::string& attribute) -> js::Analyzer {
    py::gil_scoped_acquire gil;
    py::object mod = py::module_::import("importlib").attr("import_module")(utf8_to_str(module));
    py::object obj = mod.attr(utf8_to_str(attribute));
    // An attribute that is not callable yields an empty Analyzer, whereas a missing module or
    // attribute leaves as the Python exception of the import or lookup.
    if (!PyCallable_Check(obj.ptr())) return {};
    return host_analyzer(std::move(obj));
  };
  h.library_present = [] {
    py::gil_scoped_acquire gil;
    // find_spec looks up a top-level module without importing it, so the probe does not pay for
    // loading transformers or torch. Both have to be found.
    py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
    return !find_spec("transformers").is_none() && !find_spec("torch").is_none();
  };
  h.library_loader = [](const std::string& model, const std::string& revision, bool local_only) {
    py::gil_scoped_acquire gil;
    py::module_ transformers = py::module_::import("transformers");
    // The tokenizer comes first, so a wrong name or revision, or files missing under local_only,
    // fails before the much larger model is loaded. With trust_remote_code false, transformers
    // does not run Python code that comes with a model repository.
    py::object tokenizer = transformers.attr("AutoTokenizer").attr("from_pretrained")(
        utf8_to_str(model), "revision"_a = utf8_to_str(revision), "local_files_only"_a = local_only,
        "trust_remote_code"_a = false);
    // output_hidden_states makes the model's forward pass return the states of its layers along
    // with the logits, so an analyzer can read them without changing the configuration.
    py::object loaded = transformers.attr("AutoModelForCausalLM").attr("from_pretrained")(
        utf8_to_str(model), "revision"_a = utf8_to_str(revision), "local_files_only"_a = local_only,
        "trust_remote_code"_a = false, "output_hidden_states"_a = true);
    return js::LoadedModel{hold(loaded), hold(tokenizer)};
  };
  return h;
}

std::optional<std::string> path_arg(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return fs_path(obj);
}

// The reverse of path_arg: an absent path becomes None again and a present one a pathlib.Path,
// whatever kind of path object the host passed in.
py::object path_out(const std::optional<std::string>& p) {
  if (!p) return py::none();
  return py::module_::import("pathlib").attr("Path")(fs_path_to_str(*p));
}

void bind(py::module_& root) {
  auto mod = submodule(root, "jspace");
  mod.attr("JLensUnavailable") = jlens_unavailable();

  py::class_<PyResult>(mod, "JLensResult")
      .def(py::init([](std::string backend, std::string model, std::string revision, std::string model_hash,
                       std::string lens_hash, py::iterable concepts, bool identity_verified) {
             // The tuple fixes the contents at construction, so a generator is consumed once and
             // later changes to a source list do not show. The concept objects themselves are
             // still shared with the caller.
             return PyResult{std::move(backend), std::move(model), std::move(revision), std::move(model_hash),
                             std::move(lens_hash), py::tuple(concepts), identity_verified};
           }),
           "backend"_a, "model"_a, "revision"_a, "model_artifact_hash"_a, "lens_artifact_hash"_a, "concepts"_a,
           "identity_verified"_a = true)
      .def_property_readonly("backend", [](const PyResult& r) { return utf8_to_str(r.backend); })
      .def_property_readonly("model", [](const PyResult& r) { return utf8_to_str(r.model); })
      .def_property_readonly("revision", [](const PyResult& r) { return utf8_to_str(r.revision); })
      .def_property_readonly("model_artifact_hash", [](const PyResult& r) { return utf8_to_str(r.model_artifact_hash); })
      .def_property_readonly("lens_artifact_hash", [](const PyResult& r) { return utf8_to_str(r.lens_artifact_hash); })
      .def_property_readonly("concepts", [](const PyResult& r) { return r.concepts; })
      .def_property_readonly("identity_verified", [](const PyResult& r) { return r.identity_verified; })
      .def("to_dict", &PyResult::to_dict)
      .def("__eq__", [](const PyResult& a, py::handle other) -> py::object {
        // NotImplemented lets Python try the other operand's comparison and then fall back to
        // identity, so comparing a result with 5 gives False instead of an error.
        if (!py::isinstance<PyResult>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        const PyResult& b = other.cast<const PyResult&>();
        // The plain fields are compared first, and the concepts, which go through Python equality,
        // only when all of those match.
        return py::bool_(a.backend == b.backend && a.model == b.model && a.revision == b.revision &&
                         a.model_artifact_hash == b.model_artifact_hash &&
                         a.lens_artifact_hash == b.lens_artifact_hash && a.identity_verified == b.identity_verified &&
                         a.concepts.equal(b.concepts));
      })
      .def("__repr__", [](const PyResult& r) {
        return py::str("JLensResult(backend={!r}, model={!r}, revision={!r}, model_artifact_hash={!r}, "
                       "lens_artifact_hash={!r}, concepts={!r}, identity_verified={!r})")
            .format(utf8_to_str(r.backend), utf8_to_str(r.model), utf8_to_str(r.revision),
                    utf8_to_str(r.model_artifact_hash), utf8_to_str(r.lens_artifact_hash), r.concepts,
                    r.identity_verified);
      });
  // Equality is by value and the concepts are normally dicts, which have no hash, so results are
  // marked unhashable and cannot serve as dict keys or set members.
  mod.attr("JLensResult").attr("__hash__") = py::none();

  // The shared_ptr holder has to be the same for this base and each derived class below, as
  // pybind11 requires within one hierarchy. Both methods are bound here once and inherited, so
  // each worker goes through the same GIL handling.
  py::class_<js::JLensWorker, std::shared_ptr<js::JLensWorker>>(mod, "JLensWorker")
      .def("capability", [](js::JLensWorker& w) { return run_capability(w); })
      .def("analyze", [](js::JLensWorker& w, py::handle messages, const std::string& answer) {
        return run_analyze(w, messages, answer);
      }, py::kw_only(), "messages"_a, "answer"_a);

  py::class_<js::UnavailableJLensWorker, js::JLensWorker, std::shared_ptr<js::UnavailableJLensWorker>>(
      mod, "UnavailableJLensWorker")
      .def(py::init<std::string>(), "reason"_a = js::kDisabledReason)
      .def_property_readonly("reason", [](const js::UnavailableJLensWorker& w) { return utf8_to_str(w.reason()); });

  py::class_<js::RemoteJLensWorker, js::JLensWorker, std::shared_ptr<js::RemoteJLensWorker>>(mod, "RemoteJLensWorker")
      .def(py::init([](std::string endpoint, std::string token, std::string model, std::string revision,
                       py::object model_hash, py::object lens_hash, py::object timeout, py::object allowed_hosts,
                       py::object pinned_ips, py::object transport) {
             // All Python arguments are turned into plain C++ values here, under the GIL, so the
             // worker can use its settings while the GIL is released. The transport is the one
             // Python object it keeps, behind hold.
             js::RemoteSettings s;
             s.endpoint = std::move(endpoint);
             s.token = std::move(token);
             s.model = std::move(model);
             s.revision = std::move(revision);
             s.model_artifact_hash = optional_hash(model_hash);
             s.lens_artifact_hash = optional_hash(lens_hash);
             s.timeout = timeout_seconds(timeout);
             s.allowed_hosts = text_set(allowed_hosts);
             s.pinned_ips = text_set(pinned_ips);
             return std::make_shared<js::RemoteJLensWorker>(
                 std::move(s), transport.is_none() ? js::Transport{} : host_transport(transport));
           }),
           py::kw_only(), "endpoint"_a, "token"_a, "model"_a, "revision"_a = "main",
           "model_artifact_hash"_a = py::none(), "lens_artifact_hash"_a = py::none(), "timeout"_a = 120,
           "allowed_hosts"_a = py::frozenset(py::set()), "pinned_ips"_a = py::frozenset(py::set()), "transport"_a = py::none())
      .def_property_readonly("endpoint", [](const js::RemoteJLensWorker& w) { return utf8_to_str(w.endpoint()); })
      .def_property_readonly("token", [](const js::RemoteJLensWorker& w) { return utf8_to_str(w.token()); })
      .def_property_readonly("model", [](const js::RemoteJLensWorker& w) { return utf8_to_str(w.model()); })
      .def_property_readonly("revision", [](const js::RemoteJLensWorker& w) { return utf8_to_str(w.revision()); })
      .def_property_readonly("model_artifact_hash",
                             [](const js::RemoteJLensWorker& w) { return utf8_to_str(w.model_artifact_hash()); })
      .def_property_readonly("lens_artifact_hash",
                             [](const js::RemoteJLensWorker& w) { return utf8_to_str(w.lens_artifact_hash()); })
      .def_property_readonly("timeout", &js::RemoteJLensWorker::timeout)
      .def_property(
          "allowed_hosts", [](const js::RemoteJLensWorker& w) { return to_frozenset(w.allowed_hosts()); },
          [](js::RemoteJLensWorker& w, py::handle v) { w.set_allowed_hosts(text_set(v)); })
      .def_property(
          "pinned_ips", [](const js::RemoteJLensWorker& w) { return to_frozenset(w.pinned_ips()); },
          [](js::RemoteJLensWorker& w, py::handle v) { w.set_pinned_ips(text_set(v)); })
      .def_property_readonly("_identity_verified", &js::RemoteJLensWorker::identity_verified);

  py::class_<js::LocalQwenJLensWorker, js::JLensWorker, std::shared_ptr<js::LocalQwenJLensWorker>>(
      mod, "LocalQwenJLensWorker")
      .def(py::init([](std::string model, std::string revision, py::object model_hash, py::object lens_hash,
                       py::object manifest, py::object lens, py::object analyzer, py::object analyzer_ref,
                       py::object model_loader, bool allow_download) {
             // The settings hold plain values only; the analyzer and loader objects go into the
             // hooks instead. Here analyzer_ref is just stored as text, and its import waits until
             // the core calls the resolver hook.
             js::LocalSettings s;
             s.model = std::move(model);
             s.revision = std::move(revision);
             s.model_artifact_hash = optional_hash(model_hash);
             s.lens_artifact_hash = optional_hash(lens_hash);
             s.model_manifest_path = path_arg(manifest);
             s.lens_artifact_path = path_arg(lens);
             s.analyzer_ref = optional_hash(analyzer_ref);
             s.allow_download = allow_download;
             return std::make_shared<js::LocalQwenJLensWorker>(std::move(s), local_hooks(analyzer, model_loader));
           }),
           py::kw_only(), "model"_a = js::kDefaultLocalModel, "revision"_a = "main",
           "model_artifact_hash"_a = py::none(), "lens_artifact_hash"_a = py::none(),
           "model_manifest_path"_a = py::none(), "lens_artifact_path"_a = py::none(), "analyzer"_a = py::none(),
           "analyzer_ref"_a = py::none(), "model_loader"_a = py::none(), "allow_download"_a = false)
      .def_property_readonly("model", [](const js::LocalQwenJLensWorker& w) { return utf8_to_str(w.model()); })
      .def_property_readonly("revision", [](const js::LocalQwenJLensWorker& w) { return utf8_to_str(w.revision()); })
      .def_property_readonly("model_artifact_hash",
                             [](const js::LocalQwenJLensWorker& w) { return utf8_to_str(w.model_artifact_hash()); })
      .def_property_readonly("lens_artifact_hash",
                             [](const js::LocalQwenJLensWorker& w) { return utf8_to_str(w.lens_artifact_hash()); })
      .def_property_readonly("model_manifest_path",
                             [](const js::LocalQwenJLensWorker& w) { return path_out(w.model_manifest_path()); })
      .def_property_readonly("lens_artifact_path",
                             [](const js::LocalQwenJLensWorker& w) { return path_out(w.lens_artifact_path()); })
      .def_property_readonly("analyzer_ref", [](const js::LocalQwenJLensWorker& w) { return utf8_to_str(w.analyzer_ref()); })
      .def_property_readonly("allow_download", &js::LocalQwenJLensWorker::allow_download);

  mod.def("workspace_capabilities", [](py::object worker) {
    py::dict doc = py::reinterpret_steal<py::dict>(to_python(js::workspace_capability_constants()).release());
    // Called through the Python attribute, so a worker written in Python with a capability method
    // works as well as a bound one. The constants are converted anew on each call, so the added
    // key stays in this document.
    doc["jlens"] = worker.attr("capability")();
    return doc;
  }, "worker"_a);

  mod.def("jlens_worker_from_env", []() -> std::shared_ptr<js::JLensWorker> {
    py::object environ = py::module_::import("os").attr("environ");
    // The lookup refers to the local environ object and uses Python without taking the GIL, so it
    // may only be called during this function. An unset variable gives nullopt, while one set to
    // an empty string is passed on as such.
    js::EnvLookup env = [&environ](const char* name) -> std::optional<std::string> {
      py::object v = environ.attr("get")(name);
      if (v.is_none()) return std::nullopt;
      return str_to_utf8(v);
    };
    // No host analyzer or loader is given here, so the hooks offer only the resolver and the
    // library functions. Ownership moves from the core's pointer into the shared holder that the
    // class binding uses.
    return std::shared_ptr<js::JLensWorker>(
        js::jlens_worker_from_env(env, local_hooks(py::none(), py::none())).release());
  });

  mod.def("_normalize_concepts", [](py::handle value) {
    return concept_tuple(js::normalize_concepts(concept_input(value)));
  }, "value"_a);
  mod.def("_bounded_text", [](py::handle value, const std::string& field) {
    // A value that is not a string is passed as null, which leaves the decision, and any error
    // naming the field, to the core.
    if (!py::isinstance<py::str>(value)) return js::bounded_text(Value(nullptr), field);
    return js::bounded_text(Value(str_to_utf8(value)), field);
  }, "value"_a, py::kw_only(), "field"_a);
  mod.def("_ref_hash", &js::ref_hash, "model"_a, "revision"_a);
  mod.def("_valid_sha256", [](py::handle value) {
    // The type test comes first and ends the expression early, so None or a number gives False
    // instead of a conversion error.
    return py::isinstance<py::str>(value) && js::valid_sha256(str_to_utf8(value));
  }, "value"_a);
  mod.def("_sha256_file", [](py::handle path) {
    // The path is read from the Python object before the release; hashing a large file then does
    // not hold up other Python threads.
    const std::string p = fs_path(path);
    py::gil_scoped_release release;
    return js::sha256_file(p);
  }, "path"_a);
  mod.def("_validate_remote_endpoint", [](const std::string& endpoint, py::handle allowed_hosts, py::handle pinned_ips) {
    // Both sets must be complete before the release, since text_set walks Python objects. An
    // exception from the check passes the release guard, which takes the GIL back before pybind11
    // translates it.
    const auto hosts = text_set(allowed_hosts);
    const auto pins = text_set(pinned_ips);
    py::gil_scoped_release release;
    js::validate_remote_endpoint(endpoint, hosts, pins);
  }, "endpoint"_a, py::kw_only(), "allowed_hosts"_a = py::frozenset(py::set()), "pinned_ips"_a = py::frozenset(py::set()));
  mod.def("_remote_transport", [](const std::string& endpoint, const std::string& token, py::handle body,
                                  py::handle timeout, py::handle allowed_hosts, py::handle pinned_ips,
                                  std::size_t max_response_bytes) {
    // The same order as in run_analyze: convert the inputs, release, call the core, and build the
    // Python answer only after the inner block has ended. The timeout is clamped to 1 to 30
    // seconds here too.
    const Value core_body = from_python(body);
    const double seconds = timeout_seconds(timeout);
    const auto hosts = text_set(allowed_hosts);
    const auto pins = text_set(pinned_ips);
    Value out;
    {
      py::gil_scoped_release release;
      out = js::remote_transport(endpoint, token, core_body, seconds, hosts, pins, max_response_bytes);
    }
    return to_python(out);
  }, "endpoint"_a, "token"_a, "body"_a, "timeout"_a, py::kw_only(), "allowed_hosts"_a = py::frozenset(py::set()),
     "pinned_ips"_a = py::frozenset(py::set()), "max_response_bytes"_a = js::kMaxResponseBytes);
}

}  // namespace

VESK_BINDING("jspace", bind);

}  // namespace vesk::binding::jspace
