// Span grounding rules: word-internal delimiters, quotation marks, verbatim
// span search, clause windows, direct-speech quotes and the coherence of a
// subject, relation and object triple.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk_runtime/nl_extract.hpp"
#include "vesk_runtime/py/text.hpp"

namespace {

namespace nx = vesk::nl_extract;
using nx::GroundedSpan;

// The text is passed as UTF-8, but start and end count code points: the mark in "é'ß" sits at
// [1,2) although é takes two bytes. A delimiter counts as word-internal just when the characters
// on both sides are letters or numbers, with ½ included and the underscore excluded. A mark at
// either end of the text has only one neighbour, so it fails.
TEST(WordInternalDelimiter, NeighboursDecide) {
  struct Case {
    const char* text;
    long long start, end;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"don't", 3, 4, true},   {"'tis", 0, 1, false},   {"5'6", 1, 2, true},
      {"ab'", 2, 3, false},    {"a 'b", 2, 3, false},   {"é'ß", 1, 2, true},
      {"x½'y", 2, 3, true},    {"a_'b", 2, 3, false},   {"", 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nx::word_internal_delimiter(std::string(c.text), c.start, c.end), c.expected)
        << c.text << " [" << c.start << "," << c.end << ")";
  }
}

// The end of 1000 lies beyond each text and is clamped, so the whole text is scanned. Apostrophes
// and backticks are excused when they join two word characters, but a straight double quote is
// not: "5\"6" reports a delimiter where "don't" does not. A backtick run is judged as one unit,
// which is why "a``b" passes as word-internal.
TEST(HasQuoteDelimiter, WholeTexts) {
  struct Case {
    const char* text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"don\u2019t", false},
      {"rock \u2019n\u2019 roll", true},
      {"the students' work", true},
      {"a``b", false},
      {"say `word` now", true},
      {"a \u00ABb", true},
      {"5\"6", true},
      {"plain text", false},
      {"\u201Cx", true},
      {"x\u300F", true},
      {"it's", false},
  };
  for (const Case& c : cases) {
    const std::string t = c.text;
    EXPECT_EQ(nx::has_quote_delimiter(t, 0, 1000), c.expected) << t;
  }
}

// The range limits which marks are examined, not which neighbours are seen. In "don't" the range
// [3,4) holds just the apostrophe, yet n and t outside it still make the mark word-internal.
// Out-of-bounds ends are clamped, and an empty or reversed range finds nothing.
TEST(HasQuoteDelimiter, RangeUsesWholeTextNeighboursAndClamps) {
  EXPECT_FALSE(nx::has_quote_delimiter(std::string("don't"), 3, 4));
  EXPECT_TRUE(nx::has_quote_delimiter(std::string("'a"), -5, 1));
  EXPECT_TRUE(nx::has_quote_delimiter(std::string("ab c'"), 0, 99));
  EXPECT_FALSE(nx::has_quote_delimiter(std::string("'x'"), 2, 2));
  EXPECT_FALSE(nx::has_quote_delimiter(std::string("'x'"), 3, 1));
  // A backtick run stops at the range end; the next character then decides.
  EXPECT_TRUE(nx::has_quote_delimiter(std::string("a``b"), 0, 2));
}

// Both predicates accept the empty string, so a caller that passes an empty gap or an empty tail
// gets true.
TEST(WhitespaceAndTerminalSuffix, Tables) {
  EXPECT_TRUE(nx::whitespace_only(""));
  EXPECT_TRUE(nx::whitespace_only(" "));
  EXPECT_TRUE(nx::whitespace_only("\n"));
  // Whitespace here is wider than ASCII: the no-break space, the ideographic space and the control
  // character 0x1c count, while the zero-width space below does not.
  EXPECT_TRUE(nx::whitespace_only("\u00A0\u3000\x1c"));
  EXPECT_FALSE(nx::whitespace_only(" a "));
  EXPECT_FALSE(nx::whitespace_only("\u200B"));

  // A tail may mix whitespace with sentence-ending marks. A comma means the clause goes on, and a
  // closing quotation mark after the full stop is refused too.
  EXPECT_TRUE(nx::terminal_suffix_only(""));
  EXPECT_TRUE(nx::terminal_suffix_only(" ."));
  EXPECT_TRUE(nx::terminal_suffix_only("?!"));
  EXPECT_FALSE(nx::terminal_suffix_only(" ,"));
  EXPECT_FALSE(nx::terminal_suffix_only(".\u201D"));
}

TEST(ContiguousSourceSpan, FirstVerbatimOccurrence) {
  // Whitespace runs in the needle match differing whitespace in the source, so two spaces match
  // one newline. The returned text is copied from the source, with its case and newline, rather
  // than from the needle; "at the " takes 7 code points, which gives [7,23).
  auto span = nx::contiguous_source_span("Community  Center", "at the community\ncenter.", "where");
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(*span, (GroundedSpan{"where", "community\ncenter", 7, 23}));

  // The "cat" inside "concatenate" at offset 3 is skipped because letters touch it, so the first
  // whole-word hit is at 16.
  span = nx::contiguous_source_span("cat", "concatenate the cat", "name");
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->start, 16);
  EXPECT_EQ(span->end, 19);

  // The needle ends in a full stop followed by a space. A regex \b would find no boundary between
  // those two non-word characters, so the edge test has to ask whether a word character touches
  // the match.
  span = nx::contiguous_source_span("U.S.", "the U.S. army", "name");
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(*span, (GroundedSpan{"name", "U.S.", 4, 8}));

  // A blank needle has nothing to ground and yields no span, instead of matching the spaces or the
  // empty string at offset 0.
  EXPECT_FALSE(nx::contiguous_source_span("   ", "a b", "name").has_value());
  EXPECT_FALSE(nx::contiguous_source_span("", "a b", "name").has_value());
  EXPECT_FALSE(nx::contiguous_source_span("dog", "a cat", "name").has_value());
}

TEST(ContiguousSourceSpans, BoundariesCaseAndWhitespace) {
  auto spans = nx::contiguous_source_spans("teach", "We teach. She teaches.", "relation");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (GroundedSpan{"relation", "teach", 3, 8}));

  spans = nx::contiguous_source_spans("new  york", "New York and New\nYork", "where");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (GroundedSpan{"where", "New York", 0, 8}));
  EXPECT_EQ(spans[1], (GroundedSpan{"where", "New\nYork", 13, 21}));

  // Digits and underscores extend a word here, so "20" is not found in "2023" nor "foo" in
  // "foo_bar". This differs from word_internal_delimiter, where an underscore does not count as a
  // word neighbour. Punctuation such as the hyphen in "-foo" is a valid edge.
  EXPECT_TRUE(nx::contiguous_source_spans("20", "in 2023", "x").empty());
  EXPECT_TRUE(nx::contiguous_source_spans("foo", "foo_bar", "x").empty());
  spans = nx::contiguous_source_spans("foo", "-foo, foo.", "x");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 1);
  EXPECT_EQ(spans[1].start, 6);

  // Pattern characters match only themselves.
  spans = nx::contiguous_source_spans("a+b? (c)", "aab (c) a+b? (c)", "x");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, 8);
  EXPECT_TRUE(nx::contiguous_source_spans("a.c", "abc", "x").empty());

  // Non-overlapping, left to right.
  spans = nx::contiguous_source_spans("a a", "a a a", "x");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, 0);

  // Offsets count code points; case folding is Unicode-aware.
  spans = nx::contiguous_source_spans("ÉCOLE", "à l'école née", "where");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (GroundedSpan{"where", "école", 4, 9}));
}

// The default limit keeps the first 128 of the 200 occurrences in source order. Each "ox " is 3
// code points long, so the last one kept starts at 127 * 3 = 381. The optional fourth argument
// replaces that limit.
TEST(ContiguousSourceSpans, CapsAtMaxMatches) {
  std::string source;
  for (int i = 0; i < 200; ++i) source += "ox ";
  auto spans = nx::contiguous_source_spans("ox", source, "name");
  ASSERT_EQ(spans.size(), 128u);
  EXPECT_EQ(spans.front().start, 0);
  EXPECT_EQ(spans.back().start, 127 * 3);
  EXPECT_EQ(nx::contiguous_source_spans("ox", source, "name", 5).size(), 5u);
}

// The window runs from just after the last boundary before the subject to just before the first
// boundary at or after the object's end. Surrounding whitespace is kept: in the first example the
// comma is at 9, so the window opens at 10 on the space, and it closes at 32 where "because"
// begins.
TEST(ClauseWindow, Examples) {
  EXPECT_EQ(nx::clause_window("Yesterday, the cook baked bread because he was hungry.", 11, 31),
            (std::pair<long long, long long>{10, 32}));
  // The "and" at offset 9 lies between the subject's start and the object's end, so it does not
  // cut the window. The full stop at 33 touches the object's end and closes it.
  EXPECT_EQ(nx::clause_window("The cook and the maid baked bread.", 0, 33), (std::pair<long long, long long>{0, 33}));
  EXPECT_EQ(nx::clause_window("no boundaries here", 3, 5), (std::pair<long long, long long>{0, 18}));
  // Boundary words in any case, as whole words only; "]" cuts, "[" does not.
  EXPECT_EQ(nx::clause_window("X AND the android [built] it", 6, 9), (std::pair<long long, long long>{5, 24}));
  EXPECT_EQ(nx::clause_window("a] b c", 3, 4), (std::pair<long long, long long>{2, 6}));
  // A boundary touching subject_start counts; one touching obj_end ends the window.
  EXPECT_EQ(nx::clause_window("x;y;z", 2, 3), (std::pair<long long, long long>{2, 3}));
  // Offsets in code points.
  EXPECT_EQ(nx::clause_window("é, ü bakes; no", 3, 10), (std::pair<long long, long long>{2, 10}));
}

// The answer depends on the characters before the offset. The opener is at 9, so offset 9 is still
// outside and 10 is inside; the closer is at 16, so 16 is still inside and 17 is outside. Offset
// 24 is one past the text's length of 23 and is accepted.
TEST(InsideDirectSpeechQuotes, PairedAndSymmetricMarks) {
  const std::string said = "She said \u201Cwe won\u201D today";
  for (long long off = 0; off <= 9; ++off) EXPECT_FALSE(nx::inside_direct_speech_quotes(said, off)) << off;
  for (long long off = 10; off <= 16; ++off) EXPECT_TRUE(nx::inside_direct_speech_quotes(said, off)) << off;
  for (long long off = 17; off <= 24; ++off) EXPECT_FALSE(nx::inside_direct_speech_quotes(said, off)) << off;

  struct Case {
    const char* text;
    long long offset;
    bool expected;
  };
  // Marks without a direction toggle the state: 5"6 leaves a quotation open and 5"6"7 closes it
  // again. For the same reason the possessive in "the twins' room" counts as an opener.
  // Directional marks nest, so closing the inner pair in the guillemet case leaves the outer
  // quotation open.
  const std::vector<Case> cases = {
      {"\"a", -3, false},
      {"\"a", 0, false},
      {"a \u201Cb", 100, true},                     // beyond the end: the whole text
      {"\u2018I don\u2019t", 100, true},            // word-internal ’ closes nothing
      {"\u2018I don\u2019t\u2019 x", 100, false},   // ’ ending a word closes
      {"\u2018I don\u2019t\u2019", 100, false},     // ’ at the text end closes
      {"a\u201D b", 100, false},                    // lone closer
      {"a\u201D \u201Cb", 100, true},               // lone closer does not go below zero
      {"don't go", 100, false},
      {"the twins' room", 100, true},
      {"5\"6", 3, true},
      {"5\"6\"7", 5, false},
      {"```x", 4, true},
      {"```x```", 7, false},
      {"a``b", 2, true},    // run cut at the offset: never word-internal
      {"a``b", 4, false},   // the whole run joins two letters
      {"\u00ABa \u201Cb\u201D c", 100, true},
      {"\u300Ca\u300D", 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nx::inside_direct_speech_quotes(c.text, c.offset), c.expected) << c.text << " @" << c.offset;
  }
}

// Derives the end from the code point length, so accented text gets the same kind of offsets that
// the extractor returns. The start is taken as given and is not checked against a source, so a
// wrong offset in a test shows up as a refused or unequal span.
GroundedSpan span_at(const char* field, const char* text, long long start) {
  return GroundedSpan{field, text, start, start + static_cast<long long>(vesk::py::cp_len(text))};
}
// These three helpers fix the field name, which affects the result as well as equality:
// required_field_is_safe treats a subject differently from a relation or an object.
GroundedSpan S(const char* text, long long start) { return span_at("subject", text, start); }
GroundedSpan R(const char* text, long long start) { return span_at("relation", text, start); }
GroundedSpan O(const char* text, long long start) { return span_at("object", text, start); }

TEST(RequiredFieldIsSafe, Table) {
  struct Case {
    GroundedSpan span;
    bool expected;
  };
  // Clause boundaries such as "and", "that", commas and "]" are refused as whole tokens, so
  // "android" passes. Hedging openers are refused at the start of a subject, after optional
  // leading whitespace and with flexible inner spacing. "Rumor" is matched as a whole word,
  // leaving "Rumors" acceptable. Quotation marks are refused unless word-internal, so "don't like"
  // passes and "The twins'" does not.
  const std::vector<Case> cases = {
      {R("teach and sell", 0), false},
      {O("the class that I love", 0), false},
      {O("pottery, painting", 0), false},
      {O("cats And dogs", 0), false},
      {O("android phones", 0), true},
      {O("x] now", 0), false},
      {O("[x now", 0), true},
      {S("Reportedly the mayor", 0), false},
      {S("according  to him", 0), false},
      {S("In a dream I", 0), false},
      {S("  perhaps Ann", 0), false},
      {S("Rumors", 0), true},
      {S("Rumor", 0), false},
      {S("Rumour", 0), false},
      {R("maybe like", 0), true},
      {O("hypothetical cats", 0), true},
      {R("don't like", 0), true},
      {S("The twins'", 0), false},
      {O("'tis", 0), false},
      {O("\u201Cwon", 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nx::required_field_is_safe(c.span), c.expected) << c.span.field << ": " << c.span.text;
  }
}

// The trailing arguments are the evidence start, the evidence end, a flag that demands a complete
// clause, and the end of an allowed prefix. With the flag set, just a terminal suffix may follow
// the object, so " on Mondays." fails in strict mode and passes otherwise.
TEST(GroundedSroIsCoherent, CompleteClauseAndQuestions) {
  const std::string a = "I teach pottery.";
  EXPECT_TRUE(nx::grounded_sro_is_coherent(a, S("I", 0), R("teach", 2), O("pottery", 8)));
  EXPECT_TRUE(nx::grounded_sro_is_coherent(a, S("I", 0), R("teach", 2), O("pottery", 8), 0, std::nullopt, true));
  const std::string b = "I teach pottery on Mondays.";
  EXPECT_TRUE(nx::grounded_sro_is_coherent(b, S("I", 0), R("teach", 2), O("pottery", 8)));
  EXPECT_FALSE(nx::grounded_sro_is_coherent(b, S("I", 0), R("teach", 2), O("pottery", 8), 0, std::nullopt, true));
  // A question is refused in both modes, although terminal_suffix_only accepts "?". The question
  // check must therefore stay separate from the suffix check.
  const std::string q = "I teach pottery?";
  EXPECT_FALSE(nx::grounded_sro_is_coherent(q, S("I", 0), R("teach", 2), O("pottery", 8)));
  EXPECT_FALSE(nx::grounded_sro_is_coherent(q, S("I", 0), R("teach", 2), O("pottery", 8), 0, std::nullopt, true));
  // A question mark anywhere in the window refuses, also before the subject.
  const std::string q2 = "Why? I teach pottery.";
  EXPECT_FALSE(nx::grounded_sro_is_coherent(q2, S("I", 5), R("teach", 7), O("pottery", 13), 0, std::nullopt, false, 5));
  // Starting the evidence at 4 drops "Why?" from the window and leaves a single space before the
  // subject. The allowed prefix in the previous call excuses the same words but does not hide
  // their question mark.
  EXPECT_TRUE(nx::grounded_sro_is_coherent(q2, S("I", 5), R("teach", 7), O("pottery", 13), 4));
}

TEST(GroundedSroIsCoherent, WindowAndAllowedPrefix) {
  const std::string t = "Today I teach pottery.";
  const auto s = S("I", 6);
  const auto r = R("teach", 8);
  const auto o = O("pottery", 14);
  // Text between the evidence start and the subject must be blank unless the allowed prefix covers
  // it. "Today" occupies [0,5), so a prefix end of 5 leaves just a space and passes, while 3
  // leaves "ay " and fails. A prefix end of 7 runs past the subject at 6 and is refused.
  EXPECT_FALSE(nx::grounded_sro_is_coherent(t, s, r, o));
  EXPECT_TRUE(nx::grounded_sro_is_coherent(t, s, r, o, 6));
  EXPECT_TRUE(nx::grounded_sro_is_coherent(t, s, r, o, 0, std::nullopt, false, 5));
  EXPECT_FALSE(nx::grounded_sro_is_coherent(t, s, r, o, 0, std::nullopt, false, 3));
  EXPECT_FALSE(nx::grounded_sro_is_coherent(t, s, r, o, 0, std::nullopt, false, 7));
  EXPECT_TRUE(nx::grounded_sro_is_coherent(t, s, r, o, 0, std::nullopt, true, 6));
  EXPECT_FALSE(nx::grounded_sro_is_coherent(t, s, r, o, 6, std::nullopt, false, 5));  // below evidence_start

  const std::string a = "I teach pottery.";
  // Evidence bounds are validated, not clamped as in has_quote_delimiter. The sentence has 16 code
  // points, so an end of 16 passes and 17 is refused. The window must also contain the whole
  // triple: a start of 1 loses the subject, and an end of 10 cuts "pottery", which ends at 15.
  EXPECT_FALSE(nx::grounded_sro_is_coherent(a, S("I", 0), R("teach", 2), O("pottery", 8), -1));
  EXPECT_FALSE(nx::grounded_sro_is_coherent(a, S("I", 0), R("teach", 2), O("pottery", 8), 0, 17));
  EXPECT_TRUE(nx::grounded_sro_is_coherent(a, S("I", 0), R("teach", 2), O("pottery", 8), 0, 16));
  EXPECT_FALSE(nx::grounded_sro_is_coherent(a, S("I", 0), R("teach", 2), O("pottery", 8), 1));
  EXPECT_FALSE(nx::grounded_sro_is_coherent(a, S("I", 0), R("teach", 2), O("pottery", 8), 0, 10));
  // The window hides a question mark after it.
  const std::string q = "I teach pottery. Do you?";
  EXPECT_TRUE(nx::grounded_sro_is_coherent(q, S("I", 0), R("teach", 2), O("pottery", 8), 0, 16, true));
}

// Spaces and tabs may separate the spans, but a line break between them is refused, as is an extra
// word such as "nice". Newlines before the subject are harmless because they belong to the blank
// lead-in, not to a gap.
TEST(GroundedSroIsCoherent, GapsOrderAndMalformedSpans) {
  EXPECT_TRUE(nx::grounded_sro_is_coherent("I  teach\tpottery.", S("I", 0), R("teach", 3), O("pottery", 9)));
  EXPECT_FALSE(nx::grounded_sro_is_coherent("I\nteach pottery.", S("I", 0), R("teach", 2), O("pottery", 8)));
  EXPECT_FALSE(nx::grounded_sro_is_coherent("I teach\npottery.", S("I", 0), R("teach", 2), O("pottery", 8)));
  EXPECT_TRUE(nx::grounded_sro_is_coherent("\n\nI teach pottery.", S("I", 2), R("teach", 4), O("pottery", 10)));
  EXPECT_FALSE(nx::grounded_sro_is_coherent("I teach nice pottery.", S("I", 0), R("teach", 2), O("pottery", 13)));
  // Overlapping or out-of-order spans.
  const std::string a = "I teach pottery.";
  // The subject covers [0,7) and the relation starts at 2, so the two claim the same text.
  EXPECT_FALSE(nx::grounded_sro_is_coherent(a, S("I teach", 0), R("teach", 2), O("pottery", 8)));
  EXPECT_FALSE(nx::grounded_sro_is_coherent(a, S("I", 0), R("pottery", 8), O("teach", 2)));
  // A quotation mark between the spans.
  EXPECT_FALSE(nx::grounded_sro_is_coherent("I teach \u201C pottery.", S("I", 0), R("teach", 2), O("pottery", 10)));
  EXPECT_FALSE(nx::grounded_sro_is_coherent("I teach ` pottery.", S("I", 0), R("teach", 2), O("pottery", 10)));
  // Spans that do not fit the source are refused, not read past its end.
  EXPECT_FALSE(nx::grounded_sro_is_coherent(a, S("I", 0), GroundedSpan{"relation", "teach", 2, 99}, O("pottery", 8)));
  // Besides an end beyond the source, a negative start and an end smaller than the start are
  // refused.
  EXPECT_FALSE(nx::grounded_sro_is_coherent(a, S("I", 0), GroundedSpan{"relation", "x", -4, -3}, O("pottery", 8)));
  EXPECT_FALSE(nx::grounded_sro_is_coherent(a, GroundedSpan{"subject", "I", 0, -1}, R("teach", 2), O("pottery", 8)));
}

TEST(GroundedSroIsCoherent, QuotationsAndSpanSafety) {
  // The quotation mark is at 8, before the evidence start of 9, and still causes refusal.
  // Quotation state therefore has to be computed from the whole source and not from the window.
  EXPECT_FALSE(nx::grounded_sro_is_coherent("He said \"I teach pottery", S("I", 9), R("teach", 11), O("pottery", 17), 9));
  EXPECT_TRUE(nx::grounded_sro_is_coherent("He said I teach pottery", S("I", 8), R("teach", 10), O("pottery", 16), 8));
  EXPECT_TRUE(nx::grounded_sro_is_coherent("I don't like tea.", S("I", 0), R("don't like", 2), O("tea", 13)));
  // The remaining cases show that each span's own safety rules apply even when the order, gaps and
  // window are all acceptable.
  EXPECT_FALSE(nx::grounded_sro_is_coherent("Rumor spreads lies", S("Rumor", 0), R("spreads", 6), O("lies", 14)));
  EXPECT_TRUE(nx::grounded_sro_is_coherent("Rumors spread lies", S("Rumors", 0), R("spread", 7), O("lies", 14)));
  EXPECT_FALSE(nx::grounded_sro_is_coherent("I like cats, dogs", S("I", 0), R("like", 2), O("cats, dogs", 7)));
}

TEST(CoherentRequiredSpans, ChoosesTightestCoherentTriple) {
  auto best = nx::coherent_required_spans("I", "teach", "pottery", "I teach pottery and I teach art.");
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->subject, S("I", 0));
  EXPECT_EQ(best->relation, R("teach", 2));
  EXPECT_EQ(best->obj, O("pottery", 8));
  // The second "I" does not open the sentence, and the first is cut off by "and".
  EXPECT_FALSE(nx::coherent_required_spans("I", "teach", "art", "I teach pottery and I teach art.").has_value());
  // All three fields are required: an absent or blank one gives no result, even when the other two
  // are grounded.
  EXPECT_FALSE(nx::coherent_required_spans("I", "teach", std::nullopt, "I teach pottery.").has_value());
  EXPECT_FALSE(nx::coherent_required_spans(std::nullopt, "teach", "pottery", "I teach pottery.").has_value());
  EXPECT_FALSE(nx::coherent_required_spans(" ", "teach", "pottery", "I teach pottery.").has_value());
  // "teach" occurs at 2 and 8, but the object "teach pottery" also starts at 8, so only the
  // relation at 2 avoids an overlap. Matching ignores case, and the spans carry the source's
  // spelling instead of "TEACH".
  best = nx::coherent_required_spans("i", "TEACH", "teach pottery", "I teach teach pottery.");
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->relation, R("teach", 2));
  EXPECT_EQ(best->obj, O("teach pottery", 8));
}

}  // namespace

namespace triple_search {

namespace nx = vesk::nl_extract;

// The pruned search gives exactly the exhaustive result, on skewed sources
// where many occurrences of each string compete.
TEST(CoherentRequiredSpans, PrunedSearchMatchesExhaustive) {
  struct Case {
    std::string subject, relation, object, source;
  };
  // With the final "Ann." appended, this gives 41 occurrences of "Ann" and 40 of "owns", so the
  // exhaustive search faces 41 * 40 * 41 = 67,240 combinations when the object is "Ann" too.
  std::string repeated;
  for (int i = 0; i < 40; ++i) repeated += "Ann owns ";
  // The table mixes single matches, fields sharing one string, open quotations, clause cuts, a
  // question, a hedged first clause and multi-byte text. These are the places where skipping
  // candidates could lose a valid triple or change which one wins.
  const std::vector<Case> cases = {
      {"Ann", "owns", "boats", "Ann owns boats."},
      {"Ann", "owns", "boats", "  Ann   owns\tboats today"},
      {"Ann", "owns", "Ann", repeated + "Ann."},
      {"Ann", "owns", "owns", repeated},
      {"a", "a", "a", "a a a a a a a a a a a a a a a a a a a a."},
      {"Ann", "owns", "boats", "Ann said \"Ann owns boats\" and Ann owns boats."},
      {"Ann", "owns", "boats", "Ann, owns boats; Ann owns, boats"},
      {"Ann", "owns", "boats", "Ann owns boats?"},
      {"Ann", "owns", "boats", "Maybe Ann owns boats. Ann owns boats."},
      {"Ann", "owns", "boats", "Ann Ann owns owns boats boats"},
      {"Zoë", "möchte", "Äpfel", "Zoë möchte Äpfel, Zoë möchte Äpfel."},
  };
  for (const Case& c : cases) {
    // Whole optionals are compared, so both searches must agree on finding a triple as well as on
    // its spans and offsets.
    EXPECT_EQ(nx::coherent_required_spans(c.subject, c.relation, c.object, c.source),
              nx::coherent_required_spans_exhaustive(c.subject, c.relation, c.object, c.source))
        << c.source;
  }
  // Two empty optionals compare equal, so the loop would also pass if both searches found nothing.
  // This check requires a real triple from the pruned search.
  EXPECT_TRUE(nx::coherent_required_spans("Ann", "owns", "boats", "Ann owns boats."));
}

}  // namespace triple_search
