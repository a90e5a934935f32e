// The SQLite vector index: one embedding per record and embedding model in
// the table `vector_index` of the record store's database file. It renders
// each indexable record into one deterministic text (the text every vector
// back end embeds), embeds a record only when its stored vector is stale,
// reports stale vectors, and answers exact cosine top-k searches from an
// in-memory matrix that is reloaded when the table's fingerprint changes.
//
// Connections: every operation runs the schema set-up on a connection of
// its own and then opens one for its work; both are closed before it
// returns. An index on ":memory:" keeps one shared in-memory database alive
// for its whole life (or joins the record store's, given its URI), so its
// table survives from one operation to the next.
//
// Indexing is two-phased: stored rows are read and every embedding is
// computed with no transaction open, then all writes run in one write
// transaction that commits once. A slow embedding model therefore never
// holds the database's write lock, and a failure anywhere writes nothing.
//
// Threads: an index may be shared by many threads. The search cache is a
// map guarded by a mutex held only for look-ups and replacements; an entry
// is immutable once built and kept alive by whoever uses it. Database
// errors are those of the sqlite wrapper (SqliteOperationalError, ...);
// errors of the embedding model pass through unchanged.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/models.hpp"
#include "vesk_runtime/storage/change_watch.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::vector {

using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::models::ModelPtr;
using vesk::py::Value;

inline constexpr std::string_view VECTOR_TEXT_VERSION = "mirl-vector-text/2";
inline constexpr std::string_view LEGACY_VECTOR_TEXT_VERSION = "mirl-vector-text/1";
// CLM, STA, EVT, REL and RAW get vectors; every other kind is passed over.
inline constexpr std::array<RecordKind, 5> INDEXABLE_KINDS = {RecordKind::CLM, RecordKind::STA, RecordKind::EVT,
                                                              RecordKind::REL, RecordKind::RAW};
bool is_indexable(RecordKind kind) noexcept;
// The row count from which a cached search filters its rows on several
// threads (the hits are those of one pass, in the same order); 2^18 by
// default, SIZE_MAX for never. Tests lower it to compare with the one pass.
void _set_parallel_scan_rows(std::size_t rows) noexcept;
// The rows of stored vector texts a cache fill holds and parses at once
// (4096 by default, at least 1); tests lower it to compare with one chunk.
void _set_load_chunk_rows(std::size_t rows) noexcept;
// Whether a cached search filters its rows by their single-precision
// cosines before the exact ones (on by default). Off, every row is scored
// exactly: the plain path the filter is tested against.
void _set_single_precision_filter(bool on) noexcept;
// Whether a cache fill reads each stored vector text straight into its
// sparse rows (on by default). Off, each text is parsed into a dense list
// first and its nonzero coordinates taken from there: the plain path the
// straight read is tested against.
void _set_direct_vector_reads(bool on) noexcept;

// ---------------------------------------------------------------------------
// Record text

// The text of a record's attrs in render order: the kind's preferred keys
// that are present, then the other keys in code-point order; each value's
// strings depth first (maps by sorted key, keys never yielded).
std::vector<std::string> _iter_deterministic_textual_fields(const MIRLRecord& record);
void _iter_text_values(const Value& value, std::vector<std::string>& out);
// The one text embedded for a record under VECTOR_TEXT_VERSION.
std::string render_record_text(const MIRLRecord& record);
// SHA-256 of the text's UTF-8 bytes, 64 lower-case hex digits.
std::string _source_hash(std::string_view source_text);
// A vector as JSON in the default form: "[0.5, -1.0]" (shortest round trip).
std::string vector_json(const std::vector<double>& vector);
// Parses a stored vector_json (a JSON array of numbers).
std::vector<double> parse_vector_json(std::string_view text);
// The same into `out` (its room reused: a reader of many rows allocates
// once).
void parse_vector_json(std::string_view text, std::vector<double>& out);

// ---------------------------------------------------------------------------
// Staleness and indexing plans, shared by every vector back end

// What a back end has stored for one (record id, model name).
struct StoredRow {
  std::string source_hash;
  std::string render_version;
  std::int64_t dimension = 0;
  std::string ns;
  std::string scope;
};

// {"record_id", "reason"}.
struct StaleEntry {
  std::string record_id;
  std::string reason;
  friend bool operator==(const StaleEntry&, const StaleEntry&) = default;
};

// A record's namespace and scope as stored: the empty text for none.
std::string boundary_text(const std::optional<std::string>& value);

// The first of "missing", "render_version_changed", "source_changed",
// "dimension_changed", "namespace_changed", "scope_changed" that holds, or
// nullopt when the row is current.
std::optional<std::string> stale_reason(const std::optional<StoredRow>& row, const std::string& hash,
                                        std::int64_t model_dimension, const std::string& ns, const std::string& scope);

// One write an indexing call makes.
struct PlannedWrite {
  enum class Kind { boundary, replace } kind;
  std::string record_id;
  std::string ns;
  std::string scope;
  std::optional<std::string> updated_at;  // none: the back end's not-null check refuses it
  // replace only:
  std::string source_text;
  std::string source_hash;
  std::vector<double> vector;
};

using RowLookup = std::function<std::optional<StoredRow>(const std::string& record_id)>;

// Walks the records in order and decides each write: rows whose render
// version, hash and dimension are current only move their boundaries (when
// they changed); everything else is embedded with `model` now. A record
// seen twice sees the write planned for its first appearance. Calls
// `lookup` once per indexable record not planned before.
std::vector<PlannedWrite> plan_index_records(const std::vector<MIRLRecord>& records,
                                             vesk::models::EmbeddingModel& model, const RowLookup& lookup);
// The same with the vectors of the rows to replace made by `embed` (given
// the record text) instead of `model`, whose name and dimension still rule.
using EmbedText = std::function<std::vector<double>(const std::string& text)>;
std::vector<PlannedWrite> plan_index_records(const std::vector<MIRLRecord>& records,
                                             vesk::models::EmbeddingModel& model, const RowLookup& lookup,
                                             const EmbedText& embed);

// The stale entries of the records, in input order.
std::vector<StaleEntry> plan_stale_records(const std::vector<MIRLRecord>& records, std::int64_t model_dimension,
                                           const RowLookup& lookup);

// ---------------------------------------------------------------------------
// Search results and selection

// Record id -> score, best first.
using SearchHits = std::vector<std::pair<std::string, double>>;

// The bounded min-heap of (score, id) pairs: keeps the `limit` greatest
// pairs (ties by id) and lists them by score, descending, stable on the
// heap's array order.
class TopK {
 public:
  explicit TopK(std::size_t limit) : limit_(limit) { heap_.reserve(limit); }
  // Offers a pair; true when it was taken (it is among the `limit` largest
  // (score, id) pairs offered so far).
  bool offer(double score, std::string_view id);
  bool full() const noexcept { return heap_.size() >= limit_; }
  double min_score() const noexcept { return heap_.front().first; }
  SearchHits result() const;

 private:
  std::size_t limit_;
  std::vector<std::pair<double, std::string>> heap_;
};

// ---------------------------------------------------------------------------
// The index

// One entry of the search cache: the rows of one filter, parsed once.
struct _VectorCache {
  std::pair<std::int64_t, std::string> fingerprint;
  // The record ids end to end: id i is id_text[id_ends[i - 1], id_ends[i]).
  std::string id_text;
  std::vector<std::size_t> id_ends;
  std::size_t dimension = 0;
  // The stored rows exactly, without their zero coordinates (the vectors
  // a hashing model makes are mostly zeros): row i's coordinates are
  // values[row_starts[i], row_starts[i + 1]), each at the column that
  // column_steps adds to the column before it (from 0). A gap wider than
  // a step holds is bridged by stored zeros.
  std::vector<std::size_t> row_starts;
  std::vector<std::uint16_t> column_steps;
  std::vector<double> values;
  std::vector<double> norms;
  // A single-precision copy of the rows scaled to unit length, stored by
  // column without its zeros: column j lists the rows where it is not zero
  // (ascending) in column_rows[column_starts[j], column_starts[j + 1]), with
  // their coordinates at the same places in column_units. Scanned first, so
  // the exact rows are read only where the bound on the single-precision
  // error leaves the answer open. A scan reads only the columns where the
  // query is not zero.
  std::vector<std::size_t> column_starts;
  std::vector<std::uint32_t> column_rows;
  std::vector<float> column_units;

  std::size_t size() const noexcept { return id_ends.size(); }
  std::string_view id(std::size_t i) const noexcept {
    const std::size_t from = i == 0 ? 0 : id_ends[i - 1];
    return std::string_view(id_text).substr(from, id_ends[i] - from);
  }
  // The dot product of row i with `query` (`dimension` numbers), summed as
  // dot_f64 sums it over the dense row: the zeros it skips add nothing.
  double dot(std::size_t i, const double* query) const noexcept;
};

struct OrphanEntry {
  std::string record_id;
  std::string model_name;
  std::string reason;
};

class SQLiteVectorIndex {
 public:
  // Keeps the path exactly as given and the model; opens nothing, except
  // that an index on ":memory:" opens (or joins `memory_uri`, the record
  // store's shared in-memory database) and holds one anchor connection.
  SQLiteVectorIndex(std::string path, ModelPtr model, std::optional<std::string> memory_uri = std::nullopt);
  SQLiteVectorIndex(const SQLiteVectorIndex&) = delete;
  SQLiteVectorIndex& operator=(const SQLiteVectorIndex&) = delete;

  const std::string& path() const noexcept { return path_; }
  const ModelPtr& model() const noexcept { return model_; }

  // A new connection (busy time-out 5 s; WAL for files; busy_timeout,
  // foreign_keys and synchronous pragmas). The caller owns it.
  vesk::sqlite::Connection _connect() const;
  // Creates the table when missing and adds missing columns, with the
  // namespace and scope backfill from ir_records. Commits.
  void ensure_schema();
  // ensure_schema() unless it already ran to the end on this index: the
  // writes and searches call this one, so the schema is read once per index
  // rather than on every call.
  void ensure_schema_once();
  std::int64_t vector_count();
  // Rows whose record_id names no row of ir_records (reason "orphan").
  std::vector<OrphanEntry> orphan_records();

  static std::string render_record_text(const MIRLRecord& record) { return vesk::vector::render_record_text(record); }

  void index_records(const std::vector<MIRLRecord>& records);
  std::vector<StaleEntry> stale_records(const std::vector<MIRLRecord>& records);

  // Vectors made ahead of a write, by record text. Both halves below expect
  // ensure_schema_once() to have run (it writes on a connection of its own,
  // which must not wait behind the caller's transaction).
  using Embeddings = std::map<std::string, std::vector<double>>;
  // The slow half of a write that shares the record store's transaction:
  // with no transaction open on `connection`, embeds what index_records
  // would write for `records` as the index stands now, into `made` (texts
  // already there are not embedded again).
  void prepare_vectors(vesk::sqlite::Connection& connection, const std::vector<MIRLRecord>& records,
                       Embeddings& made);
  // The other half: inside the write transaction the caller holds open on
  // `connection` (a connection to this index's database), writes the
  // vectors of `records`, planned again against the rows stored now, so a
  // row another writer changed since prepare_vectors is judged as it
  // stands. Vectors come from `made`; a text missing there (a record the
  // write changed, or a row changed meanwhile) is embedded here. Neither
  // begins nor commits; the caller clears the search cache after its commit.
  void write_vectors_in(vesk::sqlite::Connection& connection, const std::vector<MIRLRecord>& records,
                        const Embeddings& made);

  // At most `limit` (record id, cosine) pairs, best first, scores above 0.
  SearchHits search(std::string_view query, std::int64_t limit = 10,
                    const std::optional<std::string>& ns = std::nullopt,
                    const std::optional<std::string>& scope = std::nullopt);
  // The two search paths over an embedded query.
  SearchHits _search_cached(const std::vector<double>& query_vector, std::int64_t limit,
                            const std::optional<std::string>& ns, const std::optional<std::string>& scope);
  SearchHits _search_scan(const std::vector<double>& query_vector, std::int64_t limit,
                          const std::optional<std::string>& ns, const std::optional<std::string>& scope);
  std::pair<std::int64_t, std::string> _fingerprint(vesk::sqlite::Connection& connection, std::int64_t dimension,
                                                    const std::optional<std::string>& ns,
                                                    const std::optional<std::string>& scope);
  std::shared_ptr<const _VectorCache> _load_cache(vesk::sqlite::Connection& connection, std::int64_t dimension,
                                                  const std::optional<std::string>& ns,
                                                  const std::optional<std::string>& scope);

  // Cache inspection for tests: the number of entries.
  std::size_t cache_size() const;

  // Lets go of every connection the index keeps between operations (its
  // idle ones and the one that watches the file for commits), so that the
  // process holds no descriptor of the database for it. The index stays
  // usable: an operation after close() opens a connection of its own and
  // closes it before it returns, and none is kept idle again.
  void close();
  void clear_cache();

 private:
  using CacheKey = std::tuple<std::string, std::int64_t, std::optional<std::string>, std::optional<std::string>>;
  // Plans the writes (reads and embeddings with no transaction open), then
  // writes them in one immediate transaction and commits.
  void write_vectors(vesk::sqlite::Connection& connection, const std::vector<MIRLRecord>& records,
                     const std::function<void()>& on_begin);
  // A connection lent for one operation: an idle one of this index's, or a
  // new one from _connect(). Given back (rolled back when a transaction was
  // left open) when the lease ends, so the schema each new connection reads
  // and the statements it prepares serve the next operation too.
  class Lease {
   public:
    explicit Lease(const SQLiteVectorIndex& owner);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    vesk::sqlite::Connection& operator*() noexcept { return *connection_; }
    vesk::sqlite::Connection* operator->() noexcept { return &*connection_; }

   private:
    const SQLiteVectorIndex& owner_;
    std::optional<vesk::sqlite::Connection> connection_;
  };
  static constexpr std::size_t kIdleConnections = 16;
  std::string path_;
  ModelPtr model_;
  long opened_by_;  // the process that made the index (another one is refused)
  std::optional<std::string> memory_uri_;
  std::optional<vesk::sqlite::Connection> anchor_;
  mutable std::mutex cache_lock_;
  std::map<CacheKey, std::shared_ptr<const _VectorCache>> cache_;
  // The data_version of the file when each cache entry was last found
  // current (guarded by cache_lock_): while it has not moved, no connection
  // committed, and the entry serves without counting its rows again.
  std::map<CacheKey, std::int64_t> cache_versions_;
  // -1 for an in-memory database (whose shared cache hides other
  // connections' commits from data_version), when the watch fails, or once
  // the index was closed.
  std::int64_t watched_version();
  std::mutex watch_lock_;
  std::optional<vesk::storage::DataVersionWatch> watch_;
  mutable std::mutex idle_lock_;
  mutable std::vector<vesk::sqlite::Connection> idle_;
  std::atomic<bool> closed_{false};  // close() ran: no connection is kept past its operation
  std::atomic<bool> schema_ready_{false};
};

}  // namespace vesk::vector
