// Re-projecting records that are stored already: the graph rows a rewrite
// leaves must be those of the plain path (every earlier edge, link and term
// of the records deleted, the projection written whole), while rows stored
// as the projection writes them again are left untouched.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace kg = vesk::knowledge_graph;
namespace m = vesk::mirl;
namespace py = vesk::py;
using m::IRBatch;
using m::MIRLRecord;
using m::RecordKind;
using py::Value;
using vesk::sqlite::Connection;
using vesk::storage::SQLiteStore;

constexpr const char* kT0 = "2025-01-01T00:00:00+00:00";
constexpr const char* kT1 = "2025-02-01T00:00:00+00:00";

// The tables the projection writes.
const std::vector<std::string> kGraphTables = {"knowledge_nodes",         "knowledge_edges",
                                               "knowledge_episodes",      "knowledge_node_episodes",
                                               "knowledge_edge_episodes", "knowledge_node_terms"};

MIRLRecord rec(const std::string& id, RecordKind kind, Value attrs = Value::object(), Value ext = Value::object(),
               const std::string& ns = "local.default") {
  MIRLRecord r;
  r.id = id;
  r.kind = kind;
  r.ns = ns;
  r.scope = "project";
  r.created_at = kT0;
  r.updated_at = kT0;
  r.attrs = std::move(attrs);
  r.ext = std::move(ext);
  return r;
}

MIRLRecord claim(const std::string& id, const std::string& subject, const std::string& predicate, Value object,
                 std::vector<std::string> evidence = {}, Value ext = Value::object(),
                 const std::string& ns = "local.default") {
  MIRLRecord r = rec(id, RecordKind::CLM, {{"subject", subject}, {"predicate", predicate}, {"object", std::move(object)}},
                     std::move(ext), ns);
  r.evidence = std::move(evidence);
  r.prov = {"prov:1"};
  return r;
}

// Every row of every graph table (rowids left out), in order.
std::map<std::string, std::vector<std::string>> graph_rows(Connection& db) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& table : kGraphTables) {
    std::vector<std::string>& rows = out[table];
    db.each("select * from " + table, {}, [&](vesk::sqlite::Row& row) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += row[i].to_value().dump() + "|";
      rows.push_back(std::move(line));
    });
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

// Counts every row written into a graph table (insert, update, delete) by
// any connection, through triggers kept in the database.
void count_graph_writes(SQLiteStore& store) {
  store.with_connection([](Connection& db) {
    db.execute("create table graph_writes (n integer not null)");
    db.execute("insert into graph_writes values (0)");
    for (const std::string& table : kGraphTables) {
      for (const char* op : {"insert", "update", "delete"}) {
        db.execute("create trigger count_" + table + "_" + op + " after " + op + " on " + table +
                   " begin update graph_writes set n = n + 1; end");
      }
    }
    db.commit();
  });
}

std::int64_t graph_writes(SQLiteStore& store) {
  return store.with_connection(
      [](Connection& db) { return db.execute("select n from graph_writes").rows.at(0)[0].as_int(); });
}

// Sets the plain path on for its lifetime.
class PlainProjection {
 public:
  PlainProjection() { kg::_set_diffed_projection(false); }
  ~PlainProjection() { kg::_set_diffed_projection(true); }
};

// The records of the first write: a source with a span and its provenance,
// entities, claims of two agents (one in another namespace), a relation, an
// event, a state and an epistemic link.
std::vector<MIRLRecord> first_records() {
  MIRLRecord raw = rec("raw:doc1:1", RecordKind::RAW, {{"source_ref", "doc://a"}, {"content", "Ada likes Bob."}});
  MIRLRecord span = rec("span:doc1:1:0", RecordKind::SPAN, {{"raw_id", "raw:doc1:1"}, {"start", 0}, {"end", 13}});
  MIRLRecord prov = rec("prov:1", RecordKind::PROV, {{"entity", "raw:doc1:1"}, {"agent", "bot"}});
  return {raw,
          span,
          prov,
          rec("ent:ada", RecordKind::ENT, {{"label", "Ada"}, {"entity_type", "person"}}),
          rec("ent:bob", RecordKind::ENT, {{"label", "Bob"}, {"entity_type", "person"}}),
          claim("clm:1", "ent:ada", "likes", "ent:bob", {"span:doc1:1:0"}, {{"supports", "clm:2"}}),
          claim("clm:2", "ent:ada", "drinks", "tea", {}, {{"agent_id", "eve"}}),
          claim("clm:o1", "ent:ada", "owns", "boat", {"raw:doc1:1"}, Value::object(), "other"),
          rec("rel:1", RecordKind::REL, {{"src", "ent:ada"}, {"dst", "ent:bob"}, {"predicate", "knows"}}),
          rec("evt:1", RecordKind::EVT, {{"actor", "ent:ada"}, {"object", "party"}, {"where", "Rome"}}),
          rec("sta:1", RecordKind::STA, {{"target", "ent:bob"}, {"state", "asleep"}})};
}

MIRLRecord with(MIRLRecord r, const std::function<void(MIRLRecord&)>& change) {
  change(r);
  return r;
}

const MIRLRecord& find(const std::vector<MIRLRecord>& records, const std::string& id) {
  return *std::find_if(records.begin(), records.end(), [&](const MIRLRecord& r) { return r.id == id; });
}

struct Step {
  const char* name;
  std::vector<MIRLRecord> records;
  // Run on both stores before the write (another program's changes).
  std::function<void(SQLiteStore&)> before;
  bool writes_nothing;  // every record is stored as it is written
};

TEST(KnowledgeGraphRewrite, RewritesLeaveWhatThePlainPathLeaves) {
  const std::vector<MIRLRecord> first = first_records();
  const MIRLRecord& clm1 = find(first, "clm:1");
  const MIRLRecord& clm2 = find(first, "clm:2");
  const MIRLRecord& o1 = find(first, "clm:o1");
  const MIRLRecord& rel = find(first, "rel:1");
  const MIRLRecord& evt = find(first, "evt:1");
  const MIRLRecord changed_object = with(clm1, [](MIRLRecord& r) { r.attrs["object"] = "ent:carl"; });
  const std::vector<Step> steps = {
      {"first write", first, nullptr, false},
      {"the same records again", first, nullptr, true},
      {"changed objects, evidence, predicates, namespaces and agents",
       {changed_object,
        with(clm2, [](MIRLRecord& r) { r.evidence = {"raw:doc1:1"}; r.ext["agent_id"] = "bot"; }),
        with(rel, [](MIRLRecord& r) { r.attrs["predicate"] = "admires"; r.conf = 0.5; }),
        with(evt, [](MIRLRecord& r) { r.attrs.erase("object"); r.attrs.erase("where"); }),
        with(o1, [](MIRLRecord& r) { r.ns = "third"; r.status = m::Status::SUPERSEDED; }),
        rec("ent:carl", RecordKind::ENT, {{"label", "Carl"}})},
       nullptr,
       false},
      {"the changed ones again", {changed_object}, nullptr, true},
      {"one id twice in a batch, the epistemic link dropped",
       {with(clm1, [](MIRLRecord& r) { r.attrs["object"] = "ent:dan"; }),
        with(clm1, [](MIRLRecord& r) { r.attrs["object"] = "ent:bob"; r.ext = Value::object(); r.updated_at = kT1; })},
       nullptr,
       false},
      {"the sources superseded, then the records written as they are stored",
       {with(clm1, [](MIRLRecord& r) { r.ext = Value::object(); r.updated_at = kT1; }),
        with(clm2, [](MIRLRecord& r) { r.evidence = {"raw:doc1:1"}; r.ext["agent_id"] = "bot"; })},
       [](SQLiteStore& store) {
         store.upsert_document_status({"doc:doc0", "local.default", "project", "doc://a", "h", 1, 1, "done", "done"});
         store.mark_document_superseded_by_source_ref("doc://a", "doc:doc2");
       },
       false},
      {"rows changed by another program are written back",
       {with(clm1, [](MIRLRecord& r) { r.ext = Value::object(); r.updated_at = kT1; }),
        with(clm2, [](MIRLRecord& r) { r.evidence = {"raw:doc1:1"}; r.ext["agent_id"] = "bot"; })},
       [](SQLiteStore& store) {
         store.with_connection([](Connection& db) {
           db.execute("update knowledge_edges set properties_json = '{}', confidence = 0.1 where source_record_id = "
                      "'clm:1' and predicate = 'about'");
           db.execute("update knowledge_node_terms set term = 'tampered', ns = 'elsewhere' where source_record_id = "
                      "'clm:2'");
           db.execute("update knowledge_nodes set label = 'tampered', confidence = 0.5 where kind = 'agent'");
           db.execute("update knowledge_nodes set label = 'tampered' where id = 'clm:1'");
           db.execute("update knowledge_episodes set content_hash = 'tampered'");
           db.execute("delete from knowledge_node_episodes where source_record_id = 'clm:2'");
           db.execute("insert into knowledge_edge_episodes (edge_id, episode_id) select id, 'episode:stray' from "
                      "knowledge_edges where source_record_id = 'clm:1'");
           db.execute("insert into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, "
                      "source_record_id) values ('clm:1', 'stray', 'stray', 'stray', 'canonical', 'n', 's', 'clm:1')");
           db.commit();
         });
       },
       false},
      // Not without writes: a claim's reference raises the update time of an
      // entity's node that the entity's own write in the same batch sets
      // back, on either path.
      {"everything once more as it is stored", {}, nullptr, false},
  };
  SQLiteStore diffed(":memory:");
  SQLiteStore plain(":memory:");
  count_graph_writes(diffed);
  std::map<std::string, MIRLRecord> latest;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<MIRLRecord> records = step.records;
    if (records.empty()) {
      for (const auto& [id, r] : latest) records.push_back(r);
    }
    for (const MIRLRecord& r : records) latest.insert_or_assign(r.id, r);
    if (step.before) {
      // (Both at the start of one second: a supersession stamps its rows
      // with the time it ran, to the second.)
      const auto now = std::chrono::system_clock::now();
      std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(5));
      step.before(diffed);
      step.before(plain);
    }
    const std::int64_t writes = graph_writes(diffed);
    IRBatch a{records};
    diffed.persist_ir(a);
    {
      PlainProjection on;
      IRBatch b{records};
      plain.persist_ir(b);
    }
    if (step.writes_nothing) EXPECT_EQ(graph_writes(diffed), writes);
    std::map<std::string, std::vector<std::string>> got, want;
    diffed.with_connection([&](Connection& db) { got = graph_rows(db); });
    plain.with_connection([&](Connection& db) { want = graph_rows(db); });
    for (const std::string& table : kGraphTables) {
      EXPECT_EQ(got[table], want[table]) << table;
      EXPECT_FALSE(got[table].empty()) << table;
    }
  }
}

// The rows of one table, by rowid.
std::map<std::int64_t, std::string> rows_by_rowid(Connection& db, const std::string& table) {
  std::map<std::int64_t, std::string> out;
  db.each("select rowid, * from " + table, {}, [&](vesk::sqlite::Row& row) {
    std::string line;
    for (std::size_t i = 1; i < row.size(); ++i) line += row[i].to_value().dump() + "|";
    out.emplace(row[0].as_int(), std::move(line));
  });
  return out;
}

TEST(KnowledgeGraphRewrite, AChangedRecordWritesOnlyItsChangedRows) {
  // Twin databases, one projecting row by row and one on the plain path;
  // the claim's object changes, its subject, evidence and agent stay.
  auto make = [] {
    Connection db(":memory:");
    db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
    kg::init_knowledge_graph(db);
    db.commit();
    return db;
  };
  Connection diffed = make(), plain = make();
  const MIRLRecord before = claim("clm:1", "ent:ada", "likes", "ent:bob", {}, {{"agent_id", "eve"}});
  const MIRLRecord after = with(before, [](MIRLRecord& r) { r.attrs["object"] = "ent:carl"; });
  kg::project_records(diffed, std::vector<MIRLRecord>{before});
  {
    PlainProjection on;
    kg::project_records(plain, std::vector<MIRLRecord>{before});
  }
  std::map<std::string, std::map<std::int64_t, std::string>> kept_before;
  for (const std::string& table : kGraphTables) kept_before[table] = rows_by_rowid(diffed, table);

  // The same record again: nothing written.
  const int unchanged_from = sqlite3_total_changes(diffed.handle());
  kg::project_records(diffed, std::vector<MIRLRecord>{before});
  EXPECT_EQ(sqlite3_total_changes(diffed.handle()), unchanged_from);

  const int diffed_from = sqlite3_total_changes(diffed.handle());
  kg::project_records(diffed, std::vector<MIRLRecord>{after});
  const int diffed_changes = sqlite3_total_changes(diffed.handle()) - diffed_from;
  const int plain_from = sqlite3_total_changes(plain.handle());
  {
    PlainProjection on;
    kg::project_records(plain, std::vector<MIRLRecord>{after});
  }
  const int plain_changes = sqlite3_total_changes(plain.handle()) - plain_from;
  EXPECT_EQ(graph_rows(diffed), graph_rows(plain));
  EXPECT_GT(diffed_changes, 0);
  EXPECT_LT(diffed_changes, plain_changes);
  // The rows that do not name the object keep their place; those that did
  // (and the episode links of edges that did) are gone or rewritten. (The
  // claim's direct episode hashes the whole record and changes with it.)
  std::map<std::string, std::string> edge_by_id;
  for (const auto& [rowid, row] : kept_before["knowledge_edges"]) edge_by_id[row.substr(0, row.find('|'))] = row;
  auto names_object = [&](const std::string& table, const std::string& row) {
    if (table == "knowledge_edge_episodes") return edge_by_id[row.substr(0, row.find('|'))].find("ent:bob") != std::string::npos;
    return row.find("ent:bob") != std::string::npos;
  };
  std::size_t kept = 0;
  for (const std::string& table : kGraphTables) {
    if (table == "knowledge_episodes") continue;
    const std::map<std::int64_t, std::string> now = rows_by_rowid(diffed, table);
    for (const auto& [rowid, row] : kept_before[table]) {
      auto it = now.find(rowid);
      if (names_object(table, row)) {
        EXPECT_TRUE(it == now.end() || it->second != row) << table << " " << row;
        continue;
      }
      ASSERT_TRUE(it != now.end()) << table << " " << row;
      EXPECT_EQ(it->second, row) << table;
      ++kept;
    }
  }
  EXPECT_GT(kept, 5u);
}

// A real write onto a stored node is skipped only when it would store the
// row it finds: one stored row per column that differs from the write in
// that column alone, and one that equals it, against the upsert that always
// rewrites.
TEST(KnowledgeGraphRewrite, NodeWriteSkipsOnlyARowItWouldStoreAsItIs) {
  const std::vector<std::string> columns = {"kind",       "label",      "ns",         "scope",
                                            "status",     "confidence", "valid_from", "valid_to",
                                            "created_at", "updated_at", "agent_id",   "source_record_id",
                                            "synthetic",  "properties_json"};
  MIRLRecord r = rec("clm:new", RecordKind::CLM);
  r.t0 = kT0;
  r.conf = 0.75;
  const std::optional<std::string> agent = "eve";
  const Value properties = Value{{"reference", "ent:n"}};
  for (std::size_t differing = 0; differing <= columns.size(); ++differing) {
    const std::string name = differing < columns.size() ? columns[differing] : "none";
    SCOPED_TRACE(name);
    std::vector<std::string> rows;
    for (int pass = 0; pass < 2; ++pass) {
      Connection db(":memory:");
      db.executescript(vesk::storage::RECORD_STORE_SCRIPT);
      kg::init_knowledge_graph(db);
      auto write = [&] {
        if (pass == 0) {
          kg::_upsert_node(db, kg::NodeWrite{"ent:n", "entity", "N", r, agent, properties, false});
        } else {
          db.execute(kg::_UPSERT_NODE_ALWAYS,
                     {"ent:n", "entity", "N", "local.default", "project", m::status_value(r.status), r.conf, kT0,
                      vesk::sqlite::SqlValue(), kT0, kT0, "eve", "clm:new", 0, kg::_json(properties)});
        }
      };
      write();
      if (differing < columns.size()) {
        const std::string& c = columns[differing];
        const char* other = c == "confidence" ? "0.5" : c == "synthetic" ? "1" : "'other'";
        db.execute("update knowledge_nodes set " + c + " = " + other);
      }
      const int from = sqlite3_total_changes(db.handle());
      write();
      if (pass == 0 && differing == columns.size()) EXPECT_EQ(sqlite3_total_changes(db.handle()), from);
      std::string row;
      db.each("select *, typeof(confidence) from knowledge_nodes", {}, [&](vesk::sqlite::Row& values) {
        for (std::size_t i = 0; i < values.size(); ++i) row += values[i].to_value().dump() + " ";
      });
      rows.push_back(row);
    }
    EXPECT_EQ(rows[0], rows[1]);
  }
}

}  // namespace
