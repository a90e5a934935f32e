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
      {U'\u02BC', false, false}, {U'\u02B9', false, false}, {U'\u02B0', false, true},  // ʼ ʹ ʰ: apostrophes, a letter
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

TEST(NameLetters, ApostrophesOfEveryFormJoinAName) {
  // Inside a class an apostrophe takes every form writers use; outside it
  // stays as written.
  const std::string widened = py::name_pattern("['-]x'");
  for (const char* form : {"\u2019", "\u02BC", "\u2018", "\uFF07", "`"})
    EXPECT_NE(widened.find(form), std::string::npos) << form;
  EXPECT_EQ(widened.substr(widened.size() - 2), "x'");
  EXPECT_EQ(all(vesk::nl::PROPER_NOUN_RUN_PATTERN, "O\u2019Brien and D\u02BCArcy met Jean-Luc"),
            (std::vector<std::string>{"O\u2019Brien", "D\u02BCArcy", "Jean-Luc"}));
  // A word is one name where its apostrophe joins two parts of it.
  struct Row {
    const char* word;
    std::size_t at;
    bool joins;
  };
  const Row rows[] = {{"o'brien", 1, true}, {"d'arcy", 1, true}, {"ma'ayan", 2, true}, {"zo\xC3\xAB's", 3, false},
                      {"don't", 3, false}, {"we're", 2, false}, {"bob'll", 3, false}, {"ann'", 3, false},
                      {"'ann", 0, false},  {"ida'd", 3, false},  {"o'sé", 1, true},     {"x'9", 1, false}};
  for (const Row& r : rows) EXPECT_EQ(py::apostrophe_joins_name(r.word, r.at), r.joins) << r.word;
}

TEST(NameLetters, OffsetsInTheOneFormMapBackToTheTextAsWritten) {
  // "Jose\u0301 met Zoe\u0308. Ok." in NFC is "Jos\u00E9 met Zo\u00EB. Ok.": two code points shorter.
  const std::string text = "Jose\u0301 met Zoe\u0308. Ok.";
  EXPECT_EQ(py::name_form(text), "Jos\u00E9 met Zo\u00EB. Ok.");
  EXPECT_EQ(py::name_form("Ann"), "Ann");
  const std::pair<long long, long long> rows[] = {{0, 0}, {4, 5}, {5, 6}, {12, 14}, {13, 15}, {17, 19}, {40, 19}};
  for (const auto& [formed, written] : rows) EXPECT_EQ(py::offset_as_written(text, formed), written) << formed;
  EXPECT_EQ(py::offset_as_written("plain text", 5), 5);
}

}  // namespace
