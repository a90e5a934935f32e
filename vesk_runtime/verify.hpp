// Batch verification: the gate in front of the record store. `verify_ir`
// checks one batch (repeated ids, namespaces, scopes, confidences, extension
// fields, the attributes each kind requires, statuses, provenance and
// evidence references, symbol collisions, exact packs) and returns every
// finding as an issue of level "error" in a new report. It never changes the
// batch, never raises for a finding and never stops at a faulty record; the
// caller decides what an invalid report means.
//
// References are resolved within the one batch only (never against a store),
// and may point forwards. Every function here keeps no state between calls and
// may run on several threads at once for different reports.
#pragma once

#include <string>
#include <string_view>

#include "vesk_runtime/mirl/model.hpp"

namespace vesk::verify {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordIndex;
using vesk::mirl::Value;
using vesk::mirl::VerifyReport;

// The namespace pattern. A namespace is valid when the whole text matches:
// one or more ASCII letters, digits, "_", ".", ":" or "-", and nothing else
// (not even a trailing line break).
inline constexpr std::string_view NS_PATTERN = "^[A-Za-z0-9_.:-]+$";

// True when `ns` matches NS_PATTERN as a whole.
bool namespace_is_valid(std::string_view ns) noexcept;

// Checks `batch` and returns a new report whose issues stand in the order the
// checks found them: first every record in batch order (duplicate id,
// namespace, scope, confidence, extension, kind-specific checks, provenance,
// evidence, symbols), then the exact packs in batch order. Does not raise.
VerifyReport verify_ir(const IRBatch& batch);

// Whether attribute `key` counts as absent: the key is missing, its value is
// null, or its value is the empty string. An `attrs` that is not a map holds
// no key at all.
bool _missing(const Value& attrs, std::string_view key);

// Appends one issue to `report` for every requirement of the record's kind
// that `record` fails (in a fixed order), then, for every kind but RAW, an
// "invalid_status" issue when the record holds a status that is no member.
void _verify_kind_specific(const MIRLRecord& record, VerifyReport& report);

// For a PACK record in the exact mode: appends issues unless its "refs" and
// its payload's "records" have the same length and every entry equals the
// current dictionary form of the batch record named at its position.
// `records` is the id map of the batch under verification.
void _verify_exact_pack(const MIRLRecord& record, const RecordIndex& records, VerifyReport& report);

// The symbol rule of the check, for callers that meet symbols beside a batch
// (a promotion checks its proposals against the symbols a store holds).
// `symbol_text` is a SYM attribute as the check reads it: a text unchanged,
// any other value in its text form, the empty text when the key is absent.
std::string symbol_text(const Value& attrs, std::string_view key);
// Whether `expansion` collides with `held`, the expansion met before for the
// same namespace and symbol: `held` is not empty and differs.
bool symbols_collide(std::string_view held, std::string_view expansion) noexcept;
// The message of a "symbol_collision" issue.
std::string symbol_collision_message(std::string_view symbol, const vesk::mirl::NullableText& ns);

}  // namespace vesk::verify
