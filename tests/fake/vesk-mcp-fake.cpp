// vesk-mcp over the in-memory fake memory operations, for the framing tests
// and the MCP SDK client test. It opens nothing on disk.
#include <cstdio>

#include "tests/fake/fake_memory.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/server/mcp.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    vesk::selfhost_mcp::max_mcp_line_bytes();
    return vesk::selfhost_mcp::main(
        args, [](const std::string&) { return std::make_shared<vesk::test_support::FakeMemory>(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", vesk::py::exception_class_name(e), e.what());
    return 1;
  }
}
