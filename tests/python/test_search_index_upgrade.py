"""A store made before the graph's search index kept what it keeps now gets
the index made again when it is first opened, which takes seconds on a large
store: the opening says so at the start (with the number of entries) and at
the end (with the time it took), through Python logging inside the host and
on standard error from the servers."""
import json
import logging
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from vesk_runtime.public_api import remember
from vesk_runtime.runtime import VeskRuntime

LOGGER = "vesk_runtime.knowledge_graph"
SEARCH_TRIGGERS = ("knowledge_nodes_search_insert", "knowledge_nodes_search_update", "knowledge_nodes_search_delete",
                   "knowledge_episodes_search_insert", "knowledge_episodes_search_update",
                   "knowledge_episodes_search_delete")
NOTES = ["The staging database listens on 5433.", "Grace moved the standup to Tuesdays.",
         "The backup job runs at 02:00 from the Lisbon office.", "Bram owns the billing service."]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_older_store(path):
    """A store with some memories whose search index lacks the listing and
    the triggers of now, as one made by an earlier version does; returns its
    number of entries (graph nodes and episodes)."""
    return make_store_lacking(path, ["drop trigger " + name for name in SEARCH_TRIGGERS] +
                              ["drop index idx_knowledge_search_text_listing"])


def make_store_lacking(path, drops):
    """A store with some memories, then changed by `drops` through plain
    sqlite3; returns its number of entries (graph nodes and episodes)."""
    runtime = VeskRuntime(path)
    try:
        for text in NOTES:
            remember(runtime, {"text": text})
    finally:
        runtime.close()
    db = sqlite3.connect(path, isolation_level=None)
    try:
        for sql in drops:
            db.execute(sql)
        return db.execute("select (select count(*) from knowledge_nodes) + "
                          "(select count(*) from knowledge_episodes)").fetchone()[0]
    finally:
        db.close()


def patterns(path, entries):
    store = re.escape(os.path.realpath(path))
    return (re.compile(r"^Rebuilding the search index of %s \(%d entries\), a store made by an earlier version: it "
                       r"opens once this is done$" % (store, entries)),
            re.compile(r"^Rebuilt the search index of %s \(%d entries\) in \d+\.\d s$" % (store, entries)))


class ModuleLogging(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_the_first_opening_of_an_older_store_logs_the_rebuild_and_later_ones_nothing(self):
        path = os.path.join(self.dir, "vesk.db")
        entries = make_older_store(path)
        self.assertGreater(entries, len(NOTES))
        with self.assertLogs(LOGGER, level="WARNING") as logged:
            VeskRuntime(path).close()
        self.assertEqual([r.levelno for r in logged.records], [logging.WARNING, logging.WARNING])
        start, end = patterns(path, entries)
        self.assertRegex(logged.records[0].getMessage(), start)
        self.assertRegex(logged.records[1].getMessage(), end)
        # The index is whole now: the next opening has nothing to say.
        with self.assertNoLogs(LOGGER, level="DEBUG"):
            VeskRuntime(path).close()

    def test_a_store_lacking_only_the_indexes_of_text_ends_says_it_adds_them(self):
        path = os.path.join(self.dir, "ends.db")
        entries = make_store_lacking(path, ["drop index idx_knowledge_search_text_end1",
                                            "drop index idx_knowledge_search_text_end2"])
        with self.assertLogs(LOGGER, level="WARNING") as logged:
            VeskRuntime(path).close()
        store = re.escape(os.path.realpath(path))
        self.assertEqual(len(logged.records), 2, [r.getMessage() for r in logged.records])
        self.assertRegex(logged.records[0].getMessage(),
                         r"^Adding the indexes of text ends to the search index of %s \(%d entries\), a store made "
                         r"by an earlier version: it opens once this is done$" % (store, entries))
        self.assertRegex(logged.records[1].getMessage(),
                         r"^Added the indexes of text ends to the search index of %s \(%d entries\) in \d+\.\d s$"
                         % (store, entries))
        with self.assertNoLogs(LOGGER, level="DEBUG"):
            VeskRuntime(path).close()

    def test_a_new_store_says_nothing(self):
        with self.assertNoLogs(LOGGER, level="DEBUG"):
            VeskRuntime(os.path.join(self.dir, "new.db")).close()


@unittest.skipUnless(os.environ.get("VESK_SELFHOST_PROGRAM"), "the compiled programs are not built")
class ServersSayIt(unittest.TestCase):
    """Each server's standard error at its default level tells of the rebuild
    before it serves; the MCP server's standard output stays the protocol's."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.older = os.path.join(cls.dir, "older.db")
        cls.entries = make_older_store(cls.older)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def copy(self, name):
        path = os.path.join(self.dir, name + ".db")
        shutil.copyfile(self.older, path)
        return path

    def env(self):
        drop = ("VESK_API_TOKEN_FILE", "VESK_DEBUG", "VESK_SERVER_DB", "VESK_DB_PATH")
        env = {k: v for k, v in os.environ.items() if k not in drop}
        env["VESK_API_TOKEN"] = "t" * 40
        return env

    def expect_told(self, lines, path):
        start, end = patterns(path, self.entries)
        told = [i for i, line in enumerate(lines) if start.match(line) or end.match(line)]
        self.assertEqual(len(told), 2, lines)
        self.assertRegex(lines[told[0]], start)
        self.assertRegex(lines[told[1]], end)
        return told

    def test_the_http_servers(self):
        program = os.environ["VESK_SELFHOST_PROGRAM"]
        servers = {"vesk-selfhost": [program],
                   "vesk-server": [os.path.join(os.path.dirname(program), "vesk-server")],
                   "server.main": [sys.executable, "-c",
                                   "import sys, vesk_runtime.server as s; s.main(sys.argv[1:])"]}
        for name, argv in servers.items():
            with self.subTest(name):
                path = self.copy(name)
                proc = subprocess.Popen(argv + ["--host", "127.0.0.1", "--port", str(free_port()), "--db", path],
                                        env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
                lines = []
                try:
                    for line in proc.stderr:
                        lines.append(line.rstrip("\n"))
                        if "serving on" in line:
                            break
                finally:
                    proc.terminate()
                    proc.communicate(timeout=30)
                told = self.expect_told(lines, path)
                self.assertIn("serving on", lines[-1])
                self.assertLess(told[1], len(lines) - 1)

    def test_the_mcp_server_tells_it_on_standard_error_only(self):
        path = self.copy("mcp")
        program = os.path.join(os.path.dirname(os.environ["VESK_SELFHOST_PROGRAM"]), "vesk-mcp")
        call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                "params": {"name": "vesk_recall", "arguments": {"query": "staging database"}}}
        done = subprocess.run([program, "--db", path], input=json.dumps(call) + "\n", env=self.env(),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.expect_told(done.stderr.splitlines(), path)
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([a["id"] for a in answers], [1])
        self.assertFalse(answers[0]["result"]["isError"], answers)


if __name__ == "__main__":
    unittest.main()
