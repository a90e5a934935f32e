// The triggers a store keeps in its file (its kept counts, crossings and
// copies), checked against the definitions this build makes and replaced
// where they differ.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::sqlite {

// Each trigger as its name and its create statement ("create trigger if not
// exists <name> ...").
using TriggerDefinitions = std::vector<std::pair<std::string, std::string>>;

// The text SQLite stores for a create statement: "CREATE TRIGGER " and the
// statement's text from the name on.
inline std::string stored_trigger_form(const std::string& create) {
  static constexpr std::string_view kHead = "create trigger if not exists ";
  if (create.size() < kHead.size()) return create;
  for (std::size_t i = 0; i < kHead.size(); ++i) {
    const char c = create[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kHead[i]) return create;
  }
  return "CREATE TRIGGER " + create.substr(kHead.size());
}

inline std::unordered_map<std::string, std::string> stored_triggers(Connection& db) {
  std::unordered_map<std::string, std::string> out;
  db.each("select name, sql from sqlite_master where type = 'trigger'", {}, [&](Row& row) {
    if (row[0].is_text() && row[1].is_text()) out.emplace(row[0].as_text(), row[1].as_text());
  });
  return out;
}

// How the stored triggers stand against `wanted`: whether any is missing,
// and whether any is stored with another definition.
struct TriggersStored {
  bool missing = false, changed = false;
};
inline TriggersStored triggers_stored(Connection& db, const TriggerDefinitions& wanted) {
  const auto stored = stored_triggers(db);
  TriggersStored out;
  for (const auto& [name, create] : wanted) {
    const auto it = stored.find(name);
    if (it == stored.end()) out.missing = true;
    else if (it->second != stored_trigger_form(create)) out.changed = true;
  }
  return out;
}

// The triggers of `wanted` missing or stored with another definition,
// dropped and made again in the caller's write transaction: a store opened
// by a build whose triggers are written otherwise takes them in one short
// transaction (the rows the old ones kept exact up to it stay as they are),
// and a store whose triggers are current is only read. Returns how many were
// made.
inline int replace_changed_triggers(Connection& db, const TriggerDefinitions& wanted) {
  const auto stored = stored_triggers(db);
  int made = 0;
  for (const auto& [name, create] : wanted) {
    const auto it = stored.find(name);
    if (it != stored.end() && it->second == stored_trigger_form(create)) continue;
    if (it != stored.end()) db.execute("drop trigger if exists \"" + name + "\"");
    db.execute(create);
    ++made;
  }
  return made;
}

}  // namespace vesk::sqlite
