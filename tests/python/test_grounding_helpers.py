"""The Python surface of the grounding text helpers: names, argument forms,
defaults, return shapes and a few known answers."""

import unittest

from vesk_runtime import derived_fact_context, nl_extract, sentence_grounded_facts
from vesk_runtime.nl_extract import GroundedSpan


class GroundedSpanRecordTest(unittest.TestCase):
    def test_value_semantics(self):
        a = GroundedSpan("subject", "I", 0, 1)
        b = GroundedSpan(field="subject", text="I", start=0, end=1)
        self.assertEqual(a, b)
        self.assertEqual(hash(a), hash(b))
        self.assertNotEqual(a, GroundedSpan("subject", "I", 5, 6))
        self.assertEqual(repr(a), "GroundedSpan(field='subject', text='I', start=0, end=1)")
        with self.assertRaises(AttributeError):
            a.start = 3


class SpanSearchTest(unittest.TestCase):
    def test_contiguous_source_spans_shape_and_cap(self):
        spans = nl_extract._contiguous_source_spans("teach", "We teach. She teaches.", "relation")
        self.assertIsInstance(spans, tuple)
        self.assertEqual(spans, (GroundedSpan("relation", "teach", 3, 8),))
        many = nl_extract._contiguous_source_spans("ox", "ox " * 200, field="name")
        self.assertEqual(len(many), 128)
        self.assertEqual(len(nl_extract._contiguous_source_spans("ox", "ox " * 200, "name", max_matches=3)), 3)
        for value in (42, None, ["ox"], {"a": 1}, "  "):
            self.assertEqual(nl_extract._contiguous_source_spans(value, "ox", "name"), ())

    def test_contiguous_source_span_field_is_keyword_only(self):
        span = nl_extract._contiguous_source_span("Community  Center", "at the community\ncenter.", field="where")
        self.assertEqual(span, GroundedSpan("where", "community\ncenter", 7, 23))
        self.assertIsNone(nl_extract._contiguous_source_span(3.5, "3.5", field="name"))
        with self.assertRaises(TypeError):
            nl_extract._contiguous_source_span("a", "a", "name")

    def test_small_predicates(self):
        self.assertTrue(nl_extract._word_internal_delimiter("don't", 3, 4))
        self.assertFalse(nl_extract._has_quote_delimiter("don\u2019t", 0, 5))
        self.assertTrue(nl_extract._has_quote_delimiter("the students' work", 0, 18))
        self.assertTrue(nl_extract._whitespace_only(""))
        self.assertFalse(nl_extract._terminal_suffix_only(" ,"))
        self.assertTrue(nl_extract._inside_direct_speech_quotes("She said \u201cwe won\u201d today", 12))
        self.assertFalse(nl_extract._inside_direct_speech_quotes("She said \u201cwe won\u201d today", 20))

    def test_clause_window_returns_pair(self):
        window = nl_extract.clause_window("Yesterday, the cook baked bread because he was hungry.", 11, 31)
        self.assertEqual(tuple(window), (10, 32))


class CoherenceTest(unittest.TestCase):
    def spans(self):
        return (GroundedSpan("subject", "I", 6, 7), GroundedSpan("relation", "teach", 8, 13),
                GroundedSpan("object", "pottery", 14, 21))

    def test_options_by_name(self):
        source = "Today I teach pottery."
        s, r, o = self.spans()
        self.assertFalse(nl_extract.grounded_sro_is_coherent(source, s, r, o))
        self.assertTrue(nl_extract.grounded_sro_is_coherent(source, s, r, o, evidence_start=6))
        self.assertTrue(nl_extract.grounded_sro_is_coherent(
            source, s, r, o, evidence_start=0, evidence_end=None, require_complete_clause=True,
            allowed_prefix_end=5))
        self.assertFalse(nl_extract.grounded_sro_is_coherent(source, s, r, o, allowed_prefix_end=3))
        self.assertFalse(nl_extract.grounded_sro_is_coherent(source, s, r, o, evidence_start=6, evidence_end=99))

    def test_duck_typed_spans(self):
        class Span:
            def __init__(self, field, text, start, end):
                self.field, self.text, self.start, self.end = field, text, start, end
        ok = nl_extract.grounded_sro_is_coherent(
            "I teach pottery.", Span("subject", "I", 0, 1), Span("relation", "teach", 2, 7),
            Span("object", "pottery", 8, 15), require_complete_clause=True)
        self.assertIs(ok, True)
        self.assertFalse(nl_extract._required_field_is_safe(Span("subject", "Rumor", 0, 5)))
        self.assertTrue(nl_extract._required_field_is_safe(GroundedSpan("object", "Rumor", 0, 5)))

    def test_coherent_required_spans(self):
        found = nl_extract._coherent_required_spans(
            {"subject": "I", "relation": "teach", "object": "pottery"}, "I teach pottery.")
        self.assertEqual(found, (GroundedSpan("subject", "I", 0, 1), GroundedSpan("relation", "teach", 2, 7),
                                 GroundedSpan("object", "pottery", 8, 15)))
        self.assertIsNone(nl_extract._coherent_required_spans({"subject": "I", "relation": "teach"}, "I teach x."))
        self.assertIsNone(nl_extract._coherent_required_spans(
            {"subject": 42, "relation": "teach", "object": "pottery"}, "42 teach pottery."))


class SegmentationTest(unittest.TestCase):
    def test_segment_sentences(self):
        self.assertEqual(sentence_grounded_facts._segment_sentences("I like tea. I like coffee."),
                         [("I like tea.", 0, 11), ("I like coffee.", 12, 26)])
        self.assertEqual(sentence_grounded_facts._segment_sentences(""), [])

    def test_segment_propositions(self):
        got = derived_fact_context.segment_propositions("[Alice 1:56 pm on 8 May, 2023] I went home. It was late!")
        self.assertIsInstance(got, list)
        self.assertEqual(got, [("[Alice 1:56 pm on 8 May, 2023] I went home.", 0, 43), ("It was late!", 44, 56)])
        self.assertEqual(derived_fact_context.segment_propositions("\u4f60\u597d\u3002 Ok."),
                         [("\u4f60\u597d\u3002 Ok.", 0, 7)])


class TurnPrefixTest(unittest.TestCase):
    def test_prefix_end(self):
        f = derived_fact_context.canonical_turn_prefix_end
        self.assertEqual(f("[Alice 1:56 pm on 8 May, 2023] Hi there", "Alice", "1:56 pm on 8 May, 2023"), 31)
        self.assertEqual(f("[Alice ] hi", speaker="Alice", timestamp=""), 9)
        self.assertIsNone(f("[Alice 2023-05-08]hi", "Alice", "2023-05-08"))
        for speaker, timestamp in ((None, "2023-05-08"), ("Alice", None), (42, ""), ("Alice", 2023)):
            self.assertIsNone(f("[Alice 2023-05-08] x", speaker, timestamp))

    def test_singular_first_person(self):
        f = derived_fact_context.is_singular_first_person
        self.assertTrue(f(" I "))
        self.assertTrue(f("MYSELF"))
        for value in ("we", "I'm", "", 1, None):
            self.assertIs(f(value), False)


if __name__ == "__main__":
    unittest.main()
