// Derived-facts policies, fingerprints and the store manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vesk_runtime/derived_facts/manifest.hpp"
#include "vesk_runtime/derived_facts/policies.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/paths.hpp"

namespace {

namespace df = vesk::derived_facts;
namespace fs = std::filesystem;
using vesk::py::Value;

// Follows a policy name from its normalised form to a configuration payload, its fingerprint, and
// the manifest file that ties a store directory to that configuration. The first call on a fresh
// store writes the manifest and returns false; later calls return true if the configuration
// matches and throw if it does not. The off path reads the same file but refuses a store set up
// with another policy. Tests that touch the disk work in a temporary directory, which is deleted
// when its owner leaves scope, also after a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vesk-df-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

// The temporary stream is flushed and closed at the end of the statement, so the next call already
// sees the new bytes; earlier content is truncated.
void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Changing only the model is enough to give a different fingerprint, which the mismatch and
// concurrency tests use.
Value sample_payload(const std::string& model = "m") {
  return df::enabled_payload(df::kGroundedClmV1, df::kDefaultCacheName, Value{{"model", model}, {"kind", "ollama"}});
}

// An empty result means that nothing was thrown. Exceptions outside the vesk::py::Exception
// hierarchy pass through and fail the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const vesk::py::Exception& e) {
    return e.what();
  }
  return "";
}

TEST(DerivedFactsPolicy, ResolvesNormalisedNamesAndRefusesOthers) {
  ::unsetenv("VESK_DERIVED_FACTS_POLICY");
  EXPECT_EQ(df::resolve_policy(std::nullopt), "off");
  ::setenv("VESK_DERIVED_FACTS_POLICY", "grounded-clm/2", 1);
  EXPECT_EQ(df::resolve_policy(std::nullopt), "grounded-clm/2");
  EXPECT_EQ(df::resolve_policy(std::string("   ")), "off");  // a given value wins over the environment
  EXPECT_EQ(df::resolve_policy(std::string("")), "off");
  ::unsetenv("VESK_DERIVED_FACTS_POLICY");
  EXPECT_EQ(df::resolve_policy(std::string("  Grounded-CLM/1  ")), "grounded-clm/1");
  // The message quotes the name after trimming and lower-casing, not as it was given.
  EXPECT_EQ(error_of([] { df::resolve_policy(std::string(" Grounded-CLM/9 ")); }),
            "unsupported derived-facts policy 'grounded-clm/9'");
  EXPECT_EQ(df::derived_facts_policies().size(), 5u);
}

TEST(DerivedFactsPolicy, EnabledAndFingerprint) {
  for (const std::string& name : df::derived_facts_policies()) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((df::DerivedFactsConfig{name, "", Value::object(), std::nullopt}.enabled()), name != "off") << name;
  }
  // Being different from off is not enough: an unknown policy name is not enabled.
  EXPECT_FALSE((df::DerivedFactsConfig{"grounded-clm/7", "", Value::object(), std::nullopt}.enabled()));
  EXPECT_EQ(df::fingerprint(df::off_payload()),
            vesk::py::sha256_hex(R"({"policy":"off","schema":"vesk-derived-facts-config/1"})"));
  EXPECT_EQ(df::fingerprint(Value{{"b", 1}, {"a", Value{{"y", 2}, {"x", 3}}}}),
            df::fingerprint(Value{{"a", Value{{"x", 3}, {"y", 2}}}, {"b", 1}}));
  const Value& embedding = df::embedding_config();
  EXPECT_EQ(embedding.size(), 7u);
  EXPECT_EQ(embedding["name"], "st:BAAI/bge-small-en-v1.5@5c38ec7c405ec4b44b94cc5a9bb96e735b38267a");
  EXPECT_EQ(sample_payload().size(), 11u);
}

TEST(DerivedFactsManifest, WritesOnceInItsLayoutAndResumes) {
  TempDir dir;
  const std::string root = dir / "store/nested";
  const Value payload = sample_payload();
  const std::string fp = df::fingerprint(payload);
  EXPECT_FALSE(df::write_or_validate_manifest(root, payload, fp));
  const std::string path = root + "/.vesk-derived-facts.json";
  const std::string bytes = vesk::py::read_file_bytes(path);
  EXPECT_EQ(bytes.substr(0, 16), "{\n  \"config\": {\n");
  EXPECT_NE(bytes.find("\n  \"fingerprint\": \"" + fp + "\",\n  \"schema\": \"vesk-derived-facts-config/1\"\n}\n"),
            std::string::npos);
  // Six blanks mark the third level: these keys sit in an object inside config.
  EXPECT_NE(bytes.find("      \"dimension\": 384,\n      \"local_files_only\": true,\n"), std::string::npos);
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_NE(bytes[bytes.size() - 2], '\n');
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(df::write_or_validate_manifest(root, payload, fp));
  EXPECT_EQ(vesk::py::read_file_bytes(path), bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);  // no temporary left

  // A reformatted manifest still matches; a changed configuration is refused and nothing is written.
  write(path, vesk::py::canonical_json(Value{{"schema", "vesk-derived-facts-config/1"}, {"config", payload},
                                             {"fingerprint", fp}}));
  EXPECT_TRUE(df::write_or_validate_manifest(root, payload, fp));
  const Value other = sample_payload("other");
  EXPECT_EQ(error_of([&] { df::write_or_validate_manifest(root, other, df::fingerprint(other)); }),
            "derived-facts configuration does not match the existing shadow store manifest at " + path);
  write(path, "{not json");
  EXPECT_EQ(error_of([&] { df::write_or_validate_manifest(root, payload, fp); }),
            "invalid derived-facts store manifest: " + path);
}

TEST(DerivedFactsManifest, FreshStoreRefusesNonEmptyDatabases) {
  TempDir dir;
  const Value payload = sample_payload();
  const std::string fp = df::fingerprint(payload);
  write(dir / "empty.db", "");
  write(dir / "b.db-wal", "x");
  write(dir / "a.db-shm", "x");
  write(dir / "c.DB", "x");
  // Of the two offending files the first by name is reported, although b.db-wal was written
  // earlier. The empty file and the upper-case suffix do not count as databases, as the success
  // below with both still present confirms.
  EXPECT_EQ(error_of([&] { df::write_or_validate_manifest(dir.str(), payload, fp); }),
            "grounded-clm/1 requires a fresh shadow store; found existing database " + (dir / "a.db-shm"));
  // A refusal must leave no manifest, or the next call would treat the store as already
  // configured.
  EXPECT_FALSE(fs::exists(dir / ".vesk-derived-facts.json"));
  fs::remove(dir / "a.db-shm");
  fs::remove(dir / "b.db-wal");
  EXPECT_FALSE(df::write_or_validate_manifest(dir.str(), payload, fp));
  write(dir / "warm.db", "x");  // a manifested store resumes whatever it holds
  EXPECT_TRUE(df::write_or_validate_manifest(dir.str(), payload, fp));
}

// Several processes configuring one fresh store: exactly one writes the
// manifest; the others validate the one it wrote.
TEST(DerivedFactsManifest, ConcurrentFirstConfigurationHasOneWriter) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    std::atomic<int> writers{0}, refused{0}, ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        // Every thread has its own model, so the five that lose find a foreign fingerprint and are
        // refused instead of resuming.
        const Value payload = sample_payload("model-" + std::to_string(i));
        ready.fetch_add(1);
        // Spinning until all six are ready makes the calls start close together, which gives the
        // race a chance to occur.
        while (ready.load() < 6) {
        }
        try {
          if (!df::write_or_validate_manifest(dir.str(), payload, df::fingerprint(payload))) writers.fetch_add(1);
        } catch (const vesk::py::RuntimeError&) {
          refused.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(writers.load(), 1) << "round " << round;
    ASSERT_EQ(refused.load(), 5);
  }
}

TEST(DerivedFactsManifest, OffPathRefusesEnrichedOrInvalidManifests) {
  TempDir dir;
  const std::string path = dir / ".vesk-derived-facts.json";
  EXPECT_NO_THROW(df::refuse_enriched_store_on_off_path(dir.str()));
  EXPECT_NO_THROW(df::refuse_enriched_store_on_off_path(dir / "missing"));
  struct Case {
    std::string bytes, message;
  };
  const std::string invalid = "invalid derived-facts store manifest: " + path;
  const std::string enriched = "the derived-facts off baseline cannot reuse an enriched shadow store: " + path;
  // A config without a policy key is invalid, whereas a policy that is present but null counts as
  // not off and is reported as enriched. The last case expects no exception.
  const std::vector<Case> cases = {
      {"[]", invalid},
      {"{\"config\": []}", invalid},
      {"{\"config\": {}}", invalid},
      {"\"text\"", invalid},
      {"{", invalid},
      {R"({"config": {"policy": "grounded-clm/2"}})", enriched},
      {R"({"config": {"policy": null}})", enriched},
      {R"({"config": {"policy": "off"}})", ""},
  };
  for (const Case& c : cases) {
    write(path, c.bytes);
    EXPECT_EQ(error_of([&] { df::refuse_enriched_store_on_off_path(dir.str()); }), c.message) << c.bytes;
  }
  // The byte 0xff cannot occur in UTF-8, and the decoding error keeps its own type instead of
  // becoming the invalid-manifest message.
  write(path, "{\"config\": {\"policy\": \"\xff\"}}");
  EXPECT_THROW(df::refuse_enriched_store_on_off_path(dir.str()), vesk::py::UnicodeDecodeError);
}

}  // namespace
