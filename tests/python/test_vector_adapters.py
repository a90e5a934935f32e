"""The vector adapters through the host surface: search_vector_adapter's
scope rule for host objects, the SQLite adapter, and the pgvector adapter
against a real PostgreSQL server with pgvector on 127.0.0.1."""
import os
import tempfile
import unittest

from pgvector_server import PgVectorServer
from vesk_runtime import MIRLRecord, RecordKind
from vesk_runtime.models import HashEmbeddingModel
from vesk_runtime.storage import SQLiteStore
from vesk_runtime.vector import SQLiteVectorIndex
from vesk_runtime.vector_adapters import (
    PgVectorAdapter,
    PostgresError,
    PostgresOperationalError,
    SQLiteVectorAdapter,
    _hash_text,
    _validate_table_name,
    _vector_literal,
    search_vector_adapter,
)

T0 = "2025-01-01T00:00:00+00:00"


def rec(id, kind, attrs=None, **fields):
    return MIRLRecord(id=id, kind=kind, attrs=attrs or {}, created_at=T0, updated_at=T0, **fields)


def records():
    return [
        rec("clm:1", RecordKind.CLM, {"subject": "alice", "predicate": "likes", "object": "green tea"}),
        rec("raw:1", RecordKind.RAW, {"content": "bob drinks coffee"}),
        rec("ent:1", RecordKind.ENT, {"label": "alice"}),
    ]


class Recorder:
    def __init__(self):
        self.calls = []


class TakesScope(Recorder):
    def search(self, query, limit=10, namespace=None, scope=None):
        self.calls.append((query, limit, namespace, scope))
        return {"a": 1.0, "b": 0.5}


class TakesKeywords(Recorder):
    def search(self, query, **options):
        self.calls.append((query, options))
        return {}


class NoScope(Recorder):
    def search(self, query, limit=10, namespace=None):
        self.calls.append((query, limit, namespace))
        return {}


class InterfaceTest(unittest.TestCase):
    def test_scope_only_where_taken(self):
        a, k, n = TakesScope(), TakesKeywords(), NoScope()
        self.assertEqual(search_vector_adapter(a, "q", limit=1, namespace="ns", scope=None), {"a": 1.0, "b": 0.5})
        self.assertEqual(a.calls, [("q", 1, "ns", None)])
        search_vector_adapter(k, "q", limit=2, namespace=None, scope="user")
        self.assertEqual(k.calls, [("q", {"limit": 2, "namespace": None, "scope": "user"})])
        search_vector_adapter(n, "q", limit=3, namespace=None, scope="user")
        self.assertEqual(n.calls, [("q", 3, None)])
        with self.assertRaises(AttributeError):
            search_vector_adapter(object(), "q", limit=1, namespace=None, scope=None)
        with self.assertRaises(TypeError):
            search_vector_adapter(a, "q", 1, None, None)

    def test_helpers(self):
        self.assertEqual(_vector_literal([0.5, -0.25]), "[0.50000000,-0.25000000]")
        self.assertEqual(_hash_text("abc")[:8], "ba7816bf")
        with self.assertRaisesRegex(ValueError, r"^Unsafe SQL identifier: 'a\.b'$"):
            _validate_table_name("a.b")


class SQLiteAdapterTest(unittest.TestCase):
    def test_forwards_to_the_index(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "a.db")
            adapter = SQLiteVectorAdapter(path, HashEmbeddingModel())
            self.assertTrue(os.path.exists(path))
            self.assertEqual(adapter.name, "sqlite-vector")
            self.assertIsInstance(adapter.index, SQLiteVectorIndex)
            self.assertFalse(hasattr(adapter, "sync_boundaries"))
            self.assertFalse(hasattr(adapter, "check_ready"))
            adapter.index_records(records())
            self.assertEqual(list(search_vector_adapter(adapter, "coffee", limit=5, namespace=None, scope="project")),
                             ["raw:1"])
            self.assertEqual(adapter.stale_records(records()), [])
            self.assertEqual(adapter.index.vector_count(), 2)

    def test_memory_store(self):
        store = SQLiteStore(":memory:")
        self.addCleanup(store.close)
        adapter = SQLiteVectorAdapter(store.path, HashEmbeddingModel(), store=store)
        adapter.index_records(records())
        self.assertEqual(store.get_stats()["vector_entries"], 2)


class PgVectorAdapterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PgVectorServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_construction_is_offline(self):
        adapter = PgVectorAdapter("host=127.0.0.1 port=1 connect_timeout=2", HashEmbeddingModel())
        self.assertEqual((adapter.table_name, adapter.name, adapter.ef_search, adapter.ann_index_status),
                         ("vesk_vector_index", "pgvector", 40, None))
        with self.assertRaises(PostgresOperationalError):
            adapter.vector_count()
        with self.assertRaisesRegex(ValueError, "^Unsafe SQL identifier: '1x'$"):
            PgVectorAdapter("x", HashEmbeddingModel(), table_name="1x")

    def test_round_trip(self):
        model = HashEmbeddingModel()
        adapter = PgVectorAdapter(self.server.dsn, model, table_name="py_vectors")
        adapter.check_ready()
        self.assertEqual(adapter.ann_index_status, "ok")
        self.assertEqual(adapter.vector_count(), 0)
        adapter.index_records(records())
        self.assertEqual(adapter.vector_count(), 2)
        self.assertEqual(adapter.stale_records(records()), [])
        hits = search_vector_adapter(adapter, "green tea", limit=5, namespace="local.default", scope="project")
        self.assertEqual(list(hits), ["clm:1"])
        self.assertIsInstance(hits["clm:1"], float)
        moved = records()
        moved[0].ns = "team"
        self.assertEqual(adapter.stale_records(moved), [{"record_id": "clm:1", "reason": "namespace_changed"}])
        self.assertEqual(adapter.sync_boundaries(moved), {
            "updated": ["clm:1"], "already_ok": 1, "skipped_missing": [], "skipped_render_version": [],
            "skipped_content_changed": []})
        self.assertEqual(adapter.orphan_records({"clm:1"}),
                         [{"record_id": "raw:1", "model_name": "hash-bow-v1", "reason": "orphan"}])
        self.assertEqual(len(adapter.orphan_records()), 2)
        with self.assertRaises(PostgresError):
            adapter.search("x", limit=-1)
        adapter.table_name = "bad name"
        with self.assertRaises(ValueError):
            adapter.vector_count()


if __name__ == "__main__":
    unittest.main()
