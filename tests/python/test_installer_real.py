"""A real per-user installation on this machine: a private environment made
by the host interpreter's venv, the built extension and its data files
installed into it by install_repo (from a checkout whose build step is
already done), the module imported by the environment's own interpreter
from another directory, and each shim starting a stand-in program that
reports the database it was given."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import vesk_runtime
import vesk_runtime.installer as inst

BUILT = pathlib.Path(vesk_runtime.__file__).resolve().parent

STAND_IN = """#!{python}
import os, sys
import vesk_runtime.installer as i
print("VESK_EXE=" + os.environ.get("VESK_EXE", ""))
print("VESK_DB_PATH=" + os.environ.get("VESK_DB_PATH", ""))
print("default=" + i.default_runtime_db_path())
print("program=" + os.path.basename(sys.argv[0]) + " args=" + "|".join(sys.argv[1:]))
"""


class RealInstallTest(unittest.TestCase):
    def setUp(self):
        self._saved = dict(os.environ)
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="vesk_real_")).resolve()
        self.home = self.tmp / "home"
        self.home.mkdir()
        os.environ["HOME"] = str(self.home)
        os.environ.pop("VESK_DB_PATH", None)
        os.environ.pop("PYTHONPATH", None)
        # The checkout: its build is the one this test runs against, so its
        # build step has nothing left to do.
        self.repo = self.tmp / "checkout"
        (self.repo / "scripts").mkdir(parents=True)
        (self.repo / "scripts" / "build").write_text("exit 0\n")
        (self.repo / "build" / "default").mkdir(parents=True)
        os.symlink(BUILT, self.repo / "build" / "default" / "python")
        os.environ.pop("VESK_BUILD_DIR", None)

    def tearDown(self):
        os.environ.clear()
        os.environ.update(self._saved)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_install_import_and_shims(self):
        layout = inst.detect_layout(self.repo)
        self.assertEqual(inst.ensure_virtualenv(layout), layout.venv_dir)
        inst.install_repo(layout, upgrade_pip=False, include_dashboard=False)
        python = layout.venv_dir / "bin" / "python"
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        r = subprocess.run([str(python), "-c",
                            "import vesk_runtime, vesk_runtime.tokenization as t; "
                            "print(vesk_runtime.__file__); print(t._load_encoder() is not None)"],
                           capture_output=True, text=True, cwd="/", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        where, has_tokens = r.stdout.split()
        self.assertTrue(pathlib.Path(where).is_relative_to(layout.venv_dir), where)
        self.assertEqual(has_tokens, str((BUILT / "vesk_tokens.vtok").exists()))

        for entry in (layout.vesk_entry, layout.benchmark_entry, layout.dashboard_entry):
            entry.write_text(STAND_IN.format(python=python))
            entry.chmod(0o755)
        shims = inst.write_shims(layout)
        inst.ensure_path_access(layout)
        for shim, name in zip(shims, ("vesk", "vesk-benchmark", "vesk-dash")):
            r = subprocess.run([shim.name, "x y"], capture_output=True, text=True, cwd="/", env=dict(os.environ))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines(), [
                "VESK_EXE=", f"VESK_DB_PATH={layout.persistent_db_path}",
                f"default={layout.persistent_db_path}", f"program={name} args=x y"])


if __name__ == "__main__":
    unittest.main()
