"""Rewriting records in a large store, against writing them into an empty one.

run(build_dir) needs the extension in <build_dir>/python. It fills a file
store with 50,000 records (entities and claims with provenance), then times
SQLiteStore.persist_ir of 200 of its claims changed (new objects and
evidence, so every old link is checked for other producers) beside
persisting the same 200 claims into an empty store (target: within 2x,
a ratio of at least 0.5; on both sides the persist alone is timed, with
its batch built and its store opened before the clock starts), and the same for 200 claims persisted again as
they are stored (target: no graph row written). The rewrite's cost should
follow the rows that change, not the size of the store. Beside the times it
prints the pages one rewrite writes to the log in each store (and, where
SQLite has dbstat, the tables and indexes that hold most of them): a
changed claim's rows sit on pages of their own in the b-trees of a large
store, where in a small one they share a few pages, and those writes are
what grows; a rewrite leaves the rows it would write as they are stored
untouched, so an unchanged claim writes only its record row.

run_kept_state(build_dir) times remember on a store of
VESK_BENCH_KEPT_MEMORIES memories (default 20,000; its agent's links kept)
with the kept state's triggers beside copies without them, and without the
kept copy's alone, interleaved in one process (target: within 1.1x).
VESK_BENCH_KEPT_ONLY=1 runs it alone.

run_kept_cpu(build_dir) measures the same ratio as CPU time: each round
copies the store (VESK_BENCH_KEPT_STORE, else one of VESK_BENCH_KEPT_MEMORIES
memories built here; opened once and left to count first) twice into a
scratch folder (VESK_BENCH_KEPT_DIR, default /dev/shm), drops the kept
state's triggers from one copy once it is open, and runs the same
VESK_BENCH_KEPT_TEXTS remembers (default 100) in a new process per copy,
the two at once on one core (the machine's other work then weighs on both
alike); the CPU time (user + system, the store's threads too) of the
remember calls alone is summed. It prints
kept over bare per round (target: at most 1.1). VESK_BENCH_KEPT_CPU=1
runs it alone; VESK_BENCH_KEPT_ROUNDS sets the rounds (default 3).
"""

import collections
import json
import os
import shutil
import sqlite3
import statistics
import struct
import sys
import tempfile

from _timing import seconds_of

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STORE_RECORDS = 50_000
CHANGED = 200
REPEATS = 3
TIME = "2025-01-01T00:00:00+00:00"


def _log_pages(path, write):
    """Runs write() on an emptied log; (distinct pages it wrote, {b-tree: pages} or None, store pages)."""
    side = sqlite3.connect(path)
    try:
        side.execute("pragma wal_checkpoint(TRUNCATE)")
        try:
            owner = {page: name for name, page in side.execute("select name, pageno from dbstat")}
        except sqlite3.Error:
            owner = None
        store_pages = side.execute("pragma page_count").fetchone()[0]
        write()
        with open(path + "-wal", "rb") as log:
            data = log.read()
        page_size = struct.unpack(">I", data[8:12])[0] if len(data) >= 32 else 4096
        pages = set()
        for at in range(32, len(data) - 23, 24 + page_size):
            pages.add(struct.unpack(">I", data[at:at + 4])[0])
        by_tree = None if owner is None else collections.Counter(owner.get(p, "(new pages)") for p in pages)
        return len(pages), by_tree, store_pages
    finally:
        side.close()


def run(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    try:
        from vesk_runtime import IRBatch, MIRLRecord, RecordKind
        from vesk_runtime.storage import SQLiteStore
    except ImportError:
        return [("re-persist 200 claims (extension)", None, "skipped: extension not importable")]
    finally:
        sys.path.pop(0)

    def claim(i, version):
        return MIRLRecord(id=f"clm:{i}", kind=RecordKind.CLM, created_at=TIME, updated_at=TIME, conf=0.9,
                          prov=[f"prov:{i % 13}"], evidence=[f"span:{i}:{version}"],
                          attrs={"subject": f"ent:{i % 500}", "predicate": "likes",
                                 "object": f"ent:thing:{i}:{version}"})

    def fill():
        records = [MIRLRecord(id=f"ent:{i}", kind=RecordKind.ENT, created_at=TIME, updated_at=TIME,
                              attrs={"label": f"Person {i}"}, prov=[f"prov:{i % 13}"]) for i in range(500)]
        records += [claim(i, 0) for i in range(STORE_RECORDS - 500)]
        return IRBatch(records)

    with tempfile.TemporaryDirectory(prefix="vesk-bench-links-") as tmp:
        big = SQLiteStore(os.path.join(tmp, "big.db"))
        big.persist_ir(fill())
        versions = iter(range(1, 1000))
        stored = {"version": 0}

        def changed_batch():
            stored["version"] = next(versions)
            return IRBatch([claim(i, stored["version"]) for i in range(0, CHANGED * 7, 7)])

        def unchanged_batch():
            return IRBatch([claim(i, stored["version"]) for i in range(0, CHANGED * 7, 7)])

        def persist_seconds(make_batch):
            """Median time of the persist alone, each batch built before its clock starts."""
            samples = []
            for _ in range(REPEATS):
                batch = make_batch()
                samples.append(seconds_of(lambda: big.persist_ir(batch)))
            return statistics.median(samples)

        ours = persist_seconds(changed_batch)
        big_pages, by_tree, big_size = _log_pages(os.path.join(tmp, "big.db"),
                                                  lambda: big.persist_ir(changed_batch()))
        same = persist_seconds(unchanged_batch)
        same_pages, same_by_tree, _ = _log_pages(os.path.join(tmp, "big.db"),
                                                 lambda: big.persist_ir(unchanged_batch()))
        # The peer is the same persist into an empty store, timed alone: each
        # store is opened before its clock starts and closed after it stops.
        samples = []
        for n in range(REPEATS):
            store = SQLiteStore(os.path.join(tmp, f"empty{n}.db"))
            batch = IRBatch([claim(i, 1) for i in range(0, CHANGED * 7, 7)])
            samples.append(seconds_of(lambda: store.persist_ir(batch)))
            store.close()
        peer = max(statistics.median(samples), 1e-9)
        small = SQLiteStore(os.path.join(tmp, "small.db"))
        small.persist_ir(IRBatch([claim(i, 1) for i in range(0, CHANGED * 7, 7)]))
        small_pages, _, small_size = _log_pages(
            os.path.join(tmp, "small.db"),
            lambda: small.persist_ir(IRBatch([claim(i, 2) for i in range(0, CHANGED * 7, 7)])))
        small.close()
        big.close()
    def held(trees):
        return "; most in " + ", ".join(f"{name} {n}" for name, n in trees.most_common(5)) if trees else ""

    def graph_pages(trees):
        if trees is None:
            return "no dbstat"
        return f"{sum(n for name, n in trees.items() if 'knowledge' in name):,} of them in the graph's tables and indexes"

    k = STORE_RECORDS // 1000
    return [(f"re-persist {CHANGED} changed claims in a {k}k store", peer / ours,
             f"target >= 0.5 (within 2x of an empty store); empty store {peer * 1e3:.1f} ms, "
             f"{k}k store {ours * 1e3:.1f} ms; pages one rewrite writes to the log: "
             f"{big_pages:,} of {big_size:,} in the {k}k store ({graph_pages(by_tree)}), {small_pages:,} of "
             f"{small_size:,} in a store of the {CHANGED} claims{held(by_tree)}"),
            (f"re-persist {CHANGED} unchanged claims in a {k}k store", peer / same,
             f"target: no graph row written; {k}k store {same * 1e3:.1f} ms beside the empty store's "
             f"{peer * 1e3:.1f} ms for writing them first; pages one rewrite writes to the log: {same_pages:,} "
             f"({graph_pages(same_by_tree)}){held(same_by_tree)}")]


KEPT_MEMORIES = int(os.environ.get("VESK_BENCH_KEPT_MEMORIES", "20000"))
KEPT_REMEMBERS = 120
# The triggers of the kept state: the kept copy of the largest nodes' links
# and the tally that names them.
KEPT_TRIGGERS = ("%\\_hub\\_%", "knowledge_hub_links_kinds%", "%tally%")


def _copy_store(src, dst):
    for suffix in ("", "-wal"):
        if os.path.exists(src + suffix):
            shutil.copy(src + suffix, dst + suffix)


def run_kept_state(build_dir):
    """remember on a store of KEPT_MEMORIES memories with the kept state
    (the agent's links kept, the tally) beside the same store without its
    triggers, interleaved in one process; the ratio is the store without
    over the store with (target >= 0.91, within 1.1x)."""
    sys.path.insert(0, os.path.join(build_dir, "python"))
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        from vesk_runtime import VeskRuntime
        from vesk_runtime.public_api import remember
        from memory_corpus import memory_texts, persist_batch_road
    except ImportError:
        return [("remember with the kept state (extension)", None, "skipped: extension not importable")]
    finally:
        sys.path.pop(0)
        sys.path.pop(0)
    import time
    texts = memory_texts(KEPT_MEMORIES + 3 * KEPT_REMEMBERS)
    with tempfile.TemporaryDirectory(prefix="vesk-bench-kept-") as tmp:
        base = os.path.join(tmp, "base.db")
        with VeskRuntime(base) as rt:
            persist_batch_road(rt, texts[:KEPT_MEMORIES], ns="bench")
        with VeskRuntime(base):
            # (The store's own thread fills the tally and the kept copy of
            # the nodes it names after the opening.)
            side = sqlite3.connect(base, timeout=30)
            for _ in range(600):
                left = side.execute("select (select count(*) from knowledge_hubs where whole = 0 and broken = 0) + "
                                    "(select count(*) from knowledge_hub_tally_fill where whole = 0)").fetchone()[0]
                if not left:
                    break
                time.sleep(0.2)
            side.close()
        kept_nodes = sqlite3.connect(base).execute(
            "select count(*) from knowledge_hubs where whole = 1").fetchone()[0]
        paths = {name: os.path.join(tmp, name + ".db") for name in ("kept", "bare", "tally")}
        for path in paths.values():
            _copy_store(base, path)
        times = {"kept": [], "bare": [], "tally": []}
        with VeskRuntime(paths["kept"]) as kept, VeskRuntime(paths["bare"]) as bare, \
                VeskRuntime(paths["tally"]) as tally:
            # "bare" without the kept state's triggers, "tally" without the
            # kept copy's alone.
            for name, patterns in (("bare", KEPT_TRIGGERS), ("tally", KEPT_TRIGGERS[:2])):
                side = sqlite3.connect(paths[name], isolation_level=None, timeout=30)
                for pattern in patterns:
                    for (trigger,) in side.execute("select name from sqlite_master where type = 'trigger' and name "
                                                   "like ? escape '\\'", (pattern,)).fetchall():
                        side.execute(f"drop trigger {trigger}")
                side.close()
            runtimes = {"kept": kept, "bare": bare, "tally": tally}
            names = list(runtimes)
            for i in range(KEPT_REMEMBERS):
                for name in names[i % 3:] + names[:i % 3]:
                    text = texts[KEPT_MEMORIES + 3 * i + names.index(name)]
                    start = time.perf_counter()
                    remember(runtimes[name], {"text": text, "namespace": "bench"})
                    times[name].append(time.perf_counter() - start)
    kept_p50, bare_p50, tally_p50 = (statistics.median(times[name][10:]) for name in ("kept", "bare", "tally"))
    k = KEPT_MEMORIES // 1000
    return [(f"remember in a {k}k store with the kept state", bare_p50 / kept_p50,
             f"target >= 0.91 (within 1.1x); p50 {kept_p50 * 1e3:.2f} ms with, {bare_p50 * 1e3:.2f} ms without its "
             f"triggers, {tally_p50 * 1e3:.2f} ms without the kept copy's alone; {kept_nodes} node(s) kept")]


# One copy's remembers in a process of its own: the CPU time of the calls
# alone (user + system of the whole process, so the store's own threads
# count too).
_KEPT_CPU_LOOP = r'''
import json, resource, sys
from compare_links import drop_kept_triggers
from memory_corpus import memory_texts
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import remember
path, bare, n = sys.argv[1], sys.argv[2] == "bare", int(sys.argv[3])
texts = memory_texts(n, seed=5)
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
with VeskRuntime(path) as rt:
    if bare:
        # (After the opening, which would make them again.)
        drop_kept_triggers(path)
    spent = 0.0
    for text in texts:
        start = cpu()
        remember(rt, {"text": text, "namespace": "bench"})
        spent += cpu() - start
print(json.dumps({"cpu": spent, "n": n}))
'''


def _settle(runtime_cls, path):
    """Opens the store once and waits for its own thread to finish its counts and fills."""
    import time
    with runtime_cls(path):
        side = sqlite3.connect(path, timeout=60)
        for _ in range(3000):
            left = side.execute("select (select count(*) from knowledge_hubs where whole = 0 and broken = 0) + "
                                "(select count(*) from knowledge_hub_tally_fill where whole = 0) + (select count(*) "
                                "from knowledge_hub_links where kind = 2 and independent is null)").fetchone()[0]
            if not left:
                break
            time.sleep(0.2)
        side.close()


def drop_kept_triggers(path):
    side = sqlite3.connect(path, isolation_level=None, timeout=30)
    for pattern in KEPT_TRIGGERS:
        for (trigger,) in side.execute("select name from sqlite_master where type = 'trigger' and name like ? "
                                       "escape '\\'", (pattern,)).fetchall():
            side.execute(f"drop trigger {trigger}")
    side.close()


def run_kept_cpu(build_dir):
    """CPU time of remember on copies of one store with and without the kept
    state's triggers, a new process per copy; rows of kept over bare."""
    import subprocess
    import time
    sys.path.insert(0, os.path.join(build_dir, "python"))
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        from vesk_runtime import VeskRuntime
        from memory_corpus import memory_texts, persist_batch_road
    except ImportError:
        return [("remember CPU with the kept state (extension)", None, "skipped: extension not importable")]
    finally:
        sys.path.pop(0)
        sys.path.pop(0)
    rounds = int(os.environ.get("VESK_BENCH_KEPT_ROUNDS", "3"))
    n = int(os.environ.get("VESK_BENCH_KEPT_TEXTS", "100"))
    given = os.environ.get("VESK_BENCH_KEPT_STORE")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(build_dir, "python"),
                                                       os.path.dirname(os.path.abspath(__file__))]),
               PYTHONDONTWRITEBYTECODE="1")
    with tempfile.TemporaryDirectory(prefix="vesk-bench-kept-cpu-",
                                     dir=os.environ.get("VESK_BENCH_KEPT_DIR", "/dev/shm")) as tmp:
        base = os.path.join(tmp, "base.db")
        if given:
            _copy_store(given, base)
        else:
            with VeskRuntime(base) as rt:
                persist_batch_road(rt, memory_texts(KEPT_MEMORIES), ns="bench")
        _settle(VeskRuntime, base)
        kept_nodes = sqlite3.connect(base).execute(
            "select count(*) from knowledge_hubs where whole = 1").fetchone()[0]
        # The two processes of a round run at once on one core, so that the
        # other work of the machine weighs on both alike.
        core = max(os.sched_getaffinity(0))
        ratios, per = [], {"kept": [], "bare": []}
        for r in range(rounds):
            procs = {}
            for name in ("kept", "bare"):
                path = os.path.join(tmp, name + ".db")
                _copy_store(base, path)
            for name in (("kept", "bare") if r % 2 == 0 else ("bare", "kept")):
                procs[name] = subprocess.Popen(
                    [sys.executable, "-c", _KEPT_CPU_LOOP, os.path.join(tmp, name + ".db"), name, str(n)],
                    stdout=subprocess.PIPE, text=True, env=env, cwd=ROOT,
                    preexec_fn=lambda: os.sched_setaffinity(0, {core}))
            spent = {}
            for name, proc in procs.items():
                out, _ = proc.communicate()
                if proc.returncode:
                    raise RuntimeError(f"the {name} copy's remembers failed")
                spent[name] = json.loads(out.strip().splitlines()[-1])["cpu"]
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(os.path.join(tmp, name + ".db") + suffix):
                        os.remove(os.path.join(tmp, name + ".db") + suffix)
            ratios.append(spent["kept"] / max(spent["bare"], 1e-9))
            for name in spent:
                per[name].append(spent[name] / n * 1e3)
    label = "remember CPU with the kept state"
    return [(label, statistics.median(ratios),
             "kept over bare, target <= 1.1; rounds " + " / ".join(f"{x:.3f}" for x in ratios) + "; CPU ms per "
             "remember kept " + " / ".join(f"{x:.2f}" for x in per["kept"]) + ", bare " +
             " / ".join(f"{x:.2f}" for x in per["bare"]) + f"; {kept_nodes} node(s) kept")]


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    if os.environ.get("VESK_BENCH_KEPT_CPU"):
        rows = run_kept_cpu(build)
    elif os.environ.get("VESK_BENCH_KEPT_ONLY"):
        rows = run_kept_state(build)
    else:
        rows = run(build) + run_kept_state(build)
    for label, ratio, note in rows:
        print(f"{label:<46} = {'skipped' if ratio is None else f'{ratio:.2f}x'}  ({note})")
