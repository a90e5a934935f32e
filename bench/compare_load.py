"""The HTTP layer under load and attack, side by side.

wrk at 64 connections on loopback (VESK_BENCH_SECONDS seconds per run, 20 by
default) on GET /v1/health, POST /v1/memories/recall over 10,000 memories and
POST /v1/memories of bench_http_server, in three runs of a fresh server each:
alone; beside 300 slow clients that trickle a header line every 3 seconds
from addresses of their own (reopened when the server cuts them off); and
with the rate limiter on (a limit no run reaches) holding 10,000 keys, one
per loopback address, refreshed before each endpoint. Each row gives the
requests per second of the run under attack over those of the run alone,
with requests/s, p50/p99, failures (non-2xx answers and wrk's time-outs)
and the server's peak RSS of both.

Two more runs: GET /v1/health beside 300 clients that send a whole head of
a token holder's POST /v1/memories and then one body byte every 3 seconds
(reopened when the server cuts them off), against the run alone, as health
latency; and the token holder's requests (the bench token on every
endpoint) while the limiter's table is full of 20,000 strangers, against
the same requests alone.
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
import tempfile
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

    PIECE = b"X-Slow: 1\r\n"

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
                    s.sendall(self.PIECE)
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
    return "%.0f req/s, p50 %.2f ms, p99 %.2f ms, failed %d (non-2xx %d, time-outs %d), peak RSS %.0f MB%s" % (
        stats["rps"], stats["p50"], stats["p99"], stats["failures"], stats["non2xx"], stats["timeouts"], rss,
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


# ---------------------------------------------------------------------------
# Slow bodies and a full limiter table

SLOW_BODY_CLIENTS = 300
FULL_TABLE_KEYS = 20000  # the bench server's key cap


class SlowBodyClients(SlowClients):
    """Connections that send a token holder's whole request head and then
    one body byte every 3 seconds; one the server closes is opened again."""

    HEAD = ("POST /v1/memories HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer %s\r\n"
            "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{" % TOKEN).encode()
    PIECE = b" "

    def _open(self, i):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.bind((loopback(i, 4), 0))
            s.connect(("127.0.0.1", self.port))
            s.sendall(self.HEAD)
            return s
        except OSError:
            s.close()
            return None


def holder_script(body=None):
    """A wrk script of the token holder's requests: `body` POSTed as JSON,
    or a GET; the caller removes the file."""
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as lua:
        if body:
            lua.write('wrk.method = "POST"\nwrk.body = \'%s\'\n'
                      'wrk.headers["Content-Type"] = "application/json"\n' % body)
        lua.write('wrk.headers["Authorization"] = "Bearer %s"\n' % TOKEN)
    return lua.name


def attack_run(server_bin, limit, endpoints, before_each=None, beside=None):
    """wrk on each endpoint of a fresh server with the token holder's
    requests; `before_each(port)` runs before each endpoint, `beside(port)`
    gives a context manager held during all of them. Answers {endpoint:
    stats} and the server's peak RSS in MB."""
    port = free_port()
    server = subprocess.Popen([server_bin, str(port), TOKEN, "10000", str(limit)], stderr=subprocess.DEVNULL)
    results = {}
    try:
        wait_port(port)
        held = beside(port) if beside else None
        if held:
            held.__enter__()
        try:
            for name, path, body in endpoints:
                if before_each:
                    before_each(port)
                script = holder_script(body)
                try:
                    results[name] = wrk_stats("http://127.0.0.1:%d%s" % (port, path), script)
                finally:
                    os.unlink(script)
        finally:
            if held:
                held.__exit__(None, None, None)
        rss = peak_rss_mb(server.pid)
    finally:
        server.terminate()
        server.wait()
    return results, rss


def slow_body_rows(server_bin):
    """Health latency beside 300 slow-body clients, against the same server
    without them."""
    health = [ENDPOINTS[0]]
    alone, alone_rss = attack_run(server_bin, 0, health)
    beside, rss = attack_run(server_bin, 0, health, beside=lambda port: SlowBodyClients(port, SLOW_BODY_CLIENTS))
    a, b = alone[health[0][0]], beside[health[0][0]]
    words = "beside %d slow-body clients" % SLOW_BODY_CLIENTS
    return [("load: GET /v1/health p99 latency %s vs alone" % words, b["p99"] / a["p99"],
             "%s: %s | alone: %s" % (words, describe(b, rss), describe(a, alone_rss)))]


def full_table_rows(server_bin):
    """The token holder's requests while strangers fill the limiter's table,
    against the same requests with the table empty."""
    alone, alone_rss = attack_run(server_bin, HIGH_LIMIT, ENDPOINTS)
    full, rss = attack_run(server_bin, HIGH_LIMIT, ENDPOINTS,
                           before_each=lambda port: hold_limiter_keys(port, FULL_TABLE_KEYS))
    words = "with the limiter table full (%d strangers)" % FULL_TABLE_KEYS
    rows = []
    for name, _path, _body in ENDPOINTS:
        a, b = alone[name], full[name]
        rows.append(("load: token holder's %s %s vs empty table" % (name, words), b["rps"] / a["rps"],
                     "%s: %s | empty table: %s" % (words, describe(b, rss), describe(a, alone_rss))))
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
    rows += slow_body_rows(server_bin)
    rows += full_table_rows(server_bin)
    return rows + memory_rows(build_dir)


if __name__ == "__main__":
    for row in run(sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "default")):
        print(row)
