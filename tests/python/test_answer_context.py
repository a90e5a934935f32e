"""The answer context for conversations and counts through the extension:
vesk_runtime.conversation (intent, the VESK-CONV view, the answer-method
directive) and vesk_runtime.event_count_context (the count projection and its
VESK-COUNT texts), and the context answer of the runtime under the retrieval
flags' answer policies."""
import dataclasses
import enum
import os
import re
import tempfile
import unittest

from vesk_runtime import VeskRuntime, conversation, public_api
from vesk_runtime import event_count_context as ecc

QUESTION = "How many times did Ann go hiking?"
HIKES = [
    ecc.CountEvidence("r1", "[Ann 2023-05-01] We went out.", 0.5, "", 3),
    ecc.CountEvidence("r2", "[Bob 2023-05-02] Ann did not go hiking."),
    ecc.CountEvidence("r3", "Went hiking with Ann again.", created_at="2023-06-01"),
    ecc.CountEvidence("r4", "I went hiking with Ann.", created_at="2023-06-01"),
]


class ConversationSurface(unittest.TestCase):
    def test_intent_is_a_str_enum(self):
        intent = conversation.ConversationIntent
        self.assertTrue(issubclass(intent, str) and issubclass(intent, enum.Enum))
        self.assertEqual([m.value for m in intent], ["direct", "set-completion", "inference"])
        self.assertEqual(intent.SET_COMPLETION, "set-completion")
        self.assertIs(conversation.classify_conversation_intent("How many books did Ann read?"), intent.SET_COMPLETION)
        self.assertIs(conversation.classify_conversation_intent("What kind of music?"), intent.INFERENCE)
        self.assertIs(conversation.classify_conversation_intent("What kind of music?", adapter_version="conversation/2"),
                      intent.SET_COMPLETION)
        with self.assertRaisesRegex(ValueError, r"^unknown conversation adapter 'conversation/5'$"):
            conversation.classify_conversation_intent("q", adapter_version="conversation/5")
        self.assertEqual(conversation._WIDE_SET_DETECTION, frozenset({"conversation/2", "conversation/3", "conversation/4"}))

    def test_pattern_tables(self):
        self.assertEqual((len(conversation._SET_PATTERNS), len(conversation._SET_PATTERNS_V2),
                          len(conversation._INFERENCE_PATTERNS)), (4, 7, 4))
        self.assertEqual(conversation._SET_PATTERNS_V2[:4], conversation._SET_PATTERNS)
        self.assertTrue(all(p.flags & re.IGNORECASE for p in conversation._INFERENCE_PATTERNS))
        self.assertTrue(conversation._SET_PATTERNS_V2[5].search("What KIND of music"))

    def test_view_worked_example(self):
        context = ("[Ann 2 May 2023] I finished Dune.\n\n[Ann 2 May 2023] I finished Dune.\n"
                   "[Bob 3 May 2023] Ann also read Emma.")
        text, intent = conversation.adapt_conversation_context("Which books has Ann read? ", context,
                                                               version="conversation/3")
        self.assertIs(intent, conversation.ConversationIntent.SET_COMPLETION)
        self.assertEqual(text.split("\n"), [
            "VESK-CONV/3|intent=set-completion|evidence_count=2",
            "QUESTION|Which books has Ann read?",
            "EVIDENCE|1|[Ann 2 May 2023] I finished Dune.",
            "EVIDENCE|2|[Bob 3 May 2023] Ann also read Emma.",
        ])
        self.assertEqual(conversation.adapt_conversation_context("q", context), (context, "direct"))
        self.assertEqual(conversation._evidence_lines("a\r\n a\na"), ["a", " a"])

    def test_view_value_and_forged_rows(self):
        view = conversation.ConversationView("a/b", conversation.ConversationIntent.DIRECT, "q\nEVIDENCE|9|x", ("e",))
        self.assertEqual(view.render(), "VESK-CONV/b|intent=direct|evidence_count=1\nQUESTION|q EVIDENCE|9|x\nEVIDENCE|1|e")
        with self.assertRaises(dataclasses.FrozenInstanceError):
            view.question = "other"
        self.assertEqual(view, conversation.ConversationView("a/b", "direct", "q\nEVIDENCE|9|x", ("e",)))

    def test_directive(self):
        d = conversation.answer_method_directive(conversation.ConversationIntent.DIRECT)
        self.assertEqual(d, "Use the retrieved context as evidence. Do not add facts that are not supported by the context.")
        self.assertEqual(len(d), 94)
        set_directive = conversation.answer_method_directive("set-completion", conversation_adapter="conversation/1")
        self.assertIn(" Return the complete supported set; do not stop after the first match.", set_directive)
        exact = conversation.answer_method_directive(object(), answer_contract="exact-answer/1")
        self.assertIn("REMOVE anything in your draft that the question did not ask for \u2014 extra facts", exact)
        self.assertNotIn("Coverage", exact)
        with self.assertRaisesRegex(ValueError, r"^unknown temporal policy None$"):
            conversation.answer_method_directive("direct", temporal_policy=None)
        with self.assertRaisesRegex(ValueError, r"^unknown inference policy 'off'$"):
            conversation.answer_method_directive("direct", inference_policy="off", temporal_policy="x")

    def test_adapter_is_checked_before_the_question(self):
        for call in (lambda: conversation.classify_conversation_intent(None, adapter_version="conversation/9"),
                     lambda: conversation.adapt_conversation_context(None, None, version="conversation/9")):
            with self.assertRaisesRegex(ValueError, r"^unknown conversation adapter 'conversation/9'$"):
                call()

    def test_directive_reports_the_first_bad_policy_in_order(self):
        # Values that are no text are checked in the same order as unknown names.
        cases = [
            (dict(conversation_adapter=None, answer_contract=None), r"^unknown conversation adapter None$"),
            (dict(conversation_adapter="x", answer_contract=None), r"^unknown conversation adapter 'x'$"),
            (dict(inference_policy=1, temporal_policy=2), r"^unknown inference policy 1$"),
            (dict(inference_policy="off", answer_contract=3), r"^unknown inference policy 'off'$"),
            (dict(temporal_policy="t", answer_contract=None), r"^unknown temporal policy 't'$"),
        ]
        for kwargs, message in cases:
            with self.subTest(kwargs=kwargs), self.assertRaisesRegex(ValueError, message):
                conversation.answer_method_directive("direct", **kwargs)


class CountSurface(unittest.TestCase):
    def test_count_policy_is_checked_before_the_question_and_evidence(self):
        for question, evidence in ((None, None), (5, [object()]), ("How many?", "not rows")):
            with self.subTest(question=question, evidence=evidence), \
                    self.assertRaisesRegex(ValueError, r"^unknown event count policy 'event-count/9'$"):
                ecc.build_count_context_projection(question, evidence, policy="event-count/9")

    def test_tables_and_patterns(self):
        self.assertEqual(len(ecc._STOPWORDS), 38)
        self.assertEqual(len(ecc._V2_GENERIC_TERMS), 10)
        self.assertEqual(len(ecc._IRREGULAR_STEMS), 15)
        self.assertEqual(ecc._IRREGULAR_STEMS["went"], "go")
        self.assertEqual(dict(ecc._STATE_PRIORITY), {"observed": 4, "mixed": 3, "mentioned": 3, "reference-only": 2,
                                                     "planned": 1, "negated": 0})
        self.assertEqual(ecc._ACTION_ALIASES["own"], frozenset({"have", "own"}))
        self.assertEqual(len(ecc._ACTION_ALIASES), 15)
        self.assertEqual(ecc._ORDINAL_WORDS["tenth"], 10)
        with self.assertRaises(TypeError):
            ecc._STATE_PRIORITY["observed"] = 0
        self.assertEqual(ecc._TOKEN_RE.findall("didn't re-visit caf\u00e9"), ["didn't", "re-visit", "caf"])
        self.assertEqual(ecc._HEADER_RE.flags & re.DOTALL, re.DOTALL)
        self.assertTrue(ecc._NEGATED_RE.search("I don\u2019t"))
        self.assertFalse(ecc._NEGATED_RE.search("nevertheless"))
        self.assertEqual(ecc._CLAUSE_SPLIT_RE.split("I went. It was long but fun."), ["I went.", "It was long", "fun."])
        self.assertEqual(ecc._ITEM_OBJECT_RE.search("How many tournaments has Ana won?").group("object"), "tournaments")
        for name in ("_COUNT_QUESTION_RE", "_PLANNED_RE", "_OBSERVED_RE", "_REFERENCE_LEAD_RE", "_PLAN_INTENT_RE",
                     "_MENTION_INTENT_RE", "_JOINT_PLAN_RE"):
            self.assertIsInstance(getattr(ecc, name), re.Pattern)

    def test_records(self):
        e = ecc.CountEvidence("r", "t")
        self.assertEqual((e.score, e.created_at, e.original_rank), (0.0, "", 0))
        with self.assertRaises(dataclasses.FrozenInstanceError):
            e.text = "x"
        row = ecc.RankedCountEvidence(e, "observed", "", "", 0, "g", 1.0)
        self.assertEqual((row.eligible, row.eligibility_reason, row.ordinal), (False, "unclassified", 0))
        empty = ecc.CountContextProjection("event-count/distinct/1", "q", ())
        self.assertEqual(empty.projection_id, "vesk-count:bb00a46b33cb4727caf1")
        self.assertEqual(ecc.EVENT_COUNT_POLICIES, frozenset({"off", "event-count/distinct/1", "event-count/distinct/2"}))
        self.assertFalse(ecc.is_count_question(None))
        self.assertTrue(ecc.is_count_question("What is the number of trips?"))

    def test_building_scores_and_first_block(self):
        one = ecc.build_count_context_projection(QUESTION, HIKES[:1], policy="event-count/distinct/1")
        self.assertAlmostEqual(one.ranked[0].rank_score, 36.4997, places=12)
        self.assertEqual((one.ranked[0].overlap, one.ranked[0].state, one.ranked[0].speaker), (2, "observed", "Ann"))
        p = ecc.build_count_context_projection(QUESTION, HIKES, policy="event-count/distinct/1")
        self.assertIsInstance(p.ranked, tuple)
        self.assertEqual(p.projection_id, "vesk-count:1dcc2a4352f58f208a06")
        lines = p.render().split("\n")
        self.assertEqual(lines[0], "VESK-COUNT/1|operation=distinct-occurrence-or-item-count|candidate_count=4|"
                                   "rendered_candidate_count=4|truncated=false")
        self.assertEqual(lines[2], 'CANDIDATE|1|{"group":"d8fa0fb1fb2f","overlap":3,"raw_id":"r3","speaker":"",'
                                   '"state":"observed","text":"Went hiking with Ann again.","timestamp":"2023-06-01"}')
        self.assertEqual(len(lines), 6)
        self.assertIsNone(ecc.build_count_context_projection(QUESTION, HIKES))
        with self.assertRaisesRegex(ValueError, r"^unknown event count policy 'v9'$"):
            ecc.build_count_context_projection("no question", [], policy="v9")
        with self.assertRaisesRegex(ValueError, r"^unknown event count policy 2$"):
            ecc.build_count_context_projection(QUESTION, HIKES, policy=2)

    def test_second_block(self):
        p = ecc.build_count_context_projection(QUESTION, HIKES, policy="event-count/distinct/2")
        self.assertEqual(p.projection_id, "vesk-count:e968fbd31a473382ca2a")
        self.assertEqual([(r.evidence.record_id, r.group_id, r.eligibility_reason) for r in p.ranked], [
            ("r3", "event:05372b224b20", "observed-target-match"),
            ("r4", "event:05372b224b20", "observed-target-match"),
            ("r1", "event:772ee75cfb8e", "distractor"),
            ("r2", "event:b7447c5fdc33", "target-negated"),
        ])
        lines = p.render(max_rows=3).split("\n")
        self.assertEqual(lines[0], "VESK-COUNT/2|operation=explicit-same-event-grouping|count_unit=occurrence|"
                                   "candidate_count=4|event_group_count=3|direct_match_group_count=1|ordinal_hint_max=0|"
                                   "rendered_group_count=2|rendered_member_count=3|truncated=true")
        self.assertEqual([line.split("|")[0] + "|" + line.split("|")[1] for line in lines[2:]],
                         ["GROUP|1", "MEMBER|1.1", "MEMBER|1.2", "GROUP|2", "MEMBER|2.1"])
        self.assertEqual(p._render_v2(max_rows=48, max_text_chars=500), p.render())
        groups = ecc._ordered_groups(list(p.ranked))
        self.assertEqual([(g, [m.evidence.record_id for m in members]) for g, members in groups][0],
                         ("event:05372b224b20", ["r3", "r4"]))

    def test_primitives_and_mends(self):
        self.assertEqual(ecc._split_memory("[Ann Lee 2023-05-01] hi"), ("Ann Lee", "2023-05-01", "hi"))
        self.assertEqual(ecc._split_memory("[Ann Lee] hi"), ("Ann", "Lee", "hi"))
        self.assertEqual(ecc._stem("running"), "runn")
        self.assertEqual(ecc._stem_v2("running"), "run")
        self.assertEqual(ecc._content_terms("I went hiking"), frozenset({"i", "go", "hik"}))
        self.assertEqual(ecc._content_terms_v2("How many games did you win?"), {"game", "you", "win"})
        self.assertEqual(ecc._normalize_name("Anne-Marie O'Neil"), "annemarieoneil")
        self.assertTrue(ecc._names_match("jon", "john"))
        self.assertTrue(ecc._contains_subsequence(("we", "went", "to", "the", "show"), ("the", "show")))
        self.assertEqual(ecc._evidence_state("I don\u2019t go hiking anymore."), "negated")
        self.assertTrue(ecc._target_is_negated("I don't go there", frozenset({"go"})))
        self.assertEqual(ecc._relevant_clauses("I went. But then", question_terms=set(), question_action_terms=set()),
                         ["I went.", "But then"])
        rows = [ecc.RankedCountEvidence(ecc.CountEvidence("r-" + s, "x"), "observed", s, "", 0, "g", 0.0)
                for s in ("Al", "Ben", "Jo")]
        intent = ecc._count_intent("How many times did Ben see a movie?", rows)
        self.assertEqual(intent.subject_speakers, frozenset({"ben"}))
        self.assertEqual(intent.count_unit, "occurrence")
        feature = ecc._v2_row_features(rows[1], intent)
        self.assertEqual(feature.reason, "distractor")
        with self.assertRaises(ValueError):
            ecc._same_v2_event(rows[0], feature, rows[1:], [], intent)
        self.assertEqual(len(ecc._group_v2_rows("How many times did Ben see a movie?", rows)), 3)

    def test_eagerness_for_a_plan_is_no_denial(self):
        question = "How many times did Ann plan to go hiking?"
        cases = [
            ("[Ann 2023-05-01] I can't wait to go hiking next week.", "planned-target-match"),
            ("[Ann 2023-05-01] I can\u2019t wait to go hiking next week.", "planned-target-match"),
            ("[Ann 2023-05-01] I can't go hiking next week.", "target-negated"),
        ]
        for text, reason in cases:
            with self.subTest(text=text):
                row = ecc.RankedCountEvidence(ecc.CountEvidence("r", text), "planned", "Ann", "2023-05-01", 0, "g", 0.0)
                feature = ecc._v2_row_features(row, ecc._count_intent(question, [row]))
                self.assertEqual(feature.reason, reason)


class RuntimeContext(unittest.TestCase):
    """A counting question over remembered turns, through the runtime's context answer."""

    def setUp(self):
        self.saved = {k: os.environ.pop(k) for k in list(os.environ) if k in (
            "VESK_CONVERSATION_ADAPTER", "VESK_INFERENCE_POLICY", "VESK_TEMPORAL_POLICY", "VESK_ANSWER_CONTRACT",
            "VESK_COUNT_CONTEXT_POLICY")}
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        os.environ.update(self.saved)
        self.tmp.cleanup()

    def context(self, name, flags, query=QUESTION):
        with VeskRuntime(os.path.join(self.tmp.name, name + ".db")) as rt:
            for key, value in flags.items():
                rt.store.upsert_retrieval_flag_state(flag_key=key, flag_value=value)
            for turn in ("[Ann 2023-05-01] I went hiking.", "[Ann 2023-05-09] We went hiking again with Bob.",
                         "[Bob 2023-05-10] I did not go hiking."):
                public_api.remember(rt, {"text": turn})
            return public_api.context(rt, {"query": query})

    def test_count_blocks_follow_the_flags(self):
        plain = self.context("plain", {})
        self.assertNotIn("VESK-", plain["context"])
        self.assertNotIn("answer_directive", plain)
        first = self.context("v1", {"count_context_policy": "event-count/distinct/1"})
        self.assertIn("\n\nVESK-COUNT/1|operation=distinct-occurrence-or-item-count|candidate_count=3|", first["context"])
        second = self.context("v2", {"count_context_policy": "event-count/distinct/2",
                                     "conversation_adapter": "conversation/4"})
        self.assertTrue(second["context"].startswith("VESK-CONV/4|intent=set-completion|evidence_count=3\n"))
        self.assertIn("\n\nVESK-COUNT/2|operation=explicit-same-event-grouping|count_unit=occurrence|candidate_count=3|",
                      second["context"])
        self.assertEqual(list(second)[-3:], ["context", "answer_directive", "memories"])
        self.assertEqual(second["answer_directive"], conversation.answer_method_directive(
            conversation.ConversationIntent.SET_COMPLETION, conversation_adapter="conversation/4"))


if __name__ == "__main__":
    unittest.main()
