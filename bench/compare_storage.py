"""The record store against plain SQLite on the same payload rows.

run(build_dir) runs bench_storage, which measures in one run, on file
databases in the WAL journal:
  - SQLiteStore.persist_ir of a 10,000-record batch beside plain inserts of
    the batch's ir_records rows (payload JSON made beforehand) in one
    transaction (target: persist within 3x of the plain insert);
  - SQLiteStore.load_ir of a 100,000-record namespace, rows decoded into
    records, beside a plain select of the same payload texts (target: load
    within 2x of the plain select) and beside a select that also parses
    each payload as JSON.
Each row's ratio is the peer's time over ours, so a target of "within 3x"
is met by a ratio of at least 0.33. When the extension in <build_dir>/python
imports, the same two comparisons are also made from this interpreter:
SQLiteStore with host records against the host's sqlite3 module, and
load_ir beside a pure-Python load of the same rows (sqlite3 fetchall,
json.loads, dataclass construction; target: at least 3x).
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from _timing import median_seconds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_UNIT = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
TIME = "2025-01-01T00:00:00+00:00"
HOST_RECORDS = 10_000
REPEATS = 3


def _core(bench):
    with tempfile.TemporaryDirectory(prefix="vesk-bench-storage-") as tmp:
        out = os.path.join(tmp, "report.json")
        subprocess.run([bench, f"--benchmark_out={out}", "--benchmark_out_format=json"],
                       check=True, capture_output=True, text=True, cwd=ROOT, env=dict(os.environ, VESK_TEST_TMP=tmp))
        with open(out, encoding="utf-8") as f:
            report = json.load(f)
    times = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{b['name']}: {b.get('error_message', 'benchmark failed')}")
        times[b["name"].split("/")[0]] = b["real_time"] * _UNIT[b["time_unit"]]
    return times


def _row(label, peer, ours, target, peer_name):
    return (label, peer / ours, f"target >= {1 / target:.2f} (within {target}x); "
                                f"{peer_name} {peer * 1e3:.1f} ms, vesk {ours * 1e3:.1f} ms")


def _median(fn, repeats=REPEATS):
    return median_seconds(fn, repeats)


def _host(build_dir):
    """(persist ours, persist peer, load ours, load peer) in seconds from this interpreter, or None."""
    sys.path.insert(0, os.path.join(build_dir, "python"))
    try:
        import sqlite3
        from vesk_runtime import IRBatch, MIRLRecord, RecordKind, Status
        from vesk_runtime.storage import SQLiteStore
        from compare_convert import _python_from_dict
    except ImportError:
        return None
    finally:
        sys.path.pop(0)

    def batch(tag):
        records = []
        for i in range(HOST_RECORDS):
            if i % 10 == 1:
                records.append(MIRLRecord(id=f"ent:{tag}:{i}", kind=RecordKind.ENT, created_at=TIME, updated_at=TIME,
                                          attrs={"label": f"Person {tag} {i}", "entity_type": "person"},
                                          prov=[f"prov:{tag}"]))
            else:
                records.append(MIRLRecord(id=f"clm:{tag}:{i}", kind=RecordKind.CLM, created_at=TIME, updated_at=TIME,
                                          conf=0.9, prov=[f"prov:{tag}"], evidence=[f"span:{tag}:{i - i % 10}"],
                                          attrs={"subject": f"ent:{tag}:{i - i % 10 + 1}", "predicate": "likes",
                                                 "object": f"green tea {i}"}))
        return IRBatch(records)

    def rows(b):
        return [(r.id, r.kind.value, r.ns, r.scope, r.status.value, r.conf, r.t0, r.t1, r.created_at, r.updated_at,
                 json.dumps(r.to_dict(), sort_keys=True, separators=(",", ":"))) for r in b.records]

    with tempfile.TemporaryDirectory(prefix="vesk-host-storage-") as tmp:
        store = SQLiteStore(os.path.join(tmp, "store.db"))
        plain = sqlite3.connect(os.path.join(tmp, "plain.db"))
        plain.execute("pragma journal_mode=WAL")
        plain.execute("create table ir_records (id text primary key, kind text not null, ns text not null, "
                      "scope text not null, status text not null, conf real not null, t0 text, t1 text, "
                      "created_at text not null, updated_at text not null, payload_json text not null)")
        plain.execute("create index idx_ir_records_kind on ir_records (kind)")
        plain.execute("create index idx_ir_records_ns_scope on ir_records (ns, scope)")
        counter = iter(range(10 ** 6))
        batches = [batch(f"b{next(counter)}") for _ in range(REPEATS)]
        plain_rows = [rows(batch(f"b{next(counter)}")) for _ in range(REPEATS)]
        ours_persist = _median(lambda: store.persist_ir(batches.pop()))

        def plain_insert():
            with plain:
                plain.executemany("insert or replace into ir_records values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  plain_rows.pop())

        peer_persist = _median(plain_insert)
        ours_load = _median(lambda: store.load_ir(ns="local.default"))
        peer_load = _median(lambda: plain.execute(
            "select payload_json from ir_records where 1=1 and ns = ?", ("local.default",)).fetchall())

        def python_load():
            rows = plain.execute("select payload_json from ir_records where 1=1 and ns = ?",
                                 ("local.default",)).fetchall()
            return [_python_from_dict(MIRLRecord, RecordKind, Status, json.loads(row[0])) for row in rows]

        python_load_time = _median(python_load)
        store.close()
        plain.close()
    return ours_persist, peer_persist, ours_load, peer_load, python_load_time


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_storage")
    if not os.path.exists(bench):
        return [("persist_ir / load_ir", None, "skipped: bench_storage not built")]
    t = _core(bench)
    rows = [
        _row("persist_ir, 10k-record batch (core)", t["BM_plain_insert"], t["BM_persist_ir"], 3, "plain insert"),
        _row("load_ir, 100k-record namespace (core)", t["BM_plain_select"], t["BM_load_ir"], 2, "plain select"),
        ("load_ir vs select + JSON parse (core)", t["BM_plain_select_json"] / t["BM_load_ir"],
         f"plain select and json_loads {t['BM_plain_select_json'] * 1e3:.1f} ms, vesk {t['BM_load_ir'] * 1e3:.1f} ms"),
    ]
    host = _host(build_dir)
    if host is None:
        rows.append(("persist_ir / load_ir (extension)", None, "skipped: extension not importable"))
    else:
        ours_persist, peer_persist, ours_load, peer_load, python_load = host
        rows.append(_row(f"persist_ir, {HOST_RECORDS // 1000}k host records (extension)", peer_persist, ours_persist,
                         3, "sqlite3 executemany"))
        rows.append(_row(f"load_ir, {HOST_RECORDS * REPEATS // 1000}k host records (extension)", peer_load, ours_load,
                         2, "sqlite3 fetchall"))
        rows.append((f"load_ir beside a pure-Python load (extension)", python_load / ours_load,
                     f"target >= 3; sqlite3 fetchall + json.loads + dataclass construction "
                     f"{python_load * 1e3:.1f} ms, vesk {ours_load * 1e3:.1f} ms"))
    return rows


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    for label, ratio, note in run(build):
        print(f"{label:<46} = {'skipped' if ratio is None else f'{ratio:.2f}x'}  ({note})")
