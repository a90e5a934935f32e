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
