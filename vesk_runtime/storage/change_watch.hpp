// Change detection of one database for the caches kept beside it (the
// runtime's search records, the store's graph statistics): SQLite's
// data_version, read on a connection of the watch's own that never writes.
// Any commit by another connection or process moves that number, so a cache
// that remembers the version it was filled at knows it is stale as soon as
// the number differs.
//
// Threads: not safe on its own; a cache calls it under the lock that guards
// its entries. Not copyable (it owns a connection).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::storage {

class DataVersionWatch {
 public:
  // `connect` opens the watch's own connection on the first refresh() and
  // again after close().
  explicit DataVersionWatch(std::function<sqlite::Connection()> connect);
  DataVersionWatch(const DataVersionWatch&) = delete;
  DataVersionWatch& operator=(const DataVersionWatch&) = delete;

  // Reads the database's current data_version and keeps it as version().
  // True when it differs from the one kept before (always on the first call
  // after construction or close()): whatever the caller cached is stale.
  // Errors of opening or reading pass unchanged and keep the old version.
  bool refresh();

  // The version the last refresh() read; -1 before the first.
  std::int64_t version() const noexcept { return version_; }

  // Drops the connection and forgets the version.
  void close() noexcept;

 private:
  std::function<sqlite::Connection()> connect_;
  std::optional<sqlite::Connection> connection_;
  std::int64_t version_ = -1;
};

}  // namespace vesk::storage
