// Python `re` on PCRE2. A pattern is parsed with Python's own grammar and
// error messages, and rewritten into a PCRE2 pattern that carries every flag
// explicitly, so PCRE2 only ever runs with UTF, DOTALL and LF newlines:
//
// - Python's \w, \d and \s are Unicode 15 classes (CPython 3.12 builds on the
//   same tables as ICU 72). \w and \d are written with PCRE2 properties, which
//   are table lookups, plus the code points PCRE2's older Unicode lacks; \s is
//   Python's 29-code-point whitespace set. Under ASCII they are ASCII classes.
// - \b and \B are lookarounds on that \w, so word boundaries next to non-ASCII
//   letters and digits behave as in Python.
// - IGNORECASE is done here, not by PCRE2: every cased literal becomes the
//   class of code points Python matches it with (simple lower-case mapping
//   plus the extra equivalences sre knows, e.g. i/U+0131, s/U+017F), and every
//   class is closed under the same relation. So (?i)[a-z] accepts exactly the
//   ASCII letters plus U+0130, U+0131, U+017F and U+212A, as in Python.
// - ^ $ . \A \Z follow Python with and without MULTILINE/DOTALL.
//
// Matching runs on the JIT when it compiles; anchored variants for match()
// and fullmatch() are compiled on first use so they stay on the JIT too.
// Positions cross the API in code points; subjects are scanned once per call
// to convert, incrementally, so iterating over a long text stays linear.
#include "vesk_runtime/py/regex.hpp"

#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::py {
namespace {

// ---------------------------------------------------------------------------
// Code point range sets

using Range = std::pair<char32_t, char32_t>;
using Ranges = std::vector<Range>;

constexpr char32_t kMaxCp = 0x10FFFF;

void normalize(Ranges& r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& x : r) {
    if (!out.empty() && x.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, x.second);
    } else {
      out.push_back(x);
    }
  }
  r.swap(out);
}

Ranges complement(const Ranges& r) {
  Ranges out;
  char32_t next = 0;
  for (const auto& x : r) {
    if (x.first > next) out.push_back({next, x.first - 1});
    next = x.second + 1;
  }
  if (next <= kMaxCp) out.push_back({next, kMaxCp});
  return out;
}

Ranges subtract(const Ranges& a, const Ranges& b) {
  Ranges cb = complement(b), out;
  std::size_t j = 0;
  for (const auto& x : a) {
    while (j < cb.size() && cb[j].second < x.first) ++j;
    for (std::size_t k = j; k < cb.size() && cb[k].first <= x.second; ++k) {
      out.push_back({std::max(x.first, cb[k].first), std::min(x.second, cb[k].second)});
    }
  }
  return out;
}

bool contains(const Ranges& r, char32_t c) {
  auto it = std::upper_bound(r.begin(), r.end(), c, [](char32_t v, const Range& x) { return v < x.first; });
  return it != r.begin() && std::prev(it)->second >= c;
}

// PCRE2 text for one code point; letters, digits and '_' as themselves, the
// rest as \x{...} so nothing the user wrote can be read as PCRE2 syntax.
void put_cp(std::string& o, char32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
    o.push_back(static_cast<char>(c));
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    o += buf;
  }
}

// Class body (without brackets). Surrogates cannot occur in a subject PCRE2
// sees (they are replaced before matching), so they are left out.
std::string ranges_body(const Ranges& r) {
  std::string o;
  for (auto [a, b] : r) {
    Range parts[2] = {{a, b}, {1, 0}};
    if (a <= 0xDFFF && b >= 0xD800) {
      parts[0] = {a, 0xD7FF};
      parts[1] = {0xE000, b};
    }
    for (auto [x, y] : parts) {
      if (x > y) continue;
      put_cp(o, x);
      if (y == x) continue;
      if (y > x + 1) o.push_back('-');
      put_cp(o, y);
    }
  }
  return o;
}

Ranges uset_ranges(const USet* s) {
  Ranges out;
  UErrorCode st = U_ZERO_ERROR;
  const int32_t n = uset_getItemCount(s);
  for (int32_t i = 0; i < n; ++i) {
    UChar32 a, b;
    if (uset_getItem(s, i, &a, &b, nullptr, 0, &st) == 0 && U_SUCCESS(st)) {
      out.push_back({static_cast<char32_t>(a), static_cast<char32_t>(b)});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// \w, \d and \s

enum Cat { kWord = 0, kDigit = 1, kSpace = 2 };

// The ways one class escape can be written into a PCRE2 pattern.
struct CatForm {
  bool explicit_ = true;  // `ranges` is the whole set
  Ranges ranges;
  std::string body;       // bracket body; may be merged with other items when `mergeable`
  bool mergeable = true;
  std::string atom;       // consumes one code point of the set
  std::string not_atom;   // consumes one code point outside the set
};

CatForm explicit_form(Ranges r) {
  normalize(r);
  CatForm f;
  f.ranges = std::move(r);
  f.body = ranges_body(f.ranges);
  f.atom = "[" + f.body + "]";
  f.not_atom = "[^" + f.body + "]";
  return f;
}

// Text holding every code point of the planes where letters and digits can
// ever be assigned (BMP without surrogates, planes 1 to 3, plane 14), one
// segment per run of consecutive code points.
struct ProbeText {
  std::vector<std::string> segments;
  ProbeText() {
    const Range ranges[] = {{0, 0xD7FF}, {0xE000, 0x3FFFF}, {0xE0000, 0xEFFFF}};
    for (auto [lo, hi] : ranges) {
      std::string text;
      text.reserve((hi - lo + 1) * 4);
      for (char32_t c = lo; c <= hi; ++c) utf8::append(text, c);
      segments.push_back(std::move(text));
    }
  }
};

// The code points PCRE2 itself puts in `prop_class` (e.g. "[\p{L}\p{N}_]"),
// found by matching runs of the class over the probe text.
Ranges pcre_property_set(const ProbeText& probe, const char* prop_class) {
  int err;
  PCRE2_SIZE off;
  std::string pat = std::string(prop_class) + "+";
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.c_str()), pat.size(), PCRE2_UTF, &err, &off,
                                   nullptr);
  Ranges out;
  if (code == nullptr) return out;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  for (const std::string& text : probe.segments) {
    PCRE2_SIZE at = 0;
    while (md != nullptr && at < text.size()) {
      int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, PCRE2_NO_UTF_CHECK, md,
                           nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      std::size_t i = ov[0];
      char32_t first = utf8::next(text, i);
      std::size_t j = ov[1] - 1;
      while (j > ov[0] && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) --j;
      char32_t last = utf8::next(text, j);
      out.push_back({first, last});
      at = ov[1];
    }
  }
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  normalize(out);
  return out;
}

// A Unicode class written as PCRE2 properties plus what PCRE2's tables miss;
// should PCRE2's Unicode ever be newer than ICU's, the surplus is excluded
// with a lookahead.
CatForm property_form(const ProbeText& probe, const Ranges& want, const char* props, const char* prop_class) {
  Ranges have = pcre_property_set(probe, prop_class);
  Ranges extra = subtract(want, have);
  Ranges surplus = subtract(have, want);
  CatForm f;
  f.explicit_ = false;
  f.ranges = want;
  f.body = std::string(props) + ranges_body(extra);
  if (surplus.empty()) {
    f.atom = "[" + f.body + "]";
    f.not_atom = "[^" + f.body + "]";
  } else {
    f.mergeable = false;
    f.atom = "(?:(?![" + ranges_body(surplus) + "])[" + f.body + "])";
    f.not_atom = "(?:(?!" + f.atom + ").)";
  }
  return f;
}

struct UnicodeCats {
  CatForm form[3];
  UnicodeCats() {
    UErrorCode st = U_ZERO_ERROR;
    USet* word = uset_openEmpty();
    USet* tmp = uset_openEmpty();
    // str.isalnum(): the letter categories, or any numeric type (decimal, digit, numeric).
    uset_applyIntPropertyValue(tmp, UCHAR_GENERAL_CATEGORY_MASK, U_GC_L_MASK, &st);
    uset_addAll(word, tmp);
    for (int nt : {U_NT_DECIMAL, U_NT_DIGIT, U_NT_NUMERIC}) {
      uset_applyIntPropertyValue(tmp, UCHAR_NUMERIC_TYPE, nt, &st);
      uset_addAll(word, tmp);
    }
    uset_add(word, '_');
    USet* digit = uset_openEmpty();
    uset_applyIntPropertyValue(digit, UCHAR_NUMERIC_TYPE, U_NT_DECIMAL, &st);
    Ranges w = uset_ranges(word), d = uset_ranges(digit);
    uset_close(word);
    uset_close(digit);
    uset_close(tmp);
    normalize(w);
    normalize(d);
    const ProbeText probe;
    form[kWord] = property_form(probe, w, "\\p{L}\\p{N}_", "[\\p{L}\\p{N}_]");
    form[kDigit] = property_form(probe, d, "\\p{Nd}", "\\p{Nd}");
    Ranges s;
    for (char32_t c = 0; c <= 0x3000; ++c) {
      if (is_space(c)) s.push_back({c, c});
    }
    form[kSpace] = explicit_form(std::move(s));
  }
};

struct AsciiCats {
  CatForm form[3];
  AsciiCats() {
    form[kWord] = explicit_form({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
    form[kDigit] = explicit_form({{'0', '9'}});
    form[kSpace] = explicit_form({{'\t', '\r'}, {' ', ' '}});
  }
};

const CatForm& cat_form(Cat c, bool ascii) {
  if (ascii) {
    static const AsciiCats a;
    return a.form[c];
  }
  static const UnicodeCats u;
  return u.form[c];
}

// ---------------------------------------------------------------------------
// Case-insensitive equivalence, as sre has it for str patterns: two code points
// match when their simple lower-case mappings are equal or are one of the
// pairs sre adds (the Greek symbol forms, dotless i, long s, the Cyrillic
// rounded letters, ...). The relation is an equivalence; its classes with more
// than one member are kept here.

struct FoldTable {
  std::unordered_map<char32_t, std::uint32_t> block_of;
  std::vector<std::vector<char32_t>> blocks;

  FoldTable() {
    static const std::vector<std::vector<char32_t>> kExtra = {
        {0x69, 0x131},           {0x73, 0x17F},   {0xB5, 0x3BC},   {0x345, 0x3B9, 0x1FBE},
        {0x390, 0x1FD3},         {0x3B0, 0x1FE3}, {0x3B2, 0x3D0},  {0x3B5, 0x3F5},
        {0x3B8, 0x3D1},          {0x3BA, 0x3F0},  {0x3C0, 0x3D6},  {0x3C1, 0x3F1},
        {0x3C2, 0x3C3},          {0x3C6, 0x3D5},  {0x432, 0x1C80}, {0x434, 0x1C81},
        {0x43E, 0x1C82},         {0x441, 0x1C83}, {0x442, 0x1C84, 0x1C85},
        {0x44A, 0x1C86},         {0x463, 0x1C87}, {0x1C88, 0xA64B}, {0x1E61, 0x1E9B},
        {0xFB05, 0xFB06}};
    std::unordered_map<char32_t, char32_t> parent;
    auto find = [&](char32_t x) {
      auto it = parent.find(x);
      if (it == parent.end()) {
        parent.emplace(x, x);
        return x;
      }
      char32_t root = x;
      while (parent[root] != root) root = parent[root];
      while (parent[x] != root) {
        char32_t nx = parent[x];
        parent[x] = root;
        x = nx;
      }
      return root;
    };
    auto unite = [&](char32_t a, char32_t b) {
      char32_t ra = find(a), rb = find(b);
      if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    };
    // Every code point whose simple lower-case mapping differs from it also
    // changes under full lower-casing, so that property bounds the search.
    UErrorCode st = U_ZERO_ERROR;
    USet* lowering = uset_openEmpty();
    uset_applyIntPropertyValue(lowering, UCHAR_CHANGES_WHEN_LOWERCASED, 1, &st);
    for (auto [a, b] : uset_ranges(lowering)) {
      for (char32_t c = a; c <= b; ++c) {
        const auto l = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
        if (l != c) unite(c, l);
      }
    }
    uset_close(lowering);
    for (const auto& g : kExtra) {
      for (char32_t c : g) unite(g[0], c);
    }
    std::map<char32_t, std::vector<char32_t>> groups;
    for (const auto& kv : parent) groups[find(kv.first)].push_back(kv.first);
    for (auto& kv : groups) {
      if (kv.second.size() < 2) continue;
      std::sort(kv.second.begin(), kv.second.end());
      for (char32_t c : kv.second) block_of[c] = static_cast<std::uint32_t>(blocks.size());
      blocks.push_back(std::move(kv.second));
    }
  }
};

const FoldTable& fold_table() {
  static const FoldTable t;
  return t;
}

// The category forms and the fold table are made at import (see
// vesk_runtime/process/fork_guard.hpp): made by a thread's first pattern,
// a child forked meanwhile would find them half-made.
[[maybe_unused]] const bool kTablesMade = vesk::fork::make_at_import(+[] {
  for (const bool ascii : {true, false}) (void)cat_form(kWord, ascii);
  (void)fold_table();
});

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The code points a case-insensitive literal matches (just `c` when uncased).
std::vector<char32_t> fold_members(char32_t c, bool ascii) {
  if (ascii) {
    if (!ascii_letter(c)) return {c};
    return {c & ~0x20u, c | 0x20u};
  }
  const FoldTable& t = fold_table();
  auto it = t.block_of.find(c);
  if (it == t.block_of.end()) return {c};
  return t.blocks[it->second];
}

// Closes a set of code points under the case-insensitive relation.
void fold_ranges(Ranges& r, bool ascii) {
  Ranges add;
  if (ascii) {
    for (char32_t c = 'A'; c <= 'Z'; ++c) {
      if (contains(r, c) || contains(r, c | 0x20)) {
        add.push_back({c, c});
        add.push_back({c | 0x20, c | 0x20});
      }
    }
  } else {
    for (const auto& b : fold_table().blocks) {
      bool hit = std::any_of(b.begin(), b.end(), [&](char32_t c) { return contains(r, c); });
      if (hit) {
        for (char32_t c : b) add.push_back({c, c});
      }
    }
  }
  r.insert(r.end(), add.begin(), add.end());
  normalize(r);
}

// ---------------------------------------------------------------------------
// Errors in Python's form: "<msg> at position N", plus "(line L, column C)"
// when the pattern has several lines.

std::string to_utf8(const std::u32string& s) { return utf8::encode(s); }

[[noreturn]] void raise_re_error(const std::u32string& pattern, const std::string& msg, std::size_t pos) {
  std::string m = msg + " at position " + std::to_string(pos);
  if (pattern.find(U'\n') != std::u32string::npos) {
    std::size_t line = 1 + static_cast<std::size_t>(std::count(pattern.begin(), pattern.begin() + pos, U'\n'));
    std::size_t nl = pos == 0 ? std::u32string::npos : pattern.rfind(U'\n', pos - 1);
    std::size_t col = nl == std::u32string::npos ? pos + 1 : pos - nl;
    m += " (line " + std::to_string(line) + ", column " + std::to_string(col) + ")";
  }
  throw ValueError(m);
}

// Python's pattern tokenizer: a token is one character, or a backslash and
// the character after it.
struct Tok {
  char32_t a = 0, b = 0;
  int n = 0;  // 0 at the end of the pattern
  bool is(char32_t c) const { return n == 1 && a == c; }
  std::u32string str() const { return n == 0 ? U"" : n == 1 ? std::u32string(1, a) : std::u32string{a, b}; }
};

class Source {
 public:
  explicit Source(const std::u32string& s) : s_(s) { advance(); }

  const Tok& next() const { return next_; }
  bool at_end() const { return next_.n == 0; }
  bool match(char32_t c) {
    if (!next_.is(c)) return false;
    advance();
    return true;
  }
  Tok get() {
    Tok t = next_;
    advance();
    return t;
  }
  std::size_t tell() const { return index_ - static_cast<std::size_t>(next_.n); }
  void seek(std::size_t i) {
    index_ = i;
    advance();
  }
  template <class P>
  std::u32string getwhile(int n, P&& pred) {
    std::u32string out;
    for (int k = 0; k < n; ++k) {
      if (next_.n != 1 || !pred(next_.a)) break;
      out.push_back(next_.a);
      advance();
    }
    return out;
  }
  std::u32string getuntil(char32_t term, const char* name) {
    std::u32string out;
    while (true) {
      Tok c = get();
      if (c.n == 0) {
        if (out.empty()) error(std::string("missing ") + name);
        error(std::string("missing ") + static_cast<char>(term) + ", unterminated name", out.size());
      }
      if (c.is(term)) {
        if (out.empty()) error(std::string("missing ") + name, 1);
        break;
      }
      out += c.str();
    }
    return out;
  }
  [[noreturn]] void error(const std::string& msg, std::size_t offset = 0) const {
    raise_re_error(s_, msg, tell() - offset);
  }
  const std::u32string& text() const { return s_; }

 private:
  void advance() {
    if (index_ >= s_.size()) {
      next_ = Tok{};
      return;
    }
    char32_t c = s_[index_];
    if (c == '\\') {
      if (index_ + 1 >= s_.size()) raise_re_error(s_, "bad escape (end of pattern)", s_.size() - 1);
      next_ = Tok{c, s_[index_ + 1], 2};
      index_ += 2;
    } else {
      next_ = Tok{c, 0, 1};
      index_ += 1;
    }
  }

  const std::u32string& s_;
  std::size_t index_ = 0;
  Tok next_;
};

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_octdigit(char32_t c) { return c >= '0' && c <= '7'; }
bool is_hexdigit(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned long long parse_number(const std::u32string& s, int base, unsigned long long cap) {
  unsigned long long v = 0;
  for (char32_t c : s) {
    unsigned d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * base + d;
    if (v > cap) return cap + 1;
  }
  return v;
}

// str.isidentifier()
bool is_identifier(const std::u32string& s) {
  if (s.empty()) return false;
  auto c0 = static_cast<UChar32>(s[0]);
  if (!(s[0] == '_' || u_hasBinaryProperty(c0, UCHAR_XID_START))) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE); });
}

// A run of ASCII digits as Python prints int(digits).
std::string decimal_text(const std::u32string& digits) {
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return to_utf8(digits.substr(i));
}

bool is_ascii_decimal(const std::u32string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

std::string repr_of(const std::u32string& s) { return repr_str(to_utf8(s)); }

// \N{...}: Unicode names, name aliases and the algorithmic names, case-blind.
bool lookup_char_name(const std::u32string& name, char32_t& out) {
  std::string n;
  for (char32_t c : name) {
    if (c >= 0x80) return false;
    n.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  for (UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
    UErrorCode st = U_ZERO_ERROR;
    UChar32 c = u_charFromName(choice, n.c_str(), &st);
    if (U_SUCCESS(st) && c >= 0) {
      out = static_cast<char32_t>(c);
      return true;
    }
  }
  return false;
}

// The single-letter escapes both grammars share (\b only where it means backspace).
bool simple_escape(char32_t c, bool backspace, char32_t& out) {
  switch (c) {
    case 'a': out = 7; return true;
    case 'b': out = 8; return backspace;
    case 'f': out = 12; return true;
    case 'n': out = 10; return true;
    case 'r': out = 13; return true;
    case 't': out = 9; return true;
    case 'v': out = 11; return true;
    case '\\': out = '\\'; return true;
    default: return false;
  }
}

// Group names must be identifiers, in patterns and templates alike.
void check_group_name(const Source& src, const std::u32string& name, std::size_t offset) {
  if (!is_identifier(name)) src.error("bad character in group name " + repr_of(name), name.size() + offset);
}

// After "\\0": up to two more octal digits.
char32_t zero_escape(Source& src) {
  return static_cast<char32_t>(parse_number(U"0" + src.getwhile(2, is_octdigit), 8, 0777));
}

// After a backslash and the digit `first` (1-9): three octal digits are an
// octal escape, stored in `octal`; otherwise one or two digits name a group,
// left in `digits`. Returns whether it was octal.
bool digits_escape(Source& src, char32_t first, std::u32string& digits, char32_t& octal) {
  digits.assign(1, first);
  if (src.next().n == 1 && is_digit(src.next().a)) {
    digits.push_back(src.get().a);
    if (is_octdigit(digits[0]) && is_octdigit(digits[1]) && src.next().n == 1 && is_octdigit(src.next().a)) {
      digits.push_back(src.get().a);
      auto v = parse_number(digits, 8, 0777);
      if (v > 0377) {
        src.error("octal escape value \\" + to_utf8(digits) + " outside of range 0-0o377", digits.size() + 1);
      }
      octal = static_cast<char32_t>(v);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Pattern translation

constexpr std::uint64_t kMaxRepeat = 0xFFFFFFFFull;  // sre's MAXREPEAT: "no upper bound"
constexpr std::uint64_t kMaxGroups = kMaxRepeat / 2;
// Nesting depth of the parser's recursion (two steps per parenthesis); sre
// gives up a little beyond 400 parentheses too.
constexpr int kMaxNesting = 900;

enum FlagBit : unsigned {
  FI = 1, FM = 2, FS = 4, FX = 8, FA = 16, FU = 32, FT = 64, FL = 128,
};
constexpr unsigned kTypeFlags = FA | FU | FL;
constexpr unsigned kGlobalFlags = FT;

unsigned flag_bit(const Tok& t) {
  if (t.n != 1) return 0;
  switch (t.a) {
    case 'i': return FI;
    case 'm': return FM;
    case 's': return FS;
    case 'x': return FX;
    case 'a': return FA;
    case 'u': return FU;
    case 't': return FT;
    case 'L': return FL;
    default: return 0;
  }
}

struct Width {
  std::uint64_t lo = 0, hi = 0;
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kMaxRepeat); }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > kMaxRepeat / b) return kMaxRepeat;
  return std::min(a * b, kMaxRepeat);
}

enum class Kind { Literal, At, Repeat, Group, Other };

// `first_word` / `last_word`: the item always consumes a (Unicode) word
// character first / last, which lets a \b or \B beside it look one way only.
// `boundary` marks a Unicode \b (1) or \B (2) still to be written.
struct Item {
  std::string text;
  Kind kind;
  Width w;
  bool first_word = false, last_word = false;
  int boundary = 0;
};

struct Sub {
  std::string text;
  Width w;
  bool first_word = false, last_word = false;
};

struct ClassSpec {
  Ranges lits;
  std::vector<std::pair<Cat, bool>> cats;  // (category, negated)
  bool negate = false;
};

std::string join_alts(const std::vector<std::string>& alts) {
  if (alts.size() == 1) return alts[0];
  std::string o = "(?:";
  for (std::size_t i = 0; i < alts.size(); ++i) {
    if (i) o.push_back('|');
    o += alts[i];
  }
  return o + ")";
}

const char* kNever = "(?:(?!))";

bool within_word(const Ranges& r) { return subtract(r, cat_form(kWord, false).ranges).empty(); }

// Writes a class; `*word` tells whether every member is a word character.
std::string emit_class(ClassSpec cls_spec, unsigned fl, bool* word = nullptr) {
  const bool ascii = fl & FA;
  Ranges e = std::move(cls_spec.lits);
  normalize(e);
  if (fl & FI) fold_ranges(e, ascii);
  std::vector<const CatForm*> pos, neg;
  for (auto [cat, negated] : cls_spec.cats) {
    const CatForm& f = cat_form(cat, ascii);
    if (f.explicit_) {
      const Ranges add = negated ? complement(f.ranges) : f.ranges;
      e.insert(e.end(), add.begin(), add.end());
    } else {
      (negated ? neg : pos).push_back(&f);
    }
  }
  normalize(e);
  if (word != nullptr) {
    *word = !cls_spec.negate && neg.empty() && within_word(e) &&
            std::all_of(pos.begin(), pos.end(), [&](const CatForm* f) { return f != &cat_form(kSpace, ascii); });
  }
  std::string body = ranges_body(e);
  std::vector<const CatForm*> pos_atoms;
  for (const CatForm* f : pos) {
    if (f->mergeable) {
      body += f->body;
    } else {
      pos_atoms.push_back(f);
    }
  }
  if (!cls_spec.negate) {
    std::vector<std::string> alts;
    if (!body.empty()) alts.push_back("[" + body + "]");
    for (const CatForm* f : pos_atoms) alts.push_back(f->atom);
    for (const CatForm* f : neg) alts.push_back(f->not_atom);
    if (alts.empty()) return kNever;
    return join_alts(alts);
  }
  if (neg.empty() && pos_atoms.empty()) return body.empty() ? "." : "[^" + body + "]";
  std::string o = "(?:";
  if (!body.empty()) o += "(?![" + body + "])";
  for (const CatForm* f : pos_atoms) o += "(?!" + f->atom + ")";
  if (neg.empty()) {
    o += ".";
  } else {
    for (std::size_t k = 0; k + 1 < neg.size(); ++k) o += "(?=" + neg[k]->atom + ")";
    o += neg.back()->atom;
  }
  return o + ")";
}

std::string emit_literal(char32_t c, unsigned fl) {
  if (c >= 0xD800 && c <= 0xDFFF) return kNever;
  std::string o;
  if (fl & FI) {
    std::vector<char32_t> m = fold_members(c, fl & FA);
    if (m.size() > 1) {
      o.push_back('[');
      for (char32_t x : m) put_cp(o, x);
      o.push_back(']');
      return o;
    }
  }
  put_cp(o, c);
  return o;
}

Item literal_item(char32_t c, unsigned fl) {
  Item it{emit_literal(c, fl), Kind::Literal, {1, 1}};
  if (c < 0xD800 || c > 0xDFFF) {
    const std::vector<char32_t> m = (fl & FI) ? fold_members(c, fl & FA) : std::vector<char32_t>{c};
    it.first_word = it.last_word =
        std::all_of(m.begin(), m.end(), [](char32_t x) { return contains(cat_form(kWord, false).ranges, x); });
  }
  return it;
}

// \b and \B. Under ASCII PCRE2's own are Python's (bar \B in an empty
// subject). Unicode ones are written once their neighbours are known: next
// to an item that surely consumes a word character only the other side needs
// a look, otherwise both sides are tested.
Item word_boundary(bool ascii, bool negated) {
  if (ascii) return {negated ? "(?!\\A\\z)\\B" : "\\b", Kind::At, {0, 0}};
  Item it{{}, Kind::At, {0, 0}};
  it.boundary = negated ? 2 : 1;
  return it;
}

std::string boundary_text(int boundary, bool word_before, bool word_after) {
  const std::string& w = cat_form(kWord, false).atom;
  const bool negated = boundary == 2;
  if (word_after) return (negated ? "(?<=" : "(?<!") + w + ")";
  if (word_before) return (negated ? "(?=" : "(?!") + w + ")";
  if (negated) return "(?!\\A\\z)(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

struct Translation {
  std::string pcre;
  std::size_t groups = 0;
  std::vector<std::pair<std::string, std::size_t>> names;
};

class Parser {
 public:
  Parser(const std::u32string& pattern, unsigned flags) : src_(pattern), state_flags_(flags) {}

  Translation run() {
    Sub top = parse_sub(state_flags_, 0);
    if ((state_flags_ & FA) && (state_flags_ & FU)) throw ValueError("ASCII and UNICODE flags are incompatible");
    if (!src_.at_end()) src_.error("unbalanced parenthesis");
    for (const auto& [g, pos] : grouprefpos_) {
      if (g >= groups_) raise_re_error(src_.text(), "invalid group reference " + std::to_string(g), pos);
    }
    if (lookbehind_width_error_) throw ValueError("look-behind requires fixed-width pattern");
    Translation t;
    t.pcre = std::move(top.text);
    t.groups = groups_ - 1;
    for (const auto& [name, gid] : groupdict_) t.names.push_back({to_utf8(name), gid});
    std::sort(t.names.begin(), t.names.end());
    return t;
  }

 private:
  // Alternatives. At the top level the flags come from the pattern state, so
  // that global inline flags of the first alternative reach the others.
  Sub parse_sub(unsigned fl, int nested) {
    if (nested > kMaxNesting) throw RuntimeError("maximum recursion depth exceeded");
    std::vector<Sub> alts;
    while (true) {
      unsigned f = nested == 0 ? state_flags_ : fl;
      alts.push_back(parse_seq(f, nested + 1, nested == 0 && alts.empty()));
      if (!src_.match('|')) break;
    }
    if (alts.size() == 1) return std::move(alts[0]);
    Sub out;
    out.w = {kMaxRepeat, 0};
    out.first_word = out.last_word = true;
    for (std::size_t i = 0; i < alts.size(); ++i) {
      if (i) out.text.push_back('|');
      out.text += alts[i].text;
      out.w.lo = std::min(out.w.lo, alts[i].w.lo);
      out.w.hi = std::max(out.w.hi, alts[i].w.hi);
      out.first_word = out.first_word && alts[i].first_word;
      out.last_word = out.last_word && alts[i].last_word;
    }
    return out;
  }

  Sub parse_seq(unsigned fl, int nested, bool first) {
    std::vector<Item> items;
    while (true) {
      const Tok& nx = src_.next();
      if (nx.n == 0 || nx.is('|') || nx.is(')')) break;
      Tok th = src_.get();
      if (fl & FX) {
        if (th.n == 1 && (th.a == ' ' || (th.a >= '\t' && th.a <= '\r'))) continue;
        if (th.is('#')) {
          while (true) {
            Tok c = src_.get();
            if (c.n == 0 || c.is('\n')) break;
          }
          continue;
        }
      }
      if (th.n == 2) {
        items.push_back(escape(th, fl));
        continue;
      }
      switch (th.a) {
        case '[':
          items.push_back(parse_class(fl));
          break;
        case '*': case '+': case '?': case '{':
          repeat(items, th.a);
          break;
        case '.':
          items.push_back({(fl & FS) ? "." : "[^\\n]", Kind::Literal, {1, 1}});
          break;
        case '(':
          group(items, fl, nested, first);
          break;
        case '^':
          items.push_back({(fl & FM) ? "(?<![^\\n])" : "\\A", Kind::At, {0, 0}});
          break;
        case '$':
          items.push_back({(fl & FM) ? "(?=\\n|\\z)" : "$", Kind::At, {0, 0}});
          break;
        default:
          items.push_back(literal_item(th.a, fl));
      }
    }
    Sub out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Item& it = items[i];
      if (it.boundary) {
        it.text = boundary_text(it.boundary, i > 0 && items[i - 1].last_word,
                                i + 1 < items.size() && items[i + 1].first_word);
      }
      out.text += it.text;
      out.w.lo = sat_add(out.w.lo, it.w.lo);
      out.w.hi = sat_add(out.w.hi, it.w.hi);
    }
    if (!items.empty()) {
      out.first_word = items.front().first_word;
      out.last_word = items.back().last_word;
    }
    return out;
  }

  void repeat(std::vector<Item>& items, char32_t c) {
    const std::size_t here = src_.tell();
    std::uint64_t mn = 0, mx = kMaxRepeat;
    if (c == '?') {
      mx = 1;
    } else if (c == '+') {
      mn = 1;
    } else if (c == '{') {
      if (src_.next().is('}')) {
        items.push_back({emit_literal('{', 0), Kind::Literal, {1, 1}});
        return;
      }
      std::u32string lo, hi;
      while (src_.next().n == 1 && is_digit(src_.next().a)) lo.push_back(src_.get().a);
      if (src_.match(',')) {
        while (src_.next().n == 1 && is_digit(src_.next().a)) hi.push_back(src_.get().a);
      } else {
        hi = lo;
      }
      if (!src_.match('}')) {
        items.push_back({emit_literal('{', 0), Kind::Literal, {1, 1}});
        src_.seek(here);
        return;
      }
      if (!lo.empty()) {
        mn = parse_number(lo, 10, kMaxRepeat);
        if (mn >= kMaxRepeat) throw OverflowError("the repetition number is too large");
      }
      if (!hi.empty()) {
        mx = parse_number(hi, 10, kMaxRepeat);
        if (mx >= kMaxRepeat) throw OverflowError("the repetition number is too large");
        if (mx < mn) src_.error("min repeat greater than max repeat", src_.tell() - here);
      }
    }
    if (items.empty() || items.back().kind == Kind::At) src_.error("nothing to repeat", src_.tell() - here + 1);
    if (items.back().kind == Kind::Repeat) src_.error("multiple repeat", src_.tell() - here + 1);
    Item& it = items.back();
    std::string q;
    if (mn == 0 && mx == kMaxRepeat) {
      q = "*";
    } else if (mn == 1 && mx == kMaxRepeat) {
      q = "+";
    } else if (mn == 0 && mx == 1) {
      q = "?";
    } else if (mn == mx) {
      q = "{" + std::to_string(mn) + "}";
    } else if (mx == kMaxRepeat) {
      q = "{" + std::to_string(mn) + ",}";
    } else {
      q = "{" + std::to_string(mn) + "," + std::to_string(mx) + "}";
    }
    bool possessive = false;
    if (src_.match('?')) {
      q.push_back('?');
    } else if (src_.match('+')) {
      possessive = true;
    }
    std::string atom = it.kind == Kind::Other ? "(?:" + it.text + ")" : it.text;
    // A possessive repeat is the atomic group of the greedy one. PCRE2's JIT
    // can leak captures of a failed attempt out of "(group)*+", never out of
    // the atomic form.
    it.text = possessive ? "(?>" + atom + q + ")" : atom + q;
    it.kind = Kind::Repeat;
    if (mn == 0) it.first_word = it.last_word = false;
    it.w.lo = sat_mul(it.w.lo, mn);
    it.w.hi = sat_mul(it.w.hi, mx);
  }

  Item backref(std::size_t gid, unsigned fl) {
    std::string t = "\\g{" + std::to_string(gid) + "}";
    if (fl & FI) t = "(?i:" + t + ")";
    return {t, Kind::Other, groupwidths_[gid]};
  }

  bool check_group(std::size_t gid) const { return gid < groups_ && closed_[gid]; }

  void check_lookbehind_group(std::size_t gid) {
    if (!lookbehindgroups_) return;
    if (!check_group(gid)) src_.error("cannot refer to an open group");
    if (gid >= *lookbehindgroups_) src_.error("cannot refer to group defined in the same lookbehind subpattern");
  }

  Item escape(const Tok& t, unsigned fl) {
    const char32_t c = t.b;
    switch (c) {
      case 'A': return {"\\A", Kind::At, {0, 0}};
      case 'Z': return {"\\z", Kind::At, {0, 0}};
      case 'b': return word_boundary(fl & FA, false);
      case 'B': return word_boundary(fl & FA, true);
      default: break;
    }
    ClassSpec cls_spec;
    if (category(c, cls_spec)) {
      Item it{{}, Kind::Literal, {1, 1}};
      it.text = emit_class(std::move(cls_spec), fl & ~FI, &it.first_word);
      it.last_word = it.first_word;
      return it;
    }
    if (c >= '1' && c <= '9') {
      std::u32string esc;
      char32_t octal;
      if (digits_escape(src_, c, esc, octal)) return literal_item(octal, fl);
      auto gid = static_cast<std::size_t>(parse_number(esc, 10, 1000));
      if (gid < groups_) {
        if (!check_group(gid)) src_.error("cannot refer to an open group", esc.size() + 1);
        check_lookbehind_group(gid);
        return backref(gid, fl);
      }
      src_.error("invalid group reference " + std::to_string(gid), esc.size());
    }
    return literal_item(escaped_char(t, false), fl);
  }

  static bool category(char32_t c, ClassSpec& cls_spec) {
    switch (c) {
      case 'd': cls_spec.cats.push_back({kDigit, false}); return true;
      case 'D': cls_spec.cats.push_back({kDigit, true}); return true;
      case 'w': cls_spec.cats.push_back({kWord, false}); return true;
      case 'W': cls_spec.cats.push_back({kWord, true}); return true;
      case 's': cls_spec.cats.push_back({kSpace, false}); return true;
      case 'S': cls_spec.cats.push_back({kSpace, true}); return true;
      default: return false;
    }
  }

  // The code point of a character escape (not a category, anchor or group
  // reference), shared by the pattern and class grammars.
  char32_t escaped_char(const Tok& t, bool in_class) {
    const char32_t c = t.b;
    char32_t simple;
    if (simple_escape(c, in_class, simple)) return simple;
    switch (c) {
      case 'x': case 'u': case 'U': {
        const int want = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        std::u32string hex = src_.getwhile(want, is_hexdigit);
        std::string esc = "\\" + std::string(1, static_cast<char>(c)) + to_utf8(hex);
        if (static_cast<int>(hex.size()) != want) src_.error("incomplete escape " + esc, esc.size());
        auto v = parse_number(hex, 16, 0xFFFFFFFFull);
        if (v > kMaxCp) src_.error("bad escape " + esc, esc.size());
        return static_cast<char32_t>(v);
      }
      case 'N': {
        if (!src_.match('{')) src_.error("missing {");
        std::u32string name = src_.getuntil('}', "character name");
        char32_t out;
        if (!lookup_char_name(name, out)) src_.error("undefined character name " + repr_of(name), name.size() + 4);
        return out;
      }
      case '0':
        return zero_escape(src_);
      default: break;
    }
    if (in_class && is_octdigit(c)) {
      std::u32string oct = std::u32string(1, c) + src_.getwhile(2, is_octdigit);
      auto v = parse_number(oct, 8, 0777);
      if (v > 0377) src_.error("octal escape value \\" + to_utf8(oct) + " outside of range 0-0o377", oct.size() + 1);
      return static_cast<char32_t>(v);
    }
    if (ascii_letter(c) || (in_class && is_digit(c))) src_.error("bad escape \\" + to_utf8(std::u32string(1, c)), 2);
    return c;
  }

  Item parse_class(unsigned fl) {
    const std::size_t here = src_.tell() - 1;
    ClassSpec cls_spec;
    cls_spec.negate = src_.match('^');
    bool any = false;
    while (true) {
      Tok th = src_.get();
      if (th.n == 0) src_.error("unterminated character set", src_.tell() - here);
      if (th.is(']') && any) break;
      any = true;
      // One item: a literal code point, or a category (is_lit false).
      char32_t lit1 = 0;
      bool is_lit1 = true;
      if (th.n == 2) {
        if (th.b == 'b') {
          lit1 = 8;
        } else if (category(th.b, cls_spec)) {
          is_lit1 = false;
        } else {
          lit1 = escaped_char(th, true);
        }
      } else {
        lit1 = th.a;
      }
      if (src_.match('-')) {
        Tok that = src_.get();
        if (that.n == 0) src_.error("unterminated character set", src_.tell() - here);
        if (that.is(']')) {
          if (is_lit1) cls_spec.lits.push_back({lit1, lit1});
          cls_spec.lits.push_back({'-', '-'});
          break;
        }
        char32_t lit2 = 0;
        bool is_lit2 = true;
        if (that.n == 2) {
          if (that.b == 'b') {
            lit2 = 8;
          } else {
            ClassSpec probe;
            if (category(that.b, probe)) {
              is_lit2 = false;
            } else {
              lit2 = escaped_char(that, true);
            }
          }
        } else {
          lit2 = that.a;
        }
        const std::string range_text = to_utf8(th.str()) + "-" + to_utf8(that.str());
        const std::size_t off = static_cast<std::size_t>(th.n + 1 + that.n);
        if (!is_lit1 || !is_lit2) src_.error("bad character range " + range_text, off);
        if (lit2 < lit1) src_.error("bad character range " + range_text, off);
        cls_spec.lits.push_back({lit1, lit2});
      } else if (is_lit1) {
        cls_spec.lits.push_back({lit1, lit1});
      }
    }
    Item it{{}, Kind::Literal, {1, 1}};
    it.text = emit_class(std::move(cls_spec), fl, &it.first_word);
    it.last_word = it.first_word;
    return it;
  }

  // Parses the flags of "(?flags)" or "(?flags-flags:"; returns false for
  // global flags (already merged into the pattern state).
  bool parse_flags(Tok ch, unsigned& add, unsigned& del) {
    add = del = 0;
    auto alpha = [](const Tok& t) { return t.n == 1 && cp_isalpha(t.a); };
    if (!ch.is('-')) {
      while (true) {
        const unsigned f = flag_bit(ch);
        if (f == FL) src_.error("bad inline flags: cannot use 'L' flag with a str pattern");
        add |= f;
        if ((f & kTypeFlags) && (add & kTypeFlags) != f) {
          src_.error("bad inline flags: flags 'a', 'u' and 'L' are incompatible");
        }
        ch = src_.get();
        if (ch.n == 0) src_.error("missing -, : or )");
        if (ch.is(')') || ch.is('-') || ch.is(':')) break;
        if (!flag_bit(ch)) src_.error(alpha(ch) ? "unknown flag" : "missing -, : or )", ch.n);
      }
    }
    if (ch.is(')')) {
      state_flags_ |= add;
      return false;
    }
    if (add & kGlobalFlags) src_.error("bad inline flags: cannot turn on global flag", 1);
    if (ch.is('-')) {
      ch = src_.get();
      if (ch.n == 0) src_.error("missing flag");
      if (!flag_bit(ch)) src_.error(alpha(ch) ? "unknown flag" : "missing flag", ch.n);
      while (true) {
        const unsigned f = flag_bit(ch);
        if (f & kTypeFlags) src_.error("bad inline flags: cannot turn off flags 'a', 'u' and 'L'");
        del |= f;
        ch = src_.get();
        if (ch.n == 0) src_.error("missing :");
        if (ch.is(':')) break;
        if (!flag_bit(ch)) src_.error(alpha(ch) ? "unknown flag" : "missing :", ch.n);
      }
    }
    if (del & kGlobalFlags) src_.error("bad inline flags: cannot turn off global flag", 1);
    if (add & del) src_.error("bad inline flags: flag turned on and off", 1);
    return true;
  }

  void group(std::vector<Item>& items, unsigned& fl, int nested, bool first) {
    const std::size_t start = src_.tell() - 1;
    bool capture = true, atomic = false;
    std::optional<std::u32string> name;
    unsigned add = 0, del = 0;
    if (src_.match('?')) {
      Tok ch = src_.get();
      if (ch.n == 0) src_.error("unexpected end of pattern");
      if (ch.is('P')) {
        if (src_.match('<')) {
          name = src_.getuntil('>', "group name");
          check_group_name(src_, *name, 1);
        } else if (src_.match('=')) {
          std::u32string nm = src_.getuntil(')', "group name");
          check_group_name(src_, nm, 1);
          auto it = groupdict_.find(nm);
          if (it == groupdict_.end()) src_.error("unknown group name " + repr_of(nm), nm.size() + 1);
          if (!check_group(it->second)) src_.error("cannot refer to an open group", nm.size() + 1);
          check_lookbehind_group(it->second);
          items.push_back(backref(it->second, fl));
          return;
        } else {
          Tok c2 = src_.get();
          if (c2.n == 0) src_.error("unexpected end of pattern");
          src_.error("unknown extension ?P" + to_utf8(c2.str()), c2.n + 2);
        }
      } else if (ch.is(':')) {
        capture = false;
      } else if (ch.is('#')) {
        while (true) {
          if (src_.at_end()) src_.error("missing ), unterminated comment", src_.tell() - start);
          if (src_.get().is(')')) break;
        }
        return;
      } else if (ch.is('=') || ch.is('!') || ch.is('<')) {
        char32_t kind = ch.a;
        bool behind = false, set_lbg = false;
        if (ch.is('<')) {
          Tok c2 = src_.get();
          if (c2.n == 0) src_.error("unexpected end of pattern");
          if (!(c2.is('=') || c2.is('!'))) src_.error("unknown extension ?<" + to_utf8(c2.str()), c2.n + 2);
          kind = c2.a;
          behind = true;
          if (!lookbehindgroups_) {
            lookbehindgroups_ = groups_;
            set_lbg = true;
          }
        }
        Sub p = parse_sub(fl, nested + 1);
        if (set_lbg) lookbehindgroups_.reset();
        if (!src_.match(')')) src_.error("missing ), unterminated subpattern", src_.tell() - start);
        if (behind && p.w.lo != p.w.hi) lookbehind_width_error_ = true;
        std::string t = behind ? "(?<" : "(?";
        t.push_back(static_cast<char>(kind));
        items.push_back({t + p.text + ")", Kind::Other, {0, 0}});
        return;
      } else if (ch.is('(')) {
        conditional(items, fl, nested, start);
        return;
      } else if (ch.is('>')) {
        capture = false;
        atomic = true;
      } else if (flag_bit(ch) || ch.is('-')) {
        if (!parse_flags(ch, add, del)) {
          if (!first || !items.empty()) src_.error("global flags not at the start of the expression", src_.tell() - start);
          fl = state_flags_;
          return;
        }
        capture = false;
      } else {
        src_.error("unknown extension ?" + to_utf8(ch.str()), ch.n + 1);
      }
    }
    std::size_t gid = 0;
    if (capture) {
      gid = groups_++;
      if (gid >= kMaxGroups) src_.error("too many groups", name ? name->size() + 1 : 0);
      groupwidths_.push_back({});
      closed_.push_back(false);
      if (name) {
        auto it = groupdict_.find(*name);
        if (it != groupdict_.end()) {
          src_.error("redefinition of group name " + repr_of(*name) + " as group " + std::to_string(gid) +
                         "; was group " + std::to_string(it->second),
                     name->size() + 1);
        }
        groupdict_.emplace(*name, gid);
      }
    }
    unsigned sub = fl;
    if (add & kTypeFlags) sub &= ~kTypeFlags;
    sub = (sub | add) & ~del;
    Sub p = parse_sub(sub, nested + 1);
    if (!src_.match(')')) src_.error("missing ), unterminated subpattern", src_.tell() - start);
    if (capture) {
      groupwidths_[gid] = p.w;
      closed_[gid] = true;
    }
    const char* open = capture ? "(" : atomic ? "(?>" : "(?:";
    Item it{open + p.text + ")", Kind::Group, p.w};
    it.first_word = p.first_word;
    it.last_word = p.last_word;
    items.push_back(std::move(it));
  }

  void conditional(std::vector<Item>& items, unsigned fl, int nested, std::size_t start) {
    std::u32string condname = src_.getuntil(')', "group name");
    std::size_t gid;
    if (!is_ascii_decimal(condname)) {
      check_group_name(src_, condname, 1);
      auto it = groupdict_.find(condname);
      if (it == groupdict_.end()) src_.error("unknown group name " + repr_of(condname), condname.size() + 1);
      gid = it->second;
    } else {
      auto g = parse_number(condname, 10, kMaxGroups);
      if (g == 0) src_.error("bad group number", condname.size() + 1);
      if (g >= kMaxGroups) src_.error("invalid group reference " + decimal_text(condname), condname.size() + 1);
      gid = static_cast<std::size_t>(g);
      grouprefpos_.emplace(gid, src_.tell() - condname.size() - 1);
    }
    check_lookbehind_group(gid);
    Sub yes = parse_seq(fl, nested + 1, false);
    std::optional<Sub> no;
    if (src_.match('|')) {
      no = parse_seq(fl, nested + 1, false);
      if (src_.next().is('|')) src_.error("conditional backref with more than two branches");
    }
    if (!src_.match(')')) src_.error("missing ), unterminated subpattern", src_.tell() - start);
    std::string t = "(?(" + std::to_string(gid) + ")" + yes.text;
    Width w{0, yes.w.hi};
    if (no) {
      t += "|" + no->text;
      w = {std::min(yes.w.lo, no->w.lo), std::max(yes.w.hi, no->w.hi)};
    }
    items.push_back({t + ")", Kind::Other, w});
  }

  Source src_;
  unsigned state_flags_;
  std::size_t groups_ = 1;
  std::vector<Width> groupwidths_{Width{}};
  std::vector<bool> closed_{true};
  std::map<std::u32string, std::size_t> groupdict_;
  std::optional<std::size_t> lookbehindgroups_;
  std::map<std::size_t, std::size_t> grouprefpos_;
  bool lookbehind_width_error_ = false;
};

unsigned api_flags_to_bits(unsigned flags) {
  unsigned b = 0;
  if (flags & RE_IGNORECASE) b |= FI;
  if (flags & RE_MULTILINE) b |= FM;
  if (flags & RE_DOTALL) b |= FS;
  if (flags & RE_VERBOSE) b |= FX;
  if (flags & RE_ASCII) b |= FA;
  return b;
}

// ---------------------------------------------------------------------------
// Matching environment: limits so that runaway backtracking ends with an
// error instead of hanging, and a JIT stack large enough for long subjects.

constexpr std::uint32_t kMatchLimit = 20'000'000;
constexpr std::uint32_t kHeapLimitKiB = 256 * 1024;

struct MatchEnv {
  pcre2_match_context* ctx = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchEnv() {
    ctx = pcre2_match_context_create(nullptr);
    if (ctx == nullptr) return;
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_heap_limit(ctx, kHeapLimitKiB);
    stack = pcre2_jit_stack_create(64 * 1024, 64 * 1024 * 1024, nullptr);
    if (stack != nullptr) pcre2_jit_stack_assign(ctx, nullptr, stack);
  }
  ~MatchEnv() {
    if (stack != nullptr) pcre2_jit_stack_free(stack);
    if (ctx != nullptr) pcre2_match_context_free(ctx);
  }
  MatchEnv(const MatchEnv&) = delete;
  MatchEnv& operator=(const MatchEnv&) = delete;
};

pcre2_match_context* match_context() {
  thread_local MatchEnv env;
  if (env.ctx == nullptr) throw std::bad_alloc();
  return env.ctx;
}

std::string pcre_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (md == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  const PCRE2_SIZE* ov() const { return pcre2_get_ovector_pointer(md); }
};

// The subject as PCRE2 sees it. Lone surrogates (kept in the generalized
// three-byte form) become U+FFFD and malformed bytes become U+001A, one byte
// each, so byte offsets and code point counts stay those of the original.
class Subject {
 public:
  explicit Subject(std::string_view s) : orig_(s), text_(s) {
    ascii_ = isascii(s);
    if (!ascii_ && !utf8::valid(s, false)) {
      fixed_.reserve(s.size());
      std::size_t i = 0;
      while (i < s.size()) {
        const std::size_t at = i;
        char32_t c = utf8::next(s, i);
        if (i - at == 1 && c == 0xFFFD) {
          fixed_.push_back('\x1a');
        } else if (c >= 0xD800 && c <= 0xDFFF) {
          fixed_ += "\xEF\xBF\xBD";
        } else {
          fixed_.append(s.substr(at, i - at));
        }
      }
      text_ = fixed_;
    }
  }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  std::string_view orig() const { return orig_; }
  PCRE2_SPTR data() const { return reinterpret_cast<PCRE2_SPTR>(text_.empty() ? "" : text_.data()); }
  std::size_t size() const { return text_.size(); }

  // Byte offset of code point `cp` (clamped to the end).
  std::size_t byte_of(long long cp) const {
    if (cp <= 0) return 0;
    if (ascii_) return std::min<std::size_t>(static_cast<std::size_t>(cp), text_.size());
    std::size_t i = 0;
    auto left = static_cast<unsigned long long>(cp);
    while (i < text_.size()) {
      if (!is_cont(text_[i])) {
        if (left == 0) return i;
        --left;
      }
      ++i;
    }
    return text_.size();
  }

  // Code point index of byte offset `b`; incremental, so offsets that grow
  // (as they do over the matches of one subject) cost linear time in total.
  long long cp_of(std::size_t b) {
    if (ascii_) return static_cast<long long>(b);
    if (b >= cur_b_) {
      cur_c_ += count_cps(cur_b_, b);
    } else if (b < cur_b_ - b) {
      cur_c_ = count_cps(0, b);
    } else {
      cur_c_ -= count_cps(b, cur_b_);
    }
    cur_b_ = b;
    return static_cast<long long>(cur_c_);
  }

 private:
  static bool is_cont(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  // Code points in text_[from, to): the bytes that are not continuation bytes,
  // eight at a time.
  std::size_t count_cps(std::size_t from, std::size_t to) const {
    std::size_t n = 0;
    const char* p = text_.data() + from;
    std::size_t left = to - from;
    for (; left >= 8; left -= 8, p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // Bit 7 stays set exactly in the bytes of the form 10xxxxxx.
      const std::uint64_t cont = w & ~(w << 1) & 0x8080808080808080ULL;
      n += 8 - static_cast<std::size_t>(__builtin_popcountll(cont));
    }
    for (; left > 0; --left, ++p) n += !is_cont(*p);
    return n;
  }

  std::string_view orig_;
  std::string_view text_;
  std::string fixed_;
  bool ascii_;
  std::size_t cur_b_ = 0, cur_c_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Regex::Impl {
  std::string pattern;
  unsigned flags = 0;
  std::string pcre;
  std::size_t groups = 0;
  std::vector<std::pair<std::string, std::size_t>> names;  // sorted by name
  pcre2_code* code = nullptr;
  // The anchored forms match and fullmatch use, compiled on first use. No
  // lock is held while one compiles (two threads may both compile it; one
  // keeps its copy): a child forked meanwhile finds no half-made form.
  mutable std::atomic<pcre2_code*> anchored{nullptr};
  mutable std::atomic<pcre2_code*> full{nullptr};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // Freeing JIT code takes the JIT allocator's lock: counted as work a
    // fork waits for, so that a forked child never finds it held.
    std::optional<vesk::fork::Activity> active;
    try {
      active.emplace();
    } catch (...) {
    }
    pcre2_code_free(code);
    pcre2_code_free(anchored.load());
    pcre2_code_free(full.load());
  }

  static pcre2_code* compile(const std::string& pcre, std::uint32_t extra) {
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    if (cctx == nullptr) throw std::bad_alloc();
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    pcre2_set_parens_nest_limit(cctx, 1000);
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pcre.data()), pcre.size(),
                                  PCRE2_UTF | PCRE2_NO_UTF_CHECK | PCRE2_DOTALL | extra, &err, &off, cctx);
    pcre2_compile_context_free(cctx);
    if (c == nullptr) throw ValueError(pcre_message(err));
    const vesk::fork::Activity active;  // the JIT allocator's lock, as in ~Impl
    pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);  // on failure the interpreter runs it
    return c;
  }

  const pcre2_code* code_for(int mode) const {
    if (mode == 1) return form(anchored, PCRE2_ANCHORED);
    if (mode == 2) return form(full, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    return code;
  }

  const pcre2_code* form(std::atomic<pcre2_code*>& slot, std::uint32_t extra) const {
    if (pcre2_code* made = slot.load(std::memory_order_acquire)) return made;
    pcre2_code* mine = compile(pcre, extra);
    pcre2_code* expected = nullptr;
    if (slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
    const vesk::fork::Activity active;  // see ~Impl
    pcre2_code_free(mine);
    return expected;
  }

  long long index_of(std::string_view name) const {
    auto it = std::lower_bound(names.begin(), names.end(), name,
                               [](const auto& p, std::string_view n) { return p.first < n; });
    if (it == names.end() || it->first != name) return -1;
    return static_cast<long long>(it->second);
  }
};

struct Match::Impl {
  struct Span {
    long long bs = -1, be = -1, cs = -1, ce = -1;  // byte and code point offsets; -1 unset
  };
  std::shared_ptr<const Regex::Impl> re;
  std::string text;  // the subject bytes [base, base + text.size())
  std::size_t base = 0;
  // Groups 0..n. Kept out of line: a small Impl stays in the allocator's
  // fast bins, which matters when finditer makes a Match per hit.
  std::vector<Span> spans;
  const Span& span(std::size_t g) const { return spans[g]; }
};

namespace {

using RegexImpl = Regex::Impl;

// Runs one match; false when there is none. Limits and engine faults raise.
bool run_match(const pcre2_code* code, const Subject& s, std::size_t end, std::size_t start, std::uint32_t opts,
               MatchData& md) {
  int rc = pcre2_match(code, s.data(), end, start, opts | PCRE2_NO_UTF_CHECK, md.md, match_context());
  if (rc > 0) {
    // Pairs past the highest group set may hold leftovers of abandoned paths.
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
    const std::uint32_t n = pcre2_get_ovector_count(md.md);
    for (std::uint32_t g = static_cast<std::uint32_t>(rc); g < n; ++g) ov[2 * g] = ov[2 * g + 1] = PCRE2_UNSET;
    return true;
  }
  if (rc == 0) throw RuntimeError("regular expression matching failed: too many groups");
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    throw RuntimeError("regular expression matching gave up: too much backtracking (" + pcre_message(rc) + ")");
  }
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  throw RuntimeError("regular expression matching failed: " + pcre_message(rc));
}

Match make_match(const std::shared_ptr<const RegexImpl>& re, Subject& s, const PCRE2_SIZE* ov) {
  auto m = std::make_shared<Match::Impl>();
  m->re = re;
  const std::size_t n = re->groups + 1;
  m->spans.resize(n);
  Match::Impl::Span* spans = m->spans.data();
  std::size_t lo = ov[0], hi = ov[1];
  for (std::size_t g = 0; g < n; ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    auto& sp = spans[g];
    sp.bs = static_cast<long long>(ov[2 * g]);
    sp.be = static_cast<long long>(ov[2 * g + 1]);
    lo = std::min<std::size_t>(lo, ov[2 * g]);
    hi = std::max<std::size_t>(hi, ov[2 * g + 1]);
  }
  // Starts first, then ends: offsets mostly grow, which keeps the code point
  // conversion incremental.
  for (std::size_t g = 0; g < n; ++g) {
    if (spans[g].bs >= 0) spans[g].cs = s.cp_of(static_cast<std::size_t>(spans[g].bs));
  }
  for (std::size_t g = 0; g < n; ++g) {
    if (spans[g].bs >= 0) spans[g].ce = s.cp_of(static_cast<std::size_t>(spans[g].be));
  }
  s.cp_of(ov[1]);
  m->base = lo;
  m->text = std::string(s.orig().substr(lo, hi - lo));
  return Match(std::move(m));
}

struct Window {
  std::size_t start = 0, end = 0;
  bool empty = false;  // endpos before pos: nothing can match
};

Window window(const Subject& s, long long pos, long long endpos) {
  Window w;
  w.start = s.byte_of(pos);
  w.end = endpos < 0 ? s.size() : s.byte_of(endpos);
  if (w.end < w.start) w.empty = true;
  return w;
}

// Calls on_match(ovector) for each match over [start, end) with Python's rules
// for empty matches: an empty match may follow a non-empty one directly, and
// after an empty match the next one must not be empty at the same place.
template <class F>
void each_match(const RegexImpl& re, const Subject& s, const Window& w, long long limit, F&& on_match) {
  if (w.empty) return;
  MatchData md(re.code);
  std::size_t at = w.start;
  bool last_empty = false;
  long long n = 0;
  while (at <= w.end && (limit <= 0 || n < limit)) {
    if (!run_match(re.code, s, w.end, at, last_empty ? PCRE2_NOTEMPTY_ATSTART : 0, md)) break;
    const PCRE2_SIZE* ov = md.ov();
    on_match(ov);
    ++n;
    last_empty = ov[0] == ov[1];
    at = ov[1];
  }
}

// A parsed replacement template: literal text and group references.
struct Chunk {
  std::string lit;
  long long group = -1;
};

std::vector<Chunk> parse_template(std::string_view tmpl, const RegexImpl& re) {
  const std::u32string t = utf8::decode(tmpl);
  Source s(t);
  std::vector<Chunk> out;
  std::string lit;
  auto add_group = [&](unsigned long long index, std::size_t offset) {
    if (index > re.groups) s.error("invalid group reference " + std::to_string(index), offset);
    if (!lit.empty()) out.push_back({std::move(lit), -1});
    lit.clear();
    out.push_back({{}, static_cast<long long>(index)});
  };
  while (true) {
    Tok th = s.get();
    if (th.n == 0) break;
    if (th.n == 1) {
      utf8::append(lit, th.a);
      continue;
    }
    const char32_t c = th.b;
    if (c == 'g') {
      if (!s.match('<')) s.error("missing <");
      std::u32string name = s.getuntil('>', "group name");
      unsigned long long index;
      if (!is_ascii_decimal(name)) {
        check_group_name(s, name, 1);
        long long i = re.index_of(to_utf8(name));
        if (i < 0) throw IndexError("unknown group name " + repr_of(name));
        index = static_cast<unsigned long long>(i);
      } else {
        index = parse_number(name, 10, kMaxGroups);
        if (index >= kMaxGroups) s.error("invalid group reference " + decimal_text(name), name.size() + 1);
      }
      add_group(index, name.size() + 1);
    } else if (c == '0') {
      utf8::append(lit, zero_escape(s));
    } else if (is_digit(c)) {
      std::u32string esc;
      char32_t octal;
      if (digits_escape(s, c, esc, octal)) {
        utf8::append(lit, octal);
      } else {
        add_group(parse_number(esc, 10, kMaxGroups), esc.size());
      }
    } else {
      char32_t simple;
      if (simple_escape(c, true, simple)) {
        utf8::append(lit, simple);
      } else {
        if (ascii_letter(c)) s.error("bad escape \\" + std::string(1, static_cast<char>(c)), 2);
        utf8::append(lit, '\\');
        utf8::append(lit, c);
      }
    }
  }
  if (!lit.empty()) out.push_back({std::move(lit), -1});
  return out;
}

// Appends the expansion of `chunks` for the match in `ov` over `subject`.
void expand_into(std::string& out, const std::vector<Chunk>& chunks, std::string_view subject, const PCRE2_SIZE* ov) {
  for (const Chunk& p : chunks) {
    if (p.group < 0) {
      out += p.lit;
      continue;
    }
    const auto g = static_cast<std::size_t>(p.group);
    if (ov[2 * g] == PCRE2_UNSET) continue;
    out.append(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Regex

Regex::Regex(std::string_view pattern, unsigned flags) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->flags = flags;
  const std::u32string p = utf8::decode(pattern);
  Translation t = Parser(p, api_flags_to_bits(flags)).run();
  impl->pcre = std::move(t.pcre);
  impl->groups = t.groups;
  impl->names = std::move(t.names);
  impl->code = Impl::compile(impl->pcre, 0);
  impl_ = std::move(impl);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const noexcept { return impl_->pattern; }
unsigned Regex::flags() const noexcept { return impl_->flags; }
std::size_t Regex::group_count() const noexcept { return impl_->groups; }

namespace {

std::optional<Match> match_mode(const std::shared_ptr<const RegexImpl>& re, int mode, std::string_view subject,
                                long long pos, long long endpos) {
  Subject s(subject);
  Window w = window(s, pos, endpos);
  if (w.empty) return std::nullopt;
  const pcre2_code* code = re->code_for(mode);
  MatchData md(code);
  if (!run_match(code, s, w.end, w.start, 0, md)) return std::nullopt;
  return make_match(re, s, md.ov());
}

}  // namespace

std::optional<Match> Regex::match(std::string_view subject, long long pos, long long endpos) const {
  return match_mode(impl_, 1, subject, pos, endpos);
}

std::optional<Match> Regex::fullmatch(std::string_view subject, long long pos, long long endpos) const {
  return match_mode(impl_, 2, subject, pos, endpos);
}

std::optional<Match> Regex::search(std::string_view subject, long long pos, long long endpos) const {
  return match_mode(impl_, 0, subject, pos, endpos);
}

std::vector<Match> Regex::finditer(std::string_view subject, long long pos, long long endpos) const {
  Subject s(subject);
  std::vector<Match> out;
  each_match(*impl_, s, window(s, pos, endpos), 0, [&](const PCRE2_SIZE* ov) { out.push_back(make_match(impl_, s, ov)); });
  return out;
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
  if (impl_->groups > 1) {
    throw ValueError("findall of a pattern with several groups gives tuples; use finditer");
  }
  Subject s(subject);
  std::vector<std::string> out;
  const std::size_t g = impl_->groups;
  each_match(*impl_, s, window(s, 0, -1), 0, [&](const PCRE2_SIZE* ov) {
    if (ov[2 * g] == PCRE2_UNSET) {
      out.emplace_back();
    } else {
      out.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
  });
  return out;
}

std::vector<std::optional<std::string>> Regex::split(std::string_view subject, long long maxsplit) const {
  std::vector<std::optional<std::string>> out;
  if (maxsplit < 0) {
    out.emplace_back(std::string(subject));
    return out;
  }
  Subject s(subject);
  std::size_t last = 0;
  each_match(*impl_, s, window(s, 0, -1), maxsplit, [&](const PCRE2_SIZE* ov) {
    out.emplace_back(std::string(subject.substr(last, ov[0] - last)));
    for (std::size_t g = 1; g <= impl_->groups; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
      }
    }
    last = ov[1];
  });
  out.emplace_back(std::string(subject.substr(last)));
  return out;
}

std::pair<std::string, long long> Regex::subn(std::string_view repl, std::string_view subject, long long count) const {
  const std::vector<Chunk> chunks = parse_template(repl, *impl_);
  if (count < 0) return {std::string(subject), 0};
  Subject s(subject);
  std::string out;
  std::size_t last = 0;
  long long n = 0;
  each_match(*impl_, s, window(s, 0, -1), count, [&](const PCRE2_SIZE* ov) {
    out.append(subject.substr(last, ov[0] - last));
    expand_into(out, chunks, subject, ov);
    last = ov[1];
    ++n;
  });
  out.append(subject.substr(last));
  return {std::move(out), n};
}

std::string Regex::sub(std::string_view repl, std::string_view subject, long long count) const {
  return subn(repl, subject, count).first;
}

std::string Regex::sub(const std::function<std::string(const Match&)>& repl, std::string_view subject,
                       long long count) const {
  if (count < 0) return std::string(subject);
  Subject s(subject);
  std::string out;
  std::size_t last = 0;
  each_match(*impl_, s, window(s, 0, -1), count, [&](const PCRE2_SIZE* ov) {
    out.append(subject.substr(last, ov[0] - last));
    out += repl(make_match(impl_, s, ov));
    last = ov[1];
  });
  out.append(subject.substr(last));
  return out;
}

// ---------------------------------------------------------------------------
// Match

namespace {

std::size_t checked_group(const Match::Impl& m, std::size_t index) {
  if (index > m.re->groups) throw IndexError("no such group");
  return index;
}

std::size_t named_group(const Match::Impl& m, std::string_view name) {
  long long i = m.re->index_of(name);
  if (i < 0) throw IndexError("no such group");
  return static_cast<std::size_t>(i);
}

}  // namespace

std::optional<std::string> Match::group(std::size_t index) const {
  const auto& sp = impl_->span(checked_group(*impl_, index));
  if (sp.bs < 0) return std::nullopt;
  return impl_->text.substr(static_cast<std::size_t>(sp.bs) - impl_->base, static_cast<std::size_t>(sp.be - sp.bs));
}

std::optional<std::string> Match::group(std::string_view name) const { return group(named_group(*impl_, name)); }

std::string Match::group_or_empty(std::size_t index) const { return group(index).value_or(std::string()); }
std::string Match::group_or_empty(std::string_view name) const { return group(name).value_or(std::string()); }

long long Match::start(std::size_t index) const { return impl_->span(checked_group(*impl_, index)).cs; }
long long Match::end(std::size_t index) const { return impl_->span(checked_group(*impl_, index)).ce; }
long long Match::start(std::string_view name) const { return impl_->span(named_group(*impl_, name)).cs; }
long long Match::end(std::string_view name) const { return impl_->span(named_group(*impl_, name)).ce; }

std::vector<std::optional<std::string>> Match::groups() const {
  std::vector<std::optional<std::string>> out;
  for (std::size_t g = 1; g <= impl_->re->groups; ++g) out.push_back(group(g));
  return out;
}

std::size_t Match::group_count() const noexcept { return impl_->re->groups; }

long long Match::group_index(std::string_view name) const { return impl_->re->index_of(name); }

std::size_t Match::byte_start(std::size_t index) const {
  const long long b = impl_->span(checked_group(*impl_, index)).bs;
  return b < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(b);
}

std::size_t Match::byte_end(std::size_t index) const {
  const long long b = impl_->span(checked_group(*impl_, index)).be;
  return b < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(b);
}

std::string Match::expand(std::string_view tmpl) const {
  const std::vector<Chunk> chunks = parse_template(tmpl, *impl_->re);
  std::string out;
  for (const Chunk& p : chunks) {
    if (p.group < 0) {
      out += p.lit;
    } else if (auto g = group(static_cast<std::size_t>(p.group))) {
      out += *g;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

std::string regex_escape(std::string_view text) {
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace vesk::py
