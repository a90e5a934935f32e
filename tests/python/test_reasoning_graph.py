"""The reasoning ledger through the host surface: vocabulary and the frozen
candidate record, the writers over a host sqlite3 connection (transaction,
host-typed arguments, checks in order), append-only rows under raw sqlite3,
the store's reasoning-run methods, and an incompatible database refused at
start."""
import dataclasses
import os
import sqlite3
import tempfile
import unittest

from vesk_runtime import reasoning_graph as rg
from vesk_runtime.storage import SQLiteStore


class StoreCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "rg.db")
        self.store = SQLiteStore(self.path)

    def tearDown(self):
        self.store.close()
        self.dir.cleanup()


class VocabularyTest(unittest.TestCase):
    def test_sets_status_map_and_constants(self):
        self.assertEqual(rg.REASONING_NODE_KINDS, frozenset(
            {"objective", "question", "premise", "hypothesis", "inference", "decision", "outcome"}))
        self.assertEqual(len(rg.REASONING_RELATIONS), 10)
        self.assertEqual(rg._STATUS_TRANSITIONS["accepted"], frozenset({"superseded"}))
        self.assertEqual(rg._STATUS_TRANSITIONS["superseded"], frozenset())
        self.assertNotIn("open", rg._STATUS_TRANSITIONS["open"])
        self.assertEqual(rg._RETRIEVAL_LEGS, ("sql", "vector", "graph"))
        self.assertIn("chroma", rg.RETRIEVAL_SOURCES)
        self.assertIn("chroma", rg._SEMANTIC_BACKENDS)
        self.assertEqual(rg.RETRIEVAL_POLICY, "reciprocal-rank-fusion/2")
        self.assertEqual(rg.MAX_RETRIEVAL_CANDIDATES, 128)
        self.assertEqual((rg.REASONING_SCHEMA_VERSION, rg.REASONING_RETRIEVAL_SCHEMA_VERSION,
                          rg.REASONING_VERIFICATION_SCHEMA_VERSION), (1, 1, 1))

    def test_candidate_record_is_frozen_and_checks_nothing(self):
        C = rg.ReasoningRetrievalCandidate
        a = C(record_id="r", rank=1, score=0.5, selected=True, sources={"sql": 0.5}, record_sha256="x")
        self.assertEqual(a.reasons, ())
        self.assertEqual(a, C(record_id="r", rank=1, score=0.5, selected=True, sources={"sql": 0.5},
                              record_sha256="x", reasons=()))
        with self.assertRaises(dataclasses.FrozenInstanceError):
            a.rank = 2
        odd = C(record_id=5, rank="one", score=None, selected="yes", sources=[], record_sha256=b"")
        self.assertEqual(odd.rank, "one")
        with self.assertRaises(TypeError):
            C(record_id="r")


class ConnectionWritersTest(StoreCase):
    def setUp(self):
        super().setUp()
        self.run, self.objective = self.store.create_reasoning_run(objective="goal", agent_id="agent-a")
        self.run_id = self.run["run_id"]
        self.conn = self.store._connect()

    def tearDown(self):
        self.conn.close()
        super().tearDown()

    def test_writer_opens_a_transaction_and_never_commits(self):
        self.assertFalse(self.conn.in_transaction)
        node = rg.add_reasoning_node(self.conn, run_id=self.run_id, kind=" Hypothesis ", summary=" h ",
                                     confidence="0.5", knowledge_refs=iter(()))
        self.assertTrue(self.conn.in_transaction)
        self.assertEqual((node["kind"], node["summary"], node["confidence"]), ("hypothesis", "h", 0.5))
        self.conn.rollback()
        with self.assertRaisesRegex(KeyError, "reasoning node not found"):
            self.store.reasoning_node(node["node_id"])
        node = rg.add_reasoning_node(self.conn, run_id=self.run_id, kind="question", summary="q")
        edge = rg.add_reasoning_edge(self.conn, run_id=self.run_id, src_node_id=node["node_id"], relation="answers",
                                     dst_node_id=self.objective["node_id"])
        self.conn.commit()
        self.assertEqual(list(edge), ["edge_id", "run_id", "seq", "src_node_id", "relation", "dst_node_id",
                                      "agent_id", "created_at", "schema_version"])
        self.assertEqual(self.store.reasoning_node(node["node_id"])["status"], "open")

    def test_positional_arguments_are_refused(self):
        with self.assertRaises(TypeError):
            rg.add_reasoning_node(self.conn, self.run_id, "question", "q")

    def test_host_typed_arguments(self):
        # A generator of references is read lazily and bounded.
        def endless():
            while True:
                yield "k"
        with self.assertRaisesRegex(ValueError, "^knowledge_refs supports at most 256 references$"):
            rg.add_reasoning_node(self.conn, run_id=self.run_id, kind="premise", summary="p",
                                  knowledge_refs=endless())
        self.conn.rollback()
        with self.assertRaisesRegex(TypeError, "^'NoneType' object is not iterable$"):
            rg.add_reasoning_node(self.conn, run_id=self.run_id, kind="premise", summary="p", knowledge_refs=None)
        self.conn.rollback()
        # The kind is checked before the reference list is looked at.
        with self.assertRaisesRegex(ValueError, "^unsupported reasoning node kind: 7$"):
            rg.add_reasoning_node(self.conn, run_id=self.run_id, kind=7, summary="p", knowledge_refs=None)
        self.conn.rollback()
        with self.assertRaisesRegex(TypeError, "^reasoning summary must be a string$"):
            rg.add_reasoning_node(self.conn, run_id=self.run_id, kind="question", summary=b"q")
        self.conn.rollback()
        with self.assertRaisesRegex(TypeError, "^verification exit_code must be an integer$"):
            rg.record_reasoning_verification(self.conn, run_id=self.run_id, subject_node_id=self.objective["node_id"],
                                             check_kind="test", check_ref="t", verdict="passed", summary="s",
                                             exit_code=True)
        self.conn.rollback()
        with self.assertRaisesRegex(TypeError, "^verification duration_ms must be numeric$"):
            rg.record_reasoning_verification(self.conn, run_id=self.run_id, subject_node_id=self.objective["node_id"],
                                             check_kind="test", check_ref="t", verdict="passed", summary="s",
                                             duration_ms=True)
        self.conn.rollback()
        self.assertEqual(rg._reference_ids(" a a b", "k"), ("a", "b"))
        self.assertEqual(rg._required_text("  x  ", "label", limit=1), "x")
        with self.assertRaisesRegex(KeyError, "workspace run not found: nope"):
            rg._run_row(self.conn, "nope")

    def test_verification_and_outcome_over_the_connection(self):
        v = rg.record_reasoning_verification(self.conn, run_id=self.run_id, subject_node_id=self.objective["node_id"],
                                             check_kind="TEST", check_ref=" suite ", verdict="Passed", summary="ok",
                                             result="café", exit_code=0, duration_ms=12.5,
                                             verification_id="v-1", created_at="t-1")
        self.assertEqual((v["verification_id"], v["created_at"], v["result_length"]), ("v-1", "t-1", 5))
        outcome = rg.finalize_verified_reasoning_outcome(self.conn, run_id=self.run_id, summary="works",
                                                         verification_ids=[" v-1 ", "v-1"], created_at="t-2")
        self.conn.commit()
        self.assertEqual(outcome["status"], "accepted")
        self.assertEqual(outcome["verification_ids"], ["v-1"])
        self.assertEqual([s["status"] for s in outcome["state_history"]], ["open", "accepted"])
        with self.assertRaisesRegex(ValueError, "^verified outcomes support at most 64 verifications$"):
            rg.finalize_verified_reasoning_outcome(self.conn, run_id=self.run_id, summary="x",
                                                   verification_ids=("v-1" for _ in range(1000)))
        self.conn.rollback()


class AppendOnlyTest(StoreCase):
    def test_raw_updates_and_deletes_are_refused(self):
        run, objective = self.store.create_reasoning_run(objective="goal")
        raw = sqlite3.connect(self.path)
        try:
            for table, assignment in (("reasoning_node", "summary = 'x'"), ("reasoning_state", "reason = 'x'")):
                with self.assertRaisesRegex(sqlite3.IntegrityError, f"^{table} is append-only$"):
                    raw.execute(f"update {table} set {assignment}")
                with self.assertRaisesRegex(sqlite3.IntegrityError, f"^{table} is append-only$"):
                    raw.execute(f"delete from {table}")
            raw.rollback()
            self.assertEqual(raw.execute("select count(*) from reasoning_node").fetchone()[0], 1)
        finally:
            raw.close()


class StoreMethodsTest(StoreCase):
    def test_run_nodes_moves_verifications_and_outcome(self):
        run, objective = self.store.create_reasoning_run(objective="  fix it  ", model="m")
        self.assertEqual(run["status"], "running")
        self.assertRegex(run["run_id"], r"^ws:[0-9a-f]{32}$")
        self.assertEqual((run["ns"], run["scope"]), ("local.reasoning", "thread"))
        self.assertEqual(objective["summary"], "fix it")
        self.assertEqual(len(objective["state_history"]), 1)
        rid = run["run_id"]
        h = self.store.add_reasoning_node(run_id=rid, kind="inference", summary="because", node_id="n-1",
                                          created_at="t")
        self.assertEqual((h["node_id"], h["created_at"]), ("n-1", "t"))
        with self.assertRaisesRegex(ValueError, "^accepted inference nodes require explicit support$"):
            self.store.transition_reasoning_node(node_id="n-1", status="accepted")
        self.store.add_reasoning_edge(run_id=rid, src_node_id=objective["node_id"], relation="derives",
                                      dst_node_id="n-1")
        state = self.store.transition_reasoning_node(node_id="n-1", status=" ACCEPTED ", reason="  shown ")
        self.assertEqual((state["status"], state["reason"], state["seq"]), ("accepted", "shown", 2))
        v1 = self.store.record_reasoning_verification(run_id=rid, subject_node_id="n-1", check_kind="tool",
                                                      check_ref="lint", verdict="failed", summary="red")
        v2 = self.store.record_reasoning_verification(run_id=rid, subject_node_id="n-1", check_kind="tool",
                                                      check_ref="lint", verdict="passed", summary="green",
                                                      retry_of=v1["verification_id"])
        self.assertRegex(v2["verification_id"], r"^reason-verify:[0-9a-f]{32}$")
        self.assertEqual(self.store.reasoning_verification(v1["verification_id"])["superseded_by"],
                         v2["verification_id"])
        self.assertEqual([v["verification_id"] for v in self.store.reasoning_verifications(run_id=rid)],
                         [v1["verification_id"], v2["verification_id"]])
        with self.assertRaisesRegex(ValueError, "^verified outcomes require current passed verifications$"):
            self.store.finalize_verified_reasoning_outcome(run_id=rid, summary="done",
                                                           verification_ids=[v1["verification_id"]])
        outcome = self.store.finalize_verified_reasoning_outcome(run_id=rid, summary="done",
                                                                 verification_ids=[v2["verification_id"]])
        self.assertEqual(outcome["status"], "accepted")
        ledger = self.store.reasoning_graph(rid)
        self.assertEqual(len(ledger["nodes"]), 3)
        with self.assertRaises(TypeError):
            self.store.finalize_verified_reasoning_outcome(rid, "done", [v2["verification_id"]])
        with self.assertRaisesRegex(ValueError, "^workspace namespace is required$"):
            self.store.create_reasoning_run(objective="x", ns="  ")
        with self.assertRaisesRegex(ValueError, "^reasoning summary is required$"):
            self.store.create_reasoning_run(objective="   ")
        self.assertEqual(len(self.store.list_workspace_runs()), 1)

    def test_verification_page_limits(self):
        run, _ = self.store.create_reasoning_run(objective="goal")
        for limit in (0, 101):
            with self.assertRaisesRegex(ValueError, "^reasoning verification limit must be between 1 and 100$"):
                self.store.reasoning_verifications(run_id=run["run_id"], limit=limit)
        for limit in (True, 5.5):
            with self.assertRaisesRegex(TypeError, "^reasoning verification limit must be an integer$"):
                self.store.reasoning_verifications(run_id=run["run_id"], limit=limit)
        # The run is looked up before the limit.
        with self.assertRaisesRegex(KeyError, "workspace run not found: nope"):
            self.store.reasoning_verifications(run_id="nope", limit=True)
        with self.assertRaises(TypeError):
            self.store.reasoning_verifications(run["run_id"])

    def test_closed_store_refuses_every_method(self):
        run, objective = self.store.create_reasoning_run(objective="goal")
        self.store.close()
        with self.assertRaisesRegex(RuntimeError, "^ConnectionPool is closed$"):
            self.store.reasoning_node(objective["node_id"])
        with self.assertRaisesRegex(RuntimeError, "^ConnectionPool is closed$"):
            self.store.add_reasoning_node(run_id=run["run_id"], kind="question", summary="q")


class IncompatibleSchemaTest(unittest.TestCase):
    def test_store_refuses_a_retrieval_table_missing_columns(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "old.db")
            SQLiteStore(path).close()
            raw = sqlite3.connect(path)
            raw.execute("drop table reasoning_retrieval_candidate")
            raw.execute("drop table reasoning_retrieval")
            raw.execute("create table reasoning_retrieval (retrieval_id text primary key, run_id text, ns text, "
                        "scope text, created_at text)")
            raw.commit()
            raw.close()
            with self.assertRaises(RuntimeError) as caught:
                SQLiteStore(path)
            message = str(caught.exception)
            self.assertTrue(message.startswith("incompatible reasoning retrieval schema; missing columns: budget, "
                                               "candidate_set_sha256, candidates_truncated, decision_node_id"),
                            message)
            self.assertNotIn("seq", message.split(": ", 1)[1].split(", "))


if __name__ == "__main__":
    unittest.main()
