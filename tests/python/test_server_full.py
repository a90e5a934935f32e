"""The full HTTP edition's launcher from Python (vesk_runtime.server)."""

import contextlib
import errno
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from unittest import mock

import vesk_runtime.server as server

SAFETY_VARS = ("VESK_API_TOKEN", "VESK_API_RATE_LIMIT", "VESK_API_RATE_LIMIT_PER_MINUTE",
               "VESK_API_ALLOW_REMOTE_NO_TOKEN", "VESK_API_ALLOW_INSECURE_REMOTE",
               "VESK_API_ALLOW_PROCESS_LOCAL_RATE_LIMIT")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in SAFETY_VARS}
    env.update(extra)
    return mock.patch.dict(os.environ, env, clear=True)


@contextlib.contextmanager
def served(test, app):
    """Serves a built application on a free loopback port for the block."""
    bound = []
    ready = threading.Event()
    thread = threading.Thread(target=lambda: app.serve("127.0.0.1", 0, lambda p: (bound.append(p), ready.set())))
    thread.start()
    try:
        test.assertTrue(ready.wait(20))
        yield bound[0]
    finally:
        app.stop()
        thread.join(30)


class LaunchTest(unittest.TestCase):
    def test_settings_readers(self):
        self.assertFalse(server._is_remote_bind(" LocalHost "))
        self.assertFalse(server._is_remote_bind("[::1]"))
        self.assertTrue(server._is_remote_bind("127.0.0.2"))
        with clean_env(VESK_API_CORS_ORIGINS=" OFF "):
            self.assertEqual(server._cors_origins_from_env(), [])
        with clean_env():
            os.environ.pop("VESK_API_CORS_ORIGINS", None)
            self.assertEqual(server._cors_origins_from_env(),
                             ["http://127.0.0.1:5173", "http://localhost:5173"])
            self.assertFalse(server._env_truthy("VESK_API_ALLOW_REMOTE_NO_TOKEN"))

    def test_refusals_raise_runtime_error_and_change_nothing(self):
        with clean_env(VESK_SERVER_DB="before.db"):
            with self.assertRaisesRegex(RuntimeError, "^Refusing to bind API to a non-loopback host without an "
                                                      "authentication token"):
                server.run_server(host="0.0.0.0", port=0, db="after.db")
            self.assertEqual(os.environ["VESK_SERVER_DB"], "before.db")
            with self.assertRaisesRegex(RuntimeError, "^Refusing to bind"):
                server.main(["--host", "0.0.0.0"])
            with self.assertRaises(SystemExit) as cm:
                server.main(["--port", "abc"])
            self.assertEqual(cm.exception.code, 2)

    def test_help_describes_every_option_and_reload_is_refused_with_what_to_do(self):
        code = "import sys, vesk_runtime.server as s; s.main(sys.argv[1:])"
        helped = subprocess.run([sys.executable, "-c", code, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(helped.returncode, 0, helped.stderr)
        rows = {line.split()[0]: line for line in helped.stdout.splitlines() if line.startswith("  --")}
        self.assertEqual(sorted(rows), ["--db", "--host", "--port", "--reload", "--workers"])
        for option, line in rows.items():
            with self.subTest(option=option):
                words = line.split(None, 1)[1].split()
                if option != "--reload":
                    words = words[1:]  # the value's name
                self.assertGreaterEqual(len(words), 4, line)
        refusal = "--reload is not supported: this server runs in one process and watches no files; " \
                  "after a change, stop it (Ctrl-C) and start it again"
        with tempfile.TemporaryDirectory() as work:
            for argv in (["--reload"], ["--db", os.path.join(work, "vesk.db"), "--port", "0", "--reload"]):
                with self.subTest(argv=argv):
                    done = subprocess.run([sys.executable, "-c", code] + argv, capture_output=True, text=True,
                                          timeout=60)
                    self.assertEqual(done.returncode, 2)
                    self.assertEqual(done.stderr.splitlines()[-1], "vesk-server: error: " + refusal)
                    self.assertNotIn("serving on", done.stderr)
            with self.assertRaises(ValueError) as raised:
                server.run_server("127.0.0.1", 0, os.path.join(work, "vesk.db"), reload=True)
            self.assertEqual(str(raised.exception), refusal)
            self.assertEqual(os.listdir(work), [])

    def test_default_webui_is_the_dashboard_laid_out_beside_the_module(self):
        with clean_env():
            os.environ.pop("VESK_WEBUI_DIR", None)
            ui = server.webui_dir()
            self.assertIsInstance(ui, pathlib.Path)
            self.assertTrue((ui / "dashboard.html").is_file())
            self.assertTrue((ui / "dashboard.js").is_file())
        with clean_env(VESK_WEBUI_DIR=tempfile.mkdtemp()):
            self.assertIsNone(server.webui_dir())

    def test_python_main_serves_the_dashboard_and_the_api(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        work = tempfile.mkdtemp()
        env = {k: v for k, v in os.environ.items() if k not in SAFETY_VARS + ("VESK_WEBUI_DIR",)}
        code = "import vesk_runtime.server as s; s.main(['--port', '%d', '--db', %r])" % (
            port, os.path.join(work, "vesk.db"))
        proc = subprocess.Popen([sys.executable, "-c", code], env=env, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 20
            while True:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=2) as r:
                        self.assertEqual(r.status, 200)
                    break
                except OSError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.1)
            with urllib.request.urlopen("http://localhost:%d/" % port, timeout=5) as r:
                self.assertIn(b"dashboard.js", r.read())
        finally:
            proc.terminate()
            _, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, err)


@unittest.skipUnless(os.environ.get("VESK_SELFHOST_PROGRAM"), "the compiled programs are not built")
class TakenPortTest(unittest.TestCase):
    def test_every_server_command_line_reports_a_taken_port_alike_before_opening_its_database(self):
        selfhost_program = os.environ["VESK_SELFHOST_PROGRAM"]
        command_lines = {
            "vesk-server": [os.path.join(os.path.dirname(selfhost_program), "vesk-server")],
            "vesk-selfhost": [selfhost_program],
            "server.main": [sys.executable, "-c", "import sys, vesk_runtime.server as s; s.main(sys.argv[1:])"],
            "selfhost.main": [sys.executable, "-c", "import sys, vesk_runtime.selfhost as s; s.main(sys.argv[1:])"],
        }
        env = {k: v for k, v in os.environ.items() if k not in SAFETY_VARS + ("VESK_API_TOKEN_FILE", "VESK_DEBUG")}
        env["VESK_API_TOKEN"] = "t" * 40  # the self-hosted edition needs one; on loopback the full one takes it
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            port = held.getsockname()[1]
            for name, argv in command_lines.items():
                with self.subTest(name), tempfile.TemporaryDirectory() as work:
                    db = os.path.join(work, "vesk.db")
                    proc = subprocess.run(argv + ["--host", "127.0.0.1", "--port", str(port), "--db", db],
                                          env=env, capture_output=True, text=True, timeout=60)
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertEqual(proc.stderr.splitlines()[-1],
                                     "error: could not bind to address 127.0.0.1:%d: address already in use" % port)
                    self.assertNotIn("serving on", proc.stderr)
                    self.assertEqual(os.listdir(work), [])

    def test_every_server_command_line_opens_vesk_server_db_before_vesk_db_path(self):
        selfhost_program = os.environ["VESK_SELFHOST_PROGRAM"]
        command_lines = {
            "vesk-server": [os.path.join(os.path.dirname(selfhost_program), "vesk-server")],
            "vesk-selfhost": [selfhost_program],
            "server.main": [sys.executable, "-c", "import sys, vesk_runtime.server as s; s.main(sys.argv[1:])"],
        }
        base = {k: v for k, v in os.environ.items() if k not in SAFETY_VARS + ("VESK_API_TOKEN_FILE", "VESK_DEBUG")}
        base["VESK_API_TOKEN"] = "t" * 40
        # (VESK_SERVER_DB, VESK_DB_PATH, the file opened)
        cases = [("server.db", "path.db", "server.db"), ("  ", "path.db", "path.db"), (None, "path.db", "path.db")]
        for name, argv in command_lines.items():
            for server_db, db_path, opened in cases:
                with self.subTest(name, server_db=server_db), tempfile.TemporaryDirectory() as work:
                    env = dict(base, VESK_DB_PATH=os.path.join(work, db_path))
                    env.pop("VESK_SERVER_DB", None)
                    if server_db is not None:
                        env["VESK_SERVER_DB"] = os.path.join(work, server_db) if server_db.strip() else server_db
                    with socket.socket() as free:  # (vesk-selfhost takes no port 0)
                        free.bind(("127.0.0.1", 0))
                        port = free.getsockname()[1]
                    proc = subprocess.Popen(argv + ["--host", "127.0.0.1", "--port", str(port)], env=env,
                                            stderr=subprocess.PIPE, text=True)
                    try:
                        for line in proc.stderr:
                            if "serving on" in line:
                                break
                    finally:
                        proc.terminate()
                        proc.communicate(timeout=30)
                    self.assertEqual(sorted(f for f in os.listdir(work) if f.endswith(".db")), [opened])

    def test_run_server_raises_the_bind_failure_before_opening_its_database(self):
        # VESK_SERVER_DB, which the launch publishes, is named here so that it is restored afterwards.
        with socket.socket() as held, tempfile.TemporaryDirectory() as work, clean_env(VESK_SERVER_DB=""):
            held.bind(("127.0.0.1", 0))
            held.listen()
            port = held.getsockname()[1]
            with self.assertRaises(OSError) as raised:
                server.run_server("127.0.0.1", port, os.path.join(work, "vesk.db"))
            self.assertEqual(raised.exception.errno, errno.EADDRINUSE)
            self.assertEqual(raised.exception.strerror,
                             "could not bind to address 127.0.0.1:%d: address already in use" % port)
            self.assertEqual(os.listdir(work), [])


class CreateAppTest(unittest.TestCase):
    def test_app_over_a_host_runtime_serves_its_memories(self):
        from vesk_runtime.public_api import remember
        from vesk_runtime.runtime import VeskRuntime
        import json
        import threading

        work = tempfile.mkdtemp()
        runtime = VeskRuntime(os.path.join(work, "vesk.db"))
        remember(runtime, {"text": "The lighthouse keeper logs the tide at dawn."})
        state = server.ShutdownState()
        with clean_env(VESK_WEBUI_DIR=work):
            app = server.create_app(runtime=runtime, shutdown_state=state)
        self.assertEqual((app.title, app.version), ("VESK Runtime API", "0.1"))
        # The routes of the API, then the dashboard's whole-namespace graph
        # pages and its list of benchmark runs.
        self.assertEqual(len(app.routes), 30)
        self.assertEqual(app.routes[0], (["GET", "HEAD"], "/health"))
        self.assertEqual(app.routes[-3], (["POST"], "/chat/stream"))
        self.assertEqual([path for _, path in app.routes[-2:]], ["/knowledge-graph/namespace", "/benchmark/runs"])
        with self.assertRaises(TypeError):
            server.create_app(runtime=object())
        with served(self, app) as port:
            req = urllib.request.Request("http://127.0.0.1:%d/v1/memories/recall" % port,
                                         data=json.dumps({"query": "lighthouse tide"}).encode(),
                                         headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=10) as r:
                memories = json.loads(r.read())["memories"]
            self.assertIn("lighthouse", memories[0]["text"])
        self.assertTrue(state.shutting_down)


class CompiledRecordsKeepTheirPlaceTest(unittest.TestCase):
    TEXT = "The lighthouse keeper logs the tide at dawn."
    OTHER = "The ferry captain counts the gulls at noon."

    def test_every_road_stores_in_its_place_and_a_conflict_is_409(self):
        from vesk_runtime.public_api import recall, remember
        from vesk_runtime.runtime import VeskRuntime
        import json
        import urllib.error

        work = tempfile.mkdtemp()
        runtime = VeskRuntime(os.path.join(work, "vesk.db"))
        remember(runtime, {"text": self.TEXT})
        remembered = {r.id: r.ns for r in runtime.store.load_ir().records}
        with clean_env(VESK_WEBUI_DIR=work):
            app = server.create_app(runtime=runtime, shutdown_state=server.ShutdownState())

        def post(port, path, body):
            req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=10) as r:
                    return r.status, json.loads(r.read())
            except urllib.error.HTTPError as e:
                return e.code, json.loads(e.read())

        def refusal(record_id, ns, to_ns):
            return {"detail": "record %r is stored in namespace %r and scope 'thread'; refusing to move it to "
                              "namespace %r and scope 'thread'" % (record_id, ns, to_ns)}

        with served(self, app) as port:
            replies = []
            for _ in range(2):  # the same place twice gives the same ids
                status, reply = post(port, "/compile", {"text": self.TEXT, "ns": "elsewhere", "persist": True})
                self.assertEqual(status, 200, reply)
                replies.append(reply)
            # The clock's own fields may cross a second between the two compiles.
            def timeless(value):
                if isinstance(value, dict):
                    return {k: timeless(v) for k, v in value.items() if k not in ("created_at", "updated_at")}
                if isinstance(value, list):
                    return [timeless(v) for v in value]
                return value

            self.assertEqual(timeless(replies[0]), timeless(replies[1]))
            ids = [r["id"] for r in replies[0]["records"]]
            self.assertFalse(set(ids) & set(remembered))
            self.assertEqual({r["ns"] for r in replies[0]["records"]}, {"elsewhere"})
            # The route's own default place, and the remembered memory's place,
            # store beside the remembered memory: the latter rewrites its rows.
            status, home = post(port, "/compile", {"text": self.TEXT, "persist": True})
            self.assertEqual(status, 200, home)
            self.assertFalse({r["id"] for r in home["records"]} & set(remembered))
            status, same = post(port, "/compile", {"text": self.TEXT, "ns": "sdk.default", "persist": True})
            self.assertEqual(status, 200, same)
            self.assertLessEqual({r["id"] for r in same["records"]}, set(remembered))
            self.assertEqual(post(port, "/v1/memories", {"text": self.TEXT})[0], 200)
            # Records that name a remembered id in another namespace conflict.
            moved = [dict(r.to_dict(), ns="elsewhere") for r in runtime.store.load_ir(ids=sorted(remembered)).records]
            self.assertEqual(post(port, "/persist", {"records": moved}),
                             (409, refusal(moved[0]["id"], "sdk.default", "elsewhere")))
            # Another text's remembered ids, stored elsewhere beforehand, make
            # its remembering and its compile into that place conflict too.
            status, other = post(port, "/compile", {"text": self.OTHER, "ns": "sdk.default"})
            self.assertEqual(status, 200, other)
            taken = [dict(r, ns="elsewhere") for r in other["records"]]
            self.assertEqual(post(port, "/persist", {"records": taken})[0], 200)
            first = sorted(r.id for r in runtime.store.load_ir(ids=[r["id"] for r in taken]).records)[0]
            self.assertEqual(post(port, "/v1/memories", {"text": self.OTHER}),
                             (409, refusal(first, "elsewhere", "sdk.default")))
            self.assertEqual(post(port, "/compile", {"text": self.OTHER, "ns": "sdk.default", "persist": True}),
                             (409, refusal(first, "elsewhere", "sdk.default")))
            status, reply = post(port, "/v1/memories/recall", {"query": "lighthouse tide"})
            self.assertEqual(status, 200)
            self.assertEqual([m["text"] for m in reply["memories"]], [self.TEXT])
        stored = {r.id: r.ns for r in runtime.store.load_ir().records}
        self.assertEqual({i: stored[i] for i in remembered}, remembered)
        self.assertEqual({stored[i] for i in ids}, {"elsewhere"})
        self.assertEqual({stored[r["id"]] for r in taken if r["id"] in stored}, {"elsewhere"})
        self.assertEqual(len(recall(runtime, {"query": "lighthouse tide"})["memories"]), 1)
        runtime.close()


class HostServedAppTest(unittest.TestCase):
    def test_worker_argument_and_host_check_of_a_tokenless_loopback_serve(self):
        import http.client
        import json
        import threading
        from vesk_runtime.jspace import UnavailableJLensWorker
        from vesk_runtime.runtime import VeskRuntime

        work = tempfile.mkdtemp()
        runtime = VeskRuntime(os.path.join(work, "vesk.db"))
        with clean_env(VESK_WEBUI_DIR=work):
            app = server.create_app(runtime=runtime, jlens_worker=UnavailableJLensWorker("worker of the host"))
        with served(self, app) as port:
            def get(path, host):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                try:
                    conn.request("GET", path, headers={"Host": host})
                    r = conn.getresponse()
                    return r.status, json.loads(r.read())
                finally:
                    conn.close()

            status, doc = get("/workspace/capabilities", "localhost:%d" % port)
            self.assertEqual(status, 200)
            self.assertEqual(doc["jlens"]["reason"], "worker of the host")
            status, doc = get("/stats", "rebound.example:%d" % port)
            self.assertEqual(status, 421)
            self.assertIn("loopback", doc["detail"])


class NamedPartsTest(unittest.TestCase):
    def test_tree_settings_and_walk(self):
        root = pathlib.Path(tempfile.mkdtemp()).resolve()
        (root / "a.md").write_text("a")
        (root / "b.md").write_text("b")
        (root / "node_modules").mkdir()
        self.assertEqual(server._TREE_SKIP_NAMES,
                         frozenset({".venv", "__pycache__", "build", "dist", "node_modules", "venv"}))
        with clean_env(VESK_API_TREE_ROOT=str(root), VESK_API_TREE_MAX_DEPTH="abc", VESK_API_TREE_MAX_ENTRIES="0"):
            self.assertEqual(server._tree_root(), root)
            self.assertEqual((server._tree_max_depth(), server._tree_max_entries()), (4, 1))
        with clean_env(VESK_API_TREE_MAX_DEPTH="40"):
            self.assertEqual(server._tree_max_depth(), 16)
        self.assertEqual(server._resolve_tree_path(root, "."), root)
        with self.assertRaisesRegex(ValueError, "^outside root$"):
            server._resolve_tree_path(root, "../x")
        counter, truncated = [0], [False]
        nodes = server._walk_tree(root, root, max_depth=0, max_entries=1, counter=counter, truncated=truncated)
        self.assertEqual(len(nodes), 1)
        self.assertEqual(list(nodes[0]), ["id", "name", "type", "lang"])
        self.assertEqual((counter, truncated), ([2], [True]))

    def test_metric_records(self):
        self.assertEqual(server._metric_value(12.25), {"value": 12.2, "source": "live", "error": None})
        self.assertEqual(server._metric_unavailable(FileNotFoundError("/proc/stat")),
                         {"value": None, "source": "unavailable", "error": "FileNotFoundError"})
        self.assertEqual(server._metric_unsupported(), {"value": None, "source": "unsupported", "error": None})

    def test_chat_parts(self):
        import json
        import threading
        from http.server import BaseHTTPRequestHandler, HTTPServer
        from vesk_runtime.runtime import VeskRuntime

        self.assertEqual(len(server._BUILTIN_CHAT_HOSTS), 11)
        self.assertTrue({"api.openai.com", "api.anthropic.com"} <= server._BUILTIN_CHAT_HOSTS)
        with clean_env(VESK_CHAT_ALLOWED_HOSTS=" A.example ,, b.example "):
            self.assertEqual(server._env_chat_allowed_hosts(), frozenset({"a.example", "b.example"}))
        self.assertIsNone(server._validate_provider_base_url(""))
        with self.assertRaises(server.HTTPException) as caught:
            server._validate_provider_base_url("ftp://models.example")
        self.assertEqual((caught.exception.status_code, caught.exception.detail),
                         (400, "base_url scheme must be http or https, got 'ftp'"))
        self.assertTrue(server._vesk_chat_system_prompt(" \n").endswith(
            "\n\n(No relevant VESK memory was retrieved for this message.)"))

        runtime = VeskRuntime(os.path.join(tempfile.mkdtemp(), "vesk.db"))
        self.assertEqual(server._asserted_memory_context(runtime, [], namespace=None, scope=None), ("", []))
        turn = server._persist_chat_turn(runtime, message="Where is the key?", reply="Under the mat.",
                                         assistant_agent="m-1")
        self.assertEqual(list(turn), ["stored_ids", "store_path", "turn_source_refs"])
        self.assertTrue(turn["turn_source_refs"]["assistant"].startswith("chat://"))

        seen = []

        class Provider(BaseHTTPRequestHandler):
            def do_POST(self):
                seen.append((self.path, json.loads(self.rfile.read(int(self.headers["Content-Length"])))))
                body = json.dumps({"choices": [{"message": {"content": "pong"}}]}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        provider = HTTPServer(("127.0.0.1", 0), Provider)
        thread = threading.Thread(target=provider.serve_forever)
        thread.start()
        try:
            reply = server._call_chat_provider(
                provider="", base_url="http://127.0.0.1:%d/v1/" % provider.server_port, api_key="local",
                model="m-1", messages=[{"role": "system", "content": "s"}, {"role": "user", "content": "ping"}])
        finally:
            provider.shutdown()
            provider.server_close()
            thread.join(10)
        self.assertEqual(reply, "pong")
        self.assertEqual(seen[0][0], "/v1/chat/completions")
        self.assertEqual(seen[0][1]["max_tokens"], 1024)


if __name__ == "__main__":
    unittest.main()
