// The page of one knowledge node or evidence episode: its record, its
// episodes, its edges and neighbours, and a small page for reading. A stored
// node's links come a page at a time, newest first, with the counts of all
// of them; an episode's (the nodes of its memory, then any stored edges at
// its id) come a page at a time too, with their counts.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/hub_links.hpp"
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

// A column's text, null read as the empty text.
std::string text_or_empty(const SqlValue& v) { return v.is_null() ? std::string() : read_detail::text_of(v); }

std::string entry_text(const Value& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : _text_form(*it);
}

struct Split {
  const Value* node = nullptr;  // the id's own entry
  std::vector<Value> outgoing, incoming, neighbors;
};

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

Value count_map(const std::map<std::string, std::int64_t>& counts) {
  vesk::py::ObjectBuilder out;
  for (const auto& [kind, n] : counts) out.set(kind, n);
  return out.take();
}

// One link of a page: a stored edge leaving the node (kind 0), reaching it
// from another node (kind 1), or an evidence episode's link (kind 2), with
// the time it is ordered by (edge created_at, episode recorded_at).
struct Link {
  int kind = 0;
  SqlValue id, at;
};

// The node's counts of links by direction and edge kind, its link total,
// the distinct agents and sources of its evidence episodes and their
// evidence keys.
// A node's agents or sources: how many, and the first kNodeValuesShown in
// order.
struct Values {
  std::int64_t count = 0;
  std::vector<std::string> first;
};

struct LinkCounts {
  std::map<std::string, std::int64_t> outgoing, incoming;
  std::int64_t total = 0;
  std::unordered_set<std::string> agents, sources;  // as the episodes are read one by one
  Values agent_values, source_values;               // what the details show of them
  NodeEvidence trust;  // the episodes' evidence keys, as the trust profile counts them
};

// The first kNodeValuesShown of the values, sorted, and their number.
Values listed(const std::unordered_set<std::string>& values) {
  Values out{static_cast<std::int64_t>(values.size()), {values.begin(), values.end()}};
  const std::size_t shown = std::min(out.first.size(), kNodeValuesShown);
  std::partial_sort(out.first.begin(), out.first.begin() + static_cast<std::ptrdiff_t>(shown), out.first.end());
  out.first.resize(shown);
  return out;
}

// Both lists of values from the sets the episodes were read into.
void list_values(LinkCounts& counts) {
  counts.agent_values = listed(counts.agents);
  counts.source_values = listed(counts.sources);
}

// The edges that only inactive or missing episodes hold (out of the current
// view): found once from those episodes (a partial index and a kept table;
// few), rather than by asking each of a node's edges for its episodes.
std::string inactive_only_edges(Connection& db) {
  return "select u.edge_id from (" +
         read_detail::inactive_links(view_count_sources(db).missing_episodes, "knowledge_edge_episodes", "edge_id") +
         ") u where not exists (select 1 from knowledge_edge_episodes a join knowledge_episodes aep on aep.id = "
         "a.episode_id where a.edge_id = u.edge_id and aep.status = 'active')";
}

// The view's conditions on the edge alias e, each with a leading " and ",
// their parameters appended to `params`. With `held_out` false, the current
// view's edges that only inactive episodes hold are left in (the caller
// takes them out itself).
std::string edge_view(Connection& db, Params& params, const At& at, bool include_history, bool held_out = true) {
  std::string out;
  const bool current = !(at.has_value() && !at->empty()) && !include_history;
  for (std::string& c : _edge_time_clauses(params, at, include_history)) {
    if (current && c.starts_with("(not exists (select 1 from knowledge_edge_episodes")) continue;
    out += " and " + c;
  }
  if (current && held_out) out += " and e.id not in (" + inactive_only_edges(db) + ")";
  return out;
}

// The episode view on alias ep (no namespace, scope or agent), each
// condition with a leading " and ".
std::string episode_view(Params& params, const At& at, bool include_history) {
  auto [clauses, filter_params] = _episode_filter_clauses(std::nullopt, std::nullopt, std::nullopt, at, include_history);
  params.insert(params.end(), filter_params.begin(), filter_params.end());
  std::string out;
  for (const std::string& c : clauses) out += " and " + c;
  return out;
}

// The episodes linked to the node on alias ep (each once), its id appended.
std::string linked_episodes(Params& params, const std::string& node_id) {
  params.emplace_back(node_id);
  return "ep.id in (select ne.episode_id from knowledge_node_episodes ne where ne.node_id = ?)";
}

std::string kind_text(const SqlValue& v) { return read_detail::text_of(v); }

// SQLite's order of two column values: null first, then numbers by value,
// then text by its bytes (the BINARY collation). (No stored column of the
// graph holds a blob: blobs compare alike, after text.)
int sql_order(const SqlValue& a, const SqlValue& b) {
  const auto rank = [](const SqlValue& v) { return v.is_null() ? 0 : v.is_int() || v.is_real() ? 1 : v.is_text() ? 2 : 3; };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (rank(a) == 1) {
    if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    const double x = a.as_real(), y = b.as_real();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (rank(a) != 2) return 0;
  const int c = a.as_text().compare(b.as_text());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Page order: newest first, ties by the later id first, then by kind.
bool link_before(const Link& a, const Link& b) {
  if (const int c = sql_order(a.at, b.at); c != 0) return c > 0;
  if (const int c = sql_order(a.id, b.id); c != 0) return c > 0;
  return a.kind < b.kind;
}

// The first `wanted` links of `links` in page order, sorted (the rest
// dropped).
void keep_first(std::vector<Link>& links, std::size_t wanted) {
  if (links.size() > wanted) {
    std::nth_element(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(wanted), links.end(), link_before);
    links.resize(wanted);
  }
  std::sort(links.begin(), links.end(), link_before);
}

// The first `wanted` links in page order, gathered a bounded number at a
// time: candidates beyond twice `wanted` are cut back to `wanted`, so memory
// stays bounded by the page's end, whatever the node's number of links.
class FirstLinks {
 public:
  FirstLinks(std::vector<Link>& out, std::size_t wanted)
      : out_(out), wanted_(wanted), cut_(std::max<std::size_t>(wanted > SIZE_MAX / 2 ? SIZE_MAX : 2 * wanted, 1024)) {}
  void add(Link link) {
    out_.push_back(std::move(link));
    if (out_.size() >= cut_) keep_first(out_, wanted_);
  }
  void finish() { keep_first(out_, wanted_); }

 private:
  std::vector<Link>& out_;
  std::size_t wanted_, cut_;
};

// Counts one episode of the node (the columns linked_episode_columns names)
// in its counts, agents, sources and evidence keys.
void count_episode(LinkCounts& counts, const Row& node, const Row& row) {
  const bool independent = _episode_is_independent(row);
  ++counts.incoming[independent ? "provenance" : "epistemic"];
  ++counts.total;
  if (vesk::py::truthy(row["agent_id"].to_value())) counts.agents.insert(read_detail::text_of(row["agent_id"]));
  if (vesk::py::truthy(row["source_ref"].to_value())) counts.sources.insert(read_detail::text_of(row["source_ref"]));
  _add_node_evidence(counts.trust, node, row, independent);
}

// (The episode columns the counts, the evidence keys and the page read, on
// alias ep.)
constexpr const char* kEpisodeColumns =
    "ep.id, ep.source_ref, ep.content_hash, ep.agent_id, ep.ns, ep.scope, ep.recorded_at, ep.metadata_json";

// The node's links in one pass over each end's index and its episode
// links: the counts, and the first `wanted` links in page order.
LinkCounts read_links(Connection& db, const Row& node, const std::string& node_id, bool include_history, const At& at,
                      std::size_t wanted, std::vector<Link>& first) {
  LinkCounts counts;
  FirstLinks page(first, wanted);
  // An edge from the node to itself counts in both directions, once in the
  // total, and comes in the page once (as it leaves).
  for (int kind : {0, 1}) {
    Params params{node_id};
    const std::string sql = std::string("select e.id, e.created_at, e.edge_kind, e.src_id from knowledge_edges e where ") +
                            (kind == 0 ? "e.src_id" : "e.dst_id") + " = ?" + edge_view(db, params, at, include_history);
    std::map<std::string, std::int64_t>& by_kind = kind == 0 ? counts.outgoing : counts.incoming;
    std::string last_kind;
    std::int64_t* last_count = nullptr;
    db.each(sql, params, [&](Row& row) {
      std::string edge_kind = kind_text(row[2]);
      if (!last_count || edge_kind != last_kind) {
        last_count = &by_kind[edge_kind];
        last_kind = std::move(edge_kind);
      }
      ++*last_count;
      if (kind == 1 && row[3].is_text() && row[3].as_text() == node_id) return;
      ++counts.total;
      page.add(Link{kind, std::move(row[0]), std::move(row[1])});
    });
  }
  Params params;
  std::string sql = std::string("select ") + kEpisodeColumns + " from knowledge_episodes ep where " +
                    linked_episodes(params, node_id);
  sql += episode_view(params, at, include_history);
  db.each(sql, params, [&](Row& row) {
    count_episode(counts, node, row);
    page.add(Link{2, row["id"], row["recorded_at"]});
  });
  page.finish();
  list_values(counts);
  return counts;
}

// The counts of a kept node's episodes in the current view (or, with
// `include_history`, the history view) from the derived columns of its
// rows, read from their narrow indexes: false (and `counts` untouched) when
// a row's columns are not written yet or its metadata could not be read (the
// caller then reads the rows one by one, as the plain read does).
bool count_derived_episodes(Connection& db, const Row& node, const std::string& node_id, bool include_history,
                            LinkCounts& counts) {
  if (hub_rows_pending(db, node_id)) return false;
  const At none;
  const auto in_view = [&](Params& params, const char* index) {
    params.emplace_back(node_id);
    return std::string(" from knowledge_hub_links ep indexed by ") + index +
           " where ep.node_id = ? and ep.kind = 2 and ep.independent is not null" +
           episode_view(params, none, include_history);
  };
  std::int64_t independent = 0, dependent = 0;
  bool readable = true;
  {
    Params params;
    const std::string sql = "select ep.independent, count(*)" + in_view(params, "idx_knowledge_hub_links_evidence") +
                            " group by ep.independent";
    db.each(sql, params, [&](Row& row) {
      const std::int64_t n = row[1].as_int();
      if (row[0].is_int() && row[0].as_int() == 1) independent += n;
      else if (row[0].is_int() && row[0].as_int() == 0) dependent += n;
      else readable = false;
    });
  }
  if (!readable) return false;
  // The evidence keys of the node's own tenant, as the trust profile counts
  // them: their numbers, and the independent keys themselves for a node
  // whose trust weighs its supports' keys with its own.
  NodeEvidence trust;
  trust.independent_count = trust.model_only_count = 0;
  {
    Params params;
    std::string sql = "select ep.independent, count(distinct ep.evidence_key)" +
                      in_view(params, "idx_knowledge_hub_links_evidence") +
                      " and ep.ns_key = ? and ep.scope_key = ? group by ep.independent";
    params.emplace_back(read_detail::text_of(node["ns"]));
    params.emplace_back(read_detail::text_of(node["scope"]));
    db.each(sql, params, [&](Row& row) {
      (row[0].as_int() == 1 ? trust.independent_count : trust.model_only_count) = row[1].as_int();
    });
    if (contains(ASSERTION_KINDS, read_detail::text_of(node["kind"])) && trust.independent_count > 0) {
      Params keys;
      sql = "select distinct ep.evidence_key" + in_view(keys, "idx_knowledge_hub_links_evidence") +
            " and ep.ns_key = ? and ep.scope_key = ? and ep.independent = 1";
      keys.emplace_back(read_detail::text_of(node["ns"]));
      keys.emplace_back(read_detail::text_of(node["scope"]));
      db.each(sql, keys, [&](Row& row) { trust.independent.insert(read_detail::text_of(row[0])); });
    }
  }
  const auto values = [&](const char* column, const char* index) {
    Values out;
    const std::string set = std::string(" and ep.") + column + " is not null";
    Params params;
    db.each(std::string("select count(distinct ep.") + column + ")" + in_view(params, index) + set, params,
            [&](Row& row) { out.count = row[0].as_int(); });
    Params first;
    std::string sql = std::string("select distinct ep.") + column + in_view(first, index) + set + " order by ep." +
                      column + " limit ?";
    first.emplace_back(static_cast<std::int64_t>(kNodeValuesShown));
    db.each(sql, first, [&](Row& row) { out.first.push_back(read_detail::text_of(row[0])); });
    return out;
  };
  counts.agent_values = values("agent_key", "idx_knowledge_hub_links_agents");
  counts.source_values = values("source_key", "idx_knowledge_hub_links_sources");
  counts.incoming["provenance"] += independent;
  counts.incoming["epistemic"] += dependent;
  for (auto* by_kind : {&counts.outgoing, &counts.incoming})
    std::erase_if(*by_kind, [](const auto& kind) { return kind.second == 0; });
  counts.total += independent + dependent;
  counts.trust = std::move(trust);
  return true;
}

// The same from the node's kept rows (a node kept whole, in the current
// view or, with `include_history`, the history view): the counts of its
// edges by kind from the rows' kinds, its episodes from their kept columns,
// and the page from the rows' key order, reading no more rows than the
// page's end.
LinkCounts read_kept_links(Connection& db, const Row& node, const std::string& node_id, bool include_history,
                           std::int64_t offset, std::int64_t limit, std::vector<Link>& first) {
  const At none;
  LinkCounts counts;
  // The edges in the view by kind: the kept counts of the statuses and
  // expiry the view keeps (every one in the history view), less, in the
  // current view, the node's edges that only inactive episodes hold.
  const auto add = [&](Row& row, std::int64_t sign) {
    const bool leaving = row[0].as_int() == 0;
    const std::int64_t n = sign * row[3].as_int();
    (leaving ? counts.outgoing : counts.incoming)[kind_text(row[1])] += n;
    if (!leaving && vesk::py::truthy(row[2].to_value())) return;  // a loop: in the total once, as it leaves
    counts.total += n;
  };
  {
    Params params{node_id};
    std::string view = edge_view(db, params, none, include_history, false);
    for (std::size_t at = view.find("e.expired_at is null"); at != std::string::npos;
         at = view.find("e.expired_at is null", at))
      view.replace(at, std::strlen("e.expired_at is null"), "e.unexpired = 1");
    db.each("select e.kind, e.edge_kind, e.loop, sum(e.n) from knowledge_hub_kinds e where e.node_id = ?" + view +
                " group by e.kind, e.edge_kind, e.loop",
            params, [&](Row& row) { add(row, 1); });
  }
  if (!include_history) {
    Params params{node_id};
    const std::string view = edge_view(db, params, none, false, false);
    // (Each such edge's rows by the copy's key, from its stored row.)
    db.each(std::string("select e.kind, e.edge_kind, e.loop, count(*) from knowledge_edges k cross join "
                        "knowledge_hub_links e where k.id in (") +
                inactive_only_edges(db) + ") and e.node_id = ? and e.created_at = k.created_at and e.id = k.id and "
                "e.kind < 2" + view + " group by e.kind, e.edge_kind, e.loop",
            params, [&](Row& row) { add(row, -1); });
  }
  for (auto* by_kind : {&counts.outgoing, &counts.incoming})
    std::erase_if(*by_kind, [](const auto& kind) { return kind.second == 0; });
  // The episodes: counted from their derived columns once written (this
  // reading writes those still missing), else read one by one from the kept
  // rows under the names of the episodes' columns.
  derive_hub_node(db, node_id);
  if (!count_derived_episodes(db, node, node_id, include_history, counts)) {
    const std::string episodes =
        "(select id, source_ref, content_hash, agent_id, ns, scope, created_at as recorded_at, metadata_json, status "
        "from knowledge_hub_links where node_id = ? and kind = 2)";
    Params params{node_id};
    const std::string sql = std::string("select ") + kEpisodeColumns + " from " + episodes + " ep where 1" +
                            episode_view(params, none, include_history);
    db.each(sql, params, [&](Row& row) { count_episode(counts, node, row); });
    list_values(counts);
  }
  // The page: the edge rows and the episode rows in key order, from one walk
  // of the narrow page index, with one row more on each side. Rows of one
  // time and id (an edge and an episode) may come in either order: sorting
  // the window puts any such pair that touches the page in page order.
  const std::int64_t from = offset > 0 ? offset - 1 : 0;
  const std::int64_t rows = limit > INT64_MAX - 2 ? INT64_MAX : limit + 2;
  Params params{node_id};
  std::string sql =
      "select e.kind, e.id, e.created_at from knowledge_hub_links e indexed by idx_knowledge_hub_links_page where "
      "e.node_id = ? and ((e.kind < 2 and not (e.kind = 1 and e.loop)" +
      edge_view(db, params, none, include_history) + ") or (e.kind = 2";
  std::string episode_clauses = episode_view(params, none, include_history);
  for (std::size_t at = episode_clauses.find(" ep."); at != std::string::npos;
       at = episode_clauses.find(" ep.", at))
    episode_clauses.erase(at + 2, 1);  // the episode view on alias e
  sql += episode_clauses + ")) order by e.created_at desc, e.id desc limit ? offset ?";
  params.emplace_back(rows);
  params.emplace_back(from);
  std::vector<Link> window;
  db.each(sql, params, [&](Row& row) {
    window.push_back(Link{static_cast<int>(row[0].as_int()), std::move(row[1]), std::move(row[2])});
  });
  std::sort(window.begin(), window.end(), link_before);
  const std::size_t start = std::min<std::size_t>(offset > 0 ? 1 : 0, window.size());
  const std::size_t end = std::min<std::size_t>(window.size(), start + static_cast<std::size_t>(limit));
  first.assign(std::make_move_iterator(window.begin() + static_cast<std::ptrdiff_t>(start)),
               std::make_move_iterator(window.begin() + static_cast<std::ptrdiff_t>(end)));
  return counts;
}

std::string summary_sentence(const std::string& label, std::int64_t facts, const std::vector<std::string>& named,
                             std::int64_t outgoing, std::int64_t incoming) {
  if (facts > 0) {
    return label + " has " + std::to_string(facts) + " current outgoing facts (" + text::join(", ", named) + ") and " +
           std::to_string(incoming) + " backlinks.";
  }
  return label + " has " + std::to_string(outgoing) + " outgoing links and " + std::to_string(incoming) +
         " backlinks in the VESK knowledge graph.";
}

std::int64_t sum_of(const std::map<std::string, std::int64_t>& counts) {
  std::int64_t n = 0;
  for (const auto& [kind, c] : counts) n += c;
  return n;
}

Value stored_node_page(Connection& db, const Row& row, std::string_view node_view_id, bool include_history,
                       const At& at, const NodeLinksPage& request) {
  const std::string node_id(node_view_id);
  const std::int64_t limit = std::max<std::int64_t>(1, std::min(request.limit, kNodeLinksMax));
  const std::int64_t offset = std::max<std::int64_t>(0, request.offset);

  // The node itself in the view, as the graph query would seed it.
  {
    Params params{node_id};
    std::string sql = "select 1 from knowledge_nodes n where n.id = ?";
    for (std::string& c : _node_time_clauses(params, at, include_history)) sql += " and " + c;
    if (!db.execute(sql, params).first()) throw vesk::py::KeyError(node_id);
  }
  std::vector<Link> links;
  const std::int64_t wanted = offset > INT64_MAX - limit ? INT64_MAX : offset + limit;
  // A node kept whole is read from its kept rows in the current and the
  // history view; one that the plain read of either found large enough is
  // named to be kept. (The as-of view reads the tables: the copy keeps no
  // validity times.)
  const bool as_of = at.has_value() && !at->empty();
  const bool kept = !as_of && hub_whole(db, node_id);
  LinkCounts counts;
  if (kept) {
    counts = read_kept_links(db, row, node_id, include_history, offset, limit, links);
  } else {
    counts = read_links(db, row, node_id, include_history, at, static_cast<std::size_t>(wanted), links);
    links.erase(links.begin(), links.begin() + std::min<std::ptrdiff_t>(offset, static_cast<std::ptrdiff_t>(links.size())));
    if (!as_of && counts.total >= hub_links_threshold()) name_hub(db, node_id);
  }

  // The page's rows: its edges, its episodes, the nodes at their other ends.
  IdSet edge_ids, episode_ids;
  for (const Link& link : links) (link.kind == 2 ? episode_ids : edge_ids).insert(read_detail::text_of(link.id));
  std::unordered_map<std::string, Row> edge_rows;
  if (!edge_ids.empty()) {
    Params params;
    db.each("select e.* from knowledge_edges e where e.id in " + read_detail::bind_ids(edge_ids, params), params,
            [&](Row& r) { edge_rows.emplace(read_detail::text_of(r["id"]), r); });
  }
  std::vector<Row> episode_rows;
  std::unordered_map<std::string, const Row*> episode_by_id;
  if (!episode_ids.empty()) {
    Params params;
    episode_rows = db.execute("select ep.* from knowledge_episodes ep where ep.id in " +
                                  read_detail::bind_ids(episode_ids, params) + " order by ep.recorded_at desc, ep.id desc",
                              params)
                       .rows;
    for (const Row& r : episode_rows) episode_by_id[read_detail::text_of(r["id"])] = &r;
  }
  std::unordered_map<std::string, Value> evidence_edge;  // episode id: its computed edge
  for (Value& edge : _episode_provenance_edges(db, episode_rows, IdSet{node_id}))
    evidence_edge.emplace(entry_text(edge, "source"), std::move(edge));

  IdSet other_ids;
  for (const auto& [id, r] : edge_rows) {
    for (const char* end : {"src_id", "dst_id"}) {
      std::string other = read_detail::text_of(r[end]);
      if (other != node_id) other_ids.insert(std::move(other));
    }
  }
  std::unordered_map<std::string, Row> neighbor_rows;
  if (!other_ids.empty()) {
    Params params;
    std::string sql = "select n.* from knowledge_nodes n where n.id in " + read_detail::bind_ids(other_ids, params);
    for (std::string& c : _node_time_clauses(params, at, include_history)) sql += " and " + c;
    db.each(sql, params, [&](Row& r) { neighbor_rows.emplace(read_detail::text_of(r["id"]), r); });
  }

  // The links in page order, split by direction, and the neighbours in the
  // order their first link comes. (A neighbour carries no agents, sources or
  // trust: those are read when it is opened.)
  Split split;
  std::vector<std::string> neighbor_order;
  std::set<std::string> seen;
  std::unordered_map<std::string, std::int64_t> degree;
  for (const Link& link : links) {
    if (link.kind == 2) {
      const std::string id = read_detail::text_of(link.id);
      auto it = evidence_edge.find(id);
      if (it == evidence_edge.end()) continue;
      split.incoming.push_back(it->second);
      ++degree[id];
      if (seen.insert(id).second) neighbor_order.push_back(id);
      continue;
    }
    auto it = edge_rows.find(read_detail::text_of(link.id));
    if (it == edge_rows.end()) continue;
    Value edge = _edge_payload(it->second);
    const std::string src = read_detail::text_of(it->second["src_id"]), dst = read_detail::text_of(it->second["dst_id"]);
    if (src == node_id) split.outgoing.push_back(edge);
    if (dst == node_id) split.incoming.push_back(edge);
    const std::string& other = src == node_id ? dst : src;
    if (other == node_id || !neighbor_rows.contains(other)) continue;
    ++degree[other];
    if (seen.insert(other).second) neighbor_order.push_back(other);
  }
  for (const std::string& id : neighbor_order) {
    Value entry;
    if (auto n = neighbor_rows.find(id); n != neighbor_rows.end()) {
      entry = read_detail::listed_node_payload(n->second);
    } else if (auto ep = episode_by_id.find(id); ep != episode_by_id.end()) {
      entry = _episode_node_payload(*ep->second);
    } else {
      continue;
    }
    entry["degree"] = degree[id];
    split.neighbors.push_back(std::move(entry));
  }

  // The node's own entry: its first agents and sources, its trust, and all
  // its links as its degree.
  std::unordered_map<std::string, NodeEvidence> known;
  known.emplace(node_id, std::move(counts.trust));
  const TrustProfiles trust =
      _trust_profiles(db, std::vector<Row>{row}, at, include_history, std::nullopt, std::nullopt, &known);
  const Value* profile = trust.find(node_id);
  Value node = _node_payload(row, counts.agent_values.first, counts.source_values.first,
                             profile ? *profile : Value::object());
  node["degree"] = counts.total;

  Value record = record_of(db, node_id);
  Value episodes = Value::array();
  std::set<std::string> sources, agents;
  for (const Row& ep : episode_rows) {
    episodes.push_back(_episode_payload(ep));
    if (std::string s = text_or_empty(ep["source_ref"]); !s.empty()) sources.insert(std::move(s));
    if (std::string a = text_or_empty(ep["agent_id"]); !a.empty()) agents.insert(std::move(a));
  }
  Value facts = Value::array();
  std::vector<std::string> named;
  std::int64_t named_facts = 0;
  for (const Value& edge : split.outgoing) {
    const bool semantic = entry_text(edge, "edge_kind") == "semantic";
    if (semantic || entry_text(edge, "predicate") == "contributed") facts.push_back(edge);
    if (!semantic || ++named_facts > 5) continue;
    std::string predicate = entry_text(edge, "predicate");
    if (std::find(named.begin(), named.end(), predicate) == named.end()) named.push_back(std::move(predicate));
  }
  const auto semantic = counts.outgoing.find("semantic");
  const std::string label = read_detail::text_of(row["label"]);
  std::string summary = summary_sentence(label, semantic == counts.outgoing.end() ? 0 : semantic->second, named,
                                         sum_of(counts.outgoing), sum_of(counts.incoming));
  Value page = page_section(label, std::move(summary), std::move(facts), split, text_list(sources), text_list(agents));
  Value out = page_mapping(node, split, std::move(record), std::move(episodes), std::move(page));

  vesk::py::ObjectBuilder by_direction;
  by_direction.set("outgoing", count_map(counts.outgoing));
  by_direction.set("incoming", count_map(counts.incoming));
  vesk::py::ObjectBuilder about;
  about.set("total", counts.total);
  about.set("counts", by_direction.take());
  about.set("agents", counts.agent_values.count);
  about.set("sources", counts.source_values.count);
  about.set("offset", offset);
  about.set("limit", limit);
  const std::int64_t next = offset + static_cast<std::int64_t>(links.size());
  about.set("next_offset", next < counts.total && !links.empty() ? Value(next) : Value(nullptr));
  out["links"] = about.take();
  return out;
}

// The page of an evidence episode, bounded as a stored node's is: its links
// are the computed edges to the nodes of its memory that the view shows
// (ordered by node id, as the graph query orders them), then the stored
// edges that touch the episode's id (newest first); the counts cover them
// all and "outgoing", "incoming" and "neighbors" hold the page's alone,
// each neighbour as a listing shows it (no agents, sources or trust: a
// much-named neighbour, such as the episode's agent, costs what its label
// costs).
Value episode_page(Connection& db, std::string_view node_view_id, bool include_history, const At& at,
                   const NodeLinksPage& request) {
  const std::string node_id(node_view_id);
  auto [clauses, params] = _episode_filter_clauses(std::nullopt, std::nullopt, std::nullopt, at, include_history);
  clauses.emplace_back("ep.id = ?");
  params.emplace_back(node_id);
  const sqlite::Result found =
      db.execute("select ep.* from knowledge_episodes ep where " + read_detail::join_clauses(clauses, " and "), params);
  const Row* episode = found.first();
  if (!episode) throw vesk::py::KeyError(node_id);
  const std::int64_t limit = std::max<std::int64_t>(1, std::min(request.limit, kNodeLinksMax));
  const std::int64_t offset = std::max<std::int64_t>(0, request.offset);

  // The nodes of its memory in the view: how many, and those on the page.
  const auto linked_nodes = [&](Params& node_params) {
    node_params.emplace_back(node_id);
    std::string sql = " from (select distinct ne.node_id from knowledge_node_episodes ne where ne.episode_id = ?) ne "
                      "join knowledge_nodes n on n.id = ne.node_id";
    const std::vector<std::string> view = _node_time_clauses(node_params, at, include_history);
    if (!view.empty()) sql += " where " + read_detail::join_clauses(view, " and ");
    return sql;
  };
  std::int64_t supported = 0;
  {
    Params count_params;
    const std::string sql = "select count(*)" + linked_nodes(count_params);
    db.each(sql, count_params, [&](Row& row) { supported = row[0].as_int(); });
  }
  std::vector<Row> node_rows;
  if (offset < supported) {
    Params page_params;
    std::string sql = "select n.*" + linked_nodes(page_params) + " order by n.id limit ? offset ?";
    page_params.emplace_back(limit);
    page_params.emplace_back(offset);
    node_rows = db.execute(sql, page_params).rows;
  }
  // The stored edges at the episode's id, by direction and kind, and those
  // the page reaches after the computed ones.
  std::map<std::string, std::int64_t> outgoing, incoming;
  std::int64_t stored_links = 0;
  {
    Params edge_params{node_id, node_id};
    const std::string sql =
        "select e.src_id = ?1 as leaving, e.dst_id = ?2 as reaching, e.edge_kind, count(*) from knowledge_edges e "
        "where (e.src_id = ?1 or e.dst_id = ?2)" +
        edge_view(db, edge_params, at, include_history) + " group by 1, 2, 3";
    db.each(sql, edge_params, [&](Row& row) {
      const std::int64_t n = row[3].as_int();
      if (row[0].as_int()) outgoing[kind_text(row[2])] += n;
      if (row[1].as_int()) incoming[kind_text(row[2])] += n;
      stored_links += n;
    });
  }
  std::vector<Row> edge_rows;
  const std::int64_t end = offset > INT64_MAX - limit ? INT64_MAX : offset + limit;
  if (stored_links > 0 && end > supported) {
    const std::int64_t from = std::max<std::int64_t>(0, offset - supported);
    Params edge_params{node_id, node_id};
    std::string sql = "select e.* from knowledge_edges e where (e.src_id = ?1 or e.dst_id = ?2)" +
                      edge_view(db, edge_params, at, include_history) + " order by e.created_at desc, e.id desc limit ? offset ?";
    edge_params.emplace_back(end - std::max(offset, supported));
    edge_params.emplace_back(from);
    edge_rows = db.execute(sql, edge_params).rows;
  }

  IdSet page_nodes;
  for (const Row& r : node_rows) page_nodes.insert(read_detail::text_of(r["id"]));
  Split split;
  for (Value& edge : _episode_provenance_edges(db, std::vector<Row>{*episode}, page_nodes))
    split.outgoing.push_back(std::move(edge));
  // The computed edges are all of the episode's one kind.
  if (supported > 0) outgoing[_episode_is_independent(*episode) ? "provenance" : "epistemic"] += supported;

  std::unordered_map<std::string, Value> neighbor_entries;
  std::vector<std::string> neighbor_order;
  std::unordered_map<std::string, std::int64_t> degree;
  for (const Row& r : node_rows) {
    std::string id = read_detail::text_of(r["id"]);
    ++degree[id];
    neighbor_entries.emplace(id, read_detail::listed_node_payload(r));
    neighbor_order.push_back(std::move(id));
  }
  IdSet other_ids;
  for (const Row& r : edge_rows) {
    Value edge = _edge_payload(r);
    const std::string src = read_detail::text_of(r["src_id"]), dst = read_detail::text_of(r["dst_id"]);
    if (src == node_id) split.outgoing.push_back(edge);
    if (dst == node_id) split.incoming.push_back(edge);
    const std::string& other = src == node_id ? dst : src;
    if (other == node_id) continue;
    if (++degree[other] == 1) neighbor_order.push_back(other);
    if (!neighbor_entries.contains(other)) other_ids.insert(other);
  }
  if (!other_ids.empty()) {
    Params node_params;
    std::string sql = "select n.* from knowledge_nodes n where n.id in " + read_detail::bind_ids(other_ids, node_params);
    for (std::string& c : _node_time_clauses(node_params, at, include_history)) sql += " and " + c;
    db.each(sql, node_params, [&](Row& r) {
      neighbor_entries.emplace(read_detail::text_of(r["id"]), read_detail::listed_node_payload(r));
    });
  }
  for (const std::string& id : neighbor_order) {
    auto it = neighbor_entries.find(id);
    if (it == neighbor_entries.end()) continue;
    Value entry = std::move(it->second);
    neighbor_entries.erase(it);
    entry["degree"] = degree[id];
    split.neighbors.push_back(std::move(entry));
  }

  const std::int64_t total = supported + stored_links;
  Value node = _episode_node_payload(*episode);
  node["degree"] = total;
  Value record = record_of(db, read_detail::text_of((*episode)["source_record_id"]));
  const std::string source = text::strip(text_or_empty((*episode)["source_ref"]));
  const std::string agent = text_or_empty((*episode)["agent_id"]);
  const std::string label = entry_text(node, "label");
  std::string summary = label + " was recorded at " + read_detail::text_of((*episode)["recorded_at"]) +
                        " and supports " + std::to_string(sum_of(outgoing)) + " knowledge nodes.";
  Value sources = Value::array(), agents = Value::array();
  if (!source.empty()) sources.push_back(source);
  if (!agent.empty()) agents.push_back(agent);
  const std::size_t sources_n = sources.size(), agents_n = agents.size();
  Value episodes = Value::array();
  episodes.push_back(_episode_payload(*episode));
  Value page =
      page_section(label, std::move(summary), list_of(split.outgoing), split, std::move(sources), std::move(agents));
  Value out = page_mapping(node, split, std::move(record), std::move(episodes), std::move(page));
  vesk::py::ObjectBuilder by_direction;
  by_direction.set("outgoing", count_map(outgoing));
  by_direction.set("incoming", count_map(incoming));
  vesk::py::ObjectBuilder about;
  about.set("total", total);
  about.set("counts", by_direction.take());
  about.set("agents", static_cast<std::int64_t>(agents_n));
  about.set("sources", static_cast<std::int64_t>(sources_n));
  about.set("offset", offset);
  about.set("limit", limit);
  const std::int64_t shown = static_cast<std::int64_t>(node_rows.size() + edge_rows.size());
  const std::int64_t next = offset + shown;
  about.set("next_offset", next < total && shown > 0 ? Value(next) : Value(nullptr));
  out["links"] = about.take();
  return out;
}

}  // namespace

std::string _page_summary(const Row& row, const std::vector<Value>& outgoing, const std::vector<Value>& incoming) {
  std::int64_t facts = 0;
  std::vector<std::string> named;
  for (const Value& edge : outgoing) {
    if (entry_text(edge, "edge_kind") != "semantic") continue;
    if (++facts > 5) continue;
    std::string predicate = entry_text(edge, "predicate");
    if (std::find(named.begin(), named.end(), predicate) == named.end()) named.push_back(std::move(predicate));
  }
  return summary_sentence(read_detail::text_of(row["label"]), facts, named, static_cast<std::int64_t>(outgoing.size()),
                          static_cast<std::int64_t>(incoming.size()));
}

Value node_detail(Connection& db, std::string_view node_id, bool include_history, const At& at,
                  const NodeLinksPage& links) {
  const sqlite::Result found = db.execute("select * from knowledge_nodes where id = ?", {std::string(node_id)});
  if (const Row* row = found.first()) return stored_node_page(db, *row, node_id, include_history, at, links);
  return episode_page(db, node_id, include_history, at, links);
}

}  // namespace vesk::knowledge_graph
