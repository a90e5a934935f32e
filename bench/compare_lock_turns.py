"""The write lock shared between this store's writers and another program on
SQLite's own busy handler, both sides measured in one run.

The other program is Python's sqlite3 module with a 30 s time-out (SQLite's
standard handler: it sleeps 1, 2, 5, ... up to 100 ms between its tries).
This store's side is one program of four threads calling
public_api.remember back to back (VESK_BENCH_TURN_THREADS). The peer on the
same side: one program of as many threads writing rows of about the same
size through plain sqlite3 with the same handler and time-out, so that
every program sleeps alike. Sections:

  outside  the other program writes 1,000 rows per transaction (a step),
           with 50 ms of its own work between steps, for
           VESK_BENCH_TURN_SECONDS (60 by default). Rows: its longest wait
           for BEGIN IMMEDIATE beside the peer over beside ours (target: ours
           never refused, longest at most 5 s), with both sides' waits.
  turns    the other program runs back-to-back BEGIN IMMEDIATE transactions
           of 1-3 s, 2 ms apart, for the same time. Rows: the peer's longest
           write over ours (target: our p99 at most the longest outside
           transaction plus 1 s).
  waiting  the other program holds the write lock 12 s while 8 programs
           each wait for one write. Rows: the CPU the peer's waiting
           programs used over ours (target: ours at most 2% of a core each).
  http     the outside steps and the back-to-back transactions again, each
           beside a server of each edition (vesk-server, vesk-selfhost with
           the bench token; on two cores) that takes 4 HTTP writers looping
           POST /v1/memories (beside the steps also 2 clients looping POST
           /v1/memories/recall, 5 ms apart).
           Rows: the outside program's refusals and longest wait (target as
           above), and the HTTP writes' p99 beside the longest outside
           transaction (target as above); no peer (the ratio is the target
           over the measure).
  grown    beside a server of each edition over a copy of a grown store
           (VESK_BENCH_TURN_STORE, or one grown first of
           VESK_BENCH_TURN_GROW memories, 20,000 by default) with the 4 HTTP
           writers and 2 recall loops, another program with Python's default
           5 s time-out writes 1,000 rows and 1,000 links into tables of its
           own per step, 0.2 s apart, for VESK_BENCH_TURN_SECONDS. Rows: its
           refusals, wait p50, p99 and longest (target: never refused,
           longest at most 5 s, p99 at most 3 s), the HTTP writes per second
           and their p50 and p99.

    scripts/python bench/compare.py --build build/default lock_turns
    scripts/python bench/compare_lock_turns.py [--build DIR] [outside] [turns] [waiting] [http] [grown]
"""

import http.client
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.path.insert(0, BENCH)

from compare_wal import fresh_schema  # noqa: E402

NAMESPACE = "bench.lock_turns"
WAIT_TARGET = 5.0
GROWN_P99_TARGET = 3.0
TURN_MARGIN = 1.0
CPU_TARGET = 0.02
WAITERS = 8
HOLD = 12.0


def seconds():
    return max(10.0, float(os.environ.get("VESK_BENCH_TURN_SECONDS", "60")))


def threads():
    return max(1, int(os.environ.get("VESK_BENCH_TURN_THREADS", "4")))


# This store's side: THREADS threads remembering into PATH until the file
# STOP exists; the (wall time, seconds) of each write go to OUT as JSON.
_OURS = r'''
import json, os, sys, threading, time
sys.path.insert(0, BENCH)
from memory_corpus import memory_texts
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import remember
texts = memory_texts(4000, seed=29)
done, lock = [], threading.Lock()
with VeskRuntime(PATH) as rt:
    print("ready", flush=True)
    def loop(t):
        i = t
        while not os.path.exists(STOP):
            start = time.perf_counter()
            remember(rt, {"text": "%s #%d" % (texts[i % len(texts)], i), "namespace": NAMESPACE})
            with lock:
                done.append((time.time(), time.perf_counter() - start))
            i += THREADS
    workers = [threading.Thread(target=loop, args=(t,)) for t in range(THREADS)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
with open(OUT, "w") as out:
    json.dump(done, out)
'''

# The peer on this store's side: the same threads writing a row of about a
# memory's size each through plain sqlite3 (SQLite's own handler).
_PEER = r'''
import json, os, sqlite3, sys, threading, time
done, lock = [], threading.Lock()
setup = sqlite3.connect(PATH, isolation_level=None, timeout=30)
setup.execute("create table if not exists peer_rows (n integer, body text)")
setup.close()
print("ready", flush=True)
def loop(t):
    db = sqlite3.connect(PATH, isolation_level=None, timeout=30)
    i = t
    while not os.path.exists(STOP):
        start = time.perf_counter()
        try:
            db.execute("begin immediate")
        except sqlite3.OperationalError:  # refused after its 30 s: counted as a write that long
            with lock:
                done.append((time.time(), time.perf_counter() - start))
            continue
        db.execute("insert into peer_rows (n, body) values (?, ?)", (i, "x" * 2048))
        db.execute("commit")
        with lock:
            done.append((time.time(), time.perf_counter() - start))
        i += THREADS
workers = [threading.Thread(target=loop, args=(t,)) for t in range(THREADS)]
for w in workers:
    w.start()
for w in workers:
    w.join()
with open(OUT, "w") as out:
    json.dump(done, out)
'''

# The other program, steps of 1,000 rows: (seconds waited for BEGIN
# IMMEDIATE, or None when refused) of each step, as JSON on stdout.
_STEPS = r'''
import json, sqlite3, sys, time
db = sqlite3.connect(PATH, isolation_level=None, timeout=30)
db.execute("create table if not exists outside_rows (step integer, n integer, body text)")
waits, end, step = [], time.time() + SECONDS, 0
while time.time() < end:
    asked = time.perf_counter()
    try:
        db.execute("begin immediate")
    except sqlite3.OperationalError:
        waits.append(None)
        continue
    waits.append(time.perf_counter() - asked)
    db.executemany("insert into outside_rows values (?, ?, ?)", [(step, n, "outside %d" % n) for n in range(1000)])
    db.execute("commit")
    step += 1
    time.sleep(0.05)
print(json.dumps(waits))
'''

# The other program of the grown store: steps of 1,000 rows and 1,000 links
# between them, 0.2 s apart, with Python's default time-out; (seconds waited
# for BEGIN IMMEDIATE, or None when refused) of each step, as JSON on stdout.
_LINKED_STEPS = r'''
import json, sqlite3, sys, time
db = sqlite3.connect(PATH, isolation_level=None)
db.execute("create table if not exists outside_items (id integer primary key, step integer, body text)")
db.execute("create table if not exists outside_links (src integer, dst integer, kind text)")
waits, end, step = [], time.time() + SECONDS, 0
while time.time() < end:
    asked = time.perf_counter()
    try:
        db.execute("begin immediate")
    except sqlite3.OperationalError:
        waits.append(None)
        time.sleep(0.2)
        continue
    waits.append(time.perf_counter() - asked)
    first = step * 1000
    db.executemany("insert into outside_items values (?, ?, ?)",
                   [(first + n, step, "outside item %d of step %d" % (n, step)) for n in range(1000)])
    db.executemany("insert into outside_links values (?, ?, 'next')",
                   [(first + n, first + (n + 1) % 1000) for n in range(1000)])
    db.execute("commit")
    step += 1
    time.sleep(0.2)
print(json.dumps(waits))
'''

# Grows a store at PATH by COUNT memories, THREADS threads remembering.
_GROW = r'''
import sys, threading
sys.path.insert(0, BENCH)
from memory_corpus import memory_texts
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import remember
texts = memory_texts(COUNT, seed=31)
with VeskRuntime(PATH) as rt:
    def loop(t):
        for i in range(t, COUNT, THREADS):
            remember(rt, {"text": texts[i], "namespace": NAMESPACE})
    workers = [threading.Thread(target=loop, args=(t,)) for t in range(THREADS)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
'''

# The other program, back-to-back transactions of 1-3 s, 2 ms apart: the
# longest one, in seconds, on stdout.
_TURNS = r'''
import random, sqlite3, time
rng = random.Random(7)
db = sqlite3.connect(PATH, isolation_level=None, timeout=30)
db.execute("create table if not exists outside_rows (step integer, n integer, body text)")
longest, end, step = 0.0, time.time() + SECONDS, 0
while time.time() < end:
    db.execute("begin immediate")
    began = time.perf_counter()
    db.execute("insert into outside_rows values (?, 0, 'turn')", (step,))
    time.sleep(rng.uniform(1.0, 3.0))
    db.execute("commit")
    longest = max(longest, time.perf_counter() - began)
    step += 1
    time.sleep(0.002)
print(longest)
'''

# One waiting program: one write while another holds the lock; the CPU
# seconds it used meanwhile on stdout.
_WAIT_OURS = r'''
import resource, sys
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import remember
with VeskRuntime(PATH) as rt:
    remember(rt, {"text": "warm %d" % SEED, "namespace": NAMESPACE})
    print("ready", flush=True)
    sys.stdin.readline()
    before = resource.getrusage(resource.RUSAGE_SELF)
    remember(rt, {"text": "waited %d" % SEED, "namespace": NAMESPACE})
    after = resource.getrusage(resource.RUSAGE_SELF)
print(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
'''

_WAIT_PEER = r'''
import resource, sqlite3, sys
db = sqlite3.connect(PATH, isolation_level=None, timeout=30)
db.execute("create table if not exists peer_rows (n integer, body text)")
print("ready", flush=True)
sys.stdin.readline()
before = resource.getrusage(resource.RUSAGE_SELF)
db.execute("begin immediate")
db.execute("insert into peer_rows values (?, 'waited')", (SEED,))
db.execute("commit")
after = resource.getrusage(resource.RUSAGE_SELF)
print(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
'''


def _env(build_dir):
    return dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))


def _code(template, **names):
    head = "".join("%s=%r\n" % item for item in names.items())
    return head + template


def _p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))] if values else float("nan")


def _beside(build_dir, tmp, side, other, **names):
    """Runs this side's writers (`side`: "ours" or "peer") on a fresh store
    with the other program `other` beside them; (the other program's answer,
    this side's writes)."""
    db = os.path.join(tmp, "%s.db" % side)
    fresh_schema(build_dir, db)
    stop, out = db + ".stop", db + ".writes"
    code = _code(_OURS if side == "ours" else _PEER, BENCH=BENCH, PATH=db, THREADS=threads(), STOP=stop,
                 OUT=out, NAMESPACE=NAMESPACE)
    writers = subprocess.Popen([sys.executable, "-c", code], env=_env(build_dir), cwd=ROOT, stdout=subprocess.PIPE,
                               text=True)
    writers.stdout.readline()
    time.sleep(2.0)  # writing back to back before the other program comes
    answer = subprocess.run([sys.executable, "-c", _code(other, PATH=db, SECONDS=seconds(), **names)],
                            capture_output=True, text=True, check=True, cwd=ROOT).stdout
    open(stop, "w").close()
    writers.wait(timeout=120)
    with open(out) as f:
        writes = json.load(f)
    return json.loads(answer), writes


def outside_rows(build_dir):
    with tempfile.TemporaryDirectory(prefix="vesk-bench-turns-") as tmp:
        ours, our_writes = _beside(build_dir, tmp, "ours", _STEPS)
        peer, peer_writes = _beside(build_dir, tmp, "peer", _STEPS)
    refused = sum(1 for w in ours if w is None)
    waits = [w for w in ours if w is not None]
    peer_waits = [w for w in peer if w is not None]
    longest, peer_longest = max(waits or [float("nan")]), max(peer_waits or [float("nan")])
    met = refused == 0 and longest <= WAIT_TARGET
    return [(
        "lock_turns: 1,000-row steps of another program beside %d writers, its longest wait (peer / ours)" % threads(),
        peer_longest / longest if longest > 0 else None,
        "target: never refused, longest <= %.0f s (%s); beside ours %d steps, %d refused, wait p50 %.2f s, "
        "longest %.2f s, our writes %d, p99 %.0f ms; beside plain SQLite writers %d steps, %d refused, "
        "longest %.2f s, their writes %d" % (
            WAIT_TARGET, "met" if met else "missed", len(ours), refused, _p(waits, 0.5), longest,
            len(our_writes), _p([d for _, d in our_writes], 0.99) * 1000, len(peer),
            sum(1 for w in peer if w is None), peer_longest, len(peer_writes)))]


def turns_rows(build_dir):
    with tempfile.TemporaryDirectory(prefix="vesk-bench-turns-") as tmp:
        longest, ours = _beside(build_dir, tmp, "ours", _TURNS)
        peer_longest, peer = _beside(build_dir, tmp, "peer", _TURNS)
    times = [d for _, d in ours]
    peer_times = [d for _, d in peer]
    p99, peer_p99 = _p(times, 0.99), _p(peer_times, 0.99)
    two = sum(1 for d in times if d > longest)
    longest_write, peer_longest_write = max(times or [0]), max(peer_times or [0])
    return [(
        "lock_turns: writes beside back-to-back 1-3 s transactions, longest write (peer / ours)",
        peer_longest_write / longest_write if longest_write > 0 else None,
        "target: ours <= longest outside + %.0f s = %.2f s (%s); ours %d writes, p99 %.2f s, max %.2f s, %d longer "
        "than the longest outside transaction; plain SQLite writers %d writes, p99 %.2f s, max %.2f s" % (
            TURN_MARGIN, longest + TURN_MARGIN, "met" if p99 <= longest + TURN_MARGIN else "missed", len(times), p99,
            longest_write, two, len(peer_times), peer_p99, peer_longest_write))]


def _waiting_cpu(build_dir, db, template):
    """The CPU seconds each of WAITERS programs used while waiting HOLD s."""
    procs = []
    for k in range(WAITERS):
        code = _code(template, PATH=db, SEED=k, NAMESPACE=NAMESPACE)
        p = subprocess.Popen([sys.executable, "-c", code], env=_env(build_dir), cwd=ROOT, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        p.stdout.readline()
        procs.append(p)
    holder = subprocess.Popen([sys.executable, "-c", "import sqlite3, sys, time\n"
                               "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                               "db.execute('begin immediate')\nprint('holding', flush=True)\n"
                               "time.sleep(float(sys.argv[2]))\ndb.execute('commit')\n", db, str(HOLD)],
                              stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    cpu = [float(p.communicate(timeout=HOLD + 60)[0].strip().splitlines()[-1]) for p in procs]
    holder.wait(timeout=60)
    return cpu


def waiting_rows(build_dir):
    with tempfile.TemporaryDirectory(prefix="vesk-bench-turns-") as tmp:
        db = os.path.join(tmp, "wait.db")
        fresh_schema(build_dir, db)
        ours = _waiting_cpu(build_dir, db, _WAIT_OURS)
        peer = _waiting_cpu(build_dir, db, _WAIT_PEER)
    worst, peer_worst = max(ours), max(peer)
    return [(
        "lock_turns: %d programs waiting through a %.0f s lock, CPU each (peer / ours)" % (WAITERS, HOLD),
        peer_worst / worst if worst > 0 else None,
        "target: ours <= %.0f%% of a core each (%s); ours %.3f-%.3f s (%.2f%% at most), plain SQLite's %.3f-%.3f s" % (
            CPU_TARGET * 100, "met" if worst <= CPU_TARGET * HOLD else "missed", min(ours), worst,
            100 * worst / HOLD, min(peer), peer_worst))]


HTTP_WRITERS = 4
HTTP_RECALLS = 2
HTTP_TIMEOUT = 60.0
RECALL_PAUSE = 0.005  # between a client's recalls: under the self-hosted edition's per-minute limit


def _beside_server(build_dir, tmp, edition, other, recall_loops, source=None):
    """A server of `edition` over a fresh store (or a copy of the store at
    `source`) taking HTTP writes and `recall_loops` clients' recalls while
    the other program `other` runs beside it: (the other program's answer,
    the writers, the recalls' latencies and failures)."""
    from compare_http_writers import Server, Writers
    binary = os.path.join(build_dir, "vesk-server" if edition == "full" else "vesk-selfhost")
    db = os.path.join(tmp, "%s.db" % edition)
    if source:
        shutil.copyfile(source, db)
    else:
        fresh_schema(build_dir, db)
    with Server(binary, edition, db) as server:
        # (A write that waits out an outside transaction is a slow write, not
        # a time-out.)
        server.connection = lambda timeout=HTTP_TIMEOUT: http.client.HTTPConnection("127.0.0.1", server.port,
                                                                                   timeout=timeout)
        writers = Writers(server, HTTP_WRITERS, 24 * 3600, "turns %s" % edition)
        recalls, failed, stop = [], [0], threading.Event()

        def recall_loop():
            body = json.dumps({"query": "kettle room", "limit": 10})
            while not stop.is_set():
                start = time.perf_counter()
                try:
                    status, _ = server.request("POST", "/v1/memories/recall", body, timeout=HTTP_TIMEOUT)
                    if 200 <= status < 300:
                        recalls.append(time.perf_counter() - start)
                    else:
                        failed[0] += 1
                except (OSError, http.client.HTTPException):
                    failed[0] += 1
                stop.wait(RECALL_PAUSE)

        loops = [threading.Thread(target=writers.run)] + [threading.Thread(target=recall_loop)
                                                          for _ in range(recall_loops)]
        for t in loops:
            t.start()
        time.sleep(2.0)  # writing back to back before the other program comes
        try:
            answer = subprocess.run([sys.executable, "-c", _code(other, PATH=db, SECONDS=seconds())],
                                    capture_output=True, text=True, check=True, cwd=ROOT).stdout
        finally:
            writers.done.set()
            stop.set()
            for t in loops:
                t.join()
    return json.loads(answer), writers, recalls, failed[0]


def _grown_store(build_dir, tmp):
    """The grown store the grown section copies: VESK_BENCH_TURN_STORE, or
    one grown here (checkpointed into its one file)."""
    given = os.environ.get("VESK_BENCH_TURN_STORE")
    if given:
        return given
    path = os.path.join(tmp, "grown.db")
    count = int(os.environ.get("VESK_BENCH_TURN_GROW", "20000"))
    code = _code(_GROW, BENCH=BENCH, PATH=path, COUNT=count, THREADS=threads(), NAMESPACE=NAMESPACE)
    subprocess.run([sys.executable, "-c", code], env=_env(build_dir), cwd=ROOT, check=True)
    sqlite3.connect(path).execute("pragma wal_checkpoint(truncate)").fetchall()
    return path


def grown_rows(build_dir):
    rows = []
    with tempfile.TemporaryDirectory(prefix="vesk-bench-turns-") as tmp:
        source = _grown_store(build_dir, tmp)
        for edition in ("full", "selfhost"):
            steps, writers, recalls, failed = _beside_server(build_dir, tmp, edition, _LINKED_STEPS, HTTP_RECALLS,
                                                             source)
            os.remove(os.path.join(tmp, "%s.db" % edition))
            refused = sum(1 for w in steps if w is None)
            waits = [w for w in steps if w is not None]
            longest, p99 = max(waits or [float("nan")]), _p(waits, 0.99)
            met = refused == 0 and longest <= WAIT_TARGET and p99 <= GROWN_P99_TARGET
            rows.append((
                "lock_turns: 1,000 rows + 1,000 links per step (5 s time-out) beside a %s server on a grown store, "
                "longest wait" % edition,
                WAIT_TARGET / longest if longest > 0 else None,
                "target: never refused, longest <= %.0f s, p99 <= %.0f s (%s); %d steps, %d refused, wait p50 %.2f s, "
                "p99 %.2f s, longest %.2f s, over 0.3 s %d; HTTP writes %s; recalls %d, p99 %.0f ms, failed %d" % (
                    WAIT_TARGET, GROWN_P99_TARGET, "met" if met else "missed", len(steps), refused, _p(waits, 0.5),
                    p99, longest, sum(1 for w in waits if w > 0.3), writers.describe(), len(recalls),
                    _p(recalls, 0.99) * 1000, failed)))
    return rows


def http_rows(build_dir):
    rows = []
    for edition in ("full", "selfhost"):
        with tempfile.TemporaryDirectory(prefix="vesk-bench-turns-") as tmp:
            steps, writers, recalls, failed = _beside_server(build_dir, tmp, edition, _STEPS, HTTP_RECALLS)
            refused = sum(1 for w in steps if w is None)
            waits = [w for w in steps if w is not None]
            longest = max(waits or [float("nan")])
            rows.append((
                "lock_turns: 1,000-row steps beside a %s server's %d HTTP writers and %d recalls, longest wait" % (
                    edition, HTTP_WRITERS, HTTP_RECALLS),
                WAIT_TARGET / longest if longest > 0 else None,
                "target: never refused, longest <= %.0f s (%s); %d steps, %d refused, wait p50 %.2f s, longest "
                "%.2f s; HTTP writes %s; recalls %d, p99 %.0f ms, failed %d" % (
                    WAIT_TARGET, "met" if refused == 0 and longest <= WAIT_TARGET else "missed", len(steps), refused,
                    _p(waits, 0.5), longest, writers.describe(), len(recalls), _p(recalls, 0.99) * 1000, failed)))
        with tempfile.TemporaryDirectory(prefix="vesk-bench-turns-") as tmp:
            longest, writers, recalls, failed = _beside_server(build_dir, tmp, edition, _TURNS, 0)
            times = writers.latencies
            p99 = _p(times, 0.99)
            rows.append((
                "lock_turns: a %s server's %d HTTP writers beside back-to-back 1-3 s transactions, p99" % (
                    edition, HTTP_WRITERS),
                (longest + TURN_MARGIN) / p99 if p99 > 0 else None,
                "target: p99 <= longest outside + %.0f s = %.2f s (%s); %d writes, p99 %.2f s, max %.2f s, %d longer "
                "than the longest outside transaction, time-outs %d, failed %d" % (
                    TURN_MARGIN, longest + TURN_MARGIN, "met" if p99 <= longest + TURN_MARGIN else "missed",
                    len(times), p99, max(times or [0]), sum(1 for d in times if d > longest), writers.timeouts,
                    writers.failed)))
    return rows


def run(build_dir, sections=("outside", "turns", "waiting")):
    rows = []
    if "outside" in sections:
        rows += outside_rows(build_dir)
    if "turns" in sections:
        rows += turns_rows(build_dir)
    if "waiting" in sections:
        rows += waiting_rows(build_dir)
    if "http" in sections:
        rows += http_rows(build_dir)
    if "grown" in sections:
        rows += grown_rows(build_dir)
    return rows


if __name__ == "__main__":
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "default")
    if args[:1] == ["--build"]:
        build, args = args[1], args[2:]
    for label, ratio, note in run(build, tuple(args) or ("outside", "turns", "waiting")):
        print("%-78s = %s  (%s)" % (label, "n/a" if ratio is None else "%.2f" % ratio, note), flush=True)
