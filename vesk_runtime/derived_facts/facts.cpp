// Derived facts and their rendered memory.
#include "vesk_runtime/derived_facts/facts.hpp"

#include <vector>

#include "vesk_runtime/derived_facts/policies.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::derived_facts {
namespace {

// Marks belong to the run because a decomposed accent is a code point of its own: as a separator
// it would vanish, and "José" written that way would equal "Jose".
bool in_run(char32_t cp) { return py::cp_isalnum(cp) || py::category(cp)[0] == 'M'; }

}  // namespace

std::string dedupe_form(std::string_view text) {
  // Decoding comes first so that the test sees whole characters rather than UTF-8 bytes.
  const std::u32string lowered = py::utf8::decode(py::lower(text));
  std::vector<std::string> runs;
  std::u32string run;
  for (const char32_t cp : lowered) {
    if (in_run(cp)) {
      // "St. John's" yields the runs "st", "john" and "s", hence "st john s".
      run.push_back(cp);
    } else if (!run.empty()) {
      runs.push_back(py::utf8::encode(run));
      run.clear();
    }
  }
  // The loop closes a run only at a separator, so a text ending in a letter still has one open.
  // Text with no letters, digits or marks gives an empty string.
  if (!run.empty()) runs.push_back(py::utf8::encode(run));
  return py::join(" ", runs);
}

std::string render_fact(std::string_view claim_id, std::string_view subject, std::string_view predicate,
                        std::string_view obj, std::string_view source_raw_id, std::string_view source_text) {
  const py::Value fact = {{"claim_id", std::string(claim_id)},
                          {"object", std::string(obj)},
                          {"predicate", std::string(predicate)},
                          {"source_raw_id", std::string(source_raw_id)},
                          {"subject", std::string(subject)}};
  const py::Value source = {{"id", std::string(source_raw_id)}, {"raw", std::string(source_text)}};
  return std::string(kFactRenderVersion) + "|" + py::canonical_json(fact) + "\nVESK-SOURCE/1|" +
         py::canonical_json(source);
}

// With the source id in the key, the same statement drawn from two sources stays as two facts.
// Claim id, score and creation time play no part.
std::array<std::string, 4> DerivedFact::dedupe_key() const {
  return {dedupe_form(subject), dedupe_form(predicate), dedupe_form(obj), source_raw_id};
}

std::string DerivedFact::render() const {
  return render_fact(claim_id, subject, predicate, obj, source_raw_id, source_text);
}

py::Value DerivedFact::result() const {
  return {{"memory", render()}, {"score", score}, {"id", claim_id}, {"created_at", created_at}};
}

py::Value DerivedFact::source_result() const {
  return {{"memory", source_text}, {"score", score}, {"id", source_raw_id}, {"created_at", created_at}};
}

}  // namespace vesk::derived_facts
