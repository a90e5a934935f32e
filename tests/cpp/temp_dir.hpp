// A fresh private folder for one test's files, under VESK_TEST_TMP when the
// build sets it (ctest does), else the system's temporary folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace vesk::testing
