// The plain scan of a knowledge node's links, the peer the node-details
// benches time beside the details: every edge at either end in the current
// view and every evidence link of an active episode read with its kind and
// time, and counted (the work the details once did over all of a node's
// links).
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace vesk::bench
