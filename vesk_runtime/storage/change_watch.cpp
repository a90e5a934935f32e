// The data_version watch of the caches. See change_watch.hpp.
#include "vesk_runtime/storage/change_watch.hpp"

#include <utility>

namespace vesk::storage {

// Detects commits by comparing SQLite's data_version with the number kept from the previous read,
// on one lazily opened connection.
DataVersionWatch::DataVersionWatch(std::function<sqlite::Connection()> connect) : connect_(std::move(connect)) {}

bool DataVersionWatch::refresh() {
  if (!connection_) connection_.emplace(connect_());
  const std::int64_t now = connection_->execute("PRAGMA data_version").first()->operator[](0).as_int();
  const bool moved = now != version_;
  version_ = now;
  return moved;
}

void DataVersionWatch::close() noexcept {
  connection_.reset();
  // Numbers from different connections do not compare, so the kept one goes with its connection.
  version_ = -1;
}

}  // namespace vesk::storage
