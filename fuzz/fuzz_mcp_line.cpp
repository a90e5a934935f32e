// Fuzzes the MCP server's handling of one input line (framing, JSON-RPC
// checks, method dispatch, tool calls over the in-memory memory fake). Every
// line must give zero or more responses, never an escaping exception, and
// every response must be one pure-ASCII line of canonical JSON that reads
// back as an object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fake/fake_memory.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/server/mcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vesk::test_support::FakeMemory memory;
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::vector<std::optional<vesk::py::Value>> responses;
  try {
    responses = vesk::selfhost_mcp::handle_jsonrpc_line(memory, line);
  } catch (...) {
    std::abort();  // the loop must answer every line
  }
  for (const auto& r : responses) {
    if (!r) continue;
    const std::string out = vesk::selfhost_mcp::jsonrpc_line(*r);
    if (out.empty() || out.back() != '\n') std::abort();
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(out[i]);
      if (c >= 0x80 || c == '\n') std::abort();
    }
    if (!vesk::py::json_loads(out).is_object()) std::abort();
  }
  return 0;
}
