"""The dashboard's graph search on grown stores, beside its 1 s target.

run(build_dir) grows a store of 20,000 memories (and 100,000 when
VESK_BENCH_LARGE is set) as compare_namespace_page.py grows it (namespace
sdk.default, a tenth as many in sdk.other), or takes the store named by
VESK_BENCH_STORE (copied first: opening a store upgrades its schema), then
runs bench_namespace_search on it: a search for a frequent word, a rare one,
a word no node holds, one and two letters, and names in apostrophe and
composition forms. Each row's ratio is the time of the same search reading
every match (the path a search takes when few entries hold its text,
measured in the same run) over the search's time; the note carries the 1 s
target, whether both gave the same first page, and a plain SQLite scan of
the namespace's node labels. For "a", "k" and "the" the later pages, asked as
the dashboard asks them (each by the cursor of the page before), are timed
beside the same pages by offset: the ratio is the slowest by offset over the
slowest by cursor, beside the 300 ms target. One row times a bulk write through plain SQLite with
the triggers that keep the search index, beside the same write without them.

    scripts/python bench/compare.py --build build/default namespace_search
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
_LINE = re.compile(r"^namespace search, (?P<what>.*?) \((?P<counts>.*?)\): (?P<ms>[\d.]+) ms; target 1000 ms; "
                   r"plain label scan (?P<peer>[\d.]+) ms; every match read (?P<every>[\d.]+) ms \((?P<all>.*?), "
                   r"[\d.]+x; same first page: (?P<same>\w+)\)")


def _grow(build_dir, path, memories):
    sys.path.insert(0, HERE)
    try:
        from compare_namespace_page import grow
    finally:
        sys.path.remove(HERE)
    grow(build_dir, path, memories)


def run(build_dir, sizes=None):
    bench = os.path.join(build_dir, "bench", "bench_namespace_search")
    if not os.path.exists(bench):
        return [("namespace graph search", None, "skipped: bench_namespace_search not built")]
    sizes = sizes or ((20000, 100000) if os.environ.get("VESK_BENCH_LARGE") else (20000,))
    given = os.environ.get("VESK_BENCH_STORE")
    rows = []
    with tempfile.TemporaryDirectory(prefix="vesk-bench-namespace-search-") as tmp:
        for memories in ([None] if given else sizes):
            path = os.path.join(tmp, "store.db")
            if given:
                shutil.copyfile(given, path)
                label = os.path.basename(given)
            else:
                _grow(build_dir, path, memories)
                label = "%dk memories" % (memories // 1000)
            done = subprocess.run([bench, path, "sdk.default"], check=True, capture_output=True, text=True, cwd=ROOT)
            for line in done.stdout.splitlines():
                m = _LINE.match(line)
                if m:
                    ms = float(m["ms"])
                    every = float(m["every"])
                    rows.append(("namespace search at %s, %s" % (label, m["what"]), every / ms if ms else None,
                                 "%.0f ms (%s), target 1000 ms; every match read %.0f ms (%s; same first page: %s); "
                                 "plain SQLite label scan %.0f ms" % (ms, m["counts"], every, m["all"], m["same"],
                                                                      float(m["peer"]))))
                elif line.startswith("namespace search, later pages "):
                    # (The ratio: the slowest page by offset, the peer measured
                    # in the same run, over the slowest by cursor.)
                    m = re.search(r'"(.*?)".*slowest by cursor ([\d.]+) ms, by offset ([\d.]+) ms', line)
                    rows.append(("namespace search at %s, later pages of \"%s\" by cursor" % (label, m[1] if m else "?"),
                                 float(m[3]) / float(m[2]) if m and float(m[2]) else None, line))
                elif line.startswith("bulk write through plain SQLite, "):
                    m = re.search(r"(\d+) ms with the search index's triggers, (\d+) ms without", line)
                    rows.append(("plain SQLite bulk write at %s, every person renamed" % label,
                                 float(m[2]) / float(m[1]) if m and float(m[1]) else None, line))
                elif line.startswith("graph schema"):
                    rows.append(("search index set-up at %s" % label, None, line))
            for path_ in (path, path + "-wal", path + "-shm"):
                if os.path.exists(path_):
                    os.remove(path_)
    return rows


if __name__ == "__main__":
    for row in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")):
        print(row)
