"""Processes forked beside a runtime whose threads write: in each child every
entry of the runtime it inherited (a write, the retrieval flags, a recall, the
SDK, the vector index) is refused at once with one error, and a runtime the
child opens itself writes; the parent keeps writing. Children are made with
os.fork and with multiprocessing's fork start method, at random moments, and
(in fresh interpreters, see fork_moments.py) at the worst ones: right after
the threads start and while a thread persists a large batch."""
import gc
import json
import multiprocessing
import os
import random
import signal
import sqlite3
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


NAMES = "Ana Bram Chen Dora Eli Fay Gus Hana Ivo Jon Kira Lev".split()
TOWNS = "Oslo Lima Porto Kyoto Accra Quito Hanoi Perth".split()


def long_text(rng, low, high):
    """Sentences about NAMES and TOWNS, some `low` to `high` characters in all."""
    want = rng.randint(low, high)
    out, size = [], 0
    while size < want:
        out.append("%s met %s in %s on day %d and they talked about the %s for %d minutes." % (
            rng.choice(NAMES), rng.choice(NAMES), rng.choice(TOWNS), rng.randint(1, 365),
            rng.choice(["ferry", "market", "bridge", "library"]), rng.randint(2, 90)))
        size += len(out[-1]) + 1
    return " ".join(out)


def run_forked(body, timeout=60, meanwhile=None):
    """Runs body() in a forked child and returns what it returned (JSON), or
    "hung" when it did not end within `timeout` seconds (it is killed). The
    parent runs meanwhile(), when given, once the child is forked."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = body()
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            out = {"failed": "%s: %s" % (type(e).__name__, e)}
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    if meanwhile:
        meanwhile()
    deadline = time.monotonic() + timeout
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(r)
            return "hung"
        time.sleep(0.01)
    with os.fdopen(r, "rb") as reader:
        data = reader.read()
    return json.loads(data) if data else "no answer"


def descriptors():
    return len(os.listdir("/proc/self/fd"))


class ForkBesideLongWritesTest(unittest.TestCase):
    """Children forked beside two writer threads whose memories are of 1-3 KB
    and, one in twenty, of 60-95 KB, half of them while such a long write
    runs: each child opens the parent's store and remembers one line. Every
    child writes within a few seconds, as a process started afresh would, or
    is refused at once with the remedy (the fork waited its bound for the
    long write to end); none waits out its time-out."""

    FORKS = 30

    def test_each_child_writes_soon_or_is_refused_at_once(self):
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        self.addCleanup(warnings.resetwarnings)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "p.db")
        rt = VeskRuntime(path)
        self.addCleanup(rt.close)
        stop, in_long = threading.Event(), threading.Event()
        failures = []

        def write(k):
            rng = random.Random(k)
            while not stop.is_set():
                big = rng.random() < 0.05
                if big:
                    in_long.set()
                try:
                    public_api.remember(rt, {"text": long_text(rng, 60000, 95000) if big else long_text(rng, 1000, 3000),
                                             "namespace": "life"})
                except Exception as e:  # noqa: BLE001 - reported by the test
                    failures.append(repr(e))
                finally:
                    if big:
                        in_long.clear()

        writers = [threading.Thread(target=write, args=(k,)) for k in range(2)]
        for t in writers:
            t.start()

        def stop_writers():
            stop.set()
            for t in writers:
                t.join()

        self.addCleanup(stop_writers)
        time.sleep(2)
        outcomes = []
        for i in range(self.FORKS):
            if i % 2 == 0:
                waited = time.monotonic()
                while not in_long.is_set() and time.monotonic() - waited < 10:
                    time.sleep(0.005)

            def child(i=i):
                began = time.monotonic()
                try:
                    with VeskRuntime(path) as own:
                        public_api.remember(own, {"text": "Child note %d by Ana." % i, "namespace": "life"})
                    return {"wrote": time.monotonic() - began}
                except RuntimeError as e:
                    return {"refused": time.monotonic() - began, "why": str(e)}

            outcomes.append(run_forked(child))
        stop_writers()
        slow = [(i, o) for i, o in enumerate(outcomes)
                if not (isinstance(o, dict) and ("wrote" in o and o["wrote"] < 10
                                                 or "refused" in o and o["refused"] < 0.5
                                                 and "start child processes with the spawn or forkserver" in o["why"]))]
        self.assertEqual(slow, [], "children neither quick nor refused at once")
        self.assertEqual(failures, [])
        wrote = sum("wrote" in o for o in outcomes)
        self.assertGreater(wrote, 0)
        with sqlite3.connect(path) as db:
            stored = db.execute("select count(*) from raw_docs where content like 'Child note %'").fetchone()[0]
        self.assertEqual(stored, wrote)


class ForkedChildStoresTest(unittest.TestCase):
    """What a forked child keeps of the stores it opens, and the words it
    reads when its parent closed the store after the fork."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        self.addCleanup(warnings.resetwarnings)

    def test_a_child_keeps_no_descriptor_of_stores_its_parent_did_not_have_open(self):
        # The parent made 40 stores and closed them, and keeps one open. The
        # child opens and closes each of the 40 twice and ends with the
        # descriptors it started with (none names a store it removed); it
        # opens the parent's open store ten times and keeps no more after the
        # tenth than after the first.
        paths = [os.path.join(self.folder.name, "s%d.db" % i) for i in range(40)]
        for p in paths:
            made = VeskRuntime(p)
            public_api.remember(made, {"text": "A note kept in %s." % os.path.basename(p)})
            made.close()
            del made
        gc.collect()
        main = os.path.join(self.folder.name, "main.db")
        rt = VeskRuntime(main)
        self.addCleanup(rt.close)
        public_api.remember(rt, {"text": "Ada prefers green tea."})

        def child():
            start = descriptors()
            for _ in range(2):
                for p in paths:
                    own = VeskRuntime(p)
                    public_api.recall(own, {"query": "note"})
                    own.close()
                    del own
                    gc.collect()
            os.remove(paths[0])
            kept = [os.readlink("/proc/self/fd/" + f) for f in os.listdir("/proc/self/fd")
                    if os.path.exists("/proc/self/fd/" + f)]
            after_stores = descriptors()
            counts = []
            for n in range(10):
                own = VeskRuntime(main)
                public_api.remember(own, {"text": "The child's note %d." % n})
                own.close()
                del own
                gc.collect()
                counts.append(descriptors())
            return {"start": start, "after_stores": after_stores, "counts": counts,
                    "stores_named": [k for k in kept if "/s" in k and ".db" in k]}

        out = run_forked(child)
        self.assertIsInstance(out, dict, out)
        self.assertNotIn("failed", out)
        self.assertEqual(out["stores_named"], [])
        self.assertEqual(out["after_stores"], out["start"])
        self.assertLessEqual(max(out["counts"][1:]), out["counts"][0], out["counts"])

    def test_a_child_whose_parent_closed_the_store_after_the_fork_is_told_so(self):
        path = os.path.join(self.folder.name, "vesk.db")
        rt = VeskRuntime(path)
        public_api.remember(rt, {"text": "Ada prefers green tea."})
        go_r, go_w = os.pipe()

        def child():
            os.close(go_w)
            os.read(go_r, 1)  # the parent closed its store
            began = time.monotonic()
            try:
                VeskRuntime(path)
                return {"opened": True}
            except RuntimeError as e:
                return {"why": str(e), "seconds": time.monotonic() - began, "pid": os.getpid(),
                        "parent": os.getppid()}

        index_left = []

        def close_the_store():
            nonlocal rt
            os.close(go_r)
            try:
                rt.close()
                del rt
                gc.collect()
                index_left.append(os.path.exists(path + "-shm"))
            finally:
                os.write(go_w, b"c")
                os.close(go_w)

        out = run_forked(child, meanwhile=close_the_store)
        self.assertEqual(index_left, [False])  # the parent's close removed the log's index
        self.assertIn("why", out, out)
        self.assertEqual(out["why"], (
            "SQLite cannot open %s in process %d: the store was closed in process %d after this process was forked "
            "from it, so what this process inherited of the store is out of date; open the store in the child while "
            "the parent still has it open, or start child processes with the spawn or forkserver start method"
        ) % (os.path.realpath(path), out["pid"], out["parent"]))
        self.assertLess(out["seconds"], 1)
        with VeskRuntime(path) as again:
            found = [m["text"] for m in public_api.recall(again, {"query": "green tea"})["memories"]]
        self.assertIn("Ada prefers green tea.", found)


    def test_a_child_forked_at_the_descriptor_limit_keeps_every_write(self):
        # The parent holds the store only through its own sqlite3 handle and
        # forks with every descriptor slot in use, so the child cannot list
        # its descriptors from /proc at the fork. The child raises its limit,
        # remembers a line, the parent closes its handle (its last connection
        # of the file), and the child remembers five more: all six are kept.
        import resource

        path = os.path.join(self.folder.name, "vesk.db")
        VeskRuntime(path).close()
        host = sqlite3.connect(path)
        host.execute("select count(*) from sqlite_master").fetchall()
        to_child_r, to_child_w = os.pipe()
        to_parent_r, to_parent_w = os.pipe()
        answer_r, answer_w = os.pipe()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        fillers = []
        resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 8, hard))
        try:
            while True:
                try:
                    fillers.append(os.open(os.devnull, os.O_RDONLY))
                except OSError:
                    break
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
                    for fd in fillers:
                        os.close(fd)
                    with VeskRuntime(path) as child:
                        public_api.remember(child, {"text": "The child's line 0."})
                        os.write(to_parent_w, b"o")
                        os.read(to_child_r, 1)  # the parent closed its handle
                        for n in range(1, 6):
                            public_api.remember(child, {"text": "The child's line %d." % n})
                    os.write(answer_w, b"done")
                    code = 0
                finally:
                    os._exit(code)
        finally:
            for fd in fillers:
                os.close(fd)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(os.read(to_parent_r, 1), b"o")
        host.close()
        os.write(to_child_w, b"c")
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(os.read(answer_r, 16), b"done")
        for fd in (to_child_r, to_child_w, to_parent_r, to_parent_w, answer_r, answer_w):
            os.close(fd)
        check = sqlite3.connect(path)
        self.assertEqual(check.execute("pragma integrity_check").fetchall(), [("ok",)])
        check.close()
        with VeskRuntime(path) as rt:
            kept = sorted(r.attrs["content"] for r in rt.store.load_ir().records if r.kind.value == "RAW")
        self.assertEqual(kept, ["The child's line %d." % n for n in range(6)])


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
