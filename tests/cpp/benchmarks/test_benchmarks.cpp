// The benchmark harness in the core: fixture layout and the dataset
// manifest on a temporary tree, holdout selection, the bundle file form,
// git stamps with a stalled program, and a suite of C++ families run into a
// verified, stored and gated bundle.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/cpp/benchmarks/bench_files.hpp"
#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/models.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/runtime.hpp"

namespace {

namespace b = vesk::benchmarks;
namespace fs = std::filesystem;
using vesk::py::Value;

using vesk::bench_test::write;
using vesk::bench_test::slurp;

// Points the process-wide benchmark paths at a temporary tree for one test. It makes no runtime;
// the tests that need one open it under the root and close it themselves.
class BenchmarkTree : public ::testing::Test {
 protected:
  // The current paths are saved before they are replaced, and the root exists before paths are
  // derived from it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk-bench-" + vesk::py::uuid4_hex());
    fs::create_directories(root_);
    saved_ = b::benchmark_paths();
    b::set_benchmark_paths(b::paths_for_root(root_.string()));
  }
  // Paths and registry outlive a single test, so both are reset here. This also drops any family
  // whose callable refers to a test's local variables.
  void TearDown() override {
    b::set_benchmark_paths(saved_);
    for (const auto& name : b::registered_families()) b::unregister_family(name);
    fs::remove_all(root_);
  }
  const b::BenchmarkPaths& paths() { return b::benchmark_paths(); }
  // Writes six public fixtures, a holdout twin for each, and the demo text, which has no twin.
  // That gives 7 public and 6 holdout files.
  void write_all_fixtures() {
    const auto& p = paths();
    for (const auto& f : {p.lossless_fixture, p.readable_fixture, p.surface_fixture, p.long_context_fixture,
                          p.agent_task_fixture, p.retrieval_fixture}) {
      write(f, "[{\"name\": \"x\"}]");
      write(b::_holdout_fixture_path(f), "[{\"name\": \"x\"}]");
    }
    write(p.lossless_demo, "demo");
  }
  fs::path root_;
  b::BenchmarkPaths saved_;
};

TEST_F(BenchmarkTree, DatasetManifestListsPublicThenHoldoutFiles) {
  // Files that do not exist are left out, so an empty tree gives an empty manifest and not an
  // error.
  EXPECT_EQ(b::_dataset_manifest(false), Value::array());
  write_all_fixtures();
  const Value pub = b::_dataset_manifest(false);
  ASSERT_EQ(pub.size(), 7u);
  for (const auto& e : pub) EXPECT_EQ(e["scope"], "public");
  EXPECT_EQ(pub[6]["path"], paths().lossless_demo);
  // The hash is taken over the file's bytes, so it can be recomputed from the text written above.
  EXPECT_EQ(pub[0]["sha256"], vesk::py::sha256_hex("[{\"name\": \"x\"}]"));
  const Value hold = b::_dataset_manifest(true);
  // The 7 public entries come first and the 6 holdout ones follow, 13 in all, so index 7 is the
  // first holdout file.
  ASSERT_EQ(hold.size(), 13u);
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(hold[i]["scope"], i < 7 ? "public" : "holdout") << i;
  EXPECT_EQ(hold[12]["path"], paths().holdout_fixture_root + "/retrieval_gold_fixtures.json");
  // Both files have the same content, so their hashes agree although path and scope differ.
  EXPECT_EQ(hold[7]["sha256"], hold[0]["sha256"]);
  std::vector<std::string> keys;
  for (const auto& item : hold[7].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "scope", "sha256"}));
}

TEST_F(BenchmarkTree, LayoutUnderTheRoot) {
  const auto& p = paths();
  // The layout uses the resolved root. The temporary directory may be reached through a symbolic
  // link, as on macOS, and the plain path would then not match.
  const std::string r = fs::canonical(root_).string();
  EXPECT_EQ(p.benchmark_root, r + "/benchmarks");
  EXPECT_EQ(p.holdout_fixture_root, r + "/benchmarks/fixtures/holdout");
  EXPECT_EQ(p.holdout_run_root, r + "/benchmarks/runs/holdout");
  EXPECT_EQ(p.retrieval_fixture, r + "/docs/retrieval_gold_fixtures.json");
  EXPECT_EQ(p.lossless_demo, r + "/tools/lossless_demo_input.txt");
}

TEST_F(BenchmarkTree, HoldoutSelection) {
  EXPECT_THROW(b::_selected_suites("all", true), vesk::py::ValueError);
  try {
    // The line above has already shown that this call throws. It is repeated to compare the
    // message.
    b::_selected_suites("all", true);
  } catch (const vesk::py::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "No holdout fixtures found under " + paths().holdout_fixture_root);
  }
  write(b::_fixture_for_family("readable", true), "[]");
  write(b::_fixture_for_family("retrieval", true), "[]");
  // Two fixture files select three suites: embedding joins the list although no fixture was
  // written under its name.
  EXPECT_EQ(b::_selected_suites("all", true), (std::vector<std::string>{"readable", "retrieval", "embedding"}));
  try {
    // Asking for one suite by name reports that suite's missing fixture, even though other holdout
    // fixtures exist by now.
    b::_selected_suites("lossless", true);
    FAIL();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Holdout fixture not found for lossless: " + b::_fixture_for_family("lossless", true));
  }
}

TEST_F(BenchmarkTree, EmptyHoldoutFixtureIsAnError) {
  const std::string path = b::_fixture_for_family("lossless", true);
  write(path, "[]");
  const Value fallback = Value::array({Value::object({{"name", "builtin"}})});
  // With the last argument true, an empty list is an error and the fallback is not used. Otherwise
  // a holdout run could silently measure the built-in cases.
  EXPECT_THROW(b::_load_fixture_cases(path, fallback, true), vesk::py::ValueError);
  write(path, "");
  EXPECT_THROW(b::_load_fixture_cases(path, fallback, true), vesk::py::ValueError);
  // With the requirement off, a missing file gives the fallback unchanged.
  EXPECT_EQ(b::_load_fixture_cases(root_.string() + "/none.json", fallback, false), fallback);
}

TEST(BenchmarkBundleFile, IndentedAsciiWithoutFinalLineBreak) {
  // The input covers what the file form must preserve: b stays ahead of a, 1.0 and 1 remain
  // distinct, empty containers take no extra lines, and the accented letter is written as an
  // escape again.
  Value v = vesk::py::json_loads(R"({"b": [], "a": {"t": "\u00e9", "one": 1.0, "int": 1, "e": {}}})");
  EXPECT_EQ(b::_bundle_file_text(v),
            "{\n  \"b\": [],\n  \"a\": {\n    \"t\": \"\\u00e9\",\n    \"one\": 1.0,\n    \"int\": 1,\n    \"e\": {}\n  }\n}");
}

TEST(BenchmarkStamps, GitShaGivesUpAfterFiveSeconds) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-git-" + vesk::py::uuid4_hex());
  fs::create_directories(dir);
  // exec replaces the shell with sleep, so ending the child process ends the sleep too. The full
  // path is needed because PATH is about to hold only this directory.
  write(dir / "git", "#!/bin/sh\nexec /bin/sleep 30\n");
  fs::permissions(dir / "git", fs::perms::owner_all);
  const std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", dir.c_str(), 1);
  // A steady clock is used so that a change of the system time cannot distort the measured wait.
  const auto start = std::chrono::steady_clock::now();
  const auto sha = b::_git_sha();
  const auto took = std::chrono::steady_clock::now() - start;
  // The spaces around the printed value must be trimmed away.
  write(dir / "git", "#!/bin/sh\necho '  abc123  '\n");
  const auto printed = b::_git_sha();
  // Output from a program that exits with an error is discarded, even if it looks usable.
  write(dir / "git", "#!/bin/sh\necho abc; exit 3\n");
  const auto failed = b::_git_sha();
  setenv("PATH", "/nonexistent-dir", 1);
  const auto missing = b::_git_sha();
  // PATH is restored and the directory removed before the first check, so a failed check cannot
  // leave the process with a changed PATH.
  setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
  EXPECT_FALSE(sha.has_value());
  // The lower bound leaves 100 ms of slack below five seconds. The upper bound stays far under the
  // 30-second sleep, so it shows that the wait was cut short.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(printed, std::optional<std::string>("abc123"));
  EXPECT_FALSE(failed.has_value());
  EXPECT_FALSE(missing.has_value());
}

TEST(BenchmarkStamps, UtcNowIsTwentyCharactersEndingInZ) {
  // The form YYYY-MM-DDTHH:MM:SSZ has 10 + 1 + 8 + 1 = 20 characters, which puts the T at index
  // 10.
  const std::string s = b::_utc_now();
  EXPECT_EQ(s.size(), 20u);
  EXPECT_EQ(s.back(), 'Z');
  EXPECT_EQ(s[10], 'T');
}

// A small family of the test's own: one passing case and one that raises.
Value tiny_family(vesk::runtime::VeskRuntime&, const b::FamilyCall& call) {
  Value cases = Value::array();
  cases.push_back(b::_run_case("good", [] {
    return b::_stamp_case_hash(Value::object({{"case_id", "good"},
                                              {"status", "PASS"},
                                              {"metrics", Value::object({{"roundtrip_match", true}})},
                                              {"trace", Value::object()},
                                              {"debug_flags", Value::array()},
                                              {"improvement_loop", Value::array()}}));
  }));
  // _run_case turns the exception into a failed record, so one raising case does not end the
  // family's run.
  cases.push_back(b::_run_case("bad", []() -> Value { throw vesk::py::KeyError("ORDER-7"); }));
  // Carrying the fixture path in the summary lets a test see which path the suite passed in.
  Value summary = Value::object({{"pass_rate", 0.5}, {"case_count", 2}, {"fixture", call.fixture_path}});
  return b::_family_report("lossless", summary, cases);
}

TEST_F(BenchmarkTree, SuiteRunsIntoAVerifiedStoredGatedBundle) {
  b::register_family("lossless", tiny_family);
  vesk::runtime::RuntimeOptions options;
  // The store, the embedding model and the switch for the pgvector environment are all set here,
  // so the run does not depend on the machine's settings.
  options.store_path = (root_ / "bench.db").string();
  options.embedding_model = std::make_shared<vesk::models::HashEmbeddingModel>();
  options.allow_pgvector_env = false;
  vesk::runtime::VeskRuntime runtime(options);
  b::SuiteOptions o;
  o.persist = true;
  o.bundle_path = (root_ / "bundle.json").string();
  const Value report = runtime.run_benchmark_suite(o);
  // No suite is named in the options, and only the registered family is run.
  EXPECT_EQ(report["manifest"]["executed_suites"], Value::array({"lossless"}));
  EXPECT_EQ(report["families"]["lossless"]["summary"]["fixture"], paths().lossless_fixture);
  const Value& bad = report["families"]["lossless"]["cases"][1];
  EXPECT_EQ(bad["status"], "FAIL");
  EXPECT_EQ(bad["trace"]["error"], "KeyError: 'ORDER-7'");
  EXPECT_EQ(runtime.verify_benchmark_bundle(b::ReportSource::at(*o.bundle_path))["status"], "PASS");
  // Reading the bundle file back must give the very report that was returned.
  EXPECT_EQ(vesk::py::json_loads(slurp(*o.bundle_path)), report);
  // The store keeps the report as canonical JSON: the same content, keys sorted.
  EXPECT_EQ(vesk::py::canonical_json(runtime.read_benchmark_run(report["manifest"]["run_id"].get<std::string>())),
            vesk::py::canonical_json(report));
  const Value gate = runtime.evaluate_benchmark_gate(b::ReportSource::of(report), b::ReportSource::of(report));
  EXPECT_EQ(gate["summary"]["checks"], 1 + 4 + 8 + 3 + 4);  // lossless rules only: the others are absent
  EXPECT_EQ(gate["checks"][0]["status"], "PASS");
  // Using a report as its own baseline is not enough to pass: the gate still fails on this one,
  // which has a failed case, although its first check passes.
  EXPECT_EQ(gate["status"], "FAIL");
  runtime.close();
}

TEST_F(BenchmarkTree, HoldoutRunUsesHoldoutFixturesAndFilesItsBundle) {
  b::FamilyCall seen;
  // The lambda writes to a local variable by reference, so this family may run only inside this
  // test. TearDown unregisters it.
  b::register_family("lossless", [&](vesk::runtime::VeskRuntime& rt, const b::FamilyCall& call) {
    seen = call;
    return tiny_family(rt, call);
  });
  // Registered to show that it is skipped: the executed suites below list only lossless, the one
  // family with a holdout fixture here.
  b::register_family("persistence", tiny_family);
  write(b::_fixture_for_family("lossless", true), "[{\"name\": \"h\"}]");
  auto runtime = b::_temporary_runtime((root_ / "h.db").string());
  b::SuiteOptions o;
  o.holdout = true;
  const Value report = runtime->run_benchmark_suite(o);
  runtime->close();
  const Value& m = report["manifest"];
  EXPECT_EQ(m["executed_suites"], Value::array({"lossless"}));
  EXPECT_EQ(m["fixture_scope"], "holdout");
  EXPECT_EQ(m["publish_only"], true);
  EXPECT_EQ(m["run_id"].get<std::string>().rfind("bench-holdout:", 0), 0u);
  // The prefix "bench-holdout:" has 14 characters and the id after it has 12.
  EXPECT_EQ(m["run_id"].get<std::string>().size(), 14u + 12u);
  EXPECT_EQ(seen.fixture_path, b::_fixture_for_family("lossless", true));
  EXPECT_TRUE(seen.require_fixture);
  // The holdout fixture is the only dataset file in the tree, so it is the only one hashed.
  ASSERT_EQ(m["dataset_hashes"].size(), 1u);
  EXPECT_EQ(m["dataset_hashes"][0]["scope"], "holdout");
  const std::string path = b::write_holdout_benchmark_bundle(report);
  const std::string run = m["run_id"].get<std::string>();
  std::string stamp = m["created_at"].get<std::string>();
  // Taking out colons and dashes turns the creation time into YYYYMMDDTHHMMSSZ for the file name.
  // The colon in the run id becomes an underscore there too, and substr(14) gives the part after
  // the prefix.
  std::erase(stamp, ':');
  std::erase(stamp, '-');
  EXPECT_EQ(path, paths().holdout_run_root + "/" + stamp + "_bench-holdout_" + run.substr(14) + ".json");
  EXPECT_EQ(slurp(path), b::_bundle_file_text(report));
  EXPECT_EQ(b::verify_benchmark_bundle(b::ReportSource::at(path))["status"], "PASS");
}

TEST(BenchmarkRegistry, RefusesUnknownFamilies) {
  EXPECT_THROW(b::register_family("nope", tiny_family), vesk::py::ValueError);
}

TEST(BenchmarkTemporaryRuntime, TakesNothingFromTheEnvironment) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-tmprt-" + vesk::py::uuid4_hex());
  fs::create_directories(dir);
  // The variable is set only while the runtime is built, then removed, because the environment is
  // shared with the other tests. The runtime must still pick the SQLite adapter.
  setenv("VESK_PGVECTOR_DSN", "postgresql://user@127.0.0.1:9/none", 1);
  auto rt = b::_temporary_runtime((dir / "t.db").string());
  unsetenv("VESK_PGVECTOR_DSN");
  EXPECT_EQ(rt->vector_adapter()->name(), "sqlite-vector");
  EXPECT_EQ(rt->embedding_model()->name(), "hash-bow-v1");
  // Closed before the database file is deleted, so that the runtime no longer has it open.
  rt->close();
  b::_cleanup_temp_db((dir / "t.db").string());
  EXPECT_FALSE(fs::exists(dir / "t.db"));
  fs::remove_all(dir);
}

}  // namespace
