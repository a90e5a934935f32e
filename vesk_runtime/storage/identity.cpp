// SQLiteStore's identity-merge methods: thin wrappers that hand one pooled
// connection to the identity-resolution operations; the readers never
// commit, the writers commit once and are retried whole on a locked database.
// Each writer reads merges before its first write (an acceptance re-checks
// the merge against its neighbours), so its decisions and writes run in one
// immediate transaction: two writers, in threads or processes, never decide
// on reads the other is about to invalidate. A generation round is the
// exception: its scan for pairs reads outside (a long scan under the write
// lock would stop every writer), and it proposes in short transactions of a
// few pairs each, each reading its pairs again.
#include "vesk_runtime/identity_resolution.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace ir = vesk::identity_resolution;
using sqlite::Connection;

namespace {
// The pairs one step of a generation round proposes in one transaction.
constexpr std::size_t kMergeProposalStep = 50;
}  // namespace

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
  // proposals are then written in short transactions of a few pairs each,
  // each reading its pairs' rows again as stored, so that a writer beside
  // the round waits for one step at most. A step that meets a locked
  // database is retried alone, from the summary the steps before it left.
  const std::vector<ir::CandidatePair> pairs =
      with_connection([&](Connection& db) { return ir::_candidate_pairs(db, ns, scope, max_candidates); });
  if (after_merge_scan_) after_merge_scan_();
  ir::ProposalRound round;
  while (!round.done) {
    if (round.next > 0 && after_merge_step_) after_merge_step_();
    round = write_retry_.run("SQLiteStore.generate_identity_merge_candidates", [&] {
      return with_connection([&](Connection& db) {
        ir::ProposalRound step = round;
        db.begin_immediate();
        ir::_propose_step(db, pairs, kMergeProposalStep, max_candidates, step);
        db.commit();
        return step;
      });
    });
  }
  return ir::_round_summary(std::move(round));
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
