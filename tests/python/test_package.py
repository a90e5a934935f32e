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


if __name__ == "__main__":
    unittest.main()
