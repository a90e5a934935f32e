// The remote worker against a worker service of our own on 127.0.0.1.
#include <gtest/gtest.h>

#include "tests/cpp/jspace/fake_resolver.hpp"
#include "tests/cpp/jspace/worker_server.hpp"
#include "vesk_runtime/http_client.hpp"
#include "vesk_runtime/jspace/disabled.hpp"
#include "vesk_runtime/jspace/remote.hpp"
#include "vesk_runtime/py/json.hpp"

namespace {

using namespace vesk;
using vesk::testing::JLensWorkerServer;
using Reply = JLensWorkerServer::Reply;

// Drives the remote J-lens worker through capability and analyze, mostly over a real loopback
// socket and in some tests through an injected transport lambda. The fixture gives each test a
// fresh server and settings that match it, so a test can break one thing and look at the error
// that follows. The state under watch is the worker's verified flag: it stays false until analyze
// accepts a response, and a later mismatch takes it back. Order matters, because the server
// answers with the Reply that was set last.
const std::string kModelHash(64, 'a');
const std::string kLensHash(64, 'b');

class JSpaceRemote : public ::testing::Test {
 protected:
  // Same model, revision and hashes as settings() below, so a good reply passes the identity
  // checks unless a test changes one side.
  JLensWorkerServer server{"Qwen/Qwen2.5-0.5B-Instruct", "main", kModelHash, kLensHash};
  py::Value messages = py::json_loads(R"([{"role":"user","content":"where do ships rest?"}])");

  // The token is a parameter so that tests can pass an empty or a wrong one. The revision is left
  // at its default, which has to equal the server's "main".
  jspace::RemoteSettings settings(std::string token = JLensWorkerServer::kToken) {
    jspace::RemoteSettings s;
    s.endpoint = server.url();
    s.token = std::move(token);
    s.model = "Qwen/Qwen2.5-0.5B-Instruct";
    s.model_artifact_hash = kModelHash;
    s.lens_artifact_hash = kLensHash;
    return s;
  }
  // "no error" matches none of the expected messages, so a missing throw shows up as a failed
  // comparison. An exception that is not a py::ValueError leaves this helper and fails the test.
  std::string analyze_error(jspace::RemoteJLensWorker& w) {
    try {
      w.analyze(messages, "A harbor.");
    } catch (const py::ValueError& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(JSpaceRemote, VerifiedAnalysisThroughTheSocket) {
  jspace::RemoteJLensWorker w(settings());
  EXPECT_EQ(w.timeout(), 30);
  py::Value cap = w.capability();
  // Compared as text, so key order is part of the contract. Before the first analyze the worker is
  // available and authenticated, yet its mode is still pending and both identity flags are false.
  EXPECT_EQ(py::compact_json(cap),
            R"({"available":true,"backend":"remote_authenticated_worker","mode":"jacobian_lens_pending_identity",)"
            R"("reason":null,"model":"Qwen/Qwen2.5-0.5B-Instruct","revision":"main",)"
            R"("model_ref_hash":"feb38b94176ce581c18b93490f78fa42538e3180299c32c3ddc5d1e5b1d94d97",)"
            R"("model_artifact_hash":")" + kModelHash + R"(","lens_artifact_hash":")" + kLensHash +
                R"(","genuine_jacobian_lens":false,"identity_verified":false,"authenticated":true})");
  const jspace::JLensResult r = w.analyze(messages, "A harbor.");
  // A record carries just the keys it has: the second concept has no score or layer and gets no
  // null in their place.
  EXPECT_EQ(py::compact_json(r.to_dict()),
            R"({"backend":"remote_authenticated_worker","model":"Qwen/Qwen2.5-0.5B-Instruct","revision":"main",)"
            R"("model_artifact_hash":")" + kModelHash + R"(","lens_artifact_hash":")" + kLensHash +
                R"(","identity_verified":true,"concepts":[{"label":"harbor","score":0.75,"layer":12,"id":"concept:0"},)"
                R"({"id":"c2","label":"tide"}]})");
  // One request in total also proves that the constructor and the earlier capability() call
  // contacted nothing.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"schema":"vesk-jlens-request/v1","model":"Qwen/Qwen2.5-0.5B-Instruct","revision":"main",)"
            R"("messages":[{"role":"user","content":"where do ships rest?"}],"answer":"A harbor.",)"
            R"("return_raw_activations":false})");
  // The document is a snapshot, so it must be fetched again to see the change that analyze made.
  cap = w.capability();
  EXPECT_EQ(cap["mode"], "jacobian_lens");
  EXPECT_EQ(cap["genuine_jacobian_lens"], true);
  EXPECT_EQ(cap["identity_verified"], true);
  // The capability document is meant to be shown to others, so the token must not appear anywhere
  // in it.
  EXPECT_EQ(py::compact_json(cap).find(JLensWorkerServer::kToken), std::string::npos);
  EXPECT_EQ(jspace::workspace_capabilities(w)["jlens"]["mode"], "jacobian_lens");
}

// A worker that once verified must not go on claiming a verified identity
// after the service answers for another lens or model.
TEST_F(JSpaceRemote, MismatchAfterVerificationLeavesTheWorkerNotVerified) {
  jspace::RemoteJLensWorker w(settings());
  w.analyze(messages, "A harbor.");
  ASSERT_EQ(w.capability()["identity_verified"], true);
  const std::pair<Reply, const char*> mismatches[] = {
      {Reply::wrong_lens, "remote J-lens response lens artifact identity mismatch"},
      {Reply::wrong_model, "remote J-lens response model or revision identity mismatch"}};
  for (auto [reply, message] : mismatches) {
    // Verify again before each mismatch. Without this the second pass would start from the
    // unverified state left by the first, and would succeed even if wrong_model failed to clear
    // the flag.
    server.reply(Reply::good);
    w.analyze(messages, "A harbor.");
    server.reply(reply);
    EXPECT_EQ(analyze_error(w), message);
    const py::Value cap = w.capability();
    EXPECT_EQ(cap["identity_verified"], false);
    EXPECT_EQ(cap["mode"], "jacobian_lens_pending_identity");
    EXPECT_EQ(cap["genuine_jacobian_lens"], false);
    EXPECT_EQ(jspace::workspace_capabilities(w)["jlens"]["identity_verified"], false);
  }
}

// Identities that match in a response the worker then refuses do not make
// the worker verified.
TEST_F(JSpaceRemote, RefusedConceptsDoNotVerify) {
  jspace::RemoteJLensWorker w(settings());
  server.reply(Reply::no_concepts);
  // This is the concept check's text and not an identity mismatch, so the flag may be set only
  // after the concepts have been accepted, not as soon as the identities compare equal.
  EXPECT_EQ(analyze_error(w), "J-lens adapter response must contain a concepts list");
  EXPECT_EQ(w.capability()["identity_verified"], false);
  EXPECT_EQ(w.capability()["mode"], "jacobian_lens_pending_identity");
}

TEST_F(JSpaceRemote, NonAsciiDigestIsATypeErrorAndAMismatch) {
  std::string lens = kLensHash;
  // The lambda captures lens by reference and builds its reply at call time, so changing lens
  // below changes the next response of the same worker.
  jspace::RemoteJLensWorker w(settings(), [&](const std::string&, const std::string&, const py::Value&, int) {
    return py::json_loads(R"({"model":"Qwen/Qwen2.5-0.5B-Instruct","revision":"main","model_artifact_hash":")" +
                          kModelHash + R"(","lens_artifact_hash":")" + lens + R"(","concepts":[]})");
  });
  w.analyze(messages, "x");
  ASSERT_TRUE(w.identity_verified());
  // In UTF-8 the é takes two bytes, so this digest is still 64 characters long but 65 bytes.
  lens = "\u00e9" + kLensHash.substr(1);
  EXPECT_THROW(w.analyze(messages, "x"), py::TypeError);
  // The flag has to drop although the comparison itself throws, so clearing it cannot be left to
  // code that runs after a completed comparison.
  EXPECT_FALSE(w.identity_verified());
}

TEST_F(JSpaceRemote, UnavailableWorkersContactNothing) {
  struct Case {
    const char* name;
    jspace::RemoteSettings s;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({"no token", settings(""), "endpoint, token, model, and revision are required"});
  // Each case starts again from good settings, so it has a single defect and the reason can come
  // from nothing else.
  auto s = settings();
  s.revision = "";
  cases.push_back({"empty revision", s, "endpoint, token, model, and revision are required"});
  s = settings();
  // One digit short of the 64 that a SHA-256 digest has in hex.
  s.lens_artifact_hash = std::string(63, 'b');
  cases.push_back({"short digest", s, "expected model and lens SHA-256 identities are required"});
  s = settings();
  s.endpoint = server.url() + "#x";
  cases.push_back({"fragment", s, "remote J-lens endpoint must not contain userinfo or a fragment"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    jspace::RemoteJLensWorker w(c.s);
    const py::Value cap = w.capability();
    EXPECT_EQ(cap["available"], false);
    EXPECT_EQ(cap["mode"], "structured_workspace_only");
    EXPECT_EQ(cap["reason"], c.reason);
    // This follows from whether a token is set, not from whether the worker is usable, so it is
    // false for the "no token" case alone.
    EXPECT_EQ(cap["authenticated"], !c.s.token.empty());
    EXPECT_EQ(cap["revision"], c.s.revision);
    try {
      w.analyze(messages, "x");
      ADD_FAILURE();
    } catch (const py::JLensUnavailable& e) {
      // analyze must refuse with the same text that capability() reports.
      EXPECT_EQ(e.what(), c.reason);
    }
  }
  // The server was running the whole time, so an empty log means the refusals came before any
  // request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(JSpaceRemote, UpperCaseDigestsVerifyAgainstLowerCaseEchoes) {
  auto s = settings();
  // Digests compare without regard to case: 64 times 'A' matches the echoed 64 times 'a'. The
  // capability document keeps the configured spelling, while the result holds the lower-case form.
  s.model_artifact_hash = std::string(64, 'A');
  s.lens_artifact_hash = std::string(64, 'B');
  jspace::RemoteJLensWorker w(s);
  EXPECT_EQ(w.capability()["model_artifact_hash"], std::string(64, 'A'));
  const auto r = w.analyze(messages, "x");
  EXPECT_EQ(r.model_artifact_hash(), kModelHash);
  EXPECT_EQ(r.lens_artifact_hash(), kLensHash);
}

TEST_F(JSpaceRemote, TransportFailuresPropagate) {
  jspace::RemoteJLensWorker w(settings());
  server.reply(Reply::redirect);
  EXPECT_THROW(w.analyze(messages, "x"), http::HTTPError);
  EXPECT_EQ(server.redirect_target_hits(), 0);
  server.reply(Reply::oversized_declared);
  EXPECT_EQ(analyze_error(w), "remote J-lens response exceeds the configured byte limit");
  jspace::RemoteJLensWorker wrong_token(settings("not-the-token"));
  // Back to a good reply, so that the 401 can only come from the token.
  server.reply(Reply::good);
  try {
    wrong_token.analyze(messages, "x");
    FAIL();
  } catch (const http::HTTPError& e) {
    EXPECT_EQ(e.code(), 401);
    EXPECT_EQ(std::string(e.what()).find("not-the-token"), std::string::npos);
  }
  // Both calls on w failed, so it was never verified.
  EXPECT_EQ(w.capability()["identity_verified"], false);
}

TEST_F(JSpaceRemote, GivenTransportGetsTheStoredTimeoutAndDocument) {
  auto s = settings();
  s.timeout = 0;
  py::Value seen_body;
  // Starts at a value the worker would not pass, so a transport that was never called cannot look
  // like a timeout of 1.
  int seen_timeout = -1;
  jspace::RemoteJLensWorker w(s, [&](const std::string&, const std::string& token, const py::Value& body, int timeout) {
    EXPECT_EQ(token, JLensWorkerServer::kToken);
    seen_body = body;
    seen_timeout = timeout;
    return py::json_loads(R"({"model":"Qwen/Qwen2.5-0.5B-Instruct","revision":"main","model_artifact_hash":")" +
                          kModelHash + R"(","lens_artifact_hash":")" + kLensHash + R"(","concepts":[]})");
  });
  // The configured 0 is raised to the minimum of 1 second, and the transport must receive that
  // stored value rather than the original.
  EXPECT_EQ(w.timeout(), 1);
  EXPECT_TRUE(w.analyze(messages, "x").concepts().empty());
  EXPECT_EQ(seen_timeout, 1);
  EXPECT_EQ(seen_body["schema"], "vesk-jlens-request/v1");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(JSpaceRemote, NumericRevisionMatchesItsTextForm) {
  auto s = settings();
  s.revision = "1";
  // The reply holds the JSON number 1 and the settings the string "1". They are compared as text,
  // and the result carries the string.
  jspace::RemoteJLensWorker w(s, [&](const std::string&, const std::string&, const py::Value&, int) {
    return py::json_loads(R"({"model":"Qwen/Qwen2.5-0.5B-Instruct","revision":1,"model_artifact_hash":")" +
                          kModelHash + R"(","lens_artifact_hash":")" + kLensHash + R"(","concepts":[]})");
  });
  EXPECT_EQ(w.analyze(messages, "x").revision(), "1");
  // Unlike digests, model names are case-sensitive. The reply has no hashes at all and still gets
  // the model error, so model and revision are checked before the digests.
  jspace::RemoteJLensWorker cased(settings(), [&](const std::string&, const std::string&, const py::Value&, int) {
    return py::json_loads(R"({"model":"qwen/qwen2.5-0.5b-instruct","revision":"main","concepts":[]})");
  });
  EXPECT_EQ(analyze_error(cased), "remote J-lens response model or revision identity mismatch");
}

TEST_F(JSpaceRemote, HostSetsReplacedAfterConstructionApplyAtTheNextCall) {
  auto s = settings();
  s.endpoint = "https://jlens.example.com/analyze";
  // The empty transport selects the built-in one, and the table resolver answers without real DNS.
  jspace::RemoteJLensWorker w(s, {}, vesk::testing::table_resolver({{"jlens.example.com", {"93.184.216.34"}}}));
  // The allow-list is checked before the pins, so filling the sets one at a time moves the reason
  // from one to the other. capability() must run the checks anew on each call for this to work.
  EXPECT_EQ(w.capability()["reason"], "remote J-lens endpoint host is not in VESK_JSPACE_REMOTE_ALLOWED_HOSTS");
  w.set_allowed_hosts({"jlens.example.com"});
  EXPECT_EQ(w.capability()["reason"], "remote J-lens endpoint DNS does not exactly match operator-pinned IPs");
  w.set_pinned_ips({"93.184.216.34"});
  EXPECT_EQ(w.capability()["available"], true);
}

}  // namespace
