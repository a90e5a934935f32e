"""Side-by-side comparisons of vesk against its peers.

    scripts/python bench/compare.py --build build/default [names...]

Every bench/compare_<name>.py module (or bench/<module>/compare_<name>.py) exposes run(build_dir) returning a list
of (label, ratio, note) rows, where ratio is the peer's cost over ours (higher
is better for vesk) or None when the comparison was skipped. Without names
all modules run; with names only compare_<name>.py for each. One line is
printed per row. The exit status is 1 when a module fails or a name is
unknown, 0 otherwise (a ratio below its target is reported, not fatal).
"""

import argparse
import importlib.util
import os
import sys
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_DIR = os.path.join(ROOT, "bench")
# The comparison modules share helpers that live beside them.
sys.path.insert(0, BENCH_DIR)


def discover():
    """Maps each comparison name to its module path, sorted by name."""
    found = {}
    # A module's comparisons may sit in a folder of its own under bench/.
    for folder, _dirs, entries in os.walk(BENCH_DIR):
        for entry in entries:
            if entry.startswith("compare_") and entry.endswith(".py"):
                found[entry[len("compare_"):-len(".py")]] = os.path.join(folder, entry)
    return dict(sorted(found.items()))


def load(name, path):
    module_spec = importlib.util.spec_from_file_location(f"vesk_compare_{name}", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    if not callable(getattr(module, "run", None)):
        raise TypeError(f"{os.path.relpath(path, ROOT)} has no run(build_dir)")
    return module


def format_row(label, ratio, note):
    value = "-" if ratio is None else f"{ratio:.1f}x"
    line = f"{label:<46} = {value}"
    return f"{line}  ({note})" if note else line


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join("build", "default"),
                        help="CMake build directory holding bench/bench_* (default: build/default)")
    parser.add_argument("names", nargs="*", help="comparisons to run (compare_<name>.py); all when omitted")
    args = parser.parse_args(argv)

    build_dir = args.build if os.path.isabs(args.build) else os.path.join(ROOT, args.build)
    available = discover()
    unknown = [n for n in args.names if n not in available]
    if unknown:
        print(f"unknown comparison(s): {', '.join(unknown)}; available: {', '.join(available) or 'none'}",
              file=sys.stderr)
        return 1

    failed = False
    for name in args.names or list(available):
        try:
            rows = load(name, available[name]).run(build_dir)
        except Exception:  # one broken comparison must not hide the others
            failed = True
            print(f"{name}: failed", file=sys.stderr)
            traceback.print_exc()
            continue
        for label, ratio, note in rows:
            print(format_row(label, ratio, note), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
