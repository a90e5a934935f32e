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

const std::string kTurn = "[Alice 2023-05-08] I adopted 2 cats. It rained.";
// "I adopted 2 cats." starts after the 18-character prefix and its blank.

MIRLRecord fact_claim() {
  MIRLRecord r;
  r.kind = vesk::mirl::RecordKind::CLM;
  const std::string fact = "Alice adopted 2 cats.";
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
  window.evidence_start = 19;
  window.evidence_end = 36;
  window.require_evidence_bounds = true;
  EXPECT_TRUE(df::sentence_grounded_fact_matches_source(fact_claim(), kTurn, window));
  df::SourceContext metadata;
  metadata.source_speaker = "alice";
  metadata.source_timestamp = "2023-05-08";
  metadata.source_prefix_end = 19;
  EXPECT_FALSE(df::sentence_grounded_fact_matches_source(fact_claim(), kTurn, metadata));  // prefix is "[Alice ..."
  metadata.source_speaker = "Alice";
  EXPECT_TRUE(df::sentence_grounded_fact_matches_source(fact_claim(), kTurn, metadata));
}

TEST(SentenceFactSourceMatch, EachBrokenConditionRefuses) {
  using Edit = std::function<void(MIRLRecord&, df::SourceContext&)>;
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"no sentence", [](MIRLRecord& r, df::SourceContext&) { r.ext.erase("source_sentence"); }},
      {"string resolution", [](MIRLRecord& r, df::SourceContext&) { r.ext["subject_resolution"] = "x"; }},
      {"shifted", [](MIRLRecord& r, df::SourceContext&) { r.ext["source_sentence"]["start"] = 18; }},
      {"boolean start", [](MIRLRecord& r, df::SourceContext&) { r.ext["source_sentence"]["start"] = true; }},
      {"upper digest", [](MIRLRecord& r, df::SourceContext&) {
         std::string d = r.ext["source_sentence"]["sha256"];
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
         c.evidence_start = false;
         c.evidence_end = 60;
       }},
      {"prefix end only", [](MIRLRecord&, df::SourceContext& c) { c.source_prefix_end = 19; }},
      {"edited fact", [](MIRLRecord& r, df::SourceContext&) { r.attrs["object"] = "Alice adopted 3 cats."; }},
      {"blank subject", [](MIRLRecord& r, df::SourceContext&) { r.attrs["subject_label"] = "  "; }},
      {"method", [](MIRLRecord& r, df::SourceContext&) { r.ext["subject_resolution"]["method"] = "other"; }},
      {"other person", [](MIRLRecord& r, df::SourceContext&) {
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
