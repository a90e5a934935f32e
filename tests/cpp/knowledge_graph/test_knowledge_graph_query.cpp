// The graph's reading side: the time-view clause texts and parameters, the
// horizon and visibility tests, the evidence rules, and the clauses run
// against a small hand-built graph.
#include <gtest/gtest.h>

#include <memory>

#include "vesk_runtime/knowledge_graph/query.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace kg = vesk::knowledge_graph;
using vesk::sqlite::Connection;
using vesk::sqlite::Params;
using vesk::sqlite::Row;
using vesk::sqlite::SqlValue;

// Serves both as a bound SQL parameter and as the horizon for the in-memory tests. The offset is
// written out because some of these comparisons fall back to plain text.
constexpr const char* kAt = "2024-05-01T00:00:00+00:00";

// A node with no linked episodes passes; otherwise at least one linked episode must be recorded by
// the instant and not yet expired. The text is matched character for character, and its two
// placeholders each take the instant.
const std::string kNodeEpisodesAsOf =
    "(not exists (select 1 from knowledge_node_episodes ne where ne.node_id = n.id) or exists (select 1 from "
    "knowledge_node_episodes ne join knowledge_episodes ep on ep.id = ne.episode_id where ne.node_id = n.id and "
    "ep.recorded_at <= ? and (ep.expired_at is null or ep.expired_at > ?)))";

// Order matters here: the result is compared position by position with the parameters a clause
// builder appended.
Params texts(std::initializer_list<const char*> items) {
  Params out;
  for (const char* s : items) out.emplace_back(s);
  return out;
}

// Splits the pairs into two parallel vectors, so a column's name and its value share one index.
Row row(std::vector<std::pair<std::string, SqlValue>> cols) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<SqlValue> values;
  for (auto& [k, v] : cols) {
    names->push_back(k);
    values.push_back(v);
  }
  return Row(names, values);
}

TEST(GraphTimeViews, NodeClausesPerView) {
  // The existing entry shows that the builder appends to the caller's parameters and does not
  // replace them.
  Params params = texts({"caller"});
  // With an instant given, the history flag lifts nothing: all four as-of clauses still appear.
  auto asof = kg::_node_time_clauses(params, kAt, /*include_history=*/true);
  ASSERT_EQ(asof.size(), 4u);
  EXPECT_EQ(asof[0], "coalesce(n.valid_from, n.created_at) <= ?");
  EXPECT_EQ(asof[1], "(n.valid_to is null or n.valid_to > ?)");
  // A retired status hides a node only if its last update is not after the instant; a later update
  // means the node may still have been live then.
  EXPECT_EQ(asof[2], "(n.status not in (?,?,?,?) or n.updated_at > ?)");
  EXPECT_EQ(asof[3], kNodeEpisodesAsOf);
  // Values follow the placeholders from left to right: one instant each for the start and end of
  // validity, four statuses, one instant for updated_at, then two for the episode clause. That
  // makes nine, after the caller's own.
  EXPECT_EQ(params, texts({"caller", kAt, kAt, "contradicted", "deleted_soft", "deprecated", "superseded", kAt, kAt,
                           kAt}));

  // For the clause builders an empty instant means the same as an unset one, the current view.
  // _node_visible_at differs, since it takes "" as a real instant.
  for (const kg::At& none : {kg::At{}, kg::At{""}}) {
    Params p;
    auto current = kg::_node_time_clauses(p, none, false);
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0], "n.status not in (?,?,?,?)");
    // The active status is a literal in the SQL, so this clause adds no parameter and only the
    // four statuses are bound.
    EXPECT_EQ(current[1],
              "(not exists (select 1 from knowledge_node_episodes ne where ne.node_id = n.id) or exists (select 1 "
              "from knowledge_node_episodes ne join knowledge_episodes ep on ep.id = ne.episode_id where ne.node_id "
              "= n.id and ep.status = 'active'))");
    EXPECT_EQ(p, texts({"contradicted", "deleted_soft", "deprecated", "superseded"}));
    Params h = texts({"x"});
    // History without an instant applies no restriction, so there are no clauses and the
    // parameters stay untouched.
    EXPECT_TRUE(kg::_node_time_clauses(h, none, true).empty());
    EXPECT_EQ(h, texts({"x"}));
  }
}

TEST(GraphTimeViews, EdgeClausesPerView) {
  Params params = texts({"caller"});
  // Edges carry their own expired_at, and the as-of view relies on it: unlike nodes, they get
  // neither a status clause nor an episode clause here.
  auto asof = kg::_edge_time_clauses(params, kAt, false);
  EXPECT_EQ(asof, (std::vector<std::string>{"coalesce(e.valid_from, e.created_at) <= ?",
                                            "(e.valid_to is null or e.valid_to > ?)",
                                            "(e.expired_at is null or e.expired_at > ?)"}));
  EXPECT_EQ(params, texts({"caller", kAt, kAt, kAt}));
  Params p;
  // The current view brings back the status and episode clauses and wants expired_at to be null,
  // whatever time the edge expired.
  auto current = kg::_edge_time_clauses(p, "", false);
  ASSERT_EQ(current.size(), 3u);
  EXPECT_EQ(current[0], "e.status not in (?,?,?,?)");
  EXPECT_EQ(current[1], "e.expired_at is null");
  EXPECT_EQ(current[2],
            "(not exists (select 1 from knowledge_edge_episodes ee where ee.edge_id = e.id) or exists (select 1 from "
            "knowledge_edge_episodes ee join knowledge_episodes ep on ep.id = ee.episode_id where ee.edge_id = e.id "
            "and ep.status = 'active'))");
  EXPECT_EQ(p, texts({"contradicted", "deleted_soft", "deprecated", "superseded"}));
  Params h;
  EXPECT_TRUE(kg::_edge_time_clauses(h, std::nullopt, true).empty());
  EXPECT_TRUE(h.empty());
}

TEST(GraphTimeViews, EpisodeFilter) {
  // The leading 1=1 keeps the list non-empty even when no filter applies, so a caller can join it
  // straight after "where".
  auto [c1, p1] = kg::_episode_filter_clauses("ns1", "sc", "agent-a", kAt, false);
  EXPECT_EQ(c1, (std::vector<std::string>{"1=1", "ep.ns = ?", "ep.scope = ?", "ep.agent_id = ?",
                                          "ep.recorded_at <= ?", "(ep.expired_at is null or ep.expired_at > ?)"}));
  EXPECT_EQ(p1, texts({"ns1", "sc", "agent-a", kAt, kAt}));
  // Empty namespace and scope drop their filters just as a null agent does, and the empty instant
  // selects active episodes.
  auto [c2, p2] = kg::_episode_filter_clauses("", "", std::nullopt, "", false);
  EXPECT_EQ(c2, (std::vector<std::string>{"1=1", "ep.status = 'active'"}));
  EXPECT_TRUE(p2.empty());
  // History without an instant removes the status test but keeps the namespace filter.
  auto [c3, p3] = kg::_episode_filter_clauses("ns1", std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_EQ(c3, (std::vector<std::string>{"1=1", "ep.ns = ?"}));
  EXPECT_EQ(p3, texts({"ns1"}));
}

// Reached means at or before the horizon. A bare date is a prefix of the full time on that day, so
// as text it sorts before it.
TEST(GraphTimeViews, TimeReached) {
  const std::string h = kAt;
  EXPECT_TRUE(kg::_time_reached(SqlValue("2024-05-01T00:00:00Z"), h));
  // 02:00 at +02:00 is 00:00 UTC, half an hour before the horizon. Compared as text, "02:00" would
  // sort after "00:30", so the offsets have to be applied.
  EXPECT_TRUE(kg::_time_reached(SqlValue("2024-05-01T02:00:00+02:00"), "2024-05-01T00:30:00+00:00"));
  EXPECT_FALSE(kg::_time_reached(SqlValue("2024-05-01T00:00:01+00:00"), h));
  EXPECT_FALSE(kg::_time_reached(SqlValue("next week"), h));
  EXPECT_TRUE(kg::_time_reached(SqlValue("2024-04-30"), "2024-05-01"));
  // Null and empty times count as not reached, so a caller that treats a missing start or end
  // specially must test for that first.
  EXPECT_FALSE(kg::_time_reached(SqlValue(), h));
  EXPECT_FALSE(kg::_time_reached(SqlValue(""), h));
  // A bare date against an offset time: compared as text.
  EXPECT_TRUE(kg::_time_reached(SqlValue("2024-05-01"), h));
}

// The validity bounds are SqlValue so that a case can pass null and "" separately; the other
// columns are always text.
Row node_row(const char* status, SqlValue valid_from, SqlValue valid_to, const char* created, const char* updated) {
  return row({{"status", status},
              {"valid_from", valid_from},
              {"valid_to", valid_to},
              {"created_at", created},
              {"updated_at", updated}});
}

TEST(GraphTimeViews, NodeVisibleAt) {
  const char* before = "2024-01-01T00:00:00+00:00";
  const char* later = "2024-06-01T00:00:00+00:00";
  // Superseded after `at`: shown as it was at `at`, hidden now.
  Row late = node_row("superseded", before, SqlValue(), before, later);
  // The June update lies after the May instant, so the superseded status does not count yet. In
  // the early row below, the update is from January and the status does count.
  EXPECT_TRUE(kg::_node_visible_at(late, kAt));
  EXPECT_FALSE(kg::_node_visible_at(late, std::nullopt));
  Row early = node_row("superseded", before, SqlValue(), before, before);
  EXPECT_FALSE(kg::_node_visible_at(early, kAt));
  // Live but its validity ended in the past: hidden now.
  Row ended = node_row("asserted", before, "2024-02-01T00:00:00+00:00", before, before);
  // Without an instant the check also looks at valid_to, which the current-view SQL clauses for
  // nodes do not mention.
  EXPECT_FALSE(kg::_node_visible_at(ended, std::nullopt));
  EXPECT_TRUE(kg::_node_visible_at(ended, "2024-01-15T00:00:00+00:00"));
  EXPECT_TRUE(kg::_node_visible_at(node_row("asserted", SqlValue(), SqlValue(), before, before), std::nullopt));
  // "" is an instant before every start.
  EXPECT_FALSE(kg::_node_visible_at(node_row("asserted", "", SqlValue(), before, before), ""));
  // Empty valid_from: created_at is the start.
  EXPECT_FALSE(kg::_node_visible_at(node_row("asserted", "", SqlValue(), later, later), kAt));
}

// The id is fixed and the content hash null, so a verdict can depend only on the reference, the
// agent and the metadata.
Row episode(SqlValue ref, SqlValue agent, SqlValue meta) {
  return row({{"id", "episode:1"}, {"source_ref", ref}, {"content_hash", SqlValue()}, {"agent_id", agent},
              {"metadata_json", meta}});
}

TEST(EvidenceRules, Independence) {
  struct Case {
    SqlValue ref, agent, meta;
    bool independent;
  };
  // Metadata can rule an episode out whatever its reference: the non-empty string "no" counts as
  // true, and source_type is trimmed and lowercased. Null or empty metadata acts like an empty
  // object. For chat references the last segment decides, after spaces, trailing slashes and case
  // are removed, and it must match whole: "assistant-notes" passes. An agent reference is ruled
  // out only when it names the row's own agent.
  const std::vector<Case> cases = {
      {"raw://doc", SqlValue(), "{\"direct_mirl\":true}", false},
      {"raw://doc", SqlValue(), "{\"model_output\":\"no\"}", false},
      {"raw://doc", SqlValue(), "{\"model_output\":false,\"source_type\":\"  LLM \"}", false},
      {"raw://doc", SqlValue(), "{\"model_output\":false,\"source_type\":\"provider_trace\"}", false},
      {"raw://doc", SqlValue(), "{\"source_type\":\"user\"}", true},
      {"raw://doc", SqlValue(), SqlValue(), true},
      {"raw://doc", SqlValue(), "", true},
      {" chat://t7/Assistant// ", SqlValue(), "{}", false},
      {"chat://t7/user", "planner", "{}", true},
      {"chat://t7/model", SqlValue(), "{}", false},
      {"chat://t7/assistant-notes", SqlValue(), "{}", true},
      {"file://x/assistant", SqlValue(), "{}", true},
      {"agent://planner/run-1", "planner", "{}", false},
      {"agent://planner/run-1", "", "{}", true},
      {"agent://planner/run-1", SqlValue(), "{}", true},
      {"file://notes.txt", "planner", "{}", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(kg::_episode_is_independent(episode(cases[i].ref, cases[i].agent, cases[i].meta)),
              cases[i].independent)
        << "case " << i;
  }
  // Text that does not parse as JSON raises ValueError, while valid JSON that is not an object
  // raises TypeError.
  EXPECT_THROW(kg::_episode_is_independent(episode("x", SqlValue(), "{bad")), vesk::py::ValueError);
  EXPECT_THROW(kg::_episode_is_independent(episode("x", SqlValue(), "[1]")), vesk::py::TypeError);
}

// The key comes from the first non-blank value among source reference, content hash and row id.
// Its prefix names the kind used, which keeps equal texts of different kinds apart. References are
// trimmed but keep their case.
TEST(EvidenceRules, KeysAndBasis) {
  auto key = [](SqlValue ref, SqlValue hash) {
    return kg::_evidence_key(row({{"id", "episode:abc"}, {"source_ref", ref}, {"content_hash", hash}}));
  };
  EXPECT_EQ(key("  raw://Doc  ", "h"), "source:raw://Doc");
  EXPECT_NE(key("raw://Doc", SqlValue()), key("raw://doc", SqlValue()));
  EXPECT_EQ(key("", " h1 "), "content:h1");
  // The prefix goes in front of the whole id, which already starts with "episode:", hence the
  // doubled word.
  EXPECT_EQ(key(SqlValue(), SqlValue()), "episode:episode:abc");

  auto basis = [](const char* status, SqlValue props) {
    return kg::_row_epistemic_basis(row({{"status", status}, {"properties_json", props}}));
  };
  EXPECT_EQ(basis("asserted", "{\"epistemic_basis\":\" Inferred \"}"), "inferred");
  // "assumed" is not an accepted basis, so the status decides. A valid property wins over the
  // status, as the inferred row with an explicit property shows.
  EXPECT_EQ(basis("hypothetical", "{\"epistemic_basis\":\"assumed\"}"), "hypothetical");
  EXPECT_EQ(basis("asserted", "{}"), "explicit");
  EXPECT_EQ(basis("inferred", "{\"epistemic_basis\":\"explicit\"}"), "explicit");
  // Unlike the property, the status is matched with its exact case, so the capitalised form falls
  // through to the default.
  EXPECT_EQ(basis("Hypothetical", SqlValue()), "explicit");
  EXPECT_THROW(basis("asserted", "[]"), vesk::py::TypeError);
}

// The clauses run as SQL: a node with only superseded episodes leaves the
// current view; a node superseded after `at` stays in the as-of view.
TEST(GraphTimeViews, ClausesSelectRows) {
  Connection db(":memory:");
  db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
  kg::init_knowledge_graph(db);
  // valid_from is left null, so the as-of clause falls back to created_at through its coalesce.
  auto node = [&](const char* id, const char* status, const char* created, const char* updated) {
    db.execute(
        "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
        "properties_json) values (?, 'claim', ?, 'default', 'project', ?, 1.0, ?, ?, '{}')",
        {id, id, status, created, updated});
  };
  node("clm:live", "asserted", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00");
  node("clm:gone", "superseded", "2024-01-01T00:00:00+00:00", "2024-06-01T00:00:00+00:00");
  node("clm:stale", "asserted", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00");
  // Recorded in January and expired in July, this episode still supports its node at the May
  // instant, though its status is no longer active.
  db.execute(
      "insert into knowledge_episodes (id, source_record_id, source_ref, ns, scope, status, recorded_at, "
      "expired_at, metadata_json) values ('episode:s', 'raw:a', 'raw://a', 'default', 'project', 'superseded', '2024-01-01T00:00:00+00:00', "
      "'2024-07-01T00:00:00+00:00', '{}')");
  db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values ('clm:stale', "
             "'episode:s', 'raw:a')");
  // Clauses are joined in the order they were built, because the placeholders are positional. The
  // 1=1 keeps the statement valid when history yields no clauses, and the sort makes the id lists
  // comparable.
  auto select = [&](const kg::At& at, bool history) {
    Params params;
    auto clauses = kg::_node_time_clauses(params, at, history);
    std::string sql = "select n.id from knowledge_nodes n where 1=1";
    for (const auto& c : clauses) sql += " and " + c;
    sql += " order by n.id";
    std::vector<std::string> ids;
    for (const Row& r : db.execute(sql, params).rows) ids.push_back(r[0].as_text());
    return ids;
  };
  // clm:gone fails on status and clm:stale on its only episode; clm:live has no linked episodes
  // and passes through the "not exists" branch.
  EXPECT_EQ(select(std::nullopt, false), (std::vector<std::string>{"clm:live"}));
  EXPECT_EQ(select(std::string(kAt), false), (std::vector<std::string>{"clm:gone", "clm:live", "clm:stale"}));
  EXPECT_EQ(select(std::nullopt, true), (std::vector<std::string>{"clm:gone", "clm:live", "clm:stale"}));
}

}  // namespace
