// The benchmark families the suite runner finds in its registry, and their
// case-level helpers. Each family runner takes the runtime under test and
// the options the runner routes to it, and returns its family report.
#pragma once

#include <string>
#include <vector>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/lossless/formats.hpp"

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
