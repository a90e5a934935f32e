// Restoring the table transforms ("line_table", "paragraph_table") from their
// JSON payload {"chunks": [...], "order": [...]} without reading it into a
// value tree. A payload of a few bytes per order entry would otherwise cost
// tens of bytes per entry in memory; here the payload is checked as
// json.loads would check it (same errors, same positions) while only one
// scalar at a time is held, then the chunks are read and the order is
// streamed into the output. Memory stays the chunks plus the output.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/lossless/internal.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::lossless::detail {

namespace vp = vesk::py;
using vp::Value;

namespace {

constexpr std::size_t kMaxDepth = 1000;  // json_loads's default nesting allowance

[[noreturn]] void malformed(const char* what) {
  throw vp::ValueError(std::string("Lossless table payload is malformed: ") + what);
}

// What a scanned value was: containers are only walked, never built.
struct Scanned {
  enum Kind { kScalar, kArray, kObject } kind = kScalar;
  Value scalar;                 // kScalar only
  std::size_t begin = 0, end = 0;  // byte range of the value
};

class TableScanner {
 public:
  explicit TableScanner(std::string_view text) : s_(text) {}

  // Checks the whole payload and notes the last "chunks" and "order" members
  // of a top-level object.
  void check() {
    if (s_.size() >= 3 && std::memcmp(s_.data(), "\xEF\xBB\xBF", 3) == 0) {
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    }
    skip_ws();
    top_is_object_ = p_ < s_.size() && s_[p_] == '{';
    value(0, true);
    skip_ws();
    if (p_ != s_.size()) fail("Extra data", p_);
  }

  bool top_is_object() const noexcept { return top_is_object_; }
  const Scanned* chunks() const noexcept { return has_chunks_ ? &chunks_ : nullptr; }
  const Scanned* order() const noexcept { return has_order_ ? &order_ : nullptr; }

  // Calls f(element) for each element of the (checked) array at `array`.
  template <class F>
  void each(const Scanned& array, F&& f) {
    p_ = array.begin + 1;
    skip_ws();
    if (s_[p_] == ']') return;
    for (;;) {
      f(value(1, false));
      skip_ws();
      if (s_[p_++] == ']') return;
      skip_ws();
    }
  }

 private:
  [[noreturn]] void fail(const std::string& msg, std::size_t at) const {
    std::size_t cps = 0, line = 1, line_start = 0;
    for (std::size_t q = 0; q < at; ++q) {
      const auto c = static_cast<unsigned char>(s_[q]);
      if ((c & 0xC0) != 0x80) ++cps;
      if (c == '\n') {
        ++line;
        line_start = cps;
      }
    }
    throw vp::JSONDecodeError(msg, cps, line, cps - line_start + 1);
  }

  [[noreturn]] void too_deep(std::size_t at) const {
    try {
      fail("", at);
    } catch (const vp::JSONDecodeError& e) {
      throw vp::ValueError("JSON nesting is deeper than " + std::to_string(kMaxDepth) + " levels: line " +
                           std::to_string(e.lineno()) + " column " + std::to_string(e.colno()) + " (char " +
                           std::to_string(e.pos()) + ")");
    }
  }

  void skip_ws() noexcept {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  bool digit_at(std::size_t q) const noexcept { return q < s_.size() && s_[q] >= '0' && s_[q] <= '9'; }

  // The JSON reader's value of the token s_[begin, end), its errors moved to
  // their place in the whole payload.
  Value token(std::size_t begin, std::size_t end) const {
    const std::string_view slice = s_.substr(begin, end - begin);
    try {
      return vp::json_loads(slice);
    } catch (const vp::JSONDecodeError& e) {
      fail(e.msg(), begin + vp::utf8::byte_offset(slice, e.pos()));
    }
  }

  Scanned value(std::size_t depth, bool top) {
    Scanned out;
    out.begin = p_;
    if (p_ >= s_.size()) fail("Expecting value", p_);
    const char c = s_[p_];
    auto literal = [&](const char* word, Value v) {
      const std::size_t n = std::strlen(word);
      if (s_.compare(p_, n, word) != 0) return false;
      out.scalar = std::move(v);
      p_ += n;
      return true;
    };
    switch (c) {
      case '"': {
        std::size_t q = p_ + 1;
        while (q < s_.size() && s_[q] != '"') q += s_[q] == '\\' ? 2 : 1;
        q = q < s_.size() ? q + 1 : s_.size();
        out.scalar = token(p_, q);
        p_ = q;
        break;
      }
      case '[':
      case '{':
        if (depth >= kMaxDepth) too_deep(p_);
        out.kind = c == '[' ? Scanned::kArray : Scanned::kObject;
        if (c == '[') {
          array(depth + 1);
        } else {
          object(depth + 1, top);
        }
        break;
      case 'n':
        if (!literal("null", nullptr)) fail("Expecting value", p_);
        break;
      case 't':
        if (!literal("true", true)) fail("Expecting value", p_);
        break;
      case 'f':
        if (!literal("false", false)) fail("Expecting value", p_);
        break;
      case 'N':
        if (!literal("NaN", 0.0)) fail("Expecting value", p_);  // a float; its value is never used
        break;
      case 'I':
        if (!literal("Infinity", 0.0)) fail("Expecting value", p_);
        break;
      default:
        if (c == '-' && literal("-Infinity", 0.0)) break;
        if (c != '-' && !digit_at(p_)) fail("Expecting value", p_);
        // An integer is read exactly (Python's digit limit applies); a float
        // can be nothing but refused or ignored here, so its value is not computed.
        out.scalar = number() ? vp::int_from_decimal(s_.substr(out.begin, p_ - out.begin)) : Value(0.0);
    }
    out.end = p_;
    return out;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, as far as it matches;
  // true when it is an integer (no fraction, no exponent).
  bool number() {
    bool integer = true;
    const std::size_t start = p_;
    if (s_[p_] == '-') ++p_;
    if (!digit_at(p_)) fail("Expecting value", start);
    if (s_[p_] == '0') {
      ++p_;
    } else {
      while (digit_at(p_)) ++p_;
    }
    if (p_ < s_.size() && s_[p_] == '.' && digit_at(p_ + 1)) {
      integer = false;
      p_ += 2;
      while (digit_at(p_)) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      std::size_t q = p_ + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (digit_at(q)) {
        while (digit_at(q)) ++q;
        p_ = q;
        integer = false;
      }
    }
    return integer;
  }

  void array(std::size_t depth) {
    ++p_;
    skip_ws();
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      return;
    }
    for (;;) {
      value(depth, false);
      skip_ws();
      if (p_ < s_.size() && s_[p_] == ']') {
        ++p_;
        return;
      }
      if (p_ >= s_.size() || s_[p_] != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      skip_ws();
    }
  }

  void object(std::size_t depth, bool top) {
    ++p_;
    skip_ws();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      return;
    }
    for (;;) {
      if (p_ >= s_.size() || s_[p_] != '"') fail("Expecting property name enclosed in double quotes", p_);
      const Value key = value(depth, false).scalar;
      skip_ws();
      if (p_ >= s_.size() || s_[p_] != ':') fail("Expecting ':' delimiter", p_);
      ++p_;
      skip_ws();
      Scanned member = value(depth, false);
      if (top) {
        // A repeated key takes the last value, as json.loads does.
        const std::string& k = key.get_ref<const std::string&>();
        if (k == "chunks") {
          has_chunks_ = true;
          chunks_ = std::move(member);
        } else if (k == "order") {
          has_order_ = true;
          order_ = std::move(member);
        }
      }
      skip_ws();
      if (p_ < s_.size() && s_[p_] == '}') {
        ++p_;
        return;
      }
      if (p_ >= s_.size() || s_[p_] != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      skip_ws();
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
  bool top_is_object_ = false;
  bool has_chunks_ = false, has_order_ = false;
  Scanned chunks_, order_;
};

}  // namespace

std::string restore_table(std::string_view payload, std::size_t max_output) {
  TableScanner scanner(payload);
  scanner.check();
  if (!scanner.top_is_object()) malformed("not a JSON object");
  const Scanned* chunks = scanner.chunks();
  const Scanned* order = scanner.order();
  if (chunks != nullptr && chunks->kind != Scanned::kArray) malformed("\"chunks\" is not a list");
  if (order != nullptr && order->kind != Scanned::kArray) malformed("\"order\" is not a list");
  std::vector<std::string> texts;
  if (chunks != nullptr) {
    scanner.each(*chunks, [&](Scanned&& chunk) {
      if (chunk.kind != Scanned::kScalar || !chunk.scalar.is_string()) malformed("a chunk is not a string");
      texts.push_back(std::move(chunk.scalar.get_ref<std::string&>()));
    });
  }
  std::string out;
  if (order == nullptr) return out;
  // First every entry is checked and the size summed, so that the output is
  // allocated once at its exact size; then the chunks are joined.
  std::size_t total = 0;
  scanner.each(*order, [&](Scanned&& entry) {
    const Value& v = entry.scalar;
    if (entry.kind != Scanned::kScalar || !vp::is_int(v)) malformed("an order entry is not an integer");
    if (vp::is_big_int(v)) {
      if (vp::big_int_digits(v).front() == '-') malformed("an order entry is negative");
      throw vp::IndexError("cannot fit 'int' into an index-sized integer");
    }
    if (v.is_number_unsigned() ? false : v.get<std::int64_t>() < 0) malformed("an order entry is negative");
    const auto index = v.get<std::uint64_t>();
    if (index >= texts.size()) throw vp::IndexError("list index out of range");
    const std::size_t size = texts[index].size();
    if (total + size > max_output) output_limit_exceeded("Lossless", max_output);
    total += size;
  });
  out.reserve(total);
  scanner.each(*order, [&](Scanned&& entry) { out += texts[entry.scalar.get<std::size_t>()]; });
  return out;
}

}  // namespace vesk::lossless::detail
