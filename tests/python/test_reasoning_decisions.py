"""Recorded retrieval decisions through the host surface: the store's
recorded-retrieval methods with ReasoningRetrievalCandidate values, the
decision re-checked against its records after one changed, host types kept
apart (booleans are no integers), the module-level readers on a caller's
sqlite3 connection, and whole-or-nothing recording."""
import hashlib
import itertools
import os
import sqlite3
import tempfile
import unittest

from vesk_runtime import reasoning_graph
from vesk_runtime.reasoning_graph import ReasoningRetrievalCandidate
from vesk_runtime.retrieval_policy import candidate_set_fingerprint, rank_normalized_contribution
from vesk_runtime.storage import SQLiteStore

NS, SCOPE = "tests.reasoning", "thread"


def payload(record_id, text):
    return '{"id":"%s","text":"%s"}' % (record_id, text)


class DecisionCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "rg.db")
        self.store = SQLiteStore(self.path)
        self.run_id = self.store.create_workspace_run(ns=NS, scope=SCOPE, agent_id="agent-1")["run_id"]

    def tearDown(self):
        self.store.close()
        self.dir.cleanup()

    def raw(self):
        db = sqlite3.connect(self.path)
        db.row_factory = sqlite3.Row
        db.execute("pragma foreign_keys=ON")
        return db

    def put_record(self, record_id, text="v1", ns=NS, scope=SCOPE):
        with self.raw() as db:
            db.execute(
                "insert or replace into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, "
                "payload_json) values (?, 'CLAIM', ?, ?, 'active', 1.0, 't', 't', ?)",
                (record_id, ns, scope, payload(record_id, text)),
            )

    def pool(self, n, budget):
        out = []
        for rank in range(1, n + 1):
            record_id = "r%03d" % rank
            self.put_record(record_id)
            contribution = rank_normalized_contribution(rank)
            out.append(
                ReasoningRetrievalCandidate(
                    record_id=record_id,
                    rank=rank,
                    score=contribution,
                    selected=rank <= budget,
                    sources={"sql": contribution},
                    record_sha256=hashlib.sha256(payload(record_id, "v1").encode()).hexdigest(),
                    reasons=("lexical_score",),
                )
            )
        return out

    def arguments(self, n=5, budget=3, **changes):
        candidates = self.pool(n, budget)
        args = dict(
            run_id=self.run_id,
            query="Which records mention Ada?",
            normalized_query="which records mention ada",
            filter_ids=(),
            filter_kinds=["CLAIM"],
            filter_predicate=None,
            filter_subject=None,
            filter_object_text=None,
            leg_limits={"sql": 10},
            mode="hybrid",
            intent="hybrid",
            budget=budget,
            graph_hops=1,
            semantic_graph_seeding=False,
            semantic_backend="vesk",
            semantic_adapter="local-hash",
            embedding_model="hash-embedding",
            embedding_dimension=64,
            embedding_revision=None,
            candidates=tuple(candidates),
            total_candidates=n,
            candidates_truncated=False,
            candidate_set_sha256=candidate_set_fingerprint(
                [(c.record_id, c.score, c.sources) for c in candidates]
            ),
            leg_latency_ms={"sql": 1.5},
            total_latency_ms=2,
            policy="reciprocal-rank-fusion/2",
        )
        args.update(changes)
        return args

    def counts(self):
        with self.raw() as db:
            return [
                db.execute("select count(*) from %s" % table).fetchone()[0]
                for table in ("reasoning_node", "reasoning_edge", "reasoning_state", "reasoning_retrieval",
                              "reasoning_retrieval_candidate")
            ]


class RecordedDecisionTest(DecisionCase):
    def test_recorded_decision_is_checked_against_its_records_later(self):
        got = self.store.record_reasoning_retrieval(**self.arguments())
        self.assertEqual(got["seq"], 1)
        self.assertIs(got["candidates_truncated"], False)
        self.assertIs(got["semantic_graph_seeding"], False)
        self.assertEqual(got["filters"]["kinds"], ["CLAIM"])
        self.assertEqual(list(got["latency_ms"]), ["sql", "vector", "graph", "total"])
        self.assertEqual([c["record_integrity"] for c in got["candidates"]], ["current"] * 5)
        self.assertEqual([c["selected"] for c in got["candidates"]], [True, True, True, False, False])
        self.assertEqual(got["candidates"][0]["reason_codes"], ["lexical_score"])
        self.assertEqual(self.store.reasoning_retrieval(got["retrieval_id"]), got)

        # One record changed after the decision: its digest no longer matches.
        self.put_record("r002", "rewritten")
        again = self.store.reasoning_retrieval(got["retrieval_id"])
        self.assertEqual(
            [c["record_integrity"] for c in again["candidates"]],
            ["current", "content_changed", "current", "current", "current"],
        )
        # The recorded digest is the one taken at decision time.
        self.assertEqual(
            again["candidates"][1]["record_sha256"],
            hashlib.sha256(payload("r002", "v1").encode()).hexdigest(),
        )
        page = self.store.reasoning_retrievals(run_id=self.run_id)
        self.assertEqual([r["retrieval_id"] for r in page], [got["retrieval_id"]])
        self.assertNotIn("candidates", page[0])

    def test_module_functions_run_on_the_callers_connection(self):
        db = self.raw()
        try:
            got = reasoning_graph.record_reasoning_retrieval(db, **self.arguments(created_at="2026-02-02T00:00:00+00:00"))
            self.assertTrue(db.in_transaction)
            db.commit()
        finally:
            db.close()
        self.assertEqual(got["created_at"], "2026-02-02T00:00:00+00:00")
        db = self.raw()
        try:
            ledger = reasoning_graph.reasoning_graph(db, self.run_id)
            self.assertEqual([n["kind"] for n in ledger["nodes"]], ["question", "decision"])
            self.assertEqual([e["relation"] for e in ledger["edges"]], ["produces"])
            self.assertEqual(ledger["retrievals"][0]["retrieval_id"], got["retrieval_id"])
            decision = reasoning_graph.get_reasoning_node(db, got["decision_node_id"], include_history=False)
            self.assertEqual(decision["status"], "accepted")
            self.assertEqual(decision["evidence_record_ids"], ["r001", "r002", "r003"])
            self.assertEqual(reasoning_graph.list_reasoning_verifications(db, run_id=self.run_id), [])
            self.assertEqual(
                len(reasoning_graph.list_reasoning_retrievals(db, run_id=self.run_id, include_candidates=True)[0]
                    ["candidates"]), 5)
        finally:
            db.close()

    def test_host_types_decide_the_checks(self):
        cases = [
            (dict(budget=True), TypeError, "reasoning retrieval budget must be an integer"),
            (dict(budget=3.0), TypeError, "reasoning retrieval budget must be an integer"),
            (dict(semantic_graph_seeding=1), TypeError, "semantic_graph_seeding must be a boolean"),
            (dict(leg_limits={"sql": 10.0}), TypeError, "retrieval leg limits must be integers"),
            (dict(mode=" Structured "), ValueError, "unsupported retrieval mode:  Structured "),
            (dict(policy="RECIPROCAL-RANK-FUSION/2"), ValueError,
             "unsupported retrieval policy: RECIPROCAL-RANK-FUSION/2"),
            (dict(filter_ids=5), TypeError, "'int' object is not iterable"),
            (dict(filter_ids=itertools.count()), ValueError, "retrieval filter_ids supports at most 256 references"),
            (dict(candidates=itertools.repeat(None), total_candidates=500), ValueError,
             "reasoning retrieval supports at most 128 candidates"),
            (dict(candidates=(object(),)), TypeError,
             "retrieval candidates must be ReasoningRetrievalCandidate values"),
            (dict(run_id="ws:none", budget=0), KeyError, "workspace run not found: ws:none"),
            (dict(total_latency_ms=None), ValueError, "total_latency_ms is required"),
        ]
        before = self.counts()
        for changes, kind, message in cases:
            with self.subTest(changes=sorted(changes)):
                with self.assertRaises(kind) as caught:
                    self.store.record_reasoning_retrieval(**self.arguments(**changes))
                got = caught.exception.args[0] if kind is KeyError else str(caught.exception)
                self.assertEqual(got, message)
        self.assertEqual(self.counts(), before)

    def test_candidate_fields_keep_their_host_types(self):
        args = self.arguments(n=2, budget=2)
        first, second = args["candidates"]
        cases = [
            (first.__class__(**{**first.__dict__, "rank": True}), TypeError,
             "retrieval candidate rank must be an integer"),
            (first.__class__(**{**first.__dict__, "selected": 1}), TypeError,
             "retrieval candidate selected must be a boolean"),
            (first.__class__(**{**first.__dict__, "sources": {"sql": True}}), TypeError,
             "retrieval source scores must be numeric"),
            (first.__class__(**{**first.__dict__, "reasons": ("vibes",)}), ValueError,
             "unsupported retrieval reason code: vibes"),
            (first.__class__(**{**first.__dict__, "record_sha256": 7}), TypeError, None),
        ]
        for candidate, kind, message in cases:
            with self.subTest(candidate=candidate):
                with self.assertRaises(kind) as caught:
                    self.store.record_reasoning_retrieval(**{**args, "candidates": [candidate, second]})
                if message is not None:
                    self.assertEqual(str(caught.exception), message)

    def test_page_limits(self):
        self.store.record_reasoning_retrieval(**self.arguments(n=1, budget=1))
        self.assertEqual(len(self.store.reasoning_retrievals(run_id=self.run_id, limit=True)), 1)
        for bad in (0, 101, False, 5.5):
            with self.assertRaisesRegex(ValueError, "^reasoning retrieval limit must be between 1 and 100$"):
                self.store.reasoning_retrievals(run_id=self.run_id, limit=bad)
        with self.assertRaises(TypeError):
            self.store.reasoning_retrievals(run_id=self.run_id, limit="5")
        with self.assertRaises(KeyError):
            self.store.reasoning_retrievals(run_id=self.run_id, after="nope")
        with self.assertRaises(TypeError):
            self.store.reasoning_retrievals(self.run_id)  # keyword only
        with self.assertRaises(TypeError):
            args = self.arguments()
            del args["policy"]
            self.store.record_reasoning_retrieval(**args)


class LedgerReadTest(DecisionCase):
    def test_nodes_verifications_and_the_run_ledger(self):
        run, objective = self.store.create_reasoning_run(objective="Find the launch window", ns=NS, scope=SCOPE)
        run_id = run["run_id"]
        node = self.store.add_reasoning_node(run_id=run_id, kind="hypothesis", summary="It is in May")
        self.store.transition_reasoning_node(node_id=node["node_id"], status="supported", reason="calendar")
        got = self.store.reasoning_node(node["node_id"])
        self.assertEqual(got["status"], "supported")
        self.assertEqual([s["status"] for s in got["state_history"]], ["open", "supported"])
        self.assertNotIn("state_history", self.store.reasoning_node(node["node_id"], include_history=False))

        first = self.store.record_reasoning_verification(
            run_id=run_id, subject_node_id=node["node_id"], check_kind="test", check_ref="suite",
            verdict="failed", summary="red")
        retry = self.store.record_reasoning_verification(
            run_id=run_id, subject_node_id=node["node_id"], check_kind="test", check_ref="suite",
            verdict="passed", summary="green", retry_of=first["verification_id"])
        third = self.store.record_reasoning_verification(
            run_id=run_id, subject_node_id=node["node_id"], check_kind="review", check_ref="peer",
            verdict="passed", summary="ok")
        self.assertEqual(self.store.reasoning_verification(first["verification_id"])["superseded_by"],
                         retry["verification_id"])
        page = self.store.reasoning_verifications(run_id=run_id, limit=2)
        self.assertEqual([v["verification_id"] for v in page], [first["verification_id"], retry["verification_id"]])
        rest = self.store.reasoning_verifications(run_id=run_id, limit=2, after=page[-1]["verification_id"])
        self.assertEqual([v["verification_id"] for v in rest], [third["verification_id"]])
        for bad in (True, 5.0, 5.5):
            with self.assertRaisesRegex(TypeError, "^reasoning verification limit must be an integer$"):
                self.store.reasoning_verifications(run_id=run_id, limit=bad)

        self.store.record_reasoning_retrieval(**self.arguments(n=2, budget=1, run_id=run_id))
        ledger = self.store.reasoning_graph(run_id)
        self.assertEqual(list(ledger)[:5], ["run_id", "ns", "scope", "canonical_truth", "automatic_promotion"])
        self.assertEqual([n["kind"] for n in ledger["nodes"]], ["objective", "hypothesis", "question", "decision"])
        self.assertEqual([e["relation"] for e in ledger["edges"]], ["decomposes", "produces"])
        self.assertEqual(ledger["edges"][0]["src_node_id"], objective["node_id"])
        self.assertEqual(len(ledger["verifications"]), 3)
        self.assertNotIn("run_id", ledger["verifications"][0])
        self.assertNotIn("candidates", ledger["retrievals"][0])
        self.assertIs(ledger["retrievals_truncated"], False)


if __name__ == "__main__":
    unittest.main()
