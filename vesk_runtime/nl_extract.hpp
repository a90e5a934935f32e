// Claim span grounding: the text rules that decide whether a string proposed
// by the local model stands verbatim, word-bounded, in its source sentence, and
// whether a subject, relation and object found there read as one plain clause.
//
// Every function here is pure: it reads only its arguments and constant
// patterns built once on first use, so any number of threads may call them at
// once. Offsets count code points of the text; ends are exclusive. Texts are
// UTF-8. Nothing here raises for in-range offsets; out-of-range offsets are
// treated as the text's edges.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/py/value.hpp"

namespace vesk::nl_extract {

// The module's grounding vocabulary, as the host publishes it: the opening
// quotation marks with their closing partners, the terminal punctuation, the
// word-boundary template of the verbatim span search, and the clause
// boundaries and hedged subject openings (both matched ignoring case).
inline constexpr std::array<std::pair<char32_t, char32_t>, 6> PAIRED_QUOTES{{
    {U'\u201C', U'\u201D'},
    {U'\u2018', U'\u2019'},
    {U'\u00AB', U'\u00BB'},
    {U'\u2039', U'\u203A'},
    {U'\u300C', U'\u300D'},
    {U'\u300E', U'\u300F'},
}};
inline constexpr std::u32string_view TERMINAL_PUNCTUATION = U".?!";
inline constexpr std::string_view BOUNDARY_TEMPLATE = "(?<!\\w){body}(?!\\w)";
inline constexpr std::string_view CLAUSE_BOUNDARY_PATTERN =
    R"((?:[\r\n\]:,.!?;]+|\b(?:and|but|or|yet|so|while|whereas|because|although|though|if|unless|when|whenever|after|before|since|once|until|where|wherever|who|whom|whose|which|that)\b))";
inline constexpr std::string_view UNSAFE_SUBJECT_PREFIX_PATTERN =
    R"(^\s*(?:hypothetical(?:ly)?|rumou?r|allegedly|reportedly|supposedly|perhaps|maybe|according\s+to|in\s+a\s+dream)\b)";

// One verbatim stretch of a source text: `field` is the caller's label
// ("name", "subject", "relation", "object" or a facet name), `text` the
// source's own characters from `start` to `end`.
struct GroundedSpan {
  std::string field;
  std::string text;
  long long start = 0;
  long long end = 0;

  bool operator==(const GroundedSpan&) const = default;
};

// One named entity as written in the sentence.
struct ExtractedEntity {
  std::string name;
  std::string entity_type = "entity";

  bool operator==(const ExtractedEntity&) const = default;
};

// One subject-relation-object claim with optional facets; source_spans holds
// the subject, relation and object spans, then one per facet present.
struct ExtractedClaim {
  std::string subject;
  std::string relation;
  std::string obj;
  std::optional<std::string> when;
  std::optional<std::string> where;
  std::optional<std::string> why;
  std::optional<std::string> how;
  std::optional<std::string> then;
  std::string epistemic_basis = "explicit";
  std::vector<GroundedSpan> source_spans;

  bool operator==(const ExtractedClaim&) const = default;

  // The non-empty values under "who" (subject), "what" (obj), "when",
  // "where", "why", "how", "then", in that order.
  std::vector<std::pair<std::string, std::string>> facets() const;
  // The first source span whose field is `field` ("who" reads as "subject",
  // "what" as "object"), or nothing.
  std::optional<GroundedSpan> span_for(std::string_view field) const;
};

// The result of extracting one sentence; the default value is the empty
// extraction, the lenient result of every failure.
struct Extraction {
  std::vector<ExtractedEntity> entities;
  std::vector<ExtractedClaim> claims;

  bool operator==(const Extraction&) const = default;
  bool is_empty() const noexcept { return entities.empty() && claims.empty(); }
};

// The claim prompt material and its version tags.
inline constexpr std::string_view kPromptVersion = "grounded-sro/3";
inline constexpr std::string_view kSchemaVersion = "grounded-sro-schema/2";
inline constexpr std::string_view kGroundingVersion = "gap-free-coherent-sro/5";
extern const std::string_view kSystem;
extern const std::string_view kExampleIn;
// The example answer as JSON text (", " and ": " separators).
const std::string& example_out();
// The reply schema handed to the server as the required format.
const vesk::py::Value& claim_schema();
// The prompt for one sentence (the text unchanged, not trimmed).
std::string build_claim_prompt(std::string_view text);
// SHA-256 (hex) of the canonical JSON of the prompt material.
std::string prompt_fingerprint();

// The most spans the verbatim search returns for one model string.
inline constexpr long long kMaxSpanMatches = 128;

// True when the stretch [start, end) of `text` sits inside a word: the
// character before it and the character at `end` both exist and are
// alphanumeric (a letter of any script or a character with a numeric value).
bool word_internal_delimiter(std::string_view text, long long start, long long end);
bool word_internal_delimiter(std::u32string_view text, long long start, long long end);

// True when [max(0, start), min(len, end)) holds a quotation mark: a paired
// opening or closing mark, the double quote, or an apostrophe or backtick run
// that is not word-internal. A right single quotation mark inside a word (an
// apostrophe, as in don’t) does not count. Neighbours are read from the whole
// text, also outside the stretch.
bool has_quote_delimiter(std::string_view text, long long start, long long end);
bool has_quote_delimiter(std::u32string_view text, long long start, long long end);

// True when `value` is empty or white space only (Python's 29 white-space
// code points).
bool whitespace_only(std::string_view value);
// True when every character is white space, ".", "!" or "?" (true for "").
bool terminal_suffix_only(std::string_view value);

// Every non-overlapping, word-bounded, case-insensitive occurrence of `value`
// in `source`, left to right, where any run of white space in the trimmed
// value matches any run of white space in the source. Each span carries the
// source's own characters. A blank value gives no spans. The scan stops once
// `max_matches` spans have been collected (checked after each span).
std::vector<GroundedSpan> contiguous_source_spans(std::string_view value, std::string_view source,
                                                  std::string_view field,
                                                  long long max_matches = kMaxSpanMatches);
// The leftmost span of contiguous_source_spans, or nothing.
std::optional<GroundedSpan> contiguous_source_span(std::string_view value, std::string_view source,
                                                   std::string_view field);

// The clause around [subject_start, obj_end): start is the end of the last
// clause boundary (a run of "\r\n]:,.!?;" or a conjunction or relative word)
// that ends at or before subject_start, else 0; end is the start of the first
// boundary that starts at or after obj_end, else the source's length.
std::pair<long long, long long> clause_window(std::string_view source, long long subject_start,
                                              long long obj_end);

// True when `offset` lies inside a quotation opened before it: paired marks
// are counted per kind, the double quote, apostrophe and backtick toggle
// (apostrophes and backtick runs only where not word-internal). Only the
// characters before offset (clamped to the text) are read.
bool inside_direct_speech_quotes(std::string_view text, long long offset);

// The test of one required span alone: no clause boundary, no quotation mark
// in its text, and for the "subject" field no hedge word at its start.
bool required_field_is_safe(const GroundedSpan& span);

// Whether subject, relation and obj form one plain clause of `source` inside
// the evidence window [evidence_start, evidence_end or the source's length).
// See the module notes in the source file for the order of the tests. Spans
// whose offsets do not fit the source are refused.
bool grounded_sro_is_coherent(std::string_view source, const GroundedSpan& subject, const GroundedSpan& relation,
                              const GroundedSpan& obj, long long evidence_start = 0,
                              std::optional<long long> evidence_end = std::nullopt,
                              bool require_complete_clause = false,
                              std::optional<long long> allowed_prefix_end = std::nullopt);

struct SroSpans {
  GroundedSpan subject;
  GroundedSpan relation;
  GroundedSpan obj;

  bool operator==(const SroSpans&) const = default;
};

// The tightest coherent triple (smallest obj.end - subject.start, first found
// on ties) among the occurrences of the three model strings; nothing when a
// value is absent or blank or no triple is coherent.
std::optional<SroSpans> coherent_required_spans(const std::optional<std::string>& subject,
                                                const std::optional<std::string>& relation,
                                                const std::optional<std::string>& object,
                                                std::string_view source);
// The same search testing every ordered triple in full: the reference that
// the tests and the benchmark hold the pruned search against.
std::optional<SroSpans> coherent_required_spans_exhaustive(const std::optional<std::string>& subject,
                                                           const std::optional<std::string>& relation,
                                                           const std::optional<std::string>& object,
                                                           std::string_view source);

// The parsed model reply for `text`, reduced to what the sentence itself
// says: entity names and claim parts grounded verbatim (the sentence's own
// spelling), claims only with a coherent subject, relation and object,
// duplicates (ignoring case) dropped, the first kept. Never raises for any
// JSON value; a reply that grounds nothing gives the empty extraction.
Extraction ground_extraction(const vesk::py::Value& raw, std::string_view text);

}  // namespace vesk::nl_extract
