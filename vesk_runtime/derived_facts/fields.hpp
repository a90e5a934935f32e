// Reading the open maps (attrs, ext) of stored claims and the items of result
// lists: a missing key, or a value that is no map, reads as null.
#pragma once

#include <string>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::derived_facts {

// The null a missing field reads as, made at import.
inline const py::Value& none_value() {
  static const py::Value none = nullptr;
  return none;
}
[[maybe_unused]] inline const bool kNoneValueMade = vesk::fork::make_at_import<&none_value>();

inline const py::Value& field(const py::Value& map, const char* key) {
  const py::Value& none = none_value();
  if (!map.is_object()) return none;
  const auto it = map.find(key);
  return it == map.end() ? none : *it;
}

// The text form of a value: empty for a missing or false value, a string
// unchanged, anything else as the host's str() writes it.
inline std::string text_form(const py::Value& value) {
  if (!py::truthy(value)) return "";
  return py::py_str(value);
}

}  // namespace vesk::derived_facts
