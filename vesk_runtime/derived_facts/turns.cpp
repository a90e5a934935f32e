// Turn prefixes and first-person subjects of the derived-facts layer.
#include "vesk_runtime/derived_facts/turns.hpp"

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::derived_fact_context {
namespace {

namespace py = vesk::py;

const py::Regex& iso_timestamp() {
  static const py::Regex re{std::string(kIsoTimestampPattern)};
  return re;
}
[[maybe_unused]] const bool kIsoTimestampMade = vesk::fork::make_at_import<&iso_timestamp>();

const py::Regex& locomo_timestamp() {
  static const py::Regex re(std::string(kLocomoTimestampPattern), py::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kLocomoTimestampMade = vesk::fork::make_at_import<&locomo_timestamp>();

// Length counts code points, not bytes, and an empty value fits. Refusing brackets and line breaks
// keeps the closing "]" of a prefix unambiguous and the prefix on one line.
bool fits_prefix(const std::string& value) {
  if (py::cp_len(value) > kMaxPrefixFieldLength) return false;
  return value.find_first_of("\r\n[]") == std::string::npos;
}

}  // namespace

std::optional<long long> canonical_turn_prefix_end(std::string_view source_text, std::string_view speaker,
                                                   std::string_view timestamp) {
  const std::string candidate = py::strip(speaker);
  const std::string resolved = py::strip(timestamp);
  if (candidate.empty()) return std::nullopt;
  if (!fits_prefix(candidate) || !fits_prefix(resolved)) return std::nullopt;
  // Both patterns are anchored at each end, so search has to match the whole timestamp. An empty
  // timestamp passes through the empty alternative of the ISO pattern.
  if (!iso_timestamp().search(resolved) && !locomo_timestamp().search(resolved)) return std::nullopt;
  // The space stays even when the timestamp is empty, so speaker "Ann" then needs the text to open
  // with "[Ann ]".
  const std::string prefix = "[" + candidate + " " + resolved + "]";
  if (!py::startswith(source_text, prefix)) return std::nullopt;
  // The result counts code points, so the text is decoded before it is indexed. For "[Ann
  // 2024-05-01]  Hi" the prefix is 16 long and two spaces follow, which gives 18.
  const std::u32string text = py::utf8::decode(source_text);
  std::size_t offset = py::cp_len(prefix);
  if (offset < text.size() && !py::is_space(text[offset])) return std::nullopt;
  while (offset < text.size() && py::is_space(text[offset])) ++offset;
  return static_cast<long long>(offset);
}

bool is_singular_first_person(std::string_view value) {
  // The whole trimmed value must be the pronoun: " Me " is accepted, "me too" is not.
  const std::string folded = py::casefold(py::strip(value));
  for (const std::string_view pronoun : kSingularFirstPerson) {
    if (folded == pronoun) return true;
  }
  return false;
}

std::vector<Proposition> segment_propositions(std::string_view text) {
  return sentence_grounded_facts::segment_sentences(text);
}

}  // namespace vesk::derived_fact_context
