// The derived-facts extraction cache database.
#include "vesk_runtime/derived_facts/cache.hpp"

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "vesk_runtime/derived_facts/policies.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::derived_facts {
namespace {

using vesk::sqlite::Connection;

constexpr auto kLockWait = std::chrono::seconds(30);

Connection open_cache(const std::string& path) {
  vesk::sqlite::ConnectOptions options;
  options.timeout = 30.0;
  Connection conn(path, options);
  conn.execute("pragma busy_timeout=30000");
  // Turning a new file to WAL takes an exclusive lock that SQLite does not
  // wait for: a second process opening the same new cache at that moment is
  // told "database is locked" at once. It waits here as long as for any
  // other lock. Once the file is in WAL mode the pragma takes no lock.
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    try {
      conn.execute("pragma journal_mode=WAL");
      return conn;
    } catch (const py::SqliteOperationalError& e) {
      if (std::string_view(e.what()).find("database is locked") == std::string_view::npos ||
          std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs `body` in one transaction on a new connection: committed when it
// succeeds, rolled back when it throws; the connection is closed either way.
void write_block(const std::string& path, const std::function<void(Connection&)>& body) {
  Connection conn = open_cache(path);
  try {
    body(conn);
    conn.commit();
  } catch (...) {
    if (conn.in_transaction()) conn.rollback();
    throw;
  }
}

constexpr const char* kRecordOwner =
    "insert or ignore into derived_fact_cache_owners(cache_key, owner) values (?, ?)";

}  // namespace

std::string source_hash(std::string_view text) { return py::sha256_hex(text); }

std::string claim_cache_key(std::string_view fingerprint, std::string_view text) {
  std::string joined(fingerprint);
  joined += '\0';
  joined += source_hash(text);
  return py::sha256_hex(joined);
}

std::string sentence_cache_key(std::string_view fingerprint, std::string_view speaker, std::string_view text) {
  std::string joined(fingerprint);
  joined += '\0';
  joined += "sentence-facts/1";
  joined += '\0';
  joined += py::strip(speaker);
  joined += '\0';
  joined += source_hash(text);
  return py::sha256_hex(joined);
}

std::string checked_owner(std::string_view owner) {
  std::string trimmed = py::strip(owner);
  if (trimmed.empty()) throw py::ValueError("derived-facts cache owner must be nonempty");
  return trimmed;
}

ExtractionCache::ExtractionCache(std::string cache_path, std::string config_fingerprint)
    : cache_path_(std::move(cache_path)), fingerprint_(std::move(config_fingerprint)) {
  // The path is taken as given, a leading "~" included: SQLite opens it so,
  // relative to the working directory, and the file made private must be
  // that one. (configure_derived_facts expands a "~" of the cache path it is
  // given before it gets here, as the identity it records does.)
  vesk::storage::_prepare_private_database(py::resolve_path(cache_path_));
  write_block(cache_path_, [](Connection& conn) {
    // Immediate: two processes making the tables at once would otherwise
    // both read the schema and then fail to upgrade to a write lock, which
    // SQLite reports at once as "database is locked" instead of waiting.
    conn.execute("begin immediate");
    conn.execute(
        "create table if not exists derived_fact_cache (cache_key text primary key, config_fingerprint text not "
        "null, source_hash text not null, payload_json text not null)");
    conn.execute(
        "create table if not exists derived_fact_cache_owners (cache_key text not null, owner text not null, "
        "primary key (cache_key, owner))");
    conn.execute(
        "create index if not exists idx_derived_fact_cache_owners_owner on derived_fact_cache_owners(owner)");
  });
}

std::optional<std::string> ExtractionCache::lookup(const std::string& key) {
  std::optional<std::string> payload;
  {
    Connection conn = open_cache(cache_path_);
    const auto result = conn.execute(
        "select payload_json from derived_fact_cache where cache_key = ? and config_fingerprint = ?",
        {key, fingerprint_});
    if (const auto* row = result.first()) payload = (*row)[0].as_text();
  }
  (payload ? hits_ : misses_).fetch_add(1);
  return payload;
}

void ExtractionCache::store(const std::string& key, const std::string& hash, const std::string& payload_json,
                            const std::optional<std::string>& owner) {
  write_block(cache_path_, [&](Connection& conn) {
    conn.execute(
        "insert or replace into derived_fact_cache(cache_key, config_fingerprint, source_hash, payload_json) "
        "values (?, ?, ?, ?)",
        {key, fingerprint_, hash, payload_json});
    if (owner) conn.execute(kRecordOwner, {key, *owner});
  });
}

void ExtractionCache::record_owner(const std::string& key, const std::optional<std::string>& owner) {
  if (!owner) return;
  write_block(cache_path_, [&](Connection& conn) { conn.execute(kRecordOwner, {key, *owner}); });
}

void ExtractionCache::purge_owner(std::string_view owner) {
  const std::string trimmed = checked_owner(owner);
  write_block(cache_path_, [&](Connection& conn) {
    conn.execute("delete from derived_fact_cache_owners where owner = ?", {trimmed});
    conn.execute(
        "delete from derived_fact_cache where not exists (select 1 from derived_fact_cache_owners o where "
        "o.cache_key = derived_fact_cache.cache_key)");
  });
}

py::Value ExtractionCache::stats() const {
  return {{"schema", kCacheSchema}, {"hits", hits()}, {"misses", misses()}};
}

}  // namespace vesk::derived_facts
