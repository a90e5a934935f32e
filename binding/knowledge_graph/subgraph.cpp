// vesk_runtime.knowledge_graph, entry reads: query_graph, node_detail and
// assertable_record_ids over a host sqlite3.Connection (the caller's
// transaction, GIL held), and the SQLiteStore methods that run them on a
// pooled connection with the GIL released.
#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/host_connection.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::binding::knowledge_graph_subgraph {
namespace {

namespace kg = vesk::knowledge_graph;
namespace st = vesk::storage;
using vesk::sqlite::SqlValue;

// Any Python object is accepted, by its truth value. PyObject_IsTrue returns -1 when that test
// raises, and the exception must be rethrown here, or it would stay pending and surface in an
// unrelated later call.
bool truth(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// int(value) as the host reads it (a real truncated toward zero, text that
// spells an integer), clamped to [low, high]; the host's ValueError or
// TypeError when it has no integer reading.
std::int64_t clamped_int(py::handle value, std::int64_t low, std::int64_t high) {
  // PyNumber_Long returns a new reference, hence the steal. It turns 2.9 into 2 and "12" into 12,
  // raises ValueError for "2.5" and TypeError for None.
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!number) throw py::error_already_set();
  // A number too large for a long long is reported through this flag without an exception, so
  // 10**30 yields high and -10**30 yields low instead of an OverflowError.
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow > 0) return high;
  if (overflow < 0) return low;
  // -1 is both a legal value and the error marker, so it counts as a failure only when a Python
  // exception is pending.
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  // With the bounds 1 and 1000, 0 becomes 1 and 5000 becomes 1000; with 0 and 5, -3 becomes 0 and
  // 9 becomes 5.
  return std::max<std::int64_t>(low, std::min<std::int64_t>(x, high));
}

// None and an empty list stay distinct: None gives no value at all, an empty list gives a present
// but empty vector. The query receives that difference.
std::optional<std::vector<std::string>> kinds_arg(py::handle kinds) {
  if (kinds.is_none()) return std::nullopt;
  std::vector<std::string> out;
  // The borrow does no type check of its own; an argument that cannot be iterated raises TypeError
  // when the loop asks for its iterator.
  for (py::handle k : py::reinterpret_borrow<py::iterable>(kinds)) out.push_back(text_arg("kinds entry", k));
  return out;
}

// The ten named arguments, read and checked before any statement runs.
kg::GraphQuery graph_query(py::handle query, py::handle root_id, py::handle ns, py::handle scope, py::handle agent_id,
                           py::handle kinds, py::handle at, py::handle include_history, py::handle limit,
                           py::handle hops) {
  kg::GraphQuery q;
  // The numbers are converted first, so a bad limit or hops is reported before a bad text
  // argument. Out-of-range numbers are pulled into range silently, which bounds the work one
  // request can ask for.
  q.limit = clamped_int(limit, 1, 1000);
  q.hops = clamped_int(hops, 0, 5);
  q.query = optional_text_arg("query", query);
  q.root_id = optional_text_arg("root_id", root_id);
  q.namespace_ = optional_text_arg("namespace", ns);
  q.scope = optional_text_arg("scope", scope);
  q.agent_id = optional_text_arg("agent_id", agent_id);
  q.kinds = kinds_arg(kinds);
  q.at = optional_text_arg("at", at);
  q.include_history = truth(include_history);
  return q;
}

// Record ids by their text form (str() of each item).
std::vector<std::string> record_id_list(py::handle ids) {
  // There is no type check here, unlike the other id arguments: an integer id 7 is looked up as
  // "7". The returned ids are texts too, so a caller holding integers must compare by str().
  std::vector<std::string> out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(ids)) out.push_back(str_to_utf8(py::str(item)));
  return out;
}

// Duplicates collapse and order is lost, so the result answers membership and not ranking.
py::set id_set(const std::vector<std::string>& ids) {
  py::set out;
  for (const std::string& id : ids) out.add(utf8_to_str(id));
  return out;
}

// Runs f without the GIL, so f must not touch any Python object. The result is built before the
// guard's destructor takes the GIL back, and the same destructor runs when f throws, so the
// exception is translated with the GIL held. The plain auto return type yields a value, not a
// reference into something f owned.
template <class F>
auto nogil(F&& f) {
  py::gil_scoped_release release;
  return f();
}

void bind(py::module_& root) {
  auto mod = submodule(root, "knowledge_graph");

  mod.def(
      "query_graph",
      [](py::handle connection, py::handle query, py::handle root_id, py::handle ns, py::handle scope,
         py::handle agent_id, py::handle kinds, py::handle at, py::handle include_history, py::handle limit,
         py::handle hops) {
        // The request is complete before the connection is borrowed, so a refused argument never
        // reaches the database.
        const kg::GraphQuery q =
            graph_query(query, root_id, ns, scope, agent_id, kinds, at, include_history, limit, hops);
        vesk::sqlite::Connection db = borrow_host_connection(connection);
        return to_python(kg::query_graph(db, q));
      },
      py::arg("connection"), py::kw_only(), py::arg("query") = py::none(), py::arg("root_id") = py::none(),
      py::arg("namespace") = py::none(), py::arg("scope") = py::none(), py::arg("agent_id") = py::none(),
      py::arg("kinds") = py::none(), py::arg("at") = py::none(), py::arg("include_history") = false,
      py::arg("limit") = 300, py::arg("hops") = 2,
      "The bounded subgraph around the seeds the request finds: {\"nodes\", \"edges\", \"stats\", \"facets\", "
      "\"query\", \"generated_at\"}. Only reads.");
  // Registered without argument names, so all ten arguments are required and can be passed by
  // position only.
  mod.def(
      "_query_payload",
      [](py::handle query, py::handle root_id, py::handle ns, py::handle scope, py::handle agent_id, py::handle kinds,
         py::handle at, py::handle include_history, py::handle limit, py::handle hops) {
        const auto k = kinds_arg(kinds);
        // The query text is mandatory here, although query_graph accepts None for it. Missing
        // kinds are echoed as an empty list, and limit and hops are echoed without the clamping
        // graph_query applies.
        return to_python(kg::_query_payload(text_arg("query", query), optional_text_arg("root_id", root_id),
                                            optional_text_arg("namespace", ns), optional_text_arg("scope", scope),
                                            optional_text_arg("agent_id", agent_id),
                                            k.value_or(std::vector<std::string>{}), optional_text_arg("at", at),
                                            truth(include_history), int64_of(limit), int64_of(hops)));
      },
      "The echo of a graph request.");
  mod.def(
      "node_detail",
      [](py::handle connection, py::handle node_id, py::handle include_history, py::handle at, py::handle links_offset,
         py::handle links_limit) {
        // Every argument is turned into a C++ value first; only then is the connection borrowed.
        const std::string id = text_arg("node_id", node_id);
        const auto when = optional_text_arg("at", at);
        const bool history = truth(include_history);
        // The page starts at links_offset and holds up to links_limit links. Both fields are set
        // from the arguments on every call, so the defaults that count are the ones declared
        // below.
        kg::NodeLinksPage links;
        links.offset = int64_of(links_offset);
        links.limit = int64_of(links_limit);
        vesk::sqlite::Connection db = borrow_host_connection(connection);
        return to_python(kg::node_detail(db, id, history, when, links));
      },
      py::arg("connection"), py::arg("node_id"), py::kw_only(), py::arg("include_history") = true,
      py::arg("at") = py::none(), py::arg("links_offset") = 0, py::arg("links_limit") = kg::kNodeLinksDefault,
      "The page of one node or episode (its links a page at a time); KeyError(node_id) when the view shows neither.");
  mod.def(
      "_page_summary",
      [](py::handle row, py::handle outgoing, py::handle incoming) {
        // The summary gets a row with the single column "label", so a callee that starts to read
        // another column needs it added here, in both the names and the values.
        auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"label"});
        vesk::sqlite::Row core(names, {SqlValue::from_value(from_python(row[py::str("label")]), 1)});
        std::vector<vesk::py::Value> out, in;
        // Outgoing and incoming links stay in separate lists, each in the caller's order.
        for (py::handle e : py::reinterpret_borrow<py::iterable>(outgoing)) out.push_back(from_python(e));
        for (py::handle e : py::reinterpret_borrow<py::iterable>(incoming)) in.push_back(from_python(e));
        return utf8_to_str(kg::_page_summary(core, out, in));
      },
      py::arg("row"), py::arg("outgoing"), py::arg("incoming"));
  mod.def(
      "assertable_record_ids",
      [](py::handle connection, py::handle record_ids, py::handle at, py::handle ns, py::handle scope) {
        // The ids are gathered before the connection is borrowed because str() on an item may run
        // Python code.
        const std::vector<std::string> ids = record_id_list(record_ids);
        const auto when = optional_text_arg("at", at), n = optional_text_arg("namespace", ns),
                   sc = optional_text_arg("scope", scope);
        vesk::sqlite::Connection db = borrow_host_connection(connection);
        return id_set(kg::assertable_record_ids(db, ids, when, n, sc));
      },
      py::arg("connection"), py::arg("record_ids"), py::kw_only(), py::arg("at") = py::none(),
      py::arg("namespace") = py::none(), py::arg("scope") = py::none(),
      "The set of the record ids whose knowledge node is visible and trusted enough to be asserted.");

  // The store's wrappers, on the class the storage module bound.
  py::module_ storage = submodule(root, "storage");
  // This looks up the class object that already exists and adds methods to it; it does not declare
  // the class again. The lookup raises if SQLiteStore cannot be reached on the storage module at
  // this point, so that binding has to come first. The holder type must match the one the class
  // was declared with.
  auto store = py::reinterpret_borrow<py::class_<st::SQLiteStore, std::shared_ptr<st::SQLiteStore>>>(
      storage.attr("SQLiteStore"));
  store.def(
      "knowledge_graph",
      [](st::SQLiteStore& s, py::handle query, py::handle root_id, py::handle ns, py::handle scope, py::handle agent_id,
         py::handle kinds, py::handle at, py::handle include_history, py::handle limit, py::handle hops) {
        // All Python arguments are read here while the GIL is held; the lambda below sees only q,
        // a plain C++ value.
        const kg::GraphQuery q =
            graph_query(query, root_id, ns, scope, agent_id, kinds, at, include_history, limit, hops);
        // Capturing by reference is fine because nogil calls the lambda before it returns.
        // to_python runs on the finished result, after the GIL is held again.
        return to_python(nogil([&] { return s.knowledge_graph(q); }));
      },
      py::kw_only(), py::arg("query") = py::none(), py::arg("root_id") = py::none(), py::arg("namespace") = py::none(),
      py::arg("scope") = py::none(), py::arg("agent_id") = py::none(), py::arg("kinds") = py::none(),
      py::arg("at") = py::none(), py::arg("include_history") = false, py::arg("limit") = 300, py::arg("hops") = 2,
      "query_graph on a pooled connection: the bounded subgraph of the request.");
  // Takes no paging arguments, unlike node_detail, so a caller who needs a later page of links has
  // to use node_detail on a connection of its own.
  store.def(
      "knowledge_node",
      [](st::SQLiteStore& s, py::handle node_id, py::handle include_history, py::handle at) {
        // text_arg's result is kept as a std::string because the lookup runs without the GIL and
        // must not depend on the Python string.
        const std::string id = text_arg("node_id", node_id);
        const auto when = optional_text_arg("at", at);
        const bool history = truth(include_history);
        return to_python(nogil([&] { return s.knowledge_node(id, history, when); }));
      },
      py::arg("node_id"), py::kw_only(), py::arg("include_history") = true, py::arg("at") = py::none(),
      "node_detail on a pooled connection; KeyError(node_id) when the view shows no such node or episode.");
  store.def(
      "assertable_record_ids",
      [](st::SQLiteStore& s, py::handle record_ids, py::handle at, py::handle ns, py::handle scope) {
        const std::vector<std::string> ids = record_id_list(record_ids);
        const auto when = optional_text_arg("at", at), n = optional_text_arg("namespace", ns),
                   sc = optional_text_arg("scope", scope);
        // The inner call finishes and the GIL is back before id_set starts to build the Python
        // set.
        return id_set(nogil([&] { return s.assertable_record_ids(ids, when, n, sc); }));
      },
      py::arg("record_ids"), py::kw_only(), py::arg("at") = py::none(), py::arg("namespace") = py::none(),
      py::arg("scope") = py::none(), "assertable_record_ids on a pooled connection.");
}

}  // namespace

// Must run at a point where the storage class can be looked up, since this unit's bind extends it.
VESK_BINDING("knowledge_graph", bind);

}  // namespace vesk::binding::knowledge_graph_subgraph
