// The free space beside a store, read from the file system itself.
#include "vesk_runtime/server/free_space.hpp"

#include <sys/statvfs.h>

#include "vesk_runtime/py/paths.hpp"

namespace vesk::server {

std::optional<std::uint64_t> free_bytes_beside(const std::string& store_path) noexcept {
  try {
    if (store_path.empty() || store_path == ":memory:" || store_path.rfind("file:", 0) == 0) return std::nullopt;
    const std::string dir = py::path_parent(store_path);
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vesk::server
