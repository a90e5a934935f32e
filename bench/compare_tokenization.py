"""Token counting against the reference tokenizer package under node.

run(build_dir) writes bench_tokenization's documents, runs our benchmark and
the node peer on them, and returns (label, ratio, note) rows: counting
throughput as peer time / our time (target >= 1.5), and the resident memory of
both loaded tables as peer / ours (ours must stay under 64 MiB).
"""

import json
import os
import shutil
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join(ROOT, "bench", "peer_tokenization.mjs")
MEMORY_TARGET_MIB = 64.0


def _ours(bench, corpus_dir):
    out = os.path.join(corpus_dir, "ours.json")
    subprocess.run([bench, "--benchmark_format=json", f"--benchmark_out={out}",
                    "--benchmark_out_format=json", "--benchmark_repetitions=3",
                    "--benchmark_report_aggregates_only=true",
                    "--benchmark_filter=BM_LoadBoth|BM_Count"],
                   check=True, stdout=subprocess.DEVNULL, cwd=ROOT)
    with open(out) as f:
        report = json.load(f)
    rows = {}
    for b in report["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            raise RuntimeError(b.get("error_message", "benchmark failed"))
        if name.startswith("BM_LoadBoth"):
            if b.get("aggregate_name", "mean") == "mean":
                rows["rss_tables_mib"] = b["rss_tables_mib"]
        elif name.startswith("BM_Count/") and b.get("aggregate_name", "min") in ("min", "median"):
            enc = name.split("/", 1)[1]
            if b.get("aggregate_name") == "median" or enc not in rows:
                unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
                rows[enc] = {"seconds_per_pass": b["real_time"] * unit, "tokens": b["tokens"]}
    return rows


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_tokenization")
    node = shutil.which("node") or shutil.which("nodejs")
    if not os.path.exists(bench):
        return [("tokenization count", None, "skipped: bench_tokenization not built")]
    if node is None or not os.path.isdir(os.path.join(ROOT, "node_modules", "@dqbd", "tiktoken")):
        return [("tokenization count", None, "skipped: node or the reference tokenizer missing")]
    with tempfile.TemporaryDirectory(prefix="vesk-bench-tok-") as tmp:
        corpus = os.path.join(tmp, "docs.txt")
        subprocess.run([bench, f"--write_corpus={corpus}"], check=True)
        size_mb = os.path.getsize(corpus) / 1e6
        ours = _ours(bench, tmp)
        peer = json.loads(subprocess.run([node, PEER, corpus, "5"], check=True, capture_output=True,
                                         text=True, cwd=ROOT).stdout)
    rows = []
    for enc in ("cl100k_base", "o200k_base"):
        o, p = ours[enc], peer[enc]
        ratio = p["seconds_per_pass"] / o["seconds_per_pass"]
        same = "same token total" if int(o["tokens"]) == p["tokens"] else (
            f"TOKEN TOTALS DIFFER: ours {int(o['tokens'])}, peer {p['tokens']}")
        rows.append((f"tokenization count {enc}", ratio,
                     f"{size_mb:.1f} MB: ours {size_mb / o['seconds_per_pass']:.1f} MB/s, "
                     f"peer {size_mb / p['seconds_per_pass']:.1f} MB/s (node, 1 thread); {same}; target >= 1.5"))
    mib = ours["rss_tables_mib"]
    verdict = "within" if mib < MEMORY_TARGET_MIB else "OVER"
    rows.append(("tokenization memory (both tables)", peer["rss_tables_mib"] / max(mib, 1e-6),
                 f"resident: ours {mib:.1f} MiB ({verdict} the {MEMORY_TARGET_MIB:.0f} MiB target), "
                 f"peer {peer['rss_tables_mib']:.1f} MiB"))
    return rows


if __name__ == "__main__":
    import sys
    for label, ratio, note in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")):
        print(f"{label:40s} {'skipped' if ratio is None else f'{ratio:6.2f}x'}  {note}")
