"""The HTTP layer under load and attack, side by side.

wrk at 64 connections on loopback (VESK_BENCH_SECONDS seconds per run, 20 by
default) on GET /v1/health, POST /v1/memories/recall over 10,000 memories and
POST /v1/memories of bench_http_server (the in-memory fake of the memory
operations, not the product), in three runs of a fresh server each:
alone; beside 300 slow clients that trickle a header line every 3 seconds
from addresses of their own (reopened when the server cuts them off); and
with the rate limiter on (a limit no run reaches) holding 10,000 keys, one
per loopback address, refreshed before each endpoint; each run three times,
the sides taken in turns (alone, attacked, alone, ...) so that the
machine's drift falls on both alike. Each row names what serves it and
gives the median requests per second of the runs under attack over those
of the runs alone where that ratio is beyond the runs' spread (both
spreads printed first, beside the ratio),
with requests/s, p50/p99, failures (non-2xx answers and wrk's time-outs)
and the server's peak RSS of both.

Two more comparisons, on the same fake and as the rows above (each side
three fresh servers, a ratio only beyond the runs' spread, the rows naming
what serves them): GET /v1/health beside 300 clients that send a whole head of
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

The attack rows run against the programs themselves (vesk-server without a
token, vesk-selfhost with one, each over a fresh store and with its
per-minute limit set high), beside wrk's health and recall at 1 and 64
connections on the full edition (the self-hosted one's limit stops at
65535 a minute) (failures are non-2xx answers plus
wrk's socket errors and time-outs):
- tricklers that send a whole head of POST /v1/memories, then one body byte
  every 0.05, 0.2, 1 and 3 s, with and without reconnecting when cut, beside
  a health probe (p50, p99, failures) and an honest upload of 64 KB at about
  20 KB/s in 8 KB pieces (its statuses);
- a slow reader of a ~100 MB /compile reply beside a writer that posts a
  small /v1/memories once a second (the writer's statuses);
- a 600 MB header line, chunk extension and trailer, each on a fresh server
  (sending stops when the server answers or closes; the server's RSS);
- each framing case (ambiguous or malformed heads and chunks) with a
  pipelined request behind it (the answers, the records stored);
- a second server on a port in use (its exit code and message);
- four slow readers of compile replies, one after another, then a small
  write and a further large compile (statuses, times, the server's RSS);
- 20 sequential compiles of a 4.8 MB text (the server's RSS after the
  first, after each, and 2 s after the last), and 16 at once (the
  statuses, and how long the refused ones took);
- health and a small POST /v1/memories every 0.5 s beside each way a few
  legal clients could hold a shared resource, and beside all at once: 16
  clients looping 1 MB compiles (the oversize reply slot), a reader that
  reads nothing of a 4.8 MB compile's reply (the send backlog), four 5 MB
  uploads at 17 KB/s (the body budget; the only one on the self-hosted
  edition), 8 chats to a loopback model answering in 30 s (the workers):
  health p99 over the same probe alone, the writes' statuses and times,
  and a 300 KB compile's status after each;
- health and small writes beside the cases of the server's scheduling, each
  row naming what serves it: 16 clients looping 4.6 MB compiles (heap
  trims), bodies sized to fill the body budget to the byte (62 of 312,499
  bytes, 22 of 65,000, 80 small, stalled; both editions), 24 clients looping
  recalls (limit 50) and contexts on the self-hosted edition, 12 writes
  whose compile waits on a model extractor answering in 6 s, and 16 chats
  to a slow model beside GET /stats (its statuses and slowest time against
  the stated wait);
- small writes beside two clients looping POST /identity-merges/generate
  over stores of 5,000 and 20,000 memories naming people (1,000 with
  --quick): the writes' p99 over the same writes alone, their statuses,
  and the generations' statuses and times.

  python3 bench/compare_load.py [--build DIR] [--quick] [SECTION ...]

--quick (or VESK_BENCH_QUICK=1) shortens every run (wrk 3 s, tricklers
11 s a row, 200 MB lines) so that each section takes a
few minutes; SECTION is one of load, memory, attacks (all by default).
"""

import argparse
import http.client
import json
import os
import re
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_http import TOKEN, free_port, post_script, wait_port, wrk_stats  # noqa: E402

SLOW_CLIENTS = 300
LIMITER_KEYS = 10000
HIGH_LIMIT = 1000000000  # per minute: on, never reached
QUICK = os.environ.get("VESK_BENCH_QUICK", "") not in ("", "0")
WRK_SECONDS = None  # None: compare_http's VESK_BENCH_SECONDS; --quick shortens it


def loopback(index, second_octet):
    return "127.%d.%d.%d" % (second_octet, index // 250, 1 + index % 250)


class Background:
    """Work on a thread of its own from `with` to its end: `_run` stops
    once `done` is set."""

    def __init__(self):
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


class SlowClients(Background):
    """Connections that never finish their request head: a header line every
    `pace` seconds (3 by default); one the server closes is opened again
    when `reconnect`, else left closed (`cuts` counts them). Stops on `stop`."""

    OPENING = b"GET /v1/health HTTP/1.1\r\nHost: bench\r\n"
    PIECE = b"X-Slow: 1\r\n"
    OCTET = 3  # the second octet of their loopback addresses

    def __init__(self, port, count, pace=3.0, reconnect=True):
        self.port, self.count, self.pace, self.reconnect = port, count, pace, reconnect
        self.cuts = 0
        super().__init__()

    def _open(self, i):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.bind((loopback(i, self.OCTET), 0))
            s.connect(("127.0.0.1", self.port))
            s.sendall(self.OPENING)
            return s
        except OSError:
            s.close()
            return None

    def _run(self):
        socks = [self._open(i) for i in range(self.count)]
        while not self.done.wait(self.pace):
            for i, s in enumerate(socks):
                if s is None and not self.reconnect:
                    continue
                try:
                    if s is None:
                        raise OSError
                    s.sendall(self.PIECE)
                except OSError:
                    if s:
                        s.close()
                        self.cuts += 1
                    socks[i] = self._open(i) if self.reconnect else None
                if self.done.is_set():
                    break
        for s in socks:
            if s:
                s.close()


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
                    results[name] = wrk_stats("http://127.0.0.1:%d%s" % (port, path), script, seconds=WRK_SECONDS)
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

    OPENING = ("POST /v1/memories HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer %s\r\n"
               "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{" % TOKEN).encode()
    PIECE = b" "
    OCTET = 4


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
                    results[name] = wrk_stats("http://127.0.0.1:%d%s" % (port, path), script, seconds=WRK_SECONDS)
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


def slow_body_rows(server_bin, served):
    """Health latency beside 300 slow-body clients, against the same server
    without them, LOAD_REPEATS fresh servers a side."""
    health = [ENDPOINTS[0]]
    alone, beside = interleaved(
        lambda: attack_run(server_bin, 0, health),
        lambda: attack_run(server_bin, 0, health, beside=lambda port: SlowBodyClients(port, SLOW_BODY_CLIENTS)))
    words = "beside %d slow-body clients" % SLOW_BODY_CLIENTS
    return [repeated_row("load (%s): GET /v1/health p99 latency %s vs alone" % (served, words), served, words,
                         alone, beside, health[0][0], "p99")]


def full_table_rows(server_bin, served):
    """The token holder's requests while strangers fill the limiter's table,
    against the same requests with the table empty, LOAD_REPEATS fresh
    servers a side."""
    alone, full = interleaved(
        lambda: attack_run(server_bin, HIGH_LIMIT, ENDPOINTS),
        lambda: attack_run(server_bin, HIGH_LIMIT, ENDPOINTS,
                           before_each=lambda port: hold_limiter_keys(port, FULL_TABLE_KEYS)))
    words = "with the limiter table full (%d strangers)" % FULL_TABLE_KEYS
    return [repeated_row("load (%s): token holder's %s %s vs empty table" % (served, name, words), served, words,
                         alone, full, name, "rps") for name, _path, _body in ENDPOINTS]


# ---------------------------------------------------------------------------
# The programs under attack: vesk-server and vesk-selfhost themselves

def find_program(build_dir, name):
    """The built program `name` under `build_dir` (or its apps/), or None."""
    for path in (os.path.join(build_dir, "apps", name), os.path.join(build_dir, name)):
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def rss_mb(pid, key="VmRSS:"):
    """A line of /proc/PID/status in MB (VmRSS: now, VmHWM: the peak); 0
    once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


SELFHOST_MAX_LIMIT = 65535  # the highest per-minute limit the self-hosted edition takes


class Program:
    """One edition started on a port of its own (or `port`) over a fresh
    store in a temporary directory, its standard error collected. The full
    edition runs without a token, the self-hosted one with the bench token;
    both with their per-minute limit set high and the body limit admitting
    a 4.8 MB compile. `wait`: block until it says it is serving."""

    def __init__(self, binary, edition, port=None, wait=True, env=None):
        self.edition, self.binary = edition, binary
        self.dir = tempfile.TemporaryDirectory(prefix="vesk-load-")
        self.port = port or free_port()
        e = dict(os.environ)
        for k in ("VESK_API_TOKEN", "VESK_API_TOKEN_FILE", "VESK_API_CORS_ORIGINS", "VESK_WEBUI_DIR"):
            e.pop(k, None)
        e["VESK_WEBUI_DIR"] = os.path.join(self.dir.name, "no-ui")
        e["VESK_API_MAX_BODY_BYTES"] = "5000000"
        if edition == "full":
            e["VESK_API_RATE_LIMIT_PER_MINUTE"] = str(HIGH_LIMIT)
            self.health, self.auth = "/health", {}
        else:
            e["VESK_API_TOKEN"] = TOKEN
            e["VESK_API_TOKEN_FILE"] = os.path.join(self.dir.name, "no-token-file")
            e["VESK_SELFHOST_RATE_LIMIT_PER_MINUTE"] = str(SELFHOST_MAX_LIMIT)
            self.health, self.auth = "/v1/health", {"Authorization": "Bearer " + TOKEN}
        e.update(env or {})
        cmd = [binary, "--host", "127.0.0.1", "--port", str(self.port), "--db", os.path.join(self.dir.name, "v.db")]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=e)
        self.err = []
        self._reader = threading.Thread(target=self._read_err, daemon=True)
        self._reader.start()
        if wait:
            self.wait_serving()

    def _read_err(self):
        for line in iter(self.proc.stderr.readline, b""):
            self.err.append(line.decode("utf-8", "replace"))

    def stderr(self):
        return "".join(self.err)

    def wait_serving(self, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if "serving on" in self.stderr():
                return True
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited %s: %s" % (self.binary, self.proc.returncode, self.stderr()))
            time.sleep(0.05)
        raise RuntimeError("%s did not start: %s" % (self.binary, self.stderr()))

    def rss(self):
        return rss_mb(self.proc.pid)

    def peak(self):
        return rss_mb(self.proc.pid, "VmHWM:")

    def head(self, method, path, extra=""):
        """A request head (without its blank line) with the edition's credential."""
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1"]
        lines += ["%s: %s" % kv for kv in self.auth.items()]
        return "\r\n".join(lines) + "\r\n" + extra

    def request(self, method, path, body=None, timeout=10.0):
        """(status, body) of one request on a connection of its own; status
        None when it failed or timed out."""
        headers = dict(self.auth)
        if body is not None:
            headers["Content-Type"] = "application/json"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body, headers)
            reply = conn.getresponse()
            return reply.status, reply.read()
        except (OSError, http.client.HTTPException) as e:
            return None, str(e).encode()
        finally:
            conn.close()

    def remember(self, text):
        return self.request("POST", "/v1/memories", json.dumps({"text": text}))[0]

    def stored(self, word):
        """The memories whose text holds `word`, found through a recall."""
        status, body = self.request("POST", "/v1/memories/recall", json.dumps({"query": word, "limit": 50}))
        if status != 200:
            return -1
        return sum(1 for m in json.loads(body).get("memories", []) if word in m.get("text", ""))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def percentile(values, pct):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(pct / 100.0 * (len(ordered) - 1))))]


class HealthProbe(Background):
    """GET of the edition's health route every `interval` seconds on a
    connection of its own, each with a `timeout`: latencies of the answers
    (ms), and failures (non-2xx, errors and time-outs)."""

    def __init__(self, prog, interval=0.2, timeout=5.0):
        self.prog, self.interval, self.timeout = prog, interval, timeout
        self.latencies, self.failures, self.slowest = [], 0, 0.0
        super().__init__()

    def _run(self):
        while not self.done.is_set():
            start = time.perf_counter()
            status, _ = self.prog.request("GET", self.prog.health, timeout=self.timeout)
            ms = (time.perf_counter() - start) * 1000.0
            self.slowest = max(self.slowest, ms)
            if status is not None and 200 <= status < 300:
                self.latencies.append(ms)
            else:
                self.failures += 1
            self.done.wait(max(0.0, self.interval - ms / 1000.0))

    def describe(self):
        n = len(self.latencies) + self.failures
        return "health p50 %.1f ms, p99 %.1f ms, slowest %.0f ms, failed %d of %d" % (
            percentile(self.latencies, 50), percentile(self.latencies, 99), self.slowest, self.failures, n)


class BodyTricklers(SlowClients):
    """`count` connections from loopback addresses of their own that send a
    whole head of POST /v1/memories (with the edition's credential) and then
    one body byte every `pace` seconds; one the server cuts off is opened
    again when `reconnect`, else left closed."""

    PIECE = b"a"
    OCTET = 5

    def __init__(self, prog, count, pace, reconnect):
        super().__init__(prog.port, count, pace, reconnect)
        self.OPENING = (prog.head("POST", "/v1/memories", "Content-Type: application/json\r\n"
                                                          "Content-Length: 1000\r\n\r\n") + '{"text": "').encode()


def status_of(data):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return int(m.group(1)) if m else None


def read_status(s):
    """Reads from socket `s` up to the end of the status line: its status,
    or None when the server closed (or reset) before one."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return status_of(data)


def statuses_text(statuses):
    counts = {}
    for s in statuses:
        key = str(s) if s is not None else "no answer"
        counts[key] = counts.get(key, 0) + 1
    return ", ".join("%s x%d" % kv for kv in sorted(counts.items())) or "none"


class HonestUploads(Background):
    """Uploads of a 64 KB body to POST /v1/memories at about 20 KB/s (8 KB
    pieces 0.4 s apart), one after another; the status of each."""

    SIZE, PIECE, GAP = 65536, 8192, 0.4

    def __init__(self, prog):
        self.prog = prog
        self.statuses = []
        super().__init__()

    def _one(self, n):
        prefix = '{"text": "honest upload %d ' % n
        body = (prefix + "x" * (self.SIZE - len(prefix) - 2) + '"}').encode()
        head = self.prog.head("POST", "/v1/memories", "Content-Type: application/json\r\nConnection: close\r\n"
                                                      "Content-Length: %d\r\n\r\n" % len(body)).encode()
        with socket.socket() as s:
            s.settimeout(30)
            try:
                s.connect(("127.0.0.1", self.prog.port))
                s.sendall(head)
                for at in range(0, len(body), self.PIECE):
                    if at:
                        time.sleep(self.GAP)
                    if select.select([s], [], [], 0)[0]:
                        break  # answered (or closed) before the whole body
                    s.sendall(body[at:at + self.PIECE])
            except OSError:
                pass  # an answer sent before the close may still be read
            return read_status(s)

    def _run(self):
        n = 0
        while not self.done.is_set():
            self.statuses.append(self._one(n))
            n += 1


def attack_seconds(full, quick):
    return quick if QUICK else full


def seed(prog, count):
    """`count` memories about 97 topics, written one by one."""
    for i in range(count):
        prog.remember("note %d about topic%d" % (i, i % 97))


def baseline_rows(binaries):
    """wrk on health and recall at 1 and 64 connections of each edition
    over a seeded store (the bench token on every request)."""
    rows = []
    memories = 300 if QUICK else 3000
    for edition, binary in binaries:
        if edition != "full":
            # Its limiter cannot be set above 65535 a minute, which wrk passes
            # within seconds: the same pipeline runs limiter-free in the load
            # section (bench_http_server).
            rows.append(("%s: wrk on health and recall" % edition, None,
                         "not run: its per-minute limit stops at %d" % SELFHOST_MAX_LIMIT))
            continue
        with Program(binary, edition) as prog:
            seed(prog, memories)
            for name, path, body in ((("GET " + prog.health), prog.health, None),
                                     ("POST /v1/memories/recall", "/v1/memories/recall",
                                      '{"query":"topic5","limit":5}')):
                for connections in (1, 64):
                    script = holder_script(body)
                    try:
                        st = wrk_stats("http://127.0.0.1:%d%s" % (prog.port, path), script, seconds=WRK_SECONDS,
                                       connections=connections)
                    finally:
                        os.unlink(script)
                    rows.append(("%s: %s at %d connection%s" % (edition, name, connections,
                                                                "" if connections == 1 else "s"),
                                 None, describe(st, prog.peak())))
    return rows


TRICKLE_PACES = (0.05, 0.2, 1.0, 3.0)


def trickler_rows(binaries):
    """Health and an honest upload beside tricklers of each pace, with and
    without reconnecting, on each edition; first health alone."""
    rows = []
    count = SLOW_BODY_CLIENTS  # more than the workers of today's transport
    # Past the default body deadline (10 s), so that cut tricklers reconnect.
    seconds = attack_seconds(20, 11)
    for edition, binary in binaries:
        with Program(binary, edition) as prog:
            with HealthProbe(prog) as alone, HonestUploads(prog) as uploads:
                time.sleep(attack_seconds(seconds, 5))
            rows.append(("%s: health and a 64 KB upload at 20 KB/s alone" % edition, None,
                         "%s; uploads: %s" % (alone.describe(), statuses_text(uploads.statuses))))
            for pace in TRICKLE_PACES:
                for reconnect in (True, False):
                    with BodyTricklers(prog, count, pace, reconnect) as tricklers:
                        time.sleep(min(1.5, pace + 0.5))  # the tricklers are connected
                        with HealthProbe(prog) as probe, HonestUploads(prog) as uploads:
                            time.sleep(seconds)
                    ratio = (percentile(probe.latencies, 99) / percentile(alone.latencies, 99)
                             if probe.latencies and alone.latencies else None)
                    rows.append(("%s: health p99 beside %d tricklers at %g s/byte%s vs alone" % (
                        edition, count, pace, ", reconnecting" if reconnect else ""), ratio,
                        "%s; uploads: %s; tricklers cut %d times" % (
                            probe.describe(), statuses_text(uploads.statuses), tricklers.cuts)))
    return rows


def slow_reader_rows(binaries):
    """A client that posts a compile of a 4.8 MB text and reads its reply at
    512 KB/s, beside a writer posting a small memory once a second (full
    edition: the self-hosted one has no route with such a reply)."""
    rows = []
    for edition, binary in binaries:
        if edition != "full":
            continue
        seconds = attack_seconds(40, 12)
        with Program(binary, edition) as prog:
            body = json.dumps({"text": compile_text(4800000)}).encode()
            got = {"bytes": 0, "first": threading.Event(), "status": None}
            stop = threading.Event()

            def reader():
                with socket.socket() as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                    s.settimeout(300)
                    s.connect(("127.0.0.1", prog.port))
                    s.sendall(prog.head("POST", "/compile", "Content-Type: application/json\r\n"
                                                            "Content-Length: %d\r\n\r\n" % len(body)).encode() + body)
                    start = None
                    while not stop.is_set():
                        try:
                            chunk = s.recv(65536)
                        except OSError:
                            break
                        if not chunk:
                            break
                        if start is None:
                            start = time.perf_counter()
                            got["status"] = status_of(chunk)
                            got["first"].set()
                        got["bytes"] += len(chunk)
                        # 512 KB/s on average since the first byte
                        ahead = got["bytes"] / 524288.0 - (time.perf_counter() - start)
                        if ahead > 0:
                            time.sleep(ahead)
                got["first"].set()

            t = threading.Thread(target=reader, daemon=True)
            t.start()
            got["first"].wait(600)
            statuses = []
            end = time.time() + seconds
            n = 0
            while time.time() < end and t.is_alive():
                tick = time.time()
                statuses.append(prog.remember("a small note %d beside a slow reader" % n))
                n += 1
                time.sleep(max(0.0, 1.0 - (time.time() - tick)))
            stop.set()
            t.join(30)
            ok = sum(1 for s in statuses if s is not None and 200 <= s < 300)
            rows.append(("%s: small POST /v1/memories once a second beside a slow reader" % edition,
                         ok / len(statuses) if statuses else None,
                         "writer: %s over %d s; the reader's reply: status %s, %.1f MB read at 512 KB/s; "
                         "server RSS %.0f MB" % (statuses_text(statuses), seconds, got["status"],
                                                 got["bytes"] / 1048576.0, prog.rss())))
    return rows


def slow_readers_rows(binaries):
    """Four clients, one after another, post a compile of a 4.8 MB text and
    do not read the reply; then another client's small POST /v1/memories
    and a further 4.8 MB compile (full edition): the statuses and times,
    and the server's RSS (the replies waiting for readers have a cap)."""
    rows = []
    for edition, binary in binaries:
        if edition != "full":
            continue
        with Program(binary, edition) as prog:
            body = json.dumps({"text": compile_text(4800000)}).encode()
            head = prog.head("POST", "/compile", "Content-Type: application/json\r\n"
                                                 "Content-Length: %d\r\n\r\n" % len(body)).encode()
            idle = prog.rss()
            readers, statuses = [], []
            for _ in range(4):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                s.settimeout(600)
                s.connect(("127.0.0.1", prog.port))

                def send(s=s):
                    try:
                        s.sendall(head + body)
                    except OSError:  # refused at its head: the server stops reading
                        pass

                sender = threading.Thread(target=send, daemon=True)
                sender.start()
                statuses.append(read_status(s))
                sender.join(30)
                readers.append(s)
            t0 = time.perf_counter()
            small = prog.remember("a small note beside four slow readers")
            small_s = time.perf_counter() - t0
            stored = prog.stored("note")
            t0 = time.perf_counter()
            big = post_reading_early(prog, "/compile", body)
            big_s = time.perf_counter() - t0
            rss = prog.rss()
            for s in readers:
                s.close()
            rows.append(("%s: four slow readers of 4.8 MB compile replies" % edition, None,
                         "readers: %s; then a small POST /v1/memories: %s in %.2f s (stored: %s); a further "
                         "4.8 MB compile: %s in %.2f s; server RSS idle %.0f MB, with the readers %.0f MB, "
                         "peak %.0f MB" % (statuses_text(statuses), small, small_s, stored, big, big_s,
                                            idle, rss, prog.peak())))
    return rows


def send_until_closed(port, opening, filler, total, tail=b""):
    """Sends `opening`, then `filler` bytes up to `total`, then `tail`, and
    stops early when the server answers or closes. Answers (bytes sent, the
    status of its answer or None)."""
    sent = 0
    with socket.socket() as s:
        s.settimeout(60)
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(opening)
            block = filler * (1048576 // len(filler))
            while sent < total:
                r, _, _ = select.select([s], [], [], 0)
                if r:
                    break
                piece = block[:min(len(block), total - sent)]
                s.sendall(piece)
                sent += len(piece)
            else:
                s.sendall(tail)
        except OSError:
            pass
        try:
            s.settimeout(10)
            data = s.recv(4096)
        except OSError:
            data = b""
    return sent, status_of(data)


def big_line_rows(binaries):
    """A 600 MB header line, chunk extension and trailer, each on a fresh
    server: the bytes sent before the server answered or closed, its answer,
    and its RSS."""
    total = (200 if QUICK else 600) * 1048576
    rows = []
    for edition, binary in binaries:
        write = lambda prog, extra: prog.head("POST", "/v1/memories", "Content-Type: application/json\r\n" + extra)
        cases = [
            ("header line", lambda prog: (prog.head("GET", prog.health, "X-Big: ").encode(), b"\r\n\r\n")),
            ("chunk extension", lambda prog: (
                (write(prog, "Transfer-Encoding: chunked\r\n\r\n") + "2;ext=").encode(), b"\r\n{}\r\n0\r\n\r\n")),
            ("trailer", lambda prog: (
                (write(prog, "Transfer-Encoding: chunked\r\n\r\n") + "2\r\n{}\r\n0\r\nX-Trailer: ").encode(),
                b"\r\n\r\n")),
        ]
        if edition != "full":
            cases = cases[:1]  # before any token check: the head alone
        for label, make in cases:
            with Program(binary, edition) as prog:
                idle = prog.peak()
                opening, tail = make(prog)
                sent, status = send_until_closed(prog.port, opening, b"a", total, tail)
                time.sleep(0.5)
                rows.append(("%s: a %d MB %s" % (edition, total // 1048576, label), None,
                             "sent %.0f MB before the answer or close, answer %s; server RSS %.0f MB now, "
                             "peak +%.0f MB over idle" % (sent / 1048576.0, status, prog.rss(),
                                                          prog.peak() - idle)))
    return rows


def framing_cases(prog, tag):
    """(label, request bytes) of each case: a POST /v1/memories framed one
    doubtful way, whose text holds `tag`, then a pipelined POST whose text
    holds it too. A sound server answers the first with 400 (or 501) and
    closes: one answer, nothing stored."""
    def remember(framing, line_end="\r\n"):
        lines = [l for l in prog.head("POST", "/v1/memories").split("\r\n") if l]
        lines += ["Content-Type: application/json"] + framing
        return (line_end.join(lines) + line_end + line_end).encode()

    def body(label):
        return json.dumps({"text": "%s %s framed" % (tag, label)}).encode()

    def chunked(data):
        return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)

    def behind(label):
        b = json.dumps({"text": "%s %s behind" % (tag, label)}).encode()
        return remember(["Content-Length: %d" % len(b)]) + b

    cases = []

    def add(label, data):
        cases.append((label, data + behind(label)))

    b = body("te-space")
    add("te-space", remember(["Transfer-Encoding : chunked", "Content-Length: %d" % len(chunked(b))]) + chunked(b))
    b = body("obs-fold")
    add("obs-fold", remember(["Content-Length: %d" % len(b)]).replace(b"Host: 127.0.0.1\r\n",
                                                                          b"Host: 127.0.0.1\r\n folded\r\n") + b)
    b = body("bare-lf-head")
    add("bare-lf-head", remember(["Content-Length: %d" % len(b)], "\n") + b)
    b = body("bare-lf-chunk")
    add("bare-lf-chunk", remember(["Transfer-Encoding: chunked"]) + b"%x\r\n%s\n0\r\n\r\n" % (len(b), b))
    b = body("hex-prefix")
    add("hex-prefix", remember(["Transfer-Encoding: chunked"]) + b"0x%x\r\n%s\r\n0\r\n\r\n" % (len(b), b))
    b = body("no-length")
    add("no-length", remember([]) + b)
    b = body("cl-te")
    add("cl-te", remember(["Content-Length: %d" % len(chunked(b)), "Transfer-Encoding: chunked"]) + chunked(b))
    b = body("te-cl")
    add("te-cl", remember(["Transfer-Encoding: chunked", "Content-Length: %d" % len(chunked(b))]) + chunked(b))
    b = body("two-host")
    add("two-host", remember(["Host: 127.0.0.1", "Content-Length: %d" % len(b)]) + b)
    b = body("two-cl")
    add("two-cl", remember(["Content-Length: %d" % len(b), "Content-Length: %d" % len(b)]) + b)
    b = body("chunked-identity")
    add("chunked-identity", remember(["Transfer-Encoding: chunked, identity"]) + chunked(b))
    b = body("unknown-coding")
    add("unknown-coding", remember(["Transfer-Encoding: gzip, chunked"]) + chunked(b))
    return cases


def framing_rows(binaries):
    """Every framing case with a pipelined request behind it, all at once
    on connections of their own: the answers each got within 8 s, whether
    the server closed, and the memories stored of the case."""
    rows = []
    for edition, binary in binaries:
        with Program(binary, edition) as prog:
            tag = "framing%d" % int(time.time())
            results = {}

            def one(label, data):
                with socket.socket() as s:
                    s.settimeout(2)
                    s.connect(("127.0.0.1", prog.port))
                    t0 = time.time()
                    s.sendall(data)
                    got, first, closed, end = b"", None, None, t0 + 8
                    while time.time() < end:
                        try:
                            chunk = s.recv(65536)
                        except socket.timeout:
                            continue
                        except OSError:
                            chunk = b""
                        if not chunk:
                            closed = time.time() - t0
                            break
                        if first is None:
                            first = time.time() - t0
                        got += chunk
                results[label] = ([int(m) for m in re.findall(rb"HTTP/1\.[01] (\d{3}) ", got)], first, closed)

            threads = [threading.Thread(target=one, args=case) for case in framing_cases(prog, tag)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for label, _ in framing_cases(prog, tag):
                answers, first, closed = results[label]
                stored = prog.stored("%s %s" % (tag, label))
                rows.append(("%s: framing %s + a pipelined POST" % (edition, label), None,
                             "answers %s%s, %s, memories stored %d" % (
                                 " ".join(map(str, answers)) or "none",
                                 " (the first after %.1f s)" % first if first is not None else "",
                                 "closed after %.1f s" % closed if closed is not None else "kept open 8 s",
                                 stored)))
    return rows


def taken_port_rows(binaries):
    """A second server of each edition on the port the first serves: its exit
    code and message (or that it said it serves)."""
    rows = []
    for edition, binary in binaries:
        with Program(binary, edition) as first:
            second = Program(binary, edition, port=first.port, wait=False)
            try:
                deadline = time.time() + 10
                while time.time() < deadline and second.proc.poll() is None and "serving on" not in second.stderr():
                    time.sleep(0.05)
                code = second.proc.poll()
                said = second.stderr().strip().splitlines()
                rows.append(("%s: a second server on a port in use" % edition, None,
                             "exit %s, said %r" % ("none (still running)" if code is None else code,
                                                   said[-1] if said else "")))
            finally:
                second.stop()
    return rows


def sequential_compile_rows(binaries):
    """Sequential compiles of a 4.8 MB text (without persist) on one full
    edition: its RSS after the first and after all, and the growth of all
    over that of the first."""
    rows = []
    calls = 20
    for edition, binary in binaries:
        if edition != "full":
            continue
        with Program(binary, edition) as prog:
            body = json.dumps({"text": compile_text(4800000)})
            idle = prog.rss()
            after, statuses = [], []
            for _ in range(calls):
                statuses.append(prog.request("POST", "/compile", body, timeout=600)[0])
                after.append(prog.rss())
            time.sleep(2)
            grown_first, grown_all = after[0] - idle, after[-1] - idle
            rows.append(("%s: RSS growth after %d sequential 4.8 MB compiles vs after the first" % (edition, calls),
                         grown_all / grown_first if grown_first > 0 else None,
                         "statuses: %s; RSS idle %.0f MB, after the first %.0f MB, after all %.0f MB, "
                         "2 s later %.0f MB; after each: %s" % (
                             statuses_text(statuses), idle, after[0], after[-1], prog.rss(),
                             " ".join("%.0f" % a for a in after))))
    return rows


def post_reading_early(prog, path, body, timeout=600):
    """The status of a POST of `body` whose answer is read while the body is
    still being sent (as curl does): a server that refuses at the head and
    closes is heard, where a client that reads only after sending sees a
    reset. None without an answer."""
    data = body.encode() if isinstance(body, str) else body
    head = prog.head("POST", path, "Content-Type: application/json\r\nConnection: close\r\n"
                                   "Content-Length: %d\r\n\r\n" % len(data)).encode()
    with socket.socket() as s:
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", prog.port))
        except OSError:
            return None

        def send():
            try:
                s.sendall(head + data)
            except OSError:
                pass

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        status = read_status(s)
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sender.join(30)
        return status


def concurrent_compile_rows(binaries):
    """16 compiles of a 4.8 MB text sent at once to one full edition (whose
    budget admits four such bodies): the statuses, and how long the refused
    ones took (a refusal after a second has compiled first)."""
    rows = []
    for edition, binary in binaries:
        if edition != "full":
            continue
        with Program(binary, edition) as prog:
            body = json.dumps({"text": compile_text(4800000)})
            results = [None] * 16
            start = threading.Event()

            def one(i):
                start.wait()
                t0 = time.perf_counter()
                status = post_reading_early(prog, "/compile", body)
                results[i] = (status, time.perf_counter() - t0)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(16)]
            for t in threads:
                t.start()
            start.set()
            for t in threads:
                t.join()
            refused = sorted(sec for status, sec in results if status == 503)
            late = sum(1 for sec in refused if sec > 1.0)
            rows.append(("%s: 16 concurrent 4.8 MB compiles" % edition, None,
                         "statuses: %s; refused after more than 1 s: %d; the refusals took %s s; "
                         "server peak RSS %.0f MB" % (statuses_text([st for st, _ in results]), late,
                                                      " ".join("%.2f" % sec for sec in refused) or "-",
                                                      prog.peak())))
    return rows


class SmallWrites(Background):
    """A small POST /v1/memories every `interval` seconds: the status and
    seconds of each."""

    def __init__(self, prog, interval=0.5):
        self.prog, self.interval = prog, interval
        self.statuses, self.seconds = [], []
        super().__init__()

    def _run(self):
        n = 0
        while not self.done.is_set():
            t0 = time.perf_counter()
            self.statuses.append(self.prog.remember("a small write %d beside the holders" % n))
            self.seconds.append(time.perf_counter() - t0)
            n += 1
            self.done.wait(max(0.0, self.interval - self.seconds[-1]))

    def describe(self):
        return "small writes: %s, p50 %.0f ms, slowest %.0f ms" % (
            statuses_text(self.statuses), percentile(self.seconds, 50) * 1000.0,
            max(self.seconds or [0.0]) * 1000.0)


class Holders(Background):
    """`count` clients that run `one(i)` again and again until stopped."""

    def __init__(self, count, one):
        self.count, self.one = count, one
        super().__init__()

    def _run(self):
        threads = [threading.Thread(target=self._loop, args=(i,), daemon=True) for i in range(self.count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def _loop(self, i):
        while not self.done.is_set():
            self.one(i, self.done)


class SlowModel:
    """A chat model on loopback that answers every request after `delay`
    seconds (with `answer` as its JSON reply, by default a chat's)."""

    def __init__(self, delay, answer=None):
        import http.server
        body = json.dumps(answer or {"choices": [{"message": {"content": "ok"}}]}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def starvation_attacks(prog, model_port, model_delay):
    """The four ways a few legal clients could hold a shared resource, as
    (label, count, one(i, done)) for the Holders that run them."""
    compile_1mb = json.dumps({"text": compile_text(1000000)})
    compile_big = json.dumps({"text": compile_text(4800000)}).encode()
    big_head = prog.head("POST", "/compile", "Content-Type: application/json\r\n"
                                             "Content-Length: %d\r\n\r\n" % len(compile_big)).encode()
    chat = json.dumps({"message": "hello", "model": "m", "base_url": "http://127.0.0.1:%d/v1" % model_port})

    def slot(i, done):
        post_reading_early(prog, "/compile", compile_1mb, timeout=120)

    def reader(take):
        # Asks for a 4.8 MB compile (a reply of about 120 MB), takes `take`
        # bytes of the reply at once and then nothing: the server cuts it by
        # its recent progress.
        def one(i, done):
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                s.settimeout(120)
                try:
                    s.connect(("127.0.0.1", prog.port))
                    s.sendall(big_head + compile_big)
                    got = 0
                    while got < take:
                        piece = s.recv(1 << 16)
                        if not piece:
                            return
                        got += len(piece)
                except OSError:
                    return
                done.wait(60)
        return one

    unread = reader(0)

    upload_head = prog.head("POST", "/v1/memories", "Content-Type: application/json\r\n"
                                                    "Content-Length: 5000000\r\n\r\n").encode() + b'{"text": "'

    def upload(i, done):
        with socket.socket() as s:
            s.settimeout(30)
            try:
                s.connect(("127.0.0.1", prog.port))
                s.sendall(upload_head)
                while not done.is_set() and not select.select([s], [], [], 0)[0]:
                    s.sendall(b"u" * 17408)  # 17 KB/s, inside the body deadline
                    done.wait(1.0)
            except OSError:
                pass

    def slow_chat(i, done):
        prog.request("POST", "/chat", chat, timeout=120)

    burst_reply_mb = 40
    burst_reader = reader(burst_reply_mb << 20)

    return [("16 clients looping 1 MB compiles (the oversize reply slot)", 16, slot, True),
            ("a reader that reads nothing of a 4.8 MB compile's reply", 1, unread, True),
            ("four 5 MB uploads at 17 KB/s each (the body budget)", 4, upload, False),
            ("8 chats to a model answering in %g s (the workers)" % model_delay, 8, slow_chat, True),
            ("64 uploads declaring 5 MB, stalled after 312,500 bytes (the small share)", 64,
             stalled_bodies(prog, 5000000, 312500, 40), False),
            ("64 uploads of 312,499 of 312,500 bytes, stalled (the small share)", 64,
             stalled_bodies(prog, 312500, 312499, 41), False),
            ("a reader taking %d MB of a compile's reply at once, then nothing" % burst_reply_mb, 1,
             burst_reader, True)]


SLOW_MODEL_DELAY = 30.0


def beside_holders(prog, holders, seconds, after=None):
    """Health probed and small writes sent for `seconds` beside the Holders
    of `holders` ((count, one) pairs), started 2 s before; `after` runs
    while they still hold. The probe and the writes."""
    started = [Holders(count, one) for count, one in holders]
    for h in started:
        h.__enter__()
    time.sleep(2.0)
    with HealthProbe(prog) as probe, SmallWrites(prog) as writes:
        time.sleep(seconds)
    if after:
        after()
    for h in started:
        h.done.set()
    for h in started:
        h.__exit__(None, None, None)
    return probe, writes


def starvation_rows(binaries):
    """Health and small writes beside each way of holding a shared resource
    (and all at once): health p99 over the same probe alone on the same
    server, the writes' statuses and times, and a 300 KB compile's status
    (a large request, answered whole or refused) on the full edition."""
    rows = []
    seconds = attack_seconds(30, 10)
    delay = attack_seconds(SLOW_MODEL_DELAY, 8.0)
    model = SlowModel(delay)
    try:
        for edition, binary in binaries:
            with Program(binary, edition) as prog:
                with HealthProbe(prog) as alone:
                    time.sleep(min(seconds, 5))
                base = percentile(alone.latencies, 99)
                attacks = [a for a in starvation_attacks(prog, model.port, delay) if edition == "full" or not a[3]]
                runs = [(label, [(count, one)]) for label, count, one, _full in attacks]
                if len(attacks) > 1:
                    runs.append(("all %d at once" % len(attacks), [(count, one) for _l, count, one, _f in attacks]))
                for label, holders in runs:
                    large = []
                    after = None
                    if edition == "full":
                        def after():
                            large.append(post_reading_early(prog, "/compile",
                                                            json.dumps({"text": compile_text(300000)})))
                    probe, writes = beside_holders(prog, holders, seconds, after)
                    large = large[0] if large else None
                    p99 = percentile(probe.latencies, 99)
                    rows.append(("%s: health p99 beside %s vs alone" % (edition, label),
                                 p99 / base if base > 0 else None,
                                 "%s (alone p99 %.1f ms); %s%s; server RSS %.0f MB" % (
                                     probe.describe(), base, writes.describe(),
                                     "; a 300 KB compile: %s" % large if edition == "full" else "", prog.rss())))
    finally:
        model.close()
    return rows


def slow_embeddings(delay):
    """An embedding provider on loopback answering every request after
    `delay` seconds with a vector of 8 dimensions."""
    return SlowModel(delay, {"data": [{"embedding": [0.1 * (k + 1) for k in range(8)]}]})


def health_beside_row(prog, label, holders, seconds, served=None, after=None):
    """Health p99 beside the Holders of `holders` over the same probe alone
    on the same server, with the small writes' statuses and times; `served`
    names what serves the case, `after()` (run while they hold) adds its
    text to the note."""
    with HealthProbe(prog) as alone:
        time.sleep(min(seconds, 3))
    base = percentile(alone.latencies, 99)
    extra = []
    probe, writes = beside_holders(prog, holders, seconds, (lambda: extra.append(after())) if after else None)
    p99 = percentile(probe.latencies, 99)
    return ("%s: health p99 beside %s vs alone" % (prog.edition, label), p99 / base if base > 0 else None,
            "%s%s (alone p99 %.1f ms); %s%s; server RSS %.0f MB" % (
                "served by %s; " % served if served else "", probe.describe(), base, writes.describe(),
                "; %s" % extra[0] if extra and extra[0] else "", prog.rss()))


def short_lane_rows(binaries):
    """Health and small writes beside work that is short by its body but
    long by what it does: recalls waiting on an outside embedding provider
    (both editions), and clients looping the full edition's long reads over
    a seeded store (a namespace page of 1000 records, the stats), alone and
    beside the four holders of the earlier rows."""
    rows = []
    seconds = attack_seconds(30, 8)
    delay = attack_seconds(10.0, 3.0)
    provider = slow_embeddings(delay)
    model = SlowModel(attack_seconds(SLOW_MODEL_DELAY, 8.0))
    env = {"VESK_EMBEDDING_PROVIDER": "openai-compatible", "VESK_EMBEDDING_DIMENSIONS": "8",
           "VESK_EMBEDDING_BASE_URL": "http://127.0.0.1:%d/v1/embeddings" % provider.port,
           "VESK_EMBEDDING_API_KEY_ENV": "VESK_BENCH_EMBEDDING_KEY", "VESK_BENCH_EMBEDDING_KEY": "sk-bench"}

    def measure(prog, label, holders):
        rows.append(health_beside_row(prog, label, holders, seconds))

    try:
        recall = json.dumps({"query": "anything", "limit": 5})
        for edition, binary in binaries:
            with Program(binary, edition, env=env) as prog:
                measure(prog, "11 recalls on an embedding provider answering in %g s" % delay,
                        [(11, lambda i, done, prog=prog: prog.request("POST", "/v1/memories/recall", recall,
                                                                      timeout=120))])
        binary = dict(binaries)["full"]
        with Program(binary, "full") as prog:
            seed(prog, attack_seconds(20000, 2000))
            page = "/knowledge-graph/namespace?memory_namespace=default&limit=1000"
            long_reads = [(6, lambda i, done: prog.request("GET", page, timeout=120)),
                          (6, lambda i, done: prog.request("GET", "/stats", timeout=120))]
            measure(prog, "12 clients looping namespace pages and stats", long_reads)
            four = [(count, one) for _l, count, one, _f in starvation_attacks(prog, model.port, 8.0)[:4]]
            measure(prog, "the long reads and the earlier four at once", long_reads + four)
    finally:
        provider.close()
        model.close()
    return rows


def stalled_bodies(prog, declared, sent, octet):
    """One(i, done) of a client from an address of its own that sends the
    head of a write declaring `declared` bytes and `sent` of them, then
    waits; one refused or cut starts again."""
    head = prog.head("POST", "/v1/memories", "Content-Type: application/json\r\n"
                                             "Content-Length: %d\r\n\r\n" % declared).encode() + b'{"text": "'

    def one(i, done):
        with socket.socket() as s:
            s.settimeout(30)
            try:
                s.bind((loopback(i, octet), 0))
                s.connect(("127.0.0.1", prog.port))
                s.sendall(head + b"s" * (sent - 10))
                while not done.is_set() and not select.select([s], [], [], 0.2)[0]:
                    pass
            except OSError:
                done.wait(0.05)
    return one


def scheduling_rows(binaries):
    """Health and small writes beside the cases that hold the workers, the
    lane or the body budget in ways the transport's own holds do not show:
    16 clients looping 4.6 MB compiles (each large request asks for a heap
    trim), CPU-bound recalls and contexts of 24 clients over a seeded store,
    bodies sized to fill the body budget to the byte, and writes whose
    compile waits on a model extractor answering in 6 s; and the stats
    behind 8 chats to a slow model, against the stated wait. Each row
    names what serves it."""
    rows = []
    seconds = attack_seconds(30, 8)
    full, selfhost = dict(binaries)["full"], dict(binaries)["selfhost"]
    with Program(full, "full") as prog:
        big = json.dumps({"text": compile_text(4600000)})
        rows.append(health_beside_row(
            prog, "16 clients looping 4.6 MB compiles", [(16, lambda i, done: post_reading_early(
                prog, "/compile", big, timeout=120))], seconds,
            served="heap trims on a thread of their own, one at a time; health on its own worker"))
    for edition, binary in binaries:
        with Program(binary, edition) as prog:
            # 62 just under 1/64 of the budget (large by the lane's 64 KiB),
            # 22 just under 64 KiB (small), 80 writes of a few hundred bytes.
            holders = [(62, stalled_bodies(prog, 312499, 312489, 42)), (22, stalled_bodies(prog, 65000, 64990, 43)),
                       (80, stalled_bodies(prog, 2000, 600, 44))]
            rows.append(health_beside_row(
                prog, "bodies sized to fill the body budget to the byte", holders, seconds,
                served="each address's own allowance for tiny bodies beside the budget"))
    with Program(selfhost, "selfhost") as prog:
        seed(prog, attack_seconds(5000, 1000))
        recall = json.dumps({"query": "note about topic7", "limit": 50})
        context = json.dumps({"query": "note about topic7"})
        work = [(12, lambda i, done: prog.request("POST", "/v1/memories/recall", recall, timeout=120)),
                (12, lambda i, done: prog.request("POST", "/v1/context", context, timeout=120))]
        rows.append(health_beside_row(prog, "24 clients looping recalls (limit 50) and contexts", work, seconds,
                                      served="health on a worker of its own, recalls on the lane"))
    extractor = SlowModel(attack_seconds(6.0, 3.0), {"response": "{}", "message": {"content": "{}"}, "done": True})
    try:
        env = {"VESK_NL_EXTRACTOR": "ollama", "VESK_OLLAMA_HOST": "http://127.0.0.1:%d" % extractor.port}
        with Program(selfhost, "selfhost", env=env) as prog:
            rows.append(health_beside_row(
                prog, "12 writes waiting on a model extractor", [(12, lambda i, done: prog.remember(
                    "a note %d the extractor reads" % i))], seconds,
                served="the memory routes off the lane (the runtime asks its extractor), health on its own worker"))
    finally:
        extractor.close()
    chat_delay = attack_seconds(SLOW_MODEL_DELAY, 15.0)
    model = SlowModel(chat_delay)
    try:
        with Program(full, "full") as prog:
            chat = json.dumps({"message": "hello", "model": "m", "base_url": "http://127.0.0.1:%d/v1" % model.port})

            def stats():
                waits = []
                for _ in range(5):
                    t0 = time.perf_counter()
                    status, _ = prog.request("GET", "/stats", timeout=120)
                    waits.append((status, time.perf_counter() - t0))
                return "GET /stats: %s, slowest %.1f s (stated wait VESK_API_QUEUE_TIMEOUT, 10 s)" % (
                    statuses_text([w[0] for w in waits]), max(w[1] for w in waits))
            rows.append(health_beside_row(
                prog, "16 chats to a model answering in %g s" % chat_delay, [(16, lambda i, done: prog.request(
                    "POST", "/chat", chat, timeout=120))], seconds, after=stats,
                served="the queue timeout: work that no worker starts within it is answered 503"))
    finally:
        model.close()
    return rows


def seed_people(prog, count, clients=4):
    """`count` memories, written by `clients` at once, that name people of
    a few hundred surnames and places shared by many: the entities whose
    shared terms an identity-merge generation pairs."""
    def one(start):
        for i in range(start, count, clients):
            prog.remember("Person%d Smith%d met Zoe in Tokyo%d on Monday" % (i, i % 311, i % 7))

    threads = [threading.Thread(target=one, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def identity_merge_rows(binaries, counts=None):
    """Small writes beside POST /identity-merges/generate (two clients
    looping it) on the full edition over stores of 5,000 and 20,000
    memories (1,000 with --quick): the writes' p50/p99 and statuses beside
    it over the same writes alone on the same server, and the generations'
    statuses and times. The scan for pairs reads outside the write lock; the
    proposals are written in a short transaction of their own."""
    rows = []
    seconds = attack_seconds(20, 8)
    full = dict(binaries)["full"]
    for count in counts or ((1000,) if QUICK else (5000, 20000)):
        with Program(full, "full") as prog:
            t0 = time.perf_counter()
            seed_people(prog, count)
            seeded = time.perf_counter() - t0
            with SmallWrites(prog, interval=0.2) as alone:
                time.sleep(min(seconds, 5))
            generations = []

            def generate(i, done):
                g0 = time.perf_counter()
                status, _ = prog.request("POST", "/identity-merges/generate", "{}", timeout=600)
                generations.append((status, time.perf_counter() - g0))

            with Holders(2, generate):
                time.sleep(1.0)
                with SmallWrites(prog, interval=0.2) as beside:
                    time.sleep(seconds)
            base, p99 = percentile(alone.seconds, 99), percentile(beside.seconds, 99)
            rows.append(("full: small-write p99 beside merge generation (%d memories) vs alone" % count,
                         p99 / base if base > 0 else None,
                         "served by the scan for pairs outside the write lock, proposals in a short transaction; "
                         "beside: %s, p99 %.0f ms | alone: %s, p99 %.0f ms; generations: %s, p50 %.2f s, "
                         "slowest %.2f s; seeded in %.0f s" % (
                             beside.describe(), p99 * 1000.0, alone.describe(), base * 1000.0,
                             statuses_text([g[0] for g in generations]),
                             percentile([g[1] for g in generations], 50),
                             max([g[1] for g in generations] or [0.0]), seeded)))
    return rows


def attack_rows(build_dir, emit):
    names = (("full", "vesk-server"), ("selfhost", "vesk-selfhost"))
    binaries = [(edition, find_program(build_dir, name)) for edition, name in names]
    missing = [name for (_e, path), (_f, name) in zip(binaries, names) if not path]
    if missing:
        return emit([("attacks: the programs under attack", None, "%s missing" % ", ".join(missing))])
    import shutil
    sections = [taken_port_rows, framing_rows, big_line_rows, trickler_rows, slow_reader_rows,
                slow_readers_rows, sequential_compile_rows, concurrent_compile_rows, starvation_rows,
                short_lane_rows, scheduling_rows, identity_merge_rows]
    if shutil.which("wrk"):
        sections.insert(0, baseline_rows)
    rows = []
    for section in sections:
        try:
            part = section(binaries)
        except Exception as e:  # one broken case must not hide the others
            part = [("attacks: %s" % section.__name__, None, "failed: %r" % e)]
        rows += emit(part)
    return rows


# Runs of each scenario in the load section: the rows give the median and
# the spread, and a ratio only where it is beyond the spread.
LOAD_REPEATS = 3


def interleaved(*sides):
    """LOAD_REPEATS runs of each side (a function that makes one run), taken
    in turns (alone, attacked, alone, attacked, ...) so that the machine's
    drift over the section falls on every side alike, rather than reading
    as an effect of the attack; the list of runs of each side."""
    runs = [[] for _ in sides]
    for _ in range(LOAD_REPEATS):
        for side, out in zip(sides, runs):
            out.append(side())
    return runs


def spread_of(values):
    """(median, max - min over the median) of the samples."""
    mid = statistics.median(values)
    return mid, (max(values) - min(values)) / mid if mid else 0.0


def repeated_row(label, served, words, alone, attacked, name, key):
    """A row of `key` ("rps" or "p99") of endpoint `name` over runs of each
    side (lists of (stats by endpoint, peak RSS)): the medians, their
    spreads, and the ratio of the medians only where it is beyond both
    spreads."""
    a_mid, a_spread = spread_of([run[0][name][key] for run in alone])
    b_mid, b_spread = spread_of([run[0][name][key] for run in attacked])
    ratio = b_mid / a_mid if a_mid else None
    noise = max(a_spread, b_spread)
    verdict = "beyond the noise" if ratio is not None and abs(ratio - 1.0) > noise else "within the noise: no ratio"
    # The run of the median on each side, for its latencies and RSS.
    a_run = sorted(alone, key=lambda run: run[0][name][key])[len(alone) // 2]
    b_run = sorted(attacked, key=lambda run: run[0][name][key])[len(attacked) // 2]
    return (label, ratio if verdict == "beyond the noise" else None,
            "spread %.0f%% alone, %.0f%% %s; median ratio %.2f, %s; served by %s; %s: median of %d runs a "
            "side, taken in turns; %s: %s | alone: %s" % (
                a_spread * 100, b_spread * 100, words, ratio or 0.0, verdict, served, key, len(alone),
                words, describe(b_run[0][name], b_run[1]), describe(a_run[0][name], a_run[1])))


def load_rows(build_dir, emit):
    """Each endpoint of bench_http_server (the in-memory fake of the memory
    operations: it tests the HTTP layer, not the product's recall) under
    each attack over the same endpoint alone, LOAD_REPEATS fresh servers a
    side: the medians, their spreads, and the ratio of the medians only
    where it is beyond both spreads."""
    import shutil
    server_bin = os.path.join(build_dir, "bench", "bench_http_server")
    if not shutil.which("wrk") or not os.path.exists(server_bin):
        return emit([("load: HTTP under attack vs alone", None, "wrk or bench_http_server missing")])
    served = "bench_http_server, the in-memory fake"
    attacks = (("slow", "beside %d slow clients" % SLOW_CLIENTS),
               ("keys", "with %d limiter keys held" % LIMITER_KEYS))
    alone, *attacked_runs = interleaved(lambda: scenario(server_bin, "alone"),
                                        *[lambda kind=kind: scenario(server_bin, kind) for kind, _words in attacks])
    rows = []
    for (kind, words), attacked in zip(attacks, attacked_runs):
        rows += emit([repeated_row("load (%s): %s %s vs alone" % (served, name, words), served, words,
                                   alone, attacked, name, "rps") for name, _path, _body in ENDPOINTS])
    rows += emit(slow_body_rows(server_bin, served))
    rows += emit(full_table_rows(server_bin, served))
    return rows


SECTIONS = {"load": load_rows, "memory": lambda build_dir, emit: emit(memory_rows(build_dir)),
            "attacks": attack_rows}


def run(build_dir, quick=None, sections=None, emit=None):
    """The rows of `sections` (all by default); `emit` sees each group of
    rows as it is measured. `quick` (default: VESK_BENCH_QUICK) shortens
    every run."""
    global QUICK, WRK_SECONDS
    if quick is not None:
        QUICK = quick
    WRK_SECONDS = 3 if QUICK else None
    rows = []
    for name in sections or list(SECTIONS):
        rows += SECTIONS[name](build_dir, emit or (lambda part: part))
    return rows


def format_row(label, ratio, note):
    value = "-" if ratio is None else "%.2fx" % ratio
    return "%-46s = %s  (%s)" % (label, value, note) if note else "%-46s = %s" % (label, value)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join("build", "default"), help="the CMake build directory")
    parser.add_argument("--quick", action="store_true", help="short runs: the whole script in a few minutes")
    parser.add_argument("sections", nargs="*", help="any of %s (all by default); a directory is taken for --build"
                        % ", ".join(SECTIONS))
    args = parser.parse_args()
    chosen = []
    for name in args.sections:
        if name in SECTIONS:
            chosen.append(name)
        elif os.path.isdir(name):
            args.build = name
        else:
            parser.error("unknown section %r" % name)

    def emit(part):
        for row in part:
            print(format_row(*row), flush=True)
        return part

    run(args.build, quick=args.quick or None, sections=chosen, emit=emit)
