// The claim extractor over a local model server speaking the Ollama HTTP
// protocol: GET /api/tags for the installed model's digest, POST
// /api/generate (not streamed, the reply schema as "format") for the claims
// of one sentence. The origin is checked before any traffic (credential-free
// http(s), no path, query or fragment; loopback only when strict), the model
// digest can be pinned, and no redirect is ever followed.
//
// A strict extractor re-checks the digest before every extraction and
// raises RuntimeError on any failure; a lenient one returns the empty
// extraction. An extractor has one mutable member (the remembered digest):
// callers that share one between threads serialise its use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/http_client.hpp"
#include "vesk_runtime/nl_extract.hpp"
#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/grounded_facts/sentence_grounded_facts.hpp"

namespace vesk::extraction {

struct OllamaSettings {
  std::string model;
  std::string host;
  double timeout = 300.0;
  double temperature = 0.0;
  long long seed = 7;
  long long num_ctx = 2048;
  long long num_predict = 256;
  bool strict = false;
  std::optional<std::string> model_digest;

  // The most bytes kept of one reply of the model server (the model list
  // or a generate answer); a longer reply fails as a broken exchange. Not a
  // constructor argument: the same cap as chat replies.
  std::size_t max_reply_bytes = kMaxReplyBytes;
  static constexpr std::size_t kMaxReplyBytes = 4u << 20;

  // Every field from its environment variable or its default:
  // VESK_OLLAMA_MODEL ("qwen2.5:3b"), VESK_OLLAMA_HOST ("http://127.0.0.1:11434"),
  // VESK_OLLAMA_TIMEOUT_S (300), VESK_OLLAMA_NUM_PREDICT (256),
  // VESK_OLLAMA_MODEL_DIGEST (none). ValueError for a number that does not parse.
  static OllamaSettings from_env();
  // The same defaults one field at a time, each read only when asked for, so
  // a field given by the caller never reads (or fails on) its variable.
  static std::string default_model();
  static std::string default_host();
  static double default_timeout();
  static long long default_num_predict();
  static std::optional<std::string> default_model_digest();
};

class OllamaExtractor {
 public:
  explicit OllamaExtractor(OllamaSettings settings) : settings_(std::move(settings)) {}
  virtual ~OllamaExtractor() = default;
  OllamaExtractor(const OllamaExtractor&) = default;
  OllamaExtractor& operator=(const OllamaExtractor&) = default;

  const OllamaSettings& settings() const noexcept { return settings_; }
  // The fields are a plain record: a change takes effect at the next request,
  // and the remembered digest stays.
  OllamaSettings& mutable_settings() noexcept { return settings_; }
  const std::optional<std::string>& resolved_model_digest() const noexcept { return resolved_digest_; }
  void set_resolved_model_digest(std::optional<std::string> digest) { resolved_digest_ = std::move(digest); }

  // The checked origin ("scheme://host[:port]", lower case), no traffic.
  std::string validated_host(bool require_loopback) const;
  // The digest of the installed model from GET /api/tags.
  std::string installed_model_digest() const;
  // The remembered digest, or the installed one checked against the pin and
  // against the digest remembered before.
  std::string resolve_model_digest(bool refresh = false);
  // ValueError unless strict; then the loopback check and a fresh digest check.
  virtual void validate_for_derived_facts();
  // The generate request body and the model's parsed answer.
  std::string generate_body(std::string_view text) const;
  vesk::py::Value generate(std::string_view text) const;
  // The fourteen-entry configuration map.
  virtual vesk::py::Value config_metadata();
  // The claims of one sentence (see the class note for failures).
  vesk::nl_extract::Extraction extract(std::string_view text);

 protected:
  // The generate request body for a prompt and reply schema.
  std::string request_body(const std::string& prompt, const vesk::py::Value& format) const;
  // POST /api/generate with that body; the "response" text parsed as JSON.
  vesk::py::Value post_generate(const std::string& body) const;
  // The entries every configuration map opens with, "type" first.
  vesk::py::Value base_metadata(const char* type);
  // Transfer options of every request: the reply cap.
  vesk::http::PostOptions reply_options() const;
  // The body of a 2xx reply within the cap; HTTPError for another status,
  // ValueError for a reply over the cap.
  const std::string& checked_body(const std::string& url, const vesk::http::ClientResponse& response) const;

 private:
  OllamaSettings settings_;
  std::optional<std::string> resolved_digest_;
};

// The per-turn sentence-fact extractor: one generate request per turn with
// the sentence-fact prompt and schema, keeping the reply items that the
// sentence-fact validation accepts, without repeats (normalised fact and
// evidence sentence), in reply order.
class OllamaSentenceFactExtractor : public OllamaExtractor {
 public:
  using OllamaExtractor::OllamaExtractor;
  // The settings of the "sentence-grounded-clm/1" policy: strict, model from
  // VESK_SENTENCE_FACT_MODEL ("qwen2.5-7b-1m:latest"), num_ctx 4096,
  // num_predict from VESK_SENTENCE_FACT_NUM_PREDICT (512).
  static OllamaSettings policy_settings();

  void validate_for_derived_facts() override;
  vesk::py::Value config_metadata() override;
  std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact> extract_sentence_facts(std::string_view text,
                                                                                          std::string_view speaker);
};

// An extractor with every field from the environment when VESK_NL_EXTRACTOR,
// trimmed and lower-cased, is "ollama"; otherwise nothing.
std::optional<OllamaExtractor> extractor_from_env();

// The time-out of a model list request: the extractor's own, kept within
// 0.1 and 30 seconds.
double model_list_timeout(double timeout);

// The model name as a Python literal (single quotes unless it holds one).
std::string quoted_name(std::string_view text);

}  // namespace vesk::extraction
