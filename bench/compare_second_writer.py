"""`remember` with a second process writing into the same namespace.

run(build_dir) grows a store of 10,000 and one of 20,000 memories (and
100,000 when VESK_BENCH_LARGE is set: some ten minutes more) in namespace
sdk.default (the public API's "default") through the batch road of the
memory benchmark, three in four of them naming a person of their own, with
a tenth as many in sdk.other, or takes a copy of each store named in
VESK_BENCH_STORES (paths separated by ":"; the file is copied with its
-wal, never opened in place). Then it
times WRITES calls of public_api.remember into that namespace from this process:

  - alone;
  - with a second process (its own VeskRuntime on the same file) remembering
    into the same namespace between every two writes: it writes and commits,
    then this process's write is timed.

The two kinds of write alternate (alone, beside, alone, ...), so neither
meets a store the other has just grown. A named store is copied with its
-wal and written into the namespace VESK_BENCH_NAMESPACE names, or else the
one that holds most of its records.

Beside them, plain SQLite (the host's sqlite3 module, no vesk code) writes
the same rows each timed remember stored in ir_records again, under new ids,
in one immediate transaction, through the file's own indexes and triggers,
alone and with the second process's write between. Rows: the p50 alone over
the p50 with the second writer (target at least 0.67: within 1.5x), for
remember and for plain SQLite, and plain SQLite's p50 over remember's.

    scripts/python bench/compare.py --build build/default second_writer
"""

import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
WRITES = 40
TARGET = 1.5

# The memories of the memory benchmark name a few people many times; notes
# that users keep name many more (a store grown by remember to 20,000 of them
# held some 15,000 entities), so three in four memories here also name a
# person of their own.
_GROW = r'''
import random, sys
sys.path.insert(0, BENCH)
from memory_corpus import memory_texts, persist_batch_road, word
from vesk_runtime import VeskRuntime
rng = random.Random(13)
people = ["%s %s" % (word(rng, 3).capitalize(), word(rng, 3).capitalize()) for _ in range(3 * N // 4)]
texts = memory_texts(N)
for i, person in enumerate(people):
    texts[i] = person + " said: " + texts[i]
with VeskRuntime(PATH) as rt:
    persist_batch_road(rt, texts, ns="sdk.default")
    persist_batch_road(rt, memory_texts(max(1, N // 10), seed=3), ns="sdk.other")
'''

# The second writer: one remember into the bench's namespace per line read, answered
# once it has returned (committed).
_SECOND = r'''
import sys
sys.path.insert(0, BENCH)
from memory_corpus import memory_texts
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import remember
texts = memory_texts(4 * WRITES + 8, seed=11)
with VeskRuntime(PATH) as rt:
    print("ready", flush=True)
    for n, line in enumerate(sys.stdin):
        remember(rt, {"text": "second writer: " + texts[n % len(texts)], "namespace": NAMESPACE})
        print("done", flush=True)
'''


def copy_store(source, target):
    """Copies a store with its -wal and -shm, so that no committed row is left behind."""
    shutil.copyfile(source, target)
    for suffix in ("-wal", "-shm"):
        if os.path.exists(source + suffix):
            shutil.copyfile(source + suffix, target + suffix)


def store_namespace(path):
    """The public API's namespace to write into: VESK_BENCH_NAMESPACE when
    set, else the one whose records (stored under "sdk." and its name) are
    most of the store's."""
    named = os.environ.get("VESK_BENCH_NAMESPACE")
    if named:
        return named
    with sqlite3.connect(path) as db:
        top = db.execute("select ns from ir_records where ns like 'sdk.%' group by ns order by count(*) desc "
                         "limit 1").fetchone()
    return top[0][len("sdk."):] if top else "default"


def entity_count(path, namespace):
    """The entities stored under the public namespace `namespace`."""
    with sqlite3.connect(path) as db:
        return db.execute("select count(*) from ir_records where ns = ? and kind = 'ENT'",
                          ("sdk." + namespace,)).fetchone()[0]


def copy_named_stores(tmp):
    """Copies of the stores named in VESK_BENCH_STORES (with their logs) as
    (label, path, namespace, entities of that namespace)."""
    out = []
    for i, source in enumerate(p for p in os.environ.get("VESK_BENCH_STORES", "").split(":") if p):
        path = os.path.join(tmp, "copy-%d.db" % i)
        copy_store(source, path)
        namespace = store_namespace(path)
        out.append((os.path.basename(source), path, namespace, entity_count(path, namespace)))
    return out


def _env(build_dir):
    return dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))


def _script(code, path, namespace="default"):
    return (code.replace("BENCH", repr(BENCH)).replace("PATH", repr(path)).replace("WRITES", str(WRITES))
            .replace("NAMESPACE", repr(namespace)))


def grow(build_dir, path, memories):
    code = _script(_GROW, path).replace("N", str(memories))
    subprocess.run([sys.executable, "-c", code], check=True, env=_env(build_dir), cwd=ROOT)


class SecondWriter:
    """The other process; write() returns once its remember has committed."""

    def __init__(self, build_dir, path, namespace):
        self.proc = subprocess.Popen([sys.executable, "-c", _script(_SECOND, path, namespace)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=_env(build_dir), cwd=ROOT)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("second writer did not start")

    def write(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "done":
            raise RuntimeError("second writer failed")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def _p50(times):
    return statistics.median(times)


def measure(build_dir, path, namespace="default"):
    """(remember alone, remember beside, plain alone, plain beside) p50 in seconds."""
    sys.path.insert(0, os.path.join(build_dir, "python"))
    sys.path.insert(0, BENCH)
    from memory_corpus import memory_texts
    from vesk_runtime import VeskRuntime
    from vesk_runtime.public_api import remember

    texts = memory_texts(2 * WRITES + 4, seed=5)
    rows_of = []  # the ir_records rows of each timed remember, for the plain peer
    look = sqlite3.connect(path)

    def last_rowid():
        return look.execute("select coalesce(max(rowid), 0) from ir_records").fetchone()[0]

    second = SecondWriter(build_dir, path, namespace)
    times = {"alone": [], "beside": []}
    try:
        with VeskRuntime(path) as rt:
            remember(rt, {"text": "warm: " + texts[-1], "namespace": namespace})
            for n in range(2 * WRITES):
                mode = "beside" if n % 2 else "alone"
                if mode == "beside":
                    second.write()
                before = last_rowid()
                start = time.perf_counter()
                remember(rt, {"text": texts[n], "namespace": namespace})
                times[mode].append(time.perf_counter() - start)
                rows_of.append(look.execute("select * from ir_records where rowid > ?", (before,)).fetchall())
        plain = {"alone": [], "beside": []}
        columns = [c[1] for c in look.execute("pragma table_info(ir_records)")]
        insert = "insert into ir_records (%s) values (%s)" % (", ".join(columns), ", ".join("?" * len(columns)))
        writer = sqlite3.connect(path, isolation_level=None, timeout=5)
        for n, rows in enumerate(rows_of):
            mode = "beside" if n % 2 else "alone"
            if mode == "beside":
                second.write()
            fresh = [(row[0] + ":plain%d" % n,) + tuple(row[1:]) for row in rows]
            start = time.perf_counter()
            writer.execute("begin immediate")
            writer.executemany(insert, fresh)
            writer.execute("commit")
            plain[mode].append(time.perf_counter() - start)
        writer.close()
    finally:
        second.close()
        look.close()
    return _p50(times["alone"]), _p50(times["beside"]), _p50(plain["alone"]), _p50(plain["beside"])


def _rows(label, alone, beside, plain_alone, plain_beside):
    ms = lambda s: "%.1f ms" % (s * 1e3)  # noqa: E731
    return [
        ("remember p50 %s: alone / second writer between" % label, alone / beside,
         "target >= %.2f (within %.1fx); alone %s, with a second process %s" % (1 / TARGET, TARGET, ms(alone),
                                                                                 ms(beside))),
        ("plain SQLite p50 %s: alone / second writer between" % label, plain_alone / plain_beside,
         "same rows, indexes and triggers; alone %s, beside %s" % (ms(plain_alone), ms(plain_beside))),
        ("plain SQLite / remember p50 %s, second writer between" % label, plain_beside / beside,
         "plain %s, remember %s" % (ms(plain_beside), ms(beside))),
    ]


def run(build_dir, sizes=None):
    rows = []
    with tempfile.TemporaryDirectory(prefix="vesk-bench-second-writer-") as tmp:
        named = copy_named_stores(tmp)
        for label, path, namespace, entities in named:
            rows += _rows("at %s (%s, %d entities)" % (label, namespace, entities), *measure(build_dir, path, namespace))
        if named:
            return rows
        sizes = sizes or ((10000, 20000, 100000) if os.environ.get("VESK_BENCH_LARGE") else (10000, 20000))
        for memories in sizes:
            path = os.path.join(tmp, "store-%d.db" % memories)
            grow(build_dir, path, memories)
            label = "at %dk memories (%d entities)" % (memories // 1000, entity_count(path, "default"))
            rows += _rows(label, *measure(build_dir, path))
    return rows


if __name__ == "__main__":
    for label, ratio, note in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")):
        print("%-62s = %.2f  (%s)" % (label, ratio, note))
