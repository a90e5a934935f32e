// The vector adapters: the interface's defaults, the SQLite adapter, and the
// pgvector adapter over libpq.
#include "vesk_runtime/vector_adapters.hpp"

#include "vesk_runtime/client_libraries.hpp"

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::vector_adapters {
namespace {

namespace vv = vesk::vector;
using Param = std::optional<std::string>;
using PgRow = std::vector<std::optional<std::string>>;

// libpq's functions, opened on the first connection; a library that cannot
// be opened fails the connection.
const vesk::client_libraries::Pq& pq() {
  try {
    return vesk::client_libraries::pq();
  } catch (const vesk::client_libraries::Unavailable& e) {
    // Rethrown as the error a failed connection raises, so a caller handles one type whether the
    // client library or the server is out of reach.
    throw PostgresOperationalError(e.what());
  }
}

// One libpq connection, closed by the destructor (which discards what was
// not committed, as the server does for a dropped session).
class PgConnection {
 public:
  explicit PgConnection(const std::string& dsn) : conn_(pq().connectdb(dsn.c_str())) {
    // libpq hands back a connection object even when the attempt fails, with the reason stored in
    // it. A null pointer means that this object itself could not be allocated, so there is no
    // message to read.
    if (!conn_) throw PostgresOperationalError("out of memory while connecting to PostgreSQL");
    if (pq().status(conn_) != CONNECTION_OK) {
      // The text belongs to the connection, so it is copied before finish() frees it.
      std::string message = pq().error_message(conn_);
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      // A constructor that throws gets no destructor call, so the failed connection has to be
      // released here.
      pq().finish(conn_);
      conn_ = nullptr;
      throw PostgresOperationalError(message);
    }
    // The server's notices ("relation ... already exists, skipping") are not errors.
    pq().set_notice_processor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgConnection() {
    if (conn_) pq().finish(conn_);
  }
  // A copy would hold the same PGconn, and the second destructor would finish it again.
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement with its parameters bound as text ($1, $2, ...) and
  // returns every row.
  std::vector<PgRow> exec(const std::string& sql, const std::vector<Param>& params = {}) {
    // These pointers borrow from `params`, which outlives the call. A parameter without a value is
    // passed as a null pointer, which libpq sends as SQL NULL, distinct from the empty text.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    // No parameter types are given, so the server infers them from the statement; that is why the
    // vector parameters carry an explicit cast. The final 0 asks for results as text, which to_int
    // and parse_float rely on. This call takes a single SQL command, so each step of the schema
    // set-up is sent on its own.
    PGresult* res = pq().exec_params(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
    if (!res) throw PostgresOperationalError(pq().error_message(conn_));
    const ExecStatusType status = pq().result_status(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // The message and the SQLSTATE both point into the result, so they are copied before clear()
      // releases it.
      std::string message = pq().result_error_message(res);
      const char* state = pq().result_error_field(res, PG_DIAG_SQLSTATE);
      std::string sqlstate = state ? state : "";
      pq().clear(res);
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      // A failure that also took the connection down is reported as an operational error, while a
      // statement the server refused on a live connection becomes a plain PostgresError. The
      // SQLSTATE goes along in both cases.
      if (pq().status(conn_) != CONNECTION_OK) throw PostgresOperationalError(message, sqlstate);
      throw PostgresError(message, sqlstate);
    }
    std::vector<PgRow> rows;
    const int n = pq().ntuples(res), m = pq().nfields(res);
    rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      PgRow row;
      row.reserve(static_cast<std::size_t>(m));
      for (int j = 0; j < m; ++j) {
        // getvalue() returns an empty string for NULL as well, so this test is what keeps NULL and
        // empty text apart.
        if (pq().getisnull(res, i, j)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(pq().getvalue(res, i, j), static_cast<std::size_t>(pq().getlength(res, i, j))));
        }
      }
      rows.push_back(std::move(row));
    }
    pq().clear(res);
    return rows;
  }

 private:
  PGconn* conn_;
};

std::string text_or_empty(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// NULL reads as 0.
std::int64_t to_int(const std::optional<std::string>& v) {
  return v ? vesk::py::parse_int(*v) : 0;
}

// The name as the server stores an unquoted identifier: ASCII letters folded.
std::string folded(std::string_view name) {
  // SQL text is folded by the server, but a name bound as a parameter to a catalog query is
  // compared as it stands. A table configured as "Vectors" is created as "vectors", and looking it
  // up unfolded would find no columns and no key.
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The returned function keeps a reference to `db` and must not outlive it; the statement and the
// model name are copied. The table name is spliced into the SQL, so it must have passed
// _validate_table_name before this is called.
vv::RowLookup pg_lookup(PgConnection& db, const std::string& table, const std::string& model_name) {
  const std::string sql = "select source_hash, dimension, render_version, namespace, scope from " + table +
                          " where record_id = $1 and model_name = $2";
  return [&db, sql, model_name](const std::string& record_id) -> std::optional<vv::StoredRow> {
    const std::vector<PgRow> rows = db.exec(sql, {record_id, model_name});
    if (rows.empty()) return std::nullopt;
    const PgRow& r = rows.front();
    // StoredRow takes the render version before the dimension, while the query selects them the
    // other way round, hence r[2] ahead of r[1].
    return vv::StoredRow{text_or_empty(r[0]), text_or_empty(r[2]), to_int(r[1]), text_or_empty(r[3]),
                         text_or_empty(r[4])};
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// The interface

void VectorAdapter::check_ready() { throw vesk::py::NotImplementedError("check_ready"); }
// The default for an adapter that does not override this: the call throws rather than returning an
// empty list, which would read as "nothing is stale".
std::vector<StaleEntry> VectorAdapter::stale_records(const std::vector<MIRLRecord>&) {
  throw vesk::py::NotImplementedError("stale_records");
}
BoundarySyncResult VectorAdapter::sync_boundaries(const std::vector<MIRLRecord>&) {
  throw vesk::py::NotImplementedError("sync_boundaries");
}

SearchHits search_vector_adapter(VectorAdapter& adapter, std::string_view query, std::int64_t limit,
                                 const std::optional<std::string>& ns, const std::optional<std::string>& scope) {
  // An adapter that cannot filter by scope gets none, so its hits may come from other scopes; the
  // caller is not told that the filter was dropped.
  return adapter.search(query, limit, ns, adapter.search_accepts_scope() ? scope : std::nullopt);
}

// ---------------------------------------------------------------------------
// SQLite

SQLiteVectorAdapter::SQLiteVectorAdapter(std::string path, ModelPtr model, std::string name,
                                         std::optional<std::string> memory_uri)
    : name_(std::move(name)),
      index_(std::make_unique<vv::SQLiteVectorIndex>(std::move(path), std::move(model), std::move(memory_uri))) {
  // For a file path the index opens nothing when it is built, so this is where a database that
  // cannot be opened or set up makes the constructor fail.
  index_->ensure_schema();
}

// ---------------------------------------------------------------------------
// pgvector helpers

void _validate_table_name(std::string_view name) {
  // Identifiers cannot be bound as parameters, so the table name is joined into the SQL and has to
  // be a plain ASCII identifier. "_rows2" passes; the empty name, "2rows" and the schema-qualified
  // "a.rows" are refused.
  bool ok = !name.empty();
  for (std::size_t i = 0; ok && i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    ok = letter || (i > 0 && digit);
  }
  if (!ok) throw vesk::py::ValueError("Unsafe SQL identifier: " + vesk::py::repr_str(name));
}

// Writes pgvector's text form with eight decimals: {0.5, -1} becomes "[0.50000000,-1.00000000]".
// Stored vectors and query vectors both go through here, so they are rounded alike.
std::string _vector_literal(const std::vector<double>& vector) {
  std::string out = "[";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i) out += ',';
    out += vesk::py::format_fixed(vector[i], 8);
  }
  out += ']';
  return out;
}

// Must give the same digest as the hash index_records stores. If the two differed, sync_boundaries
// would take unchanged records for changed ones and skip them.
std::string _hash_text(std::string_view text) { return vesk::py::sha256_hex(text); }

// ---------------------------------------------------------------------------
// pgvector

PgVectorAdapter::PgVectorAdapter(std::string dsn_, ModelPtr model, std::string table_name_, std::string name,
                                 std::int64_t ef_search_)
    : dsn(std::move(dsn_)), table_name(std::move(table_name_)), ef_search(ef_search_), name_(std::move(name)),
      model_(std::move(model)) {
  // The test reads the member because the parameter has already been moved from. Nothing has been
  // connected at this point.
  if (!model_) throw vesk::py::TypeError("model must be an embedding model, not None");
  _validate_table_name(table_name);
}

void PgVectorAdapter::set_model(ModelPtr model) {
  if (!model) throw vesk::py::TypeError("model must be an embedding model, not None");
  // Rows stored under the former model's name stay in the table. Look-ups and searches filter on
  // the model name, so a model with another name does not see them and its records count as
  // missing until they are indexed.
  model_ = std::move(model);
}

// Called at the start of the other database operations, so its steps must be repeatable: each
// creates or alters something just when it is absent. It works on a connection of its own and
// commits before the caller opens another.
void PgVectorAdapter::ensure_schema() {
  _validate_table_name(table_name);
  const std::string& t = table_name;
  const std::string catalog = folded(t);
  PgConnection db(dsn);
  // PostgreSQL rolls back schema changes with their transaction. An exception before the commit
  // destroys `db`, which drops the session and undoes the steps taken so far.
  db.exec("begin");
  // Has to come before the table, whose embedding column uses the type this extension defines.
  db.exec("create extension if not exists vector");
  // The embedding column has no fixed dimension, so models of different sizes can share the table;
  // the dimension column records the size of each row. An existing table is left as it is by this
  // statement, which is why the columns are checked one by one below.
  db.exec("create table if not exists " + t +
          " (record_id text not null, model_name text not null, dimension integer not null, "
          "source_text text not null, source_hash text not null default '', "
          "render_version text not null default '" + std::string(vv::VECTOR_TEXT_VERSION) +
          "', namespace text not null default '', scope text not null default '', "
          "embedding vector not null, updated_at text not null, primary key (record_id, model_name))");
  auto missing = [&](const char* column) {
    return db
        .exec("select 1 from information_schema.columns where table_schema = current_schema() and table_name = $1 "
              "and column_name = $2",
              {catalog, std::string(column)})
        .empty();
  };
  // Existing rows receive the empty hash, which equals no SHA-256 digest, so they are judged stale
  // and embedded again when their records are next indexed.
  if (missing("source_hash")) db.exec("alter table " + t + " add column source_hash text not null default ''");
  if (missing("render_version")) {
    // The order matters. Adding the column with the legacy default stamps the rows already there
    // as old, which makes them stale; changing the default afterwards affects later inserts alone.
    // Adding it with the current version at once would pass old texts off as current.
    db.exec("alter table " + t + " add column render_version text not null default '" +
            std::string(vv::LEGACY_VECTOR_TEXT_VERSION) + "'");
    db.exec("alter table " + t + " alter column render_version set default '" +
            std::string(vv::VECTOR_TEXT_VERSION) + "'");
  }
  // Existing rows get the empty text, the same value boundary_text gives a record without a
  // namespace or scope.
  if (missing("namespace")) db.exec("alter table " + t + " add column namespace text not null default ''");
  if (missing("scope")) db.exec("alter table " + t + " add column scope text not null default ''");
  db.exec("create index if not exists " + t + "_model_name_idx on " + t + " (model_name)");
  db.exec("create index if not exists " + t + "_boundary_idx on " + t + " (namespace, scope, model_name)");
  // An older key on record_id alone gives way to (record_id, model_name).
  // Only the table of the current schema is looked at, as the column checks do.
  const std::vector<PgRow> key = db.exec(
      "select pg_get_constraintdef(c.oid) from pg_constraint c join pg_class r on r.oid = c.conrelid "
      "join pg_namespace n on n.oid = r.relnamespace where r.relname = $1 and n.nspname = current_schema() "
      "and c.contype = 'p'",
      {catalog});
  // A table without a primary key gives no row here and is left alone. The definition reads like
  // "PRIMARY KEY (record_id)". Such a key would allow one model per record, and the upsert in
  // index_records needs a unique key on exactly (record_id, model_name) for its conflict clause.
  if (!key.empty() && key.front()[0]) {
    const std::string& def = *key.front()[0];
    if (def.find("record_id") != std::string::npos && def.find("model_name") == std::string::npos) {
      db.exec("alter table " + t + " drop constraint if exists " + t + "_pkey");
      db.exec("alter table " + t + " add primary key (record_id, model_name)");
    }
  }
  if (ann_index_status != "ok") {
    // HNSW needs a fixed dimension, which the column lacks, so the index covers a cast and just
    // the rows of that size. For 384 it is built on embedding::vector(384) where dimension = 384.
    // search_statement and search_filters must keep spelling the same expression and predicate, or
    // the planner cannot use it.
    const std::string d = std::to_string(model_->dimension());
    db.exec("create index if not exists " + t + "_hnsw_" + d + "_idx on " + t + " using hnsw ((embedding::vector(" +
            d + ")) vector_cosine_ops) where dimension = " + d);
    ann_index_status = "ok";
  }
  db.exec("commit");
}

void PgVectorAdapter::index_records(const std::vector<MIRLRecord>& records) {
  _validate_table_name(table_name);
  ensure_schema();
  PgConnection db(dsn);
  const std::string model_name = model_->name();
  // Reads and embeddings run outside any transaction; the writes follow in one.
  const std::vector<vv::PlannedWrite> writes = vv::plan_index_records(records, *model_, pg_lookup(db, table_name, model_name));
  // An exception in a later statement skips the commit, and closing the connection discards the
  // whole batch.
  db.exec("begin");
  const std::string update = "update " + table_name +
                             " set namespace = $1, scope = $2, updated_at = $3 where record_id = $4 and model_name = $5";
  // The plan was made before the transaction began, so another writer may have inserted the row
  // since. The conflict clause turns that case into an overwrite instead of a duplicate-key error,
  // and it also serves stale rows, which already exist.
  const std::string upsert =
      "insert into " + table_name +
      " (record_id, model_name, dimension, source_text, source_hash, render_version, namespace, scope, embedding, "
      "updated_at) values ($1, $2, $3, $4, $5, $6, $7, $8, $9::vector, $10) on conflict (record_id, model_name) do "
      "update set dimension = excluded.dimension, source_text = excluded.source_text, source_hash = "
      "excluded.source_hash, render_version = excluded.render_version, namespace = excluded.namespace, scope = "
      "excluded.scope, embedding = excluded.embedding, updated_at = excluded.updated_at";
  for (const vv::PlannedWrite& w : writes) {
    if (w.kind == vv::PlannedWrite::Kind::boundary) {
      // The embedding stays untouched. A missing updated_at is bound as NULL, which the not-null
      // column refuses, and that fails the batch.
      db.exec(update, {w.ns, w.scope, w.updated_at, w.record_id, model_name});
    } else {
      // The stored dimension is the length of the vector itself; search compares it with the
      // length of the query's vector.
      db.exec(upsert, {w.record_id, model_name, std::to_string(w.vector.size()), w.source_text, w.source_hash,
                       std::string(vv::VECTOR_TEXT_VERSION), w.ns, w.scope, _vector_literal(w.vector), w.updated_at});
    }
  }
  db.exec("commit");
}

namespace {

// The highest search width pgvector accepts for hnsw.ef_search.
constexpr std::int64_t kMaxEfSearch = 1000;

// The filters every search applies, their parameters numbered on from `n`
// (left at the last one):
// the model name, the render version, then the namespace and scope when
// given. The dimension is our own integer, written as the index's predicate is.
std::string search_filters(std::size_t dimension, bool with_namespace, bool with_scope, int& n) {
  // Numbered one statement at a time: the order in which the operands of
  // one expression are evaluated is the compiler's choice.
  const int model_param = ++n;
  const int version_param = ++n;
  std::string sql = "where model_name = $" + std::to_string(model_param) + " and dimension = " +
                    std::to_string(dimension) + " and render_version = $" + std::to_string(version_param) + " ";
  // Without a filter, rows of every namespace match. A namespace given as the empty text is a real
  // filter and selects the rows stored without one.
  if (with_namespace) sql += "and namespace = $" + std::to_string(++n) + " ";
  if (with_scope) sql += "and scope = $" + std::to_string(++n) + " ";
  return sql;
}

}  // namespace

std::string PgVectorAdapter::search_statement(std::size_t dimension, bool with_namespace, bool with_scope,
                                              bool exact) const {
  // The index form scores and orders by the expression the per-dimension
  // HNSW index was built on, so the planner can answer the ordering from
  // that index. The exact form orders by the plain column, which no index
  // covers: every matching row is scored and sorted.
  const std::string d = std::to_string(dimension);
  // In the index form both the column and the query carry the fixed dimension. The exact form
  // leaves the column bare, so its expression differs from the index's.
  const std::string column = exact ? std::string("embedding") : "embedding::vector(" + d + ")";
  const std::string cast = exact ? std::string("::vector") : "::vector(" + d + ")";
  // $1 is the query vector, so the filters start at $2. With namespace and scope both given they
  // take $2 to $5, the second copy of the vector is $6 and the limit $7. search() must bind its
  // values in this order.
  int n = 1;
  // <=> is cosine distance, so a distance of 0.25 is a score of 0.75. Ordering by ascending
  // distance therefore lists the best score first.
  std::string sql = "select record_id, 1 - (" + column + " <=> $1" + cast + ") as score from " + table_name + " " +
                    search_filters(dimension, with_namespace, with_scope, n);
  const std::string second = "$" + std::to_string(++n);
  sql += "order by " + column + " <=> " + second + cast + " limit $" + std::to_string(++n);
  return sql;
}

SearchHits PgVectorAdapter::search(std::string_view query, std::int64_t limit, const std::optional<std::string>& ns,
                                   const std::optional<std::string>& scope) {
  _validate_table_name(table_name);
  ensure_schema();
  // Embedded before the connection below is opened, so a slow model holds no database session.
  const std::vector<double> q = model_->embed(query);
  const std::string literal = _vector_literal(q);
  // In the order search_filters numbers them. Kept apart from `params` because the count further
  // down needs the same values without the query vector.
  std::vector<Param> filters{model_->name(), std::string(vv::VECTOR_TEXT_VERSION)};
  if (ns) filters.emplace_back(*ns);
  if (scope) filters.emplace_back(*scope);
  std::vector<Param> params{literal};
  params.insert(params.end(), filters.begin(), filters.end());
  // Bound a second time for the order by clause, which has a parameter number of its own.
  params.emplace_back(literal);
  params.emplace_back(std::to_string(limit));
  PgConnection db(dsn);
  // The filters apply to the rows the index scan hands out. An iterative
  // scan in strict order keeps the scan going until `limit` rows passed
  // them, and a candidate list no shorter than the limit (within pgvector's
  // bound) keeps the first round from ending early.
  const std::int64_t width = std::max(ef_search, std::min(limit, kMaxEfSearch));
  // The false makes the settings last for the session. No transaction is open here, so settings
  // local to one would be gone before the search statement runs.
  db.exec("select set_config('hnsw.ef_search', $1, false), set_config('hnsw.iterative_scan', 'strict_order', false)",
          {std::to_string(width)});
  std::vector<PgRow> rows = db.exec(search_statement(q.size(), ns.has_value(), scope.has_value()), params);
  if (limit > 0 && static_cast<std::int64_t>(rows.size()) < limit) {
    // The iterative scan stops at pgvector's tuple and memory bounds, so a
    // short answer is checked against the number of matching rows (counted
    // up to the limit) and replaced by the exact search when rows are missing.
    int n = 0;
    // The inner limit stops the count as soon as it could fill the answer. With a namespace but no
    // scope the filters use $1 to $3, so the limit is $4.
    const std::string count = "select count(*) from (select 1 from " + table_name + " " +
                              search_filters(q.size(), ns.has_value(), scope.has_value(), n) + "limit $" +
                              std::to_string(n + 1) + ") matching";
    std::vector<Param> count_params = filters;
    count_params.emplace_back(std::to_string(limit));
    const std::vector<PgRow> matching = db.exec(count, count_params);
    // With a limit of 10 and 6 rows returned, a count of 6 means the answer is complete, while a
    // count of 8 means the index scan missed rows.
    if (!matching.empty() && to_int(matching.front()[0]) > static_cast<std::int64_t>(rows.size())) {
      // The same parameters fit, since the exact form changes the casts and the column but not the
      // numbering.
      rows = db.exec(search_statement(q.size(), ns.has_value(), scope.has_value(), true), params);
    }
  }
  SearchHits out;
  for (const PgRow& r : rows) {
    if (!r[0] || !r[1]) continue;
    double score = 0;
    try {
      score = vesk::py::parse_float(*r[1]);
    } catch (const vesk::py::ValueError&) {
      continue;
    }
    // Drops zero and negative scores, and NaN too, because it compares false. This happens after
    // the database applied the limit, so fewer than `limit` hits can come back even when more rows
    // match.
    if (score > 0) out.emplace_back(*r[0], score);
  }
  return out;
}

std::vector<StaleEntry> PgVectorAdapter::stale_records(const std::vector<MIRLRecord>& records) {
  ensure_schema();
  PgConnection db(dsn);
  // The planner receives the dimension and not the model, so nothing is embedded here. The look-up
  // borrows `db`, which lives until the result is built.
  return vv::plan_stale_records(records, model_->dimension(), pg_lookup(db, table_name, model_->name()));
}

BoundarySyncResult PgVectorAdapter::sync_boundaries(const std::vector<MIRLRecord>& records) {
  ensure_schema();
  PgConnection db(dsn);
  const std::string model_name = model_->name();
  const std::int64_t dimension = model_->dimension();
  const vv::RowLookup lookup = pg_lookup(db, table_name, model_name);
  const std::string update = "update " + table_name +
                             " set namespace = $1, scope = $2, updated_at = $3 where record_id = $4 and model_name = $5";
  BoundarySyncResult out;
  // Look-ups and updates share this transaction, so a record listed twice sees its own first
  // update: the first appearance goes to `updated`, the second counts as already_ok.
  db.exec("begin");
  for (const MIRLRecord& record : records) {
    if (!vv::is_indexable(record.kind)) continue;
    const std::string hash = _hash_text(vv::render_record_text(record));
    const std::optional<vv::StoredRow> row = lookup(record.id);
    const std::string ns = vv::boundary_text(record.ns), scope = vv::boundary_text(record.scope);
    // The tests run from the most basic mismatch down, and the first that holds decides, so each
    // indexable record is reported once. A row with both an old render version and another hash
    // appears under the version alone. Boundaries move just on rows whose text and dimension are
    // current; the others need index_records.
    if (!row) {
      out.skipped_missing.push_back(record.id);
    } else if (row->render_version != vv::VECTOR_TEXT_VERSION) {
      out.skipped_render_version.push_back(record.id);
    } else if (row->source_hash != hash || row->dimension != dimension) {
      out.skipped_content_changed.push_back(record.id);
    } else if (row->ns == ns && row->scope == scope) {
      ++out.already_ok;
    } else {
      // As in index_records, a missing updated_at is refused by the not-null column, which rolls
      // back the boundaries already moved in this call.
      db.exec(update, {ns, scope, record.updated_at, record.id, model_name});
      out.updated.push_back(record.id);
    }
  }
  db.exec("commit");
  return out;
}

std::vector<OrphanEntry> PgVectorAdapter::orphan_records(
    const std::optional<std::unordered_set<std::string>>& valid_record_ids) {
  ensure_schema();
  std::vector<PgRow> rows;
  {
    // The inner block closes the connection before the rows are compared.
    PgConnection db(dsn);
    rows = db.exec("select record_id, model_name from " + table_name);
  }
  std::vector<OrphanEntry> out;
  for (const PgRow& r : rows) {
    const std::string id = text_or_empty(r[0]);
    // No set and an empty set both report every row, but with different reasons. Rows of all
    // models are read, so an id stored under two models gives two entries.
    if (!valid_record_ids) {
      out.push_back({id, text_or_empty(r[1]), "orphan (no canonical set provided)"});
    } else if (!valid_record_ids->count(id)) {
      out.push_back({id, text_or_empty(r[1]), "orphan"});
    }
  }
  return out;
}

std::int64_t PgVectorAdapter::vector_count() {
  ensure_schema();
  PgConnection db(dsn);
  // Counts the rows of every model in the table, not just those of the current one.
  const std::vector<PgRow> rows = db.exec("select count(*) from " + table_name);
  return rows.empty() ? 0 : to_int(rows.front()[0]);
}

}  // namespace vesk::vector_adapters
