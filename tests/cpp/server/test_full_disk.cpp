// A full disk under both HTTP editions and their real store: writes refused
// for lack of space are answered 507 with a message that says so, health
// says "degraded" until the file system shows room for a write again (no
// write needed) or a write succeeds, reads keep answering, and nothing
// acknowledged is lost. The disk fills through a SQLite VFS whose writes
// fail with SQLITE_FULL, as the file system's ENOSPC does; the free space
// health reads comes from the test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/cpp/server/http_test_server.hpp"
#include "tests/cpp/server/process_helpers.hpp"
#include "tests/cpp/temp_dir.hpp"
#include "tests/fake/full_disk_vfs.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/server/full_app.hpp"
#include "vesk_runtime/server/memory_api.hpp"
#include "vesk_runtime/server/selfhost.hpp"

namespace fs = std::filesystem;
using vesk::py::Value;
using vesk::test_support::ScopedEnv;
using vesk::test_support::TestServer;
using vesk::server::kWriteRoom;

namespace {

const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// One edition over a real store at `path`: how to reach it and its health.
struct Edition {
  const char* name;
  const char* health;
  httplib::Headers auth;
};

// Posts a memory; the status and body.
std::pair<int, std::string> remember(httplib::Client& c, const Edition& e, const std::string& text) {
  const std::string body = vesk::py::compact_json(Value::object({{"text", text}, {"namespace", "sdk.disk"}}));
  auto r = c.Post("/v1/memories", e.auth, body, "application/json");
  if (!r) return {-1, ""};
  return {r->status, r->body};
}

// The texts that recall finds for `query` in the test's namespace.
std::vector<std::string> recalled(httplib::Client& c, const Edition& e, const std::string& query) {
  const std::string body =
      vesk::py::compact_json(Value::object({{"query", query}, {"namespace", "sdk.disk"}, {"limit", 50}}));
  auto r = c.Post("/v1/memories/recall", e.auth, body, "application/json");
  std::vector<std::string> out;
  if (!r || r->status != 200) {
    ADD_FAILURE() << "recall failed: " << (r ? r->body : std::string("no reply"));
    return out;
  }
  const Value reply = Value::parse(r->body);
  for (const auto& m : reply["memories"]) out.push_back(m["text"].get<std::string>());
  return out;
}

::testing::AssertionResult holds(const std::vector<std::string>& texts, const std::string& text) {
  if (std::find(texts.begin(), texts.end(), text) != texts.end()) return ::testing::AssertionSuccess();
  std::string listed;
  for (const auto& t : texts) listed += "\n  " + t;
  return ::testing::AssertionFailure() << "recall found:" << listed;
}

// The free space the editions' health reads, set by the test.
constexpr std::uint64_t kRoomy = std::uint64_t{1} << 30;
std::atomic<std::uint64_t> g_free{kRoomy};
std::optional<std::uint64_t> free_space() { return g_free.load(); }

// The memory operations of a real runtime, the free space beside its store
// read from g_free.
class SpaceFromTest : public vesk::MemoryOperations {
 public:
  explicit SpaceFromTest(std::shared_ptr<vesk::MemoryOperations> inner) : inner_(std::move(inner)) {}
  Value remember(const Value& p) override { return inner_->remember(p); }
  Value recall(const Value& p) override { return inner_->recall(p); }
  Value context(const Value& p) override { return inner_->context(p); }
  void check_ready() override { inner_->check_ready(); }
  bool try_check_ready() override { return inner_->try_check_ready(); }
  void close() override { inner_->close(); }
  std::optional<std::uint64_t> free_bytes() const override { return free_space(); }

 private:
  std::shared_ptr<vesk::MemoryOperations> inner_;
};

// The whole course on one edition: a write stored, the disk full (writes
// 507, health 503 "degraded", reads 200), space freed (health 200 within
// 2 s with no write), a write stored, and what was acknowledged still there.
void full_disk_course(vesk::testing::FullDiskVfs& disk, httplib::Client& c,
                      const Edition& e) {
  SCOPED_TRACE(e.name);
  auto health = [&] {
    auto h = c.Get(e.health);
    if (!h) return std::pair<int, std::string>{-1, ""};
    return std::pair<int, std::string>{h->status, Value::parse(h->body)["status"].get<std::string>()};
  };
  ASSERT_EQ(remember(c, e, "The lighthouse keeper logs the tide at dawn.").first, 200);
  EXPECT_EQ(health(), std::make_pair(200, std::string("ok")));
  EXPECT_TRUE(holds(recalled(c, e, "lighthouse keeper tide"), "The lighthouse keeper logs the tide at dawn."));

  disk.set_full(true);
  g_free.store(0);
  for (const char* text : {"The ferry leaves the harbour at noon.", "The baker counts loaves before six."}) {
    const auto [status, body] = remember(c, e, text);
    EXPECT_EQ(status, 507) << body;
    EXPECT_EQ(body, R"({"detail":"Insufficient storage: the disk holding the store is full"})");
  }
  EXPECT_GT(disk.refused(), 0);  // the refusal came from the disk, not a check before it
  EXPECT_EQ(health(), std::make_pair(503, std::string("degraded")));
  // Reads still answer, and still find what was stored before.
  EXPECT_TRUE(holds(recalled(c, e, "lighthouse keeper tide"), "The lighthouse keeper logs the tide at dawn."));
  EXPECT_EQ(health().first, 503);  // a read is no proof of space
  g_free.store(kWriteRoom - 1);
  EXPECT_EQ(health().first, 503);  // less than a write needs

  // Space freed: health says so from the file system, without a write.
  disk.set_full(false);
  g_free.store(kRoomy);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (health().first != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(health(), std::make_pair(200, std::string("ok")));
  ASSERT_EQ(remember(c, e, "The gardener waters the roses at dusk.").first, 200);
  EXPECT_EQ(health(), std::make_pair(200, std::string("ok")));
  // Nothing acknowledged is lost, and the refused writes left nothing.
  EXPECT_TRUE(holds(recalled(c, e, "lighthouse keeper tide"), "The lighthouse keeper logs the tide at dawn."));
  EXPECT_TRUE(holds(recalled(c, e, "gardener roses dusk"), "The gardener waters the roses at dusk."));
  EXPECT_FALSE(holds(recalled(c, e, "ferry harbour noon"), "The ferry leaves the harbour at noon."));
}

struct Env {
  fs::path dir = vesk::testing::make_temp_dir("full-disk");
  ScopedEnv env;
  Env() {
    env.set("VESK_API_TOKEN", std::nullopt);
    env.set("VESK_WEBUI_DIR", (dir / "no-ui").string());
    env.set("VESK_API_CORS_ORIGINS", std::nullopt);
    env.set("VESK_API_RATE_LIMIT_PER_MINUTE", "100000");
    env.set("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", "65535");
    env.set("VESK_JSPACE_BACKEND", std::nullopt);
    env.set("VESK_EMBEDDING_PROVIDER", "hash");
  }
};

}  // namespace

TEST(FullDisk, TheFullEditionAnswers507AndHealthIsDegradedUntilAWriteSucceeds) {
  Env env;
  vesk::testing::FullDiskVfs disk;  // before the store opens, so every connection writes through it
  vesk::runtime::RuntimeOptions ro;
  ro.store_path = (env.dir / "vesk.db").string();
  vesk::server::FullAppOptions options;
  options.runtime = std::make_shared<vesk::runtime::VeskRuntime>(ro);
  options.free_space = &free_space;
  auto built = vesk::server::create_app(std::move(options));
  TestServer server(*built.app);
  httplib::Client c = server.client();
  full_disk_course(disk, c, {"full", "/health", {}});
  // The versioned health reads the same state.
  disk.set_full(true);
  g_free.store(0);
  EXPECT_EQ(remember(c, {"full", "/health", {}}, "The miller grinds corn on Tuesdays.").first, 507);
  auto versioned = c.Get("/v1/health");
  ASSERT_TRUE(versioned);
  EXPECT_EQ(versioned->status, 503);
  // A compile asked to store its records is refused the same way.
  auto compiled = c.Post("/compile", R"({"text": "Ada Lovelace wrote the first program.", "persist": true})",
                         "application/json");
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->status, 507) << compiled->body;
  disk.set_full(false);
  g_free.store(kRoomy);
  compiled = c.Post("/compile", R"({"text": "Ada Lovelace wrote the first program.", "persist": true})",
                    "application/json");
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->status, 200) << compiled->body;
  versioned = c.Get("/v1/health");
  ASSERT_TRUE(versioned);
  EXPECT_EQ(versioned->status, 200);
}

TEST(FullDisk, TheSelfHostedEditionAnswers507AndHealthIsDegradedUntilAWriteSucceeds) {
  Env env;
  vesk::testing::FullDiskVfs disk;
  auto runtime = std::make_shared<SpaceFromTest>(vesk::open_memory_runtime((env.dir / "vesk.db").string()));
  auto built = vesk::selfhost::create_selfhost_app(runtime, TOKEN, nullptr);
  TestServer server(*built.app);
  httplib::Client c = server.client();
  full_disk_course(disk, c, {"selfhost", "/v1/health", {{"Authorization", "Bearer " + TOKEN}}});
}
