// A server for the HTTP benchmarks (bench/compare_http.py): the self-hosted
// application's pipeline (body limit, shutdown gate, bearer guard, readiness
// cache, JSON bodies) on the shared HTTP layer, over the in-memory fake of
// the memory operations filled with N memories. The per-client rate limit is
// off, as in the full edition's default, so that one load generator is not
// refused; LIMIT turns it on at that many requests per minute (with room
// for 20,000 keys), to measure the limiter with many keys held.
//
//   bench_http_server PORT TOKEN [MEMORIES [LIMIT]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fake/fake_memory.hpp"
#include "vesk_runtime/server/guards.hpp"
#include "vesk_runtime/server/http.hpp"

using namespace vesk;

int main(int argc, char** argv) {
  http::fix_mmap_threshold();  // as the server programs do
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_http_server PORT TOKEN [MEMORIES [LIMIT]]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string token = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 10000;
  auto memory = std::make_shared<test_support::FakeMemory>();
  for (int i = 0; i < count; ++i) {
    py::Value p = py::Value::object();
    p["text"] = "note " + std::to_string(i) + " about topic" + std::to_string(i % 97);
    memory->remember(p);
  }
  auto state = std::make_shared<server::ShutdownState>();
  const long long limit = argc > 4 ? std::atoll(argv[4]) : 0;
  auto limiter = std::make_shared<server::RateLimiter>(limit, 20000);
  auto readiness = std::make_shared<server::ReadinessCache>([memory] { memory->check_ready(); });
  http::App app;
  app.add_middleware(server::shutdown_middleware(state));
  app.add_middleware(server::body_budget_middleware(
      std::make_shared<server::BodyBudget>(server::body_budget_for(5000000))));
  app.add_middleware(server::body_size_limit_middleware(5000000));
  app.add_route({{"GET", "HEAD"}, "/v1/health", {server::make_rate_limit_only(limiter, token)},
                 [readiness](http::Request&) {
                   py::Value body = py::Value::object();
                   const bool ready = readiness->check();
                   body["status"] = ready ? "ok" : "degraded";
                   body["api_version"] = "v1";
                   body["edition"] = "compiled-self-host";
                   return http::json_response(ready ? 200 : 503, body);
                 }});
  app.add_route({{"POST"}, "/v1/memories/recall", {server::make_guard(limiter, token, nullptr)},
                 [memory](http::Request& r) {
                   return http::json_response(200, memory->recall(http::json_object_body(r)));
                 }});
  app.add_route({{"POST"}, "/v1/memories", {server::make_guard(limiter, token, nullptr)},
                 [memory](http::Request& r) {
                   return http::json_response(200, memory->remember(http::json_object_body(r)));
                 }});
  http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.on_stop = [state] { state->trigger_shutdown(); };
  options.wait_drain = [state](double t) { return state->wait_drain(t); };
  options.on_listening = [](int) {
    std::fputs("listening\n", stderr);
    std::fflush(stderr);
  };
  http::Server server;
  return server.serve(app, options);
}
