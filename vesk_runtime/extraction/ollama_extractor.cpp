// The local-model claim extractor: origin check, model digest, generate
// request and configuration map.
#include "vesk_runtime/extraction/ollama_extractor.hpp"

#include <algorithm>
#include <cstdlib>

#include "vesk_runtime/http_client.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/url.hpp"

namespace vesk::extraction {
namespace {

namespace py = vesk::py;
namespace nx = vesk::nl_extract;
namespace sgf = vesk::sentence_grounded_facts;

// An unset variable gives nothing, while one set to an empty string gives that empty string. The
// `value_or` defaults below therefore apply only to unset variables: an empty VESK_OLLAMA_HOST
// reaches validated_host as "" and is refused there.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

constexpr const char* kBadOrigin = "Ollama host must be a credential-free HTTP(S) origin";
constexpr const char* kNotLoopback = "grounded-clm/1 requires a loopback Ollama host";

}  // namespace

// Clamps the listing request to 0.1 to 30 seconds, so the generous generation timeout does not
// carry over to it: 300 becomes 30, 5 stays 5 and 0 becomes 0.1.
double model_list_timeout(double timeout) { return std::min(std::max(timeout, 0.1), 30.0); }

std::string quoted_name(std::string_view text) { return py::py_repr(py::Value(std::string(text))); }

std::string OllamaSettings::default_model() { return env("VESK_OLLAMA_MODEL").value_or("qwen2.5:3b"); }
std::string OllamaSettings::default_host() { return env("VESK_OLLAMA_HOST").value_or("http://127.0.0.1:11434"); }
double OllamaSettings::default_timeout() { return py::parse_float(env("VESK_OLLAMA_TIMEOUT_S").value_or("300")); }
long long OllamaSettings::default_num_predict() {
  return py::parse_int(env("VESK_OLLAMA_NUM_PREDICT").value_or("256"));
}
std::optional<std::string> OllamaSettings::default_model_digest() { return env("VESK_OLLAMA_MODEL_DIGEST"); }

OllamaSettings OllamaSettings::from_env() {
  OllamaSettings s;
  s.model = default_model();
  s.host = default_host();
  s.timeout = default_timeout();
  s.num_predict = default_num_predict();
  s.model_digest = default_model_digest();
  return s;
}

// Gives both requests the same byte limit that checked_body tests again on the reply.
http::PostOptions OllamaExtractor::reply_options() const {
  http::PostOptions options;
  options.max_body = settings_.max_reply_bytes;
  return options;
}

// The returned reference points into `response`, so the caller must keep that response in a named
// variable while it parses the body. The status is tested first, so an oversized error page is
// reported by its status.
const std::string& OllamaExtractor::checked_body(const std::string& url, const http::ClientResponse& response) const {
  if (response.status < 200 || response.status >= 300) {
    throw http::HTTPError(url, response.status, http::reason_phrase(response.status));
  }
  // Either sign of an oversized reply is enough: the client's own flag or the size of the body it
  // delivered. A body of exactly max_reply_bytes passes.
  if (response.body_over_limit || response.body.size() > settings_.max_reply_bytes) {
    throw py::ValueError("Ollama reply exceeds the limit of " + std::to_string(settings_.max_reply_bytes) + " bytes");
  }
  return response.body;
}

std::string OllamaExtractor::validated_host(bool require_loopback) const {
  const py::SplitResult parts = py::urlsplit(settings_.host);
  const std::string scheme = py::lower(parts.scheme);
  const std::optional<std::string> hostname = parts.hostname();
  if ((scheme != "http" && scheme != "https") || !hostname || hostname->empty() || parts.username() ||
      parts.password() || !parts.query.empty() || !parts.fragment.empty() ||
      !(parts.path.empty() || parts.path == "/")) {
    throw py::ValueError(kBadOrigin);
  }
  const std::string host = py::lower(*hostname);
  if (require_loopback && host != "127.0.0.1" && host != "::1" && host != "localhost") {
    throw py::ValueError(kNotLoopback);
  }
  std::string origin = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (const std::optional<int> port = parts.port()) origin += ":" + std::to_string(*port);
  return origin;
}

std::string OllamaExtractor::installed_model_digest() const {
  // Stands outside the try block, so a refused host reaches the caller as its own ValueError and
  // not nested in the digest error below.
  const std::string origin = validated_host(settings_.strict);
  py::Value reply;
  const std::string url = origin + "/api/tags";
  try {
    http::ClientResponse response;
    try {
      response = http::get(url, {}, model_list_timeout(settings_.timeout), reply_options());
    } catch (const http::HTTPError&) {
      // Passes on unchanged, so that a status error is not reworded by the handler for unreachable
      // servers.
      throw;
    } catch (const http::URLError& e) {
      // A server that cannot be reached: the cause names the address tried.
      throw http::URLError(e.reason() + " (GET " + url + ")");
    }
    reply = py::json_loads(checked_body(url, response));
  } catch (const std::exception&) {
    // The original error stays nested in this one, so a caller can unwrap it to learn why the
    // listing failed.
    std::throw_with_nested(
        py::RuntimeError("could not resolve Ollama model digest for " + quoted_name(settings_.model)));
  }
  // A reply without a "models" array leaves this null, which ends in the same "not installed"
  // error as a list without the model.
  const py::Value* models = nullptr;
  if (reply.is_object()) {
    const auto it = reply.find("models");
    if (it != reply.end() && it->is_array()) models = &*it;
  }
  auto member_text = [](const py::Value& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (models) {
    for (const py::Value& entry : *models) {
      if (!entry.is_object()) continue;
      // The configured name must equal "name" or "model" exactly, tag included: "qwen2.5" does not
      // match "qwen2.5:3b".
      if (settings_.model != member_text(entry, "name") && settings_.model != member_text(entry, "model")) continue;
      std::string digest = py::strip(member_text(entry, "digest"));
      // A matching entry with a blank digest does not end the search, since a later entry may
      // still supply one.
      if (!digest.empty()) return digest;
    }
  }
  throw py::RuntimeError("Ollama model " + quoted_name(settings_.model) + " is not installed or has no digest");
}

// Holds one extractor to one model build. The first success is remembered, and each refresh must
// find the same digest again. `resolved_digest_` is assigned only after both checks pass, so a
// failed call leaves the earlier value in place.
std::string OllamaExtractor::resolve_model_digest(bool refresh) {
  if (resolved_digest_ && !refresh) return *resolved_digest_;
  std::string installed = installed_model_digest();
  // A digest that is unset, empty or only whitespace means no pin, and whatever is installed is
  // accepted.
  const std::string pinned = py::strip(settings_.model_digest.value_or(""));
  if (!pinned.empty() && pinned != installed) {
    throw py::RuntimeError("Ollama model digest mismatch for " + quoted_name(settings_.model) +
                           ": the configured digest does not match the installed model");
  }
  if (resolved_digest_ && *resolved_digest_ != installed) {
    throw py::RuntimeError("Ollama model digest changed during the run for " + quoted_name(settings_.model));
  }
  resolved_digest_ = installed;
  return installed;
}

void OllamaExtractor::validate_for_derived_facts() {
  if (!settings_.strict) throw py::ValueError("grounded-clm/1 requires OllamaExtractor(strict=True)");
  // Loopback is demanded here explicitly, and the refresh asks the server even when a digest is
  // already remembered.
  validated_host(true);
  resolve_model_digest(true);
}

std::string OllamaExtractor::request_body(const std::string& prompt, const py::Value& format) const {
  py::Value body = py::Value::object();
  body["model"] = settings_.model;
  body["prompt"] = prompt;
  // Without streaming the answer arrives as a single JSON document, which post_generate parses in
  // one go.
  body["stream"] = false;
  body["format"] = format;
  py::Value options = py::Value::object();
  options["temperature"] = settings_.temperature;
  options["seed"] = settings_.seed;
  options["num_ctx"] = settings_.num_ctx;
  options["num_predict"] = settings_.num_predict;
  body["options"] = std::move(options);
  return py::python_json(body);
}

// Decodes JSON twice: the reply is an object whose "response" member is text, and that text is
// itself JSON. A body of {"response": "{\"facts\": []}"} returns an object with an empty "facts"
// array.
py::Value OllamaExtractor::post_generate(const std::string& body) const {
  const std::string url = validated_host(settings_.strict) + "/api/generate";
  const http::ClientResponse response =
      http::post(url, {"Content-Type: application/json"}, body, settings_.timeout, reply_options());
  const py::Value payload = py::json_loads(checked_body(url, response));
  if (!payload.is_object() || !payload.contains("response")) throw py::KeyError("response");
  const py::Value& answer = payload["response"];
  if (!answer.is_string()) throw py::TypeError("the model response is not text");
  return py::json_loads(answer.get_ref<const std::string&>());
}

std::string OllamaExtractor::generate_body(std::string_view text) const {
  return request_body(nx::build_claim_prompt(text), nx::claim_schema());
}

py::Value OllamaExtractor::generate(std::string_view text) const { return post_generate(generate_body(text)); }

py::Value OllamaExtractor::base_metadata(const char* type) {
  py::Value out = py::Value::object();
  out["type"] = type;
  out["model"] = settings_.model;
  // Reuses the digest remembered by an earlier strict extraction. If there is none, this sends a
  // request and may throw, so building metadata can fail.
  out["model_digest"] = resolve_model_digest(false);
  out["host"] = validated_host(settings_.strict);
  out["timeout"] = settings_.timeout;
  out["strict"] = settings_.strict;
  out["temperature"] = settings_.temperature;
  out["seed"] = settings_.seed;
  out["num_ctx"] = settings_.num_ctx;
  out["num_predict"] = settings_.num_predict;
  return out;
}

py::Value OllamaExtractor::config_metadata() {
  py::Value out = base_metadata("ollama");
  out["prompt_version"] = std::string(nx::kPromptVersion);
  out["prompt_fingerprint"] = nx::prompt_fingerprint();
  out["schema_version"] = std::string(nx::kSchemaVersion);
  out["grounding_version"] = std::string(nx::kGroundingVersion);
  return out;
}

// Strict extractors turn a failure into a RuntimeError with the cause nested; lenient ones return
// an empty extraction. Grounding runs after the try block, so its own errors reach the caller in
// both modes.
nx::Extraction OllamaExtractor::extract(std::string_view text) {
  py::Value raw;
  try {
    // Asks again before each extraction, so a model replaced during the run is noticed before its
    // answer is used.
    if (settings_.strict) resolve_model_digest(true);
    raw = generate(text);
  } catch (const std::exception&) {
    if (settings_.strict) {
      std::throw_with_nested(
          py::RuntimeError("grounded fact extraction failed for model " + quoted_name(settings_.model)));
    }
    return nx::Extraction{};
  }
  return nx::ground_extraction(raw, text);
}

std::optional<OllamaExtractor> extractor_from_env() {
  // Case and surrounding whitespace do not matter, so " Ollama " selects the extractor; any other
  // value, or none, gives nothing.
  if (py::lower(py::strip(env("VESK_NL_EXTRACTOR").value_or(""))) != "ollama") return std::nullopt;
  return OllamaExtractor(OllamaSettings::from_env());
}

// Model and answer length have their own variables, while host, timeout and digest are shared with
// the claim extractor. A pinned VESK_OLLAMA_MODEL_DIGEST must therefore match the model named
// here, not the one in VESK_OLLAMA_MODEL.
OllamaSettings OllamaSentenceFactExtractor::policy_settings() {
  OllamaSettings s;
  s.strict = true;
  s.model = env("VESK_SENTENCE_FACT_MODEL").value_or("qwen2.5-7b-1m:latest");
  s.host = OllamaSettings::default_host();
  s.timeout = OllamaSettings::default_timeout();
  s.num_ctx = 4096;
  s.num_predict = py::parse_int(env("VESK_SENTENCE_FACT_NUM_PREDICT").value_or("512"));
  s.model_digest = OllamaSettings::default_model_digest();
  return s;
}

void OllamaSentenceFactExtractor::validate_for_derived_facts() {
  if (!settings().strict) throw py::ValueError("sentence-grounded-clm/1 requires a strict local extractor");
  validated_host(true);
  resolve_model_digest(true);
}

py::Value OllamaSentenceFactExtractor::config_metadata() {
  py::Value out = base_metadata("ollama-sentence-grounded");
  out["prompt_version"] = std::string(sgf::kSentenceFactPromptVersion);
  out["prompt_fingerprint"] = sgf::sentence_fact_prompt_fingerprint();
  out["schema"] = sgf::sentence_fact_schema();
  out["safety_version"] = "sentence-fact-safety/1";
  return out;
}

std::vector<sgf::SentenceGroundedFact> OllamaSentenceFactExtractor::extract_sentence_facts(std::string_view text,
                                                                                         std::string_view speaker) {
  std::vector<sgf::SentenceGroundedFact> out;
  // Text without a first-person declarative sentence sends no request at all, so even a strict
  // extractor returns empty here while the server is down.
  if (sgf::first_person_declarative_sentences(text).empty()) return out;
  py::Value payload;
  try {
    if (settings().strict) resolve_model_digest(true);
    payload = post_generate(request_body(sgf::build_sentence_fact_prompt(speaker, text), sgf::sentence_fact_schema()));
  } catch (const std::exception&) {
    if (settings().strict) {
      std::throw_with_nested(
          py::RuntimeError("sentence-grounded extraction failed for model " + quoted_name(settings().model)));
    }
    return out;
  }
  // An answer that parses but has the wrong shape counts as no facts, in strict mode too; only
  // failures inside the try block raise.
  if (!payload.is_object()) return out;
  const auto facts = payload.find("facts");
  if (facts == payload.end() || !facts->is_array()) return out;
  std::vector<std::pair<std::string, std::string>> seen;
  for (const py::Value& item : *facts) {
    // Each item is checked against the text and speaker on its own, so one refused fact does not
    // discard the others.
    std::optional<sgf::SentenceGroundedFact> fact = sgf::validate_sentence_grounded_fact(item, speaker, text);
    if (!fact) continue;
    // Duplicates need the same normalized fact and the same evidence sentence, and the first one
    // stays. The same fact drawn from two different sentences is kept twice, once per sentence.
    std::pair<std::string, std::string> key{sgf::normalized(fact->fact), fact->evidence_sentence};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(*fact));
  }
  return out;
}

}  // namespace vesk::extraction
