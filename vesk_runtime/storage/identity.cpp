// SQLiteStore's identity-merge methods: thin wrappers that hand one pooled
// connection to the identity-resolution operations; the readers never
// commit, the writers commit once and are retried whole on a locked database.
// Each writer reads merges before its first write (an acceptance re-checks
// the merge against its neighbours), so its decisions and writes run in one
// immediate transaction: two writers, in threads or processes, never decide
// on reads the other is about to invalidate. A generation's scan for pairs
// is the exception: it reads outside (a long scan under the write lock
// would stop every writer), and the transaction reads each pair again.
#include "vesk_runtime/identity_resolution.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace ir = vesk::identity_resolution;
using sqlite::Connection;

Value SQLiteStore::identity_merges(const std::optional<std::string>& ns, const std::optional<std::string>& scope,
                                   const std::optional<std::vector<std::string>>& statuses) {
  return with_connection([&](Connection& db) { return ir::list_merges(db, ns, scope, statuses); });
}

Value SQLiteStore::identity_merge_audit(std::string_view node_id) {
  return with_connection([&](Connection& db) { return ir::merge_audit(db, node_id); });
}

Value SQLiteStore::generate_identity_merge_candidates(const std::optional<std::string>& ns,
                                                      const std::optional<std::string>& scope,
                                                      std::int64_t max_candidates) {
  // The scan for pairs reads in one statement of its own, outside the write
  // transaction, so that writers beside it are never held up by it; the
  // proposals are then written in a short transaction that reads each
  // pair's rows again as stored.
  const std::vector<ir::CandidatePair> pairs =
      with_connection([&](Connection& db) { return ir::_candidate_pairs(db, ns, scope, max_candidates); });
  if (after_merge_scan_) after_merge_scan_();
  return write_retry_.run("SQLiteStore.generate_identity_merge_candidates", [&] {
    return with_connection([&](Connection& db) {
      db.begin_immediate();
      Value summary = ir::_propose_candidates(db, pairs, max_candidates);
      db.commit();
      return summary;
    });
  });
}

std::string SQLiteStore::accept_identity_merge(std::string_view merge_id) {
  return write_retry_.run("SQLiteStore.accept_identity_merge", [&] {
    return with_connection([&](Connection& db) {
      db.begin_immediate();
      std::string status = ir::accept_merge(db, merge_id);
      db.commit();
      return status;
    });
  });
}

void SQLiteStore::split_identity_merge(std::string_view merge_id, const std::optional<std::string>& reason) {
  write_retry_.run("SQLiteStore.split_identity_merge", [&] {
    with_connection([&](Connection& db) {
      db.begin_immediate();
      ir::split_merge(db, merge_id, reason);
      db.commit();
    });
  });
}

}  // namespace vesk::storage
