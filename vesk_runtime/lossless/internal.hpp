// Helpers shared by the source files of lossless/; not part of the module's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_runtime/py/value.hpp"

namespace vesk::lossless::detail {

// Raises UnicodeDecodeError when `text` is not well-formed UTF-8 (lone
// surrogates in the generalized form are allowed: the host's str holds them).
void require_utf8(std::string_view text);
// Raises a ValueError with the host's UnicodeEncodeError words when `text`
// cannot become UTF-8 bytes (a lone surrogate), UnicodeDecodeError when it is
// not UTF-8 at all.
void require_encodable(std::string_view text);

// 1 - after / before, or 0.0 when before <= 0 (a savings ratio).
double savings_ratio(std::int64_t before, std::int64_t after) noexcept;
// before / after, or 0.0 when after <= 0 (a gain).
double gain_ratio(std::int64_t before, std::int64_t after) noexcept;

// Ratios in payload maps: round(x, 6), ties to even on the exact value.
double round6(double x);

// Raises ValueError "<format> payload exceeds the output limit of N bytes
// (...)"; the message names the argument that raises the limit.
[[noreturn]] void output_limit_exceeded(std::string_view format, std::size_t limit);

// The text of a table payload ({"chunks": [...], "order": [...]}), checked as
// json.loads checks it but without building a value per entry; the table's
// own errors are ValueError "Lossless table payload is malformed: ..." and
// IndexError, the output limit that of output_limit_exceeded.
std::string restore_table(std::string_view payload, std::size_t max_output);

// The entry `key` of an object value, or null when absent (or not an object).
const vesk::py::Value* find_member(const vesk::py::Value& object, std::string_view key);

}  // namespace vesk::lossless::detail
