/*
 * Checks the DSL at each stage of its way from text to records: parse_scalar types a value,
 * parse_field splits a line, parse_blocks groups lines under their headers, and compile_dsl turns
 * blocks and entity lines into MIRL records. Expected values are largely compared as JSON text,
 * which also pins number types, and the direct .dump() calls pin key order too. Errors are checked
 * by class and often by exact message. The tests share constant input and two small helpers but no
 * changing state, so they can run in any order.
 */
#include "vesk_runtime/dsl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

namespace {

using vesk::dsl::compile_dsl;
using vesk::dsl::parse_blocks;
using vesk::dsl::parse_field;
using vesk::dsl::parse_scalar;
using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Status;
using vesk::py::Value;

// Reads JSON text into a value, for inputs that are easier to write as JSON than as nested
// initialisers.
Value J(const char* text) { return vesk::py::json_loads(text); }

// In this form the number 42 and the text "42" differ by their quotes, so a value of the wrong
// type cannot pass as equal.
std::string dump(const Value& v) { return vesk::py::canonical_json(v); }

// ---------------------------------------------------------------------------
// The worked example: an entity, a claim, a state and an exact pack.

const char* kExample =
    "entity service \"Billing Gateway\" as ent:gw\n"
    "claim clm:role:\n"
    "  subject ent:gw\n"
    "  predicate runs_in\n"
    "  object \"west region\"\n"
    "  confidence 0.9\n"
    "  evidence [span:1, span:2]\n"
    "state sta:gw:\n"
    "  target ent:gw\n"
    "  field level 3\n"
    "pack pack:gw:\n"
    "  include clm:role\n"
    "  mode exact\n";

// Follows one text with four statements through the whole compiler and checks each record in full,
// including the defaults the text never mentions.
TEST(DslCompile, WorkedExample) {
  IRBatch batch = compile_dsl(kExample);
  ASSERT_EQ(batch.records.size(), 4u);
  const MIRLRecord& ent = batch.records[0];
  const MIRLRecord& clm = batch.records[1];
  const MIRLRecord& sta = batch.records[2];
  const MIRLRecord& pack = batch.records[3];
  // No statement sets a namespace, scope or status, so these are the defaults of compile_dsl
  // itself.
  for (const MIRLRecord& r : batch.records) {
    EXPECT_EQ(r.ns, "local.default");
    EXPECT_EQ(r.scope, "project");
    EXPECT_EQ(r.status, Status::ASSERTED);
    EXPECT_EQ(r.ver, "mirl/0.1");
    EXPECT_TRUE(r.prov.empty());
    EXPECT_EQ(dump(r.ext), "{}");
    EXPECT_FALSE(r.t0 || r.t1);
    // Asserted here because the times are compared with each other further down, and two absent
    // times would compare equal.
    ASSERT_TRUE(r.created_at.has_value());
  }
  EXPECT_EQ(ent.kind, RecordKind::ENT);
  EXPECT_EQ(ent.id, "ent:gw");
  // Key order is part of the value: entity_type first.
  EXPECT_EQ(ent.attrs.dump(), R"({"entity_type":"service","label":"Billing Gateway"})");
  // Without a confidence field a record gets 1.0; the claim's 0.9 shows the other case.
  EXPECT_EQ(ent.conf, 1.0);
  EXPECT_TRUE(ent.evidence.empty());

  EXPECT_EQ(clm.kind, RecordKind::CLM);
  EXPECT_EQ(clm.id, "clm:role");
  EXPECT_EQ(clm.attrs.dump(), R"({"subject":"ent:gw","predicate":"runs_in","object":"west region"})");
  EXPECT_EQ(clm.conf, 0.9);
  EXPECT_EQ(clm.evidence, (std::vector<std::string>{"span:1", "span:2"}));

  EXPECT_EQ(sta.kind, RecordKind::STA);
  EXPECT_EQ(sta.id, "sta:gw");
  // The word after "field" becomes a key in the nested fields object, and its value is typed like
  // any other, so 3 stays an integer.
  EXPECT_EQ(sta.attrs.dump(), R"({"target":"ent:gw","fields":{"level":3}})");
  EXPECT_TRUE(sta.attrs["fields"]["level"].is_number_integer());
  EXPECT_EQ(sta.conf, 1.0);

  EXPECT_EQ(pack.kind, RecordKind::PACK);
  EXPECT_EQ(pack.id, "pack:gw");
  // "mode exact" is what makes reversible true; the include line ends up in refs. Lens, budget and
  // profile are defaults.
  EXPECT_EQ(pack.attrs.dump(),
            R"({"mode":"exact","lens":"general","budget":512,"refs":["clm:role"],"payload":{},)"
            R"("reversible":true,"token_cost":0,"profile":"default"})");
  EXPECT_TRUE(pack.evidence.empty());

  // Block records share one creation time, equal to their update time.
  EXPECT_EQ(clm.created_at, sta.created_at);
  EXPECT_EQ(sta.created_at, pack.created_at);
  // The entity is not part of this comparison, which covers the records made from blocks.
  for (const MIRLRecord* r : {&clm, &sta, &pack}) EXPECT_EQ(r->created_at, r->updated_at);
}

// ---------------------------------------------------------------------------
// Scalar grammar

TEST(DslScalar, Table) {
  // Each row gives the raw text and the JSON of the value it must become.
  struct Case {
    const char* text;
    const char* json;  // expected value, as canonical JSON
  };
  // Numbers allow a leading minus and need digits on both sides of a point, so "+7", ".5" and
  // "1e3" stay text. OBSERVED and Deleted_Soft are lower-cased, but quotes protect them. Quoting
  // removes the outer pair alone: "a"b" keeps its inner quote. List items are cut at commas
  // without regard to quotes, so ["x,y"] gives two items, each with half of the quotes. Empty
  // items are kept, and an unclosed bracket leaves plain text.
  const Case cases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"007", "7"},
      {"-0", "0"},
      {"0.9", "0.9"},
      {"-0.25", "-0.25"},
      {"007.10", "7.1"},
      {"+7", "\"+7\""},
      {"1e3", "\"1e3\""},
      {".5", "\".5\""},
      {"5.", "\"5.\""},
      {"1.2.3", "\"1.2.3\""},
      {"+1.5", "\"+1.5\""},
      {"1_000", "\"1_000\""},
      {"-", "\"-\""},
      {"OBSERVED", "\"observed\""},
      {"Deleted_Soft", "\"deleted_soft\""},
      {"\"42\"", "\"42\""},
      {"\"OBSERVED\"", "\"OBSERVED\""},
      {"\"", "\"\""},
      {"\"\"", "\"\""},
      {"\"a\"b\"", "\"a\\\"b\""},
      {"true", "\"true\""},
      {"null", "\"null\""},
      {"  padded text  ", "\"padded text\""},
      {"hello   world", "\"hello   world\""},
      {"[a, b]", "[\"a\",\"b\"]"},
      {"[]", "[]"},
      {"[ ]", "[]"},
      {"[a,,b]", "[\"a\",\"\",\"b\"]"},
      {"[\"x,y\"]", "[\"\\\"x\",\"y\\\"\"]"},
      {"[[a]]", "[[\"a\"]]"},
      {"[1, 2.5, observed, \"q\"]", "[1,2.5,\"observed\",\"q\"]"},
      {"[a", "\"[a\""},
      // Unicode decimal digits count by their value.
      {"\xD9\xA1\xD9\xA2", "12"},
      {"\xD9\xA1.\xD9\xA5", "1.5"},
      // Beyond 64 bits an integer literal is the exact integer, as int() gives.
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-\xD9\xA1" "000000000000000000000000000000", "-1000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dump(parse_scalar(c.text)), c.json) << c.text;
  }
  // The type matters apart from the value, since integers and floats print differently in the
  // records.
  EXPECT_TRUE(parse_scalar("0.9").is_number_float());
  EXPECT_TRUE(parse_scalar("9").is_number_integer());
}

// Deeply nested input must end in a ValueError that a caller can catch, not in an exhausted stack.
// The limit lies somewhere between the two depths tried here: 50 passes and 5000 does not.
TEST(DslScalar, NestingIsBounded) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_THROW(parse_scalar(deep), vesk::py::ValueError);
  // Built from 50 opening brackets, one letter and 50 closing ones, so the depth is known and the
  // brackets match.
  std::string ok(50, '[');
  ok += "x" + std::string(50, ']');
  EXPECT_NO_THROW(parse_scalar(ok));
}

// The two predicates agree with the table above: one minus at most, no exponent, and digits before
// the point. The empty string is not an integer.
TEST(DslScalar, NumberTests) {
  EXPECT_TRUE(vesk::dsl::is_int_literal("-12"));
  EXPECT_FALSE(vesk::dsl::is_int_literal("--1"));
  EXPECT_FALSE(vesk::dsl::is_int_literal(""));
  EXPECT_TRUE(vesk::dsl::is_float_literal("1.5"));
  EXPECT_FALSE(vesk::dsl::is_float_literal("1.5e3"));
  EXPECT_FALSE(vesk::dsl::is_float_literal("-.5"));
}

// ---------------------------------------------------------------------------
// Field lines

TEST(DslField, SplitsAtSpaces) {
  // The line is cut at its first space. The value is trimmed at its ends, but the spaces inside it
  // remain.
  auto [k1, v1] = parse_field("subject hello   world");
  EXPECT_EQ(k1, "subject");
  EXPECT_EQ(v1, "hello   world");
  auto [k2, v2] = parse_field("subject  trimmed");
  EXPECT_EQ(v2, "trimmed");
  // The key "field" is special: its value comes back as a pair of name and typed value, which the
  // block pass then files under the name.
  auto [k3, v3] = parse_field("field level 3");
  EXPECT_EQ(k3, "field");
  EXPECT_EQ(dump(v3), R"(["level",3])");
  // After "field" and one space the rest is " x". It is cut again at its first space, which leaves
  // an empty name.
  auto [k4, v4] = parse_field("field  x");  // empty name, value x
  EXPECT_EQ(dump(v4), R"(["","x"])");
  auto [k5, v5] = parse_field("field name  5");  // value text " 5", trimmed
  EXPECT_EQ(dump(v5), R"(["name",5])");
  // Keys are taken as written, with their case and even with a tab inside.
  auto [k6, v6] = parse_field("Key\tx y");  // a tab does not split
  EXPECT_EQ(k6, "Key\tx");
  EXPECT_EQ(v6, "y");
}

TEST(DslField, Errors) {
  struct Case {
    const char* line;
    const char* message;
  };
  // A line without any space has no value to split off. "field name" gets past that first split
  // but lacks a value of its own, hence the separate message.
  const Case cases[] = {
      {"subject\tvalue", "Invalid field line: subject\tvalue"},
      {"field", "Invalid field line: field"},
      {"field name", "field entries require key and value: field name"},
  };
  for (const Case& c : cases) {
    try {
      parse_field(c.line);
      // Reached when nothing was thrown. It records the failure and goes on, so one bad row does
      // not hide the others.
      ADD_FAILURE() << c.line;
    } catch (const vesk::py::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// ---------------------------------------------------------------------------
// Block pass

TEST(DslBlocks, Layout) {
  // Text without a block header yields no blocks; entity lines are accepted but are not reported
  // here, since they are not blocks.
  EXPECT_TRUE(parse_blocks("").empty());
  EXPECT_TRUE(parse_blocks("\n# only a comment\n   \nentity a \"A\" as ent:a\n").empty());

  // One text combines the layout rules, with the reason for each line beside it.
  auto blocks = parse_blocks(
      "  claim clm:a:   \n"          // indented header, trailing blanks
      "  # comment inside\n"
      "\n"
      "  subject s\n"
      "    entity person \"Ann\" as ent:ann\n"  // entity line: neither ends nor joins the block
      "  predicate p # not a comment\n"
      "claim clm:a:\n"                           // same identifier: a second block
      "claim a:b:c::\n");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].kind, "claim");
  EXPECT_EQ(blocks[0].identifier, "clm:a");
  // The # inside the value stays, because a comment has to begin its line. The fields before and
  // after the entity line land in the same block.
  EXPECT_EQ(blocks[0].fields.dump(), R"({"subject":"s","predicate":"p # not a comment"})");
  EXPECT_EQ(blocks[1].identifier, "clm:a");
  // Repeating an identifier starts a new block with empty fields; nothing is merged with the
  // first.
  EXPECT_EQ(blocks[1].fields.dump(), "{}");
  // The header gives up one closing colon, so "a:b:c::" keeps the other three.
  EXPECT_EQ(blocks[2].identifier, "a:b:c:");
}

TEST(DslBlocks, LineBoundaries) {
  // CR LF, CR, VT, FF, NEL, U+2028 all end lines.
  auto blocks = parse_blocks("claim c:\r\n  a 1\r  b 2\v  c 3\f  d 4\xC2\x85  e 5\xE2\x80\xA8  f 6");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].fields.dump(), R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})");
}

TEST(DslBlocks, Collection) {
  // Repeated keys follow three rules: include collects, field entries merge by name, and other
  // keys such as mode take the last value.
  auto blocks = parse_blocks(
      "pack p:\n"
      "  include a\n"
      "  mode x\n"
      "  include [b, c]\n"
      "  mode y\n"
      "state s:\n"
      "  field k 1\n"
      "  field j 2\n"
      "  field k 3\n");
  ASSERT_EQ(blocks.size(), 2u);
  // Each include adds one item, so a bracketed list stays nested and is not spread into the outer
  // list.
  EXPECT_EQ(blocks[0].fields.dump(), R"({"include":["a",["b","c"]],"mode":"y"})");
  // The second k replaces the value but keeps its first position, which is why k still precedes j.
  EXPECT_EQ(blocks[1].fields.dump(), R"({"fields":{"k":3,"j":2}})");
}

TEST(DslBlocks, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Headers are case-sensitive and allow no blank before the colon. A field needs at least two
  // spaces of indentation; a tab or a single space does not count. Layout messages quote the line
  // with its indentation but without trailing blanks, whereas field messages quote it trimmed on
  // both sides. The last row shows that a non-breaking space also counts as blank, so it cannot
  // serve as a value.
  const Case cases[] = {
      {"subject x\n", "Unexpected DSL line outside block: subject x"},
      {"  stray  \n", "Unexpected DSL line outside block:   stray"},
      {"entity person Ann as ent:ann\n", "Unexpected DSL line outside block: entity person Ann as ent:ann"},
      {"Claim c:\n", "Unexpected DSL line outside block: Claim c:"},
      {"claim c :\n", "Unexpected DSL line outside block: claim c :"},
      {"claim c:\n\tsubject x\n", "Block field must be indented: \tsubject x"},
      {"claim c:\n subject x   \n", "Block field must be indented:  subject x"},
      {"claim c:\nsubject x\n", "Block field must be indented: subject x"},
      {"claim c:\n  subject\tx\n", "Invalid field line: subject\tx"},
      {"state s:\n  field   \n", "Invalid field line: field"},
      {"state s:\n  field name  \n", "field entries require key and value: field name"},
      {"state s:\n  field name \xC2\xA0\n", "field entries require key and value: field name"},
  };
  for (const Case& c : cases) {
    try {
      parse_blocks(c.text);
      ADD_FAILURE() << c.text;
    } catch (const vesk::py::ValueError& e) {
      // The streamed input names the failing row, as the messages alone are similar.
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

// With its label unquoted this is no entity line, so inside a block it falls back to a field
// called "entity". Outside a block the same kind of line is a syntax error.
TEST(DslBlocks, MalformedEntityInsideBlockIsAField) {
  auto blocks = parse_blocks("claim c:\n  entity person Ann as ent:ann extra\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].fields.dump(), R"({"entity":"person Ann as ent:ann extra"})");
}

// "fields 5" puts an integer in the slot where field entries gather, and the next line then tries
// to store a key in it. The message follows Python's wording for that mistake.
TEST(DslBlocks, FieldEntryAfterScalarFieldsIsTypeError) {
  try {
    parse_blocks("state s:\n  fields 5\n  field a 1\n");
    // Ends the test if the text was accepted, since the expected exception would then be missing.
    FAIL();
  } catch (const vesk::py::TypeError& e) {
    EXPECT_STREQ(e.what(), "'int' object does not support item assignment");
  }
}

// ---------------------------------------------------------------------------
// Compilation

TEST(DslCompile, EmptyAndCommentsOnly) {
  // Input with nothing to compile gives an empty batch and no error.
  EXPECT_TRUE(compile_dsl("").records.empty());
  EXPECT_TRUE(compile_dsl("# c\n\n   # d\n").records.empty());
}

TEST(DslCompile, EntitiesFirstAndCallNamespace) {
  // The entities stand after the claim header on purpose: all entity records still come before the
  // block records. The last two arguments are the namespace and scope of the call.
  IRBatch b = compile_dsl(
      "claim c:\n"
      "  namespace other.ns\n"
      "  scope user\n"
      "  ns ignored\n"
      "  entity x \"In Block\" as ent:in\n"
      "entity t \"After\" as ent:after   \n",
      "acme.team", "thread");
  ASSERT_EQ(b.records.size(), 3u);
  EXPECT_EQ(b.records[0].id, "ent:in");
  EXPECT_EQ(b.records[1].id, "ent:after");
  EXPECT_EQ(b.records[2].id, "c");
  // Even the entity written inside the block takes the call's namespace and scope, not those of
  // the block around it.
  EXPECT_EQ(b.records[0].ns, "acme.team");
  EXPECT_EQ(b.records[0].scope, "thread");
  // The block's own "namespace" and "scope" fields override the call's values, and the "ns" line
  // does not change that.
  EXPECT_EQ(b.records[2].ns, "other.ns");
  EXPECT_EQ(b.records[2].scope, "user");
  // The entity line inside the block left its fields alone.
  EXPECT_EQ(b.records[2].attrs.dump(), R"({"subject":null,"predicate":null,"object":null})");
}

// The header alone is enough, even without a final line break. The missing parts are stored as
// nulls, so the three keys are present in the claim regardless.
TEST(DslCompile, BareClaimDefaults) {
  IRBatch b = compile_dsl("claim clm:x:");
  ASSERT_EQ(b.records.size(), 1u);
  const MIRLRecord& r = b.records[0];
  EXPECT_EQ(r.kind, RecordKind::CLM);
  EXPECT_EQ(r.attrs.dump(), R"({"subject":null,"predicate":null,"object":null})");
  EXPECT_EQ(r.conf, 1.0);
  EXPECT_EQ(r.status, Status::ASSERTED);
  EXPECT_TRUE(r.prov.empty() && r.evidence.empty());
}

// Lists the attributes of the block kinds, in order, with and without their optional fields.
TEST(DslCompile, KindsAndAttributes) {
  struct Case {
    const char* text;
    RecordKind kind;
    const char* attrs;
  };
  const Case cases[] = {
      {"raw r:", RecordKind::RAW, R"({"source_ref":"dsl://r","content":""})"},
      {"raw r:\n  source 5\n  text hi there", RecordKind::RAW, R"({"source_ref":5,"content":"hi there"})"},
      {"span s:\n  raw r\n  start 2.9\n  end \"7\"", RecordKind::SPAN, R"({"raw_id":"r","start":2,"end":7})"},
      {"span s:", RecordKind::SPAN, R"({"raw_id":null,"start":0,"end":0})"},
      {"state s:", RecordKind::STA, R"({"target":null,"fields":{}})"},
      {"pack p:\n  mode EXACT\n  lens 5\n  budget -1\n  profile 1.5", RecordKind::PACK,
       R"({"mode":"EXACT","lens":"5","budget":-1,"refs":[],"payload":{},"reversible":false,"token_cost":0,"profile":"1.5"})"},
      {"pack p:\n  include [a, b]\n  include c", RecordKind::PACK,
       R"({"mode":"context","lens":"general","budget":512,"refs":[["a","b"],"c"],"payload":{},"reversible":false,"token_cost":0,"profile":"default"})"},
      {"retrieve f:\n  op delete\n  query q\n  lens 5", RecordKind::FLOW,
       R"({"op":"search","query":"q","lens":5,"budget":10})"},
      {"retrieve f:\n  budget 2.9", RecordKind::FLOW, R"({"op":"search","query":null,"lens":"general","budget":2})"},
      {"rel r:\n  src a\n  predicate p\n  dst b", RecordKind::REL, R"({"src":"a","predicate":"p","dst":"b"})"},
      {"symbol y:\n  symbol S\n  expansion long words", RecordKind::SYM,
       R"({"symbol":"S","expansion":"long words"})"},
  };
  for (const Case& c : cases) {
    IRBatch b = compile_dsl(c.text);
    // Fatal, because the lines below read the first record.
    ASSERT_EQ(b.records.size(), 1u) << c.text;
    EXPECT_EQ(b.records[0].kind, c.kind) << c.text;
    EXPECT_EQ(b.records[0].attrs.dump(), c.attrs) << c.text;
  }
}

TEST(DslCompile, StatusConfidenceEvidence) {
  // Compiles one claim with the given field lines. The checked at(0) throws if no record came out,
  // instead of reading past the end.
  auto one = [](const std::string& body) { return compile_dsl("claim c:\n" + body).records.at(0); };
  EXPECT_EQ(one("  status OBSERVED").status, Status::OBSERVED);
  EXPECT_EQ(one("  status observed").status, Status::OBSERVED);
  // When both spellings are present, "confidence" wins in either order.
  EXPECT_EQ(one("  confidence 0.4\n  conf 0.2").conf, 0.4);
  EXPECT_EQ(one("  conf 0.2\n  confidence 0.4").conf, 0.4);
  EXPECT_EQ(one("  conf 0.2").conf, 0.2);
  // The scalar grammar leaves 1e-3 as text, but the confidence is then converted to a float, so
  // the exponent works here.
  EXPECT_EQ(one("  confidence 1e-3").conf, 0.001);
  EXPECT_EQ(one("  confidence .5").conf, 0.5);
  // A confidence above 1 is carried through; the compiler does not clamp it.
  EXPECT_EQ(one("  confidence 2").conf, 2.0);
  // A single value is treated as a list of one.
  EXPECT_EQ(one("  evidence span:1").evidence, (std::vector<std::string>{"span:1"}));
  // Items become text: the integer gives "1", the float "2.0", and 1e-05 was text from the start.
  EXPECT_EQ(one("  evidence [1, 2.0, 1e-05]").evidence, (std::vector<std::string>{"1", "2.0", "1e-05"}));
  // A quoted empty string is still a value, so the list has one empty item and is not itself
  // empty.
  EXPECT_EQ(one("  evidence \"\"").evidence, (std::vector<std::string>{""}));
  // A nested list is turned into text as Python would print it, quotes included.
  EXPECT_EQ(one("  prov [a, [b]]").prov, (std::vector<std::string>{"a", "['b']"}));
  // Commas inside brackets split too.
  EXPECT_EQ(one("  prov [a, [b, c]]").prov, (std::vector<std::string>{"a", "[b", "c]"}));
}

TEST(DslCompile, ConversionErrors) {
  struct Case {
    const char* text;
    // Tells which of the two error classes the row expects. A null message means that the class
    // alone is checked.
    bool type_error;
    const char* message;
  };
  // The quoted OBSERVED keeps its capitals and is refused as a status, although the unquoted word
  // is accepted. Text that cannot be converted is a value error, and a list where a number is
  // needed is a type error.
  const Case cases[] = {
      {"claim c:\n  status \"OBSERVED\"", false, "'OBSERVED' is not a valid Status"},
      {"claim c:\n  status 5", false, "'5' is not a valid Status"},
      {"claim c:\n  confidence high", false, "could not convert string to float: 'high'"},
      {"claim c:\n  conf [1]", true, "float() argument must be a string or a real number, not 'list'"},
      {"span s:\n  start abc", false, "invalid literal for int() with base 10: 'abc'"},
      {"pack p:\n  budget [1]", true, nullptr},
      {"state s:\n  fields 5", true, nullptr},
  };
  for (const Case& c : cases) {
    try {
      compile_dsl(c.text);
      ADD_FAILURE() << c.text;
    } catch (const vesk::py::TypeError& e) {
      // Both handlers compare the flag, so an error of the wrong class is reported with its
      // message and does not end the loop.
      EXPECT_TRUE(c.type_error) << c.text << ": " << e.what();
      if (c.message) EXPECT_STREQ(e.what(), c.message);
    } catch (const vesk::py::ValueError& e) {
      EXPECT_FALSE(c.type_error) << c.text << ": " << e.what();
      if (c.message) EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(DslCompile, SyntaxErrorBeforeAnyRecord) {
  // The last line is not indented and is no header. The valid entity and claim before it do not
  // matter: the call throws and gives no partial batch.
  EXPECT_THROW(compile_dsl("entity a \"A\" as ent:a\nclaim c:\n  status observed\nbad\n"), vesk::py::ValueError);
}

// Takes a pointer so that an absent field can be told from an empty one; null gives an empty list.
TEST(DslCompile, EnsureList) {
  EXPECT_TRUE(vesk::dsl::ensure_list(nullptr).empty());
  Value v = J(R"([1, "a", [2]])");
  EXPECT_EQ(vesk::dsl::ensure_list(&v), (std::vector<std::string>{"1", "a", "[2]"}));
  // The value is 1.5e16, which Python prints with an exponent and a plus sign; the list item must
  // have the same form.
  Value f = 1e16 * 1.5;
  EXPECT_EQ(vesk::dsl::ensure_list(&f), (std::vector<std::string>{"1.5e+16"}));
}

}  // namespace

namespace {

// Big integers must not wrap, saturate or turn into floats on their way into a record, except
// where the text itself was a float.
TEST(DslCompile, OutOfRangeIntegers) {
  // Integers beyond 64 bits are carried exactly into the record, as the host's int() keeps them.
  EXPECT_EQ(dump(compile_dsl("pack p:\n  budget 99999999999999999999").records.at(0).attrs["budget"]),
            "99999999999999999999");
  // The ".0" makes this a float literal, so the digits are first rounded to the nearest double and
  // then cut to an integer.
  EXPECT_EQ(dump(compile_dsl("span s:\n  end 1" + std::string(40, '0') + ".0").records.at(0).attrs["end"]),
            "10000000000000000303786028427003666890752");  // int(1e40): the float's exact value
  // Checks the written line as well, because exact digits in the attribute would be of little use
  // if the text output lost them.
  EXPECT_NE(compile_dsl("span s:\n  end -" + std::string(30, '9')).records.at(0).to_text_line().find(
                "\"end\":-" + std::string(30, '9')),
            std::string::npos);
  // The host's limit on the length of integer text holds here too.
  EXPECT_THROW(parse_scalar(std::string(5000, '1')), vesk::py::ValueError);
  // As a confidence the same text is a float.
  EXPECT_EQ(compile_dsl("claim c:\n  conf 99999999999999999999").records.at(0).conf, 1e20);
}

}  // namespace
