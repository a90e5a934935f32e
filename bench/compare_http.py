"""HTTP and MCP front ends under load.

With wrk on loopback (64 connections, VESK_BENCH_SECONDS seconds, 20 by
default): requests per second and p99 latency of GET /v1/health and of POST
/v1/memories/recall on bench_http_server (the self-hosted pipeline over the
in-memory memory fake holding 10,000 memories), against Python's threading
http.server answering the same health reply. Any non-2xx answer is reported.
Then MCP tools/call round trips per second through tests/vesk-mcp-fake over
a pipe, against the same JSON-RPC loop written in Python.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SECONDS = int(os.environ.get("VESK_BENCH_SECONDS", "20"))
TOKEN = "b" * 40

PEER_HTTP = r"""
import http.server, json, sys
BODY = json.dumps({"status": "ok", "api_version": "v1", "edition": "compiled-self-host"},
                  separators=(",", ":")).encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
"""

PEER_MCP = r"""
import json, sys
memories = []  # the fake-backed server starts empty too
out = sys.stdout
for line in sys.stdin:
    msg = json.loads(line)
    q = msg["params"]["arguments"]["query"]
    found = [m for m in reversed(memories) if q in m][:5]
    result = {"api_version": "v1", "query": q, "memories": [{"text": m} for m in found]}
    text = json.dumps(result, indent=2, sort_keys=True)
    resp = {"jsonrpc": "2.0", "id": msg["id"], "result": {"content": [{"type": "text", "text": text}],
            "structuredContent": result, "isError": False}}
    out.write(json.dumps(resp, sort_keys=True, separators=(",", ":")) + "\n")
    out.flush()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start on port %d" % port)


def wrk_socket_errors(out):
    """wrk's socket error counts of one run's output, {"connect", "read",
    "write", "timeout"}; all zero when wrk printed no socket error line."""
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    counts = [int(g) for g in m.groups()] if m else [0, 0, 0, 0]
    return dict(zip(("connect", "read", "write", "timeout"), counts))


def wrk_failures(stats):
    """The requests of one wrk_stats run that got no 2xx answer: non-2xx
    answers plus socket errors and time-outs."""
    return stats["non2xx"] + sum(stats.get("socket", {}).values())


def wrk_answered_rate(stats):
    """Requests per second of one wrk_stats run that got a 2xx answer in time:
    wrk's rate without its non-2xx answers and time-outs."""
    if not stats["requests"]:
        return 0.0
    good = max(0, stats["requests"] - stats["non2xx"] - stats["socket"]["timeout"])
    return stats["rps"] * good / stats["requests"]


def wrk_stats(url, script=None, seconds=None, connections=64):
    """One wrk run (64 connections unless told): requests/s, p50 and p99 in
    ms, non-2xx answers, wrk's socket error line (empty when none), the socket
    error counts (wrk_socket_errors), the number of answers, the requests that
    timed out and the failures (wrk_failures)."""
    cmd = ["wrk", "-t%d" % min(4, connections), "-c%d" % connections, "-d%ds" % (seconds or SECONDS), "--latency"]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout

    def latency(pct):
        m = re.search(pct + r"%\s+([\d.]+)(us|ms|s)", out)
        return float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]

    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    stats = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
             "p50": latency("50"), "p99": latency("99"),
             "non2xx": int(non2xx.group(1)) if non2xx else 0,
             "errors": errors.group(0) if errors else "",
             "socket": wrk_socket_errors(out),
             "requests": int(re.search(r"(\d+) requests in", out).group(1))}
    stats["timeouts"] = stats["socket"]["timeout"]
    stats["failures"] = wrk_failures(stats)
    return stats


def wrk(url, script=None):
    s = wrk_stats(url, script)
    return s["rps"], s["p99"], s["non2xx"], s["errors"]


def _lua_text(text):
    """`text` as a Lua long string (no escape is read inside one)."""
    level = 0
    while "]%s]" % ("=" * level) in text:
        level += 1
    return "[%s[%s]%s]" % ("=" * level, text, "=" * level)


def post_script(body):
    """A wrk script file that POSTs `body` as JSON with the bench token; given
    a list of bodies, each connection's thread sends them in turn, so a pass
    asks a list of questions rather than one repeated."""
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as lua:
        lua.write('wrk.method = "POST"\n'
                  'wrk.headers["Content-Type"] = "application/json"\n'
                  'wrk.headers["Authorization"] = "Bearer %s"\n' % TOKEN)
        if isinstance(body, str):
            lua.write("wrk.body = %s\n" % _lua_text(body))
        else:
            lua.write(_cycling("bodies", body, "wrk.format(nil, nil, nil, bodies[i])"))
    return lua.name


def get_script(paths):
    """A wrk script file whose threads GET the targets `paths` in turn."""
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as lua:
        lua.write(_cycling("paths", paths, 'wrk.format("GET", paths[i])'))
    return lua.name


def _cycling(name, texts, request):
    """Lua that keeps `texts` in the table `name` and makes each request from
    the next one (`request` reads it as `<name>[i]`)."""
    return ("%s = {%s}\n"
            "i = 0\n"
            "request = function()\n"
            "  i = i %% #%s + 1\n"
            "  return %s\n"
            "end\n" % (name, ", ".join(_lua_text(t) for t in texts), name, request))


def mcp_round_trips(cmd, count):
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    start = time.perf_counter()
    for i in range(count):
        proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                     "params": {"name": "vesk_recall",
                                                "arguments": {"query": "topic%d" % (i % 97)}}}) + "\n")
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        assert reply["id"] == i and not reply["result"]["isError"], reply
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    proc.wait()
    return count / elapsed


def run(build_dir):
    rows = []
    server_bin = os.path.join(build_dir, "bench", "bench_http_server")
    mcp_bin = os.path.join(build_dir, "tests", "vesk-mcp-fake")
    if not shutil.which("wrk") or not os.path.exists(server_bin):
        return [("http: GET /v1/health rps vs Python http.server", None, "wrk or bench_http_server missing")]

    port = free_port()
    server = subprocess.Popen([server_bin, str(port), TOKEN, "10000"], stderr=subprocess.DEVNULL)
    peer_port = free_port()
    peer = subprocess.Popen([sys.executable, "-c", PEER_HTTP, str(peer_port)], stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        wait_port(peer_port)
        rps, p99, bad, errs = wrk("http://127.0.0.1:%d/v1/health" % port)
        peer_rps, peer_p99, _, _ = wrk("http://127.0.0.1:%d/v1/health" % peer_port)
        rows.append(("http: GET /v1/health rps vs Python http.server", rps / peer_rps,
                     "%.0f vs %.0f req/s; p99 %.2f ms vs %.2f ms; non-2xx %d %s" % (
                         rps, peer_rps, p99, peer_p99, bad, errs)))
        lua = post_script('{"query":"topic5","limit":5}')
        try:
            rrps, rp99, rbad, rerrs = wrk("http://127.0.0.1:%d/v1/memories/recall" % port, lua)
        finally:
            os.unlink(lua)
        rows.append(("http: POST /v1/memories/recall rps vs health peer", rrps / peer_rps,
                     "%.0f req/s; p99 %.2f ms; non-2xx %d %s; memory fake of 10,000 memories" % (
                         rrps, rp99, rbad, rerrs)))
    finally:
        server.terminate()
        peer.terminate()
        server.wait()
        peer.wait()

    if os.path.exists(mcp_bin):
        count = 5000
        ours = mcp_round_trips([mcp_bin, "--db", "/unused.db"], count)
        theirs = mcp_round_trips([sys.executable, "-c", PEER_MCP], count)
        rows.append(("mcp: tools/call round trips vs Python loop", ours / theirs,
                     "%.0f vs %.0f calls/s; empty store on both sides" % (ours, theirs)))
    return rows


if __name__ == "__main__":
    for row in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "default")):
        print(row)
