// The self-hosted edition: routes, statuses and bodies through real sockets,
// its settings checks, its command line and the drain on SIGTERM.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/cpp/server/http_test_server.hpp"
#include "tests/cpp/server/process_helpers.hpp"
#include "tests/fake/fake_memory.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/server/memory_api.hpp"
#include "vesk_runtime/server/selfhost.hpp"

using namespace vesk;
using test_support::EnvMap;

namespace {

const std::string TOKEN = "0123456789abcdef0123456789abcdef";
// The fix every refusal of a token file that cannot be used ends with.
const std::string TOKEN_FILE_FIX =
    ": write a token of at least 32 characters to a file of your own, mode 0600, and name it in "
    "VESK_API_TOKEN_FILE, or set VESK_API_TOKEN";
const httplib::Headers AUTH = {{"Authorization", "Bearer " + TOKEN}};

using Env = test_support::ScopedEnv;

template <class F>
std::string runtime_error_of(F&& f) {
  try {
    f();
  } catch (const py::RuntimeError& e) {
    return e.what();
  }
  return "<no RuntimeError>";
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Served {
  std::shared_ptr<test_support::FakeMemory> fake = std::make_shared<test_support::FakeMemory>();
  selfhost::SelfhostApp built;
  std::unique_ptr<test_support::TestServer> server;
  explicit Served(std::shared_ptr<server::ShutdownState> state = nullptr) {
    built = selfhost::create_selfhost_app(fake, TOKEN, state);
    server = std::make_unique<test_support::TestServer>(*built.app);
  }
  httplib::Client client() const { return server->client(); }
};

}  // namespace

TEST(SelfhostApp, HealthNeedsNoTokenAndHeadHasNoBody) {
  Served s;
  auto c = s.client();
  auto r = c.Get("/v1/health", {{"Authorization", "Bearer wrong"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"status":"ok","api_version":"v1","edition":"compiled-self-host"})");
  auto h = c.Head("/v1/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());
  // The readiness outcome is cached: one check for these probes.
  EXPECT_EQ(s.fake->ready_checks.load(), 1);
  auto post = c.Post("/v1/health", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST(SelfhostApp, DegradedWhenNotReady) {
  Served s;
  s.fake->ready = false;
  auto r = s.client().Get("/v1/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"status":"degraded","api_version":"v1","edition":"compiled-self-host"})");
}

TEST(SelfhostApp, MemoryRoutesBehindTheToken) {
  Env env;
  env.set("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", "1000");
  Served s;
  auto c = s.client();
  for (const std::optional<std::string>& auth :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("bearer " + TOKEN),
        std::optional<std::string>("Bearer  " + TOKEN), std::optional<std::string>("Bearer " + TOKEN + "x"),
        std::optional<std::string>("Bearer caf\xc3\xa9")}) {
    httplib::Headers h;
    if (auth) h.emplace("Authorization", *auth);
    auto r = c.Post("/v1/memories", h, R"({"text":"x"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << auth.value_or("<none>");
    EXPECT_EQ(r->body, R"({"detail":"Missing or invalid bearer token"})");
  }
  auto rem = c.Post("/v1/memories", AUTH, R"({"text":"the deploy key rotates on Mondays"})", "application/json");
  ASSERT_TRUE(rem);
  EXPECT_EQ(rem->status, 200);
  const auto receipt = py::json_loads(rem->body);
  EXPECT_EQ(receipt["accepted"], true);
  EXPECT_EQ(receipt["receipt_id"].get<std::string>().substr(0, 5), "rcpt_");

  auto rec = c.Post("/v1/memories/recall", AUTH, R"({"query":"deploy key"})", "application/json");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, 200);
  EXPECT_EQ(py::json_loads(rec->body)["memories"][0]["text"], "the deploy key rotates on Mondays");
  auto ctx = c.Post("/v1/context", AUTH, R"({"query":"deploy"})", "application/json");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(py::json_loads(ctx->body)["context"], "- the deploy key rotates on Mondays");

  auto bad = c.Post("/v1/memories", AUTH, R"({"text":"   "})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"detail":"text is required"})");
  auto broken = c.Post("/v1/memories", AUTH, R"({"text":"FAIL"})", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, R"({"detail":"Internal server error"})");
  auto list = c.Post("/v1/memories", AUTH, "[]", "application/json");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 422);
  for (const char* path : {"/docs", "/redoc", "/openapi.json", "/v1/memories/"}) {
    auto nf = c.Get(path);
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->status, std::string(path) == "/v1/memories/" ? 307 : 404) << path;
  }
  httplib::Request opt;
  opt.method = "OPTIONS";
  opt.path = "/v1/memories";
  auto o = c.send(opt);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 405);
}

TEST(SelfhostApp, BusyStoreIs503AndAFullDiskDegradesHealth) {
  Env env;
  env.set("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", "1000");
  Served s;
  auto c = s.client();
  for (const char* text : {"BUSY", "NO CONNECTION"}) {
    auto r = c.Post("/v1/memories", AUTH, std::string("{\"text\":\"") + text + "\"}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << text;
    EXPECT_EQ(r->body, R"({"detail":"Service overloaded, retry later"})") << text;
    EXPECT_EQ(r->get_header_value("Retry-After"), "1") << text;
  }
  auto health = [&] {
    auto h = c.Get("/v1/health");
    return h ? h->status : 0;
  };
  EXPECT_EQ(health(), 200);  // a busy store is no lasting fault
  auto full = c.Post("/v1/memories", AUTH, R"({"text":"DISK FULL"})", "application/json");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 507);
  EXPECT_EQ(full->body, R"({"detail":"Insufficient storage: the disk holding the store is full"})");
  EXPECT_EQ(health(), 503);
  auto read = c.Post("/v1/memories/recall", AUTH, R"({"query":"x"})", "application/json");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(health(), 503);  // reads still work, writes do not
  auto written = c.Post("/v1/memories", AUTH, R"({"text":"room again"})", "application/json");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, 200);
  EXPECT_EQ(health(), 200);
}

// A memory whose record ids another namespace already holds is refused as
// a conflict the request caused: 409 with the refusal, never a bare 500, and
// nothing is moved.
TEST(SelfhostApp, AConflictWithAStoredRecordIs409WithItsMessage) {
  Env env;
  env.set("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", "1000");
  std::string dir = (std::filesystem::temp_directory_path() / "selfhost-conflict-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/vesk.db";
  const std::string text = "The ferry captain counts the gulls at noon.";
  std::string first;
  {
    runtime::RuntimeOptions o;
    o.store_path = path;
    runtime::VeskRuntime rt(o);
    mirl::IRBatch taken = rt.compile_memory(text, "x", "sdk.default", "thread", std::nullopt);
    for (auto& r : taken.records) r.ns = "elsewhere";
    const auto report = rt.persist_ir(taken);
    first = *std::min_element(report.stored_ids.begin(), report.stored_ids.end());
    rt.close();
  }
  auto built = selfhost::create_selfhost_app(open_memory_runtime(path), TOKEN);
  test_support::TestServer server(*built.app);
  auto c = server.client();
  auto r = c.Post("/v1/memories", AUTH, py::compact_json(py::Value{{"text", text}}), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, py::compact_json(py::Value{
                         {"detail", "record '" + first +
                                        "' is stored in namespace 'elsewhere' and scope 'thread'; refusing to move it "
                                        "to namespace 'sdk.default' and scope 'thread'"}}));
  auto other = c.Post("/v1/memories", AUTH, R"({"text":"Another note entirely."})", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

TEST(SelfhostApp, FreshAddressesCannotResetALimitedToken) {
  Env env;
  env.set("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", "2");
  env.set("VESK_API_RATE_LIMIT_MAX_KEYS", "3");
  Served s;
  const std::string remember = "POST /v1/memories HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                               "Authorization: Bearer " + TOKEN +
                               "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"text\":1}";
  const std::string health = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const int port = s.server->port();
  auto status = [&](const std::string& request, const char* from) {
    return test_support::raw_status(test_support::raw_exchange(port, request, from));
  };
  EXPECT_EQ(status(remember, "127.0.0.1"), 400);  // admitted (the text is refused)
  EXPECT_EQ(status(remember, "127.0.0.1"), 400);
  EXPECT_EQ(status(remember, "127.0.0.1"), 429);  // the token's limit is reached
  // Unauthenticated probes from fresh addresses fill their table (the
  // token's key is kept apart), then find it full.
  EXPECT_EQ(status(health, "127.0.0.2"), 200);
  EXPECT_EQ(status(health, "127.0.0.3"), 200);
  EXPECT_EQ(status(health, "127.0.0.4"), 200);
  for (const char* from : {"127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
    const std::string reply = test_support::raw_exchange(port, health, from);
    EXPECT_EQ(test_support::raw_status(reply), 429) << from;
    EXPECT_NE(reply.find("Retry-After: 60"), std::string::npos) << from;
  }
  EXPECT_EQ(status(remember, "127.0.0.1"), 429);  // still limited
  EXPECT_EQ(status(health, "127.0.0.2"), 200);    // known keys go on within their limits
}

TEST(SelfhostApp, RateLimitAndBodyLimitOrder) {
  Env env;
  env.set("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", "2");
  env.set("VESK_API_MAX_BODY_BYTES", "64");
  Served s;
  auto c = s.client();
  // Over the body limit: 413 before the gate and the guard, without a token,
  // and nothing is charged to the rate limit.
  for (int i = 0; i < 3; ++i) {
    auto big = c.Post("/v1/memories", std::string(65, ' '), "application/json");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, R"({"detail":"Request body exceeds 64 bytes"})");
  }
  EXPECT_EQ(s.built.state->snapshot().second, 0);
  // A wrong token spends the address's budget; then 429, not 401.
  auto wrong = c.Post("/v1/memories", {{"Authorization", "Bearer nope"}}, R"({"text":"a"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto health = c.Get("/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  for (const char* auth : {"Bearer nope", "Bearer other", ""}) {
    httplib::Headers h;
    if (*auth) h.emplace("Authorization", auth);
    auto limited = c.Post("/v1/memories", h, R"({"text":"a"})", "application/json");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429) << auth;
    EXPECT_EQ(limited->get_header_value("Retry-After"), "60");
    EXPECT_EQ(limited->body, R"({"detail":"Rate limit exceeded"})");
  }
  // The valid token is keyed on its own.
  for (int i = 0; i < 2; ++i) {
    auto ok = c.Post("/v1/memories", AUTH, R"({"text":"a"})", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
  auto third = c.Post("/v1/memories", AUTH, R"({"text":"a"})", "application/json");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429);
}

TEST(SelfhostApp, ShutdownGateAnswers503) {
  auto state = std::make_shared<server::ShutdownState>();
  Served s(state);
  state->trigger_shutdown();
  auto c = s.client();
  for (const char* path : {"/v1/health", "/nope"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"status":"shutting_down"})");
  }
}

TEST(SelfhostApp, BuildRefusals) {
  auto fake = std::make_shared<test_support::FakeMemory>();
  EXPECT_EQ(runtime_error_of([&] { selfhost::create_selfhost_app(fake, std::string("")); }),
            "self-host API token is required");
  EXPECT_EQ(runtime_error_of([&] { selfhost::create_selfhost_app(fake, std::nullopt); }),
            "self-host API token is required");
  Env env;
  for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
           {"0", "VESK_SELFHOST_RATE_LIMIT_PER_MINUTE must be between 1 and 65535"},
           {"65536", "VESK_SELFHOST_RATE_LIMIT_PER_MINUTE must be between 1 and 65535"},
           {"", "VESK_SELFHOST_RATE_LIMIT_PER_MINUTE must be an integer"},
           {"1.5", "VESK_SELFHOST_RATE_LIMIT_PER_MINUTE must be an integer"}}) {
    env.set("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", value);
    EXPECT_EQ(runtime_error_of([&] { selfhost::create_selfhost_app(fake, TOKEN); }), message) << value;
  }
  env.set("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", " 60 ");
  EXPECT_EQ(selfhost::create_selfhost_app(fake, TOKEN).limiter->limit_per_minute(), 60);
  env.set("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", std::nullopt);
  EXPECT_EQ(selfhost::create_selfhost_app(fake, TOKEN).limiter->limit_per_minute(), 120);
}

TEST(SelfhostSettings, RequiredSecret) {
  Env env;
  const std::string dir = test_support::temp_dir();
  const std::string file = dir + "/token_" + std::to_string(::getpid());
  const std::string missing = dir + "/missing_token_file";
  auto secret = [] {
    return selfhost::read_required_secret("VESK_API_TOKEN", "VESK_API_TOKEN_FILE", "/nonexistent/api_token");
  };
  env.set("VESK_API_TOKEN", std::nullopt);
  env.set("VESK_API_TOKEN_FILE", std::nullopt);
  EXPECT_EQ(runtime_error_of(secret), "the token file /nonexistent/api_token does not exist" + TOKEN_FILE_FIX);
  std::ofstream(file) << "  " << TOKEN << "\n";
  ::chmod(file.c_str(), 0600);
  env.set("VESK_API_TOKEN_FILE", file);
  EXPECT_EQ(secret(), TOKEN);
  env.set("VESK_API_TOKEN", TOKEN);
  EXPECT_EQ(runtime_error_of(secret), "set only one of VESK_API_TOKEN or VESK_API_TOKEN_FILE");
  env.set("VESK_API_TOKEN", "   ");
  EXPECT_EQ(runtime_error_of(secret), "VESK_API_TOKEN is set but empty");
  env.set("VESK_API_TOKEN", " " + TOKEN + " ");
  env.set("VESK_API_TOKEN_FILE", missing);
  EXPECT_EQ(secret(), TOKEN);
  env.set("VESK_API_TOKEN", TOKEN.substr(1));
  EXPECT_EQ(runtime_error_of(secret), "self-host API token must contain at least 32 characters");
  // An empty file setting names the working directory, which exists.
  env.set("VESK_API_TOKEN", TOKEN);
  env.set("VESK_API_TOKEN_FILE", "");
  EXPECT_EQ(runtime_error_of(secret), "set only one of VESK_API_TOKEN or VESK_API_TOKEN_FILE");
  env.set("VESK_API_TOKEN", std::nullopt);
  EXPECT_EQ(runtime_error_of(secret), "the token file . is a folder, not a regular file" + TOKEN_FILE_FIX);
  std::ofstream(file, std::ios::trunc) << "\xff" << TOKEN;
  env.set("VESK_API_TOKEN_FILE", file);
  EXPECT_THROW(secret(), py::ValueError);
  ::unlink(file.c_str());
}

// A private folder for token files (`file`, `link`) with the token read
// from the file setting only; removed at the end.
class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VESK_API_TOKEN", std::nullopt);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static std::string secret() {
    return selfhost::read_required_secret("VESK_API_TOKEN", "VESK_API_TOKEN_FILE", "/nonexistent/api_token");
  }
  Env env;
  const std::string dir = test_support::temp_dir() + "/token_file_" + std::to_string(::getpid());
  const std::string file = dir + "/token";
  const std::string link = dir + "/link";
};

// Whoever may write the token file chooses the token: a file of another user
// (root aside) or one its group or others may write is refused before it is
// read, whether named directly or through a symbolic link; one others may
// read is used with a warning naming it.
TEST_F(TokenFile, OwnerAndMode) {
  const std::string writable = ", so its token may be someone else's: let only its owner write it (chmod go-w ";
  struct Case {
    mode_t mode;
    bool through_link;
    std::string error;  // empty: the token is used
    bool warned;
  };
  const std::vector<Case> cases = {
      {0600, false, "", false},
      {0640, false, "", false},
      {0400, false, "", false},
      {0644, false, "", true},
      {0604, true, "", true},
      {0600, true, "", false},
      {0620, false, "the token file " + file + " may be written by its group (mode 0620)" + writable + file +
                        ") and put a new token in it", false},
      {0602, false, "the token file " + file + " may be written by others (mode 0602)" + writable + file +
                        ") and put a new token in it", false},
      {0666, false, "the token file " + file + " may be written by others (mode 0666)" + writable + file +
                        ") and put a new token in it", false},
      {0660, true, "the token file " + link + " may be written by its group (mode 0660)" + writable + link +
                       ") and put a new token in it", false},
  };
  for (const Case& k : cases) {
    std::ofstream(file, std::ios::trunc) << TOKEN << "\n";
    ASSERT_EQ(::chmod(file.c_str(), k.mode), 0);
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::string named = k.through_link ? link : file;
    env.set("VESK_API_TOKEN_FILE", named);
    ::testing::internal::CaptureStderr();
    const std::string got = k.error.empty() ? secret() : runtime_error_of(secret);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, k.error.empty() ? TOKEN : k.error) << std::oct << k.mode;
    const std::string warning = "warning: the token file " + named + " may be read by others (mode " +
                                (k.mode == 0644 ? "0644" : "0604") + "); chmod o-r " + named +
                                " keeps the token private\n";
    EXPECT_EQ(err, k.warned ? warning : "") << std::oct << k.mode;
  }
}

// Another user's file, even one only its owner may write, named directly or
// through a link of this user's. Only root can give a file away.
TEST_F(TokenFile, OfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  std::ofstream(file) << TOKEN << "\n";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const uid_t nobody = 65534;
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
  const std::string owned = "the token file " + file +
                            " is owned by another user (uid 65534), not by the user running the server (uid 0) or "
                            "root, so its token may be someone else's: write a token to a file of your own, mode "
                            "0600, and name it in VESK_API_TOKEN_FILE";
  env.set("VESK_API_TOKEN_FILE", file);
  EXPECT_EQ(runtime_error_of(secret), owned);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(runtime_error_of(secret), owned);
  env.set("VESK_API_TOKEN_FILE", link);
  EXPECT_NE(runtime_error_of(secret).find("the token file " + link + " is owned by another user (uid 65534)"),
            std::string::npos);
  // Root's own file is used.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(secret(), TOKEN);
}

// A name that holds no file the server can read is refused naming the file,
// why and the fix, never the token: nothing there (a symbolic link to nothing
// included), something there that is not a regular file (a device would read
// as empty, a FIFO would hold start-up), or a file that cannot be read.
TEST_F(TokenFile, Unusable) {
  const std::string fifo = dir + "/fifo", folder = dir + "/folder", socket_path = dir + "/socket";
  const std::string loop = dir + "/loop", unreadable = dir + "/unreadable";
  std::ofstream(file) << TOKEN << "\n";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  std::ofstream(unreadable) << TOKEN << "\n";
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  ASSERT_EQ(::symlink((dir + "/gone").c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string me = std::to_string(::geteuid());
  struct Case {
    std::string path;
    std::string why;
  };
  std::vector<Case> cases = {
      {dir + "/missing", "does not exist"},
      {dir + "/missing_folder/token", "does not exist"},
      {file + "/token", "does not exist"},  // below a regular file
      {link, "does not exist (it is a symbolic link to a missing file)"},
      {folder, "is a folder, not a regular file"},
      {fifo, "is a FIFO, not a regular file"},
      {"/dev/null", "is a device, not a regular file"},
      {socket_path, "is a socket, not a regular file"},
      {loop, "cannot be read (Too many levels of symbolic links)"},
      // A regular file of this user's whose reading fails: its first bytes
      // are the process's unmapped page zero.
      {"/proc/self/mem", "cannot be read (Input/output error)"},
  };
  // Root reads a file whatever its mode.
  if (::geteuid() != 0) cases.push_back({unreadable, "cannot be read by the user running the server (uid " + me + ")"});
  for (const Case& k : cases) {
    env.set("VESK_API_TOKEN_FILE", k.path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_error_of(secret), "the token file " + k.path + " " + k.why + TOKEN_FILE_FIX);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << k.path;
  }
  ::close(listening);
  // Nothing was made or changed at the names refused.
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/gone"));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(SelfhostSettings, EmbeddingProviderProfileAndPaths) {
  Env env;
  ::testing::internal::CaptureStdout();
  env.set("VESK_EMBEDDING_PROVIDER", std::nullopt);
  selfhost::configure_embedding_provider();
  EXPECT_STREQ(std::getenv("VESK_EMBEDDING_PROVIDER"), "hash");
  env.set("VESK_EMBEDDING_PROVIDER", "  SBERT ");
  selfhost::configure_embedding_provider();
  EXPECT_STREQ(std::getenv("VESK_EMBEDDING_PROVIDER"), "sbert");
  env.set("VESK_EMBEDDING_PROVIDER", "openai");
  env.set("VESK_EMBEDDING_API_KEY_ENV", "MY_KEY");
  env.set("MY_KEY", "sk-secret");
  env.set("VESK_EMBEDDING_MODEL", std::nullopt);
  selfhost::configure_embedding_provider();
  env.set("VESK_PGVECTOR_DSN", "   ");
  selfhost::validate_vector_backend();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[vesk-selfhost] embeddings: hash (built-in)\n"
            "[vesk-selfhost] embeddings: sbert (local model)\n"
            "[vesk-selfhost] embeddings: external API (text-embedding-3-small)\n"
            "[vesk-selfhost] vectors: sqlite\n");
  env.set("VESK_EMBEDDING_PROVIDER", "openai-compatible");
  env.set("MY_KEY", "  ");
  EXPECT_EQ(runtime_error_of(selfhost::configure_embedding_provider),
            "VESK_EMBEDDING_PROVIDER is 'openai' but MY_KEY is empty. Set MY_KEY, or set "
            "VESK_EMBEDDING_PROVIDER=hash to run without an embedding API.");
  env.set("VESK_EMBEDDING_PROVIDER", " ");
  EXPECT_EQ(runtime_error_of(selfhost::configure_embedding_provider),
            "VESK_EMBEDDING_PROVIDER is not supported; choose one of: hash, openai, openai-compatible, "
            "sentence-transformers");

  env.set("VESK_RETRIEVAL_PROFILE", " Broad ");
  selfhost::validate_retrieval_profile();
  env.set("VESK_RETRIEVAL_PROFILE", "   ");
  selfhost::validate_retrieval_profile();
  env.set("VESK_RETRIEVAL_PROFILE", "wide");
  EXPECT_EQ(runtime_error_of(selfhost::validate_retrieval_profile),
            "VESK_RETRIEVAL_PROFILE is not recognized; choose one of: broad, compact");

  env.set("VESK_SERVER_DB", "  ");
  env.set("VESK_DB_PATH", " /data/m.db ");
  EXPECT_EQ(selfhost::default_db_path(), "/data/m.db");
  env.set("VESK_SERVER_DB", "/srv/a.db");
  EXPECT_EQ(selfhost::default_db_path(), "/srv/a.db");
  env.set("VESK_SERVER_DB", std::nullopt);
  env.set("VESK_DB_PATH", "~/m.db");
  EXPECT_EQ(selfhost::default_db_path(), "~/m.db");
  env.set("VESK_DB_PATH", std::nullopt);
  EXPECT_EQ(selfhost::default_db_path(), "/var/lib/vesk/vesk.db");
}

TEST(SelfhostSettings, UnreachableVectorStoreNamesNoDsn) {
  Env env;
  const int port = free_port();
  env.set("VESK_PGVECTOR_DSN", "postgresql://admin:hunter2@127.0.0.1:" + std::to_string(port) + "/db");
  ::testing::internal::CaptureStdout();
  const std::string message = runtime_error_of([] { selfhost::validate_vector_backend(0, -1.0); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(message,
            "VESK_PGVECTOR_DSN is invalid or unreachable (OperationalError); verify the value and "
            "database availability");
  env.set("VESK_PGVECTOR_DSN", "host=127.0.0.1 port");
  EXPECT_NE(runtime_error_of([] { selfhost::validate_vector_backend(2, 0.0); }).find("(ProgrammingError)"),
            std::string::npos);
}

TEST(SelfhostCommandLine, UsageAndStartupErrors) {
  const std::string prog = VESK_FAKE_SELFHOST;
  const EnvMap base = {{"VESK_API_TOKEN", TOKEN}, {"VESK_API_TOKEN_FILE", "/nonexistent/t"},
                       {"VESK_DEBUG", std::nullopt}, {"VESK_SELFHOST_PORT", std::nullopt}};
  auto with = [&](EnvMap extra) {
    EnvMap e = base;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  struct Case {
    std::vector<std::string> args;
    EnvMap env;
    int status;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"--port", "0"}, base, 2, "vesk-selfhost: error: argument --port: port must be between 1 and 65535\n"},
      {{"--port", "65536"}, base, 2, "argument --port: port must be between 1 and 65535"},
      {{"--port", "http"}, base, 2, "argument --port: port must be an integer"},
      {{"--bogus"}, base, 2, "unrecognized arguments: --bogus"},
      {{"--db", "   "}, base, 2, "error: --db path must be non-empty\n"},
      {{}, with({{"VESK_SELFHOST_PORT", ""}}), 2, "error: VESK_SELFHOST_PORT must be an integer\n"},
      {{"--port", "1"}, with({{"VESK_API_TOKEN", std::nullopt}}), 2,
       "error: the token file /nonexistent/t does not exist" + TOKEN_FILE_FIX + "\n"},
      {{"--db", " "}, with({{"VESK_DEBUG", " Yes"}}), 1, "ValueError: --db path must be non-empty"},
      {{"--db", " "}, with({{"VESK_DEBUG", "2"}}), 2, "error: --db path must be non-empty"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> argv{prog};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    auto r = test_support::run(argv, k.env);
    EXPECT_EQ(r.status, k.status) << k.err_part << "\n" << r.err;
    EXPECT_NE(r.err.find(k.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(TOKEN), std::string::npos);
  }
  auto help = test_support::run({prog, "--help"}, base);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Run the VESK self-host memory service"), std::string::npos);
  EXPECT_NE(help.out.find("Bind port (default: VESK_SELFHOST_PORT or 8765)"), std::string::npos);
}

// A FIFO named as the token file would hold start-up until something
// writes to it: the program refuses it and exits at once.
TEST(SelfhostCommandLine, FifoTokenFileIsRefusedPromptly) {
  const std::string fifo = test_support::temp_dir() + "/token_fifo_" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test_support::Process server({VESK_FAKE_SELFHOST, "--host", "127.0.0.1", "--port", std::to_string(free_port())},
                               {{"VESK_API_TOKEN", std::nullopt}, {"VESK_API_TOKEN_FILE", fifo}});
  const std::optional<int> status = server.wait_for(10);
  ::unlink(fifo.c_str());
  ASSERT_TRUE(status.has_value()) << "start-up blocked on the FIFO";
  EXPECT_EQ(*status, 2);
  EXPECT_NE(server.err().find("error: the token file " + fifo + " is a FIFO, not a regular file" + TOKEN_FILE_FIX +
                              "\n"),
            std::string::npos)
      << server.err();
}

// Waits until the server has begun the request that sleeps `ms`.
static bool request_in_flight(test_support::Process& server, int ms) {
  const std::string line = "sleeping " + std::to_string(ms) + " ms\n";
  for (int i = 0; i < 500; ++i) {
    if (server.err().find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SelfhostCommandLine, DrainsInFlightRequestOnSigterm) {
  const int port = free_port();
  test_support::Process server(
      {VESK_FAKE_SELFHOST, "--host", "127.0.0.1", "--port", std::to_string(port), "--db", "/unused.db"},
      {{"VESK_API_TOKEN", TOKEN}, {"VESK_API_TOKEN_FILE", "/nonexistent/t"}, {"VESK_SHUTDOWN_TIMEOUT", "10"}});
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    up = server.err().find("serving on") != std::string::npos;
  }
  ASSERT_TRUE(up) << server.err();
  EXPECT_NE(server.out().find("[vesk-selfhost] embeddings: hash (built-in)\n[vesk-selfhost] vectors: sqlite\n"),
            std::string::npos);
  int slow_status = -1;
  std::thread slow([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    auto r = c.Post("/v1/memories/recall", AUTH, R"({"query":"SLEEP 1200"})", "application/json");
    slow_status = r ? r->status : 0;
  });
  EXPECT_TRUE(request_in_flight(server, 1200)) << server.err();
  ::kill(server.pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    // New connections are no longer accepted.
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1, 0);
    auto r = c.Get("/v1/health");
    EXPECT_TRUE(!r || r->status == 503);
  }
  slow.join();
  EXPECT_EQ(slow_status, 200);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

TEST(SelfhostCommandLine, DrainTimeoutAbandonsStuckRequests) {
  const int port = free_port();
  test_support::Process server(
      {VESK_FAKE_SELFHOST, "--host", "127.0.0.1", "--port", std::to_string(port), "--db", "/unused.db"},
      {{"VESK_API_TOKEN", TOKEN}, {"VESK_API_TOKEN_FILE", "/nonexistent/t"}, {"VESK_SHUTDOWN_TIMEOUT", "0.2"}});
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    up = server.err().find("serving on") != std::string::npos;
  }
  ASSERT_TRUE(up) << server.err();
  std::thread slow([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    c.Post("/v1/memories/recall", AUTH, R"({"query":"SLEEP 4000"})", "application/json");
  });
  EXPECT_TRUE(request_in_flight(server, 4000)) << server.err();
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGINT);
  // The timeout is at least one second; the stuck request is abandoned then.
  EXPECT_EQ(server.wait(), 1);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 3.5);
  EXPECT_NE(server.err().find("Shutdown timeout"), std::string::npos) << server.err();
  slow.join();
}
