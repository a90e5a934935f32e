"""wrk passes against vesk-selfhost that its rate limiter admits.

The self-hosted edition admits at most VESK_SELFHOST_RATE_LIMIT_PER_MINUTE
requests per client key in any minute, and takes at most 65,535. A pass that
sends more than that measures how fast the limiter refuses, not how fast the
server answers. So every pass gets a fresh server (an empty window) and runs
no longer than the budget allows at the rate that a one-second probe on
another fresh server reached. Whatever is refused or times out anyway is
counted as failed (compare_http.wrk_failures) and left out of the rate
(compare_http.wrk_answered_rate); describe() prints both.
"""

import http.client
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_http import (TOKEN, free_port, get_script, post_script, wait_port,  # noqa: E402
                          wrk_answered_rate, wrk_failures, wrk_stats)

LIMIT_PER_MINUTE = 65535  # the highest limit the self-hosted edition takes
BUDGET_SHARE = 0.8  # of the limit, so a faster measured pass than the probe still fits


def describe(s):
    """One pass's answered rate, wrk's raw rate, p99 and every failure."""
    sock = s["socket"]
    return ("%.0f answered/s (wrk %.0f req/s), p99 %.2f ms, failed %d (non-2xx %d, socket errors %d, "
            "time-outs %d) of %d over %ss" % (
                wrk_answered_rate(s), s["rps"], s["p99"], wrk_failures(s), s["non2xx"],
                sock["connect"] + sock["read"] + sock["write"], sock["timeout"], s["requests"],
                s.get("seconds", "?")))


def _warm(port, path, body):
    """One request before the pass, so the pass does not time the store's loading."""
    if not isinstance(path, str):
        path = path[0]
    if body is not None and not isinstance(body, str):
        body = body[0]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        if body is None:
            conn.request("GET", path)
        else:
            conn.request("POST", path, body=body, headers={"Content-Type": "application/json",
                                                            "Authorization": "Bearer " + TOKEN})
        conn.getresponse().read()
    finally:
        conn.close()


def server_pass(program, db, env, path, body=None, connections=64, seconds=20):
    """wrk at `connections` for `seconds` against a fresh `program` (vesk-server
    or vesk-selfhost) over `db`, bound to 127.0.0.1, on `path`: GET (of each
    target in turn when `path` is a list), or a POST of the JSON text `body`
    (of each in turn when it is a list) with the bench token. One request
    goes first, so that the pass does not time the store's loading. Returns
    compare_http.wrk_stats's figures plus "seconds"."""
    port = free_port()
    proc = subprocess.Popen([program, "--host", "127.0.0.1", "--port", str(port), "--db", db], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if body is not None:
        script = post_script(body)
    else:
        script = None if isinstance(path, str) else get_script(path)
    try:
        wait_port(port, timeout=60.0)
        _warm(port, path, body)
        first = path if isinstance(path, str) else path[0]
        stats = wrk_stats("http://127.0.0.1:%d%s" % (port, first), script, seconds, connections)
    finally:
        if script:
            os.unlink(script)
        proc.terminate()
        proc.wait()
    stats["seconds"] = seconds
    return stats


def selfhost_pass(program, db, path, body=None, connections=64, seconds=20, env=None):
    """wrk at `connections` against a fresh vesk-selfhost over `db` on `path`
    (GET, or POST of the JSON text `body` with the bench token), for at most
    `seconds`: fewer when the limiter's budget would not admit that many at
    the probed rate. Returns server_pass's figures."""
    env = dict(os.environ if env is None else env, VESK_API_TOKEN=TOKEN,
               VESK_SELFHOST_RATE_LIMIT_PER_MINUTE=str(LIMIT_PER_MINUTE))
    probe = server_pass(program, db, env, path, body, connections, 1)
    admitted = int(BUDGET_SHARE * LIMIT_PER_MINUTE / max(probe["rps"], 1.0))
    return server_pass(program, db, env, path, body, connections, max(1, min(seconds, admitted)))


if __name__ == "__main__":
    build, db = sys.argv[1], sys.argv[2]
    print(describe(selfhost_pass(os.path.join(build, "vesk-selfhost"), db, "/v1/memories/recall",
                                 json.dumps({"query": "topic5", "limit": 5}), seconds=4)))
