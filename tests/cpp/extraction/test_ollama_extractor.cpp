// The local-model claim extractor against a scripted loopback model server:
// origin checks, digest pinning, the generate request, strict and lenient
// failures, and the grounding of the model's answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../loopback_http.hpp"
#include "vesk_runtime/extraction/ollama_extractor.hpp"
#include "vesk_runtime/nl_extract.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

namespace {

namespace nx = vesk::nl_extract;
using vesk::extraction::OllamaExtractor;
using vesk::extraction::OllamaSettings;
using vesk::py::Value;
using vesk::testing::LoopbackHttp;
using vesk::testing::Step;

// The wanted model stands last, behind another model and an entry that is a plain string, so a
// lookup has to skip both. Its digest is padded with spaces, and the tests below expect the
// trimmed "sha256:abc".
const std::string kTags =
    R"({"models": [{"name": "other:1b", "model": "other:1b", "digest": "d0"}, "junk", )"
    R"({"name": "qwen2.5:3b", "model": "qwen2.5:3b", "digest": " sha256:abc "}]})";

// Builds the envelope of a generate reply. The model's answer goes in as a string, so JSON in it
// is encoded twice, and the extractor has to parse first the envelope and then the text under
// "response". That lets a test break either layer by itself.
std::string generate_reply(const std::string& answer) {
  Value payload = Value::object();
  payload["model"] = "qwen2.5:3b";
  payload["response"] = answer;
  payload["done"] = true;
  return payload.dump();
}

// The settings are lenient and carry no pinned digest unless a test adds one. The two-second
// time-out bounds a test that hangs; tests about time-outs set their own.
OllamaSettings settings_for(const LoopbackHttp& server, bool strict = false) {
  OllamaSettings s;
  s.model = "qwen2.5:3b";
  s.host = server.url("");
  s.timeout = 2.0;
  s.strict = strict;
  return s;
}

// Skips the four characters of the blank line that ends the headers. The request must contain that
// blank line.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(ClaimPrompt, MaterialAndRecords) {
  // The spaces around the sentence are deliberate: the prompt must carry the sentence untrimmed.
  // That is why the ending checked below has two spaces after "Sentence:", one from the template
  // and one from the input.
  const std::string prompt = nx::build_claim_prompt(" Zoë runs. ");
  EXPECT_TRUE(prompt.starts_with(std::string(nx::kSystem) + "\n\nEXAMPLE\nSentence: " + std::string(nx::kExampleIn) +
                                 "\nJSON: " + nx::example_out() + "\n\nNOW\nSentence: "));
  EXPECT_TRUE(prompt.ends_with("\nSentence:  Zoë runs. \nJSON:"));
  // Arrays compare in order, so reordering the required fields in the schema fails here as well as
  // adding or dropping one.
  EXPECT_EQ(nx::claim_schema()["properties"]["claims"]["items"]["required"],
            Value::parse(R"(["subject", "relation", "object", "epistemic_basis"])"));
  EXPECT_EQ(nx::prompt_fingerprint().size(), 64u);
  const nx::Extraction empty;
  EXPECT_TRUE(empty.is_empty());
  nx::ExtractedClaim claim{"Ann", "owns", "a boat"};
  EXPECT_EQ(claim.epistemic_basis, "explicit");
  // An empty string must count like an unset facet: "where" is missing from the facets expected
  // below, while "how" appears.
  claim.where = "";
  claim.how = "slowly";
  // Offsets are half-open, as in "Ann owns a boat": "Ann" covers 0 to 3 and "a boat" covers 9 to
  // 15.
  claim.source_spans = {{"subject", "Ann", 0, 3}, {"object", "a boat", 9, 15}};
  EXPECT_EQ(claim.facets(), (std::vector<std::pair<std::string, std::string>>{
                                {"who", "Ann"}, {"what", "a boat"}, {"how", "slowly"}}));
  // Spans are stored under claim field names but looked up here by facet name: "who" finds the
  // "subject" span and "what" the "object" span. No span was stored for the relation, so that
  // lookup comes back empty.
  EXPECT_EQ(claim.span_for("who")->text, "Ann");
  EXPECT_EQ(claim.span_for("what")->start, 9);
  EXPECT_FALSE(claim.span_for("relation"));
}

// Grounds the prompt's own worked example first, so the example shown to the model has to satisfy
// the rules its answers are held to. A second reply then mixes usable entries with ones that must
// be dropped.
TEST(ClaimGrounding, WorkedExampleAndDrops) {
  const nx::Extraction ex = nx::ground_extraction(Value::parse(nx::example_out()), nx::kExampleIn);
  ASSERT_EQ(ex.entities.size(), 2u);
  EXPECT_EQ(ex.entities[0], (nx::ExtractedEntity{"Ondrel", "person"}));
  EXPECT_EQ(ex.entities[1], (nx::ExtractedEntity{"community center", "place"}));
  ASSERT_EQ(ex.claims.size(), 1u);
  const nx::ExtractedClaim& c = ex.claims[0];
  EXPECT_EQ(c.obj, "an evening pottery class at the community center");
  EXPECT_EQ(c.where, "community center");
  EXPECT_EQ(c.how, "evening pottery class");
  // The subject, relation and object spans come first and the optional facets after them, which
  // puts "where" at index 3 and "how" at index 4.
  ASSERT_EQ(c.source_spans.size(), 5u);
  EXPECT_EQ(c.source_spans[3].field, "where");
  EXPECT_EQ(c.source_spans[4].field, "how");

  // One entity and one claim survive. "ONDREL" takes the sentence's spelling, its blank type
  // becomes "entity", and "ondrel" is then a duplicate. "Mars" and the entries that are not
  // objects are dropped. The second claim repeats the first apart from case. The last one is built
  // from words of the sentence, yet is dropped because they do not form a coherent claim there.
  const Value reply = Value::parse(R"({"entities": [{"name": "ONDREL", "type": "  "}, {"name": "ondrel", "type": "x"},
      {"name": "Mars"}, 7],
    "claims": ["text", {"subject": "Ondrel", "relation": "teaches", "object": "an evening pottery class",
      "when": "tomorrow", "how": "evening pottery class", "epistemic_basis": " INFERRED "},
      {"subject": "ondrel", "relation": "TEACHES", "object": "an evening pottery class", "epistemic_basis": "x"},
      {"subject": "Ondrel", "relation": "class", "object": "center"}]})");
  const nx::Extraction dropped = nx::ground_extraction(reply, nx::kExampleIn);
  EXPECT_EQ(dropped.entities, (std::vector<nx::ExtractedEntity>{{"Ondrel", "entity"}}));
  ASSERT_EQ(dropped.claims.size(), 1u);
  // The basis is trimmed and lowercased before it is matched, so " INFERRED " is accepted.
  EXPECT_EQ(dropped.claims[0].epistemic_basis, "inferred");
  // An ungrounded facet costs the claim that facet and not its place: "when" is gone, while
  // subject, relation, object and "how" keep their four spans.
  EXPECT_FALSE(dropped.claims[0].when);
  EXPECT_EQ(dropped.claims[0].source_spans.size(), 4u);
  // A reply of the wrong shape yields an empty extraction and no exception, both when the top
  // level is not an object and when its lists are of another type.
  EXPECT_TRUE(nx::ground_extraction(Value::array(), nx::kExampleIn).is_empty());
  EXPECT_TRUE(nx::ground_extraction(Value::parse(R"({"claims": 3, "entities": "x"})"), nx::kExampleIn).is_empty());
}

TEST(OllamaExtractor, SettingsFromEnvironment) {
  // The environment belongs to the whole process, so values from the shell or an earlier test are
  // cleared before the defaults are checked.
  for (const char* name : {"VESK_OLLAMA_MODEL", "VESK_OLLAMA_HOST", "VESK_OLLAMA_TIMEOUT_S", "VESK_OLLAMA_NUM_PREDICT",
                           "VESK_OLLAMA_MODEL_DIGEST", "VESK_NL_EXTRACTOR"}) {
    ::unsetenv(name);
  }
  const OllamaSettings d = OllamaSettings::from_env();
  EXPECT_EQ(d.model, "qwen2.5:3b");
  EXPECT_EQ(d.host, "http://127.0.0.1:11434");
  EXPECT_EQ(d.timeout, 300.0);
  EXPECT_EQ(d.num_predict, 256);
  EXPECT_EQ(d.seed, 7);
  EXPECT_EQ(d.num_ctx, 2048);
  EXPECT_FALSE(d.strict);
  EXPECT_FALSE(d.model_digest);
  // With no extractor named in the environment the factory returns an empty result, so callers
  // must test it before use.
  EXPECT_FALSE(vesk::extraction::extractor_from_env());
  ::setenv("VESK_NL_EXTRACTOR", " Ollama ", 1);
  ::setenv("VESK_OLLAMA_NUM_PREDICT", "512", 1);
  // The extractor's name is matched after trimming and without regard to case, since " Ollama "
  // selects it.
  EXPECT_EQ(vesk::extraction::extractor_from_env()->settings().num_predict, 512);
  ::setenv("VESK_OLLAMA_NUM_PREDICT", "512.5", 1);
  // A fractional count is refused, not cut down to 512.
  EXPECT_THROW(OllamaSettings::from_env(), vesk::py::ValueError);
  ::unsetenv("VESK_OLLAMA_NUM_PREDICT");
  ::unsetenv("VESK_NL_EXTRACTOR");
}

// Each default is read for a field the caller leaves out, and only then:
// the sentence-fact policy never reads VESK_OLLAMA_NUM_PREDICT or
// VESK_OLLAMA_MODEL, which it does not use.
TEST(OllamaExtractor, PolicySettingsReadOnlyTheirOwnVariables) {
  ::setenv("VESK_OLLAMA_NUM_PREDICT", "many", 1);
  ::setenv("VESK_OLLAMA_MODEL", "base:1b", 1);
  ::unsetenv("VESK_SENTENCE_FACT_NUM_PREDICT");
  ::unsetenv("VESK_SENTENCE_FACT_MODEL");
  // Shows that the bad value does throw when it is read. The policy settings succeeding on the
  // next line therefore proves that they leave this variable alone.
  EXPECT_THROW(OllamaSettings::default_num_predict(), vesk::py::ValueError);
  const OllamaSettings policy = vesk::extraction::OllamaSentenceFactExtractor::policy_settings();
  EXPECT_EQ(policy.num_predict, 512);
  EXPECT_EQ(policy.model, "qwen2.5-7b-1m:latest");
  ::setenv("VESK_OLLAMA_TIMEOUT_S", "abc", 1);
  // The time-out is shared: the policy does read this variable, so a malformed value has to
  // surface here.
  EXPECT_THROW(vesk::extraction::OllamaSentenceFactExtractor::policy_settings(), vesk::py::ValueError);
  for (const char* name : {"VESK_OLLAMA_NUM_PREDICT", "VESK_OLLAMA_MODEL", "VESK_OLLAMA_TIMEOUT_S"}) ::unsetenv(name);
}

// The model list waits at least 0.1 s and at most 30 s, whatever the
// extractor's own time-out.
TEST(OllamaExtractor, ModelListTimeoutBounds) {
  // A value inside the bounds passes unchanged, as 5.0 does; 0.05 and the negative -1.0 rise to
  // 0.1, and 300.0 falls to 30.0. The comparison is exact, so the result must be the input itself
  // or one of the bounds.
  struct Case {
    double timeout, expected;
  };
  for (const Case& c : {Case{0.0, 0.1}, Case{0.05, 0.1}, Case{0.1, 0.1}, Case{5.0, 5.0}, Case{30.0, 30.0},
                        Case{300.0, 30.0}, Case{-1.0, 0.1}}) {
    EXPECT_EQ(vesk::extraction::model_list_timeout(c.timeout), c.expected) << c.timeout;
  }
  // On the wire: a 0.01 s extractor still waits out a model list that
  // answers after 0.05 s.
  LoopbackHttp server;
  // The last two arguments of the step are extra response headers and a delay in seconds. The
  // delay of 0.05 lies between the extractor's 0.01 and the lower bound of 0.1, so the call
  // succeeds only if the bound is applied.
  server.script({Step(Step::answer, 200, kTags, "", 0.05)});
  OllamaSettings s = settings_for(server);
  s.timeout = 0.01;
  EXPECT_EQ(OllamaExtractor(s).installed_model_digest(), "sha256:abc");
}

// A strict extraction whose pinned digest is not the installed one sends
// no generate request, and its refusal carries the mismatch as its cause.
TEST(OllamaExtractor, NoGenerateAfterAPinMismatch) {
  LoopbackHttp server;
  for (bool sentence_facts : {false, true}) {
    // The server keeps its request log across both passes, so the count is taken relative to this
    // point.
    const std::size_t before = server.requests().size();
    // The generate step would succeed if it were asked for, so an extractor that ignored the
    // mismatch would return normally and reach the failure below. It stays unused, and the next
    // pass depends on its new script replacing it.
    server.script({Step(Step::answer, 200, kTags), Step(Step::answer, 200, generate_reply(nx::example_out()))});
    OllamaSettings s = settings_for(server, true);
    s.model_digest = "sha256:pinned";
    try {
      if (sentence_facts) {
        vesk::extraction::OllamaSentenceFactExtractor(s).extract_sentence_facts("I moved to Oslo.", "Ann");
      } else {
        OllamaExtractor(s).extract(nx::kExampleIn);
      }
      ADD_FAILURE();
    } catch (const vesk::py::RuntimeError& e) {
      try {
        // Returns without throwing when the exception carries no nested one, which is why the next
        // line records a failure.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const vesk::py::RuntimeError& cause) {
        EXPECT_TRUE(std::string(cause.what()).starts_with("Ollama model digest mismatch for 'qwen2.5:3b'"));
      }
    }
    const std::vector<std::string> requests = server.requests();
    // This has to be an ASSERT, because the next check reads the last request and needs the list
    // not to be empty.
    ASSERT_EQ(requests.size(), before + 1) << sentence_facts;
    EXPECT_TRUE(requests.back().starts_with("GET /api/tags "));
  }
}

// Replies of the model server are kept to the cap, whether they declare
// their length or not; a longer one is a failed exchange.
TEST(OllamaExtractor, RepliesAreCapped) {
  LoopbackHttp server;
  OllamaSettings s = settings_for(server);
  s.max_reply_bytes = 4096;
  // The padding goes in just after the opening brace, so the reply stays valid JSON with a good
  // answer. Its length is then the one reason to refuse it: 8192 characters of padding against a
  // cap of 4096 bytes.
  const std::string padded_generate =
      generate_reply(nx::example_out()).insert(1, "\"pad\": \"" + std::string(8192, 'x') + "\", ");
  server.script({Step(Step::answer, 200, padded_generate)});
  EXPECT_TRUE(OllamaExtractor(s).extract(nx::kExampleIn).is_empty());
  // The same answer without padding fits and yields its claim, so the empty result above came from
  // the cap.
  server.script({Step(Step::answer, 200, generate_reply(nx::example_out()))});
  EXPECT_EQ(OllamaExtractor(s).extract(nx::kExampleIn).claims.size(), 1u);
  const std::string padded_tags = std::string(kTags).insert(1, "\"pad\": \"" + std::string(8192, 'x') + "\", ");
  server.script({Step(Step::answer, 200, padded_tags)});
  try {
    OllamaExtractor(s).installed_model_digest();
    ADD_FAILURE();
  } catch (const vesk::py::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "could not resolve Ollama model digest for 'qwen2.5:3b'");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const vesk::py::ValueError& cause) {
      EXPECT_STREQ(cause.what(), "Ollama reply exceeds the limit of 4096 bytes");
    }
  }
  // 4u << 20 is 4 times 1,048,576, or 4,194,304 bytes.
  EXPECT_EQ(OllamaSettings().max_reply_bytes, 4u << 20);
}

TEST(OllamaExtractor, HostChecks) {
  OllamaSettings s;
  s.model = "m";
  // Builds a new extractor for each host. The flag tells whether the host must be loopback, which
  // separates the check of the origin's form from the check of where it points.
  auto origin = [&](const std::string& host, bool loopback) {
    s.host = host;
    return OllamaExtractor(s).validated_host(loopback);
  };
  // The result is a normalised origin: scheme and host in lower case and no trailing slash.
  EXPECT_EQ(origin("HTTP://LOCALHOST:11434/", true), "http://localhost:11434");
  EXPECT_EQ(origin("http://[::1]:8080", true), "http://[::1]:8080");
  EXPECT_EQ(origin("https://models.example", false), "https://models.example");
  // The entries break the origin rule in different ways: wrong scheme, credentials, path, query,
  // fragment, missing scheme and empty text. They are tried without the loopback requirement, so
  // the form alone must refuse them.
  for (const char* bad : {"ftp://127.0.0.1", "http://user:pw@127.0.0.1", "http://127.0.0.1/api", "http://127.0.0.1?x=1",
                          "http://127.0.0.1#f", "127.0.0.1:11434", ""}) {
    try {
      origin(bad, false);
      ADD_FAILURE() << bad;
    } catch (const vesk::py::ValueError& e) {
      EXPECT_STREQ(e.what(), "Ollama host must be a credential-free HTTP(S) origin") << bad;
    }
  }
  try {
    // A well-formed origin on a private network is still not loopback, so it passes the form check
    // and fails on the second rule with its own message.
    origin("http://10.0.0.5:11434", true);
    ADD_FAILURE();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "grounded-clm/1 requires a loopback Ollama host");
  }
}

TEST(OllamaExtractor, DigestPinning) {
  LoopbackHttp server;
  // Two replies are scripted although one is expected to be used. A second fetch would succeed as
  // well, so the request count below is what proves that the digest was remembered.
  server.script({Step(Step::answer, 200, kTags), Step(Step::answer, 200, kTags)});
  OllamaExtractor ex(settings_for(server));
  EXPECT_EQ(ex.resolve_model_digest(), "sha256:abc");
  EXPECT_EQ(ex.resolve_model_digest(), "sha256:abc");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /api/tags HTTP/1.1\r\n"));
  // A changed installed digest fails the refresh and keeps the remembered one.
  server.script({Step(Step::answer, 200, R"({"models": [{"name": "qwen2.5:3b", "digest": "sha256:new"}]})")});
  try {
    // Passing true asks the server again in spite of the remembered digest.
    ex.resolve_model_digest(true);
    ADD_FAILURE();
  } catch (const vesk::py::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Ollama model digest changed during the run for 'qwen2.5:3b'");
  }
  EXPECT_EQ(ex.resolved_model_digest(), "sha256:abc");

  OllamaSettings pinned = settings_for(server);
  pinned.model_digest = "sha256:other";
  server.script({Step(Step::answer, 200, kTags)});
  try {
    OllamaExtractor(pinned).resolve_model_digest();
    ADD_FAILURE();
  } catch (const vesk::py::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Ollama model digest mismatch for 'qwen2.5:3b': the configured digest does not match the installed model");
  }
  struct Case {
    Step step;
    std::string message;
  };
  // A digest that is blank after trimming, or a "models" value that is not a list, counts as a
  // model that is not installed. Text that is not JSON and an error status count as a failed
  // exchange and give the other message.
  const std::vector<Case> cases = {
      {Step(Step::answer, 200, R"({"models": [{"name": "qwen2.5:3b", "digest": "  "}]})"),
       "Ollama model 'qwen2.5:3b' is not installed or has no digest"},
      {Step(Step::answer, 200, R"({"models": {}})"), "Ollama model 'qwen2.5:3b' is not installed or has no digest"},
      {Step(Step::answer, 200, "not json"), "could not resolve Ollama model digest for 'qwen2.5:3b'"},
      {Step(Step::answer, 500, "{}"), "could not resolve Ollama model digest for 'qwen2.5:3b'"},
  };
  for (const Case& c : cases) {
    server.script({c.step});
    try {
      // A new extractor is needed for each case, since one that remembered a digest would answer
      // without asking the server.
      OllamaExtractor(settings_for(server)).resolve_model_digest();
      ADD_FAILURE() << c.message;
    } catch (const vesk::py::RuntimeError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// A redirect is an answer like any other, never followed: a followed
// redirect would carry the request past the origin check. The redirect
// points at a path of the same server that would answer well.
TEST(OllamaExtractor, RedirectsAreNotFollowed) {
  LoopbackHttp server;
  const std::string to_tags = "Location: " + server.url("/api/tags") + "\r\n";
  server.script({Step(Step::answer, 302, "{}", to_tags), Step(Step::answer, 200, kTags)});
  EXPECT_THROW(OllamaExtractor(settings_for(server)).resolve_model_digest(), vesk::py::RuntimeError);
  const std::string to_generate = "Location: " + server.url("/api/generate") + "\r\n";
  // A 307 tells a client to repeat the same method and body, so following it would send the whole
  // prompt to the new address.
  server.script({Step(Step::answer, 307, "{}", to_generate),
                 Step(Step::answer, 200, generate_reply(nx::example_out()))});
  EXPECT_TRUE(OllamaExtractor(settings_for(server)).extract(nx::kExampleIn).is_empty());
  // One request came from each of the two calls; a followed redirect would have added to the
  // count.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(OllamaExtractor, GenerateRequestAndExtraction) {
  LoopbackHttp server;
  server.script({Step(Step::answer, 200, generate_reply(nx::example_out()))});
  OllamaExtractor ex(settings_for(server));
  const nx::Extraction got = ex.extract(nx::kExampleIn);
  EXPECT_EQ(got.claims.size(), 1u);
  const std::vector<std::string> requests = server.requests();
  // A lenient extractor with no pin goes straight to generate, without fetching the model list
  // first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /api/generate HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("Content-Type: application/json\r\n"), std::string::npos);
  const Value body = Value::parse(body_of(requests[0]));
  EXPECT_EQ(body["model"], "qwen2.5:3b");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["format"], nx::claim_schema());
  // Compared as text, so the order of the options and the form of the numbers, such as 0.0, are
  // fixed along with their values.
  EXPECT_EQ(body["options"].dump(), R"({"temperature":0.0,"seed":7,"num_ctx":2048,"num_predict":256})");
  EXPECT_EQ(body["prompt"], nx::build_claim_prompt(nx::kExampleIn));
  const std::string wire = ex.generate_body("Zoë runs.");
  EXPECT_NE(wire.find("Zo\\u00eb runs."), std::string::npos);
  EXPECT_TRUE(wire.starts_with(R"({"model": "qwen2.5:3b", "prompt": )"));
}

TEST(OllamaExtractor, StrictAndLenientFailures) {
  LoopbackHttp server;
  // The failures move through the exchange: an envelope that is not JSON, one without "response",
  // an answer that is not JSON, an error status, a redirect whose own body would be a good reply,
  // and a server that stalls for 1.5 seconds against a time-out of 0.5.
  const std::vector<Step> failures = {
      Step(Step::answer, 200, "not json"),
      Step(Step::answer, 200, R"({"done": true})"),
      Step(Step::answer, 200, generate_reply("{not json")),
      Step(Step::answer, 503, "{}"),
      Step(Step::answer, 307, generate_reply(nx::example_out()), "Location: http://127.0.0.1:1/api/generate\r\n"),
      Step(Step::stall, 200, "", "", 1.5),
  };
  for (const Step& step : failures) {
    server.script({step});
    OllamaSettings s = settings_for(server);
    s.timeout = 0.5;
    EXPECT_TRUE(OllamaExtractor(s).extract(nx::kExampleIn).is_empty()) << step.status;
    // A strict extractor resolves the installed digest before it generates, even with no pin set,
    // so the model list has to be scripted ahead of the failing step.
    server.script({Step(Step::answer, 200, kTags), step});
    s.strict = true;
    try {
      OllamaExtractor(s).extract(nx::kExampleIn);
      ADD_FAILURE() << step.status;
    } catch (const vesk::py::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "grounded fact extraction failed for model 'qwen2.5:3b'");
    }
  }
  // A redirect is answered, never followed: the only requests are ours.
  for (const std::string& r : server.requests()) EXPECT_EQ(r.find("127.0.0.1:1"), std::string::npos);
  // A strict extractor sends nothing to a host that is not loopback.
  OllamaSettings remote = settings_for(server, true);
  // The address comes from a block reserved for documentation, so the test does not depend on a
  // real machine.
  remote.host = "http://192.0.2.1:11434";
  // The same refused host surfaces in two ways: extract() reports it as its general RuntimeError,
  // while the validation call lets the ValueError through.
  EXPECT_THROW(OllamaExtractor(remote).extract("x"), vesk::py::RuntimeError);
  EXPECT_THROW(OllamaExtractor(remote).validate_for_derived_facts(), vesk::py::ValueError);
  OllamaSettings lenient = settings_for(server);
  try {
    // The host is loopback here, so leniency alone is the reason for the refusal.
    OllamaExtractor(lenient).validate_for_derived_facts();
    ADD_FAILURE();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "grounded-clm/1 requires OllamaExtractor(strict=True)");
  }
}

TEST(OllamaExtractor, ConfigMetadata) {
  LoopbackHttp server;
  server.script({Step(Step::answer, 200, kTags)});
  OllamaSettings s = settings_for(server);
  // Rebuilds the server's address with an upper-case scheme and a trailing slash, keeping its
  // port. The metadata must report the normalised form, so that two spellings of one host describe
  // the same configuration.
  s.host = "HTTP://127.0.0.1:" + server.url("").substr(std::string("http://127.0.0.1:").size()) + "/";
  OllamaExtractor ex(s);
  const Value meta = ex.config_metadata();
  // The exact count makes an added or removed key show up here.
  EXPECT_EQ(meta.size(), 14u);
  EXPECT_EQ(meta["type"], "ollama");
  EXPECT_EQ(meta["model_digest"], "sha256:abc");
  EXPECT_EQ(meta["host"], server.url(""));
  EXPECT_EQ(meta["prompt_version"], "grounded-sro/3");
  EXPECT_EQ(meta["grounding_version"], "gap-free-coherent-sro/5");
  // One reply is scripted for two calls, so the second must use the remembered digest and still
  // give equal metadata.
  EXPECT_EQ(ex.config_metadata(), meta);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace

namespace sentence_facts {

using vesk::extraction::OllamaSentenceFactExtractor;

// The first sentence with its full stop is 24 characters long, so after one space the second
// starts at offset 25. The evidence offsets below rest on this.
const std::string kTurn = "I moved to Oslo in 2019. I don't eat meat.";

std::string facts_reply(const std::string& facts_json) { return generate_reply(R"({"facts": )" + facts_json + "}"); }

TEST(OllamaSentenceFactExtractor, KeepsValidDistinctFactsInOrder) {
  LoopbackHttp server;
  server.script({Step(Step::answer, 200,
                      facts_reply(R"([{"fact": "Ann moved to Oslo in 2019.", "evidence_sentence_index": 0},
                                      {"fact": "ann  MOVED to Oslo in 2019.", "evidence_sentence_index": 0},
                                      {"fact": "Ann eats meat.", "evidence_sentence_index": 1},
                                      {"fact": "Ann does not eat meat.", "evidence_sentence_index": 1}])"))});
  OllamaSentenceFactExtractor ex(settings_for(server));
  const auto facts = ex.extract_sentence_facts(kTurn, "Ann");
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].fact, "Ann moved to Oslo in 2019.");
  // The offset counts from the start of the whole turn, not from the start of the evidence
  // sentence.
  EXPECT_EQ(facts[1].evidence_start, 25);
  const Value body = Value::parse(body_of(server.requests()[0]));
  EXPECT_EQ(body["format"], vesk::sentence_grounded_facts::sentence_fact_schema());
  EXPECT_EQ(body["prompt"], vesk::sentence_grounded_facts::build_sentence_fact_prompt("Ann", kTurn));
  // No eligible sentence: no request at all, even strict with no server.
  OllamaSettings strict = settings_for(server, true);
  strict.host = "http://192.0.2.1:1";
  // The empty result must come before the digest lookup, because a strict extractor would
  // otherwise throw on this host.
  EXPECT_TRUE(OllamaSentenceFactExtractor(strict).extract_sentence_facts("We went home.", "Ann").empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OllamaSentenceFactExtractor, FailuresAndMetadata) {
  LoopbackHttp server;
  // An answer cut off in the middle of its JSON and an error status must end alike: empty when
  // lenient, one fixed message when strict.
  for (const Step& step : {Step(Step::answer, 200, generate_reply("{cut")), Step(Step::answer, 500, "{}")}) {
    server.script({step});
    EXPECT_TRUE(OllamaSentenceFactExtractor(settings_for(server)).extract_sentence_facts(kTurn, "Ann").empty());
    server.script({Step(Step::answer, 200, kTags), step});
    try {
      OllamaSentenceFactExtractor(settings_for(server, true)).extract_sentence_facts(kTurn, "Ann");
      ADD_FAILURE();
    } catch (const vesk::py::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "sentence-grounded extraction failed for model 'qwen2.5:3b'");
    }
  }
  // These answers are valid JSON but hold no list of facts, which must give an empty result in
  // lenient mode.
  for (const char* payload : {"[]", "null", "{}", R"({"facts": {}})"}) {
    server.script({Step(Step::answer, 200, generate_reply(payload))});
    EXPECT_TRUE(OllamaSentenceFactExtractor(settings_for(server)).extract_sentence_facts(kTurn, "Ann").empty());
  }
  try {
    OllamaSentenceFactExtractor(settings_for(server)).validate_for_derived_facts();
    ADD_FAILURE();
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "sentence-grounded-clm/1 requires a strict local extractor");
  }
  server.script({Step(Step::answer, 200, kTags)});
  OllamaSentenceFactExtractor ex(settings_for(server));
  const Value meta = ex.config_metadata();
  EXPECT_EQ(meta.size(), 14u);
  EXPECT_EQ(meta["type"], "ollama-sentence-grounded");
  EXPECT_EQ(meta["schema"], vesk::sentence_grounded_facts::sentence_fact_schema());
  EXPECT_EQ(meta["safety_version"], "sentence-fact-safety/1");
  ::unsetenv("VESK_SENTENCE_FACT_MODEL");
  // The model variable was cleared just above so that the default shows. The policy is strict
  // without being asked, and its context of 4096 is twice the general default of 2048.
  const OllamaSettings policy = OllamaSentenceFactExtractor::policy_settings();
  EXPECT_TRUE(policy.strict);
  EXPECT_EQ(policy.model, "qwen2.5-7b-1m:latest");
  EXPECT_EQ(policy.num_ctx, 4096);
}

}  // namespace sentence_facts
