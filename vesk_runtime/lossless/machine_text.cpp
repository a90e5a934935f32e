// VESK-LX/1: the text transforms, the machine text writer, parser and
// decompressor, the search over transform-and-codec pairs, and the benchmark
// with its JSON and plain-text reports.
#include "vesk_runtime/lossless/formats.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "vesk_runtime/lossless/internal.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::lossless {

namespace vp = vesk::py;

// ---------------------------------------------------------------- helpers

namespace detail {

// The validity test runs first, and decode_strict is called only on failure, for the exception it
// raises; its result is dropped.
void require_utf8(std::string_view text) {
  if (!vp::utf8::valid(text, true)) vp::utf8::decode_strict(text);
}

void output_limit_exceeded(std::string_view format, std::size_t limit) {
  throw vp::ValueError(std::string(format) + " payload exceeds the output limit of " + std::to_string(limit) +
                       " bytes (pass a larger max_output_bytes to restore it)");
}

void require_encodable(std::string_view text) {
  if (vp::utf8::valid(text, false)) return;
  // The strict test has failed here for one of two reasons: the bytes are malformed, or they are
  // well formed but encode a lone surrogate. This second, lenient test separates the two, so that
  // malformed bytes get the decode error.
  if (!vp::utf8::valid(text, true)) vp::utf8::decode_strict(text);
  // Well-formed apart from a lone surrogate: find it for the message.
  std::size_t i = 0;
  // Counts code points while i counts bytes, because the message reports a position in the host's
  // string. In "é" followed by a surrogate the position is 1, although the byte offset is 2.
  std::size_t index = 0;
  while (i < text.size()) {
    char32_t cp = vp::utf8::next(text, i);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      char buf[120];
      std::snprintf(buf, sizeof buf,
                    "'utf-8' codec can't encode character '\\u%04x' in position %zu: surrogates not allowed",
                    static_cast<unsigned>(cp), index);
      throw vp::ValueError(buf);
    }
    ++index;
  }
}

double round6(double x) { return vp::py_round(x, 6); }

double savings_ratio(std::int64_t before, std::int64_t after) noexcept {
  // Guards the division for an empty text, which counts as saving nothing. Growth gives a negative
  // ratio: 100 before and 30 after is 0.7, but 100 before and 130 after is -0.3.
  if (before <= 0) return 0.0;
  return 1.0 - static_cast<double>(after) / static_cast<double>(before);
}

double gain_ratio(std::int64_t before, std::int64_t after) noexcept {
  if (after <= 0) return 0.0;
  return static_cast<double>(before) / static_cast<double>(after);
}

const Value* find_member(const Value& object, std::string_view key) {
  // The pointer refers into `object`, so it must not outlive the object or a change to it. A key
  // that is present with a JSON null gives a pointer to that null, not nullptr, and the report
  // functions below rely on the difference.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace detail

namespace {

using detail::find_member;
using detail::gain_ratio;
using detail::round6;
using detail::savings_ratio;

bool contains(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Value string_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}


}  // namespace

// ---------------------------------------------------------------- transforms

std::vector<std::string> split_lines_keepends(std::string_view text) { return vp::splitlines(text, true); }

// Scans for an LF, extends over the whitespace after it, and cuts at the last LF found. "a\n \n
// b" gives "a", "\n \n" and "  b": the indentation after the last LF stays with the following
// block.
std::vector<std::string> split_paragraph_blocks(std::string_view text) {
  // Separators are the matches of `\n\s*\n`: from the first LF of a run of
  // whitespace holding at least two LFs to the last LF of that run.
  std::vector<std::string> pieces;
  // Every byte before piece_start is already in `pieces`, and each cut moves it to the end of the
  // separator just stored. That is why the pieces join back to the exact text.
  std::size_t piece_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Comparing single bytes is enough, since the byte of LF never occurs inside a multi-byte
    // UTF-8 character.
    if (text[i] != '\n') {
      ++i;
      continue;
    }
    std::size_t first_lf = i;
    std::size_t last_lf = i;
    std::size_t j = i + 1;
    while (j < text.size()) {
      // next() advances k past the character while j still marks its start, so last_lf records the
      // offset of the LF itself, and a non-space character that ends the run is not consumed.
      std::size_t k = j;
      char32_t cp = vp::utf8::next(text, k);
      if (!vp::is_space(cp)) break;
      if (cp == U'\n') last_lf = j;
      j = k;
    }
    if (last_lf == first_lf) {
      i = j;  // a whitespace run with a single LF separates nothing
      continue;
    }
    // A text that begins with a separator, or two separators with nothing between them, would give
    // an empty block here; it is dropped, as joining does not need it.
    if (first_lf > piece_start) pieces.emplace_back(text.substr(piece_start, first_lf - piece_start));
    pieces.emplace_back(text.substr(first_lf, last_lf + 1 - first_lf));
    piece_start = last_lf + 1;
    i = last_lf + 1;
  }
  if (piece_start < text.size()) pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

// Parts A, B, A give chunks A, B and order 0, 1, 0. The map's keys are views into `parts`, not
// into payload.chunks, because strings in that growing vector can move and leave the views
// dangling.
TablePayload build_table_payload(const std::vector<std::string>& parts) {
  TablePayload payload;
  std::unordered_map<std::string_view, std::int64_t> chunk_to_index;
  chunk_to_index.reserve(parts.size());
  payload.order.reserve(parts.size());
  for (const auto& part : parts) {
    // The candidate index is the size of `chunks` before the push, which is the slot a new part
    // then takes. For a repeated part try_emplace keeps the stored index, and the candidate is
    // ignored.
    auto [it, inserted] = chunk_to_index.try_emplace(part, static_cast<std::int64_t>(payload.chunks.size()));
    if (inserted) payload.chunks.push_back(part);
    payload.order.push_back(it->second);
  }
  return payload;
}

std::string table_payload_json(const TablePayload& payload) {
  Value object = Value::object();
  object["chunks"] = string_list(payload.chunks);
  Value order = Value::array();
  for (auto index : payload.order) order.push_back(index);
  object["order"] = std::move(order);
  vp::JsonOptions options;
  options.ensure_ascii = false;
  options.item_separator = ",";
  options.key_separator = ":";
  return vp::json_dumps(object, options);
}

// The encodability check sits inside each branch, so an unknown name is reported as such even when
// the text is malformed too. After the check the text can be treated as plain UTF-8 bytes by the
// codec and the hash.
std::string apply_transform(std::string_view text, std::string_view transform) {
  if (transform == "identity") {
    detail::require_encodable(text);
    return std::string(text);
  }
  if (transform == "line_table") {
    detail::require_encodable(text);
    return table_payload_json(build_table_payload(split_lines_keepends(text)));
  }
  if (transform == "paragraph_table") {
    detail::require_encodable(text);
    return table_payload_json(build_table_payload(split_paragraph_blocks(text)));
  }
  throw vp::ValueError("Unsupported lossless transform: " + std::string(transform));
}

std::string restore_transform(std::string_view transform, std::string_view transformed_bytes,
                              std::size_t max_output) {
  // The strict check applies to the payload bytes of every transform. decode_strict supplies the
  // detailed error, and the throw after it ensures that refused bytes go no further even if that
  // call returns.
  if (!vp::utf8::valid(transformed_bytes, false)) {
    vp::utf8::decode_strict(transformed_bytes);
    throw vp::UnicodeDecodeError("'utf-8' codec can't decode the payload: invalid UTF-8");
  }
  if (transform == "identity") {
    // Identity output is as long as its input, so comparing sizes before the copy is sufficient. A
    // table can restore to far more than its payload by repeating a chunk, so restore_table
    // receives the limit itself.
    if (transformed_bytes.size() > max_output) detail::output_limit_exceeded("Lossless", max_output);
    return std::string(transformed_bytes);
  }
  return detail::restore_table(transformed_bytes, max_output);
}

// ---------------------------------------------------------------- machine text

double LosslessArtifact::byte_savings_ratio() const noexcept { return savings_ratio(original_bytes, machine_bytes); }
double LosslessArtifact::token_savings_ratio() const noexcept { return savings_ratio(original_tokens, machine_tokens); }
double LosslessArtifact::intelligence_per_token_gain() const noexcept {
  return gain_ratio(original_tokens, machine_tokens);
}

Value LosslessArtifact::to_dict(bool include_machine_text) const {
  Value d = Value::object();
  // Fourteen is the largest number of keys, reached with machine_text, so no assignment below has
  // to regrow the storage.
  d.get_ref<Value::object_t&>().reserve(14);
  d["codec"] = codec;
  d["transform"] = transform;
  d["sha256"] = sha256;
  d["original_bytes"] = original_bytes;
  d["transformed_bytes"] = transformed_bytes;
  d["compressed_bytes"] = compressed_bytes;
  d["machine_bytes"] = machine_bytes;
  d["original_tokens"] = original_tokens;
  d["machine_tokens"] = machine_tokens;
  d["byte_savings_ratio"] = round6(byte_savings_ratio());
  d["token_savings_ratio"] = round6(token_savings_ratio());
  d["intelligence_per_token_gain"] = round6(intelligence_per_token_gain());
  d["token_estimator"] = token_estimator;
  if (include_machine_text) d["machine_text"] = machine_text;
  return d;
}

// Runs the text through transform, codec and Base85 in that order; decompress_text_lossless undoes
// them in reverse. The field keys written here are the ones parse_lossless_machine_text looks for.
LosslessArtifact compress_variant(std::string_view text, std::string_view transform, std::string_view codec,
                                  std::string_view tokenizer) {
  std::string transformed = apply_transform(text, transform);
  std::string compressed = compress_codec(codec, transformed);
  std::string payload = b85encode(compressed);
  // The hash covers the original text, not the transformed or compressed bytes, so one comparison
  // after restoration proves every stage of the chain.
  std::string sha256 = vp::sha256_hex(text);
  std::string machine_text;
  // The extra hundred bytes are a capacity estimate for the header and the short fields; a longer
  // frame costs only a reallocation.
  machine_text.reserve(payload.size() + 100);
  machine_text.append(LOSSLESS_MAGIC);
  machine_text.append("\nc=").append(codec);
  machine_text.append("\nt=").append(transform);
  machine_text.append("\nh=").append(sha256);
  machine_text.append("\np=").append(payload);
  // Both counts use the same tokenizer argument, so that the savings ratio compares like with
  // like. The estimator name kept in the artifact comes from the count of the original text.
  auto [original_tokens, estimator] = vesk::tokenization::count_prompt_tokens(text, tokenizer);
  std::int64_t machine_tokens = vesk::tokenization::count_prompt_tokens(machine_text, tokenizer).first;

  LosslessArtifact artifact;
  artifact.codec = std::string(codec);
  artifact.transform = std::string(transform);
  artifact.sha256 = std::move(sha256);
  artifact.original_bytes = static_cast<std::int64_t>(text.size());
  artifact.transformed_bytes = static_cast<std::int64_t>(transformed.size());
  artifact.compressed_bytes = static_cast<std::int64_t>(compressed.size());
  // The size has to be read before the next statement moves the string away.
  artifact.machine_bytes = static_cast<std::int64_t>(machine_text.size());
  artifact.machine_text = std::move(machine_text);
  artifact.original_tokens = original_tokens;
  artifact.machine_tokens = machine_tokens;
  artifact.token_estimator = std::move(estimator);
  return artifact;
}

// Collects the non-blank lines, requires the header first, then reads key=value fields in whatever
// order they come. Values are checked only after all lines are read, so the errors for missing
// fields do not depend on line order.
LosslessFields parse_lossless_machine_text(std::string_view machine_text) {
  detail::require_utf8(machine_text);
  std::vector<std::string> lines;
  for (auto& line : vp::splitlines(machine_text, false)) {
    // strip() only decides whether a line is blank; the line itself is kept unchanged. A header
    // with a trailing space therefore fails the exact comparison below.
    if (!vp::strip(line).empty()) lines.push_back(std::move(line));
  }
  if (lines.empty() || lines.front() != LOSSLESS_MAGIC) throw vp::ValueError("Expected VESK-LX/1 header");
  std::optional<std::string> codec, transform, sha256, payload;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Only the first "=" separates key and value. The Base85 alphabet contains "=" itself, so a
    // payload may hold more of them, and they must stay in the value.
    auto eq = line.find('=');
    if (eq == std::string::npos) throw vp::ValueError("Invalid lossless payload line: " + line);
    std::string_view key(line.data(), eq);
    std::string value = line.substr(eq + 1);
    // A repeated key overwrites the earlier value, so the last one counts. Keys other than these
    // four are ignored, but such a line still needs an "=" to get this far.
    if (key == "c") codec = std::move(value);
    else if (key == "t") transform = std::move(value);
    else if (key == "h") sha256 = std::move(value);
    else if (key == "p") payload = std::move(value);
  }
  if (!codec || !contains(LOSSLESS_CODECS, *codec)) {
    throw vp::ValueError("Unsupported or missing lossless codec: " + (codec ? *codec : std::string("None")));
  }
  // The transform line is optional and defaults to identity, whereas a missing codec is an error.
  std::string transform_name = transform.value_or("identity");
  if (!contains(LOSSLESS_TRANSFORMS, transform_name)) {
    throw vp::ValueError("Unsupported or missing lossless transform: " + transform_name);
  }
  // An empty payload can be refused without shutting out the empty text, because all three codecs
  // write a non-empty stream even for empty input.
  if (!sha256 || sha256->empty() || !payload || payload->empty()) {
    throw vp::ValueError("Lossless machine text is missing required fields");
  }
  return {std::move(*codec), std::move(transform_name), std::move(*sha256), std::move(*payload)};
}

std::string decompress_text_lossless(std::string_view machine_text, std::optional<std::size_t> max_output_bytes) {
  LosslessFields fields = parse_lossless_machine_text(machine_text);
  // The default follows the payload's length in characters. With a factor of 256 and a floor of
  // 256 MiB, the factor takes over only for payloads above 1 MiB.
  std::size_t limit = max_output_bytes.value_or(lossless_output_limit(fields.payload.size()));
  std::string compressed = b85decode(fields.payload);
  // A table payload may be larger than the text it restores (a text of short
  // lines writes a few digits per line), so its bytes may take twice the
  // output limit and a little for the frame; the output is held to the limit.
  constexpr std::size_t kFrame = 1024;
  // For a table and a limit of 1000 bytes the codec may produce 2 * 1000 + 1024 = 3024 bytes. The
  // comparison with (SIZE_MAX - kFrame) / 2 makes a huge limit saturate at SIZE_MAX, since the
  // doubling would otherwise wrap round to a small number.
  const std::size_t payload_limit =
      fields.transform == "identity" ? limit : (limit > (SIZE_MAX - kFrame) / 2 ? SIZE_MAX : 2 * limit + kFrame);
  std::string transformed = decompress_codec(fields.codec, compressed, payload_limit);
  std::string raw_text = restore_transform(fields.transform, transformed, limit);
  // JSON can spell a lone surrogate as an ASCII escape, which the UTF-8 check on the payload bytes
  // does not see. Such text has no UTF-8 form, so it is refused before it is hashed.
  detail::require_encodable(raw_text);
  std::string actual = vp::sha256_hex(raw_text);
  // The digests are compared as text, so the h= field must be spelled exactly as sha256_hex writes
  // it.
  if (actual != fields.sha256) {
    throw vp::ValueError("Lossless payload hash mismatch: expected " + fields.sha256 + ", got " + actual);
  }
  return raw_text;
}

// ---------------------------------------------------------------- search

Value LosslessAttempt::to_dict() const {
  // Rounding happens only in this map. The search compares and flags with the full values held in
  // the fields.
  Value d = Value::object();
  d["iteration"] = iteration;
  d["transform"] = transform;
  d["codec"] = codec;
  d["transformed_bytes"] = transformed_bytes;
  d["compressed_bytes"] = compressed_bytes;
  d["machine_bytes"] = machine_bytes;
  d["machine_tokens"] = machine_tokens;
  d["token_savings_ratio"] = round6(token_savings_ratio);
  d["byte_savings_ratio"] = round6(byte_savings_ratio);
  d["delta_vs_best"] = round6(delta_vs_best);
  d["delta_vs_previous"] = round6(delta_vs_previous);
  d["status"] = status;
  d["flags"] = string_list(flags);
  return d;
}

// Tuples compare from left to right, so 120 tokens beat 121 however many bytes each takes. The
// names at the end break the remaining ties, so two different pairs never compare equal and the
// winner does not depend on the order of trial.
ArtifactKey artifact_key(const LosslessArtifact& a) {
  return {a.machine_tokens, a.machine_bytes, a.compressed_bytes, a.transform, a.codec};
}

// `attempts` holds every round so far, hence the filter on the iteration. Each flag appears at
// most once per round. In run_lossless_search a regressed attempt also carries "below_best", so
// there a regression flag comes with a fluctuation flag.
std::vector<std::string> collect_round_flags(const std::vector<LosslessAttempt>& attempts, std::int64_t iteration) {
  bool any = false, fluctuated = false, regressed = false;
  for (const auto& attempt : attempts) {
    if (attempt.iteration != iteration) continue;
    any = true;
    if (!attempt.flags.empty()) fluctuated = true;
    if (attempt.status == "regressed") regressed = true;
  }
  std::vector<std::string> flags;
  if (!any) return flags;
  std::string prefix = "iteration_" + std::to_string(iteration);
  if (fluctuated) flags.push_back(prefix + "_fluctuations");
  if (regressed) flags.push_back(prefix + "_regressions");
  return flags;
}

// Works in rounds: each writes every remaining pair, adopts the one with the smallest key if it
// beats the best so far, and removes it from the list. With both arguments "auto", round one
// writes nine variants and picks the smallest; round two writes the other eight, finds none
// smaller and stops.
LosslessSearchResult run_lossless_search(std::string_view text, std::string_view codec, std::string_view transform,
                                         std::int64_t max_rounds, std::string_view tokenizer) {
  std::vector<std::string> codecs, transforms;
  if (codec == "auto") codecs.assign(LOSSLESS_CODECS.begin(), LOSSLESS_CODECS.end());
  else codecs.emplace_back(codec);
  if (transform == "auto") transforms.assign(LOSSLESS_TRANSFORMS.begin(), LOSSLESS_TRANSFORMS.end());
  else transforms.emplace_back(transform);
  // The lists behind "auto" are valid by construction, so only a name given by the caller can end
  // up here. That is why the messages can quote the argument itself.
  std::vector<std::string> invalid_codecs, invalid_transforms;
  for (const auto& c : codecs) {
    if (!contains(LOSSLESS_CODECS, c)) invalid_codecs.push_back(c);
  }
  for (const auto& t : transforms) {
    if (!contains(LOSSLESS_TRANSFORMS, t)) invalid_transforms.push_back(t);
  }
  if (!invalid_codecs.empty()) throw vp::ValueError("Unsupported lossless codec: " + std::string(codec));
  if (!invalid_transforms.empty()) throw vp::ValueError("Unsupported lossless transform: " + std::string(transform));

  // The nesting fixes the order of trial: all codecs of one transform, then the next transform.
  // delta_vs_previous compares neighbours in this order, so changing it changes the logged deltas
  // and flags.
  std::vector<std::pair<std::string, std::string>> remaining;
  for (const auto& t : transforms) {
    for (const auto& c : codecs) remaining.emplace_back(t, c);
  }

  LosslessSearchResult result;
  std::optional<LosslessArtifact> best_artifact;
  std::optional<ArtifactKey> best_key;
  // Carried across rounds and never reset, so the first attempt of round two is compared with the
  // last of round one. The very first attempt is compared with 0.0, meaning no savings.
  double previous_ratio = 0.0;
  std::int64_t iteration = 1;
  result.stop_reason = "search space exhausted";

  while (!remaining.empty() && iteration <= max_rounds) {
    bool improved_this_round = false;
    std::optional<LosslessArtifact> round_best_artifact;
    std::optional<ArtifactKey> round_best_key;
    std::size_t round_best_index = 0;
    // Taken once per round, so every attempt is measured against the winner of the earlier rounds
    // and not against the leader of the current one. In round one the reference is 0.0.
    const double current_best_ratio = best_artifact ? best_artifact->token_savings_ratio() : 0.0;
    for (std::size_t index = 0; index < remaining.size(); ++index) {
      // These are references into `remaining`, which must therefore stay unchanged until the inner
      // loop ends; the erase comes after it.
      const auto& [transform_name, codec_name] = remaining[index];
      LosslessArtifact artifact = compress_variant(text, transform_name, codec_name, tokenizer);
      ArtifactKey candidate_key = artifact_key(artifact);
      const double ratio = artifact.token_savings_ratio();
      const double delta_vs_best = ratio - current_best_ratio;
      const double delta_vs_previous = ratio - previous_ratio;
      std::vector<std::string> attempt_flags;
      // The threshold is two percentage points of savings: a fall from 0.50 to 0.47 is flagged,
      // one from 0.50 to 0.49 is not. The flag is independent of the status, so an "improved"
      // attempt can carry it.
      if (delta_vs_previous < -0.02) attempt_flags.emplace_back("compression_regressed");
      std::string status;
      // best_key does not change within a round, so in round one, where it is empty, every attempt
      // counts as "improved". The inner comparison then picks the smallest key among them.
      if (!best_key || candidate_key < *best_key) {
        status = "improved";
        improved_this_round = true;
        if (!round_best_key || candidate_key < *round_best_key) {
          round_best_key = candidate_key;
          round_best_index = index;
          // Copied, not moved, because the attempt record below still reads the artifact's sizes.
          round_best_artifact = artifact;
        }
      } else if (delta_vs_best < -0.02) {
        // Reached only when the key does not beat the best. With a best of 0.40, a candidate at
        // 0.37 is "regressed" and one at 0.39 is "flat".
        status = "regressed";
        attempt_flags.emplace_back("below_best");
      } else {
        status = "flat";
      }
      LosslessAttempt attempt;
      attempt.iteration = iteration;
      attempt.transform = transform_name;
      attempt.codec = codec_name;
      attempt.transformed_bytes = artifact.transformed_bytes;
      attempt.compressed_bytes = artifact.compressed_bytes;
      attempt.machine_bytes = artifact.machine_bytes;
      attempt.machine_tokens = artifact.machine_tokens;
      attempt.token_savings_ratio = ratio;
      attempt.byte_savings_ratio = artifact.byte_savings_ratio();
      attempt.delta_vs_best = delta_vs_best;
      attempt.delta_vs_previous = delta_vs_previous;
      attempt.status = std::move(status);
      attempt.flags = std::move(attempt_flags);
      result.attempts.push_back(std::move(attempt));
      previous_ratio = ratio;
    }
    // Leaves before best_artifact is overwritten, since the round's own best is empty in this
    // case. The flags of such a round stay on its attempts and are not added to result.flags.
    if (!improved_this_round) {
      result.stop_reason = "no further improvement across known lossless rules";
      break;
    }
    best_artifact = std::move(round_best_artifact);
    best_key = std::move(round_best_key);
    for (auto& flag : collect_round_flags(result.attempts, iteration)) result.flags.push_back(std::move(flag));
    // The index is still valid because the list has not changed since it was recorded. Removing
    // the winner keeps later rounds from writing it again.
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(round_best_index));
    if (remaining.empty()) {
      result.stop_reason = "search space exhausted after selecting best candidate";
      break;
    }
    ++iteration;
  }
  if (!best_artifact) throw vp::ValueError("Lossless search did not produce any artifact");
  result.best = std::move(*best_artifact);
  return result;
}

LosslessArtifact compress_text_lossless(std::string_view text, std::string_view codec, std::string_view transform,
                                        std::int64_t max_rounds, std::string_view tokenizer) {
  return run_lossless_search(text, codec, transform, max_rounds, tokenizer).best;
}

// ---------------------------------------------------------------- benchmark

bool LosslessBenchmarkResult::meets_target() const noexcept {
  // Compares the unrounded ratio, so 0.2999999 misses a target of 0.3 although the report map
  // shows 0.3 for both.
  return artifact.token_savings_ratio() >= target_token_savings;
}

bool LosslessBenchmarkResult::passed() const noexcept { return roundtrip_match && meets_target(); }

Value LosslessBenchmarkResult::to_dict(bool include_machine_text, bool include_roundtrip_text) const {
  Value d = Value::object();
  // Nine is the eight fixed keys plus the optional roundtrip_text.
  d.get_ref<Value::object_t&>().reserve(9);  // growing would copy the members before
  d["passed"] = passed();
  d["roundtrip_match"] = roundtrip_match;
  d["meets_target"] = meets_target();
  d["target_token_savings"] = round6(target_token_savings);
  d["stop_reason"] = stop_reason;
  d["flags"] = string_list(flags);
  d["artifact"] = artifact.to_dict(include_machine_text);
  Value log = Value::array();
  for (const auto& attempt : search_log) log.push_back(attempt.to_dict());
  d["search_log"] = std::move(log);
  if (include_roundtrip_text) d["roundtrip_text"] = roundtrip_text;
  return d;
}

LosslessBenchmarkResult benchmark_text_lossless(std::string_view text, std::string_view codec,
                                                std::string_view transform, double min_token_savings,
                                                std::int64_t max_rounds, std::string_view tokenizer) {
  LosslessSearchResult search = run_lossless_search(text, codec, transform, max_rounds, tokenizer);
  // The winner was written from this text, so its restoration may be as
  // large as the text and its transformed bytes.
  std::size_t limit = std::max({lossless_output_limit(search.best.machine_text.size()),
                                static_cast<std::size_t>(search.best.original_bytes),
                                static_cast<std::size_t>(search.best.transformed_bytes)});
  // Damage that the hash detects raises an error here and does not come back as a mismatch. The
  // call must also precede the move of search.best further down.
  std::string roundtrip = decompress_text_lossless(search.best.machine_text, limit);
  LosslessBenchmarkResult result;
  result.roundtrip_match = roundtrip == text;
  result.roundtrip_text = std::move(roundtrip);
  result.artifact = std::move(search.best);
  result.target_token_savings = min_token_savings;
  result.search_log = std::move(search.attempts);
  result.flags = std::move(search.flags);
  result.stop_reason = std::move(search.stop_reason);
  if (!result.roundtrip_match) result.flags.emplace_back("roundtrip_mismatch");
  // meets_target() reads the artifact and the target from `result`, so both must be filled in
  // before this line. The two benchmark flags follow those of the search.
  if (!result.meets_target()) result.flags.emplace_back("target_not_met");
  return result;
}

std::string lossless_benchmark_json(std::string_view text, std::string_view codec, std::string_view transform,
                                    double min_token_savings, std::string_view tokenizer,
                                    bool include_machine_text) {
  LosslessBenchmarkResult result = benchmark_text_lossless(text, codec, transform, min_token_savings, 4, tokenizer);
  return vp::indent2_json(result.to_dict(include_machine_text, false), false, true);
}

namespace {

// str() of a looked-up value; a missing key or null is "None".
std::string report_text(const Value* v) { return v == nullptr ? "None" : vp::py_str(*v); }

// A missing key counts as 0.0, but a key present with null is an error, unlike in report_text.
// Booleans are handled first and count as 1 and 0.
double report_number(const Value* v, const char* key) {
  if (v == nullptr) return 0.0;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  throw vp::TypeError(std::string("Benchmark payload value \"") + key + "\" is not a number");
}

// A ratio of 0.4567 becomes "45.7%".
std::string report_percent(const Value* v, const char* key) {
  return vp::format_fixed(report_number(v, key) * 100.0, 1) + "%";
}

std::string pass_fail(const Value* v) { return v != nullptr && vp::truthy(*v) ? "PASS" : "FAIL"; }

// A separate marker, rather than a test for empty output, keeps the separator after a first item
// whose text is empty.
std::string joined_items(const Value& list, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.append(sep);
    first = false;
    out += vp::py_str(item);
  }
  return out;
}

bool non_empty_list(const Value* v) { return v != nullptr && v->is_array() && !v->empty(); }

}  // namespace

// Reads the payload through tolerant look-ups, so a partial map still gives a full report: missing
// texts print as "None", missing ratios as zero and missing verdicts as "FAIL".
std::string render_lossless_benchmark_pretty(const Value& payload) {
  if (!payload.is_object()) throw vp::TypeError("Benchmark payload must be a map");
  const Value* artifact = find_member(payload, "artifact");
  // A missing or null artifact is replaced by an empty map, so the look-ups below need no special
  // case.
  if (artifact == nullptr || artifact->is_null()) artifact = &vp::empty_object();
  if (!artifact->is_object()) throw vp::TypeError("Benchmark payload \"artifact\" is not a map");
  auto a = [&](const char* key) { return find_member(*artifact, key); };
  auto p = [&](const char* key) { return find_member(payload, key); };

  std::vector<std::string> lines;
  lines.push_back("Benchmark: " + pass_fail(p("passed")));
  lines.push_back("Lossless roundtrip: " + pass_fail(p("roundtrip_match")));
  lines.push_back("Transform: " + report_text(a("transform")));
  lines.push_back("Codec: " + report_text(a("codec")));
  lines.push_back("Original tokens: " + report_text(a("original_tokens")));
  lines.push_back("Machine tokens: " + report_text(a("machine_tokens")));
  lines.push_back("Token savings: " + report_percent(a("token_savings_ratio"), "token_savings_ratio"));
  lines.push_back("Target savings: " + report_percent(p("target_token_savings"), "target_token_savings"));
  lines.push_back("Intelligence per token gain: " +
                  vp::format_fixed(report_number(a("intelligence_per_token_gain"), "intelligence_per_token_gain"), 2) +
                  "x");
  lines.push_back("Original bytes: " + report_text(a("original_bytes")));
  lines.push_back("Machine bytes: " + report_text(a("machine_bytes")));
  lines.push_back("SHA256: " + report_text(a("sha256")));
  lines.push_back("Estimator: " + report_text(a("token_estimator")));
  const Value* stop = p("stop_reason");
  std::string stop_text = stop == nullptr || !vp::truthy(*stop) ? "(none)" : vp::py_str(*stop);
  lines.push_back("Stop reason: " + stop_text);

  if (const Value* flags = p("flags"); non_empty_list(flags)) lines.push_back("Flags: " + joined_items(*flags, ", "));
  if (const Value* log = p("search_log"); non_empty_list(log)) {
    lines.emplace_back();
    lines.emplace_back("Search log:");
    for (const auto& attempt : *log) {
      // find_member returns null for a value that is not a map, so without this check such an
      // entry would print as a row of "None" values.
      if (!attempt.is_object()) throw vp::TypeError("Benchmark search_log entry is not a map");
      auto e = [&](const char* key) { return find_member(attempt, key); };
      std::string line = "- iter=" + report_text(e("iteration")) + " transform=" + report_text(e("transform")) +
                         " codec=" + report_text(e("codec")) + " tokens=" + report_text(e("machine_tokens")) +
                         " savings=" + report_percent(e("token_savings_ratio"), "token_savings_ratio") +
                         " status=" + report_text(e("status"));
      if (const Value* attempt_flags = e("flags"); non_empty_list(attempt_flags)) {
        // Joined without a space, unlike the summary line above, so that the flags stay one
        // space-separated field of the row.
        line += " flags=" + joined_items(*attempt_flags, ",");
      }
      lines.push_back(std::move(line));
    }
  }
  // The section depends on the key being present, which for a map from to_dict means the machine
  // text was asked for. A null under that key still prints the section, with "None".
  if (const Value* machine_text = a("machine_text"); machine_text != nullptr) {
    lines.emplace_back();
    lines.emplace_back("Machine text:");
    lines.push_back(report_text(machine_text));
  }
  return vp::join("\n", lines);
}

}  // namespace vesk::lossless
