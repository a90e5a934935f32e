// A full-edition-like application for the chat tests: a runtime on a fresh
// database, the two chat routes behind a guard, served on a free loopback
// port, with a loopback provider and a test resolver and environment.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <string>

#include "tests/cpp/chat/provider_server.hpp"
#include "tests/cpp/server/http_test_server.hpp"
#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/chat/routes.hpp"
#include "vesk_runtime/jspace/disabled.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/server/guards.hpp"

namespace vesk::testing {

struct ChatFixture {
  std::map<std::string, std::string> env_vars;
  std::map<std::string, std::vector<std::string>> names;  // the test resolver's table
  std::shared_ptr<runtime::VeskRuntime> runtime;
  ProviderServer provider;
  http::App app;
  std::unique_ptr<test_support::TestServer> server;

  explicit ChatFixture(std::shared_ptr<jspace::JLensWorker> worker = nullptr, std::optional<std::string> token = std::nullopt,
                       std::size_t max_reply_bytes = chat::kMaxReplyBytes) {
    runtime::RuntimeOptions options;
    options.store_path = (make_temp_dir("chat") / "vesk.db").string();
    options.allow_pgvector_env = false;
    runtime = std::make_shared<runtime::VeskRuntime>(options);
    names["localhost"] = {"127.0.0.1"};
    chat::ChatSettings settings;
    settings.env = [this](const char* name) -> std::optional<std::string> {
      const auto it = env_vars.find(name);
      if (it == env_vars.end()) return std::nullopt;
      return it->second;
    };
    settings.resolve = [this](const std::string& host, std::optional<int>) {
      const auto it = names.find(host);
      if (it == names.end()) throw py::OSError("[Errno -2] Name or service not known", -2);
      std::vector<py::IPAddress> out;
      for (const std::string& a : it->second) out.push_back(py::IPAddress::parse(a));
      return out;
    };
    settings.max_reply_bytes = max_reply_bytes;
    if (!worker) worker = std::make_shared<jspace::UnavailableJLensWorker>();
    auto guard = server::make_guard(std::make_shared<server::RateLimiter>(0), token, nullptr);
    for (http::Route& r : chat::chat_routes(runtime, worker, guard, settings)) app.add_route(std::move(r));
    server = std::make_unique<test_support::TestServer>(app);
  }

  // The server's own key in OPENAI_API_KEY, sent (with the operator's
  // consent) to the loopback provider by the name "provider.test".
  void use_server_key(const std::string& key) {
    env_vars["VESK_CHAT_ALLOW_LOOPBACK_ENV_KEY"] = "1";
    env_vars["OPENAI_API_KEY"] = key;
    names["provider.test"] = {"127.0.0.1"};
  }

  // The provider's base URL by loopback name (no key needed).
  std::string local_base(const std::string& prefix = "/v1") const { return provider.base("localhost", prefix); }

  httplib::Result post(const std::string& path, const py::Value& body,
                       const httplib::Headers& headers = {}) const {
    httplib::Client c = server->client();
    c.set_read_timeout(30, 0);
    return c.Post(path, headers, py::compact_json(body), "application/json");
  }
  // POST /chat: status and parsed body.
  std::pair<int, py::Value> chat(const py::Value& body, const httplib::Headers& headers = {}) const {
    auto res = post("/chat", body, headers);
    if (!res) return {0, nullptr};
    return {res->status, res->body.empty() ? py::Value() : py::json_loads(res->body)};
  }
};

}  // namespace vesk::testing
