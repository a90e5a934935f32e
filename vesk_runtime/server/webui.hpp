// The web UI of the full HTTP edition: a directory of static files whose
// start page is "dashboard.html", served from the same address as the API.
// GET "/" answers the start page; every other GET or HEAD of a path that no
// API route has is looked up as a file of the directory (API routes always
// win; a path that names no regular file inside the directory is 404).
#pragma once

#include <optional>
#include <string>

#include "vesk_runtime/server/http.hpp"

namespace vesk::server {

// The default web UI directory (the "webui" folder of the runtime data laid
// out beside the module); hosts set it once at start-up.
void set_default_webui_dir(std::string dir);
const std::string& default_webui_dir();

// VESK_WEBUI_DIR ("~" expanded; not made absolute) when set and non-empty,
// else the default; nullopt unless "dashboard.html" in it is a regular file
// (a link to one counts). A set override never falls back to the default.
std::optional<std::string> webui_dir();

// A file response: the bytes of `path` with a content type from its suffix;
// 404 {"detail": "Not Found"} when it is not a readable regular file.
http::Response file_response(const std::string& path);

// Registers GET "/" (no dependency) for the start page of `dir`.
void add_webui_index_route(http::App& app, const std::string& dir);
// The static files of `dir` for GET and HEAD paths that no route of `app`
// matches. Added before the other middlewares, it sits innermost, so the
// shutdown gate, the body limit and CORS wrap it as they wrap the routes.
http::Middleware webui_static_middleware(const http::App& app, const std::string& dir);

}  // namespace vesk::server
