// The graph query: seeds, hop expansion, the final node and edge reads, and
// the result mapping with payloads, degrees, order, facets, statistics and
// the echo of the request.
#include "vesk_runtime/knowledge_graph/subgraph.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/knowledge_graph/read_internal.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/ordered_map.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::knowledge_graph {
namespace {

namespace text = vesk::py;
using read_detail::join_clauses;
using read_detail::placeholders;
using read_detail::text_of;

// A request's limit is held to 1..1000 and its hops to 0..5, so 5000 becomes 1000, a limit of 0
// becomes 1, and -2 hops become 0.
constexpr std::int64_t kMaxLimit = 1000;
constexpr std::int64_t kMaxHops = 5;
// Seeds are the nodes and episodes a query starts from; the number used is also capped by the
// limit, so a text search with limit 20 takes at most 20 of each, not 60.
constexpr std::int64_t kRootSeeds = 1;
constexpr std::int64_t kTextSeeds = 60;
constexpr std::int64_t kBrowseSeeds = 90;

// has_text is asked first so that an absent id is not dereferenced.
bool is_episode_id(const At& id) { return has_text(id) && id->starts_with("episode:"); }

// "<alias>.ns = ?" and "<alias>.scope = ?" for the namespace and scope that are given.
void add_tenant(std::vector<std::string>& clauses, Params& params, const char* alias, const GraphQuery& q) {
  // Clause and parameter are added together because placeholders bind by position: call this at
  // the point where the clauses stand in the final SQL.
  if (has_text(q.namespace_)) {
    clauses.emplace_back(std::string(alias) + ".ns = ?");
    params.emplace_back(*q.namespace_);
  }
  if (has_text(q.scope)) {
    clauses.emplace_back(std::string(alias) + ".scope = ?");
    params.emplace_back(*q.scope);
  }
}

// Appends one parameter per id. A statement that lists the same set twice needs two calls.
void append_ids(Params& params, const IdSet& ids) {
  for (const std::string& id : ids) params.emplace_back(id);
}

// A map from value to count, keys ascending.
Value counts_object(const std::map<std::string, std::int64_t>& counts) {
  vesk::py::ObjectBuilder out;
  for (const auto& [k, n] : counts) out.set(k, n);
  return out.take();
}

// The facets of the early exit: the same four keys as a full result, each with an empty mapping,
// so both exits have one shape.
Value empty_facets() {
  vesk::py::ObjectBuilder facets;
  for (const char* key : {"kinds", "agents", "sources", "trust_states"}) facets.set(key, Value::object());
  return facets.take();
}

// The six keys of a result, in order.
Value result_mapping(Value nodes, Value edges, Value stats, Value facets, Value echo) {
  vesk::py::ObjectBuilder out;
  out.set("nodes", std::move(nodes));
  out.set("edges", std::move(edges));
  out.set("stats", std::move(stats));
  out.set("facets", std::move(facets));
  out.set("query", std::move(echo));
  out.set("generated_at", vesk::py::utc_now());
  return out.take();
}

// One null with static storage, so that field can return a reference to it when a key is missing.
const Value& null_value() {
  static const Value kNull;
  return kNull;
}
// Nothing reads this flag; it is there for its initialiser, which hands null_value to the fork
// guard.
[[maybe_unused]] const bool kNullValueMade = vesk::fork::make_at_import<&null_value>();

// A key of a payload mapping, null when it has none.
const Value& field(const Value& mapping, const char* key) {
  // The result refers into the mapping or to the shared null, so use it before the mapping is
  // changed or destroyed.
  const Value& kNull = null_value();
  auto it = mapping.find(key);
  return it == mapping.end() ? kNull : *it;
}

std::string value_text(const Value& v) { return v.is_string() ? v.get<std::string>() : _text_form(v); }

// A confidence that is null or not a number counts as 0.0, which puts it after every positive one
// in sort_edges.
double value_real(const Value& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Nodes by degree descending, then lower-cased label, then id; edges by
// confidence descending, then predicate, then id. Texts compare by code point.
void sort_nodes(std::vector<Value>& nodes) {
  // Keys are computed once per node, so labels are not lower-cased again at each comparison. Each
  // node must already have an integer "degree": reading a null as an integer throws.
  struct Key {
    std::int64_t degree;
    std::string label;
    std::string id;
    std::size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Value& n = nodes[i];
    keys.push_back({field(n, "degree").get<std::int64_t>(), text::lower(value_text(field(n, "label"))),
                    value_text(field(n, "id")), i});
  }
  // With (degree 3, "beta"), (3, "Alpha") and (5, "zed") the order is zed, Alpha, beta. Comparing
  // UTF-8 strings by byte gives code point order.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.degree != b.degree) return a.degree > b.degree;
    if (a.label != b.label) return a.label < b.label;
    return a.id < b.id;
  });
  // Each key holds a different position, so each node is moved out just once.
  std::vector<Value> sorted;
  sorted.reserve(nodes.size());
  for (const Key& k : keys) sorted.push_back(std::move(nodes[k.at]));
  nodes = std::move(sorted);
}

void sort_edges(std::vector<Value>& edges) {
  struct Key {
    double confidence;
    std::string predicate;
    std::string id;
    std::size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Value& e = edges[i];
    keys.push_back(
        {value_real(field(e, "confidence")), value_text(field(e, "predicate")), value_text(field(e, "id")), i});
  }
  // Edges (0.9, "mentions"), (0.9, "about") and (1.0, "uses") come out as uses, about, mentions;
  // the id settles what is still equal.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    if (a.predicate != b.predicate) return a.predicate < b.predicate;
    return a.id < b.id;
  });
  std::vector<Value> sorted;
  sorted.reserve(edges.size());
  for (const Key& k : keys) sorted.push_back(std::move(edges[k.at]));
  edges = std::move(sorted);
}

// Moves the items straight into the JSON array's own storage, so payloads are not copied.
Value list_of(std::vector<Value> items) {
  Value out = Value::array();
  auto& array = out.get_ref<Value::array_t&>();
  array.reserve(items.size());
  for (Value& v : items) array.push_back(std::move(v));
  return out;
}

}  // namespace

// Echoes what the caller passes: _query_graph hands in the stripped text, cleaned kinds and
// clamped limit and hops, but the ids, namespace, scope and time as requested.
Value _query_payload(std::string_view query_text, const At& root_id, const At& ns, const At& scope, const At& agent_id,
                     const std::vector<std::string>& kinds, const At& at, bool include_history, std::int64_t limit,
                     std::int64_t hops) {
  // An absent value is echoed as null, while one that is given but empty stays an empty string.
  auto optional = [](const At& v) { return v ? Value(*v) : Value(nullptr); };
  Value kind_list = Value::array();
  for (const std::string& k : kinds) kind_list.push_back(k);
  vesk::py::ObjectBuilder out;
  out.set("text", std::string(query_text));
  out.set("root_id", optional(root_id));
  out.set("namespace", optional(ns));
  out.set("scope", optional(scope));
  out.set("agent_id", optional(agent_id));
  out.set("kinds", std::move(kind_list));
  out.set("at", optional(at));
  out.set("include_history", include_history);
  out.set("limit", limit);
  out.set("hops", hops);
  return out.take();
}

Value query_graph(Connection& db, const GraphQuery& q) { return _query_graph(db, q, true); }

// The steps share two collections. `selected` grows from seeds and expansion up to the limit, then
// is cut to the nodes the final read returns; `edge_by_id` gathers edges from expansion and from
// the final edge read. Episode nodes are added beside `selected`, so the returned node list can be
// longer than what the limit allows there. Without with_stats the statistics are an empty mapping.
Value _query_graph(Connection& db, const GraphQuery& q, bool with_stats) {
  // ---- the request, normalised once
  const std::int64_t limit = std::max<std::int64_t>(1, std::min(q.limit, kMaxLimit));
  const std::int64_t hops = std::max<std::int64_t>(0, std::min(q.hops, kMaxHops));
  const std::string query_text = q.query ? text::strip(*q.query) : std::string();
  // kind_values serves the echo, canonical_kinds the SQL filter on nodes. [" Claim ", "",
  // "EPISODE"] gives kind_values claim and episode, canonical_kinds claim alone, and sets
  // episode_kind.
  std::vector<std::string> kind_values, canonical_kinds;
  bool episode_kind = false;
  if (q.kinds) {
    for (const std::string& kind : *q.kinds) {
      std::string k = text::lower(text::strip(kind));
      // Blank kinds are dropped, so a list of nothing but blanks acts like no kind filter at all.
      if (k.empty()) continue;
      if (k == "episode")
        episode_kind = true;
      else
        canonical_kinds.push_back(k);
      kind_values.push_back(std::move(k));
    }
  }
  // Kinds choose the seeds only; nodes reached through episodes or edges may be of other kinds.
  // With "episode" as the sole kind no node seeds are read, and without kinds both sorts are
  // allowed.
  const bool canonical_seeds = kind_values.empty() || !canonical_kinds.empty();
  const bool episode_seeds = kind_values.empty() || episode_kind;
  const bool has_root = has_text(q.root_id);
  const bool episode_root = is_episode_id(q.root_id);
  // A root outranks a text: with both given there is one seed, and it must satisfy the text filter
  // as well.
  const std::int64_t seed_limit =
      std::min(limit, has_root ? kRootSeeds : (!query_text.empty() ? kTextSeeds : kBrowseSeeds));
  const bool has_agent = has_text(q.agent_id);

  // Both exits go through here, so that an empty result carries the same statistics and echo as a
  // full one.
  auto finish = [&](Value nodes, Value edges, Value facets) {
    Value stats = with_stats ? _graph_stats(db, q.include_history) : Value::object();
    return result_mapping(std::move(nodes), std::move(edges), std::move(stats), std::move(facets),
                          _query_payload(query_text, q.root_id, q.namespace_, q.scope, q.agent_id, kind_values, q.at,
                                         q.include_history, limit, hops));
  };

  // ---- node seeds
  IdSet selected;
  if (canonical_seeds && !episode_root) {
    // The constant first clause keeps the WHERE valid when no filter is added. From here on, each
    // filter must append its parameters in the order its clause is added.
    std::vector<std::string> where{"1=1"};
    Params params;
    if (has_root) {
      where.emplace_back("n.id = ?");
      params.emplace_back(*q.root_id);
    }
    add_tenant(where, params, "n", q);
    if (!canonical_kinds.empty()) {
      where.emplace_back("lower(n.kind) in (" + placeholders(canonical_kinds.size()) + ")");
      for (const std::string& k : canonical_kinds) params.emplace_back(k);
    }
    if (!query_text.empty()) where.push_back(read_detail::node_text_clause(query_text, params));
    if (has_agent) {
      where.emplace_back(
          "(n.id = ? or n.agent_id = ? or exists ( select 1 from knowledge_node_episodes ne join knowledge_episodes "
          "ep on ep.id = ne.episode_id where ne.node_id = n.id and ep.agent_id = ?))");
      // The first placeholder takes the agent's node id, the other two the agent id itself: a node
      // matches as that agent's own node, by its agent_id, or through a linked episode of the
      // agent.
      params.emplace_back(_agent_node_id(q.agent_id));
      params.emplace_back(*q.agent_id);
      params.emplace_back(*q.agent_id);
    }
    for (std::string& c : _node_time_clauses(params, q.at, q.include_history)) where.push_back(std::move(c));
    // Bound last, because the limit's placeholder ends the statement.
    params.emplace_back(seed_limit);
    // This degree only ranks the seeds. It counts stored edges regardless of namespace, scope or
    // time; the degree returned to the caller is computed later from the edges of the result.
    db.each(
        "select n.id, ( select count(*) from knowledge_edges e where e.src_id = n.id or e.dst_id = n.id) as degree "
        "from knowledge_nodes n where " +
            join_clauses(where, " and ") + " order by degree desc, n.updated_at desc, n.id limit ?",
        params, [&](Row& row) { selected.insert(text_of(row[0])); });
  }

  // ---- episode seeds
  std::vector<Row> episode_seed_rows;
  // Browsing without a text or an episode root seeds no episodes here, even when the kinds allow
  // them.
  if (episode_seeds && (!query_text.empty() || episode_root)) {
    auto [clauses, params] = _episode_filter_clauses(q.namespace_, q.scope, q.agent_id, q.at, q.include_history);
    if (has_root) {
      clauses.emplace_back("ep.id = ?");
      params.emplace_back(*q.root_id);
    }
    if (!query_text.empty()) {
      // source_ref needs the coalesce: in SQL one null operand makes the whole joined text null,
      // and the episode could then not match by its other fields.
      clauses.emplace_back(
          "lower(ep.id || ' ' || coalesce(ep.source_ref, '') || ' ' || ep.source_record_id || ' ' || "
          "ep.metadata_json) like ? escape '\\'");
      params.emplace_back(read_detail::contains_pattern(text::lower(query_text)));
    }
    params.emplace_back(seed_limit);
    episode_seed_rows = db.execute("select ep.* from knowledge_episodes ep where " + join_clauses(clauses, " and ") +
                                       " order by ep.recorded_at desc, ep.id limit ?",
                                   params)
                            .rows;
  }
  // Kept for the episode read near the end, which takes the seed episodes besides the nodes and
  // edges.
  IdSet seed_episode_ids;
  for (const Row& row : episode_seed_rows) seed_episode_ids.insert(text_of(row["id"]));

  // ---- the nodes of the seed episodes
  if (!episode_seed_rows.empty()) {
    Params params;
    for (const Row& row : episode_seed_rows) params.emplace_back(text_of(row["id"]));
    // Ordering by node id makes it predictable which nodes get in when the limit cuts the list.
    // Namespace, scope and time are not checked here; the final node read does that.
    const sqlite::Result linked = db.execute(
        "select distinct ne.node_id from knowledge_node_episodes ne where "
        "ne.episode_id in (" +
            placeholders(params.size()) + ") order by ne.node_id",
        params);
    for (const Row& row : linked.rows) {
      // With 60 seeds and a limit of 100, at most 40 more nodes enter; ids already selected take
      // no room.
      if (static_cast<std::int64_t>(selected.size()) >= limit) break;
      selected.insert(text_of(row[0]));
    }
  }

  // ---- expansion over visible edges, hop by hop
  std::map<std::string, Row> edge_by_id;
  // Keyed by id, so an edge met in several hops or again in the final read is held once. The row
  // is copied because `each` lends it to the callback.
  auto keep_edge = [&](Row& row) {
    std::string id = text_of(row["id"]);
    edge_by_id.insert_or_assign(std::move(id), row);
  };
  // The frontier holds the nodes whose edges are still to be read. For a path a-b-c seeded with a,
  // the first hop adds b and the second, starting from b alone, adds c.
  IdSet frontier = selected;
  for (std::int64_t hop = 0; hop < hops; ++hop) {
    if (frontier.empty()) break;
    if (static_cast<std::int64_t>(selected.size()) >= limit) break;
    // The frontier stands in the clause twice, once per edge end, so its ids are bound twice.
    const std::string p = placeholders(frontier.size());
    std::vector<std::string> clauses{"(e.src_id in (" + p + ") or e.dst_id in (" + p + "))"};
    Params params;
    append_ids(params, frontier);
    append_ids(params, frontier);
    add_tenant(clauses, params, "e", q);
    for (std::string& c : _edge_time_clauses(params, q.at, q.include_history)) clauses.push_back(std::move(c));
    // Caps the edges read per hop: a limit of 10 gives 200, a limit of 100 gives 800. Rows come by
    // falling confidence, so the weakest edges are the ones left out.
    params.emplace_back(std::max<std::int64_t>(limit * 8, 200));
    IdSet next_frontier;
    db.each("select e.* from knowledge_edges e where " + join_clauses(clauses, " and ") +
                " order by e.confidence desc, e.updated_at desc limit ?",
            params, [&](Row& row) {
              keep_edge(row);
              for (const char* end : {"src_id", "dst_id"}) {
                std::string id = text_of(row[end]);
                // Skipping selected ids keeps a cycle from being walked again, and the limit is
                // tested for each end since one edge can add two nodes.
                if (selected.contains(id) || static_cast<std::int64_t>(selected.size()) >= limit) continue;
                selected.insert(id);
                next_frontier.insert(std::move(id));
              }
            });
    frontier = std::move(next_frontier);
  }

  // Seed episodes without any linked node still go on, so that they can be shown by themselves.
  if (selected.empty() && episode_seed_rows.empty()) {
    return finish(Value::array(), Value::array(), empty_facets());
  }

  // ---- the final nodes, under namespace, scope and view
  std::vector<Row> node_rows;
  if (!selected.empty()) {
    std::vector<std::string> clauses{"n.id in (" + placeholders(selected.size()) + ")"};
    Params params;
    append_ids(params, selected);
    add_tenant(clauses, params, "n", q);
    for (std::string& c : _node_time_clauses(params, q.at, q.include_history)) clauses.push_back(std::move(c));
    node_rows = db.execute("select n.* from knowledge_nodes n where " + join_clauses(clauses, " and "), params).rows;
    // Rebuilt from the rows found, which drops ids outside the namespace, scope or time view. The
    // edge, facet and episode reads below rely on this reduced set.
    selected.clear();
    for (const Row& row : node_rows) selected.insert(text_of(row["id"]));
  }

  // ---- the edges between the final nodes
  if (!selected.empty()) {
    const std::string p = placeholders(selected.size());
    // Both ends must be selected here, whereas expansion accepts either. This finds edges
    // expansion did not read, such as one between two seeds when hops is 0.
    std::vector<std::string> clauses{"e.src_id in (" + p + ")", "e.dst_id in (" + p + ")"};
    Params params;
    append_ids(params, selected);
    append_ids(params, selected);
    add_tenant(clauses, params, "e", q);
    for (std::string& c : _edge_time_clauses(params, q.at, q.include_history)) clauses.push_back(std::move(c));
    db.each("select e.* from knowledge_edges e where " + join_clauses(clauses, " and ") +
                " order by e.confidence desc, e.id",
            params, keep_edge);
  }

  // ---- payloads, episodes and provenance edges
  const auto [agents_by_node, sources_by_node] =
      _node_episode_facets(db, selected, q.namespace_, q.scope, q.agent_id, q.at, q.include_history);
  const TrustProfiles trust = _trust_profiles(db, node_rows, q.at, q.include_history, q.namespace_, q.scope);
  // Static, so that the reference values_of returns for an unknown node stays valid; the lambda's
  // explicit return type keeps it from copying the list.
  static const std::vector<std::string> kNone;
  auto values_of = [](const NodeValues& values, const std::string& id) -> const std::vector<std::string>& {
    const std::vector<std::string>* found = values.find(id);
    return found ? *found : kNone;
  };
  std::vector<Value> nodes;
  nodes.reserve(node_rows.size());
  for (const Row& row : node_rows) {
    const std::string id = text_of(row["id"]);
    // A node without a trust profile gets an empty mapping instead.
    const Value* profile = trust.find(id);
    nodes.push_back(_node_payload(row, values_of(agents_by_node, id), values_of(sources_by_node, id),
                                  profile ? *profile : Value::object()));
  }
  IdSet edge_ids;
  // The map yields ids in ascending order, so hinting at the end spares the set a search for each
  // insertion.
  for (const auto& [id, row] : edge_by_id) edge_ids.insert(edge_ids.end(), id);
  const std::vector<Row> episode_rows = _graph_episode_rows(db, selected, edge_ids, seed_episode_ids, q.namespace_,
                                                            q.scope, q.agent_id, q.at, q.include_history, limit);
  for (const Row& row : episode_rows) nodes.push_back(_episode_node_payload(row));
  // Needs the episode rows just read and the reduced selection, so it has to follow both.
  std::vector<Value> provenance = _episode_provenance_edges(db, episode_rows, selected);

  // ---- degree: the returned edges touching each node
  std::unordered_map<std::string, std::int64_t> degree;
  // An edge from a to b adds one to each of them; an edge from a node to itself adds two to that
  // node.
  for (const auto& [id, row] : edge_by_id) {
    ++degree[text_of(row["src_id"])];
    ++degree[text_of(row["dst_id"])];
  }
  // Provenance edges are already payloads, so their ends are under "source" and "target" rather
  // than the row columns. They must be counted before they are moved into `edges` below.
  for (const Value& edge : provenance) {
    ++degree[value_text(field(edge, "source"))];
    ++degree[value_text(field(edge, "target"))];
  }
  // Every node gets an integer, 0 when no returned edge touches it, because sort_nodes cannot read
  // a missing degree.
  for (Value& node : nodes) {
    auto it = degree.find(value_text(field(node, "id")));
    node["degree"] = it == degree.end() ? std::int64_t{0} : it->second;
  }

  std::vector<Value> edges;
  edges.reserve(edge_by_id.size() + provenance.size());
  for (const auto& [id, row] : edge_by_id) edges.push_back(_edge_payload(row));
  for (Value& edge : provenance) edges.push_back(std::move(edge));
  sort_nodes(nodes);
  sort_edges(edges);

  // ---- facets over the returned nodes
  std::map<std::string, std::int64_t> kinds, agents, sources, trust_states;
  for (const Value& node : nodes) {
    ++kinds[value_text(field(node, "kind"))];
    // A node with two agents counts once under each, so these counts can add up to more than the
    // number of nodes. A missing list reads as null, which iterates as empty.
    for (const Value& a : field(node, "agents")) ++agents[value_text(a)];
    for (const Value& s : field(node, "sources")) ++sources[value_text(s)];
    auto state = node.find("trust_state");
    // Nodes without a trust state add nothing to that facet, and neither do the two states
    // excluded below, though such nodes still count in the other facets.
    if (state == node.end() || state->is_null()) continue;
    const std::string s = value_text(*state);
    if (s != "not_applicable" && s != "evidence") ++trust_states[s];
  }
  vesk::py::ObjectBuilder facet_map;
  facet_map.set("kinds", counts_object(kinds));
  facet_map.set("agents", counts_object(agents));
  facet_map.set("sources", counts_object(sources));
  facet_map.set("trust_states", counts_object(trust_states));
  return finish(list_of(std::move(nodes)), list_of(std::move(edges)), facet_map.take());
}

}  // namespace vesk::knowledge_graph
