// vesk_runtime.reasoning_graph, reading and retrieval side: the node,
// verification and retrieval readers, the run ledger view and the recording
// of a retrieval decision over the caller's sqlite3 connection, and the
// store's recorded-retrieval methods on SQLiteStore.
//
// Arguments cross as host values with their true types (booleans stay apart
// from integers), because the graph's checks decide on those types in a
// fixed order; iterables the checks draw from (reference lists, the
// candidate pool) are drawn here, never further than the checks would read.
#include <pybind11/stl.h>

#include "binding/bind_models.hpp"
#include "binding/convert.hpp"
#include "binding/host_connection.hpp"
#include "binding/reasoning_graph/ledger.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/reasoning_graph/decisions.hpp"
#include "vesk_runtime/reasoning_graph/read.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::binding::reasoning_graph_read {
namespace {

namespace rg = vesk::reasoning_graph;
namespace st = vesk::storage;
using vesk::binding::models::nogil;
using vesk::py::Value;

using vesk::binding::reasoning_graph::loose_arg;
using vesk::binding::reasoning_graph::word_arg;


// Draws at most `cap` items from an iterable. A value that cannot be
// iterated gives the host's message in `error` instead.
std::vector<py::object> draw(py::handle obj, std::size_t cap, std::optional<std::string>& error) {
  std::vector<py::object> items;
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (!it) {
    // The Python error is dropped and its text kept in `error`, so the failure can be reported
    // later at the core's own step. An empty result alone does not show failure; the caller has to
    // look at `error`.
    PyErr_Clear();
    // This rebuilds the host's usual wording: for the argument 5 it gives "'int' object is not
    // iterable".
    error = "'" + py_type_name(obj) + "' object is not iterable";
    return items;
  }
  // PyObject_GetIter returns a new reference. Stealing it hands it to the wrapper, which releases
  // it on every way out, including an exception.
  py::object iter = py::reinterpret_steal<py::object>(it);
  // The size is tested before the next item is requested, so item cap + 1 is never drawn and a
  // generator is left standing right after the last item taken.
  while (items.size() < cap) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (!next) {
      // A null result means either the end or an error, and only PyErr_Occurred tells them apart.
      // An error raised during iteration is thrown at once and not stored in `error`.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(next));
  }
  return items;
}

// All items are drawn before this loop converts the first one. A str is walked by character, so
// "ab" gives ["a", "b"]; a value that cannot be iterated gives an empty array with `error` set.
Value drawn_list(py::handle obj, std::size_t cap, std::optional<std::string>& error) {
  Value out = Value::array();
  for (const py::object& item : draw(obj, cap, error)) out.push_back(loose_arg(item));
  return out;
}

// A mapping argument (leg limits, latencies, sources) as an ordered object:
// keys as their str(), values loose. Anything without items() passes as a
// non-mapping value, which the checks refuse.
Value loose_mapping(py::handle obj) {
  if (!py::hasattr(obj, "items")) return loose_arg(obj);
  Value out = Value::object();
  for (py::handle pair : obj.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
    std::string key = PyUnicode_Check(kv[0].ptr()) ? str_to_utf8(kv[0]) : py::cast<std::string>(py::str(kv[0]));
    // Appending does no key lookup, so the mapping's order is kept, and keys that become the same
    // text, such as 1 and "1", stay as two entries.
    out.get_ref<Value::object_t&>().emplace_back(std::move(key), loose_arg(kv[1]));
  }
  return out;
}

// The class is fetched through the module attribute on each call. No reference is kept in a C++
// static, which could outlive the interpreter.
py::object candidate_class() {
  return py::module_::import("vesk_runtime.reasoning_graph").attr("ReasoningRetrievalCandidate");
}

rg::CandidatePool candidate_pool(py::handle obj, std::optional<std::string>& error) {
  const py::object cls = candidate_class();
  rg::CandidatePool pool;
  // Drawing one more than the maximum lets the pool's size show an excess without reading the rest
  // of a long or endless iterable.
  for (const py::object& item : draw(obj, rg::MAX_RETRIEVAL_CANDIDATES + 1, error)) {
    if (!py::isinstance(item, cls)) {
      // An item of another type, even a dict with the right keys, becomes an empty slot. The pool
      // keeps its length and positions, and the core decides what to do at its own step.
      pool.emplace_back(std::nullopt);
      continue;
    }
    rg::ReasoningRetrievalCandidate c;
    c.record_id = loose_arg(item.attr("record_id"));
    c.rank = loose_arg(item.attr("rank"));
    c.score = loose_arg(item.attr("score"));
    c.selected = loose_arg(item.attr("selected"));
    c.sources = loose_mapping(item.attr("sources"));
    c.record_sha256 = loose_arg(item.attr("record_sha256"));
    std::optional<std::string> reasons_error;
    // 33 entries already exceed the limit of 32: no more are read.
    c.reasons = drawn_list(item.attr("reasons"), 33, reasons_error);
    // This differs from a pool that cannot be iterated, whose message is carried along in `error`:
    // reasons=5 on a candidate raises TypeError at once.
    if (reasons_error) throw vesk::py::TypeError(*reasons_error);
    pool.emplace_back(std::move(c));
  }
  return pool;
}

rg::RetrievalRecording recording_from_python(const py::kwargs& kw, bool with_created_at) {
  rg::RetrievalRecording r;
  auto arg = [&](const char* name) -> py::object {
    // Because the function takes **kwargs, pybind11 does not check for missing names. The
    // arguments are read in the order below, so the first absent one in that order is the one
    // named.
    if (!kw.contains(name)) throw vesk::py::TypeError(std::string("record_reasoning_retrieval() missing 1 required keyword-only argument: '") +
                                  name + "'");
    return kw[name];
  };
  r.run_id = loose_arg(arg("run_id"));
  r.query = loose_arg(arg("query"));
  r.normalized_query = loose_arg(arg("normalized_query"));
  // A filter that cannot be iterated does not fail here. Its message travels in the recording, so
  // that the core can raise it in its place among the other checks.
  r.filter_ids = drawn_list(arg("filter_ids"), 257, r.filter_ids_error);
  r.filter_kinds = drawn_list(arg("filter_kinds"), 257, r.filter_kinds_error);
  r.filter_predicate = loose_arg(arg("filter_predicate"));
  r.filter_subject = loose_arg(arg("filter_subject"));
  r.filter_object_text = loose_arg(arg("filter_object_text"));
  r.leg_limits = loose_mapping(arg("leg_limits"));
  r.mode = word_arg(arg("mode"));
  r.intent = word_arg(arg("intent"));
  r.budget = loose_arg(arg("budget"));
  r.graph_hops = loose_arg(arg("graph_hops"));
  r.semantic_graph_seeding = loose_arg(arg("semantic_graph_seeding"));
  r.semantic_backend = loose_arg(arg("semantic_backend"));
  r.semantic_adapter = loose_arg(arg("semantic_adapter"));
  r.embedding_model = loose_arg(arg("embedding_model"));
  r.embedding_dimension = loose_arg(arg("embedding_dimension"));
  r.embedding_revision = loose_arg(arg("embedding_revision"));
  r.candidates = candidate_pool(arg("candidates"), r.candidates_error);
  r.total_candidates = loose_arg(arg("total_candidates"));
  r.candidates_truncated = loose_arg(arg("candidates_truncated"));
  r.candidate_set_sha256 = loose_arg(arg("candidate_set_sha256"));
  r.leg_latency_ms = loose_mapping(arg("leg_latency_ms"));
  r.total_latency_ms = loose_arg(arg("total_latency_ms"));
  if (kw.contains("policy")) {
    py::object policy = kw["policy"];
    // The type is noted before word_arg erases it: a policy of 3 becomes the text "3", and only
    // this flag still shows that the caller gave no str.
    r.policy_is_text = PyUnicode_Check(policy.ptr());
    r.policy = word_arg(policy);
  }
  if (kw.contains("graph_at")) r.graph_at = loose_arg(kw["graph_at"]);
  if (kw.contains("graph_include_history")) r.graph_include_history = loose_arg(kw["graph_include_history"]);
  if (kw.contains("agent_id")) r.agent_id = loose_arg(kw["agent_id"]);
  if (with_created_at && kw.contains("created_at")) r.created_at = loose_arg(kw["created_at"]);
  // This list must stay in step with the names read above. A parameter read there but absent here
  // would be refused as unexpected whenever a caller passed it.
  static const char* const kKnown[] = {
      "run_id", "query", "normalized_query", "filter_ids", "filter_kinds", "filter_predicate", "filter_subject",
      "filter_object_text", "leg_limits", "mode", "intent", "budget", "graph_hops", "semantic_graph_seeding",
      "semantic_backend", "semantic_adapter", "embedding_model", "embedding_dimension", "embedding_revision",
      "candidates", "total_candidates", "candidates_truncated", "candidate_set_sha256", "leg_latency_ms",
      "total_latency_ms", "policy", "graph_at", "graph_include_history", "agent_id", "created_at"};
  // Unknown names are looked for only after the required ones have been read. A call with "runid"
  // in place of "run_id" therefore reports the missing run_id and not the misspelt name.
  for (auto item : kw) {
    const std::string key = py::cast<std::string>(item.first);
    bool known = false;
    // With with_created_at false, "created_at" matches the list but fails the second condition, so
    // it is refused like an unknown name.
    for (const char* k : kKnown) known = known || (key == k && (with_created_at || key != "created_at"));
    if (!known) throw vesk::py::TypeError("got an unexpected keyword argument '" + key + "'");
  }
  return r;
}

// The module functions run on the caller's own connection and keep the GIL, while the store
// methods convert first and release it for the store's work.
void bind(py::module_& root) {
  auto mod = submodule(root, "reasoning_graph");

  mod.def(
      "get_reasoning_node",
      [](py::handle connection, py::handle node_id, py::handle include_history) {
        auto db = borrow_host_connection(connection);
        return to_python(rg::get_reasoning_node(db, loose_arg(node_id), PyObject_IsTrue(include_history.ptr()) == 1));
      },
      py::arg("connection"), py::arg("node_id"), py::kw_only(), py::arg("include_history") = true,
      "The node dictionary of one node (with its state history by default); KeyError when there is none.");
  mod.def(
      "get_reasoning_verification",
      [](py::handle connection, py::handle verification_id) {
        auto db = borrow_host_connection(connection);
        return to_python(rg::get_reasoning_verification(db, loose_arg(verification_id)));
      },
      py::arg("connection"), py::arg("verification_id"), "The full dictionary of one verification.");
  mod.def(
      "list_reasoning_verifications",
      [](py::handle connection, py::handle run_id, py::handle limit, py::handle after) {
        auto db = borrow_host_connection(connection);
        return to_python(rg::list_reasoning_verifications(db, loose_arg(run_id), loose_arg(limit), loose_arg(after)));
      },
      py::arg("connection"), py::kw_only(), py::arg("run_id"), py::arg("limit") = 100, py::arg("after") = py::none(),
      "One page of a run's verifications in seq order, after the exclusive cursor `after`.");
  mod.def(
      "get_reasoning_retrieval",
      [](py::handle connection, py::handle retrieval_id) {
        auto db = borrow_host_connection(connection);
        return to_python(rg::get_reasoning_retrieval(db, loose_arg(retrieval_id)));
      },
      py::arg("connection"), py::arg("retrieval_id"), "One recorded retrieval decision with its candidates.");
  mod.def(
      "list_reasoning_retrievals",
      [](py::handle connection, py::handle run_id, py::handle limit, py::handle after, py::handle include_candidates) {
        auto db = borrow_host_connection(connection);
        return to_python(rg::list_reasoning_retrievals(db, loose_arg(run_id), loose_arg(limit), loose_arg(after),
                                                       PyObject_IsTrue(include_candidates.ptr()) == 1));
      },
      py::arg("connection"), py::kw_only(), py::arg("run_id"), py::arg("limit") = 100, py::arg("after") = py::none(),
      py::arg("include_candidates") = false, "One page of a run's retrieval decisions in seq order.");
  mod.def(
      "reasoning_graph",
      [](py::handle connection, py::handle run_id) {
        auto db = borrow_host_connection(connection);
        return to_python(rg::reasoning_graph(db, loose_arg(run_id)));
      },
      py::arg("connection"), py::arg("run_id"), "The whole reasoning ledger of one run.");
  mod.def(
      "record_reasoning_retrieval",
      [](py::handle connection, const py::kwargs& kw) {
        // The recording is built before the connection is borrowed, so a missing or unknown
        // keyword is reported ahead of an unusable connection.
        const rg::RetrievalRecording recording = recording_from_python(kw, true);
        auto db = borrow_host_connection(connection);
        return to_python(rg::record_reasoning_retrieval(db, recording));
      },
      py::arg("connection"),
      "Checks and appends one retrieval decision inside the connection's transaction (never commits); returns "
      "its retrieval dictionary with candidates.");

  // The store's recorded-retrieval methods.
  auto store = py::reinterpret_borrow<py::class_<st::SQLiteStore, std::shared_ptr<st::SQLiteStore>>>(
      submodule(root, "storage").attr("SQLiteStore"));
  store.def(
      "record_reasoning_retrieval",
      [](st::SQLiteStore& s, const py::kwargs& kw) {
        // recording_from_python treats policy as optional, but the store's method requires it.
        // Checking it first means its absence is reported before that of any other argument.
        for (const char* name : {"policy"}) {
          if (!kw.contains(name)) {
            throw vesk::py::TypeError(std::string("record_reasoning_retrieval() missing 1 required keyword-only argument: '") +
                                  name + "'");
          }
        }
        const rg::RetrievalRecording recording = recording_from_python(kw, false);
        // The caller's iterables were already drawn into the recording, so a repeated attempt
        // inside the store can use the same values without the GIL.
        return to_python(nogil([&] { return s.record_reasoning_retrieval(recording); }));
      },
      "Records one retrieval decision in one transaction (retried on a locked database).");
  store.def(
      "reasoning_retrieval",
      [](st::SQLiteStore& s, py::handle retrieval_id) {
        const Value id = loose_arg(retrieval_id);
        return to_python(nogil([&] { return s.reasoning_retrieval(id); }));
      },
      py::arg("retrieval_id"), "One recorded retrieval decision with its candidates.");
  store.def(
      "reasoning_retrievals",
      [](st::SQLiteStore& s, py::handle run_id, py::handle limit, py::handle after, py::handle include_candidates) {
        // All four arguments are turned into C++ values before the GIL is released, because
        // converting them and testing truth both call into the interpreter.
        const Value run = loose_arg(run_id);
        const Value page = loose_arg(limit);
        const Value cursor = loose_arg(after);
        const bool with_candidates = PyObject_IsTrue(include_candidates.ptr()) == 1;
        return to_python(nogil([&] { return s.reasoning_retrievals(run, page, cursor, with_candidates); }));
      },
      py::kw_only(), py::arg("run_id"), py::arg("limit") = 100, py::arg("after") = py::none(),
      py::arg("include_candidates") = false, "A page of a run's recorded retrieval decisions in recording order.");
}

VESK_BINDING("reasoning_graph", bind);

}  // namespace
}  // namespace vesk::binding::reasoning_graph_read
