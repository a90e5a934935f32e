// The benchmark families the suite runner finds in its registry, and their
// case-level helpers. Each family runner takes the runtime under test and
// the options the runner routes to it, and returns its family report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/lossless/formats.hpp"

namespace vesk::storage {
class SQLiteStore;
}

namespace vesk::benchmarks {

// Registers every family built here under its name (replacing a runner of
// the same name). The host module does this once when it loads.
void register_builtin_families();

// ---- lossless -------------------------------------------------------------------

// The two built-in cases: the demo input file (target 0.75) and 32 lines of
// operator memory (target 0.3).
Value _default_lossless_cases();
// A case's text: the whole "source_file" (strict UTF-8) when it is present
// and not empty, else "text" as text, else the empty text.
std::string _resolve_lossless_text(const Value& config);
// The advice texts for one lossless result, each led by the case id.
Value _lossless_actions(const vesk::lossless::LosslessBenchmarkResult& result, const std::string& case_id);
Value _run_lossless_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call);

// ---- readable ---------------------------------------------------------------------

// The text read straight from a parsed readable document: CHUNK texts joined
// in ORDER, no separator. KeyError for an id no chunk carries or a missing key.
std::string _read_rc1_text_direct(const Value& parsed);
// The source's structural quote spans as {"text", "value", "start", "end"}.
Value _quote_span_records(const std::string& text);
// The document's QUOTE records in the same shape ("value" empty when absent).
Value _compressed_quote_records(const Value& parsed);
// The terms of a text, repeats kept, by the rule of the readable index.
std::vector<std::string> _benchmark_terms(const std::string& text);
// The expected answer of a query: a double-quoted query itself, else the
// first quote record whose text or value holds it, else the query.
std::string _expected_query_text(const std::string& query, const Value& source_quotes);
bool _hit_satisfies_expected(const Value& hit, const std::string& expected);
// One check per case query and per distinct source quote text not already
// asked, each against the document's top five hits.
Value _readable_query_checks(const std::string& machine_text, const Value& config, const Value& source_quotes);
Value _readable_flags(bool direct_text_match, bool rebuild_match, bool direct_quote_match, bool direct_query_exactness,
                      bool term_coverage);
Value _readable_actions(const std::string& case_id, bool direct_text_match, bool rebuild_match, bool direct_quote_match,
                        bool direct_query_exactness, bool term_coverage);
// The three built-in cases (318, 238 and 157 characters), fresh each call.
Value _default_readable_cases();
Value _run_readable_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call);

// ---- surface ---------------------------------------------------------------------

// The four built-in cases (rgb24, bw1, rgba32, rgba64), fresh each call.
Value _default_surface_cases();
// The case name as it names the surface file and the stored-copy folder.
// ValueError for a name holding a path separator or "..", which would place
// files outside the run's directory.
std::string _surface_case_file_name(const Value& config);
// The payload bytes and the payload format of a case: a readable document
// ("VESK-RC/1"), a compiled DSL batch text ("MIRL") or a literal payload.
std::pair<std::string, std::string> _surface_case_payload(const Value& config);
// One check per case query against the surface file: with source quotes
// (even none) a hit must carry the expected text; without, any hit counts.
Value _surface_query_checks(const std::string& surface_path, const Value& config,
                            const std::optional<Value>& source_quotes);
// Registers a verified copy of the surface in the library, deletes the
// surface, looks the copy up and queries it, then removes the copy, repairs
// it from the restored surface and queries it again.
Value _surface_stored_query_and_repair_checks(vesk::storage::SQLiteStore& surface_store, const Value& artifact,
                                              const std::string& surface_path, const std::string& source_sha256,
                                              const Value& config, const std::string& artifact_dir);
Value _surface_flags(bool surface_exact, bool payload_hash_match, bool verify_ok, bool direct_query_exactness,
                     bool stored_lookup, bool stored_query_exactness, bool repair_ok, bool repair_query_exactness);
Value _surface_actions(const std::string& case_name, bool surface_exact, bool payload_hash_match, bool verify_ok,
                       bool direct_query_exactness, bool stored_lookup, bool stored_query_exactness, bool repair_ok,
                       bool repair_query_exactness);
// The runtime's store receives one machine artifact per case with persist;
// nothing else of it is touched.
Value _run_surface_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call);

// ---- retrieval and embedding --------------------------------------------------------

// The flags and advice of one per-fixture result of the retrieval
// evaluation: a hybrid miss, hybrid recall below raw recall, context
// traceability below 0.66.
Value _retrieval_flags(const Value& fixture);
Value _retrieval_actions(const Value& fixture);
// The retrieval evaluation over the fixture file with the runtime's
// embedding model, one case per fixture; nothing is stored.
Value _run_retrieval_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call);
Value _embedding_actions(const std::optional<std::string>& top_record_id, const std::vector<std::string>& expected_ids,
                         double margin);
// Each fixture's indexable records ranked by cosine similarity to the query
// with the runtime's embedding model (the hash model when it has none).
Value _run_embedding_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call);

// ---- long context and agent tasks -------------------------------------------------

// The two built-in cases (the anchor early and late among 18 fillers).
Value _default_long_context_cases();
// The synthetic history of a case: the project entity, then the anchor and
// filler claim blocks.
std::string _build_long_context_dsl(const Value& config);
Value _long_context_flags(bool expected_hit, bool prompt_contains, bool summary_contains, std::int64_t prompt_tokens,
                          std::int64_t records_tokens);
Value _long_context_actions(bool expected_hit, bool prompt_contains, bool summary_contains, std::int64_t prompt_tokens,
                            std::int64_t records_tokens);
// Every case on a temporary database of its own, removed when the case
// ends; the runtime handed in is not used. With persist, the projections
// written there are reported by id with "projection_persisted" false.
Value _run_long_context_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call);
Value _default_agent_task_cases();
Value _agent_task_flags(bool expected_hit, bool prompt_contains, bool summary_contains, bool evidence_contains,
                        bool records_contain, std::int64_t prompt_tokens, std::int64_t records_tokens);
Value _agent_task_actions(bool expected_hit, bool prompt_contains, bool summary_contains, bool evidence_contains,
                          bool records_contain, std::int64_t prompt_tokens, std::int64_t records_tokens,
                          double prompt_lossless_savings);
// As the long-context family; with persist the machine artifact written to
// the temporary database is reported with "artifact_persisted" false.
Value _run_agent_task_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call);

// ---- persistence ------------------------------------------------------------------

// The fixed inputs: 12 lines of lossless text (984 characters), the prompt
// projection text (70 characters) and the sample report stored under
// "bench:persistence-sample".
std::string _persistence_lossless_text();
std::string _persistence_projection_text();
Value _persistence_sample_report();
// The runtime handed in is never read or written: the family works on two
// runtimes of its own over one temporary database.
Value _run_persistence_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call);

}  // namespace vesk::benchmarks
