"""The full HTTP edition under load, beside the self-hosted edition.

A database of 10,000 memories (remembered once through the public memory API
of the built module), then wrk at 64 connections on loopback
(VESK_BENCH_SECONDS seconds per run, 20 by default) against vesk-server on
GET /health, POST /v1/memories/recall and GET /search, and against
vesk-selfhost over the same database file (served one after the other, never
at once) on GET /v1/health and POST /v1/memories/recall. Each row gives the
full edition's requests per second over the self-hosted edition's (the
/search row is set against the self-hosted recall, which has no search
route). Rates count answers only: non-2xx answers, socket errors and wrk
time-outs are failures, printed beside the rate and left out of it. The full
edition runs with its limiter off; every self-hosted pass gets a fresh server
and lasts no longer than its limiter's budget admits (selfhost_pass). All
traffic goes to 127.0.0.1 only.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_http import wrk_answered_rate  # noqa: E402
from selfhost_pass import describe, selfhost_pass, server_pass  # noqa: E402

MEMORIES = 10000

SEED = r"""
import sys
from vesk_runtime.runtime import VeskRuntime
from vesk_runtime.public_api import remember
runtime = VeskRuntime(sys.argv[1])
for i in range(int(sys.argv[2])):
    remember(runtime, {"text": "note %d about topic%d and project %d" % (i, i % 97, i % 13)})
"""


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
    env["PYTHONPATH"] = os.path.join(build_dir, "python")
    env["VESK_EMBEDDING_PROVIDER"] = "hash"
    rows = []
    recall = '{"query":"topic5","limit":5}'
    seconds = int(os.environ.get("VESK_BENCH_SECONDS", "20"))
    try:
        subprocess.run([sys.executable, "-c", SEED, db, str(MEMORIES)], env=env, check=True)
        # One fresh server per pass, so no pass inherits another's load.
        full = {"health": server_pass(server_bin, db, env, "/health", seconds=seconds),
                "recall": server_pass(server_bin, db, env, "/v1/memories/recall", recall, seconds=seconds),
                "search": server_pass(server_bin, db, env, "/search?query=topic5", seconds=seconds)}
        peer = {"health": selfhost_pass(selfhost_bin, db, "/v1/health", seconds=seconds, env=env),
                "recall": selfhost_pass(selfhost_bin, db, "/v1/memories/recall", recall, seconds=seconds, env=env)}
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for key, name, peer_key in (("health", "GET /health", "health"),
                                ("recall", "POST /v1/memories/recall", "recall"),
                                ("search", "GET /search", "recall")):
        ours, theirs = full[key], peer[peer_key]
        rows.append(("full edition: %s vs self-hosted" % name,
                     wrk_answered_rate(ours) / max(wrk_answered_rate(theirs), 1e-9),
                     "%s vs %s; %d memories" % (describe(ours), describe(theirs), MEMORIES)))
    return rows


if __name__ == "__main__":
    for row in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "default")):
        print(row)
