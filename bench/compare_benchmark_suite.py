"""Wall time of the public benchmark suite and of each of its families.

run(build_dir) imports the extension from <build_dir>/python, opens a runtime
on a temporary database and times run_benchmark_suite(suite="all") end to
end, then each family alone (suite=<family>) in the same process. It prints
the suite's wall time and each family's, checks that the suite's bundle
passes the default gate, and returns one row per family whose ratio is the
whole suite's time over that family's (how many times the family fits into
the suite), with the family's seconds and share in the note.

    scripts/python bench/compare_benchmark_suite.py --build build/default
"""

import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def run(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    from vesk_runtime import benchmarks
    from vesk_runtime.runtime import VeskRuntime

    rows = []
    with tempfile.TemporaryDirectory() as d:
        runtime = VeskRuntime(os.path.join(d, "bench.db"), allow_pgvector_env=False)
        try:
            suite_seconds, report = _timed(lambda: runtime.run_benchmark_suite(suite="all"))
            gate = runtime.evaluate_benchmark_gate(report)
            print(f"benchmark suite: {suite_seconds:.3f}s wall, {report['summary']['case_count']} cases, "
                  f"gate {gate['status']}")
            for family in report["manifest"]["executed_suites"]:
                seconds, _ = _timed(lambda: runtime.run_benchmark_suite(suite=family))
                share = seconds / suite_seconds if suite_seconds else 0.0
                print(f"  {family:<14} {seconds:8.3f}s  ({share:5.1%} of the suite)")
                rows.append((f"benchmark suite / {family}", suite_seconds / seconds if seconds else None,
                             f"{seconds:.3f}s of {suite_seconds:.3f}s"))
            rows.append(("benchmark suite gate", None, f"{gate['status']}, {len(benchmarks.BENCHMARK_SUITES)} families"))
        finally:
            runtime.close()
    return rows


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join("build", "default"))
    args = parser.parse_args()
    build = args.build if os.path.isabs(args.build) else os.path.join(ROOT, args.build)
    for label, ratio, note in run(build):
        value = "-" if ratio is None else f"{ratio:.1f}x"
        print(f"{label:<46} = {value}  ({note})")
