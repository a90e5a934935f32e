"""VeskRuntime through the extension: construction, host models and adapters
by shape, the write path's rollback errors, recall across processes, ingest
and the views."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import vesk_runtime
from vesk_runtime import IRBatch, MIRLRecord, RecordKind, VeskRuntime, public_api
from vesk_runtime.agent_memory import IngestReport
from vesk_runtime.storage import SQLiteStore


class CountingModel:
    """An embedding model by shape: name, dimension and embed."""

    name = "counting-model"
    dimension = 4

    def __init__(self):
        self.calls = 0

    def embed(self, text):
        self.calls += 1
        return [float(len(text) % 7), 1.0, 0.0, 0.5]


class ShapeAdapter:
    """A vector back end by shape whose search takes no scope."""

    name = "shape-adapter"

    def __init__(self, fail=0):
        self.fail = fail
        self.indexed = []
        self.searches = []

    def index_records(self, records):
        if self.fail:
            self.fail -= 1
            raise ConnectionError("vector service unreachable")
        self.indexed.extend(r.id for r in records)

    def search(self, query, limit=10, namespace=None):
        self.searches.append((query, limit, namespace))
        return {}


def claim(record_id, obj, ns="sdk.default", scope="thread"):
    return MIRLRecord(id=record_id, kind=RecordKind.CLM, ns=ns, scope=scope,
                      attrs={"subject": "ada", "predicate": "likes", "object": obj})


class RuntimeTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "vesk.db")

    def tearDown(self):
        self.dir.cleanup()

    def test_package_publishes_the_runtime(self):
        self.assertIs(vesk_runtime.VeskRuntime, VeskRuntime)
        self.assertIn("VeskRuntime", vesk_runtime.__all__)

    def test_defaults_and_scoped_use(self):
        with VeskRuntime(self.path) as rt:
            self.assertIsInstance(rt.store, SQLiteStore)
            self.assertIs(rt.store, rt.store)
            self.assertEqual(rt.store.path, os.path.realpath(self.path))
            self.assertEqual(rt.vector_adapter.name, "sqlite-vector")
            self.assertEqual(rt.embedding_model.name, "hash-bow-v1")
            self.assertIsNone(rt.check_ready())
        self.assertEqual(VeskRuntime._resolve_agent_id("  a  "), "a")

    def test_host_model_and_adapter_are_used_and_handed_back(self):
        model, adapter = CountingModel(), ShapeAdapter()
        with VeskRuntime(self.path, embedding_model=model, vector_adapter=adapter) as rt:
            self.assertIs(rt.embedding_model, model)
            self.assertIs(rt.vector_adapter, adapter)
            batch = IRBatch([claim("clm:b", "tea"), claim("clm:a", "coffee")])
            report = rt.persist_ir(batch)
            self.assertEqual(report.stored_ids, ["clm:a", "clm:b"])
            self.assertEqual(adapter.indexed, ["clm:a", "clm:b"])
            self.assertEqual([r.id for r in batch.records], ["clm:b", "clm:a"])  # the caller's order is kept
            rt.search_ir("ada tea", budget=4, ns="sdk.default", scope="thread")
            self.assertEqual(adapter.searches[-1], ("ada tea", 12, "sdk.default"))  # no scope for this back end
        with VeskRuntime(self.path, embedding_model=model) as rt:
            rt.persist_ir(IRBatch([claim("clm:c", "juice")]))
            self.assertGreater(model.calls, 0)

    def test_failed_indexing_rolls_back_and_chains_the_cause(self):
        adapter = ShapeAdapter()
        with VeskRuntime(self.path, vector_adapter=adapter) as rt:
            rt.persist_ir(IRBatch([claim("clm:a", "coffee")]))
            adapter.fail = 1
            with self.assertRaises(RuntimeError) as ctx:
                rt.persist_ir(IRBatch([claim("clm:a", "juice"), claim("clm:n", "milk")]))
            self.assertEqual(str(ctx.exception), "Vector indexing failed; rolled back SQLite record write")
            self.assertIsInstance(ctx.exception.__cause__, ConnectionError)
            stored = rt.store.load_ir()
            self.assertEqual([(r.id, r.attrs["object"]) for r in stored.records], [("clm:a", "coffee")])

            adapter.fail = 2
            with self.assertRaises(RuntimeError) as ctx:
                rt.persist_ir(IRBatch([claim("clm:a", "juice")]))
            self.assertTrue(str(ctx.exception).endswith("manual recovery may be required for record ids: clm:a"))
            cause = ctx.exception.__cause__
            self.assertIsInstance(cause, ConnectionError)
            self.assertTrue(cause.__notes__[0].startswith("Original vector indexing error: "))

    def test_failed_rollback_notes_the_indexing_error_as_its_repr(self):
        # The note names the indexing error by its own class and arguments,
        # whatever raised it: host code or the core.
        class Raising(ShapeAdapter):
            def __init__(self, error):
                super().__init__()
                self.error = error

            def index_records(self, records):
                if self.fail:
                    self.fail -= 1
                    raise self.error
                super().index_records(records)

        cases = [(RuntimeError("embed boom"), "RuntimeError('embed boom')"),
                 (ConnectionError(111, "refused"), "ConnectionError(111, 'refused')"),
                 (KeyError("model"), "KeyError('model')")]
        for error, shown in cases:
            with self.subTest(shown=shown), tempfile.TemporaryDirectory() as tmp:
                adapter = Raising(error)
                with VeskRuntime(os.path.join(tmp, "m.db"), vector_adapter=adapter) as rt:
                    rt.persist_ir(IRBatch([claim("clm:a", "coffee")]))
                    adapter.fail = 2  # the indexing and the restore's indexing
                    with self.assertLogs("vesk_runtime.runtime", "ERROR"):
                        with self.assertRaises(RuntimeError) as ctx:
                            rt.persist_ir(IRBatch([claim("clm:a", "juice")]))
                    self.assertEqual(ctx.exception.__cause__.__notes__,
                                     ["Original vector indexing error: " + shown])

    def test_invalid_batch_message_is_the_report_as_json(self):
        with VeskRuntime(self.path) as rt:
            with self.assertRaises(ValueError) as ctx:
                rt.persist_ir(IRBatch([claim("clm:a", "x"), claim("clm:a", "y")]))
            import json
            self.assertEqual(json.loads(str(ctx.exception))["issues"][0]["code"], "duplicate_id")

    def test_a_promotion_reports_the_symbols_it_left_out(self):
        from vesk_runtime import PersistReport
        with VeskRuntime(self.path) as rt:
            for predicate in ("works_at_company", "works_at_campus"):
                records = [MIRLRecord(id=f"clm:{predicate}:{i}", kind=RecordKind.CLM,
                                      attrs={"subject": f"s{i}", "predicate": predicate, "object": "x"})
                           for i in (1, 2)]
                rt.persist_ir(IRBatch(records))
                report = rt.promote_symbols([r.id for r in records])
            self.assertIsInstance(report, PersistReport)
            self.assertEqual(report.stored_ids, [])
            self.assertEqual(report.left_out, [{
                "reason": "symbol_collision",
                "message": "Symbol woat collides with a different expansion in namespace local.default",
                "ns": "local.default", "symbol": "woat", "expansion": "works_at_campus",
                "stored_id": "sym:auto:1", "stored_expansion": "works_at_company"}])
            self.assertEqual(list(report.to_dict()), ["stored_ids", "store_path", "left_out"])
            symbols = [r.attrs["expansion"] for r in rt.store.load_ir().records if r.kind == RecordKind.SYM]
            self.assertEqual(symbols, ["works_at_company"])
        # Every other report keeps its two fields and its dictionary form.
        plain = PersistReport(["a"], "vesk.db")
        self.assertEqual(plain.left_out, [])
        self.assertEqual(plain.to_dict(), {"stored_ids": ["a"], "store_path": "vesk.db"})

    def test_recall_sees_a_write_of_another_process(self):
        with VeskRuntime(self.path) as rt:
            public_api.remember(rt, {"text": "Ada prefers green tea."})
            self.assertEqual(len(public_api.recall(rt, {"query": "green tea"})["memories"]), 1)
            code = (
                "import sys; from vesk_runtime import VeskRuntime, public_api\n"
                "with VeskRuntime(sys.argv[1]) as rt:\n"
                "    public_api.remember(rt, {'text': 'Bob drinks black coffee.'})\n"
            )
            subprocess.run([sys.executable, "-c", code, self.path], check=True, env=dict(os.environ))
            texts = [m["text"] for m in public_api.recall(rt, {"query": "black coffee"})["memories"]]
            self.assertIn("Bob drinks black coffee.", texts)

    def store_descriptors(self):
        """The descriptors of this process that name the store's files."""
        names = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink("/proc/self/fd/" + fd)
            except OSError:
                continue
            if target.startswith(self.path):
                names.append(target)
        return names

    def test_a_closed_runtime_holds_no_descriptor_of_its_store(self):
        # Whatever ran inside the block, the closed runtime lets go of every
        # file of its store, the vector index it made on the file included;
        # the store removed then leaves no descriptor of a deleted file.
        steps = {
            "a bare open": lambda rt: None,
            "a remember": lambda rt: public_api.remember(rt, {"text": "Ada prefers green tea."}),
            "a remember and a recall": lambda rt: (
                public_api.remember(rt, {"text": "Ada prefers green tea."}),
                public_api.recall(rt, {"query": "What does Ada drink?"}),
                public_api.context(rt, {"query": "green tea", "max_chars": 200}),
            ),
        }
        for name, step in steps.items():
            with self.subTest(name):
                with VeskRuntime(self.path) as rt:
                    step(rt)
                self.assertEqual(self.store_descriptors(), [])
                with self.assertRaises(RuntimeError):
                    public_api.remember(rt, {"text": "after the close"})
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(self.path + suffix):
                        os.remove(self.path + suffix)
                self.assertEqual(self.store_descriptors(), [])

    def test_a_vector_adapter_outlives_the_runtimes_close(self):
        from vesk_runtime.models import default_embedding_model
        from vesk_runtime.vector_adapters import SQLiteVectorAdapter

        # The runtime's own index still answers after the close, on a
        # connection of the search's own that it does not keep.
        with VeskRuntime(self.path) as rt:
            public_api.remember(rt, {"text": "Bob drinks black coffee."})
            own = rt.vector_adapter
        self.assertTrue(own.search("black coffee", limit=5))
        self.assertEqual(self.store_descriptors(), [])
        # One the caller passed in is the caller's: the close leaves it as
        # it was, and it indexes and searches on.
        adapter = SQLiteVectorAdapter(self.path, default_embedding_model())
        with VeskRuntime(self.path, vector_adapter=adapter) as rt:
            public_api.remember(rt, {"text": "Ada prefers green tea."})
            self.assertIs(rt.vector_adapter, adapter)
        self.assertTrue(adapter.search("green tea", limit=5))
        adapter.index_records([claim("clm:z", "juice")])
        self.assertIn("clm:z", adapter.search("ada likes juice", limit=5))

    def test_a_child_forked_after_the_close_keeps_nothing_of_the_closed_store(self):
        with VeskRuntime(self.path) as rt:
            public_api.remember(rt, {"text": "Ada prefers green tea."})
            public_api.recall(rt, {"query": "green tea"})
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child opens and closes the store, then counts
            code = 1
            try:
                os.close(read)
                with VeskRuntime(self.path) as child:
                    public_api.remember(child, {"text": "Bob drinks black coffee."})
                    public_api.recall(child, {"query": "black coffee"})
                os.write(write, json.dumps(self.store_descriptors()).encode())
                code = 0
            finally:
                os._exit(code)
        os.close(write)
        with os.fdopen(read) as answer:
            left = answer.read()
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(json.loads(left), [])
        with VeskRuntime(self.path) as rt:
            texts = [m["text"] for m in public_api.recall(rt, {"query": "black coffee"})["memories"]]
        self.assertIn("Bob drinks black coffee.", texts)

    def test_ingest_report_and_views(self):
        with VeskRuntime(self.path) as rt:
            report = rt.ingest_text("Ada likes tea.", source_ref="file://a.txt")
            self.assertIsInstance(report, IngestReport)
            self.assertRegex(report.document["document_id"], r"^doc:[0-9a-f]{16}$")
            self.assertEqual(report.document["metadata"]["record_count"], len(rt.store.load_ir().records))
            view = rt.memory_get(report.stored_ids[:1], include_timeline=True)
            self.assertEqual(list(view), ["records", "context"])
            self.assertEqual(rt.decompile_ir([], "minimal").count("Ada"), 1)
            with self.assertRaises(NotImplementedError):
                rt.transpile_ir(None, target="go")
            out = os.path.join(self.dir.name, "symbols.md")
            text = rt.export_symbols(output_path=out)
            with open(out, encoding="utf-8") as fh:
                self.assertEqual(fh.read(), text)
            self.assertEqual(rt.reindex_vectors()["mode"], "full")
            with self.assertRaises(KeyError):
                rt.trace("clm:none")


    def test_the_same_text_elsewhere_keeps_each_memory(self):
        text = "Deploy key rotation happens every Friday."
        places = [
            ({"namespace": "alpha"}, {"namespace": "beta"}),
            ({"namespace": "alpha"}, {"namespace": "alpha", "session_id": "s-1"}),
            ({"session_id": "s-1"}, {"session_id": "s-2"}),
            ({}, {"scope": "user"}),
        ]
        for first, second in places:
            with self.subTest(first=first, second=second), VeskRuntime(":memory:") as rt:
                public_api.remember(rt, dict(first, text=text))
                public_api.remember(rt, dict(second, text=text))
                public_api.remember(rt, dict(second, text=text))  # the same place again changes nothing
                ids = set()
                for place in (first, second):
                    memories = public_api.recall(rt, dict(place, query="deploy key rotation"))["memories"]
                    self.assertEqual([m["text"] for m in memories], [text])
                    ids.add(memories[0]["id"])
                self.assertEqual(len(ids), 2)
                raws = [r for r in rt.store.load_ir().records if r.kind == RecordKind.RAW]
                self.assertEqual(len(raws), 2)

    def test_ingest_into_two_namespaces_and_a_replaced_document(self):
        with VeskRuntime(self.path) as rt:
            alpha = rt.ingest_text("Alice works at Acme.", "file://alice.txt", "sdk.alpha")
            beta = rt.ingest_text("Alice works at Acme.", "file://alice.txt", "sdk.beta")
            self.assertNotEqual(alpha.document["document_id"], beta.document["document_id"])
            self.assertFalse(set(alpha.stored_ids) & set(beta.stored_ids))
            rt.ingest_text("Alice works at Globex.", "file://alice.txt", "sdk.alpha")
            for ns, expected in (("alpha", "Alice works at Globex."), ("beta", "Alice works at Acme.")):
                texts = [m["text"] for m in public_api.recall(rt, {"query": "Where does Alice work", "namespace": ns})["memories"]]
                self.assertEqual(texts, [expected], ns)
                answer = public_api.context(rt, {"query": "Where does Alice work", "namespace": ns})
                self.assertEqual(answer["context"], "- " + expected)
            found = rt.search_ir("Alice works at Acme", ns="sdk.alpha", scope="thread", budget=10)
            self.assertNotIn("Alice works at Acme.", [c.record.attrs.get("object") for c in found.candidates])
            # The replaced document's records stay stored.
            self.assertEqual(len(rt.memory_get(alpha.stored_ids)["records"]), len(alpha.stored_ids))

    def test_a_write_of_stored_ids_elsewhere_is_refused_and_moves_nothing(self):
        # compile_nl's ids hash the text alone: persisting its batch in a
        # second place names ids that the first place holds.
        text = "Grace keeps the lighthouse log every evening."
        with VeskRuntime(":memory:") as rt:
            rt.persist_ir(rt.compile_nl(text))
            public_api.remember(rt, {"text": text})  # a place of its own: stored beside it
            stored = {r.id: (r.ns, r.scope) for r in rt.store.load_ir().records}
            for ns, scope in (("elsewhere", "thread"), ("sdk.default", "thread"), ("local.default", "user")):
                with self.subTest(ns=ns, scope=scope):
                    with self.assertRaises(ValueError) as caught:
                        rt.persist_ir(rt.compile_nl(text, ns=ns, scope=scope))
                    self.assertRegex(str(caught.exception),
                                     r"^record '[a-z]+:[^']+' is stored in namespace 'local.default' and "
                                     r"scope 'thread'; refusing to move it to namespace %r and scope %r$"
                                     % (ns, scope))
            self.assertEqual({r.id: (r.ns, r.scope) for r in rt.store.load_ir().records}, stored)
            self.assertEqual(len(public_api.recall(rt, {"query": "lighthouse log"})["memories"]), 1)
            # The same place again rewrites its own rows.
            rt.persist_ir(rt.compile_nl(text))
            public_api.remember(rt, {"text": text})
            self.assertEqual({r.id: (r.ns, r.scope) for r in rt.store.load_ir().records}, stored)

    def test_a_host_runtime_remembers_one_text_in_two_namespaces(self):
        class Host:
            """A host object of the runtime's shape that hands every call on."""

            def __init__(self, rt):
                self.rt = rt

            def compile_nl(self, *args, **kwargs):
                return self.rt.compile_nl(*args, **kwargs)

            def persist_ir(self, batch):
                return self.rt.persist_ir(batch)

            def search_ir(self, *args, **kwargs):
                return self.rt.search_ir(*args, **kwargs)

        text = "Grace keeps the lighthouse log every evening."
        with VeskRuntime(":memory:") as rt:
            host = Host(rt)
            for namespace in ("a", "b", "a"):
                public_api.remember(host, {"text": text, "namespace": namespace})
            # The host's batches get the ids the runtime itself gives them.
            public_api.remember(rt, {"text": text, "namespace": "b"})
            ids = set()
            for namespace in ("a", "b"):
                memories = public_api.recall(host, {"query": "lighthouse log", "namespace": namespace})["memories"]
                self.assertEqual([m["text"] for m in memories], [text], namespace)
                ids.add(memories[0]["id"])
            self.assertEqual(len(ids), 2)
            raws = [r for r in rt.store.load_ir().records if r.kind == RecordKind.RAW]
            self.assertEqual(sorted(r.ns for r in raws), ["sdk.a", "sdk.b"])

    def test_writers_in_two_processes_never_move_a_record(self):
        # Two processes on one file write the same texts at the same time. Of
        # two writes of the compiler's ids into two namespaces exactly one
        # stores; a remembered text and the same text compiled and persisted
        # at the compiler's home both store, each in its own place.
        rounds = 30
        code = r"""
import json, os, sys, time
from vesk_runtime import VeskRuntime, public_api
path, side, marks, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def meet(step):  # both processes reach the step before either goes on
    open(os.path.join(marks, "%d.%s" % (side, step)), "w").close()
    while not os.path.exists(os.path.join(marks, "%d.%s" % (1 - side, step))):
        time.sleep(0.0005)

out = []
with VeskRuntime(path) as rt:
    for i in range(rounds):
        text = "Unit %d ships the harbour crates at noon." % i
        note = "Crew %d paints the north pier on Fridays." % i
        meet("raw%d" % i)
        try:
            rt.persist_ir(rt.compile_nl(text, ns=("alpha", "beta")[side]))
            raw = "stored"
        except ValueError as e:
            raw = "refused" if "refusing to move" in str(e) else repr(e)
        meet("road%d" % i)
        try:
            if side == 0:
                public_api.remember(rt, {"text": note})
            else:
                rt.persist_ir(rt.compile_nl(note))
            road = "stored"
        except Exception as e:
            road = repr(e)
        out.append([raw, road])
print(json.dumps(out))
"""
        VeskRuntime(self.path).close()  # the schema exists before the writers start
        marks = os.path.join(self.dir.name, "marks")
        os.mkdir(marks)
        procs = [subprocess.Popen([sys.executable, "-c", code, self.path, str(side), marks, str(rounds)],
                                  stdout=subprocess.PIPE, env=dict(os.environ)) for side in (0, 1)]
        results = []
        for proc in procs:
            out, _ = proc.communicate(timeout=300)
            self.assertEqual(proc.returncode, 0)
            results.append(json.loads(out))
        with VeskRuntime(self.path) as rt:
            records = rt.store.load_ir().records
            stored = {r.id: (r.ns, r.scope) for r in records}
            remembered = {(r.ns, r.attrs["content"]) for r in records if r.kind == RecordKind.RAW}
            for i in range(rounds):
                with self.subTest(round=i):
                    outcomes = [results[0][i][0], results[1][i][0]]
                    self.assertEqual(sorted(outcomes), ["refused", "stored"])
                    winner = ("alpha", "beta")[outcomes.index("stored")]
                    for r in rt.compile_nl("Unit %d ships the harbour crates at noon." % i).records:
                        if r.kind != RecordKind.ENT:
                            self.assertEqual(stored.get(r.id, (None,))[0], winner, r.id)
                    self.assertEqual([results[0][i][1], results[1][i][1]], ["stored", "stored"])
                    note = "Crew %d paints the north pier on Fridays." % i
                    for r in rt.compile_nl(note).records:
                        if r.kind != RecordKind.ENT:
                            self.assertEqual(stored.get(r.id), ("local.default", "thread"), r.id)
                    self.assertIn(("sdk.default", note), remembered)


if __name__ == "__main__":
    unittest.main()
