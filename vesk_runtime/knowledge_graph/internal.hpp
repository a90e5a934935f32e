// Helpers the knowledge graph's source files share: reading a key of a
// record's attrs or ext map the way the host's dict.get does, and the
// host's truth of a value. Internal to the module.
#pragma once

#include <string>
#include <string_view>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::knowledge_graph::detail {

// map.get(key): nullptr when absent. A value that is no map fails as the
// host's attribute lookup fails.
inline const vesk::py::Value* get(const vesk::py::Value& map, std::string_view key) {
  if (!map.is_object()) {
    throw vesk::py::TypeError("'" + std::string(vesk::py::type_name(map)) + "' object has no attribute 'get'");
  }
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Present and not empty: neither null, false, zero, "", [] nor {}.
inline bool set(const vesk::py::Value* v) { return v != nullptr && vesk::py::truthy(*v); }

}  // namespace vesk::knowledge_graph::detail
