// The local worker over real files, with an injected model loader and
// analyzer standing in for the model library and the outside lens analyzer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "vesk_runtime/jspace/local.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next line hashes or reads them. An existing file is replaced.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Builds a matching manifest and lens on disk, plus settings and hooks that accept them. A test
// then disturbs one thing and watches the reason, the exception or the counters.
class JSpaceLocal : public ::testing::Test {
 protected:
  fs::path dir;
  fs::path manifest, lens;
  // Both the file and the expected hash in settings() come from this string, so the two agree
  // until a test rewrites the file.
  std::string manifest_text = R"({"model":"Qwen/Qwen2.5-0.5B-Instruct","revision":"main","files":[]})";
  std::atomic<int> loads{0}, analyses{0}, resolves{0};
  // Runs inside the fake analyzer when set, which lets a test change files between the worker's
  // checks before and after the analysis.
  std::function<void()> during_analysis;
  // Read at the moment of each call, so assigning a new value changes the next answer of a worker
  // that already exists.
  py::Value analyzer_answer = py::json_loads(R"({"concepts":[{"label":"harbor","score":0.5}]})");

  void SetUp() override {
    const char* base = std::getenv("VESK_TEST_TMP");
    dir = fs::path(base ? base : "/tmp") / ("jspace_local_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    manifest = dir / "manifest.json";
    lens = dir / "lens.bin";
    write(manifest, manifest_text);
    // The length is 3145745 bytes, three full blocks of 1 MiB and a tail of 17, so a hash that
    // loses the short last read would differ. settings() must build the same string.
    write(lens, std::string(3 * 1048576 + 17, 'L'));  // spans several 1 MiB reads
  }
  void TearDown() override { fs::remove_all(dir); }

  jspace::LocalSettings settings() {
    jspace::LocalSettings s;
    // The hashes are computed from the strings in memory, not from the files, so a file altered by
    // a test no longer matches them.
    s.model_artifact_hash = py::sha256_hex(manifest_text);
    s.lens_artifact_hash = py::sha256_hex(std::string(3 * 1048576 + 17, 'L'));
    s.model_manifest_path = manifest.string();
    s.lens_artifact_path = lens.string();
    // The part before the colon reaches the resolver as the module and the part after it as the
    // attribute.
    s.analyzer_ref = "lens_pkg.readout:analyze";
    return s;
  }
  // The hooks capture the fixture, so a worker holding them must not outlive the test.
  jspace::LocalHooks hooks() {
    jspace::LocalHooks h;
    h.model_loader = [this](const std::string& model, const std::string& revision, bool local_only) {
      ++loads;
      EXPECT_EQ(model, "Qwen/Qwen2.5-0.5B-Instruct");
      EXPECT_EQ(revision, "main");
      // The worker must ask for local files only; a request that allowed downloads would fail
      // here.
      EXPECT_TRUE(local_only);
      return jspace::LoadedModel{std::make_shared<int>(7), std::make_shared<int>(8)};
    };
    h.resolver = [this](const std::string& module, const std::string& attribute) -> jspace::Analyzer {
      ++resolves;
      EXPECT_EQ(module, "lens_pkg.readout");
      // An empty function stands for an attribute that exists but cannot be called, which the
      // worker must report as a TypeError.
      if (attribute != "analyze") return {};
      return [this](const jspace::AnalyzerCall& call) {
        ++analyses;
        // Shows that the model handle made by the loader reaches the analyzer: the loader stored 7
        // there and 8 in the second handle.
        EXPECT_EQ(*static_cast<int*>(call.loaded.model.get()), 7);
        EXPECT_EQ(call.model_id, "Qwen/Qwen2.5-0.5B-Instruct");
        EXPECT_EQ(call.answer, "A harbor.");
        if (during_analysis) during_analysis();
        return analyzer_answer;
      };
    };
    return h;
  }
  // A null reason becomes an empty string, so tests can compare plain text.
  std::string reason(jspace::LocalQwenJLensWorker& w) {
    const py::Value cap = w.capability();
    return cap["reason"].is_null() ? "" : cap["reason"].get<std::string>();
  }
  py::Value messages = py::json_loads(R"([{"role":"user","content":"where?"}])");
};

TEST_F(JSpaceLocal, WithoutTheLibraryNothingIsAvailable) {
  jspace::LocalQwenJLensWorker w;
  // The reason joins every failed check with semicolons, in the order analyzer, artifacts,
  // library. Comparing the compact text fixes the order of the keys as well as their values.
  EXPECT_EQ(py::compact_json(w.capability()),
            R"({"available":false,"backend":"local_huggingface_qwen","mode":"structured_workspace_only",)"
            R"("reason":"no external Jacobian-lens analyzer configured; local model manifest and lens artifact paths )"
            R"(are required; transformers/torch are not installed","model":"Qwen/Qwen2.5-0.5B-Instruct",)"
            R"("revision":"main","model_ref_hash":"feb38b94176ce581c18b93490f78fa42538e3180299c32c3ddc5d1e5b1d94d97",)"
            R"("model_artifact_hash":null,"lens_artifact_hash":null,"genuine_jacobian_lens":false,)"
            R"("identity_verified":false,"downloads_enabled":false})");
  EXPECT_THROW(w.analyze(messages, "x"), py::JLensUnavailable);
}

TEST_F(JSpaceLocal, AvailableAnalysisPinsTheArtifacts) {
  auto s = settings();
  // Letter case in the configured hash must not matter; the capability below still reports the
  // form that sha256_hex writes.
  s.model_artifact_hash = py::upper(*s.model_artifact_hash);
  jspace::LocalQwenJLensWorker w(s, hooks());
  const py::Value cap = w.capability();
  EXPECT_EQ(cap["available"], true);
  EXPECT_EQ(cap["mode"], "jacobian_lens");
  EXPECT_TRUE(cap["reason"].is_null());
  EXPECT_EQ(cap["model_artifact_hash"], py::sha256_hex(manifest_text));
  EXPECT_EQ(cap["genuine_jacobian_lens"], true);
  const auto r = w.analyze(messages, "A harbor.");
  // The analyzer gave no id for its concept, so the worker adds one from its position, concept:0.
  EXPECT_EQ(py::compact_json(r.to_dict()),
            R"({"backend":"local_huggingface_qwen","model":"Qwen/Qwen2.5-0.5B-Instruct","revision":"main",)"
            R"("model_artifact_hash":")" + py::sha256_hex(manifest_text) + R"(","lens_artifact_hash":")" +
                *settings().lens_artifact_hash +
                R"(","identity_verified":true,"concepts":[{"label":"harbor","score":0.5,"id":"concept:0"}]})");
  // A bare list is accepted as well as an object with a concepts key; an object without that key
  // is refused below.
  analyzer_answer = py::json_loads(R"([{"label":"list form"}])");
  EXPECT_EQ(w.analyze(messages, "A harbor.").concepts()[0]["label"], "list form");
  // The counters are read after two analyses, before the third call that throws.
  EXPECT_EQ(resolves.load(), 1);  // resolved once, kept
  EXPECT_EQ(loads.load(), 2);     // loaded anew for every analysis
  analyzer_answer = py::json_loads(R"({"other":[]})");
  EXPECT_THROW(w.analyze(messages, "A harbor."), py::ValueError);
}

// Each case starts from valid settings and breaks one thing, so the reason must name exactly that
// fault.
TEST_F(JSpaceLocal, IdentityCheckReasons) {
  struct Case {
    const char* name;
    std::function<void(jspace::LocalSettings&)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no hashes", [](auto& s) { s.model_artifact_hash.reset(); },
       "expected model-manifest and lens SHA-256 values are required"},
      {"manifest hash differs", [](auto& s) { s.model_artifact_hash = std::string(64, '0'); },
       "local model manifest SHA-256 does not match configured identity"},
      {"lens hash differs", [](auto& s) { s.lens_artifact_hash = std::string(64, '0'); },
       "local lens artifact SHA-256 does not match configured identity"},
      {"manifest is a directory", [this](auto& s) { s.model_manifest_path = dir.string(); },
       "local model manifest and lens artifact must be regular files"},
      {"lens missing", [this](auto& s) { s.lens_artifact_path = (dir / "nope").string(); },
       "local model manifest and lens artifact must be regular files"},
      {"no lens path", [](auto& s) { s.lens_artifact_path = ""; },
       "local model manifest and lens artifact paths are required"},
      {"other model", [](auto& s) { s.model = "Qwen/Other"; }, "local model manifest model does not match configured model"},
      {"other revision", [](auto& s) { s.revision = "v2"; },
       "local model manifest revision does not match configured revision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    c.change(s);
    jspace::LocalQwenJLensWorker w(s, hooks());
    EXPECT_EQ(reason(w), c.reason);
    EXPECT_EQ(w.capability()["identity_verified"], false);
    // The hash is withheld while the identity is unverified, so a reader of the capability cannot
    // take a configured value for a confirmed one.
    EXPECT_EQ(w.capability()["model_artifact_hash"], nullptr);
  }
  const std::pair<const char*, const char*> manifests[] = {
      {"[1,2]", "local model manifest must be a JSON object"},
      {"{not json", "local model manifest must be valid JSON"},
      {"\xff{}", "local model manifest must be valid JSON"},
      {R"({"model":"Qwen/Qwen2.5-0.5B-Instruct"})", "local model manifest revision does not match configured revision"},
  };
  for (auto [text, message] : manifests) {
    // The rewritten manifest also fails its hash, yet the expected reasons concern its content.
    // Parsing and the model and revision checks must therefore come before the hash comparison.
    write(manifest, text);
    jspace::LocalQwenJLensWorker w(settings(), hooks());
    EXPECT_EQ(reason(w), message) << text;
  }
}

TEST_F(JSpaceLocal, AnalyzerConfigurationPaths) {
  auto s = settings();
  s.analyzer_ref.reset();
  jspace::LocalQwenJLensWorker none(s, hooks());
  EXPECT_EQ(reason(none), "no external Jacobian-lens analyzer configured");
  // A missing analyzer makes the worker unavailable but does not affect the identity check, which
  // covers only the artifacts.
  EXPECT_EQ(none.capability()["identity_verified"], true);

  s.analyzer_ref = "no_colon";
  jspace::LocalQwenJLensWorker no_colon(s, hooks());
  // The capability does not look inside the reference, so a malformed one still shows as available
  // and is only refused when analyze is called.
  EXPECT_EQ(no_colon.capability()["available"], true);
  try {
    no_colon.analyze(messages, "A harbor.");
    FAIL();
  } catch (const py::JLensUnavailable& e) {
    EXPECT_STREQ(e.what(), "no external Jacobian-lens analyzer configured");
  }

  s.analyzer_ref = "lens_pkg.readout:CONSTANT";
  jspace::LocalQwenJLensWorker not_callable(s, hooks());
  try {
    not_callable.analyze(messages, "A harbor.");
    FAIL();
  } catch (const py::TypeError& e) {
    EXPECT_STREQ(e.what(), "configured J-lens analyzer is not callable: lens_pkg.readout:CONSTANT");
  }
  // Neither bad reference reached the loader, so the analyzer is resolved before the model is
  // loaded and a wrong configuration costs no load.
  EXPECT_EQ(loads.load(), 0);

  // A loader present means the library is never asked for.
  jspace::LocalHooks h = hooks();
  h.library_present = [] { return false; };
  jspace::LocalQwenJLensWorker with_loader(settings(), h);
  EXPECT_EQ(with_loader.capability()["available"], true);
  // Without the injected loader the worker must fall back on the library, and its absence now
  // decides the result.
  h.model_loader = nullptr;
  jspace::LocalQwenJLensWorker without(settings(), h);
  EXPECT_EQ(reason(without), "transformers/torch are not installed");
}

TEST_F(JSpaceLocal, ArtifactChangesAreCaught) {
  jspace::LocalQwenJLensWorker w(settings(), hooks());
  // The first check passes because the lens is swapped only once the analyzer is running. The
  // error below therefore requires a second check after the analyzer returns, and the answer is
  // discarded.
  during_analysis = [this] { write(lens, "swapped"); };
  try {
    w.analyze(messages, "A harbor.");
    FAIL();
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "local lens artifact SHA-256 does not match configured identity");
  }
  // The reason follows the files as they are now; the earlier successful check is not kept.
  EXPECT_EQ(reason(w), "local lens artifact SHA-256 does not match configured identity");
  EXPECT_EQ(w.capability()["identity_verified"], false);
  EXPECT_EQ(w.capability()["available"], false);
}

TEST_F(JSpaceLocal, FileHashCoversEveryChunkAndReportsReadErrors) {
  // The expected digest comes from hashing the whole content in one call, so a skipped, repeated
  // or reordered block would show up as a difference.
  EXPECT_EQ(jspace::sha256_file(lens.string()), *settings().lens_artifact_hash);
  // A file that cannot be opened must raise an error, not yield the digest of no data.
  EXPECT_THROW(jspace::sha256_file((dir / "missing").string()), py::FileNotFoundError);
}

}  // namespace
