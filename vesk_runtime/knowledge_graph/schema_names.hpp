// The names of the knowledge graph's tables, indexes and triggers a store
// holds, for the set-up steps that make what is missing. Internal to the
// module.
#pragma once

#include <sqlite3.h>

#include <string>
#include <unordered_set>

#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::knowledge_graph {

inline std::unordered_set<std::string> graph_schema_names(vesk::sqlite::Connection& db) {
  std::unordered_set<std::string> present;
  db.each("select name from sqlite_master where name like 'knowledge%' or name like 'idx_knowledge%'", {},
          [&](vesk::sqlite::Row& row) { present.insert(row[0].is_text() ? row[0].as_text() : std::string()); });
  return present;
}

// Whether the store holds table `name`, from the connection's schema: a
// write asks several times, and a scan of sqlite_master walks every
// trigger's text. The first row read checks the connection's schema against
// the file's, reloading it when another connection changed it.
inline bool graph_table_present(vesk::sqlite::Connection& db, const char* name) {
  db.execute("select 1 from sqlite_master limit 1");
  return sqlite3_table_column_metadata(db.handle(), "main", name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr) == SQLITE_OK;
}

}  // namespace vesk::knowledge_graph
