// A fresh private folder for one test's files, under VESK_TEST_TMP when the
// build sets it (ctest does), else the system's temporary folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::testing {

// Creates <root>/<prefix>-XXXXXX (mode 0700, as mkdtemp makes it) and
// returns its absolute path; throws std::runtime_error when it cannot.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("VESK_TEST_TMP");
  const fs::path root = fs::absolute(base ? fs::path(base) : fs::temp_directory_path());
  fs::create_directories(root);
  std::string tmpl = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(tmpl);
}

// Points TMPDIR at a fresh private folder for the object's lifetime, so that a
// test counting what the code under test leaves in the temporary folder does
// not see the files of tests running beside it; restores TMPDIR and removes
// the folder afterwards.
class PrivateTmpdir {
 public:
  PrivateTmpdir() : dir_(make_temp_dir("vesk-tmpdir")) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;
  const std::filesystem::path& path() const noexcept { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

}  // namespace vesk::testing
