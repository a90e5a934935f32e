"""The README's Python snippets, each run as written in a fresh directory of
its own through the tree's build. A snippet marked "needs a model server"
runs against a model server of the test's own on 127.0.0.1, named to it by
the variables the README lists. The shell lines a newcomer copies after
set-up (the programs' invocations, scripts/serve and the curl lines it
prints) run the same way, except those that need the network or install
into the user's home, which are named with the reason."""

import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

from test_ollama_extractor import _closed_port_origin, _ModelServer, _one_claim_per_sentence

README = Path(__file__).resolve().parents[2] / "README.md"
MODEL_SERVER_MARK = "<!-- needs a model server -->"


def readme_snippets(text):
    """(heading, needs_model_server, code) for every python block, in order:
    the heading it stands under and whether the line before its fence is the
    model-server mark. Lines inside any fenced block are never headings."""
    out, heading, previous = [], "", ""
    fence = None  # (language, mark line, lines) while inside a block
    for line in text.splitlines():
        if fence is not None:
            if line.strip() == "```":
                language, mark, lines = fence
                if language == "python":
                    out.append((heading, mark == MODEL_SERVER_MARK, "\n".join(lines) + "\n"))
                fence = None
            else:
                fence[2].append(line)
            continue
        if line.startswith("```"):
            fence = (line[3:].strip(), previous, [])
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
        previous = line.strip()
    return out


def readme_shell_blocks(text):
    """(heading, code) for every fenced block that is not Python (shell
    lines), and for every indented line that starts a program of the build,
    in order."""
    out, heading = [], ""
    fence = None
    for line in text.splitlines():
        if fence is not None:
            if line.strip() == "```":
                language, lines = fence
                if language in ("", "sh", "bash"):
                    out.append((heading, "\n".join(lines) + "\n"))
                fence = None
            else:
                fence[1].append(line)
            continue
        if line.startswith("```"):
            fence = (line[3:].strip(), [])
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
        elif line.startswith("    build/"):
            out.append((heading, line.strip() + "\n"))
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_dir():
    """The build tree: the one of the self-hosted program the suite is given,
    else the one whose module this test imports."""
    program = os.environ.get("VESK_SELFHOST_PROGRAM")
    if program:
        return Path(program).resolve().parent
    import vesk_runtime
    return Path(vesk_runtime.__file__).resolve().parent.parent


def wait_for_health(port, deadline=30.0):
    end = time.monotonic() + deadline
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/v1/health", timeout=2) as reply:
                return json.loads(reply.read())
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)


def _clean_env():
    # Settings of the machine running the test must not steer a snippet.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VESK_NL_", "VESK_OLLAMA_", "VESK_SENTENCE_", "VESK_DERIVED", "VESK_PGVECTOR",
                                "VESK_EMBEDDING", "VESK_DB_"))}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run_snippet(code, env, runs=1):
    """Runs the snippet `runs` times in one fresh directory; the last run's result."""
    with tempfile.TemporaryDirectory(prefix="vesk-readme-") as tmp:
        Path(tmp, "snippet.py").write_text(code, encoding="utf-8")
        for _ in range(runs):
            done = subprocess.run([sys.executable, "snippet.py"], cwd=tmp, env=env, capture_output=True,
                                  text=True, timeout=1800)
            if done.returncode != 0:
                return done
        return done


class ReadmeSnippets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.snippets = readme_snippets(README.read_text(encoding="utf-8"))

    def snippet(self, heading):
        found = [s for s in self.snippets if s[0] == heading]
        self.assertEqual(len(found), 1, [s[0] for s in self.snippets])
        return found[0]

    def test_every_snippet_runs_in_a_fresh_directory(self):
        # What each snippet must print beside its exit status 0, and how often
        # it runs in its directory: the benchmark snippet a second time, when
        # it gates and diffs against the bundle its first run kept.
        expected = {
            "Remembering and recalling": (["green tea"], 1),
            "Retrieval flags for conversation memory": ([], 1),
            "Claim extraction with a local model server": (["sha256:abc", "Ondrel teaches"], 1),
            "Reasoning sessions with the SDK": (["Babbage"], 1),
            "Benchmarks: run a suite, verify, gate and diff": (
                ["VESK benchmark suite:", "Benchmark bundle verification: PASS", "Checks: 49/",
                 "VESK benchmark diff:"], 2),
        }
        self.assertEqual(sorted(s[0] for s in self.snippets), sorted(expected))
        server = _ModelServer()
        self.addCleanup(server.close)
        server.answer = _one_claim_per_sentence
        for heading, needs_server, code in self.snippets:
            with self.subTest(heading):
                env = _clean_env()
                if needs_server:
                    env.update(VESK_OLLAMA_HOST=server.origin, VESK_OLLAMA_TIMEOUT_S="30")
                printed, runs = expected[heading]
                done = run_snippet(code, env, runs)
                self.assertEqual(done.returncode, 0, done.stderr)
                for text in printed:
                    self.assertIn(text, done.stdout)

    def test_only_the_model_snippet_needs_a_server_and_it_says_so(self):
        marked = [s[0] for s in self.snippets if s[1]]
        self.assertEqual(marked, ["Claim extraction with a local model server"])
        _, _, code = self.snippet("Claim extraction with a local model server")
        # Without a server the snippet fails with the error the README names.
        env = _clean_env()
        origin = _closed_port_origin()
        env.update(VESK_OLLAMA_HOST=origin, VESK_OLLAMA_TIMEOUT_S="2")
        done = run_snippet(code, env)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("could not resolve Ollama model digest for 'qwen2.5:3b'", done.stderr)
        self.assertIn("could not resolve Ollama model digest for\n'qwen2.5:3b'", README.read_text(encoding="utf-8"))

class ReadmeShellLines(unittest.TestCase):
    """Every shell block of the README is either run here as written or
    named with the reason it is not."""

    NOT_RUN = {
        "The two commands": "the set-up itself (apt-get, npm, the build)",
        "Chat": "an outside chat provider and a model server (the network)",
        "Installing for one user": "installs into the user's home and builds the project",
    }
    RUN = ("Using the module from Python", "Remembering and recalling", "The full HTTP edition and its dashboard")

    @classmethod
    def setUpClass(cls):
        cls.text = README.read_text(encoding="utf-8")
        cls.blocks = readme_shell_blocks(cls.text)
        cls.build = build_dir()

    def block(self, heading):
        found = [code for h, code in self.blocks if h == heading]
        self.assertEqual(len(found), 1, heading)
        return found[0]

    def shell(self, code, cwd, env=None, timeout=300):
        # "python3.12" is the interpreter the README means; here it is the one
        # running the test (python3.12 may be a pyenv shim).
        code = re.sub(r"\bpython3\.12\b", shlex.quote(sys.executable), code)
        return subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=cwd, env=env or _clean_env(),
                              capture_output=True, text=True, timeout=timeout)

    def test_every_shell_block_is_run_or_named(self):
        self.assertEqual(sorted({h for h, _ in self.blocks}), sorted(set(self.NOT_RUN) | set(self.RUN)))

    def test_module_line_lists_the_submodules(self):
        with tempfile.TemporaryDirectory() as tmp:
            done = self.shell(self.block("Using the module from Python"), tmp)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("vesk_runtime.mirl", done.stdout)

    def test_huge_page_line_runs_the_snippet_saved_as_app_py(self):
        app = [code for heading, _, code in readme_snippets(self.text) if heading == "Remembering and recalling"]
        self.assertEqual(len(app), 1)
        with tempfile.TemporaryDirectory() as tmp:
            Path(tmp, "app.py").write_text(app[0], encoding="utf-8")
            done = self.shell(self.block("Remembering and recalling"), tmp)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("green tea", done.stdout)

    def test_full_edition_line_serves_the_dashboard(self):
        line = self.block("The full HTTP edition and its dashboard").split("#")[0].strip()
        port = free_port()
        with tempfile.TemporaryDirectory() as tmp:
            # The line is given from the checkout's root: its build tree is
            # reached the same way from here.
            Path(tmp, "build").mkdir()
            Path(tmp, "build", "default").symlink_to(self.build)
            # The README's port 8765 may be held by another program; the line
            # runs as written on another one.
            argv = shlex.split(line) + ["--port", str(port)]
            child = subprocess.Popen(argv, cwd=tmp, env=_clean_env(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            try:
                self.assertEqual(wait_for_health(port)["status"], "ok")
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as reply:
                    self.assertIn("VESK dashboard", reply.read().decode())
                self.assertTrue(Path(tmp, "vesk.db").exists())
            finally:
                child.terminate()
                child.wait(timeout=30)

    def test_serve_takes_port_and_database_and_its_curl_lines_work(self):
        serve = README.resolve().parent / "scripts" / "serve"
        self.assertIn("VESK_SELFHOST_PORT", self.text)
        port = free_port()
        with tempfile.TemporaryDirectory() as tmp:
            env = _clean_env()
            env.update(VESK_SELFHOST_PORT=str(port), VESK_DB_PATH="served.db", VESK_BUILD_DIR=str(self.build),
                       VESK_API_TOKEN_FILE=str(Path(tmp, "token")))
            env.pop("VESK_API_TOKEN", None)
            child = subprocess.Popen(["bash", str(serve)], cwd=tmp, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
            try:
                # The curl lines the script prints, each joined across its
                # continuation lines.
                commands, current = [], ""
                while len(commands) < 2:
                    line = child.stdout.readline()
                    self.assertTrue(line, "scripts/serve printed no curl lines: " + repr(commands))
                    if not current and not line.strip().startswith("curl"):
                        continue
                    current += line
                    if not line.rstrip().endswith("\\"):
                        commands.append(current)
                        current = ""
                wait_for_health(port)
                replies = []
                for command in commands:
                    done = self.shell(command, tmp, env=env, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    replies.append(json.loads(done.stdout))
                self.assertIn("receipt_id", replies[0])
                self.assertTrue(any("5433" in m["text"] for m in replies[1]["memories"]), replies[1])
                # The database is the file named, taken from where the script started.
                self.assertTrue(Path(tmp, "served.db").exists())
            finally:
                child.send_signal(signal.SIGTERM)
                child.wait(timeout=60)
                child.stdout.close()


if __name__ == "__main__":
    unittest.main()
