// Embedding models, their settings and the shared vector helpers.
#include "vesk_runtime/models.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "vesk_runtime/http_client.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::models {
namespace {

using vesk::py::Value;

// Compensated sum of f(i) over i < n, as CPython 3.12's sum() of floats.
template <class F>
double compensated(std::size_t n, F&& f) {
  // The terms are gathered first because the summing function takes a whole vector; f is called
  // once per index, in order.
  std::vector<double> terms(n);
  for (std::size_t i = 0; i < n; ++i) terms[i] = f(i);
  return vesk::py::fsum_neumaier(terms);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // Keeps an unset variable apart from one set to empty text, a difference the settings reader
  // depends on. The copy matters because a later change to the environment can invalidate getenv's
  // pointer.
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

std::vector<std::string> _tokens(std::string_view text) {
  // Only spaces and newlines separate tokens. Tabs and punctuation stay inside them, so "Hi, you"
  // gives "hi," and "you". Changing this changes the vectors of HashEmbeddingModel.
  std::string lowered = vesk::py::lower(text);
  for (char& ch : lowered) {
    if (ch == '\n') ch = ' ';
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= lowered.size()) {
    std::size_t end = lowered.find(' ', start);
    if (end == std::string::npos) end = lowered.size();
    // Neighbouring spaces produce empty pieces, which are dropped here; empty text yields no
    // tokens.
    if (end > start) out.emplace_back(lowered.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Scales to length 1, so (3, 4) becomes (0.6, 0.8). A zero vector has no direction and comes back
// as zeros of the same size, not as NaN.
std::vector<double> _normalize(const std::vector<double>& vector) {
  const double norm = std::sqrt(compensated(vector.size(), [&](std::size_t i) { return vector[i] * vector[i]; }));
  std::vector<double> out(vector.size(), 0.0);
  if (norm == 0.0) return out;
  for (std::size_t i = 0; i < vector.size(); ++i) out[i] = vector[i] / norm;
  return out;
}

double cosine(const std::vector<double>& left, const std::vector<double>& right) {
  if (left.empty() || right.empty()) return 0.0;
  // Vectors of different lengths count as unrelated and raise no error, so a mismatch has to be
  // caught earlier, as the HTTP model does in embed.
  if (left.size() != right.size()) return 0.0;
  const std::size_t n = left.size();
  const double num = compensated(n, [&](std::size_t i) { return left[i] * right[i]; });
  const double l = std::sqrt(compensated(n, [&](std::size_t i) { return left[i] * left[i]; }));
  const double r = std::sqrt(compensated(n, [&](std::size_t i) { return right[i] * right[i]; }));
  if (l == 0.0 || r == 0.0) return 0.0;
  return num / (l * r);
}

// ---------------------------------------------------------------------------
// Feature hashing

std::vector<double> HashEmbeddingModel::embed(std::string_view text) {
  // Checked before use because a negative value would turn into a huge vector size and zero would
  // make the modulo below undefined.
  if (dimension_ < 1) throw vesk::py::ValueError("dimension must be at least 1");
  std::vector<double> values(static_cast<std::size_t>(dimension_), 0.0);
  const auto dim = static_cast<std::uint64_t>(dimension_);
  for (const std::string& token : _tokens(text)) {
    const std::string digest = vesk::py::sha256_digest(token);
    // The cast through unsigned char prevents bytes above 0x7f from being sign-extended and
    // spoiling the combined word.
    const auto b = [&](int i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(digest[i])); };
    // The first four digest bytes form a big-endian number that picks the slot. Bytes 0, 0, 1, 2
    // give 258, which is slot 2 for a dimension of 256.
    const std::uint64_t word = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    // The fifth byte decides the sign, so different tokens sharing a slot may cancel instead of
    // always adding up. A repeated token adds the same sign each time and gains weight.
    const double sign = (b(4) % 2 == 0) ? 1.0 : -1.0;
    values[word % dim] += sign;
  }
  return _normalize(values);
}

// ---------------------------------------------------------------------------
// HTTP model

OpenAICompatibleEmbeddingModel::OpenAICompatibleEmbeddingModel(Options options) : o_(std::move(options)) {
  // An explicit dimensions setting is sent with the request and also becomes the length that embed
  // expects. Without it, dimension keeps its configured value and is still enforced.
  if (o_.dimensions) o_.dimension = *o_.dimensions;
  if (o_.name.empty()) o_.name = "openai-compatible:" + o_.model;
  // embed sends requests and waits only through post and sleep, which capture nothing from this
  // object.
  post = [](const std::string& url, const std::vector<std::string>& headers, const std::string& body,
            double timeout_s) {
    vesk::http::ClientResponse r = vesk::http::post(url, headers, body, timeout_s);
    return HttpResponse{r.status, std::move(r.body)};
  };
  sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
}

std::string OpenAICompatibleEmbeddingModel::request_body(std::string_view text) const {
  Value body = Value::object();
  body["model"] = o_.model;
  body["input"] = std::string(text);
  // The field is left out when unset, so the provider chooses its own vector length.
  if (o_.dimensions) body["dimensions"] = *o_.dimensions;
  return vesk::py::python_json(body);
}

namespace {

bool retriable_status(long status) {
  // Too many requests and temporary server errors are worth another attempt. Other failures, such
  // as 401 or 404, would fail the same way again.
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

double element_to_float(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return vesk::py::parse_float(v.get_ref<const std::string&>());
  throw vesk::py::TypeError(std::string("float() argument must be a string or a real number, not '") +
                            vesk::py::type_name(v) + "'");
}

// Returns a reference into v, so the parsed payload must outlive it. A wrong type and a missing
// key raise different errors, as in Python.
const Value& member(const Value& v, const char* key) {
  if (!v.is_object()) {
    throw vesk::py::TypeError(std::string(v.is_array() ? "list" : vesk::py::type_name(v)) +
                              " indices must be integers or slices, not str");
  }
  auto it = v.find(key);
  if (it == v.end()) throw vesk::py::KeyError(key);
  return *it;
}

const Value& first_item(const Value& v) {
  if (v.is_array()) {
    if (v.empty()) throw vesk::py::IndexError("list index out of range");
    return v[0];
  }
  // JSON object keys are text, so the integer key 0 cannot exist in one and the lookup fails as a
  // missing key.
  if (v.is_object()) throw vesk::py::KeyError("0");
  throw vesk::py::TypeError(std::string("'") + vesk::py::type_name(v) + "' object is not subscriptable");
}

}  // namespace

std::vector<double> OpenAICompatibleEmbeddingModel::embed(std::string_view text) {
  // The key is read on every call, so a changed variable takes effect without building a new
  // model. The error names the variable only.
  const std::optional<std::string> key = env(o_.api_key_env.c_str());
  if (!key || key->empty()) throw vesk::py::RuntimeError("Missing API key in " + o_.api_key_env);
  const std::string body = request_body(text);
  const std::vector<std::string> headers = {"Authorization: Bearer " + *key, "Content-Type: application/json"};
  Value payload;
  // The wait doubles after each failed attempt. With three tries and a base delay of 0.5 seconds,
  // it sleeps 0.5 and then 1 second, and the third failure is thrown without waiting.
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    const bool last = attempt == max_retries - 1;
    HttpResponse response;
    try {
      response = post(o_.base_url, headers, body, o_.timeout_s);
    } catch (const vesk::http::URLError&) {
      if (last) throw;
      sleep(base_delay * std::pow(2.0, attempt));
      continue;
    }
    if (response.status < 200 || response.status >= 300) {
      vesk::http::HTTPError error(o_.base_url, response.status, vesk::http::reason_phrase(response.status));
      if (retriable_status(response.status) && !last) {
        sleep(base_delay * std::pow(2.0, attempt));
        continue;
      }
      throw error;
    }
    // The decoded text is not used; the call is here for the error it raises on malformed UTF-8
    // before the JSON is parsed.
    vesk::py::utf8::decode_strict(response.body);
    payload = vesk::py::json_loads(response.body);
    break;
  }
  // Reads data[0].embedding. The reference points into payload, which therefore has to live until
  // the values are copied.
  const Value& embedding = member(first_item(member(payload, "data")), "embedding");
  std::vector<double> values;
  if (embedding.is_array()) {
    values.reserve(embedding.size());
    for (const Value& v : embedding) values.push_back(element_to_float(v));
  } else if (embedding.is_string()) {
    // A text is walked like a Python string, one character at a time, so "123" would give 1, 2 and
    // 3. A character that is not a number raises.
    for (std::size_t i = 0; i < embedding.get_ref<const std::string&>().size(); ++i) {
      values.push_back(vesk::py::parse_float(embedding.get_ref<const std::string&>().substr(i, 1)));
    }
  } else {
    throw vesk::py::TypeError(std::string("'") + vesk::py::type_name(embedding) + "' object is not iterable");
  }
  // Stops vectors of the wrong length here, because cosine would silently score them 0.0 against
  // stored ones.
  if (static_cast<std::int64_t>(values.size()) != o_.dimension) {
    throw vesk::py::RuntimeError("Embedding dimension drift: provider returned " + std::to_string(values.size()) +
                                 " dims, expected " + std::to_string(o_.dimension) +
                                 ". Set VESK_EMBEDDING_DIMENSIONS to match.");
  }
  return _normalize(values);
}

// ---------------------------------------------------------------------------
// Sentence-embedding model

namespace {
// Guards the pointer g_library only; calls into the library run without this lock.
std::mutex g_library_lock;
// After a fork, a mutex held by some other thread would stay locked in the child, as that thread
// does not exist there. The constant exists to run the registration at start-up and must follow
// the mutex it refers to.
[[maybe_unused]] const bool kLibraryLockRenewed = vesk::fork::renew_in_child(g_library_lock);
std::shared_ptr<SentenceEncoderLibrary> g_library;
}  // namespace

void set_sentence_encoder_library(std::shared_ptr<SentenceEncoderLibrary> library) {
  std::lock_guard<std::mutex> guard(g_library_lock);
  // Affects later loads only; models already loaded keep their encoder. A caller that fetched the
  // old library shares its ownership, so it stays alive while in use.
  g_library = std::move(library);
}

std::shared_ptr<SentenceEncoderLibrary> sentence_encoder_library() {
  std::lock_guard<std::mutex> guard(g_library_lock);
  return g_library;
}

SentenceTransformerModel::SentenceTransformerModel(std::string model_name_, std::optional<std::string> revision_,
                                                   bool local_files_only_, std::string name, std::int64_t dimension)
    : model_name(std::move(model_name_)), revision(std::move(revision_)), local_files_only(local_files_only_),
      name_(std::move(name)), dimension_(dimension) {
  // The default name includes the revision, for example "st:m@r1" for model m at revision r1, so
  // two revisions get different names.
  if (name_.empty()) {
    name_ = "st:" + model_name;
    if (revision && !revision->empty()) name_ += "@" + *revision;
  }
}

std::int64_t SentenceTransformerModel::dimension() const {
  // state_ protects model_ and dimension_. It is held only for short reads and writes, so this
  // call does not wait for a running load.
  std::lock_guard<std::mutex> guard(state_);
  return dimension_;
}

void SentenceTransformerModel::set_dimension(std::int64_t d) {
  std::lock_guard<std::mutex> guard(state_);
  dimension_ = d;
}

std::shared_ptr<SentenceEncoder> SentenceTransformerModel::loaded() const {
  std::lock_guard<std::mutex> guard(state_);
  return model_;
}

// Loads on first use and then returns the same encoder. A failed load throws and stores nothing,
// so the next call tries again.
std::shared_ptr<SentenceEncoder> SentenceTransformerModel::_load() {
  if (auto m = loaded()) return m;
  std::lock_guard<std::mutex> guard(load_lock_);
  // Checked again because another thread may have finished loading while this one waited for
  // load_lock_; without it the model would be loaded twice.
  if (auto m = loaded()) return m;
  std::shared_ptr<SentenceEncoderLibrary> library = sentence_encoder_library();
  if (!library) throw vesk::py::RuntimeError("sentence-transformers is not installed");
  std::string source = model_name;
  std::optional<std::string> option;
  if (local_files_only) {
    std::error_code ec;
    // An existing path is used directly, and otherwise the library resolves the name and revision
    // to a local source. With the error code form, a path that cannot be examined counts as absent
    // and does not throw.
    if (!std::filesystem::exists(std::filesystem::path(model_name), ec)) {
      source = library->snapshot_download(model_name, revision);
    }
  } else if (revision && !revision->empty()) {
    option = revision;
  }
  std::shared_ptr<SentenceEncoder> model = library->load(source, option);
  {
    // The inner block releases state_ before set_dimension locks it again; std::mutex is not
    // recursive, so holding it longer would deadlock.
    std::lock_guard<std::mutex> g(state_);
    model_ = model;
  }
  const std::int64_t d = model->embedding_dimension();
  set_dimension(d);
  return model;
}

std::vector<double> SentenceTransformerModel::embed(std::string_view text) {
  std::shared_ptr<SentenceEncoder> model = _load();
  // No lock of this class is held while encoding, so several threads may be inside encode on the
  // same encoder at once.
  return _normalize(model->encode(text));
}

// ---------------------------------------------------------------------------
// Settings

bool is_hash_provider(std::string_view p) noexcept { return p == "hash" || p == "deterministic" || p == "local"; }

std::optional<std::int64_t> _coerce_positive_int(const std::optional<std::string>& value) {
  // Unset and blank both mean no preference, whereas "0" and negative numbers raise an error.
  if (!value) return std::nullopt;
  if (vesk::py::strip(*value).empty()) return std::nullopt;
  const std::int64_t n = vesk::py::parse_int(*value);
  if (n <= 0) throw vesk::py::ValueError("Embedding dimensions must be a positive integer");
  return n;
}

EmbeddingSettings embedding_settings_from_env() {
  EmbeddingSettings s;
  std::string provider = vesk::py::lower(vesk::py::strip(env("VESK_EMBEDDING_PROVIDER").value_or("hash")));
  // The name is trimmed and lowercased, so " OpenAI " selects openai. A blank value falls back to
  // hash, just like an unset one.
  s.provider = provider.empty() ? "hash" : provider;
  // Here a variable set to empty text does replace the default, unlike the provider above.
  if (auto v = env("VESK_EMBEDDING_MODEL")) s.model = *v;
  if (auto v = env("VESK_EMBEDDING_BASE_URL")) s.base_url = *v;
  if (auto v = env("VESK_EMBEDDING_API_KEY_ENV")) s.api_key_env = *v;
  s.timeout_s = vesk::py::parse_float(env("VESK_EMBEDDING_TIMEOUT_S").value_or("30"));
  s.dimensions = _coerce_positive_int(env("VESK_EMBEDDING_DIMENSIONS"));
  return s;
}

ModelPtr default_embedding_model() {
  // All settings are parsed before the provider is looked at, so a dimensions value of 0 raises an
  // error even when hashing is selected.
  const EmbeddingSettings s = embedding_settings_from_env();
  // The hashing model is built with its own defaults; the model, address and dimensions settings
  // do not reach it.
  if (is_hash_provider(s.provider)) return std::make_shared<HashEmbeddingModel>();
  if (s.provider == "st" || s.provider == "sbert" || s.provider == "sentence-transformers") {
    // Only the model name is passed on. The vector length is taken from the encoder once it loads,
    // not from the dimensions setting.
    return std::make_shared<SentenceTransformerModel>(s.model);
  }
  if (s.provider == "openai" || s.provider == "openai-compatible") {
    OpenAICompatibleEmbeddingModel::Options o;
    o.model = s.model;
    o.base_url = s.base_url;
    o.api_key_env = s.api_key_env;
    o.timeout_s = s.timeout_s;
    o.dimensions = s.dimensions;
    return std::make_shared<OpenAICompatibleEmbeddingModel>(std::move(o));
  }
  throw vesk::py::ValueError("Unsupported embedding provider: " + s.provider);
}

}  // namespace vesk::models
