// Runs a program for the command-line tests: arguments, environment
// overrides (nullopt unsets), standard input text; captures both outputs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts a child program with posix_spawn and hands back its exit status and both outputs.
// Standard input, output and error are files rather than pipes, so a child that writes a lot never
// blocks on a parent that isn't reading. run() does it all in one call, while Process leaves the
// child running until wait(), wait_for() or the destructor reaps it. ScopedEnv is separate: it
// changes this process's own environment, which later children inherit through environ.
extern char** environ;

namespace vesk::test_support {

inline std::string temp_dir() {
  const char* t = std::getenv("VESK_TEST_TMP");
  std::string dir = t ? t : "/tmp";
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

// A file that can't be opened reads as an empty string, not as an error.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using EnvMap = std::map<std::string, std::optional<std::string>>;

// Sets and unsets variables of this process; restores them when it ends.
struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    // Undone newest first, so a name set twice ends at its first saved value: with A=1, set to 2
    // and then 3, the restores give 2, then 1.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};

// A program running in the background with its outputs in files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const EnvMap& env, const std::string& input = "") {
    static int counter = 0;
    // The process id and the counter together keep the file names of parallel test binaries and of
    // successive children apart.
    const std::string base = temp_dir() + "/proc_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    in_path_ = base + ".in";
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    // The temporary stream closes at the end of this statement, so the input is on disk before the
    // child opens it.
    std::ofstream(in_path_, std::ios::binary) << input;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Drops each inherited variable that env names, so an override leaves no duplicate entry and
      // a nullopt name stays unset.
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
      if (v) envs.push_back(k + "=" + *v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // These pointers refer into envs, which must not grow from here until the spawn.
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn doesn't search PATH, so argv[0] must be a usable path.
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    // The pid test matters because kill with -1 would signal every process it may reach.
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal for a killed process).
  int wait() {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (done_) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    done_ = true;
    // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // The exit status once the process ended within `seconds`; nullopt while
  // it still runs.
  std::optional<int> wait_for(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        done_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // Checked after the poll, so even a wait of zero seconds notices a child that has already
      // ended.
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string in_path_, out_path_, err_path_;
};

struct Result {
  int status;
  std::string out, err;
};

inline Result run(const std::vector<std::string>& argv, const EnvMap& env, const std::string& input = "") {
  Process p(argv, env, input);
  // Waiting first means both output files are read only after the child has ended.
  const int st = p.wait();
  return {st, p.out(), p.err()};
}

}  // namespace vesk::test_support
