// A process forked while another of its parent's threads holds a write open:
// the child is refused SQLite at once, with the remedy, in every connection it
// opens (and so is a child it forks in turn), while the parent keeps its own
// use of SQLite; a child of a quiet parent opens and writes a store of its own.
// Whatever the parent was doing at the fork (a write of the forking thread's
// own with pages spilled into the log, another thread's write, nothing), the
// child calls no SQLite on what it inherited, even as it lets go of it and
// exits, and the parent's file stays whole with every row; a child's own
// connection of the parent's file outlives the parent's last close.
// Once the makers registered at import ran, the fact validators, a memory
// round (remember, recall, context) and every family of entries (both
// editions' routes in-process, graph pages and searches by cursor, node and
// episode details, workspace, benchmarks, compression, surfaces, the MCP
// line handler, a reasoning session) make no function-local static on first
// use; every guarded static of the core is made by then, whether or not a
// case reaches it; and a child forked while threads run the validators for
// the first time reads the same verdicts at once.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/chat/chat_fixture.hpp"
#include "tests/cpp/process/unmade_statics.hpp"
#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/grounded_facts/multi_speaker_facts.hpp"
#include "vesk_runtime/grounded_facts/sentence_grounded_facts.hpp"
#include "vesk_runtime/holographic/surface.hpp"
#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/public_api.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/sdk/facade.hpp"
#include "vesk_runtime/sdk/reasoned_retrieval.hpp"
#include "vesk_runtime/sdk/session.hpp"
#include "vesk_runtime/server/full_app.hpp"
#include "vesk_runtime/server/http.hpp"
#include "vesk_runtime/server/mcp.hpp"
#include "vesk_runtime/server/memory_api.hpp"
#include "vesk_runtime/server/selfhost.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::sqlite::Connection;

constexpr const char* kRemedy = "start child processes with the spawn or forkserver start method";

struct Folder {
  fs::path dir = vesk::testing::make_temp_dir("vesk-fork-guard");
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string file(const std::string& name) const { return (dir / name).string(); }
};

// In a forked child: 0 when opening `path` is refused with the words for a
// fork while a thread of process `writing` (by default the parent) was
// writing, 1 when it opens, 2 on any other error.
int refused_in_child(const std::string& path, long writing = ::getppid()) {
  const std::string expected = "SQLite cannot be used in process " + std::to_string(::getpid()) +
                               ": it was forked from process " + std::to_string(writing) +
                               " while a thread there was writing, and the locks that thread held stay held here; "
                               "start child processes with the spawn or forkserver start method, or fork before the "
                               "threads that write start";
  try {
    Connection c(path);
    return 1;
  } catch (const vesk::py::RuntimeError& e) {
    if (e.what() == expected) return 0;
    std::fprintf(stderr, "the child: %s\n", e.what());
    return 2;
  } catch (...) {
    return 2;
  }
}

// The exit code of a forked child that runs `body`, after an alarm that
// ends one that hangs.
int run_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int child_of_a_writing_parent(const Folder& folder) {
  for (const char* name : {"parent.db", "own.db"}) {
    if (const int code = refused_in_child(folder.file(name)); code != 0) return 10 + code;
  }
  // A child of this child is refused too, naming the process where the
  // thread was writing: the locks are still held.
  const long writing = ::getppid();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(refused_in_child(folder.file("grandchild.db"), writing));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 20;
  return WEXITSTATUS(status) == 0 ? 0 : 20 + WEXITSTATUS(status);
}

int child_of_a_quiet_parent(const Folder& folder) {
  try {
    for (const char* name : {"parent.db", "own.db"}) {
      Connection c(folder.file(name));
      c.execute("create table if not exists notes(text)");
      c.execute("insert into notes values ('from the child')");
      c.commit();
      if (c.execute("select count(*) from notes where text = 'from the child'").rows.at(0)[0].as_int() != 1) return 2;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the child: %s\n", e.what());
    return 1;
  }
}

TEST(ForkGuard, AChildForkedDuringALongWriteIsRefusedSQLiteAtOnceWithTheRemedy) {
  Folder folder;
  Connection parent(folder.file("parent.db"));
  parent.execute("create table notes(text)");
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    Connection c(folder.file("parent.db"));
    c.begin_immediate();
    c.execute("insert into notes values ('held open')");
    writing = true;
    // Longer than a fork waits for the work that runs to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    c.commit();
  });
  while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int code = run_child([&] { return child_of_a_writing_parent(folder); });
  writer.join();
  EXPECT_EQ(code, 0);
  // The parent's own use of SQLite is untouched by the fork.
  EXPECT_TRUE(vesk::fork::sqlite_usable());
  Connection again(folder.file("parent.db"));
  EXPECT_EQ(again.execute("select count(*) from notes").rows.at(0)[0].as_int(), 1);
}

TEST(ForkGuard, AChildOfAQuietParentWritesItsOwnStores) {
  Folder folder;
  Connection parent(folder.file("parent.db"));
  parent.execute("create table notes(text)");
  parent.execute("insert into notes values ('from the parent')");
  parent.commit();
  EXPECT_EQ(run_child([&] { return child_of_a_quiet_parent(folder); }), 0);
  EXPECT_EQ(parent.execute("select count(*) from notes").rows.at(0)[0].as_int(), 2);
}

// ---- the parent's store after a fork -----------------------------------------
//
// A child never calls SQLite on a connection it inherited, whatever the
// parent's threads were doing: closing one that is inside a write rolls it
// back, and in WAL mode that clears entries of the shared log index that the
// parent still uses (the parent's next commit then leaves pages of its
// transaction unreadable).

constexpr int kSpilledRows = 3000;

// A connection in WAL mode with a page cache so small that a transaction's
// pages spill into the log before it commits.
Connection spilling_connection(const std::string& path) {
  Connection c(path);
  c.execute("pragma journal_mode=WAL");
  c.execute("pragma cache_size=20");
  c.execute("create table if not exists rows(id integer primary key, body text)");
  return c;
}

void insert_rows(Connection& c, int first, int n) {
  const std::string body(3000, 'x');
  for (int i = first; i < first + n; ++i) c.execute("insert into rows values (?, ?)", {i, body + std::to_string(i)});
}

// What a fresh connection finds in the file: "ok <rows>", or what failed.
std::string soundness(const std::string& path) {
  try {
    Connection fresh(path);
    const std::string check = fresh.execute("pragma integrity_check").rows.at(0)[0].as_text();
    if (check != "ok") return check.substr(0, 120);
    return "ok " + std::to_string(fresh.execute("select count(*) from rows").rows.at(0)[0].as_int());
  } catch (const std::exception& e) {
    return e.what();
  }
}

// What this process's descriptors name, one entry each.
std::vector<std::string> open_descriptors() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec) out.push_back(target.string());
  }
  return out;
}

// How many descriptors this process has open, asked of each number below
// the limit (so without /proc too).
std::size_t descriptor_count() {
  struct rlimit limit {};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  std::size_t n = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) n += ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
  return n;
}

// In a forked child: writes and reads a store of its own on `path`; 0 when
// that worked, 3 when refused with the remedy, else 1 or 2.
int own_store(const std::string& path) {
  try {
    Connection c(path);
    c.execute("create table if not exists notes(text)");
    c.execute("insert into notes values ('from the child')");
    c.commit();
    return c.execute("select count(*) from notes where text = 'from the child'").rows.at(0)[0].as_int() >= 1 ? 0 : 2;
  } catch (const vesk::py::RuntimeError& e) {
    return std::string(e.what()).find(kRemedy) != std::string::npos ? 3 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the child: %s\n", e.what());
    return 1;
  }
}

// A forked child that runs `body` and ends through exit(), so that what the
// child holds is destroyed and the static destructors and exit handlers run.
int run_child_to_exit(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    std::exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

struct ChildCase {
  const char* name;
  // What the child does; its exit code.
  std::function<int(const Folder&)> body;
  int expected;
};

TEST(ForkLeavesTheParentsStoreWhole, AForkInsideTheForkingThreadsOwnWriteWithSpilledPages) {
  const std::vector<ChildCase> cases = {
      {"the child opens nothing", [](const Folder&) { return 0; }, 0},
      {"the child opens a store of its own", [](const Folder& f) { return own_store(f.file("own.db")); }, 0},
      // Its file's connections in SQLite's table count the parent's write
      // lock: refused at once.
      {"the child opens the parent's file", [](const Folder& f) { return own_store(f.file("parent.db")); }, 3},
  };
  for (const ChildCase& child : cases) {
    SCOPED_TRACE(child.name);
    Folder folder;
    const std::string path = folder.file("parent.db");
    {
      Connection parent = spilling_connection(path);
      parent.begin_immediate();
      insert_rows(parent, 0, kSpilledRows);
      const int code = run_child_to_exit([&] { return child.body(folder); });
      EXPECT_EQ(code, child.expected);
      insert_rows(parent, kSpilledRows, 100);
      parent.commit();
    }
    EXPECT_EQ(soundness(path), "ok " + std::to_string(kSpilledRows + 100));
  }
}

TEST(ForkLeavesTheParentsStoreWhole, AForkWhileAnotherThreadWritesAndAQuietFork) {
  for (const bool writing : {true, false}) {
    SCOPED_TRACE(writing ? "another thread writes" : "quiet");
    Folder folder;
    const std::string path = folder.file("parent.db");
    Connection idle = spilling_connection(path);  // a connection of the parent's that rests
    insert_rows(idle, 0, 10);
    idle.commit();
    std::atomic<bool> spilled{false};
    std::atomic<bool> forked{false};
    std::thread writer;
    if (writing) {
      writer = std::thread([&] {
        Connection c = spilling_connection(path);
        c.begin_immediate();
        insert_rows(c, 10, kSpilledRows);
        spilled = true;
        // Past the fork's wait for the work that runs.
        while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        insert_rows(c, 10 + kSpilledRows, 100);
        c.commit();
      });
      while (!spilled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int code = run_child_to_exit([&] {
      const int own = own_store(folder.file("own.db"));
      const int parents = own_store(path);
      return own * 10 + parents;
    });
    forked = true;
    if (writer.joinable()) writer.join();
    // A child of a writing parent is refused SQLite; a quiet parent's child
    // writes its own file and the parent's.
    EXPECT_EQ(code, writing ? 33 : 0);
    insert_rows(idle, 100000, 100);
    idle.commit();
    EXPECT_EQ(soundness(path), "ok " + std::to_string(10 + (writing ? kSpilledRows + 100 : 0) + 100));
    if (!writing) {
      EXPECT_EQ(idle.execute("select count(*) from notes where text = 'from the child'").rows.at(0)[0].as_int(), 1);
    }
  }
}

// The parent's last connection of the file is one of this module's, or one a
// host opened on the same SQLite library (as the host's own sqlite3 module
// does), which this module does not know of; the parent reads through it.
struct ParentsHandle {
  std::unique_ptr<Connection> connection;
  sqlite3* host = nullptr;
  // Makes the store on `path` (ten rows, in WAL mode) and opens it.
  ParentsHandle(const std::string& path, bool host_handle) {
    {
      Connection made = spilling_connection(path);
      insert_rows(made, 0, 10);
      made.commit();
    }
    if (host_handle) {
      EXPECT_EQ(sqlite3_open(path.c_str(), &host), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(host, "select count(*) from rows", nullptr, nullptr, nullptr), SQLITE_OK);
    } else {
      connection = std::make_unique<Connection>(path);
      connection->execute("select count(*) from rows");
    }
  }
  ~ParentsHandle() { close(); }
  void close() {
    connection.reset();
    if (host) sqlite3_close(host);
    host = nullptr;
  }
};

// SQLite's table of the file's locks in a quiet parent's child counts the
// parent's connections: a connection the child opens on the file holds, for
// its process, the locks that table says it holds. Without them the parent,
// closing its last connection, would copy the log back and remove it while
// the child writes to it, and the child's commits would be lost.
void child_outlives_the_parents_last_close(bool host_handle) {
  SCOPED_TRACE(host_handle ? "a host's handle" : "a Connection");
  Folder folder;
  const std::string path = folder.file("parent.db");
  ParentsHandle parent(path, host_handle);
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    int code = 0;
    try {
      Connection own(path);
      own.execute("select count(*) from rows");
      char byte = 'o';
      (void)!::write(to_parent[1], &byte, 1);
      (void)!::read(to_child[0], &byte, 1);  // the parent closed its connection
      insert_rows(own, 10, 5);
      own.commit();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the child: %s\n", e.what());
      code = 1;
    }
    std::exit(code);
  }
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  parent.close();  // the parent's last connection of the file
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(soundness(path), "ok 15");
}

TEST(ForkLeavesTheParentsStoreWhole, AChildsOwnConnectionOfTheParentsFileOutlivesTheParentsLastClose) {
  for (const bool host_handle : {false, true}) child_outlives_the_parents_last_close(host_handle);
}

// The parent's last connection of the file closed between the fork and the
// child's first own connection of it: the log and its index were removed,
// and the index that SQLite's table in the child maps is no longer the
// file's. The child is refused at once, told that the store was closed in
// the parent after the fork and what helps (no thread was writing). Later
// tries are refused the same way, and keep no more descriptors than the
// first (SQLite keeps one of the file it counts inherited locks of).
void child_refused_a_removed_log_index(bool host_handle) {
  SCOPED_TRACE(host_handle ? "a host's handle" : "a Connection");
  Folder folder;
  const std::string path = folder.file("parent.db");
  ParentsHandle parent(path, host_handle);
  int to_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    char byte = 0;
    (void)!::read(to_child[0], &byte, 1);  // the parent closed its connection
    const std::string expected =
        "SQLite cannot open " + path + " in process " + std::to_string(::getpid()) +
        ": the store was closed in process " + std::to_string(::getppid()) +
        " after this process was forked from it, so what this process inherited of the store is out of date; open "
        "the store in the child while the parent still has it open, or start child processes with the spawn or "
        "forkserver start method";
    std::size_t after_first = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto started = std::chrono::steady_clock::now();
      try {
        Connection c(path);
        std::exit(1);
      } catch (const vesk::py::RuntimeError& e) {
        if (e.what() != expected) {
          std::fprintf(stderr, "the child: %s\n", e.what());
          std::exit(2);
        }
      }
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(2)) std::exit(4);
      if (attempt == 0) after_first = descriptor_count();
    }
    if (descriptor_count() > after_first) std::exit(5);
    std::exit(3);
  }
  parent.close();
  ASSERT_FALSE(fs::exists(path + "-shm"));
  char byte = 'c';
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(to_child[0]);
  ::close(to_child[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(soundness(path), "ok 10");
}

TEST(ForkLeavesTheParentsStoreWhole, AChildWhoseInheritedLogIndexWasRemovedIsRefusedTheFile) {
  for (const bool host_handle : {false, true}) child_refused_a_removed_log_index(host_handle);
}

// Both again in a process that sees no /proc (a mount namespace of its own,
// with an empty file system over /proc): which files the child inherited,
// and which of them was a file's log index, are found without it.
TEST(ForkLeavesTheParentsStoreWhole, WithoutProcAChildStillKnowsTheFilesItInherited) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || fs::exists("/proc/self/fd")) {
      std::_Exit(77);
    }
    for (const bool host_handle : {false, true}) {
      child_outlives_the_parents_last_close(host_handle);
      child_refused_a_removed_log_index(host_handle);
    }
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failures are printed above";
}

// A child that opens and closes stores its parent did not have open at the
// fork ends with the descriptors it started with, however many it opens and
// however often, and none names a store it removed; one that opens its
// parent's open store again and again keeps one set for it (the locks that
// make up for SQLite's inherited counts, and what SQLite keeps of the file
// while they stand), the same after the tenth opening as after the first.
TEST(ForkLeavesTheParentsStoreWhole, AChildKeepsNoDescriptorOfAStoreItsParentDidNotHaveOpen) {
  Folder folder;
  constexpr int kStores = 40;
  for (int i = 0; i < kStores; ++i) {
    Connection made = spilling_connection(folder.file("store" + std::to_string(i) + ".db"));
    insert_rows(made, 0, 3);
    made.commit();
  }
  Connection parent = spilling_connection(folder.file("parent.db"));
  insert_rows(parent, 0, 3);
  parent.commit();
  const int code = run_child_to_exit([&] {
    try {
      const std::size_t start = open_descriptors().size();
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kStores; ++i) {
          Connection c(folder.file("store" + std::to_string(i) + ".db"));
          insert_rows(c, 100 + round, 1);
          c.commit();
        }
      }
      fs::remove(folder.file("store0.db"));
      const std::vector<std::string> after = open_descriptors();
      for (const std::string& name : after) {
        if (name.find("store") != std::string::npos) {
          std::fprintf(stderr, "the child keeps %s\n", name.c_str());
          return 1;
        }
      }
      if (after.size() != start) return 2;
      std::size_t after_first = 0;
      for (int n = 0; n < 10; ++n) {
        Connection c(folder.file("parent.db"));
        insert_rows(c, 1000 + n, 1);
        c.commit();
        if (n == 0) after_first = open_descriptors().size();
      }
      if (open_descriptors().size() > after_first) return 3;
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the child: %s\n", e.what());
      return 4;
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(soundness(folder.file("parent.db")), "ok 13");
}

}  // namespace

// ---- what is made once is made at import -------------------------------------
//
// Every function-local static of this program counts the first time a thread
// starts to make it: the program's own __cxa_guard_acquire stands before the
// C++ library's and passes each call on. A static still unmade after the
// makers ran is one a forked child may find half-made for ever.

namespace {

using GuardAcquire = int (*)(__cxxabiv1::__guard*);
std::atomic<GuardAcquire> g_guard_acquire{nullptr};
constexpr int kMaxStarted = 256;
// While set, the guards of the statics any thread starts to make are kept.
std::atomic<bool> g_watching{false};
std::atomic<int> g_started{0};
std::atomic<const void*> g_guards[kMaxStarted];

}  // namespace

extern "C" int __cxa_guard_acquire(__cxxabiv1::__guard* guard) {
  GuardAcquire acquire = g_guard_acquire.load();
  if (acquire == nullptr) {
    acquire = reinterpret_cast<GuardAcquire>(::dlsym(RTLD_NEXT, "__cxa_guard_acquire"));
    g_guard_acquire.store(acquire);
  }
  const int to_make = acquire(guard);
  if (to_make != 0 && g_watching.load()) {
    const int k = g_started.fetch_add(1);
    if (k < kMaxStarted) g_guards[k].store(guard);
  }
  return to_make;
}

namespace {

namespace msf = vesk::multi_speaker_facts;
namespace pa = vesk::public_api;
namespace sgf = vesk::sentence_grounded_facts;

// The statics that `work` started to make, those of this program only (the
// C++ library's own are not ours to make), each named by its guard.
std::vector<std::string> statics_made_by(const std::function<void()>& work) {
  g_started = 0;
  g_watching = true;
  work();
  g_watching = false;
  Dl_info self{};
  ::dladdr(reinterpret_cast<const void*>(&statics_made_by), &self);
  std::vector<std::string> out;
  const int started = g_started.load();
  for (int k = 0; k < std::min(started, kMaxStarted); ++k) {
    Dl_info info{};
    const void* guard = g_guards[k].load();
    if (::dladdr(guard, &info) == 0 || info.dli_fbase != self.dli_fbase) continue;
    const std::string name = vesk::testing::guard_name(guard);
    // The test's own loopback servers and framework are not the module's.
    if (name.rfind("guard variable for httplib::", 0) == 0 || name.rfind("guard variable for testing::", 0) == 0) continue;
    out.push_back(name.empty() ? "an unnamed guard" : name);
  }
  if (started > kMaxStarted) out.push_back("and " + std::to_string(started - kMaxStarted) + " more");
  for (const std::string& m : out) std::fprintf(stderr, "made on first use: %s\n", m.c_str());
  return out;
}

struct FactCase {
  const char* speaker;
  const char* source;
  const char* fact;
};

// Facts proposed from chat turns that reach the clause reader's words of
// every kind: contractions, subjects beside the speaker, frames of time and
// condition, hearsay, amounts and signs, the other voice, named people.
constexpr FactCase kFactCases[] = {
    {"Ann", "I'll phone Greta.", "Ann will phone Greta."},
    {"Ann", "I\u2019m an architect.", "Ann is an architect."},
    {"Ann", "Rita and I run a bakery.", "Ann and Rita run a bakery."},
    {"Ann", "My aunt and I run a kiosk.", "Ann and her aunt run a kiosk."},
    {"Ann", "I'd spoken to Hugo.", "Ann would speak to Hugo."},
    {"Ann", "Last winter, I learned to knit.", "Ann learned to knit last winter."},
    {"Ann", "I'm about to visit Lisbon.", "Ann visits Lisbon."},
    {"Ann", "I seldom wear hats.", "Ann wears hats."},
    {"Ann", "I was told I won the raffle.", "Ann won the raffle."},
    {"Ann", "If I can, I'll retire early.", "Ann will retire early."},
    {"Ann", "I left Madrid for Seville.", "Ann left Seville for Madrid."},
    {"Ann", "I'll buy a tent once I get paid.", "Ann will buy a tent."},
    {"Ann", "I jog every second day.", "Ann jogs every day."},
    {"Ann", "In 2019 I moved to Leeds.", "Ann moved to Leeds in 2019."},
    {"Ann", "In theory I finish on Friday.", "Ann finishes on Friday."},
    {"Ann", "At work, I handle the payroll.", "Ann handles the payroll."},
    {"Ann", "I am 200 euros overdrawn.", "Ann is 200 euros."},
    {"Ann", "I made a loss of 300 euros.", "Ann made 300 euros."},
    {"Ann", "Sadly, my dog died on Mondays, mostly in the evenings.", "Ann's dog died."},
    {"Ann", "Apparently Bob hired me after the storm passed.", "Ann was hired by Bob."},
    {"Ann", "I don't eat meat, and I rarely drink wine.", "Ann eats meat."},
    {"Ann", "I speak basic Portuguese and a few words of Dutch.", "Ann speaks Portuguese."},
    {"Rose", "I rose at six.", "Rose rose at six."},
    {"O\u2019Hara", "I sell kites at $5 each.", "O'Hara sells kites."},
    {"Ida", "Leontine came over. She adopted a puppy.", "Leontine adopted a puppy."},
};

// Both validators' verdicts on every case, one line each.
std::string validator_verdicts() {
  std::string out;
  const auto add = [&out](const sgf::FactVerdict& v) {
    out += v.first ? v.first->fact + " @" + std::to_string(v.first->evidence_start) : "refused " + v.second.value_or("?");
    out += "\n";
  };
  for (const FactCase& c : kFactCases) {
    for (long long index : {0, 1}) {
      vesk::py::Value item = vesk::py::Value::object();
      item["fact"] = std::string(c.fact);
      item["evidence_sentence_index"] = index;
      add(sgf::validate_sentence_grounded_fact_with_reason(item, c.speaker, c.source));
      for (const char* scope : {"sentence", "turn"}) {
        add(msf::validate_multi_speaker_fact_with_reason(item, c.speaker, c.source, scope));
      }
    }
    out += sgf::sentence_fact_is_safe(c.fact, c.source, c.speaker) ? "safe\n" : "unsafe\n";
  }
  return out;
}

// Each case runs in a forked child, so that the test process itself never
// reads a fact nor opens a runtime, and nothing is made there before the
// makers run.
int nothing_made_after_the_makers() {
  vesk::fork::make_registered_now();
  std::string verdicts;
  const std::vector<std::string> made = statics_made_by([&] { verdicts = validator_verdicts(); });
  // The verdicts of two known refusals: the validators read the cases.
  if (verdicts.find("refused number_dropped") == std::string::npos ||
      verdicts.find("refused negation_dropped") == std::string::npos) {
    std::fprintf(stderr, "unexpected verdicts:\n%s", verdicts.c_str());
    return 2;
  }
  return made.empty() ? 0 : 1;
}

TEST(ForkMadeAtImport, TheFactValidatorsMakeNoStaticOnFirstUseOnceTheMakersRan) {
  EXPECT_EQ(run_child(&nothing_made_after_the_makers), 0);
}

// A child forked while the parent's threads run both validators for the
// first time reads the same verdicts, at once: none of the statics those
// threads use is half-made at the fork.
int children_of_validating_threads() {
  vesk::fork::make_registered_now();
  std::atomic<bool> stop{false};
  std::vector<std::string> first(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < first.size(); ++t) {
    threads.emplace_back([&, t] {
      first[t] = validator_verdicts();
      while (!stop) (void)validator_verdicts();
    });
  }
  // Children forked one after another while the threads make their first
  // verdicts, each left to answer while the next is forked.
  constexpr int kChildren = 12;
  pid_t pids[kChildren];
  int readers[kChildren];
  for (int k = 0; k < kChildren; ++k) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return 3;
    pids[k] = ::fork();
    if (pids[k] == 0) {
      ::close(pipe_ends[0]);
      ::alarm(10);  // a child that hangs on a half-made static ends here
      const std::string verdicts = validator_verdicts();
      const bool written = ::write(pipe_ends[1], verdicts.data(), verdicts.size()) ==
                           static_cast<ssize_t>(verdicts.size());
      ::_exit(written ? 0 : 4);
    }
    ::close(pipe_ends[1]);
    readers[k] = pipe_ends[0];
  }
  int failures = 0;
  std::vector<std::string> answers(kChildren);
  for (int k = 0; k < kChildren; ++k) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(readers[k], buffer, sizeof buffer)) > 0;) answers[k].append(buffer, n);
    ::close(readers[k]);
    int status = 0;
    if (::waitpid(pids[k], &status, 0) != pids[k] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "child %d hung or failed: status %d\n", k, status);
      ++failures;
    }
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  for (const std::string& answer : answers) {
    if (failures == 0 && answer != first[0]) {
      std::fprintf(stderr, "a child's verdicts differ from its parent's:\n%s\n--- parent:\n%s", answer.c_str(),
                   first[0].c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

TEST(ForkMadeAtImport, AChildForkedWhileThreadsFirstRunTheFactValidatorsRunsThemAtOnce) {
  EXPECT_EQ(run_child(&children_of_validating_threads), 0);
}

// A runtime opened after the makers ran remembers, recalls and packs a
// context (a count question among them) without making a static on first
// use, in any of its threads.
int memory_round_after_the_makers() {
  vesk::fork::make_registered_now();
  Folder folder;
  vesk::runtime::RuntimeOptions options;
  options.store_path = folder.file("memory.db");
  std::string recalled;
  const std::vector<std::string> made = statics_made_by([&] {
    vesk::runtime::VeskRuntime rt(options);
    for (const char* text : {"Ada moved to Lisbon in 2019. She doesn't eat meat and plays chess on Fridays.",
                             "Ben: I visited Oslo yesterday and will fly to Rome next week.\nAda: I never liked flying.",
                             "On 3 May 2024 at 10:30 Ben bought two bikes for 300 euros; Ada said she sold her car."}) {
      pa::remember(rt, vesk::py::Value{{"text", text}});
    }
    recalled = pa::recall(rt, vesk::py::Value{{"query", "Where did Ada move?"}}).dump();
    for (const char* query : {"How many times did Ada play chess?", "When did Ben buy the bikes?",
                              "What does Ada not eat?", "Which cities did Ben visit last week?"}) {
      (void)pa::recall(rt, vesk::py::Value{{"query", query}, {"limit", 5}});
      (void)pa::context(rt, vesk::py::Value{{"query", query}});
    }
  });
  if (recalled.find("Lisbon") == std::string::npos) {
    std::fprintf(stderr, "nothing recalled: %s\n", recalled.c_str());
    return 2;
  }
  return made.empty() ? 0 : 1;
}

TEST(ForkMadeAtImport, AMemoryRoundMakesNoStaticOnFirstUseOnceTheMakersRan) {
  EXPECT_EQ(run_child(&memory_round_after_the_makers), 0);
}

}  // namespace


// ---- every family of entries -------------------------------------------------

namespace {

using vesk::py::Value;


struct Answer {
  int status = 0;
  Value body;
};

// One request through an application's whole pipeline, in-process.
Answer call(const vesk::http::App& app, const std::string& method, const std::string& target,
            const std::string& body = "", const std::string& token = "") {
  vesk::http::Request r;
  r.method = method;
  const std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.headers = {{"host", "127.0.0.1"}, {"content-type", "application/json"}};
  if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
  r.remote_addr = "127.0.0.1";
  if (vesk::http::reads_body(method)) r.set_body(body);
  const vesk::http::Response res = app.handle(r);
  Answer out;
  out.status = res.status;
  try {
    out.body = Value::parse(res.body);
  } catch (const std::exception&) {
    out.body = res.body;
  }
  return out;
}

// The first value of `key` anywhere in `v`, or null.
Value first_of(const Value& v, const std::string& key, const std::function<bool(const Value&)>& wanted) {
  if (v.is_object()) {
    if (auto it = v.find(key); it != v.end() && wanted(*it)) return *it;
    for (const auto& [k, item] : v.items()) {
      if (Value found = first_of(item, key, wanted); !found.is_null()) return found;
    }
  } else if (v.is_array()) {
    for (const Value& item : v) {
      if (Value found = first_of(item, key, wanted); !found.is_null()) return found;
    }
  }
  return nullptr;
}

// The full edition's routes, in-process: memories, recall and context,
// stats, workspace, graph pages (a search and its later pages by cursor),
// node and episode details, identity merges, traces, compiles, searches,
// packs, lossless compression, benchmarks and their runs, a refused chat.
// Returns what went unexpectedly.
std::vector<std::string> full_edition_round(const Folder& folder) {
  std::vector<std::string> wrong;
  vesk::runtime::RuntimeOptions ro;
  ro.store_path = folder.file("full.db");
  ro.allow_pgvector_env = false;
  vesk::server::FullAppOptions options;
  options.runtime = std::make_shared<vesk::runtime::VeskRuntime>(ro);
  const vesk::server::FullApp built = vesk::server::create_app(std::move(options));
  const vesk::http::App& app = *built.app;
  const auto expect = [&](const std::string& method, const std::string& target, const std::string& body,
                          int status) {
    Answer a = call(app, method, target, body);
    if (a.status != status) wrong.push_back(method + " " + target + ": " + std::to_string(a.status) + " " + a.body.dump());
    return a.body;
  };
  for (const char* text : {"Tomas booked a hotel in Kyoto on 3 May 2024.", "Ines: I found a flight to Oslo.\nTomas: great",
                           "Tomas asked Ines about Lisbon. They don't like rain.", "Ines saved photos of Kyoto."}) {
    expect("POST", "/v1/memories", Value{{"text", text}, {"namespace", "pages"}}.dump(), 200);
  }
  expect("POST", "/v1/memories/recall", R"({"query": "Where did Tomas book a hotel?"})", 200);
  expect("POST", "/v1/context", R"({"query": "How many times did Ines visit Kyoto?"})", 200);
  expect("GET", "/health", "", 200);
  expect("GET", "/stats", "", 200);
  expect("GET", "/workspace/capabilities", "", 200);
  expect("GET", "/workspace/events", "", 200);
  expect("GET", "/workspace/runs", "", 200);
  expect("GET", "/knowledge-graph?limit=50", "", 200);
  expect("GET", "/knowledge-graph?query=Kyoto", "", 200);
  // A namespace's pages, a search's first page and its next by cursor.
  const Value page = expect("GET", "/knowledge-graph/namespace?memory_namespace=pages&limit=3", "", 200);
  int later_pages = 0;
  for (const char* query : {"Kyoto", "to", "sdk.pages"}) {
    const std::string base = std::string("/knowledge-graph/namespace?memory_namespace=pages&limit=1&query=") + query;
    const Value first = expect("GET", base, "", 200);
    if (first.contains("next_after") && first["next_after"].is_string()) {
      std::string after;
      for (const unsigned char c : first["next_after"].get<std::string>()) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        after += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
      }
      expect("GET", base + "&after=" + after, "", 200);
      ++later_pages;
    }
  }
  if (later_pages == 0) wrong.push_back("no search had a later page");
  const auto text_id = [](const Value& v) { return v.is_string() && !v.get<std::string>().empty(); };
  const auto episode_id = [](const Value& v) { return v.is_string() && v.get<std::string>().rfind("episode", 0) == 0; };
  const Value node_id = first_of(page, "id", text_id);
  if (node_id.is_null()) wrong.push_back("no node listed: " + page.dump());
  else expect("GET", "/knowledge-node?node_id=" + node_id.get<std::string>(), "", 200);
  const Value graph = expect("GET", "/knowledge-graph?limit=500&hops=2", "", 200);
  const Value episode = first_of(graph, "id", episode_id);
  if (!episode.is_null()) expect("GET", "/knowledge-node?node_id=" + episode.get<std::string>() + "&links_limit=5", "", 200);
  else wrong.push_back("no episode in the graph");
  expect("GET", "/identity-merges", "", 200);
  expect("POST", "/identity-merges/generate", "", 200);
  if (!node_id.is_null()) (void)call(app, "GET", "/trace?root_id=" + node_id.get<std::string>());
  expect("POST", "/compile", R"({"text": "Ada moved to Lisbon in 2019."})", 200);
  expect("POST", "/compile-dsl", R"({"dsl": "entity person \"Ada\" as ent:ada\n"})", 200);
  expect("GET", "/search?query=Lisbon", "", 200);
  expect("POST", "/context", R"({"query": "Lisbon"})", 200);
  for (const char* codec : {"auto", "zlib"}) {
    expect("POST", "/lossless-compress",
           Value{{"text", "{\"a\": [1, 2, 3], \"b\": \"text text text text\"}"}, {"codec", codec}}.dump(), 200);
  }
  expect("POST", "/persist", R"({"records": []})", 200);
  expect("POST", "/chat", "{}", 400);
  for (const char* suite : {"lossless", "readable", "surface"}) {
    expect("POST", "/benchmark", Value{{"suite", suite}}.dump(), 200);
  }
  expect("GET", "/benchmark/runs", "", 200);
  return wrong;
}

// The self-hosted edition's routes, in-process, with its token.
std::vector<std::string> selfhost_round(const Folder& folder) {
  std::vector<std::string> wrong;
  const std::string token(40, 't');
  const vesk::selfhost::SelfhostApp built =
      vesk::selfhost::create_selfhost_app(vesk::open_memory_runtime(folder.file("selfhost.db")), token);
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/memories", R"({"text": "Ana: I moved to Porto last year."})"},
           {"/v1/memories/recall", R"({"query": "Where did Ana move?"})"},
           {"/v1/context", R"({"query": "Where did Ana move?"})"}}) {
    const Answer a = call(*built.app, "POST", target, body, token);
    if (a.status != 200) wrong.push_back(target + ": " + std::to_string(a.status) + " " + a.body.dump());
  }
  (void)call(*built.app, "GET", "/v1/health");
  return wrong;
}

// The MCP server's line handler: the handshake, the tool list, each tool.
void mcp_round(const Folder& folder) {
  auto runtime = vesk::open_memory_runtime(folder.file("mcp.db"));
  for (const char* line :
       {R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})",
        R"({"jsonrpc": "2.0", "method": "notifications/initialized"})",
        R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})",
        R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "remember", "arguments": {"text": "Bo likes tea."}}})",
        R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "recall", "arguments": {"query": "tea"}}})",
        R"({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": "context", "arguments": {"query": "tea"}}})",
        R"([{"jsonrpc": "2.0", "id": 6, "method": "ping"}, {"jsonrpc": "2.0", "id": 7, "method": "nope"}])", "{bad"}) {
    (void)vesk::selfhost_mcp::handle_jsonrpc_line(*runtime, line);
  }
}

// A reasoning session: a retrieval recorded in the ledger, its reads.
void sdk_round() {
  vesk::runtime::RuntimeOptions options;
  options.store_path = ":memory:";
  options.allow_pgvector_env = false;
  auto runtime = std::make_shared<vesk::runtime::VeskRuntime>(options);
  runtime->ingest_text("The Analytical Engine was designed by Babbage. Lovelace wrote its first program.",
                       "local://engine", "sdk.engine", "thread");
  vesk::sdk::VeskSDK facade(runtime);
  vesk::sdk::ReasoningSession session = facade.start_reasoning("engine history", "sdk.engine", "thread", "agent-a");
  vesk::sdk::RetrieveRequest r;
  r.query = "Analytical Engine";
  r.budget = 2;
  const vesk::sdk::ReasonedRetrieval out = session.retrieve(r);
  (void)out.to_dict();
  (void)session.graph();
  (void)session.retrievals(Value(10), nullptr, true);
  (void)session.node(out.reasoning.at("query_node_id"));
}

// Chat, plain and streamed, answered by a loopback provider.
std::vector<std::string> chat_round() {
  std::vector<std::string> wrong;
  vesk::testing::ChatFixture f;
  const auto [status, body] = f.chat(Value{{"message", "My locker number is 4417."}, {"model", "m1"}, {"base_url", f.local_base()}});
  if (status != 200) wrong.push_back("chat: " + std::to_string(status) + " " + body.dump());
  auto streamed = f.post("/chat/stream", Value{{"message", "What is my locker number?"}, {"model", "m1"}, {"base_url", f.local_base()}});
  if (!streamed || streamed->status != 200) wrong.push_back("chat stream: " + (streamed ? streamed->body : "no reply"));
  return wrong;
}

int every_family_after_the_makers() {
  vesk::fork::make_registered_now();
  Folder folder;
  vesk::benchmarks::set_benchmark_paths(vesk::benchmarks::paths_for_root(VESK_SOURCE_DIR));
  vesk::benchmarks::register_builtin_families();
  std::vector<std::string> wrong;
  const std::vector<std::string> made = statics_made_by([&] {
    try {
      for (std::string& w : full_edition_round(folder)) wrong.push_back(std::move(w));
      for (std::string& w : selfhost_round(folder)) wrong.push_back(std::move(w));
      for (std::string& w : chat_round()) wrong.push_back(std::move(w));
      mcp_round(folder);
      sdk_round();
      (void)vesk::holographic::encode_surface("hello surface", folder.file("surface.png"));
      const vesk::lossless::ReadableCompressionArtifact readable = vesk::lossless::compress_text_readable(
          "The Engine ran. \"The Engine ran,\" she said. The Engine ran again.\n\nThe Engine ran.");
      if (vesk::lossless::decompress_text_readable(readable.machine_text).find("she said") == std::string::npos)
        wrong.push_back("readable compression lost its text");
    } catch (const std::exception& e) {
      wrong.push_back(std::string("raised: ") + e.what());
    }
  });
  for (const std::string& w : wrong) std::fprintf(stderr, "unexpected answer: %s\n", w.c_str());
  if (!wrong.empty()) return 2;
  return made.empty() ? 0 : 1;
}

TEST(ForkMadeAtImport, EveryFamilyOfEntriesMakesNoStaticOnFirstUseOnceTheMakersRan) {
  EXPECT_EQ(run_child(&every_family_after_the_makers), 0);
}

// What no test drives is caught too: once the makers ran, every guarded
// static of the core (the whole core is linked into this program) is made.
// The only ones left are the test framework's own. It runs in the test's own
// process, not a forked child: the handlers a fork runs in its child make
// statics of their own, which would hide those the makers leave unmade.
int every_guard_set_after_the_makers() {
  vesk::fork::make_registered_now();
  int unmade = 0;
  for (const std::string& name : vesk::testing::unmade_statics()) {
    if (name.rfind("guard variable for testing::", 0) == 0) continue;  // GoogleTest's own
    std::fprintf(stderr, "not made at import: %s\n", name.c_str());
    ++unmade;
  }
  return unmade == 0 ? 0 : 1;
}

TEST(ForkMadeAtImport, EveryFunctionLocalStaticOfTheCoreIsMadeByTheMakers) {
  EXPECT_EQ(every_guard_set_after_the_makers(), 0);
}

}  // namespace

// ---- no SQLite call on an inherited handle -------------------------------------
//
// The calls of SQLite that work on a connection or a statement pass through
// this program's own definitions first; while a forked child watches, each
// is counted in memory shared with the parent. The child opens nothing of
// its own, so every call it makes is on something it inherited.

namespace {

std::atomic<int>* g_inherited_calls = nullptr;  // shared with the children
bool g_watch_sqlite = false;                    // set in a child only

template <class Fn>
Fn next_sqlite(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

void count_sqlite_call() {
  if (g_watch_sqlite && g_inherited_calls) g_inherited_calls->fetch_add(1);
}

// Resolved when the program loads, so that no guarded static is made on
// the first call (a call made before that, from another file's initialiser,
// resolves its own).
template <class Fn>
Fn or_next(Fn kept, const char* name) {
  return kept ? kept : next_sqlite<Fn>(name);
}
const auto kNext_sqlite3_close =
    next_sqlite<int (*)(sqlite3*)>("sqlite3_close");
const auto kNext_sqlite3_close_v2 =
    next_sqlite<int (*)(sqlite3*)>("sqlite3_close_v2");
const auto kNext_sqlite3_finalize =
    next_sqlite<int (*)(sqlite3_stmt*)>("sqlite3_finalize");
const auto kNext_sqlite3_reset =
    next_sqlite<int (*)(sqlite3_stmt*)>("sqlite3_reset");
const auto kNext_sqlite3_step =
    next_sqlite<int (*)(sqlite3_stmt*)>("sqlite3_step");
const auto kNext_sqlite3_exec =
    next_sqlite<int (*)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**)>("sqlite3_exec");
const auto kNext_sqlite3_get_autocommit =
    next_sqlite<int (*)(sqlite3*)>("sqlite3_get_autocommit");
const auto kNext_sqlite3_wal_checkpoint_v2 =
    next_sqlite<int (*)(sqlite3*, const char*, int, int*, int*)>("sqlite3_wal_checkpoint_v2");

}  // namespace

extern "C" {
int sqlite3_close(sqlite3* db) {
  count_sqlite_call();
  return or_next(kNext_sqlite3_close, "sqlite3_close")(db);
}
int sqlite3_close_v2(sqlite3* db) {
  count_sqlite_call();
  return or_next(kNext_sqlite3_close_v2, "sqlite3_close_v2")(db);
}
int sqlite3_finalize(sqlite3_stmt* stmt) {
  count_sqlite_call();
  return or_next(kNext_sqlite3_finalize, "sqlite3_finalize")(stmt);
}
int sqlite3_reset(sqlite3_stmt* stmt) {
  count_sqlite_call();
  return or_next(kNext_sqlite3_reset, "sqlite3_reset")(stmt);
}
int sqlite3_step(sqlite3_stmt* stmt) {
  count_sqlite_call();
  return or_next(kNext_sqlite3_step, "sqlite3_step")(stmt);
}
int sqlite3_exec(sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**), void* arg, char** err) {
  count_sqlite_call();
  return or_next(kNext_sqlite3_exec, "sqlite3_exec")(db, sql, cb, arg, err);
}
int sqlite3_get_autocommit(sqlite3* db) {
  count_sqlite_call();
  return or_next(kNext_sqlite3_get_autocommit, "sqlite3_get_autocommit")(db);
}
int sqlite3_wal_checkpoint_v2(sqlite3* db, const char* name, int mode, int* log, int* copied) {
  count_sqlite_call();
  return or_next(kNext_sqlite3_wal_checkpoint_v2, "sqlite3_wal_checkpoint_v2")(db, name, mode, log, copied);
}
}

namespace {

TEST(ForkLeavesTheParentsStoreWhole, AChildThatLetsGoOfWhatItInheritedAndExitsCallsNoSQLiteOnIt) {
  auto* shared = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (shared) std::atomic<int>(0);
  g_inherited_calls = shared;
  for (const bool inside_a_write : {false, true}) {
    SCOPED_TRACE(inside_a_write ? "forked inside the thread's own write" : "a quiet fork");
    Folder folder;
    const std::string path = folder.file("parent.db");
    auto store = std::make_unique<vesk::storage::SQLiteStore>(folder.file("store.db"));
    store->check_ready();
    (void)store->get_stats();
    auto memory = std::make_unique<vesk::storage::SQLiteStore>(":memory:");
    memory->check_ready();
    auto parent = std::make_unique<Connection>(spilling_connection(path));
    insert_rows(*parent, 0, 10);
    parent->commit();
    if (inside_a_write) {
      parent->begin_immediate();
      insert_rows(*parent, 10, kSpilledRows);
    }
    shared->store(0);
    const int code = run_child_to_exit([&] {
      g_watch_sqlite = true;
      // What the child inherited, let go of: a store (its pool, writer,
      // watches and copier), a store in memory, a connection with cached
      // statements; then exit() runs the static destructors.
      store.reset();
      memory.reset();
      parent.reset();
      return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(shared->load(), 0) << "SQLite calls the child made on what it inherited";
    if (inside_a_write) {
      insert_rows(*parent, 10 + kSpilledRows, 100);
      parent->commit();
    }
    parent.reset();
    EXPECT_EQ(soundness(path), "ok " + std::to_string(10 + (inside_a_write ? kSpilledRows + 100 : 0)));
  }
  g_inherited_calls = nullptr;
  ::munmap(shared, sizeof(std::atomic<int>));
}

}  // namespace
