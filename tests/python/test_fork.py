"""Processes forked beside a runtime whose threads write: in each child every
entry of the runtime it inherited (a write, the retrieval flags, a recall, the
SDK, the vector index) is refused at once with one error, and a runtime the
child opens itself writes; the parent keeps writing. Children are made with
os.fork and with multiprocessing's fork start method, at random moments, and
(in fresh interpreters, see fork_moments.py) at the worst ones: right after
the threads start and while a thread persists a large batch."""
import json
import multiprocessing
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

import fork_moments
from vesk_runtime import VeskRuntime, VeskSDK, public_api


def child_problem(rt, sdk, path, text):
    """What went wrong in a forked child: "" when nothing did."""
    problems = fork_moments.inherited_problems(rt, sdk, "inherited " + text)
    if problems:
        return problems[0]
    rt.close()  # lets go of the inherited runtime without waiting for the parent's threads
    with VeskRuntime(path) as own:
        public_api.remember(own, {"text": text})
        found = [m["text"] for m in public_api.recall(own, {"query": text, "limit": 50})["memories"]]
        if text not in found:
            return "the child's own write is not recalled"
    return ""


class ForkBesideWritersTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "vesk.db")
        self.rt = VeskRuntime(self.path)
        self.addCleanup(self.rt.close)
        self.sdk = VeskSDK(runtime=self.rt)
        public_api.remember(self.rt, {"text": "Ada prefers green tea."})
        self.stop = threading.Event()
        self.written = [0]
        self.failures = []

        def write(t):
            i = 0
            while not self.stop.is_set():
                try:
                    public_api.remember(self.rt, {"text": "Writer %d stores note %d about tea." % (t, i)})
                    self.written[0] += 1
                except Exception as e:  # noqa: BLE001 - reported by the test
                    self.failures.append(repr(e))
                i += 1
                time.sleep(0.02)  # a moment in which a child's own write may take the lock

        def read():
            while not self.stop.is_set():
                public_api.recall(self.rt, {"query": "tea"})

        self.threads = [threading.Thread(target=write, args=(t,)) for t in range(4)]
        self.threads.append(threading.Thread(target=read))
        for t in self.threads:
            t.start()
        self.addCleanup(self.stop_threads)
        self.random = random.Random(20261219)
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        self.addCleanup(warnings.resetwarnings)

    def stop_threads(self):
        self.stop.set()
        for t in self.threads:
            t.join()

    def pause(self):
        time.sleep(self.random.random() * 0.02)

    def assert_parent_keeps_writing(self):
        before = self.written[0]
        deadline = time.monotonic() + 20
        while self.written[0] <= before and time.monotonic() < deadline:
            time.sleep(0.005)
        self.assertGreater(self.written[0], before)
        self.stop_threads()
        self.assertEqual(self.failures, [])

    def recalled(self, text):
        return text in [m["text"] for m in public_api.recall(self.rt, {"query": text, "limit": 50})["memories"]]

    def test_os_fork(self):
        for k in range(8):
            with self.subTest(child=k):
                self.pause()
                text = "Child %d of os.fork plants beans." % k
                r, w = os.pipe()
                pid = os.fork()
                if pid == 0:
                    os.close(r)
                    signal.alarm(30)  # a child that hangs ends, and the parent sees it
                    try:
                        problem = child_problem(self.rt, self.sdk, self.path, text)
                    except BaseException as e:  # noqa: BLE001
                        problem = "failed: %r" % (e,)
                    os.write(w, problem.encode())
                    os._exit(0)
                os.close(w)
                with os.fdopen(r, "rb") as reader:
                    problem = reader.read().decode()
                _, status = os.waitpid(pid, 0)
                self.assertTrue(os.WIFEXITED(status), "the child hung or crashed: status %d" % status)
                self.assertEqual(problem, "")
                self.assertTrue(self.recalled(text))
        self.assert_parent_keeps_writing()

    def test_multiprocessing_fork_start_method(self):
        ctx = multiprocessing.get_context("fork")
        for k in range(5):
            with self.subTest(child=k):
                self.pause()
                text = "Child %d of multiprocessing plants peas." % k
                receive, send = ctx.Pipe(duplex=False)

                def run(text=text, send=send):
                    signal.alarm(30)
                    send.send(child_problem(self.rt, self.sdk, self.path, text))

                p = ctx.Process(target=run)
                p.start()
                send.close()
                try:
                    problem = receive.recv() if receive.poll(40) else "no answer"
                except EOFError:
                    problem = "the child ended without an answer"
                p.join(40)
                self.assertEqual(p.exitcode, 0)
                self.assertEqual(problem, "")
                self.assertTrue(self.recalled(text))
        self.assert_parent_keeps_writing()


class ForkAtWorstMomentsTest(unittest.TestCase):
    """Each run is a fresh interpreter whose children must all answer (an
    alarm ends one that hangs): the inherited entries refused with the owner
    error, a store of the child's own writing or refused with the remedy,
    and the parent's writes all stored."""

    def reports(self, moment, method, runs, records=0):
        """(child outcomes, parent report) of each run."""
        found = []
        for run in range(runs):
            report = fork_moments.run_fresh(moment, method, records)
            with self.subTest(method=method, run=run):
                self.assertEqual(report["parent"]["problems"], [])
                self.assertEqual(len(report["children"]), 1)
                for child in report["children"]:
                    self.assertEqual(child["problems"], [])
                    found.append((child["outcomes"], dict(report["parent"], child_started=child.get("started"))))
        return found

    def test_fork_right_after_the_threads_start(self):
        # The threads' writes are short: the fork waits for them to end, so
        # the child finds SQLite free and its own stores write.
        for method in fork_moments.METHODS:
            for outcome, _ in self.reports("start", method, 6 if method == "os.fork" else 3):
                self.assertEqual(outcome, {"own file": "wrote", "parent's file": "wrote"})

    def test_fork_during_a_long_write(self):
        # The fork comes once the write's transaction holds the lock, in a
        # write of some seconds, and waits at most its bound (2 s) for the
        # write to end. A write that outlasts the bound leaves the child
        # refused SQLite at once, with the remedy; one that ended well within
        # it leaves the child free to write. (A child that began well before
        # the write ended was forked during it, past the bound; the pool's
        # ways may fork later than they were asked to, on a loaded machine
        # after the write.)
        refused = 0
        for method in fork_moments.METHODS:
            for outcome, parent in self.reports("long-write", method, 1, records=4000):
                with self.subTest(method=method, parent=parent):
                    self.assertEqual(outcome["parent's file"], outcome["own file"])
                    if parent["write_after_fork"] > 2.5 and parent["child_started"] < parent["write_ended"] - 0.5:
                        self.assertEqual(outcome["own file"], "refused")
                    elif parent["write_after_fork"] < 1.5:
                        self.assertEqual(outcome["own file"], "wrote")
                    refused += outcome["own file"] == "refused"
        self.assertGreater(refused, 0, "no write outlasted the fork's wait: make the batch larger")

class ForkInsideACallbackTest(unittest.TestCase):
    """A fork from inside Python code the runtime calls (the host model
    extractor, while a turn is compiled and the parent's threads write), in a
    fresh interpreter (see fork_in_callback.py): the child's own stores write
    or are refused with the remedy, the child ends through the interpreter's
    normal exit, and the parent's file stays whole with every note."""

    def test_fork_inside_the_host_extractor(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fork_in_callback.py")
        for run in range(3):
            with self.subTest(run=run):
                done = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                report = json.loads(done.stdout.strip().splitlines()[-1])
                self.assertEqual(report["child"]["exit"], 0)
                outcomes = report["child"]["outcomes"]
                self.assertEqual(set(outcomes), {"own file", "parent's file"})
                for outcome in outcomes.values():
                    self.assertIn(outcome, ("wrote", "refused"))
                self.assertEqual(report["parent"]["integrity_check"], "ok")
                self.assertEqual(report["parent"]["missing"], [])
                self.assertGreater(report["parent"]["written"], 0)


if __name__ == "__main__":
    unittest.main()
