"""The public memory API against SQLite FTS5 over the same memory texts.

run(build_dir) runs bench_runtime, which measures in one run remember
throughput and, at 1,000, 10,000 and 100,000 memories, the p50 and p95 of
recall and context beside an FTS5 bm25() query for 200 generated questions.
Each row's ratio is FTS5's p50 over recall's (target at 10,000 memories:
at least 0.2, within 5x).
"""

import json
import os
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_runtime")
    if not os.path.exists(bench):
        return [("recall vs FTS5 bm25()", None, "bench_runtime not built")]
    with tempfile.TemporaryDirectory(prefix="vesk-bench-runtime-") as tmp:
        out = os.path.join(tmp, "runtime.json")
        subprocess.run([bench, f"--json={out}"], check=True, capture_output=True, text=True, cwd=ROOT)
        with open(out, encoding="utf-8") as f:
            figures = json.load(f)
    rows = [("remember throughput", None, f"{figures['remember_per_second']:.0f} memories/s")]
    for f in figures["sizes"]:
        note = (f"recall p50 {f['recall_p50_ms']:.2f} ms p95 {f['recall_p95_ms']:.2f} ms, "
                f"context p50 {f['context_p50_ms']:.2f} ms p95 {f['context_p95_ms']:.2f} ms, "
                f"FTS5 p50 {f['fts5_p50_ms']:.3f} ms p95 {f['fts5_p95_ms']:.3f} ms")
        rows.append((f"recall vs FTS5 bm25(), {f['memories']} memories", f["fts5_p50_ms"] / f["recall_p50_ms"], note))
    return rows
