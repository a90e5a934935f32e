// Fuzzes the record DSL compiler with arbitrary text. Every input must either
// compile or raise one of the core's exceptions; a compiled batch must hold
// one record per entity line and block, entity records first, and its batch
// JSON must be writable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk_runtime/dsl.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::size_t blocks = vesk::dsl::parse_blocks(text).size();
    const vesk::mirl::IRBatch batch = vesk::dsl::compile_dsl(text);
    if (batch.records.size() < blocks) std::abort();
    const std::size_t entities = batch.records.size() - blocks;
    for (std::size_t i = 0; i < batch.records.size(); ++i) {
      const bool is_ent = batch.records[i].kind == vesk::mirl::RecordKind::ENT;
      // Blocks never make ENT records, so the first `entities` records are exactly the entities.
      if (is_ent != (i < entities)) std::abort();
    }
    (void)vesk::py::canonical_json(batch.to_json());
  } catch (const vesk::py::Exception&) {
  }
  return 0;
}
