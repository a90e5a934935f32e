// The store manifest ".vesk-derived-facts.json": it pins a store directory to
// one derived-facts configuration for good, and keeps the off baseline from
// reusing an enriched store.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::derived_facts {

inline constexpr const char* kManifestName = ".vesk-derived-facts.json";

// "invalid derived-facts store manifest: <path>", carrying the error that made
// the manifest unreadable (an OSError, the JSON reader's ValueError, or the
// KeyError or TypeError of a missing or misshapen member) so the host can
// chain it as the cause.
class InvalidManifestError : public py::RuntimeError {
 public:
  InvalidManifestError(const std::string& path, std::exception_ptr cause)
      : py::RuntimeError("invalid derived-facts store manifest: " + path), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The manifest's bytes: sorted keys, two-space indentation, ASCII only, one
// trailing newline.
std::string manifest_text(const py::Value& manifest);

// ValueError naming the place of the first NaN in the configuration payload
// (explicit extractor metadata may hold one): NaN never equals itself, so a
// manifest holding it would refuse every later configuration of its store.
void refuse_nan_config(const py::Value& payload);

// Refuses a payload holding NaN (refuse_nan_config) before touching anything.
// Creates `root` (with parents) when missing. When a manifest is there it must
// equal {"schema", "fingerprint", "config"} as JSON values (true: resumed);
// otherwise the directory must hold no non-empty "*.db", "*.db-wal" or
// "*.db-shm" file and the manifest is created (false: fresh). The manifest is
// created exclusively, so of two processes configuring one fresh store the
// later one validates the manifest the first one wrote instead of replacing it.
// A root this call creates is owner-only (0700), as the store's own files are.
// `before_publish` runs after the fresh-store checks and before the manifest
// is created, so what a resumed store must hold (its extraction cache) exists
// by the time another process can see the manifest; when it throws, nothing
// is published.
bool write_or_validate_manifest(const std::string& root, const py::Value& payload, const std::string& fingerprint,
                                const std::function<void()>& before_publish = {});

// RuntimeError when `root` carries a manifest of a policy other than "off", or
// one that cannot be read as JSON with a "config"."policy" member.
void refuse_enriched_store_on_off_path(const std::string& root);

}  // namespace vesk::derived_facts
