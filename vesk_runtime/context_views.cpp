// Context view payloads and their pretty rendering. See context_views.hpp.
#include "vesk_runtime/context_views.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/view_text.hpp"

namespace vesk::context_views {

namespace p = vesk::py;
using vesk::view_text::fixed_number;
using vesk::view_text::join_texts;
using vesk::view_text::readable_json;

namespace {

// get_or hands back a reference, so a default passed to it must outlive the call; this shared null
// can be returned from any function here.
const Value kNull = nullptr;

[[noreturn]] void no_get(const Value& v) {
  throw p::TypeError(std::string("'") + p::type_name(v) + "' object has no attribute 'get'");
}

// map.get(key): null when absent. A value that is not a map fails.
const Value* get(const Value& map, std::string_view key) {
  // A value of another type fails here instead of passing for a map that lacks the key.
  if (!map.is_object()) no_get(map);
  auto it = map.find(key);
  // The pointer leads into the map itself and holds only while the map is unchanged. A key present
  // with null gives a pointer to that null, so callers can tell it from an absent key.
  return it == map.end() ? nullptr : &*it;
}

// map.get(key, default) with the default as a Value.
const Value& get_or(const Value& map, std::string_view key, const Value& fallback) {
  // The fallback stands in for an absent key only: {"score": null} yields the stored null. The
  // result may be the fallback itself, so never pass a temporary whose result is kept.
  const Value* v = get(map, key);
  return v == nullptr ? fallback : *v;
}


// A value that must be a list (present null or another type fails).
const Value& list_at(const Value& map, std::string_view key) {
  const Value& v = get_or(map, key, p::empty_array());
  if (!v.is_array()) throw p::TypeError(std::string("'") + p::type_name(v) + "' object is not iterable");
  return v;
}

// An absent key prints as "None", so a payload without "query" gives "Query: None".
std::string display(const Value* v) { return v == nullptr ? std::string("None") : p::py_str(*v); }

// Returns by value, so an evidence row holds its own list and not a reference into the payload.
Value copy_list(const Value& v) {
  if (!v.is_array()) throw p::TypeError(std::string("'") + p::type_name(v) + "' object is not iterable");
  return v;
}

// The type test must come first, since get_ref needs a text. A value that is not text matches no
// name, which sends callers to their last branch.
bool is_view(const Value& view, std::string_view name) {
  return view.is_string() && view.get_ref<const std::string&>() == name;
}

}  // namespace

// Goes through the whole list before any signal is written, so a claim can name an entity that
// stands after it.
OrderedTextMap _entity_label_map(const Value& records) {
  OrderedTextMap labels;
  for (const auto& record : records) {
    const Value* kind = get(record, "kind");
    if (kind == nullptr || !is_view(*kind, "ENT")) continue;
    const Value& attrs = get_or(record, "attrs", p::empty_object());
    const Value* label = get(attrs, "label");
    const Value* id = get(record, "id");
    // An entity with an empty label or an id that is not text gets no entry; claims about it then
    // keep showing the raw subject.
    if (label == nullptr || !p::truthy(*label) || id == nullptr || !id->is_string()) continue;
    labels.set(id->get_ref<const std::string&>(), p::py_str(*label));
  }
  return labels;
}

namespace {
// Built inside a function so that it exists whenever it is first asked for, whatever the order in
// which globals are initialised.
const Value& question_mark() {
  static const Value kQuestion = "?";
  return kQuestion;
}
[[maybe_unused]] const bool kQuestionMarkMade = vesk::fork::make_at_import<&question_mark>();
}  // namespace

// Attributes that are absent show as "?". With "e1" labelled "Ada", a CLM of subject "e1" and
// predicate "likes" but no object reads "Ada likes ?".
std::string _record_signal(const Value& record, const OrderedTextMap* ent_label) {
  const Value& attrs = get_or(record, "attrs", p::empty_object());
  // Checked before the kind is looked at, so attrs of the wrong type fail for every kind, even
  // those that reach the JSON fallback without reading a key.
  if (!attrs.is_object()) no_get(attrs);
  const Value& kind = get_or(record, "kind", kNull);
  const Value& kQuestion = question_mark();
  const auto part = [&](const char* key) { return p::py_str(get_or(attrs, key, kQuestion)); };
  if (is_view(kind, "CLM")) {
    const Value& subject = get_or(attrs, "subject", kQuestion);
    std::string subject_text = p::py_str(subject);
    // Without labels there is nothing to look up, so a list or map as subject is printed as text;
    // with at least one label it raises TypeError, as a Python dictionary look-up would.
    if (ent_label != nullptr && !ent_label->empty()) {
      if (subject.is_array() || subject.is_object()) {
        throw p::TypeError(std::string("unhashable type: '") + p::type_name(subject) + "'");
      }
      // Labels are keyed by text ids, so a subject of another type, such as a number, can't match
      // and keeps its own text.
      if (subject.is_string()) {
        if (const std::string* label = ent_label->find(subject.get_ref<const std::string&>())) subject_text = *label;
      }
    }
    return subject_text + " " + part("predicate") + " " + part("object");
  }
  if (is_view(kind, "STA")) {
    const Value& fields = get_or(attrs, "fields", p::empty_object());
    const std::string target = part("target");
    if (fields.is_object() && !fields.empty()) {
      // Sorting by key makes the signal independent of the order in the map: target "door" with
      // {"b": 2, "a": 1} gives "door state a=1, b=2". The pointers stay valid because fields is
      // not changed meanwhile.
      std::vector<std::pair<std::string, const Value*>> sorted;
      for (const auto& [k, v] : fields.items()) sorted.emplace_back(k, &v);
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string rendered;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i != 0) rendered += ", ";
        rendered += sorted[i].first + "=" + p::py_str(*sorted[i].second);
      }
      return target + " state " + rendered;
    }
    // Fields that are empty or not a map are left out without an error.
    return target + " state";
  }
  if (is_view(kind, "EVT")) return part("actor") + " " + part("action") + " " + part("object");
  if (is_view(kind, "REL")) return part("src") + " " + part("predicate") + " " + part("dst");
  // Every other kind lands here, ENT and a missing kind included.
  return readable_json(attrs);
}

// Serves both the evidence view and the prompt text, so their citations and signals agree.
Value _build_evidence_rows(const Value& payload) {
  const Value& records = list_at(payload, "records");
  const Value& candidates = list_at(payload, "candidates");
  const OrderedTextMap labels = _entity_label_map(records);
  Value rows = Value::array();
  rows.get_ref<Value::array_t&>().reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Value& record = records[i];
    // With three records and two candidates, the third row gets score 0.0 and empty sources and
    // reasons. Candidates beyond the last record are ignored.
    const Value& candidate = i < candidates.size() ? candidates[i] : p::empty_object();
    const Value* id = get(record, "id");
    const Value* kind = get(record, "kind");
    const Value& score_value = get_or(candidate, "score", kNull);
    // A missing, null or zero score becomes 0.0, so the row's score is a number in each case; the
    // truth test also keeps null away from as_float.
    const double score = p::truthy(score_value) ? vesk::mirl::detail::as_float(score_value) : 0.0;
    const Value& sources = get_or(candidate, "sources", p::empty_object());
    if (!sources.is_object()) throw p::TypeError(std::string("'") + p::type_name(sources) + "' object is not iterable");
    Value row = Value::object();
    // The number is the position counted from one: a first record with id "r7" and kind "CLM" is
    // cited as "[1] r7 [CLM]".
    row["citation"] = "[" + std::to_string(i + 1) + "] " + display(id) + " [" + display(kind) + "]";
    // Unlike the citation, which prints "None", an absent id stays null here.
    row["record_id"] = id == nullptr ? kNull : *id;
    row["kind"] = kind == nullptr ? kNull : *kind;
    row["signal"] = _record_signal(record, &labels);
    row["score"] = score;
    row["sources"] = sources;
    row["reasons"] = copy_list(get_or(candidate, "reasons", p::empty_array()));
    row["prov"] = copy_list(get_or(record, "prov", p::empty_array()));
    row["evidence"] = copy_list(get_or(record, "evidence", p::empty_array()));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string _build_prompt_text(const Value& payload) {
  std::vector<std::string> lines = {"VESK retrieved context", "Query: " + display(get(payload, "query")), ""};
  const Value rows = _build_evidence_rows(payload);
  for (const auto& row : rows) {
    // Reading by key from a const row relies on _build_evidence_rows having set both as texts in
    // every row.
    lines.push_back(row["citation"].get<std::string>() + " " + row["signal"].get<std::string>());
  }
  if (rows.empty()) lines.push_back("No supporting records were retrieved.");
  return p::join("\n", lines);
}

Value _build_summary(const Value& payload) {
  const Value& records = list_at(payload, "records");
  std::map<std::string, std::int64_t> counts;  // ordered by code point
  for (const auto& record : records) {
    const Value* kind = get(record, "kind");
    // Only an absent kind counts as "UNK"; a kind present as null goes on to the TypeError below.
    if (kind == nullptr) {
      counts["UNK"] += 1;
    } else if (kind->is_string()) {
      counts[kind->get_ref<const std::string&>()] += 1;
    } else {
      throw p::TypeError(std::string("record kind must be text, not ") + p::type_name(*kind));
    }
  }
  // Built from all records, not just the five highlighted, so an early claim still finds the label
  // of a later entity.
  const OrderedTextMap labels = _entity_label_map(records);
  Value kind_counts = Value::object();
  // Appends straight to the object's underlying container, with no search for an existing key.
  // That keeps keys unique only because counts already holds each kind once, in order.
  auto& members = static_cast<Value::object_t::Container&>(kind_counts.get_ref<Value::object_t&>());
  for (const auto& [k, n] : counts) members.emplace_back(k, Value(n));
  Value highlights = Value::array();
  // Eight records give five highlights while record_count still says 8.
  for (std::size_t i = 0; i < records.size() && i < 5; ++i) highlights.push_back(_record_signal(records[i], &labels));
  const Value& pack = get_or(payload, "pack", p::empty_object());
  Value out = Value::object();
  out["query"] = get_or(payload, "query", kNull);
  out["record_count"] = static_cast<std::int64_t>(records.size());
  out["kind_counts"] = std::move(kind_counts);
  out["highlights"] = std::move(highlights);
  out["pack_id"] = get_or(pack, "pack_id", kNull);
  return out;
}

// The records and pack branches pass the stored value through without checking its type; the other
// three fail on records of the wrong shape.
Value _build_context_output(const Value& payload, const Value& view) {
  if (is_view(view, "prompt")) return _build_prompt_text(payload);
  if (is_view(view, "evidence")) return _build_evidence_rows(payload);
  if (is_view(view, "summary")) return _build_summary(payload);
  if (is_view(view, "records")) return get_or(payload, "records", p::empty_array());
  return get_or(payload, "pack", p::empty_object());
}

Value build_context_payload(const Value& payload, const Value& view) {
  // Must precede the writes by key below, which need a map.
  if (!payload.is_object()) no_get(payload);
  Value out = payload;
  out["view"] = view;
  // Computed from the original payload, not from the copy, so an "output" left by an earlier call
  // has no influence and is replaced.
  out["output"] = _build_context_output(payload, view);
  return out;
}

std::string _format_sources(const Value& sources) {
  // Null and an empty map both end here, before the type check, so only a true value that is not a
  // map fails.
  if (!p::truthy(sources)) return "(none)";
  if (!sources.is_object()) no_get(sources);
  std::string out;
  bool first = true;
  for (const auto& [name, score] : sources.items()) {
    if (!first) out += ", ";
    first = false;
    out += name + "=" + p::format_fixed(vesk::mirl::detail::as_float(score), 2);
  }
  return out;
}

// Differs from _format_sources in printing values as they are, which keeps counts whole: {"CLM":
// 2, "ENT": 1} gives "CLM=2, ENT=1".
std::string _format_counter(const Value& counter) {
  if (!p::truthy(counter)) return "(none)";
  if (!counter.is_object()) no_get(counter);
  std::string out;
  bool first = true;
  for (const auto& [key, value] : counter.items()) {
    if (!first) out += ", ";
    first = false;
    out += key + "=" + p::py_str(value);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pretty rendering

namespace {

std::string backend_line(const Value& payload) { return "Backend: " + display(get(payload, "backend")); }
std::string query_line(const Value& payload) { return "Query: " + display(get(payload, "query")); }
std::string candidate_line(const Value& payload) {
  // A missing list counts as empty and shows "(none)", but a null one raises TypeError in list_at.
  const std::string joined = join_texts(list_at(payload, "candidate_ids"), ", ");
  return "Candidate ids: " + (joined.empty() ? std::string("(none)") : joined);
}

// Tells only that a trace is there; its content is not rendered.
void trace_line(const Value& payload, std::vector<std::string>& lines) {
  if (p::truthy(get_or(payload, "trace", kNull))) lines.push_back("Trace: included");
}

// Only absence raises KeyError; a key present with null is returned like any other value.
const Value& required(const Value& row, const char* key) {
  const Value* v = get(row, key);
  if (v == nullptr) throw p::KeyError(key);
  return *v;
}

// Prints the rows stored in "output" and does not rebuild them from the records; an output that is
// not a list counts as no rows.
std::string render_evidence(const Value& payload, const Value& output) {
  std::vector<std::string> lines = {backend_line(payload), query_line(payload), candidate_line(payload), "Evidence:"};
  const Value& rows = output.is_array() ? output : p::empty_array();
  if (rows.empty()) lines.push_back("(none)");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& row = rows[i];
    const Value& citation = required(row, "citation");
    const Value& score = required(row, "score");
    const Value& signal = required(row, "signal");
    // The listing number precedes the citation's own, so a first row starts "1. [1] r7 [CLM]
    // score=".
    lines.push_back(std::to_string(i + 1) + ". " + p::py_str(citation) + " score=" + fixed_number(score, 3) +
                    " sources=" + _format_sources(get_or(row, "sources", p::empty_object())));
    lines.push_back("   " + p::py_str(signal));
    // Reasons, prov and evidence are optional: when missing, null or empty, their line is dropped
    // and no "(none)" is shown.
    const Value& reasons = get_or(row, "reasons", kNull);
    if (p::truthy(reasons)) lines.push_back("   reasons: " + join_texts(reasons, ", "));
    const Value& prov = get_or(row, "prov", kNull);
    if (p::truthy(prov)) lines.push_back("   prov: " + join_texts(prov, ", "));
    const Value& evidence = get_or(row, "evidence", kNull);
    if (p::truthy(evidence)) lines.push_back("   evidence: " + join_texts(evidence, ", "));
  }
  trace_line(payload, lines);
  return p::join("\n", lines);
}

const Value& zero_value() {
  static const Value kZero = 0;
  return kZero;
}
[[maybe_unused]] const bool kZeroValueMade = vesk::fork::make_at_import<&zero_value>();

std::string render_summary(const Value& payload, const Value& output) {
  // An output that is not a map is read as an empty summary, giving "Records: 0" and "Kinds:
  // (none)".
  const Value& summary = output.is_object() ? output : p::empty_object();
  const Value& kZero = zero_value();
  std::vector<std::string> lines = {backend_line(payload), query_line(payload),
                                    "Records: " + p::py_str(get_or(summary, "record_count", kZero)),
                                    "Kinds: " + _format_counter(get_or(summary, "kind_counts", p::empty_object())), "Summary:"};
  const Value& highlights = get_or(summary, "highlights", p::empty_array());
  if (!p::truthy(highlights)) lines.push_back("(none)");
  if (highlights.is_array()) {
    for (std::size_t i = 0; i < highlights.size(); ++i) {
      lines.push_back(std::to_string(i + 1) + ". " + p::py_str(highlights[i]));
    }
  }
  const Value& pack_id = get_or(summary, "pack_id", kNull);
  // Left out when there is no id, whereas render_pack prints its "Pack id" line in any case.
  if (p::truthy(pack_id)) lines.push_back("Pack id: " + p::py_str(pack_id));
  trace_line(payload, lines);
  return p::join("\n", lines);
}

std::string render_records(const Value& output) {
  if (!output.is_array() || output.empty()) return "[]";
  std::string out;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Each record is a JSON document of its own, parted from the next by a blank line; several
    // records do not form one JSON array.
    if (i != 0) out += "\n\n";
    out += p::indent2_json(output[i], true, true);
  }
  return out;
}

// Reads the payload's "pack" and not its "output", so it also suits a payload that was never
// enriched.
std::string render_pack(const Value& payload) {
  const Value& pack = get_or(payload, "pack", p::empty_object());
  std::vector<std::string> lines = {backend_line(payload), query_line(payload), candidate_line(payload),
                                    "Pack id: " + display(get(pack, "pack_id")), "Context entries:"};
  const Value& body = get_or(pack, "payload", p::empty_object());
  const Value& entries = list_at(body, "entries");
  const Value& refs = list_at(body, "refs");
  if (entries.empty()) lines.push_back("(none)");
  const Value& kQuestion = question_mark();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Value& entry = entries[i];
    if (!entry.is_object()) no_get(entry);
    // Refs pair with entries by position and win over the entry's own id. With three entries and
    // two refs, the third shows its "id", or "?" if it has none.
    const Value& id = i < refs.size() ? refs[i] : get_or(entry, "id", kQuestion);
    lines.push_back(std::to_string(i + 1) + ". " + p::py_str(id) + " [" + display(get(entry, "kind")) + "]");
  }
  trace_line(payload, lines);
  return p::join("\n", lines);
}

}  // namespace

namespace {
const Value& pack_view() {
  static const Value kPack = "pack";
  return kPack;
}
[[maybe_unused]] const bool kPackViewMade = vesk::fork::make_at_import<&pack_view>();
}  // namespace

std::string render_context_pretty(const Value& payload) {
  const Value& kPack = pack_view();
  const Value& view = get_or(payload, "view", kPack);
  // A missing output is passed on as null, which the evidence, summary and records renderers treat
  // as empty.
  const Value& output = get_or(payload, "output", kNull);
  if (is_view(view, "prompt")) {
    // The truth test keeps a null output from being printed as text; a prompt of nothing but
    // whitespace strips to empty and gets the placeholder too.
    const std::string text = p::strip(p::truthy(output) ? p::py_str(output) : std::string());
    return text.empty() ? std::string("(no prompt context)") : text;
  }
  if (is_view(view, "evidence")) return render_evidence(payload, output);
  if (is_view(view, "summary")) return render_summary(payload, output);
  if (is_view(view, "records")) return render_records(output);
  return render_pack(payload);
}

}  // namespace vesk::context_views
