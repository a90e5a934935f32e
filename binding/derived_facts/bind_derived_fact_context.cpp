// vesk_runtime.derived_fact_context: policies, configuration fingerprints and
// the store manifest, turn prefixes, first-person subjects, proposition
// segmentation, eligibility and source checks of derived claims, derived
// facts and their splicing into results.
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_sentence_grounded_facts.hpp"
#include "binding/convert.hpp"
#include "binding/derived_facts/cache.hpp"
#include "binding/derived_facts/configure.hpp"
#include "binding/derived_facts/facts.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/derived_facts/eligibility.hpp"
#include "vesk_runtime/derived_facts/manifest.hpp"
#include "vesk_runtime/derived_facts/policies.hpp"
#include "vesk_runtime/derived_facts/source_match.hpp"
#include "vesk_runtime/derived_facts/turns.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

namespace vesk::binding::derived_fact_context {
namespace {

namespace core = vesk::derived_fact_context;
namespace df = vesk::derived_facts;

// None means no cache path and stays distinct from every path given. Anything else goes through
// fs_path, so str, bytes and os.PathLike are accepted and another type raises the host's error.
std::optional<std::string> optional_cache_path(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return fs_path(value);
}

void bind_policies(py::module_& m) {
  // Assigning to m.attr copies each text into a Python str, so this local table need not outlive
  // the loop below.
  const std::pair<const char*, const char*> names[] = {
      {"DERIVED_FACTS_OFF", df::kDerivedFactsOff},
      {"GROUNDED_CLM_V1", df::kGroundedClmV1},
      {"GROUNDED_CLM_V2", df::kGroundedClmV2},
      {"SENTENCE_GROUNDED_CLM_V1", df::kSentenceGroundedClmV1},
      {"MULTI_SPEAKER_GROUNDED_V1", df::kMultiSpeakerGroundedV1},
      {"_CONFIG_SCHEMA", df::kConfigSchema},
      {"_CACHE_SCHEMA", df::kCacheSchema},
      {"_SPEAKER_ATTRIBUTION_VERSION", df::kSpeakerAttributionVersion},
      {"_COMPILER_POLICY_VERSION", df::kCompilerPolicyVersion},
      {"_SPLICE_POLICY_VERSION", df::kSplicePolicyVersion},
      {"_FACT_RENDER_VERSION", df::kFactRenderVersion},
      {"DERIVED_FACTS_EMBEDDING_MODEL", df::kEmbeddingModel},
      {"DERIVED_FACTS_EMBEDDING_REVISION", df::kEmbeddingRevision},
  };
  for (const auto& [name, value] : names) m.attr(name) = value;
  m.attr("GROUNDED_CLM_POLICIES") = frozenset_of_texts(df::grounded_clm_policies());
  m.attr("SENTENCE_GROUNDED_CLM_POLICIES") = frozenset_of_texts(df::sentence_grounded_clm_policies());
  m.attr("MULTI_SPEAKER_GROUNDED_POLICIES") = frozenset_of_texts(df::multi_speaker_grounded_policies());
  m.attr("DERIVED_FACTS_POLICIES") = frozenset_of_texts(df::derived_facts_policies());
  // Converted once, here, so everyone who reads the attribute shares one Python object.
  m.attr("DERIVED_FACTS_EMBEDDING_CONFIG") = to_python(df::embedding_config());

  m.def(
      "resolve_derived_facts_policy",
      [](py::handle value) {
        std::optional<std::string> given;
        // A value that is not a str is taken by its str() text, so 5 is resolved as "5". None
        // leaves given empty, which is not the same as an empty string: None lets resolve_policy
        // consult the environment, while "" names the off policy.
        if (!value.is_none()) given = str_to_utf8(py::str(value));
        return df::resolve_policy(given);
      },
      py::arg("value") = py::none(),
      "The policy value names (trimmed, lower-cased, empty meaning off); without a value, "
      "VESK_DERIVED_FACTS_POLICY or off.");
  // The payload is hashed after from_python, so host values that convert alike share a
  // fingerprint: {1: "a"} and {"1": "a"} do, as do (1, 2) and [1, 2].
  m.def(
      "_fingerprint", [](py::handle payload) { return df::fingerprint(from_python(payload)); }, py::arg("payload"),
      "Lower-case hex SHA-256 of the payload's canonical JSON.");
  m.def(
      "_extractor_metadata", [](py::handle extractor) { return to_python(extractor_metadata(extractor)); },
      py::arg("extractor"), "The extractor's config_metadata() as a JSON map with sorted keys.");
  m.def(
      "_write_or_validate_manifest",
      [](py::handle root, py::handle payload, const std::string& fingerprint) {
        // The path and payload are converted inside the callable, so an error from either
        // conversion arises within reading_manifest, just as one from the store itself does. The
        // fingerprint is used as the caller gave it and is not derived from the payload here.
        return reading_manifest(
            [&] { return df::write_or_validate_manifest(fs_path(root), from_python(payload), fingerprint); });
      },
      py::arg("root"), py::arg("payload"), py::arg("fingerprint"),
      "True when a matching manifest was already in root; False when it was written.");
  m.def(
      "_refuse_enriched_store_on_off_path", [](py::handle root) { reading_manifest([&] { df::refuse_enriched_store_on_off_path(fs_path(root)); }); },
      py::arg("root"), "Refuses a store whose manifest names an enabled policy.");

  // The attributes have no setters, so a config is fixed once built. payload and manifest()
  // convert to host objects at each access; editing a returned dict therefore does not change the
  // config.
  py::class_<df::DerivedFactsConfig>(m, "DerivedFactsConfig")
      .def(py::init([](std::string policy, std::string fingerprint, py::handle payload, py::handle cache_path) {
             // The fingerprint is stored as given, with no check here that it belongs to the
             // payload. A payload that JSON cannot hold raises from from_python before any config
             // exists.
             return df::DerivedFactsConfig{std::move(policy), std::move(fingerprint), from_python(payload),
                                           optional_cache_path(cache_path)};
           }),
           py::arg("policy"), py::arg("fingerprint"), py::arg("payload"), py::arg("cache_path") = py::none())
      .def_readonly("policy", &df::DerivedFactsConfig::policy)
      .def_readonly("fingerprint", &df::DerivedFactsConfig::fingerprint)
      .def_property_readonly("payload", [](const df::DerivedFactsConfig& c) { return to_python(c.payload); })
      .def_readonly("cache_path", &df::DerivedFactsConfig::cache_path)
      .def_property_readonly("enabled", &df::DerivedFactsConfig::enabled)
      .def("manifest", [](const df::DerivedFactsConfig& c) { return to_python(c.manifest()); })
      .def("__eq__",
           [](const df::DerivedFactsConfig& a, const df::DerivedFactsConfig& b) {
             // All four members count, so two configs that differ only in where they cache are
             // unequal. pybind11 sets __hash__ to None on a class that defines __eq__ without it,
             // so a config cannot be a dict key or a set member.
             return a.policy == b.policy && a.fingerprint == b.fingerprint && a.payload == b.payload &&
                    a.cache_path == b.cache_path;
           })
      .def("__repr__", [](const df::DerivedFactsConfig& c) {
        // The host's repr quotes and escapes the two texts. Payload and cache path are left out,
        // so configs that differ only in those print alike.
        return "DerivedFactsConfig(policy=" + std::string(py::repr(py::str(c.policy))) +
               ", fingerprint=" + std::string(py::repr(py::str(c.fingerprint))) + ")";
      });
}

using Matcher = bool (*)(const vesk::mirl::MIRLRecord&, std::string_view, const df::SourceContext&);

// The source matchers share one signature: the record and the turn text, then
// keyword-only evidence bounds, turn metadata and the two requirements.
void bind_matcher(py::module_& m, const char* name, Matcher matcher, const char* doc) {
  m.def(
      name,
      [matcher](py::handle record, const Text& source_text, py::handle evidence_start, py::handle evidence_end,
                py::handle source_speaker, py::handle source_timestamp, py::handle source_prefix_end,
                bool require_evidence_bounds, bool require_source_metadata) {
        // A fresh context is filled for each call. The evidence bounds and the prefix end stay as
        // Values, None included, so no type check on them happens here and the matcher receives
        // whatever JSON-shaped value was passed.
        df::SourceContext context;
        context.evidence_start = from_python(evidence_start);
        context.evidence_end = from_python(evidence_end);
        // Speaker and timestamp are taken by their str() text, so a speaker of 7 is compared as
        // "7". With None the member keeps its default, instead of becoming the text "None".
        if (!source_speaker.is_none()) context.source_speaker = str_to_utf8(py::str(source_speaker));
        if (!source_timestamp.is_none()) context.source_timestamp = str_to_utf8(py::str(source_timestamp));
        context.source_prefix_end = from_python(source_prefix_end);
        context.require_evidence_bounds = require_evidence_bounds;
        context.require_source_metadata = require_source_metadata;
        // The matcher gets a view into source_text, which the argument caster holds until the call
        // returns. The converted record is a temporary that lasts just as long, which suffices
        // because the matcher hands back a plain bool.
        return matcher(mirl::record_from_python(record), source_text, context);
      },
      py::arg("record"), py::arg("source_text"), py::kw_only(), py::arg("evidence_start") = py::none(),
      py::arg("evidence_end") = py::none(), py::arg("source_speaker") = py::none(),
      py::arg("source_timestamp") = py::none(), py::arg("source_prefix_end") = py::none(),
      py::arg("require_evidence_bounds") = false, py::arg("require_source_metadata") = false, doc);
}

// The expressions and word sets of turn prefixes and propositions, as the
// host's own compiled patterns (compiled when first looked up).
void bind_vocabulary(py::module_& m) {
  // Only the second pattern ignores case. The two word sets below are built at once, unlike the
  // patterns.
  lazy_pattern(m, "_ISO_TIMESTAMP", std::string(core::kIsoTimestampPattern));
  lazy_pattern(m, "_LOCOMO_TIMESTAMP", std::string(core::kLocomoTimestampPattern), /*ignorecase=*/true);
  lazy_pattern(m, "_PROPOSITION_WORD", std::string(core::kPropositionWordPattern));
  m.attr("_SINGULAR_FIRST_PERSON") = frozenset_of_texts(core::kSingularFirstPerson);
  m.attr("_SENTENCE_PUNCTUATION") = frozenset_of_texts(core::kSentencePunctuation);
}

// Fills one submodule, with the helpers below each adding their own names to it. Default arguments
// such as the policy of is_eligible_derived_claim become Python objects while this runs, not at
// each call.
void bind(py::module_& root) {
  auto m = submodule(root, "derived_fact_context");
  bind_policies(m);
  bind_vocabulary(m);
  bind_cache(m);
  bind_configure(m);
  bind_facts(m);
  m.def(
      "is_eligible_derived_claim",
      [](py::handle record, const std::string& policy) {
        // The record is converted anew on each call, so the check sees its state at that moment
        // and keeps no reference to it.
        return df::is_eligible_derived_claim(mirl::record_from_python(record), policy);
      },
      py::arg("record"), py::arg("policy") = df::kGroundedClmV1,
      "Whether a stored claim record may serve as a derived fact under policy.");
  // These three share bind_matcher and so take the same arguments and defaults; a new matcher must
  // have the exact Matcher signature, since it is passed as a plain function pointer.
  bind_matcher(m, "sentence_grounded_fact_matches_source", &df::sentence_grounded_fact_matches_source,
               "Whether a derived sentence-fact claim still matches the turn text it was made from.");
  bind_matcher(m, "multi_speaker_fact_matches_source", &df::multi_speaker_fact_matches_source,
               "Whether a derived multi-speaker fact still matches the turn text it was made from.");
  bind_matcher(m, "grounded_spans_match_source", &df::grounded_spans_match_source,
               "Whether a derived claim still matches its source turn: sentence and multi-speaker facts by their "
               "own matchers, other claims by their grounded subject, relation and object spans.");
  m.def(
      "canonical_turn_prefix_end",
      [](const Text& source_text, py::handle speaker, py::handle timestamp) -> std::optional<long long> {
        // Unlike the matchers above, this does not take a value by its str() text: a speaker of 7
        // or a timestamp of None gives None, even if the text opens with a prefix that would print
        // the same.
        if (!py::isinstance<py::str>(speaker) || !py::isinstance<py::str>(timestamp)) return std::nullopt;
        return core::canonical_turn_prefix_end(source_text, str_to_utf8(speaker), str_to_utf8(timestamp));
      },
      py::arg("source_text"), py::arg("speaker"), py::arg("timestamp"),
      "The offset of a turn's body when source_text opens with the canonical prefix '[speaker timestamp]' "
      "followed by white space or the end; None otherwise.");
  m.def(
      "is_singular_first_person",
      [](py::handle value) {
        // Any object may be asked about; one that is not a str is answered False instead of
        // raising TypeError.
        if (!py::isinstance<py::str>(value)) return false;
        return core::is_singular_first_person(str_to_utf8(value));
      },
      py::arg("value"), "Whether value, trimmed and case-folded, is i, me, my, mine or myself.");
  m.def(
      "segment_propositions",
      [](const Text& text) {
        // The Text parameter lets a str with lone surrogates through, where a std::string
        // parameter would refuse the call.
        return sentence_grounded_facts::spans_to_python(core::segment_propositions(text));
      },
      py::arg("text"), "The (proposition, start, end) triples of text in order, with code-point offsets.");
}

}  // namespace
}  // namespace vesk::binding::derived_fact_context

// Stands outside the namespaces and so names bind in full. bind has internal linkage, which means
// this registration must stay in the same source file.
VESK_BINDING("derived_fact_context", vesk::binding::derived_fact_context::bind);
