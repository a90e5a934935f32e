// Directory creation and whole-file writes for the install steps, with the
// host's OSError subclasses for failures.
#include "vesk_runtime/installer/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"

namespace vesk::installer {

// Makes folders and writes files for the install steps, raising any failure with the path
// concerned. write_text creates the file but not its parent folder, so callers run make_dirs
// first, as ensure_persistence does for the database's folder.
void make_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) py::raise_os_error(ec.value(), dir);
  if (!std::filesystem::is_directory(dir, ec)) py::raise_os_error(EEXIST, dir);
}

void write_text(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) py::raise_os_error(errno, path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the write's error is saved first.
      const int err = errno;
      ::close(fd);
      py::raise_os_error(err, path);
    }
    // write may take fewer bytes than asked; the loop goes on from the first unwritten byte.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) py::raise_os_error(errno, path);
}

std::string ensure_persistence(const InstallLayout& layout) {
  make_dirs(py::path_parent(layout.persistent_db_path));
  return layout.persistent_db_path;
}

}  // namespace vesk::installer
