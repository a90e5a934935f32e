// What every J-Space worker shares: the worker interface, the immutable
// result of one analysis, the normalisation that turns whatever an analyzer
// returned into bounded concept records, and the two identity helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::jspace {

using vesk::py::Value;

// The most elements of an analyzer's concept list that are ever looked at.
inline constexpr std::size_t kMaxConcepts = 128;
// Integer layers and ranks are clamped into -kLayerBound..kLayerBound.
inline constexpr long long kLayerBound = 100000;

// The result of one analysis. Immutable after construction and safe to share
// between threads.
class JLensResult {
 public:
  JLensResult(std::string backend, std::string model, std::string revision, std::string model_artifact_hash,
              std::string lens_artifact_hash, std::vector<Value> concepts, bool identity_verified = true);

  const std::string& backend() const noexcept { return backend_; }
  const std::string& model() const noexcept { return model_; }
  const std::string& revision() const noexcept { return revision_; }
  const std::string& model_artifact_hash() const noexcept { return model_artifact_hash_; }
  const std::string& lens_artifact_hash() const noexcept { return lens_artifact_hash_; }
  const std::vector<Value>& concepts() const noexcept { return concepts_; }
  bool identity_verified() const noexcept { return identity_verified_; }

  // A new object: backend, model, revision, the two hashes, identity_verified,
  // then concepts (copies of the records, so editing it never touches this result).
  Value to_dict() const;

  bool operator==(const JLensResult&) const = default;

 private:
  std::string backend_, model_, revision_, model_artifact_hash_, lens_artifact_hash_;
  std::vector<Value> concepts_;
  bool identity_verified_;
};

// The worker interface. capability() returns a new JSON-ready object that
// always holds available, backend, mode, reason and genuine_jacobian_lens;
// analyze() returns a result or throws JLensUnavailable when the worker
// cannot analyze. Implementations are called from many request threads at once.
class JLensWorker {
 public:
  virtual ~JLensWorker() = default;
  virtual Value capability() = 0;
  virtual JLensResult analyze(const Value& messages, const std::string& answer) = 0;
};

// Turns an analyzer's raw concept list into at most 128 bounded concept
// records. Throws ValueError "J-lens adapter response must contain a concepts
// list" when `value` is not an array; a score integer too large for a double
// throws OverflowError. Everything else that is malformed is dropped silently.
std::vector<Value> normalize_concepts(const Value& value);

// The first N code points of a string value, N being the limit of `field`
// (160 for id, 1024 for description, 240 for everything else). Throws
// ValueError "J-lens concept FIELD must be a string" for a non-string.
std::string bounded_text(const Value& value, std::string_view field);

// SHA-256 hex of "model@revision".
std::string ref_hash(std::string_view model, std::string_view revision);

// True for exactly 64 hexadecimal digits in either case.
bool valid_sha256(std::string_view value) noexcept;

// Python's str() of a response or manifest field, with the falsy values
// (missing, null, false, zero, empty text, array or object) as the empty text.
std::string identity_text(const Value* value);

// hmac.compare_digest for text: TypeError when either side holds non-ASCII.
bool compare_ascii_digest(std::string_view a, std::string_view b);

}  // namespace vesk::jspace
