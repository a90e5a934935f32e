// Derived facts as they are served beside raw retrieval results: the record,
// the key under which duplicates are recognised, the VESK-FACT/1 memory text
// and the two result maps a fact contributes to a result list.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "vesk_runtime/py/value.hpp"

namespace vesk::derived_facts {

// The de-duplication form of a text: lower-cased, its maximal runs of
// letters, digits and combining marks of any script joined by single blanks.
// Every letter counts, so "José" and "Josè" (or two names in another script)
// stay apart; white space and punctuation only separate runs.
std::string dedupe_form(std::string_view text);

// "VESK-FACT/1|" + {"claim_id","object","predicate","source_raw_id","subject"}
// + "\nVESK-SOURCE/1|" + {"id","raw"}, both objects canonical JSON (sorted
// keys, no blanks, ASCII only), so the text holds exactly one line feed.
std::string render_fact(std::string_view claim_id, std::string_view subject, std::string_view predicate,
                        std::string_view obj, std::string_view source_raw_id, std::string_view source_text);

struct DerivedFact {
  std::string claim_id;
  std::string subject;
  std::string predicate;
  std::string obj;
  std::string source_raw_id;
  std::string source_text;
  double score = 0.0;
  std::string created_at;

  bool operator==(const DerivedFact&) const = default;

  // The dedupe forms of subject, predicate and object, then the source id as is.
  std::array<std::string, 4> dedupe_key() const;
  std::string render() const;
  // {"memory": render(), "score", "id": claim_id, "created_at"}.
  py::Value result() const;
  // {"memory": source_text, "score", "id": source_raw_id, "created_at"}.
  py::Value source_result() const;
};

}  // namespace vesk::derived_facts
