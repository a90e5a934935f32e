"""The Python surface of batch verification, the script transpiler and claim
reconciliation: names, arguments, return types, messages and the host objects
they read and fill."""

import ast
import re
import unittest

import vesk_runtime
from vesk_runtime import mirl
from vesk_runtime.mirl import (
    Artifact,
    IRBatch,
    MIRLRecord,
    Pack,
    RecordKind,
    ReconcileReport,
    Status,
    VerifyIssue,
    VerifyReport,
)
from vesk_runtime import reconcile, transpile, verify

T1 = "2025-01-01T00:00:00+00:00"
T2 = "2025-01-02T00:00:00+00:00"


def claim(rid, subject, predicate, obj, updated_at=T1, conf=1.0, **kw):
    return MIRLRecord(
        rid,
        RecordKind.CLM,
        created_at=T1,
        updated_at=updated_at,
        conf=conf,
        attrs={"subject": subject, "predicate": predicate, "object": obj},
        **kw,
    )


def issues(report):
    return [(i.code, i.message, i.record_id) for i in report.issues]


class VerifyIrTest(unittest.TestCase):
    def test_returns_a_new_report_of_the_record_model(self):
        report = verify.verify_ir(IRBatch([]))
        self.assertIsInstance(report, VerifyReport)
        self.assertTrue(report.valid)
        self.assertEqual(report.to_dict(), {"valid": True, "issues": []})
        self.assertEqual(verify.verify_ir(batch=IRBatch([])).issues, [])

    def test_issues_are_host_issues_with_level_error(self):
        bad = MIRLRecord("x", RecordKind.CLM, ns="bad ns", scope="Team", conf=1.5, ext=[], attrs={})
        report = verify.verify_ir(IRBatch([bad, MIRLRecord("x", "ENT", attrs={"entity_type": "t", "label": "l"})]))
        self.assertFalse(report.valid)
        for issue in report.issues:
            self.assertIsInstance(issue, VerifyIssue)
            self.assertEqual(issue.level, "error")
            self.assertIsInstance(issue.record_id, str)
        self.assertEqual(
            issues(report),
            [
                ("invalid_namespace", "Invalid namespace: bad ns", "x"),
                ("invalid_scope", "Invalid scope: Team", "x"),
                ("invalid_confidence", "Confidence must be between 0 and 1", "x"),
                ("invalid_extension", "ext must be a dictionary", "x"),
                ("missing_claim_field", "CLM record requires subject", "x"),
                ("missing_claim_field", "CLM record requires predicate", "x"),
                ("missing_claim_field", "CLM record requires object", "x"),
                ("duplicate_id", "Record id must be unique", "x"),
            ],
        )
        self.assertEqual(
            report.to_dict()["issues"][0],
            {"level": "error", "code": "invalid_namespace", "message": "Invalid namespace: bad ns", "record_id": "x"},
        )

    def test_references_symbols_and_null_namespace(self):
        records = [
            claim("c", "s", "p", "o", prov=["gone", "e"], evidence=["e", "absent"]),
            MIRLRecord("e", RecordKind.ENT, attrs={"entity_type": "t", "label": "l"}),
            MIRLRecord("s1", RecordKind.SYM, attrs={"symbol": "$x", "expansion": "x"}),
            MIRLRecord("s2", RecordKind.SYM, attrs={"symbol": "$x", "expansion": "y"}),
            MIRLRecord("n", RecordKind.META, ns=None, attrs={"schema": "s"}),
        ]
        self.assertEqual(
            issues(verify.verify_ir(IRBatch(records))),
            [
                ("missing_provenance", "Missing provenance record gone", "c"),
                ("invalid_provenance", "e is not a PROV record", "c"),
                ("invalid_evidence", "e must be SPAN or RAW", "c"),
                ("missing_evidence", "Missing evidence record absent", "c"),
                ("symbol_collision", "Symbol $x collides with a different expansion in namespace local.default", "s2"),
                ("invalid_namespace", "Invalid namespace: None", "n"),
            ],
        )

    def test_status_that_is_no_member(self):
        for status in ("bogus", "ASSERTED"):
            record = MIRLRecord("m", RecordKind.META, status=status, attrs={"schema": "s"})
            self.assertEqual(issues(verify.verify_ir(IRBatch([record]))), [("invalid_status", f"Invalid status {status}", "m")])
        raw = MIRLRecord("r", RecordKind.RAW, status="bogus", attrs={"content": "c"})
        self.assertEqual(verify.verify_ir(IRBatch([raw])).issues, [])
        # Value strings are accepted in place of members.
        ok = MIRLRecord("m", RecordKind.META, status="observed", attrs={"schema": "s"})
        self.assertEqual(verify.verify_ir(IRBatch([ok])).issues, [])

    def test_exact_pack_made_from_the_records_passes_and_a_change_fails(self):
        a = MIRLRecord("a", RecordKind.ENT, conf=0.1234567, attrs={"entity_type": "person", "label": "Ada"})
        pack = Pack("pack:1", "exact", "general", ["a"], {"records": [a.to_dict()]}, 100, True, 10)
        batch = IRBatch([a, pack.to_record()])
        self.assertEqual(verify.verify_ir(batch).issues, [])
        # The payload entry holds the record's own attrs dict, so only a change
        # of a copied field can break the match.
        a.attrs["label"] = "Bea"
        self.assertEqual(verify.verify_ir(batch).issues, [])
        a.conf = 0.5
        self.assertEqual(
            issues(verify.verify_ir(batch)),
            [("exact_pack_not_reversible", "Exact pack payload for a does not match MIRL JSON equivalence", "pack:1")],
        )

    def test_batch_is_not_changed(self):
        record = claim("c", None, "p", "o", prov=["gone"])
        batch = IRBatch([record, record])
        before = [r.to_dict() for r in batch.records]
        verify.verify_ir(batch)
        self.assertEqual([r.to_dict() for r in batch.records], before)
        self.assertIs(batch.records[0], record)


class VerifyHelpersTest(unittest.TestCase):
    def test_namespace_pattern(self):
        self.assertIsInstance(verify.NS_PATTERN, re.Pattern)
        self.assertEqual(verify.NS_PATTERN.pattern, "^[A-Za-z0-9_.:-]+$")
        self.assertIsNotNone(verify.NS_PATTERN.fullmatch("local.default"))
        self.assertIsNone(verify.NS_PATTERN.fullmatch("local.default\n"))

    def test_missing(self):
        attrs = {"none": None, "empty": "", "blank": " ", "zero": 0, "no": False, "list": []}
        self.assertTrue(verify._missing(attrs, "absent"))
        self.assertTrue(verify._missing(attrs, "none"))
        self.assertTrue(verify._missing(attrs, "empty"))
        for key in ("blank", "zero", "no", "list"):
            self.assertFalse(verify._missing(attrs, key), key)

    def test_kind_specific_appends_to_the_given_report(self):
        report = VerifyReport()
        report.add("warning", "note", "kept")
        own_list = report.issues
        verify._verify_kind_specific(MIRLRecord("p", RecordKind.PACK), report)
        self.assertIs(report.issues, own_list)
        self.assertEqual(
            [(i.level, i.code, i.message, i.record_id) for i in report.issues],
            [
                ("warning", "note", "kept", None),
                ("error", "invalid_pack_mode", "Invalid PACK mode None", "p"),
                ("error", "missing_pack_refs", "PACK record requires refs list", "p"),
                ("error", "missing_pack_payload", "PACK record requires payload dict", "p"),
            ],
        )
        verify._verify_kind_specific(MIRLRecord("p", "PACK", attrs={"mode": True, "refs": [], "payload": {}}), report)
        self.assertEqual(report.issues[-1].message, "Invalid PACK mode True")

    def test_exact_pack_check_against_an_id_map(self):
        a = MIRLRecord("a", RecordKind.ENT, attrs={"entity_type": "t", "label": "l"})
        pack = MIRLRecord("p", RecordKind.PACK, attrs={"mode": "exact", "refs": ["a", "b"], "payload": {"records": [a.to_dict(), {}]}})
        report = VerifyReport()
        verify._verify_exact_pack(pack, IRBatch([a, pack]).by_id(), report)
        self.assertEqual(issues(report), [("exact_pack_missing_ref", "Exact pack missing referenced record b", "p")])
        short = MIRLRecord("q", RecordKind.PACK, attrs={"mode": "exact", "refs": ["a", "b"], "payload": {"records": []}})
        verify._verify_exact_pack(short, {"a": a}, report)
        self.assertEqual(report.issues[-1].code, "exact_pack_mismatch")
        self.assertEqual(report.issues[-1].message, "Exact pack refs and payload record counts differ")


class TranspileTest(unittest.TestCase):
    def test_artifact_and_script(self):
        records = [MIRLRecord(i, RecordKind.CLM) for i in ("raw:a", "clm:b", "ent:c")]
        artifact = transpile.transpile_python(records)
        self.assertIsInstance(artifact, Artifact)
        self.assertEqual(artifact.target, "python")
        self.assertEqual(
            artifact.body,
            "from vesk import VeskRuntime\n\nruntime = VeskRuntime()\n"
            "record_ids = ['clm:b', 'ent:c', 'raw:a']\n"
            'pack = runtime.pack_ir(record_ids=record_ids, lens="workflow", mode="context")\n'
            "print(pack.to_dict())",
        )
        self.assertEqual(artifact.metadata, {"record_ids": ["clm:b", "ent:c", "raw:a"]})
        compile(artifact.body, "<script>", "exec")
        self.assertEqual(transpile.transpile_python(records=[]).metadata, {"record_ids": []})

    def test_any_id_reads_back_from_the_script(self):
        class Named:  # only the id is read
            def __init__(self, rid):
                self.id = rid

        ids = ["it's", 'say "hi" it\'s', "a\\b", "tab\there", "nl\nx", "\x00\x7f", "\xa0\u2028\u200b", "\ue000\U000f0000",
               "caf\u00e9 \U0001f600", "\ud800", "Z", "1"]
        artifact = transpile.transpile_python(Named(i) for i in ids)
        line = artifact.body.split("\n")[3]
        self.assertTrue(line.startswith("record_ids = ["))
        self.assertEqual(ast.literal_eval(line[len("record_ids = "):]), artifact.metadata["record_ids"])
        self.assertEqual(artifact.metadata["record_ids"][:3], ["\x00\x7f", "1", "Z"])
        self.assertEqual(sorted(artifact.metadata["record_ids"]), artifact.metadata["record_ids"])
        self.assertEqual(len(artifact.body.split("\n")), 6)


class ReconcileTest(unittest.TestCase):
    def test_conflict_report(self):
        old = claim("clm:old", "ent:ada", "city", "Paris", T1, 0.9, prov=["p1"], evidence=["e1"])
        new = claim("clm:new", "ent:ada", "city", {"name": "Rome"}, T2, 0.4, prov=["p1", "p2"], ns="win", scope="user")
        report = reconcile.reconcile_ir(IRBatch([old, new]))
        self.assertIsInstance(report, ReconcileReport)
        self.assertEqual(report.actions, [{"type": "supersedes", "winner": "clm:new", "loser": "clm:old"}])
        link, state = report.added_records
        for r in (link, state):
            self.assertIsInstance(r, MIRLRecord)
            self.assertIs(r.status, Status.INFERRED)
            self.assertEqual((r.ns, r.scope), ("win", "user"))
            self.assertEqual(len(r.created_at), 25)
        self.assertIs(link.kind, RecordKind.REL)
        self.assertEqual(link.id, "rel:supersedes:clm:new:clm:old")
        self.assertEqual(link.conf, 0.75)
        self.assertEqual(link.attrs, {"src": "clm:new", "predicate": "supersedes", "dst": "clm:old"})
        self.assertEqual(list(link.attrs), ["src", "predicate", "dst"])
        self.assertIs(state.kind, RecordKind.STA)
        self.assertEqual(state.id, "sta:reconciled:ent:ada:city")
        self.assertEqual(state.conf, 0.4)
        self.assertEqual(state.attrs, {"target": "ent:ada", "fields": {"city": {"name": "Rome"}}})
        self.assertEqual(sorted(state.prov), ["p1", "p2"])
        self.assertEqual(state.evidence, ["e1"])
        self.assertEqual(report.to_dict()["actions"], report.actions)

    def test_duplicates_and_text_forms(self):
        report = reconcile.reconcile_ir(IRBatch([claim("a", 7, "p", None), claim("b", "7", "p", "None")]))
        self.assertEqual(report.actions, [{"type": "duplicates", "records": ["a", "b"]}])
        (link,) = report.added_records
        self.assertEqual((link.id, link.conf), ("rel:dup:7:p", 0.8))

    def test_absent_update_time_in_a_conflict_raises_type_error(self):
        batch = IRBatch([claim("a", "s", "p", "x"), claim("b", "s", "p", "y", updated_at=None)])
        with self.assertRaises(TypeError):
            reconcile.reconcile_ir(batch)

    def test_only_module_level_names(self):
        for name in ("reconcile_ir", "transpile_python", "verify_ir"):
            self.assertFalse(hasattr(vesk_runtime, name), name)
        self.assertNotIn("reconcile_ir", getattr(vesk_runtime, "__all__", []))
        self.assertIs(mirl.ReconcileReport, vesk_runtime.ReconcileReport)


if __name__ == "__main__":
    unittest.main()
