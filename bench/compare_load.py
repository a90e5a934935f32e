"""The HTTP layer under load and attack, side by side.

wrk at 64 connections on loopback (VESK_BENCH_SECONDS seconds per run, 20 by
default) on GET /v1/health, POST /v1/memories/recall over 10,000 memories and
POST /v1/memories of bench_http_server, in three runs of a fresh server each:
alone; beside 300 slow clients that trickle a header line every 3 seconds
from addresses of their own (reopened when the server cuts them off); and
with the rate limiter on (a limit no run reaches) holding 10,000 keys, one
per loopback address, refreshed before each endpoint. Each row gives the
requests per second of the run under attack over those of the run alone,
with requests/s, p50/p99, non-2xx answers and the server's peak RSS of both.
All traffic goes to 127.0.0.1 (and other loopback addresses) only.

The memory rows send one large request each to a fresh vesk-server (a
compile of a 1 MB and a 4.8 MB text, a 4.9 MB list of empty objects) and
print the growth of the server's peak RSS beside the body and reply sizes,
with Python's json.loads of the same body as the peer.
"""

import json
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_http import TOKEN, free_port, post_script, wait_port, wrk_stats  # noqa: E402

SLOW_CLIENTS = 300
LIMITER_KEYS = 10000
HIGH_LIMIT = 1000000000  # per minute: on, never reached


def loopback(index, second_octet):
    return "127.%d.%d.%d" % (second_octet, index // 250, 1 + index % 250)


class SlowClients:
    """Connections that never finish their request head: a header line every
    3 seconds; one the server closes is opened again. Stops on `stop`."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open(self, i):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.bind((loopback(i, 3), 0))
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: bench\r\n")
            return s
        except OSError:
            s.close()
            return None

    def _run(self):
        socks = [self._open(i) for i in range(self.count)]
        while not self.done.wait(3.0):
            for i, s in enumerate(socks):
                try:
                    if s is None:
                        raise OSError
                    s.sendall(b"X-Slow: 1\r\n")
                except OSError:
                    if s:
                        s.close()
                    socks[i] = self._open(i)
        for s in socks:
            if s:
                s.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def hold_limiter_keys(port, count):
    """One health request from each of `count` loopback addresses."""
    request = b"GET /v1/health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
    for i in range(count):
        with socket.socket() as s:
            s.settimeout(5)
            s.bind((loopback(i, 1), 0))
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            while s.recv(4096):
                pass


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


ENDPOINTS = [
    ("GET /v1/health", "/v1/health", None),
    ("POST /v1/memories/recall", "/v1/memories/recall", '{"query":"topic5","limit":5}'),
    ("POST /v1/memories", "/v1/memories", '{"text":"a note written under load"}'),
]


def scenario(server_bin, kind):
    """Runs the three endpoints against a fresh server; answers
    {endpoint: stats} and the server's peak RSS in MB."""
    port = free_port()
    limit = str(HIGH_LIMIT) if kind == "keys" else "0"
    server = subprocess.Popen([server_bin, str(port), TOKEN, "10000", limit], stderr=subprocess.DEVNULL)
    results = {}
    try:
        wait_port(port)
        slow = SlowClients(port, SLOW_CLIENTS) if kind == "slow" else None
        if slow:
            slow.__enter__()
        try:
            for name, path, body in ENDPOINTS:
                if kind == "keys":
                    hold_limiter_keys(port, LIMITER_KEYS)
                script = post_script(body) if body else None
                try:
                    results[name] = wrk_stats("http://127.0.0.1:%d%s" % (port, path), script)
                finally:
                    if script:
                        os.unlink(script)
        finally:
            if slow:
                slow.__exit__(None, None, None)
        rss = peak_rss_mb(server.pid)
    finally:
        server.terminate()
        server.wait()
    return results, rss


def describe(stats, rss):
    return "%.0f req/s, p50 %.2f ms, p99 %.2f ms, non-2xx %d, peak RSS %.0f MB%s" % (
        stats["rps"], stats["p50"], stats["p99"], stats["non2xx"], rss,
        (", " + stats["errors"]) if stats["errors"] else "")


def compile_text(size):
    """About `size` bytes of sentences, each with names of its own (every one
    compiles into a span, a claim and entities)."""
    out, total, i = [], 0, 0
    while total < size:
        s = "Person%d met Visitor%d in Town%d on Monday. " % (i, i * 7, i % 997)
        out.append(s)
        total += len(s)
        i += 1
    return "".join(out)


MEMORY_CASES = [
    # (label, route, body)
    ("POST /compile of a 1 MB text", "/compile",
     lambda: json.dumps({"text": compile_text(1000000)}).encode()),
    ("POST /compile of a 4.8 MB text", "/compile",
     lambda: json.dumps({"text": compile_text(4800000)}).encode()),
    ("POST /compile of a 4.9 MB [{},{},...] body", "/compile",
     lambda: ("[" + ",".join(["{}"] * 1633333) + "]").encode()),
]


def peer_json_loads_rss_mb(body_path):
    """Peak RSS growth of Python's json.loads of the same body, in a fresh
    interpreter of its own (the peer of the server's reader)."""
    code = ("import json,sys\n"
            "def hwm():\n"
            "    for l in open('/proc/self/status'):\n"
            "        if l.startswith('VmHWM:'): return int(l.split()[1])\n"
            "data = open(sys.argv[1], 'rb').read()\n"
            "before = hwm()\n"
            "v = json.loads(data)\n"
            "print((hwm() - before) / 1024.0)\n")
    out = subprocess.run([sys.executable, "-c", code, body_path], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def memory_rows(build_dir):
    """Peak RSS of one large request on a fresh vesk-server each: body size,
    reply size, the growth of the server's peak RSS over its idle peak, and
    that growth over body + reply. The peer is Python's json.loads of the
    same body, measured in the same run."""
    import http.client
    import tempfile
    server_bin = os.path.join(build_dir, "vesk-server")
    if not os.path.exists(server_bin):
        return [("memory: peak RSS per request", None, "vesk-server missing")]
    rows = []
    for label, route, make_body in MEMORY_CASES:
        body = make_body()
        with tempfile.TemporaryDirectory() as d:
            body_path = os.path.join(d, "body.json")
            with open(body_path, "wb") as f:
                f.write(body)
            port = free_port()
            env = dict(os.environ, VESK_API_MAX_BODY_BYTES=str(max(5000000, len(body))))
            server = subprocess.Popen([server_bin, "--port", str(port), "--db", os.path.join(d, "bench.db")],
                                      stderr=subprocess.DEVNULL, env=env)
            try:
                wait_port(port)
                idle = peak_rss_mb(server.pid)
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=900)
                conn.request("POST", route, body, {"Content-Type": "application/json"})
                reply = conn.getresponse()
                data = reply.read()
                status = reply.status
                conn.close()
                grown = peak_rss_mb(server.pid) - idle
            finally:
                server.terminate()
                server.wait()
            peer = peer_json_loads_rss_mb(body_path)
        held = (len(body) + len(data)) / 1048576.0
        # Higher is better, as in every row: bytes held per byte of peak RSS.
        rows.append(("memory: %s, (body + reply) / peak RSS" % label, held / grown if grown > 0 else None,
                     "status %d, body %.1f MB, reply %.1f MB, server peak RSS +%.0f MB = %.1fx (body + reply); "
                     "peer json.loads of the same body +%.0f MB = %.1fx the body" % (
                         status, len(body) / 1048576.0, len(data) / 1048576.0, grown, grown / held,
                         peer, peer / (len(body) / 1048576.0))))
    return rows


def run(build_dir):
    import shutil
    server_bin = os.path.join(build_dir, "bench", "bench_http_server")
    if not shutil.which("wrk") or not os.path.exists(server_bin):
        return [("load: HTTP under attack vs alone", None, "wrk or bench_http_server missing")]
    alone, alone_rss = scenario(server_bin, "alone")
    rows = []
    for kind, words in (("slow", "beside %d slow clients" % SLOW_CLIENTS),
                        ("keys", "with %d limiter keys held" % LIMITER_KEYS)):
        attacked, rss = scenario(server_bin, kind)
        for name, _path, _body in ENDPOINTS:
            a, b = alone[name], attacked[name]
            rows.append(("load: %s %s vs alone" % (name, words), b["rps"] / a["rps"],
                         "%s: %s | alone: %s" % (words, describe(b, rss), describe(a, alone_rss))))
    return rows


_load_rows = run


def run(build_dir):  # noqa: F811 (the load rows, then the memory rows)
    return _load_rows(build_dir) + memory_rows(build_dir)


if __name__ == "__main__":
    for row in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "default")):
        print(row)
