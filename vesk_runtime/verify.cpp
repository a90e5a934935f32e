// Batch verification: every finding becomes an issue of level "error"; the
// batch itself is only read.
#include "vesk_runtime/verify.hpp"

#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::verify {

using vesk::mirl::RecordKind;

namespace {

constexpr const char* kError = "error";

// A namespace or scope as the messages show it: the text, or None for null.
std::string nullable_text(const vesk::mirl::NullableText& text) { return text ? *text : std::string("None"); }

// The value under `key`, or nullptr when `attrs` is no map or lacks the key.
const Value* attr(const Value& attrs, std::string_view key) {
  if (!attrs.is_object()) return nullptr;
  auto it = attrs.find(key);
  return it == attrs.end() ? nullptr : &*it;
}

// The text form of an attribute for comparisons and messages: a text
// unchanged, any other value as the host's str() writes it; `absent` when the
// key is missing.
std::string attr_text(const Value& attrs, std::string_view key, std::string_view absent) {
  const Value* v = attr(attrs, key);
  if (v == nullptr) return std::string(absent);
  if (v->is_string()) return v->get_ref<const std::string&>();
  return vesk::py::py_str(*v);
}

void require_each(const MIRLRecord& record, VerifyReport& report, std::initializer_list<std::string_view> keys,
                  const char* code, std::string_view prefix) {
  for (std::string_view key : keys) {
    if (_missing(record.attrs, key)) {
      std::string message(prefix);
      message += key;
      report.add(kError, code, std::move(message), record.id);
    }
  }
}

void require_one(const MIRLRecord& record, VerifyReport& report, std::string_view key, const char* code,
                 const char* message) {
  if (_missing(record.attrs, key)) report.add(kError, code, message, record.id);
}

void verify_pack_shape(const MIRLRecord& record, VerifyReport& report) {
  const Value* mode = attr(record.attrs, "mode");
  const bool mode_ok = mode != nullptr && mode->is_string() && vesk::mirl::is_pack_mode(mode->get_ref<const std::string&>());
  if (!mode_ok) {
    report.add(kError, "invalid_pack_mode", "Invalid PACK mode " + attr_text(record.attrs, "mode", "None"), record.id);
  }
  const Value* refs = attr(record.attrs, "refs");
  if (refs == nullptr || !refs->is_array()) {
    report.add(kError, "missing_pack_refs", "PACK record requires refs list", record.id);
  }
  const Value* payload = attr(record.attrs, "payload");
  if (payload == nullptr || !payload->is_object()) {
    report.add(kError, "missing_pack_payload", "PACK record requires payload dict", record.id);
  }
}

// Key of the symbol map: the namespace (null kept apart from any text) and
// the symbol, length-prefixed so that no namespace can run into the symbol.
std::string symbol_key(const vesk::mirl::NullableText& ns, const std::string& symbol) {
  std::string key = ns ? std::to_string(ns->size()) + ":" + *ns : std::string("-");
  key += symbol;
  return key;
}

}  // namespace

bool namespace_is_valid(std::string_view ns) noexcept {
  if (ns.empty()) return false;
  for (unsigned char c : ns) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string symbol_text(const Value& attrs, std::string_view key) { return attr_text(attrs, key, ""); }

bool symbols_collide(std::string_view held, std::string_view expansion) noexcept {
  return !held.empty() && held != expansion;
}

std::string symbol_collision_message(std::string_view symbol, const vesk::mirl::NullableText& ns) {
  std::string message = "Symbol ";
  message += symbol;
  message += " collides with a different expansion in namespace ";
  message += nullable_text(ns);
  return message;
}

bool _missing(const Value& attrs, std::string_view key) {
  const Value* v = attr(attrs, key);
  if (v == nullptr || v->is_null()) return true;
  return v->is_string() && v->get_ref<const std::string&>().empty();
}

void _verify_kind_specific(const MIRLRecord& record, VerifyReport& report) {
  switch (record.kind) {
    case RecordKind::RAW:
      require_one(record, report, "content", "missing_content", "RAW record requires content");
      return;  // RAW records are exempt from the status test
    case RecordKind::SPAN:
      require_each(record, report, {"raw_id", "start", "end"}, "missing_span_field", "SPAN record requires ");
      break;
    case RecordKind::ENT:
      require_each(record, report, {"entity_type", "label"}, "missing_entity_field", "ENT record requires ");
      break;
    case RecordKind::CLM:
      require_each(record, report, {"subject", "predicate", "object"}, "missing_claim_field", "CLM record requires ");
      break;
    case RecordKind::EVT:
      require_each(record, report, {"actor", "action"}, "missing_event_field", "EVT record requires ");
      break;
    case RecordKind::REL:
      require_each(record, report, {"src", "predicate", "dst"}, "missing_relation_field", "REL record requires ");
      break;
    case RecordKind::STA:
      if (_missing(record.attrs, "target") || _missing(record.attrs, "fields")) {
        report.add(kError, "missing_state_field", "STA record requires target and fields", record.id);
      }
      break;
    case RecordKind::SYM:
      require_each(record, report, {"symbol", "expansion"}, "missing_symbol_field", "SYM record requires ");
      break;
    case RecordKind::PACK:
      verify_pack_shape(record, report);
      break;
    case RecordKind::FLOW:
      require_one(record, report, "op", "missing_flow_op", "FLOW record requires op");
      break;
    case RecordKind::PROV:
      // Presence is enough here: a null or empty role still names the role.
      if (attr(record.attrs, "entity") == nullptr && attr(record.attrs, "activity") == nullptr &&
          attr(record.attrs, "agent") == nullptr) {
        report.add(kError, "missing_prov_role", "PROV record requires entity, activity, or agent", record.id);
      }
      break;
    case RecordKind::META:
      require_one(record, report, "schema", "missing_meta_schema", "META record requires schema");
      break;
  }
  if (record.foreign_status) {
    report.add(kError, "invalid_status", "Invalid status " + *record.foreign_status, record.id);
  }
}

namespace {
const Value& empty_refs() {
  static const Value kEmpty = Value::array();
  return kEmpty;
}
[[maybe_unused]] const bool kEmptyRefsMade = vesk::fork::make_at_import<&empty_refs>();
}  // namespace

void _verify_exact_pack(const MIRLRecord& record, const RecordIndex& records, VerifyReport& report) {
  // Shapes that cannot hold what an exact pack needs count as empty: the
  // kind-specific checks already report a "refs" that is no list or a
  // "payload" that is no map.
  const Value& kEmpty = empty_refs();
  const Value* refs = attr(record.attrs, "refs");
  if (refs == nullptr || !refs->is_array()) refs = &kEmpty;
  const Value* payload = attr(record.attrs, "payload");
  const Value* encoded = payload == nullptr ? nullptr : attr(*payload, "records");
  if (encoded == nullptr || !encoded->is_array()) encoded = &kEmpty;

  if (refs->size() != encoded->size()) {
    report.add(kError, "exact_pack_mismatch", "Exact pack refs and payload record counts differ", record.id);
    return;
  }
  for (std::size_t i = 0; i < refs->size(); ++i) {
    const Value& ref = (*refs)[i];
    const std::string expected_id = ref.is_string() ? ref.get_ref<const std::string&>() : vesk::py::py_str(ref);
    // Only a text can name a record; any other ref names none.
    const MIRLRecord* target = ref.is_string() ? records.find(expected_id) : nullptr;
    if (target == nullptr) {
      report.add(kError, "exact_pack_missing_ref", "Exact pack missing referenced record " + expected_id, record.id);
      continue;
    }
    bool same = false;
    // A record holding a status that is no member has no dictionary form, so
    // no payload entry can reproduce it.
    if (!target->foreign_status) same = vesk::py::py_equal(target->to_dict(), (*encoded)[i]);
    if (!same) {
      report.add(kError, "exact_pack_not_reversible",
                 "Exact pack payload for " + expected_id + " does not match MIRL JSON equivalence", record.id);
    }
  }
}

VerifyReport verify_ir(const IRBatch& batch) {
  VerifyReport report;
  const RecordIndex records = batch.by_id();
  // The id map holds one entry per distinct id, so a batch whose map is as
  // long as its list has no repeated id and needs no set of seen ids.
  const bool ids_repeat = records.size() != batch.records.size();
  std::unordered_set<std::string_view> seen_ids;
  if (ids_repeat) seen_ids.reserve(batch.records.size());
  std::unordered_map<std::string, std::string> symbol_map;

  for (const MIRLRecord& record : batch.records) {
    if (ids_repeat && !seen_ids.insert(record.id).second) {
      report.add(kError, "duplicate_id", "Record id must be unique", record.id);
    }
    if (!record.ns || !namespace_is_valid(*record.ns)) {
      report.add(kError, "invalid_namespace", "Invalid namespace: " + nullable_text(record.ns), record.id);
    }
    if (!record.scope || !vesk::mirl::is_valid_scope(*record.scope)) {
      report.add(kError, "invalid_scope", "Invalid scope: " + nullable_text(record.scope), record.id);
    }
    if (!(record.conf >= 0.0 && record.conf <= 1.0)) {  // NaN fails both comparisons
      report.add(kError, "invalid_confidence", "Confidence must be between 0 and 1", record.id);
    }
    if (record.kind != RecordKind::RAW && !record.ext.is_object()) {
      report.add(kError, "invalid_extension", "ext must be a dictionary", record.id);
    }
    _verify_kind_specific(record, report);
    for (const std::string& prov_id : record.prov) {
      const MIRLRecord* target = records.find(prov_id);
      if (target == nullptr) {
        report.add(kError, "missing_provenance", "Missing provenance record " + prov_id, record.id);
      } else if (target->kind != RecordKind::PROV) {
        report.add(kError, "invalid_provenance", prov_id + " is not a PROV record", record.id);
      }
    }
    for (const std::string& evidence_id : record.evidence) {
      const MIRLRecord* target = records.find(evidence_id);
      if (target == nullptr) {
        report.add(kError, "missing_evidence", "Missing evidence record " + evidence_id, record.id);
      } else if (target->kind != RecordKind::SPAN && target->kind != RecordKind::RAW) {
        report.add(kError, "invalid_evidence", evidence_id + " must be SPAN or RAW", record.id);
      }
    }
    if (record.kind == RecordKind::SYM) {
      const std::string symbol = symbol_text(record.attrs, "symbol");
      std::string expansion = symbol_text(record.attrs, "expansion");
      std::string& stored = symbol_map[symbol_key(record.ns, symbol)];
      if (symbols_collide(stored, expansion)) {
        report.add(kError, "symbol_collision", symbol_collision_message(symbol, record.ns), record.id);
      }
      stored = std::move(expansion);  // the last expansion seen is what later records meet
    }
  }

  for (const MIRLRecord& record : batch.records) {
    if (record.kind != RecordKind::PACK) continue;
    const Value* mode = attr(record.attrs, "mode");
    if (mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "exact") {
      _verify_exact_pack(record, records, report);
    }
  }
  return report;
}

}  // namespace vesk::verify
