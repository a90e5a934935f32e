// SQLiteStore: private files and opening, schema set-up, persisting with
// entity de-duplication and record links, loading, deleting, tracing,
// statistics, document status, and reliability under threads, processes and
// a writer killed in the middle of a commit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/storage/kept_counts.hpp"
#include "vesk_runtime/storage/record_counts.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace py = vesk::py;
namespace m = vesk::mirl;
using m::IRBatch;
using m::MIRLRecord;
using m::RecordKind;
using m::TraceGraph;
using py::Value;
using vesk::sqlite::Connection;
using vesk::sqlite::Params;
using vesk::storage::SQLiteStore;

constexpr const char* kT0 = "2025-01-01T00:00:00+00:00";

// ---------------------------------------------------------------------------
// Fixtures and helpers

fs::path temp_root() {
  const char* base = std::getenv("VESK_TEST_TMP");
  fs::path root = fs::absolute(base ? fs::path(base) : fs::temp_directory_path());
  fs::create_directories(root);
  std::string tmpl = (root / "store-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return fs::path(made);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

MIRLRecord rec(std::string id, RecordKind kind, Value attrs = Value::object(), std::vector<std::string> prov = {},
               std::vector<std::string> evidence = {}, std::string ns = "local.default", std::string scope = "project") {
  MIRLRecord r;
  r.id = std::move(id);
  r.kind = kind;
  r.attrs = std::move(attrs);
  r.prov = std::move(prov);
  r.evidence = std::move(evidence);
  r.ns = std::move(ns);
  r.scope = std::move(scope);
  r.created_at = kT0;
  r.updated_at = kT0;
  return r;
}

MIRLRecord entity(std::string id, Value label, std::string ns = "local.default", std::string created = kT0) {
  MIRLRecord r = rec(std::move(id), RecordKind::ENT, {{"entity_type", "person"}, {"label", std::move(label)}}, {}, {},
                     std::move(ns));
  r.created_at = created;
  return r;
}

MIRLRecord claim(std::string id, Value subject, Value predicate, Value object, std::vector<std::string> prov = {},
                 std::vector<std::string> evidence = {}) {
  Value attrs = Value::object();
  attrs["subject"] = std::move(subject);
  if (!predicate.is_null()) attrs["predicate"] = std::move(predicate);
  attrs["object"] = std::move(object);
  return rec(std::move(id), RecordKind::CLM, std::move(attrs), std::move(prov), std::move(evidence));
}

MIRLRecord relation(std::string id, Value src, Value predicate, Value dst) {
  Value attrs = Value::object();
  attrs["src"] = std::move(src);
  if (!predicate.is_null()) attrs["predicate"] = std::move(predicate);
  attrs["dst"] = std::move(dst);
  return rec(std::move(id), RecordKind::REL, std::move(attrs));
}

IRBatch batch(std::vector<MIRLRecord> records) { return IRBatch{std::move(records)}; }

// Runs one statement on a pooled connection and commits what it wrote.
vesk::sqlite::Result query(SQLiteStore& store, const std::string& sql, const Params& params = {}) {
  return store.with_connection([&](Connection& db) {
    auto result = db.execute(sql, params);
    db.commit();
    return result;
  });
}

// Stores rows as they are, past de-duplication (as two concurrent writers
// of an older version could have left them).
void store_rows(SQLiteStore& store, const std::vector<MIRLRecord>& records) {
  for (const MIRLRecord& r : records) {
    query(store,
          "insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
          "values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {r.id, m::kind_value(r.kind), *r.ns, *r.scope, m::status_value(r.status), r.conf, *r.created_at,
           *r.updated_at, py::canonical_json(r.to_dict())});
  }
}

std::int64_t count(SQLiteStore& store, const std::string& sql, const Params& params = {}) {
  return query(store, sql, params).rows.at(0)[0].as_int();
}

using EdgeSet = std::set<std::tuple<std::string, std::string, std::string>>;

EdgeSet edges(SQLiteStore& store) {
  EdgeSet out;
  for (const auto& row : query(store, "select src_id, edge_type, dst_id from ir_edges").rows) {
    out.emplace(row[0].as_text(), row[1].as_text(), row[2].as_text());
  }
  return out;
}

std::vector<std::string> ids_of(const IRBatch& b) {
  std::vector<std::string> out;
  for (const auto& r : b.records) out.push_back(r.id);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = temp_root(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string db_path(const std::string& name = "vesk.db") const { return (dir / name).string(); }
  fs::path dir;
};

// ---------------------------------------------------------------------------
// The connection wrapper

TEST(ConnectionTest, ImplicitTransactionsFollowTheStatementKind) {
  Connection db(":memory:");
  db.execute("create table t (x integer primary key, y text)");
  EXPECT_FALSE(db.in_transaction());  // DDL begins nothing
  struct Case {
    const char* sql;
    bool begins;
  };
  for (const Case& c : std::vector<Case>{{"insert into t (y) values ('a')", true},
                                         {"  -- note\n INSERT into t (y) values ('b')", true},
                                         {"/* x */ replace into t (x, y) values (1, 'c')", true},
                                         {"update t set y = y", true},
                                         {"delete from t where x = 99", true},
                                         {"with a as (select 1) insert into t (y) select 'd' from a", false},
                                         {"select count(*) from t", false},
                                         {"pragma user_version = 3", false}}) {
    db.execute(c.sql);
    EXPECT_EQ(db.in_transaction(), c.begins) << c.sql;
    db.commit();
  }
  db.execute("insert into t (y) values ('e')");
  db.executescript("select 1");  // commits what is open first
  EXPECT_FALSE(db.in_transaction());
  db.execute("insert into t (y) values ('f')");
  db.rollback();
  EXPECT_EQ(db.execute("select count(*) as n from t where y = 'f'").rows[0]["N"].as_int(), 0);  // names ignore case
  const auto r = db.execute("insert into t (y) values (?)", {"g"});
  EXPECT_EQ(r.rowcount, 1);
  EXPECT_EQ(r.lastrowid, db.execute("select max(x) from t").rows[0][0].as_int());
  EXPECT_EQ(db.execute("update t set y = y").rowcount, db.execute("select count(*) from t").rows[0][0].as_int());
  EXPECT_EQ(db.execute("select 1").rowcount, -1);
}

TEST(ConnectionTest, ErrorsAndMessages) {
  Connection db(":memory:");
  db.execute("create table t (x integer primary key, y text not null)");
  struct Case {
    const char* sql;
    Params params;
    const char* message;
  };
  const std::vector<Case> programming = {
      {"select 1; select 2", {}, "You can only execute one statement at a time."},
      {"select 1; ;", {}, "You can only execute one statement at a time."},
      {"select ?", {}, "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 supplied."},
  };
  for (const Case& c : programming) {
    try {
      db.execute(c.sql, c.params);
      ADD_FAILURE() << c.sql;
    } catch (const py::SqliteProgrammingError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_NO_THROW(db.execute("select 1;  -- trailing words"));
  try {
    db.execute("insert into t (y) values (null)");
    FAIL();
  } catch (const py::SqliteIntegrityError& e) {
    EXPECT_STREQ(e.what(), "NOT NULL constraint failed: t.y");
  }
  try {
    db.execute("select * from missing");
    FAIL();
  } catch (const py::SqliteOperationalError& e) {
    EXPECT_STREQ(e.what(), "no such table: missing");
  }
  try {
    (void)vesk::sqlite::SqlValue::from_value(Value::object(), 3);
    FAIL();
  } catch (const py::SqliteProgrammingError& e) {
    EXPECT_STREQ(e.what(), "Error binding parameter 3: type 'dict' is not supported");
  }
  db.close();
  EXPECT_THROW(db.execute("select 1"), py::SqliteProgrammingError);
  EXPECT_NO_THROW(db.close());
}

// The text views of a long scan: each column's bytes as stored (an empty
// text, an inner NUL, multi-byte text), and a value that is not text
// refused as the row reader refuses it, in any column.
TEST(ConnectionTest, EachTextsGivesTheStoredBytesOfEveryColumn) {
  Connection db(":memory:");
  db.execute("create table t (x integer primary key, a, b)");
  db.execute("insert into t (a, b) values ('id:1', '[1.0, 2.5]'), ('', 'caf\xc3\xa9'), ('n' || char(0) || 'ul', 'z')");
  std::vector<std::pair<std::string, std::string>> got;
  const std::int64_t rows = db.each_texts("select a, b from t order by x", {}, 2, [&](const std::string_view* v) {
    got.emplace_back(v[0], v[1]);
  });
  EXPECT_EQ(rows, 3);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"id:1", "[1.0, 2.5]"}, {"", "caf\xc3\xa9"}, {std::string("n\0ul", 4), "z"}};
  EXPECT_EQ(got, want);
  for (const char* value : {"null", "7", "2.5", "x'00'"}) {
    for (const bool second : {false, true}) {
      const std::string sql = second ? std::string("select 'ok', ") + value : std::string("select ") + value + ", 'ok'";
      std::string plain, texts;
      try {
        db.each(sql, {}, [&](vesk::sqlite::Row& row) { row.value(second ? 1 : 0).take_text(); });
      } catch (const py::Exception& e) {
        plain = e.what();
      }
      try {
        db.each_texts(sql, {}, 2, [](const std::string_view*) {});
      } catch (const py::Exception& e) {
        texts = e.what();
      }
      EXPECT_FALSE(plain.empty()) << sql;
      EXPECT_EQ(texts, plain) << sql;
    }
  }
}

TEST(ConnectionTest, NotADatabase) {
  const fs::path dir = temp_root();
  const fs::path file = dir / "junk.db";
  std::ofstream(file) << std::string(4096, 'j');
  Connection db(file.string());
  EXPECT_THROW(db.execute("select count(*) from sqlite_master"), py::SqliteDatabaseError);
  try {
    SQLiteStore store(file.string());
    FAIL();
  } catch (const py::SqliteDatabaseError& e) {
    EXPECT_STREQ(e.what(), "file is not a database");
  }
  fs::remove_all(dir);
}

// Waits (at most 1 s) until `n` connections wait in the write queue of the
// file that `db` names.
bool queued(const Connection& db, std::size_t n) {
  const std::string file = sqlite3_db_filename(db.handle(), "main");
  for (int i = 0; i < 100 && vesk::sqlite::writers_waiting(file) < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return vesk::sqlite::writers_waiting(file) >= n;
}

TEST_F(StoreTest, WritersOfOneFileTakeTheLockInTheOrderTheyCameAndLoseNothing) {
  // One writer holds the lock while eight more come one after another, each
  // on a connection and thread of its own; once the first commits, each
  // later one writes in the order it came (SQLite's busy wait alone lets
  // them in as its sleeps happen to end), and every row lands.
  Connection holder(db_path());
  holder.execute("pragma journal_mode=WAL");
  holder.execute("create table t (n integer)");
  holder.begin_immediate();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> writers;
  constexpr int kWriters = 8;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      try {
        Connection db(db_path(), {false, 30.0});
        db.begin_immediate();
        {
          std::lock_guard<std::mutex> lock(mu);
          order.push_back(i);
        }
        db.execute("insert into t (n) values (?)", {i});
        db.commit();
      } catch (const std::exception& e) {
        ADD_FAILURE() << i << ": " << e.what();
      }
    });
    EXPECT_TRUE(queued(holder, static_cast<std::size_t>(i) + 1)) << i;
  }
  holder.commit();
  for (auto& t : writers) t.join();
  std::vector<int> expected(kWriters);
  for (int i = 0; i < kWriters; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(holder.execute("select count(distinct n) from t").rows.at(0)[0].as_int(), kWriters);
  EXPECT_EQ(vesk::sqlite::writers_waiting(sqlite3_db_filename(holder.handle(), "main")), 0u);
}

// Runs write(i) for each i below n on a thread of its own, each queued
// behind a write of `first` that holds the writer until all have come (one
// after another, in order): they are then written together, in the order
// they came. Returns each one's error message ("" for a write that went).
std::vector<std::string> write_behind_one(SQLiteStore& store, IRBatch first, int n,
                                          const std::function<void(int)>& write) {
  std::atomic<bool> go{false}, first_in{false};
  std::thread holder([&] {
    store.persist_ir(first, [&](const IRBatch&, Connection&) {
      first_in = true;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  });
  while (!first_in) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> errors(static_cast<std::size_t>(n));
  std::vector<std::thread> writers;
  for (int i = 0; i < n; ++i) {
    writers.emplace_back([&, i] {
      try {
        write(i);
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(i)] = e.what();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // each has queued before the next comes
  }
  go = true;
  holder.join();
  for (auto& t : writers) t.join();
  return errors;
}

TEST_F(StoreTest, WritesThatWaitGoInTheOrderTheyCameAndAFailedOneUndoesOnlyItself) {
  // The first write holds the writer (its check waits) while eight more
  // come, one after another, each on a thread of its own; the fourth one's
  // check refuses it. The waiting writes are then written together, in the
  // order they came, and the refused one alone is missing: its caller gets
  // its error, every other caller its write.
  SQLiteStore store(db_path(), 5);
  constexpr int kWriters = 8;
  const std::vector<std::string> errors =
      write_behind_one(store, batch({rec("raw:first", RecordKind::RAW, {{"content", "first"}})}), kWriters, [&](int i) {
        auto b = batch({rec("raw:" + std::to_string(i), RecordKind::RAW, {{"content", "note " + std::to_string(i)}})});
        store.persist_ir(b, [i](const IRBatch&, Connection&) {
          if (i == 3) throw py::ValueError("refused");
        });
      });
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(errors[static_cast<std::size_t>(i)], i == 3 ? "refused" : "") << i;
  std::vector<std::string> order;
  store.with_connection([&](Connection& db) {
    for (const auto& row : db.execute("select id from ir_records order by rowid").rows) order.push_back(row[0].as_text());
  });
  EXPECT_EQ(order, (std::vector<std::string>{"raw:first", "raw:0", "raw:1", "raw:2", "raw:4", "raw:5", "raw:6",
                                             "raw:7"}));
}

// The number of rows of every table of the store, by table.
std::map<std::string, std::int64_t> rows_by_table(SQLiteStore& store) {
  std::map<std::string, std::int64_t> out;
  for (const auto& row : query(store, "select name from sqlite_master where type = 'table' and name not like 'sqlite_%'").rows) {
    const std::string name = row[0].as_text();
    out[name] = count(store, "select count(*) from \"" + name + "\"");
  }
  return out;
}

// A write of a person and a claim about them: records, graph nodes and
// episodes, label index and search rows.
IRBatch person_batch(int i) {
  const std::string n = std::to_string(i);
  return batch({entity("ent:p" + n, "Person Number" + n),
                claim("clm:" + n, "ent:p" + n, "likes", "tea number " + n, {}, {"raw:" + n}),
                rec("raw:" + n, RecordKind::RAW, {{"content", "Person Number" + n + " likes tea number " + n}})});
}

TEST_F(StoreTest, AWriteThatFailsAfterWritingItsRowsLeavesNoneOfThemInItsGroup) {
  // Writes wait behind a first one and are then written in one group; the
  // fourth fails in its joint write (its vectors, say), after every row of
  // its records and their graph was written, and in one case after ending
  // the whole transaction itself (as SQLite does on some errors). Its caller
  // gets its error and the others their writes, each receipt naming its
  // own records once: the store then holds, table by table, what a store
  // that took only the others holds.
  for (const bool ends_transaction : {false, true}) {
    SCOPED_TRACE(ends_transaction);
    const std::string path = db_path(ends_transaction ? "ends.db" : "one.db");
    SQLiteStore store(path, 5);
    constexpr int kWriters = 6;
    std::vector<std::vector<std::string>> receipts(kWriters);
    const std::vector<std::string> errors = write_behind_one(store, person_batch(100), kWriters, [&](int i) {
      auto b = person_batch(i);
      SQLiteStore::JointWrite joint;
      joint.write = [&, i](Connection& db, const IRBatch&) {
        if (i != 3) return;
        EXPECT_EQ(db.execute("select count(*) from ir_records where id = 'clm:3'").rows.at(0)[0].as_int(), 1);
        if (ends_transaction) db.rollback();
        throw py::ValueError("vectors refused");
      };
      receipts[static_cast<std::size_t>(i)] = store.persist_ir(b, {}, &joint).stored_ids;
    });
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_EQ(errors[static_cast<std::size_t>(i)], i == 3 ? "vectors refused" : "") << i;
      if (i == 3) continue;
      auto ids = receipts[static_cast<std::size_t>(i)];
      std::sort(ids.begin(), ids.end());
      const std::string n = std::to_string(i);
      EXPECT_EQ(ids, (std::vector<std::string>{"clm:" + n, "ent:p" + n, "raw:" + n})) << i;
    }
    const std::string reference_path = db_path(ends_transaction ? "ends_ref.db" : "one_ref.db");
    SQLiteStore reference(reference_path, 5);
    auto b = person_batch(100);
    reference.persist_ir(b);
    for (int i = 0; i < kWriters; ++i) {
      if (i == 3) continue;
      auto good = person_batch(i);
      reference.persist_ir(good);
    }
    EXPECT_EQ(rows_by_table(store), rows_by_table(reference));
    EXPECT_EQ(count(store, "select count(*) from ir_records where id like '%3'"), 0);
  }
}

TEST_F(StoreTest, AGroupWrittenAgainAfterAFailureWritesEachBatchAsItCame) {
  // Three writes wait and go as one group: the first names a new person, the
  // second the same person under its own entity (so its claim is remapped to
  // the first's entity), the third is refused. Written again one by one, the
  // first is now refused too (its check sees that another program wrote in
  // between): the second must then be written as it came, with its claim on
  // its own entity, not on the first's, which is not in the store; the same
  // for its relation's two ends.
  SQLiteStore store(db_path(), 5);
  std::atomic<int> first_checks{0};
  const std::vector<std::string> errors =
      write_behind_one(store, batch({rec("raw:first", RecordKind::RAW, {{"content", "first"}})}), 3, [&](int i) {
        const std::string n = std::to_string(i);
        IRBatch b = batch({entity("ent:ana" + n, "Ana Shared"), entity("ent:bo" + n, "Bo Shared"),
                           claim("clm:" + n, "ent:ana" + n, "likes", "tea " + n),
                           relation("rel:" + n, "ent:ana" + n, "knows", "ent:bo" + n)});
        store.persist_ir(b, [&, i](const IRBatch&, Connection&) {
          if (i == 2) throw py::ValueError("refused");
          if (i == 0 && ++first_checks > 1) throw py::ValueError("changed since");
        });
        if (i == 1) {
          // The caller's batch names what was stored.
          EXPECT_EQ(b.records[2].attrs["subject"].get<std::string>(), "ent:ana1");
          EXPECT_EQ(b.records[3].attrs["dst"].get<std::string>(), "ent:bo1");
        }
      });
  EXPECT_EQ(errors, (std::vector<std::string>{"changed since", "", "refused"}));
  EXPECT_EQ(first_checks.load(), 2);  // the group was written again
  EXPECT_EQ(count(store, "select count(*) from ir_records where id in ('ent:ana1', 'ent:bo1', 'clm:1', 'rel:1')"), 4);
  EXPECT_EQ(count(store, "select count(*) from ir_records where id like '%0' or id like '%2'"), 0);
  const auto loaded = store.load_ir(std::vector<std::string>{"clm:1", "rel:1"});
  ASSERT_EQ(loaded.records.size(), 2u);
  for (const MIRLRecord& r : loaded.records) {
    for (const char* key : {"subject", "src", "dst"}) {
      if (!r.attrs.contains(key)) continue;
      const std::string ref = r.attrs.at(key).get<std::string>();
      EXPECT_EQ(count(store, "select count(*) from ir_records where id = ?", {vesk::sqlite::SqlValue(ref)}), 1)
          << r.id << " " << key << " names " << ref;
    }
  }
}

// What a forked child finds: every entry of the store it inherited refused
// at once with one error, then a store of its own that writes. Returns what
// went wrong ("" when nothing did), for the parent to report.
std::string forked_child_check(SQLiteStore& inherited, std::unique_ptr<SQLiteStore>& spare, const std::string& path,
                               int id) {
  const std::string expected = "SQLiteStore was opened in process " + std::to_string(::getppid()) +
                               " and cannot be used in process " + std::to_string(::getpid()) +
                               ": open the store again in this process";
  const std::vector<std::pair<const char*, std::function<void()>>> entries = {
      {"persist_ir", [&] { auto b = person_batch(id); inherited.persist_ir(b); }},
      {"a read", [&] { inherited.load_ir(std::vector<std::string>{"clm:1"}); }},
      {"check_ready", [&] { inherited.check_ready(); }},
      {"the pool", [&] { inherited.pool()->checkout(); }},
      {"a connection", [&] { count(inherited, "select 1"); }},
  };
  for (const auto& [name, entry] : entries) {
    try {
      entry();
      return std::string(name) + ": no error";
    } catch (const py::RuntimeError& e) {
      if (e.what() != expected) return std::string(name) + ": " + e.what();
    } catch (const std::exception& e) {
      return std::string(name) + ": another error: " + e.what();
    }
  }
  inherited.close();  // lets go of the parent's store without waiting for its threads
  spare.reset();      // and destroys one without touching what the parent holds
  SQLiteStore own(path, 5);
  auto b = person_batch(id);
  own.persist_ir(b);
  if (count(own, "select count(*) from ir_records where id = ?", {vesk::sqlite::SqlValue("clm:" + std::to_string(id))}) != 1) {
    return "the child's own write is missing";
  }
  return "";
}

TEST_F(StoreTest, AForkedChildIsRefusedTheInheritedStoreAndWritesThroughItsOwn) {
  // Children forked at random moments while four threads write and one
  // reads: whatever the parent's threads held at the fork (the write queue,
  // the pool's lock, the writer's group, SQLite's locks), each child's use
  // of the inherited store is refused at once and a store it opens itself
  // writes. The parent keeps writing throughout.
  SQLiteStore store(db_path(), 5);
  auto first = person_batch(1);
  store.persist_ir(first);
  // A second store of the file, read by a thread of its own, that each child
  // destroys.
  auto spare = std::make_unique<SQLiteStore>(db_path(), 2);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        auto b = person_batch(10000 * (t + 1) + i);
        store.persist_ir(b);
        written.fetch_add(1);
        // A moment between writes, in which another process's write (a
        // child's) may take the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) count(store, "select count(*) from ir_records");
  });
  threads.emplace_back([&] {
    while (!stop.load()) spare->load_ir(std::vector<std::string>{"clm:1"});
  });
  std::mt19937 random(20261219);
  constexpr int kChildren = 12;
  for (int k = 0; k < kChildren; ++k) {
    SCOPED_TRACE(k);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int id = 500 + k;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      ::alarm(30);  // a child that hangs is ended, and the parent reports it
      std::string problem;
      try {
        problem = forked_child_check(store, spare, db_path(), id);
      } catch (const std::exception& e) {
        problem = std::string("failed: ") + e.what();
      }
      (void)!::write(fds[1], problem.data(), problem.size());
      ::_exit(problem.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string problem;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) problem.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(problem, "");
    EXPECT_EQ(count(store, "select count(*) from ir_records where id = ?", {vesk::sqlite::SqlValue("clm:" + std::to_string(id))}), 1);
  }
  const int before = written.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (written.load() <= before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_GT(written.load(), before);  // the parent still writes after the forks
  EXPECT_EQ(count(store, "select count(*) from ir_records where id like 'clm:%'"), 1 + kChildren + written.load());
}

// The size of a file, 0 when it is missing.
std::uintmax_t size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

TEST_F(StoreTest, TheWritersCommitsAreCheckpointedSoTheLogStaysBounded) {
  // 52 MB written back to back through persist_ir, by one writer and by
  // four at once (written in groups), with a reader always present: the log
  // is copied as it passes its threshold (4,000 pages, 16 MiB) and starts
  // over at the next write, so the file never holds much more than twice
  // the threshold and shrinks back to it. Nothing pauses for the store's
  // checkpoint thread.
  const std::string content(64 * 1024, 'x');
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const std::string path = db_path("log" + std::to_string(threads) + ".db");
    SQLiteStore store(path, 5);
    std::atomic<bool> stop{false};
    std::atomic<std::uintmax_t> largest{0};
    std::thread reader([&] {
      Connection db(path);
      while (!stop) {
        db.execute("begin");
        db.execute("select count(*) from ir_records");
        db.commit();
        const auto now = size_or_zero(path + "-wal");
        if (now > largest) largest = now;
      }
    });
    constexpr int kWrites = 800;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = t; i < kWrites; i += threads) {
          auto b = batch({rec("raw:" + std::to_string(i), RecordKind::RAW, {{"content", content + std::to_string(i)}})});
          store.persist_ir(b);
          const auto now = size_or_zero(path + "-wal");
          if (now > largest) largest = now;
        }
      });
    }
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_LT(largest.load(), 40u * 1024 * 1024) << largest.load();
    EXPECT_LE(size_or_zero(path + "-wal"), 20u * 1024 * 1024);
    EXPECT_EQ(count(store, "select count(*) from ir_records"), kWrites);
  }
}

TEST(ConnectionTest, TheLogOfPlainConnectionsIsBoundedByTheirWriters) {
  // Connections without a copier (as the vector index's): the writer that
  // takes the write queue once the log passed its threshold checkpoints
  // before its transaction, so the log starts over, with two writers back
  // to back and a reader that holds a read transaction now and then. A log
  // that grew past the threshold in one transaction shrinks back to it.
  const fs::path dir = temp_root();
  const std::string path = (dir / "plain.db").string();
  constexpr int kPages = 200;
  constexpr std::uintmax_t kFrame = 4096 + 24;
  {
    Connection setup(path);
    setup.execute("pragma journal_mode=WAL");
    setup.execute("create table t (n integer, body blob)");
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uintmax_t> largest{0};
  // Three readers, each in a read transaction of 2 ms then out for 1 ms:
  // one of them is always reading.
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      Connection db(path);
      while (!stop) {
        db.execute("begin");
        db.execute("select count(*) from t");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        db.commit();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      Connection db(path);
      db.execute("pragma synchronous=NORMAL");
      db.checkpoint_after_commits(kPages);
      const std::string body(40 * 1024, static_cast<char>('a' + w));
      for (int i = 0; i < 250; ++i) {
        db.begin_immediate();
        db.execute("insert into t (n, body) values (?, ?)", {i, body});
        db.commit();
        const auto now = size_or_zero(path + "-wal");
        if (now > largest) largest = now;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
  // Twice the threshold, one transaction's frames and one second's wait
  // for the reader at most.
  EXPECT_LT(largest.load(), (2 * kPages + 40) * kFrame) << largest.load();
  // One transaction of three times the threshold, then small writes.
  Connection db(path);
  db.checkpoint_after_commits(kPages);
  db.begin_immediate();
  const std::string big(3 * kPages * 4096, 'z');
  db.execute("insert into t (n, body) values (-1, ?)", {big});
  db.commit();
  EXPECT_GT(size_or_zero(path + "-wal"), 3u * kPages * 4096);
  for (int i = 0; i < 3; ++i) {
    db.execute("insert into t (n) values (?)", {i});
    db.commit();
  }
  EXPECT_LE(size_or_zero(path + "-wal"), kPages * 4096u + kFrame);
  EXPECT_EQ(db.execute("select count(*) from t").rows.at(0)[0].as_int(), 504);
  fs::remove_all(dir);
}

// A log copier as a store keeps one: a thread of its own that checkpoints
// on a connection of its own each time a commit asks.
class TestCopier {
 public:
  TestCopier(Connection& writer, const std::string& path, int pages) : db_(path) {
    db_.execute("pragma journal_mode=WAL");
    db_.checkpoint_after_commits(pages);
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        cv_.wait(lock, [this] { return due_ || stop_; });
        if (stop_) return;
        due_ = false;
        lock.unlock();
        db_.checkpoint();
        lock.lock();
      }
    });
    handle_ = writer.keep_log_copied([this] {
      std::lock_guard<std::mutex> lock(mu_);
      due_ = true;
      cv_.notify_all();
    });
  }
  ~TestCopier() {
    handle_.reset();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  Connection db_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false, stop_ = false;
  std::thread thread_;
  std::shared_ptr<void> handle_;
};

// The seconds from `since` to now.
double seconds_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(ConnectionTest, TheLogIsBoundedForTheFileWhenSeveralProgramsWriteIt) {
  // Three processes, each with its writer and its copier (as three programs
  // with a store each), write one file back to back with readers present:
  // whichever finds the log past its threshold copies it and starts it
  // over, so it stays near twice the threshold. (A bound kept by each
  // process for its own writes let the log grow with every write.) No write
  // waits a restart's whole wait: the readers, each a few milliseconds, come
  // and go on the log's reader slots one after the other, and a restart that
  // waited for one slot to its end while readers of the last frame kept
  // taking it held every program's writes two seconds.
  const fs::path dir = temp_root();
  const std::string path = (dir / "programs.db").string();
  constexpr int kPages = 200, kPrograms = 3, kWrites = 300;
  constexpr std::uintmax_t kFrame = 4096 + 24;
  {
    Connection setup(path);
    setup.execute("pragma journal_mode=WAL");
    setup.execute("create table t (n integer, body blob)");
  }
  std::vector<std::pair<pid_t, int>> children;  // (pid, the read end of its pipe)
  for (int p = 0; p < kPrograms; ++p) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      int failed = 0;
      double longest = 0;  // the longest write, in seconds
      try {
        Connection db(path);
        db.execute("pragma synchronous=NORMAL");
        db.checkpoint_after_commits(kPages);
        TestCopier copier(db, path, kPages);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
          Connection r(path);
          while (!stop) {
            r.execute("begin");
            r.execute("select count(*) from t");
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            r.commit();
          }
        });
        const std::string body(40 * 1024, static_cast<char>('a' + p));
        for (int i = 0; i < kWrites; ++i) {
          const auto from = std::chrono::steady_clock::now();
          try {
            db.begin_immediate();
            db.execute("insert into t (n, body) values (?, ?)", {i, body});
            db.commit();
          } catch (const std::exception&) {
            ++failed;
            db.rollback();
          }
          longest = std::max(longest, seconds_since(from));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the program's own work
        }
        stop = true;
        reader.join();
      } catch (const std::exception&) {
        failed = 100;
      }
      const std::string said = std::to_string(longest);
      (void)!::write(fds[1], said.data(), said.size());
      ::_exit(std::min(failed, 100));
    }
    ::close(fds[1]);
    children.emplace_back(child, fds[0]);
  }
  std::uintmax_t largest = 0;
  for (int done = 0; done < kPrograms;) {
    largest = std::max(largest, size_or_zero(path + "-wal"));
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      ++done;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  for (const auto& [child, fd] : children) {
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_FALSE(text.empty()) << child;
    if (!text.empty()) EXPECT_LT(std::stod(text), 1.5) << child;
  }
  // Every program's writes: 3,000 pages. Twice the threshold, and what the
  // other programs commit while one copies and waits for readers.
  EXPECT_LT(largest, 4u * kPages * kFrame) << largest;
  Connection db(path);
  EXPECT_EQ(db.execute("select count(*) from t").rows.at(0)[0].as_int(), kPrograms * kWrites);
  fs::remove_all(dir);
}

TEST(ConnectionTest, AReaderHeldOpenCostsTheWritesOneRestartWaitAndTheLogShrinksOnceItEnds) {
  // Another program holds a read transaction open while one writer goes on
  // (a backup, a shell left in a transaction): the log cannot start over
  // beneath it, so it grows. The first restart that waits for the reader and
  // fails is remembered, and the writes after it do not wait for it again;
  // once the reader ends, the log is copied and starts over within a second
  // or so, with and without a copier.
  for (const bool with_copier : {true, false}) {
    SCOPED_TRACE(with_copier);
    const fs::path dir = temp_root();
    const std::string path = (dir / "held.db").string();
    constexpr int kPages = 200;
    constexpr std::uintmax_t kFrame = 4096 + 24;
    Connection db(path);
    db.execute("pragma journal_mode=WAL");
    db.execute("pragma synchronous=NORMAL");
    db.execute("create table t (n integer, body blob)");
    db.checkpoint_after_commits(kPages);
    std::optional<TestCopier> copier;
    if (with_copier) copier.emplace(db, path, kPages);
    const std::string body(40 * 1024, 'h');
    int n = 0;
    auto write = [&] {
      const auto start = std::chrono::steady_clock::now();
      db.begin_immediate();
      db.execute("insert into t (n, body) values (?, ?)", {n++, body});
      db.commit();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (int i = 0; i < 30; ++i) write();
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "begin; select count(*) from t;", nullptr, nullptr, nullptr), SQLITE_OK);
    // 160 writes of ten pages each: eight times the threshold beneath the
    // reader.
    int slow = 0;
    for (int i = 0; i < 160; ++i) {
      if (write() > 0.15) ++slow;
    }
    EXPECT_LE(slow, 3);  // the two restarts that waited for the reader
    EXPECT_GT(size_or_zero(path + "-wal"), 6u * kPages * kFrame);
    ASSERT_EQ(sqlite3_exec(reader, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    const auto ended = std::chrono::steady_clock::now();
    double shrunk = -1;
    while (std::chrono::steady_clock::now() - ended < std::chrono::seconds(20)) {
      write();
      if (size_or_zero(path + "-wal") <= kPages * 4096u + 11 * kFrame) {
        shrunk = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(shrunk, 0.0) << size_or_zero(path + "-wal");
    EXPECT_LT(shrunk, 10.0);
    copier.reset();
    db.close();
    fs::remove_all(dir);
  }
}

// What a held reader cost `programs` programs writing one file (see the
// test below): the seconds during the hold in which some write stalled, how
// long after the held reader left the log started over (-1: not within the
// writes), and the log's length beneath the reader.
constexpr std::uintmax_t kHeldFrame = 4096 + 24;  // a frame of the log

// One round: `programs` programs, each writing rows of `row_kib` KiB (one
// key of its own over and over) with a log threshold of `pages` pages.
struct HeldReaderCase {
  int programs;
  int pages;
  int row_kib;
};

struct HeldReaderRound {
  double stalled = 0;
  double started_over = -1;
  std::uintmax_t beneath = 0;
};

HeldReaderRound held_reader_round(const std::string& path, const HeldReaderCase& c) {
  constexpr double kHoldFrom = 3, kHoldFor = 8, kWriteFor = 20;
  HeldReaderRound round;
  {
    Connection setup(path);
    setup.execute("pragma journal_mode=WAL");
    setup.execute("create table t (n integer primary key, body blob)");
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<pid_t, int>> children;  // (pid, the read end of its pipe)
  for (int p = 0; p < c.programs; ++p) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      break;
    }
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork";
      ::close(fds[0]);
      ::close(fds[1]);
      break;
    }
    if (child == 0) {
      ::close(fds[0]);
      std::string slow;  // "from to" of each write over a second, in seconds since the start
      int failed = 0;
      try {
        Connection db(path);
        db.execute("pragma synchronous=NORMAL");
        db.checkpoint_after_commits(c.pages);
        TestCopier copier(db, path, c.pages);
        const std::string body(static_cast<std::size_t>(c.row_kib) * 1024, static_cast<char>('a' + p));
        for (int i = 0; seconds_since(start) < kWriteFor; ++i) {
          const double from = seconds_since(start);
          try {
            db.begin_immediate();
            db.execute("insert or replace into t (n, body) values (?, ?)", {p, body});
            db.commit();
          } catch (const std::exception&) {
            ++failed;
            db.rollback();
          }
          const double to = seconds_since(start);
          if (to - from > 1.0) slow += std::to_string(from) + " " + std::to_string(to) + "\n";
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the program's own work
        }
      } catch (const std::exception&) {
        failed = 100;
      }
      (void)!::write(fds[1], slow.data(), slow.size());
      ::_exit(std::min(failed, 100));
    }
    ::close(fds[1]);
    children.emplace_back(child, fds[0]);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      Connection db(path);
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * r));  // the two overlap
      while (!stop) {
        db.execute("begin");
        db.execute("select count(*) from t");
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        db.commit();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kHoldFrom));
  sqlite3* held = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &held), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(held, "begin; select count(*) from t;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::this_thread::sleep_for(std::chrono::duration<double>(kHoldFor));
  round.beneath = size_or_zero(path + "-wal");
  EXPECT_EQ(sqlite3_exec(held, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(held);
  const double left = seconds_since(start);
  while (seconds_since(start) < kWriteFor) {
    if (size_or_zero(path + "-wal") <= static_cast<std::uintmax_t>(c.pages + 40) * kHeldFrame) {
      round.started_over = seconds_since(start) - left;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::pair<double, double>> stalls;
  for (const auto& [child, fd] : children) {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream lines(text);
    for (double from, to; lines >> from >> to;) stalls.emplace_back(from, to);
  }
  stop = true;
  for (auto& r : readers) r.join();
  std::sort(stalls.begin(), stalls.end());
  double reached = kHoldFrom;
  for (const auto& [from, to] : stalls) {
    const double end = std::min(to, kHoldFrom + kHoldFor);
    round.stalled += std::max(0.0, end - std::max(from, reached));
    reached = std::max(reached, end);
  }
  return round;
}

TEST(ConnectionTest, AHeldReaderCostsTheFileOneRestartWaitAndTheLogStartsOverWhileOtherReadersComeAndGo) {
  // Three and eight programs (processes with a writer and a copier each)
  // write one file while another holds a read transaction open for eight
  // seconds, and two overlapping short readers (40 ms each, as a server's
  // recalls) come and go throughout, before, during and after it. What one
  // program meets of the held reader serves them all: the writes stall
  // behind a restart that waits for it about once for the file, however
  // many programs write (a program that learnt it only from its own restarts,
  // or that waited through another's restart and judged the reader from
  // before that wait, made the programs pay them in turn); and once the held
  // reader leaves, the log starts over although the short readers never all
  // leave at once.
  const fs::path dir = temp_root();
  // Small rows, and rows of an eighth of the threshold (as a memory's write
  // is of the store's), so that a restart begins soon after the held reader
  // did, before every program wrote again, often while the reader's
  // snapshot is still the log's last frame. (The eight programs' log grows
  // to about 240 MB beneath the reader: a larger one makes the copy after it,
  // its sync above all, the measure on a machine whose disk is busy.)
  for (const HeldReaderCase c : {HeldReaderCase{3, 200, 8}, HeldReaderCase{8, 100, 48}}) {
    const std::string name = std::to_string(c.programs) + "-" + std::to_string(c.pages);
    SCOPED_TRACE(name);
    const HeldReaderRound round = held_reader_round((dir / ("held-" + name + ".db")).string(), c);
    // The held reader kept the log from starting over.
    EXPECT_GT(round.beneath, 4u * static_cast<std::uintmax_t>(c.pages) * kHeldFrame);
    // One restart's wait (two seconds) and the writes queued behind it, with
    // room for a loaded machine; a second wait (a program that waited
    // through the first and still judged the reader young) stalls them four
    // seconds or more, and a wait per program most of the hold.
    EXPECT_LT(round.stalled, 3.5);
    EXPECT_GE(round.started_over, 0.0);
    EXPECT_LT(round.started_over, 6.0);
  }
  fs::remove_all(dir);
}

// The turn windows in which this store's writers leave the lock free for
// programs on SQLite's own busy handler: 150 ms from each multiple of the
// period, on the wall clock (milliseconds since the epoch).
constexpr std::int64_t kTurnPeriodMs = 2030;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One step of another program: when it asked for the write lock and when
// it got it (wall clock, ms), or that it was refused.
struct OutsideStep {
  std::int64_t asked = 0;
  std::int64_t got = 0;
  bool refused = false;
};

// The turn windows that began while `step` waited and that it did not get
// the lock in: those whose start, plus `allowance` ms (the longest the lock
// may stay taken into the window or after it before it is left free), it
// still waited past.
int windows_missed(const OutsideStep& step, std::int64_t allowance) {
  int missed = 0;
  const std::int64_t first = (step.asked + kTurnPeriodMs - 1) / kTurnPeriodMs * kTurnPeriodMs;
  for (std::int64_t start = first; start + allowance < step.got; start += kTurnPeriodMs) ++missed;
  return missed;
}

// Each step got the lock in the first or second window it met, never after
// missing two in a row, and at most `most_missed` windows missed in all
// (a loaded machine's thread now and then sleeps past a free moment); and
// the thousand rows (n = -1) of each step that got it are in the file.
void expect_turns_kept(const std::string& path, const std::vector<OutsideStep>& steps, std::int64_t allowance,
                       int most_missed) {
  int missed = 0;
  int refused = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    EXPECT_FALSE(steps[k].refused);
    refused += steps[k].refused;
    if (steps[k].refused) continue;
    const int m = windows_missed(steps[k], allowance);
    EXPECT_LE(m, 1) << "waited " << steps[k].got - steps[k].asked << " ms";
    missed += m;
  }
  EXPECT_LE(missed, most_missed);
  Connection db(path);
  EXPECT_EQ(db.execute("select count(*) from t where n = -1").rows.at(0)[0].as_int(),
            1000 * (static_cast<std::int64_t>(steps.size()) - refused));
}

TEST(ConnectionTest, AProgramOnSQLitesOwnBusyHandlerGetsItsTurnBesideWritersBackToBack) {
  // A writer of ours writes back to back, transactions of a few
  // milliseconds one after the other without a pause, while another program
  // (a handle of its own, with SQLite's standard busy handler and a 10 s
  // time-out, which sleeps up to 100 ms between tries) writes a transaction
  // of a thousand rows now and then. Our writer leaves the lock free for it
  // once every two seconds, so it is never refused and gets the lock in the
  // first window it meets; tried as often as our writers try, it lost every
  // gap between their transactions, and without the windows it waits
  // through several periods in a row. (Two writers of ours hand the lock on
  // with a thread's wake-up between, a gap that the other program's tries
  // now and then meet by luck: the test of long writes below has two.)
  const fs::path dir = temp_root();
  const std::string path = (dir / "fair.db").string();
  {
    Connection setup(path);
    setup.execute("pragma journal_mode=WAL");
    setup.execute("create table t (n integer, body text)");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> ours{0};
  std::thread writer([&] {
    Connection db(path, {false, 30.0});
    db.execute("pragma synchronous=NORMAL");
    const std::string body(512, 'a');
    while (!stop) {
      db.begin_immediate();
      db.execute("insert into t (n, body) values (?, ?)", {0, body});
      std::this_thread::sleep_for(std::chrono::milliseconds(3));  // a write's own work, as a memory's
      db.commit();
      ours.fetch_add(1);
    }
  });
  while (ours.load() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 10000);
  constexpr int kSteps = 6;
  std::vector<OutsideStep> steps;
  for (int k = 0; k < kSteps; ++k) {
    OutsideStep step;
    step.asked = wall_ms();
    if (sqlite3_exec(other, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) {
      step.refused = true;
      steps.push_back(step);
      continue;
    }
    step.got = wall_ms();
    steps.push_back(step);
    ASSERT_EQ(sqlite3_exec(other,
                           "with recursive k(i) as (select 1 union all select i + 1 from k where i < 1000) "
                           "insert into t (n, body) select -1, 'outside' from k",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
    // Its own work between, longer than a window: each step waits for one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  sqlite3_close(other);
  const int before = ours.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  writer.join();
  // Within the window (150 ms) and a little more.
  expect_turns_kept(path, steps, 400, 1);
  EXPECT_GT(ours.load(), before);  // and ours went on writing meanwhile
  fs::remove_all(dir);
}

TEST(ConnectionTest, AProgramOnSQLitesOwnBusyHandlerGetsItsTurnBesideWritesThatCoverTheWindows) {
  // Two writers of ours run transactions of 0.3-0.9 s back to back, so that
  // most turn windows fall inside one of them and are gone before it ends.
  // Another program (a process of its own, SQLite's standard busy handler
  // and a 5 s time-out) writes a thousand rows now and then, 0.2 s apart.
  // The first write of ours after a window one of ours held the lock
  // through leaves the lock free for it as the window would have: it gets
  // the lock within the write that covered the window and the gap after it,
  // never misses two periods in a row and is never refused; with only the
  // windows kept, it misses three in four of them and waits through two or
  // more in a row.
  const fs::path dir = temp_root();
  const std::string path = (dir / "covered.db").string();
  {
    Connection setup(path);
    setup.execute("pragma journal_mode=WAL");
    setup.execute("create table t (n integer)");
  }
  constexpr int kSteps = 6;
  constexpr std::int64_t kLongestWriteMs = 900;
  struct Shared {
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    OutsideStep steps[kSteps];
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared();
  // Forked before any thread of ours starts.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    while (!shared->go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sqlite3* h = nullptr;
    sqlite3_open(path.c_str(), &h);
    sqlite3_busy_timeout(h, 5000);
    for (int k = 0; k < kSteps; ++k) {
      OutsideStep& step = shared->steps[k];
      step.asked = wall_ms();
      if (sqlite3_exec(h, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) {
        step.refused = true;
      } else {
        step.got = wall_ms();
        sqlite3_exec(h,
                     "with recursive k(i) as (select 1 union all select i + 1 from k where i < 1000) "
                     "insert into t (n) select -1 from k; commit",
                     nullptr, nullptr, nullptr);
      }
      ++shared->done;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    sqlite3_close(h);
    ::_exit(0);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> ours{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      Connection db(path, {false, 30.0});
      std::mt19937 rng(static_cast<unsigned>(17 + w));
      std::uniform_int_distribution<int> length(300, static_cast<int>(kLongestWriteMs));
      while (!stop) {
        db.begin_immediate();
        db.execute("insert into t (n) values (?)", {w});
        std::this_thread::sleep_for(std::chrono::milliseconds(length(rng)));  // a long write's own work
        db.commit();
        ours.fetch_add(1);
      }
    });
  }
  while (ours.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  shared->go = true;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shared->done.load(), kSteps);
  const std::vector<OutsideStep> steps(shared->steps, shared->steps + kSteps);
  ::munmap(mem, sizeof(Shared));
  // The write that covered the window, the gap after it, and room for a
  // loaded machine.
  expect_turns_kept(path, steps, kLongestWriteMs + 450, 2);
  EXPECT_GT(ours.load(), 2 * kSteps);  // ours went on writing meanwhile
  fs::remove_all(dir);
}

TEST(ConnectionTest, AProgramWhoseLongTurnEndsInATurnWindowDoesNotGetASecondOneInARow) {
  // Another program on SQLite's own handler holds the lock for about a
  // second, until just inside one of the windows in which our writers leave
  // the lock free, and asks for it again 2 ms after its commit. Our writer
  // that waited through its transaction takes the lock as it ends; our next
  // write, right after, goes on at once: that program had its turn just now,
  // and leaving it the window too would make our write wait through its
  // next transaction as well.
  const fs::path dir = temp_root();
  const std::string path = (dir / "turns.db").string();
  {
    Connection setup(path);
    setup.execute("pragma journal_mode=WAL");
    setup.execute("create table t (n integer)");
  }
  constexpr std::int64_t kPeriodMs = 2030;  // the turn windows' period, on the wall clock
  auto sleep_to_phase = [](std::int64_t phase) {
    const std::int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    std::this_thread::sleep_for(std::chrono::milliseconds(((phase - wall % kPeriodMs) % kPeriodMs + kPeriodMs) % kPeriodMs));
  };
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 10000);
  Connection ours(path, {false, 30.0});
  sleep_to_phase(900);
  ASSERT_EQ(sqlite3_exec(other, "begin immediate; insert into t values (-1)", nullptr, nullptr, nullptr), SQLITE_OK);
  double second = -1;
  std::thread writer([&] {
    ours.begin_immediate();  // waits through the other program's transaction
    ours.execute("insert into t values (1)");
    ours.commit();
    const auto asked = std::chrono::steady_clock::now();
    ours.begin_immediate();
    ours.execute("insert into t values (2)");
    ours.commit();
    second = seconds_since(asked);
  });
  sleep_to_phase(40);  // 40 ms into the next window
  ASSERT_EQ(sqlite3_exec(other, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const int again = sqlite3_exec(other, "begin immediate; insert into t values (-2)", nullptr, nullptr, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (again == SQLITE_OK) EXPECT_EQ(sqlite3_exec(other, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.join();
  sqlite3_close(other);
  EXPECT_EQ(again, SQLITE_OK);
  EXPECT_GE(second, 0.0);
  EXPECT_LT(second, 0.5);  // not the other program's whole second transaction
  EXPECT_EQ(ours.execute("select count(*) from t").rows.at(0)[0].as_int(), 4);
  fs::remove_all(dir);
}

TEST(ConnectionTest, AWriterGetsTheLockBetweenAnotherProgramsBackToBackTransactions) {
  // Another program (a handle of its own, outside this process's write
  // queue; in this process, or in a process of its own) writes in
  // transactions of 150 ms one after the other, with a few milliseconds of
  // its own work between: a writer of ours that comes in the middle of one
  // gets the lock when that one ends, not several transactions later, and
  // the other program's transactions all go on. A writer whose log is
  // bounded (a store's) looks at the log's write lock alone while it waits:
  // a look that took the lock and kept it, or saw it held when it is free,
  // would fail one side or the other.
  struct Case {
    const char* name;
    bool other_process;
    bool bounded_log;
  };
  for (const Case c : {Case{"in this process, plain writer", false, false},
                       Case{"in this process, bounded log", false, true},
                       Case{"another process, plain writer", true, false},
                       Case{"another process, bounded log", true, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = temp_root();
    const std::string path = (dir / "turn.db").string();
    {
      Connection setup(path);
      setup.execute("pragma journal_mode=WAL");
      setup.execute("create table t (n integer)");
    }
    constexpr int kOutside = 14;  // about 2.2 s of outside transactions
    // The other program: its transactions, and how many it committed.
    auto outside = [&](const std::function<void()>& holding) {
      sqlite3* h = nullptr;
      sqlite3_open(path.c_str(), &h);
      sqlite3_busy_timeout(h, 5000);
      int committed = 0;
      for (int i = 0; i < kOutside; ++i) {
        if (sqlite3_exec(h, "begin immediate; insert into t (n) values (-1);", nullptr, nullptr, nullptr) != SQLITE_OK) {
          continue;
        }
        if (i == 0) holding();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (sqlite3_exec(h, "commit", nullptr, nullptr, nullptr) == SQLITE_OK) ++committed;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      sqlite3_close(h);
      return committed;
    };
    std::atomic<bool> holding{false};
    std::atomic<int> committed{-1};
    std::thread other;
    pid_t child = -1;
    int pipe_fds[2] = {-1, -1};
    if (c.other_process) {
      ASSERT_EQ(::pipe(pipe_fds), 0);
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(pipe_fds[0]);
        const int n = outside([&] {
          const char b = 'h';
          (void)!::write(pipe_fds[1], &b, 1);
        });
        ::_exit(n);
      }
      ::close(pipe_fds[1]);
      char b = 0;
      ASSERT_EQ(::read(pipe_fds[0], &b, 1), 1);
      ::close(pipe_fds[0]);
    } else {
      other = std::thread([&] { committed = outside([&] { holding = true; }); });
      while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Connection db(path);
    if (c.bounded_log) {
      db.checkpoint_after_commits(4000);
      db.execute("insert into t (n) values (0)");  // a first commit to the log (waits for the lock)
      db.commit();
    }
    std::vector<double> waits;
    for (int i = 1; i <= 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      const auto start = std::chrono::steady_clock::now();
      db.begin_immediate();
      db.execute("insert into t (n) values (?)", {i});
      db.commit();
      waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (c.other_process) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      committed = WEXITSTATUS(status);
    } else {
      other.join();
    }
    EXPECT_EQ(committed.load(), kOutside);
    // Each one within the outside transaction it met (150 ms) and one more,
    // with room for a loaded machine: about 0.2 s each, where SQLite's own
    // growing sleeps waited through a dozen transactions in turn.
    double total = 0;
    for (const double w : waits) total += w;
    EXPECT_LT(total, 2.5) << total;
    EXPECT_EQ(db.execute("select count(*) from t where n > 0").rows.at(0)[0].as_int(), 5);
    fs::remove_all(dir);
  }
}

TEST(ConnectionTest, AWriterWithAFullPageCacheGetsTheLockInTheGapAfterAnotherProgramsCommit) {
  // Another program runs transactions of about 0.55 s back to back, 3 ms
  // apart. A writer of ours whose page cache is full (a store's cache of
  // tens of MiB, filled by reads after the other program's last commit)
  // comes while one runs: it gets the lock in the gap after it. SQLite's try
  // that follows another program's commit first drops the whole cache, which
  // takes longer than the gap for a cache this size: the writer lets it go
  // while the other program holds the lock, so that its try reaches the
  // lock in time, and what its next transaction reads is read all the same.
  const fs::path dir = temp_root();
  const std::string path = (dir / "gap.db").string();
  constexpr int kCachePages = 12000;
  {
    Connection setup(path);
    setup.execute("pragma journal_mode=WAL");
    setup.execute("create table t (n integer)");
    setup.execute("create table big (b blob)");
    setup.begin_immediate();
    for (int i = 0; i < kCachePages; ++i) setup.execute("insert into big (b) values (zeroblob(3900))");
    setup.commit();
    setup.execute("pragma wal_checkpoint(truncate)");
  }
  // What the other program (a process of its own) tells: how many of its
  // transactions began, and when each committed (the monotonic clock is the
  // machine's).
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<int> began{0};
    std::atomic<int> committed{0};
    std::atomic<std::int64_t> commits[256];
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* h = nullptr;
    sqlite3_open(path.c_str(), &h);
    sqlite3_busy_timeout(h, 10000);
    while (!shared->stop && shared->committed < 256) {
      if (sqlite3_exec(h, "begin immediate; insert into t (n) values (-1);", nullptr, nullptr, nullptr) != SQLITE_OK) {
        continue;
      }
      ++shared->began;
      std::this_thread::sleep_for(std::chrono::milliseconds(550));
      sqlite3_exec(h, "commit", nullptr, nullptr, nullptr);
      shared->commits[shared->committed.load()] = std::chrono::steady_clock::now().time_since_epoch().count();
      ++shared->committed;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    sqlite3_close(h);
    ::_exit(0);
  }
  Connection db(path);
  db.execute("pragma cache_size=-65536");
  db.checkpoint_after_commits(4000);
  db.execute("insert into t (n) values (0)");  // a first commit to the log (waits for the lock)
  db.commit();
  constexpr int kTries = 8;
  int lost = 0;
  for (int i = 1; i <= kTries; ++i) {
    // Just after another transaction began: the reads find the commit
    // before it, and fill the cache afresh.
    const int seen = shared->began.load();
    while (shared->began.load() == seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(db.execute("select count(*) from big where length(b) = 3900").rows.at(0)[0].as_int(), kCachePages);
    const std::int64_t start = std::chrono::steady_clock::now().time_since_epoch().count();
    db.begin_immediate();
    const std::int64_t got = std::chrono::steady_clock::now().time_since_epoch().count();
    db.execute("insert into t (n) values (?)", {i});
    db.commit();
    int passed = 0;
    for (int k = 0; k < shared->committed.load(); ++k) passed += shared->commits[k] > start && shared->commits[k] < got;
    if (passed > 1) ++lost;  // waited through the next transaction too
  }
  shared->stop = true;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::munmap(mem, sizeof(Shared));
  // A gap missed now and then on a loaded machine; dropping the cache in
  // the gap misses nearly every one.
  EXPECT_LE(lost, 2) << lost << " of " << kTries;
  EXPECT_EQ(db.execute("select count(*) from t where n > 0").rows.at(0)[0].as_int(), kTries);
  fs::remove_all(dir);
}

TEST(ConnectionTest, AWriterThatLeftTheLogWaitsForTheLockAsSQLiteRetriesSay) {
  // A writer whose log was bounded and written, and which then left WAL
  // mode, has no log index to look at while it waits: it waits for another
  // handle's write lock by SQLite's own retries and writes as soon as it is
  // free.
  const fs::path dir = temp_root();
  const std::string path = (dir / "left.db").string();
  Connection db(path);
  db.execute("pragma journal_mode=WAL");
  db.checkpoint_after_commits(4000);
  db.execute("create table t (n integer)");
  db.execute("insert into t (n) values (1)");
  db.commit();
  EXPECT_EQ(db.execute("pragma journal_mode=delete").rows.at(0)[0].as_text(), "delete");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // Its commit needs the file to itself (a rollback journal): it waits out
  // the shared lock the writer takes for a moment at each of its tries.
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other, "begin immediate; insert into t (n) values (2);", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "commit", nullptr, nullptr, nullptr);
  });
  const auto asked = std::chrono::steady_clock::now();
  db.begin_immediate();
  db.execute("insert into t (n) values (3)");
  db.commit();
  // The lock is let go of after 300 ms: a wait that looked at a log index
  // the connection no longer has would see the lock held to its time-out.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 3.0);
  release.join();
  sqlite3_close(other);
  EXPECT_EQ(db.execute("select count(*) from t").rows.at(0)[0].as_int(), 3);
  fs::remove_all(dir);
}

TEST_F(StoreTest, AQueuedWriteWaitsNoLongerThanItsBusyTimeOut) {
  // The queue takes its wait out of the connection's busy time-out as set
  // at the time (a caller may set 0 to try without waiting), and a write
  // that could not get its turn gets SQLite's "database is locked".
  Connection holder(db_path());
  holder.execute("pragma journal_mode=WAL");
  holder.execute("create table t (n integer)");
  holder.begin_immediate();
  struct Case {
    double timeout;   // seconds, the connection's busy wait
    bool try_only;    // busy_timeout set to 0 before the write
    double at_least;  // seconds the failed write took
    double below;
  };
  for (const Case& c : std::vector<Case>{{0.3, false, 0.25, 2.0}, {5.0, true, 0.0, 0.5}}) {
    double took = -1;
    std::string message;
    std::thread([&] {
      Connection db(db_path(), {false, c.timeout});
      if (c.try_only) db.execute("pragma busy_timeout=0");
      const auto start = std::chrono::steady_clock::now();
      try {
        db.execute("insert into t (n) values (1)");
      } catch (const py::SqliteOperationalError& e) {
        message = e.what();
      }
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_FALSE(db.holds_write_queue());
    }).join();
    EXPECT_EQ(message, "database is locked") << c.timeout;
    EXPECT_GE(took, c.at_least) << c.timeout;
    EXPECT_LT(took, c.below) << c.timeout;
  }
  holder.commit();
  // The queue is free again: a write goes at once.
  Connection later(db_path(), {false, 0.0});
  later.execute("insert into t (n) values (2)");
  later.commit();
  EXPECT_EQ(later.execute("select count(*) from t").rows.at(0)[0].as_int(), 1);
}

// ---------------------------------------------------------------------------
// Opening and private files

TEST_F(StoreTest, NewFileAndMissingParentsArePrivateUnderAnyUmask) {
  for (mode_t mask : {mode_t(022), mode_t(077)}) {
    const mode_t old = ::umask(mask);
    const fs::path outer = dir / ("outer" + std::to_string(mask));
    const fs::path file = outer / "inner" / "store.db";
    {
      SQLiteStore store(file.string());
      EXPECT_EQ(store.path(), file.string());
    }
    ::umask(old);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(outer / "inner"), 0700u);  // the file's parent: exactly 0700
    EXPECT_EQ(mode_of(outer), 0700u);            // a new ancestor too: it holds the data as much
    // The write-ahead log and its index take the database file's mode.
    for (const char* suffix : {"-wal", "-shm"}) {
      const fs::path side = file.string() + suffix;
      if (fs::exists(side)) EXPECT_EQ(mode_of(side), 0600u) << side;
    }
  }
}

TEST_F(StoreTest, ExistingFileBecomesPrivateExistingDirectoryKeepsItsMode) {
  const fs::path parent = dir / "shared";
  fs::create_directories(parent);
  ::chmod(parent.c_str(), 0755);
  const fs::path file = parent / "old.db";
  std::ofstream(file).close();
  ::chmod(file.c_str(), 0644);
  SQLiteStore store(file.string());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(parent), 0755u);
}

TEST_F(StoreTest, LeftoverSideFilesBecomePrivateOnOpen) {
  const fs::path file = dir / "busy.db";
  {
    SQLiteStore first(file.string());
  }
  // A reader that stays connected keeps the write-ahead log and its index.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "select count(*) from sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string wal = file.string() + "-wal", shm = file.string() + "-shm";
  ASSERT_TRUE(fs::exists(wal));
  ASSERT_TRUE(fs::exists(shm));
  // Side files readable by others (left by an older release, a copy, a
  // restore), and a journal name that is a link, which is not followed.
  for (const std::string& side : {wal, shm}) ::chmod(side.c_str(), 0644);
  const fs::path elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere).close();
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_symlink(elsewhere, file.string() + "-journal");
  SQLiteStore second(file.string());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(wal), 0600u);
  EXPECT_EQ(mode_of(shm), 0600u);
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  sqlite3_close(reader);
}

TEST_F(StoreTest, SymbolicLinkResolvesToItsTarget) {
  const fs::path target = dir / "target.db";
  std::ofstream(target).close();
  ::chmod(target.c_str(), 0644);
  const fs::path link = dir / "link.db";
  fs::create_symlink(target, link);
  SQLiteStore store(link.string());
  EXPECT_EQ(store.path(), fs::canonical(target).string());
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(StoreTest, DirectoryAndEmptyPathAreRefused) {
  const std::string cwd = fs::current_path().string();
  fs::current_path(dir);
  for (const std::string& path : {dir.string(), std::string()}) {
    try {
      SQLiteStore store(path);
      ADD_FAILURE() << "accepted '" << path << "'";
    } catch (const py::OSError& e) {
      EXPECT_STREQ(e.what(), "database path must name a regular file") << path;
    }
  }
  fs::current_path(cwd);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);  // nothing created
  // A path below a regular file fails as the operating system says.
  std::ofstream(dir / "plain").close();
  EXPECT_THROW(SQLiteStore((dir / "plain" / "x.db").string()), py::OSError);
}

TEST_F(StoreTest, DanglingLinkIsFollowedToItsTarget) {
  const fs::path link = dir / "dangling.db";
  fs::create_symlink(dir / "made" / "x.db", link);
  SQLiteStore store(link.string());
  EXPECT_EQ(store.path(), (dir / "made" / "x.db").string());
  EXPECT_EQ(mode_of(dir / "made" / "x.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "made"), 0700u);
}

TEST_F(StoreTest, RelativePathIsMadeAbsolute) {
  const std::string cwd = fs::current_path().string();
  fs::current_path(dir);
  auto store = std::make_unique<SQLiteStore>("rel.db");
  fs::current_path(cwd);
  EXPECT_EQ(store->path(), (fs::canonical(dir) / "rel.db").string());
  auto one = batch({rec("raw:a", RecordKind::RAW, {{"content", "x"}})});
  store->persist_ir(one);  // still the same file after the working directory changed
  EXPECT_TRUE(fs::exists(dir / "rel.db"));
  EXPECT_EQ(count(*store, "select count(*) from ir_records"), 1);
}

TEST_F(StoreTest, PoolSettingsFromArgumentAndEnvironment) {
  {
    ScopedEnv size("VESK_DB_POOL_SIZE", nullptr);
    ScopedEnv idle("VESK_DB_POOL_TIMEOUT", nullptr);
    SQLiteStore store(db_path());
    EXPECT_EQ(store.pool()->pool_size(), 5);
    EXPECT_EQ(store.pool()->idle_timeout(), 300);
    EXPECT_EQ(store.pool()->checkout_timeout(), 5);
  }
  {
    ScopedEnv size("VESK_DB_POOL_SIZE", " 7 ");
    ScopedEnv idle("VESK_DB_POOL_TIMEOUT", "60");
    SQLiteStore store(db_path());
    EXPECT_EQ(store.pool()->pool_size(), 7);
    EXPECT_EQ(store.pool()->idle_timeout(), 60);
  }
  {
    ScopedEnv size("VESK_DB_POOL_SIZE", "lots");  // ignored: the argument wins
    SQLiteStore store(db_path(), 2);
    EXPECT_EQ(store.pool()->pool_size(), 2);
  }
  for (const char* bad : {"", "2.5", "five"}) {
    ScopedEnv size("VESK_DB_POOL_SIZE", bad);
    const std::string path = db_path(std::string("bad") + std::to_string(std::strlen(bad)) + ".db");
    EXPECT_THROW(SQLiteStore store(path), py::ValueError) << bad;
    // The schema was set up before the setting was read.
    Connection db(path);
    EXPECT_EQ(db.execute("select count(*) from sqlite_master where name = 'ir_records'").rows[0][0].as_int(), 1);
  }
  {
    ScopedEnv idle("VESK_DB_POOL_TIMEOUT", "soon");
    EXPECT_THROW(SQLiteStore store(db_path(), 3), py::ValueError);
  }
}

TEST_F(StoreTest, ConnectionsAreConfigured) {
  SQLiteStore file_store(db_path());
  SQLiteStore memory(":memory:");
  for (SQLiteStore* store : {&file_store, &memory}) {
    Connection db = store->_connect();
    EXPECT_EQ(db.execute("pragma busy_timeout").rows[0][0].as_int(), 5000);
    EXPECT_EQ(db.execute("pragma foreign_keys").rows[0][0].as_int(), 1);
    EXPECT_FALSE(db.in_transaction());
  }
  EXPECT_EQ(file_store._connect().execute("pragma journal_mode").rows[0][0].as_text(), "wal");
  EXPECT_EQ(memory.path(), ":memory:");
}

TEST_F(StoreTest, InMemoryStoresAreSeparateAndSharedWithinOneStore) {
  auto a = std::make_unique<SQLiteStore>(":memory:");
  SQLiteStore b(":memory:");
  auto one = batch({rec("raw:a", RecordKind::RAW, {{"content", "x"}})});
  a->persist_ir(one);
  EXPECT_EQ(count(*a, "select count(*) from ir_records"), 1);
  EXPECT_EQ(count(b, "select count(*) from ir_records"), 0);
  // Two pooled connections at once see the same rows.
  auto l1 = a->pool()->checkout();
  auto l2 = a->pool()->checkout();
  EXPECT_EQ(SQLiteStore::connection_of(l2).execute("select count(*) from ir_records").rows[0][0].as_int(), 1);
  l1.release();
  l2.release();
  a->close();
  a.reset();
  SQLiteStore c(":memory:");
  EXPECT_EQ(count(c, "select count(*) from ir_records"), 0);
}

TEST_F(StoreTest, CloseTwiceAndUseAfterClose) {
  SQLiteStore store(db_path());
  store.check_ready();
  store.close();
  EXPECT_NO_THROW(store.close());
  try {
    store.check_ready();
    FAIL();
  } catch (const py::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ConnectionPool is closed");
  }
  auto empty = batch({});
  EXPECT_THROW(store.persist_ir(empty), py::RuntimeError);  // not retried
  EXPECT_NO_THROW(store.delete_ir({}));                     // touches nothing
  EXPECT_NO_THROW(store._connect());                        // still opens the file
}

// ---------------------------------------------------------------------------
// Schema

TEST_F(StoreTest, SetUpCreatesEveryTableAndIndex) {
  SQLiteStore store(db_path());
  std::set<std::string> tables, indexes;
  for (const auto& row : query(store, "select type, name from sqlite_master where name not like 'sqlite_%'").rows) {
    (row[0].as_text() == "table" ? tables : indexes).insert(row[1].as_text());
  }
  // The workspace log's tables, indexes and append-only triggers, checked and set aside.
  for (const char* name : {"workspace_run", "workspace_event", "idx_workspace_event_run", "idx_workspace_event_created",
                           "idx_workspace_event_ns_scope", "workspace_run_no_update", "workspace_run_no_delete",
                           "workspace_event_no_update", "workspace_event_no_delete", "workspace_run_no_replace",
                           "workspace_event_no_replace"}) {
    EXPECT_EQ(tables.erase(name) + indexes.erase(name), 1u) << name;
  }
  // The decision trail's append-only triggers, checked and set aside.
  for (const char* name : {"proposal_decision_no_update", "proposal_decision_no_delete", "proposal_decision_no_replace"}) {
    EXPECT_EQ(indexes.erase(name), 1u) << name;
  }
  // The tables of link ends that may dangle and of the last link checked,
  // and the triggers that fill the first and its index, checked and set aside.
  EXPECT_EQ(tables.erase("ir_link_suspects"), 1u);
  EXPECT_EQ(tables.erase("ir_link_checked"), 1u);
  for (const char* name : {"ir_link_watch_edge_update", "ir_link_watch_record_delete", "ir_link_watch_record_update",
                           "idx_ir_link_suspects_id"}) {
    EXPECT_EQ(indexes.erase(name), 1u) << name;
  }
  // The entity label index, its fill mark, indexes and triggers, checked and set aside.
  EXPECT_EQ(tables.erase("ir_entity_labels"), 1u);
  EXPECT_EQ(tables.erase("ir_entity_labels_fill"), 1u);
  for (const char* name : {"idx_ir_entity_labels_label", "idx_ir_entity_labels_id", "ir_entity_labels_insert",
                           "ir_entity_labels_delete", "ir_entity_labels_update"}) {
    EXPECT_EQ(indexes.erase(name), 1u) << name;
  }
  // The graph's kept counts, crossings and missing episodes and nodes:
  // twelve tables, three indexes and the thirty-six triggers that keep them,
  // checked and set aside.
  for (const char* name : {"knowledge_node_counts", "knowledge_edge_counts", "knowledge_episode_counts",
                           "knowledge_edge_predicate_counts", "knowledge_term_counts", "knowledge_source_counts",
                           "knowledge_count_pending", "knowledge_edge_crossings", "knowledge_crossing_dirty",
                           "knowledge_crossing_dirty_edges", "knowledge_missing_episodes", "knowledge_missing_nodes"}) {
    EXPECT_EQ(tables.erase(name), 1u) << name;
  }
  for (const char* name :
       {"knowledge_nodes_count_note", "knowledge_nodes_count_insert", "knowledge_nodes_count_delete",
        "knowledge_nodes_count_rekey_note", "knowledge_nodes_count_rekey", "knowledge_nodes_count_update",
        "knowledge_edges_count_note", "knowledge_edges_count_insert", "knowledge_edges_count_delete",
        "knowledge_edges_count_rekey_note", "knowledge_edges_count_rekey", "knowledge_edges_count_update",
        "knowledge_node_episodes_count_note", "knowledge_node_episodes_count_insert",
        "knowledge_node_episodes_count_delete", "knowledge_node_episodes_count_rekey_note",
        "knowledge_node_episodes_count_update", "knowledge_node_terms_count_note", "knowledge_node_terms_count_insert",
        "knowledge_node_terms_count_delete", "knowledge_node_terms_count_rekey_note",
        "knowledge_node_terms_count_update", "knowledge_episodes_count_note", "knowledge_episodes_count_insert",
        "knowledge_episodes_count_delete", "knowledge_episodes_count_rekey_note", "knowledge_episodes_count_rekey",
        "knowledge_episodes_count_update", "knowledge_edges_crossing_update", "knowledge_nodes_crossing_update",
        "knowledge_edge_episodes_count_insert",
        "knowledge_edge_episodes_count_update", "idx_knowledge_edge_crossings_src",
        "idx_knowledge_edge_crossings_dst", "idx_knowledge_edge_crossings_far"}) {
    EXPECT_EQ(indexes.erase(name), 1u) << name;
  }
  // The record store's kept counts: eight tables, an index and the twenty-one
  // triggers that keep them, checked and set aside.
  for (const char* name : {"ir_record_counts", "ir_record_day_counts", "ir_vector_counts", "ir_edge_type_counts",
                           "ir_edge_end_counts", "ir_edge_end_total", "ir_count_pending", "ir_count_meta"}) {
    EXPECT_EQ(tables.erase(name), 1u) << name;
  }
  for (const char* table : {"ir_records", "vector_index", "ir_edges"}) {
    for (const char* what : {"note", "insert", "overwritten", "delete", "rekey_note", "rekey", "update"}) {
      const std::string name = std::string(table) + "_count_" + what;
      EXPECT_EQ(indexes.erase(name), 1u) << name;
    }
  }
  EXPECT_EQ(indexes.erase("idx_ir_edge_end_counts_n"), 1u);
  // The graph search's index: its table of shown texts and the trigram index
  // (with the three tables of its own), seven indexes (one of the entries
  // in listing order, one of texts an earlier fold left, which tells they
  // were folded again, two of the texts' last characters) and the nine
  // triggers that keep them, checked and set aside.
  for (const char* name : {"knowledge_search_text", "knowledge_search_fts", "knowledge_search_fts_config",
                           "knowledge_search_fts_data", "knowledge_search_fts_idx"}) {
    EXPECT_EQ(tables.erase(name), 1u) << name;
  }
  for (const char* name :
       {"idx_knowledge_search_text_reads", "idx_knowledge_search_text_unfolded", "idx_knowledge_search_text_ns",
        "idx_knowledge_search_text_listing", "idx_knowledge_search_text_dotted_i", "idx_knowledge_search_text_end1",
        "idx_knowledge_search_text_end2", "knowledge_nodes_search_insert", "knowledge_nodes_search_update", "knowledge_nodes_search_delete",
        "knowledge_episodes_search_insert", "knowledge_episodes_search_update", "knowledge_episodes_search_delete",
        "knowledge_search_text_fts_insert", "knowledge_search_text_fts_update", "knowledge_search_text_fts_delete"}) {
    EXPECT_EQ(indexes.erase(name), 1u) << name;
  }
  // The copies of the largest nodes' links: four tables, six indexes and
  // the fifteen triggers that keep them, checked and set aside.
  for (const char* name : {"knowledge_hubs", "knowledge_hub_links", "knowledge_hub_kinds", "knowledge_hub_replaced"}) {
    EXPECT_EQ(tables.erase(name), 1u) << name;
  }
  for (const char* name :
       {"idx_knowledge_hub_links_source", "idx_knowledge_hub_links_page",
        "idx_knowledge_hub_links_pending", "idx_knowledge_hub_links_agents", "idx_knowledge_hub_links_sources",
        "idx_knowledge_hub_links_evidence", "knowledge_hub_links_kinds_insert",
        "knowledge_hub_links_kinds_delete", "knowledge_edges_hub_insert", "knowledge_edges_hub_delete",
        "knowledge_edges_hub_update", "knowledge_node_episodes_hub_insert", "knowledge_node_episodes_hub_delete",
        "knowledge_node_episodes_hub_update", "knowledge_episodes_hub_insert", "knowledge_episodes_hub_delete",
        "knowledge_episodes_hub_update", "knowledge_edges_hub_replace", "knowledge_edges_hub_move",
        "knowledge_episodes_hub_replace", "knowledge_episodes_hub_move"}) {
    EXPECT_EQ(indexes.erase(name), 1u) << name;
  }
  // The tally of every node's links that names them: two tables and the
  // eight triggers that keep it and name by it, checked and set aside.
  for (const char* name : {"knowledge_hub_tally", "knowledge_hub_tally_fill"}) {
    EXPECT_EQ(tables.erase(name), 1u) << name;
  }
  for (const char* name :
       {"knowledge_hub_tally_name_insert", "knowledge_hub_tally_name_update", "knowledge_edges_tally_insert",
        "knowledge_edges_tally_delete", "knowledge_edges_tally_update", "knowledge_node_episodes_tally_insert",
        "knowledge_node_episodes_tally_delete", "knowledge_node_episodes_tally_update"}) {
    EXPECT_EQ(indexes.erase(name), 1u) << name;
  }
  // The reasoning ledger's seven tables, twelve indexes and 29 triggers, counted and set aside.
  std::size_t reasoning = 0;
  for (auto* names : {&tables, &indexes}) {
    for (auto it = names->begin(); it != names->end();) {
      if (it->rfind("reasoning_", 0) == 0 || it->rfind("idx_reasoning_", 0) == 0) {
        it = names->erase(it);
        ++reasoning;
      } else {
        ++it;
      }
    }
  }
  EXPECT_EQ(reasoning, 7u + 12u + 29u);
  const std::set<std::string> want_tables = {
      "raw_docs", "raw_spans", "document_status", "ir_records", "ir_edges", "symbol_table", "pack_store",
      "prov_log", "vector_index", "machine_artifacts", "surface_artifacts", "benchmark_runs", "benchmark_cases",
      "projection_index", "retrieval_event", "improvement_proposal", "proposal_decision", "retrieval_flag_state",
      "ir_link_producers", "knowledge_nodes", "knowledge_edges", "knowledge_episodes", "knowledge_node_episodes",
      "knowledge_edge_episodes", "knowledge_node_terms", "knowledge_graph_meta", "identity_merges",
      "identity_merge_evidence"};
  const std::set<std::string> want_indexes = {
      "idx_ir_records_kind", "idx_ir_records_ns_scope", "idx_document_status_source", "idx_document_status_hash",
      "idx_ir_edges_src", "idx_ir_edges_dst", "idx_ir_edges_unique", "idx_machine_artifacts_source",
      "idx_surface_artifacts_payload", "idx_surface_artifacts_source", "idx_benchmark_cases_family",
      "idx_projection_record_kind", "idx_retrieval_event_run", "idx_retrieval_event_ts", "idx_retrieval_event_stale",
      "idx_improvement_proposal_kind", "idx_improvement_proposal_violation", "idx_improvement_proposal_created",
      "idx_proposal_decision_proposal", "idx_proposal_decision_ts", "idx_ir_link_producers_producer",
      "idx_knowledge_nodes_kind", "idx_knowledge_nodes_ns_scope", "idx_knowledge_nodes_agent",
      "idx_knowledge_nodes_updated", "idx_knowledge_edges_src", "idx_knowledge_edges_dst",
      "idx_knowledge_edges_predicate", "idx_knowledge_edges_ns_scope", "idx_knowledge_edges_source",
      "idx_knowledge_episodes_source_ref", "idx_knowledge_episodes_agent", "idx_knowledge_node_episodes_episode",
      "idx_knowledge_edge_episodes_episode", "idx_knowledge_node_terms_token", "idx_knowledge_node_terms_normalized",
      "idx_knowledge_node_terms_node", "idx_knowledge_node_terms_source", "idx_identity_merges_alias",
      "idx_identity_merges_canonical", "idx_knowledge_node_episodes_source", "idx_prov_log_entity",
      "idx_knowledge_nodes_kind_status", "idx_knowledge_edges_predicate_status",
      "idx_knowledge_nodes_ns_kind_created", "idx_knowledge_episodes_ns_status_recorded", "idx_knowledge_episodes_inactive",
      "idx_knowledge_node_episodes_episode_node"};
  EXPECT_EQ(tables, want_tables);
  EXPECT_EQ(indexes, want_indexes);
  // The vector table has no render-version column until the vector index prepares it.
  std::set<std::string> vector_columns;
  for (const auto& row : query(store, "pragma table_info(vector_index)").rows) vector_columns.insert(row["name"].as_text());
  EXPECT_EQ(vector_columns.count("render_version"), 0u);
  EXPECT_EQ(vector_columns.size(), 9u);
  // A link exists at most once.
  EXPECT_THROW(query(store, "insert into ir_edges (src_id, edge_type, dst_id) values ('a', 't', 'b'), ('a', 't', 'b')"),
               py::SqliteIntegrityError);
}

TEST_F(StoreTest, SetUpRemovesDanglingLinksOnly) {
  {
    SQLiteStore store(db_path());
    auto stored = batch({rec("clm:kept", RecordKind::CLM, {{"subject", "ent:x"}, {"predicate", "p"}, {"object", "v"}}),
                         rec("evt:kept", RecordKind::EVT)});
    store.persist_ir(stored);
    query(store, "delete from ir_edges");
    const std::vector<std::tuple<const char*, const char*, const char*>> rows = {
        {"clm:gone", "about", "ent:x"},     // claim source without a record: removed
        {"ent:x", "rel", "rel:gone"},       // relation destination without a record: removed
        {"ent:x", "evidence", "span:y"},    // neither end has a record prefix: kept
        {"clmx", "t", "rawy"},              // prefix letters without the colon: kept
        {"clm:kept", "t", "sta:gone"},      // stored source, dangling state destination: removed
        {"CLM:GONE", "t", "ent:x"},         // upper-case prefix matches too: removed
        {"clm:kept", "t", "evt:kept"},      // two stored records: kept
    };
    store.with_connection([&](Connection& db) {
      for (const auto& [s, t, d] : rows) db.execute("insert into ir_edges (src_id, edge_type, dst_id) values (?, ?, ?)", {s, t, d});
      db.commit();
    });
  }
  SQLiteStore reopened(db_path());
  EXPECT_EQ(edges(reopened), (EdgeSet{{"ent:x", "evidence", "span:y"}, {"clmx", "t", "rawy"}, {"clm:kept", "t", "evt:kept"}}));
  // Setting up again over consistent rows changes nothing.
  const auto before = query(reopened, "select * from ir_edges order by id").rows.size();
  SQLiteStore again(db_path());
  EXPECT_EQ(query(again, "select * from ir_edges order by id").rows.size(), before);
}

// Rows of ir_edges as they stand, each with its row number.
std::set<std::tuple<std::int64_t, std::string, std::string, std::string>> edge_rows(Connection& db) {
  std::set<std::tuple<std::int64_t, std::string, std::string, std::string>> out;
  db.each("select id, quote(src_id), edge_type, quote(dst_id) from ir_edges", {}, [&](vesk::sqlite::Row& row) {
    out.emplace(row[0].as_int(), row[1].as_text(), row[2].as_text(), row[3].as_text());
  });
  return out;
}

void insert_record_row(Connection& db, const std::string& id) {
  db.execute("insert or ignore into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
             "values (?, 'CLM', 'n', 's', 'active', 1.0, 't', 't', '{}')",
             {id});
}

// The clean-up of set-up written out in full (every link scanned), as
// another program would run it: what set-up must leave behind.
void full_cleanup(Connection& db) {
  for (const char* end : {"src_id", "dst_id"}) {
    const std::string e(end);
    db.execute("delete from ir_edges where (" + e + " like 'clm:%' or " + e + " like 'rel:%' or " + e +
               " like 'sym:%' or " + e + " like 'raw:%' or " + e + " like 'sta:%' or " + e + " like 'evt:%') and " +
               e + " not in (select id from ir_records)");
  }
  db.commit();
}

TEST_F(StoreTest, SetUpRemovesWhatTheFullCleanUpRemovesOnSkewedLinks) {
  // Ids crowd around the ranges the check walks: every spelling of a prefix,
  // the prefix alone, its letters with the next character after them, ids
  // that sort right before or after a stored one, and blob ends.
  const std::vector<std::string> heads = {"clm:", "CLM:", "cLm:", "clM:", "rel:", "REL:", "sym:", "raw:", "sta:",
                                          "evt:", "eVt:", "ent:", "span:", "clm;", "clm", "clm9", "cl:", ""};
  const std::vector<std::string> tails = {"", "a", "a ", "ab", "b", "a:", "\xc3\xa9", "\x7f", std::string(1, '\0') + "z"};
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL;
    auto below = [&](std::uint64_t n) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return static_cast<std::size_t>(state % n);
    };
    auto some_id = [&] { return heads[below(heads.size())] + tails[below(tails.size())]; };
    const std::string path = db_path("skew" + std::to_string(seed) + ".db");
    SQLiteStore(path).close();
    // Another program writes links and records behind the store's back; on
    // odd seeds it stores every end it links, so the check finds nothing to
    // remove, and then deletes one record (or none).
    std::set<std::tuple<std::int64_t, std::string, std::string, std::string>> expected;
    {
      Connection db(path);
      std::vector<std::string> ends;
      for (int i = 0; i < 120; ++i) {
        const std::string src = some_id(), dst = some_id();
        // Blob ends (on even seeds only: any blob sends set-up to the full clean-up).
        const bool src_blob = seed % 2 == 0 && below(12) == 0, dst_blob = seed % 2 == 0 && below(12) == 0;
        db.execute("insert or ignore into ir_edges (src_id, edge_type, dst_id) values (case when ?4 then cast(?1 as "
                   "blob) else ?1 end, ?2, case when ?5 then cast(?3 as blob) else ?3 end)",
                   {src, "t" + std::to_string(below(3)), dst, src_blob, dst_blob});
        ends.push_back(src);
        ends.push_back(dst);
      }
      for (const std::string& id : ends) {
        if (seed % 2 == 1 || below(2) == 0) insert_record_row(db, id);
      }
      if (seed % 4 == 3) db.execute("delete from ir_records where id = ?", {ends[below(ends.size())]});
      if (seed % 4 == 1 && seed > 1) {
        // The one dangling end is spelled with a capital: no lower-case
        // range of the check meets it.
        const std::size_t from = below(ends.size());
        for (std::size_t k = 0; k < ends.size(); ++k) {
          const std::string& id = ends[(from + k) % ends.size()];
          if (id.size() > 3 && id[3] == ':' && std::any_of(id.begin(), id.begin() + 3, ::isupper)) {
            db.execute("delete from ir_records where id = ?", {id});
            break;
          }
        }
      }
      db.commit();
      db.execute("pragma wal_checkpoint(truncate)");
    }
    fs::copy_file(path, db_path("expected.db"), fs::copy_options::overwrite_existing);
    {
      Connection plain(db_path("expected.db"));
      full_cleanup(plain);
      expected = edge_rows(plain);
    }
    SQLiteStore store(path);
    store.with_connection([&](Connection& db) { EXPECT_EQ(edge_rows(db), expected); });
  }
}

TEST_F(StoreTest, SetUpRemovesLinksOfRecordsDeletedBehindTheStoresBack) {
  const std::string path = db_path();
  SQLiteStore first(path);
  IRBatch written = batch({claim("clm:a", "ent:x", "p", "ent:y", {"prov:1"}, {"span:1"}),
                           claim("clm:b", "ent:x", "p", "clm:a", {"prov:1"}, {"span:2"}),
                           rec("evt:e", RecordKind::EVT, Value::object(), {"prov:1"})});
  first.persist_ir(written);
  const EdgeSet all = edges(first);
  // A set-up over consistent rows keeps every link.
  { SQLiteStore again(path); }
  EXPECT_EQ(edges(first), all);
  // Another program deletes records while the first store stays open; the
  // next store to open the file removes their links, at either end.
  for (const char* gone : {"clm:a", "evt:e"}) {
    SCOPED_TRACE(gone);
    {
      Connection other(path);
      other.execute("delete from ir_records where id = ?", {gone});
      other.commit();
    }
    SQLiteStore next(path);
    for (const auto& [src, type, dst] : edges(next)) {
      EXPECT_NE(src, gone);
      EXPECT_NE(dst, gone);
    }
  }
  EXPECT_EQ(edges(first),
            (EdgeSet{{"ent:x", "p", "ent:y"}, {"clm:b", "prov", "prov:1"}, {"clm:b", "evidence", "span:2"}}));
}

// A store file of records and links, as the store leaves it, closed.
void write_linked_store(const std::string& path) {
  SQLiteStore store(path);
  IRBatch written = batch({claim("clm:a", "ent:x", "p", "ent:y", {"prov:1"}, {"raw:r"}),
                           claim("clm:b", "ent:x", "p", "clm:a", {"prov:1"}, {"span:2"}),
                           rec("evt:e", RecordKind::EVT, Value::object(), {"prov:1"}),
                           rec("raw:r", RecordKind::RAW, {{"content", "text"}})});
  store.persist_ir(written);
}

// Another program's changes, through plain SQLite, committed and written
// into the main file; then the links that the full clean-up leaves on a
// copy of the file.
std::set<std::tuple<std::int64_t, std::string, std::string, std::string>> change_behind_the_store(
    const std::string& path, const std::string& copy, const std::function<void(Connection&)>& change) {
  {
    Connection other(path);
    change(other);
    other.commit();
    other.execute("pragma wal_checkpoint(truncate)");
  }
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  Connection plain(copy);
  full_cleanup(plain);
  return edge_rows(plain);
}

TEST_F(StoreTest, SetUpRemovesLinksLeftDanglingByAnyWriterOfTheFile) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> change;
    bool dangles;
  };
  const auto link = [](Connection& db, const char* sql, const Params& params) { db.execute(sql, params); };
  const std::vector<Case> cases = {
      {"a record deleted", [](Connection& db) { db.execute("delete from ir_records where id = 'clm:a'"); }, true},
      {"every record deleted", [](Connection& db) { db.execute("delete from ir_records"); }, true},
      {"a record renamed", [](Connection& db) { db.execute("update ir_records set id = 'clm:z' where id = 'raw:r'"); },
       true},
      {"a record renamed over another (or replace)",
       [](Connection& db) { db.execute("update or replace ir_records set id = 'clm:a' where id = 'evt:e'"); }, true},
      {"links to a missing id, twice, under or fail",
       [&](Connection& db) {
         link(db, "insert or fail into ir_edges (src_id, edge_type, dst_id) values ('ent:x', 't', 'CLM:none')", {});
         link(db, "insert or fail into ir_edges (src_id, edge_type, dst_id) values ('ent:y', 't', 'CLM:none')", {});
       },
       true},
      {"a link from a missing id with case-sensitive LIKE on",
       [&](Connection& db) {
         db.execute("pragma case_sensitive_like = on");
         link(db, "insert into ir_edges (src_id, edge_type, dst_id) values ('Sta:none', 't', 'ent:x')", {});
       },
       true},
      {"a link end changed to a missing id (or rollback)",
       [](Connection& db) { db.execute("update or rollback ir_edges set dst_id = 'rel:none' where dst_id = 'ent:y'"); },
       true},
      {"a link end moved to a blob",
       [](Connection& db) { db.execute("update ir_edges set src_id = cast(src_id as blob) where src_id = 'clm:a'"); },
       true},
      {"a link upserted onto a missing id",
       [](Connection& db) {
         db.execute("insert into ir_edges (src_id, edge_type, dst_id) values ('ent:x', 'p', 'ent:y') on conflict "
                    "(src_id, edge_type, dst_id) do update set dst_id = 'evt:none'");
       },
       true},
      {"a record deleted and stored again",
       [](Connection& db) {
         db.execute("delete from ir_records where id = 'clm:a'");
         insert_record_row(db, "clm:a");
       },
       false},
      {"a link to an id stored afterwards",
       [&](Connection& db) {
         link(db, "insert into ir_edges (src_id, edge_type, dst_id) values ('ent:x', 't', 'rel:later')", {});
         insert_record_row(db, "rel:later");
       },
       false},
      {"a link replaced by itself",
       [&](Connection& db) {
         link(db, "insert or replace into ir_edges (src_id, edge_type, dst_id) values ('clm:a', 'prov', 'prov:1')", {});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = db_path(std::string("any-writer-") + std::to_string(&c - cases.data()) + ".db");
    write_linked_store(path);
    std::set<std::tuple<std::int64_t, std::string, std::string, std::string>> before;
    {
      Connection db(path);
      before = edge_rows(db);
    }
    const auto expected = change_behind_the_store(path, db_path("expected.db"), c.change);
    SQLiteStore store(path);
    store.with_connection([&](Connection& db) {
      EXPECT_EQ(edge_rows(db), expected);
      EXPECT_EQ(db.execute("select count(*) from ir_link_suspects").rows.at(0)[0].as_int(), 0);
    });
    if (!c.dangles) {
      // Nothing dangles: every link the other program left is kept.
      store.with_connection([&](Connection& db) { EXPECT_GE(edge_rows(db).size(), before.size()); });
    }
  }
}

TEST_F(StoreTest, AnOlderOrAlteredFileGetsEveryLinkCheckedOnce) {
  // Files whose triggers are missing or not this store's, so the changes
  // below leave no suspect; the first set-up checks every link, and sets
  // the triggers that catch the next change.
  struct Case {
    const char* name;
    std::vector<const char*> alter;
  };
  const std::vector<Case> cases = {
      {"made before the triggers",
       {"drop trigger ir_link_watch_edge_update", "drop trigger ir_link_watch_record_delete",
        "drop trigger ir_link_watch_record_update", "drop table ir_link_suspects", "drop table ir_link_checked"}},
      {"the mark of the last link checked deleted", {"drop trigger ir_link_watch_record_delete",
                                                     "delete from ir_link_checked"}},
      {"the record trigger dropped", {"drop trigger ir_link_watch_record_delete"}},
      {"the record trigger replaced by one that does nothing",
       {"drop trigger ir_link_watch_record_delete",
        "create trigger ir_link_watch_record_delete after delete on ir_records begin select 1; end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = db_path(std::string("older-") + std::to_string(&c - cases.data()) + ".db");
    write_linked_store(path);
    const auto expected = change_behind_the_store(path, db_path("expected.db"), [&](Connection& db) {
      for (const char* sql : c.alter) db.execute(sql);
      db.execute("delete from ir_records where id = 'clm:a'");
    });
    {
      SQLiteStore store(path);
      store.with_connection([&](Connection& db) { EXPECT_EQ(edge_rows(db), expected); });
      EXPECT_EQ(edges(store).count({"clm:a", "prov", "prov:1"}), 0u);
      EXPECT_EQ(edges(store).count({"clm:b", "prov", "prov:1"}), 1u);
    }
    // The triggers stand again: the next deletion behind the store's back
    // leaves a suspect, and the next set-up removes its links.
    const auto next = change_behind_the_store(path, db_path("expected.db"), [](Connection& db) {
      db.execute("delete from ir_records where id = 'clm:b'");
      EXPECT_EQ(db.execute("select id from ir_link_suspects").rows.size(), 1u);
    });
    SQLiteStore store(path);
    store.with_connection([&](Connection& db) { EXPECT_EQ(edge_rows(db), next); });
    EXPECT_EQ(edges(store).count({"clm:b", "prov", "prov:1"}), 0u);
  }
}

TEST_F(StoreTest, AFileWithoutThePlainSuspectsIndexGetsItOnOpen) {
  // Made before the index, or given another one of its name (a unique index
  // would make another program's write fail on it): the next opening sets
  // the plain index, and the watch keeps working.
  const std::vector<std::pair<const char*, std::vector<const char*>>> cases = {
      {"made before the index", {"drop index idx_ir_link_suspects_id"}},
      {"a unique index of its name",
       {"drop index idx_ir_link_suspects_id", "create unique index idx_ir_link_suspects_id on ir_link_suspects (id)"}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].first);
    const std::string path = db_path("index-" + std::to_string(k) + ".db");
    write_linked_store(path);
    change_behind_the_store(path, db_path("expected.db"), [&](Connection& db) {
      for (const char* sql : cases[k].second) db.execute(sql);
    });
    { SQLiteStore store(path); }
    const auto next = change_behind_the_store(path, db_path("expected.db"), [](Connection& db) {
      db.execute("delete from ir_records where id = 'clm:a'");
      EXPECT_EQ(db.execute("select id from ir_link_suspects").rows.size(), 1u);
    });
    SQLiteStore store(path);
    EXPECT_EQ(query(store, "select sql from sqlite_master where name = 'idx_ir_link_suspects_id'").rows.at(0)[0].as_text(),
              "CREATE INDEX idx_ir_link_suspects_id ON ir_link_suspects (id)");
    store.with_connection([&](Connection& db) { EXPECT_EQ(edge_rows(db), next); });
  }
}

TEST_F(StoreTest, OpeningOutwaitsAWriterHoldingTheLockPastTheBusyWait) {
  const std::string path = db_path();
  {
    IRBatch one = batch({claim("clm:a", "ent:x", "p", "ent:y", {"prov:1"}, {"span:1"})});
    SQLiteStore(path).persist_ir(one);
  }
  // Another program drops a guard (so set-up has to write), then holds the
  // write lock for longer than one busy wait (5 s): the store opens once it
  // is released, as a write would.
  Connection other(path);
  other.execute("drop trigger reasoning_retrieval_seq_guard");
  other.begin_immediate();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    other.commit();
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<SQLiteStore> opened;
  EXPECT_NO_THROW(opened.emplace(path));
  release.join();
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->load_ir().records.size(), 1u);
  EXPECT_EQ(query(*opened, "select count(*) from sqlite_master where name = 'reasoning_retrieval_seq_guard'")
                .rows.at(0)[0]
                .as_int(),
            1);
}

// ---------------------------------------------------------------------------
// Persisting

TEST_F(StoreTest, PayloadAndRowColumnsHaveTheStoredForm) {
  SQLiteStore store(":memory:");
  MIRLRecord r = rec("ent:ada", RecordKind::ENT, {{"label", "Ad\xC3\xA1 \xF0\x9F\x98\x80"}, {"entity_type", "person"}});
  r.conf = 0.1234567;
  r.t0 = "2024-05-01";
  auto b = batch({r});
  const auto report = store.persist_ir(b);
  EXPECT_EQ(report.stored_ids, std::vector<std::string>({"ent:ada"}));
  EXPECT_EQ(report.store_path, ":memory:");
  const auto row = query(store, "select * from ir_records").rows.at(0);
  EXPECT_EQ(row["payload_json"].as_text(),
            R"({"attrs":{"entity_type":"person","label":"Ad\u00e1 \ud83d\ude00"},"conf":0.123457,"created_at":"2025-01-01T00:00:00+00:00","evidence":[],"ext":{},"id":"ent:ada","kind":"ENT","ns":"local.default","prov":[],"scope":"project","status":"asserted","t0":"2024-05-01","t1":null,"updated_at":"2025-01-01T00:00:00+00:00","ver":"mirl/0.1"})");
  EXPECT_DOUBLE_EQ(row["conf"].as_real(), 0.1234567);  // the column keeps the confidence as held
  EXPECT_EQ(row["kind"].as_text(), "ENT");
  EXPECT_EQ(row["status"].as_text(), "asserted");
  EXPECT_TRUE(row["t1"].is_null());
  // Read back, the text is the same.
  EXPECT_TRUE(py::py_equal(store.load_ir().records.at(0).attrs, b.records.at(0).attrs));
}

TEST_F(StoreTest, SideRowsAndTheirDefaults) {
  SQLiteStore store(":memory:");
  auto b = batch({
      rec("raw:a", RecordKind::RAW, {{"source_ref", "notes.txt"}}),
      rec("span:a", RecordKind::SPAN, {{"raw_id", "raw:a"}, {"start", "12"}, {"end", 7.9}, {"text", "hello"}}),
      rec("sym:a", RecordKind::SYM, {{"symbol", "$a"}, {"expansion", "alpha"}}),
      rec("pack:a", RecordKind::PACK, {{"mode", "exact"}}),
      rec("pack:b", RecordKind::PACK, {{"mode", "context"}, {"lens", "people"}, {"refs", {"clm:\xC3\xA9", "b"}},
                                       {"payload", {{"z", 1}, {"a", "\xC3\xA9"}}}}),
      rec("prov:a", RecordKind::PROV, {{"activity", "compile"}, {"agent", "nl"}}),
  });
  store.persist_ir(b);
  auto raw = query(store, "select * from raw_docs").rows.at(0);
  EXPECT_EQ(raw["source_ref"].as_text(), "notes.txt");
  EXPECT_EQ(raw["content"].as_text(), "");
  auto span = query(store, "select * from raw_spans").rows.at(0);
  EXPECT_EQ(span["start"].as_int(), 12);
  EXPECT_EQ(span["end"].as_int(), 7);
  EXPECT_EQ(span["span_text"].as_text(), "hello");
  auto sym = query(store, "select s.payload_json, r.payload_json from symbol_table s join ir_records r using (id)").rows.at(0);
  EXPECT_EQ(sym[0].as_text(), sym[1].as_text());
  auto packs = query(store, "select id, lens, refs_json, payload_json from pack_store order by id").rows;
  EXPECT_EQ(packs[0]["lens"].as_text(), "general");
  EXPECT_EQ(packs[0]["refs_json"].as_text(), "[]");
  EXPECT_EQ(packs[0]["payload_json"].as_text(), "{}");
  EXPECT_EQ(packs[1]["refs_json"].as_text(), R"(["clm:\u00e9", "b"])");  // the one spaced JSON text
  EXPECT_EQ(packs[1]["payload_json"].as_text(), R"({"a":"\u00e9","z":1})");
  auto prov = query(store, "select entity, activity, agent from prov_log").rows.at(0);
  EXPECT_TRUE(prov["entity"].is_null());
  EXPECT_EQ(prov["agent"].as_text(), "nl");
}

TEST_F(StoreTest, RepersistingIsIdempotentAndDuplicatesAreWrittenInOrder) {
  SQLiteStore store(":memory:");
  auto make = [] {
    return batch({entity("ent:a", "A"), claim("clm:1", "ent:a", "knows", "ent:b", {"prov:1"}, {"span:1"}),
                  rec("raw:1", RecordKind::RAW, {{"content", "text"}})});
  };
  auto first = make();
  const auto r1 = store.persist_ir(first);
  const auto rows1 = query(store, "select * from ir_records order by id").rows;
  const auto edges1 = query(store, "select * from ir_edges order by id").rows;
  auto second = make();
  const auto r2 = store.persist_ir(second);
  EXPECT_EQ(r1.stored_ids, r2.stored_ids);
  const auto rows2 = query(store, "select * from ir_records order by id").rows;
  ASSERT_EQ(rows1.size(), rows2.size());
  for (std::size_t i = 0; i < rows1.size(); ++i) EXPECT_EQ(rows1[i]["payload_json"], rows2[i]["payload_json"]);
  const auto edges2 = query(store, "select * from ir_edges order by id").rows;
  ASSERT_EQ(edges1.size(), edges2.size());
  for (std::size_t i = 0; i < edges1.size(); ++i) EXPECT_EQ(edges1[i]["id"], edges2[i]["id"]);  // untouched

  auto dup = batch({claim("clm:d", "ent:a", "p", "v:1"), claim("clm:d", "ent:a", "p", "v:2")});
  const auto r3 = store.persist_ir(dup);
  EXPECT_EQ(r3.stored_ids, std::vector<std::string>({"clm:d", "clm:d"}));
  EXPECT_EQ(store.load_ir(std::vector<std::string>{"clm:d"}).records.at(0).attrs["object"], "v:2");
  // The first occurrence's link is the earlier version's and goes.
  const EdgeSet e = edges(store);
  EXPECT_TRUE(e.count({"ent:a", "p", "v:2"}));
  EXPECT_FALSE(e.count({"ent:a", "p", "v:1"}));
}

TEST_F(StoreTest, EmptyAndAllDroppedBatchesWriteNothing) {
  SQLiteStore store(":memory:");
  auto empty = batch({});
  const auto r = store.persist_ir(empty);
  EXPECT_TRUE(r.stored_ids.empty());
  EXPECT_EQ(r.store_path, ":memory:");
  auto holder = batch({entity("ent:old", "Grace Hopper")});
  store.persist_ir(holder);
  const auto before = query(store, "select payload_json from ir_records").rows.at(0)[0];
  auto dupe = batch({entity("ent:new", "grace  HOPPER")});
  EXPECT_TRUE(store.persist_ir(dupe).stored_ids.empty());
  EXPECT_EQ(count(store, "select count(*) from ir_records"), 1);
  EXPECT_EQ(query(store, "select payload_json from ir_records").rows.at(0)[0], before);
}

TEST_F(StoreTest, FailedBatchLeavesNothingButKeepsRedirections) {
  SQLiteStore store(":memory:");
  auto holder = batch({entity("ent:held", "Ada")});
  store.persist_ir(holder);
  auto b = batch({entity("ent:dupe", "ada"), claim("clm:x", "ent:dupe", "likes", "tea"),
                  rec("span:bad", RecordKind::SPAN, {{"raw_id", "raw:1"}, {"start", "twelve"}})});
  EXPECT_THROW(store.persist_ir(b), py::ValueError);
  EXPECT_EQ(count(store, "select count(*) from ir_records"), 1);
  EXPECT_EQ(b.records[1].attrs["subject"], "ent:held");  // redirected before the failure
  // A not-null side column given null is an integrity failure, not retried.
  auto missing = batch({rec("span:none", RecordKind::SPAN, {{"start", 1}})});
  try {
    store.persist_ir(missing);
    FAIL();
  } catch (const py::SqliteIntegrityError& e) {
    EXPECT_STREQ(e.what(), "NOT NULL constraint failed: raw_spans.raw_id");
  }
  auto null_start = batch({rec("span:n", RecordKind::SPAN, {{"raw_id", "raw:1"}, {"start", nullptr}})});
  EXPECT_THROW(store.persist_ir(null_start), py::TypeError);
  EXPECT_EQ(count(store, "select count(*) from ir_records"), 1);
}

// ---------------------------------------------------------------------------
// Entity de-duplication

TEST_F(StoreTest, EntityWithAKnownLabelIsDroppedAndReferencesRedirected) {
  SQLiteStore store(":memory:");
  auto stored = batch({entity("ent:ada", "Ada Lovelace")});
  store.persist_ir(stored);
  auto b = batch({entity("ent:ada2", "  ada \t LOVELACE "), claim("clm:1", "ent:ada2", "wrote", "notes"),
                  relation("rel:1", "ent:ada2", "knows", "ent:ada2"), claim("clm:2", "ent:x", "met", "ent:ada2")});
  const auto report = store.persist_ir(b);
  EXPECT_EQ(report.stored_ids, std::vector<std::string>({"clm:1", "rel:1", "clm:2"}));
  EXPECT_EQ(b.records[1].attrs["subject"], "ent:ada");
  EXPECT_EQ(b.records[2].attrs["src"], "ent:ada");
  EXPECT_EQ(b.records[2].attrs["dst"], "ent:ada");
  EXPECT_EQ(b.records[3].attrs["object"], "ent:ada2");  // an object is never rewritten
  const auto loaded = store.load_ir(std::vector<std::string>{"clm:1", "rel:1"});
  EXPECT_EQ(loaded.records[0].attrs["subject"], "ent:ada");
  EXPECT_TRUE(edges(store).count({"ent:ada", "knows", "ent:ada"}));
}

TEST_F(StoreTest, DeduplicationRulesTable) {
  struct Case {
    const char* name;
    std::vector<MIRLRecord> stored;
    std::vector<MIRLRecord> batch;
    std::vector<std::string> stored_ids;
    std::map<std::string, std::string> subjects;  // claim id -> expected subject
  };
  const std::vector<Case> cases = {
      {"namespaces apart", {entity("ent:a", "Bob", "ns.one")}, {entity("ent:b", "bob", "ns.two")}, {"ent:b"}, {}},
      {"scopes of one namespace share",
       {[] { auto e = entity("ent:a", "Bob"); e.scope = "user"; return e; }()},
       {entity("ent:b", "bob")}, {}, {}},
      {"oldest stored holder wins",
       {entity("ent:young", "Cy", "local.default", "2025-02-01T00:00:00+00:00"),
        entity("ent:old", "cy", "local.default", "2025-01-01T00:00:00+00:00")},
       {entity("ent:new", "CY"), claim("clm:c", "ent:new", "p", "v")}, {"clm:c"}, {{"clm:c", "ent:old"}}},
      {"equal times: smaller id wins",
       {entity("ent:b", "Dee"), entity("ent:a", "dee")}, {entity("ent:b", "DEE")}, {}, {}},
      {"re-persisting the holder keeps it", {entity("ent:a", "Eve")}, {entity("ent:a", "Eve Renamed")}, {"ent:a"}, {}},
      {"new label held by another drops it",
       {entity("ent:a", "Fay"), entity("ent:b", "Gus")}, {entity("ent:a", "gus")}, {}, {}},
      {"first of the batch wins",
       {}, {entity("ent:1", "Hal"), entity("ent:2", "hal"), claim("clm:h", "ent:2", "p", "v")},
       {"ent:1", "clm:h"}, {{"clm:h", "ent:1"}}},
      {"no label never merges", {entity("ent:a", "")}, {entity("ent:b", ""), entity("ent:c", nullptr)}, {"ent:b", "ent:c"}, {}},
      {"number and text labels merge", {entity("ent:n", 42)}, {entity("ent:t", "42")}, {}, {}},
      {"soft-deleted holder still holds",
       {[] { auto e = entity("ent:gone", "Ivy"); e.status = m::Status::DELETED_SOFT; return e; }()},
       {entity("ent:ivy", "ivy")}, {}, {}},
      {"one step, no chains",
       {entity("ent:A", "L1", "local.default", "2025-01-01T00:00:00+00:00"),
        entity("ent:C", "L2", "local.default", "2025-01-02T00:00:00+00:00")},
       {entity("ent:A", "L2"), entity("ent:X", "L1"), claim("clm:x", "ent:X", "p", "v")},
       {"clm:x"}, {{"clm:x", "ent:A"}}},
  };
  for (const Case& c : cases) {
    SQLiteStore store(":memory:");
    store_rows(store, c.stored);
    auto b = batch(c.batch);
    EXPECT_EQ(store.persist_ir(b).stored_ids, c.stored_ids) << c.name;
    for (const auto& [id, subject] : c.subjects) {
      EXPECT_EQ(store.load_ir(std::vector<std::string>{id}).records.at(0).attrs["subject"], subject) << c.name;
    }
  }
  EXPECT_EQ(vesk::storage::_normalize_entity_label("  \xC3\x84PFEL\xC2\xA0und\x1f \x0b Birnen  ODYSSEY \xCE\xA3"),
            "\xC3\xA4pfel und birnen odyssey \xCF\x83");
  EXPECT_EQ(vesk::storage::_normalize_entity_label("OD\xCE\xA3"), "od\xCF\x82");  // final sigma
  EXPECT_NE(vesk::storage::_normalize_entity_label("Ada."), vesk::storage::_normalize_entity_label("Ada"));
}

// Another program's connection to the store's file: each statement it runs
// is committed at once.
struct PlainWriter {
  explicit PlainWriter(const std::string& path) : db(path) { db.execute("pragma busy_timeout=5000"); }
  void operator()(const std::string& sql, const Params& params = {}) {
    db.execute(sql, params);
    if (db.in_transaction()) db.commit();
  }
  Connection db;
};

constexpr const char* kPlainEntity =
    "insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
    "values (?, 'ENT', ?, 's', 'asserted', 1, ?, ?, ?)";

// {"attrs":{"label":<json>}} with the label's JSON text as given (escapes
// and forms the canonical writer never makes included).
std::string label_payload(const std::string& label_json) {
  return "{\"id\":\"x\",\"attrs\":{\"entity_type\":\"person\",\"label\":" + label_json + "}}";
}

// The holders that the index finds for entities bringing each of `labels`
// into each of `spaces`, against a scan of the stored entities.
void expect_index_answers_as_scan(SQLiteStore& store, const std::vector<Value>& labels,
                                  const std::vector<std::string>& spaces) {
  std::vector<MIRLRecord> probe;
  for (const std::string& ns : spaces) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      probe.push_back(entity("ent:probe:" + ns + ":" + std::to_string(i), labels[i], ns));
    }
  }
  IRBatch b = batch(probe);
  const auto [by_index, by_scan] = store.with_connection([&](Connection& db) {
    return std::pair{store._reconcile_entities(db, b), store._reconcile_entities_by_scan(db, b)};
  });
  EXPECT_EQ(by_index.first, by_scan.first);
  EXPECT_EQ(by_index.second, by_scan.second);
}

// A write through the store, checked against the scan made right before it:
// the entities it stores and the holders its claims are sent to.
void expect_write_as_scan(SQLiteStore& store, const std::vector<MIRLRecord>& records) {
  IRBatch fresh = batch(records);
  const auto expected =
      store.with_connection([&](Connection& db) { return store._reconcile_entities_by_scan(db, fresh); });
  IRBatch written = batch(records);
  const auto report = store.persist_ir(written);
  std::vector<std::string> ids;
  for (const auto& r : records) {
    if (!expected.second.count(r.id)) ids.push_back(r.id);
  }
  EXPECT_EQ(report.stored_ids, ids);
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (records[k].kind != RecordKind::CLM) continue;
    const std::string subject = records[k].attrs["subject"].get<std::string>();
    const auto it = expected.first.find(subject);
    EXPECT_EQ(written.records[k].attrs["subject"], it == expected.first.end() ? subject : it->second);
  }
}

// A write finds the holders of its labels in the entity label index; it
// must give what a scan of the stored entities gives, whatever changed the
// rows in between: another connection deleting or adding entities (an older
// holder among them), a record replacing a stored entity with another label
// or kind, a delete through the store, and a second namespace.
TEST_F(StoreTest, IndexedEntityLabelsAnswerAsAScan) {
  SQLiteStore store(db_path());
  PlainWriter foreign(db_path());
  auto older = [](std::string id, std::string label) {
    return entity(std::move(id), std::move(label), "local.default", "2024-01-01T00:00:00+00:00");
  };
  struct Step {
    std::vector<MIRLRecord> batch;         // persisted when not empty
    std::function<void()> before = nullptr;  // a change made before the write
  };
  const std::vector<Step> steps = {
      {{entity("ent:a1", "Ann"), entity("ent:b1", "Bob"), entity("ent:o1", "Ann", "other.ns")}},
      {{entity("ent:a2", "ann "), claim("clm:1", "ent:a2", "met", "ent:b1")}},
      {{entity("ent:a3", "ANN")}, [&] { foreign("delete from ir_records where id = 'ent:a1'"); }},
      {{entity("ent:b1", "Cid")}},                               // the stored entity takes another label
      {{entity("ent:b2", "bob"), entity("ent:c2", "cid")}},
      {{entity("ent:d2", "Dan")}, [&] { store_rows(store, {older("ent:d1", "dan")}); }},
      {{entity("ent:e1", "Eve")}},
      {{entity("ent:e2", "eve")}, [&] { store.delete_ir({"ent:e1"}); }},
      {{claim("ent:d1", "ent:x", "is", "no entity now")}},       // a stored entity replaced by a claim
      {{entity("ent:d3", "Dan"), entity("ent:o2", "ann", "other.ns")}},
      {{entity("ent:f2", "Fay")}, [&] {
         foreign("delete from ir_records where id = 'ent:d3'");  // the newest row goes, one comes back
         store_rows(store, {older("ent:f1", "fay")});
       }},
      {{entity("ent:g1", "Gus"), entity("ent:g2", "gus"), claim("clm:2", "ent:g2", "met", "ent:f2")}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    if (steps[i].before) steps[i].before();
    expect_write_as_scan(store, steps[i].batch);
  }
}

// One name written with another apostrophe or composed otherwise is one
// entity, across memories: the oldest holder keeps its label as stored. A
// letter with an accent stays apart from the one without.
TEST_F(StoreTest, OneNameInEveryApostropheAndLetterFormIsOneEntity) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"D'Arcy Fenn", "D\u2019Arcy Fenn", true},
      {"Liam O\u2019Brien", "Liam O'Brien", true},
      {"Jos\u00e9 Ruiz", "Jose\u0301 Ruiz", true},
      {"Zoe\u0308 Clarke", "Zo\u00eb Clarke", true},
      {"Bj\u00f6rn Lund", "BJO\u0308RN lund", true},
      {"D`Arcy Fenn", "d'arcy fenn", true},  // a backquote: ASCII that the triggers leave to the store
      {"Sin\u00e9ad O\u02bcHara", "Sin\u00e9ad O\u2018Hara", true},
      {"Zo\u00eb Clarke", "Zoe Clarke", false},
      {"Jos\u00e9 Ruiz", "Jose Ruiz", false},
      {"D'Arcy Fenn", "Darcy Fenn", false},
  };
  for (const auto& [held, brought, merges] : cases) {
    SCOPED_TRACE(std::string(held) + " / " + brought);
    SQLiteStore store(":memory:");
    auto first = batch({entity("ent:held", held)});
    store.persist_ir(first);
    expect_index_answers_as_scan(store, {Value(brought)}, {"local.default"});
    auto second = batch({entity("ent:new", brought), claim("clm:1", "ent:new", "likes", "tea")});
    const auto report = store.persist_ir(second);
    const std::vector<std::string> stored = merges ? std::vector<std::string>{"clm:1"}
                                                   : std::vector<std::string>{"ent:new", "clm:1"};
    EXPECT_EQ(report.stored_ids, stored);
    EXPECT_EQ(second.records[1].attrs["subject"], merges ? "ent:held" : "ent:new");
    EXPECT_EQ(store.load_ir(std::vector<std::string>{"ent:held"}).records.at(0).attrs["label"], held);
  }
}

// A store whose label rows an earlier reading made (the label folded in case
// and spaces only) gets them afresh when it is opened: its triggers are of
// another text. Once current, opening writes nothing.
TEST_F(StoreTest, LabelRowsOfAnEarlierReadingAreMadeAfresh) {
  {
    SQLiteStore store(db_path());
    auto first = batch({entity("ent:held", "D\u2019Arcy Fenn"), entity("ent:plain", "Ann Lee")});
    store.persist_ir(first);
  }
  {
    // The store as an earlier build left it: its label row as that build
    // read it, its trigger without the backquote test.
    PlainWriter old(db_path());
    old("update ir_entity_labels set label = 'd\u2019arcy fenn' where id = 'ent:held'");
    const std::string sql = old.db.execute("select sql from sqlite_master where name = 'ir_entity_labels_insert'")
                                .rows.at(0)[0]
                                .as_text();
    const std::string clause = " AND instr(t, '`') = 0";
    std::string earlier = sql;
    for (std::size_t at; (at = earlier.find(clause)) != std::string::npos;) earlier.erase(at, clause.size());
    ASSERT_NE(earlier, sql);
    old("drop trigger ir_entity_labels_insert");
    old(earlier);
  }
  {
    SQLiteStore store(db_path());
    auto second = batch({entity("ent:new", "D'Arcy Fenn"), entity("ent:ann", "ann lee")});
    EXPECT_TRUE(store.persist_ir(second).stored_ids.empty());
  }
  // Opened again, the store is current: the opening writes nothing.
  Connection watch(db_path());
  const auto version = [&] { return watch.execute("pragma data_version").rows.at(0)[0].as_int(); };
  const std::int64_t before = version();
  { SQLiteStore again(db_path()); }
  EXPECT_EQ(version(), before);
}

// A commit landing right after a write's commit (here a delete through the
// store, on a shared in-memory database and on a file) must not leave the
// next write merging its entity into one that is gone.
TEST_F(StoreTest, EntityLabelsMissNoCommitRightAfterTheWrite) {
  for (const std::string& path : {std::string(":memory:"), db_path()}) {
    SCOPED_TRACE(path);
    SQLiteStore store(path);
    bool once = true;
    store._set_after_write_commit([&] {
      if (std::exchange(once, false)) store.delete_ir({"ent:a1"});
    });
    IRBatch first = batch({entity("ent:a1", "Ann")});
    store.persist_ir(first);
    store._set_after_write_commit({});
    // The pool lends its longest idle connection first: after this turn the
    // next write runs on the connection of the first one.
    store.with_connection([](Connection&) {});
    IRBatch second = batch({entity("ent:a2", "ann")});
    EXPECT_EQ(store.persist_ir(second).stored_ids, std::vector<std::string>{"ent:a2"});
    EXPECT_EQ(store.load_ir().records.size(), 1u);
  }
}

// A commit of another connection between two writes (plain SQL, as another
// program writes) must leave the second write with what a scan gives:
// labels added and removed, an older holder, case and composed/decomposed
// variants, several namespaces.
TEST_F(StoreTest, CommitsOfAnotherConnectionBetweenWritesMeetTheScan) {
  const std::string ae = "\xC3\xA4pfel";         // composed
  const std::string ae_split = "a\xCC\x88pfel";  // decomposed: another label
  struct Case {
    const char* name;
    std::vector<MIRLRecord> stored;
    std::vector<MIRLRecord> batch;
    std::vector<std::string> sql;  // run by the other connection
  };
  const std::vector<Case> cases = {
      {"holder removed", {entity("ent:a1", "Ann")}, {entity("ent:a2", "ann")},
       {"delete from ir_records where id = 'ent:a1'"}},
      {"older holder added", {entity("ent:z", "Zed")}, {entity("ent:b2", "Bob"), claim("clm:b", "ent:b2", "p", "v")},
       {"insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) values "
        "('ent:b1', 'ENT', 'local.default', 's', 'ACTIVE', 1.0, '2020-01-01', '2020-01-01', "
        "'{\"attrs\":{\"label\":\"BOB\"}}')"}},
      {"holder relabelled", {entity("ent:d1", "Dan")}, {entity("ent:d2", "dan"), entity("ent:d3", "Don")},
       {"update ir_records set payload_json = json_set(payload_json, '$.attrs.label', 'Don') where id = 'ent:d1'"}},
      {"decomposed variant stays apart", {entity("ent:x", "X")}, {entity("ent:u2", ae), entity("ent:u3", "\xC3\x84PFEL")},
       {"insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) values "
        "('ent:u1', 'ENT', 'local.default', 's', 'ACTIVE', 1.0, '2020-01-01', '2020-01-01', "
        "'{\"attrs\":{\"label\":\"" + ae_split + "\"}}')"}},
      {"second namespace", {entity("ent:c0", "Cid"), entity("ent:o0", "Oda", "other.ns")},
       {entity("ent:c1", "cid", "other.ns"), entity("ent:o1", "oda", "other.ns"), entity("ent:c2", "CID")},
       {"insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) values "
        "('ent:c9', 'ENT', 'other.ns', 's', 'ACTIVE', 1.0, '2020-01-01', '2020-01-01', "
        "'{\"attrs\":{\"label\":\"Cid\"}}')",
        "delete from ir_records where id = 'ent:o0'"}},
      {"a delete and a replace", {entity("ent:e1", "Eve")}, {entity("ent:e2", "eve"), entity("ent:f2", "fay")},
       {"delete from ir_records where id = 'ent:e1'",
        "insert or replace into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) values "
        "('ent:f1', 'ENT', 'local.default', 's', 'ACTIVE', 1.0, '2020-01-01', '2020-01-01', "
        "'{\"attrs\":{\"label\":\"Fay\"}}')"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = db_path() + "." + std::to_string(i);
    SQLiteStore store(path);
    PlainWriter other(path);
    store_rows(store, c.stored);
    IRBatch warm = batch({entity("ent:warm", "Warm")});  // a write of this store before the other's commits
    store.persist_ir(warm);
    for (const std::string& sql : c.sql) other(sql);
    expect_write_as_scan(store, c.batch);
  }
}

TEST_F(StoreTest, StoredLabelsOfEveryShape) {
  // Stored entities whose payloads SQLite reads directly and those that need
  // the full reader must hold their labels alike.
  struct Case {
    Value stored_label;
    Value batch_label;
    bool merges;
  };
  const std::vector<Case> cases = {
      {"Zo\xC3\xAB \xF0\x9F\x98\x80", "ZO\xC3\x8B  \xF0\x9F\x98\x80", true},  // escaped in the payload
      {"Tab\tInside", "tab inside", true},
      {"quote \"q\"", "QUOTE \"Q\"", true},
      {true, "True", true},
      {1.5, "1.5", true},
      {42, "42", true},
      {Value::array({"a", "b"}), "['a', 'b']", true},
      {Value::object({{"k", 1}}), "{'k': 1}", true},
      {false, "False", false},
      {0, "0", false},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    SQLiteStore store(":memory:");
    store_rows(store, {entity("ent:stored", c.stored_label)});
    auto b = batch({entity("ent:new", c.batch_label)});
    EXPECT_EQ(store.persist_ir(b).stored_ids.empty(), c.merges) << c.stored_label.dump();
  }
  // Payload shapes: attrs missing, null or empty hold nothing; attrs of
  // another truthy type and payloads that are not JSON objects fail.
  struct Shape {
    const char* payload;
    int outcome;  // 0 stored, 1 TypeError, 2 ValueError
  };
  for (const Shape& sh : std::vector<Shape>{{R"({"id":"ent:s"})", 0},
                                            {R"({"attrs":null})", 0},
                                            {R"({"attrs":[]})", 0},
                                            {R"({"attrs":{"label":null}})", 0},
                                            {R"({"attrs":["label"]})", 1},
                                            {R"([1, 2])", 1},
                                            {R"({"attrs": {"label": "x")", 2}}) {
    SQLiteStore store(":memory:");
    query(store, "insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
                 "values ('ent:s', 'ENT', 'local.default', 'project', 'asserted', 1, ?, ?, ?)",
          {kT0, kT0, sh.payload});
    auto b = batch({entity("ent:new", "x")});
    if (sh.outcome == 0) {
      EXPECT_EQ(store.persist_ir(b).stored_ids.size(), 1u) << sh.payload;
    } else if (sh.outcome == 1) {
      EXPECT_THROW(store.persist_ir(b), py::TypeError) << sh.payload;
    } else {
      EXPECT_THROW(store.persist_ir(b), py::ValueError) << sh.payload;
    }
  }
}

// ---------------------------------------------------------------------------
// The entity label index against the scan

// Skewed stores written by the store and by another program's plain SQL:
// hundreds of holders of one label in every case and spacing, labels that
// differ only in composition or are written with \u escapes, labels that are
// numbers, booleans, lists, maps, NaN and huge integers, entities without an
// id, and plain-SQL deletes, relabels, moves between namespaces, changes of
// time, id and kind, replaces, upserts and a rolled-back change between the
// store's writes. After each change the index gives the scan's holders, and
// a write gives the scan's result.
TEST_F(StoreTest, EntityLabelIndexAnswersAsTheScanOnSkewedStores) {
  SQLiteStore store(db_path());
  PlainWriter plain(db_path());
  auto plain_entity = [&](const std::string& id, const std::string& ns, const std::string& created,
                          const std::string& label_json) {
    plain(kPlainEntity, {id, ns, created, created, label_payload(label_json)});
  };
  const std::string nbsp = "\xC2\xA0";
  const std::vector<std::string> common = {"\"Common Name\"", "\"common  name\"", "\" COMMON name \"",
                                           "\"Common\\tName\"", "\"Common" + nbsp + "Name\"", "\"c\\u006fmmon name\"",
                                           "\"COMMON NAME\""};
  for (int i = 0; i < 300; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2024-%02d-%02dT00:00:00", 1 + (i * 7) % 12, 1 + (i * 37) % 28);
    plain_entity("ent:c" + std::to_string(i), i % 5 ? "ns.a" : "ns.b", created, common[i % common.size()]);
  }
  plain_entity("ent:zoe1", "ns.a", "2024-02-01", "\"Zo\\u00eb\"");           // escaped composed
  plain_entity("ent:zoe2", "ns.a", "2024-01-01", "\"Zoe\xCC\x88\"");          // decomposed, raw
  plain_entity("ent:ada", "ns.a", "2024-03-01", "\"\\u0041da  LOVELACE\"");    // escaped capital
  plain_entity("ent:quote", "ns.a", "2024-03-01", "\"say \\\"hi\\\"\"");
  plain_entity("ent:n42", "ns.a", "2024-03-02", "42");
  plain_entity("ent:nneg", "ns.a", "2024-03-02", "-7");
  plain_entity("ent:true", "ns.a", "2024-03-03", "true");
  plain_entity("ent:false", "ns.a", "2024-03-03", "false");
  plain_entity("ent:zero", "ns.a", "2024-03-03", "0");
  plain_entity("ent:real", "ns.a", "2024-03-04", "1.5");
  plain_entity("ent:huge", "ns.a", "2024-03-04", "123456789012345678901");
  plain_entity("ent:inf", "ns.a", "2024-03-04", "1e400");
  plain_entity("ent:nan", "ns.a", "2024-03-04", "NaN");
  plain_entity("ent:list", "ns.a", "2024-03-05", "[\"a\", 1]");
  plain_entity("ent:map", "ns.a", "2024-03-05", "{\"k\": 1}");
  plain_entity("ent:empty", "ns.a", "2024-03-05", "\"\"");
  plain_entity("ent:blank", "ns.a", "2024-03-06", "\"   \"");
  plain("insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
        "values (null, 'ENT', 'ns.a', 's', 'asserted', 1, '2023-01-01', '2023-01-01', ?)",
        {label_payload("\"Nully\"")});
  plain("insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
        "values (null, 'ENT', 'ns.a', 's', 'asserted', 1, '2023-01-02', '2023-01-02', ?)",
        {label_payload("\"Zo\\u00EB\"")});
  const std::vector<Value> labels = {"common name", "Common  NAME", "Other Label", "zo\xC3\xAB", "Zoe\xCC\x88",
                                     "ada lovelace", "say \"hi\"", "42", 42, "-7", true, "True", "false", "0", 1.5,
                                     "123456789012345678901", "1.2345678901234568e+20", "inf", "nan",
                                     "['a', 1]", "{'k': 1}", " ", "nully", "Fresh One", "Gr\xC3\xBC\xC3\x9F" "e"};
  const std::vector<std::string> spaces = {"ns.a", "ns.b", "ns.c"};
  int written = 0;
  auto write_some = [&](const Value& label, const std::string& ns) {
    const std::string id = "ent:w" + std::to_string(written++);
    MIRLRecord c = claim("clm:" + id, id, "p", "v");
    c.ns = ns;
    expect_write_as_scan(store, {entity(id, label, ns, "2025-06-01T00:00:00"), c});
  };
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"seeded", [] {}},
      {"oldest holder deleted", [&] { plain("delete from ir_records where id = 'ent:c0'"); }},
      {"holders relabelled",
       [&] {
         plain("update ir_records set payload_json = json_set(payload_json, '$.attrs.label', 'Other Label') "
               "where id in ('ent:c1', 'ent:c8', 'ent:c15')");
       }},
      {"moved between namespaces", [&] { plain("update ir_records set ns = 'ns.c' where id in ('ent:c2', 'ent:c3', 'ent:zoe2')"); }},
      {"a newer holder made the oldest", [&] { plain("update ir_records set created_at = '1999-01-01' where id = 'ent:c299'"); }},
      {"an id changed", [&] { plain("update ir_records set id = 'ent:renamed' where id = 'ent:c299'"); }},
      {"kinds changed",
       [&] {
         plain("update ir_records set kind = 'CLM' where id = 'ent:ada'");
         plain("update ir_records set kind = 'ENT' where id = 'clm:ent:w0'");
       }},
      {"replaced and upserted",
       [&] {
         plain("insert or replace into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, "
               "payload_json) values ('ent:n42', 'ENT', 'ns.a', 's', 'asserted', 1, '2020-01-01', '2020-01-01', ?)",
               {label_payload("\"Fresh One\"")});
         plain("insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
               "values ('ent:true', 'ENT', 'ns.b', 's', 'a', 1, '2020', '2020', ?) on conflict (id) do update set "
               "ns = excluded.ns, payload_json = excluded.payload_json",
               {label_payload("\"Gr\\u00fc\\u00dfe\"")});
       }},
      {"an entity without an id deleted", [&] { plain("delete from ir_records where id is null and created_at = '2023-01-01'"); }},
      {"a namespace emptied", [&] { plain("delete from ir_records where ns = 'ns.b'"); }},
      {"a rolled-back change",
       [&] {
         plain.db.execute("begin");
         plain.db.execute("delete from ir_records where ns = 'ns.a'");
         plain.db.rollback();
       }},
      {"the store's own entity deleted by another", [&] { plain("delete from ir_records where id = 'ent:w1'"); }},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].first);
    steps[i].second();
    expect_index_answers_as_scan(store, labels, spaces);
    write_some(labels[i % labels.size()], spaces[i % spaces.size()]);
    write_some(labels[(i * 7 + 3) % labels.size()], spaces[(i + 1) % spaces.size()]);
    expect_index_answers_as_scan(store, labels, spaces);
  }
  // A write settles the rows of its namespaces, its own entities' included:
  // no row of theirs is left for the next write to read in full.
  write_some("Gr\xC3\xBC\xC3\x9F  Gott", "ns.d");
  EXPECT_EQ(count(store, "select count(*) from ir_entity_labels where label is null and ns in ('ns.a', 'ns.d')"), 0);
  EXPECT_EQ(count(store, "select count(*) from ir_entity_labels where ns = 'ns.d'"), 1);
}

// Drops the entity label index as a store made before it lacks it.
void drop_entity_label_index(Connection& db) {
  for (const char* sql : {"drop trigger ir_entity_labels_insert", "drop trigger ir_entity_labels_delete",
                          "drop trigger ir_entity_labels_update", "drop table ir_entity_labels",
                          "drop table ir_entity_labels_fill"}) {
    db.execute(sql);
  }
}

// A store made before the index gets it filled at its first opening, in
// several steps, also when two processes open it at once; a store whose
// triggers another program dropped gets it afresh at the next write; an
// opening of a store whose index stands writes nothing; an unreadable
// payload is left to the writes into its namespace, which meet its error as
// a scan did.
TEST_F(StoreTest, EntityLabelIndexIsFilledAtTheFirstOpeningAndRemadeWhenBroken) {
  const std::string path = db_path();
  { SQLiteStore made(path); }
  const std::vector<Value> labels = {"person 7", "PERSON 8", "Person  4321", "zo\xC3\xAB 3", "shared", "nobody",
                                     42, "bad"};
  {
    Connection db(path);
    drop_entity_label_index(db);
    db.execute("begin");
    for (int i = 0; i < 9000; ++i) {
      const std::string label = i % 3 == 0   ? "\"Person " + std::to_string(i) + "\""
                                : i % 3 == 1 ? "\"Zo\\u00eb " + std::to_string(i % 50) + "\""
                                             : "\"SHARED\"";
      db.execute(kPlainEntity, {"ent:old" + std::to_string(i), i % 4 ? "ns.a" : "ns.b",
                                "2024-01-01T" + std::to_string(10000 + (i * 7919) % 9000), "2024", label_payload(label)});
      if (i % 10 == 0) {
        db.execute("insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
                   "values (?, 'CLM', 'ns.a', 's', 'a', 1, '2024', '2024', '{}')",
                   {"clm:old" + std::to_string(i)});
      }
    }
    db.execute(kPlainEntity, {"ent:bad", "ns.bad", "2024", "2024", "{\"attrs\": {\"label\": \"bad\""});
    db.execute(kPlainEntity, {"ent:n", "ns.a", "2023", "2023", label_payload("42")});
    db.commit();
  }
  {
    // Two openings at once share the fill; neither fails.
    std::optional<SQLiteStore> first, second;
    std::thread t([&] { second.emplace(path); });
    first.emplace(path);
    t.join();
    EXPECT_EQ(count(*first, "select count(*) from ir_entity_labels_fill"), 0);
    EXPECT_EQ(count(*first, "select count(*) from ir_entity_labels"), 9001 + 1);
    expect_index_answers_as_scan(*first, labels, {"ns.a", "ns.b"});
    IRBatch unreadable = batch({entity("ent:b2", "bad", "ns.bad")});
    EXPECT_THROW(first->persist_ir(unreadable), py::ValueError);
    IRBatch fine = batch({entity("ent:p7", "person 9", "ns.a")});
    EXPECT_TRUE(first->persist_ir(fine).stored_ids.empty());
  }
  {
    // An opening of a store whose index stands writes nothing.
    Connection watch(path);
    const auto version = [&] { return watch.execute("pragma data_version").rows.at(0)[0].as_int(); };
    const std::int64_t before = version();
    { SQLiteStore again(path); }
    EXPECT_EQ(version(), before);
  }
  {
    // Another program drops a trigger and writes past it: the next write
    // of the open store remakes the index before it reads it.
    SQLiteStore store(path);
    IRBatch warm = batch({entity("ent:warm", "Warm", "ns.a")});
    store.persist_ir(warm);
    Connection db(path);
    db.execute("drop trigger ir_entity_labels_insert");
    db.execute(kPlainEntity, {"ent:sneaky", "ns.a", "2000", "2000", label_payload("\"Person 7\"")});
    db.commit();
    expect_write_as_scan(store, {entity("ent:p7b", "person 7", "ns.a"), claim("clm:p7", "ent:p7b", "p", "v")});
    expect_index_answers_as_scan(store, labels, {"ns.a", "ns.b"});
  }
}

// ---------------------------------------------------------------------------
// Record links

TEST_F(StoreTest, LinksDerivedFromEachKind) {
  SQLiteStore store(":memory:");
  auto b = batch({
      relation("rel:1", "ent:a", "knows", "ent:b"),
      relation("rel:2", "ent:a", nullptr, "ent:c"),  // no predicate: "None"
      relation("rel:3", "", "empty", "ent:d"),       // an empty end still links
      relation("rel:4", "ent:a", "half", nullptr),   // no destination: nothing
      claim("clm:1", "ent:a", "likes", "ent:tea", {"prov:1"}, {"span:1", "span:2"}),
      claim("clm:2", "ent:a", "age", 42),
      claim("clm:3", "ent:a", "city", "Paris"),
      rec("evt:1", RecordKind::EVT, Value::object(), {"prov:1"}),
  });
  store.persist_ir(b);
  EXPECT_EQ(edges(store), (EdgeSet{{"ent:a", "knows", "ent:b"},
                                   {"ent:a", "None", "ent:c"},
                                   {"", "empty", "ent:d"},
                                   {"ent:a", "likes", "ent:tea"},
                                   {"clm:1", "prov", "prov:1"},
                                   {"clm:1", "evidence", "span:1"},
                                   {"clm:1", "evidence", "span:2"},
                                   {"evt:1", "prov", "prov:1"}}));
}

TEST_F(StoreTest, RewritingARecordReplacesOnlyTheLinksItOwned) {
  SQLiteStore store(":memory:");
  auto first = batch({
      entity("ent:a", "Ann"),
      rec("ent:a", RecordKind::ENT, {{"label", "Ann"}}, {"prov:e"}, {"span:e"}),
      claim("clm:1", "ent:a", "likes", "ent:tea", {"prov:1"}, {"span:1", "span:2"}),
      claim("clm:2", "ent:a", "knows", "ent:bob"),
      relation("rel:1", "ent:a", "works_at", "ent:acme"),
  });
  store.persist_ir(first);
  // The claim changes its evidence and object; the entity is written again
  // after it; the relation moves its source.
  auto second = batch({
      claim("clm:1", "ent:a", "likes", "ent:coffee", {"prov:1"}, {"span:1"}),
      rec("ent:a", RecordKind::ENT, {{"label", "Ann"}}, {"prov:e"}, {"span:e"}),
      relation("rel:1", "ent:z", "works_at", "ent:acme"),
  });
  store.persist_ir(second);
  EXPECT_EQ(edges(store), (EdgeSet{{"ent:a", "likes", "ent:coffee"},
                                   {"clm:1", "prov", "prov:1"},
                                   {"clm:1", "evidence", "span:1"},
                                   {"ent:a", "knows", "ent:bob"},    // another claim's link stays
                                   {"ent:a", "prov", "prov:e"},      // the subject's own links stay
                                   {"ent:a", "evidence", "span:e"},
                                   {"ent:z", "works_at", "ent:acme"}}));
}

TEST_F(StoreTest, ClaimChangingItsSubjectAndSharedLinks) {
  SQLiteStore store(":memory:");
  auto first = batch({claim("clm:1", "ent:a", "p", "ent:o"), claim("clm:2", "ent:a", "q", "ent:o"),
                      relation("rel:s", "ent:b", "r", "ent:o"), claim("clm:3", "ent:b", "r", "ent:o")});
  store.persist_ir(first);
  // clm:1 moves to another subject; clm:3 shares its link with rel:s and moves its object.
  auto second = batch({claim("clm:1", "ent:c", "p", "ent:o"), claim("clm:3", "ent:b", "r", "ent:x")});
  store.persist_ir(second);
  EXPECT_EQ(edges(store), (EdgeSet{{"ent:c", "p", "ent:o"},
                                   {"ent:a", "q", "ent:o"},
                                   {"ent:b", "r", "ent:o"},  // still produced by the relation
                                   {"ent:b", "r", "ent:x"}}));
}

TEST_F(StoreTest, UnreadableEarlierVersions) {
  SQLiteStore store(":memory:");
  auto first = batch({rec("evt:1", RecordKind::EVT, Value::object(), {"prov:old"}), claim("clm:1", "ent:a", "p", "v")});
  store.persist_ir(first);
  query(store, "update ir_records set payload_json = 'not json'");
  auto evt = batch({rec("evt:1", RecordKind::EVT, Value::object(), {"prov:new"})});
  store.persist_ir(evt);  // its own provenance links are replaced
  EXPECT_EQ(edges(store), (EdgeSet{{"evt:1", "prov", "prov:new"}}));
  auto clm = batch({claim("clm:1", "ent:a", "p", "v2")});
  EXPECT_THROW(store.persist_ir(clm), py::ValueError);
}

TEST_F(StoreTest, EachLinkRecordsItsProducers) {
  SQLiteStore store(":memory:");
  auto b = batch({claim("clm:1", "ent:a", "p", "ent:o", {"prov:1"}), relation("rel:1", "ent:a", "p", "ent:o"),
                  rec("ent:a", RecordKind::ENT, {{"label", "A"}}, {"prov:1"})});
  store.persist_ir(b);
  std::set<std::tuple<std::string, std::string, std::string, std::string>> rows;
  for (const auto& row : query(store, "select src_id, edge_type, dst_id, producer_id from ir_link_producers").rows) {
    rows.emplace(row[0].as_text(), row[1].as_text(), row[2].as_text(), row[3].as_text());
  }
  EXPECT_EQ(rows, (std::set<std::tuple<std::string, std::string, std::string, std::string>>{
                      {"ent:a", "p", "ent:o", "clm:1"},
                      {"ent:a", "p", "ent:o", "rel:1"},
                      {"clm:1", "prov", "prov:1", "clm:1"},
                      {"ent:a", "prov", "prov:1", "ent:a"}}));
  // A rewrite replaces the record's own rows only.
  auto again = batch({claim("clm:1", "ent:b", "p", "ent:o")});
  store.persist_ir(again);
  EXPECT_EQ(count(store, "select count(*) from ir_link_producers where producer_id = 'clm:1'"), 1);
  EXPECT_EQ(count(store, "select count(*) from ir_link_producers where producer_id = 'rel:1'"), 1);
  EXPECT_EQ(edges(store), (EdgeSet{{"ent:a", "p", "ent:o"}, {"ent:b", "p", "ent:o"}, {"ent:a", "prov", "prov:1"}}));
}

TEST_F(StoreTest, DeletingARecordRemovesTheLinksOnlyItProduced) {
  SQLiteStore store(":memory:");
  auto b = batch({entity("ent:a", "Ann"), entity("ent:o", "Oslo"), claim("clm:1", "ent:a", "lives_in", "ent:o"),
                  claim("clm:2", "ent:a", "lives_in", "ent:o"), claim("clm:3", "ent:a", "likes", "ent:o")});
  store.persist_ir(b);
  store.delete_ir({"clm:3"});  // the only producer of its link
  EXPECT_EQ(edges(store), (EdgeSet{{"ent:a", "lives_in", "ent:o"}}));
  store.delete_ir({"clm:1"});  // clm:2 still produces the shared link
  EXPECT_EQ(edges(store), (EdgeSet{{"ent:a", "lives_in", "ent:o"}}));
  store.delete_ir({"clm:2"});
  EXPECT_TRUE(edges(store).empty());
  EXPECT_EQ(count(store, "select count(*) from ir_link_producers"), 0);
}

TEST_F(StoreTest, OpeningAnOlderStoreFillsTheProducerTable) {
  {
    SQLiteStore store(db_path());
    auto b = batch({claim("clm:1", "ent:a", "p", "ent:o", {"prov:1"}), claim("clm:2", "ent:a", "p", "ent:o")});
    store.persist_ir(b);
    // What a store written before links recorded their producers holds.
    query(store, "drop table ir_link_producers");
    query(store, "update ir_records set payload_json = 'not json' where id = 'missing'");
  }
  SQLiteStore reopened(db_path());
  EXPECT_EQ(count(reopened, "select count(*) from ir_link_producers"), 3);
  // clm:1 moves; the link clm:2 (written before the table existed) still produces stays.
  auto moved = batch({claim("clm:1", "ent:b", "p", "ent:o")});
  reopened.persist_ir(moved);
  EXPECT_EQ(edges(reopened), (EdgeSet{{"ent:a", "p", "ent:o"}, {"ent:b", "p", "ent:o"}}));
  // A second opening leaves the table as it is.
  query(reopened, "delete from ir_link_producers where producer_id = 'clm:2'");
  SQLiteStore third(db_path());
  EXPECT_EQ(count(third, "select count(*) from ir_link_producers where producer_id = 'clm:2'"), 0);
}

// ---------------------------------------------------------------------------
// Loading, packs, deleting

class LoadedStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = std::make_unique<SQLiteStore>(":memory:");
    std::vector<MIRLRecord> records;
    for (const char* id : {"clm:c", "clm:a", "ent:e", "clm:b", "ent:d"}) {
      records.push_back(rec(id, RecordKind::META, {{"n", id}}));
    }
    records.push_back(rec("evt:other", RecordKind::EVT, Value::object(), {}, {}, "other.ns", "user"));
    auto b = batch(std::move(records));
    store->persist_ir(b);
  }
  std::unique_ptr<SQLiteStore> store;
};

TEST_F(LoadedStoreTest, FiltersOrderAndPaging) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(store->load_ir().records.size(), 6u);
  EXPECT_EQ(store->load_ir(Ids{}).records.size(), 6u);  // an empty list filters nothing
  EXPECT_EQ(store->load_ir(std::nullopt, std::string()).records.size(), 6u);
  EXPECT_EQ(ids_of(store->load_ir(Ids{"ent:e", "missing", "clm:a", "ent:e"})), (Ids{"ent:e", "clm:a", "ent:e"}));
  EXPECT_EQ(store->load_ir(std::nullopt, std::string("other.ns")).records.size(), 1u);
  EXPECT_EQ(store->load_ir(std::nullopt, std::string("local.default"), std::string("user")).records.size(), 0u);
  EXPECT_TRUE(store->load_ir(std::nullopt, std::nullopt, std::nullopt, 0).records.empty());
  EXPECT_EQ(ids_of(store->load_ir(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2)),
            (Ids{"clm:c", "ent:d", "ent:e", "evt:other"}));
  EXPECT_EQ(ids_of(store->load_ir(std::nullopt, std::string("local.default"), std::nullopt, 2, 1)),
            (Ids{"clm:b", "clm:c"}));
  // Limit and offset act on the id order before the caller's order applies.
  EXPECT_EQ(ids_of(store->load_ir(Ids{"ent:e", "clm:a", "clm:b"}, std::nullopt, std::nullopt, 2)),
            (Ids{"clm:a", "clm:b"}));
  try {
    store->load_ir(std::nullopt, std::nullopt, std::nullopt, -1, -1);
    FAIL();
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "limit must be non-negative");  // the limit is checked first
  }
  try {
    store->load_ir(std::nullopt, std::nullopt, std::nullopt, std::nullopt, -1);
    FAIL();
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "offset must be non-negative");
  }
}

TEST_F(StoreTest, IdListsBeyondTheVariableLimitAreChunked) {
  SQLiteStore store(":memory:", 1);
  std::vector<MIRLRecord> records;
  std::vector<std::string> ids;
  for (int i = 0; i < 130; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "evt:%03d", i);
    records.push_back(rec(id, RecordKind::EVT, Value::object(), {std::string("prov:") + id}));
    ids.emplace_back(id);
  }
  auto b = batch(records);
  store.persist_ir(b);
  // The pool's one connection now binds at most 40 values per statement.
  store.with_connection([](Connection& db) { sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 40); });
  std::vector<std::string> wanted(ids.rbegin(), ids.rend());
  wanted.push_back("evt:000");  // repeated
  wanted.push_back("evt:missing");
  const IRBatch loaded = store.load_ir(wanted);
  std::vector<std::string> expect(ids.rbegin(), ids.rend());
  expect.push_back("evt:000");
  EXPECT_EQ(ids_of(loaded), expect);
  // Paging over the chunked read: id order, offset 5, limit 3, then the caller's order.
  EXPECT_EQ(ids_of(store.load_ir(wanted, std::nullopt, std::nullopt, 3, 5)),
            (std::vector<std::string>{"evt:007", "evt:006", "evt:005"}));
  store.delete_ir(std::vector<std::string>(ids.begin(), ids.begin() + 120));
  EXPECT_EQ(count(store, "select count(*) from ir_records"), 10);
  EXPECT_EQ(count(store, "select count(*) from ir_edges"), 10);
}

TEST_F(StoreTest, ReadPack) {
  SQLiteStore store(":memory:");
  m::Pack pack = m::make_pack("pack:1", "exact", "people", {"clm:1"}, {{"k", "v"}}, 100, true, 12);
  auto b = batch({pack.to_record(), claim("clm:1", "ent:a", "p", "v")});
  store.persist_ir(b);
  const m::Pack read = store.read_pack("pack:1");
  EXPECT_EQ(read.mode, "exact");
  EXPECT_EQ(read.refs, std::vector<std::string>({"clm:1"}));
  EXPECT_EQ(read.budget, 100);
  for (const char* id : {"clm:1", "pack:none"}) {
    try {
      store.read_pack(id);
      ADD_FAILURE();
    } catch (const py::KeyError& e) {
      EXPECT_STREQ(e.what(), id);
    }
  }
}

TEST_F(StoreTest, DeleteRemovesEveryRowKeyedByTheIds) {
  SQLiteStore store(":memory:");
  auto b = batch({
      rec("raw:1", RecordKind::RAW, {{"content", "text"}}),
      rec("span:1", RecordKind::SPAN, {{"raw_id", "raw:1"}, {"start", 0}, {"end", 4}}, {}, {"raw:1"}),
      rec("sym:1", RecordKind::SYM, {{"symbol", "$"}, {"expansion", "x"}}),
      rec("pack:1", RecordKind::PACK, {{"mode", "exact"}}),
      rec("prov:1", RecordKind::PROV),
      entity("ent:a", "Ann"),
      claim("clm:1", "ent:a", "likes", "ent:b", {"prov:1"}),
      relation("rel:1", "ent:c", "knows", "ent:a"),
  });
  store.persist_ir(b);
  store.with_connection([](Connection& db) {
    for (const char* id : {"raw:1", "clm:1"}) {
      db.execute("insert into vector_index (record_id, model_name, dimension, source_text, vector_json, updated_at) "
                 "values (?, 'm', 1, 't', '[1]', ?)", {id, kT0});
      db.execute("insert into projection_index (projection_id, record_id, projection_kind, projection_text, "
                 "metadata_json, updated_at) values (?, ?, 'k', 't', '{}', ?)", {std::string("p-") + id, id, kT0});
    }
    db.execute("insert into prov_log (id, payload_json) values ('prov:orphan', '{}')");
    db.commit();
  });
  store.delete_ir({"raw:1", "clm:1", "clm:1", "prov:orphan"}, false);
  EXPECT_EQ(count(store, "select count(*) from raw_docs"), 0);
  EXPECT_EQ(count(store, "select count(*) from raw_spans"), 1);  // a span outlives its source unless listed
  EXPECT_EQ(count(store, "select count(*) from prov_log where id = 'prov:orphan'"), 0);
  EXPECT_EQ(count(store, "select count(*) from projection_index"), 0);
  EXPECT_EQ(count(store, "select count(*) from vector_index"), 2);  // vectors kept on request
  // The claim's own link goes with it (nothing else produces it); links that
  // start or end at a deleted id go.
  EXPECT_EQ(edges(store), (EdgeSet{{"ent:c", "knows", "ent:a"}}));
  store.delete_ir({"ent:a"});
  EXPECT_TRUE(edges(store).empty());
  store.delete_ir({"clm:1", "sym:1", "pack:1"});
  EXPECT_EQ(count(store, "select count(*) from vector_index"), 1);
  EXPECT_EQ(count(store, "select count(*) from symbol_table"), 0);
  EXPECT_EQ(count(store, "select count(*) from pack_store"), 0);
  EXPECT_NO_THROW(store.delete_ir({"clm:1", "sym:1"}));  // again: nothing to do
}

// ---------------------------------------------------------------------------
// Tracing

TEST_F(StoreTest, TraceWalksReferencesBreadthFirst) {
  SQLiteStore store(":memory:");
  auto b = batch({
      rec("clm:root", RecordKind::CLM, {{"subject", "ent:missing"}, {"object", "ent:b"}, {"predicate", "p"}},
          {"prov:gone", "clm:root"}, {"span:1", "prov:gone"}),
      rec("ent:b", RecordKind::ENT, {{"label", "B"}}, {}, {"clm:root"}),
      rec("span:1", RecordKind::SPAN, {{"raw_id", "raw:1"}, {"start", 0}, {"end", 1}, {"object", 5}}),
      rec("raw:1", RecordKind::RAW, {{"content", "x"}}),
      rec("evt:lone", RecordKind::EVT),
  });
  store.persist_ir(b);
  const TraceGraph g = store.trace("clm:root");
  EXPECT_EQ(g.root_id, "clm:root");
  std::vector<std::string> nodes;
  for (const auto& r : g.nodes) nodes.push_back(r.id);
  EXPECT_EQ(nodes, (std::vector<std::string>{"clm:root", "span:1", "ent:b", "raw:1"}));
  Value want = Value::array();
  for (auto [s, d] : std::vector<std::pair<const char*, const char*>>{{"clm:root", "prov:gone"},
                                                                      {"clm:root", "clm:root"},
                                                                      {"clm:root", "span:1"},
                                                                      {"clm:root", "ent:b"},
                                                                      {"span:1", "raw:1"},
                                                                      {"ent:b", "clm:root"}}) {
    want.push_back({{"src", s}, {"type", "trace"}, {"dst", d}});
  }
  EXPECT_EQ(g.edges, want);  // no edge to the missing subject; one edge for prov and evidence both
  const TraceGraph lone = store.trace("evt:lone");
  EXPECT_EQ(lone.nodes.size(), 1u);
  EXPECT_TRUE(lone.edges.empty());
  try {
    store.trace("clm:none");
    FAIL();
  } catch (const py::KeyError& e) {
    EXPECT_STREQ(e.what(), "clm:none");
  }
}

// ---------------------------------------------------------------------------
// Statistics and listings

TEST_F(StoreTest, StatisticsOfAnEmptyStore) {
  SQLiteStore store(":memory:");
  const Value s = store.get_stats();
  for (const char* key : {"total_records", "vector_entries", "pack_entries", "namespaces", "scopes", "benchmark_runs",
                          "machine_artifacts", "surface_artifacts", "edge_count", "doc_status_count", "max_degree",
                          "connected_nodes", "isolated_nodes", "drifted_vectors", "docs_today", "records_today",
                          "superseded_count", "contradicted_count", "knowledge_node_count",
                          "knowledge_edge_count"}) {
    EXPECT_EQ(s[key], 0) << key;
  }
  EXPECT_EQ(s["knowledge_graph"]["projection_version"], "knowledge-graph/5");
  EXPECT_TRUE(s["avg_degree"].is_number_float());
  EXPECT_EQ(s["avg_degree"], 0.0);
  EXPECT_TRUE(s["max_degree_node"].is_null());
  EXPECT_EQ(s["record_kinds"], Value::object());
  EXPECT_EQ(s["vector_models"], Value::array());
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "total_records", "vector_entries", "pack_entries", "namespaces", "scopes", "benchmark_runs",
                      "machine_artifacts", "surface_artifacts", "edge_count", "doc_status_count", "knowledge_graph",
                      "knowledge_node_count", "knowledge_edge_count", "record_kinds", "edge_kinds", "avg_degree", "max_degree", "max_degree_node", "connected_nodes",
                      "isolated_nodes", "vector_models", "drifted_vectors", "doc_statuses", "docs_today",
                      "records_today", "superseded_count", "contradicted_count"}));
}

TEST_F(StoreTest, StatisticsCountsDegreesAndDays) {
  struct DegreeCase {
    int records, edges;
    double avg;
  };
  for (const DegreeCase& c : std::vector<DegreeCase>{{16, 1, 0.12}, {16, 3, 0.38}, {3, 1, 0.67}}) {
    SQLiteStore store(":memory:");
    std::vector<MIRLRecord> records;
    for (int i = 0; i < c.records; ++i) {
      records.push_back(rec("evt:" + std::to_string(i), RecordKind::EVT, Value::object(),
                            i < c.edges ? std::vector<std::string>{"evt:" + std::to_string(i + 1)} : std::vector<std::string>{}));
    }
    auto b = batch(std::move(records));
    store.persist_ir(b);
    EXPECT_DOUBLE_EQ(store.get_stats()["avg_degree"].get<double>(), c.avg) << c.records << "/" << c.edges;
  }
  SQLiteStore store(":memory:");
  const std::string today = py::utc_now().substr(0, 10);
  auto b = batch({claim("clm:1", "x", "p", "v"), claim("clm:2", "x", "p", "v"), claim("clm:3", "x", "p", "v"),
                  relation("rel:1", "ent:a", "p", "ent:b"), relation("rel:2", "ent:self", "p", "ent:self")});
  b.records[0].created_at = today + "T00:00:00+00:00";
  b.records[1].created_at = "2001-01-01T23:59:59+00:00";
  b.records[2].created_at = "2999-01-01T00:00:00+00:00";
  b.records[2].status = m::Status::SUPERSEDED;
  store.persist_ir(b);
  store.with_connection([&](Connection& db) {
    db.execute("insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
               "values ('odd:1', 'ODD', 'n', 's', 'contradicted', 1, ?, ?, '{}')", {kT0, kT0});
    for (const char* model : {"m1", "m2"}) {
      db.execute("insert into vector_index (record_id, model_name, dimension, source_text, vector_json, updated_at) "
                 "values ('clm:1', ?, 3, 't', '[]', '2000-01-01')", {model});
    }
    db.execute("insert into vector_index (record_id, model_name, dimension, source_text, vector_json, updated_at) "
               "values ('gone:1', 'm1', 3, 't', '[]', '2000-01-01')");
    db.commit();
  });
  const Value s = store.get_stats();
  EXPECT_EQ(s["total_records"], 6);
  EXPECT_EQ(s["record_kinds"], Value({{"#", 3}, {">", 2}}));  // the ODD row is counted but has no symbol
  EXPECT_EQ(s["edge_kinds"], Value({{"p", 2}}));
  EXPECT_EQ(s["max_degree"], 2);
  EXPECT_EQ(s["max_degree_node"], "ent:self");  // a link to itself counts twice
  EXPECT_EQ(s["connected_nodes"], 3);
  EXPECT_EQ(s["isolated_nodes"], 3);
  EXPECT_EQ(s["vector_entries"], 3);
  EXPECT_EQ(s["vector_models"], Value::parse(R"([{"model":"m1","dimension":3,"count":2},{"model":"m2","dimension":3,"count":1}])"));
  EXPECT_EQ(s["drifted_vectors"], 2);  // the vector of a deleted record does not count
  EXPECT_EQ(s["records_today"], 2);    // today and the future
  EXPECT_EQ(s["superseded_count"], 1);
  EXPECT_EQ(s["contradicted_count"], 1);
  EXPECT_EQ(s["namespaces"], 2);
}

// The degree figures, read in one pass over both end indexes, equal the
// plain statements' on skewed edges written by plain SQL: ties (the first id
// in the ids' order wins), a hub, loops, ids that are prefixes of others, the
// empty id, ids that are not records, and an id stored as a blob.
TEST_F(StoreTest, DegreeFiguresEqualThePlainStatements) {
  struct Case {
    const char* what;
    std::vector<std::array<std::string, 2>> edges;
    bool blob = false;
  };
  std::vector<Case> cases = {
      {"no edges", {}},
      {"a tie of two, the later id written first", {{"b", "x"}, {"a", "y"}, {"b", "z"}, {"a", "w"}}},
      {"a tie won by an end id", {{"m", "c"}, {"n", "c"}, {"c2", "o"}, {"c2", "p"}}},
      {"a loop against a hub of outgoing ends", {{"self", "self"}, {"hub", "1"}, {"hub", "2"}, {"q", "self"}}},
      {"prefixes and the empty id", {{"a", "ab"}, {"ab", "a"}, {"", "a"}, {"", "ab"}, {"ab", "abc"}}},
      {"non-ASCII ids", {{"\xc3\xa9", "e"}, {"e", "\xc3\xa9"}, {"z", "e"}}},
      {"an id stored as a blob", {{"k", "l"}, {"k", "m"}}, true},
  };
  std::vector<std::array<std::string, 2>> skewed;
  for (int i = 0; i < 300; ++i) skewed.push_back({"n:" + std::to_string(i % 17), "n:" + std::to_string((i * 7) % 29)});
  cases.push_back({"many ids, skewed", skewed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SQLiteStore store(":memory:");
    Value want;
    store.with_connection([&](Connection& db) {
      for (std::size_t i = 0; i < c.edges.size(); ++i)
        db.execute("insert into ir_edges (src_id, edge_type, dst_id) values (?, ?, ?)",
                   {c.edges[i][0], "t" + std::to_string(i), c.edges[i][1]});
      if (c.blob) db.execute("insert into ir_edges (src_id, edge_type, dst_id) values (x'6b', 't', 'k')");
      db.commit();
      vesk::sqlite::Result top = db.execute(
          "select node_id, total_deg from (  select node_id, sum(deg) as total_deg from (    select src_id as "
          "node_id, count(*) as deg from ir_edges group by src_id    union all    select dst_id as node_id, count(*) "
          "as deg from ir_edges group by dst_id  ) group by node_id) order by total_deg desc limit 1");
      want = Value::object();
      want["max_degree"] = top.first() ? (*top.first())[1].as_int() : 0;
      want["max_degree_node"] = top.first() ? Value((*top.first())[0].as_text()) : Value(nullptr);
      want["connected_nodes"] = db.execute(
                                      "select count(distinct n) from (  select src_id as n from ir_edges  union  "
                                      "select dst_id as n from ir_edges)")
                                    .first()
                                    ->operator[](0)
                                    .as_int();
    });
    const Value s = store.get_stats();
    Value got = Value::object();
    for (const char* key : {"max_degree", "max_degree_node", "connected_nodes"}) got[key] = s[key];
    EXPECT_EQ(got, want);
  }
}

// The statistics as the kept counts give them and as the plain statements
// count what is stored (the counts' meta row set aside for the second).
std::pair<Value, Value> kept_and_plain_stats(SQLiteStore& store) {
  store._wait_for_kept_counts();
  std::string meta;
  store.with_connection([&](Connection& db) {
    EXPECT_TRUE(vesk::storage::record_counts_current(db));
    meta = db.execute("select value from ir_count_meta where key = 'record_counts'").rows.at(0)[0].as_text();
  });
  const Value kept = store.get_stats();
  const auto set_meta = [&](const std::string& value) {
    store.with_connection([&](Connection& db) {
      db.execute("update ir_count_meta set value = ? where key = 'record_counts'", {value});
      db.commit();
    });
  };
  set_meta("set aside");
  const Value plain = store.get_stats();
  set_meta(meta);
  return {kept, plain};
}

// Records of every kind the statistics split (kinds, statuses, namespaces,
// scopes, days, links), and vectors written by plain SQL: drifted, not
// drifted, and of a record that is not stored.
void write_statistics_fixture(SQLiteStore& store) {
  auto b = batch({claim("clm:1", "ent:a", "p", "v", {"raw:1"}), claim("clm:2", "ent:a", "q", "w", {"raw:1", "clm:1"}),
                  claim("clm:3", "ent:b", "p", "v"), relation("rel:1", "ent:a", "knows", "ent:b"),
                  relation("rel:2", "ent:self", "p", "ent:self"), entity("ent:a", "Ann", "other.ns"),
                  rec("evt:1", RecordKind::EVT, Value::object(), {"clm:1"}, {}, "alpha", "s2")});
  b.records[0].created_at = py::utc_now().substr(0, 10) + "T00:00:00+00:00";
  b.records[1].created_at = "2999-01-01T00:00:00+00:00";
  b.records[2].status = m::Status::SUPERSEDED;
  store.persist_ir(b);
  store.with_connection([&](Connection& db) {
    const char* vectors = "insert into vector_index (record_id, model_name, dimension, source_text, vector_json, "
                          "updated_at) ";
    db.execute(std::string(vectors) + "select id, 'm1', 3, 't', '[]', '2000-01-01' from ir_records");
    db.execute(std::string(vectors) + "select id, 'm2', 8, 't', '[]', '2999-01-01' from ir_records where kind = 'CLM'");
    db.execute(std::string(vectors) + "values ('gone:1', 'm1', 3, 't', '[]', '2000-01-01')");
    db.execute("insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
               "values ('odd:1', 'ODD', 'n', 's', 'contradicted', 1, ?, ?, '{}')",
               {kT0, kT0});
    db.commit();
  });
}

// The statistics from the kept counts equal the plain statements after plain
// SQL writes of every form, with recursive triggers off and on: inserts
// that replace or are ignored, upserts, updates that replace, moved keys,
// deletes, records deleted under their vectors and added again.
TEST_F(StoreTest, StatisticsFromKeptCountsEqualThePlainStatements) {
  struct Case {
    const char* what;
    std::vector<const char*> sql;
  };
  const std::vector<Case> cases = {
      {"records replaced under another namespace, scope, kind and status",
       {"insert or replace into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
        "select id, 'ENT', 'other', 'elsewhere', 'superseded', 1, '2001-01-01', '2999-12-31', '{}' from ir_records "
        "where kind = 'CLM'"}},
      {"records inserted or ignored, and upserted",
       {"insert or ignore into ir_records select * from ir_records",
        "insert into ir_records select * from ir_records where true on conflict (id) do update set status = "
        "'contradicted', updated_at = '1999-01-01', ns = 'up'"}},
      {"updates of updated_at, created_at and status",
       {"update ir_records set updated_at = '2500-01-01' where rowid % 2 = 0",
        "update ir_records set created_at = strftime('%Y-%m-%d', 'now') || 'T12' where rowid % 3 = 0",
        "update ir_records set status = 'superseded' where rowid % 3 = 1",
        "update ir_records set created_at = x'32393939' where rowid % 5 = 0"}},
      {"ids moved, onto other records too",
       {"update or replace ir_records set id = 'moved:' || id where rowid % 2 = 1",
        "update or replace ir_records set id = (select min(id) from ir_records) where rowid = (select max(rowid) "
        "from ir_records)"}},
      {"records deleted under their vectors", {"delete from ir_records where rowid % 2 = 0"}},
      {"records deleted and added again",
       {"create temp table saved as select * from ir_records", "delete from ir_records where rowid % 2 = 0",
        "insert into ir_records select id, kind, ns, scope, status, conf, t0, t1, created_at, '2999-12-31', "
        "payload_json from saved where id not in (select id from ir_records)"}},
      {"vectors replaced, moved, updated and deleted",
       {"insert or replace into vector_index (record_id, model_name, dimension, source_text, vector_json, "
        "updated_at) select record_id, model_name, 16, 't', '[]', '2000-01-01' from vector_index where rowid % 2 = 0",
        "update or replace vector_index set model_name = 'm2' where model_name = 'm1' and rowid % 3 = 0",
        "update vector_index set updated_at = '3000-01-01' where rowid % 4 = 1",
        "update or replace vector_index set record_id = 'gone:2' where rowid % 5 = 2",
        "update vector_index set record_id = 'clm:3' where record_id = 'gone:1'",
        "delete from vector_index where rowid % 7 = 3", "insert or ignore into vector_index select * from vector_index",
        "insert into vector_index select * from vector_index where true on conflict do update set dimension = 4"}},
      {"record edges replaced by their ends and by their id, moved and deleted",
       {"insert or replace into ir_edges (src_id, edge_type, dst_id) select src_id, edge_type, dst_id from ir_edges "
        "where id % 2 = 0",
        "insert or replace into ir_edges (id, src_id, edge_type, dst_id) select id, dst_id, 'flipped', src_id from "
        "ir_edges where id % 3 = 0",
        "update or replace ir_edges set src_id = dst_id where id % 4 = 1",
        "update ir_edges set dst_id = 'new:' || dst_id where id % 3 = 1",
        "update or replace ir_edges set id = id + 1 where id % 5 = 2",
        "insert or ignore into ir_edges (src_id, edge_type, dst_id) select src_id, edge_type, dst_id from ir_edges",
        "insert into ir_edges (src_id, edge_type, dst_id) values ('hub', 't', 'hub'), ('hub', 't', 'hub') on "
        "conflict do nothing",
        "delete from ir_edges where id % 7 = 3"}},
      {"an end stored as a blob", {"insert into ir_edges (src_id, edge_type, dst_id) values (x'6b', 't', 'k')"}},
      {"everything deleted", {"delete from ir_edges", "delete from vector_index", "delete from ir_records"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool recursive : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (recursive ? " (recursive triggers)" : ""));
      SQLiteStore store(db_path("case" + std::to_string(n++) + ".db"));
      write_statistics_fixture(store);
      const auto [kept, plain] = kept_and_plain_stats(store);
      EXPECT_EQ(kept, plain);
      EXPECT_GT(kept["drifted_vectors"].get<std::int64_t>(), 0);
      {
        PlainWriter other(store.path());
        if (recursive) other("pragma recursive_triggers = on");
        for (const char* sql : c.sql) other(sql);
      }
      const auto [kept_after, plain_after] = kept_and_plain_stats(store);
      EXPECT_EQ(kept_after, plain_after);
      EXPECT_NE(plain_after, plain);  // the case changed what is counted
    }
  }
}

// The store's own writes keep the counts: records written again with other
// statuses and times, links given up, records deleted with and without
// their vectors, on a file and in memory.
// A store whose kept triggers (the record counts', the graph's counts', the
// kept copy's and the tally's) are stored in another text, as a build that
// writes them otherwise left them, gets this build's at its opening, in one
// short transaction and without a count: the counts the old ones kept stay
// exact. Once current, opening writes nothing.
TEST_F(StoreTest, KeptTriggersOfAnotherTextAreMadeAgainAtOpening) {
  {
    SQLiteStore store(db_path());
    write_statistics_fixture(store);
  }
  const std::vector<std::string> names = {"ir_records_count_insert", "knowledge_nodes_count_insert",
                                          "knowledge_edges_hub_insert", "knowledge_edges_tally_insert"};
  std::map<std::string, std::string> current;
  {
    PlainWriter old(db_path());
    for (const std::string& name : names) {
      const std::string sql =
          old.db.execute("select sql from sqlite_master where name = ?", {name}).rows.at(0)[0].as_text();
      current[name] = sql;
      std::string earlier = sql;
      const std::size_t at = earlier.find(" begin ");
      ASSERT_NE(at, std::string::npos) << name;
      earlier.replace(at, 7, "  begin  ");
      old("drop trigger " + name);
      old(earlier);
    }
    // A write the earlier text keeps counted.
    old(kPlainEntity, {"ent:plain", "ns.a", "2024-01-02T00:00:00+00:00", "2024-01-02T00:00:00+00:00",
                       label_payload("\"Plain\"")});
  }
  {
    SQLiteStore store(db_path());
    store.with_connection([&](Connection& db) {
      for (const std::string& name : names)
        EXPECT_EQ(db.execute("select sql from sqlite_master where name = ?", {name}).rows.at(0)[0].as_text(),
                  current[name])
            << name;
    });
    const auto [kept, plain] = kept_and_plain_stats(store);
    EXPECT_EQ(kept, plain);
  }
  Connection watch(db_path());
  const auto version = [&] { return watch.execute("pragma data_version").rows.at(0)[0].as_int(); };
  const std::int64_t before = version();
  { SQLiteStore again(db_path()); }
  EXPECT_EQ(version(), before);
}

TEST_F(StoreTest, StatisticsFromKeptCountsFollowTheStoresOwnWrites) {
  for (const std::string& path : {db_path(), std::string(":memory:")}) {
    SCOPED_TRACE(path);
    SQLiteStore store(path);
    write_statistics_fixture(store);
    auto again = batch({claim("clm:1", "ent:a", "p", "v"), claim("clm:2", "ent:b", "q", "w", {"clm:3"}),
                        relation("rel:2", "ent:self", "p", "ent:a")});
    again.records[0].status = m::Status::CONTRADICTED;
    again.records[1].updated_at = "2999-06-01T00:00:00+00:00";
    store.persist_ir(again);
    auto [kept, plain] = kept_and_plain_stats(store);
    EXPECT_EQ(kept, plain);
    store.delete_ir({"clm:2", "rel:1"});
    store.delete_ir({"ent:a"}, false);
    std::tie(kept, plain) = kept_and_plain_stats(store);
    EXPECT_EQ(kept, plain);
    EXPECT_EQ(kept["contradicted_count"], 2);
  }
}

// A store made before the kept counts (or left half counted, or with counts
// that went wrong) gets them on opening, counted from what is stored, also
// when another program writes between the claim of the count and the count;
// opened again, it is only read.
TEST_F(StoreTest, OpeningAnOlderStoreCountsItsRecords) {
  struct Case {
    const char* what;
    std::vector<std::string> sql;
  };
  const std::vector<Case> cases = {
      {"made before the kept counts",
       {"drop table ir_record_counts", "drop table ir_record_day_counts", "drop table ir_vector_counts",
        "drop table ir_edge_type_counts", "drop table ir_edge_end_counts", "drop table ir_count_pending",
        "drop table ir_count_meta"}},
      {"left half counted long ago, with counts gone wrong",
       {"update ir_record_counts set n = n + 5", "delete from ir_edge_end_counts where node_id > 'ent'",
        "update ir_vector_counts set drifted = 0, n = 1",
        "update ir_count_meta set value = 'counting 1 gone 1000' where key = 'record_counts'"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool write_while_counting : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (write_while_counting ? ", written to while counted" : ""));
      const std::string path = db_path("older" + std::to_string(n++) + ".db");
      {
        SQLiteStore store(path);
        write_statistics_fixture(store);
      }
      {
        PlainWriter old(path);
        old.db.execute("begin");
        std::vector<std::string> triggers;
        old.db.each("select name from sqlite_master where type = 'trigger' and name like '%\\_count\\_%' escape '\\' "
                    "and tbl_name in ('ir_records', 'vector_index', 'ir_edges')",
                    {}, [&](vesk::sqlite::Row& row) { triggers.push_back(row[0].as_text()); });
        EXPECT_EQ(triggers.size(), 21u);
        if (std::string(c.what).starts_with("made before"))
          for (const std::string& t : triggers) old.db.execute("drop trigger " + t);
        for (const std::string& sql : c.sql) old.db.execute(sql);
        old.db.commit();
      }
      if (write_while_counting) {
        vesk::storage::_set_after_record_count_claim([&] {
          PlainWriter other(path);
          other("insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
                "values ('late:1', 'CLM', 'late', 's', 'superseded', 1, ?, ?, '{}')",
                {kT0, "2999-01-01"});
          other("insert or replace into vector_index (record_id, model_name, dimension, source_text, vector_json, "
                "updated_at) values ('late:1', 'm1', 3, 't', '[]', '2000-01-01')");
          other("insert into ir_edges (src_id, edge_type, dst_id) values ('late:1', 'p', 'clm:1')");
          other("delete from ir_records where id = 'odd:1'");
        });
      }
      SQLiteStore store(path);
      vesk::storage::_set_after_record_count_claim({});
      const auto [kept, plain] = kept_and_plain_stats(store);
      EXPECT_EQ(kept, plain);
      EXPECT_EQ(kept["superseded_count"], write_while_counting ? 2 : 1);
      store.close();
      // (The opening after plain writes may have work of its own on them:
      // the opening after it has none.)
      { SQLiteStore settle(path); }
      Connection watch(path);
      const auto version = [&] { return watch.execute("pragma data_version").rows.at(0)[0].as_int(); };
      const std::int64_t before = version();
      { SQLiteStore again(path); }
      EXPECT_EQ(version(), before);
    }
  }
}

// What a store answers that its kept counts serve: the statistics (the
// graph's among them) and a page of the graph.
Value counted_answers(SQLiteStore& store) {
  vesk::knowledge_graph::NamespacePageQuery page;
  page.namespace_ = "local.default";
  page.limit = 5;
  Value out = Value::object();
  out["stats"] = store.get_stats();
  out["page"] = store.knowledge_namespace_page(page);
  return out;
}

std::string meta_of(const std::string& path, const char* sql) {
  Connection db(path);
  return db.execute(sql).rows.at(0)[0].as_text();
}
constexpr const char* kRecordMeta = "select value from ir_count_meta where key = 'record_counts'";
constexpr const char* kViewMeta = "select value from knowledge_graph_meta where key = 'view_counts'";

// A store whose kept counts are stale (an earlier form of the graph's, a
// record count left long ago, and counts gone wrong), copied beside `path`'s
// name: written through a store, then made stale by plain SQL. Returns what
// the store answered while its counts were current.
Value stale_store(const std::string& path) {
  {
    SQLiteStore store(path);
    write_statistics_fixture(store);
  }
  Value answers;
  {
    // (Read from a store opened again: an opening takes away record edges
    // whose ends are not stored.)
    SQLiteStore store(path);
    answers = counted_answers(store);
  }
  PlainWriter old(path);
  old("update knowledge_graph_meta set value = '6' where key = 'view_counts'");
  old("update knowledge_node_counts set n = n + 5");
  old("update ir_record_counts set n = n + 5");
  old("update ir_count_meta set value = 'counting 1 gone 1000' where key = 'record_counts'");
  return answers;
}

// Once the store's first count is done: both sets of kept counts current,
// the answers `answers`, and the kept statistics equal to the plain ones.
void expect_counts_landed(SQLiteStore& store, const std::string& path, const Value& answers) {
  store._wait_for_kept_counts();
  EXPECT_EQ(meta_of(path, kRecordMeta), "1");
  EXPECT_EQ(meta_of(path, kViewMeta), "9");
  EXPECT_EQ(counted_answers(store), answers);
  const auto [kept, plain] = kept_and_plain_stats(store);
  EXPECT_EQ(kept, plain);
}

// A store opened with stale kept counts serves at once: its first count runs
// on the store's thread after the opening, and until it lands (held here by
// the hooks between claim and count) the answers count what is stored,
// also after a write of the store; then the kept counts land, current and
// equal to the plain statements.
TEST_F(StoreTest, AStaleStoreServesAtOnceAndCountsAfterItsOpening) {
  const std::string path = db_path("stale.db");
  const Value before = stale_store(path);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int held = 0;
  const auto hold = [&] {
    std::unique_lock lock(mu);
    ++held;
    cv.notify_all();
    // (Bounded: an opening that counted in place would wait here.)
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
  };
  vesk::storage::_set_after_record_count_claim(hold);
  vesk::knowledge_graph::_set_after_view_count_claim(hold);
  SQLiteStore store(path);
  vesk::storage::_set_after_record_count_claim({});
  vesk::knowledge_graph::_set_after_view_count_claim({});
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held >= 1; });
  }
  EXPECT_TRUE(meta_of(path, kRecordMeta).starts_with("counting 1 "));
  EXPECT_TRUE(meta_of(path, kViewMeta).starts_with("counting 9 "));
  EXPECT_EQ(counted_answers(store), before);
  // A write while the count waits, by the store and by another program.
  auto late = batch({claim("clm:late", "ent:a", "p", "later")});
  store.persist_ir(late);
  {
    PlainWriter other(path);
    other("insert into ir_edges (src_id, edge_type, dst_id) values ('clm:late', 'p', 'clm:1')");
  }
  const Value written = counted_answers(store);
  EXPECT_NE(written, before);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  expect_counts_landed(store, path, written);
  EXPECT_EQ(held, 2);
}

// A store closed while its first count runs neither waits for the count nor
// leaves it claimed: the claim is given up, and the next opening counts.
TEST_F(StoreTest, ClosingAStoreWhileItCountsLeavesTheCountToTheNextOpening) {
  const std::string path = db_path("stale-closed.db");
  const Value before = stale_store(path);
  std::atomic<bool> closing{false};
  vesk::storage::_set_after_record_count_claim([&] {
    for (int i = 0; !closing && i < 10000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  {
    SQLiteStore store(path);
    vesk::storage::_set_after_record_count_claim({});
    store.add_close_hook([&] { closing = true; });
    store.close();
  }
  for (const char* sql : {kRecordMeta, kViewMeta}) {
    const std::string meta = meta_of(path, sql);
    EXPECT_TRUE(meta.starts_with("counting ") && meta.ends_with(" 0")) << meta;
  }
  SQLiteStore again(path);
  expect_counts_landed(again, path, before);
}

// A fork while the store's first count is under way (held between its
// claim and its count): the child, under an alarm that ends it should it
// hang, opens the store afresh and writes through it, or is refused SQLite
// at once with the remedy; it never waits on the parent's count, which then
// lands in the parent.
TEST_F(StoreTest, AChildForkedDuringTheFirstCountNeverWaitsOnIt) {
  const std::string path = db_path("stale-forked.db");
  stale_store(path);
  std::atomic<bool> counting{false}, go{false};
  const auto hold = [&] {
    counting = true;
    for (int i = 0; !go && i < 30000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  vesk::storage::_set_after_record_count_claim(hold);
  vesk::knowledge_graph::_set_after_view_count_claim(hold);
  SQLiteStore store(path);
  vesk::storage::_set_after_record_count_claim({});
  vesk::knowledge_graph::_set_after_view_count_claim({});
  while (!counting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    int code = 1;
    try {
      SQLiteStore own(path);
      auto b = batch({claim("clm:child", "ent:a", "p", "from the child")});
      own.persist_ir(b);
      code = 0;
    } catch (const py::RuntimeError& e) {
      code = std::string(e.what()).find("the spawn or forkserver start method") != std::string::npos ? 0 : 2;
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  go = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's status: " << status;
  store._wait_for_kept_counts();
  const auto [kept, plain] = kept_and_plain_stats(store);
  EXPECT_EQ(kept, plain);
}

// A program that holds the locks of both sets of kept counts of the store
// at `path` as a counter holds them while it counts, until it is killed.
// (Forked: the child only opens the lock file, locks it and waits.)
class CountLockHolder {
 public:
  explicit CountLockHolder(const std::string& path) {
    const std::string file = vesk::storage::kept_count_lock_file(path);
    const off_t bytes[] = {static_cast<off_t>(vesk::storage::kept_count_lock_byte("ir_count_meta", "record_counts")),
                           static_cast<off_t>(vesk::storage::kept_count_lock_byte("knowledge_graph_meta", "view_counts"))};
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
      for (const off_t byte : bytes) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = byte;
        lock.l_len = 1;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(1);
      }
      const char c = 'x';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    locked_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~CountLockHolder() { kill(); }
  CountLockHolder(const CountLockHolder&) = delete;
  CountLockHolder& operator=(const CountLockHolder&) = delete;
  bool locked() const { return locked_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// The claims of both sets' counts as a counter of this form writes them,
// now, saying (`locked`) that it holds their locks or not.
std::pair<std::string, std::string> write_claims(const std::string& path, bool locked) {
  const std::string now = std::to_string(static_cast<std::int64_t>(std::time(nullptr)));
  const std::string mark = locked ? std::string(vesk::storage::kLockedClaimMark) : "";
  const std::pair<std::string, std::string> claims{"counting 1 12-34" + mark + " " + now,
                                                   "counting 9 56-78" + mark + " " + now};
  PlainWriter other(path);
  other("update ir_count_meta set value = ? where key = 'record_counts'", {claims.first});
  other("update knowledge_graph_meta set value = ? where key = 'view_counts'", {claims.second});
  return claims;
}

// Waits, a minute at most, for both sets of kept counts to be current.
bool counts_land_within_a_minute(const std::string& path) {
  for (int i = 0; i < 600; ++i) {
    if (meta_of(path, kRecordMeta) == "1" && meta_of(path, kViewMeta) == "9") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A store that opens while another program counts leaves the count to it
// while it lives (its answers count what is stored), also past a look at
// the claims; once that program is killed, the running store takes the
// counts over without being opened again, and they land exact (the stale
// counts had drifted).
TEST_F(StoreTest, ACountLeftByAProgramThatDiesIsTakenOverByTheRunningStore) {
  const std::string path = db_path("dies.db");
  const Value before = stale_store(path);
  CountLockHolder holder(path);
  ASSERT_TRUE(holder.locked());
  const auto [record_claim, view_claim] = write_claims(path, true);
  SQLiteStore store(path);
  EXPECT_EQ(meta_of(path, kRecordMeta), record_claim);
  EXPECT_EQ(meta_of(path, kViewMeta), view_claim);
  EXPECT_EQ(counted_answers(store), before);
  std::this_thread::sleep_for(vesk::storage::kKeptClaimCheckEvery + std::chrono::seconds(1));
  EXPECT_EQ(meta_of(path, kRecordMeta), record_claim);
  EXPECT_EQ(meta_of(path, kViewMeta), view_claim);
  holder.kill();
  ASSERT_TRUE(counts_land_within_a_minute(path));
  expect_counts_landed(store, path, before);
}

// An opening after the counter died (a server restarted at once) takes its
// fresh claims over at once when they say their counter held their locks;
// a fresh claim that does not say so is left to its counter (it ages out),
// and the store closes at once all the same.
TEST_F(StoreTest, AFreshClaimIsTakenAtOpeningOnlyWhenItsCounterIsKnownGone) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "its lock free" : "no lock said");
    const std::string path = db_path(locked ? "restart-locked.db" : "restart-plain.db");
    const Value before = stale_store(path);
    CountLockHolder(path).kill();  // (the lock file a counter leaves)
    const auto [record_claim, view_claim] = write_claims(path, locked);
    SQLiteStore store(path);
    if (locked) {
      EXPECT_NE(meta_of(path, kRecordMeta), record_claim);
      EXPECT_NE(meta_of(path, kViewMeta), view_claim);
      expect_counts_landed(store, path, before);
    } else {
      EXPECT_EQ(meta_of(path, kRecordMeta), record_claim);
      EXPECT_EQ(meta_of(path, kViewMeta), view_claim);
      EXPECT_EQ(counted_answers(store), before);
      store.close();
      EXPECT_EQ(meta_of(path, kViewMeta), view_claim);
    }
  }
}

// While the store's own count runs (held here behind another program's
// write lock), a page of the graph and the statistics answer from what is
// stored, right, without waiting for the count to end.
TEST_F(StoreTest, PagesDuringTheStoresOwnCountAnswerFromWhatIsStored) {
  const std::string path = db_path("during.db");
  const Value before = stale_store(path);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PlainWriter> blocker;
  vesk::knowledge_graph::_set_after_view_count_claim([&] {
    std::lock_guard lock(mu);
    blocker.emplace(path);
    blocker->db.execute("begin immediate");
    cv.notify_all();
  });
  SQLiteStore store(path);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocker.has_value(); });
  }
  vesk::knowledge_graph::_set_after_view_count_claim({});
  // (Once the count has begun after its claim.)
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(counted_answers(store), before);
  EXPECT_TRUE(meta_of(path, kViewMeta).starts_with("counting 9 "));
  EXPECT_FALSE(meta_of(path, kViewMeta).ends_with(" 0"));
  blocker->db.rollback();
  expect_counts_landed(store, path, before);
}

// The lock of a set's count: one holder at a time, in this process as
// between programs, seen by anyone, and let go with its holder.
TEST(KeptCountLock, OneHolderAtATimeSeenByAnyoneLetGoWithItsHolder) {
  using vesk::storage::KeptCountLock;
  const std::string file = testing::TempDir() + "lock-" + std::to_string(::getpid()) + ".db";
  const vesk::storage::KeptCounts a{"m", "a", "1", {}, {}, {}, {}, "select 0", nullptr, nullptr};
  const vesk::storage::KeptCounts b{"m", "b", "1", {}, {}, {}, {}, "select 0", nullptr, nullptr};
  ASSERT_NE(vesk::storage::kept_count_lock_byte("m", "a"), vesk::storage::kept_count_lock_byte("m", "b"));
  EXPECT_EQ(KeptCountLock::held(file, a), std::nullopt);  // (no lock file yet)
  {
    KeptCountLock first = KeptCountLock::take(file, a);
    ASSERT_TRUE(first);
    EXPECT_EQ(KeptCountLock::held(file, a), true);
    EXPECT_EQ(KeptCountLock::held(file, b), false);
    EXPECT_FALSE(KeptCountLock::take(file, a));
    KeptCountLock other = KeptCountLock::take(file, b);
    EXPECT_TRUE(other);
    KeptCountLock moved = std::move(first);
    EXPECT_EQ(KeptCountLock::held(file, a), true);
  }
  EXPECT_EQ(KeptCountLock::held(file, a), false);
  EXPECT_TRUE(KeptCountLock::take(file, a));
  EXPECT_EQ(KeptCountLock::held("", a), std::nullopt);
  // A child forked while the lock is held does not keep it once its holder
  // lets go.
  std::optional<KeptCountLock> holder(KeptCountLock::take(file, a));
  ASSERT_TRUE(*holder);
  int forked[2];
  ASSERT_EQ(::pipe(forked), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const char c = 'x';
    if (::write(forked[1], &c, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  char c = 0;
  EXPECT_EQ(::read(forked[0], &c, 1), 1);
  ::close(forked[0]);
  ::close(forked[1]);
  holder.reset();
  EXPECT_EQ(KeptCountLock::held(file, a), false);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::remove(vesk::storage::kept_count_lock_file(file).c_str());
}

TEST_F(StoreTest, Listings) {
  SQLiteStore store(":memory:");
  auto b = batch({rec("evt:1", RecordKind::EVT, Value::object(), {}, {}, "alpha", "s2"),
                  rec("evt:3", RecordKind::EVT, Value::object(), {}, {}, "alpha", "s1"),
                  rec("evt:2", RecordKind::EVT, Value::object(), {}, {}, "alpha", "s1"),
                  rec("evt:4", RecordKind::EVT, Value::object(), {}, {}, "Beta", "s1")});
  b.records[1].updated_at = "2026-01-01T00:00:00+00:00";
  store.persist_ir(b);
  EXPECT_EQ(store.list_namespaces(), (std::vector<std::string>{"Beta", "alpha"}));
  EXPECT_TRUE(store.list_namespaces(0).empty());
  EXPECT_EQ(store.list_namespaces(-1).size(), 2u);
  EXPECT_EQ(store.list_scopes("alpha"), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(store.list_scopes("alpha", 1), (std::vector<std::string>{"s1"}));
  const Value summaries = store.list_record_summaries("alpha", "s1");
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0]["id"], "evt:3");
  EXPECT_EQ(summaries[1], Value({{"id", "evt:2"}, {"kind", "EVT"}, {"status", "asserted"}, {"updated_at", kT0}}));
  EXPECT_TRUE(store.list_record_summaries("none", "s1").empty());
}

// ---------------------------------------------------------------------------
// Document status

vesk::storage::DocumentStatusUpdate doc(const char* id, const char* source, Value metadata = nullptr) {
  vesk::storage::DocumentStatusUpdate u;
  u.document_id = id;
  u.ns = "local.default";
  u.scope = "project";
  u.source_ref = source;
  u.source_hash = "abc";
  u.byte_count = 12.9;
  u.chunk_count = "3";
  u.extraction_status = "compiled";
  u.indexed_status = "indexed";
  u.metadata = std::move(metadata);
  return u;
}

TEST_F(StoreTest, DocumentStatusUpsertReadAndList) {
  SQLiteStore store(":memory:");
  const Value first = store.upsert_document_status(doc("doc:1", "a.txt", {{"z", 1}, {"a", "\xC3\xA9"}}));
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  EXPECT_EQ(first["byte_count"], 12);
  EXPECT_EQ(first["chunk_count"], 3);
  EXPECT_TRUE(first["deleted_at"].is_null());
  EXPECT_EQ(first["metadata"], Value({{"a", "\xC3\xA9"}, {"z", 1}}));
  EXPECT_EQ(query(store, "select metadata_json from document_status").rows[0][0].as_text(), R"({"a":"\u00e9","z":1})");
  EXPECT_EQ(first, store.read_document_status("doc:1"));
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"document_id", "ns", "scope", "source_ref", "source_hash", "byte_count",
                                            "chunk_count", "extraction_status", "indexed_status", "deleted_at",
                                            "metadata", "created_at", "updated_at"}));
  // A later upsert keeps the creation time and replaces the rest.
  query(store, "update document_status set created_at = '2000-01-01T00:00:00+00:00', deleted_at = 'x'");
  auto again = doc("doc:1", "b.txt");
  const Value second = store.upsert_document_status(again);
  EXPECT_EQ(second["created_at"], "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(second["source_ref"], "b.txt");
  EXPECT_TRUE(second["deleted_at"].is_null());  // live again
  EXPECT_EQ(second["metadata"], Value::object());
  try {
    store.read_document_status("doc:none");
    FAIL();
  } catch (const py::KeyError& e) {
    EXPECT_STREQ(e.what(), "doc:none");
  }
  auto bad = doc("doc:bad", "c");
  bad.byte_count = "lots";
  EXPECT_THROW(store.upsert_document_status(bad), py::ValueError);
  EXPECT_EQ(count(store, "select count(*) from document_status"), 1);
  for (int i = 0; i < 25; ++i) store.upsert_document_status(doc(("doc:n" + std::to_string(i)).c_str(), "n"));
  query(store, "update document_status set updated_at = '2999-01-01' where document_id = 'doc:1'");
  const Value listed = store.list_document_status();
  EXPECT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed[0]["document_id"], "doc:1");
  EXPECT_EQ(store.list_document_status(-1).size(), 26u);
}

TEST_F(StoreTest, MarkingSupersededDocumentsOfASource) {
  SQLiteStore store(":memory:");
  for (const char* id : {"doc:old", "doc:gone", "doc:new"}) store.upsert_document_status(doc(id, "src"));
  store.upsert_document_status(doc("doc:elsewhere", "other"));
  query(store, "update document_status set deleted_at = 'earlier', updated_at = 'earlier' where document_id = 'doc:gone'");
  EXPECT_EQ(store.mark_document_superseded_by_source_ref("src", "doc:new"), 1);
  const Value old = store.read_document_status("doc:old");
  EXPECT_EQ(old["deleted_at"], old["updated_at"]);
  EXPECT_FALSE(old["deleted_at"].is_null());
  EXPECT_EQ(store.read_document_status("doc:gone")["deleted_at"], "earlier");
  EXPECT_TRUE(store.read_document_status("doc:new")["deleted_at"].is_null());
  EXPECT_TRUE(store.read_document_status("doc:elsewhere")["deleted_at"].is_null());
  EXPECT_EQ(store.mark_document_superseded_by_source_ref("src", "doc:new"), 0);
}

// ---------------------------------------------------------------------------
// Retry and contention

class RetryLog : public py::LogSink {
 public:
  bool enabled(const std::string&, py::LogLevel) override { return true; }
  void emit(const std::string& logger, py::LogLevel, const std::string& format, const std::vector<Value>& args) override {
    std::lock_guard<std::mutex> lock(m);
    if (logger == "vesk_runtime.retry") lines.push_back(py::percent_format(format, args));
  }
  std::mutex m;
  std::vector<std::string> lines;
};

TEST_F(StoreTest, LockedWriteIsRetriedOnAFreshAttempt) {
  auto log = std::make_shared<RetryLog>();
  py::set_log_sink(log);
  SQLiteStore store(db_path(), 1);
  // Another writer holds the write lock; the store's one connection waits
  // only 20 ms for it, and the lock is let go at the first retry.
  store.with_connection([](Connection& db) { sqlite3_busy_timeout(db.handle(), 20); });
  Connection other(db_path());
  other.begin_immediate();
  auto policy = vesk::retry::retry_db_operation(5, 0.05, 2.0, [&](int, const std::exception&, double) { other.rollback(); });
  store.set_write_retry(policy);
  auto b = batch({rec("raw:1", RecordKind::RAW, {{"content", "x"}})});
  EXPECT_EQ(store.persist_ir(b).stored_ids.size(), 1u);
  py::set_log_sink(nullptr);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0], "retry 1/5 for SQLiteStore.persist_ir: OperationalError (delay=0.050s)");
  EXPECT_EQ(count(store, "select count(*) from ir_records"), 1);
}

TEST_F(StoreTest, SharedMemoryStoreUnderConcurrentWritersAndReaders) {
  // Connections of one in-memory store share one cache, where a table lock
  // held by a writer is reported at once instead of waited on.
  SQLiteStore store(":memory:", 6);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        try {
          if (t % 2 == 0) {
            auto b = batch({entity("ent:" + std::to_string(t) + ":" + std::to_string(i), "Shared " + std::to_string(i % 5)),
                            claim("clm:" + std::to_string(t) + ":" + std::to_string(i), "ent:x", "p", "ent:y")});
            store.persist_ir(b);
          } else {
            store.load_ir(std::nullopt, std::string("local.default"));
            store.get_stats();
          }
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count(store, "select count(*) from ir_records where kind = 'CLM'"), 75);
  EXPECT_EQ(count(store, "select count(*) from ir_records where kind = 'ENT'"), 5);  // one per label
}

// ---------------------------------------------------------------------------
// Reliability across threads and processes on one file

// Batch `n` of writer `w`: records only it writes, records every batch
// writes again (overlapping ids), and an entity whose label others share.
IRBatch writer_batch(int w, int n) {
  const std::string tag = std::to_string(w) + ":" + std::to_string(n);
  std::vector<MIRLRecord> records;
  records.push_back(rec("raw:" + tag, RecordKind::RAW, {{"content", "text " + tag}}));
  for (int k = 0; k < 30; ++k) {
    records.push_back(claim("clm:" + tag + ":" + std::to_string(k), "sub:" + tag, "p" + std::to_string(k),
                            "ent:o" + std::to_string(k), {"prov:" + tag}, {"raw:" + tag}));
  }
  for (int k = 0; k < 5; ++k) {
    records.push_back(rec("sym:shared:" + std::to_string(k), RecordKind::SYM,
                          {{"symbol", "$" + std::to_string(k)}, {"expansion", "shared"}}));
  }
  // Four labels, each spelt apart by odd and even writers; the double blank
  // and the composed letter leave the label to the store's full reader.
  const std::string label = n % 4 == 3 ? (w % 2 ? "ZO\xC3\x8B 3" : "Zo\xC3\xAB 3")
                                       : (w % 2 ? "PERSON  " : "Person ") + std::to_string(n % 4);
  records.push_back(entity("ent:" + tag, label));
  return batch(std::move(records));
}

constexpr int kBatchesPerWriter = 8;

// Persists every batch of writer `w`; returns the number of failures.
int run_writer(SQLiteStore& store, int w) {
  int failures = 0;
  for (int n = 0; n < kBatchesPerWriter; ++n) {
    auto b = writer_batch(w, n);
    try {
      store.persist_ir(b);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "writer %d batch %d: %s\n", w, n, e.what());
      ++failures;
    }
  }
  return failures;
}

TEST_F(StoreTest, ThreadsAndProcessesPersistingOverlappingBatches) {
  const std::string path = db_path();
  { SQLiteStore setup(path); }
  constexpr int kProcesses = 4, kThreads = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 1;
      try {
        SQLiteStore store(path);
        failures = run_writer(store, 100 + p);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "process %d: %s\n", p, e.what());
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::atomic<int> failures{0};
  {
    SQLiteStore store(path);  // one store, its pool shared by the threads
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { failures += run_writer(store, t); });
    for (auto& th : threads) th.join();
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer process failed";
  }
  EXPECT_EQ(failures, 0);

  SQLiteStore store(path);
  std::vector<int> writers;
  for (int t = 0; t < kThreads; ++t) writers.push_back(t);
  for (int p = 0; p < kProcesses; ++p) writers.push_back(100 + p);
  for (int w : writers) {
    for (int n = 0; n < kBatchesPerWriter; ++n) {
      const std::string tag = std::to_string(w) + ":" + std::to_string(n);
      // Each batch entirely: its source, its 30 claims and their links.
      EXPECT_EQ(count(store, "select count(*) from ir_records where id = ? or id like ?", {"raw:" + tag, "clm:" + tag + ":%"}), 31)
          << tag;
      EXPECT_EQ(count(store, "select count(*) from ir_edges where src_id like ?", {"clm:" + tag + ":%"}), 60) << tag;
    }
  }
  const std::int64_t batches = static_cast<std::int64_t>(writers.size()) * kBatchesPerWriter;
  EXPECT_EQ(count(store, "select count(*) from ir_records where kind = 'CLM'"), batches * 30);
  EXPECT_EQ(count(store, "select count(*) from ir_records where kind = 'RAW'"), batches);
  EXPECT_EQ(count(store, "select count(*) from raw_docs"), batches);
  EXPECT_EQ(count(store, "select count(*) from symbol_table"), 5);
  // Exactly one entity per shared label: de-duplication holds across
  // writers, and the label index holds each of them, settled.
  EXPECT_EQ(count(store, "select count(*) from ir_records where kind = 'ENT'"), 4);
  EXPECT_EQ(count(store, "select count(*) from ir_entity_labels where label in "
                         "('person 0', 'person 1', 'person 2', 'zo\xC3\xAB 3')"),
            4);
  EXPECT_EQ(count(store, "select count(*) from ir_entity_labels"), 4);
  // Claim links: 30 distinct (subject, predicate, object) per batch, plus
  // one provenance and one evidence link per claim.
  EXPECT_EQ(count(store, "select count(*) from ir_edges"), batches * 30 * 3);
  EXPECT_EQ(query(store, "pragma integrity_check").rows[0][0].as_text(), "ok");
}

TEST_F(StoreTest, WriterKilledInTheMiddleOfACommitLeavesAllOrNothing) {
  const std::string path = db_path();
  { SQLiteStore setup(path); }
  constexpr int kRecords = 40000;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<MIRLRecord> records;
    records.reserve(kRecords);
    const std::string filler(400, 'x');
    for (int i = 0; i < kRecords; ++i) {
      records.push_back(rec("raw:" + std::to_string(i), RecordKind::RAW, {{"content", filler + std::to_string(i)}},
                            {"prov:" + std::to_string(i % 50)}));
    }
    auto b = batch(std::move(records));
    try {
      SQLiteStore store(path);
      store.persist_ir(b);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  // Kill the writer once its uncommitted pages have spilled into the log.
  const std::string wal = path + "-wal";
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(wal, ec) && fs::file_size(wal, ec) > 4u * 1024 * 1024) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it finished first
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(killed) << "the writer finished before it could be killed";
  if (killed) EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  SQLiteStore store(path);
  EXPECT_EQ(query(store, "pragma integrity_check").rows[0][0].as_text(), "ok");
  const std::int64_t n = count(store, "select count(*) from ir_records");
  EXPECT_TRUE(n == 0 || n == kRecords) << n;
  EXPECT_EQ(count(store, "select count(*) from raw_docs"), n);
  EXPECT_EQ(count(store, "select count(*) from ir_edges"), n);
  // The store writes again normally afterwards.
  auto b = batch({rec("raw:after", RecordKind::RAW, {{"content", "x"}})});
  EXPECT_EQ(store.persist_ir(b).stored_ids.size(), 1u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsing payloads while the statement steps

namespace overlapped {

// Writes rows as they are in one transaction; `payload` replaces the
// canonical payload when set (hand-written rows of another writer).
void write_rows(SQLiteStore& store, const std::vector<std::pair<MIRLRecord, std::optional<std::string>>>& rows) {
  store.with_connection([&](Connection& db) {
    db.begin_immediate();
    for (const auto& [r, payload] : rows) {
      db.execute(
          "insert or replace into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
          "values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {r.id, m::kind_value(r.kind), *r.ns, *r.scope, m::status_value(r.status), r.conf, *r.created_at,
           *r.updated_at, payload ? *payload : py::canonical_json(r.to_dict())});
    }
    db.commit();
  });
}

MIRLRecord row(int i, const std::string& ns, const std::string& scope) {
  MIRLRecord r = m::make_record((i % 3 ? "clm:" : "raw:") + std::to_string(i), i % 3 ? RecordKind::CLM : RecordKind::RAW);
  r.ns = ns;
  r.scope = scope;
  r.attrs = Value{{"subject", "ent:" + std::to_string(i % 50)}, {"text", "note " + std::to_string(i)}};
  if (i % 5 == 0) r.t0 = "2025-03-01T00:00:00+00:00";
  return r;
}

// The core counts the overlapped parsing is read with: one (the reading
// thread parses each chunk itself) and four (three workers), whatever the
// machine has.
constexpr std::size_t kCores[] = {1, 4};

// The load with the overlapped parsing on `cores` usable cores and with the
// plain read.
std::pair<IRBatch, IRBatch> both_reads(SQLiteStore& store, const std::optional<std::string>& ns,
                                       const std::optional<std::string>& scope, std::size_t cores) {
  vesk::storage::_set_overlapped_parsing(false);
  IRBatch plain = store.load_ir(std::nullopt, ns, scope);
  vesk::storage::_set_overlapped_parsing(true);
  vesk::storage::_set_usable_cores(cores);
  IRBatch got = store.load_ir(std::nullopt, ns, scope);
  vesk::storage::_set_usable_cores(0);
  return {std::move(got), std::move(plain)};
}

}  // namespace overlapped

// Skewed rows: a namespace and a scope that keep few rows spread over the
// whole table, rows moved to the end by a rewrite, payloads another writer
// wrote by hand (not in the canonical form). Every read of a whole namespace
// and scope, of the whole table, of a namespace alone and of a page gives
// the records of the plain read, in its order.
TEST_F(StoreTest, OverlappedParsingReadsAsThePlainRead) {
  SQLiteStore store(db_path());
  std::vector<std::pair<MIRLRecord, std::optional<std::string>>> rows;
  for (int i = 0; i < 12000; ++i) {
    const std::string ns = i % 997 == 4 ? "rare" : "bench";
    const std::string scope = i % 613 == 7 ? "thread" : "project";
    rows.emplace_back(overlapped::row(i, ns, scope), std::nullopt);
  }
  // Spaces and a key order of another writer: the general reader's road.
  MIRLRecord odd = overlapped::row(500000, "bench", "project");
  rows.insert(rows.begin() + 6000, {odd, py::python_json(odd.to_dict())});
  overlapped::write_rows(store, rows);
  // Rewritten rows take new rowids at the end.
  std::vector<std::pair<MIRLRecord, std::optional<std::string>>> moved;
  for (int i = 0; i < 12000; i += 1500) moved.emplace_back(overlapped::row(i, i % 2 ? "rare" : "bench", "project"), std::nullopt);
  overlapped::write_rows(store, moved);

  using Filter = std::pair<std::optional<std::string>, std::optional<std::string>>;
  for (const Filter& filter : std::vector<Filter>{{"bench", "project"}, {"rare", "project"}, {"bench", "thread"},
                                                  {"rare", "thread"}, {std::nullopt, std::nullopt}, {"", ""},
                                                  {"bench", std::nullopt}, {"missing", "project"}}) {
    for (const std::size_t cores : overlapped::kCores) {
      SCOPED_TRACE(filter.first.value_or("-") + "/" + filter.second.value_or("-") + " cores " + std::to_string(cores));
      const auto [got, plain] = overlapped::both_reads(store, filter.first, filter.second, cores);
      ASSERT_EQ(got.records.size(), plain.records.size());
      for (std::size_t i = 0; i < got.records.size(); ++i) ASSERT_EQ(got.records[i], plain.records[i]) << i;
    }
  }
  const auto [all, plain_all] = overlapped::both_reads(store, std::nullopt, std::nullopt, 1);
  EXPECT_EQ(all.records.size(), 12001u);
  vesk::storage::_set_overlapped_parsing(false);
  const IRBatch plain_page = store.load_ir(std::nullopt, std::string("bench"), std::nullopt, 7000, 2000);
  vesk::storage::_set_overlapped_parsing(true);
  const IRBatch page = store.load_ir(std::nullopt, std::string("bench"), std::nullopt, 7000, 2000);
  ASSERT_EQ(page.records.size(), 7000u);
  EXPECT_TRUE(page.records == plain_page.records);
}

// A read whose records are not kept hands its hook the payloads alone, in
// runs of one chunk each, numbered in row order: the same runs (sizes,
// payloads, rows) on one usable core, where the reading thread parses each
// chunk itself, as on several; never the whole read parsed into records.
TEST_F(StoreTest, OverlappedRunsAreTheSameOnOneCoreAsOnSeveral) {
  SQLiteStore store(db_path());
  std::vector<std::pair<MIRLRecord, std::optional<std::string>>> rows;
  for (int i = 0; i < 5300; ++i) rows.emplace_back(overlapped::row(i, i % 997 == 4 ? "rare" : "bench", "project"), std::nullopt);
  overlapped::write_rows(store, rows);
  struct Seen {
    std::size_t number;
    bool records;
    std::vector<std::string> payloads;
    std::vector<std::int64_t> rowids;
    bool operator==(const Seen&) const = default;
  };
  auto runs = [&](std::size_t cores, const std::string& ns) {
    std::mutex mutex;
    std::vector<Seen> seen;
    vesk::storage::_set_usable_cores(cores);
    const IRBatch left = store.load_ir_runs(
        ns, std::string("project"),
        [&](std::size_t number, const MIRLRecord* records, std::size_t n, const std::string_view* payloads,
            const std::int64_t* rowids) {
          std::lock_guard lock(mutex);
          seen.push_back({number, records != nullptr, {payloads, payloads + n}, {rowids, rowids + n}});
        },
        /*keep_records=*/false);
    vesk::storage::_set_usable_cores(0);
    EXPECT_TRUE(left.records.empty());
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.number < b.number; });
    return seen;
  };
  for (const std::string ns : {"bench", "rare"}) {
    SCOPED_TRACE(ns);
    const std::vector<Seen> one = runs(1, ns);
    std::size_t payloads = 0;
    for (std::size_t k = 0; k < one.size(); ++k) {
      EXPECT_EQ(one[k].number, k);
      EXPECT_FALSE(one[k].records);
      EXPECT_LE(one[k].payloads.size(), 512u);
      payloads += one[k].payloads.size();
    }
    EXPECT_EQ(payloads, static_cast<std::size_t>(count(store, "select count(*) from ir_records where ns = '" + ns + "'")));
    if (ns == "bench") EXPECT_GT(one.size(), 5u);
    EXPECT_TRUE(runs(4, ns) == one);
  }
}

// The overlapped read parses into places sized by a count taken before it
// steps. A count that a commit between the two made wrong (too few places:
// chunks parsed apart, one reaching across the last place; too many: places
// left over) still gives the records of the plain read, in its order, and
// the plain read's first error.
TEST_F(StoreTest, OverlappedParsingReadsAsThePlainReadWhateverTheCount) {
  SQLiteStore store(db_path());
  std::vector<std::pair<MIRLRecord, std::optional<std::string>>> rows;
  for (int i = 0; i < 9000; ++i) rows.emplace_back(overlapped::row(i, i % 997 == 4 ? "rare" : "bench", "project"), std::nullopt);
  overlapped::write_rows(store, rows);
  using Filter = std::pair<std::optional<std::string>, std::optional<std::string>>;
  for (const std::int64_t skew : {-9000, -8991, -5000, -2049, -2048, -1, 1, 2047, 5000}) {
    for (const Filter& filter : std::vector<Filter>{{"bench", "project"}, {"rare", "project"}, {std::nullopt, std::nullopt}}) {
      for (const std::size_t cores : overlapped::kCores) {
        SCOPED_TRACE(std::to_string(skew) + " " + filter.first.value_or("-") + " cores " + std::to_string(cores));
        vesk::storage::_set_counted_rows_skew(skew);
        const auto [got, plain] = overlapped::both_reads(store, filter.first, filter.second, cores);
        vesk::storage::_set_counted_rows_skew(0);
        ASSERT_EQ(got.records.size(), plain.records.size());
        for (std::size_t i = 0; i < got.records.size(); ++i) ASSERT_EQ(got.records[i], plain.records[i]) << i;
      }
    }
  }
  query(store, "update ir_records set payload_json = '{\"id\": \"clm:4001\", \"kind\": \"CLM\", \"conf\": [1]}' "
               "where id = 'clm:4001'");
  query(store, "update ir_records set payload_json = '{}' where id = 'clm:7001'");
  auto message = [&](bool on, std::int64_t skew, std::size_t cores) {
    vesk::storage::_set_overlapped_parsing(on);
    vesk::storage::_set_counted_rows_skew(skew);
    vesk::storage::_set_usable_cores(cores);
    std::string out = "no error";
    try {
      store.load_ir(std::nullopt, std::string("bench"), std::string("project"));
    } catch (const py::Exception& e) {
      out = std::string(typeid(e).name()) + ": " + e.what();
    }
    vesk::storage::_set_overlapped_parsing(true);
    vesk::storage::_set_counted_rows_skew(0);
    vesk::storage::_set_usable_cores(0);
    return out;
  };
  const std::string plain = message(false, 0, 0);
  EXPECT_NE(plain.find("TypeError"), std::string::npos) << plain;
  for (const std::int64_t skew : {-9000, -5000, -1, 0, 3000}) {
    for (const std::size_t cores : overlapped::kCores) EXPECT_EQ(message(true, skew, cores), plain) << skew << " " << cores;
  }
}

// A payload that does not parse (or is no text) fails the overlapped read
// with the error the plain read meets first, however many chunks hold a bad
// payload.
TEST_F(StoreTest, OverlappedParsingRaisesThePlainReadsFirstError) {
  for (const bool blob : {false, true}) {
    SCOPED_TRACE(blob ? "blob" : "bad json");
    SQLiteStore store(db_path(blob ? "blob.db" : "json.db"));
    std::vector<std::pair<MIRLRecord, std::optional<std::string>>> rows;
    for (int i = 0; i < 9000; ++i) {
      std::optional<std::string> payload;
      if (i == 4000) payload = "{\"id\": \"clm:4000\", \"kind\": \"CLM\", \"conf\": [1]}";
      if (i == 8000) payload = "{\"kind\": \"CLM\"}";
      rows.emplace_back(overlapped::row(i, "bench", "project"), payload);
    }
    overlapped::write_rows(store, rows);
    if (blob) query(store, "update ir_records set payload_json = x'7b7d' where id = 'clm:3001'");
    auto message = [&](bool on, std::size_t cores) {
      vesk::storage::_set_overlapped_parsing(on);
      vesk::storage::_set_usable_cores(cores);
      std::string out = "no error";
      try {
        store.load_ir(std::nullopt, std::string("bench"), std::string("project"));
      } catch (const py::Exception& e) {
        out = std::string(typeid(e).name()) + ": " + e.what();
      }
      vesk::storage::_set_overlapped_parsing(true);
      vesk::storage::_set_usable_cores(0);
      return out;
    };
    const std::string plain = message(false, 0);
    EXPECT_NE(plain, "no error");
    for (const std::size_t cores : overlapped::kCores) EXPECT_EQ(message(true, cores), plain) << cores;
    if (blob) EXPECT_NE(plain.find("SQL value is not text"), std::string::npos) << plain;
  }
}
