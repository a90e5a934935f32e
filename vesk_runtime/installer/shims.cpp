// Renders and writes the launcher shims of an installation.
#include "vesk_runtime/installer/shims.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>

#include "vesk_runtime/installer/files.hpp"
#include "vesk_runtime/installer/path_setup.hpp"
#include "vesk_runtime/py/text.hpp"
#include <cstdio>
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::installer {

namespace {

// The lines, each ended by a line feed.
std::string lines(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) s += p + "\n";
  return s;
}

}  // namespace

std::string render_windows_cmd_shim(const std::string& target_executable, const std::string& repo_root,
                                    const std::string& bootstrap_hint, const std::string& persistent_db_path) {
  return lines({"@echo off", "set \"VESK_EXE=" + target_executable + "\"",
                "set \"VESK_DB_PATH=" + persistent_db_path + "\"", "if not exist \"%VESK_EXE%\" (",
                "  echo VESK is not installed at " + repo_root, "  echo Run: " + bootstrap_hint, "  exit /b 1", ")",
                "\"%VESK_EXE%\" %*", "exit /b %ERRORLEVEL%"});
}

std::string render_posix_shim(const std::string& target_executable, const std::string& repo_root,
                              const std::string& bootstrap_hint, const std::string& persistent_db_path) {
  return lines({"#!/usr/bin/env sh", "VESK_EXE=\"" + target_executable + "\"",
                "export VESK_DB_PATH=\"" + persistent_db_path + "\"", "if [ ! -x \"$VESK_EXE\" ]; then",
                "  echo \"VESK is not installed at " + repo_root + "\"", "  echo \"Run: " + bootstrap_hint + "\"",
                "  exit 1", "fi", "exec \"$VESK_EXE\" \"$@\""});
}

bool has_shell_syntax(const std::string& value) {
  return value.find_first_of("\"'$`%&|;<>()\n\r") != std::string::npos;
}

namespace {

void refuse_shell_syntax(const std::string& what, const std::string& value) {
  if (has_shell_syntax(value)) {
    throw py::ValueError("cannot write launcher shims: the " + what + " " + py::repr_str(value) +
                         " holds a character the shell would read as syntax (one of \" ' $ ` % & | ; < > ( ) or a line break)");
  }
}

// The "ascii" codec's refusal of the first character outside ASCII, as the
// host words it.
void check_ascii(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    const std::u32string cps = py::utf8::decode(text);
    std::size_t start = 0;
    while (start < cps.size() && cps[start] < 0x80) ++start;
    std::size_t end = start;
    while (end < cps.size() && cps[end] >= 0x80) ++end;
    const char32_t c = cps[start];
    char code[16];
    if (c <= 0xff) std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(c));
    else if (c <= 0xffff) std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
    else std::snprintf(code, sizeof code, "\\U%08x", static_cast<unsigned>(c));
    const std::string msg = end - start == 1
        ? "'ascii' codec can't encode character '" + std::string(code) + "' in position " + std::to_string(start) +
              ": ordinal not in range(128)"
        : "'ascii' codec can't encode characters in position " + std::to_string(start) + "-" +
              std::to_string(end - 1) + ": ordinal not in range(128)";
    throw ShimEncodeError(msg, text, start, end);
  }
}

}  // namespace

std::array<std::string, 3> write_shims(const InstallLayout& layout) {
  const std::string script = layout.is_windows ? "install_vesk_windows.ps1"
                             : current_platform_label() == "macos" ? "install_vesk_macos.sh"
                                                                   : "install_vesk_linux.sh";
  const std::string script_path = join(join(layout.repo_root, "installers"), script);
  refuse_shell_syntax("program path", layout.vesk_entry);
  refuse_shell_syntax("program path", layout.benchmark_entry);
  refuse_shell_syntax("program path", layout.dashboard_entry);
  refuse_shell_syntax("database path", layout.persistent_db_path);
  refuse_shell_syntax("repository root", layout.repo_root);
  refuse_shell_syntax("bootstrap script path", script_path);
  // The POSIX shim prints the repository root with echo, which some shells
  // (dash) read backslash escapes in and others (bash) do not: no quoting
  // prints it the same in both. The program and database paths are only
  // assigned, and their backslashes are escaped below.
  if (!layout.is_windows && layout.repo_root.find('\\') != std::string::npos)
    throw py::ValueError("cannot write launcher shims: the repository root " + py::repr_str(layout.repo_root) +
                         " holds a backslash, which the shim's echo would read as an escape");

  make_dirs(layout.bin_dir);
  ensure_persistence(layout);
  const std::array<std::string, 3> entries = {layout.vesk_entry, layout.benchmark_entry, layout.dashboard_entry};
  const char* names[3] = {"vesk", "vesk-benchmark", "vesk-dash"};
  std::array<std::string, 3> shims;
  if (layout.is_windows) {
    const std::string hint = "powershell -ExecutionPolicy Bypass -File \"" + script_path + "\"";
    for (int i = 0; i < 3; ++i) {
      shims[i] = join(layout.bin_dir, std::string(names[i]) + ".cmd");
      const std::string text = render_windows_cmd_shim(entries[i], layout.repo_root, hint, layout.persistent_db_path);
      check_ascii(text);
      write_text(shims[i], text);
    }
    return shims;
  }
  // The hint stands outside the echo's double quotes, so the script's path
  // goes in single quotes (which no accepted path holds): blanks, glob
  // characters and braces reach the user as they are.
  const std::string hint = "\"'" + script_path + "'\"";
  const std::string db_text = sh_double_quote_escape(layout.persistent_db_path);
  for (int i = 0; i < 3; ++i) {
    shims[i] = join(layout.bin_dir, names[i]);
    write_text(shims[i], render_posix_shim(sh_double_quote_escape(entries[i]), layout.repo_root, hint, db_text));
  }
  for (const auto& s : shims) {
    if (::chmod(s.c_str(), 0755) != 0) py::raise_os_error(errno, s);
  }
  return shims;
}

}  // namespace vesk::installer
