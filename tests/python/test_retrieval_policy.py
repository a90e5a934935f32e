"""The Python surface of the pinned fusion policy and the fingerprints."""

import hashlib
import json
import math
import unittest

from vesk_runtime import retrieval_policy as rp
from vesk_runtime.mirl import MIRLRecord, RecordKind


class ConstantsTest(unittest.TestCase):
    def test_contract_and_digest(self):
        self.assertEqual(len(rp.FUSION_POLICY_CONTRACT), 168)
        self.assertTrue(rp.FUSION_POLICY_CONTRACT.isascii())
        self.assertEqual(rp.FUSION_POLICY_FINGERPRINT,
                         "170cefefc688ad42c4f9d7a623874c0b3ba8d809399af76ba81cc839810042e0")
        self.assertEqual(rp.FUSION_POLICY, "reciprocal-rank-fusion/2")
        self.assertEqual(rp.RETRIEVAL_PLANNER, "retrieval-planner/1")
        self.assertEqual(rp.FUSION_RANK_CONSTANT, 60)
        self.assertEqual(rp.FUSION_MAX_LEG_RANK, 1000000)
        self.assertIsInstance(rp.RETRIEVAL_REASON_CODES, frozenset)
        self.assertEqual(len(rp.RETRIEVAL_REASON_CODES), 15)
        self.assertIn("semantic_seed", rp.RETRIEVAL_REASON_CODES)


class ContributionTest(unittest.TestCase):
    def test_contributions(self):
        self.assertEqual(rp.rank_normalized_contribution(1), 1 / 61)
        self.assertEqual(repr(rp.rank_normalized_contribution(1)), "0.01639344262295082")
        self.assertEqual(rp.rank_normalized_contribution(1000000), 1 / 1000060)
        for bad in (0, 1000001, -5, 10**30):
            with self.assertRaisesRegex(ValueError, "^retrieval leg rank must be between 1 and 1000000$"):
                rp.rank_normalized_contribution(bad)
        for bad in (True, 1.0, "1", None):
            with self.assertRaisesRegex(TypeError, "^retrieval leg rank must be an integer$"):
                rp.rank_normalized_contribution(bad)

    def test_contribution_rank(self):
        for r in (1, 2, 7, 999, 1000000):
            self.assertEqual(rp.contribution_rank(rp.rank_normalized_contribution(r)), r)
        self.assertEqual(rp.contribution_rank(math.nextafter(1 / 62, 1)), 2)
        for bad in (0.0, 0, -1 / 61, 0.02, (1 / 61 + 1 / 62) / 2, 5e-324, math.nan, math.inf,
                    math.nextafter(1 / 61, 1)):
            with self.assertRaisesRegex(ValueError, "^retrieval source contribution is outside the pinned policy$"):
                rp.contribution_rank(bad)
        for bad in (True, "0.01", None):
            with self.assertRaisesRegex(TypeError, "^retrieval source contribution must be numeric$"):
                rp.contribution_rank(bad)

    def test_close(self):
        self.assertFalse(rp._close(1 / 61, 1 / 61 + 2e-14))
        self.assertTrue(rp._close(1 / 61, 1 / 61 + 1e-14))
        self.assertTrue(rp._close(0.0, 1e-15))
        self.assertFalse(rp._close(0.0, 2e-15))

    def test_fusion_score(self):
        self.assertEqual(rp.fusion_score({}), 0)
        self.assertEqual(rp.fusion_score({"sql": 1 / 61}), 1 / 61)
        fused = rp.fusion_score({"graph": 1 / 61, "sql": 1 / 62, "vector": 1 / 67})
        self.assertEqual(repr(fused), "0.04744784801534369")
        self.assertEqual(repr(1 / 61 + 1 / 62 + 1 / 67), "0.0474478480153437")


class FingerprintTest(unittest.TestCase):
    def test_candidate_set(self):
        self.assertEqual(rp.candidate_set_fingerprint([]), hashlib.sha256(b"").hexdigest())
        s1 = rp.fusion_score({"sql": 1 / 61, "vector": 1 / 62})
        candidates = [("clm:a1", s1, {"vector": 1 / 62, "sql": 1 / 61}), ("rel:b2", 1 / 61, {"graph": 1 / 61})]
        text = ("1\tclm:a1\t0.03252247488101534\tsql=0.016393442622950821,vector=0.016129032258064516\n"
                "2\trel:b2\t0.016393442622950821\tgraph=0.016393442622950821")
        digest = rp.candidate_set_fingerprint(candidates)
        self.assertEqual(digest, hashlib.sha256(text.encode()).hexdigest())
        self.assertEqual(rp.candidate_set_fingerprint(iter(candidates)), digest)
        self.assertNotEqual(rp.candidate_set_fingerprint(candidates[::-1]), digest)

    def test_record_fingerprint_matches_the_stored_payload_text(self):
        record = MIRLRecord("clm:1", RecordKind.CLM, attrs={"text": "caf\u00e9", "n": 1.0, "z": [1, None]},
                            created_at="2025-01-01T00:00:00+00:00", updated_at="2025-01-01T00:00:00+00:00")
        d = record.to_dict()
        digest = rp.mirl_record_fingerprint(d)
        self.assertEqual(digest, hashlib.sha256(
            json.dumps(d, sort_keys=True, separators=(",", ":")).encode()).hexdigest())
        self.assertEqual(rp.mirl_record_fingerprint(dict(reversed(list(d.items())))), digest)
        self.assertIn('"text":"caf\\u00e9"', record.to_text_line())
        self.assertNotEqual(digest, hashlib.sha256(
            json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()).hexdigest())


if __name__ == "__main__":
    unittest.main()
