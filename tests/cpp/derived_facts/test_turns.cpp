// Canonical turn prefixes, singular first-person subjects and proposition
// segmentation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/derived_facts/turns.hpp"

namespace {

namespace dfc = vesk::derived_fact_context;

// The result is the offset at which the body starts, counted in code points and taken after the
// whitespace behind the closing bracket. An empty optional means that the text does not open with
// the expected header.
TEST(CanonicalTurnPrefixEnd, PrefixesAndBodies) {
  struct Case {
    std::string text, speaker, timestamp;
    std::optional<long long> expected;
  };
  // In the first row "[Alice " takes 7, the timestamp 22, the bracket and the space one each,
  // which gives 31. The speaker and timestamp arguments are trimmed but the text is not, so extra
  // spaces after the opening bracket break the match. An empty timestamp still needs the space
  // after the speaker. A body that touches the bracket is refused, while a missing body is
  // accepted.
  const std::vector<Case> cases = {
      {"[Alice 1:56 pm on 8 May, 2023] Hi there", "Alice", "1:56 pm on 8 May, 2023", 31},
      {"[Alice 2023-05-08T13:56:00Z] x", "  Alice ", " 2023-05-08T13:56:00Z ", 29},
      {"[  Alice 2023-05-08T13:56:00Z] x", "  Alice ", "2023-05-08T13:56:00Z", std::nullopt},
      {"[Alice ] hi", "Alice", "", 9},
      {"[Alice ] hi", "Alice", " \t ", 9},
      {"[Alice ] hi", "", "", std::nullopt},
      {"[Alice ] hi", "  ", "", std::nullopt},
      {"[Alice 2023-05-08]hi", "Alice", "2023-05-08", std::nullopt},
      {"[Alice 2023-05-08]", "Alice", "2023-05-08", 18},
      {"[Alice 2023-05-08]\n\n  body", "Alice", "2023-05-08", 22},
      {"[Alice 2023-05-08]\u3000\u00A0", "Alice", "2023-05-08", 20},
      {"[alice 2023-05-08] x", "Alice", "2023-05-08", std::nullopt},
      {"[A[b 2023-05-08] x", "A[b", "2023-05-08", std::nullopt},
      {"[A\nb 2023-05-08] x", "A\nb", "2023-05-08", std::nullopt},
      {"[A] 2023-05-08] x", "A]", "2023-05-08", std::nullopt},
      {"[Zoë 2023-05-08] x", "Zoë", "2023-05-08", 17},
      {"x [Alice 2023-05-08] x", "Alice", "2023-05-08", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dfc::canonical_turn_prefix_end(c.text, c.speaker, c.timestamp), c.expected)
        << c.text << " / " << c.speaker << " / " << c.timestamp;
  }
}

TEST(CanonicalTurnPrefixEnd, TimestampForms) {
  struct Case {
    std::string timestamp;
    bool accepted;
  };
  // In the spoken form the hour runs from 1 to 12 without a leading zero and the day ends at 31.
  // The month name is not looked up and no calendar is consulted, so "8 Foo" and "31 June" pass.
  // The numeric form checks the date by its digits alone, hence 2023-13-45, and an offset needs
  // its colon.
  const std::vector<Case> cases = {
      {"1:56 pm on 8 May, 2023", true},
      {"1:56 PM ON 8 MAY, 2023", true},
      {"1:56 pm on 8 Foo, 2023", true},
      {"12:00  am\ton 31 June,   1999", true},
      {"01:56 pm on 8 May, 2023", false},
      {"13:00 pm on 8 May, 2023", false},
      {"1:56 pm on 08 May, 2023", false},
      {"1:60 pm on 8 May, 2023", false},
      {"1:56 pm on 32 May, 2023", false},
      {"1:56 pm on 8 May 2023", false},
      {"2023-05-08 13:56", true},
      {"2023-05-08t13:56:00.123+02:00", true},
      {"2023-05-08", true},
      {"2023-13-45", true},
      {"2023-05-08T13:56:00Z", true},
      {"2023-5-8", false},
      {"2023-05-08T13", false},
      {"2023-05-08T13:56:00+0200", false},
      {"2023-05-08T13:56z", false},
      // Date and fraction digits are any decimal digits; time digits are ASCII.
      {"\u0662\u0660\u0662\u0663-\u0660\u0665-\u0660\u0668", true},
      {"2023-05-08T\u0661\u0663:56", false},
  };
  for (const Case& c : cases) {
    // The header is built from the same timestamp that is passed in, so a refusal comes from its
    // form and not from a mismatch.
    const std::string text = "[Bo " + c.timestamp + "] hi";
    const auto got = dfc::canonical_turn_prefix_end(text, "Bo", c.timestamp);
    EXPECT_EQ(got.has_value(), c.accepted) << c.timestamp;
  }
}

TEST(CanonicalTurnPrefixEnd, LengthLimitsInCodePoints) {
  std::string speaker64;
  // This letter takes two bytes, so the speaker has 128 bytes but 64 characters; a limit counted
  // in bytes would refuse it.
  for (int i = 0; i < 64; ++i) speaker64 += "\u00E9";
  EXPECT_EQ(dfc::canonical_turn_prefix_end("[" + speaker64 + " ] x", speaker64, ""), 68);
  const std::string speaker65 = speaker64 + "e";
  EXPECT_EQ(dfc::canonical_turn_prefix_end("[" + speaker65 + " ] x", speaker65, ""), std::nullopt);
  // A 64-character timestamp passes the length limit but no form; 65 is refused first.
  std::string long_ts = "2023-05-08T13:56:00.";
  while (long_ts.size() < 64) long_ts += "1";
  // "[Bo " takes 4, the timestamp 64 and "] " 2, which gives 70. The fraction of the second holds
  // 44 digits here.
  EXPECT_EQ(dfc::canonical_turn_prefix_end("[Bo " + long_ts + "] x", "Bo", long_ts), 70);
  long_ts += "1";
  // One more digit leaves the form unchanged, so the length alone causes this refusal.
  EXPECT_EQ(dfc::canonical_turn_prefix_end("[Bo " + long_ts + "] x", "Bo", long_ts), std::nullopt);
}

TEST(IsSingularFirstPerson, Table) {
  // Letter case and surrounding whitespace do not matter, but the pronoun must be the whole
  // string.
  for (const char* yes : {" I ", "MYSELF", "i", "Me", "my", "mine", "\tMine\n"}) {
    EXPECT_TRUE(dfc::is_singular_first_person(yes)) << yes;
  }
  for (const char* no : {"we", "I'm", "", " ", "us", "our", "myself.", "I I", "\u0130"}) {
    EXPECT_FALSE(dfc::is_singular_first_person(no)) << no;
  }
}

TEST(SegmentPropositions, Table) {
  using P = dfc::Proposition;
  struct Case {
    std::string text;
    // Start and exclusive end count code points: three Chinese characters, a space and "Ok." end
    // at 7, although they take 13 bytes.
    std::vector<P> expected;
  };
  // A cut comes after a run of ".", "!" or "?" that whitespace or the end of the text follows. So
  // "3.14" stays whole, while "e.g." is cut off like a sentence. A line feed alone does not cut. A
  // piece of bare punctuation is dropped without shifting the offsets of the rest: in "Is it? ...
  // ok" the last piece starts at 11.
  const std::vector<Case> cases = {
      {"Hi. There!", {{"Hi.", 0, 3}, {"There!", 4, 10}}},
      {"Hello world", {{"Hello world", 0, 11}}},
      {"e.g. this", {{"e.g.", 0, 4}, {"this", 5, 9}}},
      {"Wait...what? Yes!!  No", {{"Wait...what?", 0, 12}, {"Yes!!", 13, 18}, {"No", 20, 22}}},
      {"3.14 is pi.", {{"3.14 is pi.", 0, 11}}},
      {"Is it? ... ok", {{"Is it?", 0, 6}, {"ok", 11, 13}}},
      {"Done!?! Next", {{"Done!?!", 0, 7}, {"Next", 8, 12}}},
      {"Hi.\nBye.", {{"Hi.", 0, 3}, {"Bye.", 4, 8}}},
      {"Hello\nWorld", {{"Hello\nWorld", 0, 11}}},
      {"[Alice 1:56 pm on 8 May, 2023] I went home. It was late!",
       {{"[Alice 1:56 pm on 8 May, 2023] I went home.", 0, 43}, {"It was late!", 44, 56}}},
      {"", {}},
      {" \n\t ", {}},
      {"...", {}},
      {"\u4F60\u597D\u3002", {}},
      {"\u4F60\u597D\u3002 Ok.", {{"\u4F60\u597D\u3002 Ok.", 0, 7}}},
      {"Wait\u2026 ok; fine: yes", {{"Wait\u2026 ok; fine: yes", 0, 19}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dfc::segment_propositions(c.text), c.expected) << c.text;
  }
}

}  // namespace
