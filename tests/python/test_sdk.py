"""The SDK through the host surface: VeskSDK opening or wrapping a runtime,
ingest and knowledge queries forwarded unchanged, reasoning sessions (agents,
run checks, finalize and finalize_verified, the ledger) and recorded
retrievals with their hashed candidate pools."""
import dataclasses
import hashlib
import os
import pathlib
import sqlite3
import sys
import tempfile
import types
import unittest

import vesk_runtime
from vesk_runtime import ReasonedRetrieval, ReasoningSession, VeskRuntime, VeskSDK
from vesk_runtime import sdk as sdk_module

NS, SCOPE = "tests.sdk", "thread"
POLICY = "reciprocal-rank-fusion/2"

TEXT = ("Ada Lovelace wrote the first program for the Analytical Engine. "
        "Charles Babbage designed the Analytical Engine in London. "
        "The Analytical Engine used punched cards for its programs.")


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "sdk.db")
        self.sdk = VeskSDK(self.path)

    def tearDown(self):
        self.sdk.close()
        self.dir.cleanup()

    def raw(self):
        db = sqlite3.connect(self.path)
        db.row_factory = sqlite3.Row
        return db

    def count(self, table):
        with self.raw() as db:
            return db.execute("select count(*) from %s" % table).fetchone()[0]

    def session(self, agent_id=None, **kwargs):
        return self.sdk.start_reasoning("understand the engine", ns=NS, scope=SCOPE, agent_id=agent_id, **kwargs)


class ConstructionTest(Case):
    def test_wrapping_a_runtime_never_closes_it(self):
        with VeskRuntime(os.path.join(self.dir.name, "rt.db")) as rt:
            wrapped = VeskSDK(runtime=rt)
            self.assertIs(wrapped.runtime, rt)
            self.assertFalse(wrapped._owns_runtime)
            wrapped.close()
            with wrapped as entered:
                self.assertIs(entered, wrapped)
            rt.store.get_stats()  # still open
            # A path and allow_pgvector_env are ignored beside a runtime.
            other = VeskSDK("elsewhere.db", runtime=rt, allow_pgvector_env=False)
            self.assertIs(other.runtime, rt)
            self.assertFalse(os.path.exists("elsewhere.db"))

    def test_runtime_options_beside_a_runtime_are_refused(self):
        with VeskRuntime(os.path.join(self.dir.name, "rt.db")) as rt:
            for options in ({"pgvector_dsn": "postgresql://127.0.0.1/x"}, {"embedding_model": None}):
                with self.assertRaises(ValueError) as caught:
                    VeskSDK(runtime=rt, **options)
                self.assertEqual(str(caught.exception), "runtime_options cannot be used with an existing runtime")
            rt.store.get_stats()

    def test_runtime_options_reach_the_runtime_constructor(self):
        path = os.path.join(self.dir.name, "opts.db")
        # allow_pgvector_env is the SDK's own parameter; store_path can only come twice.
        with self.assertRaises(TypeError) as caught:
            VeskSDK(path, store_path="other.db")
        self.assertIn("multiple values for keyword argument 'store_path'", str(caught.exception))
        with self.assertRaises(TypeError):
            VeskSDK(path, no_such_option=1)
        self.assertFalse(os.path.exists(path))
        model = HostModel()
        with VeskSDK(pathlib.Path(path), embedding_model=model, allow_pgvector_env=False) as s:
            self.assertTrue(s._owns_runtime)
            self.assertIs(s.runtime.embedding_model, model)

    def test_defaults_open_vesk_db_in_the_working_directory(self):
        cwd = os.getcwd()
        os.chdir(self.dir.name)
        try:
            s = VeskSDK()
            self.assertTrue(s._owns_runtime)
            self.assertIsInstance(s.runtime, VeskRuntime)
            s.close()
            s.close()  # a repeated close is harmless
            self.assertTrue(os.path.exists(os.path.join(self.dir.name, "vesk.db")))
        finally:
            os.chdir(cwd)

    def test_scoped_use_closes_an_owned_runtime_and_lets_the_error_through(self):
        path = os.path.join(self.dir.name, "scoped.db")
        with self.assertRaises(ZeroDivisionError):
            with VeskSDK(path) as s:
                session = s.start_reasoning("x")
                1 / 0
        with self.assertRaises(RuntimeError) as caught:
            s.runtime.store.get_stats()
        self.assertEqual(str(caught.exception), "ConnectionPool is closed")
        # Sessions made from it fail the same way once the runtime is closed.
        with self.assertRaises(RuntimeError):
            session.graph()

    def test_published_by_the_package(self):
        self.assertIs(vesk_runtime.VeskSDK, sdk_module.VeskSDK)
        self.assertIs(vesk_runtime.ReasoningSession, sdk_module.ReasoningSession)
        self.assertIs(vesk_runtime.ReasonedRetrieval, sdk_module.ReasonedRetrieval)


class ForwardingTest(Case):
    def test_ingest_and_knowledge_forward_unchanged(self):
        report = self.sdk.ingest(TEXT, source_ref="local://engine", ns=NS, scope=SCOPE, agent_id="agent-a")
        self.assertEqual(type(report).__name__, "IngestReport")
        self.assertTrue(report.stored_ids)
        everything = self.sdk.knowledge()
        self.assertEqual(set(everything), {"nodes", "edges", "stats", "facets", "query", "generated_at"})
        self.assertTrue(everything["nodes"])
        same = self.sdk.runtime.store.knowledge_graph()
        self.assertEqual(len(everything["nodes"]), len(same["nodes"]))
        focused = self.sdk.knowledge(query="Babbage", namespace=NS, hops=0)
        direct = self.sdk.runtime.store.knowledge_graph(query="Babbage", namespace=NS, hops=0)
        self.assertEqual([n["id"] for n in focused["nodes"]], [n["id"] for n in direct["nodes"]])
        self.assertEqual(focused["query"], direct["query"])
        self.assertEqual(self.sdk.knowledge(namespace="elsewhere")["nodes"], [])
        with self.assertRaises(TypeError):
            self.sdk.knowledge("positional")
        with self.assertRaises(TypeError):
            self.sdk.knowledge(no_such_argument=1)
        with self.assertRaises(TypeError):
            self.sdk.ingest(TEXT, no_such_option=True)


class SessionTest(Case):
    def test_start_and_reopen(self):
        a, b = self.sdk.start_reasoning("same"), self.sdk.start_reasoning("same")
        self.assertNotEqual(a.run_id, b.run_id)
        self.assertEqual((a.ns, a.scope, a.agent_id), ("local.reasoning", "thread", None))
        self.assertIsInstance(a, ReasoningSession)
        self.assertIs(a._runtime, self.sdk.runtime)
        nodes = a.graph()["nodes"]
        self.assertEqual([n["kind"] for n in nodes], ["objective"])
        s = self.session(agent_id="agent-a")
        again = self.sdk.reasoning(s.run_id)
        self.assertEqual((again.run_id, again.ns, again.scope, again.agent_id), (s.run_id, NS, SCOPE, "agent-a"))
        direct = ReasoningSession(self.sdk.runtime, s.run_id)
        self.assertEqual(direct.agent_id, "agent-a")
        with self.assertRaises(KeyError) as caught:
            self.sdk.reasoning("ws:missing")
        self.assertEqual(caught.exception.args[0], "workspace run not found: ws:missing")
        with self.assertRaises(TypeError):
            ReasoningSession(object(), s.run_id)
        # Any workspace run opens as a session.
        plain = self.sdk.runtime.store.create_workspace_run(ns="plain", scope="thread")
        self.assertEqual(self.sdk.reasoning(plain["run_id"]).ns, "plain")

    def test_agents_of_writes_and_transitions(self):
        s = self.session(agent_id="A")
        first = s.add_node("hypothesis", "  the engine was never built  ", confidence=0.5)
        self.assertEqual((first["agent_id"], first["summary"], first["status"]), ("A", "the engine was never built",
                                                                                   "open"))
        second = s.add_node("hypothesis", "it was designed")
        edge = s.link(first["node_id"], "opposes", second["node_id"])
        self.assertEqual((edge["relation"], edge["agent_id"]), ("opposes", "A"))
        third = s.add_node("hypothesis", "it was funded")
        self.assertEqual(s.transition(first["node_id"], "challenged", actor="B")["actor"], "B")
        self.assertEqual(s.transition(second["node_id"], "challenged", actor="")["actor"], "A")
        self.assertEqual(s.transition(third["node_id"], "challenged")["actor"], "A")
        nobody = self.session()
        node = nobody.add_node("hypothesis", "h")
        self.assertIsNone(node["agent_id"])
        self.assertIsNone(nobody.transition(node["node_id"], "challenged")["actor"])

    def test_objects_of_other_runs_are_refused(self):
        mine, theirs = self.session(), self.session()
        foreign = theirs.add_node("hypothesis", "theirs")
        with self.assertRaises(ValueError) as caught:
            mine.node(foreign["node_id"])
        self.assertEqual(str(caught.exception), "reasoning node does not belong to this session")
        with self.assertRaises(ValueError) as caught:
            mine.transition(foreign["node_id"], "challenged")
        self.assertEqual(str(caught.exception), "reasoning node does not belong to this session")
        self.assertEqual(len(theirs.node(foreign["node_id"])["state_history"]), 1)
        check = theirs.verify(foreign["node_id"], check_kind="test", check_ref="t::a", verdict="passed",
                              summary="ok")
        with self.assertRaises(ValueError) as caught:
            mine.verification(check["verification_id"])
        self.assertEqual(str(caught.exception), "reasoning verification does not belong to this session")
        self.assertEqual(theirs.verification(check["verification_id"])["verification_id"], check["verification_id"])
        self.sdk.ingest(TEXT, ns=NS, scope=SCOPE)
        recorded = theirs.retrieve("Analytical Engine").reasoning
        with self.assertRaises(ValueError) as caught:
            mine.retrieval(recorded["retrieval_id"])
        self.assertEqual(str(caught.exception), "reasoning retrieval does not belong to this session")
        with self.assertRaises(KeyError):
            mine.node("reason:missing")
        # The store refuses links across runs itself.
        with self.assertRaises(ValueError):
            mine.link(mine.graph()["nodes"][0]["node_id"], "supports", foreign["node_id"])

    def test_finalize_links_and_accepts(self):
        s = self.session(agent_id="A")
        p1 = s.add_node("hypothesis", "designed")
        p2 = s.add_node("hypothesis", "programmed")
        outcome = s.finalize("the engine was designed and programmed",
                             supporting_node_ids=[p1["node_id"], p2["node_id"]])
        self.assertEqual((outcome["kind"], outcome["status"]), ("outcome", "accepted"))
        last = outcome["state_history"][-1]
        self.assertEqual((last["status"], last["reason"], last["actor"]), ("accepted", "session outcome finalized", "A"))
        supports = [e for e in s.graph()["edges"] if e["dst_node_id"] == outcome["node_id"]]
        self.assertEqual([(e["src_node_id"], e["relation"]) for e in supports],
                         [(p1["node_id"], "supports"), (p2["node_id"], "supports")])

    def test_finalize_is_not_atomic_and_finalize_verified_is(self):
        s = self.session()
        with self.assertRaises(ValueError):
            s.finalize("unsupported outcome")
        outcomes = [n for n in s.graph()["nodes"] if n["kind"] == "outcome"]
        self.assertEqual([n["status"] for n in outcomes], ["open"])
        doc = ReasoningSession.finalize.__doc__
        self.assertIn("Not atomic", doc)
        self.assertIn("finalize_verified", doc)
        nodes_before = self.count("reasoning_node")
        with self.assertRaises((ValueError, KeyError)):
            s.finalize_verified("verified outcome", verification_ids=["reason-verify:missing"])
        self.assertEqual(self.count("reasoning_node"), nodes_before)
        subject = s.add_node("hypothesis", "checked")
        check = s.verify(subject["node_id"], check_kind="test", check_ref="t::b", verdict="passed", summary="ok",
                         exit_code=0, duration_ms=1.5)
        outcome = s.finalize_verified("verified outcome", verification_ids=[check["verification_id"]],
                                      supporting_node_ids=[subject["node_id"]])
        self.assertEqual((outcome["kind"], outcome["status"]), ("outcome", "accepted"))

    def test_verifications_and_pages(self):
        s = self.session(agent_id="A")
        subject = s.add_node("hypothesis", "h")
        with self.assertRaises(TypeError):
            s.verify(subject["node_id"], check_ref="t", verdict="passed", summary="x")
        self.assertEqual(s.verifications(), [])
        first = s.verify(subject["node_id"], check_kind="test", check_ref="t::1", verdict="failed", summary="no")
        self.assertEqual(first["agent_id"], "A")
        retry = s.verify(subject["node_id"], check_kind="test", check_ref="t::1", verdict="passed", summary="yes",
                         retry_of=first["verification_id"])
        self.assertEqual([v["verification_id"] for v in s.verifications()],
                         [first["verification_id"], retry["verification_id"]])
        self.assertEqual([v["verification_id"] for v in s.verifications(after=first["verification_id"])],
                         [retry["verification_id"]])
        self.assertEqual(s.retrievals(), [])
        with self.assertRaises(ValueError):
            s.verifications(limit=0)
        later = self.sdk.reasoning(s.run_id)
        self.assertIn(subject["node_id"], [n["node_id"] for n in later.graph()["nodes"]])


class HostModel:
    name = "host-model"
    dimension = 8
    revision = "rev-7"

    def embed(self, text):
        h = hashlib.sha256(text.encode()).digest()
        return [b / 255.0 for b in h[:8]]


class NamelessVectors:
    """A vector back end without a name: it finds nothing."""

    def index_records(self, records):
        pass

    def search(self, query, limit, namespace=None, scope=None):
        return {}


class RetrieveTest(Case):
    def setUp(self):
        super().setUp()
        self.sdk.ingest(TEXT, source_ref="local://engine", ns=NS, scope=SCOPE)
        self.s = self.session(agent_id="A")

    def stored_hashes(self):
        with self.raw() as db:
            return {row["id"]: hashlib.sha256(row["payload_json"].encode()).hexdigest()
                    for row in db.execute("select id, payload_json from ir_records")}

    def test_bad_arguments_are_refused_before_anything(self):
        cases = [
            ({"query": 5}, TypeError, "retrieval query must be a string"),
            ({"query": " " * 5000}, ValueError, "retrieval query exceeds 4096 characters"),
            ({"query": " \t\n "}, ValueError, "retrieval query is required"),
            ({"budget": True}, TypeError, "reasoning retrieval budget must be an integer"),
            ({"budget": 2.0}, TypeError, "reasoning retrieval budget must be an integer"),
            ({"budget": 0}, ValueError, "reasoning retrieval budget must be between 1 and 64"),
            ({"budget": 65}, ValueError, "reasoning retrieval budget must be between 1 and 64"),
            ({"budget": 2 ** 80}, ValueError, "reasoning retrieval budget must be between 1 and 64"),
            ({"graph_hops": False}, TypeError, "graph_hops must be an integer"),
            ({"graph_hops": 4}, ValueError, "graph_hops must be between 0 and 3"),
            ({"graph_hops": -1}, ValueError, "graph_hops must be between 0 and 3"),
            ({"semantic_graph_seeding": 1}, TypeError, "semantic_graph_seeding must be a boolean"),
            ({"graph_at": ""}, ValueError, "graph_at must be a non-empty timestamp string when provided"),
            ({"graph_at": "   "}, ValueError, "graph_at must be a non-empty timestamp string when provided"),
            ({"graph_at": 5}, ValueError, "graph_at must be a non-empty timestamp string when provided"),
            ({"graph_include_history": 0}, TypeError, "graph_include_history must be a boolean"),
            ({"semantic_backend": "Vesk"}, ValueError, "semantic_backend must be 'vesk' or 'chroma'"),
            ({"semantic_backend": None}, ValueError, "semantic_backend must be 'vesk' or 'chroma'"),
            # The first failing check decides.
            ({"query": "", "budget": True}, ValueError, "retrieval query is required"),
            ({"budget": 0, "graph_hops": True}, ValueError, "reasoning retrieval budget must be between 1 and 64"),
        ]
        for kwargs, error, message in cases:
            kwargs = dict(kwargs)
            query = kwargs.pop("query", "engine")
            with self.subTest(kwargs=kwargs, query=query):
                with self.assertRaises(error) as caught:
                    self.s.retrieve(query, **kwargs)
                self.assertEqual(str(caught.exception), message)
        with self.assertRaises(ValueError):
            self.s.retrieve("engine", mode="telepathy")
        self.assertEqual(self.s.retrievals(), [])
        self.assertEqual(self.count("reasoning_retrieval"), 0)

    def test_a_query_of_4096_characters_passes(self):
        long = "engine " * 585 + "x"  # 4096 characters
        self.assertEqual(len(long), 4096)
        self.s.retrieve(long)
        with self.assertRaises(ValueError):
            self.s.retrieve(long + "y")

    def test_records_the_whole_decision(self):
        rr = self.s.retrieve("  Analytical Engine  ", budget=2)
        self.assertIsInstance(rr, ReasonedRetrieval)
        decision, rec = rr.result, rr.reasoning
        self.assertEqual(type(decision).__name__, "RetrievalDecisionResult")
        self.assertEqual(decision.plan.query, "Analytical Engine")
        self.assertEqual((decision.plan.mode, decision.plan.graph_hops, decision.plan.semantic_graph_seeding),
                         ("mix", 1, True))
        self.assertEqual(rec["query_sha256"], hashlib.sha256(b"Analytical Engine").hexdigest())
        self.assertEqual((rec["run_id"], rec["filters"]["namespace"], rec["filters"]["scope"], rec["budget"],
                          rec["policy"]),
                         (self.s.run_id, NS, SCOPE, 2, POLICY))
        self.assertEqual((rec["semantic_backend"], rec["semantic_adapter"]), ("vesk", "sqlite-vector"))
        model = self.sdk.runtime.embedding_model
        self.assertEqual((rec["embedding_model"], rec["embedding_dimension"], rec["embedding_revision"]),
                         (model.name, model.dimension, None))
        self.assertEqual(rec["leg_limits"], {"sql": 5, "vector": 5, "graph": 5})
        ranked = decision.ranked
        self.assertGreater(len(ranked), 2)
        self.assertEqual(rec["total_candidates"], decision.total_candidates)
        self.assertEqual(rec["candidate_set_sha256"], decision.candidate_set_sha256)
        self.assertEqual(rec["selected_count"], 2)
        hashes = self.stored_hashes()
        cands = rec["candidates"]
        self.assertEqual([c["record_id"] for c in cands], [c.record.id for c in ranked])
        self.assertEqual([c["rank"] for c in cands], list(range(1, len(ranked) + 1)))
        self.assertEqual([c["selected"] for c in cands], [True, True] + [False] * (len(ranked) - 2))
        for c, r in zip(cands, ranked):
            self.assertEqual(c["record_sha256"], hashes[c["record_id"]])
            self.assertEqual(c["record_integrity"], "current")
            self.assertEqual(c["score"], r.score)
            self.assertTrue(c["reason_codes"])
        ledger = self.s.graph()
        decision_node = next(n for n in ledger["nodes"] if n["node_id"] == rec["decision_node_id"])
        self.assertEqual(decision_node["summary"], "Selected 2 of %d ranked retrieval candidates using %s."
                         % (decision.total_candidates, POLICY))
        self.assertEqual(decision_node["status"], "accepted")
        self.assertEqual(self.s.retrieval(rec["retrieval_id"])["retrieval_id"], rec["retrieval_id"])
        self.assertEqual([r["retrieval_id"] for r in self.s.retrievals()], [rec["retrieval_id"]])
        self.assertNotIn("candidates", self.s.retrievals()[0])
        self.assertIn("candidates", self.s.retrievals(include_candidates=True)[0])

    def test_value_forms(self):
        rr = self.s.retrieve("Babbage")
        d = rr.to_dict()
        self.assertEqual(list(d), ["retrieval", "reasoning"])
        self.assertEqual(d["retrieval"], rr.result.to_dict())
        self.assertEqual(d["reasoning"], rr.reasoning)
        d["reasoning"]["extra"] = 1
        del d["reasoning"]["retrieval_id"]
        self.assertIn("retrieval_id", rr.reasoning)
        self.assertNotIn("extra", rr.reasoning)
        with self.assertRaises(dataclasses.FrozenInstanceError):
            rr.reasoning = {}
        self.assertEqual([f.name for f in dataclasses.fields(ReasonedRetrieval)], ["result", "reasoning"])

    def test_fewer_than_the_budget_and_nothing_found(self):
        rr = self.s.retrieve("Babbage", budget=64)
        self.assertEqual(len(rr.result.selected), rr.result.total_candidates)
        self.assertEqual(rr.result.rejected, [])
        self.assertTrue(all(c["selected"] for c in rr.reasoning["candidates"]))
        empty = self.sdk.start_reasoning("nothing here", ns="tests.empty", scope=SCOPE)
        rr = empty.retrieve("Babbage")
        self.assertEqual((rr.result.selected, rr.result.rejected, rr.result.total_candidates), ([], [], 0))
        self.assertEqual((rr.reasoning["candidates"], rr.reasoning["total_candidates"]), ([], 0))
        self.assertIn("Selected 0 of 0 ranked retrieval candidates", str(empty.graph()["nodes"]))

    def test_more_than_128_ranked_candidates_keep_the_first_128(self):
        text = " ".join("Machine %d computes table %d with the engine." % (i, i) for i in range(200))
        self.sdk.ingest(text, source_ref="local://many", ns=NS, scope=SCOPE)
        rr = self.s.retrieve("machine computes table engine", budget=64)
        rec = rr.reasoning
        self.assertGreater(rr.result.total_candidates, 128)
        self.assertEqual(len(rr.result.ranked), 128)
        self.assertEqual((rec["recorded_candidates"], rec["total_candidates"], rec["candidates_truncated"]),
                         (128, rr.result.total_candidates, True))
        self.assertEqual(len(rec["candidates"]), 128)
        self.assertEqual(rec["candidate_set_sha256"], rr.result.candidate_set_sha256)
        hashes = self.stored_hashes()
        self.assertTrue(all(c["record_sha256"] == hashes[c["record_id"]] for c in rec["candidates"]))

    def test_embedding_and_adapter_identity(self):
        path = os.path.join(self.dir.name, "host.db")
        with VeskSDK(path, embedding_model=HostModel(), vector_adapter=NamelessVectors()) as s:
            s.ingest(TEXT, ns=NS, scope=SCOPE)
            session = s.start_reasoning("who", ns=NS, scope=SCOPE)
            rec = session.retrieve("Babbage").reasoning
            self.assertEqual((rec["semantic_adapter"], rec["embedding_model"], rec["embedding_dimension"],
                              rec["embedding_revision"]), ("unknown", "host-model", 8, "rev-7"))

    def test_chroma_back_end(self):
        # Without the client package the leg fails and nothing is recorded.
        saved = sys.modules.get("chromadb")
        sys.modules["chromadb"] = None
        try:
            with self.assertRaises(RuntimeError) as caught:
                self.s.retrieve("Babbage", semantic_backend="chroma", mode="vector")
            self.assertIn("chromadb is not installed", str(caught.exception))
            self.assertEqual(self.count("reasoning_retrieval"), 0)
            first_id = next(iter(self.stored_hashes()))
            sys.modules["chromadb"] = fake_chromadb([first_id])
            rec = self.s.retrieve("Babbage", semantic_backend="chroma", mode="vector").reasoning
            self.assertEqual((rec["semantic_backend"], rec["semantic_adapter"]), ("chroma", "chroma-embedded"))
            self.assertEqual([c["record_id"] for c in rec["candidates"]], [first_id])
            self.assertEqual(rec["candidates"][0]["reason_codes"], ["chroma_score"])
        finally:
            if saved is None:
                sys.modules.pop("chromadb", None)
            else:
                sys.modules["chromadb"] = saved


def fake_chromadb(ids):
    class Collection:
        def upsert(self, **kwargs):
            pass

        def query(self, **kwargs):
            return {"ids": [list(ids)], "distances": [[0.1] * len(ids)]}

    class Client:
        def __init__(self, path):
            self.path = path

        def get_or_create_collection(self, name, metadata=None):
            return Collection()

    module = types.ModuleType("chromadb")
    module.PersistentClient = Client
    return module


class ReasonCodeTest(unittest.TestCase):
    """The module's private reason-code table and its lookup."""

    TABLE = {
        "matched=id": "matched_id", "matched=kind": "matched_kind", "matched=ns": "matched_namespace",
        "matched=scope": "matched_scope", "matched=predicate": "matched_predicate",
        "matched=subject": "matched_subject", "matched=object": "matched_object", "structured": "structured_score",
        "lexical": "lexical_score", "token_hits": "token_hits", "semantic": "semantic_score",
        "graph_neighbors": "graph_neighbors", "graph_hop": "graph_hop", "semantic_seed": "semantic_seed",
        "chroma": "chroma_score",
    }

    def test_table(self):
        self.assertEqual(dict(sdk_module._REASON_CODE_MAP), self.TABLE)
        self.assertEqual(list(sdk_module._REASON_CODE_MAP), list(self.TABLE))
        with self.assertRaises(TypeError):
            sdk_module._REASON_CODE_MAP["lexical"] = "other"

    def test_codes(self):
        cases = [
            (["sql:matched=id"], ("matched_id",)),                       # the whole signal
            (["sql:structured=0.5", "fts:lexical=2"], ("structured_score", "lexical_score")),  # by the key
            (["vector:semantic", "graph:semantic_seed=x", "vector:semantic=0.1"], ("semantic_score", "semantic_seed")),
            (["token_hits=3"], ("token_hits",)),                          # no leg: the reason is the signal
            ((r for r in ["graph:graph_hop=2", "graph:graph_neighbors"]), ("graph_hop", "graph_neighbors")),
            ([], ()),
        ]
        for reasons, codes in cases:
            self.assertEqual(sdk_module._reason_codes(reasons), codes)
        for bad in ("sql:matched=label", "sql:matched", "x:unknown"):
            with self.assertRaises(ValueError) as ctx:
                sdk_module._reason_codes(["sql:matched=id", bad])
            self.assertEqual(str(ctx.exception), "unsupported retrieval reason emitted by adapter: " + bad)


if __name__ == "__main__":
    unittest.main()
