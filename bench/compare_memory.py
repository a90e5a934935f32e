"""The public memory API against plain SQLite on the same texts, in one run.

run(build_dir) builds a store of N generated memories (VESK_BENCH_MEMORIES,
default 2,000) and prints, each against a peer measured in the same run:
  - remember: memories per second over the first and the last tenth of the
    store's growth, beside a plain SQLite insert and commit per row in WAL
    mode (target: at least 1,000/s, the last tenth as fast as the first);
  - the batch road (compile_nl per memory, persist_ir per 2,000 records)
    beside the same plain inserts in one transaction (target: 10,000/s);
  - both beside plain SQLite writing exactly the rows the store holds
    afterwards (every table and index of its schema): one transaction per
    memory, and all in one, which is what the schema itself costs (where
    the time of one remember goes: bench/profile_remember.py);
  - the store's bytes per memory with a per-table breakdown (dbstat), beside
    an FTS5 table of the same texts (target: at most 6 KB per memory);
  - opening the store (set-up included) beside plain SQLite opening the file;
  - a warm runtime's recall right after another process opened and closed
    the file, beside its warm recall of the same questions (target: within
    2x: an opening writes nothing, so the other process's cache stays);
  - `import vesk_runtime` with its core loaded beside `import sqlite3`,
    medians of fresh processes on both sides (target: 30 ms), with the
    dynamic loader's opening of the core's file beside it, and the
    first recall in a new process from before the opening to the answer
    beside FTS5's opening and first query of the same question in a new
    process (each side the median of three processes; target: 100 ms at 10,000 and 400 ms at 100,000, at most 3 KB of
    heap kept and 4 KB of peak resident memory added per memory), with the
    heap it keeps, the peak resident memory (VmHWM), the RSS and the page
    faults it adds,
    beside a later recall (and beside a first recall through the plain read:
    one statement parsed after its last row, the index built in one pass,
    and beside one whose heap glibc backs with huge pages);
  - the first recall in a new process pinned to one core beside one pinned
    to two, one core over two (target: within 2x of the time, and the same
    4 KB of peak and 3 KB of heap kept per memory on one core);
  - the first recall beside its target and the floors under it, measured
    in the same run: plain sqlite3 stepping the rows it reads (the scan
    floor), SQLite's JSON reader over every stored vector (the vector parse
    floor) and touching as much fresh memory as it keeps resident, on 4 KiB
    and on huge pages (the touch floor);
  - recall p50 and p95 beside FTS5 bm25 queries, both sides over one list
    of varied questions (memory_corpus.recall_questions: shapes and words of
    their own beside names from the memories; target: 3x at p50), beside
    the same questions on the plain path (the full ranking, every vector
    row scored exactly; the answers that differ are counted), and
    recalls from 1 and 8 Python threads (the GIL is released: 8 threads should answer several times as
    many recalls per second as one);
  - vesk-mcp from spawn to its first answer beside the first recall
    (target: within 150 ms more), with its peak resident memory;
  - recalls over the self-hosted edition (vesk-selfhost, wrk) at 64
    connections beside 1, and over the full edition (vesk-server) at 64
    beside the self-hosted one (target: 2,000/s with p99 under 100 ms at
    10,000 and at 100,000),
    each pass on a fresh server and within its limiter's budget; non-2xx
    answers, socket errors and time-outs are failures, printed beside the
    rate and left out of it.

    VESK_BENCH_MEMORIES=10000 scripts/python bench/compare.py --build build/default memory

VESK_BENCH_READ_STORE=<path> runs the reading rows alone (opening, first
recall, recall, threads, HTTP) over a store kept at <path> between runs,
grown there on the first run.
"""

import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from memory_corpus import memory_texts, recall_questions
from compare_http import wrk_answered_rate, wrk_failures
from selfhost_pass import describe, selfhost_pass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.dirname(os.path.abspath(__file__))


def _env(build_dir):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(build_dir, "python"), BENCH])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def _python(build_dir, code, *args, extra_env=None):
    env = _env(build_dir)
    env.update(extra_env or {})
    out = subprocess.run([sys.executable, "-c", code, *args], check=True, capture_output=True, text=True,
                         env=env, cwd=ROOT)
    return json.loads(out.stdout.strip().splitlines()[-1])


_GROW = r'''
import json, sys, time
from memory_corpus import memory_texts
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import remember
path, n = sys.argv[1], int(sys.argv[2])
texts = memory_texts(n)
tenth = max(1, n // 10)
stamps = []
with VeskRuntime(path) as rt:
    start = time.perf_counter()
    for i, text in enumerate(texts):
        if i % tenth == 0:
            stamps.append(time.perf_counter())
        remember(rt, {"text": text, "namespace": "bench"})
    stamps.append(time.perf_counter())
    total = stamps[-1] - start
print(json.dumps({"first": tenth / (stamps[1] - stamps[0]), "last": tenth / (stamps[-1] - stamps[-2]),
                  "total": total}))
'''

_BATCH = r'''
import json, sys, time
from memory_corpus import memory_texts, persist_batch_road
from vesk_runtime import VeskRuntime
path, n = sys.argv[1], int(sys.argv[2])
texts = memory_texts(n, seed=11)
with VeskRuntime(path) as rt:
    start = time.perf_counter()
    persist_batch_road(rt, texts)
    total = time.perf_counter() - start
print(json.dumps({"rate": n / total}))
'''

# glibc (2.35 and later) backing the heap with transparent huge pages, and
# growing it 64 MiB at a time: most of a first recall's time is the kernel
# faulting in the fresh pages its records are built in.
HUGE_PAGE_HEAP = "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864"

_FIRST = r'''
import json, resource, sys, time
start = time.perf_counter()
import vesk_runtime
imported = time.perf_counter() - start
# The first names taken from the package load its core.
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import recall
first_use = time.perf_counter() - start
path, query = sys.argv[1], sys.argv[2]
if sys.argv[3:] == ["plain"]:
    # The plain read: payloads parsed after the statement's last row, the
    # index built in one pass afterwards.
    vesk_runtime.storage._set_overlapped_parsing(False)
    vesk_runtime.retrieval._set_parallel_indexing(False)
def rss(key="VmRSS:"):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(key))
import ctypes
class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]
_mallinfo2 = ctypes.CDLL(None).mallinfo2
_mallinfo2.restype = _MallInfo2
def heap():
    # The bytes malloc has handed out and not had back, over every arena and
    # its own mappings.
    info = _mallinfo2()
    return info.uordblks + info.hblkhd
rss_before = rss()
peak_before = rss("VmHWM:")
heap_before = heap()
faults_before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
t_open = time.perf_counter()
with VeskRuntime(path) as rt:
    opened = time.perf_counter() - t_open
    t0 = time.perf_counter()
    recall(rt, {"query": query, "namespace": "bench"})
    first = time.perf_counter() - t0
    from_opening = time.perf_counter() - t_open
    rss_added = rss() - rss_before
    peak_added = rss("VmHWM:") - peak_before
    heap_added = heap() - heap_before
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults_before
    later = []
    for _ in range(5):
        t0 = time.perf_counter()
        recall(rt, {"query": query, "namespace": "bench"})
        later.append(time.perf_counter() - t0)
print(json.dumps({"import": imported, "first_use": first_use, "open": opened, "first": first,
                  "from_opening": from_opening, "rss_added": rss_added, "heap_added": heap_added,
                  "peak_added": peak_added,
                  "faults": faults,
                  "later": sorted(later)[2]}))
'''

# The first recall in a process pinned, before anything else runs, to the
# cores VESK_BENCH_PIN names ("0" or "0,1"), as `taskset -c` pins one: the
# threads the runtime starts inherit the mask.
_PINNED_FIRST = """
import os
os.sched_setaffinity(0, {int(c) for c in os.environ["VESK_BENCH_PIN"].split(",")})
""" + _FIRST

# FTS5's side of the first recall: a fresh process opens the table of the
# same texts and answers the same question with a bm25 top-5 query.
_FTS_FIRST = r'''
import json, resource, sqlite3, sys, time
path, match = sys.argv[1], sys.argv[2]
faults_before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
t_open = time.perf_counter()
db = sqlite3.connect(path)
db.execute("select rowid from notes where notes match ? order by bm25(notes) limit 5", (match,)).fetchall()
from_opening = time.perf_counter() - t_open
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults_before
db.close()
print(json.dumps({"from_opening": from_opening, "faults": faults}))
'''

# The floors under a first recall, each in a fresh process: plain sqlite3
# stepping the rows the recall reads (the records of the namespace, and its
# vector rows) with each value loaded and nothing built (the scan floor);
# SQLite's own parser reading every stored vector through (the vector parse
# floor, its scan included); and touching as many bytes of fresh memory as
# the recall keeps resident, on 4 KiB pages and on huge pages, from one
# thread and from four (the touch floor).
_FLOORS = r"""
import ctypes, json, mmap, sqlite3, sys, threading, time
path, touched = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(path)
db.execute("pragma cache_size=-512")
ns = db.execute("select ns from ir_records group by ns order by count(*) desc limit 1").fetchone()[0]
def timed(sql):
    t0 = time.perf_counter()
    row = db.execute(sql, (ns,)).fetchone()
    return time.perf_counter() - t0, row
out = {}
out["records"], (out["record_bytes"], out["record_rows"]) = timed(
    "select sum(length(payload_json)), count(rowid) from ir_records where ns = ?")
out["vectors"], (out["vector_bytes"], out["vector_rows"]) = timed(
    "select sum(length(vector_json)), count(record_id) from vector_index where namespace = ?")
out["vector_parse"], _ = timed("select sum(json_array_length(vector_json)) from vector_index where namespace = ?")
# The same records stepped on four connections at once, each over a quarter
# of the rowids (the module lets go of the GIL while a statement steps):
# the floor of a read split over threads.
low, high = db.execute("select min(rowid), max(rowid) from ir_records").fetchone()
db.close()
# The connections are opened (and the schema read) before the clock starts.
own = []
for _ in range(4):
    c = sqlite3.connect(path, check_same_thread=False)
    c.execute("pragma cache_size=-512")
    c.execute("select count(*) from sqlite_master").fetchone()
    own.append(c)
step = (high - low) // 4 + 1
def quarter(k):
    own[k].execute("select sum(length(payload_json)) from ir_records where +ns = ? and rowid >= ? and rowid < ?",
                   (ns, low + k * step, low + (k + 1) * step)).fetchone()
pool = [threading.Thread(target=quarter, args=(k,)) for k in range(4)]
t0 = time.perf_counter()
for t in pool: t.start()
for t in pool: t.join()
out["records4"] = time.perf_counter() - t0
for c in own: c.close()
def touch(huge, threads):
    area = mmap.mmap(-1, max(touched, 1 << 21), flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if huge and hasattr(mmap, "MADV_HUGEPAGE"):
        area.madvise(mmap.MADV_HUGEPAGE)
    base = ctypes.addressof((ctypes.c_char * len(area)).from_buffer(area))
    per = (len(area) // threads + 4095) // 4096 * 4096
    def part(k):
        at = k * per
        if at < len(area):
            ctypes.memset(base + at, 1, min(per, len(area) - at))
    pool = [threading.Thread(target=part, args=(k,)) for k in range(threads)]
    t0 = time.perf_counter()
    for t in pool: t.start()
    for t in pool: t.join()
    return time.perf_counter() - t0
for huge in (False, True):
    for threads in (1, 4):
        out["touch%s%d" % ("_huge" if huge else "", threads)] = touch(huge, threads)
print(json.dumps(out))
"""


# vesk-mcp from spawn to its first answer: one recall.
_MCP_FIRST = r'''
import json, subprocess, sys, time
program, path, query = sys.argv[1], sys.argv[2], sys.argv[3]
start = time.perf_counter()
proc = subprocess.Popen([program, "--db", path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
    "name": "vesk_recall", "arguments": {"query": query, "namespace": "bench"}}}) + "\n")
proc.stdin.flush()
reply = json.loads(proc.stdout.readline())
elapsed = time.perf_counter() - start
with open("/proc/%d/status" % proc.pid) as status:
    peak = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
proc.stdin.close()
proc.wait()
print(json.dumps({"first": elapsed, "peak": peak, "error": bool(reply.get("error") or reply["result"]["isError"])}))
'''

_OPEN = r'''
import json, sqlite3, statistics, sys, time
from vesk_runtime.storage import SQLiteStore
path = sys.argv[1]
SQLiteStore(path).close()  # the first opening after the writes may still set the file up
def median(fn):
    samples = []
    for _ in range(7):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)
def plain():
    db = sqlite3.connect(path)
    db.execute("select count(*) from sqlite_master").fetchall()
    db.close()
db = sqlite3.connect(path)
links = db.execute("select count(*) from ir_edges").fetchone()[0]
db.close()
print(json.dumps({"store": median(lambda: SQLiteStore(path).close()), "plain": median(plain), "links": links}))
'''

_CACHE_AFTER_OPEN = r'''
import json, statistics, subprocess, sys, time
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import recall
path, queries = sys.argv[1], json.loads(sys.argv[2])
OPEN = "import sys; from vesk_runtime import VeskRuntime; VeskRuntime(sys.argv[1]).close()"
NOTHING = "import sys"
def timed(q):
    t0 = time.perf_counter()
    recall(rt, {"query": q, "namespace": "bench"})
    return time.perf_counter() - t0
def after(code):
    samples = []
    for q in queries:
        subprocess.run([sys.executable, "-c", code, path], check=True)
        samples.append(timed(q))
    return samples
with VeskRuntime(path) as rt:
    recall(rt, {"query": queries[0], "namespace": "bench"})
    warm = [timed(q) for q in queries]
    # A process that opens nothing first: what starting another process
    # costs the next recall by itself (caches of the machine, not the store).
    idle = after(NOTHING)
    opened = after(OPEN)
print(json.dumps({"warm": statistics.median(warm), "idle": statistics.median(idle),
                  "after": statistics.median(opened), "worst": max(opened)}))
'''

_IMPORT_SQLITE = r'''
import json, time
start = time.perf_counter()
import sqlite3
print(json.dumps({"import": time.perf_counter() - start}))
'''

# The import of the package and the first names taken from it, which load
# its core, in a fresh process; and, in another, the floor under it: the
# dynamic loader opening the core's file (with every library it links) and
# nothing run.
_IMPORT_VESK = r'''
import json, time
start = time.perf_counter()
import vesk_runtime
imported = time.perf_counter() - start
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import recall
print(json.dumps({"import": imported, "loaded": time.perf_counter() - start}))
'''

_OPEN_CORE = r'''
import ctypes, glob, json, os, sys, time
core = glob.glob(os.path.join(sys.argv[1], "python", "vesk_runtime_core*.so"))[0]
start = time.perf_counter()
ctypes.CDLL(core, mode=ctypes.RTLD_LOCAL)
print(json.dumps({"open": time.perf_counter() - start}))
'''

_THREADS = r'''
import json, sys, threading, time
from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import recall
path, queries = sys.argv[1], json.loads(sys.argv[2])
rounds = int(sys.argv[3])
out = {}
with VeskRuntime(path) as rt:
    recall(rt, {"query": queries[0], "namespace": "bench"})
    samples = []
    for _ in range(rounds):
        for q in queries:
            t0 = time.perf_counter()
            recall(rt, {"query": q, "namespace": "bench"})
            samples.append(time.perf_counter() - t0)
    out["samples"] = samples
    # The same questions with the full ranking (no postings pruning) and
    # every vector row scored exactly: the plain path the fast one must equal.
    import vesk_runtime.retrieval, vesk_runtime.vector
    fast = [recall(rt, {"query": q, "namespace": "bench"}) for q in queries]
    vesk_runtime.retrieval._set_postings_pruning(False)
    vesk_runtime.vector._set_single_precision_filter(False)
    plain_samples = []
    for _ in range(rounds):
        for q in queries:
            t0 = time.perf_counter()
            recall(rt, {"query": q, "namespace": "bench"})
            plain_samples.append(time.perf_counter() - t0)
    out["plain_samples"] = plain_samples
    out["plain_differs"] = sum(a != recall(rt, {"query": q, "namespace": "bench"}) for a, q in zip(fast, queries))
    vesk_runtime.retrieval._set_postings_pruning(True)
    vesk_runtime.vector._set_single_precision_filter(True)
    for threads in (1, 8):
        per = 24
        def work(k):
            for j in range(per):
                recall(rt, {"query": queries[(k * per + j) % len(queries)], "namespace": "bench"})
        pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
        t0 = time.perf_counter()
        for t in pool: t.start()
        for t in pool: t.join()
        out["rate%d" % threads] = threads * per / (time.perf_counter() - t0)
print(json.dumps(out))
'''


def percentile(samples, share):
    """The sample below which `share` of the sorted samples lie (nearest rank)."""
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, max(0, int(round(share * len(ordered))) - 1))]


def _plain_rows(path, texts, per_row_commit):
    # WAL with SQLite's default synchronous setting (FULL), as the record
    # store's connections use it.
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("pragma journal_mode=WAL")
    db.execute("create table notes (id integer primary key, ns text, text text)")
    start = time.perf_counter()
    if per_row_commit:
        for t in texts:
            db.execute("begin")
            db.execute("insert into notes (ns, text) values (?, ?)", ("bench", t))
            db.execute("commit")
    else:
        db.execute("begin")
        db.executemany("insert into notes (ns, text) values (?, ?)", [("bench", t) for t in texts])
        db.execute("commit")
    elapsed = time.perf_counter() - start
    db.close()
    return len(texts) / elapsed


def _same_rows(store, path, n, per_memory_commit):
    """Memories per second of plain SQLite writing the rows `store` holds (every
    table and index of its schema, n memories' worth): one transaction per
    memory, each with an nth of every table's rows, or all in one. The
    connection is set up as the record store's are (WAL, synchronous FULL,
    16 MiB of page cache, checkpoints every 4,000 pages)."""
    source = sqlite3.connect(store)
    schema = source.execute("select type, name, sql from sqlite_master where sql is not null and type in "
                            "('table', 'index') and name not like 'sqlite_%' order by type = 'index'").fetchall()
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("pragma journal_mode=WAL")
    db.execute("pragma cache_size=-16384")
    db.execute("pragma wal_autocheckpoint=4000")
    for _, _, sql in schema:
        db.execute(sql)
    tables = [name for kind, name, _ in schema if kind == "table"]
    chunks = [[] for _ in range(n)]
    for t in tables:
        rows = source.execute('select * from "%s"' % t).fetchall()
        if not rows:
            continue
        sql = 'insert into "%s" values (%s)' % (t, ",".join("?" * len(rows[0])))
        for i in range(n):
            part = rows[i * len(rows) // n:(i + 1) * len(rows) // n]
            if part:
                chunks[i].append((sql, part))
    source.close()
    start = time.perf_counter()
    if per_memory_commit:
        for chunk in chunks:
            db.execute("begin")
            for sql, part in chunk:
                db.executemany(sql, part)
            db.execute("commit")
    else:
        db.execute("begin")
        for chunk in chunks:
            for sql, part in chunk:
                db.executemany(sql, part)
        db.execute("commit")
    elapsed = time.perf_counter() - start
    db.close()
    return n / elapsed


def _fts(path, texts):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("create virtual table notes using fts5(text)")
    db.execute("begin")
    db.executemany("insert into notes (text) values (?)", [(t,) for t in texts])
    db.execute("commit")
    db.execute("vacuum")
    db.close()
    return os.path.getsize(path)


def fts_match(query):
    """The FTS5 query of a question: each of its words, quoted, joined by OR."""
    words = [w.strip("?.,!'").replace('"', "") for w in query.split()]
    return " OR ".join('"%s"' % w for w in words if w)


def _fts_query_samples(path, queries, rounds):
    """Seconds of an FTS5 bm25 top-5 query per question, `rounds` times over
    the list, after one warm-up pass."""
    db = sqlite3.connect(path)
    sql = "select rowid from notes where notes match ? order by bm25(notes) limit 5"
    for q in queries:
        db.execute(sql, (fts_match(q),)).fetchall()
    samples = []
    for _ in range(rounds):
        for q in queries:
            t0 = time.perf_counter()
            db.execute(sql, (fts_match(q),)).fetchall()
            samples.append(time.perf_counter() - t0)
    db.close()
    return samples


def table_sizes(path):
    """{table or index name: bytes} from dbstat, largest first; None without dbstat."""
    db = sqlite3.connect(path)
    try:
        rows = db.execute("select name, sum(pgsize) from dbstat group by name order by 2 desc").fetchall()
    except sqlite3.OperationalError:
        return None
    finally:
        db.close()
    return dict(rows)


def _wal_checkpoint(path):
    db = sqlite3.connect(path)
    db.execute("pragma wal_checkpoint(TRUNCATE)")
    db.close()


def _full_pass(program, store, path, body, connections, seconds):
    """wrk against a fresh vesk-server over `store` within its limiter's
    budget (the highest per-minute limit, no token), as selfhost_pass does
    for the self-hosted edition."""
    from selfhost_pass import BUDGET_SHARE, LIMIT_PER_MINUTE, server_pass
    env = dict(os.environ)
    for name in ("VESK_API_TOKEN", "VESK_API_RATE_LIMIT", "VESK_API_RATE_LIMIT_PER_MINUTE"):
        env.pop(name, None)
    env["VESK_API_RATE_LIMIT_PER_MINUTE"] = str(LIMIT_PER_MINUTE)
    probe = server_pass(program, store, env, path, body, connections, 1)
    admitted = int(BUDGET_SHARE * LIMIT_PER_MINUTE / max(probe["rps"], 1.0))
    return server_pass(program, store, env, path, body, connections, max(1, min(seconds, admitted)))


def _http_rows(build_dir, store, questions, n):
    """Recalls over the self-hosted edition at 64 connections beside 1, and
    over the full edition at 64, each pass on a fresh server within the
    limiter's budget (selfhost_pass), each connection asking the questions
    in turn."""
    import shutil
    program = os.path.join(build_dir, "vesk-selfhost")
    if not shutil.which("wrk") or not os.path.exists(program):
        return [("self-hosted recalls, 64 connections", None, "wrk or vesk-selfhost missing")]
    body = [json.dumps({"query": q, "namespace": "bench", "limit": 5}) for q in questions]
    seconds = int(os.environ.get("VESK_BENCH_SECONDS", "8"))
    one = selfhost_pass(program, store, "/v1/memories/recall", body, 1, seconds)
    many = selfhost_pass(program, store, "/v1/memories/recall", body, 64, seconds)
    failed = wrk_failures(one) + wrk_failures(many)
    rows = [(f"self-hosted recalls/s, 64 over 1 connection, {n:,}",
             wrk_answered_rate(many) / max(wrk_answered_rate(one), 1e-9),
             f"target >= 2,000/s with p99 < 100 ms; {len(questions)} questions in turn; {failed} failed in all; "
             f"64 connections {describe(many)}; "
             f"1 connection {describe(one)}")]
    full = os.path.join(build_dir, "vesk-server")
    if os.path.exists(full):
        ours = _full_pass(full, store, "/v1/memories/recall", body, 64, seconds)
        rows.append((f"full edition recalls/s over self-hosted, 64 connections, {n:,}",
                     wrk_answered_rate(ours) / max(wrk_answered_rate(many), 1e-9),
                     f"target >= 2,000/s with p99 < 100 ms; {len(questions)} questions in turn; "
                     f"{wrk_failures(ours)} failed; full edition {describe(ours)}; self-hosted {describe(many)}"))
    return rows


def _import_row(build_dir, runs=9):
    """`import vesk_runtime` with its core loaded beside `import sqlite3`:
    the median of `runs` fresh processes on each side, taken in turn, with
    the floor under the import (the dynamic loader opening the core's file)
    measured the same way."""
    ours, sqlite_side, floor = [], [], []
    for _ in range(runs):
        ours.append(_python(build_dir, _IMPORT_VESK))
        sqlite_side.append(_python(build_dir, _IMPORT_SQLITE)["import"])
        floor.append(_python(build_dir, _OPEN_CORE, build_dir)["open"])
    loaded = statistics.median(r["loaded"] for r in ours)
    package = statistics.median(r["import"] for r in ours)
    sqlite_import = statistics.median(sqlite_side)
    opened = statistics.median(floor)
    return ("import vesk_runtime with its core loaded", sqlite_import / loaded,
            f"target <= 30 ms; vesk {loaded * 1e3:.1f} ms (the import and its first names, which load the "
            f"core; range {min(r['loaded'] for r in ours) * 1e3:.1f}-{max(r['loaded'] for r in ours) * 1e3:.1f}), "
            f"import sqlite3 {sqlite_import * 1e3:.1f} ms (range {min(sqlite_side) * 1e3:.1f}-"
            f"{max(sqlite_side) * 1e3:.1f}); the package alone (the loader, core not loaded) "
            f"{package * 1e3:.1f} ms; the dynamic loader opening the core's file and its libraries, nothing "
            f"run, {opened * 1e3:.1f} ms; medians of {runs} fresh processes each")


def _floor_row(build_dir, store, n, first):
    """The first recall (the median run) beside its target and the floors
    under it measured in the same run (medians of three fresh processes):
    by how much the target is missed, and what stops it."""
    target = 0.1 if n <= 10000 else 0.4
    runs = [_python(build_dir, _FLOORS, store, str(max(first["rss_added"], 0))) for _ in range(3)]
    f = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
    took = first["from_opening"]
    # The records and the vectors are read on connections of their own at
    # once: the longer of the two scans is the floor of the reading.
    scan = max(f["records"], f["vectors"])
    return (f"first recall over its target, {n:,}", target / took,
            f"target {target * 1e3:.0f} ms, first recall {took * 1e3:.1f} ms from opening "
            f"({'met' if took <= target else f'missed by {(took - target) * 1e3:.1f} ms'}); floors: "
            f"scan (plain sqlite3 stepping the rows with each value loaded) {f['records'] * 1e3:.1f} ms over "
            f"{f['record_rows']:,} records ({f['record_bytes'] / 2**20:.0f} MiB) and {f['vectors'] * 1e3:.1f} ms over "
            f"{f['vector_rows']:,} vector rows ({f['vector_bytes'] / 2**20:.0f} MiB), the longer "
            f"{scan / took:.0%} of the first recall; the records on 4 connections at once (a quarter of the rowids "
            f"each) {f['records4'] * 1e3:.1f} ms; vector parse (SQLite's JSON reader over every stored vector, "
            f"its scan included) {f['vector_parse'] * 1e3:.1f} ms; touch (the {first['rss_added'] / 2**20:.0f} MiB "
            f"of RSS the recall adds, fresh memory) 4 KiB pages {f['touch1'] * 1e3:.1f} ms on 1 thread, "
            f"{f['touch4'] * 1e3:.1f} ms on 4, huge pages {f['touch_huge1'] * 1e3:.1f} ms on 1, "
            f"{f['touch_huge4'] * 1e3:.1f} ms on 4; medians of 3 fresh processes")


def _pinned_row(build_dir, store, n, questions, runs=3):
    """The first recall in a new process pinned to one core beside the same
    on two (the first two cores this process may use), over the same
    questions, taken in turn: the medians of time from opening, of peak
    resident memory added and of heap kept per memory, one core over two."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        return (f"first recall on one core over two, {n:,}", None, "fewer than two usable cores")
    sides = {1: [], 2: []}
    for q in questions[:runs]:
        for k in sides:
            pin = ",".join(str(c) for c in cores[:k])
            sides[k].append(_python(build_dir, _PINNED_FIRST, store, q, extra_env={"VESK_BENCH_PIN": pin}))
    med = {k: {key: statistics.median(r[key] for r in v) for key in ("from_opening", "peak_added", "heap_added",
                                                                      "rss_added")} for k, v in sides.items()}
    one, two = med[1], med[2]

    def times(k):
        return "-".join(f"{t * 1e3:.0f}" for t in (min(r["from_opening"] for r in sides[k]),
                                                   max(r["from_opening"] for r in sides[k])))
    return (f"first recall on one core over two, {n:,}", one["from_opening"] / two["from_opening"],
            f"time one core over two; target <= 2.0x, and on one core as on two <= 4,096 B of peak resident "
            f"added and <= 3,072 B of heap kept per memory; one core {one['from_opening'] * 1e3:.0f} ms "
            f"({times(1)}) from opening, peak added {one['peak_added'] / n:,.0f} B, heap kept "
            f"{one['heap_added'] / n:,.0f} B, RSS added {one['rss_added'] / n:,.0f} B per memory; two cores "
            f"{two['from_opening'] * 1e3:.0f} ms ({times(2)}), peak added {two['peak_added'] / n:,.0f} B, heap "
            f"kept {two['heap_added'] / n:,.0f} B, RSS added {two['rss_added'] / n:,.0f} B per memory; peak "
            f"one over two {one['peak_added'] / max(two['peak_added'], 1):.2f}x, heap kept "
            f"{one['heap_added'] / max(two['heap_added'], 1):.2f}x; medians of {runs} fresh processes a side, "
            f"one question each")


def _read_rows(build_dir, store, fts, texts):
    """The rows that read the store `store` of the memories `texts` beside
    the FTS5 table of the same texts in `fts`: opening, the first recall,
    recall times over one list of questions on both sides, threads, HTTP."""
    n = len(texts)
    rows = []
    opening = _python(build_dir, _OPEN, store)
    rows.append((f"opening the store, {n:,}", opening["plain"] / opening["store"],
                 f"set-up with the orphan-link check {opening['store'] * 1e3:.1f} ms, plain SQLite opening "
                 f"the file and reading its schema {opening['plain'] * 1e3:.1f} ms"))

    questions = recall_questions(texts)
    query = questions[0]
    kept = _python(build_dir, _CACHE_AFTER_OPEN, store, json.dumps(questions[:7]))
    rows.append((f"recall after another process's open, {n:,}", kept["warm"] / kept["after"],
                 f"target >= 0.5 (within 2x of warm); warm recall {kept['warm'] * 1e3:.2f} ms, right after "
                 f"another process opened and closed the file {kept['after'] * 1e3:.2f} ms "
                 f"(worst {kept['worst'] * 1e3:.2f} ms), right after a process that opens nothing "
                 f"{kept['idle'] * 1e3:.2f} ms; medians of the same 7 questions"))
    # The first recall on both sides: the median of three fresh processes
    # (by the time from opening), with the range beside it.
    def median_of_three(script, *args):
        runs = sorted((_python(build_dir, script, *args) for _ in range(3)), key=lambda r: r["from_opening"])
        return runs[1], (runs[0]["from_opening"], runs[-1]["from_opening"])

    first, first_range = median_of_three(_FIRST, store, query)
    plain_first = _python(build_dir, _FIRST, store, query, "plain")
    huge_first = _python(build_dir, _FIRST, store, query, extra_env={"GLIBC_TUNABLES": HUGE_PAGE_HEAP})
    rows.append(_import_row(build_dir))
    fts_first, fts_range = median_of_three(_FTS_FIRST, fts, fts_match(query))
    rows.append((f"first recall from opening over FTS5's, {n:,}", fts_first["from_opening"] / first["from_opening"],
                 f"target <= {100 if n <= 10000 else 400} ms from opening, <= 3,072 B of heap kept and "
                 f"<= 4,096 B of peak resident added per memory; medians of 3 fresh processes on both sides; "
                 f"vesk opening {first['open'] * 1e3:.1f} ms + first recall {first['first'] * 1e3:.1f} ms = "
                 f"{first['from_opening'] * 1e3:.1f} ms ({first_range[0] * 1e3:.1f}-{first_range[1] * 1e3:.1f}), "
                 f"heap kept {first['heap_added'] / n:,.0f} B per memory "
                 f"({first['heap_added'] / 2**20:.0f} MiB), peak resident added {first['peak_added'] / n:,.0f} B "
                 f"per memory ({first['peak_added'] / 2**20:.0f} MiB), "
                 f"RSS added {first['rss_added'] / 2**20:.0f} MiB in "
                 f"{first['faults']:,} page faults; FTS5 opening and first bm25 query of the same question "
                 f"{fts_first['from_opening'] * 1e3:.1f} ms ({fts_range[0] * 1e3:.1f}-{fts_range[1] * 1e3:.1f}) in "
                 f"{fts_first['faults']:,} page faults; "
                 f"later {first['later'] * 1e3:.1f} ms; with the plain read "
                 f"{plain_first['from_opening'] * 1e3:.1f} ms from opening; with a huge-page heap "
                 f"(GLIBC_TUNABLES={HUGE_PAGE_HEAP}) {huge_first['from_opening'] * 1e3:.1f} ms from opening, "
                 f"RSS added {huge_first['rss_added'] / 2**20:.0f} MiB in {huge_first['faults']:,} page faults"))
    rows.append(_floor_row(build_dir, store, n, first))
    rows.append(_pinned_row(build_dir, store, n, questions))
    mcp = os.path.join(build_dir, "vesk-mcp")
    if os.path.exists(mcp):
        spawned = sorted((_python(build_dir, _MCP_FIRST, mcp, store, query) for _ in range(3)),
                         key=lambda r: r["first"])[1]
        rows.append((f"vesk-mcp spawn to first answer over the first recall, {n:,}",
                     first["from_opening"] / spawned["first"],
                     f"target: within 150 ms more than the first recall; vesk-mcp {spawned['first'] * 1e3:.1f} ms "
                     f"(median of 3, peak resident {spawned['peak'] / 2**20:.0f} MiB"
                     f"{', answered an error' if spawned['error'] else ''}), the first recall from opening "
                     f"{first['from_opening'] * 1e3:.1f} ms: {(spawned['first'] - first['from_opening']) * 1e3:+.1f} ms"))

    # Both sides answer the same questions, each question once a round.
    rounds = 3
    threads = _python(build_dir, _THREADS, store, json.dumps(questions), str(rounds))
    fts_samples = _fts_query_samples(fts, questions, rounds)
    vesk_p50, vesk_p95 = percentile(threads["samples"], 0.5), percentile(threads["samples"], 0.95)
    fts_p50, fts_p95 = percentile(fts_samples, 0.5), percentile(fts_samples, 0.95)
    rows.append((f"recall p50, {n:,}", fts_p50 / vesk_p50,
                 f"target >= 3; {len(questions)} varied questions x {rounds}, the same on both sides; "
                 f"vesk p50 {vesk_p50 * 1e3:.2f} ms p95 {vesk_p95 * 1e3:.2f} ms, FTS5 bm25 p50 "
                 f"{fts_p50 * 1e3:.2f} ms p95 {fts_p95 * 1e3:.2f} ms"))
    rows.append((f"recall p95, {n:,}", fts_p95 / vesk_p95,
                 f"FTS5 bm25 p95 over vesk p95"))
    plain_p50, plain_p95 = percentile(threads["plain_samples"], 0.5), percentile(threads["plain_samples"], 0.95)
    rows.append((f"recall p50 over the plain path, {n:,}", plain_p50 / vesk_p50,
                 f"the full ranking with every vector row scored exactly: p50 {plain_p50 * 1e3:.2f} ms "
                 f"p95 {plain_p95 * 1e3:.2f} ms (p95 ratio {plain_p95 / vesk_p95:.2f}x); "
                 f"{threads['plain_differs']} of {len(questions)} answers differ"))
    rows.extend(_http_rows(build_dir, store, questions, n))
    return rows


def _kept_store_rows(build_dir, store, texts):
    """The reading rows alone over a store kept between runs at `store`:
    grown with remember on the first run, reused as it is afterwards (a
    large store takes minutes to grow)."""
    if not os.path.exists(store):
        _python(build_dir, _GROW, store, str(len(texts)))
        _wal_checkpoint(store)
    with tempfile.TemporaryDirectory(prefix="vesk-bench-memory-") as tmp:
        fts = os.path.join(tmp, "fts.db")
        _fts(fts, texts)
        return _read_rows(build_dir, store, fts, texts)


def run(build_dir):
    if not os.path.isdir(os.path.join(build_dir, "python")):
        return [("memory API", None, f"no extension in {build_dir}/python")]
    n = int(os.environ.get("VESK_BENCH_MEMORIES", "2000"))
    texts = memory_texts(n)
    kept = os.environ.get("VESK_BENCH_READ_STORE")
    if kept:
        return _kept_store_rows(build_dir, kept, texts)
    rows = []
    with tempfile.TemporaryDirectory(prefix="vesk-bench-memory-") as tmp:
        store = os.path.join(tmp, "vesk.db")
        grow = _python(build_dir, _GROW, store, str(n))
        plain = _plain_rows(os.path.join(tmp, "plain.db"), texts, True)
        rows.append((f"remember, first tenth of {n:,}", grow["first"] / plain,
                     f"target >= 1,000/s; vesk {grow['first']:.0f}/s, plain insert+commit {plain:.0f}/s"))
        rows.append((f"remember, last tenth over first tenth", grow["last"] / grow["first"],
                     f"target >= 0.9 (flat); last tenth {grow['last']:.0f}/s"))
        same = _same_rows(store, os.path.join(tmp, "same.db"), n, True)
        rows.append((f"remember over plain SQLite committing its rows", grow["total"] and n / grow["total"] / same,
                     f"vesk {n / grow['total']:.0f}/s over the whole growth; the same rows (every table and index "
                     f"of the store) one transaction per memory {same:.0f}/s"))

        batch_store = os.path.join(tmp, "batch.db")
        batch = _python(build_dir, _BATCH, batch_store, str(n))
        bulk = _plain_rows(os.path.join(tmp, "bulk.db"), texts, False)
        rows.append((f"batch road, {n:,} memories", batch["rate"] / bulk,
                     f"target >= 10,000/s; vesk {batch['rate']:.0f}/s, plain bulk insert {bulk:.0f}/s"))
        same_bulk = _same_rows(batch_store, os.path.join(tmp, "same-bulk.db"), n, False)
        rows.append((f"batch road over plain SQLite writing its rows", batch["rate"] / same_bulk,
                     f"the same rows (every table and index of the store) in one transaction {same_bulk:.0f}/s"))

        _wal_checkpoint(store)
        size = os.path.getsize(store)
        fts_size = _fts(os.path.join(tmp, "fts.db"), texts)
        sizes = table_sizes(store)
        breakdown = "no dbstat" if sizes is None else ", ".join(
            f"{k} {v / n:.0f}" for k, v in list(sizes.items())[:12])
        rows.append((f"store bytes per memory, {n:,}", fts_size / size,
                     f"target <= 6,000 B; vesk {size / n:.0f} B, FTS5 {fts_size / n:.0f} B; per table (B/memory): "
                     f"{breakdown}"))

        rows.extend(_read_rows(build_dir, store, os.path.join(tmp, "fts.db"), texts))
    return rows


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    for label, ratio, note in run(os.path.abspath(build)):
        print(f"{label:<46} = {'-' if ratio is None else f'{ratio:.2f}x'}  ({note})")
