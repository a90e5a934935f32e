"""The self-hosted edition and the MCP server from Python, over a stand-in
public memory API module (the runtime's own is injected the same way)."""

import io
import json
import os
import signal
import socket
import sqlite3
import sys
import threading
import time
import types
import unittest
import urllib.error
import urllib.request

import vesk_runtime.selfhost as selfhost
import vesk_runtime.selfhost_mcp as mcp

TOKEN = "t" * 40


class FakeRuntime:
    def __init__(self):
        self.memories = []
        self.closed = 0

    def check_ready(self):
        return None

    def close(self):
        self.closed += 1


def fake_public_api():
    api = types.ModuleType("vesk_runtime.public_api")

    class PublicAPIInputError(ValueError):
        pass

    def remember(runtime, payload):
        text = str(payload.get("text") or "").strip()
        if not text:
            raise PublicAPIInputError("text is required")
        if text == "boom":
            raise RuntimeError("store down")
        if text == "locked":
            raise sqlite3.OperationalError("database is locked")
        if text == "no connection":
            raise TimeoutError("Could not acquire connection within 30.0s (pool_size=5, active=5)")
        if text == "disk full":
            raise sqlite3.OperationalError("database or disk is full")
        runtime.memories.append(text)
        return {"api_version": "v1", "accepted": True, "receipt_id": "rcpt_" + "0" * 32,
                "memory_count": 1, "namespace": "default", "scope": "thread", "session_id": None}

    def recall(runtime, payload):
        query = str(payload.get("query") or "").strip()
        if not query:
            raise PublicAPIInputError("query is required")
        found = [m for m in runtime.memories if query.lower() in m.lower()]
        return {"api_version": "v1", "query": query, "namespace": "default", "scope": "thread",
                "session_id": None,
                "memories": [{"id": "mem_" + "1" * 24, "text": m, "score": 1.0, "created_at": "x"}
                             for m in found]}

    def context(runtime, payload):
        r = recall(runtime, payload)
        r["context"] = "\n".join("- " + m["text"] for m in r["memories"])
        return r

    api.remember, api.recall, api.context = remember, recall, context
    api.PublicAPIInputError = PublicAPIInputError
    return api


class WithFakeApi(unittest.TestCase):
    def setUp(self):
        self._saved = sys.modules.get("vesk_runtime.public_api")
        sys.modules["vesk_runtime.public_api"] = fake_public_api()

    def tearDown(self):
        if self._saved is None:
            sys.modules.pop("vesk_runtime.public_api", None)
        else:
            sys.modules["vesk_runtime.public_api"] = self._saved


def run_lines(runtime, data, text_mode=False):
    out = io.StringIO()
    if text_mode:
        stream = io.StringIO(data.decode("utf-8"))
    else:
        stream = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8")
    mcp.run_selfhost_mcp_server(runtime, stream, out)
    return [json.loads(line) for line in out.getvalue().splitlines()]


class McpFromPython(WithFakeApi):
    def test_constants_and_error_class(self):
        self.assertEqual(mcp.JSONRPC_PARSE_ERROR, -32700)
        self.assertEqual(mcp.MAX_MCP_LINE_BYTES, 5000000)
        self.assertEqual(mcp.SUPPORTED_PROTOCOL_VERSIONS, ["2025-06-18", "2025-03-26", "2024-11-05"])
        with self.assertRaises(mcp.JsonRpcError) as ctx:
            mcp._dispatch_mcp_method(FakeRuntime(), "nope", {})
        self.assertEqual(ctx.exception.code, -32601)
        self.assertEqual(ctx.exception.message, "Method not found: nope")

    def test_bad_line_cap_fails_the_server_not_the_package(self):
        code = ("import os; os.environ['VESK_MCP_MAX_LINE_BYTES'] = 'x'\n"
                "import vesk_runtime.selfhost_mcp as m\n"
                "try:\n    m.MAX_MCP_LINE_BYTES\nexcept ValueError as e:\n    print('ValueError', e)\n")
        import subprocess
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("ValueError invalid literal for int() with base 10: 'x'", out.stdout)

    def test_tools_over_byte_and_text_streams(self):
        runtime = FakeRuntime()
        lines = (b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vesk_remember",'
                 b'"arguments":{"text":"caf\xc3\xa9 open at 8"}}}\n'
                 b'\xff\n'
                 b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vesk_recall",'
                 b'"arguments":{"query":"CAF\xc3\x89"}}}\n'
                 b'{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"vesk_context"}}\n')
        answers = run_lines(runtime, lines)
        self.assertEqual(runtime.memories, ["caf\u00e9 open at 8"])
        self.assertFalse(answers[0]["result"]["isError"])
        self.assertEqual(answers[1]["error"]["code"], -32700)
        self.assertEqual(answers[2]["result"]["structuredContent"]["memories"][0]["text"], "caf\u00e9 open at 8")
        self.assertEqual(answers[3]["result"]["content"][0]["text"], "query is required")
        self.assertTrue(answers[3]["result"]["isError"])
        text_answers = run_lines(runtime, b'{"jsonrpc":"2.0","id":9,"method":"ping"}', text_mode=True)
        self.assertEqual(text_answers, [{"id": 9, "jsonrpc": "2.0", "result": {}}])

    def test_failures_inside_and_outside_the_memory_api(self):
        runtime = FakeRuntime()
        call = b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vesk_remember","arguments":{"text":"boom"}}}\n'
        self.assertEqual(run_lines(runtime, call)[0]["result"]["content"][0]["text"], "Internal tool execution error")
        sys.modules["vesk_runtime.public_api"] = None  # the API cannot be loaded
        self.assertEqual(run_lines(runtime, call)[0]["error"], {"code": -32603, "message": "Internal error"})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SelfhostFromPython(WithFakeApi):
    def test_settings_helpers(self):
        self.assertEqual(selfhost.DEFAULT_DB_PATH, "/var/lib/vesk/vesk.db")
        os.environ["VESK_TEST_PORT_X"] = " 77 "
        try:
            self.assertEqual(selfhost._positive_int_env("VESK_TEST_PORT_X", default=1), 77)
            os.environ["VESK_TEST_PORT_X"] = "0"
            with self.assertRaisesRegex(RuntimeError, "^VESK_TEST_PORT_X must be between 1 and 65535$"):
                selfhost._positive_int_env("VESK_TEST_PORT_X", default=1)
        finally:
            del os.environ["VESK_TEST_PORT_X"]
        with self.assertRaisesRegex(RuntimeError, "^self-host API token is required$"):
            selfhost.create_selfhost_app(FakeRuntime(), api_token="")
        import vesk_runtime.server as server
        state = server.ShutdownState()
        app = selfhost.create_selfhost_app(FakeRuntime(), api_token=TOKEN, shutdown_state=state)
        self.assertIs(app.shutdown_state, state)

    def test_main_usage_error_exits_2(self):
        with self.assertRaises(SystemExit) as ctx:
            selfhost.main(["--db", "   "])
        self.assertEqual(ctx.exception.code, 2)

    def test_serves_a_python_runtime_and_drains_on_sigterm(self):
        runtime = FakeRuntime()
        app = selfhost.create_selfhost_app(runtime, api_token=TOKEN)
        self.assertIs(app.runtime, runtime)
        port = free_port()
        result = {}
        server = threading.Thread(target=lambda: result.setdefault("status", app.serve("127.0.0.1", port)))
        server.start()
        try:
            base = "http://127.0.0.1:%d" % port
            for _ in range(200):
                try:
                    with urllib.request.urlopen(base + "/v1/health", timeout=2) as r:
                        self.assertEqual(json.load(r)["edition"], "compiled-self-host")
                        break
                except OSError:  # refused, or no answer yet (a read time-out): not yet
                    time.sleep(0.02)

            def remember(text):
                req = urllib.request.Request(base + "/v1/memories", data=json.dumps({"text": text}).encode(),
                                             headers={"Authorization": "Bearer " + TOKEN,
                                                      "Content-Type": "application/json"})
                try:
                    with urllib.request.urlopen(req, timeout=5) as r:
                        return r.status, dict(r.headers), json.load(r)
                except urllib.error.HTTPError as e:
                    return e.code, dict(e.headers), json.load(e)

            def health():
                try:
                    with urllib.request.urlopen(base + "/v1/health", timeout=5) as r:
                        return r.status
                except urllib.error.HTTPError as e:
                    return e.code

            # A busy store is 503 with Retry-After; a full disk a 507 that
            # says so and degrades health until a write succeeds.
            for text in ("locked", "no connection"):
                status, headers, body = remember(text)
                self.assertEqual((status, headers.get("Retry-After"), body),
                                 (503, "1", {"detail": "Service overloaded, retry later"}), text)
            status, _headers, body = remember("disk full")
            self.assertEqual((status, body), (507, {"detail": "Insufficient storage: the disk holding the store is full"}))
            self.assertEqual(health(), 503)
            req = urllib.request.Request(base + "/v1/memories", data=b'{"text":"kettle is broken"}',
                                         headers={"Authorization": "Bearer " + TOKEN,
                                                  "Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=5) as r:
                self.assertTrue(json.load(r)["accepted"])
            self.assertEqual(health(), 200)
            bad = urllib.request.Request(base + "/v1/memories", data=b'{"text":" "}',
                                         headers={"Authorization": "Bearer " + TOKEN,
                                                  "Content-Type": "application/json"})
            with self.assertRaises(urllib.error.HTTPError) as ctx:
                urllib.request.urlopen(bad, timeout=5)
            self.assertEqual(ctx.exception.code, 400)
            self.assertEqual(json.load(ctx.exception), {"detail": "text is required"})
        finally:
            # Stopped whatever the checks find, so that a failure cannot hang the suite.
            os.kill(os.getpid(), signal.SIGTERM)
            server.join(30)
        self.assertFalse(server.is_alive())
        self.assertEqual(result["status"], 0)
        self.assertEqual(runtime.closed, 1)
        self.assertEqual(runtime.memories, ["kettle is broken"])


if __name__ == "__main__":
    unittest.main()
