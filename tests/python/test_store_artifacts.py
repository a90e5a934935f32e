"""The store's artifacts, projections, benchmark runs, surface registry,
surface library and learning log through the host surface: stored JSON
forms, key orders, the refusals with their messages, and the writers that
must not lose or replace another caller's rows."""
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from vesk_runtime import identity_resolution as ir
from vesk_runtime import storage
from vesk_runtime.storage import SQLiteStore
from vesk_runtime.surface_adapters import (
    DEFAULT_SURFACE_DIR,
    SurfaceFileAdapter,
    SurfaceFileCopy,
    SurfaceFileRepair,
)


class StoreCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "store.db")
        self.store = SQLiteStore(self.path)
        self.raw = sqlite3.connect(self.path)

    def tearDown(self):
        self.raw.close()
        self.store.close()
        self.dir.cleanup()

    def column(self, sql, *params):
        return self.raw.execute(sql, params).fetchone()


class MachineArtifactTest(StoreCase):
    KEYS = ["artifact_id", "source_type", "source_id", "codec", "transform_chain", "tokenizer", "sha256_raw",
            "sha256_machine", "bytes_raw", "bytes_machine", "tokens_raw", "tokens_machine", "token_savings_ratio",
            "roundtrip_ok", "metadata", "artifact", "machine_text", "created_at"]

    def test_round_trip_and_stored_forms(self):
        artifact = {"transform": "bwt", "codec": "zlib", "token_estimator": "char4_approx", "sha256": "ab",
                    "original_bytes": 10, "machine_bytes": 4, "original_tokens": 3, "machine_tokens": 1,
                    "token_savings_ratio": 0.666667, "machine_text": "VESK-LX/1 é😀", "z": {"b": 1, "a": 2}}
        aid = self.store.write_machine_artifact("benchmark.lossless", "case", artifact, 1, {"family": "lossless"})
        self.assertRegex(aid, r"^mx:[0-9a-f]{12}$")
        got = self.store.read_machine_artifact(aid)
        self.assertEqual(list(got), self.KEYS)
        self.assertEqual(got["codec"], "zlib")
        self.assertEqual(got["transform_chain"], "bwt")
        self.assertEqual(got["tokenizer"], "char4_approx")
        self.assertIs(got["roundtrip_ok"], True)
        self.assertEqual(got["sha256_machine"], hashlib.sha256("VESK-LX/1 é😀".encode()).hexdigest())
        self.assertEqual(got["machine_text"], "VESK-LX/1 é😀")
        self.assertEqual(got["artifact"], artifact)
        self.assertEqual(list(got["artifact"]), sorted(artifact))
        self.assertRegex(got["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")
        text, stored_json, meta = self.column(
            "select machine_text, artifact_json, metadata_json from machine_artifacts where artifact_id = ?", aid)
        self.assertEqual(text, "VESK-LX/1 é😀")
        self.assertTrue(stored_json.isascii())
        self.assertIn("\\u00e9\\ud83d\\ude00", stored_json)
        self.assertIn('"z":{"a":2,"b":1}', stored_json)
        self.assertEqual(meta, '{"family":"lossless"}')

    def test_surface_family_mapping_and_absent_metadata(self):
        aid = self.store.write_machine_artifact("benchmark.surface", "c", {"surface": {}, "payload": {}}, False)
        got = self.store.read_machine_artifact(aid)
        for key in ("codec", "sha256_machine", "machine_text", "bytes_raw", "token_savings_ratio"):
            self.assertIsNone(got[key])
        self.assertIs(got["roundtrip_ok"], False)
        self.assertEqual(got["metadata"], {})
        self.assertEqual(self.column("select metadata_json from machine_artifacts")[0], "{}")
        other = self.store.write_machine_artifact("benchmark.surface", "c", {"surface": {}, "payload": {}}, False)
        self.assertNotEqual(aid, other)
        self.assertEqual(self.store.get_stats()["machine_artifacts"], 2)

    def test_refusals(self):
        with self.assertRaises(KeyError) as ctx:
            self.store.read_machine_artifact("mx:000000000000")
        self.assertEqual(ctx.exception.args, ("mx:000000000000",))
        with self.assertRaises(TypeError):
            self.store.write_machine_artifact("a", "b", {"x": object()}, True)
        with self.assertRaises(sqlite3.IntegrityError):
            self.store.write_machine_artifact(None, "b", {}, True)
        self.assertEqual(self.column("select count(*) from machine_artifacts")[0], 0)


class ProjectionTest(StoreCase):
    def test_replace_per_pair_and_filters(self):
        first = self.store.write_projection("benchmark:c", "prompt", "one", "char4_approx", None, {"b": 1, "a": "é"})
        second = self.store.write_projection("benchmark:c", "prompt", "two")
        self.assertRegex(second, r"^px:[0-9a-f]{12}$")
        other = self.store.write_projection("benchmark:c", "records", "[]", token_count=7)
        self.store.write_projection("", "prompt", "empty id")
        rows = self.store.read_projections("benchmark:c", "prompt")
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["projection_id"], second)
        self.assertEqual(list(rows[0]), ["projection_id", "record_id", "projection_kind", "projection_text",
                                         "tokenizer", "token_count", "metadata", "updated_at"])
        self.assertEqual(rows[0]["projection_text"], "two")
        self.assertIsNone(rows[0]["tokenizer"])
        self.assertEqual(rows[0]["metadata"], {})
        self.assertNotIn(first, [r["projection_id"] for r in self.store.read_projections()])
        self.assertEqual({r["projection_id"] for r in self.store.read_projections("benchmark:c")}, {second, other})
        self.assertEqual([r["projection_text"] for r in self.store.read_projections("")], ["empty id"])
        self.assertEqual(len(self.store.read_projections()), 3)
        self.assertEqual(self.store.read_projections(projection_kind="records")[0]["token_count"], 7)

    def test_failed_write_keeps_the_earlier_projection(self):
        self.store.write_projection("r", "k", "kept", metadata={"a": 1})
        with self.assertRaises(TypeError):
            self.store.write_projection("r", "k", "lost", metadata={"a": object()})
        with self.assertRaises(sqlite3.IntegrityError):
            self.store.write_projection("r", "k", None)
        self.assertEqual([r["projection_text"] for r in self.store.read_projections("r")], ["kept"])
        self.assertEqual(self.store.read_projections("r")[0]["metadata"], {"a": 1})


class BenchmarkRunTest(StoreCase):
    REPORT = {
        "manifest": {"run_id": "bench:0123456789ab", "requested_suite": "core",
                     "executed_suites": ["lossless", "readable"], "created_at": "2025-01-02T03:04:05Z"},
        "summary": {"status": "PASS"},
        "bundle_hash": "f" * 64,
        "families": {
            "lossless": {"cases": [{"case_id": "a", "status": "PASS", "metrics": {"z": 1, "y": 2},
                                    "trace": ["é"], "case_hash": "1" * 64}]},
            "readable": {"cases": [{"case_id": 2, "status": "FAIL"}]},
            "empty": {},
        },
    }

    def test_write_read_list(self):
        run_id = self.store.write_benchmark_run(self.REPORT)
        self.assertEqual(run_id, "bench:0123456789ab")
        self.assertEqual(self.store.read_benchmark_run(run_id), self.REPORT)
        suites, status, created = self.column(
            "select executed_suites, status, created_at from benchmark_runs where run_id = ?", run_id)
        self.assertEqual(suites, '["lossless", "readable"]')
        self.assertEqual((status, created), ("PASS", "2025-01-02T03:04:05Z"))
        cases = self.raw.execute("select case_id, family, status, case_hash, metrics_json, trace_json "
                                 "from benchmark_cases order by case_id").fetchall()
        self.assertEqual(cases, [("lossless:a", "lossless", "PASS", "1" * 64, '{"y":2,"z":1}', '["\\u00e9"]'),
                                 ("readable:2", "readable", "FAIL", None, "{}", "{}")])
        self.assertEqual(self.store.list_benchmark_runs(), [{
            "run_id": run_id, "requested_suite": "core", "executed_suites": ["lossless", "readable"],
            "status": "PASS", "bundle_hash": "f" * 64, "created_at": "2025-01-02T03:04:05Z"}])
        # Written again without families: one run row, no case rows left.
        again = dict(self.REPORT, families={})
        self.store.write_benchmark_run(again)
        self.assertEqual(self.column("select count(*) from benchmark_runs")[0], 1)
        self.assertEqual(self.column("select count(*) from benchmark_cases")[0], 0)
        self.assertEqual(self.store.list_benchmark_runs(0), [])
        self.assertEqual(len(self.store.list_benchmark_runs(-1)), 1)

    def test_generated_id_and_defaults(self):
        run_id = self.store.write_benchmark_run({"summary": {}})
        self.assertRegex(run_id, r"^bench:[0-9a-f]{12}$")
        row = self.column("select requested_suite, executed_suites, status, manifest_json, report_json "
                          "from benchmark_runs where run_id = ?", run_id)
        self.assertEqual(row, (None, "[]", "FAIL", "{}", '{"summary":{}}'))
        with self.assertRaises(KeyError) as ctx:
            self.store.read_benchmark_run("bench:none")
        self.assertEqual(ctx.exception.args, ("Benchmark run not found: bench:none",))

    def test_runs_of_one_second_list_newest_written_first(self):
        for run_id in ("bench:aaaaaaaaaaa1", "bench:aaaaaaaaaaa3", "bench:aaaaaaaaaaa2"):
            self.store.write_benchmark_run(
                {"manifest": {"run_id": run_id, "created_at": "2025-01-02T03:04:05Z"}, "summary": {"status": "PASS"}})
        self.store.write_benchmark_run({"manifest": {"run_id": "bench:older", "created_at": "2025-01-02T03:04:04Z"},
                                        "summary": {}})
        listed = [run["run_id"] for run in self.store.list_benchmark_runs()]
        self.assertEqual(listed, ["bench:aaaaaaaaaaa2", "bench:aaaaaaaaaaa3", "bench:aaaaaaaaaaa1", "bench:older"])
        # A run written again counts as written last.
        self.store.write_benchmark_run({"manifest": {"run_id": "bench:aaaaaaaaaaa1", "created_at": "2025-01-02T03:04:05Z"},
                                        "summary": {}})
        self.assertEqual(self.store.list_benchmark_runs(limit=1)[0]["run_id"], "bench:aaaaaaaaaaa1")

    def test_failed_write_keeps_the_earlier_run(self):
        self.store.write_benchmark_run(self.REPORT)
        broken = json.loads(json.dumps(self.REPORT))
        broken["summary"]["status"] = "FAIL"
        broken["families"]["lossless"]["cases"].append({"case_id": "b"})
        with self.assertRaises(sqlite3.IntegrityError):
            self.store.write_benchmark_run(broken)
        self.assertEqual(self.store.read_benchmark_run("bench:0123456789ab"), self.REPORT)
        self.assertEqual(self.column("select count(*) from benchmark_cases")[0], 2)

    def test_what_is_no_report_is_refused_and_nothing_stored(self):
        # Verification, the gate and the run diff read a stored run back: a
        # value they cannot read as a report never becomes a run.
        good_case = {"case_id": "a", "status": "PASS"}
        table = [
            (None, "benchmark report must be a mapping, not NoneType"),
            ([1, 2], "benchmark report must be a mapping, not list"),
            ("x", "benchmark report must be a mapping, not str"),
            (5, "benchmark report must be a mapping, not int"),
            ({"manifest": []}, "benchmark manifest must be a mapping, not list"),
            ({"manifest": None}, "benchmark manifest must be a mapping, not NoneType"),
            ({"summary": "PASS"}, "benchmark summary must be a mapping, not str"),
            ({"families": [1]}, "benchmark families must be a mapping, not list"),
            ({"families": {"lossless": [good_case]}}, "family report must be a mapping, not list"),
            ({"families": {"lossless": {"cases": {"a": good_case}}}}, "family cases must be a list"),
            ({"families": {"lossless": {"cases": [good_case, 3]}}}, "case record must be a mapping, not int"),
            ({"families": {"lossless": {"cases": [dict(good_case, metrics=[1])]}}},
             "case metrics must be a mapping, not list"),
        ]
        self.store.write_benchmark_run(self.REPORT)
        for owner in (self.store, None):
            for report, message in table:
                with self.subTest(report=report, runtime=owner is None):
                    if isinstance(report, dict):
                        report = dict(report, manifest=report.get("manifest", self.REPORT["manifest"]))
                    with self.assertRaises(TypeError) as ctx:
                        if owner is None:
                            self.runtime().write_benchmark_run(report)
                        else:
                            owner.write_benchmark_run(report)
                    self.assertEqual(str(ctx.exception), message)
        # The earlier run under the same id is left whole, and nothing else was stored.
        self.assertEqual(self.store.read_benchmark_run("bench:0123456789ab"), self.REPORT)
        self.assertEqual(self.column("select count(*) from benchmark_runs")[0], 1)
        self.assertEqual(self.column("select count(*) from benchmark_cases")[0], 2)
        # Absent members stay optional; empty ones are empty mappings.
        for report in ({}, {"manifest": {}, "summary": {}, "families": {}}, {"families": {"x": {}}}):
            run_id = self.store.write_benchmark_run(report)
            self.assertEqual(self.store.read_benchmark_run(run_id), report)

    def runtime(self):
        if not hasattr(self, "_runtime"):
            from vesk_runtime import VeskRuntime
            self._runtime = VeskRuntime(self.path, allow_pgvector_env=False)
            self.addCleanup(self._runtime.close)
        return self._runtime


class SurfaceRegistryTest(StoreCase):
    def surface_file(self, name="s.png", content=b"\x89PNG surface"):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(content)
        return path, hashlib.sha256(content).hexdigest()

    def test_write_read_update(self):
        path, sha = self.surface_file()
        artifact = {"format": "VESK-HS/1", "path": path, "mode": "rgb24", "payload_format": "MIRL",
                    "payload_bytes": 12, "payload_sha256": "p" * 64, "surface_bytes": 99, "width": 4, "height": 5,
                    "capacity_bytes": 30, "overhead_bytes": 1, "capacity_used_ratio": 0.4, "source_ref": "doc:1"}
        row = self.store.write_surface_artifact(artifact, metadata={"artifact": "mine", "note": "é"})
        self.assertEqual(list(row), ["surface_id", "artifact_path", "mode", "payload_format", "source_ref",
                                     "source_sha256", "payload_sha256", "surface_sha256", "payload_bytes",
                                     "surface_bytes", "width", "height", "capacity_bytes", "verification_status",
                                     "query_status", "import_status", "metadata", "created_at", "updated_at"])
        self.assertEqual(row["surface_id"], "hs:" + sha[:16])
        self.assertEqual(row["surface_sha256"], sha)
        self.assertEqual((row["query_status"], row["verification_status"], row["import_status"]),
                         ("direct_queryable", "PASS", "not_imported"))
        self.assertEqual(row["source_ref"], "doc:1")
        self.assertIsNone(row["source_sha256"])
        self.assertEqual(row["metadata"], {"artifact": artifact, "note": "é"})
        self.assertTrue(self.column("select metadata_json from surface_artifacts")[0].isascii())
        self.assertEqual(self.store.read_surface_artifact(path), row)
        self.assertEqual(self.store.read_surface_artifact(row["surface_id"]), row)
        with self.assertRaises(KeyError) as ctx:
            self.store.read_surface_artifact("hs:nothing")
        self.assertEqual(ctx.exception.args, ("hs:nothing",))
        updated = self.store.update_surface_artifact_state(row["surface_id"], verification_status="",
                                                           query_status="unavailable",
                                                           metadata={"last_benchmark_repair": {"ok": 1}})
        self.assertEqual(updated["verification_status"], "PASS")
        self.assertEqual(updated["query_status"], "unavailable")
        self.assertEqual(updated["metadata"]["note"], "é")
        self.assertEqual(updated["metadata"]["last_benchmark_repair"], {"ok": 1})
        self.assertEqual(self.store.update_surface_import_status(path, "")["import_status"], "")
        self.assertEqual(self.store.list_surface_artifacts(0), [])
        self.assertEqual(len(self.store.list_surface_artifacts(-1)), 1)
        self.assertEqual(self.store.get_stats()["surface_artifacts"], 1)

    def test_metadata_that_is_not_a_mapping_is_refused(self):
        path, _ = self.surface_file()
        for metadata in ([["note", "x"]], "note", 5, ("a",), b"note", {"note"}, object()):
            with self.assertRaises(TypeError) as ctx:
                self.store.write_surface_artifact({"path": path}, metadata=metadata)
            self.assertEqual(str(ctx.exception), f"metadata must be a mapping, not {type(metadata).__name__}")
        self.assertEqual(self.column("select count(*) from surface_artifacts")[0], 0)
        row = self.store.write_surface_artifact({"path": path}, metadata={"note": "kept"})
        for metadata in ([1], "x", b"x"):
            with self.assertRaises(TypeError) as ctx:
                self.store.update_surface_artifact_state(row["surface_id"], metadata=metadata)
            self.assertEqual(str(ctx.exception), f"metadata must be a mapping, not {type(metadata).__name__}")
        self.assertEqual(self.store.read_surface_artifact(row["surface_id"])["metadata"]["note"], "kept")
        # Any mapping is one: a mappingproxy, a Mapping class of the caller's,
        # for the artifact as for the metadata, read through its items().
        import collections.abc
        import types

        class Frozen(collections.abc.Mapping):
            def __init__(self, items):
                self._items = dict(items)

            def __getitem__(self, key):
                return self._items[key]

            def __iter__(self):
                return iter(self._items)

            def __len__(self):
                return len(self._items)

        for wrap in (types.MappingProxyType, Frozen):
            with self.subTest(mapping=wrap.__name__):
                written = self.store.write_surface_artifact(wrap({"path": path, "mode": "rgb24"}),
                                                            metadata=wrap({"note": "proxy", "n": [1]}))
                self.assertEqual(written["mode"], "rgb24")
                self.assertEqual(written["metadata"], {"artifact": {"path": path, "mode": "rgb24"},
                                                       "note": "proxy", "n": [1]})
                updated = self.store.update_surface_artifact_state(
                    written["surface_id"], metadata=wrap({"last_benchmark_repair": {"ok": 1}}))
                self.assertEqual(updated["metadata"]["last_benchmark_repair"], {"ok": 1})
                self.assertEqual(updated["metadata"]["note"], "proxy")
        # Absent and empty metadata still stand for none.
        for metadata in (None, {}, []):
            self.assertEqual(self.store.write_surface_artifact({"path": path}, metadata=metadata)["metadata"],
                             {"artifact": {"path": path}})

    def test_mappings_convert_at_every_depth(self):
        import types

        path, _ = self.surface_file()
        proxy = types.MappingProxyType
        metadata = {"outer": proxy({"inner": proxy({"n": 1}), "items": [proxy({"k": "v"}), (proxy({}),)]}),
                    "list": [proxy({"a": [proxy({"b": True})]})]}
        plain = {"outer": {"inner": {"n": 1}, "items": [{"k": "v"}, [{}]]}, "list": [{"a": [{"b": True}]}]}
        artifact = proxy({"path": path, "extra": proxy({"deep": proxy({"x": 2})})})
        row = self.store.write_surface_artifact(artifact, metadata=proxy(metadata))
        self.assertEqual(row["metadata"], dict(plain, artifact={"path": path, "extra": {"deep": {"x": 2}}}))
        updated = self.store.update_surface_artifact_state(
            row["surface_id"], metadata={"last_benchmark_repair": proxy({"steps": [proxy({"ok": 1})]})})
        self.assertEqual(updated["metadata"]["last_benchmark_repair"], {"steps": [{"ok": 1}]})
        self.assertEqual(updated["metadata"]["outer"], plain["outer"])
        # A mapping that holds itself is refused as a dict that holds itself is.
        loop = {}
        loop["self"] = proxy(loop)
        with self.assertRaises(ValueError):
            self.store.write_surface_artifact({"path": path}, metadata=loop)
        # Elsewhere the conversion stays json.dumps's: a mappingproxy is no JSON value.
        with self.assertRaisesRegex(TypeError, "mappingproxy is not JSON serializable"):
            self.store.write_benchmark_run({"schema": "x", "cases": proxy({})})

    def test_artifact_that_is_not_a_mapping_is_refused(self):
        # Refused before the path is resolved: read as empty, the artifact
        # would name the working directory.
        path, _ = self.surface_file()
        for artifact, type_name in ((None, "NoneType"), ("x", "str"), (5, "int"), ([["path", path]], "list"),
                                    ([], "list"), (path.encode(), "bytes"), (b"", "bytes"),
                                    (bytearray(path.encode()), "bytearray"), ({path}, "set"),
                                    ((("path", path),), "tuple"), (object(), "object")):
            with self.subTest(artifact=artifact):
                with self.assertRaises(TypeError) as ctx:
                    self.store.write_surface_artifact(artifact)
                self.assertEqual(str(ctx.exception), f"artifact must be a mapping, not {type_name}")
        self.assertEqual(self.column("select count(*) from surface_artifacts")[0], 0)

    def test_query_status_by_payload_format(self):
        for i, (fmt, expected) in enumerate([("MIRL", "direct_queryable"), ("VESK-RC/1", "direct_queryable"),
                                             ("VESK-LX/1", "verify_only"), ("bytes", "verify_only"),
                                             ("mirl", "verify_only"), (None, "verify_only")]):
            path, _ = self.surface_file(f"s{i}.png", f"content {i}".encode())
            artifact = {"path": path} if fmt is None else {"path": path, "payload_format": fmt}
            row = self.store.write_surface_artifact(artifact)
            self.assertEqual(row["query_status"], expected, fmt)
            self.assertEqual(row["payload_format"], fmt or "bytes")

    def test_rewrite_keeps_created_at_and_takes_over_a_path(self):
        path, sha = self.surface_file()
        first = self.store.write_surface_artifact({"path": path}, import_status="queued")
        self.raw.execute("update surface_artifacts set created_at = 'then'")
        self.raw.commit()
        again = self.store.write_surface_artifact({"path": path})
        self.assertEqual(again["created_at"], "then")
        self.assertEqual(again["import_status"], "not_imported")
        with open(path, "wb") as f:
            f.write(b"other content")
        replaced = self.store.write_surface_artifact({"path": path})
        self.assertNotEqual(replaced["surface_id"], first["surface_id"])
        with self.assertRaises(KeyError):
            self.store.read_surface_artifact(first["surface_id"])

    def test_given_sha256_is_checked(self):
        path, sha = self.surface_file()
        missing = os.path.join(self.dir.name, "gone.png")
        # A well-formed hash of a file that is not there is taken on the caller's word.
        row = self.store.write_surface_artifact({"path": missing, "surface_sha256": sha})
        self.assertEqual(row["surface_sha256"], sha)
        for bad in ("abc", sha.upper(), sha[:-1] + "g", " " + sha[1:]):
            with self.assertRaises(ValueError) as ctx:
                self.store.write_surface_artifact({"path": missing, "surface_sha256": bad})
            self.assertEqual(str(ctx.exception), "surface_sha256 must be 64 lower-case hexadecimal digits")
        wrong = hashlib.sha256(b"something else").hexdigest()
        with self.assertRaises(ValueError) as ctx:
            self.store.write_surface_artifact({"path": path, "surface_sha256": wrong})
        self.assertEqual(str(ctx.exception),
                         f"surface_sha256 does not match the file {path}: expected {wrong}, got {sha}")
        self.assertEqual(self.column("select count(*) from surface_artifacts where artifact_path = ?", path)[0], 0)
        self.assertEqual(self.store.write_surface_artifact({"path": path, "surface_sha256": sha})["surface_sha256"],
                         sha)
        with self.assertRaises(FileNotFoundError):
            self.store.write_surface_artifact({"path": os.path.join(self.dir.name, "nope.png")})


    def test_state_update_onto_a_taken_path_changes_nothing(self):
        a_path, _ = self.surface_file("a.png", b"a")
        b_path, _ = self.surface_file("b.png", b"b")
        a = self.store.write_surface_artifact({"path": a_path})
        b = self.store.write_surface_artifact({"path": b_path})
        with self.assertRaises(sqlite3.IntegrityError):
            self.store.update_surface_artifact_state(a["surface_id"], artifact_path=b_path, verification_status="FAIL")
        self.assertEqual(self.store.read_surface_artifact(a["surface_id"]), a)
        self.assertEqual(self.store.read_surface_artifact(b["surface_id"]), b)
        plain = self.store.update_surface_artifact_state(a["surface_id"])
        self.assertEqual({k: v for k, v in plain.items() if k != "updated_at"},
                         {k: v for k, v in a.items() if k != "updated_at"})

    def test_paths_are_resolved(self):
        path, sha = self.surface_file()
        home = os.path.expanduser("~")
        row = self.store.write_surface_artifact({"path": "~/vesk-registry-test.png", "surface_sha256": sha})
        self.assertEqual(row["artifact_path"], os.path.join(os.path.realpath(home), "vesk-registry-test.png"))
        self.assertEqual(self.store.read_surface_artifact("~/vesk-registry-test.png")["surface_id"], row["surface_id"])
        old = os.getcwd()
        os.chdir(self.dir.name)
        try:
            rel = self.store.write_surface_artifact({"path": "./sub/../s.png"})
            self.assertEqual(rel["artifact_path"], os.path.realpath(path))
            self.assertEqual(self.store.read_surface_artifact("s.png")["surface_id"], rel["surface_id"])
        finally:
            os.chdir(old)


class RowFunctionTest(StoreCase):
    def test_rows_read_through_a_host_connection(self):
        self.raw.row_factory = sqlite3.Row
        pid = self.store.write_improvement_proposal(kind="k", summary="s", extra={"a": 1})
        self.store.write_retrieval_event(run_id="r", query="q", candidate_ids=["a"], source_kind="s")
        plain = storage._improvement_proposal_row(self.raw.execute("select * from improvement_proposal").fetchone())
        self.assertEqual(plain["extra"], {"a": 1})
        self.assertIsNone(plain["latest_status"])  # a plain row has no latest-decision columns
        self.assertEqual(plain, dict(self.store.iter_improvement_proposals()[0], latest_status=None,
                                     latest_reason=None, latest_status_ts=None))
        self.assertEqual(storage._proposal_decision_row(self.raw.execute("select * from proposal_decision").fetchone()),
                         self.store.latest_proposal_status(pid))
        self.assertEqual(storage._retrieval_event_row(self.raw.execute("select * from retrieval_event").fetchone()),
                         self.store.iter_retrieval_events()[0])
        path = os.path.join(self.dir.name, "f.png")
        with open(path, "wb") as f:
            f.write(b"x" * (3 << 20))
        self.assertEqual(storage._file_sha256(path), hashlib.sha256(b"x" * (3 << 20)).hexdigest())
        row = self.store.write_surface_artifact({"path": path})
        self.assertEqual(storage._surface_artifact_row(self.raw.execute("select * from surface_artifacts").fetchone()),
                         row)


class SurfaceLibraryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.dir.name, "lib")
        self.adapter = SurfaceFileAdapter(self.root)
        self.source = os.path.join(self.dir.name, "src.png")
        with open(self.source, "wb") as f:
            f.write(b"surface bytes")
        self.sha = hashlib.sha256(b"surface bytes").hexdigest()

    def tearDown(self):
        self.dir.cleanup()

    def test_store_copy(self):
        os.chmod(self.source, 0o640)
        os.utime(self.source, (1_000_000, 2_000_000))
        copy = self.adapter.store_copy(self.source, self.sha)
        target = os.path.join(self.root, self.sha + ".vesk.png")
        self.assertEqual(copy, SurfaceFileCopy(target, self.sha, True, self.source))
        self.assertEqual(list(copy.to_dict()), ["artifact_path", "surface_sha256", "copied", "source_path"])
        st = os.stat(target)
        self.assertEqual((st.st_mode & 0o777, int(st.st_mtime)), (0o640, 2_000_000))
        self.assertEqual(os.listdir(self.root), [self.sha + ".vesk.png"])  # no temporary file left
        self.assertFalse(self.adapter.store_copy(target).copied)
        self.assertTrue(self.adapter.store_copy(self.source, "").copied)
        with self.assertRaises(ValueError) as ctx:
            self.adapter.store_copy(self.source, self.sha.upper())
        self.assertEqual(str(ctx.exception),
                         f"Surface hash mismatch before copy: expected {self.sha.upper()}, got {self.sha}")

    def test_refused_source_creates_nothing(self):
        with self.assertRaises(FileNotFoundError):
            self.adapter.store_copy(os.path.join(self.dir.name, "missing.png"))
        with self.assertRaises(ValueError):
            self.adapter.store_copy(self.source, "0" * 64)
        self.assertFalse(os.path.exists(self.root))

    def test_copy_replaces_the_file_by_rename(self):
        # A reader holding the old library file keeps reading the old bytes:
        # the new copy is a new file renamed over the name, never written in place.
        target = self.adapter.store_copy(self.source).artifact_path
        with open(target, "rb") as held:
            before = os.stat(target).st_ino
            self.adapter.store_copy(self.source)
            self.assertNotEqual(os.stat(target).st_ino, before)
            self.assertEqual(held.read(), b"surface bytes")

    def test_repair_verdicts(self):
        target = self.adapter.store_copy(self.source).artifact_path
        intact = self.adapter.repair_copy(target, surface_sha256=self.sha, source_path="/no/such/file")
        self.assertEqual((intact.status, intact.action, intact.source_path, intact.errors),
                         ("PASS", "verified_existing", "/no/such/file", ()))
        with open(target, "wb") as f:
            f.write(b"damaged")
        damaged = hashlib.sha256(b"damaged").hexdigest()
        wrong_source = os.path.join(self.dir.name, "wrong.png")
        with open(wrong_source, "wb") as f:
            f.write(b"wrong")
        verdict = self.adapter.repair_copy(target, surface_sha256=self.sha, source_path=wrong_source)
        self.assertEqual(verdict.to_dict()["errors"], [
            f"stored artifact hash mismatch: expected {self.sha}, got {damaged}",
            f"repair source hash mismatch: expected {self.sha}, got {hashlib.sha256(b'wrong').hexdigest()}"])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"damaged")
        os.remove(target)
        os.rmdir(self.root)
        self.assertEqual(self.adapter.repair_copy(target, surface_sha256=self.sha).errors,
                         ("stored artifact missing", "no repair source available"))
        fixed = self.adapter.repair_copy(target, surface_sha256=self.sha, source_path=self.source)
        self.assertEqual(fixed, SurfaceFileRepair(target, self.source, self.sha, "PASS", "repaired_from_source", ()))
        self.assertEqual(fixed.to_dict()["errors"], [])
        missing_source = self.adapter.repair_copy(target + ".x", surface_sha256=self.sha, source_path=target + ".y")
        self.assertEqual(missing_source.errors[1], "repair source missing: " + target + ".y")

    def test_root_choice(self):
        self.assertEqual(str(DEFAULT_SURFACE_DIR), ".vesk/surfaces")
        old = os.environ.pop("VESK_SURFACE_DIR", None)
        try:
            self.assertEqual(str(SurfaceFileAdapter().root), ".vesk/surfaces")
            os.environ["VESK_SURFACE_DIR"] = "~/lib"
            self.assertEqual(str(SurfaceFileAdapter().root), os.path.expanduser("~/lib"))
            self.assertEqual(str(SurfaceFileAdapter("x").root), "x")
        finally:
            os.environ.pop("VESK_SURFACE_DIR", None)
            if old is not None:
                os.environ["VESK_SURFACE_DIR"] = old


class RetrievalEventTest(StoreCase):
    def test_write_list_count(self):
        eid = self.store.write_retrieval_event(
            run_id="r", query="wer ist é", candidate_ids=["a", "ü"], source_kind="bench", ranks=[1, 2],
            scores=[0.5, 0.25], reasons=["x"], context_recall=1, extra={"b": {"d": 1, "c": 2}, "a": []},
            ts="2025-01-01T00:00:00+00:00")
        stale = self.store.write_retrieval_event(run_id="r", query="q", candidate_ids=[], source_kind="s",
                                                 ranks=[], scores=[], stale_source=True, scope="")
        self.assertEqual(stale, eid + 1)
        cand, query, extra, ranks = self.column(
            "select candidate_ids_json, query, extra_json, ranks_json from retrieval_event where event_id = ?", eid)
        self.assertEqual((cand, query, extra, ranks), ('["a","\\u00fc"]', "wer ist é", '{"a":[],"b":{"c":2,"d":1}}',
                                                       "[1,2]"))
        events = self.store.iter_retrieval_events()
        self.assertEqual([e["event_id"] for e in events], [stale, eid])
        self.assertEqual(list(events[1]), [
            "event_id", "ts", "run_id", "scope", "query", "candidate_ids", "ranks", "scores", "reasons",
            "context_hash", "gold_answer", "gold_hit_ids", "context_recall", "judge_score", "answer", "source_kind",
            "source_ref", "stale_source", "schema_version", "extra"])
        self.assertEqual(events[1]["candidate_ids"], ["a", "ü"])
        self.assertEqual(events[1]["context_recall"], 1.0)
        self.assertIsInstance(events[1]["context_recall"], float)
        self.assertIsNone(events[1]["gold_hit_ids"])
        self.assertEqual(events[0]["candidate_ids"], [])
        self.assertIs(events[0]["stale_source"], True)
        self.assertEqual([e["event_id"] for e in self.store.iter_retrieval_events(include_stale=False)], [eid])
        self.assertEqual([e["event_id"] for e in self.store.iter_retrieval_events(scope="")], [stale])
        self.assertEqual(self.store.iter_retrieval_events(limit=0), [])
        self.assertEqual(len(self.store.iter_retrieval_events(limit=-1)), 2)
        self.assertEqual(len(self.store.iter_retrieval_events(limit=1.9)), 1)
        for filters in ({}, {"run_id": "r"}, {"include_stale": False}, {"scope": ""}, {"run_id": "x"}):
            self.assertEqual(self.store.count_retrieval_events(**filters),
                             len(self.store.iter_retrieval_events(**filters)))

    def test_refusals(self):
        base = {"run_id": "r", "query": "q", "candidate_ids": ["a", "b", "c"], "source_kind": "s"}
        for change, message in [({"run_id": "", "query": None}, "run_id is required"),
                                ({"query": ""}, "query is required"),
                                ({"source_kind": None}, "source_kind is required"),
                                ({"ranks": []}, "ranks must align with candidate_ids"),
                                ({"scores": [1.0]}, "scores must align with candidate_ids")]:
            with self.assertRaises(ValueError) as ctx:
                self.store.write_retrieval_event(**dict(base, **change))
            self.assertEqual(str(ctx.exception), message)
        with self.assertRaises(TypeError):
            self.store.write_retrieval_event(**dict(base, extra={"x": object()}))
        self.assertEqual(self.store.count_retrieval_events(), 0)
        self.store.write_retrieval_event(**dict(base, reasons=["only one"]))
        self.assertEqual(self.store.count_retrieval_events(), 1)


class ProposalTest(StoreCase):
    def test_write_and_trail(self):
        pid = self.store.write_improvement_proposal(
            kind=" ", summary="s", evidence_event_ids=(3, 1), evidence_case_ids=[],
            proposed_change={"b": 1, "a": 2}, holdout_violation="yes", created_at="2020-01-01T00:00:00+00:00")
        ev, cases, change, hv = self.column(
            "select evidence_event_ids_json, evidence_case_ids_json, proposed_change_json, holdout_violation "
            "from improvement_proposal where proposal_id = ?", pid)
        self.assertEqual((ev, cases, change, hv), ("[3,1]", "[]", '{"a":2,"b":1}', 1))
        (decision,) = self.store.iter_proposal_decisions(pid)
        self.assertEqual(list(decision), ["decision_id", "proposal_id", "ts", "status", "reason", "actor"])
        self.assertEqual((decision["status"], decision["reason"], decision["actor"]), ("pending", None, None))
        self.assertNotEqual(decision["ts"], "2020-01-01T00:00:00+00:00")
        self.assertEqual(self.store.latest_proposal_status(pid), decision)
        later = self.store.record_proposal_decision(proposal_id=pid, status="approved", reason="r", actor="a",
                                                    ts="1999-01-01T00:00:00+00:00")
        self.assertEqual(self.store.latest_proposal_status(pid)["decision_id"], later)
        (proposal,) = self.store.iter_improvement_proposals()
        self.assertEqual(list(proposal)[-3:], ["latest_status", "latest_reason", "latest_status_ts"])
        self.assertEqual((proposal["latest_status"], proposal["latest_reason"], proposal["latest_status_ts"]),
                         ("approved", "r", "1999-01-01T00:00:00+00:00"))
        self.assertEqual(proposal["evidence_event_ids"], [3, 1])
        self.assertEqual(proposal["evidence_case_ids"], [])
        self.assertIs(proposal["holdout_violation"], True)
        self.assertIsNone(self.store.latest_proposal_status(999))
        self.assertEqual(self.store.iter_proposal_decisions(999), [])

    def test_refusals(self):
        for kwargs, message in [({"kind": "", "summary": ""}, "kind is required"),
                                ({"kind": "k", "summary": None}, "summary is required")]:
            with self.assertRaises(ValueError) as ctx:
                self.store.write_improvement_proposal(**kwargs)
            self.assertEqual(str(ctx.exception), message)
        pid = self.store.write_improvement_proposal(kind="k", summary="s")
        for status, message in [("done", "unknown status 'done'"), ("Approved", "unknown status 'Approved'")]:
            with self.assertRaises(ValueError) as ctx:
                self.store.record_proposal_decision(proposal_id=pid, status=status)
            self.assertEqual(str(ctx.exception), message)
        with self.assertRaises(ValueError) as ctx:
            self.store.record_proposal_decision(proposal_id=42, status="approved")
        self.assertEqual(str(ctx.exception), "proposal_id 42 does not exist")
        with self.assertRaises(TypeError):
            self.store.write_improvement_proposal(kind="k", summary="s", extra={"x": object()})
        self.assertEqual(self.column("select count(*) from proposal_decision")[0], 1)
        self.assertEqual(self.column("select count(*) from improvement_proposal")[0], 1)

    def test_status_filter_comes_before_the_limit(self):
        older = self.store.write_improvement_proposal(kind="k", summary="older")
        self.store.record_proposal_decision(proposal_id=older, status="approved")
        self.store.write_improvement_proposal(kind="k", summary="newer", holdout_violation=True)
        approved = self.store.iter_improvement_proposals(status="approved", limit=1)
        self.assertEqual([p["proposal_id"] for p in approved], [older])
        self.assertEqual(len(self.store.iter_improvement_proposals(limit=0)), 0)
        self.assertEqual(len(self.store.iter_improvement_proposals(limit=-1)), 2)
        self.assertEqual([p["summary"] for p in self.store.iter_improvement_proposals(holdout_violation=False)],
                         ["older"])
        for filters in ({}, {"status": "approved"}, {"status": "pending"}, {"status": "nonsense"}, {"kind": "x"},
                        {"holdout_violation": True}, {"kind": "k", "status": "pending"}):
            self.assertEqual(self.store.count_improvement_proposals(**filters),
                             len(self.store.iter_improvement_proposals(**filters)), filters)

    def test_status_filter_is_not_checked(self):
        # A status of another type compares unequal to every latest status:
        # it matches nothing and raises nothing.
        self.store.write_improvement_proposal(kind="k", summary="s")
        for status in (5, 0, 1.5, True, ["pending"], b"pending"):
            self.assertEqual(self.store.iter_improvement_proposals(status=status), [], status)
            self.assertEqual(self.store.iter_improvement_proposals(kind="k", status=status, limit=3), [], status)
            self.assertEqual(self.store.count_improvement_proposals(status=status), 0, status)
        self.assertEqual(self.store.count_improvement_proposals(status="pending"), 1)

    def test_decision_trail_is_append_only(self):
        pid = self.store.write_improvement_proposal(kind="k", summary="s")
        (decision,) = self.store.iter_proposal_decisions(pid)
        did = decision["decision_id"]
        for sql in ["update proposal_decision set status = 'approved'",
                    "delete from proposal_decision",
                    f"insert or replace into proposal_decision (decision_id, proposal_id, ts, status) "
                    f"values ({did}, {pid}, 't', 'approved')",
                    f"replace into proposal_decision (decision_id, proposal_id, ts, status) "
                    f"values ({did}, {pid}, 't', 'approved')",
                    f"insert into proposal_decision (decision_id, proposal_id, ts, status) "
                    f"values ({did}, {pid}, 't', 'approved') on conflict (decision_id) do update set status = "
                    f"excluded.status"]:
            with self.assertRaises(sqlite3.DatabaseError, msg=sql) as ctx:
                self.raw.execute(sql)
            self.assertIn("proposal_decision is append-only", str(ctx.exception))
            self.raw.rollback()
        self.assertEqual(self.store.iter_proposal_decisions(pid), [decision])
        self.store.record_proposal_decision(proposal_id=pid, status="rejected")
        self.assertEqual(len(self.store.iter_proposal_decisions(pid)), 2)


ACCEPT_SCRIPT = textwrap.dedent("""
    import sys
    from vesk_runtime.storage import SQLiteStore
    store = SQLiteStore(sys.argv[1])
    print("ready", flush=True)
    sys.stdin.readline()
    print(store.accept_identity_merge(sys.argv[2]), flush=True)
    store.close()
""")


class IdentityMergeRaceTest(StoreCase):
    def test_two_processes_accepting_rival_merges(self):
        # Two proposed merges absorb the same alias into different canonicals:
        # at most one of them may end accepted, whichever process wins.
        conn = self.store._connect()
        for node in ("e:a", "e:b", "e:c"):
            conn.execute(
                "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, "
                "updated_at, properties_json) values (?, 'entity', ?, 'n', 's', 'active', 1.0, 't', 't', '{}')",
                (node, node))
        first = ir.propose_merge(conn, canonical_node_id="e:a", alias_node_id="e:b", ns="n", scope="s")
        second = ir.propose_merge(conn, canonical_node_id="e:c", alias_node_id="e:b", ns="n", scope="s")
        conn.commit()
        conn.close()
        procs = [subprocess.Popen([sys.executable, "-c", ACCEPT_SCRIPT, self.path, mid], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for mid in (first, second)]
        for p in procs:
            self.assertEqual(p.stdout.readline().strip(), "ready")
        # Hold the write lock so that both accepts start before either can write.
        self.raw.execute("begin immediate")
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        time.sleep(0.5)
        self.raw.rollback()
        results = []
        for p in procs:
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
            results.append(out.strip())
        self.assertEqual(sorted(results), ["accepted", "conflict"])
        statuses = dict(self.raw.execute("select id, status from identity_merges").fetchall())
        self.assertEqual(sorted(statuses.values()), ["accepted", "conflict"])


if __name__ == "__main__":
    unittest.main()
