"""The module the interpreter imports is a small loader: importing it loads
neither the core nor its libraries; the first attribute, dir() or import of a
submodule loads the core into that same module, once, even with threads
racing for it; a core that cannot be loaded or initialised raises ImportError
with the reason, every time, and leaves the module as it was. The core itself
opens the HTTP and PostgreSQL client libraries only when a model client makes
its first request or a pgvector adapter its first connection."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import vesk_runtime

# Each child prints JSON; `mapped()` tells which of the heavy files are in
# the process.
PRELUDE = """
import json, sys
def mapped():
    text = open("/proc/self/maps").read()
    return {"core": "vesk_runtime_core" in text, "curl": "libcurl" in text, "pq": "libpq" in text}
"""


def child(code, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr)
    return json.loads(proc.stdout)


class FirstUseTest(unittest.TestCase):
    def test_import_maps_no_core_and_the_first_attribute_does(self):
        out = child("""
            import vesk_runtime
            at_import = mapped()
            probes = [hasattr(vesk_runtime, "__cached__"), vesk_runtime.__name__, vesk_runtime.__path__]
            after_probes = mapped()
            cls = vesk_runtime.VeskRuntime
            print(json.dumps({"import": at_import, "probes": probes, "after_probes": after_probes,
                              "used": mapped(), "module": cls.__module__}))
        """)
        self.assertEqual(out["import"], {"core": False, "curl": False, "pq": False})
        self.assertEqual(out["probes"], [False, "vesk_runtime", []])
        self.assertEqual(out["after_probes"], {"core": False, "curl": False, "pq": False})
        self.assertEqual(out["used"], {"core": True, "curl": False, "pq": False})
        self.assertEqual(out["module"], "vesk_runtime.runtime")

    def test_each_first_use_loads_the_core(self):
        cases = [
            ("import vesk_runtime.server as m", "m.__name__", "vesk_runtime.server"),
            ("import vesk_runtime.retrieval_orchestrator.types as m", "m.__name__",
             "vesk_runtime.retrieval_orchestrator.types"),
            ("from vesk_runtime.mirl import IRBatch", "IRBatch.__module__ + '.' + IRBatch.__qualname__",
             "vesk_runtime.mirl.IRBatch"),
            ("from vesk_runtime import VeskRuntime", "VeskRuntime.__name__", "VeskRuntime"),
            ("from vesk_runtime import RecordKind", "[RecordKind.__module__, RecordKind('RAW').name]",
             ["vesk_runtime.mirl", "RAW"]),
            ("from vesk_runtime.public_api import PublicAPIInputError",
             "issubclass(PublicAPIInputError, Exception) and PublicAPIInputError.__module__", "vesk_runtime.public_api"),
            ("names = dir(vesk_runtime)", "'MIRLRecord' in names and 'mirl' in names", True),
        ]
        for statement, expr, want in cases:
            with self.subTest(statement=statement):
                out = child(f"""
                    import vesk_runtime
                    {statement}
                    print(json.dumps({{"value": {expr}, "mapped": mapped(),
                                      "same": sys.modules["vesk_runtime"] is vesk_runtime}}))
                """)
                self.assertEqual(out, {"value": want, "mapped": {"core": True, "curl": False, "pq": False},
                                       "same": True})

    def test_submodules_are_the_cores_objects_with_their_import_attributes(self):
        out = child("""
            import vesk_runtime.server as server
            import vesk_runtime.mirl
            from vesk_runtime import mirl
            print(json.dumps([server is sys.modules["vesk_runtime.server"], vesk_runtime.server is server,
                              mirl is sys.modules["vesk_runtime.mirl"],
                              [getattr(server, a) is None for a in ("__spec__", "__loader__", "__package__")]]))
        """)
        self.assertEqual(out, [True, True, True, [True, True, True]])

    def test_an_unknown_submodule_or_name_is_the_usual_error(self):
        out = child("""
            import vesk_runtime
            errors = []
            try:
                import vesk_runtime.no_such_module
            except ModuleNotFoundError as e:
                errors.append([str(e), e.name])
            try:
                vesk_runtime.NoSuchName
            except AttributeError as e:
                errors.append([str(e)])
            print(json.dumps(errors))
        """)
        self.assertEqual(out, [["No module named 'vesk_runtime.no_such_module'", "vesk_runtime.no_such_module"],
                               ["module 'vesk_runtime' has no attribute 'NoSuchName'"]])

    def test_dir_first_lists_what_the_loaded_module_lists(self):
        out = child("""
            import vesk_runtime
            first = dir(vesk_runtime)
            vesk_runtime.VeskRuntime
            print(json.dumps({"first": first, "again": dir(vesk_runtime)}))
        """)
        self.assertEqual(out["first"], out["again"])
        self.assertEqual(out["first"], dir(vesk_runtime))
        self.assertLessEqual(set(vesk_runtime.__all__), set(out["first"]))

    def test_threads_racing_for_the_first_use_load_once(self):
        for _ in range(3):
            self._race_once()

    def _race_once(self):
        out = child("""
            import threading
            import vesk_runtime
            barrier = threading.Barrier(8)
            results, errors = [None] * 8, []
            def use(i):
                barrier.wait()
                try:
                    if i % 4 == 0:
                        results[i] = id(vesk_runtime.VeskRuntime)
                    elif i % 4 == 1:
                        import vesk_runtime.runtime as r
                        results[i] = id(r.VeskRuntime)
                    elif i % 4 == 2:
                        from vesk_runtime import VeskRuntime
                        results[i] = id(VeskRuntime)
                    else:
                        assert "VeskRuntime" in dir(vesk_runtime)
                        results[i] = id(vesk_runtime.runtime.VeskRuntime)
                except BaseException as e:
                    errors.append(repr(e))
            threads = [threading.Thread(target=use, args=(i,)) for i in range(8)]
            for t in threads: t.start()
            for t in threads: t.join()
            print(json.dumps({"errors": errors, "distinct": len(set(results)), "ok": None not in results}))
        """)
        self.assertEqual(out, {"errors": [], "distinct": 1, "ok": True})

    def test_imports_meeting_the_load_midway_wait_for_it(self):
        # The other thread starts as soon as the core has begun to fill the
        # package (its first submodule is set on it, or the core's own
        # __getattr__ replaced the loader's) and imports from it.
        begun = "'mirl' in vars(vesk_runtime)"
        hooked = "vars(vesk_runtime).get('__getattr__') is not loader_getattr"
        cases = [
            (begun, "importlib.import_module('vesk_runtime.mirl')",
             "dir(got) == dir(sys.modules['vesk_runtime.mirl'])"),
            (begun, "__import__('vesk_runtime.pack').pack", "dir(got) == dir(sys.modules['vesk_runtime.pack'])"),
            (begun, "__import__('vesk_runtime', fromlist=['VeskSDK']).VeskSDK", "got is vesk_runtime.VeskSDK"),
            (hooked, "__import__('vesk_runtime').VeskSDK", "got is vesk_runtime.VeskSDK"),
        ]
        for when, take, check in cases:
            with self.subTest(when=when, take=take):
                out = child(f"""
                    import importlib, threading
                    sys.setswitchinterval(1e-6)
                    import vesk_runtime
                    loader_getattr = vars(vesk_runtime)["__getattr__"]
                    got, errors = [], []
                    started = threading.Event()
                    def watch():
                        started.set()
                        while not ({when}):
                            pass
                        try:
                            got.append({take})
                        except BaseException as e:
                            errors.append(repr(e))
                    t = threading.Thread(target=watch)
                    t.start()
                    started.wait()
                    vesk_runtime.VeskRuntime
                    t.join()
                    got = got[0] if got else None
                    print(json.dumps({{"errors": errors, "check": bool(got is not None and {check})}}))
                """)
                self.assertEqual(out, {"errors": [], "check": True})


class ClientLibrariesTest(unittest.TestCase):
    def test_the_client_libraries_open_on_their_first_use_and_then_work(self):
        out = child("""
            import http.server, os, tempfile, threading
            from vesk_runtime import VeskRuntime
            from vesk_runtime.models import OpenAICompatibleEmbeddingModel
            from vesk_runtime.public_api import recall, remember
            from vesk_runtime.vector_adapters import PgVectorAdapter, PostgresOperationalError
            from vesk_runtime.models import HashEmbeddingModel

            class Embeddings(http.server.BaseHTTPRequestHandler):
                def do_POST(self):
                    self.rfile.read(int(self.headers["Content-Length"]))
                    body = json.dumps({"data": [{"embedding": [0.5, 0.25, 0.125]}]}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                def log_message(self, *args):
                    pass

            steps = {}
            with tempfile.TemporaryDirectory() as d:
                with VeskRuntime(os.path.join(d, "v.db")) as rt:
                    remember(rt, {"text": "Ana moved to Lisbon in May.", "namespace": "n"})
                    hits = recall(rt, {"query": "Where did Ana move?", "namespace": "n"})
                steps["store"] = [mapped(), bool(hits)]
            server = http.server.HTTPServer(("127.0.0.1", 0), Embeddings)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            model = OpenAICompatibleEmbeddingModel("x", api_key_env="CHILD_KEY", dimension=3,
                                                   base_url=f"http://127.0.0.1:{server.server_port}/v1/e")
            os.environ["CHILD_KEY"] = "k"
            steps["http"] = [mapped(), model.embed("a")]
            server.shutdown()
            adapter = PgVectorAdapter("host=127.0.0.1 port=1 connect_timeout=2", HashEmbeddingModel())
            before = mapped()
            try:
                adapter.vector_count()
                error = None
            except PostgresOperationalError as e:
                error = str(e)
            steps["pq"] = [before, error, mapped()]
            print(json.dumps(steps))
        """)
        self.assertEqual(out["store"], [{"core": True, "curl": False, "pq": False}, True])
        mapped_before, vector = out["http"]
        self.assertEqual(mapped_before, {"core": True, "curl": False, "pq": False})
        # The server's answer, normalised to unit length.
        norm = (0.5 ** 2 + 0.25 ** 2 + 0.125 ** 2) ** 0.5
        for got, want in zip(vector, [0.5 / norm, 0.25 / norm, 0.125 / norm], strict=True):
            self.assertAlmostEqual(got, want, places=12)
        before, error, after = out["pq"]
        self.assertEqual(before, {"core": True, "curl": True, "pq": False})
        # The refusal is libpq's own report of the connection it tried.
        self.assertIn("127.0.0.1", error)
        self.assertIn("port 1", error)
        self.assertEqual(after, {"core": True, "curl": True, "pq": True})


    def test_a_client_library_that_cannot_be_opened_fails_only_its_own_uses(self):
        with tempfile.TemporaryDirectory() as d:
            # Files the dynamic loader finds first under the libraries' names and cannot open.
            for name in ("libcurl.so.4", "libpq.so.5"):
                pathlib.Path(d, name).write_bytes(b"not a library")
            out = child("""
                import urllib.error
                from vesk_runtime import VeskRuntime
                from vesk_runtime.models import OpenAICompatibleEmbeddingModel, HashEmbeddingModel
                from vesk_runtime.vector_adapters import PgVectorAdapter, PostgresOperationalError
                model = OpenAICompatibleEmbeddingModel("x", api_key_env="CHILD_KEY", dimension=3,
                                                       base_url="http://127.0.0.1:1/v1/e")
                model._base_delay = 0.001
                os_environ = __import__("os").environ
                os_environ["CHILD_KEY"] = "k"
                seen = []
                for _ in range(2):
                    try:
                        model.embed("a")
                        seen.append(None)
                    except urllib.error.URLError as e:
                        seen.append(str(e.reason))
                    try:
                        PgVectorAdapter("host=127.0.0.1 port=1", HashEmbeddingModel()).vector_count()
                        seen.append(None)
                    except PostgresOperationalError as e:
                        seen.append(str(e))
                print(json.dumps({"seen": seen, "mapped": mapped(), "runtime": VeskRuntime.__name__}))
            """, {"LD_LIBRARY_PATH": d})
        self.assertEqual(out["runtime"], "VeskRuntime")
        self.assertEqual(out["mapped"], {"core": True, "curl": False, "pq": False})
        self.assertEqual(len(out["seen"]), 4)
        for i, (library, text) in enumerate(zip(["libcurl.so.4", "libpq.so.5"] * 2, out["seen"])):
            with self.subTest(attempt=i // 2, library=library):
                self.assertIsNotNone(text)
                self.assertTrue(text.startswith(f"cannot open {library}: "), text)
                self.assertIn("file too short", text)


class InstalledCopyTest(unittest.TestCase):
    def test_install_repo_copies_the_core_beside_the_module(self):
        # The loader of the build tree falls back to the build's own core,
        # so the installed copy must be seen to load the core it holds.
        import vesk_runtime.installer as inst
        saved = dict(os.environ)
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="vesk_loader_")).resolve()
        try:
            os.environ["HOME"] = str(tmp / "home")
            for name in ("PYTHONPATH", "VESK_BUILD_DIR", "VESK_DB_PATH"):
                os.environ.pop(name, None)
            repo = tmp / "checkout"
            (repo / "scripts").mkdir(parents=True)
            (repo / "scripts" / "build").write_text("exit 0\n")
            (repo / "build" / "default").mkdir(parents=True)
            os.symlink(pathlib.Path(vesk_runtime.__file__).resolve().parent, repo / "build" / "default" / "python")
            layout = inst.detect_layout(repo)
            inst.ensure_virtualenv(layout)
            inst.install_repo(layout, upgrade_pip=False, include_dashboard=False)
            r = subprocess.run([str(layout.venv_dir / "bin" / "python"), "-c",
                                "import vesk_runtime; vesk_runtime.VeskRuntime; "
                                "print([l.split()[-1] for l in open('/proc/self/maps') if 'vesk_runtime_core' in l][0]); "
                                "print(vesk_runtime.__file__)"],
                               capture_output=True, text=True, cwd="/", env=dict(os.environ))
            self.assertEqual(r.returncode, 0, r.stderr)
            core, module = r.stdout.split()
            self.assertEqual(os.path.dirname(core), os.path.dirname(module))
            self.assertTrue(pathlib.Path(core).is_relative_to(layout.venv_dir), core)
        finally:
            os.environ.clear()
            os.environ.update(saved)
            shutil.rmtree(tmp, ignore_errors=True)


class CoreFailureTest(unittest.TestCase):
    def test_a_core_that_cannot_be_opened(self):
        cases = [
            ("/nonexistent-vesk/core.so", "No such file"),
            # A shared object without the core's entry.
            (vesk_runtime.__file__, "vesk_runtime_core_init"),
        ]
        for core, reason in cases:
            with self.subTest(core=core):
                out = child("""
                    import vesk_runtime
                    seen = []
                    for use in ("vesk_runtime.VeskRuntime", "dir(vesk_runtime)", "__import__('vesk_runtime.server')",
                                "vesk_runtime.VeskRuntime"):
                        try:
                            eval(use)
                            seen.append(None)
                        except ImportError as e:
                            seen.append([type(e).__name__, str(e), e.name, e.path])
                    print(json.dumps({"seen": seen, "cached": hasattr(vesk_runtime, "__cached__"),
                                      "mapped": mapped()}))
                """, {"VESK_RUNTIME_CORE": core})
                self.assertFalse(out["cached"])
                self.assertEqual(out["mapped"]["curl"], False)
                for seen in out["seen"]:
                    self.assertIsNotNone(seen)
                    kind, message, name, path = seen
                    self.assertEqual((kind, name, path), ("ImportError", "vesk_runtime", core))
                    self.assertTrue(message.startswith("vesk_runtime: cannot load its core: "), message)
                    self.assertIn(reason, message)

    def test_a_failed_init_leaves_the_module_as_it_was_and_fails_again(self):
        out = child("""
            import vesk_runtime
            before = sorted(vars(vesk_runtime))
            host_builtins = sys.modules["builtins"]
            sys.modules["builtins"] = None  # the core's init imports it
            seen = []
            def attempt(use):
                try:
                    eval(use)
                    seen.append(None)
                except ImportError as e:
                    seen.append([str(e), repr(e.__cause__)])
            attempt("vesk_runtime.VeskRuntime")
            after = sorted(vars(vesk_runtime))
            under = [n for n in sys.modules if n.startswith("vesk_runtime.")]
            sys.modules["builtins"] = host_builtins
            attempt("vesk_runtime.VeskRuntime")
            attempt("__import__('vesk_runtime.mirl')")
            print(json.dumps({"before": before, "after": after, "under": under, "seen": seen}))
        """)
        self.assertEqual(out["after"], out["before"])
        self.assertEqual(out["under"], [])
        cause = "ModuleNotFoundError('import of builtins halted; None in sys.modules')"
        want = ["vesk_runtime: its core failed to initialise: ModuleNotFoundError: import of builtins halted; "
                "None in sys.modules", cause]
        self.assertEqual(out["seen"], [want] * 3)


if __name__ == "__main__":
    unittest.main()
