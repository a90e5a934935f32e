// The page of one knowledge node or evidence episode: the one-hop graph
// query around it, its record, its episodes, its edges and neighbours, and
// a small page for reading.
#include <algorithm>
#include <set>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/knowledge_graph/read_internal.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/ordered_map.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::knowledge_graph {
namespace {

namespace text = vesk::py;

constexpr std::int64_t kPageLimit = 120;
constexpr std::int64_t kPageHops = 1;

// A column's text, null read as the empty text.
std::string text_or_empty(const SqlValue& v) { return v.is_null() ? std::string() : read_detail::text_of(v); }

std::string entry_text(const Value& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : _text_form(*it);
}

// The neighbourhood of the id: the graph query with the id as root. The
// page shows only its nodes and edges, so the statistics are not counted.
Value neighbourhood(Connection& db, std::string_view node_id, bool include_history, const At& at) {
  GraphQuery q;
  q.root_id = std::string(node_id);
  q.include_history = include_history;
  q.at = at;
  q.limit = kPageLimit;
  q.hops = kPageHops;
  return _query_graph(db, q, /*with_stats=*/false);
}

struct Split {
  const Value* node = nullptr;  // the id's own entry
  std::vector<Value> outgoing, incoming, neighbors;
};

Split split_graph(const Value& graph, std::string_view node_id) {
  Split out;
  for (const Value& entry : graph["nodes"]) {
    if (entry_text(entry, "id") == node_id) {
      if (!out.node) out.node = &entry;
    } else {
      out.neighbors.push_back(entry);
    }
  }
  for (const Value& edge : graph["edges"]) {
    if (entry_text(edge, "source") == node_id) out.outgoing.push_back(edge);
    if (entry_text(edge, "target") == node_id) out.incoming.push_back(edge);
  }
  return out;
}

// The decoded record payload, or null for a missing row or text that is not
// JSON.
Value decoded_record(const sqlite::Row* row) {
  if (!row || (*row)[0].is_null()) return nullptr;
  try {
    return vesk::py::json_loads(read_detail::text_of((*row)[0]));
  } catch (const vesk::py::JSONDecodeError&) {
    return nullptr;
  }
}

Value record_of(Connection& db, const std::string& record_id) {
  const sqlite::Result r = db.execute("select payload_json from ir_records where id = ?", {record_id});
  return decoded_record(r.first());
}

Value list_of(const std::vector<Value>& items) {
  Value out = Value::array();
  for (const Value& v : items) out.push_back(v);
  return out;
}

Value text_list(const std::set<std::string>& items) {
  Value out = Value::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

Value page_mapping(const Value& graph_node, const Split& split, Value record, Value episodes, Value page) {
  vesk::py::ObjectBuilder out;
  out.set("node", graph_node);
  out.set("record", std::move(record));
  out.set("episodes", std::move(episodes));
  out.set("outgoing", list_of(split.outgoing));
  out.set("incoming", list_of(split.incoming));
  out.set("neighbors", list_of(split.neighbors));
  out.set("page", std::move(page));
  return out.take();
}

Value page_section(std::string title, std::string summary, Value facts, const Split& split, Value sources,
                   Value agents) {
  vesk::py::ObjectBuilder page;
  page.set("title", std::move(title));
  page.set("summary", std::move(summary));
  page.set("facts", std::move(facts));
  page.set("backlinks", list_of(split.incoming));
  page.set("sources", std::move(sources));
  page.set("agents", std::move(agents));
  return page.take();
}

Value episode_page(Connection& db, std::string_view node_id, bool include_history, const At& at) {
  auto [clauses, params] = _episode_filter_clauses(std::nullopt, std::nullopt, std::nullopt, at, include_history);
  clauses.emplace_back("ep.id = ?");
  params.emplace_back(std::string(node_id));
  const sqlite::Result found =
      db.execute("select ep.* from knowledge_episodes ep where " + read_detail::join_clauses(clauses, " and "), params);
  const Row* episode = found.first();
  if (!episode) throw vesk::py::KeyError(std::string(node_id));

  const Value graph = neighbourhood(db, node_id, include_history, at);
  const Split split = split_graph(graph, node_id);
  if (!split.node) throw vesk::py::KeyError(std::string(node_id));

  Value record = record_of(db, read_detail::text_of((*episode)["source_record_id"]));
  const std::string source = text::strip(text_or_empty((*episode)["source_ref"]));
  const std::string agent = text_or_empty((*episode)["agent_id"]);

  const std::string label = entry_text(*split.node, "label");
  std::string summary = label + " was recorded at " + read_detail::text_of((*episode)["recorded_at"]) +
                        " and supports " + std::to_string(split.outgoing.size()) + " knowledge nodes.";
  Value sources = Value::array(), agents = Value::array();
  if (!source.empty()) sources.push_back(source);
  if (!agent.empty()) agents.push_back(agent);
  Value episodes = Value::array();
  episodes.push_back(_episode_payload(*episode));
  Value page =
      page_section(label, std::move(summary), list_of(split.outgoing), split, std::move(sources), std::move(agents));
  return page_mapping(*split.node, split, std::move(record), std::move(episodes), std::move(page));
}

Value stored_node_page(Connection& db, const Row& row, std::string_view node_id, bool include_history, const At& at) {
  const Value graph = neighbourhood(db, node_id, include_history, at);
  const sqlite::Result record_row =
      db.execute("select payload_json from ir_records where id = ?", {std::string(node_id)});

  // The episode view without namespace, scope or agent, on the node's links.
  auto [clauses, params] = _episode_filter_clauses(std::nullopt, std::nullopt, std::nullopt, at, include_history);
  clauses.front() = "ne.node_id = ?";
  params.insert(params.begin(), std::string(node_id));
  const sqlite::Result episode_rows = db.execute(
      "select distinct ep.* from knowledge_episodes ep join knowledge_node_episodes ne on ne.episode_id = ep.id "
      "where " +
          read_detail::join_clauses(clauses, " and ") + " order by ep.recorded_at desc",
      params);

  const Split split = split_graph(graph, node_id);
  if (!split.node) throw vesk::py::KeyError(std::string(node_id));
  Value record = decoded_record(record_row.first());

  Value episodes = Value::array();
  std::set<std::string> sources, agents;
  for (const Row& ep : episode_rows.rows) {
    episodes.push_back(_episode_payload(ep));
    if (std::string s = text_or_empty(ep["source_ref"]); !s.empty()) sources.insert(std::move(s));
    if (std::string a = text_or_empty(ep["agent_id"]); !a.empty()) agents.insert(std::move(a));
  }
  Value facts = Value::array();
  for (const Value& edge : split.outgoing) {
    if (entry_text(edge, "edge_kind") == "semantic" || entry_text(edge, "predicate") == "contributed") {
      facts.push_back(edge);
    }
  }
  Value page = page_section(read_detail::text_of(row["label"]), _page_summary(row, split.outgoing, split.incoming),
                            std::move(facts), split, text_list(sources), text_list(agents));
  return page_mapping(*split.node, split, std::move(record), std::move(episodes), std::move(page));
}

}  // namespace

std::string _page_summary(const Row& row, const std::vector<Value>& outgoing, const std::vector<Value>& incoming) {
  const std::string label = read_detail::text_of(row["label"]);
  std::size_t facts = 0;
  std::vector<std::string> named;
  for (const Value& edge : outgoing) {
    if (entry_text(edge, "edge_kind") != "semantic") continue;
    if (++facts > 5) continue;
    std::string predicate = entry_text(edge, "predicate");
    if (std::find(named.begin(), named.end(), predicate) == named.end()) named.push_back(std::move(predicate));
  }
  if (facts > 0) {
    return label + " has " + std::to_string(facts) + " current outgoing facts (" + text::join(", ", named) + ") and " +
           std::to_string(incoming.size()) + " backlinks.";
  }
  return label + " has " + std::to_string(outgoing.size()) + " outgoing links and " + std::to_string(incoming.size()) +
         " backlinks in the VESK knowledge graph.";
}

Value node_detail(Connection& db, std::string_view node_id, bool include_history, const At& at) {
  const sqlite::Result found = db.execute("select * from knowledge_nodes where id = ?", {std::string(node_id)});
  if (const Row* row = found.first()) return stored_node_page(db, *row, node_id, include_history, at);
  return episode_page(db, node_id, include_history, at);
}

}  // namespace vesk::knowledge_graph
