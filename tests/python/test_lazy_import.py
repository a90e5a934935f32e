"""The package's dataclasses and compiled patterns are built on first access:
importing leaves them unbuilt, each resolves through its module (and through
the package's re-exports) to one object, dir() lists them from the start, and
instances made by C++ code are of the same class Python code sees."""
import pickle
import subprocess
import sys
import textwrap
import unittest

import vesk_runtime

# Names each module builds on first access (module, name).
LAZY = [
    ("vesk_runtime", "MIRLRecord"), ("vesk_runtime", "IRBatch"),
    ("vesk_runtime.mirl", "MIRLRecord"), ("vesk_runtime.mirl", "IRBatch"), ("vesk_runtime.mirl", "Pack"),
    ("vesk_runtime.mirl", "VerifyIssue"), ("vesk_runtime.mirl", "VerifyReport"),
    ("vesk_runtime.mirl", "PersistReport"), ("vesk_runtime.mirl", "SearchCandidate"),
    ("vesk_runtime.mirl", "SearchResult"), ("vesk_runtime.mirl", "TraceGraph"),
    ("vesk_runtime.mirl", "ReconcileReport"), ("vesk_runtime.mirl", "Artifact"),
    ("vesk_runtime.retrieval_orchestrator.types", "QueryFilters"),
    ("vesk_runtime.retrieval_orchestrator.types", "RetrievalCandidate"),
    ("vesk_runtime.retrieval_orchestrator.types", "HybridCandidate"),
    ("vesk_runtime.retrieval_orchestrator.types", "LegHit"),
    ("vesk_runtime.retrieval_orchestrator", "RAGResult"),
    ("vesk_runtime.retrieval_orchestrator.planner", "FILTER_PATTERN"),
    ("vesk_runtime.retrieval", "RetrievalFlags"),
    ("vesk_runtime.holographic", "SurfaceArtifact"), ("vesk_runtime.lossless", "LosslessArtifact"),
    ("vesk_runtime.lossless", "ReadableQueryResult"),
    ("vesk_runtime.dsl", "ParsedBlock"), ("vesk_runtime.dsl", "ENTITY_RE"), ("vesk_runtime.dsl", "BLOCK_RE"),
    ("vesk_runtime.symbols", "SymbolCandidate"), ("vesk_runtime.agent_memory", "IngestReport"),
    ("vesk_runtime.sdk", "ReasonedRetrieval"), ("vesk_runtime", "ReasonedRetrieval"),
    ("vesk_runtime.conversation", "ConversationView"), ("vesk_runtime.conversation", "ConversationIntent"),
    ("vesk_runtime.conversation", "_SET_PATTERNS"), ("vesk_runtime.event_count_context", "CountEvidence"),
    ("vesk_runtime.event_count_context", "CountContextProjection"),
    ("vesk_runtime.derived_fact_context", "DerivedFact"), ("vesk_runtime.derived_fact_context", "_ISO_TIMESTAMP"),
    ("vesk_runtime.evals", "RetrievalFixture"), ("vesk_runtime.evals", "FIXTURE_PATH"),
    ("vesk_runtime.surface_adapters", "SurfaceFileCopy"), ("vesk_runtime.surface_adapters", "DEFAULT_SURFACE_DIR"),
    ("vesk_runtime.models", "EmbeddingSettings"), ("vesk_runtime.public_api", "PublicMemoryQuery"),
    ("vesk_runtime.reasoning_graph", "ReasoningRetrievalCandidate"),
    ("vesk_runtime.installer", "InstallLayout"), ("vesk_runtime.installer", "DevInstallResult"),
    ("vesk_runtime.models", "EmbeddingModel"), ("vesk_runtime.models", "typing"),
    ("vesk_runtime.benchmarks", "BENCHMARK_ROOT"), ("vesk_runtime.benchmarks", "LOSSLESS_DEMO_PATH"),
    ("vesk_runtime.retrieval", "_FlagStateStore"),
    ("vesk_runtime.vector_adapters", "VectorAdapter"), ("vesk_runtime.vector_adapters", "typing"),
    ("vesk_runtime.retrieval_orchestrator.adapters", "SQLAdapter"),
    ("vesk_runtime.retrieval_orchestrator.adapters", "SemanticAdapter"),
    ("vesk_runtime.bm25", "_TOKEN"), ("vesk_runtime.temporal", "_TEMPORAL_RE"),
    ("vesk_runtime.temporal", "_RELATIVE_RE"), ("vesk_runtime.knowledge_graph", "_GRAPH_TERM_TOKEN_RE"),
    ("vesk_runtime.public_api", "_DIMENSION_RE"), ("vesk_runtime.verify", "NS_PATTERN"),
    ("vesk_runtime.nl", "_WORD"), ("vesk_runtime.nl", "_DATE_PATTERNS"), ("vesk_runtime.nl", "_ACTION_PATTERNS"),
    # The Enum classes (the `enum` module is not imported until one is
    # needed), the values made of their members, and the names holding
    # sqlite3's classes.
    ("vesk_runtime", "RecordKind"), ("vesk_runtime", "Status"),
    ("vesk_runtime.mirl", "RecordKind"), ("vesk_runtime.mirl", "Status"), ("vesk_runtime.mirl", "SYMBOL_FOR_KIND"),
    ("vesk_runtime.nl", "RecordKind"), ("vesk_runtime.nl", "Status"),
    ("vesk_runtime.retrieval_orchestrator.types", "QueryIntent"),
    ("vesk_runtime.retrieval_orchestrator", "QueryIntent"),
    ("vesk_runtime.retrieval_orchestrator.adapters", "GRAPH_RETURN_KINDS"),
    ("vesk_runtime.vector", "INDEXABLE_KINDS"), ("vesk_runtime.vector", "_SEMANTIC_ATTR_ORDER"),
    ("vesk_runtime.knowledge_graph", "_KIND_NAMES"), ("vesk_runtime.pack", "_CONTEXT_CONTENT_KINDS"),
    ("vesk_runtime.retry", "retry"), ("vesk_runtime.retry", "retry_db_operation"),
    ("vesk_runtime.retry", "_is_transient_db_error"),
]

# Host modules that loading the package leaves unimported: each is imported
# by the first use that needs it.
DEFERRED_MODULES = ["enum", "sqlite3", "datetime", "operator", "types", "dataclasses"]


def fresh(code):
    """Runs `code` in a new interpreter (same sys.path) and returns its output."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr)
    return proc.stdout


def submodules():
    return sorted((name, m) for name, m in list(sys.modules.items())
                  if name == "vesk_runtime" or name.startswith("vesk_runtime."))


class LazyImportTest(unittest.TestCase):
    def test_import_builds_none_of_the_lazy_names(self):
        out = fresh(f"""
            import sys, vesk_runtime
            for module, name in {LAZY!r}:
                m = sys.modules[module]
                print(module, name, name in vars(m), name in dir(m))
        """)
        for line in out.splitlines():
            module, name, built, listed = line.split()
            with self.subTest(module=module, name=name):
                self.assertEqual(built, "False")
                self.assertEqual(listed, "True")

    def test_every_public_name_resolves_to_one_object(self):
        for module_name, module in submodules():
            for name in dir(module):
                with self.subTest(module=module_name, name=name):
                    first = getattr(module, name)
                    self.assertIs(getattr(module, name), first)
                    self.assertIn(name, vars(module))
                    if isinstance(first, type) and first.__module__ == module_name:
                        self.assertIs(getattr(sys.modules[first.__module__], first.__qualname__), first)

    def test_import_loads_no_dataclasses_module(self):
        out = fresh("""
            import sys, vesk_runtime
            print("dataclasses" in sys.modules)
        """)
        self.assertEqual(out.strip(), "False")

    def test_loading_the_core_imports_none_of_the_deferred_host_modules(self):
        out = fresh(f"""
            import sys, vesk_runtime
            from vesk_runtime import VeskRuntime
            from vesk_runtime.public_api import recall
            dir(vesk_runtime)
            print([m for m in {DEFERRED_MODULES!r} if m in sys.modules])
        """)
        self.assertEqual(out.strip(), "[]")

    def test_each_first_use_makes_the_objects_the_modules_hand_out(self):
        # (the statements of a first use, what they must show, the host module they import)
        cases = [
            (["from vesk_runtime.dsl import compile_dsl",
              "record = compile_dsl('claim c:').records[0]",
              "from vesk_runtime import RecordKind, Status, mirl, nl"],
             "[type(record.kind) is RecordKind, record.kind is RecordKind(record.kind.value),"
             " type(record.status) is Status, RecordKind is mirl.RecordKind is nl.RecordKind,"
             " Status is mirl.Status is nl.Status, len(mirl.SYMBOL_FOR_KIND) == len(RecordKind),"
             " all(type(k) is RecordKind for k in mirl.SYMBOL_FOR_KIND)]",
             "enum"),
            (["from vesk_runtime.mirl import RecordKind",
              "from vesk_runtime import vector, pack, knowledge_graph",
              "from vesk_runtime.retrieval_orchestrator import adapters",
              "kinds = (vector.INDEXABLE_KINDS | pack._CONTEXT_CONTENT_KINDS | adapters.GRAPH_RETURN_KINDS"
              " | set(vector._SEMANTIC_ATTR_ORDER) | set(knowledge_graph._KIND_NAMES))"],
             "[all(type(k) is RecordKind for k in kinds), len(knowledge_graph._KIND_NAMES) == len(RecordKind)]",
             "enum"),
            (["from vesk_runtime.retrieval_orchestrator import planner, QueryIntent, types",
              "plan = planner.build_plan('w', namespace='team')"],
             "[plan.intent is QueryIntent.HYBRID, QueryIntent is types.QueryIntent]",
             "enum"),
            (["from vesk_runtime import retry",
              "policy, db = retry.retry(), retry.retry_db_operation()",
              "import sqlite3"],
             "[policy.exceptions == (sqlite3.OperationalError, ConnectionError, TimeoutError),"
             " db.exceptions == (sqlite3.OperationalError,), db.exception_check is retry._is_transient_db_error,"
             " retry._is_transient_db_error(sqlite3.OperationalError('database is locked')),"
             " retry.retry.__module__ == 'vesk_runtime.retry', retry.retry.__name__ == 'retry']",
             "sqlite3"),
            (["from vesk_runtime import temporal",
              "stamp = temporal.parse_iso('2024-05-01T10:00:00+00:00')",
              "import datetime"],
             "[type(stamp) is datetime.datetime, stamp.tzinfo is datetime.timezone.utc]",
             "datetime"),
        ]
        for statements, shows, imports in cases:
            with self.subTest(use=statements[0], imports=imports):
                code = "\n".join(["import sys, vesk_runtime", "dir(vesk_runtime)",
                                   f"before = {imports!r} in sys.modules", *statements,
                                   f"shows = {shows}", "print(shows)",
                                   f"print(before, {imports!r} in sys.modules, all(shows))"])
                out = fresh(code)
                self.assertEqual(out.splitlines()[-1].split(), ["False", "True", "True"], out)

    def test_dir_is_the_same_before_and_after_building(self):
        out = fresh("""
            import sys, vesk_runtime
            mods = sorted(n for n in sys.modules if n == "vesk_runtime" or n.startswith("vesk_runtime."))
            before = {n: dir(sys.modules[n]) for n in mods}
            for n in mods:
                for name in before[n]:
                    getattr(sys.modules[n], name)
            print(all(before[n] == dir(sys.modules[n]) for n in mods))
        """)
        self.assertEqual(out.strip(), "True")

    def test_names_reached_through_the_package_are_the_modules_objects(self):
        out = fresh("""
            from vesk_runtime import MIRLRecord
            from vesk_runtime.retrieval_orchestrator import RetrievalCandidate, HybridCandidate
            from vesk_runtime.retrieval_orchestrator.types import HybridSearchResult, RetrievalSearchResult
            import vesk_runtime.mirl as mirl, vesk_runtime.retrieval_orchestrator.types as types
            print(MIRLRecord is mirl.MIRLRecord, RetrievalCandidate is types.RetrievalCandidate,
                  HybridCandidate is RetrievalCandidate, HybridSearchResult is RetrievalSearchResult)
        """)
        self.assertEqual(out.split(), ["True"] * 4)

    def test_instances_built_by_cpp_before_any_access_are_of_the_module_class(self):
        out = fresh("""
            import pickle
            from vesk_runtime.dsl import compile_dsl
            batch = compile_dsl('claim c:')
            from vesk_runtime import mirl, dsl
            record = batch.records[0]
            print(type(batch) is mirl.IRBatch, type(record) is mirl.MIRLRecord,
                  pickle.loads(pickle.dumps(record)) == record, repr(record).startswith("MIRLRecord(id="))
        """)
        self.assertEqual(out.split(), ["True"] * 4)

    def test_an_unknown_name_raises_the_usual_attribute_error(self):
        from vesk_runtime import mirl
        with self.assertRaises(AttributeError) as caught:
            mirl.NoSuchName
        self.assertEqual(str(caught.exception), "module 'vesk_runtime.mirl' has no attribute 'NoSuchName'")
        self.assertFalse(hasattr(mirl, "NoSuchName"))
        with self.assertRaises(AttributeError):
            getattr(mirl, "\udc80")
        with self.assertRaises(TypeError):
            mirl.__getattr__(3)

    def test_patterns_and_classes_behave_as_built(self):
        from vesk_runtime import bm25, mirl, retrieval
        self.assertEqual(bm25._TOKEN.findall("ab cd:e"), ["ab", "cd:e"])
        flags = retrieval.RetrievalFlags()
        self.assertEqual(pickle.loads(pickle.dumps(flags)), flags)
        self.assertIsInstance(mirl.VerifyReport().valid, bool)


if __name__ == "__main__":
    unittest.main()
