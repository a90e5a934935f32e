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

    def test_the_same_text_in_another_namespace_session_or_scope_keeps_the_first(self):
        text = "Deploy key rotation happens every Friday."
        places = [{"namespace": "alpha"}, {"namespace": "beta"}, {"namespace": "alpha", "session_id": "s-1"},
                  {"namespace": "alpha", "scope": "user"}]
        for place in places:
            self.post("/v1/memories", dict(place, text=text))
        self.post("/v1/memories", dict(places[0], text=text))  # again in the first place
        ids = set()
        for place in places:
            memories = self.post("/v1/memories/recall", dict(place, query="deploy key rotation"))["memories"]
            self.assertEqual([m["text"] for m in memories], [text], place)
            ids.add(memories[0]["id"])
        self.assertEqual(len(ids), len(places))


class McpOverRuntime(unittest.TestCase):
    """The MCP loop in this process over a real runtime and the real memory API."""

    def test_the_same_text_in_another_namespace_session_or_scope_keeps_the_first(self):
        import io
        from vesk_runtime import VeskRuntime
        import vesk_runtime.selfhost_mcp as mcp
        text = "Deploy key rotation happens every Friday."
        places = [{"namespace": "alpha"}, {"namespace": "beta"}, {"namespace": "alpha", "session_id": "s-1"},
                  {"namespace": "alpha", "scope": "user"}]
        calls = [("vesk_remember", dict(place, text=text)) for place in places]
        calls += [("vesk_recall", dict(place, query="deploy key rotation")) for place in places]
        lines = "".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                    "params": {"name": name, "arguments": args}}) + "\n"
                        for i, (name, args) in enumerate(calls))
        with tempfile.TemporaryDirectory() as d, VeskRuntime(os.path.join(d, "vesk.db")) as rt:
            out = io.StringIO()
            mcp.run_selfhost_mcp_server(rt, io.StringIO(lines), out)
        answers = [json.loads(line)["result"] for line in out.getvalue().splitlines()]
        self.assertEqual(len(answers), len(calls))
        recalls = answers[len(places):]
        for place, answer in zip(places, recalls):
            self.assertFalse(answer["isError"])
            memories = answer["structuredContent"]["memories"]
            self.assertEqual([m["text"] for m in memories], [text], place)
        self.assertEqual(len({a["structuredContent"]["memories"][0]["id"] for a in recalls}), len(places))


if __name__ == "__main__":
    unittest.main()
