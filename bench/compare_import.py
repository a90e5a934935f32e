"""`import vesk_runtime` against `import sqlite3`, each in fresh interpreters.

run(build_dir) starts RUNS fresh processes per side with PYTHONPATH at the
build's python/ folder. Each process times its own import statement (the
interpreter's start-up is left out, alike on both sides) and, in the same
process, the import together with the first attribute taken from the module
(`vesk_runtime.VeskRuntime`, `sqlite3.connect`), and prints both. The first
run of each side is dropped so that both read their files from a warm cache;
the rows give the median times and the ratio of sqlite3's time over vesk's:

  - import: the target is 0.5 (vesk within twice sqlite3's import). sqlite3's
    import includes loading its extension _sqlite3; vesk's loads the module
    vesk_runtime, which leaves its core unloaded;
  - first use (import and first attribute): no target. This is where vesk
    loads its core (vesk_runtime_core with the libraries it links) and
    registers its classes, so the row shows the whole cost the import no
    longer carries.
"""

import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = 21
TARGET = 0.5

# The first attribute each side's first use takes.
FIRST_ATTRIBUTE = {"vesk_runtime": "VeskRuntime", "sqlite3": "connect"}

_PROGRAM = ("import time\n"
            "t = time.perf_counter()\n"
            "import {module}\n"
            "imported = time.perf_counter() - t\n"
            "{module}.{attribute}\n"
            "print(imported, time.perf_counter() - t)\n")


def _seconds(module, env):
    """(import, import and first attribute) in seconds, from a fresh process."""
    program = _PROGRAM.format(module=module, attribute=FIRST_ATTRIBUTE[module])
    proc = subprocess.run([sys.executable, "-c", program], check=True, capture_output=True, text=True, env=env)
    imported, first_use = proc.stdout.strip().splitlines()[-1].split()
    return float(imported), float(first_use)


def run(build_dir):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(os.path.abspath(build_dir), "python")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # Alternate the sides so that load on the machine touches both alike.
    ours, theirs = [], []
    _seconds("vesk_runtime", env)
    _seconds("sqlite3", env)
    for _ in range(RUNS):
        ours.append(_seconds("vesk_runtime", env))
        theirs.append(_seconds("sqlite3", env))
    vesk = [statistics.median(t[i] for t in ours) for i in (0, 1)]
    peer = [statistics.median(t[i] for t in theirs) for i in (0, 1)]
    return [
        ("import: sqlite3 / vesk_runtime", peer[0] / vesk[0],
         f"median of {RUNS} fresh processes: import vesk_runtime {vesk[0] * 1e3:.1f} ms, "
         f"import sqlite3 {peer[0] * 1e3:.1f} ms (target ratio >= {TARGET})"),
        ("first use: sqlite3 / vesk_runtime", peer[1] / vesk[1],
         f"import and first attribute, same processes: vesk_runtime.VeskRuntime {vesk[1] * 1e3:.1f} ms "
         f"(loads the core), sqlite3.connect {peer[1] * 1e3:.1f} ms (no target)"),
    ]


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    for label, ratio, note in run(build):
        print(f"{label}: {ratio:.3f}  ({note})")
