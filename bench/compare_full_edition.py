"""The full HTTP edition under load, beside the self-hosted edition.

A database of 10,000 memories (remembered once through the public memory API
of the built module), then wrk at 64 connections on loopback
(VESK_BENCH_SECONDS seconds per run, 20 by default) against vesk-server on
GET /health, POST /v1/memories/recall and GET /search, and against
vesk-selfhost over the same database file (served one after the other, never
at once) on GET /v1/health and POST /v1/memories/recall. Each row gives the
full edition's requests per second over the self-hosted edition's (the
/search row is set against the self-hosted recall, which has no search
route), with requests/s, p99 and non-2xx answers of both. All traffic goes
to 127.0.0.1 only.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_http import TOKEN, free_port, post_script, wait_port, wrk_stats  # noqa: E402

MEMORIES = 10000

SEED = r"""
import sys
from vesk_runtime.runtime import VeskRuntime
from vesk_runtime.public_api import remember
runtime = VeskRuntime(sys.argv[1])
for i in range(int(sys.argv[2])):
    remember(runtime, {"text": "note %d about topic%d and project %d" % (i, i % 97, i % 13)})
"""


def serve(cmd, port, env):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, timeout=60.0)
    return proc


def stop(proc):
    proc.terminate()
    proc.wait()


def describe(s):
    return "%.0f req/s, p99 %.2f ms, non-2xx %d%s" % (
        s["rps"], s["p99"], s["non2xx"], (" " + s["errors"]) if s["errors"] else "")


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
    recall = post_script('{"query":"topic5","limit":5}')
    try:
        subprocess.run([sys.executable, "-c", SEED, db, str(MEMORIES)], env=env, check=True)

        port = free_port()
        proc = serve([server_bin, "--port", str(port), "--db", db], port, env)
        try:
            base = "http://127.0.0.1:%d" % port
            full = {"health": wrk_stats(base + "/health"),
                    "recall": wrk_stats(base + "/v1/memories/recall", recall),
                    "search": wrk_stats(base + "/search?query=topic5")}
        finally:
            stop(proc)

        port = free_port()
        shenv = dict(env, VESK_API_TOKEN=TOKEN, VESK_SELFHOST_RATE_LIMIT_PER_MINUTE="65535")
        proc = serve([selfhost_bin, "--host", "127.0.0.1", "--port", str(port), "--db", db], port, shenv)
        try:
            base = "http://127.0.0.1:%d" % port
            peer = {"health": wrk_stats(base + "/v1/health"),
                    "recall": wrk_stats(base + "/v1/memories/recall", recall)}
        finally:
            stop(proc)
    finally:
        os.unlink(recall)
        shutil.rmtree(work, ignore_errors=True)

    for key, name, peer_key in (("health", "GET /health", "health"),
                                ("recall", "POST /v1/memories/recall", "recall"),
                                ("search", "GET /search", "recall")):
        ours, theirs = full[key], peer[peer_key]
        rows.append(("full edition: %s vs self-hosted" % name, ours["rps"] / theirs["rps"],
                     "%s vs %s; %d memories" % (describe(ours), describe(theirs), MEMORIES)))
    return rows


if __name__ == "__main__":
    for row in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "default")):
        print(row)
