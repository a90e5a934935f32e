// The SQLite connection wrapper: statement cache, implicit transactions,
// error mapping and the shared-cache lock wait.
#include "vesk_runtime/storage/sqlite_db.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/process/fork_guard.hpp"

namespace vesk::sqlite {

namespace py = vesk::py;

// ---------------------------------------------------------------------------
// Values and rows

std::int64_t SqlValue::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  throw py::TypeError("SQL value is not an integer");
}

double SqlValue::as_real() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  throw py::TypeError("SQL value is not a number");
}

const std::string& SqlValue::as_text() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  throw py::TypeError("SQL value is not text");
}

std::string SqlValue::take_text() {
  if (auto* s = std::get_if<std::string>(&v_)) return std::move(*s);
  throw py::TypeError("SQL value is not text");
}

py::Value SqlValue::to_value() const {
  switch (v_.index()) {
    case 0: return nullptr;
    case 1: return std::get<std::int64_t>(v_);
    case 2: return std::get<double>(v_);
    case 3: return std::get<std::string>(v_);
    default: throw py::TypeError("a BLOB value has no JSON form");
  }
}

SqlValue SqlValue::from_value(const py::Value& v, int parameter_number) {
  if (v.is_null()) return {};
  if (v.is_boolean()) return SqlValue(std::int64_t{v.get<bool>() ? 1 : 0});
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw py::OverflowError("Python int too large to convert to SQLite INTEGER");
      return SqlValue(static_cast<std::int64_t>(u));
    }
    return SqlValue(v.get<std::int64_t>());
  }
  if (py::is_big_int(v)) throw py::OverflowError("Python int too large to convert to SQLite INTEGER");
  if (v.is_number_float()) return SqlValue(v.get<double>());
  if (v.is_string()) return SqlValue(v.get<std::string>());
  throw py::SqliteProgrammingError("Error binding parameter " + std::to_string(parameter_number) + ": type '" +
                                   py::type_name(v) + "' is not supported");
}

const SqlValue& Row::operator[](std::size_t i) const {
  if (i >= values_.size()) throw py::IndexError("tuple index out of range");
  return values_[i];
}

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const SqlValue& Row::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if (ascii_iequal((*columns_)[i], name)) return values_.at(i);
  }
  throw py::IndexError("No item with that key");
}

// ---------------------------------------------------------------------------
// Errors

void raise_error(int rc, const std::string& message) {
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      throw py::SqliteIntegrityError(message);
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      throw py::SqliteOperationalError(message);
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      throw py::SqliteError(message);  // the host's InterfaceError, a plain sqlite3.Error
    default:
      throw py::SqliteDatabaseError(message);  // corrupt, not a database, ...
  }
}

namespace {

[[noreturn]] void raise_from(sqlite3* db, int rc) { raise_error(rc, sqlite3_errmsg(db)); }

// ---------------------------------------------------------------------------
// Shared-cache lock wait

struct UnlockWait {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
};

void unlock_fired(void** args, int n) {
  for (int i = 0; i < n; ++i) {
    auto* w = static_cast<UnlockWait*>(args[i]);
    std::lock_guard<std::mutex> lock(w->m);
    w->fired = true;
    w->cv.notify_all();
  }
}

using SteadyClock = std::chrono::steady_clock;

// True when the last failure on `db` was a shared-cache table lock.
bool shared_cache_locked(sqlite3* db, int rc) {
  return (rc & 0xff) == SQLITE_LOCKED && sqlite3_extended_errcode(db) == SQLITE_LOCKED_SHAREDCACHE;
}

// Waits until the connection that holds the shared-cache lock ends its
// transaction, or until the deadline. False when waiting would deadlock (two
// connections each waiting for the other) or the deadline passed.
bool wait_for_unlock(sqlite3* db, SteadyClock::time_point deadline) {
  UnlockWait w;
  if (sqlite3_unlock_notify(db, &unlock_fired, &w) != SQLITE_OK) return false;
  std::unique_lock<std::mutex> lock(w.m);
  const bool fired = w.cv.wait_until(lock, deadline, [&] { return w.fired; });
  lock.unlock();
  if (!fired) {
    // Cancel the request. SQLite calls back under its own mutex, which this
    // call takes too, so no callback can reach `w` after it returns.
    sqlite3_unlock_notify(db, nullptr, nullptr);
    std::lock_guard<std::mutex> relock(w.m);
    return w.fired;
  }
  return true;
}

SteadyClock::time_point deadline_after(int ms) { return SteadyClock::now() + std::chrono::milliseconds(ms); }

int step_waiting(sqlite3* db, sqlite3_stmt* stmt, SteadyClock::time_point& deadline, bool& deadline_set, int timeout_ms) {
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (!shared_cache_locked(db, rc)) return rc;
    if (!deadline_set) {
      deadline = deadline_after(timeout_ms);
      deadline_set = true;
    }
    if (!wait_for_unlock(db, deadline)) return rc;
    sqlite3_reset(stmt);
  }
}

int prepare_waiting(sqlite3* db, const char* sql, int n, sqlite3_stmt** stmt, const char** tail, int timeout_ms) {
  SteadyClock::time_point deadline{};
  bool deadline_set = false;
  for (;;) {
    const int rc = sqlite3_prepare_v2(db, sql, n, stmt, tail);
    if (!shared_cache_locked(db, rc)) return rc;
    if (!deadline_set) {
      deadline = deadline_after(timeout_ms);
      deadline_set = true;
    }
    if (!wait_for_unlock(db, deadline)) return rc;
  }
}

// Skips blanks, "--" line comments and "/* */" comments.
std::size_t skip_blanks_and_comments(std::string_view s, std::size_t i) noexcept {
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

bool starts_with_word(std::string_view s, std::size_t i, std::string_view word) noexcept {
  return s.size() - i >= word.size() && ascii_iequal(s.substr(i, word.size()), word);
}

std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names->emplace_back(name ? name : "");
  }
  return names;
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return SqlValue(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return SqlValue(std::string(p ? p : "", static_cast<std::size_t>(n)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return SqlValue(Blob{std::string(p ? p : "", static_cast<std::size_t>(n))});
    }
    default: return SqlValue();
  }
}

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw py::SqliteProgrammingError("Incorrect number of bindings supplied. The current statement uses " +
                                     std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                                     " supplied.");
  }
  for (int i = 0; i < expected; ++i) {
    const SqlValue& v = params[static_cast<std::size_t>(i)];
    int rc;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else if (v.is_int()) {
      rc = sqlite3_bind_int64(stmt, i + 1, v.as_int());
    } else if (v.is_real()) {
      rc = sqlite3_bind_double(stmt, i + 1, v.as_real());
    } else if (v.is_text()) {
      const std::string& s = v.as_text();
      rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      rc = SQLITE_MISUSE;
    }
    if (rc != SQLITE_OK) raise_from(db, rc);
  }
}

}  // namespace

bool is_dml(std::string_view sql) noexcept {
  const std::size_t i = skip_blanks_and_comments(sql, 0);
  return starts_with_word(sql, i, "insert") || starts_with_word(sql, i, "update") ||
         starts_with_word(sql, i, "delete") || starts_with_word(sql, i, "replace");
}

// ---------------------------------------------------------------------------
// The write queue

bool FifoQueue::try_enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_ || !waiting_.empty()) return false;
  held_ = true;
  holder_ = std::this_thread::get_id();
  return true;
}

bool FifoQueue::enter(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!held_ && waiting_.empty()) {
    held_ = true;
    holder_ = std::this_thread::get_id();
    return true;
  }
  Waiter me;
  waiting_.push_back(&me);
  if (!me.cv.wait_until(lock, deadline, [&] { return me.granted; })) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
    return false;
  }
  holder_ = std::this_thread::get_id();
  return true;
}

void FifoQueue::leave() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  holder_ = {};
  if (waiting_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

bool FifoQueue::held_by_this_thread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_ && holder_ == std::this_thread::get_id();
}

std::size_t FifoQueue::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

namespace {

// How long a restart is not tried again, at least, after a look found a
// reader it must not wait for, before a checkpoint looks whether the backfill
// moved (the reader left).
constexpr auto kHeldUpLook = std::chrono::milliseconds(200);
// A reader known to have begun this long ago is not waited for: it outlasted
// most of a restart's wait already (see kRestartWaitMs).
constexpr auto kHeldAge = std::chrono::milliseconds(1500);
// The longest a writer waits, in a RESTART checkpoint, for readers of older
// frames (and for another program's write) before the log starts over.
// Readers of a store last from milliseconds to a few seconds; a restart waits
// only for a reader known to have begun less than this long ago (see
// LogWatch), so that a reader held open costs the file one such wait at most.
constexpr int kRestartWaitMs = 2000;

std::int64_t ticks(SteadyClock::time_point t) noexcept { return t.time_since_epoch().count(); }
constexpr std::int64_t ticks_of(std::chrono::milliseconds d) noexcept {
  return std::chrono::duration_cast<SteadyClock::duration>(d).count();
}

// What this process saw of a file's log over time: the log's length (frames,
// every program's, as SQLite counts them after a commit and in a checkpoint's
// answer) and when. A checkpoint that cannot copy past frame `b` while the
// log is longer shows a reader whose snapshot ends at `b`: it began after the
// log last held `b` frames or fewer and before the log first held more, and
// the same numbers are there for every program that watched the log. So each
// program judges a reader alike from the file's own counts: a restart waits
// for a reader known to be young (it may end within the wait); one that may
// be older is not waited for, and a reader held open is waited for by one
// restart of one program at most, whichever program comes first.
class LogWatch {
 public:
  // The log held `frames` frames at `now`.
  void saw(std::int64_t now, int frames) {
    if (frames < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!seen_.empty() && frames < seen_.back().frames / 2) {
      // A log far shorter than one seen before was started over since that
      // one was seen: every reader of the new one began after that.
      const std::int64_t before = seen_.back().last;
      seen_.assign(1, Seen{0, before, before});
    }
    // Of what is older than kForget only the latest entry is kept: enough
    // to tell that a reader began before it.
    auto old = seen_.begin();
    while (old != seen_.end() && std::next(old) != seen_.end() && std::next(old)->last < now - kForget) ++old;
    seen_.erase(seen_.begin(), old);
    auto at = std::lower_bound(seen_.begin(), seen_.end(), frames,
                               [](const Seen& s, int f) { return s.frames < f; });
    if (at != seen_.end() && at->frames == frames) {
      at->first = std::min(at->first, now);
      at->last = std::max(at->last, now);
      return;
    }
    // Seen out of order (threads report one after the other): an entry that
    // a later time of a longer log contradicts is left out, which only
    // leaves less known.
    if (at != seen_.end() && at->first < now) return;
    if (at != seen_.begin() && std::prev(at)->last > now) return;
    if (at == seen_.end() && !seen_.empty() && now - seen_.back().last < kSpacing) return;
    seen_.insert(at, Seen{frames, now, now});
  }
  // A restart of this process started the log over at `now`.
  void started_over(std::int64_t now) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.assign(1, Seen{0, now, now});
  }
  // A reader of the log's last frame (`frames`) that holds the log began
  // before `since`: a wait for a lock (another program's, or a restart's own
  // wait for readers) found the log all copied at that length from then on
  // (see LogSpan), while the write lock was held. The log's lengths cannot
  // date such a reader (the log did not grow past its snapshot before).
  // A reader that begins while the log is all copied reads the database file
  // and, should the log grow, holds it too: one that began within such a
  // wait is dated early by at most the wait, and the only cost is that no
  // restart waits for it. Kept with the length's entry, until the log is
  // seen started over.
  void held_from(int frames, std::int64_t since) {
    if (frames < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto at = std::lower_bound(seen_.begin(), seen_.end(), frames,
                               [](const Seen& s, int f) { return s.frames < f; });
    if (at != seen_.end() && at->frames == frames) at->held = std::min(at->held, since);
  }
  // For a reader whose snapshot ends at frame `backfill`: the last time the
  // log was seen that short or shorter (the reader began after it), or -1.
  std::int64_t began_after(int backfill) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto at = std::upper_bound(seen_.begin(), seen_.end(), backfill,
                               [](int f, const Seen& s) { return f < s.frames; });
    return at == seen_.begin() ? -1 : std::prev(at)->last;
  }
  // The first time the log was seen longer than `backfill` (a reader whose
  // snapshot ends there began before it), or -1.
  std::int64_t began_before(int backfill) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto at = std::upper_bound(seen_.begin(), seen_.end(), backfill,
                               [](int f, const Seen& s) { return f < s.frames; });
    std::int64_t before = at == seen_.end() ? -1 : at->first;
    if (at != seen_.begin() && std::prev(at)->frames == backfill && std::prev(at)->held != kNever &&
        (before < 0 || std::prev(at)->held < before)) {
      before = std::prev(at)->held;
    }
    return before;
  }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  struct Seen {
    int frames;
    std::int64_t first;  // the first steady-clock tick at which the log was seen to hold `frames` frames
    std::int64_t last;   // the latest tick at which it held `frames` frames or fewer
    std::int64_t held = kNever;  // the earliest start of a wait that found it so (see held_from)
  };
  // Entries older than this are thinned to the latest of them.
  static constexpr std::int64_t kForget =
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(10)).count();
  // A longer log seen sooner than this after the last entry is not kept.
  static constexpr std::int64_t kSpacing =
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::milliseconds(2)).count();
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // by frames, and by time
};

// The write queue of each database file of this process, by its name, with
// what SQLite last told this process of the file's write-ahead log. The
// log is the file's, written by every program that opens it: its length and
// how much of it is copied come from SQLite's answers (the log hook after a
// commit, a checkpoint's frame counts), which count every program's frames,
// never from what this process did.
struct WriteQueue : FifoQueue {
  std::atomic<int> log_pages{0};    // frames in the file's log, as the last commit or checkpoint here saw it
  std::atomic<bool> copied{false};  // a checkpoint here copied the log past its threshold, for a writer to finish
  LogWatch watch;
  // The last look found a reader that a restart must not wait for (one not
  // known to be young): no writer waits for a restart until a checkpoint
  // looks again and finds the backfill moved on.
  std::atomic<bool> held{false};
  std::atomic<std::int64_t> next_look{0};  // steady-clock ticks before which nobody looks again
  // When a writer of this process last let go of the write lock, and the
  // time, summed, that its writers waited for the lock held by another
  // program (see LockWait).
  std::atomic<std::int64_t> last_release{0};
  std::atomic<std::int64_t> outside_wait{0};
  // When a writer of this process last got the lock after waiting
  // kPriorityWait or more for another program in one wait (that program's
  // long turn just ended).
  std::atomic<std::int64_t> outside_turn{std::numeric_limits<std::int64_t>::min() / 2};
  // A write of this process held the lock through a whole turn window (see
  // LockWait): the next write owes the turn.
  std::atomic<bool> turn_owed{false};
  // Held by whoever of this process checkpoints the file: SQLite lets one
  // checkpoint run at a time and refuses a second at once, without waiting.
  std::timed_mutex checkpointing;
  std::mutex copier_mu;             // held while the copier is called, set or cleared
  std::function<void()> copier;
  std::uint64_t copier_token = 0;
  std::uint64_t next_token = 0;

  bool has_copier() {
    std::lock_guard<std::mutex> lock(copier_mu);
    return static_cast<bool>(copier);
  }
  bool held_up() const noexcept { return held.load(); }
  // Judges a checkpoint's answer (`log` frames, `copied` of them copied):
  // true when a reader keeps frames and is known to have begun a restart's
  // wait ago or more (the log was seen past its snapshot that long ago), and
  // then no writer waits for a restart until the next look. A reader that may
  // be younger is waited for, as long as a restart waits. The answer tells
  // of the log and its readers at `at`, before the checkpoint's copy (which
  // can take a while, its sync above all, and a reader that limited it may
  // have left since): the reader's age is judged at that time.
  bool reader_holds(int log, int copied, SteadyClock::time_point at) {
    const std::int64_t then = ticks(at);
    watch.saw(then, log);
    bool holds = false;
    if (copied >= 0 && copied < log) {
      const std::int64_t before = watch.began_before(copied);
      holds = before >= 0 && then - before >= ticks_of(kHeldAge);
    }
    const std::int64_t now = ticks(SteadyClock::now());
    if (holds) next_look.store(now + ticks_of(kHeldUpLook));
    held.store(holds);
    return holds;
  }
  // While a restart is held up: true at most once per kHeldUpLook, for one
  // checkpoint that looks whether the readers left.
  bool look_due() noexcept {
    const std::int64_t now = ticks(SteadyClock::now());
    std::int64_t next = next_look.load();
    if (now < next) return false;
    return next_look.compare_exchange_strong(next, now + ticks_of(kHeldUpLook));
  }
  void ask_copier() noexcept {
    std::lock_guard<std::mutex> lock(copier_mu);
    if (!copier) return;
    try {
      copier();
    } catch (...) {
    }
  }
};

// Taking turns at the write lock with other programs. SQLite's own busy
// handler, which most programs use, sleeps 1, 2, 5, 10, 15, 20, 25, 25, 25,
// 50, 50 and then 100 ms between its tries: a program that tries more often
// meets every free moment first, and one whose writers follow each other
// without a pause leaves none, so that a program on the standard handler
// waits until its time-out and is refused. This store's writers therefore
//   - try again every millisecond once a wait goes on (often enough to meet
//     the lock free between two transactions of a program that runs a little
//     of its own work between them, seldom enough to cost little of a core);
//   - leave the lock free, once per kTurnPeriod of the wall clock (one
//     clock for every program of the machine, so that every program of this
//     store leaves it at the same time), for at least kFreeGap after their
//     last write, longer than the standard handler's longest sleep, so that
//     a program that waits on it gets a try while the lock is free;
//   - except a writer that has already waited kPriorityWait for the lock held
//     by another program (that program had its turn), which goes on trying;
//   - and no window is kept within kTurnPeriod / 2 after a writer of this
//     process waited kPriorityWait or more in one wait: the program that held
//     the lock that long had its turn just now, and a window right after it
//     would hand it a second one in a row while this store's writes wait
//     through both.
// A write of this process that holds the lock through a whole window (a
// write of some hundred milliseconds that began before it) leaves no free
// moment in that period: the turn is owed, and the first write of this
// process to begin after it leaves the lock free for kFreeGap after the
// last write, wherever it falls in the period, so that a program on the
// standard handler never misses two periods in a row. The turn is not owed
// where the window would not have been kept (another program's long turn
// had just ended), and it is given up where another program holds the lock
// when that write begins (it took the lock since the window: its turn).
// What is owed is this process's, as its queue is: another program of this
// store owes for its own writes.
constexpr auto kTurnPeriod = std::chrono::milliseconds(2030);  // off the handler's 100 ms beat
constexpr auto kTurnWindow = std::chrono::milliseconds(150);
constexpr auto kFreeGap = std::chrono::milliseconds(120);
constexpr auto kPriorityWait = std::chrono::milliseconds(500);

std::chrono::milliseconds wall_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
}

// The end of the turn window that `now` falls in, or nullopt outside one.
std::optional<SteadyClock::time_point> turn_window_end(SteadyClock::time_point now) {
  const auto phase = wall_now() % kTurnPeriod;
  if (phase >= kTurnWindow) return std::nullopt;
  return now + (kTurnWindow - phase);
}

// The start of the last turn window that a hold of the lock from `from` to
// `now` covered whole, or nullopt where it covered none.
std::optional<SteadyClock::time_point> covered_window(SteadyClock::time_point from, SteadyClock::time_point now) {
  if (from >= now) return std::nullopt;
  const auto wall = wall_now();
  const auto last_start = wall - (wall - kTurnWindow) % kTurnPeriod - kTurnWindow;  // the last window ended by now
  const auto start = now - std::chrono::duration_cast<SteadyClock::duration>(wall - last_start);
  if (start < from) return std::nullopt;
  return start;
}

struct LogIndexState {
  int frames = -1;  // the log's length
  int copied = -1;  // how much of it is copied to the database
};
LogIndexState log_index_state(sqlite3_file* file);

// The log at the looks of one wait: each look tells the watch of the file's
// log its length, and, from the first look of a stretch that found it all
// copied at one length on, that a reader of its last frame that holds it
// began before (see LogWatch::held_from). Such a stretch is a restart that
// waits for readers of the last frame (it copies first, then waits, holding
// the write lock): they began before the copy ended, since a reader that
// begins after it reads the database file and does not hold it up. A
// stretch while the log is not all copied dates nothing: the restart waits
// for readers of older frames, whose age the log's lengths tell, and a
// reader of the last frame may begin during it.
struct LogSpan {
  int frames = -1;
  std::int64_t copied_since = -1;  // the stretch's first look that found `frames` all copied, or -1
  void saw(LogWatch& watch, sqlite3_file* index) {
    const std::int64_t now = ticks(SteadyClock::now());
    const LogIndexState log = log_index_state(index);
    if (log.frames < 0) return;
    watch.saw(now, log.frames);
    if (log.frames != frames) {
      frames = log.frames;
      copied_since = -1;
    }
    if (log.copied != log.frames) {
      copied_since = -1;
    } else if (copied_since < 0) {
      copied_since = now;
    }
    if (copied_since >= 0) watch.held_from(frames, copied_since);
  }
};

// One wait for the write lock (or, with no queue, for a checkpoint's locks):
// the argument of poll_busy().
struct LockWait {
  SteadyClock::time_point until;       // the end of the wait
  WriteQueue* queue = nullptr;         // a writer's: its file's queue (the turn rules apply)
  std::int64_t outside_before = 0;     // the queue's outside_wait when the writer came
  SteadyClock::time_point polled_from{};  // the first try that found the lock held
  SteadyClock::time_point polled_to{};    // the end of the last sleep between tries
  // A writer's database file, in WAL mode with its log index open: between
  // SQLite's tries the log's write lock alone is looked at (see poll_busy).
  sqlite3_file* file = nullptr;
  int looked = 0;  // the looks at it in this wait
  // Where given, the log's length at each look (from the log index of
  // `index`) goes to `watch`: what the log held while the lock was held
  // dates the readers a restart waits for (see LogWatch::held_from).
  LogWatch* watch = nullptr;
  sqlite3_file* index = nullptr;
  LogSpan log;

  // How long this writer has waited for a lock held by another program.
  SteadyClock::duration waited_outside(SteadyClock::time_point now) const {
    SteadyClock::duration d(queue ? queue->outside_wait.load() - outside_before : 0);
    if (polled_from != SteadyClock::time_point{}) d += now - polled_from;
    return d;
  }
  bool has_priority(SteadyClock::time_point now) const { return waited_outside(now) >= kPriorityWait; }
  // Whether this writer leaves the lock free in a turn window: it has no
  // priority, and no other program had a long turn just before.
  bool keeps_windows(SteadyClock::time_point now) const {
    if (!queue || has_priority(now)) return false;
    return now.time_since_epoch().count() - queue->outside_turn.load() >= ticks_of(kTurnPeriod) / 2;
  }
};

// A forked child starts with an empty map under a new mutex: the parent's
// queues (perhaps held by threads the child does not have) serve only the
// parent's connections, which the child may not use.
std::mutex g_queues_mu;
std::unordered_map<std::string, std::weak_ptr<WriteQueue>>*& queues_slot() {
  static auto* map = new std::unordered_map<std::string, std::weak_ptr<WriteQueue>>();
  return map;
}
std::unordered_map<std::string, std::weak_ptr<WriteQueue>>& queues() { return *queues_slot(); }
[[maybe_unused]] const bool kQueuesMade = fork::make_at_import<&queues_slot>();
[[maybe_unused]] const bool kQueuesRenewed = fork::renew_in_child(g_queues_mu) && fork::on_child([] {
  queues_slot() = new std::unordered_map<std::string, std::weak_ptr<WriteQueue>>();
});

std::shared_ptr<WriteQueue> queue_for(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_queues_mu);
  auto& map = queues();
  if (auto found = map.find(path); found != map.end()) {
    if (auto q = found->second.lock()) return q;
  }
  std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
  auto q = std::make_shared<WriteQueue>();
  map[path] = q;
  return q;
}

}  // namespace

std::size_t writers_waiting(const std::string& path) {
  std::shared_ptr<WriteQueue> q;
  {
    std::lock_guard<std::mutex> lock(g_queues_mu);
    auto found = queues().find(path);
    if (found != queues().end()) q = found->second.lock();
  }
  return q ? q->waiting() : 0;
}

struct Connection::WriteState {
  bool resolved = false;               // `queue` looked up (none for a database without a file)
  std::shared_ptr<WriteQueue> queue;
  bool held = false;                   // this connection holds `queue`
  int checkpoint_pages = 0;            // the log's threshold, in pages (0: no bound)
  bool checkpoint_due = false;         // a commit left the log past it
  int busy_restore = -1;               // the busy time-out to set back once the lock is taken
  LockWait wait;                       // the write lock's wait (see poll_busy)
  SteadyClock::time_point locked_from{};  // about when the transaction holding `queue` took the write lock
  bool log_index_open = false;         // a commit went to the log: its index is mapped
  std::optional<SteadyClock::time_point> restart_until;  // a restart due after the transaction, and its wait's end
};

// SQLite's log hook, called after each commit with the log's length (every
// program's frames: SQLite counts from the file's log index): the length is
// kept for the next writer, and the copier is asked once the transaction has
// left the write queue. A log shorter than the threshold was started over
// since any copy this process made: that copy is of no use to a writer.
int Connection::note_checkpoint(void* state, sqlite3*, const char*, int pages) {
  auto* w = static_cast<WriteState*>(state);
  w->log_index_open = true;
  if (w->queue) {
    w->queue->log_pages.store(pages);
    w->queue->watch.saw(ticks(SteadyClock::now()), pages);
    if (pages < w->checkpoint_pages) w->queue->copied.store(false);
  }
  if (w->checkpoint_pages > 0 && pages >= w->checkpoint_pages) w->checkpoint_due = true;
  return SQLITE_OK;
}

namespace {

// The value of a pragma, read without going through the statement cache
// (and so without leaving the write queue): `read` is given the row, when
// there is one.
template <typename Value, typename Read>
Value raw_pragma(sqlite3* db, const char* sql, Value none, Read read) {
  sqlite3_stmt* stmt = nullptr;
  Value value = none;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    value = read(stmt);
  }
  sqlite3_finalize(stmt);
  return value;
}

int raw_int_pragma(sqlite3* db, const char* sql) {
  return raw_pragma(db, sql, -1, [](sqlite3_stmt* stmt) { return sqlite3_column_int(stmt, 0); });
}

// Whether a pragma's text value is `want`.
bool raw_pragma_is(sqlite3* db, const char* sql, std::string_view want) {
  return raw_pragma(db, sql, false, [want](sqlite3_stmt* stmt) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    return text != nullptr && std::string_view(text) == want;
  });
}

// The longest a writer that finds the log past twice its threshold waits
// for this process's copier to finish its copy.
constexpr int kCopierWaitMs = 250;

// The pause between two tries of a lock. A writer's wait for the write
// lock: short for the first millisecond (a lock let go of at once), then a
// millisecond (see LockWait), and once the wait has gone on kPriorityWait
// (another program's transaction is a long one), 1.5 ms: still within the
// shortest pause a program makes between two transactions of its own (a
// sleep of 2 ms, say), at a third fewer wake-ups, which are most of what a
// long wait costs. A checkpoint's wait for readers of older frames: a
// fraction of a millisecond throughout, since readers that follow each
// other on one of the log's reader slots leave it free for moments that
// short, and such a wait is rare and short.
std::chrono::microseconds poll_pause(int tries, bool writer, bool long_wait = false) {
  if (writer) return std::chrono::microseconds(tries < 10 ? 100 : long_wait ? 1500 : 1000);
  return std::chrono::microseconds(tries < 20 ? 50 : 250);
}

// Whether the log's write lock may be free now: a try of that one lock
// through the file's own shared-memory lock call (the call SQLite's writers
// take it with), let go of at once. One system call, where SQLite's retry of
// a BEGIN takes a reader's lock, reads the log index and lets the lock go
// again. Only a lock seen held answers no; any other answer leaves it to
// SQLite's own retry.
bool log_write_lock_free(sqlite3_file* file) {
  constexpr int kWriteLock = 0;  // the first of the log index's locks
  const sqlite3_io_methods* methods = file->pMethods;
  const int rc = methods->xShmLock(file, kWriteLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
  if (rc == SQLITE_BUSY) return false;
  if (rc == SQLITE_OK) methods->xShmLock(file, kWriteLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
  return true;
}

// The log's length (frames, every program's) and how much of it is copied,
// as the log index tells them now (-1 where the index is not mapped or its
// header was being written at the read). Every program that writes the log
// keeps the header's two copies there (the second written first, so that a
// reader that finds them equal read a whole one); the count of frames
// copied follows them. They are the numbers SQLite itself answers after a
// commit and in a checkpoint.
LogIndexState log_index_state(sqlite3_file* file) {
  constexpr int kIndexRegion = 32768;  // the log index's mapped regions
  constexpr std::size_t kHeader = 48;  // one copy of its header
  constexpr std::size_t kIsInit = 12, kMaxFrame = 16;
  constexpr std::size_t kBackfill = 2 * kHeader;  // the first field after the two copies
  LogIndexState state;
  const sqlite3_io_methods* methods = file->pMethods;
  if (!methods || methods->iVersion < 2 || !methods->xShmMap) return state;
  void volatile* region = nullptr;
  if (methods->xShmMap(file, 0, kIndexRegion, 0, &region) != SQLITE_OK || !region) return state;
  const auto* bytes = static_cast<const volatile unsigned char*>(region);
  unsigned char first[kHeader], second[kHeader], copied[4];
  for (std::size_t i = 0; i < kHeader; ++i) first[i] = bytes[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kHeader; ++i) second[i] = bytes[kHeader + i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < sizeof copied; ++i) copied[i] = bytes[kBackfill + i];
  if (std::memcmp(first, second, kHeader) != 0 || first[kIsInit] == 0) return state;
  constexpr auto kMost = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
  std::uint32_t frames = 0, backfill = 0;
  std::memcpy(&frames, first + kMaxFrame, sizeof frames);
  std::memcpy(&backfill, copied, sizeof backfill);
  if (frames > kMost) return state;
  state.frames = static_cast<int>(frames);
  if (backfill <= frames) state.copied = static_cast<int>(backfill);
  return state;
}

// The busy handler of a wait for the write lock (and for a checkpoint's
// locks): tries again after poll_pause() until the wait's end; a writer
// without priority tries nothing during a turn window (see LockWait). A
// writer whose log index is open hands the try back to SQLite only once the
// log's write lock is seen free (or the wait ends).
int poll_busy(void* arg, int tries) {
  auto& wait = *static_cast<LockWait*>(arg);
  for (;;) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= wait.until) return 0;
    if (wait.polled_from == SteadyClock::time_point{}) wait.polled_from = now;
    SteadyClock::time_point wake =
        now + poll_pause(tries + wait.looked, wait.queue != nullptr, now - wait.polled_from >= kPriorityWait);
    if (wait.keeps_windows(now)) {
      if (const auto end = turn_window_end(now)) wake = std::max(wake, *end);
    }
    std::this_thread::sleep_until(std::min(wake, wait.until));
    wait.polled_to = SteadyClock::now();
    if (wait.watch && wait.index) wait.log.saw(*wait.watch, wait.index);
    if (!wait.file || wait.polled_to >= wait.until || log_write_lock_free(wait.file)) return 1;
    ++wait.looked;
  }
}

// A restart waits for the readers of older frames by waiting for the lock
// of the slot each reads through, and readers that begin meanwhile may take
// that slot for the log's last frame, one after the other, and keep it busy
// to the end of the wait although no reader of the older frame is left. So a
// restart waits in slices of this long, each looking at the readers afresh.
constexpr auto kRestartSlice = std::chrono::milliseconds(100);

// A checkpoint in `mode` that waits, until `until`, for locks (readers of
// older frames, a writer: polled as poll_busy() polls) and for another
// checkpoint to end (SQLite refuses a second at once, without calling the
// busy handler: the checkpoint is tried again as poll_pause() says).
// The connection's busy time-out (its handler included) is set back after it.
// At each look of the wait (while another checkpoint runs, and between the
// tries of a lock), the log's length is noted in `watch` (from the log index
// of `index`, where given), as a writer's wait notes it.
int checkpoint_waiting(sqlite3* db, int mode, SteadyClock::time_point until, int default_ms, int& log, int& copied,
                       SteadyClock::time_point& tried, LogWatch* watch = nullptr, sqlite3_file* index = nullptr) {
  const int busy = raw_int_pragma(db, "pragma busy_timeout");
  LockWait wait;
  wait.until = until;
  wait.watch = watch;
  wait.index = index;
  sqlite3_busy_handler(db, &poll_busy, &wait);
  int rc;
  LogSpan refused;  // the log while another checkpoint refused this one
  for (int tries = 0;; ++tries) {
    log = copied = -1;
    tried = SteadyClock::now();
    if (mode != SQLITE_CHECKPOINT_PASSIVE) wait.until = std::min(until, tried + kRestartSlice);
    rc = sqlite3_wal_checkpoint_v2(db, "main", mode, &log, &copied);
    if (rc != SQLITE_BUSY || SteadyClock::now() >= until) break;
    if (log >= 0) {
      if (mode == SQLITE_CHECKPOINT_PASSIVE) break;
      continue;  // a restart's slice ended: the next one looks at the readers afresh
    }
    if (watch && index) refused.saw(*watch, index);
    std::this_thread::sleep_for(poll_pause(tries, false));
  }
  sqlite3_busy_timeout(db, busy < 0 ? default_ms : busy);
  return rc;
}

}  // namespace

void Connection::resolve_write_queue() {
  if (!write_) write_ = std::make_unique<WriteState>();
  WriteState& w = *write_;
  if (w.resolved) return;
  const char* file = sqlite3_db_filename(db_, "main");
  if (file && *file) w.queue = queue_for(file);
  w.resolved = true;
}

void Connection::bound_log() noexcept {
  WriteState& w = *write_;
  WriteQueue& q = *w.queue;
  const int soft = w.checkpoint_pages;
  const int pages = q.log_pages.load();
  if (soft <= 0 || pages < soft || sqlite3_txn_state(db_, nullptr) != SQLITE_TXN_NONE) return;
  const bool hard = pages >= 2 * soft;
  const bool copier = q.has_copier();
  if (q.held_up()) {
    // Readers held the last restart up, and may hold it still: no write
    // waits for it again until a checkpoint finds the backfill moved. The
    // copier looks (the commit that follows asks it); without one, this
    // writer looks, now and then.
    if (copier || !q.look_due()) return;
  } else if (!hard && !q.copied.load() && copier) {
    // The copier copies the bulk of the log while writes go on; the writer
    // finishes what it left. Without a copier the writer copies it all.
    return;
  }
  std::unique_lock<std::timed_mutex> turn(q.checkpointing, std::defer_lock);
  if (hard) {
    if (!turn.try_lock_for(std::chrono::milliseconds(kCopierWaitMs))) return;
  } else if (!turn.try_lock()) {
    return;  // the copier is at it: a later writer finishes
  }
  // What the log holds now, whoever wrote it, and a copy of what no reader
  // needs. While another program checkpoints (its copier, say), SQLite
  // refuses this one: it waits for that one to end, within the bound, and
  // then finishes what it left.
  const SteadyClock::time_point until = deadline_after(kRestartWaitMs);
  int log = -1, copied = -1;
  SteadyClock::time_point tried;
  int rc = checkpoint_waiting(db_, SQLITE_CHECKPOINT_PASSIVE, until, timeout_ms_, log, copied, tried, &q.watch,
                              log_lock_file());
  if (rc != SQLITE_OK || log < 0) return;
  q.log_pages.store(log);
  // A reader that keeps frames and is known to be old: the log grows
  // beneath it, and no write waits for it.
  if (q.reader_holds(log, copied, tried)) return;
  if (log < soft) {
    q.copied.store(false);  // another program started it over
    return;
  }
  // A RESTART copies what came since and waits for readers of older frames
  // (a reader that begins after a complete copy reads the database file),
  // so that the next write starts the log over, whoever writes it. It holds
  // the write lock meanwhile, and lets it go when it ends: it runs after this
  // writer's own transaction (see restart_log), since a program whose next
  // transaction begins a moment after its last would take the lock in the
  // moment between the restart and this writer's BEGIN, and the writer would
  // wait through that transaction too. Its wait counts from here, so that a
  // writer that came while another program's restart waited for the same
  // readers waits for them with it, not after it.
  w.restart_until = until;
}

void Connection::restart_log() noexcept {
  WriteState& w = *write_;
  const SteadyClock::time_point until = *w.restart_until;
  w.restart_until.reset();
  WriteQueue& q = *w.queue;
  // Another writer (of any program) may have started the log over since the
  // look, or this process's copier found a reader not to wait for.
  if (q.log_pages.load() < w.checkpoint_pages || q.held_up()) return;
  std::unique_lock<std::timed_mutex> turn(q.checkpointing, std::defer_lock);
  if (!turn.try_lock_until(std::min(until, deadline_after(kCopierWaitMs)))) {
    return;  // the copier is at it: a later writer finishes
  }
  const std::int64_t restarting = ticks(SteadyClock::now());
  int log = -1, copied = -1;
  SteadyClock::time_point tried;
  const int rc = checkpoint_waiting(db_, SQLITE_CHECKPOINT_RESTART, until, timeout_ms_, log, copied, tried,
                                    &q.watch, log_lock_file());
  if (rc == SQLITE_OK) {
    q.log_pages.store(0);
    q.copied.store(false);
    q.watch.started_over(ticks(SteadyClock::now()));
    q.held.store(false);
    return;
  }
  if (log < 0) return;  // another program checkpoints: it, or a later writer, finishes
  q.log_pages.store(log);
  // The readers outlasted the wait (or another program's write did), and
  // were there when it ended (the copy of what they left comes after it).
  const SteadyClock::time_point waited = std::min(SteadyClock::now(), until);
  if (copied == log) {
    // Readers of the log's last frame held it up: the log's lengths cannot
    // show them (it did not grow past their snapshot before), this wait can.
    q.watch.saw(ticks(waited), log);
    q.watch.held_from(copied, restarting);
  }
  // A reader still there is now known to be old, and no write waits for it
  // again.
  q.reader_holds(log, copied, waited);
}

void Connection::enter_write_queue() {
  if (!owned_) return;  // a borrowed handle's transactions are its owner's
  resolve_write_queue();
  WriteState& w = *write_;
  if (w.held) return;
  if (!w.queue || w.queue->held_by_this_thread()) return;
  // The wait is the connection's busy time-out as set now (a caller may have
  // set it to 0 to try without waiting): the queue takes what it needs of it
  // and the write lock the rest, polled (see poll_busy) for writers of other
  // programs; the set time-out comes back once the statement that takes the
  // lock has run.
  const int budget = raw_int_pragma(db_, "pragma busy_timeout");
  const SteadyClock::time_point start = SteadyClock::now();
  const std::int64_t outside_before = w.queue->outside_wait.load();
  if (w.queue->try_enter()) {
    w.held = true;
  } else {
    w.held = budget > 0 && w.queue->enter(start + std::chrono::milliseconds(budget));
  }
  const SteadyClock::duration queued = SteadyClock::now() - start;
  if (w.held) bound_log();  // its own waits are its own: the lock gets what the queue left
  if (budget > 0) {
    w.busy_restore = budget;
    w.wait = LockWait{};
    w.wait.until = SteadyClock::now() + std::chrono::milliseconds(budget) - queued;
    w.wait.queue = w.queue.get();
    w.wait.outside_before = outside_before;
    w.wait.file = log_lock_file();
    w.wait.watch = &w.queue->watch;
    w.wait.index = w.wait.file;
    if (w.held) take_turn();
    if (w.held) wait_out_held_lock();
    sqlite3_busy_handler(db_, &poll_busy, &w.wait);
  }
  w.locked_from = SteadyClock::now();
}

sqlite3_file* Connection::log_lock_file() noexcept {
  WriteState& w = *write_;
  if (!w.log_index_open) return nullptr;
  // The log index stays mapped (shared with other programs) while the
  // connection is in WAL mode with normal locking; a connection that left
  // it (its log closed, or an exclusive lock's index in its own memory)
  // waits as SQLite's retries say.
  if (!raw_pragma_is(db_, "pragma main.journal_mode", "wal") ||
      !raw_pragma_is(db_, "pragma main.locking_mode", "normal")) {
    w.log_index_open = false;
    return nullptr;
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file) return nullptr;
  const sqlite3_io_methods* methods = file->pMethods;
  if (!methods || methods->iVersion < 2 || !methods->xShmLock) return nullptr;
  return file;
}

void Connection::take_turn() noexcept {
  // In a turn window, or in the first write after a window that a write of
  // this process held the lock through, the lock is left free after this
  // process's own writes for kFreeGap at least (in a window, to its end),
  // for whoever waits on SQLite's own handler (see LockWait).
  WriteState& w = *write_;
  const SteadyClock::time_point now = SteadyClock::now();
  const bool owed = w.queue->turn_owed.exchange(false);
  if (!w.wait.keeps_windows(now)) return;  // another program just had a long turn
  const auto end = turn_window_end(now);
  if (!end && !owed) return;
  const SteadyClock::time_point released{SteadyClock::duration(w.queue->last_release.load())};
  if (now - released >= kFreeGap) return;  // this process left it free long enough
  if (!end && w.wait.file && !log_write_lock_free(w.wait.file)) return;  // another program took it since
  const SteadyClock::time_point free_to = released + kFreeGap;
  std::this_thread::sleep_until(std::min(w.wait.until, end ? std::max(*end, free_to) : free_to));
}

void Connection::note_covered_window(SteadyClock::time_point released) noexcept {
  // A transaction that held the lock through a whole turn window, one that
  // would have been kept, leaves the turn owed (see LockWait).
  WriteState& w = *write_;
  const auto start = covered_window(w.locked_from, released);
  if (!start) return;
  if (ticks(*start) - w.queue->outside_turn.load() < ticks_of(kTurnPeriod) / 2) return;
  w.queue->turn_owed.store(true);
}

void Connection::wait_out_held_lock() noexcept {
  // SQLite's try at the write lock begins with a read of the database, and a
  // database that another program changed since this connection's last
  // transaction costs that read the whole page cache first: a millisecond
  // or more for a writer's cache of some thousand pages, during which a
  // program that pauses only a couple of milliseconds between its
  // transactions takes the lock again. The commit of the program that holds
  // the lock makes the cache stale anyway, so it is let go while that
  // program holds the lock, and the try after the lock is seen free reaches
  // it at once.
  WriteState& w = *write_;
  if (!w.wait.file || log_write_lock_free(w.wait.file)) return;
  sqlite3_db_release_memory(db_);
  poll_busy(&w.wait, 0);
}

void Connection::finish_statement() noexcept {
  if (write_ && write_->busy_restore >= 0 && db_) {
    sqlite3_busy_timeout(db_, write_->busy_restore);
    write_->busy_restore = -1;
    // The time the lock was held by another program counts for every writer
    // of this process that waited meanwhile (see LockWait::has_priority).
    LockWait& wait = write_->wait;
    if (wait.polled_from != SteadyClock::time_point{} && write_->queue) {
      const SteadyClock::duration polled = wait.polled_to - wait.polled_from;
      write_->queue->outside_wait.fetch_add(polled.count());
      if (polled >= kPriorityWait) write_->queue->outside_turn.store(ticks(wait.polled_to));
      write_->locked_from = std::max(write_->locked_from, wait.polled_to);  // it waited for another program
    }
    wait = LockWait{};
  }
  leave_write_queue_if_done();
  // A write transaction left open counts as SQLite work until it ends: a
  // fork waits for it, so that no write lock of this process is held there.
  const bool writing = write_ && write_->held;
  if (writing && !writing_held_) {
    try {
      fork::hold_activity();
      writing_held_ = true;
    } catch (...) {
    }
  } else if (!writing && writing_held_) {
    writing_held_ = false;
    fork::release_activity();
  }
}

void Connection::leave_write_queue_if_done() noexcept {
  if (!write_ || !db_ || !sqlite3_get_autocommit(db_)) return;
  WriteState& w = *write_;
  if (w.held) {
    if (w.restart_until) restart_log();
    w.held = false;
    const SteadyClock::time_point now = SteadyClock::now();
    note_covered_window(now);
    w.queue->last_release.store(ticks(now));
    w.queue->leave();
  }
  if (w.checkpoint_due) {
    w.checkpoint_due = false;
    // The copier copies a log not yet copied, and looks, now and then,
    // whether the readers that held a restart up left.
    if (w.queue && (w.queue->held_up() ? w.queue->look_due() : !w.queue->copied.load())) w.queue->ask_copier();
  }
}

std::shared_ptr<void> Connection::keep_log_copied(std::function<void()> ask) {
  check_open();
  resolve_write_queue();
  std::shared_ptr<WriteQueue> q = write_->queue;
  if (!q) return nullptr;
  std::uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(q->copier_mu);
    if (q->copier) return nullptr;
    q->copier = std::move(ask);
    token = q->copier_token = ++q->next_token;
  }
  return std::shared_ptr<void>(q.get(), [q, token](void*) {
    std::lock_guard<std::mutex> lock(q->copier_mu);
    if (q->copier_token != token) return;
    q->copier = nullptr;
    q->copier_token = 0;
  });
}

bool Connection::checkpoint() noexcept {
  if (!db_ || fork::foreign(opened_by_)) return false;
  std::optional<fork::Activity> active;
  try {
    active.emplace();
  } catch (...) {
    return false;
  }
  std::unique_lock<std::timed_mutex> turn;
  if (write_ && write_->queue) {
    turn = std::unique_lock<std::timed_mutex>(write_->queue->checkpointing, std::try_to_lock);
    if (!turn) return false;  // a writer is finishing one
  }
  int log = -1, copied = -1;
  const SteadyClock::time_point began = SteadyClock::now();
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  // Refused while another program checkpoints; no count when this
  // connection has not read the file in WAL mode yet.
  if (rc != SQLITE_OK || log < 0) return false;
  if (write_ && write_->queue) {
    WriteQueue& q = *write_->queue;
    q.log_pages.store(log);
    // A reader that keeps frames and is not known to be young: a writer
    // would wait for it in vain.
    if (q.reader_holds(log, copied, began)) return false;
    // Only a copy of a log past its threshold is left for the next writer to
    // finish: a copy that came after a writer had started the log over would
    // otherwise have the writer of the next round copy it all by itself.
    if (log >= write_->checkpoint_pages) q.copied.store(true);
  }
  return log == copied;
}

void Connection::checkpoint_after_commits(int pages) {
  check_open();
  resolve_write_queue();
  write_->checkpoint_pages = pages;
  sqlite3_wal_hook(db_, pages > 0 ? &note_checkpoint : nullptr, write_.get());
  if (pages > 0) {
    const int page_size = raw_int_pragma(db_, "pragma page_size");
    const std::int64_t limit = static_cast<std::int64_t>(pages) * (page_size > 0 ? page_size : 4096);
    run_plain(("pragma journal_size_limit=" + std::to_string(limit)).c_str());
  }
}

bool Connection::holds_write_queue() const noexcept { return write_ && write_->held; }

// ---------------------------------------------------------------------------
// Connection

struct Connection::CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool dml = false;
  bool in_use = false;
  ~CachedStatement() { sqlite3_finalize(stmt); }
};

namespace {
constexpr std::size_t kStatementCacheSize = 128;

// The database files of this process's open connections, and in a forked
// child those of the connections it inherited. A child never calls SQLite
// on an inherited connection: it is left as it is, its memory kept for good
// (closing it would roll back what it holds open, and in WAL mode a
// rollback clears entries of the shared log index that the parent's
// connection of the file still uses). SQLite keeps, per file and per
// process, which locks the process's connections hold, and in the child
// that table still counts the inherited connections' locks, which the
// child's process does not hold (a file lock does not cross a fork). A
// connection the child opens therefore
//   - is refused at once, with the remedy, on a file the parent had open
//     when the thread that forked had SQLite work of its own open (a write
//     transaction, a statement it steps): the table counts its
//     write lock and its reader's slot, and the child's connection would
//     wait for the one and not really hold the other;
//   - else, at the child's first own opening of a file the parent had open
//     at the fork, has the child's process take for itself the locks the
//     table counts as held by a quiet connection in WAL mode (see
//     hold_counted_locks), so that what SQLite believes this process holds
//     it holds. Which files the parent had open comes from this list and
//     from the descriptors the child inherited (the table may count
//     connections this module does not know of, a host's own sqlite3
//     connections on the same library): SQLite keeps a descriptor of every
//     file its table counts locks of.
//   - A file the parent did not have open at the fork has no entry in the
//     table: it is opened as in any process, and nothing of it is kept once
//     its last connection closes.
// A child whose parent was not quiet opens no connection at all
// (fork::check_sqlite_usable).
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};
struct OpenFile {
  FileKey key;
  std::string path;
};
struct InheritedFile {
  OpenFile file;
  long forked_from = 0;    // the process the connection came from
  bool refused = false;    // that process's forking thread had SQLite work open
  bool held = false;       // this process took the locks SQLite counts
};
// A descriptor a forked child inherited of a regular file, as the child's
// handler found it at the fork. `index_of` names the database whose log
// index ("<database>-shm") the file was, where that is known: from the
// descriptor's name, or from a connection of the parent's on the database.
struct InheritedDescriptor {
  int fd = -1;
  OpenFile file;  // the name is empty where the system does not tell it
  std::optional<FileKey> index_of;
};
struct OpenConnections {
  std::mutex mu;
  std::unordered_map<sqlite3*, OpenFile> open;
  // In a forked child: the process it was forked from, and the files its
  // parent had open at the fork (those of the connections it inherited,
  // and those of the descriptors it inherited: SQLite's table may also
  // count connections of the parent that are not this module's).
  long forked_from = 0;
  std::vector<InheritedFile> inherited;
  std::vector<InheritedDescriptor> descriptors;
};

std::optional<FileKey> key_of_path(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino};
}

// The regular files this process has descriptors of, as (device, inode),
// with the name the descriptor was opened by where /proc tells it. The
// descriptors are listed from /proc/self/fd, or, where that cannot be read
// (no /proc, or no free descriptor to read it with), by asking of each
// number below the limit of descriptors whether it is one: so a process at
// its limit, or without /proc, still finds every one.
std::vector<InheritedDescriptor> regular_file_descriptors() {
  std::vector<int> numbers;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) numbers.push_back(fd);
    }
    ::closedir(fds);
  } else {
    struct rlimit limit {};
    long most = ::sysconf(_SC_OPEN_MAX);
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      most = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max()));
    }
    // poll() tells a number that is no descriptor (POLLNVAL) for a block of
    // numbers in one call, and waits for nothing with no events asked.
    constexpr long kBlock = 1024;
    struct pollfd block[kBlock];
    for (long first = 0; first < most; first += kBlock) {
      const long n = std::min(kBlock, most - first);
      for (long i = 0; i < n; ++i) block[i] = pollfd{static_cast<int>(first + i), 0, 0};
      if (::poll(block, static_cast<nfds_t>(n), 0) < 0) {
        for (long i = 0; i < n; ++i) block[i].revents = ::fcntl(block[i].fd, F_GETFD) == -1 ? POLLNVAL : 0;
      }
      for (long i = 0; i < n; ++i) {
        if (!(block[i].revents & POLLNVAL)) numbers.push_back(block[i].fd);
      }
    }
  }
  std::vector<InheritedDescriptor> out;
  for (const int fd : numbers) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    InheritedDescriptor d;
    d.fd = fd;
    d.file.key = FileKey{st.st_dev, st.st_ino};
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) d.file.path.assign(target, static_cast<std::size_t>(n));
    out.push_back(std::move(d));
  }
  return out;
}

// Which database each inherited descriptor of a log index belongs to: by
// the descriptor's own name ("<database>-shm", with " (deleted)" after it
// once removed), or, where the system gives no name, by the log index that
// stands beside each database the parent's connections had open, when the
// child inherited a descriptor of that very file.
void name_log_indexes(std::vector<InheritedDescriptor>& descriptors, const std::vector<InheritedFile>& databases) {
  constexpr std::string_view kIndex = "-shm", kDeleted = " (deleted)";
  for (InheritedDescriptor& d : descriptors) {
    std::string_view name = d.file.path;
    if (name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
    if (!name.ends_with(kIndex)) continue;
    name.remove_suffix(kIndex.size());
    d.index_of = key_of_path(std::string(name));
  }
  for (const InheritedFile& database : databases) {
    const std::optional<FileKey> index = key_of_path(database.file.path + std::string(kIndex));
    if (!index) continue;
    for (InheritedDescriptor& d : descriptors) {
      if (!d.index_of && d.file.key == *index) d.index_of = database.file.key;
    }
  }
}

OpenConnections*& open_connections_slot() {
  static auto* connections = new OpenConnections();
  return connections;
}
[[maybe_unused]] const bool kOpenConnectionsMade = fork::make_at_import<&open_connections_slot>();
[[maybe_unused]] const bool kOpenConnectionsRenewed = fork::on_child([] {
  OpenConnections* parents = open_connections_slot();
  auto* mine = new OpenConnections();
  // A parent that was not quiet may have had its list half-changed: the
  // child opens no connection then, and needs none of it.
  const long parent = static_cast<long>(::getppid());
  mine->forked_from = parent;
  if (fork::parent_was_quiet()) {
    const bool refused = fork::forked_inside_own_work();
    auto add = [&](const OpenFile& file, long from, bool refuse) {
      for (InheritedFile& known : mine->inherited) {
        if (known.file.key == file.key) {
          if (refuse && !known.refused) {
            known.refused = true;
            known.forked_from = from;
          }
          return;
        }
      }
      mine->inherited.push_back(InheritedFile{file, from, refuse, false});
    };
    // Locks this process took are not its child's: the child takes its own.
    for (const InheritedFile& old : parents->inherited) add(old.file, old.forked_from, old.refused);
    for (const auto& entry : parents->open) {
      if (!entry.second.path.empty()) add(entry.second, parent, refused);
    }
    // Files of connections this module does not know of.
    mine->descriptors = regular_file_descriptors();
    for (const InheritedDescriptor& d : mine->descriptors) add(d.file, parent, false);
    name_log_indexes(mine->descriptors, mine->inherited);
  }
  open_connections_slot() = mine;  // the parent's list and its mutex are left as they were
});

// The file a connection has open, by its name (none for a database in memory
// or a temporary one).
OpenFile file_of(sqlite3* db) {
  OpenFile file;
  const char* name = sqlite3_db_filename(db, "main");
  if (!name || !*name) return file;
  struct stat st {};
  if (::stat(name, &st) != 0) return file;
  file.key = FileKey{st.st_dev, st.st_ino};
  file.path = name;
  return file;
}

// A read lock of this process on `length` bytes at `offset` of `fd`, waited
// for (another program's write lock on them is brief) until `deadline`.
bool read_lock(int fd, off_t offset, off_t length, std::chrono::steady_clock::time_point deadline) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  for (;;) {
    if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
    if (errno != EINTR && errno != EAGAIN && errno != EACCES) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Descriptors opened for the locks of hold_counted_locks: never closed once
// the locks are had (a close of any descriptor of a file lets go of every
// lock this process holds on it, SQLite's too). One set per file the parent
// had open at the fork.
std::vector<int>& kept_lock_files() {
  static auto* fds = new std::vector<int>();
  return *fds;
}
[[maybe_unused]] const bool kKeptLockFilesMade = fork::make_at_import<&kept_lock_files>();

// Whether an inherited descriptor the system gave no name for is a log
// index of `database` that was removed since it was opened: a file of the
// database's device, with no name left, whose content is a log index
// (SQLite's 48-byte index header, written twice, version 3007000, set up)
// of the database's page size (`page_size`, as the database header gives
// it, 1 for 65536, as the index header does too; the index header gives 0
// while the log holds no page).
bool removed_index_of(const InheritedDescriptor& d, const FileKey& database, unsigned page_size) {
  struct stat st {};
  if (::fstat(d.fd, &st) != 0 || FileKey{st.st_dev, st.st_ino} != d.file.key) return false;
  if (st.st_nlink != 0 || st.st_dev != database.dev) return false;
  constexpr std::size_t kHeader = 48;
  unsigned char head[2 * kHeader];
  if (::pread(d.fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  if (std::memcmp(head, head + kHeader, kHeader) != 0) return false;
  std::uint32_t version = 0;
  std::uint16_t index_page_size = 0;
  std::memcpy(&version, head, sizeof version);  // in the writer's byte order
  std::memcpy(&index_page_size, head + 14, sizeof index_page_size);
  return version == 3007000 && head[12] == 1 && (index_page_size == 0 || index_page_size == page_size);
}

// Whether the log index SQLite's table in this child maps for `database`
// (a descriptor it inherited) is no longer the one on disk, `current`
// (none when there is no index file).
bool inherited_index_is_stale(const FileKey& database, unsigned page_size,
                              const std::vector<InheritedDescriptor>& descriptors, std::optional<FileKey> current) {
  for (const InheritedDescriptor& d : descriptors) {
    if (d.index_of) {
      if (*d.index_of == database && current != d.file.key) return true;
    } else if (d.file.path.empty() && current != d.file.key && removed_index_of(d, database, page_size)) {
      return true;
    }
  }
  return false;
}

// In a forked child, before its first own connection of a file its parent
// had open at the fork uses it: takes the locks SQLite's table counts as
// held by the parent's quiet connections of the file in WAL mode, which the
// child's process does not hold (this module's and any other of the
// process's on the same library). Such a connection keeps a reader's lock on
// the database file (bytes 2-511 past SQLite's lock byte at 1 GiB) for its
// life, and the process that mapped the log index holds a reader's lock on
// the index's "in use" byte (128). Without them, another program closing
// the file's last connection would copy the log back and remove it and its
// index under the child, and one opening it would start the index over.
// They are held for the process's life (the inherited counts are never
// given back). A database not in WAL mode needs none: a quiet connection
// holds no lock on it. Refused where the log index the inherited
// connections map is no longer the file's (the parent closed the file's
// last connection and the index was removed since the fork), or where a
// lock could not be had by `deadline` (another program holds the file
// whole); the descriptors it opened are then closed again, since this
// process holds no other lock of its own on the file yet.
enum class CountedLocks { held, stale, busy, unopened };
CountedLocks hold_counted_locks(const OpenFile& file, const std::vector<InheritedDescriptor>& descriptors,
                                std::chrono::steady_clock::time_point deadline) {
  constexpr off_t kSharedFirst = 0x40000000 + 2, kSharedSize = 510;
  constexpr off_t kIndexInUse = 128;
  const int db = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (db < 0) return CountedLocks::unopened;
  unsigned char header[20] = {};
  const bool wal = ::pread(db, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                   header[18] == 2 && header[19] == 2;
  if (!wal) {
    // No lock of this process on the file yet: closing lets none go.
    ::close(db);
    return CountedLocks::held;
  }
  int index = -1;
  const auto refuse = [&](CountedLocks why) {
    if (index >= 0) ::close(index);
    ::close(db);
    return why;
  };
  if (!read_lock(db, kSharedFirst, kSharedSize, deadline)) return refuse(CountedLocks::busy);
  const std::string index_path = file.path + "-shm";
  index = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat index_st {};
  if (index >= 0 && (!read_lock(index, kIndexInUse, 1, deadline) || ::fstat(index, &index_st) != 0)) {
    return refuse(CountedLocks::busy);
  }
  // An inherited descriptor of the log index must be the one on disk.
  const unsigned page_size = static_cast<unsigned>(header[16]) << 8 | header[17];
  std::optional<FileKey> current;
  if (index >= 0) current = FileKey{index_st.st_dev, index_st.st_ino};
  if (inherited_index_is_stale(file.key, page_size, descriptors, current)) return refuse(CountedLocks::stale);
  kept_lock_files().push_back(db);
  if (index >= 0) kept_lock_files().push_back(index);
  return CountedLocks::held;
}

std::uint64_t next_serial() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}
}  // namespace

Connection::Connection(const std::string& database, const ConnectOptions& options)
    : opened_by_(fork::this_process()) {
  // A child forked while its parent wrote may find SQLite's own mutexes and
  // its table of file locks held by a thread that is not there: refused at
  // once, before SQLite is called.
  fork::check_sqlite_usable();
  const fork::Activity active;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(database.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    raise_error(rc, message);
  }
  db_ = db;
  timeout_ms_ = static_cast<int>(std::llround(options.timeout * 1000.0));
  try {
    // Before any lock is taken: opening a file takes none.
    note_open(this);
  } catch (...) {
    sqlite3_close_v2(db);  // this process's own handle, which holds nothing
    db_ = nullptr;
    throw;
  }
  serial_ = next_serial();
  sqlite3_busy_timeout(db_, timeout_ms_);
}

Connection::~Connection() { close(); }

void Connection::note_open(Connection* conn) {
  OpenConnections& c = *open_connections_slot();
  OpenFile file = file_of(conn->db_);
  std::lock_guard<std::mutex> lock(c.mu);
  if (!file.path.empty() && c.forked_from != 0) {
    // A file the parent did not have open at the fork has no entry in
    // SQLite's table to make up for: nothing to take or keep.
    const auto known = std::find_if(c.inherited.begin(), c.inherited.end(),
                                    [&](const InheritedFile& f) { return f.file.key == file.key; });
    if (known != c.inherited.end()) {
      if (known->refused) throw py::RuntimeError(fork::sqlite_refusal_message(known->forked_from));
      if (!known->held) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(conn->timeout_ms_);
        switch (hold_counted_locks(file, c.descriptors, deadline)) {
          case CountedLocks::held: break;
          case CountedLocks::stale:
            throw py::RuntimeError(fork::closed_after_fork_message(file.path, known->forked_from));
          case CountedLocks::busy: raise_error(SQLITE_BUSY, "database is locked");
          case CountedLocks::unopened: raise_error(SQLITE_CANTOPEN, "unable to open database file");
        }
        known->held = true;
      }
    }
  }
  c.open[conn->db_] = std::move(file);
}

void Connection::note_closed(Connection* conn) noexcept {
  OpenConnections& c = *open_connections_slot();
  std::lock_guard<std::mutex> lock(c.mu);
  c.open.erase(conn->db_);
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      serial_(other.serial_),
      owned_(other.owned_),
      opened_by_(other.opened_by_),
      writing_held_(other.writing_held_),
      timeout_ms_(other.timeout_ms_),
      lastrowid_(other.lastrowid_),
      rowcount_(other.rowcount_),
      write_(std::move(other.write_)),
      lru_(std::move(other.lru_)),
      cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.writing_held_ = false;
  other.lru_.clear();
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    serial_ = other.serial_;
    owned_ = other.owned_;
    opened_by_ = other.opened_by_;
    writing_held_ = other.writing_held_;
    other.writing_held_ = false;
    timeout_ms_ = other.timeout_ms_;
    lastrowid_ = other.lastrowid_;
    rowcount_ = other.rowcount_;
    write_ = std::move(other.write_);
    lru_ = std::move(other.lru_);
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.lru_.clear();
    other.cache_.clear();
  }
  return *this;
}

void Connection::finalize_all() noexcept {
  cache_.clear();
  lru_.clear();
}

void Connection::close() {
  if (!db_) return;
  if (fork::foreign(opened_by_)) {
    // Inherited across a fork: SQLite is not called on the handle nor on its
    // statements (see OpenConnections); they, and the place in the write
    // queue, are the parent's, and their memory is left to this process.
    for (auto& cached : lru_) (void)cached.release();
    lru_.clear();
    cache_.clear();
    (void)write_.release();
    db_ = nullptr;
    if (writing_held_) {  // the count of the forking thread's own write
      writing_held_ = false;
      fork::release_activity();
    }
    return;
  }
  const fork::Activity active;
  if (writing_held_) {
    writing_held_ = false;
    fork::release_activity();
  }
  if (owned_) note_closed(this);
  finalize_all();
  if (write_ && write_->held) {  // closing rolls back what is open
    write_->held = false;
    write_->queue->leave();
  }
  if (owned_) sqlite3_close_v2(db_);  // rolls back an open transaction
  db_ = nullptr;
}

Connection Connection::borrow(sqlite3* handle) {
  fork::check_sqlite_usable();
  Connection c;
  c.db_ = handle;
  c.opened_by_ = fork::this_process();
  c.serial_ = next_serial();
  c.owned_ = false;
  c.timeout_ms_ = 5000;
  return c;
}

void Connection::check_open() const {
  if (!db_) throw py::SqliteProgrammingError("Cannot operate on a closed database.");
  fork::check_process(opened_by_);
}

bool Connection::in_transaction() const {
  check_open();
  return sqlite3_get_autocommit(db_) == 0;
}

std::uint32_t Connection::change_counter() const {
  check_open();
  const fork::Activity active;
  unsigned int version = 0;
  const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  if (rc != SQLITE_OK) raise_from(db_, rc);
  return version;
}

int Connection::variable_limit() const {
  check_open();
  return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

Connection::CachedStatement* Connection::statement_for(std::string_view sql, bool& fresh) {
  fresh = false;
  auto it = cache_.find(sql);
  if (it != cache_.end() && !(*it->second)->in_use) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return lru_.front().get();
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = prepare_waiting(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail, timeout_ms_);
  if (rc != SQLITE_OK) raise_from(db_, rc);
  auto entry = std::make_unique<CachedStatement>();
  entry->sql = std::string(sql);
  entry->stmt = stmt;
  entry->dml = is_dml(sql);
  if (tail) {
    // Only blanks and comments may follow the statement (and its ";").
    if (skip_blanks_and_comments(sql, static_cast<std::size_t>(tail - sql.data())) < sql.size()) {
      throw py::SqliteProgrammingError("You can only execute one statement at a time.");
    }
  }
  if (it != cache_.end()) {
    // The cached one is busy (a nested use inside each()): use a private one.
    fresh = true;
    return entry.release();
  }
  lru_.push_front(std::move(entry));
  cache_[lru_.front()->sql] = lru_.begin();
  if (lru_.size() > kStatementCacheSize) {
    for (auto victim = std::prev(lru_.end());; --victim) {
      if (!(*victim)->in_use) {
        cache_.erase((*victim)->sql);
        lru_.erase(victim);
        break;
      }
      if (victim == lru_.begin()) break;
    }
  }
  return lru_.front().get();
}

void Connection::run_plain(const char* sql) {
  Params none;
  execute(sql, none);
}

std::int64_t Connection::step_rows(std::string_view sql, const Params& params,
                                   const std::function<void(sqlite3_stmt*)>& fn) {
  check_open();
  const fork::Activity active;
  struct Finish {
    Connection* c;
    ~Finish() { c->finish_statement(); }
  } finish{this};
  bool fresh = false;
  CachedStatement* cs = statement_for(sql, fresh);
  std::unique_ptr<CachedStatement> owned(fresh ? cs : nullptr);
  if (!cs->stmt) {  // only blanks or comments
    rowcount_ = -1;
    return 0;
  }
  struct InUse {
    CachedStatement* cs;
    ~InUse() {
      sqlite3_reset(cs->stmt);
      sqlite3_clear_bindings(cs->stmt);
      cs->in_use = false;
    }
  };
  const bool begins = cs->dml && sqlite3_get_autocommit(db_);
  if (begins) run_plain("BEGIN ");
  cs->in_use = true;
  InUse guard{cs};
  if (begins) enter_write_queue();  // the statement itself takes the write lock
  bind_all(db_, cs->stmt, params);
  SteadyClock::time_point deadline{};
  bool deadline_set = false;
  std::int64_t count = 0;
  for (;;) {
    const int rc = step_waiting(db_, cs->stmt, deadline, deadline_set, timeout_ms_);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise_from(db_, rc);
    fn(cs->stmt);
    ++count;
  }
  rowcount_ = cs->dml ? static_cast<std::int64_t>(sqlite3_changes64(db_)) : -1;
  lastrowid_ = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
  return count;
}

std::int64_t Connection::each(std::string_view sql, const Params& params, const std::function<void(Row&)>& fn) {
  std::shared_ptr<const std::vector<std::string>> names;
  return step_rows(sql, params, [&](sqlite3_stmt* stmt) {
    if (!names) names = column_names(stmt);
    const int n = sqlite3_column_count(stmt);
    std::vector<SqlValue> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column_value(stmt, i));
    Row row(names, std::move(values));
    fn(row);
  });
}

std::int64_t Connection::each_text(std::string_view sql, const Params& params,
                                   const std::function<void(std::string_view)>& fn) {
  return each_texts(sql, params, 1, [&](const std::string_view* texts) { fn(texts[0]); });
}

std::int64_t Connection::each_int(std::string_view sql, const Params& params,
                                  const std::function<void(std::int64_t)>& fn) {
  return step_rows(sql, params,
                   [&](sqlite3_stmt* stmt) { fn(static_cast<std::int64_t>(sqlite3_column_int64(stmt, 0))); });
}

std::int64_t Connection::each_text_and_int(std::string_view sql, const Params& params,
                                           const std::function<void(std::string_view, std::int64_t)>& fn) {
  return step_rows(sql, params, [&](sqlite3_stmt* stmt) {
    if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) column_value(stmt, 0).take_text();  // raises as take_text does
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    fn(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))),
       static_cast<std::int64_t>(sqlite3_column_int64(stmt, 1)));
  });
}

std::int64_t Connection::each_texts(std::string_view sql, const Params& params, std::size_t columns,
                                    const std::function<void(const std::string_view*)>& fn) {
  std::vector<std::string_view> texts(columns);
  return step_rows(sql, params, [&](sqlite3_stmt* stmt) {
    for (std::size_t c = 0; c < columns; ++c) {
      const int i = static_cast<int>(c);
      if (sqlite3_column_type(stmt, i) != SQLITE_TEXT) column_value(stmt, i).take_text();  // raises as take_text does
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      texts[c] = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    fn(texts.data());
  });
}

Result Connection::execute(std::string_view sql, const Params& params) {
  Result result;
  each(sql, params, [&](Row& row) { result.rows.push_back(std::move(row)); });
  result.rowcount = rowcount_;
  result.lastrowid = lastrowid_;
  return result;
}

void Connection::executescript(std::string_view script) {
  check_open();
  commit();
  execute_statements(script);
}

void Connection::execute_statements(std::string_view script) {
  check_open();
  const fork::Activity active;
  struct Finish {
    Connection* c;
    ~Finish() { c->finish_statement(); }
  } finish{this};
  const char* p = script.data();
  const char* end = script.data() + script.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = prepare_waiting(db_, p, static_cast<int>(end - p), &stmt, &tail, timeout_ms_);
    if (rc != SQLITE_OK) raise_from(db_, rc);
    if (stmt) {
      SteadyClock::time_point deadline{};
      bool deadline_set = false;
      do {
        rc = step_waiting(db_, stmt, deadline, deadline_set, timeout_ms_);
      } while (rc == SQLITE_ROW);
      if (rc != SQLITE_DONE) {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        raise_error(rc, message);
      }
      sqlite3_finalize(stmt);
    }
    if (!tail || tail == p) break;
    p = tail;
  }
}

void Connection::begin_immediate() {
  check_open();
  const fork::Activity active;
  if (!sqlite3_get_autocommit(db_)) return;
  enter_write_queue();
  run_plain("BEGIN IMMEDIATE");
}

void Connection::commit() {
  check_open();
  if (!sqlite3_get_autocommit(db_)) run_plain("COMMIT");
}

void Connection::rollback() {
  check_open();
  if (!sqlite3_get_autocommit(db_)) run_plain("ROLLBACK");
}

ScanCache::ScanCache(Connection& db) : db_(db) {
  saved_ = db_.execute("pragma cache_size").rows.at(0)[0].as_int();
  db_.execute("pragma cache_size=-512");
}

ScanCache::~ScanCache() {
  try {
    db_.execute("pragma cache_size=" + std::to_string(saved_));
  } catch (...) {
  }
}

}  // namespace vesk::sqlite
