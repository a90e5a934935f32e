// What an opening says while it makes a store's search index again from
// what is stored (a store made by an earlier version): the store does not
// open until that is done, which takes seconds on a large store, so the
// start (with the number of entries) and the end (with the time it took)
// are logged at WARNING on the module's logger, "vesk_runtime.knowledge_graph".
// Python's default logging shows WARNING, and so does the native programs'
// standard-error sink. A store with nothing to index says nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::knowledge_graph {

class SearchRebuildNotice {
 public:
  // Counts the store's nodes and episodes and logs the start when there are any.
  explicit SearchRebuildNotice(vesk::sqlite::Connection& db);
  // Logs the end and the time since the start (once; nothing for a silent start).
  void done();

 private:
  std::string store_;
  std::int64_t entries_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace vesk::knowledge_graph
