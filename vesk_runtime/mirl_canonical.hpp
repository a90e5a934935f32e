// Canonical JSON appended to a caller's buffer: the record text line writes
// many small values (a record's attributes, its extension map, its texts)
// into one large text, and building a separate string for each through
// vesk::py::canonical_json costs more than the writing itself. The output is
// byte for byte that of vesk::py::canonical_json (keys sorted by code point,
// "," and ":", ASCII only with lower-case \uXXXX escapes and surrogate pairs,
// floats as repr writes them, NaN/Infinity as bare words).
//
// A candidate for the shared JSON layer; kept apart here until it moves.
#pragma once

#include <string>
#include <string_view>

#include "vesk_runtime/py/value.hpp"

namespace vesk::mirl::detail {

// Appends canonical_json(v). Raises what canonical_json raises.
void append_canonical_json(std::string& out, const vesk::py::Value& v);
// Appends canonical_json of the string `s`.
void append_canonical_string(std::string& out, std::string_view s);
// Appends the canonical form of a float (repr digits, NaN, Infinity, -Infinity).
void append_canonical_float(std::string& out, double x);

}  // namespace vesk::mirl::detail
