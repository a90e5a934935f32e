// Path helpers: posixpath normpath/join/abspath/expanduser, PurePosixPath
// parsing, and non-strict resolve over a real directory with symlinks.
// Expected values are the host's CPython 3.12.1 results.
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"

namespace vp = vesk::py;

namespace {

TEST(Normpath, Table) {
  // Exactly two leading slashes are kept, as POSIX gives them a meaning of their own; three or
  // more become one. In "a/./b/../../.." the first two ".." remove b and a, and the third has
  // nothing left to remove, so it stays. Right after a root a ".." is dropped. The string with the
  // null byte is built with its length of 8, since a plain C string would end after the "a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},           {"//", "//"},         {"///", "/"},
      {"//a//b/", "//a/b"}, {"a/./b/../../..", ".."}, {"/..", "/"},    {"/../a", "/a"},
      {"./", "."},        {"a/b/", "a/b"},      {"../a/..", ".."},    {"////a", "/a"},
      {"//..", "//"},     {"a//b", "a/b"},      {"../../x/../y", "../../y"},
      {std::string("a\0b/../c", 8), "c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vp::normpath(in), out) << in;
}

TEST(PurePosixPath, PartsNameParent) {
  struct Case {
    std::string path, posix;
    std::vector<std::string> parts;
    std::string name, parent;
  };
  // Unlike normpath, these helpers drop "." and doubled slashes but keep "..", because the name
  // before it could be a symlink: "a/./b/../../.." stays "a/b/../../..", where normpath gives
  // "..". The root is a part of its own, "/" or "//", but it is not a name. The parent of a bare
  // root is that root, and the parent of an empty path is ".".
  const Case cases[] = {
      {"", ".", {}, "", "."},
      {"/", "/", {"/"}, "", "/"},
      {"//", "//", {"//"}, "", "//"},
      {"///", "/", {"/"}, "", "/"},
      {"//a//b/", "//a/b", {"//", "a", "b"}, "b", "//a"},
      {"a/./b/../../..", "a/b/../../..", {"a", "b", "..", "..", ".."}, "..", "a/b/../.."},
      {"/../a", "/../a", {"/", "..", "a"}, "a", "/.."},
      {"./", ".", {}, "", "."},
      {"a/b/", "a/b", {"a", "b"}, "b", "a"},
      {"////a", "/a", {"/", "a"}, "a", "/"},
      {"//..", "//..", {"//", ".."}, "..", "//"},
      {"x/.", "x", {"x"}, "x", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vp::pure_posix(c.path), c.posix);
    EXPECT_EQ(vp::path_parts(c.path), c.parts);
    EXPECT_EQ(vp::path_name(c.path), c.name);
    EXPECT_EQ(vp::path_parent(c.path), c.parent);
  }
}

TEST(PurePosixPath, SuffixAndStem) {
  struct Case {
    const char *path, *suffix, *stem;
  };
  // The last dot starts a suffix only if something stands before it and after it in the name. So
  // ".bashrc", "a." and ".." have none, while "..x" splits into "." and ".x". Dots in a parent
  // directory do not count, as "a.b/c" shows.
  const Case cases[] = {
      {"a.tar.gz", ".gz", "a.tar"}, {".bashrc", "", ".bashrc"}, {"a.", "", "a."},   {"a..", "", "a.."},
      {"..x", ".x", "."},           {"/", "", ""},              {"", "", ""},       {"a/b.c/", ".c", "b"},
      {"..", "", ".."},             {"a.b/c", "", "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vp::path_suffix(c.path), c.suffix) << c.path;
    EXPECT_EQ(vp::path_stem(c.path), c.stem) << c.path;
  }
}

TEST(PurePosixPath, IsRelativeTo) {
  struct Case {
    const char *path, *base;
    bool expected;
  };
  // The comparison goes part by part, not by characters, so "/ab" is not under "/a". "." and ""
  // have no parts and are a base for relative paths, but not for "/a", which has a root. The roots
  // "/" and "//" differ.
  const Case cases[] = {
      {"/a/b", "/a", true},   {"/a/b", "/a/b", true}, {"/ab", "/a", false},  {"a/b", ".", true},
      {"a", "", true},        {"/a", "", false},      {"//a/b", "/a", false}, {"/a", "//a", false},
      {"/a/b/", "/a/", true}, {"a/b", "a/./b", true}, {"/a", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vp::path_is_relative_to(c.path, c.base), c.expected) << c.path << " " << c.base;
}

TEST(PathJoin, Table) {
  EXPECT_EQ(vp::path_join("a", "b"), "a/b");
  EXPECT_EQ(vp::path_join("a/", "b"), "a/b");
  EXPECT_EQ(vp::path_join("", "b"), "b");
  // An absolute second path replaces the first. An empty second path still adds the slash, as the
  // next line shows.
  EXPECT_EQ(vp::path_join("a", "/b"), "/b");
  EXPECT_EQ(vp::path_join("a", ""), "a/");
  EXPECT_EQ(vp::path_join("", ""), "");
}

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means the variable is removed for the lifetime of the guard, which is not the
    // same as setting it to "".
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  // A copy would put the old value back a second time, at the wrong moment.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // Empty when the variable was not set at all, so the destructor can tell that from a variable
  // set to "".
  std::optional<std::string> old_;
};

TEST(Expanduser, HomeAndUsers) {
  {
    // Trailing slashes of the home directory are removed before the rest is added, so "~/" gives
    // one slash and not three.
    EnvGuard home("HOME", "/home/x//");
    EXPECT_EQ(vp::expanduser("~"), "/home/x");
    EXPECT_EQ(vp::expanduser("~/a"), "/home/x/a");
    EXPECT_EQ(vp::expanduser("~/"), "/home/x/");
    EXPECT_EQ(vp::expanduser("a~"), "a~");
    EXPECT_EQ(vp::expanduser("~nosuchuserzz/a"), "~nosuchuserzz/a");
  }
  {
    // An empty HOME counts as set and does not fall back to the password database. A result that
    // would be empty becomes "/".
    EnvGuard home("HOME", "");
    EXPECT_EQ(vp::expanduser("~"), "/");
    EXPECT_EQ(vp::expanduser("~/a"), "/a");
  }
  const struct passwd* root = ::getpwnam("root");
  ASSERT_NE(root, nullptr);
  // getpwnam may return static storage that a later lookup overwrites, so the directory is copied
  // before expanduser runs.
  std::string root_home = root->pw_dir;
  while (!root_home.empty() && root_home.back() == '/') root_home.pop_back();
  EXPECT_EQ(vp::expanduser("~root/a"), root_home + "/a");
  {
    // Without $HOME the password database entry of the current user is used.
    EnvGuard home("HOME", nullptr);
    const struct passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    std::string expected = me->pw_dir;
    while (!expected.empty() && expected.back() == '/') expected.pop_back();
    // Stripping the slashes from a home of "/" leaves nothing, and the expected answer is then
    // "/".
    EXPECT_EQ(vp::expanduser("~"), expected.empty() ? "/" : expected);
  }
  // The length of 4 keeps the null byte and the "b" in the string. A C lookup would stop at the
  // null and see just the user name "a".
  EXPECT_THROW(vp::expanduser(std::string("~a\0b", 4)), vp::ValueError);
}

// A scratch directory with symlinks; the process works inside it while the test runs.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VESK_TEST_TMP");
    std::string root = base ? base : "/tmp";
    ::mkdir(root.c_str(), 0700);
    std::string tmpl = root + "/paths-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    char real[PATH_MAX];
    // The base directory may itself be reached through a symlink. The expected paths are built
    // from dir_ and compared with resolved ones, so dir_ must be resolved first.
    ASSERT_NE(::realpath(tmpl.c_str(), real), nullptr);
    dir_ = real;
    name_ = vp::path_name(dir_);
    ASSERT_EQ(::mkdir((dir_ + "/d").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
    // ld and chain lead to d, chain by way of sub/up. loopa and loopb point at each other by
    // absolute path, selfl at itself by relative path, and dangling at a name that does not exist.
    link("d", "ld");
    link(dir_ + "/loopb", "loopa");
    link(dir_ + "/loopa", "loopb");
    link("d/../missing", "dangling");
    link("selfl", "selfl");
    link("../d", "sub/up");
    link("sub/up", "chain");
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Saved before the chdir below, so that TearDown can go back.
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // The process leaves the directory before it is deleted; later tests would otherwise start in
    // a directory that no longer exists.
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The target is stored as given, so a relative one is read from the directory that holds the
  // link: "../d" in sub means d next to sub.
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/" + at).c_str()), 0) << at;
  }
  std::string dir_, name_, old_cwd_;
};

TEST_F(ResolveTest, FollowsLinksAndKeepsMissingTail) {
  const std::string parent = vp::path_parent(dir_);
  // Links are followed before ".." is applied. "sub/up/.." first becomes d, whose parent is dir_;
  // working on the text alone would give sub. A missing name is kept, and a following ".." takes
  // it off again, so "ld/x/../y" becomes d/y. The last row climbs out of dir_ and comes back in
  // through name_.
  const std::pair<std::string, std::string> cases[] = {
      {"ld/x/../y", dir_ + "/d/y"},
      {dir_ + "/ld/", dir_ + "/d"},
      {"dangling/z", dir_ + "/missing/z"},
      {"", dir_},
      {".", dir_},
      {"..", parent},
      {"ld/..", dir_},
      {"/" + dir_ + "/ld", dir_ + "/d"},  // a leading "//" is not kept
      {"//" + dir_, dir_},
      {"nope/../ld", dir_ + "/d"},
      {dir_ + "/d/./ld2/..", dir_ + "/d"},
      {"chain/new/../f", dir_ + "/d/f"},
      {"sub/up/..", dir_},
      {"chain/..", dir_},
      {"missing/..", dir_},
      {"d/../../" + name_ + "/ld", dir_ + "/d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vp::resolve_path(in), out) << in;
  EXPECT_EQ(vp::resolve_path("/"), "/");
}

TEST_F(ResolveTest, SymlinkLoopsRaise) {
  // The message names the first absolute path met twice. From the relative "loopa" the links lead
  // to loopb, loopa and loopb again, all as absolute paths, so loopb is named. From the absolute
  // path of loopa the first repeat is loopa itself. The rest of the path, such as "/x", is kept
  // behind it.
  const std::pair<std::string, std::string> cases[] = {
      {"loopa", "Symlink loop from '" + dir_ + "/loopb'"},
      {"loopa/x", "Symlink loop from '" + dir_ + "/loopb/x'"},
      {dir_ + "/loopa", "Symlink loop from '" + dir_ + "/loopa'"},
      {"selfl", "Symlink loop from '" + dir_ + "/selfl'"},
  };
  for (const auto& [in, message] : cases) {
    SCOPED_TRACE(in);
    try {
      (void)vp::resolve_path(in);
      ADD_FAILURE() << "no error";
    } catch (const vp::RuntimeError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  try {
    (void)vp::resolve_path(std::string("a\0b", 3));
    ADD_FAILURE() << "no error";
  } catch (const vp::ValueError& e) {
    EXPECT_STREQ(e.what(), "embedded null byte");
  }
}

TEST_F(ResolveTest, AbspathUsesWorkingDirectory) {
  // abspath puts the working directory, here dir_, in front of a relative path and then tidies the
  // text, so x need not exist. The last line keeps its "//", which resolve_path does not.
  EXPECT_EQ(vp::abspath("x/../y"), dir_ + "/y");
  EXPECT_EQ(vp::abspath(""), dir_);
  EXPECT_EQ(vp::abspath("ld"), dir_ + "/ld");  // no link resolution
  EXPECT_EQ(vp::abspath("//a/../b"), "//b");
}

}  // namespace
