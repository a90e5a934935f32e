// Derived facts, their VESK-FACT/1 memory and their splicing into raw results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk_runtime/derived_facts/facts.hpp"
#include "vesk_runtime/derived_facts/splice.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace {

namespace df = vesk::derived_facts;
using vesk::py::Value;

// The defaults leave the claim id and the source as the parts most tests vary. The predicate stays
// "likes", and the source text is built from the source id, so two facts from one source carry the
// same text.
df::DerivedFact fact(const std::string& claim, const std::string& source, const std::string& subject = "Ann",
                     const std::string& obj = "tea") {
  return {claim, subject, "likes", obj, source, "turn " + source, 1, ""};
}

// Ids count from r1, so an id shows the item's original rank. The memory text is the same
// throughout, which leaves the id as the one difference between items.
std::vector<Value> raws(int n) {
  std::vector<Value> out;
  for (int i = 1; i <= n; ++i) out.push_back({{"id", "r" + std::to_string(i)}, {"memory", "m"}});
  return out;
}

// The ids of a spliced list, facts marked by their claim ids.
std::vector<std::string> ids(const std::vector<Value>& items) {
  std::vector<std::string> out;
  // dump() keeps the JSON quotes, so the string "5" and the number 5 stay different in a
  // comparison. An item without an id shows as "-".
  for (const Value& item : items) out.push_back(item.contains("id") ? item["id"].dump() : "-");
  return out;
}

// Adds the quotes that ids() leaves on string ids, so expected lists can be written as plain
// names.
std::vector<std::string> quoted(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(std::string("\"") + n + "\"");
  return out;
}

TEST(DerivedFact, RenderedMemoryIsAsciiWithOneLineFeed) {
  const df::DerivedFact f{"clm:1", "Zoé", "likes", "tea", "raw:1", "line1\nline2 \U0001F600", 1, ""};
  EXPECT_EQ(f.render(),
            "VESK-FACT/1|{\"claim_id\":\"clm:1\",\"object\":\"tea\",\"predicate\":\"likes\",\"source_raw_id\":\"raw:1\","
            "\"subject\":\"Zo\\u00e9\"}\nVESK-SOURCE/1|{\"id\":\"raw:1\",\"raw\":\"line1\\nline2 \\ud83d\\ude00\"}");
  EXPECT_EQ(f.result(), (Value{{"memory", f.render()}, {"score", 1.0}, {"id", "clm:1"}, {"created_at", ""}}));
  EXPECT_EQ(f.source_result(),
            (Value{{"memory", f.source_text}, {"score", 1.0}, {"id", "raw:1"}, {"created_at", ""}}));
  // Checked apart, because an equality between JSON numbers may hold for 1 and 1.0 alike.
  EXPECT_TRUE(f.result()["score"].is_number_float());
}

TEST(DerivedFact, DedupeKeyKeepsEveryLetter) {
  // Punctuation and runs of spaces become one space, the ends are trimmed and letters are lowered.
  EXPECT_EQ(df::dedupe_form("  ANN, the   Great!"), "ann the great");
  EXPECT_EQ(df::dedupe_form("?!..."), "");
  EXPECT_EQ(df::dedupe_form("Café au-lait"), "café au lait");  // the accented letter stays in its word
  // The claim id has no place in the key, so two claims that say the same about one source compare
  // equal.
  const auto key = fact("c1", "r1", "ANN!").dedupe_key();
  EXPECT_EQ(key, (std::array<std::string, 4>{"ann", "likes", "tea", "r1"}));
  EXPECT_EQ(fact("c1", "r1", "ann").dedupe_key(), key);
  EXPECT_NE(fact("c1", "R1").dedupe_key(), key);  // source ids compare exactly
  // Distinct people whose names differ only outside ASCII stay distinct.
  EXPECT_NE(fact("c1", "r1", "José").dedupe_key(), fact("c2", "r1", "Josè").dedupe_key());
  // If letters outside ASCII were dropped, both subjects would become empty and the two facts
  // would merge.
  EXPECT_NE(fact("c1", "r1", "张伟").dedupe_key(), fact("c2", "r1", "李娜").dedupe_key());
  EXPECT_EQ(fact("c1", "r1", "ZOË").dedupe_key(), fact("c2", "r1", "zoë").dedupe_key());
}

// A fact takes the fifth place behind four raw results, and its source leads those four. With a
// fact from r3, r3 comes first, r1, r2 and r4 fill up, and f1 is fifth. A source missing from the
// list is added and counts as one of the four, as x does. With two raw results the four cannot be
// reached, so the fact is left out.
TEST(Splice, PlacesEachFactAfterItsSourceAndTheRawFloor) {
  struct Case {
    const char* name;
    std::vector<Value> raw;
    std::vector<df::DerivedFact> facts;
    long long limit;
    std::vector<std::string> expected;
  };
  // A second fact needs four further raw results, and a source already placed is not repeated:
  // with f1 and f2 both from r3, the second group is r5 to r8, then f2. A duplicate fact gives its
  // place back to a raw result, so r9 ends that list.
  const std::vector<Case> cases = {
      {"source moves ahead", raws(10), {fact("f1", "r3")}, 5, quoted({"r3", "r1", "r2", "r4", "f1"})},
      {"source beyond the limit", raws(10), {fact("f1", "r9")}, 5, quoted({"r9", "r1", "r2", "r3", "f1"})},
      {"source not among the raw results", raws(3), {fact("f1", "x")}, 10, quoted({"x", "r1", "r2", "r3", "f1"})},
      {"one outside source for two facts", raws(8), {fact("f1", "x"), fact("f2", "x", "Bo")}, 10,
       quoted({"x", "r1", "r2", "r3", "f1", "r4", "r5", "r6", "r7", "f2"})},
      {"a fact without a source id", raws(10), {fact("f1", "")}, 5, quoted({"r1", "r2", "r3", "r4", "f1"})},
      {"too few raw results", raws(2), {fact("f1", "r1")}, 10, quoted({"r1", "r2"})},
      {"two facts at five and ten", raws(10), {fact("f1", "r2"), fact("f2", "r7", "Bo")}, 10,
       quoted({"r2", "r1", "r3", "r4", "f1", "r7", "r5", "r6", "r8", "f2"})},
      {"one source for two facts", raws(10), {fact("f1", "r3"), fact("f2", "r3", "Ann", "jam")}, 10,
       quoted({"r3", "r1", "r2", "r4", "f1", "r5", "r6", "r7", "r8", "f2"})},
      {"duplicates count once", raws(10), {fact("f1", "r3"), fact("f2", "r3", "ANN")}, 10,
       quoted({"r3", "r1", "r2", "r4", "f1", "r5", "r6", "r7", "r8", "r9"})},
      {"the same triple from two turns", raws(10), {fact("f1", "r3"), fact("f2", "r4")}, 10,
       quoted({"r3", "r1", "r2", "r4", "f1", "r5", "r6", "r7", "r8", "f2"})},
      {"limit below five", raws(10), {fact("f1", "r3")}, 4, quoted({"r1", "r2", "r3", "r4"})},
      {"limit zero", raws(10), {fact("f1", "r3")}, 0, {}},
      {"no facts", raws(3), {}, 10, quoted({"r1", "r2", "r3"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(df::splice_derived_facts(c.raw, c.facts, c.limit, "grounded-clm/1")), c.expected) << c.name;
  }
}

TEST(Splice, RawItemsWithoutOrWithRepeatedIds) {
  std::vector<Value> raw = raws(6);
  raw.insert(raw.begin() + 1, Value{{"memory", "no id"}});
  // This position counts from the list after the first insertion, so the order becomes r1, no id,
  // 0, r2.
  raw.insert(raw.begin() + 2, Value{{"id", 0}});
  raw.push_back({{"id", "r2"}, {"memory", "second r2"}});
  raw.push_back({{"id", 5}});
  raw.push_back({{"id", "5"}});
  // Eleven raw items go in and seven come out beside f1. The item without an id, the one with id
  // 0, the second r2 and the string "5", which counts as a repeat of the number 5, are left out.
  const auto out = df::splice_derived_facts(raw, {fact("f1", "r6")}, 10, "sentence-grounded-clm/1");
  EXPECT_EQ(ids(out), (std::vector<std::string>{"\"r6\"", "\"r1\"", "\"r2\"", "\"r3\"", "\"f1\"", "\"r4\"", "\"r5\"",
                                                "5"}));
  EXPECT_EQ(out[2]["memory"], "m");  // the first r2, not the later one
  // The early exits give the raw results back unfiltered.
  EXPECT_EQ(df::splice_derived_facts(raw, {fact("f1", "r6")}, 3, "grounded-clm/2"),
            std::vector<Value>(raw.begin(), raw.begin() + 3));
}

// The calls fix the order of the checks: the policy name first, then the exits for "off", for no
// facts and for a limit of zero, and a negative cap after those.
TEST(Splice, PolicyAndFactCap) {
  const std::vector<Value> raw = raws(50);
  // "off" returns the whole list of 50, past the limit of 10.
  EXPECT_EQ(df::splice_derived_facts(raw, {fact("f1", "r3")}, 10, "off"), raw);
  EXPECT_EQ(df::splice_derived_facts(raw, {fact("f1", "r3")}, 10, " Off ", -1), raw);
  EXPECT_EQ(df::splice_derived_facts(raw, {fact("f1", "r3")}, 10, "grounded-clm/1", 0),
            std::vector<Value>(raw.begin(), raw.begin() + 10));
  EXPECT_THROW(df::splice_derived_facts(raw, {fact("f1", "r3")}, 10, "grounded-clm/1", -1), vesk::py::ValueError);
  EXPECT_EQ(df::splice_derived_facts(raw, {}, 10, "grounded-clm/1", -1).size(), 10u);
  EXPECT_EQ(df::splice_derived_facts(raw, {fact("f1", "r3")}, 0, "grounded-clm/1", -1).size(), 0u);
  EXPECT_THROW(df::splice_derived_facts(raw, {}, 10, "grounded-clm/3"), vesk::py::ValueError);
  std::vector<df::DerivedFact> many;
  // Distinct subjects and sources keep duplicate removal out of the count, so the cap of 3
  // decides.
  for (int i = 1; i <= 12; ++i) many.push_back(fact("f" + std::to_string(i), "r" + std::to_string(i), "S" + std::to_string(i)));
  const auto out = df::splice_derived_facts(raw, many, 50, "grounded-clm/1", 3);
  int facts = 0;
  for (const Value& item : out) facts += item["id"].get<std::string>()[0] == 'f';
  EXPECT_EQ(facts, 3);
  // Facts count towards the limit: 3 facts and 47 raw results make 50.
  EXPECT_EQ(out.size(), 50u);
  EXPECT_EQ(out[4]["id"], "f1");
}

}  // namespace
