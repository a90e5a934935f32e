// Batch verification: issue codes, messages, order, and the kind-specific and
// exact-pack checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "vesk_runtime/verify.hpp"

namespace {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Status;
using vesk::mirl::Value;
using vesk::mirl::VerifyReport;
using vesk::verify::_missing;
using vesk::verify::_verify_exact_pack;
using vesk::verify::_verify_kind_specific;
using vesk::verify::verify_ir;

using Found = std::tuple<std::string, std::string, std::string>;  // code, message, record id

std::vector<Found> found(const VerifyReport& report) {
  std::vector<Found> out;
  for (const auto& issue : report.issues) {
    EXPECT_EQ(issue.level, "error");
    EXPECT_TRUE(issue.record_id.has_value());
    out.emplace_back(issue.code, issue.message, issue.record_id.value_or("<none>"));
  }
  return out;
}

// Keeps only the codes, in issue order, for tests where the messages don't matter. Unlike found,
// it doesn't check level or record id.
std::vector<std::string> codes(const VerifyReport& report) {
  std::vector<std::string> out;
  for (const auto& issue : report.issues) out.push_back(issue.code);
  return out;
}

// The attributes that satisfy every requirement of a kind.
Value complete_attrs(RecordKind kind) {
  // There is no default case, so a kind added later without a line here drops to the empty object
  // below and its "complete" record has no attributes. Refs and payload of PACK are built with
  // array() and object() because their container type is itself checked.
  switch (kind) {
    case RecordKind::RAW: return {{"content", "hello"}};
    case RecordKind::SPAN: return {{"raw_id", "raw:1"}, {"start", 0}, {"end", 5}};
    case RecordKind::ENT: return {{"entity_type", "person"}, {"label", "Ada"}};
    case RecordKind::CLM: return {{"subject", "ent:ada"}, {"predicate", "likes"}, {"object", "tea"}};
    case RecordKind::EVT: return {{"actor", "ent:ada"}, {"action", "wrote"}};
    case RecordKind::REL: return {{"src", "a"}, {"predicate", "knows"}, {"dst", "b"}};
    case RecordKind::STA: return {{"target", "ent:ada"}, {"fields", {{"mood", "calm"}}}};
    case RecordKind::SYM: return {{"symbol", "$a"}, {"expansion", "alpha"}};
    case RecordKind::PACK: return {{"mode", "context"}, {"refs", Value::array()}, {"payload", Value::object()}};
    case RecordKind::FLOW: return {{"op", "merge"}};
    case RecordKind::PROV: return {{"activity", "compile"}};
    case RecordKind::META: return {{"schema", "s/1"}};
  }
  return Value::object();
}

// Both timestamps are fixed, so two records built with the same arguments are equal and their
// packed forms are too. Fields not set here keep the defaults of MIRLRecord, which the tests rely
// on being valid.
MIRLRecord rec(std::string id, RecordKind kind, Value attrs) {
  MIRLRecord r;
  r.id = std::move(id);
  r.kind = kind;
  r.created_at = "2025-01-01T00:00:00+00:00";
  r.updated_at = "2025-01-01T00:00:00+00:00";
  r.attrs = std::move(attrs);
  return r;
}

// Starts from attributes that raise no issue, so a test that spoils one field can expect exactly
// the issues of that field.
MIRLRecord rec(std::string id, RecordKind kind) { return rec(std::move(id), kind, complete_attrs(kind)); }

// Calls the kind check directly on a fresh report. Namespace, scope, references and duplicate ids
// play no part, so a record can be tested without a batch around it.
VerifyReport kind_check(const MIRLRecord& r) {
  VerifyReport report;
  _verify_kind_specific(r, report);
  return report;
}

// ---------------------------------------------------------------------------
// verify_ir: the first pass

TEST(VerifyIr, EmptyBatchAndCompleteRecordsOfEveryKindAreValid) {
  // No records means no issues, and a report without issues counts as valid.
  EXPECT_TRUE(verify_ir(IRBatch{}).issues.empty());
  EXPECT_TRUE(verify_ir(IRBatch{}).valid());
  IRBatch batch;
  int n = 0;
  // The counter gives distinct ids (r0, r1, ...), which keeps duplicate_id out of the result. The
  // SPAN record names raw:1, which is not in the batch, and still no issue is expected: raw_id
  // only has to be present, it is not resolved.
  for (RecordKind kind : vesk::mirl::ALL_RECORD_KINDS) batch.records.push_back(rec("r" + std::to_string(n++), kind));
  const VerifyReport report = verify_ir(batch);
  EXPECT_EQ(found(report), std::vector<Found>{});
  EXPECT_TRUE(report.valid());
}

TEST(VerifyIr, DuplicateIdsFlagEveryLaterRecord) {
  // "x" stands at positions 0, 2 and 3. The first use is accepted and the two later ones are
  // flagged, which makes two issues with the same text, not one per repeated id.
  IRBatch batch{{rec("x", RecordKind::ENT), rec("y", RecordKind::ENT), rec("x", RecordKind::ENT),
                 rec("x", RecordKind::ENT)}};
  const auto report = verify_ir(batch);
  EXPECT_EQ(found(report), (std::vector<Found>{{"duplicate_id", "Record id must be unique", "x"},
                                               {"duplicate_id", "Record id must be unique", "x"}}));
  EXPECT_FALSE(report.valid());
}

TEST(VerifyIr, Namespaces) {
  struct Case {
    std::optional<std::string> ns;
    bool valid;
  };
  // The whole text must match and must be non-empty. "abc\n" matters because in some regex engines
  // $ also matches before a final newline, which would let it through. The bytes \xC3\xA9 are a
  // UTF-8 letter outside the ASCII ranges of the pattern.
  const std::vector<Case> cases = {
      {"local.default", true}, {"a", true},          {"A-z_0.9:x", true},   {"", false},
      {"a b", false},          {"a/b", false},       {"caf\xC3\xA9", false}, {"abc\n", false},
      {"\nabc", false},        {"a\tb", false},      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    MIRLRecord r = rec("e", RecordKind::ENT);
    r.ns = c.ns;
    const auto report = verify_ir(IRBatch{{r}});
    if (c.valid) {
      // Reading the optional without a test is fine in this branch, since the cases marked valid
      // all hold a value.
      EXPECT_TRUE(report.issues.empty()) << *c.ns;
    } else {
      // An absent namespace is reported as "None", while an empty one leaves the message ending
      // right after the colon and blank.
      const std::string shown = c.ns ? *c.ns : "None";
      EXPECT_EQ(found(report), (std::vector<Found>{{"invalid_namespace", "Invalid namespace: " + shown, "e"}})) << shown;
    }
  }
  // Pins the exported pattern text as well as its behaviour, so changing either one alone is
  // noticed.
  EXPECT_EQ(vesk::verify::NS_PATTERN, "^[A-Za-z0-9_.:-]+$");
}

TEST(VerifyIr, Scopes) {
  // These six texts are accepted exactly as written.
  for (const char* scope : {"ephemeral", "global", "org", "project", "thread", "user"}) {
    MIRLRecord r = rec("e", RecordKind::ENT);
    r.scope = scope;
    EXPECT_TRUE(verify_ir(IRBatch{{r}}).issues.empty()) << scope;
  }
  // Matching is exact: a capital letter or a leading blank is enough to fail, with no trimming or
  // case folding. An absent scope is an issue too, shown as "None".
  for (std::optional<std::string> scope : std::vector<std::optional<std::string>>{
           "Project", " project", "team", "", std::nullopt}) {
    MIRLRecord r = rec("e", RecordKind::ENT);
    r.scope = scope;
    EXPECT_EQ(found(verify_ir(IRBatch{{r}})),
              (std::vector<Found>{{"invalid_scope", "Invalid scope: " + scope.value_or("None"), "e"}}));
  }
}

TEST(VerifyIr, ConfidenceBoundsIncludeBothEnds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // -0.0 compares equal to 0.0, so it lies within the range.
  for (double ok : {0.0, 1.0, 0.5, -0.0}) {
    MIRLRecord r = rec("e", RecordKind::ENT);
    r.conf = ok;
    EXPECT_TRUE(verify_ir(IRBatch{{r}}).issues.empty()) << ok;
  }
  // NaN is the case to watch: its comparisons are all false, so a test written as "below 0 or
  // above 1" would accept it. The condition has to ask whether the value is inside the range and
  // reject everything else.
  for (double bad : {-0.01, 1.000001, nan, inf, -inf}) {
    MIRLRecord r = rec("e", RecordKind::ENT);
    r.conf = bad;
    EXPECT_EQ(found(verify_ir(IRBatch{{r}})),
              (std::vector<Found>{{"invalid_confidence", "Confidence must be between 0 and 1", "e"}}))
        << bad;
  }
}

TEST(VerifyIr, ExtensionMustBeAMapExceptOnRaw) {
  // Both records carry the same wrong ext, but only the CLM is reported. An empty list is wrong as
  // well, because the type counts and not whether there is content.
  for (Value bad : {Value(nullptr), Value(3), Value("x"), Value::array()}) {
    MIRLRecord raw = rec("raw", RecordKind::RAW);
    raw.ext = bad;
    MIRLRecord clm = rec("clm", RecordKind::CLM);
    clm.ext = bad;
    EXPECT_EQ(found(verify_ir(IRBatch{{raw, clm}})),
              (std::vector<Found>{{"invalid_extension", "ext must be a dictionary", "clm"}}));
  }
}

TEST(VerifyIr, ProvenanceReferences) {
  MIRLRecord clm = rec("clm", RecordKind::CLM);
  // "prov:later" comes after the claim in the batch and still resolves, so the id index has to be
  // complete before references are checked. Issues follow the order of this list, and "gone" is
  // reported twice because repeated references are not merged.
  clm.prov = {"prov:later", "gone", "ent", "gone"};
  IRBatch batch{{clm, rec("ent", RecordKind::ENT), rec("prov:later", RecordKind::PROV)}};
  EXPECT_EQ(found(verify_ir(batch)), (std::vector<Found>{{"missing_provenance", "Missing provenance record gone", "clm"},
                                                         {"invalid_provenance", "ent is not a PROV record", "clm"},
                                                         {"missing_provenance", "Missing provenance record gone", "clm"}}));
}

TEST(VerifyIr, EvidenceReferences) {
  MIRLRecord clm = rec("clm", RecordKind::CLM);
  // A SPAN and a RAW are both accepted, the SPAN even though it stands later in the batch. An
  // existing record of another kind and an absent one get different codes, again in list order.
  clm.evidence = {"span:later", "raw", "ent", "absent"};
  IRBatch batch{{clm, rec("raw", RecordKind::RAW), rec("ent", RecordKind::ENT), rec("span:later", RecordKind::SPAN)}};
  EXPECT_EQ(found(verify_ir(batch)), (std::vector<Found>{{"invalid_evidence", "ent must be SPAN or RAW", "clm"},
                                                         {"missing_evidence", "Missing evidence record absent", "clm"}}));
}

TEST(VerifyIr, ReferencesResolveAgainstTheLastRecordOfARepeatedId) {
  // by_id keeps the later record: "p" resolves to an ENT, so the reference is invalid.
  MIRLRecord clm = rec("clm", RecordKind::CLM);
  clm.prov = {"p"};
  IRBatch batch{{rec("p", RecordKind::PROV), clm, rec("p", RecordKind::ENT)}};
  // The claim sits between the two "p" records, so its issue comes before duplicate_id, which is
  // raised only when the second "p" is reached.
  EXPECT_EQ(codes(verify_ir(batch)), (std::vector<std::string>{"invalid_provenance", "duplicate_id"}));
}

// A discarded value means "leave this key out". Null can't serve as that marker because a key
// holding null is a different input from a missing key.
MIRLRecord sym(std::string id, std::string ns, Value symbol, Value expansion) {
  Value attrs = Value::object();
  if (!symbol.is_discarded()) attrs["symbol"] = symbol;
  if (!expansion.is_discarded()) attrs["expansion"] = expansion;
  MIRLRecord r = rec(std::move(id), RecordKind::SYM, attrs);
  r.ns = std::move(ns);
  return r;
}

// Builds one SYM per expansion, all with symbol $x in one namespace, and returns the ids flagged
// as collisions. Ids follow position, so s1 is the second expansion.
std::vector<std::string> collision_ids(const std::vector<std::string>& expansions, const std::string& ns = "n") {
  IRBatch batch;
  for (std::size_t i = 0; i < expansions.size(); ++i) {
    batch.records.push_back(sym("s" + std::to_string(i), ns, "$x", expansions[i]));
  }
  std::vector<std::string> out;
  for (const auto& issue : verify_ir(batch).issues) {
    // Other codes are dropped because an empty expansion also raises missing_symbol_field, which
    // is not what these cases measure.
    if (issue.code == "symbol_collision") out.push_back(*issue.record_id);
  }
  return out;
}

TEST(VerifyIr, SymbolCollisions) {
  using V = std::vector<std::string>;
  // A new expansion replaces the remembered one, even after a collision: s1 differs from "x", then
  // s2 equals the "y" that s1 left behind.
  EXPECT_EQ(collision_ids({"x", "y", "y"}), (V{"s1"}));
  // The same rule flags s2 here, since it is compared with "y" from s1 and not with the first "x".
  EXPECT_EQ(collision_ids({"x", "y", "x"}), (V{"s1", "s2"}));
  // The two orders differ. An empty expansion seen first gives later ones nothing to collide with,
  // but an empty one after "y" does differ from it and is flagged.
  EXPECT_EQ(collision_ids({"", "y"}), V{});
  EXPECT_EQ(collision_ids({"y", ""}), (V{"s1"}));
  EXPECT_EQ(collision_ids({"x", "x"}), V{});

  // The namespace is part of the key, so one symbol may expand differently in two namespaces.
  IRBatch two_namespaces{{sym("a", "n1", "$x", "x"), sym("b", "n2", "$x", "y")}};
  EXPECT_TRUE(verify_ir(two_namespaces).issues.empty());

  IRBatch message{{sym("a", "team.alpha", "$x", "x"), sym("b", "team.alpha", "$x", "y")}};
  EXPECT_EQ(found(verify_ir(message)),
            (std::vector<Found>{{"symbol_collision", "Symbol $x collides with a different expansion in namespace team.alpha", "b"}}));
}

TEST(VerifyIr, SymbolTextFormsOfOtherValues) {
  // A numeric symbol and its text form share one key; the message shows the text form.
  IRBatch batch{{sym("a", "n", 7, "x"), sym("b", "n", "7", "y")}};
  EXPECT_EQ(found(verify_ir(batch)),
            (std::vector<Found>{{"symbol_collision", "Symbol 7 collides with a different expansion in namespace n", "b"}}));
  // Namespaces that differ only in where the symbol starts do not share a key.
  IRBatch split{{sym("a", "n", "a:b", "x"), sym("b", "n", "a:b", "x")}};
  EXPECT_TRUE(verify_ir(split).issues.empty());
}

TEST(VerifyIr, IssueOrderWithinARecordAndAcrossPasses) {
  // The pack passes the first pass itself. It has one ref and one payload record, so the counts
  // agree and the exact check gets as far as looking up "gone".
  MIRLRecord pack = rec("pack", RecordKind::PACK, {{"mode", "exact"}, {"refs", Value::array({"gone"})}, {"payload", {{"records", Value::array({Value{{"id", "gone"}}})}}}});
  // Reusing the id "pack" adds duplicate_id, and empty attributes add three claim issues. Together
  // with the fields spoiled below, this one record breaks each first-pass rule named in the
  // expected list.
  MIRLRecord bad = rec("pack", RecordKind::CLM, Value::object());
  bad.ns = "bad ns";
  bad.scope = "nowhere";
  bad.conf = 2.0;
  bad.ext = Value::array();
  bad.prov = {"none1"};
  bad.evidence = {"none2"};
  bad.foreign_status = "bogus";
  const auto report = verify_ir(IRBatch{{pack, bad}});
  // The first eleven codes all belong to the second record. The last belongs to the first record,
  // because exact packs are checked only after all records have been through the first pass.
  EXPECT_EQ(codes(report),
            (std::vector<std::string>{"duplicate_id", "invalid_namespace", "invalid_scope", "invalid_confidence",
                                      "invalid_extension", "missing_claim_field", "missing_claim_field",
                                      "missing_claim_field", "invalid_status", "missing_provenance",
                                      "missing_evidence", "exact_pack_missing_ref"}));
}

TEST(VerifyIr, DoesNotChangeTheBatch) {
  MIRLRecord clm = rec("clm", RecordKind::CLM);
  clm.prov = {"gone"};
  // A missing reference and a repeated id make the verifier report issues, so the comparison
  // covers more than the path where nothing is wrong.
  IRBatch batch{{clm, rec("clm", RecordKind::CLM)}};
  const IRBatch before = batch;
  (void)verify_ir(batch);
  EXPECT_EQ(batch, before);
}

// ---------------------------------------------------------------------------
// Kind-specific checks

TEST(Missing, AbsentNullAndEmptyTextOnly) {
  const Value attrs = {{"null", nullptr}, {"empty", ""}, {"blank", " "}, {"zero", 0},
                       {"false", false},  {"list", Value::array()},      {"map", Value::object()}};
  EXPECT_TRUE(_missing(attrs, "absent"));
  EXPECT_TRUE(_missing(attrs, "null"));
  EXPECT_TRUE(_missing(attrs, "empty"));
  // A single blank, zero, false and empty containers count as present. Testing for truthiness
  // instead would wrongly reject a span that starts at 0.
  for (const char* present : {"blank", "zero", "false", "list", "map"}) EXPECT_FALSE(_missing(attrs, present)) << present;
  // Attributes that are not a map have no keys, so any name is missing and the lookup must not
  // throw.
  EXPECT_TRUE(_missing(Value::array(), "x"));
}

TEST(KindSpecific, MissingFieldCodesAndMessagesPerKind) {
  struct Case {
    RecordKind kind;
    std::vector<std::pair<std::string, std::string>> issues;  // code, message for empty attrs
  };
  // The order inside each list is the order in which the fields are checked. STA is the exception
  // in shape: two requirements share one issue. An absent pack mode is shown as "None".
  const std::vector<Case> cases = {
      {RecordKind::RAW, {{"missing_content", "RAW record requires content"}}},
      {RecordKind::SPAN,
       {{"missing_span_field", "SPAN record requires raw_id"},
        {"missing_span_field", "SPAN record requires start"},
        {"missing_span_field", "SPAN record requires end"}}},
      {RecordKind::ENT,
       {{"missing_entity_field", "ENT record requires entity_type"},
        {"missing_entity_field", "ENT record requires label"}}},
      {RecordKind::CLM,
       {{"missing_claim_field", "CLM record requires subject"},
        {"missing_claim_field", "CLM record requires predicate"},
        {"missing_claim_field", "CLM record requires object"}}},
      {RecordKind::EVT,
       {{"missing_event_field", "EVT record requires actor"}, {"missing_event_field", "EVT record requires action"}}},
      {RecordKind::REL,
       {{"missing_relation_field", "REL record requires src"},
        {"missing_relation_field", "REL record requires predicate"},
        {"missing_relation_field", "REL record requires dst"}}},
      {RecordKind::STA, {{"missing_state_field", "STA record requires target and fields"}}},
      {RecordKind::SYM,
       {{"missing_symbol_field", "SYM record requires symbol"},
        {"missing_symbol_field", "SYM record requires expansion"}}},
      {RecordKind::PACK,
       {{"invalid_pack_mode", "Invalid PACK mode None"},
        {"missing_pack_refs", "PACK record requires refs list"},
        {"missing_pack_payload", "PACK record requires payload dict"}}},
      {RecordKind::FLOW, {{"missing_flow_op", "FLOW record requires op"}}},
      {RecordKind::PROV, {{"missing_prov_role", "PROV record requires entity, activity, or agent"}}},
      {RecordKind::META, {{"missing_meta_schema", "META record requires schema"}}},
  };
  // Each kind runs twice: with empty attributes it must give exactly the listed issues, and with
  // complete attributes none. The kind's text labels a failure.
  for (const auto& c : cases) {
    const auto report = kind_check(rec("r", c.kind, Value::object()));
    std::vector<Found> expected;
    for (const auto& [code, message] : c.issues) expected.emplace_back(code, message, "r");
    EXPECT_EQ(found(report), expected) << vesk::mirl::kind_value(c.kind);
    EXPECT_TRUE(kind_check(rec("r", c.kind)).issues.empty()) << vesk::mirl::kind_value(c.kind);
  }
}

TEST(KindSpecific, ZeroIsPresentEmptyTextIsMissing) {
  // start is 0 and passes, end is empty text and fails, so only one of the three span fields is
  // reported.
  const auto report = kind_check(rec("s", RecordKind::SPAN, {{"raw_id", "raw:1"}, {"start", 0}, {"end", ""}}));
  EXPECT_EQ(found(report), (std::vector<Found>{{"missing_span_field", "SPAN record requires end", "s"}}));
  // subject is null and object is absent. Both are reported the same way, and the valid predicate
  // between them doesn't stop the check.
  const auto claim = kind_check(rec("c", RecordKind::CLM, {{"subject", nullptr}, {"predicate", "p"}}));
  EXPECT_EQ(found(claim), (std::vector<Found>{{"missing_claim_field", "CLM record requires subject", "c"},
                                              {"missing_claim_field", "CLM record requires object", "c"}}));
  // Blanks, false and an empty list satisfy a requirement; values' types are not examined.
  EXPECT_TRUE(kind_check(rec("e", RecordKind::EVT, {{"actor", " "}, {"action", false}})).issues.empty());
  EXPECT_TRUE(kind_check(rec("c", RecordKind::CLM, {{"subject", Value::array()}, {"predicate", 0}, {"object", {{"k", 1}}}}))
                  .issues.empty());
}

TEST(KindSpecific, StateNeedsTargetAndFieldsInOneIssue) {
  // The cases are neither field, target only, fields only, and both present but empty. All give a
  // single issue, however many parts are missing.
  for (Value attrs : {Value::object(), Value{{"target", "t"}}, Value{{"fields", {{"a", 1}}}}, Value{{"target", ""}, {"fields", nullptr}}}) {
    EXPECT_EQ(codes(kind_check(rec("s", RecordKind::STA, attrs))), std::vector<std::string>{"missing_state_field"});
  }
  // An empty map is enough for fields; it needs no entries.
  EXPECT_TRUE(kind_check(rec("s", RecordKind::STA, {{"target", "t"}, {"fields", Value::object()}})).issues.empty());
}

TEST(KindSpecific, ProvenanceRoleNeedsOnlyAKey) {
  // Here the key alone counts, so null and empty text pass although they would count as missing
  // for the fields of other kinds.
  for (const char* role : {"entity", "activity", "agent"}) {
    EXPECT_TRUE(kind_check(rec("p", RecordKind::PROV, {{role, nullptr}})).issues.empty()) << role;
    EXPECT_TRUE(kind_check(rec("p", RecordKind::PROV, {{role, ""}})).issues.empty()) << role;
  }
  // A key called "role" with the value "agent" does not count: the role has to be the key itself.
  EXPECT_EQ(codes(kind_check(rec("p", RecordKind::PROV, {{"role", "agent"}}))), std::vector<std::string>{"missing_prov_role"});
}

TEST(KindSpecific, PackModeTextsAndShapes) {
  struct Case {
    Value mode;
    std::string shown;  // empty: valid
  };
  // Values that are not text appear in the message in Python notation: None, True, False, and a
  // list with single quotes.
  const std::vector<Case> cases = {
      {"exact", ""},         {"narrative", ""},        {"context", ""},      {"Exact", "Exact"},
      {"", ""},              {nullptr, "None"},        {true, "True"},       {false, "False"},
      {-3, "-3"},            {42, "42"},               {1.5, "1.5"},         {Value::array({"exact"}), "['exact']"},
  };
  for (const auto& c : cases) {
    Value attrs = {{"mode", c.mode}, {"refs", Value::array()}, {"payload", Value::object()}};
    const auto report = kind_check(rec("p", RecordKind::PACK, attrs));
    // Validity is decided from the mode and not from an empty shown text, because the empty mode
    // is invalid and also shows as nothing.
    if (c.mode == "exact" || c.mode == "narrative" || c.mode == "context") {
      EXPECT_TRUE(report.issues.empty());
    } else {
      EXPECT_EQ(found(report), (std::vector<Found>{{"invalid_pack_mode", "Invalid PACK mode " + c.shown, "p"}}))
          << c.mode.dump();
    }
  }
  // Refs must be a list. Text is rejected even though it has a length and could be walked by
  // character, and so is a map.
  for (Value refs : {Value(nullptr), Value(""), Value("ab"), Value{{"a", 1}}, Value(3)}) {
    Value attrs = {{"mode", "context"}, {"refs", refs}, {"payload", Value::object()}};
    EXPECT_EQ(codes(kind_check(rec("p", RecordKind::PACK, attrs))), std::vector<std::string>{"missing_pack_refs"});
  }
  // An empty list is no substitute for an empty map as payload.
  for (Value payload : {Value(nullptr), Value(""), Value::array(), Value(0)}) {
    Value attrs = {{"mode", "context"}, {"refs", Value::array()}, {"payload", payload}};
    EXPECT_EQ(codes(kind_check(rec("p", RecordKind::PACK, attrs))), std::vector<std::string>{"missing_pack_payload"});
  }
}

TEST(KindSpecific, StatusTestSkipsRawAndComesLast) {
  // The same foreign status that is an error on other kinds is ignored on RAW.
  MIRLRecord raw = rec("r", RecordKind::RAW);
  raw.foreign_status = "bogus";
  EXPECT_TRUE(kind_check(raw).issues.empty());

  MIRLRecord pack = rec("p", RecordKind::PACK, Value::object());
  pack.foreign_status = "Asserted";
  // The status issue follows the three pack issues, so missing fields don't cut the check short.
  EXPECT_EQ(codes(kind_check(pack)), (std::vector<std::string>{"invalid_pack_mode", "missing_pack_refs",
                                                                "missing_pack_payload", "invalid_status"}));
  EXPECT_EQ(kind_check(pack).issues.back().message, "Invalid status Asserted");

  // With no foreign status set, any value of the enumeration is accepted.
  for (Status s : vesk::mirl::ALL_STATUSES) {
    MIRLRecord ent = rec("e", RecordKind::ENT);
    ent.status = s;
    EXPECT_TRUE(kind_check(ent).issues.empty());
  }
}

TEST(KindSpecific, AttrsThatAreNoMapHoldNothing) {
  // The list holds the very names that are required, but as elements and not as keys, so both
  // fields are still missing.
  EXPECT_EQ(codes(kind_check(rec("e", RecordKind::ENT, Value::array({"entity_type", "label"})))),
            (std::vector<std::string>{"missing_entity_field", "missing_entity_field"}));
  EXPECT_EQ(codes(kind_check(rec("p", RecordKind::PROV, Value("agent")))), std::vector<std::string>{"missing_prov_role"});
}

// ---------------------------------------------------------------------------
// Exact packs

Value dict_of(const MIRLRecord& r) { return r.to_dict(); }

// Callers write refs as a brace list such as {"a", "b"}, which becomes a JSON array. If records is
// discarded, the payload key is left out altogether.
MIRLRecord exact_pack(std::string id, Value refs, Value records) {
  Value attrs = {{"mode", "exact"}, {"refs", std::move(refs)}};
  if (!records.is_discarded()) attrs["payload"] = Value{{"records", std::move(records)}};
  return rec(std::move(id), RecordKind::PACK, attrs);
}

std::vector<Found> exact_issues(const IRBatch& batch) {
  std::vector<Found> out;
  for (const auto& f : found(verify_ir(batch))) {
    // rfind with position 0 can only match at the start, which makes this a prefix test. It hides
    // first-pass issues such as duplicate_id, so tests can repeat ids and still compare only the
    // pack results.
    if (std::get<0>(f).rfind("exact_pack", 0) == 0) out.push_back(f);
  }
  return out;
}

TEST(ExactPack, ReproducingPayloadPasses) {
  MIRLRecord a = rec("a", RecordKind::ENT);
  MIRLRecord b = rec("b", RecordKind::CLM);
  // This confidence has more digits than the packed form keeps. The pack still matches because its
  // entry was made by the same conversion that the check applies to the record.
  b.conf = 0.1234567;
  IRBatch batch{{a, b, exact_pack("pack", {"a", "b"}, Value::array({dict_of(a), dict_of(b)}))}};
  EXPECT_TRUE(verify_ir(batch).issues.empty());
  // A pack with neither refs nor payload records passes this check.
  IRBatch empty{{exact_pack("pack", Value::array(), Value::array())}};
  EXPECT_TRUE(verify_ir(empty).issues.empty());
}

TEST(ExactPack, CountMismatchEndsTheCheck) {
  MIRLRecord a = rec("a", RecordKind::ENT);
  // Two refs stand against one payload record. The unknown "gone" is not reported, since unequal
  // counts leave no sound pairing to go on with.
  IRBatch batch{{a, exact_pack("pack", {"a", "gone"}, Value::array({dict_of(a)}))}};
  EXPECT_EQ(exact_issues(batch),
            (std::vector<Found>{{"exact_pack_mismatch", "Exact pack refs and payload record counts differ", "pack"}}));
}

TEST(ExactPack, AbsentRefsAndPayloadOnlyGetKindIssues) {
  // Missing refs and a missing payload both count as zero entries, so the counts agree and the
  // exact check adds nothing to the two kind issues.
  IRBatch batch{{rec("pack", RecordKind::PACK, {{"mode", "exact"}})}};
  EXPECT_EQ(codes(verify_ir(batch)), (std::vector<std::string>{"missing_pack_refs", "missing_pack_payload"}));
}

TEST(ExactPack, EntriesPairByPosition) {
  MIRLRecord a = rec("a", RecordKind::ENT);
  MIRLRecord b = rec("b", RecordKind::ENT);
  // Both records are present, but swapped: ref "a" is compared with the entry of b and the other
  // way round, so both positions fail.
  IRBatch batch{{a, b, exact_pack("pack", {"a", "b"}, Value::array({dict_of(b), dict_of(a)}))}};
  EXPECT_EQ(exact_issues(batch),
            (std::vector<Found>{
                {"exact_pack_not_reversible", "Exact pack payload for a does not match MIRL JSON equivalence", "pack"},
                {"exact_pack_not_reversible", "Exact pack payload for b does not match MIRL JSON equivalence", "pack"}}));
}

TEST(ExactPack, EqualityIsStructural) {
  MIRLRecord a = rec("a", RecordKind::ENT);
  a.conf = 1.0;
  // Keys in another order, and the integer 1 for the float 1.0, still match.
  Value reordered = Value::object();
  Value d = dict_of(a);
  for (auto it = d.rbegin(); it != d.rend(); ++it) reordered[it.key()] = it.value();
  // Comparing serialised text would fail here, as 1 and 1.0 are written differently; comparing
  // JSON values treats them as equal numbers.
  reordered["conf"] = 1;
  IRBatch batch{{a, exact_pack("pack", {"a"}, Value::array({reordered}))}};
  EXPECT_TRUE(verify_ir(batch).issues.empty());
}

TEST(ExactPack, ChangedOrIncompleteEntriesFail) {
  MIRLRecord a = rec("a", RecordKind::CLM);
  // The packed form rounds to six decimals, giving 0.123457. That is why an entry with 0.1234567
  // fails below, while one with 0.123457 passes.
  a.conf = 0.1234567;
  const Value packed = dict_of(a);
  std::vector<Value> bad_entries;
  { Value e = packed; e["conf"] = 0.1234567; bad_entries.push_back(e); }   // unrounded confidence
  { Value e = packed; e["status"] = "superseded"; bad_entries.push_back(e); }
  { Value e = packed; e["attrs"]["object"] = "coffee"; bad_entries.push_back(e); }
  { Value e = packed; e.erase("t1"); bad_entries.push_back(e); }          // a key of the form missing
  { Value e = packed; e["extra"] = 1; bad_entries.push_back(e); }         // a key the form lacks
  // An entry that is not a map is a mismatch like the others, not a separate error.
  bad_entries.push_back(Value("a"));
  for (const Value& entry : bad_entries) {
    IRBatch batch{{a, exact_pack("pack", {"a"}, Value::array({entry}))}};
    EXPECT_EQ(codes(verify_ir(batch)), std::vector<std::string>{"exact_pack_not_reversible"}) << entry.dump();
  }
  { Value e = packed; e["conf"] = 0.123457; IRBatch ok{{a, exact_pack("pack", {"a"}, Value::array({e}))}};
    EXPECT_TRUE(verify_ir(ok).issues.empty()); }
  // A record changed after packing no longer matches.
  MIRLRecord changed = a;
  // The record is converted afresh at check time, so 0.5 is compared with the packed 0.123457.
  changed.conf = 0.5;
  IRBatch batch{{changed, exact_pack("pack", {"a"}, Value::array({packed}))}};
  EXPECT_EQ(codes(verify_ir(batch)), std::vector<std::string>{"exact_pack_not_reversible"});
}

TEST(ExactPack, MissingRefsAndRepeatedIds) {
  MIRLRecord first = rec("a", RecordKind::ENT, {{"entity_type", "person"}, {"label", "first"}});
  MIRLRecord second = rec("a", RecordKind::ENT, {{"entity_type", "person"}, {"label", "second"}});
  // Counts are equal, two and two. "gone" is reported and the check moves on to "a", which
  // resolves to the later record and matches the entry at its own position.
  IRBatch batch{{first, second, exact_pack("pack", {"gone", "a"}, Value::array({dict_of(first), dict_of(second)}))}};
  EXPECT_EQ(exact_issues(batch),
            (std::vector<Found>{{"exact_pack_missing_ref", "Exact pack missing referenced record gone", "pack"}}));
  // Now the entry is the earlier "a", while the ref resolves to the later one, so their labels
  // "first" and "second" differ.
  IRBatch older{{first, second, exact_pack("pack", {"a"}, Value::array({dict_of(first)}))}};
  EXPECT_EQ(codes(verify_ir(older)), (std::vector<std::string>{"duplicate_id", "exact_pack_not_reversible"}));
}

TEST(ExactPack, OnlyExactPacksAreCheckedAndAfterTheFirstPass) {
  for (const char* mode : {"context", "narrative"}) {
    // The ref is unknown and the counts differ, yet nothing is reported: both would be errors only
    // in exact mode.
    Value attrs = {{"mode", mode}, {"refs", Value::array({"gone"})}, {"payload", Value::object()}};
    EXPECT_TRUE(verify_ir(IRBatch{{rec("pack", RecordKind::PACK, attrs)}}).issues.empty()) << mode;
  }
  MIRLRecord later = rec("later", RecordKind::ENT, Value::object());
  // The one empty entry makes the counts agree, so the missing ref is reached. The pack stands
  // first in the batch but its issue comes last, after those of the record behind it.
  IRBatch batch{{exact_pack("pack", {"gone"}, Value::array({Value::object()})), later}};
  EXPECT_EQ(found(verify_ir(batch)),
            (std::vector<Found>{{"missing_entity_field", "ENT record requires entity_type", "later"},
                                {"missing_entity_field", "ENT record requires label", "later"},
                                {"exact_pack_missing_ref", "Exact pack missing referenced record gone", "pack"}}));
}

TEST(ExactPack, OddShapesCountAsEmpty) {
  MIRLRecord a = rec("a", RecordKind::ENT);
  // All three calls add to this one report, so the result shows both their order and that the call
  // for "q" adds nothing: the text "ab" counts as no refs, not as two.
  VerifyReport report;
  const IRBatch batch{{a}};
  const auto index = batch.by_id();
  // A "records" that is no list: counts differ from the refs.
  _verify_exact_pack(rec("p", RecordKind::PACK, {{"mode", "exact"}, {"refs", Value::array({"a"})}, {"payload", {{"records", "x"}}}}),
                     index, report);
  // A payload that is no map and refs that are no list: both empty.
  _verify_exact_pack(rec("q", RecordKind::PACK, {{"mode", "exact"}, {"refs", "ab"}, {"payload", Value::array()}}), index,
                     report);
  // A ref that is no text names no record.
  _verify_exact_pack(rec("r", RecordKind::PACK, {{"mode", "exact"}, {"refs", Value::array({7})}, {"payload", {{"records", Value::array({dict_of(a)})}}}}),
                     index, report);
  EXPECT_EQ(found(report),
            (std::vector<Found>{{"exact_pack_mismatch", "Exact pack refs and payload record counts differ", "p"},
                                {"exact_pack_missing_ref", "Exact pack missing referenced record 7", "r"}}));
}

TEST(ExactPack, RecordWithAForeignStatusCannotBeReproduced) {
  MIRLRecord a = rec("a", RecordKind::ENT);
  // Taken before the foreign status is set, so this entry would match the record if its status
  // were an ordinary one. The status itself is reported in the first pass, ahead of the pack
  // issue.
  const Value packed = dict_of(a);
  a.foreign_status = "bogus";
  IRBatch batch{{a, exact_pack("pack", {"a"}, Value::array({packed}))}};
  EXPECT_EQ(codes(verify_ir(batch)), (std::vector<std::string>{"invalid_status", "exact_pack_not_reversible"}));
}

}  // namespace
