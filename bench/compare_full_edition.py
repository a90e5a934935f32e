"""The full HTTP edition under load, beside the self-hosted edition.

A database of 10,000 memories (memory_corpus.memory_texts, remembered once
through the public memory API of the built module), then wrk at 64 connections on loopback
(VESK_BENCH_SECONDS seconds per run, 20 by default) against vesk-server on
GET /health, POST /v1/memories/recall and GET /search, and against
vesk-selfhost over the same database file (served one after the other, never
at once) on GET /v1/health and POST /v1/memories/recall. Each row gives the
full edition's requests per second over the self-hosted edition's (the
/search row is set against the self-hosted recall, which has no search
route). Every pass asks the same list of varied questions
(memory_corpus.recall_questions), each connection in turn. Rates count answers only: non-2xx answers, socket errors and wrk
time-outs are failures, printed beside the rate and left out of it. Both
editions run with their limiter at the same limit, the highest the
self-hosted edition takes (65,535 requests a minute: VESK_API_RATE_LIMIT_PER_MINUTE
and VESK_SELFHOST_RATE_LIMIT_PER_MINUTE), so each row compares two servers
doing the same work. Every pass gets a fresh server (an empty window) and
sends no more than the budget admits: a one-second probe of each edition on
the route gives its rate; the passes of both run as long as the faster one
fits in the budget, at 64 connections, or at fewer (halved until a second at
the probed rates fits) where even one second would not. All traffic goes to
127.0.0.1 only.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_http import wrk_answered_rate  # noqa: E402
from compare_http import TOKEN  # noqa: E402
from memory_corpus import memory_texts, recall_questions  # noqa: E402
from selfhost_pass import BUDGET_SHARE, LIMIT_PER_MINUTE, describe, server_pass  # noqa: E402

MEMORIES = 10000

SEED = r"""
import sys
from memory_corpus import memory_texts
from vesk_runtime.runtime import VeskRuntime
from vesk_runtime.public_api import remember
runtime = VeskRuntime(sys.argv[1])
for text in memory_texts(int(sys.argv[2])):
    remember(runtime, {"text": text})
"""


def planned_passes(full, peer, seconds):
    """One pass of each edition on one route within the limiter's budget.

    `full` and `peer` are (program, db, env, path, body) as server_pass takes
    them (body None for a GET). Returns (full figures,
    peer figures, connections): both passes at one connection count and
    one length, the longest (up to `seconds`) in which the faster edition's
    probed rate stays within BUDGET_SHARE of the limit."""
    connections = 64
    while True:
        rates = [server_pass(*side, connections, 1)["rps"] for side in (full, peer)]
        admitted = int(BUDGET_SHARE * LIMIT_PER_MINUTE / max(max(rates), 1.0))
        if admitted >= 1 or connections == 1:
            break
        connections //= 2
    length = max(1, min(seconds, admitted))
    return server_pass(*full, connections, length), server_pass(*peer, connections, length), connections


def run(build_dir):
    server_bin = os.path.join(build_dir, "vesk-server")
    selfhost_bin = os.path.join(build_dir, "vesk-selfhost")
    label = "full edition: GET /health vs self-hosted"
    if not shutil.which("wrk") or not os.path.exists(server_bin) or not os.path.exists(selfhost_bin):
        return [(label, None, "wrk, vesk-server or vesk-selfhost missing")]
    work = tempfile.mkdtemp(prefix="vesk-bench-full-")
    db = os.path.join(work, "vesk.db")
    env = dict(os.environ)
    for name in ("VESK_API_TOKEN", "VESK_API_RATE_LIMIT", "VESK_API_RATE_LIMIT_PER_MINUTE"):
        env.pop(name, None)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(build_dir, "python"), os.path.dirname(os.path.abspath(__file__))])
    env["VESK_EMBEDDING_PROVIDER"] = "hash"
    full_env = dict(env, VESK_API_RATE_LIMIT_PER_MINUTE=str(LIMIT_PER_MINUTE))
    peer_env = dict(env, VESK_API_TOKEN=TOKEN, VESK_SELFHOST_RATE_LIMIT_PER_MINUTE=str(LIMIT_PER_MINUTE))
    rows = []
    # Both editions ask the same varied questions, each connection in turn.
    questions = recall_questions(memory_texts(MEMORIES))
    recall = [json.dumps({"query": q, "limit": 5}) for q in questions]
    search = ["/search?" + urllib.parse.urlencode({"query": q}) for q in questions]
    seconds = int(os.environ.get("VESK_BENCH_SECONDS", "20"))
    try:
        subprocess.run([sys.executable, "-c", SEED, db, str(MEMORIES)], env=env, check=True)
        # One fresh server per pass, so no pass inherits another's load.
        passes = [(name, planned_passes((server_bin, db, full_env, ours, ours_body),
                                        (selfhost_bin, db, peer_env, theirs, theirs_body), seconds))
                  for name, ours, ours_body, theirs, theirs_body in (
                      ("GET /health", "/health", None, "/v1/health", None),
                      ("POST /v1/memories/recall", "/v1/memories/recall", recall, "/v1/memories/recall", recall),
                      ("GET /search", search, None, "/v1/memories/recall", recall))]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for name, (ours, theirs, connections) in passes:
        rows.append(("full edition: %s vs self-hosted" % name,
                     wrk_answered_rate(ours) / max(wrk_answered_rate(theirs), 1e-9),
                     "%s vs %s; %d connections, both limiters at %d/min; %d memories, %d questions in turn" % (
                         describe(ours), describe(theirs), connections, LIMIT_PER_MINUTE, MEMORIES,
                         len(questions))))
    return rows


if __name__ == "__main__":
    for row in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "default")):
        print(row)
