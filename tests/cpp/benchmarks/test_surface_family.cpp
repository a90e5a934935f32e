// The surface benchmark family: built-in cases, case payloads, direct and
// stored-copy query checks with repair, flags and advice, persisted
// artifacts, the temporary directory's clean-up, and refused case names.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cpp/benchmarks/bench_files.hpp"
#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/holographic/surface.hpp"
#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/runtime.hpp"

namespace {

namespace b = vesk::benchmarks;
namespace fs = std::filesystem;
using vesk::bench_test::keys_of;
using vesk::bench_test::temp_entries;
using vesk::bench_test::write;
using vesk::py::Value;

// Counts the temporary folders of surface runs. Tests compare it before and after a run to see
// that the family has cleaned up.
std::size_t surface_dirs() { return temp_entries("vesk-bench-surface-"); }

// Gives a test a private folder and a runtime. The benchmark paths are left alone, because the
// tests name their case file in the call itself.
class SurfaceFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk-surface-test-" + vesk::py::uuid4_hex());
    fs::create_directories(root_);
    runtime_ = b::_temporary_runtime((root_ / "rt.db").string());
  }
  // Closes the runtime first, since its database lies in the folder that is removed next.
  void TearDown() override {
    runtime_->close();
    fs::remove_all(root_);
  }
  // An empty string writes no file, so the path points at nothing: the family then runs its
  // built-in cases, or throws if a fixture is required. "[]" is different, as it writes a file
  // that holds no cases.
  b::FamilyCall call(const std::string& json) {
    const fs::path p = root_ / ("cases-" + vesk::py::uuid4_hex() + ".json");
    if (!json.empty()) write(p, json);
    b::FamilyCall c;
    c.fixture_path = p.string();
    return c;
  }
  fs::path root_;
  std::shared_ptr<vesk::runtime::VeskRuntime> runtime_;
};

TEST(SurfaceCases, BuiltInCases) {
  const Value cases = b::_default_surface_cases();
  ASSERT_EQ(cases.size(), 4u);
  // Three of the built-in cases share this shape; the mirl case has "dsl" in the place of "text".
  const std::vector<std::string> readable = {"name", "payload_kind", "mode", "text", "queries"};
  EXPECT_EQ(keys_of(cases[0]), readable);
  EXPECT_EQ(keys_of(cases[1]), (std::vector<std::string>{"name", "payload_kind", "mode", "dsl", "queries"}));
  EXPECT_EQ(keys_of(cases[2]), readable);
  EXPECT_EQ(keys_of(cases[3]), readable);
  // names and modes run parallel to the cases by index. The order matters beyond this test,
  // because the run below takes case 1 to be the MIRL one.
  const char* names[] = {"hs1_rc1_direct_query_rgb24", "hs1_mirl_direct_search_bw1", "hs1_rc1_direct_query_rgba32",
                         "hs1_rc1_direct_query_rgba64"};
  const char* modes[] = {"rgb24", "bw1", "rgba32", "rgba64"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(cases[i]["name"], names[i]);
    EXPECT_EQ(cases[i]["mode"], modes[i]);
  }
  EXPECT_EQ(cases[0]["text"],
            "Surface note: \"Holographic Surface stores VESK-RC/1 as exact pixel bytes.\" Direct queries read the "
            "embedded machine language without OCR or SQLite import.");
  // The first query is a quoted sentence that stands word for word in the text. The second is
  // loose words: the text has "OCR or SQLite", so it could not be found as one phrase.
  EXPECT_EQ(cases[0]["queries"], Value::array({"\"Holographic Surface stores VESK-RC/1 as exact pixel bytes.\"",
                                               "without OCR SQLite import"}));
  EXPECT_EQ(cases[1]["dsl"],
            "\nentity project \"VESK\" as p1\nclaim c1:\n  subject p1\n  predicate holographic_surface\n  object "
            "direct_read_memory\nclaim c2:\n  subject p1\n  predicate stores\n  object machine_language_pixels\n");
  EXPECT_EQ(cases[1]["queries"], Value::array({"holographic_surface direct_read_memory", "machine_language_pixels"}));
  EXPECT_EQ(cases[2]["text"],
            "Surface density note: \"RGBA32 stores four exact channel bytes per pixel.\" VESK keeps RGB24 as the "
            "default and uses RGBA32 only when explicitly requested.");
  EXPECT_EQ(cases[3]["queries"],
            Value::array({"\"RGBA64 stores eight exact channel bytes per pixel.\"", "16-bit channel density"}));
}

TEST(SurfaceCases, Payloads) {
  namespace lx = vesk::lossless;
  const std::string empty_doc = lx::compress_text_readable("", "benchmark://surface/x", "auto", "char4_approx").machine_text;
  // Without payload_kind a case is readable and its payload is ignored. A raw case uses its
  // payload, with the number 12 written as "12", and reports the format "bytes" unless
  // payload_format is given. The unknown kind 1 is accepted as long as there is a payload. A given
  // source_ref replaces the one made from the name.
  struct Row {
    Value config;
    std::string bytes, format;
  } rows[] = {
      {Value::object({{"name", "x"}, {"payload", "abc"}}), empty_doc, "VESK-RC/1"},
      {Value::object({{"name", "x"}, {"payload_kind", "raw"}, {"payload", "abc"}}), "abc", "bytes"},
      {Value::object({{"name", "x"}, {"payload_kind", "raw"}, {"payload", "abc"}, {"payload_format", "MIRL"}}), "abc", "MIRL"},
      {Value::object({{"payload_kind", "raw"}, {"payload", 12}}), "12", "bytes"},
      {Value::object({{"payload_kind", 1}, {"payload", "p"}}), "p", "bytes"},
      {Value::object({{"name", "x"}, {"source_ref", "doc://given"}, {"text", "T"}}),
       lx::compress_text_readable("T", "doc://given", "auto", "char4_approx").machine_text, "VESK-RC/1"},
  };
  for (const auto& row : rows) {
    const auto [bytes, format] = b::_surface_case_payload(row.config);
    EXPECT_EQ(bytes, row.bytes) << row.config.dump();
    EXPECT_EQ(format, row.format) << row.config.dump();
  }
  // A mirl case is compiled from its dsl, and a payload beside it has no effect.
  const Value mirl = Value::object({{"payload_kind", "mirl"}, {"dsl", "entity project \"V\" as p1\n"}, {"payload", "ignored"}});
  const auto [bytes, format] = b::_surface_case_payload(mirl);
  EXPECT_EQ(format, "MIRL");
  EXPECT_EQ(bytes.rfind("ENT|p1|", 0), 0u) << bytes;
  try {
    // The same unknown kind as in the table, but with no payload to fall back on, is refused. The
    // message quotes the value as given.
    b::_surface_case_payload(Value::object({{"payload_kind", 1}}));
    FAIL();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported surface fixture payload_kind: 1");
  }
  // A readable case needs its name even with a source reference; a mirl case its dsl.
  EXPECT_THROW(b::_surface_case_payload(Value::object({{"source_ref", "r"}})), vesk::py::KeyError);
  EXPECT_THROW(b::_surface_case_payload(Value::object({{"payload_kind", "mirl"}})), vesk::py::KeyError);
}

TEST(SurfaceCases, FlagsAndActions) {
  // Short names keep the positional calls readable. The eight checks stand in the order of the
  // flags listed below: decode, payload hash, verification, direct query, stored lookup, stored
  // query, repair, repair query.
  const bool t = true, f = false;
  EXPECT_EQ(b::_surface_flags(t, t, f, t, t, t, t, t), Value::array({"surface_verify_failed"}));
  EXPECT_EQ(b::_surface_actions("c", t, t, f, t, t, t, t, t),
            Value::array({"inspect VESK-HS/1 envelope/hash verification for c"}));
  EXPECT_EQ(b::_surface_flags(t, f, f, t, t, t, t, t), Value::array({"payload_hash_mismatch", "surface_verify_failed"}));
  // Payload hash and verification have a flag each but share one action, so two failures lead to
  // one piece of advice.
  EXPECT_EQ(b::_surface_actions("c", t, f, f, t, t, t, t, t).size(), 1u);
  EXPECT_EQ(b::_surface_flags(t, t, t, t, t, t, f, f), Value::array({"surface_repair_failed", "surface_repair_query_failed"}));
  // Repair and the query after repair share an action in the same way.
  EXPECT_EQ(b::_surface_actions("c", t, t, t, t, t, t, f, f),
            Value::array({"inspect surface repair path for c; repaired redundant copies must be hash-safe and directly queryable"}));
  EXPECT_EQ(b::_surface_flags(f, f, f, f, f, f, f, f),
            Value::array({"surface_decode_mismatch", "payload_hash_mismatch", "surface_verify_failed",
                          "surface_direct_query_failed", "surface_stored_lookup_failed", "surface_stored_query_failed",
                          "surface_repair_failed", "surface_repair_query_failed"}));
  // Eight failures give 8 - 2 = 6 actions, because of the two shared ones, in the order of the
  // checks.
  EXPECT_EQ(b::_surface_actions("c", f, f, f, f, f, f, f, f),
            Value::array({"inspect VESK-HS/1 pixel packing for c; decoded payload must be byte-exact",
                          "inspect VESK-HS/1 envelope/hash verification for c",
                          "inspect surface query dispatch for c; embedded MIRL/RC payloads must be directly searchable",
                          "inspect surface library metadata lookup for c; stored hs:<hash> IDs must resolve to verified PNG copies",
                          "inspect stored surface query path for c; direct answers must survive deletion of the original output path",
                          "inspect surface repair path for c; repaired redundant copies must be hash-safe and directly queryable"}));
  EXPECT_EQ(b::_surface_flags(t, t, t, t, t, t, t, t), Value::array());
}

TEST_F(SurfaceFamily, QueryChecksInPrecisionAndPresenceMode) {
  const std::string path = (root_ / "q.vesk.png").string();
  const std::string doc = vesk::lossless::compress_text_readable("Alpha beta gamma.", "r", "auto", "char4_approx").machine_text;
  // The query checks read this image file directly, so it has to be written before they run; the
  // runtime plays no part.
  vesk::holographic::encode_surface(doc, path, "rgb24", "VESK-RC/1");
  // A number instead of a string, words that occur in another letter case, and a word that does
  // not occur.
  const Value config = Value::object({{"queries", Value::array({42, "alpha beta", "zeta"})}});
  // nullopt and an empty array are different modes: without a value the checks look for presence,
  // and with an array, even an empty one, they run in precision mode.
  const Value presence = b::_surface_query_checks(path, config, std::nullopt);
  ASSERT_EQ(presence.size(), 3u);
  EXPECT_EQ(keys_of(presence[0]), (std::vector<std::string>{"query", "expected", "ok", "hit_count", "top_hit"}));
  EXPECT_EQ(presence[0]["query"], 42);  // kept as the case gives it
  EXPECT_EQ(presence[0]["expected"], "42");
  EXPECT_EQ(presence[1]["ok"], true);
  // A miss is a regular result with zero hits, a null top hit and ok false; nothing is thrown.
  EXPECT_EQ(presence[2]["hit_count"], 0);
  EXPECT_EQ(presence[2]["top_hit"], nullptr);
  EXPECT_EQ(presence[2]["ok"], false);
  const Value precision = b::_surface_query_checks(path, config, Value::array());
  EXPECT_EQ(precision[1]["expected"], "alpha beta");
  EXPECT_EQ(precision[1]["ok"], true);
  // No queries give an empty list of checks. A case without queries can therefore still pass, as
  // the raw payload below does.
  EXPECT_EQ(b::_surface_query_checks(path, Value::object(), Value::array()), Value::array());
}

TEST_F(SurfaceFamily, BuiltInRunPassesAndLeavesNothingBehind) {
  const vesk::testing::PrivateTmpdir private_tmp;  // counts below see only this test's folders
  const std::size_t before = surface_dirs();
  // No file is written for this call, so the four built-in cases run.
  const Value report = b::_run_surface_family(*runtime_, call(""));
  EXPECT_EQ(surface_dirs(), before);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"family", "summary", "cases", "improvement_loop"}));
  EXPECT_EQ(report["family"], "surface");
  ASSERT_EQ(report["cases"].size(), 4u);
  for (const auto& c : report["cases"]) {
    EXPECT_EQ(c["status"], "PASS") << c.dump();
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{"case_id", "status", "metrics", "trace", "debug_flags",
                                                    "improvement_loop", "case_hash"}));
    EXPECT_EQ(c["debug_flags"], Value::array());
    EXPECT_EQ(c["improvement_loop"], Value::array());
    EXPECT_EQ(keys_of(c["metrics"]),
              (std::vector<std::string>{"roundtrip_match", "surface_exact", "payload_hash_match", "direct_query_exactness",
                                        "stored_lookup", "stored_query_exactness", "repair_ok", "repair_query_exactness",
                                        "payload_bytes", "surface_bytes", "capacity_bytes", "capacity_used_ratio"}));
    EXPECT_EQ(keys_of(c["trace"]),
              (std::vector<std::string>{"artifact", "verification", "query_checks", "stored_surface", "payload"}));
    // The payload text is left out by default; include_machine_text brings it in, as the persist
    // test shows.
    EXPECT_FALSE(c["trace"]["payload"].contains("payload_text"));
    // Stamping a finished record again changes nothing, so the hash does not depend on the
    // case_hash already in the record.
    EXPECT_EQ(c, b::_stamp_case_hash(c));
    const Value& stored = c["trace"]["stored_surface"];
    EXPECT_EQ(keys_of(stored),
              (std::vector<std::string>{"surface_id", "stored_lookup", "original_removed_before_stored_query",
                                        "stored_query_exactness", "repair_ok", "repair_query_exactness", "stored_path",
                                        "stored_row", "redundant_copy", "stored_query_checks", "repair", "repaired_row",
                                        "repair_query_checks"}));
    // The original image is gone before the stored query runs, so the answer must come from the
    // stored copy.
    EXPECT_EQ(stored["original_removed_before_stored_query"], true);
    EXPECT_EQ(stored["repair"]["action"], "repaired_from_source");
    EXPECT_EQ(stored["repair"]["errors"], Value::array());
    const std::string stored_path = stored["stored_path"].get<std::string>();
    // The stored file is named after the hash of its own bytes and lies in a folder named after
    // the case. This is why a case name has to be usable as a folder name.
    EXPECT_EQ(fs::path(stored_path).filename().string(),
              stored["redundant_copy"]["surface_sha256"].get<std::string>() + ".vesk.png");
    EXPECT_EQ(fs::path(stored_path).parent_path().filename().string(), c["case_id"].get<std::string>());
    // The repair puts the copy back at the same path, so the path recorded earlier stays valid.
    EXPECT_EQ(stored["repaired_row"]["artifact_path"], stored_path);
    EXPECT_EQ(stored["repaired_row"]["verification_status"], "PASS");
    EXPECT_EQ(stored["repaired_row"]["query_status"], "direct_queryable");
    // stored_row shows the state before the repair and repaired_row the state after it, so the
    // repair note may appear in the second alone.
    EXPECT_FALSE(stored["stored_row"]["metadata"].contains("last_benchmark_repair"));
    EXPECT_EQ(keys_of(stored["repaired_row"]["metadata"]),
              (std::vector<std::string>{"artifact", "last_benchmark_repair", "redundant_copy", "stored_by"}));
    EXPECT_EQ(stored["stored_query_checks"].size(), 2u);
  }
  EXPECT_EQ(report["cases"][1]["trace"]["artifact"]["payload_format"], "MIRL");
  EXPECT_EQ(report["cases"][0]["trace"]["artifact"]["source_ref"], "benchmark://surface/hs1_rc1_direct_query_rgb24");
  const Value& s = report["summary"];
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"case_count", "pass_rate", "surface_exact_rate", "payload_hash_match_rate",
                                                  "direct_query_exactness_rate", "stored_lookup_rate",
                                                  "stored_query_exactness_rate", "repair_success_rate",
                                                  "repair_query_exactness_rate", "avg_capacity_used_ratio"}));
  EXPECT_EQ(s["case_count"], 4);
  for (const char* k : {"pass_rate", "surface_exact_rate", "payload_hash_match_rate", "direct_query_exactness_rate",
                        "stored_lookup_rate", "stored_query_exactness_rate", "repair_success_rate",
                        "repair_query_exactness_rate"}) {
    EXPECT_EQ(s[k], 1.0) << k;
  }
  std::vector<double> ratios;
  for (const auto& c : report["cases"]) ratios.push_back(c["metrics"]["capacity_used_ratio"].get<double>());
  // Averaged again from the cases with the family's own helper, in the same order, so the values
  // can be compared exactly and without a tolerance.
  EXPECT_EQ(s["avg_capacity_used_ratio"], b::_average(ratios));
  EXPECT_EQ(runtime_->store()->list_benchmark_runs(), Value::array());
}

TEST_F(SurfaceFamily, PersistAndPayloadSwitch) {
  b::FamilyCall c = call(R"([{"name": "raw", "payload_kind": "raw", "payload": "\u00ff bytes"},
                            {"name": "doc", "text": "Plain words here."}])");
  c.persist = true;
  c.include_machine_text = true;
  const Value report = b::_run_surface_family(*runtime_, c);
  ASSERT_EQ(report["cases"].size(), 2u);
  for (const auto& record : report["cases"]) {
    // ASSERT, because the following lines read this key.
    ASSERT_TRUE(record.contains("artifact_id")) << record.dump();
    // The id takes index 6, after improvement_loop, where case_hash stands in a run without
    // persist.
    EXPECT_EQ(keys_of(record)[6], "artifact_id");
    // The artifact can be read from the caller's own store. The agent-task family differs here:
    // its ids stay in a temporary database.
    const Value row = runtime_->store()->read_machine_artifact(record["artifact_id"].get<std::string>());
    EXPECT_EQ(row["source_type"], "benchmark.surface");
    EXPECT_EQ(row["source_id"], record["case_id"]);
    EXPECT_EQ(row["roundtrip_ok"], record["metrics"]["surface_exact"]);
    EXPECT_EQ(row["metadata"], Value::object({{"case", record["case_id"]}, {"family", "surface"}, {"format", "VESK-HS/1"}}));
    EXPECT_EQ(keys_of(row["artifact"]), (std::vector<std::string>{"payload", "surface"}));
    EXPECT_TRUE(row["artifact"]["payload"].contains("payload_text"));
  }
  // A literal payload is not queryable, but has no queries: a passing case.
  EXPECT_EQ(report["cases"][0]["status"], "PASS") << report["cases"][0].dump();
  EXPECT_EQ(report["cases"][0]["trace"]["payload"]["payload_text"], "\xC3\xBF bytes");
  // These bytes are valid UTF-8, so the payload is shown as text and its hex field stays null.
  EXPECT_EQ(report["cases"][0]["trace"]["payload"]["payload_hex"], nullptr);
  // A raw payload can be verified but not searched, unlike the built-in cases, which report
  // direct_queryable.
  EXPECT_EQ(report["cases"][0]["trace"]["stored_surface"]["repaired_row"]["query_status"], "verify_only");
  EXPECT_EQ(report["cases"][1]["status"], "PASS") << report["cases"][1].dump();
}

TEST_F(SurfaceFamily, EmptyFixtureAndRequiredFixture) {
  const Value report = b::_run_surface_family(*runtime_, call("[]"));
  EXPECT_EQ(report["cases"], Value::array());
  EXPECT_EQ(report["summary"]["case_count"], 0);
  // The average over no cases is 0.0, not a division by zero.
  EXPECT_EQ(report["summary"]["avg_capacity_used_ratio"], 0.0);
  EXPECT_EQ(report["improvement_loop"], Value::array());
  // call("") leaves the file unwritten, and requiring it blocks the fallback to the built-in
  // cases.
  b::FamilyCall required = call("");
  required.require_fixture = true;
  EXPECT_THROW(b::_run_surface_family(*runtime_, required), vesk::py::ValueError);
}

// A case name becomes a file and a folder name in the run's directory: names
// that would reach outside it are refused before anything is written.
TEST_F(SurfaceFamily, CaseNamesThatLeaveTheRunDirectoryAreRefused) {
  const vesk::testing::PrivateTmpdir private_tmp;  // counts below see only this test's folders
  const std::size_t before = surface_dirs();
  // Run folders lie directly in the temporary directory, so "../escape" joined to one of them
  // would end up here.
  const fs::path outside = fs::temp_directory_path() / "escape.vesk.png";
  // In JSON "..\\x" means ..\x, so a backslash is refused like a slash, on platforms where it is
  // no separator too. The single dot in "fine.name" is allowed.
  const Value report = b::_run_surface_family(
      *runtime_, call(R"([{"name": "../escape"}, {"name": "a/b"}, {"name": "..\\x"}, {"name": "fine.name"}])"));
  EXPECT_EQ(surface_dirs(), before);
  EXPECT_FALSE(fs::exists(outside));
  ASSERT_EQ(report["cases"].size(), 4u);
  // A bad name fails its own case, with the exception's type and message in the trace, and the
  // remaining cases still run.
  for (int i = 0; i < 3; ++i) {
    const Value& c = report["cases"][i];
    EXPECT_EQ(c["status"], "FAIL");
    EXPECT_EQ(c["trace"]["error"],
              "ValueError: Surface case name must not contain a path separator or '..': " + c["case_id"].get<std::string>());
  }
  // This case has neither text nor queries: it stores the document for an empty text and passes
  // because no query can fail.
  EXPECT_EQ(report["cases"][3]["status"], "PASS") << report["cases"][3].dump();
  // Two dots are refused even without a separator, since the name alone would mean the parent
  // folder.
  EXPECT_THROW(b::_surface_case_file_name(Value::object({{"name", ".."}})), vesk::py::ValueError);
  EXPECT_EQ(b::_surface_case_file_name(Value::object({{"name", "plain"}})), "plain");
}

TEST_F(SurfaceFamily, AFailingQueryFailsTheCaseWithItsAdvice) {
  // The escaped quotes become part of the query, which makes it a quoted phrase. The word is not
  // in the text, so this check has to fail.
  const Value report = b::_run_surface_family(
      *runtime_, call(R"([{"name": "miss", "text": "Only apples here.", "queries": ["\"bananas\""]}])"));
  const Value& c = report["cases"][0];
  EXPECT_EQ(c["status"], "FAIL");
  EXPECT_EQ(c["metrics"]["direct_query_exactness"], false);
  // Flags keep the order of the checks. With the direct query failure in first place, decoding,
  // payload hash and verification must have passed, and the fault lies in the query alone.
  EXPECT_EQ(c["debug_flags"][0], "surface_direct_query_failed");
  EXPECT_EQ(report["improvement_loop"][0],
            "inspect surface query dispatch for miss; embedded MIRL/RC payloads must be directly searchable");
}

}  // namespace
