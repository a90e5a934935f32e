// vesk-server: the full HTTP edition (every API route and the web UI).
//
//   vesk-server [--host HOST] [--port PORT] [--db DB] [--reload] [--workers N]
//
// Binds 127.0.0.1:8765 by default. Refuses unsafe binds (a remote address
// without a token, or with a token but without TLS in front) unless the
// operator allows them; a refusal prints its message and exits with status 1.
// An address in use prints "error: could not bind to address ..." and exits
// with status 2, before the database is opened. Stops gracefully on SIGTERM
// and SIGINT.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/server/http.hpp"
#include "vesk_runtime/server/launch.hpp"
#include "vesk_runtime/server/webui.hpp"

int main(int argc, char** argv) {
  vesk::http::fix_mmap_threshold();  // before anything allocates
  // The runtime data laid out by the build beside the Python module,
  // <build>/python/vesk_runtime_data next to <build>/vesk-server: the web UI
  // and the data files the benchmarks read.
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    exe[n] = '\0';
    const std::string dir = vesk::py::path_parent(exe);
    const std::string data = dir + "/python/vesk_runtime_data";
    vesk::server::set_default_webui_dir(data + "/webui");
    vesk::benchmarks::set_benchmark_paths(vesk::benchmarks::paths_for_root(data));
  }
  vesk::benchmarks::register_builtin_families();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return vesk::server::main(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", vesk::py::exception_class_name(e), e.what());
    return 1;
  }
}
