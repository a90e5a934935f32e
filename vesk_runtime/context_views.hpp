// Context views: a retrieval payload (query, records, candidates, pack and a
// few descriptive keys) becomes one of five views (pack, prompt, evidence,
// summary, records), returned inside an enriched copy of the payload, and any
// enriched payload renders as readable text.
//
// Payloads are JSON-shaped values (maps, lists, texts, numbers, booleans,
// null). Missing keys take their defaults; a key of the wrong shape fails
// with TypeError (or KeyError for a missing required key of an evidence row),
// and nothing is caught. Every function is pure, keeps no state and may run
// on any number of threads at once on payloads nobody changes meanwhile.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "vesk_runtime/py/ordered_map.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::context_views {

using vesk::py::OrderedTextMap;
using vesk::py::Value;

// The accepted view names, in their documented order. No function checks a
// view against the list: an unlisted view gives the pack output.
inline constexpr std::array<std::string_view, 5> CONTEXT_VIEWS = {"pack", "prompt", "evidence", "summary", "records"};

// A shallow copy of `payload` (key order kept) with "view" set to `view` and
// "output" set to the view's output; keys already present keep their place.
Value build_context_payload(const Value& payload, const Value& view);
// The output of a view: the prompt text, the evidence rows, the summary map,
// the payload's "records" (default []), or for every other view its "pack"
// (default {}). Views compare as exact texts.
Value _build_context_output(const Value& payload, const Value& view);
// "VESK retrieved context", "Query: <query>", "", then "<citation> <signal>"
// per evidence row (or "No supporting records were retrieved."), joined by "\n".
std::string _build_prompt_text(const Value& payload);
// One row per record: "citation", "record_id", "kind", "signal", "score",
// "sources", "reasons", "prov", "evidence"; candidates pair by position.
Value _build_evidence_rows(const Value& payload);
// {"query", "record_count", "kind_counts" (by kind in code-point order, "UNK"
// for a record without "kind"), "highlights" (signals of the first five
// records), "pack_id"}. A kind that is not text raises TypeError.
Value _build_summary(const Value& payload);
// The entity labels of a records list: ENT record id -> display text of its
// true "label"; later records replace earlier ones.
OrderedTextMap _entity_label_map(const Value& records);
// The one-line signal text of a record dictionary by kind; a claim's subject
// is replaced by its entity label when `ent_label` (may be null) holds it.
std::string _record_signal(const Value& record, const OrderedTextMap* ent_label = nullptr);
// "name=0.50, other=0.31" in the map's order, or "(none)" for a false value.
std::string _format_sources(const Value& sources);
// "key=value, ..." in the map's order, or "(none)" for a false value.
std::string _format_counter(const Value& counter);

// The readable text of an enriched payload by its "view" (default "pack"):
// the prompt itself, a numbered evidence listing, the summary, indented JSON
// of the records, or the pack's context entries. Never ends in a newline.
std::string render_context_pretty(const Value& payload);

}  // namespace vesk::context_views
