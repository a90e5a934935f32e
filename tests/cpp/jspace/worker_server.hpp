// A J-Space worker service of our own on 127.0.0.1 for the remote worker's
// socket tests. It checks the bearer token and answers each request as the
// current script says: a good echo of the pinned identities, a wrong
// identity, an oversized or slow reply, a redirect, or a bare status.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk_runtime/py/json.hpp"

namespace vesk::testing {

// Binds an HTTP server to a free port, serves it from a thread of its own and answers a POST to
// /analyze in three steps: record the request, check its token, then build the reply that the
// current script selects. The test thread picks the script with reply() and afterwards reads
// requests() and redirect_target_hits(). Handlers run on other threads, so the script and the hit
// count are atomic and the request list sits behind a mutex. The destructor stops the server and
// joins the thread.
class JLensWorkerServer {
 public:
  enum class Reply { good, wrong_model, wrong_lens, no_concepts, oversized_declared, oversized_chunked, exact_cap,
                     slow, redirect, redirect_without_target, server_error, array };

  static constexpr const char* kToken = "s3cret-token";

  // `bind` is the listening address ("::1" for an IPv6 worker); port() is
  // -1 when it cannot be bound.
  JLensWorkerServer(std::string model, std::string revision, std::string model_hash, std::string lens_hash,
                    const std::string& bind = "127.0.0.1")
      : model_(std::move(model)), revision_(std::move(revision)), model_hash_(std::move(model_hash)),
        lens_hash_(std::move(lens_hash)) {
    server_.Post("/analyze", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.Post("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      ++redirect_target_hits_;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port(bind);
    // Without a port there is nothing to serve and thread_ stays empty, hence the joinable() test
    // in the destructor.
    if (port_ < 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~JLensWorkerServer() {
    // The stop must come before the join: listen_after_bind returns once the server stops, so
    // joining first would wait for good.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  // The host is pasted in as it stands, so an IPv6 address must come with its brackets, as [::1].
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/analyze";
  }
  void reply(Reply r) { reply_ = r; }
  int redirect_target_hits() const { return redirect_target_hits_; }
  struct Seen {
    std::string authorization, content_type, host, body;
  };
  std::vector<Seen> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    {
      // The request is noted before the token check, so refused ones show up too, and the lock
      // ends before a slow reply begins.
      std::lock_guard<std::mutex> g(lock_);
      seen_.push_back({req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                       req.get_header_value("Host"), req.body});
    }
    if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
      res.status = 401;
      res.set_content(R"({"detail":"unauthorized"})", "application/json");
      return;
    }
    py::Value out = py::Value::object();
    out["model"] = model_;
    out["revision"] = revision_;
    out["model_artifact_hash"] = model_hash_;
    out["lens_artifact_hash"] = lens_hash_;
    out["concepts"] = py::json_loads(R"([{"label":"harbor","score":0.75,"layer":12},{"id":"c2","label":"tide"}])");
    switch (reply_.load()) {
      case Reply::good: break;
      case Reply::wrong_model: out["model"] = model_ + "-other"; break;
      case Reply::wrong_lens: out["lens_artifact_hash"] = std::string(64, 'e'); break;
      case Reply::no_concepts: out.erase("concepts"); break;
      case Reply::oversized_declared:
        // One byte past the 524288 of exact_cap, with the length declared in the header.
        res.set_content(std::string(524289, ' '), "application/json");
        return;
      case Reply::oversized_chunked:
        res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
          const std::string block(4096, ' ');
          for (int i = 0; i < 129; ++i)  // 528384 bytes, no declared length
            if (!sink.write(block.data(), block.size())) return false;
          sink.done();
          return true;
        });
        return;
      case Reply::exact_cap: {
        // Trailing spaces after {} keep the body valid JSON at exactly 524288 bytes.
        std::string body = "{}";
        body.resize(524288, ' ');
        res.set_content(body, "application/json");
        return;
      }
      // After the 2.5 second wait, the reply sent is the good one.
      case Reply::slow: std::this_thread::sleep_for(std::chrono::milliseconds(2500)); break;
      case Reply::redirect:
        // 307 keeps the method and body, so a client that follows it would POST to /elsewhere and
        // raise redirect_target_hits_.
        res.status = 307;
        res.set_header("Location", "http://127.0.0.1:" + std::to_string(port_) + "/elsewhere");
        return;
      case Reply::redirect_without_target: res.status = 302; return;
      case Reply::server_error: res.status = 503; return;
      case Reply::array: res.set_content("[1,2]", "application/json"); return;
    }
    res.set_content(py::compact_json(out), "application/json");
  }

  std::string model_, revision_, model_hash_, lens_hash_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<Reply> reply_{Reply::good};
  std::atomic<int> redirect_target_hits_{0};
  std::mutex lock_;
  std::vector<Seen> seen_;
};

}  // namespace vesk::testing
