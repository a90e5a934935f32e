// VeskSDK: the object host code starts from. It opens a VeskRuntime over a
// database file, or wraps one the caller already holds, forwards document
// ingest and knowledge-graph queries to it, and starts or reopens reasoning
// sessions. It adds one check of its own (runtime options together with an
// existing runtime) and otherwise only forwards: every failure of the
// runtime and the store reaches the caller unchanged.
//
// Ownership: an SDK that opened its runtime closes it in close() (as often as
// it is called; a repeated close of the runtime is harmless); an SDK that
// wraps a runtime never closes it. Sessions share the runtime and keep
// working after the SDK is gone, as long as the runtime stays open.
//
// Threads: the SDK starts no thread and takes no lock; its operations may run
// on several threads as far as the runtime and the store allow. Closing it
// while other threads still use it or its sessions makes their later store
// calls fail with "ConnectionPool is closed".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/sdk/session.hpp"

namespace vesk::sdk {

// The error of an SDK given both a runtime and runtime options.
inline constexpr const char* RUNTIME_OPTIONS_WITH_RUNTIME = "runtime_options cannot be used with an existing runtime";

class VeskSDK {
 public:
  // Opens (and owns) a new runtime built from `options`; the runtime's own
  // failures (a database that cannot be opened) reach the caller.
  explicit VeskSDK(const vesk::runtime::RuntimeOptions& options = {});
  // Wraps the caller's runtime (not owned) unless `owns` says otherwise.
  // `runtime_options_given`: the caller also passed runtime options, which
  // is refused with ValueError RUNTIME_OPTIONS_WITH_RUNTIME before anything
  // is kept.
  explicit VeskSDK(std::shared_ptr<vesk::runtime::VeskRuntime> runtime, bool owns = false,
                   bool runtime_options_given = false);

  const std::shared_ptr<vesk::runtime::VeskRuntime>& runtime() const noexcept { return runtime_; }
  bool owns_runtime() const noexcept { return owns_runtime_; }

  // Closes the runtime when this SDK opened it; does nothing otherwise.
  void close();

  // The runtime's ingest_text, unchanged.
  vesk::runtime::IngestReport ingest(const std::string& text, const std::string& source_ref = "local://input",
                                     const std::string& ns = "local.default", const std::string& scope = "thread",
                                     bool persist = true, const std::optional<std::string>& agent_id = std::nullopt);
  // The store's knowledge-graph query, unchanged.
  Value knowledge(const vesk::knowledge_graph::GraphQuery& query = {});

  // Creates a run and its objective node (one committed transaction) and
  // returns a session over it, read back from the store. If making the
  // session fails, the run stays stored.
  ReasoningSession start_reasoning(const Value& objective, const std::string& ns = "local.reasoning",
                                   const std::string& scope = "thread",
                                   const std::optional<std::string>& agent_id = std::nullopt,
                                   const std::optional<std::string>& model = std::nullopt,
                                   const std::optional<std::string>& provider = std::nullopt);
  // A session over an existing run; KeyError "workspace run not found: <id>".
  ReasoningSession reasoning(const Value& run_id);

 private:
  std::shared_ptr<vesk::runtime::VeskRuntime> runtime_;
  bool owns_runtime_ = false;
};

}  // namespace vesk::sdk
