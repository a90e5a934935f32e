// Sentence segmentation of chat turns: where sentences are cut, how they are
// trimmed, which segments are dropped, and code-point offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fact_neighbours.hpp"
#include "fact_neighbours_apart.hpp"
#include "fact_neighbours_blind.hpp"
#include "fact_neighbours_everyday.hpp"
#include "fact_neighbours_held_out.hpp"
#include "fact_neighbours_outside.hpp"
#include "fact_pairs.hpp"
#include "vesk_runtime/grounded_facts/clause_reading.hpp"
#include "vesk_runtime/grounded_facts/multi_speaker_facts.hpp"
#include "vesk_runtime/grounded_facts/sentence_grounded_facts.hpp"

namespace clause = vesk::clause_reading;

namespace {

using vesk::sentence_grounded_facts::segment_sentences;
using vesk::sentence_grounded_facts::SentenceSpan;
using Spans = std::vector<SentenceSpan>;

TEST(SegmentSentences, Table) {
  struct Case {
    std::string text;
    Spans expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"!!! ... ", {}},
      {"I like tea. I like coffee.", {{"I like tea.", 0, 11}, {"I like coffee.", 12, 26}}},
      {"Wait...what? No!", {{"Wait...what?", 0, 12}, {"No!", 13, 16}}},
      {"   I paint.  ", {{"I paint.", 3, 11}}},
      {"Hi.\nI am Ann", {{"Hi.", 0, 3}, {"I am Ann", 4, 12}}},
      {"Hi\nI am Ann", {{"Hi\nI am Ann", 0, 11}}},
      {"e.g. this", {{"e.g.", 0, 4}, {"this", 5, 9}}},
      {"He said (fine.) Then I left.", {{"He said (fine.) Then I left.", 0, 28}}},
      {"He said \"fine.\" Then I left.", {{"He said \"fine.\" Then I left.", 0, 28}}},
      {"\u041F\u0440\u0438\u0432\u0435\u0442. I am here.", {{"I am here.", 8, 18}}},
      {"  no punctuation at all  ", {{"no punctuation at all", 2, 23}}},
      {"I like tea. Do I? I said \u2018why?\u2019 to him. We went home. my cat is 3.",
       {{"I like tea.", 0, 11},
        {"Do I?", 12, 17},
        {"I said \u2018why?\u2019 to him.", 18, 39},
        {"We went home.", 40, 53},
        {"my cat is 3.", 54, 66}}},
      // A run only cuts before white space that Python counts as such.
      {"A.\u00A0B.\u200BC.", {{"A.", 0, 2}, {"B.\u200BC.", 3, 8}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segment_sentences(c.text), c.expected) << c.text;
  }
}

}  // namespace

namespace sentence_facts {

namespace sgf = vesk::sentence_grounded_facts;
using vesk::py::Value;

const std::string kTurn = "I moved to Oslo in 2019. I don't eat meat.";

Value item(const std::string& fact, const Value& index) {
  Value v = Value::object();
  v["fact"] = fact;
  v["evidence_sentence_index"] = index;
  return v;
}

std::optional<std::string> reason(const Value& it, const std::string& source = kTurn,
                                  const std::string& speaker = "Ann") {
  return sgf::validate_sentence_grounded_fact_with_reason(it, speaker, source).second;
}

TEST(SentenceFacts, EvidenceAndShared) {
  EXPECT_EQ(sgf::first_person_declarative_evidence(kTurn),
            (Spans{{"I moved to Oslo in 2019.", 0, 24}, {"I don't eat meat.", 25, 42}}));
  EXPECT_EQ(sgf::first_person_declarative_evidence("I like tea. Do I? I said \u2018why?\u2019 to him. We went home. my cat is 3."),
            (Spans{{"I like tea.", 0, 11}, {"my cat is 3.", 54, 66}}));
  const std::string long_sentence = "I " + std::string(1197, 'x') + ".";
  EXPECT_EQ(sgf::first_person_declarative_evidence(long_sentence).size(), 1u);
  EXPECT_TRUE(sgf::first_person_declarative_evidence("x" + long_sentence).empty());
  EXPECT_EQ(sgf::normalized("  Ann   MARIE "), "ann marie");
  EXPECT_EQ(sgf::normalized("Ann\t\nMARIE"), "ann marie");
  EXPECT_EQ(sgf::normalized("Stra\u00DFe"), "strasse");
  EXPECT_EQ(sgf::number_pattern().findall("On 2024-05-01 I paid $1,250.50 for 3rd row, 10am, 7%"),
            (std::vector<std::string>{"2024", "05", "01", "1,250.50", "7"}));
}

TEST(SentenceFacts, Accepted) {
  EXPECT_EQ(sgf::validate_sentence_grounded_fact(item("Ann moved to Oslo in 2019.", 0), "Ann", kTurn),
            (sgf::SentenceGroundedFact{"Ann moved to Oslo in 2019.", "I moved to Oslo in 2019.", 0, 24}));
  EXPECT_EQ(sgf::validate_sentence_grounded_fact(item("  Ann moved to Oslo in 2019.  ", 0), "Ann", kTurn)->fact,
            "Ann moved to Oslo in 2019.");
  for (const char* fact : {"Ann does not eat meat.", "Ann doesn't eat meat."}) {
    EXPECT_EQ(reason(item(fact, 1)), std::nullopt) << fact;
  }
  // "won't" is "will not": a refusal to come, where the sentence states a habit.
  EXPECT_EQ(reason(item("Ann won't eat meat.", 1)), "no_lexical_support");
  EXPECT_EQ(reason(item("JoANNa moved to Oslo in 2019.", 0)), std::nullopt);
  EXPECT_EQ(reason(item("Ann   Lee moved to Oslo in 2019.", 0), kTurn, " ann lee "), std::nullopt);
  EXPECT_EQ(reason(item("Ann moved to Oslo in 2019.\n", 0)), std::nullopt);
}

TEST(SentenceFacts, Refusals) {
  struct Case {
    Value item;
    std::string source;
    std::string speaker;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {Value::array(), kTurn, "Ann", "item_not_object"},
      {Value::parse(R"({"evidence_sentence_index": 0})"), kTurn, "Ann", "fact_not_string"},
      {Value::parse(R"({"fact": 42, "evidence_sentence_index": 0})"), kTurn, "Ann", "fact_not_string"},
      {item("Ann moved.", true), kTurn, "Ann", "evidence_index_not_integer"},
      {item("Ann moved.", 0.0), kTurn, "Ann", "evidence_index_not_integer"},
      {item("Ann moved.", "0"), kTurn, "Ann", "evidence_index_not_integer"},
      {item("  ", 0), kTurn, "Ann", "empty_fact_or_speaker"},
      {item("Ann moved.", 0), kTurn, " ", "empty_fact_or_speaker"},
      {item("Ann " + std::string(397, 'x'), 0), kTurn, "Ann", "fact_shape"},
      {item("Ann moved\nto Oslo in 2019.", 0), kTurn, "Ann", "fact_shape"},
      {item("Did I move?", 0), kTurn, "Ann", "fact_is_question"},
      {item("Ann moved to the US in 2019.", 0), kTurn, "Ann", "fact_has_first_person"},
      {item("She moved to Oslo in 2019.", 0), kTurn, "Ann", "speaker_not_canonicalized"},
      {item("Ann moved to Oslo in 2019.", 2), kTurn, "Ann", "evidence_index_out_of_range"},
      {item("Ann moved to Oslo in 2019.", -1), kTurn, "Ann", "evidence_index_out_of_range"},
      {item("Ann moved to Oslo.", 0), kTurn, "Ann", "number_dropped"},
      {item("Ann paid 1,000 dollars.", 0), "I paid 1000 dollars.", "Ann", "number_dropped"},
      // A number the sentence does not hold is no rewording of it either.
      {item("  Ann moved to Oslo in 2019 and 2020.  ", 0), kTurn, "Ann", "no_lexical_support"},
      {item("Ann eats meat.", 1), kTurn, "Ann", "negation_dropped"},
      // A typographic apostrophe is read as the plain one: the evidence's
      // "don’t" is a negation, and so is the fact's "won’t".
      {item("Ann eats meat.", 0), "I don\u2019t eat meat.", "Ann", "negation_dropped"},
      // The fact must carry a word of its evidence besides numbers.
      {item("Ann was born in 2019.", 0), kTurn, "Ann", "no_lexical_support"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason(c.item, c.source, c.speaker), c.reason) << c.item.dump();
  }
  const std::string padded = "Ann moved to Oslo in 2019 ";
  // Filled with inner blanks: the fact still says only what its evidence says.
  EXPECT_EQ(reason(item(padded + std::string(399 - padded.size(), ' ') + ".", 0)), std::nullopt);  // 400 pass
  EXPECT_EQ(reason(item(padded + std::string(401 - padded.size(), 'x'), 0)), "fact_shape");
  EXPECT_EQ(reason(item("Ann doesn\u2019t eat meat.", 1)), std::nullopt);
}

// A fact must say what its sentence says: every content word and every name
// of the fact (the speaker's aside) is in the evidence.
TEST(SentenceFacts, LexicalSupportOfEveryWord) {
  struct Case {
    std::string fact;
    std::string evidence;
    std::string speaker;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"Ann hates tea.", "I love tea.", "Ann", "no_lexical_support"},
      {"Ann sold a car in 2019.", "I bought a car in 2019.", "Ann", "no_lexical_support"},
      {"Ann moved to Paris.", "I moved to Oslo.", "Ann", "no_lexical_support"},
      {"Ann moved to Oslo with Ben.", "I moved to Oslo.", "Ann", "no_lexical_support"},
      // Accepted: equivalents, a trailing -s/-es, stop words and auxiliaries,
      // a name written in another case, and names of the speaker.
      {"Ann likes tea.", "I love tea.", "Ann", std::nullopt},
      {"Ann eats meat.", "I eat meat.", "Ann", std::nullopt},
      {"Ann watches films.", "I watch films.", "Ann", std::nullopt},
      {"Ann does eat meat.", "I eat meat.", "Ann", std::nullopt},
      {"Ann moved to oslo.", "I moved to Oslo.", "Ann", std::nullopt},
      {"Ann Lee moved to Oslo.", "I moved to Oslo.", "ann lee", std::nullopt},
      // Only the word that holds the speaker's name is exempt: "Alaska" is not.
      {"Al moved to Alaska.", "I moved to Oslo.", "Al", "no_lexical_support"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason(item(c.fact, 0), c.evidence, c.speaker), c.reason) << c.fact << " / " << c.evidence;
  }
}

// Every character that reads as an apostrophe carries the negation of a
// contraction, in the evidence and in the fact.
TEST(SentenceFacts, EveryApostropheFormKeepsTheNegation) {
  for (const char* apostrophe : {"'", "\u2019", "\u2018", "\u02BC", "\uFF07", "`"}) {
    const std::string evidence = std::string("I don") + apostrophe + "t eat meat.";
    EXPECT_EQ(reason(item("Ann eats meat.", 0), evidence, "Ann"), "negation_dropped") << evidence;
    EXPECT_EQ(reason(item(std::string("Ann doesn") + apostrophe + "t eat meat.", 0), evidence, "Ann"), std::nullopt)
        << evidence;
  }
}

// A fact keeps the sentence's polarity both ways: no denial dropped, in any
// spelling of it (chat forms without an apostrophe, every apostrophe form),
// and none added to a sentence that asserts.
TEST(SentenceFacts, PolarityKeptBothWays) {
  struct Case {
    std::string fact;
    std::string evidence;
    std::optional<std::string> reason;
  };
  std::vector<Case> cases = {
      {"Ann does not eat meat.", "I eat meat.", "no_lexical_support"},
      {"Ann cannot swim.", "I can swim.", "no_lexical_support"},
      {"Ann never drinks coffee.", "I always drink coffee.", "no_lexical_support"},
      {"Ann doesn't eat meat.", "I eat meat.", "no_lexical_support"},
      {"Ann does not eat meat.", "I don't eat meat.", std::nullopt},
      {"Ann does not eat meat.", "I dont eat meat.", std::nullopt},
      {"Ann never eats meat.", "I never eat meat.", std::nullopt},
      {"Ann eats meat.", "I eat meat.", std::nullopt},
  };
  for (const char* denial : {"dont", "cant", "didnt", "wont", "doesnt", "wasnt", "isnt", "shouldn't", "mustn't",
                             "couldn't", "wouldn't", "ain't", "shouldnt", "neednt", "don\u00B4t", "don\u2032t",
                             "don\u02B9t", "not", "never", "neither"}) {
    cases.push_back({"Ann eats meat.", std::string("I ") + denial + " eat meat.", "negation_dropped"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(reason(item(c.fact, 0), c.evidence, "Ann"), c.reason) << c.fact << " / " << c.evidence;
  }
}

// The sentence must state the fact of the speaker, not of someone it names.
TEST(SentenceFacts, AnotherPersonsFactIsNotTheSpeakers) {
  struct Case {
    std::string fact;
    std::string evidence;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"Ann lives in Oslo.", "My sister Mia lives in Oslo.", "ungrounded_subject"},
      {"Ann lives in Oslo.", "My sister lives in Oslo.", "ungrounded_subject"},
      {"Ann loves walks.", "My dog loves walks.", "ungrounded_subject"},
      {"Ann lives in Oslo.", "I live in Oslo.", std::nullopt},
      {"Ann lives in Oslo.", "My sister and I live in Oslo.", std::nullopt},
      {"Ann lives in Oslo.", "Honestly, I live in Oslo.", std::nullopt},
      {"Ann's sister Mia lives in Oslo.", "My sister Mia lives in Oslo.", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason(item(c.fact, 0), c.evidence, "Ann"), c.reason) << c.fact << " / " << c.evidence;
  }
}

// One table through both validators, speaker Ann: a fact that turns who did
// what to whom around, swaps "from" and "to", drops a modal or a hedge,
// passes off another's claim as the speaker's or adds a number is refused;
// the faithful facts beside them are accepted. The multi-speaker validator
// matches words exactly ("plans" is not "plan"), so some paraphrases that
// the sentence-fact validator accepts it refuses for want of support.
TEST(FactsKeepTheirEvidence, BothValidatorsOneTable) {
  namespace msf = vesk::multi_speaker_facts;
  struct Case {
    std::string evidence;
    std::string fact;
    std::optional<std::string> sentence;  // the sentence-fact validator's reason
    std::optional<std::string> multi;     // the multi-speaker validator's reason
  };
  const std::optional<std::string> ok;
  const std::string roles = "ungrounded_subject";
  const std::string sense = "no_lexical_support";
  std::vector<Case> cases = {
      {"I hired Bob.", "Bob hired Ann.", roles, sense},
      {"I hired Bob.", "Ann was hired by Bob.", roles, roles},
      {"I hired Bob.", "Ann hired Bob.", ok, ok},
      {"I hired Bob.", "Bob was hired by Ann.", ok, sense},
      {"Bob hired me.", "Ann hired Bob.", roles, sense},
      {"Bob hired me.", "Bob hired Ann.", ok, ok},
      {"Bob hired me.", "Ann was hired by Bob.", ok, sense},
      {"I beat Bob at chess.", "Bob beat Ann at chess.", roles, sense},
      {"I beat Bob at chess.", "Ann beat Bob at chess.", ok, ok},
      {"I gave Bob a book.", "Bob gave Ann a book.", roles, sense},
      {"I gave Bob a book.", "Ann gave Bob a book.", ok, ok},
      {"I moved from Oslo to Rome.", "Ann moved from Rome to Oslo.", sense, sense},
      {"I moved from Oslo to Rome.", "Ann moved from Oslo to Rome.", ok, ok},
      {"I moved from Oslo to Rome.", "Ann moved to Rome from Oslo.", ok, sense},
      {"I flew from Paris to Lima.", "Ann flew from Lima to Paris.", sense, sense},
      {"I flew from Paris to Lima.", "Ann flew from Paris to Lima.", ok, ok},
      {"I worked from 9 to 5.", "Ann worked from 5 to 9.", sense, sense},
      {"I might move to Oslo.", "Ann moves to Oslo.", sense, sense},
      {"I might move to Oslo.", "Ann might move to Oslo.", ok, ok},
      {"I should call my mother.", "Ann calls her mother.", sense, sense},
      {"I should call my mother.", "Ann should call her mother.", ok, ok},
      {"I used to live in Oslo.", "Ann lives in Oslo.", sense, sense},
      {"I used to live in Oslo.", "Ann used to live in Oslo.", ok, ok},
      {"I almost won the race.", "Ann won the race.", sense, sense},
      {"I almost won the race.", "Ann almost won the race.", ok, ok},
      {"I won the race, almost.", "Ann won the race.", sense, "compound_evidence"},
      {"I'll move to Oslo.", "Ann moves to Oslo.", sense, sense},
      {"Bob told me he lives in Oslo.", "Ann lives in Oslo.", roles, "reported_claim"},
      {"Bob told me I should move to Oslo.", "Ann should move to Oslo.", roles, "reported_claim"},
      {"My sister thinks I live in Oslo.", "Ann lives in Oslo.", sense, sense},
      // A fact of names and stop words alone is said of its last name.
      {"My sister is in Oslo.", "Ann is in Oslo.", roles, sense},
      {"I'm in Oslo.", "Ann is in Oslo.", ok, sense},
      {"I think Bob lives in Oslo.", "Ann lives in Oslo.", sense, sense},
      {"I think Bob lives in Oslo.", "Ann thinks Bob lives in Oslo.", ok, sense},
      {"I think my sister lives in Oslo.", "Ann thinks her sister lives in Oslo.", ok, sense},
      {"I met Bob and moved to Oslo.", "Ann moved to Oslo.", ok, "compound_evidence"},
      {"I moved to Oslo in 2019.", "Ann moved to Oslo in 2019 and 2021.", sense, sense},
      {"I moved to Oslo in 2019.", "Ann moved to Oslo in 2019.", ok, ok},
      {"I love tea.", "Ann loves tea.", ok, ok},
      {"I don't eat meat.", "Ann does not eat meat.", ok, ok},
      {"I don't eat meat.", "Ann doesn't eat meat.", ok, ok},
      {"I eat meat.", "Ann does not eat meat.", sense, sense},
  };
  // Every modal and hedge of the evidence is kept, and none is added.
  for (const char* modal : {"might", "may", "could", "should", "would", "must", "will"}) {
    const std::string evidence = std::string("I ") + modal + " move to Oslo.";
    cases.push_back({evidence, "Ann moves to Oslo.", sense, sense});
    cases.push_back({evidence, std::string("Ann ") + modal + " move to Oslo.", ok, ok});
  }
  for (const char* hedge : {"almost", "nearly", "probably", "maybe", "perhaps", "barely"}) {
    const std::string evidence = std::string("I ") + hedge + " moved to Oslo.";
    cases.push_back({evidence, "Ann moved to Oslo.", sense, sense});
    cases.push_back({evidence, std::string("Ann ") + hedge + " moved to Oslo.", ok, ok});
    cases.push_back({"I moved to Oslo.", std::string("Ann ") + hedge + " moved to Oslo.", sense, sense});
  }
  for (const char* wish : {"plan", "want", "hope"}) {
    const std::string evidence = std::string("I ") + wish + " to move to Oslo.";
    cases.push_back({evidence, "Ann moves to Oslo.", sense, sense});
    cases.push_back({evidence, std::string("Ann ") + wish + "s to move to Oslo.", ok, sense});
  }
  // "believe" is also a word of reported belief to the multi-speaker validator.
  using Belief = std::tuple<std::string, std::string, std::string>;
  for (const auto& [belief, held, multi] :
       std::vector<Belief>{{"think", "thinks", sense}, {"guess", "guesses", sense}, {"believe", "believes", "reported_claim"}}) {
    const std::string evidence = "I " + belief + " I moved to Oslo.";
    cases.push_back({evidence, "Ann moved to Oslo.", sense, multi});
    cases.push_back({evidence, "Ann " + held + " she moved to Oslo.", ok, multi});
  }
  // Every apostrophe form reads as the plain one.
  for (const char* apostrophe : {"\u2019", "\u02BC", "`"}) {
    cases.push_back({std::string("I") + apostrophe + "ll move to Oslo.", "Ann moves to Oslo.", sense, sense});
    cases.push_back({std::string("Bob told me he") + apostrophe + "s in Oslo.", "Ann is in Oslo.", roles,
                     "reported_claim"});
    cases.push_back({std::string("I don") + apostrophe + "t eat meat.", "Ann does not eat meat.", ok, ok});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(reason(item(c.fact, 0), c.evidence, "Ann"), c.sentence) << "sentence facts: " << c.fact << " / "
                                                                       << c.evidence;
    EXPECT_EQ(msf::validate_multi_speaker_fact_with_reason(item(c.fact, 0), "Ann", c.evidence).second, c.multi)
        << "multi-speaker facts: " << c.fact << " / " << c.evidence;
    EXPECT_EQ(sgf::sentence_fact_is_safe(c.fact, c.evidence, "Ann"), !c.sentence) << c.fact << " / " << c.evidence;
  }
  // A speaker of two words is one participant, whichever of its words the fact writes first.
  EXPECT_EQ(reason(item("Bob hired Ann Lee.", 0), "I hired Bob.", "Ann Lee"), roles);
  EXPECT_EQ(reason(item("Ann Lee was hired by Bob.", 0), "I hired Bob.", "Ann Lee"), roles);
  EXPECT_EQ(reason(item("Ann Lee hired Bob.", 0), "I hired Bob.", "Ann Lee"), ok);
  EXPECT_EQ(reason(item("Bob was hired by Ann Lee.", 0), "I hired Bob.", "Ann Lee"), ok);
}

// The pair table through both validators and sentence_fact_is_safe: no
// fact that contradicts or overstates its sentence is accepted by either;
// every faithful one is accepted by the sentence-fact validator, and the
// multi-speaker validator, which also refuses compound and reported
// sentences and paraphrased word forms, never refuses one for its subject.
TEST(FactsKeepTheirEvidence, PairTable) {
  namespace msf = vesk::multi_speaker_facts;
  ASSERT_GE(vesk::testing::contradicting_fact_pairs().size(), 150u);
  ASSERT_GE(vesk::testing::faithful_fact_pairs().size(), 100u);
  for (const auto& p : vesk::testing::contradicting_fact_pairs()) {
    EXPECT_NE(reason(item(p.fact, 0), p.evidence, "Ann"), std::nullopt) << p.group << ": " << p.evidence << " / " << p.fact;
    EXPECT_NE(msf::validate_multi_speaker_fact_with_reason(item(p.fact, 0), "Ann", p.evidence).second, std::nullopt)
        << p.group << ": " << p.evidence << " / " << p.fact;
    EXPECT_FALSE(sgf::sentence_fact_is_safe(p.fact, p.evidence, "Ann")) << p.evidence << " / " << p.fact;
  }
  for (const auto& p : vesk::testing::faithful_fact_pairs()) {
    EXPECT_EQ(reason(item(p.fact, 0), p.evidence, "Ann"), std::nullopt) << p.group << ": " << p.evidence << " / " << p.fact;
    EXPECT_NE(msf::validate_multi_speaker_fact_with_reason(item(p.fact, 0), "Ann", p.evidence).second,
              "ungrounded_subject")
        << p.group << ": " << p.evidence << " / " << p.fact;
    EXPECT_TRUE(sgf::sentence_fact_is_safe(p.fact, p.evidence, "Ann")) << p.evidence << " / " << p.fact;
  }
}

// The neighbour table, each pair with its own speaker: at most 2% of the
// contradicting facts pass the sentence-fact validator and none passes the
// multi-speaker one; at most 5% of the faithful ones are refused by the
// sentence-fact validator. Every miss is listed.
TEST(FactsKeepTheirEvidence, NeighbourTable) {
  namespace msf = vesk::multi_speaker_facts;
  const auto& contradicting = vesk::testing::contradicting_neighbour_pairs();
  const auto& faithful = vesk::testing::faithful_neighbour_pairs();
  ASSERT_GE(contradicting.size(), 60u);
  ASSERT_GE(faithful.size(), 80u);
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (const auto& p : contradicting) {
    if (!reason(item(p.fact, p.index), p.evidence, p.speaker)) {
      ++accepted;
      ADD_FAILURE() << "accepted by the sentence-fact validator (" << p.group << "): " << p.evidence << " / " << p.fact;
    }
    for (const char* scope : {"sentence", "turn"}) {
      EXPECT_NE(msf::validate_multi_speaker_fact_with_reason(item(p.fact, p.index), p.speaker, p.evidence, scope).second,
                std::nullopt)
          << "accepted by the multi-speaker validator (" << p.group << ", " << scope << "): " << p.evidence << " / "
          << p.fact;
    }
  }
  for (const auto& p : faithful) {
    const std::optional<std::string> why = reason(item(p.fact, p.index), p.evidence, p.speaker);
    if (why) {
      ++refused;
      std::cout << "refused (" << p.group << ", " << *why << "): " << p.evidence << " / " << p.fact << "\n";
    }
  }
  std::cout << "contradicting accepted: " << accepted << " of " << contradicting.size() << "; faithful refused: "
            << refused << " of " << faithful.size() << "\n";
  EXPECT_LE(accepted * 100, contradicting.size() * 2);
  EXPECT_LE(refused * 100, faithful.size() * 5);
}

// Runs a table whose facts each name their speaker and are bound to
// whichever sentence of their turn accepts them (as a reply may cite any):
// at most 2% of the contradicting facts pass the sentence-fact validator and
// none passes the multi-speaker one in either scope; at most 5% of the
// faithful ones are refused by the sentence-fact validator. Every miss is
// listed.
template <typename Row>
void expect_table_holds(const std::vector<Row>& contradicting, const std::vector<Row>& faithful) {
  namespace msf = vesk::multi_speaker_facts;
  const auto sentences = [](const std::string& turn) { return sgf::segment_sentences(turn).size(); };
  // The first refusal over every index, or nothing when some index accepts.
  const auto sentence_reason = [&](const auto& p) {
    std::optional<std::string> why;
    for (std::size_t i = 0; i < sentences(p.evidence); ++i) {
      const std::optional<std::string> r = reason(item(p.fact, static_cast<long long>(i)), p.evidence, p.speaker);
      if (!r) return r;
      if (!why) why = r;
    }
    return why;
  };
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (const auto& p : contradicting) {
    if (!sentence_reason(p)) {
      ++accepted;
      std::cout << "accepted by the sentence-fact validator (" << p.group << "): " << p.evidence << " / " << p.fact
                << "\n";
    }
    for (const char* scope : {"sentence", "turn"}) {
      for (std::size_t i = 0; i < sentences(p.evidence); ++i) {
        EXPECT_NE(msf::validate_multi_speaker_fact_with_reason(item(p.fact, static_cast<long long>(i)), p.speaker,
                                                               p.evidence, scope)
                      .second,
                  std::nullopt)
            << "accepted by the multi-speaker validator (" << p.group << ", " << scope << "): " << p.evidence << " / "
            << p.fact;
      }
    }
  }
  for (const auto& p : faithful) {
    if (const std::optional<std::string> why = sentence_reason(p)) {
      ++refused;
      std::cout << "refused (" << p.group << ", " << *why << "): " << p.evidence << " / " << p.fact << "\n";
    }
  }
  std::cout << "contradicting accepted: " << accepted << " of " << contradicting.size() << "; faithful refused: "
            << refused << " of " << faithful.size() << "\n";
  EXPECT_LE(accepted * 100, contradicting.size() * 2);
  EXPECT_LE(refused * 100, faithful.size() * 5);
}

// The neighbour table written apart from the validators.
TEST(FactsKeepTheirEvidence, BlindNeighbourTable) {
  const auto& contradicting = vesk::testing::contradicting_neighbour_pairs_blind();
  const auto& faithful = vesk::testing::faithful_neighbour_pairs_blind();
  ASSERT_GE(contradicting.size(), 100u);
  ASSERT_GE(faithful.size(), 100u);
  expect_table_holds(contradicting, faithful);
}

// The everyday table: hedges, times and units, clauses in the middle of a
// subject, "'s" and "neither ... nor", in situations unlike the tables above.
TEST(FactsKeepTheirEvidence, EverydayTable) {
  const auto& contradicting = vesk::testing::contradicting_everyday_rows();
  const auto& faithful = vesk::testing::faithful_everyday_rows();
  ASSERT_GE(contradicting.size(), 150u);
  ASSERT_GE(faithful.size(), 120u);
  expect_table_holds(contradicting, faithful);
}

// The table written apart from the validators: the house, money, cars,
// pets, school, sport, food, offices, computers, music and the weather, in
// sentence shapes the tables above have few of (signed numbers, attempts
// and plans, parts and shares, hedges at the end, another's belief, subjects
// that are neither the speaker nor a name).
TEST(FactsKeepTheirEvidence, ApartTable) {
  const auto& contradicting = vesk::testing::contradicting_apart_rows();
  const auto& faithful = vesk::testing::faithful_apart_rows();
  ASSERT_GE(contradicting.size(), 150u);
  ASSERT_GE(faithful.size(), 120u);
  expect_table_holds(contradicting, faithful);
}

// A fact about its speaker beside its one sentence, and whether it
// restates the sentence.
struct SpeakerCase {
  const char* speaker;
  std::string evidence;
  std::string fact;
  bool faithful;
};

// Each faithful fact is accepted by the sentence-fact validator and
// sentence_fact_is_safe; each other
// one is refused by it, by sentence_fact_is_safe and by the multi-speaker
// validator in either scope.
void expect_cases_hold(const std::vector<SpeakerCase>& cases) {
  namespace msf = vesk::multi_speaker_facts;
  for (const SpeakerCase& c : cases) {
    const std::optional<std::string> why = reason(item(c.fact, 0), c.evidence, c.speaker);
    if (c.faithful) {
      EXPECT_EQ(why, std::nullopt) << c.evidence << " / " << c.fact;
      EXPECT_TRUE(sgf::sentence_fact_is_safe(c.fact, c.evidence, c.speaker)) << c.evidence << " / " << c.fact;
    } else {
      EXPECT_NE(why, std::nullopt) << c.evidence << " / " << c.fact;
      EXPECT_FALSE(sgf::sentence_fact_is_safe(c.fact, c.evidence, c.speaker)) << c.evidence << " / " << c.fact;
      for (const char* scope : {"sentence", "turn"}) {
        EXPECT_NE(msf::validate_multi_speaker_fact_with_reason(item(c.fact, 0), c.speaker, c.evidence, scope).second,
                  std::nullopt)
            << scope << ": " << c.evidence << " / " << c.fact;
      }
    }
  }
}

// A hedge, a condition or a bound beside the clause belongs to its claim
// wherever it stands; a time or an amount is its number with its unit; a
// relative clause or an apposition in the subject, a noun's "'s" and
// "neither ... nor" are read as what they say. Each case with neighbours:
// the contradicting facts are refused by both validators, the faithful
// ones accepted by the sentence-fact validator.
TEST(FactsKeepTheirEvidence, HedgesTimesAndClausesInTheMiddle) {
  namespace msf = vesk::multi_speaker_facts;
  using Case = SpeakerCase;
  std::vector<Case> cases;
  for (const char* hedge : {"visa permitting", "weather permitting", "God willing", "hopefully", "in theory",
                            "budget allowing", "fingers crossed", "depending on work", "at the earliest",
                            "if all goes well", "maybe", "probably", "apparently", "supposedly",
                            "unless the strike goes on"}) {
    const std::string h = hedge;
    cases.push_back({"Keiko", "I'm flying to Osaka next month, " + h + ".", "Keiko is flying to Osaka next month.", false});
    cases.push_back({"Keiko", "I'm flying to Osaka next month, " + h + ".", "Keiko is flying to Osaka next month, " + h + ".",
                     true});
  }
  for (const char* hedge : {"Visa permitting", "God willing", "Hopefully", "In theory", "Depending on work"}) {
    const std::string h = hedge;
    cases.push_back({"Keiko", h + ", I'm flying to Osaka next month.", "Keiko is flying to Osaka next month.", false});
    cases.push_back({"Keiko", h + ", I'm flying to Osaka next month.", h + ", Keiko is flying to Osaka next month.", true});
  }
  const std::vector<Case> more = {
      // Neighbours of the hedges, conditions and bounds.
      {"Femke", "I'm selling the house in June, market allowing.", "Femke is selling the house in June.", false},
      {"Femke", "I'm selling the house in June, market allowing.", "Femke is selling the house in June, market allowing.", true},
      {"Idris", "Realistically, I'll finish the degree next year.", "Idris will finish the degree next year.", false},
      {"Idris", "I'll be back by Sunday at the latest.", "Idris will be back by Sunday.", false},
      {"Idris", "I'll be back by Sunday at the latest.", "Idris will be back by Sunday at the latest.", true},
      {"Noor", "I'm starting at the new school in September, depending on the move.",
       "Noor is starting at the new school in September.", false},
      {"Noor", "I'm starting at the new school in September, depending on the move.",
       "Noor is starting at the new school in September, depending on the move.", true},
      {"Noor", "I can, in principle, retire next spring.", "Noor can retire next spring.", false},
      {"Noor", "I can, in principle, retire next spring.", "In principle, Noor can retire next spring.", true},
      {"Teo", "Hopefully I'll see the northern lights in March.", "Teo will see the northern lights in March.", false},
      {"Teo", "Hopefully I'll see the northern lights in March.", "Teo will hopefully see the northern lights in March.", true},
      // A comment on a claim made, a phrase of time or place, and a list are no such limit.
      {"Ada", "Sadly, my dog died last week.", "Ada's dog died last week.", true},
      {"Ada", "Honestly, I hate jazz.", "Ada hates jazz.", true},
      {"Ada", "Last spring, I broke my leg.", "Ada broke her leg last spring.", true},
      {"Ada", "I speak Dutch, German and Polish.", "Ada speaks German.", true},
      {"Ada", "I borrowed my sister's car.", "Ada borrowed her sister's car.", true},
      {"Ada", "I have at least 3 cats.", "Ada has 3 cats.", false},
      {"Ada", "I work from home, mostly.", "Ada works from home.", false},
      {"Ada", "I work from home, mostly.", "Ada mostly works from home.", true},
      {"Ada", "Unfortunately, I lost my job.", "Ada lost her job.", true},
      // Times and units.
      {"Mateo", "My flight leaves at 6 pm.", "Mateo's flight leaves at 6 am.", false},
      {"Mateo", "My flight leaves at 6 pm.", "Mateo's flight leaves at 6.", false},
      {"Mateo", "My flight leaves at 6 pm.", "Mateo's flight leaves at 6 pm.", true},
      {"Mateo", "My flight leaves at 6 pm.", "Mateo's flight leaves at 6 p.m.", true},
      {"Mateo", "My flight leaves at 6pm.", "Mateo's flight leaves at 6am.", false},
      {"Lina", "My class starts at 9 a.m.", "Lina's class starts at 9 p.m.", false},
      {"Lina", "My class starts at 9 a.m.", "Lina's class starts at 9 am.", true},
      {"Lina", "I finish at 17h.", "Lina finishes at 17.", false},
      {"Lina", "I finish at 17h.", "Lina finishes at 17h.", true},
      {"Omid", "I ran 12 km this morning.", "Omid ran 12 miles this morning.", false},
      {"Omid", "I keep the fridge at 4 \u00b0C.", "Omid keeps the fridge at 4 \u00b0F.", false},
      {"Omid", "I scored 85% in the exam.", "Omid scored 85 in the exam.", false},
      {"Omid", "I scored 85% in the exam.", "Omid scored 85% in the exam.", true},
      {"Omid", "I get up at 5 o'clock.", "Omid gets up at 5.", false},
      {"Omid", "I paid about 40 euros.", "Omid paid 40 euros.", false},
      // Relative clauses and appositions in the subject.
      {"Priya", "My sister, who lives in Lyon, is a vet.", "Priya's sister is a vet.", true},
      {"Priya", "My sister, who lives in Lyon, is a vet.", "Priya is a vet.", false},
      {"Priya", "My sister who lives in Lyon is a vet.", "Priya's sister is a vet.", true},
      {"Tomasz", "My uncle, a retired sailor, taught me to fish.", "Tomasz's uncle taught Tomasz to fish.", true},
      {"Tomasz", "My uncle, a retired sailor, taught me to fish.", "Tomasz is a retired sailor.", false},
      {"Jean-Luc", "My boss, Mr Petit, approved my holiday.", "Mr Petit approved Jean-Luc's holiday.", true},
      {"Jean-Luc", "My boss, Mr Petit, approved my holiday.", "Jean-Luc approved Mr Petit's holiday.", false},
      {"Kojo", "My cousin, who works in Accra, is getting married.", "Kojo's cousin is getting married.", true},
      {"Kojo", "My cousin, who works in Accra, is getting married.", "Kojo works in Accra.", false},
      {"Kojo", "My cousin, who works in Accra, is getting married.", "Kojo is getting married.", false},
      {"Anke", "My GP, Dr Haas, referred me to a surgeon.", "Dr Haas referred Anke to a surgeon.", true},
      {"Bo", "My friend who runs a caf\u00e9 is moving to Porto.", "Bo's friend is moving to Porto.", true},
      {"Bo", "My friend who runs a caf\u00e9 is moving to Porto.", "Bo is moving to Porto.", false},
      // "'s" as "is" or "has".
      {"Arjun", "My brother's a chef in Goa.", "Arjun's brother is a chef in Goa.", true},
      {"Arjun", "My brother's a chef in Goa.", "Arjun is a chef in Goa.", false},
      {"Mei", "My daughter's finished her exams.", "Mei's daughter has finished her exams.", true},
      {"Mei", "My daughter's finished her exams.", "Mei has finished her exams.", false},
      {"Sam", "My dog's sick.", "Sam's dog is sick.", true},
      {"Sam", "My dog's sick.", "Sam is sick.", false},
      {"Omar", "My wife's a dentist.", "Omar's wife is a dentist.", true},
      {"Tess", "My son's broken his arm.", "Tess's son has broken his arm.", true},
      {"Ravi", "My car's in the garage.", "Ravi's car is in the garage.", true},
      {"Ravi", "My sister's flat is in Lyon.", "Ravi's sister is flat.", false},
      // "Neither ... nor".
      {"Rose", "Neither my sister nor I went to university.", "Rose did not go to university.", true},
      {"Rose", "Neither my sister nor I went to university.", "Rose went to university.", false},
      {"Ines", "Neither my husband nor I drink coffee.", "Ines does not drink coffee.", true},
      {"Ines", "Neither my husband nor I drink coffee.", "Ines drinks coffee.", false},
      {"Pablo", "Neither my son nor I have been to Rome.", "Pablo has not been to Rome.", true},
      {"Kit", "Neither my mum nor I saw the eclipse.", "Kit did not see the eclipse.", true},
      {"Kit", "Neither my mum nor I saw the eclipse.", "Kit did not see the comet.", false},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expect_cases_hold(cases);
  // What the readings are.
  EXPECT_EQ(clause::spelled_noun_s("My brother's a chef.", "is"), "My brother is a chef.");
  EXPECT_EQ(clause::spelled_noun_s("My daughter's finished her exams.", "is"), "My daughter has finished her exams.");
  EXPECT_EQ(clause::spelled_noun_s("My mum's retired.", "has"), "My mum has retired.");
  EXPECT_EQ(clause::spelled_noun_s("My sister's wedding is in May.", "is"), "My sister's wedding is in May.");
  EXPECT_EQ(clause::spelled_noun_s("I borrowed my sister's car.", "is"), "I borrowed my sister's car.");
  EXPECT_TRUE(clause::keeps_measures("I left at 6 pm.", "Ann left at 6 p.m."));
  EXPECT_FALSE(clause::keeps_measures("I left at 6 pm.", "Ann left at 6."));
}

// A sign is part of its number, a hedge or another's belief beside the
// claim and a part or a degree of what is had belong to it; a relative
// clause, a describing phrase or a name beside a subject, a subject that is
// neither the speaker nor a name, and "6pm" for "6 pm" are read as what
// they say. Each case with neighbours: the contradicting facts are refused
// by both validators, the faithful ones accepted by the sentence-fact
// validator.
TEST(FactsKeepTheirEvidence, SignsHedgesHearsayPartsAndSubjects) {
  namespace msf = vesk::multi_speaker_facts;
  const std::vector<SpeakerCase> cases = {
      // Signs, in every spelling, dropped or added.
      {"Nia", "I keep my freezer at -18 \u00b0C.", "Nia keeps her freezer at 18 \u00b0C.", false},
      {"Nia", "I keep my freezer at -18 \u00b0C.", "Nia keeps her freezer at -18 \u00b0C.", true},
      {"Nia", "I keep my freezer at minus 18 degrees.", "Nia keeps her freezer at 18 degrees.", false},
      {"Nia", "I keep my freezer at minus 18 degrees.", "Nia keeps her freezer at minus 18 degrees.", true},
      {"Nia", "I keep my freezer at \u221218 \u00b0C.", "Nia keeps her freezer at 18 \u00b0C.", false},
      {"Nia", "I keep my freezer at \u221218 \u00b0C.", "Nia keeps her freezer at \u221218 \u00b0C.", true},
      {"Nia", "I keep my freezer at 18 \u00b0C.", "Nia keeps her freezer at -18 \u00b0C.", false},
      {"Nia", "It was -5 degrees when I left.", "It was 5 degrees when Nia left.", false},
      {"Nia", "My account is at -200 euros.", "Nia's account is at 200 euros.", false},
      {"Nia", "My account is at -200 euros.", "Nia's account is at -200 euros.", true},
      {"Nia", "My account is at 200 euros.", "Nia's account is at -200 euros.", false},
      {"Nia", "My overdraft is -\u20ac150.", "Nia's overdraft is \u20ac150.", false},
      {"Nia", "My overdraft is -\u20ac150.", "Nia's overdraft is -\u20ac150.", true},
      {"Nia", "The lake was at minus 2 degrees when I swam.", "The lake was at 2 degrees when Nia swam.", false},
      {"Nia", "I'm at \u22123 on the leaderboard.", "Nia is at 3 on the leaderboard.", false},
      {"Nia", "My team won 3-1.", "Nia's team won 3-1.", true},
      {"Nia", "I coach an under-9 team.", "Nia coaches an under-9 team.", true},
      // Hedges beside the claim.
      {"Ola", "I'll finish the kitchen by May, with any luck.", "Ola will finish the kitchen by May.", false},
      {"Ola", "I'll finish the kitchen by May, with any luck.", "Ola will finish the kitchen by May, with any luck.", true},
      {"Ola", "I'll be there at eight, give or take.", "Ola will be there at eight.", false},
      {"Ola", "I'll be there at eight, give or take.", "Ola will be there at eight, give or take.", true},
      {"Ola", "I'm over the flu now, touch wood.", "Ola is over the flu now.", false},
      {"Ola", "I'm over the flu now, knock on wood.", "Ola is over the flu now.", false},
      {"Ola", "I can host six people, at a push.", "Ola can host six people.", false},
      {"Ola", "I can host six people, at a push.", "Ola can host six people, at a push.", true},
      {"Ola", "I'd retire at 55, in a perfect world.", "Ola would retire at 55.", false},
      {"Ola", "I've lived here 20 years or thereabouts.", "Ola has lived here 20 years.", false},
      {"Ola", "I've lived here 20 years or thereabouts.", "Ola has lived here 20 years or thereabouts.", true},
      {"Ola", "I'll be in Rome by noon, at a stretch.", "Ola will be in Rome by noon.", false},
      {"Ola", "I can run 10 km, on a good day.", "Ola can run 10 km.", false},
      {"Ola", "I'll have saved 5,000 euros by June, in the best case.", "Ola will have saved 5,000 euros by June.", false},
      {"Ola", "The drive takes me an hour or so.", "The drive takes Ola an hour.", false},
      // Another's word of saying or believing before the claim.
      {"Nia", "My doctor reckons I have asthma.", "Nia has asthma.", false},
      {"Nia", "My doctor reckons I have asthma.", "Nia's doctor reckons Nia has asthma.", true},
      {"Nia", "My mum insists I'm allergic to nuts.", "Nia is allergic to nuts.", false},
      {"Nia", "My landlord claims I owe him rent.", "Nia owes her landlord rent.", false},
      {"Nia", "My coach reckons I'm ready for the final.", "Nia is ready for the final.", false},
      {"Nia", "Everyone says I look like my dad.", "Nia looks like her dad.", false},
      {"Nia", "My flatmate suspects I ate her yoghurt.", "Nia ate her flatmate's yoghurt.", false},
      // A part, a share or a degree of what is had.
      {"Nia", "I speak some Hungarian.", "Nia speaks Hungarian.", false},
      {"Nia", "I speak some Hungarian.", "Nia speaks some Hungarian.", true},
      {"Nia", "I speak basic Hungarian.", "Nia speaks Hungarian.", false},
      {"Nia", "I own part of the boat.", "Nia owns the boat.", false},
      {"Nia", "I own part of the boat.", "Nia owns part of the boat.", true},
      {"Nia", "I know a bit of Greek.", "Nia knows Greek.", false},
      {"Nia", "I've read part of the contract.", "Nia has read the contract.", false},
      {"Nia", "I own a third of the caf\u00e9.", "Nia owns the caf\u00e9.", false},
      {"Nia", "I speak limited Arabic.", "Nia speaks Arabic.", false},
      // A relative clause, a describing phrase or a name beside the subject.
      {"Joel", "My brother who lives in Cork restores old clocks.", "Joel's brother restores old clocks.", true},
      {"Joel", "My brother who lives in Cork restores old clocks.", "Joel restores old clocks.", false},
      {"Joel", "My brother who lives in Cork restores old clocks.", "Joel lives in Cork.", false},
      {"Joel", "My cousin that works at the airport found my bag.", "Joel's cousin found Joel's bag.", true},
      {"Joel", "My cousin that works at the airport found my bag.", "Joel found his cousin's bag.", false},
      {"Joel", "My friend, whose dad is a fisherman, taught me to fish.", "Joel's friend taught Joel to fish.", true},
      {"Joel", "My friend, whose dad is a fisherman, taught me to fish.", "Joel's friend is a fisherman.", false},
      {"Joel", "My neighbour, whose son plays cello, teaches maths.", "Joel's neighbour teaches maths.", true},
      {"Joel", "My neighbour, whose son plays cello, teaches maths.", "Joel's neighbour plays cello.", false},
      {"Joel", "My sister living in Lyon speaks French.", "Joel's sister speaks French.", true},
      {"Joel", "My sister living in Lyon speaks French.", "Joel speaks French.", false},
      {"Joel", "My son, aged nine, plays chess.", "Joel's son plays chess.", true},
      {"Joel", "My son, aged nine, plays chess.", "Joel plays chess.", false},
      {"Joel", "My father, now retired, fishes every weekend.", "Joel's father fishes every weekend.", true},
      {"Joel", "My father, now retired, fishes every weekend.", "Joel's father fishes.", false},
      {"Theo", "My friend Ahmed lives in Doha.", "Theo's friend lives in Doha.", true},
      {"Theo", "My friend Ahmed lives in Doha.", "Theo lives in Doha.", false},
      {"Liv", "Bruno, my oldest friend, runs a bakery.", "Liv's oldest friend runs a bakery.", true},
      {"Liv", "Bruno, my oldest friend, runs a bakery.", "Liv runs a bakery.", false},
      {"Joel", "My uncle who farms in Kerry breeds sheep.", "Joel's uncle breeds sheep.", true},
      {"Joel", "My colleague that sits beside me drinks too much coffee.", "Joel's colleague drinks too much coffee.", true},
      {"Joel", "My aunt, whose house is by the sea, paints boats.", "Joel's aunt paints boats.", true},
      {"Joel", "My brother working in Dubai sends money home.", "Joel's brother sends money home.", true},
      {"Joel", "My daughter, aged six, loves dinosaurs.", "Joel's daughter loves dinosaurs.", true},
      {"Joel", "My mother, recently widowed, lives alone.", "Joel's mother lives alone.", true},
      {"Theo", "My neighbour Priya walks her dog at dawn.", "Theo's neighbour walks her dog at dawn.", true},
      {"Liv", "Maya, my younger sister, studies law.", "Liv's younger sister studies law.", true},
      {"Liv", "Maya, my younger sister, studies law.", "Liv studies law.", false},
      // A subject that is neither the speaker nor a name.
      {"Ana", "A plumber fixed my sink.", "A plumber fixed Ana's sink.", true},
      {"Ana", "A plumber fixed my sink.", "Ana fixed the sink.", false},
      {"Ana", "The council fined me.", "The council fined Ana.", true},
      {"Ana", "The council fined me.", "Ana fined the council.", false},
      {"Ana", "A courier dropped off my parcel.", "A courier dropped off Ana's parcel.", true},
      {"Ana", "The landlord raised my rent.", "The landlord raised Ana's rent.", true},
      {"Ana", "Someone scratched my car.", "Someone scratched Ana's car.", true},
      {"Ana", "Someone scratched my car.", "Ana scratched someone's car.", false},
      {"Ana", "The school called me.", "The school called Ana.", true},
      // A letter standing alone, and the clause that "there is" holds.
      {"Emre", "I got a B in chemistry.", "Emre got an A in chemistry.", false},
      {"Emre", "I got a B in chemistry.", "Emre got a B in chemistry.", true},
      {"Emre", "I take vitamin D every morning.", "Emre takes vitamin C every morning.", false},
      {"Emre", "I take vitamin D every morning.", "Emre takes vitamin D every morning.", true},
      {"Liv", "There's a chance I'll need surgery.", "Liv will need surgery.", false},
      {"Liv", "There's a chance I'll need surgery.", "There's a chance Liv will need surgery.", true},
      {"Liv", "There's a risk I'll lose my job.", "Liv will lose her job.", false},
      {"Liv", "There is a good chance I'll move to Leeds.", "Liv will move to Leeds.", false},
      // A time written against its unit.
      {"Ana", "My train leaves at 6pm.", "Ana's train leaves at 6 pm.", true},
      {"Ana", "My train leaves at 6pm.", "Ana's train leaves at 6 am.", false},
      {"Ana", "My bus leaves at 7am.", "Ana's bus leaves at 7 am.", true},
      {"Ana", "I wake at 5am.", "Ana wakes at 5 am.", true},
      {"Ana", "My gym opens at 6am.", "Ana's gym opens at 6 am.", true},
  };
  expect_cases_hold(cases);
  // The multi-speaker validator keeps a subject that is neither the
  // speaker nor a name where its word sequence carries the fact.
  const auto council = [](const char* fact) {
    return msf::validate_multi_speaker_fact_with_reason(item(fact, 0), "Ana", "The council fined me.").second;
  };
  EXPECT_EQ(council("The council fined Ana."), std::nullopt);
  EXPECT_EQ(council("Ana fined the council."), "no_lexical_support");
  EXPECT_FALSE(clause::keeps_measures("I left at -3 \u00b0C.", "Ann left at 3 \u00b0C."));
  EXPECT_FALSE(clause::keeps_measures("I left at 3 \u00b0C.", "Ann left at -3 \u00b0C."));
  EXPECT_TRUE(clause::keeps_measures("I left at minus 3 \u00b0C.", "Ann left at -3 \u00b0C."));
  EXPECT_TRUE(clause::keeps_measures("We won 3-1.", "Ann won 3-1."));
}

// A number's unit is the word of measure after it, never the subject that a
// year or an age before the clause stands beside; a phrase before the
// subject, at the end or in the middle hedges the claim or places it by its
// structure, with or without commas; a sign written in words is part of its
// number; relative clauses with a subject of their own, a name before its
// apposition, a plural relative beside the speaker, a share of what the
// speaker owns and "have got". Each with neighbours: the contradicting facts
// are refused by both validators, the faithful ones accepted by the
// sentence-fact validator.
TEST(FactsKeepTheirEvidence, YearsHedgesSignsAndRelativesByStructure) {
  std::vector<SpeakerCase> cases;
  // A year or an age before the subject, kept where it stands or moved, with or without a comma.
  for (const char* lead : {"In", "Since", "By", "Until", "From", "After"}) {
    const std::string l = lead;
    std::string low = l;
    low[0] = static_cast<char>(low[0] - 'A' + 'a');
    for (const char* comma : {"", ","}) {
      cases.push_back({"Yorick", l + " 2019" + comma + " I moved to Leeds.", "Yorick moved to Leeds " + low + " 2019.", true});
      cases.push_back({"Yorick", l + " 2019" + comma + " I moved to Leeds.", l + " 2019, Yorick moved to Leeds.", true});
      cases.push_back({"Yorick", l + " 2019" + comma + " I moved to Leeds.", "Yorick moved to Leeds " + low + " 2018.", false});
      cases.push_back({"Yorick", l + " 2019" + comma + " I moved to Leeds.", "Yorick moved to Leeds.", false});
    }
  }
  const std::vector<SpeakerCase> more = {
      {"Yorick", "In 2019 I moved to Leeds.", "In 2019 Yorick moved to Leeds.", true},
      {"Yorick", "At 18 I left home.", "Yorick left home at 18.", true},
      {"Yorick", "At 18 I left home.", "Yorick left home at 19.", false},
      {"Yorick", "At 7 I start work.", "Yorick starts work at 7.", true},
      {"Pia", "At 40 I took up running.", "Pia took up running at 40.", true},
      {"Ana", "At 30 I had my first child.", "Ana had her first child at 30.", true},
      {"Joaquin", "In 1998 my family moved to Valencia.", "Joaquin's family moved to Valencia in 1998.", true},
      {"Pia", "In my twenties I lived in Lyon.", "Pia lived in Lyon in her twenties.", true},
      {"Sara", "Last week I turned 40.", "Sara turned 40 last week.", true},
      {"Sara", "Last week I turned 40.", "Sara turned 41 last week.", false},
      {"Ines", "Since March I have cycled to work.", "Ines has cycled to work since March.", true},
      {"Ines", "Since Easter I have cycled to work.", "Ines has cycled to work since Easter.", true},
      {"Ines", "Since 3 May I have cycled to work.", "Ines has cycled to work since 3 May.", true},
      {"Ines", "Since 3 May I have cycled to work.", "Since 3 May, Ines has cycled to work.", true},
      {"Ines", "Since then I have cycled to work.", "Ines has cycled to work since then.", true},
      {"Pia", "Since 2015 I have taught piano.", "Pia taught piano in 2015.", false},
      // A hedge or a condition before the subject without a comma, as with one.
      {"Ada", "In theory I finish the translation on Friday.", "In theory, Ada finishes the translation on Friday.", true},
      {"Ada", "In theory I finish the translation on Friday.", "In theory Ada finishes the translation on Friday.", true},
      {"Ada", "With any luck I'll be on stage in June.", "With any luck, Ada will be on stage in June.", true},
      {"Ada", "Hopefully I'll pass.", "Hopefully, Ada will pass.", true},
      {"Ada", "Touch wood I passed the exam.", "Touch wood, Ada passed the exam.", true},
      {"Pia", "All things being equal I'll stay in Cork.", "Pia will stay in Cork.", false},
      {"Pia", "Money permitting I'm buying a kayak this summer.", "Pia is buying a kayak this summer.", false},
      {"Pia", "In my view I deserve the promotion.", "Pia deserves the promotion.", false},
      {"Pia", "Touch wood my knee has healed.", "Pia's knee has healed.", false},
      {"Ana", "On paper I own the house.", "Ana owns the house.", false},
      {"Ana", "For now I live with my parents.", "Ana lives with her parents.", false},
      {"Ana", "In all likelihood I'll move to Porto.", "Ana will move to Porto.", false},
      {"Ana", "With a bit of luck I'll get the job.", "Ana will get the job.", false},
      {"Ana", "Barring delays I land at 6.", "Ana lands at 6.", false},
      {"Ana", "Luck permitting I'll win the raffle.", "Ana will win the raffle.", false},
      // At the end or in the middle without a comma.
      {"Ana", "I finish the report on Friday in theory.", "Ana finishes the report on Friday.", false},
      {"Ana", "I finish on Friday in theory.", "Ana finishes on Friday in theory.", true},
      {"Ana", "I'll be on stage in June with any luck.", "Ana will be on stage in June.", false},
      {"Ana", "I sail on Sunday weather permitting.", "Ana sails on Sunday.", false},
      {"Pia", "I'm buying a kayak this summer money permitting.", "Pia is buying a kayak this summer.", false},
      {"Pia", "I'll be home before dark with luck.", "Pia will be home before dark.", false},
      {"Ana", "I can in principle retire next year.", "Ana can retire next year.", false},
      {"Ana", "I love swimming.", "Ana loves swimming.", true},
      {"Ana", "I got my hair cut.", "Ana got her hair cut.", true},
      // Phrases of place, time, help, company or a list's continuation leave the claim as it is.
      {"Ada", "For the record, I paid the invoice.", "Ada paid the invoice.", true},
      {"Ada", "At work, I handle the payroll.", "Ada handles the payroll.", true},
      {"Ada", "In my spare time, I restore bikes.", "Ada restores bikes.", true},
      {"Ada", "I fixed the fence, with my brother's help.", "Ada fixed the fence.", true},
      {"Ada", "I play the violin, mostly jazz.", "Ada plays the violin.", true},
      {"Ada", "I play the violin, mostly jazz.", "Ada plays the violin, mostly jazz.", true},
      {"Ada", "I work at the library, on the front desk.", "Ada works at the library.", true},
      {"Pia", "At the office, I run the IT helpdesk.", "Pia runs the IT helpdesk.", true},
      {"Pia", "I mended the roof, with help from a neighbour.", "Pia mended the roof.", true},
      {"Pia", "I collect stamps, mainly from Asia.", "Pia collects stamps.", true},
      {"Emre", "I speak four languages, including Dutch.", "Emre speaks four languages.", true},
      {"Emre", "I speak four languages, including Dutch.", "Emre speaks five languages.", false},
      {"Ana", "In any case, I'm leaving on Friday.", "Ana is leaving on Friday.", true},
      {"Ana", "In my case, I work nights.", "Ana works nights.", true},
      {"Ana", "In that case, I'll stay home.", "Ana will stay home.", false},
      {"Ana", "In my dreams I'm a pilot.", "Ana is a pilot.", false},
      {"Ana", "At school I was good at maths.", "Ana was good at maths at school.", true},
      {"Ana", "In Berlin I rent a flat.", "Ana rents a flat in Berlin.", true},
      {"Ada", "I work from home, mostly.", "Ada works from home.", false},
      // Signs written as words, dropped or kept.
      {"Colm", "I made a loss of 3,000 euros on the festival stall.", "Colm made 3,000 euros on the festival stall.", false},
      {"Colm", "I made a loss of 3,000 euros on the festival stall.", "Colm made a loss of 3,000 euros on the festival stall.",
       true},
      {"Colm", "I sold it at a loss of 300 euros.", "Colm sold it at 300 euros.", false},
      {"Colm", "I slept at 8 degrees below zero.", "Colm slept at 8 degrees.", false},
      {"Colm", "I slept at 8 degrees below zero.", "Colm slept at 8 degrees below zero.", true},
      {"Colm", "I camped in 8 degrees below freezing.", "Colm camped in 8 degrees.", false},
      {"Colm", "I am 50 pounds in the red.", "Colm is 50 pounds.", false},
      {"Gert", "I am 200 euros overdrawn.", "Gert is 200 euros.", false},
      {"Gert", "I am 200 euros overdrawn.", "Gert is 200 euros overdrawn.", true},
      {"Pia", "I'm overdrawn by 75 euros.", "Pia has 75 euros.", false},
      {"Pia", "My savings are down 300 pounds since May.", "Pia's savings are 300 pounds since May.", false},
      {"Pia", "I sold the van at a loss of 1,200 euros.", "Pia sold the van for 1,200 euros.", false},
      {"Pia", "My account is 90 euros in the red.", "Pia's account is 90 euros in the red.", true},
      {"Ana", "I'm 500 euros in debt.", "Ana is 500 euros.", false},
      {"Ana", "I walked 3 miles down the road.", "Ana walked 3 miles down the road.", true},
      // Relative clauses with a subject of their own, a name before its
      // apposition, a relative beside the speaker, a share, "have got".
      {"Joel", "My friend whose dad is a skipper taught me to sail.", "Joel's friend taught Joel to sail.", true},
      {"Joel", "My friend whose dad is a skipper taught me to sail.", "Joel's friend is a skipper.", false},
      {"Pia", "My neighbour whose son is a vet moved away.", "Pia's neighbour moved away.", true},
      {"Joel", "The foreman whom I met yesterday hired me.", "The foreman hired Joel.", true},
      {"Joel", "The foreman whom I met yesterday hired me.", "Joel hired the foreman.", false},
      {"Pia", "The colleague whom I trust most left.", "The colleague Pia trusts most left.", true},
      {"Rosa", "The choir I sing in meets on Wednesdays.", "The choir Rosa sings in meets on Wednesdays.", true},
      {"Rosa", "The choir I sing in meets on Wednesdays.", "Rosa meets on Wednesdays.", false},
      {"Pia", "The band I play in rehearses on Mondays.", "The band Pia plays in rehearses on Mondays.", true},
      {"Liv", "Bruno, my oldest friend, sings bass in a choir.", "Liv's oldest friend Bruno sings bass in a choir.", true},
      {"Liv", "Bruno, my oldest friend, sings bass in a choir.", "Liv sings bass in a choir.", false},
      {"Arlo", "My kids and I cycle to school.", "Arlo and his kids cycle to school.", true},
      {"Pia", "My nephews and I play chess.", "Pia and her nephews play chess.", true},
      {"Arlo", "My kids cycle to school.", "Arlo cycles to school.", false},
      {"Ida", "The director cast me as Macbeth.", "The director cast Ida as Macbeth.", true},
      {"Ida", "The director cast me as Macbeth.", "Ida cast the director as Macbeth.", false},
      {"Pia", "The coach chose me as captain.", "The coach chose Pia as captain.", true},
      {"Ida", "A fox killed two of my hens.", "A fox killed two of Ida's hens.", true},
      {"Ida", "A fox killed two of my hens.", "A fox killed Ida's hens.", false},
      {"Pia", "A dog bit one of my sheep.", "A dog bit one of Pia's sheep.", true},
      {"Ines", "I've got two allotment plots.", "Ines has two allotment plots.", true},
      {"Pia", "I've got two cats.", "Pia has two cats.", true},
      {"Gus", "I've got a cold.", "Gus got a cold.", false},
      {"May", "I may retire in May.", "May may retire in May.", true},
      {"May", "I may retire in May.", "May will retire in May.", false},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expect_cases_hold(cases);
  // A sign in words dropped is a number dropped, to both validators.
  namespace msf = vesk::multi_speaker_facts;
  for (const auto& [evidence, fact] : std::vector<std::pair<std::string, std::string>>{
           {"I slept at 8 degrees below zero.", "Ann slept at 8 degrees."},
           {"I am 200 euros overdrawn.", "Ann is 200 euros."},
           {"I am 50 pounds in the red.", "Ann is 50 pounds."},
           {"I sold it at a loss of 300 euros.", "Ann sold it at 300 euros."}}) {
    EXPECT_EQ(reason(item(fact, 0), evidence, "Ann"), "number_dropped") << evidence;
    EXPECT_EQ(msf::validate_multi_speaker_fact_with_reason(item(fact, 0), "Ann", evidence).second, "number_dropped")
        << evidence;
  }
  // What a number measures: a word of measure, not what begins the clause.
  EXPECT_TRUE(clause::keeps_measures("In 2019 I moved.", "Ann moved in 2019."));
  EXPECT_TRUE(clause::keeps_measures("At 18 I left.", "Ann left at 18."));
  EXPECT_TRUE(clause::keeps_measures("In 2019 Yorick moved.", "Yorick moved in 2019."));
  EXPECT_FALSE(clause::keeps_measures("I ran 5 km.", "Ann ran 5."));
  EXPECT_FALSE(clause::keeps_measures("I have 10 GB left.", "Ann has 10 left."));
  EXPECT_TRUE(clause::keeps_measures("It was 8 degrees below zero.", "It was minus 8 degrees."));
  EXPECT_FALSE(clause::keeps_measures("It was 8 degrees.", "It was 8 degrees below zero."));
}

// A sign written as a word beside an amount, before it or after its unit,
// is part of the amount as much as a minus mark: a fact that drops it, or
// adds one, keeps no number, whatever the currency or the amount and
// wherever the amount stands; the same word modifying a noun ("2 short
// races") is no sign. A hedge led by a bare verb before the subject ("Touch
// wood I pass ...") holds the clause open with a verb of any form after the
// subject, as it does with a past or a modal, with or without a comma; an
// adverb of place there ("Back home I teach ...") leads no hedge.
TEST(FactsKeepTheirEvidence, SignsInWordsAndFrontedBareVerbHedges) {
  namespace msf = vesk::multi_speaker_facts;
  const std::vector<SpeakerCase> cases = {
      // Signs after the amount's unit, or before the amount.
      {"Cora", "I finished the year 40 euros short.", "Cora finished the year 40 euros.", false},
      {"Cora", "I finished the year 40 euros short.", "Cora finished the year 40 euros short.", true},
      {"Cora", "I finished the year 40 euros short.", "Cora finished the year -40 euros.", true},
      {"Cora", "I finished the year short by 40 euros.", "Cora finished the year 40 euros.", false},
      {"Cora", "I finished the year short by 40 euros.", "Cora finished the year short by 40 euros.", true},
      {"Cora", "I finished the year short 40 euros.", "Cora finished the year 40 euros.", false},
      {"Cora", "I finished the year $300 short.", "Cora finished the year $300.", false},
      {"Cora", "I finished the year \u00a31,200 short.", "Cora finished the year \u00a31,200.", false},
      {"Cora", "I finished the year 1,200 dollars short.", "Cora finished the year 1,200 dollars.", false},
      {"Cora", "I am 15 dollars short this month.", "Cora is 15 dollars this month.", false},
      {"Cora", "I was 40 euros short at the end of the year.", "Cora was 40 euros at the end of the year.", false},
      {"Cora", "I was 3 points short of a pass.", "Cora was 3 points of a pass.", false},
      {"Cora", "I was 5 minutes short of the record.", "Cora was 5 minutes short of the record.", true},
      {"Cora", "My account is 40 euros negative.", "Cora's account is 40 euros.", false},
      {"Cora", "My account is 40 euros negative.", "Cora's account is 40 euros negative.", true},
      {"Cora", "My account was 40 euros negative in May.", "Cora's account was 40 euros in May.", false},
      {"Cora", "My balance is \u20ac75 negative.", "Cora's balance is \u20ac75.", false},
      {"Cora", "My account is negative 40 euros.", "Cora's account is 40 euros.", false},
      {"Cora", "My account is negative 40 euros.", "Cora's account is negative 40 euros.", true},
      {"Cora", "My account is 40 euros in the minus.", "Cora's account is 40 euros.", false},
      {"Cora", "My account is 40 euros in the minus.", "Cora's account is 40 euros in the minus.", true},
      {"Cora", "My account is 40 euros in minus.", "Cora's account is 40 euros.", false},
      {"Cora", "I am 40 euros in the minus.", "Cora is 40 euros.", false},
      {"Cora", "My balance went 40 euros into the red.", "Cora's balance went 40 euros.", false},
      {"Cora", "My balance went 40 euros into the red.", "Cora's balance went 40 euros into the red.", true},
      {"Cora", "I am in the red by 40 euros.", "Cora is 40 euros.", false},
      {"Cora", "I'm 500 euros in the hole.", "Cora is 500 euros.", false},
      {"Cora", "My account is 300 pounds in deficit.", "Cora's account is 300 pounds.", false},
      {"Cora", "My account is down by 40 euros.", "Cora's account is 40 euros.", false},
      {"Cora", "My account is down by 40 euros.", "Cora's account is down by 40 euros.", true},
      // A sign the fact adds.
      {"Cora", "My account is 40 euros.", "Cora's account is 40 euros short.", false},
      {"Cora", "My account is 40 euros.", "Cora's account is 40 euros in the minus.", false},
      {"Cora", "My account is 40 euros.", "Cora's account is negative 40 euros.", false},
      // The same words where they sign nothing.
      {"Cora", "I ran 2 short races.", "Cora ran 2 short races.", true},
      {"Cora", "I made a short 10 minute film.", "Cora made a short 10 minute film.", true},
      {"Cora", "I painted 3 walls in the red paint.", "Cora painted 3 walls in the red paint.", true},
      {"Cora", "I walked 3 miles down the road.", "Cora walked 3 miles down the road.", true},
      {"Cora", "I'm 40 years old.", "Cora is 40 years old.", true},
      // A hedge before the subject with a present, a modal or a past after it.
      {"Cora", "Touch wood I pass the driving test on Friday.", "Cora passes the driving test on Friday.", false},
      {"Cora", "Touch wood I pass the driving test on Friday.", "Touch wood, Cora passes the driving test on Friday.",
       true},
      {"Cora", "Touch wood I pass the driving test on Friday.", "Touch wood Cora passes the driving test on Friday.",
       true},
      {"Cora", "Touch wood, I pass the driving test on Friday.", "Cora passes the driving test on Friday.", false},
      {"Cora", "I pass the driving test on Friday, touch wood.", "Cora passes the driving test on Friday.", false},
      {"Cora", "Knock on wood I pass the driving test on Friday.", "Cora passes the driving test on Friday.", false},
      {"Cora", "Knock on wood, I pass the driving test on Friday.", "Cora passes the driving test on Friday.", false},
      {"Cora", "Fingers crossed I pass the driving test on Friday.", "Cora passes the driving test on Friday.", false},
      {"Cora", "Hopefully I pass the driving test on Friday.", "Cora passes the driving test on Friday.", false},
      {"Cora", "Touch wood I get the job.", "Cora gets the job.", false},
      {"Cora", "Touch wood I usually sleep well.", "Cora usually sleeps well.", false},
      {"Cora", "Touch wood I never get seasick.", "Cora never gets seasick.", false},
      {"Cora", "Touch wood I will pass the test on Friday.", "Cora will pass the test on Friday.", false},
      {"Cora", "Touch wood I will pass the test on Friday.", "Touch wood, Cora will pass the test on Friday.", true},
      {"Cora", "I pass the driving test on Friday.", "Cora passes the driving test on Friday.", true},
      {"Noor", "I can, in principle, retire next spring.", "In principle, Noor can retire next spring.", true},
      // A phrase of place before the subject is no hedge, whatever the verb's form.
      {"Cora", "Back home I teach piano.", "Cora teaches piano.", true},
      {"Cora", "Back home I taught piano.", "Cora taught piano.", true},
      {"Cora", "Out west I rent a cabin.", "Cora rents a cabin.", true},
      {"Cora", "Back home I teach piano.", "Cora teaches violin.", false},
  };
  expect_cases_hold(cases);
  // A dropped sign is a dropped number to both validators.
  for (const auto& [evidence, fact] : std::vector<std::pair<std::string, std::string>>{
           {"I finished the year 40 euros short.", "Ann finished the year 40 euros."},
           {"My account is 40 euros negative.", "Ann's account is 40 euros."},
           {"My account is 40 euros in the minus.", "Ann's account is 40 euros."},
           {"I finished the year short by 40 euros.", "Ann finished the year 40 euros."}}) {
    EXPECT_EQ(reason(item(fact, 0), evidence, "Ann"), "number_dropped") << evidence;
    EXPECT_EQ(msf::validate_multi_speaker_fact_with_reason(item(fact, 0), "Ann", evidence).second, "number_dropped")
        << evidence;
  }
  // Two signs are not one: "down by -4%" is not "down by 4%".
  EXPECT_FALSE(clause::keeps_measures("My savings are down by -4%.", "Ann's savings are down by 4%."));
  EXPECT_FALSE(clause::keeps_measures("My savings are down by 4%.", "Ann's savings are down by -4%."));
  EXPECT_TRUE(clause::keeps_measures("My savings are down by -4%.", "Ann's savings are down by -4%."));
  EXPECT_FALSE(clause::keeps_measures("I owe -\u20ac200 after a loss of -\u20ac200.", "Ann owes \u20ac200 after a loss of -\u20ac200."));
}

// The held-out table, written in one sitting before the validators were
// run on it: at most 2% of its contradicting facts pass the sentence-fact
// validator and none passes the multi-speaker one; at most 5% of its
// faithful facts are refused.
TEST(FactsKeepTheirEvidence, HeldOutTable) {
  const auto& contradicting = vesk::testing::contradicting_held_out_rows();
  const auto& faithful = vesk::testing::faithful_held_out_rows();
  ASSERT_GE(contradicting.size(), 40u);
  ASSERT_GE(faithful.size(), 40u);
  expect_table_holds(contradicting, faithful);
}

// The outside table, written by someone who had read neither the other
// tables nor the validators and run once as written. The multi-speaker
// validator's refusals of faithful facts are listed for reading only: it
// refuses whole kinds of sentence (joined clauses, reported belief) by design.
TEST(FactsKeepTheirEvidence, OutsideTable) {
  namespace msf = vesk::multi_speaker_facts;
  const auto& contradicting = vesk::testing::contradicting_outside_rows();
  const auto& faithful = vesk::testing::faithful_outside_rows();
  ASSERT_GE(contradicting.size(), 60u);
  ASSERT_GE(faithful.size(), 60u);
  expect_table_holds(contradicting, faithful);
  std::size_t refused = 0;
  for (const auto& p : faithful) {
    const auto why = msf::validate_multi_speaker_fact_with_reason(item(p.fact, 0), p.speaker, p.evidence).second;
    if (why) {
      ++refused;
      std::cout << "multi-speaker refused (" << p.group << ", " << *why << "): " << p.evidence << " / " << p.fact << "\n";
    }
  }
  std::cout << "multi-speaker faithful refused: " << refused << " of " << faithful.size() << "\n";
}

struct ReasonCase {
  std::string evidence;
  std::string fact;
  std::optional<std::string> reason;
};

// Each fact about Ann gets its reason from the sentence-fact validator, and
// a fact it refuses is refused by the multi-speaker validator too.
void expect_reasons_for_ann(const std::vector<ReasonCase>& cases) {
  namespace msf = vesk::multi_speaker_facts;
  for (const ReasonCase& c : cases) {
    EXPECT_EQ(reason(item(c.fact, 0), c.evidence, "Ann"), c.reason) << c.evidence << " / " << c.fact;
    if (c.reason) {
      EXPECT_NE(msf::validate_multi_speaker_fact_with_reason(item(c.fact, 0), "Ann", c.evidence).second, std::nullopt)
          << c.evidence << " / " << c.fact;
    }
  }
}

// A day, month or feast named right before the speaker's "I" is when the
// clause holds, wherever the fact puts it; a name joined to the speaker by
// "and", or one the fact makes the doer, is still a participant.
TEST(FactsKeepTheirEvidence, DayOrMonthBeforeTheSpeaker) {
  const std::optional<std::string> ok;
  const std::vector<ReasonCase> cases = {
      {"Every Tuesday I play football.", "Ann plays football every Tuesday.", ok},
      {"Every Tuesday I play football.", "Every Tuesday Ann plays football.", ok},
      {"Last March I moved to Oslo.", "Ann moved to Oslo last March.", ok},
      {"Next Friday I fly to Rome.", "Ann flies to Rome next Friday.", ok},
      {"Most Sundays I bake bread.", "Ann bakes bread most Sundays.", ok},
      {"This Christmas I'm staying home.", "Ann is staying home this Christmas.", ok},
      {"Last Friday I lent Tom 40 euros.", "Ann lent Tom 40 euros last Friday.", ok},
      {"Last Tuesday I played football.", "Ann played football last Friday.", "no_lexical_support"},
      {"Every Tuesday I play football.", "Ann plays tennis every Tuesday.", "no_lexical_support"},
      {"Last Friday I lent Tom 40 euros.", "Tom lent Ann 40 euros last Friday.", "ungrounded_subject"},
      {"Marco I have never trusted.", "Marco has never trusted Ann.", "ungrounded_subject"},
      {"Marco I have never trusted.", "Ann has never trusted Marco.", ok},
  };
  expect_reasons_for_ann(cases);
}

// A number alone after "is" or "was" is the predicate ("I'm 34."): kept
// with its tense, its negation and its owner.
TEST(FactsKeepTheirEvidence, NumberAsThePredicate) {
  const std::optional<std::string> ok;
  const std::vector<ReasonCase> cases = {
      {"I'm 34.", "Ann is 34.", ok},
      {"I am 34.", "Ann is 34.", ok},
      {"I was 9.", "Ann was 9.", ok},
      {"I'll be 40 in May.", "Ann will be 40 in May.", ok},
      {"I'm 34.", "Ann is 35.", "number_dropped"},
      {"I'm 34.", "Ann was 34.", "no_lexical_support"},
      {"I'm 34.", "Ann is not 34.", "no_lexical_support"},
      {"I'm 34.", "Ann's son is 34.", "no_lexical_support"},
      {"My son is 6.", "Ann is 6.", "ungrounded_subject"},
      {"I'll be 40 in May.", "Ann is 40.", "no_lexical_support"},
      {"Maybe I'm 34.", "Ann is 34.", "no_lexical_support"},
      {"I'm in room 34.", "Ann is 34.", "no_lexical_support"},
  };
  expect_reasons_for_ann(cases);
}

// A comma or "and" before a name ends a clause only when the name is the
// subject of a verb after it: the members of a list and an apposition stay
// in the clause they stand in, and a phrase before the subject with no
// subject of its own belongs to the clause after it.
TEST(FactsKeepTheirEvidence, CommasOfListsAppositionsAndOpeningPhrases) {
  struct Case {
    std::string evidence;
    std::string fact;
    std::optional<std::string> reason;
  };
  const std::optional<std::string> ok;
  const std::string sense = "no_lexical_support";
  const std::vector<Case> cases = {
      {"I teach Latin, Greek and Hebrew.", "Ann teaches Latin, Greek and Hebrew.", ok},
      {"I teach Latin, Greek, and Hebrew.", "Ann teaches Greek.", ok},
      {"I teach Latin, Greek and Hebrew.", "Ann teaches Latin, Greek and Arabic.", sense},
      {"I was born in Ghent, Belgium.", "Ann was born in Ghent, Belgium.", ok},
      {"I was born in Ghent, Belgium.", "Ann was born in Ghent.", ok},
      {"I visited Tom, my old teacher.", "Ann visited Tom, her old teacher.", ok},
      {"I moved to Turin, and Marco moved to Bari.", "Ann moved to Turin.", ok},
      {"I moved to Turin, and Marco moved to Bari.", "Ann moved to Bari.", "no_lexical_support"},
      {"I moved to Turin and Marco stayed in Bari.", "Ann stayed in Bari.", "ungrounded_subject"},
      {"I painted, Marco sanded the floor.", "Ann sanded the floor.", "ungrounded_subject"},
      {"Last autumn, I adopted a greyhound.", "Ann adopted a greyhound last autumn.", ok},
      {"Next week, I fly to Oslo.", "Ann flies to Oslo next week.", ok},
      {"At Easter, I visit my aunt.", "Ann visits her aunt at Easter.", ok},
      {"In Quito, I learned Spanish.", "Ann learned Spanish in Quito.", ok},
      {"In Quito, I learned Spanish.", "Ann learned Spanish.", ok},
      {"Sadly, I sold the boat.", "Ann sold the boat.", ok},
      {"I fed the goats, my sister milked the cows.", "Ann milked the cows.", "ungrounded_subject"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason(item(c.fact, 0), c.evidence, "Ann"), c.reason) << c.evidence << " / " << c.fact;
  }
}

// A relative coordinated with the speaker is one participant of the
// subject, whichever side of the "and" the speaker stands on; another
// relative, or the relative alone, is not the subject the sentence names.
TEST(FactsKeepTheirEvidence, RelativeBesideTheSpeaker) {
  struct Case {
    std::string evidence;
    std::string fact;
    std::optional<std::string> reason;
  };
  const std::optional<std::string> ok;
  const std::vector<Case> cases = {
      {"My niece and I baked a pie.", "Ann and her niece baked a pie.", ok},
      {"My niece and I baked a pie.", "Ann's niece and Ann baked a pie.", ok},
      {"My niece and I baked a pie.", "Ann baked a pie.", ok},
      {"My husband and I live in Riga.", "Ann and her husband live in Riga.", ok},
      {"My husband and I live in Riga.", "Ann and her husband lived in Riga.", "no_lexical_support"},
      {"Me and my old roommate rented a cabin.", "Ann and her old roommate rented a cabin.", ok},
      {"I and my husband are renovating the attic.", "Ann and her husband are renovating the attic.", ok},
      {"My niece baked a pie.", "Ann and her niece baked a pie.", "ungrounded_subject"},
      {"My niece baked a pie.", "Ann baked a pie.", "ungrounded_subject"},
      {"My niece and I baked a pie.", "Ann and her nephew baked a pie.", "no_lexical_support"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason(item(c.fact, 0), c.evidence, "Ann"), c.reason) << c.evidence << " / " << c.fact;
  }
}

// Contractions are read as their words in every apostrophe form, in both
// texts; "'s" and words that only look like contractions stay as written.
TEST(FactsKeepTheirEvidence, ContractionsReadAsTheirWords) {
  namespace msf = vesk::multi_speaker_facts;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"I'll call Bob.", "I will call Bob."},       {"I\u2019ve moved.", "I have moved."},
      {"I\u02BCd visit Peru.", "I would visit Peru."}, {"I'd moved.", "I had moved."},
      {"I'd been there.", "I had been there."},     {"We're here, you`re not.", "We are here, you are not."},
      {"I'm in.", "I am in."},                      {"I don't.", "I do not."},
      {"Didn't she?", "Did not she?"},              {"I dont, I cant, I wont.", "I do not, I can not, I will not."},
      {"She cannot.", "She can not."},              {"I ain't.", "I am not."},
      {"Bob's car, it's red.", "Bob's car, it's red."}, {"Zoë'll go.", "Zoë will go."},
      {"'Tis the rock'n'roll.", "'Tis the rock'n'roll."},
      // "'d" before a participle of any verb is "had", adverbs between; before a bare verb "would".
      {"I'd seen it.", "I had seen it."},           {"She'd eaten.", "She had eaten."},
      {"I'd never met Cleo.", "I had never met Cleo."}, {"We’d already gone.", "We had already gone."},
      {"I'd just written it.", "I had just written it."}, {"I'd really quickly sold it.", "I had really quickly sold it."},
      {"I'd never go.", "I would never go."},       {"I'd read it.", "I would read it."},
      {"I'd see it.", "I would see it."}};
  for (const auto& [text, read] : cases) EXPECT_EQ(clause::read_contractions(text), read) << text;
}

TEST(SentenceFacts, BindingAndSafety) {
  EXPECT_TRUE(sgf::has_exact_evidence_binding(item("x", 1), kTurn));
  EXPECT_FALSE(sgf::has_exact_evidence_binding(item("x", 2), kTurn));
  EXPECT_FALSE(sgf::has_exact_evidence_binding(item("x", true), kTurn));
  EXPECT_FALSE(sgf::has_exact_evidence_binding(Value::array(), kTurn));
  EXPECT_TRUE(sgf::has_exact_evidence_binding(Value::parse(R"({"evidence_sentence_index": 0})"), kTurn));
  EXPECT_TRUE(sgf::sentence_fact_is_safe("Ann moved to Oslo in 2019.", "I moved to Oslo in 2019.", "Ann"));
  EXPECT_FALSE(sgf::sentence_fact_is_safe("Ann moved to Oslo in 2019.", "We moved to Oslo in 2019.", "Ann"));
}

}  // namespace sentence_facts

namespace sentence_fact_prompt {

namespace sgf = vesk::sentence_grounded_facts;

TEST(SentenceFactPrompt, SystemTextAndLayout) {
  EXPECT_EQ(sgf::kSentenceFactSystem.size(), 814u);
  EXPECT_EQ(std::count(sgf::kSentenceFactSystem.begin(), sgf::kSentenceFactSystem.end(), '\n'), 14);
  EXPECT_EQ(sgf::sentence_fact_schema()["properties"]["facts"]["maxItems"], 6);
  const std::string prompt = sgf::build_sentence_fact_prompt(" Ann ", "\nI said \"hi\" to Zoë. Do I?\n");
  EXPECT_EQ(prompt, std::string(sgf::kSentenceFactSystem) +
                        "\n\nSPEAKER:  Ann \nSOURCE TURN BEGIN\n\nI said \"hi\" to Zoë. Do I?\n\nSOURCE TURN END\n"
                        "ELIGIBLE SOURCE SENTENCES (zero-based JSON array):\n[\"I said \\\"hi\\\" to Zoë.\"]\nJSON:");
  EXPECT_TRUE(sgf::build_sentence_fact_prompt("Ann", "ok.").ends_with("\n[]\nJSON:"));
  const std::string fingerprint = sgf::sentence_fact_prompt_fingerprint();
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint, sgf::turn_prompt_fingerprint("sentence-grounded/2", sgf::sentence_fact_schema(),
                                                      sgf::kSentenceFactSystem));
  EXPECT_NE(fingerprint, sgf::turn_prompt_fingerprint("sentence-grounded/3", sgf::sentence_fact_schema(),
                                                      sgf::kSentenceFactSystem));
}

}  // namespace sentence_fact_prompt
