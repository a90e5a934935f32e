"""The self-hosted service over a real runtime and database file, started as
its own process through the Python entry point, spoken to over HTTP."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

TOKEN = "t" * 40


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SelfhostOverRuntime(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.port = free_port()
        env = dict(os.environ, VESK_API_TOKEN=TOKEN)
        code = "import sys; from vesk_runtime.selfhost import main; main(sys.argv[1:])"
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code, "--host", "127.0.0.1", "--port", str(self.port),
             "--db", os.path.join(self.dir.name, "vesk.db")],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.base = "http://127.0.0.1:%d" % self.port
        for _ in range(500):
            try:
                with urllib.request.urlopen(self.base + "/v1/health", timeout=2):
                    return
            except (urllib.error.URLError, ConnectionError):
                if self.proc.poll() is not None:
                    self.fail("server exited: " + self.proc.stderr.read().decode())
                time.sleep(0.02)
        self.fail("server did not start")

    def tearDown(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(30), 0)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()

    def post(self, path, body):
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + TOKEN,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)

    def test_remember_then_recall_and_context(self):
        receipt = self.post("/v1/memories", {"text": "The staging database listens on port 5433.",
                                             "namespace": "ops"})
        self.assertTrue(receipt["accepted"])
        recalled = self.post("/v1/memories/recall", {"query": "staging database port", "namespace": "ops"})
        self.assertEqual(recalled["memories"][0]["text"], "The staging database listens on port 5433.")
        self.assertRegex(recalled["memories"][0]["id"], r"^mem_[0-9a-f]{24}$")
        ctx = self.post("/v1/context", {"query": "staging database", "namespace": "ops", "max_chars": 30})
        self.assertEqual(len(ctx["context"]), 30)
        other = self.post("/v1/memories/recall", {"query": "staging database port", "namespace": "dev"})
        self.assertEqual(other["memories"], [])
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.post("/v1/memories/recall", {"query": "x", "limit": 0})
        self.assertEqual(refused.exception.code, 400)
        self.assertEqual(json.load(refused.exception), {"detail": "limit must be between 1 and 50"})


if __name__ == "__main__":
    unittest.main()
