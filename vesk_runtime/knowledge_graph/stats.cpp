// The graph's statistics under the name the reading side uses.
#include "vesk_runtime/knowledge_graph/read.hpp"

namespace vesk::knowledge_graph {

Value _graph_stats(Connection& connection, bool include_history) { return graph_stats(connection, include_history); }

}  // namespace vesk::knowledge_graph
