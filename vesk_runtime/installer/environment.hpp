// Virtual environments of an installation and of a development checkout,
// and the doctor of the installed main program. Every piece of outside
// work is a child process (installer/process.hpp); nothing is caught.
#pragma once

#include <string>

#include "vesk_runtime/installer/layout.hpp"
#include "vesk_runtime/installer/process.hpp"

namespace vesk::installer {

// The interpreter of the layout's environment: Scripts/python.exe on a
// Windows layout, bin/python otherwise.
std::string layout_python(const InstallLayout& layout);
// Creates the layout's environment with `interpreter -m venv` unless both
// the main and the benchmark entry programs exist; returns venv_dir.
std::string ensure_virtualenv(const InstallLayout& layout, const std::string& interpreter);
// Upgrades pip when asked, then installs the checkout's requirements.txt
// with pip when the file exists.
void install_requirements(const std::string& python_bin, const std::string& repo_root, bool upgrade_pip);
// Runs the project's own build in the checkout (scripts/build, honouring
// VESK_BUILD_DIR) and returns the build's python/ folder, which holds the
// extension module and its data files.
std::string build_checkout(const std::string& repo_root);
// The site-packages folder of the interpreter `python_bin`, asked of it.
std::string site_packages(const std::string& python_bin);
// Installs the package from the checkout `repo_root` into the layout's
// environment: optionally upgrades pip, installs the checkout's
// requirements.txt with pip when present, builds the extension with the
// project's own build (scripts/build in the checkout, honouring
// VESK_BUILD_DIR) and copies the module and its data files (token tables,
// vesk_runtime_data/) from the build's python/ folder into the
// environment's site-packages, then ensure_persistence. The extension is
// not a pip package, so no package index is asked for it.
void install_repo(const InstallLayout& layout, bool upgrade_pip, bool include_dashboard);
// Runs `vesk_entry doctor` with VESK_DB_PATH set to the layout's database
// in the child's environment only; output captured.
RunResult run_doctor(const InstallLayout& layout);
// repo_root/.venv/bin/python, on every host.
std::string repo_venv_python(const std::string& repo_root);
// Creates repo_root/.venv (with lib64 inside it first) unless its
// interpreter exists; returns the interpreter path, absolute.
std::string ensure_repo_virtualenv(const std::string& repo_root, const std::string& interpreter);

}  // namespace vesk::installer
