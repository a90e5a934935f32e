// The disabled worker, the workspace capabilities document and the choice
// of worker from the environment.
#include <gtest/gtest.h>

#include <map>

#include "vesk_runtime/jspace/disabled.hpp"
#include "vesk_runtime/jspace/selection.hpp"
#include "vesk_runtime/py/json.hpp"

namespace {

using namespace vesk;
using Env = std::map<std::string, std::string>;

// Checks the worker used when J-Space is off, the capabilities document built around a worker, and
// the step from environment variables to a worker type with its settings. Variables come from a
// map that is turned into an EnvLookup, so tests need not touch the process environment. The
// returned function holds its own copy of the map, which lets callers pass a temporary, and it
// answers nullopt for a missing name, so unset stays distinct from set but empty. The chosen
// worker is then examined through capability() or a dynamic_cast.
jspace::EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(JSpaceDisabled, ReportsAndRefusesWithItsReason) {
  for (const std::string reason : {std::string("J-Space is disabled"), std::string("custom"), std::string()}) {
    // The first reason goes through the default constructor, which proves the built-in text; the
    // other two are passed in.
    jspace::UnavailableJLensWorker w = reason == "J-Space is disabled" ? jspace::UnavailableJLensWorker()
                                                                       : jspace::UnavailableJLensWorker(reason);
    // An empty reason is reported as "" and is replaced neither by null nor by the default text.
    EXPECT_EQ(py::compact_json(w.capability()),
              R"({"available":false,"backend":"unavailable","mode":"structured_workspace_only","reason":)" +
                  py::compact_json(reason) + R"(,"genuine_jacobian_lens":false})");
    try {
      w.analyze(py::Value::array(), "answer");
      FAIL();
    } catch (const py::JLensUnavailable& e) {
      EXPECT_EQ(e.what(), reason);
    }
  }
}

TEST(JSpaceDisabled, WorkspaceCapabilitiesDocument) {
  jspace::UnavailableJLensWorker w;
  EXPECT_EQ(py::compact_json(jspace::workspace_capabilities(w)),
            R"({"schema":"vesk-workspace-capabilities/v1","workspace_events":true,"append_only_replay":true,)"
            R"("post_sse":true,"raw_chain_of_thought_persisted":false,"raw_activations_persisted":false,)"
            R"("hosted_provider_traces_are_jspace":false,"jlens":{"available":false,"backend":"unavailable",)"
            R"("mode":"structured_workspace_only","reason":"J-Space is disabled","genuine_jacobian_lens":false}})");
  // A worker whose probe throws. The exception must reach the caller and not be turned into an
  // "unavailable" document.
  struct Failing : jspace::JLensWorker {
    py::Value capability() override { throw py::RuntimeError("probe failed"); }
    jspace::JLensResult analyze(const py::Value&, const std::string&) override { throw py::RuntimeError("no"); }
  } failing;
  EXPECT_THROW(jspace::workspace_capabilities(failing), py::RuntimeError);
}

// Suits workers that are unavailable; an available one has a null reason and no string to return.
std::string reason_of(const Env& env) {
  auto w = jspace::jlens_worker_from_env(lookup(env));
  return w->capability()["reason"].get<std::string>();
}

TEST(JSpaceSelection, OffAndUnknownBackendsGiveTheDisabledWorker) {
  const std::string opt_in = "J-Space is opt-in; set VESK_JSPACE_BACKEND to local or remote";
  // The backend name is trimmed and lower-cased before it is compared. The bad timeout "soon" is
  // there to show that the timeout is not parsed unless the remote backend is chosen.
  for (const char* off : {"", "   ", " OFF ", "None", "disabled"}) {
    EXPECT_EQ(reason_of({{"VESK_JSPACE_BACKEND", off}, {"VESK_JSPACE_REMOTE_TIMEOUT", "soon"}}), opt_in) << off;
  }
  EXPECT_EQ(reason_of({}), opt_in);
  // The whole name has to match, so remote2 is not taken for remote. The message shows the
  // trimmed, lower-case form.
  EXPECT_EQ(reason_of({{"VESK_JSPACE_BACKEND", " Remote2 "}, {"VESK_JSPACE_REMOTE_TIMEOUT", "soon"}}),
            "unknown VESK_JSPACE_BACKEND: remote2");
}

TEST(JSpaceSelection, LocalDefaultsAndSettings) {
  auto w = jspace::jlens_worker_from_env(lookup({{"VESK_JSPACE_BACKEND", " LoCaL "}, {"VESK_JSPACE_REMOTE_TIMEOUT", "x"}}));
  // Points into the object that w owns, so it must not be used after w is reassigned below.
  auto* local = dynamic_cast<jspace::LocalQwenJLensWorker*>(w.get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->model(), "Qwen/Qwen2.5-0.5B-Instruct");
  EXPECT_EQ(local->revision(), "main");
  EXPECT_EQ(local->model_artifact_hash(), "");
  EXPECT_FALSE(local->model_manifest_path());
  EXPECT_EQ(local->analyzer_ref(), "");
  EXPECT_FALSE(local->allow_download());
  // The problems are collected and joined with "; " rather than stopping at the first.
  EXPECT_EQ(local->capability()["reason"],
            "no external Jacobian-lens analyzer configured; local model manifest and lens artifact paths are required; "
            "transformers/torch are not installed");

  w = jspace::jlens_worker_from_env(lookup({{"VESK_JSPACE_BACKEND", "local"}, {"VESK_JSPACE_MODEL", "   "}}));
  // The default model applies when the variable is unset. One that holds just blanks is trimmed to
  // an empty name instead.
  EXPECT_EQ(dynamic_cast<jspace::LocalQwenJLensWorker&>(*w).model(), "");
  // Downloads need exactly "1". The value is not trimmed, unlike the backend name, so " 1" leaves
  // them off.
  const std::pair<const char*, bool> downloads[] = {{"1", true}, {"true", false}, {"yes", false}, {"01", false}, {" 1", false}};
  for (auto [value, allowed] : downloads) {
    w = jspace::jlens_worker_from_env(lookup({{"VESK_JSPACE_BACKEND", "local"}, {"VESK_JSPACE_LOCAL_ALLOW_DOWNLOAD", value}}));
    EXPECT_EQ(dynamic_cast<jspace::LocalQwenJLensWorker&>(*w).allow_download(), allowed) << value;
  }
}

TEST(JSpaceSelection, RemoteTimeoutAndLists) {
  // Parsed like Python's int(), so a sign, outer blanks and underscores are fine and "+1_0" is 10.
  // The result is then clamped to 1..30, and a number too long for an int ends at 30 instead of
  // failing.
  const std::pair<const char*, int> timeouts[] = {{"10", 10}, {" 7 ", 7}, {"0", 1}, {"-5", 1}, {"120", 30}, {"+1_0", 10},
                                                  {"99999999999999999999999", 30}};
  for (auto [value, seconds] : timeouts) {
    auto w = jspace::jlens_worker_from_env(lookup({{"VESK_JSPACE_BACKEND", "REMOTE"}, {"VESK_JSPACE_REMOTE_TIMEOUT", value}}));
    EXPECT_EQ(dynamic_cast<jspace::RemoteJLensWorker&>(*w).timeout(), seconds) << value;
  }
  // Unset gives 30, while a value of blanks, in the list below, is an error.
  auto w = jspace::jlens_worker_from_env(lookup({{"VESK_JSPACE_BACKEND", "remote"}}));
  EXPECT_EQ(dynamic_cast<jspace::RemoteJLensWorker&>(*w).timeout(), 30);
  for (const char* bad : {"10s", "2.5", "   ", "ten"})
    EXPECT_THROW(jspace::jlens_worker_from_env(lookup({{"VESK_JSPACE_BACKEND", "remote"}, {"VESK_JSPACE_REMOTE_TIMEOUT", bad}})),
                 py::ValueError) << bad;
  w = jspace::jlens_worker_from_env(lookup({{"VESK_JSPACE_BACKEND", "remote"},
                                            {"VESK_JSPACE_REMOTE_ALLOWED_HOSTS", "A.example, ,b.EXAMPLE,a.EXAMPLE"},
                                            {"VESK_JSPACE_REMOTE_PINNED_IPS", " , ,"},
                                            {"VESK_JSPACE_REMOTE_URL", " https://a.example/x "},
                                            {"VESK_JSPACE_REMOTE_TOKEN", " t "}}));
  auto& remote = dynamic_cast<jspace::RemoteJLensWorker&>(*w);
  // Entries are trimmed and lower-cased, and empty ones dropped, so "A.example" and "a.EXAMPLE"
  // fall together and three names become two.
  EXPECT_EQ(remote.allowed_hosts(), (std::set<std::string>{"a.example", "b.example"}));
  // A list of commas and blanks gives an empty set, not a set that holds an empty pin.
  EXPECT_TRUE(remote.pinned_ips().empty());
  EXPECT_EQ(remote.endpoint(), "https://a.example/x");
  EXPECT_EQ(remote.token(), "t");
}

}  // namespace
