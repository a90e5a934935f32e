"""`import vesk_runtime` against `import sqlite3`, each in fresh interpreters.

run(build_dir) starts RUNS fresh processes per side with PYTHONPATH at the
build's python/ folder. Each process times its own import statement (the
interpreter's start-up is left out, alike on both sides) and prints it. The
first run of each side is dropped so that both read their files from a warm
cache; the rows give the median times and the ratio of sqlite3's time over
vesk's (the target is 0.5: vesk within twice sqlite3's import). sqlite3's
import includes loading its extension _sqlite3, as vesk's includes loading
vesk_runtime's.
"""

import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = 21
TARGET = 0.5

_PROGRAM = ("import time\n"
            "t = time.perf_counter()\n"
            "import {module}\n"
            "print(time.perf_counter() - t)\n")


def _import_seconds(module, env):
    proc = subprocess.run([sys.executable, "-c", _PROGRAM.format(module=module)], check=True,
                          capture_output=True, text=True, env=env)
    return float(proc.stdout.strip().splitlines()[-1])


def run(build_dir):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(os.path.abspath(build_dir), "python")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # Alternate the sides so that load on the machine touches both alike.
    ours, theirs = [], []
    _import_seconds("vesk_runtime", env)
    _import_seconds("sqlite3", env)
    for _ in range(RUNS):
        ours.append(_import_seconds("vesk_runtime", env))
        theirs.append(_import_seconds("sqlite3", env))
    vesk, peer = statistics.median(ours), statistics.median(theirs)
    note = (f"median of {RUNS} fresh processes: import vesk_runtime {vesk * 1e3:.1f} ms, "
            f"import sqlite3 {peer * 1e3:.1f} ms (target ratio >= {TARGET})")
    return [("import: sqlite3 / vesk_runtime", peer / vesk, note)]


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    for label, ratio, note in run(build):
        print(f"{label}: {ratio:.3f}  ({note})")
