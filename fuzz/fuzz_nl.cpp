// Fuzzes the natural-language compiler with arbitrary text. The first byte
// switches pattern enrichment on or off. Every input must either compile or
// raise one of the core's exceptions; a compiled batch must open with its RAW
// and PROV records, hold unique ids, point every claim at an entity and span
// of the batch, and keep span offsets inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vesk_runtime/nl.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool enrich = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using vesk::mirl::RecordKind;
  try {
    const vesk::mirl::IRBatch batch = vesk::nl::compile_nl_with_env(
        text, {}, std::nullopt, enrich ? std::optional<std::string>("1") : std::nullopt);
    const auto& rs = batch.records;
    if (rs.size() < 2 || rs[0].kind != RecordKind::RAW || rs[1].kind != RecordKind::PROV) std::abort();
    const long long length = static_cast<long long>(vesk::py::cp_len(text));
    std::unordered_set<std::string> ids, ents, spans;
    for (const auto& r : rs) {
      if (!ids.insert(r.id).second) std::abort();
      if (r.kind == RecordKind::ENT) ents.insert(r.id);
      if (r.kind == RecordKind::SPAN) {
        const long long start = r.attrs["start"].get<long long>(), end = r.attrs["end"].get<long long>();
        if (start < 0 || start >= end || end > length) std::abort();
        spans.insert(r.id);
      }
      if (r.kind == RecordKind::CLM) {
        if (!ents.count(r.attrs["subject"].get<std::string>())) std::abort();
        if (r.evidence.size() != 1 || !spans.count(r.evidence[0])) std::abort();
      }
    }
    if (size < 4096) (void)vesk::py::canonical_json(batch.to_json());
  } catch (const vesk::py::Exception&) {
  }
  return 0;
}
