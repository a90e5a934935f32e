// The chat routes' slots. This build has no chat endpoints: both routes
// answer 503 {"detail": "Chat is not available in this build"} after the
// guard, so the route table keeps its order and its access rules.
#include "vesk_runtime/server/chat_slots.hpp"

namespace vesk::server {

void register_chat_routes(http::App& app, const http::Dependency& guard,
                          std::shared_ptr<runtime::VeskRuntime> runtime,
                          std::shared_ptr<jspace::JLensWorker> jlens_worker) {
  auto unavailable = [](http::Request&) -> http::Response {
    throw http::HttpError(503, "Chat is not available in this build");
  };
  app.add_route({{"POST"}, "/chat", {guard}, unavailable});
  app.add_route({{"POST"}, "/chat/stream", {guard}, unavailable});
}

}  // namespace vesk::server
