// SQLiteStore: the system's one persistent store. It opens a private SQLite
// database file (or a shared in-memory database), brings its tables to the
// current layout at every opening, lends pooled connections, retries
// transient write failures, and persists, loads, deletes, traces, counts and
// lists MIRL records and the status of ingested documents.
//
// Ownership and threads: a store owns one ConnectionPool; every method
// borrows one pooled connection for its own work and gives it back before it
// returns, so a store may be used from many threads at once. Construction and
// close() run on one thread. Writers that own their transaction commit once;
// what a method leaves uncommitted is rolled back when its connection goes
// back to the pool. persist_ir, delete_ir and upsert_document_status are
// retried on transient failures (a locked database, a failed commit) by the
// store's write policy (retry_db_operation()).
//
// Failures are those of the Python host: vesk::py::SqliteOperationalError and
// SqliteIntegrityError with SQLite's message, OSError for unusable paths,
// ValueError / KeyError / TypeError as each method says, RuntimeError
// "ConnectionPool is closed" after close(), TimeoutError when no connection
// frees up in time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/reasoning_graph/decisions.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"
#include "vesk_runtime/storage/change_watch.hpp"
#include "vesk_runtime/storage/kept_counts.hpp"
#include "vesk_runtime/storage/pool.hpp"
#include "vesk_runtime/storage/retry.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"
#include "vesk_runtime/workspace.hpp"

namespace vesk::storage {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::Pack;
using vesk::mirl::PersistReport;
using vesk::mirl::TraceGraph;
using vesk::py::Value;
using vesk::sqlite::SqlValue;

// Makes `path` (after expanding a leading "~" and resolving links) a private
// database file: creates a missing parent directory and missing ancestors
// with mode 0700 (make_private_directories), sets an existing file to mode 0600 or
// creates the file exclusively with mode 0600. A path that exists and is not
// a regular file raises OSError "database path must name a regular file".
void _prepare_private_database(std::string_view path);

// Lower-cases a label (full Unicode mapping) and joins its whitespace-split
// pieces with one blank: "  Ada\tLOVELACE " gives "ada lovelace".
std::string _normalize_entity_label(std::string_view label);

// The ids a record names itself, in order: prov, evidence, then the text
// values of attrs "src", "dst", "target", "raw_id", "subject" and "object".
std::vector<std::string> _trace_refs(const MIRLRecord& record);

// The record stored under `record_id`, read on the caller's connection (and
// inside its transaction), or nullopt.
std::optional<MIRLRecord> _load_record_by_id(sqlite::Connection& connection, std::string_view record_id);

// A document_status row as its 13-entry dictionary (metadata parsed back).
Value _document_status_row(const sqlite::Row& row);

// An improvement_proposal row as its 14-key dictionary (the latest-decision
// keys null unless the row has those columns), and a proposal_decision row
// as its 6-key dictionary.
Value _improvement_proposal_row(const sqlite::Row& row);
Value _proposal_decision_row(const sqlite::Row& row);
// A surface_artifacts row as its 19-key dictionary (metadata decoded), and a
// retrieval_event row as its 20-key event mapping (JSON columns decoded).
Value _surface_artifact_row(const sqlite::Row& row);
Value _retrieval_event_row(const sqlite::Row& row);

// The record-store set-up script: the 19 tables and 21 indexes, every
// statement conditional. Besides the links themselves (ir_edges) the store
// keeps which record produces each link (ir_link_producers), so rewriting
// or deleting a record finds whether a link is still produced elsewhere
// through that table's key instead of reading every claim and relation.
extern const char* const RECORD_STORE_SCRIPT;
// The script's statements that make the link-producer table and its index.
extern const char* const LINK_PRODUCERS_TABLE;
extern const char* const LINK_PRODUCERS_INDEX;
// Triggers that keep the improvement proposals' decision trail append-only:
// updates, deletes and inserts onto an existing decision_id are refused.
extern const char* const DECISION_TRAIL_GUARDS;

using IdMap = std::unordered_map<std::string, std::string>;

// What upsert_document_status writes. Values are bound as given, except the
// two counts (converted as int() converts: floats truncated, whole-number
// text parsed) and the metadata (written as canonical JSON; null or empty: "{}").
struct DocumentStatusUpdate {
  Value document_id;
  Value ns;
  Value scope;
  Value source_ref;
  Value source_hash;
  Value byte_count;
  Value chunk_count;
  Value extraction_status;
  Value indexed_status;
  Value metadata = nullptr;
  Value deleted_at = nullptr;
};

class SQLiteStore {
 public:
  // Opens the store: ":memory:" gives a named shared in-memory database that
  // lives as long as the store; any other path names a private database file
  // (see _prepare_private_database). Sets up the schema, then makes the pool
  // with `pool_size` (default: VESK_DB_POOL_SIZE, "5") and the idle time-out
  // VESK_DB_POOL_TIMEOUT ("300" seconds). A setting that is not a whole
  // number raises ValueError (after the schema exists). A store holding rows
  // whose kept counts are missing or of an earlier form gets their first
  // count on a thread of its own after the opening (see Writer): it serves
  // at once, its readers counting what is stored until the count lands.
  explicit SQLiteStore(std::string path = "vesk.db", std::optional<std::int64_t> pool_size = std::nullopt);
  ~SQLiteStore();
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // ":memory:" or the absolute, resolved path of the database file.
  const std::string& path() const noexcept { return path_; }
  bool in_memory() const noexcept { return path_ == ":memory:"; }
  // The URI of the in-memory database ("file:mem_<n>?mode=memory&cache=shared"),
  // for connections of other libraries that must join it.
  std::string memory_uri() const;

  // A new connection outside the pool, configured as the pool's are (busy
  // wait 5 s, WAL journal for files, foreign keys on). The caller owns it.
  sqlite::Connection _connect() const;
  // Runs "select 1" on a pooled connection; raises what it meets.
  void check_ready();
  // The same test on a connection that is free now, never waiting for one:
  // false (nothing tested) while every pooled connection is lent, as the
  // store is then in use rather than unable to serve; raises what it meets.
  bool try_check_ready();
  // Closes the pool and the in-memory anchor, after calling the close hooks
  // (in the order they were added); harmless when repeated. A first count of
  // the kept counts still running (see the opening) is stopped and its claim
  // released: the next opening counts them.
  void close();
  // For tests: waits until the first count of the kept counts that the
  // opening left to the store's thread is done or stopped.
  void _wait_for_kept_counts();
  // Whether close() has been called.
  bool closed() const noexcept { return closed_.load(); }
  // RuntimeError "ConnectionPool is closed", the error a pooled read or write
  // raises after close().
  [[noreturn]] static void raise_closed();
  // Adds fn, called once by close() (at once when the store is closed
  // already), so that readers that keep their own connections to the store
  // close them with it. Returns the hook's number for remove_close_hook.
  // Safe across threads; fn must not add or remove hooks.
  std::uint64_t add_close_hook(std::function<void()> fn) const;
  void remove_close_hook(std::uint64_t number) const;

  const std::shared_ptr<pool::ConnectionPool>& pool() const noexcept { return pool_; }
  // The process that opened the store. Every entry of a store used in
  // another one (a forked child, whose parent's threads may have held the
  // store's locks at the fork) throws vesk::py::RuntimeError "SQLiteStore
  // was opened in process <a> and cannot be used in process <b>: open the
  // store again in this process" before it takes any lock; closing it there
  // lets go of it without touching what the parent holds.
  long opened_by() const noexcept { return opened_by_; }
  void check_process() const;
  // Runs fn(connection) on a pooled connection (scoped checkout); returns its result.
  template <class F>
  decltype(auto) with_connection(F&& fn) {
    check_process();
    pool::Checkout lease = pool_->checkout();
    return std::forward<F>(fn)(connection_of(lease));
  }
  static sqlite::Connection& connection_of(const pool::Checkout& lease);
  // Called by each record write right after its commit (tests read or
  // commit from another connection at that moment).
  void _set_after_write_commit(std::function<void()> fn) { after_write_commit_ = std::move(fn); }
  // Called by generate_identity_merge_candidates between its scan for pairs
  // and the first transaction that writes them (tests write from another
  // connection at that moment).
  void _set_after_merge_scan(std::function<void()> fn) { after_merge_scan_ = std::move(fn); }
  // Called by generate_identity_merge_candidates between two of the short
  // transactions that write its proposals (tests write from another
  // connection at that moment).
  void _set_after_merge_step(std::function<void()> fn) { after_merge_step_ = std::move(fn); }
  // The policy of the retried writers (retry_db_operation() unless replaced).
  const retry::RetryPolicy& write_retry() const noexcept { return write_retry_; }
  // Whether persist_ir projects the records into the knowledge graph (on by
  // default). Off only for measuring the projection's own cost: a graph
  // persisted without it is stale until the next rebuild.
  void _set_graph_projection(bool on) noexcept { project_graph_ = on; }
  void set_write_retry(retry::RetryPolicy policy) { write_retry_ = std::move(policy); }

  // ---- statistics and listings
  // The store's counts (records by kind, status, namespace, scope and day,
  // vectors by model and drifted, record edges by type and their ends, the
  // graph's statistics, ...). Read from kept counts (record_counts.hpp) once
  // they are current, a few rows each; until then counted from what is
  // stored. Either way the same figures.
  Value get_stats();
  std::vector<std::string> list_namespaces(const SqlValue& limit = 100);
  std::vector<std::string> list_scopes(const SqlValue& ns, const SqlValue& limit = 100);
  // [{"id", "kind", "status", "updated_at"}], newest first.
  Value list_record_summaries(const SqlValue& ns, const SqlValue& scope, const SqlValue& limit = 100);
  // The ids of the stored records that begin with `prefix` (non-empty), in
  // id order, read through the primary key.
  std::vector<std::string> record_ids_with_prefix(std::string_view prefix);

  // ---- persistence
  // Writes the batch in one immediate transaction: drops entities whose
  // normalised label is already held in their namespace and redirects the
  // batch's references to them (changing the caller's records), writes each
  // record's row, side row and links, commits once. Retried.
  //
  // `check`, when given, is called inside that transaction once it holds the
  // write lock, before anything is written, with the stored versions of the
  // batch's records (in the order of their first occurrence in the batch,
  // absent ids left out): what it raises rolls the transaction back and
  // passes. No other connection or process can write between the check and
  // the writes it guards. Called again when the write is retried. It also
  // gets the transaction's connection, to read more of what is stored (for
  // example load_symbols) as the write will find it.
  using WriteCheck = std::function<void(const IRBatch& stored, sqlite::Connection& connection)>;
  // More rows written with the records, on the same connection and in the
  // same transaction, so that one commit stores both and one rollback
  // undoes both: `prepare` runs first with no transaction open (the reads
  // and computations of the step, which hold no lock), `write` once the
  // records are written, before the commit, with the batch as written
  // (entity redirects applied). Both run again when the write is retried.
  struct JointWrite {
    std::function<void(sqlite::Connection& connection)> prepare;
    std::function<void(sqlite::Connection& connection, const IRBatch& written)> write;
  };
  PersistReport persist_ir(IRBatch& batch, const WriteCheck& check = {}, const JointWrite* joint = nullptr);
  // Reads the holders of the batch entities' labels from the entity label
  // index (ir_entity_labels): a few index entries per entity, however many
  // entities the namespace holds. Rows of the index that only the full record
  // reader can decide (see the entity label index in records.cpp) are read from
  // their records, so the answer is a scan's even before a write settles
  // them. Reads the database; writes nothing.
  std::pair<IdMap, std::unordered_set<std::string>> _reconcile_entities(sqlite::Connection& connection,
                                                                        const IRBatch& batch);
  // The same by a scan of every stored entity of the batch's namespaces, as
  // the index stands for: the plain path the tests compare the index with.
  std::pair<IdMap, std::unordered_set<std::string>> _reconcile_entities_by_scan(sqlite::Connection& connection,
                                                                                const IRBatch& batch);
  // An entity reference of a batch's record that a write pointed at the
  // stored entity of the same label, with the id it named before.
  struct RemappedRef {
    std::size_t record;
    const char* key;
    std::string id;
  };
  // Points the record's entity references (a claim's subject, a relation's
  // ends) through `id_map`, in place; each one changed is added to `changed`
  // when given, the record being the batch's `index`th.
  static void _remap_entity_refs(MIRLRecord& record, const IdMap& id_map, std::size_t index = 0,
                                 std::vector<RemappedRef>* changed = nullptr);
  // Puts the references `changed` names back as they were (the batch as it
  // came to its write), and empties it.
  static void _restore_entity_refs(IRBatch& batch, std::vector<RemappedRef>& changed);

  // ---- document status
  Value upsert_document_status(const DocumentStatusUpdate& update);  // retried
  // KeyError(document_id) when there is no row.
  Value read_document_status(std::string_view document_id);
  std::int64_t mark_document_superseded_by_source_ref(std::string_view source_ref,
                                                      std::string_view except_document_id);
  // The same, limited to the documents of one namespace and scope, so one
  // namespace's ingest never retires another's documents of the same source.
  std::int64_t mark_document_superseded_in_scope(std::string_view source_ref, std::string_view except_document_id,
                                                 std::string_view ns, std::string_view scope);
  Value list_document_status(const SqlValue& limit = 20);
  // The documents that a newer document of their source has superseded (their
  // status row carries a deletion time), limited to one namespace and one
  // scope when those are given (an empty one filters nothing, as in load_ir). Their records stay stored; search leaves
  // them out.
  struct DocumentKey {
    std::string document_id, ns, scope;
  };
  std::vector<DocumentKey> superseded_documents(const std::optional<std::string>& ns,
                                                const std::optional<std::string>& scope);

  // ---- loading, deleting, tracing
  // ValueError "limit must be non-negative" / "offset must be non-negative".
  // With ids, the batch follows their order (absent ids skipped, repeated ids
  // repeated); otherwise the database's order, or id order with limit/offset.
  IRBatch load_ir(const std::optional<std::vector<std::string>>& ids = std::nullopt,
                  const std::optional<std::string>& ns = std::nullopt,
                  const std::optional<std::string>& scope = std::nullopt,
                  std::optional<std::int64_t> limit = std::nullopt, std::int64_t offset = 0);
  // load_ir(nullopt, ns, scope), calling each_run on the records as they are
  // parsed: once for each run of consecutive rows (the `n` records from
  // `records` on), with the run's number in row order (0, 1, ...), on any
  // thread and in no particular order. The runs, in their order, hold the
  // batch's records in its order. `payloads` holds each record's stored
  // payload text (valid during the call only). The hook may read its run
  // but not change it; what it raises is raised by the load. With
  // `keep_records` false the rows read while the read steps are not parsed:
  // the hook gets their payloads with null `records` and reads them itself,
  // in the same runs on one usable core as on several. A read that is not
  // overlapped with its parse (the plain read) still parses its records and
  // hands them over; the batch returned then holds them, which the caller
  // may drop. `rowids` holds each record's row (for read_payloads).
  using RunHook = std::function<void(std::size_t run, const MIRLRecord* records, std::size_t n,
                                     const std::string_view* payloads, const std::int64_t* rowids)>;
  IRBatch load_ir_runs(const std::optional<std::string>& ns, const std::optional<std::string>& scope,
                       const RunHook& each_run, bool keep_records = true);
  // The stored payloads of the ir_records rows `rowids`, in their order
  // (nullopt for a row that is gone), read on a pooled connection.
  std::vector<std::optional<std::string>> read_payloads(const std::vector<std::int64_t>& rowids);
  // The stored SYM records of the namespaces `namespaces` (compared
  // exactly), in id order; read through the primary key's table with its
  // kind and namespace indexes. The first form reads on `connection` (inside
  // a write's transaction, from a WriteCheck), the second on a pooled one.
  static IRBatch load_symbols(sqlite::Connection& connection, const std::vector<std::string>& namespaces);
  IRBatch load_symbols(const std::vector<std::string>& namespaces);
  // KeyError(pack_id) for an absent record or one that is not a PACK.
  Pack read_pack(std::string_view pack_id);
  // Removes the records and their side rows, links and projections (and
  // vectors, by default) in one transaction. Retried.
  void delete_ir(const std::vector<std::string>& ids, bool include_vectors = true);
  // KeyError(root_id) when no record has that id.
  TraceGraph trace(std::string_view root_id);

  // ---- workspace log
  // Each writer borrows one pooled connection, calls the connection-level
  // writer of vesk_runtime/workspace, commits and returns the record's
  // dictionary form (a new run's "status" is "running"). Retried whole on a
  // locked database, with a fresh generated id and time stamp each attempt.
  Value create_workspace_run(const workspace::RunRequest& request);
  Value append_workspace_event(const workspace::EventRequest& request);
  // {"run": run dictionary with its status, "events": page of event
  // dictionaries after `after` (event_id), at most `limit` (1..2000)}; no
  // "events" without include_events. KeyError "workspace run not found: <id>".
  // `after` and `limit` are converted as int() converts (ValueError or
  // TypeError), after the run is found.
  Value get_workspace_run(std::string_view run_id, bool include_events = true, const Value& after = 0,
                          const Value& limit = 2000);
  // Run dictionaries, newest created_at first (run_id descending on a tie),
  // at most `limit` (1..500); a filter applies whenever it is given.
  Value list_workspace_runs(const std::optional<std::string>& ns = std::nullopt,
                            const std::optional<std::string>& scope = std::nullopt, const Value& limit = 100);
  // Event dictionaries with event_id above `after`, in event_id order, at
  // most `limit` (1..2000), filtered by run, namespace and scope when given.
  Value iter_workspace_events(const std::optional<std::string>& run_id = std::nullopt, const Value& after = 0,
                              const Value& limit = 500, const std::optional<std::string>& ns = std::nullopt,
                              const std::optional<std::string>& scope = std::nullopt);

  // ---- reasoning ledger (thin wrappers over vesk_runtime/reasoning_graph)
  // Each writer borrows one pooled connection, calls the ledger's writer
  // (which opens an immediate transaction), commits once and returns the
  // writer's result unchanged; a failure leaves nothing (the checkout rolls
  // back). Writers are retried whole on a locked database, each attempt with
  // a fresh checkout and fresh generated ids and times; given ids and times
  // are reused. Readers neither commit nor retry.
  Value add_reasoning_node(const reasoning_graph::NodeRequest& request);
  // A workspace run and its "objective" node in one transaction; returns the
  // run dictionary (status "running") and the objective node dictionary.
  std::pair<Value, Value> create_reasoning_run(const Value& objective, const std::string& ns = "local.reasoning",
                                               const std::string& scope = "thread",
                                               const std::optional<std::string>& agent_id = std::nullopt,
                                               const std::optional<std::string>& model = std::nullopt,
                                               const std::optional<std::string>& provider = std::nullopt);
  Value add_reasoning_edge(const reasoning_graph::EdgeRequest& request);
  Value transition_reasoning_node(const reasoning_graph::TransitionRequest& request);
  // The store offers no verification id or time: both are generated.
  Value record_reasoning_verification(const reasoning_graph::VerificationRequest& request);
  // The store offers no time stamp: every row of the outcome carries now.
  Value finalize_verified_reasoning_outcome(const reasoning_graph::OutcomeRequest& request);
  Value reasoning_node(const Value& node_id, bool include_history = true);
  Value reasoning_verification(const Value& verification_id);
  // The run's whole ledger (nodes with history, edges, the first pages of
  // retrievals and verifications); KeyError for an unknown run.
  Value reasoning_graph(const Value& run_id);
  // A page of the run's verifications in seq order after the cursor `after`.
  Value reasoning_verifications(const Value& run_id, const Value& limit = 100, const Value& after = nullptr);

  // ---- identity merges (thin wrappers over vesk_runtime/identity_resolution)
  // Readers: one pooled connection, no commit.
  Value identity_merges(const std::optional<std::string>& ns = std::nullopt,
                        const std::optional<std::string>& scope = std::nullopt,
                        const std::optional<std::vector<std::string>>& statuses = std::nullopt);
  Value identity_merge_audit(std::string_view node_id);
  // Writers: commit once after the operation; retried whole on a locked
  // database. Their IdentityMergeError and ValueError pass on untouched.
  // The generation scans for pairs outside its write transactions and
  // proposes them in short transactions of 50 pairs, each retried alone and
  // reading its pairs again; a pair whose stored merge is as the round would
  // write it is not written again.
  Value generate_identity_merge_candidates(const std::optional<std::string>& ns = std::nullopt,
                                           const std::optional<std::string>& scope = std::nullopt,
                                           std::int64_t max_candidates = 500);
  std::string accept_identity_merge(std::string_view merge_id);
  void split_identity_merge(std::string_view merge_id, const std::optional<std::string>& reason = std::nullopt);

  // ---- knowledge-graph reads (thin wrappers over vesk_runtime/knowledge_graph)
  // Each borrows one pooled connection for the whole call, passes its
  // arguments on unchanged, commits nothing and returns the read's result;
  // the checkout rolls back whatever the read left open. Errors pass
  // unchanged (knowledge_node's KeyError(node_id) included).
  //
  // The whole-graph statistics of a graph answer (and of get_stats) are kept
  // per view (current, history) and reused until anything commits to the
  // database: a write of this store or of any other connection or process,
  // seen as a change of SQLite's data_version on a connection of the store's
  // own that never writes. A reused copy equals a fresh count.
  Value knowledge_graph(const knowledge_graph::GraphQuery& request = {});
  Value knowledge_node(std::string_view node_id, bool include_history = true,
                       const std::optional<std::string>& at = std::nullopt,
                       const knowledge_graph::NodeLinksPage& links = {});
  // Every node of one namespace, a page at a time (knowledge_graph::namespace_page).
  Value knowledge_namespace_page(const knowledge_graph::NamespacePageQuery& request);
  std::vector<std::string> assertable_record_ids(const std::vector<std::string>& record_ids,
                                                 const std::optional<std::string>& at = std::nullopt,
                                                 const std::optional<std::string>& ns = std::nullopt,
                                                 const std::optional<std::string>& scope = std::nullopt);

  // ---- recorded retrieval decisions (thin wrappers over vesk_runtime/reasoning_graph)
  // The writer checks and stores one decision on a pooled connection and
  // commits once; retried whole on a locked database (fresh ids and time
  // stamp each attempt). Every refusal of the graph passes on unchanged and
  // leaves nothing stored.
  Value record_reasoning_retrieval(const reasoning_graph::RetrievalRecording& recording);
  // Readers: one pooled connection, no commit, no retry. KeyError for an
  // unknown decision, run or cursor; the page limit as the graph checks it.
  Value reasoning_retrieval(const Value& retrieval_id);
  Value reasoning_retrievals(const Value& run_id, const Value& limit = 100, const Value& after = nullptr,
                             bool include_candidates = false);

  // ---- retrieval flag state (one row per flag; no history)
  // Every row of retrieval_flag_state by flag_key (byte order), each as
  // {"flag_key", "flag_value" (decoded JSON), "source_proposal_id",
  // "applied_at"}. A stored value that is not JSON raises JSONDecodeError.
  Value iter_retrieval_flag_state();
  // Inserts or replaces the row of one flag, its value written as compact
  // ASCII JSON in the value's own key order; applied_at defaults to utc_now()
  // (also when given empty). ValueError "flag_key is required" for an empty
  // key, before the database is touched. Not retried.
  void upsert_retrieval_flag_state(std::string_view flag_key, const Value& flag_value,
                                   std::optional<std::int64_t> source_proposal_id = std::nullopt,
                                   std::optional<std::string> applied_at = std::nullopt);
  struct FlagStateEntry {
    std::string flag_key;
    Value flag_value;
    std::optional<std::int64_t> source_proposal_id;
  };
  // Replaces the whole flag state in one transaction: deletes every row and
  // inserts the entries in order, all with one applied_at from utc_now().
  // Keys are not checked. Not retried.
  void replace_retrieval_flag_state(const std::vector<FlagStateEntry>& desired);

  // ---- artifacts, projections, benchmark runs, surfaces and the learning log
  // (artifacts.cpp, projection_index.cpp, benchmark_runs.cpp, surfaces.cpp,
  // retrieval_events.cpp, proposals.cpp). JSON written into their columns is
  // compact ASCII ("," and ":", \uXXXX escapes); mappings are sorted at every
  // level unless a method says otherwise.

  // Stores one machine-text artifact under a new "mx:" id (12 hex digits of
  // a random UUID) and commits; an id that is already taken is drawn again,
  // never replaced. The columns read from `artifact` are stored as given;
  // sha256_machine is computed from its "machine_text". A value JSON cannot
  // carry raises before any statement; a null source raises the database's
  // IntegrityError. Not retried.
  std::string write_machine_artifact(const SqlValue& source_type, const SqlValue& source_id, const Value& artifact,
                                     bool roundtrip_ok, const Value& metadata = nullptr);
  // The row as its 18-key mapping (null columns as null, "roundtrip_ok" a
  // bool, "metadata" and "artifact" parsed). KeyError(artifact_id) when absent.
  Value read_machine_artifact(std::string_view artifact_id);

  // Replaces the projection of (record_id, projection_kind) with a new "px:"
  // row in one transaction and returns its id. Not retried.
  std::string write_projection(const SqlValue& record_id, const SqlValue& projection_kind,
                               const SqlValue& projection_text, const SqlValue& tokenizer = nullptr,
                               const SqlValue& token_count = nullptr, const Value& metadata = nullptr);
  // Projections newest updated_at first, filtered by each argument given.
  Value read_projections(const std::optional<std::string>& record_id = std::nullopt,
                         const std::optional<std::string>& projection_kind = std::nullopt);

  // Stores a benchmark report (its run row and one row per case) in one
  // transaction, replacing an earlier run of the same id whole; returns the
  // run id (the manifest's, or a new "bench:" id). Not retried.
  std::string write_benchmark_run(const Value& report);
  // The stored report; KeyError "Benchmark run not found: <id>".
  Value read_benchmark_run(std::string_view run_id);
  // Brief mappings of the latest runs, newest created_at first.
  Value list_benchmark_runs(const SqlValue& limit = 10);

  // Registers a surface file under "hs:" and 16 digits of its SHA-256 and
  // returns the stored row's dictionary. A given "surface_sha256" must be
  // 64 lower-case hex digits and, when the file can be opened, equal its
  // digest (ValueError otherwise); without one the file is hashed
  // (FileNotFoundError when missing). An artifact or metadata that is not a
  // mapping is refused with TypeError before anything is read. Not retried.
  Value write_surface_artifact(const Value& artifact, const std::optional<std::string>& source_ref = std::nullopt,
                               const std::optional<std::string>& source_sha256 = std::nullopt,
                               const std::string& verification_status = "PASS",
                               const std::string& import_status = "not_imported", const Value& metadata = nullptr);
  // By surface id or by the resolved path; KeyError(surface_ref) when absent.
  Value read_surface_artifact(std::string_view surface_ref);
  Value list_surface_artifacts(const SqlValue& limit = 20);
  Value update_surface_import_status(std::string_view surface_ref, const std::string& import_status);
  // Empty or absent texts keep the stored values; metadata keys replace the
  // stored keys of the same name.
  Value update_surface_artifact_state(std::string_view surface_ref,
                                      const std::optional<std::string>& artifact_path = std::nullopt,
                                      const std::optional<std::string>& verification_status = std::nullopt,
                                      const std::optional<std::string>& query_status = std::nullopt,
                                      const std::optional<std::string>& import_status = std::nullopt,
                                      const Value& metadata = nullptr);

  // One retrieval event; lists are written in their own order (unsorted),
  // `extra` sorted. Null members are absent arguments.
  struct RetrievalEventRequest {
    std::string run_id;
    std::string query;
    std::vector<Value> candidate_ids;
    std::string source_kind;
    std::optional<std::string> ts;
    std::optional<std::string> scope;
    std::optional<std::vector<Value>> ranks;
    std::optional<std::vector<Value>> scores;
    std::optional<std::vector<Value>> reasons;
    std::optional<std::string> context_hash;
    std::optional<std::string> gold_answer;
    std::optional<std::vector<Value>> gold_hit_ids;
    std::optional<double> context_recall;
    std::optional<double> judge_score;
    std::optional<std::string> answer;
    std::optional<std::string> source_ref;
    bool stale_source = false;
    Value extra = nullptr;
  };
  // Checks the request (ValueError "run_id is required", ... "scores must
  // align with candidate_ids"), inserts it and returns its event_id. Retried.
  std::int64_t write_retrieval_event(const RetrievalEventRequest& request);
  // Event mappings newest first (event_id descending), filtered by each
  // argument given; at most `limit` when given.
  Value iter_retrieval_events(const std::optional<std::string>& run_id = std::nullopt,
                              const std::optional<std::string>& scope = std::nullopt, bool include_stale = true,
                              std::optional<std::int64_t> limit = std::nullopt);
  std::int64_t count_retrieval_events(const std::optional<std::string>& run_id = std::nullopt,
                                      const std::optional<std::string>& scope = std::nullopt,
                                      bool include_stale = true);

  struct ProposalRequest {
    std::string kind;
    std::string summary;
    std::optional<std::string> rationale;
    std::optional<std::vector<Value>> evidence_event_ids;
    std::optional<std::vector<Value>> evidence_case_ids;
    Value proposed_change = nullptr;
    bool holdout_violation = false;
    std::optional<std::string> created_at;
    Value extra = nullptr;
  };
  // The proposal and its first "pending" decision in one transaction;
  // returns the proposal_id. ValueError "kind is required" / "summary is
  // required". Retried.
  std::int64_t write_improvement_proposal(const ProposalRequest& request);
  // Appends a decision and returns its decision_id. ValueError "unknown
  // status '<status>'" or "proposal_id <id> does not exist". Retried.
  std::int64_t record_proposal_decision(std::int64_t proposal_id, const std::string& status,
                                        const std::optional<std::string>& reason = std::nullopt,
                                        const std::optional<std::string>& actor = std::nullopt,
                                        const std::optional<std::string>& ts = std::nullopt);
  // The latest decision's dictionary, or null.
  Value latest_proposal_status(std::int64_t proposal_id);
  // Proposal dictionaries newest first, filtered by kind, holdout mark and
  // latest status; the limit counts the proposals that pass every filter.
  Value iter_improvement_proposals(const std::optional<std::string>& kind = std::nullopt,
                                   const std::optional<std::string>& status = std::nullopt,
                                   std::optional<bool> holdout_violation = std::nullopt,
                                   std::optional<std::int64_t> limit = std::nullopt);
  std::int64_t count_improvement_proposals(const std::optional<std::string>& kind = std::nullopt,
                                           const std::optional<std::string>& status = std::nullopt,
                                           std::optional<bool> holdout_violation = std::nullopt);
  // Every decision of the proposal, oldest first (empty for an unknown id).
  Value iter_proposal_decisions(std::int64_t proposal_id);
  // A store id: `prefix` and the first 12 hex digits of a random UUID. The
  // digits come from `_set_random_hex12` when one is set (tests use it to
  // force id collisions).
  std::string _random_id(std::string_view prefix) const;
  void _set_random_hex12(std::function<std::string()> source) { random_hex12_ = std::move(source); }

 private:
  void _init_schema();
  void _cleanup_orphan_edges(sqlite::Connection& connection);
  // Makes the entity label index of a store that lacks it and fills it in
  // short write transactions of a bounded number of records each, so that
  // other writers pass between them; reads only when it is in place.
  void _init_entity_labels(sqlite::Connection& connection);
  // Whether ir_link_producers exists; when it does not, _migrate_link_producers
  // creates it and fills it from every stored record (inside the caller's
  // transaction).
  static bool _has_link_producers(sqlite::Connection& connection);
  static void _migrate_link_producers(sqlite::Connection& connection);
  PersistReport persist_once(IRBatch& batch, const WriteCheck& check, const JointWrite* joint);
  void _persist_specialized(sqlite::Connection& connection, const MIRLRecord& record, const std::string& payload);
  void _persist_edges(sqlite::Connection& connection, const MIRLRecord& record, const Value& dict,
                      const std::optional<std::string>& old_payload, const std::string& payload);
  Value upsert_once(const DocumentStatusUpdate& update);
  void delete_once(const std::vector<std::string>& ids, bool include_vectors);

  // The graph statistics of `connection`'s database in one view, from the
  // cache when nothing has committed since they were counted. Counted afresh
  // (and not kept) while the connection is inside a transaction, whose
  // uncommitted changes no other connection sees.
  Value cached_graph_stats(sqlite::Connection& connection, bool include_history);

  struct GraphStatsCache {
    explicit GraphStatsCache(std::function<sqlite::Connection()> connect) : watch(std::move(connect)) {}
    std::mutex mutex;
    DataVersionWatch watch;
    std::array<std::optional<Value>, 2> stats;  // current view, history view
    bool closed = false;
  };

  IRBatch load_records(const std::optional<std::vector<std::string>>& ids, const std::optional<std::string>& ns,
                       const std::optional<std::string>& scope, std::optional<std::int64_t> limit, std::int64_t offset,
                       const RunHook* each_run, bool keep_records = true);
  // Settles the undecided rows of the entity label index in `namespaces`
  // (inside the caller's write transaction): each gets its label from the
  // full record reader, or goes when its record holds none.
  void settle_entity_labels(sqlite::Connection& connection, const std::vector<std::string>& namespaces);
  // Inside the caller's write transaction: makes the entity label index and
  // its triggers when they do not stand as this store writes them, and fills
  // what is left to fill, unless the schema did not change since the last
  // write found them in place.
  void ensure_entity_labels(sqlite::Connection& connection);

  std::string path_;
  std::uint64_t identity_ = 0;
  // The process that opened the store (a forked child's writes are refused).
  long opened_by_ = 0;
  std::optional<sqlite::Connection> mem_anchor_;
  std::atomic<bool> closed_{false};
  // Bookkeeping of the readers that close with the store (not its state).
  mutable std::mutex close_hooks_mutex_;
  mutable std::uint64_t next_close_hook_ = 0;
  mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> close_hooks_;
  std::shared_ptr<pool::ConnectionPool> pool_;
  // The connection that persist_ir writes on. A pooled connection's page
  // cache is dropped whenever another connection committed since its last
  // use, so writes spread over the pool read back every page they touch;
  // one connection that all of them take keeps its cache. Writes that come
  // while one runs wait in `jobs`, in the order they came; the next writer
  // to take the connection writes the oldest of them (up to kGroupWrites)
  // in one transaction, so that they share one commit (one sync of the
  // log) instead of one each; a failed one has each written again on its
  // own, so that it leaves the others written.
  struct WriteJob;
  struct Writer {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<WriteJob*> jobs;             // waiting, oldest first
    bool leading = false;                   // a thread writes a group now
    std::thread::id leader;
    std::optional<sqlite::Connection> db;   // made on first use; dropped after a failed rollback
    std::atomic<bool> closed{false};
    // The log's copier (see Connection::checkpoint_after_commits): commits
    // that left the log past its threshold ask this thread (started on the
    // first) to checkpoint, on a connection of its own, while writes go on;
    // the next writer finishes the checkpoint between two transactions, so
    // the log starts over. `log_copier` keeps the store the copier of its
    // file while it is open.
    bool checkpoint_due = false;
    std::thread checkpointer;
    std::optional<sqlite::Connection> checkpoint_db;
    std::shared_ptr<void> log_copier;
    // The same thread fills the kept links of the graph's named nodes, a
    // step at a time, after the opening and after a reading named a node:
    // neither waits for the fill.
    bool hub_fill_due = false;
    // The first count of kept counts (the record store's, the graph's) that
    // the opening claimed on a store holding rows to count runs on a thread
    // of its own after the opening, so that the store serves at once; until
    // each count lands its readers count what is stored. A count the opening
    // left to another opener is watched on the same thread, and taken over
    // once that opener is gone. close() stops it (`stop_counts`) and joins
    // it; `counting` is set while it runs.
    std::thread kept_counter;
    std::atomic<bool> stop_counts{false};
    bool counting = false;
  };
  // On the heap, and left there when a forked child lets go of a store it
  // inherited: the parent's writer thread, the writes waiting on its
  // condition and the locks they hold are not the child's to end.
  struct LeftInAChild {
    long owner;  // the process that may delete the writer
    void operator()(Writer* writer) const noexcept;
  };
  std::unique_ptr<Writer, LeftInAChild> writer_owner_;
  Writer& writer_;
  void run_checkpoints();
  void checkpoint_once();
  // Has the writer's thread checkpoint the log.
  void want_checkpoint();
  // Has the writer's thread fill the named nodes' kept links.
  void want_hub_fill();
  // After a write's commit on `db`: has the writer's thread fill a node the
  // write named (the tally's triggers name a node as writes take it past
  // the threshold), whichever connection wrote.
  void fill_named_hubs(sqlite::Connection& db) noexcept;
  void fill_hubs();
  // The counts claimed at the opening, made on the kept counter's thread.
  void count_kept(std::vector<KeptCountClaim> claims);
  // Hands `job` to the writer and returns once it has been written (its
  // error, if any, in the job). False, the job not run, when the calling
  // thread is writing a group already (a write inside a write) or the store
  // is closed: the caller then writes on a pooled connection.
  bool write_in_group(WriteJob& job);
  // Writes `group` in one transaction on the writer connection; where one
  // of its writes fails, each of them in a transaction of its own.
  void write_group(const std::vector<WriteJob*>& group);
  // Writes `jobs` in one transaction on the writer connection (made when
  // there is none). On failure the transaction is rolled back, each write is
  // left as it came (its report and its batch), and the error comes back,
  // with whether it came from one of the writes themselves.
  struct GroupOutcome {
    std::exception_ptr error;
    bool in_body = false;
  };
  GroupOutcome write_jobs(const std::vector<WriteJob*>& jobs);
  // The writes of persist_once inside the open transaction on `db`. The
  // batch's entity references it redirects are added to `remapped` when
  // given: where a group's transaction is rolled back, its owner puts them
  // back (_restore_entity_refs), so that a write written again names no
  // entity of another write that the rollback took away.
  void persist_body(sqlite::Connection& db, IRBatch& batch, const WriteCheck& check, const JointWrite* joint,
                    PersistReport& report, std::vector<RemappedRef>* remapped = nullptr);
  retry::RetryPolicy write_retry_;
  bool project_graph_ = true;
  std::function<std::string()> random_hex12_;
  GraphStatsCache graph_stats_cache_{[this] { return _connect(); }};
  // The schema version at which a write last found the entity label index in
  // place (-1: not yet).
  std::atomic<std::int64_t> entity_labels_schema_{-1};
  // The counts that _init_schema claimed and left to the kept counter.
  std::vector<KeptCountClaim> claimed_counts_;
  std::function<void()> after_write_commit_;
  std::function<void()> after_merge_scan_;
  std::function<void()> after_merge_step_;
};

// Whether load_ir, reading without ids, parses the payloads while its
// statement steps, chunk by chunk (on worker threads where more than one core
// is usable), rather than after the last row. On by default; tests turn it
// off to compare with the plain read.
void _set_overlapped_parsing(bool on) noexcept;
// The cores the runtime's parallel reads use in place of the process's CPU
// affinity (0, the default: the affinity's count); tests force one core's
// roads with 1.
void _set_usable_cores(std::size_t cores) noexcept;
// Rows added to the count a parsed read takes before it steps (0 by
// default): tests make the count wrong, as a commit by another connection
// between the count and the read does, and compare with the plain read.
void _set_counted_rows_skew(std::int64_t rows) noexcept;

}  // namespace vesk::storage
