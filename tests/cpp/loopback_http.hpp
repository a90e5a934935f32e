// A scripted HTTP server on 127.0.0.1 for the client tests: each accepted
// connection takes the next step of the script (an answer, a stall, a
// dropped connection) and the requests are kept for inspection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

// Plays scripted replies from one background thread. The constructor binds a free port and starts
// run(), which takes one connection at a time: it reads a request, records it, takes the front
// Step and acts on it before accepting the next. script() and requests() share lock_ with that
// thread, so a test may call them while the server runs. The destructor ends the loop by shutting
// down the listening socket, then joins.
struct Step {
  enum Kind { answer, stall, drop };
  Step(Kind k = answer, int code = 200, std::string text = "", std::string headers = "", double stall = 0)
      : kind(k), status(code), body(std::move(text)), extra_headers(std::move(headers)), stall_s(stall) {}
  Kind kind;
  int status;
  std::string body;
  std::string extra_headers;  // "Location: ...\r\n"
  double stall_s;             // stall: seconds to wait before closing; answer: before answering
};

// A listening socket on 127.0.0.1 at a free port, which is stored in `port`.
inline int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads the choice back, in network
  // byte order.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

class LoopbackHttp {
 public:
  LoopbackHttp() {
    fd_ = listen_on_loopback(port_);
    // Started in the body, not the initialiser list, because run() uses lock_, steps_ and
    // requests_, which are declared after thread_ and must exist first.
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackHttp() {
    // Set before the shutdown, which makes a blocked accept fail so that run() returns. The join
    // waits out a stall or delayed answer that is still sleeping.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "/v1/embeddings") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void script(std::vector<Step> steps) {
    std::lock_guard<std::mutex> g(lock_);
    // Replaces the steps not yet taken; requests already recorded stay.
    steps_.assign(steps.begin(), steps.end());
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        auto head = req.find("\r\n\r\n");
        // The length is worked out once, when the blank line first arrives. With the blank line at
        // offset 120 and Content-Length 30, need is 120 + 4 + 30 = 154 bytes; without that header
        // the request ends at the blank line.
        if (head != std::string::npos && need == std::string::npos) {
          std::size_t cl = 0;
          auto p = req.find("Content-Length: ");
          if (p != std::string::npos) cl = std::stoul(req.substr(p + 16));
          need = head + 4 + cl;
        }
        if (need != std::string::npos && req.size() >= need) break;
      }
      // When the script has run out this default stands: status 200 with an empty body.
      Step step;
      {
        // Held only for the bookkeeping, so a step that sleeps does not block requests() or
        // script().
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(req);
        if (!steps_.empty()) {
          step = steps_.front();
          steps_.pop_front();
        }
      }
      if (step.kind == Step::answer) {
        // An answer step with stall_s answers that much later.
        if (step.stall_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(step.stall_s));
        std::string out = "HTTP/1.1 " + std::to_string(step.status) + " X\r\nContent-Type: application/json\r\n" +
                          step.extra_headers + "Content-Length: " + std::to_string(step.body.size()) +
                          "\r\nConnection: close\r\n\r\n" + step.body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      } else if (step.kind == Step::stall) {
        std::this_thread::sleep_for(std::chrono::duration<double>(step.stall_s));
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::deque<Step> steps_;
  std::vector<std::string> requests_;
};

}  // namespace vesk::testing
