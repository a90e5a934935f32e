// The web UI mount. See webui.hpp.
#include "vesk_runtime/server/webui.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::server {

namespace {

// Serves a directory of static files over HTTP. webui_dir picks the directory and checks that it
// has a start page; the index route and the static middleware each keep their own copy of a
// directory or page path and answer through file_response, which turns a path into a 200 or a 404.
// The default directory is one process-wide string, so it must be set before webui_dir is called
// for that call to see it.
std::string& default_dir_storage() {
  static std::string dir;
  return dir;
}
[[maybe_unused]] const bool kDefaultDirMade = vesk::fork::make_at_import<&default_dir_storage>();

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes; a failed stat counts as no file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string content_type_for(const std::string& path) {
  // Lower-cased first, so "LOGO.PNG" still gets image/png.
  const std::string suffix = py::lower(py::path_suffix(path));
  if (suffix == ".html" || suffix == ".htm") return "text/html; charset=utf-8";
  if (suffix == ".js" || suffix == ".mjs") return "text/javascript; charset=utf-8";
  if (suffix == ".css") return "text/css; charset=utf-8";
  if (suffix == ".json") return "application/json";
  if (suffix == ".svg") return "image/svg+xml";
  if (suffix == ".png") return "image/png";
  if (suffix == ".ico") return "image/x-icon";
  if (suffix == ".txt" || suffix == ".md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

http::Response not_found() { return http::detail_response(404, "Not Found"); }

}  // namespace

void set_default_webui_dir(std::string dir) { default_dir_storage() = std::move(dir); }
const std::string& default_webui_dir() { return default_dir_storage(); }

std::optional<std::string> webui_dir() {
  const char* raw = std::getenv("VESK_WEBUI_DIR");
  std::string candidate = (raw && *raw) ? py::expanduser(raw) : default_webui_dir();
  if (candidate.empty()) return std::nullopt;
  if (!is_regular_file(py::path_join(candidate, "dashboard.html"))) return std::nullopt;
  return candidate;
}

http::Response file_response(const std::string& path) {
  if (!is_regular_file(path)) return not_found();
  http::Response r;
  try {
    r.body = py::read_file_bytes(path);
  } catch (const py::OSError&) {
    // The file can vanish or prove unreadable after the check above, so a failed read gives the
    // same 404.
    return not_found();
  }
  r.status = 200;
  r.content_type = content_type_for(path);
  return r;
}

void add_webui_index_route(http::App& app, const std::string& dir) {
  const std::string page = py::path_join(dir, "dashboard.html");
  // The lambda owns its copy of the path and reads the file on each request, so an edited page
  // shows without a restart.
  app.add_route({{"GET"}, "/", {}, [page](http::Request&) { return file_response(page); }});
}

http::Middleware webui_static_middleware(const http::App& app, const std::string& dir) {
  // app is held by reference and must outlive the middleware; its routes are read per request, so
  // routes added later also win.
  return [&app, dir](http::Request& request, const http::Next& next) -> http::Response {
    if (request.method != "GET" && request.method != "HEAD") return next(request);
    // Only the path is compared, not the method: a GET on a POST-only route goes to next, not to
    // the files.
    for (const http::Route& r : app.routes())
      if (http::match_route_path(r.path, request.path)) return next(request);
    // Only plain relative names below the directory: no "..", no empty or
    // "." parts, no NUL; then the resolved file must still lie inside it
    // (a link out of the directory is not served).
    const std::string rel = request.path.size() > 1 ? request.path.substr(1) : std::string();
    if (rel.empty() || rel.find('\0') != std::string::npos) return next(request);
    // A request for "//x" leaves "/x" here, whose root part "/" is refused.
    for (const std::string& part : py::path_parts(rel))
      if (part == ".." || part == "." || part == "/") return not_found();
    try {
      // Both sides are resolved before they are compared, so a dir that is itself a link still
      // contains its files.
      const std::string base = py::resolve_path(dir);
      const std::string file = py::resolve_path(py::path_join(base, rel));
      if (!py::path_is_relative_to(file, base) || file == base) return not_found();
      return file_response(file);
    } catch (const std::exception&) {
      return not_found();
    }
  };
}

}  // namespace vesk::server
