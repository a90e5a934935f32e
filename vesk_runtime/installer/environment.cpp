// Environment creation and the doctor run for the install steps.
#include "vesk_runtime/installer/environment.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "vesk_runtime/installer/files.hpp"
#include "vesk_runtime/py/paths.hpp"

extern char** environ;

namespace vesk::installer {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string layout_python(const InstallLayout& layout) {
  return join(layout.venv_dir, layout.is_windows ? "Scripts/python.exe" : "bin/python");
}

std::string ensure_virtualenv(const InstallLayout& layout, const std::string& interpreter) {
  if (exists(layout.vesk_entry) && exists(layout.benchmark_entry)) return layout.venv_dir;
  make_dirs(layout.install_root);
  make_dirs(layout.bin_dir);
  run_command({interpreter, "-m", "venv", layout.venv_dir});
  return layout.venv_dir;
}

RunResult run_doctor(const InstallLayout& layout) {
  RunOptions options;
  options.capture = true;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 13) != "VESK_DB_PATH=") env.emplace_back(*e);
  }
  env.push_back("VESK_DB_PATH=" + layout.persistent_db_path);
  options.env = std::move(env);
  return run_command({layout.vesk_entry, "doctor"}, options);
}

std::string repo_venv_python(const std::string& repo_root) { return join(join(join(repo_root, ".venv"), "bin"), "python"); }

std::string ensure_repo_virtualenv(const std::string& repo_root, const std::string& interpreter) {
  const std::string root = py::resolve_path(repo_root);
  const std::string python_bin = repo_venv_python(root);
  if (exists(python_bin)) return python_bin;
  const std::string venv_dir = join(root, ".venv");
  make_dirs(join(venv_dir, "lib64"));
  run_command({interpreter, "-m", "venv", venv_dir});
  return python_bin;
}

}  // namespace vesk::installer
