// The whole-namespace listing of the graph, a page at a time: one ordered
// listing of the namespace's stored nodes and evidence episodes (current
// view), its counts, and for one page the node mappings, the edges that reach
// the page and the words behind its episodes.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/knowledge_graph/read_internal.hpp"
#include "vesk_runtime/knowledge_graph/search_index.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/ordered_map.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::knowledge_graph {
namespace {

using namespace read_detail;
namespace text = vesk::py;

constexpr std::int64_t kMaxPage = 1000;

// The order in which kinds are listed: the agents, then the people and
// places (so that a first page shows who the memories are about), then what
// the memories say, then where they came from. An edge is sent with the page
// of its later end, so the many edges of an agent or of a person named in
// many memories ride with the pages of the claims that name them rather than
// all with their own. Kinds not named here come last, by name.
constexpr const char* kKindOrder[] = {"agent",   "entity", "claim",    "event", "relation",  "state",
                                      "episode", "source", "evidence", "value", "provenance"};
constexpr std::int64_t kEntityRank = 1;
constexpr std::int64_t kEpisodeRank = 6;
// At most this many links (edges, agent links, evidence links) are sent with
// one node of a page; the node's "more_links" counts those held back, which
// its details (/knowledge-node) page through.
constexpr std::int64_t kLinksPerNode = 16;

std::string kind_rank_sql(const char* column) {
  std::string out = "case lower(" + std::string(column) + ")";
  std::int64_t rank = 0;
  for (const char* kind : kKindOrder) out += " when '" + std::string(kind) + "' then " + std::to_string(rank++);
  return out + " else " + std::to_string(rank) + " end";
}

// The memory a node on alias n belongs to: the one episode it is linked to;
// null for a node of several memories or of none, and for a person, place
// or agent, which memories name rather than carry. (One episode: the least
// and the greatest of its links are one, read from the link index without
// counting.)
const char* const kNodeMemory =
    "(case when lower(n.kind) in ('entity', 'agent') then null else (select case when min(ne.episode_id) = "
    "max(ne.episode_id) then min(ne.episode_id) end from knowledge_node_episodes ne where ne.node_id = n.id) end)";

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
  auto member = [](const Value& v, const char* key) -> const Value& {
    if (!v.is_object()) return vesk::py::empty_object();
    auto it = v.find(key);
    return it == v.end() ? vesk::py::empty_object() : *it;
  };
  Value out = picked(node, {"id", "kind", "label", "namespace", "scope", "status", "valid_from", "created_at"});
  Value facets = picked(member(node, "facets"), {"what", "when"});
  const Value& properties = member(node, "properties");
  Value shown = picked(properties, {"source_record_id", "content_preview", "reference"});
  const Value& attrs = member(properties, "attrs");
  if (attrs.is_object() && !attrs.empty()) {
    shown["attrs"] = picked(attrs, {"object", "predicate", "subject", "raw_id", "start", "end", "activity", "agent"});
    // A claim's words are its object; the "what" facet that repeats them
    // is not sent again (the dashboard reads the object first).
    auto object = shown["attrs"].find("object");
    auto what = facets.find("what");
    if (object != shown["attrs"].end() && what != facets.end() && *object == *what && object->is_string() &&
        !text::strip(object->get<std::string>()).empty())
      facets.erase("what");
  }
  out["facets"] = std::move(facets);
  out["properties"] = std::move(shown);
  return out;
}

// An edge as the dashboard draws and lists it.
Value shown_edge(const Value& edge) { return picked(edge, {"id", "source", "target", "predicate", "edge_kind"}); }

// The indexes the plain listing reads its runs from (made with the graph's
// schema): a namespace's nodes by kind, newest first, with the status and
// scope that filter them; the episodes by status and namespace, newest
// first. Its counts are the graph's kept counts (knowledge_node_counts,
// knowledge_edge_counts, knowledge_episode_counts, or while they are first
// counted a count of what is stored, see view_count_sources), less what is out of the
// current view.
constexpr const char* kNodeIndex = "idx_knowledge_nodes_ns_kind_created";
constexpr const char* kEpisodeIndex = "idx_knowledge_episodes_ns_status_recorded";

std::int64_t kind_rank(const std::string& lower_kind) {
  std::int64_t rank = 0;
  for (const char* k : kKindOrder) {
    if (lower_kind == k) return rank;
    ++rank;
  }
  return rank;
}

// Where an entry stands in the listing: kinds by rank (then by name, case
// folded, then as stored), the nodes of a rank before the episodes of the
// same rank, and within a kind or the episodes the newest first, ties by id
// (the later id first). The search listing gives each entry its position in
// `rank` alone.
struct Key {
  std::int64_t rank = 0;
  int episode = 0;
  std::string lower_kind, kind, at, id;
};

bool precedes(const Key& a, const Key& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.episode != b.episode) return a.episode < b.episode;
  if (a.lower_kind != b.lower_kind) return a.lower_kind < b.lower_kind;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.at != b.at) return a.at > b.at;
  return a.id > b.id;
}

Key node_key(const std::string& id, const std::string& kind, const std::string& at) {
  std::string lower = text::lower(kind);
  const std::int64_t rank = kind_rank(lower);
  return Key{rank, 0, std::move(lower), kind, at, id};
}
Key episode_key(const std::string& id, const std::string& at) { return Key{kEpisodeRank, 1, "", "", at, id}; }

std::string excluded_list(Params& params) {
  std::string out;
  for (std::string_view status : CURRENT_EXCLUDED_STATUSES) {
    out += out.empty() ? "?" : ",?";
    params.emplace_back(status);
  }
  return "(" + out + ")";
}

// A node on alias `a` in the current view: its status is current, and it
// has no evidence episode or an active one.
std::string visible_node(const std::string& a, Params& params) {
  return "(" + a + ".status not in " + excluded_list(params) +
         " and (not exists (select 1 from knowledge_node_episodes ne where ne.node_id = " + a +
         ".id) or exists (select 1 from knowledge_node_episodes ne join knowledge_episodes ep on ep.id = "
         "ne.episode_id where ne.node_id = " + a + ".id and ep.status = 'active')))";
}


// The nodes out of the current view, of any namespace, on alias h: those of
// a status out of it (by the kind and status index, for each stored kind),
// and those that only inactive or missing episodes hold.
std::string hidden_nodes(Connection& db, const ViewCountSources& counts, Params& params) {
  std::vector<std::string> kinds;
  for (std::optional<std::string> last;;) {
    sqlite::Result r = last ? db.execute("select kind from knowledge_nodes where kind > ? order by kind limit 1", {*last})
                            : db.execute("select kind from knowledge_nodes order by kind limit 1");
    if (!r.first()) break;
    last = text_of((*r.first())[0]);
    kinds.push_back(*last);
  }
  std::string sql = "select null as id where 0";
  if (!kinds.empty()) {
    sql = "select id from knowledge_nodes indexed by idx_knowledge_nodes_kind_status where kind in (" +
          placeholders(kinds.size()) + ") and status in ";
    for (const std::string& kind : kinds) params.emplace_back(kind);
    sql += excluded_list(params);
  }
  return sql + " union select l.node_id from (" + inactive_links(counts.missing_episodes, "knowledge_node_episodes", "node_id") +
         ") l where not exists (select 1 from knowledge_node_episodes a join knowledge_episodes aep on aep.id = "
         "a.episode_id where a.node_id = l.node_id and aep.status = 'active')";
}

std::int64_t count_of(Connection& db, const std::string& sql, const Params& params) {
  const sqlite::Result r = db.execute(sql, params);
  return r.first() && !(*r.first())[0].is_null() ? (*r.first())[0].as_int() : 0;
}

}  // namespace

// (The partial index of the inactive episodes, then the links of each; the
// ids of the episodes not stored, then theirs.)
std::string read_detail::inactive_links(const std::string& missing_episodes, const char* table, const char* column) {
  return std::string("select x.") + column +
         " from knowledge_episodes ep indexed by idx_knowledge_episodes_inactive cross join " + table +
         " x on x.episode_id = ep.id where ep.status <> 'active' union all select x." + column + " from " +
         missing_episodes + " m cross join " + table +
         " x on x.episode_id = m.id where not exists (select 1 from knowledge_episodes s where s.id = m.id)";
}

std::map<std::string, std::int64_t> current_node_kinds(Connection& db, const ViewCountSources& counts,
                                                       const std::optional<std::string>& ns,
                                                       const std::optional<std::string>& scope,
                                                       std::set<std::string>* held_out) {
  const auto narrowed = [&](Params& params) {
    std::string out;
    if (ns) {
      out += " and n.ns = ?";
      params.emplace_back(*ns);
    }
    if (scope) {
      out += " and n.scope = ?";
      params.emplace_back(*scope);
    }
    return out;
  };
  std::map<std::string, std::int64_t> by_kind;
  {
    Params params;
    std::string sql = "select n.kind, sum(n.n) from " + counts.nodes + " n where 1";
    sql += narrowed(params);
    sql += " and n.status not in " + excluded_list(params) + " group by n.kind";
    db.each(sql, params, [&](Row& row) { by_kind[text_of(row[0])] += row[1].as_int(); });
  }
  {
    Params params;
    std::string sql = "select n.kind, count(*) from (select distinct l.node_id from (" +
                      inactive_links(counts.missing_episodes, "knowledge_node_episodes", "node_id") +
                      ") l) h cross join knowledge_nodes n on n.id = h.node_id where 1";
    sql += narrowed(params);
    sql += " and not " + visible_node("n", params);
    sql += " and n.status not in " + excluded_list(params) + " group by n.kind";
    db.each(sql, params, [&](Row& row) {
      by_kind[text_of(row[0])] -= row[1].as_int();
      if (held_out) held_out->insert(text_of(row[0]));
    });
  }
  std::erase_if(by_kind, [](const auto& kind) { return kind.second <= 0; });
  return by_kind;
}

namespace {

// One run of the plain listing: the nodes of one stored kind, or the
// episodes.
struct Segment {
  Key first;  // rank, episode and kind of its entries
  std::int64_t count = 0;
  bool held_out = false;  // some of the kind's nodes are held only by inactive episodes
};

// What a page holds: its entries in order, and for each end of an edge
// whether and where the listing holds it.
struct Page {
  std::vector<std::pair<std::string, bool>> entries;  // id, is an episode
  IdSet nodes, episodes;
  std::unordered_map<std::string, std::int64_t> matches_of;
};

// The plain listing (no search text): the namespace's nodes and episodes in
// the current view, one index range per kind and one for the episodes.
struct Plain {
  const NamespacePageQuery& q;
  const ViewCountSources counts;
  bool scoped() const { return has_text(q.scope); }

  std::string scope_clause(const std::string& a, Params& params) const {
    if (!scoped()) return "";
    params.emplace_back(*q.scope);
    return " and " + a + ".scope = ?";
  }

  // Whether a node or episode stored under (ns, scope) is the listing's.
  bool own(const SqlValue& ns, const SqlValue& scope) const {
    return ns.is_text() && ns.as_text() == *q.namespace_ &&
           (!scoped() || (scope.is_text() && scope.as_text() == *q.scope));
  }

  // The runs in listing order with their counts: the kept count per kind,
  // less the nodes that only inactive or missing episodes hold (found from those
  // episodes), and the kept count of the active episodes.
  std::vector<Segment> segments(Connection& db) const {
    std::set<std::string> held_out;
    const std::map<std::string, std::int64_t> by_kind =
        current_node_kinds(db, counts, q.namespace_, scoped() ? q.scope : std::nullopt, &held_out);
    std::vector<Segment> out;
    for (const auto& [kind, n] : by_kind) {
      if (n > 0) out.push_back(Segment{node_key("", kind, ""), n, held_out.contains(kind)});
    }
    Params params{*q.namespace_};
    const std::string scope = scope_clause("ep", params);
    const std::int64_t episodes = count_of(
        db, "select sum(ep.episodes) from " + counts.episodes + " ep where ep.status = 'active' and ep.ns = ?" + scope,
        params);
    if (episodes > 0) out.push_back(Segment{episode_key("", ""), episodes});
    std::sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return precedes(a.first, b.first); });
    return out;
  }

  // `limit` ids of one run from `skip` on.
  std::vector<std::string> run(Connection& db, const Segment& segment, std::int64_t skip, std::int64_t limit) const {
    Params params{*q.namespace_};
    std::string sql;
    if (segment.first.episode) {
      sql = std::string("select ep.id from knowledge_episodes ep indexed by ") + kEpisodeIndex +
            " where ep.status = 'active' and ep.ns = ?" + scope_clause("ep", params) +
            " order by ep.recorded_at desc, ep.id desc limit ? offset ?";
    } else {
      params.emplace_back(segment.first.kind);
      const std::string scope = scope_clause("n", params);
      // (The status alone, read from the index, where no node of the kind
      // is held only by inactive episodes.)
      sql = std::string("select n.id from knowledge_nodes n indexed by ") + kNodeIndex +
            " where n.ns = ? and n.kind = ?" + scope + " and " +
            (segment.held_out ? visible_node("n", params) : "n.status not in " + excluded_list(params)) +
            " order by n.created_at desc, n.id desc limit ? offset ?";
    }
    params.emplace_back(limit);
    params.emplace_back(skip);
    std::vector<std::string> ids;
    db.each(sql, params, [&](Row& row) { ids.push_back(text_of(row[0])); });
    return ids;
  }

  // The stored edges counted: the namespace's edges of the current status
  // (a kept count), less those that only inactive or missing episodes hold,
  // those with an end out of the current view (found from those ends) and
  // those with an end not stored (see dangling_clause); and the distinct
  // links of the active episodes to nodes in the current view (a kept
  // count of every link of theirs, less those to nodes out of the view and
  // those to nodes not stored).
  std::int64_t edge_total(Connection& db) const {
    std::int64_t total = 0;
    {
      Params params{*q.namespace_};
      const std::string sql = "select sum(e.n) from " + counts.edges + " e where e.ns = ? and e.status not in " +
                              excluded_list(params) + scope_clause("e", params);
      total += count_of(db, sql, params);
    }
    {
      Params params{*q.namespace_};
      const std::string scope = scope_clause("e", params);
      std::string sql = "select count(*) from (select distinct l.edge_id from (" +
                        inactive_links(counts.missing_episodes, "knowledge_edge_episodes", "edge_id") +
                        ") l) h cross join knowledge_edges e on e.id = h.edge_id where e.ns = ?" + scope +
                        " and e.status not in " + excluded_list(params) +
                        " and e.expired_at is null and not exists (select 1 from knowledge_edge_episodes a join "
                        "knowledge_episodes aep on aep.id = a.episode_id where a.edge_id = e.id and aep.status = "
                        "'active')";
      total -= count_of(db, sql, params);
    }
    {
      Params params{*q.namespace_};
      const std::string scope = scope_clause("ep", params);
      total += count_of(db, "select sum(ep.links) from " + counts.episodes + " ep where ep.status = 'active' and ep.ns = ?" +
                                scope,
                        params);
    }
    {
      // The two less, with the ends out of the view gathered once; and the
      // edges between two nodes stored elsewhere (see far_unlisted) mended
      // for those ends and records: those with an end out of the view are
      // already taken off (given back here), those whose record is the
      // listing's but out of the view are taken off.
      Params params;
      const std::string hidden = hidden_nodes(db, counts, params);
      params.emplace_back(*q.namespace_);
      std::string edges_scope = scope_clause("e", params);
      std::vector<std::string> edge_view;
      for (std::string& c : _edge_time_clauses(params, std::nullopt, false)) edge_view.push_back(std::move(c));
      std::string sql =
          "with hidden(id) as materialized (" + hidden +
          "), ended(id) as materialized (select e.id from (select x.id from hidden h cross join knowledge_edges x on "
          "x.src_id = h.id union select x.id from hidden h cross join knowledge_edges x on x.dst_id = h.id) t cross "
          "join knowledge_edges e on e.id = t.id where e.ns = ?" +
          edges_scope + " and " + join_clauses(edge_view) +
          ") select (select count(*) from ended), (select count(*) from ended n cross join " + counts.crossings +
          " c on c.edge_id = n.id cross join knowledge_edges e on e.id = n.id where ";
      // (One clause at a time: each appends its parameters as it is written.)
      sql += far_clause("c", params);
      sql += " and not " + own_record("e", params);
      sql += "), (select count(*) from hidden h cross join knowledge_nodes r on r.id = h.id cross join "
             "knowledge_edges e on e.source_record_id = r.id cross join " + counts.crossings +
             " c on c.edge_id = e.id where r.ns = ?";
      params.emplace_back(*q.namespace_);
      sql += scope_clause("r", params);
      sql += " and " + listing_edge(params);
      sql += " and " + far_clause("c", params);
      sql += " and not exists (select 1 from ended n where n.id = e.id))";
      params.emplace_back(*q.namespace_);
      const std::string links_scope = scope_clause("ep", params);
      sql += ", (select count(*) from (select distinct ne.episode_id, ne.node_id from hidden h cross join "
             "knowledge_node_episodes ne on ne.node_id = h.id cross join knowledge_episodes ep on ep.id = "
             "ne.episode_id where ep.status = 'active' and ep.ns = ?" +
             links_scope + "))";
      // The edges in the current view with an end not stored, less those
      // with their other end out of the view (already taken off).
      sql += ", (select count(*) from " + counts.crossings + " c cross join knowledge_edges e on e.id = c.edge_id where ";
      sql += dangling_clause("c", params);
      sql += " and " + listing_edge(params) + " and not exists (select 1 from ended n where n.id = e.id))";
      // The links of the active episodes to nodes not stored (see
      // knowledge_missing_nodes), which no page can draw.
      params.emplace_back(*q.namespace_);
      sql += ", (select count(*) from (select distinct ne.episode_id, ne.node_id from " + counts.missing_nodes +
             " m cross join knowledge_node_episodes ne on ne.node_id = m.id cross join knowledge_episodes ep on ep.id "
             "= ne.episode_id where not exists (select 1 from knowledge_nodes s where s.id = m.id) and ep.status = "
             "'active' and ep.ns = ?" +
             scope_clause("ep", params) + "))";
      const sqlite::Result r = db.execute(sql, params);
      if (const Row* row = r.first())
        total -= (*row)[0].as_int() - (*row)[1].as_int() + (*row)[2].as_int() + (*row)[3].as_int() +
                 (*row)[4].as_int() + (*row)[5].as_int();
    }
    total -= far_unlisted(db);
    return total;
  }

  // Whether the crossing on alias `c` is of an edge of the namespace whose
  // two ends are stored elsewhere (under another namespace, or for a
  // listing of one scope under another namespace or scope).
  std::string far_clause(const std::string& c, Params& params) const {
    params.emplace_back(*q.namespace_);
    params.emplace_back(std::int64_t{scoped() ? 1 : 2});
    return c + ".ns = ? and " + c + ".far >= ? and " + c + ".far <= 2 and " + c + ".far > 0";
  }

  // Whether the crossing on alias `c` is of an edge of the namespace with
  // an end not stored (another program's row, or one whose node went): no
  // page can draw it, so none sends it. (By the index of the crossings
  // that say so: few, where the namespace's edges are many.)
  std::string dangling_clause(const std::string& c, Params& params) const {
    params.emplace_back(*q.namespace_);
    return c + ".ns = ? and " + c + ".far = 3 and " + c + ".far > 0";
  }

  // Whether the edge on alias `e` is of the listing's namespace (and
  // scope) in the current view.
  std::string listing_edge(Params& params) const {
    params.emplace_back(*q.namespace_);
    std::string out = "e.ns = ?" + scope_clause("e", params);
    for (std::string& c : _edge_time_clauses(params, std::nullopt, false)) out += " and " + c;
    return out;
  }

  // Whether the record that wrote the edge on alias `e` is a node stored
  // under the listing's namespace (and scope).
  std::string own_record(const std::string& e, Params& params) const {
    params.emplace_back(*q.namespace_);
    std::string out = "exists (select 1 from knowledge_nodes r where r.id = " + e + ".source_record_id and r.ns = ?";
    out += scope_clause("r", params);
    return out + ")";
  }

  // The namespace's edges in the current view between two nodes both
  // stored elsewhere whose record is no node of the listing: no page lists
  // an end of theirs nor their record, so none sends them. (Read from the
  // kept crossings that say both ends are stored elsewhere, by their index:
  // few, where the namespace's edges are many.)
  std::int64_t far_unlisted(Connection& db) const {
    Params params;
    std::string sql =
        "select count(*) from " + counts.crossings + " c cross join knowledge_edges e on e.id = c.edge_id where ";
    sql += far_clause("c", params);
    sql += " and " + listing_edge(params);
    sql += " and not " + own_record("e", params);
    return count_of(db, sql, params);
  }
};

// A stored edge at an entry of a search page: its row id, its ends, and
// whether the listing's view shows it.
struct EntryEdge {
  std::int64_t rowid = 0;
  std::string src, dst;
  bool shown = false;
};

// What a search's entries are linked to: every stored edge at one of its
// nodes, once, and every episode link (episode, node) at one of them.
struct EntryLinks {
  std::vector<EntryEdge> edges;
  std::set<std::pair<std::string, std::string>> links;
};

void edge_rowids(Connection& db, const char* column, const std::string& id, std::int64_t most,
                 std::vector<std::int64_t>& out);
void each_edge_by_rowid(Connection& db, std::vector<std::int64_t>& rowids, const std::string& select,
                        const std::string& tail, const Params& tail_params, const std::function<void(Row&)>& each);

// The links at nodes `nodes` and episodes `episodes`, each edge read once
// with whether `shown` (an SQL expression on alias e, with its parameters)
// holds for it; nullopt when a node has more than `cap` edges at one end (a
// hub, whose edges are not stepped), or when they have more than
// `most_links` in all. (The edges are found from the end indexes alone,
// then read in row-id order: the edges of one memory were written
// together, and are read from one page, once.)
std::optional<EntryLinks> links_at(Connection& db, const IdSet& nodes, const IdSet& episodes,
                                   const std::string& shown, const Params& shown_params, std::int64_t cap,
                                   std::int64_t most_links = INT64_MAX) {
  EntryLinks out;
  std::vector<std::int64_t> rowids;
  for (const std::string& id : nodes) {
    for (const char* end : {"src_id", "dst_id"}) {
      std::vector<std::int64_t> at;
      edge_rowids(db, end, id, cap + 1, at);
      if (static_cast<std::int64_t>(at.size()) > cap) return std::nullopt;
      rowids.insert(rowids.end(), at.begin(), at.end());
    }
    if (static_cast<std::int64_t>(rowids.size()) > most_links) return std::nullopt;
    db.each("select distinct episode_id from knowledge_node_episodes where node_id = ?", {id},
            [&](Row& row) { out.links.emplace(text_of(row[0]), id); });
  }
  for (const std::string& id : episodes) {
    db.each("select distinct node_id from knowledge_node_episodes where episode_id = ?", {id},
            [&](Row& row) { out.links.emplace(id, text_of(row[0])); });
  }
  std::unordered_map<std::int64_t, std::size_t> at;  // row id: its place in out.edges
  each_edge_by_rowid(db, rowids, "select e.rowid, e.src_id, e.dst_id from knowledge_edges e", "", {}, [&](Row& row) {
    at.emplace(row[0].as_int(), out.edges.size());
    out.edges.push_back(EntryEdge{row[0].as_int(), text_of(row[1]), text_of(row[2]), false});
  });
  each_edge_by_rowid(db, rowids, "select e.rowid from knowledge_edges e", " and " + shown, shown_params,
                     [&](Row& row) { out.edges[at.at(row[0].as_int())].shown = true; });
  return out;
}

// The edges the view shows and the episode links between listed entries
// that have an end among `fresh`, each once (the search listing's count of
// its edges, for the part of it that `fresh` adds), of the links `at` read
// at them (or more): `nodes` and `episodes` hold the listed entries, `fresh`
// among them.
std::int64_t links_touching(const EntryLinks& at, const IdSet& nodes, const IdSet& episodes, const IdSet& fresh_nodes,
                            const IdSet& fresh_episodes) {
  std::int64_t n = 0;
  for (const EntryEdge& e : at.edges) {
    n += e.shown && ((fresh_nodes.contains(e.src) && nodes.contains(e.dst)) ||
                     (fresh_nodes.contains(e.dst) && nodes.contains(e.src)))
             ? 1
             : 0;
  }
  for (const auto& [episode, node] : at.links) {
    n += (fresh_episodes.contains(episode) && nodes.contains(node)) ||
                 (fresh_nodes.contains(node) && episodes.contains(episode))
             ? 1
             : 0;
  }
  return n;
}

// The search listing, as the dashboard reads it: the clauses, each with its
// own parameters appended where it is used. A search text is looked for in
// what the dashboard shows (the text as it is: "%", "_" and "\" are no
// wildcards), both folded as names are read (every apostrophe alike, case
// folded in every alphabet, NFC), and the listing then holds each memory
// once: the matching nodes of one memory (its claim, episode, source, value,
// evidence) are one entry, the one listed first, which counts them in
// "matches". The matches come from the search index (search_index.hpp), so
// only they are read, with the namespace's filters applied to each.
struct Search {
  const NamespacePageQuery& q;
  std::string text;  // the trimmed search text

  std::string node_where(Params& params) const {
    std::vector<std::string> clauses{"n.ns = ?"};
    params.emplace_back(*q.namespace_);
    if (has_text(q.scope)) {
      clauses.emplace_back("n.scope = ?");
      params.emplace_back(*q.scope);
    }
    for (std::string& c : _node_time_clauses(params, std::nullopt, false)) clauses.push_back(std::move(c));
    return join_clauses(clauses);
  }

  std::string episode_where(Params& params) const {
    auto [clauses, filter_params] = _episode_filter_clauses(q.namespace_, q.scope, std::nullopt, std::nullopt, false);
    params.insert(params.end(), filter_params.begin(), filter_params.end());
    return join_clauses(clauses);
  }

  // id, is_episode, kind, at, matches: one row per memory, in listing
  // order (the index's matches, each read by its id).
  std::string rows(Connection& db, Params& params) const {
    const std::string hits = search_hits_sql(db, text::name_fold(text), *q.namespace_, params);
    const std::string all = "select n.id as id, 0 as is_episode, n.kind as kind, " + kind_rank_sql("n.kind") +
                            " as rank, n.created_at as at, " + kNodeMemory +
                            " as memory from hits h cross join knowledge_nodes n on n.id = h.id where h.episode = 0 "
                            "and " + node_where(params) +
                            " union all select ep.id, 1, 'episode', " + std::to_string(kEpisodeRank) +
                            ", ep.recorded_at, ep.id from hits h cross join knowledge_episodes ep on ep.id = h.id "
                            "where h.episode = 1 and " + episode_where(params);
    return "with hits(id, episode) as materialized (" + hits +
           ") select id, is_episode, kind, at, matches from (select r.*, row_number() over (partition by "
           "coalesce(r.memory, r.id) order by r.rank, r.is_episode, r.at desc, r.id desc) as nth, count(*) over "
           "(partition by coalesce(r.memory, r.id)) as matches from (" +
           all + ") r) where nth = 1 order by rank, is_episode, lower(kind), kind, at desc, id desc";
  }

  // An entry of the listing as the walk finds it: the memory it stands for
  // (the one episode of a node, an episode's own id, or else the node's id).
  struct Listed {
    std::string id;
    bool episode = false;
    std::string lower_kind, memory;
    std::int64_t hits_at = 0;  // matching nodes and episodes read up to its row
    std::string kind;  // as stored
  };
  using Candidates = SearchIds;
  struct Walked {
    std::vector<Listed> entries;  // in listing order
    std::unordered_map<std::string, std::int64_t> matches;  // matching entries read, by memory
    std::int64_t hits = 0;  // matching nodes and episodes read
    bool more = false;  // stopped before the end of the namespace
    // The search ids of the entries that may match (search_candidate_ids),
    // for a text of three characters or more.
    std::shared_ptr<const Candidates> candidates;
  };

  // Whether the node (or episode) of search id `search_id` holds the text
  // and is in the current view of the listing.
  bool node_listable(Connection& db, const std::string& folded, std::string_view id) const {
    Params params{folded};
    const std::string sql = "select case when instr(coalesce(s.folded, " + std::string(NAME_FOLD_SQL) +
                            "(s.shown)), ?) > 0 then " + visible_node("n", params) +
                            " else 0 end from knowledge_nodes n cross join knowledge_search_text s on s.id = n.id and "
                            "s.episode = 0 where n.id = ?";
    params.emplace_back(std::string(id));
    const sqlite::Result r = db.execute(sql, params);
    return r.first() && (*r.first())[0].as_int() != 0;
  }
  bool episode_listable(Connection& db, const std::string& folded, std::string_view id) const {
    return episode_matches(db, folded, std::string(id)) != 0;
  }

  static bool same_run(const Key& a, const Key& b) {
    return a.rank == b.rank && a.episode == b.episode && a.lower_kind == b.lower_kind && a.kind == b.kind;
  }

  // The listing keys of the matches that memory `memory` (an episode's id)
  // stands for, in the current view: the nodes whose one episode it is
  // (people and agents stand for themselves) and the episode itself.
  std::vector<Key> members_of(Connection& db, const std::string& folded, const std::string& memory) const {
    const std::string fold = NAME_FOLD_SQL;
    std::vector<Key> out;
    Params params{memory, *q.namespace_};
    // (Each linked node's text is checked before its row is read: on a cold
    // file cache most of a memory's nodes are passed over on the first.)
    std::string sql = "select n.id, n.kind, n.created_at from (select distinct node_id from knowledge_node_episodes "
                      "where episode_id = ?) ne cross join knowledge_search_text s on s.id = ne.node_id and "
                      "s.episode = 0 cross join knowledge_nodes n on n.id = ne.node_id where n.ns = ?";
    if (has_text(q.scope)) {
      sql += " and n.scope = ?";
      params.emplace_back(*q.scope);
    }
    sql += " and lower(n.kind) not in ('entity', 'agent') and " + visible_node("n", params) + " and " + kNodeMemory +
           " = ? and instr(coalesce(s.folded, " + fold + "(s.shown)), ?) > 0";
    params.emplace_back(memory);
    params.emplace_back(folded);
    db.each(sql, params, [&](Row& row) { out.push_back(node_key(text_of(row[0]), text_of(row[1]), text_of(row[2]))); });
    Params ep_params{memory};
    const std::string ep_sql = "select ep.id, ep.recorded_at from knowledge_episodes ep cross join knowledge_search_text s "
                               "on s.id = ep.id and s.episode = 1 where ep.id = ? and " + episode_where(ep_params) +
                               " and instr(coalesce(s.folded, " + fold + "(s.shown)), ?) > 0";
    ep_params.emplace_back(folded);
    db.each(ep_sql, ep_params, [&](Row& row) { out.push_back(episode_key(text_of(row[0]), text_of(row[1]))); });
    return out;
  }

  // Whether a match of memory `memory` is `from` or comes before it (so
  // that the listing lists the memory there).
  bool listed_before(Connection& db, const std::string& folded, const std::string& memory, const Key& from) const {
    for (const Key& key : members_of(db, folded, memory))
      if (!precedes(from, key)) return true;
    return false;
  }

  // The listing key of node (or episode) `id` where the listing lists it as
  // an entry: it matches in the current view and no match of its memory
  // comes before it; else none.
  std::optional<Key> entry_key(Connection& db, const std::string& folded, const std::string& id, bool episode) const {
    const std::string fold = NAME_FOLD_SQL;
    Key key;
    std::string memory = id;
    if (episode) {
      Params params{id};
      const std::string sql = "select ep.recorded_at from knowledge_episodes ep cross join knowledge_search_text s on "
                              "s.id = ep.id and s.episode = 1 where ep.id = ? and " + episode_where(params) +
                              " and instr(coalesce(s.folded, " + fold + "(s.shown)), ?) > 0";
      params.emplace_back(folded);
      const sqlite::Result r = db.execute(sql, params);
      if (!r.first()) return std::nullopt;
      key = episode_key(id, text_of((*r.first())[0]));
    } else {
      Params params{id, *q.namespace_};
      std::string sql = "select n.kind, n.created_at, " + std::string(kNodeMemory) +
                        " from knowledge_nodes n cross join knowledge_search_text s on s.id = n.id and s.episode = 0 "
                        "where n.id = ? and n.ns = ?";
      if (has_text(q.scope)) {
        sql += " and n.scope = ?";
        params.emplace_back(*q.scope);
      }
      sql += " and " + visible_node("n", params) + " and instr(coalesce(s.folded, " + fold + "(s.shown)), ?) > 0";
      params.emplace_back(folded);
      const sqlite::Result r = db.execute(sql, params);
      if (!r.first()) return std::nullopt;
      const Row& row = *r.first();
      key = node_key(id, text_of(row[0]), text_of(row[1]));
      if (key.lower_kind != "entity" && key.lower_kind != "agent" && row[2].is_text()) memory = row[2].as_text();
    }
    if (episode || memory != id) {
      for (const Key& other : members_of(db, folded, memory))
        if (precedes(other, key)) return std::nullopt;
    }
    return key;
  }

  // The entries listed up to `from` that the walked entries are linked to
  // (by a stored edge either way, or an episode's link), and the links at
  // the walked entries (each edge with whether the view shows it, by
  // `shown` on alias e); nullopt when a walked node has more than `cap`
  // edges at one end, or the walked nodes more than `most_links` in all.
  struct Before {
    IdSet nodes, episodes;
    EntryLinks at;
  };
  std::optional<Before> listed_before_of(Connection& db, const std::string& folded, const Walked& walked,
                                         const Key& from, const std::string& shown, const Params& shown_params,
                                         std::int64_t cap, std::int64_t most_links) const {
    IdSet walked_nodes, walked_episodes;
    for (const Listed& entry : walked.entries) (entry.episode ? walked_episodes : walked_nodes).insert(entry.id);
    std::optional<EntryLinks> at = links_at(db, walked_nodes, walked_episodes, shown, shown_params, cap, most_links);
    if (!at) return std::nullopt;
    Before out;
    IdSet linked_nodes, linked_episodes;
    const auto consider = [&](const std::string& id, bool episode) {
      if (!(episode ? walked_episodes : walked_nodes).contains(id)) (episode ? linked_episodes : linked_nodes).insert(id);
    };
    for (const EntryEdge& e : at->edges) {
      if (walked_nodes.contains(e.src)) consider(e.dst, false);
      if (walked_nodes.contains(e.dst)) consider(e.src, false);
    }
    for (const auto& [episode, node] : at->links) {
      if (walked_nodes.contains(node)) consider(episode, true);
      if (walked_episodes.contains(episode)) consider(node, false);
    }
    out.at = std::move(*at);
    // (Those that come up to `from` in the listing's order, found from the
    // place the search index keeps beside each text, without reading a
    // node; of them, those that may hold the text, and of those the
    // entries.)
    const std::size_t chunk = static_cast<std::size_t>(std::max(1, db.variable_limit() - 8));
    const Candidates* maybe = walked.candidates.get();
    for (const bool episode : {false, true}) {
      const IdSet& linked = episode ? linked_episodes : linked_nodes;
      std::vector<std::string> holding;
      for (auto it = linked.begin(); it != linked.end();) {
        IdSet part;
        for (; it != linked.end() && part.size() < chunk; ++it) part.insert(*it);
        Params params{std::int64_t{episode}};
        const std::string sql = "select s.id, s.kind, s.at, s.search_id from knowledge_search_text s where s.episode "
                                "= ? and s.id in " + bind_ids(part, params);
        db.each(sql, params, [&](Row& row) {
          if (maybe && !maybe->contains(row[3].as_int())) return;
          std::string id = text_of(row[0]);
          const Key key = episode ? episode_key(id, text_of(row[2])) : node_key(id, text_of(row[1]), text_of(row[2]));
          if (!precedes(from, key)) holding.push_back(std::move(id));
        });
      }
      for (std::string& id : holding) {
        const std::optional<Key> key = entry_key(db, folded, id, episode);
        if (key && !precedes(from, *key)) (episode ? out.episodes : out.nodes).insert(std::move(id));
      }
    }
    return out;
  }

  // The listing read in its own order: the namespace's nodes kind by kind
  // (newest first), then its episodes, each stepped from the search index's
  // listing and checked against its folded text (a text of three characters
  // or more: only the rows the trigram index has not ruled out); an entry
  // is a match whose memory no earlier match stands for. Stops once
  // `wanted` entries are found and `bounds.look_ahead_rows` rows read (or
  // at the end). Where it has fewer entries after `bounds.walk_rows` rows
  // and `bounds.rows_per_entry` more for each one wanted, and, where the
  // index ruled out the rows that cannot match, `bounds.rows_per_hit` more
  // for each entry that may (the matches lie in runs far down the listing
  // past more rows than that), it gives up (nullopt: every match is read
  // instead), unless `bounds.census_hits` entries or more match: reading
  // and ordering that many costs more than stepping the listing to its end.
  // (From `from` on, when given: the walk starts after that entry, and a
  // memory that a match before it stands for is passed over.)
  std::optional<Walked> walk(Connection& db, const std::string& folded, std::int64_t wanted,
                             const SearchWalk& bounds, const Key* from = nullptr) const {
    const std::string fold = NAME_FOLD_SQL;
    std::vector<Key> runs;
    for (std::optional<std::string> last;;) {
      const std::string sql = std::string("select kind from knowledge_nodes indexed by ") + kNodeIndex +
                              " where ns = ?" + (last ? " and kind > ?" : "") + " order by kind limit 1";
      sqlite::Result r = last ? db.execute(sql, {*q.namespace_, *last}) : db.execute(sql, {*q.namespace_});
      if (!r.first()) break;
      last = text_of((*r.first())[0]);
      runs.push_back(node_key("", *last, ""));
    }
    runs.push_back(episode_key("", ""));
    std::sort(runs.begin(), runs.end(), precedes);

    const std::string memory_sql =
        "select case when min(episode_id) = max(episode_id) then min(episode_id) end from knowledge_node_episodes "
        "where node_id = ?";
    struct Enough {};
    // (The entries the index says may hold the text, read once from the
    // index alone; a row of no other is passed over by its search id, read
    // from the listing beside its key, without a look-up of its text or its
    // node. None for a text of one or two characters held too often for
    // that: each row's text is read.)
    std::shared_ptr<const Candidates> candidates;
    if (text::cp_len(folded) >= 3) {
      candidates = std::make_shared<const Candidates>(search_candidate_ids(db, folded));
    } else if (std::optional<Candidates> ids = short_text_candidate_ids(db, folded)) {
      candidates = std::make_shared<const Candidates>(std::move(*ids));
    }
    const Candidates* maybe = candidates.get();
    // (A text that very many entries hold, counted from the index, which
    // costs little, is walked to its page however far it lies; a text of
    // one or two characters held too often for the index is counted from
    // the texts once a bounded walk gave up.)
    std::int64_t counted = 0;
    if (text::cp_len(folded) >= 3)
      counted = search_hits_up_to(db, folded, *q.namespace_, bounds.census_hits);
    else if (maybe)
      counted = std::min<std::int64_t>(bounds.census_hits, static_cast<std::int64_t>(maybe->size()));
    const bool many = counted >= bounds.census_hits;
    // (`bounded`: the pass gives up after the first walk's rows; one that
    // is not bounded never gives up.)
    const auto pass = [&](bool bounded) -> std::optional<Walked> {
      Walked out;
      std::unordered_set<std::string> seen;  // the memories listed
      std::int64_t rows = 0;
      const auto times = [](std::int64_t a, std::int64_t b) {
        return a <= 0 || b <= 0 ? 0 : b > INT64_MAX / a ? INT64_MAX : a * b;
      };
      const auto plus = [](std::int64_t a, std::int64_t b) { return b > INT64_MAX - a ? INT64_MAX : a + b; };
      const std::int64_t give_up =
          bounded ? plus(plus(bounds.walk_rows, times(bounds.rows_per_entry, wanted)),
                         maybe ? times(bounds.rows_per_hit, counted) : 0)
                  : INT64_MAX;
      try {
        for (const Key& run : runs) {
          // (A run before the one `from` is in is passed over; that one
          // starts after it.)
          const bool resumed = from && same_run(run, *from);
          if (from && !resumed && precedes(run, *from)) continue;
          // (A run read from the search index's listing: each row's id with
          // its search id, or whether its folded text holds a text shorter
          // than a trigram.)
          Params params;
          std::string sql = "select s.id, ";
          if (maybe) {
            sql += "s.search_id";
          } else {
            sql += "instr(coalesce(s.folded, " + fold + "(s.shown)), ?) > 0";
            params.emplace_back(folded);
          }
          sql += " from knowledge_search_text s indexed by idx_knowledge_search_text_listing where s.ns = ? and "
                 "s.episode = ? and s.kind ";
          params.emplace_back(*q.namespace_);
          params.emplace_back(std::int64_t{run.episode});
          if (run.episode) {
            sql += "is null";
          } else {
            sql += "= ?";
            params.emplace_back(run.kind);
          }
          if (has_text(q.scope)) {
            sql += " and s.scope = ?";
            params.emplace_back(*q.scope);
          }
          if (resumed) {
            sql += " and (s.at < ? or (s.at = ? and s.id < ?))";
            params.insert(params.end(), {from->at, from->at, from->id});
          }
          sql += " order by s.at desc, s.id desc";
          const bool named = run.lower_kind == "entity" || run.lower_kind == "agent";
          db.each_text_and_int(sql, params, [&](std::string_view id, std::int64_t hit) {
            ++rows;
            // (`hit` is the row's search id, or whether its text holds the
            // search text; a match is one that holds it in the current view.)
            if (maybe ? maybe->contains(hit) : hit != 0)
              hit = run.episode ? episode_listable(db, folded, id) : node_listable(db, folded, id);
            else
              hit = 0;
            if (hit) {
              ++out.hits;
              std::string memory(id);
              if (!run.episode && !named) {
                const sqlite::Result r = db.execute(memory_sql, {std::string(id)});
                if (r.first() && (*r.first())[0].is_text()) memory = (*r.first())[0].as_text();
              }
              ++out.matches[memory];
              const bool shared = run.episode || memory != id;  // a memory other matches may stand for
              if (seen.insert(memory).second && !(from && shared && listed_before(db, folded, memory, *from)))
                out.entries.push_back(Listed{std::string(id), run.episode != 0,
                                             run.episode ? std::string("episode") : run.lower_kind, memory, out.hits,
                                             run.kind});
            }
            const auto found = static_cast<std::int64_t>(out.entries.size());
            if (found >= wanted && rows >= bounds.look_ahead_rows) throw Enough{};
            if (found < wanted && rows >= give_up) throw Enough{};
          });
        }
      } catch (const Enough&) {
        if (static_cast<std::int64_t>(out.entries.size()) < wanted) return std::nullopt;
        out.more = true;
      }
      out.candidates = candidates;
      return out;
    };
    if (many) return pass(false);
    if (std::optional<Walked> first = pass(true)) return first;
    if (maybe || search_hits_up_to(db, folded, *q.namespace_, bounds.census_hits) < bounds.census_hits)
      return std::nullopt;
    return pass(false);
  }

  // The matching nodes and episode of memory `memory` (an entry that
  // stands for one), as the listing counts them in "matches". (With the
  // search ids of the entries that may match, `maybe`: the memory's other
  // nodes are passed over by their search id, from the index of (id,
  // episode) alone, without reading their texts.)
  std::int64_t matches_of(Connection& db, const std::string& folded, const std::string& memory,
                          const Candidates* maybe = nullptr) const {
    const std::string fold = NAME_FOLD_SQL;
    Params params;
    std::string linked = "(select distinct node_id from knowledge_node_episodes where episode_id = ?)";
    if (maybe) {
      Value ids = Value::array();
      db.each("select distinct ne.node_id, s.search_id from knowledge_node_episodes ne cross join knowledge_search_text s "
              "on s.id = ne.node_id and s.episode = 0 where ne.episode_id = ?",
              {memory}, [&](Row& row) {
                if (maybe->contains(row[1].as_int())) ids.push_back(text_of(row[0]));
              });
      linked = "(select value as node_id from json_each(?))";
      params.emplace_back(ids.dump());
    } else {
      params.emplace_back(memory);
    }
    // (From the memory's links: the planner would rather read the
    // namespace's nodes and look each up in them. Each node's text is
    // checked before its row is read.)
    std::string sql = "select count(*) from " + linked + " ne cross join knowledge_search_text s on s.id = ne.node_id "
                      "and s.episode = 0 cross join knowledge_nodes n on n.id = ne.node_id where lower(n.kind) not in "
                      "('entity', 'agent') and " + node_where(params) + " and " + kNodeMemory + " = ? and "
                      "instr(coalesce(s.folded, " + fold + "(s.shown)), ?) > 0";
    params.emplace_back(memory);
    params.emplace_back(folded);
    return count_of(db, sql, params) + episode_matches(db, folded, memory);
  }

  // 1 when episode `memory` holds the text in the current view, else 0.
  std::int64_t episode_matches(Connection& db, const std::string& folded, const std::string& memory) const {
    const std::string fold = NAME_FOLD_SQL;
    Params ep_params{memory};
    const std::string ep_sql = "select count(*) from knowledge_episodes ep cross join knowledge_search_text s on "
                               "s.id = ep.id and s.episode = 1 where ep.id = ? and " + episode_where(ep_params) +
                               " and instr(coalesce(s.folded, " + fold + "(s.shown)), ?) > 0";
    ep_params.emplace_back(folded);
    return count_of(db, ep_sql, ep_params);
  }
};

// While it lives, the connection's statements ask `stopped` every few
// thousand steps and end with SQLITE_INTERRUPT once it says true.
class StopWhen {
 public:
  // (`stopped` null or empty: never.)
  StopWhen(Connection& db, const std::function<bool()>* stopped) : handle_(db.handle()) {
    if (!stopped || !*stopped) return;
    sqlite3_progress_handler(
        handle_, 4000, [](void* f) { return (*static_cast<const std::function<bool()>*>(f))() ? 1 : 0; },
        const_cast<std::function<bool()>*>(stopped));
    set_ = true;
  }
  ~StopWhen() {
    if (set_) sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
  }
  StopWhen(const StopWhen&) = delete;
  StopWhen& operator=(const StopWhen&) = delete;

 private:
  sqlite3* handle_;
  bool set_ = false;
};

// The ids of `place` as a JSON array (for json_each).
std::string listed_ids_json(const std::unordered_map<std::string, std::int64_t>& place) {
  Value ids = Value::array();
  for (const auto& [id, at] : place) ids.push_back(id);
  return ids.dump();
}

// Appends to `out` the row ids of the edges with node `id` at end `column`
// ("src_id" or "dst_id"), read from that end's index alone; at most `most`
// (all for a negative `most`).
void edge_rowids(Connection& db, const char* column, const std::string& id, std::int64_t most,
                 std::vector<std::int64_t>& out) {
  std::string sql = std::string("select rowid from knowledge_edges indexed by ") +
                    (std::string_view(column) == "src_id" ? "idx_knowledge_edges_src" : "idx_knowledge_edges_dst") +
                    " where " + column + " = ?";
  Params params{id};
  if (most >= 0) {
    sql += " limit ?";
    params.emplace_back(most);
  }
  db.each(sql, params, [&](Row& row) { out.push_back(row[0].as_int()); });
}

// Hands `each` the rows of `select` + " where e.rowid in (...)" + `tail`
// over the edges of `rowids` (sorted here), many at a time: SQLite steps
// them in row-id order, so that edges written together are read from one
// page, once.
void each_edge_by_rowid(Connection& db, std::vector<std::int64_t>& rowids, const std::string& select,
                        const std::string& tail, const Params& tail_params, const std::function<void(Row&)>& each) {
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  const std::size_t chunk =
      static_cast<std::size_t>(std::max<std::int64_t>(1, db.variable_limit() - static_cast<std::int64_t>(tail_params.size()) - 8));
  for (std::size_t at = 0; at < rowids.size(); at += chunk) {
    const std::size_t end = std::min(rowids.size(), at + chunk);
    Params params;
    std::string sql = select + " where e.rowid in (";
    for (std::size_t i = at; i < end; ++i) {
      sql += i == at ? "?" : ",?";
      params.emplace_back(rowids[i]);
    }
    sql += ")" + tail;
    params.insert(params.end(), tail_params.begin(), tail_params.end());
    db.each(sql, params, each);
  }
}

// How many edges have node `id` at end `column`, counted up to `cap` + 1.
std::int64_t degree_past(Connection& db, const char* column, const std::string& id, std::int64_t cap) {
  return count_of(db, std::string("select count(*) from (select 1 from knowledge_edges where ") + column +
                          " = ? limit ?)",
                  {id, cap + 1});
}

// Where the listing holds one end of an edge or link: in the listing (at
// `key`), or in the current view but stored under another namespace or
// scope (a node the page sends beside the edge), or neither.
struct End {
  bool listed = false;
  bool elsewhere = false;
  Key key;
};

// A search page's cursor: the entries before it with their counts (the
// matching nodes and episodes read up to the last of them, the edges
// between them, the entries per kind) and, for a listing walked in its own
// order, the last of them, where the next page's walk starts. Written as
// JSON with the search it belongs to.
struct Cursor {
  std::int64_t offset = 0, hits = 0, edges = 0;
  std::map<std::string, std::int64_t> kinds;
  std::optional<Key> last;
};

constexpr const char* kNotACursor = NOT_A_CURSOR;

std::string cursor_text(const Cursor& c, const std::string& folded, const NamespacePageQuery& q) {
  vesk::py::ObjectBuilder out;
  out.set("query", folded);
  out.set("namespace", *q.namespace_);
  out.set("scope", has_text(q.scope) ? Value(*q.scope) : Value(nullptr));
  out.set("offset", c.offset);
  if (c.last) {
    vesk::py::ObjectBuilder kinds;
    for (const auto& [kind, n] : c.kinds) kinds.set(kind, n);
    out.set("hits", c.hits);
    out.set("edges", c.edges);
    out.set("kinds", kinds.take());
    out.set("episode", c.last->episode != 0);
    out.set("kind", c.last->kind);
    out.set("at", c.last->at);
    out.set("id", c.last->id);
  }
  return out.take().dump();
}

Cursor parse_cursor(const std::string& text_form, const std::string& folded, const NamespacePageQuery& q) {
  Value v;
  try {
    v = text::json_loads(text_form, 8);
  } catch (const std::exception&) {
    throw vesk::py::ValueError(kNotACursor);
  }
  const auto count = [&](const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) throw vesk::py::ValueError(kNotACursor);
    return it->get<std::int64_t>();
  };
  const auto word = [&](const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) throw vesk::py::ValueError(kNotACursor);
    return it->get<std::string>();
  };
  if (!v.is_object() || word("query") != folded || word("namespace") != *q.namespace_)
    throw vesk::py::ValueError(kNotACursor);
  auto scope = v.find("scope");
  const bool scope_same = scope != v.end() && (has_text(q.scope) ? scope->is_string() && scope->get<std::string>() == *q.scope
                                                                  : scope->is_null());
  if (!scope_same) throw vesk::py::ValueError(kNotACursor);
  Cursor c;
  c.offset = count("offset");
  if (!v.contains("id")) return c;
  c.hits = count("hits");
  c.edges = count("edges");
  auto kinds = v.find("kinds");
  auto episode = v.find("episode");
  if (kinds == v.end() || !kinds->is_object() || episode == v.end() || !episode->is_boolean())
    throw vesk::py::ValueError(kNotACursor);
  for (auto it = kinds->begin(); it != kinds->end(); ++it) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) throw vesk::py::ValueError(kNotACursor);
    c.kinds[it.key()] = it->get<std::int64_t>();
  }
  c.last = episode->get<bool>() ? episode_key(word("id"), word("at")) : node_key(word("id"), word("kind"), word("at"));
  return c;
}

// The most edges at one end of an entry that a page read by its cursor
// steps; a page with an entry of more is read by its offset.
constexpr std::int64_t kCursorDegree = 2000;

}  // namespace

Value namespace_page(Connection& db, const NamespacePageQuery& q) {
  const std::int64_t limit = std::max<std::int64_t>(1, std::min(q.limit, kMaxPage));
  std::int64_t offset = std::max<std::int64_t>(0, q.offset);
  const std::string search_text = q.query ? text::strip(*q.query) : std::string();
  const bool searching = !search_text.empty();
  const Plain plain{q, view_count_sources(db)};
  const Search search{q, search_text};
  if (searching) ensure_name_fold(db);
  // A search that its caller no longer waits for stops.
  const StopWhen stop(db, searching ? &q.stopped : nullptr);

  // ---- the listing's counts and the page's entries
  std::map<std::string, std::int64_t> kinds;
  std::int64_t total_nodes = 0, total_matches = 0, total_edges = 0;
  bool search_more = false;  // the search's counts cover only the matches read
  Page page;
  // The search listing's places, by node id and by episode id.
  std::unordered_map<std::string, std::int64_t> node_place, episode_place;
  std::string listed_json;  // the listed node ids as a JSON array, once made
  // A search's cursors: the one the page was asked after, the next page's
  // (its edge count once known); whether the listing was walked (its
  // walked entries), and whether it started after the cursor, with the
  // entries before it that the walked ones are linked to.
  std::optional<Cursor> cursor;
  Cursor next;
  std::optional<std::int64_t> next_edges;
  bool walked_listing = false, resumed = false;
  IdSet walked_nodes, walked_episodes;
  std::optional<Search::Before> before;
  // A search's page edges where they were found with the listing's count:
  // the row ids of the stored edges between a page node and a listed node.
  std::optional<std::vector<std::int64_t>> page_edge_rowids;
  std::string search_folded;
  if (!searching) {
    const std::vector<Segment> segments = plain.segments(db);
    std::int64_t skip = offset;
    for (const Segment& segment : segments) {
      kinds[segment.first.episode ? "episode" : segment.first.lower_kind] += segment.count;
      total_nodes += segment.count;
      if (skip >= segment.count) {
        skip -= segment.count;
        continue;
      }
      const std::int64_t wanted = limit - static_cast<std::int64_t>(page.entries.size());
      if (wanted <= 0) continue;
      for (std::string& id : plain.run(db, segment, skip, wanted)) {
        (segment.first.episode ? page.episodes : page.nodes).insert(id);
        page.entries.emplace_back(std::move(id), segment.first.episode != 0);
      }
      skip = 0;
    }
    total_edges = plain.edge_total(db);
  } else {
    // A text that many entries hold: the listing walked in its own order up
    // to the page and a look-ahead (its counts then cover what was read);
    // else, or when the walk finds too few, every match read from the index.
    const std::string folded = text::name_fold(search_text);
    search_folded = folded;
    const SearchWalk& bounds = search_walk();
    std::optional<Search::Walked> walked;
    const bool short_text = text::cp_len(folded) < 3;
    if (q.after) {
      cursor = parse_cursor(*q.after, folded, q);
      offset = cursor->offset;
      // (The page follows the cursor's entry where the listing holds it
      // now: an entry moved since, in time or kind, is followed from its new
      // place by every reading below; one no longer listed, from the place
      // it had.)
      if (cursor->last) {
        if (std::optional<Key> now = search.entry_key(db, folded, cursor->last->id, cursor->last->episode != 0))
          cursor->last = std::move(*now);
      }
    }
    // Whether the listing's view shows a stored edge on alias e. (The unary
    // plus keeps a statement that finds the edges by their row ids or an end
    // index on those: the planner would rather step every edge of the
    // namespace.)
    Params shown_edge_params{*q.namespace_};
    std::string shown_edge_sql = "+e.ns = ?";
    if (plain.scoped()) {
      shown_edge_sql += " and +e.scope = ?";
      shown_edge_params.emplace_back(*q.scope);
    }
    for (std::string& c : _edge_time_clauses(shown_edge_params, std::nullopt, false)) shown_edge_sql += " and " + c;
    const std::int64_t hits = search_hits_up_to(db, folded, *q.namespace_, bounds.frequent);
    // (A page asked after a cursor but read from the start: it starts after
    // the cursor's entry wherever the listing now holds that, so that what
    // was written between two pages neither repeats an entry nor skips
    // one; the place of that entry among `n` entries read in listing order,
    // each given as its id and whether it is an episode.)
    const auto after_last = [&](std::size_t n, const auto& entry_at) {
      if (!cursor || !cursor->last) return false;
      for (std::size_t i = 0; i < n; ++i) {
        const auto [id, episode] = entry_at(i);
        if (episode == (cursor->last->episode != 0) && *id == cursor->last->id) {
          offset = static_cast<std::int64_t>(i) + 1;
          return true;
        }
      }
      return false;
    };
    if (hits >= bounds.frequent) {
      // A page after a cursor of a walked listing: the walk starts after
      // its last entry, and the entries listed before it that the page's
      // entries are linked to are found from those links (for edges that
      // ride with this page), where that costs less than walking from the
      // start: near the start, or with entries of more links than a few for
      // each entry before it, the page is walked from the start instead (and
      // one with an entry of very many links always is).
      const auto times = [](std::int64_t a, std::int64_t b) { return a != 0 && b > INT64_MAX / a ? INT64_MAX : a * b; };
      const std::int64_t resumed_cost = times(limit + 1, std::max<std::int64_t>(0, bounds.resumed_entry_cost));
      bool tried = false;
      const auto resume = [&](std::int64_t most_links) {
        tried = true;
        walked = search.walk(db, folded, limit + 1, bounds, &*cursor->last);
        if (walked && !(before = search.listed_before_of(db, folded, *walked, *cursor->last, shown_edge_sql,
                                                         shown_edge_params, kCursorDegree, most_links)))
          walked.reset();
        resumed = walked.has_value();
      };
      if (cursor && cursor->last && cursor->offset > resumed_cost)
        resume(times(cursor->offset, std::max<std::int64_t>(1, bounds.links_per_entry_before)));
      if (!walked) {
        walked = search.walk(db, folded, offset + limit + 1, bounds);
        const std::int64_t asked = offset;
        const bool placed = walked && after_last(walked->entries.size(), [&](std::size_t i) {
          return std::pair{&walked->entries[i].id, walked->entries[i].episode};
        });
        if (placed && offset > asked && walked->more &&
            static_cast<std::int64_t>(walked->entries.size()) < offset + limit + 1) {
          // (The entry moved down the listing: the walk goes on to its page.)
          walked = search.walk(db, folded, offset + limit + 1, bounds);
        } else if (!placed && walked && cursor && cursor->last && !tried) {
          // (The entry is gone from the listing: the page is the entries
          // after its place, as the walk from the cursor finds them.)
          std::optional<Search::Walked> from_start = std::move(walked);
          resume(INT64_MAX);
          if (!walked) walked = std::move(from_start);
        }
      }
    } else if (short_text && hits == 0) {
      walked.emplace();  // no node or episode of the namespace holds it
    }
    std::int64_t at = resumed ? offset : 0;
    if (walked) {
      walked_listing = true;
      total_matches = (resumed ? cursor->hits : 0) + walked->hits;
      if (resumed) kinds = cursor->kinds;
      search_more = walked->more;
      for (Search::Listed& entry : walked->entries) {
        kinds[entry.lower_kind] += 1;
        (entry.episode ? episode_place : node_place).emplace(entry.id, at);
        (entry.episode ? walked_episodes : walked_nodes).insert(entry.id);
        if (at >= offset && at < offset + limit) {
          (entry.episode ? page.episodes : page.nodes).insert(entry.id);
          // (A walk that stopped early, or started after a cursor, has not
          // read every match of a memory: those of the page's memories are
          // counted.)
          std::int64_t matches = walked->matches[entry.memory];
          if ((walked->more || resumed) && (entry.episode || entry.memory != entry.id))
            matches = search.matches_of(db, folded, entry.memory, walked->candidates.get());
          page.matches_of[entry.id] = matches;
          // (What the next page's cursor holds of the entries up to here.)
          next.offset = at + 1;
          next.hits = (resumed ? cursor->hits : 0) + entry.hits_at;
          next.last = entry.episode ? episode_key(entry.id, "") : node_key(entry.id, entry.kind, "");
          page.entries.emplace_back(entry.id, entry.episode);
        }
        if (at < offset + limit) ++next.kinds[entry.lower_kind];
        ++at;
      }
      if (resumed) {
        for (const auto& [kind, n] : cursor->kinds) next.kinds[kind] += n;
        for (const std::string& id : before->nodes) node_place.emplace(id, offset - 1);
        for (const std::string& id : before->episodes) episode_place.emplace(id, offset - 1);
      }
    } else {
      struct Match {
        std::string id;
        bool episode;
        std::int64_t matches;
      };
      std::vector<Match> every;
      Params params;
      // (After a cursor of a walked listing: the page starts at the first
      // entry that comes after the cursor's, which may be gone.)
      std::int64_t up_to_last = 0;
      db.each(search.rows(db, params), params, [&](Row& row) {
        kinds[text::lower(text_of(row[2]))] += 1;
        total_matches += row[4].as_int();
        std::string id = text_of(row[0]);
        const bool episode = row[1].as_int() != 0;
        if (cursor && cursor->last &&
            !precedes(*cursor->last, episode ? episode_key(id, text_of(row[3])) : node_key(id, text_of(row[2]), text_of(row[3]))))
          ++up_to_last;
        every.push_back(Match{std::move(id), episode, row[4].as_int()});
      });
      if (cursor && cursor->last) offset = up_to_last;
      for (Match& m : every) {
        (m.episode ? episode_place : node_place).emplace(m.id, at);
        if (at >= offset && at < offset + limit) {
          (m.episode ? page.episodes : page.nodes).insert(m.id);
          page.matches_of[m.id] = m.matches;
          page.entries.emplace_back(std::move(m.id), m.episode);
        }
        ++at;
      }
    }
    total_nodes = at;
    // The edges between listed entries: each stored edge counted from its
    // source, each link from its episode (after a cursor: those before it
    // as the cursor counts them, and those that the walked entries add).
    // A node of more edges than the listing has entries (the agent that
    // wrote every memory) has its edges counted from the listed ends
    // instead (see below).
    const std::int64_t cap = static_cast<std::int64_t>(node_place.size());
    IdSet hubs;
    IdSet listed_nodes, listed_episodes;
    if (walked_listing) {
      for (const auto& [id, place] : node_place) listed_nodes.insert(id);
      for (const auto& [id, place] : episode_place) listed_episodes.insert(id);
    }
    if (resumed) {
      // (Each walked entry's edges, and those of the page alone for the
      // next cursor, counted from the links read at them once; the page's
      // edges among them, sent below.)
      total_edges = cursor->edges + links_touching(before->at, listed_nodes, listed_episodes, walked_nodes,
                                                   walked_episodes);
      page_edge_rowids.emplace();
      for (const EntryEdge& e : before->at.edges) {
        if ((page.nodes.contains(e.src) && node_place.contains(e.dst)) ||
            (page.nodes.contains(e.dst) && node_place.contains(e.src)))
          page_edge_rowids->push_back(e.rowid);
      }
      std::sort(page_edge_rowids->begin(), page_edge_rowids->end());
    }
    const std::unordered_map<std::string, std::int64_t> none;
    // (The edges between listed nodes are found from the end indexes alone,
    // by their row ids: those out of each listed node and those into each,
    // an edge in both being one between two of them. Reading each edge's
    // row to learn its other end reads a page or more for each on a cold
    // file cache, where an index page holds the row ids of a hundred or
    // so. A node of more than `cap` edges out (a hub: the agent that wrote
    // every memory, a person many memories name) has its edges out read
    // while they stay within a few times the edges into the listed nodes;
    // past that the rows of the edges into the listed nodes not yet told
    // are read, in row-id order, for their source. The view's terms are
    // checked on the edges found alone.)
    if (!resumed) {
      std::unordered_map<std::int64_t, const std::string*> src_of, dst_of;  // keys of node_place
      for (const auto& [id, place] : node_place) {
        std::vector<std::int64_t> out;
        edge_rowids(db, "src_id", id, cap + 1, out);
        if (static_cast<std::int64_t>(out.size()) > cap) {
          hubs.insert(id);
          continue;
        }
        for (const std::int64_t rowid : out) src_of.emplace(rowid, &id);
      }
      for (const auto& [id, place] : node_place) {
        std::vector<std::int64_t> in;
        edge_rowids(db, "dst_id", id, -1, in);
        for (const std::int64_t rowid : in) dst_of.emplace(rowid, &id);
      }
      const std::int64_t budget = 32 * static_cast<std::int64_t>(dst_of.size()) + 4096;
      std::int64_t read = 0;
      IdSet wide;
      for (const std::string& hub : hubs) {
        const std::int64_t left = budget - read;
        std::vector<std::int64_t> out;
        if (left > 0) edge_rowids(db, "src_id", hub, left + 1, out);
        if (left <= 0 || static_cast<std::int64_t>(out.size()) > left) {
          wide.insert(hub);
          continue;
        }
        read += static_cast<std::int64_t>(out.size());
        const std::string* key = &node_place.find(hub)->first;
        for (const std::int64_t rowid : out) src_of.emplace(rowid, key);
      }
      std::vector<std::int64_t> between, rest;
      for (const auto& [rowid, dst] : dst_of) {
        if (src_of.contains(rowid)) between.push_back(rowid);
        else if (!wide.empty()) rest.push_back(rowid);
      }
      if (!wide.empty()) {
        each_edge_by_rowid(db, rest, "select e.rowid, e.src_id from knowledge_edges e", "", {}, [&](Row& row) {
          const auto hub = wide.find(text_of(row[1]));
          if (hub == wide.end()) return;
          between.push_back(row[0].as_int());
          src_of.emplace(row[0].as_int(), &node_place.find(*hub)->first);
        });
      }
      std::sort(between.begin(), between.end());
      // (The page's edges among them, sent below.)
      page_edge_rowids.emplace();
      for (const std::int64_t rowid : between) {
        if (page.nodes.contains(*src_of.at(rowid)) || page.nodes.contains(*dst_of.at(rowid)))
          page_edge_rowids->push_back(rowid);
      }
      each_edge_by_rowid(db, between, "select count(*) from knowledge_edges e", " and " + shown_edge_sql,
                         shown_edge_params, [&](Row& row) { total_edges += row[0].as_int(); });
    }
    for (const auto& [id, place] : resumed ? none : episode_place) {
      db.each("select distinct node_id from knowledge_node_episodes where episode_id = ?", {id},
              [&](Row& row) { total_edges += node_place.contains(text_of(row[0])) ? 1 : 0; });
    }
    if (walked_listing) {
      // (The next cursor's count: those less the edges of the entries past
      // the page.)
      IdSet past_nodes, past_episodes;
      for (const std::string& id : walked_nodes) if (node_place.at(id) >= offset + limit) past_nodes.insert(id);
      for (const std::string& id : walked_episodes) if (episode_place.at(id) >= offset + limit) past_episodes.insert(id);
      if (resumed) {
        next_edges = total_edges - links_touching(before->at, listed_nodes, listed_episodes, past_nodes, past_episodes);
      } else if (const auto at = links_at(db, past_nodes, past_episodes, shown_edge_sql, shown_edge_params,
                                          kCursorDegree)) {
        next_edges = total_edges - links_touching(*at, listed_nodes, listed_episodes, past_nodes, past_episodes);
      }
    }
  }

  std::unordered_map<std::string, Row> node_row_by_id, episode_row_by_id;
  if (!page.nodes.empty()) {
    Params params;
    const std::string sql = "select n.* from knowledge_nodes n where n.id in " + bind_ids(page.nodes, params);
    db.each(sql, params, [&](Row& row) { node_row_by_id.emplace(text_of(row["id"]), row); });
  }
  if (!page.episodes.empty()) {
    Params params;
    const std::string sql = "select ep.* from knowledge_episodes ep where ep.id in " + bind_ids(page.episodes, params);
    db.each(sql, params, [&](Row& row) { episode_row_by_id.emplace(text_of(row["id"]), row); });
  }

  // Where the listing holds a node end (columns ns, scope, kind, created_at
  // and whether the current view shows it) or an episode end.
  const auto node_end = [&](const std::string& id, const SqlValue& ns, const SqlValue& scope, const SqlValue& kind,
                            const SqlValue& at, const SqlValue& visible) {
    End end;
    if (searching) {
      auto it = node_place.find(id);
      if (it != node_place.end()) end = End{true, false, Key{it->second, 0, "", "", "", id}};
      return end;
    }
    if (visible.is_null() || visible.as_int() == 0) return end;
    if (plain.own(ns, scope)) return End{true, false, node_key(id, text_of(kind), text_of(at))};
    end.elsewhere = true;
    return end;
  };
  const auto episode_end = [&](const std::string& id, const SqlValue& ns, const SqlValue& scope,
                               const SqlValue& status, const SqlValue& at) {
    End end;
    if (searching) {
      auto it = episode_place.find(id);
      if (it != episode_place.end()) end = End{true, false, Key{it->second, 0, "", "", "", id}};
      return end;
    }
    if (status.is_text() && status.as_text() == "active" && plain.own(ns, scope))
      end = End{true, false, episode_key(id, text_of(at))};
    return end;
  };

  // ---- stored edges: each with the page that lists the later of its ends;
  // an edge to a node stored elsewhere with the page that lists its other
  // end (that node sent beside it), and one between two such nodes with the
  // page that lists the record that wrote it.
  std::vector<Value> edges;
  IdSet beside;  // nodes stored elsewhere that the page's edges reach
  // Per page entry, the links sent with it and those held back.
  std::unordered_map<std::string, std::int64_t> sent_with, held_back;
  if (!page.nodes.empty()) {
    struct Stored {
      std::string id, src, dst, record;
      SqlValue predicate, edge_kind;
    };
    std::vector<Stored> found;
    Params params;
    // (The edges found from the page's ids by the end and record indexes,
    // then read by id: the planner would rather scan the namespace's edges.)
    // An edge whose other end is one of the listing's own nodes of a later
    // kind goes with that end's page (and is found from there): those are
    // passed over here, by the kinds' ranks, so that a page of agents does
    // not read the edges of all they contributed.
    std::map<std::int64_t, IdSet> by_rank;
    for (const auto& [id, row] : node_row_by_id) by_rank[searching ? 0 : kind_rank(text::lower(text_of(row["kind"])))].insert(id);
    std::string sql = "select e.id, e.src_id, e.dst_id, e.source_record_id, e.predicate, e.edge_kind from (";
    bool first_branch = true;
    if (page_edge_rowids) {
      // (Found with the listing's count of its edges: read by row id.)
      Value rowids = Value::array();
      for (const std::int64_t rowid : *page_edge_rowids) rowids.push_back(rowid);
      sql += "select x.id from knowledge_edges x where x.rowid in (select value from json_each(?))";
      params.emplace_back(rowids.dump());
      by_rank.clear();
    }
    for (const auto& [rank, ids] : by_rank) {
      for (const auto& [mine, other] : {std::pair{"src_id", "dst_id"}, std::pair{"dst_id", "src_id"}}) {
        if (!first_branch) sql += " union ";
        first_branch = false;
        // An agent's own page (rank 0) sends only its edges to other agents
        // and to nodes stored elsewhere: those cross, and are read from the
        // crossings rather than from every edge the agent wrote. A person's
        // page (rank 1) likewise: its edges to what the memories say ride
        // with those, its edges to other people (which cross too) with the
        // record that wrote them (found from that record below) where the
        // listing holds it, so that a page of people does not read every
        // memory that names them.
        if (searching) {
          // Only the edges between listed entries are sent: those of a node
          // of more edges than the listing has entries are found from the
          // listed ends. (The unary plus keeps each branch on the index of
          // the end it steps: the planner would rather step every edge of
          // the hubs once for each listed entry, or every edge of each
          // listed entry, a hub's too.)
          const std::int64_t cap = static_cast<std::int64_t>(node_place.size());
          IdSet few, hubs;
          for (const std::string& id : ids) (degree_past(db, mine, id, cap) > cap ? hubs : few).insert(id);
          if (listed_json.empty()) listed_json = listed_ids_json(node_place);
          if (!few.empty()) {
            sql += std::string("select x.id from knowledge_edges x where x.") + mine + " in " + bind_ids(few, params) +
                   " and +x.ns = ? and +x." + other + " in (select value from json_each(?))";
            params.emplace_back(*q.namespace_);
            params.emplace_back(listed_json);
          }
          if (!hubs.empty()) {
            sql += std::string(few.empty() ? "" : " union ") +
                   "select x.id from json_each(?) j cross join knowledge_edges x on x." + other +
                   " = j.value where +x." + mine + " in ";
            params.emplace_back(listed_json);
            sql += bind_ids(hubs, params) + " and +x.ns = ?";
            params.emplace_back(*q.namespace_);
          }
          continue;
        }
        const bool agents = rank <= kEntityRank;
        sql += agents ? "select x.id from " + plain.counts.crossings +
                            " c cross join knowledge_edges x on x.id = c.edge_id cross join knowledge_nodes o on o.id = x." +
                            other + " where c." + mine + " in " + bind_ids(ids, params) + " and c.ns = ?"
                      : std::string("select x.id from knowledge_edges x cross join knowledge_nodes o on o.id = x.") +
                            other + " where x." + mine + " in " + bind_ids(ids, params) + " and +x.ns = ?";
        params.emplace_back(*q.namespace_);
        // The record that wrote an edge is stored under the edge's namespace
        // and is never an agent: an agent's edge to it is passed over before
        // the record is read.
        if (rank == 0) sql += std::string(" and x.") + other + " is not x.source_record_id";
        // An agent's edges to the people of the listing go with the
        // people's pages: they are passed over by the crossing's copy of
        // their other end, found among the listing's people by the kind
        // index (read at once, in a few pages), before each edge would be
        // read (a page or more each: the agent wrote every memory).
        if (rank == 0) {
          sql += std::string(" and c.") + other + " not in (select p.id from knowledge_nodes p indexed by " +
                 kNodeIndex + " where p.ns = ? and p.kind = 'entity' and p.id is not null";
          params.emplace_back(*q.namespace_);
          if (plain.scoped()) {
            sql += " and p.scope = ?";
            params.emplace_back(*q.scope);
          }
          sql += ")";
        }
        sql += " and (o.ns is not ?";
        params.emplace_back(*q.namespace_);
        if (plain.scoped()) {
          sql += " or o.scope is not ?";
          params.emplace_back(*q.scope);
        }
        sql += " or " + kind_rank_sql("o.kind") + " <= " + std::to_string(rank) + ")";
      }
    }
    if (!searching)
      sql += " union select x.id from knowledge_edges x where x.source_record_id in " + bind_ids(page.nodes, params);
    sql += ") t cross join knowledge_edges e on e.id = t.id where e.ns = ?";
    params.emplace_back(*q.namespace_);
    sql += plain.scope_clause("e", params);
    for (std::string& c : _edge_time_clauses(params, std::nullopt, false)) sql += " and " + c;
    sql += " order by e.confidence desc, e.id";
    IdSet others;
    db.each(sql, params, [&](Row& row) {
      Stored edge{text_of(row[0]), text_of(row[1]), text_of(row[2]), text_of(row[3]), row[4], row[5]};
      // (The record too: whether the listing holds it decides where an
      // edge between people rides.)
      for (const std::string* end : {&edge.src, &edge.dst, &edge.record}) {
        if (!page.nodes.contains(*end)) others.insert(*end);
      }
      found.push_back(std::move(edge));
    });
    // Where the listing holds the ends off the page, looked up once each.
    std::unordered_map<std::string, End> ends;
    for (const auto& [id, row] : node_row_by_id) {
      ends[id] = searching ? End{true, false, Key{node_place[id], 0, "", "", "", id}}
                           : End{true, false, node_key(id, text_of(row["kind"]), text_of(row["created_at"]))};
    }
    const std::size_t chunk = static_cast<std::size_t>(std::max(1, db.variable_limit() - 8));
    // (A search holds its listed ends in its places: nothing to read.)
    if (searching) {
      for (const std::string& id : others) ends[id] = node_end(id, SqlValue(), SqlValue(), SqlValue(), SqlValue(), SqlValue());
      others.clear();
    }
    for (auto it = others.begin(); it != others.end();) {
      Params chunk_params;
      const std::string visible = visible_node("n", chunk_params);
      IdSet part;
      for (; it != others.end() && part.size() < chunk; ++it) part.insert(*it);
      db.each("select n.id, n.ns, n.scope, n.kind, n.created_at, " + visible + " from knowledge_nodes n where n.id in " +
                  bind_ids(part, chunk_params),
              chunk_params, [&](Row& row) {
                const std::string id = text_of(row[0]);
                ends[id] = node_end(id, row[1], row[2], row[3], row[4], row[5]);
              });
    }
    for (const Stored& edge : found) {
      // (An edge with an end not stored cannot be drawn: no page sends it,
      // and the total leaves it out, see dangling_clause.)
      const auto s_at = ends.find(edge.src), d_at = ends.find(edge.dst);
      if (s_at == ends.end() || d_at == ends.end()) continue;
      const End &s = s_at->second, &d = d_at->second;
      if (!(s.listed || s.elsewhere) || !(d.listed || d.elsewhere)) continue;
      bool send;
      // (An edge between a person and an agent or another person, both
      // listed, rides with the record that wrote it where the listing holds
      // that record, else with the later of the two: one of the people,
      // whose page finds it among the crossings.)
      const auto record_at = ends.find(edge.record);
      const bool people = !searching && s.listed && d.listed && s.key.rank <= kEntityRank &&
                          d.key.rank <= kEntityRank && (s.key.rank == kEntityRank || d.key.rank == kEntityRank) &&
                          record_at != ends.end() && record_at->second.listed;
      if (people) {
        send = page.nodes.contains(edge.record);
      } else if (s.listed && d.listed) {
        send = page.nodes.contains(precedes(s.key, d.key) ? edge.dst : edge.src);
      } else if (s.listed || d.listed) {
        send = page.nodes.contains(s.listed ? edge.src : edge.dst);
      } else {
        send = page.nodes.contains(edge.record);
      }
      if (!send) continue;
      // The page node the edge rides with: the later listed end, the one
      // listed end, or the record that wrote it.
      const std::string& owner = people                ? edge.record
                                 : s.listed && d.listed ? (precedes(s.key, d.key) ? edge.dst : edge.src)
                                 : s.listed          ? edge.src
                                 : d.listed          ? edge.dst
                                                     : edge.record;
      if (!searching && ++sent_with[owner] > kLinksPerNode) {
        ++held_back[owner];
        continue;
      }
      if (s.elsewhere) beside.insert(edge.src);
      if (d.elsewhere) beside.insert(edge.dst);
      vesk::py::ObjectBuilder shown;
      shown.set("id", edge.id);
      shown.set("source", edge.src);
      shown.set("target", edge.dst);
      shown.set("predicate", edge.predicate.to_value());
      shown.set("edge_kind", edge.edge_kind.to_value());
      edges.push_back(shown.take());
    }
  }

  // ---- provenance edges: an episode's link to a node, with the page that
  // lists the later of the two (a node stored elsewhere with its episode).
  {
    std::map<std::pair<std::string, std::string>, std::string> links;  // episode, node: the entry it rides with
    IdSet other_episodes, elsewhere;
    if (!page.episodes.empty()) {
      Params params;
      std::string sql = "select distinct ne.episode_id, ne.node_id, n.ns, n.scope, n.kind, n.created_at, " +
                        visible_node("n", params) +
                        " from knowledge_node_episodes ne join knowledge_nodes n on n.id = ne.node_id where "
                        "ne.episode_id in " + bind_ids(page.episodes, params);
      db.each(sql, params, [&](Row& row) {
        const std::string episode = text_of(row[0]), node = text_of(row[1]);
        const End n = node_end(node, row[2], row[3], row[4], row[5], row[6]);
        if (n.listed) {
          const auto it = episode_row_by_id.find(episode);
          if (it == episode_row_by_id.end()) return;
          const Key mine = searching ? Key{episode_place[episode], 0, "", "", "", episode}
                                     : episode_key(episode, text_of(it->second["recorded_at"]));
          if (!page.nodes.contains(node) && !precedes(n.key, mine)) return;
          links.emplace(std::pair{episode, node}, page.nodes.contains(node) && precedes(mine, n.key) ? node : episode);
        } else if (n.elsewhere) {
          links.emplace(std::pair{episode, node}, episode);
          elsewhere.insert(node);
        } else {
          return;
        }
      });
    }
    // (A node of a kind listed before the episodes sends none of its links:
    // its episodes come after it.)
    IdSet after_episodes;
    for (const auto& [id, row] : node_row_by_id) {
      if (searching || kind_rank(text::lower(text_of(row["kind"]))) > kEpisodeRank) after_episodes.insert(id);
    }
    // (A search reads only the links to its listed episodes.)
    if (searching && episode_place.empty()) after_episodes.clear();
    if (!after_episodes.empty()) {
      Params params;
      std::string sql = "select distinct ne.episode_id, ne.node_id, ep.ns, ep.scope, ep.status, ep.recorded_at from "
                        "knowledge_node_episodes ne join knowledge_episodes ep on ep.id = ne.episode_id where "
                        "ne.node_id in " + bind_ids(after_episodes, params);
      if (searching) {
        sql += " and ne.episode_id in (select value from json_each(?))";
        params.emplace_back(listed_ids_json(episode_place));
      }
      db.each(sql, params, [&](Row& row) {
        const std::string episode = text_of(row[0]), node = text_of(row[1]);
        if (page.episodes.contains(episode)) return;  // decided above
        const End ep = episode_end(episode, row[2], row[3], row[4], row[5]);
        if (!ep.listed) return;
        const auto it = node_row_by_id.find(node);
        if (it == node_row_by_id.end()) return;
        const Key mine = searching ? Key{node_place[node], 0, "", "", "", node}
                                   : node_key(node, text_of(it->second["kind"]), text_of(it->second["created_at"]));
        if (!precedes(ep.key, mine)) return;
        links.emplace(std::pair{episode, node}, node);
        other_episodes.insert(episode);
      });
    }
    if (!links.empty()) {
      std::unordered_map<std::string, bool> independent;  // episode id: its verdict
      for (const auto& [id, row] : episode_row_by_id) independent[id] = _episode_is_independent(row);
      if (!other_episodes.empty()) {
        Params params;
        db.each("select ep.* from knowledge_episodes ep where ep.id in " + bind_ids(other_episodes, params), params,
                [&](Row& row) { independent[text_of(row["id"])] = _episode_is_independent(row); });
      }
      for (const auto& [link, owner] : links) {
        const auto& [episode, node] = link;
        if (!searching && ++sent_with[owner] > kLinksPerNode) {
          ++held_back[owner];
          continue;
        }
        if (elsewhere.contains(node)) beside.insert(node);
        const bool supports = independent[episode];
        const std::string predicate = supports ? "supports" : "unverified_by";
        vesk::py::ObjectBuilder shown;
        shown.set("id", _provenance_edge_id(episode, predicate, node));
        shown.set("source", episode);
        shown.set("target", node);
        shown.set("predicate", predicate);
        shown.set("edge_kind", supports ? "provenance" : "epistemic");
        edges.push_back(shown.take());
      }
    }
  }

  // ---- payloads, in listing order, then the nodes sent beside the edges,
  // with the degree of the returned edges. (The page carries no agents,
  // sources or trust: a node's details are read when it is opened.)
  std::unordered_map<std::string, std::int64_t> degree;
  for (const Value& edge : edges) {
    ++degree[value_text(edge["source"])];
    ++degree[value_text(edge["target"])];
  }
  Value nodes = Value::array();
  IdSet source_ids;
  const auto add = [&](Value node, const std::string& id) {
    node = shown_node(node);
    auto d = degree.find(id);
    node["degree"] = d == degree.end() ? std::int64_t{0} : d->second;
    if (auto more = held_back.find(id); more != held_back.end()) node["more_links"] = more->second;
    if (searching) node["matches"] = page.matches_of[id];
    nodes.push_back(std::move(node));
  };
  for (const auto& [id, episode] : page.entries) {
    if (episode) {
      auto it = episode_row_by_id.find(id);
      if (it == episode_row_by_id.end()) continue;
      source_ids.insert(text_of(it->second["source_record_id"]));
      add(_episode_node_payload(it->second), id);
    } else {
      auto it = node_row_by_id.find(id);
      if (it == node_row_by_id.end()) continue;
      add(read_detail::listed_node_payload(it->second), id);
    }
  }
  if (!beside.empty()) {
    Params params;
    db.each("select n.* from knowledge_nodes n where n.id in " + bind_ids(beside, params) + " order by n.id", params,
            [&](Row& row) {
              Value node = shown_node(read_detail::listed_node_payload(row));
              const std::string id = text_of(row["id"]);
              auto d = degree.find(id);
              node["degree"] = d == degree.end() ? std::int64_t{0} : d->second;
              nodes.push_back(std::move(node));
            });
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
  if (searching) total.set("matches", total_matches);
  if (search_more) total.set("more", true);
  const std::int64_t shown = static_cast<std::int64_t>(page.entries.size());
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
  const bool more_pages = offset + shown < total_nodes;
  out.set("next_offset", more_pages ? Value(offset + shown) : Value(nullptr));
  if (searching) {
    // (A walked listing's cursor starts the next walk after the page's last
    // entry; another's is its offset alone.)
    Value after(nullptr);
    if (more_pages) {
      if (!walked_listing) {
        Cursor plain_next;
        plain_next.offset = offset + shown;
        after = cursor_text(plain_next, search_folded, q);
      } else if (next_edges && next.last) {
        next.edges = *next_edges;
        const std::string& id = next.last->id;
        const sqlite::Result r = next.last->episode
                                     ? db.execute("select recorded_at from knowledge_episodes where id = ?", {id})
                                     : db.execute("select created_at from knowledge_nodes where id = ?", {id});
        if (r.first()) {
          next.last->at = text_of((*r.first())[0]);
          after = cursor_text(next, search_folded, q);
        }
      }
    }
    out.set("next_after", std::move(after));
  }
  return out.take();
}

}  // namespace vesk::knowledge_graph
