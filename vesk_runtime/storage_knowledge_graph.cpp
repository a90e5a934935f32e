// SQLiteStore's knowledge-graph reads: thin wrappers that hand one pooled
// connection to the graph's entry reads and return their results unchanged.
// Nothing is committed, converted or caught here.
#include "vesk_runtime/knowledge_graph_subgraph.hpp"
#include "vesk_runtime/storage.hpp"

namespace vesk::storage {

namespace kg = vesk::knowledge_graph;
using sqlite::Connection;

Value SQLiteStore::knowledge_graph(const kg::GraphQuery& request) {
  return with_connection([&](Connection& db) { return kg::query_graph(db, request); });
}

Value SQLiteStore::knowledge_node(std::string_view node_id, bool include_history,
                                  const std::optional<std::string>& at) {
  return with_connection([&](Connection& db) { return kg::node_detail(db, node_id, include_history, at); });
}

std::vector<std::string> SQLiteStore::assertable_record_ids(const std::vector<std::string>& record_ids,
                                                            const std::optional<std::string>& at,
                                                            const std::optional<std::string>& ns,
                                                            const std::optional<std::string>& scope) {
  return with_connection([&](Connection& db) { return kg::assertable_record_ids(db, record_ids, at, ns, scope); });
}

}  // namespace vesk::storage
