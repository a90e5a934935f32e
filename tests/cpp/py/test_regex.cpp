// Python `re` semantics of the regex layer: Unicode classes and word
// boundaries, case-insensitive matching, inline flags and VERBOSE, anchors,
// empty-match iteration, code-point offsets, pos/endpos, templates and
// Python's error messages. Expected values are CPython 3.12's.
#include "vesk_runtime/py/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vp = vesk::py;

namespace {

using Spans = std::vector<std::pair<long long, long long>>;

// The offsets count code points, as Python's do, not the bytes of the UTF-8 subject.
Spans spans(const vp::Regex& re, std::string_view s) {
  Spans out;
  for (const auto& m : re.finditer(s)) out.push_back({m.start(), m.end()});
  return out;
}

// Writes a match as "start:end" and a missing one as "none", so that tables can hold both outcomes
// as plain strings.
std::string span_of(const std::optional<vp::Match>& m) {
  if (!m) return "none";
  return std::to_string(m->start()) + ":" + std::to_string(m->end());
}

// Text made of every code point from `lo` to `hi`, surrogates left out.
std::string all_code_points(char32_t lo = 0, char32_t hi = 0x10FFFF) {
  std::string s;
  for (char32_t c = lo; c <= hi; ++c) {
    // The surrogates U+D800 to U+DFFF have no valid UTF-8 form. Leaving them out makes U+D7FF and
    // U+E000 neighbours in the text, which the run comparison below has to allow for.
    if (c < 0xD800 || c > 0xDFFF) vp::utf8::append(s, c);
  }
  return s;
}

// Returns the message of a ValueError, or "compiled" if the pattern is accepted. Limits that raise
// other types are tested with EXPECT_THROW on the constructor instead.
std::string compile_error(std::string_view pattern, unsigned flags = vp::RE_NONE) {
  try {
    vp::Regex re(pattern, flags);
  } catch (const vp::ValueError& e) {
    return e.what();
  }
  return "compiled";
}

}  // namespace

// The expected spans are in code points, and the list must be complete: an extra or a missing
// match fails the case. The subject is a C string and so ends at the first null byte.
struct SpanCase {
  const char* pattern;
  unsigned flags;
  const char* subject;
  Spans expected;
};

TEST(RegexMatching, FindsWhatPythonFinds) {
  // In "x{}xxyyy" empty braces are literal, so x{} takes 0 to 3, and x{,2} means up to two and
  // takes 3 to 5. At 5 it then matches empty, and since a second empty match at the same place is
  // not allowed, y{,} takes 5 to 8. A last empty match follows at 8. In the first row U+00A0
  // counts as white space, so the value "claim" ends at 15.
  const std::vector<SpanCase> cases = {
      {R"(\b(?P<key>id|kind|ns|scope|predicate|subject|object):(?P<value>[^\s]+))", 0,
       "find kind:claim\u00a0x and ns:a.b", {{5, 15}, {22, 28}}},
      {R"((?<!\w)\d+(?:[.,]\d+)*(?!\w))", 0, "v2 costs 1,250.50 or \u0663\u0664 not x12 but 7",
       {{9, 17}, {21, 23}, {36, 37}}},
      {R"((?:[\r\n\]:,.!?;]+|\b(?:and|but|or|while|that)\b))", vp::RE_IGNORECASE,
       "Alice AND Bob, while \u00c9mile ORbits; andr\u00e9", {{6, 9}, {13, 14}, {15, 20}, {33, 34}}},
      // Word characters and boundaries of any script.
      {R"(\b\w+\b)", 0, "caf\u00e9 na\u00efve \u03a9\u03bc\u03ad\u03b3\u03b1 x_1 \u00bd \u0661\u0662",
       {{0, 4}, {5, 10}, {11, 16}, {17, 20}, {21, 22}, {23, 25}}},
      {R"(\b\u00e9)", 0, "a\u00e9 \u00e9", {{3, 4}}},
      {R"(\w+$)", 0, "one\ntwo\n", {{4, 7}}},
      {R"(\w+\Z)", 0, "one\ntwo\n", {}},
      {R"(\w+\Z)", 0, "one\ntwo", {{4, 7}}},
      {R"((?m)^\w+$)", 0, "one\ntwo\n", {{0, 3}, {4, 7}}},
      {R"((?m)^)", 0, "a\n", {{0, 0}, {2, 2}}},
      {R"((?m)$)", 0, "a\nb\n", {{1, 1}, {3, 3}, {4, 4}}},
      {R"($)", 0, "a\n", {{1, 1}, {2, 2}}},
      {R"(.)", 0, "a\nb", {{0, 1}, {2, 3}}},
      {R"((?s).)", 0, "a\nb", {{0, 1}, {1, 2}, {2, 3}}},
      {R"((?s:.)a.)", 0, "\na\n\nab", {{3, 6}}},
      // Python's whitespace: U+001C..U+001F and U+00A0 are in, U+200B is not.
      {R"(\s+)", 0, "a\x1c" "b\u00a0c\u200bd\u3000e", {{1, 2}, {3, 4}, {7, 8}}},
      {R"(\S+)", 0, "a\x1c" "b\u00a0c\u200bd\u3000e", {{0, 1}, {2, 3}, {4, 7}, {8, 9}}},
      {R"([^\W\d]+)", 0, "ab12cd_\u00e9\u0663", {{0, 2}, {4, 8}}},
      {R"([\W\d]+)", 0, "ab12cd_\u00e9\u0663-+", {{2, 4}, {8, 11}}},
      {R"([\w.-]+)", 0, "a.b-c d", {{0, 5}, {6, 7}}},
      {R"(\d{1,2}/\d{1,2}/\d{4})", 0, "12/05/2024 and \u0661\u0662/\u0660\u0665/\u0662\u0660\u0662\u0664",
       {{0, 10}, {15, 25}}},
      // Bracketed ranges stay ASCII.
      {R"([A-Za-z0-9][A-Za-z0-9'-]*)", 0, "don't-stop \u00fcnder x9", {{0, 10}, {12, 16}, {17, 19}}},
      {R"((?a)\w+)", 0, "caf\u00e9 ok", {{0, 3}, {5, 7}}},
      {R"(\w+)", vp::RE_ASCII, "caf\u00e9 ok", {{0, 3}, {5, 7}}},
      {R"((?a)\b\w+\b)", 0, "caf\u00e9 ok", {{0, 3}, {5, 7}}},
      {R"((?<=\u00df)\w)", 0, "\u00dfa \u00dfb", {{1, 2}, {4, 5}}},
      {R"([[:alpha:]])", 0, "[:a", {}},
      {R"(x{}|x{,2}|y{,})", 0, "x{}xxyyy", {{0, 3}, {3, 5}, {5, 5}, {5, 8}, {8, 8}}},
      // Empty matches, Python 3.7+ rules.
      {R"(x*)", 0, "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}},
      {R"(|a)", 0, "aa", {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}}},
      {R"(\b)", 0, "a b", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {R"(\B)", 0, "ab c", {{1, 1}}},
      {R"(\B)", 0, "", {}},
      {R"((?a)\B)", 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    vp::Regex re(c.pattern, c.flags);
    EXPECT_EQ(spans(re, c.subject), c.expected);
  }
}

TEST(RegexMatching, NamedGroupsAndGroupAccess) {
  vp::Regex re(R"(\b(?P<key>id|kind|ns):(?P<value>[^\s]+)|(?P<other>@\w+))");
  ASSERT_EQ(re.group_count(), 3u);
  auto m = re.search("find kind:claim now");
  // The checks below use m, so the test has to stop here if nothing was found.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("key"), "kind");
  EXPECT_EQ(m->group("value"), "claim");
  EXPECT_EQ(m->group(0), "kind:claim");
  // An unmatched group gives nullopt, which is not the same as a group that matched the empty
  // text. group_or_empty gives up that distinction.
  EXPECT_EQ(m->group("other"), std::nullopt);
  EXPECT_EQ(m->group_or_empty("other"), "");
  EXPECT_EQ(m->span(2), std::make_pair(10LL, 15LL));
  // Offsets of an unmatched group are -1, but an unknown name is an error in start and group
  // alike. group_index is the one call here that answers -1 for an unknown name.
  EXPECT_EQ(m->start("other"), -1);
  EXPECT_EQ(m->end(3), -1);
  EXPECT_EQ(m->group_index("value"), 2);
  EXPECT_EQ(m->group_index("nope"), -1);
  EXPECT_EQ(m->groups(), (std::vector<std::optional<std::string>>{"kind", "claim", std::nullopt}));
  // The pattern has three groups, so 3 is the last valid number.
  EXPECT_THROW(m->group(4), vp::IndexError);
  EXPECT_THROW(m->group("nope"), vp::IndexError);
  EXPECT_THROW(m->start("nope"), vp::IndexError);

  // Backreferences by name and number; names may be non-ASCII identifiers.
  vp::Regex twice("(?P<\u00e9t\u00e9>\\w)(?P=\u00e9t\u00e9)\\1");
  // The group takes one character and both references must repeat it, so three equal characters
  // are needed: "bbb" at 1 to 4.
  EXPECT_EQ(span_of(twice.search("abbbc")), "1:4");
  auto m2 = twice.search("xzzz");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->group("\u00e9t\u00e9"), "z");

  vp::Regex opt(R"((?P<first>\w+) (?P<last>\w+)?)");
  auto m3 = opt.match("Ada ");
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->groups(), (std::vector<std::optional<std::string>>{"Ada", std::nullopt}));
  // Unmatched groups expand to nothing. \g<last> and \2 are the same empty group, which leaves
  // "|", "Ada", "|" and "Ada".
  EXPECT_EQ(m3->expand(R"(\g<last>|\g<first>|\2\1)"), "|Ada|Ada");

  // Conditionals and a group that keeps its value from an earlier iteration.
  vp::Regex cond(R"((<)?\w+(?(1)>|$))");
  // The conditional asks for ">" if the opening "<" was matched, and for the end of the text
  // otherwise. "<a" fails both ways: with "<" taken the ">" is missing, and without it \w+ cannot
  // match "<".
  EXPECT_EQ(span_of(cond.fullmatch("<a>")), "0:3");
  EXPECT_EQ(span_of(cond.fullmatch("<a")), "none");
  auto rep = vp::Regex(R"(((a)|b)+)").match("ab");
  ASSERT_TRUE(rep);
  // The outer group holds its last round, "b". The inner one took no part in that round and keeps
  // the "a" from the first.
  EXPECT_EQ(rep->groups(), (std::vector<std::optional<std::string>>{"b", "a"}));

  // Groups of an abandoned attempt (an earlier start, another alternative)
  // must not show up in the match that is found.
  auto left = vp::Regex(R"(k.|(.)*+bx)").search("xxk-b-z A-");
  ASSERT_TRUE(left);
  // At offsets 0 and 1 the second alternative runs (.)*+ to the end of the text, sets group 1 and
  // then fails on "bx". The match "k-" at 2 comes from the first alternative and must not carry
  // that group over.
  EXPECT_EQ(left->span(), std::make_pair(2LL, 4LL));
  EXPECT_EQ(left->start(1), -1);
  std::vector<long long> g2;
  // At offset 6 the second alternative matches empty. The search for a longer match there enters
  // the third one: \s takes U+001C, group 2 takes "z" and the next U+001C, and then \xe9 fails.
  // The next match, empty at 7, must show group 2 as unset again. There are nine matches in all:
  // eight empty ones and the pair at 2 to 4.
  for (const auto& m : vp::Regex(R"((?s)x|(\s\xe9{1,3}+)*+|K*\s([^ab]\D)*+\xe9)", vp::RE_IGNORECASE)
                           .finditer("-\u0130\n\u00e9yz\x1c" "z\x1c")) {
    g2.push_back(m.start(2));
  }
  EXPECT_EQ(g2, std::vector<long long>(9, -1));
}

TEST(RegexMatching, UnicodeClassesEqualPythonsCharacterPredicates) {
  // One pass over every code point: the runs found by \w, \d and \s must be
  // exactly the runs of str.isalnum() or '_', str.isdecimal() and str.isspace().
  const std::string all = all_code_points();
  struct Probe {
    const char* pattern;
    bool (*pred)(char32_t);
  } probes[] = {
      {R"(\w+)", [](char32_t c) { return c == '_' || vp::cp_isalnum(c); }},
      {R"(\d+)", [](char32_t c) { return vp::cp_isdecimal(c); }},
      {R"(\s+)", [](char32_t c) { return vp::is_space(c); }},
      {R"(\W+)", [](char32_t c) { return !(c == '_' || vp::cp_isalnum(c)); }},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.pattern);
    std::vector<std::pair<char32_t, char32_t>> want, got;
    bool in = false;
    // The loop goes one past the last code point, and the range test on that value keeps it away
    // from the predicate.
    for (char32_t c = 0; c <= 0x110000; ++c) {
      // Skipped without ending the current run, because the text has no surrogates either. A run
      // that holds on both sides of the gap is one match in the text and must be one range here.
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const bool on = c <= 0x10FFFF && p.pred(c);
      // A run opens at the first code point that fits, and the next line moves its end forward as
      // long as the predicate holds.
      if (on && !in) want.push_back({c, c});
      if (on) want.back().second = c;
      in = on;
    }
    for (const auto& m : vp::Regex(p.pattern).finditer(all)) {
      // The first and last code points of a match are enough to compare it with a range, since the
      // text is in ascending order.
      const std::u32string run = vp::utf8::decode(*m.group());
      got.push_back({run.front(), run.back()});
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(vp::Regex(R"(\d)").match("\u0663"));       // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(vp::Regex(R"(\d)").match("\u00b2"));      // superscript two: a digit, not decimal
  EXPECT_TRUE(vp::Regex(R"(\w)").match("\u00b2"));
  EXPECT_TRUE(vp::Regex(R"(\w)").match("\U00031350"));   // CJK extension H (Unicode 15)
  EXPECT_FALSE(vp::Regex(R"(\w)").match("\u0345"));      // a combining mark
}

TEST(RegexIgnoreCase, LetterRangesAcceptExactlyPythonsExtraLetters) {
  const std::string all = all_code_points();
  for (const char* pattern : {"(?i)[a-z]", "(?i)[A-Z]", "[a-zA-Z]"}) {
    SCOPED_TRACE(pattern);
    std::set<char32_t> beyond_ascii;
    std::size_t ascii = 0;
    for (const auto& m : vp::Regex(pattern).finditer(all)) {
      // The patterns match a single letter, so a match decodes to one code point.
      const char32_t c = vp::utf8::decode(*m.group())[0];
      if (c < 0x80) {
        ++ascii;
      } else {
        beyond_ascii.insert(c);
      }
    }
    // 26 small and 26 capital letters. The first two patterns name one case and reach the other
    // through the flag; the third lists both.
    EXPECT_EQ(ascii, 52u);
    // The second character tells the "(?i)" patterns from the plain class.
    if (pattern[1] == '?') {
      // U+0130 and U+0131 go with i, U+017F with s and the Kelvin sign U+212A with k. The plain
      // class, which has no flag, must accept none of them.
      EXPECT_EQ(beyond_ascii, (std::set<char32_t>{0x130, 0x131, 0x17F, 0x212A}));
    } else {
      EXPECT_TRUE(beyond_ascii.empty());
    }
  }
}

TEST(RegexIgnoreCase, LiteralsClassesAndFlags) {
  const std::vector<SpanCase> cases = {
      {"(?i)stra\u00dfe", 0, "STRASSE Stra\u00dfe STRA\u1e9eE", {{8, 14}, {15, 21}}},
      {"(?i)\u03c3+", 0, "\u03a3\u03c3\u03c2X", {{0, 3}}},
      {"(?i)[k]", 0, "kK\u212a", {{0, 1}, {1, 2}, {2, 3}}},
      {R"((?i)\u212a)", 0, "kK\u212a", {{0, 1}, {1, 2}, {2, 3}}},
      {"(?i)[^k]", 0, "kK\u212ax", {{3, 4}}},
      {"(?i)i", 0, "iI\u0130\u0131", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {"(?i)\u00b5", 0, "\u00b5\u03bc\u039c", {{0, 1}, {1, 2}, {2, 3}}},
      {"(?i)\ufb05", 0, "\ufb05\ufb06", {{0, 1}, {1, 2}}},
      {"(?i)ss", 0, "\u00df", {}},
      {"(?i)\u00e9", 0, "\u00c9", {{0, 1}}},
      // ASCII with IGNORECASE folds ASCII letters only.
      {"(?ai)k", 0, "kK\u212a", {{0, 1}, {1, 2}}},
      {"(?ai)[a-z]", 0, "\u212aQ", {{1, 2}}},
      {"(?ai)\u00e9", 0, "\u00c9", {}},
      {"k", vp::RE_IGNORECASE | vp::RE_ASCII, "K\u212a", {{0, 1}}},
      // Scoped flags.
      {"(?i:a)b", 0, "AB Ab", {{3, 5}}},
      {"(?-i:a)b", vp::RE_IGNORECASE, "AB aB", {{3, 5}}},
      {R"((?i)(a)\1)", 0, "aA Aa ab", {{0, 2}, {3, 5}}},
      // Python's uncased \w, \d, \s stay as they are under IGNORECASE.
      {R"((?i)[\W])", 0, "\u0345\u03b9", {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(spans(vp::Regex(c.pattern, c.flags), c.subject), c.expected);
  }
  EXPECT_EQ(vp::Regex("(?i)STRASSE|stra\u00dfe").sub("#", "Stra\u00dfe STRASSE strasse"), "# # #");
  // The scoped u flag brings Unicode matching back inside a pattern that is ASCII as a whole.
  EXPECT_TRUE(vp::Regex(R"((?a)(?u:\w))").match("\u00e9"));
}

TEST(RegexSyntax, VerboseAndInlineFlags) {
  // full says whether the pattern must match the whole subject. Some rows expect failure because
  // nothing is given back: (?>a|ab) settles on "a", so the "c" meets a "b", and x{2,}+ takes all
  // three x and leaves none for the last one. In "x{1, 2}" the space makes the braces literal, and
  // VERBOSE then drops the space, so the pattern matches the text "x{1,2}".
  struct Case {
    const char* pattern;
    unsigned flags;
    const char* subject;
    bool full;
  } cases[] = {
      {R"((?x) a \  b  # comment
          c)", 0, "a bc", true},
      {"a b # comment\n c", vp::RE_VERBOSE, "abc", true},
      {R"((?x)a {2})", 0, "aa", true},
      {R"((?x)a{ 2})", 0, "a{2}", true},  // not a repeat: the brace is literal
      {R"((?x)[ #])", 0, " ", true},      // white space and '#' are literal in a class
      {R"((?x)a\ b)", 0, "a b", true},
      {R"((?x)a b|c d)", 0, "cd", true},  // the global flag reaches every alternative
      {R"((?x)a b|c d)", 0, "c d", false},
      {R"((?x: a  b )c)", 0, "abc", true},
      {R"(a(?x: a  b )c d)", 0, "aabc d", true},
      {R"((?-x:a b))", vp::RE_VERBOSE, "a b", true},
      {R"((?i)(?m)a$)", 0, "A", true},
      {R"((?x)x{1, 2})", 0, "x{1,2}", true},
      {R"((?#note)a(?#more)*)", 0, "aaa", true},
      {R"((?>a|ab)c)", 0, "abc", false},
      {R"(x{2,}+x)", 0, "xxx", false},
      {R"(x{2}?)", 0, "xx", true},
      {R"(\N{LATIN SMALL LETTER A}\N{latin small letter b}\N{CJK UNIFIED IDEOGRAPH-4E00})", 0, "ab\u4e00", true},
      {R"(\x41\u00e9\U0001F600\101\0)", 0, "A\u00e9\U0001F600A" "\0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string subject = c.subject;
    // The subject comes from a C string, which loses a null byte at its end. It is added again for
    // the pattern that contains \0.
    if (std::string_view(c.pattern).find("\\0") != std::string_view::npos) subject.push_back('\0');
    EXPECT_EQ(vp::Regex(c.pattern, c.flags).fullmatch(subject).has_value(), c.full);
  }
  // The nesting limit lies somewhere above 300 groups and must stop 1000 with an exception before
  // the stack runs out.
  EXPECT_EQ(compile_error(std::string(300, '(') + std::string(300, ')')), "compiled");
  EXPECT_THROW(vp::Regex(std::string(1000, '(') + std::string(1000, ')')), vp::RuntimeError);
}

TEST(RegexIteration, SubSplitAndFindallFollowPythonsEmptyMatchRules) {
  // The matches are empty at 0 and 1, "x" at 2 to 3, then empty at 3 and 4. An empty match may
  // follow directly on a non-empty one, which gives the two dashes before "d".
  EXPECT_EQ(vp::Regex("x*").sub("-", "abxd"), "-a-b--d-");
  EXPECT_EQ(vp::Regex("").sub("-", "ab"), "-a-b-");
  EXPECT_EQ(vp::Regex("").sub("-", ""), "-");
  // subn also returns how many replacements were made; the limit of 2 leaves the last "a" alone.
  EXPECT_EQ(vp::Regex("a").subn("b", "aaa", 2), std::make_pair(std::string("bba"), 2LL));
  // A negative count means no replacement at all. A count of 0 means no limit, as the call with a
  // function in the next test shows.
  EXPECT_EQ(vp::Regex("a").sub("b", "aaa", -1), "aaa");

  using Parts = std::vector<std::optional<std::string>>;
  EXPECT_EQ(vp::Regex(R"(\b)").split("a b"), (Parts{"", "a", " ", "b", ""}));
  // The text of a group is put between the pieces. The group is empty here, so each of the four
  // boundaries adds an extra "".
  EXPECT_EQ(vp::Regex(R"((\b))").split("a b"), (Parts{"", "", "a", "", " ", "", "b", "", ""}));
  EXPECT_EQ(vp::Regex("x*").split("axbc"), (Parts{"", "a", "", "b", "c", ""}));
  // At "b" the group took no part, and its place is filled with nullopt rather than left out.
  EXPECT_EQ(vp::Regex("(a)|b").split("xaybz"), (Parts{"x", "a", "y", std::nullopt, "z"}));
  EXPECT_EQ(vp::Regex("a").split("xaya", 1), (Parts{"x", "ya"}));
  EXPECT_EQ(vp::Regex("").split("ab"), (Parts{"", "a", "b", ""}));
  EXPECT_EQ(vp::Regex("x*").split(""), (Parts{"", ""}));
  // As with sub, a negative limit means no split.
  EXPECT_EQ(vp::Regex("a").split("aaa", -1), (Parts{"aaa"}));
  EXPECT_EQ(vp::Regex(R"((?<=[.!?;])\s+|\s+(?:although|but)\s+)", vp::RE_IGNORECASE).split("One. Two! Three but four"),
            (Parts{"One.", "Two!", "Three", "four"}));

  using Strs = std::vector<std::string>;
  EXPECT_EQ(vp::Regex("|a").findall("aa"), (Strs{"", "a", "", "a", ""}));
  EXPECT_EQ(vp::Regex("a|").findall("aab"), (Strs{"a", "a", "", ""}));
  // With one group findall returns the text of the group instead of the whole match. It is empty
  // for "x", where the group did not match.
  EXPECT_EQ(vp::Regex(R"((\d)\w|x)").findall("1a x 2b"), (Strs{"1", "", "2"}));
  // Python returns tuples for two or more groups. The flat list of strings has no room for them,
  // so the call is refused.
  EXPECT_THROW(vp::Regex(R"((a)(b))").findall("ab"), vp::ValueError);
}

TEST(RegexIteration, ReplacementTemplates) {
  EXPECT_EQ(vp::Regex("(a)").sub(R"(\g<1>\n\\)", "a"), "a\n\\");
  EXPECT_EQ(vp::Regex(R"((?P<w>\w+))").sub(R"(<\g<w>>)", "hi there"), "<hi> <there>");
  EXPECT_EQ(vp::Regex("(a)|b").sub(R"([\1])", "ab"), "[a][]");  // an unmatched group is empty
  EXPECT_EQ(vp::Regex("(a)").sub(R"(\-\.)", "a"), R"(\-\.)");     // other escapes stay as written
  // \0 starts an octal escape and stands for the null character, not for the whole match. The
  // whole match is \g<0>, as on the next line, where \101 is octal for 65, the letter A.
  EXPECT_EQ(vp::Regex("a").sub(R"(\0)", "a"), std::string(1, '\0'));
  EXPECT_EQ(vp::Regex("a").sub(R"(\101\g<0>)", "a"), "Aa");
  EXPECT_EQ(vp::Regex("(a)").sub(R"(\g<01>)", "a"), "a");
  EXPECT_EQ(vp::Regex(R"(\d+)").sub([](const vp::Match& m) { return std::to_string(2 * std::stoi(*m.group())); },
                                    "a1b22c", 0),
            "a2b44c");
  EXPECT_EQ(vp::Regex(R"(\d)").sub([](const vp::Match& m) { return "<" + std::to_string(m.start()) + ">"; },
                                   "\u00e91\u00e92", 1),
            "\u00e9<1>\u00e92");
  auto m = vp::Regex("(a)(b)?").match("a");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->expand(R"(\2|\1)"), "|a");

  // Positions count characters of the template from 0, not of the pattern. In the first row \g<1>
  // takes 0 to 4 and \n takes 5 and 6, so \q stands at 7. For a bad name or number inside the
  // brackets the position is that of its first character. \400 is octal for 256, one more than a
  // single byte can hold.
  struct Bad {
    const char* pattern;
    const char* repl;
    const char* message;
  } bad[] = {
      {"(a)", R"(\g<1>\n\q)", R"(bad escape \q at position 7)"},
      {"(a)", R"(\2)", "invalid group reference 2 at position 1"},
      {"a", R"(\g<2>)", "invalid group reference 2 at position 3"},
      {"(a)", R"(\x41)", R"(bad escape \x at position 0)"},
      {"(a)", "\\", "bad escape (end of pattern) at position 0"},
      {"(a)", R"(\g<>)", "missing group name at position 3"},
      {"(a)", R"(\g<1)", "missing >, unterminated name at position 3"},
      {"(a)", R"(\ga)", "missing < at position 2"},
      {"(a)", R"(\g<1a>)", "bad character in group name '1a' at position 3"},
      {"(a)", R"(\400)", R"(octal escape value \400 outside of range 0-0o377 at position 0)"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.repl);
    try {
      vp::Regex(b.pattern).sub(b.repl, "a");
      ADD_FAILURE() << "no error";
    } catch (const vp::ValueError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  // An unknown name raises IndexError instead of ValueError, so it cannot be a row of the table
  // above.
  try {
    vp::Regex("(a)").sub(R"(\g<x>)", "a");
    ADD_FAILURE() << "no error";
  } catch (const vp::IndexError& e) {
    EXPECT_STREQ(e.what(), "unknown group name 'x'");
  }
}

TEST(RegexOffsets, CodePointsInNonAsciiSubjects) {
  EXPECT_EQ(span_of(vp::Regex("b").search("\u00e9b")), "1:2");
  vp::Regex word(R"(\w+)");
  auto ms = word.finditer("\u00f1and\u00fa \u00fcber");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[1].span(), std::make_pair(6LL, 10LL));
  // The first word has three ASCII letters and two letters of two bytes, 7 bytes in all. With the
  // space the second word starts at byte 8 but at code point 6, and its 5 bytes end at 13.
  EXPECT_EQ(ms[1].byte_start(), 8u);
  EXPECT_EQ(ms[1].byte_end(), 13u);
  EXPECT_EQ(*ms[1].group(), "\u00fcber");
  EXPECT_EQ(span_of(vp::Regex("\U0001F600+").search("a\U0001F600\U0001F600b")), "1:3");

  // A long subject: offsets stay exact to the end.
  std::string big;
  // One round is 4 code points but 5 bytes, with the "a" at code point 2 and byte 3. The last of
  // the 200000 rounds therefore starts at 4 * 199999 and 5 * 199999. A drift between the two
  // counts would show up in the last match.
  for (int i = 0; i < 200000; ++i) big += "\u00e9 a ";
  auto all = vp::Regex(R"(\ba\b)").finditer(big);
  ASSERT_EQ(all.size(), 200000u);
  EXPECT_EQ(all.back().start(), 4LL * 199999 + 2);
  EXPECT_EQ(all.back().byte_start(), 5u * 199999 + 3);
  EXPECT_EQ(vp::Regex("(a) $").search(big)->start(1), 4LL * 199999 + 2);
}

TEST(RegexOffsets, PosAndEndpos) {
  // pos and endpos count code points, and an endpos of -1 stands for the end of the subject.
  // Values out of range are pulled in: -5 becomes 0, and 5 becomes 3 for "abc", where the empty
  // pattern then matches at 3:3. A pos beyond endpos finds nothing. With endpos the subject ends
  // there, which is why a(?=b) fails on "ab" cut after 1.
  struct Case {
    const char* pattern;
    int op;  // 0 search, 1 match, 2 fullmatch
    const char* subject;
    long long pos, endpos;
    const char* expected;
  } cases[] = {
      {"a$", 0, "ab", 0, 1, "0:1"},           // endpos cuts the subject, so $ holds there
      {R"(a\Z)", 0, "ab", 0, 1, "0:1"},
      {"a(?=b)", 0, "ab", 0, 1, "none"},
      {"^a", 1, "ba", 1, -1, "none"},         // ^ and \A mean the real start
      {R"(\Aa)", 1, "ba", 1, -1, "none"},
      {"(?<=b)a", 1, "ba", 1, -1, "1:2"},     // lookbehind sees before pos
      {R"(\ba)", 1, "ba", 1, -1, "none"},
      {R"(\b)", 0, "ab", 1, 1, "1:1"},
      {R"(\B)", 0, "ab", 0, 0, "none"},
      {"", 0, "abc", 2, 1, "none"},
      {"", 1, "abc", 5, -1, "3:3"},
      {"a", 0, "abc", -5, -1, "0:1"},
      {"\u00df", 0, "a\u00dfc\u00df", 2, -1, "3:4"},
      {"\u00e9+", 2, "a\u00e9\u00e9", 1, -1, "1:3"},
      {"\u00e9", 2, "a\u00e9\u00e9", 1, 2, "1:2"},
      {"a|ab", 2, "ab", 0, -1, "0:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    vp::Regex re(c.pattern);
    // The fullmatch row for "a|ab" must reach the second alternative: "a" matches first but leaves
    // the "b" over.
    auto m = c.op == 0 ? re.search(c.subject, c.pos, c.endpos)
             : c.op == 1 ? re.match(c.subject, c.pos, c.endpos)
                         : re.fullmatch(c.subject, c.pos, c.endpos);
    EXPECT_EQ(span_of(m), c.expected);
  }
  EXPECT_EQ(spans(vp::Regex(R"((?<=\u00e9)\w)"), "\u00e9a \u00e9b"), (Spans{{1, 2}, {4, 5}}));
  // The window from 2 to 4 holds "b" and "c"; the offsets found still count from the start of the
  // subject.
  auto within = vp::Regex(R"(\w)").finditer("\u00e9abc\u00e9", 2, 4);
  ASSERT_EQ(within.size(), 2u);
  EXPECT_EQ(within[0].span(), std::make_pair(2LL, 3LL));
}

TEST(RegexSubjects, SurrogatesAndMalformedBytesKeepOffsets) {
  // The literal is split because "b" is a hex digit and would become part of the escape \x80. The
  // three bytes are the encoded surrogate and count as one code point, so "b" is at 2.
  const std::string surrogate = "a\xED\xA0\x80" "b";  // 'a\ud800b'
  EXPECT_EQ(span_of(vp::Regex("b").search(surrogate)), "2:3");
  EXPECT_EQ(vp::Regex(".").findall(surrogate), (std::vector<std::string>{"a", "\xED\xA0\x80", "b"}));
  EXPECT_EQ(vp::Regex(R"(\W)").sub("-", surrogate), "a-b");
  const std::string malformed = "a\xFF\xC3" "b\u00e9";
  EXPECT_EQ(span_of(vp::Regex("b").search(malformed)), "3:4");
  EXPECT_EQ(span_of(vp::Regex("\u00e9").search(malformed)), "4:5");
}

TEST(RegexErrors, PatternErrorsReadAsPythons) {
  struct Case {
    const char* pattern;
    const char* message;
  } cases[] = {
      {R"(\q)", R"(bad escape \q at position 0)"},
      {"a\n\\q", R"(bad escape \q at position 2 (line 2, column 1))"},
      {"a\\", "bad escape (end of pattern) at position 1"},
      {"(a", "missing ), unterminated subpattern at position 0"},
      {"a)", "unbalanced parenthesis at position 1"},
      {"[a", "unterminated character set at position 0"},
      {"[]", "unterminated character set at position 0"},
      {"[z-a]", "bad character range z-a at position 1"},
      {R"([\d-z])", R"(bad character range \d-z at position 1)"},
      {R"([\8])", R"(bad escape \8 at position 1)"},
      {"*a", "nothing to repeat at position 0"},
      {"^*", "nothing to repeat at position 1"},
      {"a**", "multiple repeat at position 2"},
      {"a{3}{2}", "multiple repeat at position 4"},
      {"x{2,1}", "min repeat greater than max repeat at position 2"},
      {"(?<=a|bc)d", "look-behind requires fixed-width pattern"},
      {"(?<=a*)b", "look-behind requires fixed-width pattern"},
      {R"((?<=(a)\1))", "cannot refer to group defined in the same lookbehind subpattern at position 9"},
      {"(?P<a>a)(?P<a>b)", "redefinition of group name 'a' as group 2; was group 1 at position 12"},
      {"(?P<1a>a)", "bad character in group name '1a' at position 4"},
      {"(?P=a)", "unknown group name 'a' at position 4"},
      {R"((a)\2)", "invalid group reference 2 at position 4"},
      {R"((a\1))", "cannot refer to an open group at position 2"},
      {"(?(2)a)(b)", "invalid group reference 2 at position 3"},
      {"(?(1)a|b|c)", "conditional backref with more than two branches at position 8"},
      {"a(?i)b", "global flags not at the start of the expression at position 1"},
      {"(?-a:a)", "bad inline flags: cannot turn off flags 'a', 'u' and 'L' at position 4"},
      {"(?L)a", "bad inline flags: cannot use 'L' flag with a str pattern at position 3"},
      {"(?i-i:a)", "bad inline flags: flag turned on and off at position 5"},
      {"(?<name>a)", "unknown extension ?<n at position 1"},
      {"(?z)", "unknown extension ?z at position 1"},
      {"(?#abc", "missing ), unterminated comment at position 0"},
      {R"(\x4)", R"(incomplete escape \x4 at position 0)"},
      {R"(\u12)", R"(incomplete escape \u12 at position 0)"},
      {R"(\U00110000)", R"(bad escape \U00110000 at position 0)"},
      {R"(\400)", R"(octal escape value \400 outside of range 0-0o377 at position 0)"},
      {R"(\N{NOPE})", "undefined character name 'NOPE' at position 0"},
      {R"(\N)", "missing { at position 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(compile_error(c.pattern), c.message);
  }
  // The clash is between the inline flag and the flag argument, so there is no position in the
  // pattern to report.
  EXPECT_EQ(compile_error("(?u)a", vp::RE_ASCII), "ASCII and UNICODE flags are incompatible");
  // The count is 2^32, too large for a 32-bit number. It is reported as an overflow, not as a bad
  // pattern.
  EXPECT_THROW(vp::Regex("a{4294967296}"), vp::OverflowError);
  // Accepted as Python accepts them.
  for (const char* ok : {"x{}", "(?=a)*", "[]a]", "(a)(?<=\\1)", "(?<=a{2})b", "(?(1)a)(b)(c)"}) {
    EXPECT_EQ(compile_error(ok), "compiled") << ok;
  }
}

TEST(RegexLimits, RunawayBacktrackingRaisesInsteadOfHanging) {
  // A row of x can be divided between the two x+ and the outer repeat in a number of ways that
  // grows exponentially with its length, and at each of them the "z" stops the match.
  vp::Regex re("(x+x+)+y");
  // The "y" after the "z" matters: the letter the pattern needs does occur in the subject, so its
  // absence cannot be used to reject the text early.
  const std::string subject = std::string(30, 'x') + "zy";
  try {
    re.search(subject);
    ADD_FAILURE() << "no error";
  } catch (const vp::RuntimeError& e) {
    // Only one word of the message is checked, so the rest of the wording may change.
    EXPECT_NE(std::string(e.what()).find("backtracking"), std::string::npos);
  }
  // The same regex still works on input it can handle.
  EXPECT_EQ(span_of(re.search("xxy")), "0:3");
}

TEST(RegexThreads, OneCompiledRegexServesManyThreads) {
  const vp::Regex re(R"((?i)\b(?P<w>stra\u00dfe|\w+)\b)");
  const std::string text = "Stra\u00dfe und STRASSE, caf\u00e9 \u212aelvin";
  // Worked out before the threads start and with finditer alone, so the first match and fullmatch
  // calls happen inside the threads.
  const Spans expected = spans(re, text);
  // Eight threads may add to this at once, so it is atomic. The threads count failures and the one
  // assertion runs in the main thread after they have ended.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The lambda holds references to the locals of the test. That works because the threads are
    // joined before the test returns.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (spans(re, text) != expected) ++failures;
        auto m = re.match(text);  // the anchored variants are built on first use, concurrently
        // m is tested first, so group is not called on an empty result.
        if (!m || m->group("w") != "Stra\u00dfe") ++failures;
        // The subject starts with the Kelvin sign, which is a letter, so \w+ covers the whole
        // word.
        if (!re.fullmatch("\u212aelvin")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RegexEscape, EscapesOnlySpecialCharacters) {
  EXPECT_EQ(vp::regex_escape("a-b.c d_e\u00e9/#&~"), R"(a\-b\.c\ d_e)" "\u00e9" R"(/\#\&\~)");
  const std::string tricky = "(a+b)*[c]{2}?^$|\\.\t\n#&~- \u00e9";
  EXPECT_TRUE(vp::Regex(vp::regex_escape(tricky)).fullmatch(tricky));
  // VERBOSE drops unescaped white space and treats # as the start of a comment. The blanks, the
  // tab, the newline and the # must therefore be escaped for the text to match itself here.
  EXPECT_TRUE(vp::Regex(vp::regex_escape(tricky), vp::RE_VERBOSE).fullmatch(tricky));
}
