"""JSON writing and reading against CPython 3.12's json module.

run(build_dir) has bench_json write its ~10 MB record corpus (canonical JSON),
runs the benchmark, and times json.dumps(sort_keys=True, separators=(",", ":"))
and json.loads on the same data in this interpreter. Rows: time of Python over
time of vesk for the canonical writer and for the reader (target >= 5); the
reader once for the call alone (the result freed with the clock stopped, on
both sides) and once including freeing the result; both again one record at
a time (the common case: payload hashing, stored rows); and for information
nlohmann's own dump and parse against ours. Each side counts its fastest of
REPEATS runs, the one least disturbed by other load on the machine.
"""

import gc
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET = 5.0
REPEATS = 7
BENCHES = ("BM_canonical_json_write", "BM_json_loads", "BM_json_loads_and_free",
           "BM_canonical_json_per_record", "BM_json_loads_per_record", "BM_nlohmann_dump", "BM_nlohmann_parse")
_UNIT = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}


def _ours(bench):
    """Fastest seconds per pass of each benchmark over its repetitions."""
    proc = subprocess.run(
        [bench, "--benchmark_format=json", f"--benchmark_repetitions={REPEATS}",
         "--benchmark_filter=" + "|".join(BENCHES)],
        check=True, capture_output=True, text=True, cwd=ROOT)
    report = json.loads(proc.stdout)
    seconds = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{b['name']}: {b.get('error_message', 'benchmark failed')}")
        if b.get("run_type") == "iteration":
            t = b["real_time"] * _UNIT[b["time_unit"]]
            seconds[b["run_name"]] = min(t, seconds.get(b["run_name"], t))
    missing = [name for name in BENCHES if name not in seconds]
    if missing:
        raise RuntimeError(f"bench_json reported nothing for {', '.join(missing)}")
    return seconds


def _fastest_seconds(fn, keep_result):
    """Fastest seconds of fn() over REPEATS runs; with keep_result its result is
    freed after the clock stops."""
    times = []
    for _ in range(REPEATS):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        if not keep_result:
            del result
        times.append(time.perf_counter() - start)
        result = None
    return min(times)


def _python(text):
    """Median seconds of json.loads (alone and with freeing) and json.dumps, and
    whether dumps gives back the text."""
    gc_was_enabled = gc.isenabled()
    gc.disable()  # collections triggered by the allocations would be charged to Python
    try:
        loads = _fastest_seconds(lambda: json.loads(text), keep_result=True)
        loads_and_free = _fastest_seconds(lambda: json.loads(text), keep_result=False)
        value = json.loads(text)
        dumps = _fastest_seconds(lambda: json.dumps(value, sort_keys=True, separators=(",", ":")),
                                keep_result=False)
        same = json.dumps(value, sort_keys=True, separators=(",", ":")) == text
        record_texts = [json.dumps(r, sort_keys=True, separators=(",", ":")) for r in value]
        dumps_each = _fastest_seconds(
            lambda: [json.dumps(r, sort_keys=True, separators=(",", ":")) for r in value], keep_result=False)
        loads_each = _fastest_seconds(lambda: [json.loads(t) for t in record_texts], keep_result=False)
    finally:
        if gc_was_enabled:
            gc.enable()
    return {"loads": loads, "loads_and_free": loads_and_free, "dumps": dumps, "same": same,
            "dumps_each": dumps_each, "loads_each": loads_each}


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_json")
    if not os.path.exists(bench):
        return [("json", None, "skipped: bench_json not built")]
    if sys.version_info[:2] != (3, 12):
        return [("json", None, f"skipped: the peer is CPython 3.12, this is {sys.version.split()[0]}")]
    accelerated = json.decoder.c_scanstring is not None and json.encoder.c_make_encoder is not None
    with tempfile.TemporaryDirectory(prefix="vesk-bench-json-") as tmp:
        corpus = os.path.join(tmp, "corpus.json")
        subprocess.run([bench, f"--write_corpus={corpus}"], check=True, cwd=ROOT)
        with open(corpus, encoding="utf-8") as f:
            text = f.read()
    mb = len(text.encode("utf-8")) / 1e6
    ours = _ours(bench)
    py = _python(text)

    peer = "CPython 3.12 json" + ("" if accelerated else " WITHOUT its C accelerator")
    agreement = "same text" if py["same"] else "TEXTS DIFFER: Python's dumps does not reproduce the corpus"

    def throughput(seconds):
        return f"{mb / seconds:.0f} MB/s"

    write = ours["BM_canonical_json_write"]
    read = ours["BM_json_loads"]
    read_free = ours["BM_json_loads_and_free"]
    return [
        ("json.canonical_write  vesk/python", py["dumps"] / write,
         f"{mb:.1f} MB: vesk {throughput(write)}, {peer} {throughput(py['dumps'])}; {agreement}; "
         f"target >= {TARGET:g}"),
        ("json.loads  vesk/python", py["loads"] / read,
         f"{mb:.1f} MB: vesk {throughput(read)}, {peer} {throughput(py['loads'])}; "
         f"result freed off the clock; target >= {TARGET:g}"),
        ("json.loads+free  vesk/python", py["loads_and_free"] / read_free,
         f"vesk {throughput(read_free)}, {peer} {throughput(py['loads_and_free'])}; "
         "freeing the result included (glibc malloc against pymalloc)"),
        ("json.canonical_write per record  vesk/python", py["dumps_each"] / ours["BM_canonical_json_per_record"],
         f"each record alone: vesk {throughput(ours['BM_canonical_json_per_record'])}, "
         f"{peer} {throughput(py['dumps_each'])}"),
        ("json.loads per record  vesk/python", py["loads_each"] / ours["BM_json_loads_per_record"],
         f"each record alone, results dropped: vesk {throughput(ours['BM_json_loads_per_record'])}, "
         f"{peer} {throughput(py['loads_each'])}"),
        ("json.canonical_write  vesk/nlohmann", ours["BM_nlohmann_dump"] / write,
         f"nlohmann dump (unsorted) {throughput(ours['BM_nlohmann_dump'])}; for information"),
        ("json.loads  vesk/nlohmann", ours["BM_nlohmann_parse"] / read,
         f"nlohmann parse {throughput(ours['BM_nlohmann_parse'])}; for information"),
    ]


if __name__ == "__main__":
    for label, ratio, note in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")):
        print(f"{label:40s} {'-' if ratio is None else f'{ratio:6.2f}x'}  {note}")
