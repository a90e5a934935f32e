// Shutdown state, body budget, rate limiter, client key, readiness cache and
// the readers of their settings.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/server/guards.hpp"

using namespace vesk;
using namespace vesk::server;

namespace {

struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    set(value);
  }
  void set(const std::optional<std::string>& v) {
    if (v) ::setenv(name.c_str(), v->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvGuard() { set(old); }
};

}  // namespace

TEST(ShutdownState, CountsAdmitsAndRefuses) {
  ShutdownState s;
  EXPECT_EQ(s.snapshot(), std::make_pair(false, std::int64_t(0)));
  s.end_request();  // never below zero
  EXPECT_EQ(s.snapshot().second, 0);
  EXPECT_TRUE(s.begin_request());
  s.trigger_shutdown();
  EXPECT_EQ(s.snapshot(), std::make_pair(true, std::int64_t(1)));
  EXPECT_FALSE(s.begin_request());
  EXPECT_EQ(s.snapshot().second, 1);
  s.end_request();
  EXPECT_EQ(s.snapshot(), std::make_pair(true, std::int64_t(0)));
}

TEST(ShutdownState, WaitDrain) {
  ShutdownState s;
  EXPECT_TRUE(s.wait_drain(0));
  EXPECT_TRUE(s.wait_drain(-5));
  ASSERT_TRUE(s.begin_request());
  const double t0 = py::monotonic();
  EXPECT_FALSE(s.wait_drain(0));
  EXPECT_LT(py::monotonic() - t0, 0.02);
  EXPECT_FALSE(s.wait_drain(0.12));
  EXPECT_GE(py::monotonic() - t0, 0.119);
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    s.end_request();
  });
  EXPECT_TRUE(s.wait_drain(5));
  ender.join();
}

TEST(ShutdownGate, RefusesAfterTriggerAndReleasesOnError) {
  auto state = std::make_shared<ShutdownState>();
  auto gate = shutdown_middleware(state);
  http::Request req;
  std::int64_t seen = -1;
  auto ok = gate(req, [&](http::Request&) {
    seen = state->snapshot().second;
    return http::json_response(200, py::Value::object());
  });
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(state->snapshot().second, 0);
  EXPECT_THROW(gate(req, [](http::Request&) -> http::Response { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(state->snapshot().second, 0);
  state->trigger_shutdown();
  bool called = false;
  auto refused = gate(req, [&](http::Request&) {
    called = true;
    return http::Response{};
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"status":"shutting_down"})");
}

TEST(BodyBudgetGate, ABodyIsChargedAsItArrivesAndOneThatCanNeverFitIsRefusedFirst) {
  // A budget of 1000 bytes of which another request holds 600; past 15
  // bytes a request may use no more than 1000 less the 62 kept for small
  // ones, so 338 are left. The handler reads the body; `ran` records
  // whether it started at all.
  struct Case {
    const char* name;
    std::optional<std::int64_t> declared;  // Content-Length, or chunked
    std::size_t sent;
    int status;
    bool ran;
  };
  const Case cases[] = {
      // A declared length is charged as its pieces are read, not whole.
      {"declared beyond the room", 401, 401, 503, true},
      {"declared beyond the room, sent within it", 900, 300, 200, true},
      // One that could never fit beside the small share: before anything.
      {"declared beyond the whole budget", 1000000, 10, 503, false},
      {"declared within the room", 300, 300, 200, true},
      {"empty body", 0, 0, 200, true},
      {"chunked beyond the room", std::nullopt, 401, 503, true},
      {"chunked within the room", std::nullopt, 300, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<BodyBudget>(1000);
    budget->take(600);
    auto gate = body_budget_middleware(budget);
    bool ran = false;
    {  // the request holds its charges until it is gone
      http::Request req;
      req.method = "POST";
      req.path = "/write";
      if (c.declared) req.headers.push_back({"Content-Length", std::to_string(*c.declared)});
      else req.headers.push_back({"Transfer-Encoding", "chunked"});
      const std::string body(c.sent, 'x');
      req.body_source = [&body](const http::Request::Sink& sink) {
        for (std::size_t at = 0; at < body.size(); at += 100) sink(std::string_view(body).substr(at, 100));
      };
      http::Response r = gate(req, [&](http::Request& inner) {
        ran = true;
        return http::json_response(200, py::Value::object({{"n", inner.body().size()}}));
      });
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(ran, c.ran);
      if (c.status == 503) {
        EXPECT_TRUE(r.close_connection);
        EXPECT_EQ(r.body, R"({"detail":"Service overloaded, retry later"})");
      }
    }
    // What the request took is given back with its reply.
    EXPECT_EQ(budget->in_flight(), 600);
  }
}

TEST(Settings, ShutdownTimeout) {
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {std::nullopt, 30.0}, {"", 30.0}, {"2.5", 2.5}, {"0", 1.0}, {"-5", 1.0},
      {"0.5", 1.0},         {"word", 30.0}, {"nan", 1.0}, {" 1e1 ", 10.0},
      // Past what a deadline on the clock can hold: the most a setting in
      // seconds takes.
      {"infinity", 1e9},    {"inf", 1e9},   {"1e300", 1e9}, {"9.3e9", 1e9}, {"1e9", 1e9}, {"999999999", 999999999.0}};
  for (const auto& [value, expected] : cases) {
    EnvGuard g("VESK_SHUTDOWN_TIMEOUT", value);
    EXPECT_EQ(shutdown_timeout_from_env(), expected) << value.value_or("<unset>");
  }
}

TEST(Settings, BodyLimitAndRateLimits) {
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::int64_t>>{
           {std::nullopt, 5000000}, {"", 5000000}, {"10", 10}, {"0", 0}, {"-3", 0}, {"1.5", 5000000},
           {"  ", 5000000}, {"1_000", 1000}, {"99999999999999999999999", INT64_MAX}}) {
    EnvGuard g("VESK_API_MAX_BODY_BYTES", value);
    EXPECT_EQ(max_body_bytes_from_env(), expected) << value.value_or("<unset>");
  }
  {
    EnvGuard a("VESK_API_RATE_LIMIT_PER_MINUTE", "");
    EnvGuard b("VESK_API_RATE_LIMIT", "30");
    EXPECT_EQ(rate_limit_from_env(), 30);
    a.set("word");
    EXPECT_EQ(rate_limit_from_env(), 0);
    a.set(" 12 ");
    EXPECT_EQ(rate_limit_from_env(), 12);
    a.set("-4");
    EXPECT_EQ(rate_limit_from_env(), 0);
    a.set("2.5");
    EXPECT_EQ(rate_limit_from_env(), 0);
    a.set(std::nullopt);
    b.set(std::nullopt);
    EXPECT_EQ(rate_limit_from_env(), 0);
  }
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::int64_t>>{
           {std::nullopt, 10000}, {"", 10000}, {"0", 1}, {"-2", 1}, {"word", 10000}, {"250", 250}}) {
    EnvGuard g("VESK_API_RATE_LIMIT_MAX_KEYS", value);
    EXPECT_EQ(rate_limit_max_keys_from_env(), expected);
  }
}

TEST(Settings, BodyDeadline) {
  struct Case {
    std::optional<std::string> timeout, rate;
    double want_timeout, want_rate;
  };
  for (const Case& k : std::vector<Case>{{std::nullopt, std::nullopt, 10.0, 16384.0},
                                         {"2.5", "100", 2.5, 100.0},
                                         {" 3 ", "0", 3.0, 0.0},
                                         {"0", "-5", 10.0, 0.0},
                                         {"-1", "word", 10.0, 16384.0},
                                         {"nan", "", 10.0, 16384.0},
                                         {"word", "1e3", 10.0, 1000.0},
                                         {"inf", "inf", 1e9, INFINITY},
                                         {"1e10", "1", 1e9, 1.0},
                                         {"-inf", "1", 10.0, 1.0}}) {
    EnvGuard t("VESK_API_BODY_TIMEOUT", k.timeout);
    EnvGuard r("VESK_API_BODY_MIN_RATE", k.rate);
    http::ServeOptions o;
    o.body_timeout = o.body_min_rate = -7;  // replaced in every case
    body_deadline_from_env(o);
    EXPECT_EQ(o.body_timeout, k.want_timeout) << k.timeout.value_or("<unset>");
    EXPECT_EQ(o.body_min_rate, k.want_rate) << k.rate.value_or("<unset>");
  }
}

TEST(Settings, QueueTimeoutBesideTheBodyDeadline) {
  for (const auto& [text, want] : std::vector<std::pair<std::optional<std::string>, double>>{
           {std::nullopt, 10.0}, {"2.5", 2.5}, {" 30 ", 30.0}, {"0", 10.0}, {"-1", 10.0}, {"nan", 10.0},
           {"", 10.0}, {"word", 10.0}, {"1e-1", 0.1},
           // Beyond what the clock holds (about 9.2e9 s): the most a setting
           // in seconds takes, never a deadline that wraps to the past.
           {"inf", 1e9}, {" Infinity ", 1e9}, {"9.3e9", 1e9}, {"1e300", 1e9}, {"1_000_000_000", 1e9},
           {"999999999.5", 999999999.5}, {"-inf", 10.0}}) {
    EnvGuard q("VESK_API_QUEUE_TIMEOUT", text);
    EnvGuard t("VESK_API_BODY_TIMEOUT", std::string("4"));
    http::ServeOptions o;
    o.queue_timeout = o.body_timeout = -7;  // replaced in every case
    serve_waits_from_env(o);
    EXPECT_EQ(o.queue_timeout, want) << text.value_or("<unset>");
    EXPECT_EQ(o.body_timeout, 4.0);
  }
}

TEST(RateLimiter, SlidingWindow) {
  double now = 1000.0;
  RateLimiter off(0, 10, [&] { return now; });
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.check("a"));
  EXPECT_TRUE(off.hits().empty());

  RateLimiter three(3, 10, [&] { return now; });
  EXPECT_TRUE(three.check("a"));
  now += 10;
  EXPECT_TRUE(three.check("a"));
  EXPECT_TRUE(three.check("a"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(three.check("a"));
  EXPECT_EQ(three.hits()[0].second.size(), 3u);
  now = 1060.0;  // the first stamp equals the window start: still counted
  EXPECT_FALSE(three.check("a"));
  now = 1060.001;
  EXPECT_TRUE(three.check("a"));
  EXPECT_EQ(three.hits()[0].second.size(), 3u);
}

TEST(RateLimiter, FullTableForgetsOnlyKeysOutsideTheirWindow) {
  double now = 0.0;
  RateLimiter lim(2, 2, [&] { return now; });
  now = 100;
  EXPECT_TRUE(lim.check("A"));
  EXPECT_TRUE(lim.check("A"));
  EXPECT_FALSE(lim.check("A"));  // limited
  now = 130;
  EXPECT_TRUE(lim.check("B"));
  // The table is full of keys inside their windows: a new key is refused and
  // A's count survives.
  for (const char* fresh : {"C", "D", "E"}) EXPECT_FALSE(lim.check(fresh)) << fresh;
  EXPECT_FALSE(lim.check("A"));
  auto hits = lim.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, "A");
  EXPECT_EQ(hits[0].second, (std::vector<double>{100, 100}));
  EXPECT_EQ(hits[1].first, "B");
  now = 160.5;  // A has left its window, B has not: A makes room for C
  EXPECT_TRUE(lim.check("C"));
  hits = lim.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, "B");
  EXPECT_EQ(hits[1].first, "C");
  now = 170;
  EXPECT_TRUE(lim.check("B"));  // B's newest request is now the most recent
  hits = lim.hits();
  EXPECT_EQ(hits[0].first, "C");
  EXPECT_EQ(hits[1].second, (std::vector<double>{130, 170}));
  now = 300;  // everything left the window
  EXPECT_TRUE(lim.check("E"));
  hits = lim.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, "E");
}

TEST(RateLimiter, TheTokenHoldersKeyHasATableOfItsOwn) {
  double now = 0.0;
  RateLimiter lim(3, 2, [&] { return now; });
  const std::string holder = py::sha256_hex("Bearer secret");
  EXPECT_TRUE(lim.check(holder, true));
  // The holder idles past its window while strangers fill their table.
  now = 61;
  EXPECT_TRUE(lim.check("10.0.0.1"));
  EXPECT_TRUE(lim.check("10.0.0.2"));
  EXPECT_FALSE(lim.check("10.0.0.3"));        // full: a fresh stranger is refused
  EXPECT_FALSE(lim.check(holder));            // the holder's key, unproven, is a stranger
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lim.check(holder, true)) << i;
  EXPECT_FALSE(lim.check(holder, true));      // its own limit still holds
  EXPECT_TRUE(lim.check("other holder", true));
  EXPECT_FALSE(lim.check("third holder", true));  // its table is capped too
  now = 62;
  EXPECT_TRUE(lim.check("10.0.0.2"));
  std::vector<std::string> order;
  for (const auto& [key, stamps] : lim.hits()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1", holder, "other holder", "10.0.0.2"}));
}

TEST(RateLimiter, ManyKeysKeepExactCounts) {
  // Skewed traffic over many keys, against a plain count of each key's
  // stamps inside the window.
  double now = 0.0;
  const int limit = 4;
  RateLimiter lim(limit, 100, [&] { return now; });
  std::map<std::string, std::vector<double>> admitted;
  std::uint64_t seed = 7;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t r = seed >> 33;
    const std::string key = "k" + std::to_string(r % 8 == 0 ? r % 900 : r % 5);  // five hot keys, many cold
    now += 0.01 * static_cast<double>(r % 7);
    std::size_t tracked = 0;
    bool known = false;
    for (auto& [k, stamps] : admitted) {
      std::erase_if(stamps, [&](double s) { return s < now - 60.0; });
      if (!stamps.empty()) ++tracked;
      if (k == key && !stamps.empty()) known = true;
    }
    auto& mine = admitted[key];
    const bool expect = known ? static_cast<int>(mine.size()) < limit : tracked < 100;
    ASSERT_EQ(lim.check(key), expect) << i << " " << key;
    if (expect) mine.push_back(now);
  }
}

TEST(ClientKey, OnlyTheValidCredentialGetsItsOwnKey) {
  const std::optional<std::string> token = std::string(40, 't');
  const std::string good = "Bearer " + *token;
  EXPECT_EQ(client_key("10.0.0.1", good, token), py::sha256_hex(good));
  EXPECT_EQ(client_key("10.0.0.2", good, token), py::sha256_hex(good));
  // Wrong, empty or missing credentials are keyed by the peer address, so a
  // client cannot buy fresh budgets by changing the header.
  EXPECT_EQ(client_key("10.0.0.1", std::string("Bearer x"), token), "10.0.0.1");
  EXPECT_EQ(client_key("10.0.0.1", std::string("bearer ") + *token, token), "10.0.0.1");
  EXPECT_EQ(client_key("10.0.0.1", std::string(""), token), "10.0.0.1");
  EXPECT_EQ(client_key("10.0.0.1", std::nullopt, token), "10.0.0.1");
  EXPECT_EQ(client_key("", std::nullopt, token), "local");
  EXPECT_EQ(client_key("10.0.0.1", good, std::nullopt), "10.0.0.1");
}

TEST(Guard, RateLimitBeforeTokenAndExactCredential) {
  auto limiter = std::make_shared<RateLimiter>(3, 10);
  const std::string token(32, 'k');
  auto guard = make_guard(limiter, token, nullptr);
  auto status_of = [&](std::optional<std::string> auth) {
    http::Request r;
    r.remote_addr = "127.0.0.9";
    if (auth) r.headers.emplace_back("Authorization", *auth);
    try {
      guard(r);
      return 200;
    } catch (const http::HttpError& e) {
      return e.status();
    }
  };
  EXPECT_EQ(status_of(std::nullopt), 401);
  EXPECT_EQ(status_of("Bearer  " + token), 401);
  EXPECT_EQ(status_of("Bearer " + token + " "), 401);
  // The address's three requests are spent: 429 whatever the header says.
  EXPECT_EQ(status_of("bearer " + token), 429);
  EXPECT_EQ(status_of("Bearer wrong"), 429);
  // The valid credential has a budget of its own.
  EXPECT_EQ(status_of("Bearer " + token), 200);
  try {
    http::Request r;
    r.remote_addr = "127.0.0.9";
    guard(r);
  } catch (const http::HttpError& e) {
    ASSERT_EQ(e.headers().size(), 1u);
    EXPECT_EQ(e.headers()[0], (std::pair<std::string, std::string>{"Retry-After", "60"}));
    EXPECT_EQ(e.detail(), "Rate limit exceeded");
  }
}

// Waits up to two seconds for `done`.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(ReadinessCache, CachesOutcomeForTtl) {
  double now = 50.0;
  std::atomic<int> calls = 0;
  std::atomic<bool> fail = true;
  ReadinessCache cache(
      [&] {
        ++calls;
        if (fail) throw std::runtime_error("down");
      },
      5.0, [&] { return now; });
  EXPECT_FALSE(cache.check());  // the first call waits for the first outcome
  fail = false;
  now = 54.9;
  EXPECT_FALSE(cache.check());  // the failure is cached too
  EXPECT_EQ(calls, 1);
  now = 55.0;
  // Stale: the call answers what it has and asks for a check, which runs
  // off the caller; the next call sees its outcome.
  EXPECT_FALSE(cache.check());
  ASSERT_TRUE(eventually([&] { return calls == 2; }));
  ASSERT_TRUE(eventually([&] { return cache.check(); }));
  EXPECT_EQ(calls, 2);
}

TEST(ReadinessCache, ACallerNeverWaitsForARunningCheck) {
  // A check that blocks (a store call waiting for a connection) holds
  // nobody: stale calls answer the last outcome at once, and one check runs
  // at a time however many ask.
  double now = 0.0;
  std::mutex gate;
  std::atomic<int> calls = 0;
  ReadinessCache cache(
      [&] {
        ++calls;
        std::lock_guard<std::mutex> wait(gate);
      },
      5.0, [&] { return now; });
  std::unique_lock<std::mutex> held(gate, std::defer_lock);  // let go before the cache is
  EXPECT_TRUE(cache.check());
  held.lock();  // the next check blocks until released
  now = 10.0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(cache.check());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  ASSERT_TRUE(eventually([&] { return calls == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 2);  // the others were folded into the running one
  held.unlock();
}

TEST(ReadinessCache, AProbeThatCannotLookKeepsTheOutcomeItHad) {
  // false from the probe: it could not look now (every store connection
  // lent). The outcome stays as it was: ready at first, degraded after a
  // failure, ready again once a look succeeds.
  double now = 0.0;
  std::atomic<int> mode = 0;  // 0 busy, 1 ready, 2 down
  std::atomic<int> calls = 0;
  ReadinessCache cache(ReadinessProbe{[&] {
                         ++calls;
                         if (mode == 2) throw std::runtime_error("down");
                         return mode == 1;
                       }},
                       5.0, [&] { return now; });
  const auto at = [&](double t, int m) {
    now = t;
    mode = m;
    const int before = calls;
    cache.check();
    EXPECT_TRUE(eventually([&] { return calls > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its outcome stored
    return cache.check();
  };
  EXPECT_TRUE(cache.check());  // busy at the first look: the store is in use
  EXPECT_FALSE(at(10, 2));
  EXPECT_FALSE(at(20, 0));
  EXPECT_TRUE(at(30, 1));
  EXPECT_TRUE(at(40, 0));
}
