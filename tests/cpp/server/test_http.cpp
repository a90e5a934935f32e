// The HTTP layer through real sockets: routing, the framework's 404, 405 and
// 422 bodies, HEAD, the JSON body parameter and the body limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "tests/cpp/server/http_test_server.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/server/guards.hpp"

using namespace vesk;

namespace {

// POST /items bodies that reached the handler whole.
std::atomic<int> g_items_stored{0};

std::shared_ptr<http::App> make_app() {
  auto app = std::make_shared<http::App>();
  app->add_middleware(server::shutdown_middleware(std::make_shared<server::ShutdownState>()));
  app->add_middleware(server::body_size_limit_middleware(100));
  app->set_error_handler([](http::Request&, std::exception_ptr) {
    return http::detail_response(500, "Internal server error");
  });
  app->add_route({{"GET", "HEAD"}, "/items", {}, [](http::Request&) {
                    return http::json_response(200, py::json_loads(R"({"ok":true,"name":"café"})"));
                  }});
  app->add_route({{"GET"}, "/items", {}, [](http::Request&) {
                    return http::json_response(200, py::json_loads(R"({"second":true})"));
                  }});
  app->add_route({{"POST"}, "/items", {}, [](http::Request& r) {
                    py::Value body = http::json_object_body(r);
                    ++g_items_stored;
                    return http::json_response(201, body);
                  }});
  app->add_route({{"GET"}, "/search", {}, [](http::Request& r) {
                    http::QueryParams q(r);
                    const auto limit = q.integer("limit", 20, 1, 50);
                    const auto text = q.text("q");
                    const bool history = q.boolean("include_history", false);
                    q.finish();
                    py::Value body = py::Value::object();
                    body["limit"] = limit;
                    body["q"] = text ? py::Value(*text) : py::Value(nullptr);
                    body["history"] = history;
                    return http::json_response(200, body);
                  }});
  app->add_route({{"POST"}, "/boom", {}, [](http::Request&) -> http::Response {
                    throw py::RuntimeError("secret detail");
                  }});
  return app;
}

http::ServeOptions quick_reads() {
  http::ServeOptions o;
  o.body_timeout = 0.5;
  return o;
}

class HttpLayer : public ::testing::Test {
 protected:
  std::shared_ptr<http::App> app = make_app();
  test_support::TestServer server{*app, quick_reads()};
};

}  // namespace

TEST_F(HttpLayer, RoutesFirstRegisteredWinsAndHead) {
  auto c = server.client();
  auto r = c.Get("/items");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true,\"name\":\"caf\xc3\xa9\"}");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  auto h = c.Head("/items");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());
}

TEST_F(HttpLayer, NotFoundMethodNotAllowedAndRedirect) {
  auto c = server.client();
  auto r = c.Get("/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"detail":"Not Found"})");
  for (const char* method : {"DELETE", "OPTIONS", "PUT"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/boom";
    auto m = c.send(req);
    ASSERT_TRUE(m) << method;
    EXPECT_EQ(m->status, 405) << method;
    EXPECT_EQ(m->body, R"({"detail":"Method Not Allowed"})");
    EXPECT_EQ(m->get_header_value("Allow"), "POST");
  }
  auto red = c.Get("/items/");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->status, 307);
  EXPECT_EQ(red->get_header_value("location").substr(0, 7), "http://");
  EXPECT_NE(red->get_header_value("location").find("/items"), std::string::npos);
}

TEST_F(HttpLayer, JsonBodyParameter) {
  auto c = server.client();
  struct Case {
    std::string body, type;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", "application/json", 201, R"({"a":1})"},
      {R"({"a":1})", "application/vnd.api+json; charset=utf-8", 201, R"({"a":1})"},
      {"[1]", "application/json", 422,
       R"({"detail":[{"type":"dict_type","loc":["body"],"msg":"Input should be a valid dictionary","input":[1]}]})"},
      {"{", "application/json", 422,
       R"({"detail":[{"type":"json_invalid","loc":["body",1],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting property name enclosed in double quotes"}}]})"},
      {"null", "application/json", 422,
       R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
      {"{}", "text/plain", 422,
       R"({"detail":[{"type":"dict_type","loc":["body"],"msg":"Input should be a valid dictionary","input":"{}"}]})"},
      {"\"\xff\"", "application/json", 400, R"({"detail":"There was an error parsing the body"})"},
      // Numbers that JSON cannot write back are echoed as null.
      {"NaN", "application/json", 422,
       R"({"detail":[{"type":"dict_type","loc":["body"],"msg":"Input should be a valid dictionary","input":null}]})"},
      {"-Infinity", "application/json", 422,
       R"({"detail":[{"type":"dict_type","loc":["body"],"msg":"Input should be a valid dictionary","input":null}]})"},
      {"[1e999, {\"a\": NaN}, 2]", "application/json", 422,
       R"({"detail":[{"type":"dict_type","loc":["body"],"msg":"Input should be a valid dictionary","input":[null,{"a":null},2]}]})"},
  };
  for (const auto& k : cases) {
    auto r = c.Post("/items", k.body, k.type.c_str());
    ASSERT_TRUE(r) << k.body;
    EXPECT_EQ(r->status, k.status) << k.body;
    EXPECT_EQ(r->body, k.reply) << k.body;
  }
  auto empty = c.Post("/items", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 422);
  EXPECT_NE(empty->body.find("\"missing\""), std::string::npos);
}

TEST_F(HttpLayer, UnexpectedErrorIsA500WithoutDetails) {
  auto r = server.client().Post("/boom", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"detail":"Internal server error"})");
}

TEST_F(HttpLayer, BodyLimitOnDeclaredLengthAndStreamedCount) {
  auto c = server.client();
  const std::string at_limit = "{\"a\":\"" + std::string(92, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 100u);
  auto ok = c.Post("/items", at_limit, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201);
  const std::string over = "{\"a\":\"" + std::string(93, 'x') + "\"}";
  auto big = c.Post("/items", over, "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, R"({"detail":"Request body exceeds 100 bytes"})");
  // The declared length decides even for a route that would not read the body.
  auto boom = c.Post("/boom", over, "application/json");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 413);
  // A chunked body has no declared length: the count trips while it is read.
  auto chunked = c.Post(
      "/items",
      [](size_t offset, httplib::DataSink& sink) {
        const std::string piece(60, ' ');
        if (offset < 600) sink.write(piece.data(), piece.size());
        else sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  // The server is still fine afterwards.
  auto again = c.Post("/items", R"({"b":2})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
}

TEST_F(HttpLayer, KeepAliveConnectionSurvivesRefusals) {
  auto c = server.client();
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/items");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto unauth = c.Post("/nope", R"({"x":1})", "application/json");
    ASSERT_TRUE(unauth);
    EXPECT_EQ(unauth->status, 404);
  }
}

TEST_F(HttpLayer, BodiesOfOtherMethodsAreNeverRead) {
  // A DELETE declaring a huge body is answered from its headers alone.
  httplib::Client c = server.client();
  httplib::Request req;
  req.method = "DELETE";
  req.path = "/items";
  req.body = std::string(1000, 'x');
  req.set_header("Content-Type", "application/json");
  auto r = c.send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->get_header_value("Connection"), "close");
}

TEST_F(HttpLayer, QueryParametersValidateInTheFrameworkShape) {
  auto c = server.client();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/search", R"({"limit":20,"q":null,"history":false})"},
      {"/search?q=caf%C3%A9%20au%20lait&limit=7&limit=5&include_history=Yes", R"({"limit":5,"q":"café au lait","history":true})"},
      {"/search?q=&limit=%2050", R"({"limit":50,"q":"","history":false})"},
  };
  for (const auto& [path, body] : cases) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, body) << path;
  }
  auto bad = c.Get("/search?limit=0&include_history=maybe");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 422);
  EXPECT_EQ(bad->body,
            R"({"detail":[{"type":"greater_than_equal","loc":["query","limit"],"msg":"Input should be greater than or equal to 1","input":"0","ctx":{"ge":1}},)"
            R"({"type":"bool_parsing","loc":["query","include_history"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"}]})");
  auto word = c.Get("/search?limit=ten");
  ASSERT_TRUE(word);
  EXPECT_EQ(word->body,
            R"({"detail":[{"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"ten"}]})");
}

TEST_F(HttpLayer, BodyThatIsNotReceivedWholeIsRefusedAndNotHandled) {
  // The client keeps its side open, as a stalled one would: the body's
  // deadline passes while the rest never arrives (408).
  const std::string head =
      "POST /items HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"whole", head + "Content-Length: 7\r\n\r\n{\"a\":1}", 201},
      {"shorter than declared, held open", head + "Content-Length: 100\r\n\r\n{\"a\":\"xxxx\"}", 408},
      {"negative length", head + "Content-Length: -5\r\n\r\n{\"a\":\"xxxx\"}", 400},
      {"unparsable length", head + "Content-Length: 12abc\r\n\r\n{\"a\":\"xxxx\"}", 400},
      {"empty length", head + "Content-Length: \r\n\r\n{\"a\":1}", 400},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{\"a\":1}\r\n0\r\n\r\n", 400},
      {"chunked cut short", head + "Transfer-Encoding: chunked\r\n\r\n20\r\n{\"a\":1}", 408},
      {"whole chunked", head + "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", 201},
  };
  for (const auto& k : cases) {
    const int before = g_items_stored.load();
    test_support::RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(k.request)) << k.what;
    const std::string reply = conn.receive_all(5.0);
    EXPECT_EQ(test_support::raw_status(reply), k.status) << k.what << "\n" << reply;
    EXPECT_EQ(g_items_stored.load() - before, k.status == 201 ? 1 : 0) << k.what;
    if (k.status == 400)
      EXPECT_NE(reply.find(R"({"detail":"There was an error parsing the body"})"), std::string::npos) << k.what;
    if (k.status == 408) EXPECT_NE(reply.find(R"({"detail":"Request Timeout"})"), std::string::npos) << k.what;
    if (k.status != 201) EXPECT_NE(reply.find("Connection: close"), std::string::npos) << k.what;
  }
}

namespace {

double seconds_to_answer(int port, const char* source) {
  return test_support::seconds_to_status(port, "GET /items HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
                                         source);
}

}  // namespace

TEST(SlowClients, TricklingHeadsAreCutAtTheirDeadlineWhileOthersAreAnswered) {
  auto app = make_app();
  http::ServeOptions options;
  options.threads = 16;
  options.head_timeout = 1.5;
  test_support::TestServer server(*app, options);
  // Twice as many trickling clients as workers, from addresses of their own:
  // a head still arriving holds a socket only, so health answers beside them.
  std::vector<double> open_for;
  std::thread slow([&] { open_for = test_support::trickle(server.port(), test_support::loopback_sources(32, 1), 4.0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_LT(seconds_to_answer(server.port(), "127.0.0.1"), 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(seconds_to_answer(server.port(), "127.0.0.1"), 1.0);
  slow.join();
  // No trickler outlived the head deadline (with room for the polling).
  for (double t : open_for) EXPECT_LT(t, 2.5);
}

TEST(SlowClients, ConnectionsPerPeerAreCapped) {
  auto app = make_app();
  http::ServeOptions options;
  options.max_connections_per_peer = 3;
  test_support::TestServer server(*app, options);
  // Each held connection is answered once and then kept alive, so the server
  // has counted all three before the fourth arrives (a worker counts its
  // connection when it takes it up, and a loaded machine may take the fourth
  // up first).
  std::vector<std::unique_ptr<test_support::RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<test_support::RawConnection>(server.port(), "127.0.0.9"));
    ASSERT_TRUE(held.back()->send("GET /items HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string first = held.back()->receive_until(R"("name":"caf)", 5.0);
    ASSERT_EQ(test_support::raw_status(first), 200) << first;
  }
  const std::string refused =
      test_support::raw_exchange(server.port(), "GET /items HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.9", 3.0);
  EXPECT_EQ(test_support::raw_status(refused), 503);
  EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos);
  EXPECT_NE(refused.find(R"({"detail":"Too many connections"})"), std::string::npos);
  EXPECT_LT(seconds_to_answer(server.port(), "127.0.0.10"), 1.0);  // another address is served
  held.pop_back();  // a slot comes free
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(seconds_to_answer(server.port(), "127.0.0.9"), 1.0);
}

TEST(SlowClients, HealthAnswersBesideThreeHundredTricklersOnDefaultSettings) {
  auto app = make_app();
  test_support::TestServer server(*app);
  // The tricklers keep on for 8 s: had they held the workers, health would
  // wait until they stop, more than 6 s after it asked.
  std::thread slow([&] { test_support::trickle(server.port(), test_support::loopback_sources(300, 2), 8.0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LT(seconds_to_answer(server.port(), "127.0.0.1"), 4.0);
  slow.join();
}

TEST(BodyBudget, BodiesInFlightAreCappedAndGivenBack) {
  // Bodies of up to 1000 bytes, 2000 bytes of them at once; "/hold" keeps
  // its parsed body until the test lets go.
  std::atomic<bool> let_go{false};
  std::atomic<int> holding{0};
  auto budget = std::make_shared<server::BodyBudget>(2000);
  http::App app;
  app.add_middleware(server::body_budget_middleware(budget));
  app.add_middleware(server::body_size_limit_middleware(1000));
  app.add_route({{"POST"}, "/hold", {}, [&](http::Request& r) {
                   const py::Value body = http::json_object_body(r);
                   ++holding;
                   while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   return http::json_response(201, py::Value::object({{"n", body["a"].get<std::string>().size()}}));
                 }});
  test_support::TestServer server(app);
  const auto body_of = [](std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; };
  // The charge is given back once the transport has sent the reply, just
  // after the client has it.
  const auto in_flight_settled = [&] {
    for (int i = 0; i < 200 && budget->in_flight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return budget->in_flight();
  };
  std::vector<std::thread> held;
  std::vector<int> held_status(2, 0);
  for (int i = 0; i < 2; ++i)
    held.emplace_back([&, i] {
      auto r = server.client().Post("/hold", body_of(900), "application/json");
      held_status[i] = r ? r->status : 0;
    });
  for (int i = 0; i < 400 && holding < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(holding.load(), 2);
  EXPECT_EQ(budget->in_flight(), 1800);
  // 900 more bytes would pass the budget: 503, nothing handled.
  auto over = server.client().Post("/hold", body_of(900), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 503);
  EXPECT_EQ(over->body, R"({"detail":"Service overloaded, retry later"})");
  EXPECT_EQ(over->get_header_value("Retry-After"), "1");
  EXPECT_EQ(holding.load(), 2);
  EXPECT_EQ(budget->in_flight(), 1800);
  let_go = true;
  for (auto& t : held) t.join();
  EXPECT_EQ(held_status, (std::vector<int>{201, 201}));
  EXPECT_EQ(in_flight_settled(), 0);  // given back
  auto again = server.client().Post("/hold", body_of(900), "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
  // A chunked body is charged as it arrives.
  auto chunked = server.client().Post(
      "/hold",
      [](size_t offset, httplib::DataSink& sink) {
        const std::string all = "{\"a\":\"" + std::string(50, 'y') + "\"}";
        if (offset < all.size()) sink.write(all.data() + offset, all.size() - offset);
        else sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 201);
  EXPECT_EQ(in_flight_settled(), 0);
}

TEST(BodyBudget, RepliesAreChargedAsTheyAreBuilt) {
  // A budget of 20000 bytes; "/reply?n=N" writes a list of N texts of 100
  // characters (about 103 bytes each) piece by piece ("&wait=1": then keeps
  // its reply until the test lets go), "/hold" keeps a 900-byte body until
  // the test lets go.
  std::atomic<bool> let_go{false}, let_reply_go{false};
  std::atomic<int> holding{0}, replying{0};
  auto budget = std::make_shared<server::BodyBudget>(20000);
  http::App app;
  app.add_middleware(server::body_budget_middleware(budget));
  app.add_middleware(server::body_size_limit_middleware(1000));
  app.add_route({{"POST"}, "/hold", {}, [&](http::Request& r) {
                   http::json_object_body(r);
                   ++holding;
                   while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   return http::json_response(201, py::Value::object());
                 }});
  app.add_route({{"GET"}, "/reply", {}, [&](http::Request& r) {
                   const int n = std::stoi(http::query_param(r, "n").value_or("0"));
                   http::JsonReplyWriter reply(r);
                   reply.raw("[");
                   for (int i = 0; i < n; ++i) {
                     if (i) reply.raw(",");
                     reply.value(std::string(100, static_cast<char>('a' + i % 26)));
                   }
                   reply.raw("]");
                   if (http::query_param(r, "wait")) {
                     ++replying;
                     while (!let_reply_go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   }
                   return reply.finish(200);
                 }});
  test_support::TestServer server(app);
  const auto plain = [](int n) {
    py::Value list = py::Value::array();
    for (int i = 0; i < n; ++i) list.push_back(std::string(100, static_cast<char>('a' + i % 26)));
    return http::json_response(200, list).body;
  };
  const auto settle = [&](std::int64_t expected) {
    for (int i = 0; i < 400 && budget->in_flight() != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return budget->in_flight();
  };
  struct Case {
    int n;
    bool beside_holder;
  };
  // 500 texts (51,500 bytes) pass the budget: built past its cap, alone or
  // beside another request's body; 100 texts (10,300 bytes) fit.
  const Case cases[] = {{500, false}, {100, false}, {500, true}, {100, true}};
  std::thread holder;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + (c.beside_holder ? " beside a held body" : " alone"));
    if (c.beside_holder && !holder.joinable()) {
      holder = std::thread([&] { server.client().Post("/hold", "{\"a\":\"" + std::string(892, 'x') + "\"}", "application/json"); });
      for (int i = 0; i < 400 && holding < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(budget->in_flight(), 900);
    }
    // The last reply's charge is released once it is sent, which may be a
    // moment after the client has read it.
    ASSERT_EQ(settle(c.beside_holder ? 900 : 0), c.beside_holder ? 900 : 0);
    auto r = server.client().Get("/reply?n=" + std::to_string(c.n));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == plain(c.n)) << r->body.substr(0, 200);
  }
  ASSERT_EQ(settle(900), 900);
  // A reply built past the cap holds its bytes in the oversize slot until
  // it is handed over, beside the cap: meanwhile another body still finds
  // room, and a second reply past the cap is refused at once rather than
  // built beside it (nor does its worker wait for the first).
  auto first = std::async(std::launch::async, [&] { return server.client().Get("/reply?n=500&wait=1"); });
  for (int i = 0; i < 400 && replying < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(replying.load(), 1);
  EXPECT_GE(budget->in_flight(), 900 + 51500);
  auto beside = std::async(std::launch::async, [&] {
    return server.client().Post("/hold", "{\"a\":\"" + std::string(892, 'x') + "\"}", "application/json");
  });
  for (int i = 0; i < 400 && holding < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(holding.load(), 2);
  auto second = server.client().Get("/reply?n=500");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);
  EXPECT_EQ(second->get_header_value("Retry-After"), "1");
  EXPECT_LT(budget->in_flight(), 1800 + 2 * 51500);
  let_reply_go = true;
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == plain(500)) << r->body.substr(0, 200);
  let_go = true;
  holder.join();
  auto held = beside.get();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 201);
  EXPECT_EQ(settle(0), 0);
}

TEST_F(HttpLayer, UnreadBodyClosesWithOneConnectionHeader) {
  // /boom never reads its body; a refused body is left unread too.
  for (const std::string& asked : {std::string(), std::string("Connection: close\r\n"),
                                   std::string("Connection: keep-alive\r\n")}) {
    test_support::RawConnection conn(server.port());
    ASSERT_TRUE(conn.send("DELETE /items HTTP/1.1\r\nHost: x\r\n" + asked +
                          "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = conn.receive_all(20.0);  // ends when the server closes
    // Closed after the reply, not by the keep-alive idle deadline (5 s)
    // of a connection left open; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0) << asked;
    EXPECT_EQ(test_support::raw_status(reply), 405) << asked;
    std::size_t count = 0;
    for (std::size_t at = reply.find("Connection:"); at != std::string::npos; at = reply.find("Connection:", at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Keep-Alive"), std::string::npos) << reply;
  }
}

TEST_F(HttpLayer, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  // Each request is followed on the same connection by a second one; where
  // the first is refused, the second must not be answered (the connection
  // is closed), and no body reaches the handler.
  const std::string next = "GET /items HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string post = "POST /items HTTP/1.1\r\nContent-Type: application/json\r\n";
  const std::string chunked_body = "7\r\n{\"a\":1}\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"length and chunked", post + "Host: x\r\nContent-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 400},
      {"chunked and length", post + "Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunked_body, 400},
      {"length and another coding", post + "Host: x\r\nContent-Length: 7\r\nTransfer-Encoding: identity\r\n\r\n{\"a\":1}", 400},
      {"two lengths", post + "Host: x\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 400},
      {"two codings", post + "Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 400},
      {"coding of another name", post + "Host: x\r\nTransfer-Encoding: gzip\r\n\r\n" + chunked_body, 501},
      {"two hosts", post + "Host: x\r\nHost: y\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 400},
      {"two hosts on a GET", "GET /items HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", 400},
      {"length and chunked on a DELETE", "DELETE /items HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      // Plain framings keep the connection for the next request.
      {"chunked alone", post + "Host: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunked_body, 201},
      {"length alone", post + "Host: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 201},
  };
  for (const auto& k : cases) {
    const int before = g_items_stored.load();
    test_support::RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(k.request + next)) << k.what;
    const std::string reply = conn.receive_all(3.0);
    EXPECT_EQ(test_support::raw_status(reply), k.status) << k.what << "\n" << reply;
    std::size_t answers = 0;
    for (std::size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1))
      ++answers;
    const bool refused = k.status >= 400;
    EXPECT_EQ(answers, refused ? 1u : 2u) << k.what << "\n" << reply;
    EXPECT_EQ(g_items_stored.load() - before, refused ? 0 : 1) << k.what;
    if (refused) EXPECT_NE(reply.find("Connection: close"), std::string::npos) << k.what;
  }
}

TEST(SlowClients, BodyThatFallsBehindItsDeadlineIs408AndReleasesTheWorker) {
  auto app = make_app();
  http::ServeOptions options;
  options.body_timeout = 1.0;
  options.body_min_rate = 20.0;  // each 20 bytes received buys a second more
  test_support::TestServer server(*app, options);
  const std::string head =
      "POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 90\r\n\r\n";
  const std::string body = "{\"a\":\"" + std::string(82, 'x') + "\"}";
  ASSERT_EQ(body.size(), 90u);
  struct Case {
    const char* what;
    std::size_t piece;  // bytes sent every 0.3 s
    int status;
  };
  // One byte per 0.3 s is far behind the floor; 10 bytes per 0.3 s (33
  // bytes a second) keeps ahead of it and takes 2.7 s, past the bare 1 s.
  for (const Case& k : {Case{"trickle", 1, 408}, Case{"slow but steady", 10, 201}}) {
    const int before = g_items_stored.load();
    test_support::RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(head));
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    for (std::size_t sent = 0; sent < body.size() && reply.empty(); sent += k.piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      conn.send(body.substr(sent, k.piece));
      reply = conn.receive_all(0.01);
    }
    reply += conn.receive_all(3.0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(test_support::raw_status(reply), k.status) << k.what << "\n" << reply;
    EXPECT_EQ(g_items_stored.load() - before, k.status == 201 ? 1 : 0) << k.what;
    if (k.status == 408) {
      EXPECT_NE(reply.find(R"({"detail":"Request Timeout"})"), std::string::npos) << reply;
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
      EXPECT_LT(took, 4.0) << "the trickler was cut at its deadline, not after its 27 s";
    }
  }
}

TEST(SlowClients, HealthAnswersBesideThreeHundredBodyTricklersOnDefaultSettings) {
  auto app = make_app();
  test_support::TestServer server(*app);
  // Whole heads, then one body byte every 0.3 s (each read waits less than
  // the read time-out, and the body deadline is far): only the pool's need
  // of their workers frees them.
  const std::string head =
      "POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 90\r\n\r\n";
  std::thread slow([&] { test_support::trickle(server.port(), test_support::loopback_sources(300, 2), 3.0, head, " "); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LT(seconds_to_answer(server.port(), "127.0.0.1"), 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(seconds_to_answer(server.port(), "127.0.0.1"), 1.0);
  slow.join();
}
