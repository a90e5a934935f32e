// The worker used while J-Space is off, and the workspace capabilities
// document that embeds whichever worker the server holds.
#pragma once

#include <string>

#include "vesk_runtime/jspace/results.hpp"

namespace vesk::jspace {

inline constexpr const char* kDisabledReason = "J-Space is disabled";

// Never analyzes: capability() reports it unavailable with its reason and
// analyze() always throws JLensUnavailable carrying that reason. Immutable,
// safe from any number of threads.
class UnavailableJLensWorker : public JLensWorker {
 public:
  explicit UnavailableJLensWorker(std::string reason = kDisabledReason) : reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }
  Value capability() override;
  JLensResult analyze(const Value& messages, const std::string& answer) override;

 private:
  std::string reason_;
};

// The seven fixed entries of "vesk-workspace-capabilities/v1", in order.
const Value& workspace_capability_constants();

// The capabilities document: the fixed entries, then "jlens" holding the
// worker's capability(), asked once on each call. An error of capability()
// propagates and no document is returned.
Value workspace_capabilities(JLensWorker& worker);

}  // namespace vesk::jspace
