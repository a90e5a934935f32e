// The workspace log: tables, records, payload sanitising, the
// connection-level writers, event frames and content fingerprints.
#include "vesk_runtime/workspace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::workspace {

namespace sq = vesk::sqlite;
using vesk::py::KeyError;
using vesk::py::ValueError;

// Binary search works only while WORKSPACE_EVENT_TYPES stays in ascending byte order. A type
// inserted out of order could be missed here, and append_workspace_event would then refuse it as
// unsupported.
bool is_workspace_event_type(std::string_view type) noexcept {
  return std::binary_search(WORKSPACE_EVENT_TYPES.begin(), WORKSPACE_EVENT_TYPES.end(), type);
}

// ---------------------------------------------------------------------------
// Tables and records

// The no_replace triggers refuse an insert whose row id or unique key is
// already stored, whatever its conflict clause: a REPLACE deletes the row it
// conflicts with without firing delete triggers (unless a connection turns
// recursive triggers on), an UPSERT or INSERT OR IGNORE would keep or change
// it silently. Before an insert that names no row id SQLite reports it as -1,
// which no stored row of the store's own writes carries.
const char* const WORKSPACE_SCHEMA_SCRIPT = R"sql(
create table if not exists workspace_run (
  run_id text primary key,
  created_at text not null,
  ns text not null,
  scope text not null,
  agent_id text,
  model text,
  provider text,
  metadata_json text not null,
  schema_version integer not null default 1
);
create table if not exists workspace_event (
  event_id integer primary key autoincrement,
  run_id text not null references workspace_run(run_id),
  seq integer not null,
  event_type text not null,
  created_at text not null,
  ns text not null,
  scope text not null,
  agent_id text,
  payload_json text not null,
  schema_version integer not null default 1,
  unique (run_id, seq)
);
create index if not exists idx_workspace_event_run on workspace_event(run_id, seq);
create index if not exists idx_workspace_event_created on workspace_event(created_at);
create index if not exists idx_workspace_event_ns_scope on workspace_event(ns, scope);
create trigger if not exists workspace_run_no_update before update on workspace_run
for each row begin select raise(abort, 'workspace_run is append-only'); end;
create trigger if not exists workspace_run_no_delete before delete on workspace_run
for each row begin select raise(abort, 'workspace_run is append-only'); end;
create trigger if not exists workspace_event_no_update before update on workspace_event
for each row begin select raise(abort, 'workspace_event is append-only'); end;
create trigger if not exists workspace_event_no_delete before delete on workspace_event
for each row begin select raise(abort, 'workspace_event is append-only'); end;
create trigger if not exists workspace_run_no_replace before insert on workspace_run
when (new.rowid <> -1 and exists (select 1 from workspace_run where rowid = new.rowid))
  or exists (select 1 from workspace_run where run_id = new.run_id)
begin select raise(abort, 'workspace_run is append-only'); end;
create trigger if not exists workspace_event_no_replace before insert on workspace_event
when (new.event_id <> -1 and exists (select 1 from workspace_event where event_id = new.event_id))
  or exists (select 1 from workspace_event where run_id = new.run_id and seq = new.seq)
begin select raise(abort, 'workspace_event is append-only'); end;
)sql";

// Each statement in the script carries "if not exists", so running it again on an initialised
// database changes nothing. For the same reason, a column edited in the script does not reach a
// table that already exists.
void init_workspace_schema(sq::Connection& connection) { connection.executescript(WORKSPACE_SCHEMA_SCRIPT); }

namespace {

// Absent becomes JSON null while an empty string stays "", so readers can tell the two apart.
Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// SQLite columns do not enforce their declared type, so a value that is neither null nor text is
// turned into its text form instead of being refused.
std::optional<std::string> stored_optional(const sq::SqlValue& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_text()) return v.as_text();
  return vesk::py::py_str(v.to_value());
}

// Unlike stored_optional this has no null case: a null would be rendered as text, so use it for
// columns that are expected to hold a value.
std::string stored_text(const sq::SqlValue& v) {
  if (v.is_text()) return v.as_text();
  return vesk::py::py_str(v.to_value());
}

// An object built key by key without the linear lookup of operator[].
void put(Value& object, const char* key, Value v) {
  // Appends without looking for an existing entry, so the caller must use each key once per
  // object. Keys keep the order in which they were put.
  object.get_ref<Value::object_t&>().emplace_back(key, std::move(v));
}

}  // namespace

// The status is not a column of workspace_run. The caller passes it in, normally worked out from
// the run's events with run_status or run_status_of_types, since the run row itself can never be
// updated.
Value WorkspaceRun::to_dict(std::string_view status) const {
  Value out = Value::object();
  put(out, "run_id", run_id);
  put(out, "created_at", created_at);
  put(out, "ns", ns);
  put(out, "scope", scope);
  put(out, "agent_id", optional_text(agent_id));
  put(out, "model", optional_text(model));
  put(out, "provider", optional_text(provider));
  put(out, "status", std::string(status));
  put(out, "metadata", metadata);
  return out;
}

// Metadata is compared with py_equal and not with the JSON type's own operator, so a change to
// that helper also changes when two runs count as equal.
bool operator==(const WorkspaceRun& a, const WorkspaceRun& b) {
  return a.run_id == b.run_id && a.created_at == b.created_at && a.ns == b.ns && a.scope == b.scope &&
         a.agent_id == b.agent_id && a.model == b.model && a.provider == b.provider &&
         vesk::py::py_equal(a.metadata, b.metadata);
}

Value WorkspaceEvent::to_dict() const {
  Value out = Value::object();
  put(out, "event_id", event_id);
  put(out, "run_id", run_id);
  put(out, "seq", seq);
  put(out, "event_type", event_type);
  put(out, "created_at", created_at);
  put(out, "ns", ns);
  put(out, "scope", scope);
  put(out, "agent_id", optional_text(agent_id));
  put(out, "payload", payload);
  return out;
}

bool operator==(const WorkspaceEvent& a, const WorkspaceEvent& b) {
  return a.event_id == b.event_id && a.run_id == b.run_id && a.seq == b.seq && a.event_type == b.event_type &&
         a.created_at == b.created_at && a.ns == b.ns && a.scope == b.scope && a.agent_id == b.agent_id &&
         vesk::py::py_equal(a.payload, b.payload);
}

// Columns are looked up by name, so the query may list them in any order but must include every
// column read here. Metadata is parsed back from its stored JSON text.
WorkspaceRun workspace_run_from_row(const sq::Row& row) {
  WorkspaceRun run;
  run.run_id = stored_text(row["run_id"]);
  run.created_at = stored_text(row["created_at"]);
  run.ns = stored_text(row["ns"]);
  run.scope = stored_text(row["scope"]);
  run.agent_id = stored_optional(row["agent_id"]);
  run.model = stored_optional(row["model"]);
  run.provider = stored_optional(row["provider"]);
  run.metadata = vesk::py::json_loads(stored_text(row["metadata_json"]));
  return run;
}

// Reads the two integer columns directly and the rest as text. The payload is the form that was
// stored, so for an event written by append_workspace_event it is already sanitised and may carry
// "redacted_fields".
WorkspaceEvent workspace_event_from_row(const sq::Row& row) {
  WorkspaceEvent event;
  event.event_id = row["event_id"].as_int();
  event.run_id = stored_text(row["run_id"]);
  event.seq = row["seq"].as_int();
  event.event_type = stored_text(row["event_type"]);
  event.created_at = stored_text(row["created_at"]);
  event.ns = stored_text(row["ns"]);
  event.scope = stored_text(row["scope"]);
  event.agent_id = stored_optional(row["agent_id"]);
  event.payload = vesk::py::json_loads(stored_text(row["payload_json"]));
  return event;
}

namespace {

// The status rule over any sequence, given how to read an item's type.
template <class Items, class TypeOf>
std::string status_of(const Items& items, TypeOf type_of) {
  // The loop does not stop at the first match, so the last completion or failure decides:
  // completion then failure gives "failed", failure then completion gives "completed". Other types
  // leave the status alone, and an empty sequence is "running". Items must therefore come in seq
  // order.
  std::string status = "running";
  for (const auto& item : items) {
    const std::string& type = type_of(item);
    if (type == "completion") {
      status = "completed";
    } else if (type == "failure") {
      status = "failed";
    }
  }
  return status;
}

}  // namespace

// For callers that have fetched only the event types, which spares them parsing each payload. The
// explicit reference return type keeps the lambda from copying every string.
std::string run_status_of_types(const std::vector<std::string>& event_types) {
  return status_of(event_types, [](const std::string& t) -> const std::string& { return t; });
}

// Applies the same rule to full events, reading only event_type, so both entry points agree for
// the same history.
std::string run_status(const std::vector<WorkspaceEvent>& events) {
  return status_of(events, [](const WorkspaceEvent& e) -> const std::string& { return e.event_type; });
}

// ---------------------------------------------------------------------------
// Sanitising

const std::vector<std::string>& _credential_keys() {
  // Entries must be written as _normalized_key returns them: lower case, with no separators. An
  // entry such as "api_key" would never match, because the key under test has already lost its
  // underscore.
  static const std::vector<std::string> keys = {
      "accesstoken", "apikey",     "authorization", "authorizationheader", "bearer",       "bearertoken",
      "clientpassword", "clientsecret", "cookie",   "credential",          "credentials",  "idtoken",
      "passwd",      "password",   "privatekey",    "refreshtoken",        "secret",       "secretkey",
      "sessiontoken", "setcookie"};
  return keys;
}

const std::vector<std::string>& _forbidden_telemetry_keys() {
  // These names are matched in the same normalised form as the credential names, so
  // "chainofthought" covers "Chain-of-Thought" and "chain_of_thought".
  static const std::vector<std::string> keys = {
      "activationtensor", "activationtensors", "attentionweights", "chainofthought", "cot",
      "hiddenstate",      "hiddenstates",      "hiddenthoughts",   "internalreasoning", "logits",
      "rawactivation",    "rawactivations",    "rawreasoning"};
  return keys;
}

// Lower-cases the key and keeps only letters and numeric characters, so spelling variants meet in
// one form: "API-Key", "api_key" and "apiKey" all become "apikey". A key made only of punctuation
// becomes empty.
std::string _normalized_key(std::string_view key) {
  const std::string lowered = vesk::py::lower(key);
  std::string out;
  out.reserve(lowered.size());
  std::size_t i = 0;
  while (i < lowered.size()) {
    const unsigned char c = static_cast<unsigned char>(lowered[i]);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Characters outside ASCII are judged as whole code points, not byte by byte. The decoder
    // moves i past the character, which is why this branch has no increment of its own.
    const char32_t cp = vesk::py::utf8::next(lowered, i);
    if (vesk::py::cp_isalpha(cp) || vesk::py::cp_isnumeric(cp)) vesk::py::utf8::append(out, cp);
  }
  return out;
}

namespace {
// Merges both name lists into one hash set, built once, so the check made for each permitted
// payload key costs a single lookup.
const std::unordered_set<std::string>& forbidden_keys() {
  static const std::unordered_set<std::string> forbidden = [] {
    std::unordered_set<std::string> all(_credential_keys().begin(), _credential_keys().end());
    all.insert(_forbidden_telemetry_keys().begin(), _forbidden_telemetry_keys().end());
    return all;
  }();
  return forbidden;
}
// Has the set made at import and not on the first lookup. Only the call in the initialiser
// matters, so the constant itself is never read.
[[maybe_unused]] const bool kForbiddenKeysMade = vesk::fork::make_at_import<&forbidden_keys>();
}  // namespace

// The whole normalised name must match, not a part of it: "Set-Cookie" becomes "setcookie" and is
// forbidden, while "cookie_count" becomes "cookiecount" and is not.
bool _forbidden_key(std::string_view key) { return forbidden_keys().contains(_normalized_key(key)); }

// Encodes a list rule as the three-element array ["list", item schema, limit]. list_schema_of
// reads this layout back, so the two must change together.
Value _list(Value item_schema, std::int64_t limit) { return Value::array({"list", std::move(item_schema), limit}); }

// Any other shape gives nullopt, which lets the walker go on to try the constant form. The size
// test comes first so that the indexed reads stay within the array. A negative limit is raised to
// 0, which keeps no items.
std::optional<ListSchema> list_schema_of(const Value& schema) {
  if (!schema.is_array() || schema.size() != 3 || schema[0] != "list" || !schema[2].is_number_integer())
    return std::nullopt;
  const std::int64_t limit = schema[2].is_number_unsigned() ? std::numeric_limits<std::int64_t>::max()
                                                            : std::max<std::int64_t>(0, schema[2].get<std::int64_t>());
  return ListSchema{schema[1], static_cast<std::size_t>(limit)};
}

// A null result means the key is not permitted. The pointer leads into the schema passed in, so it
// must not outlive it; the schemas built here are function statics and stay in place.
const Value* schema_field(const Value& schema, std::string_view key) {
  for (const auto& [name, node] : schema.items()) {
    if (name == key) return &node;
  }
  return nullptr;
}

namespace {

// Field values are either a kind name such as "str" or a nested schema, and the walker tells them
// apart by JSON type. Each key must appear once, since put does not check for duplicates.
Value map_schema(std::initializer_list<std::pair<const char*, Value>> fields) {
  Value out = Value::object();
  for (const auto& [key, node] : fields) put(out, key, node);
  return out;
}

// Encodes a field whose stored value is fixed as the two-element array ["const", c]. With
// constant(false), an input of true is stored as false and its path is recorded as redacted.
Value constant(bool c) { return Value::array({"const", c}); }

// Kept as a function static so that the event schema table can copy it while being built, whatever
// the order of initialisation.
const Value& jlens_capability_schema() {
  static const Value schema = map_schema({{"available", "bool"},
                                          {"backend", "str"},
                                          {"mode", "str"},
                                          {"reason", "nullable_str"},
                                          {"model", "nullable_str"},
                                          {"revision", "nullable_str"},
                                          {"model_ref_hash", "nullable_str"},
                                          {"model_artifact_hash", "nullable_str"},
                                          {"lens_artifact_hash", "nullable_str"},
                                          {"genuine_jacobian_lens", "bool"},
                                          {"identity_verified", "bool"},
                                          {"downloads_enabled", "bool"},
                                          {"authenticated", "bool"}});
  return schema;
}

// "layer" is the one field here with kind "scalar", so it may be a number, a text, a boolean or
// null, where the other fields accept a single type.
const Value& jlens_concept_schema() {
  static const Value schema = map_schema({{"id", "str"},
                                          {"label", "str"},
                                          {"description", "str"},
                                          {"score", "float"},
                                          {"layer", "scalar"},
                                          {"module", "str"},
                                          {"rank", "int"},
                                          {"source", "str"}});
  return schema;
}

// The inner limit applies to each candidate separately. With the 128 candidates a retrieval event
// may hold, one payload can carry up to 128 * 32 = 4096 reasons.
const Value& candidate_schema() {
  static const Value schema =
      map_schema({{"record_id", "str"}, {"kind", "str"}, {"score", "float"}, {"reasons", _list("str", 32)}});
  return schema;
}

// The field names are those of the rows returned by spread_graph_activation, so its result can be
// stored as "nodes" without conversion. A key renamed on one side only would be dropped and listed
// as redacted.
const Value& activation_node_schema() {
  static const Value schema = map_schema({{"node_id", "str"},
                                          {"activation", "float"},
                                          {"hop", "int"},
                                          {"from_node_id", "nullable_str"},
                                          {"via_edge_id", "nullable_str"}});
  return schema;
}


// A top-level key gets no leading dot: "" and "model" give "model", while "candidates[0]" and
// "score" give "candidates[0].score".
std::string child_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

// An integer of any size as a floating-point number, correctly rounded;
// nullopt for one beyond the range of a double.
std::optional<double> int_as_float(const Value& v) {
  // The unsigned test must come first: is_number_integer is true for unsigned values too, and
  // reading one above the int64 range as signed would give a wrong number.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  // An integer too wide for 64 bits is converted from its decimal digits. strtod returns infinity
  // for one beyond the double range, such as a 400-digit number, and that becomes nullopt.
  const double d = std::strtod(std::string(vesk::py::big_int_digits(v)).c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Anything that is not text becomes "", and text over the limit is shortened. Both cases record
// the same path, so a redacted path can mean either a replaced or a truncated value.
Value sanitize_text(const Value& value, const std::string& path, std::vector<std::string>& redacted) {
  if (!value.is_string()) {
    redacted.push_back(path);
    return "";
  }
  const std::string& text = value.get_ref<const std::string&>();
  // Only a text of more than 4096 bytes can hold more than 4096 code points.
  if (text.size() > _MAX_STRING_CHARS && vesk::py::utf8::length(text) > _MAX_STRING_CHARS) {
    redacted.push_back(path);
    // The limit counts code points, so it is turned into a byte offset to avoid cutting through a
    // character. For 5000 two-byte characters the cut falls at byte 8192, after the 4096th.
    return text.substr(0, vesk::py::utf8::byte_offset(text, _MAX_STRING_CHARS));
  }
  return value;
}

}  // namespace

// The message is represented by its hash and length only. A "message" key in the request metadata
// is not listed, so its text is dropped and just the key name is reported.
const Value& _run_metadata_schema() {
  static const Value schema = map_schema({{"message_sha256", "str"},
                                          {"message_chars", "int"},
                                          {"use_memory", "bool"},
                                          {"persist_chat", "bool"},
                                          {"jspace_requested", "bool"}});
  return schema;
}

// Maps each event type to the fields its payload may keep. A type added to WORKSPACE_EVENT_TYPES
// needs an entry here too, or appending it passes the type check and then throws in
// sanitize_workspace_payload. A new payload field must also be listed, otherwise it is dropped and
// reported.
const Value& _event_payload_schemas() {
  static const Value schemas = map_schema({
      {"run", map_schema({{"status", "str"},
                          {"model", "str"},
                          {"provider", "str"},
                          {"memory_enabled", "bool"},
                          {"jspace_requested", "bool"},
                          {"jlens_capability", jlens_capability_schema()}})},
      {"retrieval", map_schema({{"status", "str"},
                                {"query_sha256", "str"},
                                {"candidates", _list(candidate_schema(), 128)},
                                {"asserted_context_ids", _list("str", 128)},
                                {"error", "nullable_str"}})},
      {"graph_activation", map_schema({{"status", "str"},
                                       {"seed_ids", _list("str", 128)},
                                       {"nodes", _list(activation_node_schema(), 128)},
                                       {"decay", "float"},
                                       {"max_hops", "int"},
                                       {"error", "nullable_str"}})},
      {"reasoning_summary",
       map_schema({{"summary", "str"}, {"source", "str"}, {"hidden_chain_of_thought", constant(false)}})},
      {"jlens_concept", map_schema({{"concept", jlens_concept_schema()},
                                    {"backend", "str"},
                                    {"model", "str"},
                                    {"revision", "str"},
                                    {"model_artifact_hash", "str"},
                                    {"lens_artifact_hash", "str"},
                                    {"identity_verified", constant(true)},
                                    {"raw_activations_persisted", constant(false)}})},
      {"tool", map_schema({{"tool", "str"}, {"status", "str"}, {"provider", "str"}, {"model", "str"}})},
      {"hypothesis", map_schema({{"hypothesis", "str"},
                                 {"status", "str"},
                                 {"confidence", "float"},
                                 {"evidence_ids", _list("str", 128)}})},
      {"decision", map_schema({{"decision", "str"}, {"memory_records", "int"}, {"memory_context_chars", "int"}})},
      {"verification", map_schema({{"check", "str"},
                                   {"status", "str"},
                                   {"reason", "nullable_str"},
                                   {"answer_sha256", "str"},
                                   {"answer_chars", "int"},
                                   {"memory_records", "int"},
                                   {"chat_persisted", "bool"},
                                   {"error", "nullable_str"}})},
      {"answer_delta", map_schema({{"text", "str"}, {"offset", "int"}, {"final", "bool"}})},
      {"completion", map_schema({{"status", "str"},
                                 {"model", "str"},
                                 {"memory_used", "int"},
                                 {"answer_chars", "int"},
                                 {"memory_error", "nullable_str"},
                                 {"persist_error", "nullable_str"}})},
      {"failure", map_schema({{"status", "str"}, {"stage", "str"}, {"error_type", "str"}, {"message", "str"}})},
  });
  return schemas;
}

// The schemas are made at import, in the order they use each other.
[[maybe_unused]] const bool kSchemasMade = vesk::fork::make_at_import(+[] {
  (void)jlens_capability_schema();
  (void)jlens_concept_schema();
  (void)candidate_schema();
  (void)activation_node_schema();
  (void)_run_metadata_schema();
  (void)_event_payload_schemas();
});

// Rebuilds the value in the shape the schema allows, choosing the rule by the schema's JSON type:
// object for a map, array for a list or constant, string for a single value. A mismatch does not
// throw; it yields a neutral value of the expected kind and adds the path to redacted. Recursion
// follows the schema and not the input, so deeply nested input cannot drive it deeper than the
// schema goes.
Value _sanitize_schema_value(const Value& value, const Value& schema, const std::string& path,
                             std::vector<std::string>& redacted) {
  // 1. A map schema: only named, permitted keys pass, each walked on.
  if (schema.is_object()) {
    if (!value.is_object()) {
      redacted.push_back(path);
      return Value::object();
    }
    Value out = Value::object();
    auto& fields = out.get_ref<Value::object_t&>();
    // The walk goes over the input's keys, so the output keeps their order and missing fields are
    // not filled in. A constant field is likewise written only when the payload contains its key.
    for (const auto& [key, item] : value.items()) {
      const std::string child = child_path(path, key);
      const Value* child_schema = schema_field(schema, key);
      // The forbidden names win over the schema, so listing such a field in a schema does not let
      // it through. "hidden_chain_of_thought" passes because its full normalised form,
      // "hiddenchainofthought", is not in the set; adding that name would remove the field from
      // reasoning summaries.
      if (child_schema == nullptr || _forbidden_key(key)) {
        redacted.push_back(child);
        continue;
      }
      fields.emplace_back(key, _sanitize_schema_value(item, *child_schema, child, redacted));
    }
    return out;
  }
  if (schema.is_array()) {
    // 2. A list schema: at most `limit` items; the rest are dropped unseen.
    if (const std::optional<ListSchema> list = list_schema_of(schema)) {
      if (!value.is_array()) {
        redacted.push_back(path);
        return Value::array();
      }
      std::size_t count = value.size();
      // Dropped items are reported once under the list's own path. With 130 ids and a limit of
      // 128, the first 128 are kept and a path such as "seed_ids" is recorded, with no entry for
      // the other two.
      if (count > list->limit) {
        redacted.push_back(path);
        count = list->limit;
      }
      Value out = Value::array();
      auto& items = out.get_ref<Value::array_t&>();
      items.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        // The index becomes part of the path, so a bad score in the third candidate is reported as
        // "candidates[2].score".
        items.push_back(_sanitize_schema_value(value[i], list->item, path + "[" + std::to_string(i) + "]", redacted));
      }
      return out;
    }
    // 3. A constant: always the constant.
    if (schema.size() == 2 && schema[0] == "const") {
      const Value& c = schema[1];
      if (!vesk::py::py_equal(value, c)) redacted.push_back(path);
      return c;
    }
    // An array that is neither a list rule nor a constant lets nothing through: the value becomes
    // null and is reported.
    redacted.push_back(path);
    return nullptr;
  }
  if (!schema.is_string()) {
    redacted.push_back(path);
    return nullptr;
  }
  const std::string& kind = schema.get_ref<const std::string&>();
  if (kind == "str" || kind == "nullable_str") {
    // Null is accepted only for the nullable kind. Any other value that is not text becomes "" for
    // both kinds, not null.
    if (kind == "nullable_str" && value.is_null()) return nullptr;
    return sanitize_text(value, path, redacted);
  }
  // There is no conversion by truthiness: the number 1 or the text "true" becomes false and is
  // reported.
  if (kind == "bool") {
    if (value.is_boolean()) return value;
    redacted.push_back(path);
    return false;
  }
  if (kind == "int") {
    if (vesk::py::is_int(value)) return value;  // booleans are not numbers here
    redacted.push_back(path);
    return 0;
  }
  if (kind == "float") {
    if (value.is_number_float()) return value;
    if (vesk::py::is_int(value)) {
      // A whole number given for a float field is accepted and stored as a float, so 1 becomes 1.0
      // without being reported.
      if (const std::optional<double> d = int_as_float(value)) return *d;
    }
    redacted.push_back(path);  // also an integer too large for a float
    return 0.0;
  }
  if (kind == "scalar") {
    // Big integers need their own test because is_number does not cover them. Arrays and objects
    // fall through to null, so "scalar" cannot be used to store nested data.
    if (value.is_null() || value.is_boolean() || value.is_number() || vesk::py::is_big_int(value)) return value;
    if (value.is_string()) return sanitize_text(value, path, redacted);
    redacted.push_back(path);
    return nullptr;
  }
  // A misspelt kind name in a schema ends here, so the field is stored as null and reported
  // instead of being passed on unchecked.
  redacted.push_back(path);
  return nullptr;
}

namespace {

// The schema must be a map, since the result has to be an object that can take the extra key.
// "redacted_fields" is added only when something was changed or dropped. A payload that is not an
// object gives an empty object with the root path, "", in that list. A "redacted_fields" key in
// the input is dropped like any unlisted key.
Value sanitize_with(const Value& payload, const Value& schema) {
  std::vector<std::string> redacted;
  Value out = _sanitize_schema_value(payload, schema, "", redacted);
  if (!redacted.empty()) {
    // Sorting makes the list independent of the input's key order and puts duplicates side by
    // side, which std::unique needs. The order is by text, so "nodes[10]" comes before "nodes[2]".
    std::sort(redacted.begin(), redacted.end());
    redacted.erase(std::unique(redacted.begin(), redacted.end()), redacted.end());
    Value paths = Value::array();
    for (std::string& p : redacted) paths.push_back(std::move(p));
    // No schema names "redacted_fields", so the walk never produced the key.
    put(out, "redacted_fields", std::move(paths));
  }
  return out;
}

}  // namespace

// A type with no schema throws instead of storing the payload as it came.
Value sanitize_workspace_payload(const Value& payload, std::string_view event_type) {
  const Value* schema = schema_field(_event_payload_schemas(), std::string(event_type));
  if (schema == nullptr) throw ValueError("workspace event schema is not defined: " + std::string(event_type));
  return sanitize_with(payload, *schema);
}

// All runs share one schema, so unlike the event variant this has no lookup that can fail.
Value sanitize_workspace_metadata(const Value& payload) { return sanitize_with(payload, _run_metadata_schema()); }

// ---------------------------------------------------------------------------
// Writes

namespace {

// Text holding nothing but whitespace counts as blank, as well as empty text.
bool blank(std::string_view s) { return vesk::py::strip(s).empty(); }

// An absent value is stored as SQL null and an empty string as empty text, which stored_optional
// reads back as the same two states.
sq::SqlValue sql_optional(const std::optional<std::string>& v) { return v ? sq::SqlValue(*v) : sq::SqlValue(); }

std::string event_types_list() {
  std::string out;
  for (std::string_view type : WORKSPACE_EVENT_TYPES) {
    if (!out.empty()) out += ", ";
    out += type;
  }
  return out;
}

}  // namespace

// The caller supplies the type already quoted, as append_workspace_event does with repr_str; no
// quotes are added here.
std::string _unsupported_event_type_message(std::string_view quoted) {
  return "unsupported workspace event type " + std::string(quoted) + "; expected one of: " + event_types_list();
}

// All checks and sanitising finish before the insert, so rejected input writes nothing. The
// function neither begins nor commits a transaction itself. Namespace and scope are tested for
// blankness but stored untrimmed. A run_id already in the table makes the no_replace trigger abort
// the insert.
WorkspaceRun create_workspace_run(sq::Connection& connection, const RunRequest& request) {
  if (blank(request.ns)) throw ValueError("workspace namespace is required");
  if (blank(request.scope)) throw ValueError("workspace scope is required");
  WorkspaceRun run;
  // An empty id counts as not given, so a caller passing "" gets a generated "ws:" id. The
  // timestamp on the next line follows the same rule.
  run.run_id = request.run_id && !request.run_id->empty() ? *request.run_id : "ws:" + vesk::py::uuid4_hex();
  run.created_at = request.created_at && !request.created_at->empty() ? *request.created_at : vesk::py::utc_now();
  run.ns = request.ns;
  run.scope = request.scope;
  run.agent_id = request.agent_id;
  run.model = request.model;
  run.provider = request.provider;
  // Null or otherwise empty metadata is swapped for an empty object first. Without that, null
  // would count as a type mismatch and leave a "redacted_fields" entry on a run that simply had no
  // metadata.
  run.metadata = sanitize_workspace_metadata(vesk::py::truthy(request.metadata) ? request.metadata : Value::object());
  connection.execute(
      "insert into workspace_run (run_id, created_at, ns, scope, agent_id, model, provider, metadata_json, "
      "schema_version) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {run.run_id, run.created_at, run.ns, run.scope, sql_optional(run.agent_id), sql_optional(run.model),
       sql_optional(run.provider), workspace_json(run.metadata), WORKSPACE_SCHEMA_VERSION});
  return run;
}

// Checks the type, finds the run, numbers the event, sanitises the payload and inserts the row.
// There is no commit here, so the caller must commit, and must roll back if this throws after the
// transaction has begun. The returned event holds the sanitised payload, matching what was stored.
WorkspaceEvent append_workspace_event(sq::Connection& connection, const EventRequest& request) {
  if (!is_workspace_event_type(request.event_type)) {
    throw ValueError(_unsupported_event_type_message(vesk::py::repr_str(request.event_type)));
  }
  // The write lock has to be held before max(seq) is read; otherwise two connections could compute
  // the same next number and one insert would fail. A transaction the caller has already opened is
  // used as it is.
  if (!connection.in_transaction()) connection.begin_immediate();
  const sq::Result run = connection.execute("select ns, scope, agent_id from workspace_run where run_id = ?",
                                            {request.run_id});
  const sq::Row* row = run.first();
  if (row == nullptr) throw KeyError("workspace run not found: " + request.run_id);
  // Numbering starts at 1 for each run: with no events, coalesce turns the null maximum into 0.
  // After seq 3 the next is 4. An aggregate without group by returns one row even for an empty
  // set, so first() has a row to read.
  const sq::Result next =
      connection.execute("select coalesce(max(seq), 0) + 1 from workspace_event where run_id = ?", {request.run_id});
  WorkspaceEvent event;
  event.run_id = request.run_id;
  event.seq = next.first()->operator[](0).as_int();
  event.event_type = request.event_type;
  event.created_at = request.created_at && !request.created_at->empty() ? *request.created_at : vesk::py::utc_now();
  // Namespace and scope are copied from the run and cannot be set by the request, so the events of
  // a run stay in its namespace. The row belongs to the run result above, which must stay alive
  // until these reads are done.
  event.ns = stored_text((*row)[0]);
  event.scope = stored_text((*row)[1]);
  // An agent id present in the request wins, even an empty one; the run's own agent is used only
  // when the request has none.
  event.agent_id = request.agent_id ? request.agent_id : stored_optional((*row)[2]);
  // A missing payload is treated as an empty object so that it is not reported as redacted.
  event.payload = sanitize_workspace_payload(vesk::py::truthy(request.payload) ? request.payload : Value::object(),
                                             request.event_type);
  const sq::Result inserted = connection.execute(
      "insert into workspace_event (run_id, seq, event_type, created_at, ns, scope, agent_id, payload_json, "
      "schema_version) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {event.run_id, event.seq, event.event_type, event.created_at, event.ns, event.scope,
       sql_optional(event.agent_id), workspace_json(event.payload), WORKSPACE_SCHEMA_VERSION});
  // event_id is the table's integer primary key and so the same as its rowid, which makes the last
  // inserted row id the new event's id.
  event.event_id = inserted.lastrowid;
  return event;
}

// ---------------------------------------------------------------------------
// Spreading activation

namespace {

// The text of an edge end, seed or edge id; an empty value gives "".
std::string id_text(const Value& v) {
  // Null, false and 0 count as no id, so an edge end or seed with such a value is ignored. Other
  // values are compared as text, so 7 and "7" name the same node.
  if (!vesk::py::truthy(v)) return "";
  return v.is_string() ? v.get<std::string>() : vesk::py::py_str(v);
}

// The weight of an edge, limited to the range 0 to 1. A missing or falsy confidence, which
// includes 0 and empty text, counts as not given and yields 1.0. Text is parsed as a number, so
// "0.4" gives 0.4, and 1.7 is lowered to 1.0.
double confidence_factor(const Value& edge) {
  auto it = edge.find("confidence");
  double c = 1.0;
  if (it != edge.end() && vesk::py::truthy(*it)) {
    if (it->is_number() || it->is_boolean()) {
      // Only true can arrive here as a boolean, since false was already taken as not given.
      c = it->is_boolean() ? 1.0 : it->get<double>();
    } else if (it->is_string()) {
      c = vesk::py::parse_float(it->get_ref<const std::string&>());
    } else {
      throw vesk::py::TypeError(std::string("float() argument must be a string or a real number, not '") +
                                vesk::py::type_name(*it) + "'");
    }
  }
  // The argument order matters for NaN: comparisons with it are false, so min passes it on and max
  // then returns 0.0. Swapping the arguments could let NaN into the scores.
  return std::max(0.0, std::min(c, 1.0));
}

// Points into the caller's graph, so an Edge must not outlive the call. The factor is filled in
// late, which means a malformed confidence raises an error only if the search actually reaches
// that edge.
struct Edge {
  const Value* map;
  std::string source, target, id;
  std::optional<double> factor;  // computed when the edge is first followed
};

// One arrival at a node, with the score it had when queued. Both from and via are empty for a
// seed; via is also empty when the edge has no id.
struct Step {
  std::string node;
  double score;
  std::int64_t hop;
  std::optional<std::string> from, via;
};

}  // namespace

// Spreads a score of 1.0 from each seed along the edges, multiplying by decay and the edge's
// confidence at every hop, and keeps the best score per node. With decay 0.5, an edge A-B of
// confidence 0.8 gives B 0.4 at hop 1, and an edge B-C of confidence 1 gives C 0.2 at hop 2. Seeds
// are returned even if no edge mentions them.
Value spread_graph_activation(const Value& graph, const Value& seed_ids, double max_hops, double decay,
                              const Value& limit) {
  // NaN needs its own test because NaN < 0 is false. Infinity is allowed and means no hop limit.
  if (std::isnan(max_hops) || max_hops < 0) throw ValueError("max_hops must be non-negative");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(decay > 0.0 && decay <= 1.0)) throw ValueError("decay must be in (0, 1]");
  std::vector<Edge> edges;
  if (graph.is_object()) {
    auto it = graph.find("edges");
    if (it != graph.end()) {
      if (it->is_null() || it->is_number() || it->is_boolean()) {
        throw vesk::py::TypeError(std::string("'") + vesk::py::type_name(*it) + "' object is not iterable");
      }
      if (it->is_array()) {
        for (const Value& e : *it) {
          if (!e.is_object()) continue;
          Edge edge{&e, id_text(e.value("source", Value())), id_text(e.value("target", Value())),
                    id_text(e.value("id", Value())), std::nullopt};
          // Both ends are needed to link nodes, so an edge lacking one is skipped without an
          // error. A missing id is allowed.
          if (edge.source.empty() || edge.target.empty()) continue;
          edges.push_back(std::move(edge));
        }
      }
    }
  }
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::size_t>>> adjacency;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // Each edge is listed under both of its ends, so activation flows either way regardless of
    // which end is the source. Entries hold an index into edges, so both directions share one
    // cached factor.
    adjacency[edges[i].source].emplace_back(edges[i].target, i);
    adjacency[edges[i].target].emplace_back(edges[i].source, i);
  }
  for (auto& [node, list] : adjacency) {
    // Only a strictly better score replaces an earlier one, so among equal scores the neighbour
    // order decides which edge is named as the route. Ordering by edge id and then neighbour fixes
    // that choice; edges equal in both keep their input order.
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
      const std::string& ia = edges[a.second].id;
      const std::string& ib = edges[b.second].id;
      if (ia != ib) return ia < ib;
      return a.first < b.first;
    });
  }
  std::vector<std::string> seeds;
  if (seed_ids.is_array()) {
    for (const Value& s : seed_ids) {
      std::string text = id_text(s);
      if (!text.empty()) seeds.push_back(std::move(text));
    }
  }
  // Makes the result independent of the order in which seeds were given, and queues a repeated
  // seed only once.
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());

  // Holds the highest score queued so far for each node, which may be ahead of the row already
  // written to output.
  std::unordered_map<std::string, double> best;
  std::deque<Step> queue;
  for (const std::string& seed : seeds) {
    best[seed] = 1.0;
    queue.push_back({seed, 1.0, 0, std::nullopt, std::nullopt});
  }
  std::unordered_map<std::string, Value> output;
  while (!queue.empty()) {
    Step step = std::move(queue.front());
    queue.pop_front();
    Value row = Value::object();
    put(row, "node_id", step.node);
    put(row, "activation", vesk::py::py_round(step.score, 6));
    put(row, "hop", step.hop);
    put(row, "from_node_id", optional_text(step.from));
    put(row, "via_edge_id", optional_text(step.via));
    // A node may be queued again when a better route turns up, and the later row then overwrites
    // the earlier one. The last write is the best, because a node's queued scores strictly rise
    // and the queue keeps their order. The final hop can therefore be longer than the shortest
    // path.
    output[step.node] = std::move(row);
    // A node at the limit is still reported but passes nothing on, so max_hops of 0 returns only
    // the seeds. A fraction acts as the next whole number: 1.5 still reaches hop 2.
    if (static_cast<double>(step.hop) >= max_hops) continue;
    auto adj = adjacency.find(step.node);
    if (adj == adjacency.end()) continue;
    for (const auto& [neighbour, index] : adj->second) {
      Edge& edge = edges[index];
      if (!edge.factor) edge.factor = confidence_factor(*edge.map);
      // Uses the unrounded score; the rounding to six places above affects only the reported row
      // and does not build up over hops.
      const double next = step.score * decay * *edge.factor;
      auto known = best.find(neighbour);
      // The -1.0 stands for a node not seen yet, so even a score of 0 is accepted once and the
      // node is reported. Requiring a strict gain also ends cycles: with decay and confidence both
      // 1, going back to a seed gives 1.0 again, which is not better and is skipped.
      if (next <= (known == best.end() ? -1.0 : known->second)) continue;
      best[neighbour] = next;
      queue.push_back({neighbour, next, step.hop + 1, step.node,
                       edge.id.empty() ? std::nullopt : std::optional<std::string>(edge.id)});
    }
  }
  std::vector<Value> rows;
  rows.reserve(output.size());
  for (auto& [node, row] : output) rows.push_back(std::move(row));
  // Highest activation first, then fewer hops, then node id. Node ids are unique in output, so no
  // ties remain and the hash map's iteration order does not show in the result. The comparison
  // uses the rounded activations, so scores that differ only beyond six places are ordered by hop.
  std::sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
    const double aa = a["activation"].get<double>(), ab = b["activation"].get<double>();
    if (aa != ab) return aa > ab;
    const std::int64_t ha = a["hop"].get<std::int64_t>(), hb = b["hop"].get<std::int64_t>();
    if (ha != hb) return ha < hb;
    return a["node_id"].get_ref<const std::string&>() < b["node_id"].get_ref<const std::string&>();
  });
  // A limit of 0 or below still returns the top row, if there is one.
  const std::int64_t keep = std::max<std::int64_t>(1, vesk::mirl::detail::as_int(limit));
  Value out = Value::array();
  for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < keep; ++i) out.push_back(std::move(rows[i]));
  return out;
}

// ---------------------------------------------------------------------------
// Frames and fingerprints

std::string workspace_json(const Value& value) { return vesk::py::canonical_json(value); }

namespace {

// Builds one server-sent event; the blank line at the end is what tells the client the event is
// complete. The data and the event type must each fit on one line, because a raw line break would
// start a new field. JSON meets this for text, since it escapes line breaks inside strings.
std::string frame(std::int64_t event_id, const std::string& event_type, const std::string& data) {
  std::string out;
  // The labels and line breaks take 21 characters, which leaves 19 of the 40 for the digits of the
  // id.
  out.reserve(data.size() + event_type.size() + 40);
  out += "id: ";
  out += std::to_string(event_id);
  out += "\nevent: ";
  out += event_type;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// Throws a TypeError when the event is not an object and a KeyError naming the key when it is
// absent. The reference points into the event and is valid only as long as it is.
const Value& required_key(const Value& event, const char* key) {
  if (!event.is_object()) throw vesk::py::TypeError("event must be a mapping, not " + std::string(vesk::py::type_name(event)));
  auto it = event.find(key);
  if (it == event.end()) throw KeyError(key);
  return *it;
}

}  // namespace

// The JSON data repeats the id and type that stand on their own lines, so a client can work from
// the data alone.
std::string sse_frame(const WorkspaceEvent& event) {
  return frame(event.event_id, event.event_type, workspace_json(event.to_dict()));
}

// For events already held as JSON. Both keys are checked before anything is serialised. The whole
// object goes into the data as given, extra keys included and without sanitising, while the id
// line uses the id converted to an integer.
std::string sse_frame(const Value& event) {
  const Value& id = required_key(event, "event_id");
  const Value& type = required_key(event, "event_type");
  const std::string data = workspace_json(event);
  const std::int64_t event_id = vesk::mirl::detail::as_int(id);
  return frame(event_id, type.is_string() ? type.get<std::string>() : vesk::py::py_str(type), data);
}

// Hashes the exact bytes, without trimming or normalising, so texts that differ only in spacing
// get different fingerprints. Invalid UTF-8 and encoded surrogates are refused first, so a
// fingerprint exists only for text that can be encoded as UTF-8.
std::string content_fingerprint(std::string_view text) {
  if (!vesk::py::utf8::valid(text, /*allow_surrogates=*/false)) {
    throw ValueError("'utf-8' codec can't encode character: surrogates not allowed");
  }
  return vesk::py::sha256_hex(text);
}

}  // namespace vesk::workspace
