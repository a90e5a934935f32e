// The file-tree browser of the full HTTP edition: a bounded JSON tree of the
// folders and files under one root directory (VESK_API_TREE_ROOT, else the
// working directory), to a limited depth and entry count. It never names a
// path outside its root: the requested path is resolved with every link
// followed and compared with the root component by component (a root
// /srv/app does not contain /srv/app2), and links met while walking are
// listed as files, never followed. It only reads.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_runtime/py/value.hpp"

namespace vesk::server {

std::string tree_root();
std::int64_t tree_max_depth();    // VESK_API_TREE_MAX_DEPTH, default 4, clamped to 0..16
std::int64_t tree_max_entries();  // VESK_API_TREE_MAX_ENTRIES, default 2000, clamped to 1..100000

// The start directory for `requested` under `root`; ValueError "outside root".
std::string resolve_tree_path(const std::string& root, const std::string& requested);

struct TreeWalk {
  std::int64_t max_depth = 4;
  std::int64_t max_entries = 2000;
  std::int64_t counter = 0;
  bool truncated = false;
};
// One level of the listing of `start` (ids relative to `root`), folders first.
// Errors listing `start` itself propagate as the OSError subclass.
py::Value walk_tree(const std::string& start, const std::string& root, std::int64_t depth, TreeWalk& walk);

// The whole GET /tree reply for `path`; raises http::HttpError for the
// refusals (400 "outside root", 404 "path not found", 400 "path is not a directory").
py::Value tree_reply(const std::string& path);

}  // namespace vesk::server
