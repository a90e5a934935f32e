// Plan and result types, the query planner and the leg merger of the
// retrieval orchestrator.
#include <gtest/gtest.h>

#include "tests/cpp/record_fixtures.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/retrieval_orchestrator/merger.hpp"
#include "vesk_runtime/retrieval_orchestrator/planner.hpp"
#include "vesk_runtime/retrieval_orchestrator/types.hpp"
#include "vesk_runtime/retrieval_policy.hpp"

namespace {

namespace ro = vesk::retrieval_orchestrator;
namespace pl = vesk::retrieval_orchestrator::planner;
namespace mg = vesk::retrieval_orchestrator::merger;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::py::Value;
using vesk::test::record_of;

// Kind CLM with empty attributes is enough for most tests here, because ids, kinds and scores
// decide their outcomes. Namespace and scope keep the defaults of the record model, so a test that
// depends on either must set it on the returned record.
MIRLRecord rec(std::string id, RecordKind kind = RecordKind::CLM, Value attrs = Value::object()) {
  return record_of(std::move(id), kind, std::move(attrs));
}

// The leg name travels inside the hit and is not tied to the group the hit is put in, which lets a
// test place hits of several legs in one group.
ro::LegHit hit(std::string leg, std::string id, double score, std::vector<std::string> reasons = {},
               std::vector<ro::GraphPathHop> path = {}) {
  return ro::LegHit{std::move(leg), rec(std::move(id)), score, std::move(reasons), std::move(path)};
}

// Predicate and both ends are constant, so two hops built here can differ only in edge id and
// source record id. Path comparisons in the merger tests therefore turn on those two fields.
ro::GraphPathHop hop(std::string edge, std::optional<std::string> source = "r") {
  return ro::GraphPathHop{std::move(edge), "p", "a", "b", std::move(source), {}};
}

// Compares the whole message, so a change of wording in the library fails the test. Just
// ValueError is caught: another exception type leaves the helper and fails the test that called
// it. ADD_FAILURE records the failure without throwing, so it cannot land in the handler.
template <class F>
void expect_error(F&& f, const char* message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

// ---------------------------------------------------------------------------
// Types

TEST(RetrievalTypes, FiltersDefaultsAcceptEverything) {
  ro::QueryFilters f;
  EXPECT_FALSE(f.active());
  EXPECT_TRUE(f.matches(rec("x")));
  EXPECT_EQ(vesk::py::canonical_json(f.to_dict()),
            R"({"ids":[],"kinds":[],"namespace":null,"object_text":null,"predicate":null,"scope":null,"subject":null})");
  EXPECT_EQ(f.to_dict().begin().key(), "ids");
  // A namespace that is present but empty counts as no filter, just like an absent one.
  f.namespace_ = "";
  EXPECT_FALSE(f.active());
  EXPECT_TRUE(f.matches(rec("x")));
}

// The three records isolate different causes of a mismatch: one has all the attributes, one has
// none, and the event shares its id with the first so that only the kind can tell them apart.
TEST(RetrievalTypes, FilterMatchingTable) {
  Value attrs = Value::object();
  attrs["predicate"] = "Located_In";
  attrs["subject"] = "Paris";
  attrs["object"] = "The Red Apple";
  MIRLRecord clm = rec("clm:1", RecordKind::CLM, attrs);
  clm.ns = "team.alpha";
  MIRLRecord bare = rec("clm:2", RecordKind::CLM);
  MIRLRecord evt = rec("clm:1", RecordKind::EVT);
  // The record is held by pointer, so the locals above must outlive the table and must not be
  // changed before the loop has run.
  struct Case {
    ro::QueryFilters filters;
    const MIRLRecord* record;
    bool expected;
  };
  // Starts from default filters, so a row states just the fields it tests and the rest stay open.
  auto with = [](auto set) {
    ro::QueryFilters f;
    set(f);
    return f;
  };
  // Kinds and namespace compare exactly: "clm" misses CLM, and "team" misses "team.alpha".
  // Predicate, subject and object text ignore case; the predicate must match whole ("located"
  // fails), while the object text may be a part ("red APPLE" is found in "The Red Apple"). A
  // filter on an attribute the record lacks rejects it. One id of the list is enough, but
  // different fields must all hold, so the event with the right id fails on its kind.
  std::vector<Case> cases = {
      {with([](auto& f) { f.kinds = {"CLM"}; }), &clm, true},
      {with([](auto& f) { f.kinds = {"REL"}; }), &clm, false},
      {with([](auto& f) { f.kinds = {"clm"}; }), &clm, false},
      {with([](auto& f) { f.namespace_ = "team"; }), &clm, false},
      {with([](auto& f) { f.namespace_ = "Team.alpha"; }), &clm, false},
      {with([](auto& f) { f.namespace_ = "team.alpha"; }), &clm, true},
      {with([](auto& f) { f.predicate = "located_in"; }), &clm, true},
      {with([](auto& f) { f.predicate = "located"; }), &clm, false},
      {with([](auto& f) { f.object_text = "red APPLE"; }), &clm, true},
      {with([](auto& f) { f.object_text = "red"; }), &bare, false},
      {with([](auto& f) { f.subject = "paris"; }), &clm, true},
      {with([](auto& f) { f.subject = "paris"; }), &bare, false},
      {with([](auto& f) { f.ids = {"clm:1", "clm:3"}; f.kinds = {"CLM"}; }), &evt, false},
      {with([](auto& f) { f.ids = {"clm:1", "clm:3"}; f.kinds = {"CLM"}; }), &clm, true},
      {with([](auto& f) { f.scope = "user"; }), &clm, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].filters.matches(*cases[i].record), cases[i].expected) << "case " << i;
    EXPECT_TRUE(cases[i].filters.active());
  }
  // Attributes that are not text compare through their str() form.
  Value numeric = Value::object();
  // The text form of the boolean differs from "TRUE" at most in case, which predicate matching
  // ignores.
  numeric["predicate"] = true;
  ro::QueryFilters f;
  f.predicate = "TRUE";
  EXPECT_TRUE(f.matches(rec("n", RecordKind::CLM, numeric)));
}

TEST(RetrievalTypes, PlanAndResultDictionaryForms) {
  // The fields left out show the plan's own defaults in the dictionary: mode hybrid, one hop and a
  // null graph_at.
  ro::RetrievalPlan plan{"q", "q", ro::QueryIntent::HYBRID, {}, {}};
  Value d = plan.to_dict();
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the comparison fixes the order of the output as well
  // as its content.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "normalized_query", "intent", "mode", "graph_hops",
                                            "semantic_graph_seeding", "graph_at", "graph_include_history", "filters",
                                            "legs"}));
  EXPECT_EQ(d["intent"], "hybrid");
  EXPECT_EQ(d["mode"], "hybrid");
  EXPECT_EQ(d["graph_hops"], 1);
  EXPECT_TRUE(d["graph_at"].is_null());
  EXPECT_EQ(d["legs"], Value::array());

  // Scores are rounded to six decimals on output: 1/60 is 0.01666666..., written as 0.016667.
  ro::RetrievalCandidate c{rec("a"), 1.0 / 60.0};
  Value cd = c.to_dict();
  EXPECT_EQ(cd["sources"], Value::object());
  EXPECT_EQ(cd["graph_path"], Value::array());
  EXPECT_EQ(vesk::py::float_repr(cd["score"].get<double>()), "0.016667");
  // Vector is given before graph in both lists. The dictionary of sources still starts with
  // vector, but the one of ranks starts with graph, so the two do not share one ordering rule.
  c.sources = {{"vector", 1.0 / 61.0}, {"graph", 1.0 / 62.0}};
  c.source_ranks = {{"vector", 1}, {"graph", 2}};
  // This is half of the last kept decimal, and it must come out as 0 and not as 0.000001.
  c.score = 0.0000005;
  cd = c.to_dict();
  EXPECT_EQ(cd["score"].get<double>(), 0.0);
  EXPECT_EQ(cd["sources"].begin().key(), "vector");
  EXPECT_EQ(vesk::py::float_repr(cd["sources"]["vector"].get<double>()), "0.016393");
  EXPECT_EQ(cd["source_ranks"].begin().key(), "graph");

  // An absent source record is written as an explicit null, and the omitted episode list as an
  // empty array, so readers find the same keys on a sparse hop.
  ro::GraphPathHop h{"e", "p", "a", "b", std::nullopt};
  EXPECT_EQ(vesk::py::canonical_json(h.to_dict()),
            R"({"dst_id":"b","edge_id":"e","episode_ids":[],"predicate":"p","source_record_id":null,"src_id":"a"})");
  EXPECT_EQ(hit("sql", "a", 0.5).to_dict()["path"], Value::array());

  // ranked() covers both candidate lists, two and three entries, hence five.
  ro::RetrievalDecisionResult decision{plan, {c, c}, {c, c, c}, "reciprocal-rank-fusion/2", "abc", 5, false};
  EXPECT_EQ(decision.ranked().size(), 5u);
  // Raw leg hits stay on the object but are left out of the dictionary. They are filled in before
  // the conversion so that the check on the missing key means something.
  decision.leg_hits.push_back({"sql", {hit("sql", "a", 0.5)}});
  Value dd = decision.to_dict();
  EXPECT_EQ(dd.size(), 9u);
  EXPECT_EQ(dd["leg_latency_ms"], Value::object());
  EXPECT_EQ(dd["total_latency_ms"], 0.0);
  EXPECT_FALSE(dd.contains("leg_hits"));

  ro::RetrievalSearchResult sr{"q", "q", ro::QueryIntent::GRAPH, {}};
  EXPECT_TRUE(sr.to_dict()["trace"].is_null());
  EXPECT_EQ(sr.to_dict()["intent"], "graph");
}

// ---------------------------------------------------------------------------
// Planner

TEST(RetrievalPlanner, Defaults) {
  ro::RetrievalPlan plan = pl::build_plan("two words");
  EXPECT_EQ(plan.mode, "hybrid");
  // Free text without a filter or a boundary is what makes a query semantic, although the mode is
  // hybrid.
  EXPECT_EQ(plan.intent, ro::QueryIntent::SEMANTIC);
  ASSERT_EQ(plan.legs.size(), 2u);
  EXPECT_EQ(plan.legs[0], (ro::RetrievalLeg{"sql", 10, "Apply explicit field filters and lexical matching"}));
  EXPECT_EQ(plan.legs[1], (ro::RetrievalLeg{"vector", 10, "Use embedding similarity for semantic recall"}));
  EXPECT_EQ(plan.graph_hops, 1);
  EXPECT_EQ(plan.filters, ro::QueryFilters{});
}

TEST(RetrievalPlanner, ModesBudgetsAndLegs) {
  struct Case {
    std::string mode;
    std::int64_t budget;
    std::vector<std::string> legs;
    std::int64_t limit;
  };
  // Modes are trimmed and lowercased, and a blank one means hybrid. The limits fit a floor of 5
  // and a budget doubled when several legs run: 5 gives 10, 3 gives 6, and 1 gives 5 because 2 is
  // under the floor. A single leg takes the budget undoubled, so graph keeps 7 and vector rises
  // from 3 to 5.
  std::vector<Case> cases = {
      {" MIX ", 5, {"sql", "vector", "graph"}, 10}, {"", 1, {"sql", "vector"}, 5}, {"  ", 3, {"sql", "vector"}, 6},
      {"vector", 3, {"vector"}, 5},                {"graph", 7, {"graph"}, 7},
  };
  for (const auto& c : cases) {
    pl::PlanOptions o;
    o.mode = c.mode;
    o.budget = c.budget;
    auto plan = pl::build_plan("q", o);
    std::vector<std::string> names;
    for (const auto& leg : plan.legs) {
      names.push_back(leg.name);
      EXPECT_EQ(leg.limit, c.limit) << c.mode;
    }
    EXPECT_EQ(names, c.legs) << c.mode;
  }
  // Doubling this budget for two legs would overflow a signed 64-bit integer, so the limit must
  // stop at the largest value instead of wrapping.
  pl::PlanOptions big;
  big.budget = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(pl::build_plan("q", big).legs[0].limit, std::numeric_limits<std::int64_t>::max());
}

TEST(RetrievalPlanner, OptionErrors) {
  auto with = [](auto set) {
    pl::PlanOptions o;
    set(o);
    return o;
  };
  expect_error([&] { pl::build_plan("q", with([](auto& o) { o.mode = "text"; })); },
               "Unsupported retrieval mode: text");
  // The message quotes the mode after trimming and lowercasing, not as the caller wrote it.
  expect_error([&] { pl::build_plan("q", with([](auto& o) { o.mode = " Fancy "; })); },
               "Unsupported retrieval mode: fancy");
  expect_error([&] { pl::build_plan("q", with([](auto& o) { o.budget = 0; })); }, "retrieval budget must be positive");
  expect_error([&] { pl::build_plan("q", with([](auto& o) { o.graph_hops = 4; })); },
               "graph_hops must be between 0 and 3");
  expect_error([&] { pl::build_plan("q", with([](auto& o) { o.graph_hops = -1; })); },
               "graph_hops must be between 0 and 3");
  // Both ends of the range are allowed; 0 is a real choice and does not mean unset.
  EXPECT_NO_THROW(pl::build_plan("q", with([](auto& o) { o.graph_hops = 0; })));
  EXPECT_NO_THROW(pl::build_plan("q", with([](auto& o) { o.graph_hops = 3; })));
  // Unlike a blank mode, a blank timestamp does not fall back to a default. Leaving the option
  // unset is the way to ask for none.
  for (const char* at : {"", "   "}) {
    expect_error([&] { pl::build_plan("q", with([&](auto& o) { o.graph_at = at; })); },
                 "graph_at must be a non-empty timestamp string when provided");
  }
  // The mode is checked first.
  expect_error([&] { pl::build_plan("q", with([](auto& o) { o.mode = "x"; o.budget = 0; })); },
               "Unsupported retrieval mode: x");
}

TEST(RetrievalPlanner, FilterExtractionTable) {
  struct Case {
    std::string query;
    std::vector<std::string> ids, kinds;
    std::optional<std::string> ns, object_text;
    std::string normalized;
  };
  // A value runs to the next white space, so "(id:5) x" yields "5)" and leaves "( x". Commas split
  // id and kind lists; empty parts vanish, duplicates and order stay, and kinds are uppercased.
  // Keys are lowercase and start at a word boundary: "dns:" is plain text, but "my-ns:bar" sets
  // the namespace and leaves "my-". "id:" followed by a space is text, whereas "id:,," is removed
  // although it gives no id. Of two namespaces the last one wins.
  std::vector<Case> cases = {
      {"x kind:clm,rel id:a,,b id:a", {"a", "b", "a"}, {"CLM", "REL"}, {}, {}, "x"},
      {"(id:5) x", {"5)"}, {}, {}, {}, "( x"},
      {"id:clm:a,clm:b.", {"clm:a", "clm:b."}, {}, {}, {}, ""},
      {"ID:x dns:foo my-ns:bar", {}, {}, "bar", {}, "ID:x dns:foo my-"},
      {"object:red apple", {}, {}, {}, "red", "apple"},
      {"id: y id:,,", {}, {}, {}, {}, "id: y"},
      {"ns:a ns:b", {}, {}, "b", {}, ""},
  };
  // Extraction and stripping are separate calls that must agree on what a filter is; otherwise a
  // term would be both filter and search text, or neither.
  for (const auto& c : cases) {
    auto f = pl::extract_filters(c.query);
    EXPECT_EQ(f.ids, c.ids) << c.query;
    EXPECT_EQ(f.kinds, c.kinds) << c.query;
    EXPECT_EQ(f.namespace_, c.ns) << c.query;
    EXPECT_EQ(f.object_text, c.object_text) << c.query;
    EXPECT_EQ(pl::strip_filters(c.query), c.normalized) << c.query;
  }
  auto plan = pl::build_plan("  x  kind:clm ");
  // The plan keeps the query exactly as given, and only the normalized form loses filters and
  // outer spaces.
  EXPECT_EQ(plan.query, "  x  kind:clm ");
  EXPECT_EQ(plan.normalized_query, "x");
}

TEST(RetrievalPlanner, BoundariesAndLimits) {
  pl::PlanOptions team;
  team.namespace_ = "team";
  // Repeating the boundary in the query is allowed. The next check shows that the comparison is
  // case-sensitive.
  EXPECT_EQ(pl::build_plan("ns:team", team).filters.namespace_, "team");
  expect_error([&] { pl::build_plan("ns:Team", team); }, "query namespace conflicts with the retrieval boundary");
  pl::PlanOptions empty_ns;
  // An empty namespace still acts as a boundary here, so naming one in the query conflicts with
  // it.
  empty_ns.namespace_ = "";
  expect_error([&] { pl::build_plan("ns:x", empty_ns); }, "query namespace conflicts with the retrieval boundary");
  pl::PlanOptions user;
  user.scope = "user";
  expect_error([&] { pl::build_plan("scope:project", user); }, "query scope conflicts with the retrieval boundary");

  // Gives n distinct ids, one filter term apiece, so the limit is counted over the whole query and
  // not within one comma list.
  auto ids = [](int n) {
    std::string q;
    for (int i = 0; i < n; ++i) q += "id:r" + std::to_string(i) + " ";
    return q;
  };
  EXPECT_NO_THROW(pl::build_plan(ids(64)));
  expect_error([&] { pl::build_plan(ids(65)); }, "retrieval supports at most 64 id filters");
  // The trailing comma adds no kind, so this is 33 kinds, one over the limit.
  std::string kinds = "kind:";
  for (int i = 0; i < 33; ++i) kinds += "k" + std::to_string(i) + ",";
  expect_error([&] { pl::build_plan(kinds); }, "retrieval supports at most 32 kind filters");
  // This query breaks two rules, 70 ids and a foreign namespace. The expected message shows that
  // the boundary is checked before the counts.
  expect_error([&] { pl::build_plan(ids(70) + "ns:Team", team); },
               "query namespace conflicts with the retrieval boundary");
}

TEST(RetrievalPlanner, IntentClassification) {
  pl::PlanOptions boundary;
  boundary.namespace_ = "team";
  // The boundary counts as a structured condition: alone it makes the query structured, and with
  // free text hybrid. Choosing the vector mode does not change that.
  for (const char* mode : {"hybrid", "vector"}) {
    boundary.mode = mode;
    EXPECT_EQ(pl::build_plan("", boundary).intent, ro::QueryIntent::STRUCTURED) << mode;
    EXPECT_EQ(pl::build_plan("word", boundary).intent, ro::QueryIntent::HYBRID) << mode;
  }
  // For the intent an empty namespace is no condition, although it does conflict with a namespace
  // named in the query.
  pl::PlanOptions empty_boundary;
  empty_boundary.namespace_ = "";
  EXPECT_EQ(pl::build_plan("word", empty_boundary).intent, ro::QueryIntent::SEMANTIC);
  pl::PlanOptions vector;
  vector.mode = "vector";
  // The intent describes the query while the mode picks the legs, so a query of filters alone is
  // structured and still runs the vector leg.
  auto plan = pl::build_plan("kind:clm", vector);
  EXPECT_EQ(plan.intent, ro::QueryIntent::STRUCTURED);
  ASSERT_EQ(plan.legs.size(), 1u);
  EXPECT_EQ(plan.legs[0].name, "vector");
  pl::PlanOptions graph;
  graph.mode = "graph";
  // Graph and mix modes set the intent themselves; the same query is structured in vector mode.
  EXPECT_EQ(pl::build_plan("kind:clm", graph).intent, ro::QueryIntent::GRAPH);
  graph.mode = "mix";
  EXPECT_EQ(pl::build_plan("kind:clm", graph).intent, ro::QueryIntent::MIX);
}

// ---------------------------------------------------------------------------
// Merger

TEST(RetrievalMerger, EmptyInput) {
  EXPECT_TRUE(mg::rank_hits(mg::HitGroups{}).empty());
  EXPECT_TRUE(mg::rank_hits(mg::HitGroups{{}, {}}).empty());
  EXPECT_TRUE(mg::merge_hits(mg::HitGroups{{}}, 5).empty());
}

TEST(RetrievalMerger, ScoreBounds) {
  // The bounds of plus and minus one million are themselves accepted.
  EXPECT_NO_THROW(mg::rank_hits(mg::HitGroups{{hit("sql", "a", 1000000.0), hit("sql", "b", -1000000.0)}}));
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The bad score sits on a second hit for a record that already has a good one. Checking just the
  // best hit per record would miss negative infinity, which loses to 0.9, so the check has to
  // cover duplicates too.
  for (double bad : {1000000.5, nan, inf, -inf}) {
    expect_error([&] { mg::rank_hits(mg::HitGroups{{hit("sql", "a", 0.9), hit("sql", "a", bad)}}); },
                 "retrieval leg scores must be finite and bounded");
  }
}

TEST(RetrievalMerger, FusesLegsByRank) {
  // Both groups mix legs, so ranks must follow the leg named in the hit. In sql, a keeps its
  // better score 0.7 and ties with c, and the smaller id takes rank 1. In vector, b with 0.9 comes
  // before a with 0.8.
  mg::HitGroups groups = {
      {hit("sql", "a", 0.4, {"lexical=0.50"}), hit("sql", "a", 0.7, {"structured=1.00", "lexical=0.50"}),
       hit("vector", "b", 0.9, {"semantic=0.90"})},
      {hit("vector", "a", 0.8, {"semantic=0.80"}), hit("sql", "c", 0.7)},
  };
  // Marks the record of b, to show that the ranked candidate carries the record of its hit. It has
  // to happen before ranking.
  groups[0][2].record.kind = RecordKind::REL;
  auto ranked = mg::rank_hits(groups);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].record.id, "a");
  // A leg contributes 1 / (60 + rank): rank 1 in sql gives 1/61 and rank 2 in vector gives 1/62.
  // The raw scores decide the ranks and do not enter the sum.
  EXPECT_EQ(ranked[0].sources, (std::vector<std::pair<std::string, double>>{{"sql", 1.0 / 61.0}, {"vector", 1.0 / 62.0}}));
  EXPECT_EQ(ranked[0].source_ranks, (std::vector<std::pair<std::string, std::int64_t>>{{"sql", 1}, {"vector", 2}}));
  // Reasons of the weaker sql hit for a are kept as well, prefixed with the leg, and the repeated
  // one appears once.
  EXPECT_EQ(ranked[0].reasons,
            (std::vector<std::string>{"sql:lexical=0.50", "sql:structured=1.00", "vector:semantic=0.80"}));
  EXPECT_EQ(ranked[0].score, vesk::retrieval_policy::fusion_score(ranked[0].sources));
  // Single-leg candidates order by their contribution.
  EXPECT_EQ(ranked[1].record.id, "b");
  EXPECT_EQ(ranked[1].record.kind, RecordKind::REL);
  EXPECT_EQ(ranked[2].record.id, "c");
  // The tie with a at 0.7 leaves c the second rank, so it contributes 1/62 and falls behind b with
  // 1/61.
  EXPECT_EQ(ranked[2].source_ranks[0].second, 2);
  // A limit of 0 means no results, not unlimited ones, and a limit above the number of candidates
  // returns them all.
  EXPECT_EQ(mg::merge_hits(groups, 0).size(), 0u);
  EXPECT_EQ(mg::merge_hits(groups, 2).size(), 2u);
  EXPECT_EQ(mg::merge_hits(groups, 10).size(), 3u);
}

TEST(RetrievalMerger, TiesAndPaths) {
  // Equal scores in one leg: the smaller id ranks first.
  auto ranked = mg::rank_hits(mg::HitGroups{{hit("sql", "b", 0.5), hit("sql", "a", 0.5)}});
  EXPECT_EQ(ranked[0].record.id, "a");
  EXPECT_EQ(ranked[0].source_ranks[0].second, 1);
  // Tied hits do not share a rank, so equal leg scores still end in different fused scores, 1/61
  // against 1/62.
  EXPECT_GT(ranked[0].score, ranked[1].score);

  // The empty path wins at equal scores: no graph path.
  ranked = mg::rank_hits(mg::HitGroups{{hit("graph", "a", 0.5, {}, {hop("e1")}), hit("graph", "a", 0.5)}});
  EXPECT_TRUE(ranked[0].graph_path.empty());
  // The smaller first edge id wins; a proper prefix wins.
  ranked = mg::rank_hits(mg::HitGroups{{hit("graph", "a", 0.5, {}, {hop("e2")}), hit("graph", "a", 0.5, {}, {hop("e1")})}});
  EXPECT_EQ(ranked[0].graph_path[0].edge_id, "e1");
  ranked = mg::rank_hits(
      mg::HitGroups{{hit("graph", "a", 0.5, {}, {hop("e1"), hop("e2")}), hit("graph", "a", 0.5, {}, {hop("e1")})}});
  EXPECT_EQ(ranked[0].graph_path.size(), 1u);
  // An absent source record id ties with the empty text: the first met stays.
  ro::LegHit first = hit("graph", "a", 0.5, {}, {hop("e1", std::nullopt)});
  // Differs from the first hit only in having an empty source id where the other has none, so the
  // comparison reaches that field and finds a tie.
  ro::LegHit second = hit("graph", "a", 0.5, {}, {hop("e1", "")});
  EXPECT_EQ(mg::compare_path_keys(first, second), 0);
  ranked = mg::rank_hits(mg::HitGroups{{first, second}});
  // The absent value survives because its hit comes first in the group; swapping the two would
  // keep the empty text.
  EXPECT_FALSE(ranked[0].graph_path[0].source_record_id.has_value());
  // Paths of legs other than graph are ignored.
  ranked = mg::rank_hits(mg::HitGroups{{hit("sql", "a", 0.5, {}, {hop("e1")})}});
  EXPECT_TRUE(ranked[0].graph_path.empty());
  // Same reason twice in one leg once; the same text from two legs twice.
  ranked = mg::rank_hits(mg::HitGroups{{hit("sql", "a", 0.5, {"x=1"}), hit("sql", "a", 0.4, {"x=1"}),
                                        hit("vector", "a", 0.5, {"x=1"})}});
  EXPECT_EQ(ranked[0].reasons, (std::vector<std::string>{"sql:x=1", "vector:x=1"}));
}

TEST(RetrievalMerger, FusedScoreGolden) {
  std::vector<ro::LegHit> sql, graph, vector;
  // Scores fall from 0.9 in steps of 0.1, so the hit at index i gets rank i + 1.
  for (int i = 0; i < 7; ++i) vector.push_back(hit("vector", "v" + std::to_string(i), 0.9 - 0.1 * i));
  // Only the id changes; the score stays at about 0.3, which puts the target at vector rank 7.
  vector[6].record.id = "target";
  graph.push_back(hit("graph", "target", 1.0));
  sql.push_back(hit("sql", "s0", 0.9));
  sql.push_back(hit("sql", "target", 0.5));
  // The target is seventh in vector, second in sql and first in graph: 1/67 + 1/62 + 1/61 is about
  // 0.047448. The leaders s0 and v0 appear in one leg each and get just 1/61, about 0.016393, so
  // agreement between legs beats a single first place.
  auto ranked = mg::rank_hits(mg::HitGroups{vector, sql, graph});
  ASSERT_EQ(ranked[0].record.id, "target");
  // Comparing the full decimal form fixes the last digits too, so a change in the rounding of the
  // sum shows up here.
  EXPECT_EQ(vesk::py::float_repr(ranked[0].score), "0.04744784801534369");
}

}  // namespace
