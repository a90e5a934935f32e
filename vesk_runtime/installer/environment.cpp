// Environment creation and the doctor run for the install steps.
#include "vesk_runtime/installer/environment.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "vesk_runtime/installer/files.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"

// Prepares Python environments through child processes and hands the results on as paths. For an
// installed layout, ensure_virtualenv comes first, because install_repo runs the layout's
// interpreter without creating it; install_repo then adds requirements, builds the checkout and
// copies the built module into site-packages. A development checkout gets its own .venv from
// ensure_repo_virtualenv, and the requirement, build and site-packages steps work for either kind.
extern char** environ;

namespace vesk::installer {

namespace {

// stat follows links, so a link whose target is gone counts as missing; a .venv with such an
// interpreter link is set up again.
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

void install_requirements(const std::string& python_bin, const std::string& repo_root, bool upgrade_pip) {
  const std::string requirements = join(repo_root, "requirements.txt");
  // Runs first so that the requirements below are installed by the upgraded pip.
  if (upgrade_pip) run_command({python_bin, "-m", "pip", "install", "--upgrade", "pip"});
  if (exists(requirements)) run_command({python_bin, "-m", "pip", "install", "-r", requirements});
}

std::string build_checkout(const std::string& repo_root) {
  RunOptions in_checkout;
  in_checkout.cwd = repo_root;
  run_command({"bash", join(repo_root, "scripts/build")}, in_checkout);
  const char* build_dir = std::getenv("VESK_BUILD_DIR");
  // An empty VESK_BUILD_DIR counts as unset. A relative value such as "out" gives
  // repo_root/out/python, while an absolute "/tmp/out" replaces the root in join and gives
  // /tmp/out/python.
  return join(join(repo_root, build_dir && *build_dir ? build_dir : "build/default"), "python");
}

std::string site_packages(const std::string& python_bin) {
  RunOptions capture;
  capture.capture = true;
  // print ends its line with a newline, which would otherwise become part of the path. platlib is
  // Python's folder for packages with compiled modules.
  return py::strip(
      run_command({python_bin, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"}, capture).out);
}

void install_repo(const InstallLayout& layout, bool upgrade_pip, bool include_dashboard) {
  // The dashboard program is not part of this build, so there is no
  // dashboard extra to select.
  (void)include_dashboard;
  const std::string python_bin = layout_python(layout);
  install_requirements(python_bin, layout.repo_root, upgrade_pip);
  const std::string built = build_checkout(layout.repo_root);
  const std::string site = site_packages(python_bin);
  make_dirs(site);
  namespace fs = std::filesystem;
  std::error_code ec;
  // Failing to open or step through the folder ends the loop with ec set, and the check after the
  // loop raises it under the folder's name.
  for (fs::directory_iterator it(built, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The module is two files that go together: the loader vesk_runtime<suffix>
    // and the core vesk_runtime_core<suffix> it loads from beside itself.
    const bool module = name.rfind("vesk_runtime", 0) == 0 && it->path().extension() == ".so";
    const bool data = it->path().extension() == ".vtok" || name == "vesk_runtime_data";
    if (!module && !data) continue;
    // recursive is needed for the vesk_runtime_data folder, and overwrite_existing lets a repeated
    // install replace earlier files.
    fs::copy(it->path(), fs::path(site) / name,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) py::raise_os_error(ec.value(), (fs::path(site) / name).string());
  }
  if (ec) py::raise_os_error(ec.value(), built);
  ensure_persistence(layout);
}

RunResult run_doctor(const InstallLayout& layout) {
  RunOptions options;
  options.capture = true;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // "VESK_DB_PATH=" is 13 characters long. Dropping an inherited entry leaves the one appended
    // below as the only setting the child can see.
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
  // On 64-bit Linux, venv makes lib64 a link to lib unless that path already exists; creating it
  // first keeps it a real directory.
  make_dirs(join(venv_dir, "lib64"));
  run_command({interpreter, "-m", "venv", venv_dir});
  return python_bin;
}

}  // namespace vesk::installer
