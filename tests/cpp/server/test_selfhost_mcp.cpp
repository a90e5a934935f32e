// The MCP stdio server: line framing, JSON-RPC errors, the methods and tools,
// the database path and the command line (through the fake-backed program).
#include <gtest/gtest.h>

#include "tests/cpp/server/process_helpers.hpp"
#include "tests/fake/fake_memory.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/server/mcp.hpp"
#include "vesk_runtime/server/memory_api.hpp"

#include <unistd.h>

#include <filesystem>
#include <set>

using namespace vesk;
using namespace vesk::selfhost_mcp;
namespace fs = std::filesystem;

namespace {

// Runs the loop over `input` in byte mode with the cap `cap`; the output lines.
std::vector<std::string> serve(const std::string& input, std::int64_t cap = DEFAULT_MCP_MAX_LINE_BYTES,
                               MemoryOperations* memory = nullptr) {
  // Serves the calls that pass no memory. It is new for each call, so nothing remembered in one
  // call is found in a later one; a test that wants to keep its store passes its own.
  test_support::FakeMemory own;
  std::size_t pos = 0;
  // The callback stands in for a read of at most n bytes that stops after a newline. With "ab\ncd"
  // and n = 10 it gives "ab\n", then "cd", then an empty string for the end of input; with n = 2
  // it gives "ab" first and "\n" next, so a long line reaches the reader in pieces.
  BinaryLineReader reader(
      [&](std::size_t n) {
        std::size_t end = pos;
        while (end < input.size() && end - pos < n) {
          // The index moves past the newline before the loop stops, so the piece keeps its newline
          // and the reader can tell a finished line from a cut one.
          if (input[end++] == '\n') break;
        }
        std::string out = input.substr(pos, end - pos);
        pos = end;
        return out;
      },
      cap);
  std::vector<std::string> lines;
  run_selfhost_mcp_server(
      memory ? *memory : own, [&] { return reader.next(); },
      [&](const std::string& line) {
        // Each answer must come with its own newline. It is taken off here so that the tests
        // compare bare JSON.
        EXPECT_EQ(line.back(), '\n');
        lines.push_back(line.substr(0, line.size() - 1));
      });
  return lines;
}

// For inputs that must be answered by exactly one line. A wrong count fails the test with the
// input shown, and the empty string returned for no answer keeps lines[0] from being read out of
// an empty vector.
std::string one(const std::string& input) {
  auto lines = serve(input + "\n");
  EXPECT_EQ(lines.size(), 1u) << input;
  return lines.empty() ? "" : lines[0];
}

// Answers are compared byte for byte, so these constants fix the compact form and the sorted keys
// as well as the content. The id is null because none could be taken from the request.
const std::string PARSE = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
const std::string INVALID = R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
// Carries the same code and message as INVALID; the reason under "data" is what tells the two
// apart.
const std::string TOO_LARGE =
    R"({"error":{"code":-32600,"data":{"reason":"request too large"},"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";

// For tests that look at single members of an answer instead of its exact bytes. Each call runs a
// server of its own.
py::Value call(const std::string& request) {
  return py::json_loads(one(request));
}

// Pastes `params` in as raw JSON, not as a quoted string, so a caller can also send an array, a
// number or a string where an object is expected.
std::string tool_call(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)" + params + "}";
}

}  // namespace

TEST(McpFraming, ErrorsAndSkippedLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xx", PARSE},
      {"{} {}", PARSE},
      {"\xff\xfe{}", PARSE},
      {"[]", INVALID},
      {"5", INVALID},
      {"\"s\"", INVALID},
      {"true", INVALID},
      {"null", INVALID},
      {R"({"id":3,"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"a","method":5})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-2.5,"method":"ping"})", R"({"id":-2.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", R"({"id":"","jsonrpc":"2.0","result":{}})"},
      // Only a string, a number or null is an id: any other is refused, never echoed.
      {R"({"jsonrpc":"2.0","id":false,"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":[1,{"b":2,"a":1}],"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"nope"})", INVALID},
      {R"({"id":{"a":1},"method":5})", INVALID},
      // Nor a number that does not round-trip: it would be written back as
      // no JSON at all (Infinity, NaN).
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":-1e400,"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":NaN,"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":Infinity,"method":"nope"})", INVALID},
      {R"({"jsonrpc":"2.0","id":1e300,"method":"ping"})", R"({"id":1e+300,"jsonrpc":"2.0","result":{}})"},
      // Nor one that is written back as another number: below the smallest
      // double, between two of them, or with more digits than a double keeps;
      // the same value in other words is echoed.
      {R"({"jsonrpc":"2.0","id":1e-400,"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":-1e-400,"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":2.5e-324,"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":0.10000000000000000001,"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","id":9007199254740993.0,"method":"ping"})", INVALID},
      {R"({"jsonrpc":"2.0","\u0069d":1e-400,"method":"ping"})", INVALID},
      {R"({"id":3,"jsonrpc":"2.0","id":1e-400,"method":"ping"})", INVALID},
      {R"({"id":1e-400,"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":5e-324,"method":"ping"})", R"({"id":5e-324,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":0e-400,"method":"ping"})", R"({"id":0.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1E2,"method":"ping"})", R"({"id":100.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":0.1,"method":"ping"})", R"({"id":0.1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1e16,"method":"ping"})", R"({"id":1e+16,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-0.0,"method":"ping"})", R"({"id":-0.0,"jsonrpc":"2.0","result":{}})"},
      // An integer of any size is echoed with every digit: past 64 bits
      // either way, of 30 digits, beside the ends of 64 bits; a method it
      // cannot call is answered with the same id.
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
       R"({"id":-9223372036854775809,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-123456789012345678901234567890,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":-123456789012345678901234567890,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
       R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":1,"jsonrpc":"2.0"})"},
      // The whole name is reported, past a NUL it holds.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping\u0000tail"})",
       R"({"error":{"code":-32601,"message":"Method not found: ping\u0000tail"},"id":1,"jsonrpc":"2.0"})"},
  };
  // Each case meets a new server, so their order does not matter. In the silent inputs that
  // follow, an explicit null id makes a request a notification: the unknown method "nope" gets no
  // error there, though with a number as its id it would.
  for (const auto& [in, out] : cases) EXPECT_EQ(one(in), out) << in;
  // Notifications, blank lines and a batch of notifications write nothing.
  EXPECT_TRUE(serve("\n   \t \n" R"({"jsonrpc":"2.0","method":"nope"})" "\n"
                    R"({"jsonrpc":"2.0","id":null,"method":"nope"})" "\n"
                    R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])" "\n")
                  .empty());
}

TEST(McpFraming, BatchesAnswerEachElementInOrder) {
  auto lines = serve(R"([{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","method":"x"},)"
                     R"(1,{"jsonrpc":"2.0","id":1,"method":"ping"},[],{"jsonrpc":"2.0","id":{},"method":"ping"}])" "\n");
  // Six elements give five lines, since the notification "x" is not answered. The answers come as
  // separate lines, not as one array. The count is asserted because the checks below index into
  // the vector.
  ASSERT_EQ(lines.size(), 5u);
  // The id 2 comes before the id 1, which shows that the order is that of the batch and not of the
  // ids.
  EXPECT_EQ(lines[0], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[1], INVALID);
  EXPECT_EQ(lines[2], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // An empty array inside a batch is an invalid element; it is not opened as a batch of its own.
  EXPECT_EQ(lines[3], INVALID);
  EXPECT_EQ(lines[4], INVALID);
  // Each element's id is judged by its own text.
  lines = serve(R"([ {"jsonrpc":"2.0","id":1e-400,"method":"ping"} , {"jsonrpc":"2.0","id":1e-300,"method":"ping"},)"
                R"("x",{"params":{"id":1e-400},"jsonrpc":"2.0","id":0.5,"method":"ping"}])" "\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], INVALID);
  EXPECT_EQ(lines[1], R"({"id":1e-300,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[2], INVALID);
  // The 1e-400 in this element sits under "params", ahead of the real id. A check that took the
  // first "id" in the text would refuse the request; the element's own id is 0.5 and is echoed.
  EXPECT_EQ(lines[3], R"({"id":0.5,"jsonrpc":"2.0","result":{}})");
}

TEST(McpFraming, LineCapAndLastLineWithoutNewline) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";  // 40 bytes
  const std::string answer = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  // The caps below are counted from this length, so a change to the ping's text must fail here
  // before it moves the boundary unnoticed.
  ASSERT_EQ(ping.size(), 40u);
  // With a cap of 41 the ping and its newline fit exactly; one more byte does not.
  EXPECT_EQ(serve(ping + "\n", 41), std::vector<std::string>{answer});
  // The leading space makes 41 bytes and the newline 42, one over the cap. The second ping must
  // still be answered, so the reader has to find the next line's start after refusing one.
  EXPECT_EQ(serve(" " + ping + "\n" + ping + "\n", 41), (std::vector<std::string>{TOO_LARGE, answer}));
  // A line many times the cap is skipped whole with one error.
  EXPECT_EQ(serve(std::string(100000, 'x') + "\n" + ping, 41), (std::vector<std::string>{TOO_LARGE, answer}));
  // The last line may lack its newline.
  EXPECT_EQ(serve(ping, 41), std::vector<std::string>{answer});
  // A line that is not UTF-8 is answered as a parse error and the loop goes on.
  EXPECT_EQ(serve("\"\xc3\x28\"\n" + ping + "\n"), (std::vector<std::string>{PARSE, answer}));
}

TEST(McpFraming, TextModeReader) {
  std::vector<std::string> lines = {"abc\n", "de"};
  std::size_t i = 0;
  // This source hands over whole lines and marks the end with nullopt, where the byte source above
  // gives an empty string.
  TextLineReader reader([&]() -> std::optional<std::string> {
    if (i == lines.size()) return std::nullopt;
    return lines[i++];
  }, 3);
  // The newline counts towards the cap: "abc\n" has 4 characters against a cap of 3, while "de"
  // has 2 and passes.
  EXPECT_EQ(reader.next().kind, LineItem::Kind::Oversized);
  auto last = reader.next();
  EXPECT_EQ(last.kind, LineItem::Kind::Line);
  EXPECT_EQ(last.text, "de");
  EXPECT_EQ(reader.next().kind, LineItem::Kind::End);
}

TEST(McpMethods, InitializeNegotiatesTheVersion) {
  // The three versions the server knows are echoed; anything else is answered with 2025-06-18 and
  // no error. The match is exact: a trailing space or a number in place of the string falls back
  // too. Null and an empty array count as missing params.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2030-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26 "})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"(null)", "2025-06-18"},
      {R"([])", "2025-06-18"},
  };
  for (const auto& [params, version] : cases) {
    auto r = call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}");
    EXPECT_EQ(r["result"]["protocolVersion"], version) << params;
    // The server's name and capabilities must not vary with the version that was agreed.
    EXPECT_EQ(r["result"]["serverInfo"], py::json_loads(R"({"name":"vesk","title":"VESK Memory","version":"v1"})"));
    EXPECT_EQ(r["result"]["capabilities"], py::json_loads(R"({"tools":{"listChanged":false}})"));
  }
  // An array that holds something is refused, unlike the empty one in the cases above.
  EXPECT_EQ(one(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[1]})"),
            R"({"error":{"code":-32602,"message":"initialize params must be an object"},"id":1,"jsonrpc":"2.0"})");
  // A ping is answered whatever its params are; the object rule belongs to initialize.
  EXPECT_EQ(one(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1,2]})"), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST(McpMethods, ToolListDefinitions) {
  const auto tools = call(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  // Name, title and the one required argument of each tool. The comparison goes by index, so the
  // order of the list is tested as well.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"vesk_remember", "VESK Remember", "text"},
      {"vesk_recall", "VESK Recall", "query"},
      {"vesk_context", "VESK Context", "query"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [name, title, required] = expected[i];
    EXPECT_EQ(tools[i]["name"], name);
    EXPECT_EQ(tools[i]["title"], title);
    EXPECT_EQ(tools[i]["inputSchema"]["required"], py::Value::array({required}));
    EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);
    EXPECT_FALSE(tools[i].contains("outputSchema"));
  }
  EXPECT_TRUE(py::py_equal(tools[1]["inputSchema"]["properties"]["limit"],
            py::json_loads(R"({"type":"integer","description":"Maximum number of memories to return.","default":5})")));
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["max_chars"]["default"], 8000);
  // The remembering tool declares that it writes, yet does not destroy anything.
  EXPECT_TRUE(py::py_equal(tools[0]["annotations"], py::json_loads(R"({"readOnlyHint":false,"destructiveHint":false})")));
}

TEST(McpMethods, ToolCallRefusalsAndResults) {
  auto err = [](const std::string& params) {
    return call(tool_call(params))["error"];
  };
  // The message quotes the name as Python's repr would: single quotes, or double ones when the
  // name holds an apostrophe. A name that is not a string is turned into text first, so true
  // becomes 'True', and a missing one is the empty string. Case and spaces count. The vesk_forget
  // case has bad arguments as well, which shows that the name is judged first.
  const std::vector<std::pair<std::string, std::string>> unknown = {
      {R"({"name":"VESK_recall"})", "Unknown tool: 'VESK_recall'"},
      {R"({"name":" vesk_recall"})", "Unknown tool: ' vesk_recall'"},
      {R"({"name":"vesk_forget","arguments":5})", "Unknown tool: 'vesk_forget'"},
      {R"({})", "Unknown tool: ''"},
      {R"({"name":"it's"})", "Unknown tool: \"it's\""},
      {R"({"name":5})", "Unknown tool: '5'"},
      {R"({"name":true})", "Unknown tool: 'True'"},
  };
  for (const auto& [params, message] : unknown) {
    EXPECT_EQ(err(params)["code"], -32602) << params;
    EXPECT_EQ(err(params)["message"], message) << params;
  }
  // Malformed params are a JSON-RPC error, under "error". Failures inside a known tool, tested
  // below, come back under "result" with isError set.
  EXPECT_EQ(err(R"({"name":"vesk_recall","arguments":[1]})")["message"], "tools/call arguments must be an object");
  EXPECT_EQ(err(R"("x")")["message"], "tools/call params must be an object");

  auto result = [](const std::string& params) { return call(tool_call(params))["result"]; };
  // An empty array passes as no arguments, so what fails is the missing query; [1] was refused
  // above.
  auto no_query = result(R"({"name":"vesk_recall","arguments":[]})");
  EXPECT_TRUE(py::py_equal(no_query, py::json_loads(R"({"content":[{"type":"text","text":"query is required"}],"isError":true})")));
  // A limit outside 1 to 50 is reported, not moved to the nearest bound.
  EXPECT_EQ(result(R"({"name":"vesk_recall","arguments":{"query":"q","limit":0}})")["content"][0]["text"],
            "limit must be between 1 and 50");
  // A limit sent as the string "3" is accepted as a number, and the max_chars beside it does not
  // make the call fail.
  EXPECT_EQ(result(R"({"name":"vesk_recall","arguments":{"query":"q","limit":"3","max_chars":9}})")["isError"], false);
  // An unexpected failure reaches the client as a fixed sentence that tells nothing of its cause.
  const auto broken = result(R"({"name":"vesk_remember","arguments":{"text":"FAIL"}})");
  EXPECT_EQ(broken["content"][0]["text"], "Internal tool execution error");
  EXPECT_EQ(broken["isError"], true);
  // A write refused for lack of space says so, also when the full disk was
  // found in its vector step and the write undone.
  for (const char* text : {"DISK FULL", "VECTOR DISK FULL"}) {
    // The text is pasted between JSON quotes without escaping, so the values in this loop must
    // hold no quote or backslash.
    const auto full = result(std::string(R"({"name":"vesk_remember","arguments":{"text":")") + text + R"("}})");
    EXPECT_EQ(full["content"][0]["text"], "Insufficient storage: the disk holding the store is full") << text;
    EXPECT_EQ(full["isError"], true) << text;
  }
}

TEST(McpMethods, RememberThenRecallInOneSession) {
  test_support::FakeMemory memory;
  const auto lines = serve(tool_call(R"({"name":"vesk_remember","arguments":{"text":"Zoë likes tea"}})") + "\n" +
                               tool_call(R"({"name":"vesk_recall","arguments":{"query":"tea"}})") + "\n",
                           DEFAULT_MCP_MAX_LINE_BYTES, &memory);
  ASSERT_EQ(lines.size(), 2u);
  // The bytes are read as unsigned char because plain char may be signed: a UTF-8 byte such as
  // 0xC3 would then be negative and pass the comparison.
  for (const auto& l : lines)
    for (unsigned char c : l) EXPECT_LT(c, 0x80);  // every output line is ASCII
  const auto receipt = py::json_loads(lines[0])["result"];
  EXPECT_EQ(receipt["isError"], false);
  const std::string text = receipt["content"][0]["text"];
  // The text block is the receipt as JSON indented by two spaces. The 22 characters are the brace
  // and newline (2), the indent (2), "accepted" with its quotes (10), the colon and space (2),
  // true and the comma (5) and the last newline (1).
  EXPECT_EQ(text.substr(0, 22), "{\n  \"accepted\": true,\n");
  EXPECT_NE(text.find("\n  \"session_id\": null\n}"), std::string::npos);
  // The text and the structured content must describe the same receipt, so a client may read
  // either.
  EXPECT_EQ(py::json_loads(text), receipt["structuredContent"]);
  const auto recalled = py::json_loads(lines[1])["result"];
  EXPECT_EQ(recalled["structuredContent"]["memories"][0]["text"], "Zo\xc3\xab likes tea");
  EXPECT_NE(lines[1].find("Zo\\\\u00eb likes tea"), std::string::npos);  // the text field, escaped twice
}

TEST(McpMethods, TheSameTextInAnotherNamespaceSessionOrScopeKeepsTheFirst) {
  // The process id in the name keeps test processes that run side by side from sharing a database.
  // This test opens a real store on disk instead of the fake.
  const fs::path dir = fs::temp_directory_path() / ("vesk-mcp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto memory = open_memory_runtime((dir / "vesk.db").string());
  // Each later place differs from the first in one thing: the namespace, an added session or an
  // added scope. They are JSON fragments pasted after a comma inside the arguments.
  const std::vector<std::string> places = {R"("namespace":"alpha")", R"("namespace":"beta")",
                                           R"("namespace":"alpha","session_id":"s-1")",
                                           R"("namespace":"alpha","scope":"user")"};
  std::string input;
  for (const auto& place : places) {
    input += tool_call(R"({"name":"vesk_remember","arguments":{"text":"Deploy key rotation happens every Friday.",)" +
                       place + "}}") + "\n";
  }
  // The recalls come after all the writes, so a write that replaced an earlier one would show as a
  // missing memory.
  for (const auto& place : places) {
    input += tool_call(R"({"name":"vesk_recall","arguments":{"query":"deploy key rotation",)" + place + "}}") + "\n";
  }
  const auto lines = serve(input, DEFAULT_MCP_MAX_LINE_BYTES, memory.get());
  // The store is closed before its directory is removed, and both happen before the first ASSERT,
  // which would leave the function and skip them.
  memory->close();
  fs::remove_all(dir);
  ASSERT_EQ(lines.size(), 2 * places.size());
  std::set<std::string> ids;
  for (std::size_t i = places.size(); i < lines.size(); ++i) {
    const auto memories = py::json_loads(lines[i])["result"]["structuredContent"]["memories"];
    // Exactly one memory per place also means that the recall in alpha alone does not bring back
    // the copies stored under the session or the scope.
    ASSERT_EQ(memories.size(), 1u) << places[i - places.size()];
    EXPECT_EQ(memories[0]["text"], "Deploy key rotation happens every Friday.");
    ids.insert(memories[0]["id"].get<std::string>());
  }
  // Four different ids show four separate memories; a copy merged into another would repeat an id
  // and shrink the set.
  EXPECT_EQ(ids.size(), places.size());
}

TEST(McpPaths, DefaultDatabasePath) {
  test_support::ScopedEnv env;
  // A blank value counts as unset, so the lookup goes on to VESK_DB_PATH, whose surrounding spaces
  // are dropped.
  env.set("VESK_SERVER_DB", "  ");
  env.set("VESK_DB_PATH", " /data/m.db ");
  EXPECT_EQ(selfhost_mcp::default_db_path(), "/data/m.db");
  env.set("VESK_DB_PATH", std::nullopt);
  env.set("VESK_SERVER_DB", std::nullopt);
  // With both variables unset, a usable /var/lib/vesk comes before the home directories. On such a
  // machine the paths below would not be chosen, so the rest is skipped.
  if (::access("/var/lib/vesk", W_OK | X_OK) == 0) GTEST_SKIP() << "/var/lib/vesk is usable here";
  env.set("HOME", "/home/u");
  // The trailing slash must not be doubled in the result.
  env.set("XDG_DATA_HOME", "/x/");
  EXPECT_EQ(selfhost_mcp::default_db_path(), "/x/vesk/vesk.db");
  // The tilde is expanded from HOME, here /home/u.
  env.set("XDG_DATA_HOME", "~/d");
  EXPECT_EQ(selfhost_mcp::default_db_path(), "/home/u/d/vesk/vesk.db");
  // An empty value is treated like an unset one and gives the usual .local/share under HOME.
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(selfhost_mcp::default_db_path(), "/home/u/.local/share/vesk/vesk.db");
}

TEST(McpCommandLine, RawLinesThroughTheProgram) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Five lines, each owed an answer: one too long, one that is not UTF-8, a ping, a tool list and
  // a tool call. The last has no newline, so it must be answered at the end of input.
  const std::string input = std::string(5000, 'x') + "\n" + "\xff\n" + ping + "\n" +
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"c"}})" + "\n" +
                            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"vesk_recall"}})";
  // The cap is given with spaces around it and must still be read as 1000; the 5000-byte line then
  // exceeds it while the real requests fit.
  auto r = test_support::run({VESK_FAKE_MCP, "--db", "/unused.db"}, {{"VESK_MCP_MAX_LINE_BYTES", " 1000 "}}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Keeps the text before each newline and drops any tail after the last one, so a final answer
  // written without its newline would be missing from the count of five.
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.out.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], TOO_LARGE);
  EXPECT_EQ(lines[1], PARSE);
  EXPECT_EQ(lines[2], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // The cursor is ignored: all three tools come in one answer.
  EXPECT_EQ(py::json_loads(lines[3])["result"]["tools"].size(), 3u);
  // A call without "arguments" is treated like one with an empty object and fails on the missing
  // query.
  EXPECT_EQ(py::json_loads(lines[4])["result"]["content"][0]["text"], "query is required");
}

TEST(McpCommandLine, StartupErrors) {
  // Without debugging, a bad setting ends in status 2 and one line on standard error, with
  // standard output left empty because that stream carries the protocol.
  auto blank = test_support::run({VESK_FAKE_MCP, "--db", "  "}, {{"VESK_DEBUG", std::nullopt}});
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(blank.err, "error: --db path must be non-empty\n");
  EXPECT_EQ(blank.out, "");
  // The debug value is accepted with spaces and in mixed case. The same blank path then exits with
  // 1 and without the short "error: " line.
  auto debug = test_support::run({VESK_FAKE_MCP, "--db", "  "}, {{"VESK_DEBUG", " Yes "}});
  EXPECT_EQ(debug.status, 1);
  EXPECT_EQ(debug.err.find("error: "), std::string::npos);
  // An empty cap is an error, not a request for the default.
  auto bad_cap = test_support::run({VESK_FAKE_MCP}, {{"VESK_MCP_MAX_LINE_BYTES", ""}});
  EXPECT_EQ(bad_cap.status, 1);
  EXPECT_NE(bad_cap.err.find("ValueError"), std::string::npos);
  auto unknown = test_support::run({VESK_FAKE_MCP, "--verbose"}, {});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("vesk-mcp: error: unrecognized arguments: --verbose"), std::string::npos);
  // No input at all is an ordinary end: status 0 and nothing written.
  auto eof = test_support::run({VESK_FAKE_MCP, "--db", "/unused.db"}, {});
  EXPECT_EQ(eof.status, 0);
  EXPECT_EQ(eof.out, "");
  auto help = test_support::run({VESK_FAKE_MCP, "-h"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Run the VESK memory MCP stdio server"), std::string::npos);
}
