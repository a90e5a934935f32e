// What the process's state needs to survive fork().
//
// A forked child holds a copy of the parent's memory but only the thread
// that forked: a store, pool or connection the child inherited belongs to
// threads that are not there, and any lock one of them held at the fork
// stays held for ever. The child must open a store of its own, and what
// that store shares with the parent's (process-wide maps, their mutexes,
// SQLite's own per-file state) must be found as if no parent thread had
// been in it.
//
// Four parts:
// - The owner check: every entry of a store, pool, connection or vector
//   index opened in another process throws one RuntimeError at once, before
//   it takes any lock (foreign_process_error).
// - Mutexes re-created in the child (renew_in_child): a process-wide mutex
//   that a parent thread may have held at the fork is made anew, the old
//   one left as it was (never unlocked nor destroyed).
// - The SQLite activity gate: every call into SQLite of a Connection, and
//   every write transaction it holds open, counts as activity; so does the
//   JIT compile and the freeing of a compiled pattern (they hold the JIT
//   allocator's process-wide lock). Before a fork (pthread_atfork's prepare
//   step) the forking thread stops new activity and waits, at most
//   kForkWait, for what runs to end, so that no SQLite mutex or file lock
//   of this process is held at the fork. The child never calls SQLite on a
//   connection it inherited (SQLite's rule: a connection does not cross a
//   fork; closing one would roll back, and so change, what the parent's
//   connection of the same file still uses): they are left as they are, their
//   memory kept for good (see sqlite_db.cpp). A thread that runs SQLite work
//   already never waits at the gate (its work must be able to finish), and
//   the wait is bounded, so a fork never hangs on it: past the bound the
//   child is told the parent was not quiet. SQLite's process-wide state (its
//   mutexes, its table of files and their locks) may then be held for ever
//   by a thread that is not there, so every connection the child opens is
//   refused at once (check_sqlite_usable) rather than left to wait for a
//   lock nobody holds. The forking thread's own work (a fork from inside a
//   write transaction) leaves SQLite's process-wide state free, but the
//   files the parent had open are refused in the child
//   (forked_inside_own_work).
// - What is made once is made at import (make_at_import): a function-local
//   static, a compiled pattern, a library's one-time set-up that a thread
//   made first would be half-made in a child forked meanwhile, its guard
//   held for ever. Each is registered where it is defined and made by
//   make_registered_now, which the module's initialisation calls before any
//   thread of the caller can reach it.
#pragma once

#include <mutex>
#include <string>

namespace vesk::fork {

// The calling process's id, kept current in a forked child.
long this_process() noexcept;

// "SQLiteStore was opened in process <opened_by> and cannot be used in
// process <now>: open the store again in this process".
std::string foreign_process_message(long opened_by);
// Throws vesk::py::RuntimeError with that message unless `opened_by` is the
// calling process.
void check_process(long opened_by);
inline bool foreign(long opened_by) noexcept { return opened_by != this_process(); }

// Has `mu` (a mutex that lives as long as the process) made anew in a forked
// child. Returns true, so that it can initialise a namespace-scope constant
// next to the mutex.
bool renew_in_child(std::mutex& mu) noexcept;
// Has `fn` run in a forked child right after the fork, before anything else
// of this module runs there. At most a few dozen handlers.
bool on_child(void (*fn)()) noexcept;

// Counts the calling thread's SQLite (or pattern JIT) work while it lives.
class Activity {
 public:
  Activity();
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
};
// The same count, held and released by hand (a write transaction that spans
// several calls). Each hold is released once.
void hold_activity();
void release_activity() noexcept;

// In a forked child: whether the parent was quiet at the fork (no SQLite work
// of a thread other than the forking one running, no write transaction of
// theirs open), so that what the parent's threads left (the list of its
// connections' files, say) is whole and may be read. True in a process that
// was never forked, and in a parent after its fork.
bool parent_was_quiet() noexcept;

// In a forked child: whether the thread that forked had SQLite work of its
// own open at the fork (a write transaction it holds, a call it made from
// inside one), which the fork cannot wait for. The files its connections
// had open are then refused in the child (see sqlite_db.cpp).
bool forked_inside_own_work() noexcept;

// Whether this process may call into SQLite: false in a child forked while
// a thread of its parent (or of an ancestor) was in SQLite work past the
// gate's bound.
bool sqlite_usable() noexcept;
// Throws vesk::py::RuntimeError naming the process it was forked from and
// the remedy (the spawn or forkserver start method, or forking before the
// writing threads start) unless sqlite_usable().
void check_sqlite_usable();
// The text of that refusal, for a child forked from process `forked_from`.
std::string sqlite_refusal_message(long forked_from);
// The refusal of a store at `path` that process `forked_from` closed after
// it forked this one (its log index was removed since: what this process
// inherited of the file is out of date).
std::string closed_after_fork_message(const std::string& path, long forked_from);

// Has `fn` run once by make_registered_now. Returns true, so that it can
// initialise a namespace-scope constant next to what `fn` makes. Meant for
// static initialisation (one thread); at most a few hundred.
bool make_at_import(void (*fn)()) noexcept;
// make_at_import for an accessor of a function-local static: calls it and
// drops what it returns.
template <auto Accessor>
bool make_at_import() noexcept {
  return make_at_import(+[] { (void)Accessor(); });
}
// Runs every registered maker, in the order of registration, and registers
// the fork handlers. The first error a maker raises passes, the rest are
// not run. Later calls do nothing. Called by the module's initialisation.
void make_registered_now();

}  // namespace vesk::fork
