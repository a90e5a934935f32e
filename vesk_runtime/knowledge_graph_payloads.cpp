// The mappings the graph reads return for nodes, stored edges and episodes.
#include <stdexcept>

#include "vesk_runtime/knowledge_graph_read.hpp"

namespace vesk::knowledge_graph {

Value _node_payload(const Row&, const std::vector<std::string>&, const std::vector<std::string>&, const Value&) {
  throw std::logic_error("not built yet");
}
Value _edge_payload(const Row&) { throw std::logic_error("not built yet"); }
Value _episode_node_payload(const Row&) { throw std::logic_error("not built yet"); }
Value _episode_payload(const Row&) { throw std::logic_error("not built yet"); }

}  // namespace vesk::knowledge_graph
