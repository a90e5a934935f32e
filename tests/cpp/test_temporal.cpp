// Temporal expressions: detection, timestamp parsing (with the system's own
// clock form), resolution against an anchor, and the distance score.
#include <gtest/gtest.h>

#include <cmath>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/temporal.hpp"

namespace {

using namespace vesk::temporal;
using Strings = std::vector<std::string>;

// Builds a value without an offset. The last check of the score test relies on that to mix it with
// one that has an offset.
DateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return DateTime::from_fields(y, mo, d, h, mi, s, us);
}

TEST(TemporalDetect, Patterns) {
  struct Case {
    const char* question;
    Strings tokens;
  };
  // Tokens keep their spelling, order and repeats. A date followed directly by "T" is not a token,
  // but one followed by a space is. Counts have to be digits here, although
  // parse_temporal_reference also takes "three days ago", and "Sept" is not among the month forms.
  const Case cases[] = {
      {"what did we do?", {}},
      {"In March 2024 and 12 March 2024", {"March 2024", "12 March 2024"}},
      {"LAST WEEK and Next Year", {"LAST WEEK", "Next Year"}},
      {"on 2024-03-12 or 3/12/24", {"2024-03-12", "3/12/24"}},
      {"2024-03-12T10:00:00", {}},
      {"2024-03-12 10:00", {"2024-03-12"}},
      {"three days ago vs 3 days ago", {"3 days ago"}},
      {"Sept 2024, sep 2024, september 2024", {"sep 2024", "september 2024"}},
      {"yesterday today yesterday", {"yesterday", "today", "yesterday"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_temporal_tokens(c.question), c.tokens) << c.question;
}

TEST(TemporalParseIso, Formats) {
  EXPECT_FALSE(parse_iso(std::nullopt));
  EXPECT_FALSE(parse_iso(""));
  EXPECT_EQ(*parse_iso("2024-03-12 10:30"), dt(2024, 3, 12, 10, 30));
  // Any run of blanks may separate date and time in the form without seconds.
  EXPECT_EQ(*parse_iso("2024-03-12 \t 10:30"), dt(2024, 3, 12, 10, 30));
  EXPECT_EQ(*parse_iso("2024-03-12T10:30:05"), dt(2024, 3, 12, 10, 30, 5));
  // The form with seconds takes a small "t" and single digits.
  EXPECT_EQ(*parse_iso("2024-03-12t1:2:3"), dt(2024, 3, 12, 1, 2, 3));
  EXPECT_EQ(*parse_iso("2024-3-5"), dt(2024, 3, 5));
  // Seconds go with "T" and their absence with a blank, so mixing the two forms fails. The whole
  // text has to match: a leading blank, a trailing letter or a bare point is refused, as are
  // February 30 and hour 24.
  for (const char* bad : {"2024-03-12 10:30:05", "2024-02-30", "24-03-12", "2024-03-12T24:00:00", " 2024-03-12",
                          "2024-03-12x", "2024-03-12T10:30", "2024-03-12T10:30:05.", "2024-03-12T10:30:05+0:00"}) {
    EXPECT_FALSE(parse_iso(bad)) << bad;
  }
}

TEST(TemporalParseIso, OwnClockFormAndFractionsAreInstants) {
  auto utc = parse_iso("2024-03-12T10:30:05+00:00");
  ASSERT_TRUE(utc);
  EXPECT_TRUE(utc->aware());
  EXPECT_EQ(*utc->offset_micros, 0);
  EXPECT_EQ(utc->isoformat(), "2024-03-12T10:30:05+00:00");
  auto plus2 = parse_iso("2024-03-12T12:30:05+02:00");
  // Equality compares instants, not fields: 12:30:05 less two hours is 10:30:05.
  EXPECT_EQ(*plus2, *utc);  // the same instant
  EXPECT_EQ(*parse_iso("2024-03-12T10:30:05Z"), *utc);
  // An offset may lack its colon: 08:30:05 plus two hours is 10:30:05.
  EXPECT_EQ(*parse_iso("2024-03-12T08:30:05-0200"), *parse_iso("2024-03-12T10:30:05Z"));
  auto frac = parse_iso("2024-03-12T10:30:05.25");
  ASSERT_TRUE(frac);
  EXPECT_FALSE(frac->aware());
  // Fraction digits count from the left, so .25 is padded to 250000 rather than read as 25.
  EXPECT_EQ(frac->fields().microsecond, 250000);
  EXPECT_EQ(parse_iso("2024-03-12T10:30:05.123456+00:00")->isoformat(), "2024-03-12T10:30:05.123456+00:00");
}

TEST(TemporalReference, ResolvesAgainstAnchor) {
  const DateTime anchor = dt(2024, 6, 15, 9, 30);
  struct Case {
    const char* question;
    std::optional<std::int64_t> days;  // nullopt: no reference
  };
  // Months count 30 days and years 365, so three months are -90 and 12 years are 4380. A plain
  // word beats a counted phrase, giving 0 for "two weeks ago today", and "yesterday" beats
  // "tomorrow" whatever their order. Matches end at a word boundary: "yesterday's" counts,
  // "todays" does not.
  const Case cases[] = {
      {"what happened yesterday", -1},
      {"plans for this month", 0},
      {"last year", -365},
      {"two weeks ago today", 0},
      {"Three Months Before", -90},
      {"12 years later", 4380},
      {"three days ago", -3},
      {"a week ago", std::nullopt},
      {"5 days from now", std::nullopt},
      {"last  week", std::nullopt},
      {"todays news", std::nullopt},
      {"last weekend", std::nullopt},
      {"yesterday's call", -1},
      {"tomorrow or yesterday", -1},
  };
  for (const auto& c : cases) {
    auto r = parse_temporal_reference(c.question, anchor);
    if (!c.days) {
      EXPECT_FALSE(r) << c.question;
    } else {
      ASSERT_TRUE(r) << c.question;
      EXPECT_EQ(*r, shift_days(anchor, *c.days)) << c.question;
    }
  }
  // A written date outranks the relative word and gives midnight, not the anchor's time of day.
  EXPECT_EQ(*parse_temporal_reference("yesterday on 2024-01-02", anchor), dt(2024, 1, 2));
  EXPECT_EQ(*parse_temporal_reference("on 2024-01-02"), dt(2024, 1, 2));
  // Without an anchor a relative word gives no result rather than an error.
  EXPECT_FALSE(parse_temporal_reference("yesterday"));
  EXPECT_FALSE(parse_temporal_reference("nothing here", anchor));
}

TEST(TemporalReference, ShiftsKeepOffsetAndOverflow) {
  DateTime aware = *parse_iso("2024-06-15T09:30:00+02:00");
  auto r = parse_temporal_reference("tomorrow", aware);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->isoformat(), "2024-06-16T09:30:00+02:00");
  EXPECT_THROW(parse_temporal_reference("99999999 years later", aware), vesk::py::OverflowError);
  // This count does not fit in 64 bits; it has to raise rather than wrap around to some valid
  // date.
  EXPECT_THROW(parse_temporal_reference("99999999999999999999999 days ago", aware), vesk::py::OverflowError);
  EXPECT_THROW(shift_days(dt(9999, 12, 31), 1), vesk::py::OverflowError);
}

TEST(TemporalHelpers, CountAndUnit) {
  EXPECT_EQ(_parse_count("42"), 42);
  EXPECT_EQ(_parse_count("Twelve"), 12);
  EXPECT_THROW(_parse_count("dozen"), vesk::py::KeyError);
  EXPECT_EQ(_unit_days("Weeks"), 7);
  // More than one trailing "s" is stripped.
  EXPECT_EQ(_unit_days("dayss"), 1);
  EXPECT_THROW(_unit_days("fortnight"), vesk::py::KeyError);
}

TEST(TemporalScore, Goldens) {
  const DateTime a = dt(2024, 1, 1);
  // A missing date returns 0 before the decay constant is checked, so 0.0 and -1.0 raise nothing
  // here.
  EXPECT_EQ(temporal_distance_score(std::nullopt, a, 0.0), 0.0);
  EXPECT_EQ(temporal_distance_score(a, std::nullopt, -1.0), 0.0);
  EXPECT_EQ(temporal_distance_score(a, a), 1.0);
  struct Case {
    int days;
    double score;
  };
  // The values follow exp(-days / 30): 7 days give exp(-0.2333) = 0.79189. They are rounded to
  // five decimals, hence the tolerance below.
  for (const Case c : {Case{1, 0.96722}, Case{7, 0.79189}, Case{30, 0.36788}, Case{60, 0.13534}}) {
    const DateTime b = shift_days(a, c.days);
    EXPECT_NEAR(temporal_distance_score(a, b), c.score, 5e-6) << c.days;
    EXPECT_EQ(temporal_distance_score(a, b), temporal_distance_score(b, a));
  }
  EXPECT_DOUBLE_EQ(temporal_distance_score(a, shift_days(a, 30)), std::exp(-1.0));
  try {
    // Equal dates would score 1 under any constant, so the throw shows that the constant is
    // checked before the distance is used.
    temporal_distance_score(a, a, 0.0);
    FAIL();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "decay_constant must be positive");
  }
  EXPECT_THROW(temporal_distance_score(a, *parse_iso("2024-01-01T00:00:00+00:00")), vesk::py::TypeError);
}

}  // namespace
