"""Rewriting records in a large store, against writing them into an empty one.

run(build_dir) needs the extension in <build_dir>/python. It fills a file
store with 50,000 records (entities and claims with provenance), then times
SQLiteStore.persist_ir of 200 of its claims changed (new objects and
evidence, so every old link is checked for other producers) beside
persisting the same 200 claims into an empty store (target: within 2x,
a ratio of at least 0.5). The rewrite's cost should follow the links it
touches, not the size of the store.
"""

import os
import sys
import tempfile

from _timing import median_seconds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STORE_RECORDS = 50_000
CHANGED = 200
REPEATS = 3
TIME = "2025-01-01T00:00:00+00:00"


def run(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    try:
        from vesk_runtime import IRBatch, MIRLRecord, RecordKind
        from vesk_runtime.storage import SQLiteStore
    except ImportError:
        return [("re-persist 200 claims (extension)", None, "skipped: extension not importable")]
    finally:
        sys.path.pop(0)

    def claim(i, version):
        return MIRLRecord(id=f"clm:{i}", kind=RecordKind.CLM, created_at=TIME, updated_at=TIME, conf=0.9,
                          prov=[f"prov:{i % 13}"], evidence=[f"span:{i}:{version}"],
                          attrs={"subject": f"ent:{i % 500}", "predicate": "likes",
                                 "object": f"ent:thing:{i}:{version}"})

    def fill():
        records = [MIRLRecord(id=f"ent:{i}", kind=RecordKind.ENT, created_at=TIME, updated_at=TIME,
                              attrs={"label": f"Person {i}"}, prov=[f"prov:{i % 13}"]) for i in range(500)]
        records += [claim(i, 0) for i in range(STORE_RECORDS - 500)]
        return IRBatch(records)

    with tempfile.TemporaryDirectory(prefix="vesk-bench-links-") as tmp:
        big = SQLiteStore(os.path.join(tmp, "big.db"))
        big.persist_ir(fill())
        versions = iter(range(1, 1000))

        def rewrite():
            v = next(versions)
            big.persist_ir(IRBatch([claim(i, v) for i in range(0, CHANGED * 7, 7)]))

        ours = median_seconds(rewrite, REPEATS)
        stores = iter(range(1000))

        def fresh():
            store = SQLiteStore(os.path.join(tmp, f"empty{next(stores)}.db"))
            store.persist_ir(IRBatch([claim(i, 1) for i in range(0, CHANGED * 7, 7)]))
            store.close()

        # The empty store's time includes opening it; measure the open alone and take it off.
        opens = iter(range(1000))
        open_only = median_seconds(lambda: SQLiteStore(os.path.join(tmp, f"open{next(opens)}.db")).close(), REPEATS)
        peer = max(median_seconds(fresh, REPEATS) - open_only, 1e-9)
        big.close()
    return [(f"re-persist {CHANGED} claims in a {STORE_RECORDS // 1000}k store", peer / ours,
             f"target >= 0.5 (within 2x of an empty store); empty store {peer * 1e3:.1f} ms, "
             f"{STORE_RECORDS // 1000}k store {ours * 1e3:.1f} ms")]


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    for label, ratio, note in run(build):
        print(f"{label:<46} = {'skipped' if ratio is None else f'{ratio:.2f}x'}  ({note})")
