// Serves an App on 127.0.0.1 (a free port) on a background thread for the
// socket tests, and stops it gracefully when the test ends.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "vesk_runtime/server/http.hpp"

namespace vesk::test_support {

class TestServer {
 public:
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
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

 private:
  http::Server server_;
  std::thread thread_;
  int port_ = 0;
  int status_ = -1;
};

// A TCP connection to 127.0.0.1:port for requests that a client library will
// not send (bad lengths, truncated bodies, slow heads).
class RawConnection {
 public:
  // `source`: the loopback address to connect from (any of 127.0.0.0/8).
  explicit RawConnection(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
  std::string receive_all(double seconds) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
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

}  // namespace vesk::test_support
