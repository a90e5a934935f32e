// The surface library: content-addressed copies of surface files, written
// atomically and checked by hash after every write.
#include "vesk_runtime/surface_adapters.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"

namespace vesk::surface_adapters {

namespace py = vesk::py;

namespace {

// Stores and repairs surface files by content hash. Both operations read the source once, hash
// those bytes and write the same bytes, so what lands in the target is what was checked even if
// the source changes meanwhile; the target is then read back and hashed again. store_copy reports
// a mismatch by throwing, while repair_copy returns it as a verdict, though file system errors
// still reach the caller from both. Paths are resolved before they are compared or reported; the
// root is kept merely expanded and resolved at each store.
std::string resolved(std::string_view path) { return py::resolve_path(py::expanduser(path)); }

// Follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// examined for any other reason. A directory counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// mkdir -p with the default mode (0777 less the umask); an existing
// directory is accepted.
void make_directories(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The error code form of the call is used so that a failure surfaces as the runtime's own OS
  // error naming the directory, not as a filesystem exception.
  if (ec) py::raise_os_error(ec.value(), dir);
}

// Copies `source` (whose bytes are `bytes`) over `target` atomically with
// the source's permission bits and access and modification times.
void copy_with_stat(const std::string& source, const std::string& bytes, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) py::raise_os_error(errno, source);
  // Access time first, then modification time, the order POSIX uses for such pairs.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky:
  // 0100644 becomes 0644.
  py::write_file_atomic(target, bytes, st.st_mode & 07777, times);
}

std::string mismatch(const std::string& expected, const std::string& got) {
  return "expected " + expected + ", got " + got;
}

}  // namespace

Value SurfaceFileCopy::to_dict() const {
  Value out = Value::object();
  out["artifact_path"] = artifact_path;
  out["surface_sha256"] = surface_sha256;
  out["copied"] = copied;
  out["source_path"] = source_path;
  return out;
}

Value SurfaceFileRepair::to_dict() const {
  Value out = Value::object();
  out["artifact_path"] = artifact_path;
  // The key is present even without a source, with null as its value.
  out["source_path"] = source_path ? Value(*source_path) : Value(nullptr);
  out["surface_sha256"] = surface_sha256;
  out["status"] = status;
  out["action"] = action;
  out["errors"] = Value::array();
  for (const std::string& e : errors) out["errors"].push_back(e);
  return out;
}

std::string _file_sha256(const std::string& path) { return py::sha256_hex(py::read_file_bytes(path)); }

SurfaceFileAdapter::SurfaceFileAdapter(const std::optional<std::string>& root) {
  std::string location = DEFAULT_SURFACE_DIR;
  if (root && !root->empty()) {
    location = *root;
  } else if (const char* env = std::getenv("VESK_SURFACE_DIR"); env && *env) {
    location = env;
  }
  root_ = py::expanduser(location);
}

SurfaceFileCopy SurfaceFileAdapter::store_copy(std::string_view source_path,
                                               const std::optional<std::string>& surface_sha256) const {
  const std::string source = resolved(source_path);
  if (!exists(source)) throw py::FileNotFoundError(source);
  const std::string bytes = py::read_file_bytes(source);
  const std::string actual = py::sha256_hex(bytes);
  // The expected hash is compared as exact text, so upper-case digits would not match.
  if (surface_sha256 && !surface_sha256->empty() && *surface_sha256 != actual) {
    throw py::ValueError("Surface hash mismatch before copy: " + mismatch(*surface_sha256, actual));
  }
  make_directories(root_);
  const std::string target = resolved(py::path_join(root_, actual + ".vesk.png"));
  // Storing a file that already is the library file for its content skips the write, which would
  // replace the file with itself. The hash check below still runs.
  const bool copied = source != target;
  if (copied) copy_with_stat(source, bytes, target);
  const std::string copied_hash = _file_sha256(target);
  if (copied_hash != actual) {
    throw py::ValueError("Surface hash mismatch after copy: " + mismatch(actual, copied_hash));
  }
  return SurfaceFileCopy{target, actual, copied, source};
}

SurfaceFileRepair SurfaceFileAdapter::repair_copy(std::string_view artifact_path, const std::string& surface_sha256,
                                                  const std::optional<std::string>& source_path) const {
  const std::string artifact = resolved(artifact_path);
  const bool has_source = source_path && !source_path->empty();
  // The result starts out as a failure, so an early return needs only to fill in the errors; the
  // two successful paths set status and action themselves.
  SurfaceFileRepair out{artifact, std::nullopt, surface_sha256, "FAIL", "repair_failed", {}};
  std::string problem = "stored artifact missing";
  if (exists(artifact)) {
    const std::string actual = _file_sha256(artifact);
    if (actual == surface_sha256) {
      // The source is reported here but not opened: an intact artifact passes even if its repair
      // source is missing.
      if (has_source) out.source_path = resolved(*source_path);
      out.status = "PASS";
      out.action = "verified_existing";
      return out;
    }
    problem = "stored artifact hash mismatch: " + mismatch(surface_sha256, actual);
  }
  if (!has_source) {
    out.errors = {problem, "no repair source available"};
    return out;
  }
  const std::string source = resolved(*source_path);
  out.source_path = source;
  if (!exists(source)) {
    out.errors = {problem, "repair source missing: " + source};
    return out;
  }
  const std::string bytes = py::read_file_bytes(source);
  const std::string source_hash = py::sha256_hex(bytes);
  // Checked before anything is written, so a wrong source leaves the stored artifact as it was.
  // Naming the damaged artifact as its own source ends here too.
  if (source_hash != surface_sha256) {
    out.errors = {problem, "repair source hash mismatch: " + mismatch(surface_sha256, source_hash)};
    return out;
  }
  // The artifact's own directory is created, not the adapter's root, so a repair also works for a
  // file outside the library.
  make_directories(py::path_parent(artifact));
  copy_with_stat(source, bytes, artifact);
  const std::string repaired = _file_sha256(artifact);
  if (repaired != surface_sha256) {
    out.errors = {problem, "repaired artifact hash mismatch: " + mismatch(surface_sha256, repaired)};
    return out;
  }
  out.status = "PASS";
  out.action = "repaired_from_source";
  return out;
}

}  // namespace vesk::surface_adapters
