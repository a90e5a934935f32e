// JSON writing and reading with the semantics of Python's json module.
//
// The writer walks a Value without recursion (an explicit stack of open
// containers), so the nesting depth of a Value built in code cannot exhaust
// the thread's stack. Strings are copied in runs between the bytes that need
// an escape; finding those bytes is vectorised where SSE2 is available.
//
// The reader is a single pass over the bytes with an explicit stack as well.
// Items are collected as plain slots (numbers, references to string text) and
// each Value is constructed once, in place, when its container closes. That
// keeps containers exactly sized and avoids the deep copies a growing vector
// of `pair<const string, Value>` would make. The working stacks are kept per
// thread between calls.
// UTF-8 is checked inside strings only on the way (outside strings any byte
// beyond ASCII is a syntax error anyway); before a syntax error is raised the
// whole input is checked, so malformed UTF-8 anywhere wins, as it does when
// Python decodes bytes before parsing them.
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::py {
namespace {

using Type = Value::value_t;
using Member = Value::object_t::value_type;

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------
// Byte scanning shared by the writer and the reader.

// Bytes that end a plain run inside a string: '"', '\\', below 0x20, beyond
// ASCII, and DEL in the ASCII-only table.
struct StopTable {
  bool stop[256];
  constexpr explicit StopTable(bool del) : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (del && c == 0x7f);
  }
};
constexpr StopTable kStopUtf8(false);
constexpr StopTable kStopAscii(true);

#ifdef __SSE2__
// Mask of the bytes of x that end a plain run.
template <bool stop_at_del>
inline int stop_mask(__m128i x) noexcept {
  // Signed compare: bytes 0x80..0xff are negative, so this also catches non-ASCII.
  __m128i m = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                           _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                        _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  if constexpr (stop_at_del) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f)));
  return _mm_movemask_epi8(m);
}
#endif

// First byte in [p, end) that ends a plain run (see StopTable).
template <bool stop_at_del>
inline const unsigned char* scan_plain(const unsigned char* p, const unsigned char* end) noexcept {
#ifdef __SSE2__
  while (end - p >= 16) {
    const int mask = stop_mask<stop_at_del>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  const bool* const stop = stop_at_del ? kStopAscii.stop : kStopUtf8.stop;
  while (p < end && !stop[*p]) ++p;
  return p;
}

// Copies the plain run at p to w, advancing both to the first byte that ends
// it (or to end). Whole 16-byte blocks are stored as they are scanned, so w
// needs 16 bytes of room beyond the run.
template <bool stop_at_del>
inline void copy_plain(const unsigned char*& p, const unsigned char* end, char*& w) noexcept {
#ifdef __SSE2__
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
    const int mask = stop_mask<stop_at_del>(x);
    if (mask != 0) {
      const int n = __builtin_ctz(static_cast<unsigned>(mask));
      p += n;
      w += n;
      return;
    }
    p += 16;
    w += 16;
  }
#endif
  const bool* const stop = stop_at_del ? kStopAscii.stop : kStopUtf8.stop;
  while (p < end && !stop[*p]) *w++ = static_cast<char>(*p++);
}

// ---------------------------------------------------------------------------
// Output buffer: malloc'd memory grown by doubling, written through a raw
// pointer; the result string is made from it at the end.

class Out {
 public:
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { std::free(buf_); }

  char* room(std::size_t n) {
    if (cap_ - len_ < n) grow(n);
    return buf_ + len_;
  }
  void advance(std::size_t n) noexcept { len_ += n; }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    len_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  std::string take() const { return std::string(buf_, len_); }
  void clear() noexcept { len_ = 0; }
  const char* data() const noexcept { return buf_; }
  std::size_t size() const noexcept { return len_; }

 private:
  // realloc lets large buffers move by remapping pages instead of copying.
  void grow(std::size_t n) {
    std::size_t cap = std::max<std::size_t>(cap_ * 2, 256);
    while (cap - len_ < n) cap *= 2;
    void* p = std::realloc(buf_, cap);
    if (p == nullptr) throw std::bad_alloc();
    buf_ = static_cast<char*>(p);
    cap_ = cap;
  }

  char* buf_ = nullptr;
  std::size_t len_ = 0, cap_ = 0;
};

// ---------------------------------------------------------------------------
// Floats as Python's repr writes them.

// Writes repr(x) for finite x into `out` (at least 32 bytes); returns the length.
std::size_t format_finite(double x, char* out) {
  char* w = out;
  if (std::signbit(x)) {
    *w++ = '-';
    x = -x;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  const char* p = sci;
  char digits[20];
  int nd = 0;
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp10 = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exp10);

  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 >= 0) {
      const int int_digits = exp10 + 1;
      for (int k = 0; k < int_digits; ++k) *w++ = k < nd ? digits[k] : '0';
      *w++ = '.';
      if (nd > int_digits) {
        for (int k = int_digits; k < nd; ++k) *w++ = digits[k];
      } else {
        *w++ = '0';
      }
    } else {
      *w++ = '0';
      *w++ = '.';
      for (int k = 0; k < -exp10 - 1; ++k) *w++ = '0';
      for (int k = 0; k < nd; ++k) *w++ = digits[k];
    }
  } else {
    *w++ = digits[0];
    if (nd > 1) {
      *w++ = '.';
      for (int k = 1; k < nd; ++k) *w++ = digits[k];
    }
    *w++ = 'e';
    *w++ = exp10 < 0 ? '-' : '+';
    int e = exp10 < 0 ? -exp10 : exp10;
    if (e < 10) *w++ = '0';
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, e);
    for (const char* q = eb; q < er.ptr; ++q) *w++ = *q;
  }
  return static_cast<std::size_t>(w - out);
}

// ---------------------------------------------------------------------------
// Writer.

char* put_u_escape(char* w, unsigned cp) noexcept {
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHex[(cp >> 12) & 0xF];
  w[3] = kHex[(cp >> 8) & 0xF];
  w[4] = kHex[(cp >> 4) & 0xF];
  w[5] = kHex[cp & 0xF];
  return w + 6;
}

// Escape of an ASCII byte that cannot stand as itself.
char* put_ascii_escape(char* w, unsigned char c) noexcept {
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    default: return put_u_escape(w, c);
  }
  w[0] = '\\';
  w[1] = short_form;
  return w + 2;
}

// A string literal. Bytes that are not UTF-8 (never produced by the reader or
// the binding) are written as U+FFFD so that the output is always valid.
// The input goes in slices; room for the worst case of a slice (six output
// bytes per input byte, \u0001 for one control byte) is reserved up front so
// the loop writes through a plain pointer.
template <bool ascii>
void put_string(Out& out, std::string_view s) {
  constexpr std::size_t kSlice = 4096;
  const auto* const base = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = base;
  const auto* const end = base + s.size();
  out.put('"');
  while (p < end) {
    const std::size_t slice = std::min<std::size_t>(kSlice, static_cast<std::size_t>(end - p));
    const auto* const slice_end = p + slice;
    // A sequence that starts before slice_end may run three bytes past it.
    // The block stores of copy_plain only happen with 16 input bytes left in
    // the slice, so they stay inside this room as well.
    char* const w0 = out.room((slice + 3) * 6);
    char* w = w0;
    while (p < slice_end) {
      copy_plain<ascii>(p, slice_end, w);
      if (p == slice_end) break;
      const unsigned char c = *p;
      if (c < 0x80) {
        w = put_ascii_escape(w, c);
        ++p;
        continue;
      }
      std::size_t i = static_cast<std::size_t>(p - base);
      const char32_t cp = utf8::next(s, i);
      const auto* const next = base + i;
      if constexpr (ascii) {
        if (cp >= 0x10000) {
          const unsigned v = static_cast<unsigned>(cp) - 0x10000;
          w = put_u_escape(w, 0xD800 + (v >> 10));
          w = put_u_escape(w, 0xDC00 + (v & 0x3FF));
        } else {
          w = put_u_escape(w, static_cast<unsigned>(cp));
        }
      } else if (cp == 0xFFFD && next - p != 3) {
        std::memcpy(w, "\xEF\xBF\xBD", 3);
        w += 3;
      } else {
        std::memcpy(w, p, static_cast<std::size_t>(next - p));
        w += next - p;
      }
      p = next;
    }
    out.advance(static_cast<std::size_t>(w - w0));
  }
  out.put('"');
}

[[noreturn]] void not_serializable(const Value& v) {
  throw TypeError(std::string("Object of type ") + type_name(v) + " is not JSON serializable");
}

// An object member in code point order of its key. The first eight bytes,
// big-endian and zero-padded, decide most comparisons without touching the
// strings; equal prefixes fall back to the full byte comparison.
struct SortKey {
  std::uint64_t prefix;
  const Member* member;
  bool operator<(const SortKey& o) const noexcept {
    return prefix != o.prefix ? prefix < o.prefix : member->first < o.member->first;
  }
};

std::uint64_t key_prefix(const std::string& key) noexcept {
  unsigned char b[8] = {};
  std::memcpy(b, key.data(), std::min<std::size_t>(8, key.size()));
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// The writer spends much of its time waiting for the heap nodes of strings
// and containers; asking for them a little ahead hides part of that.
inline void prefetch_payload(const Value& v) noexcept {
  switch (v.type()) {
    case Type::string: __builtin_prefetch(v.get_ptr<const Value::string_t*>()); break;
    case Type::object: __builtin_prefetch(v.get_ptr<const Value::object_t*>()); break;
    case Type::array: __builtin_prefetch(v.get_ptr<const Value::array_t*>()); break;
    default: break;
  }
}

class Writer {
 public:
  explicit Writer(const JsonOptions& o)
      : sort_keys_(o.sort_keys),
        ascii_(o.ensure_ascii),
        allow_nan_(o.allow_nan),
        indent_(o.indent),
        item_sep_(!o.item_separator.empty() ? o.item_separator : (o.indent >= 0 ? "," : ", ")),
        key_sep_(!o.key_separator.empty() ? o.key_separator : ": ") {}

  std::string run(const Value& root) {
    write(root);
    return out_.take();
  }

  // Writes `root` at the end of `dest`; the writer's buffers are reused
  // across calls, so a writer kept per thread allocates nothing in steady state.
  void append_to(std::string& dest, const Value& root) {
    out_.clear();
    stack_.clear();  // a previous call may have stopped on an error
    keys_.clear();
    write(root);
    dest.append(out_.data(), out_.size());
  }

 private:
  struct Frame {
    const Value* container;
    std::size_t next;
    std::size_t count;
    std::size_t keys_begin;  // start of this object's sorted members in keys_
    bool object;
  };

  void write(const Value& root) {
    if (!open_or_write(root)) {
      while (!stack_.empty()) step();
    }
  }

  void newline_indent() {
    const std::size_t n = 1 + static_cast<std::size_t>(indent_) * stack_.size();
    char* w = out_.room(n);
    w[0] = '\n';
    std::memset(w + 1, ' ', n - 1);
    out_.advance(n);
  }

  void put_str(std::string_view s) {
    if (ascii_) {
      put_string<true>(out_, s);
    } else {
      put_string<false>(out_, s);
    }
  }

  void put_float(double d) {
    if (std::isfinite(d)) {
      char buf[40];
      out_.put(buf, format_finite(d, buf));
      return;
    }
    if (!allow_nan_) {
      throw ValueError(std::string("Out of range float values are not JSON compliant: ") +
                       float_repr(d));
    }
    out_.put(std::isnan(d) ? std::string_view("NaN")
                           : (d > 0 ? std::string_view("Infinity") : std::string_view("-Infinity")));
  }

  template <class Int>
  void put_int(Int v) {
    char* w = out_.room(24);
    out_.advance(static_cast<std::size_t>(std::to_chars(w, w + 24, v).ptr - w));
  }

  // Writes a scalar or an empty container and returns true, or opens a
  // non-empty container (pushing a frame) and returns false.
  bool open_or_write(const Value& v) {
    switch (v.type()) {
      case Type::null:
        out_.put("null", 4);
        return true;
      case Type::boolean:
        if (v.get_ref<const Value::boolean_t&>()) {
          out_.put("true", 4);
        } else {
          out_.put("false", 5);
        }
        return true;
      case Type::number_integer:
        put_int(v.get_ref<const Value::number_integer_t&>());
        return true;
      case Type::number_unsigned:
        put_int(v.get_ref<const Value::number_unsigned_t&>());
        return true;
      case Type::number_float:
        put_float(v.get_ref<const Value::number_float_t&>());
        return true;
      case Type::binary:
        if (!is_big_int(v)) not_serializable(v);
        out_.put(big_int_digits(v));
        return true;
      case Type::string:
        put_str(v.get_ref<const Value::string_t&>());
        return true;
      case Type::array: {
        const auto& a = v.get_ref<const Value::array_t&>();
        if (a.empty()) {
          out_.put("[]", 2);
          return true;
        }
        out_.put('[');
        for (std::size_t k = 0; k < a.size() && k < kAhead; ++k) prefetch_payload(a[k]);
        stack_.push_back(Frame{&v, 0, a.size(), 0, false});
        if (indent_ >= 0) newline_indent();
        return false;
      }
      case Type::object: {
        const auto& o = v.get_ref<const Value::object_t&>();
        if (o.empty()) {
          out_.put("{}", 2);
          return true;
        }
        out_.put('{');
        const std::size_t keys_begin = keys_.size();
        if (sort_keys_) {
          for (const auto& m : o) {
            prefetch_payload(m.second);
            keys_.push_back(SortKey{key_prefix(m.first), &m});
          }
          std::sort(keys_.begin() + static_cast<std::ptrdiff_t>(keys_begin), keys_.end());
        } else {
          for (std::size_t k = 0; k < o.size() && k < kAhead; ++k) prefetch_payload(o.begin()[k].second);
        }
        stack_.push_back(Frame{&v, 0, o.size(), keys_begin, true});
        if (indent_ >= 0) newline_indent();
        return false;
      }
      default:
        not_serializable(v);
    }
  }

  // Writes the next item of the innermost open container, or closes it.
  void step() {
    Frame& f = stack_.back();
    if (f.next == f.count) {
      const bool object = f.object;
      if (sort_keys_ && object) keys_.resize(f.keys_begin);
      stack_.pop_back();
      if (indent_ >= 0) newline_indent();
      out_.put(object ? '}' : ']');
      return;
    }
    if (f.next > 0) {
      out_.put(item_sep_);
      if (indent_ >= 0) newline_indent();
    }
    const std::size_t k = f.next++;
    if (!f.object) {
      const auto& a = f.container->get_ref<const Value::array_t&>();
      if (k + kAhead < a.size()) prefetch_payload(a[k + kAhead]);
      open_or_write(a[k]);
      return;
    }
    if (!sort_keys_ && k + kAhead < f.count) {
      prefetch_payload(f.container->get_ref<const Value::object_t&>().begin()[k + kAhead].second);
    }
    const Member& m = sort_keys_ ? *keys_[f.keys_begin + k].member
                                 : f.container->get_ref<const Value::object_t&>().begin()[k];
    put_str(m.first);
    out_.put(key_sep_);
    open_or_write(m.second);  // may push a frame; `f` is not used after this
  }

  static constexpr std::size_t kAhead = 4;  // items prefetched ahead of the one written

  const bool sort_keys_, ascii_, allow_nan_;
  const int indent_;
  const std::string item_sep_, key_sep_;
  Out out_;
  std::vector<Frame> stack_;
  std::vector<SortKey> keys_;
};

// ---------------------------------------------------------------------------
// Reader.

inline bool is_ws(unsigned char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

using json_text::hex_value;

// A parsed item waiting for its container to close. Scalars stay plain data
// until then, so each one is constructed exactly once, in place, in the
// container that finally holds it. Strings refer to the input when they had
// no escapes, else to the decoded text in the arena; finished containers
// wait on the stack of done values, except empty ones, which are made only
// where they finally live (a list of many `{}` costs one value each, not two).
struct Slot {
  enum Kind : unsigned char {
    kNull, kBool, kInt, kUint, kFloat, kInputText, kArenaText, kDone, kBigInt, kEmptyObject, kEmptyArray
  };
  // Packed into one word with the length: a slot is 16 bytes, as large
  // lists of small items are common.
  std::uint64_t kind : 8;
  std::uint64_t flag : 1;
  std::uint64_t len : 55;  // text length
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    const char* text;  // kInputText, kBigInt (the literal's digits in the input)
    std::size_t at;    // kArenaText: arena offset; kDone: index in the done stack
  };
};

static_assert(sizeof(Slot) == 16);

// A string of the input: in place, or decoded into the arena.
struct Text {
  std::uint64_t in_arena : 1;
  std::uint64_t len : 63;
  union {
    const char* ptr;  // !in_arena
    std::size_t at;   // in_arena
  };
  static Text input(const char* p, std::size_t n) noexcept {
    Text t;
    t.in_arena = 0;
    t.len = n;
    t.ptr = p;
    return t;
  }
  static Text arena(std::size_t at, std::size_t n) noexcept {
    Text t;
    t.in_arena = 1;
    t.len = n;
    t.at = at;
    return t;
  }
};
static_assert(sizeof(Text) == 16);

// An open container: where its items start on the slot, key, done and arena stacks.
struct Frame {
  std::size_t slots_begin, keys_begin, done_begin, arena_begin;
  bool object;
};

// Working storage of the reader. One set per thread is kept between calls,
// so that a parse allocates little beyond what it returns (and small
// payloads make no large requests of the allocator at all); buffers that grew
// large are released after use.
struct ReaderStacks {
  std::vector<Slot> slots;
  std::vector<Text> keys;
  std::vector<Value> done;
  std::vector<Frame> frames;
  std::string arena;
  bool busy = false;

  void reset() noexcept {
    slots.clear();
    keys.clear();
    done.clear();
    frames.clear();
    arena.clear();
    constexpr std::size_t kKeep = 1 << 15;
    if (slots.capacity() > kKeep) std::vector<Slot>().swap(slots);
    if (keys.capacity() > kKeep) std::vector<Text>().swap(keys);
    if (done.capacity() > kKeep) std::vector<Value>().swap(done);
    if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
    if (arena.capacity() > kKeep * 16) std::string().swap(arena);
    busy = false;
  }
};

// Lends the thread's stacks for one parse (or private ones, should a parse
// ever run inside another on the same thread) and resets them afterwards,
// also when the parse throws.
class StacksLease {
 public:
  StacksLease() : stacks_(shared().busy ? own_ : shared()) { stacks_.busy = true; }
  ~StacksLease() { stacks_.reset(); }
  StacksLease(const StacksLease&) = delete;
  StacksLease& operator=(const StacksLease&) = delete;
  ReaderStacks& get() noexcept { return stacks_; }

 private:
  static ReaderStacks& shared() {
    thread_local ReaderStacks stacks;
    return stacks;
  }
  ReaderStacks own_;
  ReaderStacks& stacks_;
};

class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth, ReaderStacks& stacks)
      : base_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(base_),
        end_(base_ + text.size()),
        max_depth_(max_depth),
        slots_(stacks.slots),
        keys_(stacks.keys),
        done_(stacks.done),
        frames_(stacks.frames),
        arena_(stacks.arena) {}

  Value run() {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) {
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", p_);
    }
    skip_ws();
    parse();
    skip_ws();
    if (p_ != end_) fail("Extra data", p_);
    Value root;
    with_value(slots_.back(), [&](auto&& v) { root = Value(std::forward<decltype(v)>(v)); });
    return root;
  }

 private:
  // Position of byte p as Python reports it: code points from the start,
  // 1-based line and column.
  struct Position {
    std::size_t pos, lineno, colno;
  };
  Position position(const unsigned char* at) const noexcept {
    std::size_t cps = 0, line = 1, cps_at_line_start = 0;
    for (const unsigned char* q = base_; q < at; ++q) {
      if ((*q & 0xC0) != 0x80) ++cps;
      if (*q == '\n') {
        ++line;
        cps_at_line_start = cps;
      }
    }
    return {cps, line, cps - cps_at_line_start + 1};
  }

  // Raises JSONDecodeError, unless the input holds malformed UTF-8 anywhere:
  // then that UnicodeDecodeError comes first, as bytes are decoded before parsing.
  [[noreturn]] void fail(const char* msg, const unsigned char* at) const {
    for (const unsigned char* q = base_; q < end_;) {
      q = *q < 0x80 ? q + 1 : utf8::strict_step(q, end_, base_, true);
    }
    const Position pos = position(at);
    throw JSONDecodeError(msg, pos.pos, pos.lineno, pos.colno);
  }

  [[noreturn]] void fail_value(const std::string& msg, const unsigned char* at) const {
    const Position pos = position(at);
    throw ValueError(msg + ": line " + std::to_string(pos.lineno) + " column " +
                     std::to_string(pos.colno) + " (char " + std::to_string(pos.pos) + ")");
  }

  void skip_ws() noexcept {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  bool literal(const char* word, std::size_t n) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  void push(Slot::Kind kind) {
    slots_.emplace_back();
    slots_.back().kind = kind;
  }

  // The whole document: values, with containers opened and closed on the
  // explicit stack.
  void parse() {
    for (;;) {
      // A value starts at p_ (blanks already skipped).
      if (!value()) {
        // A container was opened; for an object a key comes first.
        if (frames_.back().object) key_and_colon();
        continue;
      }
      // A value is complete: close containers or move to the next item.
      for (;;) {
        if (frames_.empty()) return;
        skip_ws();
        const bool object = frames_.back().object;
        const unsigned char c = p_ < end_ ? *p_ : 0;
        if (c == (object ? '}' : ']')) {
          ++p_;
          close(object);
          continue;
        }
        if (c != ',') fail("Expecting ',' delimiter", p_);
        ++p_;
        skip_ws();
        if (object) key_and_colon();
        break;
      }
    }
  }

  // Reads `"key" :` and the blanks after it.
  void key_and_colon() {
    if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
    keys_.push_back(string_literal());
    skip_ws();
    if (p_ >= end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
    ++p_;
    skip_ws();
  }

  // Opens a container at p_. Returns false when it is not empty (a frame was
  // pushed); an empty one is complete at once.
  bool open(bool object) {
    if (frames_.size() >= max_depth_) {
      fail_value("JSON nesting is deeper than " + std::to_string(max_depth_) + " levels", p_);
    }
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == (object ? '}' : ']')) {
      ++p_;
      push(object ? Slot::kEmptyObject : Slot::kEmptyArray);
      return true;
    }
    frames_.push_back(Frame{slots_.size(), keys_.size(), done_.size(), arena_.size(), object});
    return false;
  }

  // Parses the value at p_. Returns false when it opened a non-empty container.
  bool value() {
    if (p_ >= end_) fail("Expecting value", p_);
    switch (*p_) {
      case '"': {
        const Text t = string_literal();
        push(t.in_arena ? Slot::kArenaText : Slot::kInputText);
        Slot& s = slots_.back();
        s.len = t.len;
        if (t.in_arena) {
          s.at = t.at;
        } else {
          s.text = t.ptr;
        }
        return true;
      }
      case '{':
        return open(true);
      case '[':
        return open(false);
      case 'n':
        if (literal("null", 4)) {
          push(Slot::kNull);
          return true;
        }
        break;
      case 't':
        if (literal("true", 4)) {
          push(Slot::kBool);
          slots_.back().flag = true;
          return true;
        }
        break;
      case 'f':
        if (literal("false", 5)) {
          push(Slot::kBool);
          slots_.back().flag = false;
          return true;
        }
        break;
      case 'N':
        if (literal("NaN", 3)) {
          push(Slot::kFloat);
          slots_.back().d = std::numeric_limits<double>::quiet_NaN();
          return true;
        }
        break;
      case 'I':
        if (literal("Infinity", 8)) {
          push(Slot::kFloat);
          slots_.back().d = std::numeric_limits<double>::infinity();
          return true;
        }
        break;
      case '-':
        if (end_ - p_ >= 9 && std::memcmp(p_ + 1, "Infinity", 8) == 0) {
          p_ += 9;
          push(Slot::kFloat);
          slots_.back().d = -std::numeric_limits<double>::infinity();
          return true;
        }
        number();
        return true;
      default:
        if (is_digit(*p_)) {
          number();
          return true;
        }
        break;
    }
    fail("Expecting value", p_);
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a fraction or exponent makes a float.
  void number() {
    const unsigned char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      ++p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else {
      fail("Expecting value", start);
    }
    const unsigned char* const int_end = p_;
    bool is_float = false;
    if (end_ - p_ >= 2 && *p_ == '.' && is_digit(p_[1])) {
      is_float = true;
      p_ += 2;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const unsigned char* const e_start = p_;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const unsigned char* const digits = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == digits) {
        p_ = e_start;
      } else {
        is_float = true;
      }
    }
    if (!is_float) {
      integer(start, negative ? start + 1 : start, int_end, negative);
      return;
    }
    double d = 0;
    const auto res = std::from_chars(reinterpret_cast<const char*>(start),
                                     reinterpret_cast<const char*>(p_), d);
    if (res.ec == std::errc::result_out_of_range) d = out_of_range_float(start, int_end, negative);
    push(Slot::kFloat);
    slots_.back().d = d;
  }

  // A decimal literal too large or too small for a double: infinity or zero,
  // decided by the position of its first significant digit.
  double out_of_range_float(const unsigned char* start, const unsigned char* int_end,
                            bool negative) const noexcept {
    const unsigned char* q = negative ? start + 1 : start;
    long long magnitude;  // decimal exponent of the first significant digit, roughly
    if (*q != '0') {
      magnitude = int_end - q - 1;
    } else {
      q = int_end + 1;  // fraction digits (a zero integer part is followed by one)
      long long zeros = 0;
      while (q < p_ && *q == '0') {
        ++zeros;
        ++q;
      }
      magnitude = -zeros - 1;
    }
    const unsigned char* e = int_end;
    while (e < p_ && *e != 'e' && *e != 'E') ++e;
    if (e < p_) {
      ++e;
      const bool eneg = *e == '-';
      if (*e == '+' || *e == '-') ++e;
      long long ev = 0;
      for (; e < p_; ++e) ev = std::min<long long>(ev * 10 + (*e - '0'), 1000000000LL);
      magnitude += eneg ? -ev : ev;
    }
    const double r = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -r : r;
  }

  // An integer to int64, or to uint64 when only that holds it; one outside
  // both is kept as its digits and becomes a big integer (Python's limit on
  // the number of digits is checked here, where Python checks it).
  void integer(const unsigned char* start, const unsigned char* digits, const unsigned char* end,
               bool negative) {
    const std::size_t n = static_cast<std::size_t>(end - digits);
    std::uint64_t u = 0;
    bool fits = n <= 20;
    for (const unsigned char* q = digits; fits && q < end; ++q) {
      const unsigned d = *q - '0';
      if (n == 20 && u > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
      u = u * 10 + d;
    }
    constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative && u > kInt64Max + 1) fits = false;
    if (!fits) {
      if (n > INT_MAX_STR_DIGITS) int_from_decimal(std::string_view(reinterpret_cast<const char*>(start), end - start));
      push(Slot::kBigInt);
      slots_.back().text = reinterpret_cast<const char*>(start);
      slots_.back().len = static_cast<std::size_t>(end - start);
    } else if (negative) {
      push(Slot::kInt);
      slots_.back().i = static_cast<std::int64_t>(0 - u);
    } else if (u <= kInt64Max) {
      push(Slot::kInt);
      slots_.back().i = static_cast<std::int64_t>(u);
    } else {
      push(Slot::kUint);
      slots_.back().u = u;
    }
  }

  // Reads four hex digits after the 'u' at `u`; they must be followed by at
  // least one more character (the closing quote at the least).
  int u_escape(const unsigned char* u) const {
    if (end_ - u <= 5) fail("Invalid \\uXXXX escape", u);
    int cp = 0;
    for (int k = 1; k <= 4; ++k) {
      const int h = hex_value(u[k]);
      if (h < 0) fail("Invalid \\uXXXX escape", u);
      cp = cp * 16 + h;
    }
    return cp;
  }

  // The string literal whose quote is at p_; leaves p_ after the closing
  // quote. Text without escapes stays in the input; other text is decoded
  // onto the end of the arena.
  Text string_literal() {
    const unsigned char* const quote = p_;
    ++p_;
    const unsigned char* chunk = p_;
    bool escaped = false;
    const std::size_t arena_at = arena_.size();
    for (;;) {
      p_ = scan_plain<false>(p_, end_);
      if (p_ == end_) fail("Unterminated string starting at", quote);
      const unsigned char c = *p_;
      if (c == '"') break;
      if (c >= 0x80) {
        p_ = utf8::strict_step(p_, end_, base_, true);
        continue;
      }
      if (c != '\\') fail("Invalid control character at", p_);
      escaped = true;
      arena_.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(p_ - chunk));
      const unsigned char* const backslash = p_++;
      if (p_ == end_) fail("Unterminated string starting at", quote);
      switch (*p_) {
        case 'u': {
          int cp = u_escape(p_);
          p_ += 4;
          // A high surrogate escape followed by a low one is one code point;
          // otherwise the surrogate stays alone and the next escape is read
          // on its own.
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ > 7 && p_[1] == '\\' && p_[2] == 'u') {
            const int low = u_escape(p_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              p_ += 6;
            }
          }
          utf8::append(arena_, static_cast<char32_t>(cp));
          break;
        }
        default: {
          const int plain = json_text::short_escape(*p_);
          if (plain < 0) fail("Invalid \\escape", backslash);
          arena_.push_back(static_cast<char>(plain));
        }
      }
      ++p_;
      chunk = p_;
    }
    const char* const from = reinterpret_cast<const char*>(chunk);
    const auto n = static_cast<std::size_t>(p_ - chunk);
    ++p_;
    if (!escaped) return Text::input(from, n);
    arena_.append(from, n);
    return Text::arena(arena_at, arena_.size() - arena_at);
  }

  const char* text_ptr(const Text& t) const noexcept { return t.in_arena ? arena_.data() + t.at : t.ptr; }

  // Calls f with the constructor argument that makes the slot's value.
  template <class F>
  void with_value(const Slot& s, F&& f) {
    switch (s.kind) {
      case Slot::kNull: f(nullptr); break;
      case Slot::kBool: f(static_cast<bool>(s.flag)); break;
      case Slot::kInt: f(s.i); break;
      case Slot::kUint: f(s.u); break;
      case Slot::kFloat: f(s.d); break;
      case Slot::kInputText: f(std::string(s.text, s.len)); break;
      case Slot::kArenaText: f(std::string(arena_.data() + s.at, s.len)); break;
      case Slot::kDone: f(std::move(done_[s.at])); break;
      case Slot::kBigInt: f(int_from_decimal(std::string_view(s.text, s.len))); break;
      case Slot::kEmptyObject: f(Type::object); break;
      case Slot::kEmptyArray: f(Type::array); break;
    }
  }

  void close(bool object) {
    const Frame fr = frames_.back();
    frames_.pop_back();
    Value v(object ? Type::object : Type::array);
    if (object) {
      fill_object(v.get_ref<Value::object_t&>(), fr);
    } else {
      auto& a = v.get_ref<Value::array_t&>();
      a.reserve(slots_.size() - fr.slots_begin);
      for (std::size_t k = fr.slots_begin; k < slots_.size(); ++k) {
        with_value(slots_[k], [&](auto&& x) { a.emplace_back(std::forward<decltype(x)>(x)); });
      }
    }
    slots_.resize(fr.slots_begin);
    keys_.resize(fr.keys_begin);
    arena_.resize(fr.arena_begin);
    // The container becomes an item of its parent.
    done_.resize(fr.done_begin);
    done_.push_back(std::move(v));
    push(Slot::kDone);
    slots_.back().at = done_.size() - 1;
  }

  // Builds the object's members from the collected keys and slots. A
  // repeated key keeps its first position and takes the last value, as a
  // Python dict does.
  void fill_object(Value::object_t& object, const Frame& fr) {
    auto& members = static_cast<Value::object_t::Container&>(object);
    const std::size_t n = slots_.size() - fr.slots_begin;
    members.reserve(n);
    const auto same_key = [&](const Member& m, const char* key, std::size_t len) {
      return m.first.size() == len && std::memcmp(m.first.data(), key, len) == 0;
    };
    // Small objects search the members directly; larger ones through an
    // open-addressed index of member positions by key hash.
    std::vector<std::uint32_t> slots_index;
    std::size_t mask = 0;
    if (n > 16) {
      std::size_t cap = 32;
      while (cap < n * 2) cap *= 2;
      slots_index.assign(cap, 0);  // member index + 1; 0 = empty
      mask = cap - 1;
    }
    const std::hash<std::string_view> hasher;
    for (std::size_t k = 0; k < n; ++k) {
      const Text& key = keys_[fr.keys_begin + k];
      const char* const kp = text_ptr(key);
      Member* existing = nullptr;
      std::uint32_t* free_slot = nullptr;
      if (n <= 16) {
        for (Member& m : members) {
          if (same_key(m, kp, key.len)) {
            existing = &m;
            break;
          }
        }
      } else {
        std::size_t h = hasher(std::string_view(kp, key.len)) & mask;
        for (;; h = (h + 1) & mask) {
          const std::uint32_t s = slots_index[h];
          if (s == 0) {
            free_slot = &slots_index[h];
            break;
          }
          if (same_key(members[s - 1], kp, key.len)) {
            existing = &members[s - 1];
            break;
          }
        }
      }
      with_value(slots_[fr.slots_begin + k], [&](auto&& x) {
        if (existing != nullptr) {
          existing->second = Value(std::forward<decltype(x)>(x));
        } else {
          members.emplace_back(std::piecewise_construct, std::forward_as_tuple(kp, static_cast<std::size_t>(key.len)),
                               std::forward_as_tuple(std::forward<decltype(x)>(x)));
          if (free_slot != nullptr) *free_slot = static_cast<std::uint32_t>(members.size());
        }
      });
    }
  }

  const unsigned char* const base_;
  const unsigned char* p_;
  const unsigned char* const end_;
  const std::size_t max_depth_;
  std::vector<Slot>& slots_;
  std::vector<Text>& keys_;
  std::vector<Value>& done_;
  std::vector<Frame>& frames_;
  std::string& arena_;
};

JsonOptions compact_options(bool sort_keys, bool ensure_ascii) {
  JsonOptions o;
  o.sort_keys = sort_keys;
  o.ensure_ascii = ensure_ascii;
  o.item_separator = ",";
  o.key_separator = ":";
  return o;
}

}  // namespace

std::string json_dumps(const Value& v, const JsonOptions& options) { return Writer(options).run(v); }

namespace {
const JsonOptions& canonical_json_options() {
  static const JsonOptions options = compact_options(true, true);
  return options;
}
[[maybe_unused]] const bool kCanonicalJsonOptionsMade = vesk::fork::make_at_import<&canonical_json_options>();
}  // namespace

std::string canonical_json(const Value& v) {
  const JsonOptions& options = canonical_json_options();
  return json_dumps(v, options);
}

void append_canonical_json(std::string& out, const Value& v) {
  thread_local Writer writer(compact_options(true, true));
  writer.append_to(out, v);
}

void append_canonical_string(std::string& out, std::string_view s) {
  thread_local Out buffer;
  buffer.clear();
  put_string<true>(buffer, s);
  out.append(buffer.data(), buffer.size());
}

void append_canonical_float(std::string& out, double x) {
  if (std::isfinite(x)) {
    char buf[40];
    out.append(buf, format_finite(x, buf));
  } else {
    out += std::isnan(x) ? "NaN" : (x > 0 ? "Infinity" : "-Infinity");
  }
}

namespace {
const JsonOptions& compact_json_options() {
  static const JsonOptions options = compact_options(false, true);
  return options;
}
[[maybe_unused]] const bool kCompactJsonOptionsMade = vesk::fork::make_at_import<&compact_json_options>();
}  // namespace

std::string compact_json(const Value& v) {
  const JsonOptions& options = compact_json_options();
  return json_dumps(v, options);
}

namespace {
const JsonOptions& compact_sorted_utf8_json_options() {
  static const JsonOptions options = compact_options(true, false);
  return options;
}
[[maybe_unused]] const bool kCompactSortedUtf8JsonOptionsMade = vesk::fork::make_at_import<&compact_sorted_utf8_json_options>();
}  // namespace

std::string compact_sorted_utf8_json(const Value& v) {
  const JsonOptions& options = compact_sorted_utf8_json_options();
  return json_dumps(v, options);
}

namespace {
const JsonOptions& python_json_options() {
  static const JsonOptions options;
  return options;
}
[[maybe_unused]] const bool kPythonJsonOptionsMade = vesk::fork::make_at_import<&python_json_options>();
}  // namespace

std::string python_json(const Value& v) {
  const JsonOptions& options = python_json_options();
  return json_dumps(v, options);
}

std::string indent2_json(const Value& v, bool sort_keys, bool ensure_ascii) {
  JsonOptions o;
  o.indent = 2;
  o.sort_keys = sort_keys;
  o.ensure_ascii = ensure_ascii;
  return json_dumps(v, o);
}

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[40];
  return std::string(buf, format_finite(x, buf));
}

Value json_loads(std::string_view text, std::size_t max_depth) {
  StacksLease lease;
  return Reader(text, max_depth, lease.get()).run();
}

}  // namespace vesk::py
