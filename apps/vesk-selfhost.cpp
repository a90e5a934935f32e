// vesk-selfhost: the self-hosted memory service over HTTP.
//
//   vesk-selfhost [--host HOST] [--port PORT] [--db DB]
//
// Needs a bearer token of at least 32 characters in VESK_API_TOKEN or in the
// file named by VESK_API_TOKEN_FILE. Stops gracefully on SIGTERM and SIGINT.
// Start-up errors print "error: <message>" and exit with status 2; with
// VESK_DEBUG set they are reported with their kind and exit with status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/server/http.hpp"
#include "vesk_runtime/server/selfhost.hpp"

int main(int argc, char** argv) {
  vesk::http::fix_mmap_threshold();  // before anything allocates
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return vesk::selfhost::main(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", vesk::py::exception_class_name(e), e.what());
    return 1;
  }
}
