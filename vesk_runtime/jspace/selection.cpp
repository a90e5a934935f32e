// Worker selection from the J-Space environment variables.
#include "vesk_runtime/jspace/selection.hpp"

#include <cstdlib>

#include "vesk_runtime/jspace/disabled.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::jspace {
namespace {

// Unset or empty gives the default; anything else is trimmed (blanks become "").
std::string trimmed(const EnvLookup& env, const char* name, const char* fallback) {
  const std::optional<std::string> v = env(name);
  // Emptiness is tested before trimming, so a model variable of blanks gives "" and not the
  // default model, and the remote worker then reports itself unavailable.
  if (!v || v->empty()) return fallback;
  return vesk::py::strip(*v);
}

// Unset, empty and blank all become nullopt, so the worker sees a path that was not configured.
std::optional<std::string> trimmed_or_none(const EnvLookup& env, const char* name) {
  std::string v = trimmed(env, name, "");
  if (v.empty()) return std::nullopt;
  return v;
}

// Trims each item and drops empty ones; the set merges duplicates. With `lower` set, " A, ,b,a"
// gives "a" and "b".
std::set<std::string> comma_set(const EnvLookup& env, const char* name, bool lower) {
  std::set<std::string> out;
  for (const std::string& item : vesk::py::split(trimmed(env, name, ""), ",")) {
    std::string t = vesk::py::strip(item);
    if (t.empty()) continue;
    out.insert(lower ? vesk::py::lower(t) : t);
  }
  return out;
}

int remote_timeout(const EnvLookup& env) {
  const std::optional<std::string> v = env("VESK_JSPACE_REMOTE_TIMEOUT");
  const Value n = vesk::py::parse_int_value(!v || v->empty() ? std::string("30") : *v);
  // A big integer does not fit the int64 read below, so its sign alone picks the nearer bound.
  if (vesk::py::is_big_int(n)) return vesk::py::big_int_digits(n).starts_with("-") ? 1 : 30;
  if (n.is_number_unsigned()) return 30;
  // Zero becomes 1 and -5 becomes 1. The result already lies in the range of clamp_timeout(), so
  // the worker's constructor keeps it unchanged.
  return static_cast<int>(std::clamp<std::int64_t>(n.get<std::int64_t>(), 1, 30));
}

}  // namespace

// Copies the text, so the result stays valid when the environment changes later.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::unique_ptr<JLensWorker> jlens_worker_from_env(const EnvLookup& env, LocalHooks local_hooks) {
  const std::string backend = vesk::py::lower(trimmed(env, "VESK_JSPACE_BACKEND", "off"));
  // A variable of blanks arrives as empty text, not as the default "off", and means the same.
  if (backend == "disabled" || backend == "none" || backend == "off" || backend.empty())
    return std::make_unique<UnavailableJLensWorker>(kOptInReason);
  const std::string model = trimmed(env, "VESK_JSPACE_MODEL", kDefaultLocalModel);
  const std::string revision = trimmed(env, "VESK_JSPACE_REVISION", "main");
  // The hashes have no default. Left empty, they fail valid_sha256() in the remote worker, which
  // then reports that both identities are required.
  const std::string model_hash = trimmed(env, "VESK_JSPACE_MODEL_SHA256", "");
  const std::string lens_hash = trimmed(env, "VESK_JSPACE_LENS_SHA256", "");
  if (backend == "local") {
    LocalSettings s;
    s.model = model;
    s.revision = revision;
    s.model_artifact_hash = model_hash;
    s.lens_artifact_hash = lens_hash;
    s.model_manifest_path = trimmed_or_none(env, "VESK_JSPACE_MODEL_MANIFEST");
    s.lens_artifact_path = trimmed_or_none(env, "VESK_JSPACE_LENS_ARTIFACT");
    s.analyzer_ref = trimmed(env, "VESK_JSPACE_LOCAL_ANALYZER", "");
    // Compared exactly and without trimming: "true", " 1" or an unset variable leaves downloads
    // off.
    s.allow_download = env("VESK_JSPACE_LOCAL_ALLOW_DOWNLOAD") == std::optional<std::string>("1");
    return std::make_unique<LocalQwenJLensWorker>(std::move(s), std::move(local_hooks));
  }
  if (backend == "remote") {
    RemoteSettings s;
    s.endpoint = trimmed(env, "VESK_JSPACE_REMOTE_URL", "");
    s.token = trimmed(env, "VESK_JSPACE_REMOTE_TOKEN", "");
    s.model = model;
    s.revision = revision;
    s.model_artifact_hash = model_hash;
    s.lens_artifact_hash = lens_hash;
    s.timeout = remote_timeout(env);
    // Host names are lower-cased to match the lower-cased host of the endpoint. The pins below
    // keep their case, since the validation parses them as addresses.
    s.allowed_hosts = comma_set(env, "VESK_JSPACE_REMOTE_ALLOWED_HOSTS", true);
    s.pinned_ips = comma_set(env, "VESK_JSPACE_REMOTE_PINNED_IPS", false);
    return std::make_unique<RemoteJLensWorker>(std::move(s));
  }
  // The reason shows the name trimmed and in lower case, so " Cloud " is reported as "cloud".
  return std::make_unique<UnavailableJLensWorker>("unknown VESK_JSPACE_BACKEND: " + backend);
}

}  // namespace vesk::jspace
