"""Module-level names of the landed modules that the package publishes beside
their public operations: the module loggers, the private steps of the
memory API, the fusions and temporal patterns of the search, the
orchestrator's leg execution and the steps of the self-hosted servers. Each
is checked against the public operation it serves."""
import argparse
import io
import json
import logging
import os
import re
import sqlite3
import tempfile
import unittest

from vesk_runtime import IRBatch, MIRLRecord, RecordKind, VeskRuntime
from vesk_runtime import multi_speaker_facts as msf
from vesk_runtime import nl_extract, public_api, retrieval, runtime, selfhost, selfhost_mcp, server, storage, temporal
from vesk_runtime import sentence_grounded_facts as sgf
from vesk_runtime.models import HashEmbeddingModel
from vesk_runtime.retrieval_orchestrator import orchestrator
from vesk_runtime.storage import SQLiteStore
from vesk_runtime.vector import SQLiteVectorIndex

PUBLISHED = {
    runtime: ["LOGGER"],
    server: ["LOGGER"],
    selfhost: ["LOGGER", "_port_argument", "_run_selfhost"],
    selfhost_mcp: ["MAX_MCP_LINE_BYTES", "_handle_jsonrpc_message", "_call_tool", "_write_jsonrpc", "_run_mcp",
                   "_OVERSIZED_LINE", "_read_capped_lines", "_read_capped_binary_lines"],
    public_api: ["_public_memories", "_candidate_text"],
    retrieval: ["_fuse_weighted", "_fuse_rrf"],
    temporal: ["_TEMPORAL_RE", "_RELATIVE_RE"],
    storage: ["_load_record_by_id"],
    nl_extract: ["_PAIRED_QUOTES", "_QUOTE_CLOSERS", "_TERMINAL_PUNCTUATION", "_BOUNDARY", "_CLAUSE_BOUNDARY",
                 "_UNSAFE_SUBJECT_PREFIX"],
    sgf: ["SENTENCE_FACT_PROMPT_VERSION", "SENTENCE_FACT_SYSTEM", "SENTENCE_FACT_SCHEMA", "build_sentence_fact_prompt",
          "sentence_fact_prompt_fingerprint", "_FIRST_PERSON", "_FACT_FIRST_PERSON", "_SPACE", "_WORD", "_NUMBER",
          "_NEGATION", "_SENTENCE_PUNCTUATION"],
    msf: ["_CAP_TOKEN", "_LEADING_PRONOUN", "_FIRST_PERSON", "_ALPHA_WORD", "_CONTENT_WORD", "_COMPOUND_EVIDENCE",
          "_QUOTED_EVIDENCE", "_NON_NAME_CAPS", "_CONTENT_STOPWORDS", "_DROPPABLE_EVIDENCE_PREFIX", "_REPORTING_WORDS",
          "_CONTENT_EQUIVALENTS", "_MODALITY_EQUIVALENTS"],
}


class PublishedNames(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "m.db")

    def tearDown(self):
        self.dir.cleanup()

    def test_every_name_is_published(self):
        for module, names in PUBLISHED.items():
            for name in names:
                with self.subTest(module=module.__name__, name=name):
                    self.assertTrue(hasattr(module, name))
        self.assertTrue(callable(orchestrator.RetrievalOrchestrator._execute))
        self.assertTrue(callable(server.RateLimiter._purge))
        self.assertTrue(callable(SQLiteVectorIndex._fingerprint))

    def test_loggers_are_the_module_loggers(self):
        for module in (runtime, server, selfhost):
            with self.subTest(module=module.__name__):
                self.assertIs(module.LOGGER, logging.getLogger(module.__name__))

    def test_memory_entries_are_the_recall_entries(self):
        with VeskRuntime(self.path) as rt:
            for text in ("Ada prefers green tea.", "Bob drinks black coffee.", "Ada prefers green tea!"):
                public_api.remember(rt, {"text": text})
            answer = public_api.recall(rt, {"query": "green tea", "limit": 2})
            query = public_api.parse_memory_query({"query": "green tea", "limit": 2})
            result = rt.search_ir("green tea", ns=public_api._internal_namespace(query.namespace, None),
                                  scope=query.scope, budget=2, lens="general")
            self.assertEqual(public_api._public_memories(result.candidates, limit=2), answer["memories"])
            self.assertEqual([public_api._candidate_text(c) for c in result.candidates][:1],
                             [answer["memories"][0]["text"]])
            with self.assertRaises(TypeError):
                public_api._public_memories(result.candidates, 2)  # limit is given by name only

    def test_fusions(self):
        cat = MIRLRecord(id="clm:cat", kind=RecordKind.CLM, attrs={"text": "cat"})
        dog = MIRLRecord(id="clm:dog", kind=RecordKind.CLM, attrs={"text": "dog"}, evidence=["raw:a", "none"])
        raw = MIRLRecord(id="raw:a", kind=RecordKind.RAW, attrs={"content": "a dog"})
        scored = [(cat, {"lexical": 1.0, "semantic": 0.0, "graph": 0.0, "temporal": 0.2}),
                  (dog, {"lexical": 0.0, "semantic": 0.5, "graph": 0.0, "temporal": 0.0})]
        by_id = {r.id: r for r in (cat, dog, raw)}
        weights = [("lexical", 0.4), ("semantic", 0.6), ("graph", 0.0), ("temporal", 0.1)]
        fused = retrieval._fuse_weighted(scored, by_id, weights)
        self.assertEqual([c.record.id for c in fused], ["clm:cat", "clm:dog"])  # in scored order, unsorted
        self.assertAlmostEqual(fused[0].score, 0.42, places=12)
        self.assertAlmostEqual(fused[1].score, 0.3, places=12)
        self.assertEqual(fused[0].reasons, ["lexical=1.00", "semantic=0.00", "graph=0.00", "temporal=0.20"])
        self.assertEqual([e.id for e in fused[1].evidence], ["raw:a"])  # a missing id is skipped
        with self.assertRaises(KeyError):
            retrieval._fuse_weighted(scored, by_id, [("nope", 1.0)])
        rrf = retrieval._fuse_rrf(scored, by_id, k=60)
        self.assertEqual({c.record.id for c in rrf}, {"clm:cat", "clm:dog"})
        self.assertGreater(rrf[0].score, 0)
        with self.assertRaisesRegex(ValueError, "^rrf_k must be at least 1: 0$"):
            retrieval._fuse_rrf(scored, by_id, k=0)

    def test_temporal_patterns(self):
        self.assertTrue(temporal._TEMPORAL_RE.flags & re.IGNORECASE)
        self.assertTrue(temporal._RELATIVE_RE.flags & re.IGNORECASE)
        found = [m.group(0) for m in temporal._TEMPORAL_RE.finditer("On 2024-01-02, in MARCH 2024, 3 days ago")]
        self.assertEqual(found, ["2024-01-02", "MARCH 2024", "3 days ago"])
        m = temporal._RELATIVE_RE.search("we met Three Weeks ago")
        self.assertEqual(m.groupdict(), {"count": "Three", "unit": "Weeks", "direction": "ago"})
        self.assertIsNone(temporal._RELATIVE_RE.search("thirteen weeks ago"))

    def test_orchestrator_execute_is_the_search_uncut(self):
        with VeskRuntime(self.path) as rt:
            for text in ("Ada prefers green tea.", "Bob likes green apples.", "Carol drinks tea."):
                public_api.remember(rt, {"text": text})
            orch = orchestrator.RetrievalOrchestrator(rt)
            plan, leg_hits, latency, total_ms, ranked = orch._execute("green tea", budget=1)
            self.assertEqual(plan, orch.plan("green tea", budget=1))
            self.assertEqual(list(leg_hits), [leg.name for leg in plan.legs])
            self.assertEqual(list(latency), [leg.name for leg in plan.legs])
            self.assertIsInstance(total_ms, float)
            self.assertGreater(len(ranked), 1)
            wide = orch.search("green tea", budget=len(ranked))
            self.assertEqual([c.record.id for c in ranked], [c.record.id for c in wide.candidates])

    def test_rate_limiter_purge(self):
        limiter = server.RateLimiter(5)
        self.assertTrue(limiter.check("a"))
        stamp = limiter.hits["a"][-1]
        self.assertIsNone(limiter._purge(stamp))  # a stamp inside the window keeps the key
        self.assertEqual(list(limiter.hits), ["a"])
        limiter._purge(stamp + 1.0)
        self.assertEqual(limiter.hits, {})

    def test_load_record_by_id_on_the_callers_connection(self):
        with VeskRuntime(self.path) as rt:
            rt.persist_ir(IRBatch([MIRLRecord(id="clm:a", kind=RecordKind.CLM,
                                              attrs={"subject": "ada", "predicate": "likes", "object": "tea"})]))
            connection = rt.store._connect()
            try:
                record = storage._load_record_by_id(connection, "clm:a")
                self.assertEqual((record.id, record.attrs["object"]), ("clm:a", "tea"))
                self.assertIsNone(storage._load_record_by_id(connection, "clm:none"))
                connection.execute("update ir_records set payload_json = replace(payload_json, 'tea', 'milk')")
                self.assertEqual(storage._load_record_by_id(connection, "clm:a").attrs["object"], "milk")
                connection.rollback()  # the uncommitted write was seen on this connection only
            finally:
                connection.close()

    def test_vector_cache_fingerprint_follows_the_rows_of_its_filter(self):
        store = SQLiteStore(self.path)
        index = SQLiteVectorIndex(self.path, HashEmbeddingModel())
        index.ensure_schema()
        connection = sqlite3.connect(self.path)
        try:
            self.assertEqual(index._fingerprint(connection, 64, None, None), (0, ""))
            index.index_records([MIRLRecord(id="clm:a", kind=RecordKind.CLM, ns="n1", scope="s",
                                            attrs={"subject": "a", "predicate": "b", "object": "c"},
                                            updated_at="2025-01-01T00:00:00+00:00")])
            now = (1, "2025-01-01T00:00:00+00:00")
            self.assertEqual(index._fingerprint(connection, 64, None, None), now)
            self.assertEqual(index._fingerprint(connection, 64, "n1", "s"), now)
            self.assertEqual(index._fingerprint(connection, 64, "n2", None), (0, ""))
            self.assertEqual(index._fingerprint(connection, 8, None, None), (0, ""))
        finally:
            connection.close()
            store.close()

    def test_selfhost_port_argument(self):
        self.assertEqual(selfhost._port_argument(" 8080 "), 8080)
        for value, message in (("x", "port must be an integer"), ("0", "port must be between 1 and 65535"),
                               ("65536", "port must be between 1 and 65535")):
            with self.subTest(value=value):
                with self.assertRaisesRegex(argparse.ArgumentTypeError, "^" + message + "$"):
                    selfhost._port_argument(value)

    def test_mcp_steps(self):
        with VeskRuntime(self.path) as rt:
            self.assertEqual(selfhost_mcp._handle_jsonrpc_message(rt, {"jsonrpc": "2.0", "id": 7, "method": "ping"}),
                             {"id": 7, "jsonrpc": "2.0", "result": {}})
            self.assertIsNone(selfhost_mcp._handle_jsonrpc_message(
                rt, {"jsonrpc": "2.0", "method": "notifications/initialized"}))
            stored = selfhost_mcp._call_tool(rt, "vesk_remember", {"text": "Dana rides a bike."})
            self.assertFalse(stored["isError"])
            found = selfhost_mcp._call_tool(rt, "vesk_recall", {"query": "bike"})
            self.assertEqual(found["structuredContent"]["memories"][0]["text"], "Dana rides a bike.")
            refused = selfhost_mcp._call_tool(rt, "vesk_recall", {})
            self.assertTrue(refused["isError"])
        out = io.StringIO()
        selfhost_mcp._write_jsonrpc(out, {"b": 1, "a": "\u00e9"})
        self.assertEqual(out.getvalue(), '{"a":"\\u00e9","b":1}\n')
        self.assertEqual(json.loads(out.getvalue()), {"a": "\u00e9", "b": 1})
        self.assertIsInstance(selfhost_mcp.MAX_MCP_LINE_BYTES, int)

    def test_mcp_line_readers(self):
        marker = selfhost_mcp._OVERSIZED_LINE
        data = b'{"a":1}\n' + b"x" * 20 + b"\n" + b"\xc3\xa9\n" + b"tail"
        want = ['{"a":1}\n', marker, "\u00e9\n", "tail"]
        self.assertEqual(list(selfhost_mcp._read_capped_binary_lines(io.BytesIO(data), 10)), want)
        # A stream with a byte buffer is read through it; one without, by its own lines.
        wrapped = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8")
        self.assertEqual(list(selfhost_mcp._read_capped_lines(wrapped, 10)), want)
        text = io.StringIO("ab\n" + "\u00e9" * 6 + "\nlast")
        got = list(selfhost_mcp._read_capped_lines(text, 5))
        self.assertEqual(got, ["ab\n", marker, "last"])
        self.assertIs(got[1], marker)
        with self.assertRaises(UnicodeDecodeError):  # byte-mode lines decode strictly
            list(selfhost_mcp._read_capped_binary_lines(io.BytesIO(b"\xff\n"), 10))


class ExtractionVocabulary(unittest.TestCase):
    """The patterns and word lists of claim grounding and of both fact validators, each checked against the
    operation that reads it."""

    def test_quotation_tables(self):
        quotes = nl_extract._PAIRED_QUOTES
        self.assertEqual(len(quotes), 6)
        self.assertEqual(quotes["\u201c"], "\u201d")
        self.assertEqual(nl_extract._QUOTE_CLOSERS, frozenset(quotes.values()))
        for opening, closing in quotes.items():
            with self.subTest(opening=opening):
                text = "He said " + opening + "stop" + closing + " loudly"
                self.assertTrue(nl_extract._inside_direct_speech_quotes(text, 10))
                self.assertFalse(nl_extract._inside_direct_speech_quotes(text, len(text) - 2))
                self.assertTrue(nl_extract._has_quote_delimiter(opening + "x", 0, 2))
                if closing != "\u2019":  # the right single mark is also the apostrophe
                    self.assertTrue(nl_extract._has_quote_delimiter("a" + closing + "b", 0, 3))
        self.assertFalse(nl_extract._has_quote_delimiter("Ann\u2019s", 0, 5))

    def test_terminal_punctuation_and_boundary(self):
        self.assertEqual(nl_extract._TERMINAL_PUNCTUATION, frozenset(".?!"))
        self.assertTrue(nl_extract._terminal_suffix_only(" ".join(nl_extract._TERMINAL_PUNCTUATION) + " "))
        for other in ",;:\u2026":
            self.assertFalse(nl_extract._terminal_suffix_only(other))
        self.assertEqual(nl_extract._BOUNDARY, r"(?<!\w){body}(?!\w)")
        source = "New  York, new york and NewYork or New York's"
        pattern = re.compile(nl_extract._BOUNDARY.format(body=r"New\s+York"), re.IGNORECASE)
        self.assertEqual([(s.start, s.end) for s in nl_extract._contiguous_source_spans("new york", source, "object")],
                         [m.span() for m in pattern.finditer(source)])

    def test_clause_patterns(self):
        boundary = nl_extract._CLAUSE_BOUNDARY
        self.assertTrue(boundary.flags & re.IGNORECASE)
        source = "Ann left; BUT Ben stayed, which was odd] and then"
        for start, end in ((10, 14), (14, 23), (0, 3)):
            with self.subTest(start=start):
                ends = [m.end() for m in boundary.finditer(source) if m.end() <= start]
                starts = [m.start() for m in boundary.finditer(source) if m.start() >= end]
                self.assertEqual(nl_extract.clause_window(source, start, end),
                                 (ends[-1] if ends else 0, starts[0] if starts else len(source)))
        prefix = nl_extract._UNSAFE_SUBJECT_PREFIX
        for subject in ("Allegedly Ann", "  according   to Ann", "Maybe Ann", "Rumour Ann", "Ann", "Maybelle"):
            with self.subTest(subject=subject):
                span = nl_extract.GroundedSpan("subject", subject, 0, len(subject))
                self.assertEqual(nl_extract._required_field_is_safe(span), prefix.match(subject) is None)

    def test_sentence_fact_patterns(self):
        self.assertEqual(sgf._SENTENCE_PUNCTUATION, frozenset(".?!"))
        text = "I paid 1,250.50 today.  Привет! we left... my cat is 3?! Wow"
        # The Cyrillic sentence has no ASCII letter or digit: dropped.
        self.assertEqual(sgf._segment_sentences(text), [("I paid 1,250.50 today.", 0, 22), ("we left...", 32, 42),
                                                       ("my cat is 3?!", 43, 56), ("Wow", 57, 60)])
        self.assertEqual(sgf.first_person_declarative_sentences(text), ["I paid 1,250.50 today."])
        self.assertTrue(sgf._FIRST_PERSON.flags & re.IGNORECASE)
        for value, normalized in (("  Ann \t\n MARIE ", "ann marie"), ("x", "x"), ("", "")):
            self.assertEqual(sgf._normalized(value), normalized)
        turn = "I paid 1,000 dollars in 2019. I don't eat meat."
        for fact, index, expected in (("Ann paid 1000 dollars in 2019.", 0, "number_dropped"),
                                      ("Ann paid 1,000 dollars.", 0, "number_dropped"),
                                      ("Ann paid 1,000 dollars in 2019.", 0, None),
                                      ("Ann paid 1,000 dollars in 2019 and 2020.", 0, "no_lexical_support"),
                                      ("Ann eats meat.", 1, "negation_dropped"),
                                      ("Ann never eats meat.", 1, None), ("Ann NOT eat meat.", 1, None)):
            with self.subTest(fact=fact):
                _, reason = sgf.validate_sentence_grounded_fact_with_reason(
                    {"fact": fact, "evidence_sentence_index": index}, speaker="Ann", source_text=turn)
                self.assertEqual(reason, expected)
        _, reason = sgf.validate_sentence_grounded_fact_with_reason(
            {"fact": "Ann and we paid.", "evidence_sentence_index": 0}, speaker="Ann", source_text=turn)
        self.assertTrue(sgf._FACT_FIRST_PERSON.search("Ann and we paid."))
        self.assertEqual(reason, "fact_has_first_person")

    def test_multi_speaker_token_patterns_and_words(self):
        text = "My sister O'Neil and I LOVE jazz; Ida plans 3.5 km walks, x2 A-Team."
        self.assertEqual(msf._cap_tokens(text), {"my", "o'neil", "love", "ida", "a-team"})
        self.assertEqual(msf._groundable_cap_tokens(text), {"o'neil", "love", "ida", "a-team"})
        # Stop words ("my", "i") and capitalised words left out; "and" is no stop word here.
        self.assertEqual(msf._content_sequence(text), ("sister", "and", "jazz", "plans", "3.5", "km", "walks", "x", "2"))
        self.assertEqual(msf._content_sequence("I loved jazz and own a cat"), ("like_past", "jazz", "and",
                                                                              "possess_present", "cat"))
        self.assertEqual(msf._modality_tokens(text), {"plan"})
        self.assertEqual(msf._modality_tokens("I might start, maybe"), {"may", "start", "maybe"})
        self.assertEqual((len(msf._CONTENT_EQUIVALENTS), len(msf._MODALITY_EQUIVALENTS)), (20, 32))
        self.assertEqual((len(msf._NON_NAME_CAPS), len(msf._CONTENT_STOPWORDS)), (18, 46))

    def test_multi_speaker_refusal_patterns(self):
        def reason(fact, evidence, speaker="Ida"):
            return msf.validate_multi_speaker_fact_with_reason(
                {"fact": fact, "evidence_sentence_index": 0}, speaker=speaker, source_text=evidence)[1]
        for fact, refused in (("She adopted a puppy.", True), ("It rained.", True), ("Ida adopted a puppy.", False)):
            with self.subTest(fact=fact):
                self.assertEqual(reason(fact, "I adopted a puppy.") == "unresolved_pronoun_subject", refused)
        for evidence, refused in (("I adopted a puppy, then a cat.", True), ("I adopted a rock-and-roll puppy.", True),
                                  ("I adopted a puppy - a cat.", True), ("I adopted a well-known puppy.", False)):
            with self.subTest(evidence=evidence):
                self.assertEqual(reason("Ida adopted a puppy.", evidence) == "compound_evidence", refused)
        for evidence, reported in (("I said I adopted a puppy.", True), ("I adopted a \u201cpuppy\u201d.", True),
                                   ("I adopted a puppy.", False)):
            with self.subTest(evidence=evidence):
                self.assertEqual(reason("Ida adopted a puppy.", evidence) == "reported_claim", reported)
        self.assertIn("sister", msf._DROPPABLE_EVIDENCE_PREFIX)
        self.assertNotIn("neighbour", msf._DROPPABLE_EVIDENCE_PREFIX)
        self.assertIsNone(reason("Leontine adopted a puppy.", "My sister Leontine adopted a puppy."))
        self.assertEqual(reason("Leontine adopted a puppy.", "My neighbour Leontine adopted a puppy."),
                         "no_lexical_support")
        self.assertTrue(msf._FIRST_PERSON.search("ours"))


if __name__ == "__main__":
    unittest.main()
