"""Module-level names of the landed modules that the package publishes beside
their public operations: the module loggers, the private steps of the
memory API, the fusions and temporal patterns of the search, the
orchestrator's leg execution and the steps of the self-hosted servers. Each
is checked against the public operation it serves."""
import argparse
import io
import json
import logging
import os
import re
import sqlite3
import tempfile
import unittest

from vesk_runtime import IRBatch, MIRLRecord, RecordKind, VeskRuntime
from vesk_runtime import public_api, retrieval, runtime, selfhost, selfhost_mcp, server, storage, temporal
from vesk_runtime.models import HashEmbeddingModel
from vesk_runtime.retrieval_orchestrator import orchestrator
from vesk_runtime.storage import SQLiteStore
from vesk_runtime.vector import SQLiteVectorIndex

PUBLISHED = {
    runtime: ["LOGGER"],
    server: ["LOGGER"],
    selfhost: ["LOGGER", "_port_argument", "_run_selfhost"],
    selfhost_mcp: ["MAX_MCP_LINE_BYTES", "_handle_jsonrpc_message", "_call_tool", "_write_jsonrpc", "_run_mcp",
                   "_OVERSIZED_LINE", "_read_capped_lines", "_read_capped_binary_lines"],
    public_api: ["_public_memories", "_candidate_text"],
    retrieval: ["_fuse_weighted", "_fuse_rrf"],
    temporal: ["_TEMPORAL_RE", "_RELATIVE_RE"],
    storage: ["_load_record_by_id"],
}


class PublishedNames(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "m.db")

    def tearDown(self):
        self.dir.cleanup()

    def test_every_name_is_published(self):
        for module, names in PUBLISHED.items():
            for name in names:
                with self.subTest(module=module.__name__, name=name):
                    self.assertTrue(hasattr(module, name))
        self.assertTrue(callable(orchestrator.RetrievalOrchestrator._execute))
        self.assertTrue(callable(server.RateLimiter._purge))
        self.assertTrue(callable(SQLiteVectorIndex._fingerprint))

    def test_loggers_are_the_module_loggers(self):
        for module in (runtime, server, selfhost):
            with self.subTest(module=module.__name__):
                self.assertIs(module.LOGGER, logging.getLogger(module.__name__))

    def test_memory_entries_are_the_recall_entries(self):
        with VeskRuntime(self.path) as rt:
            for text in ("Ada prefers green tea.", "Bob drinks black coffee.", "Ada prefers green tea!"):
                public_api.remember(rt, {"text": text})
            answer = public_api.recall(rt, {"query": "green tea", "limit": 2})
            query = public_api.parse_memory_query({"query": "green tea", "limit": 2})
            result = rt.search_ir("green tea", ns=public_api._internal_namespace(query.namespace, None),
                                  scope=query.scope, budget=2, lens="general")
            self.assertEqual(public_api._public_memories(result.candidates, limit=2), answer["memories"])
            self.assertEqual([public_api._candidate_text(c) for c in result.candidates][:1],
                             [answer["memories"][0]["text"]])
            with self.assertRaises(TypeError):
                public_api._public_memories(result.candidates, 2)  # limit is given by name only

    def test_fusions(self):
        cat = MIRLRecord(id="clm:cat", kind=RecordKind.CLM, attrs={"text": "cat"})
        dog = MIRLRecord(id="clm:dog", kind=RecordKind.CLM, attrs={"text": "dog"}, evidence=["raw:a", "none"])
        raw = MIRLRecord(id="raw:a", kind=RecordKind.RAW, attrs={"content": "a dog"})
        scored = [(cat, {"lexical": 1.0, "semantic": 0.0, "graph": 0.0, "temporal": 0.2}),
                  (dog, {"lexical": 0.0, "semantic": 0.5, "graph": 0.0, "temporal": 0.0})]
        by_id = {r.id: r for r in (cat, dog, raw)}
        weights = [("lexical", 0.4), ("semantic", 0.6), ("graph", 0.0), ("temporal", 0.1)]
        fused = retrieval._fuse_weighted(scored, by_id, weights)
        self.assertEqual([c.record.id for c in fused], ["clm:cat", "clm:dog"])  # in scored order, unsorted
        self.assertAlmostEqual(fused[0].score, 0.42, places=12)
        self.assertAlmostEqual(fused[1].score, 0.3, places=12)
        self.assertEqual(fused[0].reasons, ["lexical=1.00", "semantic=0.00", "graph=0.00", "temporal=0.20"])
        self.assertEqual([e.id for e in fused[1].evidence], ["raw:a"])  # a missing id is skipped
        with self.assertRaises(KeyError):
            retrieval._fuse_weighted(scored, by_id, [("nope", 1.0)])
        rrf = retrieval._fuse_rrf(scored, by_id, k=60)
        self.assertEqual({c.record.id for c in rrf}, {"clm:cat", "clm:dog"})
        self.assertGreater(rrf[0].score, 0)
        with self.assertRaisesRegex(ValueError, "^rrf_k must be at least 1: 0$"):
            retrieval._fuse_rrf(scored, by_id, k=0)

    def test_temporal_patterns(self):
        self.assertTrue(temporal._TEMPORAL_RE.flags & re.IGNORECASE)
        self.assertTrue(temporal._RELATIVE_RE.flags & re.IGNORECASE)
        found = [m.group(0) for m in temporal._TEMPORAL_RE.finditer("On 2024-01-02, in MARCH 2024, 3 days ago")]
        self.assertEqual(found, ["2024-01-02", "MARCH 2024", "3 days ago"])
        m = temporal._RELATIVE_RE.search("we met Three Weeks ago")
        self.assertEqual(m.groupdict(), {"count": "Three", "unit": "Weeks", "direction": "ago"})
        self.assertIsNone(temporal._RELATIVE_RE.search("thirteen weeks ago"))

    def test_orchestrator_execute_is_the_search_uncut(self):
        with VeskRuntime(self.path) as rt:
            for text in ("Ada prefers green tea.", "Bob likes green apples.", "Carol drinks tea."):
                public_api.remember(rt, {"text": text})
            orch = orchestrator.RetrievalOrchestrator(rt)
            plan, leg_hits, latency, total_ms, ranked = orch._execute("green tea", budget=1)
            self.assertEqual(plan, orch.plan("green tea", budget=1))
            self.assertEqual(list(leg_hits), [leg.name for leg in plan.legs])
            self.assertEqual(list(latency), [leg.name for leg in plan.legs])
            self.assertIsInstance(total_ms, float)
            self.assertGreater(len(ranked), 1)
            wide = orch.search("green tea", budget=len(ranked))
            self.assertEqual([c.record.id for c in ranked], [c.record.id for c in wide.candidates])

    def test_rate_limiter_purge(self):
        limiter = server.RateLimiter(5)
        self.assertTrue(limiter.check("a"))
        stamp = limiter.hits["a"][-1]
        self.assertIsNone(limiter._purge(stamp))  # a stamp inside the window keeps the key
        self.assertEqual(list(limiter.hits), ["a"])
        limiter._purge(stamp + 1.0)
        self.assertEqual(limiter.hits, {})

    def test_load_record_by_id_on_the_callers_connection(self):
        with VeskRuntime(self.path) as rt:
            rt.persist_ir(IRBatch([MIRLRecord(id="clm:a", kind=RecordKind.CLM,
                                              attrs={"subject": "ada", "predicate": "likes", "object": "tea"})]))
            connection = rt.store._connect()
            try:
                record = storage._load_record_by_id(connection, "clm:a")
                self.assertEqual((record.id, record.attrs["object"]), ("clm:a", "tea"))
                self.assertIsNone(storage._load_record_by_id(connection, "clm:none"))
                connection.execute("update ir_records set payload_json = replace(payload_json, 'tea', 'milk')")
                self.assertEqual(storage._load_record_by_id(connection, "clm:a").attrs["object"], "milk")
                connection.rollback()  # the uncommitted write was seen on this connection only
            finally:
                connection.close()

    def test_vector_cache_fingerprint_follows_the_rows_of_its_filter(self):
        store = SQLiteStore(self.path)
        index = SQLiteVectorIndex(self.path, HashEmbeddingModel())
        index.ensure_schema()
        connection = sqlite3.connect(self.path)
        try:
            self.assertEqual(index._fingerprint(connection, 64, None, None), (0, ""))
            index.index_records([MIRLRecord(id="clm:a", kind=RecordKind.CLM, ns="n1", scope="s",
                                            attrs={"subject": "a", "predicate": "b", "object": "c"},
                                            updated_at="2025-01-01T00:00:00+00:00")])
            now = (1, "2025-01-01T00:00:00+00:00")
            self.assertEqual(index._fingerprint(connection, 64, None, None), now)
            self.assertEqual(index._fingerprint(connection, 64, "n1", "s"), now)
            self.assertEqual(index._fingerprint(connection, 64, "n2", None), (0, ""))
            self.assertEqual(index._fingerprint(connection, 8, None, None), (0, ""))
        finally:
            connection.close()
            store.close()

    def test_selfhost_port_argument(self):
        self.assertEqual(selfhost._port_argument(" 8080 "), 8080)
        for value, message in (("x", "port must be an integer"), ("0", "port must be between 1 and 65535"),
                               ("65536", "port must be between 1 and 65535")):
            with self.subTest(value=value):
                with self.assertRaisesRegex(argparse.ArgumentTypeError, "^" + message + "$"):
                    selfhost._port_argument(value)

    def test_mcp_steps(self):
        with VeskRuntime(self.path) as rt:
            self.assertEqual(selfhost_mcp._handle_jsonrpc_message(rt, {"jsonrpc": "2.0", "id": 7, "method": "ping"}),
                             {"id": 7, "jsonrpc": "2.0", "result": {}})
            self.assertIsNone(selfhost_mcp._handle_jsonrpc_message(
                rt, {"jsonrpc": "2.0", "method": "notifications/initialized"}))
            stored = selfhost_mcp._call_tool(rt, "vesk_remember", {"text": "Dana rides a bike."})
            self.assertFalse(stored["isError"])
            found = selfhost_mcp._call_tool(rt, "vesk_recall", {"query": "bike"})
            self.assertEqual(found["structuredContent"]["memories"][0]["text"], "Dana rides a bike.")
            refused = selfhost_mcp._call_tool(rt, "vesk_recall", {})
            self.assertTrue(refused["isError"])
        out = io.StringIO()
        selfhost_mcp._write_jsonrpc(out, {"b": 1, "a": "\u00e9"})
        self.assertEqual(out.getvalue(), '{"a":"\\u00e9","b":1}\n')
        self.assertEqual(json.loads(out.getvalue()), {"a": "\u00e9", "b": 1})
        self.assertIsInstance(selfhost_mcp.MAX_MCP_LINE_BYTES, int)

    def test_mcp_line_readers(self):
        marker = selfhost_mcp._OVERSIZED_LINE
        data = b'{"a":1}\n' + b"x" * 20 + b"\n" + b"\xc3\xa9\n" + b"tail"
        want = ['{"a":1}\n', marker, "\u00e9\n", "tail"]
        self.assertEqual(list(selfhost_mcp._read_capped_binary_lines(io.BytesIO(data), 10)), want)
        # A stream with a byte buffer is read through it; one without, by its own lines.
        wrapped = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8")
        self.assertEqual(list(selfhost_mcp._read_capped_lines(wrapped, 10)), want)
        text = io.StringIO("ab\n" + "\u00e9" * 6 + "\nlast")
        got = list(selfhost_mcp._read_capped_lines(text, 5))
        self.assertEqual(got, ["ab\n", marker, "last"])
        self.assertIs(got[1], marker)
        with self.assertRaises(UnicodeDecodeError):  # byte-mode lines decode strictly
            list(selfhost_mcp._read_capped_binary_lines(io.BytesIO(b"\xff\n"), 10))


if __name__ == "__main__":
    unittest.main()
