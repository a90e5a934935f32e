// Concept normalisation, bounded texts, the result value and the identity helpers.
#include <gtest/gtest.h>

#include "vesk_runtime/jspace/results.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace {

using namespace vesk;
using jspace::normalize_concepts;
using py::json_loads;

// Checks how raw concept lists become bounded records, and how the result value and the identity
// helpers behave. JSON text goes through json_loads and normalize_concepts, and dump joins the
// records into one compact string, so key order and number format are compared along with the
// values. Most unusable entries and fields are dropped quietly, whereas an input that is not a
// list, or an integer score too large for a double, throws. The tests share no state.
std::string dump(const std::vector<py::Value>& records) {
  py::Value a = py::Value::array();
  for (const auto& r : records) a.push_back(r);
  return py::compact_json(a);
}

TEST(JSpaceConcepts, NonListsAreRefused) {
  // An object that contains a concepts list is refused too: the caller has to take the list out of
  // the response first.
  for (const char* raw : {"null", "{}", R"({"concepts":[]})", "\"x\"", "3"}) {
    try {
      normalize_concepts(json_loads(raw));
      ADD_FAILURE() << raw;
    } catch (const py::ValueError& e) {
      EXPECT_STREQ(e.what(), "J-lens adapter response must contain a concepts list");
    }
  }
  EXPECT_TRUE(normalize_concepts(py::Value::array()).empty());
}

TEST(JSpaceConcepts, EntriesNormaliseAsTheTableSays) {
  // In the score row 1.7 is cut to 1.0 and -2 raised to 0.0, true counts as 1.0 and NaN becomes
  // 0.0. The strings "0.5" and " inf " are parsed as numbers, while "high" and null lose just the
  // score and the entry stays.
  const std::pair<const char*, const char*> cases[] = {
      // position defaults follow the input list, not the output
      {R"([{"label":"a"},"x",7,{"label":"b"}])", R"([{"label":"a","id":"concept:0"},{"label":"b","id":"concept:3"}])"},
      // an unusable id is defaulted after the other keys; an empty id is kept
      {R"([{"id":5,"label":"a"},{"id":"","label":"b"}])", R"([{"label":"a","id":"concept:0"},{"id":"","label":"b"}])"},
      // empty or null labels drop the entry
      {R"([{"label":""},{"label":null},{"id":"x"}])", "[]"},
      // unknown keys, other letter case and container values drop only the key
      {R"([{"Label":"no","label":"yes","extra":1,"module":[1],"source":{"a":1}}])",
       R"([{"label":"yes","id":"concept:0"}])"},
      // scores
      {R"([{"label":"a","score":"0.5"},{"label":"b","score":1.7},{"label":"c","score":-2},{"label":"d","score":true},
          {"label":"e","score":"high"},{"label":"f","score":null},{"label":"g","score":NaN},
          {"label":"h","score":0.12345678},{"label":"i","score":" inf "},{"label":"j","score":-Infinity}])",
       R"([{"label":"a","score":0.5,"id":"concept:0"},{"label":"b","score":1.0,"id":"concept:1"},)"
       R"({"label":"c","score":0.0,"id":"concept:2"},{"label":"d","score":1.0,"id":"concept:3"},)"
       R"({"label":"e","id":"concept:4"},{"label":"f","id":"concept:5"},{"label":"g","score":0.0,"id":"concept:6"},)"
       R"({"label":"h","score":0.123457,"id":"concept:7"},{"label":"i","score":1.0,"id":"concept:8"},)"
       R"({"label":"j","score":0.0,"id":"concept:9"}])"},
      // layers and ranks
      {R"([{"label":"a","layer":12,"rank":-3},{"label":"b","layer":250000,"rank":-250000},
          {"label":"c","layer":true,"rank":3.5},{"label":"d","layer":3.0,"rank":null},{"label":"e","layer":"12"},
          {"label":"f","layer":123456789012345678901234567890,"rank":-123456789012345678901234567890}])",
       R"([{"label":"a","layer":12,"rank":-3,"id":"concept:0"},{"label":"b","layer":100000,"rank":-100000,"id":"concept:1"},)"
       R"({"label":"c","id":"concept:2"},{"label":"d","id":"concept:3"},{"label":"e","layer":"12","id":"concept:4"},)"
       R"({"label":"f","layer":100000,"rank":-100000,"id":"concept:5"}])"},
      // a repeated key keeps its first place and its last value
      {R"([{"label":"a","id":"x","label":"b"}])", R"([{"label":"b","id":"x"}])"},
  };
  // In the layer and rank row integers are clamped to plus or minus 100000, even those too big for
  // 64 bits. Booleans, null and floats, 3.0 included, drop the key, but the string "12" is kept as
  // a string.
  for (auto [in, out] : cases) EXPECT_EQ(dump(normalize_concepts(json_loads(in))), out) << in;
}

TEST(JSpaceConcepts, OnlyTheFirst128ElementsAreConsidered) {
  py::Value list = py::Value::array();
  for (int i = 0; i < 200; ++i) list.push_back(json_loads(R"({"label":"c"})"));
  EXPECT_EQ(normalize_concepts(list).size(), 128u);
  // An unusable element still uses up one of the 128 places: 128 less one gives 127 records, and
  // element 128 does not move up to fill the gap. The last id therefore stays concept:127.
  list[5] = "not a dict";
  const auto records = normalize_concepts(list);
  ASSERT_EQ(records.size(), 127u);
  EXPECT_EQ(records.back()["id"], "concept:127");
}

TEST(JSpaceConcepts, TextsAreCutInCodePoints) {
  std::string label;
  // 300 characters but 600 bytes. A cut at 240 bytes would leave 120 characters, so the check
  // below tells the two ways of counting apart.
  for (int i = 0; i < 300; ++i) label += "\xc3\xa9";  // é
  py::Value entry = py::Value::object();
  entry["label"] = label;
  // Description and id have limits of their own, 1024 and 160, while the label is cut at 240.
  entry["description"] = std::string(5000, 'd');
  entry["id"] = std::string(170, 'i');
  const auto records = normalize_concepts(py::Value::array({entry}));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(py::cp_len(records[0]["label"].get<std::string>()), 240u);
  EXPECT_EQ(records[0]["description"].get<std::string>().size(), 1024u);
  EXPECT_EQ(records[0]["id"].get<std::string>().size(), 160u);
}

TEST(JSpaceConcepts, HugeIntegerScoreOverflows) {
  // An integer of 400 digits is beyond the double range of about 1.8e308. Infinity is clamped to
  // 1.0, but this conversion throws and the whole list is lost with it.
  std::string digits(400, '9');
  EXPECT_THROW(normalize_concepts(json_loads("[{\"label\":\"a\",\"score\":" + digits + "}]")), py::OverflowError);
}

TEST(JSpaceConcepts, BoundedTextLimitsAndRefusal) {
  EXPECT_EQ(jspace::bounded_text(std::string(300, 'x'), "module").size(), 240u);
  EXPECT_EQ(jspace::bounded_text(std::string(300, 'x'), "rank").size(), 240u);
  // Blanks at the ends are kept; the function cuts but does not trim.
  EXPECT_EQ(jspace::bounded_text("  keep  ", "label"), "  keep  ");
  try {
    // The field name passed in becomes part of the message.
    jspace::bounded_text(3, "label");
    FAIL();
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "J-lens concept label must be a string");
  }
}

TEST(JSpaceResult, ToDictOrderAndCopies) {
  const jspace::JLensResult r("remote_authenticated_worker", "m", "r", std::string(64, 'a'), std::string(64, 'b'),
                              normalize_concepts(json_loads(R"([{"label":"x"}])")));
  py::Value d = r.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // The keys come out in insertion order, which is also the order of the serialised text.
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "model", "revision", "model_artifact_hash",
                                            "lens_artifact_hash", "identity_verified", "concepts"}));
  // to_dict must copy the concepts deeply, or this write would reach into the const result.
  d["concepts"][0]["label"] = "changed";
  EXPECT_EQ(r.concepts()[0]["label"], "x");
  EXPECT_TRUE(r.identity_verified());
  EXPECT_EQ(r, jspace::JLensResult(r));
}

TEST(JSpaceIdentity, Sha256ShapeAndRefHash) {
  const std::string hex = "feb38b94176ce581c18b93490f78fa42538e3180299c32c3ddc5d1e5b1d94d97";
  EXPECT_EQ(jspace::ref_hash("Qwen/Qwen2.5-0.5B-Instruct", "main"), hex);
  // Both pairs join to a@b@c before hashing, so the hash does not tell where the model ends and
  // the revision begins.
  EXPECT_EQ(jspace::ref_hash("a@b", "c"), jspace::ref_hash("a", "b@c"));
  EXPECT_TRUE(jspace::valid_sha256(hex));
  EXPECT_TRUE(jspace::valid_sha256(py::upper(hex)));
  // Two of these have the wrong length, 63 and 65. The other two are 64 characters long, so a
  // length check alone would let the g and the blank through.
  for (const std::string& bad : {hex.substr(1), hex + "0", "g" + hex.substr(1), " " + hex.substr(1)})
    EXPECT_FALSE(jspace::valid_sha256(bad)) << bad;
}

}  // namespace
