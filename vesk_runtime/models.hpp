// Embedding models: the interface every model implements, the deterministic
// feature-hash model (the default), the vector helpers the models and the
// vector index share (_normalize, cosine), the embedding settings read from
// the environment with the factory that builds the model they name, the
// OpenAI-compatible HTTP model and the local sentence-embedding model.
//
// Threads: the hash model and the helpers are pure and may be used from any
// number of threads at once. The HTTP model keeps no mutable state after
// construction; any number of threads may embed through one instance. The
// sentence-embedding model loads its encoder once per instance under a lock
// and then embeds without one. Fields of the value types below are meant to
// be set before a model is shared, not while other threads embed with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::models {

// ---------------------------------------------------------------------------
// The interface

// What the vector index, the vector adapters and the runtime program against.
// A model has a name (the identity of its vector space, stored with every
// vector), a declared dimension (the length of the vectors it returns) and
// `embed`. Implementations say in their own comments whether `embed` may run
// on several threads at once; the models of this module all allow it.
// `embed` reports failures by throwing (vesk::py exceptions, or whatever a
// wrapped host model raises); callers let them through unchanged.
//
// Host objects that merely have `name`, `dimension` and `embed` are wrapped
// behind this class by the binding, which reads the two attributes on every
// call, so both accessors return by value.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  virtual std::string name() const = 0;
  virtual std::int64_t dimension() const = 0;
  // The embedding of one text. Its length is normally dimension(); callers
  // that store vectors record the length actually returned.
  virtual std::vector<double> embed(std::string_view text) = 0;
  // Whether `embed` waits on something outside the process (a provider
  // reached over the network), for as long as that takes.
  virtual bool waits_outside() const { return false; }
};

using ModelPtr = std::shared_ptr<EmbeddingModel>;

// ---------------------------------------------------------------------------
// Vector helpers

// The hash model's tokens: the text lower-cased (full Unicode mapping), line
// feeds turned into blanks, split at single blanks (U+0020 only), empty
// pieces dropped. Tabs, carriage returns and other spaces stay in tokens.
std::vector<std::string> _tokens(std::string_view text);

// The unit-length copy of `vector` (squares summed with Neumaier's
// compensation), or as many zeros as it has when its norm is 0.
std::vector<double> _normalize(const std::vector<double>& vector);

// Cosine similarity with compensated sums; 0.0 when either vector is empty,
// their lengths differ or either norm is 0. Not clamped to [-1, 1].
double cosine(const std::vector<double>& left, const std::vector<double>& right);

// ---------------------------------------------------------------------------
// The feature-hash model

// Signed bag-of-words feature hashing: each token's SHA-256 picks a bucket
// (first four bytes, big-endian, modulo dimension) and a sign (fifth byte
// even: +1, odd: -1); the summed vector is normalised. Stateless apart from
// its two fields. A dimension below 1 makes embed raise ValueError
// "dimension must be at least 1".
class HashEmbeddingModel : public EmbeddingModel {
 public:
  explicit HashEmbeddingModel(std::string name = "hash-bow-v1", std::int64_t dimension = 64)
      : name_(std::move(name)), dimension_(dimension) {}
  std::string name() const override { return name_; }
  std::int64_t dimension() const override { return dimension_; }
  void set_name(std::string name) { name_ = std::move(name); }
  void set_dimension(std::int64_t dimension) { dimension_ = dimension; }
  std::vector<double> embed(std::string_view text) override;

 private:
  std::string name_;
  std::int64_t dimension_;
};

// ---------------------------------------------------------------------------
// The HTTP model

inline constexpr std::string_view DEFAULT_EMBEDDINGS_URL = "https://api.openai.com/v1/embeddings";

// One HTTP exchange as the HTTP model needs it, replaceable for tests.
// Returns (status, body) of any response the server sent, 3xx included (no
// redirect is followed). A failure to reach the server throws
// vesk::http::URLError; a time-out or a broken connection after the request
// went out throws vesk::py::TimeoutError / vesk::py::ConnectionError.
struct HttpResponse {
  long status = 0;
  std::string body;
};
using HttpPost = std::function<HttpResponse(const std::string& url, const std::vector<std::string>& headers,
                                            const std::string& body, double timeout_s)>;

// The OpenAI-compatible embeddings endpoint, one text per request. The API
// key is read from the environment variable named `api_key_env` at every
// call and never stored, logged or put in a message; it goes only to
// `base_url`, since no redirect is followed. Up to three attempts: 429, 500,
// 502, 503 and 504 and failures to reach the endpoint are retried after
// base_delay * 2^attempt seconds; other statuses (3xx and 4xx included)
// raise vesk::http::HTTPError at once; time-outs while waiting for the
// answer and bodies that are no JSON are not retried.
class OpenAICompatibleEmbeddingModel : public EmbeddingModel {
 public:
  struct Options {
    std::string model;
    std::string api_key_env = "OPENAI_API_KEY";
    std::string base_url = std::string(DEFAULT_EMBEDDINGS_URL);
    double timeout_s = 30.0;
    std::optional<std::int64_t> dimensions;
    std::string name;  // empty: "openai-compatible:" + model
    std::int64_t dimension = 1536;
  };
  explicit OpenAICompatibleEmbeddingModel(Options options);

  std::string name() const override { return o_.name; }
  std::int64_t dimension() const override { return o_.dimension; }
  std::vector<double> embed(std::string_view text) override;
  bool waits_outside() const override { return true; }  // a call to the provider

  const Options& options() const noexcept { return o_; }
  Options& mutable_options() noexcept { return o_; }
  // The JSON request body for `text` ("model", "input", then "dimensions").
  std::string request_body(std::string_view text) const;

  static constexpr int max_retries = 3;
  // Seconds of the first wait between attempts (1.0); tests shorten it.
  double base_delay = 1.0;
  // Replaceable for tests: the exchange and the wait between attempts.
  HttpPost post;
  std::function<void(double)> sleep;

 private:
  Options o_;
};

// ---------------------------------------------------------------------------
// The local sentence-embedding model

// A loaded sentence-embedding network: one text in, one vector out.
class SentenceEncoder {
 public:
  virtual ~SentenceEncoder() = default;
  virtual std::vector<double> encode(std::string_view text) = 0;
  // The embedding length the network reports.
  virtual std::int64_t embedding_dimension() = 0;
};

// Where networks come from: the local sentence-embedding library and its
// model-hub client. Tests and the binding install one; with none installed
// loading fails with RuntimeError "sentence-transformers is not installed".
class SentenceEncoderLibrary {
 public:
  virtual ~SentenceEncoderLibrary() = default;
  // Builds the network from a hub id or a local directory; `revision` is
  // passed only when the model asks for one.
  virtual std::shared_ptr<SentenceEncoder> load(const std::string& source,
                                                const std::optional<std::string>& revision) = 0;
  // The local directory of the cached snapshot of repo_id at revision,
  // without network access; throws when none is cached.
  virtual std::string snapshot_download(const std::string& repo_id, const std::optional<std::string>& revision) = 0;
};

// The process-wide library (none by default). Thread-safe.
void set_sentence_encoder_library(std::shared_ptr<SentenceEncoderLibrary> library);
std::shared_ptr<SentenceEncoderLibrary> sentence_encoder_library();

// Loads its network on the first embed, once, under a per-instance lock;
// `dimension` is the constructor's value until then and the network's after.
// The name is "st:" + model_name (+ "@" + revision when non-empty) unless
// one is given.
class SentenceTransformerModel : public EmbeddingModel {
 public:
  explicit SentenceTransformerModel(std::string model_name = "all-MiniLM-L6-v2",
                                    std::optional<std::string> revision = std::nullopt, bool local_files_only = false,
                                    std::string name = "", std::int64_t dimension = 384);
  std::string name() const override { return name_; }
  std::int64_t dimension() const override;
  std::vector<double> embed(std::string_view text) override;
  // The loaded network (loading it when needed).
  std::shared_ptr<SentenceEncoder> _load();
  std::shared_ptr<SentenceEncoder> loaded() const;

  std::string model_name;
  std::optional<std::string> revision;
  bool local_files_only;
  void set_dimension(std::int64_t d);

 private:
  std::string name_;
  std::int64_t dimension_;
  mutable std::mutex state_;  // guards _model and dimension_ for readers
  std::shared_ptr<SentenceEncoder> model_;
  std::mutex load_lock_;
};

// ---------------------------------------------------------------------------
// Settings and selection

struct EmbeddingSettings {
  std::string provider = "hash";
  std::string model = "text-embedding-3-small";
  std::string base_url = std::string(DEFAULT_EMBEDDINGS_URL);
  std::string api_key_env = "OPENAI_API_KEY";
  double timeout_s = 30.0;
  std::optional<std::int64_t> dimensions;
  friend bool operator==(const EmbeddingSettings&, const EmbeddingSettings&) = default;
};

// nullopt for none or blank text; otherwise int() of the text, which must be
// above 0 (ValueError "Embedding dimensions must be a positive integer").
std::optional<std::int64_t> _coerce_positive_int(const std::optional<std::string>& value);

// Reads VESK_EMBEDDING_PROVIDER, _MODEL, _BASE_URL, _API_KEY_ENV, _TIMEOUT_S
// and _DIMENSIONS now. A malformed time-out or dimension count raises ValueError.
EmbeddingSettings embedding_settings_from_env();

// The model the environment names; ValueError "Unsupported embedding
// provider: <name>" for a provider outside the eight known names.
ModelPtr default_embedding_model();

// True when `provider` (normalised) is one of the three feature-hash names.
bool is_hash_provider(std::string_view provider) noexcept;

}  // namespace vesk::models
