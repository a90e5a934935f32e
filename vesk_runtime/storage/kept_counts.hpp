// The owner of every set of counts a store keeps by triggers (the record
// store's counts, the graph's counts and crossings): each set is described
// once (its meta row, form, tables, triggers, what an earlier form leaves
// behind and how it is counted from what is stored), and one implementation
// says how it stands, makes it at an opening, claims its first count and
// lands that count.
//
// The meta row of a set reads its form once the counts are current, and
// "counting <form> <claim> <seconds>" while an opener counts them: a claim
// younger than kKeptClaimSeconds is left to its opener; an older one (its
// opener stopped) is taken over by the next opening. The counter renews its
// claim's seconds while it counts, so that a long count is not taken over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::storage {

// A table, index or trigger of kept counts: its name and the statement that
// makes it ("create ... if not exists ...").
struct KeptSchema {
  const char* name;
  const char* create;
};

class KeptCountClaim;

// One set of kept counts.
struct KeptCounts {
  // The meta table ("key text primary key, value text") and its row's key.
  const char* meta_table;
  const char* meta_key;
  // The form the meta row names once the counts are current.
  const char* form;
  // The tables and indexes (made in this order) and the triggers. The
  // counts are current only while every one of them is stored.
  std::span<const KeptSchema> tables;
  std::span<const KeptSchema> triggers;
  // Triggers of earlier forms: none may be left, and the making drops them.
  std::span<const char* const> retired;
  // Tables whose rows an earlier form wrote otherwise: dropped, with the
  // triggers of `triggers` stored under an earlier form, before the tables
  // are made, when the meta row names no count of this form.
  std::span<const char* const> dropped_with_form;
  // A statement whose one value says whether anything is stored to count.
  const char* anything_stored;
  // Brings the counts to what is stored, for the holder of the claim (see
  // KeptCountClaim::land).
  void (*count)(sqlite::Connection& db, KeptCountClaim& claim);
  // For tests: run between the claim and the count (copied at the claim).
  const std::function<void()>* after_claim;
};

inline constexpr std::int64_t kKeptClaimSeconds = 120;

// The meta row's text: "" without the row or without the meta table.
std::string kept_counts_meta(sqlite::Connection& db, const KeptCounts& counts);

// Whether the kept counts may be read: the meta row names their form.
// Until they may, readers count what is stored.
bool kept_counts_current(sqlite::Connection& db, const KeptCounts& counts);

// The same for a reader: while this process makes the count of `counts` for
// the store's file (a store's first count after its opening), a reader
// outside a transaction waits for it, at most kOwnCountWait, rather than
// counting what is stored beside it: that plain count reads what the count
// reads, so it would end no sooner and slow the count down. A reader in a
// transaction does not wait (the count's landing may need the lock it holds).
inline constexpr std::chrono::seconds kOwnCountWait{60};
bool kept_counts_readable(sqlite::Connection& db, const KeptCounts& counts);

// Makes the claimed count on `db` (outside a transaction): the count of what
// is stored, landed as the description's count function lands it. With
// `stop`, the count ends soon after `stop` is set (a statement running then
// is interrupted) and its claim is released, so that the next opener counts
// at once. A count that fails is retried twice, then its claim released and
// the error raised.
void make_kept_count(sqlite::Connection& db, KeptCountClaim& claim, const std::atomic<bool>* stop = nullptr);

// Sets the claim's seconds to 0 where the meta row still holds it, so that
// the next opener takes it over (in a write transaction of its own; a store
// too busy keeps the claim, which ages out).
void release_kept_count(sqlite::Connection& db, const KeptCountClaim& claim);

// A claimed count, held by the opener that wrote its claim.
class KeptCountClaim {
 public:
  KeptCountClaim(const KeptCounts& counts, std::string claim);

  const KeptCounts& counts() const noexcept { return *counts_; }
  // Whether `meta` is this claim (whatever seconds it was last renewed at).
  bool holds(const std::string& meta) const;
  // Runs `write` in a write transaction of its own if the meta row still
  // holds this claim; with `last` the row then names the form (the counts
  // are current), else the claim's seconds are renewed. Returns false,
  // nothing written, when another opener took the claim over. Raises
  // KeptCountStopped once the count was asked to stop.
  bool land(sqlite::Connection& db, const std::function<void()>& write, bool last);
  // Raises KeptCountStopped once the count was asked to stop.
  void check_stop() const;

 private:
  friend class ClaimWatch;
  friend void make_kept_count(sqlite::Connection&, KeptCountClaim&, const std::atomic<bool>*);
  friend void release_kept_count(sqlite::Connection&, const KeptCountClaim&);
  // The claim with its seconds now (0: a claim that the next opener takes
  // over at once).
  std::string text_at(std::int64_t seconds) const;

  const KeptCounts* counts_;
  std::string prefix_;  // "counting <form> <claim> "
  std::function<void()> after_claim_;
  const std::atomic<bool>* stop_ = nullptr;
  std::chrono::steady_clock::time_point renewed_;
};

// Raised inside a count asked to stop.
struct KeptCountStopped {};

// Makes the kept counts when the store lacks any of their tables or
// triggers, holds one of an earlier form, or was left half counted by an
// opener that stopped: the tables and triggers in one short write
// transaction that claims the count, then the count of what is stored. With
// `defer`, a store that holds anything to count gets the claim back, to
// count after its opening (make_kept_count); otherwise the count is made
// here. A store whose counts are current is only read (triggers of this form
// written otherwise are made again); one whose count another opener claimed
// is left to it. Must be called outside a transaction.
std::optional<KeptCountClaim> keep_kept_counts(sqlite::Connection& db, const KeptCounts& counts, bool defer);

}  // namespace vesk::storage
