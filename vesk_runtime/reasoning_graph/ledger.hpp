// The reasoning graph: the append-only ledger of agent reasoning runs, kept in
// seven tables of the store's SQLite database beside the records and the
// workspace runs. A run is a workspace_run row; inside it the ledger holds
// typed nodes with their full status history, typed edges, verifications
// with verdicts and retries, the links of verified outcomes to the checks
// they rest on, and recorded retrieval decisions with their ranked
// candidate pools. Triggers in the database refuse every update and delete
// of a ledger row and hold rows to their run's namespace and scope, so the
// rules hold even for rows inserted by other means.
//
// This header is the module's whole C++ interface:
//   - the closed vocabulary (value sets, status map, limits, schema
//     versions, identifier prefixes) and the candidate record;
//   - the set-up the store runs at every start (`init_reasoning_graph`), with
//     the migration of older retrieval tables and the schema validators;
//   - the field checks and run membership shared by every writer;
//   - the writers (nodes, edges, status moves, verifications, verified
//     outcomes) and the readers they return through.
//
// Arguments that come from callers are Values: the host passes loosely
// typed input on unchanged and every check (type, trimming, limits, closed
// sets) happens here, in a fixed order in which the first failure decides.
//
// Transactions: every writer first opens "begin immediate" when the
// connection has no open transaction, and joins the open one otherwise; it
// never commits and never rolls back. The caller commits after a return and
// rolls back after an exception, so a call is stored whole or not at all.
// Readers open nothing and never commit. Set-up runs on the store's own
// set-up connection; each migration step is one transaction of its own.
//
// Threads: the constants are immutable; the functions keep no state and use
// only the connection they are given, which one thread uses at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/retrieval_policy.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::reasoning_graph {

using vesk::py::Value;
using vesk::sqlite::Connection;
using vesk::sqlite::Row;
using vesk::sqlite::SqlValue;

// ---------------------------------------------------------------------------
// Vocabulary. Each set is listed in the order in which the table checks list
// it; membership is an exact comparison of the normalised word.

inline constexpr std::array<std::string_view, 7> REASONING_NODE_KINDS = {
    "objective", "question", "premise", "hypothesis", "inference", "decision", "outcome"};
inline constexpr std::array<std::string_view, 10> REASONING_RELATIONS = {
    "decomposes", "uses", "supports", "opposes", "derives", "tests", "selects", "answers", "supersedes", "produces"};
inline constexpr std::array<std::string_view, 6> REASONING_STATUSES = {"open",     "supported", "challenged",
                                                                       "accepted", "rejected",  "superseded"};
inline constexpr std::array<std::string_view, 4> REASONING_CHECK_KINDS = {"test", "tool", "review", "challenge"};
inline constexpr std::array<std::string_view, 4> REASONING_VERDICTS = {"passed", "failed", "error", "contradicted"};
inline constexpr std::array<std::string_view, 4> RETRIEVAL_MODES = {"vector", "graph", "hybrid", "mix"};
inline constexpr std::array<std::string_view, 5> RETRIEVAL_INTENTS = {"structured", "semantic", "hybrid", "graph",
                                                                      "mix"};
inline constexpr std::array<std::string_view, 4> RETRIEVAL_SOURCES = {"sql", "vector", "graph", "chroma"};
// Relations whose edge, ending at a node, counts as support for it; in
// ascending order, the order in which the support test binds them.
inline constexpr std::array<std::string_view, 5> _SUPPORTING_RELATIONS = {"answers", "derives", "supports", "tests",
                                                                          "uses"};
// Kinds that move to "accepted" only with explicit support.
inline constexpr std::array<std::string_view, 3> _SUPPORT_REQUIRED_KINDS = {"decision", "inference", "outcome"};
// The leg-limit keys of a retrieval decision, in column order (sql_limit,
// vector_limit, graph_limit).
inline constexpr std::array<std::string_view, 3> _RETRIEVAL_LEGS = {"sql", "vector", "graph"};
inline constexpr std::array<std::string_view, 2> _SEMANTIC_BACKENDS = {"vesk", "chroma"};
// What a reader reports for a candidate's stored record.
inline constexpr std::array<std::string_view, 4> RECORD_INTEGRITY_STATES = {"current", "missing", "boundary_changed",
                                                                            "content_changed"};

template <std::size_t N>
constexpr bool in_set(const std::array<std::string_view, N>& set, std::string_view word) noexcept {
  for (std::string_view member : set)
    if (member == word) return true;
  return false;
}

// The status map: the statuses to which a node in `status` may move next
// (empty for "superseded" and for any word outside the set). No status may
// follow itself.
const std::vector<std::string_view>& _STATUS_TRANSITIONS(std::string_view status);
bool transition_allowed(std::string_view from, std::string_view to) noexcept;

inline constexpr std::int64_t MAX_RETRIEVAL_CANDIDATES = 128;
inline constexpr std::int64_t REASONING_SCHEMA_VERSION = 1;
inline constexpr std::int64_t REASONING_RETRIEVAL_SCHEMA_VERSION = 1;
inline constexpr std::int64_t REASONING_VERIFICATION_SCHEMA_VERSION = 1;

// The only fusion policy a recorded retrieval decision may name.
inline constexpr std::string_view RETRIEVAL_POLICY = vesk::retrieval_policy::FUSION_POLICY;

// Prefixes of generated identifiers (each followed by 32 hex digits of a
// random version-4 UUID).
inline constexpr std::string_view NODE_ID_PREFIX = "reason:";
inline constexpr std::string_view STATE_ID_PREFIX = "reason-state:";
inline constexpr std::string_view EDGE_ID_PREFIX = "reason-edge:";
inline constexpr std::string_view VERIFICATION_ID_PREFIX = "reason-verify:";
inline constexpr std::string_view RETRIEVAL_ID_PREFIX = "reason-retrieval:";
inline constexpr std::string_view CANDIDATE_ID_PREFIX = "reason-candidate:";

// One ranked retrieval candidate as a caller hands it to the retrieval
// writer. A plain value: nothing is checked when it is built (the fields
// hold whatever the caller gave); the retrieval writer applies every rule.
// Equal when all seven fields are equal in the host's sense.
struct ReasoningRetrievalCandidate {
  Value record_id;
  Value rank;
  Value score;
  Value selected;
  Value sources;
  Value record_sha256;
  Value reasons = Value::array();

  friend bool operator==(const ReasoningRetrievalCandidate& a, const ReasoningRetrievalCandidate& b) noexcept;
};

// ---------------------------------------------------------------------------
// Tables and set-up

// The set-up script: the seven tables, twelve indexes and 22 triggers, every
// statement conditional ("if not exists").
extern const char* const REASONING_SCHEMA_SCRIPT;
// Names of the four retrieval guards that set-up drops and creates again
// from the script whenever a database holds them otherwise (missing, or
// with another definition), in the order of dropping.
inline constexpr std::array<std::string_view, 4> REFRESHED_RETRIEVAL_GUARDS = {
    "reasoning_retrieval_scope_guard", "reasoning_retrieval_candidate_scope_guard",
    "reasoning_retrieval_finalize_guard", "reasoning_retrieval_seq_guard"};

// Brings the reasoning tables to the current layout on the store's set-up
// connection: the retrieval migration (ending with the guard refresh), the
// set-up script and the time-view columns in one transaction under the
// write lock (a savepoint inside the caller's transaction), then both
// validators. Any error rolls the transaction back, propagates, and the
// later steps do not run; an incompatible database raises RuntimeError
// naming what is missing. Idempotent: a database that already holds every
// column, object and guard definition is only read (no write lock, no
// commit), so opening it leaves other connections' caches valid.
void init_reasoning_graph(Connection& connection);

// The column names of `table` ("pragma table_info"); empty when no such
// table exists. `table` must be one of the fixed table names of the module.
std::set<std::string> _table_columns(Connection& connection, std::string_view table);
// Adds the columns an older retrieval or candidate table lacks and fills
// them for the rows already stored (sequence, identity and snapshot
// backfills), then drops the four refreshed guards. All of it is one
// transaction that holds the write lock from the first catalogue read: it is
// applied whole or not at all (a start that fails half-way leaves a database
// the next start brings forward again), and stores starting at once in
// several processes bring the database forward once.
void _migrate_reasoning_retrieval_schema(Connection& connection);
// Adds graph_at and graph_include_history to an older retrieval table (one
// transaction under the write lock, as the migration above).
void _migrate_reasoning_retrieval_time_view(Connection& connection);
// RuntimeError "incompatible reasoning retrieval schema; missing columns: a, b"
// (and the candidate-table and trigger forms) for a database that still
// lacks what the retrieval tables need.
void _validate_reasoning_retrieval_schema(Connection& connection);
// The same for the verification and outcome-link tables.
void _validate_reasoning_verification_schema(Connection& connection);

// ---------------------------------------------------------------------------
// Field checks and run membership

// A mandatory text: TypeError "<field> must be a string" for a value that is
// not text; trimmed (Unicode white space); ValueError "<field> is required"
// when empty, "<field> exceeds <limit> characters" when longer than `limit`
// code points. Returns the trimmed text.
std::string _required_text(const Value& value, std::string_view field, std::size_t limit);

// A bounded list of identifiers. `values` is a list (its first 257 items are
// read), a text (taken as its characters, as the host iterates a str) or a
// map (its keys); anything else raises TypeError "'<type>' object is not
// iterable". More than 256 items: ValueError "<field> supports at most 256
// references" (counted over the raw items); an item that is not text:
// TypeError "<field> values must be strings". Items are trimmed; empty ones
// and repeats are dropped; first occurrence order.
std::vector<std::string> _reference_ids(const Value& values, std::string_view field);
// The first `cap` items the host would see iterating `values` (a list's
// items, a text's characters, a map's keys); TypeError "'<type>' object is
// not iterable" for anything else.
std::vector<Value> _iter_items(const Value& values, std::size_t cap);

// The run row (run_id, ns, scope, agent_id) of `run_id`, matched exactly as
// given. KeyError "workspace run not found: <id>".
Row _run_row(Connection& connection, const Value& run_id);

// Every knowledge reference must be a knowledge node and every evidence id
// a stored record, both in namespace `ns` and scope `scope` (compared
// exactly). KeyError "knowledge node not found: <ref>" / "evidence record
// not found: <id>"; ValueError "knowledge reference crosses namespace or
// scope: <ref>" / "evidence reference crosses namespace or scope: <id>".
// Knowledge references are all examined before any evidence id.
void _validate_references(Connection& connection, const SqlValue& ns, const SqlValue& scope,
                          const std::vector<std::string>& knowledge_refs,
                          const std::vector<std::string>& evidence_record_ids);

// ---- writer conventions, shared by every writer of the module

// "begin immediate" unless a transaction is open.
void _begin_write(Connection& connection);
// The text form of a value as the host's str() gives it.
std::string _text_form(const Value& value);
// A closed-set word as compared: text form, trimmed, lower-cased.
std::string _normalized_word(const Value& value);
// prefix + 32 hex digits of a fresh random version-4 UUID.
std::string _new_id(std::string_view prefix);
// A caller's value when it is true in the host's sense (a non-empty text),
// else nullopt; what identifiers, agents and time stamps fall back from.
std::optional<SqlValue> _given(const Value& value);
// The call's time stamp: `created_at` when given (unchanged), else utc_now().
SqlValue _timestamp(const Value& created_at);
// "select coalesce(max(seq), 0) + 1 from <table> where run_id = ?"; `table`
// is one of reasoning_node, reasoning_edge, reasoning_retrieval,
// reasoning_verification.
std::int64_t _next_seq(Connection& connection, std::string_view table, const SqlValue& run_id);
// A clean reference list as its stored JSON array (compact, ASCII-escaped).
std::string _json_list(const std::vector<std::string>& values);
// A caller's argument as the parameter the host would bind for it.
SqlValue _param(const Value& value);
// A stored column as the host value the reader hands out.
Value _column(const Row& row, std::string_view name);

// ---------------------------------------------------------------------------
// Writers

struct NodeRequest {
  Value run_id;
  Value kind;
  Value summary;
  Value confidence = nullptr;
  Value agent_id = nullptr;
  Value operation = nullptr;
  Value knowledge_refs = Value::array();
  Value evidence_record_ids = Value::array();
  Value node_id = nullptr;
  Value created_at = nullptr;
};
// Appends one node and its first status row ("open", "node created"), and
// returns the node dictionary with its history.
Value add_reasoning_node(Connection& connection, const NodeRequest& request);

struct EdgeRequest {
  Value run_id;
  Value src_node_id;
  Value relation;
  Value dst_node_id;
  Value agent_id = nullptr;
  Value edge_id = nullptr;
  Value created_at = nullptr;
};
// Appends one typed edge between two nodes of the run and returns its edge
// dictionary (edge_id, run_id, seq, src_node_id, relation, dst_node_id,
// agent_id, created_at, schema_version).
Value add_reasoning_edge(Connection& connection, const EdgeRequest& request);

struct TransitionRequest {
  Value node_id;
  Value status;
  Value reason = nullptr;
  Value actor = nullptr;
  Value created_at = nullptr;
};
// Moves a node along the status map and returns the new state dictionary.
Value transition_reasoning_node(Connection& connection, const TransitionRequest& request);

struct VerificationRequest {
  Value run_id;
  Value subject_node_id;
  Value check_kind;
  Value check_ref;
  Value verdict;
  Value summary;
  Value result = nullptr;
  Value exit_code = nullptr;
  Value duration_ms = nullptr;
  Value knowledge_refs = Value::array();
  Value evidence_record_ids = Value::array();
  Value agent_id = nullptr;
  Value retry_of = nullptr;
  Value verification_id = nullptr;
  Value created_at = nullptr;
};
// Appends one verification of a node and returns its full dictionary.
Value record_reasoning_verification(Connection& connection, const VerificationRequest& request);

struct OutcomeRequest {
  Value run_id;
  Value summary;
  Value verification_ids = Value::array();
  Value confidence = nullptr;
  Value knowledge_refs = Value::array();
  Value evidence_record_ids = Value::array();
  Value supporting_node_ids = Value::array();
  Value agent_id = nullptr;
  Value created_at = nullptr;
};
// Writes an outcome node backed by current passed verifications, links it
// to its support, accepts it, and returns the node with its history.
Value finalize_verified_reasoning_outcome(Connection& connection, const OutcomeRequest& request);

// ---- status machine internals

// The node's latest state row; KeyError "reasoning node not found: <id>".
Row _current_status(Connection& connection, const Value& node_id);
// Whether a node (its reasoning_node row) has explicit support.
bool _has_support(Connection& connection, const Row& node);

// ---------------------------------------------------------------------------
// Readers the writers return through (defined with the module's readers)

// The node dictionary (16 keys, and "state_history" with the history);
// KeyError "reasoning node not found: <id>".
Value get_reasoning_node(Connection& connection, const Value& node_id, bool include_history);
// The full verification dictionary (21 keys); KeyError "reasoning
// verification not found: <id>".
Value get_reasoning_verification(Connection& connection, const Value& verification_id);

}  // namespace vesk::reasoning_graph
