// The graph's reading side over hand-built graphs: the trust decision (a
// table of small graphs), the node, edge and episode mappings, the episode
// rows, provenance edges and facets of a subgraph, and the statistics.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace kg = vesk::knowledge_graph;
namespace py = vesk::py;
using py::Value;
using vesk::sqlite::Connection;
using vesk::sqlite::Params;
using vesk::sqlite::Row;
using vesk::sqlite::SqlValue;

// The three instants ascend, and since they share one format and offset their text order is also
// their time order. Rows are mostly created at kT0, judged at kAt, and expired or changed at
// kLater.
constexpr const char* kT0 = "2024-01-01T00:00:00+00:00";
constexpr const char* kAt = "2024-05-01T00:00:00+00:00";
constexpr const char* kLater = "2024-06-01T00:00:00+00:00";
// Episode metadata decides how an episode counts: kModel makes it model output, which is
// provenance, and kUser makes it independent evidence.
const char* const kModel = R"({"model_output":true,"source_type":"llm"})";
const char* const kUser = R"({"model_output":false,"source_type":"user"})";

// A database with the graph's tables and the helpers to fill them by hand.
struct Graph {
  // Each Graph owns its own in-memory database, so a fresh Graph starts without rows from another
  // test or case.
  Connection db{":memory:"};
  Graph() {
    db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
    kg::init_knowledge_graph(db);
    db.commit();
  }

  // The tests fill these structs with designated initializers, which C++ accepts only in
  // declaration order, so moving a field breaks the callers that name it next to its neighbours.
  // The defaults describe an asserted claim in namespace "n" and scope "s".
  struct Node {
    std::string id;
    std::string kind = "claim";
    std::string status = "asserted";
    std::string ns = "n";
    std::string scope = "s";
    // A default SqlValue is stored as null, which here means a validity interval with no end.
    SqlValue valid_to = {};
    // For a superseded node this is the moment the trust decision compares with the requested
    // instant, so the cases set it before or after kAt.
    std::string updated_at = kT0;
    std::string properties = "{}";
    SqlValue agent_id = {};
    int synthetic = 0;
  };
  // Confidence is fixed at 0.5 and valid_from at null, which the payload test relies on. The
  // node's own id serves as its source record id.
  void node(const Node& n) {
    db.execute(
        "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, valid_from, valid_to, "
        "created_at, updated_at, agent_id, source_record_id, synthetic, properties_json) values (?, ?, ?, ?, ?, ?, "
        "0.5, null, ?, ?, ?, ?, ?, ?, ?)",
        {n.id, n.kind, "label " + n.id, n.ns, n.scope, n.status, n.valid_to, kT0, n.updated_at, n.agent_id, n.id,
         n.synthetic, n.properties});
  }

  // The defaults give an active, user-sourced episode recorded at kT0 with no expiry, so a test
  // names just the fields that should change the outcome.
  struct Episode {
    std::string id;
    SqlValue source_ref;
    std::string metadata = kUser;
    std::string status = "active";
    std::string recorded_at = kT0;
    SqlValue expired_at = {};
    std::string ns = "n";
    std::string scope = "s";
    SqlValue agent_id = {};
    SqlValue content_hash = {};
    SqlValue valid_at = {};
  };
  // The source record id is derived as "raw:" plus the episode id. Later expectations such as the
  // label "Episode raw:ep:2" depend on that prefix.
  void episode(const Episode& e) {
    db.execute(
        "insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, "
        "status, valid_at, recorded_at, expired_at, metadata_json) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {e.id, "raw:" + e.id, e.source_ref, e.content_hash, e.agent_id, e.ns, e.scope, e.status, e.valid_at,
         e.recorded_at, e.expired_at, e.metadata});
  }
  // The record argument lets one node and episode pair be linked several times, once per
  // contributing record. Several tests link node ids that have no row in knowledge_nodes, since
  // the functions under test work from the link rows.
  void link(const std::string& node_id, const std::string& episode_id, const std::string& record = "rec") {
    db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values (?, ?, ?)",
               {node_id, episode_id, record});
  }

  // As with the other row structs, the field order is fixed by the designated initializers that
  // use it. The default edge is asserted, unexpired and in the same namespace and scope as a
  // default node.
  struct Edge {
    std::string id;
    std::string src;
    std::string dst;
    std::string predicate;
    std::string ns = "n";
    std::string scope = "s";
    std::string status = "asserted";
    SqlValue expired_at = {};
    std::string edge_kind = "epistemic";
    std::string properties = "{}";
  };
  // Confidence is fixed at 0.75, the validity bounds and the agent at null, and the source node's
  // id doubles as the source record id. No check is made that src and dst exist as nodes, which
  // lets the mapping tests write edges alone.
  void edge(const Edge& e) {
    db.execute(
        "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
        "valid_from, valid_to, created_at, updated_at, expired_at, agent_id, source_record_id, properties_json) "
        "values (?, ?, ?, ?, ?, ?, ?, ?, 0.75, null, null, ?, ?, ?, null, ?, ?)",
        {e.id, e.src, e.dst, e.predicate, e.edge_kind, e.ns, e.scope, e.status, kT0, kT0, e.expired_at, e.src,
         e.properties});
  }
  void edge_link(const std::string& edge_id, const std::string& episode_id) {
    db.execute("insert into knowledge_edge_episodes (edge_id, episode_id) values (?, ?)", {edge_id, episode_id});
  }

  // One query per id keeps the caller's order and its duplicates, which a single query over a list
  // of ids would lose. An id without a row adds nothing.
  std::vector<Row> nodes(const std::vector<std::string>& ids) {
    std::vector<Row> out;
    for (const std::string& id : ids) {
      auto rows = db.execute("select * from knowledge_nodes where id = ?", {id}).rows;
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  }
  // The table name is joined into the statement because SQL parameters can bind values but not
  // identifiers. A missing row makes at(0) throw, so a mistyped id ends the test instead of
  // yielding an empty row.
  Row row(const std::string& table, const std::string& id) {
    return db.execute("select * from " + table + " where id = ?", {id}).rows.at(0);
  }
  std::int64_t count(const std::string& sql) { return db.execute(sql).rows.at(0)[0].as_int(); }
};

// A claim "c" supported by node "s" through edge "e", each with the episodes
// the case gives.
void support_graph(Graph& g, const std::string& predicate, const std::string& source_meta,
                   const std::string& edge_source, const std::string& edge_meta) {
  // The claim gets no episode of its own, so whatever evidence a case finds for "c" must have come
  // through the edge.
  g.node({.id = "c"});
  g.node({.id = "s"});
  g.episode({.id = "ep:s", .source_ref = "file://a", .metadata = source_meta});
  g.link("s", "ep:s");
  g.edge({.id = "e", .src = "s", .dst = "c", .predicate = predicate});
  g.episode({.id = "ep:e", .source_ref = edge_source, .metadata = edge_meta});
  g.edge_link("e", "ep:e");
}

// The first half of the fields is input to _trust_profiles, the rest is the expected profile.
// Counts left out of a case are expected to be 0, not ignored.
struct TrustCase {
  std::string name;
  std::function<void(Graph&)> build;
  // An absent value means no instant was given, which asks for the current view.
  kg::At at = std::nullopt;
  bool include_history = false;
  kg::At ns = std::nullopt;
  kg::At scope = std::nullopt;
  std::string state;
  std::int64_t independent = 0;
  std::int64_t model = 0;
  std::int64_t supports = 0;
  std::int64_t disputes = 0;
  std::string reason;
};

// The reason texts are compared literally, so a change of wording in the decision has to be
// repeated here.
const char* const kVerified = "corroborated by multiple independent evidence paths";
const char* const kSupported = "grounded in at least one independent evidence episode";
const char* const kUnverified = "no independent non-model evidence path";
const char* const kContested = "a contradiction or refutation edge requires resolution";
const char* const kRefuted = "refuted by independently evidenced knowledge";
const char* const kSuperseded = "superseded by canonical lifecycle or independently evidenced relation";
const char* const kStale = "validity interval ended before the knowledge horizon";
const char* const kHypothetical = "hypothetical claims are never asserted as established knowledge";

// Claim "c" with one episode per source reference given.
std::function<void(Graph&)> own_episodes(std::vector<std::string> refs, Graph::Node node = {.id = "c"}) {
  // Both arguments are captured by copy because the returned function runs later, after the
  // temporaries in the case table are gone.
  return [refs, node](Graph& g) {
    g.node(node);
    // Episode ids follow the position, "ep:0", "ep:1" and so on, so two equal references still
    // become two rows. That is how the table shows that sources are counted, not episodes.
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const std::string id = "ep:" + std::to_string(i);
      g.episode({.id = id, .source_ref = refs[i]});
      g.link(node.id, id);
    }
  };
}

TEST(TrustProfiles, DecisionTable) {
  // A supporting edge counts only if both its source node and the edge itself have independent
  // evidence; model output on either side leaves 0 supports. A refuting edge with both refutes the
  // claim and without them merely contests it, whereas a contradiction contests even when backed.
  // Validity ending before the horizon gives "stale" despite 3 sources, and a hypothetical basis
  // or status gives "unverified" whatever the count.
  const std::vector<TrustCase> cases = {
      {.name = "two episodes of one source count once",
       .build = own_episodes({"file://a", " file://a "}),
       .state = "supported", .independent = 1, .reason = kSupported},
      {.name = "source and edge of different sources",
       .build = [](Graph& g) { support_graph(g, "supports", kUser, "file://b", kUser); },
       .state = "verified", .independent = 2, .supports = 1, .reason = kVerified},
      {.name = "source and edge of the same source",
       .build = [](Graph& g) { support_graph(g, "supports", kUser, "file://a", kUser); },
       .state = "supported", .independent = 1, .supports = 1, .reason = kSupported},
      {.name = "edge backed only by model output",
       .build = [](Graph& g) { support_graph(g, "supports", kUser, "file://b", kModel); },
       .state = "unverified", .reason = kUnverified},
      {.name = "source node with model output only",
       .build = [](Graph& g) { support_graph(g, "supports", kModel, "file://b", kUser); },
       .state = "unverified", .reason = kUnverified},
      {.name = "predicate in capitals",
       .build = [](Graph& g) { support_graph(g, "CorRoborates", kUser, "file://b", kUser); },
       .state = "verified", .independent = 2, .supports = 1, .reason = kVerified},
      {.name = "derived_from changes nothing",
       .build = [](Graph& g) { support_graph(g, "derived_from", kUser, "file://b", kUser); },
       .state = "unverified", .reason = kUnverified},
      {.name = "unbacked refutation contests",
       .build = [](Graph& g) { support_graph(g, "refutes", kModel, "file://b", kUser); },
       .state = "contested", .disputes = 1, .reason = kContested},
      {.name = "backed refutation refutes",
       .build = [](Graph& g) { support_graph(g, "refutes", kUser, "file://b", kUser); },
       .state = "refuted", .disputes = 1, .reason = kRefuted},
      {.name = "backed contradiction only contests",
       .build = [](Graph& g) { support_graph(g, "contradicts", kUser, "file://b", kUser); },
       .state = "contested", .disputes = 1, .reason = kContested},
      {.name = "contradicted with a verified supersession",
       .build =
           [](Graph& g) {
             // Both ends of the superseding edge have user evidence, so the relation is
             // established. The expected independent count is still 0, because evidence for a
             // superseding edge does not support the claim it replaces.
             support_graph(g, "supersedes", kUser, "file://b", kUser);
             // The status alone would give "refuted", as the next case shows. Setting it here
             // proves that an evidenced supersession is decided before a contradicted status.
             g.db.execute("update knowledge_nodes set status = 'contradicted' where id = 'c'");
           },
       .state = "superseded", .reason = kSuperseded},
      {.name = "contradicted status",
       .build = own_episodes({"file://a"}, {.id = "c", .status = "contradicted"}),
       .state = "refuted", .independent = 1, .reason = kRefuted},
      {.name = "superseded after at is judged as asserted",
       .build = own_episodes({"file://a"}, {.id = "c", .status = "superseded", .updated_at = kLater}),
       .at = kAt, .state = "supported", .independent = 1, .reason = kSupported},
      {.name = "superseded before at",
       .build = own_episodes({"file://a"}, {.id = "c", .status = "superseded", .updated_at = kT0}),
       .at = kAt, .state = "superseded", .independent = 1, .reason = kSuperseded},
      {.name = "superseded in the current view",
       .build = own_episodes({"file://a"}, {.id = "c", .status = "superseded", .updated_at = kLater}),
       .state = "superseded", .independent = 1, .reason = kSuperseded},
      {.name = "validity ended before the horizon",
       .build = own_episodes({"a", "b", "c"}, {.id = "c", .valid_to = "2024-02-01T00:00:00+00:00"}),
       .at = kAt, .state = "stale", .independent = 3, .reason = kStale},
      {.name = "validity ends after the horizon",
       .build = own_episodes({"a", "b", "c"}, {.id = "c", .valid_to = kLater}),
       .at = kAt, .state = "verified", .independent = 3, .reason = kVerified},
      {.name = "validity ended before the clock",
       .build = own_episodes({"a"}, {.id = "c", .valid_to = "2000-01-01"}),
       .state = "stale", .independent = 1, .reason = kStale},
      {.name = "hypothetical basis",
       .build = own_episodes({"a", "b", "c"}, {.id = "c", .properties = R"({"epistemic_basis":"hypothetical"})"}),
       .state = "unverified", .independent = 3, .reason = kHypothetical},
      {.name = "hypothetical status",
       .build = own_episodes({"a"}, {.id = "c", .status = "hypothetical"}),
       .state = "unverified", .independent = 1, .reason = kHypothetical},
      {.name = "model output counted apart",
       .build =
           [](Graph& g) {
             // The returned function is called at once to add one independent source before the
             // model episode joins it.
             own_episodes({"file://a"})(g);
             // The metadata is empty, so the assistant reference is what marks this episode as
             // model output. It raises the model count to 1 and leaves the independent count at 1.
             g.episode({.id = "ep:m", .source_ref = "chat://t/assistant", .metadata = "{}"});
             g.link("c", "ep:m");
           },
       .state = "supported", .independent = 1, .model = 1, .reason = kSupported},
      {.name = "edge of another scope than its target",
       .build =
           [](Graph& g) {
             // This is the setup that otherwise gives "verified" with 2 sources, so the changed
             // scope alone explains the different result.
             support_graph(g, "supports", kUser, "file://b", kUser);
             // The graph holds a single edge, so the statement needs no condition. The claim stays
             // in scope "s", and an edge from another scope lends it neither support nor sources.
             g.db.execute("update knowledge_edges set scope = 'other'");
           },
       .state = "unverified", .reason = kUnverified},
      {.name = "supporting node of another namespace",
       .build =
           [](Graph& g) {
             support_graph(g, "supports", kUser, "file://b", kUser);
             // Moving the supporting node while the edge and claim stay put shows that the source
             // node's own namespace is checked too, even when the caller passes no filter.
             g.db.execute("update knowledge_nodes set ns = 'other' where id = 's'");
           },
       .state = "unverified", .reason = kUnverified},
      {.name = "namespace filter leaves a node of another namespace without evidence",
       .build = own_episodes({"a", "b"}),
       .ns = "elsewhere", .state = "unverified", .reason = kUnverified},
      {.name = "empty scope filter is a value",
       .build = own_episodes({"a", "b"}),
       .scope = "", .state = "unverified", .reason = kUnverified},
      {.name = "matching filters",
       .build = own_episodes({"a", "b"}),
       .ns = "n", .scope = "s", .state = "verified", .independent = 2, .reason = kVerified},
      {.name = "episode of another scope than its node",
       .build =
           [](Graph& g) {
             own_episodes({"a", "b"})(g);
             // Without any filter the episode must still share the scope of its node. Of the two
             // sources "a" and "b" only "a" remains, which lowers the claim from "verified" to
             // "supported".
             g.db.execute("update knowledge_episodes set scope = 'x' where id = 'ep:1'");
           },
       .state = "supported", .independent = 1, .reason = kSupported},
  };
  for (const TrustCase& c : cases) {
    // The trace adds the case name to a failure, which would otherwise show just the shared
    // assertion line.
    SCOPED_TRACE(c.name);
    // The graph is built inside the loop because the cases reuse ids such as "c" and "ep:0", and
    // some update whole tables.
    Graph g;
    c.build(g);
    kg::TrustProfiles profiles = kg::_trust_profiles(g.db, g.nodes({"c"}), c.at, c.include_history, c.ns, c.scope);
    // This must stop the test on failure, since the next line dereferences the result of find.
    ASSERT_EQ(profiles.size(), 1u);
    const Value& p = *profiles.find("c");
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    // The keys are compared as a list, so their order is part of the expectation as well as their
    // presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"trust_state", "assertable", "epistemic_basis",
                                              "independent_evidence_count", "model_output_evidence_count",
                                              "support_edge_count", "dispute_edge_count", "reasons"}));
    EXPECT_EQ(p["trust_state"], c.state);
    // A claim may be asserted in exactly two states, "supported" and "verified". Any other state
    // in the table must give false.
    EXPECT_EQ(p["assertable"], c.state == "supported" || c.state == "verified");
    EXPECT_EQ(p["independent_evidence_count"], c.independent);
    EXPECT_EQ(p["model_output_evidence_count"], c.model);
    EXPECT_EQ(p["support_edge_count"], c.supports);
    EXPECT_EQ(p["dispute_edge_count"], c.disputes);
    // The array must hold exactly one reason, so a decision that collected several would fail
    // here.
    EXPECT_EQ(p["reasons"], Value::array({c.reason}));
  }
}

// Four episodes with four different sources make every visible episode worth exactly 1, so the
// count tells how many the view lets through.
TEST(TrustProfiles, EpisodesCountByTimeView) {
  Graph g;
  g.node({.id = "c"});
  g.episode({.id = "ep:live", .source_ref = "a"});
  // Superseded today, but its expiry lies after kAt, so a look back to kAt still finds it in
  // force.
  g.episode({.id = "ep:old", .source_ref = "b", .status = "superseded", .expired_at = kLater});
  // Its expiry in March precedes kAt in May, which removes it from the look back as well as from
  // the current view.
  g.episode({.id = "ep:gone", .source_ref = "c", .status = "superseded", .expired_at = "2024-03-01T00:00:00+00:00"});
  // Active now but recorded after kAt: it counts in the current view and is not yet known at kAt.
  g.episode({.id = "ep:new", .source_ref = "d", .recorded_at = kLater});
  for (const char* id : {"ep:live", "ep:old", "ep:gone", "ep:new"}) g.link("c", id);
  auto count = [&](const kg::At& at, bool history) {
    return (*kg::_trust_profiles(g.db, g.nodes({"c"}), at, history).find("c"))["independent_evidence_count"];
  };
  EXPECT_EQ(count(std::nullopt, false), 2);  // the two active ones
  EXPECT_EQ(count(std::nullopt, true), 4);   // every status
  EXPECT_EQ(count(kAt, false), 2);           // recorded by then and not expired then: live and old
  // The history flag does not widen a view that names an instant; the count stays at 2 instead of
  // rising to 4.
  EXPECT_EQ(count(kAt, true), 2);
  EXPECT_EQ(count(std::string(""), true), 4);  // an empty at is no at
}

// Covers nodes that are not claims, the order of the returned profiles, and calls that must not
// reach the database.
TEST(TrustProfiles, OtherKindsOrderAndEmptyInput) {
  Graph g;
  g.node({.id = "ent:x", .kind = "entity"});
  g.episode({.id = "ep:a", .source_ref = "file://a"});
  g.episode({.id = "ep:b", .source_ref = "file://b"});
  g.episode({.id = "ep:m", .source_ref = "file://m", .metadata = kModel});
  for (const char* id : {"ep:a", "ep:b", "ep:m"}) g.link("ent:x", id);
  g.node({.id = "c"});
  // The claim is passed twice. The result holds one profile per id, in order of first appearance,
  // so "c" comes before "ent:x" although the text order of longer inputs is not what decides it.
  kg::TrustProfiles profiles = kg::_trust_profiles(g.db, g.nodes({"c", "ent:x", "c"}), std::nullopt, false);
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles.entries()[0].first, "c");
  EXPECT_EQ(profiles.entries()[1].first, "ent:x");
  // An entity is not put through the claim decision: its state is "not_applicable" and it is
  // assertable. Its evidence is still counted, 2 independent and 1 model, but the support and
  // dispute counts are left out of the profile altogether.
  EXPECT_EQ(profiles.entries()[1].second.dump(),
            R"({"trust_state":"not_applicable","assertable":true,"epistemic_basis":"explicit",)"
            R"("independent_evidence_count":2,"model_output_evidence_count":1,"reasons":[]})");

  // No rows: no statement, even on a closed connection; with rows the
  // database's error reaches the caller.
  std::vector<Row> rows = g.nodes({"c"});
  // The rows were fetched before this point because reading them needs an open connection.
  g.db.close();
  EXPECT_TRUE(kg::_trust_profiles(g.db, {}, std::nullopt, false).empty());
  EXPECT_THROW(kg::_trust_profiles(g.db, rows, std::nullopt, false), py::SqliteProgrammingError);
}

// Starts from a graph that would be "verified" and first takes the edge out of view, then damages
// the evidence behind it.
TEST(TrustProfiles, EdgesOutsideTheViewAndDamagedRows) {
  Graph g;
  support_graph(g, "supports", kUser, "file://b", kUser);
  // Only the expiry is set; the status stays "asserted". An expiry alone is thus enough to hide an
  // edge from the current view.
  g.db.execute("update knowledge_edges set expired_at = ?", {kT0});
  // With the edge hidden the claim has no evidence left, as it owns no episode itself.
  EXPECT_EQ((*kg::_trust_profiles(g.db, g.nodes({"c"}), std::nullopt, false).find("c"))["trust_state"], "unverified");
  EXPECT_EQ((*kg::_trust_profiles(g.db, g.nodes({"c"}), std::nullopt, true).find("c"))["trust_state"], "verified");
  // A damaged metadata column fails the whole call.
  g.db.execute("update knowledge_episodes set metadata_json = '[1]' where id = 'ep:s'");
  // The value '[1]' is valid JSON but not an object, which is reported as a type error. History is
  // switched on so that the expired edge, and through it "ep:s", takes part.
  EXPECT_THROW(kg::_trust_profiles(g.db, g.nodes({"c"}), std::nullopt, true), py::TypeError);
  // An unfinished object is not JSON at all and gives a value error, so callers can tell the two
  // kinds of damage apart.
  g.db.execute("update knowledge_episodes set metadata_json = '{' where id = 'ep:s'");
  EXPECT_THROW(kg::_trust_profiles(g.db, g.nodes({"c"}), std::nullopt, true), py::ValueError);
}

// ---------------------------------------------------------------------------
// Payloads

std::vector<std::string> keys_of(const Value& v) {
  // Collects keys in iteration order, which lets the payload tests pin the order of the output and
  // not just its content.
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// Checks where each part of a node's mapping comes from: the row, the agents and sources passed
// in, the trust profile, or the properties column.
TEST(GraphPayloads, NodeMapping) {
  Graph g;
  // The properties claim an "explicit" basis while the profile below says "inferred". The
  // disagreement is deliberate input: it reveals which of the two the mapping uses.
  g.node({.id = "c", .properties = R"({"epistemic_basis":"explicit","facets":{"who":"ent:a"}})", .agent_id = "bot"});
  g.node({.id = "v", .kind = "value", .synthetic = 1});
  const Value trust = py::json_loads(
      R"({"trust_state":"supported","assertable":true,"epistemic_basis":"inferred","independent_evidence_count":1,)"
      R"("model_output_evidence_count":0,"support_edge_count":0,"dispute_edge_count":0,"reasons":["r"]})");
  Value node = kg::_node_payload(g.row("knowledge_nodes", "c"), {}, {"file://a"}, trust);
  EXPECT_EQ(keys_of(node), (std::vector<std::string>{"id", "kind", "label", "namespace", "scope", "status",
                                                     "confidence", "valid_from", "valid_to", "created_at",
                                                     "updated_at", "agents", "sources", "synthetic", "facets",
                                                     "epistemic_basis", "trust_state", "assertable", "trust",
                                                     "properties"}));
  // No agents were passed, so the single entry comes from the row's agent_id column.
  EXPECT_EQ(node["agents"], Value::array({"bot"}));
  EXPECT_EQ(node["sources"], Value::array({"file://a"}));
  EXPECT_EQ(node["confidence"], 0.5);
  EXPECT_TRUE(node["confidence"].is_number_float());
  EXPECT_TRUE(node["valid_from"].is_null());
  // The column stores the integers 0 and 1, while the mapping must deliver a boolean.
  EXPECT_EQ(node["synthetic"], false);
  EXPECT_EQ(node["facets"], py::json_loads(R"({"who":"ent:a"})"));
  EXPECT_EQ(node["epistemic_basis"], "inferred");  // the profile's, not the properties'
  // State and assertability are copied from the profile to the top level, and the full profile is
  // kept under "trust" as well.
  EXPECT_EQ(node["trust_state"], "supported");
  EXPECT_EQ(node["assertable"], true);
  EXPECT_EQ(node["trust"].dump(), trust.dump());
  EXPECT_EQ(node["namespace"], "n");

  // Given agents win over agent_id; no agents and no agent_id give [].
  EXPECT_EQ(kg::_node_payload(g.row("knowledge_nodes", "c"), {"a1", "a2"}, {}, trust)["agents"],
            Value::array({"a1", "a2"}));
  Value value = kg::_node_payload(g.row("knowledge_nodes", "v"), {}, {}, trust);
  EXPECT_EQ(value["agents"], Value::array());
  EXPECT_EQ(value["synthetic"], true);
  // Properties without facets give an empty object, so a reader can look into the field without
  // testing for its absence.
  EXPECT_EQ(value["facets"], Value::object());

  // The profile is a required input: an empty object lacks the fields the mapping copies, and this
  // is an error instead of a default.
  EXPECT_THROW(kg::_node_payload(g.row("knowledge_nodes", "v"), {}, {}, Value::object()), py::KeyError);
  // Damaged properties follow the same split as damaged metadata: a JSON value that is no object
  // is a type error, text that is no JSON a value error.
  g.db.execute("update knowledge_nodes set properties_json = '[]' where id = 'v'");
  EXPECT_THROW(kg::_node_payload(g.row("knowledge_nodes", "v"), {}, {}, trust), py::TypeError);
  g.db.execute("update knowledge_nodes set properties_json = 'x' where id = 'v'");
  EXPECT_THROW(kg::_node_payload(g.row("knowledge_nodes", "v"), {}, {}, trust), py::ValueError);
  // The properties are repaired in the same statement so that the non-numeric confidence is the
  // one remaining cause of the error.
  g.db.execute("update knowledge_nodes set properties_json = '{}', confidence = 'high' where id = 'v'");
  EXPECT_THROW(kg::_node_payload(g.row("knowledge_nodes", "v"), {}, {}, trust), py::ValueError);
}

// Checks how the semantic family and the epistemic basis are derived from predicate, edge kind and
// properties.
TEST(GraphPayloads, EdgeMapping) {
  Graph g;
  struct Case {
    std::string predicate;
    std::string edge_kind;
    std::string properties;
    std::string family;
    std::string basis;
  };
  // "then" gives "temporal" and "who" gives "facet" although the edge kind is "semantic", so a
  // known predicate outranks the kind. " Caused_By " shows that spaces and capitals are ignored.
  // "holds" ends with the family named by its kind, "grounding". The last row sets both values in
  // the properties, and these win over "supports".
  const std::vector<Case> cases = {
      {"supports", "epistemic", "{}", "epistemic", "explicit"},
      {"then", "semantic", "{}", "temporal", "explicit"},
      {"who", "semantic", "{}", "facet", "explicit"},
      {" Caused_By ", "semantic", "{}", "causal", "explicit"},
      {"holds", "grounding", "{}", "grounding", "explicit"},
      {"supports", "semantic", R"({"epistemic_basis":"inferred","semantic_family":"causal"})", "causal", "inferred"},
  };
  // The cases share one graph, so a counter keeps the edge ids apart.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.predicate + " " + c.properties);
    const std::string id = "kge:" + std::to_string(i++);
    // Nodes "a" and "b" are never created; the mapping works from the edge row alone.
    g.edge({.id = id, .src = "a", .dst = "b", .predicate = c.predicate, .edge_kind = c.edge_kind,
            .properties = c.properties});
    Value edge = kg::_edge_payload(g.row("knowledge_edges", id));
    EXPECT_EQ(keys_of(edge), (std::vector<std::string>{"id", "source", "target", "predicate", "edge_kind",
                                                       "namespace", "scope", "status", "confidence", "valid_from",
                                                       "valid_to", "created_at", "updated_at", "expired_at",
                                                       "agent_id", "source_record_id", "semantic_family",
                                                       "epistemic_basis", "properties"}));
    EXPECT_EQ(edge["semantic_family"], c.family);
    EXPECT_EQ(edge["epistemic_basis"], c.basis);
    EXPECT_EQ(edge["source"], "a");
    EXPECT_EQ(edge["target"], "b");
    EXPECT_EQ(edge["confidence"], 0.75);
    EXPECT_TRUE(edge["agent_id"].is_null());
    EXPECT_EQ(edge["properties"], py::json_loads(c.properties));
  }
}

// An episode has two mappings: one shaped like a node, which trims and fills in values, and a flat
// one, which hands the row's values on as stored.
TEST(GraphPayloads, EpisodeShapes) {
  Graph g;
  g.episode({.id = "ep:1", .source_ref = "  file://notes.txt ", .agent_id = "bot", .content_hash = "abc"});
  // A reference of blanks only, model metadata, and both an expiry and a valid_at: each sends the
  // mapping down the branch that "ep:1" does not take.
  g.episode({.id = "ep:2", .source_ref = "   ", .metadata = kModel, .expired_at = kLater, .valid_at = kAt});
  // A null reference and metadata that is an array. The node shape rejects the metadata, the flat
  // shape accepts it.
  g.episode({.id = "ep:3", .source_ref = SqlValue(), .metadata = "[1]"});

  Value one = kg::_episode_node_payload(g.row("knowledge_episodes", "ep:1"));
  // The same key list as for a stored node, so a consumer can treat episodes and nodes alike in
  // one graph.
  EXPECT_EQ(keys_of(one), (std::vector<std::string>{"id", "kind", "label", "namespace", "scope", "status",
                                                    "confidence", "valid_from", "valid_to", "created_at",
                                                    "updated_at", "agents", "sources", "synthetic", "facets",
                                                    "epistemic_basis", "trust_state", "assertable", "trust",
                                                    "properties"}));
  EXPECT_EQ(one["kind"], "episode");
  // The label is the source reference with its surrounding spaces removed, and the same trimmed
  // text is used for the sources and the properties.
  EXPECT_EQ(one["label"], "file://notes.txt");
  EXPECT_EQ(one["sources"], Value::array({"file://notes.txt"}));
  EXPECT_EQ(one["agents"], Value::array({"bot"}));
  // With no valid_at the validity starts at the time of recording, and the "when" facet carries
  // the same instant.
  EXPECT_EQ(one["valid_from"], kT0);
  EXPECT_EQ(one["facets"].dump(), std::string(R"({"when":")") + kT0 + "\"}");
  EXPECT_TRUE(one["valid_to"].is_null());
  // An episode that has not expired was last changed when it was recorded; "ep:2" below shows the
  // expiry taking that place.
  EXPECT_EQ(one["updated_at"], kT0);
  EXPECT_EQ(one["confidence"], 1.0);
  EXPECT_EQ(one["synthetic"], true);
  EXPECT_EQ(one["epistemic_basis"], "explicit");
  // Episodes have a state of their own, "evidence", in place of a verdict reached through
  // supporting edges. Their trust object therefore has no support or dispute count.
  EXPECT_EQ(one["trust_state"], "evidence");
  EXPECT_EQ(one["assertable"], true);
  EXPECT_EQ(one["trust"].dump(),
            R"({"trust_state":"evidence","assertable":true,"independent_evidence_count":1,)"
            R"("model_output_evidence_count":0,"reasons":["independent source episode"]})");
  EXPECT_EQ(keys_of(one["properties"]), (std::vector<std::string>{"source_record_id", "source_ref", "content_hash",
                                                                  "recorded_at", "expired_at", "metadata"}));
  EXPECT_EQ(one["properties"]["source_ref"], "file://notes.txt");
  EXPECT_EQ(one["properties"]["content_hash"], "abc");

  Value two = kg::_episode_node_payload(g.row("knowledge_episodes", "ep:2"));
  // A blank reference counts as none, so the label falls back to the source record id and the
  // source list stays empty.
  EXPECT_EQ(two["label"], "Episode raw:ep:2");
  EXPECT_EQ(two["sources"], Value::array());
  EXPECT_EQ(two["agents"], Value::array());
  EXPECT_TRUE(two["properties"]["source_ref"].is_null());
  // An explicit valid_at takes precedence over the recording time, which is kT0 for this row.
  EXPECT_EQ(two["valid_from"], kAt);
  // The expiry closes the validity interval and also becomes the time of the last update.
  EXPECT_EQ(two["valid_to"], kLater);
  EXPECT_EQ(two["updated_at"], kLater);
  // Model output keeps the "evidence" kind of payload but must not be asserted, and the reason
  // text says why.
  EXPECT_EQ(two["assertable"], false);
  EXPECT_EQ(two["trust"]["reasons"],
            Value::array({"model or agent output is provenance, not independent evidence"}));
  EXPECT_EQ(two["trust"]["model_output_evidence_count"], 1);
  // Metadata that is no object fails the independence test.
  EXPECT_THROW(kg::_episode_node_payload(g.row("knowledge_episodes", "ep:3")), py::TypeError);

  Value flat = kg::_episode_payload(g.row("knowledge_episodes", "ep:1"));
  EXPECT_EQ(keys_of(flat), (std::vector<std::string>{"id", "source_record_id", "source_ref", "content_hash",
                                                     "agent_id", "namespace", "scope", "status", "valid_at",
                                                     "recorded_at", "expired_at", "metadata"}));
  // The spaces around the reference survive here, in contrast to the node shape of the same row.
  EXPECT_EQ(flat["source_ref"], "  file://notes.txt ");
  // The flat mapping does not substitute the recording time for a missing valid_at.
  EXPECT_TRUE(flat["valid_at"].is_null());
  EXPECT_EQ(flat["metadata"], py::json_loads(kUser));
  // The flat mapping parses metadata without looking into it.
  EXPECT_EQ(kg::_episode_payload(g.row("knowledge_episodes", "ep:3"))["metadata"], Value::array({1}));
  EXPECT_TRUE(kg::_episode_payload(g.row("knowledge_episodes", "ep:3"))["source_ref"].is_null());
}

// ---------------------------------------------------------------------------
// Episodes, provenance edges and facets

std::vector<std::string> ids_of(const std::vector<Row>& rows) {
  // Keeps the order of the rows, since the tests that use it check the ordering as much as the
  // selection.
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r["id"].as_text());
  return out;
}

// Checks selection, order and limit together: seeds first, then the newest recording first, with
// the id deciding between equal times.
TEST(GraphEpisodes, RowsSeedsFirstUnderTheFilters) {
  Graph g;
  g.episode({.id = "ep:seed", .source_ref = "a", .recorded_at = "2024-01-01T00:00:00+00:00"});
  // This episode and the next share a recording time so that the tie must be broken by id. They
  // are linked in the opposite order below, which rules out insertion order as the cause.
  g.episode({.id = "ep:n1", .source_ref = "b", .recorded_at = "2024-03-01T00:00:00+00:00"});
  g.episode({.id = "ep:n2", .source_ref = "c", .recorded_at = "2024-03-01T00:00:00+00:00"});
  g.episode({.id = "ep:e", .source_ref = "d", .recorded_at = "2024-02-01T00:00:00+00:00"});
  g.episode({.id = "ep:other", .source_ref = "e", .ns = "elsewhere"});
  g.episode({.id = "ep:old", .source_ref = "f", .status = "superseded", .expired_at = kT0});
  for (const char* id : {"ep:n2", "ep:n1", "ep:seed", "ep:other", "ep:old"}) g.link("c", id);
  // "ep:n1" is now reachable from both "c" and "d", yet it must appear once in the result.
  g.link("d", "ep:n1");
  // "ep:e" hangs on an edge alone, so it is found only if the edge ids are searched as well as the
  // node ids.
  g.edge_link("kge:1", "ep:e");

  // The closure leaves the filters other than the namespace unset and reduces the rows to their
  // ids.
  auto rows = [&](const kg::IdSet& nodes, const kg::IdSet& edges, const kg::IdSet& seeds, const kg::At& ns,
                  bool history, std::int64_t limit) {
    return ids_of(kg::_graph_episode_rows(g.db, nodes, edges, seeds, ns, std::nullopt, std::nullopt, std::nullopt,
                                          history, limit));
  };
  using V = std::vector<std::string>;
  // The seed leads although it is the oldest. Then come the two from March by id, then the one
  // from February. "ep:other" fails the namespace filter and "ep:old" is superseded.
  EXPECT_EQ(rows({"c", "d"}, {"kge:1"}, {"ep:seed"}, "n", false, 50), (V{"ep:seed", "ep:n1", "ep:n2", "ep:e"}));
  // Without a filter "ep:other" joins. It was recorded at the same instant as "ep:seed", which is
  // no seed in this call, so the id order puts it first.
  EXPECT_EQ(rows({"c"}, {}, {}, std::nullopt, false, 50), (V{"ep:n1", "ep:n2", "ep:other", "ep:seed"}));
  // An empty namespace is no filter here, unlike in _trust_profiles, where the table treats an
  // empty scope as a value that must match. History adds "ep:old", which shares its time with two
  // others and is placed by id.
  EXPECT_EQ(rows({"c"}, {}, {}, std::string(""), true, 50), (V{"ep:n1", "ep:n2", "ep:old", "ep:other", "ep:seed"}));
  // The limit applies after the seeds are put in front, so the one place goes to the seed and not
  // to the newer "ep:n1".
  EXPECT_EQ(rows({"c"}, {}, {"ep:seed"}, "n", false, 1), (V{"ep:seed"}));
  EXPECT_EQ(rows({}, {}, {"ep:other"}, "n", false, 5), V{});  // a seed that fails the filters
  // A seed does not bypass the status check: the superseded one is dropped in the current view.
  EXPECT_EQ(rows({}, {}, {"ep:old", "ep:seed"}, std::nullopt, false, 5), (V{"ep:seed"}));
  g.db.close();
  EXPECT_EQ(rows({}, {}, {}, std::nullopt, false, 5), V{});  // no statement
}

// The edges are computed from link rows, one for each episode and selected node, and are not read
// from knowledge_edges.
TEST(GraphEpisodes, ProvenanceEdges) {
  Graph g;
  g.episode({.id = "ep:b", .source_ref = "file://b", .agent_id = "bot"});
  g.episode({.id = "ep:a", .source_ref = "chat://t/assistant", .metadata = "{}", .expired_at = kLater,
             .valid_at = kAt});
  // Three links for the same pair, given out of order. They must merge into one edge that lists
  // its records sorted.
  for (const char* record : {"clm:3", "clm:1", "clm:2"}) g.link("c", "ep:b", record);
  g.link("ent:x", "ep:b");
  g.link("c", "ep:a");
  // The episode is selected but this node is not passed below, so the link must produce no edge.
  g.link("unselected", "ep:a");
  // The episodes are handed over in descending order while the edges are expected in ascending
  // order, which shows that the function sorts its own output.
  std::vector<Row> episodes = g.db.execute("select * from knowledge_episodes order by id desc").rows;
  std::vector<Value> edges = kg::_episode_provenance_edges(g.db, episodes, {"c", "ent:x"});
  // Six link rows become three edges: the three records of "c" and "ep:b" merge, and the
  // unselected node drops out.
  ASSERT_EQ(edges.size(), 3u);
  // Rebuilds the id independently: SHA-256 over episode, predicate and node joined by the unit
  // separator, cut to 24 hex digits. The separator keeps different triples from running together
  // into the same text, and equal inputs give the same id on each call.
  auto expected_id = [](const std::string& ep, const std::string& predicate, const std::string& node) {
    return "kgep:" + py::sha256_hex(ep + "\x1f" + predicate + "\x1f" + node).substr(0, 24);
  };
  EXPECT_EQ(edges[0]["id"], expected_id("ep:a", "unverified_by", "c"));
  EXPECT_EQ(edges[1]["id"], expected_id("ep:b", "supports", "c"));
  EXPECT_EQ(edges[2]["id"], expected_id("ep:b", "supports", "ent:x"));
  // Five characters of the prefix "kgep:" plus 24 digits give 29.
  EXPECT_EQ(edges[1]["id"].get<std::string>().size(), 5u + 24u);
  EXPECT_EQ(keys_of(edges[0]), (std::vector<std::string>{"id", "source", "target", "predicate", "edge_kind",
                                                         "semantic_family", "epistemic_basis", "namespace", "scope",
                                                         "status", "confidence", "valid_from", "valid_to",
                                                         "created_at", "updated_at", "expired_at", "agent_id",
                                                         "source_record_id", "properties"}));
  // The assistant reference marks "ep:a" as model output, so its edge says "unverified_by" and has
  // the kind "epistemic". The independent "ep:b" gets "supports" and the kind "provenance".
  EXPECT_EQ(edges[0]["predicate"], "unverified_by");
  EXPECT_EQ(edges[0]["edge_kind"], "epistemic");
  EXPECT_EQ(edges[0]["semantic_family"], "epistemic");
  // The times follow the episode mapping: valid_at if present, otherwise the recording time, and
  // the expiry as end and last update.
  EXPECT_EQ(edges[0]["valid_from"], kAt);
  EXPECT_EQ(edges[0]["valid_to"], kLater);
  EXPECT_EQ(edges[0]["updated_at"], kLater);
  EXPECT_EQ(edges[0]["expired_at"], kLater);
  EXPECT_TRUE(edges[0]["agent_id"].is_null());
  EXPECT_EQ(edges[0]["properties"]["independent_evidence"], false);
  EXPECT_EQ(edges[1]["source"], "ep:b");
  EXPECT_EQ(edges[1]["target"], "c");
  EXPECT_EQ(edges[1]["edge_kind"], "provenance");
  EXPECT_EQ(edges[1]["valid_from"], kT0);
  EXPECT_TRUE(edges[1]["valid_to"].is_null());
  EXPECT_EQ(edges[1]["updated_at"], kT0);
  EXPECT_EQ(edges[1]["agent_id"], "bot");
  EXPECT_EQ(edges[1]["confidence"], 1.0);
  EXPECT_EQ(edges[1]["properties"].dump(),
            R"({"projection":"episode_provenance","episode_source_record_id":"raw:ep:b",)"
            R"("contributing_record_ids":["clm:1","clm:2","clm:3"],"independent_evidence":true})");

  // A changed verdict changes the predicate and so the id.
  g.db.execute("update knowledge_episodes set metadata_json = ? where id = 'ep:b'", {kModel});
  // The rows fetched earlier are copies that still hold the old metadata, so they must be read
  // again for the new verdict to show.
  episodes = g.db.execute("select * from knowledge_episodes").rows;
  // Index 1 is the edge of "ep:b", because "ep:a" is also linked to "c" and sorts before it.
  EXPECT_EQ(kg::_episode_provenance_edges(g.db, episodes, {"c"})[1]["id"], expected_id("ep:b", "unverified_by", "c"));
  g.db.close();
  // With either input empty there is nothing to look up, and the closed connection proves that no
  // statement is run.
  EXPECT_TRUE(kg::_episode_provenance_edges(g.db, {}, {"c"}).empty());
  EXPECT_TRUE(kg::_episode_provenance_edges(g.db, episodes, {}).empty());
}

// Checks the agents and sources gathered per node from its visible episodes, each list sorted and
// without duplicates.
TEST(GraphEpisodes, Facets) {
  Graph g;
  // Agent and source are assigned against the id order, "zed" before "amy", so a sorted result
  // cannot come from insertion order.
  g.episode({.id = "ep:1", .source_ref = "file://b", .agent_id = "zed"});
  g.episode({.id = "ep:2", .source_ref = "file://a", .agent_id = "amy"});
  // Empty texts are not values: this episode adds neither an agent nor a source to any node.
  g.episode({.id = "ep:3", .source_ref = "", .agent_id = ""});
  g.episode({.id = "ep:4", .source_ref = "file://c", .status = "superseded", .expired_at = kLater,
             .agent_id = "old"});
  g.episode({.id = "ep:5", .source_ref = "file://x", .ns = "other", .agent_id = "x"});
  for (const char* id : {"ep:1", "ep:2", "ep:3", "ep:4", "ep:5"}) g.link("c", id);
  // A second link to the same episode, through another record, must not list its agent or source
  // twice.
  g.link("c", "ep:1", "second-record");
  g.link("bare", "ep:3");

  auto facets = [&](const kg::At& ns, const kg::At& at, bool history) {
    return kg::_node_episode_facets(g.db, {"c", "bare"}, ns, std::nullopt, std::nullopt, at, history);
  };
  using V = std::vector<std::string>;
  auto [agents, sources] = facets("n", std::nullopt, false);
  EXPECT_EQ(*agents.find("c"), (V{"amy", "zed"}));
  EXPECT_EQ(*sources.find("c"), (V{"file://a", "file://b"}));
  // A node whose episodes yield nothing is absent from the maps, not present with an empty list,
  // so callers have to handle a missing key.
  EXPECT_FALSE(agents.contains("bare"));
  EXPECT_FALSE(sources.contains("bare"));
  // Without the namespace filter the other tenant's episode counts; with
  // history or at an instant before the expiry, the superseded one too.
  EXPECT_EQ(*facets(std::string(""), std::nullopt, false).first.find("c"), (V{"amy", "x", "zed"}));
  EXPECT_EQ(*facets("n", std::nullopt, true).first.find("c"), (V{"amy", "old", "zed"}));
  EXPECT_EQ(*facets("n", kAt, false).second.find("c"), (V{"file://a", "file://b", "file://c"}));
  // The requested instant equals the expiry and the episode is already out: the end of the
  // interval is exclusive.
  EXPECT_EQ(*facets("n", kLater, false).second.find("c"), (V{"file://a", "file://b"}));
  g.db.close();
  auto empty = kg::_node_episode_facets(g.db, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(empty.first.empty() && empty.second.empty());
}

// Too many ids must raise the database's error. Cutting the list short would return a result that
// looks complete.
TEST(GraphEpisodes, MoreIdsThanTheDatabaseBindsFailWhole) {
  Graph g;
  g.episode({.id = "ep:1", .source_ref = "a"});
  // One of the ids has a real episode, so a call that silently used part of the list would have a
  // row to return.
  g.link("n0", "ep:1");
  kg::IdSet many;
  // The inclusive bound yields one id more than the limit: for a limit of L the ids run from n0 to
  // nL, which makes L + 1.
  for (int i = 0; i <= g.db.variable_limit(); ++i) many.insert("n" + std::to_string(i));
  EXPECT_THROW(kg::_graph_episode_rows(g.db, many, {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       false, 10),
               py::SqliteOperationalError);
  EXPECT_THROW(kg::_node_episode_facets(g.db, many, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false),
               py::SqliteOperationalError);
  // This list must not be empty, because the function returns early without episodes and would
  // never reach the statement.
  std::vector<Row> episodes = g.db.execute("select * from knowledge_episodes").rows;
  EXPECT_THROW(kg::_episode_provenance_edges(g.db, episodes, many), py::SqliteOperationalError);
}

// ---------------------------------------------------------------------------
// Statistics

TEST(GraphStatistics, ViewsAgainstHandCounts) {
  Graph g;
  // An empty graph gives zeros and empty maps with every key present, so readers need no special
  // case.
  Value empty = kg::_graph_stats(g.db, false);
  EXPECT_EQ(empty.dump(),
            R"({"node_count":0,"edge_count":0,"episode_count":0,"term_count":0,"alias_count":0,"agent_count":0,)"
            R"("source_count":0,"node_kinds":{},"edge_kinds":{},"projection_version":"knowledge-graph/5"})");

  g.node({.id = "c"});
  // The superseded claim is missing from the current node count and present in history, which
  // makes the claims 1 and 2.
  g.node({.id = "gone", .status = "superseded"});
  // Its one episode, linked below, is superseded, while "bare" has no episode at all. The current
  // view counts one of these two entities, although both have the status "asserted".
  g.node({.id = "faded", .kind = "entity"});
  g.node({.id = "bare", .kind = "entity"});
  g.episode({.id = "ep:1", .source_ref = "file://a", .agent_id = "bot"});
  // Repeats the agent "bot" and has an empty source, so two active episodes give one agent and one
  // source.
  g.episode({.id = "ep:2", .source_ref = "", .agent_id = "bot"});
  g.episode({.id = "ep:3", .source_ref = "file://z", .status = "superseded", .agent_id = "old"});
  g.link("c", "ep:1");
  g.link("faded", "ep:3");
  // Of the three edges this is the one in the current view: the second fails by its status and the
  // third by its expiry. The map key is the predicate "about", not the edge kind "facet".
  g.edge({.id = "e1", .src = "c", .dst = "bare", .predicate = "about", .edge_kind = "facet"});
  g.edge({.id = "e2", .src = "c", .dst = "bare", .predicate = "about", .status = "deprecated"});
  g.edge({.id = "e3", .src = "c", .dst = "bare", .predicate = "holds", .expired_at = kT0});
  // One term is stored as a row per token, so "New York City" takes three rows for record "r1".
  // With the row for "r2" below there are four rows but two terms, because the count is per term
  // and record.
  for (const char* token : {"new", "york", "city"}) {
    g.db.execute(
        "insert into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, "
        "source_record_id) values ('bare', 'New York City', 'new york city', ?, 'alias', 'n', 's', 'r1')",
        {token});
  }
  g.db.execute(
      "insert into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, "
      "source_record_id) values ('bare', 'New York City', 'new york city', 'new', 'alias', 'n', 's', 'r2')");

  Value current = kg::_graph_stats(g.db, false);
  EXPECT_EQ(current.dump(),
            R"({"node_count":2,"edge_count":1,"episode_count":2,"term_count":2,"alias_count":2,"agent_count":1,)"
            R"("source_count":1,"node_kinds":{"claim":1,"entity":1},"edge_kinds":{"about":1},)"
            R"("projection_version":"knowledge-graph/5"})");
  Value history = kg::_graph_stats(g.db, true);
  // The history view applies no condition to nodes, so it must match the plain row count, which is
  // 4 here.
  EXPECT_EQ(history["node_count"], g.count("select count(*) from knowledge_nodes"));
  EXPECT_EQ(history["edge_count"], 3);
  EXPECT_EQ(history["episode_count"], 3);
  EXPECT_EQ(history["agent_count"], 2);
  EXPECT_EQ(history["source_count"], 2);
  // Terms are counted alike in both views; the history flag changes nothing for them.
  EXPECT_EQ(history["term_count"], current["term_count"]);
  EXPECT_EQ(history["edge_kinds"]["about"], 2);
  EXPECT_EQ(history["node_kinds"]["claim"], 2);
  // The public function called without further arguments must give the current view, not history.
  EXPECT_EQ(kg::graph_stats(g.db).dump(), current.dump());
}

}  // namespace
