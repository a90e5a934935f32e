"""The Python surface of the context views: enriched payloads that share the
input's values, the computed views and the pretty rendering."""

import json
import unittest

from vesk_runtime import context_views as cv
from vesk_runtime import pack
from vesk_runtime.mirl import MIRLRecord, RecordKind


def worked_payload():
    return {
        "query": "who maintains the parser",
        "backend": "hybrid:vesk",
        "candidate_ids": ["clm:p1", "sta:p1", "ent:ada"],
        "candidates": [
            {"score": 0.8125, "sources": {"lexical": 0.5, "semantic": 0.3125}, "reasons": ["lexical match", "semantic match"]},
            {"score": 0.4, "sources": {"lexical": 0.4}},
            {"score": 0.25},
        ],
        "records": [
            {"id": "clm:p1", "kind": "CLM", "attrs": {"subject": "ent:ada", "predicate": "maintains", "object": "parser"},
             "prov": ["prov:c1"], "evidence": ["span:s1"]},
            {"id": "sta:p1", "kind": "STA", "attrs": {"target": "parser", "fields": {"version": 2, "status": "stable"}}},
            {"id": "ent:ada", "kind": "ENT", "attrs": {"label": "Ada"}},
        ],
    }


class ContextViewsTest(unittest.TestCase):
    def test_enriched_payload_shares_values(self):
        payload = worked_payload()
        out = cv.build_context_payload(payload, "records")
        self.assertIs(out["output"], payload["records"])
        self.assertIs(out["candidates"], payload["candidates"])
        self.assertNotIn("view", payload)
        self.assertEqual(list(out), ["query", "backend", "candidate_ids", "candidates", "records", "view", "output"])
        self.assertEqual(cv.build_context_payload(payload, "Pack")["output"], {})
        self.assertEqual(cv.CONTEXT_VIEWS, ["pack", "prompt", "evidence", "summary", "records"])

    def test_worked_views_and_rendering(self):
        payload = worked_payload()
        prompt = cv.build_context_payload(payload, "prompt")["output"]
        self.assertEqual(prompt.splitlines()[3:5], ["[1] clm:p1 [CLM] Ada maintains parser",
                                                    "[2] sta:p1 [STA] parser state status=stable, version=2"])
        self.assertEqual(prompt.splitlines()[5], "[3] ent:ada [ENT] " + json.dumps({"label": "Ada"}, sort_keys=True))
        summary = cv.build_context_payload(payload, "summary")["output"]
        self.assertEqual(summary["kind_counts"], {"CLM": 1, "ENT": 1, "STA": 1})
        self.assertIsNone(summary["pack_id"])
        text = cv.render_context_pretty(cv.build_context_payload(payload, "evidence"))
        self.assertIn("1. [1] clm:p1 [CLM] score=0.812 sources=lexical=0.50, semantic=0.31", text.splitlines())
        self.assertEqual(cv._format_sources({"semantic": 0.3, "lexical": 0.5}), "semantic=0.30, lexical=0.50")
        self.assertEqual(cv._format_counter({}), "(none)")
        self.assertEqual(cv._record_signal(payload["records"][0], {"ent:ada": "Ada"}), "Ada maintains parser")
        self.assertEqual(cv._record_signal(payload["records"][0]), "ent:ada maintains parser")

    def test_pack_view_of_a_context_pack(self):
        records = [MIRLRecord("clm:1", RecordKind.CLM, attrs={"subject": "a", "predicate": "b", "object": "c"})]
        packed = pack.pack_records(records)
        payload = {"query": "q", "backend": "b", "candidate_ids": ["clm:1"], "pack": packed.to_dict()}
        lines = cv.render_context_pretty(cv.build_context_payload(payload, "pack")).splitlines()
        self.assertEqual(lines[3], "Pack id: " + packed.pack_id)
        self.assertEqual(lines[5], "1. clm:1 [CLM]")


if __name__ == "__main__":
    unittest.main()
