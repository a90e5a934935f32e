"""The Python surface of the retrieval orchestrator: plan and result types,
the query planner and the leg merger."""

import dataclasses
import math
import unittest

import vesk_runtime.retrieval_orchestrator as ro
from vesk_runtime.mirl import MIRLRecord, RecordKind
from vesk_runtime.retrieval_orchestrator import merger, planner, types
from vesk_runtime.retrieval_orchestrator.types import (GraphPathHop, LegHit, QueryFilters, QueryIntent,
                                                       RAGResult, RetrievalCandidate, RetrievalDecisionResult,
                                                       RetrievalLeg, RetrievalPlan, RetrievalSearchResult)


def rec(rid, kind=RecordKind.CLM, **attrs):
    return MIRLRecord(rid, kind, attrs=attrs, created_at="2025-01-01T00:00:00+00:00",
                      updated_at="2025-01-01T00:00:00+00:00")


def hit(leg, rid, score, reasons=(), path=()):
    return LegHit(leg, rec(rid), score, list(reasons), tuple(path))


class TypesTest(unittest.TestCase):
    def test_package_names(self):
        self.assertIs(ro.RetrievalCandidate, types.RetrievalCandidate)
        self.assertIs(ro.HybridCandidate, ro.RetrievalCandidate)
        self.assertIs(ro.HybridSearchResult, ro.RetrievalSearchResult)
        self.assertFalse(hasattr(ro, "LegHit"))
        self.assertEqual([m.value for m in QueryIntent], ["structured", "semantic", "hybrid", "graph", "mix"])
        self.assertEqual(QueryIntent.HYBRID, "hybrid")

    def test_filters(self):
        f = QueryFilters()
        self.assertFalse(f.active())
        self.assertTrue(f.matches(rec("x")))
        self.assertEqual(f.to_dict(), {"ids": [], "kinds": [], "namespace": None, "scope": None, "predicate": None,
                                       "subject": None, "object_text": None})
        self.assertEqual(list(f.to_dict()), ["ids", "kinds", "namespace", "scope", "predicate", "subject",
                                             "object_text"])
        self.assertIsNot(QueryFilters().ids, QueryFilters().ids)
        self.assertFalse(QueryFilters(namespace="").active())
        claim = rec("clm:1", predicate="Located_In", object="The Red Apple")
        cases = [
            (QueryFilters(kinds=["CLM"]), True), (QueryFilters(kinds=["clm"]), False),
            (QueryFilters(namespace="local"), False), (QueryFilters(predicate="located_in"), True),
            (QueryFilters(predicate="located"), False), (QueryFilters(object_text="red APPLE"), True),
            (QueryFilters(subject="x"), False), (QueryFilters(ids=["clm:1", "b"], kinds=["EVT"]), False),
        ]
        for filters, expected in cases:
            self.assertEqual(filters.matches(claim), expected, filters)

    def test_plan_and_result_forms(self):
        plan = RetrievalPlan("q", "q", QueryIntent.HYBRID, QueryFilters(), [])
        d = plan.to_dict()
        self.assertEqual(list(d), ["query", "normalized_query", "intent", "mode", "graph_hops",
                                   "semantic_graph_seeding", "graph_at", "graph_include_history", "filters", "legs"])
        self.assertEqual((d["intent"], d["mode"], d["graph_hops"], d["graph_at"], d["legs"]),
                         ("hybrid", "hybrid", 1, None, []))
        c = RetrievalCandidate(rec("a"), 1 / 60)
        cd = c.to_dict()
        self.assertEqual((cd["score"], cd["sources"], cd["source_ranks"], cd["reasons"], cd["graph_path"]),
                         (0.016667, {}, {}, [], []))
        c = RetrievalCandidate(rec("a"), 0.0000005, sources={"vector": 1 / 61, "graph": 1 / 62},
                               source_ranks={"vector": 1, "graph": 2})
        cd = c.to_dict()
        self.assertEqual(cd["score"], 0.0)
        self.assertEqual(list(cd["sources"]), ["vector", "graph"])
        self.assertEqual(cd["sources"]["vector"], 0.016393)
        self.assertEqual(list(cd["source_ranks"]), ["graph", "vector"])
        hop = GraphPathHop("e", "p", "a", "b", None)
        self.assertEqual(hop.to_dict(), {"edge_id": "e", "predicate": "p", "src_id": "a", "dst_id": "b",
                                         "source_record_id": None, "episode_ids": []})
        with self.assertRaises(dataclasses.FrozenInstanceError):
            hop.edge_id = "x"
        self.assertEqual(hit("sql", "a", 0.5).to_dict()["path"], [])
        decision = RetrievalDecisionResult(plan, [c, c], [c, c, c], "reciprocal-rank-fusion/2", "abc", 5, False,
                                           leg_hits={"sql": [hit("sql", "a", 0.5)]})
        self.assertEqual(len(decision.ranked), 5)
        decision.ranked.clear()
        self.assertEqual(len(decision.ranked), 5)
        dd = decision.to_dict()
        self.assertEqual(len(dd), 9)
        self.assertNotIn("leg_hits", dd)
        self.assertEqual((dd["leg_latency_ms"], dd["total_latency_ms"]), ({}, 0.0))
        result = RetrievalSearchResult("q", "q", QueryIntent.GRAPH, [])
        self.assertEqual(result.to_dict()["trace"], None)
        self.assertEqual(result.to_dict()["intent"], "graph")
        cands = [cd]
        rag = RAGResult("q", "hybrid:vesk", ["a"], cands, [cd["record"]], {"pack_id": "p"})
        self.assertIs(rag.to_dict()["candidates"][0], cd)
        self.assertIsNone(rag.to_dict()["trace"])


class PlannerTest(unittest.TestCase):
    def test_defaults(self):
        plan = planner.build_plan("two words")
        self.assertEqual(plan.mode, "hybrid")
        self.assertIs(plan.intent, QueryIntent.SEMANTIC)
        self.assertEqual(plan.legs, [RetrievalLeg("sql", 10, "Apply explicit field filters and lexical matching"),
                                     RetrievalLeg("vector", 10, "Use embedding similarity for semantic recall")])
        self.assertEqual(plan.filters, QueryFilters())
        self.assertEqual(planner.build_plan("q", None, 7, "graph").legs,
                         [RetrievalLeg("graph", 7, "Expand through MIRL entity/relation/provenance edges")])
        self.assertEqual([l.limit for l in planner.build_plan("q", budget=10**30).legs], [2**63 - 1] * 2)

    def test_option_errors(self):
        cases = [
            ({"mode": " Text "}, ValueError, "Unsupported retrieval mode: text"),
            ({"budget": True}, TypeError, "retrieval budget must be an integer"),
            ({"budget": 0}, ValueError, "retrieval budget must be positive"),
            ({"graph_hops": 4}, ValueError, "graph_hops must be between 0 and 3"),
            ({"graph_hops": False}, TypeError, "graph_hops must be an integer"),
            ({"semantic_graph_seeding": 1}, TypeError, "semantic_graph_seeding must be a boolean"),
            ({"graph_at": "  "}, ValueError, "graph_at must be a non-empty timestamp string when provided"),
            ({"graph_at": 5}, ValueError, "graph_at must be a non-empty timestamp string when provided"),
            ({"graph_include_history": None}, TypeError, "graph_include_history must be a boolean"),
        ]
        for kwargs, error, message in cases:
            with self.assertRaises(error, msg=kwargs) as cm:
                planner.build_plan("q", **kwargs)
            self.assertEqual(str(cm.exception), message)
        with self.assertRaises(TypeError):
            planner.build_plan("q", None, 5, "hybrid", "ns")  # namespace is keyword-only

    def test_filter_table(self):
        cases = [
            ("x kind:clm,rel id:a,,b id:a", ["a", "b", "a"], ["CLM", "REL"], None, "x"),
            ("(id:5) x", ["5)"], [], None, "( x"),
            ("ID:x dns:foo my-ns:bar", [], [], "bar", "ID:x dns:foo my-"),
            ("id: y id:,,", [], [], None, "id: y"),
            ("ns:a ns:b", [], [], "b", ""),
        ]
        for query, ids, kinds, ns, normalized in cases:
            f = planner._extract_filters(query)
            self.assertEqual((f.ids, f.kinds, f.namespace), (ids, kinds, ns), query)
            self.assertEqual(planner._strip_filters(query), normalized, query)
        self.assertEqual(planner._split_csv(" a, ,b "), ["a", "b"])
        self.assertTrue(planner.FILTER_PATTERN.search("kind:clm"))
        self.assertEqual(planner.RETRIEVAL_MODES, frozenset({"hybrid", "vector", "graph", "mix"}))

    def test_boundaries(self):
        self.assertEqual(planner.build_plan("ns:team", namespace="team").filters.namespace, "team")
        with self.assertRaisesRegex(ValueError, "^query namespace conflicts with the retrieval boundary$"):
            planner.build_plan("ns:Team " + "id:x " * 70, namespace="team")
        with self.assertRaisesRegex(ValueError, "^retrieval supports at most 64 id filters$"):
            planner.build_plan(" ".join(f"id:r{i}" for i in range(65)))
        self.assertIs(planner.build_plan("", namespace="team", mode="vector").intent, QueryIntent.STRUCTURED)
        self.assertIs(planner.build_plan("w", namespace="team").intent, QueryIntent.HYBRID)
        self.assertIs(planner._classify_intent(QueryFilters(), "w", "mix"), QueryIntent.MIX)


class MergerTest(unittest.TestCase):
    def test_fusion(self):
        groups = [[hit("sql", "a", 0.4, ["lexical=0.50"]), hit("sql", "a", 0.7, ["structured=1.00"]),
                   hit("vector", "b", 0.9)], [hit("vector", "a", 0.8, ["semantic=0.80"])]]
        ranked = merger.rank_hits(groups)
        self.assertEqual([c.record.id for c in ranked], ["a", "b"])
        top = ranked[0]
        self.assertEqual(top.sources, {"sql": 1 / 61, "vector": 1 / 62})
        self.assertEqual(top.source_ranks, {"sql": 1, "vector": 2})
        self.assertEqual(top.reasons, ["sql:lexical=0.50", "sql:structured=1.00", "vector:semantic=0.80"])
        self.assertEqual(top.record, groups[0][0].record)
        self.assertEqual(merger.merge_hits(groups, 0), [])
        self.assertEqual(len(merger.merge_hits(groups, 9)), 2)
        self.assertEqual(merger.rank_hits([]), [])

    def test_golden_and_bounds(self):
        vector = [hit("vector", f"v{i}", 0.9 - 0.1 * i) for i in range(6)] + [hit("vector", "t", 0.1)]
        ranked = merger.rank_hits([vector, [hit("sql", "s", 0.9), hit("sql", "t", 0.5)], [hit("graph", "t", 1.0)]])
        self.assertEqual(ranked[0].record.id, "t")
        self.assertEqual(repr(ranked[0].score), "0.04744784801534369")
        for bad in (1000000.5, math.nan, math.inf):
            with self.assertRaisesRegex(ValueError, "^retrieval leg scores must be finite and bounded$"):
                merger.rank_hits([[hit("sql", "a", 0.9), hit("sql", "a", bad)]])

    def test_paths(self):
        h1 = GraphPathHop("e1", "p", "a", "b", None)
        h2 = GraphPathHop("e2", "p", "a", "b", "r", ("ep1",))
        self.assertEqual(merger._path_key(hit("graph", "a", 1, path=[h1, h2])),
                         (("e1", "p", "a", "b", "", ()), ("e2", "p", "a", "b", "r", ("ep1",))))
        ranked = merger.rank_hits([[hit("graph", "a", 0.5, path=[h2]), hit("graph", "a", 0.5, path=[h1])]])
        self.assertEqual(ranked[0].graph_path, (h1,))
        ranked = merger.rank_hits([[hit("sql", "a", 0.5, path=[h1])]])
        self.assertEqual(ranked[0].graph_path, ())


if __name__ == "__main__":
    unittest.main()


class FakeLeg:
    def __init__(self, leg, ids):
        self.leg, self.ids, self.calls = leg, ids, []

    def search(self, plan, limit):
        self.calls.append((plan, limit))
        return [LegHit(self.leg, rec(rid), 1.0 - i / 100, ["semantic=0.90"]) for i, rid in enumerate(self.ids)]


class Runtime:
    def __init__(self, store):
        self.store = store


class OrchestratorTest(unittest.TestCase):
    def setUp(self):
        from vesk_runtime.mirl import IRBatch
        from vesk_runtime.storage import SQLiteStore
        self.store = SQLiteStore(":memory:")
        a = rec("clm:a", text="green tea at the start")
        b = rec("clm:b", text="coffee")
        self.store.persist_ir(IRBatch([a, b]))

    def test_sql_adapter_and_helpers(self):
        from vesk_runtime.retrieval_orchestrator import adapters
        leg = adapters.SQLiteIRAdapter(self.store)
        hits = leg.search(planner.build_plan("green"), limit=5)
        self.assertEqual([h.record.id for h in hits], ["clm:a"])
        self.assertEqual(hits[0].reasons, ["structured=0.00", "lexical=0.77", "token_hits=1"])
        self.assertEqual(adapters._tokens("Hello, World! foo_bar:baz-1"), ["hello", "world", "foo_bar:baz-1"])
        sql, params = adapters._build_structured_sql(planner.build_plan("x"), ["x"], 3)
        self.assertTrue(sql.startswith("\nwith record_rows as ("))
        self.assertEqual(params, ["CLM", "EVT", "REL", "STA", "x", "x", "x", 3])
        self.assertEqual(adapters._matched_filter_count(rec("clm:a"), planner.build_plan("kind:clm id:clm:a")), 2)
        self.assertEqual(len(adapters.GRAPH_RETURN_KINDS), 6)
        self.assertIs(ro.SQLiteIRAdapter, adapters.SQLiteIRAdapter)

    def test_search_and_decide(self):
        vector = FakeLeg("vector", ["clm:b", "clm:x"])
        orch = ro.RetrievalOrchestrator(Runtime(self.store), semantic_adapter=vector)
        self.assertIs(ro.HybridOrchestrator, ro.RetrievalOrchestrator)
        result = orch.search("green coffee", None, 1, True)
        self.assertEqual(len(result.candidates), 1)
        self.assertEqual(vector.calls[0][1], 5)
        self.assertIsInstance(vector.calls[0][0], RetrievalPlan)
        trace = result.trace
        self.assertEqual(list(trace), ["plan", "legs", "fusion", "latency_ms"])
        self.assertEqual(list(trace["legs"]), ["sql", "vector"])
        self.assertEqual(trace["fusion"]["total_candidates"], 3)
        decision = orch.decide("green coffee", budget=2)
        self.assertEqual(len(decision.selected), 2)
        self.assertEqual(len(decision.rejected), 1)
        self.assertEqual(decision.policy, "reciprocal-rank-fusion/2")
        from vesk_runtime import retrieval_policy as rp
        self.assertEqual(decision.candidate_set_sha256, rp.candidate_set_fingerprint(
            [(c.record.id, c.score, c.sources) for c in decision.ranked]))
        self.assertEqual(list(decision.leg_hits), ["sql", "vector"])
        for bad, error, message in [(129, ValueError, "candidate_trace_limit cannot exceed 128"),
                                    (True, TypeError, "candidate_trace_limit must be an integer"),
                                    (64.0, TypeError, "candidate_trace_limit must be an integer"),
                                    (1, ValueError, "candidate_trace_limit cannot be smaller than budget")]:
            with self.assertRaises(error) as cm:
                orch.decide("q", budget=2, candidate_trace_limit=bad)
            self.assertEqual(str(cm.exception), message)
        with self.assertRaisesRegex(ValueError, "^retrieval budget must be positive$"):
            orch.decide("q", budget=0)

    def test_leg_errors_pass_through(self):
        class Broken:
            def search(self, plan, limit):
                raise KeyError("boom")
        orch = ro.RetrievalOrchestrator(Runtime(self.store), sql_adapter=Broken(), semantic_adapter=FakeLeg("v", []))
        with self.assertRaises(KeyError):
            orch.search("q")


class FakeCollection:
    def __init__(self):
        self.queries, self.upserts = [], []
        self.answer = {"ids": [["clm:b", "gone"]], "distances": [[0.25, 0.1]]}

    def upsert(self, ids, embeddings, documents, metadatas):
        self.upserts.append((ids, embeddings, documents, metadatas))

    def query(self, **options):
        self.queries.append(options)
        return self.answer


class FakeClient:
    def __init__(self):
        self.collection = FakeCollection()

    def get_or_create_collection(self, name, metadata):
        self.name, self.metadata = name, metadata
        return self.collection


class FakeModel:
    name = "fake"
    dimension = 2

    def embed(self, text):
        return [float(len(text)), 1.0]


class ChromaLegTest(unittest.TestCase):
    def setUp(self):
        from vesk_runtime.mirl import IRBatch
        from vesk_runtime.storage import SQLiteStore
        self.store = SQLiteStore(":memory:")
        self.store.persist_ir(IRBatch([rec("clm:a", text="x"), rec("clm:b", predicate="likes")]))

    def test_fake_client(self):
        from vesk_runtime.retrieval_orchestrator import adapters
        client = FakeClient()
        leg = adapters.ChromaSemanticAdapter(self.store, FakeModel(), client=client)
        self.assertIs(leg.client, client)
        hits = leg.search(planner.build_plan("word"), 5)
        self.assertEqual([(h.leg, h.record.id, h.reasons) for h in hits], [("chroma", "clm:b", ["chroma=0.75"])])
        q = client.collection.queries[0]
        self.assertEqual(list(q), ["query_embeddings", "n_results", "include", "where"])
        self.assertEqual(q["n_results"], 15)
        self.assertEqual(q["where"], {"vector_text_version": {"$eq": "mirl-vector-text/2"}})
        self.assertEqual(client.metadata, {"hnsw:space": "cosine"})
        self.assertEqual(leg.sync_records(), 2)
        ids, embeddings, documents, metadatas = client.collection.upserts[0]
        self.assertEqual(ids, ["clm:a", "clm:b"])
        self.assertEqual(list(metadatas[1]), ["kind", "ns", "scope", "vector_text_version", "source_hash",
                                              "predicate"])

    def test_missing_package(self):
        from vesk_runtime.retrieval_orchestrator import adapters
        leg = adapters.ChromaSemanticAdapter(self.store, FakeModel(), sync_on_search=True)
        self.assertEqual(leg.search(planner.build_plan(" "), 5), [])
        with self.assertRaises(RuntimeError) as cm:
            leg.search(planner.build_plan("word"), 5)
        self.assertEqual(str(cm.exception), "chromadb is not installed. Install it to use --semantic-backend chroma.")
        self.assertIsNone(leg.client)

    def test_orchestrator_chroma_backend(self):
        runtime = Runtime(self.store)
        runtime.embedding_model = FakeModel()
        orch = ro.RetrievalOrchestrator(runtime, semantic_backend="chroma")
        self.assertEqual(orch.semantic_backend, "chroma")
        with self.assertRaisesRegex(RuntimeError, "^chromadb is not installed"):
            orch.search("word")
