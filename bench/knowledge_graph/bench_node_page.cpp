// The details of a knowledge node (/knowledge-node) on a grown store: for
// the nodes with the most links (the agent, the people named most), the
// time and JSON size of the first, a middle and the last page of their
// links, beside the 1 s and 300 KB targets and beside a plain SQLite scan
// of the node's links over the same tables (plain_links.hpp), measured in
// the same run: the ratio is the scan's time over the details' time. Usage:
// bench_node_page DB NAMESPACE. The store is opened as the store opens it
// (the graph's schema, indexes and kept counts made first; the time that
// takes is printed). bench_namespace_page times the same rows on the
// stores compare_namespace_page.py grows. Not run by ctest.
#include <algorithm>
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

  std::vector<std::pair<std::string, std::int64_t>> hubs;
  db.each("select id, count(*) as n from (select src_id as id from knowledge_edges where ns = ?1 union all select "
          "dst_id from knowledge_edges where ns = ?1 union all select ne.node_id from knowledge_node_episodes ne "
          "join knowledge_episodes ep on ep.id = ne.episode_id where ep.ns = ?1) group by id order by n desc, id "
          "limit 4",
          {ns}, [&](vesk::sqlite::Row& row) { hubs.emplace_back(row[0].as_text(), row[1].as_int()); });
  for (const auto& hub : hubs) {
    const std::string id = hub.first;
    std::int64_t scanned = 0;
    const double peer = median_ms([&] { scanned = vesk::bench::plain_link_scan(db, id); });
    struct Case {
      const char* what;
      std::int64_t offset;
    };
    const std::int64_t links_total =
        kg::node_detail(db, id, false, std::nullopt, kg::NodeLinksPage{})["links"]["total"].get<std::int64_t>();
    const std::int64_t middle = links_total / 2;
    const std::int64_t last = std::max<std::int64_t>(0, links_total - kg::kNodeLinksDefault);
    for (const Case& c : {Case{"first", 0}, Case{"middle", middle}, Case{"last", last}}) {
      kg::NodeLinksPage links;
      links.offset = c.offset;
      std::size_t bytes = 0;
      std::int64_t total = 0;
      const double ms = median_ms([&] {
        const vesk::py::Value d = kg::node_detail(db, id, false, std::nullopt, links);
        bytes = vesk::py::json_dumps(d, {}).size();
        total = d["links"]["total"].get<std::int64_t>();
      });
      std::printf("node details, %s (%lld links, %s page, offset %lld): %.1f ms, %.1f KB; target 1000 ms and 300 "
                  "KB; plain scan of its links %.1f ms (%.2fx)\n",
                  id.c_str(), static_cast<long long>(total), c.what, static_cast<long long>(c.offset), ms,
                  static_cast<double>(bytes) / 1000.0, peer, ms > 0 ? peer / ms : 0.0);
    }
  }
  return 0;
}
