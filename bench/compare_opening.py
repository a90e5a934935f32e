"""Opening a store as it grows, beside plain SQLite opening the same file.

run(build_dir) builds stores of 1,000, 10,000 and 100,000 generated memories
(VESK_BENCH_OPEN_SIZES, a comma-separated list; the batch road of the
memory benchmark: compile_nl per memory, persist_ir per 2,000 records), then
times, warm and in a fresh process per store, the median of seven openings
of SQLiteStore (the whole set-up, the dangling-link check included) beside
sqlite3 opening the file and reading its schema. It prints one row per size
and the opening of the largest store over that of the smallest (target:
within 3x). The link check reads the few rows that every writer of the file
leaves through the store's triggers, not the links themselves, so the
opening should not grow with the store; the first opening after a write
that left an id suspect (and an older file's first opening, which checks
every link once) is not among the seven.

    scripts/python bench/compare.py --build build/default opening

VESK_BENCH_OPEN_STORES=<memories>=<path>,... times stores kept elsewhere
(grown with remember by the memory benchmark, say) in place of building
those sizes; a kept store is opened as it is, so the first opening of an
older file sets it up there.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_memory import _OPEN, _python  # noqa: E402  (one measurement of an opening)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_BUILD = r'''
import sys
from memory_corpus import memory_texts, persist_batch_road
from vesk_runtime import VeskRuntime
path, n = sys.argv[1], int(sys.argv[2])
with VeskRuntime(path) as rt:
    persist_batch_road(rt, memory_texts(n), ns="bench")
print("{}")
'''


def run(build_dir):
    try:
        _python(build_dir, "import vesk_runtime.storage; print('{}')")
    except subprocess.CalledProcessError:
        return [("opening the store (extension)", None, "skipped: extension not importable")]
    kept = {}
    for item in os.environ.get("VESK_BENCH_OPEN_STORES", "").split(","):
        if item.strip():
            size, path = item.split("=", 1)
            kept[int(size)] = path
    sizes = [int(s) for s in os.environ.get("VESK_BENCH_OPEN_SIZES", "1000,10000,100000").split(",") if s.strip()]
    sizes = sorted(set(sizes) | set(kept))
    rows, opened = [], {}
    with tempfile.TemporaryDirectory(prefix="vesk-bench-opening-") as tmp:
        for n in sizes:
            path = kept.get(n) or os.path.join(tmp, f"store{n}.db")
            if n not in kept:
                _python(build_dir, _BUILD, path, str(n))
            got = _python(build_dir, _OPEN, path)
            opened[n] = got["store"]
            rows.append((f"opening the store, {n:,} memories", got["plain"] / got["store"],
                         f"set-up with the dangling-link check {got['store'] * 1e3:.1f} ms, plain SQLite opening "
                         f"the file and reading its schema {got['plain'] * 1e3:.1f} ms; {got['links']:,} links"))
    if len(sizes) > 1:
        small, large = min(sizes), max(sizes)
        rows.append((f"opening at {large:,} over opening at {small:,}", opened[large] / opened[small],
                     f"target <= 3x; {opened[small] * 1e3:.1f} ms and {opened[large] * 1e3:.1f} ms"))
    return rows


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    for label, ratio, note in run(os.path.abspath(build)):
        print(f"{label:<46} = {'-' if ratio is None else f'{ratio:.2f}x'}  ({note})")
