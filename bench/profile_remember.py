"""Where the time of one `remember` (or of the batch road) goes, per stage.

Runs the memory benchmark's loop (bench/compare_memory.py: remember per
memory, or compile_nl per memory with persist_ir per 2,000 records) twice
in a new process each: once timed alone, once under `perf record` with
call graphs, sampling only while the loop runs. Each sample is put in the
innermost stage its call stack shows, and within a stage, in the commit
(WAL frame writes and their sync) or the checkpoint when it is there. The
CPU time of the timed run is shared out by those counts; the rest of its
wall time is time off the CPU (mostly waiting for fsync).

    VESK_BENCH_MEMORIES=2000 taskset -c 2,3 scripts/python bench/profile_remember.py --build build/default [remember|batch]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)

# The loops, timed by the process itself; with a perf control FIFO given,
# sampling runs only inside the loop.
_LOOP = r'''
import json, os, resource, sys, time
from memory_corpus import memory_texts, persist_batch_road
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import remember
path, n, road, fifo = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctl = open(fifo, "w") if fifo else None
def control(word):
    if ctl:
        ctl.write(word + "\n")
        ctl.flush()
texts = memory_texts(n) if road == "remember" else memory_texts(n, seed=11)
with VeskRuntime(path) as rt:
    control("enable")
    cpu0 = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    if road == "remember":
        for text in texts:
            remember(rt, {"text": text, "namespace": "bench"})
    else:
        persist_batch_road(rt, texts)
    wall = time.perf_counter() - start
    cpu1 = resource.getrusage(resource.RUSAGE_SELF)
    control("disable")
cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
print(json.dumps({"wall": wall, "cpu": cpu, "n": n}))
'''

# Stages, innermost first: the first marker met walking a stack from its
# leaf names the sample's stage.
STAGES = [
    ("vector index: embeddings and reads", ("vesk::vector::plan_index_records",)),
    ("vector index: rows", ("vesk::vector::SQLiteVectorIndex::write_vectors", "SQLiteVectorIndex::index_records")),
    ("knowledge-graph projection", ("vesk::knowledge_graph::project_records",)),
    ("entity labels", ("vesk::storage::SQLiteStore::_reconcile_entities",)),
    ("record rows, side rows, links", ("vesk::storage::SQLiteStore::persist_once",)),
    ("earlier versions (snapshot read)", ("vesk::storage::SQLiteStore::load_ir",)),
    ("verify and normalize", ("vesk::verify::verify_ir", "vesk::runtime::VeskRuntime::normalize_ir")),
    ("compile", ("vesk::runtime::VeskRuntime::compile_memory", "vesk::runtime::VeskRuntime::compile_nl")),
    ("payload checks and reply", ("vesk::public_api::remember",)),
]
# Within a stage: the commit and the checkpoint it may run.
KINDS = [
    ("checkpoint", ("sqlite3WalCheckpoint", "sqlite3_wal_checkpoint")),
    ("commit (WAL frames, sync)", ("sqlite3WalFrames", "sqlite3PagerCommitPhaseOne", "vesk::sqlite::Connection::commit")),
]
OUTSIDE = "Python loop and binding"


def _first(frames, table):
    for frame in frames:
        for name, markers in table:
            if any(m in frame for m in markers):
                return name
    return None


def split(perf_data):
    """{(stage, kind or None): samples} of the samples of perf_data."""
    out = subprocess.run(["perf", "script", "-i", perf_data, "-F", "ip,sym"], capture_output=True, text=True,
                         check=True).stdout
    counts = {}
    for block in out.split("\n\n"):
        frames = [line.strip() for line in block.strip().splitlines()]
        if not frames:
            continue
        stage = _first(frames, STAGES) or OUTSIDE
        kind = _first(frames, KINDS) if stage != OUTSIDE else None
        counts[(stage, kind)] = counts.get((stage, kind), 0) + 1
    return counts


def _run(build_dir, road, n, tmp, fifo=""):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(build_dir, "python"), BENCH]),
               PYTHONDONTWRITEBYTECODE="1")
    store = os.path.join(tmp, "vesk-%s.db" % ("perf" if fifo else "timed"))
    cmd = [sys.executable, "-c", _LOOP, store, str(n), road, fifo]
    if fifo:
        perf_data = os.path.join(tmp, "perf.data")
        cmd = ["perf", "record", "-q", "-F", "997", "--call-graph", "dwarf,16384", "-D", "-1",
               "--control", "fifo:" + fifo, "-o", perf_data, "--"] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env, cwd=ROOT).stdout
    return json.loads(out.strip().splitlines()[-1])


def profile(build_dir, road="remember", n=2000):
    """Rows (stage, kind, share of wall time, ms per memory) and the timed run's figures."""
    with tempfile.TemporaryDirectory(prefix="vesk-profile-") as tmp:
        timed = _run(build_dir, road, n, tmp)
        fifo = os.path.join(tmp, "ctl")
        os.mkfifo(fifo)
        _run(build_dir, road, n, tmp, fifo)
        counts = split(os.path.join(tmp, "perf.data"))
    total = sum(counts.values()) or 1
    wall, cpu = timed["wall"], min(timed["cpu"], timed["wall"])
    rows = []
    for (stage, kind), c in sorted(counts.items(), key=lambda kv: -kv[1]):
        seconds = cpu * c / total
        rows.append((stage, kind, seconds / wall, seconds / n * 1e3))
    rows.append(("off the CPU (waiting: fsync, locks)", None, (wall - cpu) / wall, (wall - cpu) / n * 1e3))
    return rows, timed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("road", nargs="?", default="remember", choices=("remember", "batch"))
    args = parser.parse_args()
    if not shutil.which("perf"):
        sys.exit("profile_remember: perf is not installed")
    n = int(os.environ.get("VESK_BENCH_MEMORIES", "2000"))
    rows, timed = profile(os.path.abspath(args.build), args.road, n)
    print(f"{args.road}: {n:,} memories, {n / timed['wall']:.0f}/s, {timed['wall'] / n * 1e3:.3f} ms per memory "
          f"({timed['cpu'] / timed['wall']:.0%} on the CPU)")
    stages = {}
    for stage, kind, share, ms in rows:
        stages.setdefault(stage, []).append((kind, share, ms))
    for stage, parts in sorted(stages.items(), key=lambda kv: -sum(p[1] for p in kv[1])):
        share = sum(p[1] for p in parts)
        ms = sum(p[2] for p in parts)
        print(f"  {stage:<40} {share:6.1%} {ms:7.3f} ms")
        for kind, s, m in sorted(parts, key=lambda p: -p[1]):
            if kind:
                print(f"    of which {kind:<31} {s:6.1%} {m:7.3f} ms")


if __name__ == "__main__":
    main()
