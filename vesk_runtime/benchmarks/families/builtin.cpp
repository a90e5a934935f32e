// The families built into the core, entered into the suite runner's registry.
#include "vesk_runtime/benchmarks/families.hpp"

namespace vesk::benchmarks {

void register_builtin_families() {
  register_family("lossless", _run_lossless_family);
  register_family("readable", _run_readable_family);
  register_family("surface", _run_surface_family);
  register_family("retrieval", _run_retrieval_family);
  register_family("embedding", _run_embedding_family);
  register_family("long_context", _run_long_context_family);
  register_family("persistence", _run_persistence_family);
  register_family("agent_tasks", _run_agent_task_family);
}

}  // namespace vesk::benchmarks
