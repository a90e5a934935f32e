// The chat routes of the full HTTP edition, POST /chat and POST /chat/stream,
// in their places of the route table (after /persist, before the web UI).
#pragma once

#include <memory>

#include "vesk_runtime/jspace/results.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/server/http.hpp"

namespace vesk::server {

// Registers the two chat routes on `app`, each behind `guard`.
void register_chat_routes(http::App& app, const http::Dependency& guard,
                          std::shared_ptr<runtime::VeskRuntime> runtime,
                          std::shared_ptr<jspace::JLensWorker> jlens_worker);

}  // namespace vesk::server
