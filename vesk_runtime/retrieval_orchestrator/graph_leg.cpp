// The knowledge-graph leg (see graph_leg.hpp).
#include "vesk_runtime/retrieval_orchestrator/graph_leg.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "vesk_runtime/knowledge_graph/query.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::retrieval_orchestrator::adapters {

namespace {

namespace kg = vesk::knowledge_graph;
using vesk::sqlite::Params;
using vesk::sqlite::SqlValue;

// Ids per visibility statement.
constexpr std::size_t kVisibilityChunk = 500;
// Most semantic seed ids loaded, and most initial seeds.
constexpr std::size_t kMaxSeeds = 300;

// With the cap below, three distinct neighbours add 0.3 to a record's score, and six or more add
// 0.6, so a heavily linked record cannot win on its links alone without bound.
constexpr double kNeighborStep = 0.1;
constexpr double kNeighborCap = 0.6;
// Both seed bonuses can apply to one record: an id found lexically and semantically gains 0.5 +
// 0.25 = 0.75.
constexpr double kLexicalSeedBonus = 0.5;
constexpr double kSemanticSeedBonus = 0.25;

// For n = 3 this gives "?,?,?". For n = 0 it gives an empty text, which would leave an empty "in
// ()" list, so the callers here check that they have ids first.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

// A column read as text; null (and the empty text) is "".
std::string column_text(const SqlValue& v) {
  if (v.is_null()) return {};
  if (v.is_text()) return v.as_text();
  // Values that are neither null nor text, such as integers, are turned into text so that they can
  // be compared with the string ids held in the sets.
  return vesk::py::py_str(v.to_value());
}

// The plan's namespace or scope when set, else no value.
std::optional<std::string> set_or_none(const std::optional<std::string>& text) {
  return is_set(text) ? text : std::nullopt;
}

// The boundary conditions on a node or edge alias: the scope, then the
// namespace, each when the plan sets it, with their parameters.
void add_boundary(const char* alias, const QueryFilters& f, std::vector<std::string>& where, Params& params) {
  // Each condition is pushed together with its parameter, because the marks are bound by position.
  // The alias goes straight into the SQL text, so it must be a literal from the calling code; the
  // values go through parameters.
  if (is_set(f.scope)) {
    where.push_back(std::string(alias) + ".scope = ?");
    params.emplace_back(*f.scope);
  }
  if (is_set(f.namespace_)) {
    where.push_back(std::string(alias) + ".ns = ?");
    params.emplace_back(*f.namespace_);
  }
}

// limit × factor for the budgets: a limit below 1 counts as 0, and a huge
// one saturates instead of overflowing.
std::int64_t times(std::int64_t limit, std::int64_t factor) {
  if (limit <= 0) return 0;
  // The division tests for overflow before the product is formed, since signed overflow is
  // undefined. A limit of 10 with factor 20 gives 200. The factor must be positive.
  if (limit > INT64_MAX / factor) return INT64_MAX;
  return limit * factor;
}

// Runs fn(connection) on one of `kept` when given, else on a new connection
// (closed when it leaves scope, also on error).
template <class F>
void on_connection(const vesk::storage::SQLiteStore& store, ReadConnections* kept, F&& fn) {
  if (kept != nullptr) {
    kept->with(std::forward<F>(fn));
    return;
  }
  vesk::sqlite::Connection db = store._connect();
  std::forward<F>(fn)(db);
}

// Connections kept idle by one adapter.
constexpr std::size_t kKeptConnections = 4;

}  // namespace

ReadConnections::ReadConnections(const vesk::storage::SQLiteStore& store) : store_(store) {
  // The hook captures this object's address, which is why the class cannot be copied. The returned
  // handle is kept so that the destructor can take the hook off again.
  close_hook_ = store_.add_close_hook([this] { close(); });
}

ReadConnections::~ReadConnections() {
  // Without this, a store closed after this object is gone would call close() on a destroyed
  // object.
  store_.remove_close_hook(close_hook_);
}

void ReadConnections::close() {
  std::vector<vesk::sqlite::Connection> closing;
  {
    // The flag and the swap share one lock, so a concurrent take() either gets an idle connection
    // before the close or sees closed_ and raises. A connection in use at that moment is dealt
    // with by give_back().
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
  }
  // The connections close as `closing` goes out of scope, outside the lock.
}

std::size_t ReadConnections::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

vesk::sqlite::Connection ReadConnections::take() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) vesk::storage::SQLiteStore::raise_closed();
    // The connection returned last is handed out first. The caller owns it outright until
    // give_back(), so no two statement runs share one.
    if (!idle_.empty()) {
      vesk::sqlite::Connection db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
  }
  // A new connection is opened after the lock is released, so a slow open does not hold up other
  // threads that take or return one.
  return store_._connect();
}

// The connection is taken by value: when it is not moved into idle_, because the store has closed
// or four are already kept, it closes as the parameter is destroyed. with() reaches this call only
// when its function did not raise.
void ReadConnections::give_back(vesk::sqlite::Connection db) {
  std::lock_guard lock(mutex_);
  // One in use while the store closed is closed now, not kept.
  if (!closed_ && idle_.size() < kKeptConnections) idle_.push_back(std::move(db));
}

bool is_graph_return_kind(vesk::mirl::RecordKind kind) noexcept {
  return std::find(GRAPH_RETURN_KINDS.begin(), GRAPH_RETURN_KINDS.end(), kind) != GRAPH_RETURN_KINDS.end();
}

std::set<std::string> visible_graph_node_ids(const vesk::storage::SQLiteStore& store,
                                             const std::vector<std::string>& record_ids, const RetrievalPlan& plan,
                                             ReadConnections* connections) {
  const std::set<std::string> distinct(record_ids.begin(), record_ids.end());
  std::set<std::string> visible;
  if (distinct.empty()) return visible;
  const std::vector<std::string> ordered(distinct.begin(), distinct.end());
  on_connection(store, connections, [&](vesk::sqlite::Connection& db) {
    // 1200 distinct ids make three statements, of 500, 500 and 200 ids. The range is never empty,
    // so the "in" list has at least one mark.
    for (std::size_t start = 0; start < ordered.size(); start += kVisibilityChunk) {
      const std::size_t end = std::min(ordered.size(), start + kVisibilityChunk);
      std::vector<std::string> where = {"n.id in (" + placeholders(end - start) + ")"};
      // The parameters follow the order of the conditions in the statement: the ids of this chunk,
      // then scope and namespace, then the time view. Changing one order without the other would
      // bind values to the wrong marks.
      Params params(ordered.begin() + static_cast<std::ptrdiff_t>(start),
                    ordered.begin() + static_cast<std::ptrdiff_t>(end));
      add_boundary("n", plan.filters, where, params);
      // The time clauses collect their values in a list of their own, which is appended after the
      // boundary values to match the place of those clauses in the SQL.
      Params time_params;
      for (auto& clause : kg::_node_time_clauses(time_params, plan.graph_at, plan.graph_include_history)) {
        where.push_back(std::move(clause));
      }
      params.insert(params.end(), std::make_move_iterator(time_params.begin()),
                    std::make_move_iterator(time_params.end()));
      const std::string sql =
          "select n.id from knowledge_nodes n where " + vesk::py::join(" and ", where) + " order by n.id";
      for (const auto& row : db.execute(sql, params).rows) visible.insert(column_text(row["id"]));
    }
  });
  return visible;
}

// ---------------------------------------------------------------------------
// Seeds and hop expansion

std::optional<GraphExpansion> expand_graph(vesk::storage::SQLiteStore& store, const RetrievalPlan& plan,
                                           std::int64_t limit, const std::vector<std::string>& seed_record_ids,
                                           SeedIndexCache* seed_index, ReadConnections* connections) {
  GraphExpansion x;
  const QueryFilters& f = plan.filters;
  x.tokens = unique_tokens(tokens(leg_query_text(plan)));
  // An active filter alone is enough to go on: the seeds are then the rows the filters admit, and
  // their lexical score is 0.
  if (x.tokens.empty() && !f.active() && seed_record_ids.empty()) return std::nullopt;

  // Lexical candidates: the structured statement with the graph kinds.
  const std::int64_t seed_limit = std::max<std::int64_t>(50, std::min<std::int64_t>(250, times(limit, 20)));
  // The seed limit above is 20 times the limit, held between 50 and 250: limit 2 gives 50 (40 is
  // raised), limit 10 gives 200, and limit 13 gives 250 (260 is cut).
  std::vector<MIRLRecord> matching;
  std::optional<std::vector<std::string>> indexed;
  if (seed_index != nullptr && _graph_seed_index_enabled()) {
    // An unset result means the index could not answer, and the statement below runs instead. An
    // empty list is an answer: there are no lexical candidates.
    indexed = seed_index->seed_payloads(plan, x.tokens, seed_limit);
  }
  if (indexed) {
    matching.reserve(indexed->size());
    for (const auto& payload : *indexed) matching.push_back(MIRLRecord::from_dict(vesk::py::json_loads(payload)));
  } else {
    const StructuredSql statement = build_structured_sql(plan, x.tokens, seed_limit, true);
    // The rows are copied out and decoded after the connection has been returned, so a payload
    // that fails to decode does not cost a kept connection.
    vesk::sqlite::Result seed_rows;
    on_connection(store, connections,
                  [&](vesk::sqlite::Connection& db) { seed_rows = db.execute(statement.sql, statement.params); });
    matching.reserve(seed_rows.rows.size());
    for (const auto& row : seed_rows.rows) {
      matching.push_back(MIRLRecord::from_dict(vesk::py::json_loads(row["payload_json"].as_text())));
    }
  }

  // Semantic candidates: the 300 smallest distinct ids, loaded within the
  // plan's boundary, kept when they pass the filters.
  std::set<std::string> semantic;
  {
    // The ordered set makes the choice of ids independent of the order and the repeats in which
    // the vector hits arrived.
    std::set<std::string> distinct(seed_record_ids.begin(), seed_record_ids.end());
    std::vector<std::string> bounded;
    for (const auto& id : distinct) {
      if (bounded.size() == kMaxSeeds) break;
      bounded.push_back(id);
    }
    if (!bounded.empty()) {
      const vesk::mirl::IRBatch batch = store.load_ir(bounded, set_or_none(f.namespace_), set_or_none(f.scope));
      for (const auto& record : batch.records) {
        if (f.matches(record)) semantic.insert(record.id);
      }
    }
  }

  // Only candidates that are visible graph nodes stay.
  std::vector<std::string> candidate_ids;
  // An id may appear both as a lexical and as a semantic candidate; visible_graph_node_ids()
  // removes the repeat before it asks the database.
  candidate_ids.reserve(matching.size() + semantic.size());
  for (const auto& r : matching) candidate_ids.push_back(r.id);
  candidate_ids.insert(candidate_ids.end(), semantic.begin(), semantic.end());
  const std::set<std::string> visible_seeds = visible_graph_node_ids(store, candidate_ids, plan, connections);
  std::erase_if(matching, [&](const MIRLRecord& r) { return !visible_seeds.contains(r.id); });
  std::erase_if(semantic, [&](const std::string& id) { return !visible_seeds.contains(id); });
  if (matching.empty() && semantic.empty()) return std::nullopt;

  // Lexical seeds: best lexical score first, then the smaller id.
  std::vector<std::pair<double, const MIRLRecord*>> ranked;
  ranked.reserve(matching.size());
  // The entries point into `matching`, so it must not be changed from here on; the invisible
  // records were erased above for that reason. Without tokens each score is 0 and the order is by
  // id alone.
  for (const auto& r : matching) ranked.emplace_back(x.tokens.empty() ? 0.0 : lexical_score(r, x.tokens), &r);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->id < b.second->id;
  });
  for (std::size_t i = 0; i < ranked.size() && i < static_cast<std::size_t>(seed_limit); ++i) {
    x.lexical_seed_ids.insert(ranked[i].second->id);
  }

  // Semantic seeds: the smallest ids, as many as the lexical seeds leave room for.
  const std::size_t room = kMaxSeeds > x.lexical_seed_ids.size() ? kMaxSeeds - x.lexical_seed_ids.size() : 0;
  // The lexical seeds number at most 250, so there is room for at least 50 semantic ones; 200
  // lexical seeds leave room for 100. An id already chosen lexically is still recorded here and
  // uses up a place, which lets the scoring give it both bonuses.
  for (const auto& id : semantic) {
    if (x.semantic_seed_ids.size() == room) break;
    x.semantic_seed_ids.insert(id);
  }

  std::set<std::string> frontier = x.lexical_seed_ids;
  frontier.insert(x.semantic_seed_ids.begin(), x.semantic_seed_ids.end());

  // Boundary and time conditions shared by every hop: scope, namespace, view.
  std::vector<std::string> edge_where;
  // These conditions and values are built once and copied for each hop, which then adds its own
  // frontier behind them.
  Params edge_params;
  add_boundary("e", f, edge_where, edge_params);
  Params edge_time_params;
  for (auto& clause : kg::_edge_time_clauses(edge_time_params, plan.graph_at, plan.graph_include_history)) {
    edge_where.push_back(std::move(clause));
  }
  edge_params.insert(edge_params.end(), edge_time_params.begin(), edge_time_params.end());

  // The node budget is 32 times the limit, held between 64 and 512 but never below the number of
  // seeds. Limit 10 gives 320 nodes and 2560 edges per hop; limit 1 gives 64 nodes and 512 edges,
  // given no more than 64 seeds.
  const std::int64_t seed_count = static_cast<std::int64_t>(frontier.size());
  x.node_budget = std::max(seed_count, std::min<std::int64_t>(512, std::max<std::int64_t>(64, times(limit, 32))));
  x.edge_budget = std::min<std::int64_t>(4096, std::max<std::int64_t>(256, x.node_budget * 8));

  // Seeds get hop 0 and no parent_edge entry; the missing entry is what ends the walk back in
  // graph_hits().
  for (const auto& id : frontier) x.hop_by_id.emplace(id, 0);
  x.reached_ids = frontier;

  for (std::int64_t hop = 1; hop <= plan.graph_hops; ++hop) {
    // Seeds can use up the whole budget: with limit 1 and 100 seeds the budget is 100, so no hop
    // runs. The test also guarantees that at least one place is free when nodes are admitted
    // below.
    if (frontier.empty() || static_cast<std::int64_t>(x.reached_ids.size()) >= x.node_budget) break;
    x.frontier_sizes.push_back(frontier.size());
    const std::string marks = placeholders(frontier.size());
    std::vector<std::string> hop_where = edge_where;
    hop_where.push_back("(e.src_id in (" + marks + ") or e.dst_id in (" + marks + ") or e.source_record_id in (" +
                        marks + "))");
    Params hop_params = edge_params;
    hop_params.reserve(hop_params.size() + frontier.size() * 3 + 1);
    // The frontier marks appear three times in the condition, so the ids are bound three times,
    // after the shared values and before the row limit.
    for (int copy = 0; copy < 3; ++copy) hop_params.insert(hop_params.end(), frontier.begin(), frontier.end());
    // The edge budget applies to each hop's statement. As the rows are ordered by edge id, a hop
    // with too many edges keeps those with the smallest ids, not an arbitrary selection.
    hop_params.emplace_back(x.edge_budget);
    const std::string edge_sql =
        "select e.id, e.src_id, e.predicate as edge_type, e.dst_id, e.source_record_id from knowledge_edges e where " +
        vesk::py::join(" and ", hop_where) + " order by e.id limit ?";
    vesk::sqlite::Result rows;
    on_connection(store, connections, [&](vesk::sqlite::Connection& db) { rows = db.execute(edge_sql, hop_params); });

    struct EdgeRow {
      std::string id, src, dst, predicate, source;
    };
    std::vector<EdgeRow> edges;
    edges.reserve(rows.rows.size());
    std::vector<std::string> edge_node_ids;
    for (const auto& row : rows.rows) {
      EdgeRow e{column_text(row["id"]), column_text(row["src_id"]), column_text(row["dst_id"]),
                column_text(row["edge_type"]), column_text(row["source_record_id"])};
      // All three nodes of an edge are checked for visibility, including the source record. An
      // edge without one of them has "" there, which is skipped.
      for (const std::string* node : {&e.src, &e.dst, &e.source}) {
        if (!node->empty()) edge_node_ids.push_back(*node);
      }
      edges.push_back(std::move(e));
    }
    const std::set<std::string> visible = visible_graph_node_ids(store, edge_node_ids, plan, connections);
    auto is_visible = [&](const std::string& id) { return !id.empty() && visible.contains(id); };
    auto in_frontier = [&](const std::string& id) { return !id.empty() && frontier.contains(id); };
    // The neighbours are sets, so several edges between the same two nodes, or one edge seen again
    // in a later hop, count as one neighbour in the score.
    auto link = [&](const std::string& a, const std::string& b) {
      x.graph[a].insert(b);
      x.graph[b].insert(a);
    };

    std::set<std::string> discovered;
    std::map<std::string, std::vector<DiscoveryCandidate>> discovery_candidates;
    auto propose = [&](const std::string& child, const std::string& parent, const EdgeRow& e) {
      discovered.insert(child);
      discovery_candidates[child].push_back({parent, e.id, e.predicate, e.src, e.dst, e.source});
    };
    for (const EdgeRow& e : edges) {
      const bool src_visible = is_visible(e.src), dst_visible = is_visible(e.dst);
      // Links are recorded between visible nodes whether or not the budget later admits them, so a
      // record's neighbour count can include nodes that were not reached.
      if (src_visible && dst_visible) link(e.src, e.dst);
      if (is_visible(e.source)) {
        if (src_visible) link(e.source, e.src);
        if (dst_visible) link(e.source, e.dst);
      }
      // An edge works in both directions: if A is in the frontier and the edge runs from B to A, B
      // is proposed with parent A. The stored src and dst keep the edge's own direction for the
      // path.
      if (in_frontier(e.src) && dst_visible) propose(e.dst, e.src, e);
      if (in_frontier(e.dst) && src_visible) propose(e.src, e.dst, e);
      // A source record in the frontier leads to both ends of its edge. The ends do not propose
      // the source in return; it is linked above as a neighbour only.
      if (in_frontier(e.source)) {
        if (src_visible) propose(e.src, e.source, e);
        if (dst_visible) propose(e.dst, e.source, e);
      }
    }

    // Admission: the smallest new ids, as many as the node budget has room for.
    const std::size_t available = static_cast<std::size_t>(x.node_budget) - x.reached_ids.size();
    // The subtraction above cannot wrap, because the loop test left reached_ids below the budget.
    // With a budget of 64, 60 nodes reached and 9 new ones, the 4 smallest ids are admitted and
    // the next loop test ends the expansion.
    std::set<std::string> next_frontier;
    for (const auto& id : discovered) {
      if (next_frontier.size() == available) break;
      // Nodes from earlier hops are skipped, so each node keeps the hop at which it was first
      // reached and its paths cannot run in a circle.
      if (x.reached_ids.contains(id)) continue;
      next_frontier.insert(id);
    }
    for (const auto& id : next_frontier) {
      const auto& candidates = discovery_candidates.at(id);
      x.hop_by_id.emplace(id, hop);
      // Candidates compare by parent first, then by edge id: parent "a" over edge "e9" beats
      // parent "b" over edge "e1". The path therefore does not depend on the order in which the
      // edges were read.
      x.parent_edge.emplace(id, *std::min_element(candidates.begin(), candidates.end()));
    }
    // This has to come before the next line, which moves next_frontier away.
    x.reached_ids.insert(next_frontier.begin(), next_frontier.end());
    frontier = std::move(next_frontier);
  }
  return x;
}

// ---------------------------------------------------------------------------
// Paths, episodes and hit scoring

std::vector<LegHit> graph_hits(vesk::storage::SQLiteStore& store, const RetrievalPlan& plan, std::int64_t limit,
                               const GraphExpansion& x, ReadConnections* connections) {
  const QueryFilters& f = plan.filters;
  const std::vector<std::string> reached(x.reached_ids.begin(), x.reached_ids.end());
  const vesk::mirl::IRBatch reached_batch = store.load_ir(reached, set_or_none(f.namespace_), set_or_none(f.scope));
  const vesk::mirl::RecordIndex by_id = reached_batch.by_id();

  // Every node admitted in a hop walks its parent entries back to its seed.
  std::map<std::string, std::vector<const DiscoveryCandidate*>> paths_by_record;
  std::set<std::string> path_edge_ids;
  for (const auto& [id, hop] : x.hop_by_id) {
    if (hop <= 0) continue;
    std::vector<const DiscoveryCandidate*> steps;
    std::string current = id;
    // A parent comes from the frontier of its hop, so it was admitted one hop earlier. A node of
    // hop 2 thus collects two steps and stops at a seed, which has no parent entry.
    for (std::int64_t i = 0; i < plan.graph_hops; ++i) {
      auto it = x.parent_edge.find(current);
      if (it == x.parent_edge.end()) break;
      steps.push_back(&it->second);
      current = it->second.parent;
    }
    // The steps were collected from the node back to its seed; reversed, they read from the seed
    // outwards. They point into the expansion's parent_edge map, which must stay unchanged while
    // they are used.
    std::reverse(steps.begin(), steps.end());
    for (const DiscoveryCandidate* step : steps) path_edge_ids.insert(step->edge_id);
    paths_by_record.emplace(id, std::move(steps));
  }

  // The evidence episodes of the path edges that the time view admits.
  std::map<std::string, std::vector<std::string>> episodes_by_edge;
  if (!path_edge_ids.empty()) {
    auto [episode_where, episode_params] = kg::_episode_filter_clauses(
        f.namespace_, f.scope, std::nullopt, plan.graph_at, plan.graph_include_history);
    // The edge ids are bound before the episode filter's values, as their marks come first in the
    // statement. The set holds an edge shared by several paths once.
    Params params(path_edge_ids.begin(), path_edge_ids.end());
    params.insert(params.end(), std::make_move_iterator(episode_params.begin()),
                  std::make_move_iterator(episode_params.end()));
    const std::string sql =
        "select kee.edge_id as edge_id, ep.id as episode_id from knowledge_edge_episodes kee join knowledge_episodes "
        "ep on ep.id = kee.episode_id where kee.edge_id in (" +
        placeholders(path_edge_ids.size()) + ") and " + vesk::py::join(" and ", episode_where) +
        " order by kee.edge_id, ep.id";
    vesk::sqlite::Result rows;
    on_connection(store, connections, [&](vesk::sqlite::Connection& db) { rows = db.execute(sql, params); });
    for (const auto& row : rows.rows) {
      // The statement's order makes each edge's list run in ascending episode id.
      episodes_by_edge[column_text(row["edge_id"])].push_back(column_text(row["episode_id"]));
    }
  }

  std::vector<LegHit> hits;
  for (const std::string& record_id : x.reached_ids) {
    const MIRLRecord* record = by_id.find(record_id);
    // A reached record may be missing from the load or have a kind or content that is not
    // returned. It gives no hit, but it still counts as a neighbour and as a step in the paths of
    // others.
    if (record == nullptr || !is_graph_return_kind(record->kind) || !f.matches(*record)) continue;
    const auto neighbours = x.graph.find(record_id);
    const std::size_t neighbour_count = neighbours == x.graph.end() ? 0 : neighbours->second.size();
    const bool lexical_seed = x.lexical_seed_ids.contains(record_id);
    const bool semantic_seed = x.semantic_seed_ids.contains(record_id);
    // A semantic seed that nothing else vouches for is no graph evidence.
    if (semantic_seed && !lexical_seed && neighbour_count == 0) continue;

    const double lexical = x.tokens.empty() ? 0.0 : lexical_score(*record, x.tokens);
    const double neighbor_bonus = std::min(kNeighborCap, kNeighborStep * static_cast<double>(neighbour_count));
    const double seed_bonus = lexical_seed ? kLexicalSeedBonus : 0.0;
    const double semantic_seed_bonus = semantic_seed ? kSemanticSeedBonus : 0.0;
    // For a record with lexical score 0.4 and three neighbours that is a seed of both sorts, this
    // gives 0.4 + 0.3 + 0.5 + 0.25 = 1.45.
    const double score = ((lexical + neighbor_bonus) + seed_bonus) + semantic_seed_bonus;

    // The path stays empty for a seed. An edge whose episodes were all filtered out still gets its
    // hop, with an empty episode list.
    std::vector<GraphPathHop> path;
    if (auto steps = paths_by_record.find(record_id); steps != paths_by_record.end()) {
      for (const DiscoveryCandidate* step : steps->second) {
        auto episodes = episodes_by_edge.find(step->edge_id);
        path.push_back(GraphPathHop{step->edge_id, step->predicate, step->src, step->dst,
                                    step->source.empty() ? std::nullopt : std::optional<std::string>(step->source),
                                    episodes == episodes_by_edge.end() ? std::vector<std::string>{}
                                                                       : episodes->second});
      }
    }
    // The hop lookup relies on expand_graph() having entered each reached id in hop_by_id, seeds
    // as 0 and the others on admission; at() would throw for an id without an entry.
    std::vector<std::string> reasons = {"graph_neighbors=" + std::to_string(neighbour_count),
                                        "graph_hop=" + std::to_string(x.hop_by_id.at(record_id)),
                                        score_reason("lexical", lexical)};
    if (semantic_seed) reasons.emplace_back("semantic_seed=true");
    hits.push_back(LegHit{"graph", *record, score, std::move(reasons), std::move(path)});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const LegHit& a, const LegHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.record.id < b.record.id;
  });
  // The cut comes after the sort, so the best hits survive. A negative limit is turned into 0
  // before the cast, which would otherwise make it a huge count.
  const std::size_t keep = limit < 1 ? 0 : static_cast<std::size_t>(limit);
  if (hits.size() > keep) hits.resize(keep);
  return hits;
}

std::vector<LegHit> SQLiteGraphAdapter::search(const RetrievalPlan& plan, std::int64_t limit,
                                               const std::vector<std::string>& seed_record_ids) {
  // Both halves must get the same plan, since graph_hits() uses its hop count to walk the paths
  // and its time view to pick episodes. An expansion with no value gives an empty result, not an
  // error.
  std::optional<GraphExpansion> expansion =
      expand_graph(*store_, plan, limit, seed_record_ids, &seed_index_, &connections_);
  if (!expansion) return {};
  return graph_hits(*store_, plan, limit, *expansion, &connections_);
}

}  // namespace vesk::retrieval_orchestrator::adapters
