// Extraction cache keys, owners, purge and counters.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vesk_runtime/derived_facts/cache.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace {

namespace df = vesk::derived_facts;
namespace fs = std::filesystem;
using vesk::py::sha256_hex;

// Compares the key functions with digests built by hand, then drives one SQLite cache file through
// stores, lookups, owner records and purges. The second test is a single sequence: its counter
// values and surviving entries follow from the steps before them, so inserting a lookup or
// reordering a purge changes later expectations.
TEST(DerivedFactsCache, KeysHashTheFingerprintAndTheUnchangedText) {
  const std::string hash = sha256_hex(" Zoë ");
  EXPECT_EQ(df::source_hash(" Zoë "), hash);
  EXPECT_EQ(df::claim_cache_key("fp", " Zoë "), sha256_hex(std::string("fp") + '\0' + hash));
  // The speaker is trimmed to Ann before hashing, whereas the blanks around the sentence stay in
  // its hash.
  EXPECT_EQ(df::sentence_cache_key("fp", "  Ann\t", " Zoë "),
            sha256_hex(std::string("fp") + '\0' + "sentence-facts/1" + '\0' + "Ann" + '\0' + hash));
  EXPECT_EQ(df::checked_owner("  run-1 "), "run-1");
  EXPECT_THROW(df::checked_owner(" \n "), vesk::py::ValueError);
}

TEST(DerivedFactsCache, OwnersKeepEntriesUntilTheLastPurge) {
  std::string pattern = (fs::temp_directory_path() / "vesk-dfc-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  // Nothing here creates sub, so the cache has to make the parent directory itself.
  const std::string path = dir + "/sub/cache.sqlite3";
  {
    df::ExtractionCache cache(path, "fp");
    EXPECT_EQ(cache.stats().dump(), R"({"schema":"vesk-derived-facts-cache/3","hits":0,"misses":0})");
    EXPECT_FALSE(cache.lookup("k1"));
    cache.store("k1", "h", "{}", std::string("a"));
    // A repeated owner must not need a second purge: b is recorded twice and purged once, and the
    // owners table ends at zero rows.
    cache.record_owner("k1", std::string("b"));
    cache.record_owner("k1", std::string("b"));
    cache.store("k2", "h", "{}", std::nullopt);
    EXPECT_EQ(cache.lookup("k1"), std::optional<std::string>("{}"));
    EXPECT_EQ(cache.hits(), 1);
    EXPECT_EQ(cache.misses(), 1);
    df::ExtractionCache other(path, "other");
    EXPECT_FALSE(other.lookup("k1"));  // entries belong to their fingerprint
    cache.purge_owner("nobody");       // removes only the entry without owners
    EXPECT_FALSE(cache.lookup("k2"));
    cache.purge_owner("a");
    EXPECT_TRUE(cache.lookup("k1"));
    cache.purge_owner("b");
    EXPECT_FALSE(cache.lookup("k1"));
    vesk::sqlite::Connection conn(path);
    EXPECT_EQ(conn.execute("select count(*) from derived_fact_cache_owners").first()->operator[](0).as_int(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace
