"""The multi-speaker and sentence-fact modules as the host sees them: the
prompt constants, reply items given as host objects, and the fact record."""

import unittest

from vesk_runtime import multi_speaker_facts as msf
from vesk_runtime import sentence_grounded_facts as sgf


class MultiSpeakerFacts(unittest.TestCase):
    def test_prompt_constants(self):
        self.assertEqual(len(msf.MULTI_SPEAKER_FACT_SYSTEM), 1112)
        self.assertEqual(msf.MULTI_SPEAKER_FACT_PROMPT_VERSION, "multi-speaker-grounded/1")
        self.assertEqual(msf.MULTI_SPEAKER_FACT_SCHEMA["properties"]["facts"]["maxItems"], 8)
        self.assertEqual(
            msf.multi_speaker_fact_prompt_fingerprint(),
            "1748634df2079c668df7c593ce37165df1454af228998b73237b418a9695285a",
        )
        prompt = msf.build_multi_speaker_fact_prompt(speaker="Ida", source_text="I met Zoë.")
        self.assertTrue(prompt.endswith('\n["I met Zoë."]\nJSON:'))

    def test_validation_of_host_items(self):
        turn = "Leontine came over. She adopted a puppy."
        fact, reason = msf.validate_multi_speaker_fact_with_reason(
            {"fact": "Leontine adopted a puppy.", "evidence_sentence_index": 1},
            speaker="Ida", source_text=turn, ground_scope="turn")
        self.assertIsNone(reason)
        self.assertEqual(fact, sgf.SentenceGroundedFact("Leontine adopted a puppy.", "She adopted a puppy.", 20, 40))
        cases = [
            ([1], "item_not_object"),
            ({"fact": {1, 2}, "evidence_sentence_index": 0}, "fact_not_string"),
            ({"fact": "Ida adopted a puppy.", "evidence_sentence_index": True}, "evidence_index_not_integer"),
            ({"fact": "Ida adopted a puppy.", "evidence_sentence_index": 1.0}, "evidence_index_not_integer"),
            ({"fact": "Ida adopted a puppy.", "evidence_sentence_index": 10**30}, "evidence_index_out_of_range"),
        ]
        for item, expected in cases:
            with self.subTest(item=item):
                self.assertEqual(
                    msf.validate_multi_speaker_fact_with_reason(item, speaker="Ida", source_text="I adopted a puppy."),
                    (None, expected))
        with self.assertRaisesRegex(ValueError, r"^unknown ground_scope 'paragraph'$"):
            msf.validate_multi_speaker_fact([], speaker="Ida", source_text="x", ground_scope="paragraph")
        self.assertEqual(msf._binding_sequence("Oslo is nice. I love oslo."), ("@oslo", "nice", "like_present", "@oslo"))
        self.assertEqual(msf._modality_tokens("She could start soon, maybe."), frozenset({"can", "start", "maybe"}))

    def test_sentence_fact_record_and_validators(self):
        turn = "I moved to Oslo in 2019. I don't eat meat."
        fact = sgf.validate_sentence_grounded_fact(
            {"fact": "Ann moved to Oslo in 2019.", "evidence_sentence_index": 0}, speaker="Ann", source_text=turn)
        self.assertEqual(fact, sgf.SentenceGroundedFact("Ann moved to Oslo in 2019.", "I moved to Oslo in 2019.", 0, 24))
        self.assertEqual(hash(fact), hash(sgf.SentenceGroundedFact("Ann moved to Oslo in 2019.",
                                                                   "I moved to Oslo in 2019.", 0, 24)))
        with self.assertRaises(AttributeError):
            fact.fact = "x"
        self.assertEqual(
            sgf.validate_sentence_grounded_fact_with_reason(
                {"fact": "Ann eats meat.", "evidence_sentence_index": 1}, speaker="Ann", source_text=turn),
            (None, "negation_dropped"))
        self.assertTrue(sgf.has_exact_evidence_binding({"evidence_sentence_index": 1}, source_text=turn))
        self.assertFalse(sgf.sentence_fact_is_safe(
            fact="Ann moved to Oslo in 2019.", evidence_sentence="We moved to Oslo in 2019.", speaker="Ann"))
        self.assertEqual(sgf.first_person_declarative_sentences(turn), ["I moved to Oslo in 2019.", "I don't eat meat."])

    def test_facts_keep_the_clause_they_come_from(self):
        # Contractions read as their words, the speaker in a coordinated
        # subject, and what stands before the verb or above the clause kept.
        faithful = [("I'll phone Greta.", "Ann will phone Greta."), ("I\u2019m an architect.", "Ann is an architect."),
                    ("Rita and I run a bakery.", "Ann and Rita run a bakery."), ("I did the dishes.", "Ann did the dishes."),
                    ("My aunt and I run a kiosk.", "Ann and her aunt run a kiosk."),
                    ("I'd spoken to Hugo.", "Ann had spoken to Hugo."),
                    ("I lived in Perth, Scotland.", "Ann lived in Perth, Scotland."),
                    ("Last winter, I learned to knit.", "Ann learned to knit last winter.")]
        contradicting = [("I'm about to visit Lisbon.", "Ann visits Lisbon."), ("I seldom wear hats.", "Ann wears hats."),
                         ("I was told I won the raffle.", "Ann won the raffle."),
                         ("If I can, I'll retire early.", "Ann will retire early."),
                         ("I left Madrid for Seville.", "Ann left Seville for Madrid."),
                         ("I'll buy a tent once I get paid.", "Ann will buy a tent."),
                         ("I jog every second day.", "Ann jogs every day."),
                         ("I'd spoken to Hugo.", "Ann would speak to Hugo.")]
        for evidence, fact in faithful:
            with self.subTest(evidence=evidence):
                self.assertTrue(sgf.sentence_fact_is_safe(fact=fact, evidence_sentence=evidence, speaker="Ann"))
        for evidence, fact in contradicting:
            with self.subTest(evidence=evidence):
                self.assertFalse(sgf.sentence_fact_is_safe(fact=fact, evidence_sentence=evidence, speaker="Ann"))
                self.assertIsNone(msf.validate_multi_speaker_fact(
                    {"fact": fact, "evidence_sentence_index": 0}, speaker="Ann", source_text=evidence))

    def test_years_hedges_and_signs_by_structure(self):
        # A year before the subject is no unit of its number; a hedge before
        # the subject without a comma is kept like one set off by a comma; a
        # sign written in words is part of its number, to both validators.
        cases = [("In 2019 I moved to Leeds.", "Ann moved to Leeds in 2019.", None),
                 ("At 18 I left home.", "Ann left home at 18.", None),
                 ("In theory I finish on Friday.", "Ann finishes on Friday.", "no_lexical_support"),
                 ("In theory I finish on Friday.", "In theory, Ann finishes on Friday.", None),
                 ("At work, I handle the payroll.", "Ann handles the payroll.", None),
                 ("I am 200 euros overdrawn.", "Ann is 200 euros.", "number_dropped"),
                 ("I made a loss of 300 euros.", "Ann made 300 euros.", "number_dropped")]
        for evidence, fact, reason in cases:
            with self.subTest(evidence=evidence, fact=fact):
                item = {"fact": fact, "evidence_sentence_index": 0}
                self.assertEqual(
                    sgf.validate_sentence_grounded_fact_with_reason(item, speaker="Ann", source_text=evidence)[1], reason)
        self.assertEqual(msf.validate_multi_speaker_fact_with_reason(
            {"fact": "Ann is 200 euros.", "evidence_sentence_index": 0}, speaker="Ann",
            source_text="I am 200 euros overdrawn."), (None, "number_dropped"))

    def test_the_speakers_label_as_given(self):
        # A label that is also a modal or a verb, or that holds an apostrophe
        # in another form than the fact's, still names the speaker.
        for speaker, evidence, fact in (("Will", "I'm a welder.", "Will is a welder."),
                                        ("Rose", "I rose at six.", "Rose rose at six."),
                                        ("O\u2019Hara", "I sell kites.", "O'Hara sells kites.")):
            with self.subTest(speaker=speaker):
                self.assertTrue(sgf.sentence_fact_is_safe(fact=fact, evidence_sentence=evidence, speaker=speaker))
        self.assertFalse(sgf.sentence_fact_is_safe(fact="Will retires.", evidence_sentence="I will retire.",
                                                   speaker="Will"))


if __name__ == "__main__":
    unittest.main()
