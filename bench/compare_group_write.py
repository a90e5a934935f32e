"""Two large `remember` calls written as one group against the same two one after the other.

The store's writer takes the writes that wait for it together and writes them
in one transaction (a group). This measures what a group of two large writes
costs next to the same two written in turn, on a store first grown to GROW
memories through the batch road of the memory benchmark. Each large write is
a text of some 80 KB (about a thousand sentences naming people, places and
topics, some 2,000 records), fresh for every write.

  - ours: another connection holds the write lock while a small remember
    takes the writer (and waits for the lock) and two threads of the same
    VeskRuntime call public_api.remember with the large texts, so that both
    queue behind it; once the lock is let go, the small write commits and the
    two large ones follow as one group. Timed from the lock's release until
    all three have returned. (Started together on an idle writer, the first
    to come would lead a group of its own and the other would follow alone.)
    The two large writes returning at the same moment shows they were grouped;
    the note counts the rounds where they did.
  - the peer: the same small write and the two large ones from one thread,
    one after the other.

Each kind runs ROUNDS times in the order A B B A A B ..., so that neither
kind always meets the store the other has just grown. Row: the peer's median
over ours (target at least 0.8: a group of two takes no more than 1.25x the
two written in turn). Everything runs in a fresh interpreter loading the
built module.

    scripts/python bench/compare.py --build build/default group_write
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
GROW = 3000
ROUNDS = 5
TARGET = 0.8

# Grows the store, then times the rounds; prints {"together": [...], "in_turn": [...], "grouped": n} (seconds).
_MEASURE = r'''
import json, random, sqlite3, sys, threading, time
sys.path.insert(0, BENCH)
from memory_corpus import memory_texts, persist_batch_road
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import remember

PEOPLE = ["Ana", "Bram", "Chiara", "Dmitri", "Elif", "Femi", "Greta", "Hiro", "Ines", "Jonas", "Kofi", "Lena"]
PLACES = ["Oslo", "Lisbon", "Kyoto", "Quito", "Tunis", "Riga", "Perth", "Lagos", "Porto", "Hanoi"]
TOPICS = ["the ferry", "the garden", "a new job", "the harvest", "the concert", "the old bridge", "a recipe",
          "the election", "the night train", "their neighbours"]

def text(seed, size):
    rng, sentences, length = random.Random(seed), [], 0
    while length < size:
        a, b = rng.sample(PEOPLE, 2)
        sentences.append("%s met %s in %s on day %d and they talked about %s for %d minutes." % (
            a, b, rng.choice(PLACES), rng.randint(1, 365), rng.choice(TOPICS), rng.randint(5, 90)))
        length += len(sentences[-1]) + 1
    return " ".join(sentences)

with VeskRuntime(PATH) as rt:
    persist_batch_road(rt, memory_texts(GROW), ns="sdk.default")
    remember(rt, {"text": "warm: Ana met Bram in Oslo."})
    holder = sqlite3.connect(PATH, isolation_level=None)
    grouped = [0]

    def together(seed):
        returned = {}
        def write(k, size):
            remember(rt, {"text": text(seed + k, size)})
            returned[k] = time.perf_counter()
        holder.execute("begin immediate")
        small = threading.Thread(target=write, args=(0, 200))
        small.start()
        time.sleep(0.2)  # the small write leads and waits for the lock
        large = [threading.Thread(target=write, args=(k, 80000)) for k in (1, 2)]
        for t in large:
            t.start()
        time.sleep(0.5)  # both large texts compiled and queued behind it
        start = time.perf_counter()
        holder.execute("commit")
        for t in [small] + large:
            t.join()
        grouped[0] += abs(returned[1] - returned[2]) < 0.05
        return max(returned.values()) - start

    def in_turn(seed):
        start = time.perf_counter()
        for k, size in ((0, 200), (1, 80000), (2, 80000)):
            remember(rt, {"text": text(seed + k, size)})
        return time.perf_counter() - start

    times = {"together": [], "in_turn": []}
    for r in range(ROUNDS):
        kinds = ("together", "in_turn") if r % 2 == 0 else ("in_turn", "together")
        for k, kind in enumerate(kinds):
            times[kind].append((together if kind == "together" else in_turn)(10 * (2 * r + k)))
print(json.dumps(dict(times, grouped=grouped[0])))
'''


def measure(build_dir):
    """(together, in_turn, grouped): seconds per round of each kind, rounds whose large writes were grouped."""
    with tempfile.TemporaryDirectory(prefix="vesk-bench-group-write-") as tmp:
        head = "BENCH=%r\nPATH=%r\nGROW=%d\nROUNDS=%d\n" % (BENCH, os.path.join(tmp, "store.db"), GROW, ROUNDS)
        out = subprocess.run([sys.executable, "-c", head + _MEASURE], check=True, stdout=subprocess.PIPE, text=True,
                             cwd=ROOT, env=dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))).stdout
    times = json.loads(out.strip().splitlines()[-1])
    return times["together"], times["in_turn"], times["grouped"]


def run(build_dir):
    together, in_turn, grouped = measure(build_dir)
    ours, peer = statistics.median(together), statistics.median(in_turn)
    ratio = peer / ours
    return [("remember: two large writes at once vs one after the other", ratio,
             "target >= %.2f (%s); as one group %.2f s, one after the other %.2f s (medians of %d rounds, ~80 KB each, "
             "store of %d memories; grouped in %d of %d rounds)" % (
                 TARGET, "met" if ratio >= TARGET else "missed", ours, peer, ROUNDS, GROW, grouped, ROUNDS))]


if __name__ == "__main__":
    for label, ratio, note in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")):
        print("%s = %.2f  (%s)" % (label, ratio, note))
