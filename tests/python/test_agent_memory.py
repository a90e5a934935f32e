"""The Python surface of agent memory: document ids, namespaced ingest, the
memory index and the memory records views."""

import dataclasses
import io
import os
import sys
import tempfile
import unittest

from vesk_runtime import agent_memory as am
from vesk_runtime.mirl import IRBatch, MIRLRecord, RecordKind

T = "2025-01-01T00:00:00+00:00"


class IngestTest(unittest.TestCase):
    def test_document_ids(self):
        self.assertEqual(am.stable_document_id("notes/a.txt", "abc"), "doc:d3f61f6bd623a358")
        self.assertEqual(am.source_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        self.assertEqual(am._document_record_id("note", "s"), "note:s")

    def test_namespace_ingest_batch(self):
        claim = MIRLRecord("clm:h:0", RecordKind.CLM, prov=["raw:h"], attrs={"subject": "raw:h", "raw:h": "x"})
        batch = IRBatch([MIRLRecord("raw:h", RecordKind.RAW), claim])
        out = am.namespace_ingest_batch(batch, "doc:S")
        self.assertIsInstance(out, IRBatch)
        self.assertEqual([r.id for r in out.records], ["raw:S:h", "clm:S:h:0"])
        self.assertEqual(out.records[1].prov, ["raw:S:h"])
        self.assertEqual(out.records[1].attrs, {"subject": "raw:S:h", "raw:h": "x"})
        self.assertEqual(batch.records[1].id, "clm:h:0")
        with self.assertRaises(IndexError):
            am.namespace_ingest_batch(batch, "nocolon")

    def test_ingest_report(self):
        doc = {"document_id": "doc:x"}
        report = am.IngestReport(document=doc, stored_ids=["a"])
        self.assertIs(report.to_dict()["document"], doc)
        self.assertEqual(list(report.to_dict()), ["document", "stored_ids"])
        self.assertEqual(report, am.IngestReport(doc, ["a"]))
        with self.assertRaises(dataclasses.FrozenInstanceError):
            report.stored_ids = []
        with self.assertRaises(TypeError):
            am.IngestReport(doc)

    def test_read_path_text(self):
        with tempfile.TemporaryDirectory() as tmp:
            cwd = os.getcwd()
            os.chdir(tmp)
            try:
                os.mkdir("notes")
                with open("notes/a.txt", "wb") as f:
                    f.write("\ufeffa\r\nb".encode())
                with open("-", "wb") as f:
                    f.write(b"dash")
                self.assertEqual(am.read_path_text("./notes//a.txt"), ("\ufeffa\r\nb", "notes/a.txt"))
                self.assertEqual(am.read_path_text("./-"), ("dash", "-"))
                with open("bad.txt", "wb") as f:
                    f.write(b"\xff")
                with self.assertRaises(UnicodeDecodeError):
                    am.read_path_text("bad.txt")
                with self.assertRaises(FileNotFoundError):
                    am.read_path_text("missing.txt")
            finally:
                os.chdir(cwd)
        saved = sys.stdin
        sys.stdin = io.StringIO("from stdin")
        try:
            self.assertEqual(am.read_path_text("-"), ("from stdin", "stdin://vesk"))
        finally:
            sys.stdin = saved


class MemoryViewsTest(unittest.TestCase):
    def test_index_and_rendering(self):
        record = MIRLRecord("clm:ab12:0", RecordKind.CLM, prov=["prov:compile:ab12"], evidence=["span:ab12:0"],
                            attrs={"subject": "ent:alice", "predicate": "likes", "object": "tea"})
        index = am.compact_memory_index([record], "tea", {"clm:ab12:0": 0.7421})
        self.assertEqual(index["results"][0]["summary"], "ent:alice likes tea")
        self.assertEqual(am.render_memory_index(index).splitlines(), [
            "Memory search: tea", "1. clm:ab12:0 [CLM] score=0.742", "   ent:alice likes tea",
            "   refs=prov:compile:ab12, span:ab12:0", "Use `vesk memory get <ids>` for full records."])
        self.assertEqual(am.compact_memory_index([record], "q")["results"][0]["score"], 0.0)
        payload = am.full_memory_records([record])
        line = am.render_memory_records(payload)
        self.assertTrue(line.startswith('{"attrs": {"object": "tea"'))
        self.assertEqual(am.render_memory_records({}), "No records found.")

    def test_neighbor_timeline(self):
        a = MIRLRecord("a", RecordKind.CLM, created_at=T, updated_at=T, attrs={"object": "b"})
        b = MIRLRecord("b", RecordKind.ENT, created_at="2024-01-01T00:00:00+00:00", updated_at=T)
        out = am.neighbor_timeline(IRBatch([a, b]), ["a", "b", "zz"])
        self.assertEqual(out["ids"], ["a", "b", "zz"])
        self.assertEqual([e["id"] for e in out["timeline"]], ["b", "a"])
        self.assertEqual(out["neighbors"], {"a": ["b"], "b": []})


if __name__ == "__main__":
    unittest.main()
