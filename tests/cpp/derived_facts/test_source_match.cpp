// Source match of derived sentence facts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vesk_runtime/derived_facts/source_match.hpp"
#include "vesk_runtime/py/crypto.hpp"

namespace {

namespace df = vesk::derived_facts;
using vesk::mirl::MIRLRecord;
using vesk::py::sha256_hex;
using vesk::py::Value;

// Checks whether a derived claim is still borne out by the turn it cites, given the record, the
// turn text and a SourceContext with optional evidence bounds and speaker metadata. Sentence
// facts, multi-speaker facts and grounded spans have their own rules; grounded_spans_match_source
// also serves as the common entry and picks the matcher from derived_fact_policy. Offsets count
// from the start of the whole turn, prefix included, with an exclusive end. Each refusal table
// starts from a claim that passes and applies one edit, so the builders, the turn constants and
// their offsets have to change together.
const std::string kTurn = "[Alice 2023-05-08] I adopted 2 cats. It rained.";
// "I adopted 2 cats." starts after the 18-character prefix and its blank.

MIRLRecord fact_claim() {
  MIRLRecord r;
  r.kind = vesk::mirl::RecordKind::CLM;
  const std::string fact = "Alice adopted 2 cats.";
  // The fact restates the sentence with Alice in place of I, and both texts carry real digests
  // because the matcher compares them.
  r.attrs = {{"subject_label", "Alice"}, {"predicate", "sentence_fact"}, {"object", fact}};
  r.ext = {{"source_sentence", {{"start", 19}, {"end", 36}, {"text", "I adopted 2 cats."},
                                {"sha256", sha256_hex("I adopted 2 cats.")}}},
           {"subject_resolution", {{"method", "sentence_fact_to_turn_speaker"}, {"speaker", " ALICE "}}},
           {"fact_sha256", sha256_hex(fact)}};
  return r;
}

TEST(SentenceFactSourceMatch, MatchesItsTurnAndWindow) {
  EXPECT_TRUE(df::sentence_grounded_fact_matches_source(fact_claim(), kTurn));
  df::SourceContext window;
  // The window equals the sentence exactly, so touching both bounds still counts as inside.
  window.evidence_start = 19;
  window.evidence_end = 36;
  window.require_evidence_bounds = true;
  EXPECT_TRUE(df::sentence_grounded_fact_matches_source(fact_claim(), kTurn, window));
  df::SourceContext metadata;
  // The metadata speaker must repeat the prefix letter for letter, while the speaker in the claim,
  // ALICE with blanks around it, is compared in normalised form.
  metadata.source_speaker = "alice";
  metadata.source_timestamp = "2023-05-08";
  // The prefix end includes the blank after the bracket: 18 characters plus one.
  metadata.source_prefix_end = 19;
  EXPECT_FALSE(df::sentence_grounded_fact_matches_source(fact_claim(), kTurn, metadata));  // prefix is "[Alice ..."
  metadata.source_speaker = "Alice";
  EXPECT_TRUE(df::sentence_grounded_fact_matches_source(fact_claim(), kTurn, metadata));
}

TEST(SentenceFactSourceMatch, EachBrokenConditionRefuses) {
  using Edit = std::function<void(MIRLRecord&, df::SourceContext&)>;
  // Shifting the start to 18 takes in the blank before the sentence, so the slice no longer equals
  // the stored text. A prefix end without speaker and timestamp is refused as incomplete metadata.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"no sentence", [](MIRLRecord& r, df::SourceContext&) { r.ext.erase("source_sentence"); }},
      {"string resolution", [](MIRLRecord& r, df::SourceContext&) { r.ext["subject_resolution"] = "x"; }},
      {"shifted", [](MIRLRecord& r, df::SourceContext&) { r.ext["source_sentence"]["start"] = 18; }},
      {"boolean start", [](MIRLRecord& r, df::SourceContext&) { r.ext["source_sentence"]["start"] = true; }},
      {"upper digest", [](MIRLRecord& r, df::SourceContext&) {
         std::string d = r.ext["source_sentence"]["sha256"];
         // The cast matters because toupper is undefined for negative char values. The edit shows
         // that digests are compared as lower-case hex.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r.ext["source_sentence"]["sha256"] = d;
       }},
      {"past end", [](MIRLRecord& r, df::SourceContext&) { r.ext["source_sentence"]["end"] = 100; }},
      {"bounds required", [](MIRLRecord&, df::SourceContext& c) { c.require_evidence_bounds = true; }},
      {"outside window", [](MIRLRecord&, df::SourceContext& c) {
         c.evidence_start = 20;
         c.evidence_end = 60;
       }},
      {"boolean bound", [](MIRLRecord&, df::SourceContext& c) {
         // Read as 0, this bound would lie before the sentence at 19, so the start alone would not
         // rule the window out; the case is about the boolean type.
         c.evidence_start = false;
         c.evidence_end = 60;
       }},
      {"prefix end only", [](MIRLRecord&, df::SourceContext& c) { c.source_prefix_end = 19; }},
      {"edited fact", [](MIRLRecord& r, df::SourceContext&) { r.attrs["object"] = "Alice adopted 3 cats."; }},
      {"blank subject", [](MIRLRecord& r, df::SourceContext&) { r.attrs["subject_label"] = "  "; }},
      {"method", [](MIRLRecord& r, df::SourceContext&) { r.ext["subject_resolution"]["method"] = "other"; }},
      {"other person", [](MIRLRecord& r, df::SourceContext&) {
         // The digest is renewed to fit the new fact, so the refusal has to come from the fact
         // naming Bob where the claim's subject is Alice.
         r.attrs["object"] = "Bob adopted 2 cats.";
         r.ext["fact_sha256"] = sha256_hex("Bob adopted 2 cats.");
       }},
  };
  for (const auto& [name, edit] : edits) {
    MIRLRecord r = fact_claim();
    df::SourceContext c;
    edit(r, c);
    EXPECT_FALSE(df::sentence_grounded_fact_matches_source(r, kTurn, c)) << name;
  }
}

}  // namespace

namespace {

// "[Ida 2023-05-08] " opens the turn; its body starts at 17.
const std::string kIdaTurn =
    "[Ida 2023-05-08] I adopted a puppy. Leontine came over. She adopted a puppy. I adopted a puppy.";

// Digests are computed from the arguments, so they agree with the texts; whether the offsets point
// at that sentence is up to the caller. The extractor names no ground_scope, which leaves the
// default sentence scope.
MIRLRecord multi_claim(const std::string& fact, long long start, long long end, const std::string& sentence) {
  MIRLRecord r;
  r.kind = vesk::mirl::RecordKind::CLM;
  r.attrs = {{"subject_label", "Ida"}, {"predicate", "sentence_fact"}, {"object", fact}};
  r.ext = {{"derived_fact_policy", "multi-speaker-grounded/1"},
           {"source_sentence", {{"start", start}, {"end", end}, {"text", sentence}, {"sha256", sha256_hex(sentence)}}},
           {"subject_resolution", {{"method", "sentence_fact_to_turn_speaker"}, {"speaker", "ida"}}},
           {"extractor", {{"type", "fake"}}},
           {"fact_sha256", sha256_hex(fact)}};
  return r;
}

// What a caller knows of a turn: its speaker, timestamp and body start.
df::SourceContext turn_metadata(const char* speaker, long long prefix_end) {
  df::SourceContext c;
  c.source_speaker = speaker;
  c.source_timestamp = "2023-05-08";
  c.source_prefix_end = prefix_end;
  return c;
}

df::SourceContext ida_metadata() { return turn_metadata("Ida", 17); }

TEST(MultiSpeakerFactSourceMatch, SentenceOfTheBodyAtItsOffsets) {
  // The same sentence stands at 17 and at 77, so the offsets, not a text search, decide which one
  // is meant.
  const MIRLRecord last = multi_claim("Ida adopted a puppy.", 77, 95, "I adopted a puppy.");
  EXPECT_TRUE(df::multi_speaker_fact_matches_source(last, kIdaTurn, ida_metadata()));
  // Without metadata the body is the whole turn, whose first sentence carries the prefix.
  const MIRLRecord first = multi_claim("Ida adopted a puppy.", 17, 35, "I adopted a puppy.");
  EXPECT_TRUE(df::multi_speaker_fact_matches_source(first, kIdaTurn, ida_metadata()));
  EXPECT_FALSE(df::multi_speaker_fact_matches_source(first, kIdaTurn));
  EXPECT_TRUE(df::multi_speaker_fact_matches_source(last, kIdaTurn));
  df::SourceContext shouting = ida_metadata();
  shouting.source_speaker = "  IDA ";
  EXPECT_FALSE(df::multi_speaker_fact_matches_source(last, kIdaTurn, shouting));  // the prefix is "[Ida ..."
  df::SourceContext window = ida_metadata();
  window.evidence_start = 77;
  EXPECT_TRUE(df::multi_speaker_fact_matches_source(last, kIdaTurn, window));  // one bound: no window
  // The sentence ends at 95, so a window to 94 cuts off its full stop.
  window.evidence_end = 94;
  EXPECT_FALSE(df::multi_speaker_fact_matches_source(last, kIdaTurn, window));
  window.evidence_end = 95;
  EXPECT_TRUE(df::multi_speaker_fact_matches_source(last, kIdaTurn, window));
  window.evidence_end = true;
  EXPECT_FALSE(df::multi_speaker_fact_matches_source(last, kIdaTurn, window));  // a boolean is no bound
}

TEST(MultiSpeakerFactSourceMatch, GroundScopeComesFromTheExtractor) {
  // The sentence says only She; the name Leontine occurs in the sentence before it, which sentence
  // scope does not take into account and turn scope does.
  MIRLRecord other = multi_claim("Leontine adopted a puppy.", 56, 76, "She adopted a puppy.");
  EXPECT_FALSE(df::multi_speaker_fact_matches_source(other, kIdaTurn, ida_metadata()));  // sentence scope
  other.ext["extractor"]["ground_scope"] = "turn";
  EXPECT_TRUE(df::multi_speaker_fact_matches_source(other, kIdaTurn, ida_metadata()));
  // An unknown scope is an error, not a mismatch, so callers must expect an exception as well as
  // false.
  other.ext["extractor"]["ground_scope"] = "paragraph";
  EXPECT_THROW(df::multi_speaker_fact_matches_source(other, kIdaTurn, ida_metadata()), vesk::py::ValueError);
  other.attrs["predicate"] = "likes";  // the validator runs before the claim tests
  EXPECT_THROW(df::multi_speaker_fact_matches_source(other, kIdaTurn, ida_metadata()), vesk::py::ValueError);
}

TEST(MultiSpeakerFactSourceMatch, EachBrokenConditionRefuses) {
  using Edit = std::function<void(MIRLRecord&, df::SourceContext&)>;
  // The base claim is the last sentence, 77 to 95, with full metadata. An empty speaker or a
  // boolean prefix end refuses outright rather than falling back to the check without metadata,
  // which this claim would pass.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"no resolution map", [](MIRLRecord& r, df::SourceContext&) { r.ext["subject_resolution"] = Value::array(); }},
      {"end equals start", [](MIRLRecord& r, df::SourceContext&) { r.ext["source_sentence"]["end"] = 77; }},
      {"boolean start", [](MIRLRecord& r, df::SourceContext&) { r.ext["source_sentence"]["start"] = true; }},
      {"fact not text", [](MIRLRecord& r, df::SourceContext&) { r.attrs["object"] = 3; }},
      {"empty speaker", [](MIRLRecord&, df::SourceContext& c) { c.source_speaker = ""; }},
      {"boolean prefix end", [](MIRLRecord&, df::SourceContext& c) { c.source_prefix_end = true; }},
      {"predicate", [](MIRLRecord& r, df::SourceContext&) { r.attrs["predicate"] = "Sentence_Fact"; }},
      {"digest", [](MIRLRecord& r, df::SourceContext&) { r.ext["fact_sha256"] = sha256_hex("other"); }},
      {"method", [](MIRLRecord& r, df::SourceContext&) {
         r.ext["subject_resolution"]["method"] = "first_person_to_turn_speaker";
       }},
      {"blank label", [](MIRLRecord& r, df::SourceContext&) { r.attrs["subject_label"] = " \t "; }},
      {"other resolved speaker", [](MIRLRecord& r, df::SourceContext&) { r.ext["subject_resolution"]["speaker"] = "Bo"; }},
      {"fabricated name", [](MIRLRecord& r, df::SourceContext&) {
         // Nothing in the turn mentions Oslo. The digest is recomputed, so it cannot be what
         // refuses the claim.
         r.attrs["object"] = "Ida adopted a puppy in Oslo.";
         r.ext["fact_sha256"] = sha256_hex("Ida adopted a puppy in Oslo.");
       }},
  };
  for (const auto& [name, edit] : edits) {
    MIRLRecord r = multi_claim("Ida adopted a puppy.", 77, 95, "I adopted a puppy.");
    df::SourceContext c = ida_metadata();
    edit(r, c);
    EXPECT_FALSE(df::multi_speaker_fact_matches_source(r, kIdaTurn, c)) << name;
  }
}

TEST(ComparisonForms, LowerCasingAgainstCaseFolding) {
  // Lower-casing keeps the sharp s, case folding turns it into ss; both trim the ends and reduce
  // inner blanks to one.
  EXPECT_EQ(df::normalized_form(Value("  Straße\tIST   Groß ")), "straße ist groß");
  EXPECT_EQ(df::label_form(Value("  Straße\tIST   Groß ")), "strasse ist gross");
  // Null, false, zero and the empty string all become empty text, so false does not turn into the
  // word false.
  for (const Value& empty : {Value(nullptr), Value(false), Value(0), Value("")}) {
    EXPECT_EQ(df::normalized_form(empty), "");
  }
  EXPECT_EQ(df::normalized_form(Value(true)), "true");  // the host's str(True), lower-cased
}

// "[Ann 2023-05-08] " opens the turn; "I own a boat." is 17..30.
const std::string kAnnTurn = "[Ann 2023-05-08] I own a boat.";

Value span(const char* field, const char* text, long long start, long long end) {
  return {{"field", field}, {"text", text}, {"start", start}, {"end", end}};
}

// Attributes differ from the span texts in case and spacing, such as a double blank and capital B
// against a boat, because those are compared in normalised form. The span texts themselves must
// equal the turn exactly: own is 19 to 22 and a boat is 23 to 29, leaving the full stop at 29.
MIRLRecord grounded_claim() {
  MIRLRecord r;
  r.kind = vesk::mirl::RecordKind::CLM;
  r.attrs = {{"subject_label", "ANN"}, {"predicate", "Own"}, {"object", "a  Boat"}};
  r.ext = {{"derived_fact_policy", "grounded-clm/1"},
           {"grounded_spans", Value::array({span("subject", "I", 17, 18), span("relation", "own", 19, 22),
                                            span("object", "a boat", 23, 29)})},
           {"subject_resolution", {{"method", "first_person_to_turn_speaker"}, {"surface", " i "}, {"speaker", "ann"}}}};
  return r;
}

df::SourceContext ann_metadata() { return turn_metadata("Ann", 17); }

TEST(GroundedSpansSourceMatch, ResolvedFirstPersonClaim) {
  EXPECT_TRUE(df::grounded_spans_match_source(grounded_claim(), kAnnTurn, ann_metadata()));
  EXPECT_FALSE(df::grounded_spans_match_source(grounded_claim(), kAnnTurn));  // a resolution asks for metadata
  df::SourceContext bounds = ann_metadata();
  bounds.evidence_start = 0;
  bounds.evidence_end = 30;
  bounds.require_evidence_bounds = true;
  EXPECT_TRUE(df::grounded_spans_match_source(grounded_claim(), kAnnTurn, bounds));  // one proposition
  bounds.evidence_start = 17;
  EXPECT_FALSE(df::grounded_spans_match_source(grounded_claim(), kAnnTurn, bounds));  // not a proposition
  // The same bounds pass once they are no longer required, so the proposition test belongs to the
  // required case. Bounds that are given still have to contain the spans.
  bounds.require_evidence_bounds = false;
  EXPECT_TRUE(df::grounded_spans_match_source(grounded_claim(), kAnnTurn, bounds));
  bounds.evidence_end = nullptr;
  EXPECT_FALSE(df::grounded_spans_match_source(grounded_claim(), kAnnTurn, bounds));  // one bound alone
  // A claim without a resolution names its subject in the text.
  MIRLRecord plain;
  plain.attrs = {{"subject_label", "ann"}, {"predicate", "owns"}, {"object", "a boat"}};
  // Overlap is allowed: the when span, 11 to 15, lies within the object at 9 to 15.
  plain.ext = {{"grounded_spans", Value::array({span("subject", "Ann", 0, 3), span("relation", "owns", 4, 8),
                                                span("object", "a boat", 9, 15), span("when", "boat", 11, 15)})}};
  EXPECT_TRUE(df::grounded_spans_match_source(plain, "Ann owns a boat."));
  // The question mark moves no offset and every span text still fits, so the refusal comes from
  // the sentence's ending alone.
  EXPECT_FALSE(df::grounded_spans_match_source(plain, "Ann owns a boat?"));
  plain.attrs["subject_label"] = "Bob";
  EXPECT_FALSE(df::grounded_spans_match_source(plain, "Ann owns a boat."));
}

TEST(GroundedSpansSourceMatch, SentenceFactsGoToTheirOwnMatcher) {
  MIRLRecord r = fact_claim();
  r.ext["derived_fact_policy"] = "sentence-grounded-clm/1";
  df::SourceContext one_bound;
  one_bound.evidence_start = 19;
  EXPECT_TRUE(df::sentence_grounded_fact_matches_source(r, kTurn, one_bound));  // the matcher alone: no window
  EXPECT_FALSE(df::grounded_spans_match_source(r, kTurn, one_bound));  // the check never drops a lone bound
  EXPECT_EQ(df::grounded_spans_match_source(r, kTurn), df::sentence_grounded_fact_matches_source(r, kTurn));
  const MIRLRecord multi = multi_claim("Ida adopted a puppy.", 77, 95, "I adopted a puppy.");
  EXPECT_TRUE(df::grounded_spans_match_source(multi, kIdaTurn, ida_metadata()));
  MIRLRecord as_grounded = multi;
  as_grounded.ext["derived_fact_policy"] = "grounded-clm/1";
  EXPECT_FALSE(df::grounded_spans_match_source(as_grounded, kIdaTurn, ida_metadata()));  // no grounded spans
}

TEST(GroundedSpansSourceMatch, EachBrokenConditionRefuses) {
  using Edit = std::function<void(MIRLRecord&, df::SourceContext&)>;
  // The explicit reference return type is needed: without it the lambda would return a copy and
  // the edits would be lost.
  const auto spans = [](MIRLRecord& r) -> Value& { return r.ext["grounded_spans"]; };
  // Indexes 0, 1 and 2 are subject, relation and object. Span text is compared with its case, a
  // second subject is refused even when identical to the first, and owns does not match the span
  // own, so no word forms are reduced. An end of 31 is one past the 30 characters of the turn.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"empty list", [&](MIRLRecord& r, df::SourceContext&) { spans(r) = Value::array(); }},
      {"not a list", [&](MIRLRecord& r, df::SourceContext&) { spans(r) = Value::object(); }},
      {"span not a map", [&](MIRLRecord& r, df::SourceContext&) { spans(r).push_back("x"); }},
      {"case differs", [&](MIRLRecord& r, df::SourceContext&) { spans(r)[2]["text"] = "a Boat"; }},
      {"start equals end", [&](MIRLRecord& r, df::SourceContext&) { spans(r)[1]["end"] = 19; }},
      {"negative start", [&](MIRLRecord& r, df::SourceContext&) { spans(r)[0]["start"] = -1; }},
      {"past the text", [&](MIRLRecord& r, df::SourceContext&) { spans(r)[2]["end"] = 31; }},
      {"boolean offsets", [&](MIRLRecord& r, df::SourceContext&) {
         // As integers 0 and 1 these would cut "[" out of the turn.
         spans(r).push_back({{"field", "when"}, {"text", "["}, {"start", false}, {"end", true}});
       }},
      {"second subject", [&](MIRLRecord& r, df::SourceContext&) { spans(r).push_back(span("subject", "I", 17, 18)); }},
      {"no object", [&](MIRLRecord& r, df::SourceContext&) { spans(r).erase(2); }},
      {"extra span outside bounds", [&](MIRLRecord& r, df::SourceContext& c) {
         // The text does stand at 1 to 4, and the other spans fit 17 to 30, so the refusal shows
         // that optional spans are held to the bounds too.
         spans(r).push_back(span("when", "Ann", 1, 4));
         c.evidence_start = 17;
         c.evidence_end = 30;
       }},
      {"end equals start bound", [](MIRLRecord&, df::SourceContext& c) {
         c.evidence_start = 17;
         c.evidence_end = 17;
       }},
      {"boolean bounds", [](MIRLRecord&, df::SourceContext& c) {
         // The integers 0 and 30 pass in the first-person test even when bounds are required, so
         // here only the boolean type causes the refusal.
         c.evidence_start = false;
         c.evidence_end = 30;
       }},
      {"metadata without speaker", [](MIRLRecord&, df::SourceContext& c) {
         // Resetting the context drops the metadata set by the loop, leaving the requirement with
         // nothing to meet it.
         c = {};
         c.require_source_metadata = true;
       }},
      {"boolean prefix end", [](MIRLRecord&, df::SourceContext& c) { c.source_prefix_end = true; }},
      {"predicate", [](MIRLRecord& r, df::SourceContext&) { r.attrs["predicate"] = "owns"; }},
      {"object", [](MIRLRecord& r, df::SourceContext&) { r.attrs["object"] = "a ship"; }},
      {"method", [](MIRLRecord& r, df::SourceContext&) {
         r.ext["subject_resolution"]["method"] = "sentence_fact_to_turn_speaker";
       }},
      {"plural surface", [](MIRLRecord& r, df::SourceContext&) { r.ext["subject_resolution"]["surface"] = "we"; }},
      {"surface differs from span", [](MIRLRecord& r, df::SourceContext&) { r.ext["subject_resolution"]["surface"] = "me"; }},
      {"resolved to another", [](MIRLRecord& r, df::SourceContext&) { r.ext["subject_resolution"]["speaker"] = "Bo"; }},
      {"resolution not a map", [](MIRLRecord& r, df::SourceContext&) { r.ext["subject_resolution"] = "Ann"; }},
  };
  for (const auto& [name, edit] : edits) {
    MIRLRecord r = grounded_claim();
    df::SourceContext c = ann_metadata();
    edit(r, c);
    EXPECT_FALSE(df::grounded_spans_match_source(r, kAnnTurn, c)) << name;
  }
}

}  // namespace
