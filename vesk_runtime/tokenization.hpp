// Token counting. Exact counts come from our own byte-level BPE encoder over
// the rank tables of the "cl100k_base" and "o200k_base" encodings, read from
// the project's data file installed beside the extension; when that file is
// absent, counts fall back to one token per started group of four UTF-8 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::tokenization {

inline constexpr const char* CANONICAL_TOKENIZER = "cl100k_base";
inline constexpr const char* FALLBACK_TOKENIZER = "char4_approx";

// Raised by get_encoding when the rank data cannot be found: the counterpart
// of the tokenizer package being absent from the host.
class TokenizerUnavailable : public vesk::py::RuntimeError {
  using vesk::py::RuntimeError::RuntimeError;
};

// A loaded BPE encoding. Immutable once loaded; safe to share across threads.
class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual const std::string& name() const noexcept = 0;
  // The token ids of `text`, with the encoder's default treatment of
  // special-token text.
  virtual std::vector<std::uint32_t> encode(std::string_view text) const = 0;
  // encode(text).size(), without building the vector where possible.
  virtual std::size_t count(std::string_view text) const = 0;
};

// The encoding of that name ("cl100k_base", "o200k_base"). Raises
// TokenizerUnavailable when the data file is absent and ValueError for a name
// it does not know. Loaded once per process and name.
std::shared_ptr<const Encoding> get_encoding(std::string_view name);

// Where the data file is looked for first (the binding sets the extension's
// own folder at import; this records the path and reads nothing).
void set_data_dir(std::string dir);

// count_tokens / count_tokens_with_label: exact "cl100k_base" counts, or the
// "char4_approx" estimate when no encoder could be loaded (the first outcome
// is cached for the life of the process). An empty text is (0, "cl100k_base").
std::int64_t count_tokens(std::string_view text);
std::pair<std::int64_t, std::string> count_tokens_with_label(std::string_view text);

// ceil(UTF-8 bytes / 4).
inline std::int64_t approximate_tokens(std::string_view text) noexcept {
  return static_cast<std::int64_t>((text.size() + 3) / 4);
}

}  // namespace vesk::tokenization
