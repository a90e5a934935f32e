// The evidence gate of chat memory and the stored chat turn: memory lines,
// the system prompt, which records the store admits (never a contradicted
// claim or one resting on model output), the marks of the assistant's half,
// and a turn stored by /chat that the next turn recalls.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/cpp/chat/chat_fixture.hpp"
#include "vesk_runtime/chat/memory_context.hpp"
#include "vesk_runtime/chat/persistence.hpp"
#include "vesk_runtime/public_api.hpp"
#include "vesk_runtime/py/text.hpp"

namespace {

using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::py::Value;
using vesk::testing::ChatFixture;

const std::string kBase =
    "You are the VESK assistant, embedded in the VESK memory runtime. Answer the user using their VESK memory when "
    "it is relevant, and cite record ids in brackets like [clm:1] when you rely on a memory. If the retrieved memory "
    "does not contain the answer, say so briefly and then answer from general knowledge.";

TEST(ChatMemory, LinesAndSystemPrompt) {
  MIRLRecord r = vesk::mirl::make_record("clm:1", RecordKind::CLM);
  r.attrs = Value::object({{"subject", "word"}, {"empty", "   "}, {"text", "  a phrase  "}, {"n", 3}});
  EXPECT_EQ(vesk::chat::memory_line(r), "[clm:1] (CLM) word a phrase");
  r.attrs = Value::object({{"text", std::string(1000, 'x')}});
  EXPECT_EQ(vesk::py::cp_len(*vesk::chat::memory_line(r)), 400u);
  r.attrs = Value::object({{"text", [] {
                              std::string s;
                              for (int i = 0; i < 500; ++i) s += "\xc3\xa9";
                              return s;
                            }()}});
  EXPECT_EQ(vesk::py::cp_len(*vesk::chat::memory_line(r)), 400u);  // code points, not bytes
  r.attrs = Value::object({{"a", ""}, {"b", " \n "}, {"c", 5}});
  EXPECT_EQ(vesk::chat::memory_line(r), std::nullopt);

  EXPECT_EQ(vesk::chat::vesk_chat_system_prompt(""),
            kBase + "\n\n(No relevant VESK memory was retrieved for this message.)");
  EXPECT_EQ(vesk::chat::vesk_chat_system_prompt(" \n\t"), vesk::chat::vesk_chat_system_prompt(""));
  EXPECT_EQ(vesk::chat::vesk_chat_system_prompt("[a] (CLM) x\n[b] (CLM) y"),
            kBase + "\n\n# Retrieved VESK memory\n[a] (CLM) x\n[b] (CLM) y");
}

// Candidates as a search would give them, for records already stored.
std::vector<vesk::mirl::SearchCandidate> candidates_for(vesk::runtime::VeskRuntime& rt, const std::string& query) {
  vesk::runtime::VeskRuntime::SearchOptions options;
  options.budget = 20;
  options.ns = "local.chat";
  options.scope = "thread";
  return rt.search_ir(query, options).candidates;
}

TEST(ChatMemory, OnlyAssertableRecordsBecomeLines) {
  ChatFixture f;
  vesk::runtime::VeskRuntime& rt = *f.runtime;
  // A user's statement, an assistant's answer that claims more, and a
  // claim the store holds as contradicted.
  vesk::chat::persist_chat_turn(rt, {"The launch code word is heliotrope.", "The launch code word is marigold.", "m1",
                                     "openai", "local.chat", "thread"});
  vesk::mirl::IRBatch refuted = rt.compile_nl("The launch code word is saffron.", "doc://memo", "local.chat", "thread");
  for (MIRLRecord& r : refuted.records)
    if (r.kind == RecordKind::CLM) r.status = vesk::mirl::Status::CONTRADICTED;
  rt.persist_ir(refuted);

  const auto candidates = candidates_for(rt, "launch code word");
  ASSERT_FALSE(candidates.empty());
  const auto [block, ids] = vesk::chat::asserted_memory_context(rt, candidates, std::string("local.chat"),
                                                                std::string("thread"));
  EXPECT_NE(block.find("heliotrope"), std::string::npos) << block;
  EXPECT_EQ(block.find("marigold"), std::string::npos) << block;
  EXPECT_EQ(block.find("saffron"), std::string::npos) << block;
  std::size_t lines = ids.empty() ? 0 : 1;
  for (char c : block) lines += c == '\n';
  EXPECT_EQ(lines, ids.size());
  // The ids follow the candidates' order.
  std::vector<std::string> in_order;
  for (const auto& c : candidates)
    if (std::find(ids.begin(), ids.end(), c.record.id) != ids.end()) in_order.push_back(c.record.id);
  EXPECT_EQ(in_order, ids);
  // Another scope sees none of them; no candidates ask the store and give nothing.
  EXPECT_TRUE(vesk::chat::asserted_memory_context(rt, candidates, std::string("local.chat"), std::string("user")).second.empty());
  EXPECT_EQ(vesk::chat::asserted_memory_context(rt, {}, std::nullopt, std::nullopt),
            (std::pair<std::string, std::vector<std::string>>{"", {}}));
}

TEST(ChatMemory, StoredTurnMarksAndRefusals) {
  ChatFixture f;
  vesk::runtime::VeskRuntime& rt = *f.runtime;
  const Value a = vesk::chat::persist_chat_turn(rt, {"Ada lives in Paris.", "Noted, Ada lives in Paris.", "m1", "", "local.chat", "thread"});
  const Value b = vesk::chat::persist_chat_turn(rt, {"Ada lives in Paris.", "Noted, Ada lives in Paris.", "m1", "", "local.chat", "thread"});
  const std::string user_ref = a["turn_source_refs"]["user"];
  const std::string assistant_ref = a["turn_source_refs"]["assistant"];
  ASSERT_EQ(user_ref.size(), std::string("chat://").size() + 32 + std::string("/user").size());
  EXPECT_EQ(assistant_ref, user_ref.substr(0, user_ref.size() - 5) + "/assistant");
  EXPECT_NE(a["turn_source_refs"], b["turn_source_refs"]);
  EXPECT_EQ(a["store_path"], rt.store()->path());
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"stored_ids", "store_path", "turn_source_refs"}));

  int assistant_records = 0, user_records = 0;
  std::vector<std::string> stored;
  for (const Value& id : a["stored_ids"]) stored.push_back(id.get<std::string>());
  for (const MIRLRecord& r : rt.store()->load_ir(stored).records) {
    EXPECT_EQ(r.ns, "local.chat");
    EXPECT_EQ(r.scope, "thread");
    if (r.ext.value("agent_id", "") == "m1") {
      ++assistant_records;
      EXPECT_EQ(r.attrs["source_type"], "model_output");
      EXPECT_EQ(r.attrs["model_output"], true);
      EXPECT_EQ(r.ext["producer_model"], "m1");
      EXPECT_FALSE(r.ext.contains("producer_provider"));
    } else {
      ++user_records;
      EXPECT_EQ(r.ext.value("agent_id", ""), "user");
      EXPECT_FALSE(r.attrs.contains("model_output"));
      EXPECT_FALSE(r.ext.contains("producer_model"));
    }
  }
  EXPECT_GT(assistant_records, 0);
  EXPECT_GT(user_records, 0);

  // A scope the record model refuses stores nothing of the turn.
  EXPECT_THROW(vesk::chat::persist_chat_turn(rt, {"Bob lives in Rome.", "ok", "m1", "", "local.chat", "galaxy"}),
               vesk::py::ValueError);
}

// The same words in two namespaces or scopes are two turns, and the same
// text written by another road (persisted at the compiler's home, or
// remembered) is a memory of its own: no write takes another's rows, and
// every write stores.
TEST(ChatMemory, TheSameTurnElsewhereKeepsBothTurns) {
  ChatFixture f;
  vesk::runtime::VeskRuntime& rt = *f.runtime;
  const std::string said = "User: Ada lives in Paris.";
  vesk::mirl::IRBatch elsewhere = rt.compile_nl(said);
  rt.persist_ir(elsewhere);
  vesk::public_api::remember(rt, Value{{"text", said}});
  const auto before = rt.store()->load_ir().records.size();
  const std::vector<std::pair<std::string, std::string>> places = {
      {"local.chat", "thread"}, {"team.chat", "thread"}, {"local.chat", "user"}};
  std::set<std::string> all;
  std::size_t total = 0;
  for (const auto& [ns, scope] : places) {
    const Value report = vesk::chat::persist_chat_turn(rt, {"Ada lives in Paris.", "Noted.", "m1", "", ns, scope});
    for (const Value& id : report["stored_ids"]) all.insert(id.get<std::string>());
    total += report["stored_ids"].size();
  }
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(rt.store()->load_ir().records.size(), before + total);
  std::map<std::pair<std::string, std::string>, int> per_place;
  // Entities are left out: the store merges one whose label its namespace
  // already has, whatever the scope.
  for (const MIRLRecord& r : rt.store()->load_ir().records) {
    if (r.kind != RecordKind::ENT) ++per_place[{r.ns.value_or(""), r.scope.value_or("")}];
  }
  ASSERT_EQ(per_place.size(), places.size() + 2);
  for (const auto& place : places) EXPECT_EQ(per_place[place], per_place[places[0]]);
  const vesk::mirl::IRBatch turn = rt.compile_nl_scoped(said, "x", "local.chat", "thread", std::nullopt);
  for (const MIRLRecord& r : turn.records) {
    if (r.kind != RecordKind::ENT) EXPECT_TRUE(all.count(r.id)) << r.id;
  }
}

// Turns whose texts repeat: the same reply three times and more, the same
// message again, and a text another road stored in the turn's place. Every
// turn keeps a user and an assistant record of its own under its source
// references, and each record's trace leads to its own turn's text.
TEST(ChatMemory, EveryTurnKeepsItsHalvesWhenTextsRepeat) {
  ChatFixture f;
  vesk::runtime::VeskRuntime& rt = *f.runtime;
  f.provider.script([](const vesk::testing::ProviderRequest&) -> vesk::testing::ProviderReply {
    return {200, vesk::testing::openai_reply("Noted.")};
  });
  // Stored first by another road, in the place the turns go to.
  vesk::mirl::IRBatch memo = rt.compile_nl_scoped("User: I like tea.", "doc://memo", "local.chat", "thread", std::nullopt);
  rt.persist_ir(memo);
  const std::vector<std::string> messages = {"I like tea.", "Ada lives in Paris.", "I like tea.", "I like tea.",
                                             "Ada lives in Paris."};
  struct Turn {
    std::string message, user_ref, assistant_ref;
    std::vector<std::string> stored;
  };
  std::vector<Turn> turns;
  for (const std::string& message : messages) {
    const auto answer = f.chat(Value::object(
        {{"message", message}, {"model", "m1"}, {"base_url", f.local_base()}, {"use_memory", false}}));
    ASSERT_EQ(answer.first, 200) << answer.second.dump();
    const Value& persisted = answer.second["persisted_memory"];
    Turn t{message, persisted["turn_source_refs"]["user"], persisted["turn_source_refs"]["assistant"], {}};
    for (const Value& id : persisted["stored_ids"]) t.stored.push_back(id.get<std::string>());
    turns.push_back(std::move(t));
  }

  // source reference -> the contents of the RAW records stored under it.
  std::map<std::string, std::vector<std::string>> raw_by_ref;
  std::map<std::string, std::string> ref_of_raw;
  for (const MIRLRecord& r : rt.store()->load_ir().records) {
    if (r.kind != RecordKind::RAW) continue;
    raw_by_ref[r.attrs["source_ref"].get<std::string>()].push_back(r.attrs["content"].get<std::string>());
    ref_of_raw[r.id] = r.attrs["source_ref"].get<std::string>();
  }
  EXPECT_EQ(raw_by_ref["doc://memo"], std::vector<std::string>{"User: I like tea."});
  std::set<std::string> seen_ids;
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.user_ref);
    EXPECT_EQ(raw_by_ref[t.user_ref], std::vector<std::string>{"User: " + t.message});
    EXPECT_EQ(raw_by_ref[t.assistant_ref], std::vector<std::string>{"Assistant: Noted."});
    bool user_half = false, assistant_half = false;
    for (const MIRLRecord& r : rt.store()->load_ir(t.stored).records) {
      if (r.kind == RecordKind::ENT) continue;
      EXPECT_TRUE(seen_ids.insert(r.id).second) << r.id << " is another turn's";
      // The text a record rests on is its own turn's: the RAW records its
      // trace reaches, or for the compile step the RAW record it names.
      std::set<std::string> refs;
      if (r.kind == RecordKind::PROV) {
        refs.insert(ref_of_raw[r.attrs["entity"].get<std::string>()]);
      } else {
        for (const MIRLRecord& node : rt.trace(r.id).nodes)
          if (node.kind == RecordKind::RAW) refs.insert(ref_of_raw[node.id]);
      }
      ASSERT_EQ(refs.size(), 1u) << r.id;
      const std::string& ref = *refs.begin();
      EXPECT_TRUE(ref == t.user_ref || ref == t.assistant_ref) << r.id << " traces to " << ref;
      const bool from_model = r.ext.value("agent_id", "") == "m1";
      EXPECT_EQ(ref == t.assistant_ref, from_model) << r.id;
      (from_model ? assistant_half : user_half) = true;
    }
    EXPECT_TRUE(user_half);
    EXPECT_TRUE(assistant_half);
  }
  // The first turn of each text keeps the compiler's ids of its place; the
  // memo held the first message's, so that turn's user half has its own.
  const vesk::mirl::IRBatch first_reply =
      rt.compile_nl_scoped("Assistant: Noted.", "x", "local.chat", "thread", std::nullopt);
  const vesk::mirl::IRBatch second_message =
      rt.compile_nl_scoped("User: Ada lives in Paris.", "x", "local.chat", "thread", std::nullopt);
  for (const MIRLRecord& r : first_reply.records)
    if (r.kind != RecordKind::ENT) EXPECT_NE(std::find(turns[0].stored.begin(), turns[0].stored.end(), r.id), turns[0].stored.end()) << r.id;
  for (const MIRLRecord& r : second_message.records)
    if (r.kind != RecordKind::ENT) EXPECT_NE(std::find(turns[1].stored.begin(), turns[1].stored.end(), r.id), turns[1].stored.end()) << r.id;
  for (const MIRLRecord& r : memo.records)
    if (r.kind != RecordKind::ENT) EXPECT_EQ(std::find(turns[0].stored.begin(), turns[0].stored.end(), r.id), turns[0].stored.end()) << r.id;
}

TEST(ChatMemory, AFinishedTurnIsRecalledByTheNextTurn) {
  ChatFixture f;
  f.provider.script([](const vesk::testing::ProviderRequest& r) -> vesk::testing::ProviderReply {
    return {200, vesk::testing::openai_reply("I will remember that your locker number is 4417 and your badge is blue.")};
  });
  auto first = f.chat(Value::object({{"message", "My locker number is 4417."}, {"model", "m1"}, {"base_url", f.local_base()}}));
  ASSERT_EQ(first.first, 200) << first.second.dump();
  EXPECT_EQ(first.second["memory_used"], 0);
  ASSERT_TRUE(first.second.contains("persisted_memory")) << first.second.dump();
  EXPECT_FALSE(first.second["persisted_memory"]["stored_ids"].empty());

  auto second = f.chat(Value::object({{"message", "What is my locker number?"}, {"model", "m1"}, {"base_url", f.local_base()}}));
  ASSERT_EQ(second.first, 200) << second.second.dump();
  EXPECT_GE(second.second["memory_used"].get<int>(), 1);
  const std::string system = f.provider.requests().back().json()["messages"][0]["content"];
  EXPECT_NE(system.find("# Retrieved VESK memory\n["), std::string::npos) << system;
  EXPECT_NE(system.find("4417"), std::string::npos) << system;
  // The assistant's own words never come back as memory.
  EXPECT_EQ(system.find("badge"), std::string::npos) << system;
  EXPECT_EQ(system.find("Assistant:"), std::string::npos) << system;

  // A scope the record model refuses passes the route's check; storing fails.
  auto odd = f.chat(Value::object({{"message", "hi"}, {"model", "m1"}, {"base_url", f.local_base()}, {"scope", "galaxy"}}));
  ASSERT_EQ(odd.first, 200);
  EXPECT_TRUE(odd.second["persist_error"].get<std::string>().starts_with("chat persistence unavailable: "));
  EXPECT_FALSE(odd.second.contains("persisted_memory"));
}

}  // namespace
