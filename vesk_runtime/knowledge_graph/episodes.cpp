// The evidence episodes shown beside a subgraph, the provenance edges
// computed from their links to the subgraph's nodes, and each node's
// episode agents and sources. One statement per call, none for empty input.
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/knowledge_graph/read_internal.hpp"
#include "vesk_runtime/py/crypto.hpp"

namespace vesk::knowledge_graph {
namespace {

using namespace read_detail;
using vesk::py::ObjectBuilder;

}  // namespace

// The id is a pure function of its three texts, so the same link gets the same id on every call.
// U+001F keeps the parts apart: episode "a" with predicate "bc" hashes differently from "ab" with
// "c". Because the predicate is hashed too, a link whose episode turns from unverified to
// independent gets a new edge id.
std::string _provenance_edge_id(const std::string& episode_id, std::string_view predicate, const std::string& node_id) {
  std::string material = episode_id;
  material += '\x1f';
  material += predicate;
  material += '\x1f';
  material += node_id;
  return "kgep:" + vesk::py::sha256_hex(material).substr(0, 24);
}

// Builds up to three conditions, joined by "or", so an episode related through a seed id, a node
// link or an edge link comes back as one row. The exists subqueries test links without joining
// them, which is why an episode linked to five of the nodes is not repeated five times.
std::vector<Row> _graph_episode_rows(Connection& db, const IdSet& node_ids, const IdSet& edge_ids,
                                     const IdSet& seed_episode_ids, const At& ns, const At& scope,
                                     const At& agent_id, const At& at, bool include_history, std::int64_t limit) {
  // Values are matched to placeholders by position, so they must be added in the order the
  // statement's text uses them: seeds, nodes, edges, filters, the seeds again for the sort, then
  // the limit.
  Params params;
  std::vector<std::string> related;
  if (!seed_episode_ids.empty()) related.push_back("ep.id in " + bind_ids(seed_episode_ids, params));
  if (!node_ids.empty()) {
    related.push_back(
        "exists (select 1 from knowledge_node_episodes ne where ne.episode_id = ep.id and ne.node_id in " +
        bind_ids(node_ids, params) + ")");
  }
  if (!edge_ids.empty()) {
    related.push_back(
        "exists (select 1 from knowledge_edge_episodes ee where ee.episode_id = ep.id and ee.edge_id in " +
        bind_ids(edge_ids, params) + ")");
  }
  // With all three id sets empty there is nothing to relate to, and the parentheses in the
  // statement would be left empty.
  if (related.empty()) return {};
  auto [filters, filter_params] = _episode_filter_clauses(ns, scope, agent_id, at, include_history);
  params.insert(params.end(), filter_params.begin(), filter_params.end());
  // Seeds that pass the filters come first.
  std::string seeds_first;
  // The sort has placeholders of its own, so the seed ids are bound a second time. Sorting seeds
  // ahead keeps the limit from cutting them in favour of newer episodes: with limit 3, one old
  // seed and five newer related episodes, the result is the seed and the two newest.
  if (!seed_episode_ids.empty()) seeds_first = "case when ep.id in " + bind_ids(seed_episode_ids, params) + " then 0 else 1 end, ";
  params.emplace_back(limit);
  // The parentheses make the filters apply to every alternative, since "and" binds tighter than
  // "or". The final sort by id settles ties in recorded_at, so the limit cuts at the same place
  // each time.
  return fetch_all(db,
                   "select ep.* from knowledge_episodes ep where (" + join_clauses(related, " or ") + ") and " +
                       join_clauses(filters) + " order by " + seeds_first + "ep.recorded_at desc, ep.id limit ?",
                   params);
}

// Gives one edge per pair of episode and node, pointing from the episode to the node, however many
// records wrote that link. The edges are built in memory from the link rows and the given episode
// rows; nothing is written.
std::vector<Value> _episode_provenance_edges(Connection& db, const std::vector<Row>& episode_rows,
                                             const IdSet& node_ids) {
  std::vector<Value> edges;
  if (episode_rows.empty() || node_ids.empty()) return edges;
  // Holds pointers into episode_rows, so no row is copied; they are used only within this call.
  std::unordered_map<std::string, const Row*> episode_by_id;
  IdSet episode_ids;
  for (const Row& row : episode_rows) {
    std::string id = text_of(row["id"]);
    episode_ids.insert(id);
    episode_by_id[std::move(id)] = &row;
  }
  Params params;
  std::string sql = "select distinct ne.episode_id, ne.node_id, ne.source_record_id from knowledge_node_episodes ne "
                    "where ne.episode_id in " +
                    bind_ids(episode_ids, params);
  sql += " and ne.node_id in " + bind_ids(node_ids, params) + " order by ne.episode_id, ne.node_id";
  // (episode id, node id) in ascending order, to the records that linked them.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> contributors_by_link;
  // Rows that differ only in their source record fall into one set: links of the same pair written
  // by r2 and r1 become a single edge listing r1, r2.
  db.each(sql, params, [&](Row& link) {
    contributors_by_link[{text_of(link["episode_id"]), text_of(link["node_id"])}].insert(
        text_of(link["source_record_id"]));
  });

  edges.reserve(contributors_by_link.size());
  for (const auto& [link, contributors] : contributors_by_link) {
    const auto& [episode_id, node_id] = link;
    // The lookup finds its row because the query admits only episode ids taken from this same map.
    const Row& episode = *episode_by_id.at(episode_id);
    const bool independent = _episode_is_independent(episode);
    // Independence decides the predicate and the kind together, and through the predicate the edge
    // id as well.
    const std::string_view predicate = independent ? "supports" : "unverified_by";
    const std::string_view kind = independent ? "provenance" : "epistemic";
    const std::string recorded_at = text_of(episode["recorded_at"]);
    const std::string source_record_id = text_of(episode["source_record_id"]);
    ObjectBuilder edge;
    edge.set("id", _provenance_edge_id(episode_id, predicate, node_id));
    edge.set("source", episode_id);
    edge.set("target", node_id);
    edge.set("predicate", std::string(predicate));
    edge.set("edge_kind", std::string(kind));
    edge.set("semantic_family", std::string(kind));
    edge.set("epistemic_basis", "explicit");
    edge.set("namespace", text_of(episode["ns"]));
    edge.set("scope", text_of(episode["scope"]));
    edge.set("status", text_of(episode["status"]));
    edge.set("confidence", 1.0);
    // An episode without a validity time counts as valid from when it was recorded.
    edge.set("valid_from", empty_column(episode["valid_at"]) ? episode["recorded_at"].to_value()
                                                             : episode["valid_at"].to_value());
    edge.set("valid_to", episode["expired_at"].to_value());
    edge.set("created_at", recorded_at);
    // Expiry is the one later change reflected here; an episode that has not expired shows its
    // recording time.
    edge.set("updated_at", empty_column(episode["expired_at"]) ? recorded_at : text_of(episode["expired_at"]));
    edge.set("expired_at", episode["expired_at"].to_value());
    edge.set("agent_id", episode["agent_id"].to_value());
    edge.set("source_record_id", source_record_id);
    ObjectBuilder properties;
    properties.set("projection", "episode_provenance");
    // This is the record the episode itself came from, whereas contributing_record_ids names the
    // records that wrote the links; the two may differ.
    properties.set("episode_source_record_id", source_record_id);
    Value ids = Value::array();
    for (const std::string& id : contributors) ids.push_back(id);
    properties.set("contributing_record_ids", std::move(ids));
    properties.set("independent_evidence", independent);
    edge.set("properties", properties.take());
    edges.push_back(edge.take());
  }
  return edges;
}

// Returns the agents first and the sources second, each keyed by node id. A node without a usable
// value has no entry at all, rather than an empty list.
std::pair<NodeValues, NodeValues> _node_episode_facets(Connection& db, const IdSet& node_ids, const At& ns,
                                                       const At& scope, const At& agent_id, const At& at,
                                                       bool include_history) {
  if (node_ids.empty()) return {};
  // The episode filter, with the node condition in the place of its "1=1".
  auto [clauses, filter_params] = _episode_filter_clauses(ns, scope, agent_id, at, include_history);
  Params params;
  // The node condition comes first in the where clause, so its ids are bound before the filter's
  // values.
  clauses.front() = "ne.node_id in " + bind_ids(node_ids, params);
  params.insert(params.end(), filter_params.begin(), filter_params.end());
  vesk::py::OrderedMap<std::set<std::string>> agents, sources;
  db.each(
      "select distinct ne.node_id, ep.agent_id, ep.source_ref from knowledge_node_episodes ne join "
      "knowledge_episodes ep on ep.id = ne.episode_id where " +
          join_clauses(clauses),
      params, [&](Row& row) {
        const std::string node_id = text_of(row["node_id"]);
        // The entry is made only after the value passes the test, which keeps nodes with no agent
        // out of the map.
        if (vesk::py::truthy(row["agent_id"].to_value())) agents.get_or_insert(node_id).insert(text_of(row["agent_id"]));
        if (vesk::py::truthy(row["source_ref"].to_value())) {
          sources.get_or_insert(node_id).insert(text_of(row["source_ref"]));
        }
      });
  // The sets are already distinct and ascending, so copying them gives sorted lists: agents b, a,
  // b become a, b.
  auto sorted_lists = [](const vesk::py::OrderedMap<std::set<std::string>>& sets) {
    NodeValues out;
    for (const auto& [node_id, values] : sets) out.set(node_id, std::vector<std::string>(values.begin(), values.end()));
    return out;
  };
  return {sorted_lists(agents), sorted_lists(sources)};
}

}  // namespace vesk::knowledge_graph
