// The graph leg's seed index against the seed statement it stands in for,
// on a store built to make shortcuts show: rows that tie on every sort key
// but the id, tokens found only inside longer words, upper-case and
// non-ASCII text, attribute values that are no strings, search texts from
// the vector index and from the payload, ENT and RAW records beside kinds
// the statement never admits. Then the whole leg with the index against the
// leg without it, over a projected graph with hidden nodes, before and after
// a second connection changes the store.
#include <gtest/gtest.h>

#include "tests/cpp/record_fixtures.hpp"
#include "tests/cpp/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/graph_leg.hpp"
#include "vesk_runtime/retrieval_orchestrator/planner.hpp"
#include "vesk_runtime/retrieval_orchestrator/seed_index.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace ro = vesk::retrieval_orchestrator;
namespace ad = vesk::retrieval_orchestrator::adapters;
namespace pl = vesk::retrieval_orchestrator::planner;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::py::Value;
using vesk::test::record_of;

using Store = std::shared_ptr<vesk::storage::SQLiteStore>;

class TempFolder {
 public:
  TempFolder() : path_(vesk::testing::make_temp_dir("vesk-seed-index")) {}
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

Value attrs_of(std::initializer_list<std::pair<const char*, Value>> items) {
  Value out = Value::object();
  for (const auto& [key, value] : items) out[key] = value;
  return out;
}

// The seed statement itself: the payloads of its rows, in its order.
std::vector<std::string> statement_payloads(const vesk::storage::SQLiteStore& store, const ro::RetrievalPlan& plan,
                                            std::int64_t limit) {
  const auto tokens = ad::unique_tokens(ad::tokens(ad::leg_query_text(plan)));
  const ad::StructuredSql statement = ad::build_structured_sql(plan, tokens, limit, true);
  auto db = store._connect();
  std::vector<std::string> out;
  for (const auto& row : db.execute(statement.sql, statement.params).rows) out.push_back(row["payload_json"].as_text());
  return out;
}

std::optional<std::vector<std::string>> index_payloads(ad::SeedIndexCache& cache, const ro::RetrievalPlan& plan,
                                                       std::int64_t limit) {
  return cache.seed_payloads(plan, ad::unique_tokens(ad::tokens(ad::leg_query_text(plan))), limit);
}

// Several hundred records whose sort keys tie in blocks.
std::vector<MIRLRecord> skewed_records() {
  const char* subjects[] = {"Riga", "RIGA", "Ba", "Straße", "ÉMILE"};
  const char* predicates[] = {"likes", "LIKES", "wrote a note on", "asked about"};
  const char* objects[] = {"kabal in session 3", "50%_off deal", "x-y_z clm:7", "Ünïcode text", "tabula rasa"};
  std::vector<MIRLRecord> out;
  for (int i = 0; i < 300; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "clm:%03d", i);
    MIRLRecord r = record_of(id, RecordKind::CLM,
                             attrs_of({{"subject", subjects[i % 5]},
                                       {"predicate", predicates[i % 4]},
                                       {"object", objects[(i / 3) % 5]}}));
    // Ten records share each time stamp, so the id decides their order.
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2025-01-01T00:%02d:00+00:00", i / 10);
    r.created_at = r.updated_at = stamp;
    if (i % 7 == 0) r.t0 = "2024-06-01T00:00:00+00:00";
    r.conf = i % 3 == 0 ? 0.3 : (i % 3 == 1 ? 0.7 : 1.0);
    if (i % 11 == 0) r.ns = "team";
    if (i % 13 == 0) r.scope = "session";
    out.push_back(std::move(r));
  }
  // Values that are no strings, which json_extract renders its own way.
  out.push_back(record_of("clm:num", RecordKind::CLM, attrs_of({{"subject", 5}, {"predicate", 1.5}, {"object", true}})));
  Value nested = Value::object();
  nested["name"] = "Riga";
  out.push_back(record_of("clm:nest", RecordKind::CLM,
                          attrs_of({{"subject", nested}, {"predicate", "likes"}, {"object", Value::array({"kabal"})}})));
  for (RecordKind kind : {RecordKind::ENT, RecordKind::RAW, RecordKind::EVT, RecordKind::REL, RecordKind::STA}) {
    for (int i = 0; i < 12; ++i) {
      const std::string id = std::string(vesk::mirl::kind_value(kind)) + ":" + std::to_string(i);
      Value attrs = kind == RecordKind::RAW ? attrs_of({{"content", i % 2 ? "Riga likes kabal" : "tabula rasa"}})
                                            : attrs_of({{"label", i % 2 ? "Riga" : "kabalistic ba"}});
      out.push_back(record_of(id, kind, attrs));
    }
  }
  // A kind the statement never admits, with matching text.
  out.push_back(record_of("sym:riga", RecordKind::SYM, attrs_of({{"symbol", "§riga"}, {"expansion", "Riga likes kabal"}})));
  return out;
}

// A file store with the records, and vector rows for some of them whose
// source text differs from the payload (two models for a few: the larger
// text counts).
Store skewed_store(const std::string& path) {
  auto store = std::make_shared<vesk::storage::SQLiteStore>(path);
  vesk::mirl::IRBatch batch;
  batch.records = skewed_records();
  store->persist_ir(batch);
  auto db = store->_connect();
  for (int i = 0; i < 300; i += 2) {
    char id[16];
    std::snprintf(id, sizeof id, "clm:%03d", i);
    const std::string text = i % 4 == 0 ? "CLM Vector-Only text kabal" : "CLM riga likes kabal in session 3";
    db.execute(
        "insert into vector_index (record_id, model_name, dimension, source_text, vector_json, updated_at) "
        "values (?, 'm1', 2, ?, '[0,0]', '2025')",
        {std::string(id), text});
    if (i % 10 == 0) {
      db.execute(
          "insert into vector_index (record_id, model_name, dimension, source_text, vector_json, updated_at) "
          "values (?, 'm2', 2, 'zz second model text', '[0,0]', '2025')",
          {std::string(id)});
    }
  }
  db.commit();
  return store;
}

ro::RetrievalPlan plan_for(const std::string& query) {
  pl::PlanOptions o;
  o.mode = "graph";
  return pl::build_plan(query, o);
}

TEST(RetrievalSeedIndex, RowsAndOrderAreTheStatements) {
  TempFolder tmp;
  Store store = skewed_store(tmp.file("seeds.db"));
  ad::SeedIndexCache cache(*store);

  const std::vector<std::string> queries = {
      "riga", "RIGA likes", "What did Riga say regarding kabal?", "ba", "a", "straße", "émile", "clm:7",
      "x-y_z", "session 3", "riga likes kabal in session 3", "50%_off", "???", "", "zzzz", "5", "1.5", "true",
      "vector-only", "second model"};
  struct FilterCase {
    const char* name;
    std::function<void(ro::QueryFilters&)> set;
  };
  const std::vector<FilterCase> filters = {
      {"none", [](ro::QueryFilters&) {}},
      {"ns", [](ro::QueryFilters& f) { f.namespace_ = "team"; }},
      {"scope", [](ro::QueryFilters& f) { f.scope = "session"; }},
      {"kinds ENT RAW", [](ro::QueryFilters& f) { f.kinds = {"ENT", "RAW"}; }},
      {"kind SYM", [](ro::QueryFilters& f) { f.kinds = {"SYM"}; }},
      {"ids", [](ro::QueryFilters& f) { f.ids = {"clm:003", "clm:010", "ENT:1", "RAW:2", "sym:riga", "nope"}; }},
      {"predicate", [](ro::QueryFilters& f) { f.predicate = "Likes"; }},
      {"predicate number", [](ro::QueryFilters& f) { f.predicate = "1.5"; }},
      {"subject", [](ro::QueryFilters& f) { f.subject = "RIGA"; }},
      {"subject object", [](ro::QueryFilters& f) { f.subject = "{\"name\":\"Riga\"}"; }},
      {"object", [](ro::QueryFilters& f) { f.object_text = "KABAL"; }},
      {"object escapes", [](ro::QueryFilters& f) { f.object_text = "50%_"; }},
      {"object wildcard text", [](ro::QueryFilters& f) { f.object_text = "5_%"; }},
      {"object list", [](ro::QueryFilters& f) { f.object_text = "[\"kabal\"]"; }},
      {"kinds and ns", [](ro::QueryFilters& f) {
         f.kinds = {"CLM"};
         f.namespace_ = "team";
       }},
      {"ns scope predicate", [](ro::QueryFilters& f) {
         f.namespace_ = "team";
         f.scope = "session";
         f.predicate = "likes";
       }},
  };
  // The first search at a version is left to the statement; the second fills.
  EXPECT_FALSE(index_payloads(cache, plan_for("riga"), 50).has_value());
  EXPECT_EQ(cache.fills(), 0u);
  int compared = 0, nonempty = 0;
  for (const auto& query : queries) {
    for (const auto& filter : filters) {
      for (std::int64_t limit : {std::int64_t{3}, std::int64_t{50}, std::int64_t{250}}) {
        ro::RetrievalPlan plan = plan_for(query);
        filter.set(plan.filters);
        const auto expected = statement_payloads(*store, plan, limit);
        const auto got = index_payloads(cache, plan, limit);
        ASSERT_TRUE(got.has_value()) << query << " / " << filter.name;
        EXPECT_EQ(*got, expected) << query << " / " << filter.name << " / limit " << limit;
        ++compared;
        nonempty += expected.empty() ? 0 : 1;
      }
    }
  }
  EXPECT_GT(nonempty, compared / 2);  // the table mostly compares rows, not empty lists
  EXPECT_EQ(cache.fills(), 1u);       // nothing committed: one fill served every query
}

TEST(RetrievalSeedIndex, NonAsciiObjectFilterIsLeftToTheStatement) {
  // LIKE compares non-ASCII characters SQLite's way; the index declines.
  TempFolder tmp;
  Store store = skewed_store(tmp.file("seeds.db"));
  ad::SeedIndexCache cache(*store);
  ro::RetrievalPlan plan = plan_for("riga");
  index_payloads(cache, plan, 50);  // the first search at this version
  plan.filters.object_text = "Ünïcode";
  EXPECT_FALSE(index_payloads(cache, plan, 50).has_value());
  plan.filters.object_text = "unicode";
  EXPECT_TRUE(index_payloads(cache, plan, 50).has_value());
  // KELVIN SIGN lower-cases to an ASCII "k", which LIKE does not match.
  plan.filters.object_text = "\u212Aabal";
  const auto kelvin = index_payloads(cache, plan, 50);
  EXPECT_FALSE(kelvin.has_value());
  if (kelvin) EXPECT_EQ(*kelvin, statement_payloads(*store, plan, 50));
}

TEST(RetrievalSeedIndex, CommitsOfAnotherConnectionAreSeen) {
  TempFolder tmp;
  const std::string path = tmp.file("seeds.db");
  Store store = skewed_store(path);
  ad::SeedIndexCache cache(*store);
  const ro::RetrievalPlan plan = plan_for("riga kabal");
  index_payloads(cache, plan, 50);  // the first search at this version
  ASSERT_EQ(*index_payloads(cache, plan, 50), statement_payloads(*store, plan, 50));

  // A second store on the same file adds a record that outranks every other
  // and changes the text another one is found by.
  auto other = std::make_shared<vesk::storage::SQLiteStore>(path);
  vesk::mirl::IRBatch batch;
  MIRLRecord top = record_of("clm:zzz", RecordKind::CLM,
                             attrs_of({{"subject", "riga"}, {"predicate", "likes"}, {"object", "kabal"}}));
  top.t0 = "2025-01-01T00:00:00+00:00";
  top.updated_at = "2030-01-01T00:00:00+00:00";  // the newest of the rows it ties with
  batch.records = {top};
  other->persist_ir(batch);
  {
    auto db = other->_connect();
    db.execute("update vector_index set source_text = 'nothing here' where record_id = 'clm:002'");
    db.commit();
  }
  EXPECT_FALSE(index_payloads(cache, plan, 50).has_value());  // the first search since the commit
  const auto after = index_payloads(cache, plan, 50);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, statement_payloads(*store, plan, 50));
  EXPECT_NE(after->front().find("\"clm:zzz\""), std::string::npos);
  EXPECT_EQ(cache.fills(), 2u);
  other->close();
}

// ---------------------------------------------------------------------------
// The whole leg, with and without the index

// Entities and claims about them: the projection gives every record a node
// and links each claim to its subject and object.
Store graph_store(const std::string& path) {
  auto store = std::make_shared<vesk::storage::SQLiteStore>(path);
  vesk::mirl::IRBatch batch;
  for (int e = 0; e < 8; ++e) {
    batch.records.push_back(record_of("ent:" + std::to_string(e), RecordKind::ENT,
                                      attrs_of({{"label", e % 2 ? "kabal hub" : "riga hub"}})));
  }
  for (int i = 0; i < 120; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "clm:%03d", i);
    MIRLRecord r = record_of(id, RecordKind::CLM,
                             attrs_of({{"subject", "ent:" + std::to_string(i % 8)},
                                       {"predicate", i % 3 ? "mentions" : "likes"},
                                       {"object", "ent:" + std::to_string((i / 8) % 8)}}));
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2025-01-01T00:%02d:00+00:00", i / 20);
    r.created_at = r.updated_at = stamp;
    if (i % 5 == 0) r.prov = {"raw:" + std::to_string(i % 4)};
    batch.records.push_back(std::move(r));
  }
  for (int i = 0; i < 4; ++i) {
    batch.records.push_back(
        record_of("raw:" + std::to_string(i), RecordKind::RAW, attrs_of({{"content", "riga said kabal"}})));
  }
  store->persist_ir(batch);
  return store;
}

std::vector<ro::LegHit> plain_search(ad::SQLiteGraphAdapter& leg, const ro::RetrievalPlan& plan, std::int64_t limit,
                                     const std::vector<std::string>& seeds) {
  ad::_set_graph_seed_index(false);
  auto hits = leg.search(plan, limit, seeds);
  ad::_set_graph_seed_index(true);
  return hits;
}

TEST(RetrievalSeedIndex, LegHitsAreThePlainLegs) {
  TempFolder tmp;
  const std::string path = tmp.file("graph.db");
  Store store = graph_store(path);
  // Hidden nodes: a superseded entity and a deleted claim stay in ir_records.
  {
    auto db = store->_connect();
    db.execute("update knowledge_nodes set status = 'superseded' where id in ('ent:3', 'clm:010')");
    db.commit();
  }
  ad::SQLiteGraphAdapter leg(store);
  struct Case {
    std::string query;
    std::int64_t hops;
    std::int64_t limit;
    std::vector<std::string> seeds;
    std::function<void(ro::QueryFilters&)> set;
  };
  auto none = [](ro::QueryFilters&) {};
  const std::vector<Case> cases = {
      {"riga", 1, 5, {}, none},
      {"riga kabal", 2, 10, {}, none},
      {"kabal hub", 3, 2, {"clm:001", "ent:3", "raw:1"}, none},
      {"likes", 2, 10, {}, [](ro::QueryFilters& f) { f.predicate = "likes"; }},
      {"hub", 2, 10, {}, [](ro::QueryFilters& f) { f.kinds = {"ENT", "RAW"}; }},
      {"", 1, 10, {}, [](ro::QueryFilters& f) { f.ids = {"clm:010", "clm:011", "ent:3", "ent:4"}; }},
      {"said", 2, 10, {"clm:005"}, none},
      {"nothing matches", 1, 10, {"clm:007"}, none},
  };
  auto check_all = [&](const char* when) {
    for (const auto& c : cases) {
      pl::PlanOptions o;
      o.mode = "graph";
      o.graph_hops = c.hops;
      ro::RetrievalPlan plan = pl::build_plan(c.query, o);
      c.set(plan.filters);
      const auto fast = leg.search(plan, c.limit, c.seeds);
      EXPECT_EQ(fast, plain_search(leg, plan, c.limit, c.seeds)) << when << ": " << c.query;
    }
  };
  check_all("first");
  EXPECT_EQ(leg.seed_index().fills(), 1u);  // the second search filled it; the rest used it
  const ro::RetrievalPlan riga = plan_for("riga");
  const auto before = leg.search(riga, 5, {});
  ASSERT_FALSE(before.empty());

  // A second connection hides the best hit's node and adds a record that
  // outranks the others; the leg sees both on its next search.
  auto other = std::make_shared<vesk::storage::SQLiteStore>(path);
  vesk::mirl::IRBatch batch;
  MIRLRecord fresh = record_of("clm:new", RecordKind::CLM,
                               attrs_of({{"subject", "ent:0"}, {"predicate", "riga"}, {"object", "riga riga"}}));
  fresh.t0 = "2025-01-01T00:00:00+00:00";
  batch.records = {fresh};
  other->persist_ir(batch);
  {
    auto db = other->_connect();
    db.execute("update knowledge_nodes set status = 'contradicted' where id = ?", {before.front().record.id});
    db.commit();
  }
  check_all("after the second connection's commit");
  EXPECT_EQ(leg.seed_index().fills(), 2u);
  const auto after = leg.search(riga, 5, {});
  EXPECT_EQ(after, plain_search(leg, riga, 5, {}));
  bool saw_new = false, saw_hidden = false;
  for (const auto& hit : after) {
    saw_new = saw_new || hit.record.id == "clm:new";
    saw_hidden = saw_hidden || hit.record.id == before.front().record.id;
  }
  EXPECT_TRUE(saw_new);
  EXPECT_FALSE(saw_hidden);
  other->close();
}

}  // namespace
