// Serves an App on 127.0.0.1 (a free port) on a background thread for the
// socket tests, and stops it gracefully when the test ends.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vesk_runtime/server/http.hpp"

namespace vesk::test_support {

// The server thread reads the App until it stops: pass one that outlives the
// TestServer, or hand its ownership over (a temporary App is refused).
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const http::App> app, http::ServeOptions options = {})
      : TestServer(*app, std::move(options)) {
    app_ = std::move(app);
  }
  explicit TestServer(http::App&&, http::ServeOptions = {}) = delete;
  explicit TestServer(const http::App& app, http::ServeOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    options.handle_signals = false;
    std::promise<int> bound;
    auto bound_future = bound.get_future();
    options.on_listening = [&bound](int p) { bound.set_value(p); };
    thread_ = std::thread([this, &app, options] { status_ = server_.serve(app, options); });
    port_ = bound_future.get();
  }
  ~TestServer() { stop(); }
  int stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
    return status_;
  }
  int port() const { return port_; }
  // The reply bytes the server holds for its clients.
  const http::SendBacklog& send_backlog() const { return server_.send_backlog(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

 private:
  std::shared_ptr<const http::App> app_;  // declared first: it outlives the thread
  http::Server server_;
  std::thread thread_;
  int port_ = 0;
  int status_ = -1;
};

// A TCP connection to 127.0.0.1:port for requests that a client library will
// not send (bad lengths, truncated bodies, slow heads).
class RawConnection {
 public:
  // `source`: the loopback address to connect from (any of 127.0.0.0/8);
  // `receive_buffer`: the socket's receive buffer in bytes (0: the system's).
  explicit RawConnection(int port, const char* source = nullptr, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (fd_ >= 0 && source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Everything the server sends until it closes or `seconds` pass.
  std::string receive_all(double seconds) { return receive_until("", seconds); }
  // What the server sends until `marker` (when not empty) has arrived, it
  // closes, or `seconds` pass.
  std::string receive_until(const std::string& marker, double seconds) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (marker.empty() || out.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads and drops what the server sends until `bytes` have come, it
  // closes, or `seconds` pass; answers how many came.
  std::size_t receive_bytes(std::size_t bytes, double seconds) {
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[16384];
    while (got < bytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, bytes - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  // Whether the server sends nothing and keeps the connection open for
  // `seconds`.
  bool quiet(double seconds) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 0;
  }
  // Whether the server has closed the connection (within `seconds`).
  bool closed_by_peer(double seconds) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One request on a connection of its own from `source`; the raw reply.
inline std::string raw_exchange(int port, const std::string& request, const char* source = nullptr,
                                double seconds = 5.0) {
  RawConnection conn(port, source);
  if (!conn.connected() || !conn.send(request)) return "";
  return conn.receive_all(seconds);
}

// The status code of a raw HTTP reply ("HTTP/1.1 400 Bad Request..."), or 0.
inline int raw_status(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// Connections from `sources` that send `opening`, then `piece` every 0.3 s,
// until `seconds` pass or the server closes them (by default a request line
// followed by header lines, a head that never ends). Answers, per
// connection, the seconds it stayed open.
inline std::vector<double> trickle(int port, const std::vector<std::string>& sources, double seconds,
                                   const std::string& opening = "GET /items HTTP/1.1\r\nHost: x\r\n",
                                   const std::string& piece = "X-Slow: 1\r\n") {
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (const auto& src : sources) {
    conns.push_back(std::make_unique<RawConnection>(port, src.c_str()));
    conns.back()->send(opening);
  }
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::vector<double> open_for(conns.size(), -1.0);
  while (elapsed() < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (open_for[i] >= 0) continue;
      if (conns[i]->closed_by_peer(0) || !conns[i]->send(piece)) open_for[i] = elapsed();
    }
  }
  for (double& t : open_for)
    if (t < 0) t = seconds;
  return open_for;
}

// `count` loopback addresses 127.0.<third_octet + i / 250>.<1 + i % 250>.
inline std::vector<std::string> loopback_sources(int count, int third_octet) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back("127.0." + std::to_string(third_octet + i / 250) + "." + std::to_string(1 + i % 250));
  return out;
}

// Seconds until `request` (sent from `source`) is answered with `status`;
// a wrong status fails the calling test.
inline double seconds_to_status(int port, const std::string& request, int status, const char* source = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = raw_exchange(port, request, source, 8.0);
  EXPECT_EQ(raw_status(reply), status) << reply;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The resident memory of this process (servers under test run in it), in
// bytes.
inline std::int64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

}  // namespace vesk::test_support
