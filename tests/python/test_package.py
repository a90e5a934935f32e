"""The extension imports cleanly and registers its submodules."""
import sys
import unittest

import vesk_runtime


class PackageImportTest(unittest.TestCase):
    def test_submodules_are_registered(self):
        names = [m for m in sys.modules if m.startswith("vesk_runtime.")]
        for name in names:
            self.assertIs(sys.modules[name], eval(name, {"vesk_runtime": vesk_runtime}))

    def test_import_starts_no_thread(self):
        import threading
        self.assertEqual(threading.active_count(), 1)


class PublishedNamesTest(unittest.TestCase):
    ORDER = ["Artifact", "IRBatch", "MIRLRecord", "Pack", "PersistReport", "ReconcileReport", "RecordKind",
             "ReasonedRetrieval", "ReasoningSession", "SearchResult", "VeskRuntime", "VeskSDK", "Status",
             "TraceGraph", "VerifyReport"]
    DEFINED_BY = {"VeskRuntime": "runtime", "ReasonedRetrieval": "sdk", "ReasoningSession": "sdk", "VeskSDK": "sdk"}

    def test_the_full_list_of_fifteen_names(self):
        self.assertEqual(vesk_runtime.__all__, self.ORDER)
        for name in self.ORDER:
            module = getattr(vesk_runtime, self.DEFINED_BY.get(name, "mirl"))
            self.assertIs(getattr(vesk_runtime, name), getattr(module, name), name)

    def test_a_wildcard_import_binds_exactly_the_fifteen(self):
        scope = {}
        exec("from vesk_runtime import *", scope)
        scope.pop("__builtins__", None)
        self.assertEqual(sorted(scope), sorted(self.ORDER))
        self.assertFalse(hasattr(vesk_runtime, "VerifyIssue"))
        self.assertFalse(hasattr(vesk_runtime, "utc_now"))


if __name__ == "__main__":
    unittest.main()
