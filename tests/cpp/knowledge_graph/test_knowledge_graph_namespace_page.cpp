// The dashboard's whole-namespace listing on generated graphs: walking its
// pages gives every entry and every edge once, as a plain computation over
// the same rows finds them (ties of time, several namespaces, history rows,
// inactive episodes, nodes stored under another namespace); and the work of
// a page (parameters bound, full scans, rows stepped outside the counts)
// does not grow with the namespace.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace kg = vesk::knowledge_graph;
using vesk::py::Value;
using vesk::sqlite::Connection;

struct Node {
  std::string id, kind, ns, scope, status, at;
};
struct Edge {
  std::string id, src, dst, ns, scope, status, record;
  bool expired = false;
};
struct Episode {
  std::string id, ns, scope, status, at;
};
struct Link {
  std::string node, episode, record;
};

// A generated graph, written row by row, kept beside as plain lists.
struct Graph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Episode> episodes;
  std::vector<Link> links, edge_links;  // edge_links: edge id in `node`

  void node(const std::string& id, const std::string& kind, const std::string& ns, const std::string& status = "asserted",
            const std::string& at = "2024-01-01T00:00:00", const std::string& scope = "s") {
    nodes.push_back({id, kind, ns, scope, status, at});
  }
  // An edge written by record `record` (by default its source).
  void edge(const std::string& src, const std::string& dst, const std::string& ns, const std::string& status = "asserted",
            bool expired = false, const std::string& scope = "s", const std::string& record = "") {
    edges.push_back({"kge:" + std::to_string(edges.size()), src, dst, ns, scope, status, record.empty() ? src : record,
                     expired});
  }

  // `memories` memories, most in namespace "a" and every fifth in "b", in
  // scopes "s" and (every seventh) "t": a claim, its source, value and
  // evidence, an episode, the agent's edges and an entity's. The agent
  // and a concept are stored under "b" (written there first) and reached
  // from "a" too. Every eleventh claim is superseded (its edges expired),
  // every thirteenth episode is superseded (what only it holds leaves the
  // current view), and times repeat in runs of three.
  void generate(int memories) {
    node("agent:bot", "agent", "b");
    node("concept:shared", "concept", "b");
    // A second agent of "b" (older), an agent of "a" (its kind capitalised),
    // and edges between agents and from agents to nodes stored elsewhere.
    node("agent:helper", "agent", "b", "asserted", "2023-01-01T00:00:00");
    node("agent:other", "Agent", "a");
    edge("agent:helper", "agent:bot", "b", "asserted", false, "s", "clm:0");
    edge("agent:other", "agent:bot", "a", "asserted", false, "s", "clm:0");
    for (int e = 0; e < 6; ++e) node("ent:a" + std::to_string(e), e % 2 ? "Entity" : "entity", "a");
    for (int i = 0; i < memories; ++i) {
      const std::string n = std::to_string(i), ns = i % 5 == 4 ? "b" : "a", scope = i % 7 == 6 ? "t" : "s";
      const std::string at = "2024-01-01T00:00:" + std::to_string(10 + (i / 3) % 50);
      const std::string claim = "clm:" + n, source = "raw:" + n, value = "value:" + n, span = "span:" + n;
      const bool superseded = i % 11 == 10;
      node(claim, "claim", ns, superseded ? "superseded" : "asserted", at, scope);
      node(source, "source", ns, "asserted", at, scope);
      node(value, "value", ns, "asserted", at, scope);
      node(span, "evidence", ns, "asserted", at, scope);
      const std::string episode = "episode:" + n;
      episodes.push_back({episode, ns, scope, i % 13 == 12 ? "superseded" : "active", at});
      const std::string status = superseded ? "superseded" : "asserted";
      edge("agent:bot", claim, ns, status, superseded, scope, claim);
      edge(claim, value, ns, status, superseded, scope);
      edge(claim, "ent:a" + std::to_string(i % 6), ns, status, superseded, scope);
      edge(claim, source, ns, status, superseded, scope);
      edge(span, source, ns, "asserted", false, scope);
      if (i % 4 == 0) edge(claim, "concept:shared", ns, status, superseded, scope);
      if (i % 9 == 0) edge("concept:shared", "agent:bot", ns, status, superseded, scope, claim);  // both ends in b
      if (i > 0 && i % 6 == 0) edge(claim, "clm:" + std::to_string(i - 1), ns, status, superseded, scope);
      // (ten of them, whatever the size: claims stored under "a")
      if (i % 10 == 3 && i < 100) edge("agent:bot", claim, "b", "asserted", false, scope, "rec:b" + n);
      if (i % 10 == 7) edge("agent:other", claim, ns, status, superseded, scope, claim);
      for (const std::string& linked : {claim, source, value, std::string("agent:bot")}) {
        links.push_back({linked, episode, claim});
        if (linked == "agent:bot") links.push_back({linked, episode, source});  // a second record, same link
      }
      edge_links.push_back({edges[edges.size() - 2].id, episode, claim});
    }
  }

  void write(Connection& db) const {
    for (const Node& n : nodes) {
      db.execute(
          "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
          "source_record_id, synthetic, properties_json) values (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, 0, '{}')",
          {n.id, n.kind, "L " + n.id, n.ns, n.scope, n.status, n.at, n.at, n.id});
    }
    for (const Edge& e : edges) {
      db.execute(
          "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
          "created_at, updated_at, expired_at, source_record_id, properties_json) values (?, ?, ?, 'rel', 'semantic', "
          "?, ?, ?, 0.5, 't', 't', ?, ?, '{}')",
          {e.id, e.src, e.dst, e.ns, e.scope, e.status,
           e.expired ? vesk::sqlite::SqlValue("t") : vesk::sqlite::SqlValue(), e.record});
    }
    for (const Episode& ep : episodes) {
      db.execute(
          "insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, "
          "status, valid_at, recorded_at, expired_at, metadata_json) values (?, ?, 'file://x', 'h', null, ?, ?, ?, "
          "null, ?, null, '{}')",
          {ep.id, "raw" + ep.id, ep.ns, ep.scope, ep.status, ep.at});
    }
    for (const Link& l : links) {
      db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values (?, ?, ?)",
                 {l.node, l.episode, l.record});
    }
    for (const Link& l : edge_links) {
      db.execute("insert into knowledge_edge_episodes (edge_id, episode_id) values (?, ?)", {l.node, l.episode});
    }
    db.commit();
  }

  // The plain computation: what the listing of (ns, scope) holds in the
  // current view, and the edges between what it shows.
  struct Expected {
    std::set<std::string> entries, beside, edges;  // edges: stored ids, and "episode>node" for links
    // Edges with an agent at an end, sent grouped as the agent's links:
    // "source>target", once per edge.
    std::multiset<std::string> agent_links;
  };
  Expected expected(const std::string& ns, const std::string& scope = "") const {
    static const std::set<std::string> kOut{"contradicted", "deleted_soft", "deprecated", "superseded"};
    std::map<std::string, bool> active;
    for (const Episode& ep : episodes) active[ep.id] = ep.status == "active";
    std::map<std::string, std::pair<bool, bool>> held;  // node: linked at all, linked to an active episode
    for (const Link& l : links) {
      held[l.node].first = true;
      held[l.node].second = held[l.node].second || active[l.episode];
    }
    std::map<std::string, bool> visible, own;
    for (const Node& n : nodes) {
      visible[n.id] = !kOut.contains(n.status) && (!held[n.id].first || held[n.id].second);
      own[n.id] = n.ns == ns && (scope.empty() || n.scope == scope);
    }
    Expected out;
    for (const Node& n : nodes) {
      if (visible[n.id] && own[n.id]) out.entries.insert(n.id);
    }
    std::set<std::string> listed_episodes;
    for (const Episode& ep : episodes) {
      if (ep.status == "active" && ep.ns == ns && (scope.empty() || ep.scope == scope)) listed_episodes.insert(ep.id);
    }
    out.entries.insert(listed_episodes.begin(), listed_episodes.end());
    std::map<std::string, std::pair<bool, bool>> edge_held;
    for (const Link& l : edge_links) {
      edge_held[l.node].first = true;
      edge_held[l.node].second = edge_held[l.node].second || active[l.episode];
    }
    for (const Edge& e : edges) {
      if (e.ns != ns || (!scope.empty() && e.scope != scope) || kOut.contains(e.status) || e.expired) continue;
      if (edge_held[e.id].first && !edge_held[e.id].second) continue;
      if (!visible[e.src] || !visible[e.dst]) continue;
      // An edge between two nodes stored elsewhere is the listing's through
      // the record that wrote it, when the listing holds that record.
      if (!own[e.src] && !own[e.dst] && !(visible[e.record] && own[e.record])) continue;
      if (e.src.starts_with("agent:") || e.dst.starts_with("agent:")) {
        out.agent_links.insert(e.src + ">" + e.dst);
      } else {
        out.edges.insert(e.id);
      }
      for (const std::string& end : {e.src, e.dst}) {
        if (!own[end]) out.beside.insert(end);
      }
    }
    for (const Link& l : links) {
      if (listed_episodes.contains(l.episode) && visible[l.node]) {
        if (l.node.starts_with("agent:")) {
          // (a link written by two records is one edge)
          if (!out.agent_links.contains(l.episode + ">" + l.node)) out.agent_links.insert(l.episode + ">" + l.node);
        } else {
          out.edges.insert(l.episode + ">" + l.node);
        }
        if (!own[l.node]) out.beside.insert(l.node);
      }
    }
    return out;
  }
};

Connection graph_db(const Graph& graph) {
  Connection db(":memory:");
  db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
  kg::init_knowledge_graph(db);
  graph.write(db);
  return db;
}

Value page_of(Connection& db, const std::string& ns, std::int64_t offset, std::int64_t limit,
              const std::string& scope = "") {
  kg::NamespacePageQuery q;
  q.namespace_ = ns;
  if (!scope.empty()) q.scope = scope;
  q.offset = offset;
  q.limit = limit;
  return kg::namespace_page(db, q);
}

std::string edge_key(const Value& edge) {
  const std::string id = edge["id"].get<std::string>();
  if (id.starts_with("kgep:")) return edge["source"].get<std::string>() + ">" + edge["target"].get<std::string>();
  return id;
}

// Walks the pages of (ns, scope) by `limit`: every entry and every edge the
// plain computation finds is sent once, its ends drawable, and the totals
// are those of the plain computation.
void expect_pages_as_computed(Connection& db, const Graph::Expected& want, const std::string& ns,
                              const std::string& scope, std::int64_t limit) {
  std::vector<std::string> entries;
  std::map<std::string, int> edges;
  std::set<std::string> beside, seen;
  std::multiset<std::string> agent_links;
  std::int64_t offset = 0, pages = 0;
  for (;; ++pages) {
    ASSERT_LT(pages, 1000);
    const Value page = page_of(db, ns, offset, limit, scope);
    EXPECT_EQ(page["total"]["nodes"].get<std::int64_t>(), static_cast<std::int64_t>(want.entries.size()));
    EXPECT_EQ(page["total"]["edges"].get<std::int64_t>(),
              static_cast<std::int64_t>(want.edges.size() + want.agent_links.size()));
    const std::int64_t next = page["next_offset"].is_null() ? static_cast<std::int64_t>(want.entries.size())
                                                             : page["next_offset"].get<std::int64_t>();
    const std::size_t shown = static_cast<std::size_t>(next - offset);
    ASSERT_LE(shown, page["nodes"].size());
    for (std::size_t i = 0; i < page["nodes"].size(); ++i) {
      const std::string id = page["nodes"][i]["id"].get<std::string>();
      seen.insert(id);
      (i < shown ? entries.push_back(id) : (void)beside.insert(id));
    }
    for (const Value& edge : page["edges"]) {
      ++edges[edge_key(edge)];
      // Drawable: both ends are sent with this page or an earlier one.
      EXPECT_TRUE(seen.contains(edge["source"].get<std::string>()) && seen.contains(edge["target"].get<std::string>()))
          << edge.dump();
    }
    for (const Value& group : page["agent_links"]) {
      const bool from_agent = group.find("source") != group.end();
      for (const Value& other : group[from_agent ? "targets" : "sources"]) {
        const std::string source = from_agent ? group["source"].get<std::string>() : other.get<std::string>();
        const std::string target = from_agent ? other.get<std::string>() : group["target"].get<std::string>();
        agent_links.insert(source + ">" + target);
        EXPECT_TRUE(seen.contains(source) && seen.contains(target)) << group.dump();
      }
    }
    if (page["next_offset"].is_null()) break;
    offset = next;
  }
  EXPECT_EQ(agent_links, want.agent_links);
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), want.entries);
  EXPECT_EQ(entries.size(), want.entries.size()) << "an entry listed twice";
  std::set<std::string> got;
  for (const auto& [key, times] : edges) {
    got.insert(key);
    EXPECT_EQ(times, 1) << key << " sent with " << times << " pages";
  }
  EXPECT_EQ(got, want.edges);
  EXPECT_EQ(beside, want.beside);
}

TEST(NamespacePage, PagesGiveEachEntryAndEdgeOnceAsAPlainComputationFindsThem) {
  Graph graph;
  graph.generate(120);
  Connection db = graph_db(graph);
  struct Case {
    std::string ns, scope;
    std::int64_t limit;
  };
  for (const Case& c : {Case{"a", "", 7}, Case{"a", "", 1000}, Case{"b", "", 5}, Case{"a", "t", 4}, Case{"zz", "", 3}}) {
    SCOPED_TRACE(c.ns + "/" + c.scope + " by " + std::to_string(c.limit));
    expect_pages_as_computed(db, graph.expected(c.ns, c.scope), c.ns, c.scope, c.limit);
  }
  // The agent and the concept, stored under "b", are drawn with "a"'s pages
  // beside their edges there; the agent comes first in "b"'s own listing.
  EXPECT_TRUE(graph.expected("a").beside.contains("agent:bot"));
  EXPECT_EQ(page_of(db, "b", 0, 1)["nodes"][0]["id"], "agent:bot");
}

// People first, and a page sends a few links per node: a namespace of an
// agent, 40 claims that all name one person (and the agent's edge to each),
// that person's 30 edges to other people (written by that person's record;
// the person listed after them) and a place named once. The first entries
// after the agent are the people; the claims' edges ride with the claims;
// the person sends 16 of its links
// and counts the rest in "more_links", and every edge is sent or counted
// once over all pages.
TEST(NamespacePage, PeopleComeFirstAndANodeSendsAFewOfItsLinks) {
  Graph graph;
  graph.node("agent:w", "agent", "a", "asserted", "2024-06-01T00:00:00");
  graph.node("ent:hub", "entity", "a", "asserted", "2024-01-01T00:00:00");
  graph.node("ent:place", "entity", "a", "asserted", "2024-01-02T00:00:00");
  for (int i = 0; i < 30; ++i) {
    graph.node("ent:friend" + std::to_string(i), "entity", "a", "asserted", "2024-02-01T00:00:00");
    graph.edge("ent:hub", "ent:friend" + std::to_string(i), "a");
  }
  for (int i = 0; i < 40; ++i) {
    const std::string claim = "clm:" + std::to_string(i);
    graph.node(claim, "claim", "a", "asserted", "2024-03-01T00:00:" + std::to_string(10 + i));
    graph.edge(claim, "ent:hub", "a");
    graph.edge("agent:w", claim, "a", "asserted", false, "s", claim);
  }
  graph.edge("clm:0", "ent:place", "a");
  Connection db = graph_db(graph);

  std::vector<std::string> order;
  std::int64_t sent = 0, held = 0;
  std::map<std::string, std::int64_t> touching, more;
  for (std::int64_t offset = 0;;) {
    const Value page = page_of(db, "a", offset, 10);
    const std::int64_t next =
        page["next_offset"].is_null() ? page["total"]["nodes"].get<std::int64_t>() : page["next_offset"].get<std::int64_t>();
    for (std::int64_t i = 0; i < next - offset; ++i) {
      const Value& node = page["nodes"][static_cast<std::size_t>(i)];
      order.push_back(node["kind"].get<std::string>());
      if (node.contains("more_links")) {
        more[node["id"].get<std::string>()] = node["more_links"].get<std::int64_t>();
        held += node["more_links"].get<std::int64_t>();
      }
    }
    for (const Value& e : page["edges"]) {
      ++sent;
      ++touching[e["source"].get<std::string>()];
      ++touching[e["target"].get<std::string>()];
    }
    for (const Value& group : page["agent_links"]) sent += static_cast<std::int64_t>(group.contains("targets") ? group["targets"].size() : group["sources"].size());
    if (page["next_offset"].is_null()) {
      EXPECT_EQ(sent + held, page["total"]["edges"].get<std::int64_t>());
      break;
    }
    offset = next;
  }
  std::vector<std::string> want{"agent"};
  want.insert(want.end(), 32, "entity");
  want.insert(want.end(), 40, "claim");
  EXPECT_EQ(order, want);
  // The person's own links to people ride with it, 16 of 30; the claims'
  // links to it ride with the claims, all 40.
  EXPECT_EQ(more, (std::map<std::string, std::int64_t>{{"ent:hub", 14}}));
  EXPECT_EQ(touching["ent:hub"], 16 + 40);
  EXPECT_EQ(touching["ent:place"], 1);
}

TEST(NamespacePage, AClaimsWordsAreSentOnceBesideItsLabel) {
  Connection db(":memory:");
  db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
  kg::init_knowledge_graph(db);
  struct Case {
    const char *id, *properties;
    bool what_sent;
  };
  for (const Case& c : {Case{"clm:same", R"({"facets": {"what": "Ana moved to Quito.", "when": "2024"}, "attrs": )"
                                          R"({"object": "Ana moved to Quito.", "predicate": "content"}})", false},
                        Case{"clm:other", R"({"facets": {"what": "moved"}, "attrs": {"object": "Quito"}})", true},
                        Case{"clm:blank", R"({"facets": {"what": "  "}, "attrs": {"object": "  "}})", true},
                        Case{"clm:none", R"({"facets": {"what": "Ana"}})", true}}) {
    db.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
               "synthetic, properties_json) values (?, 'claim', 'L', 'a', 's', 'asserted', 1, 't', 't', 0, ?)",
               {c.id, c.properties});
  }
  db.commit();
  const Value page = page_of(db, "a", 0, 10);
  ASSERT_EQ(page["nodes"].size(), 4u);
  for (const Value& node : page["nodes"]) {
    const std::string id = node["id"].get<std::string>();
    SCOPED_TRACE(id);
    EXPECT_EQ(node["facets"].contains("what"), id != "clm:same");
    if (id == "clm:same") {
      EXPECT_EQ(node["facets"]["when"], "2024");
      EXPECT_EQ(node["properties"]["attrs"]["object"], "Ana moved to Quito.");
    }
  }
}

// The kept counts, crossings and missing nodes, or those a count of what is
// stored finds (rows of zero left out), one text per bucket, crossing or
// node. The kept crossings and missing nodes are read as the pages read
// them (those kept and those found again at the nodes noted since), or
// (`table`) from their tables alone; of the missing nodes, those that links
// name and no stored node holds.
std::multiset<std::string> kept_counts(Connection& db, bool recount, bool table = false) {
  const kg::ViewCountSources sources = kg::view_count_sources(db);
  const std::string crossings =
      "select 'crossing', edge_id, src_id, dst_id, ns, far from " +
      (table ? std::string("knowledge_edge_crossings") : sources.crossings);
  const std::string missing_nodes =
      "select distinct 'missing node', m.id, '', '', '', 0 from " +
      (table ? std::string("knowledge_missing_nodes") : sources.missing_nodes) +
      " m where not exists (select 1 from knowledge_nodes n where n.id = m.id) and exists (select 1 from "
      "knowledge_node_episodes x where x.node_id = m.id)";
  const char* const kKept[] = {
      "select 'node', ns, scope, kind, status, n from knowledge_node_counts where n <> 0",
      "select 'edge', ns, scope, '', status, n from knowledge_edge_counts where n <> 0",
      "select 'episode', ns, scope, '', status, episodes from knowledge_episode_counts where episodes <> 0",
      "select 'link', ns, scope, '', status, links from knowledge_episode_counts where links <> 0",
      "select 'predicate', predicate, status, '', '', n from knowledge_edge_predicate_counts where n <> 0",
      "select 'term', term_kind, '', '', '', n from knowledge_term_counts where n <> 0",
      "select 'source', source_ref, '', '', '', n from knowledge_source_counts where n <> 0",
      crossings.c_str(), missing_nodes.c_str()};
  static const char* const kRecount[] = {
      "select 'node', ns, scope, kind, status, count(*) from knowledge_nodes group by 2, 3, 4, 5",
      "select 'edge', ns, scope, '', status, count(*) from knowledge_edges where expired_at is null group by 2, 3, 5",
      "select 'episode', ns, scope, '', status, count(*) from knowledge_episodes group by 2, 3, 5",
      ("select 'link', ep.ns, ep.scope, '', ep.status, count(*) from (select distinct episode_id, node_id from "
       "knowledge_node_episodes) l join knowledge_episodes ep on ep.id = l.episode_id group by 2, 3, 5"),
      "select 'predicate', predicate, status, '', '', count(*) from knowledge_edges where expired_at is null group by "
      "2, 3",
      // A term of several tokens counts once.
      ("select 'term', term_kind, '', '', '', count(*) from (select distinct node_id, normalized_term, term_kind, "
       "source_record_id from knowledge_node_terms) group by 2"),
      ("select 'source', source_ref, '', '', '', count(*) from knowledge_episodes where status = 'active' and "
       "source_ref is not null and source_ref <> '' group by 2"),
      // An edge crosses when both ends are stored and one is stored under
      // another namespace or scope than the edge, or both are people (agents, persons);
      // it is far (2) when both are stored under another namespace, (1) when
      // both are under another namespace or scope. An edge with an end not
      // stored is kept too, as (3).
      ("select 'crossing', e.id, e.src_id, e.dst_id, e.ns, case when s.ns <> e.ns and d.ns <> e.ns then 2 when "
       "(s.ns <> e.ns or s.scope <> e.scope) and (d.ns <> e.ns or d.scope <> e.scope) then 1 else 0 end from "
       "knowledge_edges e join knowledge_nodes s on s.id = e.src_id join knowledge_nodes d on d.id = e.dst_id where "
       "s.ns <> e.ns or d.ns <> e.ns or s.scope <> e.scope or d.scope <> e.scope or (lower(s.kind) in ('agent', "
       "'entity') and lower(d.kind) in ('agent', 'entity')) union all "
       "select 'crossing', e.id, e.src_id, e.dst_id, e.ns, 3 from knowledge_edges e where not exists (select 1 from "
       "knowledge_nodes s where s.id = e.src_id) or not exists (select 1 from knowledge_nodes d where d.id = "
       "e.dst_id)"),
      // The nodes that links name and no stored node holds.
      ("select distinct 'missing node', x.node_id, '', '', '', 0 from knowledge_node_episodes x where not exists "
       "(select 1 from knowledge_nodes n where n.id = x.node_id)")};
  std::multiset<std::string> out;
  for (const char* sql : recount ? kRecount : kKept) {
    db.each(sql, {}, [&](vesk::sqlite::Row& row) {
      std::string line;
      for (std::size_t i = 0; i < 6; ++i) line += (i ? "|" : "") + (row[i].is_text() ? row[i].as_text() : std::to_string(row[i].as_int()));
      out.insert(line);
    });
  }
  return out;
}

// The graph as stored, read back into plain lists.
Graph stored_graph(Connection& db) {
  Graph g;
  const auto text = [](const vesk::sqlite::SqlValue& v) { return v.is_text() ? v.as_text() : std::string(); };
  db.each("select id, kind, ns, scope, status, created_at from knowledge_nodes", {}, [&](vesk::sqlite::Row& r) {
    g.nodes.push_back({text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4]), text(r[5])});
  });
  db.each("select id, src_id, dst_id, ns, scope, status, source_record_id, expired_at is not null from knowledge_edges",
          {}, [&](vesk::sqlite::Row& r) {
            g.edges.push_back({text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4]), text(r[5]), text(r[6]),
                               r[7].as_int() != 0});
          });
  db.each("select id, ns, scope, status, recorded_at from knowledge_episodes", {}, [&](vesk::sqlite::Row& r) {
    g.episodes.push_back({text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4])});
  });
  db.each("select node_id, episode_id, source_record_id from knowledge_node_episodes", {},
          [&](vesk::sqlite::Row& r) { g.links.push_back({text(r[0]), text(r[1]), text(r[2])}); });
  db.each("select edge_id, episode_id from knowledge_edge_episodes", {},
          [&](vesk::sqlite::Row& r) { g.edge_links.push_back({text(r[0]), text(r[1]), ""}); });
  return g;
}

// Rows another program writes by plain SQL that the projection never
// leaves: episodes deleted or renamed under their links (their nodes and
// edges held by no episode that is stored, so out of the current view),
// links to an episode never stored, one stored after its links, edges
// between people (an agent and a person, two people) whose record is no
// listed node, edges between two nodes stored elsewhere (with and without
// a listed record), edges with an end not stored (written so, or left so
// by a node deleted or given another id; one whose node is stored later),
// links of episodes to nodes not stored (written so, moved so, or left so
// by a node deleted, given another id or overwritten by a replace, alone
// and in bulk, of active and inactive episodes; some whose node is stored
// later, before and after the noted nodes are settled).
// The kept counts, crossings and missing nodes follow each write (and each
// settling, from their tables alone); the pages' totals are those of the
// plain computation, and every entry and edge they count is sent once.
// (With recursive triggers on or off: a replace then deletes the row it
// overwrites by a delete that fires its trigger, or silently.)
void expect_plain_sql_pages(bool recursive) {
  Graph graph;
  graph.generate(40);
  Connection db = graph_db(graph);
  db.execute(recursive ? "pragma recursive_triggers = on" : "pragma recursive_triggers = off");
  const char* const kPeopleEdge =
      "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
      "created_at, updated_at, source_record_id, properties_json) values (?, ?, ?, 'knows', 'semantic', 'a', 's', "
      "'asserted', 0.5, 't', 't', ?, '{}')";
  const char* const kNode =
      "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
      "synthetic, properties_json) values (?, 'value', 'x', 'a', 's', 'asserted', 1, 't', 't', 0, '{}')";
  const char* const kEntityOfB =
      "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
      "synthetic, properties_json) values (?, 'entity', 'x', 'b', 's', 'asserted', 1, 't', 't', 0, '{}')";
  const char* const kLink = "insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values (?, ?, 'r')";
  const char* const kEpisode =
      "insert into knowledge_episodes (id, source_record_id, ns, scope, status, recorded_at, metadata_json) values (?, "
      "?, 'a', 's', 'active', 't', '{}')";
  struct Write {
    const char* sql;
    vesk::sqlite::Params params;
    bool settle = false;  // the noted nodes settled after the write
  };
  const std::vector<Write> writes = {
      {"delete from knowledge_episodes where id = 'episode:6'", {}},
      {"update knowledge_episodes set id = 'episode:renamed' where id = 'episode:5'", {}},
      {kNode, {"value:orphan"}},
      {kLink, {"value:orphan", "episode:never"}},
      {kNode, {"value:late"}},
      {kLink, {"value:late", "episode:late"}},
      {kEpisode, {"episode:late", "raw:late"}},
      {kPeopleEdge, {"kge:p1", "ent:a1", "ent:a2", "plain:1"}},
      {kPeopleEdge, {"kge:p2", "agent:other", "ent:a3", "plain:2"}},
      {kPeopleEdge, {"kge:p3", "ent:a4", "ent:a0", "clm:10"}},  // a record out of the current view
      {kPeopleEdge, {"kge:p4", "ent:a5", "ent:a1", "clm:12"}},  // a listed record
      // Edges between two nodes stored elsewhere: the listing's only where
      // it lists their record.
      {kEntityOfB, {"ent:b1"}},
      {kEntityOfB, {"ent:b2"}},
      {kPeopleEdge, {"kge:x1", "ent:b1", "ent:b2", "plain:x1"}},        // a record that is no node
      {kPeopleEdge, {"kge:x2", "ent:b1", "concept:shared", "clm:10"}},  // a record out of the current view
      {kPeopleEdge, {"kge:x3", "ent:b2", "ent:b1", "ent:b1"}},          // a record stored elsewhere
      {kPeopleEdge, {"kge:x4", "ent:b2", "concept:shared", "clm:12"}},  // a listed record
      {kEntityOfB, {"ent:b3"}},
      {"update knowledge_nodes set status = 'superseded' where id = 'ent:b3'", {}},
      {kPeopleEdge, {"kge:x6", "ent:b3", "ent:b1", "plain:x6"}},  // an end out of the current view
      // Both ends of scope "t": elsewhere for the listing of scope "s".
      {kPeopleEdge, {"kge:x5", "value:20", "raw:27", "plain:x5"}},
      // Edges with an end not stored: no page can draw them.
      {kPeopleEdge, {"kge:m1", "gone:1", "clm:12", "plain:m1"}},
      {kPeopleEdge, {"kge:m2", "clm:13", "gone:2", "clm:13"}},  // a listed record
      {kPeopleEdge, {"kge:m3", "gone:3", "gone:4", "clm:14"}},
      {"insert into knowledge_edge_episodes (edge_id, episode_id) values ('kge:m3', 'episode:12')", {}},  // inactive
      {kPeopleEdge, {"kge:m5", "ent:b3", "gone:5", "plain:m5"}},  // its other end out of the current view
      {kPeopleEdge, {"kge:m1", "gone:1", "gone:1", "plain:m1"}},  // an edge's write failed, nothing kept
      {kPeopleEdge, {"kge:m4", "clm:16", "late:node", "plain:m4"}},
      {kNode, {"late:node"}},  // stored after its edge
      {kPeopleEdge, {"kge:m6", "clm:18", "gone:6", "clm:18"}},
      // Nodes given another id or deleted under their edges (nodes that no
      // episode links: a link to a node not stored is another matter).
      {"update knowledge_nodes set id = 'gone:6' where id = 'ent:a4'", {}},
      {"update or replace knowledge_nodes set id = 'ent:a2' where id = 'ent:a3'", {}},
      {"delete from knowledge_nodes where id in ('span:17', 'ent:a5')", {}},
      // An edge given an end not stored by a replace of its row, and one
      // given its end back by a replace of another.
      {"insert or replace into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
       "confidence, created_at, updated_at, source_record_id, properties_json) values ('kge:5', 'clm:1', 'gone:7', "
       "'rel', 'semantic', 'a', 's', 'asserted', 0.5, 't', 't', 'clm:1', '{}')",
       {}},
      {"insert or replace into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
       "confidence, created_at, updated_at, source_record_id, properties_json) values ('kge:m2', 'clm:13', "
       "'value:13', 'rel', 'semantic', 'a', 's', 'asserted', 0.5, 't', 't', 'clm:13', '{}')",
       {}},
      {"insert or replace into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, "
       "updated_at, synthetic, properties_json) values ('gone:7', 'value', 'x', 'b', 's', 'asserted', 1, 't', 't', "
       "0, '{}')",
       {}},
      {"update knowledge_edges set dst_id = 'gone:8' where id = 'kge:6'", {}},
      // Links of episodes to nodes not stored: nodes deleted under the
      // links of an active episode, of several at once (one of a
      // superseded episode), given another id, overwritten by a replace
      // that gives another node their id; a link to a node never stored
      // and one moved to such a node.
      {"delete from knowledge_nodes where id = 'value:1'", {}},
      {"delete from knowledge_nodes where id in ('raw:2', 'value:3', 'value:12', 'raw:9')", {}, true},
      {"update knowledge_nodes set id = 'value:7b' where id = 'value:7'", {}},
      {"update or replace knowledge_nodes set id = 'clm:8' where id = 'value:8'", {}, true},
      {kLink, {"never:node", "episode:10"}},
      {kLink, {"never:other", "episode:10"}},
      {"update knowledge_node_episodes set node_id = 'moved:node' where node_id = 'raw:11'", {}},
      // An episode that links a node not stored made inactive, and one
      // moved to another namespace.
      {"update knowledge_episodes set status = 'superseded' where id = 'episode:11'", {}},
      {"update knowledge_episodes set ns = 'b' where id = 'episode:3'", {}},
      {"update knowledge_nodes set id = 'value:15b' where id = 'value:15'", {}, true},
      // Stored again (after its note was settled, and before) or later:
      // its links are drawn again.
      {kNode, {"value:1"}},
      {kNode, {"value:7"}},
      {kNode, {"never:node"}},
      {"update knowledge_nodes set id = 'value:15' where id = 'value:15b'", {}},
      // A missing node's links deleted, and a link of it written again.
      {"delete from knowledge_node_episodes where node_id = 'value:3'", {}, true},
      {kLink, {"value:3", "episode:13"}},
      {"delete from knowledge_nodes where id = 'value:16'", {}, true},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.sql);
    try {
      db.execute(w.sql, w.params);
    } catch (const vesk::py::SqliteIntegrityError&) {
      ASSERT_EQ(w.params.size(), 4u);  // the edge written twice
      ASSERT_EQ(w.params[0].as_text(), "kge:m1");
    }
    ASSERT_EQ(kept_counts(db, false), kept_counts(db, true));
    if (w.settle) {
      kg::settle_crossings(db, false);
      ASSERT_EQ(db.execute("select count(*) from knowledge_crossing_dirty").rows.at(0)[0].as_int(), 0);
      ASSERT_EQ(kept_counts(db, false, true), kept_counts(db, true));
    }
  }
  db.commit();
  {
    // The crossings the pages read say which edges have an end not stored
    // (and which were given it back).
    const std::multiset<std::string> kept = kept_counts(db, false);
    for (const auto& c : {std::pair<std::string, int>{"kge:m1", 1}, {"kge:m3", 1}, {"kge:m5", 1}, {"kge:6", 1},
                          {"kge:p4", 1}, {"kge:p3", 1}, {"kge:m4", 0}, {"kge:m6", 0}, {"kge:5", 0}, {"kge:m2", 0}}) {
      const std::string& edge = c.first;
      EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                              [&](const std::string& row) {
                                return row.starts_with("crossing|" + edge + "|") && row.ends_with("|3");
                              }),
                c.second)
          << edge;
    }
  }
  const Graph now = stored_graph(db);
  // The statistics' nodes of the current view: those of every namespace.
  std::int64_t visible = 0;
  for (const std::string ns : {"a", "b"}) {
    for (const std::string& id : now.expected(ns).entries) visible += id.starts_with("episode:") ? 0 : 1;
  }
  EXPECT_EQ(kg::graph_stats(db)["node_count"].get<std::int64_t>(), visible);
  for (const auto& [ns, scope] : {std::pair<std::string, std::string>{"a", ""}, {"a", "s"}, {"b", ""}}) {
    for (const std::int64_t limit : {3, 7, 1000}) {
      SCOPED_TRACE(ns + "/" + scope + " by " + std::to_string(limit));
      expect_pages_as_computed(db, now.expected(ns, scope), ns, scope, limit);
    }
  }
}

TEST(NamespacePage, PagesHoldWhatPlainSqlLeavesAsAPlainComputationFindsIt) {
  for (const bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "recursive triggers" : "no recursive triggers");
    expect_plain_sql_pages(recursive);
  }
}

// A store file at `path` holding the generated graph of `memories`.
Connection file_graph_db(const std::string& path, int memories) {
  std::remove(path.c_str());
  Graph graph;
  graph.generate(memories);
  Connection db(path);
  db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
  kg::init_knowledge_graph(db);
  graph.write(db);
  return db;
}

// Drops the kept counts' and crossings' tables and triggers, as a store made
// before they were kept lacks them; returns how many went.
std::size_t drop_kept_counts(Connection& db) {
  std::vector<std::string> drop;
  db.each("select type, name from sqlite_master where (name like 'knowledge%count%' or name like "
          "'knowledge%crossing%') and type in ('table', 'trigger')",
          {}, [&](vesk::sqlite::Row& r) { drop.push_back("drop " + r[0].as_text() + " " + r[1].as_text()); });
  for (const std::string& sql : drop) db.execute(sql);
  return drop.size();
}

TEST(NamespacePage, KeptCountsFollowEveryWriteAsACountOfTheStoredRowsFindsThem) {
  Graph graph;
  graph.generate(60);
  Connection db = graph_db(graph);
  ASSERT_EQ(kept_counts(db, false), kept_counts(db, true));
  const char* const kEdge =
      "insert or replace into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
      "confidence, created_at, updated_at, expired_at, source_record_id, properties_json) values (?, ?, ?, 'rel', "
      "'semantic', ?, ?, ?, 0.5, 't', 't', ?, ?, '{}')";
  using vesk::sqlite::SqlValue;
  struct Write {
    const char* what;
    std::string sql;
    vesk::sqlite::Params params;
  };
  const std::vector<Write> writes = {
      {"an edge replaced in another namespace and status", kEdge,
       {"kge:3", "clm:0", "value:0", "b", "t", "superseded", SqlValue(), "clm:0"}},
      {"an edge replaced by an expired one", kEdge, {"kge:4", "clm:1", "value:1", "a", "s", "asserted", "t", "clm:1"}},
      {"an expired edge replaced by a current one", kEdge,
       {"kge:4", "clm:1", "value:1", "a", "s", "asserted", SqlValue(), "clm:1"}},
      {"a new edge by replace", kEdge, {"kge:new", "clm:2", "ent:a1", "a", "s", "asserted", SqlValue(), "clm:2"}},
      {"edges expired", "update knowledge_edges set expired_at = 'x' where id in ('kge:5', 'kge:6', 'kge:7')", {}},
      {"an edge brought back", "update knowledge_edges set expired_at = null where id = 'kge:6'", {}},
      {"an edge's expiry time changed", "update knowledge_edges set expired_at = 'y' where id = 'kge:5'", {}},
      {"edges moved", "update knowledge_edges set ns = 'b', scope = 't' where id in ('kge:8', 'kge:9')", {}},
      {"edges deleted", "delete from knowledge_edges where src_id = 'span:3'", {}},
      {"nodes given another status", "update knowledge_nodes set status = 'deprecated' where id like 'value:1%'", {}},
      {"a node's kind renamed", "update knowledge_nodes set kind = 'Claim' where id = 'clm:4'", {}},
      {"a node made an agent", "update knowledge_nodes set kind = 'AGENT' where id = 'clm:12'", {}},
      {"an agent made a node", "update knowledge_nodes set kind = 'tool' where id = 'agent:helper'", {}},
      {"a node moved to another scope", "update knowledge_nodes set scope = 't' where id = 'value:14'", {}},
      {"an edge to a node stored later", kEdge, {"kge:late", "clm:16", "later", "a", "s", "asserted", SqlValue(), "clm:16"}},
      {"the node stored later, under another namespace",
       "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
       "synthetic, properties_json) values ('later', 'entity', 'x', 'b', 's', 'asserted', 1, 't', 't', 0, '{}')",
       {}},
      {"an edge's end changed", "update knowledge_edges set dst_id = 'agent:bot' where id = 'kge:11'", {}},
      {"a node upserted into another namespace",
       "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
       "synthetic, properties_json) values ('clm:5', 'claim', 'x', 'b', 's', 'asserted', 1, 't', 't', 0, '{}') on "
       "conflict(id) do update set ns = excluded.ns",
       {}},
      {"an upsert that changes nothing counted",
       "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
       "synthetic, properties_json) values ('clm:5', 'claim', 'y', 'b', 's', 'asserted', 1, 't', 't', 0, '{}') on "
       "conflict(id) do update set label = excluded.label",
       {}},
      {"a link a second record also writes",
       "insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('clm:7', 'episode:7', "
       "'other')",
       {}},
      {"the same link again, ignored",
       "insert or ignore into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('clm:7', "
       "'episode:7', 'other')",
       {}},
      {"one of the two rows of a link deleted",
       "delete from knowledge_node_episodes where node_id = 'clm:7' and episode_id = 'episode:7' and "
       "source_record_id = 'clm:7'",
       {}},
      {"the other row deleted",
       "delete from knowledge_node_episodes where node_id = 'clm:7' and episode_id = 'episode:7'", {}},
      {"a link moved to another node and episode",
       "update knowledge_node_episodes set node_id = 'ent:a2', episode_id = 'episode:9' where node_id = 'clm:8' and "
       "episode_id = 'episode:8'",
       {}},
      {"a link moved onto a link already held",
       "update knowledge_node_episodes set node_id = 'clm:10', source_record_id = 'r3' where node_id = 'value:10' and episode_id = "
       "'episode:10'",
       {}},
      {"links of an episode not stored yet",
       "insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('clm:11', 'episode:late', "
       "'r'), ('value:11', 'episode:late', 'r'), ('value:11', 'episode:late', 'r2')",
       {}},
      {"the episode stored after its links",
       "insert into knowledge_episodes (id, source_record_id, ns, scope, status, recorded_at, metadata_json) values "
       "('episode:late', 'raw:late', 'a', 's', 'active', 't', '{}')",
       {}},
      {"episodes superseded", "update knowledge_episodes set status = 'superseded' where id in ('episode:1', 'episode:2')",
       {}},
      {"an episode made active again", "update knowledge_episodes set status = 'active' where id = 'episode:2'", {}},
      {"an episode upserted into another namespace",
       "insert into knowledge_episodes (id, source_record_id, ns, scope, status, recorded_at, metadata_json) values "
       "('episode:3', 'rawepisode:3', 'b', 't', 'active', 't', '{}') on conflict(id) do update set ns = excluded.ns, "
       "scope = excluded.scope",
       {}},
      {"a failed insert leaves no count",
       "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
       "created_at, updated_at, source_record_id, properties_json) values ('kge:10', 'a', 'b', 'p', 'k', 'a', 's', "
       "'asserted', 1, 't', 't', 'r', '{}')",
       {}},
      {"the links of several episodes deleted", "delete from knowledge_node_episodes where episode_id like 'episode:4%'",
       {}},
  };
  // Then writes that leave edges and links whose end is no longer stored:
  // their kept counts stay exact (an edge's crossing says its end is not
  // stored, a link's node is noted missing), and so do the pages' totals.
  const std::vector<Write> dangling = {
      {"nodes deleted", "delete from knowledge_nodes where id like 'raw:2%' or id like 'span:2%'", {}},
      {"a node renamed", "update knowledge_nodes set id = 'clm:15b' where id = 'clm:15'", {}},
      {"an episode renamed", "update knowledge_episodes set id = 'episode:renamed' where id = 'episode:5'", {}},
      {"an episode deleted", "delete from knowledge_episodes where id = 'episode:6'", {}},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    try {
      db.execute(w.sql, w.params);
    } catch (const vesk::py::SqliteIntegrityError&) {
      ASSERT_EQ(std::string(w.what), "a failed insert leaves no count");
    }
    ASSERT_EQ(kept_counts(db, false), kept_counts(db, true));
  }
  db.commit();
  // The pages' totals, from the kept counts, are those of the plain
  // computation over what is now stored.
  const auto expect_totals = [&] {
    const Graph now = stored_graph(db);
    for (const auto& [ns, scope] : {std::pair<std::string, std::string>{"a", ""}, {"a", "t"}, {"b", ""}, {"b", "s"}}) {
      SCOPED_TRACE(ns + "/" + scope);
      const Graph::Expected want = now.expected(ns, scope);
      const Value page = page_of(db, ns, 0, 5, scope);
      EXPECT_EQ(page["total"]["nodes"].get<std::int64_t>(), static_cast<std::int64_t>(want.entries.size()));
      EXPECT_EQ(page["total"]["edges"].get<std::int64_t>(),
                static_cast<std::int64_t>(want.edges.size() + want.agent_links.size()));
    }
  };
  expect_totals();
  for (const Write& w : dangling) {
    SCOPED_TRACE(w.what);
    db.execute(w.sql, w.params);
    ASSERT_EQ(kept_counts(db, false), kept_counts(db, true));
  }
  db.commit();
  expect_totals();
  // A store made before the counts were kept gets them on opening, counted
  // from what it holds.
  ASSERT_EQ(drop_kept_counts(db), 42u);
  db.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
             "synthetic, properties_json) values ('late', 'claim', 'x', 'a', 's', 'asserted', 1, 't', 't', 0, '{}')");
  db.commit();
  kg::init_knowledge_graph(db);
  EXPECT_EQ(kept_counts(db, false), kept_counts(db, true));
  db.execute("delete from knowledge_nodes where id = 'late'");
  EXPECT_EQ(kept_counts(db, false), kept_counts(db, true));
  for (const char* table : {"knowledge_edges", "knowledge_node_episodes", "knowledge_episodes", "knowledge_nodes"}) {
    db.execute(std::string("delete from ") + table);
    EXPECT_EQ(kept_counts(db, false), kept_counts(db, true)) << table;
  }
  EXPECT_EQ(kept_counts(db, false).size(), 0u);
}

// A store whose crossings an earlier build kept by triggers of their own
// (now statements of the count triggers): at opening those go, so that no
// crossing is written twice or taken away by a trigger of another text, and
// the counts and crossings, counted again, follow every write after.
TEST(NamespacePage, TheCrossingsTriggersOfAnEarlierBuildGoAtOpening) {
  Graph graph;
  graph.generate(30);
  Connection db = graph_db(graph);
  const char* const kEarlier[][2] = {
      {"knowledge_edges_crossing_insert",
       "create trigger knowledge_edges_crossing_insert after insert on knowledge_edges begin insert into "
       "knowledge_edge_crossings (edge_id, src_id, dst_id, ns) values (new.id, new.src_id, new.dst_id, new.ns) on "
       "conflict do nothing; end"},
      {"knowledge_edges_crossing_delete",
       "create trigger knowledge_edges_crossing_delete after delete on knowledge_edges begin delete from "
       "knowledge_edge_crossings where edge_id = old.id; end"},
      {"knowledge_nodes_crossing_delete",
       "create trigger knowledge_nodes_crossing_delete after delete on knowledge_nodes begin delete from "
       "knowledge_edge_crossings where src_id = old.id or dst_id = old.id; end"},
      {"knowledge_nodes_crossing_rekey",
       "create trigger knowledge_nodes_crossing_rekey after update of id on knowledge_nodes when old.id is not new.id "
       "begin delete from knowledge_edge_crossings where src_id = old.id or dst_id = old.id; end"},
  };
  for (const auto& trigger : kEarlier) db.execute(trigger[1]);
  db.commit();
  kg::init_knowledge_graph(db);
  for (const auto& trigger : kEarlier) {
    EXPECT_TRUE(db.execute("select 1 from sqlite_master where type = 'trigger' and name = ?", {trigger[0]})
                    .rows.empty())
        << trigger[0];
  }
  EXPECT_EQ(kept_counts(db, false), kept_counts(db, true));
  // (Every edge between the two, which cross as people.)
  db.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
             "synthetic, properties_json) values ('p1', 'entity', 'x', 'a', 's', 'asserted', 1, 't', 't', 0, '{}'), "
             "('p2', 'agent', 'y', 'b', 's', 'asserted', 1, 't', 't', 0, '{}')");
  db.execute("insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
             "created_at, updated_at, source_record_id, properties_json) values ('x1', 'p1', 'p2', 'rel', 'semantic', "
             "'a', 's', 'asserted', 1, 't', 't', 'r', '{}')");
  EXPECT_EQ(kept_counts(db, false, true), kept_counts(db, true));
  db.execute("update knowledge_nodes set id = 'p3' where id = 'p2'");
  EXPECT_EQ(kept_counts(db, false), kept_counts(db, true));
  // (A deleted node is noted: its edges' crossings, each with an end not
  // stored now, are found again when read, and kept once it is settled.)
  db.execute("delete from knowledge_nodes where id = 'p1'");
  EXPECT_EQ(kept_counts(db, false), kept_counts(db, true));
  kg::settle_crossings(db, false);
  EXPECT_EQ(kept_counts(db, false, true), kept_counts(db, true));
  db.execute("delete from knowledge_edges where id = 'x1'");
  EXPECT_EQ(kept_counts(db, false, true), kept_counts(db, true));
}

// Every form of write that SQLite allows, made by another program through a
// plain connection (no function of this system, recursive triggers off as
// it leaves them, or on): the kept counts and crossings stay a count of the
// stored rows, and a walk of the pages finds as many entries as they
// promise, none of them empty.
// The nodes and edges noted for their crossings to be found again.
std::int64_t noted(Connection& db) {
  return db.execute("select (select count(*) from knowledge_crossing_dirty) + (select count(*) from "
                    "knowledge_crossing_dirty_edges)")
      .rows[0][0]
      .as_int();
}

TEST(NamespacePage, KeptCountsHoldForEveryFormOfPlainWrite) {
  const char* const kNode =
      "insert %s into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
      "synthetic, properties_json) values ('%s', '%s', 'x', '%s', 's', '%s', 1, 't', 't', 0, '{}') %s";
  const char* const kEdge =
      "insert %s into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
      "created_at, updated_at, expired_at, source_record_id, properties_json) values ('%s', '%s', '%s', 'rel', "
      "'semantic', '%s', 's', '%s', 0.5, 't', 't', %s, 'r', '{}') %s";
  const char* const kEpisode =
      "insert %s into knowledge_episodes (id, source_record_id, ns, scope, status, recorded_at, metadata_json) "
      "values ('%s', '%s', '%s', 's', '%s', 't', '{}') %s";
  const auto sql = [](const char* form, auto... args) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, form, args...);
    return std::string(buffer);
  };
  struct Write {
    const char* what;
    std::string sql;
  };
  const std::vector<Write> writes = {
      // Predicates, sources and terms for the whole graph's statistics:
      // skewed, then written every way.
      {"edges given predicates",
       "update knowledge_edges set predicate = case rowid % 7 when 0 then 'about' when 1 then 'holds' else 'rel' end"},
      {"episodes given sources, some null or empty",
       "update knowledge_episodes set source_ref = case rowid % 5 when 0 then null when 1 then '' else 'file://' || "
       "(rowid % 4) end"},
      {"terms of two tokens, some under two records",
       "insert into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, "
       "source_record_id) select n.id, 'L', 'l ' || (n.rowid % 3), t.token, case n.rowid % 4 when 0 then 'alias' "
       "else 'canonical' end, n.ns, n.scope, 'r' || (n.rowid % 2) from knowledge_nodes n, (select 'a' as token "
       "union all select 'b') t"},
      {"the terms of some nodes written again under another record",
       "insert into knowledge_node_terms select node_id, term, normalized_term, token, term_kind, ns, scope, 'r9' from "
       "knowledge_node_terms where node_id like 'clm:1%' and token = 'a'"},
      {"a term row replaced", "insert or replace into knowledge_node_terms select * from knowledge_node_terms where "
                              "node_id like 'clm:2%'"},
      {"a term row inserted or ignored", "insert or ignore into knowledge_node_terms select * from knowledge_node_terms "
                                         "where node_id like 'raw:2%'"},
      {"a term row upserted, nothing done",
       "insert into knowledge_node_terms select * from knowledge_node_terms where node_id like 'raw:3%' on conflict "
       "do nothing"},
      {"one token row of a term deleted", "delete from knowledge_node_terms where node_id like 'span:%' and token = 'b'"},
      {"a term of one token replaced", "insert or replace into knowledge_node_terms select * from knowledge_node_terms "
                                       "where node_id like 'span:1%'"},
      {"a token moved onto a stored row of its term, which it overwrites",
       "update or replace knowledge_node_terms set token = 'a' where node_id like 'clm:3%' and token = 'b'"},
      {"term rows given the record of another, which they overwrite",
       "update or replace knowledge_node_terms set source_record_id = 'r0' where source_record_id = 'r1' and node_id "
       "like 'value:1%'"},
      {"a token row of a term given another kind", "update knowledge_node_terms set term_kind = 'alias' where node_id "
                                                   "like 'raw:1%' and token = 'a'"},
      {"every term of a kind deleted", "delete from knowledge_node_terms where node_id like 'value:%'"},
      {"an edge given another predicate, another expired", "update knowledge_edges set predicate = 'moved' where id = "
       "'kge:12'; update knowledge_edges set expired_at = 't', predicate = 'about' where id = 'kge:13'"},
      {"an episode given another source", "update knowledge_episodes set source_ref = 'file://9' where id = "
                                          "'episode:16'"},
      {"the episodes of a source made inactive", "update knowledge_episodes set status = 'superseded' where "
                                                 "source_ref = 'file://2'"},
      {"an episode with a source that overwrites two",
       "insert or replace into knowledge_episodes (id, source_record_id, source_ref, ns, scope, status, recorded_at, "
       "metadata_json) values ('episode:17', 'rawepisode:18', 'file://1', 'a', 's', 'active', 't', '{}')"},
      // Nodes.
      {"a node replaced into another bucket", sql(kNode, "or replace", "clm:1", "claim", "b", "deprecated", "")},
      {"a node replaced in its bucket", sql(kNode, "or replace", "clm:2", "claim", "a", "asserted", "")},
      {"a stored node inserted or ignored", sql(kNode, "or ignore", "clm:3", "value", "b", "asserted", "")},
      {"a stored node upserted, nothing done",
       sql(kNode, "", "clm:3", "value", "b", "asserted", "on conflict do nothing")},
      {"a stored node upserted into another status",
       sql(kNode, "", "clm:4", "claim", "a", "asserted", "on conflict(id) do update set status = 'superseded'")},
      {"a new node upserted", sql(kNode, "", "new:1", "claim", "a", "asserted", "on conflict do nothing")},
      {"a node given the id of another, which it overwrites",
       "update or replace knowledge_nodes set id = 'clm:5' where id = 'value:6'"},
      {"a node given the id of another, ignored", "update or ignore knowledge_nodes set id = 'clm:7' where id = 'value:8'"},
      {"a node given the id of another, refused", "update knowledge_nodes set id = 'clm:9' where id = 'value:9'"},
      {"two nodes, the second refused after the first (or fail)",
       "insert or fail into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
       "synthetic, properties_json) values ('new:2', 'claim', 'x', 'a', 's', 'asserted', 1, 't', 't', 0, '{}'), "
       "('clm:10', 'claim', 'x', 'b', 's', 'asserted', 1, 't', 't', 0, '{}')"},
      {"a stored node inserted, refused", sql(kNode, "", "clm:11", "claim", "b", "asserted", "")},
      {"the values moved to another namespace by replace",
       "insert or replace into knowledge_nodes select id, kind, label, 'b', scope, status, confidence, valid_from, "
       "valid_to, created_at, updated_at, agent_id, source_record_id, synthetic, properties_json from knowledge_nodes "
       "where kind = 'value' and id like 'value:1%'"},
      {"a move rolled back to a savepoint",
       "savepoint s; update knowledge_nodes set ns = 'b' where ns = 'a'; insert or replace into knowledge_nodes "
       "select * from knowledge_nodes where id like 'raw:%'; rollback to s; release s"},
      {"a savepoint kept, a nested one rolled back",
       "savepoint s; update knowledge_nodes set status = 'deprecated' where id like 'span:2%'; savepoint t; delete "
       "from knowledge_nodes where id like 'raw:3%'; rollback to t; release s"},
      // Moves: a node whose edges reach both namespaces, moved and moved
      // back; nodes at both ends of edges moved together; an agent moved to
      // another scope; moves refused by a failed statement or rolled back
      // to a savepoint inside a kept one.
      {"a node with edges in both namespaces moved", "update knowledge_nodes set ns = 'a' where id = 'concept:shared'"},
      {"the node moved back", "update knowledge_nodes set ns = 'b' where id = 'concept:shared'"},
      {"both ends of edges moved",
       "update knowledge_nodes set ns = 'b' where id in ('clm:20', 'value:20', 'raw:20', 'clm:24', 'clm:23')"},
      {"an agent moved to another scope, and back by replace",
       "update knowledge_nodes set scope = 't' where id = 'agent:bot'; insert or replace into knowledge_nodes select "
       "id, kind, label, ns, 's', status, confidence, valid_from, valid_to, created_at, updated_at, agent_id, "
       "source_record_id, synthetic, properties_json from knowledge_nodes where id = 'agent:bot'"},
      {"a move refused by a failed statement",
       "update knowledge_nodes set ns = case when id = 'clm:26' then null else 'a' end where id in ('clm:25', "
       "'clm:26', 'concept:shared')"},
      {"a move kept, a second one rolled back to a savepoint",
       "savepoint s; update knowledge_nodes set ns = 'b' where id = 'agent:other'; savepoint t; update "
       "knowledge_nodes set ns = 'a' where id in ('agent:other', 'concept:shared'); update knowledge_nodes set scope "
       "= 't' where id like 'ent:a%'; rollback to t; release s"},
      {"a moved node deleted, its edges kept", "delete from knowledge_nodes where id = 'clm:20'"},
      {"edges moved to the namespace of their ends, and away",
       "update knowledge_edges set ns = 'b' where src_id = 'clm:24'; update knowledge_edges set ns = 'b', scope = 't' "
       "where src_id = 'clm:21'"},
      {"edges given other ends", "update knowledge_edges set dst_id = 'agent:other' where src_id = 'clm:22'"},
      {"an edge moved, then replaced",
       "update knowledge_edges set ns = 'b' where src_id = 'clm:25'; insert or replace into knowledge_edges select * "
       "from knowledge_edges where src_id = 'clm:25'"},
      {"an edge moved, then given the id of another", "update knowledge_edges set ns = 'b' where src_id = 'clm:26'; "
       "update or replace knowledge_edges set id = 'kge:30' where id in (select id from knowledge_edges where src_id "
       "= 'clm:26' limit 1)"},
      {"a transaction rolled back by a conflict (or rollback)",
       "begin; delete from knowledge_nodes where id like 'span:4%'; insert or rollback into knowledge_nodes select * "
       "from knowledge_nodes where id = 'clm:12'"},
      // Edges.
      {"an edge replaced into another bucket", sql(kEdge, "or replace", "kge:3", "clm:0", "value:0", "b", "superseded", "null", "")},
      {"a current edge replaced by an expired one", sql(kEdge, "or replace", "kge:4", "clm:1", "value:1", "a", "asserted", "'t'", "")},
      {"a stored edge inserted or ignored", sql(kEdge, "or ignore", "kge:5", "clm:1", "value:1", "b", "asserted", "null", "")},
      {"a stored edge upserted into another status",
       sql(kEdge, "", "kge:6", "clm:1", "value:1", "b", "asserted", "null",
           "on conflict(id) do update set status = 'deprecated'")},
      {"a stored edge upserted, nothing done", sql(kEdge, "", "kge:7", "clm:1", "value:1", "b", "asserted", "null", "on conflict do nothing")},
      {"an edge given the id of another, which it overwrites",
       "update or replace knowledge_edges set id = 'kge:8' where id = 'kge:9'"},
      {"an edge replaced to cross", sql(kEdge, "or replace", "kge:10", "clm:2", "value:2", "b", "asserted", "null", "")},
      {"the namespace's edges replaced into another",
       "insert or replace into knowledge_edges select id, src_id, dst_id, predicate, edge_kind, 'b', scope, status, "
       "confidence, valid_from, valid_to, created_at, updated_at, expired_at, agent_id, source_record_id, "
       "properties_json from knowledge_edges where id like 'kge:2%'"},
      // Episodes.
      {"an episode replaced into another bucket", sql(kEpisode, "or replace", "episode:1", "rawepisode:1", "b", "active", "")},
      {"a new episode that overwrites another by its record",
       sql(kEpisode, "or replace", "episode:new", "rawepisode:2", "a", "active", "")},
      {"an episode that overwrites two", sql(kEpisode, "or replace", "episode:3", "rawepisode:4", "a", "superseded", "")},
      {"a stored episode inserted or ignored", sql(kEpisode, "or ignore", "episode:5", "x", "b", "active", "")},
      {"an episode whose record another holds, ignored", sql(kEpisode, "or ignore", "episode:x", "rawepisode:5", "b", "active", "")},
      {"a stored episode upserted into another status",
       sql(kEpisode, "", "episode:6", "x", "a", "active", "on conflict(id) do update set status = 'superseded'")},
      {"an episode given the record of another, which it overwrites",
       "update or replace knowledge_episodes set source_record_id = 'rawepisode:7' where id = 'episode:8'"},
      {"an episode given the id of another, which it overwrites",
       "update or replace knowledge_episodes set id = 'episode:9' where id = 'episode:10'"},
      // Links.
      {"a link replaced", "insert or replace into knowledge_node_episodes values ('clm:11', 'episode:11', 'clm:11')"},
      {"a link inserted or ignored", "insert or ignore into knowledge_node_episodes values ('clm:12', 'episode:12', 'clm:12')"},
      {"a link moved onto a stored one, which it overwrites",
       "update or replace knowledge_node_episodes set node_id = 'clm:13', source_record_id = 'clm:13' where node_id = "
       "'value:13' and episode_id = 'episode:13'"},
      {"a link's record changed onto a stored row of its pair",
       "update or replace knowledge_node_episodes set source_record_id = 'clm:14' where node_id = 'agent:bot' and "
       "episode_id = 'episode:14' and source_record_id = 'raw:14'"},
      {"the links of some episodes replaced",
       "insert or replace into knowledge_node_episodes select * from knowledge_node_episodes where episode_id like "
       "'episode:2%'"},
      {"a link upserted", "insert into knowledge_node_episodes values ('clm:15', 'episode:15', 'clm:15') on conflict do "
                          "update set source_record_id = 'other'"},
      // (The links of the episodes overwritten above, whose totals the
      // pages do not promise to match, go.)
      {"the links whose episode is not stored deleted",
       "delete from knowledge_node_episodes where episode_id not in (select id from knowledge_episodes)"},
  };
  for (const bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "recursive triggers on" : "recursive triggers off");
    const std::string path = testing::TempDir() + "kept-counts-" + std::to_string(recursive) + ".db";
    Connection db = file_graph_db(path, 40);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    if (recursive) ASSERT_EQ(sqlite3_exec(other, "pragma recursive_triggers = on", nullptr, nullptr, nullptr), SQLITE_OK);
    bool terms_done = false;
    // (The noted nodes settled after every other write: the crossings
    // stored are then those a count finds, and none is left noted.)
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const Write& w = writes[i];
      SCOPED_TRACE(w.what);
      const int rc = sqlite3_exec(other, w.sql.c_str(), nullptr, nullptr, nullptr);
      // (The writes before the nodes' all succeed; some later ones are meant to be refused.)
      if (std::string_view(w.what) == "a node replaced into another bucket") terms_done = true;
      if (!terms_done) ASSERT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(other);
      if (!sqlite3_get_autocommit(other)) sqlite3_exec(other, "commit", nullptr, nullptr, nullptr);
      ASSERT_EQ(kept_counts(db, false), kept_counts(db, true));
      if (i % 2 == 1) {
        kg::settle_crossings(db, true);
        ASSERT_EQ(kept_counts(db, false, true), kept_counts(db, true));
        ASSERT_EQ(noted(db), 0);
      }
    }
    // A last move left noted: every page (its edges, those of its agents
    // and people read from the crossings) is the same before the nodes are
    // settled and after, in one step of the projection's.
    sqlite3_exec(other, "update knowledge_nodes set ns = 'a' where id in ('agent:bot', 'ent:a1')", nullptr, nullptr,
                 nullptr);
    ASSERT_GT(noted(db), 0);
    ASSERT_NE(kept_counts(db, false, true), kept_counts(db, true));
    const auto pages = [&] {
      std::vector<std::string> out;
      for (const std::string ns : {"a", "b"}) {
        for (std::int64_t offset = 0; offset < 300; offset += 7)
          out.push_back(vesk::py::json_dumps(page_of(db, ns, offset, 7), {}));
      }
      return out;
    };
    const std::vector<std::string> while_noted = pages();
    db.begin_immediate();
    kg::settle_crossings(db, false);
    db.commit();
    ASSERT_EQ(noted(db), 0);
    EXPECT_EQ(kept_counts(db, false, true), kept_counts(db, true));
    EXPECT_EQ(pages(), while_noted);
    sqlite3_close(other);
    // The pages walked: as many entries as the plain computation over what
    // is stored finds and the totals promise, none of the pages empty.
    const Graph now = stored_graph(db);
    for (const std::string ns : {"a", "b"}) {
      SCOPED_TRACE(ns);
      const std::int64_t total = page_of(db, ns, 0, 1)["total"]["nodes"].get<std::int64_t>();
      EXPECT_EQ(total, static_cast<std::int64_t>(now.expected(ns).entries.size()));
      std::set<std::string> entries;
      for (std::int64_t offset = 0, pages = 0; offset < total; ++pages) {
        ASSERT_LT(pages, 100);
        const Value page = page_of(db, ns, offset, 7);
        const std::int64_t next = page["next_offset"].is_null() ? total : page["next_offset"].get<std::int64_t>();
        ASSERT_GT(next, offset);
        ASSERT_LE(static_cast<std::size_t>(next - offset), page["nodes"].size()) << "an empty or short page at " << offset;
        for (std::int64_t i = 0; i < next - offset; ++i) entries.insert(page["nodes"][i]["id"].get<std::string>());
        offset = next;
      }
      EXPECT_EQ(static_cast<std::int64_t>(entries.size()), total);
    }
    db.close();
    std::remove(path.c_str());
  }
}

// A noted node with more edges than a step is settled over several steps,
// how far it got kept between them; moved again part way, it is settled
// from the start. After every step the crossings read are those a count
// finds; once none is noted, the stored ones are.
TEST(NamespacePage, ANodeWithManyEdgesIsSettledOverSteps) {
  const std::string path = testing::TempDir() + "settle-steps.db";
  Connection db = file_graph_db(path, 40);
  db.commit();
  const std::int64_t edges =
      db.execute("select count(*) from knowledge_edges where src_id = 'agent:bot' or dst_id = 'agent:bot'")
          .rows[0][0]
          .as_int();
  ASSERT_GT(edges, 40);
  const auto step = [&](std::int64_t size) {
    db.begin_immediate();
    kg::settle_crossings(db, false, size);
    db.commit();
    ASSERT_EQ(kept_counts(db, false), kept_counts(db, true));
  };
  db.execute("update knowledge_nodes set ns = 'a' where id in ('agent:bot', 'concept:shared')");
  db.commit();
  ASSERT_EQ(kept_counts(db, false), kept_counts(db, true));
  std::int64_t steps = 0;
  for (; noted(db) > 0 && steps < 1000; ++steps) {
    step(7);
    if (steps == 3) {
      // Part way through the agent's edges (from it, then to it).
      ASSERT_EQ(db.execute("select count(*) from knowledge_crossing_dirty where node_id = 'agent:bot' and after > 0")
                    .rows[0][0]
                    .as_int(),
                1);
      db.execute("update knowledge_nodes set ns = 'b' where id = 'agent:bot'");
      db.commit();
      ASSERT_EQ(
          db.execute("select after from knowledge_crossing_dirty where node_id = 'agent:bot'").rows[0][0].as_int(), 0);
    }
  }
  EXPECT_GT(steps, edges / 7);
  EXPECT_EQ(noted(db), 0);
  EXPECT_EQ(kept_counts(db, false, true), kept_counts(db, true));
  db.close();
  std::remove(path.c_str());
}

// A node settled part way goes on where it stopped on a connection opened
// again; after a VACUUM (which may give the edges new rowids, and
// adds one to the schema cookie) it is settled from the start. Either way
// the crossings come out exact.
TEST(NamespacePage, ANodeSettledPartWayGoesOnAfterAnOpeningAndStartsAgainAfterAVacuum) {
  const std::string path = testing::TempDir() + "settle-resume.db";
  std::optional<Connection> db(file_graph_db(path, 40));
  db->commit();
  const auto step = [&] {
    db->begin_immediate();
    kg::settle_crossings(*db, false, 7);
    db->commit();
  };
  const auto position = [&] {
    const auto rows = db->execute("select side, after from knowledge_crossing_dirty where node_id = 'agent:bot'").rows;
    return rows.empty() ? std::pair<std::int64_t, std::int64_t>{2, 0}
                        : std::pair{rows[0][0].as_int(), rows[0][1].as_int()};
  };
  db->execute("update knowledge_nodes set ns = 'a' where id = 'agent:bot'");
  db->commit();
  for (int i = 0; i < 3; ++i) step();
  const auto before = position();
  ASSERT_EQ(before.first, 0);
  ASSERT_GT(before.second, 0);
  db.reset();
  db.emplace(path);
  step();
  const auto reopened = position();
  EXPECT_GT(reopened, before) << "the settling started again";
  ASSERT_LT(reopened.first, 2);
  db.reset();
  {
    Connection other(path);
    other.execute("vacuum");
  }
  db.emplace(path);
  step();
  EXPECT_LT(position(), reopened) << "the settling went on from rowids of before the VACUUM";
  for (int steps = 0; noted(*db) > 0 && steps < 1000; ++steps) step();
  EXPECT_EQ(noted(*db), 0);
  EXPECT_EQ(kept_counts(*db, false, true), kept_counts(*db, true));
  db.reset();
  std::remove(path.c_str());
}

// A write that leaves a stored node in its namespace, scope and kind (an
// upsert that changes other columns or none, an "insert or ignore") notes
// nothing, even when it names another namespace: the agent's node is
// written by every memory of the agent, from each namespace it writes to,
// and a note would have its every edge looked at again. A replace that
// moves the node is noted, and its crossings come out exact once settled.
TEST(NamespacePage, AWriteThatLeavesANodeWhereItWasNotesNothing) {
  const std::string path = testing::TempDir() + "no-note.db";
  Connection db = file_graph_db(path, 40);
  db.commit();
  const std::string agent_ns =
      db.execute("select ns from knowledge_nodes where id = 'agent:bot'").rows.at(0)[0].as_text();
  const std::string other_ns = agent_ns + ".other";
  const auto write = [&](const std::string& how, const std::string& ns, const std::string& tail) {
    return "insert " + how + " into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, "
           "updated_at, synthetic, properties_json) select id, kind, label, '" + ns + "', scope, status, confidence, "
           "created_at, 'later', 1, properties_json from knowledge_nodes where id = 'agent:bot' " + tail;
  };
  struct Case {
    const char* what;
    std::string sql;
    std::int64_t noted;
  };
  const std::vector<Case> cases = {
      {"an upsert from another namespace that keeps the stored row",
       write("", other_ns, "on conflict(id) do update set updated_at = excluded.updated_at"), 0},
      {"an upsert from another namespace that does nothing", write("", other_ns, "on conflict do nothing"), 0},
      {"an insert or ignore from another namespace", write("or ignore", other_ns, ""), 0},
      {"a replace in the node's own namespace", write("or replace", agent_ns, ""), 0},
      {"a replace into another namespace", write("or replace", other_ns, ""), 1},
  };
  for (const Case& c : cases) {
    db.execute(c.sql);
    db.commit();
    EXPECT_EQ(noted(db), c.noted) << c.what;
    EXPECT_EQ(kept_counts(db, false), kept_counts(db, true)) << c.what;
    kg::settle_crossings(db, true);
    EXPECT_EQ(noted(db), 0) << c.what;
    EXPECT_EQ(kept_counts(db, false, true), kept_counts(db, true)) << c.what;
  }
  db.close();
  std::remove(path.c_str());
}

// A store of the kept counts' earlier form, whose crossings do not say
// whether both ends are stored elsewhere: opened, its crossings are found
// again with it, and its pages count and send the same edges.
TEST(NamespacePage, CrossingsOfAnEarlierFormAreFoundAgainAtOpening) {
  Graph graph;
  graph.generate(40);
  Connection db = graph_db(graph);
  db.execute("drop index idx_knowledge_edge_crossings_far");
  db.execute("alter table knowledge_edge_crossings drop column far");
  db.execute("update knowledge_graph_meta set value = '6' where key = 'view_counts'");
  db.commit();
  kg::init_knowledge_graph(db);
  db.commit();
  EXPECT_EQ(db.execute("select value from knowledge_graph_meta where key = 'view_counts'").rows.at(0)[0].as_text(),
            "9");
  const std::multiset<std::string> kept = kept_counts(db, false, true);
  EXPECT_EQ(kept, kept_counts(db, true));
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const std::string& row) {
    return row.starts_with("crossing|") && row.ends_with("|2");
  }));
  expect_pages_as_computed(db, graph.expected("a"), "a", "", 7);
}

// A store of the form before edges with an end not stored were kept among
// the crossings (form 7), and one of the form before the nodes that links
// name and no node holds were kept (form 8, a node deleted under its links
// and settled): opened, its crossings and missing nodes are found again, so
// that its pages' totals leave those edges and links out.
TEST(NamespacePage, EdgesWithAnEndNotStoredOfAnEarlierFormAreFoundAgainAtOpening) {
  for (const char* form : {"7", "8"}) {
    SCOPED_TRACE(std::string("form ") + form);
    Graph graph;
    graph.generate(20);
    Connection db = graph_db(graph);
    db.execute("insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
               "created_at, updated_at, source_record_id, properties_json) values ('kge:gone', 'clm:3', 'gone', "
               "'rel', 'semantic', 'a', 's', 'asserted', 0.5, 't', 't', 'clm:3', '{}')");
    ASSERT_EQ(db.execute("delete from knowledge_edge_crossings where far = 3").rowcount, 1);
    db.execute("delete from knowledge_nodes where id = 'value:2'");
    kg::settle_crossings(db, false);
    db.execute("drop table knowledge_missing_nodes");
    db.execute("update knowledge_graph_meta set value = ? where key = 'view_counts'", {form});
    db.commit();
    kg::init_knowledge_graph(db);
    db.commit();
    EXPECT_EQ(kept_counts(db, false, true), kept_counts(db, true));
    const std::multiset<std::string> kept = kept_counts(db, false, true);
    EXPECT_TRUE(kept.contains("missing node|value:2||||0"));
    expect_pages_as_computed(db, stored_graph(db).expected("a"), "a", "", 7);
  }
}

// A store written before the kept counts, opened by two openers at once: the
// first claims the count and counts outside the write lock while a plain
// writer writes; the second, opening meanwhile, neither counts nor waits,
// and its pages count what is stored until the count is done; the counts
// come out exact. A claim left by an opener that stopped is taken over.
TEST(NamespacePage, TheFirstCountOfAnOldStoreIsMadeOnceWhileOthersOpenAndWrite) {
  const std::string path = testing::TempDir() + "first-count.db";
  {
    Connection db = file_graph_db(path, 40);
    drop_kept_counts(db);
    db.execute("delete from knowledge_graph_meta where key = 'view_counts'");
    db.commit();
  }
  Connection first(path);
  int claims = 0;
  std::int64_t second_changes = -1;
  Value second_page;
  kg::_set_after_view_count_claim([&] {
    if (++claims > 1) return;  // (a second claim is the fault this test looks for)
    // Another program writes while the first opener counts.
    Connection writer(path);
    writer.execute("delete from knowledge_nodes where id like 'value:1%'");
    writer.execute("update knowledge_nodes set ns = 'b' where id like 'raw:2%'");
    writer.execute("insert or replace into knowledge_episodes (id, source_record_id, ns, scope, status, recorded_at, "
                   "metadata_json) values ('episode:3', 'rawepisode:3', 'b', 's', 'active', 't', '{}')");
    writer.execute("update knowledge_edges set ns = 'b' where id in ('kge:1', 'kge:7')");
    writer.commit();
    // A second opener at the same time, on a thread: it returns at once,
    // writing nothing, and its page totals are those of what is stored.
    std::thread second([&] {
      Connection db(path, vesk::sqlite::ConnectOptions{false, 0.2});
      kg::init_knowledge_graph(db);
      db.commit();
      second_changes = sqlite3_total_changes(db.handle());
      second_page = page_of(db, "a", 0, 5);
    });
    second.join();
  });
  kg::init_knowledge_graph(first);
  first.commit();
  kg::_set_after_view_count_claim({});
  EXPECT_EQ(claims, 1);
  EXPECT_EQ(second_changes, 0);
  EXPECT_EQ(kept_counts(first, false), kept_counts(first, true));
  const Value now = page_of(first, "a", 0, 5);
  EXPECT_EQ(second_page["total"], now["total"]);
  // Opening again reads only.
  const auto version = first.execute("pragma data_version").rows.at(0)[0].as_int();
  {
    Connection again(path);
    kg::init_knowledge_graph(again);
    again.commit();
    EXPECT_EQ(sqlite3_total_changes(again.handle()), 0);
  }
  EXPECT_EQ(first.execute("pragma data_version").rows.at(0)[0].as_int(), version);
  // A claim whose opener stopped long ago, over counts that drifted.
  first.execute("update knowledge_graph_meta set value = 'counting 4 stopped 1' where key = 'view_counts'");
  first.execute("update knowledge_node_counts set n = n + 5");
  first.commit();
  {
    Connection again(path);
    kg::init_knowledge_graph(again);
    again.commit();
  }
  EXPECT_EQ(kept_counts(first, false), kept_counts(first, true));
  first.close();
  for (const char* end : {"", "-counting"}) std::remove((path + end).c_str());
}

// The statements one page runs: the parameters each binds, its full-scan
// steps and its virtual-machine steps.
struct Work {
  std::int64_t params = 0, max_params = 0, fullscan = 0, steps = 0, count_steps = 0;
};

Work work_of(Connection& db, const std::string& ns, std::int64_t offset, std::int64_t limit) {
  Work work;
  sqlite3_trace_v2(
      db.handle(), SQLITE_TRACE_PROFILE,
      [](unsigned, void* context, void* statement, void*) {
        auto* w = static_cast<Work*>(context);
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        const std::int64_t bound = sqlite3_bind_parameter_count(stmt);
        w->params += bound;
        w->max_params = std::max(w->max_params, bound);
        const std::int64_t fullscan = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
        const std::int64_t steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
        // The totals read the graph's kept counts; what they take off for the
        // rows out of the current view (which the history index lists) grows
        // with that history. The rest is the page's.
        const std::string sql = sqlite3_sql(stmt);
        if (sql.find("idx_knowledge_episodes_inactive") != std::string::npos) {
          w->count_steps += steps;
        } else {
          w->steps += steps;
          w->fullscan += fullscan;
        }
        return 0;
      },
      &work);
  const Value page = page_of(db, ns, offset, limit);
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  EXPECT_GT(page["nodes"].size(), 0u);
  return work;
}

TEST(NamespacePage, APageWorkDoesNotGrowWithTheNamespace) {
  constexpr std::int64_t kLimit = 40;
  std::vector<Work> first, last, agents;
  std::vector<std::int64_t> totals;
  for (const int memories : {200, 2000}) {
    Graph graph;
    graph.generate(memories);
    Connection db = graph_db(graph);
    const std::int64_t total = page_of(db, "a", 0, 1)["total"]["nodes"].get<std::int64_t>();
    totals.push_back(total);
    work_of(db, "a", 0, kLimit);  // statements prepared once
    first.push_back(work_of(db, "a", 0, kLimit));
    last.push_back(work_of(db, "a", total - kLimit, kLimit));
    // "b" lists its two agents first; the one the memories name wrote
    // edges to every claim of both namespaces.
    work_of(db, "b", 0, 2);
    agents.push_back(work_of(db, "b", 0, 2));
  }
  ASSERT_GT(totals[1], totals[0] * 8);
  for (const auto* runs : {&first, &last}) {
    for (const Work& w : *runs) {
      // The page's own ids, bound a few times, and a few values beside.
      EXPECT_LE(w.max_params, 6 * kLimit + 16);
      EXPECT_LE(w.params, 16 * kLimit + 100);
      EXPECT_EQ(w.fullscan, 0);
    }
  }
  // Rows stepped outside the history's corrections, the totals included:
  // those of the page and of a few kept counts (a first page skips
  // nothing), within a small bound of each other.
  EXPECT_LE(first[1].steps, first[0].steps * 3 / 2 + 2000) << first[0].steps;
  // A page of agents steps the agents' edges that cross (to other agents
  // and to nodes stored elsewhere, as many at both sizes), not every edge
  // they wrote.
  EXPECT_LE(agents[1].steps, agents[0].steps * 3 / 2 + 2000) << agents[0].steps;
}

}  // namespace
