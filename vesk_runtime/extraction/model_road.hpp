// The model road of the natural-language compiler: the extractor interface it
// calls and the records it adds for one proposition (grounded model claims,
// or sentence facts of the turn speaker).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/extraction/ollama_extractor.hpp"
#include "vesk_runtime/nl_extract.hpp"
#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/grounded_facts/sentence_grounded_facts.hpp"

namespace vesk::nl {
class Compilation;
}

namespace vesk::extraction {

// What the compiler asks of a model extractor. The optional operations
// answer "absent" by default.
class ModelExtractor {
 public:
  virtual ~ModelExtractor() = default;
  // The claims of one extraction window; nothing stands for no answer.
  virtual std::optional<vesk::nl_extract::Extraction> extract(std::string_view text) = 0;
  // Whether an extraction waits on something outside the process (a model
  // server): true unless the extractor knows it runs locally.
  virtual bool waits_outside() const { return true; }
  // Whether extract_sentence_facts exists.
  virtual bool has_sentence_facts() const { return false; }
  virtual std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact> extract_sentence_facts(
      std::string_view /*text*/, std::string_view /*speaker*/) {
    return {};
  }
  // The configuration map, or nothing when the operation is absent or its
  // result is not a map.
  virtual std::optional<vesk::py::Value> config_metadata() { return std::nullopt; }
  // The config_fingerprint text, or nothing.
  virtual std::optional<std::string> config_fingerprint() { return std::nullopt; }
  // A lenient extractor reports failures as empty answers; a failing
  // metadata request of one leaves the metadata out instead of ending the call.
  virtual bool lenient() const { return false; }
  // Whether a failure of this extractor must end the call even when it is
  // lenient (the host's KeyboardInterrupt, say). Called inside a catch block.
  virtual bool is_interruption(const std::exception& /*error*/) const { return false; }
};

// The local-model extractor behind the compiler's interface.
std::shared_ptr<ModelExtractor> make_model_extractor(OllamaExtractor extractor);
std::shared_ptr<ModelExtractor> make_model_extractor(OllamaSentenceFactExtractor extractor);

// The extractor that VESK_NL_EXTRACTOR names, or nothing.
std::shared_ptr<ModelExtractor> model_extractor_from_env();

// One proposition's place in the call.
struct ModelSpan {
  std::string span_id;
  long long start = 0;             // of the proposition in the raw text
  long long end = 0;
  long long extraction_offset = 0; // of the window inside the proposition
  std::string extraction_text;
};

// The grounded claims of one answer (see the source file for the steps).
// Raises ValueError for a claim without a resolved subject label.
void add_model_claims(vesk::nl::Compilation& c, ModelExtractor& extractor, const vesk::nl_extract::Extraction& answer,
                      const ModelSpan& span, const std::string& policy,
                      const std::optional<std::string>& explicit_speaker);

// The "sentence_fact" claims of the turn speaker for one span; offset_base
// moves the facts' evidence offsets to offsets of the raw text. Under the
// sentence policy a fact that its evidence sentence no longer supports
// (sentence_fact_is_safe) is left out.
void add_sentence_facts(vesk::nl::Compilation& c, ModelExtractor& extractor,
                        const std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact>& facts,
                        const ModelSpan& span, long long offset_base, const std::string& policy,
                        const std::string& explicit_speaker, bool multi_speaker);

}  // namespace vesk::extraction
