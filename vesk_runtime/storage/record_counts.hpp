// The record store's kept counts: what the store's statistics would
// otherwise count by scanning its records, vectors and record edges, kept
// exact by triggers stored in the database file (so every writer, this
// program's or another's plain SQL, keeps them) and made for a store that
// lacks them at its opening.
#pragma once

#include <functional>
#include <vector>

#include "vesk_runtime/storage/kept_counts.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::storage {

// Makes the kept counts when the store lacks any of their tables or
// triggers, or was left half counted by an opener that stopped or died: the
// tables and triggers in one short write transaction that claims the count,
// then a count of what is stored read without the write lock, its
// difference to the kept counts written in short transactions (see
// keep_kept_counts).
// With `later`, a count of a store that holds records, vectors or record
// edges is added there, to be made after the opening (make_kept_count),
// instead of here, as is a count another opener claimed (to be watched and
// taken over once that opener is gone). A store whose counts are current is
// only read. Must be called outside a transaction.
void keep_record_counts(sqlite::Connection& db, std::vector<KeptCountClaim>* later = nullptr);

// Whether the kept counts may be read (the count at an opening is done).
// Until they may, the statistics count what is stored; while this process
// makes that count, a reader outside a transaction waits a moment for it
// first (see kept_counts_readable).
bool record_counts_current(sqlite::Connection& db);

// For tests: runs between the claim of a count and the count, on the thread
// that counts (the function set at the claim).
void _set_after_record_count_claim(std::function<void()> fn);

}  // namespace vesk::storage
