// A development checkout's repository checks: the entry script's doctor
// and five maintenance modules, run in order with the checkout's own
// interpreter, the first failure stopping the series.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::installer {

// The history index document at the checkout root.
inline constexpr const char* HISTORY_INDEX_FILE = "HISTORY.md";
// The agent label handed to the history snapshot writer.
inline constexpr const char* DEV_AGENT_LABEL = "vesk-dev";

// The first `count` entry ids of the history index's table rows (a row's
// first cell in digits), in document order; empty without the document.
// UnicodeDecodeError for a document that is not UTF-8.
std::vector<std::string> latest_history_entry_ids(const std::string& repo_root, std::size_t count = 3);

// One repository check: its label and its whole argument vector.
struct DevCheck {
  std::string label;
  std::vector<std::string> argv;
};
// The checks for `root` (resolved) with the interpreter `python_path`, in
// running order; the history index is read here.
std::vector<DevCheck> repo_dev_checks(const std::string& root, const std::string& python_path);
// Runs the checks in `repo_root` (resolved), with `python_bin` or, when
// empty, the checkout's environment interpreter; returns the labels run.
std::vector<std::string> run_repo_dev_checks(const std::string& repo_root, const std::string& python_bin);

// What install_repo_dev_environment made and ran.
struct DevInstallResult {
  std::string repo_root;
  std::string venv_dir;
  std::string python_bin;
  std::vector<std::string> checks_run;
};

// The checkout's name in its environment's site-packages: a path file that
// puts the build's python/ folder on the interpreter's path, so rebuilds
// show without reinstalling (the extension is not a pip package, so there
// is no editable install of it).
inline constexpr const char* CHECKOUT_PATH_FILE = "vesk_runtime_checkout.pth";

// Makes the checkout's .venv with `interpreter`, installs its requirements
// and the test runner (pytest) with pip, builds the checkout and links the
// build into the environment, then runs the repository checks.
DevInstallResult install_repo_dev_environment(const std::string& repo_root, bool upgrade_pip,
                                              const std::string& interpreter);

}  // namespace vesk::installer
