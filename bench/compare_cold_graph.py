"""The dashboard's first graph requests on a cold file cache, against the same
requests warm.

Starts vesk-server over a store (a copy is advised: the server may upgrade
it once and fills what it keeps beside it), first once to let whatever an
opening does in the background land (until the server is idle), then again
with the store's files dropped from the file cache (posix_fadvise
POSIX_FADV_DONTNEED after a sync, checked by timing a reread of the first
megabytes), and asks what the dashboard asks first: the namespace's first
page, then searches (the agent's label, people's names of different
frequency, a rare word, a one-letter text at a deep offset). For each, the
time, the bytes the server read from the disk (/proc/<pid>/io read_bytes,
4 KB pages) and the same request warm (asked again at once): the cold/warm
ratio shows what a server just started after a reboot waits for.

  python3 bench/compare_cold_graph.py <vesk-server> <store> <namespace>
      [--query TEXT[@OFFSET]]... [--cores 0,1] [--limit 300] [--before <vesk-server>]

With --before, another build's server is measured the same way first, over
the same store, and the cold times and pages of the two are printed side by
side with their ratio (after/before).

Without --query, the searches are: system.nl, system, nl, 42, Had, Aaron Chen,
Zoe, Yann Ricci, Felix Khan, Varna, k@3000 (pass the names a store holds).
"""
import argparse
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "knowledge_graph"))
from compare_cold_start import evict  # noqa: E402

DEFAULT_QUERIES = ["system.nl", "system", "nl", "42", "Had", "Aaron Chen", "Zoe", "Yann Ricci", "Felix Khan", "Varna", "k@3000"]


def reread_seconds(path, size=16 << 20):
    t = time.time()
    with open(path, "rb") as f:
        f.read(size)
    return time.time() - t


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def read_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("read_bytes:"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, binary, db, cores):
        self.p = subprocess.Popen(["taskset", "-c", cores, binary, "--port", "0", "--db", db],
                                  stderr=subprocess.PIPE, text=True)
        self.t0 = time.time()
        for line in self.p.stderr:
            if "serving on" in line:
                self.base = line.strip().split()[-1]
                break
        else:
            raise SystemExit("the server did not start")
        self.started = time.time() - self.t0

    def get(self, path, query):
        url = self.base + path + "?" + urllib.parse.urlencode(query)
        before = read_bytes(self.p.pid)
        t = time.time()
        body = urllib.request.urlopen(url, timeout=900).read()
        return time.time() - t, read_bytes(self.p.pid) - before, json.loads(body)

    def wait_idle(self, quiet=3.0, most=600.0):
        end = time.time() + most
        last, since = cpu_ticks(self.p.pid), time.time()
        while time.time() < end:
            time.sleep(0.5)
            now = cpu_ticks(self.p.pid)
            if now != last:
                last, since = now, time.time()
            elif time.time() - since >= quiet:
                return

    def stop(self):
        self.p.terminate()
        self.p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("db")
    ap.add_argument("namespace")
    ap.add_argument("--query", action="append")
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--limit", type=int, default=300)
    ap.add_argument("--before")
    args = ap.parse_args()
    requests = [("first page", {"namespace": args.namespace, "limit": args.limit, "offset": 0})]
    for asked in args.query or DEFAULT_QUERIES:
        text, _, offset = asked.partition("@")
        requests.append((asked, {"namespace": args.namespace, "limit": args.limit, "query": text,
                                "offset": int(offset or 0)}))

    runs = []
    for label, binary in ([("before", args.before)] if args.before else []) + [("after" if args.before else "", args.server)]:
        if label:
            print("== %s: %s" % (label, binary))
        runs.append(measure(binary, args, requests))
    if args.before:
        print("cold, after against before:")
        for (name, dt0, pages0, _), (_, dt1, pages1, _) in zip(*runs):
            print("%-14s %6.3f s -> %6.3f s (%.2fx)  %7d -> %7d pages (%.2fx)" % (
                name, dt0, dt1, dt1 / max(dt0, 1e-6), pages0 // 4096, pages1 // 4096, pages1 / max(pages0, 1)))
        t0, t1 = sum(r[1] for r in runs[0]), sum(r[1] for r in runs[1])
        p0, p1 = sum(r[2] for r in runs[0]), sum(r[2] for r in runs[1])
        print("all            %6.3f s -> %6.3f s (%.2fx)  %7d -> %7d pages (%.2fx)" % (
            t0, t1, t1 / max(t0, 1e-6), p0 // 4096, p1 // 4096, p1 / max(p0, 1)))


def measure(binary, args, requests):
    # Let an opening's background work land first (a store of an earlier
    # form counts once after opening).
    s = Server(binary, args.db, args.cores)
    s.get("/stats", {})
    s.wait_idle()
    s.stop()

    warm_reread = reread_seconds(args.db)
    evict(args.db)
    cold_reread = reread_seconds(args.db)
    evict(args.db)
    print("reread of 16 MB: warm %.3f s, after eviction %.3f s" % (warm_reread, cold_reread))
    s = Server(binary, args.db, args.cores)
    rows = []
    try:
        print("server start %.2f s" % s.started)
        for name, q in requests:
            dt, nbytes, d = s.get("/knowledge-graph/namespace", q)
            wt, _, _ = s.get("/knowledge-graph/namespace", q)
            total = d.get("total", {})
            rows.append((name, dt, nbytes, wt))
            print("%-14s cold %6.3f s %7d pages  warm %6.3f s  cold/warm %6.1fx  nodes=%d total=%s" % (
                name, dt, nbytes // 4096, wt, dt / max(wt, 1e-6), len(d.get("nodes", [])),
                {k: total[k] for k in ("nodes", "matches", "edges") if k in total}), flush=True)
        cold = sum(r[1] for r in rows)
        warm = sum(r[3] for r in rows)
        print("all first requests: cold %.2f s (%d pages), warm %.2f s, cold/warm %.1fx" % (
            cold, sum(r[2] for r in rows) // 4096, warm, cold / max(warm, 1e-6)))
    finally:
        s.stop()
    return rows


if __name__ == "__main__":
    main()
