// Temporal expressions. The detection and relative patterns are compiled once
// (function-local statics) and shared read-only by every thread.
#include "vesk_runtime/temporal.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::temporal {

using vesk::py::Regex;

namespace {

// A DateTime counts microseconds in one integer, so these factors turn days and seconds into that
// unit; one day is 86,400,000,000.
constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400LL * kMicrosPerSecond;

// Days from 0001-01-01 to the given date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to begin in March, so January and February belong to the year before. The
  // leap day then falls at the end of the year and doesn't shift the months before it.
  y -= m <= 2;
  // Work in blocks of 400 years, each 146097 days long. Subtracting 399 first makes the division
  // round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as month 11; the -3 wraps in unsigned arithmetic but the
  // sum comes out right. The fraction gives the days before the month: for April (1) it is 155 / 5
  // = 31. For 0001-01-01 the day of the year is 306, and the final line yields 306 - 719468 +
  // 719162 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719162 days lie between 0001-01-01 and 1970-01-01; the formula counts from 1970.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 719162;
}

// The inverse of days_from_civil, using the same March-based year. Day 0 becomes 306 after the
// shift, which leads to month index 10, day 1, January, and year 0 + 1 = 1.
void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
  z += 719468 - 719162;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of a
  // block: 146096 - 100 + 4 - 1 = 145999 gives year 399, whereas 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous year, so the calendar year is one higher
  // for them.
  year = static_cast<int>(y + (month <= 2));
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must lie in 1..12, since it indexes the table directly; make and from_fields both test
// the month before they call this.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The span a shifted value may occupy: from 0001-01-01T00:00:00 to the last microsecond of
// 9999-12-31, measured on the value's own clock without regard to its offset.
const std::int64_t kMinMicros = 0;
const std::int64_t kMaxMicros = (days_from_civil(9999, 12, 31) + 1) * kMicrosPerDay - 1;

// ---------------------------------------------------------------------------
// Patterns

const std::string& month_pattern() {
  // The outer non-capturing group keeps the alternation together when the text is pasted into
  // larger patterns, and adds no group number there.
  static const std::string p =
      "(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|sep(?:tember)?"
      "|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)";
  return p;
}
[[maybe_unused]] const bool kMonthPatternMade = vesk::fork::make_at_import<&month_pattern>();

// Joins seven alternatives into one pattern, so a single scan yields the expressions in text
// order. The first alternative captures its month in group 1, so readers need group 0 for the
// whole expression.
const Regex& temporal_re() {
  static const Regex re = [] {
    const std::string& month = month_pattern();
    const std::array<std::string, 7> patterns = {
        "\\b(" + month + ")\\s+\\d{4}\\b",
        "\\b\\d{1,2}\\s+" + month + "\\s+\\d{4}\\b",
        "\\b\\d{4}-\\d{2}-\\d{2}\\b",
        "\\b\\d{1,2}/\\d{1,2}/\\d{2,4}\\b",
        "\\b(?:last|this|next)\\s+(?:week|month|year)\\b",
        "\\b(?:yesterday|today|tomorrow)\\b",
        "\\b\\d+\\s+(?:days?|weeks?|months?|years?)\\s+(?:ago|after|before|later)\\b",
    };
    std::string joined;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (i) joined += '|';
      joined += patterns[i];
    }
    return Regex(joined, vesk::py::RE_IGNORECASE);
  }();
  return re;
}
[[maybe_unused]] const bool kTemporalReMade = vesk::fork::make_at_import<&temporal_re>();

// Unlike the last alternative of temporal_re, this one also accepts the number words one to
// twelve. resolve_temporal_reference reads the three parts by group name, so renaming a group
// breaks it.
const Regex& relative_re() {
  static const Regex re(
      "\\b(?P<count>\\d+|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)\\s+"
      "(?P<unit>days?|weeks?|months?|years?)\\s+(?P<direction>ago|before|after|later)\\b",
      vesk::py::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kRelativeReMade = vesk::fork::make_at_import<&relative_re>();

struct NamedOffset {
  const char* phrase;
  std::int64_t days;
};
// The order of rows decides when a question holds several phrases: the first row found wins,
// wherever it stands in the text, so "tomorrow or yesterday" gives -1. Months count as 30 days and
// years as 365, as in _unit_days.
constexpr NamedOffset kNamedOffsets[] = {
    {"yesterday", -1}, {"today", 0},       {"tomorrow", 1},    {"last week", -7},  {"this week", 0},  {"next week", 7},
    {"last month", -30}, {"this month", 0}, {"next month", 30}, {"last year", -365}, {"this year", 0}, {"next year", 365},
};

// One pattern per row of kNamedOffsets, in the same order, because the index of a match is used to
// look up the days. The patterns are case-sensitive and lower case, so the text searched must be
// lower-cased first.
const std::vector<Regex>& named_offset_res() {
  static const std::vector<Regex> res = [] {
    std::vector<Regex> out;
    for (const auto& e : kNamedOffsets) out.emplace_back("\\b" + vesk::py::regex_escape(e.phrase) + "\\b");
    return out;
  }();
  return res;
}
[[maybe_unused]] const bool kNamedOffsetResMade = vesk::fork::make_at_import<&named_offset_res>();

struct NumberWord {
  const char* word;
  std::int64_t value;
};
// These words must cover the number words in relative_re; a word accepted there but absent here
// makes _parse_count raise KeyError.
constexpr NumberWord kNumberWords[] = {{"one", 1}, {"two", 2},   {"three", 3}, {"four", 4},    {"five", 5},
                                       {"six", 6}, {"seven", 7}, {"eight", 8}, {"nine", 9},    {"ten", 10},
                                       {"eleven", 11}, {"twelve", 12}};

// ---------------------------------------------------------------------------
// Timestamp formats

struct Cursor {
  // Only a view: the text must outlive the cursor.
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  // Moves on only when the character matches, so a failed call can be followed by a try for
  // another character, and an ignored result makes the character optional.
  bool literal(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly `n` ASCII digits.
  bool fixed(int n, int& out) {
    // The length is tested before any character is read. On failure neither the position nor the
    // output changes.
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  // One or two ASCII digits.
  bool one_or_two(int& out) {
    // Takes a second digit whenever there is one. Of "123" it reads 12 and leaves the 3, which
    // then fails the separator or end test that follows.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out = s[i++] - '0';
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
    return true;
  }
  // One or more white-space code points (the host's isspace set).
  bool white_space() {
    std::size_t start = i;
    while (i < s.size()) {
      // Bytes above 0x7F may be negative as plain char, which would spoil the comparisons below.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (!vesk::py::is_space(c)) break;
        ++i;
        continue;
      }
      // Decode one multi-byte code point.
      char32_t cp = 0;
      // The lead byte gives the length of the sequence. A stray continuation byte or a sequence
      // cut off by the end of the text ends the run instead of reading past it.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len == 1 || i + len > s.size()) break;
      // The mask keeps the payload bits of the lead byte: 5, 4 or 3 bits for lengths 2, 3 and 4.
      // The bytes E3 80 80 give 3, then 0xC0, then 0x3000.
      cp = c & (0x3F >> (len - 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (!vesk::py::is_space(cp)) break;
      i += len;
    }
    return i > start;
  }
};

// Upper bounds suffice here, since the values were built from digits and can't be negative.
bool valid_clock(int h, int mi, int sec) { return h <= 23 && mi <= 59 && sec <= 59; }

std::optional<DateTime> make(int y, int mo, int d, int h, int mi, int sec, int us = 0,
                             std::optional<std::int64_t> offset = std::nullopt) {
  // Impossible dates and times such as February 30 give null here, so the parsers don't reach the
  // exceptions of from_fields. The month is tested before days_in_month uses it as an index.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || !valid_clock(h, mi, sec)) return std::nullopt;
  return DateTime::from_fields(y, mo, d, h, mi, sec, us, offset);
}

// The && chain reads strictly left to right and stops at the first mismatch. Month and day may
// have one digit, so "2024-3-5" passes.
bool date_part(Cursor& c, int& y, int& mo, int& d) {
  return c.fixed(4, y) && c.literal('-') && c.one_or_two(mo) && c.literal('-') && c.one_or_two(d);
}

// "%Y-%m-%d %H:%M"
std::optional<DateTime> format_minutes(std::string_view s) {
  Cursor c{s};
  int y, mo, d, h, mi;
  // Requiring the end of the text rejects trailing characters rather than dropping them silently.
  if (!date_part(c, y, mo, d) || !c.white_space() || !c.one_or_two(h) || !c.literal(':') || !c.one_or_two(mi) ||
      !c.done()) {
    return std::nullopt;
  }
  return make(y, mo, d, h, mi, 0);
}

// "%Y-%m-%dT%H:%M:%S", optionally followed by fractional seconds and a UTC offset.
std::optional<DateTime> format_seconds(std::string_view s) {
  Cursor c{s};
  int y, mo, d, h, mi, sec;
  if (!date_part(c, y, mo, d) || !(c.literal('T') || c.literal('t')) || !c.one_or_two(h) || !c.literal(':') ||
      !c.one_or_two(mi) || !c.literal(':') || !c.one_or_two(sec)) {
    return std::nullopt;
  }
  int us = 0;
  if (c.literal('.')) {
    int digits = 0;
    // At most six digits are read; a seventh stays unread and makes the end test below fail.
    while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9' && digits < 6) {
      us = us * 10 + (c.s[c.i++] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to microseconds: ".5" reads as 5 with one digit and becomes 500000.
    for (int k = digits; k < 6; ++k) us *= 10;
  }
  std::optional<std::int64_t> offset;
  if (c.literal('Z') || c.literal('z')) {
    offset = 0;
  } else if (!c.done() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
    const int sign = c.s[c.i++] == '-' ? -1 : 1;
    int oh, om;
    if (!c.fixed(2, oh)) return std::nullopt;
    // The colon is optional, so "+05:30" and "+0530" read alike.
    c.literal(':');
    if (!c.fixed(2, om) || oh > 23 || om > 59) return std::nullopt;
    // The offset is stored in microseconds, east positive: "-05:30" gives -(18000 + 1800) = -19800
    // seconds.
    offset = sign * (static_cast<std::int64_t>(oh) * 3600 + om * 60) * kMicrosPerSecond;
  }
  if (!c.done()) return std::nullopt;
  return make(y, mo, d, h, mi, sec, us, offset);
}

// "%Y-%m-%d"
std::optional<DateTime> format_date(std::string_view s) {
  Cursor c{s};
  int y, mo, d;
  if (!date_part(c, y, mo, d) || !c.done()) return std::nullopt;
  return make(y, mo, d, 0, 0, 0);
}

// Signed overflow is undefined in C++, so a huge count must end in an exception before it is used
// as a shift.
std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) throw vesk::py::OverflowError("date value out of range");
  return out;
}

}  // namespace

const std::string& _TEMPORAL_RE_pattern() { return temporal_re().pattern(); }
const std::string& _RELATIVE_RE_pattern() { return relative_re().pattern(); }

// ---------------------------------------------------------------------------
// DateTime

DateTime DateTime::from_fields(int year, int month, int day, int hour, int minute, int second, int microsecond,
                               std::optional<std::int64_t> offset_micros) {
  if (year < 1 || year > 9999) throw vesk::py::ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw vesk::py::ValueError("month must be in 1..12");
  // Relies on the month test above, because days_in_month indexes its table with the month.
  if (day < 1 || day > days_in_month(year, month)) throw vesk::py::ValueError("day is out of range for month");
  if (hour < 0 || hour > 23) throw vesk::py::ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw vesk::py::ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw vesk::py::ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw vesk::py::ValueError("microsecond must be in 0..999999");
  DateTime out;
  // Stores the wall-clock reading as given; the offset is kept beside it and not subtracted.
  // Comparison and difference apply it later.
  out.micros = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kMicrosPerDay +
               ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond + microsecond;
  out.offset_micros = offset_micros;
  return out;
}

DateTime::Fields DateTime::fields() const noexcept {
  Fields f{};
  // Truncating division and remainder split the value correctly only when it isn't negative, which
  // from_fields and shift_days both ensure.
  const std::int64_t days = micros / kMicrosPerDay;
  std::int64_t rest = micros % kMicrosPerDay;
  civil_from_days(days, f.year, f.month, f.day);
  f.microsecond = static_cast<int>(rest % kMicrosPerSecond);
  rest /= kMicrosPerSecond;
  f.second = static_cast<int>(rest % 60);
  rest /= 60;
  f.minute = static_cast<int>(rest % 60);
  f.hour = static_cast<int>(rest / 60);
  return f;
}

std::string DateTime::isoformat() const {
  Fields f = fields();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
  std::string out = buf;
  if (f.microsecond) {
    std::snprintf(buf, sizeof buf, ".%06d", f.microsecond);
    out += buf;
  }
  if (offset_micros) {
    std::int64_t off = *offset_micros;
    // The sign is taken before the value is made positive, so hours and minutes print without
    // their own sign: -19800 seconds gives "-05:30". Seconds of the offset appear only when they
    // aren't zero.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    const std::int64_t secs = off / kMicrosPerSecond;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60));
    out += buf;
    if (secs % 60) {
      std::snprintf(buf, sizeof buf, ":%02lld", static_cast<long long>(secs % 60));
      out += buf;
    }
  }
  return out;
}

// A value with an offset never equals one without, and asking raises nothing, unlike compare. Two
// values with offsets are equal when they name the same instant: 12:00+02:00 equals 10:00+00:00.
bool operator==(const DateTime& a, const DateTime& b) noexcept {
  if (a.aware() != b.aware()) return false;
  if (!a.aware()) return a.micros == b.micros;
  return a.micros - *a.offset_micros == b.micros - *b.offset_micros;
}

DateTime shift_days(const DateTime& value, std::int64_t days) {
  // Beyond this many days every shift leaves the calendar.
  constexpr std::int64_t kMaxDays = 4000000;
  // Checking the count first keeps the multiplication below within 64 bits.
  if (days > kMaxDays || days < -kMaxDays) throw vesk::py::OverflowError("date value out of range");
  DateTime out = value;
  // Adds whole days of 24 hours, so the time of day and the offset stay as they were.
  out.micros += days * kMicrosPerDay;
  if (out.micros < kMinMicros || out.micros > kMaxMicros) throw vesk::py::OverflowError("date value out of range");
  return out;
}

// Both values are brought to UTC by subtracting their offsets. Without offsets the plain readings
// are compared; a mixture has no defined order and raises TypeError.
int compare(const DateTime& a, const DateTime& b) {
  if (a.aware() != b.aware()) throw vesk::py::TypeError("can't compare offset-naive and offset-aware datetimes");
  const std::int64_t x = a.aware() ? a.micros - *a.offset_micros : a.micros;
  const std::int64_t y = b.aware() ? b.micros - *b.offset_micros : b.micros;
  return x < y ? -1 : x > y ? 1 : 0;
}

// The result is signed, positive when a is later than b, and follows the same offset rules as
// compare.
std::int64_t difference_micros(const DateTime& a, const DateTime& b) {
  if (a.aware() != b.aware()) throw vesk::py::TypeError("can't subtract offset-naive and offset-aware datetimes");
  const std::int64_t x = a.aware() ? a.micros - *a.offset_micros : a.micros;
  const std::int64_t y = b.aware() ? b.micros - *b.offset_micros : b.micros;
  return x - y;
}

// ---------------------------------------------------------------------------
// Detection, parsing, resolution, score

std::vector<std::string> detect_temporal_tokens(std::string_view question) {
  std::vector<std::string> out;
  for (const auto& m : temporal_re().finditer(question)) out.push_back(m.group_or_empty(0));
  return out;
}

std::optional<DateTime> parse_iso(std::optional<std::string_view> ts) {
  if (!ts || ts->empty()) return std::nullopt;
  // The order of attempts doesn't affect the result: after the date, the first format needs white
  // space, the second a "T" and the third the end of the text.
  if (auto v = format_minutes(*ts)) return v;
  if (auto v = format_seconds(*ts)) return v;
  return format_date(*ts);
}

std::int64_t _parse_count(std::string_view value) {
  bool digits = !value.empty();
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    std::int64_t v = 0;
    for (char c : value) {
      // Each digit is added with overflow checks, so a very long number raises OverflowError
      // instead of wrapping.
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) {
        throw vesk::py::OverflowError("date value out of range");
      }
    }
    return v;
  }
  // Digits of other scripts count as the host's int() reads them.
  if (vesk::py::isdecimal(value)) {
    try {
      return vesk::py::parse_int(value);
    } catch (const vesk::py::OverflowError&) {
      // Raises the error again with the message used for ASCII digits, so callers see one text for
      // both.
      throw vesk::py::OverflowError("date value out of range");
    }
  }
  const std::string lowered = vesk::py::lower(value);
  for (const auto& w : kNumberWords) {
    if (lowered == w.word) return w.value;
  }
  throw vesk::py::KeyError(lowered);
}

std::int64_t _unit_days(std::string_view unit) {
  std::string u = vesk::py::lower(unit);
  while (!u.empty() && u.back() == 's') u.pop_back();
  // The plural ending is already gone and the case lowered, so "Weeks" arrives as "week". Months
  // and years are fixed lengths, not calendar steps.
  if (u == "day") return 1;
  if (u == "week") return 7;
  if (u == "month") return 30;
  if (u == "year") return 365;
  throw vesk::py::KeyError(u);
}

TemporalResolution resolve_temporal_reference(std::string_view question, bool has_anchor) {
  TemporalResolution out;
  // Explicit dates come first and beat any relative phrase, even one that stands earlier. A token
  // that is detected but not readable by parse_iso, such as "March 2024", is passed over.
  for (const std::string& token : detect_temporal_tokens(question)) {
    if (auto parsed = parse_iso(token)) {
      out.kind = TemporalResolution::Kind::Date;
      out.date = *parsed;
      return out;
    }
  }
  // A shift means nothing without a date to start from, so relative phrases aren't looked for.
  // This also lets parse_temporal_reference dereference its anchor for every Shift.
  if (!has_anchor) return out;
  const std::string lowered = vesk::py::lower(question);
  const auto& named = named_offset_res();
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (named[i].search(lowered)) {
      out.kind = TemporalResolution::Kind::Shift;
      out.days = kNamedOffsets[i].days;
      return out;
    }
  }
  // Only the first relative phrase counts. The pattern ignores case, so the question is searched
  // as given and its parts are lower-cased where they are compared.
  auto m = relative_re().search(question);
  if (!m) return out;
  const std::int64_t count = _parse_count(m->group_or_empty("count"));
  const std::int64_t unit = _unit_days(m->group_or_empty("unit"));
  const std::string direction = vesk::py::lower(m->group_or_empty("direction"));
  // "three weeks ago" gives 3 * 7 = 21, then -21 below; "after" and "later" stay positive. The
  // product can't be negative, so changing its sign can't overflow.
  std::int64_t shift = checked_mul(count, unit);
  if (direction == "ago" || direction == "before") shift = -shift;
  out.kind = TemporalResolution::Kind::Shift;
  out.days = shift;
  return out;
}

std::optional<DateTime> parse_temporal_reference(std::string_view question, const std::optional<DateTime>& anchor) {
  TemporalResolution r = resolve_temporal_reference(question, anchor.has_value());
  switch (r.kind) {
    case TemporalResolution::Kind::Date: return r.date;
    // Raises OverflowError when the shifted date leaves the years 1 to 9999.
    case TemporalResolution::Kind::Shift: return shift_days(*anchor, r.days);
    case TemporalResolution::Kind::None: break;
  }
  return std::nullopt;
}

double temporal_distance_score(const std::optional<DateTime>& question_date_ref,
                               const std::optional<DateTime>& candidate_timestamp, double decay_constant) {
  // A missing date is tested before the decay constant, so it scores 0.0 even with a constant that
  // would otherwise raise ValueError.
  if (!question_date_ref || !candidate_timestamp) return 0.0;
  if (decay_constant <= 0) throw vesk::py::ValueError("decay_constant must be positive");
  const std::int64_t delta = difference_micros(*question_date_ref, *candidate_timestamp);
  const double seconds = static_cast<double>(delta) / 1e6;
  // Only the distance matters, not which date is earlier. The decay constant is in days: 15 days
  // apart with a constant of 30 gives exp(-0.5), about 0.61, and the same instant gives 1.
  const double delta_days = std::fabs(seconds) / 86400.0;
  return std::exp(-delta_days / decay_constant);
}

}  // namespace vesk::temporal
