"""The write-ahead log's size under steady writes, against plain SQLite.

For each way users write, on a fresh store (or a copy of the store named in
VESK_BENCH_WAL_STORE, its -wal and -shm copied with it, written into its
largest namespace or the one VESK_BENCH_NAMESPACE names), WAL_WRITES memories
(VESK_BENCH_WAL_WRITES, 1,000 by default; 5,000 for the full measure) are
written back to back while a watcher reads the size of the store's -wal file
every few milliseconds and after every write:

  - remember from one thread of this process;
  - remember from four threads of this process sharing one VeskRuntime;
  - POST /v1/memories from 1 and from 16 HTTP clients (each on a keep-alive
    connection of its own), to vesk-server and to vesk-selfhost.

The peer: plain SQLite (the host's sqlite3 module, its default automatic
checkpoint) writes the ir_records rows that run stored again into a fresh
store of the same schema, through its own indexes and triggers, in as many
transactions as there were writes, watched the same way.

Rows per way: the peer's largest log over ours (target: ours never past
64 MiB), with both databases' sizes beside; and the write rate of the last
K writes over that of the first K (K = 1,000, or a fifth of the writes when
fewer; target at least 0.8). A run stops early once its log passes
VESK_BENCH_WAL_CAP_MB (4,096 by default) so that a log that never starts
over cannot fill the disk; the row says where it stopped.

    scripts/python bench/compare.py --build build/default wal
    VESK_BENCH_WAL_WRITES=5000 scripts/python bench/compare_wal.py [--build DIR] [remember] [http]
"""

import http.client
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.path.insert(0, BENCH)

LOG_LIMIT = 64 * 1024 * 1024
RATE_TARGET = 0.8
NAMESPACE = "bench.wal"
MIB = 1024.0 * 1024.0


def writes():
    return max(10, int(os.environ.get("VESK_BENCH_WAL_WRITES", "1000")))


def cap_bytes():
    return int(float(os.environ.get("VESK_BENCH_WAL_CAP_MB", "4096")) * MIB)


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


class LogWatcher:
    """Reads the size of `db`'s -wal file every `every` seconds on a thread
    of its own; `largest` is the largest size seen, `over_cap` is set once it
    passes the cap."""

    def __init__(self, db, every=0.005):
        self.wal, self.every = db + "-wal", every
        self.largest = 0
        self.over_cap = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def look(self):
        size = size_of(self.wal)
        if size > self.largest:
            self.largest = size
        if size > cap_bytes():
            self.over_cap.set()
        return size

    def _watch(self):
        while not self._stop.is_set():
            self.look()
            self._stop.wait(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.look()


class Run:
    """What one way of writing did: the moments its writes were answered,
    the largest log, the database's size, the failures."""

    def __init__(self, label, db):
        self.label, self.db = label, db
        self.done = []  # perf_counter of each acknowledged write, in order of answer
        self.failed = 0
        self.largest = 0
        self.db_size = 0
        self.stopped = False
        self.lock = threading.Lock()

    def answered(self):
        with self.lock:
            self.done.append(time.perf_counter())

    def rates(self):
        """(rate of the first K, rate of the last K, K) in writes a second."""
        done = sorted(self.done)
        k = min(1000, max(1, len(done) // 5))
        if len(done) < 2 * k or k < 2:
            return float("nan"), float("nan"), k
        first = (k - 1) / max(1e-9, done[k - 1] - done[0])
        last = (k - 1) / max(1e-9, done[-1] - done[-k])
        return first, last, k


def _texts(n, seed):
    from memory_corpus import memory_texts
    return memory_texts(n, seed=seed)


def drive(run, watcher, threads, writer):
    """Writes `writes()` memories from `threads` threads, each taking the next
    index until all are taken or the log passes the cap. `writer()` gives a
    thread its write(i) (true when the write was acknowledged) and close()."""
    total = writes()
    next_index = [0]
    take = threading.Lock()

    def loop():
        write, close = writer()
        try:
            while not watcher.over_cap.is_set():
                with take:
                    i = next_index[0]
                    next_index[0] += 1
                if i >= total:
                    return
                if write(i):
                    run.answered()
                else:
                    with run.lock:
                        run.failed += 1
                watcher.look()
        finally:
            close()

    workers = [threading.Thread(target=loop) for _ in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    run.stopped = watcher.over_cap.is_set()


def remember_run(build_dir, db, threads):
    """`writes()` remembers from `threads` threads sharing one VeskRuntime."""
    sys.path.insert(0, os.path.join(build_dir, "python"))
    from vesk_runtime import VeskRuntime
    from vesk_runtime.public_api import remember

    texts = _texts(writes(), seed=29)
    run = Run("remember, %d thread%s" % (threads, "" if threads == 1 else "s"), db)
    with VeskRuntime(db) as rt, LogWatcher(db) as watcher:
        def writer():
            def write(i):
                try:
                    remember(rt, {"text": texts[i], "namespace": NAMESPACE})
                    return True
                except Exception:  # a refused write is counted, not fatal to the run
                    return False
            return write, lambda: None

        drive(run, watcher, threads, writer)
    run.largest, run.db_size = watcher.largest, size_of(db)
    return run


def http_run(build_dir, edition, db, clients):
    """`writes()` POST /v1/memories from `clients` keep-alive clients."""
    from compare_http_writers import Server

    binary = os.path.join(build_dir, "vesk-server" if edition == "full" else "vesk-selfhost")
    run = Run("%s HTTP, %d client%s" % (edition, clients, "" if clients == 1 else "s"), db)
    if not os.path.exists(binary):
        run.missing = binary
        return run
    texts = _texts(writes(), seed=31)
    with Server(binary, edition, db) as server, LogWatcher(db) as watcher:
        def writer():
            held = [None]

            def write(i):
                if held[0] is None:
                    held[0] = server.connection(timeout=60)
                body = json.dumps({"text": texts[i], "namespace": NAMESPACE})
                try:
                    held[0].request("POST", "/v1/memories", body, server.headers(body))
                    reply = held[0].getresponse()
                    reply.read()
                    return 200 <= reply.status < 300
                except (OSError, http.client.HTTPException):
                    held[0].close()
                    held[0] = None
                    return False

            return write, lambda: held[0] is not None and held[0].close()

        drive(run, watcher, clients, writer)
    run.largest, run.db_size = watcher.largest, size_of(db)
    return run


def fresh_schema(build_dir, path):
    """An empty store of the current schema at `path`, made by the module."""
    code = "import sys\nfrom vesk_runtime import VeskRuntime\nVeskRuntime(sys.argv[1]).close()\n"
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))
    subprocess.run([sys.executable, "-c", code, path], check=True, env=env, cwd=ROOT)


def peer_run(build_dir, source, transactions, tmp):
    """Plain SQLite writing `source`'s ir_records rows again into a fresh
    store of the same schema in `transactions` transactions, under its
    default checkpointing: (largest log, database size)."""
    path = os.path.join(tmp, "peer.db")
    fresh_schema(build_dir, path)
    reader = sqlite3.connect(source)
    columns = [c[1] for c in reader.execute("pragma table_info(ir_records)")]
    rows = reader.execute("select %s from ir_records order by rowid" % ", ".join(columns)).fetchall()
    reader.close()
    insert = "insert or ignore into ir_records (%s) values (%s)" % (", ".join(columns), ", ".join("?" * len(columns)))
    writer = sqlite3.connect(path, isolation_level=None, timeout=30)
    transactions = max(1, min(transactions, len(rows)))
    with LogWatcher(path) as watcher:
        for n in range(transactions):
            chunk = rows[n * len(rows) // transactions:(n + 1) * len(rows) // transactions]
            writer.execute("begin immediate")
            writer.executemany(insert, chunk)
            writer.execute("commit")
            watcher.look()
    writer.close()
    largest, db_size = watcher.largest, size_of(path)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return largest, db_size


def prepare(build_dir, tmp):
    db = os.path.join(tmp, "v.db")
    named = os.environ.get("VESK_BENCH_WAL_STORE")
    if named:
        from compare_second_writer import copy_store, store_namespace
        global NAMESPACE
        copy_store(named, db)
        NAMESPACE = store_namespace(db)
    else:
        fresh_schema(build_dir, db)
    return db


def rows_of(build_dir, run, tmp):
    if getattr(run, "missing", None):
        return [("wal: %s, largest log" % run.label, None, "%s missing" % run.missing)]
    peer_log, peer_db = peer_run(build_dir, run.db, max(1, len(run.done)), tmp)
    first, last, k = run.rates()
    stopped = " stopped at %d writes, log past the %.0f MiB cap;" % (
        len(run.done) + run.failed, cap_bytes() / MIB) if run.stopped else ""
    log_met = run.largest <= LOG_LIMIT and not run.stopped
    return [
        ("wal: %s, largest log (plain SQLite's / ours)" % run.label,
         peer_log / run.largest if run.largest else None,
         "target: ours <= %d MiB (%s);%s ours %.1f MiB beside a %.1f MiB database after %d writes (%d failed); "
         "plain SQLite's default checkpointing %.1f MiB beside %.1f MiB" % (
             LOG_LIMIT / MIB, "met" if log_met else "missed", stopped, run.largest / MIB, run.db_size / MIB,
             len(run.done), run.failed, peer_log / MIB, peer_db / MIB)),
        ("wal: %s, rate of the last %d writes / the first" % (run.label, k),
         last / first if first == first and first > 0 else None,
         "target >= %.1f (%s); first %.1f/s, last %.1f/s" % (
             RATE_TARGET, "met" if first > 0 and last / first >= RATE_TARGET else "missed", first, last)),
    ]


def run(build_dir, sections=("remember", "http")):
    rows = []
    ways = []
    if "remember" in sections:
        ways += [lambda db, t=t: remember_run(build_dir, db, t) for t in (1, 4)]
    if "http" in sections:
        ways += [lambda db, e=e, c=c: http_run(build_dir, e, db, c) for e in ("full", "selfhost") for c in (1, 16)]
    for way in ways:
        with tempfile.TemporaryDirectory(prefix="vesk-bench-wal-") as tmp:
            result = way(prepare(build_dir, tmp))
            rows += rows_of(build_dir, result, tmp)
    return rows


if __name__ == "__main__":
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "default")
    if args[:1] == ["--build"]:
        build, args = args[1], args[2:]
    for label, ratio, note in run(build, tuple(args) or ("remember", "http")):
        print("%-62s = %s  (%s)" % (label, "n/a" if ratio is None else "%.2f" % ratio, note), flush=True)
