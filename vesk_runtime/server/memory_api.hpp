// The memory operations that vesk's front ends (the self-hosted HTTP service
// and the MCP stdio server) serve: the public memory API's `remember`,
// `recall` and `context` over one runtime, plus its readiness check and close.
//
// The front ends only see this interface. `open_memory_runtime` builds the
// implementation over the runtime facade on a database path; tests pass their
// own implementation.
//
// Thread safety: the HTTP front end calls one instance from many worker
// threads at once, so implementations must be safe for concurrent callers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk {

// Raised when the memory API itself cannot be reached (its module fails to
// load); unlike a failure inside an operation it is a server error, not a
// tool error.
class MemoryApiUnavailable : public py::RuntimeError {
 public:
  using py::RuntimeError::RuntimeError;
};

class MemoryOperations {
 public:
  virtual ~MemoryOperations() = default;
  // Each takes the request object as decoded and returns the answer object.
  // Invalid input raises py::PublicAPIInputError with the refusal text; any
  // other failure (store, embedding, vector index) raises its own error.
  virtual py::Value remember(const py::Value& payload) = 0;
  virtual py::Value recall(const py::Value& payload) = 0;
  virtual py::Value context(const py::Value& payload) = 0;
  // Returns when the runtime can serve; raises otherwise.
  virtual void check_ready() = 0;
  // The same check without waiting for anything clients hold (a store
  // connection): false when it could not look now; raises when the runtime
  // cannot serve. By default check_ready.
  virtual bool try_check_ready() {
    check_ready();
    return true;
  }
  // Closes the runtime's store; the instance is not used afterwards.
  virtual void close() = 0;
  // Whether the operations wait on something outside the process (an
  // embedding provider, a vector server).
  virtual bool waits_outside() const { return false; }
  // The bytes free on the file system holding the store; nullopt when
  // unknown (an in-memory store). Health reads it while writes were refused
  // for lack of space.
  virtual std::optional<std::uint64_t> free_bytes() const { return std::nullopt; }
};

// Opens the runtime facade on `store_path` (creating the database when
// missing) and returns its memory operations. Errors of the store, the
// embedding settings or the vector back end pass to the caller unchanged.
std::shared_ptr<MemoryOperations> open_memory_runtime(const std::string& store_path);

}  // namespace vesk
