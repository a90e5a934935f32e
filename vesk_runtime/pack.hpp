// Packing: a list of records becomes one token-counted Pack in exact,
// narrative or context mode, with a deterministic pack id. Context packs hold
// one compact entry per claim, state, event and relation record, admitted in
// id order while a running token count stays within the budget, with the
// symbol table of the packed SYM records, an identifier alias table for the
// provenance and evidence ids, and the ids left out. Exact packs unpack into
// their records again; any pack becomes a PACK record; packs are scored
// against their source records.
//
// Token costs are the exact counter of the record model (mirl::token_count)
// over the cost JSON of a value: canonical JSON (keys sorted by code point,
// no blanks, plain ASCII with lower-case \u escapes).
//
// Every function is pure: it reads its arguments, keeps no state and may run
// on any number of threads at once (the token counter is thread-safe).
// Returned values are owned by the caller. Errors are the py:: exception
// classes named per function; nothing is caught.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/ordered_map.hpp"

namespace vesk::pack {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::Pack;
using vesk::mirl::RecordKind;
using vesk::py::OrderedTextMap;
using vesk::py::Value;

// The kinds whose records become context entries.
inline constexpr std::array<RecordKind, 4> _CONTEXT_CONTENT_KINDS = {RecordKind::CLM, RecordKind::STA, RecordKind::EVT,
                                                                    RecordKind::REL};
bool is_context_content_kind(RecordKind kind) noexcept;
// First character of every identifier alias.
inline constexpr std::string_view _ID_ALIAS_PREFIX = "$";
// Least token count of an id segment that may be aliased.
inline constexpr std::int64_t _MIN_ID_SEGMENT_TOKENS = 3;

// ---------------------------------------------------------------------------
// Pack building

// Packs `records` (sorted by id, stably; duplicates kept). `mode` "exact" and
// "narrative" select those modes; every other text gives a context pack
// (mode "context"). `budget` enters the pack id and is enforced only in
// context mode: the skeleton plus the entries admitted so far may cost at
// most `budget` tokens, each entry counted on its own; the finished pack's
// `token_cost` is counted afresh on the whole payload and may exceed the
// budget (refs, alias table and overflow are not budgeted). `namespace`
// restricts the symbol maps (null: no restriction). The pack's created_at is
// the current time. Raises ValueError when a narrative pack's first state
// record holds "fields" that is not a map, TypeError when a claim's compacted
// subject is a list or map (it cannot key the entity labels).
Pack pack_records(const std::vector<MIRLRecord>& records, std::string_view lens = "general", std::int64_t budget = 512,
                  std::string_view mode = "context", std::string_view profile = "default",
                  const std::optional<std::string>& ns = std::nullopt);

// "pack:<mode>:<len(refs)>:<first 12 hex digits of sha256(mode|lens|budget|refs joined by ',')>".
std::string _pack_id(std::string_view mode, std::string_view lens, std::int64_t budget,
                     const std::vector<std::string>& refs);

// The sum of the token counts of each record's dictionary form as cost JSON; 0 for none.
std::int64_t _records_token_cost(const std::vector<MIRLRecord>& records);
std::int64_t _records_token_cost(const std::vector<const MIRLRecord*>& records);

// token_count of the cost JSON of a value.
std::int64_t cost_tokens(const Value& value);

// ---------------------------------------------------------------------------
// Context entries and compact signals

// The signal of a record by kind: CLM subject/predicate/object, STA
// target/fields, EVT actor/action/object, REL src/predicate/dst (null for
// missing keys); any other kind: a copy of its attrs. TypeError when a
// signalled kind's attrs is no map.
Value _signal_for_record(const MIRLRecord& record);
// A copy of `value` with every text (and map key) that is a whole expansion
// replaced by its symbol, to any depth. The argument is not changed.
Value _compact_signal(const Value& value, const OrderedTextMap& expansion_to_symbol);
// The entity labels of a sorted record list: id -> display text of the
// "label" attribute, for ENT records whose label is true.
OrderedTextMap _entity_labels(const std::vector<const MIRLRecord*>& ordered);
// The compacted signal of a record, with a claim's subject replaced by the
// label of the entity it names (looked up after compaction).
Value _dense_signal(const MIRLRecord& record, const OrderedTextMap& expansion_to_symbol, const OrderedTextMap& ent_label);
// record id -> entry of a context pack, paired with "refs" by position
// (entries that are not maps skipped, entries past the refs dropped); empty
// for other modes. TypeError when the payload is not a map.
Value _context_entries_by_id(const Pack& pack);

// ---------------------------------------------------------------------------
// Identifier aliases

struct IdAliases {
  OrderedTextMap alias;    // segment -> "$n"
  OrderedTextMap unalias;  // "$n" -> segment, the exact inverse, in symbol order
};

// Mines the ":"-segments that recur among the prov and evidence ids of
// `records` (count >= 2, no "$" prefix, >= _MIN_ID_SEGMENT_TOKENS tokens) and
// keeps the table only when the encoded ids plus the table cost fewer tokens
// than the plain ids. Symbols count up from $0, skipping any symbol that
// itself occurs as a segment of the collected ids, so decoding never
// mistakes a segment of an original id for an alias.
IdAliases _mine_id_aliases(const std::vector<MIRLRecord>& records);
IdAliases _mine_id_aliases(const std::vector<const MIRLRecord*>& records);
// The id with aliased segments replaced (unchanged for an empty map).
std::string _encode_id(std::string_view id_value, const OrderedTextMap& alias);
// The id with alias symbols replaced by their segments (unchanged for an empty map).
std::string _decode_id(std::string_view id_value, const OrderedTextMap& unalias);

// ---------------------------------------------------------------------------
// Narrative summary

// "[lens] " then the fields of the first state record ("k=v" joined by
// "; "), else every claim as "subject predicate object" joined by "; ", else
// "[lens] No narrative context available.". ValueError when the first state
// record's "fields" is present but not a map.
std::string _narrative_summary(const std::vector<const MIRLRecord*>& records, std::string_view lens);
std::string _narrative_summary(const std::vector<MIRLRecord>& records, std::string_view lens);

// ---------------------------------------------------------------------------
// Exact unpacking and PACK records

// The message of the refusal to unpack a pack that is not exact.
inline constexpr std::string_view UNPACK_ONLY_EXACT = "Only exact packs can be unpacked into IRBatch";

// The records of an exact pack's payload, in stored order. ValueError
// UNPACK_ONLY_EXACT for any other mode; KeyError "records" when the payload
// lacks them; the record reader's errors for a malformed dictionary.
IRBatch unpack_exact_pack(const Pack& pack);
// pack.to_record(ns, scope).
MIRLRecord pack_record(const Pack& pack, std::string_view ns = vesk::mirl::DEFAULT_NAMESPACE,
                       std::string_view scope = vesk::mirl::DEFAULT_SCOPE);

// ---------------------------------------------------------------------------
// Pack scoring

// The score map of a pack against its source records: "mode", "record_count",
// "token_cost", "budget", "source_token_cost", "ref_coverage",
// "provenance_retention", "evidence_retention", "traceability",
// "reversibility", "budget_fit", "compression_ratio", "overall" (ratios
// rounded to 6 places). Exact packs fail as unpacking fails.
Value score_pack(const Pack& pack, const std::vector<MIRLRecord>& records);
// The share of records whose `field` ids ("prov" or "evidence") the entry of
// the same id stores unchanged (after decoding with `id_unalias`); 1.0 for
// none; a record with an empty list counts as kept.
double _list_field_retention(const std::vector<const MIRLRecord*>& records, const Value& entries, std::string_view field,
                             const OrderedTextMap& id_unalias);

}  // namespace vesk::pack
