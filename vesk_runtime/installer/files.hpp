// File steps shared by the install operations: directories with their
// missing parents, whole-file text writes, and the database place.
#pragma once

#include <string>

#include "vesk_runtime/installer/layout.hpp"

namespace vesk::installer {

// mkdir -p; an existing directory is accepted. OSError on failure.
void make_dirs(const std::string& dir);
// Replaces the file's whole content with `bytes` (created when missing,
// default mode of the process). OSError on failure.
void write_text(const std::string& path, const std::string& bytes);
// Creates the parent directory of the layout's database file and returns
// `persistent_db_path`; no database file is created.
std::string ensure_persistence(const InstallLayout& layout);

}  // namespace vesk::installer
