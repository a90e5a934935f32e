// Fuzzes the BPE encoder with arbitrary bytes under both encodings. Every
// input must encode without error; the count must equal the number of ids;
// every id must name a token; and for well-formed UTF-8 the tokens must join
// back to the input exactly. The token data file is taken from the build
// tree (<build>/python beside <build>/fuzz); without it the target does nothing.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/tokenization.hpp"

namespace tok = vesk::tokenization;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));          // <build>/fuzz
    dir = dir.substr(0, dir.rfind('/')) + "/python";
    tok::set_data_dir(dir);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool have_data = tok::data_available();
  if (!have_data) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool well_formed = vesk::py::utf8::valid(text, /*allow_surrogates=*/false);
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    auto enc = tok::get_encoding(name);
    const auto ids = enc->encode(text);
    if (enc->count(text) != ids.size()) std::abort();
    std::string joined;
    for (auto id : ids) {
      const std::string_view b = enc->token_bytes(id);
      if (b.empty()) std::abort();
      joined += b;
    }
    if (well_formed && joined != text) std::abort();
    if (!vesk::py::utf8::valid(joined, false)) std::abort();  // repaired text is well-formed
    if (text.empty() != ids.empty()) std::abort();
  }
  return 0;
}
