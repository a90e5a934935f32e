// Run stamps (the UTC second ending in "Z", the working tree's git
// revision) and the removal of a temporary database with its companions.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"

// Formats the current UTC time, asks git for the checked-out commit and deletes a database file
// with its two side files; the three helpers share no state. The git lookup runs a child process,
// reads its output through a pipe against a deadline and then reaps it. A failed start, a timeout,
// a non-zero exit or empty output gives an empty optional, whereas the deletion raises on errors
// other than refused permission.
extern char** environ;

namespace vesk::benchmarks {

namespace py = vesk::py;

std::string _utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::string> _git_sha() {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The dup2 above already gave the child its standard output, so it needs neither pipe
  // descriptor.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  char arg0[] = "git", arg1[] = "rev-parse", arg2[] = "HEAD";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end: while that stays open, read() never reports end of file,
  // even after git exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  // Read until the child closes its output or the 5 s limit passes; a child
  // that outlives the limit is killed and reaped.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool timed_out = false;
  for (;;) {
    // The time left is worked out afresh on each pass, so interrupted calls and partial reads do
    // not restart the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      if (ready < 0) break;
      continue;
    }
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::string trimmed = py::strip(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void _cleanup_temp_db(const std::string& base_path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string candidate = base_path + suffix;
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) continue;
    if (::unlink(candidate.c_str()) != 0) {
      // A file the process may not delete is left in place and the next suffix is still tried;
      // other errors raise and end the loop.
      if (errno == EACCES || errno == EPERM) continue;
      py::raise_os_error(errno, candidate);
    }
  }
}

}  // namespace vesk::benchmarks
