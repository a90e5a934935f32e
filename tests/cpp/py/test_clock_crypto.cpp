// The clock formats and the hash, random-id and compare helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vp = vesk::py;

namespace {

// Each row pins one whole second to its UTC text. -1 has to fall back into the previous day,
// giving 23:59:59 on 1969-12-31, so the split into days rounds down instead of towards zero.
// 2000-02-29 exists because 2000 divides by 400. The last two rows are the first and last seconds
// accepted; the next test steps one second past each.
TEST(Clock, IsoFromUnixTable) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {1741064767, "2025-03-04T05:06:07+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {1709251199, "2024-02-29T23:59:59+00:00"},
      {4102444799, "2099-12-31T23:59:59+00:00"},
      {-2208988800, "1900-01-01T00:00:00+00:00"},
      {-62135596800, "0001-01-01T00:00:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(vp::utc_iso_from_unix(t), text) << t;
}

// The first two rows lie one second outside the accepted range: -62135596801 falls in year 0 and
// 253402300800 in year 10000. The message names the computed year, which may be negative.
TEST(Clock, YearsOutsideDatetimeRangeRaise) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {-62135596801, "year 0 is out of range"},
      {253402300800, "year 10000 is out of range"},
      {1000000000000, "year 33658 is out of range"},
      {-1000000000000, "year -29719 is out of range"},
  };
  for (const auto& [t, message] : cases) {
    try {
      (void)vp::utc_iso_from_unix(t);
      // Reached when the call returns instead of throwing. It records a failure without leaving
      // the loop, so the remaining rows still run.
      ADD_FAILURE() << t;
    } catch (const vp::ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // Past what the C library can break down, the host raises OSError (EOVERFLOW).
  EXPECT_THROW((void)vp::utc_iso_from_unix(INT64_MAX), vp::OSError);
}

TEST(Clock, NowIsTruncatedUtc) {
  static const std::regex kForm(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+00:00)");
  // The call under test is bracketed by two readings. If the second ticks over in between, before
  // and after differ by one, and the text may match either of them.
  const auto before = static_cast<std::int64_t>(vp::unix_time());
  const std::string now = vp::utc_now();
  const auto after = static_cast<std::int64_t>(vp::unix_time());
  // 25 characters are 19 for the date and time, as in 1970-01-01T00:00:00, plus 6 for +00:00.
  EXPECT_EQ(now.size(), 25u);
  EXPECT_TRUE(std::regex_match(now, kForm)) << now;
  // Truncation: the text names a second between the two readings' whole seconds.
  EXPECT_TRUE(now == vp::utc_iso_from_unix(before) || now == vp::utc_iso_from_unix(after)) << now;
  // m1 is initialised before m2. Two quick readings may be equal, so the check is not for a strict
  // increase.
  const double m1 = vp::monotonic(), m2 = vp::monotonic();
  EXPECT_LE(m1, m2);
}

// The 56-character message needs a second block: with the padding byte and the 8-byte length it
// takes 65 bytes, one more than a 64-byte block holds. A million bytes are exactly 15625 blocks,
// so there the padding fills a block of its own.
TEST(Sha256, KnownVectors) {
  EXPECT_EQ(vp::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(vp::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(vp::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(vp::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(vp::hex_encode(vp::sha256_digest("abc")), vp::sha256_hex("abc"));
  EXPECT_EQ(vp::sha256_digest("abc").size(), 32u);
}

// Splitting the input must not matter, and an empty update must change nothing. After the digest
// of "abc" is read, adding "d" has to give the hash of "abcd", so reading must leave the running
// state unpadded.
TEST(Sha256, IncrementalMatchesOneShotAndCanContinue) {
  vp::Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.hexdigest(), vp::sha256_hex("abc"));
  EXPECT_EQ(h.hexdigest(), vp::sha256_hex("abc"));  // reading the digest does not end the hash
  h.update("d");
  EXPECT_EQ(h.hexdigest(), vp::sha256_hex("abcd"));
  EXPECT_EQ(h.digest(), vp::sha256_digest("abcd"));
}

// Gives each test a fresh directory under VESK_TEST_TMP, or under /tmp when that is unset, and
// removes it afterwards.
class FileHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VESK_TEST_TMP");
    std::string root = base ? base : "/tmp";
    ::mkdir(root.c_str(), 0700);
    std::string tmpl = root + "/crypto-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer. dir_ is set after this check and therefore names a directory that was really made.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string write(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement. The data is thus flushed
    // and the file closed before the path is returned for hashing.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string dir_;
};

TEST_F(FileHashTest, ChunkBoundariesDoNotChangeTheHash) {
  // The sizes are empty, exactly 1 MiB, 1 MiB plus 123 bytes, and 3 MiB, which covers whole and
  // partial last pieces.
  for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 123, std::size_t{3} << 20}) {
    std::string data(size, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values before repeating: 3, 10, 17 and so
    // on.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) % 256);
    EXPECT_EQ(vp::sha256_file_hex(write("f" + std::to_string(size), data)), vp::sha256_hex(data)) << size;
  }
  std::string data((std::size_t{1} << 20) + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + 3) % 256);
  // A fixed digest also catches a mistake shared by the file and the in-memory hash, which the
  // loop above cannot see.
  EXPECT_EQ(vp::sha256_file_hex(write("g", data)), "3c93b28117eff822fab384726ed3d4b80d5116f27060c4db6db2ef795e6fb644");
}

TEST_F(FileHashTest, FailuresRaiseTheOsErrorSubclass) {
  const std::string missing = dir_ + "/missing";
  try {
    (void)vp::sha256_file_hex(missing);
    ADD_FAILURE() << "no error";
  } catch (const vp::FileNotFoundError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.filename(), missing);
  }
  EXPECT_THROW((void)vp::sha256_file_hex(dir_), vp::IsADirectoryError);
  // Root may read a file whatever its mode, so the permission case is skipped for it.
  if (::geteuid() != 0) {
    const std::string locked = write("locked", "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_THROW((void)vp::sha256_file_hex(locked), vp::PermissionError);
  }
}

TEST(RandomIds, Uuid4Shape) {
  // 12 + 1 + 3 + 1 + 15 make 32 digits. The 13th is the version, 4, and the 17th is the variant,
  // one of 8, 9, a or b.
  static const std::regex kHex(R"([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15})");
  static const std::regex kDashed(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string h = vp::uuid4_hex();
    EXPECT_TRUE(std::regex_match(h, kHex)) << h;
    seen.insert(h);
    const std::string s = vp::uuid4_str();
    EXPECT_TRUE(std::regex_match(s, kDashed)) << s;
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomIds, Tokens) {
  EXPECT_EQ(vp::token_bytes(0), "");
  EXPECT_EQ(vp::token_bytes(32).size(), 32u);
  const std::string t = vp::token_hex(16);
  EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{32}"))) << t;
  // Two draws of 16 random bytes are equal by chance once in 2^128, so equality here means a
  // broken generator.
  EXPECT_NE(vp::token_hex(16), vp::token_hex(16));
}

TEST(CompareDigest, EqualityOnly) {
  EXPECT_TRUE(vp::compare_digest("", ""));
  EXPECT_TRUE(vp::compare_digest("abc", "abc"));
  EXPECT_FALSE(vp::compare_digest("abc", "abd"));
  EXPECT_FALSE(vp::compare_digest("abc", "ab"));
  EXPECT_FALSE(vp::compare_digest("", "a"));
  EXPECT_FALSE(vp::compare_digest("a", ""));
  // The explicit length keeps the bytes after the NUL. A C-string comparison would stop there and
  // take a\0b and a\0c for equal.
  EXPECT_TRUE(vp::compare_digest(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(vp::compare_digest(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(HexEncode, AllByteValues) {
  EXPECT_EQ(vp::hex_encode(""), "");
  // Bytes of 0x80 and above must not be sign-extended, and 0x0f must keep its leading zero, giving
  // "0f".
  EXPECT_EQ(vp::hex_encode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

}  // namespace
