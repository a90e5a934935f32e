// A chat provider on 127.0.0.1 for the chat tests: it answers POST
// /<prefix>/messages (the Anthropic-style protocol) and POST
// /<prefix>/chat/completions (the OpenAI-compatible one) with whatever the
// test's script says, and keeps every request it received.
#pragma once

#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/loopback_http.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::testing {

struct ProviderRequest {
  std::string path;
  std::string host;  // the Host header
  httplib::Headers headers;
  std::string body;
  py::Value json() const { return py::json_loads(body); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ProviderReply {
  ProviderReply(int status_ = 200, std::string body_ = "", std::vector<std::pair<std::string, std::string>> headers_ = {},
                double delay = 0)
      : status(status_), body(std::move(body_)), headers(std::move(headers_)), delay_s(delay) {}
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  double delay_s;  // wait before answering
};

// The reply body of each protocol for a given text.
inline std::string anthropic_reply(const std::string& text) {
  return py::compact_json(py::Value::object(
      {{"content", py::Value::array({py::Value::object({{"type", "text"}, {"text", text}})})}}));
}
inline std::string openai_reply(const std::string& text) {
  return py::compact_json(py::Value::object({{"choices", py::Value::array({py::Value::object(
                                                             {{"message", py::Value::object({{"content", text}})}})})}}));
}

class ProviderServer {
 public:
  using Script = std::function<ProviderReply(const ProviderRequest&)>;

  // `bind` is the listening address ("::1" for an IPv6 provider); port() is
  // -1 when it cannot be bound.
  explicit ProviderServer(Script script = {}, const std::string& bind = "127.0.0.1") : script_(std::move(script)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      ProviderRequest seen{req.path, req.get_header_value("Host"), req.headers, req.body};
      ProviderReply reply;
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(seen);
      }
      reply = script_ ? script_(seen) : default_reply(seen);
      if (reply.delay_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(reply.delay_s));
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      res.set_content(reply.body, "application/json");
    };
    server_.Post(".*", handle);
    server_.Get(".*", handle);
    port_ = server_.bind_to_any_port(bind);
    if (port_ < 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ProviderServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void script(Script s) {
    std::lock_guard<std::mutex> g(mu_);
    script_ = std::move(s);
  }
  int port() const { return port_; }
  std::string base(const std::string& host = "127.0.0.1", const std::string& prefix = "/v1") const {
    return "http://" + host + ":" + std::to_string(port_) + prefix;
  }
  std::vector<ProviderRequest> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

  // Answers each protocol with a reply that echoes "ok".
  static ProviderReply default_reply(const ProviderRequest& r) {
    const bool anthropic = r.path.size() >= 9 && r.path.compare(r.path.size() - 9, 9, "/messages") == 0;
    return {200, anthropic ? anthropic_reply("ok") : openai_reply("ok")};
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Script script_;
  std::vector<ProviderRequest> requests_;
};

}  // namespace vesk::testing

namespace vesk::testing {

// A provider that answers 200 with a chunked body and then sends it one
// byte every `interval_s`, for as long as its client stays. It records
// when the client closed the connection.
class TrickleServer {
 public:
  explicit TrickleServer(double interval_s = 0.1) : interval_s_(interval_s) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TrickleServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string base(const std::string& host = "localhost") const {
    return "http://" + host + ":" + std::to_string(port_) + "/v1";
  }
  int connections() const { return connections_; }
  // Seconds from the first byte sent to the client's leaving; negative while it stays.
  double held_for() const { return held_for_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      char buf[65536];
      ::recv(c, buf, sizeof buf, 0);  // the request; its content does not matter
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      const auto start = std::chrono::steady_clock::now();
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::duration<double>(interval_s_));
        if (::send(c, "1\r\n \r\n", 6, MSG_NOSIGNAL) != 6) {
          held_for_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          break;
        }
      }
      ::close(c);
    }
  }
  double interval_s_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<double> held_for_{-1};
  std::thread thread_;
};

}  // namespace vesk::testing
