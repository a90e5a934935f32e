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


# Names joined by an apostrophe (every form writers use) or a hyphen, with
# the possessives and contractions that end a name instead.
APOSTROPHES = ["'", "\u2019", "\u02bc"]
JOINED = ["O{a}Brien", "D{a}Arcy", "N{a}Golo", "Ma{a}ayan", "O{a}Sullivan"]
HYPHENED = ["Jean-Luc", "Anne-Marie", "Saint-Étienne", "Hans-Jürgen", "Chan-wook"]
# The word before "n't" is a verb, never a name: "Don't" names no one.
ENDINGS = [("Zoë{a}s", "Zoë"), ("Ann{a}s", "Ann"), ("Łódź{a}s", "Łódź"), ("Don{a}t", None), ("Can{a}t", None),
           ("Bob{a}ll", "Bob"), ("Ida{a}d", "Ida"), ("Eve{a}ve", "Eve"), ("Kim{a}re", "Kim"), ("Sam{a}m", "Sam")]


class JoinedNames(unittest.TestCase):
    def compile(self, text, enrich=False):
        with clean_env(VESK_NL_REGEX_ENRICH="1" if enrich else ""):
            return nl.compile_nl(text)

    def test_the_issue_sentence(self):
        self.assertEqual(nl._proper_noun_runs("O'Brien met D'Arcy, and Jean-Luc met Anne-Marie O’Brien in Lyon."),
                         ["O'Brien", "D'Arcy", "Jean-Luc", "Anne-Marie O’Brien", "Lyon"])

    def test_runs_and_entities_go_through_the_joint(self):
        names = [n.format(a=a) for n in JOINED for a in APOSTROPHES] + HYPHENED
        for name in names:
            for text in (f"{name} went home.", f"Yesterday we saw {name} at noon.", f"I met {name} and Ida."):
                with self.subTest(text=text):
                    self.assertIn(name, nl._proper_noun_runs(text))
                    got = labels(self.compile(text))
                    self.assertIn(name, got)
                    self.assertFalse([g for g in got if g != name and (name.startswith(g) or name.endswith(g))])

    def test_a_possessive_or_contraction_ends_the_name(self):
        for written, name in ENDINGS:
            for a in APOSTROPHES:
                text = f"We saw {written.format(a=a)} dog."
                with self.subTest(text=text):
                    self.assertEqual(nl._proper_noun_runs(text), [name] if name else [])
        # A mark with no letter after it joins nothing.
        self.assertEqual(nl._proper_noun_runs("Ann- and Bob' met Covid-19 and X-Men"), ["Ann", "Bob", "Covid", "X-Men"])

    def test_speaker_headers_of_joined_names(self):
        for name in [n.format(a=a) for n in JOINED for a in APOSTROPHES] + HYPHENED[:4] + ["Anne-Marie O'Brien"]:
            with self.subTest(name=name):
                batch = self.compile(f"{name}: I went to Kraków.", enrich=True)
                self.assertEqual(labels(batch, "person"), [name])
                self.assertEqual(claims(batch, "person"), [name])
        for text in ("Ann's: I went to Kraków.", "A: I went home.", "Ann-: I went home."):
            with self.subTest(text=text):
                self.assertEqual(labels(self.compile(text), "person"), [])

    def test_locations_and_capitalised_entities_go_through_the_joint(self):
        batch = self.compile("I went to Aix-en-Provence. I came with Anne-Marie O’Brien.", enrich=True)
        self.assertIn("Aix-en-Provence", claims(batch, "location"))
        self.assertIn("Anne-Marie O’Brien", claims(batch, "mentioned"))

    def test_the_sdk_stores_the_whole_name(self):
        from vesk_runtime import VeskSDK
        with tempfile.TemporaryDirectory() as d, clean_env(), VeskSDK(os.path.join(d, "s.db")) as sdk:
            sdk.ingest("Anne-Marie O'Brien met D’Arcy in Lyon.", source_ref="local://t", ns="n", scope="thread")
            stored = sorted(r.attrs["label"] for r in sdk.runtime.store.load_ir().records if r.id.startswith("ent:"))
        self.assertEqual(stored, sorted(["Anne-Marie O'Brien", "D’Arcy", "Lyon"]))


class OneFormOfEachName(unittest.TestCase):
    # (composed, decomposed, a near name that stays apart)
    FORMS = [("José", "Jose\u0301", "Jose"), ("Zoë", "Zoe\u0308", "Zoe"), ("Noémie", "Noe\u0301mie", "Noemie"),
             ("Ångström", "A\u030angstro\u0308m", "Angstrom")]

    def test_one_entity_with_the_composed_slug(self):
        for composed, decomposed, near in self.FORMS:
            with self.subTest(name=composed), clean_env():
                text = f"{composed} met {near}. {decomposed} left."
                ents = [r for r in nl.compile_nl(text).records if r.id.startswith("ent:")]
                alone = [r for r in nl.compile_nl(f"{composed} met {near}.").records if r.id.startswith("ent:")]
                self.assertEqual([r.attrs["label"] for r in ents], [composed, near])
                self.assertEqual([r.id.split(":")[1] for r in ents], [r.id.split(":")[1] for r in alone])
                self.assertEqual(nl._proper_noun_runs(text), [composed, near])
                # Written decomposed first, the entity keeps the text as written.
                first = [r for r in nl.compile_nl(f"{decomposed} met {near}. {composed} left.").records
                         if r.id.startswith("ent:")]
                self.assertEqual([r.attrs["label"] for r in first], [decomposed, near])
                self.assertEqual(first[0].id.split(":")[1], ents[0].id.split(":")[1])

    def test_the_source_hash_stays_over_the_bytes_given(self):
        with clean_env():
            one = nl.compile_nl("José left.").records[0]
            two = nl.compile_nl("Jose\u0301 left.").records[0]
        self.assertNotEqual(one.id, two.id)
        self.assertEqual(two.attrs["content"], "Jose\u0301 left.")

    def test_both_validators_compare_names_in_one_form(self):
        check = Validators().check
        for composed, decomposed, near in self.FORMS[:2] + self.FORMS[3:]:
            for speaker, fact_name, place, source in (
                    (composed, decomposed, "Quito", "I moved to Quito."),
                    (decomposed, composed, "Quito", "I moved to Quito."),
                    (composed, composed, "Quitó", "I moved to Quito\u0301."),
                    (decomposed, decomposed, "Quito\u0301", "I moved to Quitó.")):
                with self.subTest(speaker=ascii(speaker), fact=ascii(fact_name), source=ascii(source)):
                    self.assertEqual(check(f"{fact_name} moved to {place}.", source, speaker=speaker), (True, True))
                    self.assertEqual(check(f"{near} moved to {place}.", source, speaker=speaker), (False, False))
                    self.assertEqual(check(f"{fact_name} moved to Quito.", "I moved to Quitó.", speaker=speaker),
                                     (False, False))

    def test_an_accepted_fact_keeps_its_text_and_evidence_as_written(self):
        source = "I met Zoe\u0308 in Łódź."
        item = {"fact": "José met Zoe\u0308 in Łódź.", "evidence_sentence_index": 0}
        for fact in (sgf.validate_sentence_grounded_fact(item, speaker="Jose\u0301", source_text=source),
                     msf.validate_multi_speaker_fact(item, speaker="Jose\u0301", source_text=source,
                                                     ground_scope="turn")):
            self.assertEqual(fact.fact, "José met Zoe\u0308 in Łódź.")
            self.assertEqual(fact.evidence_sentence, "I met Zoe\u0308 in Łódź.")
            self.assertEqual(source[fact.evidence_start:fact.evidence_end], fact.evidence_sentence)

    def test_recall_of_either_form_finds_the_name(self):
        with tempfile.TemporaryDirectory() as d, clean_env(), VeskRuntime(os.path.join(d, "r.db")) as rt:
            for text in ("Jose moved to Quito.", "Jose\u0301 moved to Lima.", "Ann likes tea."):
                public_api.remember(rt, {"text": text})
            for query in ("José", "Jose\u0301", "JOSE\u0301"):
                with self.subTest(query=ascii(query)):
                    found = public_api.recall(rt, {"query": query})["memories"]
                    self.assertEqual(found[0]["text"], "Jose\u0301 moved to Lima.")
            self.assertEqual(public_api.recall(rt, {"query": "Jose"})["memories"][0]["text"], "Jose moved to Quito.")


class CountsOfJoinedAndDecomposedNames(RememberAndCounts):
    def counts(self, db, name, near, question_name):
        out = []
        for header in ("[{} 2023-05-0{}]", "[{} 1:56 pm on {} May, 2023]"):
            turns = (header.format(name, 1) + " I went hiking.", header.format(near, 2) + " I went hiking.",
                     header.format("Bob", 3) + " I went hiking.")
            out.append((header, self.context(db + header[4], f"How many times did {question_name} go hiking?",
                                             turns)))
        return out

    def test_both_forms_are_one_name(self):
        for n, (name, other, asked) in enumerate((("José", "Jose\u0301", "José"), ("Jose\u0301", "José", "José"),
                                                   ("José", "Jose\u0301", "Jose\u0301"),
                                                   ("Noémie", "Noe\u0301mie", "Noémie"))):
            for header, text in self.counts("forms%d" % n, name, other, asked):
                with self.subTest(name=ascii(name), asked=ascii(asked), header=header):
                    self.assertIn("|candidate_count=3|", text)
                    self.assertIn("|direct_match_group_count=2|", text)


class SpeakerTurns(unittest.TestCase):
    def subjects(self, text, enrich=False):
        with clean_env(VESK_NL_REGEX_ENRICH="1" if enrich else ""):
            batch = nl.compile_nl(text)
        ents = {r.id: r.attrs["label"] for r in batch.records if r.id.startswith("ent:")}
        return [(ents[r.attrs["subject"]], r.attrs["predicate"], r.attrs["object"]) for r in batch.records
                if r.id.startswith("clm:")], batch

    def test_the_issue_text(self):
        got, batch = self.subjects("Noémie: My sister lives in Lisbon now.\nBjörn: Do you visit her often?")
        self.assertEqual(got, [("Noémie", "content", "Noémie: My sister lives in Lisbon now."),
                               ("Björn", "content", "Björn: Do you visit her often?")])
        self.assertEqual(labels(batch, "person"), ["Noémie", "Björn"])

    def test_each_line_takes_its_own_speaker(self):
        rows = [
            ("Ann: I moved.\nBob: I stayed.\nAnn: Why?", ["Ann", "Bob", "Ann"]),
            ("Ann: I moved. It rained.\nJean-Luc: I stayed.", ["Ann", "Ann", "Jean-Luc"]),
            ("Hello all.\nAnn: I moved.\nBob: I stayed.", ["Hello", "Ann", "Bob"]),
            ("O’Brien: I moved.\n\nZoë Lee : I stayed.\nIt rained.", ["O’Brien", "Zoë Lee", "Zoë Lee"]),
            ("Noémie: I moved.\nNoe\u0301mie: I stayed.\nBjörn: Fine.", ["Noémie", "Noémie", "Björn"]),
            # Names with particles, of every alphabet, in every apostrophe form.
            ("Zoë van der Berg: I moved.\nJosé da Silva: ok\nZoe\u0308 van der Berg: why", ["Zoë van der Berg",
                                                                                          "José da Silva",
                                                                                          "Zoë van der Berg"]),
            ("[09:01] D’Arcy de la Cruz: hi\n[09:02] Björn ter Horst: hej\n[09:03] D'Arcy de la Cruz: ok",
             ["D’Arcy de la Cruz", "Björn ter Horst", "D’Arcy de la Cruz"]),
        ]
        for text, speakers in rows:
            with self.subTest(text=text):
                got, _ = self.subjects(text)
                self.assertEqual([s for s, p, _ in got if p == "content"], speakers)

    def test_each_turn_enriches_with_its_speaker(self):
        got, _ = self.subjects("Ann: I went to Paris.\nBob: I went to Rome.", enrich=True)
        self.assertIn(("Ann", "person", "Ann"), got)
        self.assertIn(("Bob", "person", "Bob"), got)
        self.assertIn(("Bob", "location", "Rome"), got)
        self.assertNotIn(("Ann", "location", "Rome"), got)

    def test_one_speaker_or_none_reads_as_before(self):
        # Every line takes the first speaker, as a text of one speaker always has.
        for text, speakers in (("Ann: I moved.\nI stayed.\nAnn: Why?", ["Ann", "Ann", "Ann"]),
                               ("Hello all.\nAnn: I moved.", ["Hello", "Ann"]),
                               ("Ann: I moved.\nann: I stayed.", ["Ann", "Ann"])):
            with self.subTest(text=text):
                got, _ = self.subjects(text)
                self.assertEqual([s for s, p, _ in got if p == "content"], speakers)


if __name__ == "__main__":
    unittest.main()
