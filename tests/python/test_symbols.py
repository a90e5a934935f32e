"""The Python surface of the symbol vocabulary: symbol maps, abbreviation,
proposal and the symbol nursery."""

import dataclasses
import logging
import unittest

from vesk_runtime import symbols
from vesk_runtime.mirl import IRBatch, MIRLRecord, RecordKind, Status


def sym(rid, ns, symbol, expansion, **extra):
    return MIRLRecord(rid, RecordKind.SYM, ns=ns, attrs={"symbol": symbol, "expansion": expansion, **extra})


def claim(rid, predicate, obj, ns="local.default"):
    return MIRLRecord(rid, RecordKind.CLM, ns=ns, attrs={"subject": "ent:x", "predicate": predicate, "object": obj})


class SymbolMapsTest(unittest.TestCase):
    def test_worked_example(self):
        records = [
            sym("s1", "local", "mem", "memory", ambiguity=0.0),
            sym("s2", "local.default", "ctx", "context"),
            sym("s3", "local.chat", "db", "database", ambiguity=0.1),
            sym("s4", "local.default", "mm", "memory", ambiguity=0.34),
            MIRLRecord("c5", RecordKind.CLM, ns="local.default",
                       attrs={"symbol": "tr", "expansion": "translator", "ambiguity": 0.0}),
        ]
        e2s, s2e = symbols.build_symbol_maps(records, namespace="local.default")
        self.assertEqual(list(e2s.items()), [("memory", "mm")])
        self.assertEqual(list(s2e.items()), [("mem", "memory"), ("mm", "memory")])
        self.assertEqual(symbols.build_symbol_maps([]), ({}, {}))
        self.assertEqual(symbols.build_symbol_maps(records, "local"), ({"memory": "mem"}, {"mem": "memory"}))

    def test_namespace_chain(self):
        self.assertEqual(symbols.namespace_chain("local.default"), ["local", "local.default"])
        self.assertEqual(symbols.namespace_chain("a..b"), ["a", "a.", "a..b"])
        self.assertEqual(symbols.namespace_chain(None), [])
        self.assertEqual(symbols.namespace_chain(""), [])

    def test_malformed_ambiguity_is_skipped_and_logged_once(self):
        records = [
            sym("sym:py:bad", "ns.py", "b", "bad", ambiguity=[0.1]),
            sym("sym:py:good", "ns.py", "g", "good", ambiguity="0.2"),
        ]
        with self.assertLogs("vesk_runtime.symbols", logging.WARNING) as logs:
            for _ in range(3):
                self.assertEqual(symbols.build_symbol_maps(records, namespace="ns.py")[1], {"g": "good"})
        self.assertEqual(len(logs.records), 1)
        self.assertIn("sym:py:bad", logs.output[0])


class AbbreviationTest(unittest.TestCase):
    def test_abbreviate_and_families(self):
        self.assertEqual(symbols.abbreviate("Memory"), "mem")
        self.assertEqual(symbols.abbreviate("translator", "predicate"), "tr")
        self.assertEqual(symbols.abbreviate("memory_context", family="generic"), "mect")
        self.assertEqual(symbols.abbreviate("has_location", "predicate"), "halo")
        self.assertEqual(symbols._infer_family("created_at"), "time")
        self.assertEqual(symbols._consonant_compact("retrieval", 3), "rtr")
        self.assertEqual(symbols._generic_word_compact("memory"), "mem")
        self.assertEqual(symbols.CORE_SYMBOLS[("generic", "translator")], "xlat")
        self.assertEqual(len(symbols.CORE_SYMBOLS), 24)

    def test_symbol_candidate_is_a_plain_record(self):
        fields = [f.name for f in dataclasses.fields(symbols.SymbolCandidate)]
        self.assertEqual(fields, ["expansion", "symbol", "family", "namespace", "frequency", "ambiguity"])
        a = symbols.SymbolCandidate("memory", "mem", "generic", "local", 2, 0.0)
        self.assertEqual(a, symbols.SymbolCandidate("memory", "mem", "generic", "local", 2, 0.0))
        with self.assertRaises(TypeError):
            symbols.SymbolCandidate("memory")


class ProposalTest(unittest.TestCase):
    def test_worked_example_and_nursery(self):
        batch = IRBatch([claim("c1", "goal", "database"), claim("c2", "goal", "database"), claim("c3", "Goal", "memory")])
        proposed = symbols.propose_symbols(batch)
        self.assertEqual([r.id for r in proposed], ["sym:auto:1", "sym:auto:2"])
        first = proposed[0]
        self.assertIsInstance(first, MIRLRecord)
        self.assertEqual(first.kind, RecordKind.SYM)
        self.assertEqual(first.status, Status.INFERRED)
        self.assertEqual(first.conf, 0.5)
        self.assertEqual(first.attrs, {"symbol": "gl", "expansion": "goal", "family": "predicate", "frequency": 2,
                                       "ambiguity": 0.5, "machine_only": True, "reversible": True})
        self.assertEqual(len(symbols.propose_symbols(batch, min_frequency=1)), 4)
        text = symbols.export_symbol_markdown(proposed, "local.default")
        self.assertEqual(text.splitlines(), [
            "# VESK Symbol Nursery", "", "## generic", "",
            "- `db` -> `database` (ns=`local.default`, ambiguity=`0.0`, freq=`2`)", "", "## predicate", "",
            "- `gl` -> `goal` (ns=`local.default`, ambiguity=`0.5`, freq=`2`)"])
        self.assertTrue(text.endswith(")\n"))
        self.assertEqual(symbols.export_symbol_markdown([]), "# VESK Symbol Nursery\n\nNo symbols registered.")

    def test_bad_state_fields_fail(self):
        bad = MIRLRecord("s", RecordKind.STA, attrs={"fields": None})
        with self.assertRaises(TypeError):
            symbols.propose_symbols(IRBatch([bad]))
        self.assertEqual(symbols._extract_value_material("due_date"), [("generic", "due_date"), ("generic", "date")])


if __name__ == "__main__":
    unittest.main()
