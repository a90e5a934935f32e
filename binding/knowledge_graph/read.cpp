// vesk_runtime.knowledge_graph, reading side: trust profiles, the node,
// edge and episode mappings, the episode rows, provenance edges and facets
// of a subgraph, and the statistics. Connections are host sqlite3
// connections (their own handle is used, with the GIL held, inside their
// open transaction); rows are any object with keys() read by column name
// (sqlite3.Row, dict). Rows handed back are dicts in column order.
#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/host_connection.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::knowledge_graph_read {
namespace {

namespace kg = vesk::knowledge_graph;
using vesk::sqlite::Row;
using vesk::sqlite::SqlValue;

kg::At optional_text(const char* name, py::handle obj) { return optional_text_arg(name, obj); }

// Follows Python truthiness and does not insist on a bool: 0, None and an empty list give false, a
// non-empty string such as "0" gives true. A negative result means the object's own truth test
// raised, and that pending exception is passed on.
bool flag(py::handle obj) {
  const int truth = PyObject_IsTrue(obj.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// A host row as a core row: every key of the row, in its order.
Row core_row(py::handle row) {
  // No column list is fixed here: whatever the host's SELECT produced is carried over, so the
  // payload functions depend on the caller having selected the columns they read.
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<SqlValue> values;
  int i = 0;
  // The object returned by keys() is kept alive by the loop itself, which matters because the loop
  // variable is only a borrowed handle.
  for (py::handle key : row.attr("keys")()) {
    names->push_back(str_to_utf8(key));
    // Values are fetched by name and not by position, so two columns with the same name would both
    // receive whatever the host row returns for that name.
    values.push_back(SqlValue::from_value(from_python(row[key]), ++i));
  }
  return Row(std::move(names), std::move(values));
}

// Copies every row up front in iteration order, so a generator works as well as a list and is
// consumed exactly once.
std::vector<Row> core_rows(py::handle rows) {
  std::vector<Row> out;
  for (py::handle row : py::iter(rows)) out.push_back(core_row(row));
  return out;
}

py::dict row_dict(const Row& row) {
  py::dict out;
  // Insertion order gives the dict its column order. If a name occurs twice, the key keeps its
  // first place and takes the later value.
  for (std::size_t i = 0; i < row.size(); ++i) out[utf8_to_str(row.keys()[i])] = to_python(row[i].to_value());
  return out;
}

// Each item is checked on its own by text_arg, and the name passed in describes a single item
// ("node id"), since it is meant for the message about that item.
std::vector<std::string> texts(const char* name, py::handle items) {
  std::vector<std::string> out;
  for (py::handle item : py::iter(items)) out.push_back(text_arg(name, item));
  return out;
}

// Goes through a vector so that every item has been read and checked before the set is built. The
// order in which the caller listed the ids is not kept for the callee.
kg::IdSet id_set(const char* name, py::handle items) {
  std::vector<std::string> all = texts(name, items);
  return kg::IdSet(all.begin(), all.end());
}

py::list text_list(const std::vector<std::string>& items) {
  py::list out;
  for (const std::string& s : items) out.append(utf8_to_str(s));
  return out;
}

// Only the node ids present in the map become keys, so a caller should not count on finding an
// entry for each id it asked about.
py::dict values_dict(const kg::NodeValues& values) {
  py::dict out;
  for (const auto& [node_id, list] : values) out[utf8_to_str(node_id)] = text_list(list);
  return out;
}

void bind(py::module_& root) {
  auto mod = submodule(root, "knowledge_graph");
  mod.def(
      "_trust_profiles",
      [](py::handle connection, py::handle node_rows, py::handle at, py::handle include_history, py::handle ns,
         py::handle scope) {
        // The rows are copied before the connection is borrowed. Reading them can run Python code
        // and raise, and this way such a failure comes before any work on the database handle.
        std::vector<Row> rows = core_rows(node_rows);
        vesk::sqlite::Connection db = borrow_host_connection(connection);
        kg::TrustProfiles profiles = kg::_trust_profiles(db, rows, optional_text("at", at), flag(include_history),
                                                         optional_text("namespace", ns),
                                                         optional_text("scope", scope));
        py::dict out;
        // A Python dict remembers insertion order, so the order promised in the docstring rests on
        // the order in which the profiles are iterated here.
        for (const auto& [node_id, profile] : profiles) out[utf8_to_str(node_id)] = to_python(profile);
        return out;
      },
      py::arg("connection"), py::arg("node_rows"), py::kw_only(), py::arg("at"), py::arg("include_history"),
      py::arg("namespace") = py::none(), py::arg("scope") = py::none(),
      "Node id to trust profile for every distinct node row, in first-occurrence order.");
  mod.def(
      "_node_payload",
      [](py::handle row, py::handle agents, py::handle sources, py::handle trust) {
        // Needs no connection: the agents, sources and trust profile are supplied by the caller,
        // in the shapes that _node_episode_facets and _trust_profiles return for one node.
        return to_python(kg::_node_payload(core_row(row), texts("agents", agents), texts("sources", sources),
                                           from_python(trust)));
      },
      py::arg("row"), py::arg("agents"), py::arg("sources"), py::arg("trust"));
  // A pure mapping from one row to one Python value, like the two episode mappings below. It
  // touches no connection, so it can be called after the rows have been fetched.
  mod.def(
      "_edge_payload", [](py::handle row) { return to_python(kg::_edge_payload(core_row(row))); }, py::arg("row"));
  mod.def(
      "_episode_node_payload", [](py::handle row) { return to_python(kg::_episode_node_payload(core_row(row))); },
      py::arg("row"));
  mod.def(
      "_episode_payload", [](py::handle row) { return to_python(kg::_episode_payload(core_row(row))); },
      py::arg("row"));
  mod.def(
      "_graph_episode_rows",
      [](py::handle connection, py::handle node_ids, py::handle edge_ids, py::handle seed_episode_ids, py::handle ns,
         py::handle scope, py::handle agent_id, py::handle at, py::handle include_history, py::handle limit) {
        // The three id groups stay separate sets because the callee treats seeds differently from
        // ids reached through links. The differing names let an error say which group held the bad
        // id.
        kg::IdSet nodes = id_set("node id", node_ids), edges = id_set("edge id", edge_ids),
                  seeds = id_set("episode id", seed_episode_ids);
        vesk::sqlite::Connection db = borrow_host_connection(connection);
        py::list out;
        // The returned rows live until the loop ends, and each is turned into a dict while the
        // borrowed connection is still in scope. The limit is passed on as int64_of reads it, with
        // no clamping at this level.
        for (const Row& row : kg::_graph_episode_rows(db, nodes, edges, seeds, optional_text("namespace", ns),
                                                      optional_text("scope", scope),
                                                      optional_text("agent_id", agent_id), optional_text("at", at),
                                                      flag(include_history), int64_of(limit))) {
          out.append(row_dict(row));
        }
        return out;
      },
      py::arg("connection"), py::arg("node_ids"), py::arg("edge_ids"), py::arg("seed_episode_ids"), py::kw_only(),
      py::arg("namespace"), py::arg("scope"), py::arg("agent_id"), py::arg("at"), py::arg("include_history"),
      py::arg("limit"), "Episode rows (dicts) of the seeds and of the nodes' and edges' links, seeds first.");
  mod.def(
      "_episode_provenance_edges",
      [](py::handle connection, py::handle episode_rows, py::handle node_ids) {
        // Takes the episode rows in the dict form _graph_episode_rows hands back, so that result
        // can be passed straight in. Both inputs are converted before the connection is borrowed.
        std::vector<Row> rows = core_rows(episode_rows);
        kg::IdSet nodes = id_set("node id", node_ids);
        vesk::sqlite::Connection db = borrow_host_connection(connection);
        py::list out;
        // Edges are appended in the order the callee yields them, with no sorting or removal of
        // duplicates here.
        for (const auto& edge : kg::_episode_provenance_edges(db, rows, nodes)) out.append(to_python(edge));
        return out;
      },
      py::arg("connection"), py::arg("episode_rows"), py::arg("node_ids"));
  mod.def(
      "_node_episode_facets",
      [](py::handle connection, py::handle node_ids, py::handle ns, py::handle scope, py::handle agent_id,
         py::handle at, py::handle include_history) {
        kg::IdSet nodes = id_set("node id", node_ids);
        vesk::sqlite::Connection db = borrow_host_connection(connection);
        // One call yields both maps, so agents and sources are computed under the same namespace,
        // scope, agent and time filters.
        auto [agents, sources] = kg::_node_episode_facets(db, nodes, optional_text("namespace", ns),
                                                          optional_text("scope", scope),
                                                          optional_text("agent_id", agent_id),
                                                          optional_text("at", at), flag(include_history));
        // The tuple order is part of the contract: agents first, then sources, matching the order
        // in which _node_payload takes them.
        return py::make_tuple(values_dict(agents), values_dict(sources));
      },
      py::arg("connection"), py::arg("node_ids"), py::kw_only(), py::arg("namespace"), py::arg("scope"),
      py::arg("agent_id"), py::arg("at"), py::arg("include_history"),
      "(agents_by_node, sources_by_node) of the nodes' visible episodes, each list sorted.");
  mod.def(
      "_graph_stats",
      [](py::handle connection, py::handle include_history) {
        // The Connection object is local to the call, as in the other functions here, so nothing
        // keeps hold of the host's handle after the return.
        vesk::sqlite::Connection db = borrow_host_connection(connection);
        return to_python(kg::_graph_stats(db, flag(include_history)));
      },
      py::arg("connection"), py::arg("include_history"));
}

}  // namespace

// Runs this unit's own bind. It adds to the knowledge_graph module and replaces nothing there as
// long as the names stay distinct between units.
VESK_BINDING("knowledge_graph", bind);

}  // namespace vesk::binding::knowledge_graph_read
