// The J-Space worker that runs on this host: it loads a causal language
// model and hands it, with the conversation and the answer, to an outside
// lens analyzer. The worker computes nothing of the read-out itself; it pins
// the model manifest and the lens artifact by SHA-256 and checks them before
// and after every analysis.
//
// The model library and the import system are the host's: the binding
// supplies them through LocalHooks. Without hooks the library counts as not
// installed and analyzer references cannot be imported.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vesk_runtime/jspace/results.hpp"

namespace vesk::jspace {

inline constexpr const char* kDefaultLocalModel = "Qwen/Qwen2.5-0.5B-Instruct";

// A loaded model and tokenizer, opaque to the core; they live only for one analysis.
struct LoadedModel {
  std::shared_ptr<void> model;
  std::shared_ptr<void> tokenizer;
};

// model id, revision, local_files_only -> (model, tokenizer).
using ModelLoader = std::function<LoadedModel(const std::string&, const std::string&, bool)>;

struct AnalyzerCall {
  const LoadedModel& loaded;
  const std::string& model_id;
  const std::string& revision;
  const Value& messages;
  const std::string& answer;
};
// Returns the analyzer's raw answer: an object (whose "concepts" holds the
// list, absent when the analyzer gave none) or the concept list itself.
using Analyzer = std::function<Value(const AnalyzerCall&)>;
// module name, attribute name -> the analyzer; an empty function when the
// attribute is not callable. Import and lookup errors propagate.
using AnalyzerResolver = std::function<Analyzer(const std::string&, const std::string&)>;

struct LocalSettings {
  std::string model = kDefaultLocalModel;
  std::string revision = "main";
  std::optional<std::string> model_artifact_hash;
  std::optional<std::string> lens_artifact_hash;
  std::optional<std::string> model_manifest_path;
  std::optional<std::string> lens_artifact_path;
  std::optional<std::string> analyzer_ref;
  bool allow_download = false;
};

struct LocalHooks {
  Analyzer analyzer;              // used as given, never resolved
  ModelLoader model_loader;       // takes the place of the library
  AnalyzerResolver resolver;      // the host's import system
  std::function<bool()> library_present;  // whether transformers and torch can be found
  ModelLoader library_loader;     // loads through the library
};

// Thread safety: capability() and analyze() may run at once on many threads;
// each call does its own file reads and its own model load. Only the
// resolved analyzer is kept between calls.
class LocalQwenJLensWorker : public JLensWorker {
 public:
  explicit LocalQwenJLensWorker(LocalSettings settings = {}, LocalHooks hooks = {});
  LocalQwenJLensWorker(const LocalQwenJLensWorker&) = delete;
  LocalQwenJLensWorker& operator=(const LocalQwenJLensWorker&) = delete;

  const std::string& model() const noexcept { return model_; }
  const std::string& revision() const noexcept { return revision_; }
  const std::string& model_artifact_hash() const noexcept { return model_artifact_hash_; }
  const std::string& lens_artifact_hash() const noexcept { return lens_artifact_hash_; }
  const std::optional<std::string>& model_manifest_path() const noexcept { return model_manifest_path_; }
  const std::optional<std::string>& lens_artifact_path() const noexcept { return lens_artifact_path_; }
  const std::string& analyzer_ref() const noexcept { return analyzer_ref_; }
  bool allow_download() const noexcept { return allow_download_; }

  Value capability() override;
  JLensResult analyze(const Value& messages, const std::string& answer) override;

  // The analyzer, resolving analyzer_ref on first use; empty when none is configured.
  Analyzer resolve_analyzer();
  bool dependencies_available() const;
  // (manifest SHA-256, lens SHA-256) after every identity check passed; ValueError otherwise.
  std::pair<std::string, std::string> verified_artifacts() const;
  LoadedModel load_model() const;

 private:
  std::string model_, revision_, model_artifact_hash_, lens_artifact_hash_;
  std::optional<std::string> model_manifest_path_, lens_artifact_path_;
  std::string analyzer_ref_;
  bool allow_download_;
  LocalHooks hooks_;
  std::mutex analyzer_lock_;
};

// SHA-256 of a file read in 1 MiB chunks, as 64 lower-case hex digits.
// Open and read errors propagate as the OSError subclass.
std::string sha256_file(const std::string& path);

}  // namespace vesk::jspace
