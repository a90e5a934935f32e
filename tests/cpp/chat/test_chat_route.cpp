// POST /chat through real sockets: the request checks in their order, the
// key rule and its allow-list, the conversation sent to a loopback
// provider, the 502 answers, the evidence-gated memory across turns and the
// stored turn.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/cpp/chat/chat_fixture.hpp"
#include "vesk_runtime/chat/memory_context.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace {

using vesk::py::Value;
using vesk::testing::ChatFixture;
using vesk::testing::ProviderReply;
using vesk::testing::ProviderRequest;

Value request(ChatFixture& f, Value extra = Value::object()) {
  Value body = Value::object({{"message", "hello"}, {"model", "m1"}, {"base_url", f.local_base()}});
  for (auto& [k, v] : extra.items()) body[k] = v;
  return body;
}

std::string detail(const std::pair<int, Value>& answer) {
  return answer.second.is_object() && answer.second.contains("detail") ? answer.second["detail"].dump() : "";
}

TEST(ChatRoute, RefusalsInTheirOrder) {
  ChatFixture f;
  f.env_vars["OPENAI_API_KEY"] = "  sk-env  ";
  f.env_vars["VESK_API_TOKEN"] = "server-secret";
  f.env_vars["VESK_CHAT_ALLOWED_ENV_KEYS"] = "TEAM_KEY, ";
  f.env_vars["TEAM_KEY"] = "sk-team";
  f.names["api.openai.com"] = {"162.159.140.245"};
  const std::string no_key_end = " in the server's environment.";
  struct Case {
    Value body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {Value::object({{"model", "m"}}), 400, "message is required"},
      {Value::object({{"message", "   "}, {"model", "m"}}), 400, "message is required"},
      {Value::object({{"message", "hi"}}), 400, "model is required"},
      {Value::object({{"message", "hi"}, {"model", "m"}, {"base_url", "ftp://x/"}}), 400,
       "base_url scheme must be http or https, got 'ftp'"},
      {Value::object({{"message", "hi"}, {"model", "m"}}), 400, "No API key found. Set the provider API key" + no_key_end},
      {Value::object({{"message", "hi"}, {"model", "m"}, {"provider", "openai"}}), 400,
       "No API key found. Set openai API key" + no_key_end},
      {Value::object({{"message", "hi"}, {"model", "m"}, {"provider", "openai"}, {"env_key", "ANTHROPIC_API_KEY"}}), 400,
       "No API key found. Set ANTHROPIC_API_KEY" + no_key_end},
      {Value::object({{"message", "hi"}, {"model", "m"}, {"env_key", "ANTHROPIC_API_KEY"}}), 400,
       "No API key found. Set the provider API key" + no_key_end},
      // A server variable that is not a provider key is never read.
      {Value::object({{"message", "hi"}, {"model", "m"}, {"env_key", "VESK_API_TOKEN"}}), 400,
       "env_key must name a provider API key variable (ANTHROPIC_API_KEY, OPENAI_API_KEY, TEAM_KEY, or one listed in "
       "VESK_CHAT_ALLOWED_ENV_KEYS)"},
      {Value::object({{"message", "hi"}, {"model", "m"}, {"base_url", "http://localhost:1/v1"}, {"ns", ""}}), 400,
       "ns and scope must be non-empty"},
      {Value::object({{"message", "hi"}, {"model", "m"}, {"base_url", "http://localhost:1/v1"}, {"scope", "  "}}), 400,
       "ns and scope must be non-empty"},
      // "is local" reads the parsed host: a loopback name in the path or the
      // user part does not stand in for a key.
      {Value::object({{"message", "hi"}, {"model", "m"}, {"base_url", "https://api.openai.com/localhost/v1"}}), 400,
       "No API key found. Set the provider API key" + no_key_end},
      {Value::object({{"message", "hi"}, {"model", "m"}, {"base_url", "https://127.0.0.1@api.openai.com/v1"}}), 400,
       "No API key found. Set the provider API key" + no_key_end},
  };
  for (const Case& c : cases) {
    const auto answer = f.chat(c.body);
    EXPECT_EQ(answer.first, c.status) << c.body.dump();
    EXPECT_EQ(detail(answer), Value(c.detail).dump()) << c.body.dump();
  }
  EXPECT_TRUE(f.provider.requests().empty());

  // A bad budget with memory on is the client's error, named; with memory off it is never read.
  const auto bad_budget = f.chat(request(f, Value::object({{"budget", "7.5"}})));
  EXPECT_EQ(bad_budget.first, 422);
  EXPECT_EQ(bad_budget.second["detail"][0]["loc"], Value::array({"body", "budget"})) << bad_budget.second.dump();
  EXPECT_EQ(f.chat(request(f, Value::object({{"budget", Value::array({1})}, {"use_memory", false}}))).first, 200);
  // A port out of range is not the guard's refusal either.
  EXPECT_EQ(f.chat(request(f, Value::object({{"base_url", "http://localhost:99999/v1"}}))).first, 500);
  // Not an object: the body parameter's 422.
  auto res = f.post("/chat", Value::array({1}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
}

TEST(ChatRequest, ValueRules) {
  using vesk::chat::chat_budget;
  const std::vector<std::pair<Value, std::int64_t>> budgets = {
      {nullptr, 6}, {0, 6}, {false, 6}, {"", 6}, {true, 1}, {100, 20}, {-5, 1}, {7.9, 7}, {-0.5, 1},
      {"8", 8}, {" -3 ", 1}, {"99999999999999999999999", 20}};
  for (const auto& [v, n] : budgets) EXPECT_EQ(chat_budget(&v), n) << v.dump();
  EXPECT_EQ(chat_budget(nullptr), 6);
  for (const Value& bad : {Value("7.5"), Value("x"), Value::array({1}), Value::object({{"a", 1}})})
    EXPECT_ANY_THROW(chat_budget(&bad)) << bad.dump();
  for (const Value& blank : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value::array(), Value::object()})
    EXPECT_TRUE(vesk::chat::is_blank(&blank)) << blank.dump();
  for (const Value& set : {Value("false"), Value(true), Value(-1), Value(" "), Value::array({0})})
    EXPECT_FALSE(vesk::chat::is_blank(&set)) << set.dump();
  EXPECT_EQ(vesk::chat::text_form(Value(5)), "5");
  EXPECT_EQ(vesk::chat::text_form(Value("x")), "x");
  EXPECT_TRUE(vesk::chat::is_local_base_url("http://LOCALHOST:1/v1"));
  EXPECT_TRUE(vesk::chat::is_local_base_url("http://127.0.0.1/v1"));
  EXPECT_FALSE(vesk::chat::is_local_base_url("http://localhost.evil.example/v1"));
  EXPECT_FALSE(vesk::chat::is_local_base_url("http://evil.example/?h=127.0.0.1"));
}

// Spellings of keys beyond ASCII and of characters that are escapes
// themselves; what is no spelling of the key stays as it is.
TEST(ChatRequest, KeySpellingsAreRedacted) {
  using vesk::chat::redact_key;
  struct Row {
    std::string key, text, expected;
  };
  const std::vector<Row> rows = {
      {"cl\xc3\xa9-secret", "k=cl\\u00e9-secret;", "k=[redacted];"},
      {"cl\xc3\xa9-secret", "k=cl%C3%A9-secret", "k=[redacted]"},
      {"cl\xc3\xa9-secret", "k=cl\xc3\xa9-secret", "k=[redacted]"},
      {"k\xf0\x9f\x98\x80y9", "\"k\\ud83d\\uDE00y9\"", "\"[redacted]\""},
      {"a%b\"c\\d", "a%25b\\\"c\\\\d|a%b\"c\\d", "[redacted]|[redacted]"},
      {"keyX", "keyXkeyX", "[redacted][redacted]"},
      {"keyX", "key\r\nX key\nX k%0D%0AeyX", "[redacted] [redacted] [redacted]"},
      // A part of the key is no spelling of it.
      {"sk-0123456789", "sk-012345678 and sk-0123456788", "sk-012345678 and sk-0123456788"},
      {"", "anything", "anything"},
      // In other letter cases, split by white space or zero-width characters
      // (a run of them, as themselves, JSON-escaped or URL-encoded).
      {"sk-AbCd0123456789", "SK-abcd0123456789|Sk-aBcD%30%31%32%33456789", "[redacted]|[redacted]"},
      {"sk-0123456789", "sk-01234\n\n56789 sk-0 1234567 89 sk-01\u200b23456789", "[redacted] [redacted] [redacted]"},
      {"sk-0123456789", "sk-01\xe2\x80\x8b" "23\xef\xbb\xbf" "456789 sk-01234\\n\\n56789 sk-01%20%E2%80%8B23456789",
       "[redacted] [redacted] [redacted]"},
      {"sk-0123456789", "sk-012\t\r\n 3456789\xc2\xa0", "[redacted]\xc2\xa0"},
      // The key's hex form (either case), base64 and base64url forms, also
      // at each alignment inside a longer encoded run ("Bearer <key>" and
      // "x:<key>" encoded whole), and split across lines.
      {"sk-0123456789", "h=736B2D30313233343536373839", "h=[redacted]"},
      {"sk-0123456789", "h=736b2d3031323334\n3536373839", "h=[redacted]"},
      {"sk-ab?c>d~~e", "b=c2stYWI/Yz5kfn5l u=c2stYWI_Yz5kfn5l", "b=[redacted] u=[redacted]"},
      {"sk-0123456789", "Basic QmVhcmVyIHNrLTAxMjM0NTY3ODk=", "Basic QmVhcmVyIH[redacted]k="},
      {"sk-0123456789", "Basic eDpzay0wMTIzNDU2Nzg5", "Basic eDp[redacted]"},
      {"sk-0123456789", "Basic eDpzay0w\r\nMTIzNDU2Nzg5", "Basic eDp[redacted]"},
      // As HTML numeric references (decimal or hex, either case, leading
      // zeros, with or without ";"), mixed with plain characters.
      {"sk-0123456789",
       "&#115;&#107;&#45;&#48;&#49;&#50;&#51;&#52;&#53;&#54;&#55;&#56;&#57; "
       "&#x73;&#X6B;&#x2d;&#x30;&#x31;&#x32;&#x33;&#x34;&#x35;&#x36;&#x37;&#x38;&#x39;",
       "[redacted] [redacted]"},
      {"sk-0123456789", "&#0115&#x06b-01234&#56;&#0x37;89 s&#x4B;-0123456789 &#83;k-012345678&#x0039;",
       "&#0115&#x06b-01234&#56;&#0x37;89 [redacted] [redacted]"},
      {"sk-0123456789", "&#115&#107&#45&#48&#49&#50&#51&#52&#53&#54&#55&#56&#57", "[redacted]"},
      {"cl\xc3\xa9-secret", "cl&#233;-secret cl&#xE9;-secret", "[redacted] [redacted]"},
      // Split by dashes between characters (ASCII, Unicode dashes, their
      // references), alone or beside white space.
      {"sk-0123456789", "s-k---0-1-2-3-4-5-6-7-8-9 sk-01\xe2\x80\x93" "23\xe2\x80\x94" "456789",
       "[redacted] [redacted]"},
      {"sk-0123456789", "s - k - 0123 - 456789 sk-01&ndash;23&#8212;456789 sk-0123%2D456789",
       "[redacted] [redacted] [redacted]"},
      {"sk-0123456789", "s_k-0123456789 sk-01234-5678-8", "s_k-0123456789 sk-01234-5678-8"},
      // Words that merely share letters with the key's forms stay.
      {"sk-0123456789", "sk 0123456780 c2stMDEy 736b2d30", "sk 0123456780 c2stMDEy 736b2d30"},
  };
  for (const Row& r : rows) EXPECT_EQ(redact_key(r.text, r.key), r.expected) << r.key << " in " << r.text;
  // Text that is not UTF-8 is read as bytes.
  EXPECT_EQ(redact_key("\xff" "abc\xfe", "abc"), "\xff[redacted]\xfe");
}

TEST(ChatRoute, KeysFromTheRequestTheEnvironmentOrTheLocalPlaceholder) {
  ChatFixture f;
  // The provider here is a loopback one: a server key reaches it only with
  // the operator's consent.
  f.env_vars["VESK_CHAT_ALLOW_LOOPBACK_ENV_KEY"] = "1";
  f.env_vars["OPENAI_API_KEY"] = "  sk-env  ";
  f.names["provider.test"] = {"127.0.0.1"};
  const std::string base = f.provider.base("provider.test");
  auto key_sent = [&](Value extra) {
    const auto answer = f.chat(request(f, std::move(extra)));
    EXPECT_EQ(answer.first, 200) << answer.second.dump();
    return f.provider.requests().back().header("authorization");
  };
  EXPECT_EQ(key_sent(Value::object({{"base_url", base}, {"env_key", "OPENAI_API_KEY"}})), "Bearer sk-env");
  EXPECT_EQ(key_sent(Value::object({{"base_url", base}, {"env_key", "OPENAI_API_KEY"}, {"api_key", " sk-req "}})),
            "Bearer sk-req");
  EXPECT_EQ(key_sent(Value::object()), "Bearer local");  // localhost: no key needed
  // A variable the operator lists may be named.
  f.env_vars["VESK_CHAT_ALLOWED_ENV_KEYS"] = " TEAM_KEY ,";
  f.env_vars["TEAM_KEY"] = "sk-team";
  EXPECT_EQ(key_sent(Value::object({{"base_url", base}, {"env_key", "TEAM_KEY"}})), "Bearer sk-team");
  // An allowed variable that is unset counts as no key.
  EXPECT_EQ(f.chat(request(f, Value::object({{"base_url", base}, {"env_key", "ANTHROPIC_API_KEY"}}))).first, 400);
  // A loopback-only name that is not one of the local names needs a key.
  EXPECT_EQ(f.chat(request(f, Value::object({{"base_url", base}}))).first, 400);
}

// Sends one turn on `path` ("/chat" or "/chat/stream") and returns the key
// header of the request the provider received ("" when none arrived).
std::string key_received(ChatFixture& f, const std::string& path, const Value& body, bool anthropic) {
  const std::size_t before = f.provider.requests().size();
  auto res = f.post(path, body);
  EXPECT_TRUE(res && res->status == 200) << path << " " << body.dump() << " " << (res ? res->body : "no answer");
  const auto seen = f.provider.requests();
  if (seen.size() == before) return "";
  return seen.back().header(anthropic ? "x-api-key" : "authorization");
}

TEST(ChatRoute, ServerKeysNeverGoToALoopbackPort) {
  ChatFixture f;
  f.env_vars["OPENAI_API_KEY"] = "sk-openai-env";
  f.env_vars["ANTHROPIC_API_KEY"] = "sk-ant-env";
  f.names["provider.test"] = {"127.0.0.1", "::1"};  // a name that answers only loopback addresses
  f.names["127.0.0.1"] = {"127.0.0.1"};
  const std::string port = std::to_string(f.provider.port());
  const std::vector<std::string> bases = {
      f.local_base(), "http://127.0.0.1:" + port + "/v1", "http://provider.test:" + port + "/v1",
      // the caller's own path tricks change nothing
      "http://localhost:" + port + "/v1/x#", "http://127.0.0.1:" + port + "/v1/x?x=", "HTTP://LOCALHOST:" + port + "/v1"};
  struct Protocol {
    const char* provider;
    const char* env_key;
    bool anthropic;
    std::string sent_env, sent_local, sent_own;
  };
  const std::vector<Protocol> protocols = {
      {"openai", "OPENAI_API_KEY", false, "Bearer sk-openai-env", "Bearer local", "Bearer sk-own"},
      {"anthropic", "ANTHROPIC_API_KEY", true, "sk-ant-env", "local", "sk-own"}};
  for (const bool allowed : {false, true}) {
    if (allowed) f.env_vars["VESK_CHAT_ALLOW_LOOPBACK_ENV_KEY"] = " Yes ";
    for (const Protocol& p : protocols) {
      for (const std::string& base : bases) {
        for (const char* path : {"/chat", "/chat/stream"}) {
          const Value body = request(f, Value::object({{"base_url", base}, {"provider", p.provider},
                                                       {"env_key", p.env_key}, {"persist_chat", false}}));
          EXPECT_EQ(key_received(f, path, body, p.anthropic), allowed ? p.sent_env : p.sent_local)
              << path << " " << base << " allowed=" << allowed;
          // A key the caller sends is its own, and goes where it says.
          Value own = body;
          own["api_key"] = "sk-own";
          EXPECT_EQ(key_received(f, path, own, p.anthropic), p.sent_own) << path << " " << base;
        }
      }
    }
    // A false word keeps the key at home.
    f.env_vars["VESK_CHAT_ALLOW_LOOPBACK_ENV_KEY"] = "0";
  }
  f.env_vars["VESK_CHAT_ALLOW_LOOPBACK_ENV_KEY"] = "off";
  EXPECT_EQ(key_received(f, "/chat", request(f, Value::object({{"env_key", "OPENAI_API_KEY"}})), false), "Bearer local");
  // Nothing else of a request names the server's keys either.
  f.env_vars.erase("VESK_CHAT_ALLOW_LOOPBACK_ENV_KEY");
  f.provider.script({});
  const std::size_t first = f.provider.requests().size();
  for (const char* path : {"/chat", "/chat/stream"})
    key_received(f, path, request(f, Value::object({{"env_key", "OPENAI_API_KEY"}})), false);
  const auto seen = f.provider.requests();
  for (std::size_t i = first; i < seen.size(); ++i) {
    for (const auto& [name, value] : seen[i].headers) EXPECT_EQ(value.find("sk-"), std::string::npos) << name;
    EXPECT_EQ(seen[i].body.find("sk-"), std::string::npos);
  }
}

TEST(ChatRoute, IPv6AddressHostsAreReached) {
  vesk::testing::ProviderServer v6({}, "::1");
  if (v6.port() < 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ChatFixture f;
  f.names["::1"] = {"::1"};
  for (const char* provider : {"openai", "anthropic"}) {
    const Value body = request(f, Value::object({{"base_url", v6.base("[::1]")}, {"provider", provider}, {"api_key", "k"}}));
    const auto answer = f.chat(body);
    ASSERT_EQ(answer.first, 200) << answer.second.dump();
    EXPECT_EQ(answer.second["reply"], "ok");
    auto res = f.post("/chat/stream", body);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("event: completion\n"), std::string::npos) << res->body;
  }
  ASSERT_EQ(v6.requests().size(), 4u);
  EXPECT_EQ(v6.requests()[0].host, "[::1]:" + std::to_string(v6.port()));
  // The address host keeps its pin (given to the client as a connect-to
  // entry, since libcurl's resolve list takes no bracketed host).
  const auto loopback_only = [](const std::string&, std::optional<int>) {
    return std::vector<vesk::py::IPAddress>{vesk::py::IPAddress::parse("::1")};
  };
  const auto checked = vesk::chat::validate_provider_base_url(v6.base("[::1]"), loopback_only);
  EXPECT_EQ(checked.resolve, (std::vector<std::string>{"[::1]:" + std::to_string(v6.port()) + ":[::1]"}));
  EXPECT_TRUE(checked.loopback);
  EXPECT_EQ(vesk::chat::validate_provider_base_url("http://v6.test:81/v1", loopback_only).resolve,
            (std::vector<std::string>{"v6.test:81:[::1]"}));
}

TEST(ChatRoute, TricklingProviderIsCutAtTheDeadline) {
  using vesk::chat::provider_deadline;
  const std::vector<std::pair<const char*, double>> settings = {
      {"", 120.0}, {" 2.5 ", 2.5}, {"1", 1.0}, {"0", 120.0}, {"-3", 120.0}, {"nan", 120.0}, {"inf", 120.0}, {"soon", 120.0}};
  for (const auto& [text, seconds] : settings) {
    const std::string value = text;
    EXPECT_EQ(provider_deadline([&](const char*) { return std::optional<std::string>(value); }), seconds) << text;
  }
  EXPECT_EQ(provider_deadline([](const char*) { return std::optional<std::string>(); }), 120.0);

  vesk::testing::TrickleServer trickle(0.1);  // a byte every 0.1 s: never idle for the 60 s time-out
  ChatFixture f;
  f.env_vars["VESK_CHAT_PROVIDER_DEADLINE"] = "1";
  const auto start = std::chrono::steady_clock::now();
  const auto answer = f.chat(request(f, Value::object({{"base_url", trickle.base()}})));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(answer.first, 502);
  EXPECT_EQ(answer.second["detail"], "provider call failed: timed out");
  EXPECT_LT(took, 15.0);  // not the trickle's pace: the deadline ended it
}

TEST(ChatRoute, ConversationSentAndReplyShape) {
  ChatFixture f;
  Value history = Value::array();
  for (int i = 0; i < 20; ++i)
    history.push_back(Value::object({{"role", i % 2 ? "assistant" : "user"}, {"content", "turn " + std::to_string(i)}}));
  history[15] = Value::object({{"role", "system"}, {"content", "dropped"}});
  history[16] = Value::object({{"role", "User"}, {"content", "dropped"}});
  history[17] = Value::object({{"role", "assistant"}, {"text", ""}, {"content", ""}});
  history[18] = Value::object({{"role", "user"}, {"text", ""}, {"content", "from content"}});
  history[19] = "not an object";
  const auto answer = f.chat(request(f, Value::object({{"model", "  m2  "}, {"history", history}, {"persist_chat", false}})));
  ASSERT_EQ(answer.first, 200) << answer.second.dump();
  // Exactly the three keys, in order.
  EXPECT_EQ(answer.second.dump(), R"({"reply":"ok","memory_used":0,"model":"m2"})");
  const Value sent = f.provider.requests().back().json();
  EXPECT_EQ(sent["model"], "m2");
  const Value& m = sent["messages"];
  ASSERT_EQ(m.size(), 1u + 8u + 1u);  // system, entries 8..19 less the four dropped, user
  EXPECT_EQ(m[0]["role"], "system");
  EXPECT_EQ(m[0]["content"], vesk::chat::vesk_chat_system_prompt(""));
  EXPECT_EQ(m[1]["content"], "turn 8");
  EXPECT_EQ(m[8]["content"], "from content");
  EXPECT_EQ(m[9], Value::object({{"role", "user"}, {"content", "hello"}}));

  // A history that is no array is ignored; the Anthropic protocol is chosen by name.
  const auto anthropic = f.chat(request(f, Value::object({{"provider", "anthropic"}, {"history", "x"}})));
  ASSERT_EQ(anthropic.first, 200);
  EXPECT_EQ(f.provider.requests().back().path, "/v1/messages");
  EXPECT_EQ(f.provider.requests().back().json()["messages"].size(), 1u);
}

TEST(ChatRoute, ProviderFailuresAre502) {
  ChatFixture f(nullptr, std::nullopt, 4096);
  f.provider.script([](const ProviderRequest& r) -> ProviderReply {
    if (r.path.starts_with("/denied")) return {401, std::string(1000, 'x')};
    if (r.path.starts_with("/latin")) return {500, "\xff bad"};
    if (r.path.starts_with("/moved")) return {302, "gone to evil", {{"Location", "http://169.254.169.254/latest"}}};
    if (r.path.starts_with("/huge")) return {200, std::string(8192, ' ') + vesk::testing::openai_reply("x")};
    return vesk::testing::ProviderServer::default_reply(r);
  });
  auto answer = f.chat(request(f, Value::object({{"base_url", f.local_base("/denied")}})));
  EXPECT_EQ(answer.first, 502);
  EXPECT_EQ(answer.second["detail"], "provider error 401: " + std::string(400, 'x'));
  answer = f.chat(request(f, Value::object({{"base_url", f.local_base("/latin")}})));
  EXPECT_EQ(answer.second["detail"], "provider error 500: HTTP Error 500: Internal Server Error");
  answer = f.chat(request(f, Value::object({{"base_url", f.local_base("/moved")}})));
  EXPECT_EQ(answer.first, 502);
  EXPECT_EQ(answer.second["detail"], "provider error 302: gone to evil");
  // An error body over the cap, cut inside a character, still reads as text.
  for (const std::string ch : {"\u00e9", "\u20ac", "\U0001F600"}) {
    f.provider.script([ch](const ProviderRequest&) -> ProviderReply {
      std::string body;
      while (body.size() < 5000) body += ch;
      return {500, body};  // the cut after 4097 bytes falls inside a character
    });
    std::string expected;
    for (int i = 0; i < 400; ++i) expected += ch;
    answer = f.chat(request(f, Value::object({{"base_url", f.local_base("/cut")}})));
    EXPECT_EQ(answer.first, 502);
    EXPECT_EQ(answer.second["detail"], "provider error 500: " + expected) << ch;
  }
  f.provider.script([](const ProviderRequest& r) -> ProviderReply {
    if (r.path.starts_with("/huge")) return {200, std::string(8192, ' ') + vesk::testing::openai_reply("x")};
    return vesk::testing::ProviderServer::default_reply(r);
  });
  answer = f.chat(request(f, Value::object({{"base_url", f.local_base("/huge")}})));
  EXPECT_EQ(answer.first, 502);
  EXPECT_EQ(answer.second["detail"], "provider call failed: provider reply exceeds the limit of 4096 bytes");
  answer = f.chat(request(f, Value::object({{"base_url", "http://localhost:1/v1"}})));
  EXPECT_EQ(answer.first, 502);
  EXPECT_TRUE(answer.second["detail"].get<std::string>().starts_with("provider call failed: <urlopen error"));
  // Nothing of a failed turn is stored.
  EXPECT_TRUE(f.runtime->search_ir("hello", {.ns = "local.chat"}).candidates.empty());
}

TEST(ChatRoute, FailureDetailNeverCarriesTheServersKey) {
  // A loopback provider that echoes the Authorization header into its error
  // answers: the server's own key, sent with the operator's consent, must
  // not come back to the caller in the 502 detail.
  ChatFixture f;
  const std::string key = "sk-server-own-0123456789";
  f.use_server_key(key);
  f.provider.script([](const ProviderRequest& r) -> ProviderReply {
    const std::string echoed = r.header("authorization");
    if (r.path.starts_with("/echo")) return {401, "bad credentials: " + echoed + " (" + echoed + ")"};
    // The key straddles the 400-character cut of the detail.
    if (r.path.starts_with("/cut")) return {403, std::string(390, 'x') + echoed};
    // A body that is no text: the detail falls back to the error's own text,
    // which names the redirect target.
    if (r.path.starts_with("/moved"))
      return {302, "\xff", {{"Location", "http://elsewhere.test/?k=" + echoed.substr(echoed.find(' ') + 1)}}};
    return vesk::testing::ProviderServer::default_reply(r);
  });
  struct Case {
    std::string path;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"/echo", "provider error 401: bad credentials: Bearer [redacted] (Bearer [redacted])"},
      {"/cut", "provider error 403: " + std::string(390, 'x') + "Bearer [re"},
      {"/moved", "provider error 302: HTTP Error 302: redirect blocked (SSRF guard): http://elsewhere.test/?k=[redacted]"},
  };
  for (const Case& c : cases) {
    const auto answer = f.chat(request(f, Value::object({{"base_url", f.provider.base("provider.test", c.path)},
                                                         {"env_key", "OPENAI_API_KEY"}})));
    EXPECT_EQ(answer.first, 502) << c.path;
    EXPECT_EQ(answer.second["detail"], c.detail) << c.path;
    EXPECT_EQ(answer.second.dump().find(key.substr(0, 12)), std::string::npos) << answer.second.dump();
    EXPECT_EQ(f.provider.requests().back().header("authorization"), "Bearer " + key);
  }
}

TEST(ChatRoute, TheCheckedAddressIsTheOneConnectedTo) {
  ChatFixture f;
  // The name answers a loopback address to the check and is unknown to the
  // system resolver: only a connection to the checked address reaches the
  // provider, and it still names the host.
  f.names["rebind.invalid"] = {"127.0.0.1"};
  const std::string base = f.provider.base("rebind.invalid");
  const auto answer = f.chat(request(f, Value::object({{"base_url", base}, {"api_key", "k"}})));
  ASSERT_EQ(answer.first, 200) << answer.second.dump();
  EXPECT_EQ(f.provider.requests().back().host, "rebind.invalid:" + std::to_string(f.provider.port()));
  // An allowed name that answers an internal address is refused before any traffic.
  f.env_vars["VESK_CHAT_ALLOWED_HOSTS"] = "llm.corp.example";
  f.names["llm.corp.example"] = {"10.0.0.7"};
  const auto refused = f.chat(request(f, Value::object({{"base_url", "https://llm.corp.example/v1"}, {"api_key", "k"}})));
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(refused.second["detail"], "base_url resolves to a disallowed address: 10.0.0.7");
}

TEST(ChatRoute, FailingMemoryGoesOnWithout) {
  ChatFixture f;
  ASSERT_EQ(f.chat(request(f, Value::object({{"message", "My locker number is 4417."}}))).first, 200);
  // The gate's table is gone: the search still finds candidates, the gate fails.
  vesk::sqlite::Connection(f.runtime->store()->path()).execute("drop table knowledge_nodes");
  const auto answer = f.chat(request(f, Value::object({{"message", "What is my locker number?"}, {"persist_chat", false}})));
  ASSERT_EQ(answer.first, 200) << answer.second.dump();
  EXPECT_EQ(answer.second["memory_used"], 0);
  EXPECT_TRUE(answer.second["memory_error"].get<std::string>().starts_with("memory retrieval unavailable: ")) << answer.second.dump();
  EXPECT_EQ(f.provider.requests().back().json()["messages"][0]["content"], vesk::chat::vesk_chat_system_prompt(""));
}

TEST(ChatRoute, GuardRunsFirst) {
  ChatFixture f(nullptr, std::string("secret-token"));
  EXPECT_EQ(f.chat(Value::object()).first, 401);
  EXPECT_EQ(f.chat(request(f), {{"Authorization", "Bearer secret-token"}}).first, 200);
}

}  // namespace
