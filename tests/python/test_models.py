"""Embedding models through the host surface: the hash model's goldens, the
settings and the factory, the HTTP model against a scripted loopback
server (retries, redirects, the key), and the sentence-embedding layer
loading a fake sentence_transformers package lazily."""
import http.server
import json
import os
import sys
import threading
import types
import unittest
import urllib.error
from unittest import mock

from vesk_runtime import models
from vesk_runtime.models import (
    EmbeddingSettings,
    HashEmbeddingModel,
    OpenAICompatibleEmbeddingModel,
    SentenceTransformerModel,
    _coerce_positive_int,
    _normalize,
    cosine,
    default_embedding_model,
    embedding_settings_from_env,
)

EMBED_VARS = [
    "VESK_EMBEDDING_PROVIDER", "VESK_EMBEDDING_MODEL", "VESK_EMBEDDING_BASE_URL",
    "VESK_EMBEDDING_API_KEY_ENV", "VESK_EMBEDDING_TIMEOUT_S", "VESK_EMBEDDING_DIMENSIONS",
]


def clean_env(**values):
    env = {k: v for k, v in os.environ.items() if k not in EMBED_VARS}
    env.update(values)
    return mock.patch.dict(os.environ, env, clear=True)


class HashModelTest(unittest.TestCase):
    def test_goldens_and_fields(self):
        m = HashEmbeddingModel()
        self.assertEqual((m.name, m.dimension), ("hash-bow-v1", 64))
        v = m.embed("Hello world")
        self.assertIsInstance(v, list)
        self.assertEqual(v[34], 0.7071067811865475)
        self.assertEqual(v[58], -0.7071067811865475)
        self.assertEqual(sum(1 for x in v if x), 2)
        self.assertEqual(m.embed("abc")[63], -1.0)
        self.assertEqual(m.embed(""), [0.0] * 64)
        self.assertEqual(HashEmbeddingModel(dimension=8), HashEmbeddingModel("hash-bow-v1", 8))
        self.assertEqual(repr(m), "HashEmbeddingModel(name='hash-bow-v1', dimension=64)")
        m.dimension = 7
        self.assertEqual(len(m.embed("a b c")), 7)

    def test_helpers(self):
        self.assertEqual(_normalize([3.0, 4.0]), [0.6, 0.8])
        self.assertEqual(_normalize([]), [])
        self.assertEqual(cosine([1.0, 0.0], [1.0]), 0.0)
        self.assertAlmostEqual(cosine([1, 2], [2, 4]), 1.0, places=15)
        self.assertEqual(models._tokens("a\tb  C"), ["a\tb", "c"])
        self.assertIsNone(models._numpy)


class SettingsTest(unittest.TestCase):
    def test_defaults_and_factory(self):
        with clean_env():
            self.assertEqual(embedding_settings_from_env(), EmbeddingSettings())
            self.assertEqual(default_embedding_model(), HashEmbeddingModel())
        with self.assertRaises(Exception):
            EmbeddingSettings().provider = "x"  # frozen

    def test_provider_groups(self):
        cases = [
            (" Hash ", HashEmbeddingModel), ("deterministic", HashEmbeddingModel), ("", HashEmbeddingModel),
            ("ST", SentenceTransformerModel), ("sbert", SentenceTransformerModel),
            ("openai", OpenAICompatibleEmbeddingModel), ("OpenAI-Compatible", OpenAICompatibleEmbeddingModel),
        ]
        for provider, cls in cases:
            with self.subTest(provider=provider), clean_env(VESK_EMBEDDING_PROVIDER=provider):
                self.assertIsInstance(default_embedding_model(), cls)
        with clean_env(VESK_EMBEDDING_PROVIDER="Sentence_Transformers"):
            with self.assertRaisesRegex(ValueError, "^Unsupported embedding provider: sentence_transformers$"):
                default_embedding_model()
        with clean_env(VESK_EMBEDDING_PROVIDER="st"):
            self.assertEqual(default_embedding_model().name, "st:text-embedding-3-small")

    def test_http_settings_reach_the_model(self):
        with clean_env(VESK_EMBEDDING_PROVIDER="openai", VESK_EMBEDDING_MODEL="m1", VESK_EMBEDDING_DIMENSIONS=" 256 ",
                       VESK_EMBEDDING_TIMEOUT_S="2.5", VESK_EMBEDDING_BASE_URL="http://127.0.0.1:9/e",
                       VESK_EMBEDDING_API_KEY_ENV="K"):
            m = default_embedding_model()
            self.assertEqual((m.model, m.dimensions, m.dimension, m.timeout_s, m.base_url, m.api_key_env, m.name),
                             ("m1", 256, 256, 2.5, "http://127.0.0.1:9/e", "K", "openai-compatible:m1"))

    def test_number_readers(self):
        self.assertIsNone(_coerce_positive_int(None))
        self.assertIsNone(_coerce_positive_int("  "))
        self.assertEqual(_coerce_positive_int(" 7 "), 7)
        for bad in ("0", "-3"):
            with self.assertRaisesRegex(ValueError, "^Embedding dimensions must be a positive integer$"):
                _coerce_positive_int(bad)
        with self.assertRaises(ValueError):
            _coerce_positive_int("12.5")
        with clean_env(VESK_EMBEDDING_TIMEOUT_S="soon"), self.assertRaises(ValueError):
            embedding_settings_from_env()


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.seen.append((self.path, dict(self.headers), body))
        status, payload, headers = self.server.script.pop(0) if self.server.script else (200, b"{}", {})
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


def serve():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ScriptedHandler)
    server.seen, server.script = [], []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class HttpModelTest(unittest.TestCase):
    def setUp(self):
        self.server = serve()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.env = mock.patch.dict(os.environ, {"VESK_TEST_KEY": "sk-xyz"})
        self.env.start()
        self.addCleanup(self.env.stop)

    def model(self, **kw):
        m = OpenAICompatibleEmbeddingModel(
            "x", api_key_env="VESK_TEST_KEY", base_url=f"http://127.0.0.1:{self.server.server_port}/v1/e", **kw)
        m._base_delay = 0.001
        return m

    def test_value_semantics(self):
        self.assertEqual(OpenAICompatibleEmbeddingModel("x"), OpenAICompatibleEmbeddingModel("x", dimension=1536))
        self.assertNotEqual(OpenAICompatibleEmbeddingModel("x"), OpenAICompatibleEmbeddingModel("y"))
        m = OpenAICompatibleEmbeddingModel("x", name="mine", dimensions=8, dimension=3)
        self.assertEqual((m.name, m.dimension, m.dimensions), ("mine", 8, 8))

    def test_request_and_answer(self):
        m = self.model(dimensions=3)
        self.server.script = [(200, json.dumps({"data": [{"embedding": [0, 3, 4]}]}).encode(), {})]
        self.assertEqual(m.embed("héllo\n"), [0.0, 0.6, 0.8])
        path, headers, body = self.server.seen[0]
        self.assertEqual(path, "/v1/e")
        self.assertEqual(headers["Authorization"], "Bearer sk-xyz")
        self.assertEqual(body, b'{"model": "x", "input": "h\\u00e9llo\\n", "dimensions": 3}')

    def test_retries_then_http_error(self):
        m = self.model(dimension=2)
        self.server.script = [(503, b"", {}), (429, b"", {}), (200, b'{"data": [{"embedding": [1, 0]}]}', {})]
        self.assertEqual(m.embed("a"), [1.0, 0.0])
        self.assertEqual(len(self.server.seen), 3)
        self.server.script = [(401, b"", {})]
        with self.assertRaises(urllib.error.HTTPError) as ctx:
            m.embed("a")
        self.assertEqual(ctx.exception.code, 401)
        self.assertEqual(len(self.server.seen), 4)

    def test_redirect_is_refused(self):
        other = serve()
        self.addCleanup(other.server_close)
        self.addCleanup(other.shutdown)
        m = self.model()
        self.server.script = [(307, b"", {"Location": f"http://127.0.0.1:{other.server_port}/steal"})]
        with self.assertRaises(urllib.error.HTTPError) as ctx:
            m.embed("a")
        self.assertEqual(ctx.exception.code, 307)
        self.assertEqual(other.seen, [])

    def test_drift_bad_json_and_missing_key(self):
        m = self.model()
        self.server.script = [(200, json.dumps({"data": [{"embedding": [0.1] * 3072}]}).encode(), {})]
        with self.assertRaisesRegex(RuntimeError, "provider returned 3072 dims, expected 1536"):
            m.embed("a")
        self.server.script = [(200, b"{oops", {})]
        with self.assertRaises(json.JSONDecodeError):
            m.embed("a")
        with mock.patch.dict(os.environ, {"VESK_TEST_KEY": ""}):
            with self.assertRaisesRegex(RuntimeError, "^Missing API key in VESK_TEST_KEY$"):
                m.embed("a")
        self.assertEqual(len(self.server.seen), 2)
        m.base_url = "http://127.0.0.1:1/e"
        with self.assertRaises(urllib.error.URLError):
            m.embed("a")


class FakeSentenceModel:
    loads = []

    def __init__(self, source, **options):
        FakeSentenceModel.loads.append((source, options))

    def encode(self, text, convert_to_numpy=False):
        assert convert_to_numpy is True
        return types.SimpleNamespace(tolist=lambda: [3.0, 4.0, 0.0])

    def get_sentence_embedding_dimension(self):
        return 3


class SentenceModelTest(unittest.TestCase):
    def test_not_installed(self):
        with mock.patch.dict(sys.modules, {"sentence_transformers": None}):
            m = SentenceTransformerModel()
            with self.assertRaisesRegex(RuntimeError, "^sentence-transformers is not installed$") as ctx:
                m.embed("x")
            self.assertIsInstance(ctx.exception.__cause__, ImportError)
            self.assertIsNone(m._model)

    def test_lazy_load_through_the_host_package(self):
        FakeSentenceModel.loads = []
        fake = types.ModuleType("sentence_transformers")
        fake.SentenceTransformer = FakeSentenceModel
        hub = types.ModuleType("huggingface_hub")
        hub.snapshot_download = lambda repo_id, revision, local_files_only: f"/snap/{repo_id}@{revision}"
        with mock.patch.dict(sys.modules, {"sentence_transformers": fake, "huggingface_hub": hub}):
            m = SentenceTransformerModel("repo/x", revision="main")
            self.assertEqual((m.name, m.dimension), ("st:repo/x@main", 384))
            self.assertEqual(m.embed("hi"), [0.6, 0.8, 0.0])
            self.assertEqual(m.dimension, 3)
            self.assertIsInstance(m._model, FakeSentenceModel)
            m.embed("again")
            local = SentenceTransformerModel("repo/y", revision="v2", local_files_only=True)
            local.embed("x")
        self.assertEqual(FakeSentenceModel.loads, [("repo/x", {"revision": "main"}), ("/snap/repo/y@v2", {})])
        self.assertEqual(SentenceTransformerModel("a", name="custom").name, "custom")
        self.assertIn("_model=None", repr(SentenceTransformerModel()))


if __name__ == "__main__":
    unittest.main()
