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
// opener stopped) is taken over. The counter renews its claim's seconds
// while it counts, so that a long count is not taken over.
//
// A counter of a store that holds rows also holds a lock of the kernel's for
// as long as it counts (a byte of its set in the file beside the store named
// by kept_count_lock_file, made by the first such count and left there), and
// says so in its claim ("<claim>" ends in kLockedClaimMark): a claim that
// says so and whose lock nobody holds is taken over at once, whatever its
// seconds, since the kernel drops the lock of a program that dies. (A claim
// without the mark, written where the lock could not be taken, or whose lock
// file was removed, ages out.) A store that finds its counts claimed by
// another opener watches the claim while it runs, and takes the count over
// once that opener is gone (see keep_kept_counts, make_kept_count).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// How often a store that left a count to another opener looks whether that
// opener is gone (its claim aged out or its lock free) or done.
inline constexpr std::chrono::seconds kKeptClaimCheckEvery{5};

// The end of a claim's "<claim>" word whose counter holds its lock.
inline constexpr std::string_view kLockedClaimMark = "-locked";

// The file beside `store_file` whose bytes the counters of the store's kept
// counts lock, and the byte of the set whose meta row is `meta_key` in
// `meta_table` (the same for every program that counts the set).
std::string kept_count_lock_file(const std::string& store_file);
std::int64_t kept_count_lock_byte(std::string_view meta_table, std::string_view meta_key);

// The meta row's text: "" without the row or without the meta table.
std::string kept_counts_meta(sqlite::Connection& db, const KeptCounts& counts);

// Whether the kept counts may be read: the meta row names their form.
// Until they may, readers count what is stored.
bool kept_counts_current(sqlite::Connection& db, const KeptCounts& counts);

// The same for a reader: while this process makes the count of `counts` for
// the store's file (a store's first count after its opening, or one it took
// over), a reader outside a transaction waits for it, at most kOwnCountWait,
// before it counts what is stored beside it: a count about to end is
// waited for, one that runs longer is not (a graph page read the plain way
// costs a fraction of the count: about 2 s against 5 s at 20k memories).
// A reader in a transaction does not wait (the count's landing may need the
// lock it holds).
inline constexpr std::chrono::seconds kOwnCountWait{2};
bool kept_counts_readable(sqlite::Connection& db, const KeptCounts& counts);

// Makes the claimed count on `db` (outside a transaction): the count of what
// is stored, landed as the description's count function lands it. With
// `stop`, the count ends soon after `stop` is set (a statement running then
// is interrupted) and its claim is released, so that the next opener counts
// at once. A count that fails is retried twice, then its claim released and
// the error raised. The claim's lock is let go once the count is landed or
// released.
//
// A claim left to another opener (see KeptCountClaim::held) is watched
// first, every kKeptClaimCheckEvery, until the counts are current (the call
// returns) or that opener is gone: its count is then claimed here and made.
// Only with `stop` (the call returns soon after it is set).
void make_kept_count(sqlite::Connection& db, KeptCountClaim& claim, const std::atomic<bool>* stop = nullptr);

// Sets the claim's seconds to 0 where the meta row still holds it, so that
// the next opener takes it over (in a write transaction of its own; a store
// too busy keeps the claim, which ages out).
void release_kept_count(sqlite::Connection& db, const KeptCountClaim& claim);

// A kernel lock of one set's byte in its store's lock file (see
// kept_count_lock_file), held while the object lives; empty where it could
// not be taken (held by another, or the file not made). Move-only. A child
// forked while it is held does not hold it (its copy of the file is closed
// at the fork).
class KeptCountLock {
 public:
  KeptCountLock() = default;
  // Takes the lock of `counts` for the store file `store_file` without
  // waiting ("" or a lock held elsewhere: empty).
  static KeptCountLock take(const std::string& store_file, const KeptCounts& counts);
  // Whether a program (this one on another lock object, or another) holds
  // the lock: nullopt when that cannot be told (no lock file).
  static std::optional<bool> held(const std::string& store_file, const KeptCounts& counts);
  KeptCountLock(KeptCountLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  KeptCountLock& operator=(KeptCountLock&& other) noexcept;
  KeptCountLock(const KeptCountLock&) = delete;
  KeptCountLock& operator=(const KeptCountLock&) = delete;
  ~KeptCountLock();
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  explicit KeptCountLock(int fd) : fd_(fd) {}
  void let_go() noexcept;
  int fd_ = -1;
};

// A claimed count, held by the opener that wrote its claim, or a count left
// to another opener, which make_kept_count watches and takes over once that
// opener is gone. Move-only (it may hold the claim's lock).
class KeptCountClaim {
 public:
  // A count left to another opener.
  explicit KeptCountClaim(const KeptCounts& counts);
  // A count claimed by `claim` (the meta row's text), with its lock.
  KeptCountClaim(const KeptCounts& counts, std::string claim, KeptCountLock lock);

  const KeptCounts& counts() const noexcept { return *counts_; }
  // Whether this opener wrote the claim (else the count is left to another).
  bool held() const noexcept { return !prefix_.empty(); }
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
  std::string prefix_;  // "counting <form> <claim> " ("": left to another)
  KeptCountLock lock_;
  std::function<void()> after_claim_;
  const std::atomic<bool>* stop_ = nullptr;
  std::chrono::steady_clock::time_point renewed_;
};

// Raised inside a count asked to stop.
struct KeptCountStopped {};

// Makes the kept counts when the store lacks any of their tables or
// triggers, holds one of an earlier form, or was left half counted by an
// opener that stopped or died: the tables and triggers in one short write
// transaction that claims the count, then the count of what is stored. With
// `defer`, a store that holds anything to count gets the claim back, to
// count after its opening (make_kept_count); otherwise the count is made
// here. A store whose counts are current is only read (triggers of this form
// written otherwise are made again); one whose count another opener claimed
// is left to it (with `defer`, the claim left to it comes back, for
// make_kept_count to watch). Must be called outside a transaction.
std::optional<KeptCountClaim> keep_kept_counts(sqlite::Connection& db, const KeptCounts& counts, bool defer);

}  // namespace vesk::storage
