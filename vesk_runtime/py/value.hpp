// The one JSON-shaped value type of the system (records, payloads, replies),
// with the Python semantics the system relies on: int, float and bool stay
// apart, object keys keep insertion order (a replaced key keeps its place),
// NaN and infinities are held as floats.
#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::py {

using Value = nlohmann::ordered_json;

// Python truthiness: None, False, 0, 0.0, "", [] and {} are false.
bool truthy(const Value& v) noexcept;

// Python `==`: True == 1 == 1.0, NaN != NaN, containers compare element-wise
// (dicts regardless of key order).
bool py_equal(const Value& a, const Value& b) noexcept;

// Python type name of a value: "NoneType", "bool", "int", "float", "str", "list", "dict".
const char* type_name(const Value& v) noexcept;

// Integers beyond 64 bits. The host's ints have no size limit, so a value
// may carry one exactly: as its decimal digits ("-?[1-9][0-9]*") in a binary
// value of subtype BIG_INT_SUBTYPE. Every JSON writer writes the digits, the
// reader reads such literals back into one, truthiness, equality and type
// names treat it as the int it stands for, and the binding makes it a Python
// int. Integers that fit 64 bits are never held this way.
inline constexpr std::uint64_t BIG_INT_SUBTYPE = 0xB1;

// Python's default limit on the digits of an int read from or written as text.
inline constexpr std::size_t INT_MAX_STR_DIGITS = 4300;

// The integer of `digits` ("-?[0-9]+", ASCII, leading zeros allowed): an int64
// or uint64 value when it fits, else a big integer. Raises ValueError with
// Python's message when it has more than INT_MAX_STR_DIGITS digits.
Value int_from_decimal(std::string_view digits);

// Whether `v` is a big integer, and its digits (empty for any other value).
bool is_big_int(const Value& v) noexcept;
std::string_view big_int_digits(const Value& v) noexcept;

// An int of any size (bool excluded): int64, uint64 or big.
bool is_int(const Value& v) noexcept;

// None, {} and []: the one of each that a look-up hands out for a member
// that is absent. Made when the module loads (see fork_guard's
// make_at_import), so that no first use makes them.
const Value& null_value();
const Value& empty_object();
const Value& empty_array();

}  // namespace vesk::py
