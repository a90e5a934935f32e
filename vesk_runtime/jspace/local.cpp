// The local J-Space worker: identity pinning of the model manifest and the
// lens artifact around every analysis, and the capability report.
#include "vesk_runtime/jspace/local.hpp"

#include <sys/stat.h>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::jspace {
namespace {

std::optional<std::string> path_setting(const std::optional<std::string>& p) {
  if (!p || p->empty()) return std::nullopt;
  return vesk::py::expanduser(*p);
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

[[noreturn]] void refuse(const char* message) { throw vesk::py::ValueError(message); }

}  // namespace

std::string sha256_file(const std::string& path) { return vesk::py::sha256_file_hex(path); }

LocalQwenJLensWorker::LocalQwenJLensWorker(LocalSettings s, LocalHooks hooks)
    : model_(std::move(s.model)), revision_(std::move(s.revision)),
      model_artifact_hash_(s.model_artifact_hash.value_or("")), lens_artifact_hash_(s.lens_artifact_hash.value_or("")),
      model_manifest_path_(path_setting(s.model_manifest_path)), lens_artifact_path_(path_setting(s.lens_artifact_path)),
      analyzer_ref_(s.analyzer_ref.value_or("")), allow_download_(s.allow_download), hooks_(std::move(hooks)) {}

Analyzer LocalQwenJLensWorker::resolve_analyzer() {
  std::lock_guard<std::mutex> g(analyzer_lock_);
  if (hooks_.analyzer) return hooks_.analyzer;
  const auto colon = analyzer_ref_.rfind(':');
  if (analyzer_ref_.empty() || colon == std::string::npos) return {};
  if (!hooks_.resolver) throw vesk::py::RuntimeError("no import system to resolve J-lens analyzer " + analyzer_ref_);
  Analyzer found = hooks_.resolver(analyzer_ref_.substr(0, colon), analyzer_ref_.substr(colon + 1));
  if (!found) throw vesk::py::TypeError("configured J-lens analyzer is not callable: " + analyzer_ref_);
  hooks_.analyzer = found;
  return found;
}

bool LocalQwenJLensWorker::dependencies_available() const {
  if (hooks_.model_loader) return true;
  return hooks_.library_present && hooks_.library_present();
}

std::pair<std::string, std::string> LocalQwenJLensWorker::verified_artifacts() const {
  if (!model_manifest_path_ || !lens_artifact_path_) refuse("local model manifest and lens artifact paths are required");
  if (!is_regular_file(*model_manifest_path_) || !is_regular_file(*lens_artifact_path_))
    refuse("local model manifest and lens artifact must be regular files");
  Value manifest;
  try {
    const std::string text = vesk::py::read_file_bytes(*model_manifest_path_);
    vesk::py::utf8::decode_strict(text);
    manifest = vesk::py::json_loads(text);
  } catch (const vesk::py::Exception&) {
    refuse("local model manifest must be valid JSON");
  }
  if (!manifest.is_object()) refuse("local model manifest must be a JSON object");
  auto member = [&](const char* key) -> const Value* {
    auto it = manifest.find(key);
    return it == manifest.end() ? nullptr : &*it;
  };
  if (identity_text(member("model")) != model_) refuse("local model manifest model does not match configured model");
  if (identity_text(member("revision")) != revision_)
    refuse("local model manifest revision does not match configured revision");
  std::string manifest_digest = sha256_file(*model_manifest_path_);
  std::string lens_digest = sha256_file(*lens_artifact_path_);
  if (!valid_sha256(model_artifact_hash_) || !valid_sha256(lens_artifact_hash_))
    refuse("expected model-manifest and lens SHA-256 values are required");
  if (!compare_ascii_digest(manifest_digest, vesk::py::lower(model_artifact_hash_)))
    refuse("local model manifest SHA-256 does not match configured identity");
  if (!compare_ascii_digest(lens_digest, vesk::py::lower(lens_artifact_hash_)))
    refuse("local lens artifact SHA-256 does not match configured identity");
  return {std::move(manifest_digest), std::move(lens_digest)};
}

LoadedModel LocalQwenJLensWorker::load_model() const {
  const ModelLoader& loader = hooks_.model_loader ? hooks_.model_loader : hooks_.library_loader;
  if (!loader) throw vesk::py::RuntimeError("transformers/torch are not installed");
  return loader(model_, revision_, !allow_download_);
}

Value LocalQwenJLensWorker::capability() {
  bool configured;
  {
    std::lock_guard<std::mutex> g(analyzer_lock_);
    configured = static_cast<bool>(hooks_.analyzer) || !analyzer_ref_.empty();
  }
  const bool dependencies = dependencies_available();
  std::optional<std::pair<std::string, std::string>> hashes;
  std::string identity_error;
  try {
    hashes = verified_artifacts();
  } catch (const vesk::py::ValueError& e) {
    identity_error = e.what();
  }
  const bool available = configured && hashes && dependencies;
  std::vector<std::string> reasons;
  if (!configured) reasons.emplace_back("no external Jacobian-lens analyzer configured");
  if (!identity_error.empty()) reasons.push_back(identity_error);
  if (!dependencies) reasons.emplace_back("transformers/torch are not installed");
  Value out = Value::object();
  out["available"] = available;
  out["backend"] = "local_huggingface_qwen";
  out["mode"] = available ? "jacobian_lens" : "structured_workspace_only";
  out["reason"] = reasons.empty() ? Value(nullptr) : Value(vesk::py::join("; ", reasons));
  out["model"] = model_;
  out["revision"] = revision_;
  out["model_ref_hash"] = ref_hash(model_, revision_);
  out["model_artifact_hash"] = hashes ? Value(hashes->first) : Value(nullptr);
  out["lens_artifact_hash"] = hashes ? Value(hashes->second) : Value(nullptr);
  out["genuine_jacobian_lens"] = available;
  out["identity_verified"] = hashes.has_value();
  out["downloads_enabled"] = allow_download_;
  return out;
}

JLensResult LocalQwenJLensWorker::analyze(const Value& messages, const std::string& answer) {
  const Value cap = capability();
  if (!cap["available"].get<bool>()) throw vesk::py::JLensUnavailable(cap["reason"].get<std::string>());
  const Analyzer analyzer = resolve_analyzer();
  if (!analyzer) throw vesk::py::JLensUnavailable("no external Jacobian-lens analyzer configured");
  const auto before = verified_artifacts();
  const LoadedModel loaded = load_model();
  const Value raw = analyzer(AnalyzerCall{loaded, model_, revision_, messages, answer});
  const auto after = verified_artifacts();
  if (after != before) refuse("local J-lens artifact identity changed during analysis");
  Value concepts = nullptr;
  if (!raw.is_object()) {
    concepts = raw;
  } else if (auto it = raw.find("concepts"); it != raw.end()) {
    concepts = *it;
  }
  return JLensResult("local_huggingface_qwen", model_, revision_, after.first, after.second,
                     normalize_concepts(concepts), true);
}

}  // namespace vesk::jspace
