"""search_batch against SQLite FTS5 bm25() over the same generated
conversational turns.

run(build_dir) runs bench_search, which measures in one run, at 1,000, 10,000
and 100,000 records, the p50 latency of search_batch (all four channels fused,
a BM25 index and adapter vector scores given) and of an FTS5 bm25() query for
each of 200 generated question/answer pairs, with the recall@10 of both. Each
row's ratio is FTS5's p50 over ours (target at 10,000 records: at least 0.33,
within 3x). The last row reports the recall of both when the turns are
written as transcript lines ("Name: text").
"""

import json
import os
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_search")
    if not os.path.exists(bench):
        return [("search_batch vs FTS5 bm25()", None, "bench_search not built")]
    with tempfile.TemporaryDirectory(prefix="vesk-bench-search-") as tmp:
        out = os.path.join(tmp, "search.json")
        subprocess.run([bench, f"--json={out}"], check=True, capture_output=True, text=True, cwd=ROOT)
        with open(out, encoding="utf-8") as f:
            figures = json.load(f)
    rows = []
    for f in figures:
        recall = f"recall@10 vesk {f['vesk_recall_at_10']:.3f}, FTS5 {f['fts5_recall_at_10']:.3f}"
        if f.get("speaker_colon"):
            rows.append((f"search recall, {f['records']} 'Name: text' turns", None, recall))
            continue
        note = (f"p50 {f['vesk_p50_ms']:.2f} ms vs {f['fts5_p50_ms']:.2f} ms, "
                f"p95 {f['vesk_p95_ms']:.2f} ms vs {f['fts5_p95_ms']:.2f} ms; {recall}")
        rows.append((f"search_batch vs FTS5 bm25(), {f['records']} records", f["fts5_p50_ms"] / f["vesk_p50_ms"], note))
    return rows
