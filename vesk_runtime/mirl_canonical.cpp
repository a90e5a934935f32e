// Canonical JSON appended to a caller's buffer (see mirl_canonical.hpp).
#include "vesk_runtime/mirl_canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::mirl::detail {

using vesk::py::Value;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Deeper values go through the shared (iterative) writer, so no input can
// exhaust the stack here.
constexpr int kMaxRecursion = 200;

void put_u(std::string& out, unsigned cp) {
  char b[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(b, 6);
}

// The range stops at 0x7e, so the DEL character 0x7f is escaped although JSON would allow it raw.
bool plain_byte(unsigned char c) noexcept { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

// Declared early because objects and values call each other.
void append_value(std::string& out, const Value& v, int depth);

void append_object(std::string& out, const Value& v, int depth) {
  using Member = std::pair<const std::string, Value>;
  // Sorting pointers leaves the map untouched and copies no key or value. The pointers are valid
  // as long as v is not changed.
  const auto& obj = v.get_ref<const Value::object_t&>();
  // Small maps dominate; keep their member pointers on the stack.
  const Member* small[16];
  std::vector<const Member*> large;
  const Member** members = small;
  if (obj.size() > 16) {
    // The vector must get its final size before data() is taken, since a later resize could move
    // the storage.
    large.resize(obj.size());
    members = large.data();
  }
  std::size_t n = 0;
  for (const auto& m : obj) members[n++] = &m;
  // Keys compare byte by byte, which for valid UTF-8 is the same as code point order.
  auto by_key = [](const Member* a, const Member* b) { return a->first < b->first; };
  // Maps read back from canonical text arrive sorted already.
  if (!std::is_sorted(members, members + n, by_key)) std::sort(members, members + n, by_key);
  out.push_back('{');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    append_canonical_string(out, members[i]->first);
    out.push_back(':');
    append_value(out, members[i]->second, depth + 1);
  }
  out.push_back('}');
}

void append_value(std::string& out, const Value& v, int depth) {
  // The top value has depth 0, and each list or object adds one. Beyond the limit the entire
  // subtree is written by the shared writer and appended in place, so both writers must produce
  // the same form.
  if (depth > kMaxRecursion) {
    out += vesk::py::canonical_json(v);
    return;
  }
  switch (v.type()) {
    case Value::value_t::null: out.append("null", 4); return;
    case Value::value_t::boolean:
      if (v.get_ref<const Value::boolean_t&>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Value::value_t::number_integer: {
      // The longest 64-bit integers take 20 characters, so 24 bytes suffice. to_chars adds no
      // terminator, hence the length computed from r.ptr.
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get_ref<const Value::number_integer_t&>());
      out.append(b, static_cast<std::size_t>(r.ptr - b));
      return;
    }
    case Value::value_t::number_unsigned: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get_ref<const Value::number_unsigned_t&>());
      out.append(b, static_cast<std::size_t>(r.ptr - b));
      return;
    }
    case Value::value_t::number_float: append_canonical_float(out, v.get_ref<const Value::number_float_t&>()); return;
    case Value::value_t::string: append_canonical_string(out, v.get_ref<const Value::string_t&>()); return;
    case Value::value_t::array: {
      const auto& a = v.get_ref<const Value::array_t&>();
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        append_value(out, a[i], depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: append_object(out, v, depth); return;
    default:
      // Binary and discarded values: the shared writer raises its TypeError.
      out += vesk::py::canonical_json(v);
      return;
  }
}

// Eight bytes at a time: true when none needs escaping (every byte within
// 0x20..0x7e and none a quote or a backslash).
bool plain_word(const char* p) noexcept {
  std::uint64_t w;
  // memcpy permits any alignment. Byte order does not matter, because the result only says whether
  // some byte was flagged.
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // Each test sets the high bit of an offending byte. Borrows and carries between bytes start only
  // at a byte that is flagged itself, so they cannot spoil the yes-or-no answer. Quote and
  // backslash are found by XOR, which turns a matching byte into zero.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t above_tilde = (w + kOnes * (0x80 - 0x7f)) | w;
  const std::uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q, backslash = (b - kOnes) & ~b;
  return ((below_space | above_tilde | quote | backslash) & kHigh) == 0;
}

}  // namespace

void append_canonical_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Finds the longest stretch that needs no escaping, first by words and then by bytes, and
    // copies it in one append. The byte loop also covers a tail shorter than eight bytes.
    std::size_t run = i;
    while (run + 8 <= s.size() && plain_word(s.data() + run)) run += 8;
    while (run < s.size() && plain_byte(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: put_u(out, c); break;
      }
      ++i;
      continue;
    }
    // Invalid bytes decode as U+FFFD, as the shared writer writes them.
    const char32_t cp = vesk::py::utf8::next(s, i);
    if (cp >= 0x10000) {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      put_u(out, 0xD800 + (v >> 10));
      put_u(out, 0xDC00 + (v & 0x3FF));
    } else {
      put_u(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

void append_canonical_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out.append("NaN", 3);
  } else if (std::isinf(x)) {
    out += x > 0 ? "Infinity" : "-Infinity";
  } else {
    out += vesk::py::float_repr(x);
  }
}

void append_canonical_json(std::string& out, const Value& v) { append_value(out, v, 0); }

}  // namespace vesk::mirl::detail
