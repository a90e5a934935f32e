// A small SQLite connection wrapper with the transaction behaviour of the
// host's sqlite3 module, on which the store and its neighbours rely:
//
//   - no transaction is open after connecting; the first INSERT, UPDATE,
//     DELETE or REPLACE statement (leading blanks and comments skipped, case
//     ignored) begins a deferred transaction ("BEGIN ") when none is open;
//     other statements neither begin nor end one;
//   - `executescript` commits an open transaction first, then runs each
//     statement of the script in autocommit mode;
//   - `commit` and `rollback` do nothing when no transaction is open;
//   - values are always bound as parameters, never spliced into the text;
//   - failures raise vesk::py::SqliteOperationalError, SqliteIntegrityError,
//     SqliteDatabaseError or SqliteProgrammingError with SQLite's own message
//     (sqlite3_errmsg), chosen by result code as the host module chooses.
//
// Connections opened on a shared-cache database (a "cache=shared" URI) meet
// table locks that SQLite reports as SQLITE_LOCKED instead of waiting on the
// busy handler. The wrapper waits for such a lock to clear with
// sqlite3_unlock_notify, for at most the connection's busy time-out, so that
// a shared in-memory database behaves like a file database under contention.
//
// Writers of one database file within this process queue for its write
// lock in the order they asked (a FifoQueue per file, below) instead of
// polling it with SQLite's busy handler alone.
//
// Thread safety: a Connection may be used from any thread, by one thread at a
// time. It is movable and not copyable; destroying it closes the database
// (rolling back what is uncommitted).
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vesk_runtime/py/value.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_file;

namespace vesk::sqlite {

// Bytes of a BLOB value.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One SQLite value: NULL, INTEGER, REAL, TEXT (UTF-8) or BLOB.
class SqlValue {
 public:
  SqlValue() = default;
  SqlValue(std::nullptr_t) {}
  template <std::integral T>
  SqlValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  SqlValue(double v) : v_(v) {}
  SqlValue(std::string v) : v_(std::move(v)) {}
  SqlValue(std::string_view v) : v_(std::string(v)) {}
  SqlValue(const char* v) : v_(std::string(v)) {}
  SqlValue(Blob v) : v_(std::move(v)) {}

  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
  bool is_real() const noexcept { return std::holds_alternative<double>(v_); }
  bool is_text() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const noexcept { return std::holds_alternative<Blob>(v_); }

  // Typed access; the wrong type raises vesk::py::TypeError.
  std::int64_t as_int() const;
  double as_real() const;  // INTEGER or REAL
  const std::string& as_text() const;
  std::string take_text();  // moves the text out (TEXT only)

  // The host value the sqlite3 module would hand out: None, int, float, str.
  // A BLOB raises TypeError (no stored column of the system holds one).
  vesk::py::Value to_value() const;
  // The parameter the sqlite3 module binds for a host value: None, int
  // (bool as 0/1), float and str. A list or map raises
  // SqliteProgrammingError "Error binding parameter N: type 'dict' is not
  // supported" (N counted from 1).
  static SqlValue from_value(const vesk::py::Value& v, int parameter_number);

  friend bool operator==(const SqlValue&, const SqlValue&) = default;

 private:
  std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob> v_;
};

using Params = std::vector<SqlValue>;

// One result row: values by position and by column name (names compare
// without regard to ASCII case, as sqlite3.Row does). Rows of one result
// share their list of column names.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<SqlValue> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}
  std::size_t size() const noexcept { return values_.size(); }
  // Out of range: vesk::py::IndexError "tuple index out of range".
  const SqlValue& operator[](std::size_t i) const;
  // Unknown name: vesk::py::IndexError "No item with that key".
  const SqlValue& operator[](std::string_view name) const;
  SqlValue& value(std::size_t i) { return values_.at(i); }
  const std::vector<std::string>& keys() const noexcept { return *columns_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<SqlValue> values_;
};

// What one execute() gives back: every row, fetched at once, and the
// statement's counters as the host cursor reports them.
struct Result {
  std::vector<Row> rows;
  // Rows changed by an INSERT/UPDATE/DELETE/REPLACE statement; -1 otherwise.
  std::int64_t rowcount = -1;
  std::int64_t lastrowid = 0;
  // The first row, or nullptr when there is none (fetchone()).
  const Row* first() const noexcept { return rows.empty() ? nullptr : &rows.front(); }
};

struct ConnectOptions {
  bool uri = false;      // read the name as a "file:" URI
  double timeout = 5.0;  // busy wait in seconds (also the shared-cache lock wait)
};

// A lock that goes to its waiters in the order they came, each handed it by
// the one before (no later one can pass a waiting one). SQLite lets one
// connection write at a time and makes the others poll the lock with growing
// sleeps, up to 100 ms between tries; connections of this process that are
// about to write a file queue on the file's FifoQueue first instead, so
// writers go in the order they came and no sleep lies between one commit and
// the next writer's start. Writers of other processes still meet SQLite's
// lock and its busy wait. Safe across threads; not copyable.
class FifoQueue {
 public:
  FifoQueue() = default;
  FifoQueue(const FifoQueue&) = delete;
  FifoQueue& operator=(const FifoQueue&) = delete;
  // Takes the queue when it is free and nobody waits, without waiting.
  bool try_enter();
  // Waits for the queue until `deadline`; false when it passed first.
  bool enter(std::chrono::steady_clock::time_point deadline);
  // Hands the queue to the one that has waited longest, if any. Only its
  // holder calls it.
  void leave() noexcept;
  // Whether the calling thread took the queue (and holds it still): a
  // second use by that thread must not wait for the first.
  bool held_by_this_thread() const;
  // How many wait.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  mutable std::mutex mu_;
  bool held_ = false;
  std::thread::id holder_;
  std::deque<Waiter*> waiting_;
};

class Connection {
 public:
  // Opens (creating when missing) the named database. A failure raises
  // SqliteOperationalError with SQLite's message ("unable to open database file").
  explicit Connection(const std::string& database, const ConnectOptions& options = {});
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with bound parameters and fetches every row. A text
  // with a second statement raises SqliteProgrammingError "You can only
  // execute one statement at a time."; a parameter count that does not match
  // raises SqliteProgrammingError "Incorrect number of bindings supplied. ...".
  Result execute(std::string_view sql, const Params& params = {});
  // Runs one statement and hands each row to `fn` as it is stepped (the
  // row's values may be moved out). Returns the number of rows.
  std::int64_t each(std::string_view sql, const Params& params, const std::function<void(Row&)>& fn);
  // The same for a statement whose first column is text: `fn` gets each
  // row's text as a view of SQLite's buffer, valid during the call (a value
  // that is not text raises TypeError "SQL value is not text"). No row
  // object is built: for long scans.
  std::int64_t each_text(std::string_view sql, const Params& params, const std::function<void(std::string_view)>& fn);
  // The same for a statement whose first column is an integer: `fn` gets
  // each row's integer (a NULL as 0).
  std::int64_t each_int(std::string_view sql, const Params& params, const std::function<void(std::int64_t)>& fn);
  // The same for a statement whose first column is text and second an
  // integer.
  std::int64_t each_text_and_int(std::string_view sql, const Params& params,
                                 const std::function<void(std::string_view, std::int64_t)>& fn);
  // The same for a statement whose first `columns` columns are text: `fn`
  // gets an array of their views, valid during the call.
  std::int64_t each_texts(std::string_view sql, const Params& params, std::size_t columns,
                          const std::function<void(const std::string_view*)>& fn);
  // Commits an open transaction, then runs the statements of `script` one by
  // one in autocommit mode.
  void executescript(std::string_view script);
  // Runs the statements of `script` one by one inside whatever transaction
  // is open (none is begun or ended), for set-up that must be atomic.
  void execute_statements(std::string_view script);
  // "BEGIN IMMEDIATE" (takes the write lock now); an open transaction is
  // left as it is. On a file database it first takes the file's place in
  // the process's write queue (for at most the busy time-out); the rest of
  // it goes to the write lock, held by writers of other programs, which is
  // tried again every millisecond rather than with SQLite's growing sleeps,
  // so that the lock is taken between two of their transactions. The lock is
  // shared fairly with programs on SQLite's own busy handler: once every two
  // seconds of the wall clock, this store's writers leave it free for a
  // little longer than that handler's longest sleep after their last write,
  // unless a writer has already waited half a second for another program,
  // or another program has just held it that long (it had its turn).
  void begin_immediate();
  void commit();
  void rollback();
  // Closes the database; later calls raise SqliteProgrammingError "Cannot
  // operate on a closed database.". Closing twice does nothing.
  void close();

  // Wraps a database handle that another owner opened and will close (the
  // host's sqlite3 connection handed to a core function). The wrapper uses
  // the handle as is (its busy time-out included) and, when destroyed,
  // finalizes only its own statements. The owner must keep the handle open
  // while the wrapper lives.
  static Connection borrow(sqlite3* handle);

  bool is_open() const noexcept { return db_ != nullptr; }
  bool in_transaction() const;
  std::int64_t lastrowid() const noexcept { return lastrowid_; }
  std::int64_t rowcount() const noexcept { return rowcount_; }
  // The most host parameters one statement may bind on this connection.
  int variable_limit() const;
  // Milliseconds of the busy wait set at opening.
  int timeout_ms() const noexcept { return timeout_ms_; }
  sqlite3* handle() const noexcept { return db_; }
  // A number that no other connection opened or borrowed in this process
  // holds (a closed handle's address may come back for the next one).
  std::uint64_t serial() const noexcept { return serial_; }
  // SQLite's change counter of the main database on this connection
  // (SQLITE_FCNTL_DATA_VERSION): it moves with each commit of this
  // connection, and with each commit of another connection or process once
  // this one notices it, which it does when its next transaction begins.
  // Two equal readings on one connection mean the database did not change
  // in between.
  std::uint32_t change_counter() const;
  // Keeps the write-ahead log of this connection's file bounded, with every
  // other connection and every other program that writes the file. What the
  // bound reads is the file's own state, as SQLite reports it to any
  // connection (the log's length after each commit, the frames a checkpoint
  // found and copied), never what this process wrote. A commit that leaves
  // the log at `pages` pages or more asks the file's log copier (below), if
  // one is set, to copy the log into the database on a thread of its own,
  // while writes go on. The next writer of this process to take the write
  // queue finishes the checkpoint before its transaction begins:
  //   - once the copier has copied (a short passive checkpoint of what came
  //     since);
  //   - with no copier, as soon as the log passed `pages`;
  //   - whatever the copier did, once the log passed twice `pages`.
  // Once its own transaction has ended, it then runs a RESTART checkpoint,
  // which holds the write lock (so that no program's write comes between),
  // copies what is left and waits for readers of older frames to finish, at
  // most two seconds from the writer's look, so that the next write starts
  // the log over, whoever writes it. A checkpoint that SQLite refuses
  // because another program's runs is tried again within that time. The
  // restart waits only for a reader known to be young: the frames a
  // checkpoint cannot copy tell the reader's snapshot, and the log's lengths
  // seen over time (the same for every program of the file: after commits,
  // in checkpoints' answers, and in the log index while a writer waits for
  // the lock) tell when it began; a wait through which the log stayed at the
  // reader's snapshot (another program's restart waiting for it) tells that
  // it began before that wait. A reader that may be older than the wait (a transaction
  // held open for minutes) is not waited for: the log grows beneath it, no
  // write waits for it (so that a reader held open costs the file one
  // restart's wait at most, whichever program met it), and the copier (or,
  // without one, a writer, five times a second) looks whether the copy moved on;
  // once it did, the next writer starts the log over.
  // The log is therefore at most about twice `pages` plus what other
  // programs commit meanwhile, except beneath a reader held that long.
  // "pragma journal_size_limit" is set to `pages` pages, so that a log file
  // that grew past that shrinks back when it starts over. 0 turns the bound
  // off.
  void checkpoint_after_commits(int pages);
  // Sets `ask` as the log copier of this connection's file for as long as
  // the returned handle lives (its destruction waits for a call of `ask`
  // that runs, and none comes after it). `ask` is called on the committing
  // thread, outside any transaction, once a commit left the log past its
  // threshold; it must only hand the work on (and must not commit on that
  // thread). It runs checkpoint() somewhere. One copier per file: a second
  // one is kept only once the first goes.
  std::shared_ptr<void> keep_log_copied(std::function<void()> ask);
  // A passive checkpoint of the log: copies what no reader still needs,
  // never waits and never fails a writer (what it leaves, a later one takes).
  // True when it copied every frame.
  bool checkpoint() noexcept;
  // Whether this connection holds its file's place in the write queue.
  bool holds_write_queue() const noexcept;

 public:
  struct CachedStatement;  // a prepared statement kept for reuse (sqlite_db.cpp)

 private:
  CachedStatement* statement_for(std::string_view sql, bool& fresh);
  // Prepares (or reuses), binds and steps the statement, handing each row's
  // statement to `fn`; the rowcount and lastrowid follow. Returns the rows.
  std::int64_t step_rows(std::string_view sql, const Params& params, const std::function<void(sqlite3_stmt*)>& fn);
  void run_plain(const char* sql);  // one statement without parameters or rows
  void check_open() const;
  void finalize_all() noexcept;
  // The write queue of this connection's file: taken before a transaction
  // that writes begins, left once no transaction is open.
  void enter_write_queue();
  void leave_write_queue_if_done() noexcept;
  // After each statement: sets back a busy time-out the queue shortened and
  // leaves the queue once no transaction is open.
  void finish_statement() noexcept;
  static int note_checkpoint(void* state, sqlite3* db, const char* name, int pages);
  // With this connection in the write queue and no transaction begun:
  // checkpoints as checkpoint_after_commits() says, when the log is due.
  void bound_log() noexcept;
  // With this connection in the write queue and its transaction ended: the
  // RESTART checkpoint bound_log() found due.
  void restart_log() noexcept;
  // With this connection in the write queue, before it tries the write
  // lock: leaves the lock free a moment for other programs when their turn
  // has come (see sqlite_db.cpp, LockWait).
  void take_turn() noexcept;
  // On leaving the write queue: notes a turn window the transaction held the
  // lock through (see sqlite_db.cpp, LockWait).
  void note_covered_window(std::chrono::steady_clock::time_point released) noexcept;
  // With this connection in the write queue, before it tries the write
  // lock: while another connection holds the lock, lets go of this
  // connection's page cache and waits as the busy handler would (see
  // sqlite_db.cpp).
  void wait_out_held_lock() noexcept;
  // The database file whose log write lock a wait for it may look at (see
  // sqlite_db.cpp, poll_busy): none unless the log index is open.
  sqlite3_file* log_lock_file() noexcept;
  // Looks up the write queue of this connection's file (once).
  void resolve_write_queue();
  // The process-wide list of the open connections' files (see
  // sqlite_db.cpp): adds `conn`'s file, after SQLite opened it and before
  // anything locks it (in a forked child, a file it inherited connections
  // of is refused here, or has the locks SQLite counts taken first), and
  // drops it when the connection closes.
  static void note_open(Connection* conn);
  static void note_closed(Connection* conn) noexcept;

  Connection() = default;

  sqlite3* db_ = nullptr;
  std::uint64_t serial_ = 0;
  bool owned_ = true;
  // The process that opened the connection: any other (a forked child) is
  // refused its use, and its closing lets the handle go untouched.
  long opened_by_ = 0;
  // A write transaction is open and counted as SQLite work (fork_guard.hpp).
  bool writing_held_ = false;
  int timeout_ms_ = 5000;
  std::int64_t lastrowid_ = 0;
  std::int64_t rowcount_ = -1;
  // The place in the write queue and the checkpoint state; on the heap so
  // that SQLite's log hook keeps its address when the connection moves.
  struct WriteState;
  std::unique_ptr<WriteState> write_;
  // Prepared statements by text, most recently used first (128 kept, as the
  // host module keeps).
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::list<std::unique_ptr<CachedStatement>> lru_;
  std::unordered_map<std::string, std::list<std::unique_ptr<CachedStatement>>::iterator, TextHash, std::equal_to<>>
      cache_;
};

// How many connections of this process wait in the write queue of the
// database file at `path` (as sqlite3_db_filename names it), for watching
// the queue.
std::size_t writers_waiting(const std::string& path);

// True when the statement text begins (after blanks and comments) with
// INSERT, UPDATE, DELETE or REPLACE, case ignored: such statements begin the
// implicit transaction.
bool is_dml(std::string_view sql) noexcept;

// Raises the error class the host module raises for SQLite result code `rc`,
// with the message `message`.
[[noreturn]] void raise_error(int rc, const std::string& message);

// A small page cache on the connection for the length of a long scan, its
// own size restored after. A scan meets each page once: with the pool's
// large cache every page read takes a fresh buffer (memory the process has
// not touched yet), with a small one the buffers are reused while they are
// still in the processor's caches. Results do not depend on it.
class ScanCache {
 public:
  // Raises what the pragma raises.
  explicit ScanCache(Connection& db);
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;
  ~ScanCache();

 private:
  Connection& db_;
  std::int64_t saved_ = 0;
};

// Runs `write` in a write transaction of its own (begin_immediate):
// committed, or rolled back and the error raised again.
template <typename Write>
void in_write_transaction(Connection& db, Write&& write) {
  db.begin_immediate();
  try {
    write();
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
}

}  // namespace vesk::sqlite
