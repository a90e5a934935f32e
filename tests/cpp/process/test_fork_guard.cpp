// A process forked while another of its parent's threads holds a write open:
// the child is refused SQLite at once, with the remedy, in every connection it
// opens (and so is a child it forks in turn), while the parent keeps its own
// use of SQLite; a child of a quiet parent opens and writes a store of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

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

// In a forked child: 0 when opening `path` is refused with the remedy, 1
// when it opens, 2 on any other error.
int refused_in_child(const std::string& path) {
  try {
    Connection c(path);
    return 1;
  } catch (const vesk::py::RuntimeError& e) {
    return std::string(e.what()).find(kRemedy) != std::string::npos ? 0 : 2;
  } catch (...) {
    return 2;
  }
}

// The child's exit code, after an alarm that ends one that hangs.
int run_child(int (*body)(const Folder&), const Folder& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::_exit(body(folder));
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int child_of_a_writing_parent(const Folder& folder) {
  for (const char* name : {"parent.db", "own.db"}) {
    if (const int code = refused_in_child(folder.file(name)); code != 0) return 10 + code;
  }
  // A child of this child is refused too: the locks are still held.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(refused_in_child(folder.file("grandchild.db")));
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
  const int code = run_child(&child_of_a_writing_parent, folder);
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
  EXPECT_EQ(run_child(&child_of_a_quiet_parent, folder), 0);
  EXPECT_EQ(parent.execute("select count(*) from notes").rows.at(0)[0].as_int(), 2);
}

}  // namespace
