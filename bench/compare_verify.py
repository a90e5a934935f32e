"""Batch verification against the same checks written in CPython 3.12.

run(build_dir) runs bench_verify (verify_ir over a 100,000-record batch) and
times, in this interpreter, a plain-Python verifier of the same checks over
the same batch (the recipe of bench_verify.cpp, built here from plain
objects). When the extension in <build_dir>/python imports, it also times
vesk_runtime.verify.verify_ir on host records of that batch, conversion
included. Rows: Python's time over ours.
"""

import gc
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from _timing import median_seconds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECORDS = 100_000
REPEATS = 5
TIME = "2025-01-01T00:00:00+00:00"
_UNIT = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}

VALID_SCOPES = {"ephemeral", "global", "org", "project", "thread", "user"}
PACK_MODES = {"context", "exact", "narrative"}
STATUSES = {"asserted", "observed", "inferred", "hypothetical", "contradicted", "superseded", "deprecated",
            "deleted_soft"}
NS_PATTERN = re.compile(r"^[A-Za-z0-9_.:-]+$")
FIELDS = ("id", "kind", "ns", "scope", "ver", "created_at", "updated_at", "conf", "status", "t0", "t1", "prov",
          "evidence", "ext", "attrs")


class Record:
    __slots__ = FIELDS

    def __init__(self, id, kind, attrs, status="asserted", prov=(), evidence=()):
        self.id, self.kind, self.attrs, self.status = id, kind, attrs, status
        self.ns, self.scope, self.ver = "local.default", "project", "mirl/0.1"
        self.created_at = self.updated_at = TIME
        self.conf, self.t0, self.t1 = 0.9, None, None
        self.prov, self.evidence, self.ext = list(prov), list(evidence), {}

    def to_dict(self):
        d = {name: getattr(self, name) for name in FIELDS}
        d["conf"] = round(float(self.conf), 6)
        d["prov"], d["evidence"] = list(self.prov), list(self.evidence)
        return d


def recipe(i, earlier):
    """(id, kind, attrs, keyword fields) of record i, as bench_verify.cpp makes it."""
    k = i % 10
    if k == 0:
        return f"raw:{i}", "RAW", {"content": f"text {i}"}, {}
    if k == 1:
        return f"span:{i}", "SPAN", {"raw_id": f"raw:{i - 1}", "start": 0, "end": 4}, {"evidence": [f"raw:{i - 1}"]}
    if k == 2:
        return f"prov:{i}", "PROV", {"activity": "compile"}, {}
    if k == 3:
        return f"ent:{i}", "ENT", {"entity_type": "person", "label": f"name {i}"}, {"prov": [f"prov:{i - 1}"]}
    if k == 4:
        return (f"clm:{i}", "CLM", {"subject": f"ent:{i - 1}", "predicate": "likes", "object": "tea"},
                {"prov": [f"prov:{i - 2}"], "evidence": [f"span:{i - 3}"]})
    if k == 5:
        return f"rel:{i}", "REL", {"src": f"ent:{i - 2}", "predicate": "knows", "dst": f"ent:{i - 2}"}, {}
    if k == 6:
        return f"evt:{i}", "EVT", {"actor": f"ent:{i - 3}", "action": "wrote"}, {}
    if k == 7:
        return f"sym:{i}", "SYM", {"symbol": f"$s{i % 100}", "expansion": f"expansion {i % 100}"}, {}
    if k == 8:
        return f"sta:{i}", "STA", {"target": f"ent:{i - 5}", "fields": {"k": i}}, {}
    if i % 1000 == 999:
        packed = earlier[i - 3:i]
        attrs = {"mode": "exact", "refs": [r.id for r in packed], "payload": {"records": [r.to_dict() for r in packed]}}
        return f"pack:{i}", "PACK", attrs, {"status": "observed"}
    return f"meta:{i}", "META", {"schema": "s/1"}, {}


def build(make):
    records = []
    for i in range(RECORDS):
        rid, kind, attrs, extra = recipe(i, records)
        records.append(make(rid, kind, attrs, extra))
    return records


def _missing(attrs, key):
    value = attrs.get(key)
    return value is None or value == ""


REQUIRED = {"SPAN": ("raw_id", "start", "end"), "ENT": ("entity_type", "label"), "CLM": ("subject", "predicate", "object"),
            "EVT": ("actor", "action"), "REL": ("src", "predicate", "dst"), "SYM": ("symbol", "expansion")}
CODES = {"SPAN": "missing_span_field", "ENT": "missing_entity_field", "CLM": "missing_claim_field",
         "EVT": "missing_event_field", "REL": "missing_relation_field", "SYM": "missing_symbol_field"}


def _kind_specific(r, issues):
    a = r.attrs
    if r.kind == "RAW":
        if _missing(a, "content"):
            issues.append(("error", "missing_content", "RAW record requires content", r.id))
        return
    if r.kind in REQUIRED:
        for key in REQUIRED[r.kind]:
            if _missing(a, key):
                issues.append(("error", CODES[r.kind], f"{r.kind} record requires {key}", r.id))
    elif r.kind == "STA":
        if _missing(a, "target") or _missing(a, "fields"):
            issues.append(("error", "missing_state_field", "STA record requires target and fields", r.id))
    elif r.kind == "PACK":
        mode = a.get("mode")
        if not (isinstance(mode, str) and mode in PACK_MODES):
            issues.append(("error", "invalid_pack_mode", f"Invalid PACK mode {mode}", r.id))
        if not isinstance(a.get("refs"), list):
            issues.append(("error", "missing_pack_refs", "PACK record requires refs list", r.id))
        if not isinstance(a.get("payload"), dict):
            issues.append(("error", "missing_pack_payload", "PACK record requires payload dict", r.id))
    elif r.kind == "FLOW":
        if _missing(a, "op"):
            issues.append(("error", "missing_flow_op", "FLOW record requires op", r.id))
    elif r.kind == "PROV":
        if not ("entity" in a or "activity" in a or "agent" in a):
            issues.append(("error", "missing_prov_role", "PROV record requires entity, activity, or agent", r.id))
    elif r.kind == "META":
        if _missing(a, "schema"):
            issues.append(("error", "missing_meta_schema", "META record requires schema", r.id))
    if r.status not in STATUSES:
        issues.append(("error", "invalid_status", f"Invalid status {r.status}", r.id))


def python_verify(records):
    issues = []
    by_id = {r.id: r for r in records}
    seen, symbols = set(), {}
    for r in records:
        if r.id in seen:
            issues.append(("error", "duplicate_id", "Record id must be unique", r.id))
        seen.add(r.id)
        if not isinstance(r.ns, str) or not NS_PATTERN.fullmatch(r.ns):
            issues.append(("error", "invalid_namespace", f"Invalid namespace: {r.ns}", r.id))
        if r.scope not in VALID_SCOPES:
            issues.append(("error", "invalid_scope", f"Invalid scope: {r.scope}", r.id))
        if not 0.0 <= r.conf <= 1.0:
            issues.append(("error", "invalid_confidence", "Confidence must be between 0 and 1", r.id))
        if r.kind != "RAW" and not isinstance(r.ext, dict):
            issues.append(("error", "invalid_extension", "ext must be a dictionary", r.id))
        _kind_specific(r, issues)
        for pid in r.prov:
            target = by_id.get(pid)
            if target is None:
                issues.append(("error", "missing_provenance", f"Missing provenance record {pid}", r.id))
            elif target.kind != "PROV":
                issues.append(("error", "invalid_provenance", f"{pid} is not a PROV record", r.id))
        for eid in r.evidence:
            target = by_id.get(eid)
            if target is None:
                issues.append(("error", "missing_evidence", f"Missing evidence record {eid}", r.id))
            elif target.kind not in ("SPAN", "RAW"):
                issues.append(("error", "invalid_evidence", f"{eid} must be SPAN or RAW", r.id))
        if r.kind == "SYM":
            symbol, expansion = str(r.attrs.get("symbol", "")), str(r.attrs.get("expansion", ""))
            key = (r.ns, symbol)
            if symbols.get(key) and symbols[key] != expansion:
                issues.append(("error", "symbol_collision", f"Symbol {symbol} collides", r.id))
            symbols[key] = expansion
    for r in records:
        if r.kind == "PACK" and r.attrs.get("mode") == "exact":
            refs, encoded = r.attrs.get("refs", []), r.attrs.get("payload", {}).get("records", [])
            if len(refs) != len(encoded):
                issues.append(("error", "exact_pack_mismatch", "counts differ", r.id))
                continue
            for ref, entry in zip(refs, encoded):
                target = by_id.get(ref)
                if target is None:
                    issues.append(("error", "exact_pack_missing_ref", f"missing {ref}", r.id))
                elif target.to_dict() != entry:
                    issues.append(("error", "exact_pack_not_reversible", f"payload for {ref}", r.id))
    return issues


def _median_seconds(fn):
    return median_seconds(fn, REPEATS)


def _ours(bench):
    with tempfile.TemporaryDirectory(prefix="vesk-bench-verify-") as tmp:
        out = os.path.join(tmp, "report.json")
        subprocess.run(
            [bench, f"--benchmark_out={out}", "--benchmark_out_format=json", f"--benchmark_repetitions={REPEATS}",
             "--benchmark_report_aggregates_only=true", "--benchmark_filter=BM_verify_ir"],
            check=True, capture_output=True, text=True, cwd=ROOT)
        with open(out, encoding="utf-8") as f:
            report = json.load(f)
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{b['name']}: {b.get('error_message', 'benchmark failed')}")
        if b.get("aggregate_name") == "median":
            return b["real_time"] * _UNIT[b["time_unit"]]
    raise RuntimeError("bench_verify reported no median for BM_verify_ir")


def _extension(build_dir):
    """Seconds of vesk_runtime.verify.verify_ir on host records, or None when the extension does not import."""
    sys.path.insert(0, os.path.join(build_dir, "python"))
    try:
        from vesk_runtime.mirl import IRBatch, MIRLRecord, RecordKind, Status
        from vesk_runtime.verify import verify_ir
    except ImportError:
        return None
    finally:
        sys.path.pop(0)

    def make(rid, kind, attrs, extra):
        status = Status(extra.pop("status", "asserted"))
        return MIRLRecord(rid, RecordKind(kind), created_at=TIME, updated_at=TIME, conf=0.9, status=status,
                          attrs=attrs, **extra)

    batch = IRBatch(build(make))
    if verify_ir(batch).issues:
        raise RuntimeError("the host batch must verify clean")
    return _median_seconds(lambda: verify_ir(batch))


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_verify")
    if not os.path.exists(bench):
        return [("verify_ir", None, "skipped: bench_verify not built")]
    if sys.version_info[:2] != (3, 12):
        return [("verify_ir", None, f"skipped: the peer is CPython 3.12, this is {sys.version.split()[0]}")]
    records = build(lambda rid, kind, attrs, extra: Record(rid, kind, attrs, **extra))
    if python_verify(records):
        raise RuntimeError("the Python batch must verify clean")
    python = _median_seconds(lambda: python_verify(records))
    ours = _ours(bench)
    rows = [("verify_ir, 100k records (core)", python / ours,
             f"Python {python * 1e3:.1f} ms, vesk {ours * 1e3:.1f} ms")]
    host = _extension(build_dir)
    if host is None:
        rows.append(("verify_ir, 100k records (extension)", None, "skipped: extension not importable"))
    else:
        rows.append(("verify_ir, 100k records (extension)", python / host,
                     f"host records converted on every call; Python {python * 1e3:.1f} ms, vesk {host * 1e3:.1f} ms"))
    return rows
