// A chat provider on 127.0.0.1 for the chat tests: it answers POST
// /<prefix>/messages (the Anthropic-style protocol) and POST
// /<prefix>/chat/completions (the OpenAI-compatible one) with whatever the
// test's script says, and keeps every request it received.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  explicit ProviderServer(Script script = {}) : script_(std::move(script)) {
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ProviderServer() {
    server_.stop();
    thread_.join();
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
