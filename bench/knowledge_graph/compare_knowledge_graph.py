"""The knowledge graph's projection cost and its full rebuild.

run(build_dir) runs bench_knowledge_graph, which measures in one run, on file
databases in the WAL journal:
  - SQLiteStore.persist_ir of 10,000-record batches with the knowledge-graph
    projection on, beside the same batches persisted with it switched off
    (target: the projection adds at most 1.5x);
  - the full rebuild of the graph from 100,000 stored records, beside
    persisting those records without the projection.
Each row's ratio is the peer's time over ours, so "within 1.5x" is met by a
ratio of at least 0.67.
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_UNIT = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}


def _times(bench):
    with tempfile.TemporaryDirectory(prefix="vesk-bench-graph-") as tmp:
        out = os.path.join(tmp, "report.json")
        done = subprocess.run([bench, f"--benchmark_out={out}", "--benchmark_out_format=json"], check=True,
                              capture_output=True, text=True, cwd=ROOT, env=dict(os.environ, VESK_TEST_TMP=tmp))
        with open(out, encoding="utf-8") as f:
            report = json.load(f)
    times = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{b['name']}: {b.get('error_message', 'benchmark failed')}")
        times[b["name"].split("/")[0]] = b["real_time"] * _UNIT[b["time_unit"]]
    persisted = None
    for line in done.stdout.splitlines():
        if line.startswith("full rebuild of 100,000 records:") and "(" in line:
            persisted = float(line.rsplit("(", 1)[1].split(" ")[0])
    return times, persisted


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_knowledge_graph")
    if not os.path.exists(bench):
        return [("knowledge-graph projection", None, "skipped: bench_knowledge_graph not built")]
    t, persisted = _times(bench)
    on, off = t["BM_persist_projection_on"], t["BM_persist_projection_off"]
    rows = [("persist_ir, 10k batch, projection on vs off", off / on,
             f"target >= 0.67 (within 1.5x); off {off * 1e3:.0f} ms, on {on * 1e3:.0f} ms")]
    rebuild = t["BM_rebuild_100k"]
    if persisted:
        rows.append(("graph rebuild of 100k records vs persisting them", persisted / rebuild,
                     f"rebuild {rebuild:.1f} s, persist without projection {persisted:.1f} s"))
    else:
        rows.append(("graph rebuild of 100k records", None, f"rebuild {rebuild:.1f} s"))
    return rows


if __name__ == "__main__":
    for row in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")):
        print(row)
