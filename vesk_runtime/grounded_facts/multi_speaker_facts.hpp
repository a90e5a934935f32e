// Facts about the named people of one chat turn, proposed by a local model:
// the prompt and its answer schema, the evidence sentences of a turn, and
// the validation that accepts a fact only when the sentence it cites states
// it word for word (its clauses read by clause_reading). Everything is pure
// and built once on first use; any number of threads may call it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/grounded_facts/sentence_grounded_facts.hpp"

namespace vesk::multi_speaker_facts {

using vesk::sentence_grounded_facts::FactVerdict;
using vesk::sentence_grounded_facts::SentenceGroundedFact;
using vesk::sentence_grounded_facts::SentenceSpan;

inline constexpr std::string_view kPromptVersion = "multi-speaker-grounded/1";

// The vocabulary as the host publishes it. The token scanners of
// clause_reading stand for the first three patterns with letters of any
// script where these spell A-Z and a-z; the other three are matched as
// written (ignoring case).
inline constexpr std::string_view CAP_TOKEN_PATTERN = "\\b[A-Z][A-Za-z'\u2019-]+\\b";
inline constexpr std::string_view ALPHA_WORD_PATTERN = "[A-Za-z][A-Za-z'\u2019-]*";
inline constexpr std::string_view CONTENT_WORD_PATTERN = "[A-Za-z][A-Za-z'\u2019-]*|\\d+(?:\\.\\d+)?";
inline constexpr std::string_view LEADING_PRONOUN_PATTERN =
    R"(^(?:she|he|they|it|we|i|him|her|them|his|hers|their|its|our|my|your|you)\b)";
inline constexpr std::string_view FIRST_PERSON_PATTERN = R"(\b(?:I|me|my|mine|myself|we|us|our|ours|ourselves)\b)";
inline constexpr std::string_view COMPOUND_EVIDENCE_PATTERN =
    "[,;&/|:()\\[\\]{}\u2014\u2013]|\\s-\\s|\\b(?:although|and|because|but|meanwhile|plus|that|then|whereas|"
    "while|who|which|yet)\\b";
inline constexpr std::string_view QUOTED_EVIDENCE_PATTERN = "[\"\u201C\u201D\u00AB\u00BB]";

// The system text of the prompt (19 lines, ASCII).
extern const std::string_view kSystem;
// The answer schema: {"facts": [{"fact", "evidence_sentence_index"}, ...]}, at most 8.
const vesk::py::Value& schema();

// The whole prompt for one turn; speaker and turn are inserted unchanged.
std::string build_prompt(std::string_view speaker, std::string_view source_text);
// SHA-256 (hex) of the canonical JSON of the version, schema and system text.
std::string prompt_fingerprint();

// The segmented sentences that hold no "?", have at most 1200 code points and
// hold a capitalised token or a first-person word, in text order.
std::vector<SentenceSpan> declarative_evidence(std::string_view text);
std::vector<std::string> declarative_sentences(std::string_view text);

// Raises ValueError "unknown ground_scope '...'" for a scope other than
// "sentence" and "turn"; otherwise accepts or refuses the item with a reason
// code (see the source file for the order of the tests).
FactVerdict validate_multi_speaker_fact_with_reason(const vesk::py::Value& item, std::string_view speaker,
                                                    std::string_view source_text,
                                                    std::string_view ground_scope = "sentence");
std::optional<SentenceGroundedFact> validate_multi_speaker_fact(const vesk::py::Value& item, std::string_view speaker,
                                                                std::string_view source_text,
                                                                std::string_view ground_scope = "sentence");

}  // namespace vesk::multi_speaker_facts
