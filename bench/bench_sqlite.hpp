// Plain SQL helpers for the benches whose peer writes the same rows
// without vesk.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace vesk::bench {

// Runs a statement that returns no rows; a failure ends the bench.
inline void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    sqlite3_free(err);
    std::exit(1);
  }
}

}  // namespace vesk::bench
