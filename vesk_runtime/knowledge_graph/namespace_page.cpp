// The whole-namespace listing of the graph, a page at a time: one ordered
// listing of the namespace's stored nodes and evidence episodes (current
// view), its counts, and for one page the node mappings, the edges that reach
// the page and the words behind its episodes.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/knowledge_graph/read_internal.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::knowledge_graph {
namespace {

using namespace read_detail;
namespace text = vesk::py;

constexpr std::int64_t kMaxPage = 1000;

// The order in which kinds are listed: what the memories say before where
// they came from. Kinds not named here come last, by name.
constexpr const char* kKindOrder[] = {"claim",  "event",    "relation", "state",      "entity", "episode",
                                      "source", "evidence", "value",    "provenance", "agent"};
constexpr std::int64_t kEpisodeRank = 5;

std::string kind_rank_sql(const char* column) {
  std::string out = "case lower(" + std::string(column) + ")";
  std::int64_t rank = 0;
  for (const char* kind : kKindOrder) out += " when '" + std::string(kind) + "' then " + std::to_string(rank++);
  return out + " else " + std::to_string(rank) + " end";
}

// What the dashboard shows of a node on alias n, as one text: a claim's
// words (its object, its subject's name and a predicate other than
// "content"), a source's words, a value's reference, the words an evidence
// span points at, a provenance's activity and agent, and every other node's
// label. Ids, keys and bookkeeping fields are not part of it.
const char* const kShownNodeText =
    "(case when not json_valid(n.properties_json) then n.label "
    "when lower(n.kind) = 'claim' then coalesce(json_extract(n.properties_json, '$.attrs.object'), "
    "json_extract(n.properties_json, '$.facets.what'), n.label) || ' ' || coalesce((select s.label from "
    "knowledge_nodes s where s.id = json_extract(n.properties_json, '$.attrs.subject')), '') || ' ' || "
    "coalesce(nullif(json_extract(n.properties_json, '$.attrs.predicate'), 'content'), '') "
    "when lower(n.kind) = 'source' then coalesce(nullif(json_extract(n.properties_json, '$.content_preview'), ''), "
    "n.label) "
    "when lower(n.kind) = 'value' then coalesce(nullif(json_extract(n.properties_json, '$.reference'), ''), n.label) "
    "when lower(n.kind) = 'evidence' then coalesce((select substr(json_extract(r.properties_json, "
    "'$.content_preview'), json_extract(n.properties_json, '$.attrs.start') + 1, json_extract(n.properties_json, "
    "'$.attrs.end') - json_extract(n.properties_json, '$.attrs.start')) from knowledge_nodes r where r.id = "
    "json_extract(n.properties_json, '$.attrs.raw_id') and json_valid(r.properties_json)), n.label) "
    "when lower(n.kind) = 'provenance' then coalesce(replace(json_extract(n.properties_json, '$.attrs.activity'), "
    "'_', ' ') || coalesce(' by ' || json_extract(n.properties_json, '$.attrs.agent'), ''), n.label) "
    "else n.label end)";

// The words of the memory behind an episode on alias ep: its source's words.
const char* const kShownEpisodeText =
    "coalesce((select json_extract(s.properties_json, '$.content_preview') from knowledge_nodes s where s.id = "
    "ep.source_record_id and json_valid(s.properties_json)), '')";

// The memory a node on alias n belongs to: the one episode it is linked to;
// null for a node of several memories or of none, and for a person, place
// or agent, which memories name rather than carry.
const char* const kNodeMemory =
    "(case when lower(n.kind) in ('entity', 'agent') then null else (select case when count(distinct ne.episode_id) = 1 "
    "then min(ne.episode_id) end from knowledge_node_episodes ne where ne.node_id = n.id) end)";

// The SQL function that folds the case of a text as the search text is
// folded (every alphabet, full mappings): SQLite's own lower() folds only
// ASCII, so "Émile" would never find "émile" or itself.
constexpr const char* kFold = "vesk_casefold";

void fold_sql(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view in(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  std::string out;
  try {
    out = text::casefold(in);
  } catch (...) {
    out.assign(in);  // bytes that are not UTF-8 are compared as they are
  }
  sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// Registers the fold on the connection once (a connection that has it
// prepares the probe).
void ensure_fold(Connection& db) {
  sqlite3* handle = db.handle();
  sqlite3_stmt* probe = nullptr;
  const std::string sql = "select " + std::string(kFold) + "('')";
  const int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &probe, nullptr);
  sqlite3_finalize(probe);
  if (rc == SQLITE_OK) return;
  sqlite3_create_function_v2(handle, kFold, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             fold_sql, nullptr, nullptr, nullptr);
}

// The listing's clauses, each with its own parameters appended where it is
// used (a clause used twice in one statement binds its values twice). A
// search text is looked for in what the dashboard shows (the text as it is:
// "%", "_" and "\" are no wildcards), and the listing then holds each
// memory once: the matching nodes of one memory (its claim, episode, source,
// value, evidence) are one entry, the one listed first, which counts them
// in "matches".
struct Listing {
  const NamespacePageQuery& q;
  std::string text;  // the trimmed search text, "" for none

  // Conditions on alias n: the namespace, scope, current view and text.
  std::string node_where(Params& params) const {
    std::vector<std::string> clauses{"n.ns = ?"};
    params.emplace_back(*q.namespace_);
    if (has_text(q.scope)) {
      clauses.emplace_back("n.scope = ?");
      params.emplace_back(*q.scope);
    }
    for (std::string& c : _node_time_clauses(params, std::nullopt, false)) clauses.push_back(std::move(c));
    if (!text.empty()) {
      clauses.push_back("instr(" + std::string(kFold) + "(" + std::string(kShownNodeText) + "), ?) > 0");
      params.emplace_back(text::casefold(text));
    }
    return join_clauses(clauses);
  }

  // Conditions on alias ep: the episode filter of the namespace and scope
  // in the current view, and the text in the words of its memory.
  std::string episode_where(Params& params) const {
    auto [clauses, filter_params] = _episode_filter_clauses(q.namespace_, q.scope, std::nullopt, std::nullopt, false);
    params.insert(params.end(), filter_params.begin(), filter_params.end());
    if (!text.empty()) {
      clauses.push_back("instr(" + std::string(kFold) + "(" + std::string(kShownEpisodeText) + "), ?) > 0");
      params.emplace_back(text::casefold(text));
    }
    return join_clauses(clauses);
  }

  // The ids of the listed nodes and of the listed episodes.
  std::string node_ids(Params& params) const {
    if (!text.empty()) return "select id from (" + rows(params) + ") where is_episode = 0";
    return "select n.id from knowledge_nodes n where " + node_where(params);
  }
  std::string episode_ids(Params& params) const {
    if (!text.empty()) return "select id from (" + rows(params) + ") where is_episode = 1";
    return "select ep.id from knowledge_episodes ep where " + episode_where(params);
  }

  // id, is_episode, kind, rank, weight, at, matches: one row per listed
  // entry (with a search text, one per memory).
  std::string rows(Params& params) const {
    const std::string memory = text.empty() ? "null" : kNodeMemory;
    const std::string all =
        "select n.id as id, 0 as is_episode, n.kind as kind, " + kind_rank_sql("n.kind") +
        " as rank, (select count(*) from knowledge_edges e where e.src_id = n.id or e.dst_id = n.id) as weight, "
        "'' as at, " + memory + " as memory from knowledge_nodes n where " +
        node_where(params) + " union all select ep.id, 1, 'episode', " + std::to_string(kEpisodeRank) +
        ", 0, ep.recorded_at, ep.id from knowledge_episodes ep where " + episode_where(params);
    if (text.empty()) return "select id, is_episode, kind, rank, weight, at, 1 as matches from (" + all + ")";
    return "select id, is_episode, kind, rank, weight, at, matches from (select r.*, row_number() over (partition by "
           "coalesce(r.memory, r.id) order by r.rank, r.weight desc, r.at desc, r.id) as nth, count(*) over "
           "(partition by coalesce(r.memory, r.id)) as matches from (" +
           all + ") r) where nth = 1";
  }
};

std::int64_t count_of(Connection& db, const std::string& sql, const Params& params) {
  const sqlite::Result r = db.execute(sql, params);
  return r.first() ? (*r.first())[0].as_int() : 0;
}

std::string value_text(const Value& v) { return v.is_string() ? v.get<std::string>() : _text_form(v); }

// The entries of `from` under `keys` that it has, in the order of `keys`.
Value picked(const Value& from, std::initializer_list<const char*> keys) {
  vesk::py::ObjectBuilder out;
  if (!from.is_object()) return out.take();
  for (const char* key : keys) {
    auto it = from.find(key);
    if (it != from.end()) out.set(key, *it);
  }
  return out.take();
}

// A node as the dashboard draws and lists it: what it is, where it is
// stored, when, and the properties its words are read from. The rest (its
// agents, sources, trust and whole record) is read when it is opened.
Value shown_node(const Value& node) {
  static const Value kEmpty = Value::object();
  auto member = [](const Value& v, const char* key) -> const Value& {
    if (!v.is_object()) return kEmpty;
    auto it = v.find(key);
    return it == v.end() ? kEmpty : *it;
  };
  Value out = picked(node, {"id", "kind", "label", "namespace", "scope", "status", "valid_from", "created_at"});
  out["facets"] = picked(member(node, "facets"), {"what", "when"});
  const Value& properties = member(node, "properties");
  Value shown = picked(properties, {"source_record_id", "content_preview", "reference"});
  const Value& attrs = member(properties, "attrs");
  if (attrs.is_object() && !attrs.empty())
    shown["attrs"] = picked(attrs, {"object", "predicate", "subject", "raw_id", "start", "end", "activity", "agent"});
  out["properties"] = std::move(shown);
  return out;
}

// An edge as the dashboard draws and lists it.
Value shown_edge(const Value& edge) { return picked(edge, {"id", "source", "target", "predicate", "edge_kind"}); }

}  // namespace

Value namespace_page(Connection& db, const NamespacePageQuery& q) {
  const std::int64_t limit = std::max<std::int64_t>(1, std::min(q.limit, kMaxPage));
  const std::int64_t offset = std::max<std::int64_t>(0, q.offset);
  const Listing listing{q, q.query ? text::strip(*q.query) : std::string()};
  if (!listing.text.empty()) ensure_fold(db);

  // ---- the counts of the whole listing
  std::map<std::string, std::int64_t> kinds;
  std::int64_t total_nodes = 0, total_matches = 0;
  {
    Params params;
    db.each("select lower(kind), count(*), sum(matches) from (" + listing.rows(params) + ") group by lower(kind)",
            params, [&](Row& row) {
              const std::int64_t n = row[1].as_int();
              kinds[text_of(row[0])] += n;
              total_nodes += n;
              total_matches += row[2].as_int();
            });
  }
  std::int64_t total_edges = 0;
  {
    Params params;
    std::vector<std::string> clauses{"e.src_id in (" + listing.node_ids(params) + ")"};
    clauses.push_back("e.dst_id in (" + listing.node_ids(params) + ")");
    clauses.emplace_back("e.ns = ?");
    params.emplace_back(*q.namespace_);
    for (std::string& c : _edge_time_clauses(params, std::nullopt, false)) clauses.push_back(std::move(c));
    total_edges += count_of(db, "select count(*) from knowledge_edges e where " + join_clauses(clauses), params);
    Params links;
    const std::string episodes = listing.episode_ids(links);
    const std::string nodes = listing.node_ids(links);
    total_edges += count_of(db,
                            "select count(*) from (select distinct ne.episode_id, ne.node_id from "
                            "knowledge_node_episodes ne where ne.episode_id in (" +
                                episodes + ") and ne.node_id in (" + nodes + "))",
                            links);
  }

  // ---- the page's entries, in listing order
  std::vector<std::pair<std::string, bool>> entries;
  std::unordered_map<std::string, std::int64_t> matches_of;
  // The nodes and episodes listed up to the end of the page: an edge is
  // sent with the page that lists the later of its two ends, so that the
  // pages carry each edge once and only edges that can be drawn.
  IdSet before_nodes, before_episodes;
  {
    Params params;
    const std::string sql = "select id, is_episode, matches from (" + listing.rows(params) +
                            ") order by rank, weight desc, at desc, id limit ?";
    params.emplace_back(offset + limit);
    std::int64_t at = 0;
    db.each(sql, params, [&](Row& row) {
      const bool episode = row[1].as_int() != 0;
      std::string id = text_of(row[0]);
      (episode ? before_episodes : before_nodes).insert(id);
      if (at++ < offset) return;
      matches_of[id] = row[2].as_int();
      entries.emplace_back(std::move(id), episode);
    });
  }
  IdSet page_nodes, page_episodes;
  for (const auto& [id, episode] : entries) (episode ? page_episodes : page_nodes).insert(id);

  std::unordered_map<std::string, Row> node_row_by_id, episode_row_by_id;
  if (!page_nodes.empty()) {
    Params params;
    const std::string sql = "select n.* from knowledge_nodes n where n.id in " + bind_ids(page_nodes, params);
    db.each(sql, params, [&](Row& row) { node_row_by_id.emplace(text_of(row["id"]), row); });
  }
  if (!page_episodes.empty()) {
    Params params;
    const std::string sql = "select ep.* from knowledge_episodes ep where ep.id in " + bind_ids(page_episodes, params);
    db.each(sql, params, [&](Row& row) { episode_row_by_id.emplace(text_of(row["id"]), row); });
  }

  // ---- stored edges of the listing with an end on the page
  std::vector<Value> edges;
  if (!page_nodes.empty()) {
    Params params;
    std::vector<std::string> clauses;
    std::string ends = "(e.src_id in " + bind_ids(page_nodes, params);
    ends += " or e.dst_id in " + bind_ids(page_nodes, params) + ")";
    clauses.push_back(std::move(ends));
    clauses.push_back("e.src_id in " + bind_ids(before_nodes, params));
    clauses.push_back("e.dst_id in " + bind_ids(before_nodes, params));
    clauses.emplace_back("e.ns = ?");
    params.emplace_back(*q.namespace_);
    for (std::string& c : _edge_time_clauses(params, std::nullopt, false)) clauses.push_back(std::move(c));
    db.each("select e.* from knowledge_edges e where " + join_clauses(clauses) + " order by e.confidence desc, e.id",
            params, [&](Row& row) { edges.push_back(_edge_payload(row)); });
  }

  // ---- provenance edges between the page and the listing: the page's
  // episodes with the listed nodes they are linked to, and the listed
  // episodes linked to the page's nodes.
  {
    std::vector<Row> episode_rows;
    for (const auto& [id, row] : episode_row_by_id) episode_rows.push_back(row);
    IdSet linked_nodes = page_nodes;
    if (!page_episodes.empty()) {
      Params params;
      std::string sql = "select distinct ne.node_id from knowledge_node_episodes ne where ne.episode_id in " +
                        bind_ids(page_episodes, params);
      sql += " and ne.node_id in " + bind_ids(before_nodes, params);
      db.each(sql, params, [&](Row& row) { linked_nodes.insert(text_of(row[0])); });
    }
    if (!page_nodes.empty()) {
      Params params;
      std::string sql = "select ep.* from knowledge_episodes ep where ep.id in (select ne.episode_id from "
                        "knowledge_node_episodes ne where ne.node_id in " +
                        bind_ids(page_nodes, params) + ") and ep.id in " + bind_ids(before_episodes, params);
      db.each(sql, params, [&](Row& row) {
        if (!page_episodes.contains(text_of(row["id"]))) episode_rows.push_back(row);
      });
    }
    for (Value& edge : _episode_provenance_edges(db, episode_rows, linked_nodes)) {
      if (page_episodes.contains(value_text(edge["source"])) || page_nodes.contains(value_text(edge["target"])))
        edges.push_back(std::move(edge));
    }
  }

  // ---- payloads, in listing order, with the degree of the returned edges
  // (The page carries no agents, sources or trust: a node's details are
  // read when it is opened.)
  static const Value kNoTrust =
      Value::object({{"epistemic_basis", nullptr}, {"trust_state", nullptr}, {"assertable", nullptr}});
  std::unordered_map<std::string, std::int64_t> degree;
  for (const Value& edge : edges) {
    ++degree[value_text(edge["source"])];
    ++degree[value_text(edge["target"])];
  }
  static const std::vector<std::string> kNone;
  Value nodes = Value::array();
  IdSet source_ids;
  for (const auto& [id, episode] : entries) {
    Value node;
    if (episode) {
      auto it = episode_row_by_id.find(id);
      if (it == episode_row_by_id.end()) continue;
      node = _episode_node_payload(it->second);
      source_ids.insert(text_of(it->second["source_record_id"]));
    } else {
      auto it = node_row_by_id.find(id);
      if (it == node_row_by_id.end()) continue;
      node = _node_payload(it->second, kNone, kNone, kNoTrust);
    }
    node = shown_node(node);
    auto d = degree.find(id);
    node["degree"] = d == degree.end() ? std::int64_t{0} : d->second;
    if (!listing.text.empty()) node["matches"] = matches_of[id];
    nodes.push_back(std::move(node));
  }

  // ---- the words behind the page's episodes: their source nodes' previews
  vesk::py::ObjectBuilder source_texts;
  if (!source_ids.empty()) {
    Params params;
    const std::string sql =
        "select id, properties_json from knowledge_nodes where id in " + bind_ids(source_ids, params);
    db.each(sql, params, [&](Row& row) {
      if (empty_column(row[1])) return;
      const Value properties = text::json_loads(text_of(row[1]));
      auto preview = properties.is_object() ? properties.find("content_preview") : properties.end();
      if (properties.is_object() && preview != properties.end() && preview->is_string() &&
          !text::strip(preview->get<std::string>()).empty())
        source_texts.set(text_of(row[0]), *preview);
    });
  }

  // ---- an agent's links: the agent that wrote the memories is linked to
  // nearly every node, and those links would be most of a page's bytes. They
  // are sent as lists of the nodes at their other end, one list per agent,
  // direction, predicate and edge kind, instead of as edges.
  IdSet agents;
  {
    IdSet ends;
    for (const Value& e : edges) {
      ends.insert(value_text(e["source"]));
      ends.insert(value_text(e["target"]));
    }
    if (!ends.empty()) {
      Params params;
      const std::string sql =
          "select id from knowledge_nodes where lower(kind) = 'agent' and id in " + bind_ids(ends, params);
      db.each(sql, params, [&](Row& row) { agents.insert(text_of(row[0])); });
    }
  }
  std::vector<Value> agent_links;
  if (!agents.empty()) {
    std::map<std::tuple<std::string, bool, std::string, std::string>, std::vector<std::string>> grouped;
    std::vector<Value> kept;
    for (Value& e : edges) {
      const std::string source = value_text(e["source"]), target = value_text(e["target"]);
      const bool from_agent = agents.contains(source);
      if (!from_agent && !agents.contains(target)) {
        kept.push_back(std::move(e));
        continue;
      }
      grouped[{from_agent ? source : target, from_agent, value_text(e["predicate"]), value_text(e["edge_kind"])}]
          .push_back(from_agent ? target : source);
    }
    edges = std::move(kept);
    for (auto& [key, others] : grouped) {
      const auto& [agent, from_agent, predicate, edge_kind] = key;
      vesk::py::ObjectBuilder group;
      group.set(from_agent ? "source" : "target", agent);
      group.set("predicate", predicate);
      group.set("edge_kind", edge_kind);
      Value list = Value::array();
      for (std::string& id : others) list.push_back(std::move(id));
      group.set(from_agent ? "targets" : "sources", std::move(list));
      agent_links.push_back(group.take());
    }
  }

  vesk::py::ObjectBuilder kind_counts;
  for (const auto& [kind, n] : kinds) kind_counts.set(kind, n);
  vesk::py::ObjectBuilder total;
  total.set("nodes", total_nodes);
  total.set("edges", total_edges);
  total.set("kinds", kind_counts.take());
  if (!listing.text.empty()) total.set("matches", total_matches);
  const std::int64_t shown = static_cast<std::int64_t>(entries.size());
  vesk::py::ObjectBuilder out;
  out.set("nodes", std::move(nodes));
  Value edge_list = Value::array();
  for (const Value& e : edges) edge_list.push_back(shown_edge(e));
  out.set("edges", std::move(edge_list));
  Value links = Value::array();
  for (Value& group : agent_links) links.push_back(std::move(group));
  out.set("agent_links", std::move(links));
  out.set("source_texts", source_texts.take());
  out.set("total", total.take());
  out.set("offset", offset);
  out.set("limit", limit);
  out.set("next_offset", offset + shown < total_nodes ? Value(offset + shown) : Value(nullptr));
  return out.take();
}

}  // namespace vesk::knowledge_graph
