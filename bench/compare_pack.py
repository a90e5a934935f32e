"""Context packing against the same packing written in CPython 3.12.

run(build_dir) builds the seeded 10,000-record corpus of bench_pack.cpp as
host records and times, at the budgets 512, 8,000 and 60,000,
vesk_runtime.pack.pack_records (context mode, conversion of the host records
included) against a plain-Python context packer of the same rules (symbol
table, dense signals with entity labels, identifier aliases, the budget loop),
both counting tokens with vesk_runtime.tokenization.count_tokens, the one
exact counter. Rows: Python's time over ours; the notes give records per
second and check that both packers built the same pack. The token savings
are printed by bench_pack.
"""

import json
import os
import sys

from _timing import median_seconds

REPEATS = 3
RECORDS = 10_000
BUDGETS = (512, 8000, 60000)
TIME = "2025-01-01T00:00:00+00:00"
PREDICATES = ("uses", "maintains", "depends_on", "owns", "prefers", "reviewed")
WORDS = ("knowledge graph", "sqlite", "the parser", "retrieval policy", "memory", "context window", "tea",
         "release notes", "vector index", "budget")
MASK = (1 << 64) - 1


class Rng:
    """splitmix64, as bench/bench_ratio.hpp."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n


def recipe(i, rng):
    """(id, kind, attrs, prov, evidence) of record i, as bench_pack.cpp makes it."""
    doc = f"doc-{i // 50}-quarterly-notes"
    entity = f"ent:{rng.below(200)}"
    prov, evidence = [f"prov:compile:{doc}"], [f"span:{doc}:{i % 50}"]
    word = WORDS[rng.below(10)]
    predicate = PREDICATES[rng.below(6)]
    k = i % 10
    if k == 4:
        return f"sta:{i}", "STA", {"target": entity, "fields": {"status": word, "version": rng.below(9)}}, prov, evidence
    if k == 5:
        return f"evt:{i}", "EVT", {"actor": entity, "action": predicate, "object": word}, prov, evidence
    if k == 6:
        return f"rel:{i}", "REL", {"src": entity, "predicate": predicate, "dst": f"ent:{rng.below(200)}"}, prov, evidence
    if k == 7:
        n = i // 10 % 200
        return f"ent:{n}", "ENT", {"entity_type": "service", "label": f"Service {n}"}, [], []
    if k == 8:
        n = i // 10 % 10
        return f"sym:{i}", "SYM", {"symbol": f"w{n}", "expansion": WORDS[n], "ambiguity": 0.0}, [], []
    return f"clm:{i}", "CLM", {"subject": entity, "predicate": predicate, "object": word}, prov, evidence


class Record:
    __slots__ = ("id", "kind", "ns", "attrs", "prov", "evidence")

    def __init__(self, rid, kind, attrs, prov, evidence):
        self.id, self.kind, self.ns, self.attrs, self.prov, self.evidence = rid, kind, "local.default", attrs, prov, evidence


SIGNAL_KEYS = {"CLM": ("subject", "predicate", "object"), "STA": ("target", "fields"),
               "EVT": ("actor", "action", "object"), "REL": ("src", "predicate", "dst")}


def cost_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


def compact(value, e2s):
    if isinstance(value, str):
        return e2s.get(value, value)
    if isinstance(value, list):
        return [compact(v, e2s) for v in value]
    if isinstance(value, dict):
        return {e2s.get(k, k): compact(v, e2s) for k, v in value.items()}
    return value


def mine_aliases(records, count):
    ids = [i for r in records for i in (*r.prov, *r.evidence)]
    if not ids:
        return {}, {}
    counts = {}
    for i in ids:
        for seg in i.split(":"):
            counts[seg] = counts.get(seg, 0) + 1
    alias, unalias, index = {}, {}, 0
    for seg, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
        if n >= 2 and not seg.startswith("$") and count(seg) >= 3:
            sym = f"${index}"
            while sym in counts:
                index += 1
                sym = f"${index}"
            alias[seg], unalias[sym] = sym, seg
            index += 1
    if not alias:
        return {}, {}
    encode = lambda i: ":".join(alias.get(s, s) for s in i.split(":"))
    raw = sum(count(i) for i in ids)
    encoded = sum(count(encode(i)) for i in ids)
    if encoded + count(cost_json(unalias)) >= raw:
        return {}, {}
    return alias, unalias


def python_pack(records, budget, count):
    ordered = sorted(records, key=lambda r: r.id)
    e2s = {}
    for r in ordered:
        if r.kind == "SYM":
            a = r.attrs
            if isinstance(a.get("symbol"), str) and isinstance(a.get("expansion"), str) and a["symbol"] and a["expansion"]:
                if float(a.get("ambiguity", 1.0)) <= 0.34:
                    e2s[a["expansion"]] = a["symbol"]
    table = {s: e for e, s in e2s.items()}
    labels = {r.id: str(r.attrs["label"]) for r in ordered if r.kind == "ENT" and r.attrs.get("label")}
    content = [r for r in ordered if r.kind in SIGNAL_KEYS]
    alias, unalias = mine_aliases(content, count)
    encode = (lambda i: ":".join(alias.get(s, s) for s in i.split(":"))) if alias else (lambda i: i)
    entries = []
    for r in content:
        signal = compact({k: r.attrs.get(k) for k in SIGNAL_KEYS[r.kind]}, e2s)
        if r.kind == "CLM" and signal.get("subject") in labels:
            signal = {**signal, "subject": labels[signal["subject"]]}
        entries.append({"kind": r.kind, "signal": signal, "prov": [encode(i) for i in r.prov],
                        "evidence": [encode(i) for i in r.evidence]})
    current = count(cost_json({"lens": "general", "entries": [], "refs": [], "symbols": table}))
    included, refs, overflow = [], [], []
    for r, entry in zip(content, entries):
        tokens = count(cost_json(entry))
        if current + tokens <= budget:
            included.append(entry)
            refs.append(r.id)
            current += tokens
        else:
            overflow.append(r.id)
    body = {"lens": "general", "entries": included, "refs": refs, "symbols": table}
    if unalias:
        body["idsym"] = unalias
    if overflow:
        body["overflow"] = {"count": len(overflow), "omitted_ids": overflow}
    return body, count(cost_json(body))


def run(build_dir):
    if sys.version_info[:2] != (3, 12):
        return [("pack_records context", None, f"skipped: the peer is CPython 3.12, this is {sys.version.split()[0]}")]
    sys.path.insert(0, os.path.join(build_dir, "python"))
    try:
        from vesk_runtime.mirl import MIRLRecord, RecordKind
        from vesk_runtime.pack import pack_records
        from vesk_runtime.tokenization import count_tokens, count_tokens_with_label
    except ImportError:
        return [("pack_records context", None, "skipped: extension not importable")]
    finally:
        sys.path.pop(0)
    if count_tokens_with_label("x")[1] != "cl100k_base":
        return [("pack_records context", None, "skipped: the exact token counter is not available")]

    rng = Rng(11)
    plain, host = [], []
    for i in range(RECORDS):
        rid, kind, attrs, prov, evidence = recipe(i, rng)
        plain.append(Record(rid, kind, attrs, prov, evidence))
        host.append(MIRLRecord(rid, RecordKind(kind), created_at=TIME, updated_at=TIME, conf=0.9, attrs=attrs,
                               prov=list(prov), evidence=list(evidence)))
    rows = []
    for budget in BUDGETS:
        ours_pack = pack_records(host, budget=budget)
        body, cost = python_pack(plain, budget, count_tokens)
        same = body == ours_pack.payload and cost == ours_pack.token_cost
        python = median_seconds(lambda: python_pack(plain, budget, count_tokens), REPEATS)
        ours = median_seconds(lambda: pack_records(host, budget=budget), REPEATS)
        rows.append((f"pack_records context, 10k records, budget {budget}", python / ours,
                     f"vesk {RECORDS / ours:,.0f} records/s, Python {RECORDS / python:,.0f} records/s"
                     f"{'' if same else '; PACKS DIFFER'}"))
    return rows
