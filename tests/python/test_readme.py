"""The README's Python snippets, each run as written in a fresh directory of
its own through the tree's build. A snippet marked "needs a model server"
runs against a model server of the test's own on 127.0.0.1, named to it by
the variables the README lists."""

import os
import subprocess
import sys
import tempfile
import unittest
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

if __name__ == "__main__":
    unittest.main()
