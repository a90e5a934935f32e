// The built-in benchmark families on a temporary fixture tree: the lossless
// family's built-in cases, case text resolution, targets, stored artifacts,
// summaries and advice, and a suite run through the registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/cpp/benchmarks/bench_files.hpp"
#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/runtime.hpp"

namespace {

namespace b = vesk::benchmarks;
namespace fs = std::filesystem;
using vesk::py::Value;

using vesk::bench_test::keys_of;
using vesk::bench_test::write;

// A repetitive demo text that compresses well past the built-in target.
std::string demo_text() {
  // The sentence and its line break take 43 bytes, so 200 copies give 8600 bytes of pure
  // repetition, enough for the built-in demo case to reach its savings target of 0.75.
  std::string s;
  for (int i = 0; i < 200; ++i) s += "agent memory line kept exactly as written.\n";
  return s;
}

// Gives each test its own directory, benchmark paths and runtime. The benchmark paths and the
// family registry are shared by the whole process, so whatever a test changes there has to be
// undone in TearDown, or it would leak into later tests.
class FamilyTree : public ::testing::Test {
 protected:
  // The directory is made before the paths are derived from it, and the current paths are saved
  // before they are replaced. The runtime's database sits under the same root, so removing the
  // tree removes it as well.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk-fam-" + vesk::py::uuid4_hex());
    fs::create_directories(root_);
    saved_ = b::benchmark_paths();
    b::set_benchmark_paths(b::paths_for_root(root_.string()));
    runtime_ = b::_temporary_runtime((root_ / "rt.db").string());
  }
  // The runtime is closed first because its database file lies in the tree that is removed last.
  // Unregistering matters for the test that registers the built-in families, since a later test
  // would otherwise still find them.
  void TearDown() override {
    runtime_->close();
    b::set_benchmark_paths(saved_);
    for (const auto& name : b::registered_families()) b::unregister_family(name);
    fs::remove_all(root_);
  }
  // Sets the fixture path and leaves the other options at their defaults. Tests pass the path of a
  // file that does not exist to get the built-in cases.
  b::FamilyCall call(const std::string& fixture) {
    b::FamilyCall c;
    c.fixture_path = fixture;
    return c;
  }
  // A fresh id in the name keeps a second fixture in the same test from overwriting the first.
  std::string fixture(const std::string& json) {
    const fs::path p = root_ / ("cases-" + vesk::py::uuid4_hex() + ".json");
    write(p, json);
    return p.string();
  }
  fs::path root_;
  b::BenchmarkPaths saved_;
  std::shared_ptr<vesk::runtime::VeskRuntime> runtime_;
};

// Pins the built-in cases, including the order of their keys. The first case names a file under
// the current benchmark paths, so it follows the temporary root, while the second carries its text
// inline.
TEST_F(FamilyTree, LosslessBuiltInCases) {
  const Value cases = b::_default_lossless_cases();
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(keys_of(cases[0]), (std::vector<std::string>{"name", "source_file", "min_token_savings"}));
  EXPECT_EQ(cases[0]["name"], "lossless_demo_input");
  EXPECT_EQ(cases[0]["source_file"], b::benchmark_paths().lossless_demo);
  EXPECT_EQ(cases[0]["min_token_savings"], 0.75);
  EXPECT_EQ(keys_of(cases[1]), (std::vector<std::string>{"name", "text", "min_token_savings"}));
  EXPECT_EQ(cases[1]["name"], "operator_memory_repeat");
  EXPECT_EQ(cases[1]["min_token_savings"], 0.3);
  const std::string text = cases[1]["text"].get<std::string>();
  // The text is one sentence of 81 characters repeated on 32 lines. With line breaks that is 32 *
  // 82 = 2624, and the last line has none, which leaves 2623 bytes, 31 breaks and a full stop at
  // the end.
  EXPECT_EQ(text.size(), 2623u);
  EXPECT_EQ(text.back(), '.');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31);
  EXPECT_EQ(text.substr(0, 82), "VESK preserves exact context while compressing token usage for lossless recovery.\n");
}

// A non-empty source_file wins over text, an empty one falls through to text, a text that is not a
// string is turned into one, and a case with neither gives the empty string.
TEST_F(FamilyTree, LosslessCaseText) {
  // The literal is split because a hex escape takes in as many hex digits as follow it. Written as
  // one literal, the f of "from" would become part of the last escape.
  write(root_ / "src.txt", "\xEF\xBB\xBF" "from file");
  // These two bytes are not valid UTF-8. The file exists, so the ValueError expected below comes
  // from decoding its content and not from finding it.
  write(root_ / "bad.txt", "\xFF\xFE");
  const std::string src = (root_ / "src.txt").string();
  struct Row {
    Value config;
    std::string text;
  } rows[] = {
      {Value::object({{"source_file", src}, {"text", "ignored"}}), "\xEF\xBB\xBF" "from file"},  // the mark stays
      {Value::object({{"source_file", ""}, {"text", "fallback"}}), "fallback"},
      {Value::object({{"text", 42}}), "42"},
      {Value::object({{"name", "x"}}), ""},
  };
  // The config is printed on a mismatch, because the loop would otherwise not show which row
  // failed.
  for (const auto& row : rows) EXPECT_EQ(b::_resolve_lossless_text(row.config), row.text) << row.config.dump();
  // A source file that is named but absent raises an error. It does not quietly resolve to the
  // empty text, as a case without any source does.
  EXPECT_THROW(b::_resolve_lossless_text(Value::object({{"source_file", (root_ / "none.txt").string()}})),
               vesk::py::FileNotFoundError);
  EXPECT_THROW(b::_resolve_lossless_text(Value::object({{"source_file", (root_ / "bad.txt").string()}})),
               vesk::py::ValueError);
}

TEST_F(FamilyTree, LosslessBuiltInRunShapesRecordsAndSummary) {
  // The first built-in case reads this file during the run, so it has to be in place before the
  // family is called.
  write(b::benchmark_paths().lossless_demo, demo_text());
  const Value report = b::_run_lossless_family(*runtime_, call((root_ / "absent.json").string()));
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"family", "summary", "cases", "improvement_loop"}));
  EXPECT_EQ(report["family"], "lossless");
  ASSERT_EQ(report["cases"].size(), 2u);
  const Value& demo = report["cases"][0];
  EXPECT_EQ(demo["case_id"], "lossless_demo_input");
  EXPECT_EQ(keys_of(demo), (std::vector<std::string>{"case_id", "status", "metrics", "trace", "debug_flags",
                                                     "improvement_loop", "case_hash"}));
  EXPECT_EQ(keys_of(demo["metrics"]),
            (std::vector<std::string>{"roundtrip_match", "meets_target", "token_savings_ratio", "byte_savings_ratio",
                                      "intelligence_per_token_gain", "machine_tokens", "original_tokens"}));
  EXPECT_EQ(keys_of(demo["trace"]), (std::vector<std::string>{"passed", "roundtrip_match", "meets_target",
                                                              "target_token_savings", "stop_reason", "flags",
                                                              "artifact", "search_log"}));
  // By default the trace describes the artifact without its machine text.
  EXPECT_FALSE(demo["trace"]["artifact"].contains("machine_text"));
  // Each built-in case keeps its own target, 0.75 for the first and 0.3 for the second.
  EXPECT_EQ(demo["trace"]["target_token_savings"], 0.75);
  EXPECT_EQ(report["cases"][1]["trace"]["target_token_savings"], 0.3);
  for (const auto& c : report["cases"]) {
    EXPECT_EQ(c["status"], "PASS") << c.dump();
    EXPECT_EQ(c["metrics"]["roundtrip_match"], true);
    // Nothing was persisted in this run, so no record may point to a stored artifact.
    EXPECT_FALSE(c.contains("artifact_id"));
    EXPECT_EQ(c["debug_flags"], c["trace"]["flags"]);
    // Stamping a record that already has its hash must give back the same record. This holds only
    // if the hash does not depend on the case_hash value already present.
    EXPECT_EQ(c, b::_stamp_case_hash(c));
  }
  const Value& s = report["summary"];
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"case_count", "pass_rate", "exactness_rate", "avg_token_savings",
                                                  "avg_gain", "worst_case_savings"}));
  EXPECT_EQ(s["case_count"], 2);
  EXPECT_EQ(s["pass_rate"], 1.0);
  EXPECT_EQ(s["exactness_rate"], 1.0);
  const double a = demo["metrics"]["token_savings_ratio"].get<double>();
  const double c = report["cases"][1]["metrics"]["token_savings_ratio"].get<double>();
  // The worst case is the smaller of the two savings ratios. The average is computed with the
  // family's own helper on the same values in the same order, so exact comparison of doubles is
  // sound here.
  EXPECT_EQ(s["worst_case_savings"], std::min(a, c));
  EXPECT_EQ(s["avg_token_savings"], b::_average(std::vector<double>{a, c}));
}

// A fixture that exists but holds no cases is taken at its word: the run has zero cases and does
// not fall back to the built-in ones. A missing fixture falls back unless the call requires it.
TEST_F(FamilyTree, LosslessEmptyFixtureAndRequiredFixture) {
  const Value report = b::_run_lossless_family(*runtime_, call(fixture("[]")));
  EXPECT_EQ(report["cases"], Value::array());
  EXPECT_EQ(report["improvement_loop"], Value::array());
  EXPECT_EQ(report["summary"]["case_count"], 0);
  // With no cases there is nothing to divide by, so each rate and average is reported as 0.0.
  for (const char* k : {"pass_rate", "exactness_rate", "avg_token_savings", "avg_gain", "worst_case_savings"}) {
    EXPECT_EQ(report["summary"][k], 0.0) << k;
  }
  b::FamilyCall required = call((root_ / "absent.json").string());
  required.require_fixture = true;
  try {
    b::_run_lossless_family(*runtime_, required);
    // Reached only when nothing was thrown. The try block is used in place of EXPECT_THROW because
    // the message is checked too.
    FAIL();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Required benchmark fixture is missing: " + required.fixture_path);
  }
}

// Runs one text under four targets: one given as a string, the same unreachable one twice, and one
// left out so that the call's value applies.
TEST_F(FamilyTree, LosslessTargetsAdviceAndMissedTargets) {
  const std::string text = "short text of its own";
  b::FamilyCall c = call(fixture((Value::array({
      Value::object({{"name", "texty"}, {"text", text}, {"min_token_savings", "0.5"}}),
      Value::object({{"name", "dup"}, {"text", text}, {"min_token_savings", 2}}),
      Value::object({{"name", "dup"}, {"text", text}, {"min_token_savings", 2}}),
      Value::object({{"name", "default"}, {"text", text}}),
  }).dump())));
  // Applies only to a case without a target of its own. The case named default therefore gets
  // 0.125, while texty keeps its 0.5.
  c.min_token_savings = 0.125;
  const Value report = b::_run_lossless_family(*runtime_, c);
  const Value& cases = report["cases"];
  // The fixture gives this target as the string "0.5", and the trace must show the number.
  EXPECT_EQ(cases[0]["trace"]["target_token_savings"], 0.5);
  EXPECT_EQ(cases[3]["trace"]["target_token_savings"], 0.125);
  // A target of 2 is never met, yet the text comes back exactly.
  const Value& missed = cases[1];
  // A savings ratio cannot exceed 1, so a target of 2 fails the case whatever the codec does. The
  // status thus depends on the target as well as on the exact round trip.
  EXPECT_EQ(missed["status"], "FAIL");
  EXPECT_EQ(missed["metrics"]["roundtrip_match"], true);
  EXPECT_EQ(missed["metrics"]["meets_target"], false);
  // Only the first entry is fixed. Other advice may follow it, depending on the flags raised while
  // this short text is compressed.
  ASSERT_GE(missed["improvement_loop"].size(), 1u);
  EXPECT_EQ(missed["improvement_loop"][0],
            "dup: add stronger reversible transforms or codec ordering because token savings target was missed.");
  // The text came back exactly, so a missed target must not bring the round-trip advice along.
  for (const auto& a : missed["improvement_loop"]) EXPECT_EQ(a.get<std::string>().find("roundtrip mismatch"), std::string::npos);
  const Value& loop = report["improvement_loop"];
  // Both cases named dup produce this same sentence, and the report's combined list keeps it once.
  EXPECT_EQ(std::count(loop.begin(), loop.end(), missed["improvement_loop"][0]), 1);
  EXPECT_EQ(report["summary"]["exactness_rate"], 1.0);
  // Two of the four cases cannot pass, so the rate is at most 2 / 4 = 0.5. Whether the other two
  // pass depends on how well such a short text compresses, hence an upper bound and not an exact
  // value.
  EXPECT_LE(report["summary"]["pass_rate"].get<double>(), 0.5);
}

// Calls the advice function on a hand-made result, so that each condition can be set without
// finding a text that triggers it.
TEST_F(FamilyTree, LosslessRoundFlagAdvice) {
  vesk::lossless::LosslessBenchmarkResult r;
  r.roundtrip_match = false;
  r.target_token_savings = 0.3;
  // The fluctuation flag and the regression flag together lead to a single sentence, whatever
  // their round numbers are, and codec_x adds none.
  r.flags = {"codec_x", "iteration_2_fluctuations", "iteration_3_regressions"};
  EXPECT_EQ(b::_lossless_actions(r, "k"),
            Value::array({"k: investigate lossless roundtrip mismatch before trusting machine-language compression.",
                          "k: add stronger reversible transforms or codec ordering because token savings target was missed.",
                          "k: review fluctuation log and promote stable reversible rules from the best candidate search."}));
  r.roundtrip_match = true;
  r.flags = {"iteration_1_fluctuations"};
  // With the round trip restored and the target down at -1.0, the first two sentences disappear
  // and only the one for the round flag is left.
  r.target_token_savings = -1.0;
  EXPECT_EQ(b::_lossless_actions(r, "k"),
            Value::array({"k: review fluctuation log and promote stable reversible rules from the best candidate search."}));
}

// With persist set, the record carries the id of a stored artifact. The test reads that artifact
// back to check what the store keeps and what the report leaves out.
TEST_F(FamilyTree, LosslessPersistStoresMachineText) {
  b::FamilyCall c = call(fixture(R"([{"name": "kept", "text": "kept kept kept kept kept kept kept kept"}])"));
  c.persist = true;
  const Value report = b::_run_lossless_family(*runtime_, c);
  const Value& rec = report["cases"][0];
  ASSERT_TRUE(rec.contains("artifact_id"));
  // The artifact id comes after the six usual keys, at index 6, and case_hash remains the last
  // key.
  EXPECT_EQ(keys_of(rec).back(), "case_hash");
  EXPECT_EQ(keys_of(rec)[6], "artifact_id");
  const Value stored = runtime_->store()->read_machine_artifact(rec["artifact_id"].get<std::string>());
  EXPECT_EQ(stored["source_type"], "benchmark.lossless");
  EXPECT_EQ(stored["source_id"], "kept");
  // The literal lists family before case, but the store returns metadata with its keys sorted.
  // py_equal compares the content without regard to key order.
  EXPECT_TRUE(vesk::py::py_equal(stored["metadata"], Value::object({{"family", "lossless"}, {"case", "kept"}})));
  // The store keeps the full machine text, while the copy in the report's trace omits it. A reader
  // who needs the text has to go through artifact_id.
  EXPECT_TRUE(stored["artifact"].contains("machine_text"));
  EXPECT_FALSE(rec["trace"]["artifact"].contains("machine_text"));
  EXPECT_EQ(stored["roundtrip_ok"], true);
}

TEST_F(FamilyTree, LosslessIsRegisteredAndRunsInTheSuite) {
  // Fills the process-wide registry. The fixture's TearDown empties it again.
  b::register_builtin_families();
  // The comparison covers order as well as names, so the built-in families must be listed in the
  // same sequence as the suites.
  EXPECT_EQ(b::registered_families(), b::BENCHMARK_SUITES);
  // The tree has no lossless fixture, so the suite runs the built-in cases, and the first of them
  // needs this file.
  write(b::benchmark_paths().lossless_demo, demo_text());
  b::SuiteOptions o;
  o.suite = "lossless";
  const Value report = runtime_->run_benchmark_suite(o);
  EXPECT_EQ(report["manifest"]["executed_suites"], Value::array({"lossless"}));
  EXPECT_EQ(report["families"]["lossless"]["summary"]["pass_rate"], 1.0);
  // Verifies the report straight from memory, without writing a bundle file first.
  EXPECT_EQ(b::verify_benchmark_bundle(b::ReportSource::of(report))["status"], "PASS");
}

// ---- readable ---------------------------------------------------------------

TEST(ReadableChecks, DirectReadBack) {
  // These helpers build documents with just the parts the reader uses: chunks with an id and a
  // text, and an order that refers to them by id.
  auto doc = [](Value chunks, Value order) { return Value::object({{"chunks", chunks}, {"order", order}}); };
  auto chunk = [](Value id, const char* text) { return Value::object({{"id", id}, {"text", text}}); };
  auto at = [](Value id) { return Value::object({{"id", id}}); };
  // Chunks without an order give the empty text, because the order alone decides what is read out.
  EXPECT_EQ(b::_read_rc1_text_direct(Value::object({{"chunks", Value::array({chunk("c:1", "x")})}})), "");
  // The order c:2, c:1, c:2 reads "cd", "ab", "cd". A chunk may be used more than once, and its
  // position in the chunk list does not matter.
  EXPECT_EQ(b::_read_rc1_text_direct(doc(Value::array({chunk("c:1", "ab"), chunk("c:2", "cd")}),
                                         Value::array({at("c:2"), at("c:1"), at("c:2")}))),
            "cdabcd");
  // When two chunks share an id, the later one replaces the earlier.
  EXPECT_EQ(b::_read_rc1_text_direct(doc(Value::array({chunk("c:1", "x"), chunk("c:1", "y")}), Value::array({at("c:1")}))),
            "y");
  // Ids are matched by their text, so the number 7 and the string "7" find the same chunk. Spaces
  // and line breaks in a chunk are kept, and nothing is put between chunks.
  EXPECT_EQ(b::_read_rc1_text_direct(doc(Value::array({chunk("7", " a\n")}), Value::array({at(7), at("7")}))), " a\n a\n");
  try {
    b::_read_rc1_text_direct(doc(Value::array({chunk("c:1", "x")}), Value::array({at("c:9")})));
    FAIL();
  } catch (const vesk::py::KeyError& e) {
    // The message is the bare id, without the quote marks that a case's error trace puts around
    // it.
    EXPECT_EQ(std::string(e.what()), "c:9");
  }
  // A chunk without text raises even though the order is empty and never asks for it, so the
  // chunks are checked before the order is followed.
  EXPECT_THROW(b::_read_rc1_text_direct(doc(Value::array({Value::object({{"id", "c:1"}})}), Value::array())),
               vesk::py::KeyError);
}

TEST(ReadableChecks, QuoteRecordsAndTerms) {
  // The record lacks a value, has its start as a string and carries an id. The result fills in an
  // empty value, converts the start and drops the id.
  const Value parsed = Value::object(
      {{"quotes", Value::array({Value::object({{"id", "q:1"}, {"text", "\"ab\""}, {"start", "3"}, {"end", 7}})})}});
  const Value records = b::_compressed_quote_records(parsed);
  EXPECT_EQ(records, Value::array({Value::object({{"text", "\"ab\""}, {"value", ""}, {"start", 3}, {"end", 7}})}));
  // The type is checked separately, because the string "3" has to come back as an integer and not
  // merely as something equal to 3.
  EXPECT_TRUE(records[0]["start"].is_number_integer());
  EXPECT_EQ(b::_quote_span_records("plain words only"), Value::array());
  using V = std::vector<std::string>;
  // Each token is put in lower case. If trimming punctuation from its ends leaves something
  // shorter but not empty, that form follows it: "Alpha-Beta:" gives "alpha-beta:" and then
  // "alpha-beta", while "--" trims to nothing and stays alone. Repeats are kept, inner hyphens
  // stay, and bytes outside ASCII split a word, as in "no" and "l".
  const std::pair<std::string, V> rows[] = {
      {"Alpha-Beta: 42 --", V{"alpha-beta:", "alpha-beta", "42", "--"}},
      {"::x:: x", V{"::x::", "x", "x"}},
      {"a--b", V{"a--b"}},
      {"Caf\xC3\xA9 No\xC3\xABl", V{"caf", "no", "l"}},
      {"", V{}},
      {"(!?)", V{}},
  };
  for (const auto& [text, terms] : rows) EXPECT_EQ(b::_benchmark_terms(text), terms) << text;
}

// First checks how a query is widened to the quote it belongs to, then whether a search hit covers
// that expected text.
TEST(ReadableChecks, ExpectedTextAndHitSatisfaction) {
  const std::string wrapped = "\"Serve immediately while warm.\"";
  const Value quotes = Value::array({Value::object({{"text", wrapped}, {"value", "Serve immediately while warm."}}),
                                     Value::object({{"text", "second serve"}, {"value", "serve"}})});
  // The query equals the record's value, and the answer is the record's text, which includes the
  // quote marks.
  EXPECT_EQ(b::_expected_query_text("Serve immediately while warm.", quotes), wrapped);
  EXPECT_EQ(b::_expected_query_text(wrapped, quotes), wrapped);
  // A lone quote mark comes back as it stands, although the first record's text contains one.
  EXPECT_EQ(b::_expected_query_text("\"", quotes), "\"");
  EXPECT_EQ(b::_expected_query_text("SERVE", quotes), wrapped);  // the first of two matching records
  // An empty query matches the first record, since the empty string is contained in any value.
  // Without records it stays empty.
  EXPECT_EQ(b::_expected_query_text("", quotes), wrapped);
  EXPECT_EQ(b::_expected_query_text("", Value::array()), "");
  EXPECT_EQ(b::_expected_query_text("nothing", quotes), "nothing");
  auto hit = [](const char* t) { return Value::object({{"text", t}}); };
  // A hit need not contain the expected text literally; it is enough that it has the expected
  // terms. So "| rc1_tokens | 96 |" satisfies "rc1_tokens 96", while "lemon only" lacks "rice". An
  // expected text with no terms at all, such as "?!", is not satisfied by unrelated words, and an
  // empty one is met even by a hit without text.
  struct Row {
    Value hit;
    std::string expected;
    bool ok;
  } rows[] = {
      {hit("- 1 tablespoon lemon juice"), "1 tablespoon lemon juice", true},
      {hit("Recipe: Lemon Rice"), "Recipe Lemon Rice", true},
      {hit("| rc1_tokens | 96 |"), "rc1_tokens 96", true},
      {hit("many words here and there"), "?!", false},
      {hit("Serve immediately while warm"), wrapped, true},
      {hit("lemon only"), "lemon rice", false},
      {Value::object(), "", true},
      {Value::object(), "x", false},
  };
  for (const auto& r : rows) EXPECT_EQ(b::_hit_satisfies_expected(r.hit, r.expected), r.ok) << r.hit.dump() << r.expected;
}

TEST(ReadableChecks, QueryListAndFlags) {
  const vesk::lossless::ReadableCompressionArtifact art = vesk::lossless::compress_text_readable("alpha line\nbeta line\ngamma line");
  const Value config = Value::object({{"queries", Value::array({"a", "b", "a"})}});
  // The configured queries stay as given, with the second "a" included. Quote values are added
  // only if not asked yet: "b" is skipped and "c" goes in once, which makes 3 + 1 = 4 checks.
  const Value quotes = Value::array({Value::object({{"text", "b"}, {"value", "b"}}),
                                     Value::object({{"text", "c"}, {"value", "c"}}),
                                     Value::object({{"text", "c"}, {"value", "c"}})});
  const Value checks = b::_readable_query_checks(art.machine_text, config, quotes);
  ASSERT_EQ(checks.size(), 4u);
  std::vector<std::string> asked;
  for (const auto& c : checks) {
    asked.push_back(c["query"].get<std::string>());
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{"query", "expected", "ok", "top_hits"}));
    EXPECT_LE(c["top_hits"].size(), 3u);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "a", "c"}));
  // With neither queries nor quotes there is nothing to check, and the result is an empty list.
  EXPECT_EQ(b::_readable_query_checks(art.machine_text, Value::object(), Value::array()), Value::array());
  // The word occurs in all three source lines, so this query fills the limit of three hits.
  const Value line_hits = b::_readable_query_checks(art.machine_text,
                                                    Value::object({{"queries", Value::array({"line"})}}), Value::array());
  EXPECT_EQ(line_hits[0]["top_hits"].size(), 3u);
  EXPECT_EQ(line_hits[0]["ok"], true);
  // Only four flags come from five arguments: the second is true and so contributes none.
  EXPECT_EQ(b::_readable_flags(false, true, false, false, false),
            Value::array({"rc1_direct_text_mismatch", "rc1_quote_mismatch", "rc1_direct_query_miss", "rc1_term_coverage_gap"}));
  EXPECT_EQ(b::_readable_flags(true, true, true, true, true), Value::array());
  // Advice is given for the two false arguments only, with the rebuild sentence ahead of the index
  // sentence.
  EXPECT_EQ(b::_readable_actions("k", true, false, true, true, false),
            Value::array({"k: inspect VESK-RC/1 ORDER and CHUNK records because exact rebuild diverged from source.",
                          "k: inspect INDEX generation because source terms are not all represented in RC/1 postings."}));
}

TEST_F(FamilyTree, ReadableBuiltInCases) {
  const Value cases = b::_default_readable_cases();
  ASSERT_EQ(cases.size(), 3u);
  // The sizes are in bytes and pin the built-in texts, so a changed or lost character shows up
  // here.
  const std::pair<const char*, std::size_t> golden[] = {
      {"rc1_recipe_exact_direct_read", 318}, {"rc1_exact_quote_table_number", 238}, {"rc1_repeated_direct_read_contract", 157}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cases[i]["name"], golden[i].first);
    EXPECT_EQ(cases[i]["text"].get<std::string>().size(), golden[i].second) << i;
  }
  EXPECT_EQ(cases[0]["queries"].size(), 5u);
  EXPECT_EQ(cases[0]["queries"][4], "\"Serve immediately while warm.\"");
  EXPECT_EQ(cases[1]["queries"], Value::array({"\"VESK-RC/1 is the working compressed document.\"", "original_tokens 128",
                                               "rc1_tokens 96"}));
  EXPECT_EQ(cases[2]["queries"][1], "machine-language chunks");
  const std::string recipe = cases[0]["text"].get<std::string>();
  // Eleven breaks and no final one make twelve lines. The last is the 37-character note, whose
  // quoted part is also the fifth query.
  EXPECT_EQ(std::count(recipe.begin(), recipe.end(), '\n'), 11);
  EXPECT_EQ(recipe.substr(recipe.size() - 37), "Note: \"Serve immediately while warm.\"");
}

TEST_F(FamilyTree, ReadableBuiltInRunPasses) {
  // The fixture path does not exist, so the three built-in cases run.
  const Value report = b::_run_readable_family(*runtime_, call((root_ / "absent.json").string()));
  EXPECT_EQ(keys_of(report["summary"]),
            (std::vector<std::string>{"case_count", "pass_rate", "exactness_rate", "direct_text_exact_rate",
                                      "direct_read_equivalence_rate", "direct_query_exactness_rate", "quote_match_rate",
                                      "avg_token_savings", "avg_gain"}));
  EXPECT_EQ(report["summary"]["case_count"], 3);
  for (const char* k : {"pass_rate", "exactness_rate", "direct_text_exact_rate", "direct_read_equivalence_rate",
                        "direct_query_exactness_rate", "quote_match_rate"}) {
    EXPECT_EQ(report["summary"][k], 1.0) << k;
  }
  const Value& first = report["cases"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"case_id", "status", "metrics", "trace", "debug_flags",
                                                      "improvement_loop", "case_hash"}));
  EXPECT_EQ(keys_of(first["metrics"]),
            (std::vector<std::string>{"roundtrip_match", "direct_text_match", "direct_quote_match", "direct_query_exactness",
                                      "term_coverage", "info_equivalent", "quote_count", "query_check_count",
                                      "token_savings_ratio", "intelligence_per_token_gain", "machine_tokens",
                                      "original_tokens"}));
  EXPECT_EQ(keys_of(first["trace"]),
            (std::vector<std::string>{"source_sha256", "direct_read_sha256", "rebuilt_sha256", "direct_read_text",
                                      "source_quotes", "compressed_quotes", "source_terms", "compressed_terms",
                                      "query_checks", "artifact"}));
  // Only the first case carries its read-back text in the trace. The other two hold null there and
  // still pass, so null is not a sign of a failed read.
  EXPECT_EQ(first["trace"]["direct_read_text"], b::_default_readable_cases()[0]["text"]);
  EXPECT_TRUE(report["cases"][1]["trace"]["direct_read_text"].is_null());
  EXPECT_TRUE(report["cases"][2]["trace"]["direct_read_text"].is_null());
  EXPECT_FALSE(first["trace"]["artifact"].contains("machine_text"));
  for (const auto& c : report["cases"]) {
    EXPECT_EQ(c["status"], "PASS") << c["case_id"] << c["debug_flags"].dump();
    EXPECT_EQ(c["debug_flags"], Value::array());
    EXPECT_GE(c["metrics"]["query_check_count"].get<int>(), 2);
  }
  EXPECT_EQ(report["improvement_loop"], Value::array());
}

// Two cases share a name and ask for a word that their text does not contain. Only the query check
// can fail, which separates it from the exact round trip.
TEST_F(FamilyTree, ReadableFailingQueryPersistAndMachineText) {
  b::FamilyCall c = call(fixture(R"([{"name": "q", "text": "alpha line\nbeta line", "queries": ["zeta"],
                                      "source_ref": "mem://q"},
                                     {"name": "q", "text": "alpha line\nbeta line", "queries": ["zeta"]}])"));
  c.persist = true;
  // Adds the machine text to the artifact in the trace, as its last key. Without this option it is
  // left out.
  c.include_machine_text = true;
  const Value report = b::_run_readable_family(*runtime_, c);
  const Value& rec = report["cases"][0];
  EXPECT_EQ(rec["status"], "FAIL");
  EXPECT_EQ(rec["metrics"]["direct_query_exactness"], false);
  EXPECT_EQ(rec["metrics"]["roundtrip_match"], true);
  EXPECT_EQ(rec["debug_flags"], Value::array({"rc1_direct_query_miss"}));
  EXPECT_EQ(keys_of(rec)[6], "artifact_id");
  EXPECT_EQ(keys_of(rec["trace"]["artifact"]).back(), "machine_text");
  EXPECT_EQ(rec["trace"]["artifact"]["source_ref"], "mem://q");
  // The second case gives no source_ref, so one is built from the family and the case name.
  EXPECT_EQ(report["cases"][1]["trace"]["artifact"]["source_ref"], "benchmark://readable/q");
  // Both cases fail in the same way under the same name, so their identical advice appears once.
  EXPECT_EQ(report["improvement_loop"],
            Value::array({"q: improve readable-query matching because compressed-language reads missed expected source facts."}));
  const Value stored = runtime_->store()->read_machine_artifact(rec["artifact_id"].get<std::string>());
  EXPECT_EQ(stored["source_type"], "benchmark.readable");
  EXPECT_EQ(keys_of(stored["metadata"]), (std::vector<std::string>{"case", "family", "format"}));  // stored sorted
  EXPECT_EQ(stored["metadata"]["format"], "VESK-RC/1");
  // The two rates part here: no case passes, yet both texts are rebuilt exactly.
  EXPECT_EQ(report["summary"]["pass_rate"], 0.0);
  EXPECT_EQ(report["summary"]["exactness_rate"], 1.0);
  const Value empty = b::_run_readable_family(*runtime_, call(fixture("[]")));
  EXPECT_EQ(empty["summary"]["case_count"], 0);
  EXPECT_EQ(empty["summary"]["avg_gain"], 0.0);
}

// ---- persistence ------------------------------------------------------------

std::size_t persist_dirs() { return vesk::bench_test::temp_entries("vesk-bench-persist-"); }

// Pins the fixed inputs of the persistence family. The sample report has the same five top-level
// keys that the stored run shows in its trace further down.
TEST(PersistenceInputs, FixedTextsAndSampleReport) {
  const std::string text = b::_persistence_lossless_text();
  EXPECT_EQ(text.size(), 984u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  EXPECT_EQ(b::_persistence_projection_text().size(), 70u);
  const Value report = b::_persistence_sample_report();
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"manifest", "summary", "families", "improvement_loop", "bundle_hash"}));
  EXPECT_EQ(report["manifest"], Value::object({{"run_id", "bench:persistence-sample"}, {"version", "VESK-BENCH/1"}}));
  EXPECT_EQ(report["bundle_hash"], "sample");
}

TEST_F(FamilyTree, PersistenceFourCasesPassOnAPrivateDatabase) {
  const vesk::testing::PrivateTmpdir private_tmp;  // counts below see only this test's folders
  const std::size_t dirs_before = persist_dirs();
  // A default call is enough, because this family brings its own inputs.
  const Value report = b::_run_persistence_family(*runtime_, b::FamilyCall{});
  // The run may use temporary folders, but it has to remove them before it returns.
  EXPECT_EQ(persist_dirs(), dirs_before);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"family", "summary", "cases", "improvement_loop"}));
  EXPECT_EQ(report["summary"], Value::object({{"case_count", 4}, {"pass_rate", 1.0}, {"durability_rate", 1.0}}));
  std::vector<std::string> ids;
  for (const auto& c : report["cases"]) {
    ids.push_back(c["case_id"].get<std::string>());
    EXPECT_EQ(c["status"], "PASS") << c.dump();
    EXPECT_EQ(c["debug_flags"], Value::array());
    EXPECT_EQ(c["improvement_loop"], Value::array());
    EXPECT_EQ(keys_of(c).back(), "case_hash");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"persist_reload_search", "machine_artifact_roundtrip",
                                           "projection_index_roundtrip", "benchmark_run_roundtrip"}));
  const Value& search = report["cases"][0];
  EXPECT_EQ(keys_of(search["metrics"]), (std::vector<std::string>{"candidate_count", "expected_hit"}));
  EXPECT_EQ(keys_of(search["trace"]), (std::vector<std::string>{"query", "candidates"}));
  // The search may return up to three candidates. The exact number is left open, as the case turns
  // on the expected hit.
  EXPECT_LE(search["metrics"]["candidate_count"].get<int>(), 3);
  const Value& artifact = report["cases"][1];
  EXPECT_EQ(keys_of(artifact["metrics"]), (std::vector<std::string>{"roundtrip_ok", "token_savings_ratio"}));
  EXPECT_EQ(artifact["trace"]["source_id"], "machine_artifact_roundtrip");
  EXPECT_EQ(artifact["metrics"]["token_savings_ratio"], artifact["trace"]["token_savings_ratio"]);
  const Value& projection = report["cases"][2];
  EXPECT_EQ(projection["metrics"]["projection_count"], 1);
  EXPECT_EQ(projection["trace"][0]["projection_text"], b::_persistence_projection_text());
  // The id in the metrics must be that of the projection actually read back, not one noted
  // separately.
  EXPECT_EQ(projection["metrics"]["projection_id"], projection["trace"][0]["projection_id"]);
  const Value& run = report["cases"][3];
  EXPECT_EQ(run["metrics"], Value::object({{"loaded", true}, {"status", "PASS"}}));
  // The keys are in sorted order because this trace is the report as read back from the store.
  EXPECT_EQ(keys_of(run["trace"]), (std::vector<std::string>{"bundle_hash", "families", "improvement_loop", "manifest", "summary"}));
  // Case 4 holds only fixed values; it hashes the same on every run.
  EXPECT_EQ(b::_run_persistence_family(*runtime_, b::FamilyCall{})["cases"][3]["case_hash"], run["case_hash"]);
  // The caller's store saw none of it.
  EXPECT_EQ(runtime_->store()->list_benchmark_runs(), Value::array());
  // The family works on a database of its own. The runtime passed in must end with no benchmark
  // runs and no projections, even after two runs.
  EXPECT_EQ(runtime_->store()->read_projections(), Value::array());
}

}  // namespace
