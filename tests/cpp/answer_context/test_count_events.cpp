// The second count policy: v2 terms and negation, the count intent, row
// features, the same-event test, grouping, group order and VESK-COUNT/2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/answer_context/count_fixture.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace {

namespace ec = vesk::event_count_context;
using ec::TermSet;
using count_fixture::kQuestion;

// Takes the second count policy apart stage by stage, then runs it whole. A question and the
// ranked rows give a count intent; the intent gives each row its features; features, times and
// speakers decide which rows are one event; the groups then get an id, an order and a rendering.
// Some suites feed hand-built rows to a single stage, others start from raw evidence through
// build_count_context_projection. This builder leaves a row observed, without a group and with
// score 0 unless a test sets more, and the tests share constants but no changing state.
ec::RankedCountEvidence row(std::string id, std::string text, std::string speaker = "", std::string timestamp = "",
                            std::string created_at = "", std::int64_t rank = 0, double score = 0.0) {
  ec::RankedCountEvidence r;
  // The 0.0 is the score of the evidence itself; the score argument goes to rank_score, the one
  // that orders groups.
  r.evidence = {std::move(id), std::move(text), 0.0, std::move(created_at), rank};
  // The state is fixed whatever the text says, so a "target-negated" verdict on such a row must
  // come from reading its text.
  r.state = "observed";
  r.speaker = std::move(speaker);
  r.timestamp = std::move(timestamp);
  r.rank_score = score;
  return r;
}

// For tests of the intent alone: the text is a bare "x", so nothing but the speakers' names can
// influence the result.
std::vector<ec::RankedCountEvidence> spoken_by(std::initializer_list<const char*> speakers) {
  std::vector<ec::RankedCountEvidence> out;
  for (const char* s : speakers) out.push_back(row(std::string("r-") + s, "x", s));
  return out;
}

TEST(CountTermsV2, Stems) {
  // A stem has to be equal for related forms, not a real word: "tried" gives "tri", "boxes" gives
  // "boxe". Dropping a doubled last letter turns "running" into "run" but also "seeing" into "se".
  // Short or special words such as "sing", "bus" and "used" stay whole, irregular forms are mapped
  // ("went" to "go"), and so is the misspelling "recieved".
  const std::vector<std::pair<std::string, std::string>> stems = {
      {"hiking", "hike"},  {"games", "game"}, {"wins", "win"},       {"winning", "win"},   {"recieved", "receive"},
      {"received", "receive"}, {"went", "go"}, {"written", "write"}, {"running", "run"},   {"swimming", "swim"},
      {"seeing", "se"},    {"sing", "sing"},  {"parties", "party"},  {"tried", "tri"},     {"boxes", "boxe"},
      {"class", "class"},  {"bus", "bus"},    {"used", "used"},      {"didn't", "didn't"}, {"haven't", "haven't"}};
  for (const auto& [word, stem] : stems) EXPECT_EQ(ec::_stem_v2(word), stem) << word;
  // "How", "many" and "did" leave no terms, while "you" does.
  EXPECT_EQ(ec::_content_terms_v2("How many games did you win?"), (TermSet{"game", "you", "win"}));
  EXPECT_EQ(ec::_content_terms_v2("haves"), TermSet{});
}

TEST(CountTermsV2, TargetNegation) {
  // Aliases are stems, so "go" also covers "went" in the clauses below.
  const TermSet go = {"go"}, go_attend = {"go", "attend"};
  struct Case {
    std::string clause;
    TermSet aliases;
    bool negated;
  };
  const std::vector<Case> cases = {
      {"I never went to the show", go, true},
      {"I didn't really want to go", go, false},  // four positions after the negation
      {"I went but did not stay", go_attend, false},
      {"I never went", {}, false},
      {"", go, false},
      // Negations the plain phrases miss, with either apostrophe.
      {"I don't go there", go, true},
      {"I don\u2019t go there", go, true},
      {"I didn\u2019t go", go, true},
      {"We won't go", go, true},
      {"She can't really go", go, true},
      {"They couldn\u2019t go", go, true},
      {"I do not go", go, true},
      // "can't wait" looks forward to the action rather than denying it.
      {"I can't wait to go", go, false},
      {"I can\u2019t wait to go", go, false},
      {"I can't wait, but I can't go", go, true},
      // One word, chat forms without the apostrophe and every apostrophe a
      // writer uses.
      {"I cannot go", go, true},
      {"I didnt go", go, true},
      {"I dont go there", go, true},
      {"She cant go", go, true},
      {"We wont go", go, true},
      {"They couldnt go", go, true},
      {"I wasn't able to go", go, true},
      {"I wasnt able to go", go, true},
      {"I wouldn't go", go, true},
      {"We weren't there to go", go, true},
      {"I didn\u02BCt go", go, true},
      {"I didn\u2018t go", go, true},
      {"I didn\uFF07t go", go, true},
      {"I didn`t go", go, true},
      {"I cannot wait to go", go, false},
      {"I cant wait to go", go, false},
      {"I went, not swimming", go, false},
      // A negation reaches no further than its phrase.
      {"Believe it or not, I went hiking", go, false},
      {"Not bad, I went hiking", go, false},
      {"Not surprisingly, I went hiking", go, false},
      {"Not bad; we went", go, false},
      {"I did not go, as it happens", go, true},
      // Every spelling of a denial the shared vocabulary knows.
      {"I shouldn't go", go, true},
      {"I shouldnt go", go, true},
      {"I mustn't go", go, true},
      {"I needn't go", go, true},
      {"I ain't go", go, true},
      {"Neither Bob nor I went", go, true},
      {"I didn\u00B4t go", go, true},
      {"I didn\u2032t go", go, true},
      {"I didn\u02B9t go", go, true},
      // "no longer" denies as much as "not" does; "no" alone denies a noun.
      {"We no longer go there", go, true},
      {"No doubt I go", go, false},
      // "not only ... but also" and a double negative assert the action.
      {"I not only go there but also stay", go, false},
      {"Not only did I go, but I also stayed", go, false},
      {"We not just go but sing", go, false},
      {"I didn't not go", go, false},
      {"I didn\u2019t not go", go, false},
      {"I can't not go", go, false},
      {"I never not go", go, false},
      // A denial beside a cancelled one still denies.
      {"Not only I did not go", go, true},
      {"I didn't not go, and I won't go", go, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ec::_target_is_negated(c.clause, c.aliases), c.negated) << c.clause;
}

TEST(CountIntent, WorkedQuestions) {
  {
    const auto i = ec::_count_intent("How many times did Ana go hiking?", spoken_by({"Anna", "Ben"}));
    // The result is the speaker's normalised name from the rows, not the question's spelling:
    // "Ana" reaches "Anna" by one edit.
    EXPECT_EQ(i.subject_speakers, TermSet{"anna"});
    EXPECT_EQ(i.mode, "observed");
    EXPECT_EQ(i.count_unit, "occurrence");
    // "go" is filed under the action "attend"; the aliases then list both stems, which is what a
    // row's words are compared with.
    EXPECT_EQ(i.action_terms, TermSet{"attend"});
    EXPECT_EQ(i.action_aliases, (TermSet{"attend", "go"}));
    EXPECT_TRUE(i.object_phrase.empty());
    // "ana" stays an object term because it is not the speaker's own spelling; "times" is the unit
    // and no object.
    EXPECT_EQ(i.object_terms, (TermSet{"ana", "hike"}));
  }
  {
    const auto i = ec::_count_intent("How many tournaments has Ana won?", spoken_by({"Ana"}));
    EXPECT_EQ(i.count_unit, "item-or-event");
    // The words counted straight after "How many" form the phrase, here stemmed to the singular.
    EXPECT_EQ(i.object_phrase, std::vector<std::string>{"tournament"});
    EXPECT_EQ(i.object_terms, TermSet{"tournament"});
    // The question says only "won", yet taking part belongs to the action as well, so the aliases
    // also hold stems such as "enter" and "join".
    EXPECT_EQ(i.action_terms, (TermSet{"participate", "win"}));
    EXPECT_EQ(i.action_aliases, (TermSet{"compete", "enter", "final", "get", "join", "participate", "try", "win"}));
  }
  {
    const auto i = ec::_count_intent("How many games did James mention?", spoken_by({"James"}));
    // The verb sets the mode: "mention" asks what was talked about, so a row need not report that
    // the thing happened.
    EXPECT_EQ(i.mode, "mentioned");
    EXPECT_EQ(i.action_terms, TermSet{"mention"});
    EXPECT_EQ(i.action_aliases, (TermSet{"mention", "say", "tell"}));
    EXPECT_EQ(i.object_phrase, std::vector<std::string>{"game"});
    EXPECT_EQ(i.subject_speakers, TermSet{"james"});
  }
  {
    const auto i = ec::_count_intent("How many times has Ana planned a trip to Rome?", spoken_by({"Ana"}));
    EXPECT_EQ(i.mode, "planned");
    EXPECT_EQ(i.action_terms, TermSet{"plan"});
    EXPECT_EQ(i.action_aliases, (TermSet{"arrange", "plan", "schedule"}));
    // After "How many times" no noun is being counted, so the phrase is empty and the trip and its
    // place appear as object terms alone.
    EXPECT_TRUE(i.object_phrase.empty());
    EXPECT_EQ(i.object_terms, (TermSet{"rome", "trip"}));
  }
  {
    const auto i = ec::_count_intent("What is the number of letters Ben received?", spoken_by({"Ben"}));
    EXPECT_EQ(i.count_unit, "item-or-event");
    // "the number of letters" counts a noun without the "How many" form: the phrase stays empty
    // and "letter" is still an object term.
    EXPECT_TRUE(i.object_phrase.empty());
    EXPECT_EQ(i.action_terms, TermSet{"receive"});
    EXPECT_EQ(i.object_terms, TermSet{"letter"});
  }
  {
    const auto i = ec::_count_intent("How many different board games has Ana played?", spoken_by({"Ana"}));
    // The phrase keeps the order of the words, while the object terms are a set and compare
    // without one.
    EXPECT_EQ(i.object_phrase, (std::vector<std::string>{"different", "board", "game"}));
    EXPECT_EQ(i.object_terms, (TermSet{"board", "different", "game"}));
    // "played" yields neither an action nor an object term, so an intent with no action at all is
    // a normal result.
    EXPECT_TRUE(i.action_terms.empty());
    EXPECT_TRUE(i.action_aliases.empty());
  }
  {
    const auto i = ec::_count_intent("How many times did they plan to mention it?", {});
    // With both verbs in the question, planning wins over mentioning, though both remain action
    // terms. No rows are needed to read mode and terms.
    EXPECT_EQ(i.mode, "planned");
    EXPECT_EQ(i.action_terms, (TermSet{"mention", "plan"}));
  }
  // An empty speaker and one made of punctuation have no letters to compare, so they can name
  // nobody.
  EXPECT_TRUE(ec::_count_intent("How many times did Ann go?", spoken_by({"", "!!"})).subject_speakers.empty());
}

// With one edit allowed, short names would match stop words and other short
// question words ("al" the token "a", "jo" the stem "do" of "did"): names
// under four letters must be named exactly.
TEST(CountIntent, ShortSpeakerNamesMatchOnlyExactly) {
  const auto i = ec::_count_intent("How many times did Ben see a movie?", spoken_by({"Al", "Ben", "Jo", "Bern"}));
  // "bern" is one edit from "ben", but Ben is named exactly and wins.
  EXPECT_EQ(i.subject_speakers, TermSet{"ben"});
  // With Ben gone from the rows the same question reaches Bern by one added letter, so the exact
  // name was what held Bern back above.
  EXPECT_EQ(ec::_count_intent("How many times did Ben see a movie?", spoken_by({"Al", "Bern", "Jo"})).subject_speakers,
            TermSet{"bern"});
  // "been" is one letter from "Ben", and the three-letter rule keeps it from naming him.
  EXPECT_TRUE(ec::_count_intent("How many times has Ann been hiking?", spoken_by({"Ben"})).subject_speakers.empty());
}

struct SpeakerCase {
  std::string question;
  std::vector<const char*> speakers;
  // Names are written as the intent returns them: lower case with the blanks removed, so "Ann Lee"
  // is "annlee".
  TermSet subjects;
};

// Does the work of spoken_by for a list held in a case table, since that helper takes a braced
// list only.
ec::_CountIntent intent_of(const SpeakerCase& c) {
  std::vector<ec::RankedCountEvidence> rows;
  for (const char* s : c.speakers) rows.push_back(row(std::string("r-") + s, "x", s));
  return ec::_count_intent(c.question, rows);
}

// A speaker of several words is named by any word of the name; of two
// speakers the question names, one named by more of its words is meant.
TEST(CountIntent, SpeakersOfSeveralWords) {
  // In the third case Ann Lee is named by two words and Ann Smith by one, so Ann Lee alone is
  // meant; in the fourth both are named by one word and both stay. Bob in the last case matches no
  // speaker, which gives an empty set and not a guess.
  const std::vector<SpeakerCase> cases = {
      {"How many times did Ann go hiking?", {"Ann Lee", "Bob Stone"}, {"annlee"}},
      {"How many times did Lee go hiking?", {"Ann Lee", "Bob Stone"}, {"annlee"}},
      {"How many times did Ann Lee go hiking?", {"Ann Lee", "Ann Smith", "Bob"}, {"annlee"}},
      {"How many times did Ann go hiking?", {"Ann Lee", "Ann Smith", "Bob"}, {"annlee", "annsmith"}},
      {"How many times did Bob go hiking?", {"Ann Lee", "Mary Ann"}, {}},
  };
  for (const auto& c : cases) {
    const auto intent = intent_of(c);
    EXPECT_EQ(intent.subject_speakers, c.subjects) << c.question;
    // The name's words are subject terms, not objects to find in a row.
    if (!c.subjects.empty()) EXPECT_EQ(intent.object_terms, TermSet{"hike"}) << c.question;
  }
  // Spelt with one letter more, a word of the name stays an object term.
  const auto anne = ec::_count_intent("How many times did Anne Lee go hiking?", spoken_by({"Ann Lee", "Bob"}));
  EXPECT_EQ(anne.subject_speakers, TermSet{"annlee"});
  EXPECT_EQ(anne.object_terms, (TermSet{"anne", "hike"}));
}

// The one-edit tolerance never lets the words every count question holds
// ("many", "times", "the", "has", "did") name a speaker, and it still finds a
// name spelt with one letter more or less, short names included.
TEST(CountIntent, ToleranceSparesQuestionWordsAndKeepsNames) {
  // The extra speakers are chosen one edit away from words of the question: Manny from "many",
  // Timo from "time", Theo from "the", Hans from "has", Dido from "did", Numbe from "number",
  // Mentio from "mention". In the last case "Al" is present exactly, so "Ali", one letter longer,
  // is left out.
  const std::vector<SpeakerCase> cases = {
      {"How many times did Ann go hiking?", {"Ann", "Mary", "Manny", "Mandy", "Timo", "Theo", "Hans", "Dido"}, {"ann"}},
      {"How many times has the dog been walked by Ann?", {"Ann", "Hans", "Theo", "Ben", "Doe"}, {"ann"}},
      {"What is the number of hikes Ann made?", {"Ann", "Amber", "Numbe"}, {"ann"}},
      {"How many games did Ann mention?", {"Ann", "Mentio"}, {"ann"}},
      {"How many times did Anne go hiking?", {"Ann", "Mary"}, {"ann"}},
      {"How many times did Ana go hiking?", {"Anna", "Ben"}, {"anna"}},
      {"How many times did Jon go hiking?", {"John", "Jo"}, {"john"}},
      {"How many times did Al go hiking?", {"Ali", "Al"}, {"al"}},
  };
  for (const auto& c : cases) EXPECT_EQ(intent_of(c).subject_speakers, c.subjects) << c.question;
}

// A name one edit from another speaker's: the question's own lower-case
// words (what it counts) never name a speaker, and a word that is exactly a
// speaker's name names that speaker alone.
TEST(CountIntent, OneEditNeighboursOfNamesAndWords) {
  // Where Jon is not among the speakers, John and Joan are both one edit away; nothing decides
  // between them, so both are kept. As soon as Jon himself speaks, he alone is named.
  const std::vector<SpeakerCase> cases = {
      {"How many times did Ann go hiking?", {"Ann", "Mike", "Bob"}, {"ann"}},       // hike ~ Mike
      {"How many times did Ann visit the park?", {"Ann", "Mark", "Bob"}, {"ann"}},  // park ~ Mark
      {"How many times did Ann go on a date?", {"Ann", "Kate", "Bob"}, {"ann"}},    // date ~ Kate
      {"How many times did Ann go camping?", {"Ann", "Cam", "Bob"}, {"ann"}},       // camp ~ Cam
      {"How many times did Ann go hiking?", {"Ann", "Anna", "Anne"}, {"ann"}},
      {"How many times did Jon go hiking?", {"Jon", "John", "Joan"}, {"jon"}},
      {"How many times did Anna go hiking?", {"Ann", "Anna", "Anne"}, {"anna"}},
      // A misspelt name still finds its speaker when no speaker has it exactly.
      {"How many times did Anne go hiking?", {"Ann", "Mike"}, {"ann"}},
      {"How many times did Jon go hiking?", {"John", "Joan"}, {"john", "joan"}},
      // A question typed in lower case names its speakers exactly.
      {"how many times did ann go hiking?", {"Ann", "Mike"}, {"ann"}},
      {"How many times did Mike go hiking?", {"Ann", "Mike"}, {"mike"}},
  };
  for (const auto& c : cases) EXPECT_EQ(intent_of(c).subject_speakers, c.subjects) << c.question;
}

std::string count_header(const std::string& question, const std::vector<ec::CountEvidence>& evidence) {
  const auto p = ec::build_count_context_projection(question, evidence, "event-count/distinct/2");
  // Without a projection the header is empty, so a search for a count in it fails and the test
  // shows the question.
  if (!p) return "";
  const std::string text = p->render();
  return text.substr(0, text.find('\n'));
}

// The whole road: rows of three speakers who each went hiking once; only
// the speaker the question names counts.
TEST(CountIntent, DirectMatchesCountOnlyTheNamedSpeaker) {
  struct Case {
    std::string question;
    std::vector<ec::CountEvidence> rows;
    std::string count;
  };
  // The cases differ in how close the other speakers' names are: unrelated, one edit away, and
  // sharing a first name. The last one has headers without dates, so names alone must keep the
  // rows apart. Three rows make at most three groups, so "=1" cannot be the start of a larger
  // number.
  const std::vector<Case> cases = {
      {"How many times did Ann go hiking?",
       {{"r1", "[Ann 2023-05-01] I went hiking."}, {"r2", "[Mike 2023-05-02] I went hiking."},
        {"r3", "[Bob 2023-05-03] I went hiking."}},
       "direct_match_group_count=1"},
      {"How many times did Ann go hiking?",
       {{"r1", "[Ann 2023-05-01] I went hiking."}, {"r2", "[Anna 2023-05-02] I went hiking."},
        {"r3", "[Anne 2023-05-03] I went hiking."}},
       "direct_match_group_count=1"},
      {"How many times did Ann Lee go hiking?",
       {{"r1", "[Ann Lee 2 May 2023] I went hiking."}, {"r2", "[Ann Smith 3 May 2023] I went hiking."},
        {"r3", "[Bob Stone 4 May 2023] I went hiking."}},
       "direct_match_group_count=1"},
      {"How many times did Ann Lee go hiking?",
       {{"r1", "[Ann Lee] I went hiking."}, {"r2", "[Ann Smith] I went hiking to the lake."},
        {"r3", "[Bob Stone] I went hiking."}},
       "direct_match_group_count=1"},
  };
  for (const auto& c : cases) {
    const std::string header = count_header(c.question, c.rows);
    EXPECT_NE(header.find(c.count), std::string::npos) << c.question << " " << c.rows[0].text << ": " << header;
  }
}

// How many groups the whole road counts when each speaker reports `body`
// once, on a day of its own.
std::size_t direct_matches(const std::string& question, const std::vector<const char*>& speakers,
                           const std::string& body) {
  std::vector<ec::CountEvidence> rows;
  int day = 1;
  for (const char* s : speakers) {
    // Each speaker gets a separate day, because rows of equal time could be joined as one item
    // when the question counts items. The day is written after a fixed 0, so the list may hold
    // nine speakers at most.
    rows.push_back({std::string("r-") + s, std::string("[") + s + " 2023-05-0" + std::to_string(day++) + "] " + body});
  }
  const std::string header = count_header(question, rows);
  const std::string key = "direct_match_group_count=";
  const std::size_t at = header.find(key);
  // A missing header gives 999, which no case expects. stoul stops at the bar after the number, so
  // the rest of the header does no harm.
  return at == std::string::npos ? 999 : std::stoul(header.substr(at + key.size()));
}

struct NamedCase {
  std::string question;
  std::vector<const char*> speakers;
  TermSet subjects;
  std::string body;  // what every speaker reports once
};

void expect_named(const std::vector<NamedCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(intent_of({c.question, c.speakers, c.subjects}).subject_speakers, c.subjects) << c.question;
    // A question that names no speaker restricts nothing, so every speaker's report counts. "how
    // many times did we buy a rose?" with Ann and Rose therefore expects 2, while a question
    // naming Ann alone expects 1.
    const std::size_t counted = c.subjects.empty() ? c.speakers.size() : c.subjects.size();
    EXPECT_EQ(direct_matches(c.question, c.speakers, c.body), counted) << c.question;
  }
}

// A word that is exactly a speaker's name names nobody where the question
// uses it as an ordinary word: in lower case beside a name the question
// writes with a capital or puts in the subject's place, a month after "in",
// a verb that opens the question, or the object the question counts. In the
// subject's place, or with nothing else naming a speaker, it still names.
TEST(CountIntent, OrdinaryWordsNameNoSpeaker) {
  // Each case runs twice, through the intent and through the whole projection, so a wrongly named
  // speaker also shows as a wrong count. "How many times did Ann buy a rose?" has two reports:
  // were Rose named as well, the count would be 2, not 1. In "did May go hiking in May?" the first
  // May names the speaker and the second is the month.
  expect_named({
      {"How many times will Ann go hiking?", {"Ann", "Will"}, {"ann"}, "I went hiking."},
      {"how many times will ann go hiking?", {"Ann", "Will"}, {"ann"}, "I went hiking."},
      {"How many times did Ann go hiking in May?", {"Ann", "May"}, {"ann"}, "I went hiking in May."},
      {"How many times did Ann go hiking in may?", {"Ann", "May"}, {"ann"}, "I went hiking in May."},
      {"How many times may Ann go hiking?", {"Ann", "May"}, {"ann"}, "I went hiking."},
      {"May I ask how many times Ann went hiking?", {"Ann", "May"}, {"ann"}, "I went hiking."},
      {"How many times did Ann buy a rose?", {"Ann", "Rose"}, {"ann"}, "I bought a rose."},
      {"How many times did Ann buy a Rose?", {"Ann", "Rose"}, {"ann"}, "I bought a rose."},
      {"How many roses did Ann buy?", {"Ann", "Rose"}, {"ann"}, "I bought roses."},
      {"how many times did we buy a rose?", {"Ann", "Rose"}, {}, "I bought a rose."},
      // The same words where they name.
      {"How many times did Will go hiking?", {"Ann", "Will"}, {"will"}, "I went hiking."},
      {"how many times did will go hiking?", {"Ann", "Will"}, {"will"}, "I went hiking."},
      {"How many times did Ann and will go hiking?", {"Ann", "Will", "Bob"}, {"ann", "will"}, "I went hiking."},
      {"Ann and Will: how many times did they go hiking?", {"Ann", "Will", "Bob"}, {"ann", "will"},
       "I went hiking."},
      {"Will: how many times did you go hiking?", {"Ann", "Will"}, {"will"}, "I went hiking."},
      {"How many times did May go hiking in May?", {"Ann", "May"}, {"may"}, "I went hiking."},
      {"How many times did Ann go hiking with May?", {"Ann", "May", "Bob"}, {"ann", "may"}, "I went hiking."},
  });
  // The object word stays the object the rows must hold.
  EXPECT_EQ(ec::_count_intent("How many times did Ann buy a rose?", spoken_by({"Ann", "Rose"})).object_terms,
            TermSet{"rose"});
}

// One edit finds a subject spelt with a letter more or less, capitalised
// inside the sentence or in the subject's place in any case; never the
// question's first word (capitalised for its place), nor its verbs and
// objects (hike, park, date, camp), nor a pronoun.
TEST(CountIntent, OneEditReachesOnlyTheSubjectsSpelling) {
  // The other speakers lie one letter from an ordinary word: Mike from "hike", Bell from "Tell",
  // Mark from "Park", Kate from "Date", Cam from "camp", Shea from "she". The question in capitals
  // shows that the subject's place is enough where capitals tell nothing, since "ANA" still
  // reaches Anna.
  expect_named({
      {"Hiking: how many times did Ann go?", {"Ann", "Mike"}, {"ann"}, "I went hiking."},
      {"Tell me how many times Ann went hiking.", {"Ann", "Bell"}, {"ann"}, "I went hiking."},
      {"Park: how many times did Ann go?", {"Ann", "Mark"}, {"ann"}, "I went to the park."},
      {"How many times did Ann go to the Park?", {"Ann", "Mark"}, {"ann"}, "I went to the park."},
      {"Date night: how many times did Ann go out?", {"Ann", "Kate"}, {"ann"}, "I went out on a date night."},
      {"Camping: how many times did Ann go?", {"Ann", "Cam"}, {"ann"}, "I went camping."},
      {"How many times did Ann go camping?", {"Ann", "Cam"}, {"ann"}, "I went camping."},
      {"How many times did Ann go hiking?", {"Ann", "Mike"}, {"ann"}, "I went hiking."},
      {"how many times did ana go hiking?", {"Anna", "Ben"}, {"anna"}, "I went hiking."},
      {"How many times did Ana go hiking?", {"Anna", "Ben"}, {"anna"}, "I went hiking."},
      {"how many times did anne go hiking?", {"Ann", "Mike"}, {"ann"}, "I went hiking."},
      {"how many hikes did ana go on?", {"Anna", "Ben"}, {"anna"}, "I went on hikes."},
      {"how many times did mike go hiking?", {"Ann", "Mike"}, {"mike"}, "I went hiking."},
      {"how many times did she go hiking?", {"Shea", "Ann"}, {}, "I went hiking."},
      {"HOW MANY TIMES DID ANA GO HIKING?", {"Anna", "Mike"}, {"anna"}, "I went hiking."},
  });
}

// A name joined by an apostrophe or a hyphen is not the same name written
// without the joint: each counts its own turns, whichever apostrophe the
// question or the turn writes, composed or decomposed.
TEST(CountIntent, NamesWithJointsAreTheirOwn) {
  // Both spellings speak in each case, and the question must reach one of them. Curly and straight
  // apostrophes fold into one, as do the composed and decomposed accents, but the joint itself is
  // kept, so "D'Arcy" and "Darcy" give two names.
  const std::vector<NamedCase> cases = {
      {"How many times did D'Arcy go hiking?", {"D'Arcy", "Darcy"}, {"d'arcy"}, "I went hiking."},
      {"How many times did Darcy go hiking?", {"D'Arcy", "Darcy"}, {"darcy"}, "I went hiking."},
      {"How many times did D\u2019Arcy go hiking?", {"D'Arcy", "Darcy"}, {"d'arcy"}, "I went hiking."},
      {"How many times did D'Arcy go hiking?", {"Darcy", "D\u2019Arcy"}, {"d'arcy"}, "I went hiking."},
      {"How many times did O'Neil go hiking?", {"Oneil", "O'Neil"}, {"o'neil"}, "I went hiking."},
      {"How many times did Oneil go hiking?", {"Oneil", "O\u2019Neil"}, {"oneil"}, "I went hiking."},
      {"How many times did Anne-Marie go hiking?", {"Anne-Marie", "Annemarie"}, {"anne-marie"}, "I went hiking."},
      {"How many times did Annemarie go hiking?", {"Anne-Marie", "Annemarie"}, {"annemarie"}, "I went hiking."},
      {"How many times did D'Arcy Jos\u00e9 go hiking?", {"D'Arcy Jose\u0301", "Darcy Jos\u00e9"},
       {"d'arcyjos\u00e9"}, "I went hiking."},
      {"How many times did Darcy Jose\u0301 go hiking?", {"D'Arcy Jose\u0301", "Darcy Jos\u00e9"},
       {"darcyjos\u00e9"}, "I went hiking."},
  };
  expect_named(cases);
  // Without a joint a name keeps its published normal form.
  EXPECT_EQ(ec::_count_name("Ann Lee"), ec::_normalize_name("Ann Lee"));
  EXPECT_EQ(ec::_count_name("Jose\u0301"), "jos\u00e9");
  // A hyphen or apostrophe between letters survives and the blank between words goes, which is why
  // the parts run together as "marieo'neil".
  EXPECT_EQ(ec::_count_name("Anne-Marie O\u2019Neil"), "anne-marieo'neil");
  // A possessive 's and a hyphen standing alone are no joints, so this name falls back to the
  // plain normal form.
  EXPECT_EQ(ec::_count_name("Zo\u00eb's -"), ec::_normalize_name("Zo\u00eb's -"));
}

TEST(CountFeatures, Judgements) {
  const auto rows = spoken_by({"Ann", "Bob"});
  const auto intent = ec::_count_intent(kQuestion, rows);
  // The verdicts below depend on "hike" being the sole object term; were "ann" one too, they would
  // test something else.
  ASSERT_EQ(intent.object_terms, TermSet{"hike"});
  struct Case {
    std::string text, speaker;
    bool eligible, support;
    std::string reason;
    std::int64_t ordinal;
  };
  // An ordinal is read from the sentence that names the target: "third" and "fifth" stand beside
  // the hike and the larger wins, while "first" in a sentence about something else gives 0. The
  // same border confines "did not plan it". Bob's denial about Ann supports the question without
  // being eligible, but his own hike says nothing about her. A bare header yields no ordinal from
  // its date.
  const std::vector<Case> cases = {
      {"[Ann 2023-05-01] I went hiking for the third time, my fifth trip.", "Ann", true, true,
       "observed-target-match", 5},
      {"[Ann 2023-05-01] I did not plan it, the first time. Later we went hiking.", "Ann", true, true,
       "observed-target-match", 0},
      {"[Bob 2023-05-02] Ann did not go hiking.", "Bob", false, true, "target-negated", 0},
      {"[Bob 2023-05-02] I went hiking.", "Bob", false, false, "distractor", 0},
      {"[Ann 2023-05-02] We talked about hiking, first of all.", "Ann", false, true, "support-only", 1},
      {"[Ann 2023-05-01]", "Ann", false, false, "distractor", 0},
  };
  for (const auto& c : cases) {
    const auto f = ec::_v2_row_features(row("x", c.text, c.speaker), intent);
    EXPECT_EQ(f.eligible, c.eligible) << c.text;
    EXPECT_EQ(f.support, c.support) << c.text;
    EXPECT_EQ(f.reason, c.reason) << c.text;
    EXPECT_EQ(f.ordinal, c.ordinal) << c.text;
    // Anchors are the words that can tell one event from another. The target's own terms stand in
    // every matching row, so if they were left in, unrelated hikes would look alike.
    for (const auto& t : f.anchor_terms) {
      EXPECT_FALSE(intent.object_terms.count(t) || intent.action_aliases.count(t)) << t;
    }
  }
  const auto planned = ec::_count_intent("How many times did Ann and Bob plan a hike?", rows);
  // With two subjects named, the question is about what they did together, and the rows below are
  // judged by that.
  ASSERT_EQ(planned.subject_speakers, (TermSet{"ann", "bob"}));
  EXPECT_EQ(ec::_v2_row_features(row("p", "[Ann x] I plan a hike.", "Ann"), planned).reason, "support-only");
  EXPECT_EQ(ec::_v2_row_features(row("p", "[Ann x] We plan a hike.", "Ann"), planned).reason,
            "planned-target-match");
  EXPECT_EQ(ec::_v2_row_features(row("p", "[Ann x] Bob and Ann plan a hike.", "Ann"), planned).reason,
            "planned-target-match");
}

// Which denials undo a direct match: a negation counts inside its own
// phrase, before the action, in any spelling; a phrase that denies another
// action leaves the reported hike standing.
TEST(CountFeatures, DenialsOfTheCountedAction) {
  const auto intent = ec::_count_intent(kQuestion, spoken_by({"Ann", "Bob"}));
  struct Case {
    std::string body, reason;
  };
  const std::vector<Case> cases = {
      {"Believe it or not, I went hiking.", "observed-target-match"},
      {"Not bad, I went hiking.", "observed-target-match"},
      {"Not surprisingly, I went hiking.", "observed-target-match"},
      {"I went hiking, I didn't go swimming.", "observed-target-match"},
      {"I went swimming, I didn't go hiking.", "target-negated"},
      {"As for hiking, I didn't go.", "target-negated"},
      {"I shouldn't go hiking.", "target-negated"},
      {"I shouldnt go hiking.", "target-negated"},
      {"I mustn't go hiking.", "target-negated"},
      {"I needn't go hiking.", "target-negated"},
      {"Neither Bob nor I went hiking.", "target-negated"},
      {"I didn\u00B4t go hiking.", "target-negated"},
      {"I didn\u2032t go hiking.", "target-negated"},
      {"I didn\u02B9t go hiking.", "target-negated"},
      {"I no longer go hiking.", "target-negated"},
      {"I went hiking.", "observed-target-match"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ec::_v2_row_features(row("x", "[Ann 2023-05-01] " + c.body, "Ann"), intent).reason, c.reason) << c.body;
  }
}

// A denial reaches its verb across an intensifier or an aside set off
// between breaks, and "nobody", "no one" and "none of us" deny as "not"
// does; a denial that opens an alternative or a new clause still denies
// nothing ("Believe it or not, I went hiking").
TEST(CountFeatures, DenialsAcrossAsidesAndOfTheActor) {
  const auto intent = ec::_count_intent(kQuestion, spoken_by({"Ann", "Bob"}));
  struct Case {
    std::string body;
    bool negated;
  };
  const std::vector<Case> cases = {
      {"I never, ever went hiking.", true},
      {"I never ever went hiking.", true},
      {"I never, ever, went hiking.", true},
      {"I did not, as it happens, go hiking.", true},
      {"I didn't - as it happens - go hiking.", true},
      {"I didn\u2019t \u2014 as it happens \u2014 go hiking.", true},
      {"I did not (as it happens) go hiking.", true},
      {"I did not, however, go hiking.", true},
      {"I didn't, I swear, really go hiking.", true},
      {"Nobody went hiking.", true},
      {"No one went hiking.", true},
      {"No-one went hiking.", true},
      {"Noone went hiking.", true},
      {"None of us went hiking.", true},
      {"none of them went hiking", true},
      // Beside them, what still reports the hike.
      {"Believe it or not, I went hiking.", false},
      {"Believe it or not, as it happens, I went hiking.", false},
      {"Not bad, I went hiking.", false},
      {"If not, I went hiking.", false},
      {"I can't, as it happens, I went hiking.", false},
      {"I didn't, I went hiking.", false},
      {"No, I went hiking.", false},
      {"None of them came, I went hiking.", false},
      {"I went hiking, not once but twice.", false},
  };
  for (const auto& c : cases) {
    const auto f = ec::_v2_row_features(row("x", "[Ann 2023-05-01] " + c.body, "Ann"), intent);
    // The positive cases must be full matches; a row reduced to mere support would fail here too.
    EXPECT_EQ(f.reason, c.negated ? "target-negated" : "observed-target-match") << c.body;
  }
}

ec::_RowFeatures features(TermSet anchors, bool support = true, std::int64_t ordinal = 0) {
  // One flag fills both booleans, eligible and support; the reason is a filler.
  return {support, "x", ordinal, support, std::move(anchors)};
}

TEST(SameEvent, TimeOrdinalAndAnchorRules) {
  // Only the unit is set, because the same-event test is expected to turn on it: an occurrence
  // belongs to one speaker, an item may be reported by several.
  ec::_CountIntent occurrence;
  occurrence.count_unit = "occurrence";
  ec::_CountIntent items;
  items.count_unit = "item-or-event";
  const auto ann = row("a", "t", "Ann", "2023-05-01"), bob = row("b", "t", "Bob", "2023-05-01");
  const auto f = features({});
  // Equal times join Ann's and Bob's rows for items, and the next check shows the same pair kept
  // apart for occurrences.
  EXPECT_TRUE(ec::_same_v2_event(ann, f, {bob}, {f}, items));
  EXPECT_FALSE(ec::_same_v2_event(ann, f, {bob}, {f}, occurrence));
  // Speakers are compared by normalised name, so "ann" and "Ann" are one person.
  EXPECT_TRUE(ec::_same_v2_event(ann, f, {row("c", "t", "ann", "2023-05-01")}, {f}, occurrence));
  // Where the timestamp is empty the creation time takes its place.
  EXPECT_TRUE(ec::_same_v2_event(row("a", "t", "", "", "2023-06-01"), f, {row("c", "t", "", "", "2023-06-01")}, {f},
                                 occurrence));
  EXPECT_FALSE(ec::_same_v2_event(row("a", "t"), f, {row("c", "t")}, {f}, items));  // empty times never link

  const auto o2 = features({}, true, 2);
  // Equal ordinals join rows whose times differ: two reports of a second win are one item. For
  // occurrences the different speakers still prevent it.
  EXPECT_TRUE(ec::_same_v2_event(row("a", "t", "Ann", "x"), o2, {row("b", "t", "Bob", "y")}, {o2}, items));
  EXPECT_FALSE(ec::_same_v2_event(row("a", "t", "Ann", "x"), o2, {row("b", "t", "Bob", "y")}, {o2}, occurrence));
  // Ordinal 0 means that none was found, so two zeros are no agreement.
  EXPECT_FALSE(ec::_same_v2_event(row("a", "t", "Ann", "x"), f, {row("b", "t", "Bob", "y")}, {f}, items));

  // Builds two anchor sets with a given overlap. Support is off and the times differ below, which
  // leaves the anchors as the one thing that can link the rows.
  auto anchors = [](int shared, int only_row, int only_member) {
    TermSet a, b;
    for (int i = 0; i < shared; ++i) a.insert("s" + std::to_string(i)), b.insert("s" + std::to_string(i));
    for (int i = 0; i < only_row; ++i) a.insert("a" + std::to_string(i));
    for (int i = 0; i < only_member; ++i) b.insert("b" + std::to_string(i));
    return std::make_pair(features(a, false), features(b, false));
  };
  struct Overlap {
    int shared, row_only, member_only;
    bool link;
  };
  // The measure is shared terms over all distinct terms: 3 of 4, 18 of 25 (0.72) and 8 of 11
  // (0.727) link, 2 of 3 and 5 of 7 (0.714) do not. The border therefore lies between 0.714 and
  // 0.72, and 18 of 25 must stay on the linking side.
  for (const auto& c : std::vector<Overlap>{
           {3, 0, 1, true}, {2, 0, 1, false}, {2, 0, 0, true}, {18, 3, 4, true}, {5, 1, 1, false}, {8, 2, 1, true}}) {
    const auto [fa, fb] = anchors(c.shared, c.row_only, c.member_only);
    EXPECT_EQ(ec::_same_v2_event(row("a", "t", "Ann", "x"), fa, {row("b", "t", "Ann", "y")}, {fb}, occurrence), c.link)
        << c.shared << "/" << c.shared + c.row_only + c.member_only;
    // Even full overlap does not join two different speakers, not even when items are counted.
    EXPECT_FALSE(ec::_same_v2_event(row("a", "t", "Ann", "x"), fa, {row("b", "t", "Bob", "y")}, {fb}, items));
  }
  // Linked to the last member only; an empty group links nothing.
  EXPECT_TRUE(ec::_same_v2_event(ann, f, {row("z", "t", "Zed", "9"), bob}, {f, f}, items));
  EXPECT_FALSE(ec::_same_v2_event(ann, f, {}, {}, items));
  // Members and features are parallel lists; unequal lengths are refused in both directions rather
  // than read past the end.
  EXPECT_THROW(ec::_same_v2_event(ann, f, {row("z", "t", "Zed", "9")}, {}, items), vesk::py::ValueError);
  EXPECT_THROW(ec::_same_v2_event(ann, f, {}, {f}, items), vesk::py::ValueError);
}

TEST(SameEventGrouping, IdsAndCopies) {
  EXPECT_TRUE(ec::_group_v2_rows(kQuestion, {}).empty());
  const auto one = ec::_group_v2_rows(kQuestion, {row("r1", "[Ann 2023-05-01] We went out.", "Ann", "2023-05-01")});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].group_id, "event:772ee75cfb8e");  // SHA-256 of "occurrence" US "r1"
  // "We went out" holds the action but no hike; a row that does not match still gets a group and
  // an id.
  EXPECT_EQ(one[0].eligibility_reason, "distractor");

  // A record id that stands twice keeps the features of its first row.
  const auto twice = ec::_group_v2_rows(kQuestion, {row("d", "[Ann 2023-05-01] I went hiking.", "Ann", "2023-05-01"),
                                                    row("d", "[Ann 2023-05-09] I love pizza.", "Ann", "2023-05-09")});
  ASSERT_EQ(twice.size(), 2u);
  for (const auto& r : twice) {
    EXPECT_TRUE(r.eligible);
    EXPECT_EQ(r.eligibility_reason, "observed-target-match");
    EXPECT_EQ(r.group_id, twice[0].group_id);
  }
}

TEST(SameEventGrouping, IdsDependOnMembersAndUnitOnly) {
  const auto a = row("r1", "[Ann 2023-05-01] I went hiking.", "Ann", "2023-05-01");
  const auto b = row("r2", "[Ann 2023-05-01] I went hiking, what a hike.", "Ann", "2023-05-01");
  const auto forward = ec::_group_v2_rows(kQuestion, {a, b});
  const auto backward = ec::_group_v2_rows(kQuestion, {b, a});
  ASSERT_EQ(forward[0].group_id, forward[1].group_id);  // shared time, one speaker, both supporting
  // Reversing the rows leaves the id alone, so it can serve as a stable name for the event however
  // the evidence was ranked.
  EXPECT_EQ(backward[0].group_id, forward[0].group_id);
  EXPECT_EQ(backward[0].evidence.record_id, "r2");  // output keeps the input order
  const auto items = ec::_group_v2_rows("How many hikes did Ann go on?", {a, b});
  // The same two rows grouped as items get another id, because the unit is part of what is hashed.
  EXPECT_NE(items[0].group_id, forward[0].group_id);
  // Under v2 the rows keep the order the first policy gives them.
  const auto v1 = ec::build_count_context_projection(kQuestion, count_fixture::hikes(), "event-count/distinct/1");
  const auto v2 = ec::build_count_context_projection(kQuestion, count_fixture::hikes(), "event-count/distinct/2");
  // Checked first, since the loop reads both lists by one index.
  ASSERT_EQ(v1->ranked.size(), v2->ranked.size());
  for (std::size_t i = 0; i < v1->ranked.size(); ++i) {
    EXPECT_EQ(v1->ranked[i].evidence, v2->ranked[i].evidence);
    EXPECT_EQ(v2->ranked[i].group_id.rfind("event:", 0), 0u);
    // "unclassified" is what a row carries until the second policy has judged it, so none may be
    // left with it.
    EXPECT_NE(v2->ranked[i].eligibility_reason, "unclassified");
  }
}

TEST(CountFeatures, EmptyObjectsAndMentionMode) {
  ec::_CountIntent intent;
  intent.mode = "observed";
  intent.count_unit = "item-or-event";
  intent.action_aliases = {"go"};
  const auto f = ec::_v2_row_features(row("x", "[Ann 2023-05-01] I went first.", "Ann"), intent);
  // With no object to look for, a matching action is not enough, and the "first" in the text is
  // not read as an ordinal either.
  EXPECT_EQ(f.reason, "distractor");
  EXPECT_EQ(f.ordinal, 0);
  intent.object_terms = {"game"};
  intent.action_aliases = {"mention"};
  const auto won = row("x", "We won the game.", "Ann");
  // The row holds "game" but not the action "mention", so it merely supports the question. In the
  // mode "mentioned" below, speaking of the object is itself the action, and the same row becomes
  // a match.
  EXPECT_EQ(ec::_v2_row_features(won, intent).reason, "support-only");
  intent.mode = "mentioned";
  EXPECT_EQ(ec::_v2_row_features(won, intent).reason, "mentioned-target-match");
}

TEST(SameEventGrouping, ChronologyComparesParsedTimes) {
  // A date alone means midnight at its start.
  EXPECT_EQ(ec::_parse_row_time("2023-05-01"), ec::_parse_row_time("2023-05-01T00:00:00"));
  // Offsets are taken into account: 02:00 at +02:00 is midnight UTC, which equals the time written
  // without an offset, so a bare time is read as UTC.
  EXPECT_EQ(ec::_parse_row_time("2023-05-01T02:00:00+02:00"), ec::_parse_row_time("2023-05-01 00:00"));
  EXPECT_LT(*ec::_parse_row_time("10:30 am on 8 May, 2023"), *ec::_parse_row_time("1:56 pm on 8 May, 2023"));
  // Compared as text, "10:30 am on 9 May" would come before "1:56 pm on 8 May"; the parsed times
  // put the days right.
  EXPECT_LT(*ec::_parse_row_time("1:56 pm on 8 May, 2023"), *ec::_parse_row_time("10:30 am on 9 May, 2023"));
  // 12 am is hour 0, not noon.
  EXPECT_EQ(ec::_parse_row_time("12:05 am on 1 Jan, 2023"), ec::_parse_row_time("2023-01-01 00:05"));
  EXPECT_EQ(ec::_parse_row_time("8 May 2023"), ec::_parse_row_time("2023-05-08"));
  // Unreadable means no value rather than an error: free text, a day that does not exist, an hour
  // above 12 with pm, and a bare number.
  for (const char* bad : {"", "yesterday", "31 Feb 2023", "13:00 pm on 8 May, 2023", "9999"}) {
    EXPECT_FALSE(ec::_parse_row_time(bad)) << bad;
  }
  const std::vector<ec::RankedCountEvidence> rows = {
      row("late", "t", "", "10:30 am on 9 May, 2023"),
      row("undated", "t"),
      row("early", "t", "", "1:56 pm on 8 May, 2023"),
      row("free", "t", "", "Tuesday"),
      row("created", "t", "", "", "2023-05-08 09:00"),
      row("ranked", "t", "", "2023-05-08 09:00", "", 2),
  };
  std::vector<std::string> order;
  // The result is a list of positions in the input, so the rows themselves are not moved.
  for (std::size_t i : ec::_v2_chronology(rows)) order.push_back(rows[i].evidence.record_id);
  // "ranked" and "created" are both at 09:00 on 8 May, and the row with rank 2 goes first although
  // it stands last in the input. 13:56 that day and 10:30 the next follow. Rows without a readable
  // time come last in their input order, whether the time is missing or says "Tuesday".
  EXPECT_EQ(order, (std::vector<std::string>{"ranked", "created", "early", "late", "undated", "free"}));
}

TEST(GroupOrdering, EligibleFirstThenBestScoreThenFirstAppearance) {
  EXPECT_TRUE(ec::_ordered_groups({}).empty());
  auto r = [](const char* id, const char* group, bool eligible, double score) {
    auto x = row(id, "t");
    x.group_id = group;
    x.eligible = eligible;
    x.rank_score = score;
    return x;
  };
  // The scores tell the best member apart from other measures. g-split has 9 and 1, g-even 8 and
  // 8: by sum (10 against 16) or mean (5 against 8) g-even would lead, but by best score g-split
  // does. g-tie also has 9 and comes later because its first row does. g-eligible leads everything
  // with a mere 0.5.
  const auto groups = ec::_ordered_groups({r("1", "g-high", false, 30), r("2", "g-split", false, 9),
                                           r("3", "g-even", false, 8), r("4", "g-even", false, 8),
                                           r("5", "g-split", false, 1), r("6", "g-eligible", true, 0.5),
                                           r("7", "g-tie", false, 9)});
  std::vector<std::string> ids;
  for (const auto& [id, members] : groups) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"g-eligible", "g-high", "g-split", "g-tie", "g-even"}));
  ASSERT_EQ(groups[2].second.size(), 2u);
  // Inside a group the rows keep their input order, although row 5 stood three places after row 2.
  EXPECT_EQ(groups[2].second[0].evidence.record_id, "2");
  EXPECT_EQ(groups[2].second[1].evidence.record_id, "5");
}

// This row is the same in every VESK-COUNT/2 block whatever the question, so the render tests
// share one copy.
const std::string kMethodV2 =
    "METHOD|Determine which GROUP records qualify from the question and MEMBER evidence, then count qualifying GROUP "
    "records, not MEMBER records. All members of one group describe the same occurrence or item. direct_match and "
    "ordinal_hint_max are prioritization hints, not an answer or durable truth. Inspect MEMBER text when a group is "
    "mixed or supporting dialogue establishes identity. Plans count only when the question asks about plans; "
    "mentions count only when the question asks about mentions.";

TEST(CountRenderV2, WorkedBlock) {
  const auto p = ec::build_count_context_projection(kQuestion, count_fixture::hikes(), "event-count/distinct/2");
  ASSERT_TRUE(p);
  // Pins the id for this question, evidence and policy, so a change to what it is derived from
  // shows here even if the rendered text stays the same.
  EXPECT_EQ(p->projection_id(), "vesk-count:e968fbd31a473382ca2a");
  std::vector<std::string> reasons;
  for (const auto& r : p->ranked) reasons.push_back(r.evidence.record_id + ":" + r.eligibility_reason);
  // Both matches come first. r1 has the action without a hike, and r2 has both but denies them;
  // the exact reasons are kept on the rows even though the block below writes them more coarsely.
  EXPECT_EQ(reasons, (std::vector<std::string>{"r3:observed-target-match", "r4:observed-target-match",
                                               "r1:distractor", "r2:target-negated"}));
  // r3 and r4 have no header, so their speaker is empty and the creation date becomes their
  // timestamp. Equal date and equal speaker make them one event: two members, one timestamp, and
  // the first member's text as the representative. The empty speaker is left out of the list. Keys
  // stand in alphabetical order, which keeps the text stable.
  const std::string g1 =
      "GROUP|1|{\"direct_match\":true,\"group\":\"event:05372b224b20\",\"member_count\":2,\"members_truncated\":false,"
      "\"ordinal\":0,\"raw_ids\":[\"r3\",\"r4\"],\"reason\":\"observed-target-match\",\"representative\":\"Went hiking "
      "with Ann again.\",\"speakers\":[],\"states\":[\"observed\"],\"timestamps\":[\"2023-06-01\"]}";
  const std::string m11 =
      "MEMBER|1.1|{\"direct_match\":true,\"raw_id\":\"r3\",\"speaker\":\"\",\"state\":\"observed\",\"text\":\"Went "
      "hiking with Ann again.\",\"timestamp\":\"2023-06-01\"}";
  const std::string m12 =
      "MEMBER|1.2|{\"direct_match\":true,\"raw_id\":\"r4\",\"speaker\":\"\",\"state\":\"observed\",\"text\":\"I went "
      "hiking with Ann.\",\"timestamp\":\"2023-06-01\"}";
  // The id is the one the grouping test gets for r1 alone, as it rests on members and unit and not
  // on the other rows.
  const std::string g2 =
      "GROUP|2|{\"direct_match\":false,\"group\":\"event:772ee75cfb8e\",\"member_count\":1,\"members_truncated\":false,"
      "\"ordinal\":0,\"raw_ids\":[\"r1\"],\"reason\":\"support-or-distractor\",\"representative\":\"[Ann 2023-05-01] "
      "We went out.\",\"speakers\":[\"Ann\"],\"states\":[\"observed\"],\"timestamps\":[\"2023-05-01\"]}";
  const std::string m21 =
      "MEMBER|2.1|{\"direct_match\":false,\"raw_id\":\"r1\",\"speaker\":\"Ann\",\"state\":\"observed\",\"text\":\"[Ann "
      "2023-05-01] We went out.\",\"timestamp\":\"2023-05-01\"}";
  // For a group without a direct match the reason is the same whether its row was a distractor or
  // a denial; the denial is still visible in the states.
  const std::string g3 =
      "GROUP|3|{\"direct_match\":false,\"group\":\"event:b7447c5fdc33\",\"member_count\":1,\"members_truncated\":false,"
      "\"ordinal\":0,\"raw_ids\":[\"r2\"],\"reason\":\"support-or-distractor\",\"representative\":\"[Bob 2023-05-02] "
      "Ann did not go hiking.\",\"speakers\":[\"Bob\"],\"states\":[\"negated\"],\"timestamps\":[\"2023-05-02\"]}";
  const std::string m31 =
      "MEMBER|3.1|{\"direct_match\":false,\"raw_id\":\"r2\",\"speaker\":\"Bob\",\"state\":\"negated\",\"text\":\"[Bob "
      "2023-05-02] Ann did not go hiking.\",\"timestamp\":\"2023-05-02\"}";
  // Four rows, three groups, one of them a direct match: the answer suggested is one hike,
  // although two rows report it.
  EXPECT_EQ(p->render(),
            "VESK-COUNT/2|operation=explicit-same-event-grouping|count_unit=occurrence|candidate_count=4|"
            "event_group_count=3|direct_match_group_count=1|ordinal_hint_max=0|rendered_group_count=3|"
            "rendered_member_count=4|truncated=false\n" +
                kMethodV2 + "\n" + g1 + "\n" + m11 + "\n" + m12 + "\n" + g2 + "\n" + m21 + "\n" + g3 + "\n" + m31);
  // Shows the default budgets: 48 member rows, and texts of up to 500 characters.
  EXPECT_EQ(p->_render_v2(48, 500), p->render());

  // Three rows of budget: the first group whole, the second cut to its one member, the third not rendered.
  EXPECT_EQ(p->render(3),
            "VESK-COUNT/2|operation=explicit-same-event-grouping|count_unit=occurrence|candidate_count=4|"
            "event_group_count=3|direct_match_group_count=1|ordinal_hint_max=0|rendered_group_count=2|"
            "rendered_member_count=3|truncated=true\n" +
                kMethodV2 + "\n" + g1 + "\n" + m11 + "\n" + m12 + "\n" + g2 + "\n" + m21);
}

TEST(CountRenderV2, BudgetsAndEdgeValues) {
  // With no rows the header and the METHOD row are still written, and nothing counts as truncated.
  const ec::CountContextProjection empty{"event-count/distinct/2", "How  many things?", {}};
  EXPECT_EQ(empty.render(),
            "VESK-COUNT/2|operation=explicit-same-event-grouping|count_unit=item-or-event|candidate_count=0|"
            "event_group_count=0|direct_match_group_count=0|ordinal_hint_max=0|rendered_group_count=0|"
            "rendered_member_count=0|truncated=false\n" +
                kMethodV2);
  const auto p = ec::build_count_context_projection(kQuestion, count_fixture::hikes(), "event-count/distinct/2");
  // A budget of 0 is not the same as having no rows: here something was left out, so the block
  // says truncated.
  const std::string none = p->render(0);
  EXPECT_NE(none.find("rendered_group_count=0|rendered_member_count=0|truncated=true"), std::string::npos);
  EXPECT_EQ(none.find("GROUP|"), std::string::npos);
  // One row of budget: the eligible group cut to one member.
  const std::string one = p->render(1, 0);
  EXPECT_NE(one.find("\"member_count\":2,\"members_truncated\":true"), std::string::npos);
  EXPECT_NE(one.find("\"representative\":\"\""), std::string::npos);
  EXPECT_NE(one.find("\"text\":\"\""), std::string::npos);
  // A group whose only eligible member was cut away is no direct match, but the header still counts it.
  auto rows = p->ranked;
  // After the swap r4 leads and is made ineligible, while r3 behind it stays eligible in the same
  // group. A budget of 1 shows r4 alone, so GROUP says false while the header, which looks at all
  // members, says 1.
  std::swap(rows[0], rows[1]);
  rows[0].eligible = false;
  // Case and a mixed run of blanks before "times" do not matter for the unit, which render reads
  // from the question once more.
  const ec::CountContextProjection cut{"event-count/distinct/2", "How MANY\t times?", rows};
  const std::string text = cut.render(1);
  EXPECT_NE(text.find("count_unit=occurrence"), std::string::npos);
  EXPECT_NE(text.find("direct_match_group_count=1"), std::string::npos);
  EXPECT_NE(text.find("GROUP|1|{\"direct_match\":false"), std::string::npos);
  EXPECT_NE(text.find("\"reason\":\"support-or-distractor\""), std::string::npos);
  // Between "how" and "many" exactly one blank is accepted, and both ends must be whole words, so
  // "somehow" and "timesheets" do not make the unit an occurrence.
  for (const char* q : {"How  many times?", "somehow many times", "how many timesheets"}) {
    const ec::CountContextProjection other{"event-count/distinct/2", q, {}};
    EXPECT_NE(other.render().find("count_unit=item-or-event"), std::string::npos) << q;
  }
  // A v1 projection never renders VESK-COUNT/2, any other policy value neither.
  const ec::CountContextProjection odd{"whatever", "q", {}};
  EXPECT_EQ(odd.render().rfind("VESK-COUNT/1|", 0), 0u);
}

}  // namespace
