// Text helpers shared by the views that render records and payloads for
// people (agent_memory, context_views): Readable JSON, joining lists of texts
// and fixed-point numbers, with the host's errors for values of the wrong type.
#pragma once

#include <string>

#include "vesk_runtime/py/value.hpp"

namespace vesk::view_text {

using vesk::py::Value;

// One-line JSON with keys sorted by code point, ", " and ": ", plain ASCII.
std::string readable_json(const Value& v);
// The texts of a list joined by `sep`; TypeError for an item that is not text.
std::string join_texts(const Value& list, const char* sep);
// f"{x:.<digits>f}" of a number (a bool counts as 0 or 1); TypeError for any
// other value.
std::string fixed_number(const Value& x, int digits);

}  // namespace vesk::view_text
