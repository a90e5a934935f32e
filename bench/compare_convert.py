"""Record conversion across the Python boundary, against the same work in CPython 3.12.

run(build_dir) needs the extension in <build_dir>/python and measures, in
this interpreter:
  - host records converted to the core's records and back into new host
    records (vesk_runtime.mirl._convert_records), beside CPython building the
    same dataclass instances from the records' dictionaries with
    MIRLRecord.from_dict's own logic written in Python (target: at least 3x);
  - MIRLRecord.to_text_line of one record holding 200,000 attribute keys,
    beside json.dumps(sort_keys=True, separators=(",", ":")) of the same
    dict (target: at most 2x its time, a ratio of at least 0.5).
Rows: the peer's time over ours.
"""

import json
import os
import sys

from _timing import median_seconds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECORDS = 50_000
WIDE_KEYS = 200_000
REPEATS = 5
TIME = "2025-01-01T00:00:00+00:00"


def _python_from_dict(cls, kind_cls, status_cls, data):
    """MIRLRecord.from_dict as the record model writes it, in Python."""
    return cls(
        id=data["id"],
        kind=kind_cls(data["kind"]),
        ns=data.get("ns", "local.default"),
        scope=data.get("scope", "project"),
        ver=data.get("ver", "mirl/0.1"),
        created_at=data.get("created_at") if "created_at" in data else TIME,
        updated_at=data.get("updated_at") if "updated_at" in data else TIME,
        conf=float(data.get("conf", 1.0)),
        status=status_cls(data.get("status", "asserted")),
        t0=data.get("t0"),
        t1=data.get("t1"),
        prov=list(data.get("prov", [])),
        evidence=list(data.get("evidence", [])),
        ext=dict(data.get("ext", {})),
        attrs=dict(data.get("attrs", {})),
    )


def _records(MIRLRecord, RecordKind):
    out = []
    for i in range(RECORDS):
        if i % 4 == 0:
            out.append(MIRLRecord(id=f"ent:{i}", kind=RecordKind.ENT, created_at=TIME, updated_at=TIME,
                                  attrs={"label": f"Person {i}", "entity_type": "person"}, prov=[f"prov:{i % 7}"]))
        else:
            out.append(MIRLRecord(id=f"clm:{i}", kind=RecordKind.CLM, created_at=TIME, updated_at=TIME, conf=0.9,
                                  prov=[f"prov:{i % 7}"], evidence=[f"span:{i}"],
                                  attrs={"subject": f"ent:{i - i % 4}", "predicate": "likes",
                                         "object": f"green tea {i}", "weight": i * 0.5, "tags": ["a", "b"]}))
    return out


def run(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    try:
        from vesk_runtime import MIRLRecord, RecordKind, Status
        from vesk_runtime.mirl import _convert_records
    except ImportError:
        return [("record conversion (extension)", None, "skipped: extension not importable")]
    finally:
        sys.path.pop(0)
    records = _records(MIRLRecord, RecordKind)
    dicts = [r.to_dict() for r in records]
    ours = median_seconds(lambda: _convert_records(records), REPEATS)
    peer = median_seconds(lambda: [_python_from_dict(MIRLRecord, RecordKind, Status, d) for d in dicts], REPEATS)
    rows = [("record to core and back, per record", peer / ours,
             f"target >= 3; Python from_dict {peer / RECORDS * 1e6:.2f} us, vesk {ours / RECORDS * 1e6:.2f} us")]
    wide = {f"key{i:06d}": i for i in range(WIDE_KEYS)}
    record = MIRLRecord(id="clm:wide", kind=RecordKind.CLM, created_at=TIME, updated_at=TIME, attrs=wide)
    ours = median_seconds(record.to_text_line, REPEATS)
    peer = median_seconds(lambda: json.dumps(wide, sort_keys=True, separators=(",", ":")), REPEATS)
    rows.append((f"to_text_line, {WIDE_KEYS // 1000}k attribute keys", peer / ours,
                 f"target >= 0.5 (within 2x); json.dumps {peer * 1e3:.1f} ms, vesk {ours * 1e3:.1f} ms"))
    return rows


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    for label, ratio, note in run(build):
        print(f"{label:<46} = {'skipped' if ratio is None else f'{ratio:.2f}x'}  ({note})")
