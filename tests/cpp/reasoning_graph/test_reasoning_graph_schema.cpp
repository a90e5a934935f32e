// Reasoning ledger tables: set-up on a fresh and a current database, the
// append-only triggers of every table through raw SQL, the table checks,
// the guard triggers, and the field checks and run membership helpers.
#include <gtest/gtest.h>

#include "tests/cpp/reasoning_graph/reasoning_graph_fixture.hpp"
#include "vesk_runtime/py/text.hpp"

namespace {

using namespace rgtest;

// ---------------------------------------------------------------------------
// Set-up

TEST(ReasoningSchema, FreshStoreCarriesEveryTableIndexAndTrigger) {
  FileStore fs;
  Connection db = fs.raw();
  std::set<std::string> tables, indexes, triggers;
  // Reads the catalogue by name pattern, so any object with "reasoning" in its name is counted.
  // Adding a table, index or trigger of that kind means raising the totals below.
  for (const auto& row : db.execute("select type, name from sqlite_master where name like '%reasoning%'").rows) {
    const std::string type = row[0].as_text();
    if (type == "table") tables.insert(row[1].as_text());
    // SQLite names the indexes behind primary keys and unique rules sqlite_autoindex_ plus the
    // table name, which also matches the pattern. The idx_ prefix keeps only those created by
    // name.
    if (type == "index" && row[1].as_text().rfind("idx_", 0) == 0) indexes.insert(row[1].as_text());
    if (type == "trigger") triggers.insert(row[1].as_text());
  }
  EXPECT_EQ(tables.size(), 7u);
  EXPECT_EQ(indexes.size(), 12u);
  EXPECT_EQ(triggers.size(), 29u);  // with one insert guard per table
  EXPECT_EQ(rg::_table_columns(db, "reasoning_retrieval").size(), 43u);
  EXPECT_EQ(rg::_table_columns(db, "reasoning_retrieval_candidate").size(), 14u);
  EXPECT_EQ(rg::_table_columns(db, "reasoning_verification").size(), 20u);
  EXPECT_EQ(rg::_table_columns(db, "reasoning_node").size(), 14u);
  EXPECT_TRUE(rg::_table_columns(db, "reasoning_outcome_verification").count("seq"));
}

TEST(ReasoningSchema, SecondStartChangesNothing) {
  FileStore fs;
  Seeded s(fs);
  // Taken after seeding, so the second start meets a database that already holds rows; the count
  // at the end shows that they survive it.
  const std::string before = schema_dump(fs);
  { SQLiteStore again(fs.path); again.close(); }
  EXPECT_EQ(schema_dump(fs), before);
  Connection db = fs.raw();
  EXPECT_EQ(db.execute("select count(*) from reasoning_node").rows[0][0].as_int(), 2);
}

// A start that finds the schema current only reads it; one that finds a
// guard missing or defined otherwise (an older version's, another
// program's), or any object of the set-up missing, puts back the set-up's
// own definitions.
TEST(ReasoningSchema, AStartPutsBackAMissingOrAlteredObject) {
  FileStore fs;
  Seeded s(fs);
  const std::string current = schema_dump(fs);
  // The statements in alter run in order and are committed together, after which a new start has
  // to restore the dump taken above.
  struct Case {
    const char* name;
    std::vector<std::string> alter;
  };
  std::vector<Case> cases;
  // The guards come from the module's own list, so one added there is tested without a change
  // here, provided that the table chosen below is the right one for it.
  for (std::string_view guard : rg::REFRESHED_RETRIEVAL_GUARDS) {
    const std::string name(guard);
    cases.push_back({"dropped", {"drop trigger " + name}});
    const std::string table = name == "reasoning_retrieval_candidate_scope_guard" ? "reasoning_retrieval_candidate"
                              : name == "reasoning_retrieval_finalize_guard"      ? "reasoning_state"
                                                                                  : "reasoning_retrieval";
    // A trigger of the right name exists here, so a start that merely created missing names would
    // leave it in place. The definition has to be compared as well.
    cases.push_back({"replaced by one that lets everything in",
                     {"drop trigger " + name,
                      "create trigger " + name + " before insert on " + table + " begin select 1; end"}});
  }
  // The doubled blank before "begin" is enough to make the stored text differ, and the start must
  // then put back its own spelling.
  cases.push_back({"the old spelling of a guard (another blank)",
                   {"drop trigger reasoning_retrieval_seq_guard",
                    "create trigger reasoning_retrieval_seq_guard before insert on reasoning_retrieval when new.seq is "
                    "null or typeof(new.seq) != 'integer' or new.seq < 1  begin select raise(abort, 'reasoning "
                    "retrieval sequence is invalid'); end"}});
  cases.push_back({"an append-only trigger dropped", {"drop trigger reasoning_node_no_update"}});
  cases.push_back({"an index dropped", {"drop index idx_reasoning_node_run"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.alter.front());
    {
      // The connection lives only in this inner block, so the change is committed and the
      // connection gone before the store is opened again.
      Connection db = fs.raw();
      for (const std::string& sql : c.alter) db.execute(sql);
      db.commit();
    }
    // Makes sure that the change shows up in the dump. Otherwise the comparison after the restart
    // would hold even if nothing had been restored.
    ASSERT_NE(schema_dump(fs), current);
    { SQLiteStore again(fs.path); again.close(); }
    EXPECT_EQ(schema_dump(fs), current);
  }
  // The guard last replaced is back in force.
  Connection db = fs.raw();
  // Matching text alone does not show that a trigger fires, so one insert with sequence 0 is tried
  // against the restored guard.
  const std::string decision = s.node(db, "decision", "d1");
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { s.retrieval(db, "r0", 0, s.question_id, decision, 0, 0, 0); }),
            "reasoning retrieval sequence is invalid");
}

TEST(ReasoningSchema, TableNamesOutsideTheModuleAreRefused) {
  FileStore fs;
  Connection db = fs.raw();
  // The name contains further SQL after a table name. A ValueError, not a database error, shows
  // that it is turned down by the name check.
  EXPECT_THROW(rg::_table_columns(db, "ir_records); drop table ir_records; --"), py::ValueError);
  EXPECT_TRUE(rg::_table_columns(db, "reasoning_node").count("kind"));
}

// ---------------------------------------------------------------------------
// Append-only triggers: every table refuses UPDATE and DELETE through raw SQL.

TEST(ReasoningSchema, EveryTableRefusesUpdateAndDelete) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  s.fill_every_table(db);
  // Each table is paired with an assignment to one of its own columns, so the statement is valid
  // SQL and reaches the trigger.
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"reasoning_node", "summary = 'x'"},
      {"reasoning_edge", "agent_id = 'x'"},
      {"reasoning_state", "reason = 'x'"},
      {"reasoning_retrieval", "planner = 'x'"},
      {"reasoning_retrieval_candidate", "score = 0"},
      {"reasoning_verification", "summary = 'x'"},
      {"reasoning_outcome_verification", "created_at = 'x'"},
  };
  for (const auto& entry : tables) {
    const std::string table = entry.first, set = entry.second;
    SCOPED_TRACE(table);
    const std::int64_t rows = db.execute("select count(*) from " + table).rows[0][0].as_int();
    // SQLite triggers fire once per affected row. On an empty table the update and delete would
    // simply succeed, so the test needs at least one row in each.
    ASSERT_GT(rows, 0);
    // Compares the message and not just the exception type, since a failed column check or foreign
    // key raises the same type.
    EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { db.execute("update " + table + " set " + set); }),
              table + " is append-only");
    EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { db.execute("delete from " + table); }),
              table + " is append-only");
    db.rollback();
    // A statement that matches no row succeeds and changes nothing.
    db.execute("delete from " + table + " where 0");
    db.execute("update " + table + " set " + set + " where 0");
    db.commit();
    EXPECT_EQ(db.execute("select count(*) from " + table).rows[0][0].as_int(), rows);
  }
}

// Every append-only table of the store (any table with a "<table>_no_delete"
// trigger, so tables added later are covered too) refuses an insert on a
// stored key whatever its conflict clause: REPLACE, UPSERT and OR IGNORE
// raise, and the stored rows stay as they were.
TEST(ReasoningSchema, EveryAppendOnlyTableRefusesReplaceAndUpsert) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  s.fill_every_table(db);
  ws::EventRequest event;
  event.run_id = s.run_id;
  event.event_type = "answer_delta";
  event.payload = Value{{"text", "clean"}};
  ws::append_workspace_event(db, event);
  // SQLite allows one writer at a time, so this transaction has to end before the store writes the
  // proposal below.
  db.commit();
  vesk::storage::SQLiteStore::ProposalRequest proposal;
  proposal.kind = "retrieval_flag";
  proposal.summary = "one decision in the trail";
  fs.store->write_improvement_proposal(proposal);
  std::vector<std::string> tables;
  for (const auto& row : db.execute("select name from sqlite_master where type = 'trigger' and name like '%_no_delete' "
                                    "order by name")
                             .rows) {
    const std::string name = row[0].as_text();
    // Cuts the suffix off the trigger name to get the table: reasoning_node_no_delete gives
    // reasoning_node.
    tables.push_back(name.substr(0, name.size() - std::string("_no_delete").size()));
  }
  // The seven reasoning tables, the two workspace tables and the proposals' decision trail.
  EXPECT_EQ(tables.size(), 10u);
  // Puts every column of every row into one text, in rowid order. A replaced row leaves the row
  // count unchanged, so comparing counts would not notice it.
  const auto dump = [&](const std::string& table) {
    std::string out;
    for (const auto& row : db.execute("select * from " + table + " order by rowid").rows) {
      for (std::size_t i = 0; i < row.size(); ++i) out += py::py_str(row[i].to_value()) + "|";
      out += "\n";
    }
    return out;
  };
  for (const std::string& table : tables) {
    SCOPED_TRACE(table);
    const std::string before = dump(table);
    // The statements below copy a stored row; with none they would insert nothing and no trigger
    // would fire.
    ASSERT_FALSE(before.empty());
    // In the result of table_info, position 1 holds the column name. Any real column will do for
    // the upsert, as it is assigned its own value.
    const std::string first_column = db.execute("pragma table_info(" + table + ")").rows[0][1].as_text();
    // Selects a complete stored row, so its keys are bound to clash. The "where true" is needed
    // for the upserts: without it SQLite would read "on conflict" after the table name as the
    // start of a join condition.
    const std::string copy = " select * from " + table + " where true order by rowid limit 1";
    // By default REPLACE removes the clashing row without firing delete triggers, so the delete
    // trigger alone would not stop it. The ignoring forms would otherwise skip the row in silence;
    // they too must raise.
    for (const std::string& refused :
         {"insert or replace into " + table + copy, "replace into " + table + copy,
          "insert into " + table + copy + " on conflict do update set " + first_column + " = excluded." + first_column,
          "insert into " + table + copy + " on conflict do nothing", "insert or ignore into " + table + copy,
          "insert into " + table + copy}) {
      SCOPED_TRACE(refused);
      EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { db.execute(refused); }), table + " is append-only");
    }
    // Commits rather than rolls back, so that anything a statement had let through would still be
    // there for the comparison.
    db.commit();
    EXPECT_EQ(dump(table), before);
  }
  // A sanitised payload cannot be swapped for another through either key of
  // the event table, nor a run's row through its key.
  const char* const swaps[] = {
      "insert or replace into workspace_event (event_id, run_id, seq, event_type, created_at, ns, scope, payload_json) "
      "select event_id, run_id, 99, event_type, created_at, ns, scope, '{\"api_key\":\"k\"}' from workspace_event",
      "insert or replace into workspace_event (run_id, seq, event_type, created_at, ns, scope, payload_json) "
      "select run_id, seq, event_type, created_at, ns, scope, '{\"api_key\":\"k\"}' from workspace_event",
      "insert or replace into workspace_run (run_id, created_at, ns, scope, metadata_json) "
      "select run_id, created_at, ns, scope, '{\"api_key\":\"k\"}' from workspace_run"};
  // A new node id and sequence under a stored row id.
  std::string columns, values;
  // Builds matching column and value lists from the live table, so new columns are carried along.
  // Only node_id and seq are changed, which leaves the rowid as the one stored key that clashes.
  // Each name starts with a comma because rowid comes first in both lists.
  for (const auto& row : db.execute("pragma table_info(reasoning_node)").rows) {
    const std::string name = row[1].as_text();
    columns += ", " + name;
    values += ", " + (name == "node_id" ? std::string("'fresh'") : name == "seq" ? std::string("99") : name);
  }
  const std::string node_swap = "insert or replace into reasoning_node (rowid" + columns + ") select rowid" + values +
                                " from reasoning_node order by rowid limit 1";
  for (const std::string& swap : {swaps[0], swaps[1], swaps[2], node_swap.c_str()}) {
    SCOPED_TRACE(swap);
    // The four statements hit three different tables, so only the shared part of the message is
    // looked for.
    EXPECT_NE(error_of<py::SqliteIntegrityError>([&] { db.execute(swap); }).find("is append-only"), std::string::npos);
  }
  db.rollback();
  EXPECT_EQ(db.execute("select payload_json from workspace_event").rows[0][0].as_text(), "{\"text\":\"clean\"}");
  // New keys still go in.
  event.payload = Value{{"text", "next"}};
  // The stored event has sequence 1 and the refused inserts used up no number, so the next one is
  // 2.
  EXPECT_EQ(ws::append_workspace_event(db, event).seq, 2);
  db.commit();
}

// ---------------------------------------------------------------------------
// Column checks repeat the vocabulary, so direct inserts cannot store other words.

TEST(ReasoningSchema, ColumnChecksRefuseWordsOutsideTheSets) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  // Inserts directly, past the writer that would trim and lower-case the kind, so only the table's
  // own checks can refuse the word.
  auto node = [&](const std::string& id, const std::string& kind, int seq) {
    db.execute(
        "insert into reasoning_node (node_id, run_id, seq, kind, summary, ns, scope, knowledge_refs_json, "
        "evidence_record_ids_json, created_at) values (?, ?, ?, ?, 's', ?, ?, '[]', '[]', 't')",
        {id, s.run_id, seq, kind, s.ns, s.scope});
  };
  EXPECT_THROW(node("n-cap", "Premise", 10), py::SqliteIntegrityError);
  // Number 10 is free again because the refused insert left no row. The table accepts a premise
  // with two empty reference lists; requiring a reference is left to the writer.
  node("n-ok", "premise", 10);
  EXPECT_THROW(db.execute("insert into reasoning_state (state_id, node_id, seq, status, created_at) values "
                          "('s1', 'n-ok', 1, 'Open', 't')"),
               py::SqliteIntegrityError);
  EXPECT_THROW(db.execute("insert into reasoning_edge (edge_id, run_id, seq, src_node_id, relation, dst_node_id, "
                          "created_at) values ('e', ?, 1, ?, 'likes', 'n-ok', 't')",
                          {s.run_id, s.objective_id}),
               py::SqliteIntegrityError);
  db.rollback();
}

TEST(ReasoningSchema, EdgeTripleIsUniqueButOtherRelationsAndDirectionsPass) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  // Takes the id and sequence from the caller so that every call can use fresh ones. For e2 the
  // repeated triple is then the only thing that can clash.
  auto edge = [&](const std::string& id, int seq, const std::string& src, const std::string& rel,
                  const std::string& dst) {
    db.execute(
        "insert into reasoning_edge (edge_id, run_id, seq, src_node_id, relation, dst_node_id, created_at) "
        "values (?, ?, ?, ?, ?, ?, 't')",
        {id, s.run_id, seq, src, rel, dst});
  };
  edge("e1", 1, s.objective_id, "supports", s.question_id);
  EXPECT_THROW(edge("e2", 2, s.objective_id, "supports", s.question_id), py::SqliteIntegrityError);
  // Sequence 2 stays unused after the refused e2, and the table accepts the gap.
  edge("e3", 3, s.objective_id, "uses", s.question_id);
  edge("e4", 4, s.question_id, "supports", s.objective_id);
  db.commit();
}

// ---------------------------------------------------------------------------
// Guard triggers

TEST(ReasoningSchema, RetrievalGuards) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  const std::string decision = s.node(db, "decision", "d1");
  const std::string premise = s.node(db, "premise", "p1");
  // seq 0 is refused by the sequence guard.
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { s.retrieval(db, "r0", 0, s.question_id, decision, 0, 0, 0); }),
            "reasoning retrieval sequence is invalid");
  // A premise as query node crosses the guard.
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { s.retrieval(db, "r1", 1, premise, decision, 0, 0, 0); }),
            "reasoning retrieval nodes cross run or scope");
  // A decision node of another run crosses it too.
  const std::string other_decision = s.node_in_other_run(db, "decision", "od");
  EXPECT_EQ(
      error_of<py::SqliteIntegrityError>([&] { s.retrieval(db, "r2", 1, s.question_id, other_decision, 0, 0, 0); }),
      "reasoning retrieval nodes cross run or scope");
  // budget 5, three candidates: all three must be selected before acceptance.
  s.retrieval(db, "r3", 1, s.question_id, decision, 5, 3, 3);
  // Id and sequence are new, so the clash is on the decision node alone: one decision belongs to
  // at most one retrieval.
  EXPECT_THROW(s.retrieval(db, "r4", 2, s.question_id, decision, 5, 0, 0), py::SqliteIntegrityError);  // unique decision
  // A record that does not exist, and a digest with a capital letter, cross the candidate guard.
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { s.candidate(db, "r3", "c0", "no-such-record", 1, 1); }),
            "reasoning retrieval candidate crosses scope");
  // The digest has 63 + 1 = 64 characters, so its length is not what is refused, only the capital
  // at its end.
  EXPECT_EQ(error_of<py::SqliteIntegrityError>(
                [&] { s.candidate(db, "r3", "c0", s.record_ids[0], 1, 1, std::string(63, 'a') + "A"); }),
            "reasoning retrieval candidate crosses scope");
  s.candidate(db, "r3", "c1", s.record_ids[0], 1, 1);
  s.candidate(db, "r3", "c2", s.record_ids[1], 2, 1);
  // Only two of three rows: acceptance is refused.
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { s.state(db, decision, 2, "accepted"); }),
            "reasoning retrieval candidate coverage is incomplete");
  // With the third row the coverage is complete and the same state insert that was refused above
  // goes through. The order matters: candidates first, acceptance last, because acceptance closes
  // the retrieval to further candidates.
  s.candidate(db, "r3", "c3", s.record_ids[2], 3, 1);
  s.state(db, decision, 2, "accepted");
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { s.candidate(db, "r3", "c4", s.record_ids[3], 4, 0); }),
            "reasoning retrieval is finalized");
  // A decision node that belongs to no retrieval is not affected.
  const std::string free_decision = s.node(db, "decision", "d2");
  s.state(db, free_decision, 2, "accepted");
  db.commit();
}

TEST(ReasoningSchema, EmptyPoolIsAcceptedWithoutCandidates) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  const std::string decision = s.node(db, "decision", "d1");
  // The budget is 5 but the pool is empty, so no rows are required. Coverage is measured against
  // the candidates there are, not against the budget alone.
  s.retrieval(db, "r1", 1, s.question_id, decision, 5, 0, 0);
  s.state(db, decision, 2, "accepted");
  db.commit();
}

TEST(ReasoningSchema, VerificationAndOutcomeGuards) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  s.verification(db, "v1", 1, s.question_id, "test", "ref", "passed");
  // The last argument names the check being retried. A retry must repeat the identity of that
  // check, and here the reference differs.
  EXPECT_EQ(error_of<py::SqliteIntegrityError>(
                [&] { s.verification(db, "v2", 2, s.question_id, "test", "other-ref", "passed", "v1"); }),
            "reasoning verification retry identity mismatch");
  const std::string other = s.node_in_other_run(db, "premise", "op");
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { s.verification(db, "v3", 2, other, "test", "ref", "passed"); }),
            "reasoning verification crosses run or scope");
  const std::string outcome = s.node(db, "outcome", "o1");
  // Sequence 2 is used for the third time: v2 and v3 were refused and left no row.
  s.verification(db, "v4", 2, s.question_id, "test", "ref", "passed", "v1");  // retries v1
  EXPECT_THROW(s.verification(db, "v5", 3, s.question_id, "test", "ref", "passed", "v1"),
               py::SqliteIntegrityError);  // second retry of v1
  // v1 has been retried: not a current check, even though its retry passed.
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { s.link(db, outcome, "v1", 1); }),
            "outcome verification is not a current passed check");
  // v4 passed and nothing retries it, so it is the current check and can support the outcome,
  // which is then accepted.
  s.link(db, outcome, "v4", 1);
  s.state(db, outcome, 2, "accepted");
  s.verification(db, "v6", 3, s.question_id, "review", "r2", "passed");
  // v6 has passed and has no retry, so the ground for refusing v1 does not apply to it. Unlike at
  // the link of v4, the outcome is already accepted by now, and v6 is a review rather than a test.
  EXPECT_EQ(error_of<py::SqliteIntegrityError>([&] { s.link(db, outcome, "v6", 2); }),
            "outcome verification is not a current passed check");
  db.commit();
}

// ---------------------------------------------------------------------------
// Field checks and run membership

TEST(ReasoningFields, RequiredText) {
  // The limit is 1 and the input has five characters, so the length is measured after trimming.
  EXPECT_EQ(rg::_required_text("  x  ", "label", 1), "x");
  const std::string long_ok = "  " + std::string(4096, 'a') + "  ";
  EXPECT_EQ(rg::_required_text(long_ok, "reasoning summary", 4096).size(), 4096u);
  EXPECT_EQ(error_of<py::ValueError>([] { rg::_required_text(std::string(4097, 'a'), "reasoning summary", 4096); }),
            "reasoning summary exceeds 4096 characters");
  EXPECT_EQ(error_of<py::ValueError>([] { rg::_required_text("", "operation", 128); }), "operation is required");
  EXPECT_EQ(error_of<py::ValueError>([] { rg::_required_text("\t\n\r ", "operation", 128); }),
            "operation is required");
  // Null is a wrong type here, not an absent value. Optional fields such as a node's operation
  // have to be skipped before this check is called.
  EXPECT_EQ(error_of<py::TypeError>([] { rg::_required_text(nullptr, "operation", 128); }),
            "operation must be a string");
  EXPECT_EQ(error_of<py::TypeError>([] { rg::_required_text(5, "operation", 128); }), "operation must be a string");
  // No-break and ideographic spaces trim at the ends and stay inside.
  EXPECT_EQ(rg::_required_text("\u00a0a\u3000b\u3000", "f", 10), "a\u3000b");
  // Lengths count code points: three two-byte characters fit a limit of 3.
  EXPECT_EQ(rg::_required_text("\u00e9\u00e9\u00e9", "f", 3), "\u00e9\u00e9\u00e9");
}

TEST(ReasoningFields, ReferenceIds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(rg::_reference_ids(Value::array(), "knowledge_refs"), V{});
  // Entries are trimmed first, then blanks and repeats are dropped and the first occurrence keeps
  // its place. Case counts, so "A" stays next to "a".
  EXPECT_EQ(rg::_reference_ids(Value::array({" a", "a", "", "b ", "A"}), "knowledge_refs"), (V{"a", "b", "A"}));
  Value same = Value::array();
  for (int i = 0; i < 256; ++i) same.push_back("x");
  EXPECT_EQ(rg::_reference_ids(same, "knowledge_refs"), V{"x"});
  // This makes 257 entries with only two different values. The refusal shows that the limit of 256
  // applies to the list as given, before repeats are removed.
  same.push_back("y");
  EXPECT_EQ(error_of<py::ValueError>([&] { rg::_reference_ids(same, "knowledge_refs"); }),
            "knowledge_refs supports at most 256 references");
  // All 300 entries have the wrong type, yet the size is reported: the count is checked before the
  // values.
  Value numbers = Value::array();
  for (int i = 0; i < 300; ++i) numbers.push_back(i);
  EXPECT_EQ(error_of<py::ValueError>([&] { rg::_reference_ids(numbers, "evidence_record_ids"); }),
            "evidence_record_ids supports at most 256 references");
  EXPECT_EQ(error_of<py::TypeError>([] { rg::_reference_ids(Value::array({"a", 5}), "knowledge_refs"); }),
            "knowledge_refs values must be strings");
  // A plain string is walked character by character, as Python does. "a b a" gives a, blank, b,
  // blank, a; the blanks and the second a drop out.
  EXPECT_EQ(rg::_reference_ids("a b a", "knowledge_refs"), (V{"a", "b"}));
  EXPECT_EQ(error_of<py::TypeError>([] { rg::_reference_ids(nullptr, "knowledge_refs"); }),
            "'NoneType' object is not iterable");
}

TEST(ReasoningFields, RunRowAndReferences) {
  FileStore fs;
  Seeded s(fs);
  Connection db = fs.raw();
  const Row run = rg::_run_row(db, s.run_id);
  EXPECT_EQ(run["ns"].as_text(), s.ns);
  // Run ids are matched exactly. The padded id is not trimmed, and the message quotes it with its
  // blanks.
  EXPECT_EQ(error_of<py::KeyError>([&] { rg::_run_row(db, " " + s.run_id + " "); }),
            "workspace run not found:  " + s.run_id + " ");
  const SqlValue ns(s.ns), scope(s.scope);
  rg::_validate_references(db, ns, scope, {}, {});
  rg::_validate_references(db, ns, scope, {s.knowledge_id}, {s.record_ids[0]});
  // A node that exists under another scope gives a ValueError, while one that does not exist gives
  // a KeyError, so callers can tell the two apart.
  EXPECT_EQ(error_of<py::ValueError>([&] { rg::_validate_references(db, ns, SqlValue("other"), {s.knowledge_id}, {}); }),
            "knowledge reference crosses namespace or scope: " + s.knowledge_id);
  // Both references are missing and the knowledge node is named, so knowledge ids are checked
  // before evidence ids.
  EXPECT_EQ(error_of<py::KeyError>([&] { rg::_validate_references(db, ns, scope, {"kg:none"}, {"rec:none"}); }),
            "knowledge node not found: kg:none");
  EXPECT_EQ(error_of<py::KeyError>([&] { rg::_validate_references(db, ns, scope, {}, {"rec:none"}); }),
            "evidence record not found: rec:none");
  EXPECT_EQ(error_of<py::ValueError>([&] { rg::_validate_references(db, SqlValue("x"), scope, {}, {s.record_ids[0]}); }),
            "evidence reference crosses namespace or scope: " + s.record_ids[0]);
}

TEST(ReasoningFields, JsonListIsCompactAndAsciiEscaped) {
  EXPECT_EQ(rg::_json_list({}), "[]");
  // Characters beyond U+FFFF are written as two escapes. For U+1F600 the rest above 0x10000 is
  // 0xF600, which splits into 0xD800 + 0x3D = d83d and 0xDC00 + 0x200 = de00.
  EXPECT_EQ(rg::_json_list({"a", "\u00e9", "\U0001F600"}), "[\"a\",\"\\u00e9\",\"\\ud83d\\ude00\"]");
}

TEST(ReasoningVocabulary, StatusMapAndCandidateRecord) {
  EXPECT_FALSE(rg::transition_allowed("open", "open"));
  EXPECT_TRUE(rg::_STATUS_TRANSITIONS("superseded").empty());
  EXPECT_EQ(rg::_STATUS_TRANSITIONS("accepted"), std::vector<std::string_view>{"superseded"});
  EXPECT_EQ(rg::_STATUS_TRANSITIONS("rejected"), std::vector<std::string_view>{"superseded"});
  EXPECT_EQ(rg::RETRIEVAL_POLICY, "reciprocal-rank-fusion/2");
  EXPECT_TRUE(rg::in_set(rg::RETRIEVAL_SOURCES, "chroma"));
  EXPECT_TRUE(rg::in_set(rg::_SEMANTIC_BACKENDS, "chroma"));
  // The same word is valid as a source and as a semantic backend but not as a leg, so the three
  // sets cannot be used in place of each other.
  EXPECT_FALSE(rg::in_set(rg::_RETRIEVAL_LEGS, "chroma"));
  // The last field is left out here and given as an empty array in b, so the comparison shows that
  // the default is an empty array and not null.
  rg::ReasoningRetrievalCandidate a{"rec", 1, 0.5, true, Value::object(), "x"};
  rg::ReasoningRetrievalCandidate b{"rec", 1, 0.5, true, Value::object(), "x", Value::array()};
  EXPECT_TRUE(a.reasons.empty());
  EXPECT_TRUE(a == b);
  b.rank = 1.0;  // the host's 1 == 1.0
  EXPECT_TRUE(a == b);
  b.rank = 2;
  EXPECT_FALSE(a == b);
}

}  // namespace
