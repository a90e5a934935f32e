// Conversions of the vector index's results for the binding files that
// return them (vector, vector_adapters).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "vesk_runtime/vector.hpp"

namespace vesk::binding::vector {

namespace py = pybind11;

// The memory URI of a host SQLiteStore that is in memory; nullopt otherwise.
std::optional<std::string> store_memory_uri(py::handle store);
// {record id: score} in result order.
py::dict hits_to_python(const vesk::vector::SearchHits& hits);
// [{"record_id", "reason"}] and [{"record_id", "model_name", "reason"}].
py::list stale_to_python(const std::vector<vesk::vector::StaleEntry>& entries);
py::list orphans_to_python(const std::vector<vesk::vector::OrphanEntry>& entries);

}  // namespace vesk::binding::vector
