// SQLiteStore's knowledge-graph reads: thin wrappers that hand one pooled
// connection to the graph's entry reads and return their results unchanged,
// with the whole-graph statistics kept until the next commit to the
// database. Nothing is converted or caught here but the look for a large
// node's fill after its details (those details write the node's naming and
// derived columns in transactions of their own).
#include "vesk_runtime/knowledge_graph/hub_links.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace kg = vesk::knowledge_graph;
using sqlite::Connection;

Value SQLiteStore::knowledge_graph(const kg::GraphQuery& request) {
  return with_connection([&](Connection& db) {
    Value result = kg::_query_graph(db, request, false);
    result["stats"] = cached_graph_stats(db, request.include_history);
    return result;
  });
}

Value SQLiteStore::cached_graph_stats(Connection& db, bool include_history) {
  GraphStatsCache& cache = graph_stats_cache_;
  if (db.in_transaction()) return kg::graph_stats(db, include_history);
  std::unique_lock lock(cache.mutex);
  if (cache.closed) {
    lock.unlock();
    return kg::graph_stats(db, include_history);
  }
  // The version is read before the counts: a commit that lands while they
  // run moves it, so the next call counts again instead of reusing counts
  // that may predate that commit. `db` holds no snapshot from before (it is
  // outside any transaction), so its counts see at least this version.
  if (cache.watch.refresh()) cache.stats = {};
  const std::int64_t version = cache.watch.version();
  std::optional<Value>& slot = cache.stats[include_history ? 1 : 0];
  if (slot) return *slot;
  lock.unlock();
  Value fresh = kg::graph_stats(db, include_history);
  lock.lock();
  if (!cache.closed && cache.watch.version() == version) cache.stats[include_history ? 1 : 0] = fresh;
  return fresh;
}

Value SQLiteStore::knowledge_node(std::string_view node_id, bool include_history,
                                  const std::optional<std::string>& at, const kg::NodeLinksPage& links) {
  bool named = false;
  Value out = with_connection([&](Connection& db) {
    Value page = kg::node_detail(db, node_id, include_history, at, links);
    try {
      named = kg::hub_links_background() && kg::hub_links_work_left(db);
    } catch (const std::exception&) {
      // (the details stand; the fill is looked for again at the next reading)
    }
    return page;
  });
  if (named) want_hub_fill();  // a node these details named is filled on the writer's thread
  return out;
}

Value SQLiteStore::knowledge_namespace_page(const kg::NamespacePageQuery& request) {
  return with_connection([&](Connection& db) { return kg::namespace_page(db, request); });
}

std::vector<std::string> SQLiteStore::assertable_record_ids(const std::vector<std::string>& record_ids,
                                                            const std::optional<std::string>& at,
                                                            const std::optional<std::string>& ns,
                                                            const std::optional<std::string>& scope) {
  return with_connection([&](Connection& db) { return kg::assertable_record_ids(db, record_ids, at, ns, scope); });
}

}  // namespace vesk::storage
