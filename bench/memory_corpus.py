"""Generated memory texts shared by the memory benchmarks (no outside corpus).

Each text is one sentence naming a person, a place, a thing, a date and a
count, drawn from made-up words so that no two texts are alike and the
vocabulary grows with the number of texts as real notes do.
"""

import random

_SYLLABLES = ["ka", "lo", "mi", "ren", "sa", "to", "vi", "zel", "dor", "fen", "gar", "hul", "ist", "jun", "mor",
              "nek", "pal", "quo", "rus", "tem", "ul", "wen", "yar", "bo", "ci", "du", "ep", "fa", "go", "he"]
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
           "November", "December"]
_VERBS = ["bought", "repaired", "painted", "sold", "found", "borrowed", "ordered", "packed", "counted", "moved"]
_PLACES = ["market", "harbour", "library", "station", "garden", "workshop", "museum", "bakery", "clinic", "school"]


def word(rng, parts=2):
    return "".join(rng.choice(_SYLLABLES) for _ in range(parts))


def name(rng):
    return word(rng, rng.choice((2, 3))).capitalize()


def memory_texts(n, seed=7):
    """n distinct memory sentences."""
    rng = random.Random(seed)
    people = [name(rng) for _ in range(max(8, n // 20))]
    things = [word(rng, 3) for _ in range(max(16, n // 5))]
    towns = [name(rng) for _ in range(max(8, n // 50))]
    out = []
    for i in range(n):
        out.append("%s %s %d %s at the %s in %s on %d %s %d." % (
            rng.choice(people), rng.choice(_VERBS), rng.randint(2, 90), rng.choice(things),
            rng.choice(_PLACES), rng.choice(towns), rng.randint(1, 28), rng.choice(MONTHS),
            2000 + i % 25))
    return out


def persist_batch_road(runtime, texts, ns="bench.batch"):
    """The batch road of the memory benchmark: compile_nl per text, persist_ir
    per 2,000 records."""
    from vesk_runtime.mirl import IRBatch
    pending = []
    for i, text in enumerate(texts):
        pending.extend(runtime.compile_nl(text, source_ref="bench://%d" % i, ns=ns).records)
        if len(pending) >= 2000:
            runtime.persist_ir(IRBatch(records=pending))
            pending = []
    if pending:
        runtime.persist_ir(IRBatch(records=pending))


# Words that no generated memory holds, for the questions below.
_OTHER_WORDS = ["umbrella", "birthday", "recipe", "meeting", "doctor", "invoice", "holiday", "passport", "neighbour",
                "bicycle", "letter", "promise", "lantern", "ticket", "friend", "evening", "weekend", "parcel"]
# Question shapes of several lengths, none of them the shape of a memory.
_QUESTION_FRAMES = [
    "What do I know about {person}?",
    "When was the last time {person} went to the {place}?",
    "Which {thing} came from {town}?",
    "How many {thing} were there in {month}?",
    "Tell me everything about {town} and {person}",
    "Did {person} ever mention a {other}?",
    "{person} {other} {town}",
    "Where is my {other} from {month} {year}?",
    "Has anyone seen the {thing} near the {place} lately?",
    "notes on {thing}",
    "{person}'s plans for {month}",
    "Who was in {town} with a {other} in {year}?",
    "Remind me what happened at the {place} after the {other}",
    "{thing} or {thing2}?",
]


def recall_questions(texts, count=64, seed=23):
    """count varied questions about the memories `texts` (from memory_texts):
    each names one or two of their people, things, towns, places, months or
    years, in shapes of their own and beside words no memory holds, so that
    a question matches a few memories by its rare words and many by its
    common ones. The same arguments give the same list."""
    rng = random.Random(seed)
    people, things, towns = [], [], []
    for text in texts:
        words = text.rstrip(".").split()
        people.append(words[0])
        things.append(words[3])
        towns.append(words[8])
    out = []
    for i in range(count):
        frame = _QUESTION_FRAMES[i % len(_QUESTION_FRAMES)] if i < len(_QUESTION_FRAMES) else rng.choice(
            _QUESTION_FRAMES)
        out.append(frame.format(person=rng.choice(people), thing=rng.choice(things), thing2=rng.choice(things),
                                town=rng.choice(towns), place=rng.choice(_PLACES), month=rng.choice(MONTHS),
                                year=rng.randint(2000, 2024), other=rng.choice(_OTHER_WORDS)))
    return out
