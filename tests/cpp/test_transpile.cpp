// The script transpiler: the script text, id order and the quoting of ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vesk_runtime/transpile.hpp"

namespace {

using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Value;
using vesk::transpile::python_list_literal;
using vesk::transpile::transpile_python;

std::vector<MIRLRecord> records_with_ids(const std::vector<std::string>& ids) {
  std::vector<MIRLRecord> out;
  for (const auto& id : ids) out.push_back(vesk::mirl::make_record(id, RecordKind::CLM));
  return out;
}

std::string script_for(const std::string& id_literal) {
  return "from vesk import VeskRuntime\n"
         "\n"
         "runtime = VeskRuntime()\n"
         "record_ids = " + id_literal + "\n"
         "pack = runtime.pack_ir(record_ids=record_ids, lens=\"workflow\", mode=\"context\")\n"
         "print(pack.to_dict())";
}

TEST(TranspilePython, NoRecords) {
  const auto artifact = transpile_python({});
  EXPECT_EQ(artifact.target, "python");
  EXPECT_EQ(artifact.body, script_for("[]"));
  EXPECT_EQ(artifact.metadata, (Value{{"record_ids", Value::array()}}));
}

TEST(TranspilePython, IdsInCodePointOrderInScriptAndMetadata) {
  const auto artifact = transpile_python(records_with_ids({"raw:a", "clm:b", "ent:c"}));
  EXPECT_EQ(artifact.body, script_for("['clm:b', 'ent:c', 'raw:a']"));
  EXPECT_EQ(artifact.metadata.dump(), R"({"record_ids":["clm:b","ent:c","raw:a"]})");
  // The body has six lines, the second empty, and no final line feed.
  EXPECT_EQ(std::count(artifact.body.begin(), artifact.body.end(), '\n'), 5);
  EXPECT_NE(artifact.body.back(), '\n');
}

TEST(TranspilePython, OrderIsByCodePointAndKeepsDuplicates) {
  // Digits before upper case before lower case; é (U+00E9) after every ASCII letter;
  // a shorter prefix before its extensions.
  const auto artifact = transpile_python(records_with_ids({"b", "\xC3\xA9", "a", "B", "1", "ab", "a"}));
  EXPECT_EQ(artifact.metadata["record_ids"], (Value::array({"1", "B", "a", "a", "ab", "b", "\xC3\xA9"})));
  EXPECT_EQ(artifact.body, script_for("['1', 'B', 'a', 'a', 'ab', 'b', '\xC3\xA9']"));
}

TEST(TranspilePython, ListLiteralQuotesAndEscapesAsTheHostPrintsIt) {
  struct Case {
    std::string id;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"it's", "\"it's\""},
      {"say \"hi\" it's", "'say \"hi\" it\\'s'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b", "'a\\\\b'"},
      {"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {"\x07\x7f", "'\\x07\\x7f'"},
      {"\xC2\xA0", "'\\xa0'"},                  // no-break space
      {"\xC2\x85", "'\\x85'"},                  // next line (a control)
      {"\xE2\x80\xA8", "'\\u2028'"},            // line separator
      {"\xE2\x80\x8B", "'\\u200b'"},            // zero-width space (format)
      {"\xE3\x80\x80", "'\\u3000'"},            // ideographic space
      {"\xEE\x80\x80", "'\\ue000'"},            // private use
      {"\xCD\xB8", "'\\u0378'"},                // unassigned
      {"\xF3\xB0\x80\x80", "'\\U000f0000'"},    // private use, plane 15
      {"a b", "'a b'"},                         // the ordinary blank stands
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "'caf\xC3\xA9 \xF0\x9F\x98\x80'"},  // printable non-ASCII stands
      {"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(python_list_literal({c.id}), "[" + c.literal + "]") << c.id;
  }
  EXPECT_EQ(python_list_literal({"a", "it's", "b"}), "['a', \"it's\", 'b']");
}

}  // namespace
