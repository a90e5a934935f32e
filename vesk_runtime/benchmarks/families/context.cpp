// The long-context and agent-task families: each case stores a small memory
// (a long synthetic history with one anchor claim, or an agent task's
// records) in a runtime of its own on a temporary database, retrieves with
// the retrieval orchestrator, renders the agent-facing views and tests that
// the expected records and snippets reach them, with token counts of the
// prompt against the records view (and, for agent tasks, a lossless round
// trip of the exact payload).
//
// The temporary database is removed when its case ends, so what a case
// writes with persist (projections, a machine artifact) goes with it: the
// case record carries the id it was given and says that it was not kept.
// The caller's runtime and store are never read or written.
#include <algorithm>
#include <filesystem>

#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/py/fixed_clock.hpp"
#include "vesk_runtime/benchmarks/families/figures.hpp"
#include "vesk_runtime/context_views.hpp"
#include "vesk_runtime/dsl.hpp"
#include "vesk_runtime/holographic/surface.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/retrieval_orchestrator/rag.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/sdk/reasoned_retrieval.hpp"
#include "vesk_runtime/tokenization.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;
namespace fs = std::filesystem;
namespace cv = vesk::context_views;
namespace ro = vesk::retrieval_orchestrator;

namespace {

// Lookup for keys a case cannot do without: a missing key ends the case with an error instead of
// falling back to a default, as int_or and strings_of do.
const Value& member(const Value& v, const char* key) { return _required(v, key); }

// The fallback covers an absent key only. A key that is present, even with null, goes through
// header_int and follows its rules.
std::int64_t int_or(const Value& config, const char* key, std::int64_t fallback) {
  auto it = config.find(key);
  return it == config.end() ? fallback : vesk::holographic::header_int(*it);
}

// An absent key gives an empty list, which all_in accepts, so a case may leave out its snippet
// lists and still pass those checks. Items that are not text are turned into text by py_str.
std::vector<std::string> strings_of(const Value& config, const char* key) {
  std::vector<std::string> out;
  auto it = config.find(key);
  if (it == config.end()) return out;
  for (const auto& item : *it) out.push_back(py::py_str(item));
  return out;
}

// The texts of a list the case must give (KeyError without it).
std::vector<std::string> required_strings(const Value& config, const char* key) {
  // Called for its check alone: strings_of would turn a missing key into an empty list, and the
  // case would then look like a plain miss.
  member(config, key);
  return strings_of(config, key);
}

// Plain substring search, case and spacing included. An empty snippet list counts as true.
bool all_in(const std::vector<std::string>& snippets, const std::string& text) {
  return std::all_of(snippets.begin(), snippets.end(),
                     [&](const std::string& s) { return text.find(s) != std::string::npos; });
}

// One shared id is enough. With either list empty the answer is false.
bool any_expected(const std::vector<std::string>& ids, const std::vector<std::string>& expected) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return std::find(expected.begin(), expected.end(), id) != expected.end(); });
}

// A runtime on a database of its own in the temporary directory: closed and
// its files removed however the case ends.
struct TemporaryCase {
  // Must stay declared before runtime: members are initialised in declaration order, and the
  // runtime is opened from this path.
  std::string db_path;
  std::shared_ptr<vesk::runtime::VeskRuntime> runtime;
  // The random hex part gives each instance its own file name, so cases do not meet in one
  // database.
  explicit TemporaryCase(const char* prefix)
      : db_path((fs::temp_directory_path() / (std::string(prefix) + py::uuid4_hex() + ".db")).string()),
        runtime(_temporary_runtime(db_path)) {}
  // The runtime is closed before its files are removed, so that nothing still holds them open.
  // Errors are swallowed because an exception leaving a destructor would end the program, possibly
  // while the case's own error is already on its way up.
  ~TemporaryCase() {
    try {
      runtime->close();
      _cleanup_temp_db(db_path);
    } catch (...) {
    }
  }
  // A copy would share the runtime and the path, and the first of the two to be destroyed would
  // close and delete the database under the other.
  TemporaryCase(const TemporaryCase&) = delete;
  TemporaryCase& operator=(const TemporaryCase&) = delete;
};

// What the retrieval of one case gave: the result and its views.
struct Retrieved {
  ro::RAGResult result;
  // Each call turns the result into a dictionary again and builds one view from it. The caller
  // gets a value of its own, so keep it in a variable when it is needed more than once.
  Value view(const char* name) const { return cv::build_context_payload(result.to_dict(), name); }
};

// Compiles the DSL, stores the batch in the given runtime and then runs the query there. The
// records have to be persisted before rag runs, because the case is meant to find them in that
// runtime's own store.
Retrieved retrieve(vesk::runtime::VeskRuntime& runtime, const std::string& dsl, const Value& config) {
  auto batch = vesk::dsl::compile_dsl(dsl, vesk::mirl::DEFAULT_NAMESPACE, "project");
  runtime.persist_ir(batch);
  const std::string query = py::py_str(member(config, "query"));
  const std::int64_t budget = int_or(config, "budget", 5);
  ro::RagPackOptions pack;
  // Two separate limits: budget (5 by default) goes to rag directly, while pack_budget (128 by
  // default) travels in the options.
  pack.pack_budget = int_or(config, "pack_budget", 128);
  const auto orchestrator = vesk::sdk::default_orchestrator(runtime, "vesk");
  return {ro::rag(*orchestrator, query, std::nullopt, budget, pack)};
}

// The trace both families open with: the query, the retrieved ids, the
// prompt and the summary text.
Value view_trace(const Value& config, const Retrieved& found, const std::string& prompt, const std::string& summary) {
  Value candidate_ids = Value::array();
  for (const auto& id : found.result.candidate_ids) candidate_ids.push_back(id);
  Value trace = Value::object();
  // The query is recorded as the case gave it, while retrieve searches with its py_str text; the
  // two differ only if a fixture gives something other than text.
  trace["query"] = member(config, "query");
  trace["candidate_ids"] = std::move(candidate_ids);
  trace["prompt"] = prompt;
  trace["summary"] = summary;
  return trace;
}

// Rounds to six decimals before the figure enters the case record. The family averages are built
// from these rounded values, since they are read back from the records.
double savings(std::int64_t records_tokens, std::int64_t prompt_tokens) {
  return py::py_round(_savings_ratio(static_cast<double>(records_tokens), static_cast<double>(prompt_tokens)), 6);
}

// Runs one case from storing to verdict: build the history, retrieve, render the views, count
// tokens, then judge. The verdict rests on the expected hit and the two snippet checks. Token
// counts shape only the savings figure, the flags and the advice, so a case whose prompt outgrows
// its records can still pass.
Value long_context_case(const Value& config, const FamilyCall& call) {
  const Value& name = member(config, "name");
  const std::string name_text = py::py_str(name);
  // Every record of the case lives on its temporary database: all of them
  // carry the benchmark's fixed stamp.
  const py::FixedUtcClock fixed_clock{std::string(BENCHMARK_RECORD_TIME)};
  // Declared after the clock and so destroyed before it: the fixed stamp is in force from the
  // creation of the database until it has been closed and removed.
  TemporaryCase temp("vesk-bench-long-");
  const Retrieved found = retrieve(*temp.runtime, _build_long_context_dsl(config), config);
  const std::string prompt = cv::render_context_pretty(found.view("prompt"));
  const std::string summary_text = cv::render_context_pretty(found.view("summary"));
  // The baseline for the savings figure is the output member of the records view alone, written as
  // indented JSON, without the rest of the view around it.
  const std::string records = py::indent2_json(found.view("records")["output"], true, true);
  // Prompt and records are counted with the same tokenizer, or their ratio would mean nothing. The
  // estimator name from this first count is the one reported for the case.
  const auto [prompt_tokens, estimator] = vesk::tokenization::count_prompt_tokens(prompt, call.tokenizer);
  const std::int64_t records_tokens = vesk::tokenization::count_prompt_tokens(records, call.tokenizer).first;
  // The expected ids are needed (and required) only when something was found.
  const bool hit = !found.result.candidate_ids.empty() &&
                   any_expected(found.result.candidate_ids, required_strings(config, "expected_ids"));
  // Both snippet checks run on the rendered text rather than on the view's data, so they also
  // catch a fact that the renderer drops.
  const bool prompt_ok = all_in(strings_of(config, "required_prompt_snippets"), prompt);
  const bool summary_ok = all_in(strings_of(config, "required_summary_snippets"), summary_text);

  // Stays empty unless persist is set, and the record then has no projection keys at all.
  std::optional<std::string> projection_id;
  if (call.persist) {
    auto& store = *temp.runtime->store();
    const Value metadata = Value::object({{"family", "long_context"}, {"case", name}});
    store.write_projection("benchmark:" + name_text, "prompt", prompt, estimator, nullptr, metadata);
    // Both texts are written under the same source name and told apart by their kind. Only the id
    // of this second write, the records projection, reaches the case record.
    projection_id = store.write_projection("benchmark:" + name_text, "records", records, estimator, nullptr, metadata);
  }

  // The family summary reads expected_hit, prompt_contains and prompt_token_savings_vs_records
  // back by these exact names. A key renamed here alone would make its rate fall to zero or its
  // average lose its values, without an error.
  Value metrics = Value::object();
  metrics["expected_hit"] = hit;
  metrics["prompt_contains"] = prompt_ok;
  metrics["summary_contains"] = summary_ok;
  metrics["prompt_tokens"] = prompt_tokens;
  metrics["records_tokens"] = records_tokens;
  metrics["prompt_token_savings_vs_records"] = savings(records_tokens, prompt_tokens);
  metrics["token_estimator"] = estimator;
  Value trace = view_trace(config, found, prompt, summary_text);

  Value record = Value::object();
  record["case_id"] = name;
  record["status"] = hit && prompt_ok && summary_ok ? "PASS" : "FAIL";
  record["metrics"] = std::move(metrics);
  record["trace"] = std::move(trace);
  record["debug_flags"] = _long_context_flags(hit, prompt_ok, summary_ok, prompt_tokens, records_tokens);
  record["improvement_loop"] = _long_context_actions(hit, prompt_ok, summary_ok, prompt_tokens, records_tokens);
  if (projection_id) {
    record["projection_id"] = *projection_id;
    record["projection_persisted"] = false;  // it went with the temporary database
  }
  // Stamped after the last key is set, because a hash can cover only what the record holds by
  // then. Add new keys above this line.
  return _stamp_case_hash(record);
}

// Follows the same path as long_context_case but takes its records from the case's own DSL and
// asks for more: the evidence rows must cite an expected record, the records view must name all
// expected ids, and the payload must survive a lossless round trip.
Value agent_task_case(const Value& config, const FamilyCall& call) {
  const Value& name = member(config, "name");
  const std::string name_text = py::py_str(name);
  // Every record of the case lives on its temporary database: all of them
  // carry the benchmark's fixed stamp.
  const py::FixedUtcClock fixed_clock{std::string(BENCHMARK_RECORD_TIME)};
  TemporaryCase temp("vesk-bench-agent-");
  const Retrieved found = retrieve(*temp.runtime, py::py_str(member(config, "dsl")), config);
  const std::string prompt = cv::render_context_pretty(found.view("prompt"));
  // Kept by value because the view is a temporary: a reference into it would dangle once this
  // statement ends. The same copy later goes into the trace.
  const Value evidence = found.view("evidence")["output"];
  const std::string summary_text = cv::render_context_pretty(found.view("summary"));
  const std::string records = cv::render_context_pretty(found.view("records"));
  // A records view rendered as an empty list would give the round trip nothing worth testing, so
  // the prompt text takes its place.
  const std::string payload = records == "[]" ? prompt : records;
  // The 0.1 is the savings target handed to the benchmark. Missing it does not fail the case,
  // since the status below looks only at roundtrip_match; the same limit returns as advice in
  // _agent_task_actions.
  const vesk::lossless::LosslessBenchmarkResult lossless =
      vesk::lossless::benchmark_text_lossless(payload, "auto", "auto", 0.1, 4, call.tokenizer);
  const auto [prompt_tokens, estimator] = vesk::tokenization::count_prompt_tokens(prompt, call.tokenizer);
  const std::int64_t records_tokens = vesk::tokenization::count_prompt_tokens(records, call.tokenizer).first;

  // Read whether or not anything was retrieved, unlike in long_context_case, so a case without
  // expected_ids stops with an error here even when the search came back empty.
  const std::vector<std::string> expected = required_strings(config, "expected_ids");
  const bool hit = any_expected(found.result.candidate_ids, expected);
  const bool prompt_ok = all_in(strings_of(config, "required_prompt_snippets"), prompt);
  const bool summary_ok = all_in(strings_of(config, "required_summary_snippets"), summary_text);
  bool evidence_ok = false;
  for (const auto& row : evidence) {
    // A row that is not an object yields its own end(), so the test below skips it without a
    // lookup. Rows with no record_id, or with one that is not text, are skipped in the same way.
    auto id = row.is_object() ? row.find("record_id") : row.end();
    if (id != row.end() && id->is_string() &&
        std::find(expected.begin(), expected.end(), id->get<std::string>()) != expected.end()) {
      evidence_ok = true;
      break;
    }
  }
  // Stricter than hit: all expected ids must appear in the records text, where hit needs one. With
  // c1 and c2 expected and only c1 retrieved and rendered, hit is true and this is false.
  const bool records_ok = all_in(expected, records);
  // Kept unrounded for the advice, while the metric is rounded. A ratio of 0.0999999 is reported
  // as 0.1 and still counts as below the 0.1 limit.
  const double lossless_savings = lossless.artifact.token_savings_ratio();

  std::optional<std::string> artifact_id;
  if (call.persist) {
    // The stored artifact is written with its machine text, whereas the trace below carries the
    // same result without it.
    artifact_id = temp.runtime->store()->write_machine_artifact(
        "benchmark.agent_task", name_text, lossless.artifact.to_dict(true), lossless.roundtrip_match,
        Value::object({{"family", "agent_tasks"}, {"case", name}, {"projection", "exact_payload"}}));
  }

  Value metrics = Value::object();
  metrics["expected_hit"] = hit;
  metrics["prompt_contains"] = prompt_ok;
  metrics["summary_contains"] = summary_ok;
  metrics["evidence_contains"] = evidence_ok;
  metrics["records_contain"] = records_ok;
  metrics["prompt_tokens"] = prompt_tokens;
  metrics["records_tokens"] = records_tokens;
  metrics["prompt_token_savings_vs_records"] = savings(records_tokens, prompt_tokens);
  metrics["exact_payload_lossless_savings"] = py::py_round(lossless_savings, 6);
  metrics["exact_payload_roundtrip_match"] = lossless.roundtrip_match;
  metrics["token_estimator"] = estimator;
  Value trace = view_trace(config, found, prompt, summary_text);
  trace["evidence"] = evidence;
  trace["exact_payload_compression"] = lossless.to_dict(false, false);

  Value record = Value::object();
  record["case_id"] = name;
  // All six checks must hold. The conjunction binds tighter than the conditional operator, so the
  // whole chain selects between the two words.
  record["status"] = hit && prompt_ok && summary_ok && evidence_ok && records_ok && lossless.roundtrip_match ? "PASS" : "FAIL";
  record["metrics"] = std::move(metrics);
  record["trace"] = std::move(trace);
  record["debug_flags"] =
      _agent_task_flags(hit, prompt_ok, summary_ok, evidence_ok, records_ok, prompt_tokens, records_tokens);
  record["improvement_loop"] = _agent_task_actions(hit, prompt_ok, summary_ok, evidence_ok, records_ok, prompt_tokens,
                                                   records_tokens, lossless_savings);
  if (artifact_id) {
    record["artifact_id"] = *artifact_id;
    record["artifact_persisted"] = false;  // it went with the temporary database
  }
  return _stamp_case_hash(record);
}

// The cases of a fixture (or the built-in ones), each run by `run`.
Value run_cases(const FamilyCall& call, const Value& builtin, const std::function<Value(const Value&)>& run) {
  const Value configs = _load_fixture_cases(call.fixture_path, builtin, call.require_fixture);
  Value cases = Value::array();
  for (const auto& config : configs) {
    // The name is read before _run_case takes over. A config without a text name therefore raises
    // out of this loop and ends the family, while an error inside run concerns that one case.
    cases.push_back(_run_case(config.at("name").get<std::string>(), [&] { return run(config); }));
  }
  return cases;
}

}  // namespace

// ---- long context -------------------------------------------------------------

Value _default_long_context_cases() {
  // Both snippet lists hold the target's predicate and object, so a built-in case passes only if
  // the anchor's wording survives in the prompt and in the summary. A retrieved id alone is not
  // enough.
  auto make = [](const char* name, const char* query, const char* id, const char* predicate, const char* object,
                 const char* position) {
    return Value::object({{"name", name},
                          {"query", query},
                          {"expected_ids", Value::array({id})},
                          {"required_prompt_snippets", Value::array({predicate, object})},
                          {"required_summary_snippets", Value::array({predicate, object})},
                          {"filler_count", 18},
                          {"target_position", position},
                          {"target", Value::object({{"id", id}, {"predicate", predicate}, {"object", object}})}});
  };
  // The two cases place the anchor at opposite ends of 18 fillers, so a retrieval that favours the
  // start or the end of a history shows up as one pass and one failure.
  return Value::array({make("translator_anchor_early", "predicate:translator_for object:natural_language",
                            "anchor_early", "translator_for", "natural_language", "early"),
                       make("projection_anchor_late", "predicate:projection_index object:tokenizer_projection",
                            "anchor_late", "projection_index", "tokenizer_projection", "late")});
}

// Assembles the history as text for the DSL compiler. With a filler_count of 2 and an early target
// the order is entity, anchor, filler_1, filler_2; with a late one it is entity, filler_1,
// filler_2, anchor. The entity comes first in both, as the claims name p1 as their subject.
std::string _build_long_context_dsl(const Value& config) {
  const Value& target = member(config, "target");
  const std::string id = py::py_str(member(target, "id"));
  const std::string predicate = py::py_str(member(target, "predicate"));
  const std::string object = py::py_str(member(target, "object"));
  // Zero or a negative count skips the loop and leaves the entity and the anchor alone.
  const std::int64_t filler_count = int_or(config, "filler_count", 12);
  auto position = config.find("target_position");
  // Only the exact text "early" moves the anchor forward. An absent key or another value puts it
  // last.
  const bool early = position != config.end() && *position == "early";
  auto block = [](const std::string& claim, const std::string& p, const std::string& o) {
    return "claim " + claim + ":\n  subject p1\n  predicate " + p + "\n  object " + o + "\n";
  };
  std::vector<std::string> items = {"entity project \"VESK\" as p1"};
  const std::string anchor = block(id, predicate, object);
  if (early) items.push_back(anchor);
  // The number goes into the claim id, the predicate and the object, so no two fillers are alike.
  // They share the subject p1 with the anchor, which leaves predicate and object to tell the
  // anchor apart.
  for (std::int64_t n = 1; n <= filler_count; ++n) {
    const std::string k = std::to_string(n);
    items.push_back(block("filler_" + k, "memory_note_" + k, "filler_context_" + k));
  }
  if (!early) items.push_back(anchor);
  std::string out;
  // The parentheses matter: without them the text of the item would belong to the empty-string
  // branch alone, and later items would add nothing but a newline. Blocks already end in a
  // newline, so this one leaves a blank line between claims.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "\n" : "") + items[i];
  return out;
}

// Flags come in a fixed order, one per failed check. Bloat needs a strictly larger prompt: 120
// tokens against 120 raise nothing, 121 against 120 do.
Value _long_context_flags(bool expected_hit, bool prompt_contains, bool summary_contains, std::int64_t prompt_tokens,
                          std::int64_t records_tokens) {
  Value flags = Value::array();
  if (!expected_hit) flags.push_back("anchor_miss");
  if (!prompt_contains) flags.push_back("prompt_missing_signal");
  if (!summary_contains) flags.push_back("summary_missing_signal");
  if (prompt_tokens > records_tokens) flags.push_back("prompt_bloat");
  return flags;
}

// Prompt and summary failures share one piece of advice, so a case that fails everything has four
// flags but three actions.
Value _long_context_actions(bool expected_hit, bool prompt_contains, bool summary_contains, std::int64_t prompt_tokens,
                            std::int64_t records_tokens) {
  Value actions = Value::array();
  if (!expected_hit) {
    actions.push_back(
        "Long-context retrieval missed an anchor; improve segmentation, lexical gating, or retrieval planning for large "
        "histories.");
  }
  if (!prompt_contains || !summary_contains) {
    actions.push_back(
        "Long-context views dropped required evidence; tighten prompt/summary renderers so critical facts survive "
        "compression.");
  }
  if (prompt_tokens > records_tokens) {
    actions.push_back(
        "Prompt-ready context is larger than the exact records payload; tune projection rules to reduce prompt bloat.");
  }
  return actions;
}

// A case that stopped with an error still counts in case_count and lowers the rates, yet adds
// nothing to the average. With four cases, one of them stopped, and three hits, the hit rate is
// 0.75 and the average covers three values.
Value _run_long_context_family(vesk::runtime::VeskRuntime&, const FamilyCall& call) {
  const Value cases =
      run_cases(call, _default_long_context_cases(), [&](const Value& config) { return long_context_case(config, call); });
  Value summary = Value::object();
  summary["case_count"] = cases.size();
  summary["pass_rate"] = figures::pass_rate(cases);
  summary["hit_rate"] = figures::true_rate(cases, "expected_hit");
  summary["prompt_contains_rate"] = figures::true_rate(cases, "prompt_contains");
  summary["avg_prompt_token_savings_vs_records"] = _average(figures::values(cases, "prompt_token_savings_vs_records"));
  return _family_report("long_context", std::move(summary), cases);
}

// ---- agent tasks --------------------------------------------------------------

Value _default_agent_task_cases() {
  // Numbers the three pairs c1 to c3 in argument order, all on the project p1. The expected id of
  // a case depends on this position.
  auto dsl = [](const char* p1, const char* o1, const char* p2, const char* o2, const char* p3, const char* o3) {
    std::string out = "\nentity project \"VESK\" as p1\n";
    const char* pairs[3][2] = {{p1, o1}, {p2, o2}, {p3, o3}};
    for (int i = 0; i < 3; ++i) {
      out += "claim c" + std::to_string(i + 1) + ":\n  subject p1\n  predicate " + pairs[i][0] + "\n  object " +
             pairs[i][1] + "\n";
    }
    return out;
  };
  auto make = [](const char* name, const char* query, const char* id, const char* predicate, const char* object,
                 const std::string& text) {
    return Value::object({{"name", name},
                          {"query", query},
                          {"expected_ids", Value::array({id})},
                          {"required_prompt_snippets", Value::array({predicate, object})},
                          {"required_summary_snippets", Value::array({predicate, object})},
                          {"dsl", text}});
  };
  // The id given to make must match the place of the target pair in dsl: the first case has it in
  // first place and expects c1, the second has it in second place and expects c2. Reordering the
  // pairs means changing the id too.
  return Value::array(
      {make("translator_context_task", "predicate:translator_for object:natural_language", "c1", "translator_for",
            "natural_language",
            dsl("translator_for", "natural_language", "memory_runtime", "durable_context", "exact_rebuild",
                "source_state")),
       make("projection_context_task", "predicate:projection_index object:tokenizer_projection", "c2",
            "projection_index", "tokenizer_projection",
            dsl("persistent_memory", "sqlite_truth", "projection_index", "tokenizer_projection", "benchmark_engine",
                "glassbox_traces"))});
}

Value _agent_task_flags(bool expected_hit, bool prompt_contains, bool summary_contains, bool evidence_contains,
                        bool records_contain, std::int64_t prompt_tokens, std::int64_t records_tokens) {
  Value flags = Value::array();
  if (!expected_hit) flags.push_back("task_retrieval_miss");
  if (!prompt_contains) flags.push_back("task_prompt_missing_signal");
  if (!summary_contains) flags.push_back("task_summary_missing_signal");
  if (!evidence_contains) flags.push_back("task_evidence_missing_citation");
  if (!records_contain) flags.push_back("task_records_missing_exact_payload");
  if (prompt_tokens > records_tokens) flags.push_back("task_prompt_bloat");
  return flags;
}

// The last argument is, despite its name, the saving on the exact payload, which is the records
// view unless that was empty. The caller passes it unrounded.
Value _agent_task_actions(bool expected_hit, bool prompt_contains, bool summary_contains, bool evidence_contains,
                          bool records_contain, std::int64_t prompt_tokens, std::int64_t records_tokens,
                          double prompt_lossless_savings) {
  Value actions = Value::array();
  if (!expected_hit) {
    actions.push_back("Agent task retrieval missed the expected record; improve retrieval plan selection for operator tasks.");
  }
  // Four view failures lead to a single piece of advice; the flags tell which view it was.
  if (!prompt_contains || !summary_contains || !evidence_contains || !records_contain) {
    actions.push_back(
        "One or more agent-facing views dropped required signal; align context renderers before using them as the "
        "default agent surface.");
  }
  if (prompt_tokens > records_tokens) {
    actions.push_back(
        "Prompt view is more expensive than records view; tighten prompt projection and benchmark token savings again.");
  }
  // No flag goes with this advice, and it does not depend on the verdict: a passing case can carry
  // it. Exactly 0.1 is enough to avoid it.
  if (prompt_lossless_savings < 0.1) {
    actions.push_back(
        "Prompt compression headroom is weak; add reversible projection rules before claiming machine-efficiency gains "
        "for agent contexts.");
  }
  return actions;
}

Value _run_agent_task_family(vesk::runtime::VeskRuntime&, const FamilyCall& call) {
  const Value cases =
      run_cases(call, _default_agent_task_cases(), [&](const Value& config) { return agent_task_case(config, call); });
  Value summary = Value::object();
  summary["case_count"] = cases.size();
  summary["pass_rate"] = figures::pass_rate(cases);
  // Counts cases with an expected hit, not cases that passed. It can be higher than pass_rate when
  // retrieval works but a view or the round trip fails.
  summary["task_success_rate"] = figures::true_rate(cases, "expected_hit");
  summary["avg_prompt_token_savings_vs_records"] = _average(figures::values(cases, "prompt_token_savings_vs_records"));
  summary["avg_exact_payload_lossless_savings"] = _average(figures::values(cases, "exact_payload_lossless_savings"));
  return _family_report("agent_tasks", std::move(summary), cases);
}

}  // namespace vesk::benchmarks
