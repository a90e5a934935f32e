"""A server's start and first requests on a cold file cache, beside the same on a warm one.

    compare_cold_start.py --build build/default STORE [--namespace sdk.notes] [--rounds 2] [--drop-caches]

or through bench/compare.py (run(build_dir)): the stores named in
VESK_BENCH_STORES (colon-separated; each copied), else one grown here by the
public `remember` to VESK_BENCH_COLD_MEMORIES memories (default 2,000).

The store is copied once, and the copy opened once by the build's
vesk-server before anything is timed: an older store's one-time set-up at
its first opening (its counts made again, say) is printed apart as "first
opening of the copy". Then, for each edition (vesk-server, vesk-selfhost)
and each round, cold and then warm: the store's files are written back and
dropped from the page cache (posix_fadvise DONTNEED on the file, its -wal
and -shm; with --drop-caches, as root, the machine's whole cache too, so
that the program and its libraries are read again, as after a reboot), the
server is started on the copy under `taskset -c 0,1` (VESK_BENCH_CORES: other cores), and the time until it
serves is measured; for the full edition then the statistics, the health,
the namespace's first page as the dashboard asks for it (300 entries) and
four searches of the page (the most-named person, a frequent place, "k"
and the agent's name, which every memory's provenance holds), each the
first answer of the started server. Each row prints the cold time, the warm
one and their ratio (warm over cold: the cost of the cold cache), and
whether the cold answer came within the target of 3 s.
"""

import argparse
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TARGET_S = 3.0
TOKEN = "cold-start-bench-token-0123456789abcdef"


def copy_store(src, dst):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(src + suffix):
            shutil.copyfile(src + suffix, dst + suffix)


def evict(path, whole_machine=False):
    """Drops the store's pages from the file cache (and, when asked and
    allowed, the machine's whole cache). Returns whether the whole cache was
    dropped."""
    for suffix in ("", "-wal", "-shm"):
        p = path + suffix
        if os.path.exists(p):
            fd = os.open(p, os.O_RDONLY)
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
    if not whole_machine:
        return False
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:  # not root, or a container that keeps it read-only
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`binary` started on `db` on two cores; `started` is the time until it
    printed that it serves."""

    def __init__(self, binary, edition, db):
        env = dict(os.environ)
        for name in ("VESK_API_TOKEN", "VESK_API_TOKEN_FILE", "VESK_SERVER_DB", "VESK_DB_PATH"):
            env.pop(name, None)
        env["VESK_EMBEDDING_PROVIDER"] = "hash"
        self.auth = {}
        if edition == "selfhost":
            env["VESK_API_TOKEN"] = TOKEN
            self.auth = {"Authorization": "Bearer " + TOKEN}
        self.err = tempfile.NamedTemporaryFile(prefix="vesk-cold-", suffix=".log", delete=False)
        start = time.perf_counter()
        self.proc = subprocess.Popen(["taskset", "-c", os.environ.get("VESK_BENCH_CORES", "0,1"), binary, "--host", "127.0.0.1", "--port",
                                      str(free_port()), "--db", db], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
                                     env=env)
        self.base = None
        deadline = start + 900
        while self.base is None:
            if self.proc.poll() is not None or time.perf_counter() > deadline:
                with open(self.err.name, errors="replace") as f:
                    told = f.read()[-2000:]
                self.stop()
                raise RuntimeError("%s did not start: %s" % (edition, told))
            with open(self.err.name, errors="replace") as f:
                for line in f:
                    if "serving on" in line:
                        self.base = line.strip().split()[-1]
            if self.base is None:
                time.sleep(0.005)
        self.started = time.perf_counter() - start

    def get(self, path, **query):
        url = self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")
        start = time.perf_counter()
        with urllib.request.urlopen(urllib.request.Request(url, headers=self.auth), timeout=900) as r:
            body = r.read()
        return time.perf_counter() - start, body

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        os.unlink(self.err.name)


def requests_of(db, namespace):
    """(name, path, query) of the first requests, from what the store holds."""
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        agent = con.execute("select label from knowledge_nodes where kind = 'agent' order by id limit 1").fetchone()
        person = con.execute(
            "select n.label from knowledge_edges e join knowledge_nodes n on n.id = e.dst_id where n.kind = 'entity' "
            "and n.ns = ? group by e.dst_id order by count(*) desc limit 1", (namespace,)).fetchone()
    finally:
        con.close()
    page = {"namespace": namespace, "limit": 300}
    out = [("statistics", "/stats", {}), ("health", "/health", {}),
           ("first page (300)", "/knowledge-graph/namespace", page)]
    for text in ([person[0]] if person else []) + ["Lisbon", "k"] + ([agent[0]] if agent else []):
        out.append(("search %r" % text, "/knowledge-graph/namespace", dict(page, query=text)))
    return out


def measure(build, db, namespace, rounds, drop_caches):
    """{(edition, name): {"cold": [s...], "warm": [s...]}}, with whether the
    whole cache was dropped."""
    times, whole = {}, False
    editions = [("full", os.path.join(build, "vesk-server")), ("selfhost", os.path.join(build, "vesk-selfhost"))]
    reqs = requests_of(db, namespace)
    for _ in range(rounds):
        for edition, binary in editions:
            if not os.path.exists(binary):
                continue
            for cache in ("cold", "warm"):
                if cache == "cold":
                    whole = evict(db, drop_caches) or whole
                server = Server(binary, edition, db)
                try:
                    times.setdefault((edition, "start"), {}).setdefault(cache, []).append(server.started)
                    if edition == "full":
                        for name, path, query in reqs:
                            dt, _ = server.get(path, **query)
                            times.setdefault((edition, name), {}).setdefault(cache, []).append(dt)
                finally:
                    server.stop()
    return times, whole


def namespace_of(db):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        row = con.execute("select ns from knowledge_nodes group by ns order by count(*) desc limit 1").fetchone()
        return row[0] if row else "sdk.notes"
    finally:
        con.close()


def rows_for(build, store, tmp, namespace=None, rounds=2, drop_caches=False):
    db = os.path.join(tmp, "cold.db")
    copy_store(store, db)
    namespace = namespace or namespace_of(db)
    evict(db)
    first = Server(os.path.join(build, "vesk-server"), "full", db)
    first.stop()
    label = os.path.basename(store)
    rows = [("%s: first opening of the copy" % label, None,
             "%.2f s (an older store's one-time set-up; not among the rows below)" % first.started)]
    times, whole = measure(build, db, namespace, rounds, drop_caches)
    cache = "machine's whole cache dropped" if whole else "the store's files dropped from the cache"
    for (edition, name), by in times.items():
        cold, warm = min(by["cold"]), min(by["warm"])
        rows.append(("%s: %s %s" % (label, edition, name), warm / cold if cold > 0 else None,
                     "cold %.2f s, warm %.2f s (least of %d); target cold <= %.0f s: %s; %s" % (
                         cold, warm, len(by["cold"]), TARGET_S, "met" if cold <= TARGET_S else "MISSED", cache)))
    return rows


def _grown_store(build, tmp):
    path = os.path.join(tmp, "grown.db")
    n = int(os.environ.get("VESK_BENCH_COLD_MEMORIES", "2000"))
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), VESK_DB_POOL_SIZE="1",
               VESK_EMBEDDING_PROVIDER="hash")
    subprocess.run([sys.executable, os.path.join(HERE, "grow_store.py"), path, str(n)], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    return path


def run(build_dir):
    if not os.path.exists(os.path.join(build_dir, "vesk-server")):
        return [("cold start: first requests", None, "skipped: vesk-server missing")]
    rows = []
    with tempfile.TemporaryDirectory(prefix="vesk-bench-cold-") as tmp:
        stores = [p for p in os.environ.get("VESK_BENCH_STORES", "").split(":") if p] or [_grown_store(build_dir, tmp)]
        for store in stores:
            rows += rows_for(build_dir, store, tmp, drop_caches=bool(os.environ.get("VESK_BENCH_DROP_CACHES")))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("store")
    ap.add_argument("--namespace", help="the namespace the page lists (default: the one of the most nodes)")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--drop-caches", action="store_true", help="as root, drop the machine's whole cache before each cold start")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vesk-bench-cold-") as tmp:
        for label, ratio, note in rows_for(os.path.abspath(args.build), args.store, tmp, args.namespace, args.rounds,
                                           args.drop_caches):
            print("%-52s = %s  (%s)" % (label, "-" if ratio is None else "%.2fx" % ratio, note), flush=True)


if __name__ == "__main__":
    main()
