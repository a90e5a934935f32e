// Serves an App on 127.0.0.1 (a free port) on a background thread for the
// socket tests, and stops it gracefully when the test ends.
#pragma once

#include <httplib.h>

#include <future>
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

}  // namespace vesk::test_support
