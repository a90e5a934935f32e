"""Starts a real PostgreSQL server with pgvector on 127.0.0.1 for the tests
(PGlite's socket server from the project's pinned npm packages) and stops
it. A server that cannot start raises, so the tests fail loudly."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "node_modules", "@electric-sql", "pglite-socket", "dist", "scripts", "server.js")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgVectorServer:
    def __init__(self, wait_s=60.0):
        node = shutil.which("node")
        if node is None or not os.path.exists(SCRIPT):
            raise RuntimeError(f"the pgvector test server needs node and {SCRIPT} (run scripts/setup)")
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [node, SCRIPT, f"--port={self.port}", "--host=127.0.0.1",
             "--extensions=@electric-sql/pglite-pgvector:vector", "--max-connections=8"],
            cwd=ROOT, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + wait_s
        while time.monotonic() < deadline:
            if b"listening" in self.output():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        out = self.output().decode(errors="replace")
        self.stop()
        raise RuntimeError("the pgvector test server did not start: " + out)

    def output(self):
        self.log.seek(0)
        return self.log.read()

    @property
    def dsn(self):
        return (f"host=127.0.0.1 port={self.port} user=postgres password=postgres dbname=postgres "
                "sslmode=disable connect_timeout=10")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
