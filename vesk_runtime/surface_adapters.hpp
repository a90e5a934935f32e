// Hash-verified copies of image-surface files in a flat, content-addressed
// directory (the surface library), and repair of a stored copy from a
// source file. Works on the file system only: no database, no PNG parsing.
//
// Every copy is written through a temporary file in the target directory,
// fsynced and renamed into place, so a reader never meets a half-written
// library file and two callers storing the same content at once each leave
// a whole file. Paths are expanded ("~"), made absolute and resolved.
// Thread safety: an adapter holds only its root and may be shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/value.hpp"

namespace vesk::surface_adapters {

using vesk::py::Value;

// The library's default location, relative to the working directory at the
// time a copy is stored.
inline constexpr const char* DEFAULT_SURFACE_DIR = ".vesk/surfaces";

// The result of storing a copy.
struct SurfaceFileCopy {
  std::string artifact_path;   // resolved path of the library file
  std::string surface_sha256;  // SHA-256 of the source, 64 lower-case hex digits
  bool copied = false;         // false when the source already is the library file
  std::string source_path;     // resolved path of the source
  Value to_dict() const;
  friend bool operator==(const SurfaceFileCopy&, const SurfaceFileCopy&) = default;
};

// The verdict of a repair: status "PASS" (action "verified_existing" or
// "repaired_from_source") or "FAIL" ("repair_failed", with two errors: the
// problem of the stored copy, then why the repair failed).
struct SurfaceFileRepair {
  std::string artifact_path;
  std::optional<std::string> source_path;
  std::string surface_sha256;  // the caller's expected hash, unchanged
  std::string status;
  std::string action;
  std::vector<std::string> errors;
  Value to_dict() const;
  friend bool operator==(const SurfaceFileRepair&, const SurfaceFileRepair&) = default;
};

// SHA-256 of the whole content of the file at `path` (read at once).
std::string _file_sha256(const std::string& path);

class SurfaceFileAdapter {
 public:
  // The library directory: `root` when given and non-empty, else
  // VESK_SURFACE_DIR when set and non-empty (read now), else
  // DEFAULT_SURFACE_DIR; "~" expanded, nothing created or resolved.
  explicit SurfaceFileAdapter(const std::optional<std::string>& root = std::nullopt);
  const std::string& root() const noexcept { return root_; }

  // Copies the source into the library as "<sha256>.vesk.png" (carrying its
  // permission bits and times) and verifies the copy. FileNotFoundError for
  // a missing source; ValueError "Surface hash mismatch before copy: ..."
  // when a non-empty expected hash differs from the source's, "... after
  // copy: ..." when the copy does not read back. A refused source creates
  // no directory.
  SurfaceFileCopy store_copy(std::string_view source_path,
                             const std::optional<std::string>& surface_sha256 = std::nullopt) const;
  // Verifies the stored copy at `artifact_path` against `surface_sha256`
  // and, when missing or wrong, replaces it from `source_path` if that file
  // has the expected hash. Raises nothing of its own: every outcome is a
  // SurfaceFileRepair. An empty `source_path` counts as no source.
  SurfaceFileRepair repair_copy(std::string_view artifact_path, const std::string& surface_sha256,
                                const std::optional<std::string>& source_path = std::nullopt) const;

 private:
  std::string root_;
};

}  // namespace vesk::surface_adapters
