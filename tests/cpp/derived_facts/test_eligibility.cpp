// Eligibility of derived claims under the grounded and sentence-fact policies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vesk_runtime/derived_facts/eligibility.hpp"

namespace {

namespace df = vesk::derived_facts;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Status;
using vesk::py::Value;

// Builds claims that meet their policy in full, then breaks one condition per case and expects
// is_eligible_derived_claim to refuse. The sentence builder starts from the grounded one and
// replaces its spans with a source sentence and a fact digest. Every case edits a newly built
// record, so edits cannot add up. Text and offsets are not compared with a source turn here, since
// the function receives only the record and a policy name.
MIRLRecord grounded(const std::string& policy = "grounded-clm/1") {
  MIRLRecord r;
  r.id = "clm:derived:1";
  r.kind = RecordKind::CLM;
  r.attrs = {{"subject_label", "Alice"}, {"predicate", "likes"}, {"object", "tea"}};
  r.ext = {{"derived_fact_policy", policy},
           {"epistemic_basis", "explicit"},
           {"extraction_method", "grounded_local_model"},
           {"subject_resolution", {{"method", "first_person_to_turn_speaker"}, {"speaker", "  ALICE "}, {"surface", "me"}}},
           {"grounded_spans", Value::array({Value{{"field", "subject"}, {"start", 0}, {"end", 1}},
                                            Value{{"field", "relation"}, {"start", 2}, {"end", 7}},
                                            Value{{"field", "object"}, {"start", 8}, {"end", 11}},
                                            Value{{"field", "when"}, {"start", 8}, {"end", 11}}})}};
  return r;
}

MIRLRecord sentence(const std::string& policy = "sentence-grounded-clm/1") {
  MIRLRecord r = grounded(policy);
  // The blanks are trimmed before the comparison, but case counts: Sentence_Fact is refused
  // further down.
  r.attrs["predicate"] = " sentence_fact ";
  // Each policy goes with its own extraction method; the multi-speaker method under the sentence
  // policy is one of the refused cases.
  r.ext["extraction_method"] =
      policy == "multi-speaker-grounded/1" ? "multi_speaker_grounded_model" : "sentence_grounded_local_model";
  r.ext["subject_resolution"] = {{"method", "sentence_fact_to_turn_speaker"}, {"speaker", "alice"}};
  r.ext.erase("grounded_spans");
  // The end is exclusive, so the 11 characters of the text give 0 to 11. The two-character digests
  // pass, which shows that eligibility does not recompute them.
  r.ext["source_sentence"] = {{"start", 0}, {"end", 11}, {"text", "I like tea."}, {"sha256", "ab"}};
  r.ext["fact_sha256"] = "cd";
  return r;
}

TEST(DerivedClaimEligibility, CompleteRecordsPass) {
  EXPECT_TRUE(df::is_eligible_derived_claim(grounded(), "grounded-clm/1"));
  EXPECT_TRUE(df::is_eligible_derived_claim(grounded("grounded-clm/2"), "grounded-clm/2"));
  EXPECT_TRUE(df::is_eligible_derived_claim(sentence(), "sentence-grounded-clm/1"));
  EXPECT_TRUE(df::is_eligible_derived_claim(sentence("multi-speaker-grounded/1"), "multi-speaker-grounded/1"));
  MIRLRecord observed = grounded();
  observed.status = Status::OBSERVED;
  EXPECT_TRUE(df::is_eligible_derived_claim(observed, "grounded-clm/1"));
  MIRLRecord spaced = grounded();
  spaced.attrs["subject_label"] = "Alice Smith";
  // Both sides reduce to alice smith, because a run of blanks counts as one.
  spaced.ext["subject_resolution"]["speaker"] = "alice   smith";
  EXPECT_TRUE(df::is_eligible_derived_claim(spaced, "grounded-clm/1"));
}

TEST(DerivedClaimEligibility, EachMissingConditionRefuses) {
  using Edit = std::function<void(MIRLRecord&)>;
  // Index 2 of grounded_spans is the object span. The cases show that offsets must be real
  // integers, neither the text 11 nor a boolean, and that an object holding only an ideographic
  // space counts as blank.
  const std::vector<std::pair<const char*, Edit>> grounded_edits = {
      {"kind", [](MIRLRecord& r) { r.kind = RecordKind::ENT; }},
      {"status", [](MIRLRecord& r) { r.status = Status::SUPERSEDED; }},
      {"empty ns", [](MIRLRecord& r) { r.ns = ""; }},
      {"empty scope", [](MIRLRecord& r) { r.scope = ""; }},
      {"content", [](MIRLRecord& r) { r.attrs["predicate"] = "  Content "; }},
      {"blank object", [](MIRLRecord& r) { r.attrs["object"] = " \u3000"; }},
      {"first person", [](MIRLRecord& r) { r.attrs["subject_label"] = "I"; }},
      {"other policy", [](MIRLRecord& r) { r.ext["derived_fact_policy"] = "grounded-clm/2"; }},
      {"inferred", [](MIRLRecord& r) { r.ext["epistemic_basis"] = "inferred"; }},
      {"joined name", [](MIRLRecord& r) {
         // Blanks are collapsed, not removed, so alice smith and alicesmith remain different
         // speakers.
         r.attrs["subject_label"] = "Alice Smith";
         r.ext["subject_resolution"]["speaker"] = "AliceSmith";
       }},
      {"no speaker", [](MIRLRecord& r) { r.ext["subject_resolution"].erase("speaker"); }},
      {"no resolution", [](MIRLRecord& r) { r.ext.erase("subject_resolution"); }},
      {"surface", [](MIRLRecord& r) { r.ext["subject_resolution"]["surface"] = "we"; }},
      {"no object span", [](MIRLRecord& r) { r.ext["grounded_spans"].erase(2); }},
      {"text end", [](MIRLRecord& r) { r.ext["grounded_spans"][2]["end"] = "11"; }},
      {"boolean start", [](MIRLRecord& r) { r.ext["grounded_spans"][2]["start"] = true; }},
  };
  for (const auto& [name, edit] : grounded_edits) {
    MIRLRecord r = grounded();
    edit(r);
    EXPECT_FALSE(df::is_eligible_derived_claim(r, "grounded-clm/1")) << name;
  }
  // Both the sentence digest and the fact digest must be present, so each is removed on its own.
  const std::vector<std::pair<const char*, Edit>> sentence_edits = {
      {"predicate case", [](MIRLRecord& r) { r.attrs["predicate"] = "Sentence_Fact"; }},
      {"method", [](MIRLRecord& r) { r.ext["extraction_method"] = "multi_speaker_grounded_model"; }},
      {"no sha256", [](MIRLRecord& r) { r.ext["source_sentence"].erase("sha256"); }},
      {"no fact sha", [](MIRLRecord& r) { r.ext.erase("fact_sha256"); }},
      {"boolean end", [](MIRLRecord& r) { r.ext["source_sentence"]["end"] = false; }},
  };
  for (const auto& [name, edit] : sentence_edits) {
    MIRLRecord r = sentence();
    edit(r);
    EXPECT_FALSE(df::is_eligible_derived_claim(r, "sentence-grounded-clm/1")) << name;
  }
}

TEST(DerivedClaimEligibility, SpeakerKey) {
  // Tab, no-break space and plain space form one run of three characters that becomes a single
  // blank.
  EXPECT_EQ(df::speaker_key("  Alice\t\u00A0 SMITH "), "alice smith");
  EXPECT_EQ(df::speaker_key(""), "");
}

}  // namespace
