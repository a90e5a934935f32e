// The surface family: each case's payload (a readable document, MIRL batch
// text or literal bytes) encoded into a PNG image surface, decoded, verified
// and queried in place; then a hash-verified copy is registered in a surface
// library, found again and queried after the original is deleted, removed,
// repaired from the original and queried once more. Everything lives in one
// private temporary directory with its own library store, removed when the
// family ends; the caller's store only receives machine artifacts on request.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/py/fixed_clock.hpp"
#include "vesk_runtime/benchmarks/families/figures.hpp"
#include "vesk_runtime/dsl.hpp"
#include "vesk_runtime/holographic/surface.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/surface_adapters.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;
namespace fs = std::filesystem;
namespace hs = vesk::holographic;
namespace lx = vesk::lossless;
namespace sa = vesk::surface_adapters;

namespace {

// The fallback applies only when the key is absent. A key that is present with an empty string
// keeps that empty string.
std::string text_or(const Value& config, const char* key, const std::string& fallback) {
  auto it = config.find(key);
  return it != config.end() ? py::py_str(*it) : fallback;
}

// An empty list counts as all ok, so a caller that skipped its queries has to test for that
// itself. An entry without "ok" is an error, not a failed check.
bool all_ok(const Value& checks) {
  return std::all_of(checks.begin(), checks.end(), [](const Value& c) { return py::truthy(_required(c, "ok")); });
}

// The truth of a member the stored-copy result must carry (KeyError otherwise).
bool truth_of(const Value& result, const char* key) { return py::truthy(_required(result, key)); }

// Uses the overload with an error code, so a path that cannot be examined is reported as absent
// instead of throwing in the middle of a case.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The run's private directory and its surface library: the store is closed
// before the directory goes, however the family ends.
struct SurfaceScratch {
  std::string root;
  std::unique_ptr<vesk::storage::SQLiteStore> library;
  SurfaceScratch() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-bench-surface-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and therefore needs a writable buffer.
    // Afterwards tmpl holds the real directory name, which is why root is assigned only after this
    // call.
    if (!::mkdtemp(tmpl.data())) py::raise_os_error(errno, tmpl);
    root = tmpl;
    try {
      library = std::make_unique<vesk::storage::SQLiteStore>(py::path_join(root, "surface-library.db"));
    } catch (...) {
      std::error_code ec;
      fs::remove_all(root, ec);
      throw;
    }
  }
  ~SurfaceScratch() {
    // An exception from close must not leave the destructor, since it would end the program. It is
    // dropped, and the directory is removed regardless.
    try {
      if (library) library->close();
    } catch (...) {
    }
    library.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A copy would share the same root, and whichever object was destroyed first would remove the
  // directory under the other.
  SurfaceScratch(const SurfaceScratch&) = delete;
  SurfaceScratch& operator=(const SurfaceScratch&) = delete;
};

// Writes the payload to an image file and judges it in place, then hands the same file to the
// stored-copy checks, which delete and rewrite it. The direct decode, verify and query steps
// therefore come first. Eight booleans result, and a case passes only if all of them hold.
Value surface_case(const Value& config, const FamilyCall& call, vesk::runtime::VeskRuntime& runtime,
                   SurfaceScratch& scratch) {
  const Value& name = _required(config, "name");
  // The name is checked before any path is built from it, so a rejected name creates no file.
  const std::string name_text = _surface_case_file_name(config);
  const auto [payload_bytes, payload_format] = _surface_case_payload(config);
  const std::string surface_path = py::path_join(scratch.root, name_text + ".vesk.png");
  const std::string mode = text_or(config, "mode", "rgb24");
  const std::string source_ref = text_or(config, "source_ref", "benchmark://surface/" + name_text);
  const hs::SurfaceArtifact artifact =
      hs::encode_surface(payload_bytes, surface_path, mode, payload_format, std::string_view(source_ref));
  const hs::SurfacePayload decoded = hs::decode_surface(surface_path);
  const hs::SurfaceVerification verification = hs::verify_surface(surface_path);
  const std::string payload_sha = py::sha256_hex(payload_bytes);
  // The decoded bytes are compared directly, and the hash reported by the decoder is compared
  // separately with one computed from the input. A wrong hash over correct bytes therefore shows
  // up as its own failure.
  const bool surface_exact = decoded.payload == payload_bytes;
  const bool hash_match = decoded.payload_sha256 == payload_sha;
  // Readable payloads are judged against the quotes in their source text. Other kinds pass an
  // empty array, not an absent value, so their hits must still satisfy the query text itself.
  const Value source_quotes = text_or(config, "payload_kind", "readable") == "readable"
                                  ? _quote_span_records(_resolve_lossless_text(config))
                                  : Value::array();
  const Value query_checks = _surface_query_checks(surface_path, config, source_quotes);
  const bool direct_query = all_ok(query_checks);
  // The copy goes into a folder named after the case, apart from the original image, so deleting
  // the original leaves the copy in place.
  const std::string artifact_dir = py::path_join(py::path_join(scratch.root, "stored-surfaces"), name_text);
  const Value stored = _surface_stored_query_and_repair_checks(*scratch.library, artifact.to_dict(), surface_path,
                                                               payload_sha, config, artifact_dir);
  const bool stored_lookup = truth_of(stored, "stored_lookup");
  const bool stored_query = truth_of(stored, "stored_query_exactness");
  const bool repair_ok = truth_of(stored, "repair_ok");
  const bool repair_query = truth_of(stored, "repair_query_exactness");

  std::optional<std::string> artifact_id;
  // Written to the runtime's own store, not to the scratch library, so this record is not removed
  // with the temporary directory.
  if (call.persist) {
    Value stored_artifact = Value::object();
    stored_artifact["surface"] = artifact.to_dict();
    stored_artifact["payload"] = decoded.to_dict(call.include_machine_text);
    artifact_id = runtime.store()->write_machine_artifact(
        "benchmark.surface", name_text, stored_artifact, surface_exact,
        Value::object({{"family", "surface"}, {"case", name}, {"format", "VESK-HS/1"}}));
  }
  const bool verify_ok = verification.ok;
  const bool pass = surface_exact && hash_match && verify_ok && direct_query && stored_lookup && stored_query &&
                    repair_ok && repair_query;

  Value metrics = Value::object();
  metrics["roundtrip_match"] = surface_exact;
  metrics["surface_exact"] = surface_exact;
  metrics["payload_hash_match"] = hash_match;
  metrics["direct_query_exactness"] = direct_query;
  metrics["stored_lookup"] = stored_lookup;
  metrics["stored_query_exactness"] = stored_query;
  metrics["repair_ok"] = repair_ok;
  metrics["repair_query_exactness"] = repair_query;
  metrics["payload_bytes"] = artifact.payload_bytes;
  metrics["surface_bytes"] = artifact.surface_bytes;
  metrics["capacity_bytes"] = artifact.capacity_bytes;
  metrics["capacity_used_ratio"] = py::py_round(artifact.capacity_used_ratio(), 6);

  Value trace = Value::object();
  trace["artifact"] = artifact.to_dict();
  trace["verification"] = verification.to_dict();
  trace["query_checks"] = query_checks;
  trace["stored_surface"] = stored;
  trace["payload"] = decoded.to_dict(call.include_machine_text);

  Value record = Value::object();
  record["case_id"] = name;
  record["status"] = pass ? "PASS" : "FAIL";
  record["metrics"] = std::move(metrics);
  record["trace"] = std::move(trace);
  // The eight booleans are passed by position here and in the _surface_actions call below. A
  // swapped pair would compile and blame the wrong step.
  record["debug_flags"] = _surface_flags(surface_exact, hash_match, verify_ok, direct_query, stored_lookup, stored_query,
                                         repair_ok, repair_query);
  record["improvement_loop"] = _surface_actions(name_text, surface_exact, hash_match, verify_ok, direct_query,
                                                stored_lookup, stored_query, repair_ok, repair_query);
  if (artifact_id) record["artifact_id"] = *artifact_id;
  return _stamp_case_hash(record);
}

// Each such case gets two queries: the quoted sentence with its quote marks, which is its own
// expected answer, and a looser phrase from the text around it.
Value readable_case_config(const char* name, const char* mode, const std::string& text, const std::string& quoted,
                           const char* query) {
  return Value::object({{"name", name},
                        {"payload_kind", "readable"},
                        {"mode", mode},
                        {"text", text},
                        {"queries", Value::array({quoted, query})}});
}

}  // namespace

// A bad name is refused and not rewritten, so two different names cannot be turned into the same
// file name. The test for ".." covers any position, so "a..b" is refused as well.
std::string _surface_case_file_name(const Value& config) {
  const std::string name = py::py_str(_required(config, "name"));
  // The name becomes a file and a folder name inside the run's directory.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    throw py::ValueError("Surface case name must not contain a path separator or '..': " + name);
  }
  return name;
}

// Returns the bytes to encode together with their format label. The kind defaults to "readable",
// so a config that has just a name and a text goes through the readable compressor.
std::pair<std::string, std::string> _surface_case_payload(const Value& config) {
  const std::string kind = text_or(config, "payload_kind", "readable");
  if (kind == "readable") {
    const std::string text = _resolve_lossless_text(config);
    const std::string default_ref = "benchmark://surface/" + py::py_str(_required(config, "name"));
    const lx::ReadableCompressionArtifact artifact =
        lx::compress_text_readable(text, text_or(config, "source_ref", default_ref),
                                   text_or(config, "granularity", "auto"), text_or(config, "tokenizer", "char4_approx"));
    return {artifact.machine_text, "VESK-RC/1"};
  }
  if (kind == "mirl") {
    const std::string dsl = py::py_str(_required(config, "dsl"));
    // This is a named local so that it still exists while the next statement compiles the batch. A
    // temporary would already be destroyed by then.
    const py::FixedUtcClock fixed_clock{std::string(BENCHMARK_RECORD_TIME)};  // the payload carries the stamps
    return {vesk::dsl::compile_dsl(dsl, vesk::mirl::DEFAULT_NAMESPACE, text_or(config, "scope", "project")).to_text(),
            "MIRL"};
  }
  auto payload = config.find("payload");
  // Any other kind is accepted as long as the config carries a payload, which is used literally.
  // The error below is reached only when there is none.
  if (payload != config.end()) return {py::py_str(*payload), text_or(config, "payload_format", "bytes")};
  throw py::ValueError("Unsupported surface fixture payload_kind: " + kind);
}

// Works in two strengths. With source_quotes given, even as an empty array, some hit must satisfy
// the expected text. Without them, any hit at all is enough, which is how the stored and repaired
// copies are queried.
Value _surface_query_checks(const std::string& surface_path, const Value& config, const std::optional<Value>& source_quotes) {
  Value checks = Value::array();
  auto listed = config.find("queries");
  // A config without a query list yields no checks, and all_ok treats that as success.
  if (listed == config.end() || !listed->is_array()) return checks;
  for (const auto& query : *listed) {
    const std::string q = py::py_str(query);
    Value result = hs::query_surface(surface_path, q, 5).to_dict();
    auto h = result.find("hits");
    // A result without a hits array is handled as having no hits, so the check fails instead of
    // throwing.
    const Value hits = h != result.end() && h->is_array() ? *h : Value::array();
    std::string expected = q;
    bool ok = !hits.empty();
    if (source_quotes) {
      expected = _expected_query_text(q, *source_quotes);
      ok = std::any_of(hits.begin(), hits.end(), [&](const Value& hit) { return _hit_satisfies_expected(hit, expected); });
    }
    Value check = Value::object();
    check["query"] = query;
    check["expected"] = expected;
    check["ok"] = ok;
    check["hit_count"] = hits.size();
    // Just the first hit is kept as a sample. When ok rests on a later hit, the one shown here is
    // not the one that matched.
    check["top_hit"] = hits.empty() ? Value(nullptr) : hits[0];
    checks.push_back(std::move(check));
  }
  return checks;
}

// Takes the image through one loss on each side. The copy is registered and the original deleted,
// and the copy is queried alone; then the original is restored, the copy deleted, rebuilt from the
// original and queried again. The order matters, because each query must run while the other
// file's role is settled.
Value _surface_stored_query_and_repair_checks(vesk::storage::SQLiteStore& surface_store, const Value& artifact,
                                              const std::string& surface_path, const std::string& source_sha256,
                                              const Value& config, const std::string& artifact_dir) {
  // The bytes stay in memory because the original is deleted further down and has to be written
  // back as the source for the repair.
  const std::string original = py::read_file_bytes(surface_path);
  const std::string original_sha = py::sha256_hex(original);
  const sa::SurfaceFileCopy copy = sa::SurfaceFileAdapter(artifact_dir).store_copy(surface_path, original_sha);

  Value payload = artifact;
  auto path = artifact.find("path");
  // The path is read from the untouched artifact, so the original location is preserved even
  // though payload's own "path" is pointed at the copy next.
  payload["original_path"] = path != artifact.end() ? *path : Value(nullptr);
  payload["path"] = copy.artifact_path;
  payload["surface_sha256"] = copy.surface_sha256;
  auto ref = payload.find("source_ref");
  const std::string source_ref = ref != payload.end() ? py::py_str(*ref) : std::string();
  const Value copy_record = copy.to_dict();
  const Value registered = surface_store.write_surface_artifact(
      payload, source_ref, source_sha256, "PASS", "not_imported",
      Value::object({{"stored_by", "surface benchmark"}, {"redundant_copy", copy_record}}));
  const std::string surface_id = py::py_str(_required(registered, "surface_id"));

  std::error_code ec;
  // With an error code, remove returns false and sets no error when the file is already gone. The
  // result is therefore confirmed by the existence test below.
  fs::remove(surface_path, ec);
  if (ec) py::raise_os_error(ec.value(), surface_path);
  const bool removed = !exists(surface_path);

  // The row is read back by id instead of reusing registered, so the lookup tests what the library
  // returns on a fresh read.
  const Value stored_row = surface_store.read_surface_artifact(surface_id);
  const std::string stored_path = py::py_str(_required(stored_row, "artifact_path"));
  const bool lookup = exists(stored_path) && py::py_str(_required(stored_row, "surface_sha256")) == copy.surface_sha256 &&
                      py::py_str(_required(stored_row, "surface_id")) == surface_id;
  // The copy is queried only once the row matches and the original is gone, so an answer cannot
  // come from the original file.
  const Value stored_checks =
      lookup && removed ? _surface_query_checks(stored_path, config, std::nullopt) : Value::array();
  // lookup and removed have to be repeated here: if either is false the check list is empty, and
  // all_ok alone would report success.
  const bool stored_query = lookup && removed && all_ok(stored_checks);

  // The original is restored before the copy is deleted. If this write throws, the stored copy is
  // still on disk, and the repair below has a file to work from only because this step came first.
  py::write_file_atomic(surface_path, original, 0600);
  // Deleting the copy creates the damage to be repaired. A copy that is already missing needs no
  // removal.
  if (exists(stored_path)) {
    fs::remove(stored_path, ec);
    if (ec) py::raise_os_error(ec.value(), stored_path);
  }
  // The repair receives the hash recorded when the copy was first stored, so the target is that
  // earlier content and not merely whatever the restored file contains.
  const sa::SurfaceFileRepair repair =
      sa::SurfaceFileAdapter(py::path_parent(stored_path)).repair_copy(stored_path, copy.surface_sha256, surface_path);
  const bool repaired = repair.status == "PASS";
  const Value repair_record = repair.to_dict();
  // After a successful repair the row keeps the query status it had. After a failed one it is
  // marked unavailable.
  const std::string query_status = repaired ? py::py_str(_required(stored_row, "query_status")) : std::string("unavailable");
  const Value repaired_row = surface_store.update_surface_artifact_state(
      surface_id, repair.artifact_path, std::string(repaired ? "PASS" : "FAIL"), query_status, std::nullopt,
      Value::object({{"last_benchmark_repair", repair_record}}));
  // The path comes from the updated row, so the final queries follow the library's record and not
  // the repair result directly.
  const std::string repaired_path = py::py_str(_required(repaired_row, "artifact_path"));
  const Value repair_checks =
      repaired && exists(repaired_path) ? _surface_query_checks(repaired_path, config, std::nullopt) : Value::array();
  const bool repair_query = repaired && all_ok(repair_checks);

  Value out = Value::object();
  out["surface_id"] = surface_id;
  out["stored_lookup"] = lookup;
  out["original_removed_before_stored_query"] = removed;
  out["stored_query_exactness"] = stored_query;
  out["repair_ok"] = repaired;
  out["repair_query_exactness"] = repair_query;
  out["stored_path"] = stored_path;
  out["stored_row"] = stored_row;
  out["redundant_copy"] = copy_record;
  out["stored_query_checks"] = stored_checks;
  out["repair"] = repair_record;
  out["repaired_row"] = repaired_row;
  out["repair_query_checks"] = repair_checks;
  return out;
}

Value _surface_flags(bool surface_exact, bool payload_hash_match, bool verify_ok, bool direct_query_exactness,
                     bool stored_lookup, bool stored_query_exactness, bool repair_ok, bool repair_query_exactness) {
  Value flags = Value::array();
  // The argument is true for success here, the opposite of the add helper in _surface_actions,
  // where true means failure.
  auto add = [&](bool ok, const char* flag) {
    if (!ok) flags.push_back(flag);
  };
  add(surface_exact, "surface_decode_mismatch");
  add(payload_hash_match, "payload_hash_mismatch");
  add(verify_ok, "surface_verify_failed");
  add(direct_query_exactness, "surface_direct_query_failed");
  add(stored_lookup, "surface_stored_lookup_failed");
  add(stored_query_exactness, "surface_stored_query_failed");
  add(repair_ok, "surface_repair_failed");
  add(repair_query_exactness, "surface_repair_query_failed");
  return flags;
}

// Eight checks lead to at most six actions, because the hash and verification checks share one and
// so do the two repair checks. A failed repair also makes the repair query false, which gives two
// flags but a single action.
Value _surface_actions(const std::string& case_name, bool surface_exact, bool payload_hash_match, bool verify_ok,
                       bool direct_query_exactness, bool stored_lookup, bool stored_query_exactness, bool repair_ok,
                       bool repair_query_exactness) {
  Value actions = Value::array();
  auto add = [&](bool failed, const char* head, const char* tail) {
    if (failed) actions.push_back(head + case_name + tail);
  };
  add(!surface_exact, "inspect VESK-HS/1 pixel packing for ", "; decoded payload must be byte-exact");
  add(!payload_hash_match || !verify_ok, "inspect VESK-HS/1 envelope/hash verification for ", "");
  add(!direct_query_exactness, "inspect surface query dispatch for ",
      "; embedded MIRL/RC payloads must be directly searchable");
  add(!stored_lookup, "inspect surface library metadata lookup for ",
      "; stored hs:<hash> IDs must resolve to verified PNG copies");
  add(!stored_query_exactness, "inspect stored surface query path for ",
      "; direct answers must survive deletion of the original output path");
  add(!repair_ok || !repair_query_exactness, "inspect surface repair path for ",
      "; repaired redundant copies must be hash-safe and directly queryable");
  return actions;
}

// Four cases cover four pixel modes: three readable notes in rgb24, rgba32 and rgba64, and one
// MIRL batch in bw1. Each lists its own queries.
Value _default_surface_cases() {
  const std::string q = "\"";
  // The claims refer to the entity by the alias p1 declared on the first line. The words queried
  // later are the predicates and objects of these claims.
  const std::string dsl =
      "\n"
      "entity project \"VESK\" as p1\n"
      "claim c1:\n"
      "  subject p1\n"
      "  predicate holographic_surface\n"
      "  object direct_read_memory\n"
      "claim c2:\n"
      "  subject p1\n"
      "  predicate stores\n"
      "  object machine_language_pixels\n";
  const std::string s1 = "Holographic Surface stores VESK-RC/1 as exact pixel bytes.";
  const std::string s3 = "RGBA32 stores four exact channel bytes per pixel.";
  const std::string s4 = "RGBA64 stores eight exact channel bytes per pixel.";
  // The second query, "without OCR SQLite import", leaves out the word "or" from the sentence, so
  // it is no substring of the text and depends on term matching.
  Value first = readable_case_config(
      "hs1_rc1_direct_query_rgb24", "rgb24",
      "Surface note: " + q + s1 + q + " Direct queries read the embedded machine language without OCR or SQLite import.",
      q + s1 + q, "without OCR SQLite import");
  Value third = readable_case_config(
      "hs1_rc1_direct_query_rgba32", "rgba32",
      "Surface density note: " + q + s3 + q +
          " VESK keeps RGB24 as the default and uses RGBA32 only when explicitly requested.",
      q + s3 + q, "explicitly requested");
  Value fourth = readable_case_config(
      "hs1_rc1_direct_query_rgba64", "rgba64",
      "Surface density note: " + q + s4 + q + " VESK uses RGBA64 only when 16-bit channel density is explicitly requested.",
      q + s4 + q, "16-bit channel density");
  // This case has no source quotes, so each query is its own expected answer and must be met by
  // the hits from the batch text.
  Value second = Value::object({{"name", "hs1_mirl_direct_search_bw1"},
                                {"payload_kind", "mirl"},
                                {"mode", "bw1"},
                                {"dsl", dsl},
                                {"queries", Value::array({"holographic_surface direct_read_memory", "machine_language_pixels"})}});
  // The order of this array, not the order of construction above, decides the order of the cases
  // in the report.
  return Value::array({first, second, third, fourth});
}

Value _run_surface_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call) {
  const Value configs = _load_fixture_cases(call.fixture_path, _default_surface_cases(), call.require_fixture);
  Value cases = Value::array();
  {
    // One scratch directory and library serve all the cases. The enclosing block ends its life
    // before the summary is built, so the report works from the recorded values and not from the
    // files.
    SurfaceScratch scratch;
    for (const auto& config : configs) {
      cases.push_back(_run_case(config.at("name").get<std::string>(),
                                [&] { return surface_case(config, call, runtime, scratch); }));
    }
  }
  Value summary = Value::object();
  summary["case_count"] = cases.size();
  summary["pass_rate"] = figures::pass_rate(cases);
  // These five summary names are the metric key plus "_rate", so stored_lookup becomes
  // stored_lookup_rate. The two repair figures follow separately because repair_ok is reported as
  // repair_success_rate.
  for (const char* key : {"surface_exact", "payload_hash_match", "direct_query_exactness", "stored_lookup",
                          "stored_query_exactness"}) {
    summary[std::string(key) + "_rate"] = figures::true_rate(cases, key);
  }
  summary["repair_success_rate"] = figures::true_rate(cases, "repair_ok");
  summary["repair_query_exactness_rate"] = figures::true_rate(cases, "repair_query_exactness");
  summary["avg_capacity_used_ratio"] = _average(figures::values(cases, "capacity_used_ratio"));
  return _family_report("surface", std::move(summary), cases);
}

}  // namespace vesk::benchmarks
