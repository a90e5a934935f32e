// The SQLite vector index: the record text and its hash, the table and its
// migrations, counting and orphans, indexing with its reuse test and its
// transaction, the stale report, and the cached search against the row
// scan, including the in-memory database and the tie rules of the heap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"
#include "vesk_runtime/vector.hpp"

namespace {

namespace fs = std::filesystem;
namespace v = vesk::vector;
namespace m = vesk::mirl;
namespace py = vesk::py;
using m::MIRLRecord;
using m::RecordKind;
using py::Value;
using vesk::sqlite::Connection;

std::string temp_dir() {
  const char* base = std::getenv("VESK_TEST_TMP");
  fs::path root = base ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(root);
  std::string tmpl = (root / "vector-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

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

// Counts embeddings and can fail or look at the database while embedding.
struct CountingModel : vesk::models::EmbeddingModel {
  std::shared_ptr<vesk::models::EmbeddingModel> inner = std::make_shared<vesk::models::HashEmbeddingModel>();
  std::atomic<int> calls{0};
  int fail_at = -1;
  std::int64_t declared = 64;
  std::function<void()> during;
  std::string name() const override { return "hash-bow-v1"; }
  std::int64_t dimension() const override { return declared; }
  std::vector<double> embed(std::string_view text) override {
    if (calls++ == fail_at) throw py::RuntimeError("embedding failed");
    if (during) during();
    return inner->embed(text);
  }
};

// Hands out fixed vectors by text.
struct TableModel : vesk::models::EmbeddingModel {
  std::map<std::string, std::vector<double>, std::less<>> table;
  std::int64_t d = 2;
  std::string name() const override { return "table"; }
  std::int64_t dimension() const override { return d; }
  std::vector<double> embed(std::string_view text) override {
    auto it = table.find(text);
    return it == table.end() ? std::vector<double>(static_cast<std::size_t>(d), 0.0) : it->second;
  }
};

TEST(RecordText, WorkedExamples) {
  struct Case {
    MIRLRecord record;
    std::string text;
  };
  auto with_policy = [](MIRLRecord r, const char* policy) {
    r.ext["derived_fact_policy"] = policy;
    return r;
  };
  const std::vector<Case> cases = {
      {rec("r1", RecordKind::RAW, {{"content", "  Hello\n"}}), "  Hello\n"},
      {rec("r2", RecordKind::RAW, {{"source", "meeting notes"}}), "RAW meeting notes"},
      {with_policy(rec("c1", RecordKind::CLM,
                       {{"subject", "ent:alice"}, {"subject_label", "Alice"}, {"predicate", "works_at"},
                        {"object", "Acme Corp"}}),
                   "grounded-clm/2"),
       "Alice works_at Acme Corp"},
      {with_policy(rec("c2", RecordKind::CLM, {{"object", "I moved to Lisbon in May."}}), "sentence-grounded-clm/1"),
       "I moved to Lisbon in May."},
      {with_policy(rec("c3", RecordKind::CLM, {{"subject_label", "Alice"}, {"predicate", "likes"}, {"object", "   "}}),
                   "multi-speaker-grounded/1"),
       "CLM likes     Alice"},
      {rec("c4", RecordKind::CLM,
           {{"subject", "ent:alice"}, {"predicate", "works_at"}, {"object", "ent:acme"}, {"subject_label", "Alice"},
            {"note", ""}, {"score", 0.9}}),
       "CLM ent:alice works_at ent:acme Alice"},
      {rec("s1", RecordKind::STA,
           {{"target", "project:x"},
            {"fields", {{"status", "open"}, {"owner", "Bob"}, {"count", 3}, {"tags", Value::array({"a", "b"})}}}}),
       "STA project:x Bob open a b"},
      {rec("e1", RecordKind::EVT, {{"when", "yesterday"}, {"actor", "Alice"}, {"action", "met"}, {"object", "Bob"}}),
       "EVT Alice met Bob yesterday"},
      {rec("l1", RecordKind::REL, {{"src", "clm:a"}, {"predicate", "supports"}, {"dst", "clm:b"}, {"weight", 0.5}}),
       "REL clm:a supports clm:b"},
      {rec("n1", RecordKind::ENT, {{"label", "Alice"}, {"entity_type", "person"}}), "ENT person Alice"},
      {rec("n2", RecordKind::STA, {{"n", 1}, {"b", true}, {"z", nullptr}}), "STA"},
      {rec("r3", RecordKind::RAW, {{"content", " "}, {"a", "x"}}), "RAW x  "},
      {with_policy(rec("c5", RecordKind::CLM, {{"subject", "ent:a"}, {"predicate", "p"}, {"object", "o"}}),
                   "grounded-clm/1"),
       "CLM ent:a p o"},
      {with_policy(rec("e2", RecordKind::EVT, {{"subject_label", "A"}, {"predicate", "p"}, {"object", "o"}}),
                   "grounded-clm/1"),
       "EVT o p A"},
      {rec("k1", RecordKind::RAW, {{"b", Value::array({Value::object({{"y", "2"}, {"x", Value::array({"1", ""})}})})},
                                   {"B", "up"}, {"1", "digit"}}),
       "RAW digit up 1 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(v::render_record_text(c.record), c.text) << c.record.id;
  // A policy that is no text selects nothing.
  MIRLRecord numeric = rec("c6", RecordKind::CLM, {{"object", "o"}});
  numeric.ext["derived_fact_policy"] = 3;
  EXPECT_EQ(v::render_record_text(numeric), "CLM o");
}

TEST(RecordText, HashIgnoresBoundariesAndTimes) {
  MIRLRecord a = rec("r", RecordKind::RAW, {{"content", "  Hello\n"}});
  EXPECT_EQ(v::_source_hash(v::render_record_text(a)), py::sha256_hex("  Hello\n"));
  MIRLRecord b = a;
  b.ns = "other";
  b.scope = "user";
  b.conf = 0.2;
  b.updated_at = "2030-01-01T00:00:00+00:00";
  EXPECT_EQ(v::render_record_text(a), v::render_record_text(b));
  EXPECT_EQ(v::_source_hash("abc").size(), 64u);
}

TEST(VectorJson, WritesDefaultFormAndReadsBack) {
  EXPECT_EQ(v::vector_json({0.5, -1.0, 1e-05, 0.1}), "[0.5, -1.0, 1e-05, 0.1]");
  EXPECT_EQ(v::vector_json({}), "[]");
  EXPECT_EQ(v::parse_vector_json("[0.5, -1.0, 1e-05, 0.1]"), (std::vector<double>{0.5, -1.0, 1e-05, 0.1}));
  EXPECT_EQ(v::parse_vector_json("[]"), std::vector<double>{});
  EXPECT_EQ(v::parse_vector_json("[1, 2]"), (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(std::isnan(v::parse_vector_json("[NaN]")[0]));
}

// Zeros written "0.0" are read on a shortcut; its neighbours (other zeros,
// numbers that start the same way, other spacing) read as the general reader
// reads them, the sign of a negative zero included.
TEST(VectorJson, ZerosAndTheirNeighboursReadExactly) {
  const std::vector<std::pair<std::string, std::vector<double>>> cases = {
      {"[0.0]", {0.0}},
      {"[0.0, 0.0, 0.0]", {0.0, 0.0, 0.0}},
      {"[0.0,0.0]", {0.0, 0.0}},
      {"[0.0 , 1]", {0.0, 1.0}},
      {"[ 0.0 ]", {0.0}},
      {"[0.05, 0.0]", {0.05, 0.0}},
      {"[0.0e1, 0.00, 0.01]", {0.0, 0.0, 0.01}},
      {"[-0.0, 0.0]", {-0.0, 0.0}},
      {"[0.0, 0.23570226039551587, -0.0]", {0.0, 0.23570226039551587, -0.0}},
  };
  for (const auto& [text, want] : cases) {
    const std::vector<double> got = v::parse_vector_json(text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i], want[i]) << text << " at " << i;
      EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << text << " at " << i;
    }
  }
  for (const char* bad : {"[0.0", "[0.0,]", "[0.0 0.0]", "[0.0]x"}) {
    EXPECT_ANY_THROW(v::parse_vector_json(bad)) << bad;
  }
}

struct IndexTest : ::testing::Test {
  std::string dir = temp_dir();
  std::string path = dir + "/v.db";
  std::shared_ptr<CountingModel> model = std::make_shared<CountingModel>();
  std::vector<std::string> columns() {
    Connection db(path);
    std::vector<std::string> out;
    for (const auto& row : db.execute("pragma table_info(vector_index)").rows) out.push_back(row["name"].as_text());
    return out;
  }
  std::vector<MIRLRecord> three() {
    return {rec("clm:1", RecordKind::CLM, {{"subject", "alice"}, {"predicate", "likes"}, {"object", "tea"}}),
            rec("raw:1", RecordKind::RAW, {{"content", "bob drinks coffee"}}),
            rec("evt:1", RecordKind::EVT, {{"actor", "carol"}, {"action", "brews"}, {"object", "tea"}})};
  }
};

TEST_F(IndexTest, SchemaOnEmptyFileAndCount) {
  v::SQLiteVectorIndex index(path, model);
  EXPECT_FALSE(fs::exists(path));  // construction opens nothing
  EXPECT_EQ(index.vector_count(), 0);
  EXPECT_EQ(columns(), (std::vector<std::string>{"record_id", "model_name", "dimension", "source_text", "source_hash",
                                                 "render_version", "namespace", "scope", "vector_json",
                                                 "updated_at"}));
  Connection db(path);
  EXPECT_EQ(db.execute("pragma journal_mode").rows[0][0].as_text(), "wal");
}

TEST_F(IndexTest, MigratesTheStoreLayoutAndOlderTables) {
  {
    vesk::storage::SQLiteStore store(path);
    Connection db(path);
    db.execute(
        "insert into vector_index (record_id, model_name, dimension, source_text, vector_json, updated_at) values "
        "('a', 'm', 2, 't', '[1.0, 0.0]', 'x')");
    db.commit();
  }
  v::SQLiteVectorIndex index(path, model);
  index.ensure_schema();
  EXPECT_EQ(columns().back(), "render_version");
  Connection db(path);
  EXPECT_EQ(db.execute("select render_version from vector_index").rows[0][0].as_text(), "mirl-vector-text/1");
  index.ensure_schema();
  EXPECT_EQ(columns().size(), 10u);

  // An older table without hash, version and boundaries: all four are added
  // and the boundaries copied from the records that still exist.
  const std::string old_path = dir + "/old.db";
  {
    Connection odb(old_path);
    odb.executescript(
        "create table vector_index (record_id text not null, model_name text not null, dimension integer not null, "
        "source_text text not null, vector_json text not null, updated_at text not null, primary key (record_id, "
        "model_name));"
        "create table ir_records (id text primary key, ns text not null, scope text not null);"
        "insert into ir_records values ('a', 'team.x', 'user');"
        "insert into vector_index values ('a', 'm', 2, 't', '[1.0, 0.0]', 'x');"
        "insert into vector_index values ('gone', 'm', 2, 't', '[1.0, 0.0]', 'x');");
  }
  v::SQLiteVectorIndex old(old_path, model);
  old.ensure_schema();
  Connection check(old_path);
  auto rows = check.execute("select record_id, source_hash, render_version, namespace, scope from vector_index order by 1").rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].as_text(), "");
  EXPECT_EQ(rows[0][2].as_text(), "mirl-vector-text/1");
  EXPECT_EQ(rows[0][3].as_text(), "team.x");
  EXPECT_EQ(rows[0][4].as_text(), "user");
  EXPECT_EQ(rows[1][3].as_text(), "");
  auto orphans = old.orphan_records();
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].record_id, "gone");
  EXPECT_EQ(orphans[0].model_name, "m");
  EXPECT_EQ(orphans[0].reason, "orphan");
}

TEST_F(IndexTest, OrphansNeedTheRecordTable) {
  v::SQLiteVectorIndex index(path, model);
  EXPECT_THROW(index.orphan_records(), py::SqliteOperationalError);
}

TEST_F(IndexTest, ReindexingUnchangedRecordsEmbedsNothing) {
  v::SQLiteVectorIndex index(path, model);
  index.index_records(three());
  EXPECT_EQ(model->calls, 3);
  index.index_records(three());
  EXPECT_EQ(model->calls, 3);
  EXPECT_TRUE(index.stale_records(three()).empty());
  // A second model beside the first counts too.
  auto other = std::make_shared<vesk::models::HashEmbeddingModel>("other", 64);
  v::SQLiteVectorIndex second(path, other);
  second.index_records(three());
  EXPECT_EQ(index.vector_count(), 6);
  Connection db(path);
  auto row = db.execute("select dimension, source_hash, render_version, namespace, scope, vector_json, updated_at "
                        "from vector_index where record_id = 'raw:1' and model_name = 'hash-bow-v1'")
                 .rows.at(0);
  EXPECT_EQ(row[0].as_int(), 64);
  EXPECT_EQ(row[1].as_text(), py::sha256_hex("bob drinks coffee"));
  EXPECT_EQ(row[2].as_text(), "mirl-vector-text/2");
  EXPECT_EQ(row[3].as_text(), "local.default");
  EXPECT_EQ(row[5].as_text(), v::vector_json(vesk::models::HashEmbeddingModel().embed("bob drinks coffee")));
  EXPECT_EQ(row[6].as_text(), "2025-01-01T00:00:00+00:00");
}

TEST_F(IndexTest, StaleReasonsAndBoundaryMoves) {
  v::SQLiteVectorIndex index(path, model);
  auto records = three();
  records.push_back(rec("ent:1", RecordKind::ENT, {{"label", "x"}}));
  auto stale = index.stale_records(records);
  ASSERT_EQ(stale.size(), 3u);
  EXPECT_EQ(stale[0], (v::StaleEntry{"clm:1", "missing"}));
  index.index_records(records);
  EXPECT_EQ(model->calls, 3);

  auto moved = three();
  moved[0].ns = "team";
  moved[0].scope = "user";
  moved[0].updated_at = "2025-02-02T00:00:00+00:00";
  moved[1].scope = "";
  moved[2].attrs["object"] = "coffee";
  stale = index.stale_records(moved);
  EXPECT_EQ(stale, (std::vector<v::StaleEntry>{{"clm:1", "namespace_changed"}, {"raw:1", "scope_changed"},
                                               {"evt:1", "source_changed"}}));
  index.index_records(moved);
  EXPECT_EQ(model->calls, 4);  // only the changed text is embedded
  Connection db(path);
  auto row = db.execute("select namespace, scope, updated_at from vector_index where record_id = 'clm:1'").rows.at(0);
  EXPECT_EQ(row[0].as_text(), "team");
  EXPECT_EQ(row[1].as_text(), "user");
  EXPECT_EQ(row[2].as_text(), "2025-02-02T00:00:00+00:00");
  EXPECT_TRUE(index.stale_records(moved).empty());

  // Legacy render version comes before the hash; a new declared dimension after it.
  db.execute("update vector_index set render_version = 'mirl-vector-text/1' where record_id = 'raw:1'");
  db.commit();
  model->declared = 32;
  stale = index.stale_records(moved);
  EXPECT_EQ(stale, (std::vector<v::StaleEntry>{{"clm:1", "dimension_changed"}, {"raw:1", "render_version_changed"},
                                               {"evt:1", "dimension_changed"}}));
}

TEST_F(IndexTest, FailedEmbeddingWritesNothing) {
  v::SQLiteVectorIndex index(path, model);
  index.index_records({three()[0]});
  auto records = three();
  records[0].ns = "moved";
  model->fail_at = 2;  // the second new record
  EXPECT_THROW(index.index_records(records), py::RuntimeError);
  Connection db(path);
  EXPECT_EQ(db.execute("select count(*) from vector_index").rows[0][0].as_int(), 1);
  EXPECT_EQ(db.execute("select namespace from vector_index").rows[0][0].as_text(), "local.default");
}

TEST_F(IndexTest, NoWriteTransactionWhileEmbedding) {
  v::SQLiteVectorIndex index(path, model);
  index.index_records({three()[0]});
  auto records = three();
  records[0].ns = "moved";  // a boundary write is planned before the embeddings
  int writes_seen = 0;
  model->during = [&] {
    // Another writer gets the lock at once while the model works.
    Connection other(path, {false, 0.0});
    other.begin_immediate();
    other.rollback();
    ++writes_seen;
  };
  index.index_records(records);
  EXPECT_EQ(writes_seen, 2);
  EXPECT_EQ(index.vector_count(), 3);
}

TEST_F(IndexTest, SameRecordTwiceSeesItsFirstWrite) {
  v::SQLiteVectorIndex index(path, model);
  auto r = three()[1];
  index.index_records({r, r});
  EXPECT_EQ(model->calls, 1);
  auto changed = r;
  changed.attrs["content"] = "different";
  auto stale = index.stale_records({changed, changed});
  EXPECT_EQ(stale.size(), 2u);
}

TEST(MemoryIndex, KeepsItsTableAndJoinsTheStore) {
  auto model = std::make_shared<vesk::models::HashEmbeddingModel>();
  v::SQLiteVectorIndex alone(":memory:", model);
  alone.index_records({rec("raw:1", RecordKind::RAW, {{"content", "tea with milk"}})});
  EXPECT_EQ(alone.vector_count(), 1);
  auto hits = alone.search("tea", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, "raw:1");

  vesk::storage::SQLiteStore store(":memory:");
  v::SQLiteVectorIndex shared(":memory:", model, store.memory_uri());
  shared.index_records({rec("raw:2", RecordKind::RAW, {{"content", "coffee"}})});
  EXPECT_EQ(store.get_stats()["vector_entries"], 1);
  EXPECT_EQ(shared.orphan_records().size(), 1u);  // no record row in the store
  v::SQLiteVectorIndex other(":memory:", model);
  EXPECT_EQ(other.vector_count(), 0);  // two private in-memory indexes never share
}

TEST(Search, RowsOfAnotherLengthOrNoLengthScoreNothingInTheCache) {
  // Many rows (the cache fills them on several threads), some stored with
  // a vector of another length than their dimension and some with a zero
  // or non-finite one: the cached search gives what the scan gives, and
  // those rows never show.
  const std::string dir = temp_dir();
  const std::string path = dir + "/v.db";
  auto model = std::make_shared<TableModel>();
  model->table = {{"q", {1.0, 0.25}}};
  std::vector<MIRLRecord> records;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = "t" + std::to_string(i);
    model->table[text] = {1.0 + i % 7, static_cast<double>(i % 5)};
    records.push_back(rec("raw:" + std::to_string(i), RecordKind::RAW, {{"content", text}}));
  }
  v::SQLiteVectorIndex index(path, model);
  index.index_records(records);
  {
    Connection db(path);
    db.execute("update vector_index set vector_json = '[9.0]' where cast(substr(record_id, 5) as integer) % 97 = 3");
    db.execute("update vector_index set vector_json = '[9.0, 9.0, 9.0]' where cast(substr(record_id, 5) as integer) % 89 = 5");
    db.execute("update vector_index set vector_json = '[0.0, 0.0]' where cast(substr(record_id, 5) as integer) % 83 = 7");
    db.execute("update vector_index set vector_json = '[NaN, 1.0]' where cast(substr(record_id, 5) as integer) % 79 = 11");
    db.commit();
  }
  index.clear_cache();
  const auto q = model->embed("q");
  const v::SearchHits cached = index._search_cached(q, 6000, std::nullopt, std::nullopt);
  EXPECT_EQ(cached, index._search_scan(q, 6000, std::nullopt, std::nullopt));
  for (const auto& [id, score] : cached) {
    const int i = std::stoi(id.substr(4));
    EXPECT_FALSE(i % 97 == 3 || i % 89 == 5 || i % 83 == 7 || i % 79 == 11) << id << " " << score;
  }
  EXPECT_GT(cached.size(), 5000u);
  fs::remove_all(dir);
}

TEST(Search, LimitsFiltersAndTies) {
  auto model = std::make_shared<TableModel>();
  model->table = {{"q", {1.0, 0.0}}, {"A", {1.0, 0.0}}, {"B", {1.0, 0.0}}, {"C", {1.0, 0.0}},
                  {"D", {0.5, 0.5}}, {"E", {-1.0, 0.0}}, {"F", {0.0, 1.0}}, {"Z", {0.0, 0.0}}};
  v::SQLiteVectorIndex index(":memory:", model);
  EXPECT_TRUE(index.search("q", 0).empty());
  std::vector<MIRLRecord> records;
  for (const char* id : {"c", "b", "a"}) records.push_back(rec(id, RecordKind::RAW, {{"content", "A"}}, "n1"));
  records.push_back(rec("d", RecordKind::RAW, {{"content", "D"}}, "n2", "user"));
  records.push_back(rec("e", RecordKind::RAW, {{"content", "E"}}, "n2"));
  records.push_back(rec("f", RecordKind::RAW, {{"content", "F"}}, ""));
  records.push_back(rec("z", RecordKind::RAW, {{"content", "Z"}}, ""));
  index.index_records(records);
  for (bool scan : {false, true}) {
    auto run = [&](std::int64_t limit, std::optional<std::string> ns = std::nullopt,
                   std::optional<std::string> scope = std::nullopt) {
      auto q = model->embed("q");
      v::SearchHits hits = scan ? index._search_scan(q, limit, ns, scope) : index._search_cached(q, limit, ns, scope);
      std::vector<std::string> ids;
      for (auto& h : hits) ids.push_back(h.first);
      return ids;
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(run(3), (Ids{"a", "c", "b"})) << scan;  // heap-array order among equal scores
    EXPECT_EQ(run(1), (Ids{"c"})) << scan;            // the greater id wins the cut
    EXPECT_EQ(run(10), (Ids{"a", "b", "c", "d"})) << scan;  // opposite, orthogonal and zero rows never show
    EXPECT_EQ(run(10, "n2"), (Ids{"d"})) << scan;
    EXPECT_EQ(run(10, "n2", "project"), (Ids{})) << scan;
    EXPECT_EQ(run(10, "", std::nullopt), (Ids{})) << scan;
    EXPECT_EQ(run(10, std::nullopt, "user"), (Ids{"d"})) << scan;
  }
  auto hits = index.search("q", 10);
  EXPECT_DOUBLE_EQ(hits.back().second, std::sqrt(0.5));
  EXPECT_TRUE(index.search("Z", 10).empty());  // zero query
}

TEST(Search, CacheFollowsTheFingerprint) {
  auto model = std::make_shared<TableModel>();
  model->table = {{"q", {1.0, 0.0}}, {"A", {1.0, 0.0}}, {"B", {0.5, 0.5}}};
  v::SQLiteVectorIndex index(":memory:", model);
  EXPECT_TRUE(index.search("q").empty());
  EXPECT_EQ(index.cache_size(), 1u);  // the empty entry is kept too
  index.index_records({rec("a", RecordKind::RAW, {{"content", "A"}})});
  EXPECT_EQ(index.cache_size(), 0u);
  EXPECT_EQ(index.search("q").size(), 1u);
  // Another index object on the same database writes a newer row: seen
  // through the fingerprint without emptying this object's cache.
  const std::string dir = temp_dir();
  v::SQLiteVectorIndex file_index(dir + "/c.db", model);
  file_index.index_records({rec("a", RecordKind::RAW, {{"content", "A"}})});
  EXPECT_EQ(file_index.search("q").size(), 1u);
  v::SQLiteVectorIndex writer(dir + "/c.db", model);
  writer.index_records({rec("b", RecordKind::RAW, {{"content", "B"}}, "n", "p", "2026-01-01T00:00:00+00:00")});
  EXPECT_EQ(file_index.search("q").size(), 2u);
  EXPECT_EQ(file_index.cache_size(), 1u);
  // A rewrite that keeps the count and the newest time is not noticed.
  writer.index_records({rec("a", RecordKind::RAW, {{"content", "B"}})});
  auto hits = file_index.search("q");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].second, 1.0);  // still the old vector of "a" from the cached matrix
  file_index.index_records({});
  EXPECT_NEAR(file_index.search("q")[0].second, std::sqrt(0.5), 1e-15);
}

// Between commits the cached entry serves without counting rows again; any
// commit of another connection (here a raw delete and a raw insert) makes
// the next search count, and it answers as the plain scan does.
TEST(Search, CommitsOfOtherConnectionsAreSeenBetweenSearches) {
  auto model = std::make_shared<TableModel>();
  model->table = {{"q", {1.0, 0.0}}, {"A", {1.0, 0.0}}, {"B", {0.5, 0.5}}, {"C", {0.2, 0.9}}};
  const std::string dir = temp_dir();
  v::SQLiteVectorIndex index(dir + "/w.db", model);
  index.index_records({rec("a", RecordKind::RAW, {{"content", "A"}}), rec("b", RecordKind::RAW, {{"content", "B"}}),
                       rec("c", RecordKind::RAW, {{"content", "C"}})});
  const std::vector<double> q{1.0, 0.0};
  EXPECT_EQ(index.search("q").size(), 3u);
  EXPECT_EQ(index.search("q"), index._search_scan(q, 10, std::nullopt, std::nullopt));
  Connection other(dir + "/w.db");
  other.execute("delete from vector_index where record_id = 'b'");
  other.commit();
  EXPECT_EQ(index.search("q"), index._search_scan(q, 10, std::nullopt, std::nullopt));
  EXPECT_EQ(index.search("q").size(), 2u);
  other.execute(
      "insert into vector_index (record_id, model_name, dimension, source_text, vector_json, updated_at) "
      "select 'd', model_name, dimension, source_text, vector_json, '2030-01-01' from vector_index where record_id = 'a'");
  other.commit();
  const auto hits = index.search("q");
  EXPECT_EQ(hits, index._search_scan(q, 10, std::nullopt, std::nullopt));
  ASSERT_EQ(hits.size(), 3u);
}

TEST(Search, CachedPathMatchesExactScanOnDenseData) {
  const std::string dir = temp_dir();
  auto model = std::make_shared<TableModel>();
  model->d = 48;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  std::vector<MIRLRecord> records;
  for (int i = 0; i < 600; ++i) {
    std::vector<double> vec(48);
    for (double& x : vec) x = normal(rng);
    if (i % 50 == 7) vec = model->table["t" + std::to_string(i - 1)];  // exact duplicates make ties
    const std::string text = "t" + std::to_string(i);
    model->table[text] = vec;
    records.push_back(rec("id" + std::to_string(1000 + (i * 37) % 600), RecordKind::RAW, {{"content", text}}));
  }
  v::SQLiteVectorIndex index(dir + "/dense.db", model);
  index.index_records(records);
  for (int qi = 0; qi < 20; ++qi) {
    std::vector<double> q(48);
    for (double& x : q) x = normal(rng);
    if (qi == 0) q = model->table["t6"];
    for (std::int64_t limit : {1, 5, 25}) {
      auto cached = index._search_cached(q, limit, std::nullopt, std::nullopt);
      auto scan = index._search_scan(q, limit, std::nullopt, std::nullopt);
      ASSERT_EQ(cached.size(), scan.size());
      for (std::size_t i = 0; i < cached.size(); ++i) {
        EXPECT_NEAR(cached[i].second, scan[i].second, 1e-12);
      }
    }
  }
}

// Enough rows for the cached search to filter them on several threads: the
// hits and their order are those of the one pass, on
// data full of exact ties (duplicated rows, the greater id winning the cut
// across the ranges' borders), rows pointing away from every query, zero
// rows, and limits from 1 to past the rows that score.
TEST(Search, ParallelFilterGivesTheOnePassHits) {
  const std::string dir = temp_dir();
  auto model = std::make_shared<TableModel>();
  model->d = 16;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  std::vector<MIRLRecord> records;
  std::vector<std::vector<double>> distinct;
  for (int i = 0; i < 300; ++i) {
    std::vector<double> vec(16);
    for (double& x : vec) x = normal(rng);
    distinct.push_back(vec);
  }
  for (int i = 0; i < 70000; ++i) {
    const std::string text = "t" + std::to_string(i);
    std::vector<double> vec = distinct[(i * 7919) % 300];
    if (i % 1000 == 999) vec.assign(16, 0.0);
    if (i % 3 == 1) {
      for (double& x : vec) x = -std::abs(x);  // away from the all-positive query
    }
    model->table[text] = vec;
    records.push_back(rec("id" + std::to_string((i * 37) % 70000), RecordKind::RAW, {{"content", text}}));
  }
  v::SQLiteVectorIndex index(dir + "/wide.db", model);
  index.index_records(records);
  for (int qi = 0; qi < 4; ++qi) {
    std::vector<double> q = distinct[qi * 41];
    if (qi == 3) q.assign(16, 1.0);
    for (std::int64_t limit : {1, 7, 60, 5000, 80000}) {
      v::_set_parallel_scan_rows(SIZE_MAX);
      const auto one_pass = index._search_cached(q, limit, std::nullopt, std::nullopt);
      v::_set_parallel_scan_rows(32768);
      const auto parallel = index._search_cached(q, limit, std::nullopt, std::nullopt);
      v::_set_parallel_scan_rows(std::size_t{1} << 18);
      SCOPED_TRACE(std::to_string(qi) + " limit " + std::to_string(limit));
      EXPECT_EQ(parallel, one_pass);
      if (limit >= 5000) EXPECT_GT(parallel.size(), 4000u);
    }
  }
  fs::remove_all(dir);
}

// The dense sum the cache's scores must equal to the bit: coordinate j in
// lane j % 8 up to the last whole group of eight, the lanes added pairwise,
// then the rest in order.
double lanes(const std::vector<double>& a, const std::vector<double>& b) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  }
  double s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// The cache keeps rows without their zero coordinates; each score is still
// the dense sum in eight lanes (coordinate j in lane j % 8 up to the last
// whole group of eight, then the rest in order) over the norms, to the bit:
// dimensions with and without a tail, values of wide range and both signs,
// and a dimension whose nonzero coordinates lie further apart than a
// column step holds.
TEST(Search, CachedRowsScoreAsTheirDenseSums) {
  const std::string dir = temp_dir();
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (std::size_t d : {std::size_t{5}, std::size_t{13}, std::size_t{64}, std::size_t{70001}}) {
    SCOPED_TRACE("dimension " + std::to_string(d));
    auto model = std::make_shared<TableModel>();
    model->d = static_cast<std::int64_t>(d);
    std::vector<MIRLRecord> records;
    std::map<std::string, std::vector<double>> rows;
    for (int i = 0; i < 40; ++i) {
      std::vector<double> vec(d, 0.0);
      const std::size_t words = 1 + rng() % std::min<std::size_t>(d, 9);
      for (std::size_t w = 0; w < words; ++w) vec[rng() % d] = unit(rng) * std::ldexp(1.0, static_cast<int>(rng() % 40) - 20);
      if (d > 70000 && i % 2 == 0) {
        vec.assign(d, 0.0);
        vec[1] = unit(rng);
        vec[66000] = unit(rng);
        vec[d - 1] = unit(rng);
      }
      const std::string text = "t" + std::to_string(i);
      model->table[text] = vec;
      rows["id" + std::to_string(i)] = vec;
      records.push_back(rec("id" + std::to_string(i), RecordKind::RAW, {{"content", text}}, "n"));
    }
    v::SQLiteVectorIndex index(dir + "/dense" + std::to_string(d) + ".db", model);
    index.index_records(records);
    std::vector<double> q(d);
    for (double& x : q) x = unit(rng);
    q[1] = 0.75;
    q[66000 % d] = -0.5;
    std::map<std::string, double> expected;
    for (const auto& [id, row] : rows) {
      const double score = lanes(q, row) / (std::sqrt(lanes(row, row)) * std::sqrt(lanes(q, q)));
      if (score > 0) expected[id] = score;
    }
    ASSERT_GT(expected.size(), 5u);
    for (bool filter : {false, true}) {
      v::_set_single_precision_filter(filter);
      const auto hits = index._search_cached(q, 100, std::string("n"), std::nullopt);
      const std::map<std::string, double> got(hits.begin(), hits.end());
      EXPECT_EQ(got, expected);
    }
    v::_set_single_precision_filter(true);
  }
  fs::remove_all(dir);
}

// A cache fill reads each stored vector text straight into its sparse rows:
// the rows, their norms and so every score are those of parsing each text
// into a dense list first, to the bit, with and without the
// single-precision filter. Stored texts as other writers leave them: empty
// arrays, all zeros, a length other than the dimension, spacing and line
// breaks, exponents, negative zeros and bare integers, literals longer than
// the reader's memo keeps, many distinct literals (slots of the memo shared),
// the same literals row after row, and one row alone in a namespace.
TEST(Search, StraightVectorReadsScoreAsTheDenseParse) {
  const std::string dir = temp_dir();
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (std::size_t d : {std::size_t{13}, std::size_t{64}}) {
    SCOPED_TRACE("dimension " + std::to_string(d));
    auto model = std::make_shared<TableModel>();
    model->d = static_cast<std::int64_t>(d);
    std::vector<MIRLRecord> records;
    for (int i = 0; i < 300; ++i) {
      records.push_back(rec("id" + std::to_string(i), RecordKind::RAW, {{"content", "t" + std::to_string(i)}}, "n"));
    }
    records.push_back(rec("alone", RecordKind::RAW, {{"content", "alone"}}, "single"));
    const std::string path = dir + "/texts" + std::to_string(d) + ".db";
    v::SQLiteVectorIndex index(path, model);
    index.index_records(records);
    const std::vector<std::string> weights = {"0.23570226039551587", "-0.23570226039551587", "0.47140452079103173"};
    auto join = [](const std::vector<std::string>& parts, const std::string& sep) {
      std::string out = "[";
      for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? sep : "") + parts[k];
      return out + "]";
    };
    std::map<std::string, std::string> texts;
    for (int i = 0; i < 300; ++i) {
      std::vector<std::string> parts(d, "0.0");
      for (std::size_t w = 0; w < 1 + rng() % 6; ++w) parts[rng() % d] = weights[rng() % weights.size()];
      std::string sep = ", ";
      switch (i % 12) {
        case 0: parts.clear(); break;                        // []
        case 1: parts.assign(d, "0.0"); break;               // all zeros
        case 2: parts.pop_back(); break;                     // one short: a zero row
        case 3: parts.push_back("1.0"); break;               // one long: a zero row
        case 4: sep = " ,\n  "; break;                        // spacing and line breaks
        case 5: parts[1] = "-0.0"; parts[2] = "0"; parts[3] = "3"; parts[d - 1] = "-2.5E+3"; break;
        case 6: parts[0] = "1e-300"; parts[4] = "0.1000000000000000055511151231257827021181583404541015625"; break;
        case 7:  // many distinct literals
          for (auto& part : parts) part = py::float_repr(unit(rng) * std::ldexp(1.0, static_cast<int>(rng() % 30) - 15));
          break;
        case 8: parts[d - 1] = "0.5"; parts[d - 2] = "-0.75"; break;  // the tail past the lanes
        default: break;
      }
      texts["id" + std::to_string(i)] = i % 12 == 4 ? "  " + join(parts, sep) + " \n" : join(parts, sep);
    }
    texts["alone"] = "[" + std::string(d == 13 ? "0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.25"
                                               : "0.5") + "]";
    {
      Connection db(path);
      db.execute("begin");
      for (const auto& [id, text] : texts) {
        db.execute("update vector_index set vector_json = ? where record_id = ?", {vesk::sqlite::SqlValue(text),
                                                                                   vesk::sqlite::SqlValue(id)});
      }
      db.execute("commit");
    }
    std::vector<std::vector<double>> queries;
    for (int k = 0; k < 4; ++k) {
      std::vector<double> q(d);
      for (double& x : q) x = unit(rng);
      queries.push_back(q);
    }
    queries.push_back(std::vector<double>(d, 1.0));
    std::size_t scored = 0;
    for (const auto& q : queries) {
      for (const char* ns : {"n", "single"}) {
        std::map<std::string, double> expected;
        for (const auto& [id, text] : texts) {
          if ((id == "alone") != (std::string(ns) == "single")) continue;
          std::vector<double> row = v::parse_vector_json(text);
          if (row.size() != d) row.assign(d, 0.0);
          const double norm = std::sqrt(lanes(row, row));
          if (norm == 0.0) continue;
          const double score = lanes(q, row) / (norm * std::sqrt(lanes(q, q)));
          if (score > 0) expected[id] = score;
        }
        for (bool filter : {false, true}) {
          v::_set_single_precision_filter(filter);
          std::vector<std::pair<std::string, double>> hits[2];
          for (bool direct : {false, true}) {
            v::_set_direct_vector_reads(direct);
            index.clear_cache();
            hits[direct] = index._search_cached(q, 1000, std::string(ns), std::nullopt);
          }
          EXPECT_EQ(hits[1], hits[0]);
          const std::map<std::string, double> got(hits[1].begin(), hits[1].end());
          EXPECT_EQ(got, expected);
          scored += hits[1].size();
        }
      }
    }
    v::_set_single_precision_filter(true);
    v::_set_direct_vector_reads(true);
    EXPECT_GT(scored, 300u);
  }
  fs::remove_all(dir);
}

// The single-precision filter, reading only the query's nonzero columns,
// keeps exactly the hits of scoring every row exactly: rows of a few
// nonzero coordinates as a model hashing words gives them, a coordinate
// that every row holds (a word of every text), exact duplicates across the
// filter's blocks (ties the greater id wins), rows that share only a
// negative coordinate with the query, zero rows, another namespace, sparse
// and dense queries, and limits from 1 to past the rows that score; on one
// thread and on several.
TEST(Search, SinglePrecisionFilterKeepsTheExactHits) {
  const std::string dir = temp_dir();
  auto model = std::make_shared<TableModel>();
  model->d = 64;
  std::mt19937_64 rng(5);
  std::vector<MIRLRecord> records;
  std::vector<std::vector<double>> distinct;
  for (int k = 0; k < 400; ++k) {
    std::vector<double> vec(64, 0.0);
    vec[3] = 1.0;  // every text holds this word
    const int words = 2 + static_cast<int>(rng() % 10);
    for (int w = 0; w < words; ++w) vec[rng() % 64] += (rng() % 2) ? 1.0 : -1.0;
    if (k % 17 == 0) vec.assign(64, 0.0);
    if (k % 13 == 0) {
      vec.assign(64, 0.0);
      vec[40] = -2.0;  // shares only a negative coordinate with some queries
      vec[41] = 1.0;
    }
    distinct.push_back(vec);
  }
  for (int i = 0; i < 9000; ++i) {
    const std::string text = "t" + std::to_string(i);
    model->table[text] = distinct[(i * 7919) % 400];
    records.push_back(rec("id" + std::to_string((i * 37) % 9000), RecordKind::RAW, {{"content", text}},
                          i % 11 == 0 ? "other" : "n"));
  }
  v::SQLiteVectorIndex index(dir + "/sparse.db", model);
  index.index_records(records);
  std::vector<std::vector<double>> queries;
  for (int k : {1, 2, 26, 39}) queries.push_back(distinct[k]);
  std::vector<double> one(64, 0.0);
  one[3] = 1.0;  // only the word of every text: all rows tie
  queries.push_back(one);
  std::vector<double> negative(64, 0.0);
  negative[40] = 1.0;
  negative[7] = 0.5;
  queries.push_back(negative);
  std::vector<double> dense(64);
  std::normal_distribution<double> normal;
  for (double& x : dense) x = normal(rng);
  queries.push_back(dense);
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    for (std::int64_t limit : {1, 5, 15, 200, 10000}) {
      for (const std::optional<std::string>& ns : {std::optional<std::string>(), std::optional<std::string>("n")}) {
        SCOPED_TRACE("query " + std::to_string(qi) + " limit " + std::to_string(limit) + (ns ? " n" : ""));
        v::_set_single_precision_filter(false);
        const auto exact = index._search_cached(queries[qi], limit, ns, std::nullopt);
        v::_set_single_precision_filter(true);
        const auto filtered = index._search_cached(queries[qi], limit, ns, std::nullopt);
        v::_set_parallel_scan_rows(1024);
        const auto parallel = index._search_cached(queries[qi], limit, ns, std::nullopt);
        v::_set_parallel_scan_rows(std::size_t{1} << 18);
        EXPECT_EQ(filtered, exact);
        EXPECT_EQ(parallel, exact);
        if (limit == 10000 && qi != 5) EXPECT_GT(exact.size(), 1000u);
      }
    }
  }
  fs::remove_all(dir);
}

TEST(TopK, HeapRules) {
  v::TopK heap(2);
  heap.offer(0.5, "a");
  heap.offer(0.5, "b");
  heap.offer(0.5, "c");
  heap.offer(0.1, "z");
  auto r = heap.result();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "b");
  EXPECT_EQ(r[1].first, "c");
}

}  // namespace

namespace {

TEST(Concurrency, ThreadsShareOneIndex) {
  const std::string dir = temp_dir();
  auto model = std::make_shared<vesk::models::HashEmbeddingModel>();
  v::SQLiteVectorIndex index(dir + "/threads.db", model);
  index.ensure_schema();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 10; ++i) {
          const std::string id = "raw:" + std::to_string(t) + ":" + std::to_string(i);
          index.index_records({rec(id, RecordKind::RAW, {{"content", "shared words " + id}})});
          if (index.search("shared words", 5).empty()) ++failures;
        }
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(index.vector_count(), 40);
  EXPECT_EQ(index.search("shared words", 100).size(), 40u);
}

}  // namespace
