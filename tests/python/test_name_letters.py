"""Names of every alphabet are read whole: the proper-noun runs, the
speaker of a turn, locations and capitalised entities of a compile, the
speakers a count question names, and the names both fact validators
compare. ASCII text reads exactly as the published patterns read it."""

import os
import tempfile
import unittest
from unittest import mock

from vesk_runtime import VeskRuntime, public_api
from vesk_runtime import multi_speaker_facts as msf
from vesk_runtime import nl
from vesk_runtime import sentence_grounded_facts as sgf

# Latin with diacritics, Greek, Cyrillic, a title-case initial, a name with a
# decomposed diaeresis and one with a non-ASCII digit.
NAMES = ["Zoë", "José", "Łódź", "Müller", "Émile", "Åsa", "Kraków", "Zürich", "Malmö", "Σοφία", "Αθήνα",
         "Иван", "Москва", "ǅemal", "Zoe\u0308", "Ana\u0663"]
TWO_WORD = ["Anna Müller", "José Núñez", "Σοφία Παππά", "Иван Петров"]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("VESK_NL_EXTRACTOR", "VESK_NL_REGEX_ENRICH")}
    env.update(extra)
    return mock.patch.dict(os.environ, env, clear=True)


def labels(batch, entity_type=None):
    return [r.attrs["label"] for r in batch.records
            if r.id.startswith("ent:") and entity_type in (None, r.attrs["entity_type"])]


def claims(batch, predicate):
    return [r.attrs["object"] for r in batch.records if r.id.startswith("clm:") and r.attrs["predicate"] == predicate]


class ProperNounRuns(unittest.TestCase):
    def test_the_issue_sentence(self):
        text = "Ilse flew to Kraków, then to Zürich and Malmö with Zoë and José. Émile met Åsa in Łódź."
        self.assertEqual(nl._proper_noun_runs(text),
                         ["Ilse", "Kraków", "Zürich", "Malmö", "Zoë", "José", "Émile", "Åsa", "Łódź"])

    def test_start_middle_and_end_of_a_sentence(self):
        for name in NAMES + TWO_WORD:
            for text in (f"{name} went home.", f"Yesterday we saw {name} at noon.", f"we all met {name}"):
                with self.subTest(text=text):
                    runs = nl._proper_noun_runs(text)
                    self.assertIn(name, runs)
                    self.assertFalse([r for r in runs if r != name and name.startswith(r)])

    def test_scripts_without_case_start_no_name(self):
        self.assertEqual(nl._proper_noun_runs("we went to 東京 with Ana"), ["Ana"])
        self.assertEqual(nl._proper_noun_runs("Ana東京 left"), ["Ana東京"])  # a started name goes on through them
        self.assertEqual(nl._proper_noun_runs("éric and ßtrasse"), [])  # no capital, no name

    def test_ascii_text_reads_as_the_published_pattern(self):
        texts = ["Ilse flew to Krakow, then to Zurich with Zoe and Jose.", "The Eiffel Tower is tall",
                 "R2D2 met C3PO and McDonald in New  York", "Then Alice And Bob met", "ABC def Ghi_jkl X-Men",
                 "caf\u00e9 Bob"]
        for text in texts:
            with self.subTest(text=text):
                expected, seen = [], set()
                for m in nl._PROPER_NOUN_RUN.finditer(text):
                    kept = [t for t in m.group(0).split() if t not in nl._NON_ENTITY_CAPS]
                    run = " ".join(kept)
                    if kept and run.lower() not in seen:
                        seen.add(run.lower())
                        expected.append(run)
                self.assertEqual(nl._proper_noun_runs(text), expected)


class Compile(unittest.TestCase):
    def compile(self, text, enrich=True):
        with clean_env(VESK_NL_REGEX_ENRICH="1" if enrich else ""):
            return nl.compile_nl(text)

    def test_names_are_stored_whole(self):
        for name in NAMES + TWO_WORD:
            for text in (f"{name} went home.", f"I met {name} today.", f"I saw {name}."):
                with self.subTest(text=text):
                    got = labels(self.compile(text))
                    self.assertIn(name, got)
                    self.assertFalse([g for g in got if g != name and name.startswith(g)])

    def test_speaker_header_location_and_capitalised_entity(self):
        for name in NAMES:
            with self.subTest(name=name):
                batch = self.compile(f"{name}: I went to Kraków. I came with Anna Müller.")
                self.assertEqual(labels(batch, "person"), [name])
                self.assertIn("Kraków", claims(batch, "location"))
                self.assertIn("Anna Müller", labels(batch))
        self.assertEqual(labels(self.compile("Zoë Ångström: I went to Paris."), "person"), ["Zoë Ångström"])
        # The speaker pattern keeps its shape: lower-case letters after the capital.
        self.assertEqual(labels(self.compile("ÉMILE: I went to Paris."), "person"), [])
        self.assertEqual(labels(self.compile("McDonald: I went to Paris."), "person"), [])

    def test_near_names_are_distinct_entities(self):
        batch = self.compile("Zoë met Zoe. José met Jose. Łódź is not Lodz. Müller met Mueller and Mäller.")
        ents = {r.attrs["label"]: r.id for r in batch.records if r.id.startswith("ent:")}
        for pair in (("Zoë", "Zoe"), ("José", "Jose"), ("Łódź", "Lodz"), ("Müller", "Mueller", "Mäller")):
            with self.subTest(pair=pair):
                self.assertTrue(all(p in ents for p in pair))
                self.assertEqual(len({ents[p] for p in pair}), len(pair))
        self.assertEqual(len(set(ents.values())), len(ents))


class RememberAndCounts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def context(self, name, query, turns):
        with VeskRuntime(os.path.join(self.tmp.name, name + ".db")) as rt:
            rt.store.upsert_retrieval_flag_state(flag_key="count_context_policy", flag_value="event-count/distinct/2")
            for turn in turns:
                public_api.remember(rt, {"text": turn})
            return public_api.context(rt, {"query": query})["context"]

    def test_remember_stores_whole_names(self):
        with clean_env(), VeskRuntime(os.path.join(self.tmp.name, "remember.db")) as rt:
            public_api.remember(rt, {"text": "Ilse flew to Kraków with Zoë and José."})
            public_api.remember(rt, {"text": "[Σοφία 2023-05-01] I met Иван in Αθήνα."})
            stored = [r.attrs["label"] for r in rt.store.load_ir().records if r.id.startswith("ent:")]
        self.assertEqual(sorted(stored), sorted(["Ilse", "Kraków", "Zoë", "José", "Σοφία", "Иван", "Αθήνα"]))

    def test_a_count_keeps_to_the_speaker_named(self):
        for n, (name, near) in enumerate((("Zoë", "Zoe"), ("Σοφία", "Σοφια"), ("Иван", "Иванна"),
                                          ("Zoe\u0308", "Zoe"))):
            for header in ("[{} 2023-05-0{}]", "[{} 1:56 pm on {} May, 2023]"):
                turns = (header.format(name, 1) + " I went hiking.", header.format(near, 2) + " I went hiking.",
                         header.format("Bob", 3) + " I went hiking.")
                with self.subTest(name=name, header=header):
                    text = self.context("count%d%s" % (n, header[4]), f"How many times did {name} go hiking?", turns)
                    self.assertIn("|candidate_count=3|", text)
                    self.assertIn("|direct_match_group_count=1|", text)


class Validators(unittest.TestCase):
    def check(self, fact, source, speaker="Ida"):
        item = {"fact": fact, "evidence_sentence_index": 0}
        one = sgf.validate_sentence_grounded_fact_with_reason(item, speaker=speaker, source_text=source)
        two = msf.validate_multi_speaker_fact_with_reason(item, speaker=speaker, source_text=source,
                                                          ground_scope="turn")
        return one[1] is None, two[1] is None

    def test_names_are_compared_whole(self):
        for name, other in (("Zoe\u0308", "Zoe"), ("Ana\u0663", "Ana"), ("ǅemal", "Demal")):
            with self.subTest(name=name):
                self.assertEqual(self.check(f"Ida met {name} in Kraków.", f"I met {name} in Kraków."), (True, True))
                self.assertEqual(self.check(f"Ida met {name} in Kraków.", f"I met {other} in Kraków."),
                                 (False, False))

    def test_speaker_names_of_every_alphabet(self):
        for speaker in ("Zoë", "Σοφία", "Иван", "Zoe\u0308"):
            with self.subTest(speaker=speaker):
                self.assertEqual(self.check(f"{speaker} moved to Łódź in 2019.", "I moved to Łódź in 2019.",
                                            speaker=speaker), (True, True))
                self.assertEqual(self.check(f"{speaker} moved to Łódź in 2019.", "I moved to Lodz in 2019.",
                                            speaker=speaker), (False, False))


if __name__ == "__main__":
    unittest.main()
