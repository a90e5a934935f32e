// What the escapes of a JSON string literal stand for, shared by the readers
// of JSON text (the general reader and the stored-record reader).
#pragma once

namespace vesk::py::json_text {

// The value of a hex digit, or -1.
inline int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character that the escape of `letter` (the byte after the backslash)
// stands for, or -1 when it is no short escape ("\u" takes four hex digits
// and is read apart; any other letter is invalid).
inline int short_escape(unsigned char letter) noexcept {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

}  // namespace vesk::py::json_text
