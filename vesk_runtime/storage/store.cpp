// SQLiteStore: opening (private files, the shared in-memory database), the
// schema set-up, and the connections the pool lends. Persistence, loading,
// deletion, tracing, statistics and document status are in
// records.cpp.
#include "vesk_runtime/storage/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/hub_links.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"
#include "vesk_runtime/storage/record_counts.hpp"

namespace vesk::storage {

namespace py = vesk::py;

// Which stored record produces each link: one row per (link, record).
#define VESK_LINK_PRODUCERS_TABLE                                                                      \
  "create table if not exists ir_link_producers (\n  src_id text not null,\n  edge_type text not null,\n" \
  "  dst_id text not null,\n  producer_id text not null,\n"                                          \
  "  primary key (src_id, edge_type, dst_id, producer_id)\n) without rowid"
#define VESK_LINK_PRODUCERS_INDEX \
  "create index if not exists idx_ir_link_producers_producer on ir_link_producers (producer_id)"

const char* const LINK_PRODUCERS_TABLE = VESK_LINK_PRODUCERS_TABLE;
const char* const LINK_PRODUCERS_INDEX = VESK_LINK_PRODUCERS_INDEX;

const char* const RECORD_STORE_SCRIPT = R"SQL(
create table if not exists raw_docs (
  id text primary key,
  ns text not null,
  scope text not null,
  source_ref text,
  content text not null,
  created_at text not null
);
create table if not exists raw_spans (
  id text primary key,
  raw_id text not null,
  start integer not null,
  end integer not null,
  span_text text,
  created_at text not null
);
create table if not exists document_status (
  document_id text primary key,
  ns text not null,
  scope text not null,
  source_ref text not null,
  source_hash text not null,
  byte_count integer not null,
  chunk_count integer not null,
  extraction_status text not null,
  indexed_status text not null,
  deleted_at text,
  metadata_json text not null,
  created_at text not null,
  updated_at text not null
);
create table if not exists ir_records (
  id text primary key,
  kind text not null,
  ns text not null,
  scope text not null,
  status text not null,
  conf real not null,
  t0 text,
  t1 text,
  created_at text not null,
  updated_at text not null,
  payload_json text not null
);
create table if not exists ir_edges (
  id integer primary key autoincrement,
  src_id text not null,
  edge_type text not null,
  dst_id text not null
);
create table if not exists symbol_table (
  id text primary key,
  ns text not null,
  symbol text not null,
  expansion text not null,
  payload_json text not null
);
create table if not exists pack_store (
  id text primary key,
  mode text not null,
  lens text not null,
  refs_json text not null,
  payload_json text not null,
  created_at text not null
);
create table if not exists prov_log (
  id text primary key,
  entity text,
  activity text,
  agent text,
  payload_json text not null
);
create table if not exists vector_index (
  record_id text not null,
  model_name text not null,
  dimension integer not null,
  source_text text not null,
  source_hash text not null default '',
  namespace text not null default '',
  scope text not null default '',
  vector_json text not null,
  updated_at text not null,
  primary key (record_id, model_name)
);
create table if not exists machine_artifacts (
  artifact_id text primary key,
  source_type text not null,
  source_id text not null,
  codec text,
  transform_chain text,
  tokenizer text,
  sha256_raw text,
  sha256_machine text,
  bytes_raw integer,
  bytes_machine integer,
  tokens_raw integer,
  tokens_machine integer,
  token_savings_ratio real,
  roundtrip_ok integer not null,
  metadata_json text not null,
  artifact_json text not null,
  machine_text text,
  created_at text not null
);
create table if not exists surface_artifacts (
  surface_id text primary key,
  artifact_path text not null unique,
  mode text not null,
  payload_format text not null,
  source_ref text,
  source_sha256 text,
  payload_sha256 text not null,
  surface_sha256 text not null,
  payload_bytes integer not null,
  surface_bytes integer not null,
  width integer not null,
  height integer not null,
  capacity_bytes integer not null,
  verification_status text not null,
  query_status text not null,
  import_status text not null,
  metadata_json text not null,
  created_at text not null,
  updated_at text not null
);
create table if not exists benchmark_runs (
  run_id text primary key,
  requested_suite text,
  executed_suites text not null,
  status text not null,
  bundle_hash text,
  manifest_json text not null,
  summary_json text not null,
  report_json text not null,
  created_at text not null
);
create table if not exists benchmark_cases (
  run_id text not null,
  case_id text not null,
  family text not null,
  status text not null,
  case_hash text,
  metrics_json text not null,
  trace_json text not null,
  case_json text not null,
  primary key (run_id, case_id)
);
create table if not exists projection_index (
  projection_id text primary key,
  record_id text not null,
  projection_kind text not null,
  projection_text text not null,
  tokenizer text,
  token_count integer,
  metadata_json text not null,
  updated_at text not null
);
create table if not exists retrieval_event (
  event_id integer primary key autoincrement,
  ts text not null,
  run_id text not null,
  scope text,
  query text not null,
  candidate_ids_json text not null,
  ranks_json text,
  scores_json text,
  reasons_json text,
  context_hash text,
  gold_answer text,
  gold_hit_ids_json text,
  context_recall real,
  judge_score real,
  answer text,
  source_kind text not null,
  source_ref text,
  stale_source integer not null default 0,
  schema_version integer not null default 1,
  extra_json text
);
create table if not exists improvement_proposal (
  proposal_id integer primary key autoincrement,
  created_at text not null,
  kind text not null,
  summary text not null,
  rationale text,
  evidence_event_ids_json text,
  evidence_case_ids_json text,
  proposed_change_json text,
  holdout_violation integer not null default 0,
  schema_version integer not null default 1,
  extra_json text
);
create table if not exists proposal_decision (
  decision_id integer primary key autoincrement,
  proposal_id integer not null,
  ts text not null,
  status text not null,
  reason text,
  actor text,
  foreign key (proposal_id) references improvement_proposal (proposal_id)
);
create table if not exists retrieval_flag_state (
  flag_key text primary key,
  flag_value text not null,
  source_proposal_id integer,
  applied_at text not null
);
create index if not exists idx_ir_records_kind on ir_records (kind);
create index if not exists idx_ir_records_ns_scope on ir_records (ns, scope);
create index if not exists idx_document_status_source on document_status (source_ref);
create index if not exists idx_document_status_hash on document_status (source_hash);
create index if not exists idx_ir_edges_src on ir_edges (src_id);
create index if not exists idx_ir_edges_dst on ir_edges (dst_id);
create unique index if not exists idx_ir_edges_unique on ir_edges (src_id, edge_type, dst_id);
create index if not exists idx_machine_artifacts_source on machine_artifacts (source_type, source_id);
create index if not exists idx_surface_artifacts_payload on surface_artifacts (payload_sha256);
create index if not exists idx_surface_artifacts_source on surface_artifacts (source_ref);
create index if not exists idx_benchmark_cases_family on benchmark_cases (family);
create unique index if not exists idx_projection_record_kind on projection_index (record_id, projection_kind);
create index if not exists idx_retrieval_event_run on retrieval_event (run_id);
create index if not exists idx_retrieval_event_ts on retrieval_event (ts);
create index if not exists idx_retrieval_event_stale on retrieval_event (stale_source);
create index if not exists idx_improvement_proposal_kind on improvement_proposal (kind);
create index if not exists idx_improvement_proposal_violation on improvement_proposal (holdout_violation);
create index if not exists idx_improvement_proposal_created on improvement_proposal (created_at);
create index if not exists idx_proposal_decision_proposal on proposal_decision (proposal_id);
create index if not exists idx_proposal_decision_ts on proposal_decision (ts);
)SQL" VESK_LINK_PRODUCERS_TABLE ";\n" VESK_LINK_PRODUCERS_INDEX ";\n";

namespace {

constexpr const char* kNotRegularFile = "database path must name a regular file";

// A pooled store connection.
class StoreConnection final : public pool::PooledConnection {
 public:
  explicit StoreConnection(sqlite::Connection db) : db(std::move(db)) {}
  void validate() override { db.execute("select 1"); }
  void rollback() override { db.rollback(); }
  void close() override { db.close(); }
  sqlite::Connection db;
};

std::string resolved(std::string_view path) { return py::resolve_path(py::expanduser(path)); }

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void chmod_exact(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) py::raise_os_error(errno, path);
}

std::int64_t env_int(const char* name, const char* fallback) {
  const char* text = std::getenv(name);
  return py::parse_int(text ? text : fallback);
}

std::atomic<std::uint64_t> g_next_identity{1};

}  // namespace

void _prepare_private_database(std::string_view path_arg) {
  const std::string path = resolved(path_arg);
  py::make_private_directories(py::path_parent(path));
  if (exists(path)) {
    if (!is_regular_file(path)) throw py::OSError(kNotRegularFile);
  } else {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      if (err != EEXIST) py::raise_os_error(err, path);
      // Someone else made the name meanwhile (or it is a dangling link).
      if (!is_regular_file(path)) throw py::OSError(kNotRegularFile);
    } else {
      ::close(fd);
    }
  }
  chmod_exact(path, 0600);
  // The write-ahead log, its index and a rollback journal hold stored text
  // too. SQLite gives new ones the database file's mode; ones left by an
  // earlier open keep theirs. Links are left alone, and a file that its last
  // user removes meanwhile is no failure.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path + suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) py::raise_os_error(errno, side);
  }
}

// ---------------------------------------------------------------------------
// Opening and closing

SQLiteStore::SQLiteStore(std::string path, std::optional<std::int64_t> pool_size)
    : path_(std::move(path)),
      identity_(g_next_identity.fetch_add(1)),
      opened_by_(fork::this_process()),
      writer_owner_(new Writer(), LeftInAChild{opened_by_}),
      writer_(*writer_owner_),
      write_retry_(retry::retry_db_operation()) {
  if (path_ == ":memory:") {
    mem_anchor_.emplace(memory_uri(), sqlite::ConnectOptions{true, 5.0});
  } else {
    path_ = resolved(path_);
    _prepare_private_database(path_);
  }
  // Set-up writes only what is missing, but it may have to wait for the
  // write lock behind other processes' writes: a lock it cannot get within
  // the busy wait is retried as a write is.
  // The first count of kept counts that a store holding rows needs is
  // claimed here and made on a thread of the store's own (see Writer).
  try {
    write_retry_.run("SQLiteStore._init_schema", [this] { _init_schema(); });
    const std::int64_t size = pool_size ? *pool_size : env_int("VESK_DB_POOL_SIZE", "5");
    const std::int64_t idle = env_int("VESK_DB_POOL_TIMEOUT", "300");
    pool_ = pool::ConnectionPool::create(
        [this] { return std::make_unique<StoreConnection>(_connect()); }, size, static_cast<double>(idle));
  } catch (...) {
    // (A store that does not open leaves its claims to the next opening.)
    try {
      sqlite::Connection db = _connect();
      for (const KeptCountClaim& claim : claimed_counts_) release_kept_count(db, claim);
    } catch (const std::exception&) {
    }
    throw;
  }
  if (!claimed_counts_.empty()) {
    writer_.counting = true;
    writer_.kept_counter = std::thread([this, claims = std::move(claimed_counts_)]() mutable {
      count_kept(std::move(claims));
    });
    claimed_counts_.clear();
  }
  // Kept links left to fill are filled on the writer's thread: the opening
  // does not wait for them. (On a connection of its own: the pool opens its
  // first when it is used. The fill is the store's own work: a store whose
  // look for it fails opens all the same, its large nodes read the plain
  // way.)
  if (path_ != ":memory:") {
    try {
      sqlite::Connection db = _connect();
      // This store's thread copies the file's log while writes go on (the
      // first store of the file in this process; another one shares its
      // bound).
      writer_.log_copier = db.keep_log_copied([this] { want_checkpoint(); });
      if (knowledge_graph::hub_links_background() && knowledge_graph::hub_links_work_left(db)) want_hub_fill();
    } catch (const std::exception&) {
    }
  }
}

SQLiteStore::~SQLiteStore() {
  if (fork::foreign(opened_by_)) return;  // inherited across a fork: see writer_
  close();
}

void SQLiteStore::LeftInAChild::operator()(Writer* writer) const noexcept {
  if (!fork::foreign(owner)) delete writer;
}

std::string SQLiteStore::memory_uri() const {
  // A number never reused within the process, so two stores alive at once
  // (or one store and the lingering connections of a closed one) never share.
  return "file:mem_" + std::to_string(identity_) + "?mode=memory&cache=shared";
}

sqlite::Connection SQLiteStore::_connect() const {
  const bool memory = path_ == ":memory:";
  sqlite::Connection conn(memory ? memory_uri() : path_, sqlite::ConnectOptions{memory, 5.0});
  if (!memory) conn.execute("pragma journal_mode=WAL");
  conn.execute("pragma busy_timeout=5000");
  conn.execute("pragma foreign_keys=ON");
  // A write touches some hundred pages spread over the tables and their
  // indexes: a page cache of 16 MiB keeps the upper levels of every index in
  // memory as the store grows, and checkpoints of a larger log write back a
  // page changed by several commits once. The log is checkpointed once it
  // holds 4,000 pages (16 MiB) and kept under about twice that (see
  // Connection::checkpoint_after_commits).
  conn.execute("pragma cache_size=-16384");
  if (!memory) conn.checkpoint_after_commits(4000);
  // Statement journals (and temporary tables) in memory: a write of a
  // batch runs thousands of statements in one transaction, the graph's
  // count triggers make each of them journal its pages, and once one
  // statement's journal passes SQLite's spill size the rest of the
  // transaction would journal through a temporary file, one system call
  // per page.
  conn.execute("pragma temp_store=memory");
  return conn;
}

sqlite::Connection& SQLiteStore::connection_of(const pool::Checkout& lease) {
  return static_cast<StoreConnection&>(lease.connection()).db;
}

void SQLiteStore::check_ready() {
  with_connection([](sqlite::Connection& db) { db.execute("select 1"); });
}

void SQLiteStore::check_process() const { fork::check_process(opened_by_); }

bool SQLiteStore::try_check_ready() {
  check_process();
  std::optional<pool::Checkout> lease = pool_->try_checkout();
  if (!lease) return false;
  connection_of(*lease).execute("select 1");
  return true;
}

void SQLiteStore::raise_closed() { throw py::RuntimeError("ConnectionPool is closed"); }

std::uint64_t SQLiteStore::add_close_hook(std::function<void()> fn) const {
  std::unique_lock lock(close_hooks_mutex_);
  if (closed_.load()) {
    lock.unlock();
    fn();
    return 0;
  }
  close_hooks_.emplace_back(++next_close_hook_, std::move(fn));
  return next_close_hook_;
}

void SQLiteStore::remove_close_hook(std::uint64_t number) const {
  std::lock_guard lock(close_hooks_mutex_);
  std::erase_if(close_hooks_, [number](const auto& hook) { return hook.first == number; });
}

void SQLiteStore::close() {
  if (fork::foreign(opened_by_)) {  // the parent's to close
    closed_.store(true);
    return;
  }
  writer_.stop_counts.store(true);  // a first count of kept counts still running stops
  {
    // Under the lock, so a hook being removed (its owner going away) is
    // either called before its removal returns or never.
    std::lock_guard lock(close_hooks_mutex_);
    closed_.store(true);
    for (auto& [number, hook] : close_hooks_) hook();
    close_hooks_.clear();
  }
  {
    std::lock_guard lock(graph_stats_cache_.mutex);
    graph_stats_cache_.closed = true;
    graph_stats_cache_.watch.close();
    graph_stats_cache_.stats = {};
  }
  if (pool_) pool_->close();
  writer_.log_copier.reset();  // no commit asks this store's thread any more
  // The writer connection closes once the group being written, if any, is
  // done; writes that wait go to the pool, which is closed.
  {
    std::unique_lock<std::mutex> lock(writer_.mu);
    writer_.closed = true;
    writer_.cv.notify_all();
    if (!(writer_.leading && writer_.leader == std::this_thread::get_id())) {
      writer_.cv.wait_for(lock, std::chrono::seconds(30), [this] { return !writer_.leading; });
    }
    if (!writer_.leading) writer_.db.reset();
  }
  if (writer_.checkpointer.joinable()) writer_.checkpointer.join();
  if (writer_.kept_counter.joinable()) writer_.kept_counter.join();
  if (mem_anchor_) {
    mem_anchor_->close();
    mem_anchor_.reset();
  }
}

void SQLiteStore::count_kept(std::vector<KeptCountClaim> claims) {
  // On a connection of its own; a count that fails (after its tries) or is
  // stopped has released its claim, and the next opening counts. The counts
  // this opening claimed are made first, then those left to another opener
  // are watched until they are current or taken over.
  std::stable_partition(claims.begin(), claims.end(), [](const KeptCountClaim& c) { return c.held(); });
  try {
    sqlite::Connection db = _connect();
    for (KeptCountClaim& claim : claims) {
      try {
        make_kept_count(db, claim, &writer_.stop_counts);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  {
    std::lock_guard<std::mutex> lock(writer_.mu);
    writer_.counting = false;
  }
  writer_.cv.notify_all();
}

void SQLiteStore::_wait_for_kept_counts() {
  std::unique_lock<std::mutex> lock(writer_.mu);
  writer_.cv.wait(lock, [this] { return !writer_.counting; });
}

// ---------------------------------------------------------------------------
// Schema set-up

void SQLiteStore::_init_schema() {
  sqlite::Connection db = _connect();
  // A store made before links recorded their producers gets the table
  // filled from its records once, in the transaction that creates it (a
  // second process opening the same file meanwhile finds it made). A store
  // that has the table is not write-locked for it.
  if (!_has_link_producers(db)) {
    db.begin_immediate();
    _migrate_link_producers(db);
    db.commit();
  }
  db.executescript(RECORD_STORE_SCRIPT);
  db.executescript(DECISION_TRAIL_GUARDS);
  db.execute("pragma foreign_keys = on");
  _cleanup_orphan_edges(db);
  db.commit();  // the orphan deletes are durable before the next step changes anything
  keep_record_counts(db, &claimed_counts_);
  _init_entity_labels(db);
  // The knowledge graph's tables, migration and versioned rebuild; the
  // rebuild's writes stay pending until the next set-up script or the final
  // commit, so they land together or not at all.
  knowledge_graph::init_knowledge_graph(db, &claimed_counts_);
  // The workspace log's tables and triggers. Its script commits what the
  // graph's set-up left pending before it runs, as every set-up script does.
  workspace::init_workspace_schema(db);
  // The reasoning ledger's tables, migration and validation, after the
  // workspace log (its tables reference workspace_run). An incompatible
  // reasoning schema raises here and the store is not created. The final
  // commit covers what the last step leaves pending.
  reasoning_graph::init_reasoning_graph(db);
  db.commit();
}

namespace {

// One statement of the orphan check over a range of ids, stepped by hand so
// that two of them can walk side by side on one connection.
class RangeCursor {
 public:
  RangeCursor(sqlite3* db, const char* sql) : db_(db) {
    if (const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); rc != SQLITE_OK) fail(rc);
  }
  ~RangeCursor() { sqlite3_finalize(stmt_); }
  RangeCursor(const RangeCursor&) = delete;
  RangeCursor& operator=(const RangeCursor&) = delete;

  // Starts over on the ids from `lo` (included) to `hi` (excluded); both
  // must outlive the walk.
  void open(const std::string& lo, const std::string& hi) {
    sqlite3_reset(stmt_);
    int rc = sqlite3_bind_text(stmt_, 1, lo.data(), static_cast<int>(lo.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt_, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(rc);
  }
  // Steps to the next row: false after the last one.
  bool next() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(rc);
    return false;
  }
  bool is_text() const { return sqlite3_column_type(stmt_, 0) == SQLITE_TEXT; }
  // The row's text, valid until the next step of this cursor.
  std::string_view text() const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0));
    return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, 0))};
  }

 private:
  [[noreturn]] void fail(int rc) { sqlite::raise_error(rc, sqlite3_errmsg(db_)); }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Whether every text end that `ends` walks in [lo, hi) names a stored record,
// walking the link index and the records' key in step (no lookup per link).
// Bytewise equal texts are equal under any collation, so a true answer means
// the clean-up's "not in" finds each of them; a false one may be mistaken
// (say, under a collation that orders otherwise) and only makes the caller run
// the clean-up.
bool ends_all_stored(RangeCursor& ends, RangeCursor& ids, const std::string& lo, const std::string& hi) {
  ends.open(lo, hi);
  ids.open(lo, hi);
  bool have_id = ids.next();
  while (ends.next()) {
    if (!ends.is_text()) return false;
    const std::string_view end = ends.text();
    while (have_id && (!ids.is_text() || ids.text() < end)) have_id = ids.next();
    if (!have_id || ids.text() != end) return false;
  }
  return true;
}

// Whether the orphan-edge clean-up may find anything to remove: false only
// when every link end that carries a record prefix names a stored record.
bool may_hold_orphan_edges(sqlite::Connection& db) {
  sqlite3* handle = db.handle();
  // Blobs sort after every text, and LIKE reads a blob as text: any blob end
  // leaves the answer to the clean-up itself.
  for (const char* sql : {"select 1 from ir_edges where src_id >= x'' limit 1",
                          "select 1 from ir_edges where dst_id >= x'' limit 1"}) {
    if (!db.execute(sql).rows.empty()) return true;
  }
  RangeCursor ids(handle, "select id from ir_records where id >= ?1 and id < ?2 order by id");
  for (const char* edges_sql : {"select src_id from ir_edges where src_id >= ?1 and src_id < ?2 order by src_id",
                                "select dst_id from ir_edges where dst_id >= ?1 and dst_id < ?2 order by dst_id"}) {
    RangeCursor ends(handle, edges_sql);
    for (const char* prefix : {"clm", "rel", "sym", "raw", "sta", "evt"}) {
      // LIKE matches the prefix's ASCII letters in either case: one text
      // range per spelling, from "<spelling>:" up to "<spelling>;".
      for (unsigned spelling = 0; spelling < 8; ++spelling) {
        std::string lo(prefix);
        for (unsigned k = 0; k < 3; ++k) {
          if (spelling & (1u << k)) lo[k] = static_cast<char>(lo[k] - 'a' + 'A');
        }
        std::string hi = lo + ";";
        lo += ":";
        if (!ends_all_stored(ends, ids, lo, hi)) return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace {

// The ends an orphan link may have: the id prefix of a claim, relation,
// symbol, raw source, state or event (any case of its ASCII letters, as LIKE
// reads it on the store's connections), and any end that is not text.
#define VESK_LINK_END(end)                                                                           \
  "(" end " like 'clm:%' or " end " like 'rel:%' or " end " like 'sym:%' or " end " like 'raw:%' or " \
  end " like 'sta:%' or " end " like 'evt:%')"

// The clean-up: every link whose prefixed end names no stored record.
constexpr const char* kOrphansBySource =
    "delete from ir_edges where " VESK_LINK_END("src_id") " and src_id not in (select id from ir_records)";
constexpr const char* kOrphansByDestination =
    "delete from ir_edges where " VESK_LINK_END("dst_id") " and dst_id not in (select id from ir_records)";
// The same over the links that end at a suspect only, and over the links
// written after the last one checked (by number; bound as ?1).
#define VESK_SUSPECT_ORPHANS(end) \
  end " in (select id from ir_link_suspects) and " VESK_LINK_END(end) " and " end " not in (select id from ir_records)"
#define VESK_NEW_ORPHANS(end) "id > ?1 and " VESK_LINK_END(end) " and " end " not in (select id from ir_records)"
constexpr const char* kSuspectOrphansBySource = "delete from ir_edges where " VESK_SUSPECT_ORPHANS("src_id");
constexpr const char* kSuspectOrphansByDestination = "delete from ir_edges where " VESK_SUSPECT_ORPHANS("dst_id");
constexpr const char* kNewOrphansBySource = "delete from ir_edges where " VESK_NEW_ORPHANS("src_id");
constexpr const char* kNewOrphansByDestination = "delete from ir_edges where " VESK_NEW_ORPHANS("dst_id");
#undef VESK_SUSPECT_ORPHANS
#undef VESK_NEW_ORPHANS
#undef VESK_LINK_END

// A link comes to dangle in one of three ways, whoever writes the file:
//   - it is written with an end that names no record: links are numbered in
//     writing order (ir_edges.id only grows), and ir_link_checked keeps the
//     number of the last link set-up checked, so set-up checks the links
//     written since;
//   - an end of it is changed, or
//   - the record it names is deleted or renamed: triggers stored in the
//     file leave the id in ir_link_suspects for every writer, this store or
//     another program (text ends are tested by their prefix without LIKE,
//     whose case rule is a setting of the writer's connection; other ends
//     always count), and set-up removes the links that end at a suspect and
//     still name no record. The store itself never changes a link and
//     deletes a record's links before the record, so its own writes fire
//     these triggers rarely; a trigger on every link written would cost each
//     write a statement journal.
// A trigger body names no conflict clause (a writer's own OR clause would
// replace it), and the tables have no constraint to break: a trigger skips
// an id the table already holds. It finds it through a plain index (a
// unique one would make another program's write fail on it), so a bulk
// delete by another program stays linear in the records it deletes.
constexpr const char* kSuspectsTable = "create table if not exists ir_link_suspects (id)";
constexpr const char* kCheckedTable = "create table if not exists ir_link_checked (last_id integer)";
constexpr const char* kSuspectsIndexName = "idx_ir_link_suspects_id";
constexpr const char* kSuspectsIndex = "CREATE INDEX idx_ir_link_suspects_id ON ir_link_suspects (id)";  // as sqlite_master keeps it

#define VESK_SUSPECT_END(end)                                                                                 \
  "INSERT INTO ir_link_suspects (id) SELECT " end " WHERE (typeof(" end ") <> 'text' OR (substr(" end          \
  ", 4, 1) = ':' AND lower(substr(" end ", 1, 3)) IN ('clm', 'rel', 'sym', 'raw', 'sta', 'evt'))) AND NOT "    \
  "EXISTS (SELECT 1 FROM ir_records WHERE id = " end ") AND NOT EXISTS (SELECT 1 FROM ir_link_suspects WHERE " \
  "id = " end ");"
#define VESK_SUSPECT_RECORD                                                                                     \
  "INSERT INTO ir_link_suspects (id) SELECT old.id WHERE (EXISTS (SELECT 1 FROM ir_edges WHERE src_id = old.id) " \
  "OR EXISTS (SELECT 1 FROM ir_edges WHERE dst_id = old.id)) AND NOT EXISTS (SELECT 1 FROM ir_link_suspects "     \
  "WHERE id = old.id);"

struct LinkWatch {
  const char* name;
  const char* sql;  // as sqlite_master keeps it
};
constexpr LinkWatch kLinkWatches[] = {
    {"ir_link_watch_edge_update",
     "CREATE TRIGGER ir_link_watch_edge_update AFTER UPDATE OF src_id, dst_id ON ir_edges BEGIN " VESK_SUSPECT_END(
         "new.src_id") " " VESK_SUSPECT_END("new.dst_id") " END"},
    {"ir_link_watch_record_delete",
     "CREATE TRIGGER ir_link_watch_record_delete AFTER DELETE ON ir_records BEGIN " VESK_SUSPECT_RECORD " END"},
    {"ir_link_watch_record_update",
     "CREATE TRIGGER ir_link_watch_record_update AFTER UPDATE OF id ON ir_records BEGIN " VESK_SUSPECT_RECORD " END"},
};
#undef VESK_SUSPECT_END
#undef VESK_SUSPECT_RECORD

// How the link watch stands in a file.
struct LinkWatchState {
  // The number of the last link set-up checked, when the suspects table,
  // the checked mark and every trigger stand as this store writes them:
  // only then do they cover every change since the last set-up.
  std::optional<std::int64_t> checked;
  // Whether the suspects' index stands as this store writes it.
  bool indexed = false;
};

LinkWatchState link_watch_in_place(sqlite::Connection& db) {
  LinkWatchState state;
  std::size_t matched = 0, tables = 0;
  db.each("select type, name, sql from sqlite_master where name in ('ir_link_suspects', 'ir_link_checked', ?1) or "
          "name like 'ir\\_link\\_watch\\_%' escape '\\'",
          {kSuspectsIndexName}, [&](sqlite::Row& row) {
            if (!row[0].is_text() || !row[1].is_text()) return;
            if (row[0].as_text() == "table") ++tables;
            if (!row[2].is_text()) return;
            if (row[0].as_text() == "index" && row[1].as_text() == kSuspectsIndexName)
              state.indexed = row[2].as_text() == kSuspectsIndex;
            if (row[0].as_text() != "trigger") return;
            for (const LinkWatch& w : kLinkWatches) {
              if (row[1].as_text() == w.name && row[2].as_text() == w.sql) ++matched;
            }
          });
  if (tables != 2 || matched != std::size(kLinkWatches)) return state;
  sqlite::Result mark = db.execute("select last_id from ir_link_checked");
  if (mark.rows.size() != 1 || !mark.rows.front()[0].is_int()) return state;
  state.checked = mark.rows.front()[0].as_int();
  return state;
}

// The number of the last link written (0 for none).
std::int64_t last_link(sqlite::Connection& db) {
  sqlite::Result r = db.execute("select max(id) from ir_edges");
  return r.rows.front()[0].is_int() ? r.rows.front()[0].as_int() : 0;
}

// Sets the suspects' index as this store writes it, inside the caller's
// transaction (the table exists).
void index_link_suspects(sqlite::Connection& db) {
  db.execute(std::string("drop index if exists ") + kSuspectsIndexName);
  db.execute(kSuspectsIndex);
}

// Makes the suspects table and sets every trigger as this store writes it,
// inside the caller's transaction.
void install_link_watch(sqlite::Connection& db) {
  db.execute(kSuspectsTable);
  db.execute(kCheckedTable);
  for (const LinkWatch& w : kLinkWatches) {
    db.execute(std::string("drop trigger if exists ") + w.name);
    db.execute(w.sql);
  }
}

// The deletes of a watched store, each with whether it takes the mark of
// the last link checked.
constexpr std::pair<const char*, bool> kWatchedOrphans[] = {{kSuspectOrphansBySource, false},
                                                           {kSuspectOrphansByDestination, false},
                                                           {kNewOrphansBySource, true},
                                                           {kNewOrphansByDestination, true}};

void remove_watched_orphans(sqlite::Connection& db, std::int64_t checked) {
  for (const auto& [sql, marked] : kWatchedOrphans) db.execute(sql, marked ? sqlite::Params{checked} : sqlite::Params{});
}

// Whether remove_watched_orphans would remove anything: each delete read as
// the select of its rows, the first row found enough.
bool any_watched_orphan(sqlite::Connection& db, std::int64_t checked) {
  constexpr std::string_view kDelete = "delete";
  for (const auto& [sql, marked] : kWatchedOrphans) {
    const std::string probe = "select 1" + std::string(sql).substr(kDelete.size()) + " limit 1";
    if (!db.execute(probe, marked ? sqlite::Params{checked} : sqlite::Params{}).rows.empty()) return true;
  }
  return false;
}

// Takes the write lock when no other connection holds it, without waiting;
// false when another writer holds it.
bool lock_if_free(sqlite::Connection& db) {
  db.execute("pragma busy_timeout=0");
  bool taken = true;
  try {
    db.begin_immediate();
  } catch (const py::SqliteOperationalError&) {
    if ((sqlite3_extended_errcode(db.handle()) & 0xff) != SQLITE_BUSY) {
      db.execute("pragma busy_timeout=" + std::to_string(db.timeout_ms()));
      throw;
    }
    taken = false;
  }
  db.execute("pragma busy_timeout=" + std::to_string(db.timeout_ms()));
  return taken;
}

}  // namespace

void SQLiteStore::_cleanup_orphan_edges(sqlite::Connection& db) {
  // A store whose triggers and index stand, that holds no suspect and no
  // link written since the last check has no dangling link, so opening
  // reads a few rows and takes no write lock; otherwise only the suspects'
  // links and the new links are checked (and a missing index is made). A store without
  // them (made by an earlier version, or whose triggers another program
  // dropped or changed, which may have hidden changes) gets them, and the
  // whole check runs once in the same write transaction, so no writer comes
  // between the check and the triggers: it walks the link and record indexes
  // in key order, and the deletes below, which scan every link, run only
  // when it finds an end that may be dangling.
  //
  // A watched store whose suspects and new links name stored records (as
  // after the store's own writes) has nothing to remove: the check is read
  // first, and the mark of the last link checked moves only when no other
  // writer holds the lock, so such an opening never waits for a writer
  // either (a later opening checks those links again).
  db.execute("begin");
  LinkWatchState watch = link_watch_in_place(db);
  const bool watched = watch.checked && watch.indexed;
  const bool clean = watched && *watch.checked >= last_link(db) &&
                     db.execute("select 1 from ir_link_suspects limit 1").rows.empty();
  const bool nothing_to_remove = clean || (watched && !any_watched_orphan(db, *watch.checked));
  db.commit();
  if (clean) return;
  if (!nothing_to_remove) {
    db.begin_immediate();
  } else if (!lock_if_free(db)) {
    return;
  }
  watch = link_watch_in_place(db);
  const std::optional<std::int64_t> checked = watch.checked;
  if (checked) {
    remove_watched_orphans(db, *checked);
  } else {
    install_link_watch(db);
    if (may_hold_orphan_edges(db)) {
      db.execute(kOrphansBySource);
      db.execute(kOrphansByDestination);
    }
  }
  if (!watch.indexed) index_link_suspects(db);
  db.execute("delete from ir_link_suspects");
  db.execute("delete from ir_link_checked");
  db.execute("insert into ir_link_checked (last_id) values (?)", {last_link(db)});
}

}  // namespace vesk::storage
