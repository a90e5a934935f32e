// The chat routes' slots in the route table: POST /chat and POST
// /chat/stream, after the guard, on the application's one runtime and
// J-Space worker.
#include "vesk_runtime/server/chat_slots.hpp"

#include "vesk_runtime/chat/routes.hpp"

namespace vesk::server {

void register_chat_routes(http::App& app, const http::Dependency& guard,
                          std::shared_ptr<runtime::VeskRuntime> runtime,
                          std::shared_ptr<jspace::JLensWorker> jlens_worker) {
  for (auto& route : chat::chat_routes(std::move(runtime), std::move(jlens_worker), guard)) {
    app.add_route(std::move(route));
  }
}

}  // namespace vesk::server
