"""The store's statistics from its kept counts against the plain statements.

run(build_dir) makes a file store of MEMORIES memories' worth of rows (four
records, two vectors and two record edges a memory, the edges skewed onto a
few hubs, written by plain SQL with the store's count triggers in place)
and measures in one run:
  - SQLiteStore.get_stats from the kept counts beside the same statistics
    counted by the plain statements over what is stored (target: at least
    5x; the dashboard asks for them on every page load);
  - the first opening of the store as an older build left it (no kept
    counts): its count beside one get_stats by the plain statements, with
    the longest wait of a plain writer that writes beside the opening
    (target: under 0.5 s);
  - a bulk write of the rows by plain SQL with the count triggers beside
    the same write without them (target: within 2x);
  - another program's plain-SQL bulk write of GRAPH_ROWS graph rows (half
    nodes, half edges, half of the edges from the agent, whose links are
    kept) with every trigger the store keeps beside the same write with
    none (target: within 2x), and without the kept copy's and the tally's
    triggers alone (what each costs); and every trigger again with the
    writing connection's temporary files in memory (`temp_store = memory`):
    a statement on a table with triggers keeps the pages it changes in a
    statement journal, which a connection with temporary files on disk
    moves to a file once a row's pages pass 64 KiB, and every later row of
    the transaction then writes its pages through the file system; that
    row shows what of the cost is the journal.
Each ratio is the peer's time over ours. VESK_BENCH_STATS_MEMORIES sets
the size (default 20,000).
"""

import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import time

from _timing import median_seconds, seconds_of

MEMORIES = int(os.environ.get("VESK_BENCH_STATS_MEMORIES", "20000"))
REPEATS = 3
DAY = "2025-01-01T00:00:00+00:00"
COUNT_TABLES = ("ir_record_counts", "ir_record_day_counts", "ir_vector_counts", "ir_edge_type_counts",
                "ir_edge_end_counts", "ir_count_pending", "ir_count_meta")


def _write_rows(conn, memories):
    """The rows of `memories` memories, by plain SQL in one transaction."""
    records, vectors, edges = [], [], []
    for i in range(memories):
        for kind, prefix in (("CLM", "clm"), ("PROV", "prov"), ("ENT", "ent"), ("EVT", "evt")):
            status = "superseded" if kind == "CLM" and i % 9 == 0 else "asserted"
            updated = "2025-06-01" if i % 4 == 0 else DAY
            records.append((f"{prefix}:{i}", kind, f"ns{i % 3}", f"scope{i % 5}", status, DAY, updated))
        vectors.append((f"clm:{i}", "hash-bow-v1", 64, DAY))
        vectors.append((f"evt:{i}", "hash-bow-v1", 64, DAY))
        edges.append((f"clm:{i}", "prov", f"prov:{i}"))
        edges.append((f"clm:{i}", "evidence", f"ent:{i % 50}"))  # fifty hubs
    conn.execute("begin")
    conn.executemany("insert or replace into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, "
                     "payload_json) values (?, ?, ?, ?, ?, 1, ?, ?, '{}')", records)
    conn.executemany("insert or replace into vector_index (record_id, model_name, dimension, source_text, "
                     "vector_json, updated_at) values (?, ?, ?, 't', '[]', ?)", vectors)
    conn.executemany("insert or ignore into ir_edges (src_id, edge_type, dst_id) values (?, ?, ?)", edges)
    conn.execute("commit")


GRAPH_ROWS = 10_000
# (The bulk write is short and the machine may be shared: the least of more runs.)
GRAPH_REPEATS = int(os.environ.get("VESK_BENCH_GRAPH_REPEATS", "7"))
AGENT = "agent:bench"


def _graph_rows(conn, rows):
    """`rows` graph rows by plain SQL in one transaction: half nodes, half
    edges, every other edge from the agent."""
    half = rows // 2
    nodes = [(f"clm:bulk:{i}", "claim", f"Claim {i}", "ns", "s", "asserted", 0.5, DAY, DAY, 0, "{}")
             for i in range(half)]
    edges = [(f"kge:bulk:{i}", AGENT if i % 2 == 0 else f"clm:bulk:{(i * 7) % half}", f"clm:bulk:{i}", "rel",
              "semantic", "ns", "s", "asserted", 0.5, DAY, DAY, f"clm:bulk:{i}", "{}") for i in range(half)]
    conn.execute("begin")
    conn.executemany("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, "
                     "updated_at, synthetic, properties_json) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", nodes)
    conn.executemany("insert into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
                     "confidence, created_at, updated_at, source_record_id, properties_json) values (?, ?, ?, ?, ?, ?, "
                     "?, ?, ?, ?, ?, ?, ?)", edges)
    conn.execute("commit")


def _graph_store(SQLiteStore, path):
    """A store whose agent's links are kept, as a store of many memories keeps them."""
    SQLiteStore(path).close()
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
                 "synthetic, properties_json) values (?, 'agent', 'bench', 'ns', 's', 'asserted', 1, ?, ?, 0, '{}')",
                 (AGENT, DAY, DAY))
    conn.execute("insert into knowledge_hubs (node_id, phase, after, whole) values (?, 3, 0, 1)", (AGENT,))
    conn.close()


def _graph_write_seconds(base, tmp, name, drop_like, pragmas=()):
    """Least time of the bulk write on copies of `base` without the triggers whose names match `drop_like`."""
    samples = []
    for n in range(GRAPH_REPEATS):
        path = os.path.join(tmp, f"{name}{n}.db")
        _copy(base, path)
        conn = sqlite3.connect(path, isolation_level=None)
        for pragma in pragmas:
            conn.execute(pragma)
        for pattern in drop_like:
            for (trigger,) in conn.execute("select name from sqlite_master where type = 'trigger' and name like ? "
                                           "escape '\\'", (pattern,)).fetchall():
                conn.execute(f"drop trigger {trigger}")
        samples.append(seconds_of(lambda: _graph_rows(conn, GRAPH_ROWS)))
        conn.close()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
    return min(samples)  # (the least of the runs: other work on the machine only adds)


def graph_rows_ratios(SQLiteStore, tmp):
    base = os.path.join(tmp, "graph.db")
    _graph_store(SQLiteStore, base)
    every = _graph_write_seconds(base, tmp, "every", [])
    none = _graph_write_seconds(base, tmp, "none", ["%"])
    no_copy = _graph_write_seconds(base, tmp, "nocopy", ["%\\_hub\\_%", "knowledge_hub_links_kinds%"])
    no_tally = _graph_write_seconds(base, tmp, "notally", ["%tally%"])
    memory = ["pragma temp_store = memory"]
    every_memory = _graph_write_seconds(base, tmp, "everymem", [], memory)
    none_memory = _graph_write_seconds(base, tmp, "nonemem", ["%"], memory)
    triggers = sqlite3.connect(base).execute("select count(*) from sqlite_master where type = 'trigger'").fetchone()[0]
    return [(f"plain-SQL bulk write of {GRAPH_ROWS:,} graph rows, every trigger", none / every,
             f"target >= 0.50 (within 2x); {triggers} triggers {every * 1e3:.0f} ms, none {none * 1e3:.0f} ms, "
             f"without the kept copy's {no_copy * 1e3:.0f} ms, without the tally's {no_tally * 1e3:.0f} ms"),
            (f"the same, the writer's temporary files in memory", none_memory / every_memory,
             f"every trigger {every_memory * 1e3:.0f} ms, none {none_memory * 1e3:.0f} ms")]


def _drop_counts(conn):
    """The store as a build before the kept counts left it."""
    triggers = [name for (name,) in conn.execute(
        "select name from sqlite_master where type = 'trigger' and tbl_name in ('ir_records', 'vector_index', "
        "'ir_edges') and name like '%\\_count\\_%' escape '\\'")]
    for name in triggers:
        conn.execute(f"drop trigger {name}")
    for table in COUNT_TABLES:
        conn.execute(f"drop table if exists {table}")


def _copy(src, dst):
    for suffix in ("", "-wal"):
        if os.path.exists(src + suffix):
            shutil.copy(src + suffix, dst + suffix)


def _first_opening(SQLiteStore, path):
    """(seconds to open, longest wait of a plain writer beside the opening)."""
    waits, done = [], threading.Event()

    def writer():
        conn = sqlite3.connect(path, timeout=30, isolation_level=None)
        conn.execute("create table if not exists bench_side_writes (x)")
        while not done.is_set():
            start = time.perf_counter()
            conn.execute("insert into bench_side_writes values (1)")
            waits.append(time.perf_counter() - start)
            time.sleep(0.01)
        conn.close()

    thread = threading.Thread(target=writer)
    thread.start()
    time.sleep(0.1)
    start = time.perf_counter()
    store = SQLiteStore(path)
    opened = time.perf_counter() - start
    done.set()
    thread.join()
    store.close()
    return opened, max(waits)


def run(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    try:
        from vesk_runtime.storage import SQLiteStore
    except ImportError:
        return [("get_stats from kept counts", None, "skipped: extension not importable")]
    rows = []
    size = f"{MEMORIES // 1000}k memories"
    with tempfile.TemporaryDirectory(prefix="vesk-bench-graph-rows-") as tmp:
        rows += graph_rows_ratios(SQLiteStore, tmp)
    if os.environ.get("VESK_BENCH_GRAPH_ROWS_ONLY"):
        return rows
    with tempfile.TemporaryDirectory(prefix="vesk-bench-stats-") as tmp:
        path = os.path.join(tmp, "store.db")
        SQLiteStore(path).close()
        bare = os.path.join(tmp, "bare.db")
        _copy(path, bare)
        conn = sqlite3.connect(bare, isolation_level=None)
        _drop_counts(conn)
        conn.execute("pragma temp_store = memory")
        without = seconds_of(lambda: _write_rows(conn, MEMORIES))
        conn.close()
        conn = sqlite3.connect(path, isolation_level=None)
        conn.execute("pragma temp_store = memory")
        with_counts = seconds_of(lambda: _write_rows(conn, MEMORIES))
        rows.append((f"plain-SQL bulk write with the count triggers, {size}", without / with_counts,
                     f"target >= 0.50 (within 2x); without them {without:.2f} s, with them {with_counts:.2f} s"))

        store = SQLiteStore(path)
        store.get_stats()
        kept = median_seconds(store.get_stats, REPEATS)
        conn.execute("update ir_count_meta set value = 'set aside' where key = 'record_counts'")
        plain = median_seconds(store.get_stats, REPEATS)
        conn.execute("update ir_count_meta set value = '1' where key = 'record_counts'")
        store.close()
        rows.append((f"get_stats from kept counts, {size}", plain / kept,
                     f"target >= 5; plain statements {plain * 1e3:.1f} ms, kept counts {kept * 1e3:.1f} ms"))

        _drop_counts(conn)
        conn.close()
        opened, wait = _first_opening(SQLiteStore, path)
        rows.append((f"first opening of an older store, {size}", plain / opened,
                     f"one plain get_stats {plain * 1e3:.0f} ms, the opening's count {opened * 1e3:.0f} ms; "
                     f"a writer beside it waited at most {wait * 1e3:.0f} ms (target < 500 ms)"))
    return rows


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "build", "default")
    for label, ratio, note in run(build):
        print(f"{label:<56} = {'skipped' if ratio is None else f'{ratio:.2f}x'}  ({note})")
