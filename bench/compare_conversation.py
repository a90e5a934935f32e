"""Recall on generated multi-session conversations, per retrieval flag set.

run(build_dir) generates conversations between a few speakers over several
sessions (no outside corpus): each fact (where someone moved, what they
bought and how many, when something happens, who they met) is stated once
in one turn among small talk that shares the questions' common words
("about the", "what did", "say"), and asked about later. The turns are
remembered two ways, each in a store of its own:
  - `remember` of each turn's text ("Speaker: text");
  - `ingest_conversation_turn` with the speaker and the turn's timestamp.
For each road, the default flags and each retrieval flag set (the four
switches, rrf fusion, the two named profiles) answer every question through
the runtime's search with those flags; a question is found at k when one of
the first k distinct memory texts is the fact's turn (or a part of it).
FTS5 bm25 over the same turns (the question's words OR-ed) is the peer.
Each row's ratio is our recall@5 over FTS5's recall@5.

    VESK_BENCH_CONVERSATIONS=12 scripts/python bench/compare.py --build build/default conversation
"""

import os
import random
import re
import sqlite3
import subprocess
import sys
import json
import tempfile

from memory_corpus import MONTHS as _MONTHS, word as _word

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.dirname(os.path.abspath(__file__))
KS = (1, 5, 10)

_SMALL_TALK = [
    "What did you think about the weather this morning?",
    "I was going to say something about the weekend but I forgot.",
    "Did you hear what they said about the meeting?",
    "That sounds good, tell me more about the plan later.",
    "I do not know what to say about the traffic today.",
    "What did you have for lunch?",
    "Honestly I have nothing to say about the news.",
    "We should talk about the schedule at some point.",
    "Remember what we said about the rain last time?",
    "What did the others say about the party?",
]


def conversations(sessions, seed=29):
    """(turns, questions): turns are dicts (session, speaker, text, timestamp);
    questions are (question, index of the fact's turn)."""
    rng = random.Random(seed)
    speakers = [_word(rng, 2).capitalize() for _ in range(4)]
    turns, questions = [], []
    used = set()

    def fresh(parts, cap=False):
        while True:
            w = _word(rng, parts)
            if w not in used:
                used.add(w)
                return w.capitalize() if cap else w

    for s in range(sessions):
        day = 1 + s % 28
        stamp = "2024-%02d-%02dT%02d:%02d:00+00:00"
        order = [rng.choice(_SMALL_TALK) for _ in range(12)]
        facts = []
        for _ in range(4):
            who = rng.choice(speakers)
            kind = rng.randrange(4)
            if kind == 0:
                place = fresh(3, True)
                facts.append(("I moved to %s last month." % place, "Where did %s move to?" % who, who))
            elif kind == 1:
                thing, count = fresh(3), rng.randint(2, 40)
                facts.append(("I bought %d %ss at the market." % (count, thing),
                              "How many %ss did %s buy?" % (thing, who), who))
            elif kind == 2:
                event, d, month = fresh(3), rng.randint(1, 28), rng.choice(_MONTHS)
                facts.append(("The %s festival is on %d %s." % (event, d, month),
                              "When is the %s festival?" % event, who))
            else:
                friend, place = fresh(2, True), fresh(3, True)
                facts.append(("I met %s at the %s library." % (friend, place),
                              "What did %s say about the %s library?" % (who, place), who))
        slots = sorted(rng.sample(range(len(order) + len(facts)), len(facts)))
        lines, fi = [], 0
        for pos in range(len(order) + len(facts)):
            if fi < len(facts) and pos == slots[fi]:
                text, question, who = facts[fi]
                lines.append((who, text, question))
                fi += 1
            else:
                lines.append((rng.choice(speakers), order.pop(), None))
        for minute, (who, text, question) in enumerate(lines):
            if question:
                questions.append((question, len(turns)))
            turns.append({"session": s, "speaker": who, "text": text,
                          "timestamp": stamp % (1 + s // 28, day, 9 + minute // 60, minute % 60)})
    return turns, questions


_PROBE = r'''
import json, sys
from compare_conversation import conversations, KS
from vesk_runtime import VeskRuntime, retrieval
from vesk_runtime.public_api import remember, _candidate_text

road, path, sessions = sys.argv[1], sys.argv[2], int(sys.argv[3])
turns, questions = conversations(sessions)
compact = retrieval.resolve_retrieval_profile("compact")
broad = retrieval.resolve_retrieval_profile("broad")
sets = [
    ("default", {}),
    ("bm25_all_kinds", {"bm25_all_kinds": True}),
    ("semantic_zero_no_vector", {"semantic_zero_no_vector": True}),
    ("fusion=rrf", {"fusion": "rrf"}),
    ("entity_grounded_scoring", {"entity_grounded_scoring": True}),
    ("bm25_all_kinds+entity_grounded", {"bm25_all_kinds": True, "entity_grounded_scoring": True}),
    ("bm25_all_kinds+rrf", {"bm25_all_kinds": True, "fusion": "rrf"}),
    ("profile compact", {"search_top_k": compact[0], "context_budget": compact[1]}),
    ("profile broad", {"search_top_k": broad[0], "context_budget": broad[1]}),
]
ns = "sdk.conversation"
out = {}
with VeskRuntime(path) as rt:
    for i, t in enumerate(turns):
        line = "%s: %s" % (t["speaker"], t["text"])
        if road == "remember":
            remember(rt, {"text": line, "namespace": "conversation"})
        else:
            rt.ingest_conversation_turn(line, source_ref="chat://session-%d/turn-%d" % (t["session"], i), ns=ns,
                                        speaker=t["speaker"], source_timestamp=t["timestamp"],
                                        allow_env_extractor=False)
    for name, fields in sets:
        flags = retrieval.RetrievalFlags(**dict(vars(retrieval.RetrievalFlags()), **fields)) if fields else \
            retrieval.RetrievalFlags()
        found = {k: 0 for k in KS}
        for question, gold in questions:
            result = rt.search_ir(question, ns=ns, scope="thread", budget=max(KS), flags=flags)
            texts = []
            for c in result.candidates:
                text = _candidate_text(c)
                if text and text not in texts:
                    texts.append(text)
            target = "%s: %s" % (turns[gold]["speaker"], turns[gold]["text"])
            hits = [bool(x) and (x in target or target in x) for x in texts]
            for k in KS:
                found[k] += any(hits[:k])
        out[name] = {str(k): found[k] / len(questions) for k in KS}
print(json.dumps(out))
'''


def fts_recall(turns, questions):
    db = sqlite3.connect(":memory:")
    db.execute("create virtual table turns using fts5(text)")
    db.executemany("insert into turns (rowid, text) values (?, ?)",
                   [(i, "%s: %s" % (t["speaker"], t["text"])) for i, t in enumerate(turns)])
    found = {k: 0 for k in KS}
    for question, gold in questions:
        words = " OR ".join('"%s"' % w for w in re.findall(r"\w+", question))
        rows = [r[0] for r in db.execute("select rowid from turns where turns match ? order by bm25(turns) limit ?",
                                         (words, max(KS)))]
        for k in KS:
            found[k] += gold in rows[:k]
    return {str(k): found[k] / len(questions) for k in KS}


def _probe(build_dir, road, path, sessions):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(build_dir, "python"), BENCH]),
               PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([sys.executable, "-c", _PROBE, road, path, str(sessions)], check=True,
                         capture_output=True, text=True, env=env, cwd=ROOT)
    return json.loads(out.stdout.strip().splitlines()[-1])


def _fmt(r):
    return "/".join("%.2f" % r[str(k)] for k in KS)


def run(build_dir):
    if not os.path.isdir(os.path.join(build_dir, "python")):
        return [("conversation recall", None, f"no extension in {build_dir}/python")]
    sessions = int(os.environ.get("VESK_BENCH_CONVERSATIONS", "12"))
    turns, questions = conversations(sessions)
    peer = fts_recall(turns, questions)
    rows = [(f"FTS5 bm25 recall@1/5/10 ({len(questions)} questions)", 1.0, _fmt(peer))]
    with tempfile.TemporaryDirectory(prefix="vesk-bench-conversation-") as tmp:
        for road in ("remember", "ingest_conversation_turn"):
            result = _probe(build_dir, road, os.path.join(tmp, road + ".db"), sessions)
            for name, r in result.items():
                ratio = r["5"] / peer["5"] if peer["5"] else None
                rows.append((f"{road}: {name}", ratio, f"recall@1/5/10 {_fmt(r)}; ratio = recall@5 over FTS5's"))
    return rows


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    for label, ratio, note in run(os.path.abspath(build)):
        print(f"{label:<52} = {'-' if ratio is None else f'{ratio:.2f}x'}  ({note})")
