// Older reasoning layouts brought forward at store start: the sequence,
// identity and snapshot backfills, the time-view columns, the validators'
// refusals of an incompatible database, a migration step that fails
// half-way leaving a database the next start brings forward whole, and
// stores starting together on one file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/cpp/reasoning_graph/reasoning_graph_fixture.hpp"

namespace {

using namespace rgtest;

// The retrieval table as it was before sequence numbers, the semantic
// identity columns and the time view; `omit` drops further columns.
std::string old_retrieval_table(const std::set<std::string>& omit = {}) {
  const std::vector<std::string> columns = {
      "retrieval_id text primary key", "run_id text not null", "ns text not null", "scope text not null",
      "query_node_id text not null", "decision_node_id text not null unique", "query_sha256 text not null",
      "normalized_query text not null", "planner text not null", "mode text not null", "intent text not null",
      "budget integer not null", "graph_hops integer not null", "semantic_graph_seeding integer not null",
      "filter_ids_json text not null", "filter_kinds_json text not null", "filter_predicate text",
      "filter_subject text", "filter_object_text text", "sql_limit integer", "vector_limit integer",
      "graph_limit integer", "policy text not null", "policy_fingerprint text not null",
      "candidate_set_sha256 text not null", "semantic_backend text not null", "total_candidates integer not null",
      "recorded_candidates integer not null", "selected_count integer not null",
      "candidates_truncated integer not null", "sql_latency_ms real", "vector_latency_ms real",
      "graph_latency_ms real", "total_latency_ms real not null", "created_at text not null",
      "schema_version integer not null default 1"};
  std::string sql = "create table reasoning_retrieval (";
  bool first = true;
  for (const std::string& c : columns) {
    if (omit.count(c.substr(0, c.find(' ')))) continue;
    sql += (first ? "" : ", ") + c;
    first = false;
  }
  return sql + ")";
}

// The candidate table before the record snapshot columns.
std::string old_candidate_table(const std::set<std::string>& omit = {}) {
  const std::vector<std::string> columns = {
      "candidate_id text primary key", "retrieval_id text not null", "record_id text not null",
      "rank integer not null", "score real not null", "selected integer not null", "sources_json text not null",
      "reasons_json text not null", "disposition_reason text not null", "created_at text not null",
      "schema_version integer not null default 1"};
  std::string sql = "create table reasoning_retrieval_candidate (";
  bool first = true;
  for (const std::string& c : columns) {
    if (omit.count(c.substr(0, c.find(' ')))) continue;
    sql += (first ? "" : ", ") + c;
    first = false;
  }
  return sql + ")";
}

// A store file whose retrieval tables are replaced by older ones (with
// their append-only triggers), holding the given rows.
struct OldLayout {
  FileStore fs{false};
  explicit OldLayout(const std::string& retrieval_ddl, const std::string& candidate_ddl,
                     const std::vector<std::string>& statements = {}) {
    { SQLiteStore fresh(fs.path); fresh.close(); }
    Connection db = fs.raw();
    db.execute("pragma foreign_keys=OFF");
    db.execute("drop table reasoning_retrieval_candidate");
    db.execute("drop table reasoning_retrieval");
    db.execute(retrieval_ddl);
    db.execute(candidate_ddl);
    for (const std::string& s : statements) db.execute(s);
    db.execute("create trigger reasoning_retrieval_no_update before update on reasoning_retrieval "
               "begin select raise(abort, 'reasoning_retrieval is append-only'); end");
    db.execute("create trigger reasoning_retrieval_candidate_no_update before update on reasoning_retrieval_candidate "
               "begin select raise(abort, 'reasoning_retrieval_candidate is append-only'); end");
    db.commit();
  }
};

std::string insert_retrieval(const std::string& id, const std::string& run, const std::string& ns,
                             const std::string& created_at) {
  return "insert into reasoning_retrieval (retrieval_id, run_id, ns, scope, query_node_id, decision_node_id, "
         "query_sha256, normalized_query, planner, mode, intent, budget, graph_hops, semantic_graph_seeding, "
         "filter_ids_json, filter_kinds_json, policy, policy_fingerprint, candidate_set_sha256, semantic_backend, "
         "total_candidates, recorded_candidates, selected_count, candidates_truncated, total_latency_ms, created_at) "
         "values ('" + id + "', '" + run + "', '" + ns + "', 'thread', 'q-" + id + "', 'd-" + id +
         "', 'h', 'q', 'retrieval-planner/1', 'hybrid', 'hybrid', 1, 0, 0, '[]', '[]', 'p', 'f', 'c', 'vesk', 1, 1, "
         "1, 0, 1.0, '" + created_at + "')";
}

std::string insert_candidate(const std::string& id, const std::string& retrieval, const std::string& record) {
  return "insert into reasoning_retrieval_candidate (candidate_id, retrieval_id, record_id, rank, score, selected, "
         "sources_json, reasons_json, disposition_reason, created_at) values ('" + id + "', '" + retrieval + "', '" +
         record + "', 1, 0.01, 1, '{}', '[]', 'selected within budget', 't')";
}

const std::string kPayload = "{\"text\":\"caf\u00e9\"}";

std::vector<std::string> old_rows() {
  return {insert_retrieval("r-b2", "run-a", "ns-a", "2026-01-02"),
          insert_retrieval("r-z", "run-a", "ns-a", "2026-01-01"),
          insert_retrieval("r-a1", "run-a", "ns-a", "2026-01-01"),
          insert_retrieval("r-c", "run-b", "ns-b", "2026-01-05"),
          "insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) values "
          "('rec:kept', 'claim', 'elsewhere', 'elsewhere', 'active', 1.0, 't', 't', '" + kPayload + "')",
          insert_candidate("c-kept", "r-a1", "rec:kept"),
          insert_candidate("c-gone", "r-c", "rec:deleted"),
          insert_candidate("c-orphan", "r-missing", "rec:kept")};
}

TEST(ReasoningMigration, OldestLayoutIsBroughtForwardAndFilled) {
  OldLayout old(old_retrieval_table(), old_candidate_table(), old_rows());
  { SQLiteStore store(old.fs.path); store.close(); }
  Connection db = old.fs.raw();
  std::map<std::string, std::int64_t> seq;
  for (const auto& row : db.execute("select retrieval_id, seq from reasoning_retrieval").rows)
    seq[row[0].as_text()] = row[1].as_int();
  EXPECT_EQ(seq, (std::map<std::string, std::int64_t>{{"r-a1", 1}, {"r-z", 2}, {"r-b2", 3}, {"r-c", 1}}));
  for (const auto& row : db.execute("select semantic_adapter, embedding_model, embedding_dimension, "
                                    "embedding_revision, graph_at, graph_include_history from reasoning_retrieval")
                             .rows) {
    EXPECT_EQ(row[0].as_text(), "unknown");
    EXPECT_EQ(row[1].as_text(), "unknown");
    EXPECT_EQ(row[2].as_int(), 0);
    EXPECT_TRUE(row[3].is_null());
    EXPECT_TRUE(row[4].is_null());
    EXPECT_EQ(row[5].as_int(), 0);
  }
  // Identity columns were added in ascending name order, at the table's end.
  std::vector<std::string> tail;
  for (const auto& row : db.execute("pragma table_info(reasoning_retrieval)").rows) tail.push_back(row[1].as_text());
  EXPECT_EQ(std::vector<std::string>(tail.end() - 7, tail.end()),
            (std::vector<std::string>{"seq", "embedding_dimension", "embedding_model", "embedding_revision",
                                      "semantic_adapter", "graph_at", "graph_include_history"}));
  auto snapshot = [&](const std::string& id) {
    return db.execute("select record_ns, record_scope, record_sha256 from reasoning_retrieval_candidate where "
                      "candidate_id = ?",
                      {id})
        .rows.at(0);
  };
  // The retrieval's boundary (not the record's), and the digest of the payload's UTF-8 bytes.
  const Row kept = snapshot("c-kept");
  EXPECT_EQ(kept[0].as_text(), "ns-a");
  EXPECT_EQ(kept[1].as_text(), "thread");
  EXPECT_EQ(kept[2].as_text(), py::sha256_hex(kPayload));
  EXPECT_EQ(snapshot("c-gone")[2].as_text(), std::string(64, '0'));
  EXPECT_TRUE(snapshot("c-orphan")[2].is_null());
  // Every trigger is back, and the new rules hold on the migrated table.
  EXPECT_EQ(db.execute("select count(*) from sqlite_master where type = 'trigger' and name like 'reasoning%'")
                .rows[0][0]
                .as_int(),
            29);
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { db.execute("update reasoning_retrieval set seq = 9"); }),
            "reasoning_retrieval is append-only");
  EXPECT_THROW(db.execute(insert_retrieval("r-dup", "run-a", "ns-a", "t")), py::SqliteIntegrityError);
  db.rollback();
  // A second start changes nothing.
  const std::string before = schema_dump(old.fs);
  { SQLiteStore again(old.fs.path); again.close(); }
  EXPECT_EQ(schema_dump(old.fs), before);
}

TEST(ReasoningMigration, OnlyTheMissingIdentityColumnIsAdded) {
  const std::string ddl = old_retrieval_table();
  // This layout already had seq and three of the four identity columns, with values.
  const std::string with_identity =
      ddl.substr(0, ddl.size() - 1) +
      ", seq integer, semantic_adapter text, embedding_model text, embedding_dimension integer)";
  OldLayout old(with_identity, old_candidate_table(),
                {insert_retrieval("r1", "run-a", "ns-a", "t"),
                 "update reasoning_retrieval set seq = 1, semantic_adapter = 'sa', embedding_model = 'em', "
                 "embedding_dimension = 384"});
  { SQLiteStore store(old.fs.path); store.close(); }
  Connection db = old.fs.raw();
  const Row row = db.execute("select seq, semantic_adapter, embedding_model, embedding_dimension, embedding_revision "
                             "from reasoning_retrieval")
                      .rows.at(0);
  EXPECT_EQ(row[0].as_int(), 1);
  EXPECT_EQ(row[1].as_text(), "sa");
  EXPECT_EQ(row[2].as_text(), "em");
  EXPECT_EQ(row[3].as_int(), 384);
  EXPECT_TRUE(row[4].is_null());
}

TEST(ReasoningMigration, IncompatibleLayoutsStopTheStoreNamingWhatIsMissing) {
  {
    OldLayout old(old_retrieval_table({"planner", "query_sha256"}), old_candidate_table({"disposition_reason"}));
    EXPECT_EQ(error_of<py::RuntimeError>([&] { SQLiteStore store(old.fs.path); }),
              "incompatible reasoning retrieval schema; missing columns: planner, query_sha256");
  }
  {
    OldLayout old(old_retrieval_table(), old_candidate_table({"disposition_reason", "reasons_json"}));
    EXPECT_EQ(error_of<py::RuntimeError>([&] { SQLiteStore store(old.fs.path); }),
              "incompatible reasoning retrieval candidate schema; missing columns: disposition_reason, reasons_json");
  }
  {
    FileStore fs;
    Connection db = fs.raw();
    db.execute("drop trigger reasoning_verification_retry_guard");
    db.execute("drop trigger reasoning_outcome_verification_guard");
    EXPECT_EQ(error_of<py::RuntimeError>([&] { rg::_validate_reasoning_verification_schema(db); }),
              "incompatible reasoning verification schema; missing triggers: reasoning_outcome_verification_guard, "
              "reasoning_verification_retry_guard");
    db.execute("drop trigger reasoning_retrieval_seq_guard");
    EXPECT_EQ(error_of<py::RuntimeError>([&] { rg::_validate_reasoning_retrieval_schema(db); }),
              "incompatible reasoning retrieval schema; missing triggers: reasoning_retrieval_seq_guard");
    // The next start puts every trigger back.
    fs.store->close();
    fs.store.reset();
    SQLiteStore again(fs.path);
    again.close();
    rg::_validate_reasoning_verification_schema(db);
    rg::_validate_reasoning_retrieval_schema(db);
  }
}

// A backfill that fails half-way is undone whole: its column is not added,
// its rows keep their values and its append-only trigger is back, so the next
// start runs it again from the beginning.
TEST(ReasoningMigration, FailedBackfillIsAppliedWholeOrNotAtAll) {
  std::vector<std::string> rows = old_rows();
  rows.push_back(
      "create trigger refuse_one before update on reasoning_retrieval when old.retrieval_id = 'r-z' "
      "begin select raise(abort, 'refused mid-migration'); end");
  OldLayout old(old_retrieval_table(), old_candidate_table(), rows);
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { SQLiteStore store(old.fs.path); }), "refused mid-migration");
  {
    Connection db = old.fs.raw();
    EXPECT_FALSE(rg::_table_columns(db, "reasoning_retrieval").count("seq"));
    EXPECT_EQ(db.execute("select count(*) from reasoning_retrieval").rows[0][0].as_int(), 4);
    EXPECT_EQ(db.execute("select count(*) from sqlite_master where name = 'reasoning_retrieval_no_update'")
                  .rows[0][0]
                  .as_int(),
              1);
    db.execute("drop trigger refuse_one");
  }
  { SQLiteStore store(old.fs.path); store.close(); }
  Connection db = old.fs.raw();
  EXPECT_EQ(db.execute("select seq from reasoning_retrieval where retrieval_id = 'r-b2'").rows[0][0].as_int(), 3);
  EXPECT_EQ(db.execute("select count(*) from reasoning_retrieval where seq is null").rows[0][0].as_int(), 0);
}

// Starts `processes` child processes that each open and close a store on
// `path` `starts` times in a row, and expects every start to succeed.
void start_stores_in_processes(const std::string& path, int processes, int starts) {
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 0;
      for (int n = 0; n < starts && code == 0; ++n) {
        try {
          SQLiteStore store(path);
          store.close();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "start failed: %s: %s\n", py::exception_class_name(e), e.what());
          code = 1;
        }
      }
      ::_exit(code);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Stores starting at once in several processes over one old database: every
// start succeeds and the backfills run once.
TEST(ReasoningMigration, ConcurrentStartsBringTheDatabaseForwardOnce) {
  OldLayout old(old_retrieval_table(), old_candidate_table(), old_rows());
  start_stores_in_processes(old.fs.path, 4, 1);
  Connection db = old.fs.raw();
  EXPECT_EQ(db.execute("select group_concat(retrieval_id || '=' || seq, ',') from (select * from reasoning_retrieval "
                       "order by retrieval_id)")
                .rows[0][0]
                .as_text(),
            "r-a1=1,r-b2=3,r-c=1,r-z=2");
}

// Every start drops the refreshed guards and creates them again. Stores
// starting over and over in several processes on a current database must
// never see a guard missing in between (each start validates the triggers).
TEST(ReasoningMigration, RepeatedConcurrentStartsNeverSeeAGuardMissing) {
  const fs::path dir = temp_dir();
  const std::string path = (dir / "store.db").string();
  { SQLiteStore setup(path); }
  start_stores_in_processes(path, 6, 25);
  fs::remove_all(dir);
}

}  // namespace
