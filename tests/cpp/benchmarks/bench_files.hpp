// Files the benchmark tests lay out in their temporary trees.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::bench_test {

inline void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entries of the system's temporary folder whose names begin with `prefix`
// (tests that count them hold a vesk::testing::PrivateTmpdir).
inline std::size_t temp_entries(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    n += e.path().filename().string().rfind(prefix, 0) == 0;
  }
  return n;
}

// The member names of an object, in order.
inline std::vector<std::string> keys_of(const vesk::py::Value& v) {
  std::vector<std::string> out;
  for (const auto& item : v.items()) out.push_back(item.key());
  return out;
}

}  // namespace vesk::bench_test
