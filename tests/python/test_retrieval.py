"""The hybrid search surface: vesk_runtime.bm25, .temporal and .retrieval
with the answer-policy name sets, through host records, host datetimes,
host flag stores and the record store's flag rows."""
import dataclasses
import datetime as dt
import random
import re
import unittest

from vesk_runtime import IRBatch, MIRLRecord, RecordKind, SearchResult
from vesk_runtime import bm25, conversation, event_count_context, retrieval, temporal
from vesk_runtime.storage import SQLiteStore

T0 = "2025-01-01T00:00:00+00:00"
UTC = dt.timezone.utc


def rec(id, kind, attrs=None, **fields):
    return MIRLRecord(id=id, kind=kind, attrs=attrs or {}, created_at=T0, updated_at=T0, **fields)


def by_id(result):
    return {c.record.id: c for c in result.candidates}


class Bm25Tests(unittest.TestCase):
    def test_goldens_and_fields(self):
        index = bm25.BM25Index()
        self.assertEqual((index.k1, index.b), (1.5, 0.75))
        self.assertEqual(index.score("a"), {})
        index.add("d0", "!!! ???")
        index.add("d1", "a")
        index.add("d2", "a b")
        self.assertAlmostEqual(index.score("b")["d2"], 0.602737, places=6)
        scores = index.score("a")
        self.assertEqual(list(scores), ["d1", "d2"])
        self.assertAlmostEqual(scores["d1"], 0.214496, places=6)
        self.assertAlmostEqual(scores["d2"], 0.158540, places=6)
        self.assertEqual(index.score("a a")["d1"], 2 * scores["d1"])
        self.assertEqual(index.score("c"), {})
        self.assertEqual(index._doc_ids, ["d1", "d2"])
        self.assertEqual(index._doc_lens, [1, 2])
        self.assertEqual(index._doc_tokens, [{"a": 1}, {"a": 1, "b": 1}])
        self.assertEqual(index._df, {"a": 2, "b": 1})
        self.assertEqual(bm25._tokens("Alpha-Beta, GAMMA_1: ent:x/y"), ["alpha-beta", "gamma_1:", "ent:x", "y"])
        with self.assertRaises(TypeError):
            index.add("d3", 7)


class TemporalTests(unittest.TestCase):
    def test_detect_and_parse(self):
        self.assertEqual(temporal.detect_temporal_tokens("LAST WEEK on 2024-03-12 or 12 March 2024"),
                         ["LAST WEEK", "2024-03-12", "12 March 2024"])
        self.assertEqual(temporal.detect_temporal_tokens("2024-03-12T10:00:00"), [])
        cases = {
            "": None,
            "2024-03-12 10:30": dt.datetime(2024, 3, 12, 10, 30),
            "2024-03-12T10:30:05": dt.datetime(2024, 3, 12, 10, 30, 5),
            "2024-03-12": dt.datetime(2024, 3, 12),
            "2024-03-12 10:30:05": None,
            "2024-02-30": None,
            # The system's own clock form and fractional seconds name instants.
            "2024-03-12T10:30:05+00:00": dt.datetime(2024, 3, 12, 10, 30, 5, tzinfo=UTC),
            "2024-03-12T10:30:05.25": dt.datetime(2024, 3, 12, 10, 30, 5, 250000),
            "2024-03-12T12:30:05+02:00": dt.datetime(2024, 3, 12, 10, 30, 5, tzinfo=UTC),
        }
        for text, expected in cases.items():
            self.assertEqual(temporal.parse_iso(text), expected, text)
        self.assertIsNone(temporal.parse_iso(None))
        with self.assertRaises(TypeError):
            temporal.parse_iso(dt.datetime(2024, 1, 1))

    def test_reference_and_score(self):
        anchor = dt.datetime(2024, 6, 15, 9, 30, tzinfo=dt.timezone(dt.timedelta(hours=2)))
        ref = temporal.parse_temporal_reference("Three Months Before", anchor=anchor)
        self.assertEqual(ref, anchor - dt.timedelta(days=90))
        self.assertIs(ref.tzinfo, anchor.tzinfo)
        self.assertEqual(temporal.parse_temporal_reference("two weeks ago today", anchor=anchor), anchor)
        self.assertEqual(temporal.parse_temporal_reference("yesterday, 2024-01-02"), dt.datetime(2024, 1, 2))
        self.assertIsNone(temporal.parse_temporal_reference("yesterday"))
        with self.assertRaises(TypeError):
            temporal.parse_temporal_reference("yesterday", anchor)  # keyword only
        with self.assertRaises(OverflowError):
            temporal.parse_temporal_reference("99999999 years later", anchor=anchor)
        self.assertEqual(temporal._parse_count("twelve"), 12)
        with self.assertRaises(KeyError):
            temporal._unit_days("fortnight")
        a = dt.datetime(2024, 1, 1)
        self.assertEqual(temporal.temporal_distance_score(None, a, 0), 0.0)
        for days, score in ((1, 0.96722), (7, 0.79189), (30, 0.36788), (60, 0.13534)):
            self.assertAlmostEqual(temporal.temporal_distance_score(a, a + dt.timedelta(days=days)), score, places=5)
        with self.assertRaisesRegex(ValueError, "^decay_constant must be positive$"):
            temporal.temporal_distance_score(a, a, 0)
        with self.assertRaises(TypeError):
            temporal.temporal_distance_score(a, a.replace(tzinfo=UTC))


class HostSemanticsTests(unittest.TestCase):
    """The tokeniser, the detection patterns and the three timestamp formats
    against the host's own re and datetime on generated texts."""

    MONTH = ("(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?"
             "|sep(?:tember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)")

    def texts(self, alphabet, count=300, length=30):
        rng = random.Random(12)
        return ["".join(rng.choice(alphabet) for _ in range(rng.randrange(length))) for _ in range(count)]

    def test_tokens_match_host_regex(self):
        alphabet = list("abcXYZ019_:-./ ,!") + ["\u212a", "\u0130", "\u00e9", "\u03a3", "\u00df", "\t", "\u2028"]
        token = re.compile("[a-z0-9_:-]+")
        for text in self.texts(alphabet):
            self.assertEqual(retrieval._tokens(text), token.findall(text.lower()), repr(text))
            self.assertEqual(bm25._tokens(text), token.findall(text.lower()), repr(text))

    def test_detection_matches_host_regex(self):
        patterns = [
            r"\b(" + self.MONTH + r")\s+\d{4}\b",
            r"\b\d{1,2}\s+" + self.MONTH + r"\s+\d{4}\b",
            r"\b\d{4}-\d{2}-\d{2}\b",
            r"\b\d{1,2}/\d{1,2}/\d{2,4}\b",
            r"\b(?:last|this|next)\s+(?:week|month|year)\b",
            r"\b(?:yesterday|today|tomorrow)\b",
            r"\b\d+\s+(?:days?|weeks?|months?|years?)\s+(?:ago|after|before|later)\b",
        ]
        host = re.compile("|".join(patterns), re.IGNORECASE)
        words = ["March", "2024", "12", "3/4/24", "last", "week", "Today", "5", "days", "ago", "2024-03-12", "x",
                 "sept", "\u0662\u0660\u0662\u0664", "T10:00", "yesterday's", "  ", "\n"]
        rng = random.Random(3)
        for _ in range(400):
            text = " ".join(rng.choice(words) for _ in range(rng.randrange(8)))
            self.assertEqual(temporal.detect_temporal_tokens(text), [m.group(0) for m in host.finditer(text)], repr(text))

    def test_parse_iso_matches_strptime(self):
        def host(ts):
            for fmt in ("%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d"):
                try:
                    return dt.datetime.strptime(ts, fmt)
                except ValueError:
                    pass
            return None

        rng = random.Random(5)
        parsed = 0
        for _ in range(3000):
            ts = rng.choice(["2024", "2023", "999", "0000"]) + "-" + rng.choice(["2", "02", "3", "12", "13", "00"])
            ts += "-" + rng.choice(["5", "05", "28", "29", "30", "31", "7x"])
            sep = rng.choice(["", " ", "  ", "\t", "T", "t", "x"])
            if sep:
                ts += sep + rng.choice(["7", "07", "23", "24"]) + ":" + rng.choice(["5", "59", "60"])
                if rng.random() < 0.6:
                    ts += ":" + rng.choice(["0", "09", "59", "60", "5 "])
            parsed += host(ts) is not None
            self.assertEqual(temporal.parse_iso(ts), host(ts), repr(ts))
        self.assertGreater(parsed, 100)


class FlagTests(unittest.TestCase):
    def test_type_and_constants(self):
        flags = retrieval.RetrievalFlags()
        self.assertEqual(flags.weight_pairs(), retrieval._WEIGHTS)
        self.assertEqual(flags, retrieval.RetrievalFlags())
        with self.assertRaises(dataclasses.FrozenInstanceError):
            flags.fusion = "rrf"
        self.assertEqual(retrieval.RETRIEVAL_PROFILES, {"compact": (100, 8000), "broad": (300, 60000)})
        types = retrieval.retrieval_flag_field_types()
        self.assertEqual(list(types), [f.name for f in dataclasses.fields(retrieval.RetrievalFlags)])
        self.assertIs(types["search_top_k"], type(None))
        self.assertIs(types["w_graph"], float)
        self.assertEqual(len(conversation.CONVERSATION_ADAPTERS), 5)
        self.assertIn("inference/high-confidence/3", conversation.INFERENCE_POLICIES)
        self.assertEqual(conversation.TEMPORAL_POLICIES, frozenset({"off", "temporal/1", "temporal/2"}))
        self.assertEqual(conversation.ANSWER_CONTRACTS, frozenset({"off", "exact-answer/1"}))
        self.assertEqual(event_count_context.EVENT_COUNT_DISTINCT_V2, "event-count/distinct/2")
        self.assertEqual(retrieval.resolve_retrieval_profile(" Broad "), (300, 60000))
        self.assertIsNone(retrieval.resolve_retrieval_profile("   "))

    def test_coerce(self):
        cases = [
            ("fusion", "rrf", "rrf"), ("fusion", "RRF", None), ("bm25_all_kinds", False, False),
            ("bm25_all_kinds", 1, None), ("w_graph", 1, 1.0), ("w_graph", True, None), ("w_graph", "0.2", None),
            ("rrf_k", 30, 30), ("rrf_k", 30.0, None), ("rrf_k", True, None), ("rrf_k", 0, None),
            ("inference_policy", "off", None), ("count_context_policy", "event-count/distinct/2", "event-count/distinct/2"),
            ("conversation_adapter", " conversation/2", None), ("nope", 1, None), ("w_lexical", [1], None),
        ]
        for key, value, expected in cases:
            got = retrieval.coerce_flag_value(key, value)
            self.assertEqual(got, expected, (key, value))
            self.assertIs(type(got), type(expected), (key, value))

    def test_loading_from_store_and_env(self):
        store = SQLiteStore(":memory:")
        try:
            store.upsert_retrieval_flag_state(flag_key="fusion", flag_value="rrf", source_proposal_id=4)
            store.upsert_retrieval_flag_state(flag_key="w_graph", flag_value=0.3)
            store.upsert_retrieval_flag_state(flag_key="rrf_k", flag_value=40.0)
            store.upsert_retrieval_flag_state(flag_key="zzz", flag_value={"b": 1, "a": 2})
            with self.assertRaisesRegex(ValueError, "^flag_key is required$"):
                store.upsert_retrieval_flag_state(flag_key="", flag_value=1)
            rows = store.iter_retrieval_flag_state()
            self.assertEqual([r["flag_key"] for r in rows], ["fusion", "rrf_k", "w_graph", "zzz"])
            self.assertEqual(list(rows[0]), ["flag_key", "flag_value", "source_proposal_id", "applied_at"])
            self.assertEqual(list(rows[3]["flag_value"]), ["b", "a"])
            flags = retrieval.load_retrieval_flags(store, env={})
            self.assertEqual((flags.fusion, flags.w_graph, flags.rrf_k), ("rrf", 0.3, 60))
            flags = retrieval.load_retrieval_flags(store, env={"VESK_RETRIEVAL_RRF": "no", "VESK_RETRIEVAL_RRF_K": " 42 "})
            self.assertEqual((flags.fusion, flags.rrf_k), ("weighted", 42))
            with self.assertLogs("vesk_runtime.retrieval", "WARNING") as logs:
                flags = retrieval.load_retrieval_flags(store, env={"VESK_RETRIEVAL_RRF_K": "0"})
            self.assertEqual((flags.fusion, flags.rrf_k), ("rrf", 60))
            self.assertEqual(len(logs.records), 1)
            self.assertIn("VESK_RETRIEVAL_RRF_K", logs.output[0])
            with self.assertRaises(ValueError):
                store.replace_retrieval_flag_state({"fusion": ("rrf", None, 1)})
            self.assertEqual(len(store.iter_retrieval_flag_state()), 4)  # unchanged
            store.replace_retrieval_flag_state({"bm25_all_kinds": (True, None), "w_lexical": (1, 7)})
            rows = store.iter_retrieval_flag_state()
            self.assertEqual(len(rows), 2)
            self.assertEqual(rows[0]["applied_at"], rows[1]["applied_at"])
            flags = retrieval.load_retrieval_flags(store, env={})
            self.assertTrue(flags.bm25_all_kinds)
            self.assertEqual(flags.w_lexical, 1.0)
        finally:
            store.close()

        class Rows:
            def iter_retrieval_flag_state(self):
                return [{"flag_key": "fusion", "flag_value": "RRF"}, {"flag_value": True}, {"flag_key": "search_top_k", "flag_value": 9}]

        self.assertEqual(retrieval.load_retrieval_flags(Rows(), env={}).fusion, "weighted")
        self.assertEqual(retrieval.load_retrieval_flags(Rows(), env={}).search_top_k, 9)
        self.assertEqual(retrieval.load_retrieval_flags(object(), env={}), retrieval.RetrievalFlags())
        env = {"VESK_RETRIEVAL_PROFILE": "compact", "VESK_RETRIEVAL_TOP_K": "25", "VESK_INFERENCE_POLICY": "INFERENCE/HIGH-CONFIDENCE/2"}
        for build in (lambda: retrieval.load_retrieval_flags(None, env=env), lambda: retrieval.retrieval_flags_from_env(env)):
            flags = build()
            self.assertEqual((flags.search_top_k, flags.context_budget, flags.inference_policy), (25, 8000, "context-only"))
        self.assertEqual(retrieval._retrieval_env_overrides({"VESK_RETRIEVAL_BM25_ALL": " yes "}), {"bm25_all_kinds": True})

    def test_runtime_search_survives_an_unusable_rank_constant(self):
        # A rank constant below 1 in the environment is ignored with a
        # warning: recall keeps working in both fusions.
        import os
        import tempfile
        from vesk_runtime import VeskRuntime, public_api
        for fusion in ("0", "1"):
            with self.subTest(rrf=fusion), tempfile.TemporaryDirectory() as tmp:
                saved = {k: os.environ.get(k) for k in ("VESK_RETRIEVAL_RRF_K", "VESK_RETRIEVAL_RRF")}
                os.environ.update({"VESK_RETRIEVAL_RRF_K": "0", "VESK_RETRIEVAL_RRF": fusion})
                try:
                    with VeskRuntime(os.path.join(tmp, "m.db")) as rt:
                        public_api.remember(rt, {"text": "Ada prefers green tea."})
                        with self.assertLogs("vesk_runtime.retrieval", "WARNING"):
                            memories = public_api.recall(rt, {"query": "green tea"})["memories"]
                        self.assertEqual([m["text"] for m in memories], ["Ada prefers green tea."])
                finally:
                    for k, v in saved.items():
                        if v is None:
                            os.environ.pop(k, None)
                        else:
                            os.environ[k] = v


class SearchTests(unittest.TestCase):
    def test_fusion_goldens_and_identity(self):
        cat = rec("clm:cat", RecordKind.CLM, {"text": "cat"})
        other = rec("clm:other", RecordKind.CLM, {"text": "dog"}, evidence=["raw:src", "missing"])
        raw = rec("raw:src", RecordKind.RAW, {"content": "the cat"}, scope="user")
        batch = IRBatch([cat, other, raw])
        zero = retrieval.RetrievalFlags(semantic_zero_no_vector=True)
        result = retrieval.search_batch(batch, "cat", vector_scores={"clm:other": 0.5}, flags=zero)
        self.assertIsInstance(result, SearchResult)
        self.assertIs(result.candidates[0].record, cat)
        self.assertAlmostEqual(result.candidates[0].score, 0.42, places=12)
        self.assertEqual(result.candidates[0].reasons, ["lexical=1.00", "semantic=0.00", "graph=0.00", "temporal=0.20"])
        self.assertIs(by_id(result)["clm:other"].evidence[0], raw)
        self.assertEqual(result.to_dict()["candidates"][0]["score"], 0.42)

        # Reciprocal rank: clm:cat first in lexical, second in temporal.
        dated = rec("clm:dated", RecordKind.CLM, {"text": "dog"}, t0="2024-01-01")
        rrf = retrieval.search_batch(IRBatch([cat, dated]), "cat", vector_scores={"x": 0.0},
                                     flags=retrieval.RetrievalFlags(fusion="rrf", semantic_zero_no_vector=True))
        self.assertAlmostEqual(by_id(rrf)["clm:cat"].score, 0.033060, places=6)
        with self.assertRaisesRegex(ValueError, "rrf_k must be at least 1"):
            retrieval.search_batch(batch, "cat", flags=retrieval.RetrievalFlags(fusion="rrf", rrf_k=0))

    def test_inputs(self):
        sym = rec("sym:1", RecordKind.SYM, {"symbol": "k8s", "expansion": "kubernetes cluster", "ambiguity": 0.1})
        raw_a = rec("raw:a", RecordKind.RAW, {"content": "kubernetes"})
        clm = rec("clm:1", RecordKind.CLM, {"text": "cluster"}, t0="2024-05-01T00:00:00+00:00")
        batch = IRBatch([sym, raw_a, clm])
        index = bm25.BM25Index()
        index.add("raw:a", "k8s")
        result = retrieval.search_batch(batch, "k8s", include_raw=True, bm25_index=index, limit=10)
        self.assertEqual(result.query, "kubernetes cluster")
        self.assertEqual(by_id(result)["raw:a"].reasons[0], "lexical=0.50")  # BM25 0.29 < plain 0.50

        class Scores:
            def score(self, query):
                return {"raw:a": 4.0, "clm:1": 2.0}

        duck = retrieval.search_batch(batch, "zz", include_raw=True, bm25_index=Scores(), limit=10)
        self.assertEqual(by_id(duck)["raw:a"].reasons[0], "lexical=1.00")
        self.assertEqual(by_id(duck)["clm:1"].reasons[0], "lexical=0.00")

        window = (dt.datetime(2024, 5, 1), dt.datetime(2024, 5, 31))
        windowed = retrieval.search_batch(batch, "", temporal_window=window)
        self.assertEqual(by_id(windowed)["clm:1"].reasons[3], "temporal=1.00")
        aware = retrieval.search_batch(batch, "", temporal_reference=dt.datetime(2024, 5, 31, tzinfo=UTC))
        self.assertEqual(by_id(aware)["clm:1"].reasons[3], "temporal=0.37")
        self.assertEqual(retrieval.search_batch(batch, "x", scope="nowhere").candidates, [])
        self.assertEqual(retrieval.search_batch(batch, "x", limit=0).candidates, [])

    def test_raw_search_and_helpers(self):
        records = [rec("raw:1", RecordKind.RAW, {"content": "Ent:Alice met bob bob"}),
                   rec("clm:1", RecordKind.CLM, {"content": "bob"}),
                   rec("raw:2", RecordKind.RAW, {"content": "BOB"})]
        result = retrieval.raw_search(records, "bob ent:alice", limit=5)
        self.assertEqual([c.record.id for c in result.candidates], ["raw:1", "raw:2"])
        self.assertIs(result.candidates[0].record, records[0])
        self.assertEqual(result.candidates[0].score, 2.0)
        self.assertEqual(result.candidates[0].reasons, ["raw_overlap=2"])
        self.assertEqual(retrieval._expand_query("show  k8s\tpods K8s", {"k8s": "kubernetes cluster"}),
                         "show kubernetes cluster pods K8s")
        self.assertEqual(retrieval._reasons({"lexical": 0.125, "semantic": 0.375, "graph": -0.001, "temporal": 1}),
                         ["lexical=0.12", "semantic=0.38", "graph=-0.00", "temporal=1.00"])
        self.assertEqual(retrieval._tokens("2024-05-01T10:00:00+00:00"), ["2024-05-01t10:00:00", "00:00"])


if __name__ == "__main__":
    unittest.main()
