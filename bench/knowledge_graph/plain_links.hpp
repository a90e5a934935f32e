// The plain scan of a knowledge node's links, the peer the node-details
// benches time beside the details: every edge at either end in the current
// view and every evidence link of an active episode read with its kind and
// time, and counted (the work the details once did over all of a node's
// links); and the row those benches print for one page of the details.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/knowledge_graph/median.hpp"
#include "vesk_runtime/knowledge_graph/hub_links.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::bench {

inline std::int64_t plain_link_scan(vesk::sqlite::Connection& db, const std::string& id) {
  std::int64_t n = 0;
  db.each("select e.edge_kind, e.created_at, e.src_id = ?1 from knowledge_edges e where e.src_id = ?1 and "
          "e.status not in ('contradicted', 'deleted_soft', 'deprecated', 'superseded') and e.expired_at is null "
          "union all select e.edge_kind, e.created_at, 0 from knowledge_edges e where e.dst_id = ?1 and e.src_id is "
          "not ?1 and e.status not in ('contradicted', 'deleted_soft', 'deprecated', 'superseded') and e.expired_at "
          "is null union all select ep.metadata_json, ep.recorded_at, 2 from knowledge_episodes ep where ep.id in "
          "(select episode_id from knowledge_node_episodes where node_id = ?1) and ep.status = 'active'",
          {id}, [&](vesk::sqlite::Row&) { ++n; });
  return n;
}

// The `n` nodes of namespace `ns` with the most links (edges at either end
// and evidence links), most first.
inline std::vector<std::string> most_linked_nodes(vesk::sqlite::Connection& db, const std::string& ns, int n) {
  std::vector<std::string> ids;
  db.each("select id, count(*) as n from (select src_id as id from knowledge_edges where ns = ?1 union all select "
          "dst_id from knowledge_edges where ns = ?1 union all select ne.node_id from knowledge_node_episodes ne "
          "join knowledge_episodes ep on ep.id = ne.episode_id where ep.ns = ?1) group by id order by n desc, id "
          "limit ?2",
          {ns, static_cast<std::int64_t>(n)}, [&](vesk::sqlite::Row& row) { ids.push_back(row[0].as_text()); });
  return ids;
}

// The links a node's details count (every stored one, whatever the view).
inline std::int64_t node_links_total(vesk::sqlite::Connection& db, const std::string& id) {
  return knowledge_graph::node_detail(db, id, false, std::nullopt, knowledge_graph::NodeLinksPage{})["links"]["total"]
      .get<std::int64_t>();
}

// Times the details of node `id` with its links from `offset` on, and
// prints their time and size beside the targets and `peer`, the plain
// scan's time measured in the same run.
inline void print_node_detail_row(vesk::sqlite::Connection& db, const std::string& id, const char* page,
                                  std::int64_t offset, double peer) {
  knowledge_graph::NodeLinksPage links;
  links.offset = offset;
  std::size_t bytes = 0;
  std::int64_t total = 0;
  const double ms = median_ms([&] {
    const vesk::py::Value d = knowledge_graph::node_detail(db, id, false, std::nullopt, links);
    bytes = vesk::py::json_dumps(d, {}).size();
    total = d["links"]["total"].get<std::int64_t>();
  });
  std::printf("node details, %s (%lld links%s, %s page, offset %lld): %.1f ms, %.1f KB; target 1000 ms and 300 KB; "
              "plain scan of its links %.1f ms (%.2fx)\n",
              id.c_str(), static_cast<long long>(total), knowledge_graph::hub_whole(db, id) ? ", kept rows" : "", page,
              static_cast<long long>(offset), ms, static_cast<double>(bytes) / 1000.0, peer, ms > 0 ? peer / ms : 0.0);
}

}  // namespace vesk::bench
