// Turn prefixes, first-person subjects and proposition segmentation of the
// derived-facts layer. All functions are pure; any number of threads may call
// them at once. Offsets count code points.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/grounded_facts/sentence_grounded_facts.hpp"

namespace vesk::derived_fact_context {

// The longest speaker or timestamp (after trimming) a canonical prefix may hold.
inline constexpr std::size_t kMaxPrefixFieldLength = 64;

// The timestamps a canonical prefix accepts, matched against the whole
// trimmed timestamp: empty or ISO-like, or "1:56 pm on 8 May, 2023" (without
// regard to case). \d and \s are Unicode; [0-9] and [A-Za-z] are ASCII.
inline constexpr std::string_view kIsoTimestampPattern =
    R"(^(?:|\d{4}-\d{2}-\d{2}(?:[Tt ][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.\d+)?)?(?:Z|[+-][0-9]{2}:[0-9]{2})?)?)$)";
inline constexpr std::string_view kLocomoTimestampPattern =
    R"(^(?:1[0-2]|[1-9]):[0-5][0-9]\s+(?:am|pm)\s+on\s+(?:3[01]|[12][0-9]|[1-9])\s+[A-Za-z]+,\s+\d{4}$)";
// A word of a proposition; a segment is kept when it holds one.
inline constexpr std::string_view kPropositionWordPattern = R"([A-Za-z0-9][A-Za-z0-9'-]*)";
// The pronouns is_singular_first_person accepts, and the characters that end
// a proposition.
inline constexpr std::string_view kSingularFirstPerson[] = {"i", "me", "my", "mine", "myself"};
inline constexpr std::string_view kSentencePunctuation[] = {".", "!", "?"};

// When `source_text` opens with "[" + speaker + " " + timestamp + "]" (speaker
// and timestamp trimmed; the speaker non-empty; neither longer than 64 code
// points nor holding "\r", "\n", "[" or "]"; the timestamp empty, ISO-like or
// of the form "1:56 pm on 8 May, 2023"), followed by white space or the end of
// the text, returns the offset of the body: past the prefix and the white
// space after it. Otherwise nothing.
std::optional<long long> canonical_turn_prefix_end(std::string_view source_text, std::string_view speaker,
                                                   std::string_view timestamp);

// True when `value`, trimmed and case-folded, is "i", "me", "my", "mine" or "myself".
bool is_singular_first_person(std::string_view value);

// A proposition: trimmed text with its [start, end) offsets in the source.
using Proposition = sentence_grounded_facts::SentenceSpan;

// Cuts a text into propositions exactly as the sentence segmentation does:
// after runs of ".", "?", "!" followed by white space or the end, trimmed,
// keeping only segments with an ASCII letter or digit.
std::vector<Proposition> segment_propositions(std::string_view text);

}  // namespace vesk::derived_fact_context
