// The graph search's index of shown texts against the plain full scan of
// what the dashboard shows: on skewed data (a word most claims hold, a rare
// one, one none holds, texts of one and two letters, "%" and "_", several
// alphabets, every apostrophe form, composed and decomposed letters, two
// namespaces), after another program writes the graph tables with plain SQL
// (which has none of our SQL functions), and after the projection folds what
// it wrote. Also the one fold of names the search uses, the set-up on a store
// made before the index, and a search that stops when its caller has gone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/search_index.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace kg = vesk::knowledge_graph;
using vesk::py::Value;
using vesk::sqlite::Connection;
using vesk::sqlite::Params;
using vesk::sqlite::Row;

// The names of the people, each written in the form a user might type:
// every apostrophe form, composed and decomposed letters, several alphabets.
const std::vector<std::string> kPeople = {
    "D\u2019Arcy Lane", "D'Arcy Moss", "D\u02BCarcy Roe", "O'Brien", "O\u2019Brien", "O`Brien", "O\uFF07Brien",
    "Zo\u00EB O'Brien", "Jos\u00E9 Ruiz", "Jose\u0301 Diaz", "Jose Pinto", "\u03A3\u03BF\u03C6\u03AF\u03B1",
    "\u0130stanbul Ltd", "Stra\u00DFe Nord", "\u0141\u00F3d\u017A Film", "100% Sure_Thing", "Quote\"d Name"};

std::string json_text(const std::string& s) { return Value(s).dump(); }

// A graph written row by row as another program would write it: in "a"
// 300 memories (a claim naming one of the people, most of them one person;
// its source, evidence span, value and episode), every tenth in "b"; most
// claims hold "nurse", a few "Kraków"; provenance nodes, and nodes whose
// properties are no JSON.
void write_graph(Connection& db) {
  db.begin_immediate();
  const auto node = [&](const std::string& id, const std::string& kind, const std::string& label,
                        const std::string& ns, const std::string& properties) {
    db.execute(
        "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
        "source_record_id, synthetic, properties_json) values (?, ?, ?, ?, 's', 'asserted', 1, '2024-01-01', "
        "'2024-01-01', ?, 0, ?)",
        {id, kind, label, ns, id, properties});
  };
  for (std::size_t p = 0; p < kPeople.size(); ++p) {
    node("ent:" + std::to_string(p), p % 2 ? "Entity" : "entity", kPeople[p], p % 5 == 4 ? "b" : "a",
         "{\"reference\": \"ent:" + std::to_string(p) + "\"}");
  }
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i), ns = i % 10 == 9 ? "b" : "a";
    const std::string person = "ent:" + std::to_string(i % 3 ? 0 : (i / 3) % kPeople.size());
    const std::string words = std::string(i % 5 ? "works as a nurse" : "repaired a bike") +
                              (i % 97 == 5 ? " in Krak\u00F3w" : "") + (i % 50 == 7 ? " at 100% of the e_t" : "");
    node("clm:" + n, "claim", "claim " + n, ns,
         "{\"attrs\": {\"object\": " + json_text(words) + ", \"subject\": \"" + person +
             "\", \"predicate\": \"content\"}, \"facets\": {\"what\": " + json_text(words) + "}}");
    const std::string preview = kPeople[i % kPeople.size()] + " " + words + ".";
    node("raw:" + n, "source", "raw " + n, ns, "{\"content_preview\": " + json_text(preview) + "}");
    node("span:" + n, "evidence", "span " + n, ns,
         "{\"attrs\": {\"raw_id\": \"raw:" + n + "\", \"start\": 0, \"end\": 9}}");
    node("value:" + n, "value", "value " + n, ns, "{\"reference\": " + json_text(words) + "}");
    if (i % 20 == 0) {
      node("prov:" + n, "provenance", "prov " + n, ns,
           "{\"attrs\": {\"activity\": \"write_note\", \"agent\": \"bot.nl\"}}");
    }
    if (i % 40 == 0) node("odd:" + n, "entity", "Odd O\u2019Brien " + n, ns, "not json");
    db.execute(
        "insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, status, "
        "valid_at, recorded_at, expired_at, metadata_json) values (?, ?, 'file://x', 'h', null, ?, 's', 'active', null, "
        "'2024-01-01', null, '{}')",
        {"episode:" + n, "raw:" + n, ns});
  }
  db.commit();
}

Connection graph_db(const std::string& path) {
  Connection db(path);
  db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
  kg::init_knowledge_graph(db);
  kg::ensure_name_fold(db);
  return db;
}

// "0:id" for a node, "1:id" for an episode.
using Hits = std::set<std::string>;

// The plain full scan: every node and episode of `ns`, its shown text folded
// and searched.
Hits full_scan(Connection& db, const std::string& ns, const std::string& query) {
  const std::string q = vesk::py::name_fold(query), fold = kg::NAME_FOLD_SQL;
  Hits out;
  db.each("select n.id from knowledge_nodes n where n.ns = ? and instr(" + fold + "(" + kg::SHOWN_NODE_TEXT +
              "), ?) > 0",
          {ns, q}, [&](Row& row) { out.insert("0:" + row[0].as_text()); });
  db.each("select ep.id from knowledge_episodes ep where ep.ns = ? and instr(" + fold + "(" + kg::SHOWN_EPISODE_TEXT +
              "), ?) > 0",
          {ns, q}, [&](Row& row) { out.insert("1:" + row[0].as_text()); });
  return out;
}

// The index's matches, those of `ns`.
Hits indexed(Connection& db, const std::string& ns, const std::string& query) {
  Params params;
  const std::string hits = kg::search_hits_sql(db, vesk::py::name_fold(query), ns, params);
  params.emplace_back(ns);
  params.emplace_back(ns);
  Hits out;
  db.each("select h.id, h.episode from (" + hits +
              ") h where (h.episode = 0 and exists (select 1 from knowledge_nodes n where n.id = h.id and n.ns = ?)) or "
              "(h.episode = 1 and exists (select 1 from knowledge_episodes ep where ep.id = h.id and ep.ns = ?))",
          params, [&](Row& row) { out.insert(std::to_string(row[1].as_int()) + ":" + row[0].as_text()); });
  return out;
}

const std::vector<std::string> kQueries = {
    "nurse", "NURSE", "Krak\u00F3w", "KRAK\u00D3W", "umbrella", "n", "ur", "\u00F3", "%", "_", "100%", "e_t", "%%",
    "D'Arcy", "D\u2019Arcy", "d\u02BCarcy", "O'Brien", "O\u2019BRIEN", "o\u00B4brien", "Jos\u00E9", "Jose\u0301",
    "Jose", "\u03C3\u03BF\u03C6\u03AF\u03B1", "\u03A3\u039F\u03A6\u038A\u0391", "stra\u00DFe", "STRASSE",
    "\u0130stanbul", "\u0142\u00F3d\u017A", "Quote\"d", "\"", "write note", "by bot.nl", "nurse D'Arcy",
    "bike 0", "raw 1", "span", "reference", "attrs", "bike ent:", "e", "1", "0", "a", "t", " ", "zq", "ot", "nl",
    "w", "ów", "l"};

// (A text of one or two characters found from the index, and from the
// namespace's texts, as one held too often for the index is.)
void expect_as_full_scan(Connection& db, const std::string& when) {
  const kg::SearchWalk kept = kg::search_walk();
  for (const std::int64_t instances : {kept.short_text_instances, std::int64_t{0}}) {
    kg::search_walk().short_text_instances = instances;
    for (const std::string ns : {"a", "b", "zz"}) {
      for (const std::string& q : kQueries) {
        EXPECT_EQ(indexed(db, ns, q), full_scan(db, ns, q))
            << when << ": " << q << " in " << ns << " (" << instances << " instances)";
      }
    }
  }
  kg::search_walk() = kept;
}

std::int64_t unfolded(Connection& db) {
  return db.execute("select count(*) from knowledge_search_text where folded is null").rows[0][0].as_int();
}

void expect_index_whole(Connection& db) {
  EXPECT_NO_THROW(db.execute("insert into knowledge_search_fts (knowledge_search_fts, rank) values ('integrity-check', 1)"));
  db.commit();
}

// Another program's writes, through SQLite alone.
void write_as_another_program(const std::string& path) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  for (const char* sql : {
           // A person renamed: the claims that name her read the new name.
           "update knowledge_nodes set label = 'Krak\u00F3w Umbrella' where id = 'ent:0'",
           // A source's words: its evidence span and episode read them.
           "update knowledge_nodes set properties_json = json_set(properties_json, '$.content_preview', 'Umbrella "
           "D\u2019Arcy nurse') where id = 'raw:1'",
           // New nodes, one of a claim naming a person stored later.
           "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
           "synthetic, properties_json) values ('clm:new', 'claim', 'new', 'a', 's', 'asserted', 1, 't', 't', 0, "
           "'{\"attrs\": {\"object\": \"umbrella nurse\", \"subject\": \"ent:later\"}}')",
           "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
           "synthetic, properties_json) values ('ent:later', 'entity', 'O\u2019Brien Later', 'a', 's', 'asserted', 1, "
           "'t', 't', 0, '{}')",
           "insert or replace into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, "
           "updated_at, synthetic, properties_json) values ('value:2', 'value', 'v', 'a', 's', 'asserted', 1, 't', "
           "'t', 0, '{\"reference\": \"D''Arcy umbrella\"}')",
           // Deleted: a person (the claims naming it lose the name) and a source.
           "delete from knowledge_nodes where id = 'ent:3'", "delete from knowledge_nodes where id = 'raw:4'",
           // Moved to the other namespace; an id changed.
           "update knowledge_nodes set ns = 'b' where id in ('clm:6', 'raw:6')",
           "update knowledge_nodes set id = 'ent:renamed' where id = 'ent:1'",
           // Moved in the listing: to another time (a tie with others), to
           // another kind.
           "update knowledge_nodes set created_at = '2024-01-02' where id in ('clm:20', 'raw:21', 'ent:2', "
           "'span:22')",
           "update knowledge_nodes set kind = 'Claim' where id = 'clm:23'",
           "update knowledge_episodes set recorded_at = '2024-02-01' where id in ('episode:22', 'episode:25')",
           // Episodes: one deleted, one moved to its source, a new one whose
           // source is stored later.
           "delete from knowledge_episodes where id = 'episode:11'",
           "update knowledge_episodes set source_record_id = 'raw:11' where id = 'episode:10'",
           "insert into knowledge_episodes (id, source_record_id, ns, scope, status, recorded_at, metadata_json) "
           "values ('episode:new', 'raw:new', 'b', 's', 'active', 't', '{}')",
           "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
           "synthetic, properties_json) values ('raw:new', 'source', 'raw new', 'b', 's', 'asserted', 1, 't', 't', 0, "
           "'{\"content_preview\": \"An umbrella for J\u00D3SE\"}')",
       }) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  sqlite3_close(other);
}

// A node and an edge of namespace "h", scope "s", written by plain SQL, all
// at one time (the ties a search's order must break by id).
void plain_node(Connection& db, const std::string& id, const std::string& kind, const std::string& label) {
  db.execute(
      "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
      "source_record_id, synthetic, properties_json) values (?, ?, ?, 'h', 's', 'asserted', 1, '2024-01-01', "
      "'2024-01-01', ?, 0, '{}')",
      {id, kind, label, id});
}

void plain_edge(Connection& db, const std::string& id, const std::string& src, const std::string& dst,
                const std::string& status) {
  db.execute(
      "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
      "created_at, updated_at, source_record_id, properties_json) values (?, ?, ?, 'p', 'k', 'h', 's', ?, 1, "
      "'2024-01-01', '2024-01-01', ?, '{}')",
      {id, src, dst, status, src});
}

class SearchIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vesk::testing::make_temp_dir("vesk-search-index");
    path_ = (dir_ / "graph.db").string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(SearchIndex, FindsWhatAFullScanFindsAsTheGraphChanges) {
  Connection db = graph_db(path_);
  write_graph(db);
  // Written with plain SQL: unfolded until the projection folds them, and
  // found all the same.
  EXPECT_GT(unfolded(db), 0);
  expect_as_full_scan(db, "written, unfolded");
  kg::refresh_search_text(db);
  db.commit();
  EXPECT_EQ(unfolded(db), 0);
  expect_index_whole(db);
  expect_as_full_scan(db, "folded");
  // The skew is there: the frequent word in most claims, the rare in few.
  EXPECT_GT(full_scan(db, "a", "nurse").size(), 600u);
  EXPECT_LT(full_scan(db, "a", "Krak\u00F3w").size(), 20u);
  EXPECT_TRUE(full_scan(db, "a", "umbrella").empty());

  write_as_another_program(path_);
  EXPECT_GT(unfolded(db), 0);
  EXPECT_FALSE(full_scan(db, "a", "umbrella").empty());
  expect_as_full_scan(db, "after another program's writes");
  // The projection's next write folds them.
  db.begin_immediate();
  kg::remove_records(db, {"rec:none"});
  db.commit();
  EXPECT_EQ(unfolded(db), 0);
  expect_index_whole(db);
  expect_as_full_scan(db, "after the projection's refresh");
}

// Every apostrophe form reads as one, a composed letter as its decomposed
// spelling, case folds in every alphabet, and an accent stays a letter.
TEST_F(SearchIndex, NamesAreFoundInEveryFormTheyAreWritten) {
  Connection db = graph_db(path_);
  write_graph(db);
  kg::refresh_search_text(db);
  db.commit();
  const auto people = [&](const std::string& query) {
    std::set<std::string> out;
    for (const std::string ns : {"a", "b"}) {
      for (const std::string& hit : indexed(db, ns, query)) {
        const std::string id = hit.substr(2);
        if (id.starts_with("ent:")) out.insert(kPeople[std::stoul(id.substr(4))]);
      }
    }
    return out;
  };
  const std::set<std::string> darcy = {"D\u2019Arcy Lane", "D'Arcy Moss", "D\u02BCarcy Roe"};
  const std::set<std::string> obrien = {"O'Brien", "O\u2019Brien", "O`Brien", "O\uFF07Brien", "Zo\u00EB O'Brien"};
  const std::set<std::string> jose = {"Jos\u00E9 Ruiz", "Jose\u0301 Diaz"};
  struct Case {
    std::string query;
    std::set<std::string> found;
  };
  for (const Case& c : std::vector<Case>{{"D'Arcy", darcy},
                                         {"D\u2019Arcy", darcy},
                                         {"d\u02BCARCY", darcy},
                                         {"O'Brien", obrien},
                                         {"O\u2019Brien", obrien},
                                         {"o\u2018brien", obrien},
                                         {"Jos\u00E9", jose},
                                         {"Jose\u0301", jose},
                                         {"JOS\u00C9", jose},
                                         {"Jose", {"Jose Pinto"}},
                                         {"\u03A3\u039F\u03A6\u038A\u0391", {"\u03A3\u03BF\u03C6\u03AF\u03B1"}},
                                         {"STRASSE", {"Stra\u00DFe Nord"}},
                                         {"istanbul", {"\u0130stanbul Ltd"}},
                                         {"\u0130STANBUL", {"\u0130stanbul Ltd"}},
                                         {"i\u0307stanbul", {"\u0130stanbul Ltd"}},
                                         {"\u0141\u00D3D\u0179", {"\u0141\u00F3d\u017A Film"}},
                                         {"Lodz", {}},
                                         {"%", {"100% Sure_Thing"}},
                                         {"e_t", {"100% Sure_Thing"}},
                                         {"_", {"100% Sure_Thing"}},
                                         {"%_", {}},
                                         {"e\"d", {"Quote\"d Name"}}}) {
    EXPECT_EQ(people(c.query), c.found) << c.query;
  }
  // The one fold, on its own.
  EXPECT_EQ(vesk::py::name_fold("D\u2019Arcy"), "d'arcy");
  EXPECT_EQ(vesk::py::name_fold("Jose\u0301"), vesk::py::name_fold("JOS\u00C9"));
  EXPECT_NE(vesk::py::name_fold("Jose"), vesk::py::name_fold("Jos\u00E9"));
  EXPECT_EQ(vesk::py::name_fold("\u01F0"), "\u01F0");  // folds to j and a caron, composed again
  EXPECT_EQ(vesk::py::name_fold("plain ascii"), "plain ascii");
  EXPECT_EQ(vesk::py::name_fold("\u0130lkay"), "ilkay");
  EXPECT_EQ(vesk::py::name_fold("I\u0307LKAY"), "ilkay");
  EXPECT_EQ(vesk::py::name_fold("\u0131lkay"), "\u0131lkay");  // the dotless i stays a letter of its own
}

// A store whose folded texts an earlier fold made ("İ" as "i" and a
// combining dot) is folded again once, when it is opened: a search for
// "istanbul" then finds "İstanbul"; opened again, nothing is written.
TEST_F(SearchIndex, TextsOfAnEarlierFoldAreFoldedAgainOnce) {
  {
    Connection db = graph_db(path_);
    write_graph(db);
    kg::refresh_search_text(db);
    db.execute("update knowledge_search_text set folded = replace(folded, 'istanbul', 'i\u0307stanbul')");
    db.execute("drop index idx_knowledge_search_text_dotted_i");
    db.commit();
    ASSERT_TRUE(indexed(db, "a", "istanbul").empty());
  }
  Connection db = graph_db(path_);
  std::set<std::string> found;
  for (const std::string ns : {"a", "b"})
    for (const std::string& hit : indexed(db, ns, "istanbul")) found.insert(hit);
  EXPECT_TRUE(found.contains("0:ent:12")) << kPeople[12];
  expect_as_full_scan(db, "folded again");
  kg::refresh_search_text(db);
  db.commit();
  EXPECT_EQ(unfolded(db), 0);
  const int before = sqlite3_total_changes(db.handle());
  kg::init_knowledge_graph(db);
  EXPECT_EQ(sqlite3_total_changes(db.handle()), before);
}

// A store made before the indexes of its texts' last characters gets them
// when it is opened, and its texts of one or two characters are found from
// them; opened again, nothing is written.
TEST_F(SearchIndex, AStoreWithoutTheIndexesOfTextEndsGetsThemOnOpening) {
  {
    Connection db = graph_db(path_);
    write_graph(db);
    kg::refresh_search_text(db);
    db.execute("drop index idx_knowledge_search_text_end1");
    db.execute("drop index idx_knowledge_search_text_end2");
    db.commit();
  }
  Connection db = graph_db(path_);
  for (const char* name : {"idx_knowledge_search_text_end1", "idx_knowledge_search_text_end2"})
    EXPECT_TRUE(db.execute("select 1 from sqlite_master where type = 'index' and name = ?", {std::string(name)}).first())
        << name;
  expect_as_full_scan(db, "ends indexed on opening");
  const int before = sqlite3_total_changes(db.handle());
  kg::init_knowledge_graph(db);
  EXPECT_EQ(sqlite3_total_changes(db.handle()), before);
}

// Drops the index as a store made before it lacks it.
void drop_index(Connection& db) {
  db.begin_immediate();
  for (const char* name : {"knowledge_nodes_search_insert", "knowledge_nodes_search_update",
                           "knowledge_nodes_search_delete", "knowledge_episodes_search_insert",
                           "knowledge_episodes_search_update", "knowledge_episodes_search_delete"})
    db.execute(std::string("drop trigger ") + name);
  db.execute("drop table knowledge_search_fts");
  db.execute("drop table knowledge_search_text");
  db.commit();
}

bool has_table(Connection& db, const std::string& name) {
  return db.execute("select 1 from sqlite_master where type = 'table' and name = ?", {name}).first() != nullptr;
}

// A store made before the index gets it, filled from what is stored; a store
// that has it is left as it is.
TEST_F(SearchIndex, SetUpMakesTheIndexOnceFromWhatIsStored) {
  {
    Connection db = graph_db(path_);
    write_graph(db);
    drop_index(db);
    // Written while the store had no index.
    db.execute("update knowledge_nodes set label = 'Umbrella Person' where id = 'ent:2'");
    db.commit();
  }
  Connection db = graph_db(path_);
  EXPECT_EQ(unfolded(db), 0);
  expect_index_whole(db);
  expect_as_full_scan(db, "made on opening");
  EXPECT_FALSE(indexed(db, "a", "umbrella person").empty());
  const int before = sqlite3_total_changes(db.handle());
  kg::init_knowledge_graph(db);
  EXPECT_EQ(sqlite3_total_changes(db.handle()), before);
}

// The rows of the search index whose kept place in the listing (a node's
// kind and created_at, an episode's recorded_at) differs from what is
// stored, and the nodes and episodes without a row.
std::int64_t misplaced(Connection& db) {
  return db.execute(
             "select (select count(*) from knowledge_nodes n left join knowledge_search_text s on s.id = n.id and "
             "s.episode = 0 where s.search_id is null or s.kind is not n.kind or s.at is not n.created_at or s.ns is "
             "not n.ns or s.scope is not n.scope) + (select count(*) from knowledge_episodes ep left join "
             "knowledge_search_text s on s.id = ep.id and s.episode = 1 where s.search_id is null or s.kind is not "
             "null or s.at is not ep.recorded_at or s.ns is not ep.ns or s.scope is not ep.scope) + (select count(*) "
             "from knowledge_search_text s where not exists (select 1 from knowledge_nodes n where n.id = s.id and "
             "s.episode = 0) and not exists (select 1 from knowledge_episodes ep where ep.id = s.id and s.episode = "
             "1))")
      .rows[0][0]
      .as_int();
}

// The fill runs in steps: a fill that stopped half-way (the process died
// between two steps) is finished by the next opening, and what was written
// between the steps is in the index as stored.
TEST_F(SearchIndex, AFillLeftHalfWayIsFinishedByTheNextOpening) {
  {
    Connection db = graph_db(path_);
    write_graph(db);
    kg::refresh_search_text(db);
    db.commit();
    // Half-way through the nodes; no episode filled yet; a node renamed
    // and one deleted since that step (the triggers kept them).
    db.begin_immediate();
    db.execute("create table knowledge_search_fill (what integer primary key, after text not null)");
    db.execute("insert into knowledge_search_fill (what, after) values (0, 'raw:2'), (1, '')");
    db.execute("delete from knowledge_search_text where (episode = 0 and id > 'raw:2') or episode = 1");
    db.execute("update knowledge_nodes set label = 'Umbrella Person' where id = 'ent:2'");
    db.execute("delete from knowledge_nodes where id = 'value:7'");
    db.commit();
    EXPECT_TRUE(indexed(db, "a", "nurse").size() < full_scan(db, "a", "nurse").size());
  }
  Connection db = graph_db(path_);
  EXPECT_FALSE(has_table(db, "knowledge_search_fill"));
  expect_index_whole(db);
  expect_as_full_scan(db, "finished on opening");
  EXPECT_FALSE(indexed(db, "a", "umbrella person").empty());
}

// The rows of the index, as the search reads them.
std::vector<std::string> index_rows(Connection& db) {
  std::vector<std::string> out;
  db.each("select quote(id) || '|' || episode || '|' || quote(ns) || '|' || quote(scope) || '|' || quote(reads) || "
          "'|' || quote(shown) || '|' || quote(folded) from knowledge_search_text order by id, episode",
          {}, [&](Row& row) { out.push_back(row[0].as_text()); });
  return out;
}

// Fills the index of a store made before it, under `fill`: the index's rows
// and the write transactions the opening committed.
std::pair<std::vector<std::string>, int> fill_counting_commits(const std::string& path, kg::SearchFill fill) {
  {
    Connection db(path);
    drop_index(db);
  }
  const kg::SearchFill kept = kg::search_fill();
  kg::search_fill() = fill;
  int commits = 0;
  Connection db(path);
  sqlite3_commit_hook(
      db.handle(),
      [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &commits);
  kg::init_knowledge_graph(db);
  sqlite3_commit_hook(db.handle(), nullptr, nullptr);
  kg::search_fill() = kept;
  return {index_rows(db), commits};
}

// The fill of a store made before the index writes it in many short
// transactions, not one that holds the lock for the whole fill, and ends
// with the very rows a fill in one step writes.
TEST_F(SearchIndex, TheFillOfAnOlderStoreRunsInManyTransactionsAndEndsAsAFillInOneStep) {
  std::size_t entries = 0;
  {
    Connection db = graph_db(path_);
    write_graph(db);
    db.commit();
    entries = index_rows(db).size();
  }
  ASSERT_GT(entries, 1000u);
  const auto [whole, whole_commits] =
      fill_counting_commits(path_, {std::chrono::hours(1), 1000000, std::chrono::milliseconds(0)});
  const auto [stepped, stepped_commits] =
      fill_counting_commits(path_, {std::chrono::milliseconds(0), 16, std::chrono::milliseconds(0)});
  EXPECT_EQ(whole.size(), entries);
  EXPECT_EQ(stepped, whole);
  EXPECT_LE(whole_commits, 3);
  // One statement of 16 entries a transaction: at least one commit for
  // each 16 entries.
  EXPECT_GE(stepped_commits, static_cast<int>(entries / 16)) << entries << " entries";
  Connection db = graph_db(path_);
  expect_index_whole(db);
  expect_as_full_scan(db, "filled in steps");
}

// Several openers of a store made before the index at once: one makes it,
// all of them return with it whole, and none fails on the others' lock.
TEST_F(SearchIndex, OpenersAtOnceMakeTheIndexOnceAndAllSucceed) {
  {
    Connection db = graph_db(path_);
    write_graph(db);
    kg::refresh_search_text(db);
    db.commit();
    for (int i = 0; i < 2000; ++i) {
      db.execute(
          "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
          "synthetic, properties_json) values (?, 'entity', ?, 'a', 's', 'asserted', 1, 't', 't', 0, '{}')",
          {"bulk:" + std::to_string(i), "Bulk Person " + std::to_string(i)});
    }
    db.commit();
    drop_index(db);
  }
  std::vector<std::thread> openers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 3; ++t) {
    openers.emplace_back([&] {
      try {
        Connection db = graph_db(path_);
        // A writer among the openers: its rows are in the index too.
        db.execute(
            "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
            "synthetic, properties_json) values (?, 'entity', 'Umbrella Opener', 'a', 's', 'asserted', 1, 't', 't', "
            "0, '{}')",
            {"opener:" + std::to_string(reinterpret_cast<std::uintptr_t>(&db))});
        db.commit();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failed;
      }
    });
  }
  for (std::thread& t : openers) t.join();
  EXPECT_EQ(failed.load(), 0);
  Connection db = graph_db(path_);
  EXPECT_FALSE(has_table(db, "knowledge_search_fill"));
  kg::refresh_search_text(db);
  db.commit();
  expect_index_whole(db);
  expect_as_full_scan(db, "made by openers at once");
  EXPECT_EQ(indexed(db, "a", "umbrella opener").size(), 3u);
  EXPECT_EQ(indexed(db, "a", "bulk person").size(), 2000u);
}

// Links the graph of write_graph as memories: each memory's claim, source,
// evidence span and value to its episode (every 30th claim to a second
// episode too, so it stands for no one memory), edges from each claim to
// the person it names, to its source and to one value that every claim of
// "a" names, and an agent linked to every claim;
// the times fall on a few days, so that many nodes tie; two memories are no
// longer active, a few nodes superseded, and a third of "a" in a scope
// of its own. (The nodes whose properties are no JSON are left out.)
void link_memories(Connection& db) {
  db.begin_immediate();
  // (A page reads the properties of its nodes as JSON.)
  db.execute("delete from knowledge_nodes where not json_valid(properties_json)");
  db.execute("update knowledge_nodes set created_at = '2024-01-0' || (abs(length(id) * 7 + unicode(substr(id, -1))) % 3 + 1)");
  db.execute("update knowledge_episodes set recorded_at = '2024-02-0' || (unicode(substr(id, -1)) % 2 + 1)");
  db.execute(
      "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
      "synthetic, properties_json) values ('agent:nurse.bot', 'agent', 'nurse.bot', 'a', 's', 'asserted', 1, "
      "'2024-01-01', '2024-01-01', 0, '{}')");
  const auto edge = [&](const std::string& id, const std::string& src, const std::string& dst, const std::string& ns) {
    db.execute(
        "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
        "created_at, updated_at, source_record_id, properties_json) values (?, ?, ?, 'p', 'k', ?, 's', 'asserted', 1, "
        "'2024-01-01', '2024-01-01', ?, '{}')",
        {id, src, dst, ns, src});
  };
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i), ns = i % 10 == 9 ? "b" : "a";
    for (const std::string& node : {"clm:" + n, "raw:" + n, "span:" + n, "value:" + n}) {
      db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values (?, ?, ?)",
                 {node, "episode:" + n, "raw:" + n});
    }
    if (i % 30 == 3) {
      db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values (?, ?, ?)",
                 {"clm:" + n, "episode:" + std::to_string(i + 1), "raw:" + std::to_string(i + 1)});
    }
    const std::string person = "ent:" + std::to_string(i % 3 ? 0 : (i / 3) % kPeople.size());
    edge("e:s:" + n, "clm:" + n, person, ns);
    edge("e:r:" + n, "clm:" + n, "raw:" + n, ns);
    edge("e:a:" + n, "agent:nurse.bot", "clm:" + n, ns);
    if (ns == "a") edge("e:h:" + n, "clm:" + n, "value:hub", ns);
  }
  db.execute(
      "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
      "synthetic, properties_json) values ('value:hub', 'value', 'Krak\u00F3w hub', 'a', 's', 'asserted', 1, "
      "'2024-01-01', '2024-01-01', 0, '{}')");
  // Two memories whose words hold "zzlink" in their source alone (so their
  // episodes are listed), and two provenance nodes of two memories each that
  // hold it too: listed after the episodes, linked to them.
  for (const char* n : {"40", "60"}) {
    db.execute("update knowledge_nodes set properties_json = json_set(properties_json, '$.content_preview', 'zzlink "
               "words') where id = ?",
               {std::string("raw:") + n});
    db.execute("update knowledge_nodes set properties_json = json_set(properties_json, '$.attrs.activity', 'zzlink') "
               "where id = ?",
               {std::string("prov:") + n});
    for (const char* episode : {"40", "60"}) {
      db.execute("insert into knowledge_node_episodes (node_id, episode_id, source_record_id) values (?, ?, ?)",
                 {std::string("prov:") + n, std::string("episode:") + episode, std::string("raw:") + episode});
    }
  }
  // A scope of its own for a third of "a" (nodes and episodes).
  db.execute("update knowledge_nodes set scope = 't' where ns = 'a' and abs(unicode(substr(id, -1))) % 3 = 0");
  db.execute("update knowledge_episodes set scope = 't' where ns = 'a' and abs(unicode(substr(id, -1))) % 3 = 0");
  // Out of the current view: the nodes of a memory no longer active, and
  // superseded ones.
  db.execute("update knowledge_episodes set status = 'expired' where id in ('episode:10', 'episode:21')");
  db.execute("update knowledge_nodes set status = 'superseded' where id in ('clm:12', 'raw:13', 'ent:4')");
  db.commit();
}

// The graph above with its memories linked and its texts folded.
Connection linked_graph(const std::string& path) {
  Connection db = graph_db(path);
  write_graph(db);
  link_memories(db);
  kg::refresh_search_text(db);
  db.commit();
  return db;
}

Value search_page(Connection& db, const std::string& ns, const std::string& query, std::int64_t offset,
                  std::int64_t limit, const std::string& scope = "") {
  kg::NamespacePageQuery q;
  q.namespace_ = ns;
  if (!scope.empty()) q.scope = scope;
  q.query = query;
  q.offset = offset;
  q.limit = limit;
  return kg::namespace_page(db, q);
}

// A search walked in listing order gives the very page that reading every
// match gives (entries, their "matches", edges, agent links, the next
// offset); its counts are those of every match, or, where it stopped before
// the end ("more"), counts of a part of them that reach past the page.
// Every match read, as a full scan of the index's texts: a text of one or
// two characters read from the namespace's texts.
kg::SearchWalk plain_reading() {
  kg::SearchWalk out{0, 0, INT64_MAX, 0};
  out.short_text_instances = 0;
  return out;
}

void expect_walk_as_every_match(Connection& db, const std::string& when) {
  const kg::SearchWalk kept = kg::search_walk();
  const std::vector<std::string> queries = {"nurse", "n", "e", "ur", "a", "raw", "Krak\u00F3w", "\u00F3", "o'brien",
                                            "O\u2019BRIEN", "jose\u0301", "umbrella", "q", "zq", "1", "bot", "span 1",
                                            "nl", "t", "w"};
  for (const auto& [ns, scope] : {std::pair{"a", ""}, std::pair{"b", ""}, std::pair{"a", "t"}}) {
    for (const std::string& query : queries) {
      for (const auto& [offset, limit] : {std::pair{0, 7}, std::pair{5, 20}, std::pair{40, 300}, std::pair{0, 1}}) {
        for (const int mode : {0, 1, 2}) {
          // (Every match read, a text of one or two characters from the
          // namespace's texts.)
          kg::search_walk() = plain_reading();
          const Value every = search_page(db, ns, query, offset, limit, scope);
          // (A walk that gives up reads every match, or, past `census_hits`
          // matches, walks to its page however far it lies; in mode 2 it
          // goes on for the entries that may match.)
          const bool census = mode == 1;
          kg::search_walk() = kg::SearchWalk{3, 400, 1, 0, census ? 0 : INT64_MAX};
          if (mode != 2) kg::search_walk().rows_per_hit = 0;
          const Value walked = search_page(db, ns, query, offset, limit, scope);
          kg::search_walk() = kept;
          const std::string where = when + ": \"" + query + "\" in " + ns + "/" + scope + " at " + std::to_string(offset) +
                                    (census ? " (census)" : mode == 2 ? " (rows per hit)" : "");
          EXPECT_FALSE(every["total"].contains("more")) << where;
          for (const char* key : {"nodes", "edges", "agent_links", "source_texts", "next_offset"})
            EXPECT_EQ(walked[key].dump(), every[key].dump()) << where << " (" << key << ")";
          if (!walked["total"].contains("more")) {
            EXPECT_EQ(walked["total"].dump(), every["total"].dump()) << where;
            continue;
          }
          const auto count = [](const Value& page, const char* key) { return page["total"][key].get<std::int64_t>(); };
          EXPECT_GT(count(walked, "nodes"), offset + limit) << where;
          EXPECT_LE(count(walked, "nodes"), count(every, "nodes")) << where;
          EXPECT_LE(count(walked, "matches"), count(every, "matches")) << where;
          EXPECT_LE(count(walked, "edges"), count(every, "edges")) << where;
        }
      }
    }
  }
}

// A search read page by page through each page's "next_after" gives, at
// every page, the page that its offset gives (entries, their "matches",
// edges, agent links, the next offset, and the counts, or where either
// stopped before the end counts that reach past the page), and the pages
// together list every match once, in the order of the listing of every
// match: on a graph of many ties, texts that nearly every node holds and
// texts that few hold.
void expect_cursor_pages_as_offsets(Connection& db, const std::string& when) {
  const kg::SearchWalk kept = kg::search_walk();
  const std::vector<std::string> queries = {"nurse", "n", "raw", "Krak\u00F3w", "zzlink", "span 1", "nl"};
  for (const auto& [ns, scope] : {std::pair{"a", ""}, std::pair{"b", ""}, std::pair{"a", "t"}}) {
    for (const std::string& query : queries) {
      kg::search_walk() = plain_reading();
      const Value all = search_page(db, ns, query, 0, 1000, scope);
      for (const std::int64_t limit : {4, 40}) {
        for (const int mode : {0, 1, 2, 3}) {
          // (Without look-ahead rows, which a walk counts from where it
          // starts; every page walked from its cursor, but in mode 2, where
          // a page whose entries have more edges than the entries before it
          // is walked from the start, and in mode 3, where every page is.)
          const bool census = mode == 1;
          kg::search_walk() = kg::SearchWalk{0,      400, 1, 0, census ? 0 : INT64_MAX, mode == 2 ? 1 : INT64_MAX,
                                             mode == 3 ? INT64_MAX : 0};
          // (Mode 0 gives the walk up after its rows; the others go on for
          // the entries that may match.)
          if (mode == 0) kg::search_walk().rows_per_hit = 0;
          std::vector<std::string> listed;
          Value after = nullptr;
          for (std::int64_t offset = 0, pages = 0; pages < 400; ++pages) {
            const std::string where = when + ": \"" + query + "\" in " + ns + "/" + scope + " at " +
                                      std::to_string(offset) + " by " + std::to_string(limit) +
                                      (census      ? " (census)"
                                       : mode == 2 ? " (resumed past its links)"
                                       : mode == 3 ? " (from the start)"
                                                   : "");
            kg::NamespacePageQuery q;
            q.namespace_ = ns;
            if (!std::string(scope).empty()) q.scope = scope;
            q.query = query;
            q.limit = limit;
            if (after.is_string()) q.after = after.get<std::string>();
            const Value by_cursor = kg::namespace_page(db, q);
            const Value by_offset = search_page(db, ns, query, offset, limit, scope);
            for (const char* key : {"nodes", "edges", "agent_links", "source_texts", "next_offset", "offset"})
              EXPECT_EQ(by_cursor[key].dump(), by_offset[key].dump()) << where << " (" << key << ")";
            if (!by_cursor["total"].contains("more") && !by_offset["total"].contains("more")) {
              EXPECT_EQ(by_cursor["total"].dump(), by_offset["total"].dump()) << where;
            } else if (by_cursor["total"].contains("more") && by_offset["total"].contains("more")) {
              EXPECT_EQ(by_cursor["total"].dump(), by_offset["total"].dump()) << where;
            } else {
              for (const char* key : {"nodes", "matches", "edges"})
                EXPECT_LE(by_cursor["total"][key].get<std::int64_t>(), all["total"][key].get<std::int64_t>()) << where;
            }
            for (const Value& n : by_cursor["nodes"])
              if (n.contains("matches")) listed.push_back(n["id"].get<std::string>());
            if (by_cursor["next_offset"].is_null()) {
              EXPECT_TRUE(by_cursor["next_after"].is_null()) << where;
              break;
            }
            EXPECT_TRUE(by_cursor["next_after"].is_string()) << where;
            after = by_cursor["next_after"];
            offset = by_cursor["next_offset"].get<std::int64_t>();
          }
          std::vector<std::string> every;
          for (const Value& n : all["nodes"])
            if (n.contains("matches")) every.push_back(n["id"].get<std::string>());
          EXPECT_EQ(listed, every) << when << ": \"" << query << "\" in " << ns << "/" << scope << " by " << limit;
        }
      }
      kg::search_walk() = kept;
    }
  }
}

TEST_F(SearchIndex, ASearchReadByItsCursorsGivesThePagesOfItsOffsets) {
  Connection db = graph_db(path_);
  write_graph(db);
  link_memories(db);
  // Edges the view does not show between entries of different pages: a
  // superseded one, an expired one, one of another scope.
  db.begin_immediate();
  for (int i = 0; i < 270; i += 7) {
    for (const auto& [status, expired, scope] : {std::tuple{"superseded", "", "s"}, std::tuple{"asserted", "2024-03-01", "s"},
                                                 std::tuple{"asserted", "", "other"}}) {
      db.execute(
          "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
          "created_at, updated_at, expired_at, source_record_id, properties_json) values (?, ?, ?, 'p', 'k', 'a', ?, ?, "
          "1, '2024-01-01', '2024-01-01', nullif(?, ''), ?, '{}')",
          {"e:hidden:" + std::string(status) + scope + std::to_string(i), "clm:" + std::to_string(i),
           "raw:" + std::to_string(i + 3), std::string(scope), std::string(status), std::string(expired),
           "clm:" + std::to_string(i)});
    }
  }
  db.commit();
  kg::refresh_search_text(db);
  db.commit();
  expect_cursor_pages_as_offsets(db, "folded");
  // A cursor of another search, or no cursor, is refused.
  kg::NamespacePageQuery q;
  q.namespace_ = "a";
  q.query = "nurse";
  q.limit = 3;
  kg::search_walk() = kg::SearchWalk{3, 400, 1, 0};
  const Value first = kg::namespace_page(db, q);
  ASSERT_TRUE(first["next_after"].is_string());
  for (const std::string& bad : {std::string("{}"), std::string("[1]"), std::string("not json"),
                                 first["next_after"].get<std::string>() + " "}) {
    kg::NamespacePageQuery other = q;
    other.after = bad;
    if (bad.back() == ' ') other.query = "nurses";
    EXPECT_THROW(kg::namespace_page(db, other), vesk::py::ValueError) << bad;
  }
  kg::search_walk() = kg::SearchWalk{};
  write_as_another_program(path_);
  expect_cursor_pages_as_offsets(db, "after another program's writes");
}

// The candidates' set of search ids holds each id once, wherever it lies:
// ids next to each other, at a word's edges, far apart, past the dense
// range and below zero (ids another program's rows may have).
TEST(SearchIdSet, HoldsEveryIdItWasGivenAndNoOther) {
  kg::SearchIds ids;
  const std::int64_t dense = kg::SearchIds::kDenseIds;
  const std::vector<std::int64_t> given = {1, 2, 63, 64, 65, 127, 128, 664765, dense - 1, dense, dense + 64,
                                           INT64_MAX, -1, INT64_MIN, 0};
  for (const std::int64_t id : given) ids.insert(id);
  for (const std::int64_t id : given) ids.insert(id);
  EXPECT_EQ(ids.size(), given.size());
  for (const std::int64_t id : given) EXPECT_TRUE(ids.contains(id)) << id;
  for (const std::int64_t id : {std::int64_t{3}, std::int64_t{62}, std::int64_t{66}, std::int64_t{129},
                                std::int64_t{664764}, std::int64_t{664766}, dense - 2, dense + 1, dense + 63,
                                INT64_MAX - 1, std::int64_t{-2}, INT64_MIN + 1})
    EXPECT_FALSE(ids.contains(id)) << id;
  EXPECT_FALSE(kg::SearchIds().contains(0));
}

// A page asked after a cursor starts after the cursor's entry wherever the
// listing holds it when the page is asked, however it is read (walked on
// from the cursor, walked from the start, or from every match): entries
// written before the cursor between two pages move the page down, entries
// deleted before it move it up, an entry moved in time is followed to its
// new place, and a page whose cursor's entry is gone starts after the place
// it had.
TEST_F(SearchIndex, APageAfterACursorStartsAfterItsEntryWhateverWasWrittenBetween) {
  Connection db = linked_graph(path_);
  const auto listed = [](const Value& page) {
    std::vector<std::string> ids;
    for (const Value& n : page["nodes"])
      if (n.contains("matches")) ids.push_back(n["id"].get<std::string>());
    return ids;
  };
  const std::string query = "nurse";
  struct Read {
    const char* how;
    kg::SearchWalk walk;
  };
  const std::vector<Read> reads = {{"walked on from the cursor", kg::SearchWalk{0, 400, 1, 0, INT64_MAX, INT64_MAX, 0}},
                                   {"walked from the start", kg::SearchWalk{0, 400, 1, 0, INT64_MAX, INT64_MAX, INT64_MAX}},
                                   {"from every match", kg::SearchWalk{0, 400, INT64_MAX, 0}}};
  for (const char* change : {"two written before", "two deleted before", "its entry moved", "its entry deleted"}) {
    kg::search_walk() = kg::SearchWalk{0, 400, 1, 0, INT64_MAX, INT64_MAX, 0};
    const Value first = search_page(db, "a", query, 0, 6);
    const std::vector<std::string> before = listed(first);
    ASSERT_EQ(before.size(), 6u);
    ASSERT_TRUE(first["next_after"].is_string());
    db.begin_immediate();
    if (std::string(change) == "two written before") {
      // (Copies of the page's first entries, ids that sort before them.)
      for (int i = 0; i < 2; ++i) {
        db.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, "
                   "updated_at, source_record_id, synthetic, properties_json) select 'copy:' || id, kind, label, ns, "
                   "scope, status, confidence, created_at, updated_at, source_record_id, synthetic, properties_json "
                   "from knowledge_nodes where id = ?",
                   {before[i]});
      }
    } else if (std::string(change) == "its entry moved") {
      // (Older than every other node of its kind: to the end of its run.)
      db.execute("update knowledge_nodes set created_at = '2023-01-01' where id = ?", {before[5]});
    } else {
      const std::vector<std::string> gone =
          std::string(change) == "two deleted before" ? std::vector{before[1], before[2]} : std::vector{before[5]};
      for (const std::string& id : gone) db.execute("delete from knowledge_nodes where id = ?", {id});
    }
    db.commit();
    kg::refresh_search_text(db);
    db.commit();
    kg::search_walk() = kg::SearchWalk{0, 0, INT64_MAX, 0};
    const std::vector<std::string> now = listed(search_page(db, "a", query, 0, 1000));
    const auto place = std::find(now.begin(), now.end(), before[5]);
    std::optional<std::vector<std::string>> second;
    for (const Read& read : reads) {
      const std::string where = std::string(change) + ", " + read.how;
      kg::search_walk() = read.walk;
      kg::NamespacePageQuery q;
      q.namespace_ = "a";
      q.query = query;
      q.limit = 6;
      q.after = first["next_after"].get<std::string>();
      const Value page = kg::namespace_page(db, q);
      const std::vector<std::string> ids = listed(page);
      if (place != now.end()) {
        const auto start = place + 1;
        EXPECT_EQ(ids, std::vector<std::string>(start, std::min(now.end(), start + 6))) << where;
        // (A page walked on from its cursor, as one whose entry moved past
        // the walk from the start is, keeps the offset the cursor carried.)
        if (std::string(read.how) != "walked on from the cursor" && std::string(change) != "its entry moved") {
          EXPECT_EQ(page["offset"].get<std::int64_t>(), start - now.begin()) << where;
          // (The write moved the page: the same offset gives another.)
          EXPECT_NE(listed(search_page(db, "a", query, 6, 6)), ids) << where;
        }
      }
      for (const std::string& id : ids) EXPECT_EQ(std::count(before.begin(), before.end(), id), 0) << where << ": " << id;
      if (!second) second = ids;
      EXPECT_EQ(ids, *second) << where;
    }
    if (place == now.end()) EXPECT_STREQ(change, "its entry deleted");
  }
  kg::search_walk() = kg::SearchWalk{};
}

// A store whose index was made before it kept each entry's place in the
// listing (its rows without a kind and a time, no listing of them, the
// triggers of then) gets the index of now on opening, with a row for every
// node and episode, each in its place, and the searches of a full scan; the
// triggers then keep the places as other programs move them.
TEST_F(SearchIndex, AnIndexOfTheEarlierFormGetsEveryRowInItsPlaceOnOpening) {
  {
    Connection db = graph_db(path_);
    write_graph(db);
    link_memories(db);
    kg::refresh_search_text(db);
    db.commit();
    db.begin_immediate();
    std::vector<std::string> triggers;
    db.each("select name from sqlite_master where type = 'trigger' and name like 'knowledge%search%'", {},
            [&](Row& row) { triggers.push_back(row[0].as_text()); });
    for (const std::string& name : triggers) db.execute("drop trigger " + name);
    db.execute("drop index idx_knowledge_search_text_listing");
    db.execute(
        "create table earlier (search_id integer primary key, id text not null, episode integer not null, ns text, "
        "scope text, reads text, shown text, folded text, unique (id, episode))");
    db.execute(
        "insert into earlier select search_id, id, episode, ns, scope, reads, shown, folded from "
        "knowledge_search_text");
    db.execute("drop table knowledge_search_text");
    db.execute("alter table earlier rename to knowledge_search_text");
    for (const char* index : {
             "create index idx_knowledge_search_text_reads on knowledge_search_text (reads) where reads is not null",
             "create index idx_knowledge_search_text_unfolded on knowledge_search_text (episode) where folded is null",
             "create index idx_knowledge_search_text_ns on knowledge_search_text (ns, scope)"})
      db.execute(index);
    // (The triggers of then, by name; what they wrote is not read here.)
    for (const std::string& name : triggers) {
      const char* table = name.starts_with("knowledge_episodes") ? "knowledge_episodes"
                          : name.starts_with("knowledge_nodes")  ? "knowledge_nodes"
                                                                 : "knowledge_search_text";
      db.execute("create trigger " + name + " after delete on " + table + " begin select 1; end");
    }
    db.commit();
    ASSERT_EQ(db.execute("select count(*) from pragma_table_info('knowledge_search_text') where name = 'at'")
                  .rows[0][0]
                  .as_int(),
              0);
  }
  Connection db = graph_db(path_);
  EXPECT_EQ(misplaced(db), 0);
  EXPECT_EQ(unfolded(db), 0);
  expect_index_whole(db);
  expect_as_full_scan(db, "the earlier form, opened");
  const int before = sqlite3_total_changes(db.handle());
  kg::init_knowledge_graph(db);
  EXPECT_EQ(sqlite3_total_changes(db.handle()), before);
  // Moved in time, in kind, in namespace and scope by plain SQL.
  write_as_another_program(path_);
  EXPECT_EQ(misplaced(db), 0);
  expect_walk_as_every_match(db, "the earlier form, opened and written");
}

TEST_F(SearchIndex, AWalkedSearchGivesThePageOfEveryMatch) {
  Connection db = linked_graph(path_);
  // Walked past the page: the bounds above stop most of these early.
  kg::search_walk() = kg::SearchWalk{3, 400, 1, 0};
  EXPECT_TRUE(search_page(db, "a", "nurse", 0, 7)["total"].contains("more"));
  EXPECT_FALSE(search_page(db, "a", "Krak\u00F3w", 0, 300)["total"].contains("more"));
  // Matches that lie in the listing's last kind, past more rows than the
  // walk's own bound (the agent's label in each provenance), fewer than
  // `census_hits`: walked to, for the entries that may match, where a walk
  // without that gives up and reads every match; for a long text and a
  // short one, found from the index.
  for (const std::string query : {"by bot.nl", "nl"}) {
    // (A graph this small holds a few provenance nodes past a thousand
    // rows: more rows for each than a store's.)
    for (const std::int64_t per_hit : {std::int64_t{1000}, std::int64_t{0}}) {
      kg::search_walk() = kg::SearchWalk{0, 50, 1, 0};
      kg::search_walk().rows_per_hit = per_hit;
      const Value page = search_page(db, "a", query, 0, 3);
      EXPECT_EQ(page["total"].contains("more"), per_hit != 0) << query << " at " << per_hit << " rows per hit";
      EXPECT_EQ(page["nodes"].size(), 3u) << query;
      for (const Value& node : page["nodes"]) EXPECT_EQ(node["kind"], "provenance") << query;
    }
  }
  kg::search_walk() = kg::SearchWalk{};
  expect_walk_as_every_match(db, "folded");
  // Renamed, deleted, moved and new nodes written with plain SQL (unfolded).
  write_as_another_program(path_);
  expect_walk_as_every_match(db, "after another program's writes");
  // A text of one or two characters that only a row not yet folded holds.
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other,
                           "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, "
                           "updated_at, synthetic, properties_json) values ('ent:qx', 'entity', 'Zephyr QX', 'a', 's', "
                           "'asserted', 1, 't', 't', 0, '{}')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  for (const std::string query : {"qx", "x"}) {
    const Value page = search_page(db, "a", query, 0, 300);
    bool found = false;
    for (const Value& node : page["nodes"]) found = found || node["id"] == "ent:qx";
    EXPECT_TRUE(found) << query;
  }
}

// Over all the pages of a search, each stored edge between two listed
// entries comes once (in "edges" or in an agent's links), and no other
// stored edge (beside them come the episodes' evidence links): also those
// of the agent linked to every claim and of the value every claim names,
// which have more edges than the listing has entries.
TEST_F(SearchIndex, EveryPageOfASearchSendsEachEdgeBetweenItsEntriesOnce) {
  Connection db = linked_graph(path_);
  for (const std::string query : {"nurse", "bot", "e", "raw 2", "Krak\u00F3w", "zzlink"}) {
    std::set<std::string> listed;
    std::multiset<std::pair<std::string, std::string>> sent;
    std::int64_t counted = -1;
    for (std::int64_t offset = 0;;) {
      const Value page = search_page(db, "a", query, offset, 3);
      if (!page["total"].contains("more")) counted = page["total"]["edges"].get<std::int64_t>();
      for (const Value& node : page["nodes"]) listed.insert(node["id"].get<std::string>());
      for (const Value& edge : page["edges"]) sent.emplace(edge["source"], edge["target"]);
      for (const Value& group : page["agent_links"]) {
        if (group.contains("source")) {
          for (const Value& other : group["targets"]) sent.emplace(group["source"], other);
        } else {
          for (const Value& other : group["sources"]) sent.emplace(other, group["target"]);
        }
      }
      if (page["next_offset"].is_null()) break;
      offset = page["next_offset"].get<std::int64_t>();
    }
    std::multiset<std::pair<std::string, std::string>> stored;
    db.each("select src_id, dst_id from knowledge_edges where ns = 'a'", {}, [&](Row& row) {
      if (listed.contains(row[0].as_text()) && listed.contains(row[1].as_text()))
        stored.emplace(row[0].as_text(), row[1].as_text());
    });
    std::string differ;
    for (const auto& [src, dst] : sent) {
      if (src.starts_with("episode:")) continue;  // an episode's evidence link
      if (sent.count({src, dst}) != stored.count({src, dst})) differ += " sent " + src + ">" + dst;
    }
    for (const auto& [src, dst] : stored)
      if (!sent.contains({src, dst})) differ += " not sent " + src + ">" + dst;
    EXPECT_EQ(differ, "") << query;
    // Counted in "total" alike, evidence links included.
    std::int64_t links = 0;
    for (const auto& [src, dst] : sent) links += src.starts_with("episode:") ? 1 : 0;
    EXPECT_EQ(counted, static_cast<std::int64_t>(stored.size()) + links) << query;
    if (query == "bot") EXPECT_TRUE(listed.contains("agent:nurse.bot"));
    if (query == "zzlink") EXPECT_EQ(links, 4);
  }
}

// A search's count of the edges between its entries counts those the view
// shows alone: edges between two listed entries that are superseded,
// expired or of a memory no longer active add nothing, also from a listed
// node that stores more edges than the listing has entries, nearly all of
// them hidden; each shown one adds one.
TEST_F(SearchIndex, ASearchCountsTheEdgesBetweenItsEntriesThatTheViewShows) {
  Connection db = linked_graph(path_);
  const auto total = [&](const std::string& query) {
    const Value page = search_page(db, "a", query, 0, 1000);
    EXPECT_FALSE(page["total"].contains("more")) << query;
    std::vector<std::string> listed;
    for (const Value& node : page["nodes"])
      if (!node["id"].get<std::string>().starts_with("episode:")) listed.push_back(node["id"].get<std::string>());
    return std::pair{page["total"]["edges"].get<std::int64_t>(), listed};
  };
  int written = 0;
  const auto edge = [&](const std::string& src, const std::string& dst, const char* status, bool expired) {
    const std::string id = "e:view:" + std::to_string(written++);
    db.execute(
        "insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, "
        "created_at, updated_at, expired_at, source_record_id, properties_json) values (?, ?, ?, ?, 'k', 'a', 's', ?, "
        "1, '2024-01-01', '2024-01-01', ?, ?, '{}')",
        {id, src, dst, "p" + std::to_string(written), std::string(status),
         expired ? vesk::sqlite::SqlValue(std::string("2024-03-01")) : vesk::sqlite::SqlValue(), src});
    return id;
  };
  for (const std::string query : {"nurse", "1", "bot"}) {
    const auto [before, listed] = total(query);
    ASSERT_GE(listed.size(), 3u) << query;
    const std::string &a = listed[0], &b = listed[1], &many = listed[2];
    db.begin_immediate();
    edge(a, b, "superseded", false);
    edge(a, b, "asserted", true);
    db.execute("insert into knowledge_edge_episodes (edge_id, episode_id) values (?, 'episode:10')",
               {edge(a, b, "asserted", false)});
    for (std::size_t i = 0; i < listed.size() + 5; ++i) edge(many, listed[i % listed.size()], "superseded", false);
    db.commit();
    EXPECT_EQ(total(query).first, before) << query;
    db.begin_immediate();
    for (int i = 0; i < 2; ++i) edge(many, b, "asserted", false);
    for (int i = 0; i < 3; ++i) edge(a, b, "asserted", false);
    db.commit();
    EXPECT_EQ(total(query).first, before + 5) << query;
  }
}

// The virtual-machine steps of the statements `run` runs on `db`.
template <typename Run>
std::int64_t steps_of(Connection& db, Run run) {
  std::int64_t steps = 0;
  sqlite3_trace_v2(
      db.handle(), SQLITE_TRACE_PROFILE,
      [](unsigned, void* context, void* statement, void*) {
        *static_cast<std::int64_t*>(context) +=
            sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 1);
        return 0;
      },
      &steps);
  run();
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  return steps;
}

// A search whose entries link to a node of more edges than the listing has
// entries (a person most memories name, "Today I" in a diary) finds the
// edges between its entries from the entries' own ends: its work follows
// the entries' links, not their number times the hub's. Here 200 listed
// claims each point at the listed hub, which has `extra` more edges each
// way to nodes the search does not list; the page and its counts are the
// same whatever `extra` is, and so, within a small bound, is its work.
TEST_F(SearchIndex, ASearchsWorkDoesNotFollowItsEntriesTimesAHubsEdges) {
  Connection db = graph_db(path_);
  const auto node = [&](const std::string& id, const std::string& kind, const std::string& label) {
    plain_node(db, id, kind, label);
  };
  const auto edge = [&](const std::string& id, const std::string& src, const std::string& dst) {
    plain_edge(db, id, src, dst, "asserted");
  };
  db.begin_immediate();
  node("ent:hub", "entity", "Quill Hub");
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    node("clm:" + n, "claim", "quill claim " + n);
    edge("e:c:" + n, "clm:" + n, "ent:hub");
  }
  db.commit();
  kg::refresh_search_text(db);
  db.commit();
  std::vector<std::int64_t> work;
  std::string first_page;
  int written = 0;
  for (const int extra : {400, 3200}) {
    db.begin_immediate();
    for (; written < extra; ++written) {
      const std::string n = std::to_string(written);
      node("oth:" + n, "claim", "other " + n);
      edge("e:i:" + n, "oth:" + n, "ent:hub");
      edge("e:o:" + n, "ent:hub", "oth:" + n);
    }
    db.commit();
    for (const auto& [at, count] : {std::pair{0, 300}, std::pair{0, 1000}, std::pair{150, 100}}) {
      const std::int64_t offset = at, limit = count;
      Value page;
      search_page(db, "h", "quill", offset, limit);  // statements prepared once
      work.push_back(steps_of(db, [&] { page = search_page(db, "h", "quill", offset, limit); }));
      const std::string where = "extra " + std::to_string(extra) + " at " + std::to_string(offset);
      EXPECT_EQ(page["total"]["edges"].get<std::int64_t>(), 200) << where;
      // Each listed claim's edge to the hub comes with the claim's page.
      std::int64_t to_hub = 0, claims = 0;
      for (const Value& e : page["edges"]) to_hub += e["target"] == "ent:hub" ? 1 : 0;
      for (const Value& n : page["nodes"]) claims += n["id"].get<std::string>().starts_with("clm:") ? 1 : 0;
      EXPECT_EQ(to_hub, claims) << where;
      EXPECT_EQ(claims, offset == 0 ? 200 : 51) << where;
      if (offset == 0 && limit == 300) {
        if (first_page.empty()) first_page = page.dump();
        EXPECT_EQ(page.dump(), first_page) << where;
      }
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LE(work[3 + i], work[i] * 3 / 2 + 20000) << work[i];
  }
}

// A search's count of the edges between its entries and the edges its
// pages send are those a plain statement finds over the stored edges, also
// where the entries hold hubs of every size: a listed person whose edges
// out are many times the edges into the listing (the agent that wrote
// every memory), one of a few hundred, edges both ways between them and
// the claims, some hidden by the view, and ties in every time.
TEST_F(SearchIndex, ASearchsEdgesAreThoseBetweenItsEntriesWhateverItsHubs) {
  Connection db = graph_db(path_);
  const auto node = [&](const std::string& id, const std::string& kind, const std::string& label) {
    plain_node(db, id, kind, label);
  };
  int written = 0;
  const auto edge = [&](const std::string& src, const std::string& dst, const char* status) {
    plain_edge(db, "e:" + std::to_string(written++), src, dst, status);
  };
  db.begin_immediate();
  node("agent:quill", "agent", "quill.bot");
  node("ent:wide", "entity", "Quill Wide");
  node("ent:some", "entity", "Quill Some");
  for (int i = 0; i < 120; ++i) {
    const std::string n = "clm:" + std::to_string(i);
    node(n, "claim", "quill claim " + std::to_string(i));
    edge("agent:quill", n, i % 7 == 0 ? "superseded" : "asserted");
    edge(n, i % 2 ? "ent:wide" : "ent:some", "asserted");
    if (i % 3 == 0) edge("ent:wide", n, i % 9 == 0 ? "superseded" : "asserted");
    if (i % 5 == 0) edge("ent:some", n, "asserted");
  }
  edge("agent:quill", "ent:wide", "asserted");
  edge("ent:wide", "ent:some", "asserted");
  edge("ent:some", "ent:some", "asserted");
  // Many more edges out of the agent and the wide person, to nodes the
  // search does not list.
  for (int i = 0; i < 12000; ++i) {
    edge("agent:quill", "oth:" + std::to_string(i), "asserted");
    if (i < 400) edge("ent:some", "oth:" + std::to_string(i), "asserted");
  }
  for (int i = 0; i < 11000; ++i) edge("ent:wide", "oth:" + std::to_string(i), "asserted");
  db.commit();
  kg::refresh_search_text(db);
  db.commit();
  for (const auto& [offset, limit] : {std::pair{0, 1000}, std::pair{0, 40}, std::pair{60, 30}}) {
    const std::string where = "at " + std::to_string(offset) + " by " + std::to_string(limit);
    std::set<std::string> listed;
    std::multiset<std::pair<std::string, std::string>> sent;
    std::int64_t counted = -1;
    for (std::int64_t at = offset;;) {
      const Value page = search_page(db, "h", "quill", at, limit);
      if (counted < 0) counted = page["total"]["edges"].get<std::int64_t>();
      EXPECT_FALSE(page["total"].contains("more")) << where;
      for (const Value& n : page["nodes"]) listed.insert(n["id"].get<std::string>());
      for (const Value& e : page["edges"]) sent.emplace(e["source"], e["target"]);
      for (const Value& group : page["agent_links"]) {
        for (const Value& other : group["targets"]) sent.emplace(group["source"], other);
      }
      if (page["next_offset"].is_null()) break;
      at = page["next_offset"].get<std::int64_t>();
    }
    // (Every page from `offset` on: the listing's entries before it send
    // none of their edges here.)
    if (offset != 0) continue;
    EXPECT_EQ(listed.size(), 123u) << where;
    std::multiset<std::pair<std::string, std::string>> stored;
    db.each("select src_id, dst_id from knowledge_edges where ns = 'h' and status = 'asserted'", {}, [&](Row& row) {
      if (listed.contains(row[0].as_text()) && listed.contains(row[1].as_text()))
        stored.emplace(row[0].as_text(), row[1].as_text());
    });
    EXPECT_EQ(counted, static_cast<std::int64_t>(stored.size())) << where;
    EXPECT_EQ(sent, stored) << where;
  }
}

// A search asks its caller whether it is still wanted, and stops when not;
// a plain page never asks.
TEST_F(SearchIndex, ASearchStopsWhenItsCallerHasGone) {
  Connection db = graph_db(path_);
  write_graph(db);
  kg::NamespacePageQuery q;
  q.namespace_ = "a";
  q.query = "nurse";
  int asked = 0;
  q.stopped = [&] { return ++asked > 2; };
  EXPECT_THROW(kg::namespace_page(db, q), vesk::py::SqliteOperationalError);
  EXPECT_GT(asked, 2);
  // Walked in listing order too.
  kg::search_walk() = kg::SearchWalk{0, 400, 1, 0};
  asked = 0;
  EXPECT_THROW(kg::namespace_page(db, q), vesk::py::SqliteOperationalError);
  EXPECT_GT(asked, 2);
  kg::search_walk() = kg::SearchWalk{};
  q.stopped = [] { return false; };
  const Value found = kg::namespace_page(db, q);
  EXPECT_GT(found["total"]["matches"].get<std::int64_t>(), 600);
  // The connection no longer asks once the search has returned.
  asked = 0;
  q.stopped = [&] { return ++asked > 0; };
  q.query = std::nullopt;
  q.namespace_ = "b";
  EXPECT_NO_THROW(kg::namespace_page(db, q));
  EXPECT_EQ(asked, 0);
  EXPECT_NO_THROW(full_scan(db, "a", "nurse"));
}

}  // namespace
