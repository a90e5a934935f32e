// Identity resolution: merges of an alias node of the knowledge graph into a
// canonical node, kept in the tables identity_merges and
// identity_merge_evidence (created by the knowledge graph's set-up).
//
// So far this holds the check the graph's projection runs after a rebuild
// and after a removal; proposing, accepting, splitting and auditing merges
// build on the same tables.
#pragma once

#include <cstdint>

#include "vesk_runtime/sqlite_db.hpp"

namespace vesk::identity_resolution {

// Flags every "accepted" merge whose canonical or alias node has no row in
// knowledge_nodes (a placeholder counts as present): status "conflict",
// reason "referenced node(s) absent after reprojection: " and the absent ids
// joined by ", ", updated_at one time taken for the whole call. Returns the
// number of merges flagged. Works inside the caller's transaction and never
// commits; database errors propagate.
std::int64_t apply_identity_merges(vesk::sqlite::Connection& connection);

}  // namespace vesk::identity_resolution
