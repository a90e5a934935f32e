"""The write-ahead log of one store written by several programs, and beside a
reader held open, against one program doing the same.

Several programs (VESK_BENCH_WAL_PROGRAMS, "2,3" by default) each open their
own VeskRuntime on one fresh store and call public_api.remember back to back
for VESK_BENCH_WAL_SECONDS seconds (180 by default; 600 for the full
measure) while this process reads the size of the store's -wal file every
half second. The peer: one program with as many threads sharing one
VeskRuntime, the same time on a store of its own. Rows per count: the
peer's largest log over ours (target: ours never past 64 MiB at any
sample), the number of samples past 64 MiB, and the write rate of the last
minute over the first (a third of the run when it is shorter than three
minutes; target at least 0.8), with the write p99 of both.

Then (section "held") VESK_BENCH_WAL_HELD_PROGRAMS programs ("3,8" by
default) each remember back to back on one fresh store for 45 s while another
process holds `BEGIN; SELECT count(*) FROM ir_records` from 20 s to 40 s, and
two overlapping short readers come and go throughout. Rows: the write p99
before the hold over the p99 during it, with the longest write during the
hold (target: none over 3 s), and the log's size 5 s after the reader left.

Then one writer thread remembers, on a fresh store each time, 50 memories
and then more for VESK_BENCH_WAL_HOLD seconds (60 by default): alone, and
while another process holds `BEGIN; SELECT count(*) FROM ir_records` open
all that time, going on after the reader ends. Rows: the p50 alone over the
p50 beside the reader (target at least 0.67: within 1.5x), and the seconds
from the reader's end until the log is under 64 MiB (target at most 10),
with the log's largest size.

    scripts/python bench/compare.py --build build/default wal_programs
    VESK_BENCH_WAL_SECONDS=600 scripts/python bench/compare_wal_programs.py [--build DIR] [programs] [held] [reader]
"""

import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.path.insert(0, BENCH)

from compare_wal import LOG_LIMIT, MIB, RATE_TARGET, fresh_schema, size_of  # noqa: E402

NAMESPACE = "bench.wal_programs"
P50_TARGET = 1.5
SHRINK_TARGET = 10.0


def seconds():
    return max(10.0, float(os.environ.get("VESK_BENCH_WAL_SECONDS", "180")))


def program_counts():
    return [int(n) for n in os.environ.get("VESK_BENCH_WAL_PROGRAMS", "2,3").split(",") if n.strip()]


def hold_seconds():
    return max(5.0, float(os.environ.get("VESK_BENCH_WAL_HOLD", "60")))


# One program: THREADS threads remembering into PATH for SECONDS; prints the
# (wall time, seconds taken) of each write as JSON.
_WRITER = r'''
import json, sys, threading, time
sys.path.insert(0, BENCH)
from memory_corpus import memory_texts
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import remember
texts = memory_texts(20000, seed=SEED)
done, lock = [], threading.Lock()
with VeskRuntime(PATH) as rt:
    end = time.time() + SECONDS
    def loop(t):
        i = t
        while time.time() < end:
            start = time.perf_counter()
            remember(rt, {"text": "%s #%d.%d" % (texts[i % len(texts)], SEED, i), "namespace": NAMESPACE})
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


def _env(build_dir):
    return dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))


def _program(build_dir, db, threads, seed):
    """A writing program; its writes go to a file beside the store."""
    out = "%s.%d.writes" % (db, seed)
    code = "BENCH=%r\nPATH=%r\nTHREADS=%d\nSEED=%d\nSECONDS=%r\nNAMESPACE=%r\nOUT=%r\n" % (
        BENCH, db, threads, seed, seconds(), NAMESPACE, out) + _WRITER
    proc = subprocess.Popen([sys.executable, "-c", code], env=_env(build_dir), cwd=ROOT)
    proc.writes_file = out
    return proc


def _watch(db, procs):
    """Samples of the -wal size every half second while `procs` run, and their writes."""
    samples = []
    while any(p.poll() is None for p in procs):
        samples.append(size_of(db + "-wal"))
        time.sleep(0.5)
    writes = []
    for p in procs:
        if os.path.exists(p.writes_file):
            with open(p.writes_file) as f:
                writes += json.load(f)
    return samples, sorted(writes)


def _rates(writes):
    """(writes a second in the first window, in the last, the window's seconds)."""
    if len(writes) < 2:
        return float("nan"), float("nan"), 0
    start, end = writes[0][0], writes[-1][0]
    window = 60.0 if end - start >= 180 else (end - start) / 3
    first = sum(1 for t, _ in writes if t < start + window) / window
    last = sum(1 for t, _ in writes if t > end - window) / window
    return first, last, window


def _p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))] if values else float("nan")


def programs_rows(build_dir, count):
    with tempfile.TemporaryDirectory(prefix="vesk-bench-walp-") as tmp:
        ours_db, peer_db = os.path.join(tmp, "ours.db"), os.path.join(tmp, "peer.db")
        fresh_schema(build_dir, ours_db)
        fresh_schema(build_dir, peer_db)
        ours, ours_writes = _watch(ours_db, [_program(build_dir, ours_db, 1, k + 1) for k in range(count)])
        peer, peer_writes = _watch(peer_db, [_program(build_dir, peer_db, count, 1)])
    largest, peer_largest = max(ours or [0]), max(peer or [0])
    over = sum(1 for s in ours if s > LOG_LIMIT)
    first, last, window = _rates(ours_writes)
    peer_first, peer_last, _ = _rates(peer_writes)
    label = "wal_programs: %d programs writing one store" % count
    p99 = _p([d for _, d in ours_writes], 0.99) * 1000
    peer_p99 = _p([d for _, d in peer_writes], 0.99) * 1000
    return [
        ("%s, largest log (one program's %d threads / ours)" % (label, count),
         peer_largest / largest if largest else None,
         "target: ours <= %d MiB at every sample (%s); ours %.1f MiB, %d of %d samples past it, %d writes, "
         "p99 %.0f ms; one program's %.1f MiB, %d writes, p99 %.0f ms" % (
             LOG_LIMIT / MIB, "met" if over == 0 else "missed", largest / MIB, over, len(ours), len(ours_writes),
             p99, peer_largest / MIB, len(peer_writes), peer_p99)),
        ("%s, rate of the last %.0f s / the first" % (label, window),
         last / first if first == first and first > 0 else None,
         "target >= %.1f (%s); first %.1f/s, last %.1f/s; one program's threads %.1f/s, then %.1f/s" % (
             RATE_TARGET, "met" if first > 0 and last / first >= RATE_TARGET else "missed", first, last,
             peer_first, peer_last)),
    ]


# Holds a read transaction open for HOLD seconds once it has read.
_HOLDER = r'''
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("begin")
c.execute("select count(*) from ir_records").fetchone()
print("holding", flush=True)
time.sleep(float(sys.argv[2]))
c.execute("commit")
'''


def _held_run(build_dir, held, warm=50):
    """One writer on a fresh store: `warm` writes, then writes for
    hold_seconds() (beside a held reader when `held`), then, after the reader
    ended, writes until the log is under 64 MiB. (the write times of the
    middle phase, the largest log, seconds until it shrank or None)."""
    sys.path.insert(0, os.path.join(build_dir, "python"))
    from memory_corpus import memory_texts
    from vesk_runtime import VeskRuntime
    from vesk_runtime.public_api import remember

    texts = memory_texts(4000, seed=37)
    with tempfile.TemporaryDirectory(prefix="vesk-bench-walr-") as tmp:
        db = os.path.join(tmp, "v.db")
        n = [0]
        with VeskRuntime(db) as rt:
            def write():
                start = time.perf_counter()
                remember(rt, {"text": "%s #%d" % (texts[n[0] % len(texts)], n[0]), "namespace": NAMESPACE})
                n[0] += 1
                return time.perf_counter() - start

            for _ in range(warm):
                write()
            times, largest = [], 0
            if held:
                holder = subprocess.Popen([sys.executable, "-c", _HOLDER, db, str(hold_seconds())],
                                          stdout=subprocess.PIPE)
                holder.stdout.readline()
                running = lambda: holder.poll() is None  # noqa: E731
            else:
                end = time.time() + hold_seconds()
                running = lambda: time.time() < end  # noqa: E731
            while running():
                times.append(write())
                largest = max(largest, size_of(db + "-wal"))
            ended, shrunk = time.time(), None
            while time.time() - ended < 3 * SHRINK_TARGET:
                size = size_of(db + "-wal")
                largest = max(largest, size)
                if size < LOG_LIMIT:
                    shrunk = time.time() - ended
                    break
                write()
    return times, largest, shrunk


HELD_FROM, HELD_TO, HELD_RUN = 20.0, 40.0, 45.0
HELD_TARGET = 3.0


def held_program_counts():
    return [int(n) for n in os.environ.get("VESK_BENCH_WAL_HELD_PROGRAMS", "3,8").split(",") if n.strip()]


# Two overlapping short readers (40 ms each) until the file STOP exists.
_SHORT_READERS = r'''
import os, sqlite3, sys, threading, time
def loop(k):
    c = sqlite3.connect(sys.argv[1], isolation_level=None)
    time.sleep(0.02 * k)
    while not os.path.exists(sys.argv[2]):
        c.execute("begin")
        c.execute("select count(*) from ir_records").fetchone()
        time.sleep(0.04)
        c.execute("commit")
        time.sleep(0.005)
threads = [threading.Thread(target=loop, args=(k,)) for k in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
'''


def held_rows(build_dir, count):
    """`count` programs writing beside a reader held from HELD_FROM to HELD_TO."""
    with tempfile.TemporaryDirectory(prefix="vesk-bench-walh-") as tmp:
        db = os.path.join(tmp, "held.db")
        fresh_schema(build_dir, db)
        stop = db + ".stop"
        saved = os.environ.get("VESK_BENCH_WAL_SECONDS")
        os.environ["VESK_BENCH_WAL_SECONDS"] = str(HELD_RUN)
        try:
            procs = [_program(build_dir, db, 1, k + 1) for k in range(count)]
        finally:
            if saved is None:
                del os.environ["VESK_BENCH_WAL_SECONDS"]
            else:
                os.environ["VESK_BENCH_WAL_SECONDS"] = saved
        start = time.time()
        readers = subprocess.Popen([sys.executable, "-c", _SHORT_READERS, db, stop])
        time.sleep(HELD_FROM)
        holder = subprocess.Popen([sys.executable, "-c", _HOLDER, db, str(HELD_TO - HELD_FROM)], stdout=subprocess.PIPE)
        holder.stdout.readline()
        held_at = time.time()
        holder.wait()
        left = time.time()
        time.sleep(5.0)
        after = size_of(db + "-wal")
        _, writes = _watch(db, procs)
        open(stop, "w").close()
        readers.wait(timeout=60)
    during = [d for t, d in writes if held_at <= t - d and t <= left]
    before = [d for t, d in writes if t < held_at]
    longest = max(during or [0.0])
    p99, p99_before = _p(during, 0.99), _p(before, 0.99)
    label = "wal_programs: %d programs beside a reader held %.0f s" % (count, HELD_TO - HELD_FROM)
    return [
        ("%s, write p99 before it / during it" % label, p99_before / p99 if p99 == p99 and p99 > 0 else None,
         "target: no write over %.0f s during it (%s); %d writes during it, longest %.2f s, %d over 1.5 s, p99 %.0f ms; "
         "before it %d writes, p99 %.0f ms; log %.1f MiB 5 s after it ended; %.1f s from the start to the hold" % (
             HELD_TARGET, "met" if longest <= HELD_TARGET else "missed", len(during), longest,
             sum(1 for d in during if d > 1.5), p99 * 1000, len(before), p99_before * 1000, after / MIB,
             held_at - start)),
    ]


def reader_rows(build_dir):
    alone, alone_log, _ = _held_run(build_dir, held=False)
    beside, largest, shrunk = _held_run(build_dir, held=True)
    p50, p50_beside = _p(alone, 0.5), _p(beside, 0.5)
    label = "wal_programs: a reader held %.0f s beside one writer" % hold_seconds()
    return [
        ("%s, write p50 alone / beside it" % label, p50 / p50_beside if p50_beside else None,
         "target >= %.2f (%s); alone %.1f ms (%d writes, largest log %.1f MiB), beside %.1f ms (p99 %.0f ms, "
         "%d writes), largest log %.1f MiB" % (
             1 / P50_TARGET, "met" if p50_beside <= P50_TARGET * p50 else "missed", p50 * 1000, len(alone),
             alone_log / MIB, p50_beside * 1000, _p(beside, 0.99) * 1000, len(beside), largest / MIB)),
        ("%s, seconds until the log is under %d MiB after it ended" % (label, LOG_LIMIT / MIB), shrunk,
         "target <= %.0f (%s)" % (SHRINK_TARGET, "met" if shrunk is not None and shrunk <= SHRINK_TARGET else "missed")),
    ]


def run(build_dir, sections=("programs", "held", "reader")):
    rows = []
    if "programs" in sections:
        for count in program_counts():
            rows += programs_rows(build_dir, count)
    if "held" in sections:
        for count in held_program_counts():
            rows += held_rows(build_dir, count)
    if "reader" in sections:
        rows += reader_rows(build_dir)
    return rows


if __name__ == "__main__":
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "default")
    if args[:1] == ["--build"]:
        build, args = args[1], args[2:]
    for label, ratio, note in run(build, tuple(args) or ("programs", "held", "reader")):
        print("%-78s = %s  (%s)" % (label, "n/a" if ratio is None else "%.2f" % ratio, note), flush=True)
