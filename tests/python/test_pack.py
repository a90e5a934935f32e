"""The Python surface of packing: pack building, signals, aliases, unpacking,
PACK records and scoring, on host records and packs."""

import unittest

from vesk_runtime import pack
from vesk_runtime.mirl import IRBatch, MIRLRecord, Pack, RecordKind, Status
from vesk_runtime.tokenization import count_tokens_with_label

T = "2025-01-01T00:00:00+00:00"


def claim(rid, subject, predicate, obj, prov=(), evidence=()):
    return MIRLRecord(rid, RecordKind.CLM, created_at=T, updated_at=T, prov=list(prov), evidence=list(evidence),
                      attrs={"subject": subject, "predicate": predicate, "object": obj})


class PackRecordsTest(unittest.TestCase):
    def test_counter_is_exact(self):
        self.assertEqual(count_tokens_with_label("hello world"), (2, "cl100k_base"))

    def test_goldens_and_modes(self):
        self.assertEqual(pack._pack_id("exact", "general", 512, ["a", "b"]), "pack:exact:2:3e9312be4ef8")
        records = [MIRLRecord("b", RecordKind.RAW), MIRLRecord("a", RecordKind.ENT)]
        exact = pack.pack_records(records, mode="exact")
        self.assertIsInstance(exact, Pack)
        self.assertEqual(exact.pack_id, "pack:exact:2:3e9312be4ef8")
        self.assertEqual(exact.refs, ["a", "b"])
        self.assertTrue(exact.reversible)
        self.assertEqual([r.id for r in pack.unpack_exact_pack(exact).records], ["a", "b"])
        context = pack.pack_records([])
        self.assertEqual(context.pack_id, "pack:context:0:75ce50888b08")
        self.assertEqual(context.payload, {"lens": "general", "entries": [], "refs": [], "symbols": {}})
        self.assertEqual(pack.pack_records([], mode="Exact").mode, "context")
        narrative = pack.pack_records([claim("c", "alice", "likes", "tea")], lens="g", mode="narrative", profile="p")
        self.assertEqual(narrative.payload, {"summary": "[g] alice likes tea"})
        self.assertEqual(narrative.profile, "p")
        with self.assertRaises(TypeError):
            pack.pack_records([], budget=True)
        with self.assertRaises(TypeError):
            pack.pack_records([], budget=None)

    def test_context_entries_aliases_and_score(self):
        doc = "notes-2024-06-quarterly-review-meeting"
        records = [
            claim("clm:2", "ent:a", "uses", "knowledge graph", prov=["raw:" + doc], evidence=["span:" + doc + ":2"]),
            claim("clm:1", "ent:a", "uses", "x", prov=["raw:" + doc, "odd:$0"], evidence=["span:" + doc + ":1"]),
            MIRLRecord("ent:a", RecordKind.ENT, attrs={"label": "Alpha"}),
            MIRLRecord("sym:1", RecordKind.SYM, attrs={"symbol": "kg", "expansion": "knowledge graph", "ambiguity": 0}),
        ]
        p = pack.pack_records(records, budget=4096)
        self.assertEqual(p.refs, ["clm:1", "clm:2"])
        self.assertEqual(list(p.payload), ["lens", "entries", "refs", "symbols", "idsym"])
        self.assertEqual(p.payload["symbols"], {"kg": "knowledge graph"})
        self.assertEqual(p.payload["idsym"], {"$1": doc})  # "$0" is a segment of an id, so it is skipped
        self.assertEqual(p.payload["entries"][0],
                         {"kind": "CLM", "signal": {"subject": "Alpha", "predicate": "uses", "object": "x"},
                          "prov": ["raw:$1", "odd:$0"], "evidence": ["span:$1:1"]})
        self.assertEqual(p.payload["entries"][1]["signal"]["object"], "kg")
        entries = pack._context_entries_by_id(p)
        self.assertEqual(list(entries), ["clm:1", "clm:2"])
        score = pack.score_pack(p, records)
        self.assertEqual(score["provenance_retention"], 1.0)
        self.assertEqual(score["traceability"], 1.0)
        self.assertEqual(list(score)[:5], ["mode", "record_count", "token_cost", "budget", "source_token_cost"])
        alias, unalias = pack._mine_id_aliases(records)
        self.assertEqual(unalias, {"$1": doc})
        self.assertEqual(pack._decode_id(pack._encode_id("odd:$0", alias), unalias), "odd:$0")
        self.assertEqual(pack._encode_id(5, {}), 5)
        self.assertEqual(pack._list_field_retention(records[:2], entries, "prov", unalias), 1.0)
        self.assertEqual(pack._list_field_retention(records[:2], entries, "prov"), 0.0)

    def test_signals_and_constants(self):
        raw = MIRLRecord("r", RecordKind.RAW, attrs={"text": "x"})
        self.assertIs(pack._signal_for_record(raw), raw.attrs)
        sta = MIRLRecord("s", RecordKind.STA, attrs={"target": "t", "other": 1})
        self.assertEqual(pack._signal_for_record(sta), {"target": "t", "fields": None})
        self.assertEqual(pack._compact_signal({"knowledge graph": ["knowledge graph", 1]}, {"knowledge graph": "kg"}),
                         {"kg": ["kg", 1]})
        self.assertEqual(pack._CONTEXT_CONTENT_KINDS,
                         frozenset({RecordKind.CLM, RecordKind.STA, RecordKind.EVT, RecordKind.REL}))
        self.assertEqual(pack._ID_ALIAS_PREFIX, "$")
        self.assertEqual(pack._MIN_ID_SEGMENT_TOKENS, 3)
        self.assertEqual(pack._narrative_summary([], lens="x"), "[x] No narrative context available.")
        self.assertEqual(pack._records_token_cost([]), 0)

    def test_unpack_errors_and_pack_record(self):
        p = pack.pack_records([claim("c", "a", "b", "c")])
        with self.assertRaises(ValueError) as ctx:
            pack.unpack_exact_pack(p)
        self.assertEqual(str(ctx.exception), "Only exact packs can be unpacked into IRBatch")
        record = pack.pack_record(p)
        self.assertEqual((record.id, record.kind, record.status, record.ns, record.scope),
                         (p.pack_id, RecordKind.PACK, Status.OBSERVED, "local.default", "project"))
        self.assertEqual(pack.pack_record(p, ns="n", scope="user").ns, "n")
        exact = pack.pack_records([claim("c", "a", "b", "c")], mode="exact")
        exact.payload = {}
        with self.assertRaises(KeyError):
            pack.unpack_exact_pack(exact)
        back = Pack.from_record(pack.pack_record(pack.pack_records([claim("c", "a", "b", "c")], mode="exact")))
        self.assertIsInstance(pack.unpack_exact_pack(back), IRBatch)


if __name__ == "__main__":
    unittest.main()
