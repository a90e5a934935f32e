// The file-tree browser. See file_tree.hpp.
#include "vesk_runtime/server/file_tree.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/server/guards.hpp"
#include "vesk_runtime/server/http.hpp"

namespace vesk::server {

namespace {

// Matches whole names, case-sensitively, and applies to files as well as folders, so a plain file
// called "build" is left out too.
bool skipped_name(const std::string& name) {
  static const char* const kSkip[] = {".venv", "__pycache__", "build", "dist", "node_modules", "venv"};
  for (const char* s : kSkip)
    if (name == s) return true;
  return name.size() > 0 && name[0] == '.' && name != ".vesk";
}

// Unset or unparsable text gives the fallback, while a number out of range is pulled to the
// nearest bound: a depth of 99 becomes 16, and -1 becomes 0.
std::int64_t clamped_setting(const char* name, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
  const char* raw = std::getenv(name);
  std::int64_t v = fallback;
  if (raw) {
    if (auto n = parse_int_setting(raw)) v = *n;
  }
  return std::clamp(v, lo, hi);
}

// The text after the last dot, case kept: "a.tar.gz" gives "gz", while "Makefile" and "x." give an
// empty string.
std::string file_lang(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string relative_id(const std::string& path, const std::string& root) {
  if (path == root) return ".";
  // With root /srv/app, /srv/app/src/a.py loses nine characters and becomes src/a.py. The root "/"
  // is its own separator, so only one character goes.
  if (py::path_is_relative_to(path, root)) return path.substr(root == "/" ? 1 : root.size() + 1);
  return path;
}

}  // namespace

std::string tree_root() {
  const char* raw = std::getenv("VESK_API_TREE_ROOT");
  if (raw && *raw) return py::resolve_path(py::abspath(raw));
  return py::resolve_path(".");
}

std::int64_t tree_max_depth() { return clamped_setting("VESK_API_TREE_MAX_DEPTH", 4, 0, 16); }
std::int64_t tree_max_entries() { return clamped_setting("VESK_API_TREE_MAX_ENTRIES", 2000, 1, 100000); }

std::string resolve_tree_path(const std::string& root, const std::string& requested) {
  const std::string joined = requested.empty() ? root : py::path_join(root, requested);
  std::string resolved;
  try {
    // Resolving comes before the containment check, so ".." steps and links are already gone when
    // paths are compared: under /srv/app, "../app2" becomes /srv/app2 and is refused.
    resolved = py::resolve_path(joined);
  } catch (const py::ValueError&) {
    throw py::ValueError("outside root");
  }
  if (!py::path_is_relative_to(resolved, root)) throw py::ValueError("outside root");
  return resolved;
}

// Works depth first, with one `walk` shared by the whole recursion, so the entry limit covers the
// entire tree and not each folder. Entries are counted in readdir order and sorted only
// afterwards, so a truncated listing need not hold the alphabetically first names.
py::Value walk_tree(const std::string& start, const std::string& root, std::int64_t depth, TreeWalk& walk) {
  py::Value nodes = py::Value::array();
  if (walk.truncated) return nodes;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(start.c_str()), ::closedir);
  if (!dir) py::raise_os_error(errno, start);
  std::vector<std::pair<std::pair<bool, std::string>, py::Value>> level;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because the lstat and recursion below may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) py::raise_os_error(errno, start);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A subfolder's walk may have used up the limit. This level then stops, but still returns the
    // nodes it has gathered.
    if (walk.truncated) break;
    if (skipped_name(name)) continue;
    walk.counter += 1;
    // The entry that crosses the limit is counted but not listed: with a limit of 2000, exactly
    // 2000 entries are complete, and a 2001st sets `truncated` and leaves the counter at 2001.
    if (walk.counter > walk.max_entries) {
      walk.truncated = true;
      break;
    }
    const std::string path = start == "/" ? "/" + name : start + "/" + name;
    py::Value node = py::Value::object();
    node["id"] = relative_id(path, root);
    node["name"] = name;
    struct stat st {};
    // lstat: a link is never followed, so a link to a folder is a file here.
    const bool is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      node["type"] = "folder";
      node["children"] = py::Value::array();
      // A folder at the depth limit keeps its empty `children`, so depth 0 lists only the start
      // directory's own entries.
      if (depth < walk.max_depth) {
        try {
          node["children"] = walk_tree(path, root, depth + 1, walk);
        } catch (const py::OSError& e) {
          // One unreadable subfolder doesn't fail the whole listing. Children read before the
          // error are dropped, though they stay counted.
          node["children"] = py::Value::array();
          const std::string kind = py::exception_class_name(e);
          node["error"] = (kind == "PermissionError" || kind == "FileNotFoundError") ? kind : "OSError";
        }
      }
    } else {
      node["type"] = "file";
      node["lang"] = file_lang(name);
    }
    level.push_back({{!is_dir, py::lower(name)}, std::move(node)});
  }
  // False sorts before true, hence `!is_dir` puts folders first. Names equal once lower-cased,
  // such as "README" and "readme", keep their readdir order.
  std::stable_sort(level.begin(), level.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, node] : level) nodes.push_back(std::move(node));
  return nodes;
}

py::Value tree_reply(const std::string& path) {
  const std::string root = tree_root();
  std::string start;
  try {
    start = resolve_tree_path(root, path);
  } catch (const py::ValueError&) {
    throw http::HttpError(400, "outside root");
  }
  struct stat st {};
  if (::stat(start.c_str(), &st) != 0) {
    // ENOTDIR arises when a file stands where the path needs a folder.
    if (errno == ENOENT || errno == ENOTDIR) throw http::HttpError(404, "path not found");
    py::raise_os_error(errno, start);
  }
  if (!S_ISDIR(st.st_mode)) throw http::HttpError(400, "path is not a directory");
  TreeWalk walk;
  walk.max_depth = tree_max_depth();
  walk.max_entries = tree_max_entries();
  py::Value tree = walk_tree(start, root, 0, walk);
  py::Value out = py::Value::object();
  out["root"] = root;
  // Echoes the path as requested, whereas node ids are relative to the root: asking for "src"
  // yields ids such as "src/a.py".
  out["path"] = path;
  out["tree"] = std::move(tree);
  out["truncated"] = walk.truncated;
  out["entries_seen"] = walk.counter;
  out["max_depth"] = walk.max_depth;
  out["max_entries"] = walk.max_entries;
  return out;
}

}  // namespace vesk::server
