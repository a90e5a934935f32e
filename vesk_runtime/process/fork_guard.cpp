// The owner check, the mutexes made anew in a forked child, the SQLite
// activity gate and what is made at import (see fork_guard.hpp).
#include "vesk_runtime/process/fork_guard.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <vector>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::fork {

namespace {

// The longest a fork waits for the SQLite work that runs to end.
constexpr std::chrono::milliseconds kForkWait{2000};

std::atomic<long> g_pid{0};

// Mutexes and handlers for the child: fixed tables, filled at static
// initialisation or on first use, read only by the child handler.
constexpr std::size_t kSlots = 64;
std::array<std::atomic<std::mutex*>, kSlots> g_renewed{};
std::atomic<std::size_t> g_renewed_n{0};
std::array<std::atomic<void (*)()>, kSlots> g_handlers{};
std::atomic<std::size_t> g_handlers_n{0};

// The gate. Its mutex and condition are on the heap so that the child can
// make new ones: the forking thread holds the parent's mutex through the
// fork, and a waiter of the parent may be counted in the condition.
std::atomic<int> g_active{0};
std::atomic<bool> g_forking{false};
std::mutex* g_gate_mu = nullptr;
std::condition_variable* g_gate_cv = nullptr;
bool g_quiet = true;  // written by the forking thread before the fork
// In a child: the thread that forked had SQLite work of its own open (a
// write transaction, say), which the fork could not wait for.
bool g_own_work_at_fork = false;
// A child of a parent that was not quiet (or of such a child).
std::atomic<bool> g_sqlite_unusable{false};
std::atomic<long> g_unusable_since{0};  // the process whose thread was writing
thread_local int t_active = 0;

// The makers of make_at_import, registered during static initialisation.
std::vector<void (*)()>& makers() {
  static auto* list = new std::vector<void (*)()>();
  return *list;
}
bool g_made = false;

void prepare() {
  std::unique_lock<std::mutex> lock(*g_gate_mu);
  g_forking.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kForkWait;
  // The forking thread's own work (a fork from inside a transaction) can
  // not end before the fork: only the other threads' is waited for.
  g_gate_cv->wait_until(lock, deadline, [] { return g_active.load() <= t_active; });
  g_quiet = g_active.load() <= t_active;
  lock.release();  // held through the fork; the parent's handler unlocks it
}

void parent() {
  g_quiet = true;  // what the parent keeps is its own
  g_forking.store(false);
  g_gate_cv->notify_all();
  g_gate_mu->unlock();
}

void child() {
  g_pid.store(static_cast<long>(::getpid()));
  g_own_work_at_fork = t_active > 0;
  if (!g_quiet && !g_sqlite_unusable.load()) {
    g_unusable_since.store(static_cast<long>(::getppid()));
    g_sqlite_unusable.store(true);
  }
  // The parent's gate is left as it was: held by this thread, perhaps with
  // waiters counted in its condition.
  g_gate_mu = new std::mutex();
  g_gate_cv = new std::condition_variable();
  g_active.store(t_active);
  g_forking.store(false);
  const std::size_t renewed = std::min(g_renewed_n.load(), kSlots);
  for (std::size_t i = 0; i < renewed; ++i) {
    if (std::mutex* mu = g_renewed[i].load()) new (mu) std::mutex();
  }
  const std::size_t handlers = std::min(g_handlers_n.load(), kSlots);
  for (std::size_t i = 0; i < handlers; ++i) {
    if (void (*fn)() = g_handlers[i].load()) fn();
  }
}

void ensure_registered() {
  static const bool registered = [] {
    g_gate_mu = new std::mutex();
    g_gate_cv = new std::condition_variable();
    ::pthread_atfork(&prepare, &parent, &child);
    return true;
  }();
  (void)registered;
}

}  // namespace

long this_process() noexcept {
  long pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    ensure_registered();
    pid = static_cast<long>(::getpid());
    g_pid.store(pid);
  }
  return pid;
}

std::string foreign_process_message(long opened_by) {
  return "SQLiteStore was opened in process " + std::to_string(opened_by) + " and cannot be used in process " +
         std::to_string(this_process()) + ": open the store again in this process";
}

void check_process(long opened_by) {
  if (foreign(opened_by)) throw py::RuntimeError(foreign_process_message(opened_by));
}

bool renew_in_child(std::mutex& mu) noexcept {
  ensure_registered();
  const std::size_t i = g_renewed_n.fetch_add(1);
  if (i < kSlots) g_renewed[i].store(&mu);
  return true;
}

bool on_child(void (*fn)()) noexcept {
  ensure_registered();
  const std::size_t i = g_handlers_n.fetch_add(1);
  if (i < kSlots) g_handlers[i].store(fn);
  return true;
}

void hold_activity() {
  ensure_registered();
  if (t_active++ > 0) {
    g_active.fetch_add(1);
    return;
  }
  for (;;) {
    g_active.fetch_add(1);
    if (!g_forking.load()) return;
    // A fork is being prepared: step back and wait until it is done.
    g_active.fetch_sub(1);
    std::unique_lock<std::mutex> lock(*g_gate_mu);
    g_gate_cv->notify_all();
    g_gate_cv->wait(lock, [] { return !g_forking.load(); });
  }
}

void release_activity() noexcept {
  if (t_active > 0) --t_active;
  g_active.fetch_sub(1);
  if (g_forking.load()) {
    std::lock_guard<std::mutex> lock(*g_gate_mu);
    g_gate_cv->notify_all();
  }
}

Activity::Activity() { hold_activity(); }
Activity::~Activity() { release_activity(); }

bool parent_was_quiet() noexcept { return g_quiet; }

bool forked_inside_own_work() noexcept { return g_own_work_at_fork; }

bool sqlite_usable() noexcept { return !g_sqlite_unusable.load(); }

std::string sqlite_refusal_message(long forked_from) {
  return "SQLite cannot be used in process " + std::to_string(this_process()) + ": it was forked from process " +
         std::to_string(forked_from) +
         " while a thread there was writing, and the locks that thread held stay held here; start child processes "
         "with the spawn or forkserver start method, or fork before the threads that write start";
}

std::string closed_after_fork_message(const std::string& path, long forked_from) {
  return "SQLite cannot open " + path + " in process " + std::to_string(this_process()) +
         ": the store was closed in process " + std::to_string(forked_from) +
         " after this process was forked from it, so what this process inherited of the store is out of date; open "
         "the store in the child while the parent still has it open, or start child processes with the spawn or "
         "forkserver start method";
}

void check_sqlite_usable() {
  if (sqlite_usable()) return;
  throw py::RuntimeError(sqlite_refusal_message(g_unusable_since.load()));
}

bool make_at_import(void (*fn)()) noexcept {
  try {
    makers().push_back(fn);
  } catch (...) {
    // Out of memory during static initialisation: the static is made on
    // first use instead.
  }
  return true;
}

void make_registered_now() {
  ensure_registered();
  if (g_made) return;
  for (void (*fn)() : makers()) fn();
  g_made = true;
}

}  // namespace vesk::fork
