// The details of a knowledge node (/knowledge-node) on a grown store: for
// the nodes with the most links (the agent, the people named most), the
// time and JSON size of the first, a middle and the last page of their
// links, beside the 1 s and 300 KB targets and beside a plain SQLite scan
// of the node's links over the same tables (plain_links.hpp), measured in
// the same run: the ratio is the scan's time over the details' time. Usage:
// bench_node_page DB NAMESPACE. The store is opened as the store opens it
// (the graph's schema, indexes and kept counts made first; the time that
// takes is printed). A node past the threshold of links (named by the
// writes that grew it, or by the tally's fill on a store grown before the
// tally) is then filled in steps, as the store fills it on a thread of its
// own (the time printed), and its rows timed again, read from its kept
// rows. bench_namespace_page times the same rows on the stores
// compare_namespace_page.py grows. Not run by ctest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/knowledge_graph/median.hpp"
#include "bench/knowledge_graph/plain_links.hpp"
#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace {

namespace kg = vesk::knowledge_graph;
using vesk::bench::median_ms;
using vesk::sqlite::Connection;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DB NAMESPACE\n", argv[0]);
    return 2;
  }
  const std::string ns = argv[2];
  Connection db = vesk::bench::open_grown_store(argv[1], "graph schema set-up");

  const std::vector<std::string> nodes = vesk::bench::most_linked_nodes(db, ns, 4);
  std::vector<double> peers;
  const auto rows = [&](bool kept_only) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::string& id = nodes[i];
      if (kept_only && !kg::hub_whole(db, id)) continue;
      if (peers.size() <= i) peers.push_back(median_ms([&] { vesk::bench::plain_link_scan(db, id); }));
      const std::int64_t links_total = vesk::bench::node_links_total(db, id);
      const std::int64_t last = std::max<std::int64_t>(0, links_total - kg::kNodeLinksDefault);
      vesk::bench::print_node_detail_row(db, id, "first", 0, peers[i]);
      vesk::bench::print_node_detail_row(db, id, "middle", links_total / 2, peers[i]);
      vesk::bench::print_node_detail_row(db, id, "last", last, peers[i]);
    }
  };
  rows(false);
  // The nodes past the threshold are filled in steps, as the store fills
  // them, and their rows timed again.
  const auto started = std::chrono::steady_clock::now();
  kg::keep_hub_links(db);
  std::printf("kept links filled in %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  rows(true);
  return 0;
}
