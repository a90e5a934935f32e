"""The store, the connection pool and the retry policies through the host
surface: host records in and out, redirection of the caller's own objects,
the host's exception classes, host connections in a pool, decorated host
functions, and writers in several threads and processes."""
import asyncio
import inspect
import logging
import os
import sqlite3
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

from vesk_runtime import IRBatch, MIRLRecord, PersistReport, RecordKind, TraceGraph
from vesk_runtime.pool import ConnectionPool
from vesk_runtime.retry import (
    _compute_delay,
    _DB_TRANSIENT_MESSAGES,
    _is_transient_db_error,
    _NETWORK_EXCEPTIONS,
    retry,
    retry_db_operation,
    retry_network_operation,
)
from vesk_runtime.storage import SQLiteStore, _normalize_entity_label

T0 = "2025-01-01T00:00:00+00:00"


def rec(id, kind, attrs=None, **fields):
    return MIRLRecord(id=id, kind=kind, attrs=attrs or {}, created_at=T0, updated_at=T0, **fields)


class TempDirCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()


class StoreSurfaceTest(TempDirCase):
    def test_round_trip_of_host_records(self):
        with SQLiteStore(":memory:") as store:
            batch = IRBatch([
                rec("ent:ada", RecordKind.ENT, {"label": "Ada Lovelace", "entity_type": "person"}),
                rec("clm:1", RecordKind.CLM, {"subject": "ent:ada", "predicate": "wrote", "object": "notes"},
                    prov=["prov:1"], conf=0.9),
            ])
            report = store.persist_ir(batch)
            self.assertIsInstance(report, PersistReport)
            self.assertEqual(report.to_dict(), {"stored_ids": ["ent:ada", "clm:1"], "store_path": ":memory:"})
            loaded = store.load_ir(ids=["clm:1", "ent:ada"])
            self.assertIsInstance(loaded, IRBatch)
            self.assertEqual([r.id for r in loaded.records], ["clm:1", "ent:ada"])
            self.assertEqual(loaded.records[0].kind, RecordKind.CLM)
            self.assertEqual(loaded.records[0].attrs, batch.records[1].attrs)
            self.assertEqual(loaded.records[0].conf, 0.9)
            graph = store.trace("clm:1")
            self.assertIsInstance(graph, TraceGraph)
            self.assertEqual([n.id for n in graph.nodes], ["clm:1", "ent:ada"])
            self.assertEqual(graph.edges, [{"src": "clm:1", "type": "trace", "dst": "prov:1"},
                                           {"src": "clm:1", "type": "trace", "dst": "ent:ada"}])
            stats = store.get_stats()
            self.assertEqual(stats["record_kinds"], {"@": 1, "#": 1})
            self.assertIsInstance(stats["avg_degree"], float)
            self.assertEqual(store.list_record_summaries("local.default", "project", limit=1),
                             [{"id": "clm:1", "kind": "CLM", "status": "asserted", "updated_at": T0}])

    def test_persist_redirects_the_callers_own_records(self):
        with SQLiteStore(":memory:") as store:
            store.persist_ir(IRBatch([rec("ent:held", RecordKind.ENT, {"label": "Grace Hopper"})]))
            claim_attrs = {"subject": "ent:dupe", "predicate": "built", "object": "ent:dupe"}
            rel_attrs = {"src": "ent:dupe", "predicate": "knows", "dst": "ent:other"}
            batch = IRBatch([
                rec("ent:dupe", RecordKind.ENT, {"label": "grace   HOPPER"}),
                rec("clm:1", RecordKind.CLM, claim_attrs),
                rec("rel:1", RecordKind.REL, rel_attrs),
            ])
            self.assertEqual(store.persist_ir(batch).stored_ids, ["clm:1", "rel:1"])
            self.assertIs(batch.records[1].attrs, claim_attrs)  # the same dict, changed in place
            self.assertEqual(claim_attrs, {"subject": "ent:held", "predicate": "built", "object": "ent:dupe"})
            self.assertEqual(rel_attrs["src"], "ent:held")
            self.assertEqual(rel_attrs["dst"], "ent:other")
            # A failing batch keeps the redirections made before the failure.
            attrs = {"subject": "ent:dupe2", "predicate": "p", "object": "v"}
            failing = IRBatch([
                rec("ent:dupe2", RecordKind.ENT, {"label": "Grace Hopper"}),
                rec("clm:2", RecordKind.CLM, attrs),
                rec("span:bad", RecordKind.SPAN, {"raw_id": "raw:1", "start": "twelve"}),
            ])
            with self.assertRaises(ValueError):
                store.persist_ir(failing)
            self.assertEqual(attrs["subject"], "ent:held")
            self.assertEqual(len(store.load_ir(ids=["clm:2"]).records), 0)

    def test_host_exception_classes_and_messages(self):
        with SQLiteStore(":memory:") as store:
            with self.assertRaises(sqlite3.IntegrityError) as caught:
                store.persist_ir(IRBatch([rec("span:1", RecordKind.SPAN, {"start": 1})]))
            self.assertEqual(str(caught.exception), "NOT NULL constraint failed: raw_spans.raw_id")
            with self.assertRaisesRegex(ValueError, "^limit must be non-negative$"):
                store.load_ir(limit=-1)
            with self.assertRaisesRegex(ValueError, "^offset must be non-negative$"):
                store.load_ir(offset=-1)
            for call in (lambda: store.read_pack("pack:none"), lambda: store.trace("clm:none"),
                         lambda: store.read_document_status("doc:none")):
                with self.assertRaises(KeyError):
                    call()
            with self.assertRaises(KeyError) as caught:
                store.read_pack("clm:x")
            self.assertEqual(caught.exception.args, ("clm:x",))
        with self.assertRaises(OSError) as caught:
            SQLiteStore(self.dir)
        self.assertEqual(str(caught.exception), "database path must name a regular file")
        with self.assertRaisesRegex(RuntimeError, "^ConnectionPool is closed$"):
            store.check_ready()

    def test_document_status_is_keyword_only(self):
        with SQLiteStore(":memory:") as store:
            row = store.upsert_document_status(
                document_id="doc:1", ns="n", scope="s", source_ref="a.txt", source_hash="h", byte_count=12.9,
                chunk_count=2, extraction_status="compiled", indexed_status="indexed",
                metadata={"b": [1, 2], "a": "\u00e9"})
            self.assertEqual(list(row), ["document_id", "ns", "scope", "source_ref", "source_hash", "byte_count",
                                         "chunk_count", "extraction_status", "indexed_status", "deleted_at",
                                         "metadata", "created_at", "updated_at"])
            self.assertEqual(row["byte_count"], 12)
            self.assertEqual(row["metadata"], {"a": "\u00e9", "b": [1, 2]})
            self.assertEqual(store.read_document_status("doc:1"), row)
            self.assertEqual(store.list_document_status(), [row])
            self.assertEqual(store.mark_document_superseded_by_source_ref("a.txt", "doc:2"), 1)
            with self.assertRaises(TypeError):
                store.upsert_document_status("doc:1", "n", "s", "a", "h", 1, 1, "c", "i")

    def test_private_file_and_pool_settings(self):
        path = os.path.join(self.dir, "deeper", "vesk.db")
        old_mask = os.umask(0o022)
        try:
            os.environ["VESK_DB_POOL_SIZE"] = "3"
            with SQLiteStore(path) as store:
                self.assertEqual(store.path, os.path.realpath(path))
                self.assertEqual(store._pool.stats(), {"pool_size": 3, "active_connections": 0,
                                                       "idle_connections": 0, "closed": False})
                self.assertEqual(store._pool.idle_timeout, 300)
        finally:
            os.umask(old_mask)
            del os.environ["VESK_DB_POOL_SIZE"]
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        os.environ["VESK_DB_POOL_TIMEOUT"] = "1.5"
        try:
            with self.assertRaisesRegex(ValueError, "invalid literal for int"):
                SQLiteStore(path)
        finally:
            del os.environ["VESK_DB_POOL_TIMEOUT"]

    def test_connect_gives_a_configured_host_connection(self):
        with SQLiteStore(os.path.join(self.dir, "f.db")) as store:
            conn = store._connect()
            try:
                self.assertIsInstance(conn, sqlite3.Connection)
                self.assertEqual(conn.execute("pragma journal_mode").fetchone()[0], "wal")
                row = conn.execute("pragma busy_timeout").fetchone()
                self.assertEqual(row.keys(), ["timeout"])
                self.assertEqual(row["timeout"], 5000)
                self.assertEqual(conn.execute("pragma foreign_keys").fetchone()[0], 1)
            finally:
                conn.close()
        with SQLiteStore(":memory:") as store:
            store.persist_ir(IRBatch([rec("evt:1", RecordKind.EVT)]))
            conn = store._connect()  # joins the store's shared in-memory database
            try:
                self.assertEqual(conn.execute("select id from ir_records").fetchall()[0]["id"], "evt:1")
            finally:
                conn.close()

    def test_normalized_labels(self):
        self.assertEqual(_normalize_entity_label("  Ada\t\u00a0LOVELACE\x1c "), "ada lovelace")
        self.assertEqual(_normalize_entity_label("\u039f\u0394\u03a3"), "\u03bf\u03b4\u03c2")


class ConnectionPoolTest(TempDirCase):
    def factory(self):
        self.opened += 1
        return sqlite3.connect(os.path.join(self.dir, "p.db"), check_same_thread=False)

    def setUp(self):
        super().setUp()
        self.opened = 0

    def test_reuse_rollback_and_stats(self):
        pool = ConnectionPool(self.factory)
        self.assertEqual((pool.pool_size, pool.idle_timeout, pool.checkout_timeout), (5, 300, 5))
        with pool.checkout() as conn:
            conn.execute("create table t (x)")
            conn.execute("insert into t values (1)")  # left uncommitted
            first = conn
        with pool.checkout() as conn:
            self.assertIs(conn, first)
            self.assertEqual(conn.execute("select count(*) from t").fetchone()[0], 0)
        self.assertEqual(self.opened, 1)
        self.assertEqual(pool.stats(), {"pool_size": 5, "active_connections": 1, "idle_connections": 1,
                                        "closed": False})
        with self.assertRaises(ZeroDivisionError):
            with pool.checkout():
                1 / 0
        pool.close()
        pool.close()
        with self.assertRaisesRegex(RuntimeError, "^ConnectionPool is closed$"):
            with pool.checkout():
                pass
        self.assertEqual(pool.stats()["active_connections"], 0)

    def test_timeout_message_and_a_waiter(self):
        pool = ConnectionPool(self.factory, pool_size=1, checkout_timeout=0.2)
        holder = pool.checkout()
        lent = holder.__enter__()
        with self.assertRaises(TimeoutError) as caught:
            with pool.checkout():
                pass
        self.assertEqual(str(caught.exception),
                         "Could not acquire connection within 0.2s (pool_size=1, active=1)")
        waiting = ConnectionPool(self.factory, pool_size=1, checkout_timeout=5)
        lease = waiting.checkout()
        first = lease.__enter__()
        got = []

        def waiter():
            with waiting.checkout() as conn:
                got.append(conn)

        thread = threading.Thread(target=waiter)
        thread.start()
        time.sleep(0.05)
        lease.__exit__(None, None, None)
        thread.join(5)
        self.assertEqual(got, [first])
        holder.__exit__(None, None, None)
        self.assertIsNotNone(lent)

    def test_log_lines(self):
        pool = ConnectionPool(self.factory)
        with pool.checkout() as conn:
            idle = conn
        idle.close()  # closed behind the pool's back: fails its next validation
        with self.assertLogs("vesk_runtime.pool", logging.WARNING) as logs:
            with pool.checkout() as conn:
                conn.close()  # cannot be rolled back on return
        self.assertEqual(logs.output, ["WARNING:vesk_runtime.pool:Connection validation failed, will recreate",
                                       "WARNING:vesk_runtime.pool:Connection unusable on return, discarding"])
        self.assertEqual(self.opened, 2)
        self.assertEqual(pool.stats()["active_connections"], 0)


class RetryTest(unittest.TestCase):
    def test_constants_and_delays(self):
        self.assertEqual(_DB_TRANSIENT_MESSAGES, ("database is locked", "cannot commit"))
        self.assertEqual(_NETWORK_EXCEPTIONS, (ConnectionError, TimeoutError, OSError))
        self.assertEqual([_compute_delay(n, "exponential", 0.05, 2.0) for n in range(1, 5)], [0.05, 0.1, 0.2, 0.4])
        self.assertEqual([_compute_delay(n, "linear", 0.5, 5.0) for n in range(1, 4)], [0.5, 1.0, 1.5])
        self.assertEqual([_compute_delay(n, "exponential", 1.0, 5.0) for n in range(1, 6)], [1, 2, 4, 5, 5])
        with self.assertRaisesRegex(ValueError, r"^unknown backoff strategy: 'jitter'$"):
            _compute_delay(1, "jitter", 0.1, 1.0)
        self.assertTrue(_is_transient_db_error(sqlite3.OperationalError("Database is LOCKED")))
        self.assertTrue(_is_transient_db_error(sqlite3.OperationalError("cannot commit - statements in progress")))
        self.assertFalse(_is_transient_db_error(sqlite3.OperationalError("no such table: t")))
        self.assertFalse(_is_transient_db_error(sqlite3.IntegrityError("database is locked")))

    def test_decorated_method_retries_with_the_log_line(self):
        seen = []

        class Writer:
            calls = 0

            @retry_db_operation(on_retry=lambda attempt, exc, delay: seen.append((attempt, str(exc), delay)))
            def persist_ir(self, value, *, twice=False):
                """Writes a value."""
                Writer.calls += 1
                if Writer.calls == 1:
                    raise sqlite3.OperationalError("database is locked")
                return value * (2 if twice else 1)

        self.assertEqual(Writer.persist_ir.__name__, "persist_ir")
        self.assertEqual(Writer.persist_ir.__qualname__, Writer.persist_ir.__wrapped__.__qualname__)
        self.assertEqual(Writer.persist_ir.__doc__, "Writes a value.")
        self.assertEqual(str(inspect.signature(Writer.persist_ir)), "(self, value, *, twice=False)")
        with self.assertLogs("vesk_runtime.retry", logging.WARNING) as logs:
            self.assertEqual(Writer().persist_ir(21, twice=True), 42)
        qualname = Writer.persist_ir.__qualname__
        self.assertEqual(logs.output, [f"WARNING:vesk_runtime.retry:retry 1/5 for {qualname}: OperationalError "
                                       "(delay=0.050s)"])
        self.assertEqual(logs.records[0].args, (1, 5, qualname, "OperationalError", 0.05))
        self.assertEqual(seen, [(1, "database is locked", 0.05)])

    def test_failures_that_pass_on_unchanged(self):
        raised = []

        @retry(max_attempts=3, base_delay=0.001)
        def always():
            exc = ConnectionError(f"attempt {len(raised) + 1}")
            raised.append(exc)
            raise exc

        with self.assertLogs("vesk_runtime.retry", logging.WARNING) as logs:
            with self.assertRaises(ConnectionError) as caught:
                always()
        self.assertEqual(len(logs.records), 2)
        self.assertEqual(len(raised), 3)
        self.assertIs(caught.exception, raised[-1])  # the last failure itself

        calls = []

        @retry_db_operation()
        def missing_table():
            calls.append(1)
            raise sqlite3.OperationalError("no such table: nope")

        with self.assertNoLogs("vesk_runtime.retry", logging.WARNING):
            with self.assertRaises(sqlite3.OperationalError):
                missing_table()
        self.assertEqual(calls, [1])

        @retry(exceptions=[KeyError], max_attempts=0)
        def never():
            raise AssertionError("not called")

        self.assertIsNone(never())

        @retry(backoff="sideways")
        def slow():
            raise TimeoutError("slow")

        with self.assertRaisesRegex(ValueError, "^unknown backoff strategy: 'sideways'$"):
            slow()
        self.assertEqual(retry_network_operation().exceptions, (ConnectionError, TimeoutError, OSError))

    def test_coroutine_is_retried_without_blocking_the_loop(self):
        ticks = []

        @retry_db_operation(base_delay=0.05)
        async def flaky(state):
            state.append(1)
            if len(state) < 3:
                raise sqlite3.OperationalError("database is locked")
            return "done"

        async def ticker():
            for _ in range(5):
                ticks.append(time.monotonic())
                await asyncio.sleep(0.02)

        async def main():
            state = []
            result, _ = await asyncio.gather(flaky(state), ticker())
            return result, state

        self.assertTrue(inspect.iscoroutinefunction(flaky))
        with self.assertLogs("vesk_runtime.retry", logging.WARNING):
            result, state = asyncio.run(main())
        self.assertEqual((result, len(state)), ("done", 3))
        self.assertEqual(len(ticks), 5)


WRITER = textwrap.dedent("""
    import sys
    from vesk_runtime import IRBatch, MIRLRecord, RecordKind
    from vesk_runtime.storage import SQLiteStore
    path, tag = sys.argv[1], sys.argv[2]
    with SQLiteStore(path) as store:
        for n in range(6):
            t = f"{tag}:{n}"
            records = [MIRLRecord(id=f"clm:{t}:{k}", kind=RecordKind.CLM,
                                  attrs={"subject": f"sub:{t}", "predicate": f"p{k}", "object": "ent:o"},
                                  prov=[f"prov:{t}"]) for k in range(20)]
            records.append(MIRLRecord(id=f"ent:{t}", kind=RecordKind.ENT, attrs={"label": f"Shared {n % 3}"}))
            store.persist_ir(IRBatch(records))
""")


class ConcurrentWritersTest(TempDirCase):
    def test_threads_and_processes_on_one_file(self):
        path = os.path.join(self.dir, "shared.db")
        SQLiteStore(path).close()
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        procs = [subprocess.Popen([sys.executable, "-c", WRITER, path, f"proc{i}"], env=env,
                                  stderr=subprocess.PIPE) for i in range(3)]
        errors = []
        with SQLiteStore(path) as store:
            def worker(tag):
                try:
                    for n in range(6):
                        t = f"{tag}:{n}"
                        records = [rec(f"clm:{t}:{k}", RecordKind.CLM,
                                       {"subject": f"sub:{t}", "predicate": f"p{k}", "object": "ent:o"},
                                       prov=[f"prov:{t}"]) for k in range(20)]
                        records.append(rec(f"ent:{t}", RecordKind.ENT, {"label": f"Shared {n % 3}"}))
                        store.persist_ir(IRBatch(records))
                except Exception as exc:  # noqa: BLE001 - reported below
                    errors.append(exc)

            threads = [threading.Thread(target=worker, args=(f"thread{i}",)) for i in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for p in procs:
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0, err.decode())
            self.assertEqual(errors, [])
            writers = 9 * 6
            stats = store.get_stats()
            self.assertEqual(stats["record_kinds"], {"#": writers * 20, "@": 3})
            self.assertEqual(stats["edge_count"], writers * 20 * 2)


if __name__ == "__main__":
    unittest.main()


class BigIntegerStoreTest(unittest.TestCase):
    def test_records_with_big_integers_persist_and_load(self):
        with SQLiteStore(":memory:") as store:
            attrs = {"subject": "s", "predicate": "p", "object": 2 ** 70, "n": [-2 ** 80]}
            store.persist_ir(IRBatch([MIRLRecord(id="clm:big", kind=RecordKind.CLM, attrs=attrs)]))
            self.assertEqual(store.load_ir(ids=["clm:big"]).records[0].attrs, attrs)


class StatisticsFromKeptCountsTest(TempDirCase):
    """The statistics read from the kept counts equal the plain statements'
    count of what is stored after memories written through the runtime and
    after another library's plain SQL, with recursive triggers off and on."""

    def kept_and_plain(self, store, conn):
        kept = store.get_stats()
        (meta,) = conn.execute("select value from ir_count_meta where key = 'record_counts'").fetchone()
        self.assertFalse(meta.startswith("counting"))
        conn.execute("update ir_count_meta set value = 'set aside' where key = 'record_counts'")
        plain = store.get_stats()
        conn.execute("update ir_count_meta set value = ? where key = 'record_counts'", (meta,))
        return kept, plain

    def test_memories_and_plain_sql(self):
        from vesk_runtime import VeskRuntime
        from vesk_runtime.public_api import remember

        path = os.path.join(self.dir, "stats.db")
        with VeskRuntime(path) as rt:
            for i, text in enumerate(["Ada Lovelace wrote the first program in 1843.",
                                      "Charles Babbage designed the Analytical Engine.",
                                      "Ada Lovelace corresponded with Charles Babbage.",
                                      "The Analytical Engine was never built."]):
                remember(rt, {"text": text, "namespace": "a" if i % 2 else "b"})
        conn = sqlite3.connect(path, isolation_level=None)
        store = SQLiteStore(path)
        try:
            kept, plain = self.kept_and_plain(store, conn)
            self.assertEqual(kept, plain)
            self.assertEqual(kept["total_records"], conn.execute("select count(*) from ir_records").fetchone()[0])
            self.assertGreater(kept["edge_count"], 0)
            self.assertGreater(kept["vector_entries"], 0)
            self.assertEqual(kept["namespaces"], 2)
            for recursive in ("off", "on"):
                with self.subTest(recursive_triggers=recursive):
                    conn.execute(f"pragma recursive_triggers = {recursive}")
                    conn.execute("insert or replace into ir_records select id, kind, 'c', scope, 'superseded', conf, "
                                 "t0, t1, created_at, '2999-01-01', payload_json from ir_records where rowid % 3 = 0")
                    conn.execute("insert into ir_records select * from ir_records where true on conflict (id) do "
                                 "update set status = 'contradicted' where ir_records.rowid % 2 = 0")
                    conn.execute("insert or replace into vector_index (record_id, model_name, dimension, "
                                 "source_text, vector_json, updated_at) select record_id, model_name, dimension + 1, "
                                 "source_text, vector_json, '2000-01-01' from vector_index where rowid % 2 = 1")
                    conn.execute("update or replace ir_edges set dst_id = src_id where id % 2 = 0")
                    conn.execute("delete from ir_records where rowid % 5 = 1")
                    kept_after, plain_after = self.kept_and_plain(store, conn)
                    self.assertEqual(kept_after, plain_after)
                    self.assertNotEqual(plain_after, plain)
                    plain = plain_after
        finally:
            store.close()
            conn.close()
