"""Forks a process at the worst moments for its threads and reports what the
child met. test_fork.py runs it in fresh interpreters: only in a fresh one
are the threads the first to remember, recall and write, so only there does
a fork meet what a first use makes. By hand, for a larger count:

    PYTHONPATH=build/default/python python3 tests/python/fork_moments.py start os.fork 50

Moments:
  start       the runtime is opened, four writer threads and a reader start,
              and the main thread forks at once;
  long-write  a thread persists one large batch and the main thread forks
              while it writes.
Ways to fork: os.fork, Process, Pool, ProcessPoolExecutor (multiprocessing's
fork start method).

In the child, under an alarm (a child that hangs is killed, and the parent
reports it): every entry of the inherited runtime, store, vector index and
SDK must be refused with the owner error, then a runtime the child opens on a
file of its own and one on the parent's file must each either remember and
recall a text ("wrote") or be refused with the error that names the remedy
("refused"). The parent then checks that every write of its own threads was
stored.

Prints one JSON object per fresh interpreter:
  {"children": [{"problems": [...], "outcomes": {...}, "seconds": s}],
   "parent": {"problems": [...], "fork_seconds": [...]}}
With a count above 1 it runs that many fresh interpreters and prints a
summary line per outcome instead."""
import concurrent.futures
import json
import multiprocessing
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import warnings

from vesk_runtime import VeskRuntime, VeskSDK, public_api

CHILD_ALARM = 10  # seconds: a child still running then has hung
ANSWER_WAIT = 30  # seconds the parent waits for a child's report
REMEDY = "start child processes with the spawn or forkserver start method"
METHODS = ("os.fork", "Process", "Pool", "ProcessPoolExecutor")

# The parent's runtime, SDK and folder, inherited by every child.
RT = None
SDK = None
FOLDER = None


def recalled(rt, text):
    return text in [m["text"] for m in public_api.recall(rt, {"query": text, "limit": 50})["memories"]]


def inherited_problems(rt, sdk, text="An inherited write."):
    """What went wrong when a forked child used each entry of the runtime,
    store, vector index and SDK it inherited: each must raise the owner
    error, and nothing else."""
    problems = []
    expected = ("SQLiteStore was opened in process %d and cannot be used in process %d: "
                "open the store again in this process" % (os.getppid(), os.getpid()))
    entries = [
        ("remember", lambda: public_api.remember(rt, {"text": text})),
        ("flags", lambda: rt.store.upsert_retrieval_flag_state(flag_key="count_context_policy",
                                                               flag_value="event-count/distinct/2")),
        ("recall", lambda: public_api.recall(rt, {"query": "tea"})),
        ("context", lambda: public_api.context(rt, {"query": "tea"})),
        ("the SDK", lambda: sdk.ingest("The child writes through the SDK.", ns="tests.fork")),
        ("the vector index", lambda: rt.vector_adapter.search("tea")),
        ("the store", lambda: rt.store.get_stats()),
    ]
    for name, entry in entries:
        try:
            entry()
        except RuntimeError as e:
            if str(e) != expected:
                problems.append("%s: %s" % (name, e))
        except Exception as e:  # noqa: BLE001 - any other error is the finding
            problems.append("%s: %s: %s" % (name, type(e).__name__, e))
        else:
            problems.append(name + ": no error")
    return problems


def child_report():
    """What a forked child met (see the module's notes)."""
    start = time.monotonic()
    signal.alarm(CHILD_ALARM)
    problems = inherited_problems(RT, SDK)
    RT.close()  # lets go of the inherited runtime without waiting for the parent's threads
    outcomes = {}
    own = os.path.join(FOLDER, "child-%d.db" % os.getpid())
    for label, path in (("own file", own), ("parent's file", os.path.join(FOLDER, "vesk.db"))):
        text = "Child %d plants beans in the %s." % (os.getpid(), label.replace("'", ""))
        try:
            with VeskRuntime(path) as rt:
                public_api.remember(rt, {"text": text})
                outcomes[label] = "wrote" if recalled(rt, text) else "lost"
        except RuntimeError as e:
            outcomes[label] = "refused" if REMEDY in str(e) else "failed: %s" % e
        except Exception as e:  # noqa: BLE001
            outcomes[label] = "failed: %s: %s" % (type(e).__name__, e)
        if outcomes[label] not in ("wrote", "refused"):
            problems.append("%s: %s" % (label, outcomes[label]))
    signal.alarm(0)
    # (`started`: the system's monotonic clock, the same in every process,
    # when the child began: after its fork, however late the way it was
    # forked got to it.)
    return {"problems": problems, "outcomes": outcomes, "seconds": round(time.monotonic() - start, 3),
            "started": start}


def child_report_json(_=None):
    return json.dumps(child_report())


def fork_child(method):
    """Forks one child the given way; its report, or one naming what failed."""
    ctx = multiprocessing.get_context("fork")
    if method == "os.fork":
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                answer = child_report_json()
            except BaseException as e:  # noqa: BLE001
                answer = json.dumps({"problems": ["failed: %r" % (e,)]})
            os.write(w, answer.encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r, "rb") as reader:
            answer = reader.read().decode()
        _, status = os.waitpid(pid, 0)
        if not os.WIFEXITED(status) or not answer:
            return {"problems": ["the child hung or crashed: status %d" % status]}
        return json.loads(answer)
    if method == "Process":
        receive, send = ctx.Pipe(duplex=False)
        p = ctx.Process(target=lambda: send.send(child_report_json()))
        p.start()
        send.close()
        try:
            answer = receive.recv() if receive.poll(ANSWER_WAIT) else None
        except EOFError:  # the child ended without an answer
            answer = None
        p.join(ANSWER_WAIT)
        if answer is None or p.exitcode != 0:
            if p.exitcode is None:
                p.kill()
            return {"problems": ["the child hung or crashed: exit code %s" % p.exitcode]}
        return json.loads(answer)
    if method == "Pool":
        pool = ctx.Pool(1)
        try:
            return json.loads(pool.map_async(child_report_json, [None]).get(ANSWER_WAIT)[0])
        except multiprocessing.TimeoutError:
            return {"problems": ["the pool's worker hung or died"]}
        finally:
            pool.terminate()
            pool.join()
    if method == "ProcessPoolExecutor":
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
            try:
                return json.loads(pool.submit(child_report_json).result(ANSWER_WAIT))
            except (concurrent.futures.TimeoutError, concurrent.futures.process.BrokenProcessPool) as e:
                for p in list(pool._processes.values()):  # a hung worker would keep the pool open
                    p.kill()
                return {"problems": ["the executor's worker hung or died: %r" % (e,)]}
    raise ValueError("unknown way to fork: " + method)


def timed_fork(method, forks):
    start = time.monotonic()
    report = fork_child(method)
    forks.append(round(time.monotonic() - start, 3))
    return report


def at_start(method):
    """Forks right after four writers and a reader start."""
    stop = threading.Event()
    written, failures = [], []

    def write(t):
        i = 0
        while not stop.is_set():
            text = "Writer %d stores note %d with mark zq%dx%d." % (t, i, t, i)
            try:
                public_api.remember(RT, {"text": text})
                written.append(text)
            except Exception as e:  # noqa: BLE001 - reported
                failures.append(repr(e))
            i += 1
            time.sleep(0.02)

    def read():
        while not stop.is_set():
            try:
                public_api.recall(RT, {"query": "note"})
            except Exception as e:  # noqa: BLE001 - reported
                failures.append(repr(e))

    threads = [threading.Thread(target=write, args=(t,)) for t in range(4)] + [threading.Thread(target=read)]
    for t in threads:
        t.start()
    forks = []
    children = [timed_fork(method, forks)]
    while len(written) < 8 and not failures:  # the parent writes on after the fork
        time.sleep(0.01)
    stop.set()
    for t in threads:
        t.join()
    problems = failures + ["not stored: " + text for text in written if not recalled(RT, text)]
    return children, {"problems": problems, "fork_seconds": forks, "written": len(written)}


def wait_for_write_lock(path, writer):
    """Returns once a transaction holds the write lock of the store at `path`
    (or `writer` has ended): a thread that was asked to write may, on a
    loaded machine, reach its transaction seconds later, and a fork before
    it is no fork during a write."""
    probe = sqlite3.connect(path, timeout=0, isolation_level=None)
    try:
        while writer.is_alive():
            try:
                probe.execute("BEGIN IMMEDIATE")
            except sqlite3.OperationalError:
                return  # held by the writer
            probe.execute("ROLLBACK")
            time.sleep(0.005)
    finally:
        probe.close()


def during_long_write(method, records):
    """Forks while a thread persists one batch of about `records` records,
    once its transaction holds the write lock."""
    sentences = " ".join("Tester %d moved to city %d in year %d." % (i, i, 1900 + i % 100) for i in range(records))
    batch = RT.compile_nl(sentences, source_ref="tests://fork/long-write")
    ids = {r.id for r in batch.records}
    began, failures, times = threading.Event(), [], {}

    def persist():
        times["write began"] = time.monotonic()
        began.set()
        try:
            RT.persist_ir(batch)
        except Exception as e:  # noqa: BLE001 - reported
            failures.append(repr(e))
        times["write ended"] = time.monotonic()

    writer = threading.Thread(target=persist)
    writer.start()
    began.wait()
    wait_for_write_lock(os.path.join(FOLDER, "vesk.db"), writer)
    forks = []
    times["fork began"] = time.monotonic()
    children = [timed_fork(method, forks)]
    writer.join()
    stored = RT.store.get_stats()["total_records"]
    problems = list(failures)
    if stored < len(ids):
        problems.append("stored %d of the batch's %d records" % (stored, len(ids)))
    return children, {"problems": problems, "fork_seconds": forks, "records": len(ids),
                      "write_seconds": round(times["write ended"] - times["write began"], 3),
                      # How long the write went on after the fork began.
                      "write_after_fork": round(times["write ended"] - times["fork began"], 3),
                      "write_ended": times["write ended"]}


def run_once(moment, method, records):
    global RT, SDK, FOLDER
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    with tempfile.TemporaryDirectory() as folder:
        FOLDER = folder
        RT = VeskRuntime(os.path.join(folder, "vesk.db"))
        SDK = VeskSDK(runtime=RT)
        try:
            if moment == "start":
                children, parent = at_start(method)
            elif moment == "long-write":
                children, parent = during_long_write(method, records)
            else:
                raise ValueError("unknown moment: " + moment)
        finally:
            RT.close()
    return {"children": children, "parent": parent}


def run_fresh(moment, method, records=0, timeout=120):
    """run_once in a fresh interpreter; its report."""
    done = subprocess.run([sys.executable, os.path.abspath(__file__), moment, method, "1", str(records)],
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        return {"children": [], "parent": {"problems": ["exit %d: %s" % (done.returncode, done.stderr[-2000:])]}}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv):
    moment, method = argv[1], argv[2]
    count = int(argv[3]) if len(argv) > 3 else 1
    records = int(argv[4]) if len(argv) > 4 else 4000
    if count == 1:
        print(json.dumps(run_once(moment, method, records)))
        return
    tally, forks, problems = {}, [], []
    for _ in range(count):
        report = run_fresh(moment, method, records)
        problems += report["parent"]["problems"]
        forks += report["parent"].get("fork_seconds", [])
        for child in report["children"]:
            problems += child["problems"]
            key = json.dumps(child.get("outcomes", {}), sort_keys=True)
            tally[key] = tally.get(key, 0) + 1
    forks.sort()
    print("%s, %s, %d runs: %d problems%s" % (moment, method, count, len(problems),
                                             "".join("\n  " + p for p in problems[:10])))
    if forks:
        print("  a child answered in: median %.3f s, max %.3f s" % (forks[len(forks) // 2], forks[-1]))
    for key, n in sorted(tally.items()):
        print("  %3d x %s" % (n, key))


if __name__ == "__main__":
    main(sys.argv)
