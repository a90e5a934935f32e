// vesk_runtime.multi_speaker_facts: the prompt, token views and validation of
// facts about the named people of one chat turn.
#include <pybind11/stl.h>

#include "binding/bind_sentence_grounded_facts.hpp"
#include "binding/convert.hpp"
#include "binding/lazy.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/grounded_facts/clause_reading.hpp"
#include "vesk_runtime/grounded_facts/multi_speaker_facts.hpp"

namespace vesk::binding::multi_speaker_facts {
namespace {

namespace core = vesk::multi_speaker_facts;
namespace clause = vesk::clause_reading;
namespace sgf = vesk::binding::sentence_grounded_facts;

// Tokens are gathered in a mutable set first, since a frozenset cannot be added to. Order and
// repeats are lost here, so this suits results that are only asked for membership; to_tuple serves
// the ones where position counts.
py::frozenset to_set(const clause::TokenSet& tokens) {
  py::set out;
  for (const std::string& t : tokens) out.add(utf8_to_str(t));
  return py::frozenset(out);
}

// Keeps order and repeats. The tuple is created at its final size and every slot is filled by the
// loop, so no slot is left null; an empty sequence gives ().
py::tuple to_tuple(const clause::TokenSequence& tokens) {
  py::tuple out(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) out[i] = utf8_to_str(tokens[i]);
  return out;
}

// Accepts any Python iterable, and iteration raises the host's TypeError for an object that has
// none. A plain str is iterated by character, so "ab" arrives as the two tokens "a" and "b", not
// as one.
clause::TokenSequence from_sequence(py::handle seq) {
  clause::TokenSequence out;
  for (py::handle item : seq) out.push_back(str_to_utf8(item));
  return out;
}

void bind(py::module_& root) {
  auto m = submodule(root, "multi_speaker_facts");
  m.attr("MULTI_SPEAKER_FACT_PROMPT_VERSION") = std::string(core::kPromptVersion);
  m.attr("MULTI_SPEAKER_FACT_SYSTEM") = std::string(core::kSystem);
  m.attr("MULTI_SPEAKER_FACT_SCHEMA") = to_python(core::schema());
  // The ignorecase flag belongs to a pattern as much as its text does: three of these seven set
  // it, and the others match case as written. A pattern copied elsewhere without its flag would
  // match differently.
  lazy_pattern(m, "_CAP_TOKEN", std::string(core::CAP_TOKEN_PATTERN));
  lazy_pattern(m, "_LEADING_PRONOUN", std::string(core::LEADING_PRONOUN_PATTERN), /*ignorecase=*/true);
  lazy_pattern(m, "_FIRST_PERSON", std::string(core::FIRST_PERSON_PATTERN), /*ignorecase=*/true);
  lazy_pattern(m, "_ALPHA_WORD", std::string(core::ALPHA_WORD_PATTERN));
  lazy_pattern(m, "_CONTENT_WORD", std::string(core::CONTENT_WORD_PATTERN));
  lazy_pattern(m, "_COMPOUND_EVIDENCE", std::string(core::COMPOUND_EVIDENCE_PATTERN), /*ignorecase=*/true);
  lazy_pattern(m, "_QUOTED_EVIDENCE", std::string(core::QUOTED_EVIDENCE_PATTERN));
  // These frozensets are copies made while the module is bound. Rebinding an attribute from Python
  // changes what Python readers see but leaves the C++ sets as they are.
  m.attr("_NON_NAME_CAPS") = to_set(clause::non_name_caps());
  m.attr("_CONTENT_STOPWORDS") = to_set(clause::content_stopwords());
  m.attr("_DROPPABLE_EVIDENCE_PREFIX") = to_set(clause::droppable_evidence_prefix());
  m.attr("_REPORTING_WORDS") = to_set(clause::reporting_words());
  // The list holds pointers, so the maps are not copied on the way into the loop. Both accessors
  // must return the same map type, or the braced list has no single element type and does not
  // compile.
  for (const auto& [name, map] : {std::pair{"_CONTENT_EQUIVALENTS", &clause::content_equivalents()},
                                  std::pair{"_MODALITY_EQUIVALENTS", &clause::modality_equivalents()}}) {
    // A new dict per round, so the two attributes never share one object.
    py::dict d;
    for (const auto& [word, cls] : *map) d[utf8_to_str(word)] = utf8_to_str(cls);
    m.attr(name) = d;
  }
  // Both arguments are keyword-only because both are text: swapped by position, they would still
  // be accepted and would give a wrong prompt.
  m.def("build_multi_speaker_fact_prompt",
        [](const Text& speaker, const Text& source_text) { return utf8_to_str(core::build_prompt(speaker, source_text)); },
        py::kw_only(), py::arg("speaker"),
        py::arg("source_text"), "The whole prompt for one turn; speaker and turn are inserted unchanged.");
  m.def("multi_speaker_fact_prompt_fingerprint", &core::prompt_fingerprint,
        "SHA-256 (hex) of the canonical JSON of the prompt version, schema and system text.");
  m.def(
      "declarative_evidence",
      [](const Text& text) { return sgf::spans_to_python(core::declarative_evidence(text)); },
      py::arg("text"), "The (sentence, start, end) evidence triples of text; position i is evidence index i.");
  m.def("declarative_sentences", [](const Text& text) { return sgf::texts_to_python(core::declarative_sentences(text)); },
        py::arg("text"),
        "The sentences of declarative_evidence(text).");
  m.def("_cap_tokens", [](const Text& t) { return to_set(clause::cap_tokens(t)); }, py::arg("text"));
  m.def("_groundable_cap_tokens", [](const Text& t) { return to_set(clause::groundable_cap_tokens(t)); },
        py::arg("text"));
  // Returned as a tuple so that the result can be handed to _is_contiguous_subsequence, which
  // depends on token order.
  m.def("_content_sequence", [](const Text& t) { return to_tuple(clause::content_sequence(t)); },
        py::arg("text"));
  m.def("_binding_sequence", [](const Text& t) { return to_tuple(clause::binding_sequence(t)); },
        py::arg("text"));
  m.def("_modality_tokens", [](const Text& t) { return to_set(clause::modality_tokens(t)); }, py::arg("text"));
  m.def(
      "_is_contiguous_subsequence",
      [](py::handle candidate, py::handle evidence) {
        // Both iterables are read in full before the core compares them, so generators work but
        // are used up. C++ does not fix which argument is converted first, so with two bad inputs
        // either error may surface.
        return clause::is_contiguous_subsequence(from_sequence(candidate), from_sequence(evidence));
      },
      py::arg("candidate"), py::arg("evidence"));
  m.def("_is_quote_wrapped", [](const Text& text) { return clause::is_quote_wrapped(text); }, py::arg("text"));
  // The item is turned into the core's form before validation and the verdict into Python objects
  // after it, so the core itself sees only C++ values.
  m.def(
      "validate_multi_speaker_fact_with_reason",
      [](py::handle item, const Text& speaker, const Text& source_text, const Text& scope) {
        return sgf::verdict_to_python(
            core::validate_multi_speaker_fact_with_reason(sgf::reply_item(item), speaker, source_text, scope));
      },
      py::arg("item"), py::kw_only(), py::arg("speaker"), py::arg("source_text"), py::arg("ground_scope") = "sentence",
      "(SentenceGroundedFact, None) when the fact is accepted against its evidence sentence, else (None, reason "
      "code). ValueError for a ground_scope other than 'sentence' and 'turn'.");
  // Same inputs and defaults as the variant above, but a rejection carries no reason code; callers
  // that need to report why must use the other one.
  m.def(
      "validate_multi_speaker_fact",
      [](py::handle item, const Text& speaker, const Text& source_text, const Text& scope) {
        return sgf::fact_to_python(
            core::validate_multi_speaker_fact(sgf::reply_item(item), speaker, source_text, scope));
      },
      py::arg("item"), py::kw_only(), py::arg("speaker"), py::arg("source_text"), py::arg("ground_scope") = "sentence",
      "The accepted SentenceGroundedFact, or None.");
}

}  // namespace
}  // namespace vesk::binding::multi_speaker_facts

// bind sits in an unnamed namespace and so has internal linkage: this registration has to stay in
// the same source file.
VESK_BINDING("multi_speaker_facts", vesk::binding::multi_speaker_facts::bind);
