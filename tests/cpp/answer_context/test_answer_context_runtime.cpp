// The context a caller asks for through the runtime follows the answer
// policies of the retrieval flags: the VESK-CONV view, the answer-method
// directive and, for a counting question, the VESK-COUNT block.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/cpp/answer_context/directive_texts.hpp"
#include "tests/cpp/temp_dir.hpp"
#include "vesk_runtime/answer_context/conversation.hpp"
#include "vesk_runtime/models.hpp"
#include "vesk_runtime/public_api.hpp"
#include "vesk_runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace cv = vesk::conversation;
using vesk::py::Value;

// Drives the public entry points from end to end: context_under stores the flag rows, remembers
// three turns, asks one question and hands back the answer, and the tests then look for the parts
// each policy adds to it. Every call works on a store of its own, so the tests share no state and
// may run in any order. The turns are chosen for counting: two hikes by Ann on different days and
// one denial by Bob, which makes three candidates but two direct matches.
const std::vector<std::string> kTurns = {"[Ann 2023-05-01] I went hiking.", "[Ann 2023-05-09] We went hiking again with Bob.",
                                         "[Bob 2023-05-10] I did not go hiking."};
// Opens with "How many", so it is a counting question and a set-completion question at once; the
// tests below rely on both.
const std::string kCountQuestion = "How many times did Ann go hiking?";

// The turns remembered in a fresh store whose flag rows are `flags`, then
// the context answer for `query`.
Value context_under(const std::vector<std::pair<std::string, std::string>>& flags, const std::string& query) {
  // The environment belongs to the whole process, so these are cleared before the runtime is
  // built; a setting left in the shell then cannot mix with the flag rows under test.
  for (const char* variable : {"VESK_CONVERSATION_ADAPTER", "VESK_INFERENCE_POLICY", "VESK_TEMPORAL_POLICY",
                               "VESK_ANSWER_CONTRACT", "VESK_COUNT_CONTEXT_POLICY"}) {
    ::unsetenv(variable);
  }
  const fs::path dir = vesk::testing::make_temp_dir("answer-context");
  vesk::runtime::RuntimeOptions o;
  o.store_path = (dir / "vesk.db").string();
  o.embedding_model = std::make_shared<vesk::models::HashEmbeddingModel>();
  // Declared outside the inner block because it must outlive the runtime, which is closed and
  // destroyed before its directory goes.
  Value answer;
  {
    vesk::runtime::VeskRuntime rt(o);
    // Flags go in before the first turn is remembered, so storing and asking both run under the
    // same policies.
    for (const auto& [key, value] : flags) rt.store()->upsert_retrieval_flag_state(key, Value(value));
    for (const auto& turn : kTurns) vesk::public_api::remember(rt, Value{{"text", turn}});
    answer = vesk::public_api::context(rt, Value{{"query", query}});
    rt.close();
  }
  std::error_code ec;
  // The error_code overload does not throw, so a failed clean-up cannot fail a test that has
  // passed.
  fs::remove_all(dir, ec);
  return answer;
}

std::string context_text(const Value& answer) { return answer["context"].get<std::string>(); }

TEST(AnswerContextThroughRuntime, DefaultsKeepThePlainPack) {
  const Value answer = context_under({}, kCountQuestion);
  EXPECT_EQ(answer["memories"].size(), 3u);
  // rfind with position 0 can match at the very start only, which makes it a starts-with test.
  EXPECT_EQ(context_text(answer).rfind("- [", 0), 0u);
  // One prefix covers both additions, since the view and the count block each open with "VESK-".
  EXPECT_EQ(context_text(answer).find("VESK-"), std::string::npos);
  EXPECT_FALSE(answer.contains("answer_directive"));
}

TEST(AnswerContextThroughRuntime, CountingQuestionGetsTheFirstCountBlock) {
  const Value answer = context_under({{"count_context_policy", "event-count/distinct/1"}}, kCountQuestion);
  const std::string text = context_text(answer);
  // The leading blank line separates the block from the pack. Bob's denial is still one of the
  // three candidates: it is marked, not dropped.
  const std::size_t block = text.find("\n\nVESK-COUNT/1|operation=distinct-occurrence-or-item-count|candidate_count=3|"
                                      "rendered_candidate_count=3|truncated=false\nMETHOD|Count distinct");
  ASSERT_NE(block, std::string::npos) << text;
  EXPECT_EQ(text.rfind("- [", 0), 0u);  // the plain pack comes first
  // Rows carry the memories' public ids, never record ids.
  for (const auto& memory : answer["memories"]) {
    // The id is matched together with its closing quote, so an id that merely begins the same way
    // does not pass.
    EXPECT_NE(text.find("\"raw_id\":\"" + memory["id"].get<std::string>() + "\""), std::string::npos);
  }
  EXPECT_EQ(text.find("\"raw_id\":\"clm:"), std::string::npos);
  EXPECT_NE(text.find("\"speaker\":\"Bob\",\"state\":\"negated\""), std::string::npos);
  EXPECT_FALSE(answer.contains("answer_directive"));
  // A question that asks for no count gets no block.
  EXPECT_EQ(context_text(context_under({{"count_context_policy", "event-count/distinct/1"}}, "Where did Ann hike?"))
                .find("VESK-COUNT"),
            std::string::npos);
}

TEST(AnswerContextThroughRuntime, ConversationViewDirectiveAndGroupedCounts) {
  const Value answer = context_under({{"conversation_adapter", "conversation/2"},
                                      {"answer_contract", "exact-answer/1"},
                                      {"count_context_policy", "event-count/distinct/2"}},
                                     kCountQuestion);
  const std::string text = context_text(answer);
  // The count policy does not change the view's intent: "How many" gives set-completion. The
  // expected text stops at the first row's bracket, so the order of the turns is left open.
  EXPECT_EQ(text.rfind("VESK-CONV/2|intent=set-completion|evidence_count=3\nQUESTION|" + kCountQuestion + "\nEVIDENCE|1|[",
                       0),
            0u)
      << text;
  // The three turns have three dates and form three groups; Ann's two hikes match directly and
  // Bob's denial does not, hence 2.
  EXPECT_NE(text.find("\n\nVESK-COUNT/2|operation=explicit-same-event-grouping|count_unit=occurrence|candidate_count=3|"
                      "event_group_count=3|direct_match_group_count=2|"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nGROUP|1|{\"direct_match\":true"), std::string::npos);
  // Member 3.1 exists only if a third group was rendered, so this shows that the group which does
  // not match is written too.
  EXPECT_NE(text.find("\nMEMBER|3.1|"), std::string::npos);
  // A set question under conversation/2 and exact-answer/1: texts 2, 4, 10, 13, 14 and 15.
  std::string directive;
  // Text 10 is in the list because no inference flag was set, and 14 because the question asks for
  // a set.
  for (int n : {2, 4, 10, 13, 14, 15}) directive += directive_texts::kText[n];
  EXPECT_EQ(answer["answer_directive"], directive);
  // Keys: the directive stands between the context and the memories.
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // Stops the test here if there are fewer keys, since end() - 3 would otherwise point before the
  // first one.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(keys.end() - 3, keys.end())),
            (std::vector<std::string>{"context", "answer_directive", "memories"}));
}

}  // namespace
