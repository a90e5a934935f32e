"""The store's retrieval event log and benchmark run store beside plain
SQLite inserts of the same, already serialised rows.

run(build_dir) runs bench_learning_log and reports, for each writer, the
plain insert's time over the store's (higher is better for vesk; the store
also serialises its JSON columns, which the peer gets done in advance).
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_learning_log")
    if not os.path.exists(bench):
        return [("learning log writers", None, "skipped: bench_learning_log not built")]
    out = subprocess.run([bench], check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"(\w+).*time ratio store/plain = ([0-9.]+)", line)
        if m:
            rows.append((f"{m.group(1)} (core)", 1.0 / float(m.group(2)), line.split(";")[0]))
    return rows


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    for label, ratio, note in run(build):
        print(f"{label:<46} = {'skipped' if ratio is None else f'{ratio:.2f}x'}  ({note})")
