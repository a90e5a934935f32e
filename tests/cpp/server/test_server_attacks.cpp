// Both HTTP editions under attack, through real sockets: clients that
// trickle their bodies, requests whose framing could be read two ways,
// targets in absolute form and requests that name no host, strangers that
// fill the rate limiter's table, (on the tokenless full edition) writes sent
// from pages of other origins, and a few legal clients that would hold a
// shared resource (the oversize reply slot, the send backlog, the body
// budget, the workers) while everyone else waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/cpp/chat/provider_server.hpp"
#include "tests/cpp/server/http_test_server.hpp"
#include "tests/cpp/server/process_helpers.hpp"
#include "tests/cpp/temp_dir.hpp"
#include "tests/fake/fake_memory.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/server/full_app.hpp"
#include "vesk_runtime/server/selfhost.hpp"
#include "vesk_runtime/storage/pool.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace fs = std::filesystem;
using namespace vesk;
using test_support::raw_exchange;
using test_support::raw_status;
using test_support::ScopedEnv;
using test_support::TestServer;

namespace {

const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// One edition served on loopback, with what a test needs to reach it: the
// path of its health route and the header line of a credential (empty on a
// tokenless server).
struct Edition {
  const char* name;
  std::string health;
  std::string auth;  // "Authorization: ...\r\n" or empty
  std::shared_ptr<http::App> app;
  std::unique_ptr<TestServer> server;

  int port() const { return server->port(); }
  std::string post(const std::string& path, const std::string& body, const std::string& extra = "",
                   const char* content_type = "application/json") const {
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth + extra;
    if (content_type) r += std::string("Content-Type: ") + content_type + "\r\n";
    return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string remember(const std::string& text, const std::string& extra = "",
                       const char* content_type = "application/json") const {
    return post("/v1/memories", R"({"text":")" + text + R"("})", extra, content_type);
  }
  std::string health_request() const {
    return "GET " + health + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  }
  // Sends `first` with a write of `behind` pipelined after it: `first` is
  // answered 400 and its connection closed, the write never read.
  void expect_refused_alone(const std::string& first, const std::string& behind) const {
    test_support::RawConnection conn(port());
    ASSERT_TRUE(conn.send(first + remember(behind)));
    const std::string reply = conn.receive_all(3.0);
    EXPECT_EQ(raw_status(reply), 400) << name << "\n" << reply;
    EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << name << ": the pipelined request was answered";
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << name;
  }
  // The stored memories whose text holds `word`, found through a recall.
  std::size_t stored(const std::string& word) const {
    const std::string reply = raw_exchange(port(), post("/v1/memories/recall", R"({"query":")" + word + R"(","limit":50})"));
    EXPECT_EQ(raw_status(reply), 200) << reply;
    const auto at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return 0;
    const py::Value doc = py::json_loads(reply.substr(at + 4));
    std::size_t n = 0;
    for (const auto& m : doc["memories"])
      if (m["text"].get<std::string>().find(word) != std::string::npos) ++n;
    return n;
  }
};

// Both editions over fresh stores: the full one without a token (unless
// `full_token`), without web UI and CORS setting; the self-hosted one over
// the in-memory fake, with its token. `limits`: the per-minute limits of
// the full and self-hosted editions.
struct Editions {
  fs::path dir = vesk::testing::make_temp_dir("attacks");
  ScopedEnv env;
  std::vector<Edition> all;

  explicit Editions(std::optional<std::string> full_token = std::nullopt,
                    std::pair<std::optional<std::string>, std::string> limits = {std::nullopt, "65535"},
                    const http::ServeOptions& options = {}) {
    env.set("VESK_API_TOKEN", full_token);
    env.set("VESK_WEBUI_DIR", (dir / "no-ui").string());
    env.set("VESK_API_CORS_ORIGINS", std::nullopt);
    env.set("VESK_API_RATE_LIMIT", std::nullopt);
    env.set("VESK_API_RATE_LIMIT_PER_MINUTE", limits.first);
    env.set("VESK_JSPACE_BACKEND", std::nullopt);
    env.set("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", limits.second);
    runtime::RuntimeOptions ro;
    ro.store_path = (dir / "vesk.db").string();
    server::FullAppOptions fo;
    fo.runtime = std::make_shared<runtime::VeskRuntime>(ro);
    fo.bind_host = "127.0.0.1";  // as the launcher serves it
    all.push_back({"full", "/health", full_token ? "Authorization: Bearer " + *full_token + "\r\n" : "",
                   server::create_app(fo).app, nullptr});
    all.push_back({"selfhost", "/v1/health", "Authorization: Bearer " + TOKEN + "\r\n",
                   selfhost::create_selfhost_app(std::make_shared<test_support::FakeMemory>(), TOKEN).app, nullptr});
    for (auto& e : all) e.server = std::make_unique<TestServer>(e.app, options);
  }
};

}  // namespace

TEST(BodyTricklers, HealthAnswersWithinASecondBesideThreeHundredOnBothEditions) {
  Editions editions;
  for (const Edition& e : editions.all) {
    // Whole heads of writes the editions admit, then one body byte every
    // 0.3 s, from addresses of their own.
    const std::string head = "POST /v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\n" + e.auth +
                             "Content-Type: application/json\r\nContent-Length: 200\r\n\r\n";
    std::thread slow(
        [&] { test_support::trickle(e.port(), test_support::loopback_sources(300, 10), 3.0, head, " "); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(test_support::seconds_to_status(e.port(), e.health_request(), 200, "127.0.0.1"), 1.0) << e.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(test_support::seconds_to_status(e.port(), e.remember("written beside tricklers"), 200, "127.0.0.1"),
              1.0)
        << e.name;
    slow.join();
    EXPECT_EQ(e.stored("tricklers"), 1u) << e.name;
  }
}

TEST(RequestSmuggling, LengthWithChunkedAndTwoHostsAreRefusedOnBothEditions) {
  Editions editions;
  for (const Edition& e : editions.all) {
    // A body that reads as one memory when chunked and as another request
    // when the length is believed, followed by a pipelined write.
    const std::string chunk = R"({"text":"smuggled chunked"})";
    std::ostringstream size;
    size << std::hex << chunk.size();
    const std::string chunked = size.str() + "\r\n" + chunk + "\r\n0\r\n\r\n";
    const std::string both = "POST /v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\n" + e.auth +
                             "Content-Type: application/json\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             chunked;
    std::string hosts = e.remember("smuggled hosts", "Host: rebound.example\r\n");
    hosts.replace(hosts.find("Connection: close\r\n"), 19, "");
    for (const std::string& first : {both, hosts}) e.expect_refused_alone(first, "smuggled pipelined");
    EXPECT_EQ(e.stored("smuggled"), 0u) << e.name;
  }
}

TEST(RequestTargets, AbsoluteFormsAreServedAndHostlessRequestsRefusedOnBothEditions) {
  Editions editions;
  for (const Edition& e : editions.all) {
    const std::string absolute = "http://127.0.0.1:" + std::to_string(e.port());
    // The form a client sends to a proxy is routed by its path.
    std::string health = e.health_request();
    health.insert(4, absolute);  // after "GET "
    EXPECT_EQ(raw_status(raw_exchange(e.port(), health)), 200) << e.name << "\n" << health;
    std::string write = e.remember("absolute form");
    write.insert(5, absolute);  // after "POST "
    EXPECT_EQ(raw_status(raw_exchange(e.port(), write)), 200) << e.name;
    EXPECT_EQ(e.stored("absolute"), 1u) << e.name;
    // An HTTP/1.1 request without Host is refused and its connection closed,
    // the request behind it unread.
    std::string hostless = e.remember("hostless");
    hostless.erase(hostless.find("Host: 127.0.0.1\r\n"), 17);
    hostless.erase(hostless.find("Connection: close\r\n"), 19);
    e.expect_refused_alone(hostless, "hostless pipelined");
    EXPECT_EQ(e.stored("hostless"), 0u) << e.name;
  }
  // The target's authority is the Host that the tokenless full edition's
  // rebinding check judges, whatever the Host field says.
  const Edition& full = editions.all.front();
  std::string rebound = full.health_request();
  rebound.insert(4, "http://rebound.example");
  EXPECT_EQ(raw_status(raw_exchange(full.port(), rebound)), 421);
}

TEST(RateLimiterTable, StrangersFillingItCannotLockTheTokenHolderOut) {
  ScopedEnv keys;
  keys.set("VESK_API_RATE_LIMIT_MAX_KEYS", "40");
  Editions editions(TOKEN, {"1000", "1000"});
  for (const Edition& e : editions.all) {
    // Unauthenticated probes from 40 fresh addresses fill the table.
    for (const auto& from : test_support::loopback_sources(40, 20))
      EXPECT_EQ(raw_status(raw_exchange(e.port(), e.health_request(), from.c_str())), 200) << e.name << from;
    // A new stranger finds it full, with or without a wrong credential.
    EXPECT_EQ(raw_status(raw_exchange(e.port(), e.health_request(), "127.0.30.1")), 429) << e.name;
    const std::string wrong = "GET " + e.health +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(raw_status(raw_exchange(e.port(), wrong, "127.0.30.2")), 429) << e.name;
    // The token holder, new to the limiter, is served, from any address.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(raw_status(raw_exchange(e.port(), e.remember("holder " + std::to_string(i)), "127.0.30.3")), 200)
          << e.name << " request " << i;
    EXPECT_EQ(raw_status(raw_exchange(e.port(), e.remember("holder again"), "127.0.30.4")), 200) << e.name;
    EXPECT_EQ(raw_status(raw_exchange(e.port(), e.health_request(), "127.0.30.5")), 429) << e.name;
  }
}

TEST(CrossSiteWrites, ForeignOriginsCannotChangeATokenlessFullEdition) {
  Editions editions;
  const Edition& full = editions.all.front();
  const std::string own = "http://127.0.0.1";  // the Host the requests name
  // Every route that takes a method other than GET and HEAD, from the router.
  std::vector<std::pair<std::string, std::string>> writers;
  for (const auto& r : full.app->routes())
    for (const auto& m : r.methods)
      if (m != "GET" && m != "HEAD") writers.emplace_back(m, r.path);
  ASSERT_GE(writers.size(), 14u);
  const std::string body = R"({"text":"crosssite note","records":[],"query":"crosssite","dsl":"x","suite":"lossless"})";
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:1", "http://localhost"}) {
    for (const auto& [method, pattern] : writers) {
      std::string path = pattern;
      for (const char* p : {"{merge_id}", "{run_id}"})
        if (auto at = path.find(p); at != std::string::npos) path.replace(at, std::string(p).size(), "merge:0");
      for (const char* type : {"application/json", "text/plain", "application/x-www-form-urlencoded"}) {
        std::string request = full.post(path, body, std::string("Origin: ") + origin + "\r\n", type);
        request.replace(0, 4, method);
        const std::string reply = raw_exchange(full.port(), request);
        EXPECT_EQ(raw_status(reply), 403) << origin << " " << method << " " << path << " " << type << "\n" << reply;
      }
    }
  }
  EXPECT_EQ(full.stored("crosssite"), 0u);
  // A body without a content type is not JSON on this server, whatever its origin.
  EXPECT_EQ(raw_status(raw_exchange(full.port(), full.remember("crosssite untyped", "", nullptr))), 422);
  EXPECT_EQ(full.stored("crosssite"), 0u);
  // The server's own pages and the allowed origins write as before.
  EXPECT_EQ(raw_status(raw_exchange(full.port(), full.remember("crosssite own", "Origin: " + own + "\r\n"))), 200);
  EXPECT_EQ(raw_status(raw_exchange(full.port(), full.remember("crosssite allowed",
                                                               "Origin: http://localhost:5173\r\n"))),
            200);
  EXPECT_EQ(full.stored("crosssite"), 2u);
  // Reads from another origin are not refused here (the browser keeps their answers from the page).
  const std::string read = "GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(raw_status(raw_exchange(full.port(), read)), 200);
}

TEST(CrossSiteWrites, AServerWithATokenKeepsItsRules) {
  const std::string token = "t0k3n-of-the-full-edition";
  Editions editions(token);
  for (const Edition& e : editions.all) {
    // The bearer credential cannot be sent cross-site without asking, so the
    // origin is not what guards these writes; a body without a content
    // type is read as JSON, as it always was.
    EXPECT_EQ(raw_status(raw_exchange(e.port(), e.remember("tokened origin", "Origin: http://evil.example\r\n"))), 200)
        << e.name;
    EXPECT_EQ(raw_status(raw_exchange(e.port(), e.remember("tokened untyped", "", nullptr))), 200) << e.name;
    EXPECT_EQ(e.stored("tokened"), 2u) << e.name;
  }
}

TEST(BodyTricklers, TheSelfHostedProgramReadsItsBodyDeadlineFromTheEnvironment) {
  const int port = [] {
    TestServer probe(std::make_shared<http::App>());
    return probe.port();
  }();
  test_support::Process server(
      {VESK_FAKE_SELFHOST, "--host", "127.0.0.1", "--port", std::to_string(port), "--db", "/unused.db"},
      {{"VESK_API_TOKEN", TOKEN}, {"VESK_API_TOKEN_FILE", "/nonexistent/t"}, {"VESK_API_BODY_TIMEOUT", "0.6"},
       {"VESK_API_BODY_MIN_RATE", "0"}});
  bool up = false;
  for (int i = 0; i < 250 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    up = server.err().find("serving on") != std::string::npos;
  }
  ASSERT_TRUE(up) << server.err();
  test_support::RawConnection conn(port);
  ASSERT_TRUE(conn.send("POST /v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                        "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{"));
  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  for (int i = 0; i < 20 && reply.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    conn.send(" ");
    reply = conn.receive_all(0.01);
  }
  reply += conn.receive_all(2.0);
  EXPECT_EQ(raw_status(reply), 408) << reply;
  // At the setting's 0.6 s, not at the default 10 s (the loop above gives
  // up after 4 s); the margin is for a loaded machine.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// ---------------------------------------------------------------------------
// Clients that would hold a shared resource

namespace {

// Attackers on threads of their own, until this goes.
struct Attackers {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  Attackers() = default;
  Attackers(const Attackers&) = delete;
  ~Attackers() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  // `count` clients that run `one` again and again.
  void loop(int count, std::function<void(int)> one) {
    for (int i = 0; i < count; ++i)
      threads.emplace_back([this, one, i] {
        while (!stop) one(i);
      });
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string compile_text(std::size_t bytes, const std::string& tag) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "Person" + tag + std::to_string(i) + " met Zoe in Tokyo" + std::to_string(i % 7) + " on Monday. ";
  return text;
}

std::string compile_body(std::size_t bytes, const std::string& tag) {
  return py::compact_json(py::Value::object({{"text", compile_text(bytes, tag)}}));
}

// Settings small enough for a test: four workers, bodies of up to 400,000
// bytes (so a body budget of 1.6 MB), a send deadline of one second.
constexpr const char* kMaxBody = "400000";
http::ServeOptions small_serve_options() {
  http::ServeOptions options;
  options.threads = 4;
  options.send_timeout = 1.0;
  return options;
}

// 1. Clients looping compiles whose replies (about 4 MB) pass the budget,
// so each wants the one oversize reply slot.
void slot_seekers(Attackers& a, const Edition& e) {
  const std::string request = e.post("/compile", compile_body(150000, "slot"));
  a.loop(12, [&e, request](int) { raw_exchange(e.port(), request, nullptr, 30.0); });
}

// 2. A client that asks for a large reply (about 10 MB, more than the
// kernel's socket buffers on loopback take) and never reads it.
void non_reader(Attackers& a, const Edition& e) {
  a.threads.emplace_back([&a, &e] {
    while (!a.stop) {
      test_support::RawConnection conn(e.port());
      conn.send(e.post("/compile", compile_body(380000, "unread")));
      for (int i = 0; i < 50 && !a.stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

// 3. Four uploads that each declare a body at the limit and send it slowly
// (2 KB every 0.2 s, inside the body deadline).
void slow_uploads(Attackers& a, const Edition& e) {
  const std::string head = "POST /v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\n" + e.auth +
                           "Content-Type: application/json\r\nContent-Length: " + kMaxBody + "\r\n\r\n{\"text\": \"";
  a.loop(4, [&a, &e, head](int) {
    test_support::RawConnection conn(e.port());
    conn.send(head);
    const std::string piece(2048, 'u');
    while (!a.stop && conn.send(piece)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
}

// 4. Chats to a model that takes 2 s to answer, more than the workers.
void slow_chats(Attackers& a, const Edition& e, const vesk::testing::ProviderServer& provider) {
  const std::string request = e.post(
      "/chat", py::compact_json(py::Value::object({{"message", "hello"}, {"model", "m"}, {"base_url", provider.base()}})));
  a.loop(6, [&e, request](int) { raw_exchange(e.port(), request, nullptr, 30.0); });
}

vesk::testing::ProviderServer slow_provider() {
  return vesk::testing::ProviderServer([](const vesk::testing::ProviderRequest& r) {
    auto reply = vesk::testing::ProviderServer::default_reply(r);
    reply.delay_s = 2.0;
    return reply;
  });
}

// Health and a small write, timed beside the attackers a few times: health
// under a second, the write answered 2xx.
void expect_served_beside(const Edition& e, const std::string& what) {
  for (int i = 0; i < 3; ++i) {
    const double health = test_support::seconds_to_status(e.port(), e.health_request(), 200, "127.0.0.1");
    const double write =
        test_support::seconds_to_status(e.port(), e.remember("beside " + what + " " + std::to_string(i)), 200, "127.0.0.1");
    std::printf("%s, %s: health %.3f s, small write %.3f s\n", e.name, what.c_str(), health, write);
    EXPECT_LT(health, 1.0) << e.name << ": " << what;
    EXPECT_LT(write, 2.0) << e.name << ": " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

namespace {

// Each attack that applies to the edition `which` of Editions, alone and
// then all at once, with health and small writes timed beside them.
void serve_beside_attacks(std::size_t which) {
  ScopedEnv env;
  env.set("VESK_API_MAX_BODY_BYTES", kMaxBody);
  Editions editions(std::nullopt, {std::nullopt, "65535"}, small_serve_options());
  const Edition& e = editions.all[which];
  auto provider = slow_provider();
  struct Attack {
    const char* what;
    bool full_only;
    std::function<void(Attackers&, const Edition&)> start;
    bool large_write_beside = false;
  };
  const std::vector<Attack> attacks = {
      {"oversize reply slot", true, slot_seekers},
      {"reader that reads nothing", true, non_reader},
      {"slow uploads", false, slow_uploads, true},
      {"slow handlers", true, [&](Attackers& a, const Edition& on) { slow_chats(a, on, provider); }},
  };
  const bool full = std::string(e.name) == "full";
  for (const Attack& k : attacks) {
    if (k.full_only && !full) continue;
    Attackers a;
    k.start(a, e);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    expect_served_beside(e, k.what);
    if (k.large_write_beside) {
      // The uploads hold what they have sent, not what they declared: a
      // request of 300,000 bytes still finds room beside them.
      const std::string large = full ? e.post("/compile", compile_body(300000, "beside"))
                                     : e.remember("large beside slow uploads " + std::string(300000, 'l'));
      EXPECT_EQ(raw_status(raw_exchange(e.port(), large, nullptr, 20.0)), 200) << e.name;
    }
  }
  Attackers a;
  for (const Attack& k : attacks)
    if (!k.full_only || full) k.start(a, e);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  expect_served_beside(e, "all at once");
}

}  // namespace

TEST(SharedResources, TheFullEditionServesHealthAndSmallWritesBesideEachAttackAndAllAtOnce) {
  serve_beside_attacks(0);
}

TEST(SharedResources, TheSelfHostedEditionServesHealthAndSmallWritesBesideSlowUploads) {
  // The self-hosted edition has neither compiles nor chats: slow uploads
  // are the attack that applies, with its token.
  serve_beside_attacks(1);
}

TEST(SharedResources, AReaderThatTakesNothingIsCutAtTheBaseDeadlineAndLargeWorkIsServedAgain) {
  // A compile's reply of about 10 MB, never read, fills the send backlog
  // (1.6 MB): meanwhile large requests are refused. After the send
  // deadline of one second it is dropped, and a request past small is
  // answered again, long before the time the reply's size used to buy.
  // (What the reader's socket buffer took, about 128 KB, counts as taken:
  // at 256 KB/s half a second more.)
  ScopedEnv env;
  env.set("VESK_API_MAX_BODY_BYTES", kMaxBody);
  http::ServeOptions options = small_serve_options();
  options.send_min_rate = 256 * 1024;
  Editions editions(std::nullopt, {std::nullopt, "65535"}, options);
  const Edition& e = editions.all[0];
  test_support::RawConnection reader(e.port());
  ASSERT_TRUE(reader.send(e.post("/compile", compile_body(380000, "unread"))));
  const std::string large = e.post("/compile", compile_body(30000, "after"));
  const auto status = [&] { return raw_status(raw_exchange(e.port(), large, nullptr, 10.0)); };
  const auto seconds_until = [&](int wanted) {
    const auto start = std::chrono::steady_clock::now();
    while (status() != wanted && seconds_since(start) < 10.0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return seconds_since(start);
  };
  // Once the reply waits for its reader, a large request is refused; it
  // is answered again soon after the deadline.
  const auto start = std::chrono::steady_clock::now();
  while (e.server->send_backlog().unsent() < 1600000 && seconds_since(start) < 20.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(e.server->send_backlog().unsent(), 1600000);
  EXPECT_EQ(status(), 503);
  EXPECT_LT(seconds_until(200), 4.0);
  EXPECT_EQ(e.server->send_backlog().unsent(), 0);
  EXPECT_GT(e.server->send_backlog().dropped_total(), 0);
}

// ---------------------------------------------------------------------------
// Holds that a few legal clients could still take: the small share, by
// requests that would count as small while their bodies arrive; the send
// backlog, by a reader that took much long ago; the workers, by handlers
// that wait on a provider outside the process.

namespace {

// Bodies of up to 2,000,000 bytes: a budget of 8 MB, of which 500,000 bytes
// are kept for small requests, and a request holding more than 125,000
// bytes is past small.
constexpr const char* kLargerMaxBody = "2000000";

// `count` clients, each from a loopback address of its own (127.0.<octet>.x)
// so that the per-address connection cap is not what stops them, that send
// the head of a write declaring `declared` bytes and `sent` bytes of its
// body, and then wait (inside the body deadline); a client that is refused
// or cut starts again.
void stallers(Attackers& a, const Edition& e, int count, int octet, std::size_t declared, std::size_t sent) {
  const std::string head = "POST /v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\n" + e.auth +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(declared) +
                           "\r\n\r\n{\"text\": \"";
  const auto sources = test_support::loopback_sources(count, octet);
  a.loop(count, [&a, &e, head, sent, sources](int i) {
    {
      test_support::RawConnection conn(e.port(), sources[i].c_str());
      if (conn.send(head + std::string(sent - 10, 's')))
        while (!a.stop && conn.quiet(0.1)) {
        }
    }
    // A refused staller starts again after a pause: retried at once, the
    // clients presenting the self-hosted edition's token would spend its
    // per-minute allowance (the test's own writes draw on it) on refusals
    // alone on a machine that refuses quickly, whatever the budget does.
    for (int n = 0; n < 5 && !a.stop; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
}

}  // namespace

TEST(SharedResources, RequestsThatDeclareLargeOrHoldPastTheLaneSizeLeaveTheSmallShareOnBothEditions) {
  // Sixty-four clients that declare a body at the limit and send the small
  // size of it (125,000 bytes, 1/64 of the budget), or that declare one
  // byte more than the small size and send the rest (a body over the lane's
  // 64 KiB): counted as small by what they hold, they would take the whole
  // budget, the share kept for small requests too. Each attack alone, then beside
  // the earlier four (on the full edition). Each attack meets servers of its
  // own: the stallers that are refused start again at once, and on the
  // self-hosted edition they present the token, so they spend the per-minute
  // allowance the test's own writes draw on; a fresh limiter per attack
  // keeps what one attack (or an earlier run) spent from refusing the next.
  ScopedEnv env;
  env.set("VESK_API_MAX_BODY_BYTES", kLargerMaxBody);
  const auto fresh = [] {
    return std::make_unique<Editions>(std::nullopt, std::pair<std::optional<std::string>, std::string>{std::nullopt, "65535"},
                                      small_serve_options());
  };
  for (std::size_t which = 0; which < 2; ++which) {
    {
      const auto editions = fresh();
      const Edition& e = editions->all[which];
      Attackers a;
      stallers(a, e, 64, 10, 2000000, 125000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      expect_served_beside(e, "declared large, stalled");
    }
    {
      const auto editions = fresh();
      const Edition& e = editions->all[which];
      Attackers a;
      stallers(a, e, 64, 20, 125001, 125000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      expect_served_beside(e, "just under small, stalled");
    }
    if (which != 0) continue;  // the earlier four attack the full edition
    const auto editions = fresh();
    const Edition& e = editions->all[which];
    Attackers a;
    auto provider = slow_provider();
    stallers(a, e, 32, 10, 2000000, 125000);
    stallers(a, e, 32, 20, 125001, 125000);
    slot_seekers(a, e);
    non_reader(a, e);
    slow_uploads(a, e);
    slow_chats(a, e, provider);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    expect_served_beside(e, "stallers beside the earlier four");
  }
}

TEST(SharedResources, StalledBodiesSizedToFillTheBudgetToTheByteLeaveSmallWritesRoomOnBothEditions) {
  // A budget of 8 MB: bodies just under the small size (past the lane's
  // 64 KiB, so large) take what the share for small requests leaves,
  // bodies just under 64 KiB take that share, and stalled writes of 2,000
  // and then 30 bytes fill what is left to under the size of a small
  // write, each client from an address of its own, each one refused
  // starting again. An ordinary write from another address still finds room.
  ScopedEnv env;
  env.set("VESK_API_MAX_BODY_BYTES", kLargerMaxBody);
  Editions editions(std::nullopt, {std::nullopt, "65535"}, small_serve_options());
  for (const Edition& e : editions.all) {
    Attackers a;
    stallers(a, e, 64, 60, 124999, 124990);
    stallers(a, e, 10, 61, 65000, 64990);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stallers(a, e, 80, 62, 2200, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stallers(a, e, 80, 63, 200, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    expect_served_beside(e, "bodies sized to fill the budget");
  }
}

TEST(SharedResources, AReaderThatTookMuchAndStoppedIsCutByItsRecentProgress) {
  // A reader takes 2 MB of a compile's reply of about 10 MB at once and
  // stops. What it took long ago buys it nothing: within the window (the
  // send timeout of one second) after it stops, it is cut, the backlog is
  // freed and large work is answered again.
  ScopedEnv env;
  env.set("VESK_API_MAX_BODY_BYTES", kMaxBody);
  Editions editions(std::nullopt, {std::nullopt, "65535"}, small_serve_options());
  const Edition& e = editions.all[0];
  test_support::RawConnection reader(e.port(), "127.0.30.1", 64 * 1024);
  ASSERT_TRUE(reader.send(e.post("/compile", compile_body(380000, "burst"))));
  ASSERT_EQ(reader.receive_bytes(2000000, 30.0), 2000000u);
  const auto stopped = std::chrono::steady_clock::now();
  const std::string large = e.post("/compile", compile_body(30000, "after"));
  // The rest of the reply (about 8 MB) waits for its reader: the backlog
  // (1.6 MB) is full until the reader is cut, a second after it stopped at
  // the earliest, and meanwhile large work is refused.
  ASSERT_GE(e.server->send_backlog().unsent(), 1600000);
  EXPECT_EQ(raw_status(raw_exchange(e.port(), large, nullptr, 10.0)), 503);
  expect_served_beside(e, "a reader that took much and stopped");
  while (raw_status(raw_exchange(e.port(), large, nullptr, 10.0)) != 200 && seconds_since(stopped) < 20.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double served_after = seconds_since(stopped);
  std::printf("large work served again %.2f s after the reader stopped\n", served_after);
  EXPECT_LT(served_after, 6.0);
  // The reply was dropped, not sent: the reader, reading again, finds it cut.
  EXPECT_EQ(e.server->send_backlog().unsent(), 0);
  EXPECT_GT(e.server->send_backlog().dropped_total(), 0);
  EXPECT_LT(reader.receive_bytes(std::size_t(1) << 30, 10.0), std::size_t(9) << 20);
}

namespace {

// An embedding provider outside the process that answers after `delay`
// seconds with a vector of 8 dimensions.
vesk::testing::ProviderServer slow_embeddings(double delay) {
  return vesk::testing::ProviderServer([delay](const vesk::testing::ProviderRequest&) {
    const std::string vector = "[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8]";
    return vesk::testing::ProviderReply(200, R"({"data":[{"embedding":)" + vector + "}]}", {}, delay);
  });
}

}  // namespace

TEST(SharedResources, RecallsWaitingOnAnOutsideProviderLeaveTheLaneToHealthOnBothEditions) {
  // The memory routes wait on the embedding provider, which takes 2 s to
  // answer: they are not known to be short, so eleven clients looping
  // recalls hold the pool's workers but never the lane, and health is
  // answered at once; a small write waits its turn and is stored.
  auto provider = slow_embeddings(2.0);
  ScopedEnv env;
  env.set("VESK_EMBEDDING_PROVIDER", std::string("openai-compatible"));
  env.set("VESK_EMBEDDING_BASE_URL", provider.base() + "/embeddings");
  env.set("VESK_EMBEDDING_DIMENSIONS", std::string("8"));
  env.set("VESK_EMBEDDING_API_KEY_ENV", std::string("VESK_TEST_EMBEDDING_KEY"));
  env.set("VESK_TEST_EMBEDDING_KEY", std::string("sk-test"));
  env.set("VESK_API_MAX_BODY_BYTES", kMaxBody);
  Editions editions(std::nullopt, {std::nullopt, "65535"}, small_serve_options());
  // The self-hosted edition over a real runtime (the fake embeds nothing).
  const fs::path dir = vesk::testing::make_temp_dir("outside-provider");
  Edition selfhosted{"selfhost", "/v1/health", "Authorization: Bearer " + TOKEN + "\r\n",
                     selfhost::create_selfhost_app(open_memory_runtime((dir / "vesk.db").string()), TOKEN).app,
                     nullptr};
  selfhosted.server = std::make_unique<TestServer>(selfhosted.app, small_serve_options());
  for (const Edition* e : {&editions.all[0], &selfhosted}) {
    Attackers a;
    const std::string recall = e->post("/v1/memories/recall", R"({"query":"anything","limit":5})");
    const auto sources = test_support::loopback_sources(11, 40);
    a.loop(11, [e, recall, sources](int i) { raw_exchange(e->port(), recall, sources[i].c_str(), 30.0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (int i = 0; i < 3; ++i) {
      const double health = test_support::seconds_to_status(e->port(), e->health_request(), 200, "127.0.0.1");
      std::printf("%s, recalls on a slow provider: health %.3f s\n", e->name, health);
      EXPECT_LT(health, 1.0) << e->name;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string write = raw_exchange(e->port(), e->remember("beside slow recalls"), "127.0.0.1", 60.0);
    EXPECT_EQ(raw_status(write), 200) << e->name << "\n" << write.substr(0, 300);
  }
}

TEST(SharedResources, EachEditionSaysWhichWorkersRunHealthAndTheMemoryRoutesByWhatTheirPartsWaitOn) {
  // Health has its own worker on both editions; the memory routes take the
  // lane only while nothing they call waits outside the process: a model
  // extractor named by the environment does (any spelling of "ollama").
  struct Case {
    std::optional<std::string> extractor;
    bool outside;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false}, {"regex", false}, {"ollama", true}, {" Ollama ", true}, {"OLLAMA", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extractor.value_or("(unset)"));
    ScopedEnv env;
    env.set("VESK_NL_EXTRACTOR", k.extractor);
    env.set("VESK_EMBEDDING_PROVIDER", std::nullopt);
    env.set("VESK_PGVECTOR_DSN", std::nullopt);
    const fs::path dir = vesk::testing::make_temp_dir("work-kinds");
    runtime::RuntimeOptions ro;
    ro.store_path = (dir / "full.db").string();
    server::FullAppOptions fo;
    fo.runtime = std::make_shared<runtime::VeskRuntime>(ro);
    EXPECT_EQ(fo.runtime->waits_outside(), k.outside);
    const auto full = server::create_app(fo).app;
    const auto selfhosted = selfhost::create_selfhost_app(open_memory_runtime((dir / "self.db").string()), TOKEN).app;
    for (const auto& [edition, health] : {std::pair{full, "/health"}, std::pair{selfhosted, "/v1/health"}}) {
      const auto app = edition;
      const auto kind = [app](const char* method, const char* path) {
        http::Request r;
        r.method = method;
        r.path = path;
        r.remote_addr = "127.0.0.1";
        r.headers = {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + TOKEN}, {"Content-Length", "2"}};
        app->admit(r);
        r.set_body("{}");
        return app->work_kind(r);
      };
      EXPECT_EQ(kind("GET", health), http::WorkKind::health) << health;
      for (const char* path : {"/v1/memories", "/v1/memories/recall", "/v1/context"})
        EXPECT_EQ(kind("POST", path), k.outside ? http::WorkKind::long_work : http::WorkKind::short_work) << path;
    }
  }
}

// ---------------------------------------------------------------------------
// A store of one connection under persisted compiles

namespace {

// The indexable records of the store at `path` that have no vector of
// `model`, and the vectors whose record is gone.
std::pair<std::int64_t, std::int64_t> half_written(const std::string& path, const std::string& model) {
  vesk::sqlite::Connection db(path);
  const auto count = [&](const char* sql, const vesk::sqlite::Params& params) {
    return (*db.execute(sql, params).first())[0].as_int();
  };
  const std::int64_t without_vectors = count(
      "select count(*) from ir_records r where r.kind in ('CLM', 'STA', 'EVT', 'REL', 'RAW') and not exists "
      "(select 1 from vector_index v where v.record_id = r.id and v.model_name = ?)",
      {model});
  const std::int64_t without_records = count(
      "select count(*) from vector_index v where not exists (select 1 from ir_records r where r.id = v.record_id)", {});
  return {without_vectors, without_records};
}

std::int64_t stored_with(const std::string& path, const std::string& word) {
  vesk::sqlite::Connection db(path);
  return (*db.execute("select count(*) from ir_records where kind = 'RAW' and payload_json like ?", {"%" + word + "%"})
               .first())[0]
      .as_int();
}

}  // namespace

TEST(SharedResources, OnAPoolOfOneSmallWritesBesidePersistedCompilesAreStoredWholeOrRefusedWhole) {
  // Sixteen clients loop persisted compiles of 60 KB on a store of one
  // connection, so a small write waits for the connection at every step.
  // It is stored (2xx) or refused as an overload (503), never a 500; what
  // was acknowledged is stored, and a refused write leaves neither records
  // without their vectors nor vectors without their records.
  ScopedEnv env;
  env.set("VESK_DB_POOL_SIZE", std::string("1"));
  http::ServeOptions options;
  options.queue_timeout = 3.0;  // requests no worker starts in time are refused sooner, the test ends sooner
  Editions editions(std::nullopt, {std::nullopt, "65535"}, options);
  const Edition& e = editions.all[0];
  const std::string path = (editions.dir / "vesk.db").string();
  std::map<int, int> codes, compile_codes;
  std::vector<std::string> acknowledged;
  std::mutex lock;
  {
    Attackers a;
    const std::string compile = e.post(
        "/compile", py::compact_json(py::Value::object({{"text", compile_text(60000, "pool")}, {"persist", true}})));
    const auto sources = test_support::loopback_sources(16, 70);
    a.loop(16, [&e, &lock, &compile_codes, compile, sources](int i) {
      const int status = raw_status(raw_exchange(e.port(), compile, sources[i].c_str(), 60.0));
      std::lock_guard<std::mutex> g(lock);
      ++compile_codes[status];
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::vector<std::thread> writers;
    const auto from = test_support::loopback_sources(4, 72);
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&, w] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; seconds_since(start) < 4.0; ++i) {
          const std::string word = "smallwrite" + std::to_string(w) + "x" + std::to_string(i) + "end";
          const int status = raw_status(raw_exchange(e.port(), e.remember("note " + word), from[w].c_str(), 30.0));
          std::lock_guard<std::mutex> g(lock);
          ++codes[status];
          if (status / 100 == 2) acknowledged.push_back(word);
        }
      });
    for (auto& t : writers) t.join();
  }
  for (const auto* seen : {&codes, &compile_codes}) {
    std::string text;
    for (const auto& [code, n] : *seen) text += " " + std::to_string(code) + ":" + std::to_string(n);
    std::printf("%s on a pool of one:%s\n", seen == &codes ? "small writes" : "persisted compiles", text.c_str());
    for (const auto& [code, n] : *seen) EXPECT_TRUE(code / 100 == 2 || code == 503) << code << " x" << n;
  }
  for (const std::string& word : acknowledged) EXPECT_EQ(stored_with(path, word), 1) << word;
  runtime::RuntimeOptions ro;
  ro.store_path = path;
  const auto [without_vectors, without_records] =
      half_written(path, runtime::VeskRuntime(ro).embedding_model()->name());
  EXPECT_EQ(without_vectors, 0);
  EXPECT_EQ(without_records, 0);
}

namespace {

// Health polled every 0.1 s from 127.0.0.1 for `seconds`: each answer's
// seconds and the count of each status.
struct Polled {
  std::vector<double> seconds;
  std::map<int, int> codes;
  double p99() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0.0 : s[std::min(s.size() - 1, s.size() * 99 / 100)];
  }
  double most() const { return seconds.empty() ? 0.0 : *std::max_element(seconds.begin(), seconds.end()); }
  std::string text() const {
    std::string out;
    for (const auto& [code, n] : codes) out += " " + std::to_string(code) + ":" + std::to_string(n);
    char line[96];
    std::snprintf(line, sizeof line, "p99 %.3f s, max %.3f s,", p99(), most());
    return line + out;
  }
};

Polled poll_health(const Edition& e, double seconds, int until_status = 0) {
  Polled p;
  const auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds) {
    const auto asked = std::chrono::steady_clock::now();
    const int status = raw_status(raw_exchange(e.port(), e.health_request(), "127.0.0.1", 15.0));
    p.seconds.push_back(seconds_since(asked));
    ++p.codes[status];
    if (status == until_status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return p;
}

}  // namespace

TEST(SharedResources, OnAPoolOfOneHealthNeverWaitsForTheStoreAndIsDegradedOnlyWhenTheStoreIsGone) {
  // A store of one connection: sixteen clients from addresses of their own
  // loop persisted compiles of 60 KB (the full edition) or remembers of
  // 60 KB (the self-hosted one), so the connection is taken at every step;
  // then (full edition) the test itself holds the connection past the
  // readiness outcome's 5 s. Health, polled every 0.1 s, answers 200 within
  // a second throughout; once the store is closed it answers 503
  // "degraded", as quickly.
  ScopedEnv env;
  env.set("VESK_DB_POOL_SIZE", std::string("1"));
  Editions editions;
  runtime::RuntimeOptions ro;
  ro.store_path = (editions.dir / "pool-of-one.db").string();
  server::FullAppOptions fo;
  fo.runtime = std::make_shared<runtime::VeskRuntime>(ro);
  Edition full{"full", "/health", "", server::create_app(fo).app, nullptr};
  full.server = std::make_unique<TestServer>(full.app);
  const auto memory = open_memory_runtime((editions.dir / "pool-of-one-self.db").string());
  Edition selfhosted{"selfhost", "/v1/health", "Authorization: Bearer " + TOKEN + "\r\n",
                     selfhost::create_selfhost_app(memory, TOKEN).app, nullptr};
  selfhosted.server = std::make_unique<TestServer>(selfhosted.app);
  for (const Edition* e : {&full, &selfhosted}) {
    const bool is_full = e == &full;
    {
      Attackers a;
      const std::string work =
          is_full ? e->post("/compile", py::compact_json(py::Value::object(
                                            {{"text", compile_text(60000, "health")}, {"persist", true}})))
                  : e->remember(compile_text(60000, "health"));
      const auto sources = test_support::loopback_sources(16, 80);
      a.loop(16, [e, work, sources](int i) { raw_exchange(e->port(), work, sources[i].c_str(), 60.0); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      const Polled beside = poll_health(*e, 6.0);
      std::printf("%s, health on a pool of one beside 16 looping writes of 60 KB: %s\n", e->name,
                  beside.text().c_str());
      EXPECT_EQ(beside.codes, (std::map<int, int>{{200, static_cast<int>(beside.seconds.size())}})) << e->name;
      EXPECT_LT(beside.most(), 1.0) << e->name;
    }
    if (is_full) {
      // The only connection held, for longer than an outcome is kept.
      pool::Checkout held = fo.runtime->store()->pool()->checkout();
      const Polled while_held = poll_health(*e, 6.5);
      std::printf("%s, health while the only connection is held: %s\n", e->name, while_held.text().c_str());
      EXPECT_EQ(while_held.codes, (std::map<int, int>{{200, static_cast<int>(while_held.seconds.size())}}));
      EXPECT_LT(while_held.most(), 1.0);
    }
    // The store closed: degraded within the outcome's 5 s, each answer at once.
    if (is_full)
      fo.runtime->close();
    else
      memory->close();
    const Polled gone = poll_health(*e, 8.0, 503);
    std::printf("%s, health once the store is closed: %s\n", e->name, gone.text().c_str());
    EXPECT_EQ(gone.codes.count(503), 1u) << e->name << gone.text();
    EXPECT_LT(gone.most(), 1.0) << e->name;
    const std::string reply = raw_exchange(e->port(), e->health_request(), "127.0.0.1", 5.0);
    EXPECT_EQ(raw_status(reply), 503);
    EXPECT_NE(reply.find(R"("status":"degraded")"), std::string::npos) << reply;
  }
}

// ---------------------------------------------------------------------------
// What clients send that the store must not keep

namespace {

// The texts of the store at `path` that are not UTF-8, in the tables that
// keep what clients wrote.
std::int64_t invalid_texts(const std::string& path) {
  vesk::sqlite::Connection db(path);
  std::int64_t n = 0;
  for (const char* sql : {"select content from raw_docs", "select ns from raw_docs", "select source_ref from raw_docs",
                          "select payload_json from ir_records", "select id from ir_records",
                          "select ns from ir_records"})
    for (const auto& row : db.execute(sql).rows)
      if (!row[0].is_null() && !py::utf8::valid(row[0].as_text(), false)) ++n;
  return n;
}

std::int64_t rows_of(const std::string& path, const char* table) {
  vesk::sqlite::Connection db(path);
  return (*db.execute(std::string("select count(*) from ") + table).first())[0].as_int();
}

}  // namespace

TEST(ClientValues, LoneSurrogatesAreRefusedOnEveryRouteThatTakesTextOnBothEditionsAndNeverStored) {
  // A JSON escape can carry half of a surrogate pair ("\ud800"), which no
  // UTF-8 text can hold: each route of either edition refuses a body that
  // holds one anywhere (a field, a nested value, a key) with the public
  // API's reason, before anything is stored. A whole pair is a character
  // like any other.
  Editions editions;
  const std::string full_db = (editions.dir / "vesk.db").string();
  const std::string self_db = (editions.dir / "self.db").string();
  Edition selfhosted{"selfhost", "/v1/health", "Authorization: Bearer " + TOKEN + "\r\n",
                     selfhost::create_selfhost_app(open_memory_runtime(self_db), TOKEN).app, nullptr};
  selfhosted.server = std::make_unique<TestServer>(selfhosted.app);
  struct Case {
    bool full_only;
    const char* path;
    std::string body;
    std::string field;
  };
  const std::vector<Case> cases = {
      {true, "/compile", R"({"text": "Ada \ud800 met Bob", "persist": true})", "text"},
      {true, "/compile", R"({"text": "Ada met Bob", "ns": "team\udc00", "persist": true})", "ns"},
      {true, "/compile", R"({"text": "Ada met Bob", "source_ref": "\udbff", "persist": true})", "source_ref"},
      {true, "/compile-dsl", R"({"dsl": "entity person \"Ada \ud800\" as ent:ada", "persist": true})", "dsl"},
      {true, "/context", R"({"query": "Ada \ud800", "persist": true})", "query"},
      {true, "/lossless-compress", R"({"text": "Ada \ud800 met Bob"})", "text"},
      {true, "/persist", R"({"records": [{"id": "clm:\ud800", "kind": "CLM"}]})", "records"},
      {true, "/benchmark", R"({"suite": "\ud800"})", "suite"},
      {true, "/chat", R"({"message": "hi \ud800", "model": "m"})", "message"},
      {false, "/v1/memories", R"({"text": "Ada \ud800 met Bob"})", "text"},
      {false, "/v1/memories", R"({"text": "Ada met Bob", "metadata": {"note": ["ok", "\udfff"]}})", "metadata"},
      {false, "/v1/memories", R"({"text": "Ada met Bob", "metadata": {"\ud800": 1}})", "metadata"},
      {false, "/v1/memories", R"({"text": "Ada met Bob", "\ud800": 1})", "field names"},
      {false, "/v1/memories/recall", R"({"query": "\udfff"})", "query"},
      {false, "/v1/context", R"({"query": "Bob \ud800"})", "query"},
  };
  for (const Edition* e : {&editions.all[0], &selfhosted}) {
    const bool full = std::string(e->name) == "full";
    for (const Case& k : cases) {
      if (k.full_only && !full) continue;
      SCOPED_TRACE(std::string(e->name) + " " + k.path + " " + k.body);
      const std::string reply = raw_exchange(e->port(), e->post(k.path, k.body), nullptr, 30.0);
      EXPECT_EQ(raw_status(reply), 400) << reply.substr(0, 300);
      const auto at = reply.find("\r\n\r\n");
      ASSERT_NE(at, std::string::npos) << reply;
      EXPECT_EQ(reply.substr(at + 4), R"({"detail":")" + k.field + R"( must not contain unpaired surrogates"})");
    }
    const std::string& db = full ? full_db : self_db;
    EXPECT_EQ(rows_of(db, "raw_docs"), 0) << e->name;
    EXPECT_EQ(rows_of(db, "ir_records"), 0) << e->name;
    // A whole pair (U+1F600) is stored and found as written.
    const std::string pair = raw_exchange(e->port(), e->remember("Ada met Bob \\ud83d\\ude00 in Paris"), nullptr, 30.0);
    EXPECT_EQ(raw_status(pair), 200) << pair.substr(0, 300);
    EXPECT_GT(rows_of(db, "ir_records"), 0) << e->name;
    EXPECT_EQ(invalid_texts(db), 0) << e->name;
    EXPECT_EQ(e->stored("Paris"), 1u) << e->name;
  }
}
