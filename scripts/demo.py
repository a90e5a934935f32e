"""A short tour of the record store.

A short note is compiled into records by the natural-language compiler (or,
in a build without it, the same facts written in the record DSL, or built
directly), verified, persisted into ./vesk.db, then loaded back, traced and
printed together with the store's statistics. Running it again rewrites the
same records.
"""
import json
import os
import sys

from vesk_runtime import IRBatch, MIRLRecord, RecordKind
from vesk_runtime.storage import SQLiteStore

SAMPLE = """\
entity person "Ada Lovelace" as ent:ada
entity machine "Analytical Engine" as ent:engine

raw raw:notes:
  source notes.txt
  text "Ada Lovelace wrote the first program for the Analytical Engine."

span span:notes:1:
  raw raw:notes
  start 0
  end 63
  evidence [raw:notes]

claim clm:ada:program:
  subject ent:ada
  predicate wrote_program_for
  object ent:engine
  confidence 0.95
  evidence [span:notes:1]

rel rel:ada:engine:
  src ent:ada
  predicate designed_for
  dst ent:engine
  evidence [span:notes:1]
"""


NOTE = ("Ada Lovelace wrote the first program for the Analytical Engine. "
        "Charles Babbage designed the engine in London.")


def compiled_sample():
    """The sample as a batch, and how it was made."""
    try:
        from vesk_runtime.nl import compile_nl
    except ImportError:
        compile_nl = None
    if compile_nl is not None:
        return compile_nl(NOTE, source_ref="notes.txt"), "compiled from a natural-language note"
    try:
        from vesk_runtime.dsl import compile_dsl
    except ImportError:
        compile_dsl = None
    if compile_dsl is not None:
        return compile_dsl(SAMPLE), "compiled from the record DSL"
    text = "Ada Lovelace wrote the first program for the Analytical Engine."
    records = [
        MIRLRecord(id="ent:ada", kind=RecordKind.ENT, attrs={"entity_type": "person", "label": "Ada Lovelace"}),
        MIRLRecord(id="ent:engine", kind=RecordKind.ENT,
                   attrs={"entity_type": "machine", "label": "Analytical Engine"}),
        MIRLRecord(id="raw:notes", kind=RecordKind.RAW, attrs={"source_ref": "notes.txt", "content": text}),
        MIRLRecord(id="span:notes:1", kind=RecordKind.SPAN, evidence=["raw:notes"],
                   attrs={"raw_id": "raw:notes", "start": 0, "end": len(text)}),
        MIRLRecord(id="clm:ada:program", kind=RecordKind.CLM, conf=0.95, evidence=["span:notes:1"],
                   attrs={"subject": "ent:ada", "predicate": "wrote_program_for", "object": "ent:engine"}),
        MIRLRecord(id="rel:ada:engine", kind=RecordKind.REL, evidence=["span:notes:1"],
                   attrs={"src": "ent:ada", "predicate": "designed_for", "dst": "ent:engine"}),
    ]
    return IRBatch(records), "built directly (no record DSL compiler in this build)"


def verified(batch):
    try:
        from vesk_runtime.verify import verify_ir
    except ImportError:
        return "not verified (no verifier in this build)"
    report = verify_ir(batch)
    if not report.valid:
        for issue in report.issues:
            print(f"  {issue.level} {issue.code}: {issue.message}", file=sys.stderr)
        raise SystemExit("the sample batch does not verify")
    return "verified"


def main():
    batch, origin = compiled_sample()
    print(f"{len(batch.records)} records {origin}, {verified(batch)}")
    with SQLiteStore(os.path.join(os.getcwd(), "vesk.db")) as store:
        report = store.persist_ir(batch)
        print(f"stored {len(report.stored_ids)} records in {report.store_path}")
        print()
        print("records as stored:")
        for record in store.load_ir(ids=report.stored_ids).records:
            print("  " + record.to_text_line())
        print()
        claim_ids = [r.id for r in batch.records if r.kind == RecordKind.CLM]
        graph = store.trace(claim_ids[0] if claim_ids else batch.records[0].id)
        print(f"trace of {graph.root_id}: {len(graph.nodes)} records")
        for edge in graph.edges:
            print(f"  {edge['src']} -{edge['type']}-> {edge['dst']}")
        print()
        print("store statistics:")
        print(json.dumps(store.get_stats(), indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
