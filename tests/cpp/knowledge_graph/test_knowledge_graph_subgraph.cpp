// The graph's entry reads on a small hand-built graph: the graph query's
// seeds, clamps and empty answers, episode seeds that reach no node, node
// and episode pages with their KeyError, the summary sentence, a node's
// paged links and counts beside plain reads of them (after plain-SQL writes,
// in every view, on a node with thousands of links), and the assertable
// check at the database's limit of bound parameters.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <thread>
#include <tuple>
#include <utility>
#include <chrono>
#include <functional>

#include "vesk_runtime/knowledge_graph/hub_links.hpp"
#include "vesk_runtime/knowledge_graph/query.hpp"
#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"
#include "tests/cpp/record_fixtures.hpp"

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

// A person named in 500 memories: 500 claims about them (every tenth edge
// superseded and expired, times repeating in runs of three), a few of their
// own facts and an edge to themselves, and 210 evidence episodes (every
// seventh superseded, every third written by a model). The details send a
// bounded page of the links, every visible link once over all pages, in
// the order of a plain sort, with counts that equal plain SQL counts.
struct NamedOften : ::testing::Test {
  Connection db{":memory:"};
  struct Expected {
    std::string at, id;
    int kind;  // 0 out, 1 in, 2 episode
  };
  std::vector<Expected> visible;  // the current view's links
  // The claim edges that only an inactive episode holds (see below).
  static bool held_out(const std::string& edge_id) {
    return edge_id.starts_with("kge:c") && (std::stoi(edge_id.substr(5)) - 1000) % 25 == 0;
  }
  static std::string time_of(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2024-01-01T%02d:%02d:00+00:00", (i / 3) / 60, (i / 3) % 60);
    return buf;
  }
  void SetUp() override {
    db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
    kg::init_knowledge_graph(db);
    auto node = [&](const std::string& id, const char* kind) {
      db.execute(
          "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
          "source_record_id, synthetic, properties_json) values (?, ?, ?, 'n', 's', 'asserted', 1, ?, ?, ?, 0, '{}')",
          {id, kind, "L " + id, kT0, kT0, id});
    };
    auto edge = [&](const std::string& id, const std::string& src, const std::string& dst, const char* kind,
                    const std::string& at, bool gone) {
      db.execute(
          "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
          "created_at, updated_at, expired_at, source_record_id, properties_json) values (?, ?, ?, 'about', ?, 'n', "
          "'s', ?, 0.5, ?, ?, ?, ?, '{}')",
          {id, src, dst, kind, gone ? "superseded" : "asserted", at, at,
           gone ? vesk::sqlite::SqlValue(at) : vesk::sqlite::SqlValue(), src});
      if (!gone && !held_out(id)) visible.push_back({at, id, src == "ent:p" ? 0 : 1});
    };
    node("ent:p", "entity");
    for (int i = 0; i < 500; ++i) {
      const std::string claim = "clm:" + std::to_string(i);
      node(claim, "claim");
      edge("kge:c" + std::to_string(1000 + i), claim, "ent:p", i % 2 ? "semantic" : "mention", time_of(i), i % 10 == 9);
    }
    for (int i = 0; i < 6; ++i) {
      node("ent:q" + std::to_string(i), "entity");
      edge("kge:q" + std::to_string(i), "ent:p", "ent:q" + std::to_string(i), "semantic", time_of(i * 7), false);
    }
    edge("kge:self", "ent:p", "ent:p", "semantic", time_of(30), false);
    for (int i = 0; i < 210; ++i) {
      const std::string id = "episode:" + std::to_string(100 + i), at = time_of(i * 2);
      const bool active = i % 7 != 6;
      db.execute(
          "insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, "
          "status, valid_at, recorded_at, expired_at, metadata_json) values (?, ?, ?, 'h', ?, 'n', 's', ?, null, ?, "
          "null, ?)",
          {id, "raw:" + id, "file://" + std::to_string(i % 60), "agent" + std::to_string(i % 4),
           active ? "active" : "superseded", at, i % 3 == 0 ? R"({"model_output": true})" : "{}"});
      db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('ent:p', ?, ?)",
                 {id, "raw:" + id});
      // A second record of the same link is still one link.
      if (i % 5 == 0)
        db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('ent:p', ?, 'x')",
                   {id});
      if (active) visible.push_back({at, id, 2});
    }
    // Every 25th claim's edge is held by an inactive episode alone (out of
    // the current view), the next one by an inactive and an active one.
    for (int i = 0; i < 500; i += 25) {
      db.execute("insert into knowledge_edge_episodes (edge_id, episode_id) values (?, 'episode:106')",
                 {"kge:c" + std::to_string(1000 + i)});
      db.execute("insert into knowledge_edge_episodes (edge_id, episode_id) values (?, 'episode:106')",
                 {"kge:c" + std::to_string(1001 + i)});
      db.execute("insert into knowledge_edge_episodes (edge_id, episode_id) values (?, 'episode:100')",
                 {"kge:c" + std::to_string(1001 + i)});
    }
    db.commit();
    std::sort(visible.begin(), visible.end(), [](const Expected& a, const Expected& b) {
      if (a.at != b.at) return a.at > b.at;
      if (a.id != b.id) return a.id > b.id;
      return a.kind < b.kind;
    });
  }
  Value details(std::int64_t offset, std::int64_t limit) {
    return kg::node_detail(db, "ent:p", false, std::nullopt, kg::NodeLinksPage{offset, limit});
  }
  // The page's links by id (an episode's link by the episode), each once.
  static std::vector<std::string> link_ids(const Value& page) {
    std::vector<std::string> out;
    for (const char* key : {"outgoing", "incoming"}) {
      for (const Value& e : page[key]) {
        const std::string id = e["id"].get<std::string>();
        std::string link = id.starts_with("kgep:") ? e["source"].get<std::string>() : id;
        if (std::find(out.begin(), out.end(), link) == out.end()) out.push_back(std::move(link));
      }
    }
    return out;
  }
};

TEST_F(NamedOften, PagesGiveEveryLinkOnceNewestFirstWithinABoundedReply) {
  for (const std::int64_t limit : {7, 50, 200}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> seen;
    std::int64_t offset = 0;
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 200);
      const Value page = details(offset, limit);
      const std::vector<std::string> ids = link_ids(page);
      ASSERT_LE(static_cast<std::int64_t>(ids.size()), limit);
      // The page is the next `limit` of the plain order (each direction in that order too).
      std::set<std::string> want;
      for (auto i = static_cast<std::size_t>(offset); i < std::min(visible.size(), static_cast<std::size_t>(offset + limit)); ++i)
        want.insert(visible[i].id);
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), want) << "page at " << offset;
      for (const char* key : {"outgoing", "incoming"}) {
        for (std::size_t i = 1; i < page[key].size(); ++i) {
          auto at = [&](std::size_t k) {
            const Value& e = page[key][k];
            return e.contains("created_at") && !e["created_at"].is_null() ? e["created_at"].get<std::string>()
                                                                          : std::string();
          };
          if (!at(i).empty() && !at(i - 1).empty()) EXPECT_GE(at(i - 1), at(i)) << key;
        }
      }
      EXPECT_LE(page["episodes"].size(), static_cast<std::size_t>(limit));
      EXPECT_LE(page["neighbors"].size(), static_cast<std::size_t>(limit));
      EXPECT_LE(vesk::py::json_dumps(page, {}).size(), static_cast<std::size_t>(limit) * 2000 + 20000);
      EXPECT_EQ(page["links"]["total"].get<std::int64_t>(), static_cast<std::int64_t>(visible.size()));
      EXPECT_EQ(page["node"]["degree"].get<std::int64_t>(), static_cast<std::int64_t>(visible.size()));
      seen.insert(seen.end(), ids.begin(), ids.end());
      if (page["links"]["next_offset"].is_null()) break;
      EXPECT_EQ(page["links"]["next_offset"].get<std::int64_t>(), offset + limit);
      offset = page["links"]["next_offset"].get<std::int64_t>();
    }
    std::vector<std::string> want;
    for (const Expected& e : visible) want.push_back(e.id);
    std::vector<std::string> sorted_seen = seen, sorted_want = want;
    std::sort(sorted_seen.begin(), sorted_seen.end());
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(sorted_seen, sorted_want) << "every link once";
  }
  // Past the end: no links, no next page; the node is still described.
  const Value past = details(100000, 10);
  EXPECT_TRUE(link_ids(past).empty());
  EXPECT_TRUE(past["links"]["next_offset"].is_null());
  EXPECT_EQ(past["node"]["id"], "ent:p");
  // Out-of-range requests are clamped, as the route's checks keep them in range.
  EXPECT_EQ(details(-5, 0)["links"]["limit"], 1);
  EXPECT_EQ(details(0, 100000)["links"]["limit"], kg::kNodeLinksMax);
}

TEST_F(NamedOften, CountsByKindEqualPlainCountsAndTheSummaryReadsThem) {
  const Value page = details(0, 5);
  const char* current =
      " and status not in ('contradicted', 'deleted_soft', 'deprecated', 'superseded') and expired_at is null and (not "
      "exists (select 1 from knowledge_edge_episodes ee where ee.edge_id = knowledge_edges.id) or exists (select 1 from "
      "knowledge_edge_episodes ee join knowledge_episodes ep on ep.id = ee.episode_id where ee.edge_id = "
      "knowledge_edges.id and ep.status = 'active'))";
  for (const auto& [direction, end] : {std::pair{"outgoing", "src_id"}, std::pair{"incoming", "dst_id"}}) {
    std::map<std::string, std::int64_t> want;
    db.each(std::string("select edge_kind, count(*) from knowledge_edges where ") + end + " = 'ent:p'" + current +
                " group by edge_kind",
            {}, [&](Row& row) { want[row[0].as_text()] = row[1].as_int(); });
    if (std::string(direction) == "incoming") {
      db.each("select sum(json_extract(metadata_json, '$.model_output') is null), sum(json_extract(metadata_json, "
              "'$.model_output') is not null) from knowledge_episodes where status = 'active' and id in (select "
              "episode_id from knowledge_node_episodes where node_id = 'ent:p')",
              {}, [&](Row& row) {
                want["provenance"] += row[0].as_int();
                want["epistemic"] += row[1].as_int();
              });
    }
    std::map<std::string, std::int64_t> got;
    for (const auto& [kind, n] : page["links"]["counts"][direction].items()) got[kind] = n.get<std::int64_t>();
    EXPECT_EQ(got, want) << direction;
  }
  const std::int64_t agents =
      db.execute("select count(distinct agent_id) from knowledge_episodes where status = 'active'").rows[0][0].as_int();
  const std::int64_t sources =
      db.execute("select count(distinct source_ref) from knowledge_episodes where status = 'active'").rows[0][0].as_int();
  EXPECT_EQ(page["links"]["agents"], agents);
  EXPECT_EQ(page["links"]["sources"], sources);
  EXPECT_EQ(page["node"]["agents"].size(), static_cast<std::size_t>(agents));
  EXPECT_EQ(page["node"]["sources"].size(), std::min<std::size_t>(sources, kg::kNodeValuesShown));
  // The first of them in sorted order.
  for (const char* column : {"source_ref", "agent_id"}) {
    Value want = Value::array();
    db.each(std::string("select distinct ") + column + " from knowledge_episodes where status = 'active' order by 1 "
                "limit 50",
            {}, [&](Row& row) { want.push_back(row[0].as_text()); });
    EXPECT_EQ(page["node"][std::string(column) == "source_ref" ? "sources" : "agents"], want) << column;
  }
  // 7 own facts (one to itself); backlinks counted over all links, not the page's.
  const std::int64_t backlinks = static_cast<std::int64_t>(visible.size()) - 7 + 1;
  EXPECT_EQ(page["page"]["summary"].get<std::string>().substr(0, 33), "L ent:p has 7 current outgoing fa");
  EXPECT_TRUE(page["page"]["summary"].get<std::string>().ends_with(" and " + std::to_string(backlinks) + " backlinks."))
      << page["page"]["summary"];
  // The history view counts the superseded too.
  const Value all = kg::node_detail(db, "ent:p", true, std::nullopt, kg::NodeLinksPage{0, 5});
  EXPECT_EQ(all["links"]["total"].get<std::int64_t>(), 500 + 7 + 210);
}

// The pages read each end's edges from its time index and merge them with
// the evidence links read beside the counts; the node's trust reuses those
// episodes. After plain-SQL writes (edges deleted, edges replaced with a
// time another link has, an edge moved to the node's other end, an episode
// of another tenant linked), in the current, history and as-of views, every
// page holds what the plain ordered union of the node's links gives at its
// place, and the trust equals the profile read on its own.
TEST_F(NamedOften, PagesAndTrustEqualThePlainReadsAfterPlainWrites) {
  db.execute("delete from knowledge_edges where id in ('kge:c1003', 'kge:c1040', 'kge:q2')");
  db.execute("insert or replace into knowledge_edges select 'kge:c1100', src_id, dst_id, predicate, edge_kind, ns, "
             "scope, status, confidence, valid_from, valid_to, ?, updated_at, expired_at, agent_id, source_record_id, "
             "properties_json from knowledge_edges where id = 'kge:c1100'",
             {time_of(2 * 4)});  // the time of episode 104
  db.execute("update knowledge_edges set src_id = dst_id, dst_id = src_id where id = 'kge:c1201'");
  db.execute("update knowledge_edges set created_at = ? where id in ('kge:c1300', 'kge:q4')", {time_of(300)});
  db.execute(
      "insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, status, "
      "valid_at, recorded_at, expired_at, metadata_json) values ('episode:elsewhere', 'raw:elsewhere', "
      "'file://elsewhere', 'h2', 'agent9', 'other', 's', 'active', null, ?, null, '{}')",
      {time_of(300)});
  db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('ent:p', "
             "'episode:elsewhere', 'raw:elsewhere')");
  db.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
             "source_record_id, synthetic, properties_json) values ('clm:own', 'claim', 'own', 'n', 's', 'asserted', 1, "
             "?, ?, 'clm:own', 0, '{}')",
             {kT0, kT0});
  for (const char* episode : {"episode:101", "episode:102", "episode:elsewhere"})
    db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('clm:own', ?, "
               "'y')",
               {episode});
  db.commit();

  struct View {
    const char* what;
    bool history;
    kg::At at;
  };
  for (const View& view : {View{"current", false, std::nullopt}, View{"history", true, std::nullopt},
                           View{"as of", false, time_of(600)}}) {
    SCOPED_TRACE(view.what);
    // The plain ordered union, with the view's own conditions.
    vesk::sqlite::Params params;
    std::string edge_view, episode_view;
    for (const std::string& c : kg::_edge_time_clauses(params, view.at, view.history)) edge_view += " and " + c;
    const std::size_t edge_params = params.size();
    auto [clauses, filter] = kg::_episode_filter_clauses(std::nullopt, std::nullopt, std::nullopt, view.at, view.history);
    for (const std::string& c : clauses) episode_view += " and " + c;
    vesk::sqlite::Params all{"ent:p"};
    all.insert(all.end(), params.begin(), params.begin() + static_cast<std::ptrdiff_t>(edge_params));
    all.insert(all.end(), {"ent:p", "ent:p"});
    all.insert(all.end(), params.begin(), params.begin() + static_cast<std::ptrdiff_t>(edge_params));
    all.emplace_back("ent:p");
    all.insert(all.end(), filter.begin(), filter.end());
    std::vector<std::string> plain;
    db.each("select e.id as id, e.created_at as t, 0 as k from knowledge_edges e indexed by idx_knowledge_edges_src "
            "where e.src_id = ?" + edge_view +
                " union all select e.id, e.created_at, 1 from knowledge_edges e indexed by idx_knowledge_edges_dst "
                "where e.dst_id = ? and e.src_id is not ?" + edge_view +
                " union all select ep.id, ep.recorded_at, 2 from knowledge_episodes ep where ep.id in (select "
                "episode_id from knowledge_node_episodes where node_id = ?)" + episode_view +
                " order by t desc, id desc, k",
            all, [&](Row& row) { plain.push_back(row[0].as_text()); });
    ASSERT_GT(plain.size(), 400u);
    std::int64_t offset = 0;
    for (const std::int64_t limit : {13, 1, 200, 37}) {
      const Value page = kg::node_detail(db, "ent:p", view.history, view.at, kg::NodeLinksPage{offset, limit});
      const std::vector<std::string> ids = link_ids(page);
      std::set<std::string> want;
      for (auto i = static_cast<std::size_t>(offset); i < std::min(plain.size(), static_cast<std::size_t>(offset + limit)); ++i)
        want.insert(plain[i]);
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), want) << "page at " << offset << " of " << limit;
      EXPECT_EQ(page["links"]["total"].get<std::int64_t>(), static_cast<std::int64_t>(plain.size()));
      offset += limit * 5;
    }
    for (const char* id : {"ent:p", "clm:own"}) {
      const Row node = db.execute("select * from knowledge_nodes where id = ?", {id}).rows.at(0);
      const kg::TrustProfiles plain_trust = kg::_trust_profiles(db, {node}, view.at, view.history);
      const Value shown = kg::node_detail(db, id, view.history, view.at, kg::NodeLinksPage{0, 5})["node"]["trust"];
      EXPECT_EQ(shown, *plain_trust.find(id)) << id;
    }
  }
}

// A node with thousands of links (more than the candidates the details
// hold at once): pages at its start, middle and end equal the plain order,
// times shared by runs of links of every kind.
TEST(NodeDetails, AHubsPagesEqualThePlainOrder) {
  Connection db{":memory:"};
  db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
  kg::init_knowledge_graph(db);
  auto time_of = [](int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2024-02-01T%02d:%02d:00+00:00", (i / 7) / 60 % 24, (i / 7) % 60);
    return std::string(buf);
  };
  auto node = [&](const std::string& id) {
    db.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
               "source_record_id, synthetic, properties_json) values (?, 'entity', ?, 'n', 's', 'asserted', 1, ?, ?, "
               "?, 0, '{}')",
               {id, id, kT0, kT0, id});
  };
  node("ent:hub");
  std::vector<std::pair<std::string, std::string>> plain;  // (time, id), page order after sorting
  db.begin_immediate();
  for (int i = 0; i < 3000; ++i) {
    const std::string other = "ent:o" + std::to_string(i % 900), id = "kge:h" + std::to_string(i);
    if (i < 900) node(other);
    const bool out = i % 4 != 0;
    db.execute("insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
               "created_at, updated_at, source_record_id, properties_json) values (?, ?, ?, 'about', ?, 'n', 's', ?, "
               "0.5, ?, ?, 'r', '{}')",
               {id, out ? "ent:hub" : other, out ? other : "ent:hub", i % 3 ? "semantic" : "mention",
                i % 11 == 0 ? "superseded" : "asserted", time_of(i % 1400), time_of(i % 1400)});
    if (i % 11 != 0) plain.emplace_back(time_of(i % 1400), id);
  }
  for (int i = 0; i < 700; ++i) {
    const std::string id = "episode:" + std::to_string(i);
    db.execute("insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, "
               "status, valid_at, recorded_at, expired_at, metadata_json) values (?, ?, 'file://x', 'h', null, 'n', "
               "'s', 'active', null, ?, null, '{}')",
               {id, "raw:" + id, time_of(i * 2)});
    db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('ent:hub', ?, ?)",
               {id, "raw:" + id});
    plain.emplace_back(time_of(i * 2), id);
  }
  db.commit();
  std::sort(plain.begin(), plain.end(), [](const auto& a, const auto& b) { return a > b; });
  const auto total = static_cast<std::int64_t>(plain.size());
  for (const auto& [offset, limit] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 50}, {0, 200}, {1500, 200}, {total / 2, 7}, {total - 60, 50}, {total - 3, 50}}) {
    const Value page = kg::node_detail(db, "ent:hub", false, std::nullopt, kg::NodeLinksPage{offset, limit});
    std::set<std::string> got, want;
    for (const char* key : {"outgoing", "incoming"}) {
      for (const Value& e : page[key]) {
        const std::string id = e["id"].get<std::string>();
        got.insert(id.starts_with("kgep:") ? e["source"].get<std::string>() : id);
      }
    }
    for (std::int64_t i = offset; i < std::min(total, offset + limit); ++i) want.insert(plain[static_cast<std::size_t>(i)].second);
    EXPECT_EQ(got, want) << "page at " << offset << " of " << limit;
    EXPECT_EQ(page["links"]["total"].get<std::int64_t>(), total);
  }
}

// A node kept with its links: its details read from the kept rows equal the
// plain read, whole, after every form of plain-SQL write to its edges,
// episodes and their links (recursive triggers off and on), with the fill
// done in steps of a few rows and a write between two steps. A kept row the
// key cannot hold (an edge without an id) leaves the node to the plain read.
TEST(KeptLinks, DetailsEqualThePlainReadAfterEveryWrite) {
  struct Threshold {
    Threshold() { kg::_set_hub_links_threshold(5); }
    ~Threshold() {
      kg::_set_hub_links_threshold(0);
      kg::_set_hub_links_read(true);
    }
  } threshold;
  auto time_of = [](int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2024-03-01T00:%02d:00+00:00", i % 60);
    return std::string(buf);
  };
  for (const bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "recursive triggers" : "no recursive triggers");
    Connection db{":memory:"};
    db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
    kg::init_knowledge_graph(db);
    db.execute(recursive ? "pragma recursive_triggers = on" : "pragma recursive_triggers = off");
    auto node = [&](const std::string& id, const char* ns) {
      db.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
                 "source_record_id, synthetic, properties_json) values (?, 'entity', ?, ?, 's', 'asserted', 1, ?, ?, "
                 "?, 0, '{}')",
                 {id, "L " + id, ns, kT0, kT0, id});
    };
    auto edge = [&](const std::string& id, const std::string& src, const std::string& dst, const char* kind,
                    const char* status, int at) {
      db.execute("insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
                 "confidence, created_at, updated_at, source_record_id, properties_json) values (?, ?, ?, 'about', ?, "
                 "'n', 's', ?, 0.5, ?, ?, ?, '{}')",
                 {id, src, dst, kind, status, time_of(at), time_of(at), src});
    };
    auto episode = [&](const std::string& id, const char* ns, const char* status, const char* agent,
                       const char* source, const char* metadata, int at) {
      db.execute("insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, "
                 "status, valid_at, recorded_at, expired_at, metadata_json) values (?, ?, ?, ?, ?, ?, 's', ?, null, ?, "
                 "null, ?)",
                 {id, "raw:" + id, source ? vesk::sqlite::SqlValue(source) : vesk::sqlite::SqlValue(), "h" + id,
                  agent ? vesk::sqlite::SqlValue(agent) : vesk::sqlite::SqlValue(), ns, status, time_of(at), metadata});
    };
    auto link = [&](const std::string& node_id, const std::string& episode_id, const std::string& source) {
      db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values (?, ?, ?)",
                 {node_id, episode_id, source});
    };
    node("ent:hub", "n");
    for (int i = 0; i < 8; ++i) node("ent:o" + std::to_string(i), i == 7 ? "other" : "n");
    for (int i = 0; i < 24; ++i) {
      const std::string other = "ent:o" + std::to_string(i % 8);
      const bool out = i % 3 != 0;
      edge("kge:" + std::to_string(i), out ? "ent:hub" : other, out ? other : "ent:hub", i % 2 ? "semantic" : "mention",
           i % 7 == 6 ? "superseded" : "asserted", i % 9);  // times shared by several links
    }
    edge("kge:loop", "ent:hub", "ent:hub", "semantic", "asserted", 4);
    const char* metadata[] = {"{}", "{\"model_output\": true}", "{\"source_type\": \" LLM \"}", "{\"note\": 1}"};
    const char* sources[] = {"file://a", " file://a ", "", "chat://c/assistant", "agent://x"};
    for (int i = 0; i < 12; ++i) {
      const std::string id = "episode:" + std::to_string(i);
      episode(id, i == 11 ? "other" : "n", i % 5 == 4 ? "superseded" : "active", i % 3 ? "agent1" : nullptr,
              i == 10 ? nullptr : sources[i % 5], metadata[i % 4], (i * 2) % 9);
      link("ent:hub", id, "raw:" + id);
      if (i % 4 == 0) link("ent:hub", id, "raw:again");  // a second row of the same link
    }
    // An episode of the same id and time as an edge of the node: the page
    // puts the edge first.
    episode("kge:5", "n", "active", "agent1", "file://tie", "{}", 5);
    link("ent:hub", "kge:5", "raw:tie");
    // An edge that only an inactive episode holds is out of the current view.
    db.execute("insert into knowledge_edge_episodes (edge_id, episode_id) values ('kge:1', 'episode:4')");

    // The details or the error they raise, read from the copy when it is
    // whole (`kept`) or the plain way.
    const auto read = [&](bool history, std::int64_t offset, std::int64_t limit, bool kept) {
      kg::_set_hub_links_read(kept);
      std::string out;
      try {
        out = kg::node_detail(db, "ent:hub", history, std::nullopt, kg::NodeLinksPage{offset, limit}).dump();
      } catch (const vesk::py::Exception& e) {
        out = std::string("error: ") + e.what();
      }
      kg::_set_hub_links_read(true);
      return out;
    };
    int reads = 0;
    auto same = [&](const std::string& what, bool want_kept) {
      SCOPED_TRACE(what);
      EXPECT_EQ(kg::hub_whole(db, "ent:hub"), want_kept);
      // A few pages in both views; every page of one or two links in one
      // view, each view in turn.
      const std::vector<std::pair<std::int64_t, std::int64_t>> pages{{0, 5}, {3, 7}, {0, 200}, {30, 10}};
      const std::vector<std::pair<std::int64_t, std::int64_t>> small = [] {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (std::int64_t offset = 0; offset < 50; ++offset) out.emplace_back(offset, 1 + offset % 2);
        return out;
      }();
      const bool small_in_history = ++reads % 2 == 0;
      // Read inside the write's transaction (the episodes counted row by
      // row) and after it (from the columns the first such reading derives),
      // in the current and the history view.
      for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "inside the write's transaction" : "after it");
        if (!open) db.commit();
        for (const bool history : {false, true}) {
          for (const auto* list : {&pages, &small}) {
            if (list == &small && history != small_in_history) continue;
            for (const auto& [offset, limit] : *list) {
              EXPECT_EQ(read(history, offset, limit, true), read(history, offset, limit, false))
                  << (history ? "history" : "current") << " page at " << offset << " of " << limit;
            }
          }
        }
      }
      // The tally that names nodes never counts fewer links than a node
      // has, and every node it takes past the threshold is named.
      EXPECT_EQ(db.execute("select count(*) from (select node_id, sum(n) as n from (select src_id as node_id, "
                           "count(*) as n from knowledge_edges group by src_id union all select dst_id, count(*) from "
                           "knowledge_edges group by dst_id union all select node_id, count(*) from "
                           "knowledge_node_episodes group by node_id) group by node_id) s where s.n > coalesce((select "
                           "t.n from knowledge_hub_tally t where t.node_id = s.node_id), 0)")
                    .rows.at(0)[0]
                    .as_int(),
                0);
      EXPECT_EQ(db.execute("select count(*) from knowledge_hub_tally where n >= 5 and node_id not in (select node_id "
                           "from knowledge_hubs)")
                    .rows.at(0)[0]
                    .as_int(),
                0);
      if (want_kept) {
        EXPECT_EQ(db.execute("select count(*) from knowledge_hub_links where kind = 2 and independent is null")
                      .rows.at(0)[0]
                      .as_int(),
                  0);
      }
    };
    // The writes that gave the node its links named it (the plain read of
    // its details would too); it is filled a few rows at a time, with
    // writes between the steps, and the details of the half-filled copy are
    // the plain read's.
    db.commit();
    EXPECT_FALSE(kg::hub_whole(db, "ent:hub"));
    EXPECT_EQ(db.execute("select count(*) from knowledge_hubs where node_id = 'ent:hub'").rows.at(0)[0].as_int(), 1);
    kg::node_detail(db, "ent:hub");
    EXPECT_EQ(db.execute("select count(*) from knowledge_hubs where node_id = 'ent:hub'").rows.at(0)[0].as_int(), 1);
    ASSERT_FALSE(kg::hub_whole(db, "ent:hub"));
    for (int step = 0; step < 100 && !kg::hub_whole(db, "ent:hub"); ++step) {
      for (const bool history : {false, true})
        EXPECT_EQ(read(history, 2, 9, true), read(history, 2, 9, false)) << "after step " << step;
      kg::fill_hub_links_step(db, 3);
      if (step == 2) edge("kge:during", "ent:hub", "ent:o1", "semantic", "asserted", 8);
      if (step == 5) db.execute("delete from knowledge_edges where id = 'kge:2'");
      if (step == 9) db.execute("update knowledge_episodes set status = 'superseded' where id = 'episode:1'");
    }
    same("filled", true);

    const std::vector<std::string> writes = {
        "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
        "created_at, updated_at, source_record_id, properties_json) values ('kge:new', 'ent:hub', 'ent:o2', 'p', "
        "'semantic', 'n', 's', 'asserted', 1, '2024-03-01T00:08:00+00:00', 'u', 'r', '{}')",
        "insert or replace into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
        "confidence, created_at, updated_at, source_record_id, properties_json) values ('kge:4', 'ent:o3', 'ent:hub', "
        "'p', 'mention', 'n', 's', 'asserted', 1, '2024-03-01T00:59:00+00:00', 'u', 'r', '{}')",
        "insert or ignore into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
        "confidence, created_at, updated_at, source_record_id, properties_json) values ('kge:5', 'ent:o3', 'ent:o4', "
        "'p', 'mention', 'n', 's', 'asserted', 1, '2024-03-01T00:01:00+00:00', 'u', 'r', '{}')",
        // (An edge of the node overwritten by one between nodes not named.)
        "insert or replace into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
        "confidence, created_at, updated_at, source_record_id, properties_json) values ('kge:6', 'ent:x1', 'ent:x2', "
        "'p', 'mention', 'n', 's', 'asserted', 1, '2024-03-01T00:01:00+00:00', 'u', 'r', '{}')",
        "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
        "created_at, updated_at, source_record_id, properties_json) values ('kge:7', 'ent:hub', 'ent:o5', 'p', "
        "'semantic', 'n', 's', 'asserted', 1, '2024-03-01T00:03:00+00:00', 'u', 'r', '{}') on conflict (id) do "
        "update set status = 'superseded'",
        "update knowledge_edges set created_at = '2024-03-01T00:40:00+00:00' where id = 'kge:8'",
        "update knowledge_edges set src_id = 'ent:o6' where id = 'kge:10'",
        "update knowledge_edges set dst_id = 'ent:hub' where id = 'kge:11'",
        "update knowledge_edges set id = 'kge:renamed' where id = 'kge:13'",
        "update or replace knowledge_edges set id = 'kge:14' where id = 'kge:16'",
        "delete from knowledge_edges where id = 'kge:17'",
        "update knowledge_edges set expired_at = '2024-03-02T00:00:00+00:00' where id = 'kge:19'",
        "update knowledge_edges set edge_kind = 'mention', status = 'asserted' where id = 'kge:20'",
        "delete from knowledge_edges where id = 'kge:loop'",
        "insert into knowledge_edges select 'kge:loop2', 'ent:hub', 'ent:hub', predicate, edge_kind, ns, scope, "
        "status, confidence, valid_from, valid_to, created_at, updated_at, expired_at, agent_id, source_record_id, "
        "properties_json from knowledge_edges where id = 'kge:new'",
        "insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('ent:hub', 'episode:3', "
        "'raw:third')",
        "delete from knowledge_node_episodes where episode_id = 'episode:0' and source_record_id = 'raw:again'",
        "delete from knowledge_node_episodes where episode_id = 'episode:3'",
        "insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('ent:o1', 'episode:5', "
        "'raw:o1')",
        "update knowledge_node_episodes set node_id = 'ent:hub' where node_id = 'ent:o1'",
        "update or replace knowledge_node_episodes set source_record_id = 'raw:episode:5' where node_id = 'ent:hub' "
        "and episode_id = 'episode:5' and source_record_id = 'raw:o1'",
        "insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('ent:hub', "
        "'episode:late', 'raw:late')",
        "insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, status, "
        "valid_at, recorded_at, expired_at, metadata_json) values ('episode:late', 'raw:late', 'file://late', 'hl', "
        "'agent2', 'n', 's', 'active', null, '2024-03-01T00:08:00+00:00', null, '{}')",
        "insert or replace into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, "
        "scope, status, valid_at, recorded_at, expired_at, metadata_json) values ('episode:6', 'raw:episode:6', "
        "'file://six', 'h6', 'agent3', 'n', 's', 'active', null, '2024-03-01T00:30:00+00:00', null, '{}')",
        "insert or replace into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, "
        "scope, status, valid_at, recorded_at, expired_at, metadata_json) values ('episode:taker', 'raw:episode:7', "
        "'file://taker', 'ht', null, 'n', 's', 'active', null, '2024-03-01T00:31:00+00:00', null, '{}')",
        "update knowledge_episodes set status = 'superseded' where id = 'episode:8'",
        // The hub as an assertion, whose trust weighs its own keys.
        "update knowledge_nodes set kind = 'claim' where id = 'ent:hub'",
        // Metadata the details cannot read, then mended.
        "update knowledge_episodes set metadata_json = '[1]' where id = 'episode:late'",
        "update knowledge_episodes set metadata_json = '{\"source_type\": \"model\"}' where id = 'episode:late'",
        "update knowledge_episodes set metadata_json = '{\"direct_mirl\": 1}', source_ref = '  file://a' where id = "
        "'episode:9'",
        "update knowledge_episodes set ns = 'other' where id = 'episode:2'",
        "update knowledge_episodes set recorded_at = '2024-03-01T00:00:00+00:00', agent_id = 'agent9' where id = "
        "'episode:3'",
        "update knowledge_episodes set id = 'episode:moved' where id = 'episode:10'",
        "delete from knowledge_episodes where id = 'episode:5'",
        "update knowledge_episodes set status = 'active' where id = 'episode:4'",
        "update knowledge_episodes set status = 'retracted' where id = 'episode:4'",
        "delete from knowledge_edge_episodes where edge_id = 'kge:1'",
    };
    for (const std::string& sql : writes) {
      db.execute(sql);
      // The write leaves in the copy the stored edges of the node and no
      // other (before a read could find the difference).
      EXPECT_EQ(db.execute("select count(*) from knowledge_hub_links l where l.kind < 2 and not exists (select 1 "
                           "from knowledge_edges e where e.id = l.id and l.node_id = case l.kind when 0 then "
                           "e.src_id else e.dst_id end)")
                    .rows.at(0)[0]
                    .as_int(),
                0)
          << sql;
      same(sql, true);
    }
    // Shrunk below the threshold, the node stays kept and read from its copy.
    db.execute("delete from knowledge_edges where (src_id = 'ent:hub' or dst_id = 'ent:hub') and id not in ('kge:1', "
               "'kge:3', 'kge:new')");
    db.execute("delete from knowledge_node_episodes where node_id = 'ent:hub' and episode_id not in ('episode:1', "
               "'episode:late')");
    same("shrunk below the threshold", true);
    // The key holds no null id: the node goes back to the plain read.
    db.execute("insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
               "created_at, updated_at, source_record_id, properties_json) values (null, 'ent:o1', 'ent:hub', 'p', "
               "'semantic', 'n', 's', 'asserted', 1, '2024-03-01T00:09:00+00:00', 'u', 'r', '{}')");
    same("an edge without an id", false);
  }
}

// Through the store: the details of a node with many links name it, the
// write that follows fills its copy (a few thousand rows a write), and its
// details then read the copy and equal the plain read.
// A store with a node of many links (30 edges, 3 episodes, one of them model
// output) that a threshold of 5 makes large.
std::shared_ptr<vesk::storage::SQLiteStore> store_with_a_hub(const std::string& path) {
  auto store = std::make_shared<vesk::storage::SQLiteStore>(path);
  vesk::mirl::IRBatch batch;
  batch.records = {vesk::test::record_of("ent:hub", vesk::mirl::RecordKind::ENT, Value::object())};
  store->persist_ir(batch);
  {
    auto db = store->_connect();
    for (int i = 0; i < 30; ++i) {
      const std::string id = "v" + std::to_string(i);
      db.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
                 "properties_json) values (?, 'value', ?, 'local.default', 'project', 'asserted', 1, '2025', '2025', "
                 "'{}')",
                 {id, id});
      db.execute("insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
                 "confidence, created_at, updated_at, source_record_id, properties_json) values (?, 'ent:hub', ?, "
                 "'rel', 'semantic', 'local.default', 'project', 'asserted', 1, ?, '2025', '', '{}')",
                 {"e" + std::to_string(i), id, "2025-01-" + std::to_string(10 + i % 9)});
      if (i % 10) continue;
      db.execute("insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, "
                 "scope, status, recorded_at, metadata_json) values (?, ?, ?, ?, 'agent1', 'local.default', "
                 "'project', 'active', ?, ?)",
                 {"episode:" + id, "raw:" + id, "file://" + id, "h" + id, "2025-01-0" + std::to_string(1 + i / 10),
                  i == 10 ? "{\"model_output\": true}" : "{}"});
      db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('ent:hub', ?, ?)",
                 {"episode:" + id, "raw:" + id});
    }
    db.commit();
  }
  return store;
}

TEST(KeptLinks, TheStoresNextWriteFillsANamedNode) {
  kg::_set_hub_links_threshold(5);
  kg::_set_hub_links_background(false);
  auto store = store_with_a_hub(":memory:");
  vesk::mirl::IRBatch batch;
  const auto whole = [&] {
    auto db = store->_connect();
    return kg::hub_whole(db, "ent:hub");
  };
  // The details' default view (the history view) names it, as the current
  // view does.
  const Value plain = store->knowledge_node("ent:hub");
  const Value plain_current = store->knowledge_node("ent:hub", false);
  EXPECT_FALSE(whole());
  batch.records = {vesk::test::record_of("ent:other", vesk::mirl::RecordKind::ENT, Value::object())};
  store->persist_ir(batch);
  EXPECT_TRUE(whole());
  // The write that filled the copy derived its episode rows too.
  {
    auto db = store->_connect();
    EXPECT_GT(db.execute("select count(*) from knowledge_hub_links where node_id = 'ent:hub' and kind = 2")
                  .rows.at(0)[0]
                  .as_int(),
              0);
    EXPECT_FALSE(kg::hub_rows_pending(db, std::string("ent:hub")));
  }
  EXPECT_EQ(store->knowledge_node("ent:hub").dump(), plain.dump());
  EXPECT_EQ(store->knowledge_node("ent:hub", false).dump(), plain_current.dump());
  // Both views read the copy's counts, not the tables: a count of the copy
  // changed by hand shows in either view's total.
  {
    auto db = store->_connect();
    db.execute("update knowledge_hub_kinds set n = n + 1000 where node_id = 'ent:hub' and kind = 0");
    db.commit();
  }
  for (const bool history : {true, false})
    EXPECT_EQ(store->knowledge_node("ent:hub", history)["links"]["total"].get<std::int64_t>(),
              plain["links"]["total"].get<std::int64_t>() + 1000)
        << (history ? "history" : "current");
  kg::_set_hub_links_threshold(0);
  kg::_set_hub_links_background(true);
}

// Without a write: the store fills a node its details named on a thread of
// its own, and a store opened on a file with a node named and not filled
// fills it the same way, its opening not waiting for the fill.
TEST(KeptLinks, TheStoreFillsANamedNodeOnAThreadOfItsOwn) {
  kg::_set_hub_links_threshold(5);
  const auto filled = [](vesk::storage::SQLiteStore& store) {
    for (int i = 0; i < 500; ++i) {
      auto db = store._connect();
      if (kg::hub_whole(db, "ent:hub") && !kg::hub_links_work_left(db)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  {
    auto store = store_with_a_hub(":memory:");
    const Value plain = store->knowledge_node("ent:hub", false);
    EXPECT_TRUE(filled(*store));
    EXPECT_EQ(store->knowledge_node("ent:hub", false).dump(), plain.dump());
  }
  const std::string path = ::testing::TempDir() + "/vesk_hub_fill_on_opening.db";
  std::remove(path.c_str());
  Value plain;
  {
    kg::_set_hub_links_background(false);
    auto store = store_with_a_hub(path);
    plain = store->knowledge_node("ent:hub", false);
    auto db = store->_connect();
    EXPECT_FALSE(kg::hub_whole(db, "ent:hub"));
    kg::_set_hub_links_background(true);
  }
  {
    vesk::storage::SQLiteStore store(path);
    EXPECT_TRUE(filled(store));
    EXPECT_EQ(store.knowledge_node("ent:hub", false).dump(), plain.dump());
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  kg::_set_hub_links_threshold(0);
}

// A connection that read the kept copy's tables before another connection
// dropped them finds them gone at its next look, as the file says, and
// takes the road without them.
TEST(KeptLinks, AConnectionSeesTheCopysTablesAnotherConnectionDropped) {
  kg::_set_hub_links_threshold(5);
  kg::_set_hub_links_background(false);
  const std::string path = ::testing::TempDir() + "/vesk_hub_tables_dropped.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  {
    auto store = store_with_a_hub(path);
    auto db = store->_connect();
    EXPECT_TRUE(kg::hub_links_work_left(db));
    {
      auto other = store->_connect();
      other.execute("drop table knowledge_hub_links");
      other.execute("drop table knowledge_hub_tally_fill");
    }
    EXPECT_FALSE(kg::hub_rows_pending(db, std::nullopt));
    EXPECT_FALSE(kg::hub_links_work_left(db));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  kg::_set_hub_links_background(true);
  kg::_set_hub_links_threshold(0);
}

// Writes name a node as they take it past the threshold, by every road that
// gives it a link (an edge leaving or reaching it, an episode linked to it,
// inserted or moved onto it by any conflict clause, triggers recursive or
// not), and never before: four links leave it unnamed, the fifth names it.
TEST(KeptLinks, WritesNameANodeAsTheyTakeItPastTheThreshold) {
  kg::_set_hub_links_threshold(5);
  const std::string edge_columns =
      "(id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, created_at, updated_at, "
      "source_record_id, properties_json)";
  const auto edge = [&](const char* verb, const std::string& id, const std::string& src, const std::string& dst) {
    return std::string(verb) + " into knowledge_edges " + edge_columns + " values ('" + id + "', '" + src + "', '" +
           dst + "', 'p', 'semantic', 'n', 's', 'asserted', 1, '2024-01-01', '2024-01-01', 'r', '{}')";
  };
  const auto episode_link = [](const char* verb, const std::string& node, const std::string& episode) {
    return std::string(verb) + " into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('" +
           node + "', '" + episode + "', 'raw:" + episode + "')";
  };
  struct Road {
    const char* what;
    // The statements that give ent:n its link number `i` (and nothing else).
    std::function<std::vector<std::string>(const std::string& i)> link;
  };
  const std::vector<Road> roads = {
      {"an edge leaving it", [&](const std::string& i) { return std::vector{edge("insert", "e" + i, "ent:n", "ent:o" + i)}; }},
      {"an edge reaching it", [&](const std::string& i) { return std::vector{edge("insert", "e" + i, "ent:o" + i, "ent:n")}; }},
      {"an edge by insert or replace",
       [&](const std::string& i) { return std::vector{edge("insert or replace", "e" + i, "ent:n", "ent:o" + i)}; }},
      {"an edge by an upsert",
       [&](const std::string& i) {
         return std::vector{edge("insert", "e" + i, "ent:o" + i, "ent:n") + " on conflict (id) do nothing"};
       }},
      {"an edge moved onto it",
       [&](const std::string& i) {
         return std::vector{edge("insert", "e" + i, "ent:o" + i, "ent:x" + i),
                            "update knowledge_edges set dst_id = 'ent:n' where id = 'e" + i + "'"};
       }},
      {"an edge's source moved onto it by update or replace",
       [&](const std::string& i) {
         return std::vector{edge("insert", "e" + i, "ent:x" + i, "ent:o" + i),
                            "update or replace knowledge_edges set src_id = 'ent:n' where id = 'e" + i + "'"};
       }},
      {"an episode linked to it", [&](const std::string& i) { return std::vector{episode_link("insert", "ent:n", "episode:" + i)}; }},
      {"an episode link by insert or ignore",
       [&](const std::string& i) { return std::vector{episode_link("insert or ignore", "ent:n", "episode:" + i)}; }},
      {"an episode link moved onto it",
       [&](const std::string& i) {
         return std::vector{episode_link("insert", "ent:x" + i, "episode:" + i),
                            "update knowledge_node_episodes set node_id = 'ent:n' where node_id = 'ent:x" + i + "'"};
       }},
  };
  const auto named = [](Connection& db, const char* node) {
    return db.execute("select 1 from knowledge_hubs where node_id = ?", {node}).first() != nullptr;
  };
  for (const bool recursive : {false, true}) {
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(road.what) + (recursive ? ", recursive triggers" : ""));
      Connection db{":memory:"};
      db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
      kg::init_knowledge_graph(db);
      db.commit();
      db.execute(recursive ? "pragma recursive_triggers = on" : "pragma recursive_triggers = off");
      for (int i = 1; i <= 5; ++i) {
        EXPECT_FALSE(named(db, "ent:n")) << "before link " << i;
        for (const std::string& sql : road.link(std::to_string(i))) db.execute(sql);
      }
      EXPECT_TRUE(named(db, "ent:n"));
      EXPECT_FALSE(named(db, "ent:o1"));
      EXPECT_FALSE(named(db, "ent:x1"));
      // Named once: more links leave its row (and its fill) as they are.
      db.execute("update knowledge_hubs set phase = 2 where node_id = 'ent:n'");
      for (const std::string& sql : road.link("6")) db.execute(sql);
      EXPECT_EQ(db.execute("select phase from knowledge_hubs where node_id = 'ent:n'").rows.at(0)[0].as_int(), 2);
    }
  }
  kg::_set_hub_links_threshold(0);
}

// The node's details read from its kept copy equal the plain read, in both
// views.
void expect_kept_details_equal_plain(vesk::storage::SQLiteStore& store, const std::string& node) {
  for (const bool history : {true, false}) {
    const std::string kept = store.knowledge_node(node, history).dump();
    kg::_set_hub_links_read(false);
    const std::string plain = store.knowledge_node(node, history).dump();
    kg::_set_hub_links_read(true);
    EXPECT_EQ(kept, plain) << (history ? "history" : "current");
  }
}

// Through the store: its writes name a node as they take it past the
// threshold (not before), the store's thread fills the copy, and a store
// opened on the file afterwards reads the node's details from the copy,
// whole, from its first reading, equal to the plain read.
TEST(KeptLinks, AStoreGrownByItsWritesOpensWithItsLargeNodesKept) {
  kg::_set_hub_links_threshold(5);
  const std::string path = ::testing::TempDir() + "/vesk_hub_named_by_writes.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  const auto links_of = [](Connection& db, const std::string& node) {
    return db.execute("select (select count(*) from knowledge_edges where src_id = ?1) + (select count(*) from "
                      "knowledge_edges where dst_id = ?1) + (select count(*) from knowledge_node_episodes where "
                      "node_id = ?1)",
                      {node})
        .rows.at(0)[0]
        .as_int();
  };
  std::string agent;
  {
    vesk::storage::SQLiteStore store(path);
    for (int i = 0; i < 8; ++i) {
      vesk::mirl::IRBatch batch;
      vesk::mirl::MIRLRecord claim = vesk::test::record_of(
          "clm:c" + std::to_string(i), vesk::mirl::RecordKind::CLM,
          Value::parse(R"({"subject": "ent:sky)" + std::to_string(i) + R"(", "predicate": "is", "object": "blue"})"));
      claim.ext = Value::parse(R"({"agent_id": "planner"})");
      batch.records = {claim};
      store.persist_ir(batch);
      auto db = store._connect();
      if (agent.empty()) {
        const auto found = db.execute("select id from knowledge_nodes where kind = 'agent'").rows;
        ASSERT_EQ(found.size(), 1u);
        agent = found[0][0].as_text();
      }
      const bool named = db.execute("select 1 from knowledge_hubs where node_id = ?", {agent}).first() != nullptr;
      EXPECT_EQ(named, links_of(db, agent) >= 5) << "after claim " << i << ", " << links_of(db, agent) << " links";
    }
    auto db = store._connect();
    ASSERT_GE(links_of(db, agent), 5);
    for (int i = 0; i < 500 && (!kg::hub_whole(db, agent) || kg::hub_links_work_left(db)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(kg::hub_whole(db, agent));
  }
  {
    vesk::storage::SQLiteStore store(path);
    {
      auto db = store._connect();
      EXPECT_TRUE(kg::hub_whole(db, agent));
      EXPECT_FALSE(kg::hub_links_work_left(db));
    }
    expect_kept_details_equal_plain(store, agent);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  kg::_set_hub_links_threshold(0);
}

// While writers go on: a node their writes name (the agent every claim
// links to) is filled on the store's thread and whole within a bounded
// number of writes, whether the writes go through the writer's group or,
// in a store of one connection, through that connection; its details equal
// the plain read.
TEST(KeptLinks, ANodeNamedByWritesIsFilledWhileWritesGoOn) {
  struct Threshold {
    Threshold() { kg::_set_hub_links_threshold(5); }
    ~Threshold() { kg::_set_hub_links_threshold(0); }
  } threshold;
  for (const std::int64_t pool : {1, 5}) {
    SCOPED_TRACE("pool of " + std::to_string(pool));
    const std::string path = ::testing::TempDir() + "/vesk_hub_filled_under_writes.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    {
      vesk::storage::SQLiteStore store(path, pool);
      // Far more writes than the fill needs (named after a few writes, the
      // node is whole a few writes later), so the bound holds on a loaded
      // machine.
      constexpr int kMostWrites = 600;
      std::atomic<int> writes{0};
      std::atomic<bool> whole{false};
      std::string agent;
      const auto write = [&](int t) {
        for (int i = 0; !whole && writes < kMostWrites; ++i) {
          vesk::mirl::IRBatch batch;
          const std::string n = std::to_string(t) + "_" + std::to_string(i);
          vesk::mirl::MIRLRecord claim = vesk::test::record_of(
              "clm:c" + n, vesk::mirl::RecordKind::CLM,
              Value::parse(R"({"subject": "ent:sky)" + n + R"(", "predicate": "is", "object": "blue"})"));
          claim.ext = Value::parse(R"({"agent_id": "planner"})");
          batch.records = {claim};
          store.persist_ir(batch);
          ++writes;
        }
      };
      std::vector<std::thread> writers;
      for (int t = 0; t < 3; ++t) writers.emplace_back(write, t);
      {
        auto db = store._connect();
        while (!whole && writes < kMostWrites) {
          if (agent.empty()) {
            const auto found = db.execute("select id from knowledge_nodes where kind = 'agent'").rows;
            if (!found.empty()) agent = found[0][0].as_text();
          }
          if (!agent.empty() && kg::hub_whole(db, agent)) whole = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      for (std::thread& w : writers) w.join();
      ASSERT_TRUE(whole) << "not whole after " << writes << " writes";
      auto db = store._connect();
      for (int i = 0; i < 500 && kg::hub_links_work_left(db); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_FALSE(agent.empty());
      expect_kept_details_equal_plain(store, agent);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  }
}

// A store whose links predate the tally: its opening fills the tally on the
// store's thread, which names the node past the threshold (and no other)
// and fills its copy, with no reading of its details.
TEST(KeptLinks, AnOlderStoresLargeNodesAreNamedOnOpening) {
  kg::_set_hub_links_threshold(5);
  const std::string path = ::testing::TempDir() + "/vesk_hub_named_on_opening.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  Value plain;
  {
    kg::_set_hub_links_background(false);
    auto store = store_with_a_hub(path);
    kg::_set_hub_links_read(false);
    plain = store->knowledge_node("ent:hub", false);
    kg::_set_hub_links_read(true);
    // As an older store left it: no tally, no node named.
    auto db = store->_connect();
    db.execute("delete from knowledge_hubs");
    db.execute("delete from knowledge_hub_links");
    db.execute("delete from knowledge_hub_kinds");
    std::vector<std::string> tally;
    db.each("select type, name from sqlite_master where name like 'knowledge_%tally%' and type in ('trigger', 'table') order by type = 'table'",
            {}, [&](Row& row) { tally.push_back("drop " + row[0].as_text() + " " + row[1].as_text()); });
    for (const std::string& sql : tally) db.execute(sql);
    db.commit();
    kg::_set_hub_links_background(true);
  }
  {
    vesk::storage::SQLiteStore store(path);
    auto db = store._connect();
    for (int i = 0; i < 500 && (!kg::hub_whole(db, "ent:hub") || kg::hub_links_work_left(db)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(kg::hub_whole(db, "ent:hub"));
    std::vector<std::string> named;
    db.each("select node_id from knowledge_hubs", {}, [&](Row& row) { named.push_back(row[0].as_text()); });
    EXPECT_EQ(named, std::vector<std::string>{"ent:hub"});
    EXPECT_EQ(db.execute("select n from knowledge_hub_tally where node_id = 'v1'").rows.at(0)[0].as_int(), 1);
    EXPECT_EQ(store.knowledge_node("ent:hub", false).dump(), plain.dump());
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  kg::_set_hub_links_threshold(0);
}

// A fill left half-way goes on where it stopped: a store opened again,
// whose schema is that of the fill's last step, reads none of the rows
// already filled again. After a VACUUM by another program between two steps
// (which may give the edges new rowids) it starts again and ends whole, equal
// to the plain read: here the other program moves the edges not filled yet
// into the rowids its deletes freed, as a VACUUM may do to a table without
// an INTEGER PRIMARY KEY.
TEST(KeptLinks, AHalfWayFillGoesOnAfterAnOpeningAndStartsAgainAfterAVacuum) {
  struct Settings {
    Settings() {
      kg::_set_hub_links_threshold(5);
      kg::_set_hub_links_background(false);
    }
    ~Settings() {
      kg::_set_hub_links_threshold(0);
      kg::_set_hub_links_background(true);
    }
  } settings;
  const std::string path = ::testing::TempDir() + "/vesk_hub_fill_goes_on.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  // The hub's fill position: its phase and the last edge rowid filled.
  const auto position = [](Connection& db) {
    const Row row = db.execute("select phase, after from knowledge_hubs where node_id = 'ent:hub' and whole = 0 and "
                               "broken = 0")
                        .rows.at(0);
    return std::pair{row[0].as_int(), row[1].as_int()};
  };
  const auto edges_between = [](Connection& db, std::int64_t after, std::int64_t upto) {
    return db.execute("select count(*) from knowledge_edges where src_id = 'ent:hub' and rowid > ? and rowid <= ?",
                      {after, upto})
        .rows.at(0)[0]
        .as_int();
  };
  const auto step = [](Connection& db) {
    kg::fill_hub_links_step(db, 4);
    db.commit();
  };
  std::int64_t after = 0;
  {
    auto store = store_with_a_hub(path);
    auto db = store->_connect();
    // As a node named after its links were stored: none of them kept yet.
    db.execute("delete from knowledge_hub_links");
    db.execute("delete from knowledge_hub_kinds");
    db.commit();
    ASSERT_EQ(position(db), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    step(db);
    step(db);
    std::int64_t phase = 0;
    std::tie(phase, after) = position(db);
    EXPECT_EQ(phase, 0);
    EXPECT_EQ(edges_between(db, 0, after), 8);
  }
  {
    vesk::storage::SQLiteStore store(path);
    auto db = store._connect();
    ASSERT_EQ(position(db), (std::pair<std::int64_t, std::int64_t>{0, after}));
    step(db);
    const auto [phase, upto] = position(db);
    EXPECT_EQ(phase, 0);
    EXPECT_EQ(edges_between(db, after, upto), 4);
    EXPECT_EQ(edges_between(db, 0, upto), 12);

    std::vector<std::int64_t> rowids;
    db.each("select rowid from knowledge_edges where src_id = 'ent:hub' order by rowid", {},
            [&](Row& row) { rowids.push_back(row[0].as_int()); });
    ASSERT_EQ(rowids.size(), 30u);
    std::string sql = "delete from knowledge_edges where rowid in (" + std::to_string(rowids[0]) + ", " +
                      std::to_string(rowids[1]) + ", " + std::to_string(rowids[2]) + ", " +
                      std::to_string(rowids[3]) + ");";
    for (std::size_t k = 0; k < 4; ++k)
      sql += "update knowledge_edges set rowid = " + std::to_string(rowids[k]) + " where rowid = " +
             std::to_string(rowids[29 - k]) + ";";
    sql += "vacuum;";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);
    char* error = nullptr;
    const int rc = sqlite3_exec(other, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(other);

    for (int i = 0; i < 50 && !kg::hub_whole(db, "ent:hub"); ++i) step(db);
    EXPECT_TRUE(kg::hub_whole(db, "ent:hub"));
    EXPECT_EQ(db.execute("select count(*) from knowledge_hub_links where node_id = 'ent:hub' and kind = 0")
                  .rows.at(0)[0]
                  .as_int(),
              26);
    expect_kept_details_equal_plain(store, "ent:hub");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

// Past a threshold of 4,000 links the tally samples the links. Whatever the
// ids look like (numbered, sharing a suffix, ending on a letter beyond
// ASCII, hexadecimal hashes), a node's tally stays within a few percent of
// its links after inserts, deletes and moves by plain SQL, and a node 8%
// short of the threshold is left while one 8% past it is named. A fill that
// counts the stored links again gives the triggers' tally exactly, and a
// tally whose counting trigger was missing while links were written is
// counted again when the tally is next kept.
TEST(KeptLinks, ALargeThresholdsTallyNamesNodesNearTheThresholdWhateverTheirIds) {
  kg::_set_hub_links_threshold(4000);
  struct Family {
    const char* name;
    std::string (*id)(std::uint32_t);
    double within;  // how far a tally may stray from the links counted exactly
  };
  const Family families[] = {
      {"numbered", [](std::uint32_t i) { return "kge:" + std::to_string(i); }, 0.05},
      {"numbered with a suffix", [](std::uint32_t i) { return "edge-" + std::to_string(i) + "-x"; }, 0.05},
      {"ending beyond ASCII", [](std::uint32_t i) { return "lien:" + std::to_string(i) + "\xc3\xa9"; }, 0.05},
      {"Greek letters", [](std::uint32_t i) {
         // Two Greek letters (two bytes each) and a number.
         const std::uint32_t a = 0x3b1 + i % 24, b = 0x3b1 + (i / 24) % 24;
         std::string out = "\xce\xba";
         for (std::uint32_t c : {a, b}) {
           out += static_cast<char>(0xc0 | (c >> 6));
           out += static_cast<char>(0x80 | (c & 0x3f));
         }
         return out + std::to_string(i / 576);
       }, 0.05},
      // Hashes sample as chance does: some 270 links counted at 4,000, a
      // spread of about 6%.
      {"hashes", [](std::uint32_t i) {
         char out[24];
         std::snprintf(out, sizeof out, "kge:%08x%04x", i * 2654435761u, (i * 40503u) & 0xffffu);
         return std::string(out);
       }, 0.2},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    Connection db{":memory:"};
    db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
    kg::init_knowledge_graph(db);
    db.commit();
    std::map<std::string, std::int64_t> links;  // node -> its links, counted exactly
    const auto edge = [&](std::uint32_t i, const std::string& src, const std::string& dst) {
      db.execute("insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
                 "confidence, created_at, updated_at, source_record_id, properties_json) values (?, ?, ?, 'p', "
                 "'semantic', 'n', 's', 'asserted', 1, '2024', '2024', 'r', '{}')",
                 {family.id(i), src, dst});
      ++links[src];
      ++links[dst];
    };
    // "ent:short" ends 8% short of the threshold, "ent:past" 8% past it.
    // Each first gains 1,000 links and loses 500 of them again (deleted, or
    // moved to another node), so that no node passes the threshold on the
    // way.
    std::uint32_t next = 1;
    for (const auto& [node, wanted] : {std::pair<std::string, std::int64_t>{"ent:short", 3680}, {"ent:past", 4320}}) {
      const std::uint32_t first = next;
      for (std::uint32_t n = 0; n < 1000; ++n) edge(next++, node, "ent:o" + std::to_string(n % 50));
      for (std::uint32_t i = first; i < first + 1000; i += 2) {
        const std::string dst = "ent:o" + std::to_string((i - first) % 50);
        --links[node];
        if ((i - first) % 4 == 0) {
          db.execute("update knowledge_edges set src_id = 'ent:moved' where id = ?", {family.id(i)});
          ++links["ent:moved"];
        } else {
          db.execute("delete from knowledge_edges where id = ?", {family.id(i)});
          --links[dst];
        }
      }
      for (std::uint32_t n = 0; links[node] < wanted; ++n) edge(next++, node, "ent:o" + std::to_string(n % 50));
    }
    db.commit();
    ASSERT_EQ(links["ent:short"], 3680);
    ASSERT_EQ(links["ent:past"], 4320);
    const auto tally_of = [&](const std::string& node) {
      const vesk::sqlite::Result row = db.execute("select n from knowledge_hub_tally where node_id = ?", {node});
      return row.first() ? (*row.first())[0].as_int() : std::int64_t{0};
    };
    const auto named = [&](const char* node) {
      return db.execute("select 1 from knowledge_hubs where node_id = ?", {std::string(node)}).first() != nullptr;
    };
    std::map<std::string, std::int64_t> kept;
    for (const char* node : {"ent:short", "ent:past"}) {
      kept[node] = tally_of(node);
      EXPECT_NEAR(static_cast<double>(kept[node]), static_cast<double>(links[node]), family.within * links[node])
          << node;
    }
    if (family.within < 0.1) {
      EXPECT_FALSE(named("ent:short"));
      EXPECT_TRUE(named("ent:past"));
    }
    // The fill counts the stored links as the triggers did.
    const auto refill = [&] {
      for (int i = 0; i < 1000 && db.execute("select 1 from knowledge_hub_tally_fill where whole = 0").first(); ++i)
        kg::fill_hub_links_step(db, 100);
      db.commit();
    };
    db.execute("delete from knowledge_hub_tally");
    db.execute("update knowledge_hub_tally_fill set whole = 0, after = ''");
    refill();
    for (const auto& [node, n] : kept) EXPECT_EQ(tally_of(node), n) << node << " filled";
    // Links written while a counting trigger is missing are counted when the
    // tally is kept again.
    db.execute("drop trigger knowledge_edges_tally_insert");
    for (std::uint32_t n = 0; n < 800; ++n) edge(next++, "ent:short", "ent:o" + std::to_string(n % 50));
    db.commit();
    kg::keep_hub_links(db, false);
    refill();
    EXPECT_NEAR(static_cast<double>(tally_of("ent:short")), static_cast<double>(links["ent:short"]),
                family.within * links["ent:short"]);
    if (family.within < 0.1) EXPECT_TRUE(named("ent:short"));
  }
  kg::_set_hub_links_threshold(0);
}

// A store whose copy's indexes were made by an older build (holding the rows
// not derived yet) has them made again at its opening; the details then
// read them equal to the plain read. A second link of a node and an episode
// leaves the copy's row of the pair as it is.
TEST(KeptLinks, OlderIndexesOfTheCopyAreMadeAgainAtTheOpening) {
  kg::_set_hub_links_threshold(5);
  kg::_set_hub_links_background(false);
  const std::string path = ::testing::TempDir() + "/vesk_hub_older_indexes.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  const char* older[][2] = {
      {"idx_knowledge_hub_links_agents", "(node_id, status, agent_key)"},
      {"idx_knowledge_hub_links_sources", "(node_id, status, source_key)"},
      {"idx_knowledge_hub_links_evidence", "(node_id, status, ns_key, scope_key, independent, evidence_key)"}};
  {
    auto store = store_with_a_hub(path);
    auto db = store->_connect();
    while (kg::hub_links_work_left(db)) {
      db.execute("begin");
      kg::fill_hub_links_step(db, 100);
      db.commit();
    }
    ASSERT_TRUE(kg::hub_whole(db, "ent:hub"));
    for (const auto& [name, columns] : older) {
      db.execute(std::string("drop index ") + name);
      db.execute(std::string("create index ") + name + " on knowledge_hub_links " + columns + " where kind = 2");
    }
    // A row left to derive.
    db.execute("insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, "
               "status, recorded_at, metadata_json) values ('episode:late', 'raw:late', 'file://late', 'hl', "
               "'agent2', 'local.default', 'project', 'active', '2025-02-01', '{}')");
    db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('ent:hub', "
               "'episode:late', 'raw:late')");
    // A build before the list of replaced rows: the copy's index by id and
    // no list nor the triggers that fill it (those left read no list).
    db.execute("create index idx_knowledge_hub_links_id on knowledge_hub_links (id, kind, node_id)");
    for (const char* trigger : {"knowledge_edges_hub_replace", "knowledge_edges_hub_move",
                                "knowledge_episodes_hub_replace", "knowledge_episodes_hub_move",
                                "knowledge_edges_hub_insert", "knowledge_edges_hub_update",
                                "knowledge_episodes_hub_insert", "knowledge_episodes_hub_update"})
      db.execute(std::string("drop trigger ") + trigger);
    db.execute("drop table knowledge_hub_replaced");
    db.commit();
  }
  vesk::storage::SQLiteStore store(path);
  auto db = store._connect();
  for (const auto& [name, columns] : older) {
    const vesk::sqlite::Result sql = db.execute("select sql from sqlite_master where name = ?", {name});
    ASSERT_TRUE(sql.first());
    EXPECT_NE((*sql.first())[0].as_text().find("independent is not null"), std::string::npos) << name;
  }
  EXPECT_EQ(db.execute("select count(*) from sqlite_master where name = 'idx_knowledge_hub_links_id'").rows.at(0)[0].as_int(), 0);
  EXPECT_EQ(db.execute("select count(*) from sqlite_master where name in ('knowledge_hub_replaced', "
                       "'knowledge_edges_hub_replace', 'knowledge_edges_hub_move', 'knowledge_episodes_hub_replace', "
                       "'knowledge_episodes_hub_move')").rows.at(0)[0].as_int(), 5);
  expect_kept_details_equal_plain(store, "ent:hub");
  // An edge of the hub replaced by its id with another time and end: the
  // copy's row of the one replaced leaves.
  db.execute("insert or replace into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
             "confidence, created_at, updated_at, source_record_id, properties_json) select id, dst_id, src_id, "
             "predicate, edge_kind, ns, scope, status, confidence, '2030-01-01', updated_at, source_record_id, "
             "properties_json from knowledge_edges where src_id = 'ent:hub' or dst_id = 'ent:hub' order by id limit 1");
  db.commit();
  EXPECT_EQ(db.execute("select count(*) from knowledge_hub_replaced").rows.at(0)[0].as_int(), 0);
  expect_kept_details_equal_plain(store, "ent:hub");
  const auto kept_row = [&] {
    return db.execute("select independent, evidence_key, agent_key, source_key from knowledge_hub_links where "
                      "node_id = 'ent:hub' and id = 'episode:late' and kind = 2")
        .rows;
  };
  const std::vector<Row> before = kept_row();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_FALSE(before[0][0].is_null());
  db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('ent:hub', "
             "'episode:late', 'raw:again')");
  db.commit();
  const std::vector<Row> after = kept_row();
  ASSERT_EQ(after.size(), 1u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(after[0][i].to_value().dump(), before[0][i].to_value().dump());
  expect_kept_details_equal_plain(store, "ent:hub");
  db.execute("delete from knowledge_node_episodes where episode_id = 'episode:late' and source_record_id = 'raw:late'");
  db.commit();
  EXPECT_EQ(kept_row().size(), 1u);
  expect_kept_details_equal_plain(store, "ent:hub");
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  kg::_set_hub_links_background(true);
  kg::_set_hub_links_threshold(0);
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
