// The outbound provider guard (with a test resolver in place of DNS) and the
// two provider protocols against a loopback provider: request shapes,
// reply extraction, error answers, redirects, slow and oversized replies,
// pinned resolution and proxies from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "tests/cpp/chat/provider_server.hpp"
#include "vesk_runtime/chat/outbound_guard.hpp"
#include "vesk_runtime/chat/providers.hpp"
#include "vesk_runtime/server/http.hpp"

namespace {

using vesk::chat::CheckedBaseUrl;
using vesk::chat::ProviderCall;
using vesk::chat::validate_provider_base_url;
using vesk::py::IPAddress;
using vesk::py::Value;
using vesk::testing::ProviderReply;
using vesk::testing::ProviderServer;

// A resolver over a fixed table; an unknown name fails as the name service does.
struct TableResolver {
  explicit TableResolver(std::map<std::string, std::vector<std::string>> t) : table(std::move(t)) {}
  std::map<std::string, std::vector<std::string>> table;
  mutable std::vector<std::string> asked;
  std::vector<IPAddress> operator()(const std::string& host, std::optional<int>) const {
    asked.push_back(host);
    const auto it = table.find(host);
    if (it == table.end()) throw vesk::py::OSError("[Errno -2] Name or service not known", -2);
    std::vector<IPAddress> out;
    for (const std::string& a : it->second) out.push_back(IPAddress::parse(a));
    return out;
  }
};

vesk::chat::EnvLookup env_with(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string refusal(const std::string& url, const TableResolver& resolver, const vesk::chat::EnvLookup& env) {
  try {
    validate_provider_base_url(url, std::cref(resolver), env);
  } catch (const vesk::http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    return e.detail().get<std::string>();
  }
  return "";
}

TEST(ChatOutboundGuard, RefusalsInTheirOrder) {
  TableResolver resolver({{"localhost", {"127.0.0.1", "::1"}},
                          {"mixed.example", {"127.0.0.1", "93.184.216.34"}},
                          {"inside.example", {"10.1.2.3"}},
                          {"api.openai.com", {"162.159.140.245"}},
                          {"linklocal.example", {"169.254.169.254"}},
                          {"v6private.example", {"fd00::1"}},
                          {"fd00::1", {"fd00::1"}},
                          {"empty.example", {}},
                          {"0.0.0.0", {"0.0.0.0"}}});
  const auto env = env_with({{"VESK_CHAT_ALLOWED_HOSTS", " Inside.Example, ,linklocal.example,v6private.example,0.0.0.0"}});
  const std::string allowlist_tail = ". Add it to VESK_CHAT_ALLOWED_HOSTS to permit a custom provider.";
  struct Case {
    std::string url, detail;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ftp://api.openai.com/v1", "base_url scheme must be http or https, got 'ftp'"},
      {"api.openai.com/v1", "base_url scheme must be http or https, got ''"},
      {"HTTPS://API.OPENAI.COM/v1", ""},
      {"http:///v1", "base_url is missing a host"},
      {"http://nowhere.example/v1", "base_url host does not resolve: nowhere.example"},
      {"http://empty.example/v1", "base_url host does not resolve: empty.example"},
      {"http://localhost:11434/v1", ""},
      {"http://mixed.example/v1", "base_url host is not in the chat allowlist: mixed.example" + allowlist_tail},
      {"https://inside.example/v1", "base_url resolves to a disallowed address: 10.1.2.3"},
      {"https://linklocal.example/v1", "base_url resolves to a disallowed address: 169.254.169.254"},
      {"https://[fd00::1]/v1", "base_url host is not in the chat allowlist: fd00::1" + allowlist_tail},
      {"https://v6private.example/v1", "base_url resolves to a disallowed address: fd00::1"},
      {"http://0.0.0.0:8080/v1", "base_url resolves to a disallowed address: 0.0.0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.url, resolver, env), c.detail) << c.url;
  // Without the setting, 0.0.0.0 is refused as a host that is not allowed.
  EXPECT_EQ(refusal("http://0.0.0.0:8080/v1", resolver, env_with({})),
            "base_url host is not in the chat allowlist: 0.0.0.0" + allowlist_tail);
  // An empty URL is accepted without a lookup; an item with a port or a
  // parent domain allows nothing.
  resolver.asked.clear();
  EXPECT_EQ(refusal("", resolver, env), "");
  EXPECT_TRUE(resolver.asked.empty());
  resolver.table["sub.api.example"] = {"93.184.216.34"};
  const auto narrow = env_with({{"VESK_CHAT_ALLOWED_HOSTS", "api.example,sub.api.example:443"}});
  EXPECT_NE(refusal("https://sub.api.example/v1", resolver, narrow), "");
}

TEST(ChatOutboundGuard, AllowedHostsSettingAndBadPort) {
  EXPECT_EQ(vesk::chat::env_chat_allowed_hosts(env_with({{"VESK_CHAT_ALLOWED_HOSTS", " A.example ,,b.example,"}})),
            (std::set<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(vesk::chat::builtin_chat_hosts().size(), 11u);
  EXPECT_TRUE(vesk::chat::builtin_chat_hosts().contains("api.anthropic.com"));
  EXPECT_TRUE(vesk::chat::builtin_chat_hosts().contains("api.openai.com"));
  TableResolver resolver({{"localhost", {"127.0.0.1"}}});
  // A port the URL reader refuses is not a 400: it reaches the error handler.
  EXPECT_THROW(validate_provider_base_url("http://localhost:70000/v1", std::cref(resolver), env_with({})),
               vesk::py::ValueError);
}

TEST(ChatOutboundGuard, HandsOnTheCheckedAddresses) {
  TableResolver resolver({{"provider.test", {"127.0.0.1", "127.0.0.1", "::1"}}});
  const CheckedBaseUrl checked = validate_provider_base_url("http://Provider.test:8123/v1", std::cref(resolver), env_with({}));
  EXPECT_EQ(checked.resolve, (std::vector<std::string>{"provider.test:8123:127.0.0.1,[::1]"}));
  const CheckedBaseUrl tls = validate_provider_base_url("https://provider.test/v1", std::cref(resolver), env_with({}));
  EXPECT_EQ(tls.resolve, (std::vector<std::string>{"provider.test:443:127.0.0.1,[::1]"}));
}

ProviderCall call_to(const std::string& base, const std::string& provider = "") {
  ProviderCall c;
  c.provider = provider;
  c.base_url = base;
  c.api_key = "sk-test";
  c.model = "m1";
  c.messages = Value::array({Value::object({{"role", "system"}, {"content", "rules one"}}),
                             Value::object({{"role", "tool"}, {"content", "tool text"}}),
                             Value::object({{"role", "system"}, {"content", "rules two"}}),
                             Value::object({{"role", "user"}, {"content", "h\u00e9llo"}})});
  return c;
}

TEST(ChatProviders, AnthropicRequestShapeAndHeaders) {
  ProviderServer server;
  const std::string reply = vesk::chat::call_chat_provider(call_to(server.base() + "///", "AnThRoPiC"));
  EXPECT_EQ(reply, "ok");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "");
  // Insertion order, ", " and ": ", non-ASCII escaped; system texts joined by
  // a blank line; other roles dropped.
  EXPECT_EQ(seen[0].body,
            "{\"model\": \"m1\", \"max_tokens\": 1024, \"messages\": [{\"role\": \"user\", \"content\": "
            "\"h\\u00e9llo\"}], \"system\": \"rules one\\n\\nrules two\"}");
}

TEST(ChatProviders, OpenAIRequestShapeAndProtocolChoice) {
  ProviderServer server;
  EXPECT_EQ(vesk::chat::call_chat_provider(call_to(server.base(), " anthropic ")), "ok");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("x-api-key"), "");
  const Value body = seen[0].json();
  EXPECT_EQ(body["messages"].size(), 4u);  // every message, the tool one included
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_TRUE(seen[0].body.starts_with("{\"model\": \"m1\", \"messages\": ["));

  using vesk::chat::is_anthropic_call;
  EXPECT_TRUE(is_anthropic_call("other", "http://h/anthropic/v1"));
  EXPECT_FALSE(is_anthropic_call("", "http://h/ANTHROPIC/v1"));
  EXPECT_FALSE(is_anthropic_call(" anthropic", ""));
  EXPECT_EQ(vesk::chat::build_provider_request(call_to("", "Anthropic")).url, "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(vesk::chat::build_provider_request(call_to("")).url, "https://api.openai.com/v1/chat/completions");
  // No system message with content: no "system" field.
  ProviderCall bare = call_to("", "anthropic");
  bare.messages = Value::array({Value::object({{"role", "system"}, {"content", ""}})});
  EXPECT_EQ(vesk::chat::build_provider_request(bare).body,
            "{\"model\": \"m1\", \"max_tokens\": 1024, \"messages\": []}");
  // A key that would break its header line is refused before anything is sent.
  ProviderCall injected = call_to(server.base());
  injected.api_key = "k\r\nX-Injected: 1";
  EXPECT_THROW(vesk::chat::call_chat_provider(injected), vesk::py::ValueError);
}

TEST(ChatProviders, ReplyExtraction) {
  using vesk::chat::extract_reply;
  struct Case {
    bool anthropic;
    std::string answer, reply;
  };
  const std::vector<Case> cases = {
      {true, R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t"},{"type":"text","text":"b"}]})", "ab"},
      {true, R"({"content":[]})", "(empty response)"},
      {true, R"({"content":null})", "(empty response)"},
      {true, R"({})", "(empty response)"},
      {true, R"({"content":[{"type":"text"}]})", "(empty response)"},
      {false, R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first"},
      {false, R"({"choices":[]})", "(empty response)"},
      {false, R"({"choices":[{"message":{"content":null}}]})", "(empty response)"},
      {false, R"({"choices":[{}]})", "(empty response)"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_reply(c.anthropic, vesk::py::json_loads(c.answer)), c.reply) << c.answer;
  for (const char* bad : {R"([1])", R"({"content":"text"})", R"({"content":[1]})", R"({"content":[{"type":"text","text":5}]})"})
    EXPECT_THROW(extract_reply(true, vesk::py::json_loads(bad)), vesk::py::TypeError) << bad;
  EXPECT_THROW(extract_reply(false, vesk::py::json_loads(R"({"choices":[3]})")), vesk::py::TypeError);
}

template <class E>
E caught(const ProviderCall& call) {
  try {
    vesk::chat::call_chat_provider(call);
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected " << vesk::py::exception_class_name(e) << ": " << e.what();
    throw;
  }
  ADD_FAILURE() << "nothing raised";
  throw std::runtime_error("nothing raised");
}

TEST(ChatProviders, ErrorAnswersRedirectsAndLimits) {
  ProviderServer target;
  ProviderServer server;
  const std::string long_body(1000, 'e');
  server.script([&](const vesk::testing::ProviderRequest& r) -> ProviderReply {
    if (r.path.starts_with("/denied")) return {401, long_body};
    if (r.path.starts_with("/created")) return {201, vesk::testing::openai_reply("made")};
    if (r.path.starts_with("/moved")) return {302, "moved away", {{"Location", target.base() + "/chat/completions"}}};
    if (r.path.starts_with("/huge")) return {200, std::string(2048, ' ') + vesk::testing::openai_reply("x")};
    if (r.path.starts_with("/slow")) return {200, vesk::testing::openai_reply("late"), {}, 4.0};
    if (r.path.starts_with("/notjson")) return {200, "not json"};
    if (r.path.starts_with("/latin")) return {200, "\xff\xfe"};
    return ProviderServer::default_reply(r);
  });
  const auto denied = caught<vesk::chat::ProviderHttpError>(call_to(server.base("127.0.0.1", "/denied")));
  EXPECT_EQ(denied.code(), 401);
  EXPECT_EQ(denied.body(), long_body);

  EXPECT_EQ(vesk::chat::call_chat_provider(call_to(server.base("127.0.0.1", "/created"))), "made");

  const auto moved = caught<vesk::chat::ProviderHttpError>(call_to(server.base("127.0.0.1", "/moved")));
  EXPECT_EQ(moved.code(), 302);
  EXPECT_EQ(std::string(moved.what()), "HTTP Error 302: redirect blocked (SSRF guard): " + target.base() + "/chat/completions");
  EXPECT_EQ(moved.body(), "moved away");
  EXPECT_TRUE(target.requests().empty());  // the target is never contacted

  ProviderCall huge = call_to(server.base("127.0.0.1", "/huge"));
  huge.max_reply_bytes = 1024;
  const auto too_large = caught<vesk::chat::ProviderReplyTooLarge>(huge);
  EXPECT_STREQ(too_large.what(), "provider reply exceeds the limit of 1024 bytes");

  ProviderCall slow = call_to(server.base("127.0.0.1", "/slow"));
  // The client notices a silent peer when libcurl next reports progress (about
  // once a second while idle), so the reply waits well beyond that.
  slow.timeout = 0.3;
  EXPECT_THROW(vesk::chat::call_chat_provider(slow), vesk::py::TimeoutError);

  EXPECT_THROW(vesk::chat::call_chat_provider(call_to(server.base("127.0.0.1", "/notjson"))), vesk::py::JSONDecodeError);
  EXPECT_THROW(vesk::chat::call_chat_provider(call_to(server.base("127.0.0.1", "/latin"))),
               vesk::py::UnicodeDecodeError);
}

TEST(ChatProviders, ConnectsToThePinnedAddressAndIgnoresProxies) {
  ProviderServer server;
  // The name does not resolve anywhere; the pinned entry is the only way
  // to it, and the Host header keeps the name.
  ProviderCall call = call_to("http://provider.invalid:" + std::to_string(server.port()) + "/v1");
  call.resolve = {"provider.invalid:" + std::to_string(server.port()) + ":127.0.0.1"};
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  EXPECT_EQ(vesk::chat::call_chat_provider(call), "ok");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].host, "provider.invalid:" + std::to_string(server.port()));
  call.resolve.clear();
  EXPECT_THROW(vesk::chat::call_chat_provider(call), vesk::py::OSError);
}

}  // namespace
