// What an opening says while it makes a store's search index again from
// what is stored (a store made by an earlier version): the store does not
// open until that is done, which takes seconds on a large store, so the
// start (with the number of entries) and the end (with the time it took)
// are logged at WARNING on the module's logger, "vesk_runtime.knowledge_graph".
// Python's default logging shows WARNING, and so does the native programs'
// standard-error sink. A store with nothing to index says nothing. The
// smaller step of an index made since (the indexes of text ends, added to a
// store whose search index is otherwise whole) says so the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::knowledge_graph {

class SearchRebuildNotice {
 public:
  enum class Step { whole_index, text_ends };
  // Counts the store's nodes and episodes and logs the start when there are any.
  explicit SearchRebuildNotice(vesk::sqlite::Connection& db, Step step = Step::whole_index);
  // Logs the end and the time since the start (once; nothing for a silent start).
  void done();

 private:
  Step step_;
  std::string store_;
  std::int64_t entries_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace vesk::knowledge_graph
