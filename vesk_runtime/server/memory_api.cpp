// Opening the runtime facade for the front ends: the public memory API's
// three operations over one VeskRuntime on a database path.
#include "vesk_runtime/server/memory_api.hpp"

#include "vesk_runtime/public_api.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/server/free_space.hpp"

namespace vesk {

namespace {

// One runtime shared by every worker thread of a front end; the runtime and
// the public API are safe for concurrent callers.
class RuntimeMemoryOperations : public MemoryOperations {
 public:
  explicit RuntimeMemoryOperations(const std::string& store_path) {
    runtime::RuntimeOptions options;
    options.store_path = store_path;
    runtime_ = std::make_unique<runtime::VeskRuntime>(options);
  }
  py::Value remember(const py::Value& payload) override { return public_api::remember(*runtime_, payload); }
  py::Value recall(const py::Value& payload) override { return public_api::recall(*runtime_, payload); }
  py::Value context(const py::Value& payload) override { return public_api::context(*runtime_, payload); }
  void check_ready() override { runtime_->check_ready(); }
  bool try_check_ready() override { return runtime_->try_check_ready(); }
  void close() override { runtime_->close(); }
  bool waits_outside() const override { return runtime_->waits_outside(); }
  std::optional<std::uint64_t> free_bytes() const override {
    return server::free_bytes_beside(runtime_->store()->path());
  }

 private:
  std::unique_ptr<runtime::VeskRuntime> runtime_;
};

}  // namespace

std::shared_ptr<MemoryOperations> open_memory_runtime(const std::string& store_path) {
  return std::make_shared<RuntimeMemoryOperations>(store_path);
}

}  // namespace vesk
