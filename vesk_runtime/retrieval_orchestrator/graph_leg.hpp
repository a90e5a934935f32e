// The knowledge-graph leg of orchestrated retrieval.
//
// The leg starts from seed records (lexical seeds from the structured
// scoring statement with the graph kinds admitted, semantic seeds handed in
// by the orchestrator from the vector hits), keeps the seeds that are
// visible graph nodes under the plan's namespace, scope and time view, and
// expands from them hop by hop over knowledge_edges. Every reached node
// remembers the hop at which it was first reached and the edge through
// which it was reached; the reached records become hits of the leg "graph"
// with their path back to the seed and the evidence episodes of every edge
// on it.
//
// The projection gives every stored record a node whose id is the record id,
// so record ids serve as node ids directly. Time views use the clause
// builders of the knowledge graph's reading side (current, as of a time, or
// the full history).
//
// The leg only reads. Its lexical seeds come from an in-memory index of
// the rows the seed statement scans (seed_index.hpp), kept until the
// database changes. Each statement runs on a connection of its own from
// SQLiteStore::_connect(), closed as soon as its rows are fetched, on success
// and on error; record loads use the store's pool. Database and decoding
// errors pass through unchanged and nothing partial is returned. The adapter
// holds its store and its seed index, which guards itself, so one adapter may
// serve any number of searches from any number of threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/seed_index.hpp"
#include "vesk_runtime/retrieval_orchestrator/types.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::retrieval_orchestrator::adapters {

// The record kinds the graph leg may return: ENT and every kind that gets a
// vector (CLM, STA, EVT, REL, RAW). Other records are walked through only.
inline constexpr std::array<vesk::mirl::RecordKind, 6> GRAPH_RETURN_KINDS = {
    vesk::mirl::RecordKind::CLM, vesk::mirl::RecordKind::ENT, vesk::mirl::RecordKind::EVT,
    vesk::mirl::RecordKind::RAW, vesk::mirl::RecordKind::REL, vesk::mirl::RecordKind::STA};
bool is_graph_return_kind(vesk::mirl::RecordKind kind) noexcept;

// Read connections to a store kept open between searches: a statement on
// one reuses its parsed schema, its prepared statements and its page cache
// instead of opening the file again. Each is a connection as the store's
// _connect() makes it, outside the store's pool, used by one statement run
// at a time and outside any transaction, so it reads what is committed when
// the statement starts, as a new connection would. A connection whose use
// raised is closed rather than kept. The kept connections are closed with
// the store (SQLiteStore::add_close_hook); once it is closed, with() raises
// the store's closed error and opens nothing. The store must outlive this
// object. Safe to share between threads.
class ReadConnections {
 public:
  explicit ReadConnections(const vesk::storage::SQLiteStore& store);
  ~ReadConnections();
  ReadConnections(const ReadConnections&) = delete;
  ReadConnections& operator=(const ReadConnections&) = delete;

  // Runs fn(connection) on a kept connection, or on a new one when none is
  // free; the connection is kept afterwards (up to a few).
  template <class F>
  void with(F&& fn) {
    vesk::sqlite::Connection db = take();
    std::forward<F>(fn)(db);
    give_back(std::move(db));
  }

  // The number of connections kept idle.
  std::size_t idle_count();

 private:
  vesk::sqlite::Connection take();
  void give_back(vesk::sqlite::Connection db);
  void close();  // the store's close hook

  const vesk::storage::SQLiteStore& store_;
  std::mutex mutex_;
  std::vector<vesk::sqlite::Connection> idle_;
  bool closed_ = false;
  std::uint64_t close_hook_ = 0;
};

// Which of the given node ids are visible under the plan: the node exists,
// lies in the plan's scope and namespace (when set) and belongs to its time
// view. Duplicates are looked up once; ids are asked in ascending order in
// chunks of 500 on one connection (one of `connections` when given, else a
// new one); no connection is taken for no ids.
std::set<std::string> visible_graph_node_ids(const vesk::storage::SQLiteStore& store,
                                             const std::vector<std::string>& record_ids, const RetrievalPlan& plan,
                                             ReadConnections* connections = nullptr);

// How a node admitted in a hop was reached: the frontier node it was
// proposed from and the edge (its id, predicate and its own src, dst and
// source record, "" where the edge has none). Ordered field by field, so the
// least candidate of a node is its parent entry.
struct DiscoveryCandidate {
  std::string parent;
  std::string edge_id;
  std::string predicate;
  std::string src;
  std::string dst;
  std::string source;
  auto operator<=>(const DiscoveryCandidate&) const = default;
  bool operator==(const DiscoveryCandidate&) const = default;
};

// The state the expansion hands to the scoring. Sets and maps are ordered,
// so iterating them visits ids in ascending code-point order.
struct GraphExpansion {
  std::vector<std::string> tokens;        // distinct query tokens, first occurrence first
  std::set<std::string> lexical_seed_ids;
  std::set<std::string> semantic_seed_ids;
  std::set<std::string> reached_ids;      // the seeds and every node admitted in a hop
  std::map<std::string, std::int64_t> hop_by_id;  // 0 for a seed, h for a node admitted in hop h
  std::map<std::string, DiscoveryCandidate> parent_edge;  // nodes admitted in a hop only
  std::map<std::string, std::set<std::string>> graph;     // undirected neighbours seen over all hops
  std::int64_t node_budget = 0;
  std::int64_t edge_budget = 0;
  std::vector<std::size_t> frontier_sizes;  // the frontier of every hop that ran, in order
};

// The first half of a search: seeds and the hop-by-hop expansion. nullopt
// when the search has nothing to start from (no tokens, no active filter and
// no seed ids; or no visible seed). The lexical seeds come from `seed_index`
// when one is given and can answer, else from the seed statement itself;
// both give the same rows in the same order. Its statements run on
// `connections` when given, else each on a new connection.
std::optional<GraphExpansion> expand_graph(vesk::storage::SQLiteStore& store, const RetrievalPlan& plan,
                                           std::int64_t limit, const std::vector<std::string>& seed_record_ids,
                                           SeedIndexCache* seed_index = nullptr,
                                           ReadConnections* connections = nullptr);

// The second half: loads the reached records, rebuilds their paths, attaches
// the episodes the time view admits to every path edge, scores the records
// of the returnable kinds that pass the filters and returns the best `limit`
// (score descending, then record id). A limit below 1 gives no hits.
std::vector<LegHit> graph_hits(vesk::storage::SQLiteStore& store, const RetrievalPlan& plan, std::int64_t limit,
                               const GraphExpansion& expansion, ReadConnections* connections = nullptr);

// The graph leg: expand_graph over the adapter's seed index, then
// graph_hits. Borrows the store and never closes it; its state, the seed
// index (kept until another connection commits) and the read connections
// its statements run on, is safe to share between threads.
class SQLiteGraphAdapter : public GraphAdapter {
 public:
  explicit SQLiteGraphAdapter(std::shared_ptr<vesk::storage::SQLiteStore> store)
      : store_(std::move(store)), seed_index_(*store_), connections_(*store_) {}
  std::vector<LegHit> search(const RetrievalPlan& plan, std::int64_t limit,
                             const std::vector<std::string>& seed_record_ids) override;
  const std::shared_ptr<vesk::storage::SQLiteStore>& store() const noexcept { return store_; }
  const SeedIndexCache& seed_index() const noexcept { return seed_index_; }

 private:
  std::shared_ptr<vesk::storage::SQLiteStore> store_;
  SeedIndexCache seed_index_;
  ReadConnections connections_;
};

}  // namespace vesk::retrieval_orchestrator::adapters
