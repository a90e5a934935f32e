// The workspace log: an append-only account of agent, chat and reasoning
// runs. One row per run in workspace_run and one row per typed, numbered
// event in workspace_event; triggers refuse every update and delete of a
// stored row, and a run's status is derived from its events when read.
//
// Every run's metadata and every event's payload is reduced to the closed
// schema of its kind before it is stored (sanitize_workspace_metadata,
// sanitize_workspace_payload): only named fields of the expected kind
// survive, texts and lists are cut to their limits, credential and
// model-internal keys are removed at every depth, and the paths of whatever
// was removed, replaced or cut are listed under "redacted_fields". That walk
// is the safety boundary of the log: nothing reaches a stored row without it.
//
// The connection-level writers work on a connection handed to them, join or
// open a transaction on it and never commit; the store's methods of the same
// names (vesk_runtime/storage) borrow a pooled connection and commit.
//
// Thread safety: the records are immutable values; the functions keep no
// state and may run on any number of threads (each on its own connection).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::workspace {

using vesk::py::Value;

inline constexpr std::int64_t WORKSPACE_SCHEMA_VERSION = 1;
// The only event types that may be appended, in ascending text order.
inline constexpr std::array<std::string_view, 12> WORKSPACE_EVENT_TYPES = {
    "answer_delta", "completion", "decision", "failure", "graph_activation", "hypothesis",
    "jlens_concept", "reasoning_summary", "retrieval", "run", "tool", "verification"};
bool is_workspace_event_type(std::string_view type) noexcept;

// The set-up script: two tables, three indexes, four append-only triggers,
// every statement conditional.
extern const char* const WORKSPACE_SCHEMA_SCRIPT;

// One run. to_dict gives the nine keys run_id, created_at, ns, scope,
// agent_id, model, provider, status, metadata (status as given, unchecked).
struct WorkspaceRun {
  std::string run_id;
  std::string created_at;
  std::string ns;
  std::string scope;
  std::optional<std::string> agent_id;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  Value metadata = Value::object();

  Value to_dict(std::string_view status = "running") const;
  friend bool operator==(const WorkspaceRun& a, const WorkspaceRun& b);
};

// One event. to_dict gives the nine keys event_id, run_id, seq, event_type,
// created_at, ns, scope, agent_id, payload.
struct WorkspaceEvent {
  std::int64_t event_id = 0;
  std::string run_id;
  std::int64_t seq = 0;
  std::string event_type;
  std::string created_at;
  std::string ns;
  std::string scope;
  std::optional<std::string> agent_id;
  Value payload = Value::object();

  Value to_dict() const;
  friend bool operator==(const WorkspaceEvent& a, const WorkspaceEvent& b);
};

// Runs the set-up script on `connection` (an open transaction is committed
// first; each statement then takes effect on its own). Idempotent; database
// errors propagate.
void init_workspace_schema(vesk::sqlite::Connection& connection);

// Records of stored rows (columns reached by name; extra columns ignored).
// Stored JSON that does not parse raises the JSON reader's ValueError; a
// missing column the row's lookup error.
WorkspaceRun workspace_run_from_row(const vesk::sqlite::Row& row);
WorkspaceEvent workspace_event_from_row(const vesk::sqlite::Row& row);

// "running" until a "completion" or "failure" event; the last such event in
// the order given decides ("completed" or "failed").
std::string run_status(const std::vector<WorkspaceEvent>& events);
std::string run_status_of_types(const std::vector<std::string>& event_types);

// ---- sanitising

inline constexpr std::size_t _MAX_STRING_CHARS = 4096;
inline constexpr std::int64_t _MAX_LIST_ITEMS = 256;

// A key lower-cased (Unicode default mapping) with everything but letters
// and numeric characters dropped: "X-Api-Key" gives "xapikey".
std::string _normalized_key(std::string_view key);
// True when the normalised key is a credential or model-internal key name.
bool _forbidden_key(std::string_view key);
const std::vector<std::string>& _credential_keys();
const std::vector<std::string>& _forbidden_telemetry_keys();

// Schema nodes are values: a kind name ("str", "nullable_str", "bool",
// "int", "float", "scalar"), a map from field name to node, the list
// ["list", item, limit] or the pair ["const", constant]; anything else is an
// unrecognised node.
Value _list(Value item_schema, std::int64_t limit = _MAX_LIST_ITEMS);
// The item schema and limit (at least 0) of a list schema node; nullopt for
// a node of any other form.
struct ListSchema {
  const Value& item;
  std::size_t limit;
};
std::optional<ListSchema> list_schema_of(const Value& schema);
// The node a map schema names for `key` (exact match); null when it names none.
const Value* schema_field(const Value& schema, std::string_view key);
// The run metadata schema and the schema of each event type.
const Value& _run_metadata_schema();
const Value& _event_payload_schemas();

// The walk of `value` against `schema`; appends to `redacted` the path of
// every value it removes, replaces or cuts. Never raises for any value.
// Integers of any size are kept exactly; a value with no JSON form (a binary
// value, as the binding makes of host objects that have none) matches no
// kind and is replaced and recorded like any other mismatch.
Value _sanitize_schema_value(const Value& value, const Value& schema, const std::string& path,
                             std::vector<std::string>& redacted);
// A new map reduced to the event type's schema, with "redacted_fields" (the
// distinct recorded paths, sorted) when anything was recorded. ValueError
// "workspace event schema is not defined: <type>" for an unknown type.
Value sanitize_workspace_payload(const Value& payload, std::string_view event_type);
// The same against the run metadata schema; raises nothing.
Value sanitize_workspace_metadata(const Value& payload);

// ---- writes (on the caller's connection; nothing is committed)

struct RunRequest {
  std::optional<std::string> run_id;  // null or empty: "ws:" + uuid4 hex
  std::string ns = "local.chat";
  std::string scope = "thread";
  std::optional<std::string> agent_id;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  Value metadata = nullptr;
  std::optional<std::string> created_at;  // null or empty: utc_now()
};

struct EventRequest {
  std::string run_id;
  std::string event_type;
  Value payload = nullptr;
  std::optional<std::string> created_at;
  std::optional<std::string> agent_id;  // null: the run's agent
};

// Inserts the run row inside the open transaction (or a new deferred one).
// ValueError "workspace namespace is required" / "workspace scope is
// required" for blank ones; a stored run id fails with the unique constraint.
WorkspaceRun create_workspace_run(vesk::sqlite::Connection& connection, const RunRequest& request);
// Appends the run's next event: checks the type (ValueError "unsupported
// workspace event type '<t>'; expected one of: ..."), begins an immediate
// transaction unless one is open, reads the run (KeyError "workspace run
// not found: <id>") and its next seq, inserts the sanitised row.
WorkspaceEvent append_workspace_event(vesk::sqlite::Connection& connection, const EventRequest& request);
// The message of a refused event type, given the value's quoted form.
std::string _unsupported_event_type_message(std::string_view quoted);

// ---- spreading activation

// Spreads activation from the seeds over the graph's "edges" (maps with
// "source", "target", "id", "confidence"), breadth first in both
// directions, by `decay` and each edge's confidence (empty: 1.0; clamped to
// 0..1) per hop, and returns at most max(1, limit) rows {"node_id",
// "activation" (rounded to 6 places), "hop", "from_node_id", "via_edge_id"},
// highest activation first, then fewer hops, then node id. Pure: reads only
// its arguments. ValueError "max_hops must be non-negative" / "decay must be
// in (0, 1]"; a confidence text that is no numeral raises ValueError when the
// edge is first followed; `limit` is converted after the traversal.
Value spread_graph_activation(const Value& graph, const Value& seed_ids, double max_hops = 2, double decay = 0.72,
                              const Value& limit = 64);

// ---- frames and fingerprints

// The JSON form of stored maps and frames: keys sorted at every depth, ","
// and ":", pure ASCII.
std::string workspace_json(const Value& value);
// "id: <event_id>\nevent: <event_type>\ndata: <JSON>\n\n". The map form
// raises KeyError for a missing "event_id" or "event_type", ValueError or
// TypeError for an event_id that is no integer.
std::string sse_frame(const WorkspaceEvent& event);
std::string sse_frame(const Value& event);
// SHA-256 of the text's UTF-8 bytes, 64 lower-case hex digits.
std::string content_fingerprint(std::string_view text);

}  // namespace vesk::workspace
