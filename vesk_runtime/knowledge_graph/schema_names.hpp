// The names of the knowledge graph's tables, indexes and triggers a store
// holds, for the set-up steps that make what is missing. Internal to the
// module.
#pragma once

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

}  // namespace vesk::knowledge_graph
