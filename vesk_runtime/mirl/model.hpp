// The MIRL record model: the record vocabulary (kinds, statuses, symbols,
// scopes, pack modes), the record with its dictionary and one-line text
// forms, record batches with their batch text and batch JSON, the pack value
// and its PACK record, the result and report types other modules return, and
// the record text helpers (token estimate, cosine of term weights, textual
// fields of a record).
//
// Everything here is a plain value type. Nothing carries a lock: values may
// be read from several threads at once as long as nobody changes them
// meanwhile. The constants are built at compile time and never change.
//
// In C++ every value owns its data (maps and lists are copies). The Python
// binding keeps the sharing the host relies on (a record's own `ext`/`attrs`
// handed out by its dictionary form, a pack's own `refs`/`payload`, ...) on
// its own side; see binding/bind_mirl.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::mirl {

using vesk::py::Value;
using vesk::py::utc_now;  // the shared clock: "2025-03-04T05:06:07+00:00"

// ---------------------------------------------------------------------------
// Vocabulary

// The twelve record kinds, in declaration order. Each kind's value text is
// its own name ("CLM").
enum class RecordKind : std::uint8_t { RAW, SPAN, ENT, CLM, EVT, REL, STA, SYM, PACK, FLOW, PROV, META };
inline constexpr std::size_t RECORD_KIND_COUNT = 12;
inline constexpr std::array<RecordKind, RECORD_KIND_COUNT> ALL_RECORD_KINDS = {
    RecordKind::RAW, RecordKind::SPAN, RecordKind::ENT,  RecordKind::CLM,  RecordKind::EVT,  RecordKind::REL,
    RecordKind::STA, RecordKind::SYM,  RecordKind::PACK, RecordKind::FLOW, RecordKind::PROV, RecordKind::META};

// The eight statuses, in declaration order; their value texts are lower case.
enum class Status : std::uint8_t { ASSERTED, OBSERVED, INFERRED, HYPOTHETICAL, CONTRADICTED, SUPERSEDED, DEPRECATED, DELETED_SOFT };
inline constexpr std::size_t STATUS_COUNT = 8;
inline constexpr std::array<Status, STATUS_COUNT> ALL_STATUSES = {
    Status::ASSERTED,     Status::OBSERVED,   Status::INFERRED,   Status::HYPOTHETICAL,
    Status::CONTRADICTED, Status::SUPERSEDED, Status::DEPRECATED, Status::DELETED_SOFT};

// Value texts: "CLM", "asserted". Never fail.
std::string_view kind_value(RecordKind kind) noexcept;
std::string_view status_value(Status status) noexcept;
// Member names: "CLM", "ASSERTED" (as the host shows them in reprs).
std::string_view status_name(Status status) noexcept;

// Exact, case-sensitive lookup by value text; nullopt when no member matches.
std::optional<RecordKind> parse_record_kind(std::string_view value) noexcept;
std::optional<Status> parse_status(std::string_view value) noexcept;

// RecordKind(value) / Status(value): the member whose value equals `value`
// exactly. Any other value (another text, a number, null) raises ValueError
// "'clm' is not a valid RecordKind" / "None is not a valid Status" (the value
// as the host's repr shows it).
RecordKind record_kind(const Value& value);
Status status(const Value& value);

// SYMBOL_FOR_KIND: the one-character symbol of every kind, in this insertion
// order (ENT first, META last). The last four are not ASCII; the texts here
// are their UTF-8 bytes.
struct KindSymbol {
  RecordKind kind;
  std::string_view symbol;
};
inline constexpr std::array<KindSymbol, RECORD_KIND_COUNT> SYMBOL_FOR_KIND = {{
    {RecordKind::ENT, "@"},
    {RecordKind::CLM, "#"},
    {RecordKind::EVT, "!"},
    {RecordKind::REL, ">"},
    {RecordKind::STA, "~"},
    {RecordKind::PROV, "^"},
    {RecordKind::RAW, "%"},
    {RecordKind::SYM, "="},
    {RecordKind::SPAN, "\xC2\xA7"},      // U+00A7 SECTION SIGN
    {RecordKind::PACK, "\xE2\x97\x87"},  // U+25C7 WHITE DIAMOND
    {RecordKind::FLOW, "\xE2\x86\x92"},  // U+2192 RIGHTWARDS ARROW
    {RecordKind::META, "\xCE\xBC"},      // U+03BC GREEK SMALL LETTER MU
}};
// The symbol of `kind` ("#" for CLM).
std::string_view symbol_for_kind(RecordKind kind) noexcept;

namespace detail {
constexpr bool symbols_cover_every_kind() {
  for (RecordKind k : ALL_RECORD_KINDS) {
    int found = 0;
    for (const auto& e : SYMBOL_FOR_KIND) found += e.kind == k ? 1 : 0;
    if (found != 1) return false;
  }
  return SYMBOL_FOR_KIND.size() == ALL_RECORD_KINDS.size();
}
}  // namespace detail
// A kind without a symbol (or a symbol entry that names no kind) never builds.
static_assert(detail::symbols_cover_every_kind(), "SYMBOL_FOR_KIND must cover every RecordKind");

// The schema version every record carries by default.
inline constexpr std::string_view SCHEMA_VERSION = "mirl/0.1";
inline constexpr std::string_view DEFAULT_NAMESPACE = "local.default";
inline constexpr std::string_view DEFAULT_SCOPE = "project";

// VALID_SCOPES (listed sorted, as the public API prints it) and PACK_MODES.
inline constexpr std::array<std::string_view, 6> VALID_SCOPES = {"ephemeral", "global", "org", "project", "thread", "user"};
inline constexpr std::array<std::string_view, 3> PACK_MODES = {"context", "exact", "narrative"};
// Plain, case-sensitive membership.
bool is_valid_scope(std::string_view scope) noexcept;
bool is_pack_mode(std::string_view mode) noexcept;

// ---------------------------------------------------------------------------
// The record

// A text field that may hold null: a record read from outside input keeps an
// explicit null for "ns", "scope", "ver", "created_at", "updated_at", and
// "t0"/"t1" are absent by default. Records the core makes hold text in the
// first five; verification reports a null namespace or scope.
using NullableText = std::optional<std::string>;

// One MIRL record. Mutable; the constructor (aggregate or make_record) checks
// nothing: ids, namespaces, scopes, confidences and times are judged only by
// batch verification.
struct MIRLRecord {
  std::string id;
  RecordKind kind = RecordKind::RAW;
  NullableText ns = std::string(DEFAULT_NAMESPACE);
  NullableText scope = std::string(DEFAULT_SCOPE);
  NullableText ver = std::string(SCHEMA_VERSION);
  NullableText created_at;  // make_record fills both times from utc_now()
  NullableText updated_at;
  double conf = 1.0;
  Status status = Status::ASSERTED;
  NullableText t0;
  NullableText t1;
  std::vector<std::string> prov;
  std::vector<std::string> evidence;
  Value ext = Value::object();    // normally a map; any value may be assigned
  Value attrs = Value::object();  // normally a map; any value may be assigned
  // Set only by the binding when host code assigned a status that is no
  // member: that value as str() shows it. The writers (to_dict, to_text_line)
  // refuse such a record with ValueError; verification reports it as
  // "invalid_status". Records made or read by the core never hold one.
  std::optional<std::string> foreign_status;

  // The dictionary form: 15 keys "id" ... "attrs" in fixed order; "conf"
  // rounded to 6 decimals (ties to even), "kind"/"status" as value texts, null
  // for absent optional texts. In C++ the maps are copies.
  Value to_dict() const;
  // The dictionary form without "id" and "kind": 13 keys "ns" ... "attrs".
  Value payload_dict() const;
  // The text line: kind value, "|", id, "|", canonical JSON of payload_dict().
  // Raises ValueError when the id holds "|" (such a line could not be read
  // back; see id_fits_text_line).
  std::string to_text_line() const;
  // Appends the text line to `out` (same checks), for writers of many lines.
  void append_text_line(std::string& out) const;

  // Builds a record from a map in the dictionary form (a JSON object read
  // back). Missing "id"/"kind": KeyError naming the key; a kind/status value
  // that is no member: ValueError; "conf" null/list/map: TypeError, a text
  // that is no number: ValueError; "prov"/"evidence" null/number/bool:
  // TypeError (a text gives its characters, a map its keys); "ext"/"attrs"
  // null/number/text/list not of pairs: TypeError or ValueError. A key
  // present with null keeps null for the seven nullable texts. Input that is
  // not a map fails with TypeError on "id". Values of a JSON type the record
  // cannot hold (a non-text id, a number as namespace, a non-text prov id)
  // raise TypeError naming the field. Unknown keys are ignored.
  static MIRLRecord from_dict(const Value& data);
  static MIRLRecord from_dict(Value&& data);
  // from_dict(json.loads(payload)), with the same results and errors; the
  // canonical JSON of a dictionary form (what the store writes) is read
  // straight into the record without building the generic tree first.
  static MIRLRecord from_json_text(std::string_view payload);

  // Reads one text line (not trimmed). Messages start with "MIRL line" or
  // "MIRL line <n>": fewer than two "|" -> MIRLLineError ": expected
  // KIND|id|json payload"; payload not JSON -> MIRLLineError ": invalid JSON
  // payload: <reader's description>"; payload JSON but no object ->
  // TypeError (no prefix); from_dict refusal -> MIRLLineError ": invalid MIRL
  // record <quoted id>: <inner message>". The line's id and kind win over any
  // "id"/"kind" in the payload.
  static MIRLRecord from_text_line(std::string_view line, std::optional<std::int64_t> line_number = std::nullopt);

  // Field-by-field equality in field order (ext/attrs by the host's ==).
  friend bool operator==(const MIRLRecord& a, const MIRLRecord& b);
};

// A record with id and kind and every default, both times read from the clock
// (two separate readings).
MIRLRecord make_record(std::string id, RecordKind kind);

// True when a text line with this id reads back: the id holds no "|" (the
// reader splits the line at its first two bars).
bool id_fits_text_line(std::string_view id) noexcept;
// True when batch text with this id reads back: no "|" and none of the line
// boundaries that split batch text (\n \r \v \f \x1c \x1d \x1e U+0085
// U+2028 U+2029).
bool id_fits_batch_text(std::string_view id) noexcept;

// The ValueError of the text-line reader, with its cause (the host chains the
// inner failure as __cause__): the inner error's class and message.
class MIRLLineError : public vesk::py::ValueError {
 public:
  enum class Cause { None, KeyError, TypeError, ValueError, JSONDecodeError };
  MIRLLineError(const std::string& message, Cause cause, std::string cause_message)
      : vesk::py::ValueError(message), cause_(cause), cause_message_(std::move(cause_message)) {}
  Cause cause() const noexcept { return cause_; }
  // For KeyError the bare key; for JSONDecodeError the full "msg: line L column C (char P)".
  const std::string& cause_message() const noexcept { return cause_message_; }
  // For JSONDecodeError: the short description, the position (code points)
  // and the payload text it was read from.
  std::string json_msg;
  std::size_t json_pos = 0;
  std::string json_doc;

 private:
  Cause cause_;
  std::string cause_message_;
};

// Round to six decimal places as the dictionary forms do (correct rounding of
// the exact value, ties to even; non-finite values unchanged).
double round6(double x);

// Python-style quoted form of an id ('clm:x', or "it's" in double quotes).
std::string quoted_id(std::string_view id);

// ---------------------------------------------------------------------------
// Record batch

// Ids in order of first occurrence, each mapped to the last record carrying
// it (by_id). Pointers refer into the batch's list and stay valid while that
// list is not changed.
class RecordIndex {
 public:
  RecordIndex() = default;
  explicit RecordIndex(const std::vector<MIRLRecord>& records);
  const MIRLRecord* find(std::string_view id) const noexcept;
  bool contains(std::string_view id) const noexcept { return find(id) != nullptr; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // (id, record) in order of first occurrence.
  const std::vector<std::pair<std::string_view, const MIRLRecord*>>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::pair<std::string_view, const MIRLRecord*>> entries_;
  std::vector<std::uint32_t> table_;  // open addressing over entries_ (index + 1; 0 = empty)
};

// A batch of records: the unit in which records travel. Mutable; the batch
// order is the order of `records` and nothing here reorders it.
struct IRBatch {
  std::vector<MIRLRecord> records;

  // Batch text: the records' text lines in id order (stable, by code point),
  // joined by "\n", no trailing line feed; "" for an empty batch. Raises
  // ValueError for an id that holds "|" or a line boundary (id_fits_batch_text).
  std::string to_text() const;
  // Batch JSON: a new array of the records' dictionary forms in id order.
  Value to_json() const;
  // Lookup by id (later duplicates replace earlier ones; ids keep the place
  // of their first occurrence).
  RecordIndex by_id() const { return RecordIndex(records); }
  // The batch's records of that kind, in batch order. The text overload
  // selects nothing (and raises nothing) for a text that names no kind.
  std::vector<const MIRLRecord*> kind(RecordKind kind) const;
  std::vector<const MIRLRecord*> kind(std::string_view kind_text) const;

  // Reads batch text: splits at every line boundary, strips each line,
  // drops blank ones, numbers the rest from 1 and reads each with
  // MIRLRecord::from_text_line(line, number). The first failing line's
  // error propagates.
  static IRBatch from_text(std::string_view text);
  // Reads batch JSON: each element with MIRLRecord::from_dict, in payload
  // order; errors are the dictionary reader's, unwrapped. A payload that is
  // not an array fails as iterating it would in the host (a non-empty map or
  // text with TypeError, a number or null with TypeError).
  static IRBatch from_json(const Value& payload);

  friend bool operator==(const IRBatch& a, const IRBatch& b) { return a.records == b.records; }
};

// The records in id order (a stable sort by code point), as pointers into `records`.
std::vector<const MIRLRecord*> sorted_by_id(const std::vector<MIRLRecord>& records);

// ---------------------------------------------------------------------------
// Pack value and PACK record

struct Pack {
  std::string pack_id;
  std::string mode;  // one of PACK_MODES when valid; held unchanged
  std::string lens;
  std::vector<std::string> refs;
  Value payload = Value::object();
  std::int64_t budget = 0;
  bool reversible = false;
  std::int64_t token_cost = 0;
  std::string profile = "default";
  std::string created_at;  // make_pack fills it from utc_now()

  // "pack_id", "mode", "lens", "refs", "payload", "budget", "reversible",
  // "token_cost", "profile", "created_at".
  Value to_dict() const;
  // The PACK record: id pack_id, status observed, the given ns/scope, fresh
  // times, attrs "mode", "lens", "refs", "payload", "budget", "reversible",
  // "token_cost", "profile" in that order.
  MIRLRecord to_record(std::string_view ns = DEFAULT_NAMESPACE, std::string_view scope = DEFAULT_SCOPE) const;
  // Reads a PACK record's attrs back (kind, status, ns and scope are not
  // looked at). Missing keys take defaults ("context", "general", [], {}, 0,
  // false, 0, "default"); "budget"/"token_cost" convert as the host's int()
  // (float truncated, bool 0/1, signed decimal text; null/list/map
  // TypeError, other text ValueError, NaN ValueError, infinity
  // OverflowError); "reversible" by truth value; "refs" as a list (text ->
  // characters, map -> keys; null/number/bool TypeError); "payload" as a map
  // (list of pairs accepted). Errors are not wrapped. A "mode"/"lens" that is
  // not text, or non-text refs, raise TypeError (the fields are texts).
  static Pack from_record(const MIRLRecord& record);

  friend bool operator==(const Pack& a, const Pack& b);
};

// A pack with the required fields, profile "default" and created_at from the clock.
Pack make_pack(std::string pack_id, std::string mode, std::string lens, std::vector<std::string> refs, Value payload,
               std::int64_t budget, bool reversible, std::int64_t token_cost, std::string profile = "default");

// ---------------------------------------------------------------------------
// Result and report types

// One finding of verification. Its map form is written by VerifyReport::to_dict.
struct VerifyIssue {
  std::string level;
  std::string code;
  std::string message;
  std::optional<std::string> record_id;
  friend bool operator==(const VerifyIssue&, const VerifyIssue&) = default;
};

struct VerifyReport {
  std::vector<VerifyIssue> issues;
  // True exactly when no issue has the level "error" (exact comparison).
  bool valid() const noexcept;
  // Appends one issue.
  void add(std::string level, std::string code, std::string message, std::optional<std::string> record_id = std::nullopt);
  // {"valid": ..., "issues": [{"level", "code", "message", "record_id"}, ...]}
  Value to_dict() const;
  friend bool operator==(const VerifyReport&, const VerifyReport&) = default;
};

struct PersistReport {
  std::vector<std::string> stored_ids;
  std::string store_path;
  // What a write left out on purpose, each a map that says why (a symbol
  // promotion leaves out a proposal whose symbol is taken); empty for every
  // other write.
  std::vector<Value> left_out;
  Value to_dict() const;  // "stored_ids", "store_path", then "left_out" when not empty
  friend bool operator==(const PersistReport&, const PersistReport&) = default;
};

struct SearchCandidate {
  MIRLRecord record;
  double score = 0.0;
  std::vector<std::string> reasons;
  std::vector<MIRLRecord> evidence;
  Value to_dict() const;  // "record", "score" (rounded to 6), "reasons", "evidence"
  friend bool operator==(const SearchCandidate& a, const SearchCandidate& b);
};

struct SearchResult {
  std::string query;
  std::vector<SearchCandidate> candidates;
  Value to_dict() const;  // "query", "candidates"
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

struct TraceGraph {
  std::string root_id;
  std::vector<MIRLRecord> nodes;
  Value edges = Value::array();  // a list of maps from string to string
  Value to_dict() const;         // "root_id", "nodes", "edges"
  friend bool operator==(const TraceGraph& a, const TraceGraph& b);
};

struct ReconcileReport {
  std::vector<MIRLRecord> added_records;
  Value actions = Value::array();  // a list of maps with string keys
  Value to_dict() const;           // "added_records", "actions"
  friend bool operator==(const ReconcileReport& a, const ReconcileReport& b);
};

struct Artifact {
  std::string target;
  std::string body;
  Value metadata = Value::object();
  Value to_dict() const;  // "target", "body", "metadata"
  friend bool operator==(const Artifact& a, const Artifact& b);
};

// ---------------------------------------------------------------------------
// Record text helpers

// The token estimate of a text: tokenization::count_tokens (exact
// "cl100k_base" counts, or ceil(UTF-8 bytes / 4) without the tokenizer).
std::int64_t token_count(std::string_view text);

// Cosine of two term-weight maps (Value objects from term to number, integer
// or float, in insertion order). 0.0 when either map is empty or either norm
// is zero. Sums run in map order with the host's sum() (integers exactly,
// floats with Neumaier compensation); the result is neither rounded nor
// clamped. A weight that is not a number raises TypeError.
double cosine_similarity(const Value& left, const Value& right);

// The texts held in a record's attrs: a string value; the string elements of
// a list value; the string values of a map value in ascending key order;
// nothing else, one level deep. Views into record.attrs, valid while it is
// unchanged.
std::vector<std::string_view> iter_textual_fields(const MIRLRecord& record);
// The same items joined with single blanks (the text of a record as search
// and context rendering use it).
std::string textual_text(const MIRLRecord& record);

}  // namespace vesk::mirl
