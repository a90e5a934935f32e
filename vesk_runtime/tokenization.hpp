// Token counting. Exact counts come from our own byte-level BPE encoder over
// the rank tables of the "cl100k_base" and "o200k_base" encodings, read from
// the project's data file installed beside the extension; when that file is
// absent, counts fall back to one token per started group of four UTF-8 bytes.
//
// Two counting surfaces live here:
//  - count_tokens / count_tokens_with_label: the record model's counter, always
//    "cl100k_base" or the estimate, with a single process-wide encoder outcome;
//  - resolve_token_counter / count_prompt_tokens / estimate_prompt_tokens: the
//    compression subsystem's counter, with a tokenizer choice and labels such
//    as "tiktoken:cl100k_base", over an 8-entry LRU cache of encodings.
//
// Special-token text ("<|endoftext|>" and the like) is always counted as the
// ordinary text it is: a prompt that quotes such a marker still gets a count.
#pragma once

#include <array>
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

// The data file's name, looked for beside the extension.
inline constexpr const char* DATA_FILE_NAME = "vesk_tokens.vtok";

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
  // The token ids of `text` (UTF-8). Text that is not well-formed is encoded
  // as the host encoder sees a Python string: a surrogate pair in the
  // generalized three-byte form becomes its code point, a lone surrogate or a
  // malformed byte U+FFFD. Special-token text is encoded as ordinary text.
  // Thread-safe.
  virtual std::vector<std::uint32_t> encode(std::string_view text) const = 0;
  // encode(text).size(), without building the vector.
  virtual std::size_t count(std::string_view text) const = 0;
  // The id of a special token of this encoding ("<|endoftext|>", ...), or -1.
  virtual std::int64_t special_token(std::string_view text) const noexcept = 0;
  // The bytes of one token id; empty for an id the encoding does not have.
  virtual std::string_view token_bytes(std::uint32_t id) const noexcept = 0;
};

// The encoding of that name ("cl100k_base", "o200k_base"). Raises
// TokenizerUnavailable when the data file cannot be found or read (checked
// first, whatever the name), then ValueError "Unknown encoding <name>" for a
// name it does not know. The data file is mapped once per process on the first
// success and its encodings are shared; a failure is not remembered, so a
// later call looks for the file again.
std::shared_ptr<const Encoding> get_encoding(std::string_view name);

// Whether the data file can be found now (it is looked for, not loaded).
bool data_available();

// The path of the data file in use, or else of the first one that can be
// found now; empty when there is none.
std::string data_file_path();

// Where the data file is looked for first (the binding sets the extension's
// own folder at import; this records the path and reads nothing). Then the
// file named by the environment variable VESK_TOKENIZER_DATA; when that
// variable is unset or empty, the build tree's python/ folder.
void set_data_dir(std::string dir);

// count_tokens / count_tokens_with_label: exact "cl100k_base" counts, or the
// "char4_approx" estimate when no encoder could be loaded (the first outcome
// is cached for the life of the process). An empty text is (0, "cl100k_base")
// and loads nothing.
std::int64_t count_tokens(std::string_view text);
std::pair<std::int64_t, std::string> count_tokens_with_label(std::string_view text);

// The cached encoder of count_tokens, loading it on the first call; null when
// the first completed load found none.
std::shared_ptr<const Encoding> load_encoder();

// ceil(UTF-8 bytes / 4).
inline std::int64_t approximate_tokens(std::string_view text) noexcept {
  return static_cast<std::int64_t>((text.size() + 3) / 4);
}

// ---------------------------------------------------------------------------
// Tokenizer choices of the compression subsystem.

inline constexpr const char* TOKEN_ESTIMATOR = "char4_approx";
inline constexpr std::array<const char*, 4> TOKENIZER_CHOICES = {
    "auto", TOKEN_ESTIMATOR, "cl100k_base", "o200k_base"};

// The message of the RuntimeError raised when an explicit encoding is asked
// for and the data file is absent.
inline constexpr const char* TIKTOKEN_MISSING_MESSAGE =
    "tiktoken is not installed. Install it or use the char4_approx tokenizer.";

// Raised by load_tiktoken_encoding when the encoding data is absent. A
// RuntimeError carrying the message above; `cause()` is the loader's message
// (the binding attaches it as __cause__).
class TiktokenMissing : public vesk::py::RuntimeError {
 public:
  explicit TiktokenMissing(std::string cause)
      : vesk::py::RuntimeError(TIKTOKEN_MISSING_MESSAGE), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// Raised by load_tiktoken_encoding for a name the encoder refuses: a ValueError
// "Unsupported tiktoken encoding: <name>", with the refusal's message as cause.
class UnsupportedEncoding : public vesk::py::ValueError {
 public:
  UnsupportedEncoding(const std::string& name, std::string cause)
      : vesk::py::ValueError("Unsupported tiktoken encoding: " + name), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// A token counter: BPE over one shared encoding, or the approximation when it
// holds no encoding. Cheap to copy.
class TokenCounter {
 public:
  TokenCounter() = default;  // the approximate counter
  explicit TokenCounter(std::shared_ptr<const Encoding> encoding) : encoding_(std::move(encoding)) {}
  std::int64_t operator()(std::string_view text) const;
  // The encoding counted with; null for the approximate counter.
  const std::shared_ptr<const Encoding>& encoding() const noexcept { return encoding_; }

 private:
  std::shared_ptr<const Encoding> encoding_;
};

struct ResolvedCounter {
  TokenCounter counter;
  std::string label;  // "char4_approx", "tiktoken:cl100k_base", "tiktoken:o200k_base"
};

// The counter and label for a choice, compared exactly: "auto" gives the
// "cl100k_base" counter, or the approximation when any load failure occurs;
// "char4_approx" the approximation; "cl100k_base"/"o200k_base" that encoding
// (errors of load_tiktoken_encoding pass). Anything else: ValueError
// "Unsupported tokenizer: <choice>".
ResolvedCounter resolve_token_counter(std::string_view choice);

// The encoding of that name through the process-wide cache of the 8 most
// recently used names (successful loads only). Raises TiktokenMissing when
// the data file is absent, UnsupportedEncoding for an unknown name. Thread-safe.
std::shared_ptr<const Encoding> load_tiktoken_encoding(std::string_view name);

// The approximate count: 0 for an empty text, else ceil(UTF-8 bytes / 4).
inline std::int64_t approximate_prompt_tokens(std::string_view text) noexcept {
  return approximate_tokens(text);
}

// (count, label) of `text` under the choice, resolved afresh on every call.
std::pair<std::int64_t, std::string> count_prompt_tokens(std::string_view text,
                                                         std::string_view tokenizer = "auto");
// count_prompt_tokens(text, tokenizer).first.
std::int64_t estimate_prompt_tokens(std::string_view text, std::string_view tokenizer = "auto");

// How many encodings load_tiktoken_encoding has built (not served from its
// cache) in this process; lets tests see that a name is loaded once.
std::uint64_t tiktoken_encoding_loads() noexcept;

}  // namespace vesk::tokenization
