// The transport under attack, through real sockets: heads and bodies that
// frame a request in a way two readers could take differently, heads, chunk
// lines and trailers without end, clients that trickle at several paces or
// read their replies slowly, a body that pauses, and a second server on a
// port in use.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "tests/cpp/server/http_test_server.hpp"
#include "tests/cpp/server/process_helpers.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/server/guards.hpp"

using namespace vesk;
using test_support::RawConnection;
using test_support::raw_exchange;
using test_support::raw_status;
using test_support::resident_bytes;
using test_support::TestServer;
using namespace std::string_literals;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Fixture;
http::Response work_reply(http::Request& r, std::size_t bytes, Fixture* tracked = nullptr);

// An app like a front end's: the shutdown gate, a body budget and a body
// limit around POST /items (stores its body), POST /work (see there),
// GET /health and GET /big (a reply of `big_bytes`).

struct Fixture {
  std::atomic<int> stored{0};
  std::atomic<int> worked{0};
  // The replies of POST /work being built, and the most built at once of
  // those that went on past the whole budget (in the oversize slot).
  std::atomic<int> building{0}, building_past_first{0}, most_past_first{0};
  std::shared_ptr<server::BodyBudget> budget;
  http::App app;
  explicit Fixture(std::int64_t max_body = 100000, std::size_t big_bytes = 0) {
    budget = std::make_shared<server::BodyBudget>(server::body_budget_for(max_body));
    app.add_middleware(server::shutdown_middleware(std::make_shared<server::ShutdownState>()));
    app.add_middleware(server::body_budget_middleware(budget));
    app.add_middleware(server::body_size_limit_middleware(max_body));
    app.add_route({{"POST"}, "/items", {}, [this](http::Request& r) {
                     py::Value body = http::json_object_body(r);
                     ++stored;
                     return http::json_response(201, py::Value::object({{"size", r.body().size()}}));
                   }});
    app.add_route({{"GET"}, "/health", {}, [](http::Request&) { return http::json_response(200, "ok"); }});
    // POST /work: a reply 20 times its body, written as it is charged, after
    // 0.3 s of work (so that requests admitted together meet).
    app.add_route({{"POST"}, "/work", {}, [this](http::Request& r) {
                     http::json_object_body(r);
                     ++worked;
                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                     return work_reply(r, r.body().size() * 20, this);
                   }});
    app.add_route({{"GET"}, "/big", {}, [big_bytes](http::Request& r) {
                     http::JsonReplyWriter reply(r);
                     reply.raw("\"");
                     const std::string piece(1 << 16, 'x');
                     for (std::size_t n = 0; n < big_bytes; n += piece.size()) reply.raw(piece);
                     reply.raw("\"");
                     return reply.finish(200);
                   }});
  }
};



// "www...w" of `bytes` letters, written as it is charged; with `tracked`,
// counted in its replies being built.
http::Response work_reply(http::Request& r, std::size_t bytes, Fixture* tracked) {
  struct Building {
    Fixture* f;
    bool past_first = false;
    ~Building() {
      if (!f) return;
      if (past_first) --f->building_past_first;
      --f->building;
    }
  } building{tracked};
  if (tracked) ++tracked->building;
  http::JsonReplyWriter reply(r);
  reply.raw("\"");
  const std::string piece(4096, 'w');
  for (std::size_t n = 0; n < bytes; n += piece.size()) {
    reply.raw(std::string_view(piece).substr(0, bytes - n));
    if (tracked && !building.past_first && n + piece.size() > static_cast<std::size_t>(tracked->budget->max_bytes())) {
      building.past_first = true;
      const int now = ++tracked->building_past_first;
      int most = tracked->most_past_first.load();
      while (now > most && !tracked->most_past_first.compare_exchange_weak(most, now)) {
      }
    }
  }
  reply.raw("\"");
  return reply.finish(200);
}

const std::string kItem = "POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
std::string item(const std::string& body, const std::string& extra = "") {
  return kItem + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(Framing, EveryFaultIsOneAnswerAndTheConnectionClosed) {
  Fixture f;
  TestServer server(f.app);
  // Each case is followed on its connection by a request that would store;
  // a refusal answers once, stores nothing and closes.
  const std::string behind = item(R"({"a":"behind"})", "Connection: close\r\n");
  const std::string body = R"({"a":1})";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"bare LF line ends", "POST /items HTTP/1.1\nHost: x\nContent-Type: application/json\nContent-Length: 7\n\n" + body, 400},
      {"bare LF in one line", "POST /items HTTP/1.1\r\nHost: x\nContent-Length: 7\r\n\r\n" + body, 400},
      {"bare CR", "POST /items HTTP/1.1\r\nHost: x\rX: y\r\nContent-Length: 7\r\n\r\n" + body, 400},
      {"folded Host", "POST /items HTTP/1.1\r\nHost: x\r\n y\r\nContent-Length: 7\r\n\r\n" + body, 400},
      {"folded by a tab", "POST /items HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\tContent-Length: 7\r\n\r\n" + body, 400},
      {"NUL in a value", "POST /items HTTP/1.1\r\nHost: x\0y\r\nContent-Length: 7\r\n\r\n"s + body, 400},
      {"control byte", "POST /items HTTP/1.1\r\nHost: x\x01\r\nContent-Length: 7\r\n\r\n" + body, 400},
      {"space before the colon", kItem + "Content-Length: 12\r\nTransfer-Encoding : chunked\r\n\r\n7\r\n" + body + "\r\n0\r\n\r\n", 400},
      {"bare LF after chunk data", kItem + "Transfer-Encoding: chunked\r\n\r\n7\r\n" + body + "\n0\r\n\r\n", 400},
      {"chunk size with 0x", kItem + "Transfer-Encoding: chunked\r\n\r\n0x7\r\n" + body + "\r\n0\r\n\r\n", 400},
      {"length and chunked", kItem + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n" + body + "\r\n0\r\n\r\n", 400},
      {"chunked and length", kItem + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n7\r\n" + body + "\r\n0\r\n\r\n", 400},
      {"two lengths", kItem + "Content-Length: 7\r\nContent-Length: 7\r\n\r\n" + body, 400},
      {"two hosts", "POST /items HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 7\r\n\r\n" + body, 400},
      {"HTTP/1.1 without Host", "POST /items HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n" + body, 400},
      {"absolute form without Host", "POST http://x/items HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n" + body, 400},
      {"absolute form with user info", "POST http://u@x/items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n" + body, 400},
      {"absolute form with an empty host", "POST http:///items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n" + body, 400},
      {"chunked, identity", kItem + "Transfer-Encoding: chunked, identity\r\n\r\n7\r\n" + body + "\r\n0\r\n\r\n", 501},
      {"unknown coding", kItem + "Transfer-Encoding: gzip\r\n\r\n7\r\n" + body + "\r\n0\r\n\r\n", 501},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const int before = f.stored.load();
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(k.request + behind));
    const std::string reply = conn.receive_all(3.0);  // ends when the server closes
    EXPECT_EQ(raw_status(reply), k.status) << reply;
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_EQ(f.stored.load() - before, 0);
  }
}

TEST(Framing, AnAbsoluteFormTargetIsRoutedByItsPathWithItsAuthorityAsHost) {
  http::App app;
  const http::Handler echo = [](http::Request& r) {
    return http::json_response(
        200, py::Value::object({{"host", r.header("host").value_or("-")}, {"path", r.path}, {"query", r.query}}));
  };
  app.add_route({{"GET"}, "/echo", {}, echo});
  app.add_route({{"GET"}, "/", {}, echo});
  TestServer server(app);
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"absolute form", "GET http://127.0.0.1:9/echo?a=1 HTTP/1.1\r\nHost: other.example\r\n\r\n",
       R"({"host":"127.0.0.1:9","path":"/echo","query":"a=1"})"},
      {"scheme in capitals, escaped path", "GET HTTPS://h/%65cho HTTP/1.1\r\nHost: h\r\n\r\n",
       R"({"host":"h","path":"/echo","query":""})"},
      {"empty path", "GET http://[::1]:8?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", R"({"host":"[::1]:8","path":"/","query":"x=1"})"},
      {"HTTP/1.0 without Host", "GET http://h:1/echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       R"({"host":"h:1","path":"/echo","query":""})"},
      {"origin form, HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       R"({"host":"-","path":"/echo","query":""})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The connection stays usable: a request behind it is answered too.
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(k.request + "GET /echo HTTP/1.1\r\nHost: behind\r\nConnection: close\r\n\r\n"));
    const std::string reply = conn.receive_all(3.0);
    EXPECT_EQ(raw_status(reply), 200) << reply;
    const std::size_t body = reply.find("\r\n\r\n") + 4;
    EXPECT_EQ(reply.compare(body, k.answer.size(), k.answer), 0) << reply;
    EXPECT_EQ(count_of(reply, "HTTP/1.1 200"), 2u) << reply;
    EXPECT_NE(reply.find(R"({"host":"behind","path":"/echo","query":""})"), std::string::npos) << reply;
  }
}

TEST(Framing, ABodyWithoutLengthOrCodingIsEmptyAndAnsweredAtOnce) {
  Fixture f;
  TestServer server(f.app);
  // No framing: the body is empty, the route's validation answers at once,
  // and the request behind is read and answered too.
  RawConnection conn(server.port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.send("POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n" +
                        item(R"({"a":"behind"})", "Connection: close\r\n")));
  const std::string reply = conn.receive_all(5.0);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(raw_status(reply), 422) << reply;
  EXPECT_NE(reply.find("\"missing\""), std::string::npos) << reply;
  EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 2u) << reply;
  EXPECT_NE(reply.find("HTTP/1.1 201"), std::string::npos) << reply;
  EXPECT_EQ(f.stored.load(), 1);
}

TEST(Bounds, EndlessHeadChunkExtensionAndTrailerAreRefusedEarly) {
  Fixture f;
  TestServer server(f.app);
  struct Case {
    const char* what;
    std::string opening;
    char filler;
    int status;
  };
  const std::vector<Case> cases = {
      {"header line", "GET /health HTTP/1.1\r\nHost: x\r\nX-Long: ", 'a', 431},
      {"chunk extension", kItem + "Transfer-Encoding: chunked\r\n\r\n7;ext=", 'b', 400},
      {"trailer", kItem + "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\nX-Trailer: ", 'c', 400},
  };
  const std::int64_t rss_before = resident_bytes();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(k.opening));
    // Up to 64 MB of the endless part; the server must cut it off long
    // before (it reads a few tens of KiB of it, then a little more while it
    // lets the client read its reply).
    const std::string piece(64 * 1024, k.filler);
    std::size_t sent = 0;
    std::string reply;
    while (sent < (64u << 20)) {
      if (!conn.send(piece)) break;
      sent += piece.size();
      reply += conn.receive_all(0.0);
    }
    reply += conn.receive_all(2.0);
    EXPECT_LT(sent, 16u << 20) << "the server kept reading";
    EXPECT_EQ(raw_status(reply), k.status) << reply.substr(0, 200);
  }
  EXPECT_LT(resident_bytes() - rss_before, 200 << 20);
  EXPECT_LT(test_support::seconds_to_status(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200),
            1.0);
}

namespace {

// Connections from `sources` that each send `opening`, then one byte every
// `pace` seconds until `seconds` pass; with `reconnect`, one that is cut
// off connects again.
void trickle_at(int port, const std::vector<std::string>& sources, double pace, double seconds, bool reconnect,
                const std::string& opening) {
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (const auto& src : sources) {
    conns.push_back(std::make_unique<RawConnection>(port, src.c_str()));
    conns.back()->send(opening);
  }
  const auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(pace));
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!conns[i]) continue;
      if (conns[i]->closed_by_peer(0) || !conns[i]->send(" ")) {
        conns[i].reset();
        if (reconnect) {
          conns[i] = std::make_unique<RawConnection>(port, sources[i].c_str());
          conns[i]->send(opening);
        }
      }
    }
  }
}

}  // namespace

TEST(SlowClients, TricklersAtSeveralPacesCostNoWorker) {
  Fixture f;
  http::ServeOptions options;
  options.threads = 4;  // far fewer workers than tricklers
  TestServer server(f.app, options);
  const std::string body_head = kItem + "Content-Length: 90\r\n\r\n";
  const std::string head_only = "GET /health HTTP/1.1\r\nHost: x\r\n";
  struct Pace {
    double seconds;
    bool reconnect;
    const std::string* opening;
    int count;
  };
  const Pace paces[] = {{0.05, false, &body_head, 40}, {0.2, true, &body_head, 200}, {0.2, false, &head_only, 40},
                        {1.0, true, &body_head, 40},   {3.0, false, &body_head, 40}};
  std::vector<std::thread> tricklers;
  int third = 20;
  for (const Pace& p : paces) {
    const auto sources = test_support::loopback_sources(p.count, third++);
    tricklers.emplace_back([&, sources, p] { trickle_at(server.port(), sources, p.seconds, 4.5, p.reconnect, *p.opening); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // An honest upload beside them: 64 KB at about 20 KB/s, in 8 KB pieces
  // 0.4 s apart.
  auto upload = std::async(std::launch::async, [&] {
    const std::string body = "{\"a\":\"" + std::string(64 * 1024 - 8, 'u') + "\"}";
    const std::string request = item(body, "Connection: close\r\n");
    const std::size_t head = request.size() - body.size();
    RawConnection conn(server.port(), "127.0.1.200");
    conn.send(request.substr(0, head));
    for (std::size_t at = 0; at < body.size(); at += 8192) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      conn.send(body.substr(at, 8192));
    }
    return raw_status(conn.receive_all(5.0));
  });
  for (int i = 0; i < 4; ++i) {
    EXPECT_LT(test_support::seconds_to_status(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                              200, "127.0.0.1"),
              1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(upload.get(), 201);
  for (auto& t : tricklers) t.join();
}

TEST(SlowClients, ASlowReaderOfALargeReplyLeavesRoomForWriters) {
  // A budget of 400 KB; the reply of 64 MB is built alone and then waits
  // for its reader, who does not read for a while.
  Fixture f(100000, 64u << 20);
  TestServer server(f.app);
  RawConnection reader(server.port());
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = reader.receive_until("\r\n\r\n", 10.0);
  ASSERT_EQ(raw_status(got), 200) << got.substr(0, 200);
  for (int i = 0; i < 5; ++i) {
    const std::string reply = raw_exchange(server.port(), item(R"({"a":"small"})", "Connection: close\r\n"));
    EXPECT_EQ(raw_status(reply), 201) << reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The reply still arrives whole.
  std::size_t total = got.size() - got.find("\r\n\r\n") - 4;
  const auto start = std::chrono::steady_clock::now();
  while (total < (64u << 20) + 2 && seconds_since(start) < 20) {
    const std::string more = reader.receive_all(0.2);
    if (more.empty()) break;
    total += more.size();
  }
  EXPECT_GE(total, (64u << 20) + 2);
  EXPECT_EQ(f.stored.load(), 5);
}

TEST(SlowClients, AReaderThatStopsIsCutAtItsSendDeadline) {
  Fixture f(100000, 64u << 20);
  http::ServeOptions options;
  options.send_timeout = 1.0;
  options.send_min_rate = 1e9;  // the reply's size adds next to nothing
  TestServer server(f.app, options);
  RawConnection reader(server.port());
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  // What the kernel buffered arrives, then the end: far less than the reply.
  std::size_t total = 0;
  for (;;) {
    const std::string more = reader.receive_all(0.5);
    if (more.empty()) break;
    total += more.size();
  }
  EXPECT_LT(total, 32u << 20);
}

TEST(SlowClients, APauseInsideTheBodyFollowsTheBodyDeadline) {
  // A pause of 6 s inside a body: within a deadline of 9 s the body
  // completes; past a deadline of 5.5 s it is 408, never 400.
  struct Case {
    double body_timeout;
    int status;
  };
  const Case cases[] = {{9.0, 201}, {5.5, 408}};
  std::vector<std::future<std::string>> replies;
  std::vector<std::unique_ptr<Fixture>> fixtures;
  std::vector<std::unique_ptr<TestServer>> servers;
  for (const Case& k : cases) {
    fixtures.push_back(std::make_unique<Fixture>());
    http::ServeOptions options;
    options.body_timeout = k.body_timeout;
    servers.push_back(std::make_unique<TestServer>(fixtures.back()->app, options));
    const int port = servers.back()->port();
    replies.push_back(std::async(std::launch::async, [port] {
      const std::string request = item(R"({"a":"paused"})", "Connection: close\r\n");
      RawConnection conn(port);
      conn.send(request.substr(0, request.size() - 5));
      std::this_thread::sleep_for(std::chrono::milliseconds(6000));
      conn.send(request.substr(request.size() - 5));
      return conn.receive_all(3.0);
    }));
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::string reply = replies[i].get();
    EXPECT_EQ(raw_status(reply), cases[i].status) << reply;
    if (cases[i].status == 408) EXPECT_NE(reply.find(R"({"detail":"Request Timeout"})"), std::string::npos) << reply;
    EXPECT_EQ(fixtures[i]->stored.load(), cases[i].status == 201 ? 1 : 0);
  }
}

TEST(OneServerPerPort, ASecondServerOnATakenPortFails) {
  http::App app;
  TestServer first(app);
  http::Server second;
  http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = first.port();
  options.handle_signals = false;
  try {
    second.serve(app, options);
    FAIL() << "the second server bound a port in use";
  } catch (const py::OSError& e) {
    EXPECT_EQ(e.error_number(), EADDRINUSE);
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  // The program says so and exits non-zero.
  const auto r = test_support::run(
      {VESK_FAKE_SELFHOST, "--host", "127.0.0.1", "--port", std::to_string(first.port()), "--db", "/unused.db"},
      {{"VESK_API_TOKEN", "0123456789abcdef0123456789abcdef"}, {"VESK_API_TOKEN_FILE", "/nonexistent/t"}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("address 127.0.0.1:" + std::to_string(first.port()) + ": address already in use"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("serving on"), std::string::npos) << r.err;
}

namespace {

// A raw reply, read until the server closed the connection.
struct Exchange {
  std::string reply;
  bool whole_work_reply(std::size_t letters) const {
    const std::size_t at = reply.find("\r\n\r\n");
    return raw_status(reply) == 200 && at != std::string::npos &&
           reply.compare(at + 4, std::string::npos, "\"" + std::string(letters, 'w') + "\"") == 0;
  }
};

}  // namespace

TEST(ReplyBudget, EveryRequestIsAnsweredWithItsWholeReplyOrRefused) {
  // Bodies of up to 20,000 bytes and a budget of 80,000: a few bodies of
  // 19,000 bytes fit at once, the rest are refused as they arrive. Each
  // builds a reply of 380,000 bytes, far more than the whole budget: such
  // replies are built one at a time, and one that finds another in the
  // oversize slot is refused rather than waited for.
  Fixture f(20000);
  TestServer server(f.app);
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> peak{0};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), f.budget->in_flight());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::string body = "{\"a\":\"" + std::string(19000 - 8, 'b') + "\"}";
  const std::string request = "POST /work HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int kClients = 10;
  std::vector<std::future<Exchange>> replies;
  for (int i = 0; i < kClients; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return Exchange{raw_exchange(server.port(), request, nullptr, 60.0)}; }));
  int answered = 0, refused = 0;
  for (auto& r : replies) {
    const Exchange e = r.get();
    if (e.whole_work_reply(body.size() * 20)) {
      ++answered;
    } else {
      EXPECT_EQ(raw_status(e.reply), 503) << e.reply.substr(0, 300);
      EXPECT_NE(e.reply.find(R"({"detail":"Service overloaded, retry later"})"), std::string::npos);
      ++refused;
    }
  }
  done = true;
  watch.join();
  EXPECT_EQ(answered + refused, kClients);
  EXPECT_GE(answered, 1);
  // A request did its work at most once, and every one that did not was
  // refused before its handler ran (its body did not fit).
  EXPECT_GE(f.worked.load(), answered);
  EXPECT_LE(f.worked.load(), kClients);
  // Past the cap, at most one reply was built at a time: the others were
  // refused at the charge that passed the cap, before they wrote more.
  EXPECT_EQ(f.most_past_first.load(), 1);
  EXPECT_EQ(f.building.load(), 0);
  // At most one reply past the cap at a time (beside the bodies held).
  EXPECT_LE(peak.load(), 80000 + static_cast<std::int64_t>(body.size()) * 20 + 8192);
}

TEST(SlowClients, RepliesWaitingForSlowReadersHaveACapOfTheirOwn) {
  // A budget of 400 KB (bodies up to 100 KB), which is also the cap of
  // reply bytes waiting for their readers. Four clients ask for a reply of
  // 32 MB each and do not read it.
  constexpr std::size_t kBig = 32u << 20;
  Fixture f(100000, kBig);
  TestServer server(f.app);
  const std::int64_t rss_before = resident_bytes();
  std::vector<std::unique_ptr<RawConnection>> readers;
  std::vector<int> statuses;
  std::string first;  // what the first reader has received
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(readers.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string got = readers.back()->receive_until("\r\n\r\n", 30.0);
    statuses.push_back(raw_status(got));
    if (i == 0) first = got;
  }
  // The first reply waits for its reader and fills the backlog; the later
  // ones are refused while they are built, so one big reply waits, not four.
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 503, 503}));
  const std::int64_t grown = resident_bytes() - rss_before;
  std::printf("server RSS growth with four slow readers of 32 MB replies: %lld MB\n",
              static_cast<long long>(grown >> 20));
  EXPECT_LT(grown, static_cast<std::int64_t>(3 * kBig));
  // Beside it, small requests find room; a large body is refused before it
  // is read, declared or chunked.
  const std::string small = R"({"a":"small"})";
  const std::string large = "{\"a\":\"" + std::string(50000, 'l') + "\"}";
  const auto chunked = [](const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return kItem + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"small body", item(small, "Connection: close\r\n"), 201},
      {"small chunked body", chunked(small), 201},
      {"large body", item(large, "Connection: close\r\n"), 503},
      {"large chunked body", chunked(large), 503},
      {"health", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int before = f.stored.load();
    const std::string reply = raw_exchange(server.port(), k.request, nullptr, 10.0);
    EXPECT_EQ(raw_status(reply), k.status) << reply.substr(0, 300);
    if (k.status == 201) EXPECT_EQ(f.stored.load(), before + 1);
    if (k.status == 503) EXPECT_EQ(f.stored.load(), before);
  }
  // The count goes down as bytes are written: once the slow reader has read
  // its reply whole, a big reply is built again; and when its reader goes
  // away unread, the count goes with the connection.
  ASSERT_NE(first.find("\r\n\r\n"), std::string::npos);
  std::size_t total = first.size() - first.find("\r\n\r\n") - 4;
  const auto start = std::chrono::steady_clock::now();
  while (total < kBig + 2 && seconds_since(start) < 60)
    total += readers[0]->receive_all(0.5).size();  // a quiet moment is not the end
  EXPECT_GE(total, kBig + 2);
  const auto drained = [&] {
    for (int i = 0; i < 1000 && server.send_backlog().unsent() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server.send_backlog().unsent();
  };
  EXPECT_EQ(drained(), 0);
  auto again = std::make_unique<RawConnection>(server.port());
  ASSERT_TRUE(again->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(raw_status(again->receive_until("\r\n\r\n", 30.0)), 200);
  EXPECT_TRUE(f.budget->backlog_full(&server.send_backlog()));
  again.reset();
  EXPECT_EQ(drained(), 0);
}

// ---------------------------------------------------------------------------
// Scheduling: which workers run what, how long a request may wait for one,
// and where freed memory goes back to the system.

namespace {

// An app of a health route (on its own worker), GET /big (a reply of 1.5
// MB, large work), GET /slow (long work that sleeps), and GET /nap and
// GET /spin (short work that sleeps, or spins the CPU for `spin_seconds`).
struct Scheduled {
  http::App app;
  std::atomic<int> ran{0};
  explicit Scheduled(double sleep_seconds = 1.5, double spin_seconds = 1.0) {
    app.add_route({{"GET"}, "/health", {}, [](http::Request&) { return http::json_response(200, "ok"); }});
    app.add_route({{"GET"}, "/big", {}, [](http::Request&) {
                     http::Response r = http::json_response(200, std::string(1500000, 'b'));
                     return r;
                   }});
    const auto sleeper = [this, sleep_seconds](http::Request&) {
      ++ran;
      std::this_thread::sleep_for(std::chrono::duration<double>(sleep_seconds));
      return http::json_response(200, "slept");
    };
    app.add_route({{"GET"}, "/slow", {}, sleeper});
    app.add_route({{"GET"}, "/nap", {}, sleeper});
    app.add_route({{"GET"}, "/spin", {}, [spin_seconds](http::Request&) {
                     const auto start = std::chrono::steady_clock::now();
                     volatile std::uint64_t x = 0;
                     while (seconds_since(start) < spin_seconds) x = x + 1;
                     return http::json_response(200, "spun");
                   }});
    app.mark_health("/health");
    app.mark_short("/nap");
    app.mark_short("/spin");
  }
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"; }

// Clients that loop `request` from addresses of their own until this goes.
struct Loopers {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  Loopers(int port, int count, const std::string& request, int octet) {
    const auto sources = test_support::loopback_sources(count, octet);
    for (int i = 0; i < count; ++i)
      threads.emplace_back([this, port, request, from = sources[i]] {
        while (!stop) raw_exchange(port, request, from.c_str(), 30.0);
      });
  }
  ~Loopers() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

// Seconds of `count` health probes from 127.0.0.1, `pause` apart, each
// required to answer 200.
std::vector<double> health_probes(int port, int count, double pause) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(test_support::seconds_to_status(port, get("/health"), 200, "127.0.0.1"));
    std::this_thread::sleep_for(std::chrono::duration<double>(pause));
  }
  return out;
}

}  // namespace

TEST(Scheduling, TrimsAfterLargeWorkRunOneAtATimeOffTheWorkers) {
  // Each large reply asks for a trim. A trim that takes 0.3 s (the hook
  // stands for malloc_trim on a large heap) must never take a worker that
  // health needs, never run twice at once, and be folded when asked for
  // while one runs or within the pause after it.
  Scheduled s;
  std::atomic<int> trims{0}, running{0}, most{0};
  http::ServeOptions options;
  options.threads = 4;
  options.memory_trim = [&] {
    const int now = ++running;
    most = std::max(most.load(), now);
    ++trims;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --running;
  };
  TestServer server(s.app, options);
  const auto start = std::chrono::steady_clock::now();
  {
    Loopers large(server.port(), 8, get("/big"), 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (double t : health_probes(server.port(), 10, 0.2)) EXPECT_LT(t, 1.0);
  }
  const double elapsed = seconds_since(start);
  EXPECT_GE(trims.load(), 1);
  EXPECT_EQ(most.load(), 1);
  // Each run takes 0.3 s and is followed by a pause of 0.25 s.
  EXPECT_LE(trims.load(), static_cast<int>(elapsed / 0.55) + 2) << trims.load() << " trims in " << elapsed << " s";
}

TEST(Scheduling, HealthHasAWorkerOfItsOwnBesideCpuBoundShortWork) {
  // Twelve clients looping short requests that spin the CPU for a second
  // hold the lane and the pool (4 + 2 workers); health is still answered at once.
  Scheduled s;
  http::ServeOptions options;
  options.threads = 4;
  TestServer server(s.app, options);
  Loopers spinners(server.port(), 12, get("/spin"), 51);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto times = health_probes(server.port(), 8, 0.3);
  std::sort(times.begin(), times.end());
  std::printf("health beside spinning short work: p50 %.3f s, max %.3f s\n", times[times.size() / 2], times.back());
  EXPECT_LT(times.back(), 0.5);
}

TEST(Scheduling, ARequestThatNoWorkerStartsWithinTheQueueTimeoutIsAnswered503AndNeverRuns) {
  struct Case {
    const char* what;
    std::string path;
    int clients;
  };
  // Two workers in the pool, two in the lane: four long requests wait for
  // two workers, eight short ones for four.
  const std::vector<Case> cases = {{"long work", "/slow", 6}, {"short work", "/nap", 8}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scheduled s(1.5);
    http::ServeOptions options;
    options.threads = 2;
    options.queue_timeout = 0.4;
    TestServer server(s.app, options);
    const auto sources = test_support::loopback_sources(k.clients, 52);
    std::vector<std::future<std::pair<std::string, double>>> replies;
    for (const auto& from : sources)
      replies.push_back(std::async(std::launch::async, [&, from] {
        const auto start = std::chrono::steady_clock::now();
        std::string reply = raw_exchange(server.port(), get(k.path), from.c_str(), 20.0);
        return std::make_pair(std::move(reply), seconds_since(start));
      }));
    int served = 0, refused = 0;
    for (auto& f : replies) {
      const auto [reply, seconds] = f.get();
      const int status = raw_status(reply);
      ASSERT_TRUE(status == 200 || status == 503) << reply.substr(0, 200);
      if (status == 200) {
        ++served;
        continue;
      }
      ++refused;
      EXPECT_NE(reply.find("Retry-After: 1\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("Service overloaded, retry later"), std::string::npos) << reply;
      // Refused at the stated wait, not when a worker came free (1.5 s).
      EXPECT_LT(seconds, 1.2);
    }
    EXPECT_GE(refused, 1);
    // What was refused never ran.
    EXPECT_EQ(s.ran.load(), served);
    // And the workers serve again once free.
    EXPECT_EQ(raw_status(raw_exchange(server.port(), get(k.path), "127.0.0.1", 10.0)), 200);
  }
}

namespace {

// Seconds of CPU this process has used (the servers under test run in it).
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

TEST(Scheduling, AQueueWaitPastWhatTheClockHoldsNeitherSpinsNorRefuses) {
  // A queue wait of "inf" (or of more seconds than the clock's count of
  // nanoseconds holds, about 9.2e9) is read as the longest a setting
  // takes; given to the server as it is, it is a deadline never reached.
  // Either way requests queued behind busy workers wait for them without
  // the loop's timer firing again and again, and none is refused.
  struct Case {
    const char* what;
    std::optional<std::string> setting;
    double direct;
  };
  for (const Case& k : std::vector<Case>{{"setting inf", "inf", 0},
                                         {"setting 1e300", "1e300", 0},
                                         {"setting 9.3e9", "9.3e9", 0},
                                         {"options inf", std::nullopt, INFINITY},
                                         {"options 1e19", std::nullopt, 1e19}}) {
    SCOPED_TRACE(k.what);
    Scheduled s(1.0);
    http::ServeOptions options;
    options.threads = 2;
    if (k.setting) {
      test_support::ScopedEnv env;
      env.set("VESK_API_QUEUE_TIMEOUT", k.setting);
      server::serve_waits_from_env(options);
      EXPECT_EQ(options.queue_timeout, 1e9);
    } else {
      options.queue_timeout = k.direct;
    }
    TestServer server(s.app, options);
    // Two workers in the pool: six long requests, four of them queued for
    // up to two seconds.
    const auto sources = test_support::loopback_sources(6, 53);
    const double cpu_before = process_cpu_seconds();
    std::vector<std::future<int>> replies;
    for (const auto& from : sources)
      replies.push_back(std::async(std::launch::async, [&, from] {
        return raw_status(raw_exchange(server.port(), get("/slow"), from.c_str(), 20.0));
      }));
    for (auto& f : replies) EXPECT_EQ(f.get(), 200);
    const double cpu = process_cpu_seconds() - cpu_before;
    std::printf("%s: %.3f s of CPU over three seconds of queued requests\n", k.what, cpu);
    EXPECT_LT(cpu, 0.5);
    EXPECT_EQ(s.ran.load(), 6);
  }
}
