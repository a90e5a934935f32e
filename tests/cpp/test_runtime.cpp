// VeskRuntime: construction, agent stamping, the write path and its
// rollback, search with its cache across connections, ingest, memory views,
// packing, decompilation, transpiling and re-indexing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/agent_memory.hpp"
#include "vesk_runtime/pack.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = vesk::mirl;
namespace vp = vesk::py;
namespace va = vesk::vector_adapters;
using m::IRBatch;
using m::MIRLRecord;
using m::RecordKind;
using vesk::runtime::RuntimeOptions;
using vesk::runtime::VeskRuntime;
using vp::Value;

fs::path temp_dir() { return vesk::testing::make_temp_dir("runtime"); }

// Runs a test body with an environment variable set (or unset), restoring it.
struct EnvGuard {
  std::string name;
  std::optional<std::string> saved;
  EnvGuard(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) saved = v;
    if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1); else ::unsetenv(name.c_str());
  }
};

// A vector back end over the SQLite index that fails on demand.
class FlakyAdapter : public va::SQLiteVectorAdapter {
 public:
  using SQLiteVectorAdapter::SQLiteVectorAdapter;
  std::atomic<int> fail_next{0};  // how many coming index_records calls fail
  int calls = 0;
  void index_records(const std::vector<MIRLRecord>& records) override {
    ++calls;
    if (fail_next > 0) {
      --fail_next;
      throw vp::RuntimeError("embedding service down");
    }
    SQLiteVectorAdapter::index_records(records);
  }
};

MIRLRecord claim(const std::string& id, const std::string& subject, const std::string& object,
                 const std::string& ns = "local.default") {
  MIRLRecord r = m::make_record(id, RecordKind::CLM);
  r.ns = ns;
  r.attrs = Value{{"subject", subject}, {"predicate", "likes"}, {"object", object}};
  return r;
}

struct Fixture {
  fs::path dir = temp_dir();
  std::shared_ptr<FlakyAdapter> adapter;
  std::unique_ptr<VeskRuntime> rt;
  explicit Fixture(bool flaky = true) {
    RuntimeOptions o;
    o.store_path = (dir / "vesk.db").string();
    o.embedding_model = std::make_shared<vesk::models::HashEmbeddingModel>();
    if (flaky) {
      adapter = std::make_shared<FlakyAdapter>(o.store_path, o.embedding_model);
      o.vector_adapter = adapter;
    }
    rt = std::make_unique<VeskRuntime>(o);
  }
  ~Fixture() {
    rt->close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::int64_t vectors(const std::string& id) {
    return rt->store()->with_connection([&](vesk::sqlite::Connection& c) {
      return c.execute("SELECT count(*) FROM vector_index WHERE record_id = ?", {id}).first()->operator[](0).as_int();
    });
  }
};

TEST(RuntimeConstruction, AdapterChoiceFollowsArgumentsAndEnvironment) {
  const fs::path dir = temp_dir();
  const std::string db = (dir / "a.db").string();
  {
    EnvGuard dsn("VESK_PGVECTOR_DSN", std::nullopt);
    RuntimeOptions o;
    o.store_path = db;
    VeskRuntime rt(o);
    EXPECT_EQ(rt.vector_adapter()->name(), "sqlite-vector");
    EXPECT_EQ(rt.embedding_model()->name(), "hash-bow-v1");
    rt.check_ready();
    rt.close();
  }
  {
    EnvGuard dsn("VESK_PGVECTOR_DSN", "postgresql://127.0.0.1:1/none");
    EnvGuard table("VESK_PGVECTOR_TABLE", "");
    RuntimeOptions o;
    o.store_path = db;
    VeskRuntime with_env(o);
    auto* pg = dynamic_cast<va::PgVectorAdapter*>(with_env.vector_adapter().get());
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->table_name, "vesk_vector_index");
    with_env.close();
    o.allow_pgvector_env = false;
    VeskRuntime without_env(o);
    EXPECT_EQ(without_env.vector_adapter()->name(), "sqlite-vector");
    without_env.close();
    o.pgvector_table = "Bad Name";
    o.pgvector_dsn = "postgresql://127.0.0.1:1/none";
    EXPECT_THROW(VeskRuntime bad(o), vp::ValueError);
  }
  fs::remove_all(dir);
}

TEST(RuntimeConstruction, AgentResolution) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {" ada ", std::nullopt, "ada"},     {std::nullopt, "  bot ", "bot"}, {"   ", "bot", std::nullopt},
      {"", " bot ", "bot"},               {std::nullopt, "  ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard g("VESK_AGENT", c.env);
    EXPECT_EQ(VeskRuntime::_resolve_agent_id(c.given), c.expected);
  }
}

TEST(RuntimeCompile, StampsTheResolvedAgent) {
  Fixture f(false);
  EnvGuard g("VESK_AGENT", std::nullopt);
  IRBatch plain = f.rt->compile_nl("Ada likes tea.");
  for (const auto& r : plain.records) EXPECT_FALSE(r.ext.contains("agent_id"));
  IRBatch stamped = f.rt->compile_nl("Ada likes tea.", "local://input", "local.default", "thread", " agent-7 ");
  bool saw_prov = false;
  for (const auto& r : stamped.records) {
    EXPECT_EQ(r.ext["agent_id"], "agent-7");
    if (r.kind == RecordKind::PROV) {
      saw_prov = true;
      EXPECT_EQ(r.attrs["agent"], "agent-7");
      EXPECT_EQ(r.ext["compiler_agent"], "system.nl");
    }
  }
  EXPECT_TRUE(saw_prov);
  IRBatch same = f.rt->compile_nl("Ada likes tea.", "local://input", "local.default", "thread", "system.nl");
  for (const auto& r : same.records) {
    if (r.kind == RecordKind::PROV) EXPECT_FALSE(r.ext.contains("compiler_agent"));
  }
  EnvGuard agent("VESK_AGENT", "env-agent");
  for (const auto& r : f.rt->compile_dsl("claim clm:x:\n  subject ent:a\n  predicate b\n  object c\n").records) {
    EXPECT_FALSE(r.ext.contains("agent_id"));
    EXPECT_EQ(r.scope, "project");
  }
}

TEST(RuntimePersist, InvalidBatchIsRefusedWithTheReportAsJson) {
  Fixture f;
  IRBatch dup{{claim("clm:a", "ada", "tea"), claim("clm:a", "ada", "tea")}};
  try {
    f.rt->persist_ir(dup);
    FAIL();
  } catch (const vp::ValueError& e) {
    const Value report = vp::json_loads(e.what());
    EXPECT_EQ(report["valid"], false);
    EXPECT_EQ(report["issues"][0]["code"], "duplicate_id");
  }
  EXPECT_EQ(f.adapter->calls, 0);
  EXPECT_TRUE(f.rt->store()->load_ir().records.empty());
}

TEST(RuntimePersist, FailedIndexingRestoresTheSnapshotWithEveryModelsVectors) {
  Fixture f;
  IRBatch first{{claim("clm:b", "ada", "tea"), claim("clm:a", "ada", "coffee")}};
  f.rt->persist_ir(first);
  EXPECT_EQ(first.records[0].id, "clm:a");  // written in id order
  // A second model's vector of clm:a, as another runtime would have left it.
  va::SQLiteVectorAdapter other(f.rt->store()->path(),
                                std::make_shared<vesk::models::HashEmbeddingModel>("other-model", 8));
  other.index_records(f.rt->store()->load_ir(std::vector<std::string>{"clm:a"}).records);
  ASSERT_EQ(f.vectors("clm:a"), 2);

  IRBatch second{{claim("clm:a", "ada", "juice"), claim("clm:new", "bob", "milk")}};
  f.adapter->fail_next = 1;
  try {
    f.rt->persist_ir(second);
    FAIL();
  } catch (const vesk::runtime::VectorRollbackError& e) {
    EXPECT_STREQ(e.what(), "Vector indexing failed; rolled back SQLite record write");
    try {
      std::rethrow_exception(e.cause());
    } catch (const vp::RuntimeError& cause) {
      EXPECT_STREQ(cause.what(), "embedding service down");
    }
  }
  const IRBatch now = f.rt->store()->load_ir(std::vector<std::string>{"clm:a", "clm:new"});
  ASSERT_EQ(now.records.size(), 1u);
  EXPECT_EQ(now.records[0].attrs["object"], "coffee");
  EXPECT_EQ(f.vectors("clm:a"), 2);  // the current model's again, and the other model's kept
  EXPECT_EQ(f.vectors("clm:new"), 0);
}

TEST(RuntimePersist, FailedRollbackNamesTheIdsAndCarriesTheNote) {
  for (std::size_t count : {20u, 25u}) {
    Fixture f;
    IRBatch seed;
    for (std::size_t i = 0; i < count; ++i) seed.records.push_back(claim("clm:" + std::to_string(100 + i), "s", "o"));
    f.rt->persist_ir(seed);
    IRBatch again = seed;
    for (auto& r : again.records) r.attrs["object"] = "changed";
    f.adapter->fail_next = 2;  // the indexing and the restore's indexing
    try {
      f.rt->persist_ir(again);
      FAIL();
    } catch (const vesk::runtime::VectorRollbackError& e) {
      const std::string msg = e.what();
      const std::string prefix =
          "Vector indexing failed and SQLite rollback failed; manual recovery may be required for record ids: ";
      ASSERT_EQ(msg.rfind(prefix, 0), 0u);
      EXPECT_NE(msg.find("clm:100, clm:101"), std::string::npos);
      if (count == 20) {
        EXPECT_EQ(msg.substr(msg.size() - 7), "clm:119");
      } else {
        EXPECT_EQ(msg.substr(msg.size() - 23), "clm:119, ... (25 total)");
      }
      EXPECT_EQ(e.note().rfind("Original vector indexing error: ", 0), 0u);
    }
  }
}

TEST(RuntimePersist, RollbackLeavesANewerWriteOfAnotherWriterAlone) {
  Fixture f;
  IRBatch first{{claim("clm:a", "ada", "coffee")}};
  f.rt->persist_ir(first);
  // The failing indexing call lets another writer replace clm:a first.
  struct RacingAdapter : FlakyAdapter {
    using FlakyAdapter::FlakyAdapter;
    vesk::storage::SQLiteStore* store = nullptr;
    bool raced = false;
    void index_records(const std::vector<MIRLRecord>& records) override {
      if (!raced) {
        raced = true;
        IRBatch newer{{claim("clm:a", "ada", "newest")}};
        store->persist_ir(newer);
        throw vp::RuntimeError("down");
      }
      FlakyAdapter::index_records(records);
    }
  };
  auto racing = std::make_shared<RacingAdapter>(f.rt->store()->path(), f.rt->embedding_model());
  racing->store = f.rt->store().get();
  RuntimeOptions o;
  o.store_path = f.rt->store()->path();
  o.embedding_model = f.rt->embedding_model();
  o.vector_adapter = racing;
  VeskRuntime second(o);
  IRBatch mine{{claim("clm:a", "ada", "mine")}};
  EXPECT_THROW(second.persist_ir(mine), vesk::runtime::VectorRollbackError);
  EXPECT_EQ(second.store()->load_ir().records.at(0).attrs["object"], "newest");
  second.close();
}

// The hash model, failing on texts that hold "poison", and noting whether
// any embedding ran while a writer held the write lock of the store at `path`.
class ProbingModel : public vesk::models::HashEmbeddingModel {
 public:
  explicit ProbingModel(std::string path) : path_(std::move(path)) {}
  std::vector<double> embed(std::string_view text) override {
    vesk::sqlite::Connection probe(path_, {false, 0.0});
    try {
      probe.begin_immediate();
      probe.rollback();
    } catch (const vp::SqliteOperationalError&) {
      ++under_lock;
    }
    if (text.find("poison") != std::string_view::npos) throw vp::RuntimeError("embedding refused");
    return HashEmbeddingModel::embed(text);
  }
  std::atomic<int> under_lock{0};

 private:
  std::string path_;
};

TEST(RuntimePersist, VectorsShareTheRecordsTransactionAndAFailedEmbeddingUndoesBoth) {
  const fs::path dir = temp_dir();
  RuntimeOptions o;
  o.store_path = (dir / "vesk.db").string();
  auto model = std::make_shared<ProbingModel>(o.store_path);
  o.embedding_model = model;
  VeskRuntime rt(o);
  const auto stored = [&] {
    return rt.store()->with_connection([&](vesk::sqlite::Connection& c) {
      std::map<std::string, std::string> out;  // id -> object, "+v" when its vector is stored
      for (const auto& row : c.execute("select r.id, json_extract(r.payload_json, '$.attrs.object'), "
                                       "(select count(*) from vector_index v where v.record_id = r.id) "
                                       "from ir_records r order by r.id")
                                 .rows)
        out[row[0].as_text()] = row[1].as_text() + (row[2].as_int() ? "+v" : "");
      const auto orphans = c.execute("select count(*) from vector_index v where not exists "
                                     "(select 1 from ir_records r where r.id = v.record_id)");
      if ((*orphans.first())[0].as_int()) out["(vectors without records)"] = "";
      return out;
    });
  };
  IRBatch first{{claim("clm:a", "ada", "coffee"), claim("clm:b", "bob", "tea")}};
  rt.persist_ir(first);
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"clm:a", "coffee+v"}, {"clm:b", "tea+v"}}));
  // An embedding that fails rolls the records back with it: the earlier
  // versions stay, with their vectors, and nothing of the new record stays.
  IRBatch second{{claim("clm:a", "ada", "juice"), claim("clm:c", "cyd", "poison")}};
  try {
    rt.persist_ir(second);
    FAIL();
  } catch (const vesk::runtime::VectorRollbackError& e) {
    EXPECT_STREQ(e.what(), "Vector indexing failed; rolled back SQLite record write");
    EXPECT_TRUE(e.undone());
    try {
      std::rethrow_exception(e.cause());
    } catch (const vp::RuntimeError& cause) {
      EXPECT_STREQ(cause.what(), "embedding refused");
    }
  }
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"clm:a", "coffee+v"}, {"clm:b", "tea+v"}}));
  IRBatch third{{claim("clm:a", "ada", "juice"), claim("clm:c", "cyd", "milk")}};
  rt.persist_ir(third);
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"clm:a", "juice+v"}, {"clm:b", "tea+v"}, {"clm:c", "milk+v"}}));
  // Every embedding ran before the write took the lock.
  EXPECT_EQ(model->under_lock, 0);
  rt.close();
}

TEST(RuntimePersist, TheRecordsCommitStoresTheBatchsVectorsWithThem) {
  // Another connection reading at the moment of the records' commit finds
  // every record of the batch with the vector of its new text: one commit
  // stores both, for a first write and for a rewrite of stored records.
  const fs::path dir = temp_dir();
  RuntimeOptions o;
  o.store_path = (dir / "vesk.db").string();
  o.embedding_model = std::make_shared<vesk::models::HashEmbeddingModel>();
  VeskRuntime rt(o);
  std::vector<std::string> seen;
  rt.store()->_set_after_write_commit([&] {
    vesk::sqlite::Connection probe(o.store_path);
    for (const auto& row :
         probe.execute("select r.id, json_extract(r.payload_json, '$.attrs.object'), "
                       "instr(v.source_text, json_extract(r.payload_json, '$.attrs.object')) from ir_records r "
                       "left join vector_index v on v.record_id = r.id order by r.id")
             .rows)  // "+v": a vector of the record's present text
      seen.push_back(row[0].as_text() + "=" + row[1].as_text() + (row[2].is_int() && row[2].as_int() ? "+v" : ""));
    seen.push_back("|");
  });
  IRBatch first{{claim("clm:a", "ada", "coffee"), claim("clm:b", "bob", "tea")}};
  rt.persist_ir(first);
  IRBatch second{{claim("clm:a", "ada", "juice"), claim("clm:c", "cyd", "milk")}};
  rt.persist_ir(second);
  rt.store()->_set_after_write_commit({});
  EXPECT_EQ(seen, (std::vector<std::string>{"clm:a=coffee+v", "clm:b=tea+v", "|", "clm:a=juice+v", "clm:b=tea+v",
                                            "clm:c=milk+v", "|"}));
  rt.close();
}

TEST(RuntimePersist, AWriteThatGotTheLastConnectionItMayTakeNeedsNoOtherForItsVectors) {
  // Of a pool of two, long work may take one. A writer inside long work
  // takes it; once its records are written, another thread takes the other
  // connection and holds it until the write is done (at most 11 s, past two
  // checkout waits). A write that needed a second checkout for its vectors,
  // or for undoing its records after that failed, would find none.
  EnvGuard size("VESK_DB_POOL_SIZE", "2");
  const fs::path dir = temp_dir();
  RuntimeOptions o;
  o.store_path = (dir / "vesk.db").string();
  o.embedding_model = std::make_shared<vesk::models::HashEmbeddingModel>();
  VeskRuntime rt(o);
  std::atomic<bool> done{false}, held{false};
  std::thread holder;
  rt.store()->_set_after_write_commit([&] {
    if (holder.joinable()) return;
    holder = std::thread([&] {
      auto lease = rt.store()->pool()->checkout();
      held = true;
      const auto start = std::chrono::steady_clock::now();
      while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(11))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  IRBatch batch{{claim("clm:a", "ada", "coffee"), claim("clm:b", "bob", "tea")}};
  {
    vesk::pool::LongWork long_work;
    EXPECT_NO_THROW(rt.persist_ir(batch));
  }
  done = true;
  holder.join();
  rt.store()->_set_after_write_commit({});
  const auto [records, vectors] = rt.store()->with_connection([](vesk::sqlite::Connection& c) {
    return std::pair{(*c.execute("select count(*) from ir_records").first())[0].as_int(),
                     (*c.execute("select count(*) from vector_index").first())[0].as_int()};
  });
  EXPECT_EQ(records, 2);
  EXPECT_EQ(vectors, 2);
  rt.close();
}

TEST(RuntimeSearch, RecallSeesWritesOfOtherConnectionsThroughTheCache) {
  Fixture f(false);
  IRBatch batch{{claim("clm:a", "ada", "green tea", "sdk.default")}};
  f.rt->persist_ir(batch);
  VeskRuntime::SearchOptions o;
  o.ns = "sdk.default";
  auto first = f.rt->search_ir("ada green tea", o);
  ASSERT_EQ(first.candidates.size(), 1u);
  const auto hits = f.rt->search_cache_hits();
  f.rt->search_ir("ada green tea", o);
  EXPECT_EQ(f.rt->search_cache_hits(), hits + 1);
  {
    // A second store on the same file stands for another process.
    vesk::storage::SQLiteStore other(f.rt->store()->path());
    IRBatch more{{claim("clm:b", "ada", "black tea", "sdk.default")}};
    other.persist_ir(more);
    other.close();
  }
  auto after = f.rt->search_ir("ada black tea", o);
  ASSERT_FALSE(after.candidates.empty());
  EXPECT_EQ(after.candidates[0].record.id, "clm:b");
}

// Opening is a read. Another runtime opening an unchanged store (standing
// for another process: data_version moves for every other connection's
// commit) writes no frame to the log, so no other connection sees a
// change, and the warm runtime answers its next recall from its cache.
TEST(RuntimeOpening, AnOpeningOfAnUnchangedStoreWritesNothing) {
  Fixture f(false);
  IRBatch batch{{claim("clm:a", "ada", "green tea", "sdk.default"), claim("clm:b", "bob", "black tea", "sdk.default")}};
  f.rt->persist_ir(batch);
  f.rt->ingest_text("Ada drinks green tea daily.", "file://team.txt");
  const std::string path = f.rt->store()->path();
  RuntimeOptions other;
  other.store_path = path;
  other.embedding_model = f.rt->embedding_model();
  VeskRuntime(other).close();  // the first opening after the writes checks the links they wrote
  vesk::sqlite::Connection observer(path);
  observer.execute("pragma wal_checkpoint(truncate)");
  const std::string wal = path + "-wal";
  ASSERT_EQ(fs::file_size(wal), 0u);  // any frame written from here on grows the log
  const auto version = observer.execute("pragma data_version").rows.at(0)[0].as_int();
  // The warm runtime loads its cache after the checkpoint (emptying the log
  // moves every other connection's data_version).
  VeskRuntime::SearchOptions o;
  o.ns = "sdk.default";
  ASSERT_FALSE(f.rt->search_ir("ada green tea", o).candidates.empty());
  const auto hits = f.rt->search_cache_hits();
  for (int i = 0; i < 2; ++i) {
    VeskRuntime opened(other);
    EXPECT_EQ(opened.search_ir("ada green tea", o).candidates.size(), 2u);
    opened.close();
  }
  EXPECT_EQ(fs::file_size(wal), 0u);
  EXPECT_EQ(observer.execute("pragma data_version").rows.at(0)[0].as_int(), version);
  ASSERT_FALSE(f.rt->search_ir("ada green tea", o).candidates.empty());
  EXPECT_EQ(f.rt->search_cache_hits(), hits + 1);  // answered from the cache, not loaded again
}

// An opening that has nothing to change needs no write lock: it returns
// while another connection holds one (released only after the opening
// returned, or after a deadline far past the busy wait and its retries),
// on an unchanged store and on one whose last writes added links that all
// name stored records (their check is read, and its mark moves later).
TEST(RuntimeOpening, OpeningReturnsWhileAnotherConnectionHoldsTheWriteLock) {
  for (const bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "unchanged since the last opening" : "links written since the last opening");
    Fixture f(false);
    f.rt->ingest_text("Ada drinks green tea daily.", "file://team.txt");  // records linked to each other
    const std::string path = f.rt->store()->path();
    RuntimeOptions other;
    other.store_path = path;
    other.embedding_model = f.rt->embedding_model();
    if (settled) VeskRuntime(other).close();
    ASSERT_EQ(f.rt->store()->with_connection([](vesk::sqlite::Connection& db) {
      return db.execute("select count(*) from ir_edges where id > (select last_id from ir_link_checked)")
          .rows.at(0)[0]
          .as_int();
    }) > 0, !settled);
    vesk::sqlite::Connection holder(path);
    holder.begin_immediate();
    holder.execute("insert into retrieval_flag_state (flag_key, flag_value, applied_at) values ('held', '1', 't')");
    std::atomic<bool> opened{false}, released{false};
    std::thread release([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
      while (!opened.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      released.store(true);
      holder.rollback();
    });
    bool held_at_return = false;
    try {
      VeskRuntime rt(other);
      held_at_return = !released.load();
      opened.store(true);
      EXPECT_FALSE(rt.search_ir("ada green tea", {}).candidates.empty());
      rt.close();
    } catch (const std::exception& e) {
      opened.store(true);
      ADD_FAILURE() << e.what();
    }
    release.join();
    EXPECT_TRUE(held_at_return);
    // With the lock free, the next opening moves the mark: the one after
    // that finds the store unchanged.
    VeskRuntime(other).close();
    vesk::sqlite::Connection observer(path);
    const auto version = observer.execute("pragma data_version").rows.at(0)[0].as_int();
    VeskRuntime(other).close();
    EXPECT_EQ(observer.execute("pragma data_version").rows.at(0)[0].as_int(), version);
  }
}

// Searches that start together on a cold cache share one load (and the
// early vector leg) and answer exactly as one search on a fresh runtime, on
// records with tied scores; a write then makes them load again.
TEST(RuntimeSearch, ConcurrentSearchesOnAColdCacheAnswerAsOne) {
  Fixture f(false);
  IRBatch batch;
  for (int i = 0; i < 60; ++i) {
    batch.records.push_back(claim("clm:" + std::to_string(i), i % 3 ? "ada" : "bob", i % 2 ? "green tea" : "tea",
                                  "sdk.default"));
  }
  f.rt->persist_ir(batch);
  VeskRuntime::SearchOptions o;
  o.ns = "sdk.default";
  o.budget = 7;
  auto ids = [](const vesk::mirl::SearchResult& r) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& c : r.candidates) out.emplace_back(c.record.id, c.score);
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    RuntimeOptions fresh_options;
    fresh_options.store_path = f.rt->store()->path();
    fresh_options.embedding_model = f.rt->embedding_model();
    VeskRuntime fresh(fresh_options);
    const auto expected = ids(fresh.search_ir("ada green tea", o));
    fresh.close();
    ASSERT_FALSE(expected.empty());
    std::vector<std::vector<std::pair<std::string, double>>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] { got[t] = ids(f.rt->search_ir("ada green tea", o)); });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
    IRBatch more{{claim("clm:late", "ada", "green tea", "sdk.default")}};
    f.rt->persist_ir(more);
  }
}

// The first recall after opening a large store (parsed while it is read,
// indexed on several threads) and the later recalls from the cache answer
// exactly as a runtime reading with one statement and indexing in one pass:
// on a namespace and a scope that keep few rows, tied scores, RAW records
// with their BM25 scores (of RAW records and of every kind), superseded
// documents, entity-grounded scores and the rank fusion; and again after
// another connection changed the store.
TEST(RuntimeSearch, FirstRecallOnALargeStoreAnswersAsThePlainRead) {
  Fixture f(false);
  IRBatch batch;
  for (int i = 0; i < 6000; ++i) {
    const std::string n = std::to_string(i);
    const std::string ns = i % 211 == 3 ? "rare" : "local.default";
    const std::string scope = i % 17 == 0 ? "project" : "thread";
    MIRLRecord r;
    if (i % 9 == 0) {
      r = m::make_record("raw:" + n, RecordKind::RAW);
      r.attrs = Value{{"content", "ada said green tea " + std::to_string(i % 7) + " at the market"}};
    } else if (i % 150 == 1) {
      // The entities the claims name, spread over the store.
      r = m::make_record("ent:" + std::to_string(i / 150), RecordKind::ENT);
      r.attrs = Value{{"entity_type", "person"}, {"label", i % 2 ? "Ada" : "Bob " + std::to_string(i / 150)}};
    } else {
      // Many claims share their text: their scores tie.
      r = claim("clm:" + n, "ent:" + std::to_string(i % 40), i % 4 ? "green tea" : "black coffee " + std::to_string(i % 3));
      if (i % 10 == 0) r.evidence = {"raw:" + std::to_string(i - i % 9)};
      if (i % 6 == 0) r.t0 = "2025-03-0" + std::to_string(1 + i % 9) + "T00:00:00+00:00";
    }
    r.ns = ns;
    r.scope = scope;
    batch.records.push_back(std::move(r));
  }
  f.rt->persist_ir(batch);
  f.rt->ingest_text("Ada drinks green tea daily.", "file://team.txt");
  f.rt->ingest_text("Ada drinks black coffee daily.", "file://team.txt");  // supersedes the first

  struct Case {
    std::string query;
    std::optional<std::string> ns, scope;
    std::int64_t budget;
    bool include_raw;
    std::function<void(vesk::retrieval::RetrievalFlags&)> flags;
  };
  const std::vector<Case> cases = {
      {"ada green tea", "local.default", "thread", 5, false, {}},
      {"ada green tea", "local.default", "thread", 40, true, {}},
      {"ada drinks green tea daily", "local.default", "thread", 10, false, {}},
      {"green tea market", "local.default", "thread", 8, true, [](auto& fl) { fl.bm25_all_kinds = true; }},
      {"black coffee", "local.default", "thread", 12, false, [](auto& fl) { fl.entity_grounded_scoring = true; }},
      {"ada coffee", "local.default", "thread", 9, true, [](auto& fl) { fl.fusion = "rrf"; }},
      {"green tea", "rare", "thread", 50, true, {}},
      {"green tea", "local.default", "project", 3, false, {}},
      {"tea", std::nullopt, std::nullopt, 20, true, {}},
  };
  auto search = [&](VeskRuntime& rt, const Case& c) {
    VeskRuntime::SearchOptions o;
    o.ns = c.ns;
    o.scope = c.scope;
    o.budget = c.budget;
    o.include_raw = c.include_raw;
    auto flags = std::make_shared<vesk::retrieval::RetrievalFlags>(*rt._retrieval_flags_cached());
    if (c.flags) c.flags(*flags);
    o.flags = flags;
    return rt.search_ir(c.query, o);
  };
  auto open = [&] {
    RuntimeOptions o;
    o.store_path = f.rt->store()->path();
    o.embedding_model = f.rt->embedding_model();
    return std::make_unique<VeskRuntime>(o);
  };
  auto expect_same = [](const m::SearchResult& got, const m::SearchResult& plain) {
    EXPECT_EQ(got.query, plain.query);
    ASSERT_EQ(got.candidates.size(), plain.candidates.size());
    for (std::size_t i = 0; i < got.candidates.size(); ++i) {
      EXPECT_EQ(got.candidates[i], plain.candidates[i]) << i << " " << got.candidates[i].record.id;
    }
  };
  auto plain_search = [&](const Case& c) {
    vesk::storage::_set_overlapped_parsing(false);
    vesk::retrieval::_set_parallel_indexing(false);
    vesk::retrieval::_set_postings_pruning(false);
    vesk::vector::_set_single_precision_filter(false);
    auto rt = open();
    auto out = search(*rt, c);
    rt->close();
    vesk::storage::_set_overlapped_parsing(true);
    vesk::retrieval::_set_parallel_indexing(true);
    vesk::retrieval::_set_postings_pruning(true);
    vesk::vector::_set_single_precision_filter(true);
    return out;
  };
  auto warm = open();
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(round) + " " + c.query + " " + c.ns.value_or("-") + "/" + c.scope.value_or("-"));
      const auto plain = plain_search(c);
      ASSERT_FALSE(plain.candidates.empty());
      auto first = open();
      expect_same(search(*first, c), plain);
      first->close();
      expect_same(search(*warm, c), plain);
    }
    // Another connection (standing for another process) changes the store:
    // a new tie, a rewritten claim and a retired document.
    vesk::storage::SQLiteStore other(f.rt->store()->path());
    IRBatch more{{claim("clm:5", "ent:5", "green tea"), claim("clm:new", "ent:1", "green tea")}};
    for (auto& r : more.records) r.scope = "thread";
    other.persist_ir(more);
    other.mark_document_superseded_in_scope("file://team.txt", "none", "local.default", "thread");
    other.close();
  }
  warm->close();
}

TEST(RuntimeSearch, InMemoryRuntimeKeepsItsVectorsAndRecalls) {
  RuntimeOptions o;
  o.store_path = ":memory:";
  VeskRuntime rt(o);
  MIRLRecord c = claim("clm:a", "ada", "green tea", "sdk.default");
  c.scope = "thread";
  IRBatch batch{{c}};
  rt.persist_ir(batch);
  auto hits = rt.vector_adapter()->search("ada green tea", 5, std::nullopt, std::nullopt);
  EXPECT_FALSE(hits.empty());
  const Value answer = vesk::public_api::recall(rt, Value{{"query", "green tea"}});
  ASSERT_EQ(answer["memories"].size(), 1u);
  EXPECT_EQ(answer["memories"][0]["text"], "green tea");
  rt.close();
}

TEST(RuntimePublicApi, RememberThenRecallAndContext) {
  Fixture f(false);
  const Value receipt = vesk::public_api::remember(*f.rt, Value{{"text", "Ada prefers green tea in the morning."}});
  EXPECT_EQ(receipt["accepted"], true);
  const Value recall = vesk::public_api::recall(*f.rt, Value{{"query", "What does Ada prefer?"}});
  ASSERT_FALSE(recall["memories"].empty());
  const Value context = vesk::public_api::context(*f.rt, Value{{"query", "What does Ada prefer?"}});
  EXPECT_EQ(context["memories"], recall["memories"]);
  EXPECT_EQ(context["context"].get<std::string>().rfind("- ", 0), 0u);
  // Another namespace sees nothing.
  EXPECT_TRUE(vesk::public_api::recall(*f.rt, Value{{"query", "Ada", }, {"namespace", "other"}})["memories"].empty());
}

// The texts of a recall, in order.
std::vector<std::string> recalled(VeskRuntime& rt, Value payload) {
  const Value answer = vesk::public_api::recall(rt, payload);
  std::vector<std::string> out;
  for (const auto& m : answer["memories"]) out.push_back(m["text"].get<std::string>());
  return out;
}

Value with(Value payload, const Value& extra) {
  for (const auto& [k, v] : extra.items()) payload[k] = v;
  return payload;
}

TEST(RuntimePublicApi, TheSameTextInAnotherNamespaceSessionOrScopeKeepsTheFirst) {
  const std::string text = "Deploy key rotation happens every Friday.";
  // Each pair of places must keep two memories apart.
  const std::vector<std::pair<Value, Value>> places = {
      {Value{{"namespace", "alpha"}}, Value{{"namespace", "beta"}}},
      {Value::object(), Value{{"namespace", "beta"}}},
      {Value{{"namespace", "alpha"}}, Value{{"namespace", "alpha"}, {"session_id", "s-1"}}},
      {Value{{"session_id", "s-1"}}, Value{{"session_id", "s-2"}}},
      {Value::object(), Value{{"scope", "user"}}},
      {Value{{"namespace", "alpha"}, {"scope", "project"}}, Value{{"namespace", "alpha"}, {"scope", "global"}}},
  };
  for (const auto& [first, second] : places) {
    SCOPED_TRACE(first.dump() + " then " + second.dump());
    Fixture f(false);
    vesk::public_api::remember(*f.rt, with(Value{{"text", text}}, first));
    vesk::public_api::remember(*f.rt, with(Value{{"text", text}}, second));
    // Both raw texts stay stored (the entities of one namespace are shared
    // across its scopes, so only the raw records are counted).
    std::size_t raws = 0;
    for (const auto& r : f.rt->store()->load_ir().records) raws += r.kind == RecordKind::RAW;
    EXPECT_EQ(raws, 2u);
    const Value query{{"query", "deploy key rotation"}};
    EXPECT_EQ(recalled(*f.rt, with(query, first)), std::vector<std::string>{text});
    EXPECT_EQ(recalled(*f.rt, with(query, second)), std::vector<std::string>{text});
    const Value a = vesk::public_api::recall(*f.rt, with(query, first))["memories"][0]["id"];
    const Value b = vesk::public_api::recall(*f.rt, with(query, second))["memories"][0]["id"];
    EXPECT_NE(a, b);
  }
}

TEST(RuntimePublicApi, RememberingTheSameTextTwiceInOnePlaceRewritesItsRows) {
  for (const Value& place : {Value::object(), Value{{"namespace", "alpha"}, {"session_id", "s-1"}, {"scope", "user"}}}) {
    SCOPED_TRACE(place.dump());
    Fixture f(false);
    const Value payload = with(Value{{"text", "Ada prefers green tea."}}, place);
    vesk::public_api::remember(*f.rt, payload);
    const IRBatch once = f.rt->store()->load_ir();
    vesk::public_api::remember(*f.rt, payload);
    const IRBatch twice = f.rt->store()->load_ir();
    ASSERT_EQ(twice.records.size(), once.records.size());
    for (std::size_t i = 0; i < once.records.size(); ++i) EXPECT_EQ(twice.records[i].id, once.records[i].id);
    EXPECT_EQ(recalled(*f.rt, with(Value{{"query", "green tea"}}, place)).size(), 1u);
  }
}

TEST(RuntimePublicApi, OnlyTheHomePlaceKeepsTheCompilersIds) {
  Fixture f(false);
  const std::string text = "Ada prefers green tea.";
  const IRBatch compiled = f.rt->compile_nl(text, "local://input", "local.default", "thread");
  const IRBatch home = f.rt->compile_nl_scoped(text, "local://input", "local.default", "thread", std::nullopt);
  ASSERT_EQ(home.records.size(), compiled.records.size());
  for (std::size_t i = 0; i < home.records.size(); ++i) EXPECT_EQ(home.records[i].id, compiled.records[i].id);
  // Every other place, the public API's default among them, gets ids that
  // carry its digest, and references follow.
  for (const auto& [ns, scope] : std::vector<std::pair<std::string, std::string>>{
           {"sdk.default", "thread"}, {"sdk.beta", "thread"}, {"local.chat", "thread"}, {"local.default", "user"}}) {
    SCOPED_TRACE(ns + "/" + scope);
    const IRBatch placed = f.rt->compile_memory(text, "local://input", ns, scope, std::nullopt);
    const std::string digest = vesk::agent_memory::namespace_scope_digest("memory", ns, scope);
    for (const auto& r : placed.records) {
      EXPECT_EQ(vesk::agent_memory::_record_document_suffix(r.id), digest) << r.id;
      for (const auto& ref : r.prov) EXPECT_EQ(vesk::agent_memory::_record_document_suffix(ref), digest) << ref;
    }
  }
}

// Records of the store per (namespace, scope), entities left out (the store
// merges an entity whose label its namespace already holds).
std::map<std::pair<std::string, std::string>, std::set<std::string>> rows_by_place(VeskRuntime& rt) {
  std::map<std::pair<std::string, std::string>, std::set<std::string>> out;
  for (const MIRLRecord& r : rt.store()->load_ir().records) {
    if (r.kind != RecordKind::ENT) out[{r.ns.value_or(""), r.scope.value_or("")}].insert(r.id);
  }
  return out;
}

// One text written into every default place by every road that writes a
// text, in both orders: each write stores, each place holds one memory of
// its own, and a road writing into a place another road wrote rewrites the
// same rows.
TEST(RuntimeWrites, TheSameTextOnEveryRoadIntoEveryPlaceIsOneMemoryPerPlace) {
  const std::string text = "Grace keeps the lighthouse log every evening.";
  using Road = std::function<void(VeskRuntime&)>;
  struct Write {
    const char* name;
    std::pair<std::string, std::string> place;
    Road road;
  };
  const auto compiled = [&](std::string ns, std::string scope) {  // as the compile route writes
    return [=](VeskRuntime& rt) {
      IRBatch b = rt.compile_nl_scoped(text, "api://compile", ns, scope, std::nullopt);
      rt.persist_ir(b);
    };
  };
  const auto remembered = [&](Value extra) {
    return [=](VeskRuntime& rt) { vesk::public_api::remember(rt, with(Value{{"text", text}}, extra)); };
  };
  const std::vector<Write> writes = {
      {"persist_ir(compile_nl)", {"local.default", "thread"},
       [&](VeskRuntime& rt) {
         IRBatch b = rt.compile_nl(text);
         rt.persist_ir(b);
       }},
      {"remember", {"sdk.default", "thread"}, remembered(Value::object())},
      {"remember a", {"sdk.a", "thread"}, remembered(Value{{"namespace", "a"}})},
      {"remember b", {"sdk.b", "thread"}, remembered(Value{{"namespace", "b"}})},
      {"compile home", {"local.default", "thread"}, compiled("local.default", "thread")},
      {"compile sdk.default", {"sdk.default", "thread"}, compiled("sdk.default", "thread")},
      {"compile local.chat", {"local.chat", "thread"}, compiled("local.chat", "thread")},
      {"compile user scope", {"local.default", "user"}, compiled("local.default", "user")},
  };
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    Fixture f(false);
    std::vector<const Write*> order;
    for (const auto& w : writes) order.push_back(&w);
    if (reversed) std::reverse(order.begin(), order.end());
    for (const Write* w : order) {
      SCOPED_TRACE(w->name);
      ASSERT_NO_THROW(w->road(*f.rt));
    }
    const auto rows = rows_by_place(*f.rt);
    std::set<std::pair<std::string, std::string>> places;
    for (const auto& w : writes) places.insert(w.place);
    ASSERT_EQ(rows.size(), places.size());
    const std::size_t per_place = rows.at({"local.default", "thread"}).size();
    for (const auto& [place, ids] : rows) EXPECT_EQ(ids.size(), per_place) << place.first << "/" << place.second;
    // The memory is recalled once from each public namespace.
    for (const char* ns : {"default", "a", "b"}) {
      EXPECT_EQ(recalled(*f.rt, Value{{"query", "lighthouse log"}, {"namespace", ns}}),
                std::vector<std::string>{text})
          << ns;
    }
  }
}

// Two writers on two runtimes over one file, started together on every text:
// the refusal of a record stored elsewhere and the write it guards are one
// transaction, so of two writes of the same ids into two places exactly one
// stores and the other is refused, and every row sits where the write that
// stored it put it. Writes of one text into two places by the roads that key
// ids to their place both store.
TEST(RuntimeWrites, ConcurrentWritersNeverMoveARecordOrLoseAWrite) {
  Fixture f(false);
  RuntimeOptions o;
  o.store_path = f.rt->store()->path();
  o.embedding_model = f.rt->embedding_model();
  VeskRuntime other(o);
  constexpr int kRounds = 30;
  std::vector<std::string> texts;
  std::vector<std::string> notes;  // written by the roads, into their own places
  for (int i = 0; i < kRounds; ++i) {
    texts.push_back("Unit " + std::to_string(i) + " ships the harbour crates at noon.");
    notes.push_back("Crew " + std::to_string(i) + " paints the north pier on Fridays.");
  }
  enum Outcome { kStored, kRefused, kOther };
  std::vector<std::array<Outcome, 2>> raw(kRounds), roads(kRounds);
  std::barrier sync(2);
  const auto writer = [&](VeskRuntime& rt, int side) {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      try {
        IRBatch b = rt.compile_nl(texts[i], "local://input", side == 0 ? "alpha" : "beta", "thread");
        rt.persist_ir(b);
        raw[i][side] = kStored;
      } catch (const vp::RecordConflictError&) {
        raw[i][side] = kRefused;
      } catch (...) {
        raw[i][side] = kOther;
      }
      sync.arrive_and_wait();
      try {
        if (side == 0) {
          vesk::public_api::remember(rt, Value{{"text", notes[i]}});
        } else {
          IRBatch b = rt.compile_nl_scoped(notes[i], "api://compile", "local.default", "thread", std::nullopt);
          rt.persist_ir(b);
        }
        roads[i][side] = kStored;
      } catch (...) {
        roads[i][side] = kOther;
      }
    }
  };
  std::thread a(writer, std::ref(*f.rt), 0);
  std::thread b(writer, std::ref(other), 1);
  a.join();
  b.join();
  other.close();
  std::map<std::string, std::pair<std::string, std::string>> stored;
  for (const MIRLRecord& r : f.rt->store()->load_ir().records) stored[r.id] = {r.ns.value_or(""), r.scope.value_or("")};
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(texts[i]);
    ASSERT_NE(raw[i][0], kOther);
    ASSERT_NE(raw[i][1], kOther);
    ASSERT_NE(raw[i][0], raw[i][1]) << "exactly one of the two writes stores";
    const std::string winner = raw[i][0] == kStored ? "alpha" : "beta";
    for (const MIRLRecord& r : f.rt->compile_nl(texts[i]).records) {
      const auto it = stored.find(r.id);
      if (r.kind != RecordKind::ENT) ASSERT_NE(it, stored.end()) << r.id;
      if (it != stored.end()) EXPECT_EQ(it->second.first, winner) << r.id;
    }
    EXPECT_EQ(roads[i][0], kStored);
    EXPECT_EQ(roads[i][1], kStored);
    for (const auto& [ns, scope] :
         std::vector<std::pair<std::string, std::string>>{{"sdk.default", "thread"}, {"local.default", "thread"}}) {
      for (const MIRLRecord& r : f.rt->compile_nl_scoped(notes[i], "x", ns, scope, std::nullopt).records) {
        const auto it = stored.find(r.id);
        if (r.kind == RecordKind::ENT && it == stored.end()) continue;
        ASSERT_NE(it, stored.end()) << r.id;
        EXPECT_EQ(it->second, std::make_pair(ns, scope)) << r.id;
      }
    }
  }
}

// Promotion numbers its proposals from 1 on every call: each namespace
// gets proposal ids of its own, so promoting in a second namespace stores
// instead of meeting the first one's ids, while the home namespace keeps
// the plain numbers.
TEST(RuntimeWrites, PromotingSymbolsInOneNamespaceAfterAnotherStoresBoth) {
  Fixture f(false);
  std::map<std::string, std::vector<std::string>> ids;
  for (const std::string ns : {"local.default", "alpha", "beta"}) {
    IRBatch b{{claim("clm:" + ns + ":1", "ada", "database", ns), claim("clm:" + ns + ":2", "bob", "database", ns)}};
    f.rt->persist_ir(b);
    for (const auto& r : b.records) ids[ns].push_back(r.id);
  }
  std::map<std::string, std::set<std::string>> promoted;  // namespace -> its proposal ids
  for (const std::string ns : {"alpha", "local.default", "beta", "alpha"}) {
    SCOPED_TRACE(ns);
    const m::PersistReport report = f.rt->promote_symbols(ids[ns]);
    ASSERT_FALSE(report.stored_ids.empty());
    const std::set<std::string> got(report.stored_ids.begin(), report.stored_ids.end());
    if (promoted.count(ns)) EXPECT_EQ(promoted[ns], got);  // the same place again: the same rows
    promoted[ns] = got;
  }
  EXPECT_TRUE(promoted["local.default"].count("sym:auto:1"));
  for (const auto& id : promoted["alpha"]) EXPECT_FALSE(promoted["beta"].count(id)) << id;
  std::map<std::string, std::set<std::string>> stored;
  for (const MIRLRecord& r : f.rt->store()->load_ir().records) {
    if (r.kind == RecordKind::SYM) stored[r.ns.value_or("")].insert(r.id);
  }
  EXPECT_EQ(stored, promoted);
}

// Two claims of one predicate in a namespace: one symbol proposal.
IRBatch predicate_pair(const std::string& predicate, const std::string& ns, const std::string& tag) {
  IRBatch b;
  for (const std::string n : {"1", "2"}) {
    MIRLRecord r = m::make_record("clm:" + ns + ":" + tag + ":" + n, RecordKind::CLM);
    r.ns = ns;
    r.attrs = Value{{"subject", "ada" + n}, {"predicate", predicate}, {"object", "x"}};
    b.records.push_back(std::move(r));
  }
  return b;
}

std::vector<std::string> ids_of(const IRBatch& b) {
  std::vector<std::string> out;
  for (const MIRLRecord& r : b.records) out.push_back(r.id);
  return out;
}

// The stored SYM records of a namespace: id -> (symbol, expansion).
std::map<std::string, std::pair<std::string, std::string>> stored_symbols(VeskRuntime& rt, const std::string& ns) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const MIRLRecord& r : rt.store()->load_ir(std::nullopt, ns).records) {
    if (r.kind == RecordKind::SYM) out[r.id] = {r.attrs["symbol"], r.attrs["expansion"]};
  }
  return out;
}

// Each promotion over new records numbers on from the proposals stored in
// its place: no stored symbol is replaced by another, every one stays
// exported, and a later promotion over everything keeps the rows of the
// symbols it proposes again.
TEST(RuntimeWrites, LaterPromotionsKeepTheSymbolsStoredBefore) {
  Fixture f(false);
  const std::vector<std::string> predicates = {"works_at_company", "lives_in_city", "born_in_year"};
  for (const std::string ns : {"local.default", "alpha"}) {
    SCOPED_TRACE(ns);
    std::set<std::string> reported;
    for (std::size_t round = 0; round < predicates.size(); ++round) {
      IRBatch b = predicate_pair(predicates[round], ns, std::to_string(round));
      f.rt->persist_ir(b);
      const m::PersistReport report = f.rt->promote_symbols(ids_of(b));
      ASSERT_EQ(report.stored_ids.size(), 1u);
      EXPECT_TRUE(reported.insert(report.stored_ids[0]).second) << report.stored_ids[0];
      const auto stored = stored_symbols(*f.rt, ns);
      ASSERT_EQ(stored.size(), round + 1);
      std::set<std::string> expansions;
      for (const auto& [id, sym] : stored) expansions.insert(sym.second);
      EXPECT_EQ(expansions, std::set<std::string>(predicates.begin(), predicates.begin() + round + 1));
      const std::string markdown = f.rt->export_symbols(ns);
      for (std::size_t k = 0; k <= round; ++k) EXPECT_NE(markdown.find(predicates[k]), std::string::npos) << markdown;
    }
    if (ns == "local.default") {
      EXPECT_EQ(reported, (std::set<std::string>{"sym:auto:1", "sym:auto:2", "sym:auto:3"}));
    }
  }
  const auto home = stored_symbols(*f.rt, "local.default");
  const auto alpha = stored_symbols(*f.rt, "alpha");
  // Over every record: the same symbols again, in the rows they have.
  const m::PersistReport again = f.rt->promote_symbols();
  EXPECT_EQ(again.stored_ids.size(), home.size() + alpha.size());
  EXPECT_EQ(stored_symbols(*f.rt, "local.default"), home);
  EXPECT_EQ(stored_symbols(*f.rt, "alpha"), alpha);
}

// Promotions of different symbols at once in one place all store: an id
// another writer took between the numbering and the write is numbered again.
TEST(RuntimeWrites, ConcurrentPromotionsInOnePlaceKeepEverySymbol) {
  Fixture f(false);
  const std::vector<std::string> predicates = {"works_at_company", "lives_in_city", "born_in_year", "drives_a_car",
                                               "plays_the_piano", "speaks_the_language"};
  std::vector<std::vector<std::string>> ids;
  for (std::size_t i = 0; i < predicates.size(); ++i) {
    IRBatch b = predicate_pair(predicates[i], "local.default", std::to_string(i));
    f.rt->persist_ir(b);
    ids.push_back(ids_of(b));
  }
  std::barrier start(static_cast<std::ptrdiff_t>(predicates.size()));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::size_t i = 0; i < predicates.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        f.rt->promote_symbols(ids[i]);
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> expansions;
  for (const auto& [id, sym] : stored_symbols(*f.rt, "local.default")) expansions.insert(sym.second);
  EXPECT_EQ(expansions, std::set<std::string>(predicates.begin(), predicates.end()));
}

// Predicates whose symbols are one: woat, and bepr ten times.
const std::vector<std::string> kWoat = {"works_at_company", "works_at_campus", "works_at_castle"};
std::vector<std::string> beta_predicates() {
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) out.push_back("beta_pred" + std::to_string(i) + "_item");
  return out;
}

// The stored symbols of a namespace: symbol -> the expansions stored for it.
std::map<std::string, std::set<std::string>> expansions_by_symbol(VeskRuntime& rt, const std::string& ns) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [id, sym] : stored_symbols(rt, ns)) out[sym.first].insert(sym.second);
  return out;
}

// The packs of a namespace's records: the exact pack unpacks to the records
// it packed, and the context pack names every predicate by its own
// expansion (through the pack's symbol table where it uses a symbol).
void expect_packs_read_back(VeskRuntime& rt, const std::string& ns) {
  SCOPED_TRACE("packs of " + ns);
  const IRBatch loaded = rt.store()->load_ir(std::nullopt, ns);
  std::vector<std::string> ids = ids_of(loaded);
  std::map<std::string, const MIRLRecord*> by_id;
  for (const MIRLRecord& r : loaded.records) by_id[r.id] = &r;
  const m::Pack exact = rt.pack_ir(ids, "general", 1 << 20, "default", "exact");
  const IRBatch unpacked = vesk::pack::unpack_exact_pack(exact);
  ASSERT_EQ(unpacked.records.size(), loaded.records.size());
  for (const MIRLRecord& r : unpacked.records) {
    ASSERT_TRUE(by_id.count(r.id)) << r.id;
    EXPECT_EQ(r.to_dict(), by_id[r.id]->to_dict());
  }
  const m::Pack context = rt.pack_ir(ids, "general", 1 << 20, "default", "context");
  const Value& symbols = context.payload["symbols"];
  const Value& entries = context.payload["entries"];
  const Value& refs = context.payload["refs"];
  ASSERT_EQ(entries.size(), refs.size());
  std::size_t claims = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MIRLRecord* r = by_id[refs[i].get<std::string>()];
    if (r->kind != RecordKind::CLM) continue;
    ++claims;
    const std::string shown = entries[i]["signal"]["predicate"];
    const std::string read = symbols.contains(shown) ? symbols[shown].get<std::string>() : shown;
    EXPECT_EQ(read, r->attrs["predicate"].get<std::string>()) << "shown as " << shown;
  }
  EXPECT_GT(claims, 0u);
}

// Promotions one after another, in one namespace and across two: the first
// text of a symbol keeps it; every later text of that symbol is left out,
// with the reason, and never stored. The same text again keeps its row, and
// a promotion over everything stores nothing that collides.
TEST(RuntimeWrites, APromotionLeavesOutASymbolStoredForAnotherText) {
  struct Case {
    const char* name;
    std::vector<std::string> predicates;
    std::vector<std::string> namespaces;  // the second, when given, promotes in the reverse order
  };
  const std::vector<std::string> two(kWoat.begin(), kWoat.begin() + 2);
  const std::vector<Case> cases = {
      {"two", two, {"local.default"}},          {"three", kWoat, {"local.default"}},
      {"ten", beta_predicates(), {"local.default"}}, {"two across", two, {"alpha", "beta"}},
      {"three across", kWoat, {"alpha", "beta"}}, {"ten across", beta_predicates(), {"alpha", "beta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(false);
    std::map<std::string, std::vector<std::vector<std::string>>> ids;  // namespace -> ids of each predicate's claims
    for (const std::string& ns : c.namespaces) {
      for (std::size_t i = 0; i < c.predicates.size(); ++i) {
        IRBatch b = predicate_pair(c.predicates[i], ns, std::to_string(i));
        f.rt->persist_ir(b);
        ids[ns].push_back(ids_of(b));
      }
    }
    std::map<std::string, std::string> first;  // namespace -> the text that keeps the symbol
    std::map<std::string, std::string> kept_id;
    const std::size_t n = c.predicates.size();
    for (std::size_t step = 0; step < n; ++step) {
      for (std::size_t k = 0; k < c.namespaces.size(); ++k) {
        const std::string& ns = c.namespaces[k];
        const std::size_t i = k == 0 ? step : n - 1 - step;
        SCOPED_TRACE(ns + " " + c.predicates[i]);
        const m::PersistReport report = f.rt->promote_symbols(ids[ns][i]);
        if (step == 0) {
          ASSERT_EQ(report.stored_ids.size(), 1u);
          EXPECT_TRUE(report.left_out.empty());
          first[ns] = c.predicates[i];
          kept_id[ns] = report.stored_ids[0];
        } else {
          EXPECT_TRUE(report.stored_ids.empty());
          ASSERT_EQ(report.left_out.size(), 1u);
          const Value& why = report.left_out[0];
          EXPECT_EQ(why["reason"], "symbol_collision");
          EXPECT_EQ(why["expansion"], c.predicates[i]);
          EXPECT_EQ(why["ns"], ns);
          EXPECT_EQ(why["stored_id"], kept_id[ns]);
          EXPECT_EQ(why["stored_expansion"], first[ns]);
          EXPECT_EQ(why["message"], "Symbol " + why["symbol"].get<std::string>() +
                                        " collides with a different expansion in namespace " + ns);
        }
        ASSERT_EQ(stored_symbols(*f.rt, ns).size(), 1u);
      }
    }
    for (const std::string& ns : c.namespaces) {
      SCOPED_TRACE(ns);
      const auto before = stored_symbols(*f.rt, ns);
      EXPECT_EQ(before.begin()->second.second, first[ns]);
      // The same text again keeps its row.
      const std::size_t i = std::find(c.predicates.begin(), c.predicates.end(), first[ns]) - c.predicates.begin();
      EXPECT_EQ(f.rt->promote_symbols(ids[ns][i]).stored_ids, std::vector<std::string>{kept_id[ns]});
      EXPECT_EQ(stored_symbols(*f.rt, ns), before);
    }
    // Over every record: the texts of one symbol collide among themselves as
    // well; left out against the store, they no longer stop the promotion.
    const m::PersistReport all = f.rt->promote_symbols();
    EXPECT_EQ(all.stored_ids.size(), c.namespaces.size());
    EXPECT_EQ(all.left_out.size(), c.namespaces.size() * (n - 1));
    for (const std::string& ns : c.namespaces) {
      for (const auto& [symbol, expansions] : expansions_by_symbol(*f.rt, ns)) EXPECT_EQ(expansions.size(), 1u) << symbol;
      expect_packs_read_back(*f.rt, ns);
    }
  }
}

// Two processes promote the same colliding texts at once, in opposite
// orders, in two namespaces: each promotion succeeds, and each namespace ends
// with one text per symbol, checked inside the write that stores it.
TEST(RuntimeWrites, PromotionsFromTwoProcessesNeverStoreACollidingSymbol) {
  Fixture f(false);
  std::vector<std::string> predicates = kWoat;
  for (const std::string& p : beta_predicates()) predicates.push_back(p);
  const std::vector<std::string> namespaces = {"alpha", "beta"};
  std::map<std::string, std::vector<std::vector<std::string>>> ids;
  for (const std::string& ns : namespaces) {
    for (std::size_t i = 0; i < predicates.size(); ++i) {
      IRBatch b = predicate_pair(predicates[i], ns, std::to_string(i));
      f.rt->persist_ir(b);
      ids[ns].push_back(ids_of(b));
    }
  }
  const std::string path = (f.dir / "vesk.db").string();
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      int failures = 0;
      try {
        RuntimeOptions o;
        o.store_path = path;
        o.embedding_model = std::make_shared<vesk::models::HashEmbeddingModel>();
        VeskRuntime rt(o);
        for (int round = 0; round < 3; ++round) {
          for (std::size_t step = 0; step < predicates.size(); ++step) {
            const std::size_t i = child == 0 ? step : predicates.size() - 1 - step;
            for (const std::string& ns : namespaces) {
              try {
                rt.promote_symbols(ids[ns][i]);
              } catch (const std::exception& e) {
                std::fprintf(stderr, "process %d: %s\n", child, e.what());
                ++failures;
              }
            }
          }
        }
        rt.close();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "process %d: %s\n", child, e.what());
        ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // both start now
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a promoting process failed";
  }
  for (const std::string& ns : namespaces) {
    SCOPED_TRACE(ns);
    const auto symbols = expansions_by_symbol(*f.rt, ns);
    EXPECT_EQ(symbols.size(), 2u);
    for (const auto& [symbol, expansions] : symbols) EXPECT_EQ(expansions.size(), 1u) << symbol;
    expect_packs_read_back(*f.rt, ns);
  }
}

// A promotion that decided its symbol was free while another process
// stored a colliding one before its write: the checks inside the write see
// the stored symbol (under the number the promotion meant to give its own,
// or, written as a record of its own, under another id) and the promotion
// leaves its text out, so the namespace keeps one text per symbol.
TEST(RuntimeWrites, APromotionOvertakenBetweenDecisionAndWriteLeavesItsTextOut) {
  for (const bool own_record : {false, true}) {
    SCOPED_TRACE(own_record ? "a symbol record of its own" : "a promotion");
    Fixture f(false);
    std::vector<std::vector<std::string>> ids;
    for (std::size_t i = 0; i < 2; ++i) {
      IRBatch b = predicate_pair(kWoat[i], "alpha", std::to_string(i));
      f.rt->persist_ir(b);
      ids.push_back(ids_of(b));
    }
    const std::string path = (f.dir / "vesk.db").string();
    int decided[2], stored[2];
    ASSERT_EQ(::pipe(decided), 0);
    ASSERT_EQ(::pipe(stored), 0);
    const auto promote_in_child = [&](int child) {
      const pid_t pid = ::fork();
      if (pid != 0) return pid;
      int code = 1;
      try {
        RuntimeOptions o;
        o.store_path = path;
        o.embedding_model = std::make_shared<vesk::models::HashEmbeddingModel>();
        VeskRuntime rt(o);
        char byte = 'x';
        if (child == 0) {
          // Decides first, then lets the other process store its symbol.
          bool once = false;
          rt._set_after_symbol_decision([&] {
            if (std::exchange(once, true)) return;
            if (::write(decided[1], &byte, 1) != 1 || ::read(stored[0], &byte, 1) != 1) ::_exit(3);
          });
          const m::PersistReport report = rt.promote_symbols(ids[0]);
          code = report.left_out.size() == 1 && report.stored_ids.empty() ? 0 : 2;
        } else {
          if (::read(decided[0], &byte, 1) != 1) ::_exit(3);
          IRBatch symbol;
          if (own_record) {
            MIRLRecord r = m::make_record("sym:manual:woat", RecordKind::SYM);
            r.ns = "alpha";
            r.status = m::Status::INFERRED;
            r.attrs = Value{{"symbol", "woat"}, {"expansion", kWoat[1]}, {"family", "predicate"}, {"frequency", 2},
                            {"ambiguity", 0.0}, {"machine_only", true},  {"reversible", true}};
            symbol.records.push_back(std::move(r));
          }
          const m::PersistReport report = own_record ? rt.persist_ir(symbol) : rt.promote_symbols(ids[1]);
          code = report.stored_ids.size() == 1 ? 0 : 2;
          if (::write(stored[1], &byte, 1) != 1) code = 3;
        }
        rt.close();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "process %d: %s\n", child, e.what());
      }
      ::_exit(code);
    };
    const pid_t first = promote_in_child(0), second = promote_in_child(1);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    for (pid_t pid : {first, second}) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (pid == first ? "first" : "second") << " process";
    }
    for (int fd : {decided[0], decided[1], stored[0], stored[1]}) ::close(fd);
    const auto symbols = expansions_by_symbol(*f.rt, "alpha");
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols.begin()->second, std::set<std::string>{kWoat[1]});
  }
}

// A store that already holds colliding symbols (as promotions one after
// another wrote them before) still packs and promotes: the colliding pair is
// ambiguous, so packs use neither symbol, and promotions leave both texts
// (and any other text of that symbol) out, keeping the stored rows.
TEST(RuntimeWrites, AStoreHoldingCollidingSymbolsStillPacksAndPromotes) {
  Fixture f(false);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kWoat.size(); ++i) {
    IRBatch b = predicate_pair(kWoat[i], "local.default", std::to_string(i));
    f.rt->persist_ir(b);
    for (const std::string& id : ids_of(b)) ids.push_back(id);
  }
  // The two rows the landed promotions stored, written as they are.
  f.rt->store()->with_connection([&](vesk::sqlite::Connection& c) {
    c.begin_immediate();
    for (std::size_t i = 0; i < 2; ++i) {
      MIRLRecord r = m::make_record("sym:auto:" + std::to_string(i + 1), RecordKind::SYM);
      r.scope = "project";
      r.status = m::Status::INFERRED;
      r.attrs = Value{{"symbol", "woat"},        {"expansion", kWoat[i]}, {"family", "predicate"}, {"frequency", 2},
                      {"ambiguity", 0.0},        {"machine_only", true},  {"reversible", true}};
      const std::string payload = vp::canonical_json(r.to_dict());
      c.execute("insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
                "values (?, 'SYM', ?, ?, 'inferred', 1.0, ?, ?, ?)",
                {r.id, *r.ns, *r.scope, *r.created_at, *r.updated_at, payload});
      c.execute("insert into symbol_table (id, ns, symbol, expansion, payload_json) values (?, ?, 'woat', ?, ?)",
                {r.id, *r.ns, kWoat[i], payload});
    }
    c.commit();
  });
  const auto rows = stored_symbols(*f.rt, "local.default");
  ASSERT_EQ(rows.size(), 2u);
  expect_packs_read_back(*f.rt, "local.default");
  const m::Pack context = f.rt->pack_ir(std::nullopt, "general", 1 << 20, "default", "context");
  EXPECT_FALSE(context.payload["symbols"].contains("woat")) << context.payload["symbols"].dump();
  for (const std::optional<std::vector<std::string>>& selection :
       {std::optional<std::vector<std::string>>(), std::optional<std::vector<std::string>>(ids)}) {
    const m::PersistReport report = f.rt->promote_symbols(selection);
    EXPECT_TRUE(report.stored_ids.empty());
    ASSERT_EQ(report.left_out.size(), kWoat.size());
    for (std::size_t i = 0; i < kWoat.size(); ++i) EXPECT_EQ(report.left_out[i]["expansion"], kWoat[i]);
    EXPECT_EQ(stored_symbols(*f.rt, "local.default"), rows);
  }
}

TEST(RuntimeIngest, TheSameDocumentInTwoNamespacesOrScopesKeepsBoth) {
  Fixture f(false);
  const std::string text = "Alice works at Acme.";
  // The home namespace and scope keep the stable document id.
  EXPECT_EQ(f.rt->ingest_text("abc", "notes/a.txt").document["document_id"], "doc:d3f61f6bd623a358");
  struct Place {
    std::string ns, scope;
  };
  const std::vector<Place> places = {{"local.default", "thread"}, {"alpha", "thread"}, {"beta", "thread"},
                                     {"alpha", "user"}};
  std::set<std::string> documents;
  for (const auto& p : places) {
    const auto report = f.rt->ingest_text(text, "file://team.txt", p.ns, p.scope);
    EXPECT_EQ(report.document["ns"], p.ns);
    documents.insert(report.document["document_id"].get<std::string>());
  }
  EXPECT_EQ(documents.size(), places.size());
  for (const auto& doc : documents) EXPECT_EQ(f.rt->store()->read_document_status(doc)["deleted_at"], nullptr);
  for (const auto& p : places) {
    SCOPED_TRACE(p.ns + "/" + p.scope);
    VeskRuntime::SearchOptions o;
    o.ns = p.ns;
    o.scope = p.scope;
    const auto found = f.rt->search_ir("Alice works at Acme", o);
    ASSERT_FALSE(found.candidates.empty());
    EXPECT_EQ(found.candidates[0].record.attrs["object"], text);
  }
}

// The objects of the claims a search finds.
std::vector<std::string> found_objects(VeskRuntime& rt, const std::string& query, const std::string& ns) {
  VeskRuntime::SearchOptions o;
  o.ns = ns;
  o.scope = "thread";
  o.budget = 10;
  std::vector<std::string> out;
  const auto result = rt.search_ir(query, o);
  for (const auto& c : result.candidates) {
    if (c.record.kind == RecordKind::CLM && c.record.attrs.contains("object")) out.push_back(c.record.attrs["object"]);
  }
  return out;
}

TEST(RuntimeIngest, ASupersededDocumentLeavesSearchButStaysStored) {
  Fixture f(false);
  const auto old_doc = f.rt->ingest_text("Alice works at Acme.", "file://alice.txt", "sdk.default");
  EXPECT_EQ(found_objects(*f.rt, "Where does Alice work", "sdk.default"), std::vector<std::string>{"Alice works at Acme."});
  f.rt->ingest_text("Alice works at Globex.", "file://alice.txt", "sdk.default");
  EXPECT_EQ(found_objects(*f.rt, "Where does Alice work", "sdk.default"), std::vector<std::string>{"Alice works at Globex."});
  {
    // The new document's Alice is the old document's entity in the store;
    // it still takes part, so the answer scores as in a store that never
    // held the old document.
    Fixture fresh(false);
    fresh.rt->ingest_text("Alice works at Globex.", "file://alice.txt", "sdk.default");
    VeskRuntime::SearchOptions o;
    o.ns = "sdk.default";
    o.scope = "thread";
    auto grounded = std::make_shared<vesk::retrieval::RetrievalFlags>();
    grounded->entity_grounded_scoring = true;  // the entity's label scores
    for (const auto& flags : {std::shared_ptr<const vesk::retrieval::RetrievalFlags>(),
                              std::shared_ptr<const vesk::retrieval::RetrievalFlags>(grounded)}) {
      o.flags = flags;
      const auto a = f.rt->search_ir("Where does Alice work", o);
      const auto b = fresh.rt->search_ir("Where does Alice work", o);
      ASSERT_EQ(a.candidates.size(), b.candidates.size());
      for (std::size_t i = 0; i < a.candidates.size(); ++i) EXPECT_EQ(a.candidates[i].score, b.candidates[i].score);
    }
  }
  EXPECT_EQ(recalled(*f.rt, Value{{"query", "Where does Alice work"}}), std::vector<std::string>{"Alice works at Globex."});
  const Value context = vesk::public_api::context(*f.rt, Value{{"query", "Where does Alice work"}});
  EXPECT_EQ(context["context"], "- Alice works at Globex.");
  EXPECT_EQ(f.rt->memory_search("Alice Acme")["results"].dump().find("Acme"), std::string::npos);
  // The store keeps the old document's records: get and trace still see them.
  for (const auto& id : old_doc.stored_ids) {
    EXPECT_EQ(f.rt->memory_get({id})["records"].size(), 1u) << id;
  }
  EXPECT_NO_THROW(f.rt->trace(old_doc.stored_ids.front()));
  // The same document ingested again answers again, and the newer one leaves.
  f.rt->ingest_text("Alice works at Acme.", "file://alice.txt", "sdk.default");
  EXPECT_EQ(found_objects(*f.rt, "Where does Alice work", "sdk.default"), std::vector<std::string>{"Alice works at Acme."});
  // Another namespace's document of the same source is not superseded.
  f.rt->ingest_text("Alice works at Initech.", "file://alice.txt", "sdk.other");
  EXPECT_EQ(found_objects(*f.rt, "Where does Alice work", "sdk.default"), std::vector<std::string>{"Alice works at Acme."});
  EXPECT_EQ(found_objects(*f.rt, "Where does Alice work", "sdk.other"), std::vector<std::string>{"Alice works at Initech."});
}

TEST(RuntimeIngest, SearchOverSupersededDocumentsMatchesAStoreThatNeverHadThem) {
  // Many old versions close to the query, so that they would take the
  // vector hits a search asks for; each version names its own person, so the
  // store folds no entity of the live documents into an old one.
  Fixture with_history(false), fresh(false);
  for (int i = 0; i < 25; ++i) {
    with_history.rt->ingest_text("Zed" + std::to_string(i) + " drinks green tea daily.", "file://team.txt");
  }
  for (Fixture* f : {&with_history, &fresh}) {
    f->rt->ingest_text("Ada drinks green tea daily.", "file://team.txt");
    // Live documents of distinct similarity, so that no tie decides which
    // of them the vector search returns.
    std::string more;
    for (int k = 0; k < 12; ++k) {
      more += " also";
      f->rt->ingest_text("Bo" + std::to_string(k) + " drinks green tea" + more + ".", "file://bo" + std::to_string(k));
    }
  }
  for (const std::int64_t budget : {1, 2, 5}) {
    SCOPED_TRACE(budget);
    VeskRuntime::SearchOptions o;
    o.ns = "local.default";
    o.scope = "thread";
    o.budget = budget;
    const auto a = with_history.rt->search_ir("drinks green tea daily", o);
    const auto b = fresh.rt->search_ir("drinks green tea daily", o);
    ASSERT_EQ(a.candidates.size(), b.candidates.size());
    for (std::size_t i = 0; i < a.candidates.size(); ++i) {
      EXPECT_EQ(a.candidates[i].record.id, b.candidates[i].record.id) << i;
      EXPECT_EQ(a.candidates[i].score, b.candidates[i].score) << i;
    }
  }
}

TEST(RuntimeIngest, StableDocumentsAndStatusRows) {
  Fixture f(false);
  const auto first = f.rt->ingest_text("Ada likes tea.", "file://notes.txt");
  const std::string doc = first.document["document_id"].get<std::string>();
  EXPECT_EQ(doc.size(), 4u + 16u);
  EXPECT_EQ(first.document["indexed_status"], "indexed");
  EXPECT_EQ(first.document["chunk_count"], 1);
  EXPECT_FALSE(first.stored_ids.empty());
  for (const auto& id : first.stored_ids) EXPECT_NE(id.find(doc.substr(4)), std::string::npos);
  const auto again = f.rt->ingest_text("Ada likes tea.", "file://notes.txt");
  EXPECT_EQ(again.document["document_id"], doc);
  EXPECT_EQ(again.document["created_at"], first.document["created_at"]);
  EXPECT_EQ(again.document["deleted_at"], nullptr);
  const auto changed = f.rt->ingest_text("Ada likes coffee.", "file://notes.txt");
  EXPECT_NE(changed.document["document_id"], doc);
  EXPECT_NE(f.rt->store()->read_document_status(doc)["deleted_at"], nullptr);
  const auto dry = f.rt->ingest_text("Caf\xC3\xA9 notes.", "file://other.txt", "local.default", "thread", false);
  EXPECT_TRUE(dry.stored_ids.empty());
  EXPECT_EQ(dry.document["indexed_status"], "not_indexed");
  EXPECT_EQ(dry.document["byte_count"], 12);  // the two-byte letter counts 2
  EXPECT_EQ(dry.document["metadata"]["agent_id"], nullptr);
}

TEST(RuntimeIngest, DefaultSourceDoesNotSupersedeOtherNamespaces) {
  Fixture f(false);
  const auto a = f.rt->ingest_text("Ada likes tea.", "local://input", "team.a");
  f.rt->ingest_text("Bob likes milk.", "local://input", "team.b");
  EXPECT_EQ(f.rt->store()->read_document_status(a.document["document_id"].get<std::string>())["deleted_at"], nullptr);
}

TEST(RuntimeViews, PackDecompileTranspileAndReindex) {
  Fixture f;
  MIRLRecord state = m::make_record("sta:1", RecordKind::STA);
  state.attrs = Value{{"target", "ada"}, {"fields", Value{{"mood", "happy"}, {"tea", 2}}}};
  IRBatch batch{{claim("clm:a", "ada", "tea"), state}};
  f.rt->persist_ir(batch);

  EXPECT_EQ(f.rt->decompile_ir(std::nullopt), "MIRL summary: mood=happy; tea=2");
  EXPECT_EQ(f.rt->decompile_ir(std::vector<std::string>{"clm:a"}, "minimal"), "ada likes tea");
  EXPECT_EQ(f.rt->decompile_ir(std::vector<std::string>{"missing:x"}, "MINIMAL"),
            "MIRL summary: No MIRL records available.");

  const m::Pack pack = f.rt->pack_ir(std::nullopt, "general", 0);
  EXPECT_EQ(pack.budget, 0);
  const m::Pack kept = f.rt->pack_ir(std::vector<std::string>{"clm:a"}, "general", std::nullopt, "default", "context", true);
  EXPECT_EQ(kept.budget, 512);
  EXPECT_EQ(f.rt->store()->load_ir(std::vector<std::string>{kept.pack_id}).records.size(), 1u);

  try {
    f.rt->transpile_ir(std::nullopt, "rust");
    FAIL();
  } catch (const vp::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Unsupported target: rust");
  }
  EXPECT_EQ(f.rt->transpile_ir(std::vector<std::string>{}).target, "python");

  try {
    f.rt->reindex_vectors(std::nullopt, std::nullopt, std::nullopt, true);
    FAIL();
  } catch (const vp::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Unsupported boundary-only reindex for vector adapter: sqlite-vector");
  }
  const Value report = f.rt->reindex_vectors();
  EXPECT_EQ(report["mode"], "full");
  EXPECT_EQ(report["stale_before"], Value::array());
  EXPECT_EQ(report["vector_text_version"], "mirl-vector-text/2");
  EXPECT_EQ(report["adapter"], "sqlite-vector");
}

TEST(RuntimeViews, MemoryIndexAndRecordView) {
  Fixture f(false);
  MIRLRecord ent = m::make_record("ent:ada", RecordKind::ENT);
  ent.attrs = Value{{"label", "Ada"}, {"entity_type", "person"}};
  MIRLRecord c = claim("clm:a", "ent:ada", "green tea");
  c.prov = {"prov:1"};
  c.attrs["object"] = "ent:nobody";  // a reference to nothing stored is not a neighbour
  MIRLRecord prov = m::make_record("prov:1", RecordKind::PROV);
  prov.attrs = Value{{"entity", "clm:a"}, {"activity", "test"}, {"agent", "me"}};
  IRBatch batch{{ent, c, prov}};
  f.rt->persist_ir(batch);
  const Value index = f.rt->memory_search("ent:nobody");
  EXPECT_EQ(index["next"], "Use `vesk memory get <ids>` for full records.");
  const Value view = f.rt->memory_get({"clm:a", "nope"}, true);
  ASSERT_EQ(view["records"].size(), 1u);
  EXPECT_EQ(view["context"]["ids"], Value::array({"clm:a", "nope"}));
  EXPECT_EQ(view["context"]["neighbors"]["clm:a"], Value::array({"ent:ada", "prov:1"}));
  EXPECT_EQ(f.rt->memory_get({"clm:a"}).size(), 1u);
}

}  // namespace

// ---------------------------------------------------------------------------
// The write path against the plain path

namespace write_path {

// Every row of every table, table by table, each table ordered by its
// primary key (by all its columns when it has none), one text a row. Times
// of the second are masked: the two stores compared take their own clock
// readings where the write path reads the clock (document status, ingest).
std::vector<std::string> dump(const std::string& path) {
  vesk::sqlite::Connection db(path);
  std::vector<std::string> tables;
  for (const auto& row : db.execute("select name from sqlite_master where type = 'table' order by name").rows) {
    // The set-up's own link bookkeeping moves with every opening, and one
    // of the two stores is opened once per step.
    const std::string name = row[0].as_text();
    if (name == "ir_link_checked" || name == "ir_link_suspects") continue;
    // The search's trigram index is made of the shown texts compared below,
    // in blocks of its own.
    if (name.rfind("knowledge_search_fts", 0) == 0) continue;
    tables.push_back(name);
  }
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)");
  std::vector<std::string> out;
  for (const auto& table : tables) {
    // Columns by name: a column added later by a migration sits at the end
    // of one store's table and elsewhere in another's.
    std::vector<std::pair<std::int64_t, std::string>> keys;
    std::vector<std::string> columns;
    for (const auto& row : db.execute("pragma table_info(\"" + table + "\")").rows) {
      columns.push_back("\"" + row["name"].as_text() + "\"");
      if (row["pk"].as_int() > 0) keys.emplace_back(row["pk"].as_int(), columns.back());
    }
    std::sort(keys.begin(), keys.end());
    std::sort(columns.begin(), columns.end());
    std::string list, order;
    for (const auto& c : columns) list += (list.empty() ? "" : ",") + c;
    for (const auto& [_, name] : keys) order += (order.empty() ? "" : ",") + name;
    const std::size_t first = out.size();
    db.each("select " + list + " from \"" + table + "\" order by " + (order.empty() ? list : order), {},
            [&](vesk::sqlite::Row& row) {
      std::string line = table + ":";
      for (std::size_t i = 0; i < row.size(); ++i) line += " " + row[i].to_value().dump();
      out.push_back(std::regex_replace(line, kTime, "<time>"));
    });
    // (A table without a key is compared as the rows it holds: ordered by
    // every column, its rows would follow the times the two stores wrote
    // them at, which differ when a second passes between their writes.)
    if (order.empty()) std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  }
  return out;
}

MIRLRecord entity(const std::string& id, const Value& label, const std::string& ns,
                  const std::string& created = "2025-01-02T00:00:00+00:00") {
  MIRLRecord r = m::make_record(id, RecordKind::ENT);
  r.ns = ns;
  r.created_at = r.updated_at = created;
  r.attrs = Value{{"entity_type", "person"}, {"label", label}};
  return r;
}

MIRLRecord claim_of(const std::string& id, const std::string& subject, const std::string& ns) {
  MIRLRecord r = claim(id, subject, "tea", ns);
  r.created_at = r.updated_at = "2025-01-02T00:00:00+00:00";
  return r;
}

// A runtime writing as every write did before kept labels and shared
// connections: a new runtime for each write (nothing kept from the last
// one), its vectors on connections of the index's own (the path is spelled
// otherwise than the store's, so the runtime does not lend its own).
struct PlainWriter {
  fs::path dir;
  std::string path() const { return (dir / "vesk.db").string(); }
  std::unique_ptr<VeskRuntime> open() const {
    RuntimeOptions o;
    o.store_path = path();
    o.embedding_model = std::make_shared<vesk::models::HashEmbeddingModel>();
    o.vector_adapter = std::make_shared<va::SQLiteVectorAdapter>((dir / "." / "vesk.db").string(), o.embedding_model);
    return std::make_unique<VeskRuntime>(o);
  }
};

// The hash model, running a pending action before the next text it embeds.
struct ActingModel : vesk::models::HashEmbeddingModel {
  std::function<void()> pending;
  std::vector<double> embed(std::string_view text) override {
    if (pending) std::exchange(pending, nullptr)();
    return HashEmbeddingModel::embed(text);
  }
};

}  // namespace write_path

// The same remembers, batches, ingests and changes of other connections,
// written through the runtime's own write path (labels kept between
// writes, vectors on the store's connection) and through plain writers,
// leave the same rows in every table after every step.
TEST(RuntimeWritePath, StoresTheRowsThePlainPathStores) {
  using namespace write_path;
  const fs::path root = temp_dir();
  fs::create_directories(root / "fast");
  fs::create_directories(root / "plain");
  RuntimeOptions o;
  o.store_path = (root / "fast" / "vesk.db").string();
  const auto model = std::make_shared<ActingModel>();
  o.embedding_model = model;
  VeskRuntime fast(o);
  const PlainWriter plain{root / "plain"};
  plain.open()->close();

  // One step: a batch made once, written into both stores.
  using Make = std::function<IRBatch(VeskRuntime&)>;
  using Change = std::function<void(vesk::sqlite::Connection&)>;
  struct Step {
    std::string name;
    Make make;                 // the records of a remember or a batch (persist_ir)
    Change foreign = nullptr;  // a change by another connection, made before the write
    std::function<void(VeskRuntime&)> other = nullptr;  // a write of another kind (ingest)
    bool store_only = false;   // written by the store alone (the runtime refuses a repeated id)
    // A change by another connection made while the vectors of this write
    // are embedded, which is before its records are written (the write
    // transaction opens once the embeddings are made); made on the plain
    // path's store before its write too.
    Change midway = nullptr;
  };
  auto remember = [](std::string text, std::string ns, std::string ref) {
    return Make([=](VeskRuntime& rt) { return rt.compile_memory(text, ref, ns, "thread", std::nullopt); });
  };
  auto records = [](std::vector<MIRLRecord> rs) {
    return Make([=](VeskRuntime&) {
      IRBatch b;
      b.records = rs;
      return b;
    });
  };
  auto ingest = [](std::string text, std::string ref, std::string ns) {
    return [=](VeskRuntime& rt) { rt.ingest_text(text, ref, ns); };
  };
  const std::vector<Step> steps = {
      {"first memory", remember("Ada Lovelace met Charles Babbage in London.", "sdk.alpha", "sdk://m/1")},
      {"a repeated entity", remember("Ada Lovelace wrote the first program in London.", "sdk.alpha", "sdk://m/2")},
      {"the same text elsewhere", remember("Ada Lovelace met Charles Babbage in London.", "sdk.beta", "sdk://m/3")},
      {"a session namespace", remember("Charles Babbage built engines.", "sdk.alpha.session-0123456789abcdef", "sdk://m/4")},
      {"labels that differ in case and blanks",
       records({entity("ent:x1", "Grace  HOPPER", "sdk.alpha"), entity("ent:x2", "grace hopper", "sdk.alpha"),
                claim_of("clm:x2", "ent:x2", "sdk.alpha"), entity("ent:x3", "GRACE\tHopper", "sdk.beta")})},
      {"one id twice in a batch",
       records({entity("ent:y1", "Yara", "sdk.alpha"), entity("ent:y1", "Yusuf", "sdk.alpha"),
                entity("ent:y2", "yara", "sdk.alpha"), claim_of("clm:y2", "ent:y2", "sdk.alpha")}),
       nullptr, nullptr, true},
      {"the label the repeated id left", records({entity("ent:y3", "YARA", "sdk.alpha"), entity("ent:y4", "yusuf", "sdk.alpha")})},
      {"a stored entity renamed", records({entity("ent:x1", "Hedy Lamarr", "sdk.alpha"),
                                          entity("ent:x4", "grace hopper", "sdk.alpha")})},
      {"a stored entity becomes a claim", records({claim_of("ent:x4", "ent:x1", "sdk.alpha"),
                                                  entity("ent:x5", "GRACE HOPPER", "sdk.alpha")})},
      {"another connection deletes a holder",
       records({entity("ent:z1", "hedy  lamarr", "sdk.alpha")}),
       [](vesk::sqlite::Connection& c) { c.execute("delete from ir_records where id = 'ent:x1'"); }},
      {"another connection adds an older holder",
       records({entity("ent:z2", "Ada Lovelace", "sdk.beta"), claim_of("clm:z2", "ent:z2", "sdk.beta")}),
       [](vesk::sqlite::Connection& c) {
         c.execute("insert into ir_records select 'ent:old', kind, ns, scope, status, conf, t0, t1, "
                   "'2000-01-01T00:00:00+00:00', updated_at, replace(payload_json, 'ent:z1', 'ent:old') "
                   "from ir_records where id = 'ent:z1'");
       }},
      {"the older holder is met", records({entity("ent:z3", "HEDY LAMARR", "sdk.alpha"),
                                           claim_of("clm:z3", "ent:z3", "sdk.alpha")})},
      {"the older holder stored again as the newer",
       records({entity("ent:old", "Hedy Lamarr", "sdk.alpha", "2026-01-01T00:00:00+00:00")})},
      {"the label met again", records({entity("ent:z5", "hedy lamarr", "sdk.alpha"),
                                       claim_of("clm:z5", "ent:z5", "sdk.alpha")})},
      {"another connection relabels a stored entity in place",
       records({entity("ent:z4", "Hedy Lamarr", "sdk.alpha"), claim_of("clm:z4", "ent:z4", "sdk.alpha")}),
       [](vesk::sqlite::Connection& c) {
         c.execute("update ir_records set payload_json = replace(payload_json, 'hedy  lamarr', 'Someone Else') "
                   "where id = 'ent:z1'");
       }},
      {"another connection relabels while the vectors are made", records({entity("ent:w1", "Wanda", "sdk.alpha"), claim_of("clm:w1", "ent:w1", "sdk.alpha")}),
       nullptr, nullptr, false, [](vesk::sqlite::Connection& c) {
         c.execute("update ir_records set payload_json = replace(payload_json, 'Wanda', 'Xena') where id = 'ent:w1'");
       }},
      {"the label it gave up", records({entity("ent:w2", "wanda", "sdk.alpha"), claim_of("clm:w2", "ent:w2", "sdk.alpha")})},
      {"a document", nullptr, nullptr, ingest("Alice works at Acme. Ada Lovelace visited.", "file://a.txt", "sdk.alpha")},
      {"the document superseded", nullptr, nullptr, ingest("Alice works at Globex.", "file://a.txt", "sdk.alpha")},
      {"a memory after the documents", remember("Alice met Ada Lovelace at Globex.", "sdk.alpha", "sdk://m/5")},
      {"many memories of few people", [&](VeskRuntime& rt) {
         IRBatch all;
         const char* people[] = {"Ada Lovelace", "Charles Babbage", "Alice", "Grace Hopper"};
         for (int i = 0; i < 12; ++i) {
           const std::string text = std::string(people[i % 4]) + " counted " + std::to_string(i + 2) +
                                    " gears at the Harbour in Paris.";
           for (auto& r : rt.compile_memory(text, "sdk://batch/" + std::to_string(i), "sdk.gamma", "thread",
                                            std::nullopt).records) {
             all.records.push_back(std::move(r));
           }
         }
         return all;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.foreign) {
      for (const std::string& path : {o.store_path, plain.path()}) {
        vesk::sqlite::Connection other(path);
        step.foreign(other);
        other.commit();
      }
    }
    auto foreign = [&](const std::string& path) {
      vesk::sqlite::Connection other(path);
      step.midway(other);
      other.commit();
    };
    if (step.midway) model->pending = [&] { foreign(o.store_path); };
    auto writer = plain.open();
    if (step.other) {
      step.other(fast);
      step.other(*writer);
    } else {
      IRBatch made = step.make(fast);
      IRBatch copy = made;
      if (step.store_only) {
        fast.store()->persist_ir(made);
        writer->store()->persist_ir(copy);
      } else {
        fast.persist_ir(made);
        if (step.midway) {
          EXPECT_FALSE(model->pending);
          foreign(plain.path());
        }
        writer->persist_ir(copy);
      }
      EXPECT_EQ(made.records.size(), copy.records.size());
    }
    writer->close();
    const auto got = dump(o.store_path);
    const auto want = dump(plain.path());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "row " << i;
  }
  fast.close();
  std::error_code ec;
  fs::remove_all(root, ec);
}
