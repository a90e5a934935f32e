// Python str semantics over UTF-8 strings. Every routine has an ASCII path
// that never touches ICU, because most of the text the system handles (keys,
// identifiers, English prose) is ASCII and these calls sit on hot paths. Other
// text goes through ICU 72, whose Unicode 15.0 tables are the ones CPython
// 3.12 was built with.
//
// Strings may hold code points that are not valid in strict UTF-8 (lone
// surrogates in the generalized three-byte form) and, from careless callers,
// malformed bytes. ICU is only ever handed runs of well-formed text; the other
// pieces are copied through unchanged. Splitting there changes nothing:
// surrogates and U+FFFD are neither cased nor case-ignorable, and are
// normalization boundaries.
#include "vesk_runtime/py/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringoptions.h>
#include <unicode/uchar.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::py {
namespace {

bool is_surrogate(char32_t cp) noexcept { return cp >= 0xD800 && cp <= 0xDFFF; }

// Tests eight bytes at a time: the mask keeps the top bit of each byte, which is set in every byte
// of a non-ASCII UTF-8 sequence. The memcpy makes the load valid at any alignment. Empty text
// counts as ASCII, so callers take their ASCII path for it.
bool ascii_bytes(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return false;
    p += 8;
    n -= 8;
  }
  // Up to seven bytes are left over after the eight-byte steps.
  while (n > 0) {
    if (static_cast<unsigned char>(*p) & 0x80) return false;
    ++p;
    --n;
  }
  return true;
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool ascii_letter(char32_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Calls `icu_part(run)` for each maximal run of well-formed, non-surrogate
// text and appends everything else to `out` as it is.
template <class F>
void for_icu_runs(std::string_view s, std::string& out, F&& icu_part) {
  // `i` is the read position and `run` the start of text seen but not yet handed over, so the
  // pending run is [run, i).
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const char32_t cp = utf8::next(s, i);
    // A genuine U+FFFD takes three bytes (EF BF BD), so one reported after any other number of
    // bytes stands for malformed input and must not reach ICU.
    const bool foreign = is_surrogate(cp) || (cp == 0xFFFD && i - at != 3);
    if (!foreign) continue;
    // The pending run goes out before the foreign piece: both end up in the same output, so this
    // order keeps the text in sequence.
    if (at > run) icu_part(s.substr(run, at - run));
    out.append(s.substr(at, i - at));
    run = i;
  }
  if (run < s.size()) icu_part(s.substr(run));
}

// U_FAILURE is false for ICU's warning codes, so only real errors throw.
void check_icu(UErrorCode err, const char* what) {
  if (U_FAILURE(err)) throw RuntimeError(std::string(what) + " failed: " + u_errorName(err));
}

// ICU lengths are int32_t, so the size is checked before the cast could wrap to a negative or
// short length. Normalization uses this too, and so reports the same message.
icu::StringPiece piece(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) throw ValueError("string too long for case mapping");
  return icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
}

// kTitleOne expects a run of exactly one code point and is used from append_mapped; map_case's
// ASCII path would treat it as lowercasing.
enum class CaseOp { kLower, kUpper, kFold, kTitleOne };

// Case-maps a well-formed run with ICU's root locale (no language-specific
// rules, Final_Sigma applied inside the run), appending to `out`.
void icu_case(CaseOp op, std::string_view run, std::string& out) {
  // ICU functions return at once when handed a code that already holds a failure, so each call
  // starts from U_ZERO_ERROR. The sink appends to `out` and leaves what is already there.
  UErrorCode err = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  switch (op) {
    case CaseOp::kLower: icu::CaseMap::utf8ToLower("", 0, piece(run), sink, nullptr, err); break;
    case CaseOp::kUpper: icu::CaseMap::utf8ToUpper("", 0, piece(run), sink, nullptr, err); break;
    case CaseOp::kFold: icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece(run), sink, nullptr, err); break;
    case CaseOp::kTitleOne:
      // The whole run is one "word" and only its first code point changes: for
      // a single code point this is its full titlecase mapping.
      icu::CaseMap::utf8ToTitle("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT | U_TITLECASE_NO_LOWERCASE,
                                nullptr, piece(run), sink, nullptr, err);
      break;
  }
  check_icu(err, "case mapping");
}

// Lower, upper and fold for a whole string. In ASCII folding equals lowercasing, so only kUpper
// needs a branch of its own there.
std::string map_case(CaseOp op, std::string_view s) {
  std::string out;
  if (ascii_bytes(s)) {
    out.assign(s);
    if (op == CaseOp::kUpper) {
      for (char& c : out) c = ascii_upper(c);
    } else {
      for (char& c : out) c = ascii_lower(c);
    }
    return out;
  }
  // Mapped text can outgrow its source: "İ" is two bytes and its lowercase form three. The extra
  // eighth is only a reservation hint; the string still grows if it is not enough.
  out.reserve(s.size() + s.size() / 8);
  for_icu_runs(s, out, [&](std::string_view run) { icu_case(op, run, out); });
  return out;
}

bool is_cased(char32_t cp) noexcept {
  if (cp < 0x80) return ascii_letter(cp);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED);
}

// There is no ASCII shortcut here because some ASCII characters, such as the apostrophe and the
// full stop, are case-ignorable.
bool is_case_ignorable(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}

// U+03A3 lowers to final sigma when a cased letter precedes it and none
// follows, case-ignorable code points skipped on both sides.
bool final_sigma(const std::u32string& cps, std::size_t i) {
  // Walks back over ignorable code points to the first one that counts. In "ΑΣ" that is a cased
  // alpha and nothing follows, so the sigma is final; in "ΑΣΑ" the letter after it makes it an
  // ordinary one; a lone "Σ" has nothing before it and is not final.
  std::size_t j = i;
  bool preceded = false;
  while (j > 0) {
    const char32_t c = cps[--j];
    if (!is_case_ignorable(c)) {
      preceded = is_cased(c);
      break;
    }
  }
  if (!preceded) return false;
  for (j = i + 1; j < cps.size(); ++j) {
    const char32_t c = cps[j];
    if (!is_case_ignorable(c)) return !is_cased(c);
  }
  // Only ignorable code points, or none, follow up to the end: the sigma in "ΑΣ." is still final.
  return true;
}

// Appends the full mapping of the single code point cps[i]: its titlecase
// form, or its lowercase form in the context of the whole string.
void append_mapped(const std::u32string& cps, std::size_t i, bool to_title, std::string& out) {
  const char32_t cp = cps[i];
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    out.push_back(to_title ? ascii_upper(c) : ascii_lower(c));
    return;
  }
  // A surrogate has no case mapping and is not well-formed UTF-8, so it is written back without
  // going through ICU.
  if (is_surrogate(cp)) {
    utf8::append(out, cp);
    return;
  }
  // Sigma is settled here because icu_case below sees a single code point and so has no context to
  // apply the rule to. Titlecasing needs no context and takes the ordinary way.
  if (!to_title && cp == 0x3A3) {
    utf8::append(out, final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    return;
  }
  std::string one;
  utf8::append(one, cp);
  icu_case(to_title ? CaseOp::kTitleOne : CaseOp::kLower, one, out);
}

// The result is ICU's category number, which category() also uses as an index into its name table.
int general_category(char32_t cp) noexcept { return u_charType(static_cast<UChar32>(cp)); }

int numeric_type(char32_t cp) noexcept {
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
}

// Titlecase letters are digraphs such as U+01C5, with a capital first part and a small second
// part; ASCII has none.
bool is_title_letter(char32_t cp) noexcept { return cp >= 0x80 && general_category(cp) == U_TITLECASE_LETTER; }

// The Uppercase property is wider than category Lu: the Roman numeral U+2160 has it although it is
// a letter number.
bool has_upper_property(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE);
}

// Likewise wider than category Ll: U+00AA has the Lowercase property although its category is Lo.
bool has_lower_property(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE);
}

// True when `pred` holds for every code point of a non-empty string.
template <class P>
bool all_of(std::string_view s, P&& pred) {
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!pred(utf8::next(s, i))) return false;
  }
  return true;
}

// A linear scan, run once for each code point tested, so the cost of stripping grows with the size
// of the set.
bool in_set(const std::u32string& set, char32_t cp) noexcept {
  for (char32_t c : set) {
    if (c == cp) return true;
  }
  return false;
}

// Byte offset of the first code point not matching `pred`, scanning forward.
template <class P>
std::size_t skip_forward(std::string_view s, P&& pred) {
  std::size_t i = 0;
  while (i < s.size()) {
    // utf8::next moves `i` past the code point, so its start is kept for the case where the scan
    // stops on it.
    std::size_t at = i;
    if (!pred(utf8::next(s, i))) return at;
  }
  return s.size();
}

// Start of a code point ending at byte `end` (> 0).
std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
  std::size_t k = end - 1;
  // A code point takes at most four bytes, so the walk over continuation bytes goes no further
  // back than end - 4, or 0 near the start of the text.
  const std::size_t floor = end >= 4 ? end - 4 : 0;
  while (k > floor && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  // Only accept the lead byte when it really decodes to a sequence ending at `end`.
  std::size_t j = k;
  utf8::next(s, j);
  // With "é" and end 2, k moves to 0 and the decode ends at 2, so 0 is returned. With "a" followed
  // by a stray 0x80 byte, k also reaches 0, but the decode ends at 1, so the stray byte is taken
  // as a piece of its own, starting at 1.
  return j == end ? k : end - 1;
}

// Byte offset just past the last code point not matching `pred`, scanning back.
template <class P>
std::size_t skip_backward(std::string_view s, std::size_t floor, P&& pred) {
  // Moves `end` back one code point at a time. `floor` is where a forward scan stopped: for
  // all-blank text it equals the size, the loop does not run, and the caller gets an empty range
  // instead of a negative length.
  std::size_t end = s.size();
  while (end > floor) {
    std::size_t start = previous_start(s, end);
    std::size_t j = start;
    if (!pred(utf8::next(s, j))) return end;
    end = start;
  }
  return floor;
}

void append_hex_escape(std::string& out, char kind, unsigned digits, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", kind, static_cast<int>(digits), static_cast<unsigned>(cp));
  out += buf;
}

// The quote must be known before any byte is written, hence the first pass. Double quotes are used
// only when the data has a single quote and no double one; with both present, single quotes are
// used and those inside are escaped.
std::string repr_bytes(const Value::binary_t& b) {
  bool has_single = false, has_double = false;
  for (auto c : b) {
    if (c == '\'') has_single = true;
    if (c == '"') has_double = true;
  }
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out = "b";
  out.push_back(quote);
  for (auto c : b) {
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      // What remains is either printable ASCII, copied as it is, or a control byte, 0x7F or a byte
      // above it, written as two hex digits: 0xFF becomes \xff.
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      append_hex_escape(out, 'x', 2, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace

// Ten code points come from the ASCII ranges, eight from the listed cases and eleven from
// U+2000..U+200A, which makes the 29 of Python's set. The zero width space U+200B lies just
// outside.
bool is_space(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// U+001F is left out on purpose: it is whitespace for is_space but does not end a line.
bool is_line_break(char32_t cp) noexcept {
  switch (cp) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// In ASCII text each byte is one code point, so the size is the answer without decoding.
std::size_t cp_len(std::string_view s) noexcept {
  return ascii_bytes(s) ? s.size() : utf8::length(s);
}

std::string cp_slice(std::string_view s, long long start, std::optional<long long> end) {
  const bool ascii = ascii_bytes(s);
  const long long n = static_cast<long long>(ascii ? s.size() : utf8::length(s));
  // A negative index counts from the end once, then the result is held to 0..n. With n = 5, -3
  // becomes 2, -9 becomes -4 and then 0, and 8 becomes 5. Adding n cannot overflow, since it is
  // done only when k is negative.
  auto clamp = [n](long long k) {
    if (k < 0) k += n;
    if (k < 0) return 0LL;
    return k > n ? n : k;
  };
  const long long a = clamp(start);
  const long long b = end ? clamp(*end) : n;
  // Crossed or equal bounds give an empty string, as in Python; this also keeps b - a positive for
  // the casts below.
  if (b <= a) return {};
  if (ascii) return std::string(s.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a)));
  const std::size_t from = utf8::byte_offset(s, static_cast<std::size_t>(a));
  // The second offset is counted from `from`, so the text before the slice is not walked again.
  const std::size_t to = from + utf8::byte_offset(s.substr(from), static_cast<std::size_t>(b - a));
  return std::string(s.substr(from, to - from));
}

std::string strip(std::string_view s) {
  const std::size_t a = skip_forward(s, is_space);
  // The backward scan stops at `a`, so blank text gives an empty result and b - a cannot wrap.
  const std::size_t b = skip_backward(s, a, is_space);
  return std::string(s.substr(a, b - a));
}

std::string lstrip(std::string_view s) { return std::string(s.substr(skip_forward(s, is_space))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, skip_backward(s, 0, is_space))); }

// `chars` is a set of code points, not a prefix or suffix, and is decoded so that a multi-byte
// character matches as a whole. An empty set matches nothing and leaves the text unchanged.
std::string strip_chars(std::string_view s, std::string_view chars) {
  const std::u32string set = utf8::decode(chars);
  auto pred = [&set](char32_t cp) { return in_set(set, cp); };
  const std::size_t a = skip_forward(s, pred);
  const std::size_t b = skip_backward(s, a, pred);
  return std::string(s.substr(a, b - a));
}

std::string lstrip_chars(std::string_view s, std::string_view chars) {
  const std::u32string set = utf8::decode(chars);
  return std::string(s.substr(skip_forward(s, [&set](char32_t cp) { return in_set(set, cp); })));
}

// Set semantics can remove more than a suffix: stripping ".tx" from "report.txt" also takes the
// last t of "report" and leaves "repor".
std::string rstrip_chars(std::string_view s, std::string_view chars) {
  const std::u32string set = utf8::decode(chars);
  return std::string(s.substr(0, skip_backward(s, 0, [&set](char32_t cp) { return in_set(set, cp); })));
}

std::vector<std::string> split_whitespace(std::string_view s, long long maxsplit) {
  std::vector<std::string> out;
  // A negative limit becomes LLONG_MAX, more splits than any string can need, so one loop serves
  // both cases.
  long long remaining = maxsplit < 0 ? LLONG_MAX : maxsplit;
  std::size_t i = 0;
  // Reports whether the code point at `at` is blank and sets `next` just past it. The loops below
  // move `i` there only when the test goes their way, so `i` stays on the code point that ended
  // the scan.
  auto space_at = [&s](std::size_t at, std::size_t& next) {
    next = at;
    return is_space(utf8::next(s, next));
  };
  std::size_t nx;
  while (remaining-- > 0) {
    while (i < s.size() && space_at(i, nx)) i = nx;
    // Only blanks were left, or nothing at all: stop without adding an empty piece.
    if (i == s.size()) break;
    const std::size_t j = i;
    while (i < s.size() && !space_at(i, nx)) i = nx;
    out.emplace_back(s.substr(j, i - j));
  }
  // The last piece keeps its trailing blanks: " a  b c " with a limit of 1 gives "a" and "b c ".
  // With a limit of 0 the loop above adds nothing and only the leading blanks go.
  if (i < s.size()) {
    // The split limit was reached: the rest, after its leading blanks, is one piece.
    while (i < s.size() && space_at(i, nx)) i = nx;
    if (i != s.size()) out.emplace_back(s.substr(i));
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, long long maxsplit) {
  // An empty separator would match at `j` without moving it, so the loop below would add empty
  // pieces almost without end.
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> out;
  long long remaining = maxsplit < 0 ? LLONG_MAX : maxsplit;
  std::size_t j = 0;
  while (remaining-- > 0) {
    const std::size_t k = s.find(sep, j);
    if (k == std::string_view::npos) break;
    out.emplace_back(s.substr(j, k - j));
    j = k + sep.size();
  }
  // The rest is added even when empty, so the result has at least one piece: "" gives one empty
  // string and "a," gives "a" and "".
  out.emplace_back(s.substr(j));
  return out;
}

// Items are stripped before the emptiness test, so one of blanks only is dropped as well. An empty
// `sep` throws from split.
std::vector<std::string> split_stripped(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (const std::string& field : split(s, sep)) {
    std::string item = strip(field);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

std::vector<std::string> rsplit(std::string_view s, std::string_view sep, long long maxsplit) {
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> out;
  long long remaining = maxsplit < 0 ? LLONG_MAX : maxsplit;
  std::size_t end = s.size();
  // The size test keeps end - sep.size() from wrapping below zero.
  while (remaining-- > 0 && end >= sep.size()) {
    // rfind takes the latest allowed start, so the match lies wholly before `end` and cannot
    // overlap one already used. "aaa" split at "aa" matches at 1, then stops because only one byte
    // is left, giving "a" and "".
    const std::size_t k = s.rfind(sep, end - sep.size());
    if (k == std::string_view::npos) break;
    out.emplace_back(s.substr(k + sep.size(), end - k - sep.size()));
    end = k;
  }
  out.emplace_back(s.substr(0, end));
  // Pieces were gathered from right to left, so they are turned round to text order.
  return std::vector<std::string>(out.rbegin(), out.rend());
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  std::size_t i = 0, j = 0;
  while (i < s.size()) {
    // These defaults serve a last line without a line break: both its content and its end reach
    // the end of the text.
    std::size_t eol = s.size(), after = s.size();
    while (i < s.size()) {
      const std::size_t at = i;
      const char32_t cp = utf8::next(s, i);
      if (is_line_break(cp)) {
        eol = at;
        // "\r\n" counts as one break, so `after` steps over both bytes while `eol` stays before
        // the first.
        after = (cp == '\r' && i < s.size() && s[i] == '\n') ? i + 1 : i;
        break;
      }
    }
    i = after;
    // "a\r\nb\n" gives "a" and "b", or "a\r\n" and "b\n" with keepends. The outer loop ends once
    // the text is used up, so a final break adds no empty line and empty text gives no lines.
    out.emplace_back(s.substr(j, (keepends ? after : eol) - j));
    j = i;
  }
  return out;
}

std::string join(std::string_view sep, const std::vector<std::string>& parts) {
  // The test for no parts keeps parts.size() - 1 from wrapping to a huge reservation.
  std::size_t total = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
  for (const auto& p : parts) total += p.size();
  std::string out;
  out.reserve(total);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.append(sep);
    out.append(parts[k]);
  }
  return out;
}

std::string replace(std::string_view s, std::string_view old, std::string_view with, long long count) {
  long long remaining = count < 0 ? LLONG_MAX : count;
  std::string out;
  if (old.empty()) {
    // Python inserts the replacement before every code point and at the end.
    std::size_t i = 0;
    // "ab" with "-" becomes "-a-b-", the last one coming from the pass that finds `i` at the end.
    // With a count of 2 the loop runs out first and the result is "-a-b".
    while (remaining > 0) {
      out.append(with);
      --remaining;
      if (i >= s.size()) return out;
      const std::size_t at = i;
      utf8::next(s, i);
      out.append(s.substr(at, i - at));
    }
    out.append(s.substr(i));
    return out;
  }
  std::size_t j = 0;
  while (remaining-- > 0) {
    const std::size_t k = s.find(old, j);
    if (k == std::string_view::npos) break;
    out.append(s.substr(j, k - j));
    out.append(with);
    // The search resumes after the matched text in `s`, so inserted replacements are not
    // themselves searched.
    j = k + old.size();
  }
  out.append(s.substr(j));
  return out;
}

bool startswith(std::string_view s, std::string_view prefix) noexcept {
  // The size test comes first in both functions; in endswith it also keeps the subtraction from
  // wrapping to a position outside the text, where compare would throw and, under noexcept, end
  // the process.
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endswith(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

long long find(std::string_view s, std::string_view sub, long long start) {
  const bool ascii = ascii_bytes(s);
  const long long n = static_cast<long long>(ascii ? s.size() : utf8::length(s));
  if (start < 0) start = start + n < 0 ? 0 : start + n;
  // A start past the end finds nothing, not even an empty `sub`; a start equal to the length still
  // finds an empty `sub` there.
  if (start > n) return -1;
  const std::size_t from = ascii ? static_cast<std::size_t>(start) : utf8::byte_offset(s, static_cast<std::size_t>(start));
  // The byte search cannot match in the middle of a character when `sub` is well-formed, because
  // UTF-8 lead and continuation bytes differ. The byte position is then turned back into code
  // points: "a" in "éa" is found at byte 2 and reported as 1.
  const std::size_t k = s.find(sub, from);
  if (k == std::string_view::npos) return -1;
  return static_cast<long long>(ascii ? k : utf8::cp_index(s, k));
}

std::string lower(std::string_view s) { return map_case(CaseOp::kLower, s); }
std::string upper(std::string_view s) { return map_case(CaseOp::kUpper, s); }
std::string casefold(std::string_view s) { return map_case(CaseOp::kFold, s); }

std::string title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (ascii_bytes(s)) {
    bool previous_cased = false;
    for (char c : s) {
      out.push_back(previous_cased ? ascii_lower(c) : ascii_upper(c));
      // Any character that is not a letter starts a new word, the apostrophe included, so
      // "they're" becomes "They'Re" as in Python.
      previous_cased = ascii_letter(static_cast<unsigned char>(c));
    }
    return out;
  }
  // The whole string is decoded first because append_mapped looks at the neighbours of a sigma on
  // both sides.
  const std::u32string cps = utf8::decode(s);
  bool previous_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    append_mapped(cps, i, !previous_cased, out);
    // Judged on the source code point, not on what it was mapped to, which may be several
    // characters.
    previous_cased = is_cased(cps[i]);
  }
  return out;
}

std::string capitalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (ascii_bytes(s)) {
    for (std::size_t i = 0; i < s.size(); ++i) out.push_back(i == 0 ? ascii_upper(s[i]) : ascii_lower(s[i]));
    return out;
  }
  const std::u32string cps = utf8::decode(s);
  // The first code point gets its titlecase form rather than its uppercase one: U+01C6 becomes
  // U+01C5, not U+01C4.
  for (std::size_t i = 0; i < cps.size(); ++i) append_mapped(cps, i, i == 0, out);
  return out;
}

std::string normalize(std::string_view form, std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  // The instances are shared and belong to ICU, so they are not deleted here.
  const icu::Normalizer2* norm = nullptr;
  if (form == "NFC") norm = icu::Normalizer2::getNFCInstance(err);
  else if (form == "NFD") norm = icu::Normalizer2::getNFDInstance(err);
  else if (form == "NFKC") norm = icu::Normalizer2::getNFKCInstance(err);
  else if (form == "NFKD") norm = icu::Normalizer2::getNFKDInstance(err);
  else throw ValueError("invalid normalization form");
  // The form is looked up before the ASCII shortcut, so an unknown form throws for ASCII text too.
  check_icu(err, "normalizer");
  if (ascii_bytes(s)) return std::string(s);  // ASCII is fixed under every form
  std::string out;
  out.reserve(s.size());
  for_icu_runs(s, out, [&](std::string_view run) {
    // Each run gets a fresh error code, and a failure is thrown before the next run is handled.
    UErrorCode e = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out);
    norm->normalizeUTF8(0, piece(run), sink, nullptr, e);
    check_icu(e, "normalization");
  });
  return out;
}

// ICU loads each normaliser's data once, on first use: done at import (see
// vesk_runtime/process/fork_guard.hpp).
[[maybe_unused]] const bool kNormalizersMade = vesk::fork::make_at_import(+[] {
  // The sample must be non-ASCII: ASCII text would return early from normalize without running the
  // normalizer.
  for (const char* form : {"NFC", "NFD", "NFKC", "NFKD"}) (void)normalize(form, "\u00e9");
});

// Only the five letter categories count, so combining marks and letter numbers such as U+2160 are
// not alphabetic.
bool cp_isalpha(char32_t cp) noexcept {
  if (cp < 0x80) return ascii_letter(cp);
  switch (general_category(cp)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool cp_isdecimal(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return general_category(cp) == U_DECIMAL_DIGIT_NUMBER;
}

// Wider than cp_isdecimal and narrower than cp_isnumeric: superscript two (U+00B2) is a digit but
// not decimal, while one half (U+00BD) is only numeric.
bool cp_isdigit(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const int t = numeric_type(cp);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool cp_isnumeric(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const int t = numeric_type(cp);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT || t == U_NT_NUMERIC;
}

bool cp_isalnum(char32_t cp) noexcept {
  if (cp < 0x80) return ascii_letter(cp) || (cp >= '0' && cp <= '9');
  return cp_isalpha(cp) || cp_isnumeric(cp);  // decimal and digit are kinds of numeric
}

// The ASCII space is the one printable space; others, such as U+00A0, fall under U_SPACE_SEPARATOR
// and are escaped by repr_str.
bool cp_isprintable(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (general_category(cp)) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool cp_isupper(char32_t cp) noexcept {
  return has_upper_property(cp) && !has_lower_property(cp) && !is_title_letter(cp);
}

bool cp_islower(char32_t cp) noexcept {
  return has_lower_property(cp) && !has_upper_property(cp) && !is_title_letter(cp);
}

bool isalnum(std::string_view s) { return all_of(s, cp_isalnum); }
bool isalpha(std::string_view s) { return all_of(s, cp_isalpha); }
bool isdigit(std::string_view s) { return all_of(s, cp_isdigit); }
bool isdecimal(std::string_view s) { return all_of(s, cp_isdecimal); }
bool isnumeric(std::string_view s) { return all_of(s, cp_isnumeric); }
bool isspace(std::string_view s) { return all_of(s, is_space); }
// all_of is false for empty text, so the empty case is accepted separately.
bool isprintable(std::string_view s) { return s.empty() || all_of(s, cp_isprintable); }

namespace {
// str.isupper()/str.islower(): at least one code point of the wanted case and
// none of the other case or titlecase.
bool only_case(std::string_view s, bool (*wanted)(char32_t) noexcept, bool (*other)(char32_t) noexcept) {
  bool cased = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = utf8::next(s, i);
    // One code point of the other case, or a titlecase letter, settles the answer. Uncased ones
    // are passed over, so "A1" is upper, while "1" alone is neither because `cased` stays false.
    if (other(cp) || is_title_letter(cp)) return false;
    if (wanted(cp)) cased = true;
  }
  return cased;
}
}  // namespace

bool isupper(std::string_view s) { return only_case(s, has_upper_property, has_lower_property); }
bool islower(std::string_view s) { return only_case(s, has_lower_property, has_upper_property); }

bool isascii(std::string_view s) noexcept { return ascii_bytes(s); }

std::string category(char32_t cp) {
  // The order must follow ICU's UCharCategory numbering, from 0 for unassigned to 29 for final
  // punctuation, because the category number is the index.
  static const char* const kNames[] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
      "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  if (cp > 0x10FFFF) return "Cn";
  const int c = general_category(cp);
  // A number outside the table, as a newer ICU might add, reads as unassigned instead of indexing
  // past the end.
  return (c >= 0 && c < static_cast<int>(sizeof kNames / sizeof kNames[0])) ? kNames[c] : "Cn";
}

std::string repr_str(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than the backslash and the chosen quote is copied without decoding.
    // The quote not chosen goes this way too, so it stays unescaped.
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != static_cast<unsigned char>(quote)) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const std::size_t at = i;
    const char32_t cp = utf8::next(s, i);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x80) {
      // Below 0x80 only control characters and 0x7F get this far.
      append_hex_escape(out, 'x', 2, cp);
    } else if (cp_isprintable(cp)) {
      out.append(s.substr(at, i - at));
    } else if (cp <= 0xFF) {
      append_hex_escape(out, 'x', 2, cp);
    } else if (cp <= 0xFFFF) {
      append_hex_escape(out, 'u', 4, cp);
    } else {
      append_hex_escape(out, 'U', 8, cp);
    }
  }
  out.push_back(quote);
  return out;
}

std::string py_str(const Value& v) {
  // Only a string at the top level is printed bare; those inside a list or dict go through py_repr
  // and are quoted.
  if (v.is_string()) return v.get_ref<const std::string&>();
  return py_repr(v);
}

// Calls itself for each element of an array or object, so stack use grows with the nesting depth.
std::string py_repr(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "None";
    case Value::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      // Unsigned values have their own case because those above the int64_t maximum would not
      // survive the signed conversion.
      return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return float_repr(v.get<double>());
    case Value::value_t::string:
      return repr_str(v.get_ref<const std::string&>());
    case Value::value_t::binary:
      // Big integers are carried in binary values, so this test must come before the bytes form;
      // otherwise such a number would print as b'...'.
      if (is_big_int(v)) return std::string(big_int_digits(v));
      return repr_bytes(v.get_binary());
    case Value::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(e);
      }
      out += ']';
      return out;
    }
    case Value::value_t::object: {
      std::string out = "{";
      bool first = true;
      // Entries appear in the order the value's object iterates them, with keys quoted and escaped
      // like any other string.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_str(k);
        out += ": ";
        out += py_repr(e);
      }
      out += '}';
      return out;
    }
  }
  return "None";
}

}  // namespace vesk::py
