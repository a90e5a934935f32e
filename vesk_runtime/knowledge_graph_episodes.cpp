// The evidence episodes shown beside a subgraph, the provenance edges
// computed from their links to the subgraph's nodes, and each node's
// episode agents and sources.
#include <stdexcept>

#include "vesk_runtime/knowledge_graph_read.hpp"

namespace vesk::knowledge_graph {

std::vector<Row> _graph_episode_rows(Connection&, const IdSet&, const IdSet&, const IdSet&, const At&, const At&,
                                     const At&, const At&, bool, std::int64_t) {
  throw std::logic_error("not built yet");
}

std::vector<Value> _episode_provenance_edges(Connection&, const std::vector<Row>&, const IdSet&) {
  throw std::logic_error("not built yet");
}

std::pair<NodeValues, NodeValues> _node_episode_facets(Connection&, const IdSet&, const At&, const At&, const At&,
                                                       const At&, bool) {
  throw std::logic_error("not built yet");
}

}  // namespace vesk::knowledge_graph
