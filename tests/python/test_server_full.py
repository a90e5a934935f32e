"""The full HTTP edition's launcher from Python (vesk_runtime.server)."""

import os
import pathlib
import socket
import subprocess
import sys
import tempfile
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
        self.assertEqual(len(app.routes), 28)
        self.assertEqual(app.routes[0], (["GET", "HEAD"], "/health"))
        self.assertEqual(app.routes[-1], (["POST"], "/chat/stream"))
        with self.assertRaises(TypeError):
            server.create_app(runtime=object())
        bound = []
        ready = threading.Event()
        thread = threading.Thread(target=lambda: app.serve("127.0.0.1", 0, lambda p: (bound.append(p), ready.set())))
        thread.start()
        try:
            self.assertTrue(ready.wait(20))
            req = urllib.request.Request("http://127.0.0.1:%d/v1/memories/recall" % bound[0],
                                         data=json.dumps({"query": "lighthouse tide"}).encode(),
                                         headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=10) as r:
                memories = json.loads(r.read())["memories"]
            self.assertIn("lighthouse", memories[0]["text"])
        finally:
            app.stop()
            thread.join(30)
        self.assertTrue(state.shutting_down)


if __name__ == "__main__":
    unittest.main()
