"""The record model's batch text against CPython 3.12's json module.

run(build_dir) runs bench_mirl (the batch text of 100,000 records written with
IRBatch::to_text and read back with IRBatch::from_text) and, under CPython
3.12, the host's json round trip of the same records: each record's payload
written with json.dumps(sort_keys=True, separators=(",", ":")) into its
KIND|id|payload line, the lines sorted by id and joined, then split, stripped
and read back with json.loads. Rows: the round trip as peer time / our time
(target >= 10), with the write and read halves beside it, and whether both
sides wrote the very same bytes.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECORDS = 100000
TIME = "2025-03-04T05:06:07+00:00"
TARGET = 10.0
PY312 = "/root/.pyenv/versions/3.12.1/bin/python3.12"


def make(i):
    """Record i of the batch as its dictionary form; mirrors make() in bench/bench_mirl.cpp."""
    k = i % 5
    kind, prefix = [("CLM", "clm"), ("ENT", "ent"), ("SPAN", "span"), ("REL", "rel"), ("RAW", "raw")][k]
    attrs = [
        lambda: {"subject": f"ent:{i % 1000}", "predicate": "likes", "object": f"green tea number {i} caf\u00e9"},
        lambda: {"entity_type": "person", "label": f"Person {i}", "aliases": [f"p{i}", "Zo\u00eb"]},
        lambda: {"raw_id": f"raw:{i % 500}", "start": i % 300, "end": i % 300 + 40,
                 "text": "The quick brown fox jumps over the lazy dog"},
        lambda: {"src": f"ent:{i % 1000}", "predicate": "knows", "dst": f"ent:{(i + 1) % 1000}", "weight": 0.5},
        lambda: {"content": f"Lorem ipsum dolor sit amet, consectetur adipiscing elit {i}",
                 "meta": {"lang": "en", "chars": 60}},
    ][k]()
    return {
        "id": f"{prefix}:{(i * 7919) % RECORDS}", "kind": kind, "ns": "user.bench", "scope": "project",
        "ver": "mirl/0.1", "created_at": TIME, "updated_at": TIME, "conf": round((i % 1000) / 1000, 6),
        "status": "observed" if i % 2 else "asserted", "t0": "2025-01-01T00:00:00+00:00" if i % 3 == 0 else None,
        "t1": None, "prov": [f"prov:compile:{i % 97}"], "evidence": [f"span:{i % 89}"] if k == 0 else [],
        "ext": {"source": "bench", "n": i}, "attrs": attrs,
    }


def to_text(records):
    lines = []
    for r in sorted(records, key=lambda d: d["id"]):
        payload = {k: v for k, v in r.items() if k not in ("id", "kind")}
        lines.append(f"{r['kind']}|{r['id']}|{json.dumps(payload, sort_keys=True, separators=(',', ':'))}")
    return "\n".join(lines)


def from_text(text):
    out = []
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        kind, id_, payload = line.split("|", 2)
        data = json.loads(payload)
        data["id"] = id_
        data["kind"] = kind
        out.append(data)
    return out


def peer_main(out_path):
    """Runs the peer under this interpreter and prints its timings as JSON."""
    records = [make(i) for i in range(RECORDS)]
    best_write = best_read = float("inf")
    text = ""
    for _ in range(3):
        t0 = time.perf_counter()
        text = to_text(records)
        t1 = time.perf_counter()
        back = from_text(text)
        t2 = time.perf_counter()
        assert len(back) == RECORDS
        best_write, best_read = min(best_write, t1 - t0), min(best_read, t2 - t1)
    with open(out_path, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    print(json.dumps({"write": best_write, "read": best_read, "python": sys.version.split()[0]}))


def _ours(bench, tmp):
    out = os.path.join(tmp, "ours.json")
    # The best of three on both sides: the peer keeps its best pass as well.
    subprocess.run([bench, "--benchmark_format=json", f"--benchmark_out={out}", "--benchmark_out_format=json",
                    "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                    "--benchmark_enable_random_interleaving=false",
                    "--benchmark_filter=BM_to_text|BM_from_text|BM_text_round_trip"],
                   check=True, stdout=subprocess.DEVNULL, cwd=ROOT)
    with open(out) as f:
        report = json.load(f)
    times = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(b.get("error_message", "benchmark failed"))
        if b.get("aggregate_name") != "min":
            continue
        unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        times[b["run_name"]] = b["real_time"] * unit
    return times


def _sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_mirl")
    if not os.path.exists(bench):
        return [("mirl batch text round trip", None, "skipped: bench_mirl not built")]
    python = PY312 if os.path.exists(PY312) else (sys.executable if sys.version_info[:2] == (3, 12) else None)
    python = python or shutil.which("python3.12")
    if python is None:
        return [("mirl batch text round trip", None, "skipped: no CPython 3.12 for the peer")]
    with tempfile.TemporaryDirectory(prefix="vesk-bench-mirl-") as tmp:
        ours_text, peer_text = os.path.join(tmp, "ours.txt"), os.path.join(tmp, "peer.txt")
        subprocess.run([bench, f"--write_text={ours_text}"], check=True)
        peer = json.loads(subprocess.run([python, os.path.abspath(__file__), "--peer", peer_text], check=True,
                                         capture_output=True, text=True).stdout)
        ours = _ours(bench, tmp)
        same = "same bytes" if _sha(ours_text) == _sha(peer_text) else "TEXTS DIFFER"
    trip = peer["write"] + peer["read"]
    note = (f"{RECORDS} records: ours {ours['BM_text_round_trip'] * 1e3:.0f} ms, "
            f"CPython {peer['python']} json {trip * 1e3:.0f} ms; {same}; target >= {TARGET:.0f}")
    return [
        ("mirl batch text round trip", trip / ours["BM_text_round_trip"], note),
        ("mirl batch text write", peer["write"] / ours["BM_to_text"],
         f"ours {ours['BM_to_text'] * 1e3:.0f} ms, peer {peer['write'] * 1e3:.0f} ms"),
        ("mirl batch text read", peer["read"] / ours["BM_from_text"],
         f"ours {ours['BM_from_text'] * 1e3:.0f} ms, peer {peer['read'] * 1e3:.0f} ms (peer builds dicts, not records)"),
    ]


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2])
    else:
        for label, ratio, note in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")):
            print(f"{label:40s} {'-' if ratio is None else f'{ratio:6.2f}x'}  {note}")
