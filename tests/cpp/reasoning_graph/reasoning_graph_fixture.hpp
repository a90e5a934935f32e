// Shared fixture of the reasoning ledger tests: a file store, a seeded run
// (with a second run of the same namespace and scope, a knowledge node and
// stored records), and raw-SQL helpers that insert ledger rows directly, so
// table rules are tested without the writers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"
#include "vesk_runtime/storage/store.hpp"
#include "vesk_runtime/workspace.hpp"

namespace rgtest {

namespace fs = std::filesystem;
namespace py = vesk::py;
namespace rg = vesk::reasoning_graph;
namespace ws = vesk::workspace;
using py::Value;
using vesk::sqlite::Connection;
using vesk::sqlite::Row;
using vesk::sqlite::SqlValue;
using vesk::storage::SQLiteStore;

// Gives ledger tests a database file of their own and fills it with rows the tests can refer to by
// fixed ids. FileStore owns the directory and the store, and raw() hands out further connections
// to the same file. Seeded writes its rows through such a connection and commits them; its raw
// inserts need the tables to exist already, so the store has to be opened first. The insert
// helpers work on the caller's connection and leave the commit to the caller, except
// fill_every_table, which commits itself. error_of turns an expected exception into its text.
inline fs::path temp_dir() { return vesk::testing::make_temp_dir("reasoning"); }

// A store over a file of its own; raw() opens a second plain connection.
struct FileStore {
  // Members are initialized in this order: path is built from dir, and the constructor opens the
  // store on path.
  fs::path dir = temp_dir();
  std::string path = (dir / "rg.db").string();
  std::optional<SQLiteStore> store;
  // With open set to false only the directory and the path are prepared, so a test can open its
  // own store on that path.
  explicit FileStore(bool open = true) {
    if (open) store.emplace(path);
  }
  ~FileStore() {
    // The store is closed before its files are removed.
    if (store) store->close();
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Connection raw() const {
    Connection c(path);
    // Waits up to five seconds for a lock held by another connection instead of failing at once.
    c.execute("pragma busy_timeout=5000");
    // SQLite keeps this setting per connection, so it has to be made again on each new one for
    // references to be checked.
    c.execute("pragma foreign_keys=ON");
    return c;
  }
};

template <class E, class F>
std::string error_of(F&& f) {
  try {
    // The handler for E has to stand before the one for std::exception, which would otherwise
    // catch E as well.
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    // Both unexpected outcomes mark the test as failed and return an empty string, so the caller's
    // comparison goes on.
    ADD_FAILURE() << "other exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "expected exception";
  return {};
}

// Every reasoning-related object of the schema with its SQL, in name order.
inline std::string schema_dump(const FileStore& fs) {
  Connection db = fs.raw();
  std::string out;
  for (const auto& row :
       db.execute("select type, name, sql from sqlite_master where name like '%reasoning%' order by name").rows) {
    out += row[0].as_text() + " " + row[1].as_text() + "\n";
    // SQLite stores a null sql for indexes it creates by itself, for example for a unique
    // constraint; for these only the type and name are written.
    if (row[2].is_text()) out += row[2].as_text() + "\n";
  }
  return out;
}

// A run with an objective and a question node (raw inserts), a second run
// of the same namespace and scope, a knowledge node and four stored records.
struct Seeded {
  std::string ns = "local.reasoning";
  std::string scope = "thread";
  std::string run_id = "ws:run-a";
  std::string other_run_id = "ws:run-b";
  std::string objective_id = "reason:objective";
  std::string question_id = "reason:question";
  std::string knowledge_id = "kg:node-1";
  std::vector<std::string> record_ids = {"rec:1", "rec:2", "rec:3", "rec:4"};
  // Numbers 1 and 2 go to the objective and the question in the constructor, so the first node
  // added later gets 3.
  int next_seq = 3;

  explicit Seeded(const FileStore& fs) {
    Connection db = fs.raw();
    // The two runs differ only in their id, so a row refused for crossing runs cannot have been
    // refused for its namespace or scope.
    for (const std::string& id : {run_id, other_run_id}) {
      ws::RunRequest r;
      r.run_id = id;
      r.ns = ns;
      r.scope = scope;
      r.agent_id = "agent-run";
      ws::create_workspace_run(db, r);
    }
    raw_node(db, objective_id, run_id, 1, "objective");
    raw_node(db, question_id, run_id, 2, "question");
    db.execute(
        "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
        "properties_json) values (?, 'entity', 'x', ?, ?, 'active', 1.0, 't', 't', '{}')",
        {knowledge_id, ns, scope});
    for (const std::string& id : record_ids) put_record(db, id, ns, scope, "{\"id\":\"" + id + "\"}");
    // Without the commit other connections would not see the seeded rows, and they would be lost
    // when db closes.
    db.commit();
  }

  static void put_record(Connection& db, const std::string& id, const std::string& ns, const std::string& scope,
                         const std::string& payload) {
    // Writing an id again replaces the stored row, which lets a test change a record's payload or
    // scope.
    db.execute(
        "insert or replace into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, payload_json) "
        "values (?, 'claim', ?, ?, 'active', 1.0, 't', 't', ?)",
        {id, ns, scope, payload});
  }

  void raw_node(Connection& db, const std::string& id, const std::string& run, int seq, const std::string& kind) {
    db.execute(
        "insert into reasoning_node (node_id, run_id, seq, kind, summary, ns, scope, knowledge_refs_json, "
        "evidence_record_ids_json, created_at, schema_version) values (?, ?, ?, ?, 'summary', ?, ?, '[]', '[]', "
        "'2026-01-01T00:00:00+00:00', 1)",
        {id, run, seq, kind, ns, scope});
    // Each node gets its first state, "open" with seq 1, so later calls of state() for that node
    // continue from 2.
    db.execute(
        "insert into reasoning_state (state_id, node_id, seq, status, reason, created_at) values (?, ?, 1, 'open', "
        "'node created', '2026-01-01T00:00:00+00:00')",
        {"reason-state:" + id, id});
  }
  std::string node(Connection& db, const std::string& kind, const std::string& id) {
    raw_node(db, id, run_id, next_seq++, kind);
    return id;
  }
  std::string node_in_other_run(Connection& db, const std::string& kind, const std::string& id) {
    // The counter is shared with node(): on a fresh fixture this gives 103, and the next node()
    // then gets 4.
    raw_node(db, id, other_run_id, 100 + next_seq++, kind);
    return id;
  }
  void state(Connection& db, const std::string& node_id, int seq, const std::string& status) {
    db.execute(
        "insert into reasoning_state (state_id, node_id, seq, status, created_at) values (?, ?, ?, ?, 't')",
        {"st:" + node_id + ":" + std::to_string(seq), node_id, seq, status});
  }
  void retrieval(Connection& db, const std::string& id, int seq, const std::string& query, const std::string& decision,
                 int budget, int total, int recorded) {
    // Derived from budget and total alone: budget 5 with 3 candidates selects 3. A budget of 0
    // selects none, although the row then stores a budget of 1. The truncated flag is set when
    // total exceeds recorded.
    const int selected = std::min(budget, total);
    db.execute(
        "insert into reasoning_retrieval (retrieval_id, run_id, seq, ns, scope, query_node_id, decision_node_id, "
        "query_sha256, normalized_query, planner, mode, intent, budget, graph_hops, semantic_graph_seeding, "
        "filter_ids_json, filter_kinds_json, policy, policy_fingerprint, candidate_set_sha256, semantic_backend, "
        "semantic_adapter, embedding_model, embedding_dimension, total_candidates, recorded_candidates, "
        "selected_count, candidates_truncated, total_latency_ms, created_at) values (?, ?, ?, ?, ?, ?, ?, 'q', 'q', "
        "'retrieval-planner/1', 'hybrid', 'hybrid', ?, 1, 0, '[]', '[]', 'reciprocal-rank-fusion/2', 'f', 'c', "
        "'vesk', 'adapter', 'model', 8, ?, ?, ?, ?, 1.5, 't')",
        {id, run_id, seq, ns, scope, query, decision, std::max(budget, 1), total, recorded, selected,
         total > recorded ? 1 : 0});
  }
  // The default digest only has the right length and alphabet; it is not computed from the
  // record's payload. Rank and selected are written as given, so the caller must keep them in line
  // with the retrieval row.
  void candidate(Connection& db, const std::string& retrieval_id, const std::string& id, const std::string& record,
                 int rank, int selected, std::string digest = std::string(64, 'a')) {
    db.execute(
        "insert into reasoning_retrieval_candidate (candidate_id, retrieval_id, record_id, record_ns, record_scope, "
        "record_sha256, rank, score, selected, sources_json, reasons_json, disposition_reason, created_at) values "
        "(?, ?, ?, ?, ?, ?, ?, 0.01, ?, '{}', '[]', 'x', 't')",
        {id, retrieval_id, record, ns, scope, digest, rank, selected});
  }
  void verification(Connection& db, const std::string& id, int seq, const std::string& subject,
                    const std::string& kind, const std::string& ref, const std::string& verdict,
                    const std::string& retry_of = "") {
    // An empty retry_of is stored as null, since an empty string would be a value naming a
    // verification.
    db.execute(
        "insert into reasoning_verification (verification_id, run_id, seq, ns, scope, subject_node_id, check_kind, "
        "check_ref, verdict, summary, knowledge_refs_json, evidence_record_ids_json, retry_of, created_at) values "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, 's', '[]', '[]', ?, 't')",
        {id, run_id, seq, ns, scope, subject, kind, ref, verdict,
         retry_of.empty() ? SqlValue() : SqlValue(retry_of)});
  }
  void link(Connection& db, const std::string& outcome, const std::string& verification, int seq) {
    db.execute(
        "insert into reasoning_outcome_verification (outcome_node_id, verification_id, seq, created_at) values (?, "
        "?, ?, 't')",
        {outcome, verification, seq});
  }
  // One row in every table (committed).
  void fill_every_table(Connection& db) {
    // Rows are written before the rows that refer to them, because foreign keys are checked. The
    // ids are fixed, so this can be called once per database.
    const std::string decision = node(db, "decision", "fill-d");
    const std::string outcome = node(db, "outcome", "fill-o");
    db.execute(
        "insert into reasoning_edge (edge_id, run_id, seq, src_node_id, relation, dst_node_id, created_at) values "
        "('fill-e', ?, 1, ?, 'supports', ?, 't')",
        {run_id, question_id, decision});
    // Budget, total and recorded are all 1, which matches the single selected candidate written
    // next.
    retrieval(db, "fill-r", 1, question_id, decision, 1, 1, 1);
    candidate(db, "fill-r", "fill-c", record_ids[0], 1, 1);
    verification(db, "fill-v", 1, question_id, "test", "ref", "passed");
    link(db, outcome, "fill-v", 1);
    db.commit();
  }
};

}  // namespace rgtest
