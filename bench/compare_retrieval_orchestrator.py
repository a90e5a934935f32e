"""RetrievalOrchestrator.search against SQLite FTS5 over the same claims.

run(build_dir) runs bench_retrieval_orchestrator, which measures in one run,
at 10,000 and 100,000 stored claims and with the hash embedding at 64 and
1024 dimensions, the p50 and p95 of the fused search (modes hybrid and mix)
and of each leg's step for 200 generated questions, beside an FTS5 bm25()
query, and the recall@10 of the fused lists against each leg alone; and the
graph leg alone with its seed index beside the plain leg (the seed statement
on every search) on the same plans, with the number of questions whose hits
differ, and the SQL leg's fixed statement alone. Each row's ratio is FTS5's
p50 over the hybrid search's p50; the note carries the legs and the recalls.
"""

import json
import os
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_retrieval_orchestrator")
    if not os.path.exists(bench):
        return [("orchestrated search vs FTS5 bm25()", None, "bench_retrieval_orchestrator not built")]
    with tempfile.TemporaryDirectory(prefix="vesk-bench-orchestrator-") as tmp:
        out = os.path.join(tmp, "orchestrator.json")
        subprocess.run([bench, f"--json={out}"], check=True, capture_output=True, text=True, cwd=ROOT)
        with open(out, encoding="utf-8") as f:
            figures = json.load(f)
    rows = []
    for f in figures["sizes"]:
        legs = ", ".join(f"{leg} p50 {s['p50_ms']:.2f} ms p95 {s['p95_ms']:.2f} ms" for leg, s in f["legs"].items())
        recalls = ", ".join(f"{leg} {f['recall_' + leg]:.3f}" for leg in f["legs"])
        note = (f"hybrid p50 {f['fused_p50_ms']:.2f} ms p95 {f['fused_p95_ms']:.2f} ms, "
                f"mix p50 {f['mix_p50_ms']:.2f} ms p95 {f['mix_p95_ms']:.2f} ms; {legs}; "
                f"graph leg alone p50 {f['graph_alone_p50_ms']:.2f} ms (plain leg {f['graph_plain_p50_ms']:.2f} ms, "
                f"{f['graph_plain_p50_ms'] / f['graph_alone_p50_ms']:.1f}x; first search {f['graph_first_ms']:.0f} ms, "
                f"index fill {f['graph_fill_ms']:.0f} ms; {f['graph_mismatches']} questions differ), "
                f"SQL leg alone p50 {f['sql_alone_p50_ms']:.2f} ms; "
                f"FTS5 p50 {f['fts5_p50_ms']:.3f} ms; recall@10 hybrid {f['recall_fused']:.3f}, "
                f"mix {f['recall_mix']:.3f}, {recalls}, FTS5 {f['recall_fts5']:.3f}")
        label = f"orchestrated search vs FTS5, {f['records']} claims, dim {f['dimension']}"
        rows.append((label, f["fts5_p50_ms"] / f["fused_p50_ms"], note))
    return rows
