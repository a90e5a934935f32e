// The chat routes of the full HTTP edition: POST /chat (one JSON reply) and
// POST /chat/stream (the turn as a logged workspace run of Server-Sent
// Events), both behind the application's guard dependency, both on the
// application's one runtime.
#pragma once

#include <memory>
#include <vector>

#include "vesk_runtime/chat/request.hpp"
#include "vesk_runtime/jspace/results.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/server/http.hpp"

namespace vesk::chat {

// What both chat handlers hold: shared by every request, never changed.
struct ChatContext {
  std::shared_ptr<runtime::VeskRuntime> runtime;
  std::shared_ptr<jspace::JLensWorker> jlens_worker;
  ChatSettings settings;
};

// POST /chat: the reply object {"reply", "memory_used", "model", and
// "persisted_memory" or "persist_error", and "memory_error" when memory failed}.
http::Response chat(const ChatContext& context, http::Request& request);

// POST /chat/stream: validates, creates the workspace run and answers 200
// with a streamed "text/event-stream" body of the run's events.
http::Response chat_stream(const std::shared_ptr<const ChatContext>& context, http::Request& request);

// The two routes, /chat then /chat/stream, each with the one dependency
// `guard`. A null `jlens_worker` is replaced by the worker the environment
// selects (resolved once, here).
std::vector<http::Route> chat_routes(std::shared_ptr<runtime::VeskRuntime> runtime,
                                     std::shared_ptr<jspace::JLensWorker> jlens_worker, http::Dependency guard,
                                     ChatSettings settings = {});

}  // namespace vesk::chat
