// Fuzzes the JSON reader with arbitrary bytes. Every input must either parse
// or raise one of the core's exceptions; a parsed value must survive the
// canonical writer and reader unchanged (canonical text is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vesk::py::Value v;
  try {
    v = vesk::py::json_loads(text);
  } catch (const vesk::py::Exception&) {
    return 0;
  }
  const std::string once = vesk::py::canonical_json(v);
  std::string twice;
  try {
    twice = vesk::py::canonical_json(vesk::py::json_loads(once));
  } catch (const vesk::py::Exception&) {
    std::abort();  // the writer produced text its own reader refuses
  }
  if (once != twice) std::abort();
  // The other dialects must read back to the same canonical text as well.
  for (const std::string& other : {vesk::py::compact_sorted_utf8_json(v), vesk::py::python_json(v),
                                   vesk::py::indent2_json(v)}) {
    if (vesk::py::canonical_json(vesk::py::json_loads(other)) != once) std::abort();
  }
  return 0;
}
