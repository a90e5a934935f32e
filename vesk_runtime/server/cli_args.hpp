// A small command-line parser with the behaviour operators know from the
// Python tools: long options with a value ("--port 9000" or "--port=9000"),
// unique prefixes of option names, -h/--help, and usage errors reported as
// "usage: ..." plus "<prog>: error: ..." on standard error with status 2.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::cli {

// Raised by a value conversion; its message follows "argument --opt: ".
class ArgumentTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parser ended the program: help (status 0, text for standard output) or
// a usage error (status 2, text for standard error).
struct ParserExit {
  int status;
  std::string out;
  std::string err;
};

class ArgParser {
 public:
  ArgParser(std::string prog, std::string description)
      : prog_(std::move(prog)), description_(std::move(description)) {}

  // An option that takes one value. `convert` may check and rewrite the text,
  // raising ArgumentTypeError.
  void add_option(std::string name, std::string help,
                  std::function<std::string(const std::string&)> convert = {});

  // An option without a value; present, it parses as "1".
  void add_flag(std::string name, std::string help);

  // Values by option name (without dashes); absent options are nullopt.
  // Throws ParserExit for help and usage errors.
  std::map<std::string, std::optional<std::string>> parse(const std::vector<std::string>& argv) const;

  std::string usage() const;
  std::string help() const;

 private:
  struct Option {
    std::string name;  // "--port"
    std::string help;
    std::function<std::string(const std::string&)> convert;
    bool flag = false;
  };
  [[noreturn]] void fail(const std::string& message) const;
  std::string metavar(const Option& o) const;
  std::string prog_, description_;
  std::vector<Option> options_;
};

// The database file the environment names for a server: VESK_SERVER_DB, else
// VESK_DB_PATH, each trimmed (a blank value counts as unset); none when
// neither names one.
std::optional<std::string> db_path_from_env();

// VESK_DEBUG, trimmed and lower-cased, is "1", "true", "yes" or "on".
bool debug_enabled();

// Prints "error: <message>" on standard error and gives 2; with
// debug_enabled() it raises `e` on instead (call it only while handling `e`).
int error_line(const std::exception& e);

// Runs a command line's work and turns its ending into a process status: the
// parser's exits print their text; an OSError, RuntimeError or ValueError
// prints "error: <message>" on standard error and gives 2, unless
// debug_enabled(), when it is raised on. Other errors pass through.
int run_with_error_line(const std::function<int()>& body);

}  // namespace vesk::cli
