// POSIX path handling with the host's semantics: posixpath (normpath, join,
// abspath, expanduser, realpath) and PurePosixPath parsing.
#include "vesk_runtime/py/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::py {
namespace {

// The root and the non-empty, non-"." parts of a PurePosixPath. Exactly two
// leading slashes are kept as the root "//" (POSIX leaves their meaning to
// the implementation); one or three and more give "/".
struct Parsed {
  // Empty for a relative path.
  std::string root;
  // ".." stays as a part: dropping it without looking at the file system could change the target
  // when the part before it is a symlink.
  std::vector<std::string> tail;
};

Parsed parse_pure(std::string_view p) {
  Parsed out;
  std::string_view rel = p;
  if (!p.empty() && p[0] == '/') {
    // "//a" keeps "//", while "///a" takes the other branch and leaves "//a" in rel, whose empty
    // parts the loop drops.
    if (p.size() >= 2 && p[1] == '/' && !(p.size() >= 3 && p[2] == '/')) {
      out.root = "//";
      rel = p.substr(2);
    } else {
      out.root = "/";
      rel = p.substr(1);
    }
  }
  std::size_t start = 0;
  // The bound includes rel.size(), so an empty rel or a trailing slash gives one last empty part,
  // which is dropped; start then passes the end and the loop stops.
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (!part.empty() && part != ".") out.tail.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// Joins the first `count` parts, which must not exceed tail.size(); path_parent passes one less to
// drop the name. The root brings its own slash, so separators go only between parts.
std::string format_pure(const std::string& root, const std::vector<std::string>& tail, std::size_t count) {
  std::string out = root;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('/');
    out += tail[i];
  }
  return out.empty() ? "." : out;
}

// posixpath.split.
std::pair<std::string, std::string> split_path(const std::string& p) {
  const auto slash = p.rfind('/');
  const std::size_t i = slash == std::string::npos ? 0 : slash + 1;
  std::string head = p.substr(0, i), tail = p.substr(i);
  // "/a/b" splits into "/a/" and "b", and the head is trimmed to "/a". A head of slashes alone is
  // the root and stays whole.
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

std::string current_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // ERANGE only means the buffer is too small, so the call is repeated with twice the room.
    if (errno != ERANGE) raise_os_error(errno);
    buf.resize(buf.size() * 2);
  }
}

std::string read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) raise_os_error(errno, path);
    // readlink cuts a long target short without an error and writes no terminator, so a completely
    // filled buffer may hold a truncated target and is read again at double size.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The C calls stop at the first NUL and would act on a shorter path than the one given.
void refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
}

// The home directory of the current user or of `name` from the password
// database; nullopt when there is no such entry.
std::optional<std::string> passwd_home(const std::string* name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The system's figure is only a starting size and may be -1; ERANGE below doubles the buffer.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = name ? ::getpwnam_r(name->c_str(), &pw, buf.data(), buf.size(), &found)
                        : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return std::nullopt;
    // The entry's strings live in buf, so the directory is copied out before buf goes away.
    return std::string(pw.pw_dir);
  }
}

// posixpath._joinrealpath (non-strict): walks `rest` onto `path`, following
// symlinks that exist. `seen` maps each link met to its resolution, or to
// nullopt while it is being resolved; meeting an unresolved link again is a
// loop, and the walk then returns the rest unresolved with ok == false.
std::pair<std::string, bool> join_real(std::string path, std::string rest,
                                       std::map<std::string, std::optional<std::string>>& seen) {
  // An absolute path, be it the caller's or a link's target, discards what was walked so far and
  // starts again at the root.
  if (!rest.empty() && rest[0] == '/') {
    rest.erase(0, 1);
    path = "/";
  }
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!path.empty()) {
        auto [head, tail] = split_path(path);
        // The links in path are already followed, so cutting its last name gives the real parent.
        // A relative path that has climbed above its start grows instead: ".." becomes "../..". At
        // "/" the head is "/" again, so the root is its own parent.
        path = tail == ".." ? path_join(path_join(head, ".."), "..") : head;
      } else {
        path = "..";
      }
      continue;
    }
    std::string newpath = path_join(path, name);
    struct stat st {};
    // A name that lstat cannot examine counts as a plain one, which is how missing tails are kept.
    const bool is_link = ::lstat(newpath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!is_link) {
      path = std::move(newpath);
      continue;
    }
    if (auto it = seen.find(newpath); it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      return {path_join(newpath, rest), false};
    }
    // Marked before the recursion so that a way back here is noticed: with a -> b and b -> a,
    // resolving a meets b, then a again with no resolution, and the walk ends with ok == false.
    seen[newpath] = std::nullopt;
    // A relative target counts from the directory holding the link, hence path and not newpath.
    auto [resolved, ok] = join_real(path, read_link(newpath), seen);
    if (!ok) return {path_join(resolved, rest), false};
    path = resolved;
    seen[newpath] = resolved;
  }
  return {path, true};
}

}  // namespace

std::string expanduser(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  // i is the end of the "~" or "~user" prefix: for "~user/x" it is 5, the name is the 4 characters
  // after the tilde, and "/x" is appended to the home.
  std::size_t i = path.find('/', 1);
  if (i == std::string_view::npos) i = path.size();
  std::string home;
  if (i == 1) {
    // A HOME that is set but empty is still used: "~/x" then gives "/x".
    if (const char* env = std::getenv("HOME")) {
      home = env;
    } else {
      auto h = passwd_home(nullptr);
      if (!h) return std::string(path);
      home = *h;
    }
  } else {
    const std::string name(path.substr(1, i - 1));
    refuse_nul(name);
    auto h = passwd_home(&name);
    if (!h) return std::string(path);
    home = *h;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string out = home + std::string(path.substr(i));
  // A home of "/" was stripped to nothing above, so a bare "~" comes out empty here and means the
  // root.
  return out.empty() ? "/" : out;
}

// Works on the text alone, so "link/.." becomes "." wherever the link points; resolve_path
// therefore follows links before it normalizes.
std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t initial = 0;
  if (path[0] == '/') {
    initial = (path.size() >= 2 && path[1] == '/' && !(path.size() >= 3 && path[2] == '/')) ? 2 : 1;
  }
  std::vector<std::string_view> comps;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept where nothing can cancel it: at the start of a relative path or after another
    // kept "..". Otherwise it removes the previous component, so "../a/../.." gives "../..".
    // Directly under the root it is dropped, so "/.." gives "/".
    if (comp != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(comp);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(initial, '/');
  for (std::size_t k = 0; k < comps.size(); ++k) {
    if (k) out.push_back('/');
    out.append(comps[k]);
  }
  return out.empty() ? "." : out;
}

std::string abspath(std::string_view path) {
  // The current directory is asked for only when the path is relative, so an absolute one still
  // works when getcwd fails.
  if (!path.empty() && path[0] == '/') return normpath(path);
  return normpath(path_join(current_dir(), path));
}

std::string path_join(std::string_view a, std::string_view b) {
  // An absolute b replaces a entirely. An empty b leaves a trailing slash: "a" and "" give "a/".
  if (!b.empty() && b[0] == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string resolve_path(std::string_view path) {
  refuse_nul(path);
  std::map<std::string, std::optional<std::string>> seen;
  // The walk starts from an empty path, so a relative input stays relative until abspath puts the
  // current directory in front and cancels any leading "..".
  const std::string resolved = abspath(join_real(std::string(), pure_posix(path), seen).first);
  // A loop leaves the walk unresolved; stat() on the result tells a loop
  // (ELOOP) apart from a path that merely does not exist yet.
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 && errno == ELOOP)
    throw RuntimeError("Symlink loop from " + repr_str(resolved));
  return resolved;
}

std::vector<std::string> path_parts(std::string_view path) {
  Parsed p = parse_pure(path);
  if (!p.root.empty()) p.tail.insert(p.tail.begin(), p.root);
  return p.tail;
}

std::string path_name(std::string_view path) {
  const Parsed p = parse_pure(path);
  // "/" and "." have no parts and give an empty name.
  return p.tail.empty() ? std::string() : p.tail.back();
}

std::string path_suffix(std::string_view path) {
  const std::string name = path_name(path);
  const auto i = name.rfind('.');
  // A dot that begins or ends the name starts no suffix: ".profile" and "a." have none, while
  // "a.tar.gz" has ".gz".
  if (i == std::string::npos || i == 0 || i + 1 >= name.size()) return {};
  return name.substr(i);
}

std::string path_stem(std::string_view path) {
  const std::string name = path_name(path);
  const auto i = name.rfind('.');
  // The same test as in path_suffix, so stem plus suffix is always the whole name.
  if (i == std::string::npos || i == 0 || i + 1 >= name.size()) return name;
  return name.substr(0, i);
}

std::string path_parent(std::string_view path) {
  const Parsed p = parse_pure(path);
  // "a" gives "." and "/" gives "/"; both "/" and "." are their own parent, which ends the climb
  // in make_private_directories.
  return format_pure(p.root, p.tail, p.tail.empty() ? 0 : p.tail.size() - 1);
}

std::string pure_posix(std::string_view path) {
  const Parsed p = parse_pure(path);
  return format_pure(p.root, p.tail, p.tail.size());
}

bool path_is_relative_to(std::string_view path, std::string_view base) {
  const Parsed p = parse_pure(path), b = parse_pure(base);
  if (p.root != b.root || b.tail.size() > p.tail.size()) return false;
  // Compares whole parts, so "/ab" is not under "/a". A ".." is compared as an ordinary name,
  // hence the need for resolved paths.
  for (std::size_t i = 0; i < b.tail.size(); ++i)
    if (p.tail[i] != b.tail[i]) return false;
  return true;
}

std::string read_file_bytes(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) raise_os_error(errno, path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept aside because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      raise_os_error(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode, const void* times) {
  std::string dir = path_parent(path);
  if (dir.empty()) dir = ".";
  // The temporary file shares the target's directory because rename cannot cross file systems.
  const std::string tmp = path_join(dir, "." + path_name(path) + "." + token_hex(6) + ".tmp");
  int fd;
  do {
    // O_EXCL refuses a name that already exists, and the content stays private to the owner until
    // fchmod sets the requested mode.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) raise_os_error(errno, path);
  // Never returns, since raise_os_error throws, so callers need no exit of their own. The error
  // arrives as an argument, read before close and unlink can change errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    raise_os_error(err, path);
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than offered; the loop continues with the rest.
    const ssize_t n = ::write(fd, p, std::min<std::size_t>(left, std::size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail(errno);
  // Set after the last write, which would otherwise move the modification time again.
  if (times && ::futimens(fd, static_cast<const struct timespec*>(times)) != 0) fail(errno);
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) fail(errno);
  // Handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    raise_os_error(err, path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    raise_os_error(err, path);
  }
}

bool make_private_directories(const std::string& dir) {
  struct stat st {};
  // stat follows links, so a symlink to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    raise_os_error(EEXIST, dir);
  }
  const std::string parent = path_parent(dir);
  // Ancestors come first because mkdir makes one level only; the recursion ends at the first one
  // that exists.
  if (!parent.empty() && parent != dir) make_private_directories(parent);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have made the directory since the stat above; it then counts as existing
    // and keeps its mode.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    raise_os_error(err, dir);
  }
  if (::chmod(dir.c_str(), 0700) != 0) raise_os_error(errno, dir);  // whatever the umask
  return true;
}

}  // namespace vesk::py
