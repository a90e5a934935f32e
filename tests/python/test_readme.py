"""The Python snippets of the README and of the reference pages under docs/,
each run as written in a fresh directory of its own through the tree's
build. A snippet marked "needs a model server" runs against a model server
of the test's own on 127.0.0.1, named to it by the variables its page lists.
The shell lines a newcomer copies after set-up (the programs' invocations,
scripts/serve and the curl lines it prints) run the same way, except those
that need the network or install into the user's home, which are named with
the reason. The settings the code reads and the settings the pages name are
the same set, each in one table row, whose type, range and reading time
are those of the settings index and of the code."""

import json
import os
import queue
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

from test_ollama_extractor import _closed_port_origin, _ModelServer, _one_claim_per_sentence

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
MODEL_SERVER_MARK = "<!-- needs a model server -->"


def pages():
    """{name: text} of the README and every reference page, the names as
    given from the checkout's root."""
    found = [README] + sorted((ROOT / "docs").glob("*.md"))
    return {str(p.relative_to(ROOT)): p.read_text(encoding="utf-8") for p in found}


def page_snippets():
    """(page, heading, needs_model_server, code) of every page's python blocks."""
    return [(name, *snippet) for name, text in pages().items() for snippet in readme_snippets(text)]


def page_shell_blocks():
    """(page, heading, code) of every page's shell lines."""
    return [(name, *block) for name, text in pages().items() for block in readme_shell_blocks(text)]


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
    """(heading, code) for every fenced shell block (no language, sh or
    bash) and every indented block (lines of four blanks or more after a
    blank line, the indentation taken off), in order."""
    out, heading, previous = [], "", ""
    fence = None
    indented = None  # the lines of the indented block being read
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
        if indented is not None:
            if line.startswith("    ") or not line.strip():
                indented.append(line[4:])
                continue
            out.append((heading, "\n".join(indented).strip("\n") + "\n"))
            indented = None
        if line.startswith("```"):
            fence = (line[3:].strip(), [])
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
        elif line.startswith("    ") and line.strip() and not previous.strip():
            indented = [line[4:]]
        previous = line
    if indented is not None:
        out.append((heading, "\n".join(indented).strip("\n") + "\n"))
    return out


def fence_languages(text):
    """The language word of every fenced block of the page, in order."""
    out, inside = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            if not inside:
                out.append(line[3:].strip())
            inside = not inside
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
        cls.snippets = page_snippets()

    def snippet(self, page, heading):
        found = [s for s in self.snippets if s[:2] == (page, heading)]
        self.assertEqual(len(found), 1, [s[:2] for s in self.snippets])
        return found[0]

    def test_every_snippet_runs_in_a_fresh_directory(self):
        # What each snippet must print beside its exit status 0, and how often
        # it runs in its directory: the benchmark snippet a second time, when
        # it gates and diffs against the bundle its first run kept.
        expected = {
            ("README.md", "Remembering and recalling"): (["green tea"], 1),
            ("docs/conversation-memory.md", "Retrieval flags for conversation memory"): ([], 1),
            ("docs/extraction.md", "Claim extraction with a local model server"): (["sha256:abc", "Ondrel teaches"], 1),
            ("docs/sdk.md", "Reasoning sessions with the SDK"): (["Babbage"], 1),
            ("docs/benchmarks.md", "Benchmarks: run a suite, verify, gate and diff"): (
                ["VESK benchmark suite:", "Benchmark bundle verification: PASS", "Checks: 49/",
                 "VESK benchmark diff:"], 2),
        }
        self.assertEqual(sorted(s[:2] for s in self.snippets), sorted(expected))
        server = _ModelServer()
        self.addCleanup(server.close)
        server.answer = _one_claim_per_sentence
        for page, heading, needs_server, code in self.snippets:
            with self.subTest(page=page, heading=heading):
                env = _clean_env()
                if needs_server:
                    env.update(VESK_OLLAMA_HOST=server.origin, VESK_OLLAMA_TIMEOUT_S="30")
                printed, runs = expected[page, heading]
                done = run_snippet(code, env, runs)
                self.assertEqual(done.returncode, 0, done.stderr)
                for text in printed:
                    self.assertIn(text, done.stdout)

    def test_only_the_model_snippet_needs_a_server_and_it_says_so(self):
        page, heading = "docs/extraction.md", "Claim extraction with a local model server"
        marked = [s[:2] for s in self.snippets if s[2]]
        self.assertEqual(marked, [(page, heading)])
        _, _, _, code = self.snippet(page, heading)
        # Without a server the snippet fails with the error the page names.
        env = _clean_env()
        origin = _closed_port_origin()
        env.update(VESK_OLLAMA_HOST=origin, VESK_OLLAMA_TIMEOUT_S="2")
        done = run_snippet(code, env)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("could not resolve Ollama model digest for 'qwen2.5:3b'", done.stderr)
        self.assertIn("(GET %s/api/tags)>" % origin, done.stderr)  # the cause names the address tried
        self.assertIn("could not resolve Ollama model digest for\n'qwen2.5:3b'", pages()[page])

    def test_what_the_front_page_says_search_reads_is_what_it_reads(self):
        import vesk_runtime.bm25 as bm25
        import vesk_runtime.retrieval as retrieval
        text = " ".join(README.read_text(encoding="utf-8").split())
        self.assertIn('"Łódź" is searched as "d", which "Düsseldorf" holds too', text)
        for tokens in (bm25._tokens, retrieval._tokens):
            with self.subTest(tokens=tokens.__module__):
                self.assertEqual(tokens("Łódź"), ["d"])
                self.assertIn("d", tokens("Düsseldorf"))
                self.assertEqual(tokens("Kraków 2024"), ["krak", "w", "2024"])

    def test_the_front_page_stays_short(self):
        self.assertLessEqual(len(README.read_text(encoding="utf-8").split()), 1500)


class ReadmeShellLines(unittest.TestCase):
    """Every shell block of the pages is either run here as written or
    named with the reason it is not."""

    NOT_RUN = {
        ("README.md", "The two commands"): "the set-up itself (apt-get, npm, the build)",
        ("docs/http.md", "Chat"): "an outside chat provider and a model server (the network)",
        ("docs/install.md", "Installing for one user"): "installs into the user's home and builds the project",
    }
    RUN = (("docs/python-api.md", "Using the module from Python"),
           ("docs/benchmark-policy.md", "The two gates of the HTTP API"),
           ("docs/operations.md", "Memory and huge pages"),
           ("docs/operations.md", "The database file"),
           ("docs/mcp.md", "MCP"),
           ("README.md", "The self-hosted memory service"),
           ("README.md", "The full HTTP edition and its dashboard"))

    @classmethod
    def setUpClass(cls):
        cls.pages = pages()
        cls.text = cls.pages["README.md"]
        cls.blocks = page_shell_blocks()
        cls.build = build_dir()

    def block(self, page, heading):
        found = [code for p, h, code in self.blocks if (p, h) == (page, heading)]
        self.assertEqual(len(found), 1, (page, heading))
        return found[0]

    def shell(self, code, cwd, env=None, timeout=300, stdin=None):
        # The lines run as written; scripts/python finds the interpreter
        # running the test first (the one the module was built for).
        env = dict(env or _clean_env(), VESK_PYTHON=sys.executable)
        return subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=cwd, env=env,
                              capture_output=True, text=True, timeout=timeout, input=stdin)

    def checkout_like(self, tmp):
        # A line given from the checkout's root reaches the build tree and
        # the scripts the same way from `tmp`.
        Path(tmp, "build").mkdir()
        Path(tmp, "build", "default").symlink_to(self.build)
        Path(tmp, "scripts").symlink_to(ROOT / "scripts")

    def test_every_page_runs_its_interpreter_through_scripts_python(self):
        # A bare python3.12 or python3 is a pyenv shim or no command at all on
        # many machines; the pages' commands name scripts/python.
        bare = re.compile(r"(^|[\s`(])(python3(\.\d+)?|python)\s+[-\w]")
        for page, text in self.pages.items():
            for line in text.splitlines():
                with self.subTest(page=page, line=line):
                    self.assertIsNone(bare.search(line), "use scripts/python")
            with self.subTest(page=page):
                self.assertLessEqual(set(fence_languages(text)), {"", "sh", "bash", "python", "json"})
        self.assertIn("scripts/python", self.text)
        with tempfile.TemporaryDirectory() as tmp:
            done = subprocess.run([str(ROOT / "scripts" / "python"), "-c", "import sys; print(sys.executable)"],
                                  cwd=tmp, env=dict(_clean_env(), VESK_PYTHON=sys.executable), capture_output=True,
                                  text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.path.realpath(done.stdout.strip()), os.path.realpath(sys.executable))

    def test_every_shell_block_is_run_or_named(self):
        self.assertEqual(sorted({(p, h) for p, h, _ in self.blocks}), sorted(set(self.NOT_RUN) | set(self.RUN)))

    def test_module_line_lists_the_submodules(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.checkout_like(tmp)
            done = self.shell(self.block("docs/python-api.md", "Using the module from Python"), tmp)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("vesk_runtime.mirl", done.stdout)

    def readme_app(self):
        app = [code for heading, _, code in readme_snippets(self.text) if heading == "Remembering and recalling"]
        self.assertEqual(len(app), 1)
        return app[0]

    def test_huge_page_line_runs_the_snippet_saved_as_app_py(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.checkout_like(tmp)
            Path(tmp, "app.py").write_text(self.readme_app(), encoding="utf-8")
            done = self.shell(self.block("docs/operations.md", "Memory and huge pages"), tmp)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("green tea", done.stdout)

    def test_database_copy_line_keeps_the_memories_readable_by_their_owner_only(self):
        recall = ("from vesk_runtime import VeskRuntime\nfrom vesk_runtime.public_api import recall\n"
                  "with VeskRuntime('moved.db') as rt:\n"
                  "    print(recall(rt, {'query': 'What does Ada drink?', 'namespace': 'demo'}))\n")
        with tempfile.TemporaryDirectory() as tmp:
            Path(tmp, "app.py").write_text(self.readme_app(), encoding="utf-8")
            Path(tmp, "check.py").write_text(recall, encoding="utf-8")
            self.checkout_like(tmp)
            made = self.shell("scripts/python app.py", tmp)
            self.assertEqual(made.returncode, 0, made.stderr)
            # The usual umask, which lets every local user read a new file.
            done = self.shell("umask 022\n" + self.block("docs/operations.md", "The database file"), tmp)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(os.stat(Path(tmp, "moved.db")).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(Path(tmp, "vesk.db")).st_mode & 0o777, 0o600)
            checked = self.shell("scripts/python check.py", tmp)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn("green tea", checked.stdout)

    def test_mcp_line_and_the_clients_entry_start_the_server_with_its_tools(self):
        tools = ["vesk_remember", "vesk_recall", "vesk_context"]

        def answers(stdout):
            return {m["id"]: m for m in map(json.loads, stdout.splitlines())}

        with tempfile.TemporaryDirectory() as tmp:
            self.checkout_like(tmp)
            done = self.shell(self.block("docs/mcp.md", "MCP"), tmp, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            replies = answers(done.stdout)
            self.assertEqual(replies[1]["result"]["serverInfo"]["name"], "vesk")
            self.assertEqual([t["name"] for t in replies[2]["result"]["tools"]], tools)
            self.assertTrue(Path(tmp, "vesk.db").exists())

            # The README's entry for an agent's client: the program in the
            # build tree, started with its arguments (the database moved here).
            entry = re.search(r"```json\n(.*?)```", self.text, re.S)
            self.assertIsNotNone(entry, "the README gives no client entry for vesk-mcp")
            server = json.loads(entry.group(1))["mcpServers"]["vesk"]
            self.assertTrue(server["command"].endswith("/build/default/vesk-mcp"), server)
            self.assertEqual(server["args"][0], "--db")
            self.assertTrue(Path(server["command"]).is_absolute() and Path(server["args"][1]).is_absolute())
            lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
                      "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "test", "version": "1"}}},
                     {"jsonrpc": "2.0", "method": "notifications/initialized"},
                     {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                      "params": {"name": "vesk_remember",
                                 "arguments": {"text": "Ada prefers green tea.", "namespace": "demo"}}},
                     {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                      "params": {"name": "vesk_recall", "arguments": {"query": "green tea", "namespace": "demo"}}}]
            argv = [str(self.build / "vesk-mcp"), "--db", str(Path(tmp, "agent.db"))]
            run = subprocess.run(argv, input="".join(json.dumps(line) + "\n" for line in lines), env=_clean_env(),
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            replies = answers(run.stdout)
            self.assertNotIn("error", replies[2], replies[2])
            self.assertIn("green tea", json.dumps(replies[3]["result"]))

    def test_holdout_lines_are_answered_400_with_the_folder_looked_in(self):
        server_line, curl_line = re.split(r"\n(?=curl)", self.block("docs/benchmark-policy.md",
                                                                    "The two gates of the HTTP API"))
        self.assertIn("build/default/vesk-server", server_line)
        port = free_port()
        with tempfile.TemporaryDirectory() as tmp:
            self.checkout_like(tmp)
            # The build tree's data folder holds no holdout fixtures; the
            # server line runs as written on a port of its own.
            child = subprocess.Popen(["bash", "-c", server_line.strip() + " --port %d" % port], cwd=tmp,
                                     env=_clean_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
            try:
                wait_for_health(port)
                done = self.shell(curl_line.replace("8765", str(port)).replace("curl -s", "curl -s -w '\\n%{http_code}'"),
                                  tmp, timeout=120)
            finally:
                os.killpg(child.pid, signal.SIGTERM)
                child.wait(timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        body, status = done.stdout.rsplit("\n", 1)
        self.assertEqual(status, "400")
        folder = str(self.build / "python" / "vesk_runtime_data" / "benchmarks" / "fixtures" / "holdout")
        detail = json.loads(body)["detail"]
        self.assertEqual(os.path.realpath(detail.split("under ", 1)[1]), os.path.realpath(folder))
        self.assertTrue(detail.startswith("No holdout fixtures found under "), detail)
        policy = " ".join(self.pages["docs/benchmark-policy.md"].split())
        self.assertIn("answers a holdout request with 400", policy)
        self.assertIn('"No holdout fixtures found under <folder>/benchmarks/fixtures/holdout"', policy)

    def test_full_edition_line_serves_the_dashboard(self):
        line = self.block("README.md", "The full HTTP edition and its dashboard").split("#")[0].strip()
        port = free_port()
        with tempfile.TemporaryDirectory() as tmp:
            self.checkout_like(tmp)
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
        self.assertEqual(self.block("README.md", "The self-hosted memory service"), "bash scripts/serve\n")
        serve = ROOT / "scripts" / "serve"
        self.assertIn("VESK_SELFHOST_PORT", self.text)
        port = free_port()
        with tempfile.TemporaryDirectory() as tmp:
            env = _clean_env()
            # Both files named from the folder the script starts in, as a
            # user names them: the curl lines then run from there.
            env.update(VESK_SELFHOST_PORT=str(port), VESK_DB_PATH="served.db", VESK_BUILD_DIR=str(self.build),
                       VESK_API_TOKEN_FILE="secrets/token")
            env.pop("VESK_API_TOKEN", None)
            child = subprocess.Popen(["bash", str(serve)], cwd=tmp, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
            # The script's output, read as it comes.
            lines = queue.Queue()
            reader = threading.Thread(target=lambda: [lines.put(line) for line in child.stdout], daemon=True)
            reader.start()
            try:
                # The curl lines the script prints, each joined across its
                # continuation lines: one for each route the README names.
                # The script prints them before it starts the service, so
                # they are all there once the service answers.
                routes = ["/v1/memories", "/v1/memories/recall", "/v1/context"]
                wait_for_health(port)
                commands, current = [], ""
                while True:
                    try:
                        line = lines.get(timeout=2)
                    except queue.Empty:
                        break
                    if not current and not line.strip().startswith("curl"):
                        continue
                    current += line
                    if not line.rstrip().endswith("\\"):
                        commands.append(current)
                        current = ""
                printed = [re.search(r"http://127\.0\.0\.1:\d+(/\S*)", c).group(1) for c in commands]
                self.assertEqual(printed, routes)
                self.assertIn("`POST /v1/memories`, `/v1/memories/recall` and `/v1/context`", " ".join(self.text.split()))
                replies = []
                for command in commands:
                    done = self.shell(command, tmp, env=env, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    replies.append(json.loads(done.stdout))
                self.assertIn("receipt_id", replies[0])
                self.assertTrue(any("5433" in m["text"] for m in replies[1]["memories"]), replies[1])
                self.assertIn("5433", replies[2]["context"])
                # What a browser opening the service's address sees, as the
                # README says: no page, the 404 of every unknown path.
                with self.assertRaises(urllib.error.HTTPError) as opened:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10)
                self.assertEqual(opened.exception.code, 404)
                self.assertEqual(opened.exception.read(), b'{"detail":"Not Found"}')
                self.assertIn('`{"detail":"Not Found"}`', self.text)
                # The database and the token file are the files named, taken
                # from where the script started.
                self.assertTrue(Path(tmp, "served.db").exists())
                self.assertRegex(Path(tmp, "secrets", "token").read_text(), r"^[0-9a-f]{64}$")
            finally:
                child.send_signal(signal.SIGTERM)
                child.wait(timeout=60)
                reader.join(timeout=10)
                child.stdout.close()


class ServeScriptTokenFile(unittest.TestCase):
    """The token file scripts/serve makes, and the folders around it. The
    service itself is a stand-in that exits at once, so only the script's own
    steps run."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.tmp)])
        self.build = self.tmp / "build"
        self.build.mkdir()
        stand_in = self.build / "vesk-selfhost"
        stand_in.write_text('#!/bin/sh\necho "service reads ${VESK_API_TOKEN_FILE-}"\n')
        stand_in.chmod(0o755)

    def serve(self, token_file, status=0, cwd=None, token=None):
        env = _clean_env()
        env.pop("VESK_API_TOKEN", None)
        env.update(VESK_BUILD_DIR=str(self.build), VESK_API_TOKEN_FILE=str(token_file),
                   VESK_DB_PATH=str(self.tmp / "served.db"))
        if token:
            env["VESK_API_TOKEN"] = token
        done = subprocess.run(["bash", str(ROOT / "scripts" / "serve")], cwd=cwd or self.tmp, env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, status, done.stderr)
        return done

    def mode(self, path):
        return path.stat().st_mode & 0o7777

    def test_an_existing_folder_keeps_its_mode_and_new_folders_are_private(self):
        shared = self.tmp / "shared"
        shared.mkdir()
        cases = [  # (folder that exists and its mode, token path below it, folders the script makes)
            (0o1777, shared / "token", []),
            (0o755, shared / "token", []),
            (0o750, shared / "a" / "b" / "token", ["a", "a/b"]),
        ]
        for existing_mode, token, made in cases:
            with self.subTest(mode=oct(existing_mode), token=str(token.relative_to(shared))):
                shared.chmod(existing_mode)
                self.serve(token)
                self.assertEqual(self.mode(shared), existing_mode)
                self.assertEqual(self.mode(token), 0o600)
                self.assertGreaterEqual(len(token.read_text()), 32)
                for folder in made:
                    self.assertEqual(self.mode(shared / folder), 0o700, folder)
                subprocess.run(["rm", "-rf", str(shared / "a")], check=True)
                token.unlink(missing_ok=True)

    def test_an_existing_token_file_is_used_as_it_is(self):
        token = self.tmp / "token"
        token.write_text("k" * 40)
        token.chmod(0o640)
        self.tmp.chmod(0o755)
        done = self.serve(token)
        self.assertIn("using the API token", done.stdout)
        self.assertEqual(token.read_text(), "k" * 40)
        self.assertEqual(self.mode(token), 0o640)
        self.assertEqual(self.mode(self.tmp), 0o755)


    def test_a_token_file_that_cannot_be_used_is_refused(self):
        # (what is at the name, its mode, the refusal): one another user may
        # have written, or nothing the service could read. A refusal names
        # the file, why and the fix, comes before the curl lines and the
        # service, and leaves the file as it was.
        token = self.tmp / "token"
        target = self.tmp / "target"
        written = ("the token file %s may be written by %s (mode %s), so its token may be someone else's: let only "
                   "its owner write it (chmod go-w %s) and put a new token in it")
        unusable = ("the token file %s %s: write a token of at least 32 characters to a file of your own, mode 0600, "
                    "and name it in VESK_API_TOKEN_FILE, or set VESK_API_TOKEN")
        cases = [  # the mode as the service gives it: octal, four digits
            ("file", 0o620, written % (token, "its group", "0620", token)),
            ("file", 0o602, written % (token, "others", "0602", token)),
            ("file", 0o666, written % (token, "others", "0666", token)),
            ("file", 0o1664, written % (token, "its group", "1664", token)),
            ("link", 0o660, written % (token, "its group", "0660", token)),
            ("dangling link", None, unusable % (token, "does not exist (it is a symbolic link to a missing file)")),
            ("folder", None, unusable % (token, "is a folder, not a regular file")),
            ("fifo", None, unusable % (token, "is a FIFO, not a regular file")),
        ]
        if os.geteuid() != 0:  # root reads a file whatever its mode
            cases.append(("file", 0, unusable % (token, "cannot be read by you (uid %d)" % os.geteuid())))
        for kind, mode, refusal in cases:
            with self.subTest(kind=kind, mode=oct(mode or 0)):
                if kind == "folder":
                    token.mkdir()
                elif kind == "fifo":
                    os.mkfifo(token, 0o600)
                elif kind == "dangling link":
                    token.symlink_to(target)
                else:
                    (token if kind == "file" else target).write_text("k" * 40)
                    (token if kind == "file" else target).chmod(mode)
                    if kind == "link":
                        token.symlink_to(target)
                done = self.serve(token, status=1)
                self.assertEqual(done.stderr, "serve: %s\n" % refusal)
                self.assertEqual(done.stdout, "")
                if kind == "dangling link":
                    self.assertFalse(target.exists(), "the token was written through a planted link")
                if kind == "folder":
                    self.assertEqual(list(token.iterdir()), [])
                    token.rmdir()
                else:
                    if kind in ("file", "link"):
                        held = target if kind == "link" else token
                        self.assertEqual(self.mode(held), mode)
                        held.chmod(0o600)
                        self.assertEqual(held.read_text(), "k" * 40)
                    token.unlink()
                target.unlink(missing_ok=True)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "only root can give a file to another user")
    def test_a_token_file_of_another_user_is_refused(self):
        shared = self.tmp / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        token = shared / "token"
        token.write_text("k" * 40)
        token.chmod(0o644)
        os.chown(token, 65534, 65534)
        for named in (token, self.tmp / "link"):
            with self.subTest(named=named.name):
                if named != token:
                    named.symlink_to(token)
                done = self.serve(named, status=1)
                self.assertIn("serve: the token file %s is owned by another user (uid 65534), not by you (uid 0) or "
                              "root" % named, done.stderr)
                self.assertIn("name it in VESK_API_TOKEN_FILE", done.stderr)
                self.assertNotIn("curl", done.stdout)

    def test_a_token_file_others_may_read_or_reached_by_a_link_is_used(self):
        # A secret mounted read-only for all, often through a link: the
        # service warns of one others may read (its own test).
        token = self.tmp / "secret"
        token.write_text("k" * 40)
        for mode in (0o644, 0o600, 0o444):
            link = self.tmp / "link"
            link.unlink(missing_ok=True)
            link.symlink_to(token)
            for named in (token, link):
                with self.subTest(mode=oct(mode), named=named.name):
                    token.chmod(mode)
                    done = self.serve(named)
                    self.assertIn("serve: using the API token in %s" % named, done.stdout)
                    self.assertEqual(token.read_text(), "k" * 40)

    def test_a_relative_token_file_is_taken_from_where_the_script_started(self):
        # Started from a folder of the user's, away from the checkout: the
        # file is made there (first run) or read there (second), the service
        # is given that file, and the curl lines read it from there or from
        # anywhere else, whatever characters its name holds.
        start = self.tmp / "home"
        start.mkdir()
        named = "secrets/api token"
        token = start / named
        for made in (True, False):
            with self.subTest(made=made):
                done = self.serve(named, cwd=start)
                self.assertIn(("serve: created a random API token in %s (mode 0600)" if made
                               else "serve: using the API token in %s") % token, done.stdout)
                self.assertIn("service reads %s\n" % token, done.stdout)
                self.assertFalse((ROOT / "secrets").exists())
                readers = re.findall(r'Bearer \$\((cat [^)]*)\)"', done.stdout)
                self.assertEqual(len(readers), 3, done.stdout)
                for reader in readers:
                    for where in (start, self.tmp):
                        read = subprocess.run(["bash", "-c", reader], cwd=where, capture_output=True, text=True)
                        self.assertEqual(read.stdout, token.read_text(), (reader, where))
        # With the token itself set, the file setting the service checks is
        # still the one from the starting folder.
        done = self.serve(named, cwd=start, token="k" * 40)
        self.assertEqual(done.stdout, "service reads %s\n" % token)

    def test_the_new_token_file_is_made_new(self):
        # At a name nothing holds the script makes a file of its own, mode
        # 0600; the folder the name is in may be shared (sticky, open to all).
        shared = self.tmp / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        token = shared / "token"
        done = self.serve(token)
        self.assertIn("created a random API token in %s (mode 0600)" % token, done.stdout)
        self.assertFalse(token.is_symlink())
        self.assertEqual(self.mode(token), 0o600)
        self.assertEqual(token.stat().st_uid, os.geteuid())
        self.assertRegex(token.read_text(), r"^[0-9a-f]{64}$")


# Names of the form VESK_* that the code quotes without reading them as
# settings, with what each is. The pages may mention them, never in a table
# of settings.
INTERNAL = {
    **dict.fromkeys(["VESK_BINDING", "VESK_BINDING_CAT", "VESK_BINDING_CAT2"],
                    "the binding's registration macros"),
    **dict.fromkeys(["VESK_WS", "VESK_S", "VESK_NS", "VESK_UPPERISH", "VESK_LOWERISH", "VESK_CONTRACTION"],
                    "macros of the tokenizer's pattern"),
    **dict.fromkeys(["VESK_LINK_END", "VESK_LINK_PRODUCERS_TABLE", "VESK_LINK_PRODUCERS_INDEX", "VESK_NEW_ORPHANS",
                     "VESK_SUSPECT_END", "VESK_SUSPECT_ORPHANS", "VESK_SUSPECT_RECORD"],
                    "macros of the store's SQL"),
    **dict.fromkeys(["VESK_BINDING_SOURCES", "VESK_CORE_BUILD_DIR", "VESK_CORE_FILE_NAME", "VESK_DATA_DIR",
                     "VESK_PYTHON_EXECUTABLE", "VESK_PY_PLATLIB"],
                    "names the build sets (CMake variables and compile definitions)"),
    "VESK_EXE": "the launcher shim's own variable",
    "VESK_INSTALLER_USER_PATH": "a stand-in for the Windows user Path that the installer's tests set",
}
CODE_TREES = ("vesk_runtime", "apps", "binding", "scripts")
NAME = re.compile(r"\bVESK_[A-Z0-9_]*[A-Z0-9]\b")
# The page a setting read in a tree belongs in, the first prefix that matches.
PAGE_OF_TREE = (
    ("vesk_runtime/server/mcp", "docs/mcp.md"),
    ("vesk_runtime/server/", "docs/http.md"), ("vesk_runtime/chat/", "docs/http.md"),
    ("vesk_runtime/jspace/", "docs/http.md"), ("apps/", "docs/http.md"),
    ("vesk_runtime/retrieval", "docs/conversation-memory.md"),
    ("vesk_runtime/extraction/", "docs/extraction.md"), ("vesk_runtime/nl", "docs/extraction.md"),
    ("vesk_runtime/derived_facts/", "docs/extraction.md"), ("binding/derived_facts/", "docs/extraction.md"),
    ("vesk_runtime/installer/", "docs/install.md"), ("vesk_runtime/benchmarks/", "docs/benchmarks.md"),
    ("vesk_runtime/sdk/", "docs/sdk.md"), ("scripts/", "docs/operations.md"),
    ("", "docs/python-api.md"),
)


def code_names():
    """{name: the first file, from the checkout's root, that quotes it}."""
    found = {}
    for tree in CODE_TREES:
        for path in sorted((ROOT / tree).rglob("*")):
            if not path.is_file():
                continue
            try:
                text = path.read_text(encoding="utf-8")
            except UnicodeDecodeError:
                continue
            for name in NAME.findall(text):
                found.setdefault(name, str(path.relative_to(ROOT)))
    return found


# The columns every page's table of settings has, beside the name and what
# it changes; the index of all settings repeats the last three.
SETTING_COLUMNS = ("default", "type", "range", "read")
INDEX = "docs/settings.md"


def table_rows(text, first):
    """(header, cells) of every body row of the page's tables whose header's
    first cell is `first`, in order; the header and the cells as lists."""
    out, header, previous = [], None, ""
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells is None:
            header = None
        elif not previous.startswith("|"):
            header = cells if cells[0] == first else None
        elif header and not set(line) <= set("|- "):
            out.append((header, cells))
        previous = line
    return out


def settings_rows(text):
    """(name, {column: cell}) of every row of the page's tables of settings
    (those whose header's first cell is "setting" and which have a
    "default" column), in order."""
    return [(name, dict(zip(header, cells))) for header, cells in table_rows(text, "setting")
            if "default" in header for name in NAME.findall(cells[0])]


def table_settings(text):
    """The VESK_* names that open a row of a table of settings."""
    return [name for name, _ in settings_rows(text)]


def settings_index(text):
    """{name: {column: cell}} of the index's rows."""
    return {NAME.search(cells[0]).group(0): dict(zip(header, cells)) for header, cells in table_rows(text, "setting")}


class SettingsAreDocumented(unittest.TestCase):
    """Every setting the code reads has one row in one page's table, with its
    default; every VESK_* name a page gives is one the code quotes."""

    @classmethod
    def setUpClass(cls):
        cls.code = code_names()
        cls.pages = pages()

    def test_every_setting_the_code_reads_has_one_row(self):
        rows = {}
        for page, text in self.pages.items():
            for name in table_settings(text):
                rows.setdefault(name, []).append(page)
        missing, twice = [], []
        for name, where in sorted(self.code.items()):
            if name in INTERNAL:
                continue
            if name not in rows:
                page = next(page for prefix, page in PAGE_OF_TREE if where.startswith(prefix))
                missing.append(f"{name} (read in {where}): add a row with its default to the table of {page}")
            elif len(rows[name]) > 1:
                twice.append(f"{name} has rows in {rows[name]}: keep one")
        self.assertEqual(missing + twice, [])

    def test_every_row_gives_a_default(self):
        for page, text in self.pages.items():
            for name, row in settings_rows(text):
                with self.subTest(page=page, setting=name):
                    self.assertTrue(row.get("default"), f"the row of {name} in {page} gives no default")

    def test_every_name_a_page_gives_is_quoted_by_the_code(self):
        unknown, internal = [], []
        for page, text in self.pages.items():
            for name in sorted(set(NAME.findall(text))):
                if name not in self.code:
                    unknown.append(f"{page} names {name}, which no file of {', '.join(CODE_TREES)} quotes")
            for name in table_settings(text):
                if name in INTERNAL:
                    internal.append(f"{page} gives {name} a settings row, but it is {INTERNAL[name]}")
        self.assertEqual(unknown + internal, [])

    def test_a_prefix_a_page_gives_names_settings(self):
        # "VESK_EMBEDDING_*" and the like stand for settings of a table.
        settings = {n for n in self.code if n not in INTERNAL}
        for page, text in self.pages.items():
            for prefix in re.findall(r"\b(VESK_[A-Z0-9_]*_)\*", text):
                with self.subTest(page=page, prefix=prefix):
                    self.assertTrue(any(n.startswith(prefix) for n in settings), prefix)

    def test_every_table_of_settings_has_the_columns(self):
        # A page's table of settings gives the default, type, range and
        # reading time of each, the cells of its index row.
        for page, text in self.pages.items():
            if page == INDEX:
                continue
            for header in {tuple(h) for h, _ in table_rows(text, "setting")}:
                with self.subTest(page=page, header=header):
                    self.assertEqual([c for c in SETTING_COLUMNS if c not in header], [],
                                     f"a table of settings in {page} lacks these columns")
                    self.assertEqual(header[-1], "what it changes")
            for name, row in settings_rows(text):
                with self.subTest(page=page, setting=name):
                    self.assertEqual([c for c in SETTING_COLUMNS if not row.get(c)], [], f"empty cells of {name}")

    def test_the_index_lists_every_setting_once_with_the_cells_of_its_page(self):
        text = self.pages[INDEX]
        headers = {tuple(h) for h, _ in table_rows(text, "setting")}
        self.assertEqual(headers, {("setting", "page", "type", "range", "read")})
        names = [NAME.search(cells[0]).group(0) for _, cells in table_rows(text, "setting")]
        self.assertEqual(sorted(n for n in set(names) if names.count(n) > 1), [], "listed twice")
        index = settings_index(text)
        rows = {name: (page, row) for page, text in self.pages.items() for name, row in settings_rows(text)}
        self.assertEqual([f"{name} (row in {rows[name][0]}): add it to {INDEX}" for name in sorted(set(rows) - set(index))]
                         + [f"{name} has no row in a page's table" for name in sorted(set(index) - set(rows))], [])
        for name, cells in index.items():
            page, row = rows[name]
            with self.subTest(setting=name):
                link = re.fullmatch(r"\[[^]]+\]\(([\w.-]+\.md)(#[\w-]+)?\)", cells["page"])
                self.assertIsNotNone(link, cells["page"])
                self.assertEqual("docs/" + link.group(1), page)
                for column in ("type", "range", "read"):
                    self.assertEqual(cells[column], row.get(column), f"{column} of {name}: {INDEX} and {page} differ")
        self.assertIn("(docs/settings.md)", self.pages["README.md"])

    def test_every_internal_name_is_still_quoted(self):
        # A name dropped from the code leaves the list of internal names.
        self.assertEqual(sorted(set(INTERNAL) - set(self.code)), [])


class SettingsRowsAreWhatTheCodeReads(unittest.TestCase):
    """The type, range and default of a row are the ones the code applies:
    the words a setting takes, the bounds it is brought into and the value
    it falls back to."""

    @classmethod
    def setUpClass(cls):
        cls.rows = {name: row for text in pages().values() for name, row in settings_rows(text)}

    def source(self, path):
        return (ROOT / "vesk_runtime" / path).read_text(encoding="utf-8")

    def test_a_word_setting_lists_the_words_the_code_takes(self):
        import vesk_runtime.conversation as conversation
        import vesk_runtime.derived_fact_context as derived
        import vesk_runtime.event_count_context as event_count
        import vesk_runtime.retrieval as retrieval
        words = {
            "VESK_CONVERSATION_ADAPTER": conversation.CONVERSATION_ADAPTERS,
            "VESK_INFERENCE_POLICY": conversation.INFERENCE_POLICIES,
            "VESK_TEMPORAL_POLICY": conversation.TEMPORAL_POLICIES,
            "VESK_ANSWER_CONTRACT": conversation.ANSWER_CONTRACTS,
            "VESK_COUNT_CONTEXT_POLICY": event_count.EVENT_COUNT_POLICIES,
            "VESK_DERIVED_FACTS_POLICY": derived.DERIVED_FACTS_POLICIES,
            "VESK_RETRIEVAL_PROFILE": set(retrieval.RETRIEVAL_PROFILES),
        }
        for name, taken in words.items():
            row = self.rows[name]
            with self.subTest(setting=name):
                self.assertEqual(row["type"], "word")
                self.assertEqual(sorted(re.findall(r"`([^`]+)`", row["range"].split(";")[0])), sorted(taken))
                default = re.fullmatch(r"`([^`]+)`", row["default"])
                if default:
                    self.assertIn(default.group(1), taken)
        for profile, (top_k, budget) in retrieval.RETRIEVAL_PROFILES.items():
            with self.subTest(profile=profile):
                self.assertRegex(self.rows["VESK_RETRIEVAL_PROFILE"]["what it changes"],
                                 rf"`{profile}`[^`]*\b{top_k}\b[^`]*\b{budget}\b")

    def test_bounds_and_fallbacks_are_the_codes(self):
        # (source, pattern of a reading with the setting's default, low and
        # high bound): each row names the default and the bounds.
        readings = [
            ("server/file_tree.cpp", r'clamped_setting\("(VESK_\w+)", (\d+), (\d+), (\d+)\)'),
            ("server/selfhost.cpp", r'positive_int_env\("(VESK_\w+)", (\d+)\)()()'),
            ("server/guards.cpp", r'env_or\("(VESK_\w+)", "(\d+)"\)\);\s+(?:if \(!n\) return \d+;\s+)?'
                                  r'return (?:n \? )?std::max<std::int64_t>\((\d+)()'),
        ]
        selfhost = self.source("server/selfhost.cpp")
        between = re.search(r'" must be between (\d+) and (\d+)"', selfhost).groups()
        found = []
        for path, pattern in readings:
            for name, default, low, high in re.findall(pattern, self.source(path)):
                if path.endswith("selfhost.cpp"):
                    low, high = between
                found.append(name)
                row = self.rows[name]
                with self.subTest(setting=name):
                    self.assertEqual(row["default"].split()[0], f"`{default}`")
                    bounds = f"{int(low):,} to {int(high):,}" if high else f"{int(low)} "
                    self.assertTrue(row["range"].startswith(bounds), (bounds, row["range"]))
                    if not path.endswith("selfhost.cpp"):
                        self.assertIn(f" {default}", row["range"].split(";")[-1])
        self.assertEqual(sorted(found), sorted([
            "VESK_API_MAX_BODY_BYTES", "VESK_API_RATE_LIMIT_MAX_KEYS", "VESK_API_TREE_MAX_DEPTH",
            "VESK_API_TREE_MAX_ENTRIES", "VESK_SELFHOST_PORT", "VESK_SELFHOST_RATE_LIMIT_PER_MINUTE"]))

    def test_every_default_the_code_spells_out_is_the_rows(self):
        # The literal fallbacks of the readers (value_or, env_or, env_int,
        # the J-Space and clamped readers, the scripts' ${NAME:-default}).
        readings = (r'"(VESK_\w+)"\)\.value_or\("([^"]+)"\)', r'env_(?:int|or)\("(VESK_\w+)", "([^"]+)"\)',
                    r'trimmed\(env, "(VESK_\w+)", "([^"]+)"\)', r'clamped_setting\("(VESK_\w+)", (\d+)',
                    r'positive_int_env\("(VESK_\w+)", (\d+)\)', r'\$\{(VESK_\w+):-([^}$"]+)\}')
        spelled = {}
        for tree in CODE_TREES:
            for path in sorted((ROOT / tree).rglob("*")):
                if path.suffix in (".cpp", "") and path.is_file():
                    text = path.read_text(encoding="utf-8", errors="replace")
                    for pattern in readings:
                        for name, default in re.findall(pattern, text):
                            spelled.setdefault(name, set()).add(default)
        self.assertGreaterEqual(len(spelled), 20)
        for name, defaults in sorted(spelled.items()):
            with self.subTest(setting=name):
                self.assertEqual(len(defaults), 1, defaults)
                self.assertEqual(re.match(r"`([^`]+)`", self.rows[name]["default"]).group(1), defaults.pop())

    def test_yes_no_settings_are_the_ones_read_as_true_words(self):
        # The settings read through the one rule for a yes/no word.
        sources = {"server/launch.cpp": r'env_truthy\("(VESK_\w+)"\)', "retrieval/flags.cpp": r'flag\("(VESK_\w+)"',
                   "server/cli_args.cpp": r'getenv\("(VESK_DEBUG)"\)'}
        read = {name for path, pattern in sources.items() for name in re.findall(pattern, self.source(path))}
        read.add(re.search(r'"(VESK_\w+)";', self.source("chat/request.hpp").split("kLoopbackEnvKeySetting")[1]).group(1))
        true_word = {name for name, row in self.rows.items() if row.get("range") == "on for a true word"}
        self.assertEqual(sorted(true_word), sorted(read))
        for name in true_word:
            self.assertEqual(self.rows[name]["type"], "yes/no", name)


def field_tables(text):
    """{heading: {field: the row's cells by column name}} of the page's tables
    whose header's first cell is "field"."""
    out, heading, header, previous = {}, "", None, ""
    for line in text.splitlines():
        if line.startswith("#"):
            heading = line.lstrip("#").strip().strip("`")
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells is None:
            header = None
        elif not previous.startswith("|"):
            header = cells if cells[0] == "field" else None
        elif header and not set(line) <= set("|- "):
            name = re.fullmatch(r"`(\w+)`", cells[0])
            if name:
                out.setdefault(heading, {})[name.group(1)] = dict(zip(header, cells))
        previous = line
    return out


def route_handler(source, method, route):
    """The text of the handler the full edition registers for the route, up
    to the next registration."""
    start = source.index('%s("%s", [' % (method.lower(), route))
    end = re.compile(r"\n  (get|post|put|delete)\(\"|\n  // ").search(source, start + 1)
    return source[start:end.start() if end else len(source)]


class FieldsAreDocumented(unittest.TestCase):
    """Every field the public memory API and the full edition's routes read
    has a row in its table, with the defaults and bounds the code uses."""

    @classmethod
    def setUpClass(cls):
        cls.pages = pages()
        cls.code = {name: (ROOT / "vesk_runtime" / name).read_text(encoding="utf-8")
                    for name in ("public_api.cpp", "public_api.hpp", "server/full_app.cpp", "chat/request.cpp",
                                 "chat/routes.cpp", "chat/stream.cpp")}

    def test_the_public_memory_api_fields_and_their_limits(self):
        code = self.code["public_api.cpp"]
        read = set(re.findall(r'payload_(?:value|optional)\(payload, "(\w+)"\)', code))
        self.assertGreaterEqual(read, {"text", "query", "namespace", "limit", "max_chars", "agent_id"})
        rows = field_tables(self.pages["docs/python-api.md"]).get("The public memory API", {})
        self.assertEqual(sorted(rows), sorted(read))
        header = self.code["public_api.hpp"]
        bounds = {"text": "MAX_MEMORY_TEXT_CHARS", "query": "MAX_QUERY_CHARS", "max_chars": "MAX_CONTEXT_CHARS",
                  "limit": "MAX_RECALL_LIMIT"}
        for field, constant in bounds.items():
            with self.subTest(field=field):
                n = int(re.search(constant + r" = (\d+);", header).group(1))
                self.assertIn(f"1 to {n:,}", rows[field]["range"])
        for field, default in re.findall(r'_validate_count\([^;]*"(\w+)", (\d+), MAX_', code):
            with self.subTest(field=field):
                self.assertEqual(rows[field]["default"], f"{int(default):,}")
        for field, constant in (("namespace", "DEFAULT_NAMESPACE"), ("scope", "DEFAULT_SCOPE")):
            with self.subTest(field=field):
                value = re.search(constant + r' = "(\w+)";', header).group(1)
                self.assertEqual(rows[field]["default"], f'`"{value}"`')
        # Every message the checks give is the one a row names.
        messages = set(re.findall(r'PublicAPIInputError\("([^"]+)"\)', code))
        named_messages = set(re.findall(r'named\(name, "([^"]+)"', code))
        table = " ".join(" ".join(r.values()) for r in rows.values())
        for message in sorted(messages):
            with self.subTest(message=message):
                self.assertIn(message, table)
        for rest in sorted(named_messages):
            with self.subTest(rest=rest):
                self.assertIn(rest.strip(), table)

    def test_every_field_of_the_full_editions_routes_has_a_row(self):
        source = self.code["server/full_app.cpp"]
        rows = field_tables(self.pages["docs/http.md"])
        routes = [("POST", "/compile"), ("GET", "/search"), ("POST", "/context"), ("GET", "/trace"),
                  ("POST", "/lossless-compress")]
        for method, route in routes:
            with self.subTest(route=route):
                handler = route_handler(source, method, route)
                read = set(re.findall(r'(?:br::get\(payload|required_text\(payload|lossless_choice\(payload), "(\w+)"', handler))
                read |= set(re.findall(r'\bq\.\w+\("(\w+)"', handler))
                self.assertTrue(read)
                table = rows.get(f"{method} {route}", {})
                self.assertEqual(sorted(table), sorted(read))
                for field, default, low, high in re.findall(r'q\.integer\("(\w+)", (\d+), (\d+), (\d+)\)', handler):
                    self.assertEqual(table[field]["default"], default)
                    self.assertIn(f"{int(low):,} to {int(high):,}", table[field]["range"])
                for field, default, low, high in re.findall(
                        r'clamp<std::int64_t>\(br::integer_or_default\(br::get\(payload, "(\w+)"\), (\d+)\), (\d+), (\d+)\)',
                        handler):
                    self.assertEqual(table[field]["default"], f"{int(default):,}")
                    self.assertIn(f"{int(low):,} to {int(high):,}", table[field]["range"])
                for field, message in re.findall(r'required_text\(payload, "(\w+)", "([^"]+)"\)', handler):
                    self.assertIn(f'400 "{message}"', table[field]["a bad value gets"])
        chat = self.code["chat/request.cpp"]
        body = chat[chat.index("ChatRequest read_chat_request"):]
        body = body[:body.index("\n}\n")]
        read = set(re.findall(r'field(?:\(body|_field\(body), "(\w+)"', body))
        # The conversation so far is read where the reply's messages are made.
        for name in ("chat/routes.cpp", "chat/stream.cpp"):
            read |= set(re.findall(r'\bfield\(body, "(\w+)"', self.code[name]))
        self.assertGreaterEqual(read, {"message", "model", "env_key", "jspace"})
        self.assertEqual(sorted(rows.get("POST /chat", {})), sorted(read))


if __name__ == "__main__":
    unittest.main()
