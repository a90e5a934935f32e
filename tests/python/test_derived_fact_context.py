"""The Python surface of the derived-facts configuration: policy names and
groups, the embedding contract, the configuration record, extractor
metadata and the store manifest."""

import hashlib
import json
import os
import re
import sqlite3
import stat
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from test_ollama_extractor import _ModelServer
from vesk_runtime import VeskRuntime, derived_fact_context as d, mirl, multi_speaker_facts, nl, nl_extract
from vesk_runtime.nl_extract import ExtractedClaim, ExtractedEntity, Extraction, GroundedSpan
from vesk_runtime.sentence_grounded_facts import SentenceGroundedFact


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

    def test_expressions_and_word_sets(self):
        self.assertNotIn("Grounded-CLM/1", d.DERIVED_FACTS_POLICIES)
        self.assertEqual(d._SINGULAR_FIRST_PERSON, frozenset({"i", "me", "my", "mine", "myself"}))
        self.assertEqual(d._SENTENCE_PUNCTUATION, frozenset({".", "!", "?"}))
        for text in ("", "2023-05-08", "2023-05-08T13:56", "2023-05-08 13:56:00.25+02:00", "2023-05-08t13:56:00Z"):
            self.assertTrue(d._ISO_TIMESTAMP.match(text), text)
        for text in ("2023-05-08Z", "2023-05-08T13:56+0200", "13:56"):
            self.assertIsNone(d._ISO_TIMESTAMP.match(text), text)
        for text in ("1:56 pm on 8 May, 2023", "12:05 AM ON 31 december, 2022"):
            self.assertTrue(d._LOCOMO_TIMESTAMP.match(text), text)
        for text in ("01:56 pm on 8 May, 2023", "13:00 pm on 8 May, 2023", "1:56 pm on 08 May, 2023",
                     "1:56 pm on 32 May, 2023", "1:56 pm on 8 May 2023"):
            self.assertIsNone(d._LOCOMO_TIMESTAMP.match(text), text)
        self.assertEqual(d._PROPOSITION_WORD.findall("don't well-known 'tis"), ["don't", "well-known", "tis"])

    def test_resolve_reads_the_environment_only_without_a_value(self):
        old = os.environ.pop("VESK_DERIVED_FACTS_POLICY", None)
        try:
            self.assertEqual(d.resolve_derived_facts_policy(), "off")
            os.environ["VESK_DERIVED_FACTS_POLICY"] = " Sentence-Grounded-CLM/1 "
            self.assertEqual(d.resolve_derived_facts_policy(None), "sentence-grounded-clm/1")
            self.assertEqual(d.resolve_derived_facts_policy(value=""), "off")
            with self.assertRaisesRegex(ValueError, r"^unsupported derived-facts policy 'grounded-clm/3'$"):
                d.resolve_derived_facts_policy("GROUNDED-CLM/3")
            # The value is quoted as the host prints a string.
            for value in ("it's", 'say "x"', "both ' and \"", "back\\slash", "tab\there", "caf\u00e9\x7f"):
                with self.subTest(value=value), self.assertRaises(ValueError) as caught:
                    d.resolve_derived_facts_policy(value)
                self.assertEqual(str(caught.exception), "unsupported derived-facts policy " + repr(value))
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

    def test_unreadable_manifest_is_refused_with_its_cause(self):
        # (manifest bytes, the cause on the off path, the cause when configuring an enriched store)
        cases = [
            ("{not json", ValueError, ValueError),
            ("[]", TypeError, None),
            ("{}", KeyError, None),
            ('{"config": []}', TypeError, None),
            ('{"config": {}}', KeyError, None),
        ]
        for text, off_cause, write_cause in cases:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as tmp:
                manifest = Path(tmp) / ".vesk-derived-facts.json"
                manifest.write_text(text, "utf-8")
                message = "^invalid derived-facts store manifest: " + re.escape(str(manifest)) + "$"
                with self.assertRaisesRegex(RuntimeError, message) as caught:
                    d._refuse_enriched_store_on_off_path(tmp)
                self.assertIsInstance(caught.exception.__cause__, off_cause)
                with self.assertRaisesRegex(RuntimeError, message) as caught:
                    d.configure_derived_facts(tmp, policy="off")
                self.assertIsInstance(caught.exception.__cause__, off_cause)
                if write_cause is not None:
                    with self.assertRaisesRegex(RuntimeError, message) as caught:
                        d._write_or_validate_manifest(tmp, {"schema": d._CONFIG_SCHEMA}, "f" * 64)
                    self.assertIsInstance(caught.exception.__cause__, write_cause)



class FakeExtractor:
    """Counts its calls; its metadata follows its model."""

    def __init__(self, model="m"):
        self.model = model
        self.calls = 0

    def config_metadata(self):
        return {"kind": "fake", "model": self.model}

    def extract(self, text):
        self.calls += 1
        span = GroundedSpan("subject", "I", 0, 1)
        return Extraction(entities=(ExtractedEntity("Ann", "person"),),
                          claims=(ExtractedClaim("I", "like", "tea", when="now", source_spans=(span,)),))

    def extract_sentence_facts(self, text, speaker):
        self.calls += 1
        return (SentenceGroundedFact(f"{speaker} likes tea.", "I like tea.", 0, 11),)


def rows(path, sql):
    with sqlite3.connect(path) as conn:
        return sorted(conn.execute(sql).fetchall())


class ExtractionCacheTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = Path(self.tmp.name) / "new" / "cache.sqlite3"
        self.inner = FakeExtractor()
        self.cache = d.CachedExtractor(self.inner, cache_path=self.path, config_fingerprint="f" * 64,
                                       expected_metadata=self.inner.config_metadata())

    def tearDown(self):
        self.tmp.cleanup()

    def test_new_cache_is_private_and_empty(self):
        self.assertEqual(self.cache.stats(), {"schema": "vesk-derived-facts-cache/3", "hits": 0, "misses": 0})
        self.assertEqual(stat.S_IMODE(self.path.stat().st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(self.path.parent.stat().st_mode), 0o700)
        self.cache.extract("I like tea.")
        for suffix in ("-wal", "-shm"):
            side = Path(str(self.path) + suffix)
            if side.exists():
                self.assertEqual(stat.S_IMODE(side.stat().st_mode), 0o600, suffix)
        names = rows(self.path, "select type, name from sqlite_master where name not like 'sqlite_%'")
        self.assertEqual(names, [("index", "idx_derived_fact_cache_owners_owner"), ("table", "derived_fact_cache"),
                                 ("table", "derived_fact_cache_owners")])

    def test_repeated_text_costs_no_extractor_call(self):
        first = self.cache.extract("I like tea.", owner="a")
        again = self.cache.bind("  a ").extract("I like tea.")
        self.assertEqual(first, again)
        self.assertEqual(self.inner.calls, 1)
        self.assertEqual(self.cache.stats(), {"schema": "vesk-derived-facts-cache/3", "hits": 1, "misses": 1})
        self.assertEqual(rows(self.path, "select owner from derived_fact_cache_owners"), [("a",)])
        source_hash = hashlib.sha256(b"I like tea.").hexdigest()
        key = hashlib.sha256(("f" * 64 + "\0" + source_hash).encode()).hexdigest()
        self.assertEqual(rows(self.path, "select cache_key, source_hash from derived_fact_cache"), [(key, source_hash)])
        facts = self.cache.extract_sentence_facts("I like tea.", speaker=" Ann ")
        self.assertEqual(self.cache.extract_sentence_facts("I like tea.", speaker="Ann"), facts)
        self.assertEqual(facts[0].fact, "Ann likes tea.")
        self.assertEqual(self.inner.calls, 2)
        # Another fingerprint over the same file does not see these entries.
        other = d.CachedExtractor(self.inner, cache_path=self.path, config_fingerprint="e" * 64,
                                  expected_metadata=self.inner.config_metadata())
        other.extract("I like tea.")
        self.assertEqual(self.inner.calls, 3)

    def test_owners_and_purge(self):
        self.cache.extract("one", owner="a")
        self.cache.extract("one", owner="b")
        self.cache.extract("two")
        self.cache.purge_owner("a")
        self.assertEqual(len(rows(self.path, "select cache_key from derived_fact_cache")), 1)  # "two" had no owner
        self.cache.purge_owner(" b ")
        self.assertEqual(rows(self.path, "select cache_key from derived_fact_cache"), [])
        for bad in ("", "   "):
            with self.assertRaisesRegex(ValueError, "^derived-facts cache owner must be nonempty$"):
                self.cache.bind(bad)
            with self.assertRaisesRegex(ValueError, "^derived-facts cache owner must be nonempty$"):
                self.cache.purge_owner(bad)
        self.assertEqual(self.cache.bind(7).owner, "7")

    def test_drift_and_refusals(self):
        self.cache.extract("one")
        meta = self.cache.config_metadata()
        meta["model"] = "changed"
        self.assertEqual(self.cache.config_metadata(), {"kind": "fake", "model": "m"})
        self.inner.model = "other"
        for call in (lambda: self.cache.extract("one"), lambda: self.cache.extract_sentence_facts("x", speaker="A")):
            with self.assertRaisesRegex(RuntimeError, "^derived-facts extractor configuration changed after setup$"):
                call()
        self.assertEqual(self.cache.stats()["hits"], 0)
        self.inner.model = "m"
        with self.assertRaisesRegex(ValueError, "^sentence-grounded extraction requires a speaker$"):
            self.cache.extract_sentence_facts("x", speaker="  ")

        class Bare(FakeExtractor):
            extract_sentence_facts = None

            def extract(self, text):
                return "not an extraction"
        bare = Bare()
        c = d.CachedExtractor(bare, cache_path=self.path, config_fingerprint="f", expected_metadata=bare.config_metadata())
        with self.assertRaisesRegex(TypeError, r"^sentence-grounded policy requires extract_sentence_facts\(\)$"):
            c.bind("o").extract_sentence_facts("x", speaker="A")
        with self.assertRaisesRegex(TypeError, "^derived-facts extractor must return Extraction$"):
            c.extract("x")

    def test_sentence_facts_must_come_as_a_tuple(self):
        fact = SentenceGroundedFact("Ann likes tea.", "I like tea.", 0, 11)
        for result in ([fact], fact, None, (fact, "x")):
            with self.subTest(result=result):
                self.inner.extract_sentence_facts = lambda text, speaker, result=result: result
                before = self.cache.stats()["misses"]
                with self.assertRaisesRegex(TypeError, "^sentence-grounded extractor must return a tuple of facts$"):
                    self.cache.extract_sentence_facts("I like tea.", speaker="Ann")
                self.assertEqual(self.cache.stats()["misses"], before + 1)
                self.assertEqual(rows(self.path, "select cache_key from derived_fact_cache"), [])
        self.inner.extract_sentence_facts = lambda text, speaker: ()
        self.assertEqual(self.cache.extract_sentence_facts("I like tea.", speaker="Ann"), ())


class PayloadTest(unittest.TestCase):
    def test_round_trip_and_defaults(self):
        e = FakeExtractor().extract("x")
        payload = d._extraction_to_dict(e)
        self.assertEqual(payload["claims"][0]["object"], "tea")
        self.assertIsNone(payload["claims"][0]["why"])
        self.assertEqual(d._extraction_from_dict(payload), e)
        got = d._extraction_from_dict({"entities": [{"name": "A", "entity_type": None}],
                                       "claims": [{"subject": "s", "relation": "r", "object": "o", "when": None}]})
        self.assertEqual(got.entities[0].entity_type, "entity")
        self.assertEqual(got.claims[0].epistemic_basis, "unknown")
        self.assertIsNone(got.claims[0].when)
        # A claim stored without "source_spans" reads back with no spans, never None.
        self.assertEqual(tuple(got.claims[0].source_spans), ())
        self.assertEqual(d._extraction_from_dict({}), Extraction())
        with self.assertRaises(KeyError):
            d._extraction_from_dict({"claims": [{"subject": "s", "relation": "r"}]})
        with self.assertRaisesRegex(RuntimeError, "^invalid sentence-grounded cache payload$"):
            d._sentence_facts_from_dict({})
        self.assertEqual(d._sentence_facts_from_dict({"schema": "sentence-grounded-facts/1"}), ())
        self.assertEqual(d._sentence_facts_to_dict(()), {"schema": "sentence-grounded-facts/1", "facts": []})



class ConfigureTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name) / "store"
        self.saved = {k: os.environ.pop(k, None) for k in
                      ("VESK_DERIVED_FACTS_POLICY", "VESK_PGVECTOR_DSN", "VESK_EMBEDDING_PROVIDER")}

    def tearDown(self):
        for k, v in self.saved.items():
            os.environ.pop(k, None)
            if v is not None:
                os.environ[k] = v
        self.tmp.cleanup()

    def test_off_writes_nothing(self):
        os.environ["VESK_PGVECTOR_DSN"] = "postgres://x"
        rt = d.configure_derived_facts(self.root, extractor=FakeExtractor(), cache_path="c.sqlite3")
        self.assertEqual((rt.config.policy, rt.config.cache_path, rt.extractor, rt.config.enabled),
                         ("off", None, None, False))
        self.assertEqual(rt.config.fingerprint,
                         hashlib.sha256(b'{"policy":"off","schema":"vesk-derived-facts-config/1"}').hexdigest())
        self.assertFalse(self.root.exists())

    def test_metadata_holding_nan_is_refused_before_anything_is_written(self):
        # NaN never equals itself: a manifest holding one would refuse every
        # later configuration of its store. Infinity compares equal and stays.
        nan = float("nan")
        cases = [
            ({"a": nan}, "['extractor']['a']"),
            ({"kind": "fake", "opts": {"temps": [0.5, nan]}}, "['extractor']['opts']['temps'][1]"),
            ({"kind": "fake", "neg": -nan}, "['extractor']['neg']"),
        ]
        for metadata, where in cases:
            with self.subTest(where=where):
                for cache_path in (None, Path(self.tmp.name) / "cache.sqlite3"):
                    with self.assertRaises(ValueError) as caught:
                        d.configure_derived_facts(self.root, policy="grounded-clm/2", extractor=Meta(metadata),
                                                  cache_path=cache_path)
                    self.assertEqual(str(caught.exception), "derived-facts configuration holds NaN at " + where +
                                     ": NaN never equals itself, so the store manifest could never be matched again")
                    self.assertFalse(self.root.exists())
                    self.assertFalse((Path(self.tmp.name) / "cache.sqlite3").exists())
        payload = {"schema": d._CONFIG_SCHEMA, "extractor": {"a": nan}}
        with self.assertRaisesRegex(ValueError, r"^derived-facts configuration holds NaN at \['extractor'\]\['a'\]"):
            d._write_or_validate_manifest(self.root, payload, d._fingerprint(payload))
        self.assertFalse(self.root.exists())
        # The store stays usable: a later configuration without NaN stores and resumes.
        inf = FakeExtractor()
        inf.config_metadata = lambda: {"kind": "fake", "limit": float("inf")}
        first = d.configure_derived_facts(self.root, policy="grounded-clm/2", extractor=inf)
        again = d.configure_derived_facts(self.root, policy="grounded-clm/2", extractor=inf)
        self.assertEqual(again.config, first.config)

    def test_enriched_store_resumes_and_refuses_off_and_drift(self):
        first = d.configure_derived_facts(self.root, policy=" GROUNDED-CLM/2 ", extractor=FakeExtractor())
        self.assertEqual(first.config.payload["cache_identity"], ".derived-facts-cache.sqlite3")
        self.assertEqual(len(first.config.payload), 11)
        self.assertEqual(first.config.cache_path, str(self.root / ".derived-facts-cache.sqlite3"))
        self.assertEqual(first.extractor.stats(), {"schema": "vesk-derived-facts-cache/3", "hits": 0, "misses": 0})
        again = d.configure_derived_facts(self.root, policy="grounded-clm/2", extractor=FakeExtractor())
        self.assertEqual(again.config, first.config)
        other_root = d.configure_derived_facts(Path(self.tmp.name) / "elsewhere", policy="grounded-clm/2",
                                               extractor=FakeExtractor())
        self.assertEqual(other_root.config.fingerprint, first.config.fingerprint)
        with self.assertRaisesRegex(RuntimeError, "does not match the existing shadow store manifest"):
            d.configure_derived_facts(self.root, policy="grounded-clm/2", extractor=FakeExtractor("new"))
        with self.assertRaisesRegex(RuntimeError, "off baseline cannot reuse an enriched shadow store"):
            d.configure_derived_facts(self.root, policy="off")
        (self.root / ".derived-facts-cache.sqlite3").unlink()
        with self.assertRaisesRegex(RuntimeError, "^derived-facts extraction cache is missing from the manifested"):
            d.configure_derived_facts(self.root, policy="grounded-clm/2", extractor=FakeExtractor())

    def test_guards(self):
        with self.assertRaisesRegex(ValueError, "^multi-speaker-grounded/1 is a research probe"):
            d.configure_derived_facts(self.root, policy="multi-speaker-grounded/1")
        os.environ["VESK_PGVECTOR_DSN"] = "  "
        os.environ["VESK_EMBEDDING_PROVIDER"] = "Deterministic"
        d.configure_derived_facts(self.root, policy="multi-speaker-grounded/1", extractor=FakeExtractor())
        os.environ["VESK_EMBEDDING_PROVIDER"] = "openai"
        with self.assertRaisesRegex(RuntimeError, "requires a local benchmark embedding contract"):
            d.configure_derived_facts(self.root, policy="grounded-clm/1", extractor=FakeExtractor())
        os.environ["VESK_PGVECTOR_DSN"] = "postgres://x"
        with self.assertRaisesRegex(RuntimeError, "^grounded-clm/1 requires VESK_PGVECTOR_DSN to be unset"):
            d.configure_derived_facts(self.root, policy="sentence-grounded-clm/1", extractor=FakeExtractor())

    def test_fresh_store_stays_fresh_when_the_cache_cannot_be_made(self):
        blocker = Path(self.tmp.name) / "file"
        blocker.write_text("x")
        cache = blocker / "cache.sqlite3"  # its parent is a regular file
        for _ in range(2):
            with self.assertRaises(OSError):
                d.configure_derived_facts(self.root, policy="grounded-clm/1", extractor=FakeExtractor(),
                                          cache_path=cache)
            self.assertFalse((self.root / ".vesk-derived-facts.json").exists())

    def test_a_home_cache_path_is_the_file_its_identity_names(self):
        # A leading "~" of the cache path is the home directory, for the file
        # opened as for the identity recorded; the same call from another
        # working directory resumes that cache. A store root is taken as
        # given: "~/store" is a folder "~" below the working directory.
        home, cwd, other = (Path(self.tmp.name) / n for n in ("home", "cwd", "other"))
        for folder in (home, cwd, other):
            folder.mkdir()
        saved = os.getcwd()
        try:
            with mock.patch.dict(os.environ, {"HOME": str(home)}):
                os.chdir(cwd)
                given = d.configure_derived_facts(self.root, policy="grounded-clm/1", extractor=FakeExtractor(),
                                                  cache_path="~/c/cache.sqlite3")
                given.extractor.extract("I like tea.")
                rooted = d.configure_derived_facts("~/store", policy="grounded-clm/1", extractor=FakeExtractor())
                rooted.extractor.extract("I like tea.")
                os.chdir(other)
                again = d.configure_derived_facts(self.root, policy="grounded-clm/1", extractor=FakeExtractor(),
                                                  cache_path="~/c/cache.sqlite3")
                again.extractor.extract("I like tea.")
        finally:
            os.chdir(saved)
        cache = home / "c/cache.sqlite3"
        self.assertEqual(given.config.cache_path, str(cache))
        self.assertEqual(given.config.payload["cache_identity"], str(cache.resolve()))
        self.assertEqual(again.config.payload, given.config.payload)
        self.assertEqual(again.extractor.hits, 1)
        self.assertFalse((cwd / "~/c").exists())
        self.assertFalse((other / "~").exists())
        self.assertEqual(rooted.config.cache_path, "~/store/.derived-facts-cache.sqlite3")
        for folder, name in ((home / "c", "cache.sqlite3"), (cwd / "~/store", ".derived-facts-cache.sqlite3")):
            self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700, folder)
            self.assertEqual(stat.S_IMODE((folder / name).stat().st_mode), 0o600, folder)
            self.assertEqual(len(rows(folder / name, "select * from derived_fact_cache")), 1)
        self.assertTrue((cwd / "~/store/.vesk-derived-facts.json").is_file())
        self.assertEqual(stat.S_IMODE((cwd / "~").stat().st_mode), 0o700)

    def test_new_ancestors_of_a_root_or_cache_are_private(self):
        os.chmod(self.tmp.name, 0o755)
        d.configure_derived_facts(self.root / "a/b", policy="grounded-clm/1", extractor=FakeExtractor(),
                                  cache_path=Path(self.tmp.name) / "x/y/cache.sqlite3")
        for folder in ("store", "store/a", "store/a/b", "x", "x/y"):
            self.assertEqual(stat.S_IMODE((Path(self.tmp.name) / folder).stat().st_mode), 0o700, folder)
        self.assertEqual(stat.S_IMODE(Path(self.tmp.name).stat().st_mode), 0o755)  # an existing one keeps its mode

    def test_a_new_store_root_is_private(self):
        d.configure_derived_facts(self.root / "deeper", policy="grounded-clm/1", extractor=FakeExtractor())
        self.assertEqual(stat.S_IMODE((self.root / "deeper").stat().st_mode), 0o700)

    def test_two_processes_configure_one_fresh_store(self):
        # Each round both processes configure a fresh store at the same moment
        # with the same configuration: both must succeed, whichever publishes
        # the manifest.
        worker = (
            "import os, sys\n"
            "from vesk_runtime import derived_fact_context as d\n"
            "from vesk_runtime.nl_extract import Extraction\n"
            "class X:\n"
            "    def config_metadata(self): return {'kind': 'fake', 'model': 'm'}\n"
            "    def extract(self, text): return Extraction()\n"
            "me, other, base, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])\n"
            "for i in range(rounds):\n"
            "    open(os.path.join(base, me + str(i)), 'w').close()\n"
            "    while not os.path.exists(os.path.join(base, other + str(i))): pass\n"
            "    try:\n"
            "        d.configure_derived_facts(os.path.join(base, 'store%d' % i), policy='grounded-clm/1', extractor=X())\n"
            "    except Exception as e:\n"
            "        print('%d: %r' % (i, e))\n")
        import subprocess
        import sys
        env = {k: v for k, v in os.environ.items() if k not in self.saved}
        env["PYTHONPATH"] = os.pathsep.join(sys.path)
        base = Path(self.tmp.name)
        rounds = "40"
        procs = [subprocess.Popen([sys.executable, "-c", worker, me, other, str(base), rounds], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for me, other in (("a", "b"), ("b", "a"))]
        for proc in procs:
            out, err = proc.communicate(timeout=120)
            self.assertEqual((proc.returncode, out), (0, ""), err)

    def test_relative_cache_path_is_absolute_in_the_payload(self):
        cwd = os.getcwd()
        os.chdir(self.tmp.name)
        try:
            rt = d.configure_derived_facts(self.root, policy="grounded-clm/1", extractor=FakeExtractor(),
                                           cache_path="rel/cache.sqlite3")
        finally:
            os.chdir(cwd)
        self.assertEqual(rt.config.cache_path, "rel/cache.sqlite3")
        self.assertEqual(rt.config.payload["cache_identity"], str(Path(self.tmp.name).resolve() / "rel/cache.sqlite3"))



class EligibilityCallFormsTest(unittest.TestCase):
    def test_policy_by_position_name_or_default(self):
        record = mirl.MIRLRecord(
            id="c:derived:1", kind=mirl.RecordKind.CLM,
            attrs={"subject_label": "Alice", "predicate": "likes", "object": "tea"},
            ext={"derived_fact_policy": "grounded-clm/1", "epistemic_basis": "explicit",
                 "extraction_method": "grounded_local_model",
                 "subject_resolution": {"method": "first_person_to_turn_speaker", "speaker": "alice", "surface": "I"},
                 "grounded_spans": [{"field": f, "start": 0, "end": 1} for f in ("subject", "relation", "object")]})
        self.assertTrue(d.is_eligible_derived_claim(record))
        self.assertTrue(d.is_eligible_derived_claim(record, d.GROUNDED_CLM_V1))
        self.assertTrue(d.is_eligible_derived_claim(record=record, policy="grounded-clm/1"))
        self.assertFalse(d.is_eligible_derived_claim(record, policy="grounded-clm/2"))
        record.ext["grounded_spans"][2]["end"] = True
        self.assertFalse(d.is_eligible_derived_claim(record))



class SourceMatchCallFormsTest(unittest.TestCase):
    def test_keywords_and_boolean_bounds(self):
        turn = "[Alice 2023-05-08] I adopted 2 cats. It rained."
        fact = "Alice adopted 2 cats."
        sha = lambda t: hashlib.sha256(t.encode()).hexdigest()
        record = mirl.MIRLRecord(
            id="c:sentence-derived:1", kind=mirl.RecordKind.CLM,
            attrs={"subject_label": "Alice", "predicate": "sentence_fact", "object": fact},
            ext={"source_sentence": {"start": 19, "end": 36, "text": "I adopted 2 cats.", "sha256": sha("I adopted 2 cats.")},
                 "subject_resolution": {"method": "sentence_fact_to_turn_speaker", "speaker": "alice"},
                 "fact_sha256": sha(fact)})
        f = d.sentence_grounded_fact_matches_source
        self.assertTrue(f(record, turn, source_speaker="Alice", source_timestamp="2023-05-08", source_prefix_end=19,
                          evidence_start=0, evidence_end=36, require_evidence_bounds=True))
        self.assertFalse(f(record, turn, source_speaker="Alice", source_timestamp="2023-05-08", source_prefix_end=True))
        self.assertFalse(f(record, turn, evidence_start=False, evidence_end=36))
        with self.assertRaises(TypeError):
            f(record, turn, 0, 36)
        record.ext["derived_fact_policy"] = "sentence-grounded-clm/1"
        self.assertTrue(d.grounded_spans_match_source(record, turn))
        self.assertTrue(f(record, turn, evidence_start=0))  # the matcher alone applies no half window
        self.assertFalse(d.grounded_spans_match_source(record, turn, evidence_start=0))


def fact(claim="c1", source="r3", subject="Ann", obj="tea", **kw):
    return d.DerivedFact(claim, subject, "likes", obj, source, "turn " + source, 1, **kw)


class DerivedFactTest(unittest.TestCase):
    def test_record_results_and_render(self):
        f = d.DerivedFact("clm:1", "Zoé", "likes", "tea", "raw:1", "a\nb", 1)
        self.assertEqual(f.created_at, "")
        self.assertEqual(f, d.DerivedFact("clm:1", "Zoé", "likes", "tea", "raw:1", "a\nb", 1))
        with self.assertRaises(Exception):
            f.score = 2
        self.assertEqual(f.render(), 'VESK-FACT/1|{"claim_id":"clm:1","object":"tea","predicate":"likes",'
                                     '"source_raw_id":"raw:1","subject":"Zo\\u00e9"}\nVESK-SOURCE/1|'
                                     '{"id":"raw:1","raw":"a\\nb"}')
        self.assertEqual(list(f.result().items()),
                         [("memory", f.render()), ("score", 1.0), ("id", "clm:1"), ("created_at", "")])
        self.assertIs(type(f.result()["score"]), float)
        self.assertEqual(list(f.source_result().items()),
                         [("memory", "a\nb"), ("score", 1.0), ("id", "raw:1"), ("created_at", "")])
        self.assertEqual(fact(subject="ANN,").dedupe_key(), ("ann", "likes", "tea", "r3"))
        self.assertNotEqual(fact(subject="Jörgen").dedupe_key(), fact(subject="Jürgen").dedupe_key())
        bad = fact()
        object.__setattr__(bad, "score", "high")
        with self.assertRaises(ValueError):
            bad.result()
        with self.assertRaisesRegex(TypeError, "^DerivedFact.subject must be text, not int$"):
            fact(subject=7).dedupe_key()


class SpliceTest(unittest.TestCase):
    def raws(self, n):
        return [{"id": "r%d" % i, "memory": "m%d" % i} for i in range(1, n + 1)]

    def test_call_forms_and_identity(self):
        raw = self.raws(10)
        f = fact()
        forms = [d.splice_derived_facts(raw, [f], 5, "grounded-clm/1"),
                 d.splice_derived_facts(raw, [f], limit=5, policy="grounded-clm/1"),
                 d.splice_derived_facts(raw, [f], 5, policy="grounded-clm/1", max_facts=40),
                 d.splice_derived_facts(raw_results=raw, facts=[f], limit=5, policy="grounded-clm/1")]
        for out in forms:
            self.assertEqual([item["id"] for item in out], ["r3", "r1", "r2", "r4", "c1"])
            self.assertIs(out[0], raw[2])
            self.assertEqual(out[4], f.result())
        with self.assertRaises(TypeError):
            d.splice_derived_facts(raw, [f], 5, "grounded-clm/1", 40)
        with self.assertRaises(TypeError):
            d.splice_derived_facts(raw, [f], 5)

    def test_policies_limits_and_errors(self):
        raw = self.raws(50)
        self.assertIs(d.splice_derived_facts(raw, [fact()], 10, "off"), raw)
        self.assertIs(d.splice_derived_facts(raw, "not looked at", 2.5, " OFF ", max_facts=None), raw)
        with mock.patch.dict(os.environ, {"VESK_DERIVED_FACTS_POLICY": "OFF"}):
            self.assertIs(d.splice_derived_facts(raw, [fact()], 10, None), raw)
        with mock.patch.dict(os.environ, {"VESK_DERIVED_FACTS_POLICY": "grounded-clm/2"}):
            self.assertEqual(len(d.splice_derived_facts(raw, [fact()], 10, None)), 10)
        with self.assertRaisesRegex(ValueError, r"^unsupported derived-facts policy 'nope'$"):
            d.splice_derived_facts(raw, [], 10, "nope")
        with self.assertRaisesRegex(ValueError, "^max_facts must be nonnegative$"):
            d.splice_derived_facts(raw, [fact()], 10, "grounded-clm/1", max_facts=-1)
        self.assertEqual(d.splice_derived_facts(raw, [fact()], 0, "grounded-clm/1", max_facts=-1), [])
        bounded = d.splice_derived_facts(raw, [fact()], 4, "grounded-clm/1")
        self.assertEqual(bounded, raw[:4])
        self.assertIsNot(bounded, raw)
        # A source turn outside the raw results stands in as the fact's source result.
        out = d.splice_derived_facts(self.raws(3), [fact(source="x")], 10, "sentence-grounded-clm/1")
        self.assertEqual([item["id"] for item in out], ["x", "r1", "r2", "r3", "c1"])
        self.assertEqual(out[0], fact(source="x").source_result())
        # An integer id and its digits are one result; items without an id are never placed.
        raw = self.raws(4) + [{"memory": "none"}, {"id": 0}, {"id": 7}, {"id": "7"}]
        out = d.splice_derived_facts(raw, [fact(source="r2")], 10, "grounded-clm/1")
        self.assertEqual([item["id"] for item in out], ["r2", "r1", "r3", "r4", "c1", 7])
        with self.assertRaises(TypeError):
            d.splice_derived_facts([["r1"]] * 10, [fact()], 10, "grounded-clm/1")
        with self.assertRaises(TypeError):
            d.splice_derived_facts(raw, [fact()], 10.0, "grounded-clm/1")
        bad = fact()
        object.__setattr__(bad, "score", "high")
        with self.assertRaises(ValueError):
            d.splice_derived_facts(self.raws(10), [bad], 5, "grounded-clm/1")
        self.assertEqual(len(d.splice_derived_facts(self.raws(10), [bad], 4, "grounded-clm/1")), 4)


class GroundedSpanCheckTest(unittest.TestCase):
    def test_dispatch_keywords_and_booleans(self):
        turn = "[Ann 2023-05-08] I own a boat."
        spans = [{"field": "subject", "text": "I", "start": 17, "end": 18},
                 {"field": "relation", "text": "own", "start": 19, "end": 22},
                 {"field": "object", "text": "a boat", "start": 23, "end": 29}]
        record = mirl.MIRLRecord(
            id="c:derived:1", kind=mirl.RecordKind.CLM,
            attrs={"subject_label": "Ann", "predicate": "own", "object": "a boat"},
            ext={"derived_fact_policy": "grounded-clm/1", "grounded_spans": spans,
                 "subject_resolution": {"method": "first_person_to_turn_speaker", "surface": "I", "speaker": "Ann"}})
        meta = dict(source_speaker="Ann", source_timestamp="2023-05-08", source_prefix_end=17)
        g = d.grounded_spans_match_source
        self.assertTrue(g(record, turn, **meta))
        self.assertTrue(g(record, turn, evidence_start=0, evidence_end=30, require_evidence_bounds=True, **meta))
        self.assertFalse(g(record, turn, evidence_start=0, **meta))
        self.assertFalse(g(record, turn, evidence_start=False, evidence_end=30, **meta))
        self.assertFalse(g(record, turn, source_speaker="Ann", source_timestamp="2023-05-08", source_prefix_end=True))
        with self.assertRaises(TypeError):
            g(record, turn, 0, 30)
        record.ext["derived_fact_policy"] = "multi-speaker-grounded/1"
        self.assertFalse(g(record, turn, **meta))
        self.assertFalse(d.multi_speaker_fact_matches_source(record, turn, **meta))


class CompiledClaimsMatchTheirTurnsTest(unittest.TestCase):
    """The claims the compiler writes under each policy family pass the eligibility and source checks."""

    class Grounded:
        def config_metadata(self):
            return {"type": "fake-grounded"}

        def extract(self, text):
            spans = [GroundedSpan("subject", "I", 0, 1), GroundedSpan("relation", "own", 2, 5),
                     GroundedSpan("object", "a boat", 6, 12)]
            return Extraction(claims=[ExtractedClaim("I", "own", "a boat", source_spans=spans)])

    class Multi:
        def __init__(self, scope):
            self.scope = scope

        def config_metadata(self):
            return {"type": "fake-multi", "ground_scope": self.scope}

        def extract(self, text):
            return Extraction()

        def extract_sentence_facts(self, text, speaker):
            item = {"fact": "Leontine adopted a puppy.", "evidence_sentence_index": 1}
            found = multi_speaker_facts.validate_multi_speaker_fact(item, speaker=speaker, source_text=text,
                                                                    ground_scope="turn")
            return (found,) if found else ()

    def claims(self, turn, speaker, policy, extractor, predicate):
        batch = nl.compile_nl(turn, extractor=extractor, speaker=speaker, source_timestamp="2023-05-08",
                              derived_fact_policy=policy)
        found = [r for r in batch.records if r.attrs.get("predicate") == predicate]
        self.assertEqual(len(found), 1)
        self.assertTrue(d.is_eligible_derived_claim(found[0], policy))
        return found[0]

    def test_grounded_and_multi_speaker_claims(self):
        turn = "[Ann 2023-05-08] I own a boat."
        claim = self.claims(turn, "Ann", "grounded-clm/2", self.Grounded(), "own")
        meta = dict(source_speaker="Ann", source_timestamp="2023-05-08", source_prefix_end=17)
        self.assertTrue(d.grounded_spans_match_source(claim, turn, **meta))
        self.assertFalse(d.grounded_spans_match_source(claim, turn.replace("boat", "goat"), **meta))
        self.assertFalse(d.grounded_spans_match_source(claim, turn))  # a resolved subject needs the turn's prefix

        turn = "[Ida 2023-05-08] Leontine came over. She adopted a puppy."
        meta = dict(source_speaker="Ida", source_timestamp="2023-05-08", source_prefix_end=17)
        claim = self.claims(turn, "Ida", "multi-speaker-grounded/1", self.Multi("turn"), "sentence_fact")
        self.assertTrue(d.grounded_spans_match_source(claim, turn, **meta))
        self.assertTrue(d.multi_speaker_fact_matches_source(claim, turn, **meta))
        # Checked again within its own sentence, the fact names a person the sentence does not.
        claim = self.claims(turn, "Ida", "multi-speaker-grounded/1", self.Multi(""), "sentence_fact")
        self.assertFalse(d.grounded_spans_match_source(claim, turn, **meta))


class LoneSurrogateTextTest(unittest.TestCase):
    """Text holding a lone surrogate is text: every operation of the derived-facts road takes it."""

    TEXT = "I like tea \ud800. Ann came over."

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_text_operations(self):
        from vesk_runtime import sentence_grounded_facts as sgf
        self.assertEqual(sgf.first_person_declarative_evidence(self.TEXT), [("I like tea \ud800.", 0, 13)])
        self.assertEqual(sgf.first_person_declarative_sentences(self.TEXT), ["I like tea \ud800."])
        fact, reason = sgf.validate_sentence_grounded_fact_with_reason(
            {"fact": "Ann likes tea \ud800.", "evidence_sentence_index": 0}, speaker="Ann", source_text=self.TEXT)
        self.assertIsNone(reason)
        self.assertEqual((fact.fact, fact.evidence_sentence), ("Ann likes tea \ud800.", "I like tea \ud800."))
        self.assertTrue(sgf.sentence_fact_is_safe(fact="Ann likes tea.", evidence_sentence="I like tea \ud800.",
                                                  speaker="Ann"))
        self.assertEqual(d.segment_propositions(self.TEXT), [("I like tea \ud800.", 0, 13), ("Ann came over.", 14, 28)])
        self.assertEqual(d.canonical_turn_prefix_end("[Ann 2023-05-08] \ud800 hi", "Ann", "2023-05-08"), 17)
        prompt = multi_speaker_facts.build_multi_speaker_fact_prompt(speaker="Ann", source_text=self.TEXT)
        self.assertIn("I like tea \ud800.", prompt)
        self.assertIsInstance(nl_extract.ground_extraction({"entities": [], "claims": []}, self.TEXT), Extraction)
        with self.assertRaises(TypeError):
            sgf.first_person_declarative_evidence(b"I like tea.")

    def test_cached_extractors(self):
        inner = FakeExtractor()
        cache = d.CachedExtractor(inner, cache_path=Path(self.tmp.name) / "cache.sqlite3", config_fingerprint="f" * 64,
                                  expected_metadata=inner.config_metadata())
        bound = cache.bind("conv:x")
        for extractor in (cache, bound, cache, bound):
            self.assertIsInstance(extractor.extract(self.TEXT), Extraction)
            self.assertEqual(len(extractor.extract_sentence_facts(self.TEXT, speaker="Ann")), 1)
        self.assertEqual(inner.calls, 2)  # once per kind of extraction; the rest from the cache
        batch = nl.compile_nl(self.TEXT, extractor=cache)
        self.assertTrue(batch.records)


class ConversationRoadTest(unittest.TestCase):
    """A conversation ingested under a derived-facts policy with a model server of the test's own on 127.0.0.1:
    the facts the model states are checked against their turns and spliced in after them."""

    POLICY = "sentence-grounded-clm/1"
    TURNS = [("Ann", "I adopted a puppy."), ("Bob", "The weather was lovely."), ("Ann", "It rained later."),
             ("Bob", "The market opened early."), ("Bob", "I sold a car."), ("Ann", "The park was busy."),
             ("Bob", "Trains were late."), ("Ann", "Dinner was ready."), ("Bob", "The film ended."),
             ("Ann", "Music played loudly.")]
    FACTS = {"I adopted a puppy.": "Ann adopted a puppy.", "I sold a car.": "Bob sold a car."}

    def setUp(self):
        self.server = _ModelServer()
        self.addCleanup(self.server.close)
        self.server.answer = self.answer
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VESK_NL_", "VESK_OLLAMA_", "VESK_DERIVED"))}
        env.pop("VESK_PGVECTOR_DSN", None)
        env.pop("VESK_EMBEDDING_PROVIDER", None)
        patcher = mock.patch.dict(os.environ, env, clear=True)
        patcher.start()
        self.addCleanup(patcher.stop)

    def answer(self, body):
        for sentence, fact in self.FACTS.items():
            if json.dumps([sentence]) in body["prompt"]:
                return json.dumps({"facts": [{"fact": fact, "evidence_sentence_index": 0}]})
        return json.dumps({"facts": []})

    def generate_calls(self):
        return sum(1 for method, path, _ in self.server.requests if (method, path) == ("POST", "/api/generate"))

    def ingest(self, rt, extractor):
        for i, (speaker, body) in enumerate(self.TURNS, 1):
            timestamp = "%d:00 pm on 8 May, 2023" % i
            rt.ingest_conversation_turn("[%s %s] %s" % (speaker, timestamp, body), "conv://walk/%d" % i, "conv",
                                        extractor=extractor, speaker=speaker, source_timestamp=timestamp,
                                        derived_fact_policy=self.POLICY)

    def test_facts_that_deny_or_move_their_sentence_are_not_stored(self):
        self.FACTS = {"I eat meat.": "Ann does not eat meat.", "I dont eat meat.": "Ann eats meat.",
                      "My sister Mia lives in Oslo.": "Ann lives in Oslo.", "I like tea.": "Ann likes tea."}
        self.TURNS = [("Ann", sentence) for sentence in self.FACTS] + [("Ann", "I like tea \ud800 a lot.")]
        root = Path(self.tmp.name) / "store"
        model = nl_extract.OllamaSentenceFactExtractor(model="qwen2.5:3b", host=self.server.origin, timeout=5,
                                                       strict=True)
        runtime = d.configure_derived_facts(root, policy=self.POLICY, extractor=model)
        with VeskRuntime(str(root / "store.db")) as rt:
            self.ingest(rt, runtime.extractor.bind("conv:walk"))
            claims = [r for r in rt.store.load_ir().records if d.is_eligible_derived_claim(r, self.POLICY)]
        self.assertEqual([c.attrs["object"] for c in claims], ["Ann likes tea."])

    def test_facts_that_turn_their_sentence_around_are_not_stored(self):
        # Each turn of Ann's is answered with facts that contradict it and the faithful fact last.
        replies = {
            "I hired Bob.": ["Bob hired Ann.", "Ann was hired by Bob.", "Ann hired Bob."],
            "I beat Bob at chess.": ["Bob beat Ann at chess.", "Ann beat Bob at chess."],
            "I gave Bob a book.": ["Bob gave Ann a book.", "Ann gave Bob a book."],
            "I moved from Oslo to Rome.": ["Ann moved from Rome to Oslo.", "Ann moved from Oslo to Rome."],
            "I flew from Paris to Lima.": ["Ann flew from Lima to Paris.", "Ann flew from Paris to Lima."],
            "I might move to Oslo.": ["Ann moves to Oslo.", "Ann might move to Oslo."],
            "I should call my mother.": ["Ann calls her mother.", "Ann should call her mother."],
            "I used to live in Oslo.": ["Ann lives in Oslo.", "Ann used to live in Oslo."],
            "I almost won the race.": ["Ann won the race.", "Ann almost won the race."],
            "Bob told me he lives in Oslo.": ["Ann lives in Oslo."],
            "I think Bob lives in Oslo.": ["Ann lives in Oslo.", "Ann thinks Bob lives in Oslo."],
            "I moved to Oslo in 2019.": ["Ann moved to Oslo in 2019 and 2021.", "Ann moved to Oslo in 2019."],
            "I love tea.": ["Ann loves tea."],
            "I don't eat meat.": ["Ann does not eat meat."],
        }

        def answer(body):
            for sentence, facts in replies.items():
                if json.dumps([sentence]) in body["prompt"]:
                    return json.dumps({"facts": [{"fact": f, "evidence_sentence_index": 0} for f in facts]})
            return json.dumps({"facts": []})

        self.server.answer = answer
        root = Path(self.tmp.name) / "store"
        model = nl_extract.OllamaSentenceFactExtractor(model="qwen2.5:3b", host=self.server.origin, timeout=5,
                                                       strict=True)
        runtime = d.configure_derived_facts(root, policy=self.POLICY, extractor=model)
        with VeskRuntime(str(root / "store.db")) as rt:
            extractor = runtime.extractor.bind("conv:walk")
            for day, sentence in enumerate(replies, 1):
                timestamp = "1:00 pm on %d May, 2023" % day
                rt.ingest_conversation_turn("[Ann %s] %s" % (timestamp, sentence), "conv://walk/%d" % day, "conv",
                                            extractor=extractor, speaker="Ann", source_timestamp=timestamp,
                                            derived_fact_policy=self.POLICY)
            claims = [r for r in rt.store.load_ir().records if d.is_eligible_derived_claim(r, self.POLICY)]
        stored = sorted(c.attrs["object"] for c in claims)
        faithful = sorted(facts[-1] for sentence, facts in replies.items() if sentence != "Bob told me he lives in Oslo.")
        self.assertEqual(stored, faithful)

    def test_recall_splices_checked_facts_after_their_turns(self):
        root = Path(self.tmp.name) / "store"
        model = nl_extract.OllamaSentenceFactExtractor(model="qwen2.5:3b", host=self.server.origin, timeout=5,
                                                       strict=True)
        runtime = d.configure_derived_facts(root, policy=self.POLICY, extractor=model)
        cache = runtime.extractor
        with VeskRuntime(str(root / "store.db")) as rt:
            self.ingest(rt, cache.bind("conv:walk"))
            self.assertEqual(self.generate_calls(), 2)
            first = cache.stats()
            self.assertEqual(first["hits"], 0)
            # The same conversation again is answered from the cache: no request reaches the model server.
            seen = len(self.server.requests)
            self.ingest(rt, cache.bind("conv:walk"))
            self.assertEqual(len(self.server.requests), seen)
            self.assertEqual(cache.stats()["hits"], first["misses"])

            records = {r.id: r for r in rt.store.load_ir().records}
            found = rt.search_ir("puppy car weather market park trains dinner film music rained", include_raw=True,
                                 ns="conv", scope="thread", budget=50)
            raw_results = [{"id": c.record.id, "memory": c.record.attrs["content"], "score": c.score}
                           for c in found.candidates if c.record.kind == mirl.RecordKind.RAW]
            self.assertEqual(len(raw_results), len(self.TURNS))
            facts = []
            for claim in records.values():
                if not d.is_eligible_derived_claim(claim, self.POLICY):
                    continue
                raw = records[records[claim.evidence[0]].attrs["raw_id"]]
                turn = raw.ext["source_metadata"]
                text = raw.attrs["content"]
                checks = dict(source_speaker=turn["speaker"], source_timestamp=turn["timestamp"],
                              source_prefix_end=turn["prefix_end"], require_source_metadata=True)
                self.assertTrue(d.grounded_spans_match_source(claim, text, **checks))
                self.assertFalse(d.grounded_spans_match_source(claim, text.replace("a ", "the "), **checks))
                facts.append(d.DerivedFact(claim.id, claim.attrs["subject_label"], claim.attrs["predicate"],
                                           claim.attrs["object"], raw.id, text, 0.9))
            self.assertEqual(sorted(f.obj for f in facts), ["Ann adopted a puppy.", "Bob sold a car."])

            out = d.splice_derived_facts(raw_results, facts, 10, self.POLICY)
            ids = [item["id"] for item in out]
            self.assertEqual(len(out), 10)
            self.assertEqual([i for i, item in enumerate(out) if item["id"].startswith("clm:")], [4, 9])
            for f in facts:
                self.assertLess(ids.index(f.source_raw_id), ids.index(f.claim_id))
                self.assertEqual(out[ids.index(f.claim_id)], f.result())
                self.assertTrue(out[ids.index(f.claim_id)]["memory"].startswith("VESK-FACT/1|"))
            self.assertTrue(all(any(item is raw for raw in raw_results) for item in out if item["id"].startswith("raw:")))
            self.assertIs(d.splice_derived_facts(raw_results, facts, 10, "off"), raw_results)


if __name__ == "__main__":
    unittest.main()
