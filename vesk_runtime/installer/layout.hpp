// The per-user install layout: every place of an installation on one host
// (root, private environment, shim directory, entry programs, database),
// the host's platform label, and the default database path that programs
// started through a shim follow. Everything here only computes paths.
#pragma once

#include <optional>
#include <string>

namespace vesk::installer {

inline constexpr const char* PATH_MARKER_BEGIN = "# >>> VESK installer >>>";
inline constexpr const char* PATH_MARKER_END = "# <<< VESK installer <<<";

// One installation. Paths are texts in the host's form; only `repo_root`
// is resolved, the rest are joined as they are.
struct InstallLayout {
  std::string repo_root;
  std::string install_root;
  std::string venv_dir;
  std::string bin_dir;
  std::string vesk_entry;
  std::string benchmark_entry;
  std::string dashboard_entry;
  std::string persistent_db_path;
  bool is_windows = false;

  bool operator==(const InstallLayout&) const = default;
};

// What the layout depends on, read from the host by `host_inputs()`; tests
// give their own to reach the Windows and macOS forms on this host.
struct HostInputs {
  bool is_windows = false;
  std::string platform_label;                // current_platform_label()
  std::string home;                          // the user's home directory
  std::optional<std::string> local_app_data; // LOCALAPPDATA when present
};

// True on a Windows host; fixed at build time.
bool _is_windows_host();
// "windows", "macos" (Darwin), else the lower-cased system name ("" when
// the platform cannot tell).
std::string current_platform_label();
// The host's answers. Raises RuntimeError when the home directory cannot
// be determined.
HostInputs host_inputs();
// The layout for `repo_root` (resolved: absolute, links followed) on the
// host `host`. An absent or empty `repo_root` takes `default_repo_root`.
InstallLayout detect_layout(const std::optional<std::string>& repo_root, const std::string& default_repo_root,
                            const HostInputs& host);
// VESK_DB_PATH when set and non-empty, else "vesk.db".
std::string default_runtime_db_path();

// Joins path components with "/" (the host's separator here).
std::string join(std::string a, const std::string& b);

}  // namespace vesk::installer
