// Claim reconciliation: grouping, duplicates, conflicts and their records.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/reconcile.hpp"

namespace {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Status;
using vesk::mirl::Value;
using vesk::reconcile::reconcile_ir;

// Both times share one layout and one offset and lie a day apart, so kT2 is the later one whether
// times are compared as text or as instants.
constexpr const char* kT1 = "2025-01-01T00:00:00+00:00";
constexpr const char* kT2 = "2025-01-02T00:00:00+00:00";

// Builds a CLM record whose created_at stays kT1, so two claims differ in time through updated_at
// alone. A discarded Value leaves its key out of attrs, while nullptr stores a JSON null under the
// key.
MIRLRecord claim(std::string id, Value subject, Value predicate, Value object, const char* updated = kT1,
                 double conf = 1.0) {
  MIRLRecord r;
  r.id = std::move(id);
  r.kind = RecordKind::CLM;
  r.created_at = kT1;
  r.updated_at = updated;
  r.conf = conf;
  r.attrs = Value::object();
  if (!subject.is_discarded()) r.attrs["subject"] = subject;
  if (!predicate.is_discarded()) r.attrs["predicate"] = predicate;
  if (!object.is_discarded()) r.attrs["object"] = object;
  return r;
}

// Passed to claim() to leave an attribute out. It is a different case from nullptr, which stays in
// attrs as a null, and the tests on text forms and on the stored object use both.
const Value kAbsent = Value(Value::value_t::discarded);

std::vector<std::string> ids(const std::vector<MIRLRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// Checks what the links and states made by reconciliation have in common. The ASSERT leaves this
// helper alone when a time is missing, so the calling test carries on after it.
void expect_fresh_inferred(const MIRLRecord& r) {
  EXPECT_EQ(r.status, Status::INFERRED);
  EXPECT_EQ(r.ver, "mirl/0.1");
  ASSERT_TRUE(r.created_at && r.updated_at);
  // 25 characters are 19 for date and time to the second plus 6 for the offset, so a time with
  // fractional seconds or a "Z" suffix would fail here.
  EXPECT_EQ(r.created_at->size(), 25u);
  EXPECT_EQ(r.updated_at->substr(19), "+00:00");
  EXPECT_FALSE(r.t0 || r.t1);
  EXPECT_EQ(r.ext, Value::object());
}

// ent and sta carry the same subject, predicate and object, and ent also matches c1 in the last
// batch, so the record kind is what keeps them from being grouped. c1 differs from c2 in the
// predicate and from c3 in the subject, which leaves each claim alone in its group.
TEST(ReconcileIr, NothingToReconcile) {
  MIRLRecord ent;
  ent.id = "ent:a";
  ent.kind = RecordKind::ENT;
  ent.attrs = {{"subject", "s"}, {"predicate", "p"}, {"object", "o"}};
  MIRLRecord sta = ent;
  sta.id = "sta:a";
  sta.kind = RecordKind::STA;
  for (const IRBatch& batch : {IRBatch{}, IRBatch{{ent, sta}},
                               IRBatch{{claim("c1", "s", "p", "o"), claim("c2", "s", "q", "o"), claim("c3", "t", "p", "o"), ent}}}) {
    const auto report = reconcile_ir(batch);
    EXPECT_TRUE(report.added_records.empty());
    EXPECT_EQ(report.actions, Value::array());
  }
}

// The claims differ in time, confidence, namespace and scope but agree on the object, which is
// enough for a duplicate. The link takes ns and scope from the first claim, while its confidence
// of 0.8 comes from neither claim (1.0 and 0.3).
TEST(ReconcileIr, TwoAgreeingClaimsAreDuplicates) {
  MIRLRecord a = claim("clm:1", "ent:ada", "likes", "tea");
  MIRLRecord b = claim("clm:2", "ent:ada", "likes", "tea", kT2, 0.3);
  a.ns = "team.a";
  a.scope = "user";
  b.ns = "team.b";
  const IRBatch batch{{a, b}};
  const auto report = reconcile_ir(batch);
  // Comparing the dumped text also fixes the order of the keys, so writing "records" before "type"
  // would fail although the object held the same data.
  EXPECT_EQ(report.actions.dump(), R"([{"type":"duplicates","records":["clm:1","clm:2"]}])");
  ASSERT_EQ(report.added_records.size(), 1u);
  const MIRLRecord& link = report.added_records[0];
  EXPECT_EQ(link.id, "rel:dup:ent:ada:likes");
  EXPECT_EQ(link.kind, RecordKind::REL);
  EXPECT_EQ(link.ns, "team.a");
  EXPECT_EQ(link.scope, "user");
  EXPECT_EQ(link.conf, 0.8);
  EXPECT_TRUE(link.prov.empty() && link.evidence.empty());
  EXPECT_EQ(link.attrs.dump(), R"({"src":"clm:1","predicate":"duplicates","dst":"clm:2"})");
  expect_fresh_inferred(link);
}

// A group of three gives one link, not one per pair: src is the first claim and dst the last, and
// the middle one shows up in the action alone. The ids are out of alphabetical order to prove that
// batch order decides.
TEST(ReconcileIr, ThreeAgreeingClaimsLinkFirstToLast) {
  const auto report = reconcile_ir(IRBatch{{claim("c", "s", "p", "o"), claim("a", "s", "p", "o"), claim("b", "s", "p", "o")}});
  EXPECT_EQ(report.actions.dump(), R"([{"type":"duplicates","records":["c","a","b"]}])");
  ASSERT_EQ(report.added_records.size(), 1u);
  EXPECT_EQ(report.added_records[0].attrs.dump(), R"({"src":"c","predicate":"duplicates","dst":"b"})");
}

// Time outranks confidence: the newer claim wins with 0.4 against 0.9. The link and the state both
// take the winner's namespace and scope, though the winner comes second in the batch.
TEST(ReconcileIr, LaterUpdateSupersedes) {
  MIRLRecord old_claim = claim("clm:old", "ent:ada", "city", "Paris", kT1, 0.9);
  MIRLRecord new_claim = claim("clm:new", "ent:ada", "city", "Rome", kT2, 0.4);
  new_claim.ns = "winner.ns";
  new_claim.scope = "thread";
  old_claim.prov = {"prov:1", "prov:2"};
  new_claim.prov = {"prov:2", "prov:3"};
  old_claim.evidence = {"span:1"};
  new_claim.evidence = {"span:1", "span:2"};
  const IRBatch batch{{old_claim, new_claim}};
  // A copy taken before the call, to show that reconciling leaves its input as it was.
  const IRBatch before = batch;
  const auto report = reconcile_ir(batch);
  EXPECT_EQ(batch, before);

  EXPECT_EQ(report.actions.dump(), R"([{"type":"supersedes","winner":"clm:new","loser":"clm:old"}])");
  // The order is part of the result: the links of a group come before its resolved state, which is
  // why other tests can fetch the state with back().
  EXPECT_EQ(ids(report.added_records),
            (std::vector<std::string>{"rel:supersedes:clm:new:clm:old", "sta:reconciled:ent:ada:city"}));
  const MIRLRecord& link = report.added_records[0];
  EXPECT_EQ(link.kind, RecordKind::REL);
  EXPECT_EQ(link.conf, 0.75);
  EXPECT_EQ(link.ns, "winner.ns");
  EXPECT_EQ(link.scope, "thread");
  EXPECT_EQ(link.attrs.dump(), R"({"src":"clm:new","predicate":"supersedes","dst":"clm:old"})");
  expect_fresh_inferred(link);

  const MIRLRecord& state = report.added_records[1];
  EXPECT_EQ(state.kind, RecordKind::STA);
  // The state inherits the winner's confidence, whereas the supersedes link above has a value of
  // its own, 0.75.
  EXPECT_EQ(state.conf, 0.4);
  EXPECT_EQ(state.ns, "winner.ns");
  EXPECT_EQ(state.scope, "thread");
  EXPECT_EQ(state.attrs.dump(), R"({"target":"ent:ada","fields":{"city":"Rome"}})");
  // The pooled lists are sorted before comparing, so the test asks for the right members without
  // fixing the order in which they were pooled.
  auto sorted = [](std::vector<std::string> v) { std::sort(v.begin(), v.end()); return v; };
  EXPECT_EQ(sorted(state.prov), (std::vector<std::string>{"prov:1", "prov:2", "prov:3"}));
  EXPECT_EQ(sorted(state.evidence), (std::vector<std::string>{"span:1", "span:2"}));
  expect_fresh_inferred(state);
}

TEST(ReconcileIr, EqualTimesContradictByConfidenceThenId) {
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a lambda that
  // returns a string.
  auto winner_of = [](const IRBatch& batch) {
    const auto report = reconcile_ir(batch);
    EXPECT_EQ(report.actions.size(), 1u);
    EXPECT_EQ(report.actions[0]["type"], "contradicts");
    return report.actions[0]["winner"].get<std::string>();
  };
  // At equal times the higher confidence wins, 0.95 over 0.9, although "a" is the smaller id. The
  // next two lines make the confidences equal too, and "b" wins in both batch orders, so position
  // plays no part while the ids differ.
  EXPECT_EQ(winner_of(IRBatch{{claim("b", "s", "p", "x", kT1, 0.9), claim("a", "s", "p", "y", kT1, 0.95)}}), "a");
  EXPECT_EQ(winner_of(IRBatch{{claim("a", "s", "p", "x", kT1, 0.5), claim("b", "s", "p", "y", kT1, 0.5)}}), "b");
  EXPECT_EQ(winner_of(IRBatch{{claim("b", "s", "p", "x", kT1, 0.5), claim("a", "s", "p", "y", kT1, 0.5)}}), "b");
  // Ids compare by code point: "a" beats "Z" and "ent:9" beats "ent:10".
  EXPECT_EQ(winner_of(IRBatch{{claim("a", "s", "p", "x"), claim("Z", "s", "p", "y")}}), "a");
  // "9" is greater than "1" at the fifth character, which settles the comparison before the length
  // or the numeric value could matter.
  EXPECT_EQ(winner_of(IRBatch{{claim("ent:10", "s", "p", "x"), claim("ent:9", "s", "p", "y")}}), "ent:9");
}

// One differing object turns the whole group into a conflict. c1 agrees with the winner c2 on "A"
// and is still listed as superseded, and no duplicates action is made for the pair.
TEST(ReconcileIr, ThreeClaimsWithOneDissentFormOneConflict) {
  const IRBatch batch{{claim("c1", "s", "p", "A", kT1), claim("c2", "s", "p", "A", kT2), claim("c3", "s", "p", "B", kT1)}};
  const auto report = reconcile_ir(batch);
  // Winner c2 (latest); the losers share time and confidence, so the greater id c3 comes first.
  EXPECT_EQ(report.actions.dump(),
            R"([{"type":"supersedes","winner":"c2","loser":"c3"},{"type":"supersedes","winner":"c2","loser":"c1"}])");
  EXPECT_EQ(ids(report.added_records),
            (std::vector<std::string>{"rel:supersedes:c2:c3", "rel:supersedes:c2:c1", "sta:reconciled:s:p"}));
}

TEST(ReconcileIr, StableOrderForFullyEqualKeysAndMixedRelations) {
  // Two claims with one id and equal times and confidences keep their batch
  // order after the sort: the first is the winner.
  const IRBatch tied{{claim("x", "s", "p", "first"), claim("x", "s", "p", "second")}};
  const auto report = reconcile_ir(tied);
  EXPECT_EQ(report.actions.dump(), R"([{"type":"contradicts","winner":"x","loser":"x"}])");
  // Both claims have the id "x", so the action cannot tell which one won; the object kept in the
  // state can.
  EXPECT_EQ(report.added_records.back().attrs["fields"], (Value{{"p", "first"}}));

  // A loser with the winner's time is contradicted, an older one superseded.
  const IRBatch mixed{{claim("a", "s", "p", "1", kT2, 0.9), claim("b", "s", "p", "2", kT2, 0.5), claim("c", "s", "p", "3", kT1)}};
  // c has the highest confidence, 1.0, but ranks last because its time is older. The relation is
  // chosen for each loser by comparing its time with the winner's, so one group can yield both
  // kinds of action.
  EXPECT_EQ(reconcile_ir(mixed).actions.dump(),
            R"([{"type":"contradicts","winner":"a","loser":"b"},{"type":"supersedes","winner":"a","loser":"c"}])");
}

// The two groups are interleaved in the batch. t/q is handled first because t1 is the first claim
// seen, and a and b fall into one group although their namespaces differ.
TEST(ReconcileIr, GroupsAcrossNamespacesAndInFirstAppearanceOrder) {
  MIRLRecord a = claim("a", "s", "p", "o");
  a.ns = "one";
  MIRLRecord b = claim("b", "s", "p", "o");
  b.ns = "two";
  const IRBatch batch{{claim("t1", "t", "q", "x", kT1), a, claim("t2", "t", "q", "y", kT2), b}};
  const auto report = reconcile_ir(batch);
  EXPECT_EQ(ids(report.added_records),
            (std::vector<std::string>{"rel:supersedes:t2:t1", "sta:reconciled:t:q", "rel:dup:s:p"}));
  EXPECT_EQ(report.added_records[2].ns, "one");
}

TEST(ReconcileIr, TextFormsOfAttributeValues) {
  // Absent and null subjects read as "None", like the text None.
  auto r1 = reconcile_ir(IRBatch{{claim("a", kAbsent, "p", "o"), claim("b", nullptr, "p", "o"), claim("c", "None", "p", "o")}});
  EXPECT_EQ(r1.actions.dump(), R"([{"type":"duplicates","records":["a","b","c"]}])");
  EXPECT_EQ(r1.added_records[0].id, "rel:dup:None:p");
  // An absent object agrees with the text None.
  auto r2 = reconcile_ir(IRBatch{{claim("a", "s", "p", kAbsent), claim("b", "s", "p", "None")}});
  EXPECT_EQ(r2.actions[0]["type"], "duplicates");
  // The integer 7 and the text 7 share a group; booleans read True/False.
  auto r3 = reconcile_ir(IRBatch{{claim("a", 7, true, "o"), claim("b", "7", "True", "o")}});
  EXPECT_EQ(r3.added_records[0].id, "rel:dup:7:True");
  // Subjects and predicates with ":" go into ids unchanged.
  auto r4 = reconcile_ir(IRBatch{{claim("a", "ent:x:y", "p:q", 1, kT1), claim("b", "ent:x:y", "p:q", 2, kT2)}});
  EXPECT_EQ(r4.added_records.back().id, "sta:reconciled:ent:x:y:p:q");
  // Text forms serve for grouping and ids only: the object 2 reaches the state as a number, not as
  // "2".
  EXPECT_EQ(r4.added_records.back().attrs.dump(), R"({"target":"ent:x:y","fields":{"p:q":2}})");
  // A fractional number and a list are grouped by their printed forms.
  auto r5 = reconcile_ir(IRBatch{{claim("a", 0.5, "p", Value::array({"x"})), claim("b", "0.5", "p", "['x']")}});
  EXPECT_EQ(r5.added_records[0].id, "rel:dup:0.5:p");
  // A subject/predicate split cannot merge two different groups.
  auto r6 = reconcile_ir(IRBatch{{claim("a", "s:", "p", "o"), claim("b", "s", ":p", "o")}});
  // Joined with a colon, both pairs would read "s::p", so a group key made by plain joining would
  // wrongly report these two claims as duplicates.
  EXPECT_TRUE(r6.actions.empty());
}

TEST(ReconcileIr, ResolvedStateKeepsTheWinnersObjectAsStored) {
  // Makes "w" win by its later time and returns a copy of the state's fields, since the report
  // itself ends with the lambda.
  auto state_fields = [](Value winner_object) {
    const auto report = reconcile_ir(IRBatch{{claim("w", "s", "p", winner_object, kT2), claim("l", "s", "p", "other", kT1)}});
    return report.added_records.back().attrs["fields"];
  };
  // An absent object is written out as null, so the state names the predicate in either case.
  EXPECT_EQ(state_fields(kAbsent), (Value{{"p", nullptr}}));
  EXPECT_EQ(state_fields(nullptr), (Value{{"p", nullptr}}));
  EXPECT_EQ(state_fields(3).dump(), R"({"p":3})");
  EXPECT_EQ(state_fields(Value::array({1, "a"})).dump(), R"({"p":[1,"a"]})");
}

// p1 occurs twice in a and once in b and must come out once. e1 comes from the two losers and not
// from the winner, so the losers' lists are pooled as well.
TEST(ReconcileIr, ProvenanceAndEvidenceArePooledOnce) {
  MIRLRecord a = claim("a", "s", "p", "x", kT2);
  MIRLRecord b = claim("b", "s", "p", "y", kT1);
  MIRLRecord c = claim("c", "s", "p", "x", kT1);
  a.prov = {"p1", "p1"};
  b.prov = {"p2", "p1"};
  c.evidence = {"e1"};
  b.evidence = {"e1"};
  const auto state = reconcile_ir(IRBatch{{a, b, c}}).added_records.back();
  EXPECT_EQ(state.prov.size(), 2u);
  EXPECT_EQ(std::count(state.prov.begin(), state.prov.end(), "p1"), 1);
  EXPECT_EQ(std::count(state.prov.begin(), state.prov.end(), "p2"), 1);
  EXPECT_EQ(state.evidence, (std::vector<std::string>{"e1"}));
}

// Two agreeing claims, one soft-deleted and one superseded, still form a duplicate pair: grouping
// reads kind, subject and predicate, and leaves status to the caller.
TEST(ReconcileIr, StatusDoesNotFilterClaims) {
  MIRLRecord a = claim("a", "s", "p", "o");
  a.status = Status::DELETED_SOFT;
  MIRLRecord b = claim("b", "s", "p", "o");
  b.status = Status::SUPERSEDED;
  EXPECT_EQ(reconcile_ir(IRBatch{{a, b}}).actions.size(), 1u);
}

TEST(ReconcileIr, AbsentUpdateTimeInAConflictRaisesTypeError) {
  MIRLRecord a = claim("a", "s", "p", "x");
  MIRLRecord b = claim("b", "s", "p", "y");
  // First one claim lacks its time, then both do. Two absent times are not treated as equal; the
  // conflict raises in either case.
  b.updated_at.reset();
  EXPECT_THROW(reconcile_ir(IRBatch{{a, b}}), vesk::py::TypeError);
  a.updated_at.reset();
  EXPECT_THROW(reconcile_ir(IRBatch{{a, b}}), vesk::py::TypeError);
  // Duplicates never compare times.
  MIRLRecord c = claim("c", "s", "p", "x");
  c.updated_at.reset();
  EXPECT_EQ(reconcile_ir(IRBatch{{claim("d", "s", "p", "x"), c}}).actions.size(), 1u);
}

TEST(ReconcileIr, NanConfidenceRanksBelowEveryNumber) {
  // Comparisons with NaN are false, so an ordering by plain "less than" could depend on batch
  // order; hence both orders are tried. The NaN claim has the greater id "z", so treating NaN as a
  // tie would make it win and fail the test.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const IRBatch& batch : {IRBatch{{claim("z", "s", "p", "x", kT1, nan), claim("a", "s", "p", "y", kT1, 0.1)}},
                               IRBatch{{claim("a", "s", "p", "y", kT1, 0.1), claim("z", "s", "p", "x", kT1, nan)}}}) {
    EXPECT_EQ(reconcile_ir(batch).actions[0]["winner"], "a");
  }
}

}  // namespace
