// The SDK facade: construction and forwarding.
#include "vesk_runtime/sdk/facade.hpp"

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"

namespace vesk::sdk {

namespace {

// Called from the wrapping constructor's initializer list, so a throw here leaves no VeskSDK
// behind and close() can never run on a refused runtime.
std::shared_ptr<vesk::runtime::VeskRuntime> checked(std::shared_ptr<vesk::runtime::VeskRuntime> runtime,
                                                    bool runtime_options_given) {
  // Tested before the null check: a null runtime passed along with options raises this ValueError,
  // not the TypeError.
  if (runtime_options_given) throw vesk::py::ValueError(RUNTIME_OPTIONS_WITH_RUNTIME);
  // The methods below dereference runtime_ without testing it, so null has to be refused here.
  if (!runtime) throw vesk::py::TypeError("runtime must be a VeskRuntime");
  return runtime;
}

}  // namespace

VeskSDK::VeskSDK(const vesk::runtime::RuntimeOptions& options)
    : runtime_(std::make_shared<vesk::runtime::VeskRuntime>(options)), owns_runtime_(true) {}

VeskSDK::VeskSDK(std::shared_ptr<vesk::runtime::VeskRuntime> runtime, bool owns, bool runtime_options_given)
    : runtime_(checked(std::move(runtime), runtime_options_given)), owns_runtime_(owns) {}

void VeskSDK::close() {
  // The pointer is kept after closing, so sessions sharing it hold a closed runtime, not a
  // dangling one.
  if (owns_runtime_) runtime_->close();
}

vesk::runtime::IngestReport VeskSDK::ingest(const std::string& text, const std::string& source_ref,
                                            const std::string& ns, const std::string& scope, bool persist,
                                            const std::optional<std::string>& agent_id) {
  return runtime_->ingest_text(text, source_ref, ns, scope, persist, agent_id);
}

Value VeskSDK::knowledge(const vesk::knowledge_graph::GraphQuery& query) {
  return runtime_->store()->knowledge_graph(query);
}

ReasoningSession VeskSDK::start_reasoning(const Value& objective, const std::string& ns, const std::string& scope,
                                          const std::optional<std::string>& agent_id,
                                          const std::optional<std::string>& model,
                                          const std::optional<std::string>& provider) {
  auto [run, objective_node] = runtime_->store()->create_reasoning_run(objective, ns, scope, agent_id, model, provider);
  (void)objective_node;  // stays the run's first node
  // Only the id is taken from the returned run, in text form; the session gets its own share of
  // runtime_.
  return ReasoningSession(runtime_, reasoning_graph::_text_form(run.at("run_id")));
}

// Hands run_id on as given, without the text conversion start_reasoning applies; an unknown id
// fails while the session is constructed.
ReasoningSession VeskSDK::reasoning(const Value& run_id) { return ReasoningSession(runtime_, run_id); }

}  // namespace vesk::sdk
