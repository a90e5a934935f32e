// Computes install layouts from the host platform, the home directory and,
// for Windows layouts, LOCALAPPDATA.
#include "vesk_runtime/installer/layout.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"

namespace vesk::installer {

// Works out where an installation keeps its files. host_inputs gathers the platform, home
// directory and LOCALAPPDATA into one struct, and detect_layout derives the paths from that struct
// and the chosen checkout root, so a layout for another platform can be computed by passing other
// inputs. The paths are built up with join, which uses "/" for Windows layouts too.
bool _is_windows_host() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::string current_platform_label() {
  if (_is_windows_host()) return "windows";
  struct utsname name {};
  if (uname(&name) != 0) return "";
  std::string sys = name.sysname;
  for (auto& c : sys) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // macOS reports itself as Darwin; other systems keep their lower-cased name, so Linux gives
  // "linux".
  return sys == "darwin" ? "macos" : sys;
}

HostInputs host_inputs() {
  HostInputs in;
  in.is_windows = _is_windows_host();
  in.platform_label = current_platform_label();
  if (const char* home = std::getenv("HOME")) {
    in.home = home;
  } else {
    // The user database is asked only when HOME is unset; an empty HOME is taken as it is.
    const passwd* pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_dir == nullptr) throw py::RuntimeError("Could not determine home directory.");
    in.home = pw->pw_dir;
  }
  if (const char* lad = std::getenv("LOCALAPPDATA")) in.local_app_data = std::string(lad);
  return in;
}

std::string join(std::string a, const std::string& b) {
  // An absolute second part replaces the first, as in pathlib: "/a" and "/b" give "/b", while
  // "/a/" and "b" give "/a/b".
  if (!b.empty() && b.front() == '/') return b;
  if (a.empty()) return b;
  if (a.back() != '/') a += '/';
  return a + b;
}

namespace {

// pathlib joins drop a trailing "/" of the base and collapse "//": keep the
// forms pathlib prints.
std::string as_path(const std::string& p) { return p.empty() ? std::string(".") : py::pure_posix(p); }

}  // namespace

InstallLayout detect_layout(const std::optional<std::string>& repo_root, const std::string& default_repo_root,
                            const HostInputs& host) {
  InstallLayout l;
  // An empty repo_root counts as not given and falls back to the default.
  const std::string& chosen = (repo_root && !repo_root->empty()) ? *repo_root : default_repo_root;
  l.repo_root = py::resolve_path(chosen);
  l.is_windows = host.is_windows;
  const std::string home = as_path(host.home);
  std::string entry_dir;
  std::string exe;
  if (host.is_windows) {
    const std::string fallback = join(join(home, "AppData"), "Local");
    const std::string root_base = host.local_app_data ? *host.local_app_data : fallback;
    // LOCALAPPDATA set but empty gives the relative root "VESK"; only an unset one falls back to
    // AppData/Local under the home directory.
    l.install_root = root_base.empty() ? std::string("VESK") : join(as_path(root_base), "VESK");
    l.bin_dir = join(l.install_root, "bin");
    entry_dir = "Scripts";
    exe = ".exe";
  } else {
    // Any label but "macos" takes the .local/share branch, including the empty one left by a
    // failed uname.
    l.install_root = host.platform_label == "macos"
                         ? join(join(join(home, "Library"), "Application Support"), "VESK")
                         : join(join(join(home, ".local"), "share"), "vesk");
    l.bin_dir = join(join(home, ".local"), "bin");
    entry_dir = "bin";
  }
  // The environment and the database's state folder are siblings under install_root, so replacing
  // the environment leaves the database alone.
  l.venv_dir = join(l.install_root, "runtime");
  const std::string entries = join(l.venv_dir, entry_dir);
  l.vesk_entry = join(entries, "vesk" + exe);
  l.benchmark_entry = join(entries, "vesk-benchmark" + exe);
  l.dashboard_entry = join(entries, "vesk-dash" + exe);
  l.persistent_db_path = join(join(l.install_root, "state"), "vesk.db");
  return l;
}

std::string default_runtime_db_path() {
  const char* v = std::getenv("VESK_DB_PATH");
  if (v != nullptr && *v != '\0') return v;
  return "vesk.db";
}

}  // namespace vesk::installer
