"""The Python surface of the J-Space workers: results and normalisation of
host objects, the disabled worker and the capabilities document, selection
from os.environ, the local worker with host analyzers and loaders, and the
remote worker against a worker service on 127.0.0.1."""

import hashlib
import http.server
import json
import os
import sys
import tempfile
import threading
import unittest
from pathlib import Path
from unittest import mock

from vesk_runtime import jspace
from vesk_runtime.jspace import (
    JLensResult,
    JLensUnavailable,
    LocalQwenJLensWorker,
    RemoteJLensWorker,
    UnavailableJLensWorker,
    jlens_worker_from_env,
    workspace_capabilities,
)

MODEL = "Qwen/Qwen2.5-0.5B-Instruct"
REF_HASH = "feb38b94176ce581c18b93490f78fa42538e3180299c32c3ddc5d1e5b1d94d97"
TOKEN = "py-token"


class ResultsAndNormalisation(unittest.TestCase):
    def test_host_objects_are_normalised(self):
        class Odd:
            def __str__(self):
                return "label"

        concepts = jspace._normalize_concepts(
            [
                {"label": "a", "module": object(), 1: "x", "score": 1.7},
                ("not", "a", "dict"),
                {"label": "b", "layer": 10**30, "rank": True, "source": ["x"]},
                {Odd(): "from str()"},
            ]
        )
        self.assertIsInstance(concepts, tuple)
        self.assertEqual(
            concepts,
            (
                {"label": "a", "score": 1.0, "id": "concept:0"},
                {"label": "b", "layer": 100000, "id": "concept:2"},
                {"label": "from str()", "id": "concept:3"},
            ),
        )
        for bad in (None, {}, ("a",), "text"):
            with self.assertRaisesRegex(ValueError, "^J-lens adapter response must contain a concepts list$"):
                jspace._normalize_concepts(bad)
        with self.assertRaises(OverflowError):
            jspace._normalize_concepts([{"label": "a", "score": 10**400}])

    def test_bounded_text_and_identity_helpers(self):
        self.assertEqual(jspace._bounded_text("é" * 300, field="label"), "é" * 240)
        self.assertEqual(len(jspace._bounded_text("x" * 2000, field="description")), 1024)
        with self.assertRaisesRegex(ValueError, "^J-lens concept id must be a string$"):
            jspace._bounded_text(5, field="id")
        self.assertEqual(jspace._ref_hash(MODEL, "main"), REF_HASH)
        self.assertTrue(jspace._valid_sha256(REF_HASH.upper()))
        self.assertFalse(jspace._valid_sha256(REF_HASH[:-1]))
        self.assertFalse(jspace._valid_sha256(None))

    def test_result_is_immutable_and_to_dict_copies(self):
        r = JLensResult("remote_authenticated_worker", "m", "r", "a" * 64, "b" * 64, [{"id": "x", "label": "y"}])
        self.assertTrue(r.identity_verified)
        self.assertIsInstance(r.concepts, tuple)
        with self.assertRaises(AttributeError):
            r.model = "other"
        d = r.to_dict()
        self.assertEqual(
            list(d),
            ["backend", "model", "revision", "model_artifact_hash", "lens_artifact_hash", "identity_verified", "concepts"],
        )
        d["concepts"][0]["label"] = "changed"
        self.assertEqual(r.concepts[0]["label"], "y")
        self.assertEqual(r, JLensResult("remote_authenticated_worker", "m", "r", "a" * 64, "b" * 64, ({"id": "x", "label": "y"},)))
        self.assertNotEqual(r, JLensResult("remote_authenticated_worker", "m", "r", "a" * 64, "b" * 64, (), False))


class DisabledAndCapabilities(unittest.TestCase):
    def test_disabled_worker(self):
        self.assertTrue(issubclass(JLensUnavailable, RuntimeError))
        for worker, reason in ((UnavailableJLensWorker(), "J-Space is disabled"), (UnavailableJLensWorker(reason="off now"), "off now"), (UnavailableJLensWorker(""), "")):
            cap = worker.capability()
            self.assertEqual(cap["reason"], reason)
            self.assertIsNot(cap, worker.capability())
            with self.assertRaises(JLensUnavailable) as caught:
                worker.analyze(messages=[], answer="x")
            self.assertEqual(str(caught.exception), reason)
        with self.assertRaises(TypeError):
            UnavailableJLensWorker().analyze([], "x")

    def test_document_embeds_the_capability_without_copying(self):
        class HostWorker:
            def __init__(self):
                self.cap = {"available": False, "backend": "host", "mode": "m", "reason": "r", "genuine_jacobian_lens": False}

            def capability(self):
                return self.cap

        w = HostWorker()
        doc = workspace_capabilities(w)
        self.assertIs(doc["jlens"], w.cap)
        self.assertEqual(
            json.dumps(workspace_capabilities(UnavailableJLensWorker()), separators=(",", ":")),
            '{"schema":"vesk-workspace-capabilities/v1","workspace_events":true,"append_only_replay":true,'
            '"post_sse":true,"raw_chain_of_thought_persisted":false,"raw_activations_persisted":false,'
            '"hosted_provider_traces_are_jspace":false,"jlens":{"available":false,"backend":"unavailable",'
            '"mode":"structured_workspace_only","reason":"J-Space is disabled","genuine_jacobian_lens":false}}',
        )

        class Broken:
            def capability(self):
                raise KeyError("boom")

        with self.assertRaises(KeyError):
            workspace_capabilities(Broken())


class Selection(unittest.TestCase):
    def select(self, **env):
        clean = {k: v for k, v in os.environ.items() if not k.startswith("VESK_JSPACE_")}
        clean.update(env)
        with mock.patch.dict(os.environ, clean, clear=True):
            return jlens_worker_from_env()

    def test_backends(self):
        opt_in = "J-Space is opt-in; set VESK_JSPACE_BACKEND to local or remote"
        self.assertEqual(self.select().capability()["reason"], opt_in)
        self.assertEqual(self.select(VESK_JSPACE_BACKEND=" Off ").capability()["reason"], opt_in)
        w = self.select(VESK_JSPACE_BACKEND="remote7", VESK_JSPACE_REMOTE_TIMEOUT="bad")
        self.assertIsInstance(w, UnavailableJLensWorker)
        self.assertEqual(w.reason, "unknown VESK_JSPACE_BACKEND: remote7")
        local = self.select(VESK_JSPACE_BACKEND=" Local ", VESK_JSPACE_LENS_ARTIFACT="~/lens.bin")
        self.assertIsInstance(local, LocalQwenJLensWorker)
        self.assertEqual(local.lens_artifact_path, Path(os.path.expanduser("~/lens.bin")))
        self.assertIsNone(local.model_manifest_path)
        remote = self.select(VESK_JSPACE_BACKEND="REMOTE", VESK_JSPACE_REMOTE_TIMEOUT=" 7 ",
                             VESK_JSPACE_REMOTE_ALLOWED_HOSTS="A.example,a.EXAMPLE, ,b.example")
        self.assertIsInstance(remote, RemoteJLensWorker)
        self.assertEqual(remote.timeout, 7)
        self.assertEqual(remote.allowed_hosts, frozenset({"a.example", "b.example"}))
        with self.assertRaises(ValueError):
            self.select(VESK_JSPACE_BACKEND="remote", VESK_JSPACE_REMOTE_TIMEOUT="10s")


class LocalWorker(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = Path(self.tmp.name)
        self.manifest = root / "manifest.json"
        self.lens = root / "lens.bin"
        self.manifest.write_text(json.dumps({"model": MODEL, "revision": "main"}), encoding="utf-8")
        self.lens.write_bytes(b"\x00lens" * 1000)
        self.calls = []
        self.pkg = root / "pkg"
        self.pkg.mkdir()
        (self.pkg / "jspace_test_analyzer.py").write_text(
            "IMPORTS = globals().get('IMPORTS', 0) + 1\n"
            "NOT_CALLABLE = 3\n"
            "def analyze(*, model, tokenizer, model_id, revision, messages, answer):\n"
            "    return {'concepts': [{'label': answer, 'module': model_id}]}\n",
            encoding="utf-8",
        )
        sys.path.insert(0, str(self.pkg))

    def tearDown(self):
        sys.path.remove(str(self.pkg))
        sys.modules.pop("jspace_test_analyzer", None)
        self.tmp.cleanup()

    def worker(self, **kw):
        args = dict(
            model_artifact_hash=hashlib.sha256(self.manifest.read_bytes()).hexdigest(),
            lens_artifact_hash=hashlib.sha256(self.lens.read_bytes()).hexdigest(),
            model_manifest_path=self.manifest,
            lens_artifact_path=str(self.lens),
            model_loader=self.loader,
        )
        args.update(kw)
        return LocalQwenJLensWorker(**args)

    def loader(self, **kw):
        self.calls.append(kw)
        return ("MODEL", "TOKENIZER")

    def test_defaults_without_the_library(self):
        cap = LocalQwenJLensWorker().capability()
        self.assertEqual(
            cap["reason"],
            "no external Jacobian-lens analyzer configured; local model manifest and lens artifact paths are required; "
            "transformers/torch are not installed",
        )
        self.assertEqual(list(cap)[-1], "downloads_enabled")

    def test_host_analyzer_gets_the_objects_unchanged(self):
        seen = {}
        messages = [{"role": "user", "content": "hi"}]

        def analyzer(**kw):
            seen.update(kw)
            return [{"label": "harbor"}]

        result = self.worker(analyzer=analyzer).analyze(messages=messages, answer="A")
        self.assertEqual(result.concepts, ({"label": "harbor", "id": "concept:0"},))
        self.assertIs(seen["messages"], messages)
        self.assertEqual((seen["model"], seen["tokenizer"], seen["model_id"]), ("MODEL", "TOKENIZER", MODEL))
        self.assertEqual(self.calls, [{"model": MODEL, "revision": "main", "local_files_only": True}])

    def test_reference_is_imported_once(self):
        w = self.worker(analyzer_ref="jspace_test_analyzer:analyze")
        self.assertTrue(w.capability()["available"])
        for answer in ("one", "two"):
            self.assertEqual(w.analyze(messages=[], answer=answer).concepts[0]["label"], answer)
        self.assertEqual(sys.modules["jspace_test_analyzer"].IMPORTS, 1)
        self.assertEqual(len(self.calls), 2)
        with self.assertRaisesRegex(TypeError, "^configured J-lens analyzer is not callable: jspace_test_analyzer:NOT_CALLABLE$"):
            self.worker(analyzer_ref="jspace_test_analyzer:NOT_CALLABLE").analyze(messages=[], answer="x")
        with self.assertRaises(ModuleNotFoundError):
            self.worker(analyzer_ref="no_such_module_for_jspace:f").analyze(messages=[], answer="x")

    def test_loader_must_give_two_values_and_artifact_swap_is_caught(self):
        w = self.worker(analyzer=lambda **kw: [], model_loader=lambda **kw: ("only",))
        with self.assertRaisesRegex(ValueError, "expected 2, got 1"):
            w.analyze(messages=[], answer="x")

        def swapping(**kw):
            self.lens.write_bytes(b"other")
            return []

        w = self.worker(analyzer=swapping)
        with self.assertRaisesRegex(ValueError, "^local lens artifact SHA-256 does not match configured identity$"):
            w.analyze(messages=[], answer="x")
        self.assertFalse(w.capability()["identity_verified"])


class _Service(http.server.BaseHTTPRequestHandler):
    lens_hash = "b" * 64

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.seen.append((self.headers["Authorization"], body))
        if self.headers["Authorization"] != "Bearer " + TOKEN:
            self.send_response(401)
            self.end_headers()
            return
        reply = json.dumps({"model": body["model"], "revision": body["revision"], "model_artifact_hash": "a" * 64,
                            "lens_artifact_hash": self.server.lens_hash, "concepts": [{"label": "tide"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


class RemoteWorker(unittest.TestCase):
    def setUp(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Service)
        self.server.seen = []
        self.server.lens_hash = "b" * 64
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/analyze" % self.server.server_address[1]

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()

    def worker(self, **kw):
        args = dict(endpoint=self.url, token=TOKEN, model=MODEL, model_artifact_hash="A" * 64, lens_artifact_hash="b" * 64)
        args.update(kw)
        return RemoteJLensWorker(**args)

    def test_socket_round_trip_and_identity_state(self):
        w = self.worker()
        self.assertEqual(w.timeout, 30)
        self.assertEqual(w.capability()["mode"], "jacobian_lens_pending_identity")
        r = w.analyze(messages=[{"role": "user", "content": "q"}], answer="A")
        self.assertEqual(r.model_artifact_hash, "a" * 64)
        self.assertEqual(r.concepts, ({"label": "tide", "id": "concept:0"},))
        self.assertEqual(self.server.seen[0][1]["schema"], "vesk-jlens-request/v1")
        self.assertIs(self.server.seen[0][1]["return_raw_activations"], False)
        self.assertEqual(workspace_capabilities(w)["jlens"]["mode"], "jacobian_lens")
        self.server.lens_hash = "c" * 64
        with self.assertRaisesRegex(ValueError, "^remote J-lens response lens artifact identity mismatch$"):
            w.analyze(messages=[], answer="A")
        cap = w.capability()
        self.assertFalse(cap["identity_verified"])
        self.assertEqual(cap["mode"], "jacobian_lens_pending_identity")
        self.assertNotIn(TOKEN, json.dumps(cap))

    def test_unavailable_and_host_transport(self):
        w = self.worker(token="")
        with self.assertRaisesRegex(JLensUnavailable, "^endpoint, token, model, and revision are required$"):
            w.analyze(messages=[], answer="A")
        self.assertEqual(self.server.seen, [])
        seen = []

        def transport(endpoint, token, body, timeout):
            seen.append((timeout, list(body)))
            return {"model": MODEL, "revision": 1, "model_artifact_hash": "a" * 64, "lens_artifact_hash": "b" * 64, "concepts": []}

        w = self.worker(revision="1", timeout=2.9, transport=transport)
        self.assertEqual(w.analyze(messages=[], answer="A").revision, "1")
        self.assertEqual(seen, [(2, ["schema", "model", "revision", "messages", "answer", "return_raw_activations"])])

    def test_transport_and_validation_functions(self):
        out = jspace._remote_transport(self.url, TOKEN, {"model": "m", "revision": "r"}, 0)
        self.assertEqual(out["lens_artifact_hash"], "b" * 64)
        with self.assertRaisesRegex(ValueError, "exceeds the configured byte limit"):
            jspace._remote_transport(self.url, TOKEN, {"model": "m", "revision": "r"}, 5, max_response_bytes=10)
        with self.assertRaisesRegex(ValueError, "^remote J-lens endpoint must use HTTPS unless it is loopback$"):
            jspace._validate_remote_endpoint("http://10.1.2.3/x")
        with self.assertRaisesRegex(ValueError, "does not appear to be an IPv4 or IPv6 address"):
            jspace._validate_remote_endpoint(self.url, pinned_ips={"nope"})
        self.assertIsNone(jspace._validate_remote_endpoint(self.url))
        w = self.worker()
        w.allowed_hosts = {"x"}
        self.assertEqual(w.allowed_hosts, frozenset({"x"}))


if __name__ == "__main__":
    unittest.main()
