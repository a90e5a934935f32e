// VeskRuntime: the facade of the system. One object owns one SQLiteStore,
// holds one embedding model and one vector adapter, and offers every runtime
// operation: compile, verify, persist with rollback, search, ingest, memory
// views, pack, decompile, trace, reconcile, transpile, symbols and vector
// re-indexing. The HTTP front ends, the MCP server and the public memory API
// each hold one.
//
// Threads: one runtime serves every thread of its process. The store pools
// its connections, the adapters open their own, the flag cache is filled
// once under a lock, and the search cache (below) is guarded by a lock of its
// own. Construction and close() take no precautions against operations
// running at the same time.
//
// Search cache: search_ir loads every record of a namespace and scope on
// each query. The runtime keeps the parsed records of the last few
// (namespace, scope) pairs, with the BM25 index built from them, and drops
// them whenever the database changed: a write of this process's store (the
// store's write counter) or a commit by any other connection or process
// (SQLite's data_version, read on a connection of the cache's own that never
// writes). Results are exactly those of a fresh load.
//
// Errors are those of the parts it drives, unchanged, except where a method
// says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/models.hpp"
#include "vesk_runtime/public_api.hpp"
#include "vesk_runtime/retrieval/search.hpp"
#include "vesk_runtime/storage/store.hpp"
#include "vesk_runtime/vector_adapters.hpp"

namespace vesk::extraction {
class ModelExtractor;
}

namespace vesk::runtime {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::py::Value;

// The error of a failed vector indexing after a write: its message is the
// runtime's, `cause` the error that replaced it (kept as an exception_ptr so
// the binding can chain the host's own exception), `note` the text attached
// to the cause in the failed-rollback case ("" otherwise).
// undone(): whether the record write was rolled back, so that nothing of it
// stays (vesk::py::undone_because inspects the cause).
class VectorRollbackError : public vesk::py::WriteStepError {
 public:
  VectorRollbackError(const std::string& message, std::exception_ptr cause, std::string note = {},
                      bool undone = false)
      : WriteStepError(message, std::move(cause), undone), note_(std::move(note)) {}
  const std::string& note() const noexcept { return note_; }

 private:
  std::string note_;
};

// What compile_nl passes on to the natural-language compiler beyond text,
// source, namespace and scope.
struct CompileOptions {
  bool extractor_given = false;  // a host extractor was passed
  std::shared_ptr<vesk::extraction::ModelExtractor> extractor;  // the passed extractor
  std::optional<std::string> speaker;
  std::optional<std::string> source_timestamp;
  std::optional<std::string> derived_fact_policy;
  bool allow_env_extractor = true;
};

// IngestReport: the document status row as stored, and the ids written.
struct IngestReport {
  Value document = Value::object();
  std::vector<std::string> stored_ids;
  Value to_dict() const;  // {"document", "stored_ids"}
};

struct RuntimeOptions {
  std::string store_path = "vesk.db";
  vesk::models::ModelPtr embedding_model;                // null: the environment's default model
  vesk::vector_adapters::AdapterPtr vector_adapter;      // null: chosen from the DSN, else SQLite
  std::optional<std::string> pgvector_dsn;
  std::optional<std::string> pgvector_table;
  bool allow_pgvector_env = true;
};

class VeskRuntime : public vesk::public_api::MemoryRuntime {
 public:
  explicit VeskRuntime(const RuntimeOptions& options = {});
  ~VeskRuntime() override;
  VeskRuntime(const VeskRuntime&) = delete;
  VeskRuntime& operator=(const VeskRuntime&) = delete;

  // The three public members other subsystems read directly.
  const std::shared_ptr<vesk::storage::SQLiteStore>& store() const noexcept { return store_; }
  const vesk::models::ModelPtr& embedding_model() const noexcept { return embedding_model_; }
  const vesk::vector_adapters::AdapterPtr& vector_adapter() const noexcept { return vector_adapter_; }
  // Whether remembering and recalling may wait on something outside the
  // process. The one place that asks every part they call that can call
  // out: the embedding model and the vector adapter, as each says (a
  // provider, a pgvector server; a host object whose cost is unknown says
  // so too), and the model extractor the environment names for compiles.
  bool waits_outside() const;

  // ---- lifecycle
  // Closes the store, and the SQLite vector index the runtime made on the
  // store's file (a vector adapter the caller passed in stays the caller's).
  // In a forked child, a runtime inherited from the parent touches none of
  // what it inherited.
  void close();
  void check_ready();
  // check_ready without waiting for a store connection: false when every
  // pooled connection was lent (the store is in use, and was not tested;
  // the vector adapter's check still runs); raises as check_ready does.
  bool try_check_ready();
  // The given id when it is non-empty text, else VESK_AGENT when set and
  // non-empty, else ""; stripped; nullopt when empty.
  static std::optional<std::string> _resolve_agent_id(const std::optional<std::string>& agent_id);
  // Loaded from the store and the environment on first use, then kept.
  std::shared_ptr<const vesk::retrieval::RetrievalFlags> _retrieval_flags_cached();

  // ---- compilation
  IRBatch compile_nl(const std::string& raw_text, const std::string& source_ref = "local://input",
                     const std::string& ns = "local.default", const std::string& scope = "thread",
                     const std::optional<std::string>& agent_id = std::nullopt, const CompileOptions& options = {});
  IRBatch compile_dsl(const std::string& dsl_text, const std::string& ns = "local.default",
                      const std::string& scope = "project");
  // compile_nl with record ids of `ns` and `scope`: the compiler's own ids
  // in the home pair (local.default and thread), else ids keyed to the pair
  // (agent_memory::scoped_memory_batch). The compiler's ids hash the text
  // alone, so without this the same text written into two pairs would share,
  // and fight over, one set of rows. Every road that writes a text (remember,
  // the compile route, chat turns) compiles through this.
  IRBatch compile_nl_scoped(const std::string& raw_text, const std::string& source_ref, const std::string& ns,
                            const std::string& scope, const std::optional<std::string>& agent_id,
                            const CompileOptions& options = {});

  // ---- verification and the write path
  vesk::mirl::VerifyReport verify_ir(const IRBatch& batch);
  // The same records sorted by id (stable); copies in C++.
  IRBatch normalize_ir(const IRBatch& batch);
  // Verifies (ValueError with the report as indented JSON), writes in id
  // order, indexes vectors; a failed indexing is rolled back and raised as
  // VectorRollbackError. The SQLite index on the store's own file writes
  // its vectors in the records' transaction, on the same connection (the
  // embeddings made before the write lock is taken), so that both are
  // stored or neither; other back ends index after the commit, and a
  // failure there undoes the records' write. A record whose id is stored under another namespace
  // or scope is refused with ValueError before anything is written: a write
  // never moves a record out of its place. `batch` is the written batch
  // afterwards (sorted, with the store's entity redirects applied), so
  // callers can mirror the redirects onto their own objects.
  //
  // `check`, when given, runs inside the write's transaction before the
  // refusal of moves, with the stored versions of the batch's records (see
  // SQLiteStore::persist_ir): what it raises rolls the write back and
  // passes, so a caller can refuse to replace what another writer stored
  // since it looked.
  vesk::mirl::PersistReport persist_ir(IRBatch& batch, const vesk::storage::SQLiteStore::WriteCheck& check = {});

  // ---- search
  struct SearchOptions {
    std::string lens = "general";
    std::optional<std::string> scope;
    std::int64_t budget = 5;
    bool include_raw = false;
    std::optional<vesk::retrieval::TemporalWindow> temporal_window;
    std::optional<vesk::retrieval::DateTime> temporal_reference;
    std::optional<std::string> ns;
    std::shared_ptr<const vesk::retrieval::RetrievalFlags> flags;  // null: the cached flags
  };
  // Leaves out the records of documents that a newer ingest of their source
  // superseded (they stay stored: trace and memory_get still see them).
  vesk::mirl::SearchResult search_ir(const std::string& query, const SearchOptions& options);

  // ---- ingest
  // The document id is agent_memory::scoped_document_id: the stable id of
  // the source and text in local.default and thread, an id of its own in
  // every other namespace and scope, so the same document ingested into two
  // of them keeps two status rows and two sets of records.
  IngestReport ingest_text(const std::string& text, const std::string& source_ref = "local://input",
                           const std::string& ns = "local.default", const std::string& scope = "thread",
                           bool persist = true, const std::optional<std::string>& agent_id = std::nullopt);
  IngestReport ingest_conversation_turn(const std::string& text, const std::string& source_ref = "local://input",
                                        const std::string& ns = "local.default", const std::string& scope = "thread",
                                        bool persist = true,
                                        const std::optional<std::string>& agent_id = std::nullopt,
                                        const CompileOptions& options = {});

  // ---- memory views
  Value memory_search(const std::string& query, const std::optional<std::string>& scope = std::nullopt,
                      std::int64_t budget = 5);
  Value memory_get(const std::vector<std::string>& record_ids, bool include_timeline = false);

  // ---- packing and decompilation
  vesk::mirl::Pack pack_ir(const std::optional<std::vector<std::string>>& record_ids = std::nullopt,
                           const std::string& lens = "general", std::optional<std::int64_t> budget = std::nullopt,
                           const std::string& profile = "default", const std::string& mode = "context",
                           bool persist = false);
  // A state whose "fields" is not a map raises TypeError (the host's
  // attribute error names the value's type).
  std::string decompile_ir(const std::optional<std::vector<std::string>>& record_ids,
                           const std::string& mode = "expanded");

  // ---- trace, reconciliation, transpiling, symbols
  vesk::mirl::TraceGraph trace(const std::string& obj_id);
  vesk::mirl::ReconcileReport reconcile_ir(const std::optional<std::vector<std::string>>& record_ids = std::nullopt);
  // NotImplementedError "Unsupported target: <target>" for any target but "python".
  vesk::mirl::Artifact transpile_ir(const std::optional<std::vector<std::string>>& record_ids,
                                    const std::string& target = "python");
  IRBatch suggest_symbols(const std::optional<std::vector<std::string>>& record_ids = std::nullopt);
  vesk::mirl::PersistReport promote_symbols(const std::optional<std::vector<std::string>>& record_ids = std::nullopt,
                                            std::int64_t min_frequency = 2);
  std::string export_symbols(const std::optional<std::string>& ns = std::nullopt,
                             const std::optional<std::string>& output_path = std::nullopt);

  // ---- benchmarks: each hands its arguments to the benchmark harness or the
  // store's benchmark runs and returns the result unchanged.
  Value run_benchmark_suite(const vesk::benchmarks::SuiteOptions& options = {});
  Value verify_benchmark_bundle(const vesk::benchmarks::ReportSource& bundle);
  Value diff_benchmark_runs(const vesk::benchmarks::ReportSource& run_a, const vesk::benchmarks::ReportSource& run_b);
  Value evaluate_benchmark_gate(const vesk::benchmarks::ReportSource& bundle,
                                const std::optional<vesk::benchmarks::ReportSource>& baseline = std::nullopt,
                                const std::optional<vesk::benchmarks::ReportSource>& policy = std::nullopt);
  Value read_benchmark_run(std::string_view run_id);
  Value list_benchmark_runs(const vesk::storage::SqlValue& limit = 10);

  // ---- vector re-indexing
  Value reindex_vectors(const std::optional<std::vector<std::string>>& record_ids = std::nullopt,
                        const std::optional<std::string>& ns = std::nullopt,
                        const std::optional<std::string>& scope = std::nullopt, bool boundary_only = false);

  // ---- the public memory API's view of the runtime
  // compile_nl_scoped of the memory: its ids are keyed to its namespace and
  // scope (a public namespace is never the home pair).
  IRBatch compile_memory(const std::string& text, const std::string& source_ref, const std::string& ns,
                         const std::string& scope, const std::optional<std::string>& agent_id) override;
  void persist_memory(IRBatch& batch) override;
  vesk::mirl::SearchResult search_memory(const std::string& query, const std::string& ns, const std::string& scope,
                                         std::int64_t budget) override;
  // The five answer policies of the cached retrieval flags.
  std::optional<vesk::public_api::AnswerPolicies> answer_policies() override;
  // The store's owner check (SQLiteStore::check_process).
  void check_process() override;

  // How many searches were answered from the cache (for tests and benchmarks).
  std::uint64_t search_cache_hits() const noexcept;
  // Called by promote_symbols after it has decided which proposals collide
  // with stored symbols and before the write that re-checks that decision
  // (tests let another writer store a symbol at that moment).
  void _set_after_symbol_decision(std::function<void()> fn) { after_symbol_decision_ = std::move(fn); }

 private:
  struct CachedRecords;
  void rollback_write(const IRBatch& written, const IRBatch& snapshot);
  // vector_adapter_->index_records(records), for the back ends that index
  // after the records' commit.
  void index_vectors(const std::vector<vesk::mirl::MIRLRecord>& records);
  // The SQLite vector index over the store's own database file, whose
  // vectors a record write stores in its own transaction; null for any
  // other adapter (another file, an in-memory store, a subclass, pgvector).
  vesk::vector::SQLiteVectorIndex* joint_vector_index() const;
  IRBatch load_selected(const std::optional<std::vector<std::string>>& record_ids);
  // The cached records of a namespace and scope, loaded on a miss; with
  // `keep_records` a load keeps the parsed records (it never reads a record
  // back from its row).
  std::shared_ptr<const CachedRecords> cached_records(const std::optional<std::string>& ns,
                                                      const std::optional<std::string>& scope, bool want_bm25,
                                                      bool bm25_all_kinds, bool keep_records = false);
  // Drops `records` from the search cache (a search found its rows changed).
  void drop_cached_records(const CachedRecords* records);
  // search_ir over one cached batch; the SQLite vector search `early`, when
  // started, is waited for.
  vesk::mirl::SearchResult search_cached(const std::string& query, const SearchOptions& options,
                                         const vesk::retrieval::RetrievalFlags& flags, std::int64_t budget,
                                         std::int64_t wanted, const CachedRecords& cached,
                                         std::future<vesk::vector::SearchHits>& early);
  // True when the search cache holds the records of this namespace and scope
  // (after dropping what a commit made stale).
  bool has_cached_records(const std::optional<std::string>& ns, const std::optional<std::string>& scope);
  IngestReport ingest(const std::string& text, const std::string& source_ref, const std::string& ns,
                      const std::string& scope, bool persist, const std::optional<std::string>& agent_id,
                      const CompileOptions& options, bool conversation);

  std::shared_ptr<vesk::storage::SQLiteStore> store_;
  vesk::models::ModelPtr embedding_model_;
  vesk::vector_adapters::AdapterPtr vector_adapter_;
  // The SQLite vector index the runtime made itself on its store's file;
  // null for an adapter the caller passed in, or one of another back end.
  vesk::vector::SQLiteVectorIndex* own_vector_index_ = nullptr;

  std::mutex flags_mutex_;
  std::shared_ptr<const vesk::retrieval::RetrievalFlags> retrieval_flags_;

  struct SearchCache;
  std::unique_ptr<SearchCache> search_cache_;
  std::function<void()> after_symbol_decision_;
};

}  // namespace vesk::runtime
