// The MCP stdio server: JSON-RPC 2.0, one message per line on standard input
// and output, offering the memory operations as the tools vesk_remember,
// vesk_recall and vesk_context.
//
// Output lines are canonical JSON (keys sorted, no spaces, ASCII only), one
// response per line, flushed after each. Failures of a tool come back as tool
// results with "isError" true; JSON-RPC errors are for protocol misuse.
// Reports of internal failures go to standard error. Single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/server/memory_api.hpp"

namespace vesk::selfhost_mcp {

using py::Value;

constexpr int JSONRPC_PARSE_ERROR = -32700;
constexpr int JSONRPC_INVALID_REQUEST = -32600;
constexpr int JSONRPC_METHOD_NOT_FOUND = -32601;
constexpr int JSONRPC_INVALID_PARAMS = -32602;
constexpr int JSONRPC_INTERNAL_ERROR = -32603;

constexpr std::int64_t DEFAULT_MCP_MAX_LINE_BYTES = 5000000;
// The line cap in force: VESK_MCP_MAX_LINE_BYTES read once, on first use
// (the program reads it before anything else). A value that is not an
// integer raises ValueError, and the server does not start.
std::int64_t max_mcp_line_bytes();

extern const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS;
extern const char* const DEFAULT_PROTOCOL_VERSION;
extern const char* const DEFAULT_DB_PATH;  // "/var/lib/vesk/vesk.db"

// One item of the input: a line (terminator included), a line over the cap,
// or the end of input.
struct LineItem {
  enum class Kind { Line, Oversized, End } kind = Kind::End;
  std::string text;
};

// Reads lines of at most `max_bytes` bytes (terminator included) from a byte
// source. `read_line(n)` returns at most n bytes, stopping after the first
// newline, and an empty text at the end of input. The rest of an oversized
// line is skipped in pieces of 8192 bytes.
class BinaryLineReader {
 public:
  BinaryLineReader(std::function<std::string(std::size_t)> read_line, std::int64_t max_bytes)
      : read_line_(std::move(read_line)), max_bytes_(max_bytes) {}
  LineItem next();

 private:
  std::function<std::string(std::size_t)> read_line_;
  std::int64_t max_bytes_;
};

// Reads whole text lines (nullopt at the end) and marks those whose UTF-8
// form is over the cap.
class TextLineReader {
 public:
  TextLineReader(std::function<std::optional<std::string>()> read_line, std::int64_t max_bytes)
      : read_line_(std::move(read_line)), max_bytes_(max_bytes) {}
  LineItem next();

 private:
  std::function<std::optional<std::string>()> read_line_;
  std::int64_t max_bytes_;
};

// {"error": {"code", ["data",] "message"}, "id", "jsonrpc": "2.0"}.
Value error_response(const Value& request_id, int code, const std::string& message,
                     const std::optional<Value>& data = std::nullopt);
// The answer to one parsed message; nullopt for a notification. A message
// whose id is not a string, a number or null, or is a number that does not
// round-trip through JSON (1e400), is answered -32600 with id null.
// `id_text`, when known, is the id as the message wrote it: a fraction or
// exponent whose value differs from the number written back (1e-400 read as
// 0.0, or digits beyond a double's precision) is refused the same way.
std::optional<Value> handle_jsonrpc_message(MemoryOperations& runtime, const Value& message,
                                            std::optional<std::string_view> id_text = std::nullopt);
// The answers to one input line, in message order (nullopt: notification).
std::vector<std::optional<Value>> handle_jsonrpc_line(MemoryOperations& runtime, const std::string& line);
// The result of one method; raises py::JsonRpcError for protocol refusals.
Value dispatch_mcp_method(MemoryOperations& runtime, const std::string& method, const Value& params);
// Runs one tool (name already checked) and returns the tool result.
Value call_tool(MemoryOperations& runtime, const std::string& name, const Value& arguments);
// The three tool definitions of tools/list.
Value tool_definitions();
// One response as its output line (canonical JSON and a newline).
std::string jsonrpc_line(const Value& payload);

// The loop: reads items until the end of input, writes each response line
// with `write` (which must also flush). Returns at end of input; raises what
// reading or writing raises.
void run_selfhost_mcp_server(MemoryOperations& runtime, const std::function<LineItem()>& next_item,
                             const std::function<void(const std::string&)>& write);
// The loop over the process's standard input (byte mode) and output.
void run_selfhost_mcp_server_stdio(MemoryOperations& runtime);

// VESK_SERVER_DB, else VESK_DB_PATH (trimmed), else /var/lib/vesk/vesk.db when
// that directory may be written and searched, else <data home>/vesk/vesk.db.
std::string default_db_path();

using RuntimeFactory = std::function<std::shared_ptr<MemoryOperations>(const std::string&)>;
// The command line of vesk-mcp (argv without the program name); returns the
// process status (0, or 2 for usage and handled errors). With VESK_DEBUG set
// a handled error is raised instead.
int main(const std::vector<std::string>& argv, const RuntimeFactory& open_runtime = open_memory_runtime);
void run_mcp(const std::vector<std::string>& argv, const RuntimeFactory& open_runtime);
bool debug_enabled();

}  // namespace vesk::selfhost_mcp
