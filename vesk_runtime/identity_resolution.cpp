// Identity merges: the consistency check of accepted merges against the
// knowledge graph's nodes.
#include "vesk_runtime/identity_resolution.hpp"

#include <string>
#include <vector>

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::identity_resolution {

std::int64_t apply_identity_merges(vesk::sqlite::Connection& db) {
  struct Merge {
    vesk::sqlite::SqlValue id, canonical, alias;
  };
  std::vector<Merge> merges;
  db.each("select id, canonical_node_id, alias_node_id from identity_merges where status = ?", {"accepted"},
          [&](vesk::sqlite::Row& row) { merges.push_back({row[0], row[1], row[2]}); });
  if (merges.empty()) return 0;
  const std::string now = vesk::py::utc_now();
  std::int64_t flagged = 0;
  for (const Merge& merge : merges) {
    std::string absent;
    for (const vesk::sqlite::SqlValue* node : {&merge.canonical, &merge.alias}) {
      if (db.execute("select 1 from knowledge_nodes where id = ?", {*node}).first()) continue;
      if (!absent.empty()) absent += ", ";
      absent += node->is_text() ? node->as_text() : vesk::py::py_str(node->to_value());
    }
    if (absent.empty()) continue;
    db.execute("update identity_merges set status = ?, reason = ?, updated_at = ? where id = ?",
               {"conflict", "referenced node(s) absent after reprojection: " + absent, now, merge.id});
    ++flagged;
  }
  return flagged;
}

}  // namespace vesk::identity_resolution
