// Vector adapters: the adapter interface and search_vector_adapter, the
// SQLite adapter, the pgvector helpers, and the pgvector adapter against a
// real PostgreSQL server with pgvector on 127.0.0.1 (schema creation and
// migration, one HNSW index per dimension used by the search, upsert,
// search, staleness, boundary sync, orphans and counts).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "pgvector_server.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/vector_adapters.hpp"

namespace {

namespace fs = std::filesystem;
namespace va = vesk::vector_adapters;
namespace v = vesk::vector;
namespace m = vesk::mirl;
namespace py = vesk::py;
using m::MIRLRecord;
using m::RecordKind;
using py::Value;

// Builds a record with only the fields the adapters' tests depend on. created_at and updated_at
// get the same time, so a test that moves a record in time changes updated_at by hand afterwards.
MIRLRecord rec(const std::string& id, RecordKind kind, Value attrs, std::string ns = "local.default",
               std::string scope = "project", std::string updated = "2025-01-01T00:00:00+00:00") {
  MIRLRecord r;
  r.id = id;
  r.kind = kind;
  r.attrs = std::move(attrs);
  r.ns = ns;
  r.scope = scope;
  r.created_at = updated;
  r.updated_at = updated;
  return r;
}

// Wraps the real hash model, so vectors stay meaningful while calls records how many texts were
// embedded. The tests read the counter to prove that an operation did, or did not, reach the
// model.
struct CountingModel : vesk::models::EmbeddingModel {
  vesk::models::HashEmbeddingModel inner;
  std::atomic<int> calls{0};
  // Zero-based number of the call that throws, counted over the model's whole life; -1 matches no
  // call.
  int fail_at = -1;
  explicit CountingModel(std::string name = "hash-bow-v1", std::int64_t d = 64) : inner(std::move(name), d) {}
  std::string name() const override { return inner.name(); }
  std::int64_t dimension() const override { return inner.dimension(); }
  std::vector<double> embed(std::string_view text) override {
    // The post-increment compares the old count, so a failing call is counted too. With calls at 5
    // and fail_at at 6, the next embed succeeds and the one after it throws.
    if (calls++ == fail_at) throw py::RuntimeError("embedding failed");
    return inner.embed(text);
  }
};

// Four records, of which the ENT one is never embedded; the counts of 3 in the tests below come
// from that. Callers change elements by position, so the order matters: 0 is clm:1, 1 is raw:1, 2
// is evt:1 and 3 is ent:1.
std::vector<MIRLRecord> three() {
  return {rec("clm:1", RecordKind::CLM, {{"subject", "alice"}, {"predicate", "likes"}, {"object", "green tea"}}),
          rec("raw:1", RecordKind::RAW, {{"content", "bob drinks coffee"}}),
          rec("evt:1", RecordKind::EVT, {{"actor", "carol"}, {"action", "brews"}, {"object", "green tea"}}),
          rec("ent:1", RecordKind::ENT, {{"label", "alice"}})};
}

TEST(Helpers, TableNamesLiteralsAndHashes) {
  for (const char* ok : {"vesk_vector_index", "_", "T1", "a_b_9"}) EXPECT_NO_THROW(va::_validate_table_name(ok)) << ok;
  // Table names go into the SQL text and cannot be bound as parameters, so the whole string has to
  // match. The last two entries cover a trailing newline and a non-ASCII letter, which a loose or
  // locale-based check would let through.
  for (const char* bad : {"1abc", "a-b", "a b", "public.t", "", "t\n", "t\xC3\xA9"}) {
    EXPECT_THROW(va::_validate_table_name(bad), py::ValueError) << bad;
  }
  // The message is compared as well as the type, which EXPECT_THROW alone cannot do; FAIL is
  // reached only if nothing was thrown.
  try {
    va::_validate_table_name("x;drop");
    FAIL();
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsafe SQL identifier: 'x;drop'");
  }
  // Literals have a fixed eight decimals. Magnitudes too small for that round to zero but keep
  // their sign, as 1e-9 and -1e-9 show below.
  EXPECT_EQ(va::_vector_literal({0.5, -0.25}), "[0.50000000,-0.25000000]");
  EXPECT_EQ(va::_vector_literal({1, 2}), "[1.00000000,2.00000000]");
  EXPECT_EQ(va::_vector_literal({1e-9, -1e-9}), "[0.00000000,-0.00000000]");
  EXPECT_EQ(va::_vector_literal({}), "[]");
  EXPECT_EQ(va::_hash_text("abc"), py::sha256_hex("abc"));
  // Both strings display as an accented e, one as a single code point and one as a letter with a
  // combining mark. Different hashes show that text is hashed by its bytes, without Unicode
  // normalisation.
  EXPECT_NE(va::_hash_text("\xC3\xA9"), va::_hash_text("e\xCC\x81"));
}

struct ScopeSpy : va::VectorAdapter {
  bool takes_scope;
  // Starts at a value no caller passes, so finding nullopt later proves that search ran and was
  // given no scope, not that it was never called.
  std::optional<std::string> seen = "unset";
  explicit ScopeSpy(bool t) : takes_scope(t) {}
  std::string name() const override { return "spy"; }
  void index_records(const std::vector<MIRLRecord>&) override {}
  v::SearchHits search(std::string_view, std::int64_t limit, const std::optional<std::string>&,
                       const std::optional<std::string>& scope) override {
    seen = scope;
    // Returns two hits more than asked for, so a limit of 1 gives 3. A caller that trimmed the
    // result would be noticed.
    return v::SearchHits(static_cast<std::size_t>(limit) + 2, {"x", 1.0});
  }
  bool search_accepts_scope() const override { return takes_scope; }
};

TEST(Interface, ScopeReachesOnlyBackEndsThatTakeIt) {
  ScopeSpy with(true), without(false);
  EXPECT_EQ(va::search_vector_adapter(with, "q", 1, "n", "user").size(), 3u);  // passed through uncut
  EXPECT_EQ(with.seen, "user");
  va::search_vector_adapter(without, "q", 1, "n", "user");
  EXPECT_EQ(without.seen, std::nullopt);
  // The spy overrides neither of these, so the checks pin the interface's defaults: boundary sync
  // is reported as absent, and calling it anyway throws.
  EXPECT_FALSE(with.has_sync_boundaries());
  EXPECT_THROW(with.sync_boundaries({}), py::NotImplementedError);
}

TEST(SQLiteAdapter, CreatesTableAtConstructionAndForwards) {
  const char* base = std::getenv("VESK_TEST_TMP");
  fs::path root = base ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(root);
  // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string. Each run
  // gets its own directory and therefore starts with no database file.
  std::string tmpl = (root / "adapter-XXXXXX").string();
  const std::string path = std::string(::mkdtemp(tmpl.data())) + "/a.db";
  auto model = std::make_shared<CountingModel>();
  va::SQLiteVectorAdapter adapter(path, model);
  EXPECT_EQ(adapter.name(), "sqlite-vector");
  // Nothing has been indexed or searched yet, so the file can only come from the constructor.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(adapter.has_check_ready());
  EXPECT_FALSE(adapter.has_sync_boundaries());
  EXPECT_TRUE(adapter.has_stale_records());
  adapter.index_records(three());
  EXPECT_EQ(model->calls, 3);
  // A limit of 0 is answered without embedding the query; the unchanged count of 3 on the next
  // line is the proof.
  EXPECT_TRUE(adapter.search("q", 0, std::nullopt, std::nullopt).empty());
  EXPECT_EQ(model->calls, 3);
  auto hits = va::search_vector_adapter(adapter, "green tea", 10, std::nullopt, "project");
  // The claim and the event both contain "green tea", so at least these two must match; a further
  // weak hit is tolerated.
  ASSERT_GE(hits.size(), 2u);
  EXPECT_EQ(adapter.stale_records(three()).size(), 0u);
  va::SQLiteVectorAdapter again(path, model);  // a second construction changes nothing
  EXPECT_EQ(again.index().vector_count(), 3);
}

TEST(PgAdapter, ConstructionDoesNoInputOutput) {
  auto model = std::make_shared<CountingModel>();
  // The address is one where no server is expected, so a constructor that connected would throw
  // here and not at the first real operation.
  va::PgVectorAdapter adapter("host=127.0.0.1 port=1 connect_timeout=2", model);
  EXPECT_EQ(adapter.name(), "pgvector");
  EXPECT_EQ(adapter.table_name, "vesk_vector_index");
  EXPECT_EQ(adapter.ef_search, 40);
  EXPECT_FALSE(adapter.ann_index_status);
  // The connection string is no use either, but ValueError shows that the table name is checked at
  // construction, before any connection is tried.
  EXPECT_THROW(va::PgVectorAdapter("x", model, "bad-name"), py::ValueError);
  EXPECT_THROW(adapter.vector_count(), va::PostgresOperationalError);
  EXPECT_THROW(adapter.search("q", 1, std::nullopt, std::nullopt), va::PostgresOperationalError);
  EXPECT_EQ(model->calls, 0);  // the schema step fails before the model is asked
  // table_name can be changed after construction, so the name is checked again on use. ValueError
  // in place of PostgresOperationalError shows that this check comes before connecting.
  adapter.table_name = "no good";
  EXPECT_THROW(adapter.check_ready(), py::ValueError);
}

// ---------------------------------------------------------------------------
// Against the real server

using Rows = std::vector<std::vector<std::string>>;

// Runs one statement on a connection of its own, so it sees only what the adapter has committed.
// An SQL error is recorded as a non-fatal test failure and yields no rows.
Rows query(const std::string& dsn, const std::string& sql, const std::vector<std::string>& params = {},
           const std::string& setup = "") {
  PGconn* c = PQconnectdb(dsn.c_str());
  EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  // The setup has to run on the same connection, because a plain "set" lasts only for its session.
  // It is sent separately since PQexecParams accepts a single statement.
  if (!setup.empty()) PQclear(PQexec(c, setup.c_str()));
  std::vector<const char*> values;
  // The pointers borrow from params, which outlives the call below.
  for (const auto& p : params) values.push_back(p.c_str());
  // With no parameter types given, the server infers them from the statement; the final 0 asks for
  // text results, so every cell can be read as a string.
  PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  Rows out;
  // Selects end with TUPLES_OK, while inserts, updates and DDL end with COMMAND_OK and simply give
  // no rows.
  if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j) row.push_back(PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j));
      out.push_back(row);
    }
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

std::vector<std::string> column_of(const Rows& rows, std::size_t j = 0) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(j));
  return out;
}

// The name is compared as data and is not folded, so callers pass it as the server stores it, in
// lower case for an unquoted identifier.
std::vector<std::string> columns(const std::string& dsn, const std::string& table) {
  return column_of(query(dsn,
                         "select column_name from information_schema.columns where table_name = $1 order by "
                         "ordinal_position",
                         {table}));
}

std::vector<std::string> index_names(const std::string& dsn, const std::string& table) {
  return column_of(query(dsn, "select indexname from pg_indexes where tablename = $1 order by indexname", {table}));
}

// Returns the key as PostgreSQL prints it, for example "PRIMARY KEY (record_id)", or an empty
// string if the table has none.
std::string primary_key(const std::string& dsn, const std::string& table) {
  Rows r = query(dsn,
                 "select pg_get_constraintdef(c.oid) from pg_constraint c join pg_class t on t.oid = c.conrelid "
                 "where t.relname = $1 and c.contype = 'p'",
                 {table});
  return r.empty() ? "" : r[0][0];
}

// One server is started for the whole suite and its database persists between tests, so each test
// works on tables with names of its own.
class PgServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      server_ = new vesk::testing::PgVectorServer();
    } catch (const std::exception& e) {
      // The error is kept instead of escaping, so that every test can report in SetUp why the
      // server did not start.
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A missing server fails the test rather than skipping it.
    ASSERT_NE(server_, nullptr) << "the pgvector server is required: " << start_error_;
    dsn = server_->dsn();
  }
  std::string dsn;
  static vesk::testing::PgVectorServer* server_;
  static std::string start_error_;
};
vesk::testing::PgVectorServer* PgServer::server_ = nullptr;
std::string PgServer::start_error_;

// The steps build on one another: rows, the changed records in moved and the model's call count
// carry over from one block to the next, so the blocks cannot be reordered.
TEST_F(PgServer, SchemaIndexingSearchAndMaintenance) {
  auto model = std::make_shared<CountingModel>();
  va::PgVectorAdapter adapter(dsn, model, "t_main");

  // An empty database: extension, table, key, the two plain indexes and the HNSW index.
  EXPECT_EQ(adapter.vector_count(), 0);
  // The status is empty after construction; the count just above was the first operation and set
  // up the schema on its way.
  EXPECT_EQ(adapter.ann_index_status, "ok");
  EXPECT_EQ(columns(dsn, "t_main"),
            (std::vector<std::string>{"record_id", "model_name", "dimension", "source_text", "source_hash",
                                      "render_version", "namespace", "scope", "embedding", "updated_at"}));
  EXPECT_EQ(primary_key(dsn, "t_main"), "PRIMARY KEY (record_id, model_name)");
  EXPECT_EQ(index_names(dsn, "t_main"), (std::vector<std::string>{"t_main_boundary_idx", "t_main_hnsw_64_idx",
                                                                  "t_main_model_name_idx", "t_main_pkey"}));
  EXPECT_TRUE(adapter.orphan_records(std::nullopt).empty());
  EXPECT_EQ(adapter.stale_records(three()).size(), 3u);

  // Indexing embeds each indexable record once; again, nothing.
  adapter.index_records(three());
  EXPECT_EQ(model->calls, 3);
  adapter.index_records(three());
  EXPECT_EQ(model->calls, 3);
  EXPECT_TRUE(adapter.stale_records(three()).empty());
  Rows row = query(dsn,
                   "select dimension, source_hash, render_version, namespace, scope, updated_at, embedding::text "
                   "from t_main where record_id = 'raw:1'");
  // Also guards the later reads of row[0], including the stored vector in row[0][6] that is
  // compared after the boundary move.
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "64");
  EXPECT_EQ(row[0][1], py::sha256_hex("bob drinks coffee"));
  EXPECT_EQ(row[0][2], "mirl-vector-text/2");
  EXPECT_EQ(row[0][3], "local.default");
  EXPECT_EQ(row[0][5], "2025-01-01T00:00:00+00:00");

  // Search: nearest first, scores above 0, filters, the connection's search width.
  auto hits = adapter.search("green tea", 10, std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  // Either record may lead, because both contain the query's words; the check after it only asks
  // that scores do not rise, with a margin for rounding.
  EXPECT_TRUE(hits[0].first == "clm:1" || hits[0].first == "evt:1");
  EXPECT_GT(hits[0].second, hits[1].second - 1e-12);
  EXPECT_TRUE(adapter.search("green tea", 10, "elsewhere", std::nullopt).empty());
  EXPECT_EQ(adapter.search("green tea", 10, "local.default", "project").size(), 2u);
  EXPECT_EQ(adapter.search("green tea", 1, std::nullopt, std::nullopt).size(), 1u);
  EXPECT_TRUE(adapter.search("green tea", 0, std::nullopt, std::nullopt).empty());
  // Zero is a valid request for nothing, while PostgreSQL rejects a negative LIMIT, and that error
  // reaches the caller.
  EXPECT_THROW(adapter.search("green tea", -1, std::nullopt, std::nullopt), va::PostgresError);

  // The search orders by the HNSW index's own expression, so the planner uses it.
  const std::string literal = va::_vector_literal(model->inner.embed("green tea"));
  // The vector is bound twice, before the filters and again for the ordering, and the limit comes
  // last. Sequential scans are switched off because the planner would prefer one on so few rows,
  // which would hide whether the index fits the statement.
  Rows plan = query(dsn, "explain " + adapter.search_statement(64, false, false),
                    {literal, "hash-bow-v1", "mirl-vector-text/2", literal, "10"}, "set enable_seqscan = off");
  std::string plan_text;
  for (const auto& r : plan) plan_text += r[0] + "\n";
  EXPECT_NE(plan_text.find("t_main_hnsw_64_idx"), std::string::npos) << plan_text;

  // A boundary move costs an update, no embedding; the vector stays.
  auto moved = three();
  moved[1].ns = "team";
  moved[1].updated_at = "2025-03-03T00:00:00+00:00";
  EXPECT_EQ(adapter.stale_records(moved), (std::vector<v::StaleEntry>{{"raw:1", "namespace_changed"}}));
  // The list mixes an unchanged record, a moved one given twice, an ENT record and one never
  // indexed. The repeat must not show up twice in updated, nor the ENT record among the missing.
  auto report = adapter.sync_boundaries({moved[0], moved[1], moved[1], moved[3],
                                         rec("raw:none", RecordKind::RAW, {{"content", "x"}})});
  EXPECT_EQ(report.updated, (std::vector<std::string>{"raw:1"}));
  EXPECT_EQ(report.already_ok, 2);
  EXPECT_EQ(report.skipped_missing, (std::vector<std::string>{"raw:none"}));
  EXPECT_EQ(query(dsn, "select namespace, updated_at, embedding::text from t_main where record_id = 'raw:1'")[0],
            (std::vector<std::string>{"team", "2025-03-03T00:00:00+00:00", row[0][6]}));
  // index_records must carry a pure boundary change as well, again without calling the model.
  moved[1].ns = "other";
  const int before = model->calls;
  adapter.index_records(moved);
  EXPECT_EQ(model->calls, before);
  EXPECT_EQ(query(dsn, "select namespace from t_main where record_id = 'raw:1'")[0][0], "other");

  // Changed text, legacy render version and a failed batch.
  query(dsn, "update t_main set render_version = 'mirl-vector-text/1' where record_id = 'evt:1'");
  moved[0].attrs["object"] = "black tea";
  // A changed text and an outdated render version are separate reasons, and both mean the stored
  // vector no longer fits the record.
  EXPECT_EQ(adapter.stale_records(moved), (std::vector<v::StaleEntry>{{"clm:1", "source_changed"},
                                                                    {"evt:1", "render_version_changed"}}));
  // Boundary sync never embeds, so it leaves both stale rows alone and reports why, leaving the
  // repair to index_records.
  auto sync = adapter.sync_boundaries(moved);
  EXPECT_EQ(sync.skipped_content_changed, (std::vector<std::string>{"clm:1"}));
  EXPECT_EQ(sync.skipped_render_version, (std::vector<std::string>{"evt:1"}));
  // Rows of an older render version stay in the table but are left out of search until they are
  // indexed again.
  for (const auto& h : adapter.search("green tea", 10, std::nullopt, std::nullopt)) EXPECT_NE(h.first, "evt:1");
  // Two records need embedding, so the first succeeds and the second throws. That puts the failure
  // in the middle of the batch, with work already done that must not be kept.
  model->fail_at = model->calls + 1;
  EXPECT_THROW(adapter.index_records(moved), py::RuntimeError);
  EXPECT_EQ(adapter.stale_records(moved).size(), 2u);  // nothing of the failed call was committed
  model->fail_at = -1;
  adapter.index_records(moved);
  EXPECT_TRUE(adapter.stale_records(moved).empty());

  // A second model beside the first; orphans against a canonical set.
  auto other = std::make_shared<CountingModel>("other", 8);
  va::PgVectorAdapter second(dsn, other, "t_main");
  second.index_records(three());
  // The count covers the table, not the adapter's own model: three rows from each of the two.
  EXPECT_EQ(adapter.vector_count(), 6);
  EXPECT_EQ(index_names(dsn, "t_main").size(), 5u);  // t_main_hnsw_8_idx joined
  EXPECT_EQ(second.search("green tea", 10, std::nullopt, std::nullopt).size() > 0, true);
  // Of the six rows, clm:1 and evt:1 account for two per model, which leaves raw:1 once for each
  // model.
  auto orphans = adapter.orphan_records(std::unordered_set<std::string>{"clm:1", "evt:1"});
  ASSERT_EQ(orphans.size(), 2u);
  EXPECT_EQ(orphans[0].record_id, "raw:1");
  EXPECT_EQ(orphans[0].reason, "orphan");
  // An empty set means that nothing is canonical, so all rows are orphans. nullopt gives the same
  // six rows, but with a reason saying that no set was supplied.
  EXPECT_EQ(adapter.orphan_records(std::unordered_set<std::string>{}).size(), 6u);
  auto all = adapter.orphan_records(std::nullopt);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].reason, "orphan (no canonical set provided)");
}

TEST_F(PgServer, MigratesOlderTablesAndFoldsCapitals) {
  // The hand-made table below uses the vector type before any adapter has run, so the extension
  // has to exist first.
  query(dsn, "create extension if not exists vector");
  query(dsn,
        "create table t_old (record_id text not null, model_name text not null, dimension integer not null, "
        "source_text text not null, embedding vector not null, updated_at text not null, primary key (record_id))");
  // The row has dimension 2 although the adapter's model has 64, so the migration must cope with
  // vectors it could not have written.
  query(dsn, "insert into t_old values ('a', 'hash-bow-v1', 2, 't', '[1,0]', 'x')");
  auto model = std::make_shared<CountingModel>();
  va::PgVectorAdapter adapter(dsn, model, "t_old");
  adapter.ensure_schema();
  // Rows from before the migration are marked with the old render version and blank metadata, so
  // they are not mistaken for current ones.
  EXPECT_EQ(query(dsn, "select source_hash, render_version, namespace, scope from t_old")[0],
            (std::vector<std::string>{"", "mirl-vector-text/1", "", ""}));
  EXPECT_EQ(primary_key(dsn, "t_old"), "PRIMARY KEY (record_id, model_name)");
  // The same record_id under another model would break the old single-column key. Columns left out
  // here take the defaults for new rows, so render_version is now 2, not the 1 given to the
  // migrated row.
  query(dsn, "insert into t_old (record_id, model_name, dimension, source_text, embedding, updated_at) values "
             "('a', 'other', 2, 't', '[0,1]', 'x')");
  EXPECT_EQ(query(dsn, "select render_version from t_old where model_name = 'other'")[0][0], "mirl-vector-text/2");
  adapter.ensure_schema();  // a second set-up changes nothing

  // A table without a primary key keeps none.
  query(dsn, "create table t_nokey (record_id text not null, model_name text not null, dimension integer not null, "
             "source_text text not null, embedding vector not null, updated_at text not null)");
  va::PgVectorAdapter nokey(dsn, model, "t_nokey");
  nokey.ensure_schema();
  EXPECT_EQ(primary_key(dsn, "t_nokey"), "");

  // Capitals fold to the name the server stores, every time.
  va::PgVectorAdapter caps(dsn, model, "Vesk_Caps");
  caps.index_records(three());
  caps.ensure_schema();
  // A fresh adapter has no memory of the earlier set-up and must find the existing table through
  // the folded name.
  va::PgVectorAdapter caps_again(dsn, model, "Vesk_Caps");
  EXPECT_EQ(caps_again.vector_count(), 3);
  EXPECT_EQ(columns(dsn, "vesk_caps").size(), 10u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Filtered search against the exact statement on skewed data

// Embeds every text as the same query vector, near the first axis.
struct FixedQueryModel : vesk::models::EmbeddingModel {
  // Has to equal the model_name that fill_skewed writes, or the searches would match no rows.
  std::string name() const override { return "skew"; }
  std::int64_t dimension() const override { return 8; }
  std::vector<double> embed(std::string_view) override { return {1, 0, 0, 0, 0, 0, 0, 0}; }
};

// 3,000 rows of the model: three quarters in namespace "near" close to the
// query, one quarter in "far" well behind them; scopes "s1" (one in three)
// and "s2" across both. Beside them, 500 rows of a second model of the same
// dimension and 500 rows of the older render version, all in "far" and
// nearest of all to the query, so an index scan meets them first.
void fill_skewed(const std::string& dsn, const std::string& table) {
  // noise(k): a value in [-1, 1) drawn from md5 of the row and component,
  // so that no two rows share a vector (ties would leave the order open).
  const std::string noise = "(('x' || substr(md5(i || ':' || j || ':' || k), 1, 8))::bit(32)::int / 2147483648.0)";
  // Swaps the placeholder k for a number, so each use in the statement gets its own noise stream:
  // n(1) hashes "i:j:1" and n(2) hashes "i:j:2" for the same row and component.
  auto n = [&](int k) {
    std::string t = noise;
    t.replace(t.find(" k)"), 3, " " + std::to_string(k) + ")");
    return t;
  };
  // The modulo tests fix the group sizes: 3000 rows less the 750 multiples of 4 leaves 2250 in
  // "near", and "far" with "s1" needs a multiple of 12, which gives 250. The expected counts in
  // the test below depend on these numbers.
  query(dsn, "insert into " + table +
                 " (record_id, model_name, dimension, source_text, source_hash, render_version, namespace, scope, "
                 "embedding, updated_at) "
                 "select 'r' || i, case when i > 3000 and i <= 3500 then 'other' else 'skew' end, 8, 't', '', "
                 "case when i > 3500 then 'mirl-vector-text/1' else 'mirl-vector-text/2' end, "
                 "case when i <= 3000 and i % 4 <> 0 then 'near' else 'far' end, "
                 "case when i % 3 = 0 then 's1' else 's2' end, "
                 "('[' || array_to_string(array(select case "
                 "when i <= 3000 and i % 4 = 0 then "
                 "  case when j = 1 then 0.3 + 0.2 * " + n(1) + " when j = 2 then 1 else 0.3 * " + n(2) + " end "
                 "when i > 3000 then case when j = 1 then 1 else 0.05 * " + n(3) + " end "
                 "else case when j = 1 then 1 else 0.3 * " + n(4) + " end end "
                 "from generate_series(1, 8) j), ',') || ']')::vector, 'x' "
                 "from generate_series(1, 4000) i");
  // Statistics as a live table has them, so the planner takes the HNSW index.
  query(dsn, "analyze " + table);
}

TEST_F(PgServer, FilteredSearchReturnsWhatTheExactStatementReturns) {
  auto model = std::make_shared<FixedQueryModel>();
  // A search width of 40 is well below the 1000 closer rows of the wrong model or version, and
  // below several limits used here. One index pass of that width could meet nothing but rows the
  // filter drops.
  va::PgVectorAdapter adapter(dsn, model, "t_skew", "pgvector", 40);
  // Creates the table that fill_skewed inserts into, so it has to come first.
  adapter.ensure_schema();
  fill_skewed(dsn, "t_skew");
  const std::string literal = va::_vector_literal(model->embed(""));

  // The filtered statement does go through the HNSW index on this data.
  Rows plan = query(dsn, "explain " + adapter.search_statement(8, true, false),
                    {literal, "skew", "mirl-vector-text/2", "far", literal, "15"});
  std::string plan_text;
  for (const auto& r : plan) plan_text += r[0] + "\n";
  EXPECT_NE(plan_text.find("t_skew_hnsw_8_idx"), std::string::npos) << plan_text;

  // The plain path: every matching row scored and sorted, no index.
  auto exact = [&](const std::optional<std::string>& ns, const std::optional<std::string>& scope,
                   std::int64_t limit) {
    std::string sql = "select record_id, 1 - (embedding <=> $1::vector) from t_skew where model_name = 'skew' and "
                      "dimension = 8 and render_version = 'mirl-vector-text/2' ";
    std::vector<std::string> params{literal};
    // The placeholder number is worked out before the value is pushed. The vector is $1, so a
    // namespace becomes $2, and a scope becomes $3, or $2 when no namespace is given.
    if (ns) sql += "and namespace = $" + std::to_string(params.size() + 1) + " ", params.push_back(*ns);
    if (scope) sql += "and scope = $" + std::to_string(params.size() + 1) + " ", params.push_back(*scope);
    sql += "order by embedding <=> $1::vector, record_id limit " + std::to_string(limit);
    return query(dsn, sql, params);
  };

  struct Case {
    std::optional<std::string> ns, scope;
    std::int64_t limit;
    std::size_t expected;
  };
  // The limits lie on both sides of the search width, and one exceeds the matches: "far" with "s1"
  // asks for 2000 and can get only 250. Unknown names must give an empty result, not an error.
  const std::vector<Case> cases{
      {"far", std::nullopt, 15, 15},   {"far", "s1", 15, 15},         {"far", "s2", 200, 200},
      {"near", "s1", 15, 15},          {"near", "s2", 40, 40},        {std::nullopt, std::nullopt, 15, 15},
      {std::nullopt, "s1", 300, 300},  {"far", "s1", 2000, 250},       {"far", "missing", 15, 0},
      {"elsewhere", std::nullopt, 5, 0}, {std::nullopt, std::nullopt, 1500, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.ns ? *c.ns : "<any>") + " / " + (c.scope ? *c.scope : "<any>") + " / " +
                 std::to_string(c.limit));
    const Rows want = exact(c.ns, c.scope, c.limit);
    // Checks the data and the reference statement first, so a mistake in the fill is not blamed on
    // the adapter.
    ASSERT_EQ(want.size(), c.expected);
    const va::SearchHits got = adapter.search("q", c.limit, c.ns, c.scope);
    ASSERT_EQ(got.size(), want.size());
    // The same rows with the same scores in the same score order; rows whose
    // scores are equal may come in either order.
    std::map<std::string, double> want_score;
    for (const auto& row : want) want_score[row[0]] = py::parse_float(row[1]);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Stops before the map lookups below, since operator[] would quietly add an unknown record
      // with score 0.
      ASSERT_TRUE(want_score.count(got[i].first)) << got[i].first << " at rank " << i;
      EXPECT_TRUE(seen.insert(got[i].first).second) << got[i].first << " twice";
      EXPECT_NEAR(got[i].second, want_score[got[i].first], 1e-12) << "rank " << i;
      // The check above ties the score to its record, this one to its rank. Together they catch a
      // wrong order while still letting equal scores swap places.
      EXPECT_NEAR(got[i].second, py::parse_float(want[i][1]), 1e-12) << "rank " << i;
    }
  }
}
