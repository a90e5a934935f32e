"""RAG packs and persistent index sync of the retrieval orchestrator, the SQL
leg's hits and reasons over stored records, the Chroma batch writer against a
fake client, and the adapters module's names and signatures."""

import hashlib
import unittest

import vesk_runtime.retrieval_orchestrator as ro
from vesk_runtime import VeskRuntime
from vesk_runtime.mirl import IRBatch, MIRLRecord, RecordKind
from vesk_runtime.pack import pack_records
from vesk_runtime.retrieval_orchestrator import adapters, planner
from vesk_runtime.retrieval_orchestrator.types import LegHit, RAGResult
from vesk_runtime.storage import SQLiteStore

T0 = "2025-01-01T00:00:00+00:00"


def rec(rid, kind=RecordKind.CLM, ns="local.default", scope="project", updated=T0, conf=1.0, t0=None, **attrs):
    return MIRLRecord(rid, kind, ns=ns, scope=scope, conf=conf, t0=t0, attrs=attrs, created_at=T0,
                      updated_at=updated)


class CountingModel:
    """An embedding model by shape that remembers what it embedded."""

    name = "counting-model"
    dimension = 4

    def __init__(self):
        self.texts = []

    def embed(self, text):
        self.texts.append(text)
        return [float(len(text) % 7), 1.0, 0.0, 0.5]


class FakeLeg:
    def __init__(self, records):
        self.records = records

    def search(self, plan, limit):
        return [LegHit("vector", r, 1.0 - i / 100, ["semantic=0.90"]) for i, r in enumerate(self.records)]


class FakeCollection:
    """Items by id, as a persistent collection keeps them."""

    def __init__(self):
        self.items, self.upserts = {}, []

    def upsert(self, ids, embeddings, documents, metadatas):
        self.upserts.append((ids, embeddings, documents, metadatas))
        for i, rid in enumerate(ids):
            self.items[rid] = (embeddings[i], documents[i], metadatas[i])

    def query(self, **options):
        return {"ids": [[]], "distances": [[]]}


class FakeClient:
    def __init__(self, collection=None):
        self.collection = collection or FakeCollection()
        self.opened = 0

    def get_or_create_collection(self, name, metadata):
        self.opened += 1
        return self.collection


class Runtime:
    """A runtime by shape: the three fields the orchestrator reads."""

    def __init__(self, store, model=None, vectors=None):
        self.store, self.embedding_model, self.vector_adapter = store, model, vectors


def without_time(pack):
    return {k: v for k, v in pack.items() if k != "created_at"}


class RagTest(unittest.TestCase):
    def setUp(self):
        self.runtime = VeskRuntime(":memory:", embedding_model=CountingModel())
        self.records = [rec("clm:1", ns="ns.one", subject="ada", predicate="likes", object="green tea"),
                        rec("clm:2", ns="ns.two", subject="bob", predicate="likes", object="green apples"),
                        rec("clm:3", subject="cy", predicate="owns", object="a red bike")]
        self.runtime.persist_ir(IRBatch(self.records))
        self.orch = ro.RetrievalOrchestrator(self.runtime)

    def tearDown(self):
        self.runtime.close()

    def test_pack_of_the_selected_candidates(self):
        result = self.orch.rag("green", budget=2, pack_budget=128)
        self.assertIsInstance(result, RAGResult)
        search = self.orch.search("green", budget=2)
        self.assertEqual(result.query, "green")
        self.assertEqual(result.backend, "hybrid:vesk")
        self.assertEqual(result.candidate_ids, [c.record.id for c in search.candidates])
        self.assertEqual(len(result.candidate_ids), 2)
        self.assertEqual(result.candidates, [c.to_dict() for c in search.candidates])
        self.assertEqual(result.records, [c.record.to_dict() for c in search.candidates])
        records = [c.record for c in search.candidates]
        expected = pack_records(records, lens="rag", budget=128, mode="context", namespace=records[0].ns)
        self.assertEqual(without_time(result.pack), without_time(expected.to_dict()))
        self.assertEqual(list(result.pack), ["pack_id", "mode", "lens", "refs", "payload", "budget", "reversible",
                                             "token_cost", "profile", "created_at"])
        self.assertEqual((result.pack["lens"], result.pack["budget"], result.pack["mode"]), ("rag", 128, "context"))
        self.assertIsNone(result.trace)
        self.assertEqual(list(result.to_dict()), ["query", "backend", "candidate_ids", "candidates", "records",
                                                  "pack", "trace"])
        # Every parameter by position, in order.
        positional = self.orch.rag("green", None, 1, 64, "lens-x", "exact", False, "hybrid")
        self.assertEqual((len(positional.candidate_ids), positional.pack["lens"], positional.pack["mode"],
                          positional.pack["budget"]), (1, "lens-x", "exact", 64))

    def test_trace_holds_the_search_and_the_pack_id(self):
        result = self.orch.rag("green", include_trace=True)
        self.assertEqual(list(result.trace), ["search", "pack_id"])
        self.assertEqual(result.trace["pack_id"], result.pack["pack_id"])
        search = result.trace["search"]
        self.assertEqual(list(search), ["query", "normalized_query", "intent", "candidates", "trace"])
        self.assertEqual(list(search["trace"]), ["plan", "legs", "fusion", "latency_ms"])
        self.assertEqual([c["record"]["id"] for c in search["candidates"]], result.candidate_ids)

    def test_no_candidates(self):
        with VeskRuntime(":memory:") as empty:
            result = ro.RetrievalOrchestrator(empty).rag("zzzz qqqq")
        self.assertEqual((result.candidate_ids, result.candidates, result.records), ([], [], []))
        self.assertEqual(without_time(result.pack), without_time(pack_records([], lens="rag").to_dict()))

    def test_backend_text_and_retrieval_mode(self):
        cases = [("MIX", "MIX:vesk", "mix"), ("", ":vesk", "hybrid"), (" Hybrid ", " Hybrid :vesk", "hybrid"),
                 ("VECTOR", "VECTOR:vesk", "vector")]
        for mode, backend, searched in cases:
            result = self.orch.rag("green", retrieval_mode=mode, include_trace=True)
            self.assertEqual(result.backend, backend)
            self.assertEqual(result.trace["search"]["trace"]["plan"]["mode"], searched)
        chroma = ro.RetrievalOrchestrator(self.runtime, semantic_adapter=FakeLeg([]), semantic_backend="chroma")
        self.assertEqual(chroma.rag("green").backend, "hybrid:chroma")

    def test_pack_namespace_is_the_best_ranked_records(self):
        best, other = rec("clm:b", ns="ns.best", object="x"), rec("clm:o", ns="ns.other", object="y")
        orch = ro.RetrievalOrchestrator(self.runtime, semantic_adapter=FakeLeg([best, other]))
        result = orch.rag("anything", retrieval_mode="vector")
        self.assertEqual(result.candidate_ids, ["clm:b", "clm:o"])
        expected = pack_records([best, other], lens="rag", namespace="ns.best")
        self.assertEqual(without_time(result.pack), without_time(expected.to_dict()))

    def test_errors(self):
        cases = [({"budget": True}, TypeError, "retrieval budget must be an integer"),
                 ({"retrieval_mode": "text"}, ValueError, "Unsupported retrieval mode: text"),
                 ({"retrieval_mode": 3}, TypeError, "retrieval mode must be a string")]
        for kwargs, error, message in cases:
            with self.assertRaises(error) as cm:
                self.orch.rag("green", **kwargs)
            self.assertEqual(str(cm.exception), message)
        for kwargs in ({"lens": 5}, {"pack_budget": 1.5}, {"mode": None}):
            with self.assertRaises(TypeError):
                self.orch.rag("green", **kwargs)


class PackageTest(unittest.TestCase):
    def test_public_names(self):
        self.assertEqual(ro.__all__, [
            "ChromaSemanticAdapter", "GraphPathHop", "HybridOrchestrator", "QueryFilters", "QueryIntent",
            "RetrievalDecisionResult", "RAGResult", "RetrievalCandidate", "RetrievalLeg", "RetrievalOrchestrator",
            "RetrievalPlan", "RetrievalSearchResult", "VeskVectorSearchAdapter", "SQLiteGraphAdapter",
            "SQLiteIRAdapter", "HybridCandidate", "HybridSearchResult"])
        for name in ro.__all__:
            self.assertTrue(hasattr(ro, name), name)


class IndexSyncTest(unittest.TestCase):
    def setUp(self):
        self.model = CountingModel()
        self.runtime = VeskRuntime(":memory:", embedding_model=self.model)
        self.store = self.runtime.store
        # Stored without vectors: the sync is what indexes them.
        self.store.persist_ir(IRBatch([
            rec("raw:1", RecordKind.RAW, text="raw words"), rec("clm:1", object="green tea"),
            rec("ent:1", RecordKind.ENT, name="ada"), rec("evt:1", RecordKind.EVT, ns="ns.b", scope="thread",
                                                          object="a walk")]))
        self.orch = ro.RetrievalOrchestrator(self.runtime)

    def tearDown(self):
        self.runtime.close()

    def vector_ids(self):
        db = self.store._connect()
        try:
            return sorted(row[0] for row in db.execute("select record_id from vector_index").fetchall())
        finally:
            db.close()

    def test_report_and_no_work_on_unchanged_records(self):
        report = self.orch.sync_persistent_indexes()
        self.assertEqual(list(report), ["record_ids", "sqlite_indexed", "chroma_indexed", "backend"])
        self.assertEqual(sorted(report["record_ids"]), ["clm:1", "ent:1", "evt:1", "raw:1"])
        # The listed kinds alone, in load order; RAW was embedded but is not listed.
        self.assertEqual(report["sqlite_indexed"], [i for i in report["record_ids"] if i in ("clm:1", "evt:1")])
        self.assertEqual((report["chroma_indexed"], report["backend"]), (0, "vesk"))
        self.assertEqual(len(self.model.texts), 3)
        self.assertEqual(self.vector_ids(), ["clm:1", "evt:1", "raw:1"])
        again = self.orch.sync_persistent_indexes()
        self.assertEqual(again, report)
        self.assertEqual(len(self.model.texts), 3)  # unchanged records are not embedded again

    def test_changed_and_deleted_records_are_followed(self):
        self.orch.sync_persistent_indexes()
        self.store.persist_ir(IRBatch([rec("clm:1", object="black coffee", updated="2025-02-01T00:00:00+00:00")]))
        self.orch.sync_persistent_indexes()
        self.assertEqual(len(self.model.texts), 4)
        self.assertIn("black coffee", self.model.texts[-1])
        self.store.delete_ir(["evt:1"])
        report = self.orch.sync_persistent_indexes()
        self.assertNotIn("evt:1", report["record_ids"])
        self.assertEqual(self.vector_ids(), ["clm:1", "raw:1"])
        self.assertEqual(len(self.model.texts), 4)

    def test_selection(self):
        cases = [
            ({"record_ids": []}, ["clm:1", "ent:1", "evt:1", "raw:1"]),
            ({"record_ids": ["clm:1", "missing", "clm:1"]}, ["clm:1", "clm:1"]),
            ({"namespace": "ns.b"}, ["evt:1"]),
            ({"scope": "project"}, ["clm:1", "ent:1", "raw:1"]),
            ({"record_ids": ["evt:1", "clm:1"], "scope": "thread"}, ["evt:1"]),
        ]
        for kwargs, expected in cases:
            report = self.orch.sync_persistent_indexes(**kwargs)
            got = report["record_ids"] if "record_ids" in kwargs and kwargs["record_ids"] else sorted(
                report["record_ids"])
            self.assertEqual(got, expected, kwargs)
        self.assertEqual(self.orch.sync_persistent_indexes(["raw:1", "ent:1", "clm:1"], None, None),
                         {"record_ids": ["raw:1", "ent:1", "clm:1"], "sqlite_indexed": ["clm:1"],
                          "chroma_indexed": 0, "backend": "vesk"})

    def test_vector_adapter_by_shape(self):
        class ShapeAdapter:
            name = "shape"

            def __init__(self):
                self.indexed, self.searches = [], []

            def index_records(self, records):
                self.indexed.append([r.id for r in records])

            def search(self, query, limit=10, namespace=None):
                self.searches.append((query, limit, namespace))
                return {"clm:1": 0.5, "gone": 0.9}
        vectors = ShapeAdapter()
        orch = ro.RetrievalOrchestrator(Runtime(self.store, self.model, vectors))
        report = orch.sync_persistent_indexes(["ent:1", "clm:1"])
        self.assertEqual(vectors.indexed, [["ent:1", "clm:1"]])  # the whole batch; the back end picks the kinds
        self.assertEqual(report["sqlite_indexed"], ["clm:1"])
        hits = orch.search("tea", mode="vector").candidates
        self.assertEqual([c.record.id for c in hits], ["clm:1"])
        self.assertEqual(vectors.searches, [("tea", 15, None)])  # no scope for a search without one

    def test_other_backend_text(self):
        orch = ro.RetrievalOrchestrator(self.runtime, semantic_backend="Other")
        self.assertIsInstance(orch.semantic_adapter, adapters.VeskVectorSearchAdapter)
        report = orch.sync_persistent_indexes()
        self.assertEqual((report["chroma_indexed"], report["backend"]), (0, "Other"))

    def test_chroma_leg_follows_the_vector_index(self):
        client = FakeClient()
        leg = adapters.ChromaSemanticAdapter(self.store, self.model, client=client)
        orch = ro.RetrievalOrchestrator(self.runtime, semantic_adapter=leg, semantic_backend="chroma")
        report = orch.sync_persistent_indexes()
        self.assertEqual(report["chroma_indexed"], 3)
        self.assertEqual(sorted(client.collection.items), ["clm:1", "evt:1", "raw:1"])

        class Derived(adapters.ChromaSemanticAdapter):
            def sync_batch(self, batch):
                self.seen = [r.id for r in batch.records]
                return 42
        derived = Derived(self.store, self.model, client=FakeClient())
        report = ro.RetrievalOrchestrator(self.runtime, semantic_adapter=derived).sync_persistent_indexes(["clm:1"])
        self.assertEqual((report["chroma_indexed"], derived.seen), (42, ["clm:1"]))

    def test_missing_chroma_package_after_the_vector_index(self):
        orch = ro.RetrievalOrchestrator(self.runtime, semantic_backend="chroma")
        self.assertIsInstance(orch.semantic_adapter, adapters.ChromaSemanticAdapter)
        with self.assertRaises(RuntimeError) as cm:
            orch.sync_persistent_indexes()
        self.assertEqual(str(cm.exception), "chromadb is not installed. Install it to use --semantic-backend chroma.")
        self.assertIsInstance(cm.exception.__cause__, ImportError)
        self.assertEqual(self.vector_ids(), ["clm:1", "evt:1", "raw:1"])  # step 2 kept what it wrote
        # A batch with nothing indexable never needs the package.
        self.assertEqual(orch.sync_persistent_indexes(["ent:1"])["chroma_indexed"], 0)


class SQLLegTest(unittest.TestCase):
    def setUp(self):
        self.store = SQLiteStore(":memory:")
        self.store.persist_ir(IRBatch([
            rec("clm:a", ns="ns.x", text="green tea at the start"),
            rec("clm:b", text="green coffee", conf=1.5),
            rec("clm:c", text="green coffee", t0="2024-01-01T00:00:00+00:00", conf=0.5),
            rec("clm:d", text="black coffee", updated="2025-03-01T00:00:00+00:00"),
            rec("clm:e", text="black coffee"),
            rec("ent:a", RecordKind.ENT, text="green tea"),
            rec("raw:a", RecordKind.RAW, text="green tea"),
        ]))
        self.leg = adapters.SQLiteIRAdapter(self.store)

    def search(self, query, limit=10, **options):
        return self.leg.search(planner.build_plan(query, **options), limit=limit)

    def test_reasons_and_scores(self):
        hits = self.search("green tea", namespace="ns.x")
        self.assertEqual([(h.leg, h.record.id) for h in hits], [("sql", "clm:a")])
        self.assertEqual(hits[0].reasons, ["matched=ns", "structured=0.40", "lexical=0.99", "token_hits=2"])
        self.assertAlmostEqual(hits[0].score, 0.40 + 0.99 + 0.15, places=12)
        self.assertEqual(hits[0].path, ())
        # Confidence counts up to 1.0, a validity time adds 0.10.
        by_id = {h.record.id: h.score for h in self.search("green coffee")}
        self.assertAlmostEqual(by_id["clm:b"], 0.99 + 0.15, places=12)
        self.assertAlmostEqual(by_id["clm:c"], 0.99 + 0.10 + 0.075, places=12)

    def test_cases(self):
        cases = [
            # (query, options, limit, expected ids in order)
            ("zzz", {}, 10, []),
            ("green green GREEN", {}, 10, ["clm:c", "clm:a", "clm:b"]),
            ("black coffee", {}, 10, ["clm:d", "clm:e", "clm:c", "clm:b"]),  # equal scores: newer first, then id
            ("black coffee", {}, 1, ["clm:d"]),
            ("green tea kind:ENT", {}, 10, []),
            ("art", {}, 10, ["clm:a"]),  # tokens match inside words
            ("zzz", {"namespace": "local.default", "scope": "project"}, 10, []),  # 0.80 < 1.0 without a token hit
            ("zzz id:clm:e", {}, 10, ["clm:e"]),  # 1.20 passes the gate
        ]
        for query, options, limit, expected in cases:
            self.assertEqual([h.record.id for h in self.search(query, limit, **options)], expected, query)
        repeated = self.search("green green GREEN")[0]
        self.assertEqual(repeated.reasons, ["structured=0.00", "lexical=0.22", "token_hits=1"])

    def test_filter_only_and_punctuation_queries(self):
        hits = self.search("ns:ns.x")  # the normalized query is empty: tokens and phrase come from the raw query
        self.assertEqual([h.record.id for h in hits], ["clm:a"])
        # "ns:ns" is not in the stored JSON, "x" is (in "ext" and "ns.x").
        self.assertEqual(hits[0].reasons, ["matched=ns", "structured=0.40", "lexical=0.22", "token_hits=1"])
        self.assertEqual(adapters._unique_tokens(adapters._tokens("ns:ns.x")), ["ns:ns", "x"])
        self.assertEqual(self.search("?!"), [])  # no tokens, no phrase match, no filter
        hits = self.search("?! ns:ns.x")
        self.assertEqual(hits[0].reasons, ["matched=ns", "structured=0.40"])

    def test_bad_payload_fails_the_search(self):
        db = self.store._connect()
        try:
            db.execute("""update ir_records set payload_json = '{"kind": "CLM"}' where id = 'clm:e'""")
            db.commit()
        finally:
            db.close()
        with self.assertRaises(KeyError):
            self.search("id:clm:e")


class ChromaBatchSyncTest(unittest.TestCase):
    def setUp(self):
        self.store = SQLiteStore(":memory:")
        self.model = CountingModel()

    def leg(self, client=None):
        return adapters.ChromaSemanticAdapter(self.store, self.model, client=client)

    def test_nothing_to_write_needs_no_client(self):
        leg = self.leg()
        self.assertEqual(leg.sync_batch(IRBatch([])), 0)
        self.assertEqual(leg.sync_batch(IRBatch([rec("e", RecordKind.ENT), rec("s", RecordKind.SPAN)])), 0)
        self.assertIsNone(leg.client)
        with self.assertRaises(RuntimeError) as cm:
            leg.sync_batch(IRBatch([rec("c")]))
        self.assertIsInstance(cm.exception.__cause__, ImportError)
        self.assertIsNone(leg.client)
        self.assertEqual(self.model.texts, [])

    def test_mixed_batch(self):
        client = FakeClient()
        leg = self.leg(client)
        batch = IRBatch([rec("clm:1", predicate="likes", object=5), rec("ent:1", RecordKind.ENT),
                         rec("raw:1", RecordKind.RAW, subject=True), rec("sta:1", RecordKind.STA),
                         rec("evt:1", RecordKind.EVT), rec("rel:1", RecordKind.REL), rec("sym:1", RecordKind.SYM)])
        self.assertEqual(leg.sync_batch(batch), 5)
        self.assertEqual(len(client.collection.upserts), 1)
        ids, embeddings, documents, metadatas = client.collection.upserts[0]
        self.assertEqual(ids, ["clm:1", "raw:1", "sta:1", "evt:1", "rel:1"])
        self.assertEqual(self.model.texts, documents)  # the embedded text is the stored document
        self.assertEqual(embeddings, [[float(len(d) % 7), 1.0, 0.0, 0.5] for d in documents])
        self.assertEqual(metadatas[0], {"kind": "CLM", "ns": "local.default", "scope": "project",
                                        "vector_text_version": "mirl-vector-text/2",
                                        "source_hash": hashlib.sha256(documents[0].encode()).hexdigest(),
                                        "predicate": "likes", "object": "5"})
        self.assertEqual(list(metadatas[0]), ["kind", "ns", "scope", "vector_text_version", "source_hash",
                                              "predicate", "object"])
        self.assertEqual(metadatas[1]["subject"], "True")
        self.assertEqual(metadatas, [adapters._chroma_metadata(r, d) for r, d in
                                     zip([batch.records[i] for i in (0, 2, 3, 4, 5)], documents)])

    def test_second_sync_replaces_entries(self):
        client = FakeClient()
        leg = self.leg(client)
        leg.sync_batch(IRBatch([rec("clm:1", object="old"), rec("clm:2", object="kept")]))
        leg.sync_batch(IRBatch([rec("clm:1", object="new")]))
        self.assertEqual(sorted(client.collection.items), ["clm:1", "clm:2"])
        self.assertIn("new", client.collection.items["clm:1"][1])
        self.assertNotEqual(client.collection.items["clm:1"][2]["source_hash"],
                            client.collection.upserts[0][3][0]["source_hash"])

    def test_failures_leave_the_collection_alone(self):
        class NoWrite:
            def query(self, **options):
                return {}
        leg = self.leg(FakeClient(NoWrite()))
        with self.assertRaises(AttributeError):
            leg.sync_batch(IRBatch([rec("clm:1")]))
        self.assertEqual(self.model.texts, [])  # the write operation is looked up before any embedding

        class Failing(CountingModel):
            def embed(self, text):
                raise ConnectionError("model down")
        client = FakeClient()
        leg = adapters.ChromaSemanticAdapter(self.store, Failing(), client=client)
        with self.assertRaises(ConnectionError):
            leg.sync_batch(IRBatch([rec("clm:1")]))
        self.assertEqual(client.collection.items, {})

    def test_sync_records_selects_by_plan(self):
        self.store.persist_ir(IRBatch([rec("clm:1", ns="a"), rec("clm:2", ns="b"), rec("ent:1", RecordKind.ENT)]))
        client = FakeClient()
        leg = self.leg(client)
        self.assertEqual(leg.sync_records(), 2)
        self.assertEqual(leg.sync_records(planner.build_plan("ns:a")), 1)
        self.assertEqual(client.collection.upserts[-1][0], ["clm:1"])
        self.assertEqual(leg.sync_records(planner.build_plan("id:ent:1")), 0)


class ChromaSearchAnswerTest(unittest.TestCase):
    def test_any_mapping_answers(self):
        import collections.abc

        class Answer(collections.abc.Mapping):
            def __init__(self, data):
                self.data = data

            def __getitem__(self, key):
                return self.data[key]

            def __iter__(self):
                return iter(self.data)

            def __len__(self):
                return len(self.data)

        store = SQLiteStore(":memory:")
        store.persist_ir(IRBatch([rec("clm:a")]))
        collection = FakeCollection()
        collection.query = lambda **options: Answer({"ids": [["clm:a"]], "distances": [[0.2]]})
        leg = adapters.ChromaSemanticAdapter(store, CountingModel(), client=FakeClient(collection))
        self.assertEqual([h.reasons for h in leg.search(planner.build_plan("word"), 5)], [["chroma=0.80"]])
        collection.query = lambda **options: {"distances": [[0.2]]}  # no ids: nothing found
        self.assertEqual(leg.search(planner.build_plan("word"), 5), [])


class AdapterModuleTest(unittest.TestCase):
    def test_graph_return_kinds(self):
        inside = {RecordKind.ENT, RecordKind.CLM, RecordKind.STA, RecordKind.EVT, RecordKind.REL, RecordKind.RAW}
        self.assertIsInstance(adapters.GRAPH_RETURN_KINDS, frozenset)
        for kind in RecordKind:
            self.assertEqual(kind in adapters.GRAPH_RETURN_KINDS, kind in inside, kind)

    def test_classes_and_construction(self):
        store = SQLiteStore(":memory:")
        model = CountingModel()
        self.assertIs(adapters.SQLiteIRAdapter(store).store, store)
        runtime = VeskRuntime(":memory:", embedding_model=model)
        try:
            vector = adapters.VeskVectorSearchAdapter(runtime.store, runtime.vector_adapter)
            self.assertIs(vector.store, runtime.store)
            self.assertEqual(vector.search(planner.build_plan("  "), 5), [])
            self.assertIs(ro.VeskVectorSearchAdapter, adapters.VeskVectorSearchAdapter)
            orch = ro.RetrievalOrchestrator(runtime)
            self.assertIsInstance(orch.semantic_adapter, adapters.VeskVectorSearchAdapter)
        finally:
            runtime.close()
        client = FakeClient()
        chroma = adapters.ChromaSemanticAdapter(store, model, "dir", "coll", client, True)
        self.assertEqual((chroma.store, chroma.embedding_model, chroma.persist_directory, chroma.collection_name,
                          chroma.client, chroma.sync_on_search), (store, model, "dir", "coll", client, True))
        self.assertIs(chroma._client(), client)
        self.assertIs(chroma._collection(), client.collection)
        self.assertEqual(client.opened, 1)
        chroma._collection()
        self.assertEqual(client.opened, 2)  # asked of the client on every call
        defaults = adapters.ChromaSemanticAdapter(store=store, embedding_model=model)
        self.assertEqual((defaults.persist_directory, defaults.collection_name, defaults.client,
                          defaults.sync_on_search), (".vesk_chroma", "vesk_hybrid", None, False))
        defaults.client = client
        self.assertIs(defaults._client(), client)
        for name in ("SQLAdapter", "SemanticAdapter"):
            self.assertTrue(hasattr(adapters, name))
            self.assertFalse(hasattr(ro, name))

    def test_signatures(self):
        plan = planner.build_plan("kind:CLM ns:a green")
        sql, params = adapters._build_structured_sql(plan, ["green"], 3)
        self.assertEqual(params[:4], ["CLM", "EVT", "REL", "STA"])
        self.assertIn("r.kind in (?,?,?,?) and", sql)
        sql, params = adapters._build_structured_sql(plan=plan, query_tokens=["green"], limit=3,
                                                     include_graph_kinds=True)
        self.assertEqual(params[:6], ["CLM", "EVT", "REL", "STA", "ENT", "RAW"])
        with self.assertRaises(TypeError):
            adapters._build_structured_sql(plan, ["green"], 3, True)  # the flag is keyword-only
        record = rec("clm:1", ns="a", predicate="Likes", subject="Ada", object="Green Tea")
        full = planner.build_plan("id:clm:1 kind:CLM ns:a scope:project predicate:likes subject:ada object:green")
        bonus, reasons = adapters._structured_reasons(record, full)
        self.assertEqual(reasons, ["matched=id", "matched=kind", "matched=ns", "matched=scope", "matched=predicate",
                                   "matched=subject", "matched=object"])
        self.assertAlmostEqual(bonus, 1.2 + 0.8 + 0.4 + 0.4 + 0.6 + 0.6 + 0.6, places=12)
        self.assertEqual(adapters._structured_reasons(record=record, plan=planner.build_plan("x")), (0.0, []))
        self.assertEqual(adapters._matched_filter_count(record=record, plan=full), 7)
        self.assertEqual(adapters._lexical_score(record=record, query_tokens=["green", "zzz"]), 0.5)
        self.assertEqual(adapters._tokens(text="Émile"), ["mile"])
        self.assertEqual(adapters._unique_tokens(tokens=["a", "b", "a"]), ["a", "b"])
        self.assertEqual(list(adapters._chroma_metadata(record=record, source_text="t")),
                         ["kind", "ns", "scope", "vector_text_version", "source_hash", "predicate", "subject",
                          "object"])


if __name__ == "__main__":
    unittest.main()
