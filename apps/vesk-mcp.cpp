// vesk-mcp: the MCP stdio server of the memory tools.
//
//   vesk-mcp [--db DB]
//
// Reads JSON-RPC 2.0 messages, one per line, on standard input and writes
// one response per line on standard output until the input ends. Errors
// print "error: <message>" and exit with status 2; with VESK_DEBUG set they
// are reported with their kind and exit with status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/server/mcp.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    vesk::selfhost_mcp::max_mcp_line_bytes();  // a bad line cap stops the server before anything else
    return vesk::selfhost_mcp::main(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", vesk::py::exception_class_name(e), e.what());
    return 1;
  }
}
