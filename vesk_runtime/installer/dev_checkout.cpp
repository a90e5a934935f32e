// Builds and runs the repository checks of a development checkout.
#include "vesk_runtime/installer/dev_checkout.hpp"

#include <sys/stat.h>

#include "vesk_runtime/installer/environment.hpp"
#include "vesk_runtime/installer/files.hpp"
#include "vesk_runtime/installer/layout.hpp"
#include "vesk_runtime/installer/process.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::installer {

namespace {

// The maintenance modules of the repository, by dotted name.
constexpr const char* kIntegrity = "tools.history_integrity_check";
// Passed to python as "-m" names, so the dots stand for folders below the checkout root.
constexpr const char* kRouting = "tools.history_routing_check";
constexpr const char* kSnapshot = "tools.history_snapshot";
constexpr const char* kContinuity = "tools.history_continuity_check";
constexpr const char* kStream = "tools.stream_check";

// The label is the part after the last dot, so tools.stream_check becomes stream_check. Without a
// dot, rfind gives npos, adding 1 wraps to 0 and the whole name is kept.
DevCheck module_check(const std::string& python, const std::string& module, std::vector<std::string> extra = {}) {
  DevCheck c;
  c.label = module.substr(module.rfind('.') + 1);
  c.argv = {python, "-m", module};
  for (auto& e : extra) c.argv.push_back(std::move(e));
  return c;
}

}  // namespace

std::vector<std::string> latest_history_entry_ids(const std::string& repo_root, std::size_t count) {
  std::vector<std::string> ids;
  const std::string path = join(repo_root, HISTORY_INDEX_FILE);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ids;
  const std::string text = py::read_file_bytes(path);
  // The result is dropped: the call is here to raise on bytes that are not UTF-8 before the text
  // is split.
  py::utf8::decode_strict(text);
  for (const auto& raw : py::splitlines(text)) {
    const std::string line = py::strip(raw);
    if (line.empty() || line.front() != '|') continue;
    const std::string inner = py::strip_chars(line, "|");
    // The outer bars are already gone, so a row "| 12 | title |" is cut at its inner bar and gives
    // "12". With a single cell, find returns npos and substr takes the whole row.
    const auto bar = inner.find('|');
    const std::string first = py::strip(inner.substr(0, bar));
    // Header and dashed separator rows fail this test, as their first cell is not all digits.
    if (!first.empty() && py::isdigit(first)) {
      ids.push_back(first);
      if (ids.size() >= count) break;
    }
  }
  return ids;
}

std::vector<DevCheck> repo_dev_checks(const std::string& root, const std::string& python_path) {
  std::vector<DevCheck> checks;
  checks.push_back({"doctor", {python_path, "vesk.py", "doctor"}});
  checks.push_back(module_check(python_path, kIntegrity));
  checks.push_back(module_check(python_path, kRouting));
  const auto ids = latest_history_entry_ids(root, 3);
  // Without ids the snapshot check is left out and five checks remain; ids 7, 8 and 9 are passed
  // as "7,8,9".
  if (!ids.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? "," : "") + ids[i];
    checks.push_back(module_check(python_path, kSnapshot,
                                  {"--agent", DEV_AGENT_LABEL, "--entries", joined, "--token-budget", "1800"}));
  }
  checks.push_back(module_check(python_path, kContinuity));
  checks.push_back(module_check(python_path, kStream));
  return checks;
}

std::vector<std::string> run_repo_dev_checks(const std::string& repo_root, const std::string& python_bin) {
  const std::string root = py::resolve_path(repo_root);
  const std::string python = python_bin.empty() ? repo_venv_python(root) : python_bin;
  std::vector<std::string> ran;
  RunOptions options;
  // vesk.py and the tools modules are found relative to the working directory, so the checks must
  // start in the checkout root.
  options.cwd = root;
  // The list is built once, before the first check runs, so the entry ids are fixed by then. A
  // label is added only after its command returns.
  for (const auto& check : repo_dev_checks(root, python)) {
    run_command(check.argv, options);
    ran.push_back(check.label);
  }
  return ran;
}

DevInstallResult install_repo_dev_environment(const std::string& repo_root, bool upgrade_pip,
                                              const std::string& interpreter) {
  DevInstallResult r;
  r.repo_root = py::resolve_path(repo_root);
  r.venv_dir = join(r.repo_root, ".venv");
  r.python_bin = ensure_repo_virtualenv(r.repo_root, interpreter);
  install_requirements(r.python_bin, r.repo_root, upgrade_pip);
  run_command({r.python_bin, "-m", "pip", "install", "pytest"});
  const std::string built = build_checkout(r.repo_root);
  const std::string site = site_packages(r.python_bin);
  make_dirs(site);
  // Python reads .pth files in site-packages at start-up and adds the folders they name to
  // sys.path. The file must therefore be in place before the checks start new interpreters.
  write_text(join(site, CHECKOUT_PATH_FILE), built + "\n");
  r.checks_run = run_repo_dev_checks(r.repo_root, r.python_bin);
  return r;
}

}  // namespace vesk::installer
