"""The local-model claim extractor as the host uses it, against a model
server of the test's own on 127.0.0.1 (GET /api/tags, POST /api/generate)."""

import http.server
import json
import os
import tempfile
import threading
import unittest
from unittest import mock

from vesk_runtime import VeskRuntime, nl, nl_extract, public_api


class _ModelServer(http.server.ThreadingHTTPServer):
    """Answers every generate request with `answer`, or with answer(body) when it is callable."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.digest = "sha256:abc"
        self.answer = nl_extract._EXAMPLE_OUT
        self.status = 200
        self.requests = []
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _send(self, status, payload):
        body = payload.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.server.requests.append(("GET", self.path, None))
        models = [{"name": "qwen2.5:3b", "model": "qwen2.5:3b", "digest": self.server.digest}]
        self._send(200, json.dumps({"models": models}))

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.requests.append(("POST", self.path, body))
        answer = self.server.answer(body) if callable(self.server.answer) else self.server.answer
        self._send(self.server.status, json.dumps({"response": answer, "done": True}))


class OllamaExtractorTest(unittest.TestCase):
    def setUp(self):
        self.server = _ModelServer()
        self.addCleanup(self.server.close)

    def test_extract_grounds_the_model_answer(self):
        ex = nl_extract.OllamaExtractor(model="qwen2.5:3b", host=self.server.origin, timeout=5)
        got = ex.extract(nl_extract._EXAMPLE_IN)
        self.assertEqual([e.name for e in got.entities], ["Ondrel", "community center"])
        (claim,) = got.claims
        self.assertEqual(claim.facets(), {"who": "Ondrel", "what": "an evening pottery class at the community center",
                                          "where": "community center", "how": "evening pottery class"})
        self.assertEqual(claim.span_for("who"), nl_extract.GroundedSpan("subject", "Ondrel", 0, 6))
        method, path, body = self.server.requests[-1]
        self.assertEqual((method, path), ("POST", "/api/generate"))
        self.assertEqual(body["options"], {"temperature": 0.0, "seed": 7, "num_ctx": 2048, "num_predict": 256})
        self.assertIs(body["stream"], False)
        self.assertTrue(nl_extract.Extraction().is_empty())

    def test_strict_digest_and_failures(self):
        ex = nl_extract.OllamaExtractor(model="qwen2.5:3b", host=self.server.origin, timeout=5, strict=True,
                                        model_digest="sha256:abc")
        self.assertEqual(ex.config_metadata()["model_digest"], "sha256:abc")
        self.server.digest = "sha256:changed"
        with self.assertRaisesRegex(RuntimeError, r"^grounded fact extraction failed for model 'qwen2.5:3b'$"):
            ex.extract("Ann owns a boat.")
        self.server.digest = "sha256:abc"
        self.server.answer = "{not json"
        lenient = nl_extract.OllamaExtractor(model="qwen2.5:3b", host=self.server.origin, timeout=5)
        self.assertTrue(lenient.extract("Ann owns a boat.").is_empty())
        self.server.status = 500
        self.assertTrue(lenient.extract("Ann owns a boat.").is_empty())
        with self.assertRaisesRegex(ValueError, "credential-free"):
            nl_extract.OllamaExtractor(host="http://u:p@127.0.0.1:1")._validated_host(False)


class ModelRoadTest(unittest.TestCase):
    """compile_nl, ingest_conversation_turn and remember with the model road."""

    def setUp(self):
        self.server = _ModelServer()
        self.addCleanup(self.server.close)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def env(self):
        keep = {k: v for k, v in os.environ.items() if not k.startswith(("VESK_NL_", "VESK_OLLAMA_"))}
        keep.update(VESK_NL_EXTRACTOR="ollama", VESK_OLLAMA_HOST=self.server.origin, VESK_OLLAMA_TIMEOUT_S="5")
        return mock.patch.dict(os.environ, keep, clear=True)

    def test_compile_nl_with_passed_and_environment_extractors(self):
        ex = nl_extract.OllamaExtractor(model="qwen2.5:3b", host=self.server.origin, timeout=5)
        batch = nl.compile_nl(nl_extract._EXAMPLE_IN, extractor=ex)
        model = [r for r in batch.records if r.kind == nl.RecordKind.CLM and r.attrs.get("predicate") == "teaches"]
        self.assertEqual(len(model), 1)
        self.assertEqual(model[0].ext["extractor"]["model_digest"], "sha256:abc")
        self.assertEqual(model[0].ext["extraction_method"], "grounded_local_model")
        with self.env():
            batch = nl.compile_nl(nl_extract._EXAMPLE_IN)
        self.assertTrue(any(r.attrs.get("predicate") == "teaches" for r in batch.records))

    def test_host_extractor_claim_policy_and_missing_subject(self):
        class Turn:
            strict = False

            def __init__(self, subject):
                self.subject = subject

            def extract(self, text):
                spans = [nl_extract.GroundedSpan("subject", "I", 0, 1), nl_extract.GroundedSpan("relation", "own", 2, 5),
                         nl_extract.GroundedSpan("object", "a boat", 6, 12)]
                claim = nl_extract.ExtractedClaim(self.subject, "own", "a boat", source_spans=spans) \
                    if self.subject is not None else type("C", (), {"subject": None, "relation": "own", "obj": "a boat",
                                                                     "source_spans": ()})()
                return nl_extract.Extraction(claims=[claim]) if self.subject is not None else \
                    type("E", (), {"entities": (), "claims": (claim,)})()

        with VeskRuntime(os.path.join(self.dir.name, "v.db")) as rt:
            report = rt.ingest_conversation_turn("[Ann 2023-05-08] I own a boat.", extractor=Turn("I"), speaker="Ann",
                                                 source_timestamp="2023-05-08", derived_fact_policy="grounded-clm/1")
            self.assertTrue(report.stored_ids)
            batch = nl.compile_nl("[Ann 2023-05-08] I own a boat.", extractor=Turn("I"), speaker="Ann",
                                  source_timestamp="2023-05-08", derived_fact_policy="grounded-clm/1")
            (fact,) = [r for r in batch.records if r.kind == nl.RecordKind.CLM and r.attrs.get("predicate") == "own"]
            self.assertEqual(fact.attrs["subject_label"], "Ann")
            with self.assertRaisesRegex(ValueError, "no resolved subject label"):
                nl.compile_nl("Ann owns a boat.", extractor=Turn(None))

    def test_sentence_fact_extractor_under_its_policy(self):
        self.server.answer = json.dumps({"facts": [{"fact": "Ann owns a boat.", "evidence_sentence_index": 0}]})
        ex = nl_extract.OllamaSentenceFactExtractor(model="qwen2.5:3b", host=self.server.origin, timeout=5)
        (fact,) = ex.extract_sentence_facts("I own a boat.", speaker="Ann")
        self.assertEqual((fact.fact, fact.evidence_start, fact.evidence_end), ("Ann owns a boat.", 0, 13))
        batch = nl.compile_nl("[Ann 2023-05-08] I own a boat.", extractor=ex, speaker="Ann",
                              source_timestamp="2023-05-08", derived_fact_policy="sentence-grounded-clm/1")
        (record,) = [r for r in batch.records if r.attrs.get("predicate") == "sentence_fact"]
        self.assertEqual(record.ext["source_sentence"]["start"], 17)
        self.assertEqual(record.ext["extractor"]["type"], "ollama-sentence-grounded")

    def test_remember_runs_the_environment_extractor(self):
        with self.env(), VeskRuntime(os.path.join(self.dir.name, "r.db")) as rt:
            receipt = public_api.remember(rt, {"text": nl_extract._EXAMPLE_IN, "namespace": "demo"})
            self.assertTrue(receipt)
        self.assertTrue(any(m == "POST" and p == "/api/generate" for m, p, _ in self.server.requests))


if __name__ == "__main__":
    unittest.main()
