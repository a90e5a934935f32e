"""The dashboard's namespace graph page on grown stores, beside its 1 s target.

run(build_dir) grows a store of 20,000 memories (and 100,000 when
VESK_BENCH_LARGE is set: some seven minutes more) in namespace sdk.default
through the batch road of the memory benchmark (compile_nl, persist_ir per
2,000 records, the store's batched graph projection), with a tenth as many
in another namespace, then runs bench_namespace_page on it: a first, middle
and last page of 1000, a first page of 10, every page as the dashboard reads
them (the slowest and the largest, and how many are over 1 s or 300 KB) and
the details of the nodes with the most links (first and last page of their
links; the note carries a plain SQLite scan of the node's links, timed in the
same run; bench_node_page times a middle page too, on a store given). Each row's ratio is the 1 s target over the time (above 1: within
it); the note carries a plain SQLite count of the namespace's nodes and edges
over the same tables. The bulk rows time writes through plain SQLite (every
edge of the namespace superseded, its value nodes deleted, 10,000 nodes,
edges and links inserted or replaced, 10,000 nodes moved to another
namespace) with the triggers that keep the graph's counts and crossings,
beside the same writes without them: the ratio is the 2x target over the
cost (above 1: within it). One row opens the store as one written before the
kept counts, with two openers at once beside a plain writer: the ratio is the
1 s target over the writer's longest wait.

    scripts/python bench/compare.py --build build/default namespace_page
"""

import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_LINE = re.compile(r"^namespace page, (?P<what>.*?) \(offset (?P<offset>\d+), .*?\): (?P<ms>[\d.]+) ms; target 1000 ms; "
                   r"plain counts (?P<peer>[\d.]+) ms")

_GROW = r'''
import sys
sys.path.insert(0, BENCH)
from memory_corpus import memory_texts, persist_batch_road
from vesk_runtime import VeskRuntime
with VeskRuntime(PATH) as rt:
    persist_batch_road(rt, memory_texts(N), ns="sdk.default")
    persist_batch_road(rt, memory_texts(max(1, N // 10), seed=3), ns="sdk.other")
'''


def grow(build_dir, path, memories):
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))
    code = _GROW.replace("BENCH", repr(os.path.join(ROOT, "bench"))).replace("PATH", repr(path)).replace(
        "N", str(memories))
    subprocess.run([sys.executable, "-c", code], check=True, env=env, cwd=ROOT)


def run(build_dir, sizes=None):
    bench = os.path.join(build_dir, "bench", "bench_namespace_page")
    if not os.path.exists(bench):
        return [("namespace graph page", None, "skipped: bench_namespace_page not built")]
    sizes = sizes or ((20000, 100000) if os.environ.get("VESK_BENCH_LARGE") else (20000,))
    rows = []
    with tempfile.TemporaryDirectory(prefix="vesk-bench-namespace-page-") as tmp:
        for memories in sizes:
            path = os.path.join(tmp, "store-%d.db" % memories)
            grow(build_dir, path, memories)
            done = subprocess.run([bench, path, "sdk.default"], check=True, capture_output=True, text=True, cwd=ROOT)
            for line in done.stdout.splitlines():
                m = _LINE.match(line)
                if m:
                    ms = float(m["ms"])
                    rows.append(("namespace page at %dk memories, %s" % (memories // 1000, m["what"]),
                                 1000.0 / ms if ms else None,
                                 "%.0f ms at offset %s, target 1000 ms; plain SQLite counts %.0f ms" % (
                                     ms, m["offset"], float(m["peer"]))))
                elif line.startswith("namespace page, every page "):
                    m = re.search(r"slowest ([\d.]+) ms", line)
                    rows.append(("namespace page at %dk memories, every page" % (memories // 1000),
                                 1000.0 / float(m[1]) if m and float(m[1]) else None, line))
                elif line.startswith("node details, "):
                    m = re.search(r"\): ([\d.]+) ms, ([\d.]+) KB", line)
                    rows.append(("node details at %dk memories, %s" % (memories // 1000, line.split(": ")[0][14:]),
                                 1000.0 / float(m[1]) if m and float(m[1]) else None, line))
                elif line.startswith("bulk write through plain SQLite, "):
                    m = re.search(r"(\d+) ms with the graph's triggers, (\d+) ms without", line)
                    cost = float(m[1]) / float(m[2]) if m and float(m[2]) else None
                    rows.append(("plain SQLite bulk write at %dk memories: %s" % (
                        memories // 1000, line.split(", ", 1)[1].split(":")[0]),
                        2.0 / cost if cost else None, line))
                elif line.startswith("first opening without the kept counts: "):
                    m = re.search(r"waited at most (\d+) ms", line)
                    rows.append(("first opening without the kept counts at %dk memories, longest write-lock step" % (
                        memories // 1000), 1000.0 / max(1.0, float(m[1])) if m else None, line))
                elif line.startswith("namespace "):
                    rows.append(("namespace listed at %dk memories" % (memories // 1000), None, line))
    return rows


if __name__ == "__main__":
    for row in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")):
        print(row)
