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

// Whether the rowids a step-by-step walk kept as its position (under meta
// key `key` of knowledge_graph_meta) still name the rows they named: the
// schema cookie (`pragma schema_version`) is the one kept under `key`. A
// VACUUM, which may give rows new rowids, adds one to the cookie, as does any
// change of the schema; opening a store whose schema is current changes
// nothing. When it differs (or none is kept) the current one is kept and
// false returned: the caller starts its walks again. In the caller's write
// transaction.
inline bool rowid_positions_current(vesk::sqlite::Connection& db, const char* key) {
  vesk::sqlite::Result version = db.execute("pragma schema_version");
  const std::string cookie = std::to_string(version.first() ? (*version.first())[0].as_int() : 0);
  const vesk::sqlite::Result kept = db.execute("select value from knowledge_graph_meta where key = ?", {key});
  const vesk::sqlite::Row* row = kept.first();
  if (row && (*row)[0].is_text() && (*row)[0].as_text() == cookie) return true;
  db.execute("insert or replace into knowledge_graph_meta (key, value) values (?, ?)", {key, cookie});
  return false;
}

}  // namespace vesk::knowledge_graph
