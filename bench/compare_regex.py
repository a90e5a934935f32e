"""Regex finditer against CPython 3.12's re on the same text.

run(build_dir) has bench_regex write its two corpora (about 1 MB of ASCII
prose and 1 MB of mixed-script prose), runs its BM_vesk_finditer cases and
times list(re.finditer(...)) in this interpreter on the same files with the
same three patterns. The match counts must agree. Rows: Python's time over ours.
"""

import gc
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from _timing import median_seconds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPEATS = 5
_UNIT = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}

# The same order as kPatterns and kTextNames in bench_regex.cpp.
PATTERNS = [
    ("words", r"\b\w+\b"),
    ("clauses", r"(?i)(?:[\r\n\]:,.!?;]+|\b(?:and|but|or|yet|so|while|because|although|that|which)\b)"),
    ("numbers", r"(?<!\w)\d+(?:[.,]\d+)*(?!\w)"),
]
TEXTS = ["ascii", "mixed"]


def _median_seconds(fn):
    return median_seconds(fn, REPEATS)


def _ours(bench, tmp):
    out = os.path.join(tmp, "report.json")
    subprocess.run(
        [bench, f"--benchmark_out={out}", "--benchmark_out_format=json", f"--benchmark_repetitions={REPEATS}",
         "--benchmark_report_aggregates_only=true", "--benchmark_filter=BM_vesk_finditer"],
        check=True, capture_output=True, text=True, cwd=ROOT)
    with open(out, encoding="utf-8") as f:
        report = json.load(f)
    times, hits = {}, {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{b['name']}: {b.get('error_message', 'benchmark failed')}")
        if b.get("aggregate_name") != "median":
            continue
        _, t, p = b["run_name"].split("/")
        times[(int(t), int(p))] = b["real_time"] * _UNIT[b["time_unit"]]
        hits[(int(t), int(p))] = int(b["hits"])
    return times, hits


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_regex")
    if not os.path.exists(bench):
        return [("regex finditer", None, "skipped: bench_regex not built")]
    if sys.version_info[:2] != (3, 12):
        return [("regex finditer", None, f"skipped: the peer is CPython 3.12, this is {sys.version.split()[0]}")]
    rows = []
    with tempfile.TemporaryDirectory(prefix="vesk-bench-regex-") as tmp:
        subprocess.run([bench, f"--write_corpus={tmp}"], check=True, cwd=ROOT)
        texts = []
        for name in TEXTS:
            with open(os.path.join(tmp, f"{name}.txt"), encoding="utf-8") as f:
                texts.append(f.read())
        ours, hits = _ours(bench, tmp)
    for t, text in enumerate(texts):
        for p, (label, pattern) in enumerate(PATTERNS):
            compiled = re.compile(pattern)
            count = len(list(compiled.finditer(text)))
            if count != hits.get((t, p)):
                raise RuntimeError(f"{TEXTS[t]} {label}: Python finds {count} matches, vesk {hits.get((t, p))}")
            python = _median_seconds(lambda: list(compiled.finditer(text)))
            mine = ours[(t, p)]
            rows.append((f"finditer {label}, {TEXTS[t]} 1 MB", python / mine,
                         f"{count} matches; Python {python * 1e3:.1f} ms, vesk {mine * 1e3:.1f} ms"))
    return rows
