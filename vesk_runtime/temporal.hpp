// Temporal expressions: detection of date and time phrases in question text,
// resolution of a question to one date-time (an ISO date it names, or a
// named or counted shift from an anchor), parsing of stored timestamps, and
// the closeness score of two date-times.
//
// Everything here is a pure function over constants built once when the
// program starts; any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::temporal {

// A calendar date (years 1 to 9999) with a time of day to the microsecond,
// naive or with a UTC offset. Values parsed out of text by parse_iso carry no
// offset unless the text names one. Plain value; copying is cheap.
struct DateTime {
  // Wall-clock microseconds since 0001-01-01T00:00:00 (of the value's own offset).
  std::int64_t micros = 0;
  // UTC offset in microseconds; nullopt for a naive value.
  std::optional<std::int64_t> offset_micros;

  struct Fields {
    int year, month, day, hour, minute, second, microsecond;
  };
  // Builds a value from its fields. Raises ValueError when the date does not
  // exist or the time is off the clock ("day is out of range for month", ...).
  static DateTime from_fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                              int microsecond = 0, std::optional<std::int64_t> offset_micros = std::nullopt);
  Fields fields() const noexcept;
  bool aware() const noexcept { return offset_micros.has_value(); }
  // ISO-8601 text as the host prints it: "2024-03-12T10:00:00", with
  // ".ffffff" when there are microseconds and "+HH:MM" when aware.
  std::string isoformat() const;

  // Equality as the host compares date-times: naive values by their fields,
  // aware ones by their instant; a naive and an aware value are never equal.
  friend bool operator==(const DateTime& a, const DateTime& b) noexcept;
};

// The value shifted by whole days (offset and time of day kept). Raises
// OverflowError "date value out of range" when the result leaves years 1 to 9999.
DateTime shift_days(const DateTime& value, std::int64_t days);
// a < b, a <= b, ... as the host orders date-times. A naive and an aware value
// raise TypeError "can't compare offset-naive and offset-aware datetimes".
int compare(const DateTime& a, const DateTime& b);
// (a - b) in microseconds. A naive and an aware value raise TypeError
// "can't subtract offset-naive and offset-aware datetimes".
std::int64_t difference_micros(const DateTime& a, const DateTime& b);

// Every temporal expression of the question (month-year, day-month-year, ISO
// date, slashed date, last/this/next week|month|year, yesterday/today/
// tomorrow, "<digits> <unit> ago|after|before|later"), in text order, as
// the texts matched, repeats kept. Matching is case-insensitive.
std::vector<std::string> detect_temporal_tokens(std::string_view question);

// Parses a stored timestamp: "YYYY-MM-DD HH:MM" (any run of white space
// between), "YYYY-MM-DDTHH:MM:SS" (T in either case), or "YYYY-MM-DD"; month,
// day, hour, minute and second take one or two digits. The second form may
// also carry fractional seconds (1 to 6 digits) and a UTC offset ("Z",
// "+HH:MM" or "+HHMM"), as the system's own clock writes times
// ("2024-03-12T10:00:00+00:00"); such a text gives the instant it names, an
// aware value. Anything else, an impossible date or an empty text gives
// nullopt. Never fails.
std::optional<DateTime> parse_iso(std::optional<std::string_view> ts);

// What a question refers to, before an anchor is applied: nothing, an ISO
// date it names (midnight, naive), or a shift of the anchor by whole days.
struct TemporalResolution {
  enum class Kind { None, Date, Shift };
  Kind kind = Kind::None;
  DateTime date;          // Kind::Date
  std::int64_t days = 0;  // Kind::Shift
};
// The first ISO date among the question's tokens; else, when `has_anchor`,
// the first named phrase of the fixed table (yesterday, today, tomorrow,
// last/this/next week, month, year) found in the lower-cased question, else
// the first "<count> <unit> ago|before|after|later" with the count in digits
// or as a word from one to twelve. A count too large for a day shift raises
// OverflowError "date value out of range".
TemporalResolution resolve_temporal_reference(std::string_view question, bool has_anchor);
// The Python texts of the two case-insensitive patterns behind detection
// (the seven date forms joined with "|") and relative shifts (named groups
// count, unit, direction).
const std::string& _TEMPORAL_RE_pattern();
const std::string& _RELATIVE_RE_pattern();
// The date-time the question refers to: resolve_temporal_reference applied to
// `anchor` (shifts keep the anchor's offset and time of day), or nullopt.
// Raises OverflowError when a shift leaves years 1 to 9999.
std::optional<DateTime> parse_temporal_reference(std::string_view question,
                                                 const std::optional<DateTime>& anchor = std::nullopt);

// exp(-|a - b| in days / decay_constant); 0.0 when either value is absent
// (before the decay constant is looked at). A decay constant <= 0 raises
// ValueError "decay_constant must be positive"; a naive and an aware value
// raise TypeError.
double temporal_distance_score(const std::optional<DateTime>& question_date_ref,
                               const std::optional<DateTime>& candidate_timestamp, double decay_constant = 30.0);

// The count of a relative phrase: a decimal integer, or one to twelve as a
// word (any case). Raises KeyError for another word and OverflowError for a
// number beyond 64 bits.
std::int64_t _parse_count(std::string_view value);
// Days of a unit: day 1, week 7, month 30, year 365, after lower-casing and
// removing trailing "s". Raises KeyError for another unit.
std::int64_t _unit_days(std::string_view unit);

}  // namespace vesk::temporal
