"""HTTP writers at once against one, on both editions over a grown store.

For each edition (vesk-server without a token, vesk-selfhost with the bench
token) and each store, a fresh server over a copy of the store, pinned to
two cores (taskset -c, when the machine has them), takes small POST
/v1/memories writes into the store's namespace: one client looping writes and 16 clients at
once, each side for VESK_BENCH_SECONDS seconds (10 by default) in two turns
taken in alternating order (one, 16, 16, one), each client on a keep-alive
connection of its own with a 2 s time-out (a time-out reopens the
connection). The rows name the cores the server ran on. Rows: the memories written a second by 16
clients over those by one (target at least 1), with the p50/p99 of both, the
time-outs and the non-2xx answers.

The stores: one of 20,000 memories grown here through the batch road of the
memory benchmark (as bench/compare_second_writer.py grows them; a tenth as
many in sdk.other, three in four naming a person of their own), and one of
100,000 when VESK_BENCH_LARGE is set; or copies of the stores named in
VESK_BENCH_STORES (paths separated by ":"; the file is copied with its -wal,
never opened in place), written into the namespace VESK_BENCH_NAMESPACE
names or else the one that holds most of the store's memories. The first server over a copy upgrades it before the runs.

A last row, on the full edition over a store of 5,000 person entities, each
with an alias it shares with one other (written through the built module
before the server starts): two clients loop POST
/identity-merges/generate (500 pairs a round, the route's default) while one
client writes a small memory every 0.1 s; the p99 of those writes over the
p99 of the same writes alone on the same server (target: under 1 s).

    scripts/python bench/compare_http_writers.py [--build DIR] [writers] [merge]
"""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.path.insert(0, BENCH)
from compare_http import TOKEN  # noqa: E402

WRITERS = 16
CLIENT_TIMEOUT = 2.0
TARGET_P99 = 0.5
MERGE_P99 = 1.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def allowed_cores():
    """The cores this process may run on (its affinity), in order."""
    try:
        return sorted(os.sched_getaffinity(0))
    except AttributeError:
        return list(range(os.cpu_count() or 1))


def pinned():
    """The taskset prefix that keeps a server on two cores, if it can."""
    cores = allowed_cores()
    if not shutil.which("taskset") or len(cores) < 4:
        return []
    return ["taskset", "-c", "%d,%d" % (cores[-2], cores[-1])]


def server_cores():
    """The cores a server of this bench runs on, named for the rows."""
    cores = [int(c) for c in pinned()[-1].split(",")] if pinned() else allowed_cores()
    return "cores %s of %d" % (",".join(str(c) for c in cores), os.cpu_count() or len(cores))


class Server:
    """A fresh server of `edition` over the store at `db`, on two cores."""

    def __init__(self, binary, edition, db, env=None):
        self.edition = edition
        self.port = free_port()
        self.dir = tempfile.TemporaryDirectory(prefix="vesk-writers-")
        e = dict(os.environ)
        for k in ("VESK_API_TOKEN", "VESK_API_TOKEN_FILE", "VESK_API_CORS_ORIGINS", "VESK_WEBUI_DIR"):
            e.pop(k, None)
        e["VESK_WEBUI_DIR"] = os.path.join(self.dir.name, "no-ui")
        e["VESK_EMBEDDING_PROVIDER"] = "hash"
        if edition == "full":
            e["VESK_API_RATE_LIMIT_PER_MINUTE"] = "1000000000"
            self.health, self.auth = "/health", {}
        else:
            e["VESK_API_TOKEN"] = TOKEN
            e["VESK_API_TOKEN_FILE"] = os.path.join(self.dir.name, "no-token-file")
            e["VESK_SELFHOST_RATE_LIMIT_PER_MINUTE"] = "65535"
            self.health, self.auth = "/v1/health", {"Authorization": "Bearer " + TOKEN}
        e.update(env or {})
        cmd = pinned() + [binary, "--host", "127.0.0.1", "--port", str(self.port), "--db", db]
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err, env=e)
        self._wait_serving()

    def _wait_serving(self, timeout=600.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self.err.seek(0)
                raise RuntimeError("%s exited: %s" % (self.edition, self.err.read().decode("utf-8", "replace")))
            try:
                status, _ = self.request("GET", self.health, timeout=2)
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("%s did not start" % self.edition)

    def connection(self, timeout=CLIENT_TIMEOUT):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def headers(self, body):
        h = dict(self.auth)
        if body is not None:
            h["Content-Type"] = "application/json"
        return h

    def request(self, method, path, body=None, timeout=10.0):
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body, self.headers(body))
            reply = conn.getresponse()
            return reply.status, reply.read()
        finally:
            conn.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Writers:
    """`count` clients looping small writes for `seconds` (or every
    `interval` seconds): latencies of the 2xx answers, time-outs, other
    failures."""

    def __init__(self, server, count, seconds, tag, interval=0.0, namespace="default"):
        self.server, self.count, self.seconds, self.tag, self.interval = server, count, seconds, tag, interval
        self.namespace = namespace
        self.latencies, self.timeouts, self.failed = [], 0, 0
        self.lock = threading.Lock()
        self.done = threading.Event()

    def _one(self, n):
        conn, i = None, 0
        while not self.done.is_set():
            if conn is None:
                conn = self.server.connection()
            body = json.dumps({"text": "%s writer %d note %d: the kettle in room %d hums at %d degrees" % (
                self.tag, n, i, (n * 7 + i) % 97, (i * 13) % 89), "namespace": self.namespace})
            i += 1
            start = time.perf_counter()
            try:
                conn.request("POST", "/v1/memories", body, self.server.headers(body))
                reply = conn.getresponse()
                reply.read()
                took = time.perf_counter() - start
                with self.lock:
                    if 200 <= reply.status < 300:
                        self.latencies.append(took)
                    else:
                        self.failed += 1
            except socket.timeout:
                with self.lock:
                    self.timeouts += 1
                conn.close()
                conn = None
            except (OSError, http.client.HTTPException):
                with self.lock:
                    self.failed += 1
                conn.close()
                conn = None
            if self.interval:
                self.done.wait(max(0.0, self.interval - (time.perf_counter() - start)))
        if conn is not None:
            conn.close()

    def run(self):
        threads = [threading.Thread(target=self._one, args=(n,)) for n in range(self.count)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        self.done.wait(self.seconds)
        self.done.set()
        for t in threads:
            t.join()
        self.elapsed = time.perf_counter() - t0
        return self

    def rate(self):
        return len(self.latencies) / self.elapsed

    def p(self, pct):
        if not self.latencies:
            return float("nan")
        ordered = sorted(self.latencies)
        return ordered[min(len(ordered) - 1, int(round(pct / 100.0 * (len(ordered) - 1))))]

    def describe(self):
        return "%.1f/s, p50 %.0f ms, p99 %.0f ms, slowest %.0f ms, time-outs %d, failed %d" % (
            self.rate(), self.p(50) * 1e3, self.p(99) * 1e3, max(self.latencies or [0]) * 1e3, self.timeouts,
            self.failed)


def seconds():
    return float(os.environ.get("VESK_BENCH_SECONDS", "10"))


def merged(runs):
    """One Writers-like summary of several runs of the same side."""
    total = Writers(runs[0].server, runs[0].count, 0, runs[0].tag)
    for r in runs:
        total.latencies += r.latencies
        total.timeouts += r.timeouts
        total.failed += r.failed
    total.elapsed = sum(r.elapsed for r in runs)
    return total


def writer_rows(build_dir, stores, rounds=2):
    """Each side in `rounds` turns of seconds()/rounds, in alternating order
    (one, many, many, one, ...), so neither side always meets the store the
    other has just grown."""
    rows = []
    binaries = (("full", os.path.join(build_dir, "vesk-server")), ("selfhost", os.path.join(build_dir, "vesk-selfhost")))
    for label, path, namespace in stores:
        for edition, binary in binaries:
            if not os.path.exists(binary):
                rows.append(("%s: 16 HTTP writers / one at %s" % (edition, label), None, "%s missing" % binary))
                continue
            with Server(binary, edition, path) as server:
                # A few writes first, so that the runs time the steady state
                # and not the first use of each cache.
                Writers(server, 1, 1.0, "warm", namespace=namespace).run()
                sides = {"one": [], "many": []}
                for turn in range(rounds):
                    order = ("one", "many") if turn % 2 == 0 else ("many", "one")
                    for side in order:
                        sides[side].append(Writers(server, 1 if side == "one" else WRITERS, seconds() / rounds,
                                                   "%s%d" % (side, turn), namespace=namespace).run())
            one, many = merged(sides["one"]), merged(sides["many"])
            ok = many.p(99) < TARGET_P99 and many.timeouts == 0 and many.failed == 0
            rows.append(("%s: %d HTTP writers / one, memories a second at %s" % (edition, WRITERS, label),
                         many.rate() / one.rate() if one.rate() else None,
                         "target >= 1 with p99 < %.0f ms and no time-out (%s); into %s, %d turns each in alternating "
                         "order; one: %s | %d: %s; server on %s" % (
                             TARGET_P99 * 1e3, "met" if ok and many.rate() >= one.rate() else "missed", namespace,
                             rounds, one.describe(), WRITERS, many.describe(), server_cores())))
    return rows


_GROW = r'''
import sys
sys.path.insert(0, sys.argv[3])
from compare_second_writer import grow
grow(sys.argv[1], sys.argv[2], int(sys.argv[4]))
'''


def stores_for(build_dir, tmp):
    """(label, path, namespace) of each store to write into: copies of the
    named stores (each written in its own namespace) or stores grown here."""
    from compare_second_writer import copy_named_stores
    named = copy_named_stores(tmp)
    if named:
        os.sync()  # the copies' writeback is done before any run is timed
        return [(label, path, namespace) for label, path, namespace, _entities in named]
    out = []
    sizes = (20000, 100000) if os.environ.get("VESK_BENCH_LARGE") else (20000,)
    for n in sizes:
        path = os.path.join(tmp, "grown-%d.db" % n)
        env = dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))
        subprocess.run([sys.executable, "-c", _GROW, build_dir, path, BENCH, str(n)], check=True, env=env, cwd=ROOT)
        out.append(("%dk memories" % (n // 1000), path, "default"))
    os.sync()
    return out


_PEOPLE = r'''
import sys
from vesk_runtime import VeskRuntime
from vesk_runtime.mirl import IRBatch, MIRLRecord, RecordKind
path, people = sys.argv[1], int(sys.argv[2])
records = []
for i in range(people):
    records.append(MIRLRecord("ent:person:%d" % i, RecordKind.ENT, ns="default", scope="project", attrs={
        "entity_type": "person", "label": "Fenna%d Okafor%d" % (i, i), "aliases": ["F. Okafor%d" % (i // 2)]}))
with VeskRuntime(path) as rt:
    for start in range(0, len(records), 1000):
        rt.persist_ir(IRBatch(records[start:start + 1000]))
'''


def seed_aliased_people(build_dir, path, people):
    """A store of `people` person entities, each with an alias it shares
    with one other (so that half as many pairs wait to be proposed), written
    through the built module."""
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))
    subprocess.run([sys.executable, "-c", _PEOPLE, path, str(people)], check=True, env=env, cwd=ROOT)


def merge_rows(build_dir, people=5000):
    binary = os.path.join(build_dir, "vesk-server")
    label = "full: small-write p99 beside merge generation (500 pairs a round, %d people) vs alone" % people
    if not os.path.exists(binary):
        return [(label, None, "vesk-server missing")]
    with tempfile.TemporaryDirectory(prefix="vesk-writers-merge-") as tmp:
        db = os.path.join(tmp, "v.db")
        t0 = time.perf_counter()
        seed_aliased_people(build_dir, db, people)
        seeded = time.perf_counter() - t0
        with Server(binary, "full", db) as server:
            span = max(5.0, seconds())
            alone = Writers(server, 1, span, "alone", interval=0.1).run()
            generations, stop = [], threading.Event()

            def generate():
                conn = server.connection(600)
                while not stop.is_set():
                    g0 = time.perf_counter()
                    conn.request("POST", "/identity-merges/generate?max_candidates=500", "{}", server.headers("{}"))
                    reply = conn.getresponse()
                    found = json.loads(reply.read() or b"{}") if reply.status == 200 else {}
                    generations.append((reply.status, time.perf_counter() - g0, found))
                conn.close()

            loops = [threading.Thread(target=generate) for _ in range(2)]
            for t in loops:
                t.start()
            time.sleep(1.0)
            beside = Writers(server, 1, span, "beside", interval=0.1).run()
            stop.set()
            for t in loops:
                t.join()
    times = sorted(g[1] for g in generations)
    statuses = sorted({g[0] for g in generations})
    first = generations[0][2] if generations else {}
    summary = {k: len(v) if isinstance(v, list) else v for k, v in first.items()}
    base = alone.p(99)
    return [(label, beside.p(99) / base if base > 0 else None,
             "target: p99 beside < %.0f ms (%s); beside: %s | alone: %s; %d generations, statuses %s, p50 %.2f s, "
             "slowest %.2f s, first answered %s; seeded in %.0f s" % (
                 MERGE_P99 * 1e3, "met" if beside.p(99) < MERGE_P99 and not beside.timeouts else "missed",
                 beside.describe(), alone.describe(), len(generations), statuses,
                 times[len(times) // 2] if times else float("nan"), times[-1] if times else float("nan"),
                 json.dumps(summary, sort_keys=True), seeded))]


def run(build_dir, sections=("writers", "merge")):
    rows = []
    if "writers" in sections:
        with tempfile.TemporaryDirectory(prefix="vesk-writers-") as tmp:
            rows += writer_rows(build_dir, stores_for(build_dir, tmp))
    if "merge" in sections:
        rows += merge_rows(build_dir)
    return rows


if __name__ == "__main__":
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "default")
    if args[:1] == ["--build"]:
        build, args = args[1], args[2:]
    for label, ratio, note in run(build, tuple(args) or ("writers", "merge")):
        print("%-75s = %s  (%s)" % (label, "n/a" if ratio is None else "%.2f" % ratio, note), flush=True)
