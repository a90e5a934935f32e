// The full HTTP edition: one application over one runtime serving the whole
// route table (public memory API, runtime operations, knowledge graph and
// identity merges, workspace runs, the file-tree browser, host metrics, the
// chat slots and the web UI), behind the shared request pipeline of
// guards.hpp (shutdown gate, body limit, rate limit, bearer token, cached
// readiness) plus optional CORS and, on tokenless loopback binds, a check
// that the request names a loopback host.
//
// Request layers, outermost first: unexpected failures (500 {"detail":
// "Internal server error"}, logged "Request failed: %s" with the class name
// only), the loopback Host check, CORS, the body limit, the shutdown gate,
// routing (first registered route wins), the route's dependency, the handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/jspace/results.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/server/guards.hpp"
#include "vesk_runtime/server/host_metrics.hpp"
#include "vesk_runtime/server/http.hpp"

namespace vesk::server {

inline constexpr const char* kApiTitle = "VESK Runtime API";
inline constexpr const char* kApiVersion = "0.1";

struct FullAppOptions {
  // The runtime served; absent: opened on VESK_SERVER_DB (else the default path).
  std::shared_ptr<runtime::VeskRuntime> runtime;
  std::shared_ptr<ShutdownState> shutdown_state;  // absent: a new one
  std::shared_ptr<jspace::JLensWorker> jlens_worker;  // absent: from VESK_JSPACE_BACKEND
  // The host the application is bound to, when known. On a loopback bind
  // without a token, requests whose Host header does not name a loopback
  // address or localhost are refused (a page that rebinds its DNS name to
  // 127.0.0.1 cannot reach the API).
  std::optional<std::string> bind_host;
  HostMetricSources metric_sources;  // the host files read by /sys-metrics
  // Where health reads the free space beside the store once writes were
  // refused for lack of space; absent: the file system holding the store.
  FreeSpace free_space;
};

struct FullApp {
  std::shared_ptr<http::App> app;
  std::shared_ptr<ShutdownState> state;
  std::shared_ptr<runtime::VeskRuntime> runtime;
  std::shared_ptr<RateLimiter> limiter;
  bool tokenless = false;     // VESK_API_TOKEN was unset or empty at build
  bool host_checked = false;  // the loopback Host check is in place
};

// Builds the application; the settings it reads are read once, here.
// Errors while building (a database that cannot be opened) propagate.
FullApp create_app(FullAppOptions options = {});
// The application over a runtime opened on VESK_SERVER_DB (empty or unset:
// the default database path).
FullApp create_app_from_env(std::optional<std::string> bind_host = std::nullopt);

// Puts the loopback Host check in front of a tokenless application that is
// about to serve on a loopback address (once; a no-op otherwise). Every way
// of serving a built application passes here before it binds.
void check_host_on_loopback_bind(FullApp& built, std::string_view bind_host);

// The API routes' method and path, in registration order (28 rows).
std::vector<std::pair<std::string, std::string>> route_table(const http::App& app);

// Whether a Host header value names a loopback address or localhost (any port).
bool is_loopback_host_header(std::string_view host);

// The request-value rules of the runtime operation routes (a missing key is
// passed as null). A value that cannot be read as its type (a text that is
// no number, a list, an infinity for an integer) is the client's error:
// http::RequestValidationError, answered 422 with the field `name` in its
// "loc". An integer past 64 bits (in a text too) reads as the nearer end.
namespace body_rules {
std::string text(const py::Value& v, const std::string& fallback = "");
std::string text_or_default(const py::Value& v, const std::string& fallback);
std::int64_t integer_or_default(const py::Value& v, std::int64_t fallback, std::string_view name);
double number_or_default(const py::Value& v, double fallback, std::string_view name);
bool truth(const py::Value& v);
// The key's value, or null when the key is missing.
const py::Value& get(const py::Value& payload, const char* key);
}  // namespace body_rules

}  // namespace vesk::server
