// The graph's entry reads on a small hand-built graph: the graph query's
// seeds, clamps and empty answers, episode seeds that reach no node, node
// and episode pages with their KeyError, the summary sentence, and the
// assertable check at the database's limit of bound parameters.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace kg = vesk::knowledge_graph;
using vesk::py::Value;
using vesk::sqlite::Connection;
using vesk::sqlite::Row;

constexpr const char* kT0 = "2024-01-01T00:00:00+00:00";

struct HandGraph : ::testing::Test {
  Connection db{":memory:"};
  void SetUp() override {
    db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
    kg::init_knowledge_graph(db);
    for (const char* id : {"ent:a", "ent:b", "ent:c"}) {
      db.execute(
          "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
          "source_record_id, synthetic, properties_json) values (?, 'entity', ?, 'n', 's', 'asserted', 1, ?, ?, ?, 0, "
          "'{}')",
          {id, std::string("Label ") + id, kT0, kT0, id});
    }
    auto edge = [&](const char* id, const char* src, const char* dst, double confidence) {
      db.execute(
          "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
          "created_at, updated_at, source_record_id, properties_json) values (?, ?, ?, 'knows', 'semantic', 'n', 's', "
          "'asserted', ?, ?, ?, ?, '{}')",
          {id, src, dst, confidence, kT0, kT0, src});
    };
    edge("kge:ab", "ent:a", "ent:b", 0.9);
    edge("kge:bc", "ent:b", "ent:c", 0.8);
    // An episode linked to no node.
    db.execute(
        "insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, status, "
        "valid_at, recorded_at, expired_at, metadata_json) values ('episode:lonely', 'raw:gone', 'file://lonely.txt', "
        "'h', null, 'n', 's', 'active', null, ?, null, '{}')",
        {kT0});
    db.execute(
        "insert into ir_records (id, kind, ns, scope, status, conf, payload_json, created_at, updated_at) values "
        "('ent:a', 'ENT', 'n', 's', 'asserted', 1, '{broken', ?, ?)",
        {kT0, kT0});
    db.commit();
  }

  Value query(kg::GraphQuery q) { return kg::query_graph(db, q); }
  static std::vector<std::string> ids(const Value& list) {
    std::vector<std::string> out;
    for (const Value& v : list) out.push_back(v["id"].get<std::string>());
    return out;
  }
};

TEST_F(HandGraph, RootExpansionLimitAndDegree) {
  kg::GraphQuery q;
  q.root_id = "ent:a";
  q.hops = 5;
  Value g = query(q);
  EXPECT_EQ(ids(g["nodes"]), (std::vector<std::string>{"ent:b", "ent:a", "ent:c"}));  // degree 2, 1, 1
  EXPECT_EQ(ids(g["edges"]), (std::vector<std::string>{"kge:ab", "kge:bc"}));
  EXPECT_EQ(g["nodes"][0]["degree"], 2);

  // Limit 2 stops the second hop; -7 hops are none at all.
  q.limit = 2;
  g = query(q);
  EXPECT_EQ(ids(g["nodes"]), (std::vector<std::string>{"ent:a", "ent:b"}));
  EXPECT_EQ(g["query"]["limit"], 2);
  q.hops = -7;
  g = query(q);
  EXPECT_EQ(ids(g["nodes"]), (std::vector<std::string>{"ent:a"}));
  EXPECT_EQ(g["edges"].size(), 0u);
  EXPECT_EQ(g["query"]["hops"], 0);
}

TEST_F(HandGraph, EpisodeSeedsThatReachNoNode) {
  kg::GraphQuery q;
  q.query = "LONELY";
  Value g = query(q);
  EXPECT_EQ(ids(g["nodes"]), (std::vector<std::string>{"episode:lonely"}));
  EXPECT_EQ(g["nodes"][0]["kind"], "episode");
  EXPECT_EQ(g["edges"].size(), 0u);
  EXPECT_EQ(g["facets"]["kinds"], Value::parse(R"({"episode":1})"));
  EXPECT_EQ(g["facets"]["trust_states"], Value::object());

  // The episode alone as root, and as root with kinds that leave episodes out.
  q = {};
  q.root_id = "episode:lonely";
  EXPECT_EQ(ids(query(q)["nodes"]), (std::vector<std::string>{"episode:lonely"}));
  q.kinds = std::vector<std::string>{"entity"};
  EXPECT_EQ(query(q)["nodes"].size(), 0u);
}

TEST_F(HandGraph, PagesAndTheirKeyError) {
  Value page = kg::node_detail(db, "ent:b");
  EXPECT_TRUE(page["record"].is_null());  // no record row
  EXPECT_EQ(page["page"]["summary"], "Label ent:b has 1 current outgoing facts (knows) and 1 backlinks.");
  EXPECT_TRUE(kg::node_detail(db, "ent:a")["record"].is_null());  // a payload that is no JSON
  Value episode = kg::node_detail(db, "episode:lonely", false);
  EXPECT_EQ(episode["page"]["summary"],
            "file://lonely.txt was recorded at " + std::string(kT0) + " and supports 0 knowledge nodes.");
  EXPECT_TRUE(episode["record"].is_null());
  for (const char* missing : {"ent:zzz", "episode:zzz", "ent:a "}) {
    try {
      kg::node_detail(db, missing);
      ADD_FAILURE() << missing;
    } catch (const vesk::py::KeyError& e) {
      EXPECT_EQ(std::string(e.what()), missing);
    }
  }
  EXPECT_THROW(kg::node_detail(db, "ent:a", false, std::string("2000-01-01T00:00:00+00:00")), vesk::py::KeyError);
}

TEST(PageSummary, NamesTheFirstFiveSemanticPredicatesOnce) {
  auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"label"});
  const Row row(names, {"Main depot"});
  std::vector<Value> out;
  for (const char* p : {"works_at", "knows", "knows", "lives_in", "knows", "likes"}) {
    out.push_back(Value{{"edge_kind", "semantic"}, {"predicate", p}});
  }
  const std::vector<Value> in(2, Value::object());
  EXPECT_EQ(kg::_page_summary(row, out, in),
            "Main depot has 6 current outgoing facts (works_at, knows, lives_in) and 2 backlinks.");
  EXPECT_EQ(kg::_page_summary(row, {Value{{"edge_kind", "provenance"}, {"predicate", "contributed"}}}, {}),
            "Main depot has 1 outgoing links and 0 backlinks in the VESK knowledge graph.");
}

TEST_F(HandGraph, AssertableAtTheParameterLimit) {
  EXPECT_EQ(kg::assertable_record_ids(db, {"ent:b", " ent:b", "", "ent:b", "ent:zzz"}),
            (std::vector<std::string>{"ent:b"}));
  EXPECT_TRUE(kg::assertable_record_ids(db, {"ent:b"}, std::nullopt, std::string("other")).empty());
  sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 64);
  std::vector<std::string> many;
  for (int i = 0; i < db.variable_limit(); ++i) many.push_back("x" + std::to_string(i));
  many.back() = "ent:c";
  EXPECT_EQ(kg::assertable_record_ids(db, many), (std::vector<std::string>{"ent:c"}));
  many.push_back("one too many");
  EXPECT_THROW(kg::assertable_record_ids(db, many), vesk::py::SqliteOperationalError);
}

}  // namespace
