// The retrieval evaluation (gold fixtures, ranking and pack metrics, the
// seven tracks and three pack modes), the retrieval, embedding,
// long-context and agent-task families, and the whole suite on the
// project's own data files: its bundle verifies and passes the default
// gate, publicly and under the holdout layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/cpp/benchmarks/bench_files.hpp"
#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/dsl.hpp"
#include "vesk_runtime/evals.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/runtime.hpp"

namespace {

namespace b = vesk::benchmarks;
namespace ev = vesk::evals;
namespace fs = std::filesystem;
using vesk::bench_test::keys_of;
using vesk::bench_test::temp_entries;
using vesk::bench_test::write;
using vesk::py::Value;

// VESK_SOURCE_DIR is a macro the build has to define; without it this file does not compile. GOLD
// is built from SOURCE, which works because globals in one translation unit are initialised in the
// order they are defined, so keep SOURCE first.
const fs::path SOURCE = VESK_SOURCE_DIR;
const std::string GOLD = (SOURCE / "docs" / "retrieval_gold_fixtures.json").string();

// A model that counts its calls and embeds through the hash model.
struct CountingModel : vesk::models::HashEmbeddingModel {
  // Public and mutable so that a test can set it back to 0 between two measurements on the same
  // model.
  int calls = 0;
  // Counts before delegating, so a call is recorded even for an empty text. The qualified base
  // call bypasses virtual dispatch; an unqualified embed(text) would call this override again
  // without end.
  std::vector<double> embed(std::string_view text) override {
    ++calls;
    return HashEmbeddingModel::embed(text);
  }
};

// Gives a test its own folder, its own runtime database and benchmark paths that point at the
// source tree. The benchmark paths are shared state outside the fixture, so whatever a test does
// to them has to be undone in TearDown.
class Families : public ::testing::Test {
 protected:
  // The current paths are copied before they are replaced; the other way round, TearDown would
  // restore the replacement. The folder must exist before the runtime opens rt.db inside it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk-retrieval-test-" + vesk::py::uuid4_hex());
    fs::create_directories(root_);
    saved_ = b::benchmark_paths();
    b::set_benchmark_paths(b::paths_for_root(SOURCE.string()));
    runtime_ = b::_temporary_runtime((root_ / "rt.db").string());
  }
  // The runtime is closed before the folder goes, because its database file lies in there.
  // Restoring saved_ also undoes a second path change made inside a test, as the holdout test
  // does.
  void TearDown() override {
    runtime_->close();
    b::set_benchmark_paths(saved_);
    fs::remove_all(root_);
  }
  // Writes the text unchanged, so malformed or oddly encoded input can be tested too. The random
  // name lets one test hold several fixture files at once, and TearDown removes them together with
  // root_.
  std::string file(const std::string& text) {
    const fs::path p = root_ / ("f-" + vesk::py::uuid4_hex() + ".json");
    write(p, text);
    return p.string();
  }
  // Sets the fixture path and leaves the other options at their defaults. Tests that need persist
  // or require_fixture change the returned copy.
  b::FamilyCall call(const std::string& fixture) {
    b::FamilyCall c;
    c.fixture_path = fixture;
    return c;
  }
  fs::path root_;
  // Held by value, so a later set_benchmark_paths cannot alter what TearDown puts back.
  b::BenchmarkPaths saved_;
  std::shared_ptr<vesk::runtime::VeskRuntime> runtime_;
};

// ---- metrics ------------------------------------------------------------------

TEST(RankingMetrics, VectorOnlyRankingAndTrackReports) {
  // Two pairs of equal scores test the tie order: b and d share 0.7, a and c share 0.5. Ties come
  // out in the order they were entered, so the full ranking is b, d, a, c and a limit of 3 cuts
  // off c.
  ev::ScoreMap scores;
  for (auto [id, s] : {std::pair{"a", 0.5}, {"b", 0.7}, {"c", 0.5}, {"d", 0.7}}) scores.set(id, s);
  EXPECT_EQ(ev::_rank_vector_only(scores, 3), (std::vector<std::string>{"b", "d", "a"}));
  EXPECT_EQ(ev::_rank_vector_only(scores, 0), std::vector<std::string>{});
  // A limit above the number of scores returns what there is, without padding or error.
  EXPECT_EQ(ev::_rank_vector_only(scores, 10).size(), 4u);
  scores.set("a", 0.9);  // a second score keeps the first place
  EXPECT_EQ(scores.entries.front(), (std::pair<std::string, double>{"a", 0.9}));

  // The one relevant id found, z, stands third, so the reciprocal rank is 1/3, rounded to six
  // decimals as 0.333333. One of the two relevant ids was found, which makes the recall 1/2 = 0.5.
  const Value report = ev::_track_report({"x", "y", "z"}, {"z", "q"});
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"ranked_ids", "hit", "first_relevant_rank", "relevant_hits",
                                                       "recall_at_k", "reciprocal_rank"}));
  EXPECT_EQ(report["hit"], true);
  EXPECT_EQ(report["first_relevant_rank"], 3);
  EXPECT_EQ(report["relevant_hits"], 1);
  EXPECT_EQ(report["recall_at_k"], 0.5);
  EXPECT_EQ(report["reciprocal_rank"], 0.333333);
  // With no relevant ids the recall would be 0/0; the report gives 0.0 instead, and the rank is
  // null rather than a number that could be mistaken for a position.
  const Value none = ev::_track_report({"x"}, {});
  EXPECT_EQ(none["hit"], false);
  EXPECT_EQ(none["first_relevant_rank"], nullptr);
  EXPECT_EQ(none["recall_at_k"], 0.0);
  // Hits are counted per ranked position, not per distinct id, so a duplicate in the ranking
  // counts twice.
  EXPECT_EQ(ev::_track_report({"z", "z"}, {"z"})["relevant_hits"], 2);
}

TEST(RankingMetrics, AggregatesAndBeats) {
  // With no results the averages are 0.0 instead of a division by zero, and the track name is not
  // looked up anywhere, so this does not throw as an unknown track does further down.
  EXPECT_EQ(ev::_aggregate_track(Value::array(), "hybrid"),
            Value::object({{"hit_rate", 0.0}, {"mrr", 0.0}, {"recall_at_k", 0.0}}));
  EXPECT_EQ(keys_of(ev::_aggregate_pack(Value::array(), "exact")),
            (std::vector<std::string>{"overall", "compression_ratio", "traceability"}));
  // Builds the smallest per-fixture result the aggregators read: one track "t" and one pack
  // "exact". Having no other track is what lets the lookup of "missing" fail below.
  auto result = [](bool hit, double recall, double rr) {
    return Value::object({{"tracks", Value::object({{"t", Value::object({{"hit", hit}, {"reciprocal_rank", rr}, {"recall_at_k", recall}})}})},
                          {"packs", Value::object({{"exact", Value::object({{"overall", 0.1}, {"compression_ratio", 0.1}, {"traceability", 0.1}})}})}});
  };
  Value results = Value::array();
  for (bool hit : {true, false, true}) results.push_back(result(hit, hit ? 1.0 : 0.0, hit ? 1.0 : 0.0));
  // Two hits in three results give 2/3, rounded to six decimals. An unrounded average would not
  // equal the literal.
  EXPECT_EQ(ev::_aggregate_track(results, "t")["hit_rate"], 0.666667);
  // Adding 0.1 ten times in plain doubles gives 0.9999999999999999, and a tenth of that is not the
  // double 0.1. The exact comparison therefore holds only if the average is rounded or summed
  // accurately.
  Value tenth = Value::array();
  for (int i = 0; i < 10; ++i) tenth.push_back(result(true, 1.0, 1.0));
  EXPECT_EQ(ev::_aggregate_pack(tenth, "exact")["overall"], 0.1);
  EXPECT_THROW(ev::_aggregate_track(results, "missing"), vesk::py::KeyError);

  // Arguments are recall and reciprocal rank of "w", then the same two for "l".
  auto pair = [](double wr, double wrr, double lr, double lrr) {
    return Value::object({{"tracks", Value::object({{"w", Value::object({{"recall_at_k", wr}, {"reciprocal_rank", wrr}})},
                                                    {"l", Value::object({{"recall_at_k", lr}, {"reciprocal_rank", lrr}})}})}});
  };
  // Recall decides first and reciprocal rank breaks a tie. Here recall is equal at 0.5 and 0.5 >
  // 0.25 wins; next, recall 1.0 beats 0.5 although its reciprocal rank is lower. A full tie is not
  // a win, and a better rank cannot make up for lower recall.
  EXPECT_TRUE(ev::_beats(pair(0.5, 0.5, 0.5, 0.25), "w", "l"));
  EXPECT_TRUE(ev::_beats(pair(1.0, 0.0, 0.5, 1.0), "w", "l"));
  EXPECT_FALSE(ev::_beats(pair(0.5, 0.5, 0.5, 0.5), "w", "l"));
  EXPECT_FALSE(ev::_beats(pair(0.5, 1.0, 1.0, 0.1), "w", "l"));
}

TEST(RankingMetrics, VectorScoresEmbedOnlyIndexableRecordsWithText) {
  // Compiles to two records, the entity p1 and the claim c1. Both get a text below, so it is the
  // kind of record, not a lacking text, that keeps p1 from being embedded.
  const auto batch = vesk::dsl::compile_dsl("entity project \"V\" as p1\nclaim c1:\n  subject p1\n  predicate uses\n  object tea\n");
  CountingModel model;
  ev::TextMap texts = {{"p1", "project v"}, {"c1", "CLM p1 uses tea"}};
  const ev::ScoreMap scores = ev::_vector_scores(batch.records, "uses tea", model, texts);
  EXPECT_EQ(model.calls, 2);  // the query and c1; the entity is not indexable
  ASSERT_EQ(scores.entries.size(), 1u);
  EXPECT_EQ(scores.entries[0].first, "c1");
  model.calls = 0;
  // With an empty text for c1 no record is left to embed, so the single call counted is the one
  // for the query.
  EXPECT_TRUE(ev::_vector_scores(batch.records, "uses tea", model, {{"c1", ""}}).entries.empty());
  EXPECT_EQ(model.calls, 1);
  EXPECT_TRUE(ev::_vector_scores(batch.records, "", model, texts).entries.empty());  // a zero query vector
}

// ---- gold fixtures --------------------------------------------------------------

TEST_F(Families, FixtureLoading) {
  // The three entries test optional fields: "a" leaves out format and both budgets and has an
  // unknown key, "b" gives budgets as a fraction and as a numeral string, "c" gives a boolean and
  // a negative number.
  const auto loaded = ev::default_retrieval_fixtures(file(R"([
    {"name": "a", "category": "fact", "source": "", "query": "q", "expected_ids": ["x"], "extra": 1},
    {"name": "b", "category": "c", "format": "DSL", "source": "", "query": "q", "expected_ids": [], "budget": 7.9, "pack_budget": "12"},
    {"name": "c", "category": "c", "source": "", "query": "q", "expected_ids": [], "budget": true, "pack_budget": -3}])"));
  ASSERT_EQ(loaded.size(), 3u);
  // The unknown key "extra" is ignored, and the missing fields take their defaults: format "dsl",
  // budget 5, pack_budget 512.
  EXPECT_EQ(loaded[0], (ev::RetrievalFixture{"a", "fact", "dsl", "", "q", {"x"}, 5, 512}));
  // The loader keeps the format as written. It is judged at compile time, and with regard to case,
  // which is why this same entry is refused further down.
  EXPECT_EQ(loaded[1].format, "DSL");
  // Numbers are cut towards zero (7.9 becomes 7), numeral strings are parsed ("12" becomes 12) and
  // true counts as 1. Negative values pass through without being clamped.
  EXPECT_EQ(loaded[1].budget, 7);
  EXPECT_EQ(loaded[1].pack_budget, 12);
  EXPECT_EQ(loaded[2].budget, 1);
  EXPECT_EQ(loaded[2].pack_budget, -3);
  EXPECT_TRUE(ev::default_retrieval_fixtures(file("[]")).empty());
  // expected_ids has no default: leaving it out is an error, while an empty list is accepted.
  EXPECT_THROW(ev::default_retrieval_fixtures(file(R"([{"name": "a", "category": "c", "source": "", "query": "q"}])")),
               vesk::py::KeyError);
  // A UTF-8 byte order mark before the JSON is refused, not skipped.
  EXPECT_THROW(ev::default_retrieval_fixtures(file("\xEF\xBB\xBF[]")), vesk::py::ValueError);
  EXPECT_THROW(ev::default_retrieval_fixtures((root_ / "none.json").string()), vesk::py::FileNotFoundError);
  // The string "2.9" is refused although the number 7.9 is accepted above: a string has to be an
  // integer numeral, and it is not cut like a number.
  EXPECT_THROW(ev::default_retrieval_fixtures(file(R"([{"name": "a", "category": "c", "source": "", "query": "q", "expected_ids": [], "budget": "2.9"}])")),
               vesk::py::ValueError);
  try {
    // FAIL() returns from the test if nothing was thrown. EXPECT_THROW would not do here, because
    // the message is checked as well.
    ev::_compile_fixture_batch(loaded[1]);
    FAIL();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported fixture format: DSL");
  }
  // The first claim has no scope and the second names "user". Compiling fills in the default
  // namespace and scope where they are missing and leaves a given scope alone.
  ev::RetrievalFixture f{"n", "fact", "dsl", "claim c1:\n  subject p\n  predicate p\n  object o\nclaim c2:\n  scope user\n  subject p\n  predicate p\n  object o\n", "q", {}};
  const auto batch = ev::_compile_fixture_batch(f);
  ASSERT_EQ(batch.records.size(), 2u);
  EXPECT_EQ(batch.records[0].ns, "local.default");
  EXPECT_EQ(batch.records[0].scope, "project");
  EXPECT_EQ(batch.records[1].scope, "user");
  EXPECT_EQ(ev::fixture_path(), GOLD);
}

// The project's own gold fixtures: every one is found by the hybrid track
// within its budget, packs exactly, traces its context pack and separates
// under the hash model; the categories "fact" and "relation" are present.
TEST_F(Families, GoldFixturesAllPass) {
  const auto fixtures = ev::default_retrieval_fixtures();
  // The next check needs a "fact" and a "relation" fixture, which takes two entries at least; a
  // lower bound lets the data file grow without a change here.
  ASSERT_GE(fixtures.size(), 2u);
  std::set<std::string> categories;
  for (const auto& f : fixtures) categories.insert(f.category);
  EXPECT_TRUE(categories.count("fact") && categories.count("relation"));
  const Value result = ev::run_retrieval_benchmark();
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"summary", "fixtures"}));
  const Value& s = result["summary"];
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"fixture_count", "embedding_model", "tracks", "packs", "success_checks"}));
  EXPECT_EQ(s["fixture_count"].get<std::size_t>(), fixtures.size());
  EXPECT_EQ(s["embedding_model"], "hash-bow-v1");
  EXPECT_EQ(keys_of(s["tracks"]), (std::vector<std::string>{"raw", "vector", "mirl", "hybrid", "machine_nat_query",
                                                           "machine_vector", "machine_hybrid"}));
  EXPECT_EQ(keys_of(s["packs"]), (std::vector<std::string>{"exact", "context", "narrative"}));
  // The value for hybrid_beats_vector_on_relation is taken from the result itself, so the
  // comparison fixes that the key is there and accepts either outcome. The other three checks have
  // to be true.
  EXPECT_EQ(s["success_checks"], Value::object({{"mirl_beats_raw_on_fact_or_relation", true},
                                                {"hybrid_beats_vector_on_relation", s["success_checks"]["hybrid_beats_vector_on_relation"]},
                                                {"exact_packs_reversible", true},
                                                {"context_packs_traceable", true}}));
  EXPECT_EQ(s["tracks"]["hybrid"]["recall_at_k"], 1.0);
  EXPECT_EQ(s["tracks"]["machine_hybrid"]["recall_at_k"], 1.0);
  for (const auto& r : result["fixtures"]) {
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"name", "category", "query", "expected_ids", "tracks", "packs"}));
    EXPECT_EQ(keys_of(r["packs"]["exact"]).size(), 13u);
    EXPECT_EQ(r["tracks"]["hybrid"]["recall_at_k"], 1.0) << r["name"];
    EXPECT_EQ(r["packs"]["exact"]["reversibility"], 1.0) << r["name"];
    // 0.66 is the lowest traceability that raises no context_traceability_low flag; see
    // RetrievalAdvice below.
    EXPECT_GE(r["packs"]["context"]["traceability"].get<double>(), 0.66) << r["name"];
  }
  // The same list passed in gives the same evaluation; an empty list means the file.
  const Value again = ev::run_retrieval_benchmark(std::vector<ev::RetrievalFixture>{});
  // Compares the whole summary exactly, so the evaluation has to be deterministic: a random or
  // time-based value in it would break this.
  EXPECT_EQ(again["summary"], s);
}

TEST_F(Families, BudgetLimitsEveryTrack) {
  auto fixtures = ev::default_retrieval_fixtures();
  // Changes the loaded copies, not the data file. The limit of 2 has to reach all the tracks a
  // fixture reports, and a ranking may also be shorter.
  for (auto& f : fixtures) f.budget = 2;
  const Value result = ev::run_retrieval_benchmark(fixtures);
  for (const auto& r : result["fixtures"]) {
    for (const auto& t : r["tracks"].items()) EXPECT_LE(t.value()["ranked_ids"].size(), 2u) << t.key();
  }
  // One unsupported format stops the whole evaluation with an exception. It is not recorded as a
  // failure of that fixture alone.
  fixtures.front().format = "yaml";
  EXPECT_THROW(ev::run_retrieval_benchmark(fixtures), vesk::py::ValueError);
}

// ---- retrieval and embedding families ----------------------------------------------

TEST_F(Families, RetrievalFamilyOnTheGoldFixtures) {
  const Value report = b::_run_retrieval_family(*runtime_, call(GOLD));
  EXPECT_EQ(report["family"], "retrieval");
  // nullopt makes the evaluation load the fixtures itself. It is given the runtime's own embedding
  // model so that its rankings can be compared exactly with those of the family.
  const Value evaluation = ev::run_retrieval_benchmark(std::nullopt, runtime_->embedding_model());
  // Has to be ASSERT: the loop indexes both lists with the same i, and a shorter evaluation would
  // be read past its end.
  ASSERT_EQ(report["cases"].size(), evaluation["fixtures"].size());
  for (std::size_t i = 0; i < report["cases"].size(); ++i) {
    const Value& c = report["cases"][i];
    EXPECT_EQ(c["status"], "PASS") << c.dump();
    EXPECT_EQ(keys_of(c["metrics"]),
              (std::vector<std::string>{"hybrid_hit", "hybrid_recall_at_k", "hybrid_mrr", "hybrid_ndcg_at_k",
                                        "raw_recall_at_k", "hybrid_vs_raw_recall_delta", "machine_nat_query_recall",
                                        "machine_vector_recall", "machine_hybrid_recall",
                                        "machine_hybrid_vs_nat_hybrid_delta", "exact_pack_reversible",
                                        "context_traceability"}));
    // The family passes on the evaluation's tracks unchanged and in fixture order, so case i
    // belongs to fixture i.
    EXPECT_EQ(c["trace"]["tracks"], evaluation["fixtures"][i]["tracks"]);
  }
  const Value& s = report["summary"];
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"case_count", "pass_rate", "hybrid_hit_rate", "hybrid_mrr",
                                                  "hybrid_recall_at_k", "hybrid_ndcg_at_k", "machine_hybrid_hit_rate",
                                                  "machine_hybrid_mrr", "machine_hybrid_recall_at_k",
                                                  "exact_pack_reversible_rate"}));
  // These four rates must be perfect. The mean reciprocal rank is left out because a fixture can
  // pass with its record below first place, which lowers that number.
  for (const char* k : {"pass_rate", "hybrid_recall_at_k", "machine_hybrid_recall_at_k", "exact_pack_reversible_rate"}) {
    EXPECT_EQ(s[k], 1.0) << k;
  }
  // A missing file is an error for this family, whereas the long-context and agent-task families
  // then run their built-in cases.
  EXPECT_THROW(b::_run_retrieval_family(*runtime_, call((root_ / "none.json").string())), vesk::py::FileNotFoundError);
  // An empty fixture file hands the evaluation no fixtures: it reads the default file.
  EXPECT_EQ(b::_run_retrieval_family(*runtime_, call(file("[]")))["summary"], s);
}

TEST(RetrievalAdvice, FlagsAndActions) {
  // Carries just what the flag and action functions need here. Raw's hit is false throughout, so
  // the cases differ in hybrid hit, the two recalls and the traceability.
  auto fixture = [](bool hit, double hybrid, double raw, double trace) {
    auto t = [](bool h, double r) { return Value::object({{"hit", h}, {"recall_at_k", r}}); };
    return Value::object({{"name", "f"},
                          {"tracks", Value::object({{"hybrid", t(hit, hybrid)}, {"raw", t(false, raw)}})},
                          {"packs", Value::object({{"context", Value::object({{"traceability", trace}})}})}});
  };
  // Both limits are inclusive: equal recall is not "below raw", and a traceability of exactly 0.66
  // is enough.
  EXPECT_EQ(b::_retrieval_flags(fixture(true, 1.0, 1.0, 0.66)), Value::array());
  // Three independent conditions hold at once: no hit, recall 0.0 < 0.5, and traceability 0.5 <
  // 0.66. The actions follow the flags in the same order and start with the fixture's name.
  EXPECT_EQ(b::_retrieval_flags(fixture(false, 0.0, 0.5, 0.5)),
            Value::array({"hybrid_miss", "hybrid_below_raw", "context_traceability_low"}));
  EXPECT_EQ(b::_retrieval_actions(fixture(false, 0.0, 0.5, 0.5)),
            Value::array({"f: improve structured query planning or lexical gating because hybrid retrieval missed the expected record.",
                          "f: hybrid ranking regressed below raw search; inspect merge weights and SQL/vector balance.",
                          "f: context pack traceability is weak; inspect pack provenance and citation renderers."}));
}

TEST_F(Families, EmbeddingFamily) {
  const Value report = b::_run_embedding_family(*runtime_, call(GOLD));
  const Value& s = report["summary"];
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"case_count", "pass_rate", "top1_rate", "avg_margin", "min_margin",
                                                  "embedding_model"}));
  EXPECT_EQ(s["pass_rate"], 1.0);
  EXPECT_EQ(s["top1_rate"], 1.0);
  // 0.05 is also the margin at which _embedding_actions has nothing to advise, as checked below.
  EXPECT_GE(s["min_margin"].get<double>(), 0.05);
  EXPECT_EQ(s["embedding_model"], "hash-bow-v1");
  for (const auto& c : report["cases"]) {
    EXPECT_EQ(c["debug_flags"], Value::array()) << c.dump();
    EXPECT_EQ(keys_of(c["trace"]), (std::vector<std::string>{"query", "expected_ids", "top_ranked", "embedding_model"}));
  }
  // No indexable record: an empty ranking, a zero margin and both actions.
  const Value bare = b::_run_embedding_family(
      *runtime_, call(file(R"([{"name": "e", "category": "c", "source": "entity project \"V\" as p1\n", "query": "v", "expected_ids": ["p1"]}])")));
  const Value& c = bare["cases"][0];
  EXPECT_EQ(c["status"], "FAIL");
  // With an empty ranking both best scores fall back to 0.0, so the margin is 0.0 - 0.0 and not an
  // error or a null.
  EXPECT_EQ(c["metrics"], Value::object({{"top1_correct", false}, {"expected_best_score", 0.0},
                                         {"distractor_best_score", 0.0}, {"separation_margin", 0.0}}));
  // A wrong first place shows in the status and adds an action, but it has no flag of its own.
  // Hence one flag here beside two actions.
  EXPECT_EQ(c["debug_flags"], Value::array({"weak_margin"}));
  EXPECT_EQ(c["improvement_loop"].size(), 2u);
  // The right first place with a margin of exactly 0.05 asks for nothing, so the limit is
  // inclusive.
  EXPECT_EQ(b::_embedding_actions(std::string("x"), {"x"}, 0.05), Value::array());
  // Equal scores keep batch order: the earlier record ranks first, margin 0.
  const std::string twins =
      "claim c1:\\n  subject p\\n  predicate likes\\n  object tea\\nclaim c2:\\n  subject p\\n  predicate likes\\n  object tea\\n";
  // twins holds a backslash and an n, not real newlines. The JSON parser turns them into line
  // breaks; a raw line break inside a JSON string would be invalid.
  const Value tie = b::_run_embedding_family(
      *runtime_, call(file(R"([{"name": "first", "category": "c", "source": ")" + twins +
                           R"(", "query": "likes tea", "expected_ids": ["c1"]},
                              {"name": "second", "category": "c", "source": ")" + twins +
                           R"(", "query": "likes tea", "expected_ids": ["c2"]}])")));
  // The status depends on first place alone. c1 comes first on equal scores, so the case that
  // expects it passes despite its weak margin, and the case that expects c2 fails.
  EXPECT_EQ(tie["cases"][0]["status"], "PASS");
  EXPECT_EQ(tie["cases"][0]["metrics"]["separation_margin"], 0.0);
  EXPECT_EQ(tie["cases"][0]["debug_flags"], Value::array({"weak_margin"}));
  EXPECT_EQ(tie["cases"][0]["improvement_loop"].size(), 1u);
  EXPECT_EQ(tie["cases"][1]["status"], "FAIL");
  EXPECT_EQ(tie["cases"][1]["improvement_loop"].size(), 2u);
  // The cases hold 1 + 2 = 3 actions but the report has 2, so the report does not simply join the
  // lists of its cases.
  EXPECT_EQ(tie["improvement_loop"].size(), 2u);
  const Value empty = b::_run_embedding_family(*runtime_, call(file("[]")));
  // min_margin has no natural value without cases and is reported as 0.0. The model name is still
  // given, since it comes from the runtime and not from a case.
  EXPECT_EQ(empty["summary"], Value::object({{"case_count", 0}, {"pass_rate", 0.0}, {"top1_rate", 0.0}, {"avg_margin", 0.0},
                                             {"min_margin", 0.0}, {"embedding_model", "hash-bow-v1"}}));
}

// ---- long context and agent tasks -------------------------------------------------

TEST(ContextCases, LongContextHistories) {
  const Value cases = b::_default_long_context_cases();
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(keys_of(cases[0]), (std::vector<std::string>{"name", "query", "expected_ids", "required_prompt_snippets",
                                                         "required_summary_snippets", "filler_count", "target_position",
                                                         "target"}));
  // The 20 records are the entity, the anchor and 18 fillers. The "early" history puts the anchor
  // right after the entity, ahead of filler_1; the "late" one puts it last.
  const auto early = vesk::dsl::compile_dsl(b::_build_long_context_dsl(cases[0]));
  ASSERT_EQ(early.records.size(), 20u);
  EXPECT_EQ(early.records[1].id, "anchor_early");
  EXPECT_EQ(early.records[2].id, "filler_1");
  const auto late = vesk::dsl::compile_dsl(b::_build_long_context_dsl(cases[1]));
  EXPECT_EQ(late.records.back().id, "anchor_late");
  // A filler count of 0 leaves the target claim directly after the entity line, with no blank line
  // between them and none at the end.
  const Value bare = Value::object({{"target", Value::object({{"id", "a"}, {"predicate", "p"}, {"object", "o"}})},
                                    {"filler_count", 0}, {"target_position", "Early"}});
  EXPECT_EQ(b::_build_long_context_dsl(bare), "entity project \"VESK\" as p1\nclaim a:\n  subject p1\n  predicate p\n  object o\n");
  Value two = bare;
  two["filler_count"] = 1;
  two["target_position"] = "early";
  // A blank line separates claims. The filler's number appears in its id, predicate and object, so
  // that fillers differ from one another.
  EXPECT_EQ(b::_build_long_context_dsl(two),
            "entity project \"VESK\" as p1\nclaim a:\n  subject p1\n  predicate p\n  object o\n\nclaim filler_1:\n  subject "
            "p1\n  predicate memory_note_1\n  object filler_context_1\n");
  // The last two arguments are compared with each other: 2 against 1 is bloat, while the equal 1
  // and 1 in the calls below is not.
  EXPECT_EQ(b::_long_context_flags(false, false, false, 2, 1),
            Value::array({"anchor_miss", "prompt_missing_signal", "summary_missing_signal", "prompt_bloat"}));
  EXPECT_EQ(b::_long_context_actions(true, true, false, 1, 1).size(), 1u);
  EXPECT_EQ(b::_agent_task_flags(true, true, true, true, true, 1, 1), Value::array());
  EXPECT_EQ(b::_agent_task_actions(true, true, true, true, true, 1, 1, 0.1), Value::array());
  // Token savings of 0.1 are just enough and 0.099 is not, so one action appears although no flag
  // argument has changed.
  EXPECT_EQ(b::_agent_task_actions(true, true, true, true, true, 1, 1, 0.099).size(), 1u);
  // The first argument (retrieval), the fourth (citation) and the 2 > 1 size comparison fail here;
  // the passing ones between them leave no gap or placeholder in the list.
  EXPECT_EQ(b::_agent_task_flags(false, true, true, false, true, 2, 1),
            Value::array({"task_retrieval_miss", "task_evidence_missing_citation", "task_prompt_bloat"}));
}

// The families write into a temporary database per case, never into the
// caller's store: ids they report with persist are marked as not kept.
TEST_F(Families, LongContextAndAgentTasksOnTemporaryDatabases) {
  const vesk::testing::PrivateTmpdir private_tmp;  // counts below see only this test's folders
  // Counted before the runs and compared afterwards, so a folder left behind by either family
  // shows up as a difference.
  const std::size_t long_before = temp_entries("vesk-bench-long-");
  const std::size_t agent_before = temp_entries("vesk-bench-agent-");
  // The file does not exist and require_fixture is not set, so both families use their built-in
  // cases.
  b::FamilyCall c = call((root_ / "none.json").string());
  c.persist = true;
  const Value lc = b::_run_long_context_family(*runtime_, c);
  const Value at = b::_run_agent_task_family(*runtime_, c);
  EXPECT_EQ(temp_entries("vesk-bench-long-"), long_before);
  EXPECT_EQ(temp_entries("vesk-bench-agent-"), agent_before);
  EXPECT_EQ(lc["summary"]["pass_rate"], 1.0) << lc.dump();
  EXPECT_EQ(lc["summary"]["hit_rate"], 1.0);
  EXPECT_EQ(lc["summary"]["prompt_contains_rate"], 1.0);
  EXPECT_GE(lc["summary"]["avg_prompt_token_savings_vs_records"].get<double>(), 0.1);
  EXPECT_EQ(at["summary"]["pass_rate"], 1.0) << at.dump();
  EXPECT_EQ(at["summary"]["task_success_rate"], 1.0);
  EXPECT_GE(at["summary"]["avg_prompt_token_savings_vs_records"].get<double>(), 0.1);
  for (const auto& record : lc["cases"]) {
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"case_id", "status", "metrics", "trace", "debug_flags",
                                                         "improvement_loop", "projection_id", "projection_persisted",
                                                         "case_hash"}));
    // The record still gives a projection_id because persist was set, but the projection went into
    // the case's temporary database, which is gone by now.
    EXPECT_EQ(record["projection_persisted"], false);
    EXPECT_EQ(keys_of(record["trace"]), (std::vector<std::string>{"query", "candidate_ids", "prompt", "summary"}));
  }
  for (const auto& record : at["cases"]) {
    EXPECT_EQ(record["artifact_persisted"], false);
    // The reported artifact id cannot be looked up in the caller's store. Code that reads
    // artifact_id has to check artifact_persisted first.
    EXPECT_THROW(runtime_->store()->read_machine_artifact(record["artifact_id"].get<std::string>()), vesk::py::KeyError);
    EXPECT_EQ(keys_of(record["metrics"]).size(), 11u);
  }
  EXPECT_EQ(runtime_->store()->read_projections(), Value::array());
  c.persist = false;
  // Without persist the key is missing altogether, not null.
  EXPECT_FALSE(b::_run_agent_task_family(*runtime_, c)["cases"][0].contains("artifact_id"));
}

TEST_F(Families, ContextCaseErrorsAndEmptyFixtures) {
  // An existing file with an empty list means no cases. It does not bring back the built-in ones,
  // as a missing file does, and the averages become 0.0.
  const Value empty = b::_run_long_context_family(*runtime_, call(file("[]")));
  EXPECT_EQ(empty["summary"], Value::object({{"case_count", 0}, {"pass_rate", 0.0}, {"hit_rate", 0.0},
                                             {"prompt_contains_rate", 0.0}, {"avg_prompt_token_savings_vs_records", 0.0}}));
  // The same missing path that gave the built-in cases above becomes an error once a fixture is
  // required.
  b::FamilyCall required = call((root_ / "none.json").string());
  required.require_fixture = true;
  EXPECT_THROW(b::_run_agent_task_family(*runtime_, required), vesk::py::ValueError);
  // A budget that is no integer numeral stops its case after the clean-up.
  const vesk::testing::PrivateTmpdir private_tmp;
  const std::size_t before = temp_entries("vesk-bench-agent-");
  // The failure stays inside the case: the family returns a report with status FAIL instead of
  // throwing, and the case's temporary folder is still removed.
  const Value bad = b::_run_agent_task_family(
      *runtime_, call(file(R"([{"name": "t", "query": "q", "dsl": "", "expected_ids": [], "budget": "2.9"}])")));
  EXPECT_EQ(bad["cases"][0]["status"], "FAIL");
  EXPECT_EQ(temp_entries("vesk-bench-agent-"), before);
}

// ---- the whole suite ------------------------------------------------------------

TEST_F(Families, PublicSuitePassesTheDefaultGate) {
  // Both suite tests register the families, as either may be run alone. In a run of the whole
  // program this happens twice in one process, so registering again has to be harmless.
  b::register_builtin_families();
  const Value report = b::run_benchmark_suite(*runtime_);
  EXPECT_EQ(report["manifest"]["executed_suites"].size(), b::BENCHMARK_SUITES.size());
  // Verification and gate both read the report in memory through ReportSource, so no bundle has to
  // be written to disk here.
  const Value verified = b::verify_benchmark_bundle(b::ReportSource::of(report));
  EXPECT_EQ(verified["status"], "PASS") << verified.dump();
  const Value gate = b::evaluate_benchmark_gate(b::ReportSource::of(report));
  EXPECT_EQ(gate["status"], "PASS") << b::render_benchmark_gate_pretty(gate);
  // A lower bound, so that new cases do not break the test; dropping below 19 does.
  EXPECT_GE(report["summary"]["case_count"].get<int>(), 19);
  EXPECT_EQ(report["summary"]["exactness_rate"], 1.0);
  // Nothing was written into the caller's store without persist.
  EXPECT_EQ(runtime_->store()->list_benchmark_runs(), Value::array());
}

TEST_F(Families, HoldoutRunOverACopyOfTheFixtures) {
  b::register_builtin_families();
  // A fresh tree under root_ instead of the source tree, so that writing the holdout fixture and
  // the bundle leaves the project's files alone.
  const fs::path tree = root_ / "tree";
  b::set_benchmark_paths(b::paths_for_root(tree.string()));
  // Read after the switch, because the fixture below must be written to the place the run will
  // look in.
  const b::BenchmarkPaths& p = b::benchmark_paths();
  // Just the retrieval fixture gets a holdout copy. The suites that run are then retrieval and
  // embedding, and as both use this one file, the manifest lists a single dataset hash.
  write(b::_holdout_fixture_path(p.retrieval_fixture), vesk::bench_test::slurp(GOLD));
  b::SuiteOptions o;
  o.holdout = true;
  const Value report = b::run_benchmark_suite(*runtime_, o);
  EXPECT_EQ(report["manifest"]["fixture_scope"], "holdout");
  EXPECT_EQ(report["manifest"]["executed_suites"], Value::array({"retrieval", "embedding"}));
  // rfind with start position 0 can match nowhere but at the beginning, so this is a "starts with"
  // test.
  EXPECT_EQ(report["manifest"]["run_id"].get<std::string>().rfind("bench-holdout:", 0), 0u);
  ASSERT_EQ(report["manifest"]["dataset_hashes"].size(), 1u);
  EXPECT_EQ(report["manifest"]["dataset_hashes"][0]["scope"], "holdout");
  EXPECT_EQ(report["families"]["retrieval"]["summary"]["pass_rate"], 1.0);
  EXPECT_EQ(report["families"]["embedding"]["summary"]["pass_rate"], 1.0);
  EXPECT_EQ(b::verify_benchmark_bundle(b::ReportSource::of(report))["status"], "PASS");
  // The bundle goes below the tree's holdout run root, so TearDown deletes it with the rest.
  const std::string path = b::write_holdout_benchmark_bundle(report);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(p.holdout_run_root));
}

}  // namespace
