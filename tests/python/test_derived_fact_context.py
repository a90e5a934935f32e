"""The Python surface of the derived-facts configuration: policy names and
groups, the embedding contract, the configuration record, extractor
metadata and the store manifest."""

import hashlib
import os
import tempfile
import unittest
from pathlib import Path

from vesk_runtime import derived_fact_context as d


class Meta:
    def __init__(self, value):
        self.value = value

    def config_metadata(self):
        return self.value


class PolicyNamesTest(unittest.TestCase):
    def test_names_groups_and_versions(self):
        self.assertEqual(d.DERIVED_FACTS_POLICIES, frozenset(
            {"off", "grounded-clm/1", "grounded-clm/2", "sentence-grounded-clm/1", "multi-speaker-grounded/1"}))
        self.assertEqual(d.GROUNDED_CLM_POLICIES, frozenset({d.GROUNDED_CLM_V1, d.GROUNDED_CLM_V2}))
        self.assertEqual(d.SENTENCE_GROUNDED_CLM_POLICIES, frozenset({"sentence-grounded-clm/1"}))
        self.assertEqual(d.MULTI_SPEAKER_GROUNDED_POLICIES, frozenset({"multi-speaker-grounded/1"}))
        self.assertEqual((d._CONFIG_SCHEMA, d._CACHE_SCHEMA, d._FACT_RENDER_VERSION),
                         ("vesk-derived-facts-config/1", "vesk-derived-facts-cache/3", "VESK-FACT/1"))
        self.assertEqual(list(d.DERIVED_FACTS_EMBEDDING_CONFIG), [
            "provider", "model", "revision", "name", "dimension", "normalization", "local_files_only"])
        self.assertIs(d.DERIVED_FACTS_EMBEDDING_CONFIG["local_files_only"], True)

    def test_resolve_reads_the_environment_only_without_a_value(self):
        old = os.environ.pop("VESK_DERIVED_FACTS_POLICY", None)
        try:
            self.assertEqual(d.resolve_derived_facts_policy(), "off")
            os.environ["VESK_DERIVED_FACTS_POLICY"] = " Sentence-Grounded-CLM/1 "
            self.assertEqual(d.resolve_derived_facts_policy(None), "sentence-grounded-clm/1")
            self.assertEqual(d.resolve_derived_facts_policy(value=""), "off")
            with self.assertRaisesRegex(ValueError, r"^unsupported derived-facts policy 'grounded-clm/3'$"):
                d.resolve_derived_facts_policy("GROUNDED-CLM/3")
        finally:
            os.environ.pop("VESK_DERIVED_FACTS_POLICY", None)
            if old is not None:
                os.environ["VESK_DERIVED_FACTS_POLICY"] = old


class ConfigRecordTest(unittest.TestCase):
    def test_fields_enabled_and_manifest(self):
        payload = {"schema": d._CONFIG_SCHEMA, "policy": "off"}
        fp = d._fingerprint(payload)
        self.assertEqual(fp, hashlib.sha256(b'{"policy":"off","schema":"vesk-derived-facts-config/1"}').hexdigest())
        self.assertEqual(d._fingerprint({"policy": "off", "schema": d._CONFIG_SCHEMA}), fp)
        off = d.DerivedFactsConfig("off", fp, payload)
        self.assertIsNone(off.cache_path)
        self.assertFalse(off.enabled)
        self.assertTrue(d.DerivedFactsConfig("grounded-clm/2", fp, payload, "c.sqlite3").enabled)
        self.assertFalse(d.DerivedFactsConfig("grounded-clm/9", fp, payload).enabled)
        self.assertEqual(list(off.manifest().items()),
                         [("schema", d._CONFIG_SCHEMA), ("fingerprint", fp), ("config", payload)])


class ExtractorMetadataTest(unittest.TestCase):
    def test_metadata_is_a_sorted_json_copy(self):
        got = d._extractor_metadata(Meta({"z": (1, 2), "a": {"y": 1, "x": None}, "n": {3: "k", 1: "j"}}))
        self.assertEqual(got, {"a": {"x": None, "y": 1}, "n": {"1": "j", "3": "k"}, "z": [1, 2]})
        self.assertEqual(list(got), ["a", "n", "z"])
        self.assertEqual(list(got["n"]), ["1", "3"])

    def test_refusals(self):
        for extractor in (Meta({}), Meta([("a", 1)]), Meta(None), object(), type("X", (), {"config_metadata": 1})()):
            with self.assertRaisesRegex(ValueError, r"^grounded-clm/1 requires nonempty extractor config_metadata\(\)$"):
                d._extractor_metadata(extractor)
        for bad in ({"a": {1, 2}}, {"a": object()}, {1: "x", "b": "y"}):
            with self.assertRaisesRegex(ValueError, "^derived-facts extractor metadata must be JSON-serializable$") as ctx:
                d._extractor_metadata(Meta(bad))
            self.assertIsInstance(ctx.exception.__cause__, TypeError)

        class Boom:
            def config_metadata(self):
                raise KeyError("boom")
        with self.assertRaises(KeyError):
            d._extractor_metadata(Boom())


class ManifestTest(unittest.TestCase):
    def test_write_resume_and_off_refusal(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp) / "store"
            payload = {"schema": d._CONFIG_SCHEMA, "policy": "grounded-clm/1", "extractor": {"model": "\u00e9"},
                       "embedding": dict(d.DERIVED_FACTS_EMBEDDING_CONFIG), "t": 0.25, "u": 1e-05}
            fp = d._fingerprint(payload)
            self.assertIs(d._write_or_validate_manifest(root, payload, fp), False)
            text = (root / ".vesk-derived-facts.json").read_text("utf-8")
            self.assertIn('"model": "\\u00e9"', text)
            self.assertIn('"u": 1e-05', text)
            self.assertTrue(text.endswith("}\n"))
            self.assertIs(d._write_or_validate_manifest(str(root), payload, fp), True)
            with self.assertRaisesRegex(RuntimeError, "^the derived-facts off baseline cannot reuse an enriched"):
                d._refuse_enriched_store_on_off_path(root)


if __name__ == "__main__":
    unittest.main()
