// Symbol maps, namespace chains, abbreviation, proposal and the nursery export.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/symbols.hpp"

namespace {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Status;
using vesk::py::Value;
namespace s = vesk::symbols;

// Only the id, kind, namespace and attributes are set here; other fields keep what make_record
// gives them, so a test that needs another scope sets it on the returned record.
MIRLRecord rec(std::string id, RecordKind kind, std::string ns, Value attrs) {
  MIRLRecord r = vesk::mirl::make_record(std::move(id), kind);
  r.ns = std::move(ns);
  r.attrs = std::move(attrs);
  return r;
}

MIRLRecord sym(std::string id, std::string ns, Value symbol, Value expansion, std::optional<Value> ambiguity) {
  Value attrs = {{"symbol", symbol}, {"expansion", expansion}};
  // std::nullopt leaves the key out, while Value(nullptr) stores a null under it. The two are
  // different inputs: the malformed-ambiguity test needs the stored null to provoke a warning.
  if (ambiguity) attrs["ambiguity"] = *ambiguity;
  return rec(std::move(id), RecordKind::SYM, std::move(ns), std::move(attrs));
}

// Returns the entries in map order, so comparing against a vector checks the order of insertion as
// well as the contents.
std::vector<std::pair<std::string, std::string>> pairs(const vesk::py::OrderedTextMap& m) { return m.entries(); }

// Collects warnings of the symbols logger.
struct CaptureSink : vesk::py::LogSink {
  // Held while emit appends. The test reads messages without it, after the sink has been detached.
  std::mutex mu;
  std::vector<std::string> messages;
  // Judges by logger name alone and ignores the level, so the expected message count does not
  // depend on the severity the runtime picks.
  bool enabled(const std::string& logger, vesk::py::LogLevel) override { return logger == "vesk_runtime.symbols"; }
  void emit(const std::string&, vesk::py::LogLevel, const std::string& format, const std::vector<Value>& args) override {
    std::lock_guard<std::mutex> lock(mu);
    // Stores the rendered text rather than the format string, so a test can search for argument
    // values such as a record id.
    messages.push_back(vesk::py::percent_format(format, args));
  }
};

TEST(NamespaceChain, SplitsAtEveryDot) {
  using V = std::vector<std::string>;
  // An absent namespace and an empty one both give an empty chain, not a chain holding one empty
  // string.
  EXPECT_EQ(s::namespace_chain(std::nullopt), V{});
  EXPECT_EQ(s::namespace_chain(std::string("")), V{});
  EXPECT_EQ(s::namespace_chain(std::string("local")), V{"local"});
  EXPECT_EQ(s::namespace_chain(std::string("local.default")), (V{"local", "local.default"}));
  // An entry is the text before a dot, and the whole string comes last. With dots at positions 1
  // and 2, "a..b" gives "a", then "a.", then itself; empty segments are not merged.
  EXPECT_EQ(s::namespace_chain(std::string("a..b")), (V{"a", "a.", "a..b"}));
  // The dot at position 0 has nothing before it, so the empty string becomes an entry. The map
  // test with ".a" depends on this.
  EXPECT_EQ(s::namespace_chain(std::string(".a")), (V{"", ".a"}));
}

TEST(SymbolMaps, WorkedExample) {
  std::vector<MIRLRecord> records = {
      sym("s1", "local", "mem", "memory", Value(0.0)),
      sym("s2", "local.default", "ctx", "context", std::nullopt),
      sym("s3", "local.chat", "db", "database", Value(0.1)),
      sym("s4", "local.default", "mm", "memory", Value(0.34)),
      rec("c5", RecordKind::CLM, "local.default", {{"symbol", "tr"}, {"expansion", "translator"}, {"ambiguity", 0.0}}),
  };
  // The chain is local, local.default. That drops s3 (local.chat); s2 has no ambiguity and c5 is a
  // claim rather than a symbol, so s1 and s4 remain.
  auto maps = s::build_symbol_maps(records, std::string("local.default"));
  using P = std::vector<std::pair<std::string, std::string>>;
  // Both survivors expand to "memory". Keyed by expansion they share one slot and the later s4
  // replaces "mem" with "mm"; keyed by symbol, below, both stay.
  EXPECT_EQ(pairs(maps.expansions_to_symbols), (P{{"memory", "mm"}}));
  EXPECT_EQ(pairs(maps.symbols_to_expansions), (P{{"mem", "memory"}, {"mm", "memory"}}));
  // Without a namespace every namespace counts.
  auto all = s::build_symbol_maps(records, std::nullopt);
  EXPECT_EQ(pairs(all.symbols_to_expansions), (P{{"mem", "memory"}, {"db", "database"}, {"mm", "memory"}}));
  // An empty namespace filters no more than an absent one: the same three entries come back.
  EXPECT_EQ(s::build_symbol_maps(records, std::string("")).symbols_to_expansions.size(), 3u);
}

TEST(SymbolMaps, NamespaceMustBeInTheChainExactly) {
  std::vector<MIRLRecord> records;
  for (const char* ns : {"local.chat", "local.reasoning", "local.default.notes", "local.defaults", "local"}) {
    // The namespace is woven into both symbol and expansion, so the surviving entry tells which
    // namespace was accepted.
    records.push_back(sym(std::string("s:") + ns, ns, std::string("x") + ns, std::string("e") + ns, Value(0.0)));
  }
  // Matching compares whole chain entries. "local.defaults" merely shares leading text with the
  // query and "local.default.notes" lies below it, so neither enters; the parent "local" does.
  auto maps = s::build_symbol_maps(records, std::string("local.default"));
  ASSERT_EQ(maps.symbols_to_expansions.size(), 1u);
  EXPECT_EQ(maps.symbols_to_expansions.entries()[0].first, "xlocal");
  // A leading dot puts the empty namespace into the chain.
  auto dotted = s::build_symbol_maps({sym("s", "", "a", "alpha", Value(0.0))}, std::string(".a"));
  EXPECT_EQ(dotted.symbols_to_expansions.size(), 1u);
}

TEST(SymbolMaps, AmbiguityConversionAndThreshold) {
  // Comparisons with NaN are false, so the limit has to be phrased as "enter when below". Phrased
  // as "skip when at or above", it would let NaN in.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<Value> ambiguity;
    bool enters;
  };
  // The limit is exclusive: 0.34 enters and 0.35 does not, and negative values pass. Text is
  // converted as a number with outer blanks and digit underscores allowed, so " 1_0e-2 " is 10e-2
  // = 0.1 and enters. Booleans count as 0 and 1, so false enters and true does not.
  const std::vector<Case> cases = {
      {Value(0.34), true},  {Value(0.35), false}, {std::nullopt, false}, {Value("0.2"), true},
      {Value(" 1_0e-2 "), true}, {Value(false), true}, {Value(true), false}, {Value(nan), false},
      {Value(-3), true},    {Value(0), true},     {Value("nan"), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One record per call, so the map size of 0 or 1 is the verdict on that ambiguity alone.
    auto maps = s::build_symbol_maps({sym("s", "ns", "k", "kilo", cases[i].ambiguity)});
    EXPECT_EQ(maps.symbols_to_expansions.size(), cases[i].enters ? 1u : 0u) << "case " << i;
  }
}

TEST(SymbolMaps, SkipsRecordsWithoutTextSymbolOrExpansion) {
  std::vector<MIRLRecord> records = {
      sym("a", "ns", 5, "five", Value(0.0)),
      sym("b", "ns", "", "empty", Value(0.0)),
      sym("c", "ns", "e", "", Value(0.0)),
      sym("d", "ns", nullptr, "none", Value(nullptr)),  // skipped before the ambiguity is read
      sym("e", "ns", "ok", "okay", Value(0.0)),
  };
  // With no namespace given, nothing is dropped for its namespace. What goes is the numeric
  // symbol, the empty symbol, the empty expansion and the null symbol; a number is not turned into
  // text.
  auto maps = s::build_symbol_maps(records);
  EXPECT_EQ(pairs(maps.expansions_to_symbols), (std::vector<std::pair<std::string, std::string>>{{"okay", "ok"}}));
}

TEST(SymbolMaps, MalformedAmbiguitySkipsOnlyThatRecordAndLogsOnce) {
  auto sink = std::make_shared<CaptureSink>();
  // The sink is set for the runtime as a whole, not for one call, so it has to be taken out again
  // before the test ends.
  vesk::py::set_log_sink(sink);
  // The record with the empty symbol still has its ambiguity read and so logs, unlike a null
  // symbol, which is dropped earlier. Swapping those two checks would change the number of
  // warnings.
  std::vector<MIRLRecord> records = {
      sym("sym:bad:null", "ns.log", "b1", "bad one", Value(nullptr)),
      sym("sym:bad:list", "ns.log", "b2", "bad two", Value::array({1})),
      sym("sym:bad:map", "ns.log", "b3", "bad three", Value::object()),
      sym("sym:bad:text", "ns.log", "b4", "bad four", Value("high")),
      sym("sym:bad:empty", "ns.log", "", "", Value("high")),  // empty symbol and a bad ambiguity
      sym("sym:good", "ns.log", "g", "good", Value(0.0)),
  };
  // Three rounds read the five malformed records fifteen times. For five messages in total, the
  // memory of what was already reported has to outlive a single build_symbol_maps call.
  for (int round = 0; round < 3; ++round) {
    auto maps = s::build_symbol_maps(records, std::string("ns.log"));
    EXPECT_EQ(pairs(maps.symbols_to_expansions), (std::vector<std::pair<std::string, std::string>>{{"g", "good"}}));
  }
  // Detached before the ASSERT below, which returns from the test on failure; placed after it, a
  // failure would leave the sink installed for later tests.
  vesk::py::set_log_sink(nullptr);
  ASSERT_EQ(sink->messages.size(), 5u);  // one per malformed record, not one per call
  EXPECT_NE(sink->messages[0].find("sym:bad:null"), std::string::npos);
  // Messages follow record order, so index 3 is "sym:bad:text". The quotes are part of the
  // rendered value and show that the offending text is reported, not just the id.
  EXPECT_NE(sink->messages[3].find("'high'"), std::string::npos);
}

TEST(SymbolMaps, LaterRecordWinsPerMap) {
  std::vector<MIRLRecord> records = {
      sym("1", "n", "a", "same", Value(0.0)),
      sym("2", "n", "b", "other", Value(0.0)),
      sym("3", "n", "c", "same", Value(0.0)),
  };
  auto maps = s::build_symbol_maps(records);
  using P = std::vector<std::pair<std::string, std::string>>;
  // Overwriting keeps the original position: "same" was first inserted by record 1 and stays
  // first, though its symbol now comes from record 3.
  EXPECT_EQ(pairs(maps.expansions_to_symbols), (P{{"same", "c"}, {"other", "b"}}));
  EXPECT_EQ(pairs(maps.symbols_to_expansions), (P{{"a", "same"}, {"b", "other"}, {"c", "same"}}));
  // The query is split on whitespace and joined again with single spaces, so outer blanks, the
  // double space and the tab vanish. Tokens without an entry, such as "find" and "x", pass through
  // unchanged.
  EXPECT_EQ(s::expand_query_symbols("  find  a\tand b x ", maps.symbols_to_expansions), "find same and other x");
}

TEST(Abbreviate, Table) {
  // The family takes part in the result: "translator" gives "tr", "xlat" or "trn". Names with
  // underscores are built from two letters per part: "has_location" gives ha + lo. The predicate
  // rows stop after two parts ("ispa"), while the custom row runs to four, lo + mu + pa + sy, and
  // drops "name". In generic rows the parts are compacted first, so "memory_context" is me + ct.
  // Text made up of separators alone comes back unchanged.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Memory", "generic", "mem"},        {"memory", "Generic", "mem"},       {"Yes", "boolean", "1"},
      {"Today", "time", "tdy"},            {"translator", "predicate", "tr"},   {"translator", "generic", "xlat"},
      {"translator", "entity", "trn"},     {"memory", "entity", "mmr"},         {"memory", "custom", "mem"},
      {"retrieval", "generic", "rtr"},     {"retrieval", "entity", "rtr"},      {"retrieval", "time", "ret"},
      {"retrieval", "status", "r"},        {"pending", "status", "p"},          {"db", "generic", "db"},
      {"x", "status", "x"},                {"id", "entity", "id"},              {"idea", "entity", "ide"},
      {"queue", "generic", "que"},         {"owns", "predicate", "ow"},         {"own", "predicate", "ow"},
      {"has_location", "predicate", "halo"}, {"works_for", "predicate", "wofo"}, {"is_part_of_the_whole", "predicate", "ispa"},
      {"on", "boolean", "0"},              {"maybe", "boolean", "0"},           {"__yes__", "boolean", "0"},
      {"", "boolean", ""},                 {"memory_context", "generic", "mect"}, {"retrieval_policy", "generic", "rtpl"},
      {"deleted_soft", "generic", "dlsf"}, {"a_b_c_d_e", "generic", "abcde"},   {"created_at", "time", "crat"},
      {"long_multi_part_symbol_name", "custom", "lomupasy"}, {"", "generic", ""}, {"___", "status", "___"},
      {"_memory_", "generic", "mem"},      {"deprecated", "generic", "dpr"},    {"deprecated", "status", "d"},
      {"----", "generic", "----"},
  };
  for (const auto& [expansion, family, expected] : cases) {
    // The message names the family too, because several expansions appear under more than one.
    EXPECT_EQ(s::abbreviate(expansion, family), expected) << expansion << " / " << family;
  }
}

TEST(Abbreviate, ConsonantCompactAndFamilies) {
  // The first letter is kept and vowels after it are dropped until three letters are found:
  // "retrieval" gives r, t, r. "idea" and "queue" have too few consonants for that and fall back
  // to their first three letters. The result is in lower case, as "AEIOU" shows.
  const std::vector<std::pair<std::string, std::string>> compact = {
      {"memory", "mmr"}, {"retrieval", "rtr"}, {"policy", "plc"}, {"idea", "ide"},
      {"queue", "que"},  {"AEIOU", "aei"},     {"memory context", "mmr"}, {"----", "----"},
  };
  for (const auto& [word, expected] : compact) EXPECT_EQ(s::_consonant_compact(word, 3), expected) << word;
  EXPECT_EQ(s::_generic_word_compact("memory"), "mem");
  EXPECT_EQ(s::_generic_word_compact("Memory"), "mmr");  // the core lookup takes the word unchanged
  // The whole text is looked up without regard to case: "NO" is boolean, but "deleted_soft" stays
  // generic because its parts are not tried. The time suffix needs its underscore, so "_at" is
  // time and "at" is not.
  const std::vector<std::pair<std::string, std::string>> families = {
      {"Yes", "boolean"},     {"NO", "boolean"},      {"created_at", "time"}, {"_at", "time"},
      {"at", "generic"},      {"Tomorrow", "time"},   {"superseded", "status"}, {"deprecated", "generic"},
      {"deleted_soft", "generic"}, {"Goal", "predicate"}, {"translator", "predicate"},
  };
  for (const auto& [text, family] : families) EXPECT_EQ(s::_infer_family(text), family) << text;
  // Pins the size of the core table; adding or removing an entry has to change this number as
  // well.
  EXPECT_EQ(s::CORE_SYMBOLS.size(), 24u);
}

// The subject is the same fixed value in each claim. It adds nothing to the counted material, as
// the total of four pairs in the threshold test below shows.
MIRLRecord claim(std::string id, std::string predicate, Value object, std::string ns = "local.default") {
  return rec(std::move(id), RecordKind::CLM, std::move(ns), {{"subject", "ent:x"}, {"predicate", predicate}, {"object", object}});
}

TEST(ProposeSymbols, WorkedExample) {
  IRBatch batch{{claim("c1", "goal", "database"), claim("c2", "goal", "database"), claim("c3", "Goal", "memory")}};
  auto proposed = s::propose_symbols(batch, 2);
  // Counting is case-sensitive. "goal" and "database" occur twice and reach the threshold of 2;
  // "Goal" and "memory" occur once and do not.
  ASSERT_EQ(proposed.size(), 2u);
  EXPECT_EQ(proposed[0].id, "sym:auto:1");
  EXPECT_EQ(proposed[0].kind, RecordKind::SYM);
  EXPECT_EQ(proposed[0].status, Status::INFERRED);
  EXPECT_EQ(proposed[0].ns, "local.default");
  EXPECT_EQ(proposed[0].conf, 0.5);
  // Comparing the dump fixes key order and number form too. The ambiguity is 0.5 because two
  // texts, "goal" and "Goal", compact to "gl", although only one of them is proposed.
  EXPECT_EQ(proposed[0].attrs.dump(), R"({"symbol":"gl","expansion":"goal","family":"predicate","frequency":2,)"
                                      R"("ambiguity":0.5,"machine_only":true,"reversible":true})");
  EXPECT_EQ(proposed[1].id, "sym:auto:2");
  EXPECT_EQ(proposed[1].conf, 1.0);
  EXPECT_EQ(proposed[1].attrs["symbol"], "db");
  EXPECT_EQ(proposed[1].attrs["family"], "generic");
  EXPECT_EQ(proposed[1].attrs["ambiguity"], 0.0);
  // A threshold of 1 proposes every counted pair.
  EXPECT_EQ(s::propose_symbols(batch, 1).size(), 4u);
  EXPECT_TRUE(s::propose_symbols(IRBatch{}, 2).empty());
}

TEST(ProposeSymbols, CountsMaterialAndThreeVariants) {
  // goal_goal counts once, goal twice (plus the predicate); scope "thread" becomes "project".
  MIRLRecord c = claim("c1", "goal", "goal_goal");
  c.scope = "thread";
  auto proposed = s::propose_symbols(IRBatch{{c}}, 2);
  // "goal_goal" itself is counted once, below the threshold, so only its repeated word is
  // proposed.
  ASSERT_EQ(proposed.size(), 1u);
  EXPECT_EQ(proposed[0].attrs["expansion"], "goal");
  // The two words inside "goal_goal" are inferred as predicates, so they add to the same pair as
  // the claim's own predicate: 1 + 2 = 3.
  EXPECT_EQ(proposed[0].attrs["frequency"], 3);
  EXPECT_EQ(proposed[0].scope, "project");
  // Three texts share "mmr" as entities: ambiguity 0.6667, confidence 0.4.
  std::vector<MIRLRecord> ents;
  // "memory" stands twice so that it alone reaches the threshold. The other two occur once and
  // matter only as rivals for the same symbol.
  for (const char* t : {"memory", "mimory", "mamory", "memory"}) {
    // The running size keeps the ids distinct although "memory" appears twice.
    ents.push_back(rec(std::string("e:") + t + std::to_string(ents.size()), RecordKind::ENT, "n", {{"entity_type", t}}));
  }
  auto p2 = s::propose_symbols(IRBatch{ents}, 2);
  ASSERT_EQ(p2.size(), 1u);
  // 1 - 1/3 rounded to four decimals; rivals below the threshold still raise the ambiguity.
  EXPECT_EQ(p2[0].attrs["ambiguity"], 0.6667);
  EXPECT_EQ(p2[0].conf, 0.4);
  // State fields: names as predicates, values by the text rules; a list value by its texts.
  MIRLRecord st = rec("s1", RecordKind::STA, "n", {{"target", "t"}, {"fields", {{"due_date", Value::array({"today", "x"})}}}});
  auto material = s::_extract_symbol_material(st);
  // The field name stays whole as a predicate. The target "t" and the list item "x" yield nothing.
  EXPECT_EQ(material, (std::vector<s::Material>{{"predicate", "due_date"}, {"time", "today"}}));
  // The same text taken as a value is also split: the whole counts, then "date", while "due" adds
  // nothing.
  EXPECT_EQ(s::_extract_value_material("due_date"),
            (std::vector<s::Material>{{"generic", "due_date"}, {"generic", "date"}}));
  MIRLRecord bad = rec("s2", RecordKind::STA, "n", {{"fields", nullptr}});
  // A null "fields" raises instead of passing for an empty set, and the error leaves
  // propose_symbols without a partial result.
  EXPECT_THROW(s::propose_symbols(IRBatch{{bad}}, 2), vesk::py::TypeError);
}

TEST(ExportSymbolMarkdown, WorkedExampleAndEdges) {
  IRBatch batch{{claim("c1", "goal", "database"), claim("c2", "goal", "database"), claim("c3", "Goal", "memory")}};
  auto proposed = s::propose_symbols(batch, 2);
  // Sections are sorted by family, so generic comes first although the predicate was proposed
  // first. The ambiguity keeps its decimal point while the frequency prints as an integer.
  EXPECT_EQ(s::export_symbol_markdown(proposed, std::string("local.default")),
            "# VESK Symbol Nursery\n\n## generic\n\n"
            "- `db` -> `database` (ns=`local.default`, ambiguity=`0.0`, freq=`2`)\n\n## predicate\n\n"
            "- `gl` -> `goal` (ns=`local.default`, ambiguity=`0.5`, freq=`2`)\n");
  // A filter that matches nothing gives the same text as no records at all, and that text has no
  // final newline.
  EXPECT_EQ(s::export_symbol_markdown(proposed, std::string("other")), "# VESK Symbol Nursery\n\nNo symbols registered.");
  EXPECT_EQ(s::export_symbol_markdown({}), "# VESK Symbol Nursery\n\nNo symbols registered.");
  std::vector<MIRLRecord> records = {
      rec("sym:auto:2", RecordKind::SYM, "a", {{"symbol", "x"}}),
      rec("sym:auto:10", RecordKind::SYM, "b", {{"symbol", "y"}, {"family", nullptr}}),
      rec("sym:z", RecordKind::SYM, "a", {{"symbol", "z"}, {"family", ""}}),
      rec("sym:q", RecordKind::SYM, "a", {{"symbol", "q"}, {"family", "Zeta"}}),
      rec("sym:w", RecordKind::SYM, "a", {{"symbol", "w"}}),
      rec("clm:1", RecordKind::CLM, "a", {{"symbol", "no"}}),
  };
  // A missing family becomes generic, but a null one gets its own heading "None" and an empty one
  // an empty heading. Headings sort by byte value, which puts "Zeta" before "generic". Within
  // generic, "x" precedes "w", so entries are not sorted by symbol. The claim is left out.
  EXPECT_EQ(s::export_symbol_markdown(records),
            "# VESK Symbol Nursery\n\n## \n\n"
            "- `z` -> `None` (ns=`a`, ambiguity=`None`, freq=`None`)\n\n## None\n\n"
            "- `y` -> `None` (ns=`b`, ambiguity=`None`, freq=`None`)\n\n## Zeta\n\n"
            "- `q` -> `None` (ns=`a`, ambiguity=`None`, freq=`None`)\n\n## generic\n\n"
            "- `x` -> `None` (ns=`a`, ambiguity=`None`, freq=`None`)\n"
            "- `w` -> `None` (ns=`a`, ambiguity=`None`, freq=`None`)\n");
}

}  // namespace
