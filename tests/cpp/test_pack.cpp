// Pack building in its three modes, context entries and signals, identifier
// aliases, narrative summaries, exact unpacking and pack scoring. Token costs
// are the exact "cl100k_base" counts; the first test pins that counter.
#include <gtest/gtest.h>

#include "tests/cpp/record_fixtures.hpp"

#include <string>
#include <vector>

#include "vesk_runtime/pack.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/tokenization.hpp"

namespace {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::Pack;
using vesk::mirl::RecordKind;
using vesk::py::OrderedTextMap;
using vesk::py::Value;
namespace pk = vesk::pack;

using vesk::test::record_of;

// Members go in as subject, predicate, object, and the tests that compare dumped text depend on
// that order. Omitted prov and evidence stay empty, so such a claim has no provenance to lose when
// a pack is scored.
MIRLRecord claim(std::string id, Value subject, std::string predicate, Value object, std::vector<std::string> prov = {},
                 std::vector<std::string> evidence = {}) {
  return record_of(std::move(id), RecordKind::CLM, {{"subject", subject}, {"predicate", predicate}, {"object", object}},
             std::move(prov), std::move(evidence));
}

// Builds alias and label maps by hand, so the compaction, decoding and retention helpers can be
// tested without mining ids or reading symbol records first.
OrderedTextMap text_map(std::vector<std::pair<std::string, std::string>> pairs) {
  OrderedTextMap m;
  for (auto& [k, v] : pairs) m.set(k, v);
  return m;
}

// Turns a JSON list of strings into a plain vector, so the order of the items is compared along
// with their values.
std::vector<std::string> ids(const Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

TEST(PackCounter, UsesTheExactCounter) {
  // The label is compared with the count, so another counter that also gives 2 for this text would
  // still fail.
  EXPECT_EQ(vesk::tokenization::count_tokens_with_label("hello world"),
            (std::pair<std::int64_t, std::string>{2, "cl100k_base"}));
}

TEST(PackId, Goldens) {
  // An id is made of the mode, the number of ids and twelve hex digits. Two ids in exact mode give
  // "pack:exact:2:" and an empty context pack gives "pack:context:0:".
  EXPECT_EQ(pk::_pack_id("exact", "general", 512, {"a", "b"}), "pack:exact:2:3e9312be4ef8");
  EXPECT_EQ(pk::_pack_id("context", "general", 512, {}), "pack:context:0:75ce50888b08");
  // The records arrive as b, a but give the golden id of {"a", "b"}, so sorting has to come before
  // the id is derived.
  EXPECT_EQ(pk::pack_records({record_of("b", RecordKind::RAW, Value::object()), record_of("a", RecordKind::ENT, Value::object())}, "general", 512, "exact").pack_id,
            "pack:exact:2:3e9312be4ef8");
  // The id depends on the ids only, not on contents or profile.
  auto one = pk::pack_records({claim("a", "x", "p", "y")}, "general", 512, "context", "default");
  // Subject, predicate, object and profile all differ from the first pack, while the record id,
  // lens, budget and mode stay the same.
  auto two = pk::pack_records({claim("a", "z", "q", "w")}, "general", 512, "context", "other");
  EXPECT_EQ(one.pack_id, two.pack_id);
}

TEST(PackRecords, EmptyInputInEveryMode) {
  auto exact = pk::pack_records({}, "general", 512, "exact");
  EXPECT_EQ(exact.payload.dump(), R"({"records":[]})");
  EXPECT_TRUE(exact.reversible);
  // Exact and context packs are charged for their whole payload as JSON. A narrative pack is
  // charged for the summary text alone, without the JSON around it.
  EXPECT_EQ(exact.token_cost, pk::cost_tokens(exact.payload));
  auto narrative = pk::pack_records({}, "general", 512, "narrative");
  EXPECT_EQ(narrative.payload["summary"], "[general] No narrative context available.");
  EXPECT_FALSE(narrative.reversible);
  EXPECT_EQ(narrative.token_cost, vesk::mirl::token_count("[general] No narrative context available."));
  auto context = pk::pack_records({});
  EXPECT_EQ(context.pack_id, "pack:context:0:75ce50888b08");
  // Comparing the full dump also shows what is absent: with nothing omitted and no ids aliased,
  // the payload has neither an overflow nor an idsym member.
  EXPECT_EQ(context.payload.dump(), R"({"lens":"general","entries":[],"refs":[],"symbols":{}})");
  EXPECT_EQ(context.mode, "context");
  EXPECT_EQ(context.budget, 512);
  EXPECT_EQ(context.profile, "default");
  EXPECT_FALSE(context.created_at.empty());
}

TEST(PackRecords, SortsByIdAndChoosesModesExactly) {
  // The input is out of order and holds "c:1" twice with different subjects, so both the sort and
  // its stability can be seen in the result.
  std::vector<MIRLRecord> records = {claim("c:2", "s", "p", "o"), record_of("ent:1", RecordKind::ENT, {{"label", "L"}}),
                                     claim("c:1", "s", "p", "o"), record_of("sym:1", RecordKind::SYM, Value::object()),
                                     claim("c:1", "s2", "p", "o")};
  auto exact = pk::pack_records(records, "general", 512, "exact");
  EXPECT_EQ(exact.refs, (std::vector<std::string>{"c:1", "c:1", "c:2", "ent:1", "sym:1"}));
  EXPECT_EQ(exact.payload["records"][0]["attrs"]["subject"], "s");  // stable among equal ids
  EXPECT_EQ(exact.payload["records"][1]["attrs"]["subject"], "s2");
  // Narrative refs name all five records, including the ENT and SYM ones that the summary text
  // does not use.
  EXPECT_EQ(pk::pack_records(records, "general", 512, "narrative").refs, exact.refs);
  // Mode names match by exact case. Anything unrecognised, even the empty string, falls back to
  // context instead of being refused, and the pack records the mode really used.
  for (const char* mode : {"Exact", "summary", "", "context"}) {
    auto p = pk::pack_records(records, "general", 512, mode);
    EXPECT_EQ(p.mode, "context") << mode;
    // The 3 in the id counts the admitted entries, not the five records passed in.
    EXPECT_EQ(p.pack_id.rfind("pack:context:3:", 0), 0u) << mode;
    EXPECT_EQ(p.refs, (std::vector<std::string>{"c:1", "c:1", "c:2"}));  // ENT and SYM never become entries
    // Records that cannot become entries are not reported as omitted. Overflow is kept for content
    // that did not fit the budget.
    EXPECT_FALSE(p.payload.contains("overflow"));
  }
}

TEST(PackRecords, BudgetAdmitsInIdOrderAndSkipsWhatDoesNotFit) {
  std::string big(400, 'x');
  // The spaces break the long run into short words, which keeps the second claim expensive; the
  // ASSERT_GT below checks that it is.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = ' ';
  std::vector<MIRLRecord> records = {claim("c:1", "a", "p", "b"), claim("c:2", "a", "p", big), claim("c:3", "a", "q", "b")};
  // Rebuilds an entry as the packer writes it for a claim without provenance, and prices it alone.
  // If the entry shape changes, this must change with it, or the budgets below stop being exact
  // limits.
  auto entry_cost = [&](const MIRLRecord& r) {
    Value entry = {{"kind", "CLM"}, {"signal", pk::_signal_for_record(r)}, {"prov", Value::array()}, {"evidence", Value::array()}};
    return pk::cost_tokens(entry);
  };
  // Admission starts from the cost of a payload with nothing in it and adds the cost of each entry
  // taken separately. The joined JSON is not counted again, which is why the sums below are exact
  // to one token.
  const std::int64_t overhead = pk::cost_tokens(
      Value{{"lens", "general"}, {"entries", Value::array()}, {"refs", Value::array()}, {"symbols", Value::object()}});
  const std::int64_t c1 = entry_cost(records[0]), c2 = entry_cost(records[1]), c3 = entry_cost(records[2]);
  // Precondition for the next case: once c:1 is admitted, c3 tokens are left, and c:2 has to cost
  // more than that or it would take the place of c:3.
  ASSERT_GT(c2, c1 + c3);
  // Room for the first and the third: the large second one is left out, the third still fits.
  auto p = pk::pack_records(records, "general", overhead + c1 + c3);
  EXPECT_EQ(p.refs, (std::vector<std::string>{"c:1", "c:3"}));
  EXPECT_EQ(p.payload["overflow"].dump(), R"({"count":1,"omitted_ids":["c:2"]})");
  // A record that does not fit is passed over and the loop goes on, so later and smaller records
  // still get their chance.
  EXPECT_EQ(p.payload["entries"].size(), 2u);
  EXPECT_EQ(p.pack_id.rfind("pack:context:2:", 0), 0u);
  // The refs and the overflow are not budgeted, so the pack costs more than its budget.
  EXPECT_GT(p.token_cost, p.budget);
  EXPECT_EQ(p.token_cost, pk::cost_tokens(p.payload));
  // One token less and the third no longer fits.
  EXPECT_EQ(pk::pack_records(records, "general", overhead + c1 + c3 - 1).refs, (std::vector<std::string>{"c:1"}));
  // Below the overhead nothing is admitted and every content record overflows.
  auto none = pk::pack_records(records, "general", overhead - 1);
  EXPECT_TRUE(none.refs.empty());
  EXPECT_EQ(none.pack_id.rfind("pack:context:0:", 0), 0u);
  // Omitted ids are listed in id order, like the refs.
  EXPECT_EQ(ids(none.payload["overflow"]["omitted_ids"]), (std::vector<std::string>{"c:1", "c:2", "c:3"}));
}

TEST(PackRecords, NonAsciiTextIsCountedEscaped) {
  auto ascii = pk::pack_records({claim("c", "a", "p", "cafe")}, "general", 512);
  auto accented = pk::pack_records({claim("c", "a", "p", "caf\xC3\xA9")}, "general", 512);
  EXPECT_GT(accented.token_cost, ascii.token_cost);
  EXPECT_NE(vesk::py::canonical_json(accented.payload).find("caf\\u00e9"), std::string::npos);
}

TEST(PackRecords, SymbolsLabelsAndAliasesInContextEntries) {
  auto s = [](std::string id, std::string symbol, std::string expansion) {
    return record_of(std::move(id), RecordKind::SYM, {{"symbol", symbol}, {"expansion", expansion}, {"ambiguity", 0.0}});
  };
  // This segment occurs five times in the ids below, three times after "raw:" and twice after
  // "span:", which is enough for an alias to pay for its table entry.
  const std::string doc = "notes-2024-06-quarterly-review-meeting";
  std::vector<MIRLRecord> records = {
      claim("clm:1", "ent:store", "uses", "knowledge graph", {"raw:" + doc}, {"span:" + doc + ":1"}),
      claim("clm:2", "ent:store", "knowledge graph", "x", {"raw:" + doc}, {"span:" + doc + ":2"}),
      record_of("evt:1", RecordKind::EVT, {{"actor", "ent:store"}, {"action", "ran"}}, {"raw:" + doc}),
      record_of("ent:store", RecordKind::ENT, {{"label", "Storage service"}}),
      s("sym:1", "kg", "knowledge graph"),
      s("sym:2", "kg", "kgraph"),
      s("sym:3", "st", "storage tier"),
  };
  // The budget is large enough to admit all three content records, so nothing here depends on what
  // fits.
  auto p = pk::pack_records(records, "general", 4096);
  const Value& e = p.payload["entries"];
  // "kg" is stored for two expansions: a reader could not tell which one it
  // means, so the pack writes neither as "kg" and lists only "st".
  EXPECT_EQ(e[0]["signal"].dump(), R"({"subject":"Storage service","predicate":"uses","object":"knowledge graph"})");
  EXPECT_EQ(e[1]["signal"].dump(), R"({"subject":"Storage service","predicate":"knowledge graph","object":"x"})");
  EXPECT_EQ(e[2]["signal"]["actor"], "ent:store");  // only a claim's subject takes the label
  // "storage tier" occurs in none of the signals, yet its symbol is listed: the table holds the
  // usable symbols, not just those that were applied. It maps symbol to expansion, the direction a
  // reader needs.
  EXPECT_EQ(p.payload["symbols"].dump(), R"({"st":"storage tier"})");
  ASSERT_TRUE(p.payload.contains("idsym"));
  // The id table likewise maps alias to original, so a reader can expand "raw:$0" from the pack
  // alone.
  EXPECT_EQ(p.payload["idsym"].dump(), "{\"$0\":\"" + doc + "\"}");
  EXPECT_EQ(e[0]["prov"][0], "raw:$0");
  EXPECT_EQ(e[1]["evidence"][0], "span:$0:2");
  EXPECT_EQ(ids(p.payload["refs"]), (std::vector<std::string>{"clm:1", "clm:2", "evt:1"}));
  // Payload member order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.payload.items()) keys.push_back(k);
  // idsym comes last and is present only because an alias was mined. The order is part of the
  // serialized payload, so moving a member changes the dumped text.
  EXPECT_EQ(keys, (std::vector<std::string>{"lens", "entries", "refs", "symbols", "idsym"}));
  auto score = pk::score_pack(p, records);
  // The stored entries hold "raw:$0" while the records hold the full id, so full retention is
  // reached only if the scorer decodes with the pack's own idsym table.
  EXPECT_EQ(score["provenance_retention"], 1.0);
  EXPECT_EQ(score["evidence_retention"], 1.0);
  // The namespace restricts the symbol table.
  auto other_ns = pk::pack_records(records, "general", 4096, "context", "default", std::string("elsewhere"));
  EXPECT_EQ(other_ns.payload["symbols"].dump(), "{}");
}

TEST(PackRecords, MalformedSymbolRecordDoesNotFailThePack) {
  std::vector<MIRLRecord> records = {
      claim("clm:1", "a", "uses", "knowledge graph"),
      record_of("sym:bad", RecordKind::SYM, {{"symbol", "x"}, {"expansion", "uses"}, {"ambiguity", Value::array()}}),
      record_of("sym:good", RecordKind::SYM, {{"symbol", "kg"}, {"expansion", "knowledge graph"}, {"ambiguity", "0"}}),
  };
  for (const char* mode : {"exact", "narrative", "context"}) {
    auto p = pk::pack_records(records, "general", 4096, mode);
    EXPECT_EQ(p.refs.empty(), false) << mode;
  }
  auto p = pk::pack_records(records, "general", 4096);
  EXPECT_EQ(p.payload["symbols"].dump(), R"({"kg":"knowledge graph"})");
  // Had the bad record been used, "uses" would appear here as "x". Skipping it leaves the good
  // symbol working, as the object shows.
  EXPECT_EQ(p.payload["entries"][0]["signal"]["predicate"], "uses");
  EXPECT_EQ(p.payload["entries"][0]["signal"]["object"], "kg");
}

TEST(Signals, ByKindAndCompaction) {
  auto c = claim("c", "ent:store", "uses", "sqlite");
  c.attrs["note"] = "left out";
  // A claim's signal picks three named members, so extra attributes such as the note never reach a
  // context pack.
  EXPECT_EQ(pk::_signal_for_record(c).dump(), R"({"subject":"ent:store","predicate":"uses","object":"sqlite"})");
  // A state's signal keeps the member for missing fields and sets it to null, while kinds without
  // a selection of their own, such as RAW below, pass all their attributes on.
  EXPECT_EQ(pk::_signal_for_record(record_of("s", RecordKind::STA, {{"target", "t"}})).dump(), R"({"target":"t","fields":null})");
  EXPECT_EQ(pk::_signal_for_record(record_of("r", RecordKind::RAW, {{"a", 1}, {"b", 2}})).dump(), R"({"a":1,"b":2})");
  // The compaction map goes from expansion to symbol, the reverse of the symbols table stored in
  // the payload.
  const auto kg = text_map({{"knowledge graph", "kg"}});
  Value v = {{"knowledge graph", Value::array({"knowledge graph", "the knowledge graph", "Knowledge graph", 1, true, nullptr,
                                               Value{{"x", Value::array({"knowledge graph"})}}})}};
  // Only a whole string with the same case is replaced, so "the knowledge graph" and "Knowledge
  // graph" stay. Replacement reaches object keys and nested lists, and leaves numbers, booleans
  // and null alone.
  EXPECT_EQ(pk::_compact_signal(v, kg).dump(),
            R"({"kg":["kg","the knowledge graph","Knowledge graph",1,true,null,{"x":["kg"]}]})");
  Value collide = Value::object();
  collide["knowledge graph"] = 1;
  collide["kg"] = 2;
  // Here two keys become the same after compaction: 1 is stored under "kg" first and then replaced
  // by 2. One member is lost, so compaction cannot always be undone.
  EXPECT_EQ(pk::_compact_signal(collide, kg).dump(), R"({"kg":2})");
  EXPECT_EQ(v.dump().find("\"kg\""), std::string::npos);  // the argument is unchanged
  // A subject that is itself an expansion is compacted first; the label lookup then misses.
  const auto labels = text_map({{"ent:store", "Storage service"}});
  EXPECT_EQ(pk::_dense_signal(claim("c", "ent:store", "p", "o"), text_map({{"ent:store", "es"}}), labels)["subject"], "es");
  // The label lookup needs a text subject. A list is refused with an exception and is not passed
  // through without a label.
  EXPECT_THROW(pk::_dense_signal(claim("c", Value::array({1}), "p", "o"), {}, labels), vesk::py::TypeError);
  // Empty or missing labels do not enter the label map.
  std::vector<MIRLRecord> ents = {record_of("e1", RecordKind::ENT, {{"label", ""}}), record_of("e2", RecordKind::ENT, Value::object()),
                                  record_of("e3", RecordKind::ENT, {{"label", 3}})};
  // These pointers refer to the elements of ents, so that vector must outlive them and must not
  // grow.
  std::vector<const MIRLRecord*> ptrs = {&ents[0], &ents[1], &ents[2]};
  auto found = pk::_entity_labels(ptrs);
  ASSERT_EQ(found.size(), 1u);
  // Labels are stored under the record's id, and a label that is not text is converted: the number
  // 3 becomes "3".
  EXPECT_EQ(*found.find("e3"), "3");
}

TEST(Signals, ContextEntriesById) {
  Pack p = vesk::mirl::make_pack("x", "context", "general", {}, Value::object(), 512, false, 0);
  p.payload["entries"] = Value::array({Value{{"kind", "A"}}, "text", Value{{"kind", "C"}}});
  p.payload["refs"] = Value::array({"r1", "r2", "r3"});
  // Entries and refs are paired by position. The plain text in the middle is skipped but still
  // uses up "r2", so the third entry keeps "r3" and does not slide down to "r2".
  EXPECT_EQ(pk::_context_entries_by_id(p).dump(), R"({"r1":{"kind":"A"},"r3":{"kind":"C"}})");
  p.payload["refs"] = Value::array({"r1", "r2"});
  p.payload["entries"] = Value::array({Value{{"kind", "A"}}, Value{{"kind", "B"}}, Value{{"kind", "C"}}});
  // With three entries and two refs the pairing stops at the shorter list, and the entry without a
  // ref is dropped.
  EXPECT_EQ(pk::_context_entries_by_id(p).size(), 2u);
  p.mode = "exact";
  // Other modes give an empty map even when the payload happens to hold entries and refs.
  EXPECT_TRUE(pk::_context_entries_by_id(p).empty());
}

TEST(IdAliases, OrderTieAndCostTest) {
  const std::string g = "gamma-segment-quarterly-notes", a = "alpha-segment-y-quarterly", b = "beta-segment-x-quarterly";
  // The long segment g occurs three times, once in c1 and twice in one id of c2. The segments a
  // and b occur twice each. The aliases are numbered g, a, b.
  std::vector<MIRLRecord> records = {
      claim("c1", "s", "p", "o", {"x:" + g + ":1", "x:" + a + ":1"}, {"x:" + b + ":1"}),
      claim("c2", "s", "p", "o", {"x:" + g + ":" + g, "x:" + a + ":2"}, {"x:" + b + ":2"}),
  };
  auto mined = pk::_mine_id_aliases(records);
  ASSERT_EQ(mined.alias.size(), 3u);
  EXPECT_EQ(*mined.alias.find(g), "$0");
  EXPECT_EQ(*mined.alias.find(a), "$1");
  EXPECT_EQ(*mined.alias.find(b), "$2");
  EXPECT_EQ(mined.unalias.entries()[0], (std::pair<std::string, std::string>{"$0", g}));
  // Ids are split at colons and every segment is looked up by itself, so both copies of g are
  // replaced while "x" stays.
  EXPECT_EQ(pk::_encode_id("x:" + g + ":" + g, mined.alias), "x:$0:$0");
  EXPECT_EQ(pk::_decode_id("x:$0:$0", mined.unalias), "x:" + g + ":" + g);
  // The empty segment between the two colons survives, and a "$5" that is in no table is copied as
  // it stands.
  EXPECT_EQ(pk::_encode_id("a::b:$5", mined.alias), "a::b:$5");
  EXPECT_EQ(pk::_encode_id("plain", {}), "plain");
  // A short repeated segment ("x") and segments seen once are never aliased;
  // two occurrences of a segment rarely pay for their table.
  EXPECT_FALSE(mined.alias.contains("x"));
  EXPECT_TRUE(pk::_mine_id_aliases({claim("c", "s", "p", "o", {"span:" + g + ":1"})}).alias.empty());
  EXPECT_TRUE(pk::_mine_id_aliases({claim("c", "s", "p", "o")}).alias.empty());
  // A repeated segment that itself begins with the alias mark is left as it is.
  EXPECT_TRUE(pk::_mine_id_aliases({claim("c", "s", "p", "o", {"$seg-long-quarterly:1", "$seg-long-quarterly:2"})}).alias.empty());
}

TEST(IdAliases, AliasesNeverCollideWithSegmentsOfTheIds) {
  // An original id whose own segment is "$0" must still decode to itself.
  const std::string doc = "notes-2024-06-quarterly-review-meeting";
  std::vector<MIRLRecord> records = {
      claim("c1", "s", "p", "o", {"raw:" + doc, "span:" + doc + ":1", "odd:$0"}),
      claim("c2", "s", "p", "o", {"span:" + doc + ":2", "odd:$1:x"}),
  };
  auto mined = pk::_mine_id_aliases(records);
  ASSERT_EQ(mined.alias.size(), 1u);
  // "$0" and "$1" are already segments of the ids, so numbering moves on to the first free name.
  // If the document were given "$0", the id "odd:$0" would decode to "odd:" plus the document
  // name.
  EXPECT_EQ(*mined.alias.find(doc), "$2");
  for (const auto& r : records) {
    for (const auto& id : r.prov) EXPECT_EQ(pk::_decode_id(pk::_encode_id(id, mined.alias), mined.unalias), id);
  }
  // The pack stores encoded ids; the scorer decodes them back to the originals.
  auto p = pk::pack_records(records, "general", 4096);
  EXPECT_EQ(p.payload["idsym"].dump(), "{\"$2\":\"" + doc + "\"}");
  // "odd:$0" is stored unchanged and stays unambiguous, because the pack's table has no "$0".
  EXPECT_EQ(p.payload["entries"][0]["prov"].dump(), R"(["raw:$2","span:$2:1","odd:$0"])");
  EXPECT_EQ(pk::score_pack(p, records)["provenance_retention"], 1.0);
  // Exact packs alias nothing and give the same records back.
  auto exact = pk::pack_records(records, "general", 512, "exact");
  EXPECT_EQ(pk::unpack_exact_pack(exact).to_json(), IRBatch{records}.to_json());
}

TEST(NarrativeSummary, Examples) {
  auto state = record_of("sta:1", RecordKind::STA, {{"fields", {{"mood", "calm"}, {"level", 3}}}});
  // One state is enough to leave the claims out: the summary is built from the state's fields
  // alone, joined by "; ".
  EXPECT_EQ(pk::_narrative_summary({state, claim("c", "a", "b", "c")}, "general"), "[general] mood=calm; level=3");
  auto bob = record_of("c2", RecordKind::CLM, {{"subject", "bob"}, {"predicate", "owns"}});
  // Without a state, each claim gives one phrase. A missing object is written as "None"; the claim
  // is not dropped.
  EXPECT_EQ(pk::_narrative_summary({claim("c1", "alice", "likes", "tea"), bob}, "general"),
            "[general] alice likes tea; bob owns None");
  // A state without fields still counts as a state, so the text after the lens is empty and the
  // "No narrative context" wording is not used.
  EXPECT_EQ(pk::_narrative_summary({record_of("s", RecordKind::STA, Value::object())}, "general"), "[general] ");
  // Events and relations add nothing to a summary, so this input is treated like an empty one.
  EXPECT_EQ(pk::_narrative_summary({record_of("e", RecordKind::EVT, Value::object()), record_of("r", RecordKind::REL, Value::object())}, ""),
            "[] No narrative context available.");
  // Booleans and null are written in Python style, not as JSON's true and null.
  EXPECT_EQ(pk::_narrative_summary({record_of("s", RecordKind::STA, {{"fields", {{"x", 2.5}, {"y", true}, {"z", nullptr}}}})}, "g"),
            "[g] x=2.5; y=True; z=None");
  // Fields that are present but null are an error, unlike fields that are absent. The next line
  // shows that the error passes through pack_records, while a malformed symbol record is tolerated
  // there.
  EXPECT_THROW(pk::_narrative_summary({record_of("s", RecordKind::STA, {{"fields", nullptr}})}, "g"), vesk::py::ValueError);
  EXPECT_THROW(pk::pack_records({record_of("s", RecordKind::STA, {{"fields", "x"}})}, "g", 512, "narrative"), vesk::py::ValueError);
}

TEST(Unpack, ExactOnlyAndRoundTrip) {
  std::vector<MIRLRecord> records = {claim("b", "s", "p", "o", {"p:1"}), claim("a", "s", "p", "o"), claim("a", "t", "p", "o")};
  // A value other than the default shows that confidence survives packing and is not reset on the
  // way back.
  records[0].conf = 0.25;
  auto exact = pk::pack_records(records, "general", 512, "exact");
  IRBatch back = pk::unpack_exact_pack(exact);
  ASSERT_EQ(back.records.size(), 3u);
  EXPECT_EQ(back.records[0].id, "a");
  EXPECT_EQ(back.records[1].attrs["subject"], "t");
  // The input order is b, a, a and the unpacked order is a, a, b, yet both batches serialize the
  // same, so this comparison does not depend on the order. The lines above check the order
  // directly.
  EXPECT_EQ(back.to_json(), IRBatch{records}.to_json());
  // Read back from its PACK record, the pack unpacks the same.
  MIRLRecord stored = pk::pack_record(exact);
  EXPECT_EQ(stored.id, exact.pack_id);
  EXPECT_EQ(stored.kind, RecordKind::PACK);
  EXPECT_EQ(stored.status, vesk::mirl::Status::OBSERVED);
  EXPECT_EQ(stored.ns, "local.default");
  EXPECT_EQ(stored.scope, "project");
  // Going through the stored record must keep the mode, since unpacking tests it, as well as the
  // payload that holds the records.
  EXPECT_EQ(pk::unpack_exact_pack(Pack::from_record(stored)).to_json(), back.to_json());
  EXPECT_TRUE(pk::unpack_exact_pack(pk::pack_records({}, "general", 512, "exact")).records.empty());
  for (const char* mode : {"narrative", "context", "Exact"}) {
    // The payload still holds valid records here, so the refusal rests on the mode alone.
    Pack p = exact;
    p.mode = mode;
    try {
      pk::unpack_exact_pack(p);
      ADD_FAILURE() << mode;
    } catch (const vesk::py::ValueError& e) {
      EXPECT_STREQ(e.what(), "Only exact packs can be unpacked into IRBatch");
    }
  }
  Pack no_records = exact;
  no_records.payload = Value::object();
  // An exact pack without its records member gives a KeyError, which callers can tell apart from
  // the ValueError for a wrong mode.
  EXPECT_THROW(pk::unpack_exact_pack(no_records), vesk::py::KeyError);
}

TEST(ScorePack, EmptyPacks) {
  auto exact = pk::score_pack(pk::pack_records({}, "general", 512, "exact"), {});
  EXPECT_EQ(exact["reversibility"], 1.0);
  // With no records and no refs, coverage is 0.0 for an exact pack, while the context pack below
  // reports 1.0 for the same empty input.
  EXPECT_EQ(exact["ref_coverage"], 0.0);
  EXPECT_EQ(exact["source_token_cost"], 0);
  // The source cost is zero here, so the ratio takes the fixed value 1.0 in place of a quotient.
  EXPECT_EQ(exact["compression_ratio"], 1.0);
  EXPECT_EQ(exact["budget_fit"], 1.0);
  EXPECT_EQ(exact["overall"], 0.8);
  auto context = pk::score_pack(pk::pack_records({}), {});
  EXPECT_EQ(context.dump(),
            R"({"mode":"context","record_count":0,"token_cost":)" + std::to_string(pk::pack_records({}).token_cost) +
                R"(,"budget":512,"source_token_cost":0,"ref_coverage":1.0,"provenance_retention":1.0,)"
                R"("evidence_retention":1.0,"traceability":1.0,"reversibility":0.0,"budget_fit":1.0,)"
                R"("compression_ratio":1.0,"overall":1.0})");
}

TEST(ScorePack, ContextPackWithOneOfTwoClaims) {
  std::string big;
  for (int i = 0; i < 200; ++i) big += "word" + std::to_string(i) + " ";
  // Each claim has its own provenance and neither has evidence, so leaving out the second must
  // lower one retention figure and not the other.
  std::vector<MIRLRecord> records = {claim("c:1", "a", "p", "b", {"prov:one"}), claim("c:2", "a", "p", big, {"prov:two"})};
  auto small = pk::pack_records({records[0]}, "general", 100000);
  // Room for the first entry with slack for the refs and the overflow object, not for the second.
  auto p = pk::pack_records(records, "general", small.token_cost + 40);
  ASSERT_EQ(p.refs, (std::vector<std::string>{"c:1"}));
  // A pack that costs more than its budget gets a budget fit below 1, so this has to hold before
  // the scores below can be read as the effect of the missing claim.
  ASSERT_LE(p.token_cost, p.budget);
  auto score = pk::score_pack(p, records);
  EXPECT_EQ(score["ref_coverage"], 0.5);
  EXPECT_EQ(score["provenance_retention"], 0.5);
  EXPECT_EQ(score["evidence_retention"], 1.0);
  // This equals the mean of coverage, provenance and evidence, (0.5 + 0.5 + 1.0) / 3, rounded to
  // six places.
  EXPECT_EQ(score["traceability"], 0.666667);
  EXPECT_EQ(score["overall"], 0.791667);
  EXPECT_EQ(score["record_count"], 2);
  // A record given twice counts twice in the count and the averages, once in the coverage.
  auto twice = pk::score_pack(p, {records[0], records[0], records[1]});
  EXPECT_EQ(twice["record_count"], 3);
  EXPECT_EQ(twice["ref_coverage"], 0.5);
  // Two of the three records given are found with their provenance, so the average is 2 / 3.
  EXPECT_EQ(twice["provenance_retention"], 0.666667);
}

TEST(ScorePack, ExactNarrativeAndFieldRetention) {
  std::vector<MIRLRecord> records = {claim("c:1", "alice", "likes", "tea"), claim("c:2", "bob", "owns", "cat")};
  auto exact = pk::pack_records(records, "general", 100000, "exact");
  EXPECT_EQ(pk::score_pack(exact, records)["overall"], 1.0);
  std::vector<MIRLRecord> changed = records;
  changed[1].attrs["object"] = "dog";
  auto changed_score = pk::score_pack(exact, changed);
  // Reversibility is all or nothing: one changed attribute in one of the two records gives 0.0,
  // not a half.
  EXPECT_EQ(changed_score["reversibility"], 0.0);
  EXPECT_EQ(changed_score["overall"], 0.5);
  // Narrative: budget 0 fits whatever the cost; a blank summary has no density.
  Pack narrative = pk::pack_records(records, "general", 0, "narrative");
  EXPECT_EQ(pk::score_pack(narrative, records)["overall"], 1.0);
  narrative.payload["summary"] = " \n ";
  EXPECT_EQ(pk::score_pack(narrative, records)["overall"], 0.8);
  narrative.mode = "other";
  auto other = pk::score_pack(narrative, records);
  // An unknown mode has no entries to compare, so provenance retention is 0.0 and traceability
  // rests on the refs alone.
  EXPECT_EQ(other["traceability"], other["ref_coverage"]);
  EXPECT_EQ(other["provenance_retention"], 0.0);
  // Budget fit and the uncapped compression ratio.
  Pack p = narrative;
  p.budget = 100;
  p.token_cost = 400;
  // A pack over its budget scores budget divided by cost, here 100 / 400.
  EXPECT_EQ(pk::score_pack(p, records)["budget_fit"], 0.25);
  p.token_cost = 1;
  // The ratio is source cost over pack cost, so a pack cost of 1 makes it equal the source cost,
  // which can be far above 1.
  EXPECT_EQ(pk::score_pack(p, records)["compression_ratio"], static_cast<double>(pk::_records_token_cost(records)));
  // Retention compares element by element after decoding.
  MIRLRecord r = claim("c", "s", "p", "o", {"a", "b"});
  std::vector<const MIRLRecord*> rs = {&r};
  // Order counts: "b", "a" against "a", "b" matches at neither position, although both lists hold
  // the same items.
  EXPECT_EQ(pk::_list_field_retention(rs, Value{{"c", {{"prov", {"b", "a"}}}}}, "prov", {}), 0.0);
  EXPECT_EQ(pk::_list_field_retention(rs, Value{{"c", {{"prov", {"a", "b"}}}}}, "prov", {}), 1.0);
  MIRLRecord aliased = claim("c", "s", "p", "o", {"seg:1"});
  std::vector<const MIRLRecord*> as = {&aliased};
  EXPECT_EQ(pk::_list_field_retention(as, Value{{"c", {{"prov", {"$0:1"}}}}}, "prov", text_map({{"$0", "seg"}})), 1.0);
  // The same stored id fails without the table, because "$0:1" is then compared with "seg:1" as it
  // stands.
  EXPECT_EQ(pk::_list_field_retention(as, Value{{"c", {{"prov", {"$0:1"}}}}}, "prov", {}), 0.0);
  // With no records there is nothing to lose, so retention is full and no division by zero arises.
  EXPECT_EQ(pk::_list_field_retention({}, Value::object(), "prov", {}), 1.0);
  EXPECT_EQ(pk::_records_token_cost(std::vector<MIRLRecord>{}), 0);
}

}  // namespace
