// The installer core: layouts for each host kind, shim texts, the refusal
// of shell syntax and of non-ASCII Windows shims (leaving the old file),
// and the profile block's escaping.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vesk_runtime/installer/layout.hpp"
#include "vesk_runtime/installer/path_setup.hpp"
#include "vesk_runtime/installer/shims.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace {

namespace inst = vesk::installer;
namespace fs = std::filesystem;

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, so a check
// that the result is not empty also shows that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes a fresh directory under VESK_TEST_TMP, or /tmp when that is unset. The process id keeps
// parallel runs apart, and removing the directory first clears leftovers from an earlier process
// with the same id. The caller removes it at the end.
fs::path scratch(const char* name) {
  const char* base = std::getenv("VESK_TEST_TMP");
  fs::path dir = fs::path(base ? base : "/tmp") / (std::string("installer_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The host is passed in as data, so Windows and macOS layouts are checked on whichever system runs
// the test. Paths are expected with forward slashes, even for Windows.
TEST(InstallLayout, EachHostKind) {
  struct Case {
    // The last host value is optional. On Windows it replaces the home-based folder when present:
    // "/lad" gives /lad/VESK, while without it home "/h" gives /h/AppData/Local/VESK.
    inst::HostInputs host;
    const char* root;
    const char* bin;
    const char* vesk;
    const char* db;
  } cases[] = {
      {{false, "linux", "/home/user", std::nullopt}, "/home/user/.local/share/vesk", "/home/user/.local/bin",
       "/home/user/.local/share/vesk/runtime/bin/vesk", "/home/user/.local/share/vesk/state/vesk.db"},
      {{false, "", "/home/user", std::nullopt}, "/home/user/.local/share/vesk", "/home/user/.local/bin",
       "/home/user/.local/share/vesk/runtime/bin/vesk", "/home/user/.local/share/vesk/state/vesk.db"},
      {{false, "macos", "/Users/u", std::nullopt}, "/Users/u/Library/Application Support/VESK", "/Users/u/.local/bin",
       "/Users/u/Library/Application Support/VESK/runtime/bin/vesk",
       "/Users/u/Library/Application Support/VESK/state/vesk.db"},
      {{true, "windows", "/h", std::nullopt}, "/h/AppData/Local/VESK", "/h/AppData/Local/VESK/bin",
       "/h/AppData/Local/VESK/runtime/Scripts/vesk.exe", "/h/AppData/Local/VESK/state/vesk.db"},
      {{true, "windows", "/h", std::string("/lad")}, "/lad/VESK", "/lad/VESK/bin", "/lad/VESK/runtime/Scripts/vesk.exe",
       "/lad/VESK/state/vesk.db"},
      {{true, "windows", "/h", std::string("")}, "VESK", "VESK/bin", "VESK/runtime/Scripts/vesk.exe",
       "VESK/state/vesk.db"},
  };
  for (const auto& c : cases) {
    // An explicit repository root is given here, so the second argument, the default, should play
    // no part.
    const auto l = inst::detect_layout(std::string("/"), "/unused", c.host);
    EXPECT_EQ(l.install_root, c.root);
    EXPECT_EQ(l.venv_dir, std::string(c.root) + "/runtime");
    EXPECT_EQ(l.bin_dir, c.bin);
    EXPECT_EQ(l.vesk_entry, c.vesk);
    EXPECT_EQ(l.persistent_db_path, c.db);
    EXPECT_EQ(l.is_windows, c.host.is_windows);
  }
  // With no root given the default is taken, which the repo_root check below confirms. The two
  // extra entry points sit in the same Scripts folder as vesk.exe.
  const auto win = inst::detect_layout(std::nullopt, "/", {true, "windows", "/h", std::nullopt});
  EXPECT_EQ(win.benchmark_entry, "/h/AppData/Local/VESK/runtime/Scripts/vesk-benchmark.exe");
  EXPECT_EQ(win.dashboard_entry, "/h/AppData/Local/VESK/runtime/Scripts/vesk-dash.exe");
  EXPECT_EQ(win.repo_root, "/");
}

TEST(InstallLayout, EmptyRepoRootTakesTheDefault) {
  const inst::HostInputs host{false, "linux", "/home/user", std::nullopt};
  // The default is normalised before it is stored, so /usr/lib/../lib comes back as /usr/lib.
  EXPECT_EQ(inst::detect_layout(std::string(""), "/usr/lib/../lib", host).repo_root, "/usr/lib");
  EXPECT_EQ(inst::detect_layout(std::nullopt, "/usr/lib/../lib", host), inst::detect_layout(std::string(""), "/usr/lib", host));
}

// The environment belongs to the whole process, so the variable is cleared first and again at the
// end. The checks are EXPECTs, which do not return early and so cannot skip that last step.
TEST(InstallLayout, DefaultDatabasePathFollowsTheVariable) {
  ::unsetenv("VESK_DB_PATH");
  EXPECT_EQ(inst::default_runtime_db_path(), "vesk.db");
  ::setenv("VESK_DB_PATH", "", 1);
  EXPECT_EQ(inst::default_runtime_db_path(), "vesk.db");
  ::setenv("VESK_DB_PATH", "  ", 1);
  // A value made of blanks is used as it stands; it is neither trimmed nor replaced by the
  // default.
  EXPECT_EQ(inst::default_runtime_db_path(), "  ");
  ::unsetenv("VESK_DB_PATH");
}

TEST(Shims, WindowsTextLineByLine) {
  // The source path and the hint appear only in the message for a missing program. Quoting the
  // whole set assignment keeps the quotes out of the value, and the last line hands the program's
  // exit code back to the caller.
  EXPECT_EQ(inst::render_windows_cmd_shim("C:\\app\\runtime\\Scripts\\vesk.exe", "C:\\src", "HINT", "C:\\app\\state\\vesk.db"),
            "@echo off\n"
            "set \"VESK_EXE=C:\\app\\runtime\\Scripts\\vesk.exe\"\n"
            "set \"VESK_DB_PATH=C:\\app\\state\\vesk.db\"\n"
            "if not exist \"%VESK_EXE%\" (\n"
            "  echo VESK is not installed at C:\\src\n"
            "  echo Run: HINT\n"
            "  exit /b 1\n"
            ")\n"
            "\"%VESK_EXE%\" %*\n"
            "exit /b %ERRORLEVEL%\n");
}

TEST(Shims, PosixTextLineByLine) {
  // exec replaces the shell, so the program's exit status reaches the caller directly, and "$@"
  // keeps arguments that contain spaces whole.
  EXPECT_EQ(inst::render_posix_shim("/r/bin/vesk", "/src", "\"/src/installers/x.sh\"", "/s/vesk.db"),
            "#!/usr/bin/env sh\n"
            "VESK_EXE=\"/r/bin/vesk\"\n"
            "export VESK_DB_PATH=\"/s/vesk.db\"\n"
            "if [ ! -x \"$VESK_EXE\" ]; then\n"
            "  echo \"VESK is not installed at /src\"\n"
            "  echo \"Run: \"/src/installers/x.sh\"\"\n"
            "  exit 1\n"
            "fi\n"
            "exec \"$VESK_EXE\" \"$@\"\n");
}

// Places both the home and the Windows application folder inside the given directory, so whatever
// write_shims creates stays in the scratch area for either host kind.
inst::InstallLayout layout_in(const fs::path& dir, bool windows) {
  return inst::detect_layout(dir.string(), "/", {windows, windows ? "windows" : "linux", (dir / "home").string(),
                                                 (dir / "lad").string()});
}

TEST(Shims, NonAsciiWindowsShimLeavesTheOldFile) {
  const fs::path dir = scratch("ascii");
  auto l = layout_in(dir, true);
  // A first, valid write puts real shims on disk, so there is old content that the failing second
  // write could damage.
  const auto shims = inst::write_shims(l);
  const std::string before = read(shims[1]);
  ASSERT_FALSE(before.empty());
  // The two bytes C3 A9 are the UTF-8 form of U+00E9, which is why the expected message names
  // \xe9.
  l.benchmark_entry = (dir / "caf\xc3\xa9" / "vesk-benchmark.exe").string();
  try {
    inst::write_shims(l);
    FAIL() << "no error";
  } catch (const inst::ShimEncodeError& e) {
    EXPECT_NE(std::string(e.what()).find("'ascii' codec can't encode character '\\xe9'"), std::string::npos) << e.what();
  }
  // Holds only if the text is encoded before the target is opened for writing; opening first would
  // truncate the old shim and leave it empty when encoding fails.
  EXPECT_EQ(read(shims[1]), before);  // not emptied
  EXPECT_FALSE(read(shims[0]).empty());
  fs::remove_all(dir);
}

TEST(Shims, ShellSyntaxIsRefusedBeforeAnythingIsMade) {
  const fs::path dir = scratch("syntax");
  for (const char* bad : {"a\"b", "a'b", "a$b", "a`b", "a%b", "a&b", "a|b", "a;b", "a<b", "a>b", "a(b", "a)b", "a\nb"}) {
    for (bool windows : {false, true}) {
      // Each layout has just one bad field, the database path in the first and the repository root
      // in the second, so neither refusal can hide a missing check on the other.
      auto l = layout_in(dir / "x", windows);
      l.persistent_db_path = (dir / bad / "vesk.db").string();
      EXPECT_THROW(inst::write_shims(l), vesk::py::ValueError) << bad;
      auto r = layout_in(dir / "x", windows);
      r.repo_root = (dir / bad).string();
      EXPECT_THROW(inst::write_shims(r), vesk::py::ValueError) << bad;
    }
  }
  // Validation must come before any directory is created. Every write above was refused, so
  // neither base folder may exist.
  EXPECT_FALSE(fs::exists(dir / "x" / "home"));
  EXPECT_FALSE(fs::exists(dir / "x" / "lad"));
  fs::remove_all(dir);
}

TEST(PathSetup, ProfileBlockEscapesShellCharacters) {
  // The $PATH that the block adds itself stays unescaped, so the shell expands it when the profile
  // is read.
  EXPECT_EQ(inst::profile_block("/home/u/.local/bin"),
            "# >>> VESK installer >>>\nexport PATH=\"/home/u/.local/bin:$PATH\"\n# <<< VESK installer <<<\n");
  // Backslash, double quote, dollar and backtick keep a meaning inside double quotes, so each one
  // in the directory gains a backslash.
  EXPECT_EQ(inst::profile_block("/a\\b\"c$d`e"), "# >>> VESK installer >>>\nexport PATH=\"/a\\\\b\\\"c\\$d\\`e:$PATH\"\n# <<< VESK installer <<<\n");
}

TEST(PathSetup, PowershellSingleQuoted) {
  EXPECT_EQ(inst::_powershell_single_quoted("it's"), "'it''s'");
  EXPECT_EQ(inst::_powershell_single_quoted(""), "''");
  // PowerShell also accepts the curly quotes U+2018 to U+201B as single quotes, so each must be
  // doubled like the plain one or it would end the string early.
  EXPECT_EQ(inst::_powershell_single_quoted("a\u2018b\u2019c\u201ad\u201be"), "'a\u2018\u2018b\u2019\u2019c\u201a\u201ad\u201b\u201be'");
  // Single-quoted PowerShell text expands nothing, so the dollar sign, semicolon and backslash
  // pass through unchanged.
  EXPECT_EQ(inst::_powershell_single_quoted("C:\\a;$env:X"), "'C:\\a;$env:X'");
}

}  // namespace
