// The MCP stdio server: line framing, JSON-RPC handling, the methods and the
// memory tools, the database path and the command line. See mcp.hpp.
#include "vesk_runtime/server/mcp.hpp"

#include <cmath>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/server/cli_args.hpp"
#include "vesk_runtime/server/guards.hpp"

namespace vesk::selfhost_mcp {

// The order carries no meaning: `initialize` scans the whole list for an exact match and otherwise
// answers with DEFAULT_PROTOCOL_VERSION, so the default should stay one of these entries.
const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS = {"2025-06-18", "2025-03-26", "2024-11-05"};
const char* const DEFAULT_PROTOCOL_VERSION = "2025-06-18";
const char* const DEFAULT_DB_PATH = "/var/lib/vesk/vesk.db";

namespace {
// The cap read from the environment, kept from the first line on. An atomic
// (constant-initialised, no guard) rather than a function-local static: two
// threads reading the first line at once both read the same variable.
constexpr std::int64_t kCapUnread = INT64_MIN;
// Relaxed loads and stores are enough because the number itself is all that is shared; no other
// data is published through it. A setting of exactly INT64_MIN equals the unread mark and would
// simply be read again on each call.
std::atomic<std::int64_t> g_line_cap{kCapUnread};
}  // namespace

std::int64_t max_mcp_line_bytes() {
  std::int64_t cap = g_line_cap.load(std::memory_order_relaxed);
  if (cap != kCapUnread) return cap;
  cap = [] {
    const char* v = std::getenv("VESK_MCP_MAX_LINE_BYTES");
    if (!v) return DEFAULT_MCP_MAX_LINE_BYTES;
    try {
      // A ValueError for text that is no integer leaves the function before the store below, so
      // nothing is cached and the next call reads the variable again.
      return py::parse_int(v);
    } catch (const py::OverflowError&) {
      // A number too large for 64 bits is clamped by its sign: twenty nines give INT64_MAX, in
      // effect no cap, and the same with a minus gives -1, which the readers treat like any
      // negative cap, so that each non-empty line is oversized.
      return py::strip(v).starts_with('-') ? std::int64_t(-1) : INT64_MAX;
    }
  }();
  g_line_cap.store(cap, std::memory_order_relaxed);
  return cap;
}

// ---------------------------------------------------------------------------
// Reading lines

LineItem BinaryLineReader::next() {
  // One byte more than the cap is requested so that a line that just fits can be told from one
  // that is too long. With a cap of 10, nine characters and a newline make 10 bytes and pass; ten
  // characters and a newline make 11 and are oversized. A negative cap counts as 0, and then even
  // a lone newline is too long.
  const std::size_t cap = max_bytes_ < 0 ? 0 : static_cast<std::size_t>(max_bytes_);
  std::string data = read_line_(cap + 1);
  if (data.empty()) return {LineItem::Kind::End, {}};
  if (data.size() > cap) {
    // When the extra byte is the newline itself, the line has been read to its end, and skipping
    // on would swallow the message after it. Otherwise the rest is read and dropped, so the next
    // call starts at a line boundary. An empty piece means the input ended inside the line, which
    // is still reported as oversized.
    if (data.back() != '\n') {
      for (;;) {
        const std::string piece = read_line_(8192);
        if (piece.empty() || piece.back() == '\n') break;
      }
    }
    return {LineItem::Kind::Oversized, {}};
  }
  return {LineItem::Kind::Line, std::move(data)};
}

// The source has the whole line in memory before the cap is tested, so here the cap limits what is
// handled, not what is read. An empty text counts as the end, therefore a blank line must arrive
// with its terminator.
LineItem TextLineReader::next() {
  auto line = read_line_();
  if (!line || line->empty()) return {LineItem::Kind::End, {}};
  if (static_cast<std::int64_t>(line->size()) > max_bytes_) return {LineItem::Kind::Oversized, {}};
  return {LineItem::Kind::Line, std::move(*line)};
}

// ---------------------------------------------------------------------------
// Framing

namespace {

// Goes to stderr because stdout carries the response lines, where a client would take any other
// text for a message.
void report(const std::string& what, const std::exception& e) {
  const std::string line = what + ": " + py::exception_class_name(e) + ": " + e.what() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Value success_response(const Value& id, Value result) {
  Value r = Value::object();
  r["id"] = id;
  r["jsonrpc"] = "2.0";
  r["result"] = std::move(result);
  return r;
}

}  // namespace

Value error_response(const Value& request_id, int code, const std::string& message,
                     const std::optional<Value>& data) {
  Value err = Value::object();
  err["code"] = code;
  // A null `data` is treated as no data, so the member appears only when it has something to say.
  if (data && !data->is_null()) err["data"] = *data;
  err["message"] = message;
  Value r = Value::object();
  r["error"] = std::move(err);
  r["id"] = request_id;
  r["jsonrpc"] = "2.0";
  return r;
}

namespace {

// The exact decimal value of a JSON number text: its significant digits
// (no leading or trailing zeros; empty for zero), the power of ten of the
// last one, and the sign. nullopt for a text that is no decimal number or
// whose exponent is out of reach.
struct Decimal {
  bool negative = false;
  // The value is `digits`, read as an integer, times ten to the power `exponent`: 1.50 is held as
  // "15" and -1.
  std::string digits;
  long long exponent = 0;
  // Comparing member by member is a comparison of values only because decimal_of strips zeros at
  // both ends, which leaves one form for each number.
  bool operator==(const Decimal&) const = default;
};

// Collects the digits without the dot, counts those after it, and takes that count off the written
// exponent. "1.50e3" gives "150" and 3 - 2 = 1, then one trailing zero moves into the exponent:
// "15" and 2. "1500.0" gives "15000" and -1 and ends as the same "15" and 2, so the two compare
// equal.
std::optional<Decimal> decimal_of(std::string_view t) {
  Decimal d;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) d.negative = t[i++] == '-';
  std::size_t fraction = 0;
  bool dot = false, any = false;
  for (; i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || (t[i] == '.' && !dot)); ++i) {
    if (t[i] == '.') {
      dot = true;
      continue;
    }
    any = true;
    d.digits.push_back(t[i]);
    if (dot) ++fraction;
  }
  if (!any) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    // std::from_chars accepts a minus sign but no plus, so the plus has to be stepped over first.
    if (i < t.size() && t[i] == '+') ++i;
    const auto res = std::from_chars(t.data() + i, t.data() + t.size(), d.exponent);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
    i = t.size();
  }
  // The limit of 2^60 either way leaves room for the subtraction and the increments below without
  // overflowing a long long.
  if (i != t.size() || d.exponent < -(1LL << 60) || d.exponent > (1LL << 60)) return std::nullopt;
  d.exponent -= static_cast<long long>(fraction);
  const std::size_t lead = d.digits.find_first_not_of('0');
  // The exponent is dropped along with the sign, so 0, -0.0 and 0e5 all become the same default
  // value.
  if (lead == std::string::npos) return Decimal{};  // zero, whatever its sign
  d.digits.erase(0, lead);
  // The first digit is now known to be non-zero, so this loop stops before the string is empty and
  // back() stays valid.
  while (d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  return d;
}

// Whether the number `id` (read from `text`) is written back with the value
// the text gave it.
bool round_trips(const Value& id, std::string_view text) {
  if (!id.is_number_float()) return true;  // integers are kept exactly, in any size
  // Compares values, not spellings, so 1.50 may be written back as 1.5. For 1e-400 the text gives
  // "1" and -400, while the value read is 0.0 and gives the zero form, so the id does not
  // round-trip. `sent` is tested first because two empty optionals would compare equal.
  const std::optional<Decimal> sent = decimal_of(text);
  return sent && sent == decimal_of(py::canonical_json(id));
}

// JSON text skimming over a line the reader has accepted already.
std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Returns the index just past a string, object or array, or the index of the character that ends a
// bare number or word. Both kinds of bracket share one depth count, which is enough because the
// JSON reader has already accepted their nesting; brackets inside strings are not counted.
std::size_t skip_value(std::string_view s, std::size_t i) {
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing object or array: in `{"id":7}` the
      // value 7 ends at the brace, which is left for the caller.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return i;
}

// The text of the last "id" member of the object that starts at s[i]
// (the reader keeps the last of repeated keys too), or nullopt.
std::optional<std::string_view> id_text_of_object(std::string_view s, std::size_t i) {
  // Walks only the top-level members, since skip_value passes a nested object in one step; an "id"
  // inside `params` is therefore not mistaken for the message's own. The loop does not stop at the
  // first match, which is how a later duplicate wins. An empty object fails the quote test at once
  // and gives nullopt.
  std::optional<std::string_view> out;
  i = skip_blanks(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const std::size_t key_end = skip_value(s, i);
    const std::string_view key = s.substr(i, key_end - i);
    i = skip_blanks(s, skip_blanks(s, key_end) + 1);  // past the ":"
    const std::size_t value_end = skip_value(s, i);
    if (key == "\"id\"" || (key.find('\\') != std::string_view::npos && py::json_loads(key) == "id"))
      out = s.substr(i, value_end - i);
    i = skip_blanks(s, value_end);
    if (i < s.size() && s[i] == ',') i = skip_blanks(s, i + 1);
  }
  return out;
}

// The id texts of a line's messages: one for an object, one per element of
// an array (nullopt where there is none).
std::vector<std::optional<std::string_view>> id_texts(std::string_view line, const Value& parsed) {
  // The views point into `line`, which must outlive the result. The entries must also stay in step
  // with the parsed elements, because handle_jsonrpc_line pairs them by index.
  std::vector<std::optional<std::string_view>> out;
  std::size_t i = skip_blanks(line, 0);
  if (parsed.is_object()) {
    out.push_back(id_text_of_object(line, i));
  } else if (parsed.is_array()) {
    i = skip_blanks(line, i + 1);
    while (i < line.size() && line[i] != ']') {
      // An element that is not an object still takes a slot; without it, every later id would be
      // checked against the text of another message.
      out.push_back(line[i] == '{' ? id_text_of_object(line, i) : std::nullopt);
      i = skip_blanks(line, skip_value(line, i));
      if (i < line.size() && line[i] == ',') i = skip_blanks(line, i + 1);
    }
  }
  return out;
}

}  // namespace

// The id is checked before anything else, because each later error echoes it. Then come the
// version and method members, then the notification test, and only then dispatch_mcp_method. Its
// exceptions become error responses here, so that one failed request does not end the loop.
std::optional<Value> handle_jsonrpc_message(MemoryOperations& runtime, const Value& message,
                                            std::optional<std::string_view> id_text) {
  if (!message.is_object()) return error_response(nullptr, JSONRPC_INVALID_REQUEST, "Invalid Request");
  const Value id = message.contains("id") ? message["id"] : Value(nullptr);
  // An id is a string, a number (an integer of any size) or null; any other
  // is never echoed, nor a
  // number that JSON cannot write back (1e400 reads as an infinity) or
  // writes back as another number (1e-400 reads as 0.0).
  const bool unwritable = id.is_number_float() &&
                          (!std::isfinite(id.get<double>()) || (id_text && !round_trips(id, *id_text)));
  // An integer beyond 64 bits is read as a big integer, kept exactly.
  const bool number = id.is_number() || py::is_big_int(id);
  if ((!id.is_null() && !id.is_string() && !number) || unwritable)
    return error_response(nullptr, JSONRPC_INVALID_REQUEST, "Invalid Request");
  const auto version = message.find("jsonrpc");
  const auto method = message.find("method");
  if (version == message.end() || !version->is_string() || *version != "2.0" ||
      method == message.end() || !method->is_string())
    return error_response(id, JSONRPC_INVALID_REQUEST, "Invalid Request");
  // An explicit null id is handled like a missing one. The method is not dispatched at all, so a
  // `tools/call` without an id runs no tool. The envelope was checked above, so a malformed
  // message without an id does get an error, with id null.
  if (id.is_null()) return std::nullopt;
  Value params = message.contains("params") ? message["params"] : Value(nullptr);
  // Missing, null or other false-like params become an empty object, so methods that require an
  // object can be called without any. A non-empty array is kept, and `initialize` and `tools/call`
  // refuse it with -32602.
  if (!py::truthy(params)) params = Value::object();
  const std::string name = method->get<std::string>();
  try {
    return success_response(id, dispatch_mcp_method(runtime, name, params));
  } catch (const py::JsonRpcError& e) {
    return error_response(id, e.code(), e.message(), e.data());
  } catch (const std::exception& e) {
    // The details go to stderr only; the client gets a fixed text without the exception's message.
    report("Internal error while handling " + name, e);
    return error_response(id, JSONRPC_INTERNAL_ERROR, "Internal error");
  }
}

std::vector<std::optional<Value>> handle_jsonrpc_line(MemoryOperations& runtime, const std::string& line) {
  Value parsed;
  // A line that is not UTF-8 is a parse error like any other bad line; the
  // server answers it and reads on.
  if (!py::utf8::valid(line, false))
    return {error_response(nullptr, JSONRPC_PARSE_ERROR, "Parse error")};
  try {
    parsed = py::json_loads(line);
  } catch (const py::ValueError&) {
    return {error_response(nullptr, JSONRPC_PARSE_ERROR, "Parse error")};
  }
  if (parsed.is_array()) {
    // An empty batch has no elements to answer, so it gets one error of its own instead of
    // silence.
    if (parsed.empty()) return {error_response(nullptr, JSONRPC_INVALID_REQUEST, "Invalid Request")};
    // The raw texts are needed beside the parsed values because a float has already lost what was
    // written. For `[{"jsonrpc":"2.0","method":"ping","id":1},7]` they are "1" and nullopt, and
    // the answers are an empty result for id 1 and a -32600 error for the 7.
    const auto texts = id_texts(line, parsed);
    std::vector<std::optional<Value>> out;
    out.reserve(parsed.size());
    for (std::size_t k = 0; k < parsed.size(); ++k)
      out.push_back(handle_jsonrpc_message(runtime, parsed[k], k < texts.size() ? texts[k] : std::nullopt));
    return out;
  }
  // A bare value such as `7` or `"x"` yields no texts at all, hence the test before front();
  // handle_jsonrpc_message then refuses it as no object.
  const auto texts = id_texts(line, parsed);
  return {handle_jsonrpc_message(runtime, parsed, texts.empty() ? std::nullopt : texts.front())};
}

// JSON escapes line breaks inside strings, so the newline added here is the only one and marks the
// end of the message.
std::string jsonrpc_line(const Value& payload) {
  std::string out = py::canonical_json(payload);
  out.push_back('\n');
  return out;
}

void run_selfhost_mcp_server(MemoryOperations& runtime, const std::function<LineItem()>& next_item,
                             const std::function<void(const std::string&)>& write) {
  for (;;) {
    LineItem item = next_item();
    if (item.kind == LineItem::Kind::End) return;
    // The text was discarded unparsed, so its id is unknown and the error carries null. Reading
    // goes on, since the reader has already moved past the line.
    if (item.kind == LineItem::Kind::Oversized) {
      Value data = Value::object();
      data["reason"] = "request too large";
      write(jsonrpc_line(error_response(nullptr, JSONRPC_INVALID_REQUEST, "Invalid Request", data)));
      continue;
    }
    // Blank lines get no answer. A line that is not UTF-8 is not tested for blankness but goes on
    // to receive its parse error.
    if (py::utf8::valid(item.text, false) && py::strip(item.text).empty()) continue;
    // Each answer of a batch is written as a line of its own, not gathered into an array, and
    // notifications leave no line.
    for (const auto& response : handle_jsonrpc_line(runtime, item.text))
      if (response) write(jsonrpc_line(*response));
  }
}

void run_selfhost_mcp_server_stdio(MemoryOperations& runtime) {
  // A host that closes its end makes the next write fail with EPIPE (an
  // OSError for the command line), not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::FILE* in = stdin;
  BinaryLineReader reader(
      [in](std::size_t n) {
        std::string out;
        // Stopping at n bytes keeps memory bounded by the cap however long the line is. The
        // unlocked read relies on this being the only thread that reads stdin.
        while (out.size() < n) {
          const int c = getc_unlocked(in);
          // EOF stands for both a read error and the real end, and only ferror tells them apart.
          // At the real end the bytes collected so far are returned, so a last line without a
          // newline is still handled; the next call then returns an empty text, which ends the
          // loop.
          if (c == EOF) {
            if (std::ferror(in)) py::raise_os_error(errno);
            break;
          }
          out.push_back(static_cast<char>(c));
          if (c == '\n') break;
        }
        return out;
      },
      max_mcp_line_bytes());
  run_selfhost_mcp_server(
      runtime, [&reader] { return reader.next(); },
      [](const std::string& line) {
        // The flush is needed because stdout is fully buffered on a pipe, and a client waiting for
        // its answer would otherwise get nothing. It is also where a failed write often first
        // shows. EIO stands in when stdio reports a failure but errno is 0.
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
          py::raise_os_error(errno ? errno : EIO);
      });
}

// ---------------------------------------------------------------------------
// Methods and tools

namespace {

Value prop(const char* type, const char* description, bool required = false,
           std::optional<Value> default_value = std::nullopt) {
  Value p = Value::object();
  p["type"] = type;
  // This mark is internal to the specs: input_schema collects it into the schema's `required`
  // list, and property_schema does not copy it.
  if (required) p["required"] = true;
  p["description"] = description;
  if (default_value) p["default"] = *default_value;
  return p;
}

Value query_properties() {
  Value q = Value::object();
  q["query"] = prop("string", "What to look for.", true);
  q["namespace"] = prop("string", "Optional grouping for unrelated sets of memories.");
  q["scope"] = prop("string", "Optional visibility scope for the memories to consider.");
  q["session_id"] = prop("string", "Optional session identifier to keep memories separated.");
  q["limit"] = prop("integer", "Maximum number of memories to return.", false, Value(5));
  return q;
}

Value hints(bool read_only) {
  Value a = Value::object();
  a["readOnlyHint"] = read_only;
  a["destructiveHint"] = false;
  return a;
}

Value metadata(const char* description, Value input_schema, bool read_only) {
  Value m = Value::object();
  m["description"] = description;
  // Despite the key's name, this holds a plain map from property name to spec; input_schema turns
  // it into a JSON Schema when the tools are listed.
  m["input_schema"] = std::move(input_schema);
  m["annotations"] = hints(read_only);
  return m;
}

// The tools in publication order: name -> {description, input_schema, annotations}.
const Value& tool_metadata() {
  static const Value meta = [] {
    const Value q = query_properties();
    Value remember_props = Value::object();
    remember_props["text"] = prop("string", "The text to remember.", true);
    remember_props["namespace"] = q["namespace"];
    remember_props["scope"] = q["scope"];
    remember_props["session_id"] = q["session_id"];
    remember_props["agent_id"] = prop("string", "Optional identifier for the agent storing the memory.");
    // Works on a copy, so that `max_chars` is offered by vesk_context and not by vesk_recall,
    // which publishes `q` itself.
    Value context_props = q;
    context_props["max_chars"] =
        prop("integer", "Maximum size of the returned context block.", false, Value(8000));
    Value m = Value::object();
    m["vesk_remember"] = metadata("Store a memory so it can be recalled in a later conversation.",
                                  std::move(remember_props), false);
    m["vesk_recall"] = metadata("Recall stored memories relevant to a query.", q, true);
    m["vesk_context"] = metadata("Build a prompt-ready context block from stored memories.",
                                 std::move(context_props), true);
    return m;
  }();
  return meta;
}
[[maybe_unused]] const bool kToolMetadataMade = vesk::fork::make_at_import<&tool_metadata>();

// Copies only the listed keywords, so internal marks such as `required` stay out of the published
// schema. A missing or false-like type becomes "string".
Value property_schema(const Value& spec) {
  Value s = Value::object();
  const auto t = spec.find("type");
  s["type"] = (t == spec.end() || !py::truthy(*t)) ? std::string("string")
              : t->is_string()                     ? t->get<std::string>()
                                                   : py::py_str(*t);
  for (const char* key : {"description", "default", "minimum", "maximum", "pattern", "enum"})
    if (spec.contains(key)) s[key] = spec[key];
  return s;
}

// Turns the map of specs into an object schema. For vesk_recall, five specs become five properties
// and `required` is ["query"]. The schema only informs clients: dispatch_mcp_method checks no more
// than that the arguments are an object, and their contents are left to the memory operation.
Value input_schema(const Value& specs) {
  Value schema = Value::object();
  schema["type"] = "object";
  Value props = Value::object();
  Value required = Value::array();
  if (specs.is_object()) {
    for (const auto& [key, spec] : specs.items()) {
      if (!spec.is_object()) continue;
      const auto r = spec.find("required");
      // Only a boolean true counts; the type is tested before get<bool>() so that a spec with
      // another kind of value is passed over instead of raising.
      if (r != spec.end() && r->is_boolean() && r->get<bool>()) required.push_back(key);
      props[key] = property_schema(spec);
    }
  }
  schema["properties"] = std::move(props);
  schema["additionalProperties"] = false;
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Drops the prefix, splits at underscores and capitalises each part: "vesk_remember" becomes "VESK
// Remember", and a name like "vesk_list_all" would become "VESK List All".
std::string tool_title(const std::string& name) {
  std::string rest = name.starts_with("vesk_") ? name.substr(5) : name;
  std::string title;
  std::size_t start = 0;
  for (;;) {
    const auto us = rest.find('_', start);
    std::string part = rest.substr(start, us == std::string::npos ? std::string::npos : us - start);
    // str.capitalize(): first character upper, the rest lower.
    std::string cap;
    if (!part.empty()) {
      std::size_t i = 0;
      // Moves i past the first whole character, which may take several bytes; cutting after one
      // byte could split it.
      py::utf8::next(part, i);
      cap = py::upper(part.substr(0, i)) + py::lower(part.substr(i));
    }
    title += (start ? " " : "") + cap;
    if (us == std::string::npos) break;
    start = us + 1;
  }
  return "VESK " + title;
}

Value tool_definition(const std::string& name, const Value& meta) {
  Value d = Value::object();
  d["name"] = name;
  d["title"] = tool_title(name);
  const auto desc = meta.find("description");
  d["description"] = (desc == meta.end() || !py::truthy(*desc)) ? std::string()
                     : desc->is_string()                        ? desc->get<std::string>()
                                                                : py::py_str(*desc);
  d["inputSchema"] = input_schema(meta.contains("input_schema") ? meta["input_schema"] : Value());
  const auto ann = meta.find("annotations");
  d["annotations"] = (ann == meta.end() || !py::truthy(*ann)) ? Value::object() : *ann;
  return d;
}

// The text of a member that is absent or false-like (""), a string, or str() of anything else.
std::string member_text(const Value& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || !py::truthy(*it)) return "";
  if (it->is_string()) return it->get<std::string>();
  return py::py_str(*it);
}

Value tool_result(const std::string& text, bool is_error, const Value* structured) {
  Value item = Value::object();
  item["type"] = "text";
  item["text"] = text;
  Value r = Value::object();
  r["content"] = Value::array({std::move(item)});
  // Failures pass a null pointer, so `structuredContent` appears only with a real answer.
  if (structured) r["structuredContent"] = *structured;
  r["isError"] = is_error;
  return r;
}

}  // namespace

Value tool_definitions() {
  Value tools = Value::array();
  for (const auto& [name, meta] : tool_metadata().items()) tools.push_back(tool_definition(name, meta));
  return tools;
}

// The last branch takes every name that is not one of the first two, so the name must have been
// checked against tool_metadata() before, as dispatch_mcp_method does. A tool added there also
// needs its own branch here, or it would run as vesk_context.
Value call_tool(MemoryOperations& runtime, const std::string& name, const Value& arguments) {
  Value answer;
  try {
    if (name == "vesk_remember")
      answer = runtime.remember(arguments);
    else if (name == "vesk_recall")
      answer = runtime.recall(arguments);
    else
      answer = runtime.context(arguments);
  } catch (const py::PublicAPIInputError& e) {
    // Input errors are the one kind whose own message reaches the client, which can then correct
    // its arguments.
    return tool_result(e.what(), true, nullptr);
  } catch (const MemoryApiUnavailable&) {
    // Leaves the function instead of becoming a tool result; this clause must stay ahead of the
    // general one, which would turn it into an ordinary tool failure.
    throw;
  } catch (const std::exception& e) {
    report("Tool " + name + " failed", e);
    // A write refused for lack of space says so: the client can tell the
    // user, and nothing was stored.
    if (server::refused_for_space(e)) return tool_result(server::kOutOfSpaceMessage, true, nullptr);
    return tool_result("Internal tool execution error", true, nullptr);
  }
  // The same answer is sent twice: as indented JSON text in `content` and as a value in
  // `structuredContent`.
  return tool_result(py::indent2_json(answer, true, true), false, &answer);
}

// Keeps no state between calls: nothing records that `initialize` has run, so `tools/list` and
// `tools/call` work without it.
Value dispatch_mcp_method(MemoryOperations& runtime, const std::string& method, const Value& params) {
  if (method == "initialize") {
    if (!params.is_object())
      throw py::JsonRpcError(JSONRPC_INVALID_PARAMS, "initialize params must be an object");
    const std::string requested = member_text(params, "protocolVersion");
    // A supported version is echoed and anything else gets the default: a request for "2024-11-05"
    // is answered with it, one for "1999-01-01" with "2025-06-18".
    std::string version = DEFAULT_PROTOCOL_VERSION;
    for (const auto& v : SUPPORTED_PROTOCOL_VERSIONS)
      if (v == requested) version = v;
    // A non-string version never names a supported one, whatever its text.
    const auto pv = params.find("protocolVersion");
    if (pv != params.end() && py::truthy(*pv) && !pv->is_string()) version = DEFAULT_PROTOCOL_VERSION;
    Value tools = Value::object();
    tools["listChanged"] = false;
    Value caps = Value::object();
    caps["tools"] = std::move(tools);
    Value info = Value::object();
    info["name"] = "vesk";
    info["title"] = "VESK Memory";
    info["version"] = "v1";
    Value r = Value::object();
    r["protocolVersion"] = version;
    r["capabilities"] = std::move(caps);
    r["serverInfo"] = std::move(info);
    r["instructions"] =
        "Use VESK to store memories and recall them later, and to build prompt-ready context from "
        "what has been stored.";
    return r;
  }
  if (method == "ping") return Value::object();
  if (method == "tools/list") {
    Value r = Value::object();
    r["tools"] = tool_definitions();
    return r;
  }
  if (method == "tools/call") {
    if (!params.is_object())
      throw py::JsonRpcError(JSONRPC_INVALID_PARAMS, "tools/call params must be an object");
    const std::string name = member_text(params, "name");
    // This is the check that call_tool relies on. A missing name arrives as an empty text and is
    // refused here as unknown.
    if (!tool_metadata().contains(name))
      throw py::JsonRpcError(JSONRPC_INVALID_PARAMS, "Unknown tool: " + py::repr_str(name));
    Value arguments = params.contains("arguments") ? params["arguments"] : Value();
    // A call without arguments reaches the tool as an empty object, so a missing `query` or `text`
    // is for the memory operation to judge, not a protocol error.
    if (!py::truthy(arguments)) arguments = Value::object();
    if (!arguments.is_object())
      throw py::JsonRpcError(JSONRPC_INVALID_PARAMS, "tools/call arguments must be an object");
    return call_tool(runtime, name, arguments);
  }
  throw py::JsonRpcError(JSONRPC_METHOD_NOT_FOUND, "Method not found: " + method);
}

// ---------------------------------------------------------------------------
// Database path and command line

std::string default_db_path() {
  if (std::optional<std::string> named = cli::db_path_from_env()) return *named;
  struct stat st {};
  // Creating a file in a directory needs both write and search permission, so both are asked for.
  // The directory is only tested, not created; if it is absent, the choice falls to the user's
  // data directory.
  if (::stat("/var/lib/vesk", &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access("/var/lib/vesk", W_OK | X_OK) == 0)
    return DEFAULT_DB_PATH;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An XDG_DATA_HOME that is set but empty counts as unset.
  const std::string home = (xdg && *xdg) ? py::expanduser(xdg)
                                         : py::path_join(py::path_join(py::expanduser("~"), ".local"), "share");
  return py::path_join(py::path_join(home, "vesk"), "vesk.db");
}

bool debug_enabled() { return cli::debug_enabled(); }

void run_mcp(const std::vector<std::string>& argv, const RuntimeFactory& open_runtime) {
  cli::ArgParser parser("vesk-mcp", "Run the VESK memory MCP stdio server");
  parser.add_option("db",
                    "Database path (default: VESK_SERVER_DB, VESK_DB_PATH, /var/lib/vesk/vesk.db when that folder may "
                    "be written, else $XDG_DATA_HOME/vesk/vesk.db, else ~/.local/share/vesk/vesk.db)");
  const std::string fallback = default_db_path();
  const auto args = parser.parse(argv);
  // The fallback applies only when the option is absent. `--db ""` or one of blanks alone is a
  // given value, is trimmed to nothing and is refused below instead of quietly opening the default
  // database.
  const std::string db = py::strip(args.at("db").value_or(fallback));
  if (db.empty()) throw py::ValueError("--db path must be non-empty");
  std::shared_ptr<MemoryOperations> runtime;
  try {
    runtime = open_runtime(db);
  } catch (const py::OSError& e) {
    // Only the class of the error is passed on, not its message. Exceptions outside the three
    // kinds caught here leave unchanged.
    throw py::RuntimeError(std::string("--db path is unavailable (") + py::exception_class_name(e) + ")");
  } catch (const py::RuntimeError& e) {
    throw py::RuntimeError(std::string("--db path is unavailable (") + py::exception_class_name(e) + ")");
  } catch (const py::ValueError& e) {
    throw py::RuntimeError(std::string("--db path is unavailable (") + py::exception_class_name(e) + ")");
  }
  // Closes the runtime both at the end of input and when reading or writing raises. Exceptions
  // from close() are swallowed because one leaving a destructor would terminate the process. Being
  // declared after `runtime`, this object is destroyed first, while its reference is still valid.
  struct Closer {
    MemoryOperations& r;
    ~Closer() {
      try {
        r.close();
      } catch (...) {
      }
    }
  } closer{*runtime};
  run_selfhost_mcp_server_stdio(*runtime);
}

int main(const std::vector<std::string>& argv, const RuntimeFactory& open_runtime) {
  // The 0 is reached only when the input has ended normally; errors raised by run_mcp are left to
  // cli::run_with_error_line.
  return cli::run_with_error_line([&] {
    run_mcp(argv, open_runtime);
    return 0;
  });
}

}  // namespace vesk::selfhost_mcp
