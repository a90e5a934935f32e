// The readable family: each case's text compressed into a readable document,
// read back straight from its CHUNK and ORDER records and rebuilt by the
// decoder, its quote spans, index terms and answers to queries compared with
// the source; a case passes when all five checks hold.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/benchmarks/families/figures.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/runtime.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;
namespace lx = vesk::lossless;

namespace {

// A missing key and a value that is not an array both give an empty list, so callers can loop
// without checks. When the key is found, the reference points into parsed, which must outlive its
// use.
const Value& list_or_empty(const Value& parsed, const char* key) {
  auto it = parsed.find(key);
  return it != parsed.end() && it->is_array() ? *it : vesk::py::empty_array();
}

// The newline is added before a part once out holds something, so the result has no trailing
// newline. A leading empty part adds nothing: {"", "a"} gives "a".
std::string lines(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

Value strings(std::initializer_list<const char*> items) {
  Value out = Value::array();
  for (const char* s : items) out.push_back(s);
  return out;
}

// Duplicates collapse and the terms come out sorted. The std::includes calls on these sets depend
// on that sorting.
std::set<std::string> distinct_terms(const std::string& text) {
  const auto terms = _benchmark_terms(text);
  return {terms.begin(), terms.end()};
}

// Both sides are lowered before the search. An empty needle is found at position 0, so it matches
// whatever the haystack holds.
bool contains_ci(const std::string& haystack, const std::string& needle) {
  return py::lower(haystack).find(py::lower(needle)) != std::string::npos;
}

// The text equals the source and its hash the recorded source hash.
bool exact_text(const std::string& text, const std::string& source, const std::string& sha256, const std::string& text_sha) {
  // The text is not hashed here: text_sha must be the caller's hash of that same text. The second
  // comparison adds a check on the artifact's own recorded hash, which the text comparison alone
  // would not cover.
  return text == source && text_sha == sha256;
}

// Compresses the case's text once, then takes two routes back to it. The parsed document feeds the
// direct read, the quote records and the index terms, while the machine text itself goes to the
// decoder and the queries. The five results are kept as separate booleans so that the flags and
// actions can name which one failed.
Value readable_case(const Value& config, const FamilyCall& call, vesk::runtime::VeskRuntime& runtime) {
  const std::string text = _resolve_lossless_text(config);
  const std::string name_text = py::py_str(config.at("name"));
  auto ref = config.find("source_ref");
  const std::string source_ref = ref != config.end() ? py::py_str(*ref) : "benchmark://readable/" + name_text;
  auto gran = config.find("granularity");
  const std::string granularity = gran != config.end() ? py::py_str(*gran) : "auto";
  const lx::ReadableCompressionArtifact artifact =
      lx::compress_text_readable(text, source_ref, granularity, call.tokenizer);
  const Value parsed = lx::parse_readable_machine_text(artifact.machine_text);
  const std::string direct = _read_rc1_text_direct(parsed);
  const std::string rebuilt = lx::decompress_text_readable(artifact.machine_text);
  const std::string direct_sha = py::sha256_hex(direct);
  const std::string rebuilt_sha = py::sha256_hex(rebuilt);

  const Value source_quotes = _quote_span_records(text);
  const Value compressed_quotes = _compressed_quote_records(parsed);
  // This compares whole lists, so a missing, extra, reordered or shifted quote fails the check. It
  // works because both record builders emit the same four keys: text, value, start and end.
  const bool quote_match = source_quotes == compressed_quotes;

  const std::set<std::string> source_terms = distinct_terms(text);
  std::set<std::string> document_terms;
  auto index = parsed.find("index");
  // A document without an index, or with one of another shape, leaves document_terms empty instead
  // of throwing. Coverage then fails unless the source has no terms either.
  if (index != parsed.end() && index->is_object()) {
    auto terms = index->find("terms");
    if (terms != index->end() && terms->is_object()) {
      for (const auto& item : terms->items()) document_terms.insert(item.key());
    }
  }
  // The test runs one way: every source term must be in the index, but the index may hold more.
  // Source terms {lemon, rice} against index terms {lemon, rice, salt} pass, while the reverse
  // fails.
  const bool term_coverage = std::includes(document_terms.begin(), document_terms.end(), source_terms.begin(),
                                           source_terms.end());
  const Value query_checks = _readable_query_checks(artifact.machine_text, config, source_quotes);
  const bool direct_match = exact_text(direct, text, artifact.sha256, direct_sha);
  const bool rebuild_match = exact_text(rebuilt, text, artifact.sha256, rebuilt_sha);
  // With no checks at all, all_of yields true, so a case that has neither queries nor quotes is
  // not failed by this condition.
  const bool query_exact =
      std::all_of(query_checks.begin(), query_checks.end(), [](const Value& c) { return c["ok"] == true; });
  const bool equivalent = direct_match && rebuild_match && quote_match && term_coverage && query_exact;

  std::optional<std::string> artifact_id;
  // The artifact is written even when the case fails, with rebuild_match passed along as the
  // decoder's verdict. Without persist, artifact_id stays unset and the record has no such key.
  if (call.persist) {
    // The stored artifact always carries its machine text.
    artifact_id = runtime.store()->write_machine_artifact(
        "benchmark.readable", name_text, artifact.to_dict(true), rebuild_match,
        Value::object({{"family", "readable"}, {"case", config.at("name")}, {"format", "VESK-RC/1"}}));
  }

  auto want_direct = config.find("include_direct_text_trace");
  Value trace = Value::object();
  trace["source_sha256"] = artifact.sha256;
  trace["direct_read_sha256"] = direct_sha;
  trace["rebuilt_sha256"] = rebuilt_sha;
  // The key is present in either case. Its value is null unless the config asks for the text,
  // which keeps a long source out of the trace by default.
  trace["direct_read_text"] = want_direct != config.end() && py::truthy(*want_direct) ? Value(direct) : Value(nullptr);
  trace["source_quotes"] = source_quotes;
  trace["compressed_quotes"] = compressed_quotes;
  trace["source_terms"] = Value(std::vector<std::string>(source_terms.begin(), source_terms.end()));
  trace["compressed_terms"] = Value(std::vector<std::string>(document_terms.begin(), document_terms.end()));
  trace["query_checks"] = query_checks;
  // Here the caller decides whether the machine text is included, unlike the stored artifact
  // above, which is written with to_dict(true).
  trace["artifact"] = artifact.to_dict(call.include_machine_text);

  Value metrics = Value::object();
  // roundtrip_match is the decoder's result and direct_text_match the result of reading the
  // chunks. The family summary looks these metrics up by key, so a renamed key has to be changed
  // there too.
  metrics["roundtrip_match"] = rebuild_match;
  metrics["direct_text_match"] = direct_match;
  metrics["direct_quote_match"] = quote_match;
  metrics["direct_query_exactness"] = query_exact;
  metrics["term_coverage"] = term_coverage;
  metrics["info_equivalent"] = equivalent;
  metrics["quote_count"] = source_quotes.size();
  metrics["query_check_count"] = query_checks.size();
  metrics["token_savings_ratio"] = py::py_round(artifact.token_savings_ratio(), 6);
  metrics["intelligence_per_token_gain"] = py::py_round(artifact.intelligence_per_token_gain(), 6);
  metrics["machine_tokens"] = artifact.machine_tokens;
  metrics["original_tokens"] = artifact.original_tokens;

  Value record = Value::object();
  record["case_id"] = config.at("name");
  record["status"] = equivalent ? "PASS" : "FAIL";
  record["metrics"] = std::move(metrics);
  record["trace"] = std::move(trace);
  record["debug_flags"] = _readable_flags(direct_match, rebuild_match, quote_match, query_exact, term_coverage);
  record["improvement_loop"] =
      _readable_actions(name_text, direct_match, rebuild_match, quote_match, query_exact, term_coverage);
  if (artifact_id) record["artifact_id"] = *artifact_id;
  // The stamp comes after the optional artifact_id has been added, when the record has all its
  // fields.
  return _stamp_case_hash(record);
}

}  // namespace

// Rebuilds the text without the decoder: chunk texts are first indexed by id, then appended in the
// sequence the order list gives. An id may occur there more than once, so chunks c1="A" and c2="B"
// with the order c1, c2, c1 read back as "ABA".
std::string _read_rc1_text_direct(const Value& parsed) {
  std::unordered_map<std::string, std::string> by_id;
  for (const auto& chunk : list_or_empty(parsed, "chunks")) {
    if (!chunk.contains("id")) throw py::KeyError("id");
    if (!chunk.contains("text")) throw py::KeyError("text");
    // Ids are turned into strings here and in the order loop, so both lookups use the same key
    // form. If two chunks share an id, the later text replaces the earlier one.
    by_id[py::py_str(chunk["id"])] = py::py_str(chunk["text"]);
  }
  std::string out;
  for (const auto& item : list_or_empty(parsed, "order")) {
    if (!item.contains("id")) throw py::KeyError("id");
    const std::string id = py::py_str(item["id"]);
    auto it = by_id.find(id);
    // An order entry that names an unknown chunk stops the read. Skipping it would return a
    // shortened text with no sign of what was left out.
    if (it == by_id.end()) throw py::KeyError(id);
    // Nothing is put between chunks, so spaces and line breaks must already be part of the chunk
    // texts for the result to equal the source.
    out += it->second;
  }
  return out;
}

// Copies just the four keys that _compressed_quote_records also emits. A key added on one side
// alone would make the two lists unequal for any text with quotes.
Value _quote_span_records(const std::string& text) {
  Value out = Value::array();
  for (const auto& span : lx::structural_quote_spans(text)) {
    out.push_back(Value::object(
        {{"text", span.at("text")}, {"value", span.at("value")}, {"start", span.at("start")}, {"end", span.at("end")}}));
  }
  return out;
}

// Brings the document's quote entries into the shape of _quote_span_records. A missing text, start
// or end throws KeyError, whereas a missing value becomes an empty string and shows up as a
// mismatch in the comparison.
Value _compressed_quote_records(const Value& parsed) {
  Value out = Value::array();
  for (const auto& q : list_or_empty(parsed, "quotes")) {
    for (const char* key : {"text", "start", "end"}) {
      if (!q.contains(key)) throw py::KeyError(key);
    }
    auto value = q.find("value");
    out.push_back(Value::object({{"text", py::py_str(q["text"])},
                                 {"value", value != q.end() ? py::py_str(*value) : std::string()},
                                 {"start", lx::offset_value(q["start"])},
                                 {"end", lx::offset_value(q["end"])}}));
  }
  return out;
}

// The source text, the expected answers and the hits are all split by this one function, so their
// term sets can be compared with each other.
std::vector<std::string> _benchmark_terms(const std::string& text) { return lx::readable_terms(text); }

// Turns a query into the text a hit has to supply. A fully quoted query stands for itself.
// Otherwise the first quote containing it, ignoring case, becomes the expected text: "serve
// immediately" is widened to the whole quote "Serve immediately while warm." A query found in no
// quote is returned unchanged.
std::string _expected_query_text(const std::string& query, const Value& source_quotes) {
  // The empty test must come first, because front() and back() are undefined on an empty string.
  if (!query.empty() && query.front() == '"' && query.back() == '"') return query;
  const std::string q = py::lower(query);
  for (const auto& record : source_quotes) {
    if (!record.contains("text")) throw py::KeyError("text");
    const std::string text = py::py_str(record["text"]);
    if (py::lower(text).find(q) != std::string::npos) return text;
    // The value is needed only when the quote's text did not match, so a record without it throws
    // only at that point.
    if (!record.contains("value")) throw py::KeyError("value");
    if (py::lower(py::py_str(record["value"])).find(q) != std::string::npos) return text;
  }
  return query;
}

// Accepts a hit in three steps, from strict to loose: equal text, expected text contained in the
// hit ignoring case, and lastly all expected terms present in the hit in any order. For
// "original_tokens 128" against the row "| original_tokens | 128 |" the first two fail on the bar
// between the words, which leaves the decision to the terms.
bool _hit_satisfies_expected(const Value& hit, const std::string& expected) {
  auto t = hit.find("text");
  const std::string text = t != hit.end() ? py::py_str(*t) : std::string();
  if (expected == text || contains_ci(text, expected)) return true;
  const std::set<std::string> want = distinct_terms(expected);
  // An empty set is included in any other, so without this line an expected text that has no terms
  // would accept every hit.
  if (want.empty()) return false;
  const std::set<std::string> have = distinct_terms(text);
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

// Queries come from the config first, in their listed order, followed by the source quotes not yet
// in the list. Each quote in the source is thus asked for even if the config names no queries, and
// a quote repeated in the text is added once.
Value _readable_query_checks(const std::string& machine_text, const Value& config, const Value& source_quotes) {
  std::vector<std::string> queries;
  auto listed = config.find("queries");
  if (listed != config.end() && listed->is_array()) {
    for (const auto& q : *listed) queries.push_back(py::py_str(q));
  }
  for (const auto& record : source_quotes) {
    if (!record.contains("text")) throw py::KeyError("text");
    const std::string text = py::py_str(record["text"]);
    if (std::find(queries.begin(), queries.end(), text) == queries.end()) queries.push_back(text);
  }
  Value checks = Value::array();
  for (const auto& query : queries) {
    const Value hits = lx::query_readable_compressed(machine_text, query, 5).to_dict()["hits"];
    const std::string expected = _expected_query_text(query, source_quotes);
    // A fitting hit at any returned rank is enough. Since just the first three are stored below,
    // ok can be true although none of the recorded top_hits is the one that matched.
    const bool ok = std::any_of(hits.begin(), hits.end(), [&](const Value& h) { return _hit_satisfies_expected(h, expected); });
    Value top = Value::array();
    for (std::size_t i = 0; i < hits.size() && i < 3; ++i) top.push_back(hits[i]);
    checks.push_back(Value::object({{"query", query}, {"expected", expected}, {"ok", ok}, {"top_hits", top}}));
  }
  return checks;
}

// The five booleans are adjacent parameters of one type, so the compiler cannot notice two that
// are swapped. Their order is the same here, in _readable_actions and in the calls from
// readable_case.
Value _readable_flags(bool direct_text_match, bool rebuild_match, bool direct_quote_match, bool direct_query_exactness,
                      bool term_coverage) {
  Value flags = Value::array();
  if (!direct_text_match) flags.push_back("rc1_direct_text_mismatch");
  if (!rebuild_match) flags.push_back("rc1_rebuild_mismatch");
  if (!direct_quote_match) flags.push_back("rc1_quote_mismatch");
  if (!direct_query_exactness) flags.push_back("rc1_direct_query_miss");
  if (!term_coverage) flags.push_back("rc1_term_coverage_gap");
  return flags;
}

Value _readable_actions(const std::string& case_id, bool direct_text_match, bool rebuild_match, bool direct_quote_match,
                        bool direct_query_exactness, bool term_coverage) {
  Value actions = Value::array();
  // The tail starts with a colon and a space, so the case id and the advice form one sentence.
  // Each failed check adds its own entry, and a case with no failures yields an empty array.
  auto add = [&](bool ok, const char* tail) {
    if (!ok) actions.push_back(case_id + tail);
  };
  add(direct_text_match,
      ": inspect VESK-RC/1 CHUNK and ORDER records because direct compressed-language readback is not source-exact.");
  add(rebuild_match, ": inspect VESK-RC/1 ORDER and CHUNK records because exact rebuild diverged from source.");
  add(direct_quote_match, ": inspect QUOTE record extraction because source quote spans are not preserved 1:1.");
  add(direct_query_exactness,
      ": improve readable-query matching because compressed-language reads missed expected source facts.");
  add(term_coverage, ": inspect INDEX generation because source terms are not all represented in RC/1 postings.");
  return actions;
}

// These cases are handed to _load_fixture_cases as the built-in set, so they use the same keys as
// a fixture file: name, text, queries and the optional include_direct_text_trace.
Value _default_readable_cases() {
  // The query "Recipe Lemon Rice" leaves out the colon of the first line, so it is not a substring
  // of the text and has to be met through its terms.
  const std::string recipe =
      lines({"Recipe: Lemon Rice", "Yield: 2 servings", "Ingredients:", "- 1 cup cooked rice",
             "- 1 tablespoon lemon juice", "- 1 teaspoon olive oil", "- 1/4 teaspoon salt", "Steps:",
             "1. Warm the olive oil in a pan for 30 seconds.", "2. Stir in the cooked rice and salt.",
             "3. Turn off the heat and fold in the lemon juice.", "Note: \"Serve immediately while warm.\""});
  const std::string note =
      lines({"# Operator Note", "Decision: \"VESK-RC/1 is the working compressed document.\"", "Budget table:",
             "| item | value |", "| original_tokens | 128 |", "| rc1_tokens | 96 |",
             "Requirement: quote spans, table cells, numbers, and provenance stay directly queryable."});
  // The same quoted sentence appears twice at different offsets. The quote comparison therefore
  // needs two records, and a document that merged them would fail.
  const std::string rule =
      "Rule: \"Compressed VESK language is read directly.\" Exact source details remain in machine-language chunks. "
      "Rule: \"Compressed VESK language is read directly.\"";
  return Value::array({
      Value::object({{"name", "rc1_recipe_exact_direct_read"},
                     {"text", recipe},
                     {"queries", strings({"Recipe Lemon Rice", "1 tablespoon lemon juice", "1/4 teaspoon salt",
                                          "Warm the olive oil in a pan for 30 seconds",
                                          "\"Serve immediately while warm.\""})},
                     {"include_direct_text_trace", true}}),
      Value::object({{"name", "rc1_exact_quote_table_number"},
                     {"text", note},
                     {"queries", strings({"\"VESK-RC/1 is the working compressed document.\"", "original_tokens 128",
                                          "rc1_tokens 96"})}}),
      Value::object({{"name", "rc1_repeated_direct_read_contract"},
                     {"text", rule},
                     {"queries", strings({"\"Compressed VESK language is read directly.\"", "machine-language chunks"})}}),
  });
}

Value _run_readable_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call) {
  const Value configs = _load_fixture_cases(call.fixture_path, _default_readable_cases(), call.require_fixture);
  Value cases = Value::array();
  for (const auto& config : configs) {
    // The name is read before _run_case is entered, so an exception from a missing or non-string
    // name is raised outside that call. Errors in the case body arise inside it.
    cases.push_back(_run_case(config.at("name").get<std::string>(), [&] { return readable_case(config, call, runtime); }));
  }
  Value summary = Value::object();
  summary["case_count"] = cases.size();
  summary["pass_rate"] = figures::pass_rate(cases);
  // The summary names differ from the metric keys they are computed from: exactness_rate comes
  // from roundtrip_match, and direct_read_equivalence_rate from info_equivalent, the conjunction
  // of all five checks.
  summary["exactness_rate"] = figures::true_rate(cases, "roundtrip_match");
  summary["direct_text_exact_rate"] = figures::true_rate(cases, "direct_text_match");
  summary["direct_read_equivalence_rate"] = figures::true_rate(cases, "info_equivalent");
  summary["direct_query_exactness_rate"] = figures::true_rate(cases, "direct_query_exactness");
  summary["quote_match_rate"] = figures::true_rate(cases, "direct_quote_match");
  summary["avg_token_savings"] = _average(figures::values(cases, "token_savings_ratio"));
  summary["avg_gain"] = _average(figures::values(cases, "intelligence_per_token_gain"));
  return _family_report("readable", std::move(summary), cases);
}

}  // namespace vesk::benchmarks
