// configure_derived_facts: resolves the policy, refuses environments that would
// make an enriched store incomparable with its baseline, pins the extractor's
// configuration in the store manifest and wraps the extractor in the cache.
#include "binding/derived_facts/configure.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "binding/convert.hpp"
#include "binding/derived_facts/cache.hpp"
#include "binding/exceptions.hpp"
#include "vesk_runtime/derived_facts/manifest.hpp"
#include "vesk_runtime/derived_facts/policies.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::binding::derived_fact_context {
namespace {

namespace df = vesk::derived_facts;
using vesk::py::Value;

// The pair configure() returns. Under the off policy the extractor is None and the config carries
// no cache path; otherwise the extractor is the caching wrapper and not the object the caller
// passed.
struct DerivedFactsRuntime {
  py::object config;
  py::object extractor;
};

// The fallback applies only to an unset variable. One that is set to nothing yields "", which
// callers have to handle themselves, as guard_environment does for the provider.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : std::string(value);
}

// stat follows symbolic links, so a link to a regular file counts; a path that is absent or cannot
// be examined gives false.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

py::object default_extractor(const std::string& policy) {
  const py::module_ nl_extract = py::module_::import("vesk_runtime.nl_extract");
  if (policy == df::kSentenceGroundedClmV1) {
    const std::string model = env_or("VESK_SENTENCE_FACT_MODEL", "qwen2.5-7b-1m:latest");
    // Parsed by Python's int(), so surrounding blanks are accepted and text that is not a number
    // raises ValueError before the extractor is built.
    const py::object num_predict = py::int_(py::str(env_or("VESK_SENTENCE_FACT_NUM_PREDICT", "512")));
    return nl_extract.attr("OllamaSentenceFactExtractor")(py::arg("model") = model, py::arg("num_ctx") = 4096,
                                                          py::arg("num_predict") = num_predict,
                                                          py::arg("strict") = true);
  }
  if (policy == df::kMultiSpeakerGroundedV1) {
    throw py::value_error("multi-speaker-grounded/1 is a research probe and requires an explicit extractor");
  }
  return nl_extract.attr("OllamaExtractor")(py::arg("strict") = true);
}

// Runs only for enabled policies. Both settings are trimmed before they are judged, and the
// provider is lower-cased too: a DSN of blanks counts as unset, and " Hash " is accepted as hash.
void guard_environment() {
  if (!vesk::py::strip(env_or("VESK_PGVECTOR_DSN", "")).empty()) {
    throw vesk::py::RuntimeError(
        "grounded-clm/1 requires VESK_PGVECTOR_DSN to be unset so baseline and candidate use isolated SQLite "
        "vectors");
  }
  std::string provider = env_or("VESK_EMBEDDING_PROVIDER", "");
  // An unset provider and an empty one both mean hash, so a plain environment passes the check.
  if (provider.empty()) provider = "hash";
  provider = vesk::py::lower(vesk::py::strip(provider));
  if (provider != "local" && provider != "deterministic" && provider != "hash") {
    throw vesk::py::RuntimeError(
        "grounded-clm/1 requires a local benchmark embedding contract; unset VESK_EMBEDDING_PROVIDER or set it to "
        "hash/local");
  }
}

py::object make_config(const std::string& policy, const std::string& fingerprint, const Value& payload,
                       py::object cache_path) {
  const py::object cls = py::module_::import("vesk_runtime.derived_fact_context").attr("DerivedFactsConfig");
  return cls(policy, fingerprint, to_python(payload), std::move(cache_path));
}

// The order matters: the policy is resolved first, since off needs neither extractor nor cache;
// then extractor and environment are checked, so a refusal comes before the manifest is touched;
// then metadata, payload and fingerprint are derived, each from the one before; last come manifest
// and cache. A failure at any step raises and returns no runtime.
DerivedFactsRuntime configure(py::handle db_root, py::handle policy_arg, py::handle extractor_arg,
                              py::handle cache_path_arg) {
  std::optional<std::string> requested;
  if (!policy_arg.is_none()) requested = str_to_utf8(py::str(policy_arg));
  const std::string policy = df::resolve_policy(requested);
  const std::string root = fs_path(db_root);
  if (policy == df::kDerivedFactsOff) {
    // Turning the policy off is not enough for a store that already holds derived facts: this call
    // refuses such a store, and an unreadable manifest is reported as the chained RuntimeError.
    reading_manifest([&] { df::refuse_enriched_store_on_off_path(root); });
    const Value payload = df::off_payload();
    return {make_config(policy, df::fingerprint(payload), payload, py::none()), py::none()};
  }
  py::object extractor = extractor_arg.is_none() ? default_extractor(policy) : py::reinterpret_borrow<py::object>(extractor_arg);
  guard_environment();
  py::object validate = py::getattr(extractor, "validate_for_derived_facts", py::none());
  // An optional hook: an extractor without it is accepted as it is. Its return value is ignored,
  // so it can refuse only by raising.
  if (!validate.is_none() && PyCallable_Check(validate.ptr())) validate();

  std::string cache_file, cache_identity;
  if (cache_path_arg.is_none()) {
    cache_file = vesk::py::path_join(root, df::kDefaultCacheName);
    // The default cache is identified by its bare name, without the root, so the identity stays
    // the same when the store directory moves. A path given by the caller is identified by its
    // resolved form instead.
    cache_identity = df::kDefaultCacheName;
  } else {
    // "~" is expanded for the file opened as for the identity recorded.
    cache_file = vesk::py::expanduser(fs_path(cache_path_arg));
    cache_identity = vesk::py::resolve_path(cache_file);
  }
  // Read once and used twice: it goes into the payload behind the fingerprint and to the wrapper
  // as expected metadata, so later validation compares against exactly what was fingerprinted.
  const Value metadata = extractor_metadata(extractor);
  const Value payload = df::enabled_payload(policy, cache_identity, metadata);
  const std::string fingerprint = df::fingerprint(payload);
  py::object cached;
  // Handed to the manifest step as a callback and called again below if that step did not run it;
  // `cached` tells the two cases apart.
  const auto make_cached = [&] {
    const py::object cls = py::module_::import("vesk_runtime.derived_fact_context").attr("CachedExtractor");
    cached = cls(extractor, py::arg("cache_path") = fs_path_to_str(cache_file),
                 py::arg("config_fingerprint") = fingerprint, py::arg("expected_metadata") = to_python(metadata));
  };
  // A fresh store gets its cache before its manifest: another process that
  // finds the manifest then finds the cache too. A cache that cannot be made
  // leaves the store fresh, with no manifest.
  const bool resumed =
      reading_manifest([&] { return df::write_or_validate_manifest(root, payload, fingerprint, make_cached); });
  // A resumed store must already have its cache file. Without this test a wrapper would be built
  // for a path with nothing behind it, and the loss of the stored extractions would go unreported.
  if (resumed && !is_regular_file(cache_file)) {
    throw vesk::py::RuntimeError("derived-facts extraction cache is missing from the manifested shadow store: " +
                                 cache_file);
  }
  // A default-constructed py::object is a null handle and tests false, so the wrapper is built
  // here only if the callback has not done so.
  if (!cached) make_cached();
  return {make_config(policy, fingerprint, payload, fs_path_to_str(cache_file)), cached};
}

}  // namespace

// Rethrowing the stored C++ exception lets the shared translation turn it into a Python error.
// raise_from needs that error pending, because it takes it as the cause of the new RuntimeError,
// so the two steps cannot be swapped.
void raise_invalid_manifest(const df::InvalidManifestError& error) {
  try {
    std::rethrow_exception(error.cause());
  } catch (...) {
    vesk::binding::set_python_error_from_current();  // the cause, as the pending host error
  }
  py::raise_from(PyExc_RuntimeError, error.what());
  throw py::error_already_set();
}

void bind_configure(py::module_& m) {
  py::class_<DerivedFactsRuntime>(m, "DerivedFactsRuntime")
      .def(py::init([](py::object config, py::object extractor) {
             return DerivedFactsRuntime{std::move(config), std::move(extractor)};
           }),
           py::arg("config"), py::arg("extractor"))
      .def_readwrite("config", &DerivedFactsRuntime::config)
      .def_readwrite("extractor", &DerivedFactsRuntime::extractor)
      .def("__eq__",
           [](const DerivedFactsRuntime& a, const DerivedFactsRuntime& b) {
             // Both members are compared with Python's ==, so an extractor class without its own
             // __eq__ is equal only to the same object.
             return a.config.equal(b.config) && a.extractor.equal(b.extractor);
           })
      .def("__repr__", [](const DerivedFactsRuntime& r) {
        return "DerivedFactsRuntime(config=" + std::string(py::repr(r.config)) +
               ", extractor=" + std::string(py::repr(r.extractor)) + ")";
      });
  m.def(
      "configure_derived_facts",
      [](py::handle db_root, py::handle policy, py::handle extractor, py::handle cache_path) {
        return configure(db_root, policy, extractor, cache_path);
      },
      py::arg("db_root"), py::kw_only(), py::arg("policy") = py::none(), py::arg("extractor") = py::none(),
      py::arg("cache_path") = py::none(),
      "The derived-facts runtime of db_root under the resolved policy: a disabled one for off, otherwise the "
      "manifested configuration and its cached extractor.");
}

}  // namespace vesk::binding::derived_fact_context
