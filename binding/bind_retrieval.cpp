// vesk_runtime.retrieval: the batch search, the raw baseline search and the
// retrieval flags on the host side.
//
// RetrievalFlags is a frozen dataclass made with the standard `dataclasses`
// module (immutable, equal by fields, constructor checks nothing); the
// search reads its fields as the host would (switches by truth value, fusion
// by equality with "rrf"). search_batch converts the batch's records to core
// records, runs the search without the GIL and hands back the caller's own
// record objects in the candidates.
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "binding/bind_bm25.hpp"
#include "binding/bind_mirl.hpp"
#include "binding/bind_temporal.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/retrieval/search.hpp"

namespace vesk::binding::retrieval {

namespace {

namespace r = vesk::retrieval;
namespace m = vesk::mirl;
using vesk::py::Value;

// Host objects that the whole module shares. bind fills both members, and flags_to_python and
// env_from_python read them, so bind has to run first.
struct State {
  LazyAttr flags_class;  // built on first use
  // The os.environ object itself, not a copy, so changes made through it later are seen by the
  // flag loaders.
  py::object environ;
};

State& state() {
  // Never deleted, so its Python references are not dropped by a static destructor, which could
  // run after the interpreter has shut down.
  static State* s = new State();
  return *s;
}

// Accepts str and its subclasses only; nothing is turned into text by str(). The name goes into
// the error so that the caller sees which argument was wrong.
std::string text_arg(const char* name, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(name) + " must be a string, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

std::optional<std::string> optional_text(const char* name, py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return text_arg(name, obj);
}

bool truth(py::handle obj) {
  // Runs the host's truth test, so 0, "" and an empty list are false. A __bool__ that raises gives
  // -1, and the pending Python error is passed on as it is.
  const int v = PyObject_IsTrue(obj.ptr());
  if (v < 0) throw py::error_already_set();
  return v == 1;
}

double float_of(py::handle obj) {
  // Converts as float() does, so an int, a numeric string such as "0.5" or an object with
  // __float__ is accepted. The call returns a new reference, hence the Py_DECREF once the double
  // is read.
  PyObject* f = PyNumber_Float(obj.ptr());
  if (!f) throw py::error_already_set();
  const double out = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return out;
}

std::int64_t index_of(const char* what, py::handle obj) {
  // Takes ints and objects with __index__, so True counts as 1 while 5.0 is refused rather than
  // cut to 5.
  PyObject* i = PyNumber_Index(obj.ptr());
  if (!i) {
    PyErr_Clear();
    throw vesk::py::TypeError(std::string(what) + " must be an integer, not " + py_type_name(obj));
  }
  py::object held = py::reinterpret_steal<py::object>(i);
  // An integer that does not fit in 64 bits fails in this cast, after the type check has passed.
  return py::cast<std::int64_t>(held);
}

// A host value for coerce_flag_value: scalars convert; anything the rules
// could never accept becomes a list, which every rule refuses.
Value flag_value_of(py::handle obj) {
  // bool is a subclass of int in Python, so it has to be caught here; in the next branch True
  // would turn into the number 1.
  if (obj.is_none() || PyBool_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) || PyUnicode_Check(obj.ptr())) {
    return from_python(obj);
  }
  if (PyLong_Check(obj.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    // This form of the call reports overflow through the flag without raising. 2**63 is one past
    // the largest signed 64-bit value, so it falls through to the array below.
    if (!overflow) return static_cast<std::int64_t>(v);
  }
  return Value::array();
}

py::object flag_to_python(const Value& v) { return to_python(v); }

// dict(obj): the mapping itself when it is a dict, else a copy.
// The four channel scores of a host mapping ("lexical", "semantic", "graph", "temporal").
r::Channels channels_from_python(py::handle channels) {
  r::Channels c;
  c.lexical = float_of(channels[py::str("lexical")]);
  c.semantic = float_of(channels[py::str("semantic")]);
  c.graph = float_of(channels[py::str("graph")]);
  c.temporal = float_of(channels[py::str("temporal")]);
  return c;
}

// Runs one fusion over host (record, channels) pairs and a host id-to-record
// mapping, and hands back the host candidates.
template <class Fuse>
py::list fuse_from_python(py::handle scored, py::handle batch_by_id, Fuse&& fuse) {
  std::vector<m::MIRLRecord> scored_records, batch_records;
  std::vector<r::Channels> channels;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(scored)) {
    py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
    scored_records.push_back(mirl::record_from_python(pair[0]));
    channels.push_back(channels_from_python(pair[1]));
  }
  // Only the mapping's values are read. The index is built from the records themselves, so the
  // host's keys play no part.
  for (py::handle record : py::reinterpret_borrow<py::iterable>(batch_by_id.attr("values")())) {
    batch_records.push_back(mirl::record_from_python(record));
  }
  std::vector<r::ScoredRecord> pairs;
  pairs.reserve(scored_records.size());
  // The addresses are taken only now that scored_records is full: an earlier push_back could have
  // moved the elements and left the pointers dangling.
  for (std::size_t i = 0; i < scored_records.size(); ++i) pairs.emplace_back(&scored_records[i], channels[i]);
  const m::RecordIndex index(batch_records);
  py::list out;
  // The host candidates are built from core ones, unlike in result(), which picks the caller's own
  // record objects out of a list.
  for (const auto& c : fuse(pairs, index)) out.append(mirl::search_candidate_to_python(c));
  return out;
}

py::dict as_dict(py::handle obj) {
  // A dict, or an instance of a subclass, is used as it stands; anything else is passed to the
  // dict constructor, which raises for a value that is neither a mapping nor an iterable of pairs.
  if (PyDict_Check(obj.ptr())) return py::reinterpret_borrow<py::dict>(obj);
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(obj);
}

// ---------------------------------------------------------------------------
// Flags

py::object flags_to_python(const r::RetrievalFlags& f) {
  // The keywords come from the same field list that the dataclass is made from in bind, so the
  // constructor gets a value for each of its fields, and a field added to that list reaches both.
  py::dict kwargs;
  for (const auto& field : r::retrieval_flag_field_types()) {
    kwargs[py::str(field.name.data(), field.name.size())] = to_python(r::flag_field_value(f, field.name));
  }
  return state().flags_class(**kwargs);
}

// Reads plain attributes, so an object need not be a RetrievalFlags, only carry these names. The
// constructor checks nothing, which is why each value is converted here.
r::RetrievalFlags flags_from_python(py::handle obj) {
  r::RetrievalFlags f;
  f.semantic_zero_no_vector = truth(obj.attr("semantic_zero_no_vector"));
  f.bm25_all_kinds = truth(obj.attr("bm25_all_kinds"));
  f.entity_grounded_scoring = truth(obj.attr("entity_grounded_scoring"));
  f.scoped_vectors = truth(obj.attr("scoped_vectors"));
  py::object fusion = obj.attr("fusion");
  // Python equality, with -1 for a comparison that raised. Any fusion value not equal to "rrf",
  // such as "RRF" or None, selects "weighted".
  const int is_rrf = PyObject_RichCompareBool(fusion.ptr(), py::str("rrf").ptr(), Py_EQ);
  if (is_rrf < 0) throw py::error_already_set();
  f.fusion = is_rrf ? "rrf" : "weighted";
  // rrf_k is read only for "rrf", so an unsuitable rrf_k is not refused in a weighted search; the
  // core default stays in place.
  if (is_rrf) f.rrf_k = index_of("rrf_k", obj.attr("rrf_k"));
  f.w_lexical = float_of(obj.attr("w_lexical"));
  f.w_semantic = float_of(obj.attr("w_semantic"));
  f.w_graph = float_of(obj.attr("w_graph"));
  f.w_temporal = float_of(obj.attr("w_temporal"));
  return f;
}

py::tuple weight_pairs_of(const std::vector<std::pair<std::string, double>>& pairs) {
  py::tuple out(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) out[i] = py::make_tuple(utf8_to_str(pairs[i].first), pairs[i].second);
  return out;
}

// The host mapping (or os.environ) as a core environment. Look-ups run with
// the GIL held: the loaders are called from host code.
r::Env env_from_python(py::handle env) {
  py::object mapping = env.is_none() ? state().environ : py::reinterpret_borrow<py::object>(env);
  // The lambda holds its own reference to the mapping, so the environment can outlive this call.
  // Copying or destroying it changes a Python reference count, which needs the GIL as much as a
  // look-up does.
  return [mapping](std::string_view name) -> std::optional<std::string> {
    py::object v = mapping.attr("get")(py::str(name.data(), name.size()));
    // A name that is absent and one mapped to None both count as not set. Any other value must be
    // a str, and the TypeError names the variable.
    if (v.is_none()) return std::nullopt;
    return text_arg(std::string(name).c_str(), v);
  };
}

// The stored rows of any object with a callable iter_retrieval_flag_state.
Value rows_from_python(py::handle store) {
  if (store.is_none()) return nullptr;
  py::object fn = py::getattr(store, "iter_retrieval_flag_state", py::none());
  // A store that is None, lacks the method or has it as a non-callable gives null rather than an
  // empty list, so no rows are read from it.
  if (fn.is_none() || !PyCallable_Check(fn.ptr())) return nullptr;
  Value rows = Value::array();
  for (py::handle row : fn()) {
    Value item = Value::object();
    py::object key = row.attr("get")("flag_key");
    // A key that is not text becomes null, but its row is kept, so the rows stay in the number and
    // order the store gave them.
    item["flag_key"] = PyUnicode_Check(key.ptr()) ? Value(str_to_utf8(key)) : Value(nullptr);
    item["flag_value"] = flag_value_of(row.attr("get")("flag_value"));
    rows.push_back(std::move(item));
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Search

py::object candidate(const py::list& records, const r::RankedCandidate& c) {
  py::list reasons;
  for (const auto& s : c.reasons) reasons.append(utf8_to_str(s));
  py::list evidence;
  // The evidence entries and c.record are positions, not ids. records must be the list, in the
  // same order, whose conversion the core ranked: a c.record of 2 means records[2].
  for (std::size_t e : c.evidence) evidence.append(records[e]);
  return py::reinterpret_borrow<py::object>(mirl::search_candidate_class())(records[c.record], py::float_(c.score),
                                                                             reasons, evidence);
}

py::object result(const py::list& records, r::RankedSearch&& ranked) {
  py::list candidates;
  for (const auto& c : ranked.candidates) candidates.append(candidate(records, c));
  return py::reinterpret_borrow<py::object>(mirl::search_result_class())(utf8_to_str(ranked.query), candidates);
}

py::object search_batch(py::handle batch, py::handle query, py::handle scope, py::handle limit,
                        py::handle vector_scores, py::handle ns, py::handle include_raw, py::handle bm25_index,
                        py::handle temporal_window, py::handle temporal_reference, py::handle flags) {
  // The core records are converted from this list one for one, so a position in the ranking is
  // also a position here, and result() can return the caller's objects.
  const py::list host_records = py::list(batch.attr("records"));
  std::vector<m::MIRLRecord> records = mirl::records_from_python(host_records);
  const std::string q = text_arg("query", query);
  r::SearchRequest req;
  req.scope = optional_text("scope", scope);
  req.limit = index_of("limit", limit);
  // The request holds a pointer to this map, and below to host_scores and core_flags, so each is
  // declared at function level: a local in its if block would be gone before the search ran.
  r::VectorScores vectors;
  if (!vector_scores.is_none()) {
    for (auto item : as_dict(vector_scores)) {
      vectors[text_arg("vector score id", item.first)] = float_of(item.second);
    }
    req.vector_scores = &vectors;
  }
  req.ns = optional_text("namespace", ns);
  req.include_raw = truth(include_raw);
  vesk::bm25::ScoreMap host_scores;
  if (!bm25_index.is_none()) {
    // A native index goes to the core by pointer, with no scores worked out beforehand. Any other
    // object is asked for its scores now, because its score method is called through Python and
    // the search runs without the GIL.
    if (const auto* index = bm25::index_of(bm25_index)) {
      req.bm25_index = index;
    } else {
      // Any object with score(query) -> {id: score} serves as an index.
      for (auto item : as_dict(bm25_index.attr("score")(query))) {
        host_scores.set(text_arg("BM25 score id", item.first), float_of(item.second));
      }
      req.bm25_scores = &host_scores;
    }
  }
  if (!temporal_window.is_none()) {
    py::object w = py::reinterpret_borrow<py::object>(temporal_window);
    req.temporal_window = r::TemporalWindow{temporal::datetime_from_python(w[py::int_(0)], "temporal_window start"),
                                            temporal::datetime_from_python(w[py::int_(1)], "temporal_window end")};
  }
  if (!temporal_reference.is_none()) {
    req.temporal_reference = temporal::datetime_from_python(temporal_reference, "temporal_reference");
  }
  r::RetrievalFlags core_flags;
  if (!flags.is_none()) {
    core_flags = flags_from_python(flags);
    req.flags = &core_flags;
  }
  r::RankedSearch ranked;
  {
    // No Python object may be touched inside this block, which is why the arguments were converted
    // above. The guard takes the GIL back at the block's end, or when the search throws, before
    // result() creates host objects.
    py::gil_scoped_release release;
    ranked = r::search_batch_ranked(records, q, req);
  }
  return result(host_records, std::move(ranked));
}

py::object raw_search(py::handle records, py::handle query, py::handle limit) {
  const std::string q = text_arg("query", query);
  const std::int64_t n = index_of("limit", limit);
  // Only RAW records take part: the others are not converted.
  py::list raw_hosts;
  std::vector<m::MIRLRecord> raw;
  py::object raw_kind = mirl::kind_to_python(m::RecordKind::RAW);
  for (py::handle rec : py::reinterpret_borrow<py::iterable>(records)) {
    const int eq = PyObject_RichCompareBool(rec.attr("kind").ptr(), raw_kind.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    // Records skipped here leave no gap: with a claim first and a RAW record second, the RAW
    // record takes position 0 in both raw_hosts and raw. The two lists must grow together, as
    // result() looks up host records by the position the core returns.
    if (!eq) continue;
    raw_hosts.append(rec);
    raw.push_back(mirl::record_from_python(rec));
  }
  r::RankedSearch ranked;
  {
    py::gil_scoped_release release;
    ranked = r::raw_search_ranked(raw, q, n);
  }
  ranked.query = q;
  return result(raw_hosts, std::move(ranked));
}

void bind(py::module_& root) {
  py::module_ mod = submodule(root, "retrieval");
  State& s = state();
  s.environ = py::module_::import("os").attr("environ");

  // RetrievalFlags: a frozen dataclass with the fields in declaration order.
  s.flags_class.define(mod, "RetrievalFlags", [mod]() {
    py::object dataclasses = py::module_::import("dataclasses");
    // A default-made core object supplies the default values, so the host class and the core
    // cannot differ in them.
    const r::RetrievalFlags defaults;
    py::list fields;
    for (const auto& f : r::retrieval_flag_field_types()) {
      const char* annotation = f.type == r::FlagType::Bool     ? "bool"
                               : f.type == r::FlagType::String ? "str"
                               : f.type == r::FlagType::Int    ? "int"
                               : f.type == r::FlagType::Float  ? "float"
                                                               : "Optional[int]";
      // make_dataclass takes (name, type, field) triples; since each field gets a default,
      // RetrievalFlags() works with no arguments.
      fields.append(py::make_tuple(py::str(f.name.data(), f.name.size()), annotation,
                                   dataclasses.attr("field")(py::arg("default") =
                                                                 to_python(r::flag_field_value(defaults, f.name)))));
    }
    py::object cls = dataclasses.attr("make_dataclass")("RetrievalFlags", fields, py::arg("frozen") = true,
                                                       py::arg("module") = mod.attr("__name__"));
    // Frozen guards instances, not the class, so the method can still be added here. is_method
    // makes the function bind like a Python method; without it self would not be passed.
    cls.attr("weight_pairs") = py::cpp_function(
        [](py::handle self) {
          // float_of makes floats of the numbers the fields hold: RetrievalFlags(w_lexical=1)
          // gives ("lexical", 1.0) as its first pair.
          return weight_pairs_of({{"lexical", float_of(self.attr("w_lexical"))},
                                  {"semantic", float_of(self.attr("w_semantic"))},
                                  {"graph", float_of(self.attr("w_graph"))},
                                  {"temporal", float_of(self.attr("w_temporal"))}});
        },
        py::name("weight_pairs"), py::is_method(cls),
        "The four (channel, weight) pairs in channel order: lexical, semantic, graph, temporal.");
    return cls;
  });

  std::vector<std::pair<std::string, double>> weights;
  for (const auto& [name, w] : r::_WEIGHTS) weights.emplace_back(std::string(name), w);
  mod.attr("_WEIGHTS") = weight_pairs_of(weights);
  py::dict profiles;
  for (const auto& p : r::RETRIEVAL_PROFILES) {
    profiles[py::str(p.name.data(), p.name.size())] = py::make_tuple(p.search_top_k, p.context_budget);
  }
  mod.attr("RETRIEVAL_PROFILES") = profiles;

  // The shape of a flag store: any object with a callable iter_retrieval_flag_state.
  // Made on first look-up (typing is slow to import).
  lazy_python_class(mod, "_FlagStateStore", R"(
from typing import Any, Protocol

class _FlagStateStore(Protocol):
    def iter_retrieval_flag_state(self) -> list[dict[str, Any]]: ...
)");

  mod.def(
      "retrieval_flag_field_types",
      []() {
        py::module_ builtins = py::module_::import("builtins");
        py::dict out;
        for (const auto& f : r::retrieval_flag_field_types()) {
          py::object type = f.type == r::FlagType::Bool     ? builtins.attr("bool")
                            : f.type == r::FlagType::String ? builtins.attr("str")
                            : f.type == r::FlagType::Int    ? builtins.attr("int")
                            : f.type == r::FlagType::Float  ? builtins.attr("float")
                                                            : builtins.attr("type")(py::none());
          out[py::str(f.name.data(), f.name.size())] = type;
        }
        return out;
      },
      "A new map from each RetrievalFlags field to the type of its default value.");
  mod.def(
      "coerce_flag_value",
      [](py::handle key, py::handle value) -> py::object {
        if (!PyUnicode_Check(key.ptr())) return py::none();
        auto out = r::coerce_flag_value(str_to_utf8(key), flag_value_of(value));
        if (!out) return py::none();
        // An accepted value is the caller's own object, except that weights become floats.
        if (out->is_number_float() && !PyFloat_Check(value.ptr())) return flag_to_python(*out);
        return py::reinterpret_borrow<py::object>(value);
      },
      py::arg("key"), py::arg("value"), "The value to store for a flag field, or None when it is not acceptable.");
  mod.def(
      "resolve_retrieval_profile",
      [](py::handle name) -> py::object {
        if (name.is_none()) return py::none();
        auto p = r::resolve_retrieval_profile(text_arg("name", name));
        if (!p) return py::none();
        return py::make_tuple(p->first, p->second);
      },
      py::arg("name"), "The (search_top_k, context_budget) of a named profile, or None.");
  mod.def(
      "_retrieval_env_overrides", [](py::handle env) { return to_python(r::_retrieval_env_overrides(env_from_python(env))); },
      py::arg("env"), "The fields that the environment sets, by name.");
  mod.def(
      "load_retrieval_flags",
      [](py::handle store, py::handle env) {
        return flags_to_python(r::load_retrieval_flags_from_rows(rows_from_python(store), env_from_python(env)));
      },
      py::arg("store"), py::arg("env") = py::none(),
      "Flags from the defaults, then the store's flag rows, then the environment (os.environ when env is None).");
  mod.def(
      "retrieval_flags_from_env",
      [](py::handle env) {
        // The core takes the environment by pointer, so it has to be a named local that lasts
        // through the call.
        const r::Env e = env_from_python(env);
        return flags_to_python(r::retrieval_flags_from_env(&e));
      },
      py::arg("env") = py::none(), "Flags from the environment alone (os.environ when env is None).");

  // The parameters are plain handles, so pybind11 converts nothing and the type errors come from
  // the checks in search_batch, with the argument named.
  mod.def("search_batch", &search_batch, py::arg("batch"), py::arg("query"), py::arg("scope") = py::none(),
          py::arg("limit") = 5, py::arg("vector_scores") = py::none(), py::arg("namespace") = py::none(),
          py::arg("include_raw") = false, py::arg("bm25_index") = py::none(), py::arg("temporal_window") = py::none(),
          py::arg("temporal_reference") = py::none(), py::arg("flags") = py::none(),
          "Ranks the batch's candidate records for the query by fused lexical, semantic, graph and temporal scores.");
  mod.def("raw_search", &raw_search, py::arg("records"), py::arg("query"), py::arg("limit") = 5,
          "Ranks RAW records by the number of distinct query tokens their content shares.");

  mod.def(
      "_tokens",
      [](py::handle text) {
        py::list out;
        for (const auto& t : r::_tokens(text_arg("text", text))) out.append(utf8_to_str(t));
        return out;
      },
      py::arg("text"));
  mod.def(
      "_expand_query",
      [](py::handle query, py::handle symbol_to_expansion) {
        vesk::py::OrderedTextMap expansions;
        for (auto item : as_dict(symbol_to_expansion)) {
          // Pairs with a key or value that is not text are left out without an error.
          if (PyUnicode_Check(item.first.ptr()) && PyUnicode_Check(item.second.ptr())) {
            expansions.set(str_to_utf8(item.first), str_to_utf8(item.second));
          }
        }
        return utf8_to_str(r::_expand_query(text_arg("query", query), expansions));
      },
      py::arg("query"), py::arg("symbol_to_expansion"));
  mod.def("_set_parallel_indexing", &r::_set_parallel_indexing, py::arg("on"),
          "Whether a large record list is indexed on several threads (on by default); tests turn it off to compare "
          "with the one-pass index.");
  mod.def("_set_compact_records", &r::_set_compact_records, py::arg("on"),
          "Whether the runtime's search cache keeps the records it read as their stored payloads beside what the "
          "ranking reads, parsing only the records a search returns (on by default); tests turn it off to compare "
          "with the cache of parsed records.");
  mod.def("_set_postings_pruning", &r::_set_postings_pruning, py::arg("on"),
          "Whether a search scores only the records that can reach its first places (on by default); tests turn it "
          "off to compare with the full ranking.");
  mod.def(
      "_reasons",
      [](py::handle channels) {
        py::list out;
        for (const auto& s : r::_reasons(channels_from_python(channels))) out.append(utf8_to_str(s));
        return out;
      },
      py::arg("channels"));
  mod.def(
      "_fuse_weighted",
      [](py::handle scored, py::handle batch_by_id, py::handle weights) {
        // Any iterable of pairs will do, so _WEIGHTS or the result of weight_pairs() can be passed
        // as it is.
        std::vector<std::pair<std::string, double>> pairs;
        for (py::handle w : py::reinterpret_borrow<py::iterable>(weights)) {
          py::sequence pair = py::reinterpret_borrow<py::sequence>(w);
          pairs.emplace_back(str_to_utf8(pair[0]), float_of(pair[1]));
        }
        return fuse_from_python(scored, batch_by_id, [&](const auto& s, const auto& index) {
          return r::_fuse_weighted(s, index, pairs);
        });
      },
      py::arg("scored"), py::arg("batch_by_id"), py::arg("weights"));
  mod.def(
      "_fuse_rrf",
      [](py::handle scored, py::handle batch_by_id, std::int64_t k) {
        return fuse_from_python(scored, batch_by_id,
                                [&](const auto& s, const auto& index) { return r::_fuse_rrf(s, index, k); });
      },
      py::arg("scored"), py::arg("batch_by_id"), py::arg("k") = 60);
}

}  // namespace

VESK_BINDING("retrieval", bind);

}  // namespace vesk::binding::retrieval
