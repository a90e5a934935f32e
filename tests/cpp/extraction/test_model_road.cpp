// The natural-language compiler's model road: grounded model claims from a
// loopback model server, claim policies, sentence facts, and the records the
// compiler refuses to make twice.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../fact_neighbours_apart.hpp"
#include "../fact_neighbours_everyday.hpp"
#include "../fact_neighbours_held_out.hpp"
#include "../fact_pairs.hpp"
#include "../loopback_http.hpp"
#include "vesk_runtime/extraction/model_road.hpp"
#include "vesk_runtime/extraction/ollama_extractor.hpp"
#include "vesk_runtime/nl.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace {

namespace nx = vesk::nl_extract;
namespace ve = vesk::extraction;
using vesk::mirl::RecordKind;
using vesk::nl::CompileOptions;
using vesk::nl::compile_nl_with_env;
using vesk::py::Value;
using vesk::testing::LoopbackHttp;
using vesk::testing::Step;

// An empty optional for the last two arguments of compile_nl_with_env, so the tests depend on the
// options they set and not on the environment.
const std::optional<std::string> kUnset;

std::string generate_reply(const std::string& answer) {
  Value payload = Value::object();
  // The answer is stored as a string, so an answer that is JSON itself is escaped here and has to
  // be parsed a second time by its reader.
  payload["response"] = answer;
  return payload.dump();
}

// Returns copies in batch order. Tests that index the result, such as claims[1] for the model
// claim behind the content claim, rely on that order.
std::vector<vesk::mirl::MIRLRecord> of_kind(const vesk::nl::IRBatch& b, RecordKind kind) {
  std::vector<vesk::mirl::MIRLRecord> out;
  for (const auto& r : b.records) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

// A scripted extractor: a fixed answer, optional facts, metadata that may fail.
class Scripted final : public ve::ModelExtractor {
 public:
  // Handed back unchanged for whatever window is asked about, so a text with three windows yields
  // the same claims three times.
  nx::Extraction answer;
  // The offsets in these facts count from the start of the window, not from the start of the turn
  // with its header.
  std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact> facts;
  bool facts_exist = false;
  // Metadata failure and leniency are separate switches, because the same failure is tolerated
  // with a lenient extractor and ends the call with a strict one.
  bool metadata_fails = false;
  bool is_lenient = false;
  // Collects the texts from both extraction methods in call order, which lets a test check how the
  // turn was cut and that its header was taken off.
  std::vector<std::string> windows;

  std::optional<nx::Extraction> extract(std::string_view text) override {
    windows.emplace_back(text);
    return answer;
  }
  bool has_sentence_facts() const override { return facts_exist; }
  // The second argument is ignored: the scripted facts are returned whatever is passed there.
  std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact> extract_sentence_facts(
      std::string_view text, std::string_view) override {
    windows.emplace_back(text);
    return facts;
  }
  int metadata_requests = 0;
  std::optional<Value> config_metadata() override {
    // Counted before the throw, so that failed requests are counted too.
    ++metadata_requests;
    if (metadata_fails) throw vesk::py::RuntimeError("could not resolve Ollama model digest for 'm'");
    return Value::parse(R"({"type": "scripted"})");
  }
  bool lenient() const override { return is_lenient; }
};

// Lays the three parts out as if joined by single spaces from s0 on. claim("Ann", "owns", "a
// boat", 0) gives the subject 0 to 3, the relation 4 to 8 and the object 9 to 15. Lengths are
// taken in bytes, so the parts must be ASCII for the spans to match character offsets.
nx::ExtractedClaim claim(std::string subject, std::string relation, std::string obj, long long s0) {
  nx::ExtractedClaim c{subject, relation, obj};
  const long long r0 = s0 + static_cast<long long>(subject.size()) + 1;
  const long long o0 = r0 + static_cast<long long>(relation.size()) + 1;
  c.source_spans = {{"subject", subject, s0, r0 - 1}, {"relation", relation, r0, o0 - 1},
                    {"object", obj, o0, o0 + static_cast<long long>(obj.size())}};
  return c;
}

TEST(ModelRoad, LoopbackServerEndToEnd) {
  LoopbackHttp server;
  // The replies are used up in order: the first answers the extraction request, the second the
  // later request for the model list. The name in that list must equal s.model for its digest to
  // be found.
  server.script({Step(Step::answer, 200, generate_reply(nx::example_out())),
                 Step(Step::answer, 200, R"({"models": [{"name": "qwen2.5:3b", "digest": "sha256:abc"}]})")});
  ve::OllamaSettings s;
  s.model = "qwen2.5:3b";
  s.host = server.url("");
  s.timeout = 2;
  CompileOptions o;
  o.extractor = ve::make_model_extractor(ve::OllamaExtractor(s));
  const auto b = compile_nl_with_env(nx::kExampleIn, o, kUnset, kUnset);
  const auto claims = of_kind(b, RecordKind::CLM);
  // An assertion that stops the test, since claims[1] below would otherwise read past the end.
  ASSERT_EQ(claims.size(), 2u);  // the content claim and the model claim
  const auto& m = claims[1];
  // The id carries ":derived:" behind its usual "clm:" start, which marks the claim as one made
  // from the model's answer.
  EXPECT_TRUE(m.id.starts_with("clm:") && m.id.find(":derived:") != std::string::npos) << m.id;
  EXPECT_EQ(m.attrs["predicate"], "teaches");
  EXPECT_EQ(m.attrs["object"], "an evening pottery class at the community center");
  EXPECT_EQ(m.attrs["subject_label"], "Ondrel");
  EXPECT_EQ(m.attrs["facets"]["where"], "community center");
  EXPECT_EQ(m.ext["extraction_method"], "grounded_local_model");
  // This digest comes from the second scripted reply, so it shows that the metadata request was
  // made and its result stored with the claim.
  EXPECT_EQ(m.ext["extractor"]["model_digest"], "sha256:abc");
  EXPECT_EQ(m.ext["grounded_spans"].size(), 5u);
  EXPECT_EQ(m.conf, 0.85);
  // "community center" is an entity named inside the object: one relation.
  EXPECT_EQ(of_kind(b, RecordKind::REL).size(), 1u);
}

// The header "[Ann 2023-05-08] " is 17 characters long. The extractor sees the text behind it, and
// the spans it returns are moved by 17 to fit the whole turn.
TEST(ModelRoad, ClaimPolicyRebasesFirstPersonClaims) {
  const std::string text = "[Ann 2023-05-08] I own a boat.";
  auto ex = std::make_shared<Scripted>();
  // The second claim has no support in the window, which names neither Bob nor a car, so it must
  // leave no record.
  ex->answer.claims = {claim("I", "own", "a boat", 0), claim("Bob", "owns", "a car", 0)};
  CompileOptions o;
  o.extractor = ex;
  o.speaker = "Ann";
  o.source_timestamp = "2023-05-08";
  o.derived_fact_policy = "grounded-clm/1";
  const auto b = compile_nl_with_env(text, o, kUnset, kUnset);
  EXPECT_EQ(ex->windows, std::vector<std::string>{"I own a boat."});
  EXPECT_EQ(b.records[0].ext["source_metadata"]["prefix_end"], 17);
  std::vector<vesk::mirl::MIRLRecord> model;
  for (const auto& r : of_kind(b, RecordKind::CLM)) {
    // The content claim is made without the extractor, so it is filtered out before the model
    // claims are counted.
    if (r.attrs["predicate"] != "content") model.push_back(r);
  }
  ASSERT_EQ(model.size(), 1u);
  EXPECT_EQ(model[0].attrs["subject_label"], "Ann");
  EXPECT_EQ(model[0].attrs["facets"]["who"], "Ann");
  // The subject becomes the speaker's name, while the pronoun that was really written is kept
  // beside it.
  EXPECT_EQ(model[0].ext["subject_resolution"]["surface"], "I");
  // Offset 0 in the window plus the header length of 17.
  EXPECT_EQ(model[0].ext["grounded_spans"][0]["start"], 17);
}

TEST(ModelRoad, MultiSpeakerFactsLandInTheirSpans) {
  const std::string text = "[Ann 2023-05-08] I own a boat. I like tea.";
  auto ex = std::make_shared<Scripted>();
  ex->facts_exist = true;
  // The body's sentences cover 0 to 13 and 14 to 25. The third entry repeats the second, and the
  // last has an empty range from 3 to 3; neither of these two adds a record.
  ex->facts = {{"Ann owns a boat.", "I own a boat.", 0, 13}, {"Ann likes tea.", "I like tea.", 14, 25},
               {"Ann likes tea.", "I like tea.", 14, 25}, {"empty", "", 3, 3}};
  CompileOptions o;
  o.extractor = ex;
  o.speaker = "Ann";
  o.source_timestamp = "2023-05-08";
  o.derived_fact_policy = "multi-speaker-grounded/1";
  const auto b = compile_nl_with_env(text, o, kUnset, kUnset);
  // This policy hands the whole body over in one window and not sentence by sentence, so one call
  // returns facts for both sentences.
  EXPECT_EQ(ex->windows, std::vector<std::string>{"I own a boat. I like tea."});
  std::vector<vesk::mirl::MIRLRecord> facts;
  for (const auto& r : of_kind(b, RecordKind::CLM)) {
    if (r.attrs["predicate"] == "sentence_fact") facts.push_back(r);
  }
  // The repeated fact has the same id: the batch keeps the first only.
  ASSERT_EQ(facts.size(), 2u);
  // The second sentence starts at 14 in the window, and the header adds 17.
  EXPECT_EQ(facts[1].ext["source_sentence"]["start"], 31);
  EXPECT_EQ(facts[1].ext["extraction_method"], "multi_speaker_grounded_model");
  // A SHA-256 digest written in hexadecimal has 64 digits.
  EXPECT_EQ(facts[0].ext["fact_sha256"].get<std::string>().size(), 64u);
}

TEST(ModelRoad, NoTwoRecordsUnderOneId) {
  auto ex = std::make_shared<Scripted>();
  // Two identical claims would lead to the same id, so the compiler has to drop one before the
  // batch is returned.
  ex->answer.claims = {claim("Ann", "owns", "a boat", 0), claim("Ann", "owns", "a boat", 0)};
  CompileOptions o;
  o.extractor = ex;
  const auto b = compile_nl_with_env("Ann owns a boat.", o, kUnset, kUnset);
  std::set<std::string> ids;
  // insert() reports false in second when the id is already in the set, so a repeated id fails
  // here and is printed.
  for (const auto& r : b.records) EXPECT_TRUE(ids.insert(r.id).second) << r.id;
  // One content claim and one model claim are left of the two that were handed over.
  EXPECT_EQ(of_kind(b, RecordKind::CLM).size(), 2u);
}

TEST(ModelRoad, ClaimWithoutSubjectLabelIsAValueError) {
  auto ex = std::make_shared<Scripted>();
  // The subject is empty and there are no spans, so no label can be found. The compiler then fails
  // the whole call instead of skipping the claim.
  ex->answer.claims = {nx::ExtractedClaim{"", "owns", "a boat"}};
  CompileOptions o;
  o.extractor = ex;
  // A plain try block is used because the message is compared as well as the type.
  try {
    compile_nl_with_env("Ann owns a boat.", o, kUnset, kUnset);
    FAIL() << "no error";
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "a model claim has no resolved subject label");
  }
}

// A lenient extractor with one claim per window whose metadata fails.
std::shared_ptr<Scripted> lenient_without_metadata() {
  // The test keeps this pointer while the options hold the same object, so flags changed later
  // affect the next compile, and the recorded counts stay readable.
  auto ex = std::make_shared<Scripted>();
  ex->answer.claims = {claim("Ann", "owns", "a boat", 0)};
  ex->metadata_fails = true;
  ex->is_lenient = true;
  return ex;
}

TEST(ModelRoad, LenientMetadataFailureKeepsTheCall) {
  auto ex = lenient_without_metadata();
  CompileOptions o;
  o.extractor = ex;
  const auto b = compile_nl_with_env("Ann owns a boat.", o, kUnset, kUnset);
  const auto claims = of_kind(b, RecordKind::CLM);
  ASSERT_EQ(claims.size(), 2u);
  // The claim is stored without the "extractor" entry, so readers of the record must accept that
  // it can be absent.
  EXPECT_FALSE(claims[1].ext.contains("extractor"));
  // The options share this object, so clearing the flag makes the same setup strict, and the
  // metadata failure now reaches the caller.
  ex->is_lenient = false;
  EXPECT_THROW(compile_nl_with_env("Ann owns a boat.", o, kUnset, kUnset), vesk::py::RuntimeError);
}

// A lenient extractor whose metadata request failed is asked once per call,
// not once per claim; the next call asks again.
TEST(ModelRoad, LenientMetadataFailureIsAskedOncePerCall) {
  auto ex = lenient_without_metadata();
  CompileOptions o;
  o.extractor = ex;
  // Three sentences with different end marks make three windows, and the scripted claim fits at
  // offset 0 in each of them.
  compile_nl_with_env("Ann owns a boat. Ann owns a boat! Ann owns a boat?", o, kUnset, kUnset);
  EXPECT_EQ(ex->windows.size(), 3u);
  // The failed request is remembered for the rest of the call, so the three claims do not cause
  // three requests.
  EXPECT_EQ(ex->metadata_requests, 1);
  compile_nl_with_env("Ann owns a boat.", o, kUnset, kUnset);
  // That memory ends with the call: the second compile asks once more, which raises the count to
  // 2.
  EXPECT_EQ(ex->metadata_requests, 2);
}

// The objects of the "sentence_fact" claims that a turn of Ann's makes
// under `policy` with the scripted extractor.
std::vector<std::string> sentence_fact_objects(const std::string& text, const std::shared_ptr<Scripted>& ex,
                                               const std::string& policy, const std::string& speaker = "Ann") {
  CompileOptions o;
  o.extractor = ex;
  o.speaker = speaker;
  // The date is fixed, so a text given to this helper must open with "[", the speaker and "
  // 2023-05-08] ", or the header will not match.
  o.source_timestamp = "2023-05-08";
  o.derived_fact_policy = policy;
  std::vector<std::string> objects;
  // The batch is a temporary that is gone once the loop starts. This works because of_kind returns
  // copies and not references into it.
  for (const auto& r : of_kind(compile_nl_with_env(text, o, kUnset, kUnset), RecordKind::CLM)) {
    if (r.attrs["predicate"] == "sentence_fact") objects.push_back(r.attrs["object"].get<std::string>());
  }
  return objects;
}

// A multi-speaker fact whose evidence crosses from one span into the next
// belongs to neither and makes no record; its neighbours keep theirs.
TEST(ModelRoad, MultiSpeakerFactCrossingASpanBoundaryIsDropped) {
  const std::string text = "[Ann 2023-05-08] I own a boat. I like tea.";
  auto ex = std::make_shared<Scripted>();
  ex->facts_exist = true;
  // The middle range runs from 7 to 20, beyond the end of the first span at 13 and into the
  // second, which starts at 14. Neither span contains it whole.
  ex->facts = {{"Ann owns a boat.", "I own a boat.", 0, 13},
               {"Ann owns a boat and likes tea.", "boat. I like", 7, 20},
               {"Ann likes tea.", "I like tea.", 14, 25}};
  EXPECT_EQ(sentence_fact_objects(text, ex, "multi-speaker-grounded/1"),
            (std::vector<std::string>{"Ann owns a boat.", "Ann likes tea."}));
}


// Under the sentence policy the road stores only facts their sentence still
// supports, whatever the extractor (a host object, a cache entry of an
// earlier version) hands over: roles, from/to, modals and numbers kept.
TEST(ModelRoad, SentenceFactsThatContradictTheirSentenceAreNotStored) {
  const std::string text = "[Ann 2023-05-08] I hired Bob.";
  auto ex = std::make_shared<Scripted>();
  ex->facts_exist = true;
  // "I" stands for Ann, the speaker. The first fact swaps who hired whom and the third adds a year
  // the sentence does not give, so both are dropped. The passive in the last one keeps the roles
  // and is stored.
  ex->facts = {{"Bob hired Ann.", "I hired Bob.", 0, 12},
               {"Ann hired Bob.", "I hired Bob.", 0, 12},
               {"Ann hired Bob in 2021.", "I hired Bob.", 0, 12},
               {"Bob was hired by Ann.", "I hired Bob.", 0, 12}};
  EXPECT_EQ(sentence_fact_objects(text, ex, "sentence-grounded-clm/1"),
            (std::vector<std::string>{"Ann hired Bob.", "Bob was hired by Ann."}));
}

// The pair table end to end: a scripted extractor hands over each fact with
// its sentence, and the road stores exactly the faithful ones.
TEST(ModelRoad, PairTableStoresOnlyFaithfulSentenceFacts) {
  const auto run = [](const vesk::testing::FactPair& p) {
    auto ex = std::make_shared<Scripted>();
    ex->facts_exist = true;
    // Span ends count code points, so the sentence is decoded first; its byte length would point
    // past the end once a letter outside ASCII occurs.
    const long long end = static_cast<long long>(vesk::py::utf8::decode(p.evidence).size());
    ex->facts = {{p.fact, p.evidence, 0, end}};
    // The header and the helper's default speaker both name Ann, so first-person sentences in the
    // pair table are read as hers.
    return sentence_fact_objects(std::string("[Ann 2023-05-08] ") + p.evidence, ex, "sentence-grounded-clm/1");
  };
  for (const auto& p : vesk::testing::contradicting_fact_pairs()) {
    // An empty list is expected, so a contradicting fact must not be stored in a changed form
    // either.
    EXPECT_EQ(run(p), std::vector<std::string>{}) << p.group << ": " << p.evidence << " / " << p.fact;
  }
  for (const auto& p : vesk::testing::faithful_fact_pairs()) {
    EXPECT_EQ(run(p), std::vector<std::string>{p.fact}) << p.group << ": " << p.evidence << " / " << p.fact;
  }
}

// A sign dropped from a number (as a mark or in words) or a hedge dropped
// from the claim (with or without a comma) is no fact the road stores; the
// faithful restatement is.
TEST(ModelRoad, SignsAndHedgesAreStoredAsWritten) {
  // The facts are offered together in one call, and stored lists those that must survive, in the
  // order offered.
  struct Turn {
    const char* sentence;
    std::vector<const char*> facts;
    std::vector<std::string> stored;
  };
  // In the first row 18 differs from the written -18 by its sign alone, so that fact is refused
  // although the digits agree. Signs in words, such as "overdrawn" or "short", are held to the
  // same rule, and the last row refuses a fact that leaves out the year.
  const std::vector<Turn> turns = {
      {"I keep my freezer at -18 \u00b0C.",
       {"Nia keeps her freezer at 18 \u00b0C.", "Nia keeps her freezer at -18 \u00b0C."},
       {"Nia keeps her freezer at -18 \u00b0C."}},
      {"My account is at -200 euros.", {"Nia's account is at 200 euros.", "Nia's account is at -200 euros."},
       {"Nia's account is at -200 euros."}},
      {"I'll be there at eight, give or take.",
       {"Nia will be there at eight.", "Nia will be there at eight, give or take."},
       {"Nia will be there at eight, give or take."}},
      {"I made a loss of 3,000 euros on the festival stall.",
       {"Nia made 3,000 euros on the festival stall.", "Nia made a loss of 3,000 euros on the festival stall."},
       {"Nia made a loss of 3,000 euros on the festival stall."}},
      {"I slept at 8 degrees below zero.", {"Nia slept at 8 degrees.", "Nia slept at 8 degrees below zero."},
       {"Nia slept at 8 degrees below zero."}},
      {"I am 200 euros overdrawn.", {"Nia is 200 euros.", "Nia is 200 euros overdrawn."}, {"Nia is 200 euros overdrawn."}},
      {"I finished the year 40 euros short.",
       {"Nia finished the year 40 euros.", "Nia finished the year 40 euros short."},
       {"Nia finished the year 40 euros short."}},
      {"My account is 40 euros negative.", {"Nia's account is 40 euros.", "Nia's account is 40 euros negative."},
       {"Nia's account is 40 euros negative."}},
      {"Touch wood I pass the driving test on Friday.",
       {"Nia passes the driving test on Friday.", "Touch wood, Nia passes the driving test on Friday."},
       {"Touch wood, Nia passes the driving test on Friday."}},
      {"In theory I finish the translation on Friday.",
       {"Nia finishes the translation on Friday.", "In theory, Nia finishes the translation on Friday."},
       {"In theory, Nia finishes the translation on Friday."}},
      {"In 2019 I moved to Leeds.", {"Nia moved to Leeds in 2019.", "Nia moved to Leeds."}, {"Nia moved to Leeds in 2019."}},
  };
  for (const Turn& turn : turns) {
    auto ex = std::make_shared<Scripted>();
    ex->facts_exist = true;
    // The degree sign takes two bytes but counts as one character, so the end is measured on the
    // decoded text.
    const long long end = static_cast<long long>(vesk::py::utf8::decode(turn.sentence).size());
    for (const char* fact : turn.facts) ex->facts.push_back({fact, turn.sentence, 0, end});
    const std::string text = std::string("[Nia 2023-05-08] ") + turn.sentence;
    // The speaker must be the name in the header; with the default "Ann" the header would not
    // match the speaker.
    EXPECT_EQ(sentence_fact_objects(text, ex, "sentence-grounded-clm/1", "Nia"), turn.stored)
        << turn.sentence;
  }
}

// The everyday table, the table written apart and the held-out table end to
// end, each row with its own speaker: the road stores a fact exactly when
// the sentence-fact validator accepts it.
template <typename Rows>
std::size_t expect_road_stores_what_is_accepted(const Rows& rows) {
  std::size_t stored = 0;
  {
    for (const auto& p : rows) {
      // A new extractor for each row keeps facts and recorded windows of one row out of the next.
      auto ex = std::make_shared<Scripted>();
      ex->facts_exist = true;
      const long long end = static_cast<long long>(vesk::py::utf8::decode(p.evidence).size());
      ex->facts = {{p.fact, p.evidence, 0, end}};
      const std::string header = std::string("[") + p.speaker + " 2023-05-08] ";
      vesk::py::Value item = vesk::py::Value::object();
      item["fact"] = std::string(p.fact);
      // The evidence is passed as the text to validate, and index 0 names its first sentence.
      item["evidence_sentence_index"] = 0;
      // The expected result comes from calling the validator directly, so this checks that the
      // road and the validator agree, not that the table's own labels are right.
      const bool accepted =
          vesk::sentence_grounded_facts::validate_sentence_grounded_fact(item, p.speaker, p.evidence).has_value();
      const std::vector<std::string> want = accepted ? std::vector<std::string>{p.fact} : std::vector<std::string>{};
      EXPECT_EQ(sentence_fact_objects(header + p.evidence, ex, "sentence-grounded-clm/1", p.speaker), want)
          << p.group << ": " << p.evidence << " / " << p.fact;
      // Adds 1 for an accepted row and 0 for a refused one.
      stored += accepted;
    }
  }
  return stored;
}

TEST(ModelRoad, EverydayTableStoresWhatTheValidatorAccepts) {
  // Rows from both halves of a table count when they are accepted. The lower bounds below matter
  // because a validator that refused everything would agree with a road that stored nothing, and
  // the comparisons alone would still pass.
  std::size_t stored = expect_road_stores_what_is_accepted(vesk::testing::contradicting_everyday_rows());
  stored += expect_road_stores_what_is_accepted(vesk::testing::faithful_everyday_rows());
  EXPECT_GT(stored, 100u);
  stored = expect_road_stores_what_is_accepted(vesk::testing::contradicting_apart_rows());
  stored += expect_road_stores_what_is_accepted(vesk::testing::faithful_apart_rows());
  EXPECT_GT(stored, 100u);
  stored = expect_road_stores_what_is_accepted(vesk::testing::contradicting_held_out_rows());
  stored += expect_road_stores_what_is_accepted(vesk::testing::faithful_held_out_rows());
  EXPECT_GT(stored, 35u);
}

}  // namespace

namespace sentence_policy {

TEST(ModelRoad, SentenceGroundedPolicyWithTheLoopbackModel) {
  LoopbackHttp server;
  // The model names its evidence by sentence index and gives no offsets, so the start and end
  // checked below must be worked out from the turn itself.
  const std::string reply = generate_reply(R"({"facts": [{"fact": "Ann owns a boat.", "evidence_sentence_index": 0}]})");
  // A single reply is scripted, enough for the extraction request and nothing after it.
  server.script({Step(Step::answer, 200, reply)});
  ve::OllamaSettings s;
  s.model = "m";
  s.host = server.url("");
  s.timeout = 2;
  CompileOptions o;
  o.extractor = ve::make_model_extractor(ve::OllamaSentenceFactExtractor(s));
  o.speaker = "Ann";
  o.source_timestamp = "2023-05-08";
  o.derived_fact_policy = "sentence-grounded-clm/1";
  const auto b = compile_nl_with_env("[Ann 2023-05-08] I own a boat.", o, kUnset, kUnset);
  std::vector<vesk::mirl::MIRLRecord> facts;
  for (const auto& r : of_kind(b, RecordKind::CLM)) {
    if (r.attrs["predicate"] == "sentence_fact") facts.push_back(r);
  }
  // Stops the test when no fact was stored, since the checks below read facts[0].
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].attrs["object"], "Ann owns a boat.");
  // The sentence starts behind the 17 characters of the header and is 13 characters long, so it
  // ends at 30.
  EXPECT_EQ(facts[0].ext["source_sentence"]["start"], 17);
  EXPECT_EQ(facts[0].ext["source_sentence"]["end"], 30);
  EXPECT_EQ(facts[0].ext["extraction_method"], "sentence_grounded_local_model");
  // The metadata request of this lenient extractor finds no model list
  // (the script is used up): the call still completes, without "extractor".
  EXPECT_FALSE(facts[0].ext.contains("extractor"));
}

}  // namespace sentence_policy
