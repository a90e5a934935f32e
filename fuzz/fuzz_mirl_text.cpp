// Fuzzes the record readers with arbitrary bytes: the first byte picks the
// reader (one text line, batch text, or batch JSON), the rest is its input.
// Every input must either be read or raise one of the core's exceptions, and
// what was read must come back unchanged through its writer: writing a read
// batch and reading the result again gives the same text (and the same batch
// JSON) as the first writing. A line is also read a second time with a blank
// before its payload, which keeps it off the reader's fast path for lines of
// the written shape: both readings must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

namespace {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;

// The batch's text and JSON forms are fixed points after one writing.
void check_batch(const IRBatch& batch) {
  std::string json_once = vesk::py::canonical_json(batch.to_json());
  IRBatch from_json = IRBatch::from_json(vesk::py::json_loads(json_once));
  if (vesk::py::canonical_json(from_json.to_json()) != json_once) std::abort();

  std::string text_once;
  try {
    text_once = batch.to_text();
  } catch (const vesk::py::ValueError&) {
    // An id that batch text cannot carry (only reachable from JSON input).
    for (const auto& r : batch.records) {
      if (!vesk::mirl::id_fits_batch_text(r.id)) return;
    }
    std::abort();
  }
  IRBatch again = IRBatch::from_text(text_once);
  if (again.records.size() != batch.records.size()) std::abort();
  if (again.to_text() != text_once) std::abort();
}

// The outcome of reading one line: its rewritten text, or the error message.
// Times taken from the clock (the payload had none) are shown as "CLOCK", so
// two readings a second apart still compare equal.
std::string outcome(std::string_view line) {
  try {
    const std::string before = vesk::mirl::utc_now();
    MIRLRecord r = MIRLRecord::from_text_line(line, 1);
    const std::string after = vesk::mirl::utc_now();
    for (auto* t : {&r.created_at, &r.updated_at}) {
      if (*t == before || *t == after) *t = "CLOCK";
    }
    return r.to_text_line();
  } catch (const vesk::py::Exception& e) {
    return std::string("error:") + e.what();
  }
}

void check_fast_path(std::string_view line) {
  std::size_t bar1 = line.find('|');
  if (bar1 == std::string_view::npos) return;
  std::size_t bar2 = line.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return;
  std::string spaced(line.substr(0, bar2 + 1));
  spaced += ' ';
  spaced += line.substr(bar2 + 1);
  std::string a = outcome(line), b = outcome(spaced);
  // Errors may quote a position in the payload, which the blank moves by one.
  auto no_digits = [](std::string t) {
    t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }), t.end());
    return t;
  };
  if (a != b && !(a.rfind("error:", 0) == 0 && no_digits(a) == no_digits(b))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  IRBatch batch;
  try {
    switch (data[0] % 3) {
      case 0: {
        check_fast_path(input);
        MIRLRecord r = MIRLRecord::from_text_line(input, static_cast<std::int64_t>(data[0]));
        // The reader never yields an id its writer refuses.
        if (!vesk::mirl::id_fits_text_line(r.id)) std::abort();
        if (!vesk::mirl::id_fits_batch_text(r.id)) return 0;  // one line only: batch text would split it
        batch.records.push_back(std::move(r));
        break;
      }
      case 1:
        batch = IRBatch::from_text(input);
        break;
      default:
        batch = IRBatch::from_json(vesk::py::json_loads(input));
        break;
    }
  } catch (const vesk::py::Exception&) {
    return 0;
  }
  check_batch(batch);
  return 0;
}
