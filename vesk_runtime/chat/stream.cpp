// POST /chat/stream: the chat turn as a workspace run whose events are each
// committed to the store before their Server-Sent Event frame is written.
//
// The run always ends with "completion" or "failure", so that it never
// stays "running": a client that goes away, or a failing first step, ends
// it with the failure event (error type "ClientDisconnected" for the
// former), and the steps after that point do not run. A client that leaves
// during the provider call stops that exchange too.
#include <cmath>

#include "vesk_runtime/chat/memory_context.hpp"
#include "vesk_runtime/chat/persistence.hpp"
#include "vesk_runtime/chat/routes.hpp"
#include "vesk_runtime/http_client.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/server/guards.hpp"
#include "vesk_runtime/workspace.hpp"

namespace vesk::chat {
namespace {

constexpr std::size_t kDeltaChars = 96;
// Decay and hop count go both to spread_graph_activation and into the graph_activation event, so
// the event states the values the step really ran with. The hop count also bounds the graph query.
constexpr double kActivationDecay = 0.72;
constexpr std::int64_t kActivationHops = 2;
constexpr std::int64_t kGraphLimit = 120;
constexpr std::int64_t kActivationLimit = 64;
// The client and the store get this fixed text; the error's own text goes only to the log line,
// after without_key.
constexpr const char* kFailureMessage = "The streaming chat run failed; inspect server logs for details.";

// The client closed or reset the connection.
struct ClientGone {};

// Lets every "error" member be present in its event: null when nothing went wrong, the text
// otherwise.
Value text_or_null(const std::string& s) { return s.empty() ? Value() : Value(s); }

// Copies only the named members, so anything else in the map stays out of stored and sent events.
// A named key that is absent is left out rather than set to null, and a map that is not an object
// gives {}.
Value restricted(const Value& map, std::initializer_list<const char*> keys) {
  Value out = Value::object();
  if (!map.is_object()) return out;
  for (const char* k : keys)
    if (const auto it = map.find(k); it != map.end()) out[k] = *it;
  return out;
}

// Runs one chat turn when the response body is written, which is after chat_stream has built its
// answer. It therefore owns its request, history and run id, and borrows only the sink. emit, turn
// and jlens_readout throw to end the run early; operator() alone turns that into the failure
// event.
class EventStream {
 public:
  EventStream(std::shared_ptr<const ChatContext> context, ChatRequest request, std::int64_t budget, Value history,
              std::string run_id)
      : ctx_(std::move(context)), r_(std::move(request)), budget_(budget), history_(std::move(history)),
        run_id_(std::move(run_id)) {}

  void operator()(http::ChunkSink& sink) {
    sink_ = &sink;
    try {
      // Asked inside the try, so that a worker that throws here still ends the already created run
      // with a failure event.
      Value capability = ctx_->jlens_worker->capability();
      emit("run", Value::object({{"status", "started"},
                                 {"model", r_.model},
                                 {"provider", r_.provider},
                                 {"memory_enabled", r_.use_memory},
                                 {"jspace_requested", r_.use_jspace},
                                 {"jlens_capability",
                                  restricted(capability, {"available", "backend", "mode", "reason", "model", "revision",
                                                          "model_ref_hash", "model_artifact_hash", "lens_artifact_hash",
                                                          "genuine_jacobian_lens", "identity_verified",
                                                          "downloads_enabled", "authenticated"})}}));
      turn();
    } catch (const ClientGone&) {
      server::LOGGER.warning("Streaming chat run %s ended: the client disconnected", run_id_);
      fail("ClientDisconnected", false);
    } catch (const std::exception& e) {
      // The failure event only points here, so the line names the error.
      const std::string type = error_type_name(e);
      server::LOGGER.warning("Streaming chat run %s failed\n%s: %s", run_id_, type, without_key(e.what(), r_));
      fail(type, true);
    }
  }

 private:
  // Stores one event, then sends the frame made from what the store returned. A client found gone
  // at the first check leaves no event; one lost at the write leaves the event stored but
  // undelivered. Both throw ClientGone, which is not a std::exception, so the steps that catch
  // std::exception and carry on cannot swallow it.
  void emit(const char* type, Value payload) {
    if (!sink_->connected()) throw ClientGone{};
    workspace::EventRequest event;
    event.run_id = run_id_;
    event.event_type = type;
    event.payload = std::move(payload);
    const Value stored = ctx_->runtime->store()->append_workspace_event(event);
    if (!sink_->write(workspace::sse_frame(stored))) throw ClientGone{};
  }

  // Ends the run with the failure event, sent when the client is there; a
  // failure to store it leaves the run as it stands.
  void fail(const std::string& type, bool send) {
    // fail is called from the catch handlers of operator(), where nothing further would catch a
    // std::exception, so errors stop here.
    try {
      workspace::EventRequest event;
      event.run_id = run_id_;
      event.event_type = "failure";
      event.payload = Value::object(
          {{"status", "failed"}, {"stage", "chat"}, {"error_type", type}, {"message", kFailureMessage}});
      const Value stored = ctx_->runtime->store()->append_workspace_event(event);
      // Unlike in emit, the result of the write is ignored: the event is already stored and no
      // later step remains to be stopped.
      if (send) sink_->write(workspace::sse_frame(stored));
    } catch (const std::exception&) {
    }
  }

  // Memory, graph and persistence errors are noted in strings and the turn goes on without that
  // part. A provider error is not caught here, so it leaves turn and ends the run as a failure.
  void turn() {
    runtime::VeskRuntime& rt = *ctx_->runtime;
    std::string memory_error, graph_error, persist_error;
    TurnMemory memory;
    if (r_.use_memory) {
      try {
        // Fills memory in place, and the references taken below read it for the rest of the turn.
        // With use_memory false it keeps its initial state and the retrieval event still reads
        // "completed".
        gather_turn_memory(rt, r_.message, budget_, r_.ns, r_.scope, memory);
      } catch (const std::exception& e) {
        // Only the type name goes into the event, whereas POST /chat returns the error text with
        // the server's key taken out.
        memory_error = "memory retrieval unavailable: " + error_type_name(e);
      }
    }
    const std::string& context_text = memory.context_text;
    const std::vector<std::string>& admitted = memory.asserted_ids;
    const std::vector<mirl::SearchCandidate>& candidates = memory.candidates;
    Value listed = Value::array();
    Value seeds = Value::array();
    // One loop fills both arrays, so seeds keeps the order of the listed candidates and seeds[0]
    // is the first of them.
    for (const mirl::SearchCandidate& c : candidates) {
      listed.push_back(Value::object({{"record_id", c.record.id},
                                      {"kind", std::string(mirl::kind_value(c.record.kind))},
                                      {"score", py::py_round(c.score, 6)},
                                      {"reasons", c.reasons}}));
      seeds.push_back(c.record.id);
    }
    emit("retrieval", Value::object({{"status", memory_error.empty() ? "completed" : "unavailable"},
                                     {"query_sha256", workspace::content_fingerprint(r_.message)},
                                     {"candidates", listed},
                                     {"asserted_context_ids", admitted},
                                     {"error", text_or_null(memory_error)}}));

    Value nodes = Value::array();
    // Without a seed there is no root for the query. The event is still emitted, as "completed"
    // with an empty node list.
    if (!seeds.empty()) {
      try {
        knowledge_graph::GraphQuery query;
        // The graph is fetched around the first candidate only, but activation is then spread from
        // all the seeds.
        query.root_id = seeds[0].get<std::string>();
        query.namespace_ = r_.ns;
        query.scope = r_.scope;
        query.include_history = false;
        query.limit = kGraphLimit;
        query.hops = kActivationHops;
        const Value graph = rt.store()->knowledge_graph(query);
        nodes = workspace::spread_graph_activation(graph, seeds, kActivationHops, kActivationDecay, kActivationLimit);
      } catch (const std::exception& e) {
        graph_error = "graph activation unavailable: " + error_type_name(e);
        nodes = Value::array();
      }
    }
    emit("graph_activation", Value::object({{"status", graph_error.empty() ? "completed" : "unavailable"},
                                            {"seed_ids", seeds},
                                            {"nodes", nodes},
                                            {"decay", kActivationDecay},
                                            {"max_hops", kActivationHops},
                                            {"error", text_or_null(graph_error)}}));

    // Counts the asserted ids, not the candidates: five candidates of which two were asserted are
    // reported as 2 in each later event.
    const std::size_t memory_records = admitted.size();
    emit("reasoning_summary",
         Value::object({{"summary", r_.use_memory ? "Prepared " + std::to_string(memory_records) +
                                                        " evidence-gated memory records for the answer."
                                                  : std::string("Memory retrieval was disabled for this answer.")},
                        {"source", "vesk_orchestration"},
                        {"hidden_chain_of_thought", false}}));
    emit("decision", Value::object({{"decision", "call_provider"},
                                    {"memory_records", memory_records},
                                    {"memory_context_chars", py::cp_len(context_text)}}));

    // Kept whole, not moved into provider_call, because jlens_readout analyses the same
    // conversation after the answer.
    const Value messages = chat_messages(vesk_chat_system_prompt(context_text), &history_, r_.message);
    const Value tool = Value::object({{"tool", "chat_provider"}, {"provider", r_.provider}, {"model", r_.model}});
    // A copy, so that the "started" and "completed" events name the same tool, provider and model.
    // A provider call that fails leaves the "started" event without its partner.
    Value started = tool;
    started["status"] = "started";
    emit("tool", started);
    ProviderCall call = provider_call(r_, messages, ctx_->settings);
    // A client that leaves mid-call stops the provider exchange with it.
    call.cancelled = [this] { return !sink_->connected(); };
    std::string reply;
    try {
      // Neither streamed nor stored with the key in it (see without_server_key).
      reply = without_server_key(call_chat_provider(call), r_);
    } catch (const http::TransferCancelled&) {
      // Translated so that the run ends as "ClientDisconnected" and no frame is attempted; other
      // provider errors pass through and give the run their own type name.
      throw ClientGone{};
    }
    Value completed = tool;
    completed["status"] = "completed";
    emit("tool", completed);

    const std::size_t answer_chars = py::cp_len(reply);
    // The whole reply has arrived and had the server's key removed before it is cut, so no key can
    // slip through split over two deltas. Lengths and offsets count code points: 200 give offsets
    // 0, 96 and 192 with 96, 96 and 8 characters, the last marked final. An empty reply sends no
    // delta at all.
    for (std::size_t start = 0; start < answer_chars; start += kDeltaChars) {
      emit("answer_delta", Value::object({{"text", py::cp_slice(reply, static_cast<long long>(start),
                                                                static_cast<long long>(start + kDeltaChars))},
                                          {"offset", start},
                                          {"final", start + kDeltaChars >= answer_chars}}));
    }

    if (r_.use_jspace) jlens_readout(messages, reply);

    bool chat_persisted = false;
    // Reached only if every earlier event was delivered, so a client that leaves during the answer
    // also leaves the turn unstored. chat_persisted false with a null error means that storing was
    // not requested.
    if (r_.persist_chat) {
      try {
        persist_chat_turn(rt, {without_server_key(r_.message, r_), reply, r_.model, r_.provider, r_.ns, r_.scope});
        chat_persisted = true;
      } catch (const std::exception& e) {
        persist_error = "chat persistence unavailable: " + error_type_name(e);
      }
    }
    // "partial" reflects a persistence error alone; a memory error does not change this status and
    // is reported in the completion event.
    emit("verification", Value::object({{"check", "answer_and_memory"},
                                        {"status", persist_error.empty() ? "passed" : "partial"},
                                        {"answer_sha256", workspace::content_fingerprint(reply)},
                                        {"answer_chars", answer_chars},
                                        {"memory_records", memory_records},
                                        {"chat_persisted", chat_persisted},
                                        {"error", text_or_null(persist_error)}}));
    emit("completion", Value::object({{"status", "completed"},
                                      {"model", r_.model},
                                      {"memory_used", memory_records},
                                      {"answer_chars", answer_chars},
                                      {"memory_error", text_or_null(memory_error)},
                                      {"persist_error", text_or_null(persist_error)}}));
  }

  // The concept read-out of the answer. A read-out whose identity check
  // failed is not presented as concepts (whose stored form always reads as
  // verified): it is reported as a "jlens" verification that did not pass.
  void jlens_readout(const Value& messages, const std::string& reply) {
    // Used only when there is no verified read-out. A successful one emits its concepts without a
    // "jlens" verification, and emits nothing when the concept list is empty.
    auto verification = [&](const char* status, const std::string& reason) {
      emit("verification", Value::object({{"check", "jlens"}, {"status", status}, {"reason", reason}}));
    };
    try {
      const jspace::JLensResult result = ctx_->jlens_worker->analyze(messages, reply);
      if (!result.identity_verified()) {
        verification("unverified", "J-lens model identity could not be verified");
        return;
      }
      for (const Value& concept_ : result.concepts()) {
        // identity_verified can be a literal true because unverified results returned above.
        emit("jlens_concept",
             Value::object({{"concept", restricted(concept_, {"id", "label", "description", "score", "layer",
                                                              "module", "rank", "source"})},
                            {"backend", result.backend()},
                            {"model", result.model()},
                            {"revision", result.revision()},
                            {"model_artifact_hash", result.model_artifact_hash()},
                            {"lens_artifact_hash", result.lens_artifact_hash()},
                            {"identity_verified", true},
                            {"raw_activations_persisted", false}}));
      }
    } catch (const ClientGone&) {
      // Passed on to operator(), since a verification event could no longer reach this client.
      throw;
    } catch (const py::JLensUnavailable& e) {
      // Here the exception's own text becomes the reason; other errors below give only their type
      // name.
      verification("unavailable", e.what());
    } catch (const std::exception& e) {
      verification("failed", error_type_name(e));
    }
  }

  std::shared_ptr<const ChatContext> ctx_;
  ChatRequest r_;
  std::int64_t budget_;
  Value history_;
  std::string run_id_;
  // Null until operator() sets it, so emit and the cancellation check may run only beneath that
  // call.
  http::ChunkSink* sink_ = nullptr;
};

}  // namespace

// All refusals come before the run is created, so a refused request gets an ordinary error status
// and leaves no run behind. Once the body is streaming, errors can only be told as events.
http::Response chat_stream(const std::shared_ptr<const ChatContext>& context, http::Request& request) {
  const Value body = http::json_object_body(request);
  ChatRequest r = read_chat_request(body, context->settings, KeyLabel::stream);
  // Checked even when use_memory is false, unlike in POST /chat, which reads the budget only when
  // memory is used.
  const std::int64_t budget = chat_budget(field(body, "budget"));
  const Value* history = field(body, "history");

  workspace::RunRequest run;
  run.ns = r.ns;
  run.scope = r.scope;
  run.agent_id = r.model;
  run.model = r.model;
  run.provider = r.provider;
  // The run records the message's fingerprint and length, not its text.
  run.metadata = Value::object({{"message_sha256", workspace::content_fingerprint(r.message)},
                                {"message_chars", py::cp_len(r.message)},
                                {"use_memory", r.use_memory},
                                {"persist_chat", r.persist_chat},
                                {"jspace_requested", r.use_jspace}});
  const std::string run_id = context->runtime->store()->create_workspace_run(run).at("run_id").get<std::string>();

  http::Response out;
  out.content_type = "text/event-stream";
  // no-transform and X-Accel-Buffering ask proxies not to alter or hold back the body, so that
  // events arrive as they are written.
  out.headers = {{"Cache-Control", "no-cache, no-transform"},
                 {"Connection", "keep-alive"},
                 {"X-Accel-Buffering", "no"},
                 {"X-VESK-Workspace-Run", run_id}};
  // history points into body, which ends with this function, so its value is copied; an absent
  // history becomes null. r is moved only now, after the run's fields were taken from it.
  auto stream = std::make_shared<EventStream>(context, std::move(r), budget, history ? *history : Value(), run_id);
  out.stream = [stream](http::ChunkSink& sink) { (*stream)(sink); };
  return out;
}

}  // namespace vesk::chat
