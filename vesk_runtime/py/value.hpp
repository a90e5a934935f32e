// The one JSON-shaped value type of the system (records, payloads, replies),
// with the Python semantics the system relies on: int, float and bool stay
// apart, object keys keep insertion order (a replaced key keeps its place),
// NaN and infinities are held as floats.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vesk::py {

using Value = nlohmann::ordered_json;

// Python truthiness: None, False, 0, 0.0, "", [] and {} are false.
bool truthy(const Value& v) noexcept;

// Python `==`: True == 1 == 1.0, NaN != NaN, containers compare element-wise
// (dicts regardless of key order).
bool py_equal(const Value& a, const Value& b) noexcept;

// Python type name of a value: "NoneType", "bool", "int", "float", "str", "list", "dict".
const char* type_name(const Value& v) noexcept;

}  // namespace vesk::py
