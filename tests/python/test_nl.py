import os
import re
import tempfile
import unittest
from unittest import mock

import vesk_runtime.mirl as mirl
import vesk_runtime.nl as nl

TEXT = "Alice: I went to Paris. Then Bob met me."
H = "32c804bed389"


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("VESK_NL_EXTRACTOR", "VESK_NL_REGEX_ENRICH")}
    env.update(extra)
    return mock.patch.dict(os.environ, env, clear=True)


class Surface(unittest.TestCase):
    def test_record_model_names_are_the_mirl_classes(self):
        self.assertIs(nl.IRBatch, mirl.IRBatch)
        self.assertIs(nl.MIRLRecord, mirl.MIRLRecord)
        self.assertIs(nl.RecordKind, mirl.RecordKind)
        self.assertIs(nl.Status, mirl.Status)
        self.assertEqual(nl.SENTENCE_GROUNDED_CLM_V1, "sentence-grounded-clm/1")
        self.assertEqual(nl.MULTI_SPEAKER_GROUNDED_V1, "multi-speaker-grounded/1")

    def test_word_sets(self):
        self.assertIsInstance(nl.STOPWORDS, frozenset)
        self.assertEqual(len(nl.STOPWORDS), 24)
        self.assertEqual(len(nl._LEADING_DETERMINERS), 14)
        self.assertEqual(len(nl._NON_ENTITY_CAPS), 27)
        self.assertIn("Then", nl._NON_ENTITY_CAPS)
        self.assertNotIn("then", nl._NON_ENTITY_CAPS)
        self.assertEqual(nl._LOCATION_REJECT, frozenset({"a", "an", "i", "me", "my", "the"}))
        self.assertEqual(nl._ENTITY_REJECT, frozenset({"a", "an", "i", "me", "my", "that", "the", "this"}))

    def test_patterns_and_flags(self):
        self.assertEqual(nl._WORD.pattern, "[A-Za-z0-9][A-Za-z0-9'-]*")
        # A word of a name goes on through a hyphen, or an apostrophe that
        # does not open a possessive or contraction ending.
        joint = r"(?:-|['](?!(?:[sStTmMdD]|[lL][lL]|[rR][eE]|[vV][eE])\b))"
        word = r"[A-Z](?:[a-z]|" + joint + r"[A-Za-z])+"
        # ... and through the small words between the words of one name.
        particles = r"(?:(?:de|del|della|der|den|da|das|dos|di|du|van|von|le|la|bin|ibn|ter|ten)\s+)*(?:al-)?"
        self.assertEqual(nl._SPEAKER_RE.pattern, r"^(" + word + r"(?:\s+" + particles + word + r")*)\s*:")
        for text, name in [("O'Brien: hi", "O'Brien"), ("Jean-Luc Picard: hi", "Jean-Luc Picard"),
                           ("Ann's: hi", None), ("A: hi", None), ("Ann-: hi", None),
                           ("Anneke de Vries: hi", "Anneke de Vries"), ("Jan van der Berg: hi", "Jan van der Berg"),
                           ("Omar al-Farouk: hi", "Omar al-Farouk"), ("Ann de: hi", None), ("de Vries: hi", None)]:
            m = nl._SPEAKER_RE.match(text)
            self.assertEqual(m and m.group(1), name, text)
        self.assertTrue(nl._LOCATION_PATTERN.flags & re.IGNORECASE)
        self.assertFalse(nl._CAPITALIZED_ENTITY.flags & re.IGNORECASE)
        self.assertEqual(len(nl._DATE_PATTERNS), 3)
        self.assertEqual([p for _, p in nl._ACTION_PATTERNS], ["went_to", "attended", "met", "learned", "felt"])
        self.assertTrue(all(p.flags & re.IGNORECASE for p, _ in nl._ACTION_PATTERNS))
        self.assertEqual(nl._SPEAKER_RE.match("Mary Smith : hi").group(1), "Mary Smith")
        self.assertIsNone(nl._SPEAKER_RE.match("McDonald: hi"))


class Compile(unittest.TestCase):
    def test_defaults_and_records(self):
        with clean_env():
            batch = nl.compile_nl(TEXT)
        self.assertIsInstance(batch, mirl.IRBatch)
        ids = [r.id for r in batch.records]
        self.assertEqual(ids, [f"raw:{H}", f"prov:compile:{H}", f"ent:alice:{H}", f"ent:paris:{H}", f"ent:bob:{H}",
                               f"span:{H}:1", f"clm:{H}:1", f"span:{H}:2", f"clm:{H}:2"])
        raw = batch.records[0]
        self.assertEqual(raw.attrs, {"source_ref": "local://input", "content": TEXT, "media_type": "text/plain"})
        self.assertEqual(raw.status, mirl.Status.OBSERVED)
        self.assertTrue(all(r.scope == "thread" and r.ns == "local.default" for r in batch.records))
        self.assertEqual(batch.records[5].attrs, {"raw_id": f"raw:{H}", "start": 0, "end": 23})
        self.assertEqual(batch.records[2].attrs, {"entity_type": "person", "label": "Alice"})

    def test_positional_and_keyword_only_arguments(self):
        with clean_env():
            batch = nl.compile_nl(TEXT, "doc://x", "team", "user")
            self.assertEqual(batch.records[0].attrs["source_ref"], "doc://x")
            self.assertEqual({(r.ns, r.scope) for r in batch.records}, {("team", "user")})
            with self.assertRaises(TypeError):
                nl.compile_nl(TEXT, "doc://x", "team", "user", None, "Alice")
            nl.compile_nl(TEXT, speaker="Alice", source_timestamp="2023", derived_fact_policy=None,
                          allow_env_extractor=False)

    def test_enrichment_switch(self):
        with clean_env(VESK_NL_REGEX_ENRICH="yes"):
            on = nl.compile_nl(TEXT)
        with clean_env(VESK_NL_REGEX_ENRICH=""):
            off = nl.compile_nl(TEXT)
        self.assertEqual(len(on.records), 14)
        self.assertEqual(len(off.records), 9)
        self.assertEqual([r.attrs["predicate"] for r in on.records if r.kind == mirl.RecordKind.CLM],
                         ["content", "person", "location", "went_to", "content", "mentioned", "met"])

    def test_turn_metadata_needs_an_extractor(self):
        with clean_env():
            batch = nl.compile_nl("[Alice 2023-05-08] hi there.", speaker="Alice", source_timestamp="2023-05-08",
                                  derived_fact_policy="grounded-clm/1")
        self.assertEqual(batch.records[0].ext, {})

    def test_model_extractor_is_refused(self):
        with clean_env():
            with self.assertRaisesRegex(TypeError, "extract"):
                nl.compile_nl(TEXT, extractor=object())
        # The environment's lenient local-model extractor with no server
        # listening answers every window with nothing: the plain records.
        with clean_env(VESK_NL_EXTRACTOR="OLLAMA", VESK_OLLAMA_HOST="http://127.0.0.1:9"):
            self.assertEqual(len(nl.compile_nl(TEXT).records), 9)
            self.assertEqual(len(nl.compile_nl(TEXT, allow_env_extractor=False).records), 9)
        with clean_env(VESK_NL_EXTRACTOR="something-else"):
            self.assertEqual(len(nl.compile_nl(TEXT).records), 9)

    def test_bad_argument_types(self):
        with self.assertRaises(TypeError):
            nl.compile_nl(b"bytes")
        with self.assertRaises(TypeError):
            nl.compile_nl(TEXT, ns=3)


class Helpers(unittest.TestCase):
    def test_heuristics(self):
        self.assertEqual(nl._leading_subject("The Eiffel Tower is tall"), "Eiffel Tower")
        self.assertEqual(nl._proper_noun_runs("Then Alice And Bob met"), ["Alice Bob"])
        self.assertEqual(nl._content_words("Don't stop-me now! Don't"), frozenset({"don't", "stop-me", "now"}))
        self.assertIsInstance(nl._content_words(""), frozenset)
        self.assertEqual(nl._normalized_label("-Rock 'n' roll"), "rock n' roll")

    def test_extract_conversational_calls_the_builder_positionally(self):
        calls = []
        nl._extract_conversational("Alice: I went to the store yesterday with a friend.", "ent:a", "span:1",
                                   lambda *a, **k: calls.append((a, k)), nl._SPEAKER_RE.match("Alice: x"))
        self.assertEqual(calls, [
            (("person", "Alice", "ent:a", "span:1", 0.92), {}),
            (("location", "store yesterday with", "ent:a", "span:1", 0.85), {}),
            (("went_to", "the store yesterday with a friend", "ent:a", "span:1", 0.85), {}),
        ])

    def test_builder_error_propagates(self):
        def boom(*_):
            raise KeyError("stop")
        with self.assertRaises(KeyError):
            nl._extract_conversational("I went to Paris.", "s", "p", boom, None)

    def test_turn_metadata_and_ids(self):
        self.assertEqual(nl._validated_turn_metadata("[Alice 2023-05-08] x", " Alice ", "2023-05-08"), ("Alice", 19))
        self.assertIsNone(nl._validated_turn_metadata("[Alice 2023-05-08] x", None, "2023-05-08"))

        class Claim:
            relation, obj, epistemic_basis = "likes", "tea", "explicit"
        cid = nl._derived_claim_record_id(H, f"span:{H}:1", Claim(), "Alice")
        self.assertEqual(len(cid), 37)
        self.assertTrue(cid.startswith(f"clm:{H}:derived:"))
        fid = nl._sentence_fact_record_id(H, f"span:{H}:1", "likes tea", "Alice", 5, 12)
        self.assertEqual(len(fid), 46)
        self.assertNotEqual(fid, nl._sentence_fact_record_id(H, f"span:{H}:1", "likes tea", "Alice", 5, 13))

    def test_candidate_claim_and_spans_payload(self):
        from types import SimpleNamespace as NS
        spans = [NS(field="subject", text="I", start=0, end=1), NS(field="relation", text="love", start=2, end=6),
                 NS(field="object", text="my dog", start=7, end=13)]
        claim = NS(subject="I", relation="love", obj="my dog", epistemic_basis=" Explicit ", source_spans=spans)
        self.assertTrue(nl._candidate_claim_is_lossless("I love my dog", claim))
        self.assertTrue(nl._candidate_claim_is_lossless("I love my dog", claim, clause_scoped=True))
        with self.assertRaises(TypeError):
            nl._candidate_claim_is_lossless("I love my dog", claim, True)
        float_start = NS(subject="I", relation="love", obj="my dog", source_spans=[
            NS(field="subject", text="I", start=0.0, end=1), spans[1], spans[2]], epistemic_basis="explicit")
        self.assertFalse(nl._candidate_claim_is_lossless("I love my dog", float_start))
        no_basis = NS(subject="I", relation="love", obj="my dog", source_spans=spans)
        self.assertFalse(nl._candidate_claim_is_lossless("I love my dog", no_basis))
        self.assertEqual(nl._grounded_spans_payload(NS(source_spans=spans[:1]), 25),
                         [{"field": "subject", "text": "I", "start": 25, "end": 26}])
        self.assertEqual(nl._grounded_spans_payload(NS(), 25), [])

    def test_suggest_symbols(self):
        def rec(i, **attrs):
            return mirl.MIRLRecord(id=f"c{i}", kind=mirl.RecordKind.CLM, attrs=attrs)
        batch = mirl.IRBatch([rec(1, predicate="works_at_company"), rec(2, predicate="works_at_company"),
                              rec(3, entity_type="organization")])
        out = nl.suggest_symbols(batch)
        self.assertEqual([(r.id, r.attrs) for r in out],
                         [("sym:auto:1", {"symbol": "wac", "expansion": "works_at_company", "frequency": 2})])
        self.assertEqual(out[0].status, mirl.Status.INFERRED)
        self.assertEqual(len(nl.suggest_symbols(batch, min_frequency=1)), 2)


if __name__ == "__main__":
    unittest.main()


class LinesAndPossessives(unittest.TestCase):
    """Through remember, as a user writes: a chat export's lines each under
    the speaker they stand on, a date line heading the line after it, and a
    possessive subject stored under its owner, one entity per person."""

    def stored(self, *texts):
        from vesk_runtime import VeskRuntime, public_api
        with tempfile.TemporaryDirectory() as d, clean_env(), VeskRuntime(os.path.join(d, "r.db")) as rt:
            for text in texts:
                public_api.remember(rt, {"text": text})
            records = rt.store.load_ir().records
        ents = {r.id: r.attrs["label"] for r in records if r.id.startswith("ent:")}
        content = sorted((ents[r.attrs["subject"]], r.attrs["object"]) for r in records
                         if r.id.startswith("clm:") and r.attrs["predicate"] == "content")
        return sorted(ents.values()), content

    def test_each_line_is_stored_under_its_speaker(self):
        rows = [
            ("Monday 8 May 2023\nNoémie: My sister lives in Lisbon now.\nTuesday 9 May 2023\nBjörn: I sold my boat.\n"
             "Noémie: ok\nBjörn: sounds good\nD’Arcy: I adopted a cat.",
             [("Björn", "Björn: sounds good"), ("Björn", "Tuesday 9 May 2023\nBjörn: I sold my boat."),
              ("D’Arcy", "D’Arcy: I adopted a cat."),
              ("Noémie", "Monday 8 May 2023\nNoémie: My sister lives in Lisbon now."), ("Noémie", "Noémie: ok")]),
            ("8 May 2023\nAlice: I went home.\nBob: I ate.\n9 May 2023\nCarol: I slept.",
             [("Alice", "8 May 2023\nAlice: I went home."), ("Bob", "Bob: I ate."),
              ("Carol", "9 May 2023\nCarol: I slept.")]),
            ("[10:42]\nİpek: I moved\nO’Brien: 👍\n[10:43]\nİpek: lol",
             [("O’Brien", "O’Brien: 👍"), ("İpek", "[10:42]\nİpek: I moved"),
              ("İpek", "[10:43]\nİpek: lol")]),
        ]
        for text, expected in rows:
            with self.subTest(text=text):
                labels, content = self.stored(text)
                self.assertEqual(content, expected)
                self.assertFalse({"Monday", "Tuesday", "8", "9", "10"} & {s for s, _ in content})

    def persons_and_content(self, text):
        from vesk_runtime import VeskRuntime, public_api
        with tempfile.TemporaryDirectory() as d, clean_env(), VeskRuntime(os.path.join(d, "r.db")) as rt:
            public_api.remember(rt, {"text": text})
            records = rt.store.load_ir().records
        ents = {r.id: r.attrs for r in records if r.id.startswith("ent:")}
        persons = sorted(a["label"] for a in ents.values() if a["entity_type"] == "person")
        content = [(ents[r.attrs["subject"]]["label"], r.attrs["object"]) for r in records
                   if r.id.startswith("clm:") and r.attrs["predicate"] == "content"]
        return persons, content, sorted(a["label"] for a in ents.values())

    def test_notes_written_heading_dash_text_store_no_person(self):
        # "Words - text" lines, whatever the dash, name no speaker: headings
        # that come back, reply words and exchanges written so are one
        # writer's text, every line kept, no heading a person, and no label
        # run on into the words after a dash or over a line break.
        for text in ("Lisbon - we landed and stayed in Alfama.\nPorto - we loved the food.\n"
                     "Lisbon - we flew home from here.",
                     "Squat - 3x5 at 100kg\nBench - 3x5 at 70kg\nSquat - 1x3 at 110kg",
                     "Tesco - milk and eggs\nBoots - shampoo\nTesco - bread",
                     "Pros - cheap rent\nCons - far from work\nPros - quiet street",
                     "Hotel - booked\nFlights - yes\nVisa - nope",
                     "Passport - found it\nKeys - nope\nCharger - yep",
                     "Ana - are you coming tonight?\nBram - I'll be there at 8",
                     "Ana - did you book the table?\nBram - yes\nAna - great, thanks",
                     "Grace - I moved to Lisbon\nWill - why\nMay - lol",
                     "Lisbon \u2013 we took the tram\nSintra \u2014 very foggy\nLisbon \u2013 home again",
                     "Budget - we are 2k over.\nTimeline - I think we slip a week.\nRisks - none that we know of.",
                     "Hotel - we loved the rooftop\nFood - great\nBeach - crowded, but I swam every day"):
            with self.subTest(text=text):
                persons, content, labels = self.persons_and_content(text)
                self.assertEqual(persons, [])
                self.assertEqual("\n".join(c for _, c in content).replace(" ", "").replace("\n", ""),
                                 text.replace(" ", "").replace("\n", ""))
                parts = re.split(r"\n| [-\u2013\u2014] ", text)
                for label in labels:
                    self.assertTrue(any(label in part for part in parts), label)
        persons, content, labels = self.persons_and_content("Ana - are you coming tonight?\nBram - I'll be there at 8")
        self.assertEqual(content, [("Ana", "Ana - are you coming tonight?"), ("Bram", "Bram - I'll be there at 8")])
        self.assertNotIn("Bram I'll", labels)

    def test_colon_and_stamped_exchanges_are_stored_turn_by_turn(self):
        for text, expected in (
                ("Ana: are you coming tonight?\nBram: I'll be there at 8",
                 [("Ana", "Ana: are you coming tonight?"), ("Bram", "Bram: I'll be there at 8")]),
                ("Grace: I moved to Lisbon\nWill: why\nMay: lol",
                 [("Grace", "Grace: I moved to Lisbon"), ("Will", "Will: why"), ("May", "May: lol")]),
                ("[10:42] Grace: I moved to Lisbon\n[10:43] Will: nice",
                 [("Grace", "[10:42] Grace: I moved to Lisbon"), ("Will", "[10:43] Will: nice")]),
                ("08/05/2023, 10:42 - Grace: I moved to Lisbon\n08/05/2023, 10:44 - Will: nice",
                 [("Grace", "08/05/2023, 10:42 - Grace: I moved to Lisbon"),
                  ("Will", "08/05/2023, 10:44 - Will: nice")])):
            with self.subTest(text=text):
                persons, content, _ = self.persons_and_content(text)
                self.assertEqual(content, expected)
                self.assertEqual(persons, sorted({s for s, _ in expected}))

    def test_a_title_above_a_chat_is_no_part_of_a_speaker(self):
        # The title above a chat of two or more speakers is plain text of the
        # memory; each line of the chat is stored under its own speaker, and
        # the speakers are the persons.
        for text, expected, speakers in (
                ("Standup\nPriya: done the slides\nTom: blocked on review",
                 [("Standup", "Standup"), ("Priya", "Priya: done the slides"), ("Tom", "Tom: blocked on review")],
                 ["Priya", "Tom"]),
                ("Notes\n\nGrace: it shipped\nWill: great",
                 [("Notes", "Notes"), ("Grace", "Grace: it shipped"), ("Will", "Will: great")], ["Grace", "Will"]),
                ("Trip Notes\nAna: we landed\nBram: nice",
                 [("Trip Notes", "Trip Notes"), ("Ana", "Ana: we landed"), ("Bram", "Bram: nice")], ["Ana", "Bram"]),
                ("Weekly sync\n[10:42] Priya: done\n[10:43] Tom: blocked",
                 [("Weekly", "Weekly sync"), ("Priya", "[10:42] Priya: done"), ("Tom", "[10:43] Tom: blocked")],
                 ["Priya", "Tom"]),
                # Read as before: one speaker at the start owns the text.
                ("Priya: budget on track\nall fine", [("Priya", "Priya: budget on track\nall fine")], ["Priya"])):
            with self.subTest(text=text):
                persons, content, labels = self.persons_and_content(text)
                self.assertEqual(content, expected)
                self.assertEqual(persons, speakers)
                self.assertFalse([label for label in labels if "\n" in label or "\r" in label], labels)

    # Notes of a heading, a greeting or a sentence above one "Key: value"
    # line, each with a question that asks for its value.
    HEADED_NOTES = (
        ("Shopping list\nMilk: 2 litres", "how much milk is on the shopping list?"),
        ("Wifi at the cabin\nPassword: pinecone77", "what is the wifi password at the cabin?"),
        ("Flight to Rome\nGate: B12", "which gate does the flight to Rome leave from?"),
        ("Dear diary,\nMood: low", "what mood did I write in my diary?"),
        ("Garage door\nCode: 4471", "what is the garage door code?"),
        ("Book to read\nTitle: The Long Walk", "which book title should I read?"),
        ("Bike lock\nCombination: 0912", "what is the bike lock combination?"),
        ("Minutes\nPriya: budget on track", "what do the minutes say about the budget?"),
        ("Grace\nWill: hi", "what did the note about Grace say?"),
    )

    def test_a_heading_above_one_key_value_line_is_one_plain_memory(self):
        # No person is named after the key (nor after a name standing as the
        # key), the note is stored whole under its own first word, and no
        # label runs over a line.
        for text, _ in self.HEADED_NOTES + (("Hi team,\nNote: the office is closed Friday.\nThanks,\nRosa", ""),
                                            ("We met at noon.\nNext: the retro on Friday", "")):
            with self.subTest(text=text):
                persons, content, labels = self.persons_and_content(text)
                self.assertEqual(persons, [])
                self.assertEqual("\n".join(c for _, c in content), text)
                self.assertFalse([label for label in labels if "\n" in label or "\r" in label], labels)

    def test_recall_gives_a_headed_note_whole_with_its_value(self):
        # Alone in its namespace and among the others in one namespace, the
        # question brings back the whole note, value included, first.
        from vesk_runtime import VeskRuntime, public_api
        with tempfile.TemporaryDirectory() as d, clean_env(), VeskRuntime(os.path.join(d, "r.db")) as rt:
            for i, (text, _) in enumerate(self.HEADED_NOTES):
                public_api.remember(rt, {"text": text, "namespace": "alone%d" % i})
                public_api.remember(rt, {"text": text, "namespace": "together"})
            for i, (text, question) in enumerate(self.HEADED_NOTES):
                for namespace in ("alone%d" % i, "together"):
                    with self.subTest(text=text, namespace=namespace):
                        memories = public_api.recall(rt, {"query": question, "namespace": namespace})["memories"]
                        self.assertEqual(memories[0]["text"], text, [m["text"] for m in memories[:3]])

    def test_a_spaced_dash_or_a_line_break_ends_a_name(self):
        for text, unwanted in (("Timeline - I think we slip a week.", "Timeline I"),
                               ("Deadline - Friday\nOwner - me", "Deadline Friday Owner"),
                               ("we cooked pasta with Rosa\nMonday - rest day", "Rosa Monday")):
            with self.subTest(text=text):
                persons, content, labels = self.persons_and_content(text)
                self.assertEqual(persons, [])
                self.assertFalse([label for label in labels if label.startswith(unwanted)], labels)
        self.assertEqual(self.persons_and_content("Deadline - Friday\nOwner - me")[2], ["Deadline", "Friday", "Owner"])
        self.assertEqual(nl._leading_subject("Timeline \u2014 I think we slip a week."), "Timeline")
        self.assertEqual(nl._proper_noun_runs("we cooked pasta with Rosa\nMonday - rest day"), ["Rosa", "Monday"])

    def test_a_possessive_subject_is_its_owner(self):
        for text, owner in (("Zoë's sister lives in Lyon.", "Zoë"),
                            ("Marta Rossi's birthday is on Monday.", "Marta Rossi"),
                            ("O'Brien's dog barks.", "O'Brien"), ("Tom's car is red.", "Tom"),
                            ("Anne-Marie O’Brien’s cat is old.", "Anne-Marie O’Brien"),
                            ("Charles' car is red.", "Charles")):
            with self.subTest(text=text):
                labels, content = self.stored(text)
                self.assertEqual(content, [(owner, text)])
                self.assertIn(owner, labels)
                self.assertFalse([label for label in labels if label != owner and label.startswith(owner)])
        # A person's own facts and a possessive one meet on one entity.
        labels, content = self.stored("Zoë moved to Lyon.", "Zoë’s sister lives in Lyon.")
        self.assertEqual(labels, ["Lyon", "Zoë"])
        self.assertEqual([s for s, _ in content], ["Zoë", "Zoë"])
        # Contractions of pronouns own nothing.
        self.assertEqual(nl._leading_subject("It's raining in Lyon."), "It's")
        self.assertEqual(nl._leading_subject("Let's go to Lyon."), "Let's")


class MemoryTest(unittest.TestCase):
    def test_peak_memory_stays_near_the_result(self):
        # The core batch is released as the host batch is built, so the peak
        # lies near the host result's own size (with both held in full it
        # was about 1.65 times that size).
        import gc
        import sys

        def peak_bytes():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) * 1024
            return None

        def walk(o, seen):
            if id(o) in seen:
                return 0
            seen.add(id(o))
            n = sys.getsizeof(o)
            if isinstance(o, dict):
                n += sum(walk(k, seen) + walk(v, seen) for k, v in o.items())
            elif isinstance(o, list):
                n += sum(walk(v, seen) for v in o)
            elif hasattr(o, "__dict__"):
                n += walk(o.__dict__, seen)
            return n

        text = "A. " * 60000
        gc.collect()
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            self.skipTest("no peak memory reset on this kernel")
        before = peak_bytes()
        with clean_env():
            batch = nl.compile_nl(text)
        grown = peak_bytes() - before
        size = walk(batch, set())
        self.assertEqual(len(batch.records), 120003)
        # The transient copies stay well below a second copy of the result.
        self.assertLess(grown / size, 2.0, (grown, size))


class ChatExportCounts(unittest.TestCase):
    """A count over a chat whose lines carry time or date stamps groups the
    same turns, under the same speakers, as the chat without them."""

    CHAT = ("{}Grace: I moved to Lisbon", "{}Will: nice", "{}Grace: Lisbon again")

    def evidence(self, path, stamps, names=("Grace", "Will")):
        from vesk_runtime import VeskRuntime, public_api
        chat = [line.replace("Grace", names[0]).replace("Will", names[1]) for line in self.CHAT]
        text = "\n".join(line.format(stamp) for line, stamp in zip(chat, stamps))
        with clean_env(), VeskRuntime(path) as rt:
            rt.store.upsert_retrieval_flag_state(flag_key="count_context_policy", flag_value="event-count/distinct/2")
            public_api.remember(rt, {"text": text})
            context = public_api.context(rt, {"query": f"How many times did {names[0]} mention Lisbon?"})["context"]
        head = re.search(r"\|candidate_count=\d+\|event_group_count=\d+\|", context).group(0)
        members = sorted(re.sub(r"^[^A-Za-z]*", "", m)
                         for m in re.findall(r'^MEMBER\|[^\n]*"text":"([^"]*)"', context, re.M))
        return head, members

    def test_stamped_lines_count_as_the_plain_chat(self):
        with tempfile.TemporaryDirectory() as tmp:
            plain = self.evidence(os.path.join(tmp, "plain.db"), ("", "", ""))
            self.assertEqual(plain[1], ["Grace: I moved to Lisbon", "Grace: Lisbon again", "Will: nice"])
            for n, stamps in enumerate((("[10:42] ", "[10:43] ", "[10:44] "),
                                        ("[08/05/2023, 10:42] ", "[08/05/2023, 10:43] ", "[08/05/2023, 10:44] "),
                                        ("10:42 ", "10:43 ", "10:44 "),
                                        ("[2023-05-08 10:42] ", "[2023-05-08 10:43] ", "[2023-05-08 10:44] "),
                                        ("08/05/2023, 10:42 - ", "08/05/2023, 10:43 - ", "08/05/2023, 10:44 - "))):
                with self.subTest(stamps=stamps):
                    self.assertEqual(self.evidence(os.path.join(tmp, "stamped%d.db" % n), stamps), plain)

    def test_speakers_named_with_particles_count_their_own_lines(self):
        with tempfile.TemporaryDirectory() as tmp:
            for names in (("Anneke de Vries", "Sean O\u2019Brien"), ("Piet van Dam", "Omar al-Farouk")):
                expected = sorted([f"{names[0]}: I moved to Lisbon", f"{names[0]}: Lisbon again", f"{names[1]}: nice"])
                for n, stamp in enumerate(("", "[09:01] ", "[08/05/2023, 10:42] ", "10:42 ", "[2023-05-08 10:42] ",
                                           "08/05/2023, 10:42 - ")):
                    with self.subTest(names=names, stamp=stamp):
                        head, members = self.evidence(os.path.join(tmp, "p%s%d.db" % (names[0][0], n)),
                                                      (stamp,) * 3, names)
                        self.assertEqual(members, expected)
