// UTF-8 primitives shared by the text, JSON and regex layers. Strings in the
// core are UTF-8; code points that Python strings may hold but UTF-8 cannot
// (lone surrogates, e.g. from json.loads("\"\\ud800\"")) are kept in the
// generalized three-byte form, which the binding passes with "surrogatepass".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::py::utf8 {

// Decodes the code point at s[i], advancing i. Invalid bytes decode as
// U+FFFD one byte at a time (never reads past the end).
char32_t next(std::string_view s, std::size_t& i) noexcept;

// Appends the UTF-8 form of `cp` (surrogates in the generalized form).
void append(std::string& out, char32_t cp);

// True when `s` is well-formed UTF-8 (surrogate code points allowed when `allow_surrogates`).
bool valid(std::string_view s, bool allow_surrogates = true) noexcept;

// Number of code points.
std::size_t length(std::string_view s) noexcept;

// Byte offset of code point index `cp_index` (clamped to the end).
std::size_t byte_offset(std::string_view s, std::size_t cp_index) noexcept;

// Code point index of byte offset `byte` (which must be a boundary).
std::size_t cp_index(std::string_view s, std::size_t byte) noexcept;

std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);

// Strict decoding for outside bytes: raises UnicodeDecodeError with Python's
// message ("'utf-8' codec can't decode byte 0xff in position 3: invalid start byte").
std::u32string decode_strict(std::string_view s);

// Steps over the UTF-8 sequence at p (*p >= 0x80, p < end) as Python's
// decoder does: strict UTF-8, plus the three-byte form of surrogates when
// `allow_surrogates` ("surrogatepass"). Raises UnicodeDecodeError with
// Python's message, positions counted from `base`; returns the next sequence.
const unsigned char* strict_step(const unsigned char* p, const unsigned char* end, const unsigned char* base,
                                 bool allow_surrogates);

}  // namespace vesk::py::utf8
