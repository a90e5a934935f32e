// Sentence segmentation of chat turns and first-person sentence facts: which
// sentences of a turn may serve as evidence, the comparison form of names and
// facts, and the validation of one model-proposed fact against the sentence
// it cites. Every function is pure; any number of threads may call them at
// once. Offsets count code points of the text given; ends are exclusive.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::sentence_grounded_facts {

// One sentence of a text: its trimmed characters and their code-point offsets
// [start, end) in the segmented text (text equals the text's characters there).
struct SentenceSpan {
  std::string text;
  long long start = 0;
  long long end = 0;

  bool operator==(const SentenceSpan&) const = default;
};

// An accepted fact bound to the evidence sentence of the turn that states it.
struct SentenceGroundedFact {
  std::string fact;
  std::string evidence_sentence;
  long long evidence_start = 0;
  long long evidence_end = 0;

  bool operator==(const SentenceGroundedFact&) const = default;
};

// (fact, nullopt) on acceptance, (nullopt, reason code) on refusal.
using FactVerdict = std::pair<std::optional<SentenceGroundedFact>, std::optional<std::string>>;

// Cuts `text` after every run of ".", "?" and "!" that is followed by white
// space or ends the text. Each segment is trimmed of white space; segments without
// an ASCII letter or digit are dropped. Spans come in text order and never
// overlap. Raises nothing.
std::vector<SentenceSpan> segment_sentences(std::string_view text);

// Trimmed, every run of white space made one space, full Unicode case folding.
std::string normalized(std::string_view value);

// A copy of `text` with every character that reads as an apostrophe
// (vesk::py::APOSTROPHE_FORMS: the right and left single quotation marks,
// the modifier letter apostrophe, the fullwidth apostrophe, the backquote,
// the acute accent, the prime and the modifier letter prime) made the plain
// one, so that "don’t", "donʼt" and "I`m" meet the contraction patterns.
// Code-point offsets are unchanged.
std::string plain_apostrophes(std::string_view text);

// The pattern texts as the host publishes them (the Python module's
// _FIRST_PERSON, _FACT_FIRST_PERSON, _NEGATION, both first-person patterns
// and the negation ignoring case; _NUMBER, _SPACE) and the sentence
// punctuation.
inline constexpr std::string_view FIRST_PERSON_PATTERN = R"(\b(?:I|me|my|mine|myself|I'm|I've|I'd|I'll)\b)";
inline constexpr std::string_view FACT_FIRST_PERSON_PATTERN =
    R"(\b(?:I|me|my|mine|myself|we|us|our|ours|ourselves|I'm|I've|I'd|I'll|we're|we've|we'd|we'll)\b)";
inline constexpr std::string_view NUMBER_PATTERN = R"((?<!\w)\d+(?:[.,]\d+)*(?!\w))";
inline constexpr std::string_view NEGATION_PATTERN =
    R"(\b(?:no|not|never|neither|nor|cannot|can't|won't|don't|doesn't|didn't|isn't|aren't|wasn't|weren't|haven't|hasn't|hadn't|without)\b)";
inline constexpr std::string_view SPACE_PATTERN = R"(\s+)";
inline constexpr std::string_view SENTENCE_PUNCTUATION = ".?!";

// The shared patterns: a number (digits with "."/"," groups, not touching a
// word character), the negation words, singular first person (evidence) and
// singular or plural first person (refused in a fact). Match negation and
// first person on plain_apostrophes() of the text.
const vesk::py::Regex& number_pattern();
const vesk::py::Regex& negation_pattern();
const vesk::py::Regex& first_person_pattern();
const vesk::py::Regex& fact_first_person_pattern();

// Whether `text` holds a word of the shared negation vocabulary
// (vesk_runtime/negation.hpp): the words of the negation pattern, every "n't"
// contraction with any apostrophe form or none.
bool has_negation(std::string_view text);
// The distinct number texts of `text`, as written.
std::vector<std::string> numbers_in(std::string_view text);
// True when every number of `evidence` is among the numbers of `fact`.
bool keeps_numbers(std::string_view evidence, std::string_view fact);

// Whether a segmented sentence may be evidence at all: no "?" anywhere and
// at most 1200 code points.
bool is_declarative_candidate(std::string_view sentence);

// The segmented sentences that are first person (singular), hold no "?" and
// have at most 1200 code points, in text order.
std::vector<SentenceSpan> first_person_declarative_evidence(std::string_view text);
std::vector<std::string> first_person_declarative_sentences(std::string_view text);

// The index member of a reply item when it is a JSON integer (not a boolean);
// big integers come back as a value beyond every list length.
std::optional<long long> integer_index(const vesk::py::Value& index);

// The fact and index of a reply item, with the fact and speaker trimmed.
struct ReplyFact {
  std::string fact;
  std::string speaker;
  long long index = 0;
};

// The tests every fact validator runs first, in this order: the item is an
// object, its fact is text, its index an integer, neither the trimmed fact
// nor the trimmed speaker is blank, the fact has at most 400 code points and
// no line break, and holds no "?". Returns the reason code of the first
// failing test, or fills `out` and returns nothing.
std::optional<std::string> read_reply_item(const vesk::py::Value& item, std::string_view speaker, ReplyFact& out);

// Names are compared in their one form (NFC): when the fact, the speaker or
// the source is not in it, `validate` is run on all three in NFC, and an
// accepted fact comes back as written, with its evidence as the source gives
// it. Nothing when all three are already NFC.
std::optional<FactVerdict> verdict_in_name_form(
    const vesk::py::Value& item, std::string_view speaker, std::string_view source_text,
    const std::function<FactVerdict(const vesk::py::Value&, std::string_view, std::string_view)>& validate);

// Validates one reply item about `speaker` against the eligible evidence of
// `source_text`; see the source file for the order of the tests.
FactVerdict validate_sentence_grounded_fact_with_reason(const vesk::py::Value& item, std::string_view speaker,
                                                         std::string_view source_text);
std::optional<SentenceGroundedFact> validate_sentence_grounded_fact(const vesk::py::Value& item,
                                                                    std::string_view speaker,
                                                                    std::string_view source_text);
// True when the item is an object whose integer index selects an eligible
// sentence of source_text; the fact is not looked at.
bool has_exact_evidence_binding(const vesk::py::Value& item, std::string_view source_text);
// Whether `fact` is accepted with `evidence_sentence` as the whole turn and index 0.
bool sentence_fact_is_safe(std::string_view fact, std::string_view evidence_sentence, std::string_view speaker);

// The sentence-fact prompt: version tag, system text (15 lines, ASCII) and
// answer schema ({"facts": [...]}, at most 6).
inline constexpr std::string_view kSentenceFactPromptVersion = "sentence-grounded/2";
extern const std::string_view kSentenceFactSystem;
const vesk::py::Value& sentence_fact_schema();
std::string build_sentence_fact_prompt(std::string_view speaker, std::string_view source_text);
std::string sentence_fact_prompt_fingerprint();

// The shared layout of the per-turn fact prompts: the system text, the
// speaker and the turn unchanged, then the eligible sentences as one JSON
// array (non-ASCII written as itself), then "JSON:".
std::string build_turn_prompt(std::string_view system, std::string_view speaker, std::string_view source_text,
                              const std::vector<std::string>& sentences);
// The answer schema of the per-turn fact prompts, with at most max_items facts.
vesk::py::Value turn_fact_schema(int max_items);
// SHA-256 (hex) of the canonical JSON of {"prompt_version", "schema", "system"}.
std::string turn_prompt_fingerprint(std::string_view version, const vesk::py::Value& schema, std::string_view system);

}  // namespace vesk::sentence_grounded_facts
