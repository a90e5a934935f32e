// Launcher shims: small scripts in the layout's bin directory that pin
// VESK_EXE and VESK_DB_PATH and start one entry program of the private
// environment, or print how to bootstrap the installation when it is
// missing.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "vesk_runtime/installer/layout.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::installer {

// A Windows shim text with a character outside ASCII: the host's
// UnicodeEncodeError of the "ascii" codec. `start` is the code-point offset
// of the first such character in `text`.
class ShimEncodeError : public py::ValueError {
 public:
  ShimEncodeError(const std::string& message, std::string text, std::size_t start, std::size_t end)
      : py::ValueError(message), text_(std::move(text)), start_(start), end_(end) {}
  const std::string& text() const noexcept { return text_; }
  std::size_t start() const noexcept { return start_; }
  std::size_t end() const noexcept { return end_; }

 private:
  std::string text_;
  std::size_t start_, end_;
};

// Path texts and the hint are inserted as they are; a value passed as a
// path is given in the forward-slash form (on this host, the text itself).
std::string render_windows_cmd_shim(const std::string& target_executable, const std::string& repo_root,
                                    const std::string& bootstrap_hint, const std::string& persistent_db_path);
std::string render_posix_shim(const std::string& target_executable, const std::string& repo_root,
                              const std::string& bootstrap_hint, const std::string& persistent_db_path);

// Characters that the shims' shells would read as syntax inside the
// double-quoted places (quotes, $, backquote, %, &, |, ;, <, >, (, ),
// line breaks).
bool has_shell_syntax(const std::string& value);

// Writes the three shims (".cmd" files for a Windows layout, mode 0o755
// POSIX scripts otherwise) and returns their paths: main, benchmark,
// dashboard. A layout path holding shell syntax is refused with ValueError
// before anything is created, and so is a POSIX layout whose repository
// root holds a backslash (the shim prints it with echo, which reads
// backslash escapes in some shells and not in others). In POSIX shims the
// program and database paths have their backslashes escaped, and the
// bootstrap hint puts the script's path in single quotes, so blanks and
// glob characters reach the user unchanged; a Windows shim text outside ASCII is refused
// before its file is opened, so the old file (or none) stays.
std::array<std::string, 3> write_shims(const InstallLayout& layout);

}  // namespace vesk::installer
