// The messages of a search index made again on opening. See rebuild_notice.hpp.
#include "vesk_runtime/knowledge_graph/rebuild_notice.hpp"

#include <sqlite3.h>

#include "vesk_runtime/py/log.hpp"

namespace vesk::knowledge_graph {
namespace {

const py::Logger kLog("vesk_runtime.knowledge_graph");

}  // namespace

// The clock starts before the count below, so the time done() reports includes it. If the work
// throws before done() is reached, only the start message is logged.
SearchRebuildNotice::SearchRebuildNotice(vesk::sqlite::Connection& db, Step step)
    : step_(step), started_(std::chrono::steady_clock::now()) {
  // Leaving here keeps entries_ at 0, which also silences done(), and spares the count over both
  // tables.
  if (!kLog.enabled(py::LogLevel::WARNING)) return;
  // Both tables must already exist. The sum comes back as a single row even when they are empty: 3
  // nodes and 2 episodes give 5.
  const auto count = db.execute("select (select count(*) from knowledge_nodes) + (select count(*) from "
                                "knowledge_episodes)");
  entries_ = count.rows[0][0].as_int();
  if (entries_ == 0) return;
  const char* file = sqlite3_db_filename(db.handle(), "main");
  // SQLite gives null or an empty name when the database has no file, and a std::string must not
  // be built from null.
  store_ = file && *file ? std::string(file) : std::string("an in-memory store");
  if (step_ == Step::text_ends) {
    kLog.warning("Adding the indexes of text ends to the search index of %s (%d entries), a store made by an "
                 "earlier version: it opens once this is done",
                 store_, entries_);
    return;
  }
  kLog.warning("Rebuilding the search index of %s (%d entries), a store made by an earlier version: it opens "
               "once this is done",
               store_, entries_);
}

void SearchRebuildNotice::done() {
  if (entries_ == 0) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (step_ == Step::text_ends) {
    kLog.warning("Added the indexes of text ends to the search index of %s (%d entries) in %.1f s", store_, entries_,
                 seconds);
  } else {
    kLog.warning("Rebuilt the search index of %s (%d entries) in %.1f s", store_, entries_, seconds);
  }
  // Cleared only after the messages above have used it, so a second call logs nothing.
  entries_ = 0;
}

}  // namespace vesk::knowledge_graph
