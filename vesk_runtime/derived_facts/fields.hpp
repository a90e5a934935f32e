// Reading the open maps (attrs, ext) of stored claims: a missing key, or a
// value that is no map, reads as null.
#pragma once

#include "vesk_runtime/py/value.hpp"

namespace vesk::derived_facts {

inline const py::Value& field(const py::Value& map, const char* key) {
  static const py::Value none = nullptr;
  if (!map.is_object()) return none;
  const auto it = map.find(key);
  return it == map.end() ? none : *it;
}

}  // namespace vesk::derived_facts
