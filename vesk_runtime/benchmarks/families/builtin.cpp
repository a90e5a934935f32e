// The families built into the core, entered into the suite runner's registry.
#include "vesk_runtime/benchmarks/families.hpp"

namespace vesk::benchmarks {

void register_builtin_families() {
  register_family("lossless", _run_lossless_family);
  register_family("readable", _run_readable_family);
  register_family("persistence", _run_persistence_family);
}

}  // namespace vesk::benchmarks
