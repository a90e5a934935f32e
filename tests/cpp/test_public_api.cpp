// The public memory API: payload refusals, derivations, memory entries and
// context packing, driven through a fake runtime that records its calls.
#include <gtest/gtest.h>

#include "vesk_runtime/public_api.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

namespace {

namespace pa = vesk::public_api;
namespace m = vesk::mirl;
using vesk::py::Value;

// Keeps every call in one list, so the order of compile and persist can be checked, and remembers
// the latest arguments. Both compile and search overwrite the same namespace and scope members, so
// a test must read them before its next call.
struct FakeRuntime : pa::MemoryRuntime {
  std::vector<std::string> calls;
  std::string last_source_ref, last_ns, last_scope, last_query;
  std::optional<std::string> last_agent;
  std::int64_t last_budget = 0;
  std::vector<m::SearchCandidate> candidates;

  m::IRBatch compile_memory(const std::string& text, const std::string& source_ref, const std::string& ns,
                            const std::string& scope, const std::optional<std::string>& agent_id) override {
    calls.push_back("compile:" + text);
    last_source_ref = source_ref;
    last_ns = ns;
    last_scope = scope;
    last_agent = agent_id;
    // The batch is empty, so whatever a receipt says about its memory count does not come from
    // compiled records.
    return {};
  }
  void persist_memory(m::IRBatch&) override { calls.push_back("persist"); }
  m::SearchResult search_memory(const std::string& query, const std::string& ns, const std::string& scope,
                                std::int64_t budget) override {
    calls.push_back("search");
    last_query = query;
    last_ns = ns;
    last_scope = scope;
    last_budget = budget;
    // The prepared candidates come back whole, whatever the query and budget. Any filtering or
    // limiting seen in an answer is therefore the work of the API.
    return m::SearchResult{query, candidates};
  }
};

// The creation time is fixed so that answers can be compared exactly.
m::SearchCandidate candidate(const std::string& id, Value attrs, double score = 0.5) {
  m::SearchCandidate c;
  c.record = m::make_record(id, m::RecordKind::CLM);
  c.record.attrs = std::move(attrs);
  c.record.created_at = "2026-01-02T03:04:05+00:00";
  c.score = score;
  return c;
}

// Returns the refusal text, or a marker that no expected message equals, so a payload accepted by
// mistake shows up in the comparison. Other exception types are not caught and fail the test.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vesk::py::PublicAPIInputError& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(PublicApiPayload, RefusalsCarryTheirMessages) {
  const std::string long_name(129, 'a');
  struct Case {
    const char* payload;
    const char* message;
  };
  // The kind of bad limit decides the message. NaN, infinities, booleans and the text "7.5" are
  // not integers. A finite number is first cut to its whole part, so 0.9 becomes 0 and 1e300 a
  // huge integer, and both fail the range instead. Blank text counts as missing for the query, but
  // a blank scope gets the list of allowed names.
  const Case cases[] = {
      {R"({})", "query is required"},
      {R"({"query": 5})", "query must be a string"},
      {R"({"query": "   "})", "query is required"},
      {R"({"query": "q", "namespace": 1})", "namespace must be a string"},
      {R"({"query": "q", "namespace": "  "})", "namespace must be non-empty"},
      {R"({"query": "q", "namespace": "_x"})", "namespace must start with a letter or number"},
      {R"({"query": "q", "namespace": "a b"})", "namespace must use letters, numbers, dots, underscores, or hyphens"},
      {R"({"query": "q", "namespace": "\u00e9t\u00e9"})", "namespace must start with a letter or number"},
      {R"({"query": "q", "scope": "Thread"})", "scope must be one of: ephemeral, global, org, project, thread, user"},
      {R"({"query": "q", "scope": " "})", "scope must be one of: ephemeral, global, org, project, thread, user"},
      {R"({"query": "q", "scope": false})", "scope must be a string"},
      {R"({"query": "q", "session_id": 3})", "session_id must be a string"},
      {R"({"query": "q", "session_id": "-x"})", "session_id must start with a letter or number"},
      {R"({"query": "q", "limit": null})", "limit must be an integer"},
      {R"({"query": "q", "limit": true})", "limit must be an integer"},
      {R"({"query": "q", "limit": "7.5"})", "limit must be an integer"},
      {R"({"query": "q", "limit": [1]})", "limit must be an integer"},
      {R"({"query": "q", "limit": NaN})", "limit must be an integer"},
      {R"({"query": "q", "limit": Infinity})", "limit must be an integer"},
      {R"({"query": "q", "limit": 1e999})", "limit must be an integer"},
      {R"({"query": "q", "limit": 0})", "limit must be between 1 and 50"},
      {R"({"query": "q", "limit": 51})", "limit must be between 1 and 50"},
      {R"({"query": "q", "limit": 0.9})", "limit must be between 1 and 50"},
      {R"({"query": "q", "limit": 1e300})", "limit must be between 1 and 50"},
      {R"({"query": "q", "limit": "99999999999999999999999"})", "limit must be between 1 and 50"},
      // The first failing key decides.
      {R"({"query": 1, "namespace": 2, "limit": 0})", "query must be a string"},
  };
  for (const auto& c : cases) {
    // The payloads are parsed from text because some hold NaN or Infinity, which this reader
    // accepts although standard JSON has no such numbers.
    const Value payload = vesk::py::json_loads(c.payload);
    EXPECT_EQ(refusal([&] { pa::parse_memory_query(payload); }), c.message) << c.payload;
  }
  // The lengths tested here, 129, 4097 and 100001, are each one above the limit.
  EXPECT_EQ(refusal([&] { pa::parse_memory_query(Value{{"query", "q"}, {"namespace", long_name}}); }),
            "namespace must be at most 128 characters");
  EXPECT_EQ(refusal([&] { pa::parse_memory_query(Value{{"query", std::string(4097, 'q')}}); }),
            "query exceeds 4096 characters");
  EXPECT_EQ(refusal([&] { pa::validate_memory_text(Value(std::string(100001, 't'))); }),
            "text exceeds 100000 characters");
  // Code points, not bytes: 4096 two-byte characters are within the bound.
  std::string wide;
  for (int i = 0; i < 4096; ++i) wide += "\xC3\xA9";
  // The text is 8192 bytes long, so a limit counted in bytes would refuse it.
  EXPECT_EQ(pa::parse_memory_query(Value{{"query", wide}}).query, wide);
}

TEST(PublicApiPayload, AcceptedValuesAreTrimmedAndDefaulted) {
  const auto q = pa::parse_memory_query(vesk::py::json_loads(
      R"({"query": "  where?\u2003", "namespace": " team.a ", "scope": " user ", "session_id": "  ", "limit": "  7 "})"));
  EXPECT_EQ(q.query, "where?");
  EXPECT_EQ(q.ns, "team.a");
  EXPECT_EQ(q.scope, "user");
  EXPECT_EQ(q.session_id, std::nullopt);
  EXPECT_EQ(q.limit, 7);
  EXPECT_EQ(q.internal_namespace(), "sdk.team.a");

  const auto d = pa::parse_memory_query(Value{{"query", "q"}, {"limit", 7.9}});
  EXPECT_EQ(d.ns, "default");
  EXPECT_EQ(d.scope, "thread");
  // A fractional number is cut down to 7, although the same kind of value given as text, "7.5", is
  // refused.
  EXPECT_EQ(d.limit, 7);

  // A blank agent id is treated as none given, like a blank session.
  EXPECT_EQ(pa::validate_agent_id(Value("  ")), std::nullopt);
  EXPECT_EQ(pa::validate_agent_id(Value(" bot-1 ")), "bot-1");
  // The agent rule has no first-character message of its own.
  EXPECT_EQ(refusal([] { pa::validate_agent_id(Value("_bot")); }),
            "agent_id must use letters, numbers, dots, underscores, or hyphens");
}

TEST(PublicApiIds, NamespacesAndMemoryIdsAreStableDerivations) {
  EXPECT_EQ(pa::_internal_namespace("default", std::nullopt), "sdk.default");
  const std::string with_session = pa::_internal_namespace("default", std::string("s1"));
  // The session adds a derived part of sixteen characters, not its own text, so the name has the
  // same length for any session id.
  ASSERT_EQ(with_session.size(), std::string("sdk.default.session-").size() + 16);
  EXPECT_EQ(with_session.rfind("sdk.default.session-", 0), 0u);
  EXPECT_NE(with_session, pa::_internal_namespace("default", std::string("s2")));

  const std::string id = pa::_opaque_memory_id("clm:abc");
  // Four characters for "mem_" and 24 hex digits. The record's own id cannot be read from the
  // result, which is why the tests derive the expected value again.
  EXPECT_EQ(id.size(), 28u);
  EXPECT_EQ(id.rfind("mem_", 0), 0u);
  EXPECT_EQ(id, pa::_opaque_memory_id("clm:abc"));
  EXPECT_NE(id, pa::_opaque_memory_id("clm:abd"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

TEST(PublicApiOperations, RememberValidatesThenCompilesAndPersists) {
  FakeRuntime rt;
  const Value receipt = pa::remember(rt, Value{{"text", "  I like tea  "}, {"session_id", "abc"}});
  // The text is trimmed before it reaches the runtime, and compiling comes before persisting
  // because the compiled batch is what gets stored.
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"compile:I like tea", "persist"}));
  const std::string rid = receipt["receipt_id"].get<std::string>();
  ASSERT_EQ(rid.size(), 37u);
  // The source reference contains the receipt id, which ties stored memories to the receipt the
  // caller holds.
  EXPECT_EQ(rt.last_source_ref, "sdk://memory/" + rid);
  EXPECT_EQ(rt.last_ns, pa::_internal_namespace("default", std::string("abc")));
  EXPECT_EQ(rt.last_scope, "thread");
  EXPECT_EQ(rt.last_agent, std::nullopt);
  std::vector<std::string> keys;
  for (auto it = receipt.begin(); it != receipt.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_version", "accepted", "receipt_id", "memory_count", "namespace",
                                            "scope", "session_id"}));
  // The caller gets back the public name, while the runtime was given the internal one with the
  // session part.
  EXPECT_EQ(receipt["namespace"], "default");
  EXPECT_EQ(receipt["session_id"], "abc");
  EXPECT_EQ(receipt["memory_count"], 1);

  FakeRuntime refused;
  EXPECT_EQ(refusal([&] { pa::remember(refused, Value{{"text", "x"}, {"agent_id", 5}}); }),
            "agent_id must be a string");
  // All fields are checked before the first runtime call, so a bad agent_id leaves nothing
  // compiled or stored.
  EXPECT_TRUE(refused.calls.empty());
  EXPECT_NE(pa::remember(rt, Value{{"text", "x"}})["receipt_id"], receipt["receipt_id"]);
}

TEST(PublicApiOperations, MemoriesAreDistinctTextsWithOwnIdsAndRoundedScores) {
  FakeRuntime rt;
  // Neither the number nor the blank string is usable text, so the memory takes its text from the
  // attached evidence.
  auto no_text = candidate("clm:none", Value{{"content", 5}, {"object", "  "}});
  no_text.evidence.push_back(candidate("raw:1", Value{{"content", "  from evidence "}}).record);
  rt.candidates = {
      candidate("clm:a", Value{{"content", "   "}, {"object", "tea"}}, 0.123456789),
      candidate("clm:b", Value{{"summary", "tea"}}, 0.9),  // same text: dropped
      candidate("clm:c", Value{{"label", 1}}, 0.8),        // no text: dropped, does not count
      no_text,
      candidate("clm:d", Value{{"text", std::string(5000, 'x')}}, 0.0078125),
  };
  // Five candidates give three memories: the duplicate and the one without text are dropped
  // without using up the limit. The duplicate has the higher score, so the first in the given
  // order wins.
  const Value answer = pa::recall(rt, Value{{"query", "tea?"}, {"limit", 3}});
  EXPECT_EQ(rt.last_budget, 3);
  const Value& mem = answer["memories"];
  ASSERT_EQ(mem.size(), 3u);
  EXPECT_EQ(mem[0]["text"], "tea");
  EXPECT_EQ(mem[0]["score"].get<double>(), 0.123457);
  EXPECT_EQ(mem[1]["text"], "from evidence");
  // The id comes from the claim, even when the text was taken from its evidence.
  EXPECT_EQ(mem[1]["id"], pa::_opaque_memory_id("clm:none"));
  EXPECT_EQ(mem[1]["created_at"], "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(mem[2]["text"].get<std::string>().size(), 4000u);
  // 0.0078125 is exactly 1/128, a true tie at six places. It goes to the even digit, 0.007812,
  // where rounding half up would give 0.007813.
  EXPECT_EQ(mem[2]["score"].get<double>(), 0.007812);
}

TEST(PublicApiOperations, ContextPacksLinesWithinMaxChars) {
  struct Case {
    std::vector<std::string> texts;
    std::int64_t max_chars;
    std::string expected;
  };
  const std::string hundred(100, 'z');
  // Each line is cut to the room left and then loses its trailing spaces, which frees room again.
  // With 10 characters, "- ab      cd" is cut and trimmed to "- ab", so a newline and "- xy" still
  // fit in 9. With 12, the first line takes 10 and the newline 1, leaving only "-".
  const Case cases[] = {
      {{"a", "b", "c"}, 8000, "- a\n- b\n- c"},
      {{"tea"}, 1, "-"},
      {{"tea"}, 2, "-"},
      {{"tea"}, 3, "- t"},
      {{"ab      cd", "xy"}, 10, "- ab\n- xy"},
      {{"ab    cd", "xy"}, 12, "- ab    cd\n-"},
      {{hundred, "abc"}, 20, "- " + std::string(18, 'z')},
      {{"line\ninner"}, 100, "- line\ninner"},
  };
  for (const auto& c : cases) {
    FakeRuntime rt;
    double score = 1.0;
    for (const auto& t : c.texts) rt.candidates.push_back(candidate("clm:" + t, Value{{"content", t}}, score -= 0.1));
    const Value answer = pa::context(rt, Value{{"query", "q"}, {"max_chars", c.max_chars}});
    EXPECT_EQ(answer["context"], c.expected) << c.max_chars;
    // The limit on characters shortens the context text only; memories whose line did not fit are
    // still returned.
    EXPECT_EQ(answer["memories"].size(), c.texts.size());
  }
  FakeRuntime empty;
  const Value answer = pa::context(empty, Value{{"query", "q"}});
  EXPECT_EQ(answer["context"], "");
  EXPECT_TRUE(answer["memories"].empty());
  // The request's own error wins over a bad max_chars.
  EXPECT_EQ(refusal([&] { pa::context(empty, Value{{"query", "q"}, {"limit", 0}, {"max_chars", 0}}); }),
            "limit must be between 1 and 50");
  // The upper bound is inclusive at 65536, so this value is the first one refused.
  EXPECT_EQ(refusal([&] { pa::context(empty, Value{{"query", "q"}, {"max_chars", 65537}}); }),
            "max_chars must be between 1 and 65536");
}

}  // namespace
