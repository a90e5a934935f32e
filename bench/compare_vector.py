"""The SQLite vector index's exact top-10 search against FAISS.

run(build_dir) runs bench_vector, which measures in one run, over 100,000
vectors of 384 dimensions with the matrix cache warm, a whole search (schema
check, connection, fingerprint and scan) and the scan alone beside FAISS's
flat inner-product index on the same unit vectors (target: within 1.5x of
FAISS per query, a ratio of at least 0.67), the scan beside the
memory-bandwidth bound (bytes scanned per query over the measured copy
bandwidth), and the feature-hash model's indexing throughput with the proof
that re-indexing unchanged records makes no embedding call.
"""

import json
import os
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_UNIT = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_vector")
    if not os.path.exists(bench):
        return [("vector search vs FAISS flat IP", None, "bench_vector not built")]
    with tempfile.TemporaryDirectory(prefix="vesk-bench-vector-") as tmp:
        out = os.path.join(tmp, "report.json")
        subprocess.run([bench, f"--benchmark_out={out}", "--benchmark_out_format=json"], check=True,
                       capture_output=True, text=True, cwd=ROOT,
                       env=dict(os.environ, VESK_TEST_TMP=tmp, OMP_NUM_THREADS="1"))
        with open(out, encoding="utf-8") as f:
            report = json.load(f)
    times, counters = {}, {}
    for b in report["benchmarks"]:
        name = b["name"].split("/")[0]
        times[name] = b["real_time"] * _UNIT[b["time_unit"]]
        counters[name] = b
    rows = []
    if "BM_FaissFlatIPTop10" in times:
        rows.append(("vector search top-10 vs FAISS flat IP", times["BM_FaissFlatIPTop10"] / times["BM_VeskSearchTop10"],
                     f"{times['BM_VeskSearchTop10'] * 1e3:.1f} ms vs {times['BM_FaissFlatIPTop10'] * 1e3:.1f} ms; "
                     "target >= 0.67"))
        rows.append(("vector scan alone vs FAISS flat IP", times["BM_FaissFlatIPTop10"] / times["BM_VeskScanOnlyTop10"],
                     None))
    else:
        rows.append(("vector search top-10 vs FAISS flat IP", None, "built without FAISS"))
    copy = counters.get("BM_CopyBandwidth")
    if copy:
        bound = (100_000 * 384 * 4 + 100_000 * 8) / copy["bytes_per_second"]
        rows.append(("vector scan vs memory-bandwidth bound", bound / times["BM_VeskScanOnlyTop10"],
                     f"bound {bound * 1e3:.1f} ms at {copy['bytes_per_second'] / 1e9:.1f} GB/s copy"))
    reindex = counters.get("BM_HashReindexUnchanged", {})
    rows.append(("hash indexing records/s", None,
                 f"{10_000 / times['BM_HashIndexing']:.0f}/s; re-index unchanged: "
                 f"{int(reindex.get('embed_calls', -1))} embedding calls"))
    return rows
