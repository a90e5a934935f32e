"""Growth of the paths that take hostile input: N against 4N in one run.

run(build_dir) runs each probe in its own interpreter (so peak memory is its
own) at size N and 4N and reports cost(4N) / cost(N): near 4 for linear work,
near 16 for quadratic. Time probes take the median of a few calls; memory
probes the growth of peak resident memory over the interpreter's baseline.
Probes: readable compression of one long line full of quotes, compile_nl with
many labels sharing one entity slug, the record DSL with many field lines in
one block, restoring a lossless line table of many entries, and compile_nl's
peak memory. A last row gives compile_nl's peak memory over the size of the
host batch it returns (near 1 when no transient copy stays beside it).

    scripts/python bench/compare.py --build build/default growth
"""

import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_PROBE = r'''
import gc, json, resource, sys
sys.path.insert(0, BENCH)
from _timing import median_seconds
from vesk_runtime import dsl, lossless as L, nl

def rss_kb():
    """Peak resident memory since the last reset_peak(), in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

def reset_peak():
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

def median(fn):
    return median_seconds(fn, 3)

def quotes(n):
    text = json.dumps({"k%d" % i: "v%d" % i for i in range(n)}, separators=(",", ":")) + "\n"
    return median(lambda: L.compress_text_readable(text))

def slugs(n):
    seps, width = [], 1
    while len(seps) < n:
        seps += [format(k, "0%db" % width).replace("0", "-").replace("1", "'") for k in range(2 ** width)]
        width += 1
    text = "".join("A%sb went home. " % s for s in seps[:n])
    return median(lambda: nl.compile_nl(text))

def fields(n):
    text = "state s:\n  target t\n" + "".join("  field k%d %d\n" % (i, i) for i in range(n))
    return median(lambda: dsl.compile_dsl(text))

def table(n):
    # The machine text of "a\n" * n under line_table, built piece by piece so
    # that nothing of the output's size exists before the restoration.
    import base64, hashlib, zlib
    packer, digest = zlib.compressobj(9), hashlib.sha256()
    parts = [packer.compress(b'{"chunks":["a\\n"],"order":[0')]
    piece = 4096
    for done in range(1, n, piece):
        k = min(piece, n - done)
        parts.append(packer.compress(b",0" * k))
    for done in range(0, n, piece):
        digest.update(b"a\n" * min(piece, n - done))
    parts.append(packer.compress(b"]}") + packer.flush())
    machine = "VESK-LX/1\nc=zlib\nt=line_table\nh=%s\np=%s" % (
        digest.hexdigest(), base64.b85encode(b"".join(parts)).decode())
    reset_peak()
    base = rss_kb()
    out = L.decompress_text_lossless(machine)
    assert len(out) == 2 * n
    return float(max(rss_kb() - base, 1))

def nl_memory(n):
    text = "A. " * n
    reset_peak()
    base = rss_kb()
    batch = nl.compile_nl(text)
    return float(max(rss_kb() - base, 1))

def nl_result(n):
    import tracemalloc
    text = "A. " * n
    tracemalloc.start()
    batch = nl.compile_nl(text)
    current, _ = tracemalloc.get_traced_memory()
    return current / 1024.0

print(json.dumps(globals()[PROBE](SIZE)))
'''

# name -> (label, N, what the ratio measures)
_PROBES = [
    ("quotes", "readable compression, one line of quotes", 20000, "time"),
    ("slugs", "compile_nl labels sharing one slug", 4000, "time"),
    ("fields", "DSL field lines in one block", 50000, "time"),
    ("table", "lossless line table restore", 4000000, "peak memory"),
    ("nl_memory", "compile_nl on 'A. ' repeated", 50000, "peak memory"),
]


def _probe(build_dir, name, size):
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))
    code = f"BENCH = {os.path.join(ROOT, 'bench')!r}\nPROBE = {name!r}\nSIZE = {size}\n" + _PROBE
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run(build_dir):
    rows = []
    for name, label, n, what in _PROBES:
        small = _probe(build_dir, name, n)
        large = _probe(build_dir, name, 4 * n)
        rows.append((f"growth 4N/N: {label}", large / small, f"{what}, N={n}; linear ~4, quadratic ~16"))
    n = 200000
    peak = _probe(build_dir, "nl_memory", n)
    result = _probe(build_dir, "nl_result", n)
    rows.append(("compile_nl peak memory / result size", peak / result, f"N={n}; near 1 without transient copies"))
    return rows


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    for label, ratio, note in run(build):
        print(f"{label:<58} = {ratio:.2f}  ({note})")
