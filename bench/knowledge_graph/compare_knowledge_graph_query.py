"""The knowledge graph's entry reads against plain SQL doing the same reads.

run(build_dir) runs bench_knowledge_graph_query, which projects graphs from
10,000 and 100,000 records into file databases in the WAL journal and
measures, each line with the graph's size:
  - query_graph latency (p50, p95) for text-seeded queries at hops 1 and 2,
    beside the same seed, expansion and final reads issued as plain SQL
    (no trust profiles, payloads, episodes, facets or statistics);
  - the graph statistics that every answer carries;
  - assertable_record_ids for 100 ids, beside plain SQL reads of the nodes
    and their episodes;
  - the store's knowledge_graph for the same queries, which reuses the
    statistics while nothing commits.
Each row's ratio is the plain SQL's p50 over ours: the share of the answer's
time that the bare reads take.
"""

import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_LINE = re.compile(r"^(?P<what>(query_graph|assertable_record_ids|store knowledge_graph), .*?): p50 (?P<p50>[\d.]+) ms, p95 (?P<p95>[\d.]+) ms; "
                   r"plain SQL reads p50 (?P<peer50>[\d.]+) ms, p95 (?P<peer95>[\d.]+) ms")


def run(build_dir, sizes=("10000", "100000")):
    bench = os.path.join(build_dir, "bench", "bench_knowledge_graph_query")
    if not os.path.exists(bench):
        return [("knowledge-graph reads", None, "skipped: bench_knowledge_graph_query not built")]
    with tempfile.TemporaryDirectory(prefix="vesk-bench-graph-query-") as tmp:
        done = subprocess.run([bench, *sizes], check=True, capture_output=True, text=True, cwd=ROOT,
                              env=dict(os.environ, VESK_TEST_TMP=tmp))
    rows = []
    for line in done.stdout.splitlines():
        m = _LINE.match(line)
        if m:
            ours, peer = float(m["p50"]), float(m["peer50"])
            rows.append((m["what"], peer / ours if ours else None,
                         f"p50 {ours:.1f} ms, p95 {float(m['p95']):.1f} ms; plain SQL p50 {peer:.1f} ms"))
        elif line.startswith("graph statistics"):
            rows.append((line.split(":")[0], None, line.split(": ", 1)[1]))
    return rows


if __name__ == "__main__":
    for row in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default"), sys.argv[2:] or ("10000", "100000")):
        print(row)
