// Opening the runtime facade for the front ends. The runtime facade is not
// part of this build yet, so opening one fails with a RuntimeError that the
// command lines report like any other start-up error.
#include "vesk_runtime/memory_api.hpp"

#include "vesk_runtime/py/errors.hpp"

namespace vesk {

std::shared_ptr<MemoryOperations> open_memory_runtime(const std::string& store_path) {
  (void)store_path;
  throw py::RuntimeError("the memory runtime is not available in this build");
}

}  // namespace vesk
