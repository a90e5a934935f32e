// The persistence family: records persisted by one runtime are found by a
// second runtime opened on the same database file, and a machine artifact,
// a prompt projection and a benchmark report written through the second
// runtime's store read back intact. Four fixed cases on a private temporary
// database that is removed when the family ends; the caller's store is
// never touched.
#include <filesystem>

#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/benchmarks/families/figures.hpp"
#include "vesk_runtime/dsl.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/runtime.hpp"

namespace vesk::benchmarks {

namespace fs = std::filesystem;
namespace lx = vesk::lossless;

namespace {

// The claim c1 holds the words that the reload search asks for, and c2 is there as a record the
// search should not be confused by. The id c1 is checked by name below, so the two must change
// together.
const char* const DSL_TEXT =
    "\n"
    "entity project \"VESK\" as p1\n"
    "claim c1:\n"
    "  subject p1\n"
    "  predicate translator_for\n"
    "  object natural_language\n"
    "claim c2:\n"
    "  subject p1\n"
    "  predicate projection_index\n"
    "  object tokenizer_projection\n";

// The temporary directory and the two runtimes on its database: both
// runtimes are closed and the directory removed however the family ends.
struct Scratch {
  fs::path dir;
  // Both start empty and are filled by the family as it goes, so the destructor may meet a null
  // pointer if an earlier step throws.
  std::shared_ptr<vesk::runtime::VeskRuntime> first, second;
  // The random part keeps parallel runs apart. The directory has to exist before the first runtime
  // opens its database file in it.
  Scratch() : dir(fs::temp_directory_path() / ("vesk-bench-persist-" + vesk::py::uuid4_hex().substr(0, 12))) {
    fs::create_directory(dir);
  }
  ~Scratch() {
    // Closes in reverse order of opening. Each close has its own try, so a failure in one does not
    // leave the other open.
    for (auto* rt : {&second, &first}) {
      try {
        if (*rt) (*rt)->close();
      } catch (...) {
      }
    }
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do. It runs after both closes, when the database files should no longer be in use.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A null action stands for no advice and gives an empty list. Callers pass the text only on
// failure, so the advice follows from the outcome they have already worked out.
Value persistence_case(const char* id, bool pass, Value metrics, Value trace, const char* action) {
  Value record = Value::object();
  record["case_id"] = id;
  record["status"] = pass ? "PASS" : "FAIL";
  record["metrics"] = std::move(metrics);
  record["trace"] = std::move(trace);
  record["debug_flags"] = Value::array();
  record["improvement_loop"] = action ? Value::array({action}) : Value::array();
  return _stamp_case_hash(record);
}

}  // namespace

// Each of the 12 lines ends in a newline, the last one included, and the round trip has to give
// that final newline back too.
std::string _persistence_lossless_text() {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "VESK preserves exact context while compressing token usage for lossless recovery.\n";
  return text;
}

// Fixed text, not the output of a search, so the projection case depends on storage alone.
std::string _persistence_projection_text() {
  return "VESK retrieved context\n[1] c1 [CLM] p1 translator_for natural_language";
}

// The smallest report the round trip needs: run_id is the key it is read back by, and the status
// in its summary is the value checked afterwards.
Value _persistence_sample_report() {
  Value report = Value::object();
  report["manifest"] = Value::object({{"run_id", "bench:persistence-sample"}, {"version", BENCHMARK_VERSION}});
  report["summary"] = Value::object({{"status", "PASS"}});
  report["families"] = Value::object();
  report["improvement_loop"] = Value::array();
  report["bundle_hash"] = "sample";
  return report;
}

// The cases run in sequence on one shared database and are not wrapped one by one: an exception in
// any of them leaves the function, with Scratch still cleaning up on the way out.
Value _run_persistence_family(vesk::runtime::VeskRuntime&, const FamilyCall& call) {
  Value cases = Value::array();
  {
    Scratch scratch;
    const std::string db = (scratch.dir / "persistence.db").string();
    scratch.first = _temporary_runtime(db);
    auto batch = vesk::dsl::compile_dsl(DSL_TEXT);
    scratch.first->persist_ir(batch);
    // Opened while the first runtime is still open, so the search can succeed only if persist_ir
    // has made the records visible in the file to another runtime.
    scratch.second = _temporary_runtime(db);
    auto& reopened = *scratch.second;

    vesk::runtime::VeskRuntime::SearchOptions search;
    search.budget = 3;
    const vesk::mirl::SearchResult found = reopened.search_ir("translator natural language", search);
    bool hit = false;
    for (const auto& c : found.candidates) hit = hit || c.record.id == "c1";
    cases.push_back(persistence_case(
        "persist_reload_search", hit,
        Value::object({{"candidate_count", found.candidates.size()}, {"expected_hit", hit}}), found.to_dict(),
        hit ? nullptr : "inspect persistence/load path if expected records do not survive reopen"));

    // The 0.3 savings target plays no part in the verdict; the case asks only whether the stored
    // row matches what was written.
    const lx::LosslessBenchmarkResult lossless =
        lx::benchmark_text_lossless(_persistence_lossless_text(), "auto", "auto", 0.3, 4, call.tokenizer);
    auto& store = *reopened.store();
    const std::string artifact_id =
        store.write_machine_artifact("benchmark.persistence", "machine_artifact_roundtrip", lossless.artifact.to_dict(true),
                                     lossless.roundtrip_match, Value::object({{"family", "persistence"}}));
    const Value row = store.read_machine_artifact(artifact_id);
    // The stored flag is judged by truthiness, so a 1 read back from a column counts like true. A
    // missing key counts as false.
    const bool roundtrip_ok = vesk::py::truthy(row.value("roundtrip_ok", Value(false)));
    // Compares the hash read back with the one computed before the write. A missing column gives
    // null, which cannot equal the hash text.
    const bool same_hash = row.value("sha256_raw", Value()) == Value(lossless.artifact.sha256);
    cases.push_back(persistence_case(
        "machine_artifact_roundtrip", roundtrip_ok && same_hash,
        Value::object({{"roundtrip_ok", row.value("roundtrip_ok", Value())},
                       {"token_savings_ratio", row.value("token_savings_ratio", Value())}}),
        row, roundtrip_ok ? nullptr : "inspect machine_artifacts schema and serialization if roundtrip metadata does not reload"));

    const std::string projection_id = store.write_projection("benchmark:persistence", "prompt", _persistence_projection_text(),
                                                             "char4_approx", nullptr, Value::object({{"family", "persistence"}}));
    // Read back by the source name rather than by the returned id, so this also tests that rows
    // can be found by source. The id is only reported.
    const Value rows = store.read_projections(std::string("benchmark:persistence"));
    bool prompt = false;
    for (const auto& r : rows) prompt = prompt || r.value("projection_kind", Value()) == "prompt";
    cases.push_back(persistence_case(
        "projection_index_roundtrip", prompt,
        Value::object({{"projection_count", rows.size()}, {"projection_id", projection_id}}), rows,
        prompt ? nullptr : "inspect projection index writes if benchmark projections are missing after reload"));

    store.write_benchmark_run(_persistence_sample_report());
    const Value loaded = store.read_benchmark_run("bench:persistence-sample");
    // Each step is checked before it is taken, so a run that was not found, or came back in
    // another shape, ends as a null status and a FAIL instead of an exception.
    const Value summary = loaded.is_object() && loaded.contains("summary") ? loaded["summary"] : Value::object();
    const Value status = summary.is_object() && summary.contains("status") ? summary["status"] : Value();
    const bool passed = status == "PASS";
    cases.push_back(persistence_case(
        "benchmark_run_roundtrip", passed,
        Value::object({{"loaded", loaded.is_object() && !loaded.empty()}, {"status", status}}), loaded,
        passed ? nullptr : "inspect benchmark_runs schema if stored benchmark reports do not reload"));
  }
  // Built after the block above has closed the runtimes and removed the directory; the case
  // records hold values of their own and need neither.
  Value summary = Value::object();
  summary["case_count"] = cases.size();
  summary["pass_rate"] = figures::pass_rate(cases);
  // The same figure as pass_rate under the family's own name, since each case here is a durability
  // check. Three passes out of four give 0.75 for both.
  summary["durability_rate"] = figures::pass_rate(cases);
  return _family_report("persistence", std::move(summary), cases);
}

}  // namespace vesk::benchmarks
