"""The record model through the extension: enums, records, batches, packs,
reports, the package surface, and the text forms' exact bytes and errors."""
import json
import re
import unittest

import vesk_runtime
from vesk_runtime import (Artifact, IRBatch, MIRLRecord, Pack, PersistReport, ReconcileReport, RecordKind,
                          SearchResult, Status, TraceGraph, VerifyReport)
from vesk_runtime import mirl
from vesk_runtime.mirl import SearchCandidate, VerifyIssue

T = "2025-03-04T05:06:07+00:00"
DEFAULT_PAYLOAD = ('{"attrs":{},"conf":1.0,"created_at":"2025-03-04T05:06:07+00:00","evidence":[],"ext":{},'
                   '"ns":"local.default","prov":[],"scope":"project","status":"asserted","t0":null,"t1":null,'
                   '"updated_at":"2025-03-04T05:06:07+00:00","ver":"mirl/0.1"}')
CLOCK = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")


def rec(id_, kind=RecordKind.CLM, **fields):
    fields.setdefault("created_at", T)
    fields.setdefault("updated_at", T)
    return MIRLRecord(id_, kind, **fields)


class PackageSurfaceTest(unittest.TestCase):
    def test_published_names_are_the_modules_own(self):
        for name in ("Artifact", "IRBatch", "MIRLRecord", "Pack", "PersistReport", "ReconcileReport", "RecordKind",
                     "SearchResult", "Status", "TraceGraph", "VerifyReport"):
            self.assertIs(getattr(vesk_runtime, name), getattr(mirl, name))
        # The list of published names keeps its own order (not the import order, not sorted).
        order = ["Artifact", "IRBatch", "MIRLRecord", "Pack", "PersistReport", "ReconcileReport", "RecordKind",
                 "ReasonedRetrieval", "ReasoningSession", "SearchResult", "VeskRuntime", "VeskSDK", "Status",
                 "TraceGraph", "VerifyReport"]
        self.assertEqual(vesk_runtime.__all__, [n for n in order if hasattr(vesk_runtime, n)])
        self.assertTrue(set(vesk_runtime.__all__) >= {"MIRLRecord", "RecordKind", "Status", "VerifyReport"})

    def test_module_only_names(self):
        for name in ("VerifyIssue", "SearchCandidate", "SYMBOL_FOR_KIND", "SCHEMA_VERSION", "VALID_SCOPES",
                     "PACK_MODES", "utc_now", "token_count", "cosine_similarity", "iter_textual_fields"):
            self.assertTrue(hasattr(mirl, name), name)
            self.assertFalse(hasattr(vesk_runtime, name), name)
        self.assertIs(__import__("vesk_runtime.mirl", fromlist=["x"]), mirl)


class VocabularyTest(unittest.TestCase):
    def test_enums_are_strings(self):
        self.assertTrue(isinstance(RecordKind.CLM, str))
        self.assertEqual(RecordKind.CLM, "CLM")
        self.assertEqual(hash(RecordKind.CLM), hash("CLM"))
        self.assertEqual(Status.DELETED_SOFT, "deleted_soft")
        d = {RecordKind.CLM: 1, "asserted": 2}
        self.assertEqual(d["CLM"], 1)
        self.assertEqual(d[Status.ASSERTED], 2)
        self.assertIn("SPAN", {RecordKind.SPAN})
        self.assertEqual(RecordKind.CLM.value, "CLM")
        self.assertEqual(RecordKind.__module__, "vesk_runtime.mirl")

    def test_iteration_and_lookup(self):
        self.assertEqual([k.value for k in RecordKind],
                         ["RAW", "SPAN", "ENT", "CLM", "EVT", "REL", "STA", "SYM", "PACK", "FLOW", "PROV", "META"])
        self.assertEqual([s.value for s in Status],
                         ["asserted", "observed", "inferred", "hypothetical", "contradicted", "superseded",
                          "deprecated", "deleted_soft"])
        self.assertIs(RecordKind("CLM"), RecordKind.CLM)
        self.assertIs(RecordKind(RecordKind.PACK), RecordKind.PACK)
        for bad in ("clm", "Clm", " CLM", None, 5):
            with self.assertRaises(ValueError):
                RecordKind(bad)
        for bad in ("ASSERTED", "Asserted"):
            with self.assertRaises(ValueError):
                Status(bad)
        with self.assertRaisesRegex(ValueError, r"^'clm' is not a valid RecordKind$"):
            RecordKind("clm")

    def test_symbols_and_constants(self):
        keys = list(mirl.SYMBOL_FOR_KIND)
        self.assertIs(keys[0], RecordKind.ENT)
        self.assertIs(keys[-1], RecordKind.META)
        self.assertEqual(set(keys), set(RecordKind))
        self.assertEqual("".join(mirl.SYMBOL_FOR_KIND.values()), "@#!>~^%=\u00a7\u25c7\u2192\u03bc")
        self.assertEqual(mirl.SYMBOL_FOR_KIND["META"].encode("utf-8"), b"\xce\xbc")
        self.assertEqual(mirl.SCHEMA_VERSION, "mirl/0.1")
        self.assertEqual(mirl.VALID_SCOPES, {"ephemeral", "global", "org", "project", "thread", "user"})
        self.assertEqual(mirl.PACK_MODES, {"context", "exact", "narrative"})
        self.assertRegex(mirl.utc_now(), CLOCK)


class RecordTest(unittest.TestCase):
    def test_defaults_are_fresh(self):
        r = MIRLRecord("clm:x", RecordKind.CLM)
        self.assertEqual((r.ns, r.scope, r.ver, r.conf, r.status, r.t0, r.t1),
                         ("local.default", "project", "mirl/0.1", 1.0, Status.ASSERTED, None, None))
        self.assertRegex(r.created_at, CLOCK)
        self.assertRegex(r.updated_at, CLOCK)
        other = MIRLRecord("clm:y", RecordKind.CLM)
        r.prov.append("p")
        r.attrs["k"] = 1
        self.assertEqual((other.prov, other.attrs), ([], {}))

    def test_constructor_takes_fields_in_order_and_checks_nothing(self):
        r = MIRLRecord("x", "CLM", "ns", "user", "v", "c", "u", 7, "bogus", "a", "b", ["p"], ["e"], {"x": 1}, {"y": 2})
        self.assertEqual((r.kind, r.conf, r.status, r.t1, r.attrs), ("CLM", 7, "bogus", "b", {"y": 2}))
        with self.assertRaises(TypeError):
            MIRLRecord("only-id")

    def test_equality_field_by_field_and_no_hash(self):
        self.assertEqual(rec("a", attrs={"k": [1]}), rec("a", attrs={"k": [1.0]}))
        self.assertNotEqual(rec("a"), rec("a", conf=0.5))
        with self.assertRaises(TypeError):
            hash(rec("a"))

    def test_dictionary_form_shares_maps_and_copies_lists(self):
        r = rec("clm:1", conf=0.1234567, prov=["prov:1"])
        d = r.to_dict()
        self.assertEqual(list(d), ["id", "kind", "ns", "scope", "ver", "created_at", "updated_at", "conf", "status",
                                   "t0", "t1", "prov", "evidence", "ext", "attrs"])
        self.assertIs(d["attrs"], r.attrs)
        self.assertIs(d["ext"], r.ext)
        d["attrs"]["added"] = True
        self.assertEqual(r.attrs, {"added": True})
        d["prov"].append("prov:2")
        self.assertEqual(r.prov, ["prov:1"])
        self.assertEqual(d["conf"], 0.123457)
        self.assertEqual((d["kind"], d["status"]), ("CLM", "asserted"))
        self.assertIs(type(d["kind"]), str)
        one = rec("x", conf=1).to_dict()["conf"]
        self.assertIs(type(one), float)
        self.assertEqual(rec("x", conf=0.0078125).to_dict()["conf"], 0.007812)
        p = r.payload_dict()
        self.assertEqual(list(p), ["ns", "scope", "ver", "created_at", "updated_at", "conf", "status", "t0", "t1",
                                   "prov", "evidence", "ext", "attrs"])
        self.assertIs(p["attrs"], r.attrs)

    def test_from_dict_values(self):
        r = MIRLRecord.from_dict({"id": "c", "kind": "CLM"})
        self.assertIs(r.kind, RecordKind.CLM)
        self.assertIs(r.status, Status.ASSERTED)
        self.assertEqual((r.ns, r.scope, r.ver, r.conf, r.prov, r.ext), ("local.default", "project", "mirl/0.1",
                                                                          1.0, [], {}))
        self.assertRegex(r.created_at, CLOCK)
        self.assertIsNone(MIRLRecord.from_dict({"id": "c", "kind": "CLM", "ns": None}).ns)
        self.assertEqual(MIRLRecord.from_dict({"id": "c", "kind": "CLM", "conf": "0.5"}).conf, 0.5)
        self.assertEqual(MIRLRecord.from_dict({"id": "c", "kind": "CLM", "conf": True}).conf, 1.0)
        self.assertEqual(MIRLRecord.from_dict({"id": "c", "kind": "CLM", "prov": "abc"}).prov, ["a", "b", "c"])
        self.assertEqual(MIRLRecord.from_dict({"id": "c", "kind": "CLM", "prov": {"p": 1, "q": 2}}).prov, ["p", "q"])
        self.assertEqual(MIRLRecord.from_dict({"id": "c", "kind": "CLM", "ext": [["a", 1], ["b", 2]]}).ext,
                         {"a": 1, "b": 2})
        self.assertNotIn("extra", MIRLRecord.from_dict({"id": "c", "kind": "CLM", "extra": 1}).to_dict())
        self.assertIs(MIRLRecord.from_dict({"id": "c", "kind": RecordKind.ENT}).kind, RecordKind.ENT)

    def test_from_dict_copies_the_top_level_and_shares_what_is_nested(self):
        data = {"id": "c", "kind": "CLM", "prov": ["p"], "ext": {"k": [1]}, "attrs": {"m": {"n": 1}}}
        r = MIRLRecord.from_dict(data)
        self.assertIsNot(r.prov, data["prov"])
        self.assertIsNot(r.ext, data["ext"])
        self.assertIsNot(r.attrs, data["attrs"])
        self.assertIs(r.ext["k"], data["ext"]["k"])
        self.assertIs(r.attrs["m"], data["attrs"]["m"])

    def test_from_dict_failures(self):
        cases = [
            ({"kind": "bad", "conf": None}, KeyError, "'id'"),
            ({"id": "x"}, KeyError, "'kind'"),
            ({"id": "x", "kind": "clm"}, ValueError, "'clm' is not a valid RecordKind"),
            ({"id": "x", "kind": "CLM", "conf": None}, TypeError,
             "float() argument must be a string or a real number, not 'NoneType'"),
            ({"id": "x", "kind": "CLM", "conf": "abc"}, ValueError, "could not convert string to float: 'abc'"),
            ({"id": "x", "kind": "CLM", "status": None}, ValueError, "None is not a valid Status"),
            ({"id": "x", "kind": "CLM", "prov": None}, TypeError, "'NoneType' object is not iterable"),
            ({"id": "x", "kind": "CLM", "evidence": 3}, TypeError, "'int' object is not iterable"),
            ({"id": "x", "kind": "CLM", "ext": None}, TypeError, "'NoneType' object is not iterable"),
            ({"id": "x", "kind": "CLM", "attrs": "ab"}, ValueError,
             "dictionary update sequence element #0 has length 1; 2 is required"),
            ([], TypeError, "list indices must be integers or slices, not str"),
            (None, TypeError, "'NoneType' object is not subscriptable"),
        ]
        for data, exc, message in cases:
            with self.subTest(data=data):
                with self.assertRaises(exc) as ctx:
                    MIRLRecord.from_dict(data)
                self.assertEqual(str(ctx.exception), message)

    def test_round_trip_rounds_only_the_confidence(self):
        r = rec("clm:1", conf=0.1234567, status=Status.INFERRED, t0="2024", prov=["p"], evidence=["e"],
                ext={"k": [1, 2.5]}, attrs={"subject": "s", "object": {"n": None}})
        back = MIRLRecord.from_dict(r.to_dict())
        self.assertEqual(back.conf, 0.123457)
        back.conf = r.conf
        self.assertEqual(back, r)


class TextLineTest(unittest.TestCase):
    def test_default_line(self):
        self.assertEqual(rec("clm:x").to_text_line(), "CLM|clm:x|" + DEFAULT_PAYLOAD)
        self.assertEqual(MIRLRecord(id="e", kind=RecordKind.ENT, created_at=T, updated_at=T).to_text_line(),
                         "ENT|e|" + DEFAULT_PAYLOAD)

    def test_numbers_and_escapes(self):
        for conf, text in [(0.9, '"conf":0.9,'), (1, '"conf":1.0,'), (0.00001, '"conf":1e-05,')]:
            self.assertIn(text, rec("x", conf=conf).to_text_line())
        line = rec("clm:\u00e9", attrs={"z": "\u00e9\U0001F600", "a": 1}).to_text_line()
        self.assertTrue(line.startswith("CLM|clm:\u00e9|{\"attrs\":{\"a\":1,\"z\":\"\\u00e9\\ud83d\\ude00\"}"))
        self.assertTrue(line[10:].isascii())

    def test_payload_matches_the_hosts_canonical_json(self):
        r = rec("clm:1", conf=0.85, ext={"b": [1, 2.0, None, True], "a": {"y": "\u2028", "x": "\x7f"}},
                attrs={"subject": "caf\u00e9", "n": 1e16, "m": -0.0})
        payload = r.to_text_line().split("|", 2)[2]
        self.assertEqual(payload, json.dumps(r.payload_dict(), sort_keys=True, separators=(",", ":")))

    def test_round_trip_byte_for_byte(self):
        r = rec("span:1", RecordKind.SPAN, ns="user.a", scope="thread", conf=0.85, status=Status.OBSERVED,
                t0="2024-05-01", prov=["prov:1"], ext={"g": [{"start": 0, "end": 3}]},
                attrs={"raw_id": "raw:1", "start": 0, "end": 12, "text": "\u00e9 \U0001F600 \"q\" \\"})
        line = r.to_text_line()
        back = MIRLRecord.from_text_line(line)
        self.assertEqual(back, r)
        self.assertEqual(back.to_text_line(), line)
        self.assertIs(back.kind, RecordKind.SPAN)
        self.assertIs(back.status, Status.OBSERVED)

    def test_reader_rules(self):
        r = MIRLRecord.from_text_line('ENT|ent:1|{"id":"other","kind":"CLM"}')
        self.assertEqual((r.id, r.kind), ("ent:1", RecordKind.ENT))
        d = MIRLRecord.from_text_line("CLM|x|{}")
        self.assertEqual((d.ns, d.status, d.attrs), ("local.default", Status.ASSERTED, {}))
        self.assertRegex(d.created_at, CLOCK)
        self.assertEqual(MIRLRecord.from_text_line("CLM||{}").id, "")

    def test_reader_failures_and_their_causes(self):
        cases = [
            ("CLM|x", None, "MIRL line: expected KIND|id|json payload", ValueError),
            ("CLM|x", 7, "MIRL line 7: expected KIND|id|json payload", ValueError),
            ("CLM|x", 0, "MIRL line 0: expected KIND|id|json payload", ValueError),
            ("CLM|x|{bad", 3, "MIRL line 3: invalid JSON payload: Expecting property name enclosed in double quotes",
             json.JSONDecodeError),
            ('CLM|x|{"status":"nope"}', None, "MIRL line: invalid MIRL record 'x': 'nope' is not a valid Status",
             ValueError),
            ("clm|it's|{}", 2, "MIRL line 2: invalid MIRL record \"it's\": 'clm' is not a valid RecordKind",
             ValueError),
            ('CLM|x|{"conf":[]}', None,
             "MIRL line: invalid MIRL record 'x': float() argument must be a string or a real number, not 'list'",
             TypeError),
        ]
        for line, number, message, cause in cases:
            with self.subTest(line=line):
                with self.assertRaises(ValueError) as ctx:
                    MIRLRecord.from_text_line(line, number)
                self.assertIs(type(ctx.exception), ValueError)
                self.assertEqual(str(ctx.exception), message)
                self.assertIs(type(ctx.exception.__cause__), cause)
        with self.assertRaises(json.JSONDecodeError):
            try:
                MIRLRecord.from_text_line("CLM|x|{bad")
            except ValueError as e:
                self.assertEqual(e.__cause__.pos, 1)
                raise e.__cause__
        for payload in ("[]", '"s"', "3"):
            with self.assertRaises(TypeError):
                MIRLRecord.from_text_line("CLM|x|" + payload)

    def test_ids_that_cannot_be_read_back_are_refused(self):
        with self.assertRaisesRegex(ValueError, r"^MIRL record id cannot be written in a text line"):
            rec("a|b").to_text_line()
        with self.assertRaises(ValueError):
            IRBatch([rec("a|b")]).to_text()
        for bad in ("a\nb", "a\r", "a\u2028b", "a\x85"):
            # One line reads back; batch text would split it.
            self.assertEqual(MIRLRecord.from_text_line(rec(bad).to_text_line()).id, bad)
            with self.assertRaisesRegex(ValueError, r"^MIRL record id cannot be written in batch text"):
                IRBatch([rec("ok"), rec(bad)]).to_text()

    def test_values_the_line_cannot_hold(self):
        with self.assertRaisesRegex(TypeError, "id must be a string"):
            rec(5).to_text_line()
        with self.assertRaises(ValueError):
            rec("x", kind="NOPE").to_text_line()
        with self.assertRaises(ValueError):
            rec("x", status="nope").to_text_line()
        # A status given as its plain value text is written like the member.
        self.assertEqual(rec("x", status="asserted").to_text_line(), "CLM|x|" + DEFAULT_PAYLOAD)


class BatchTest(unittest.TestCase):
    def test_constructor_keeps_the_list(self):
        records = [rec("b"), rec("a")]
        b = IRBatch(records)
        self.assertIs(b.records, records)
        self.assertEqual(IRBatch(records=list(records)), b)
        with self.assertRaises(TypeError):
            hash(b)

    def test_empty(self):
        b = IRBatch([])
        self.assertEqual((b.to_text(), b.to_json(), b.by_id(), b.kind("CLM")), ("", [], {}, []))
        self.assertEqual(IRBatch.from_text(" \n\t\n\u2029").records, [])
        self.assertEqual(IRBatch.from_json([]).records, [])

    def test_serial_forms_in_id_order(self):
        a, b_, c = rec("a", attrs={"k": 1}), rec("b"), rec("c")
        batch = IRBatch([b_, a, c])
        self.assertEqual(batch.to_text(),
                         "\n".join("CLM|%s|%s" % (i, p) for i, p in
                                   [("a", DEFAULT_PAYLOAD.replace('"attrs":{}', '"attrs":{"k":1}')),
                                    ("b", DEFAULT_PAYLOAD), ("c", DEFAULT_PAYLOAD)]))
        self.assertEqual([r.id for r in batch.records], ["b", "a", "c"])
        js = batch.to_json()
        self.assertEqual([d["id"] for d in js], ["a", "b", "c"])
        self.assertIs(js[0]["attrs"], a.attrs)
        self.assertEqual([d["id"] for d in IRBatch([rec("ent:9"), rec("a"), rec("Z"), rec("ent:10")]).to_json()],
                         ["Z", "a", "ent:10", "ent:9"])

    def test_lookups_hand_out_the_batch_records(self):
        first, other, second = rec("d", conf=0.1), rec("a"), rec("d", conf=0.2)
        batch = IRBatch([first, other, second])
        by_id = batch.by_id()
        self.assertEqual(list(by_id), ["d", "a"])
        self.assertIs(by_id["d"], second)
        text = batch.to_text()
        self.assertLess(text.index('"conf":0.1'), text.index('"conf":0.2'))
        ent = rec("e", RecordKind.ENT)
        mixed = IRBatch([other, ent, first])
        self.assertEqual(mixed.kind("CLM"), [other, first])
        self.assertIs(mixed.kind(RecordKind.CLM)[0], other)
        self.assertEqual(mixed.kind("clm"), [])
        mixed.kind("ENT")[0].attrs["changed"] = 1
        self.assertEqual(ent.attrs, {"changed": 1})

    def test_text_round_trip_with_any_line_ends(self):
        records = [rec("c", RecordKind.ENT, attrs={"label": "\u00e9"}), rec("a", conf=0.25), rec("b", RecordKind.RAW)]
        text = IRBatch(records).to_text()
        self.assertEqual(text.count("\n"), 2)
        self.assertFalse(text.endswith("\n"))
        expected = sorted(records, key=lambda r: r.id)
        for variant in (text, text + "\n", text + "\r\n", text.replace("\n", "\r\n"), "  " + text + "\t\r\n\n"):
            back = IRBatch.from_text(variant)
            self.assertEqual(back.records, expected)
            self.assertEqual(back.to_text(), text)

    def test_text_reader_numbers_non_blank_lines(self):
        good = rec("a").to_text_line()
        for text, message in [("\n \nCLM|x", "MIRL line 1: expected KIND|id|json payload"),
                              (good + "\n\n" + good + "\n" + "CLM|q|{bad",
                               "MIRL line 3: invalid JSON payload: Expecting property name enclosed in double quotes"),
                              ("CLM|a\nb|{}", "MIRL line 1: expected KIND|id|json payload")]:
            with self.assertRaises(ValueError) as ctx:
                IRBatch.from_text(text)
            self.assertEqual(str(ctx.exception), message)
            self.assertIsNotNone(ctx.exception.__cause__)

    def test_json_reader(self):
        records = [rec("b"), rec("a", attrs={"x": [1]})]
        back = IRBatch.from_json(IRBatch(records).to_json())
        self.assertEqual(back.records, [records[1], records[0]])
        # Read in its own order, not sorted.
        self.assertEqual([r.id for r in IRBatch.from_json([{"id": "z", "kind": "CLM"},
                                                           {"id": "a", "kind": "CLM"}]).records], ["z", "a"])
        with self.assertRaises(KeyError):
            IRBatch.from_json([{"id": "a", "kind": "CLM"}, {"kind": "CLM"}])
        with self.assertRaisesRegex(TypeError, "not subscriptable"):
            IRBatch.from_json([1])
        with self.assertRaises(TypeError):
            IRBatch.from_json(None)
        payload = json.loads(json.dumps(IRBatch(records).to_json()))
        self.assertEqual(IRBatch.from_json(payload).to_text(), IRBatch(records).to_text())

    def test_large_batch_round_trips(self):
        records = [rec("clm:%05d" % i, conf=(i % 1000) / 1000, prov=["prov:%d" % (i % 7)],
                       attrs={"subject": "s%d" % i, "object": "caf\u00e9 %d" % i, "n": i, "f": i / 3})
                   for i in range(2000)]
        text = IRBatch(records).to_text()
        back = IRBatch.from_text(text)
        self.assertEqual(back.to_text(), text)
        self.assertEqual(len(back.records), 2000)


class PackTest(unittest.TestCase):
    def make(self):
        return Pack("pack:1", "exact", "general", ["a", "b"], {"records": []}, 100, True, 42)

    def test_dict_and_record_share_the_packs_lists(self):
        p = self.make()
        self.assertEqual(p.profile, "default")
        self.assertRegex(p.created_at, CLOCK)
        d = p.to_dict()
        self.assertEqual(list(d), ["pack_id", "mode", "lens", "refs", "payload", "budget", "reversible", "token_cost",
                                   "profile", "created_at"])
        self.assertIs(d["refs"], p.refs)
        self.assertIs(d["payload"], p.payload)
        r = p.to_record()
        self.assertEqual((r.id, r.kind, r.ns, r.scope, r.status, r.conf, r.ver, r.prov, r.ext),
                         ("pack:1", RecordKind.PACK, "local.default", "project", Status.OBSERVED, 1.0, "mirl/0.1",
                          [], {}))
        self.assertEqual(list(r.attrs), ["mode", "lens", "refs", "payload", "budget", "reversible", "token_cost",
                                         "profile"])
        p.refs.append("c")
        self.assertEqual(r.attrs["refs"], ["a", "b", "c"])
        back = Pack.from_record(r)
        self.assertEqual(back.created_at, r.created_at)
        self.assertIsNot(back.refs, p.refs)
        back.created_at = p.created_at
        self.assertEqual(back, p)
        self.assertEqual(p.to_record(ns="team.a", scope="user").scope, "user")

    def test_from_record_conversions(self):
        empty = Pack.from_record(rec("pack:x", RecordKind.PACK))
        self.assertEqual((empty.mode, empty.lens, empty.refs, empty.payload, empty.budget, empty.reversible,
                          empty.token_cost, empty.profile, empty.created_at),
                         ("context", "general", [], {}, 0, False, 0, "default", T))
        cases = [({"budget": "12"}, "budget", 12), ({"budget": 12.7}, "budget", 12),
                 ({"token_cost": -2.9}, "token_cost", -2), ({"reversible": "false"}, "reversible", True),
                 ({"reversible": 0}, "reversible", False), ({"refs": "ab"}, "refs", ["a", "b"]),
                 ({"profile": 3}, "profile", "3"), ({"payload": [["k", "v"]]}, "payload", {"k": "v"})]
        for attrs, field, value in cases:
            with self.subTest(attrs=attrs):
                self.assertEqual(getattr(Pack.from_record(rec("p", RecordKind.PACK, attrs=attrs)), field), value)
        for attrs, exc in [({"budget": "12.5"}, ValueError), ({"budget": None}, TypeError),
                           ({"refs": None}, TypeError), ({"payload": 3}, TypeError),
                           ({"budget": float("inf")}, OverflowError)]:
            with self.subTest(attrs=attrs):
                with self.assertRaises(exc):
                    Pack.from_record(rec("p", RecordKind.PACK, attrs=attrs))


class ReportTest(unittest.TestCase):
    def test_verify_report(self):
        report = VerifyReport()
        self.assertTrue(report.valid)
        self.assertEqual(report.to_dict(), {"valid": True, "issues": []})
        report.add("warning", "w", "m")
        report.add("Error", "e", "m")
        self.assertTrue(report.valid)
        report.add("error", "duplicate_id", "Record id must be unique", "x")
        self.assertFalse(report.valid)
        self.assertEqual(report.issues[0], VerifyIssue("warning", "w", "m"))
        d = report.to_dict()
        self.assertEqual(list(d), ["valid", "issues"])
        self.assertEqual(list(d["issues"][0]), ["level", "code", "message", "record_id"])
        self.assertIsNone(d["issues"][0]["record_id"])
        self.assertEqual(d["issues"][2]["record_id"], "x")
        self.assertEqual(VerifyReport().issues, [])
        self.assertFalse(hasattr(VerifyIssue("e", "c", "m"), "to_dict"))

    def test_candidates_and_results(self):
        c = SearchCandidate(rec("clm:1"), 0.1234567, ["lexical"], [rec("span:1", RecordKind.SPAN)])
        d = c.to_dict()
        self.assertEqual(list(d), ["record", "score", "reasons", "evidence"])
        self.assertEqual(d["score"], 0.123457)
        self.assertEqual(len(d["record"]), 15)
        self.assertEqual(len(d["evidence"][0]), 15)
        d["reasons"].append("vector")
        self.assertEqual(c.reasons, ["lexical", "vector"])
        d["evidence"].append("x")
        self.assertEqual(len(c.evidence), 1)
        self.assertEqual(SearchCandidate(rec("x"), 0.0078125).to_dict()["score"], 0.007812)
        self.assertEqual(SearchResult("q", []).to_dict(), {"query": "q", "candidates": []})
        self.assertEqual(list(SearchResult("q", [c]).to_dict()["candidates"][0]), list(d))

    def test_other_reports_keep_their_own_lists(self):
        stored = ["a"]
        self.assertIs(PersistReport(stored, "vesk.db").to_dict()["stored_ids"], stored)
        edges = [{"src": "r", "dst": "s"}]
        t = TraceGraph("r", [rec("r")], edges).to_dict()
        self.assertEqual(list(t), ["root_id", "nodes", "edges"])
        self.assertIs(t["edges"], edges)
        actions = [{"type": "duplicates", "records": ["a", "b"]}]
        rr = ReconcileReport([rec("rel:1", RecordKind.REL)], actions).to_dict()
        self.assertEqual(list(rr), ["added_records", "actions"])
        self.assertIs(rr["actions"], actions)
        self.assertEqual(rr["added_records"][0]["kind"], "REL")
        a = Artifact("python", "print(1)")
        self.assertEqual(a.to_dict(), {"target": "python", "body": "print(1)", "metadata": {}})
        self.assertIs(a.to_dict()["metadata"], a.metadata)
        self.assertIsNot(Artifact("p", "b").metadata, Artifact("p", "b").metadata)


class TextHelperTest(unittest.TestCase):
    def test_cosine_similarity(self):
        cos = mirl.cosine_similarity
        self.assertAlmostEqual(cos({"a": 2, "b": 3}, {"a": 2, "b": 3}), 1.0)
        self.assertEqual(cos({"a": 1}, {"b": 1}), 0.0)
        self.assertEqual(cos({}, {"a": 1}), 0.0)
        self.assertEqual(cos({"a": 0}, {"a": 1}), 0.0)
        self.assertEqual(cos({"a": 1}, {"a": 1, "b": 1}), 1 / 2 ** 0.5)
        self.assertEqual(cos({"a": -1}, {"a": 1}), -1.0)
        with self.assertRaises(TypeError):
            cos({"a": "x"}, {"a": 1})

    def test_token_count(self):
        self.assertEqual(mirl.token_count(""), 0)
        self.assertGreater(mirl.token_count("hello world"), 0)

    def test_textual_fields_are_lazy_and_one_level_deep(self):
        r = rec("x", attrs={"text": "T", "tags": ["t1", 2, "t2", ["deep"]], "meta": {"z": "Z", "a": "A", "n": 1},
                            "count": 4, "empty": ""})
        self.assertEqual(list(mirl.iter_textual_fields(r)), ["T", "t1", "t2", "A", "Z", ""])
        later = mirl.iter_textual_fields(r)
        r.attrs = {"only": "new"}
        self.assertEqual(list(later), ["new"])
        self.assertEqual(list(mirl.iter_textual_fields(rec("y"))), [])
        self.assertEqual(list(mirl.iter_textual_fields(rec("y", attrs={"l": [["a"]], "m": {"k": ["b"]}}))), [])


if __name__ == "__main__":
    unittest.main()


class BigIntegerTest(unittest.TestCase):
    """Integers beyond 64 bits, which the host's records hold, are carried exactly."""

    BIG = {"n": 2 ** 70, "m": -2 ** 100, "list": [2 ** 64, 18446744073709551615], "f": 2.0 ** 70}

    def test_text_line_json_and_dict_forms_keep_them(self):
        from vesk_runtime import verify
        r = MIRLRecord(id="clm:1", kind=RecordKind.CLM, attrs=dict(self.BIG), ext={"k": 10 ** 30},
                       created_at=T, updated_at=T)
        line = r.to_text_line()
        self.assertIn('"n":1180591620717411303424', line)
        self.assertIn('"m":-1267650600228229401496703205376', line)
        self.assertIn('"list":[18446744073709551616,18446744073709551615]', line)
        back = MIRLRecord.from_text_line(line)
        self.assertEqual(back.attrs, self.BIG)
        self.assertIs(type(back.attrs["n"]), int)
        self.assertEqual(back.ext, {"k": 10 ** 30})
        batch = IRBatch([r])
        self.assertEqual(IRBatch.from_text(batch.to_text()).records[0].attrs, self.BIG)
        self.assertEqual(IRBatch.from_json(json.loads(json.dumps(batch.to_json()))).records[0].attrs, self.BIG)
        report = verify.verify_ir(batch)
        self.assertNotIn("Overflow", repr(report))

    def test_a_pack_count_beyond_64_bits_is_refused_by_name(self):
        from vesk_runtime import pack
        p = Pack(pack_id="p", mode="exact", lens="general", refs=[], payload={}, budget=2 ** 70, reversible=True,
                 token_cost=0, profile="default", created_at=T)
        with self.assertRaisesRegex(ValueError, "^PACK budget does not fit in 64 bits: 1180591620717411303424$"):
            pack.unpack_exact_pack(p)

    def test_python_digit_limit_holds(self):
        with self.assertRaisesRegex(ValueError, "Exceeds the limit \\(4300 digits\\)"):
            MIRLRecord.from_text_line('CLM|c|{"attrs":{"n":%s}}' % ("9" * 4301))
