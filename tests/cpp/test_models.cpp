// Embedding models: the feature-hash model's golden vectors and tokeniser,
// _normalize and cosine, the settings and the model selection, the HTTP
// model against a scripted loopback server, and the sentence-embedding
// model's lazy loading through a fake library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "loopback_http.hpp"
#include "vesk_runtime/http_client.hpp"
#include "vesk_runtime/models.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

namespace {

namespace m = vesk::models;
namespace py = vesk::py;
using vesk::testing::LoopbackHttp;
using vesk::testing::Step;

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  // A name recorded as nullopt was not set when it was saved, so it is removed here instead of
  // being set to an empty string, which code under test could tell apart.
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a std::string before the environment changes, because setenv
    // and unsetenv may invalidate the pointer getenv returned. A null value argument means that
    // the variable is to be unset for the test.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value, 1); else ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Starts from n zeros and writes the listed entries over them, so a golden vector can be given as
// its few nonzero positions. Positions must be below n, as operator[] does not check them.
std::vector<double> only(std::size_t n, std::vector<std::pair<std::size_t, double>> at) {
  std::vector<double> v(n, 0.0);
  for (auto [i, x] : at) v[i] = x;
  return v;
}

// The comparisons are exact, so a change in hashing, sign or scaling shows at once. "Hello world"
// has two tokens in two different positions, and dividing by the length, the square root of 2,
// leaves 0.7071067811865475 with opposite signs. In "A a" both words lower-case to the same token,
// so a single entry remains, scaled to 1.0. Text without tokens must give zeros, not a division by
// zero.
TEST(HashModel, GoldenVectors) {
  m::HashEmbeddingModel model;
  EXPECT_EQ(model.name(), "hash-bow-v1");
  EXPECT_EQ(model.dimension(), 64);
  EXPECT_EQ(model.embed("abc"), only(64, {{63, -1.0}}));
  EXPECT_EQ(model.embed("Hello world"), only(64, {{34, 0.7071067811865475}, {58, -0.7071067811865475}}));
  EXPECT_EQ(model.embed("A a"), only(64, {{18, 1.0}}));
  EXPECT_EQ(model.embed("Hello"), model.embed("hello"));
  // Punctuation stays attached to its word, so "hello." is a different token from "hello" and gets
  // a different vector.
  EXPECT_NE(model.embed("hello."), model.embed("hello"));
  EXPECT_EQ(model.embed(""), std::vector<double>(64, 0.0));
  EXPECT_EQ(model.embed(" \n \n"), std::vector<double>(64, 0.0));
}

// Runs of separators and separators at the ends produce no empty tokens. Tab and carriage return
// are not separators: they stay inside the token, so "a\r\nb" gives "a\r" and "b". Widening the
// separator set would change the vectors of existing texts.
TEST(HashModel, TokensSplitOnlyAtBlanksAndLineFeeds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(m::_tokens("a  b"), (V{"a", "b"}));
  EXPECT_EQ(m::_tokens(" a b "), (V{"a", "b"}));
  EXPECT_EQ(m::_tokens("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(m::_tokens("a\tb"), (V{"a\tb"}));
  EXPECT_EQ(m::_tokens("a\r\nb"), (V{"a\r", "b"}));
  EXPECT_EQ(m::_tokens("\xC4\xB0X"), (V{"i\xCC\x87x"}));  // U+0130 lower-cases to two code points
  EXPECT_EQ(m::_tokens("\xCE\x9F\xCE\xA3"), (V{"\xCE\xBF\xCF\x82"}));  // final sigma
}

TEST(HashModel, OtherDimensionsAndRefusal) {
  m::HashEmbeddingModel model("h", 7);
  EXPECT_EQ(model.embed("abc abc x").size(), 7u);
  // Building a model of dimension 0 succeeds; the refusal comes from embed, which is why the
  // constructor stands outside the EXPECT_THROW.
  m::HashEmbeddingModel zero("h", 0);
  EXPECT_THROW(zero.embed("abc"), py::ValueError);
}

TEST(VectorHelpers, NormalizeAndCosine) {
  // The length of (3, 4) is 5, which gives 0.6 and 0.8. A zero vector comes back unchanged and an
  // empty one stays empty, so neither case divides by zero.
  EXPECT_EQ(m::_normalize({3.0, 4.0}), (std::vector<double>{0.6, 0.8}));
  EXPECT_EQ(m::_normalize({0.0, 0.0}), (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(m::_normalize({}).empty());
  // Inputs without a meaningful angle score 0.0 instead of throwing: an empty vector, two vectors
  // of different lengths, and a vector of zeros. The parallel and opposite pairs below get a
  // tolerance of 1e-15, since their square roots are rounded.
  EXPECT_EQ(m::cosine({}, {1.0}), 0.0);
  EXPECT_EQ(m::cosine({1.0, 0.0}, {1.0}), 0.0);
  EXPECT_EQ(m::cosine({0.0, 0.0}, {1.0, 2.0}), 0.0);
  EXPECT_NEAR(m::cosine({1.0, 2.0}, {2.0, 4.0}), 1.0, 1e-15);
  EXPECT_NEAR(m::cosine({1.0, -2.0, 0.5}, {-1.0, 2.0, -0.5}), -1.0, 1e-15);
  EXPECT_EQ(m::cosine({1.0, 0.0}, {0.0, 3.0}), 0.0);
}

TEST(Settings, DefaultsAndParsing) {
  EnvGuard env;
  // The variables are cleared first so that the defaults are tested whatever the shell running the
  // test has exported.
  for (const char* n : {"VESK_EMBEDDING_PROVIDER", "VESK_EMBEDDING_MODEL", "VESK_EMBEDDING_BASE_URL",
                        "VESK_EMBEDDING_API_KEY_ENV", "VESK_EMBEDDING_TIMEOUT_S", "VESK_EMBEDDING_DIMENSIONS"}) {
    env.set(n, nullptr);
  }
  EXPECT_EQ(m::embedding_settings_from_env(), m::EmbeddingSettings{});
  auto model = m::default_embedding_model();
  EXPECT_EQ(model->name(), "hash-bow-v1");
  EXPECT_EQ(model->dimension(), 64);

  // The provider name is trimmed and lower-cased before it is matched, and a value of nothing but
  // blanks counts as not given, which leads back to the default "hash".
  env.set("VESK_EMBEDDING_PROVIDER", "  Hash ");
  EXPECT_EQ(m::embedding_settings_from_env().provider, "hash");
  env.set("VESK_EMBEDDING_PROVIDER", "   ");
  EXPECT_EQ(m::embedding_settings_from_env().provider, "hash");
  env.set("VESK_EMBEDDING_PROVIDER", "sentence_transformers");
  try {
    m::default_embedding_model();
    FAIL();
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported embedding provider: sentence_transformers");
  }
  // Selecting "st" and asking for the name works with no encoder library set, because loading
  // waits for embed. With no model configured, the name carries the default model setting, which
  // is not specific to this provider.
  env.set("VESK_EMBEDDING_PROVIDER", "st");
  EXPECT_EQ(m::default_embedding_model()->name(), "st:text-embedding-3-small");
  env.set("VESK_EMBEDDING_MODEL", "mini");
  EXPECT_EQ(m::default_embedding_model()->name(), "st:mini");

  env.set("VESK_EMBEDDING_PROVIDER", " OpenAI");
  env.set("VESK_EMBEDDING_DIMENSIONS", " 256 ");
  env.set("VESK_EMBEDDING_TIMEOUT_S", "2.5");
  env.set("VESK_EMBEDDING_BASE_URL", "http://127.0.0.1:1/e");
  env.set("VESK_EMBEDDING_API_KEY_ENV", "MY_KEY");
  // VESK_EMBEDDING_MODEL is still "mini" from the step above, hence the name below. The cast
  // proves that the HTTP class was chosen. Building it sends nothing, so the address needs no
  // listener.
  auto http = std::dynamic_pointer_cast<m::OpenAICompatibleEmbeddingModel>(m::default_embedding_model());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->name(), "openai-compatible:mini");
  EXPECT_EQ(http->dimension(), 256);
  EXPECT_EQ(http->options().timeout_s, 2.5);
  EXPECT_EQ(http->options().base_url, "http://127.0.0.1:1/e");
  EXPECT_EQ(http->options().api_key_env, "MY_KEY");

  // Zero is a valid number here and is kept, not replaced by the default, while text that is not a
  // number raises ValueError.
  env.set("VESK_EMBEDDING_TIMEOUT_S", "0");
  EXPECT_EQ(m::embedding_settings_from_env().timeout_s, 0.0);
  env.set("VESK_EMBEDDING_TIMEOUT_S", "soon");
  EXPECT_THROW(m::embedding_settings_from_env(), py::ValueError);
}

// Absent and blank values both mean "no dimension given" and yield nullopt, while 0 and -3 parse
// as integers and are then refused with the fixed message. "12.5" is refused too, not cut down to
// 12.
TEST(Settings, CoercePositiveInt) {
  EXPECT_EQ(m::_coerce_positive_int(std::nullopt), std::nullopt);
  EXPECT_EQ(m::_coerce_positive_int(""), std::nullopt);
  EXPECT_EQ(m::_coerce_positive_int("  "), std::nullopt);
  EXPECT_EQ(m::_coerce_positive_int(" 256 "), 256);
  for (const char* bad : {"0", "-3"}) {
    try {
      m::_coerce_positive_int(std::string(bad));
      FAIL() << bad;
    } catch (const py::ValueError& e) {
      EXPECT_STREQ(e.what(), "Embedding dimensions must be a positive integer");
    }
  }
  EXPECT_THROW(m::_coerce_positive_int("12.5"), py::ValueError);
}

// ---------------------------------------------------------------------------
// HTTP model

std::string embedding_body(std::size_t n, double value = 1.0) {
  // For n = 3 and the default value the list reads "[1.0, 1.0, 1.0]". The separator is written
  // before each number but the first, so n = 0 gives an empty list.
  std::string v = "[";
  for (std::size_t i = 0; i < n; ++i) v += (i ? ", " : "") + py::float_repr(value);
  return "{\"data\": [{\"embedding\": " + v + "]}]}";
}

// Common ground of the HTTP tests. make() sets the key variable, points the model at the loopback
// server, and replaces the model's sleep with a recorder, so retries take no real time and the
// waits can be compared as numbers. The recorder captures the fixture, so a model must not outlive
// it.
struct HttpFixture : ::testing::Test {
  LoopbackHttp server;
  EnvGuard env;
  std::vector<double> waits;
  std::unique_ptr<m::OpenAICompatibleEmbeddingModel> make(std::int64_t dimension = 3, double timeout = 5.0) {
    env.set("VESK_TEST_EMBED_KEY", "sk-test-123");
    m::OpenAICompatibleEmbeddingModel::Options o;
    o.model = "x";
    o.api_key_env = "VESK_TEST_EMBED_KEY";
    o.base_url = server.url();
    o.timeout_s = timeout;
    o.dimension = dimension;
    auto model = std::make_unique<m::OpenAICompatibleEmbeddingModel>(o);
    model->sleep = [this](double s) { waits.push_back(s); };
    return model;
  }
};

TEST_F(HttpFixture, NamesAndDimensions) {
  m::OpenAICompatibleEmbeddingModel::Options o;
  o.model = "x";
  EXPECT_EQ(m::OpenAICompatibleEmbeddingModel(o).name(), "openai-compatible:x");
  EXPECT_EQ(m::OpenAICompatibleEmbeddingModel(o).dimension(), 1536);
  o.name = "mine";
  o.dimensions = 256;
  o.dimension = 9;
  // Both fields are set to show which one wins: dimensions (256) overrides dimension (9), and it
  // is also what appears in the request body.
  m::OpenAICompatibleEmbeddingModel named(o);
  EXPECT_EQ(named.name(), "mine");
  EXPECT_EQ(named.dimension(), 256);
  // The body is plain ASCII: the line feed becomes \n, U+00E9 becomes one escape, and U+1F600,
  // which lies beyond 16 bits, becomes the surrogate pair d83d, de00.
  EXPECT_EQ(named.request_body("a\n\xC3\xA9\xF0\x9F\x98\x80"),
            "{\"model\": \"x\", \"input\": \"a\\n\\u00e9\\ud83d\\ude00\", \"dimensions\": 256}");
}

TEST_F(HttpFixture, SuccessSendsKeyAndBody) {
  auto model = make();
  // The first data entry is used and the second ignored. The vector is normalised on the way out:
  // (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0).
  server.script({{Step::answer, 200, "{\"data\": [{\"embedding\": [3, 4, 0]}, {\"embedding\": [1, 1, 1]}]}"}});
  EXPECT_EQ(model->embed("hi"), (std::vector<double>{0.6, 0.8, 0.0}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("POST /v1/embeddings"), std::string::npos);
  EXPECT_NE(reqs[0].find("Authorization: Bearer sk-test-123\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Content-Type: application/json\r\n"), std::string::npos);
  // The search starts at the blank line that ends the headers, so it covers the whole body. There
  // is no "dimensions" member because make() sets dimension, the expected size, and leaves
  // dimensions unset.
  EXPECT_NE(reqs[0].find("\r\n\r\n{\"model\": \"x\", \"input\": \"hi\"}"), std::string::npos);
  server.script({{Step::answer, 200, embedding_body(3, 0.0)}});
  EXPECT_EQ(model->embed("zero"), std::vector<double>(3, 0.0));
}

TEST_F(HttpFixture, MissingKeySendsNothing) {
  auto model = make();
  // The key is read when embed runs, not at construction: make() has set a good key, and changing
  // the variable afterwards is enough to fail the call. The cast gives the braced list one element
  // type, which nullptr and "" alone would not.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    env.set("VESK_TEST_EMBED_KEY", value);
    try {
      model->embed("x");
      FAIL();
    } catch (const py::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Missing API key in VESK_TEST_EMBED_KEY");
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

// One call makes at most three requests, with waits of 1 and 2 seconds between them. Status 429
// and the 5xx codes listed are retried; 400 and 401 end the call at once. When the tries run out,
// the error carries the last status, so 500, 502, 504 reports 504.
TEST_F(HttpFixture, RetriesAndGivingUp) {
  struct Case {
    std::vector<int> statuses;
    std::size_t requests;
    std::vector<double> waits;
    std::optional<long> error;
  };
  const std::vector<Case> cases = {
      {{503, 503, 200}, 3, {1.0, 2.0}, std::nullopt},
      {{429, 429, 429}, 3, {1.0, 2.0}, 429},
      {{500, 502, 504}, 3, {1.0, 2.0}, 504},
      {{400}, 1, {}, 400},
      {{401}, 1, {}, 401},
  };
  for (const Case& c : cases) {
    // A new server for each case makes its request count start at zero. The fixture's waits carry
    // over from case to case and must be cleared, and make() points at the fixture's server, so
    // the address is replaced after it.
    LoopbackHttp fresh;
    waits.clear();
    auto model = make();
    model->mutable_options().base_url = fresh.url();
    std::vector<Step> steps;
    for (int s : c.statuses) steps.push_back({Step::answer, s, s == 200 ? embedding_body(3) : "{}"});
    fresh.script(steps);
    if (c.error) {
      try {
        model->embed("x");
        FAIL();
      } catch (const vesk::http::HTTPError& e) {
        EXPECT_EQ(e.code(), *c.error);
      }
    } else {
      EXPECT_EQ(model->embed("x").size(), 3u);
    }
    EXPECT_EQ(fresh.requests().size(), c.requests);
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(HttpFixture, RedirectIsNotFollowedAndKeyStaysHome) {
  LoopbackHttp other;
  auto model = make();
  // The redirect names a second server that records what it receives. The 302 must surface as an
  // HTTPError and that server must see no request, or the bearer key would have been passed to
  // another endpoint.
  server.script({{Step::answer, 302, "", "Location: " + other.url() + "\r\n"}});
  try {
    model->embed("x");
    FAIL();
  } catch (const vesk::http::HTTPError& e) {
    EXPECT_EQ(e.code(), 302);
  }
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpFixture, BadAnswersAreNotRetried) {
  auto model = make();
  // Five answers arrive with status 200 but cannot be used, and each stage of reading has its own
  // error type: JSON syntax, UTF-8 decoding, an empty list, a missing member and a null among the
  // numbers. The server keeps counting across scripts, so five requests in total means one per
  // call.
  server.script({{Step::answer, 200, "not json"}});
  EXPECT_THROW(model->embed("x"), py::JSONDecodeError);
  server.script({{Step::answer, 200, "\"\xff\""}});
  EXPECT_THROW(model->embed("x"), py::UnicodeDecodeError);
  server.script({{Step::answer, 200, "{\"data\": []}"}});
  EXPECT_THROW(model->embed("x"), py::IndexError);
  server.script({{Step::answer, 200, "{\"items\": []}"}});
  EXPECT_THROW(model->embed("x"), py::KeyError);
  server.script({{Step::answer, 200, "{\"data\": [{\"embedding\": [1, null, 2]}]}"}});
  EXPECT_THROW(model->embed("x"), py::TypeError);
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(HttpFixture, DimensionDrift) {
  auto model = make(1536);
  // A vector of the wrong length is refused, neither cut nor padded, and asking again is
  // pointless, so a single request is expected.
  server.script({{Step::answer, 200, embedding_body(3072)}});
  try {
    model->embed("x");
    FAIL();
  } catch (const py::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Embedding dimension drift: provider returned 3072 dims, expected 1536. Set "
                 "VESK_EMBEDDING_DIMENSIONS to match.");
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpFixture, TimeoutsAndUnreachableServers) {
  // A stalled answer is a time-out after the request went out: not retried.
  auto model = make(3, 0.3);
  server.script({{Step::stall, 0, "", "", 0.6}});
  EXPECT_THROW(model->embed("x"), py::TimeoutError);
  EXPECT_TRUE(waits.empty());
  // A dropped connection while the answer is awaited: not retried either.
  LoopbackHttp dropping;
  model->mutable_options().base_url = dropping.url();
  dropping.script({{Step::drop}});
  EXPECT_THROW(model->embed("x"), py::ConnectionError);
  EXPECT_TRUE(waits.empty());
  // Nobody listening: a failure to reach the endpoint, retried twice.
  int port;
  {
    LoopbackHttp gone;
    port = std::stoi(gone.url().substr(17, 5));
  }
  model->mutable_options().base_url = "http://127.0.0.1:" + std::to_string(port) + "/e";
  EXPECT_THROW(model->embed("x"), vesk::http::URLError);
  EXPECT_EQ(waits, (std::vector<double>{1.0, 2.0}));
}

// ---------------------------------------------------------------------------
// Sentence-embedding model

struct FakeEncoder : m::SentenceEncoder {
  // The first entry is the text length and the rest are zero, so after normalising "abc" gives 3 /
  // 3 = 1.0. The dimension of 4 differs from the unloaded default of 384, which lets tests see
  // whether a load has happened.
  std::vector<double> encode(std::string_view text) override {
    return {static_cast<double>(text.size()), 0.0, 0.0, 0.0};
  }
  std::int64_t embedding_dimension() override { return 4; }
};

struct FakeLibrary : m::SentenceEncoderLibrary {
  std::mutex lock;
  std::vector<std::pair<std::string, std::optional<std::string>>> loads;
  std::vector<std::pair<std::string, std::optional<std::string>>> snapshots;
  bool fail = false;
  std::shared_ptr<m::SentenceEncoder> load(const std::string& source,
                                           const std::optional<std::string>& revision) override {
    // The pause comes before the lock is taken, so several threads could be inside load together.
    // Without it, a model that fails to guard its first load might still pass the concurrency test
    // by luck.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> g(lock);
    if (fail) throw py::OSError("no such model");
    loads.emplace_back(source, revision);
    return std::make_shared<FakeEncoder>();
  }
  std::string snapshot_download(const std::string& repo_id, const std::optional<std::string>& revision) override {
    std::lock_guard<std::mutex> g(lock);
    snapshots.emplace_back(repo_id, revision);
    return "/cache/" + repo_id;
  }
};

// The encoder library is set for the whole process, so a test that installs a fake must clear it
// again, or a later test expecting no library would find one.
struct LibraryGuard {
  ~LibraryGuard() { m::set_sentence_encoder_library(nullptr); }
};

TEST(SentenceModel, NamesFollowModelAndRevision) {
  EXPECT_EQ(m::SentenceTransformerModel().name(), "st:all-MiniLM-L6-v2");
  EXPECT_EQ(m::SentenceTransformerModel("all-MiniLM-L6-v2", "main").name(), "st:all-MiniLM-L6-v2@main");
  EXPECT_EQ(m::SentenceTransformerModel("all-MiniLM-L6-v2", "").name(), "st:all-MiniLM-L6-v2");
  EXPECT_EQ(m::SentenceTransformerModel("all-MiniLM-L6-v2", "main", false, "custom").name(), "custom");
  EXPECT_EQ(m::SentenceTransformerModel().dimension(), 384);
}

TEST(SentenceModel, NotInstalledThenLoadsOnceUnderConcurrency) {
  LibraryGuard guard;
  m::SentenceTransformerModel model;
  try {
    // The same model object is used again once a library is set, which shows that this failure is
    // not remembered.
    model.embed("x");
    FAIL();
  } catch (const py::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "sentence-transformers is not installed");
  }
  auto library = std::make_shared<FakeLibrary>();
  m::set_sentence_encoder_library(library);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(model.embed("abc")[0], 1.0); });
  // The threads are joined before loads is read, so reading it without the lock is no data race.
  // Four calls on one shared model must leave a single recorded load.
  for (auto& t : threads) t.join();
  EXPECT_EQ(library->loads.size(), 1u);
  EXPECT_EQ(model.dimension(), 4);
}

TEST(SentenceModel, SourcesAndOptions) {
  LibraryGuard guard;
  auto library = std::make_shared<FakeLibrary>();
  m::set_sentence_encoder_library(library);
  using Load = std::pair<std::string, std::optional<std::string>>;
  // An empty revision reaches the library as nullopt. With the third argument true, the snapshot
  // is fetched first and the load gets the returned path without a revision, since the snapshot
  // was already taken at "v2". A source that is an existing directory is loaded as it stands, with
  // no snapshot and no revision, which is why the temporary directory is used.
  m::SentenceTransformerModel("repo/a", "v1").embed("x");
  m::SentenceTransformerModel("repo/b", "").embed("x");
  m::SentenceTransformerModel("repo/c", "v2", true).embed("x");
  const std::string dir = std::filesystem::temp_directory_path().string();
  m::SentenceTransformerModel(dir, "v3", true).embed("x");
  EXPECT_EQ(library->loads, (std::vector<Load>{{"repo/a", "v1"}, {"repo/b", std::nullopt},
                                               {"/cache/repo/c", std::nullopt}, {dir, std::nullopt}}));
  EXPECT_EQ(library->snapshots, (std::vector<Load>{{"repo/c", "v2"}}));
  // A failed load leaves the model unloaded; the next embed tries again.
  library->fail = true;
  m::SentenceTransformerModel retry("repo/d");
  EXPECT_THROW(retry.embed("x"), py::OSError);
  EXPECT_EQ(retry.dimension(), 384);
  library->fail = false;
  EXPECT_EQ(retry.embed("x").size(), 4u);
  EXPECT_EQ(retry.dimension(), 4);
}

}  // namespace
