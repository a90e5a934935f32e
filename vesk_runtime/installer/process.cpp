// posix_spawnp-based runner of installer commands.
#include "vesk_runtime/installer/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vesk::installer {

namespace {

std::string describe(const std::vector<std::string>& argv, int rc) {
  std::string cmd = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) cmd += (i ? ", '" : "'") + argv[i] + "'";
  cmd += "]";
  if (rc < 0) return "Command '" + cmd + "' died with signal " + std::to_string(-rc) + ".";
  return "Command '" + cmd + "' returned non-zero exit status " + std::to_string(rc) + ".";
}

}  // namespace

CalledProcessError::CalledProcessError(std::vector<std::string> argv, int returncode, std::optional<std::string> output,
                                       std::optional<std::string> stderr_text)
    : py::Exception(describe(argv, returncode)),
      argv_(std::move(argv)),
      returncode_(returncode),
      output_(std::move(output)),
      stderr_(std::move(stderr_text)) {}

RunResult run_command(const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (options.capture && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) py::raise_os_error(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.capture) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (options.capture) {
    ::close(out[1]);
    ::close(err[1]);
  }
  RunResult result;
  if (rc != 0) {
    if (options.capture) {
      ::close(out[0]);
      ::close(err[0]);
    }
    py::raise_os_error(rc, argv[0]);
  }
  if (options.capture) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  if (code != 0) {
    throw CalledProcessError(argv, code, options.capture ? std::optional(result.out) : std::nullopt,
                             options.capture ? std::optional(result.err) : std::nullopt);
  }
  return result;
}

}  // namespace vesk::installer
