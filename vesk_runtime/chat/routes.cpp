// POST /chat and the chat route table; see routes.hpp.
#include "vesk_runtime/chat/routes.hpp"

#include "vesk_runtime/chat/memory_context.hpp"
#include "vesk_runtime/chat/persistence.hpp"
#include "vesk_runtime/jspace/selection.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::chat {
namespace {

constexpr std::size_t kErrorBodyChars = 400;

// The 502 detail of a failed provider call, without the request's key: the
// key is taken out of the whole body before it is cut, so no part of it is
// left at the cut either.
std::string provider_failure_detail(const std::exception& e, const ChatRequest& r) {
  if (const auto* h = dynamic_cast<const ProviderHttpError*>(&e)) {
    std::string shown = h->what();
    if (py::utf8::valid(h->body(), false)) shown = py::cp_slice(without_key(h->body(), r), 0, kErrorBodyChars);
    return without_key("provider error " + std::to_string(h->code()) + ": " + shown, r);
  }
  return without_key(std::string("provider call failed: ") + e.what(), r);
}

}  // namespace

http::Response chat(const ChatContext& context, http::Request& request) {
  const Value body = http::json_object_body(request);
  const ChatRequest r = read_chat_request(body, context.settings, KeyLabel::chat);
  runtime::VeskRuntime& rt = *context.runtime;

  std::string context_text, memory_error;
  std::size_t memory_used = 0;
  if (r.use_memory) {
    const std::int64_t budget = chat_budget(field(body, "budget"));  // outside the catch: a bad budget is refused
    try {
      TurnMemory memory;
      gather_turn_memory(rt, r.message, budget, r.ns, r.scope, memory);
      context_text = std::move(memory.context_text);
      memory_used = memory.asserted_ids.size();
    } catch (const std::exception& e) {
      memory_error = std::string("memory retrieval unavailable: ") + e.what();
    }
  }

  Value messages = chat_messages(vesk_chat_system_prompt(context_text), field(body, "history"), r.message);
  std::string reply;
  try {
    // A provider may repeat the server's key in an answer it accepted too:
    // that key is neither returned nor stored.
    reply = without_server_key(call_chat_provider(provider_call(r, std::move(messages), context.settings)), r);
  } catch (const std::exception& e) {
    throw http::HttpError(502, provider_failure_detail(e, r));
  }

  Value out = Value::object();
  out["reply"] = reply;
  out["memory_used"] = memory_used;
  out["model"] = r.model;
  if (r.persist_chat) {
    try {
      out["persisted_memory"] =
          persist_chat_turn(rt, {without_server_key(r.message, r), reply, r.model, r.provider, r.ns, r.scope});
    } catch (const std::exception& e) {
      out["persist_error"] = without_server_key(std::string("chat persistence unavailable: ") + e.what(), r);
    }
  }
  if (!memory_error.empty()) out["memory_error"] = without_server_key(memory_error, r);
  return http::json_response(200, out);
}

std::vector<http::Route> chat_routes(std::shared_ptr<runtime::VeskRuntime> runtime,
                                     std::shared_ptr<jspace::JLensWorker> jlens_worker, http::Dependency guard,
                                     ChatSettings settings) {
  if (!jlens_worker) jlens_worker = jspace::jlens_worker_from_env();
  auto context = std::make_shared<const ChatContext>(
      ChatContext{std::move(runtime), std::move(jlens_worker), std::move(settings)});
  std::vector<http::Dependency> deps;
  if (guard) deps.push_back(std::move(guard));
  std::vector<http::Route> routes;
  // Both wait on the model provider (and the stream on its reader) for as
  // long as a turn takes: not known to be short, they stay off the workers
  // kept for short requests.
  routes.push_back({{"POST"}, "/chat", deps, [context](http::Request& req) { return chat(*context, req); }});
  routes.push_back({{"POST"}, "/chat/stream", deps, [context](http::Request& req) { return chat_stream(context, req); }});
  return routes;
}

}  // namespace vesk::chat
