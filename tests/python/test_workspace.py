"""The workspace log through the host surface: the store's run and event
methods with host values, sanitising of hostile payloads, append-only rows
under raw sqlite3, records and frames, spreading activation."""
import hashlib
import json
import os
import sqlite3
import tempfile
import threading
import unittest

from vesk_runtime import workspace
from vesk_runtime.storage import SQLiteStore
from vesk_runtime.workspace import (
    WORKSPACE_EVENT_TYPES,
    WorkspaceEvent,
    WorkspaceRun,
    content_fingerprint,
    run_status,
    sanitize_workspace_metadata,
    sanitize_workspace_payload,
    spread_graph_activation,
    sse_frame,
    workspace_event_from_row,
    workspace_run_from_row,
)


class StoreCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "ws.db")
        self.store = SQLiteStore(self.path)

    def tearDown(self):
        self.store.close()
        self.dir.cleanup()


class WorkspaceStoreTest(StoreCase):
    def test_run_and_events_round_trip(self):
        run = self.store.create_workspace_run(agent_id="ag", metadata={"message_chars": 3, "cookie": "c=1"})
        self.assertEqual(list(run), ["run_id", "created_at", "ns", "scope", "agent_id", "model", "provider",
                                     "status", "metadata"])
        self.assertRegex(run["run_id"], r"^ws:[0-9a-f]{32}$")
        self.assertEqual(run["metadata"], {"message_chars": 3, "redacted_fields": ["cookie"]})
        rid = run["run_id"]
        first = self.store.append_workspace_event(run_id=rid, event_type="answer_delta",
                                                  payload={"text": "café", "offset": 0, "final": False})
        self.assertEqual(first["seq"], 1)
        self.assertEqual(first["agent_id"], "ag")
        done = self.store.append_workspace_event(run_id=rid, event_type="completion")
        self.assertEqual(done["payload"], {})
        got = self.store.get_workspace_run(rid)
        self.assertEqual(got["run"]["status"], "completed")
        self.assertEqual(got["events"], [first, done])
        self.assertEqual(self.store.get_workspace_run(rid, include_events=False), {"run": got["run"]})
        self.assertEqual(self.store.list_workspace_runs(), [got["run"]])
        self.assertEqual(self.store.iter_workspace_events(after=first["event_id"]), [done])
        self.assertEqual(self.store.iter_workspace_events(run_id=""), [])
        raw = sqlite3.connect(self.path)
        (text,) = raw.execute("select payload_json from workspace_event where seq = 1").fetchone()
        self.assertEqual(text, '{"final":false,"offset":0,"text":"caf\\u00e9"}')
        raw.close()

    def test_errors(self):
        with self.assertRaises(ValueError) as ctx:
            self.store.create_workspace_run(ns="  ", scope="")
        self.assertEqual(str(ctx.exception), "workspace namespace is required")
        with self.assertRaises(ValueError) as ctx:
            self.store.append_workspace_event(run_id="missing", event_type="Run")
        self.assertTrue(str(ctx.exception).startswith("unsupported workspace event type 'Run'; expected one of: "
                                                      "answer_delta, completion,"))
        with self.assertRaises(ValueError) as ctx:
            self.store.append_workspace_event(run_id="missing", event_type=5)
        self.assertTrue(str(ctx.exception).startswith("unsupported workspace event type 5;"))
        with self.assertRaises(KeyError) as ctx:
            self.store.append_workspace_event(run_id="missing", event_type="run")
        self.assertEqual(ctx.exception.args[0], "workspace run not found: missing")
        with self.assertRaises(KeyError):
            self.store.get_workspace_run("missing", after="x")
        self.store.create_workspace_run(run_id="r")
        with self.assertRaises(sqlite3.IntegrityError):
            self.store.create_workspace_run(run_id="r")
        with self.assertRaises(ValueError):
            self.store.iter_workspace_events(after="x")
        with self.assertRaises(TypeError):
            self.store.list_workspace_runs(limit=None)
        self.assertEqual(len(self.store.iter_workspace_events(after=" 0 ", limit=7.9)), 0)

    def test_append_only_under_raw_sql(self):
        self.store.create_workspace_run(run_id="r")
        self.store.append_workspace_event(run_id="r", event_type="run")
        raw = sqlite3.connect(self.path)
        for sql, message in [("update workspace_run set model = 'x'", "workspace_run is append-only"),
                             ("delete from workspace_run", "workspace_run is append-only"),
                             ("update workspace_event set payload_json = '{}'", "workspace_event is append-only"),
                             ("delete from workspace_event", "workspace_event is append-only")]:
            with self.assertRaises(sqlite3.IntegrityError) as ctx:
                raw.execute(sql)
            self.assertEqual(str(ctx.exception), message)
        raw.rollback()
        raw.close()
        self.assertEqual(len(self.store.get_workspace_run("r")["events"]), 1)

    def test_stored_rows_cannot_be_replaced_under_raw_sql(self):
        self.store.create_workspace_run(run_id="r", metadata={"use_memory": True})
        self.store.append_workspace_event(run_id="r", event_type="tool", payload={"tool": "t"})
        before = self.store.get_workspace_run("r")
        forged = "'{\"api_key\": \"sk-x\"}'"
        event_copy = ("select ID run_id, seq, event_type, created_at, ns, scope, " + forged +
                      " from workspace_event where true")
        run_copy = "select run_id, created_at, ns, scope, " + forged + " from workspace_run where true"
        event_cols = "(run_id, seq, event_type, created_at, ns, scope, payload_json)"
        run_cols = "(run_id, created_at, ns, scope, metadata_json)"
        statements = [
            "insert or replace into workspace_event " + event_cols + " " + event_copy.replace("ID", ""),
            "insert or replace into workspace_event (event_id, " + event_cols[1:] + " " +
            event_copy.replace("ID", "event_id,").replace(" seq,", " seq + 5,", 1),
            "replace into workspace_run " + run_cols + " " + run_copy,
            "insert into workspace_event " + event_cols + " " + event_copy.replace("ID", "") +
            " on conflict do update set payload_json = excluded.payload_json",
            "insert into workspace_run " + run_cols + " " + run_copy + " on conflict do nothing",
            "insert or ignore into workspace_event " + event_cols + " " + event_copy.replace("ID", ""),
        ]
        for conn in (sqlite3.connect(self.path), self.store._connect()):
            for sql in statements:
                with self.subTest(sql=sql), self.assertRaises(sqlite3.IntegrityError) as ctx:
                    conn.execute(sql)
                self.assertRegex(str(ctx.exception), r"^workspace_(run|event) is append-only$")
            conn.commit()
            conn.close()
        self.assertEqual(self.store.get_workspace_run("r"), before)
        self.assertEqual(self.store.append_workspace_event(run_id="r", event_type="tool")["seq"], 2)

    def test_connection_level_writers_join_the_callers_transaction(self):
        conn = self.store._connect()
        workspace.init_workspace_schema(conn)
        conn.execute("begin")
        run = workspace.create_workspace_run(conn, run_id="pending", metadata={"use_memory": True})
        self.assertIsInstance(run, WorkspaceRun)
        event = workspace.append_workspace_event(conn, run_id="pending", event_type="run", payload={"x": 1})
        self.assertEqual((event.seq, event.payload), (1, {"redacted_fields": ["x"]}))
        self.assertTrue(conn.in_transaction)
        conn.rollback()
        with self.assertRaises(KeyError):
            self.store.get_workspace_run("pending")
        workspace.create_workspace_run(conn, run_id="kept")
        conn.commit()
        workspace.append_workspace_event(conn, run_id="kept", event_type="tool")
        self.assertTrue(conn.in_transaction)
        conn.commit()
        conn.close()
        self.assertEqual(len(self.store.get_workspace_run("kept")["events"]), 1)

    def test_threads_append_gapless(self):
        self.store.create_workspace_run(run_id="t")

        def work():
            for _ in range(20):
                self.store.append_workspace_event(run_id="t", event_type="tool", payload={"tool": "x"})

        threads = [threading.Thread(target=work) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seqs = [e["seq"] for e in self.store.get_workspace_run("t")["events"]]
        self.assertEqual(seqs, list(range(1, 121)))


class SanitizeTest(unittest.TestCase):
    def test_secrets_hidden_anywhere_are_dropped(self):
        payload = {
            "status": "ok",
            "API-KEY": "sk-a",
            "jlens_capability": {"backend": "b", "Access_Token": "sk-b", "x": {"password": "sk-c"},
                                 "Hidden-States": [1, 2]},
            "model": {"authorization": "sk-d"},
            "redacted_fields": ["forged"],
        }
        out = sanitize_workspace_payload(payload, event_type="run")
        text = json.dumps(out)
        for secret in ("sk-a", "sk-b", "sk-c", "sk-d", "forged"):
            self.assertNotIn(secret, text)
        self.assertEqual(out["redacted_fields"], ["API-KEY", "jlens_capability.Access_Token",
                                                  "jlens_capability.Hidden-States", "jlens_capability.x",
                                                  "model", "redacted_fields"])
        self.assertEqual(payload["API-KEY"], "sk-a")  # the input is not changed
        nested = sanitize_workspace_payload(
            {"candidates": [{"record_id": "r", "reasons": ["a", {"secret": "sk-e"}], "Bearer": "sk-f"}]},
            event_type="retrieval")
        self.assertNotIn("sk-", json.dumps(nested))
        self.assertEqual(nested["candidates"], [{"record_id": "r", "reasons": ["a", ""]}])

    def test_schema_rules(self):
        self.assertEqual(sanitize_workspace_payload({}, event_type="tool"), {})
        self.assertEqual(sanitize_workspace_payload([1], event_type="tool"), {"redacted_fields": [""]})
        self.assertEqual(sanitize_workspace_payload({"confidence": 2}, event_type="hypothesis"),
                         {"confidence": 2.0})
        self.assertIsInstance(sanitize_workspace_payload({"confidence": 2}, event_type="hypothesis")["confidence"],
                              float)
        self.assertEqual(sanitize_workspace_payload({"offset": True}, event_type="answer_delta"),
                         {"offset": 0, "redacted_fields": ["offset"]})
        self.assertEqual(sanitize_workspace_payload({"text": "é" * 4097}, event_type="answer_delta")["text"],
                         "é" * 4096)
        self.assertEqual(sanitize_workspace_metadata({"message_chars": "12"}),
                         {"message_chars": 0, "redacted_fields": ["message_chars"]})
        with self.assertRaises(ValueError) as ctx:
            sanitize_workspace_payload({}, event_type="Run")
        self.assertEqual(str(ctx.exception), "workspace event schema is not defined: Run")
        self.assertTrue(workspace._forbidden_key("Set-Cookie"))
        self.assertFalse(workspace._forbidden_key("xapikey"))
        self.assertEqual(workspace._normalized_key("X-Api-Key"), "xapikey")
        redacted = []
        self.assertEqual(workspace._sanitize_schema_value([1, 2, 3], workspace._list("int", 2), "p", redacted),
                         [1, 2])
        self.assertEqual(redacted, ["p"])
        self.assertEqual(sorted(WORKSPACE_EVENT_TYPES)[0], "answer_delta")
        self.assertEqual(len(WORKSPACE_EVENT_TYPES), 12)


def nested(depth):
    """A map nested `depth` deep: {"k": {"k": ... {}}}."""
    outer = inner = {}
    for _ in range(depth):
        inner["k"] = {}
        inner = inner["k"]
    return outer


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class HostValuesTest(StoreCase):
    """Host values without a JSON form are dropped with their path recorded,
    nothing inside a payload raises, and integers of any size stay exact."""

    def test_values_without_json_form_and_big_integers(self):
        deep = nested(100_000)
        loop = {}
        loop["jlens_capability"] = loop
        cases = [
            ("answer_delta", {"text": b"x", "final": {1}, "offset": object()},
             {"text": "", "final": False, "offset": 0, "redacted_fields": ["final", "offset", "text"]}),
            ("hypothesis", {"evidence_ids": ("a", b"b", frozenset()), "status": bytearray(b"s")},
             {"evidence_ids": ["a", "", ""], "status": "",
              "redacted_fields": ["evidence_ids[1]", "evidence_ids[2]", "status"]}),
            ("run", {"status": deep, "deep": deep, "jlens_capability": {"backend": deep, "x": deep}},
             {"status": "", "jlens_capability": {"backend": ""},
              "redacted_fields": ["deep", "jlens_capability.backend", "jlens_capability.x", "status"]}),
            ("run", loop, {"jlens_capability": {}, "redacted_fields": ["jlens_capability.jlens_capability"]}),
            ("tool", {(1, 2): 1, b"k": 2, Unprintable(): 3, 1: 4, "1": 5, None: 6, "tool": "t"},
             {"tool": "t", "redacted_fields": ["(1, 2)", "1", "<Unprintable>", "b'k'", "null"]}),
            ("tool", b"x", {"redacted_fields": [""]}),
            ("tool", {1, 2}, {"redacted_fields": [""]}),
            # Integers beyond 64 bits, exact; as floats, rounded; too large for a float, 0.0.
            ("answer_delta", {"offset": 2**70}, {"offset": 2**70}),
            ("answer_delta", {"offset": -(2**64) - 1}, {"offset": -(2**64) - 1}),
            ("hypothesis", {"confidence": 2**70}, {"confidence": float(2**70)}),
            ("hypothesis", {"confidence": 10**400}, {"confidence": 0.0, "redacted_fields": ["confidence"]}),
            ("jlens_concept", {"concept": {"layer": 2**80, "rank": 2**80}, "identity_verified": 2**70},
             {"concept": {"layer": 2**80, "rank": 2**80}, "identity_verified": True,
              "redacted_fields": ["identity_verified"]}),
            # More digits than the host writes in decimal: no JSON form.
            ("answer_delta", {"offset": 10**5000}, {"offset": 0, "redacted_fields": ["offset"]}),
        ]
        for event_type, payload, want in cases:
            with self.subTest(event_type=event_type, want=want):
                self.assertEqual(sanitize_workspace_payload(payload, event_type=event_type), want)
        self.assertEqual(sanitize_workspace_metadata({"message_chars": 2**65, "use_memory": b"", "x": {3}}),
                         {"message_chars": 2**65, "use_memory": False, "redacted_fields": ["use_memory", "x"]})
        redacted = []
        self.assertEqual(workspace._sanitize_schema_value([1, b"x", 2**70], workspace._list("int", 2), "p", redacted),
                         [1, 0])
        self.assertEqual(redacted, ["p", "p[1]"])

    def test_store_writes_keep_big_integers_and_drop_the_rest(self):
        run = self.store.create_workspace_run(run_id="h", metadata={"message_chars": 2**70, "x": b"y"})
        self.assertEqual(run["metadata"], {"message_chars": 2**70, "redacted_fields": ["x"]})
        event = self.store.append_workspace_event(
            run_id="h", event_type="answer_delta", payload={"offset": -(2**90), "text": nested(100_000), "y": {1}})
        self.assertEqual(event["payload"], {"offset": -(2**90), "text": "", "redacted_fields": ["text", "y"]})
        self.assertEqual(self.store.append_workspace_event(run_id="h", event_type="tool", payload=set())["payload"], {})
        got = self.store.get_workspace_run("h")
        self.assertEqual(got["run"]["metadata"], run["metadata"])
        self.assertEqual(got["events"][0]["payload"], event["payload"])
        conn = self.store._connect()
        stored = workspace.append_workspace_event(conn, run_id="h", event_type="decision",
                                                  payload={"memory_records": 2**64, "decision": b"d"})
        conn.commit()
        conn.close()
        self.assertEqual(stored.payload, {"memory_records": 2**64, "decision": "", "redacted_fields": ["decision"]})


class RecordsAndFramesTest(StoreCase):
    def test_records_rows_and_frames(self):
        self.store.create_workspace_run(run_id="r", created_at="t0")
        self.store.append_workspace_event(run_id="r", event_type="answer_delta", payload={"text": "a\nb"})
        conn = sqlite3.connect(self.path)
        conn.row_factory = sqlite3.Row
        run = workspace_run_from_row(conn.execute("select * from workspace_run").fetchone())
        event = workspace_event_from_row(conn.execute("select * from workspace_event").fetchone())
        conn.close()
        self.assertEqual(run, WorkspaceRun("r", "t0", "local.chat", "thread", None, None, None, {}))
        self.assertEqual(run.to_dict(status="failed")["status"], "failed")
        self.assertEqual(run_status([event]), "running")
        frame = sse_frame(event)
        self.assertEqual(frame, sse_frame(event.to_dict()))
        lines = frame.split("\n")
        self.assertEqual(lines[0], "id: %d" % event.event_id)
        self.assertEqual(lines[1], "event: answer_delta")
        self.assertEqual(lines[3:], ["", ""])
        self.assertEqual(json.loads(lines[2][len("data: "):]), event.to_dict())
        self.assertEqual(sse_frame({"event_id": "42", "event_type": "x"}).split("\n")[0], "id: 42")
        with self.assertRaises(KeyError):
            sse_frame({"event_id": 1})
        self.assertEqual(content_fingerprint("é"), hashlib.sha256("é".encode("utf-8")).hexdigest())
        self.assertEqual(content_fingerprint(""), hashlib.sha256(b"").hexdigest())
        dup = WorkspaceEvent(event.event_id, "r", 1, "answer_delta", event.created_at, "local.chat", "thread",
                             None, {"text": "a\nb"})
        self.assertEqual(dup, event)

    def test_spread_graph_activation(self):
        graph = {"edges": [{"id": "e1", "source": "a", "target": "b", "confidence": 0.5},
                           {"id": "e2", "source": "b", "target": "c"}]}
        rows = spread_graph_activation(graph, ["a"])
        self.assertEqual(rows, [
            {"node_id": "a", "activation": 1.0, "hop": 0, "from_node_id": None, "via_edge_id": None},
            {"node_id": "b", "activation": 0.36, "hop": 1, "from_node_id": "a", "via_edge_id": "e1"},
            {"node_id": "c", "activation": 0.2592, "hop": 2, "from_node_id": "b", "via_edge_id": "e2"},
        ])
        self.assertEqual(len(spread_graph_activation(graph, ("a",), max_hops=0)), 1)
        self.assertEqual(len(spread_graph_activation(graph, ["a"], limit=0)), 1)
        with self.assertRaises(ValueError):
            spread_graph_activation(graph, ["a"], decay=0)
        payload = sanitize_workspace_payload({"nodes": rows, "decay": 0.72, "max_hops": 2},
                                             event_type="graph_activation")
        self.assertNotIn("redacted_fields", payload)


if __name__ == "__main__":
    unittest.main()
