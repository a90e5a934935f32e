// JSON writing and reading with Python's json module semantics. Every dialect
// the system uses is a named function; all of them write floats as Python's
// repr does (shortest round trip: 1e-05, 1e+16, 1000000000000000.0) and NaN,
// Infinity and -Infinity as bare words. Canonical JSON is the single form of
// stored payloads, hashes, fingerprints and record lines.
#pragma once

#include <string>
#include <string_view>

#include "vesk_runtime/py/value.hpp"

namespace vesk::py {

struct JsonOptions {
  bool sort_keys = false;       // sort object keys by code point
  bool ensure_ascii = true;     // escape non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  int indent = -1;              // < 0: one line; >= 0: newline and that many spaces per level
  std::string item_separator;   // empty: "," with indent, ", " without
  std::string key_separator;    // empty: ": "
  bool allow_nan = true;        // false: NaN/Infinity raise ValueError("Out of range float values are not JSON compliant: nan")
};

// json.dumps(v, **options).
std::string json_dumps(const Value& v, const JsonOptions& options);

// json.dumps(v, sort_keys=True, separators=(",", ":")): ASCII only, lower-case \uXXXX, DEL escaped (as Python does).
std::string canonical_json(const Value& v);
// canonical_json(v) appended to `out`, for writers that assemble one large
// text from many values (record lines); no temporary string per value.
void append_canonical_json(std::string& out, const Value& v);
// The canonical form of one string, of one float (repr digits, NaN, Infinity), appended.
void append_canonical_string(std::string& out, std::string_view s);
void append_canonical_float(std::string& out, double x);
// json.dumps(v, separators=(",", ":")): insertion order, ASCII only.
std::string compact_json(const Value& v);
// json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False): raw UTF-8.
std::string compact_sorted_utf8_json(const Value& v);
// json.dumps(v): separators ", " and ": ", insertion order, ASCII only.
std::string python_json(const Value& v);
// json.dumps(v, indent=2[, sort_keys=...]).
std::string indent2_json(const Value& v, bool sort_keys = false, bool ensure_ascii = true);

// repr(float) / json float form: "1.0", "0.1", "1e-05", "1e+16", "nan", "inf".
// (JSON writers use NaN/Infinity instead of nan/inf.)
std::string float_repr(double x);

// json.loads(text): NaN, Infinity and -Infinity accepted; a repeated key keeps
// its first position and takes the last value; integers outside 64 bits become
// big integers (see value.hpp), and one of more than 4300 digits raises
// Python's ValueError. Raises
// JSONDecodeError with Python's messages ("Expecting value", "Extra data",
// "Unterminated string starting at", ...) and positions in code points.
// Nesting deeper than `max_depth` raises ValueError rather than exhausting the stack.
Value json_loads(std::string_view text, std::size_t max_depth = 1000);

}  // namespace vesk::py
