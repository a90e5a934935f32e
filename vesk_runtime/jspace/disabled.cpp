// The disabled worker and the workspace capabilities document.
#include "vesk_runtime/jspace/disabled.hpp"
#include "vesk_runtime/process/fork_guard.hpp"

namespace vesk::jspace {

Value UnavailableJLensWorker::capability() {
  Value out = Value::object();
  out["available"] = false;
  out["backend"] = "unavailable";
  out["mode"] = "structured_workspace_only";
  out["reason"] = reason_;
  out["genuine_jacobian_lens"] = false;
  return out;
}

JLensResult UnavailableJLensWorker::analyze(const Value&, const std::string&) {
  throw vesk::py::JLensUnavailable(reason_);
}

const Value& workspace_capability_constants() {
  static const Value constants = [] {
    Value c = Value::object();
    c["schema"] = "vesk-workspace-capabilities/v1";
    c["workspace_events"] = true;
    c["append_only_replay"] = true;
    c["post_sse"] = true;
    c["raw_chain_of_thought_persisted"] = false;
    c["raw_activations_persisted"] = false;
    c["hosted_provider_traces_are_jspace"] = false;
    return c;
  }();
  return constants;
}
[[maybe_unused]] const bool kCapabilityConstantsMade = vesk::fork::make_at_import<&workspace_capability_constants>();

Value workspace_capabilities(JLensWorker& worker) {
  Value doc = workspace_capability_constants();
  doc["jlens"] = worker.capability();
  return doc;
}

}  // namespace vesk::jspace
