// Streamed replies of the HTTP layer: chunked, each piece on the wire as it
// is written, and a client that goes away is noticed by the producer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/cpp/server/http_test_server.hpp"
#include "vesk_runtime/server/http.hpp"

namespace {

using vesk::http::App;
using vesk::http::ChunkSink;
using vesk::http::Request;
using vesk::http::Response;
using vesk::test_support::RawConnection;
using vesk::test_support::TestServer;

// The producer holds back its second piece until the test sets release, which happens only after
// the client has checked the first. A reply buffered whole would therefore show up with both
// pieces at once and fail the check that "second" is absent.
TEST(HttpStream, PiecesArriveAsWrittenAndTheConnectionStaysUsable) {
  std::atomic<bool> release{false};
  App app;
  app.add_route({{"GET"}, "/s", {}, [&](Request&) {
                   Response r;
                   r.content_type = "text/event-stream";
                   r.headers = {{"X-Run", "7"}};
                   // Runs after the handler has returned, so it may refer only to things that
                   // outlive that call, such as release in the test body.
                   r.stream = [&](ChunkSink& sink) {
                     sink.write("first\n\n");
                     // The next piece waits until the client has seen the first.
                     for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     // In chunked coding a zero-length chunk ends the body, so an empty write must
                     // not put one on the wire ahead of "second".
                     sink.write("");
                     sink.write("second\n\n");
                   };
                   return r;
                 }});
  app.add_route({{"GET"}, "/plain", {}, [](Request&) { return vesk::http::json_response(200, "x"); }});
  // Declared after release and app, so it is destroyed before the objects its handlers refer to.
  TestServer server(app);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  for (int i = 0; i < 50 && got.find("first") == std::string::npos; ++i) got += conn.receive_all(0.1);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Run: 7"), std::string::npos) << got;
  // Chunk framing is the size in hex, CRLF, the data, CRLF: "first" plus two newlines is 7 bytes,
  // and "second" plus two is 8.
  EXPECT_NE(got.find("7\r\nfirst\n\n\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("second"), std::string::npos);
  release = true;
  for (int i = 0; i < 50 && got.find("0\r\n\r\n") == std::string::npos; ++i) got += conn.receive_all(0.1);
  EXPECT_NE(got.find("8\r\nsecond\n\n\r\n0\r\n\r\n"), std::string::npos) << got;
  // The same connection serves the next request.
  ASSERT_TRUE(conn.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(conn.receive_all(1.0).find("200 OK"), std::string::npos);
}

TEST(HttpStream, ProducerNoticesAClientThatLeft) {
  std::atomic<int> written{0};
  std::atomic<bool> noticed{false};
  App app;
  app.add_route({{"GET"}, "/s", {}, [&](Request&) {
                   Response r;
                   r.stream = [&](ChunkSink& sink) {
                     // At 10 ms a tick the full run takes at least 5 s, longer than the 2 s or so
                     // the test waits for noticed.
                     for (int i = 0; i < 500; ++i) {
                       if (!sink.connected() || !sink.write("tick\n")) {
                         noticed = true;
                         return;
                       }
                       ++written;
                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     }
                   };
                   return r;
                 }});
  TestServer server(app);
  {
    // The inner scope destroys the connection while the producer is still ticking.
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    for (int i = 0; i < 50 && got.find("tick") == std::string::npos; ++i) got += conn.receive_all(0.1);
    ASSERT_NE(got.find("tick"), std::string::npos);
  }
  for (int i = 0; i < 200 && !noticed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(noticed);
  EXPECT_LT(written.load(), 500);
}

}  // namespace
