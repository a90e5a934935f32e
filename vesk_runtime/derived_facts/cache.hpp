// The extraction cache ".derived-facts-cache.sqlite3": extraction payloads
// keyed by configuration fingerprint and source text, with the owners that
// used them. Every operation opens its own connection and closes it, so any
// number of objects, threads and processes may share one file.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_runtime/py/value.hpp"

namespace vesk::derived_facts {

// SHA-256 (lower-case hex) of the text's UTF-8 bytes, unchanged.
std::string source_hash(std::string_view text);
// The key of a claim extraction: fingerprint NUL source hash.
std::string claim_cache_key(std::string_view fingerprint, std::string_view text);
// The key of a turn's sentence facts: fingerprint NUL "sentence-facts/1" NUL
// trimmed speaker NUL source hash.
std::string sentence_cache_key(std::string_view fingerprint, std::string_view speaker, std::string_view text);

// A trimmed, non-empty owner; ValueError("derived-facts cache owner must be
// nonempty") otherwise.
std::string checked_owner(std::string_view owner);

class ExtractionCache {
 public:
  // `cache_path` is used as given, with no "~" expansion, as SQLite opens it.
  // Creates the parent directory (mode 0700) and the file (mode 0600, so its
  // WAL and shared-memory files are private too) when missing, then the tables.
  ExtractionCache(std::string cache_path, std::string config_fingerprint);

  const std::string& cache_path() const noexcept { return cache_path_; }
  const std::string& config_fingerprint() const noexcept { return fingerprint_; }

  // The payload stored under `key` for this fingerprint; counts a hit or a miss.
  std::optional<std::string> lookup(const std::string& key);
  // Stores the entry and, with an owner, its owner row in one transaction.
  void store(const std::string& key, const std::string& source_hash, const std::string& payload_json,
             const std::optional<std::string>& owner);
  // Records that `owner` used `key` (nothing without an owner).
  void record_owner(const std::string& key, const std::optional<std::string>& owner);
  // Removes the owner's rows, then every entry no owner references.
  void purge_owner(std::string_view owner);

  std::int64_t hits() const noexcept { return hits_.load(); }
  std::int64_t misses() const noexcept { return misses_.load(); }
  // {"schema": "vesk-derived-facts-cache/3", "hits", "misses"}.
  py::Value stats() const;

 private:
  std::string cache_path_;
  std::string fingerprint_;
  std::atomic<std::int64_t> hits_{0};
  std::atomic<std::int64_t> misses_{0};
};

}  // namespace vesk::derived_facts
