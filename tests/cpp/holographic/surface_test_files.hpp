// File helpers shared by the surface test suites: a private temporary
// directory under VESK_TEST_TMP and whole-file reads and writes.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace surface_test {

inline std::filesystem::path temp_dir(const char* prefix) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("VESK_TEST_TMP");
  fs::path root = fs::absolute(base ? fs::path(base) : fs::temp_directory_path());
  fs::create_directories(root);
  std::string tmpl = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(tmpl);
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace surface_test
