// The one owner of a name's letters, and the rules that decide whether two
// near names are one entity.
#include "vesk_runtime/py/name_letters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/nl.hpp"
#include "vesk_runtime/py/regex.hpp"

namespace {

namespace py = vesk::py;

std::vector<std::string> all(std::string_view pattern, std::string_view text) {
  return py::Regex(py::name_pattern(pattern)).findall(text);
}

TEST(NameLetters, InitialsAndContinuingLetters) {
  struct Row {
    char32_t cp;
    bool initial, beyond;
  };
  const Row rows[] = {
      {U'A', true, false},     {U'z', false, false},    {U'0', false, false},     {U'\u00C9', true, true},  // É
      {U'\u00E9', false, true}, {U'\u0141', true, true}, {U'\u03A3', true, true},  {U'\u03C3', false, true},  // Ł Σ σ
      {U'\u0416', true, true},  {U'\u01C5', true, true}, {U'\u0308', false, true}, {U'\u0663', false, true},  // Ж ǅ ◌̈ ٣
      {U'\u6771', false, true}, {U'\u00D7', false, false}, {U'\u2019', false, false}, {U'\u24B6', false, false},  // 東 × ’ Ⓐ
  };
  for (const Row& r : rows) {
    EXPECT_EQ(py::is_name_initial(r.cp), r.initial) << std::hex << static_cast<unsigned>(r.cp);
    EXPECT_EQ(py::is_name_letter_beyond_ascii(r.cp), r.beyond) << std::hex << static_cast<unsigned>(r.cp);
  }
}

TEST(NameLetters, PatternsKeepTheirAsciiShapeAndTakeEveryAlphabet) {
  // Everything but the letter classes is kept, escapes included.
  const std::string widened = py::name_pattern(R"(\[A-Z]x[^a-z]\d)");
  EXPECT_EQ(widened.substr(0, 7), R"(\[A-Z]x)");
  EXPECT_EQ(all(vesk::nl::SPEAKER_PATTERN, "Zo\xC3\xAB Lee: hi"), std::vector<std::string>{"Zo\xC3\xAB Lee"});
  EXPECT_EQ(all(vesk::nl::SPEAKER_PATTERN, "McDonald: hi"), std::vector<std::string>{});
  EXPECT_EQ(all(vesk::nl::PROPER_NOUN_RUN_PATTERN, "to Krak\xC3\xB3w and \xC5\x81\xC3\xB3" "d\xC5\xBA, then R2D2"),
            (std::vector<std::string>{"Krak\xC3\xB3w", "\xC5\x81\xC3\xB3" "d\xC5\xBA", "R2D2"}));
  // Matched ignoring case, the location pattern's capitals take small letters
  // of every alphabet as they take ASCII ones.
  const py::Regex location(py::name_pattern(vesk::nl::LOCATION_PATTERN), py::RE_IGNORECASE);
  EXPECT_EQ(location.search("we went to \xC5\x82\xC3\xB3" "d\xC5\xBA")->group_or_empty(1), "\xC5\x82\xC3\xB3" "d\xC5\xBA");
  EXPECT_EQ(location.search("we went to paris")->group_or_empty(1), "paris");
}

TEST(NameLetters, NearNamesAreDistinctEntitiesAndTerms) {
  vesk::nl::Compilation c("x", "ns", "thread");
  const std::string h = vesk::nl::source_hash("x");
  // One slug, several names: each gets an id of its own.
  EXPECT_EQ(c.entity_id("M\xC3\xBCller"), "ent:m_ller:" + h);
  EXPECT_EQ(c.entity_id("M\xC3\xA4ller"), "ent:m_ller:" + h + ":2");
  EXPECT_EQ(c.entity_id("Muller"), "ent:muller:" + h);
  EXPECT_EQ(c.entity_id("Mueller"), "ent:mueller:" + h);
  EXPECT_EQ(c.entity_id("M\xC3\x9CLLER"), "ent:m_ller:" + h);  // one name in another case
  // Identity resolution compares NFKC case-folded terms: accents and strokes
  // keep names apart, a decomposed accent and a change of case do not.
  namespace kg = vesk::knowledge_graph;
  EXPECT_NE(kg::normalize_graph_term("Zo\xC3\xAB"), kg::normalize_graph_term("Zoe"));
  EXPECT_NE(kg::normalize_graph_term("Jos\xC3\xA9"), kg::normalize_graph_term("Jose"));
  EXPECT_NE(kg::normalize_graph_term("\xC5\x81\xC3\xB3" "d\xC5\xBA"), kg::normalize_graph_term("Lodz"));
  EXPECT_NE(kg::normalize_graph_term("M\xC3\xBCller"), kg::normalize_graph_term("Mueller"));
  EXPECT_EQ(kg::normalize_graph_term("Zo\xC3\xAB"), kg::normalize_graph_term("ZOe\xCC\x88"));
}

}  // namespace
