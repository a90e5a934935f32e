// UTF-8 decoding and encoding. Decoding never reads past the end and maps
// every malformed byte to U+FFFD, so outside bytes cannot derail callers.
#include "vesk_runtime/py/utf8.hpp"

#include <cstdio>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::py::utf8 {
namespace {

// Length of the sequence at s[i] and its code point; 0 when malformed.
// `reason` names the fault for strict decoding.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, bool allow_surrogates,
                       const char** reason) noexcept {
  // The cast matters because plain char may be signed, and a byte such as 0xE2 would then be
  // negative and pass the ASCII test below.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  char32_t min;
  // C0 and C1 are refused as lead bytes because they could only spell code points below 0x80,
  // which take one byte. Leads above F4 would go past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2; cp = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3; cp = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    *reason = "invalid start byte";
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // The bound is tested before each read, so a sequence cut off by the end of the view fails
    // here.
    if (i + k >= s.size()) {
      *reason = "unexpected end of data";
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *reason = "invalid continuation byte";
      return 0;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule out overlong or too large values: E0 80 80 gives 0, below the
  // minimum 0x800, and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF)) {
    *reason = "invalid continuation byte";
    return 0;
  }
  return need;
}

}  // namespace

// Requires i < s.size(), since the first byte is read unchecked. Surrogates in three-byte form are
// accepted here.
char32_t next(std::string_view s, std::size_t& i) noexcept {
  char32_t cp = 0;
  const char* reason = nullptr;
  std::size_t n = decode_one(s, i, cp, true, &reason);
  if (n == 0) {
    // Skipping just one byte lets the following bytes be decoded afresh: E2 41 gives U+FFFD and
    // then 'A'. It also ensures that loops over next() finish.
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Recurses once at most, because U+FFFD takes the three-byte branch.
    append(out, 0xFFFD);
  }
}

bool valid(std::string_view s, bool allow_surrogates) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const char* reason = nullptr;
    // Calls decode_one directly because next() would turn a fault into U+FFFD, which well-formed
    // text may also contain.
    std::size_t n = decode_one(s, i, cp, allow_surrogates, &reason);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t length(std::string_view s) noexcept {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    // A malformed byte counts as one code point, so the result matches the size of decode(s).
    next(s, i);
    ++n;
  }
  return n;
}

std::size_t byte_offset(std::string_view s, std::size_t cp_index) noexcept {
  std::size_t i = 0;
  while (cp_index > 0 && i < s.size()) {
    next(s, i);
    --cp_index;
  }
  return i;
}

std::size_t cp_index(std::string_view s, std::size_t byte) noexcept {
  std::size_t n = 0, i = 0;
  // An offset inside a sequence counts that whole sequence: offset 1 in E2 82 AC gives 1.
  while (i < byte && i < s.size()) {
    next(s, i);
    ++n;
  }
  return n;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room and the loop never
  // reallocates.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(next(s, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append(out, cp);
  return out;
}

namespace {
// Both positions are inclusive. Equal positions select the message that also shows the byte's
// value.
std::string error_text(const unsigned char* base, std::size_t first, std::size_t last,
                            const char* reason) {
  char buf[128];
  if (first == last) {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  base[first], first, reason);
  } else {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", first,
                  last, reason);
  }
  return buf;
}
}  // namespace

const unsigned char* strict_step(const unsigned char* p, const unsigned char* end, const unsigned char* base,
                                 bool allow_surrogates) {
  const unsigned b0 = p[0];
  const auto at = static_cast<std::size_t>(p - base);
  std::size_t need;
  // Narrowing the second byte's range rejects overlong forms, surrogates and values past U+10FFFF
  // without computing the code point.
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0xC2 || b0 > 0xF4) {
    throw UnicodeDecodeError(error_text(base, at, at, "invalid start byte"));
  } else if (b0 <= 0xDF) {
    need = 2;
  } else if (b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) {
      // ED followed by A0 to BF spells a surrogate, so ED A0 80 is U+D800. This must return before
      // hi drops to 0x9F, which refuses that second byte.
      if (allow_surrogates && end - p >= 3 && p[1] >= 0xA0 && p[1] <= 0xBF && (p[2] & 0xC0) == 0x80) return p + 3;
      hi = 0x9F;
    }
  } else {
    need = 4;
    // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is U+10FFFF,
    // the last valid one.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (p + k >= end) {
      // The reported range runs to the last input byte: E2 82 at positions 3 and 4 that ends the
      // input gives "3-4".
      throw UnicodeDecodeError(error_text(base, at, static_cast<std::size_t>(end - base) - 1,
                                               "unexpected end of data"));
    }
    const unsigned c = p[k];
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
    // The range ends at the last accepted byte, not the offending one: E2 82 41 at position 0
    // reports "0-1", and E2 41 reports byte 0xe2 alone.
    if (!ok) throw UnicodeDecodeError(error_text(base, at, at + k - 1, "invalid continuation byte"));
  }
  return p + need;
}

std::u32string decode_strict(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* base = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = base + s.size();
  std::size_t i = 0;
  while (i < s.size()) {
    // The returned pointer is ignored, since the call serves only to throw. Once it passes, next()
    // decodes the same sequence and cannot substitute U+FFFD for it.
    if (base[i] >= 0x80) strict_step(base + i, end, base, false);  // raises on malformed bytes
    out.push_back(next(s, i));
  }
  return out;
}

}  // namespace vesk::py::utf8
