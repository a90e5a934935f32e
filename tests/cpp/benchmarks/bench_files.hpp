// Files the benchmark tests lay out in their temporary trees.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vesk::bench_test {

inline void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vesk::bench_test
