"""The SQLite vector index through the host surface: record text, indexing
with host records and a host model (no embedding for unchanged records, and
none while a write transaction is open), the stale report, search results as
dicts, the in-memory database shared with the record store, and errors."""
import os
import sqlite3
import tempfile
import unittest

from vesk_runtime import MIRLRecord, RecordKind
from vesk_runtime import vector as vector_module
from vesk_runtime.models import HashEmbeddingModel
from vesk_runtime.storage import SQLiteStore
from vesk_runtime.vector import (
    INDEXABLE_KINDS,
    LEGACY_VECTOR_TEXT_VERSION,
    VECTOR_TEXT_VERSION,
    SQLiteVectorIndex,
    _source_hash,
)

T0 = "2025-01-01T00:00:00+00:00"


def rec(id, kind, attrs=None, **fields):
    fields.setdefault("updated_at", T0)
    return MIRLRecord(id=id, kind=kind, attrs=attrs or {}, created_at=T0, **fields)


class CountingModel:
    """A host model: any object with name, dimension and embed."""

    def __init__(self, path=None):
        self.name = "counting"
        self.dimension = 64
        self.calls = 0
        self.path = path
        self.inner = HashEmbeddingModel()

    def embed(self, text):
        self.calls += 1
        if self.path:
            # Another writer takes the lock at once: no write transaction is open.
            other = sqlite3.connect(self.path, timeout=0)
            other.execute("begin immediate")
            other.rollback()
            other.close()
        if text == "boom":
            raise KeyError("boom")
        return self.inner.embed(text)


class VectorIndexTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "v.db")

    def records(self):
        return [
            rec("clm:1", RecordKind.CLM, {"subject": "alice", "predicate": "likes", "object": "green tea"}),
            rec("raw:1", RecordKind.RAW, {"content": "bob drinks coffee"}),
            rec("ent:1", RecordKind.ENT, {"label": "alice"}),
        ]

    def test_module_values_and_text(self):
        self.assertEqual(VECTOR_TEXT_VERSION, "mirl-vector-text/2")
        self.assertEqual(LEGACY_VECTOR_TEXT_VERSION, "mirl-vector-text/1")
        self.assertEqual(INDEXABLE_KINDS, frozenset({RecordKind.CLM, RecordKind.STA, RecordKind.EVT, RecordKind.REL,
                                                     RecordKind.RAW}))
        r = rec("e", RecordKind.ENT, {"label": "Alice", "entity_type": "person"})
        self.assertEqual(SQLiteVectorIndex.render_record_text(r), "ENT person Alice")
        self.assertEqual(list(vector_module._iter_text_values({"b": ["x", 1], "a": "y"})), ["y", "x"])
        self.assertEqual(_source_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")

    def test_indexing_search_and_staleness(self):
        model = CountingModel(self.path)
        index = SQLiteVectorIndex(self.path, model)
        self.assertIs(index.model, model)
        self.assertEqual(index.path, self.path)
        self.assertEqual(index.stale_records(self.records()),
                         [{"record_id": "clm:1", "reason": "missing"}, {"record_id": "raw:1", "reason": "missing"}])
        index.index_records(self.records())
        self.assertEqual(model.calls, 2)
        index.index_records(iter(self.records()))
        self.assertEqual(model.calls, 2)
        self.assertEqual(index.vector_count(), 2)
        hits = index.search("green tea", limit=5)
        self.assertIsInstance(hits, dict)
        self.assertEqual(list(hits), ["clm:1"])
        self.assertEqual(model.calls, 3)
        self.assertEqual(index.search("green tea", limit=0), {})
        self.assertEqual(model.calls, 3)
        self.assertEqual(index.search("green tea", namespace="other"), {})
        moved = self.records()
        moved[1].scope = "user"
        self.assertEqual(index.stale_records(moved), [{"record_id": "raw:1", "reason": "scope_changed"}])
        before = model.calls
        index.index_records(moved)
        self.assertEqual(model.calls, before)  # a boundary move embeds nothing
        self.assertEqual(list(index.search("coffee", scope="user")), ["raw:1"])
        con = sqlite3.connect(self.path)
        self.assertEqual(con.execute("select render_version, source_hash from vector_index where record_id = 'raw:1'")
                         .fetchone(), (VECTOR_TEXT_VERSION, _source_hash("bob drinks coffee")))
        con.close()

    def test_model_errors_pass_through_and_write_nothing(self):
        index = SQLiteVectorIndex(self.path, CountingModel())
        with self.assertRaises(KeyError):
            index.index_records([rec("raw:1", RecordKind.RAW, {"content": "fine"}),
                                 rec("raw:2", RecordKind.RAW, {"content": "boom"})])
        self.assertEqual(index.vector_count(), 0)
        with self.assertRaises(TypeError):
            index.search(3)

    def test_orphans(self):
        store = SQLiteStore(self.path)
        self.addCleanup(store.close)
        index = SQLiteVectorIndex(self.path, HashEmbeddingModel())
        index.index_records(self.records())
        self.assertEqual(index.orphan_records(), [
            {"record_id": "clm:1", "model_name": "hash-bow-v1", "reason": "orphan"},
            {"record_id": "raw:1", "model_name": "hash-bow-v1", "reason": "orphan"},
        ])

    def test_memory_index_keeps_and_shares_its_database(self):
        index = SQLiteVectorIndex(":memory:", HashEmbeddingModel())
        index.index_records(self.records())
        self.assertEqual(index.vector_count(), 2)
        self.assertEqual(list(index.search("coffee")), ["raw:1"])
        store = SQLiteStore(":memory:")
        self.addCleanup(store.close)
        shared = SQLiteVectorIndex(store.path, HashEmbeddingModel(), store=store)
        shared.index_records(self.records())
        self.assertEqual(store.get_stats()["vector_entries"], 2)


if __name__ == "__main__":
    unittest.main()
