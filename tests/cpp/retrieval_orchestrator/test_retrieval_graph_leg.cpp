// The graph leg over hand-made knowledge-graph rows (tie-breaking of
// parents, admission under the node budget, the edge budget, self-edges)
// and over a projected graph whose second hop has the largest frontier a
// search can bind.
#include <gtest/gtest.h>

#include "tests/cpp/record_fixtures.hpp"
#include "tests/cpp/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/retrieval_orchestrator/graph_leg.hpp"
#include "vesk_runtime/retrieval_orchestrator/planner.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace ro = vesk::retrieval_orchestrator;
namespace ad = vesk::retrieval_orchestrator::adapters;
namespace pl = vesk::retrieval_orchestrator::planner;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::py::Value;
using vesk::test::record_of;

using Store = std::shared_ptr<vesk::storage::SQLiteStore>;

MIRLRecord rec(std::string id, RecordKind kind = RecordKind::ENT, Value attrs = Value::object()) {
  return record_of(std::move(id), kind, std::move(attrs));
}

// Records without references: each gets its own node and no edge.
Store store_with(const std::vector<MIRLRecord>& records) {
  auto store = std::make_shared<vesk::storage::SQLiteStore>(":memory:");
  vesk::mirl::IRBatch batch;
  batch.records = records;
  store->persist_ir(batch);
  return store;
}

void add_node(const Store& store, const std::string& id) {
  auto db = store->_connect();
  db.execute(
      "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
      "properties_json) values (?, 'value', ?, 'local.default', 'project', 'asserted', 1, '2025', '2025', '{}')",
      {id, id});
  db.commit();
}

void add_edge(const Store& store, const std::string& id, const std::string& src, const std::string& dst,
              const std::string& predicate = "rel", const std::string& source = "") {
  auto db = store->_connect();
  db.execute(
      "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
      "created_at, updated_at, source_record_id, properties_json) values (?, ?, ?, ?, 'semantic', 'local.default', "
      "'project', 'asserted', 1, '2025', '2025', ?, '{}')",
      {id, src, dst, predicate, source});
  db.commit();
}

ro::RetrievalPlan graph_plan(const std::string& query, std::int64_t hops = 1) {
  pl::PlanOptions o;
  o.mode = "graph";
  o.graph_hops = hops;
  return pl::build_plan(query, o);
}

TEST(RetrievalGraphLeg, ParentsAreTheLeastCandidates) {
  // Seeds ent:a and ent:b (semantic); ent:c is reached from both and over
  // two edges from ent:a; ent:d is the dst of an edge from ent:b and the src
  // of an edge whose source record is ent:a.
  Store store = store_with({rec("ent:a"), rec("ent:b"), rec("ent:c"), rec("ent:d")});
  add_edge(store, "e9", "ent:b", "ent:c");
  add_edge(store, "e5", "ent:a", "ent:c", "p2");
  add_edge(store, "e7", "ent:c", "ent:a", "p1");
  add_edge(store, "e3", "ent:b", "ent:d");
  add_edge(store, "e4", "ent:d", "ent:x", "p", "ent:a");  // ent:x has no node: no proposal through it
  auto x = ad::expand_graph(*store, graph_plan(""), 5, {"ent:b", "ent:a", "ent:a"});
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->semantic_seed_ids, (std::set<std::string>{"ent:a", "ent:b"}));
  EXPECT_TRUE(x->lexical_seed_ids.empty());
  EXPECT_EQ(x->parent_edge.at("ent:c"), (ad::DiscoveryCandidate{"ent:a", "e5", "p2", "ent:a", "ent:c", ""}));
  EXPECT_EQ(x->parent_edge.at("ent:d"), (ad::DiscoveryCandidate{"ent:a", "e4", "p", "ent:d", "ent:x", "ent:a"}));
  EXPECT_EQ(x->hop_by_id, (std::map<std::string, std::int64_t>{{"ent:a", 0}, {"ent:b", 0}, {"ent:c", 1}, {"ent:d", 1}}));
  // The source record is linked to the visible end; the invisible end is not.
  EXPECT_EQ(x->graph.at("ent:d"), (std::set<std::string>{"ent:a", "ent:b"}));
  EXPECT_FALSE(x->graph.contains("ent:x"));
  EXPECT_EQ(x->node_budget, 160);
  EXPECT_EQ(x->edge_budget, 1280);

  auto hits = ad::graph_hits(*store, graph_plan(""), 5, *x);
  ASSERT_EQ(hits.size(), 4u);
  // ent:a: neighbours c, d (0.2) + semantic 0.25; ent:c: a, b (0.2).
  EXPECT_EQ(hits[0].record.id, "ent:a");
  EXPECT_DOUBLE_EQ(hits[0].score, 0.2 + 0.25);
  EXPECT_EQ(hits[0].reasons,
            (std::vector<std::string>{"graph_neighbors=2", "graph_hop=0", "lexical=0.00", "semantic_seed=true"}));
  EXPECT_EQ(hits[2].record.id, "ent:c");
  ASSERT_EQ(hits[2].path.size(), 1u);
  EXPECT_EQ(hits[2].path[0], (ro::GraphPathHop{"e5", "p2", "ent:a", "ent:c", std::nullopt, {}}));
  EXPECT_EQ(hits[3].record.id, "ent:d");  // equal score with ent:c: the id decides
  EXPECT_EQ(hits[3].path[0].source_record_id, std::optional<std::string>("ent:a"));
}

TEST(RetrievalGraphLeg, AdmissionStopsAtTheNodeBudget) {
  // One seed with 70 neighbours: a limit of 1 gives a budget of 64 nodes, so
  // 63 are admitted (the smallest ids) and no second hop runs.
  std::vector<MIRLRecord> records = {rec("ent:hub")};
  Store store = store_with(records);
  for (int i = 0; i < 70; ++i) {
    const std::string id = "v" + std::to_string(100 + i);
    add_node(store, id);
    add_edge(store, "e" + std::to_string(100 + i), "ent:hub", id);
  }
  auto x = ad::expand_graph(*store, graph_plan("", 3), 1, {"ent:hub"});
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->node_budget, 64);
  EXPECT_EQ(x->reached_ids.size(), 64u);
  EXPECT_EQ(x->frontier_sizes, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(x->reached_ids.contains("v162"));
  EXPECT_FALSE(x->reached_ids.contains("v163"));
  // The neighbours of the hub count all 70 edges; the bonus stops at 0.6.
  auto hits = ad::graph_hits(*store, graph_plan("", 3), 1, *x);
  ASSERT_EQ(hits.size(), 1u);  // value nodes are no records
  EXPECT_DOUBLE_EQ(hits[0].score, 0.6 + 0.25);
  EXPECT_EQ(hits[0].reasons[0], "graph_neighbors=70");
}

TEST(RetrievalGraphLeg, EdgeBudgetAndSelfEdges) {
  std::vector<MIRLRecord> records = {rec("ent:s")};
  Store store = store_with(records);
  // 600 edges and a self-edge touch the seed; a limit of 1 gives 64 nodes and
  // 512 edge rows, the smallest edge ids ("a-self", then e1000 to e1510).
  for (int i = 0; i < 600; ++i) {
    const std::string id = "n" + std::to_string(1000 + i);
    add_node(store, id);
    add_edge(store, "e" + std::to_string(1000 + i), "ent:s", id);
  }
  add_edge(store, "a-self", "ent:s", "ent:s", "");
  auto x = ad::expand_graph(*store, graph_plan(""), 1, {"ent:s"});
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->edge_budget, 512);
  EXPECT_EQ(x->reached_ids.size(), 64u);
  EXPECT_TRUE(x->reached_ids.contains("n1062"));
  const auto& neighbours = x->graph.at("ent:s");
  EXPECT_EQ(neighbours.size(), 512u);  // itself (the self-edge) and n1000 to n1510
  EXPECT_TRUE(neighbours.contains("ent:s"));
  EXPECT_TRUE(neighbours.contains("n1510"));
  EXPECT_FALSE(neighbours.contains("n1511"));
  auto hits = ad::graph_hits(*store, graph_plan(""), 1, *x);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].reasons[0], "graph_neighbors=512");
}

TEST(RetrievalGraphLeg, SeedCaps) {
  // 310 semantic candidates and two lexical seeds (the records with the
  // token, one of them a candidate too): only the 300 smallest candidate
  // ids are loaded and 298 of them stay seeds, n001 taking a place although
  // it is a lexical seed as well. 299 seeds exceed the budget floor of 160,
  // so the budget is the seed count and no hop runs.
  std::vector<MIRLRecord> records;
  std::vector<std::string> seeds;
  for (int i = 0; i < 310; ++i) {
    std::string id = "ent:n" + std::to_string(1000 + i).substr(1);
    Value attrs = Value::object();
    attrs["label"] = i == 1 ? std::string("zephyr one") : "item " + id;  // distinct labels: no merge
    records.push_back(rec(id, RecordKind::ENT, attrs));
    seeds.push_back(id);
  }
  Value attrs = Value::object();
  attrs["label"] = "zephyr two";
  records.push_back(rec("ent:n399", RecordKind::ENT, attrs));
  Store store = store_with(records);
  auto x = ad::expand_graph(*store, graph_plan("zephyr"), 5, seeds);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->lexical_seed_ids, (std::set<std::string>{"ent:n001", "ent:n399"}));
  EXPECT_EQ(x->semantic_seed_ids.size(), 298u);
  EXPECT_TRUE(x->semantic_seed_ids.contains("ent:n001"));
  EXPECT_TRUE(x->semantic_seed_ids.contains("ent:n297"));
  EXPECT_FALSE(x->semantic_seed_ids.contains("ent:n298"));
  EXPECT_EQ(x->node_budget, 299);
  EXPECT_TRUE(x->frontier_sizes.empty());
  // The query's one token is in both lexical seeds' labels: lexical 1.0.
  auto hits = ad::graph_hits(*store, graph_plan("zephyr"), 5, *x);
  ASSERT_EQ(hits.size(), 2u);  // lone semantic seeds without neighbours are no hits
  EXPECT_EQ(hits[0].record.id, "ent:n001");
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0 + 0.5 + 0.25);
  EXPECT_EQ(hits[1].record.id, "ent:n399");
  EXPECT_DOUBLE_EQ(hits[1].score, 1.5);
}

TEST(RetrievalGraphLeg, NothingToStartFrom) {
  Store store = store_with({rec("ent:a")});
  EXPECT_FALSE(ad::expand_graph(*store, graph_plan("  "), 5, {}).has_value());
  EXPECT_FALSE(ad::expand_graph(*store, graph_plan(""), 5, {"ent:missing"}).has_value());
  ad::SQLiteGraphAdapter leg(store);
  EXPECT_TRUE(leg.search(graph_plan(""), 5, {}).empty());
  // hops 0: the seed alone, without an edge query.
  auto x = ad::expand_graph(*store, graph_plan("", 0), 5, {"ent:a"});
  ASSERT_TRUE(x.has_value());
  EXPECT_TRUE(x->frontier_sizes.empty());
  EXPECT_TRUE(leg.search(graph_plan("", 0), 5, {"ent:a"}).empty());  // a lone semantic seed is no hit
}

TEST(RetrievalGraphLeg, KeptConnectionsReadWhatOtherConnectionsCommit) {
  // The adapter keeps its read connections between searches; a file store
  // changed by another store and by a raw connection between its searches
  // gives what a search on new connections gives, every round.
  const std::filesystem::path dir = vesk::testing::make_temp_dir("vesk-graph-leg");
  const std::string path = (dir / "graph.db").string();
  Store store = std::make_shared<vesk::storage::SQLiteStore>(path);
  {
    vesk::mirl::IRBatch batch;
    batch.records = {rec("ent:a"), rec("ent:b"), rec("ent:c")};
    store->persist_ir(batch);
  }
  add_edge(store, "e1", "ent:a", "ent:b");
  ad::SQLiteGraphAdapter leg(store);
  const ro::RetrievalPlan plan = graph_plan("", 2);
  const std::vector<std::string> seeds = {"ent:a"};
  auto ids_of = [](const std::vector<ro::LegHit>& hits) {
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h.record.id + "@" + std::to_string(h.score));
    return ids;
  };
  auto plain = [&] {
    auto x = ad::expand_graph(*store, plan, 5, seeds);
    return x ? ad::graph_hits(*store, plan, 5, *x) : std::vector<ro::LegHit>{};
  };
  std::vector<std::vector<std::string>> rounds;
  auto round = [&] {
    const auto kept = leg.search(plan, 5, seeds);
    EXPECT_EQ(kept, plain());
    rounds.push_back(ids_of(kept));
  };
  round();
  {
    // Another store on the file writes a record; a raw connection links it.
    vesk::storage::SQLiteStore other(path);
    vesk::mirl::IRBatch batch;
    batch.records = {rec("ent:d")};
    other.persist_ir(batch);
  }
  add_edge(store, "e2", "ent:b", "ent:d");
  add_edge(store, "e3", "ent:a", "ent:c");
  round();
  {
    auto db = store->_connect();
    db.execute("delete from knowledge_edges where id = 'e1'");
    db.commit();
  }
  round();
  EXPECT_EQ(rounds[0], (std::vector<std::string>{"ent:a@0.350000", "ent:b@0.100000"}));
  EXPECT_EQ(rounds[1], (std::vector<std::string>{"ent:a@0.450000", "ent:b@0.200000", "ent:c@0.100000",
                                                 "ent:d@0.100000"}));
  EXPECT_EQ(rounds[2], (std::vector<std::string>{"ent:a@0.350000", "ent:c@0.100000"}));
  store->close();
  std::filesystem::remove_all(dir);
}

TEST(RetrievalGraphLeg, VisibilityChunksAndBoundary) {
  Store store = store_with({rec("ent:a")});
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) {
    ids.push_back("v" + std::to_string(10000 + i));
    if (i % 250 == 0) add_node(store, ids.back());
  }
  ids.push_back("ent:a");
  ids.push_back("ent:a");
  auto visible = ad::visible_graph_node_ids(*store, ids, graph_plan(""));
  EXPECT_EQ(visible, (std::set<std::string>{"ent:a", "v10000", "v10250", "v10500", "v10750", "v11000"}));
  pl::PlanOptions o;
  o.namespace_ = "team";
  EXPECT_TRUE(ad::visible_graph_node_ids(*store, ids, pl::build_plan("", o)).empty());
  o.namespace_ = "";
  o.scope = "";
  EXPECT_EQ(ad::visible_graph_node_ids(*store, ids, pl::build_plan("", o)).size(), 6u);
  EXPECT_TRUE(ad::visible_graph_node_ids(*store, {}, graph_plan("")).empty());
}

TEST(RetrievalGraphLeg, LargestFrontierStatement) {
  // One lexical seed (the hub, the only record with the token) and 510
  // claims about it: the first hop admits all 510, leaving the node budget
  // (512) one short, so the second hop binds the frontier three times over
  // with the scope, the namespace, the four excluded statuses and the limit:
  // 1537 parameters in one statement.
  std::vector<MIRLRecord> records;
  Value hub = Value::object();
  hub["label"] = "zephyr";
  records.push_back(rec("ent:hub", RecordKind::ENT, hub));
  Value leaf = Value::object();
  leaf["label"] = "leaf";
  records.push_back(rec("ent:leaf", RecordKind::ENT, leaf));
  for (int i = 0; i < 510; ++i) {
    Value attrs = Value::object();
    attrs["subject"] = "ent:hub";
    attrs["predicate"] = "mentions";
    attrs["object"] = "ent:hub";
    MIRLRecord claim = rec("clm:" + std::to_string(1000 + i), RecordKind::CLM, attrs);
    if (i == 0) claim.prov = {"ent:leaf"};
    records.push_back(std::move(claim));
  }
  Store store = store_with(records);
  pl::PlanOptions o;
  o.mode = "graph";
  o.graph_hops = 2;
  o.namespace_ = "local.default";
  o.scope = "project";
  const ro::RetrievalPlan plan = pl::build_plan("zephyr", o);
  auto x = ad::expand_graph(*store, plan, 16, {});
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->lexical_seed_ids, (std::set<std::string>{"ent:hub"}));
  EXPECT_EQ(x->node_budget, 512);
  EXPECT_EQ(x->frontier_sizes, (std::vector<std::size_t>{1, 510}));
  EXPECT_EQ(x->hop_by_id.at("ent:leaf"), 2);
  EXPECT_EQ(x->parent_edge.at("ent:leaf").parent, "clm:1000");

  auto hits = ad::graph_hits(*store, plan, 16, *x);
  ASSERT_EQ(hits.size(), 16u);
  EXPECT_EQ(hits[0].record.id, "ent:hub");  // 1.0 + 0.6 + 0.5
  EXPECT_DOUBLE_EQ(hits[0].score, 2.1);
  auto leg_hits = ad::SQLiteGraphAdapter(store).search(plan, 600, {});
  const ro::LegHit* reached_leaf = nullptr;
  for (const auto& h : leg_hits) {
    if (h.record.id == "ent:leaf") reached_leaf = &h;
  }
  ASSERT_NE(reached_leaf, nullptr);
  ASSERT_EQ(reached_leaf->path.size(), 2u);
  EXPECT_EQ(reached_leaf->path[0].dst_id, "ent:hub");  // walked backwards: the stored direction stays
  EXPECT_EQ(reached_leaf->path[0].src_id, "clm:1000");
  EXPECT_EQ(reached_leaf->path[1].predicate, "provenance");
  EXPECT_EQ(reached_leaf->reasons[1], "graph_hop=2");
}

}  // namespace
