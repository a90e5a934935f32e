// Plain-text renderings of reports, verifications, gate results and run
// diffs, with the family key-metric signals. Values show in the host's
// display forms (text bare, None, True, 1.0, 1e-05, {'k': 'v'}).
#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;

namespace {

using py::empty_array;
using py::empty_object;
using py::null_value;

// A missing key gives the fallback, but a key that is present with a null value gives that null.
// The result may refer to the fallback itself, so a temporary such as Value(0.0) is good only
// within the full expression of the call; results kept in a named reference use the shared empty
// values instead.
const Value& get(const Value& map, const char* key, const Value& fallback = null_value()) {
  if (!map.is_object()) throw py::TypeError(std::string("'") + py::type_name(map) + "' object has no attribute 'get'");
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

// Strict counterpart of get, for members a row cannot be shown without: a missing key is a
// KeyError here, not a None in the text.
const Value& at(const Value& map, const char* key) {
  if (!map.is_object()) throw py::TypeError(std::string("'") + py::type_name(map) + "' object is not subscriptable");
  auto it = map.find(key);
  if (it == map.end()) throw py::KeyError(key);
  return *it;
}

// float(v) as the host converts a summary value.
double as_float(const Value& v) {
  // Booleans count as numbers, so True gives 1.0. Text goes through the host's float parsing, and
  // null ends in the TypeError below.
  if (auto n = _numeric_metric(v)) return *n;
  if (v.is_string()) return py::parse_float(v.get_ref<const std::string&>());
  throw py::TypeError(std::string("float() argument must be a string or a real number, not '") + py::type_name(v) + "'");
}

// Takes a ratio, not a percentage: 0.875 becomes 87.5 and shows as "87.5%".
std::string percent(const Value& v) { return py::format_fixed(as_float(v) * 100.0, 1) + "%"; }

// A missing metric shows as "0.0%". One that is present but null raises TypeError, because the
// fallback covers only absence.
std::string percent_of(const Value& map, const char* key) { return percent(get(map, key, Value(0.0))); }

// Line breaks go between lines only, so the text has no final break; an empty entry becomes a
// blank line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Stricter than as_float: booleans and numeric text are refused, with the error text the host
// gives for a bad format code.
std::string signed_g(const Value& v) {
  if (v.is_boolean() || !v.is_number()) {
    throw py::ValueError(std::string("Unknown format code 'g' for object of type '") + py::type_name(v) + "'");
  }
  return py::format_g(v.get<double>(), true);
}

}  // namespace

std::string plain_form(const Value& v) { return py::py_str(v); }
std::string quoted_form(const Value& v) { return py::py_repr(v); }

// Picks the one or two headline metrics of a family by its name; an unlisted name gives "n/a" and
// its summary is not read.
std::string _render_key_metrics(const std::string& family_name, const Value& summary) {
  if (family_name == "lossless") return "avg_savings=" + percent_of(summary, "avg_token_savings");
  if (family_name == "readable") {
    // The first metric is formatted in its own statement because C++ leaves the operand order of +
    // open; this way a bad first value is the error reported, whatever the second holds.
    const std::string a = percent_of(summary, "direct_text_exact_rate");
    return "direct_text=" + a + " direct_read=" + percent_of(summary, "direct_read_equivalence_rate");
  }
  if (family_name == "surface") {
    const std::string a = percent_of(summary, "surface_exact_rate");
    return "surface_exact=" + a + " hash=" + percent_of(summary, "payload_hash_match_rate");
  }
  if (family_name == "retrieval") {
    const std::string a = percent_of(summary, "hybrid_recall_at_k");
    const std::string b = percent_of(summary, "machine_hybrid_recall_at_k");
    return "hybrid_recall=" + a + " machine_hybrid_recall=" + b;
  }
  // A margin is not a ratio, so it shows as a plain number with three decimals: 0.25 gives
  // "0.250".
  if (family_name == "embedding") return "avg_margin=" + py::format_fixed(as_float(get(summary, "avg_margin", Value(0.0))), 3);
  if (family_name == "long_context") return "prompt_savings=" + percent_of(summary, "avg_prompt_token_savings_vs_records");
  if (family_name == "persistence") return "durability=" + percent_of(summary, "durability_rate");
  if (family_name == "agent_tasks") return "task_success=" + percent_of(summary, "task_success_rate");
  return "n/a";
}

// Compares the display form, so a delta of any type is accepted; a missing one arrives as null,
// reads "None" and gets gray like every unlisted word.
std::string _status_marker(const Value& status_delta) {
  const std::string word = plain_form(status_delta);
  if (word == "improved") return "[green]";
  if (word == "regressed") return "[red]";
  if (word == "changed") return "[yellow]";
  return "[gray]";
}

// Reads the report leniently: absent sections count as empty and absent plain fields show as None,
// so a partial report still renders. A section of the wrong type raises TypeError from get.
std::string render_benchmark_pretty(const Value& payload) {
  const Value& manifest = get(payload, "manifest", empty_object());
  const Value& summary = get(payload, "summary", empty_object());
  const Value& families = get(payload, "families", empty_object());
  std::vector<std::string> lines;
  lines.push_back("VESK benchmark suite: " + plain_form(get(summary, "status")));
  lines.push_back("Run id: " + plain_form(get(manifest, "run_id")));
  std::string suites;
  const Value& executed = get(manifest, "executed_suites", empty_array());
  // Serves two purposes: the position named in the error text, and the test for a separator, which
  // is skipped while it is still 0.
  std::size_t index = 0;
  for (const auto& name : executed) {
    if (!name.is_string()) {
      throw py::TypeError("sequence item " + std::to_string(index) + ": expected str instance, " + py::type_name(name) + " found");
    }
    if (index++) suites += ", ";
    suites += name.get<std::string>();
  }
  lines.push_back("Suits: " + suites);
  lines.push_back("Cases: " + plain_form(get(summary, "case_count")) + " (" + plain_form(get(summary, "passed_cases")) + " passed)");
  lines.push_back("Exactness rate: " + percent_of(summary, "exactness_rate"));
  lines.push_back("Token savings p50: " + percent_of(summary, "token_savings_p50"));
  const Value& sha = get(manifest, "git_sha");
  // Null, a missing member and empty text all count as no SHA.
  lines.push_back("Git SHA: " + (py::truthy(sha) ? plain_form(sha) : std::string("(unavailable)")));
  lines.push_back("Bundle hash: " + plain_form(get(payload, "bundle_hash")));
  lines.emplace_back();
  lines.push_back("Families:");
  if (families.is_object()) {
    for (const auto& item : families.items()) {
      // The family's name comes from its key in the mapping, not from a "family" member, and also
      // selects its signals.
      const Value& fs = get(item.value(), "summary", empty_object());
      lines.push_back("- " + item.key() + ": pass_rate=" + percent_of(fs, "pass_rate") + " cases=" +
                      plain_form(get(fs, "case_count", Value(0))) + " signals=" + _render_key_metrics(item.key(), fs));
    }
  }
  lines.emplace_back();
  lines.push_back("Improvement loop:");
  const Value& loop = get(payload, "improvement_loop", empty_array());
  std::size_t shown = 0;
  for (const auto& action : loop) {
    // Shows the first eight actions and drops the rest without a note. The increment happens even
    // on the first pass, so a count of 0 after the loop means there were no actions.
    if (shown++ == 8) break;
    lines.push_back("- " + plain_form(action));
  }
  if (shown == 0) lines.push_back("- no immediate regressions detected");
  return join_lines(lines);
}

// Displays the stored outcome of a verification; no hash is recomputed here.
std::string render_benchmark_verification_pretty(const Value& payload) {
  std::vector<std::string> lines;
  lines.push_back("Benchmark bundle verification: " + plain_form(get(payload, "status")));
  lines.push_back(std::string("Bundle hash OK: ") + (py::truthy(get(payload, "bundle_hash_ok")) ? "yes" : "no"));
  std::size_t shown = 0;
  for (const auto& check : get(payload, "case_checks", empty_array())) {
    // At most ten checks are listed in their given order, matching or not, so a mismatch further
    // down shows only through the status line.
    if (shown++ == 10) break;
    lines.push_back("- " + plain_form(at(check, "family")) + "::" + plain_form(at(check, "case_id")) + " => " +
                    (py::truthy(at(check, "ok")) ? "OK" : "MISMATCH"));
  }
  return join_lines(lines);
}

// Lists only the checks that did not pass, then the baseline comparison when the result carries
// one.
std::string render_benchmark_gate_pretty(const Value& payload) {
  const Value& summary = get(payload, "summary", empty_object());
  const Value& run = get(payload, "run", empty_object());
  std::vector<std::string> lines;
  lines.push_back("VESK benchmark gate: " + plain_form(get(payload, "status")));
  lines.push_back("Run: " + plain_form(get(run, "run_id")) + " (" + plain_form(get(run, "bundle_hash")) + ")");
  lines.push_back("Checks: " + plain_form(get(summary, "passed")) + "/" + plain_form(get(summary, "checks")) + " passed");
  lines.emplace_back();
  lines.push_back("Failed checks:");
  std::size_t failed = 0;
  for (const auto& check : get(payload, "checks", empty_array())) {
    const Value& status = get(check, "status");
    // Only the exact text "PASS" is left out; a missing or unknown status is listed as failed.
    // Skipping comes before counting, so passing checks do not use up the limit of 20.
    if (status.is_string() && status.get_ref<const std::string&>() == "PASS") continue;
    if (failed++ == 20) break;
    lines.push_back("- " + plain_form(get(check, "scope")) + "::" + plain_form(get(check, "metric")) +
                    " actual=" + plain_form(get(check, "actual")) + " rule=" + plain_form(get(check, "rule")) +
                    " message=" + plain_form(get(check, "message")));
  }
  if (failed == 0) lines.push_back("- none");
  const Value& diff = get(payload, "baseline_diff");
  // Null, absent and an empty mapping all mean no baseline was compared, and the section is left
  // out. Any other non-mapping reaches get and raises TypeError.
  if (!diff.is_null() && !(diff.is_object() && diff.empty())) {
    const Value& ds = get(diff, "summary", empty_object());
    lines.emplace_back();
    lines.push_back("Baseline diff:");
    for (const char* key : {"status", "status_regressions", "metric_regressions", "removed_cases"}) {
      lines.push_back(std::string("- ") + key + "=" + plain_form(get(ds, key)));
    }
  }
  return join_lines(lines);
}

// Lists compared cases first, then added and removed ones, each list with its own limit so that a
// long one cannot crowd out the others.
std::string render_benchmark_diff_pretty(const Value& payload) {
  const Value& s = get(payload, "summary", empty_object());
  const Value& run_a = get(payload, "run_a", empty_object());
  const Value& run_b = get(payload, "run_b", empty_object());
  auto p = [&](const Value& map, const char* key) { return plain_form(get(map, key)); };
  std::vector<std::string> lines;
  lines.push_back("VESK benchmark diff: " + p(s, "status"));
  lines.push_back("Run A: " + p(run_a, "run_id") + " (" + p(run_a, "bundle_hash") + ")");
  lines.push_back("Run B: " + p(run_b, "run_id") + " (" + p(run_b, "bundle_hash") + ")");
  lines.push_back("Compared: " + p(s, "cases_compared") + " cases (" + p(s, "exact_case_hash_matches") + " hash matches, " +
                  p(s, "changed_case_matches") + " changed matches)");
  lines.push_back("Added/removed: " + p(s, "added_cases") + "/" + p(s, "removed_cases"));
  lines.push_back("Status: " + p(s, "status_improvements") + " improved, " + p(s, "status_regressions") + " regressed");
  lines.push_back("Metrics: " + p(s, "metric_improvements") + " green, " + p(s, "metric_regressions") + " red");
  lines.emplace_back();
  lines.push_back("Case deltas:");
  // Remembers the length once the fixed lines are in, nine at this point; if it is unchanged at
  // the end, no row of any kind was added.
  const std::size_t header = lines.size();
  std::size_t rows = 0;
  for (const auto& row : get(payload, "cases", empty_array())) {
    // Up to 20 cases with up to six metric deltas each, so this block adds at most 20 * 7 = 140
    // lines.
    if (rows++ == 20) break;
    lines.push_back("- " + _status_marker(get(row, "status_delta")) + " " + p(row, "family") + "::" + p(row, "case_id") +
                    " status=" + p(row, "status_a") + "->" + p(row, "status_b") + " join=" + p(row, "join_type"));
    std::size_t shown = 0;
    for (const auto& d : get(row, "metric_deltas", empty_array())) {
      if (shown++ == 6) break;
      // Delta members are required, so an incomplete delta raises KeyError, while the case row
      // above shows None for what it lacks. Separate declarators keep the order in which members
      // are read fixed.
      const std::string indicator = plain_form(at(d, "indicator")), metric = plain_form(at(d, "metric"));
      const std::string a = plain_form(at(d, "a")), b = plain_form(at(d, "b"));
      lines.push_back("  [" + indicator + "] " + metric + ": " + a + " -> " + b + " (" + signed_g(at(d, "delta")) + ")");
    }
  }
  std::size_t shown = 0;
  for (const auto& ref : get(payload, "added_cases", empty_array())) {
    if (shown++ == 10) break;
    lines.push_back("- [green] ADDED " + p(ref, "family") + "::" + p(ref, "case_id"));
  }
  // Restarts the count so that removed cases get ten rows of their own.
  shown = 0;
  for (const auto& ref : get(payload, "removed_cases", empty_array())) {
    if (shown++ == 10) break;
    lines.push_back("- [red] REMOVED " + p(ref, "family") + "::" + p(ref, "case_id"));
  }
  if (lines.size() == header) lines.push_back("- no per-case deltas");
  return join_lines(lines);
}

}  // namespace vesk::benchmarks
