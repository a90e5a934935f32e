"""vesk_runtime.installer through the extension: the install layout under a
temporary HOME, launcher shims run for real with stand-in programs, and the
PATH set-up against the shell profiles and a fake powershell on PATH that
records its arguments."""

import dataclasses
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import unittest

import vesk_runtime
import vesk_runtime.installer as inst


class EnvCase(unittest.TestCase):
    """A temporary HOME and a restored environment for every test."""

    def setUp(self):
        self._saved = dict(os.environ)
        self._cwd = os.getcwd()
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="vesk_inst_")).resolve()
        self.home = self.tmp / "home"
        self.home.mkdir()
        os.environ["HOME"] = str(self.home)
        for name in ("VESK_DB_PATH", "VESK_INSTALLER_USER_PATH", "LOCALAPPDATA"):
            os.environ.pop(name, None)

    def tearDown(self):
        os.chdir(self._cwd)
        os.environ.clear()
        os.environ.update(self._saved)
        subprocess.run(["rm", "-rf", str(self.tmp)], check=True)


class LayoutTest(EnvCase):
    def test_linux_layout_under_home(self):
        layout = inst.detect_layout(self.tmp)
        h = self.home
        root = h / ".local" / "share" / "vesk"
        self.assertEqual(layout.repo_root, self.tmp)
        self.assertEqual(layout.install_root, root)
        self.assertEqual(layout.venv_dir, root / "runtime")
        self.assertEqual(layout.bin_dir, h / ".local" / "bin")
        self.assertEqual(layout.vesk_entry, root / "runtime" / "bin" / "vesk")
        self.assertEqual(layout.benchmark_entry, root / "runtime" / "bin" / "vesk-benchmark")
        self.assertEqual(layout.dashboard_entry, root / "runtime" / "bin" / "vesk-dash")
        self.assertEqual(layout.persistent_db_path, root / "state" / "vesk.db")
        self.assertIs(layout.is_windows, False)
        self.assertIsInstance(layout.bin_dir, pathlib.Path)
        self.assertEqual([f.name for f in dataclasses.fields(layout)],
                         ["repo_root", "install_root", "venv_dir", "bin_dir", "vesk_entry", "benchmark_entry",
                          "dashboard_entry", "persistent_db_path", "is_windows"])
        self.assertFalse((h / ".local").exists())  # nothing is made

    def test_immutable_equal_and_hashable(self):
        a, b = inst.detect_layout(self.tmp), inst.detect_layout(str(self.tmp))
        self.assertEqual(a, b)
        self.assertEqual(len({a, b}), 1)
        with self.assertRaises(dataclasses.FrozenInstanceError):
            a.bin_dir = pathlib.Path("/x")

    def test_repo_root_resolution(self):
        (self.tmp / "real").mkdir()
        os.symlink(self.tmp / "real", self.tmp / "link")
        os.chdir(self.tmp / "link")
        self.assertEqual(inst.detect_layout(".").repo_root, self.tmp / "real")
        self.assertEqual(inst.detect_layout("../link/").repo_root, self.tmp / "real")
        self.assertEqual(inst.detect_layout(), inst.detect_layout(""))
        ext_dir = pathlib.Path(vesk_runtime.__file__).resolve().parent
        self.assertEqual(inst.detect_layout().repo_root, ext_dir.parent)

    def test_platform_label_and_marker_constants(self):
        self.assertEqual(inst.current_platform_label(), os.uname().sysname.lower())
        self.assertIs(inst._is_windows_host(), False)
        self.assertEqual(inst.PATH_MARKER_BEGIN, "# >>> VESK installer >>>")
        self.assertEqual(inst.PATH_MARKER_END, "# <<< VESK installer <<<")

    def test_default_runtime_db_path(self):
        for value, expected in ((None, "vesk.db"), ("", "vesk.db"), ("  ", "  "), ("/x/y.db", "/x/y.db")):
            if value is None:
                os.environ.pop("VESK_DB_PATH", None)
            else:
                os.environ["VESK_DB_PATH"] = value
            self.assertEqual(inst.default_runtime_db_path(), expected)


STAND_IN = """#!/bin/sh
echo "VESK_EXE=$VESK_EXE"
echo "VESK_DB_PATH=$VESK_DB_PATH"
for a in "$@"; do echo "ARG=$a"; done
exit 7
"""


class ShimTest(EnvCase):
    def test_posix_shims_run_their_programs(self):
        layout = inst.detect_layout(self.tmp)
        shims = inst.write_shims(layout)
        self.assertEqual(shims, (layout.bin_dir / "vesk", layout.bin_dir / "vesk-benchmark",
                                 layout.bin_dir / "vesk-dash"))
        self.assertTrue(layout.persistent_db_path.parent.is_dir())
        self.assertFalse(layout.persistent_db_path.exists())
        for shim in shims:
            self.assertEqual(stat.S_IMODE(shim.stat().st_mode), 0o755)
        # Missing program: the bootstrap message naming the checkout.
        r = subprocess.run([str(shims[0])], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, f"VESK is not installed at {self.tmp}\n"
                                   f"Run: {self.tmp}/installers/install_vesk_linux.sh\n")
        # Present but not executable: the same message.
        layout.vesk_entry.parent.mkdir(parents=True)
        layout.vesk_entry.write_text(STAND_IN)
        self.assertEqual(subprocess.run([str(shims[0])], capture_output=True).returncode, 1)
        # Executable: exec'd with the database pinned and arguments intact.
        for entry in (layout.vesk_entry, layout.benchmark_entry, layout.dashboard_entry):
            entry.write_text(STAND_IN)
            entry.chmod(0o755)
        os.environ["VESK_DB_PATH"] = "/elsewhere.db"
        for shim, entry in zip(shims, (layout.vesk_entry, layout.benchmark_entry, layout.dashboard_entry)):
            r = subprocess.run([str(shim), "a b", ""], capture_output=True, text=True, cwd="/")
            self.assertEqual(r.returncode, 7)
            self.assertEqual(r.stdout.splitlines(), [
                "VESK_EXE=", f"VESK_DB_PATH={layout.persistent_db_path}", "ARG=a b", "ARG="])
        # Twice: the same files and triple.
        before = [s.read_bytes() for s in shims]
        self.assertEqual(inst.write_shims(layout), shims)
        self.assertEqual([s.read_bytes() for s in shims], before)

    def test_windows_layout_writes_cmd_files_without_mode(self):
        os.environ["LOCALAPPDATA"] = str(self.tmp / "lad")
        posix = inst.detect_layout(self.tmp)
        root = self.tmp / "lad" / "VESK"
        layout = dataclasses.replace(
            posix, install_root=root, venv_dir=root / "runtime", bin_dir=root / "bin",
            vesk_entry=root / "runtime/Scripts/vesk.exe", benchmark_entry=root / "runtime/Scripts/vesk-benchmark.exe",
            dashboard_entry=root / "runtime/Scripts/vesk-dash.exe", persistent_db_path=root / "state/vesk.db",
            is_windows=True)
        old = os.umask(0o022)
        try:
            shims = inst.write_shims(layout)
        finally:
            os.umask(old)
        self.assertEqual([s.name for s in shims], ["vesk.cmd", "vesk-benchmark.cmd", "vesk-dash.cmd"])
        self.assertEqual(stat.S_IMODE(shims[0].stat().st_mode), 0o644)
        text = shims[2].read_text()
        self.assertEqual(text, inst.render_windows_cmd_shim(
            layout.dashboard_entry, self.tmp,
            f'powershell -ExecutionPolicy Bypass -File "{self.tmp}/installers/install_vesk_windows.ps1"',
            layout.persistent_db_path))
        # A path outside ASCII: UnicodeEncodeError, and the old file stays whole.
        bad = dataclasses.replace(layout, benchmark_entry=root / "caf\u00e9" / "vesk-benchmark.exe")
        before = shims[1].read_text()
        with self.assertRaises(UnicodeEncodeError) as cm:
            inst.write_shims(bad)
        self.assertEqual(cm.exception.encoding, "ascii")
        self.assertEqual(shims[1].read_text(), before)

    def test_shell_syntax_in_a_path_is_refused(self):
        layout = inst.detect_layout(self.tmp)
        for ch in "\"'$`%&|;<>()\n":
            bad = dataclasses.replace(layout, persistent_db_path=self.tmp / f"st{ch}ate" / "vesk.db")
            with self.assertRaisesRegex(ValueError, "the shell would read as syntax"):
                inst.write_shims(bad)
        self.assertFalse(layout.bin_dir.exists())

    def test_posix_shims_survive_backslashes_blanks_and_globs_in_every_shell(self):
        # Each path piece lands in the program and database paths; the shims
        # are run by sh (dash here) and by bash, with a decoy program where
        # a shell that read the backslash as an escape would look.
        shells = [sh for sh in ("/bin/sh", "/bin/bash", "/bin/dash") if os.path.exists(sh)]
        report = "#!/bin/sh\nprintf 'SELF=%s\\n' \"$0\"\nprintf 'DB=%s\\n' \"$VESK_DB_PATH\"\n" \
                 "for a in \"$@\"; do printf 'ARG=%s\\n' \"$a\"; done\nexit 7\n"
        decoy = "#!/bin/sh\necho decoy\nexit 9\n"
        pieces = ["a b", "a  b", "a\\b", "end\\", "a\\\\b", "x*", "q?[r]", "{p,q}", "~t", "#h", "t\tab", "\\n"]
        base = inst.detect_layout(self.tmp)
        for n, piece in enumerate(pieces):
            root = self.tmp / f"case{n}"
            # A piece that ends in a backslash ends the program and database paths.
            last = piece.endswith("\\")
            entry = root / "prog" / piece if last else root / "prog" / piece / "vesk"
            db = root / "db" / piece if last else root / "db" / piece / "vesk.db"
            layout = dataclasses.replace(base, bin_dir=root / "bin", vesk_entry=entry, persistent_db_path=db)
            shim = inst.write_shims(layout)[0]
            for sh in shells:
                r = subprocess.run([sh, str(shim)], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (1, ""), (piece, sh))
                self.assertEqual(r.stdout, f"VESK is not installed at {self.tmp}\n"
                                           f"Run: {self.tmp}/installers/install_vesk_linux.sh\n", (piece, sh))
            entry.parent.mkdir(parents=True, exist_ok=True)
            entry.write_text(report)
            entry.chmod(0o755)
            if "\\\\" in piece:  # where "a\\b" read as an escape would point
                wrong = root / "prog" / piece.replace("\\\\", "\\") / "vesk"
                wrong.parent.mkdir(parents=True)
                wrong.write_text(decoy)
                wrong.chmod(0o755)
            for sh in shells:
                r = subprocess.run([sh, str(shim), "x  y", "\\z"], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (7, ""), (piece, sh, r.stdout))
                self.assertEqual(r.stdout.splitlines(), [f"SELF={entry}", f"DB={layout.persistent_db_path}",
                                                          "ARG=x  y", "ARG=\\z"], (piece, sh))

    def test_repository_root_with_blanks_and_globs_is_printed_as_it_is(self):
        shells = [sh for sh in ("/bin/sh", "/bin/bash") if os.path.exists(sh)]
        for piece in ("re  po", "r*", "{a,b}", "[i]"):
            repo = self.tmp / piece
            layout = dataclasses.replace(inst.detect_layout(self.tmp), repo_root=repo,
                                         bin_dir=self.tmp / "bin")
            shim = inst.write_shims(layout)[0]
            for sh in shells:
                r = subprocess.run([sh, str(shim)], capture_output=True, text=True, cwd=self.tmp)
                self.assertEqual(r.stdout, f"VESK is not installed at {repo}\n"
                                           f"Run: {repo}/installers/install_vesk_linux.sh\n", (piece, sh))

    def test_backslash_and_quotes_refused_where_they_would_be_syntax(self):
        layout = inst.detect_layout(self.tmp)
        # The repository root is printed with echo, which dash reads escapes in.
        for root in ("/r\\oot", "/root\\"):
            with self.assertRaisesRegex(ValueError, "holds a backslash"):
                inst.write_shims(dataclasses.replace(layout, repo_root=pathlib.Path(root)))
        for ch in "\"$`":
            for field in ("vesk_entry", "repo_root", "dashboard_entry"):
                bad = dataclasses.replace(layout, **{field: self.tmp / f"p{ch}q" / "x"})
                with self.assertRaisesRegex(ValueError, "the shell would read as syntax"):
                    inst.write_shims(bad)
        self.assertFalse(layout.bin_dir.exists())
        # A Windows layout keeps its backslashes: they are its separators.
        win = dataclasses.replace(layout, is_windows=True, repo_root=pathlib.Path("C:\\src"),
                                  bin_dir=self.tmp / "wbin")
        self.assertEqual(len(inst.write_shims(win)), 3)

    def test_posix_renderer_keeps_text_arguments(self):
        text = inst.render_posix_shim("C:\\x\\vesk", pathlib.Path("/src"), "H", "C:\\db")
        self.assertIn('VESK_EXE="C:\\x\\vesk"\n', text)
        self.assertIn('export VESK_DB_PATH="C:\\db"\n', text)
        self.assertIn('  echo "VESK is not installed at /src"\n', text)


FAKE_POWERSHELL = """#!/bin/sh
printf '%s\\n' "$@" >> "$FAKE_LOG"
printf '%s\\n' "--" >> "$FAKE_LOG"
case "$3" in
  *GetEnvironmentVariable*) printf '  %s  \\n' "$FAKE_USER_PATH" ;;
esac
exit "${FAKE_STATUS:-0}"
"""


class PathInEnvironmentTest(EnvCase):
    def test_membership_cases(self):
        d = self.tmp / "bin"
        d.mkdir()
        os.symlink(d, self.tmp / "link")
        cases = [
            ("", False),
            (f'  "{d}/"  ', True),
            (f"{self.tmp}/link", True),
            (f"{self.tmp}/x/../bin", True),
            (str(d).upper(), False),
            ("::", False),
            (f":{d}:", True),
            ("/nowhere:/else", False),
        ]
        for value, expected in cases:
            self.assertIs(inst.path_in_environment(d, value), expected, value)
        os.environ.pop("PATH", None)
        self.assertIs(inst.path_in_environment(d), False)
        os.environ["PATH"] = f"/usr/bin:{d}"
        self.assertIs(inst.path_in_environment(d), True)
        self.assertIs(inst.path_in_environment(d, ""), False)
        os.chdir(self.tmp)
        self.assertIs(inst.path_in_environment(self.tmp, "::"), False)


class PosixProfileTest(EnvCase):
    def test_blocks_written_once_and_process_path_extended(self):
        target = self.tmp / "b"
        block = f"{inst.PATH_MARKER_BEGIN}\nexport PATH=\"{target}:$PATH\"\n{inst.PATH_MARKER_END}\n"
        (self.home / ".bashrc").write_bytes(b"alias a=b\r\nx=1")
        (self.home / ".zprofile").write_text(f"# mine {inst.PATH_MARKER_BEGIN} here\n")
        os.environ["PATH"] = "/usr/bin"
        written = inst._ensure_posix_shell_profiles(target)
        self.assertEqual(written, [self.home / ".profile", self.home / ".bashrc"])
        self.assertEqual((self.home / ".profile").read_text(), block)
        self.assertEqual((self.home / ".bashrc").read_text(), "alias a=b\nx=1\n" + block)
        self.assertEqual((self.home / ".zprofile").read_text(), f"# mine {inst.PATH_MARKER_BEGIN} here\n")
        self.assertEqual(os.environ["PATH"], f"{target}:/usr/bin")
        # Already on PATH: nothing read or written, PATH unchanged.
        (self.home / ".profile").unlink()
        self.assertEqual(inst._ensure_posix_shell_profiles(target), [])
        self.assertFalse((self.home / ".profile").exists())
        self.assertEqual(os.environ["PATH"], f"{target}:/usr/bin")

    def test_all_three_created_and_layout_dispatch(self):
        layout = inst.detect_layout(self.tmp)
        (self.home / ".zprofile").write_text(inst.PATH_MARKER_END + "\n")
        os.environ["PATH"] = ""
        written = inst.ensure_path_access(layout)
        self.assertEqual(written, [self.home / ".profile", self.home / ".bashrc", self.home / ".zprofile"])
        self.assertTrue((self.home / ".zprofile").read_text().startswith(inst.PATH_MARKER_END + "\n# >>>"))
        self.assertEqual(os.environ["PATH"], str(layout.bin_dir))
        # A new process whose PATH lacks the directory: no file, PATH still extended.
        os.environ["PATH"] = "/bin"
        self.assertEqual(inst.ensure_path_access(layout), [])
        self.assertEqual(os.environ["PATH"], f"{layout.bin_dir}:/bin")

    def test_unreadable_profile_raises_and_leaves_path(self):
        (self.home / ".bashrc").write_bytes(b"\xff\xfe")
        os.environ["PATH"] = "/bin"
        with self.assertRaises(ValueError):
            inst._ensure_posix_shell_profiles(self.tmp / "b")
        self.assertTrue((self.home / ".profile").exists())
        self.assertFalse((self.home / ".zprofile").exists())
        self.assertEqual(os.environ["PATH"], "/bin")


class WindowsUserPathTest(EnvCase):
    def setUp(self):
        super().setUp()
        tools = self.tmp / "tools"
        tools.mkdir()
        ps = tools / "powershell"
        ps.write_text(FAKE_POWERSHELL)
        ps.chmod(0o755)
        self.log = self.tmp / "ps.log"
        os.environ["FAKE_LOG"] = str(self.log)
        os.environ["PATH"] = f"{tools}:/usr/bin:/bin"
        self.tools = tools

    def calls(self):
        if not self.log.exists():
            return []
        out, cur = [], []
        for line in self.log.read_text().split("\n")[:-1]:
            if line == "--":
                out.append(cur)
                cur = []
            else:
                cur.append(line)
        return out

    def test_read_then_write_with_quoting(self):
        os.environ["FAKE_USER_PATH"] = "C:\\a;;C:\\it's\u2019;"
        inst._ensure_windows_user_path("C:\\b")
        self.assertEqual(self.calls(), [
            ["-NoProfile", "-Command", "[Environment]::GetEnvironmentVariable('Path','User')"],
            ["-NoProfile", "-Command",
             "[Environment]::SetEnvironmentVariable('Path', 'C:\\a;C:\\it''s\u2019\u2019;C:\\b', 'User')"],
        ])
        self.assertEqual(os.environ["PATH"], f"{self.tools}:/usr/bin:/bin;C:\\b")

    def test_present_target_is_not_written(self):
        os.environ["FAKE_USER_PATH"] = "C:\\b;C:\\a"
        inst._ensure_windows_user_path("C:\\b")
        self.assertEqual(len(self.calls()), 1)
        os.environ["FAKE_USER_PATH"] = "C:\\B\\;C:\\b\\"
        inst._ensure_windows_user_path("C:\\b")
        self.assertEqual(self.calls()[-1][2],
                         "[Environment]::SetEnvironmentVariable('Path', 'C:\\B\\;C:\\b\\;C:\\b', 'User')")

    def test_failures(self):
        os.environ["FAKE_STATUS"] = "3"
        before = os.environ["PATH"]
        with self.assertRaises(subprocess.CalledProcessError) as cm:
            inst._ensure_windows_user_path("C:\\b")
        self.assertEqual(cm.exception.returncode, 3)
        self.assertEqual(cm.exception.cmd[0], "powershell")
        self.assertEqual(len(self.calls()), 1)
        self.assertEqual(os.environ["PATH"], before)
        os.environ["PATH"] = "/nowhere"
        with self.assertRaises(FileNotFoundError):
            inst._ensure_windows_user_path("C:\\b")

    def test_stand_in_user_path_never_reaches_the_real_one(self):
        os.environ["VESK_INSTALLER_USER_PATH"] = "C:\\b"
        inst._ensure_windows_user_path("C:\\b")
        self.assertEqual(self.calls(), [])
        # Lacking the target: still no powershell; the stand-in takes the value.
        os.environ["VESK_INSTALLER_USER_PATH"] = "C:\\a;;"
        inst._ensure_windows_user_path("C:\\b")
        self.assertEqual(self.calls(), [])
        self.assertEqual(os.environ["VESK_INSTALLER_USER_PATH"], "C:\\a;C:\\b")

    def test_process_path_forms_and_layout_dispatch(self):
        os.environ["VESK_INSTALLER_USER_PATH"] = ""
        os.environ["PATH"] = f"{self.tools};;"
        inst._ensure_windows_user_path("C:\\b")
        self.assertEqual(os.environ["PATH"], f"{self.tools};C:\\b")
        layout = dataclasses.replace(inst.detect_layout(self.tmp), is_windows=True, bin_dir=pathlib.Path("C:\\v"))
        os.environ.pop("PATH")
        self.assertEqual(inst.ensure_path_access(layout), [])
        self.assertEqual(os.environ["PATH"], "C:\\v")


FAKE_PYTHON = """#!/bin/sh
printf '%s\\n' "$0" "$@" >> "$FAKE_LOG"
printf '%s\\n' "--" >> "$FAKE_LOG"
exit "${FAKE_STATUS:-0}"
"""

FAKE_DOCTOR = """#!/bin/sh
echo "doctor $1 db=$VESK_DB_PATH"
echo "warn" >&2
exit "${FAKE_STATUS:-0}"
"""


class EnvironmentTest(WindowsUserPathTest):
    """Environment creation and the doctor with a fake interpreter that
    records its arguments."""

    def setUp(self):
        super().setUp()
        self.py = self.tools / "fakepython"
        self.py.write_text(FAKE_PYTHON)
        self.py.chmod(0o755)

    def test_ensure_virtualenv(self):
        layout = inst.detect_layout(self.tmp)
        self.assertEqual(inst.ensure_virtualenv(layout, str(self.py)), layout.venv_dir)
        self.assertEqual(self.calls(), [[str(self.py), "-m", "venv", str(layout.venv_dir)]])
        self.assertTrue(layout.install_root.is_dir() and layout.bin_dir.is_dir())
        # The main program alone is not enough: the venv command runs again.
        layout.vesk_entry.parent.mkdir(parents=True)
        layout.vesk_entry.write_text("")
        inst.ensure_virtualenv(layout, str(self.py))
        self.assertEqual(len(self.calls()), 2)
        # Both tested programs present: nothing runs, nothing is made.
        other = dataclasses.replace(layout, install_root=self.tmp / "none", bin_dir=self.tmp / "nobin")
        other.benchmark_entry.write_text("")
        self.assertEqual(inst.ensure_virtualenv(other, str(self.py)), layout.venv_dir)
        self.assertEqual(len(self.calls()), 2)
        self.assertFalse((self.tmp / "none").exists())
        # Failing venv command: the host's child-process error.
        layout.benchmark_entry.unlink()
        os.environ["FAKE_STATUS"] = "2"
        with self.assertRaises(subprocess.CalledProcessError) as cm:
            inst.ensure_virtualenv(layout, str(self.py))
        self.assertEqual(cm.exception.returncode, 2)

    def _checkout_with_stub_build(self):
        repo = self.tmp / "checkout"
        (repo / "scripts").mkdir(parents=True)
        (repo / "scripts" / "build").write_text(
            'out="${VESK_BUILD_DIR:-build/default}/python"\n'
            'echo "build cwd=$(pwd)" >> "$FAKE_LOG"; echo -- >> "$FAKE_LOG"\n'
            'mkdir -p "$out/vesk_runtime_data/web"\n'
            'echo so > "$out/vesk_runtime.cpython-312-x86_64-linux-gnu.so"\n'
            'echo tok > "$out/vesk_tokens.vtok"\n'
            'echo page > "$out/vesk_runtime_data/web/index.html"\n'
            'echo no > "$out/CMakeCache.txt"\n')
        return repo

    def test_install_repo_builds_and_copies_into_the_environment(self):
        repo = self._checkout_with_stub_build()
        layout = inst.detect_layout(repo)
        python = layout.venv_dir / "bin" / "python"
        python.parent.mkdir(parents=True)
        python.write_text(FAKE_PYTHON.replace('exit "${FAKE_STATUS:-0}"',
                                              '[ "$1" = "-c" ] && echo "  $FAKE_SITE  "\nexit 0'))
        python.chmod(0o755)
        site = self.tmp / "site"
        os.environ["FAKE_SITE"] = str(site)
        os.environ["VESK_BUILD_DIR"] = "bd"
        inst.install_repo(layout, upgrade_pip=False, include_dashboard=False)
        calls = self.calls()
        self.assertEqual(calls[0], [f"build cwd={repo}"])
        self.assertEqual(calls[1][1:2], ["-c"])
        self.assertEqual(len(calls), 2)
        self.assertEqual(sorted(p.name for p in site.iterdir()),
                         ["vesk_runtime.cpython-312-x86_64-linux-gnu.so", "vesk_runtime_data", "vesk_tokens.vtok"])
        self.assertEqual((site / "vesk_runtime_data" / "web" / "index.html").read_text(), "page\n")
        self.assertTrue(layout.persistent_db_path.parent.is_dir())
        # With the defaults and a requirements file: upgrade, requirements, then the build; twice is fine.
        (repo / "requirements.txt").write_text("")
        self.log.unlink()
        inst.install_repo(layout)
        self.assertEqual([c[1:] for c in self.calls()[:2]], [
            ["-m", "pip", "install", "--upgrade", "pip"], ["-m", "pip", "install", "-r", str(repo / "requirements.txt")]])
        self.assertEqual(self.calls()[0][0], str(python))

    def test_empty_interpreter_means_the_host_one(self):
        layout = inst.detect_layout(self.tmp)
        saved = sys.executable
        sys.executable = str(self.py)
        try:
            inst.ensure_virtualenv(layout, "")
            inst.ensure_repo_virtualenv(self.tmp / "r", None)
        finally:
            sys.executable = saved
        self.assertEqual([c[0] for c in self.calls()], [str(self.py), str(self.py)])

    def test_run_doctor_pins_the_database_in_the_child_only(self):
        layout = inst.detect_layout(self.tmp)
        layout.vesk_entry.parent.mkdir(parents=True)
        layout.vesk_entry.write_text(FAKE_DOCTOR)
        layout.vesk_entry.chmod(0o755)
        os.environ["VESK_DB_PATH"] = "/mine.db"
        done = inst.run_doctor(layout)
        self.assertIsInstance(done, subprocess.CompletedProcess)
        self.assertEqual(done.args, [str(layout.vesk_entry), "doctor"])
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, f"doctor doctor db={layout.persistent_db_path}\n")
        self.assertEqual(done.stderr, "warn\n")
        self.assertEqual(os.environ["VESK_DB_PATH"], "/mine.db")
        os.environ["FAKE_STATUS"] = "4"
        with self.assertRaises(subprocess.CalledProcessError) as cm:
            inst.run_doctor(layout)
        self.assertEqual(cm.exception.returncode, 4)
        self.assertEqual(cm.exception.stderr, "warn\n")
        self.assertIn("doctor doctor", cm.exception.output)

    def test_repo_virtualenv(self):
        self.assertEqual(inst.repo_venv_python(pathlib.Path("r")), pathlib.Path("r/.venv/bin/python"))
        repo = self.tmp / "repo"
        repo.mkdir()
        os.chdir(self.tmp)
        got = inst.ensure_repo_virtualenv("repo", str(self.py))
        self.assertEqual(got, repo / ".venv" / "bin" / "python")
        self.assertTrue((repo / ".venv" / "lib64").is_dir())
        self.assertEqual(self.calls(), [[str(self.py), "-m", "venv", str(repo / ".venv")]])
        (repo / ".venv" / "lib64").rmdir()
        got.parent.mkdir(parents=True)
        got.write_text("")
        self.assertEqual(inst.ensure_repo_virtualenv(repo, str(self.py)), got)
        self.assertEqual(len(self.calls()), 1)
        self.assertFalse((repo / ".venv" / "lib64").exists())


FAKE_CHECK_PYTHON = """#!/bin/sh
printf '%s\\n' "cwd=$(pwd)" "$@" >> "$FAKE_LOG"
printf '%s\\n' "--" >> "$FAKE_LOG"
[ "$2" = "$FAIL_ON" ] && exit 5
exit 0
"""


class DevChecksTest(WindowsUserPathTest):
    def setUp(self):
        super().setUp()
        self.repo = self.tmp / "repo"
        self.repo.mkdir()
        self.py = self.repo / ".venv" / "bin" / "python"
        self.py.parent.mkdir(parents=True)
        self.py.write_text(FAKE_CHECK_PYTHON)
        self.py.chmod(0o755)

    def test_history_index_rows(self):
        self.assertEqual(inst.latest_history_entry_ids(self.repo), [])
        (self.repo / "HISTORY.md").write_text(
            "# History\n| Id | Title |\n|----|-------|\n  | 12 | a |\nnot | 99 |\n||11|b|\r\n| 007 | c |\n| 9 | d |\n")
        self.assertEqual(inst.latest_history_entry_ids(self.repo), ["12", "11", "007"])
        self.assertEqual(inst.latest_history_entry_ids(self.repo, count=10), ["12", "11", "007", "9"])
        (self.repo / "HISTORY.md").write_bytes(b"| 1 |\xff")
        with self.assertRaises(ValueError):
            inst.latest_history_entry_ids(self.repo)

    def test_checks_in_order_in_the_checkout(self):
        os.chdir(self.tmp)
        self.assertEqual(inst.run_repo_dev_checks("repo"), (
            "doctor", "history_integrity_check", "history_routing_check", "history_continuity_check", "stream_check"))
        calls = self.calls()
        self.assertEqual(calls[0], [f"cwd={self.repo}", "vesk.py", "doctor"])
        self.assertEqual([c[1:] for c in calls[1:]], [
            ["-m", "tools.history_integrity_check"], ["-m", "tools.history_routing_check"],
            ["-m", "tools.history_continuity_check"], ["-m", "tools.stream_check"]])
        (self.repo / "HISTORY.md").write_text("| 12 |\n| 11 |\n| 10 |\n| 9 |\n")
        self.log.unlink()
        self.assertEqual(inst.run_repo_dev_checks(self.repo, self.py)[3], "history_snapshot")
        self.assertEqual(self.calls()[3][1:], ["-m", "tools.history_snapshot", "--agent", "vesk-dev", "--entries",
                                               "12,11,10", "--token-budget", "1800"])

    def test_install_repo_dev_environment(self):
        # A fresh checkout: the host interpreter (a fake) makes .venv and
        # puts the recording interpreter there.
        repo = self.tmp / "fresh"
        (repo / "scripts").mkdir(parents=True)
        (repo / "scripts" / "build").write_text('echo "build" >> "$FAKE_LOG"; echo -- >> "$FAKE_LOG"\n')
        venv_python = FAKE_CHECK_PYTHON.replace("exit 0", '[ "$1" = "-c" ] && echo "$FAKE_SITE"\nexit 0')
        host = self.tools / "hostpython"
        host.write_text('#!/bin/sh\nmkdir -p "$3/bin"\ncat > "$3/bin/python" <<\'X\'\n' + venv_python +
                        'X\nchmod 755 "$3/bin/python"\n')
        host.chmod(0o755)
        site = self.tmp / "site"
        os.environ["FAKE_SITE"] = str(site)
        os.environ["VESK_BUILD_DIR"] = "bd"
        saved = sys.executable
        sys.executable = str(host)
        try:
            result = inst.install_repo_dev_environment(str(repo), upgrade_pip=False)
        finally:
            sys.executable = saved
        self.assertEqual(result, inst.DevInstallResult(
            repo, repo / ".venv", repo / ".venv" / "bin" / "python",
            ("doctor", "history_integrity_check", "history_routing_check", "history_continuity_check",
             "stream_check")))
        calls = self.calls()
        self.assertEqual(calls[0][1:], ["-m", "pip", "install", "pytest"])
        self.assertEqual(calls[1], ["build"])
        self.assertEqual(calls[2][1], "-c")
        self.assertEqual(calls[3][1:], ["vesk.py", "doctor"])
        self.assertEqual((site / "vesk_runtime_checkout.pth").read_text(), f"{repo}/bd/python\n")
        with self.assertRaises(dataclasses.FrozenInstanceError):
            result.checks_run = ()

    def test_a_failing_check_stops_the_series(self):
        os.environ["FAIL_ON"] = "tools.history_integrity_check"
        with self.assertRaises(subprocess.CalledProcessError) as cm:
            inst.run_repo_dev_checks(self.repo)
        self.assertEqual(cm.exception.returncode, 5)
        self.assertEqual(len(self.calls()), 2)


if __name__ == "__main__":
    unittest.main()
