// Multi-speaker facts: the prompt and its fingerprint, the eligible evidence
// and token views of a turn, and the validation of model facts with reason codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/grounded_facts/clause_reading.hpp"
#include "vesk_runtime/grounded_facts/multi_speaker_facts.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

namespace clause = vesk::clause_reading;

namespace {

namespace msf = vesk::multi_speaker_facts;
using vesk::py::Value;
using Seq = clause::TokenSequence;
using Set = clause::TokenSet;

// The index is a Value and not an integer, so that the refusal tests can pass a boolean, a
// fraction or a string in its place.
Value item(const std::string& fact, const Value& index) {
  Value v = Value::object();
  v["fact"] = fact;
  v["evidence_sentence_index"] = index;
  return v;
}

// Keeps the second half of the validator's result: a reason code when the fact is refused, nullopt
// when it is accepted. Most tables below compare against this alone.
std::optional<std::string> reason(const Value& it, const std::string& speaker, const std::string& source,
                                  const std::string& scope = "sentence") {
  return msf::validate_multi_speaker_fact_with_reason(it, speaker, source, scope).second;
}

// Pins the prompt so that no edit goes unnoticed. The size and line-feed checks come before the
// fingerprint because they say more about what moved: the system text itself, or the payload of
// version, schema and text. A deliberate change to the prompt has to update these numbers
// together.
TEST(MultiSpeakerPrompt, FingerprintAndSystemText) {
  EXPECT_EQ(msf::kSystem.size(), 1112u);
  EXPECT_EQ(std::count(msf::kSystem.begin(), msf::kSystem.end(), '\n'), 18);
  Value payload = Value::object();
  payload["prompt_version"] = std::string(msf::kPromptVersion);
  payload["schema"] = msf::schema();
  payload["system"] = std::string(msf::kSystem);
  EXPECT_EQ(vesk::py::canonical_json(payload).size(), 1461u);
  EXPECT_EQ(msf::prompt_fingerprint(), "1748634df2079c668df7c593ce37165df1454af228998b73237b418a9695285a");
}

TEST(MultiSpeakerPrompt, Layout) {
  // The speaker is inserted as given, blanks included, so " Ida " leaves two blanks after the
  // colon.
  const std::string head = std::string(msf::kSystem) + "\n\nSPEAKER:  Ida \nSOURCE TURN BEGIN\n";
  EXPECT_EQ(msf::build_prompt(" Ida ", "ok thanks."),
            head + "ok thanks.\nSOURCE TURN END\nELIGIBLE SOURCE SENTENCES (zero-based JSON array):\n[]\nJSON:");
  // The turn appears twice: raw between its markers, and as a JSON array of eligible sentences
  // whose positions are the indexes a fact cites. Quotation marks are escaped in the array while
  // "ë" stays as it is. A turn with no eligible sentence, such as "ok thanks.", still gets an
  // empty array.
  EXPECT_EQ(msf::build_prompt(" Ida ", "I met Zoë. \"Hi\" I said."),
            head + "I met Zoë. \"Hi\" I said.\nSOURCE TURN END\nELIGIBLE SOURCE SENTENCES (zero-based JSON array):\n"
                   "[\"I met Zoë.\", \"\\\"Hi\\\" I said.\"]\nJSON:");
}

TEST(MultiSpeakerEvidence, Table) {
  using Spans = std::vector<msf::SentenceSpan>;
  EXPECT_EQ(msf::declarative_evidence(""), Spans{});
  // Offsets are half-open and refer to the untrimmed turn: two leading blanks put "Hello there."
  // at 2 to 14, and the next sentence runs from 15 to 32.
  EXPECT_EQ(msf::declarative_evidence("  Hello there. We moved to Lyon.  "),
            (Spans{{"Hello there.", 2, 14}, {"We moved to Lyon.", 15, 32}}));
  EXPECT_EQ(msf::declarative_evidence("We moved to Lyon. Did you?"), (Spans{{"We moved to Lyon.", 0, 17}}));
  // A question mark inside a word is enough to drop the sentence, and the offsets of what follows
  // still count the dropped text: "Fine." starts at 13.
  EXPECT_EQ(msf::declarative_evidence("Ask a?b now. Fine."), (Spans{{"Fine.", 13, 18}}));
  // A sentence opening in lower case is normally not eligible, so "it rained all day." is dropped
  // while "It rained all day." is kept. An opening "we" is accepted in lower case, but "ours" is
  // not.
  for (const char* none : {"it rained all day.", "ours is blue.", "ok thanks."}) {
    EXPECT_TRUE(msf::declarative_evidence(none).empty()) << none;
  }
  for (const char* kept : {"It rained all day.", "we stayed home.", "I see."}) {
    EXPECT_EQ(msf::declarative_evidence(kept).size(), 1u) << kept;
  }
  // The sentence has 4 + 1195 + 1 = 1200 characters and is still eligible. The next line puts one
  // more "x" into it, and at 1201 it is dropped, so the limit includes 1200.
  const std::string long_sentence = "Ann " + std::string(1195, 'x') + ".";
  EXPECT_EQ(msf::declarative_evidence(long_sentence).size(), 1u);
  EXPECT_TRUE(msf::declarative_evidence("Ann x" + long_sentence.substr(4)).empty());
}

TEST(MultiSpeakerTokens, Views) {
  // Both views find capitalised words, but the groundable one leaves out the sentence opener
  // "The", whose capital says nothing about a name. "i'm" stays in both. The single letters "I"
  // and "A" are in neither.
  EXPECT_EQ(clause::cap_tokens("I'm in Oslo. The trip was long."), (Set{"i'm", "oslo", "the"}));
  EXPECT_EQ(clause::groundable_cap_tokens("I'm in Oslo. The trip was long."), (Set{"i'm", "oslo"}));
  EXPECT_EQ(clause::cap_tokens("I went with A. O'Neil"), (Set{"o'neil"}));
  // The content view drops names, while the binding view keeps them in place with an "@" mark, so
  // that who did what to whom can be compared by order. A word capitalised once counts as a name
  // throughout the text: the later "oslo" is missing from the first view and is "@oslo" in the
  // second. Verbs of one sense share a token that carries the tense, so "love" becomes
  // like_present and "loved" like_past.
  EXPECT_EQ(clause::content_sequence("Oslo is nice. I love oslo."), (Seq{"nice", "like_present"}));
  EXPECT_EQ(clause::binding_sequence("Oslo is nice. I love oslo."), (Seq{"@oslo", "nice", "like_present", "@oslo"}));
  EXPECT_EQ(clause::content_sequence("Also, we loved it."), (Seq{"like_past"}));
  EXPECT_EQ(clause::binding_sequence("Also, we loved it."), (Seq{"@also", "like_past"}));
  EXPECT_EQ(clause::binding_sequence("I'm here."), (Seq{"@i'm", "here"}));
  EXPECT_EQ(clause::content_sequence("I have 2.5 cats"), (Seq{"possess_present", "2.5", "cats"}));
  // A number takes at most one decimal part, so "1.2.3" reads as "1.2" and "3", and a letter next
  // to a digit is split from it, as in "x2".
  EXPECT_EQ(clause::content_words("1.2.3 x2 3.5 km"), (Seq{"1.2", "3", "x", "2", "3.5", "km"}));
  // "could" is folded into "can", so the two count as the same modality. "start" is reported as
  // well, but "stop" and "ceases" are not.
  EXPECT_EQ(clause::modality_tokens("She could start soon, maybe."), (Set{"can", "start", "maybe"}));
  EXPECT_EQ(clause::modality_tokens("We stop at noon. It ceases."), Set{});
  EXPECT_TRUE(clause::is_contiguous_subsequence({"a", "b"}, {"x", "a", "b"}));
  EXPECT_FALSE(clause::is_contiguous_subsequence({"a", "b"}, {"a", "x", "b"}));
  // An empty sequence is not contained in anything, not even in another empty one. Otherwise a
  // fact with no content words would count as supported by whatever it cites.
  EXPECT_FALSE(clause::is_contiguous_subsequence({}, {}));
  EXPECT_FALSE(clause::is_contiguous_subsequence({"a", "b"}, {"a"}));
  // Paired single quotes or backticks count once outer blanks are trimmed, even with nothing
  // between them, and so does a leading ">". A lone quote, an unmatched pair and double quotes do
  // not.
  for (const char* yes : {"  'yes'  ", "`x`", "''", "> quoted reply", ">"}) EXPECT_TRUE(clause::is_quote_wrapped(yes)) << yes;
  for (const char* no : {"'", "'yes`", "\"yes\""}) EXPECT_FALSE(clause::is_quote_wrapped(no)) << no;
}

// Names of any script are whole tokens: an accented name is one name, not
// two ASCII fragments that a changed name would share.
TEST(MultiSpeakerTokens, UnicodeNamesAreWhole) {
  EXPECT_EQ(clause::cap_tokens("We flew to Québec."), (Set{"québec", "we"}));
  EXPECT_EQ(clause::content_sequence("We flew to Québec."), (Seq{"flew"}));
  EXPECT_EQ(clause::cap_tokens("Élodie came."), (Set{"élodie"}));
  EXPECT_EQ(reason(item("Ida met Jürgen today.", 0), "Ida", "I met Jörgen today."), "fabricated_proper_noun");
  EXPECT_EQ(reason(item("Ida met Jörgen today.", 0), "Ida", "I met Jörgen today."), std::nullopt);
}

TEST(MultiSpeakerValidation, Accepted) {
  const auto ida = msf::validate_multi_speaker_fact(item("Ida adopted a puppy.", 0), "Ida", "I adopted a puppy.");
  ASSERT_TRUE(ida);
  EXPECT_EQ(*ida, (msf::SentenceGroundedFact{"Ida adopted a puppy.", "I adopted a puppy.", 0, 18}));
  // Blanks around the fact and the speaker are trimmed before the checks, so the result equals the
  // one above, offsets included.
  EXPECT_EQ(msf::validate_multi_speaker_fact(item("  Ida adopted a puppy. ", 0), " Ida ", "I adopted a puppy."), ida);
  const std::string turn = "Leontine came over. She adopted a puppy.";
  const auto leontine = msf::validate_multi_speaker_fact(item("Leontine adopted a puppy.", 1), "Ida", turn, "turn");
  ASSERT_TRUE(leontine);
  // "Leontine came over." takes 19 characters and a blank follows, so the second sentence, index
  // 1, runs from 20 to 40. The evidence kept is that sentence alone, although the name came from
  // the one before it.
  EXPECT_EQ(*leontine, (msf::SentenceGroundedFact{"Leontine adopted a puppy.", "She adopted a puppy.", 20, 40}));
  // "My sister" before the name adds nothing the fact has to repeat. The refusal table has the
  // same sentence with "My neighbour", which fails for want of lexical support.
  EXPECT_EQ(reason(item("Leontine adopted a puppy.", 0), "Ida", "My sister Leontine adopted a puppy."), std::nullopt);
}

TEST(MultiSpeakerValidation, Refusals) {
  const std::string puppy = "I adopted a puppy.";
  struct Case {
    Value item;
    std::string speaker;
    std::string source;
    std::string scope;
    std::string reason;
  };
  // Where a row breaks several rules, it fixes which code is reported: a question with a blank
  // speaker gives empty_fact_or_speaker. The index must be a true integer, so true, 1.0 and "1"
  // are refused, and -1 does not count from the end. Detail may be neither lost nor added: leaving
  // out "2" gives number_dropped and leaving out "small" gives no_lexical_support, as does adding
  // a "2" the evidence lacks. A single unclosed quotation mark turns an accepted sentence into a
  // reported_claim.
  const std::vector<Case> cases = {
      {Value::array(), "Ida", puppy, "sentence", "item_not_object"},
      {Value::parse(R"({"evidence_sentence_index": 0})"), "Ida", puppy, "sentence", "fact_not_string"},
      {item("Ida adopted a puppy.", true), "Ida", puppy, "sentence", "evidence_index_not_integer"},
      {item("Ida adopted a puppy.", 1.5), "Ida", puppy, "sentence", "evidence_index_not_integer"},
      {item("Ida adopted a puppy.", 1.0), "Ida", puppy, "sentence", "evidence_index_not_integer"},
      {item("Ida adopted a puppy.", "1"), "Ida", puppy, "sentence", "evidence_index_not_integer"},
      {item("Ida adopted a puppy?", 0), "  ", puppy, "sentence", "empty_fact_or_speaker"},
      {item(std::string(401, 'x'), 0), "Ida", puppy, "sentence", "fact_shape"},
      {item("Ida adopted\na puppy.", 0), "Ida", puppy, "sentence", "fact_shape"},
      {item("Did Ida adopt a puppy?", 0), "Ida", puppy, "sentence", "fact_is_question"},
      {item("She adopted a puppy.", 0), "Ida", puppy, "sentence", "unresolved_pronoun_subject"},
      {item("Ida adopted a puppy.", -1), "Ida", puppy, "sentence", "evidence_index_out_of_range"},
      {item("Ida adopted a puppy.", 1), "Ida", puppy, "sentence", "evidence_index_out_of_range"},
      {item("Ida adopted a puppy.", 0), "Ida", "She adopted a puppy.", "sentence", "ungrounded_subject"},
      {item("Leontine adopted a puppy.", 1), "Ida", "Leontine came over. She adopted a puppy.", "sentence",
       "fabricated_proper_noun"},
      {item("Leontine adopted a puppy.", 1), "Ida", "Leontine and Jon came over. She adopted a puppy.", "turn",
       "ambiguous_turn_subject"},
      {item("A puppy was adopted by Leontine.", 1), "Ida", "Leontine came over. She adopted a puppy.", "turn",
       "ambiguous_turn_subject"},
      {item("Leontine adopted a puppy.", 0), "Ida", "My neighbour Leontine adopted a puppy.", "sentence",
       "no_lexical_support"},
      {item("Ida adopted puppies.", 0), "Ida", "I adopted 2 puppies.", "sentence", "number_dropped"},
      {item("Ida adopted a puppy.", 0), "Ida", "I did not adopt a puppy.", "sentence", "negation_dropped"},
      {item("Ida adopted a puppy.", 0), "Ida", "I adopted a puppy, a cat and a fish.", "sentence",
       "compound_evidence"},
      {item("Ida paid 1,000 dollars.", 0), "Ida", "I paid 1,000 dollars.", "sentence", "compound_evidence"},
      {item("Jon adopted a puppy.", 0), "Ida", "Jon said he adopted a puppy.", "sentence", "reported_claim"},
      {item("Ida adopted a puppy.", 0), "Ida", "I adopted a \u201Cpuppy.", "sentence", "reported_claim"},
      {item("Ida swim.", 0), "Ida", "I swim maybe.", "sentence", "no_lexical_support"},
      {item("Ida adopted puppy.", 0), "Ida", "I adopted a small puppy.", "sentence", "no_lexical_support"},
      {item("Ida adopted 2 puppies.", 0), "Ida", "I adopted puppies.", "sentence", "no_lexical_support"},
      // A two-word speaker is never removed from the fact's binding: refused, never mis-bound.
      {item("Mary Ann adopted a puppy.", 0), "Mary Ann", puppy, "sentence", "no_lexical_support"},
      // A typographic apostrophe is read as the plain one for negation.
      {item("Ida eats meat.", 0), "Ida", "I don\u2019t eat meat.", "sentence", "negation_dropped"},
  };
  // The item and its source are printed on failure, because several rows expect the same reason
  // code and the code alone would not identify the row.
  for (const Case& c : cases) {
    EXPECT_EQ(reason(c.item, c.speaker, c.source, c.scope), c.reason) << c.item.dump() << " / " << c.source;
  }
  // Exactly 400 characters pass the shape test (and fail later, for want of support).
  EXPECT_EQ(reason(item(std::string(400, 'x'), 0), "Ida", puppy), "no_lexical_support");
}

// A label with a particle in lower case is one name in the binding; a label
// of several capitalised words stays its words, and such a fact is refused.
TEST(MultiSpeakerValidation, LabelsWithParticles) {
  struct Case {
    std::string speaker;
    std::string source;
    std::string fact;
    std::optional<std::string> reason;
  };
  // An empty optional is what reason() returns for an accepted fact, so a row ending in ok expects
  // acceptance.
  const std::optional<std::string> ok;
  const std::vector<Case> cases = {
      {"Pieter de Vries", "I am a sailor.", "Pieter de Vries is a sailor.", ok},
      {"Ana da Silva", "I moved to Porto.", "Ana da Silva moved to Porto.", ok},
      {"Hanna van der Berg", "I'm a midwife.", "Hanna van der Berg is a midwife.", ok},
      {"Ludwig van Dam", "I teach piano.", "Ludwig van Dam teach piano.", ok},
      {"Pieter de Vries", "I hired Rahul.", "Rahul hired Pieter de Vries.", "no_lexical_support"},
      {"Pieter de Vries", "I used to sail.", "Pieter de Vries sails.", "no_lexical_support"},
      {"Ana da Silva", "I moved to Porto.", "Ana da Silva moved to Braga.", "fabricated_proper_noun"},
      {"Ana da Silva", "I moved to Porto.", "Ana da Silva's sister moved to Porto.", "no_lexical_support"},
      {"Hanna van der Berg", "My sister is a midwife.", "Hanna van der Berg is a midwife.", "ungrounded_subject"},
      {"Mary Ann", "I adopted a puppy.", "Mary Ann adopted a puppy.", "no_lexical_support"},
      {"Ann Lee", "I adopted a puppy.", "Ann Lee adopted a puppy.", "no_lexical_support"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason(item(c.fact, 0), c.speaker, c.source), c.reason) << c.speaker << ": " << c.source << " / " << c.fact;
  }
}

// In "turn" scope a fact may take its subject's name from the sentence
// before its own when that sentence names one person and its own refers to
// them by a pronoun; its own sentence may name what the fact restates
// (where, whom), and nobody the fact leaves out.
TEST(MultiSpeakerValidation, TurnScopeNamesBesideThePronoun) {
  struct Case {
    std::string source;
    std::string fact;
    std::optional<std::string> reason;
  };
  const std::optional<std::string> ok;
  // The cited sentence is the second one in these rows. "He visited Mia in Quito." supports "Bob
  // visited Mia in Quito." because Bob replaces the pronoun at the start. With Mia as the fact's
  // subject the row is refused as ambiguous_turn_subject. When the evidence reads "Mia visited
  // him", the same Bob fact fails on word order. Taking over a name relaxes nothing else: a
  // changed place, a changed verb or a lost "never" is still refused.
  const std::vector<Case> cases = {
      {"Leontine came over. She adopted a puppy in Lyon.", "Leontine adopted a puppy in Lyon.", ok},
      {"Leontine came over. She adopted a puppy in Lyon.", "Leontine adopted a puppy in Nice.", "fabricated_proper_noun"},
      {"Leontine came over. Mia adopted a puppy in Lyon.", "Leontine adopted a puppy in Lyon.", "ambiguous_turn_subject"},
      {"Leontine came over. She adopted a puppy in Lyon.", "A puppy was adopted by Leontine in Lyon.",
       "ambiguous_turn_subject"},
      {"Leontine came over. She wants a puppy from Lyon.", "Leontine adopted a puppy from Lyon.", "no_lexical_support"},
      {"Bob is my brother. He lives in Quito.", "Bob lives in Quito.", ok},
      {"Bob is my brother. He visited Mia in Quito.", "Bob visited Mia in Quito.", ok},
      {"Bob is my brother. He visited Mia in Quito.", "Mia visited Bob in Quito.", "ambiguous_turn_subject"},
      {"Bob is my brother. Mia visited him in Quito.", "Bob visited Mia in Quito.", "no_lexical_support"},
      {"Bob is my brother. I live in Quito.", "Bob lives in Quito.", "no_lexical_support"},
      {"Bob is my brother. He never lived in Quito.", "Bob lived in Quito.", "negation_dropped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason(item(c.fact, 1), "Ida", c.source, "turn"), c.reason) << c.source << " / " << c.fact;
    // The same pairs are run again in the default "sentence" scope, where the name in the previous
    // sentence is out of reach. None may pass, not even the rows marked ok, so acceptance above
    // rests on the turn scope.
    EXPECT_NE(reason(item(c.fact, 1), "Ida", c.source), std::nullopt) << c.source << " / " << c.fact;
  }
}

// A fact about the speaker must be stated of the speaker: a sentence about a
// relative it names grounds a fact about that relative only.
TEST(MultiSpeakerValidation, AnotherPersonsFactIsNotTheSpeakers) {
  EXPECT_EQ(reason(item("Ann lives in Oslo.", 0), "Ann", "My sister Mia lives in Oslo."), "ungrounded_subject");
  EXPECT_EQ(reason(item("Ann lives in Oslo.", 0), "Ann", "My sister lives in Oslo."), "ungrounded_subject");
  EXPECT_EQ(reason(item("Mia lives in Oslo.", 0), "Ann", "My sister Mia lives in Oslo."), std::nullopt);
  // Here "I" does name the speaker, so the subject check passes and the refusal comes from the
  // verb: "lives" and "live" are different tokens. The next line makes the forms equal and is
  // accepted, which shows that nothing else stood in the way.
  EXPECT_EQ(reason(item("Ann lives in Oslo.", 0), "Ann", "I live in Oslo."), "no_lexical_support");  // lives/live
  EXPECT_EQ(reason(item("Ann lives in Oslo.", 0), "Ann", "I lives in Oslo."), std::nullopt);
}

// The denial vocabulary is the one the sentence facts read: a denial spelt
// without its apostrophe or with any apostrophe form is kept or refused.
TEST(MultiSpeakerValidation, EverySpellingOfADenial) {
  // These forms cover a missing apostrophe and two characters used in place of one, the acute
  // accent U+00B4 and the prime U+2032. If one of them were not recognised, the reason would no
  // longer be negation_dropped.
  for (const char* denial : {"dont", "didnt", "shouldn't", "mustn't", "ain't", "don\u00B4t", "don\u2032t"}) {
    const std::string evidence = std::string("I ") + denial + " eat meat.";
    EXPECT_EQ(reason(item("Ann eat meat.", 0), "Ann", evidence), "negation_dropped") << evidence;
  }
  // In the other direction the fact adds a denial that the evidence lacks. It is refused as well,
  // but for want of support, since nothing was dropped.
  EXPECT_EQ(reason(item("Ann does not eat meat.", 0), "Ann", "I eat meat."), "no_lexical_support");
}

// The speaker's label is found whole and as given before its words are read
// as grammar: a label that is also a modal, a verb or a word with an
// apostrophe names the speaker. A label of several capitalised words stays
// in the binding as its words, so its facts are refused for want of
// support; one with a particle in lower case is one name.
TEST(MultiSpeakerValidation, SpeakerLabelAsGiven) {
  struct Case {
    std::string speaker;
    std::string evidence;
    std::string fact;
    std::optional<std::string> reason;
  };
  const std::optional<std::string> ok;
  // In "Will will retire soon." the first word is the label and the second the modal, which must
  // match the evidence: "May may play the harp." is refused because the evidence says "can". The
  // label matches across both apostrophe forms, and "e" with a combining diaeresis (U+0308)
  // matches the single character U+00EB. Once the label is found, verbs are still compared by
  // form, so "coach" passes and "coaches" does not.
  const std::vector<Case> cases = {
      {"Will", "I'm a chemist.", "Will is a chemist.", ok},
      {"Will", "I will retire soon.", "Will will retire soon.", ok},
      {"Will", "I might become a pilot.", "Will becomes a pilot.", "no_lexical_support"},
      {"May", "I may move to Quito.", "May may move to Quito.", ok},
      {"May", "I can play the harp.", "May may play the harp.", "no_lexical_support"},
      {"Drew", "I drew a horse.", "Drew drew a horse.", ok},
      {"Hope", "I hope to study law.", "Hope studies law.", "no_lexical_support"},
      {"O\u2019Neill", "I coach rugby.", "O\u2019Neill coaches rugby.", "no_lexical_support"},  // coaches/coach
      {"O\u2019Neill", "I coach rugby.", "O\u2019Neill coach rugby.", ok},
      {"O'Neill", "I coach rugby.", "O\u2019Neill coach rugby.", ok},
      {"D\u2019Souza", "I hired Rahul.", "Rahul hired D'Souza.", "no_lexical_support"},
      {"Zoe\u0308", "I paint.", "Zo\u00EB paint.", ok},
      {"Hanna van der Berg", "I sing.", "Hanna van der Berg sing.", ok},
      {"Mary Ann", "I sing.", "Mary Ann sing.", "no_lexical_support"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason(item(c.fact, 0), c.speaker, c.evidence), c.reason) << c.speaker << ": " << c.evidence << " / " << c.fact;
  }
}

TEST(MultiSpeakerTokens, SpeakerLabelReading) {
  struct Case {
    std::string fact;
    std::string speaker;
    std::string read;  // empty: not found
  };
  // A label that is found is replaced by the placeholder "Speaker". Its words may be capitalised
  // in the fact where the label has lower case, but not the reverse, so "ann Lee" does not match
  // "Ann Lee". Extra blanks between the words are accepted, a comma is not. The label must be a
  // whole word: "JoAnna" and "Ann-Marie" do not contain "Ann". If the fact already has the word
  // "Speaker", the placeholder becomes "Speakerx", so the two cannot be confused.
  const std::vector<Case> cases = {
      {"Will will retire.", "Will", "Speaker will retire."},
      {"will is here.", "Will", ""},  // neither as given nor capitalised
      {"Ann lee is here.", "ann lee", "Speaker is here."},
      {"ann Lee is here.", "Ann Lee", ""},
      {"Ann Lee is here.", "ann lee", "Speaker is here."},
      {"Ann  Lee is here.", "Ann Lee", "Speaker is here."},
      {"Ann, Lee is here.", "Ann Lee", ""},
      {"Rahul met O\u2019Neill\u2019s sister.", "O'Neill", "Rahul met Speaker\u2019s sister."},
      {"Hanna van der Berg sings.", "Hanna van der Berg", "Speaker sings."},
      {"Hanna Van der Berg sings.", "Hanna van der Berg", "Speaker sings."},
      {"JoAnna swims.", "Ann", ""},
      {"Ann-Marie swims.", "Ann", ""},
      {"Zo\u00EB met Zoe\u0308.", "Zoe\u0308", "Speaker met Speaker."},
      {"Speaker Ann spoke.", "Ann", "Speaker Speakerx spoke."},
  };
  for (const Case& c : cases) {
    const clause::SpeakerLabelReading r = clause::read_speaker_label(c.fact, c.speaker, "I spoke.");
    EXPECT_EQ(r.found, !c.read.empty()) << c.fact;
    // When the label is not found, the fact must come back unchanged.
    EXPECT_EQ(r.fact, c.read.empty() ? c.fact : c.read) << c.fact;
  }
  // The evidence, passed as the third argument, can clash with the placeholder too: "Speaker"
  // occurs there and not in the fact, yet "Speakerx" is chosen. The tokens returned include the
  // possessive form, so later steps can recognise both.
  const clause::SpeakerLabelReading r = clause::read_speaker_label("Ann swims.", "Ann", "I met Speaker.");
  EXPECT_EQ(r.fact, "Speakerx swims.");
  EXPECT_EQ(r.speaker_tokens, (Set{"speakerx", "speakerx's"}));
}

TEST(MultiSpeakerValidation, UnknownScope) {
  try {
    // The item is not an object either, which would normally give item_not_object. The error shows
    // that the scope is checked first, and that an unknown scope is thrown as a caller's mistake
    // instead of being returned as a reason code.
    msf::validate_multi_speaker_fact_with_reason(Value::array(), "Ida", "x", "paragraph");
    FAIL() << "no error";
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown ground_scope 'paragraph'");
  }
}

}  // namespace
