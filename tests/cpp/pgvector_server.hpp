// Starts a real PostgreSQL server with pgvector on 127.0.0.1 for the tests
// (PGlite over its socket server, from the project's pinned npm packages)
// and stops it again. A server that cannot start fails the test loudly.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace vesk::testing {

// Runs a database server as a child process for as long as an object lives. The constructor picks
// a port, forks, and polls the child's log file until the word "listening" shows up; dsn() then
// tells clients how to connect. The log is both the readiness signal and the text of start
// failures, so it is read before it is removed. pid_ is above zero only while there is a child to
// stop and reap, which stop() relies on.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class PgVectorServer {
 public:
  // Throws std::runtime_error with the server's output when it does not
  // listen within `wait_s` seconds.
  explicit PgVectorServer(double wait_s = 60.0) {
    const std::filesystem::path root = VESK_SOURCE_DIR;
    const std::filesystem::path script = root / "node_modules/@electric-sql/pglite-socket/dist/scripts/server.js";
    // Checked before the fork, so this throw leaves no process or log behind.
    if (!std::filesystem::exists(script)) {
      throw std::runtime_error("pgvector test server missing: " + script.string() + " (run scripts/setup)");
    }
    port_ = free_loopback_port();
    // The process id and port in the name keep the logs of test programs running side by side
    // apart.
    log_ = (std::filesystem::temp_directory_path() / ("vesk-pglite-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(port_) + ".log"))
               .string();
    const std::string port_flag = "--port=" + std::to_string(port_);
    pid_ = ::fork();
    // The child sends stdout and stderr to the log, where output() finds them. If exec fails it
    // leaves through _exit, which skips the exit handlers copied from the test process, and the
    // parent's waitpid below notices.
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::chdir(root.c_str());
      ::execlp("node", "node", script.c_str(), port_flag.c_str(), "--host=127.0.0.1",
               "--extensions=@electric-sql/pglite-pgvector:vector", "--max-connections=8", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find("listening") != std::string::npos) return;
      int status = 0;
      // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended and been
      // reaped. The destructor does not run when a constructor throws, so the log is removed here
      // by hand.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const std::string out = output();
        std::filesystem::remove(log_);
        throw std::runtime_error("pgvector test server exited: " + out);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read first, because stop() deletes the log.
    const std::string out = output();
    stop();
    throw std::runtime_error("pgvector test server did not start: " + out);
  }
  ~PgVectorServer() { stop(); }
  // A copy would signal the same process and remove the same log a second time.
  PgVectorServer(const PgVectorServer&) = delete;
  PgVectorServer& operator=(const PgVectorServer&) = delete;

  std::string dsn() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=postgres password=postgres dbname=postgres sslmode=disable connect_timeout=10";
  }
  // Reads the whole log afresh on each call; a log the child has not created yet gives an empty
  // string.
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Up to 100 polls of 20 ms give the server about 2 seconds to end after SIGTERM; then
      // SIGKILL follows, with a blocking wait so that no zombie remains.
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    // Outside the pid_ check, so the log goes even when the child was already reaped.
    if (!log_.empty()) std::filesystem::remove(log_);
  }

  int port_ = 0;
  pid_t pid_ = -1;
  std::string log_;
};

}  // namespace vesk::testing
