// Lossless and readable text compression.
//
// VESK-LX/1 is a five-line ASCII machine text that carries any text exactly:
// the text goes through one of three reversible transforms, one of three
// codecs (zlib, bzip2, xz) and Base85, and the SHA-256 of the original proves
// every restoration. A search tries every transform-and-codec pair and keeps
// the variant whose machine text costs the fewest prompt tokens.
//
// VESK-RC/1 is a readable document: the text as de-duplicated chunks with
// their sequence, quotable spans and a term index, one JSON record a line, so
// that a model can read it directly and the exact text can be rebuilt and
// queried from it.
//
// Everything here is a pure function of its arguments: no files, settings or
// state, except the tokenizer's encoding cache (tokenization.hpp). Every
// function is safe to call from several threads at once.
//
// Errors: invalid input raises vesk::py::ValueError with the messages given
// below; codec failures raise the codec's own class (ZlibError, LzmaError,
// and for bzip2 OSError "Invalid data stream" or ValueError), which the
// binding maps to zlib.error, lzma.LZMAError, OSError and ValueError. Texts
// passed in are UTF-8; a text that is not valid UTF-8, or that holds a lone
// surrogate where bytes must be produced, raises a ValueError subclass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/tokenization.hpp"

namespace vesk::lossless {

using vesk::py::Value;

// ---------------------------------------------------------------------------
// Names and limits

inline constexpr std::string_view LOSSLESS_MAGIC = "VESK-LX/1";
inline constexpr std::string_view READABLE_MAGIC = "VESK-RC/1";
inline constexpr std::array<std::string_view, 3> LOSSLESS_CODECS = {"zlib", "bz2", "lzma"};
inline constexpr std::array<std::string_view, 3> LOSSLESS_TRANSFORMS = {"identity", "line_table",
                                                                        "paragraph_table"};
inline constexpr std::array<std::string_view, 4> READABLE_GRANULARITIES = {"auto", "line", "paragraph",
                                                                           "chunk"};
inline constexpr std::int64_t READABLE_CHUNK_TARGET_CHARS = 320;
inline constexpr std::string_view READABLE_DEFAULT_SOURCE_REF = "local://input";

// Neither format records the size of what it restores, so a few hostile bytes
// (a bzip2 or xz bomb, a table payload that repeats one large chunk, a
// readable ORDER list that names one chunk a million times) could otherwise
// expand without bound. Restoration therefore stops with a ValueError once
// its output would pass a limit: by default the larger of
// OUTPUT_LIMIT_FLOOR_BYTES and OUTPUT_LIMIT_INPUT_MULTIPLE times the size of
// the machine text; callers that know the expected size pass their own.
inline constexpr std::size_t OUTPUT_LIMIT_FLOOR_BYTES = std::size_t{32} << 20;
inline constexpr std::size_t OUTPUT_LIMIT_INPUT_MULTIPLE = 256;
std::size_t default_output_limit(std::size_t input_bytes) noexcept;
// The default limit of decompress_text_lossless: the larger of
// LOSSLESS_OUTPUT_LIMIT_FLOOR_BYTES and OUTPUT_LIMIT_INPUT_MULTIPLE times the
// size of the payload line ("p=...") alone, so that lines the reader ignores
// cannot raise it. The floor lets every text up to 256 MiB that this module
// wrote restore by default however well it compressed (the result is then
// proved by the hash line).
inline constexpr std::size_t LOSSLESS_OUTPUT_LIMIT_FLOOR_BYTES = std::size_t{256} << 20;
std::size_t lossless_output_limit(std::size_t payload_bytes) noexcept;

// ---------------------------------------------------------------------------
// Codec errors (the classes the host's codec modules raise)

// zlib.error: "Error -3 while decompressing data: incorrect header check".
class ZlibError : public vesk::py::Exception {
  using vesk::py::Exception::Exception;
};
// Raises the ZlibError the host's zlib module raises when inflating fails:
// "Error <err> while decompressing data: <zlib's message>" (err a zlib
// return code, msg the stream's message or null).
[[noreturn]] void raise_zlib_decompress_error(int err, const char* msg);
// lzma.LZMAError: "Corrupt input data", "Input format not supported by decoder".
class LzmaError : public vesk::py::Exception {
  using vesk::py::Exception::Exception;
};

// ---------------------------------------------------------------------------
// Base85 with the RFC 1924 character set (Python's base64.b85encode).

// n bytes give ceil(5n/4) characters; no padding character is written.
std::string b85encode(std::string_view data);
// Raises ValueError "string argument should contain only ASCII characters",
// "bad base85 character at position N" or "base85 overflow in hunk starting
// at byte N".
std::string b85decode(std::string_view text);

// ---------------------------------------------------------------------------
// Codecs: zlib level 9 (15-bit window, memory level 8), bzip2 level 9, xz
// preset 9 | extreme with CRC-64. The output is byte for byte what the host's
// zlib, bz2 and lzma modules write with those settings.

// Raises KeyError (the name) for a codec outside LOSSLESS_CODECS.
std::string compress_codec(std::string_view codec, std::string_view data);
// zlib: one zlib stream, Adler-32 checked, trailing bytes ignored. bz2: one or
// more concatenated streams, leftover bytes that do not start a stream
// ignored. lzma: xz or legacy lzma, recognised automatically, concatenated
// streams accepted; the decoder may use at most `max_output` plus 128 MiB of
// memory (LzmaError "Memory usage limit exceeded" for a stream whose
// dictionary needs more). Raises the codec's error for invalid data and ValueError
// "Lossless payload exceeds the output limit of N bytes" once the output
// would exceed `max_output`.
std::string decompress_codec(std::string_view codec, std::string_view data, std::size_t max_output);

// ---------------------------------------------------------------------------
// Text transforms

// Lines with their line ends kept, at LF, CR, CR LF, VT, FF, FS, GS, RS, NEL,
// LS and PS (str.splitlines(keepends=True)).
std::vector<std::string> split_lines_keepends(std::string_view text);
// The paragraph blocks of `text` and the separators between them (the
// matches of `\n\s*\n`), empty pieces dropped; the pieces join to the text.
std::vector<std::string> split_paragraph_blocks(std::string_view text);

// Every distinct part once, in order of first appearance, and the position of
// each part's text in `chunks`.
struct TablePayload {
  std::vector<std::string> chunks;
  std::vector<std::int64_t> order;
};
TablePayload build_table_payload(const std::vector<std::string>& parts);
// The compact JSON text {"chunks":[...],"order":[...]}, non-ASCII unescaped.
std::string table_payload_json(const TablePayload& payload);

// "identity": UTF-8; "line_table"/"paragraph_table": the table payload's JSON.
// Raises ValueError "Unsupported lossless transform: <name>" for other names.
std::string apply_transform(std::string_view text, std::string_view transform);
// Reverses apply_transform. Every name but "identity" takes the table path.
// Raises UnicodeDecodeError for bytes that are not UTF-8, JSONDecodeError for
// a payload that is not JSON, ValueError for one that is not an object (or
// whose members have the wrong shape), IndexError "list index out of range"
// for an order entry outside the chunks, and ValueError when the restored
// text would exceed `max_output` bytes.
std::string restore_transform(std::string_view transform, std::string_view transformed_bytes,
                              std::size_t max_output = SIZE_MAX);

// ---------------------------------------------------------------------------
// VESK-LX/1 machine text

// One written variant with its sizes and token counts. Copyable value.
struct LosslessArtifact {
  std::string codec;
  std::string transform;
  std::string machine_text;
  std::string sha256;
  std::int64_t original_bytes = 0;
  std::int64_t transformed_bytes = 0;
  std::int64_t compressed_bytes = 0;
  std::int64_t machine_bytes = 0;
  std::int64_t original_tokens = 0;
  std::int64_t machine_tokens = 0;
  std::string token_estimator = vesk::tokenization::TOKEN_ESTIMATOR;

  double byte_savings_ratio() const noexcept;
  double token_savings_ratio() const noexcept;
  double intelligence_per_token_gain() const noexcept;
  // 13 keys, or 14 with "machine_text" last; ratios rounded to 6 places.
  Value to_dict(bool include_machine_text = true) const;
  bool operator==(const LosslessArtifact&) const = default;
};

// Writes the machine text of one transform-and-codec pair and counts it.
// Token counting errors (tokenization.hpp) pass through.
LosslessArtifact compress_variant(std::string_view text, std::string_view transform, std::string_view codec,
                                  std::string_view tokenizer = "auto");

struct LosslessFields {
  std::string codec;
  std::string transform;
  std::string sha256;
  std::string payload;
};
// Reads the header and the field lines; decodes nothing. Raises ValueError
// "Expected VESK-LX/1 header", "Invalid lossless payload line: <line>",
// "Unsupported or missing lossless codec: <codec or None>", "Unsupported or
// missing lossless transform: <name>" or "Lossless machine text is missing
// required fields".
LosslessFields parse_lossless_machine_text(std::string_view machine_text);

// The exact original text. Raises the parser's errors, the Base85 and codec
// errors, the transform's errors, the output-limit ValueError (limit
// lossless_output_limit(size of the payload line) unless given; the
// decompressed bytes of a table transform may take twice the limit) and ValueError
// "Lossless payload hash mismatch: expected <h>, got <actual>".
std::string decompress_text_lossless(std::string_view machine_text,
                                     std::optional<std::size_t> max_output_bytes = std::nullopt);

// ---------------------------------------------------------------------------
// Lossless search

struct LosslessAttempt {
  std::int64_t iteration = 0;
  std::string transform;
  std::string codec;
  std::int64_t transformed_bytes = 0;
  std::int64_t compressed_bytes = 0;
  std::int64_t machine_bytes = 0;
  std::int64_t machine_tokens = 0;
  double token_savings_ratio = 0.0;
  double byte_savings_ratio = 0.0;
  double delta_vs_best = 0.0;
  double delta_vs_previous = 0.0;
  std::string status;  // "improved", "regressed" or "flat"
  std::vector<std::string> flags;

  // 13 entries in field order; the four reals rounded to 6 places.
  Value to_dict() const;
  bool operator==(const LosslessAttempt&) const = default;
};

// (machine_tokens, machine_bytes, compressed_bytes, transform, codec): smaller is better.
using ArtifactKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string, std::string>;
ArtifactKey artifact_key(const LosslessArtifact& artifact);

// "iteration_<n>_fluctuations" when an attempt of round n carries a flag,
// then "iteration_<n>_regressions" when one of them regressed.
std::vector<std::string> collect_round_flags(const std::vector<LosslessAttempt>& attempts, std::int64_t iteration);

struct LosslessSearchResult {
  LosslessArtifact best;
  std::vector<LosslessAttempt> attempts;
  std::vector<std::string> flags;
  std::string stop_reason;
};
// Raises ValueError "Unsupported lossless codec: <c>", "Unsupported lossless
// transform: <t>" (checked before anything is written) and "Lossless search
// did not produce any artifact" when max_rounds < 1.
LosslessSearchResult run_lossless_search(std::string_view text, std::string_view codec = "auto",
                                         std::string_view transform = "auto", std::int64_t max_rounds = 4,
                                         std::string_view tokenizer = "auto");
// The winning artifact of run_lossless_search.
LosslessArtifact compress_text_lossless(std::string_view text, std::string_view codec = "auto",
                                        std::string_view transform = "auto", std::int64_t max_rounds = 4,
                                        std::string_view tokenizer = "auto");

// ---------------------------------------------------------------------------
// Lossless benchmark and reports

struct LosslessBenchmarkResult {
  LosslessArtifact artifact;
  std::string roundtrip_text;
  bool roundtrip_match = false;
  double target_token_savings = 0.0;
  std::vector<LosslessAttempt> search_log;
  std::vector<std::string> flags;
  std::string stop_reason;

  bool meets_target() const noexcept;
  bool passed() const noexcept;
  Value to_dict(bool include_machine_text = false, bool include_roundtrip_text = false) const;
  bool operator==(const LosslessBenchmarkResult&) const = default;
};

// Searches, restores the winner and checks it against the text and the target.
// The restoration is allowed the text's own size. Errors of the search and of
// the restoration pass through.
LosslessBenchmarkResult benchmark_text_lossless(std::string_view text, std::string_view codec = "auto",
                                                std::string_view transform = "auto",
                                                double min_token_savings = 0.3, std::int64_t max_rounds = 4,
                                                std::string_view tokenizer = "auto");
// The benchmark payload (4 rounds) as JSON indented by two spaces, ASCII only.
std::string lossless_benchmark_json(std::string_view text, std::string_view codec = "auto",
                                    std::string_view transform = "auto", double min_token_savings = 0.3,
                                    std::string_view tokenizer = "auto", bool include_machine_text = false);
// The plain-text report of a payload of the shape to_dict gives (any key may
// be missing). Raises TypeError for an "artifact" that is not a map or a
// ratio that is neither a number nor missing.
std::string render_lossless_benchmark_pretty(const Value& payload);

// ---------------------------------------------------------------------------
// VESK-RC/1 readable document

// {"meta", "chunks", "order", "quotes", "index"}. Raises ValueError "Expected
// VESK-RC/1 header", "Invalid readable payload line: <line>", the JSON
// reader's errors, "Unsupported readable payload record: <kind>", "Readable
// machine text is missing META" / "CHUNK records" / "ORDER records" /
// "source hash", and ValueError "Readable payload record <KIND> is not a
// JSON object" for record values of the wrong shape. Lines end at LF, CR,
// CR LF, VT, FF, FS, GS and RS; NEL, LS and PS do not end a line, since the
// writer leaves them unescaped inside its JSON strings.
Value parse_readable_machine_text(std::string_view machine_text);

// The exact source text. Raises the reader's errors, KeyError for a chunk
// without "id"/"text" or an item without "id", ValueError "Readable payload
// is corrupt: order references unknown chunk id '<id>'", the output-limit
// ValueError "Readable payload exceeds the output limit of N bytes" and
// ValueError "Readable payload hash mismatch: expected <h>, got <actual>".
std::string decompress_text_readable(std::string_view machine_text,
                                     std::optional<std::size_t> max_output_bytes = std::nullopt);

struct ReadableCompressionArtifact {
  std::string machine_text;
  std::string sha256;
  std::string source_ref;
  std::string granularity;
  std::int64_t original_bytes = 0;
  std::int64_t machine_bytes = 0;
  std::int64_t original_tokens = 0;
  std::int64_t machine_tokens = 0;
  std::int64_t unique_chunks = 0;
  std::int64_t chunk_occurrences = 0;
  std::int64_t quote_count = 0;
  std::string token_estimator = vesk::tokenization::TOKEN_ESTIMATOR;

  double token_savings_ratio() const noexcept;
  double intelligence_per_token_gain() const noexcept;
  // 14 keys, or 15 with "machine_text" last; ratios rounded to 6 places.
  Value to_dict(bool include_machine_text = true) const;
  bool operator==(const ReadableCompressionArtifact&) const = default;
};

// Raises ValueError "Unsupported readable granularity: <g>" before any work;
// token counting errors after the document is built.
ReadableCompressionArtifact compress_text_readable(std::string_view text,
                                                   std::string_view source_ref = READABLE_DEFAULT_SOURCE_REF,
                                                   std::string_view granularity = "auto",
                                                   std::string_view tokenizer = "auto");

// Splitting. None of these validates the granularity or raises for any text.
std::string resolved_readable_granularity(std::string_view text, std::string_view granularity);
std::vector<std::string> split_readable_parts(std::string_view text, std::string_view granularity);
// Raises ValueError for target_chars < 1.
std::vector<std::string> split_fixed_readable_chunks(std::string_view text,
                                                     std::int64_t target_chars = READABLE_CHUNK_TARGET_CHARS);

// Structural quotes. Spans are maps {"text", "value", "start", "end"} with
// code-point offsets into the source.
Value structural_quote_spans(std::string_view text);
std::vector<std::string> quoted_phrases(std::string_view query);
// QUOTE records {"id", "text", "value", "start", "end", "chunk", "chunk_text_sha256"}.
Value extract_readable_quotes(std::string_view text, const Value& order,
                              const std::unordered_map<std::string, std::string>& chunk_text_by_id);
// The id (as text) of the first ORDER entry with start <= offset < end.
std::optional<std::string> chunk_id_for_span(std::int64_t start, const Value& order);
// chunk id -> list of its ORDER entries, ids in order of first occurrence.
Value chunk_occurrence_lookup(const Value& order);

// Terms: runs of [a-z0-9_:-] in the lower-cased text, each followed by its
// form without leading and trailing ":" and "-" when that differs.
std::vector<std::string> readable_terms(std::string_view text);
// term -> ids of the chunks whose "terms" hold it, in chunk order. Raises
// KeyError "id" for a chunk without an id.
Value build_readable_term_index(const Value& chunks);

struct ReadableQueryHit {
  std::string record_id;
  std::string record_type;  // "QUOTE" or "CHUNK"
  std::string text;
  double score = 0.0;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::vector<std::string> reasons;

  Value to_dict() const;
  bool operator==(const ReadableQueryHit&) const = default;
};

struct ReadableQueryResult {
  std::string query;
  std::string source_ref;
  std::string sha256;
  std::vector<ReadableQueryHit> hits;

  Value to_dict() const;
  bool operator==(const ReadableQueryResult&) const = default;
};

// Score and reasons of one record text against the query terms and phrases.
std::pair<double, std::vector<std::string>> readable_match_score(std::string_view text,
                                                                 const std::unordered_set<std::string>& query_terms,
                                                                 const std::vector<std::string>& exact_phrases,
                                                                 std::string_view prefix);
// Ranks the document's QUOTE and CHUNK records against the query; keeps the
// first `limit` hits (Python slice semantics for a negative limit).
ReadableQueryResult query_readable_compressed(std::string_view machine_text, std::string_view query,
                                              std::int64_t limit = 5);

// int() of a record's offset value: integers pass, reals truncate, decimal
// integer text is parsed; anything else raises TypeError or ValueError.
std::int64_t offset_value(const Value& v);

}  // namespace vesk::lossless
