// The record batch the store benchmarks persist: one compiled document's
// worth of records (a source, its provenance, and spans, entities, claims,
// relations, events and states that cite them), the same on every run.
#pragma once

#include <string>

#include "vesk_runtime/mirl/model.hpp"

namespace vesk::bench {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Value;

// Builds a repeatable batch of linked records for the store benchmarks: ids, texts and times come
// only from the tag, the count, the namespace and the loop index, so equal arguments give equal
// batches. One raw and one provenance record go in first, then the loop adds one record per index,
// its kind chosen by the index's last digit. Records point at each other by id text alone.
inline constexpr const char* kStoreCorpusTime = "2025-01-01T00:00:00+00:00";

inline std::string id_of(const std::string& tag, const char* prefix, int i) { return prefix + tag + ":" + std::to_string(i); }

// One batch as a compiled document gives it: a source, its provenance, and
// spans, entities, claims, relations, events and states that cite them.
inline IRBatch make_batch(const std::string& tag, int n, const char* ns = "local.default") {
  IRBatch b;
  b.records.reserve(static_cast<std::size_t>(n));
  // Fills the fields every kind shares, so each case sets only its id, kind, attributes and links.
  // Both times are the same constant, never the clock, which keeps runs comparable.
  auto base = [&](std::string id, RecordKind kind) {
    MIRLRecord r;
    r.id = std::move(id);
    r.kind = kind;
    r.ns = ns;
    r.created_at = kStoreCorpusTime;
    r.updated_at = kStoreCorpusTime;
    r.conf = 0.9;
    return r;
  };
  const std::string raw = "raw:" + tag, prov = "prov:" + tag;
  MIRLRecord r0 = base(raw, RecordKind::RAW);
  r0.attrs = {{"source_ref", "doc-" + tag + ".txt"}, {"content", std::string(2000, 'w')}};
  b.records.push_back(std::move(r0));
  MIRLRecord r1 = base(prov, RecordKind::PROV);
  r1.attrs = {{"entity", raw}, {"activity", "compile_nl"}, {"agent", "vesk"}};
  b.records.push_back(std::move(r1));
  // The count includes the two records above: n = 100 gives 98 more here, 100 in all, while n = 0
  // or 1 still gives two.
  for (int i = 2; i < n; ++i) {
    // Ten consecutive indexes share a group. For i = 27 the group is 20, so the record names
    // entity 21 and span 20, the ids that i = 21 and i = 20 produce.
    const int group = i - i % 10;
    const std::string ent = id_of(tag, "ent:", group + 1), span = id_of(tag, "span:", group);
    switch (i % 10) {
      case 0: {
        MIRLRecord r = base(span, RecordKind::SPAN);
        r.attrs = {{"raw_id", raw}, {"start", i}, {"end", i + 40}, {"text", "The quick brown fox number " + std::to_string(i)}};
        r.evidence = {raw};
        r.prov = {prov};
        b.records.push_back(std::move(r));
        break;
      }
      case 1: {
        MIRLRecord r = base(ent, RecordKind::ENT);
        r.attrs = {{"entity_type", "person"}, {"label", "Person " + tag + " " + std::to_string(i)}};
        r.prov = {prov};
        b.records.push_back(std::move(r));
        break;
      }
      case 7: {
        MIRLRecord r = base(id_of(tag, "rel:", i), RecordKind::REL);
        // Points at the next group's entity: group 20 gives 31 when n is 100. The remainder keeps
        // the index below n.
        r.attrs = {{"src", ent}, {"predicate", "knows"}, {"dst", id_of(tag, "ent:", (group + 11) % n)}};
        r.prov = {prov};
        r.evidence = {span};
        b.records.push_back(std::move(r));
        break;
      }
      case 8: {
        MIRLRecord r = base(id_of(tag, "evt:", i), RecordKind::EVT);
        r.attrs = {{"actor", ent}, {"action", "wrote"}, {"when", "2024-05-01"}};
        r.prov = {prov};
        b.records.push_back(std::move(r));
        break;
      }
      case 9: {
        MIRLRecord r = base(id_of(tag, "sta:", i), RecordKind::STA);
        r.attrs = {{"target", ent}, {"fields", {{"mood", "curious"}, {"n", i}}}};
        r.prov = {prov};
        b.records.push_back(std::move(r));
        break;
      }
      default: {
        MIRLRecord r = base(id_of(tag, "clm:", i), RecordKind::CLM);
        // Last digits 2 to 6 land here. Odd ones link to an entity two groups on (i = 23, n = 100
        // gives 41), even ones hold plain text such as "green tea 24".
        r.attrs = {{"subject", ent},
                   {"predicate", "likes"},
                   {"object", i % 2 ? Value(id_of(tag, "ent:", (group + 21) % n)) : Value("green tea " + std::to_string(i))},
                   {"subject_label", "Person " + std::to_string(i)}};
        r.prov = {prov};
        r.evidence = {span};
        b.records.push_back(std::move(r));
      }
    }
  }
  return b;
}

}  // namespace vesk::bench
