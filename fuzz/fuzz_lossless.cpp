// Fuzzes the readers of outside machine texts: the VESK-LX/1 parser and
// decompressor (Base85, the three codecs, the table transforms) and the
// VESK-RC/1 reader, rebuild and query. Each may only fail with one of the
// system's own exceptions; anything else (a crash, a sanitizer report, a
// foreign exception) is a finding. Outputs are capped low so a bomb in the
// corpus costs nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace {

constexpr std::size_t kOutputCap = 1 << 20;

template <class F>
void expect_clean(F&& f) {
  try {
    f();
  } catch (const vesk::py::Exception&) {
    // ValueError, KeyError, codec errors: the documented failures.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ll = vesk::lossless;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  expect_clean([&] { ll::parse_lossless_machine_text(input); });
  expect_clean([&] { ll::decompress_text_lossless(input, kOutputCap); });
  expect_clean([&] { ll::parse_readable_machine_text(input); });
  expect_clean([&] { ll::decompress_text_readable(input, kOutputCap); });
  expect_clean([&] { ll::query_readable_compressed(input, "budget \"table\"", 3); });

  // The byte layer behind the machine text, reached directly.
  expect_clean([&] { ll::b85decode(input); });
  expect_clean([&] { ll::restore_transform("line_table", input, kOutputCap); });
  // The streamed table reader checks the payload as the JSON reader does:
  // for well-formed UTF-8 both refuse the same texts with the same words.
  if (vesk::py::utf8::valid(input, false)) {
    auto syntax_error = [](auto&& f) -> std::string {
      try {
        f();
      } catch (const vesk::py::JSONDecodeError& e) {
        return e.what();
      } catch (const vesk::py::Exception&) {
      }
      return "";
    };
    const std::string streamed = syntax_error([&] { ll::restore_transform("line_table", input, kOutputCap); });
    const std::string tree = syntax_error([&] { vesk::py::json_loads(input); });
    if (streamed != tree) std::abort();
  }
  if (size > 0) {
    const std::string_view codec = ll::LOSSLESS_CODECS[data[0] % ll::LOSSLESS_CODECS.size()];
    expect_clean([&] { ll::decompress_codec(codec, input.substr(1), kOutputCap); });
  }
  return 0;
}
