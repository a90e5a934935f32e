"""The record compilers against CPython 3.12's re.

run(build_dir) has bench_nl write its conversational corpus (about 5 MB, one
speaker turn per line), runs BM_compile_nl (every turn compiled with pattern
enrichment on) and BM_compile_dsl, and times this interpreter's re running the
same enrichment patterns (the ones vesk_runtime.nl exposes) over every turn of
the same text with finditer. compile_nl does all of that matching and builds
the records besides, so the row is a floor on what the compiler gains.
Rows: Python's time over ours; DSL lines per second as a note.
"""

import importlib
import json
import os
import subprocess
import sys
import tempfile

from _timing import median_seconds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPEATS = 3
_UNIT = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
NL_LABEL = "compile_nl vs Python re enrichment"
DSL_LABEL = "compile_dsl lines/s"


def _ours(bench, tmp):
    out = os.path.join(tmp, "report.json")
    subprocess.run(
        [bench, "--benchmark_format=json", f"--benchmark_out={out}", "--benchmark_out_format=json",
         f"--benchmark_repetitions={REPEATS}", "--benchmark_report_aggregates_only=true",
         "--benchmark_min_time=0.5"],
        check=True, capture_output=True, text=True, cwd=ROOT)
    with open(out, encoding="utf-8") as f:
        report = json.load(f)
    found = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{b['name']}: {b.get('error_message', 'benchmark failed')}")
        if b.get("aggregate_name") != "median":
            continue
        found[b["run_name"].split("/")[0]] = b
    return found


def _seconds(entry):
    return entry["real_time"] * _UNIT[entry["time_unit"]]


def _enrichment_patterns(build_dir):
    """The compiled patterns of vesk_runtime.nl, or None when the extension is not importable."""
    python_dir = os.path.join(build_dir, "python")
    if not os.path.isdir(python_dir):
        return None
    sys.path.insert(0, python_dir)
    try:
        nl = importlib.import_module("vesk_runtime.nl")
    except ImportError:
        return None
    finally:
        sys.path.remove(python_dir)
    patterns = [nl._SPEAKER_RE, nl._PROPER_NOUN_RUN, nl._LOCATION_PATTERN, nl._CAPITALIZED_ENTITY]
    patterns += list(nl._DATE_PATTERNS)
    patterns += [compiled for compiled, _predicate in nl._ACTION_PATTERNS]
    return patterns


def _python_enrichment(turns, patterns):
    hits = 0
    for turn in turns:
        for compiled in patterns:
            for _m in compiled.finditer(turn):
                hits += 1
    return hits


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_nl")
    if not os.path.exists(bench):
        return [(NL_LABEL, None, "skipped: bench_nl not built")]
    with tempfile.TemporaryDirectory(prefix="vesk-bench-nl-") as tmp:
        path = os.path.join(tmp, "conversation.txt")
        subprocess.run([bench, f"--write_corpus={path}"], check=True, cwd=ROOT)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        ours = _ours(bench, tmp)

    rows = []
    nl_entry = ours["BM_compile_nl"]
    mine = _seconds(nl_entry)
    props = int(nl_entry["propositions"])
    patterns = None
    if sys.version_info[:2] == (3, 12):
        patterns = _enrichment_patterns(build_dir)
    if patterns is None:
        why = ("vesk_runtime.nl is not importable from the build" if sys.version_info[:2] == (3, 12)
               else f"the peer is CPython 3.12, this is {sys.version.split()[0]}")
        rows.append((NL_LABEL, None, f"skipped: {why}; compile_nl {props / mine:,.0f} propositions/s"))
    else:
        turns = text.split("\n")
        if turns and turns[-1] == "":
            turns.pop()
        if len(turns) != int(nl_entry["turns"]):
            raise RuntimeError(f"Python reads {len(turns)} turns, bench_nl {int(nl_entry['turns'])}")
        hits = _python_enrichment(turns, patterns)
        python = median_seconds(lambda: _python_enrichment(turns, patterns), REPEATS)
        rows.append((NL_LABEL, python / mine,
                     f"target >= 3x; {len(turns)} turns, {props} propositions, {hits} pattern matches; "
                     f"Python re {python * 1e3:.0f} ms, compile_nl {mine * 1e3:.0f} ms = "
                     f"{props / mine:,.0f} propositions/s"))

    dsl_entry = ours.get("BM_compile_dsl")
    if dsl_entry is not None:
        dsl_time = _seconds(dsl_entry)
        lines = int(dsl_entry["lines"])
        rows.append((DSL_LABEL, None, f"{lines / dsl_time:,.0f} lines/s ({lines} lines in {dsl_time * 1e3:.1f} ms)"))
    return rows
