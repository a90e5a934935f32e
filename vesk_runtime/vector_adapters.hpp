// Vector adapters: the back ends that keep one embedding per record and
// embedding model and answer similarity queries. `VectorAdapter` is the
// interface the runtime holds exactly one of; `SQLiteVectorAdapter` wraps the
// SQLite vector index beside the records; `PgVectorAdapter` keeps vectors in
// one PostgreSQL table with the pgvector extension, reached through libpq.
//
// Both adapters share their staleness and indexing decisions with the
// SQLite index (vector.hpp), so a record has one text, one hash and one
// stale reason in every back end.
//
// Threads: adapters keep no connection between calls; every operation opens
// its own, so one adapter may be shared by many threads. PgVectorAdapter's
// `ann_index_status` only ever moves from unset to "ok".
//
// Errors: PostgreSQL failures raise PostgresError (the server's message,
// with its SQLSTATE) or PostgresOperationalError (no connection could be
// made); an unsafe table name raises ValueError "Unsafe SQL identifier: "
// and the name's repr, before anything is opened. Errors of the embedding
// model pass through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vesk_runtime/models.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/vector.hpp"

namespace vesk::vector_adapters {

using vesk::mirl::MIRLRecord;
using vesk::models::ModelPtr;
using vesk::vector::OrphanEntry;
using vesk::vector::SearchHits;
using vesk::vector::StaleEntry;

// A PostgreSQL error with its SQLSTATE ("42P01"; empty when the client made it).
class PostgresError : public vesk::py::Exception {
 public:
  PostgresError(const std::string& message, std::string sqlstate = {})
      : Exception(message), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::string sqlstate_;
};
// The server could not be reached or refused the connection.
class PostgresOperationalError : public PostgresError {
  using PostgresError::PostgresError;
};

// The result of sync_boundaries: ids per outcome, in record order.
struct BoundarySyncResult {
  std::vector<std::string> updated;
  std::int64_t already_ok = 0;
  std::vector<std::string> skipped_missing;
  std::vector<std::string> skipped_render_version;
  std::vector<std::string> skipped_content_changed;
};

// The interface of a vector back end. `name`, `index_records` and `search`
// are required; the optional operations report whether the back end has
// them (has_*), and callers skip or refuse what a back end lacks; calling
// an absent one raises NotImplementedError. Host objects are wrapped behind
// this class by the binding, by the members they have.
class VectorAdapter {
 public:
  virtual ~VectorAdapter() = default;
  virtual std::string name() const = 0;
  // Makes the stored vectors of the records current (only stale ones are embedded).
  virtual void index_records(const std::vector<MIRLRecord>& records) = 0;
  // At most `limit` (id, score) pairs, most similar first. `scope` reaches
  // only back ends whose search_accepts_scope() is true.
  virtual SearchHits search(std::string_view query, std::int64_t limit, const std::optional<std::string>& ns,
                            const std::optional<std::string>& scope) = 0;
  virtual bool search_accepts_scope() const { return true; }
  // Whether indexing and search wait on a server outside the process.
  virtual bool waits_outside() const { return false; }

  virtual bool has_check_ready() const { return false; }
  virtual void check_ready();
  virtual bool has_stale_records() const { return false; }
  virtual std::vector<StaleEntry> stale_records(const std::vector<MIRLRecord>& records);
  virtual bool has_sync_boundaries() const { return false; }
  virtual BoundarySyncResult sync_boundaries(const std::vector<MIRLRecord>& records);
};

using AdapterPtr = std::shared_ptr<VectorAdapter>;

// The one way the runtime and the orchestrator search a back end: the scope
// goes only to a back end that takes one. The result comes back unchanged.
SearchHits search_vector_adapter(VectorAdapter& adapter, std::string_view query, std::int64_t limit,
                                 const std::optional<std::string>& ns, const std::optional<std::string>& scope);

// The default back end: the SQLite vector index over `path` (the record
// store's file, or ":memory:" with the store's memory URI), whose schema is
// set up by the constructor.
class SQLiteVectorAdapter : public VectorAdapter {
 public:
  SQLiteVectorAdapter(std::string path, ModelPtr model, std::string name = "sqlite-vector",
                      std::optional<std::string> memory_uri = std::nullopt);
  std::string name() const override { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  const std::string& path() const noexcept { return index_->path(); }
  const ModelPtr& model() const noexcept { return index_->model(); }
  vesk::vector::SQLiteVectorIndex& index() noexcept { return *index_; }

  void index_records(const std::vector<MIRLRecord>& records) override { index_->index_records(records); }
  SearchHits search(std::string_view query, std::int64_t limit, const std::optional<std::string>& ns,
                    const std::optional<std::string>& scope) override {
    return index_->search(query, limit, ns, scope);
  }
  bool has_stale_records() const override { return true; }
  std::vector<StaleEntry> stale_records(const std::vector<MIRLRecord>& records) override {
    return index_->stale_records(records);
  }

 private:
  std::string name_;
  std::unique_ptr<vesk::vector::SQLiteVectorIndex> index_;
};

// Raises ValueError "Unsafe SQL identifier: 'name'" unless the whole name
// matches ^[A-Za-z_][A-Za-z0-9_]*$.
void _validate_table_name(std::string_view name);
// "[0.50000000,-0.25000000]": each component with eight decimals.
std::string _vector_literal(const std::vector<double>& vector);
// SHA-256 of the UTF-8 text, 64 lower-case hex digits.
std::string _hash_text(std::string_view text);

// Vectors in one PostgreSQL table with pgvector: composite key (record_id,
// model_name), a plain index on model_name and one on (namespace, scope,
// model_name), and a partial HNSW index per dimension over
// embedding::vector(d) with vector_cosine_ops. Every operation sets the
// schema up first on a connection of its own (committed), then works on a
// second connection. The table name is written into statements unquoted,
// so the server folds it to lower case; the catalogue look-ups fold it the
// same way.
class PgVectorAdapter : public VectorAdapter {
 public:
  PgVectorAdapter(std::string dsn, ModelPtr model, std::string table_name = "vesk_vector_index",
                  std::string name = "pgvector", std::int64_t ef_search = 40);

  bool waits_outside() const override { return true; }  // the pgvector server

  std::string dsn;
  std::string table_name;
  std::int64_t ef_search;
  // Unset until the HNSW statement of the model's dimension ran, then "ok".
  std::optional<std::string> ann_index_status;

  std::string name() const override { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  const ModelPtr& model() const noexcept { return model_; }
  void set_model(ModelPtr model);

  void ensure_schema();
  bool has_check_ready() const override { return true; }
  void check_ready() override { ensure_schema(); }

  void index_records(const std::vector<MIRLRecord>& records) override;
  SearchHits search(std::string_view query, std::int64_t limit, const std::optional<std::string>& ns,
                    const std::optional<std::string>& scope) override;
  bool has_stale_records() const override { return true; }
  std::vector<StaleEntry> stale_records(const std::vector<MIRLRecord>& records) override;
  bool has_sync_boundaries() const override { return true; }
  BoundarySyncResult sync_boundaries(const std::vector<MIRLRecord>& records) override;
  // Rows whose record id is not in `valid_record_ids` ("orphan"), or every
  // row ("orphan (no canonical set provided)") when none is given.
  std::vector<OrphanEntry> orphan_records(const std::optional<std::unordered_set<std::string>>& valid_record_ids);
  std::int64_t vector_count();

  // The search statement for a query vector of `dimension` components with
  // the optional filters; its parameters are, in order: the query literal,
  // the model name, the render version, the namespace and scope when given,
  // the query literal again and the limit. The default form orders through
  // the dimension's HNSW index; `exact` orders every matching row by its
  // distance without an index.
  std::string search_statement(std::size_t dimension, bool with_namespace, bool with_scope,
                               bool exact = false) const;

 private:
  std::string name_;
  ModelPtr model_;
};

}  // namespace vesk::vector_adapters
