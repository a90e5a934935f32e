// Helpers shared by the store's artifact and learning-log tables: optional
// values as statement parameters, the JSON forms their columns hold, and
// the WHERE clause of a filtered listing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::storage::columns {

using vesk::py::Value;
using vesk::sqlite::SqlValue;

inline SqlValue text_or_null(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }

// A list as a compact JSON array in its own order, NULL when absent.
inline SqlValue list_json(const std::optional<std::vector<Value>>& items) {
  return items ? SqlValue(vesk::py::compact_json(Value(*items))) : SqlValue();
}

// A mapping as compact JSON sorted at every level, NULL when null.
inline SqlValue mapping_json(const Value& v) {
  return v.is_null() ? SqlValue() : SqlValue(vesk::py::canonical_json(v));
}

// Metadata that is given must be a mapping: anything else would be dropped
// on the way in. TypeError "metadata must be a mapping, not <type>"; null and
// other empty values stand for no metadata.
inline void require_metadata_mapping(const Value& metadata) {
  if (metadata.is_object() || !vesk::py::truthy(metadata)) return;
  throw vesk::py::TypeError(std::string("metadata must be a mapping, not ") + vesk::py::type_name(metadata));
}

// A required mapping argument: TypeError "<name> must be a mapping, not
// <type>" for anything else, empty or absent values included.
inline void require_mapping(const char* name, const Value& value) {
  if (value.is_object()) return;
  throw vesk::py::TypeError(std::string(name) + " must be a mapping, not " + vesk::py::type_name(value));
}

// An optional mapping as compact sorted JSON, "{}" when absent or empty.
inline std::string metadata_json(const Value& metadata) {
  return vesk::py::truthy(metadata) ? vesk::py::canonical_json(metadata) : "{}";
}

// The decoded JSON of a column, null for NULL.
inline Value maybe_json(const SqlValue& v) { return v.is_null() ? Value(nullptr) : vesk::py::json_loads(v.as_text()); }

// mapping.get(key): the member, or nullptr when the key (or the mapping) is absent.
inline const Value* member(const Value& mapping, const char* key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

// " where a and b ..." for the clauses, or nothing when there are none.
inline std::string where(const std::vector<std::string>& clauses) {
  std::string sql;
  for (std::size_t i = 0; i < clauses.size(); ++i) sql += (i ? " and " : " where ") + clauses[i];
  return sql;
}

}  // namespace vesk::storage::columns
