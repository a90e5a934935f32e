// PATH set-up for the shim directory: shell-profile blocks on POSIX, the
// per-user "Path" through powershell on Windows.
#include "vesk_runtime/installer/path_setup.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "vesk_runtime/installer/files.hpp"
#include "vesk_runtime/installer/process.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::installer {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Universal-newline reading: CRLF and lone CR become LF.
std::string normalise_newlines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

char path_list_separator() { return _is_windows_host() ? ';' : ':'; }

}  // namespace

void set_process_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

bool path_in_environment(const std::string& target, const std::optional<std::string>& path_value) {
  const std::string value = path_value ? *path_value : env("PATH").value_or("");
  const std::string normalised = py::resolve_path(target);
  for (const auto& raw : split(value, path_list_separator())) {
    const std::string piece = py::strip_chars(py::strip(raw), "\"");
    if (piece.empty()) continue;
    try {
      if (py::resolve_path(piece) == normalised) return true;
    } catch (const py::OSError&) {
      if (piece == normalised) return true;
    }
  }
  return false;
}

std::string sh_double_quote_escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string profile_block(const std::string& target) {
  return std::string(PATH_MARKER_BEGIN) + "\nexport PATH=\"" + sh_double_quote_escape(target) + ":$PATH\"\n" +
         PATH_MARKER_END + "\n";
}

std::vector<std::string> _ensure_posix_shell_profiles(const std::string& target, const SetEnv& set_env) {
  std::vector<std::string> written;
  if (path_in_environment(target)) return written;
  const std::string block = profile_block(target);
  const std::string home = host_inputs().home;
  for (const char* name : {".profile", ".bashrc", ".zprofile"}) {
    const std::string file = join(home, name);
    std::string existing;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      existing = py::read_file_bytes(file);
      py::utf8::decode_strict(existing);
      existing = normalise_newlines(existing);
    }
    if (existing.find(PATH_MARKER_BEGIN) != std::string::npos) continue;
    make_dirs(py::path_parent(file));
    std::string content = existing;
    if (!content.empty() && content.back() != '\n') content += '\n';
    write_text(file, content + block);
    written.push_back(file);
  }
  const std::string old = env("PATH").value_or("");
  set_env("PATH", old.empty() ? target : target + ":" + old);
  return written;
}

std::string _powershell_single_quoted(const std::string& value) {
  // The apostrophe and U+2018..U+201B, which powershell also reads as
  // single quotes; each is doubled.
  static constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};
  std::string out = "'";
  for (std::size_t i = 0; i < value.size();) {
    bool doubled = false;
    for (const auto& q : quotes) {
      if (value.compare(i, q.size(), q) == 0) {
        out.append(q).append(q);
        i += q.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) out += value[i++];
  }
  return out + "'";
}

void _ensure_windows_user_path(const std::string& target, const SetEnv& set_env) {
  const std::string process_path = env("PATH").value_or("");
  const auto stand_in = env("VESK_INSTALLER_USER_PATH");
  std::string current;
  if (stand_in) {
    current = *stand_in;
  } else {
    RunOptions capture;
    capture.capture = true;
    current = py::strip(
        run_command({"powershell", "-NoProfile", "-Command", "[Environment]::GetEnvironmentVariable('Path','User')"},
                    capture)
            .out);
  }
  std::vector<std::string> kept;
  for (auto& piece : split(current, ';')) {
    if (!piece.empty()) kept.push_back(piece);
  }
  bool present = false;
  for (const auto& piece : kept) present = present || piece == target;
  if (!present) {
    std::string updated;
    for (const auto& piece : kept) updated += piece + ";";
    updated += target;
    if (stand_in) {
      // A user Path handed in through the variable is a stand-in for the
      // real one: the result goes back there, and the real Path is never
      // touched.
      set_env("VESK_INSTALLER_USER_PATH", updated);
    } else {
      run_command({"powershell", "-NoProfile", "-Command",
                   "[Environment]::SetEnvironmentVariable('Path', " + _powershell_single_quoted(updated) + ", 'User')"});
    }
  }
  if (!path_in_environment(target, process_path)) {
    const std::string now = env("PATH").value_or("");
    std::string trimmed = now;
    while (!trimmed.empty() && trimmed.back() == ';') trimmed.pop_back();
    set_env("PATH", now.empty() ? target : trimmed + ";" + target);
  }
}

std::vector<std::string> ensure_path_access(const InstallLayout& layout, const SetEnv& set_env) {
  if (layout.is_windows) {
    _ensure_windows_user_path(layout.bin_dir, set_env);
    return {};
  }
  return _ensure_posix_shell_profiles(layout.bin_dir, set_env);
}

}  // namespace vesk::installer
