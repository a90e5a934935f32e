// Path helpers with Python's pathlib and os.path semantics (POSIX only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::py {

// os.path.expanduser: "~" and "~/..." from $HOME (else the password database), "~user/...".
std::string expanduser(std::string_view path);
// Path(path).resolve(strict=False): absolute, symlinks followed where they
// exist, ".." and "." removed, missing tails kept as written. Raises
// RuntimeError("Symlink loop from '/p'") for a loop of links and
// ValueError("embedded null byte") for a NUL in the path.
std::string resolve_path(std::string_view path);
// os.path.normpath (pure: no file system access). "" gives ".".
std::string normpath(std::string_view path);
// os.path.abspath: normpath(join(cwd, path)).
std::string abspath(std::string_view path);
// os.path.join.
std::string path_join(std::string_view a, std::string_view b);
// PurePosixPath(path).parts, .name, .suffix, .stem, .parent (as a string).
std::vector<std::string> path_parts(std::string_view path);
std::string path_name(std::string_view path);
std::string path_suffix(std::string_view path);
std::string path_stem(std::string_view path);
std::string path_parent(std::string_view path);

// Creates `dir` and every missing ancestor, each new one with mode 0700
// exactly (the umask aside); directories that exist keep their mode. True
// when `dir` itself was made. OSError when a component exists and is not a
// directory, or cannot be made.
bool make_private_directories(const std::string& dir);
// PurePosixPath(path).as_posix() (collapses "//" except a leading pair, drops "." parts and a trailing "/").
std::string pure_posix(std::string_view path);
// PurePath.is_relative_to / relative_to for already-resolved paths.
bool path_is_relative_to(std::string_view path, std::string_view base);

// The whole content of a file (Path.read_bytes); the OSError subclass of the failure.
std::string read_file_bytes(const std::string& path);
// Writes `bytes` to `path` through a temporary file in the same directory:
// written, given `mode` (and, when `times` is set, its access and
// modification times, as struct timespec[2]), fsynced, then renamed over
// `path`, so a crash or a concurrent writer never leaves a torn file. The
// temporary file is removed on failure; errors raise OSError for `path`.
void write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode = 0600,
                       const void* times = nullptr);

}  // namespace vesk::py
