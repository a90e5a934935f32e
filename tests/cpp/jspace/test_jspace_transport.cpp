// Endpoint validation over a name table, and the bounded POST against a
// worker service on 127.0.0.1.
#include <gtest/gtest.h>

#include "tests/cpp/loopback_http.hpp"

#include "tests/cpp/jspace/fake_resolver.hpp"
#include "tests/cpp/jspace/worker_server.hpp"
#include "vesk_runtime/http_client.hpp"
#include "vesk_runtime/jspace/transport.hpp"

namespace {

using namespace vesk;
using jspace::validate_remote_endpoint;
using Set = std::set<std::string>;
using vesk::testing::JLensWorkerServer;

// Checks which remote endpoints are accepted, and how the bounded POST deals with replies,
// redirects, timeouts and size limits. The rule cases resolve names through this table, so they do
// not depend on DNS; the transport tests talk to live loopback servers. remote_transport validates
// the endpoint, connects to an address that validation approved and then reads the reply up to a
// byte cap, so an early refusal leaves the server's request log empty. Tests set a Reply before
// they post.
const std::map<std::string, std::vector<std::string>> kNames = {
    {"loop.test", {"127.0.0.1", "::1"}},
    {"mixed.test", {"127.0.0.1", "93.184.216.34"}},
    {"api.example.com", {"93.184.216.34"}},
    {"dual.example.com", {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}},
    {"2606:4700::1111", {"2606:4700::1111"}},
    {"inside.example.com", {"10.0.0.5"}},
};

// The whole message is compared, so a case also fixes which check speaks first when several would
// fail: "no allow-list" has no pins either and must report the host.
struct Case {
  const char* name;
  std::string endpoint;
  Set hosts;
  Set pins;
  std::string error;  // empty: accepted
};

TEST(JSpaceEndpoint, RefusesAndAcceptsAsTheRulesSay) {
  const std::string https_msg = "remote J-lens endpoint must use HTTPS unless it is loopback";
  // Entries are trimmed and lower-cased, then compared with the bare host name. A scheme, a port
  // or a trailing dot is not stripped, so such an entry matches nothing here.
  const std::string host_msg = "remote J-lens endpoint host is not in VESK_JSPACE_REMOTE_ALLOWED_HOSTS";
  // Resolved addresses and pins must be equal as sets. dual.example.com has two addresses, so one
  // pin is too few; api.example.com has one, so a second pin is too many. Addresses are compared
  // in parsed form, which is why an IPv6 pin written out with zeros still matches.
  const std::string pin_msg = "remote J-lens endpoint DNS does not exactly match operator-pinned IPs";
  const std::string abs_msg = "remote J-lens endpoint must be an absolute HTTP(S) URL";
  // A password without a user name counts as userinfo, but a bare # at the end does not count as a
  // fragment.
  const std::string user_msg = "remote J-lens endpoint must not contain userinfo or a fragment";
  const Case cases[] = {
      {"loopback over http", "http://loop.test:8080/analyze", {}, {}, ""},
      {"loopback ignores allow-list and pins", "https://loop.test/x", {"other"}, {"8.8.8.8"}, ""},
      {"one public address breaks loopback", "http://mixed.test/x", {}, {}, https_msg},
      {"no allow-list", "https://api.example.com/x", {}, {}, host_msg},
      {"allow-listed, no pins", "https://api.example.com/x", {"api.example.com"}, {}, pin_msg},
      {"exact pins", "https://api.example.com/x", {"api.example.com"}, {"93.184.216.34"}, ""},
      {"one pin more", "https://api.example.com/x", {"api.example.com"}, {"93.184.216.34", "1.1.1.1"}, pin_msg},
      {"both families pinned", "https://dual.example.com/x", {"dual.example.com"},
       {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}, ""},
      {"one family missing", "https://dual.example.com/x", {"dual.example.com"}, {"93.184.216.34"}, pin_msg},
      {"allow-list entry in capitals with blanks", "https://API.example.com/x", {"  API.Example.COM "},
       {"93.184.216.34"}, ""},
      {"allow-list entry with scheme", "https://api.example.com/x", {"https://api.example.com"}, {"93.184.216.34"},
       host_msg},
      {"allow-list entry with port", "https://api.example.com/x", {"api.example.com:443"}, {"93.184.216.34"}, host_msg},
      {"allow-list entry with trailing dot", "https://api.example.com/x", {"api.example.com."}, {"93.184.216.34"},
       host_msg},
      {"IPv6 literal without brackets, non-canonical pin", "https://[2606:4700::1111]/x", {"2606:4700::1111"},
       {" 2606:4700:0000:0:0:0:0:1111 "}, ""},
      {"pinned private address", "https://inside.example.com/x", {"inside.example.com"}, {"10.0.0.5"},
       "remote J-lens endpoint resolves to a disallowed address: 10.0.0.5"},
      {"empty fragment and a query", "http://loop.test/x?a=1#", {}, {}, ""},
      {"user name", "http://bob@loop.test/x", {}, {}, user_msg},
      {"password only", "http://:pw@loop.test/x", {}, {}, user_msg},
      {"fragment", "http://loop.test/x#frag", {}, {}, user_msg},
      {"other scheme", "ftp://loop.test/x", {}, {}, abs_msg},
      {"no host", "http:///x", {}, {}, abs_msg},
      {"bad pin even for loopback", "http://loop.test/x", {}, {"not-an-ip"},
       "'not-an-ip' does not appear to be an IPv4 or IPv6 address"},
      {"unresolvable name, lower-cased", "https://NoSuch.Test/x", {}, {},
       "remote J-lens endpoint does not resolve: nosuch.test"},
      {"port out of range", "http://loop.test:99999/x", {}, {}, "Port out of range 0-65535"},
  };
  // The resolver is asked about address literals too, without their brackets, which is why
  // 2606:4700::1111 has a row of its own in the table.
  const jspace::Resolver resolve = vesk::testing::table_resolver(kNames);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(validate_remote_endpoint(c.endpoint, c.hosts, c.pins, resolve));
    } else {
      try {
        validate_remote_endpoint(c.endpoint, c.hosts, c.pins, resolve);
        ADD_FAILURE() << "accepted";
      } catch (const py::ValueError& e) {
        // Bad ports, malformed pins and names that do not resolve arrive as py::ValueError as
        // well, so one handler covers the refusals in this table.
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

TEST(JSpaceEndpoint, SystemResolverTreatsLocalhostAsLoopback) {
  // With no resolver argument the system's is used. Validation resolves the name but opens no
  // connection, so nothing has to listen on port 9.
  EXPECT_NO_THROW(validate_remote_endpoint("http://localhost:9/x", {}, {}));
  EXPECT_NO_THROW(validate_remote_endpoint("http://127.0.0.1:9/x", {}, {}));
}

TEST(JSpaceTransport, TimeoutIsClampedToWholeSeconds) {
  // Fractions are cut off, not rounded, so 2.9 becomes 2. The result is held to 1..30: 0 and -4
  // give 1, and 45 gives 30.
  const std::pair<double, int> cases[] = {{0, 1}, {-4, 1}, {2.9, 2}, {45, 30}, {30, 30}, {1.5, 1}};
  for (auto [in, out] : cases) EXPECT_EQ(jspace::clamp_timeout(in), out) << in;
}

class JSpaceTransportSocket : public ::testing::Test {
 protected:
  JLensWorkerServer server{"m", "r", std::string(64, 'a'), std::string(64, 'b')};
  py::Value body = py::json_loads(R"({"schema":"vesk-jlens-request/v1","answer":"caf\u00e9"})");
  // Allow-list and pins can stay empty because the server is on loopback. The cap is a parameter
  // so that a test can make an ordinary reply too large.
  py::Value post(std::size_t cap = jspace::kMaxResponseBytes, double timeout = 5) {
    return jspace::remote_transport(server.url(), JLensWorkerServer::kToken, body, timeout, {}, {}, cap);
  }
};

TEST_F(JSpaceTransportSocket, PostsCompactJsonWithTheBearerToken) {
  const py::Value out = post();
  EXPECT_EQ(out["model"], "m");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The body held a real é after parsing. It goes out escaped again, so the bytes on the wire are
  // plain ASCII.
  EXPECT_EQ(seen[0].body, R"({"schema":"vesk-jlens-request/v1","answer":"caf\u00e9"})");
  EXPECT_EQ(seen[0].authorization, "Bearer s3cret-token");
  EXPECT_EQ(seen[0].content_type, "application/json");
}

TEST_F(JSpaceTransportSocket, NeverFollowsARedirect) {
  server.reply(JLensWorkerServer::Reply::redirect);
  try {
    post();
    FAIL();
  } catch (const http::HTTPError& e) {
    EXPECT_EQ(e.code(), 307);
    // The reason is the client's own text, not the server's, and the error names the URL that was
    // asked for and not the redirect target.
    EXPECT_STREQ(e.what(), "HTTP Error 307: J-lens redirect blocked");
    EXPECT_EQ(e.url(), server.url());
  }
  EXPECT_EQ(server.redirect_target_hits(), 0);
  // With no target there is nothing to block, so this is reported as an ordinary error status with
  // the server's reason.
  server.reply(JLensWorkerServer::Reply::redirect_without_target);
  try {
    post();
    FAIL();
  } catch (const http::HTTPError& e) {
    EXPECT_EQ(e.code(), 302);
    EXPECT_STREQ(e.what(), "HTTP Error 302: Found");
  }
}

TEST_F(JSpaceTransportSocket, ErrorStatusesCarryTheServersReason) {
  server.reply(JLensWorkerServer::Reply::server_error);
  try {
    post();
    FAIL();
  } catch (const http::HTTPError& e) {
    EXPECT_EQ(e.code(), 503);
    EXPECT_STREQ(e.what(), "HTTP Error 503: Service Unavailable");
  }
  // The server is still set to answer 503, so the 401 shows that it looks at the token before the
  // chosen reply.
  try {
    jspace::remote_transport(server.url(), "wrong", body, 5, {}, {});
    FAIL();
  } catch (const http::HTTPError& e) {
    EXPECT_EQ(e.code(), 401);
  }
}

TEST_F(JSpaceTransportSocket, ResponsesAreCappedInBytes) {
  const std::string over = "remote J-lens response exceeds the configured byte limit";
  // The cap has to hold on two paths: a length declared up front, and a chunked body whose size is
  // known only by counting while it is read.
  for (auto reply : {JLensWorkerServer::Reply::oversized_declared, JLensWorkerServer::Reply::oversized_chunked}) {
    server.reply(reply);
    try {
      post();
      FAIL();
    } catch (const py::ValueError& e) {
      EXPECT_EQ(e.what(), over);
    }
  }
  // The limit is inclusive: a body of exactly the cap is still read and parsed.
  server.reply(JLensWorkerServer::Reply::exact_cap);
  EXPECT_EQ(post(), py::Value::object());
  server.reply(JLensWorkerServer::Reply::good);
  try {
    // A cap of 20 bytes refuses even the normal reply, which proves that the argument is used and
    // not just the default constant.
    post(20);
    FAIL();
  } catch (const py::ValueError& e) {
    EXPECT_EQ(e.what(), over);
  }
}

TEST_F(JSpaceTransportSocket, NonObjectAndSlowReplies) {
  // Valid JSON is not enough; the top level has to be an object.
  server.reply(JLensWorkerServer::Reply::array);
  try {
    post();
    FAIL();
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "remote J-lens worker returned a non-object response");
  }
  server.reply(JLensWorkerServer::Reply::slow);
  // One second is the smallest timeout that clamping allows, which keeps the wait short.
  EXPECT_THROW(post(jspace::kMaxResponseBytes, 1), py::TimeoutError);
}

TEST_F(JSpaceTransportSocket, RefusedEndpointIsNeverContacted) {
  // Apart from the fragment this URL would reach the running server, so the empty log below is
  // down to the check and not to a dead address.
  EXPECT_THROW(jspace::remote_transport(server.url("127.0.0.1") + "#frag", JLensWorkerServer::kToken, body, 5, {}, {}),
               py::ValueError);
  EXPECT_TRUE(server.requests().empty());
}

// The client connects to the address the checks approved, not to whatever a
// second resolution of the name would give. The resolver here answers for a
// host that the client, left to itself, would reach somewhere else
// (127.0.0.3, where nothing listens); the Host header keeps the URL's name.
TEST_F(JSpaceTransportSocket, ConnectsToTheValidatedAddress) {
  // Shared ownership lets the resolver and the test use the same counter, whatever copies of the
  // resolver are made on the way.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const std::string host = "127.0.0.3";
  const jspace::Resolver resolve = vesk::testing::table_resolver({{host, {"127.0.0.1"}}}, calls);
  const py::Value out = jspace::remote_transport(server.url(host), JLensWorkerServer::kToken, body, 5, {}, {},
                                                 jspace::kMaxResponseBytes, resolve);
  EXPECT_EQ(out["revision"], "r");
  // Exactly one lookup: the connection reuses the addresses from validation. A second lookup could
  // give a different answer from the one that was checked.
  EXPECT_EQ(calls->load(), 1);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, host + ":" + std::to_string(server.port()));
}

// An IPv6 address host is reached through the system resolver, and the
// connection stays on the checked address.
TEST(JSpaceTransportIPv6, AddressHostIsReached) {
  JLensWorkerServer v6{"m", "r", std::string(64, 'a'), std::string(64, 'b'), "::1"};
  // A negative port means that the server could not bind to ::1, so the test is skipped rather
  // than failed on such machines.
  if (v6.port() < 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const py::Value body = py::json_loads(R"({"schema":"vesk-jlens-request/v1"})");
  const py::Value out = jspace::remote_transport(v6.url("[::1]"), JLensWorkerServer::kToken, body, 5, {}, {});
  EXPECT_EQ(out["model"], "m");
  // Spelled out in full, it is still the one loopback address.
  const py::Value again =
      jspace::remote_transport(v6.url("[0:0:0:0:0:0:0:1]"), JLensWorkerServer::kToken, body, 5, {}, {});
  EXPECT_EQ(again["revision"], "r");
  ASSERT_EQ(v6.requests().size(), 2u);
  // The Host header keeps the brackets, which separate the address from the port.
  EXPECT_EQ(v6.requests()[0].host, "[::1]:" + std::to_string(v6.port()));
  // The pin decides where the connection goes: a host the resolver answers
  // with ::1 is reached there, under its own name.
  const jspace::Resolver pinned = [](const std::string&, std::optional<int>) {
    return std::vector<py::IPAddress>{py::IPAddress::parse("::1")};
  };
  // ::2 is not loopback, but the checks judge the resolved address. Since that is ::1, plain http
  // is allowed and no allow-list or pins are needed.
  const py::Value third = jspace::remote_transport(v6.url("[::2]"), JLensWorkerServer::kToken, body, 5, {}, {},
                                                   jspace::kMaxResponseBytes, pinned);
  EXPECT_EQ(third["model"], "m");
  ASSERT_EQ(v6.requests().size(), 3u);
  EXPECT_EQ(v6.requests()[2].host, "[::2]:" + std::to_string(v6.port()));
}

// A service that declares a body longer than the cap and then stalls: the
// declaration alone must refuse the answer, without waiting for the body.
TEST(JSpaceTransportDeclared, OverlongDeclarationIsRefusedBeforeTheBody) {
  // A hand-made socket is used because the reply has to stop in the middle of its body.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0 from the zeroed struct, so the kernel picks a free one, and getsockname below
  // reads it back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // Serves a single connection. If accept fails it returns at once, so the join at the end cannot
  // hang on it.
  std::thread service([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ::recv(c, buf, sizeof buf, 0);
    // The header promises 524289 bytes, which is 512 * 1024 + 1, but a single brace is sent after
    // it. A client that counted received bytes would never see the limit passed.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 524289\r\n\r\n{";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    // Longer than the client's 1 second timeout, so a client that waited for the body would time
    // out and land in the second catch instead of reporting the byte limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ::close(c);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/analyze";
  try {
    jspace::remote_transport(url, "t", py::Value::object(), 1, {}, {});
    // Records the failure without returning. FAIL() would leave the function before the join, and
    // destroying a thread that is still joinable ends the whole program.
    ADD_FAILURE() << "accepted";
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "remote J-lens response exceeds the configured byte limit");
  } catch (const std::exception& e) {
    // Other exceptions, such as a timeout, are caught here for the same reason: control has to
    // reach the join.
    ADD_FAILURE() << e.what();
  }
  // Join before closing, because the thread accepts on fd. This also waits out the rest of its 2.5
  // second sleep.
  service.join();
  ::close(fd);
}

}  // namespace
