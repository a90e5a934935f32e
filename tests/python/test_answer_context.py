"""The answer context for conversations and counts through the extension:
vesk_runtime.conversation (intent, the VESK-CONV view, the answer-method
directive) and vesk_runtime.event_count_context (the count projection and its
VESK-COUNT texts), and the context answer of the runtime under the retrieval
flags' answer policies."""
import dataclasses
import enum
import json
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

# The fifteen texts of the answer-method directive, word for word, numbered in
# the order the directive joins them.
DIRECTIVE_TEXTS = (
    None,  # the texts are numbered from 1
    # 1
    ('Use the retrieved context as evidence.'),
    # 2
    ('Scan every EVIDENCE row before answering. Collect all candidate facts across turns, resolve '
     'aliases and pronouns, preserve temporal scope, deduplicate equivalent facts, and validate '
     'requested counts or dimensions before synthesizing the answer.'),
    # 3
    (' Return the complete supported set; do not stop after the first match.'),
    # 4
    (' This question asks for a complete set. Sweep every EVIDENCE row and collect each distinct '
     'supported item; related items are often mentioned in separate turns far apart, so do not stop '
     'after the first rows that mention the topic. Before answering, re-check the evidence for items '
     'your draft answer is missing. An answer that omits a supported item is incomplete; return '
     'the full deduplicated set.'),
    # 5
    (' This question asks for a set. Sweep every EVIDENCE row and include each item that DIRECTLY '
     'answers the specific question asked; such items are often in separate turns far apart, so '
     "do not stop after the first match. But match the question's scope exactly: do NOT add items "
     'that are merely related, adjacent, or mentioned nearby without themselves answering the question. '
     'Answer with precisely the responsive items \u2014 neither omitting a responsive one nor padding '
     'the set with extra ones.'),
    # 6
    (' Output contract: after reasoning, state only the answer itself. For a set, give every supported '
     'item on one line, separated by commas, with no numbering, no headers, and no per-item commentary. '
     'Never restate the question, never narrate where evidence came from, and never append additional '
     'context beyond what was asked.'),
    # 7
    (" Each context line's bracketed prefix is the timestamp of that message, and speakers describe "
     "events relative to it. Resolve relative time expressions such as 'yesterday', 'last Friday', "
     "'last week', 'last year', or 'a few months ago' into the absolute date or period they denote "
     "using that message's timestamp. When asked when something happened, give the resolved event "
     'time, not the time of the message that mentions it; when asked how long something took or '
     'how much time passed, compute the duration from the resolved event times.'),
    # 8
    (' If several dated mentions could match the question, first list each candidate event with '
     'its resolved date, then choose deliberately: for past-tense questions pick the instance consistent '
     "with the question's time reference; for future or planning questions pick the earliest planned "
     'occurrence. Never default to the first or most prominent mention.'),
    # 9
    (' You may combine the evidence with stable, widely known world knowledge only when it supports '
     "one high-confidence interpretation. If multiple plausible interpretations remain, answer 'unknown' "
     'rather than guess.'),
    # 10
    (' Do not add facts that are not supported by the context.'),
    # 11
    (" Do not answer 'unknown' when the context clearly supports one specific answer; reserve 'unknown' "
     "for questions the evidence genuinely does not address. For a 'how many' or 'how much' question, "
     'first list every distinct qualifying item or occurrence found in the evidence, then report '
     'the count of that list rather than estimating.'),
    # 12
    (' When the retrieved context describes a specific real-world named entity \u2014 a person, place, '
     'creative work, product, team, or game \u2014 through distinctive attributes or clues, and stable '
     'widely-known world knowledge identifies exactly one well-known entity matching those clues, '
     "NAME that entity rather than only describing it or answering 'unknown'. If the clues could "
     'plausibly fit more than one well-known entity, do not guess \u2014 name none and answer with what '
     'the context supports.'),
    # 13
    (' Before giving your final answer, verify your draft against the retrieved context in one pass.'),
    # 14
    (' Coverage: this question asks for a set, so re-scan every part of the retrieved context and '
     'ADD any qualifying item your draft left out \u2014 supported items are frequently stated in separate '
     'turns far apart.'),
    # 15
    (' Precision: REMOVE anything in your draft that the question did not ask for \u2014 extra facts, '
     'adjacent details, restated question text, or explanation \u2014 and keep only the exact information '
     'requested. Anchoring: confirm every part of the answer comes from the specific person, event, '
     'and time the question refers to, not a similar-looking but different one elsewhere in the '
     'context; when the question fixes a date or occasion, use only evidence matching it. Then output '
     'only the corrected answer.'),
)


def directive_of(*numbers):
    return "".join(DIRECTIVE_TEXTS[n] for n in numbers)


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

    def test_directive_texts_and_their_order(self):
        S, D = conversation.ConversationIntent.SET_COMPLETION, conversation.ConversationIntent.DIRECT
        cases = [
            (D, {}, (1, 10)),
            (S, {}, (1, 10)),
            (D, dict(conversation_adapter="conversation/1"), (2, 10)),
            (S, dict(conversation_adapter="conversation/1"), (2, 3, 10)),
            (S, dict(conversation_adapter="conversation/2"), (2, 4, 10)),
            (D, dict(conversation_adapter="conversation/2"), (2, 10)),
            (S, dict(conversation_adapter="conversation/3"), (2, 4, 6, 10)),
            (D, dict(conversation_adapter="conversation/3"), (2, 6, 10)),
            (S, dict(conversation_adapter="conversation/4"), (2, 5, 10)),
            (D, dict(conversation_adapter="conversation/4"), (2, 10)),
            (D, dict(temporal_policy="temporal/1"), (1, 7, 10)),
            (D, dict(temporal_policy="temporal/2"), (1, 7, 8, 10)),
            (D, dict(inference_policy="inference/high-confidence/1"), (1, 9)),
            (D, dict(inference_policy="inference/high-confidence/2"), (1, 9, 11)),
            (D, dict(inference_policy="inference/high-confidence/3"), (1, 9, 11, 12)),
            (D, dict(answer_contract="exact-answer/1"), (1, 10, 13, 15)),
            (S, dict(answer_contract="exact-answer/1"), (1, 10, 13, 14, 15)),
            (S, dict(conversation_adapter="conversation/3", inference_policy="inference/high-confidence/3",
                     temporal_policy="temporal/2", answer_contract="exact-answer/1"),
             (2, 4, 6, 7, 8, 9, 11, 12, 13, 14, 15)),
        ]
        for intent, kwargs, numbers in cases:
            with self.subTest(intent=intent, **kwargs):
                self.assertEqual(conversation.answer_method_directive(intent, **kwargs), directive_of(*numbers))
        covered = {n for _, _, numbers in cases for n in numbers}
        self.assertEqual(covered, set(range(1, 16)))
        self.assertEqual(len(directive_of(1, 10)), 94)
        dashed = [n for n in range(1, 16) if "\u2014" in DIRECTIVE_TEXTS[n]]
        self.assertEqual(dashed, [5, 12, 14, 15])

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
        self.assertEqual(ecc._split_memory("[Ann Lee] hi"), ("Ann Lee", "", "hi"))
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

    TURNS = ("[Ann 2023-05-01] I went hiking.", "[Ann 2023-05-09] We went hiking again with Bob.",
             "[Bob 2023-05-10] I did not go hiking.")

    def context(self, name, flags, query=QUESTION, turns=TURNS):
        with VeskRuntime(os.path.join(self.tmp.name, name + ".db")) as rt:
            for key, value in flags.items():
                rt.store.upsert_retrieval_flag_state(flag_key=key, flag_value=value)
            for turn in turns:
                public_api.remember(rt, {"text": turn})
            return public_api.context(rt, {"query": query})

    def test_a_count_keeps_to_the_speaker_named(self):
        # Only Ann Lee's first turn is a hike of hers: Mary ("many" is one
        # edit from her name) and Bob Stone went, and Ann Lee's other turns
        # deny it.
        turns = ("[Ann Lee 2023-05-01] I went hiking.", "[Mary 2023-05-02] I went hiking.",
                 "[Bob Stone 2023-05-03] I went hiking.", "[Ann Lee 2023-05-04] I cannot go hiking this week.",
                 "[Ann Lee 2023-05-05] I didnt go hiking.")
        flags = {"count_context_policy": "event-count/distinct/2"}
        for n, query in enumerate(("How many times did Ann go hiking?", "How many times did Ann Lee go hiking?")):
            with self.subTest(query=query):
                text = self.context("speaker%d" % n, flags, query=query, turns=turns)["context"]
                self.assertIn("|candidate_count=5|", text)
                self.assertIn("|direct_match_group_count=1|", text)

    def test_count_states_of_negations(self):
        states = {
            "[Ann 2023-05-01] I went hiking, which was not easy.": "observed",
            "[Ann 2023-05-02] I went hiking, not swimming.": "observed",
            "[Ann 2023-05-03] I cannot go hiking this week.": "negated",
            "[Ann 2023-05-04] I didnt go hiking.": "negated",
            "[Ann 2023-05-05] I wasn\u02bct able to go hiking.": "negated",
        }
        text = self.context("states", {"count_context_policy": "event-count/distinct/1"}, turns=tuple(states))["context"]
        rows = [json.loads(line.split("|", 2)[2]) for line in text.split("\n") if line.startswith("CANDIDATE|")]
        self.assertEqual({r["text"]: r["state"] for r in rows}, states)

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
        self.assertEqual(second["answer_directive"], directive_of(2, 5, 10))


if __name__ == "__main__":
    unittest.main()
