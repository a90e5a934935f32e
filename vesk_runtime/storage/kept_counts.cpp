// The owner of the kept counts (see kept_counts.hpp).
#include "vesk_runtime/storage/kept_counts.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/storage/kept_triggers.hpp"
#include "vesk_runtime/storage/step_pause.hpp"

namespace vesk::storage {

using sqlite::Connection;
using sqlite::Row;

namespace {

enum class KeptState { kCurrent, kCounting, kStale };

std::string counting_prefix(const KeptCounts& counts) { return std::string("counting ") + counts.form + " "; }

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string file_of(Connection& db) {
  const char* file = sqlite3_db_filename(db.handle(), "main");
  return file ? file : "";
}

// Whether the opener whose claim is `meta` (of `counts`' form) is known to
// be gone: its claim says it holds the set's lock, and nobody does (or the
// caller does: `locked`).
bool claim_holder_gone(Connection& db, const KeptCounts& counts, const std::string& meta, bool locked) {
  const std::size_t last = meta.rfind(' ');
  const std::size_t prefix = counting_prefix(counts).size();
  if (last == std::string::npos || last < prefix) return false;
  const std::string_view claim = std::string_view(meta).substr(prefix, last - prefix);
  if (!claim.ends_with(kLockedClaimMark)) return false;
  return locked || KeptCountLock::held(file_of(db), counts) == false;
}

// How the counts stand; `locked`: the caller holds the set's lock.
KeptState kept_state(Connection& db, const KeptCounts& counts, bool locked = false) {
  std::unordered_set<std::string> present;
  db.each("select name from sqlite_master", {}, [&](Row& row) {
    if (row[0].is_text()) present.insert(row[0].as_text());
  });
  bool whole = true;
  for (const KeptSchema& table : counts.tables) whole = whole && present.contains(table.name);
  for (const KeptSchema& trigger : counts.triggers) whole = whole && present.contains(trigger.name);
  for (const char* retired : counts.retired) whole = whole && !present.contains(retired);
  if (!whole) return KeptState::kStale;
  const std::string meta = kept_counts_meta(db, counts);
  if (meta == counts.form) return KeptState::kCurrent;
  if (meta.starts_with(counting_prefix(counts))) {
    const std::int64_t at = std::atoll(meta.c_str() + meta.rfind(' ') + 1);
    const std::int64_t now = now_seconds();
    if (now >= at && now - at < kKeptClaimSeconds && !claim_holder_gone(db, counts, meta, locked))
      return KeptState::kCounting;
  }
  return KeptState::kStale;
}

// The meta row written (`claim`: made), or set.
void write_meta(Connection& db, const KeptCounts& counts, const std::string& value, bool claim = false) {
  if (claim) {
    db.execute(std::string("insert or replace into ") + counts.meta_table + " (key, value) values (?, ?)",
               {counts.meta_key, value});
  } else {
    db.execute(std::string("update ") + counts.meta_table + " set value = ? where key = ?", {value, counts.meta_key});
  }
}

sqlite::TriggerDefinitions trigger_definitions(const KeptCounts& counts) {
  sqlite::TriggerDefinitions out;
  for (const KeptSchema& trigger : counts.triggers) out.emplace_back(trigger.name, trigger.create);
  return out;
}

// How often a counter renews its claim's seconds, and how long it waits
// after a renewal the store was too busy for.
constexpr std::chrono::seconds kRenewEvery{kKeptClaimSeconds / 3};
constexpr std::chrono::seconds kRenewRetry{5};

// The counts this process is making, by the store's file and set.
struct OwnCounts {
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::pair<std::string, const KeptCounts*>> running;
};

// (Never destroyed: a count may end during the process's exit.)
OwnCounts*& own_slot() {
  static OwnCounts* own = new OwnCounts;
  return own;
}
[[maybe_unused]] const bool kOwnSlotMade = fork::make_at_import<&own_slot>();

// A forked child makes no count of its parent's (its threads are not there)
// and may have been forked while a parent thread held the lock: it starts
// with none, the parent's left as it was.
void renew_own_counts() { own_slot() = new OwnCounts; }
[[maybe_unused]] const bool kOwnCountsRenewed = fork::on_child(&renew_own_counts);

OwnCounts& own_counts() { return *own_slot(); }

// Marks the count of `counts` on `db`'s file as made by this process while
// it lives.
class OwnCount {
 public:
  OwnCount(Connection& db, const KeptCounts& counts) : entry_(file_of(db), &counts) {
    if (entry_.first.empty()) return;
    std::lock_guard lock(own_counts().mu);
    own_counts().running.push_back(entry_);
  }
  ~OwnCount() {
    if (entry_.first.empty()) return;
    OwnCounts& own = own_counts();
    {
      std::lock_guard lock(own.mu);
      const auto it = std::find(own.running.begin(), own.running.end(), entry_);
      if (it != own.running.end()) own.running.erase(it);
    }
    own.done.notify_all();
  }
  OwnCount(const OwnCount&) = delete;
  OwnCount& operator=(const OwnCount&) = delete;

 private:
  std::pair<std::string, const KeptCounts*> entry_;
};

// The claim of `counts`' count written in a write transaction of its own,
// with the tables and triggers, when the counts are stale there. With
// `lock`, the claim's lock is taken first, so that a claim that says it
// holds its lock never stands without it (a store with nothing to count,
// counted at once, makes no lock file). nullopt: the counts are current or
// claimed by another.
std::optional<KeptCountClaim> claim_count(Connection& db, const KeptCounts& counts, bool lock_it) {
  KeptCountLock lock = lock_it ? KeptCountLock::take(file_of(db), counts) : KeptCountLock();
  std::string claim;
  sqlite::in_write_transaction(db, [&] {
    if (kept_state(db, counts, static_cast<bool>(lock)) != KeptState::kStale) return;
    // Unless an opener of this form left its count unfinished, the
    // triggers are made afresh (those stored may be of another text), and
    // the tables an earlier form wrote otherwise go: the count finds their
    // rows again.
    if (!kept_counts_meta(db, counts).starts_with(counting_prefix(counts))) {
      for (const KeptSchema& trigger : counts.triggers)
        db.execute(std::string("drop trigger if exists ") + trigger.name);
      for (const char* table : counts.dropped_with_form) db.execute(std::string("drop table if exists ") + table);
    }
    for (const char* retired : counts.retired) db.execute(std::string("drop trigger if exists ") + retired);
    for (const KeptSchema& table : counts.tables) db.execute(table.create);
    for (const KeptSchema& trigger : counts.triggers) db.execute(trigger.create);
    claim = sqlite::step_count_claim(counts.form);
    if (lock) claim.insert(claim.rfind(' '), kLockedClaimMark);
    write_meta(db, counts, claim, true);
  });
  if (claim.empty()) return std::nullopt;
  return KeptCountClaim(counts, std::move(claim), std::move(lock));
}

// Watches a count left to another opener (see make_kept_count): true once
// its count is claimed into `claim`, false once the counts are current or
// `stop` is set.
bool take_over(Connection& db, KeptCountClaim& claim, const std::atomic<bool>& stop) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    try {
      const KeptState state = kept_state(db, claim.counts());
      if (state == KeptState::kCurrent) return false;
      if (state == KeptState::kStale) {
        if (std::optional<KeptCountClaim> held = claim_count(db, claim.counts(), true)) {
          claim = std::move(*held);
          return true;
        }
      }
    } catch (const std::exception&) {
      // (A store too busy now is looked at again.)
    }
    for (auto waited = std::chrono::milliseconds(0); waited < kKeptClaimCheckEvery; waited += kSlice) {
      if (stop.load()) return false;
      std::this_thread::sleep_for(kSlice);
    }
  }
}

}  // namespace

std::string kept_count_lock_file(const std::string& store_file) { return store_file + "-counting"; }

std::int64_t kept_count_lock_byte(std::string_view meta_table, std::string_view meta_key) {
  // FNV-1a of "<table>.<key>": the same in every build of every program.
  std::uint32_t hash = 2166136261u;
  const auto add = [&](std::string_view text) {
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  };
  add(meta_table);
  add(".");
  add(meta_key);
  return static_cast<std::int64_t>(hash % 65536u);
}

namespace {

// The files of the locks this process holds, so that a forked child closes
// its copies: a child's copy would keep the lock (it belongs to the open
// file, which the child shares) after this process died, and the claim
// would then only age out. (Slots, not a locked list: the child runs this
// right after the fork. A lock past the slots is kept by a child. Each slot
// holds its file's number plus one: 0 is free.)
std::array<std::atomic<int>, 16> g_held_locks{};

void note_held_lock(int fd) noexcept {
  for (std::atomic<int>& slot : g_held_locks) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1)) return;
  }
}

// (Before the file is closed, so that a child never closes a number this
// process has given to another file since.)
void forget_held_lock(int fd) noexcept {
  for (std::atomic<int>& slot : g_held_locks) {
    int held = fd + 1;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

void close_held_locks_in_child() {
  for (std::atomic<int>& slot : g_held_locks) {
    const int held = slot.exchange(0);
    if (held > 0) ::close(held - 1);
  }
}
[[maybe_unused]] const bool kHeldLocksClosedInChild = fork::on_child(&close_held_locks_in_child);

struct flock lock_of(const KeptCounts& counts, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(kept_count_lock_byte(counts.meta_table, counts.meta_key));
  lock.l_len = 1;
  return lock;
}

}  // namespace

// (Locks of the open file, not of the process: two lock objects of one
// process exclude each other as two programs do, and closing one file leaves
// the other's lock alone.)
KeptCountLock KeptCountLock::take(const std::string& store_file, const KeptCounts& counts) {
  if (store_file.empty()) return {};
  const std::string path = kept_count_lock_file(store_file);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  struct flock lock = lock_of(counts, F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return {};
  }
  note_held_lock(fd);
  return KeptCountLock(fd);
}

std::optional<bool> KeptCountLock::held(const std::string& store_file, const KeptCounts& counts) {
  if (store_file.empty()) return std::nullopt;
  const std::string path = kept_count_lock_file(store_file);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct flock lock = lock_of(counts, F_WRLCK);
  const int got = ::fcntl(fd, F_OFD_GETLK, &lock);
  ::close(fd);
  if (got != 0) return std::nullopt;
  return lock.l_type != F_UNLCK;
}

KeptCountLock& KeptCountLock::operator=(KeptCountLock&& other) noexcept {
  if (this != &other) {
    let_go();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

KeptCountLock::~KeptCountLock() { let_go(); }

void KeptCountLock::let_go() noexcept {
  if (fd_ < 0) return;
  forget_held_lock(fd_);
  ::close(std::exchange(fd_, -1));
}

std::string kept_counts_meta(Connection& db, const KeptCounts& counts) {
  // (A store whose meta table is missing, made before it or dropped by
  // another program, has no row.)
  try {
    sqlite::Result r =
        db.execute(std::string("select value from ") + counts.meta_table + " where key = ?", {counts.meta_key});
    const Row* row = r.first();
    return row && (*row)[0].is_text() ? (*row)[0].as_text() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

bool kept_counts_current(Connection& db, const KeptCounts& counts) {
  return kept_counts_meta(db, counts) == counts.form;
}

bool kept_counts_readable(Connection& db, const KeptCounts& counts) {
  if (kept_counts_current(db, counts)) return true;
  if (!sqlite3_get_autocommit(db.handle())) return false;
  const std::pair<std::string, const KeptCounts*> entry(file_of(db), &counts);
  if (entry.first.empty()) return false;
  OwnCounts& own = own_counts();
  {
    std::unique_lock lock(own.mu);
    const bool ended = own.done.wait_for(lock, kOwnCountWait, [&] {
      return std::find(own.running.begin(), own.running.end(), entry) == own.running.end();
    });
    if (!ended) return false;
  }
  return kept_counts_current(db, counts);
}

KeptCountClaim::KeptCountClaim(const KeptCounts& counts) : counts_(&counts) {}

KeptCountClaim::KeptCountClaim(const KeptCounts& counts, std::string claim, KeptCountLock lock)
    : counts_(&counts), lock_(std::move(lock)), renewed_(std::chrono::steady_clock::now()) {
  prefix_ = claim.substr(0, claim.rfind(' ') + 1);
  if (counts.after_claim && *counts.after_claim) after_claim_ = *counts.after_claim;
}

bool KeptCountClaim::holds(const std::string& meta) const {
  if (!held() || !meta.starts_with(prefix_)) return false;
  const std::string_view seconds = std::string_view(meta).substr(prefix_.size());
  return !seconds.empty() && seconds.find(' ') == std::string_view::npos;
}

std::string KeptCountClaim::text_at(std::int64_t seconds) const { return prefix_ + std::to_string(seconds); }

void KeptCountClaim::check_stop() const {
  if (stop_ && stop_->load()) throw KeptCountStopped{};
}

bool KeptCountClaim::land(Connection& db, const std::function<void()>& write, bool last) {
  check_stop();
  bool ours = true;
  sqlite::in_write_transaction(db, [&] {
    if (!holds(kept_counts_meta(db, *counts_))) {
      ours = false;
      return;
    }
    write();
    write_meta(db, *counts_, last ? std::string(counts_->form) : text_at(now_seconds()));
  });
  if (ours) renewed_ = std::chrono::steady_clock::now();
  return ours;
}

// While a count runs on its connection: ends the statement running once the
// count is asked to stop, and renews the claim on a connection of its own
// when the count has not renewed it for a while (not while the count's
// connection writes: the renewal would wait for its lock).
class ClaimWatch {
 public:
  ClaimWatch(Connection& db, KeptCountClaim& claim) : db_(db), claim_(claim) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (file) path_ = file;
    sqlite3_progress_handler(db.handle(), 20000, &ClaimWatch::tick, this);
  }
  ~ClaimWatch() { sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr); }
  ClaimWatch(const ClaimWatch&) = delete;
  ClaimWatch& operator=(const ClaimWatch&) = delete;

 private:
  static int tick(void* self) noexcept { return static_cast<ClaimWatch*>(self)->check(); }

  int check() noexcept {
    if (claim_.stop_ && claim_.stop_->load()) return 1;
    const auto now = std::chrono::steady_clock::now();
    // (A store in memory is this process's alone: nobody takes it over.)
    if (path_.empty() || now - claim_.renewed_ < kRenewEvery || now < next_try_) return 0;
    if (sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE || db_.holds_write_queue()) return 0;
    try {
      if (!side_) side_.emplace(path_, sqlite::ConnectOptions{false, 0.25});
      sqlite::in_write_transaction(*side_, [&] {
        if (claim_.holds(kept_counts_meta(*side_, claim_.counts())))
          write_meta(*side_, claim_.counts(), claim_.text_at(now_seconds()));
      });
      claim_.renewed_ = now;
    } catch (const std::exception&) {
      next_try_ = now + kRenewRetry;
    }
    return 0;
  }

  Connection& db_;
  KeptCountClaim& claim_;
  std::string path_;
  std::optional<Connection> side_;
  std::chrono::steady_clock::time_point next_try_{};
};

std::optional<KeptCountClaim> keep_kept_counts(Connection& db, const KeptCounts& counts, bool defer) {
  const KeptState state = kept_state(db, counts);
  if (state == KeptState::kCurrent) {
    // Triggers of this form written otherwise (their text, not what they
    // count) are made again in one short transaction.
    const sqlite::TriggerDefinitions wanted = trigger_definitions(counts);
    if (sqlite::triggers_stored(db, wanted).changed)
      sqlite::in_write_transaction(db, [&] { sqlite::replace_changed_triggers(db, wanted); });
    return std::nullopt;
  }
  std::optional<KeptCountClaim> held;
  bool stored = false;
  if (state == KeptState::kStale) {
    const sqlite::Result anything = db.execute(counts.anything_stored);
    stored = anything.first() && (*anything.first())[0].as_int() != 0;
    held = claim_count(db, counts, stored);
  }
  if (!held) {
    // (Claimed by another opener, perhaps one that claimed it just now.)
    if (defer && !kept_counts_current(db, counts)) return KeptCountClaim(counts);
    return std::nullopt;
  }
  if (defer && stored) return held;
  make_kept_count(db, *held);
  return std::nullopt;
}

void make_kept_count(Connection& db, KeptCountClaim& claim, const std::atomic<bool>* stop) {
  if (!claim.held() && !(stop && take_over(db, claim, *stop))) return;
  // (The lock is let go once the claim is landed or released.)
  const struct LetGo {
    KeptCountClaim& claim;
    ~LetGo() { claim.lock_ = {}; }
  } let_go{claim};
  claim.stop_ = stop;
  if (claim.after_claim_) std::exchange(claim.after_claim_, {})();
  // (From here on, readers of this process wait for the count.)
  const OwnCount own(db, claim.counts());
  for (int tries = 0;; ++tries) {
    try {
      ClaimWatch watch(db, claim);
      claim.check_stop();
      claim.counts().count(db, claim);
      return;
    } catch (const KeptCountStopped&) {
    } catch (const std::exception&) {
      // (A statement that the stop interrupted lands here too.)
      if (!(stop && stop->load()) && tries < 2) {
        std::this_thread::sleep_for(sqlite::kStepPause);
        continue;
      }
      if (!(stop && stop->load())) {
        const std::exception_ptr failed = std::current_exception();
        release_kept_count(db, claim);
        std::rethrow_exception(failed);
      }
    }
    release_kept_count(db, claim);
    return;
  }
}

void release_kept_count(Connection& db, const KeptCountClaim& claim) {
  try {
    if (db.in_transaction()) db.rollback();
    sqlite::in_write_transaction(db, [&] {
      if (claim.holds(kept_counts_meta(db, claim.counts()))) write_meta(db, claim.counts(), claim.text_at(0));
    });
  } catch (const std::exception&) {
  }
}

}  // namespace vesk::storage
