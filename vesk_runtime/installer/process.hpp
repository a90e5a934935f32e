// Child processes of the install steps: an argument vector run without a
// shell, waited for with no time limit, inheriting the caller's working
// directory, environment and streams unless told otherwise.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::installer {

// A child that ended with a status other than 0: the host's
// subprocess.CalledProcessError, with the argument vector, the status and
// any captured output.
class CalledProcessError : public py::Exception {
 public:
  CalledProcessError(std::vector<std::string> argv, int returncode, std::optional<std::string> output,
                     std::optional<std::string> stderr_text);
  const std::vector<std::string>& argv() const noexcept { return argv_; }
  int returncode() const noexcept { return returncode_; }
  const std::optional<std::string>& output() const noexcept { return output_; }
  const std::optional<std::string>& stderr_text() const noexcept { return stderr_; }

 private:
  std::vector<std::string> argv_;
  int returncode_;
  std::optional<std::string> output_, stderr_;
};

struct RunOptions {
  bool capture = false;                    // standard output and error captured
  std::optional<std::string> cwd;          // else the caller's
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; else the caller's
};

struct RunResult {
  std::string out, err;
};

// Runs argv[0] looked up on PATH. FileNotFoundError when it cannot start;
// CalledProcessError for a status other than 0 (a signal gives -signal).
RunResult run_command(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace vesk::installer
