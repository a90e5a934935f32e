// The count projection under its first policy: records and ids, the text
// primitives, evidence states, building and the VESK-COUNT/1 text.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/cpp/answer_context/count_fixture.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"

namespace {

namespace ec = vesk::event_count_context;
using ec::TermSet;
using count_fixture::kQuestion;

// Pins the exact output of the count projection, from small text helpers up to whole rendered
// blocks. Later tests rest on what earlier ones establish: a record is split into speaker, date
// and body, its words are reduced to stemmed terms, its clauses are read into one state, and
// building turns these into scored, grouped and sorted rows that render prints. Many expectations
// are literal hashes, states or full lines, so a changed stem, stop word or weight can surface
// several tests away from its cause. The tests share only constants and the fixture's question and
// records, so they can run in any order.
TEST(CountRecords, DefaultsAndProjectionIds) {
  const ec::CountEvidence e{"r", "t"};
  EXPECT_EQ(e.score, 0.0);
  EXPECT_EQ(e.created_at, "");
  EXPECT_EQ(e.original_rank, 0);
  // The initializer stops after the rank score, so the eligibility fields and the ordinal checked
  // below must come from the struct's own defaults. Inserting a field before them would shift
  // these positional values.
  const ec::RankedCountEvidence row{e, "observed", "", "", 0, "g", 1.0};
  EXPECT_FALSE(row.eligible);
  EXPECT_EQ(row.eligibility_reason, "unclassified");
  EXPECT_EQ(row.ordinal, 0);

  ec::CountContextProjection p{"event-count/distinct/1", "q", {}};
  EXPECT_EQ(p.projection_id(), "vesk-count:bb00a46b33cb4727caf1");  // SHA-256 of policy US "q"
  p.ranked.push_back(row);
  p.ranked.back().evidence.record_id = "r";
  EXPECT_EQ(p.projection_id(), "vesk-count:18376c0bf7f8697e820a");  // ... US "r"
  // The id depends on which records were chosen and in what order, not on how they were judged.
  // State, score and group can all change here and the id stays the same, while swapping "r" and
  // "s" below must change it.
  ec::CountContextProjection same = p;
  same.ranked[0].state = "negated";
  same.ranked[0].rank_score = -3;
  same.ranked[0].group_id = "other";
  EXPECT_EQ(same.projection_id(), p.projection_id());
  p.ranked.push_back(row);
  p.ranked.back().evidence.record_id = "s";
  ec::CountContextProjection swapped = p;
  std::swap(swapped.ranked[0], swapped.ranked[1]);
  EXPECT_NE(swapped.projection_id(), p.projection_id());
}

TEST(CountRecords, CountQuestions) {
  // Matching ignores case and needs no question mark. A tab may follow "many".
  for (const char* q : {"How many times did Ann go?", "how MANY pets", "How many\ttimes", "the number of trips"}) {
    EXPECT_TRUE(ec::is_count_question(std::string(q))) << q;
  }
  // Near misses: "howmany" lacks the gap between the words, and two spaces in "how  many" are one
  // too many, so the text is not collapsed before it is matched.
  for (const char* q : {"How much did it cost?", "howmany pets", "how  many pets", "the numberof trips", ""}) {
    EXPECT_FALSE(ec::is_count_question(std::string(q))) << q;
  }
  EXPECT_FALSE(ec::is_count_question(std::nullopt));
}

TEST(CountText, OneLineAndStems) {
  EXPECT_EQ(ec::_one_line(""), "");
  // The literal is split before "e " because a hex escape takes every hex digit that follows;
  // written together, \x1fe would be one escape. The unit separator counts as whitespace here,
  // just like the tab and the newlines.
  EXPECT_EQ(ec::_one_line(" a\tb\n\n c  d\x1f" "e "), "a b c d e");
  // In these cases a suffix goes only if at least three letters remain: "having" gives "hav", but
  // "going" and "used" would leave two and stay whole. One suffix is removed per word, so
  // "paintings" stops at "painting", and doubled letters are not repaired ("runn"). Irregular
  // forms such as "bought" are mapped to their verb instead. Stems need not be words; they only
  // have to agree between question and record.
  const std::vector<std::pair<std::string, std::string>> stems = {
      {"running", "runn"}, {"hiking", "hik"},   {"going", "going"}, {"doing", "doing"},
      {"having", "hav"},   {"visited", "visit"}, {"used", "used"},   {"games", "gam"},
      {"boxes", "box"},    {"cats", "cat"},      {"bus", "bus"},     {"paintings", "painting"},
      {"bought", "buy"},   {"owned", "own"},     {"tries", "tri"},   {"class", "clas"}};
  for (const auto& [word, stem] : stems) EXPECT_EQ(ec::_stem(word), stem) << word;
}

TEST(CountText, SplitMemory) {
  struct Case {
    std::string text, speaker, date, body;
  };
  // Only a leading bracket is read, and only once: in "[Ann 2023-05-01] [Bob 2023-05-02] hi" the
  // second bracket stays in the body. If no speaker can be read, as with a date alone, a digit in
  // the name or a single word without a date, the bracket is not removed and the whole text is the
  // body. The body is also folded to one line.
  const std::vector<Case> cases = {
      {"[Ann 2023-05-01] Went hiking.", "Ann", "2023-05-01", "Went hiking."},
      {"Went hiking.", "", "", "Went hiking."},
      {"[Ann 5 May 2023] hi", "Ann", "5 May 2023", "hi"},
      {"[ Ann 2023-05-01 ]  hi", "Ann", "2023-05-01", "hi"},
      {"[Ann 2023-05-01]", "Ann", "2023-05-01", ""},
      // A bracket without a digit holds no date: a speaker of several words.
      {"[Ann Lee] hi", "Ann Lee", "", "hi"},
      {"[Ann Lee ] hi", "Ann Lee", "", "hi"},
      {"[Ann 2023-05-01 10:00] hi", "Ann", "2023-05-01 10:00", "hi"},
      {"[2023-05-01] hi", "", "", "[2023-05-01] hi"},
      {"[Ann2 2023-05-01] hi", "", "", "[Ann2 2023-05-01] hi"},
      {"[Ann] hi", "", "", "[Ann] hi"},
      {"[Ann ] hi", "", "", "[Ann ] hi"},
      {"[Ann 2023-05-01] [Bob 2023-05-02] hi", "Ann", "2023-05-01", "[Bob 2023-05-02] hi"},
      {"[Ann 2023-05-01] line one\n  line two", "Ann", "2023-05-01", "line one line two"},
      // The compiler writes speakers of several words: the turn prefix reads them whole.
      {"[Ann Lee 2023-05-01] hi", "Ann Lee", "2023-05-01", "hi"},
      {"[Mary Ann Lee 1:56 pm on 8 May, 2023] We went.", "Mary Ann Lee", "1:56 pm on 8 May, 2023", "We went."},
      {"[Caroline 1:56 pm on 8 May, 2023] hi", "Caroline", "1:56 pm on 8 May, 2023", "hi"},
      // A date the row chronology reads ends a speaker of several words too.
      {"[Ann Lee 2 May 2023] I went hiking.", "Ann Lee", "2 May 2023", "I went hiking."},
      {"[Ann Lee 2 May, 2023] hi", "Ann Lee", "2 May, 2023", "hi"},
      {"[Mary Ann Lee 12 June 2023]  hi", "Mary Ann Lee", "12 June 2023", "hi"},
      // A bracket with a digit that reads as no date keeps the first word as speaker.
      {"[Ann Lee room 5] hi", "Ann", "Lee room 5", "hi"},
  };
  for (const auto& c : cases) {
    // Speaker, date and body are compared together, so text that moves from one part to another
    // fails even if nothing is lost.
    EXPECT_EQ(ec::_split_memory(c.text), (ec::MemoryParts{c.speaker, c.date, c.body})) << c.text;
  }
}

TEST(CountText, ContentTermsNamesAndRuns) {
  // "went" becomes "go" through the irregular forms, which lets a past-tense record meet a
  // question that asks "did Ann go".
  EXPECT_EQ(ec::_content_terms("I went hiking"), (TermSet{"i", "go", "hik"}));
  // The counting phrase and the function words drop out, leaving the actor, the action and the
  // topic. If "times" or "many" survived, records would gain overlap for words that say nothing
  // about the event.
  EXPECT_EQ(ec::_content_terms("How many times did Ann go to the games?"), (TermSet{"ann", "go", "gam"}));
  // "hers" is dropped while "its" is kept, and kept whole: stripping its "s" would leave two
  // letters.
  EXPECT_EQ(ec::_content_terms("hers its"), (TermSet{"its"}));
  EXPECT_EQ(ec::_content_terms("well-known didn't"), (TermSet{"well-known", "didn't"}));
  // The typographic apostrophe splits the word here, unlike the ASCII one in the line above.
  // Denials spelled with it therefore cannot be recognised from these terms; the state tests below
  // cover them on the raw text.
  EXPECT_EQ(ec::_content_terms("didn\u2019t"), (TermSet{"didn", "t"}));
  EXPECT_EQ(ec::_content_terms("caf\u00e9s x"), (TermSet{"caf", "s", "x"}));

  EXPECT_EQ(ec::_normalize_name(""), "");
  EXPECT_EQ(ec::_normalize_name("Anne-Marie O'Neil"), "annemarieoneil");
  // Unlike the terms above, names keep letters beyond ASCII, and even the fraction sign, while
  // spaces and punctuation are removed.
  EXPECT_EQ(ec::_normalize_name("Zo\u00eb \u00bd"), "zo\u00eb\u00bd");

  struct Names {
    const char *left, *right;
    bool match;
  };
  // The pairs behave as a limit of one edit: "jon" to "john" inserts a letter and "anna" to "anne"
  // replaces one. "al" to "alex" needs two, and swapping neighbours also counts as two, so "ab"
  // and "ba" differ. An empty name matches "x" as well as another empty name.
  for (const auto& n : std::vector<Names>{{"jon", "john", true},
                                          {"ann", "anne", true},
                                          {"anna", "anne", true},
                                          {"ann", "bob", false},
                                          {"al", "alex", false},
                                          {"ab", "ba", false},
                                          {"", "", true},
                                          {"", "x", true},
                                          {"abcd", "acbd", false}}) {
    EXPECT_EQ(ec::_names_match(n.left, n.right), n.match) << n.left << " " << n.right;
  }
  const std::vector<std::string> hay = {"we", "went", "to", "the", "show"};
  // Despite the name, the words must be adjacent: "the show" is found, but "went" and "show",
  // which appear in order with a gap, are not. An empty needle is never a match, and one longer
  // than the text must give false.
  EXPECT_TRUE(ec::_contains_subsequence(hay, {"the", "show"}));
  EXPECT_FALSE(ec::_contains_subsequence(hay, {"went", "show"}));
  EXPECT_FALSE(ec::_contains_subsequence(hay, {}));
  EXPECT_FALSE(ec::_contains_subsequence(hay, {"we", "went", "to", "the", "show", "x"}));
}

TEST(CountStates, ClausesAndStates) {
  // The question's terms are given as stems, with the action also listed apart. "hik" is in the
  // first set only, which makes it a topic rather than an action.
  const TermSet q = {"ann", "go", "hik"}, actions = {"go"};
  struct Case {
    std::string body, state;
  };
  const std::vector<Case> cases = {
      {"I went hiking last weekend.", "observed"},
      {"I went hiking. We will go again next month.", "observed"},
      {"I went hiking. I will go hiking.", "mixed"},
      {"I went hiking; I did not go hiking.", "mixed"},
      {"I did not go hiking.", "negated"},
      {"I have never been hiking.", "negated"},
      {"We plan to go hiking.", "planned"},
      {"We planned the trip.", "planned"},
      {"I wanted to go hiking.", "planned"},
      {"Next weekend I went hiking.", "planned"},
      {"It was great.", "reference-only"},
      {"It went well.", "observed"},
      {"They WENT hiking", "observed"},
      {"That trip was fun but I went hiking twice.", "observed"},
      {"It was the best trip. The game was long.", "mentioned"},
      {"I love pizza. Cats are nice.", "mentioned"},
      {"", "mentioned"},
      {"I went hiking, however, it rained.", "observed"},
      // Negation words the plain phrases miss, with either apostrophe.
      {"I don't go hiking anymore.", "negated"},
      {"I don\u2019t go hiking anymore.", "negated"},
      {"I do not hike.", "negated"},
      {"We won't go hiking.", "negated"},
      {"We can\u2019t go hiking.", "negated"},
      {"I couldn't go hiking.", "negated"},
      {"I didn\u2019t go hiking.", "negated"},
      {"We can't wait to go hiking.", "mentioned"},
      {"We can\u2019t wait to go hiking.", "mentioned"},
      // A negation counts where it stands before the question's action or
      // topic, not anywhere in the clause.
      {"I went hiking, which was not easy.", "observed"},
      {"I went hiking, not swimming.", "observed"},
      {"I went hiking without a map.", "observed"},
      {"I went hiking and never looked back.", "observed"},
      {"I no longer go hiking.", "negated"},
      {"I did not plan it, but I went hiking.", "observed"},
      // Every spelling of a denial: one word, chat forms without the
      // apostrophe, and each apostrophe a writer uses.
      {"I cannot go hiking.", "negated"},
      {"I didnt go hiking.", "negated"},
      {"I dont go hiking.", "negated"},
      {"I cant go hiking.", "negated"},
      {"I wont go hiking.", "negated"},
      {"I couldnt go hiking.", "negated"},
      {"I havent been hiking.", "negated"},
      {"I wasn't able to go hiking.", "negated"},
      {"I wasnt able to go hiking.", "negated"},
      {"I wouldn't go hiking.", "negated"},
      {"We weren't hiking.", "negated"},
      {"I didn\u02BCt go hiking.", "negated"},
      {"I didn\u2018t go hiking.", "negated"},
      {"I didn\uFF07t go hiking.", "negated"},
      {"I didn`t go hiking.", "negated"},
      {"We cannot wait to go hiking.", "mentioned"},
      {"We cant wait to go hiking.", "mentioned"},
      // A negation reaches no further than its phrase, and a phrase that
      // denies another action leaves the reported hike standing.
      {"Believe it or not, I went hiking.", "observed"},
      {"Not bad, I went hiking.", "observed"},
      {"Not surprisingly, I went hiking.", "observed"},
      {"I went hiking, I didn't go swimming.", "observed"},
      {"I went swimming, I didn't go hiking.", "negated"},
      {"As for hiking, I didn't go.", "negated"},
      // The rest of the shared negation vocabulary.
      {"I shouldn't go hiking.", "negated"},
      {"I shouldnt go hiking.", "negated"},
      {"I mustn't go hiking.", "negated"},
      {"I needn't go hiking.", "negated"},
      {"Neither Bob nor I went hiking.", "negated"},
      {"I didn\u00B4t go hiking.", "negated"},
      {"I didn\u2032t go hiking.", "negated"},
      {"I didn\u02B9t go hiking.", "negated"},
  };
  for (const auto& c : cases) EXPECT_EQ(ec::_evidence_state(c.body, q, actions), c.state) << c.body;
  // Without question terms no clause can be set aside, so the same text that was observed above
  // now combines an observation with a plan.
  EXPECT_EQ(ec::_evidence_state("I went hiking. We will go again next month."), "mixed");
  // "Nevertheless" contains "never", so this guards against matching negation words inside longer
  // ones.
  EXPECT_EQ(ec::_clause_state("Nevertheless we went."), "observed");
  // The second clause shares no term with the question and is dropped. With empty term sets, on
  // the next line, both clauses are kept.
  EXPECT_EQ(ec::_relevant_clauses("I went. But then", q, actions), (std::vector<std::string>{"I went."}));
  EXPECT_EQ(ec::_relevant_clauses("I went. But then", {}, {}), (std::vector<std::string>{"I went.", "But then"}));
  // If no clause shares a term, the text is still returned, so a state can be read from it. Blank
  // text likewise comes back unchanged instead of as an empty list.
  EXPECT_EQ(ec::_relevant_clauses("I love pizza.", q, actions), (std::vector<std::string>{"I love pizza."}));
  EXPECT_EQ(ec::_relevant_clauses("  ", q, actions), (std::vector<std::string>{"  "}));
}

// The first policy reads denials as the second does: across an
// intensifier or an aside to the verb, and of the actor ("nobody").
TEST(CountStates, DenialsAcrossAsidesAndOfTheActor) {
  const TermSet q = {"ann", "go", "hik"}, actions = {"go"};
  struct Case {
    std::string body, state;
  };
  const std::vector<Case> cases = {
      {"I never, ever went hiking.", "negated"},
      {"I did not, as it happens, go hiking.", "negated"},
      {"I didn't - as it happens - go hiking.", "negated"},
      {"I did not (as it happens) go hiking.", "negated"},
      {"Nobody went hiking.", "negated"},
      {"No one went hiking.", "negated"},
      {"None of us went hiking.", "negated"},
      {"Believe it or not, I went hiking.", "observed"},
      {"Believe it or not, as it happens, I went hiking.", "observed"},
      {"I didn't, I went hiking.", "observed"},
      {"None of them came, I went hiking.", "observed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ec::_evidence_state(c.body, q, actions), c.state) << c.body;
  // Without question terms any negation of the clause denies, these too.
  for (const char* body : {"Nobody went.", "No one went.", "None of us went.", "No-one went."}) {
    EXPECT_EQ(ec::_clause_state(body), "negated") << body;
  }
  // "No" alone does not deny the clause; it does so above as part of "No one".
  EXPECT_EQ(ec::_clause_state("No doubt we went."), "observed");
  // "not only ... but also" and a double negative are no denials, with
  // question terms or without.
  EXPECT_EQ(ec::_clause_state("I not only went hiking but also went camping."), "observed");
  EXPECT_EQ(ec::_evidence_state("I not only went hiking but also went camping.", q, actions), "observed");
  // Cancelling the denial does not by itself report an event. These sentences fall back to
  // "mentioned", whereas the "not only" sentence above is observed, having "went" in it.
  for (const char* body : {"I didn't not go hiking.", "I didn\u2019t not go hiking.", "We not just hiked but camped.",
                           "I couldn't not go hiking."}) {
    EXPECT_EQ(ec::_clause_state(body), "mentioned") << body;
    EXPECT_EQ(ec::_evidence_state(body, q, actions), "mentioned") << body;
  }
  // The double negative uses up only its own two negations; "won't" in the second half still
  // denies.
  EXPECT_EQ(ec::_clause_state("I didn't not go hiking, and I won't go camping."), "negated");
}

// The score adds up as 20 + 8 + 8 + 0.5 - 0.0003 = 36.4997. The last two parts are the caller's
// score and rank 3, so the rank can only separate rows that are otherwise nearly equal.
TEST(CountProjection, WorkedExampleScore) {
  const auto p = ec::build_count_context_projection(kQuestion, {{"r1", "[Ann 2023-05-01] We went out.", 0.5, "", 3}},
                                                    "event-count/distinct/1");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->ranked.size(), 1u);
  const auto& row = p->ranked[0];
  EXPECT_EQ(row.overlap, 2);
  EXPECT_EQ(row.state, "observed");
  EXPECT_EQ(row.speaker, "Ann");
  EXPECT_EQ(row.timestamp, "2023-05-01");
  EXPECT_DOUBLE_EQ(row.rank_score, 36.4997);
  // This comparison is exact, where the one above allows a few units in the last place. The
  // builder has to reach the same double as this expression, so adding the parts in another order
  // could break it.
  EXPECT_EQ(row.rank_score, 10.0 * 2 + 8.0 * 1 + 2.0 * 4 + 0.5 - 0.0001 * 3);
}

TEST(CountProjection, PolicyAndEarlyExits) {
  const auto evidence = count_fixture::hikes();
  // The policy name is checked before anything else: the evidence is empty in all three rounds,
  // and the question is in turn a count question, another text and absent, yet each must throw.
  // Moving an early return ahead of that check would hide a misspelt policy.
  for (const auto& q : {std::optional<std::string>(kQuestion), std::optional<std::string>("hello"),
                        std::optional<std::string>()}) {
    try {
      ec::build_count_context_projection(q, {}, "event-count/distinct/3");
      ADD_FAILURE() << "no error";
    } catch (const vesk::py::ValueError& e) {
      EXPECT_STREQ(e.what(), "unknown event count policy 'event-count/distinct/3'");
    }
  }
  EXPECT_FALSE(ec::build_count_context_projection(kQuestion, evidence, "off"));
  // Leaving the policy out gives no projection either, so counting has to be asked for by name.
  EXPECT_FALSE(ec::build_count_context_projection(kQuestion, evidence));
  // From here each call spoils one input and keeps the rest valid, so each early exit is tested on
  // its own. The result is an empty optional, not a projection without rows.
  EXPECT_FALSE(ec::build_count_context_projection(std::string("Where did Ann go?"), evidence, "event-count/distinct/1"));
  EXPECT_FALSE(ec::build_count_context_projection(std::nullopt, evidence, "event-count/distinct/1"));
  EXPECT_FALSE(ec::build_count_context_projection(kQuestion, {}, "event-count/distinct/1"));
}

TEST(CountProjection, OrderingAndGroups) {
  std::vector<ec::CountEvidence> evidence = {
      {"b", "[Ann 2023-05-01] nothing here", 0.0, "", 0},
      {"a", "[ann 2023-05-01] Nothing, here!", 0.0, "", 0},
      {"c", "[Ann 2023-05-02] nothing here", 0.0, "", 0},
      {"d", "zzz", 0.0, "", 1},
      {"e", "zzz", 0.0, "", 0},
  };
  const auto p = ec::build_count_context_projection(kQuestion, evidence, "event-count/distinct/1");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->ranked.size(), 5u);
  // Same speaker up to case, date and terms: one v1 group; another date: another.
  const auto by_id = [&](const std::string& id) {
    for (const auto& r : p->ranked) {
      if (r.evidence.record_id == id) return r;
    }
    // A missing id yields a blank row instead of stopping the test. The length check on the group
    // of "a" below would then fail, since a blank row has no 12-character group.
    return ec::RankedCountEvidence{};
  };
  EXPECT_EQ(by_id("a").group_id, by_id("b").group_id);
  EXPECT_NE(by_id("a").group_id, by_id("c").group_id);
  EXPECT_EQ(by_id("a").group_id.size(), 12u);
  // "d" (caller rank 1) and "e" (fallback rank 5) share no term; "e" scores lower by its rank.
  EXPECT_EQ(by_id("d").overlap, 0);
  // "d" loses 0.0001 * 1 and "e", fifth in the list and without a caller rank, loses 0.0001 * 5,
  // which leaves 0.0004. The tolerance absorbs rounding in the sums and the subtraction.
  EXPECT_NEAR(by_id("d").rank_score - by_id("e").rank_score, 0.0004, 1e-12);
  for (const auto& r : p->ranked) {
    EXPECT_FALSE(r.eligible);
    EXPECT_EQ(r.eligibility_reason, "unclassified");
  }
  // Equal scores: caller-ranked rows first, then record ids.
  const auto tie = ec::build_count_context_projection(
      kQuestion, {{"y", "x", 0.0, "", 0}, {"x", "x", 0.0, "", 1}, {"w", "x", 0.0, "", 1}}, "event-count/distinct/1");
  ASSERT_TRUE(tie);
  // The input order was y, x, w, so the expected order cannot come from a stable sort that merely
  // leaves equal scores in place.
  std::vector<std::string> ids;
  for (const auto& r : tie->ranked) ids.push_back(r.evidence.record_id);
  // All three score alike (y by its fallback rank 1); y has no caller rank.
  EXPECT_EQ(ids, (std::vector<std::string>{"w", "x", "y"}));
}

// A caller's NaN score must not break the sort: such rows rank last.
TEST(CountProjection, NanScoresRankLast) {
  std::vector<ec::CountEvidence> evidence;
  // Every third row, 14 of the 40, gets NaN, so the bad scores are spread among good ones. NaN
  // compares false with everything, which breaks the ordering std::sort requires unless the
  // comparison handles it explicitly.
  for (int i = 0; i < 40; ++i) {
    evidence.push_back({"r" + std::to_string(i), "x", i % 3 == 0 ? std::nan("") : 0.01 * i, "", 0});
  }
  for (const char* policy : {"event-count/distinct/1", "event-count/distinct/2"}) {
    const auto p = ec::build_count_context_projection(kQuestion, evidence, policy);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->ranked.size(), 40u);
    // Once a NaN has been seen, any later finite score is a failure; this checks the split without
    // fixing the order inside either part.
    bool seen_nan = false;
    for (const auto& r : p->ranked) {
      if (std::isnan(r.rank_score)) seen_nan = true;
      else EXPECT_FALSE(seen_nan) << policy << " " << r.evidence.record_id;
    }
    // Rows with a NaN score are ranked last but not discarded.
    EXPECT_NE(p->render().find("candidate_count=40"), std::string::npos);
  }
}

// Adjacent literals join into one line, so each piece needs its trailing space. There is no final
// newline: the tests add the one before the first candidate, and an empty projection ends with
// this text.
const std::string kMethodV1 =
    "METHOD|Count distinct qualifying occurrences or items, not message mentions. Merge rows that describe the same "
    "occurrence or item. Do not count planned, hypothetical, negated, or reference-only rows unless another observed "
    "row establishes the occurrence or item. A mixed row contains multiple relevant clauses and requires "
    "clause-level inspection. Preserve separate rows only when the evidence supports separate occurrences or items.";

TEST(CountRenderV1, WorkedBlock) {
  // The negated r2 shares three terms yet ranks below the observed r1 with two, so state weighs in
  // the order as well as overlap. r3 and r4 have the same date but different words, and so
  // different groups. Each row's JSON has its keys in alphabetical order and no spaces, and keeps
  // the bracket in "text".
  const auto p = ec::build_count_context_projection(kQuestion, count_fixture::hikes(), "event-count/distinct/1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->projection_id(), "vesk-count:1dcc2a4352f58f208a06");
  EXPECT_EQ(p->render(),
            "VESK-COUNT/1|operation=distinct-occurrence-or-item-count|candidate_count=4|rendered_candidate_count=4|"
            "truncated=false\n" +
                kMethodV1 +
                "\nCANDIDATE|1|{\"group\":\"d8fa0fb1fb2f\",\"overlap\":3,\"raw_id\":\"r3\",\"speaker\":\"\","
                "\"state\":\"observed\",\"text\":\"Went hiking with Ann again.\",\"timestamp\":\"2023-06-01\"}"
                "\nCANDIDATE|2|{\"group\":\"4298a1f8e2c6\",\"overlap\":3,\"raw_id\":\"r4\",\"speaker\":\"\","
                "\"state\":\"observed\",\"text\":\"I went hiking with Ann.\",\"timestamp\":\"2023-06-01\"}"
                "\nCANDIDATE|3|{\"group\":\"f6fb8cef5e8b\",\"overlap\":2,\"raw_id\":\"r1\",\"speaker\":\"Ann\","
                "\"state\":\"observed\",\"text\":\"[Ann 2023-05-01] We went out.\",\"timestamp\":\"2023-05-01\"}"
                "\nCANDIDATE|4|{\"group\":\"da3a6667c44c\",\"overlap\":3,\"raw_id\":\"r2\",\"speaker\":\"Bob\","
                "\"state\":\"negated\",\"text\":\"[Bob 2023-05-02] Ann did not go hiking.\",\"timestamp\":\"2023-05-02\"}");
  // The first argument limits the rows and the second the characters of each text: "Went hiking
  // with Ann again." becomes "Went". The candidate count stays 4, so a reader can tell how many
  // rows were left out.
  const std::string cut = p->render(2, 4);
  EXPECT_EQ(cut.substr(0, cut.find('\n')),
            "VESK-COUNT/1|operation=distinct-occurrence-or-item-count|candidate_count=4|rendered_candidate_count=2|"
            "truncated=true");
  EXPECT_NE(cut.find("\"text\":\"Went\""), std::string::npos);
  EXPECT_EQ(cut.find("CANDIDATE|3"), std::string::npos);
  // With no rows allowed, the negative text limit must do no harm: the header still reports
  // truncation and no candidate line appears.
  EXPECT_NE(p->render(0, -1).find("truncated=true"), std::string::npos);
  EXPECT_EQ(p->render(0, -1).find("CANDIDATE"), std::string::npos);
  // A text limit of zero empties the field but keeps its key, so the row's shape does not change.
  EXPECT_NE(p->render(1, 0).find("\"text\":\"\""), std::string::npos);
}

TEST(CountRenderV1, LimitsEscapesAndEmptyProjection) {
  const ec::CountContextProjection empty{"event-count/distinct/1", "q", {}};
  EXPECT_EQ(empty.render(),
            "VESK-COUNT/1|operation=distinct-occurrence-or-item-count|candidate_count=0|rendered_candidate_count=0|"
            "truncated=false\n" +
                kMethodV1);
  std::vector<ec::CountEvidence> many;
  for (int i = 0; i < 60; ++i) many.push_back({"r" + std::to_string(i), "x", 0.0, "", 0});
  const auto p = ec::build_count_context_projection(kQuestion, many, "event-count/distinct/1");
  ASSERT_TRUE(p);
  // Called without arguments, render stops at 48 rows. The bar after the number in the searches
  // below makes them match a whole rank.
  const std::string text = p->render();
  EXPECT_NE(text.find("candidate_count=60|rendered_candidate_count=48|truncated=true"), std::string::npos);
  EXPECT_NE(text.find("\nCANDIDATE|48|"), std::string::npos);
  EXPECT_EQ(text.find("\nCANDIDATE|49|"), std::string::npos);
  // Exactly 48 rows is the boundary: all of them fit, so the flag must be false.
  many.resize(48);
  EXPECT_NE(ec::build_count_context_projection(kQuestion, many, "event-count/distinct/1")->render().find("truncated=false"),
            std::string::npos);

  // Each repeat folds to "word" and a space. With the 15 characters put in front, the one-line
  // text has 15 + 499 = 514 characters, just enough to pass the limit of 500.
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "word\n\t ";
  const auto one = ec::build_count_context_projection(
      kQuestion, {{"q\"1", "Zo\u00eb said \"hi\"\\ " + long_text, 0.0, "", 0}}, "event-count/distinct/1");
  // The block has one candidate and no final newline, so whatever follows the last newline is that
  // row. Line breaks inside the text cannot disturb this, as they were folded away.
  const std::string line = one->render().substr(one->render().rfind('\n') + 1);
  EXPECT_NE(line.find("\"raw_id\":\"q\\\"1\""), std::string::npos);
  EXPECT_NE(line.find("\"text\":\"Zo\u00eb said \\\"hi\\\"\\\\ word word"), std::string::npos);
  EXPECT_NE(line.find("\"timestamp\":\"\""), std::string::npos);
  const std::string cut = line.substr(line.find("\"text\":\"") + 8);
  // 500 characters of the one-line text, then the closing quote (escapes add bytes, not characters).
  EXPECT_EQ(vesk::py::cp_len(cut.substr(0, cut.find("\",\"timestamp"))), 500u + 3u);
}

}  // namespace
