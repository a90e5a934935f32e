// The model road of the natural-language compiler.
#include "vesk_runtime/extraction/model_road.hpp"

#include <algorithm>

#include "vesk_runtime/derived_facts/turns.hpp"
#include "vesk_runtime/extraction/ollama_extractor.hpp"
#include "vesk_runtime/nl.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::extraction {
namespace {

namespace py = vesk::py;
namespace nx = vesk::nl_extract;
using vesk::nl::Compilation;

// The local-model extractor behind the compiler's interface.
class OllamaModelExtractor final : public ModelExtractor {
 public:
  explicit OllamaModelExtractor(OllamaExtractor extractor) : extractor_(std::move(extractor)) {}
  std::optional<nx::Extraction> extract(std::string_view text) override { return extractor_.extract(text); }
  std::optional<py::Value> config_metadata() override { return extractor_.config_metadata(); }
  bool lenient() const override { return !extractor_.settings().strict; }

 private:
  OllamaExtractor extractor_;
};

// "extractor" and "derived_fact_config_fingerprint", asked afresh for every
// record. A lenient extractor whose metadata request fails gives no
// "extractor" entry: its extraction failures are empty answers already, and
// the metadata request must not end a call that the extraction did not. The
// failure is remembered, so the rest of the call does not ask again.
void add_extractor_fields(Compilation& c, ModelExtractor& extractor, py::Value& ext) {
  std::optional<py::Value> metadata;
  if (!c.extractor_metadata_failed) {
    try {
      metadata = extractor.config_metadata();
    } catch (const std::exception& e) {
      if (!extractor.lenient() || extractor.is_interruption(e)) throw;
      c.extractor_metadata_failed = true;
    }
  }
  if (metadata && metadata->is_object()) ext["extractor"] = *metadata;
  const std::optional<std::string> fingerprint = extractor.config_fingerprint();
  if (fingerprint && !fingerprint->empty()) ext["derived_fact_config_fingerprint"] = *fingerprint;
}

vesk::nl::CandidateClaim candidate_of(const nx::ExtractedClaim& claim) {
  vesk::nl::CandidateClaim out{claim.subject, claim.relation, claim.obj, claim.epistemic_basis, {}};
  for (const nx::GroundedSpan& s : claim.source_spans) out.source_spans.push_back({s.field, s.text, s.start, s.end});
  return out;
}

bool has_record(const Compilation& c, const std::string& id) {
  const auto& records = c.records();
  return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
}

}  // namespace

// The sentence-fact extractor: claims as the base extractor gives them,
// and the facts of a turn.
class SentenceFactModelExtractor final : public ModelExtractor {
 public:
  explicit SentenceFactModelExtractor(OllamaSentenceFactExtractor extractor) : extractor_(std::move(extractor)) {}
  std::optional<nx::Extraction> extract(std::string_view text) override { return extractor_.extract(text); }
  bool has_sentence_facts() const override { return true; }
  std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact> extract_sentence_facts(
      std::string_view text, std::string_view speaker) override {
    return extractor_.extract_sentence_facts(text, speaker);
  }
  std::optional<py::Value> config_metadata() override { return extractor_.config_metadata(); }
  bool lenient() const override { return !extractor_.settings().strict; }

 private:
  OllamaSentenceFactExtractor extractor_;
};

std::shared_ptr<ModelExtractor> make_model_extractor(OllamaExtractor extractor) {
  return std::make_shared<OllamaModelExtractor>(std::move(extractor));
}

std::shared_ptr<ModelExtractor> make_model_extractor(OllamaSentenceFactExtractor extractor) {
  return std::make_shared<SentenceFactModelExtractor>(std::move(extractor));
}

std::shared_ptr<ModelExtractor> model_extractor_from_env() {
  std::optional<OllamaExtractor> extractor = extractor_from_env();
  if (!extractor) return nullptr;
  return make_model_extractor(std::move(*extractor));
}

// Steps: rebase marks for every claim first (first-person subject, a turn
// speaker, a lossless claim; clause-scoped under "grounded-clm/2"); the
// answer's entities without a policy; then per claim (unmarked claims are
// dropped under a policy) the subject entity, the object entity without a
// policy, the CLM record under its content-derived id, and a REL record when
// the object names an entity of the answer. A second claim under an id
// already in the batch is left out: the first stays.
void add_model_claims(Compilation& c, ModelExtractor& extractor, const nx::Extraction& answer, const ModelSpan& span,
                      const std::string& policy, const std::optional<std::string>& explicit_speaker) {
  const bool has_policy = !policy.empty();
  const bool clause_scoped = policy == "grounded-clm/2";
  const bool speaker_present = explicit_speaker && !explicit_speaker->empty();
  std::vector<bool> rebased;
  for (const nx::ExtractedClaim& claim : answer.claims) {
    rebased.push_back(speaker_present && vesk::derived_fact_context::is_singular_first_person(claim.subject) &&
                      vesk::nl::candidate_claim_is_lossless(span.extraction_text, candidate_of(claim), clause_scoped));
  }
  if (!has_policy) {
    for (const nx::ExtractedEntity& e : answer.entities) c.entity_id(e.name, e.entity_type);
  }
  std::vector<std::set<std::string>> entity_words;
  for (const nx::ExtractedEntity& e : answer.entities) entity_words.push_back(vesk::nl::content_words(e.name));

  const long long proposition_start = span.start + span.extraction_offset;
  for (std::size_t i = 0; i < answer.claims.size(); ++i) {
    const nx::ExtractedClaim& claim = answer.claims[i];
    if (has_policy && !rebased[i]) continue;
    const std::string label = rebased[i] ? *explicit_speaker : claim.subject;
    if (label.empty()) throw py::ValueError("a model claim has no resolved subject label");
    const std::string subject = rebased[i] ? c.entity_id(label, "person", true) : c.entity_id(label, "entity");
    std::optional<std::string> object_ent;
    if (!has_policy) object_ent = c.entity_id(claim.obj, "entity");
    py::Value facets = py::Value::object();
    for (const auto& [key, value] : claim.facets()) facets[key] = value;
    py::Value ext = py::Value::object();
    ext["grounded_spans"] = vesk::nl::grounded_spans_payload(claim.source_spans, proposition_start);
    if (has_policy) ext["derived_fact_policy"] = policy;
    add_extractor_fields(c, extractor, ext);
    if (rebased[i]) {
      facets["who"] = *explicit_speaker;
      py::Value resolution = py::Value::object();
      resolution["method"] = "first_person_to_turn_speaker";
      resolution["surface"] = claim.subject;
      resolution["speaker"] = *explicit_speaker;
      ext["subject_resolution"] = std::move(resolution);
    }
    vesk::nl::ClaimOptions options;
    options.facets = std::move(facets);
    options.epistemic_basis = claim.epistemic_basis;
    options.extraction_method = "grounded_local_model";
    options.subject_label = label;
    options.record_id = vesk::nl::derived_claim_record_id(c.source_hash(), span.span_id, claim.relation, claim.obj,
                                                          claim.epistemic_basis, label);
    options.ext_fields = std::move(ext);
    if (has_record(c, options.record_id)) continue;
    c.add_claim(claim.relation, claim.obj, subject, span.span_id, 0.85, options);
    if (object_ent && vesk::nl::object_mentions_entity(entity_words, vesk::nl::content_words(claim.obj))) {
      c.add_relation(subject, claim.relation, *object_ent, span.span_id);
    }
  }
}

void add_sentence_facts(Compilation& c, ModelExtractor& extractor,
                        const std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact>& facts,
                        const ModelSpan& span, long long offset_base, const std::string& policy,
                        const std::string& explicit_speaker, bool multi_speaker) {
  for (const auto& fact : facts) {
    // A sentence fact is stored only when it still says what its sentence
    // says: a host extractor, or a cache entry written before a check was
    // added, may hand over a fact the validator now refuses.
    if (!multi_speaker &&
        !vesk::sentence_grounded_facts::sentence_fact_is_safe(fact.fact, fact.evidence_sentence, explicit_speaker)) {
      continue;
    }
    const std::string subject = c.entity_id(explicit_speaker, "person", true);
    const long long start = offset_base + fact.evidence_start;
    const long long end = offset_base + fact.evidence_end;
    py::Value ext = py::Value::object();
    ext["derived_fact_policy"] = policy;
    ext["fact_sha256"] = py::sha256_hex(fact.fact);
    py::Value grounded = py::Value::object();
    grounded["field"] = "evidence_sentence";
    grounded["text"] = fact.evidence_sentence;
    grounded["start"] = start;
    grounded["end"] = end;
    ext["grounded_spans"] = py::Value::array({grounded});
    py::Value source = py::Value::object();
    source["text"] = fact.evidence_sentence;
    source["start"] = start;
    source["end"] = end;
    source["sha256"] = py::sha256_hex(fact.evidence_sentence);
    ext["source_sentence"] = std::move(source);
    py::Value resolution = py::Value::object();
    resolution["method"] = "sentence_fact_to_turn_speaker";
    resolution["speaker"] = explicit_speaker;
    ext["subject_resolution"] = std::move(resolution);
    add_extractor_fields(c, extractor, ext);
    vesk::nl::ClaimOptions options;
    options.epistemic_basis = "explicit";
    options.extraction_method = multi_speaker ? "multi_speaker_grounded_model" : "sentence_grounded_local_model";
    options.subject_label = explicit_speaker;
    options.record_id =
        vesk::nl::sentence_fact_record_id(c.source_hash(), span.span_id, fact.fact, explicit_speaker, start, end);
    options.ext_fields = std::move(ext);
    if (has_record(c, options.record_id)) continue;
    c.add_claim("sentence_fact", fact.fact, subject, span.span_id, 0.85, options);
  }
}

}  // namespace vesk::extraction
