"""The self-hosted service over a real runtime and database file, started as
its own process through the Python entry point, spoken to over HTTP."""
import io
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
    def program(self):
        code = "import sys; from vesk_runtime.selfhost import main; main(sys.argv[1:])"
        return [sys.executable, "-c", code]

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.port = free_port()
        env = dict(os.environ, VESK_API_TOKEN=TOKEN)
        self.proc = subprocess.Popen(
            self.program() + ["--host", "127.0.0.1", "--port", str(self.port),
                              "--db", os.path.join(self.dir.name, "vesk.db")],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Registered before the wait: a set-up that fails stops the server.
        self.addCleanup(self.stop_server)
        self.base = "http://127.0.0.1:%d" % self.port
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(self.base + "/v1/health", timeout=2):
                    return
            except OSError:
                # Refused, not answered yet (a read time-out), or "starting":
                # not yet.
                if self.proc.poll() is not None:
                    self.fail("server exited: " + self.proc.stderr.read().decode())
                if time.monotonic() > deadline:
                    self.fail("server did not start")
                time.sleep(0.02)

    def stop_server(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(30)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def tearDown(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(30), 0)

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

    def test_refusals_read_the_same_on_every_surface(self):
        # The HTTP service, the MCP server and the Python API over real
        # runtimes answer one refusal for each bad payload, and store nothing.
        from vesk_runtime import VeskRuntime, public_api
        import vesk_runtime.selfhost_mcp as mcp
        cases = [
            ("/v1/memories/recall", {"query": "x", "limit": 10 ** 30}, "limit must be between 1 and 50"),
            ("/v1/memories/recall", {"query": "x", "limit": -(10 ** 30)}, "limit must be between 1 and 50"),
            ("/v1/context", {"query": "x", "max_chars": 10 ** 25}, "max_chars must be between 1 and 65536"),
            ("/v1/memories", {"text": "a\ud800b"}, "text must not contain unpaired surrogates"),
            ("/v1/memories", {"text": "pair reversed \ude00\ud83d in two"}, "text must not contain unpaired surrogates"),
            ("/v1/memories/recall", {"query": "\udfff"}, "query must not contain unpaired surrogates"),
        ]
        tools = {"/v1/memories": "vesk_remember", "/v1/memories/recall": "vesk_recall", "/v1/context": "vesk_context"}
        operations = {"/v1/memories": public_api.remember, "/v1/memories/recall": public_api.recall,
                      "/v1/context": public_api.context}
        with VeskRuntime(os.path.join(self.dir.name, "py.db")) as runtime:
            for path, payload, message in cases:
                with self.subTest(surface="http", payload=repr(payload)):
                    with self.assertRaises(urllib.error.HTTPError) as refused:
                        self.post(path, payload)
                    self.assertEqual(refused.exception.code, 400)
                    self.assertEqual(json.load(refused.exception), {"detail": message})
                with self.subTest(surface="mcp", payload=repr(payload)):
                    call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                            "params": {"name": tools[path], "arguments": payload}}
                    out = io.StringIO()
                    mcp.run_selfhost_mcp_server(runtime, io.StringIO(json.dumps(call) + "\n"), out)
                    result = json.loads(out.getvalue())["result"]
                    self.assertTrue(result["isError"])
                    self.assertEqual(result["content"][0]["text"], message)
                with self.subTest(surface="python", payload=repr(payload)):
                    with self.assertRaises(public_api.PublicAPIInputError) as raised:
                        operations[path](runtime, payload)
                    self.assertEqual(str(raised.exception), message)
            self.assertEqual(public_api.recall(runtime, {"query": "pair reversed"})["memories"], [])
        self.assertEqual(self.post("/v1/memories/recall", {"query": "pair reversed"})["memories"], [])


@unittest.skipUnless(os.environ.get("VESK_SELFHOST_PROGRAM"), "the compiled program is not built")
class CompiledSelfhostOverRuntime(SelfhostOverRuntime):
    """The same service as the compiled vesk-selfhost program."""

    def program(self):
        return [os.environ["VESK_SELFHOST_PROGRAM"]]


@unittest.skipUnless(os.environ.get("VESK_SELFHOST_PROGRAM"), "the compiled program is not built")
class StartUpTest(unittest.TestCase):
    def test_the_port_accepts_only_once_health_can_answer(self):
        # The store cannot open while another program holds the write lock
        # of its new file: meanwhile a connection is refused, never accepted
        # and left unanswered; once the lock goes, health answers.
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        path = os.path.join(d.name, "vesk.db")
        import sqlite3
        holder = sqlite3.connect(path, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("pragma journal_mode=wal")
        holder.execute("begin immediate")
        port = free_port()
        proc = subprocess.Popen([os.environ["VESK_SELFHOST_PROGRAM"], "--host", "127.0.0.1", "--port", str(port),
                                 "--db", path], env=dict(os.environ, VESK_API_TOKEN=TOKEN),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=30)
        self.addCleanup(stop)
        for _ in range(10):  # the settings are checked; the bind comes next
            if b"vectors:" in proc.stdout.readline():
                break
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            with socket.socket() as s:
                s.settimeout(5)
                self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0, "accepted while the store opens")
            time.sleep(0.05)
        holder.execute("commit")
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/v1/health" % port, timeout=2) as r:
                    self.assertEqual(json.load(r)["status"], "ok")
                    break
            except OSError:  # refused, or no answer yet (a read time-out): not yet
                self.assertIsNone(proc.poll(), "the server exited")
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)


@unittest.skipUnless(os.environ.get("VESK_SELFHOST_PROGRAM"), "the compiled program is not built")
class TokenFileTest(unittest.TestCase):
    """The token file decides who may use the service: one that another user
    may have written is refused at start, by the program and by the Python
    entry point alike; one others may only read is used, with a warning."""

    def setUp(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.dir = d.name
        self.shared = os.path.join(self.dir, "shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)  # as the system's temporary folder is
        self.token = os.path.join(self.shared, "api_token")
        with open(self.token, "w") as f:
            f.write(TOKEN + "\n")

    def env(self, path):
        env = {k: v for k, v in os.environ.items() if k != "VESK_API_TOKEN"}
        env["VESK_API_TOKEN_FILE"] = path
        return env

    def programs(self):
        code = "import sys; from vesk_runtime.selfhost import main; sys.exit(main(sys.argv[1:]))"
        return {"compiled": [os.environ["VESK_SELFHOST_PROGRAM"]], "python": [sys.executable, "-c", code]}

    def refused(self, path, words):
        for name, program in self.programs().items():
            with self.subTest(program=name, path=path):
                done = subprocess.run(program + ["--host", "127.0.0.1", "--port", str(free_port()),
                                                 "--db", os.path.join(self.dir, "vesk.db")],
                                      env=self.env(path), capture_output=True, text=True, timeout=20)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("error: " + words, done.stderr)
                self.assertNotIn(TOKEN, done.stderr + done.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "vesk.db")))

    def test_a_file_its_group_or_others_may_write_is_refused(self):
        link = os.path.join(self.dir, "link")
        os.symlink(self.token, link)
        for mode, by in ((0o620, "its group"), (0o646, "others")):
            os.chmod(self.token, mode)
            for path in (self.token, link):
                self.refused(path, "the token file %s may be written by %s (mode 0%o), so its token may be someone "
                                   "else's: let only its owner write it (chmod go-w %s) and put a new token in it"
                             % (path, by, mode, path))

    def test_a_name_that_holds_no_file_it_can_read_is_refused(self):
        # Nothing there (a symbolic link to nothing included), something that
        # is not a regular file, or a file the user may not read: the refusal
        # names the file, why and the fix, from the programs and from the
        # function the Python entry point calls (a RuntimeError).
        from unittest import mock
        import vesk_runtime.selfhost as selfhost
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo, 0o600)
        link = os.path.join(self.dir, "link")
        os.symlink(os.path.join(self.dir, "gone"), link)
        cases = [(os.path.join(self.dir, "missing"), "does not exist"),
                 (link, "does not exist (it is a symbolic link to a missing file)"),
                 (self.shared, "is a folder, not a regular file"),
                 (fifo, "is a FIFO, not a regular file")]
        if os.geteuid() != 0:  # root reads a file whatever its mode
            os.chmod(self.token, 0)
            cases.append((self.token, "cannot be read by the user running the server (uid %d)" % os.geteuid()))
        for path, why in cases:
            words = ("the token file %s %s: write a token of at least 32 characters to a file of your own, mode "
                     "0600, and name it in VESK_API_TOKEN_FILE, or set VESK_API_TOKEN" % (path, why))
            self.refused(path, words + "\n")
            with self.subTest(program="function", path=path), mock.patch.dict(os.environ, self.env(path), clear=True):
                with self.assertRaises(RuntimeError) as raised:
                    selfhost._read_required_secret(env_name="VESK_API_TOKEN", file_env_name="VESK_API_TOKEN_FILE",
                                                   default_file="/nonexistent/api_token")
                self.assertEqual(str(raised.exception), words)

    @unittest.skipUnless(os.geteuid() == 0, "only root can give a file to another user")
    def test_a_file_planted_by_another_user_is_refused(self):
        os.chmod(self.token, 0o644)
        os.chown(self.token, 65534, 65534)
        self.refused(self.token, "the token file %s is owned by another user (uid 65534), not by the user running "
                                 "the server (uid 0) or root, so its token may be someone else's: write a token to a "
                                 "file of your own, mode 0600, and name it in VESK_API_TOKEN_FILE" % self.token)

    def test_a_file_others_may_read_is_used_with_a_warning(self):
        os.chmod(self.token, 0o644)
        port = free_port()
        proc = subprocess.Popen([os.environ["VESK_SELFHOST_PROGRAM"], "--host", "127.0.0.1", "--port", str(port),
                                 "--db", os.path.join(self.dir, "vesk.db")], env=self.env(self.token),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=30)
        self.addCleanup(stop)
        self.assertEqual(proc.stderr.readline(),
                         "warning: the token file %s may be read by others (mode 0644); chmod o-r %s keeps the token "
                         "private\n" % (self.token, self.token))
        request = urllib.request.Request("http://127.0.0.1:%d/v1/memories/recall" % port,
                                         data=json.dumps({"query": "anything"}).encode(),
                                         headers={"Authorization": "Bearer " + TOKEN,
                                                  "Content-Type": "application/json"})
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(request, timeout=5) as reply:
                    self.assertEqual(reply.status, 200)
                    break
            except (urllib.error.URLError, ConnectionError):
                self.assertIsNone(proc.poll(), "the server exited")
                self.assertLess(time.monotonic(), deadline, "the server did not start")
                time.sleep(0.05)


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
